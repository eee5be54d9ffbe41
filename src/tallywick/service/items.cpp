/*
 * Looks up item records at DofusDB and writes them to the store, either on the calling thread
 * through resolve_missing or on the worker thread an ItemResolver starts. Both ways go through
 * fetch_items, which asks in batches and turns each JSON entry into an ItemInfo. In the worker,
 * queued ids are gathered into a set, stripped of those the store already holds, fetched, stored,
 * counted and then reported to the callback, in that order. The worker borrows the store, so
 * stop() must have returned before the store goes away.
 */
#include "tallywick/service/items.h"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tallywick/common/log.h"
#include "tallywick/service/dofusdb.h"

namespace tallywick::service::items {

namespace {

using nlohmann::json;

// An absent member gives no text; one that is not a string throws, which fetch_items catches and
// which ends that batch's parsing.
std::optional<std::string> optional_text(const json& object, const char* key) {
    const json* value = dofusdb::member(object, key);
    if (value == nullptr) return std::nullopt;
    return value->get<std::string>();
}

// The id is required because later steps identify the item by it; a missing name, level, type or
// image leaves its field unset.
storage::ItemInfo parse_item(const json& entry) {
    storage::ItemInfo item;
    const json* id = dofusdb::member(entry, "id");
    if (id == nullptr) throw std::runtime_error("an item has no id");
    item.gid = id->get<std::int64_t>();
    if (const json* name = dofusdb::member(entry, "name"); name != nullptr && !name->empty()) {
        item.name_fr = optional_text(*name, "fr");
        item.name_en = optional_text(*name, "en");
    }
    if (const json* level = dofusdb::member(entry, "level")) item.level = level->get<std::int64_t>();
    if (const json* type = dofusdb::member(entry, "type")) {
        if (const json* type_name = dofusdb::member(*type, "name")) item.type_name = optional_text(*type_name, "fr");
    }
    item.image_url = optional_text(entry, "img");
    return item;
}

service::QueryParams items_query(const std::vector<std::int64_t>& batch) {
    service::QueryParams query = dofusdb::id_query(batch);
    for (const std::string_view field : FIELDS) query.emplace_back("$select[]", std::string(field));
    return query;
}

// One turn of the worker: `batch` holds distinct ids.
void resolve_batch(const std::set<std::int64_t>& batch, storage::Store& store, service::HttpClient& client,
                   dofusdb::LookupBudget* budget, std::atomic<std::int64_t>& resolved,
                   const ItemResolver::OnResolved& on_resolved, const std::stop_token& stop) {
    // The queue takes repeats, so an id may have been stored by an earlier batch: of {7, 12, 40}
    // with 12 known, 7 and 40 are asked for.
    std::vector<std::int64_t> wanted(batch.begin(), batch.end());
    const auto known = store.get_items(wanted);
    std::erase_if(wanted, [&known](std::int64_t gid) { return known.contains(gid); });
    if (wanted.empty()) return;

    const std::vector<storage::ItemInfo> found = fetch_items(wanted, &client, budget);
    // Stopping: the owner waits for this thread, so nothing more is written.
    if (stop.stop_requested() || found.empty()) return;
    // Stored before the callback runs, so a callback that reads the store finds the new names.
    store.upsert_items(found);
    resolved += static_cast<std::int64_t>(found.size());
    if (!on_resolved) return;
    std::vector<std::int64_t> gids;
    gids.reserve(found.size());
    for (const auto& item : found) gids.push_back(item.gid);
    // The items are stored and counted by now, so a failing callback is logged and the worker goes
    // on to its next batch.
    try {
        on_resolved(gids);
    } catch (...) {
        log::of<"items">()->error("on_resolved callback failed\n{}", common::describe_current_exception());
    }
}

}  // namespace

std::vector<storage::ItemInfo> fetch_items(const std::vector<std::int64_t>& gids, service::HttpClient* client,
                                           dofusdb::LookupBudget* budget) {
    const auto batches = dofusdb::batches(gids, BATCH_SIZE);
    if (batches.empty()) return {};
    std::optional<service::HttpClient> own;
    // The optional lives to the end of the call, so the pointer stays valid through the loop.
    if (client == nullptr) client = &own.emplace(dofusdb::http_options(TIMEOUT));

    const std::string url = api_base_url() + "/items";
    std::vector<storage::ItemInfo> found;
    for (const auto& batch : batches) {
        if (budget != nullptr && budget->spent()) break;
        try {
            const json data = dofusdb::get_data(*client, service::with_query(url, items_query(batch)), budget);
            // Entries are added one at a time: if the third throws, the first two stay in the
            // result, the rest of this batch is left out and the next batch is still asked for.
            for (const json& entry : data) found.push_back(parse_item(entry));
        } catch (const std::exception& e) {
            log::of<"items">()->warn("DofusDB lookup failed for {} ids: {}", batch.size(), e.what());
        }
    }
    return found;
}

std::size_t resolve_missing(storage::Store& store, service::HttpClient* client, dofusdb::LookupBudget* budget) {
    const std::vector<std::int64_t> missing = store.missing_item_gids();
    if (missing.empty()) return 0;
    const std::vector<storage::ItemInfo> found = fetch_items(missing, client, budget);
    store.upsert_items(found);
    return found.size();
}

ItemResolver::ItemResolver(storage::Store& store, OnResolved on_resolved, std::chrono::milliseconds timeout)
    : store_(store), on_resolved_(std::move(on_resolved)), timeout_(timeout) {}

ItemResolver::~ItemResolver() { stop(); }

void ItemResolver::start(std::shared_ptr<dofusdb::LookupBudget> budget) {
    if (worker_.started()) return;
    // The thread gets copies, the shared counter and a pointer to the store, never a pointer to
    // this resolver.
    worker_.start("item-resolver", [store = &store_, timeout = timeout_, budget = std::move(budget), resolved = resolved_,
                                    on_resolved = on_resolved_](
                                       detail::Worker<std::int64_t>::Inbox& inbox, std::stop_token stop) {
        // Made here and with the thread's token: a stop breaks off the request in flight.
        service::HttpClient client(dofusdb::http_options(timeout, stop));
        while (const auto first = inbox.next(stop)) {
            // Everything already waiting joins the batch, so a burst of loot costs one request.
            std::set<std::int64_t> batch{*first};
            // The set drops repeats, so the limit counts distinct ids: 5, 5 and 9 waiting make a
            // batch of two.
            while (batch.size() < BATCH_SIZE) {
                const auto more = inbox.next_waiting();
                if (!more) break;
                batch.insert(*more);
            }
            resolve_batch(batch, *store, client, budget.get(), *resolved, on_resolved, stop);
        }
    });
    submit_missing();
}

void ItemResolver::stop() { worker_.stop(); }

bool ItemResolver::wait_idle(std::chrono::milliseconds timeout) { return worker_.wait_idle(timeout); }

void ItemResolver::submit(const std::vector<std::int64_t>& gids) {
    for (const std::int64_t gid : gids) worker_.push(gid);
}

void ItemResolver::submit_missing() { submit(store_.missing_item_gids()); }

}  // namespace tallywick::service::items
