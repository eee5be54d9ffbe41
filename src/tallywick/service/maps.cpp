/*
 * Looks up map positions and sub-area names at DofusDB and uses the answers to decide which
 * message token carries map ids. submit() queues a token with its value; on the worker thread
 * Turns::handle tries the store first, then lookup_maps, and ends in confirm, in
 * answered_not_a_map or in no decision. The decisions sit in Verdicts, which both threads share
 * under its mutex. Callbacks run after that mutex is released, since the service's callbacks take
 * a lock that the service may already hold when it calls submit().
 */
#include "tallywick/service/maps.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "tallywick/common/log.h"
#include "tallywick/service/dofusdb.h"

namespace tallywick::service::maps {

namespace {

using nlohmann::json;

// Keeps an absent member apart from 0, which is a valid coordinate.
std::optional<std::int64_t> optional_integer(const json& object, const char* key) {
    const json* value = dofusdb::member(object, key);
    if (value == nullptr) return std::nullopt;
    return value->get<std::int64_t>();
}

// Throws when the id is absent or a member's type does not convert, which lookup_maps catches for
// the whole batch. Missing coordinates are no error and leave their fields empty.
storage::MapInfo parse_map(const json& entry) {
    storage::MapInfo map;
    const json* id = dofusdb::member(entry, "id");
    if (id == nullptr) throw std::runtime_error("a map has no id");
    map.map_id = id->get<std::int64_t>();
    map.pos_x = optional_integer(entry, "posX");
    map.pos_y = optional_integer(entry, "posY");
    map.sub_area_id = optional_integer(entry, "subAreaId");
    return map;
}

}  // namespace

// The rejected set is read by submit() on the capture thread and written by the worker; the
// confirmed token and its misses are the worker's, kept here so that a restart carries them over.
struct MapResolver::Verdicts {
    std::mutex mutex;
    std::set<std::string, std::less<>> rejected;
    std::optional<std::string> confirmed;
    int misses = 0;

    // Takes the mutex itself, so it must not be called by a thread that already holds it.
    bool is_rejected(const std::string& token) {
        std::lock_guard lock(mutex);
        return rejected.contains(token);
    }
};

MapLookup lookup_maps(const std::vector<std::int64_t>& map_ids, service::HttpClient* client,
                      dofusdb::LookupBudget* budget) {
    MapLookup lookup;
    const auto batches = dofusdb::batches(map_ids, BATCH_SIZE);
    if (batches.empty()) {
        lookup.answered = true;
        return lookup;
    }
    std::optional<service::HttpClient> own;
    if (client == nullptr) client = &own.emplace(dofusdb::http_options(TIMEOUT));

    const std::string url = api_base_url() + "/map-positions";
    for (const auto& batch : batches) {
        // A budget spent before the first batch leaves answered false, so the result does not read
        // as a no from DofusDB.
        if (budget != nullptr && budget->spent()) break;
        try {
            const json data = dofusdb::get_data(*client, service::with_query(url, dofusdb::id_query(batch)), budget);
            // Set as soon as get_data returns, so an empty list counts as an answer while a failed
            // request does not.
            lookup.answered = true;
            for (const json& entry : data) lookup.maps.push_back(parse_map(entry));
        } catch (const std::exception& e) {
            log::of<"maps">()->warn("DofusDB map lookup failed for {} ids: {}", batch.size(), e.what());
        }
    }

    // Interiors have no world position: their zone's name is the best label left.
    std::vector<std::int64_t> unplaced;
    for (const auto& map : lookup.maps) {
        if (!map.has_coordinates() && map.sub_area_id) unplaced.push_back(*map.sub_area_id);
    }
    if (!unplaced.empty()) {
        // By now the pointer holds the caller's client or the one made above; the requests for
        // names draw on the same budget as those for maps.
        const auto names = fetch_subarea_names(unplaced, *client, budget);
        for (auto& map : lookup.maps) {
            if (map.has_coordinates() || !map.sub_area_id) continue;
            if (const auto name = names.find(*map.sub_area_id); name != names.end()) map.sub_area_name = name->second;
        }
    }
    return lookup;
}

std::vector<storage::MapInfo> fetch_maps(const std::vector<std::int64_t>& map_ids, service::HttpClient* client,
                                         dofusdb::LookupBudget* budget) {
    return lookup_maps(map_ids, client, budget).maps;
}

std::map<std::int64_t, std::string> fetch_subarea_names(const std::vector<std::int64_t>& sub_area_ids,
                                                        service::HttpClient& client, dofusdb::LookupBudget* budget) {
    std::vector<std::int64_t> ids = sub_area_ids;
    std::erase(ids, 0);
    std::map<std::int64_t, std::string> names;
    const std::string url = api_base_url() + "/subareas";
    for (const auto& batch : dofusdb::batches(std::move(ids), BATCH_SIZE)) {
        service::QueryParams query = dofusdb::id_query(batch);
        query.emplace_back("$select[]", "id");
        query.emplace_back("$select[]", "name");
        if (budget != nullptr && budget->spent()) break;
        try {
            const json data = dofusdb::get_data(client, service::with_query(url, query), budget);
            for (const json& entry : data) {
                const json* id = dofusdb::member(entry, "id");
                if (id == nullptr) throw std::runtime_error("a sub-area has no id");
                const std::int64_t sub_area_id = id->get<std::int64_t>();
                const json* name = dofusdb::member(entry, "name");
                // A name of another shape is passed over rather than thrown on, so the other
                // sub-areas of the batch still get theirs.
                const json* french = name != nullptr && name->is_object() ? dofusdb::member(*name, "fr") : nullptr;
                if (french != nullptr && french->is_string() && !french->get_ref<const std::string&>().empty()) {
                    names[sub_area_id] = french->get<std::string>();
                }
            }
        } catch (const std::exception& e) {
            log::of<"maps">()->warn("DofusDB subarea lookup failed: {}", e.what());
        }
    }
    return names;
}

MapResolver::MapResolver(storage::Store& store, TokenCallback on_token, TokenCallback on_token_lost,
                         std::chrono::milliseconds timeout)
    : store_(store),
      on_token_(std::move(on_token)),
      on_token_lost_(std::move(on_token_lost)),
      timeout_(timeout),
      verdicts_(std::make_shared<Verdicts>()) {}

MapResolver::~MapResolver() { stop(); }

// Owns everything it uses but the store and the worker thread's client.
struct MapResolver::Turns {
    storage::Store* store;
    service::HttpClient* client;
    std::shared_ptr<Verdicts> verdicts;
    TokenCallback on_token;
    TokenCallback on_token_lost;

    void handle(const std::string& token, std::int64_t map_id, const std::stop_token& stop) {
        // submit() checks this too, but the token may have been rejected while the pair waited in
        // the queue.
        if (verdicts->is_rejected(token)) return;

        // A known map costs no request.
        const auto cached = store->get_maps({map_id});
        if (const auto found = cached.find(map_id); found != cached.end()) {
            // A cached map that is no world position neither confirms the token nor counts as a
            // miss.
            if (found->second.is_world_position()) confirm(token);
            return;
        }

        // Asks for a single id without a budget; the client carries the thread's stop token, so a
        // stop can end the wait.
        const MapLookup lookup = lookup_maps({map_id}, client);
        // Stopping: the owner waits for this thread, so nothing more is written or decided.
        if (stop.stop_requested()) return;
        if (!lookup.maps.empty()) {
            // Stored before confirm(), so the position is already in the store when on_token runs.
            store->upsert_maps(lookup.maps);
            // An arena id shows the value is a map id, not that this token says where the client
            // stands: it settles nothing either way.
            if (std::ranges::any_of(lookup.maps, [](const auto& map) { return map.is_world_position(); })) {
                confirm(token);
            }
        } else if (!lookup.answered) {
            log::of<"maps">()->debug("no answer from DofusDB for map {}; leaving '{}' open", map_id, token);
        } else {
            answered_not_a_map(token);
        }
    }

    // Each world map found sets the misses back to 0, but on_token runs only when the confirmed
    // token changes. Another token that proves itself takes the place of the confirmed one.
    void confirm(const std::string& token) {
        {
            std::lock_guard lock(verdicts->mutex);
            verdicts->misses = 0;
            if (verdicts->confirmed == token) return;
            verdicts->confirmed = token;
        }
        if (on_token) on_token(token);
    }

    // A token that is not the confirmed one is rejected at its first such answer. The confirmed
    // one survives two: the counter goes to 1, then 2, and at 3 (MAX_CONSECUTIVE_MISSES) the token
    // is dropped, rejected and reported as lost.
    void answered_not_a_map(const std::string& token) {
        int misses = 0;
        {
            std::lock_guard lock(verdicts->mutex);
            if (verdicts->confirmed != token) {
                verdicts->rejected.insert(token);
                return;
            }
            misses = ++verdicts->misses;
            if (misses < MAX_CONSECUTIVE_MISSES) return;
            verdicts->confirmed.reset();
            verdicts->misses = 0;
            verdicts->rejected.insert(token);
        }
        log::of<"maps">()->warn("Map token '{}' stopped resolving after {} attempts; relearning", token, misses);
        if (on_token_lost) on_token_lost(token);
    }
};

void MapResolver::start() {
    if (worker_.started()) return;
    // The client pointer stays null until the thread has made its own client, and the lambda is
    // mutable because it then sets that pointer. The callbacks are copied in; the verdicts are
    // shared with submit().
    worker_.start("map-resolver", [worker = Turns{&store_, nullptr, verdicts_, on_token_, on_token_lost_}, timeout = timeout_](
                                      detail::Worker<Candidate>::Inbox& inbox, std::stop_token stop) mutable {
        // Made here and with the thread's token: a stop breaks off the request in flight.
        service::HttpClient client(dofusdb::http_options(timeout, stop));
        worker.client = &client;
        while (const auto candidate = inbox.next(stop)) worker.handle(candidate->token, candidate->map_id, stop);
    });
}

void MapResolver::stop() { worker_.stop(); }

bool MapResolver::wait_idle(std::chrono::milliseconds timeout) { return worker_.wait_idle(timeout); }

void MapResolver::submit(const std::string& token, std::int64_t map_id) {
    if (verdicts_->is_rejected(token)) return;
    worker_.push(Candidate{token, map_id});
}

}  // namespace tallywick::service::maps
