// What the DofusDB clients (items, maps) share: where the API lives, how its answers look, and how
// the ids of one lookup are cut into requests.
//
// Every DofusDB list answer is a JSON object whose `data` member holds the records asked for; an
// answer without `data` is an empty list, not an error.
//
// No request may hold its caller for long, whatever the peer does: each has a deadline for the whole
// transfer and a cap on the size of the answer, and the lookups of one run (a replay) may share a
// LookupBudget, the time they may lose to DofusDB all together before the rest are skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/service/http.h"

namespace tallywick::service {

// The API's base URL: the environment's TALLYWICK_DOFUSDB_URL when set and not empty (a mirror, or a
// test peer), else the value the program was built with.
std::string api_base_url();

namespace dofusdb {

// Per request, from connecting to the last byte: a peer that drips its answer never trips the client's
// per-step time-out.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{30000};
// The largest answer read. A batch of 50 records takes a few tens of kilobytes.
inline constexpr std::uint64_t MAX_ANSWER_BYTES = 4u << 20;

// The time a group of lookups may lose, all together, to requests that bring no usable answer (a
// failure, an error status, an unreadable body). Answers that arrive cost nothing, so a working API is
// never cut short; an unusable one costs at most the allowance. Thread-safe: a replay's lookups run on
// its own thread and on the item resolver's.
class LookupBudget {
public:
    explicit LookupBudget(std::chrono::milliseconds allowance) : allowance_(allowance) {}

    // No more requests should be made.
    bool spent() const noexcept { return lost_ms_.load() >= allowance_.count(); }
    // The deadline for the next request: `own`, or what is left when that is shorter (at least 1 ms).
    std::chrono::milliseconds deadline_for(std::chrono::milliseconds own) const noexcept;
    // A request that brought nothing usable took `lost`. Logs once, when this spends the budget.
    void charge(std::chrono::milliseconds lost);

private:
    const std::chrono::milliseconds allowance_;
    std::atomic<std::int64_t> lost_ms_{0};
    std::atomic<bool> announced_{false};
};

// Options for a client whose every step (connecting, sending, waiting, receiving) may take `timeout`,
// and whose requests end once `stop` is requested.
service::HttpOptions http_options(std::chrono::milliseconds timeout, std::stop_token stop = {});

// The ids without repeats, ascending, cut into consecutive runs of at most `size`.
std::vector<std::vector<std::int64_t>> batches(std::vector<std::int64_t> ids, std::size_t size);

// One `id[$in][]` per id, then `$limit` = the number of ids.
service::QueryParams id_query(const std::vector<std::int64_t>& ids);

// GETs `url` (redirects are not followed, REQUEST_DEADLINE and MAX_ANSWER_BYTES apply) and returns the
// answer's `data` array. Throws std::runtime_error with a short reason when the request fails, the
// status is not 2xx, or the body is not a JSON object with an array (or nothing) under `data`; the time
// such a request took is charged to `budget`, and a spent budget fails the request without sending it.
nlohmann::json get_data(service::HttpClient& client, const std::string& url, LookupBudget* budget = nullptr);

// Reading one record of an answer: the member `key` of `object`, or null when it is missing or null.
// Throws when `object` is not a JSON object.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

}  // namespace dofusdb
}  // namespace tallywick::service
