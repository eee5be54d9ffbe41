// What the DofusDB clients (items, maps) share: where the API lives, how its answers look, and how
// the ids of one lookup are cut into requests.
//
// Every DofusDB list answer is a JSON object whose `data` member holds the records asked for; an
// answer without `data` is an empty list, not an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/common/http.h"

namespace tallywick::service {

// The API's base URL: the environment's TALLYWICK_DOFUSDB_URL when set and not empty (a mirror, or a
// test peer), else the value the program was built with.
std::string api_base_url();

namespace dofusdb {

// Options for a client whose every step (connecting, sending, waiting, receiving) may take `timeout`.
common::HttpOptions http_options(std::chrono::milliseconds timeout);

// The ids without repeats, ascending, cut into consecutive runs of at most `size`.
std::vector<std::vector<std::int64_t>> batches(std::vector<std::int64_t> ids, std::size_t size);

// One `id[$in][]` per id, then `$limit` = the number of ids.
common::QueryParams id_query(const std::vector<std::int64_t>& ids);

// GETs `url` (redirects are not followed) and returns the answer's `data` array. Throws
// std::runtime_error with a short reason when the request fails, the status is not 2xx, or the body
// is not a JSON object with an array (or nothing) under `data`.
nlohmann::json get_data(common::HttpClient& client, const std::string& url);

// Reading one record of an answer: the member `key` of `object`, or null when it is missing or null.
// Throws when `object` is not a JSON object.
const nlohmann::json* member(const nlohmann::json& object, const char* key);

}  // namespace dofusdb
}  // namespace tallywick::service
