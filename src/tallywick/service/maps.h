// Map positions from DofusDB, and which message token carries the client's map.
//
// The map message cannot be told by name (its type name is an obfuscated token) and several messages
// share its shape, a single varint. What settles it is whether the value is a real map: the
// MapResolver looks each candidate (token, map id) up, confirms the first token whose value is a
// world map (on_token), rejects tokens whose values DofusDB answers are no maps, and gives a
// confirmed token up (on_token_lost) once it keeps producing values that are not maps. Every map
// found is cached in the store's map table, so a fight's place reads "[-30,-54]" rather than an id.
//
// An unreachable API decides nothing: only an answer can reject a token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tallywick/service/http.h"
#include "tallywick/service/worker.h"
#include "tallywick/storage/store.h"

namespace tallywick::service {
namespace dofusdb {
class LookupBudget;
}
namespace maps {

// Ids per request.
inline constexpr std::size_t BATCH_SIZE = 50;
// Values that are not maps in a row (counted between confirmations) before a confirmed token is given up.
inline constexpr int MAX_CONSECUTIVE_MISSES = 3;
// Per step of a request: connecting, sending, waiting for the answer, receiving.
inline constexpr std::chrono::milliseconds TIMEOUT{20000};

struct MapLookup {
    std::vector<storage::MapInfo> maps;
    // At least one request got a readable answer: an id that is no map, as opposed to a lookup that
    // could not be made.
    bool answered = false;
};

// The maps DofusDB knows among `map_ids`, those without coordinates named after their sub-area.
// Never fails; no ids gives an empty lookup that counts as answered, without a request. Without
// `client`, one with TIMEOUT is made for the call. Requests count against `budget`; once it is spent
// the remaining batches are not asked for.
MapLookup lookup_maps(const std::vector<std::int64_t>& map_ids, service::HttpClient* client = nullptr,
                      dofusdb::LookupBudget* budget = nullptr);
// lookup_maps(...).maps
std::vector<storage::MapInfo> fetch_maps(const std::vector<std::int64_t>& map_ids, service::HttpClient* client = nullptr,
                                         dofusdb::LookupBudget* budget = nullptr);
// French names by sub-area id; ids 0 are skipped, sub-areas without a name are missing.
std::map<std::int64_t, std::string> fetch_subarea_names(const std::vector<std::int64_t>& sub_area_ids,
                                                        service::HttpClient& client,
                                                        dofusdb::LookupBudget* budget = nullptr);

class MapResolver {
public:
    // Called on the worker thread with the token concerned.
    using TokenCallback = std::function<void(const std::string&)>;

    // `store` must outlive the resolver. `timeout` applies to each step of each request.
    explicit MapResolver(storage::Store& store, TokenCallback on_token = {}, TokenCallback on_token_lost = {},
                         std::chrono::milliseconds timeout = TIMEOUT);
    ~MapResolver();
    MapResolver(const MapResolver&) = delete;
    MapResolver& operator=(const MapResolver&) = delete;

    // Starts the "map-resolver" thread; a second call does nothing.
    void start();
    // Drops the pairs still queued, breaks off the request in flight and waits for the worker, so it
    // never touches the store or calls back after this returns. Does nothing when not started.
    void stop();
    // Waits at most `timeout` until every pair queued so far has been handled; whether it was.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Queues the pair unless the token has been rejected. Any thread; never blocks.
    void submit(const std::string& token, std::int64_t map_id);

private:
    // What this run has decided about tokens; in memory only, empty with every resolver.
    struct Verdicts;
    // The worker thread's side.
    struct Turns;
    struct Candidate {
        std::string token;
        std::int64_t map_id = 0;
    };

    storage::Store& store_;
    TokenCallback on_token_;
    TokenCallback on_token_lost_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<Verdicts> verdicts_;
    detail::Worker<Candidate> worker_;
};

}  // namespace maps

using maps::fetch_maps;
using maps::fetch_subarea_names;
using maps::lookup_maps;
using maps::MapLookup;
using maps::MapResolver;

}  // namespace tallywick::service
