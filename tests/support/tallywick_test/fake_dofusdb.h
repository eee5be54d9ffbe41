// A DofusDB stand-in on 127.0.0.1, for the tests of the resolvers and of the commands that use them.
// Header-only, like http_peer.h: only tests that link cpp-httplib through pkg-config may include it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tallywick_test/http_peer.h"

namespace tallywick::test {

using nlohmann::json;

// Answers /items, /map-positions and /subareas with the records of its tables whose id is asked for
// (as {"data": [...]}), and remembers the target (path and raw query) of every request. While it
// lives, this process's DofusDB clients are pointed at it; a child process needs base_url().
class FakeDofusDb {
public:
    using Misbehaviour = std::function<void(httplib::Response&)>;

    FakeDofusDb() {
        for (const char* path : {"/items", "/map-positions", "/subareas"}) {
            peer_.server().Get(path, [this, path = std::string(path)](const httplib::Request& req, httplib::Response& res) {
                answer(path, req, res);
            });
        }
        peer_.start();
        ::setenv("TALLYWICK_DOFUSDB_URL", peer_.base_url().c_str(), 1);
    }
    ~FakeDofusDb() { ::unsetenv("TALLYWICK_DOFUSDB_URL"); }

    void add(const std::string& path, std::int64_t id, json record) {
        std::lock_guard lock(mutex_);
        record["id"] = id;
        tables_[path][id] = std::move(record);
    }
    // The `index`-th request (from 0) of `path` is answered by `misbehave` instead; every request when
    // `index` is -1.
    void misbehave(const std::string& path, int index, Misbehaviour misbehave) {
        std::lock_guard lock(mutex_);
        misbehaviours_[{path, index}] = std::move(misbehave);
    }
    std::vector<std::string> targets(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto found = targets_.find(path);
        return found == targets_.end() ? std::vector<std::string>{} : found->second;
    }
    std::string url(const std::string& path) const { return peer_.url(path); }
    std::string base_url() const { return peer_.base_url(); }

private:
    void answer(const std::string& path, const httplib::Request& req, httplib::Response& res) {
        Misbehaviour misbehave;
        json data = json::array();
        {
            std::lock_guard lock(mutex_);
            auto& seen = targets_[path];
            const int index = static_cast<int>(seen.size());
            seen.push_back(req.target);
            for (const int key : {index, -1}) {
                if (const auto found = misbehaviours_.find({path, key}); found != misbehaviours_.end()) {
                    misbehave = found->second;
                    break;
                }
            }
            const auto& table = tables_[path];
            for (std::size_t i = 0; i < req.get_param_value_count("id[$in][]"); ++i) {
                const auto found = table.find(std::stoll(req.get_param_value("id[$in][]", i)));
                if (found != table.end()) data.push_back(found->second);
            }
        }
        if (misbehave) return misbehave(res);
        res.set_content(json{{"total", data.size()}, {"data", data}}.dump(), "application/json");
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::int64_t, json>> tables_;
    std::map<std::pair<std::string, int>, Misbehaviour> misbehaviours_;
    std::map<std::string, std::vector<std::string>> targets_;
    HttpPeer peer_;  // last: stopped first, while the tables still exist
};

// An id's part of a DofusDB query, encoded as it goes on the wire.
inline std::string id_params(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (const auto id : ids) out += "id%5B%24in%5D%5B%5D=" + std::to_string(id) + "&";
    return out + "%24limit=" + std::to_string(ids.size());
}

}  // namespace tallywick::test
