/*
 * Turns lists of ids into DofusDB queries and unwraps the answers. batches() and id_query()
 * prepare the query, get_data() sends the finished URL and returns the records, and member() reads
 * their fields. Failures travel as exceptions. When a LookupBudget is passed, get_data() charges
 * it with the time of a failed request, which shortens the next deadline and finally refuses
 * requests outright.
 */
#include "tallywick/service/dofusdb.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "tallywick/common/log.h"

namespace tallywick::service {

std::string api_base_url() {
    if (const char* configured = std::getenv("TALLYWICK_DOFUSDB_URL"); configured != nullptr && *configured != 0) {
        return configured;
    }
    return TALLYWICK_DOFUSDB_BUILD_URL;
}

namespace dofusdb {

std::chrono::milliseconds LookupBudget::deadline_for(std::chrono::milliseconds own) const noexcept {
    // The losses can exceed the allowance, so the difference may be negative. The floor of 1
    // matters because a deadline of zero means no deadline to HttpClient. With 10000 allowed and
    // 9400 lost, an `own` of 30000 becomes 600.
    const std::chrono::milliseconds left(std::max<std::int64_t>(1, allowance_.count() - lost_ms_.load()));
    return std::min(own, left);
}

void LookupBudget::charge(std::chrono::milliseconds lost) {
    const std::int64_t total = lost_ms_ += std::max<std::int64_t>(0, lost.count());
    // exchange() returns the old flag, so of several threads crossing the allowance together just
    // one logs.
    if (total < allowance_.count() || announced_.exchange(true)) return;
    log::of<"dofusdb">()->warn("DofusDB gave no usable answer in {:.1f} s; the remaining lookups are skipped",
                              static_cast<double>(total) / 1000.0);
}

service::HttpOptions http_options(std::chrono::milliseconds timeout, std::stop_token stop) {
    return {.connect_timeout = timeout, .transfer_timeout = timeout, .stop = std::move(stop)};
}

std::vector<std::vector<std::int64_t>> batches(std::vector<std::int64_t> ids, std::size_t size) {
    // std::unique drops only neighbouring repeats, hence the sort first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<std::vector<std::int64_t>> out;
    // `size` must be above zero, or `begin` would not advance. 120 ids with a size of 50 give runs
    // of 50, 50 and 20; no ids give no runs.
    for (std::size_t begin = 0; begin < ids.size(); begin += size) {
        const std::size_t end = std::min(ids.size(), begin + size);
        out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(begin), ids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

service::QueryParams id_query(const std::vector<std::int64_t>& ids) {
    service::QueryParams query;
    query.reserve(ids.size() + 1);
    for (const std::int64_t id : ids) query.emplace_back("id[$in][]", std::to_string(id));
    query.emplace_back("$limit", std::to_string(ids.size()));
    return query;
}

nlohmann::json get_data(service::HttpClient& client, const std::string& url, LookupBudget* budget) {
    // Thrown outside the try block, so a refused lookup charges nothing.
    if (budget != nullptr && budget->spent()) throw std::runtime_error("no time left for DofusDB lookups");
    const auto start = std::chrono::steady_clock::now();
    const auto granted = budget != nullptr ? budget->deadline_for(REQUEST_DEADLINE) : REQUEST_DEADLINE;
    try {
        const service::HttpResponse response = client.get(
            {.url = url, .headers = {{"Accept", "application/json"}}, .deadline = granted, .max_body_bytes = MAX_ANSWER_BYTES});
        if (!response.ok()) throw std::runtime_error("HTTP status " + std::to_string(response.status));
        nlohmann::json body = nlohmann::json::parse(response.body);
        if (!body.is_object()) throw std::runtime_error("the answer is not a JSON object");
        const auto data = body.find("data");
        if (data == body.end() || data->is_null()) return nlohmann::json::array();
        if (!data->is_array()) throw std::runtime_error("'data' is not a list");
        return std::move(*data);
    } catch (...) {
        if (budget != nullptr) {
            auto lost = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            // A request ended by its deadline used all of it, though libcurl's clock may call it a
            // millisecond early: charged less, the budget would be left with a millisecond that buys
            // one more request.
            try {
                // Rethrown only to sort the failure by type; the handlers below swallow it again.
                throw;
            } catch (const service::HttpError& e) {
                if (e.curl_code() == CURLE_OPERATION_TIMEDOUT) lost = std::max(lost, granted);
            } catch (...) {
            }
            budget->charge(lost);
        }
        // The inner handlers have finished, so this passes on the original exception.
        throw;
    }
}

// The result points into `object` and is valid only while that record lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) throw std::runtime_error("a record is not a JSON object");
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace dofusdb
}  // namespace tallywick::service
