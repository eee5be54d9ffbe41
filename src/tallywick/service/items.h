// Item names from DofusDB.
//
// Fight results carry item template ids, never names. The ItemResolver asks DofusDB for the names on
// its own thread and caches them in the store's item table for good (an id never changes meaning), so
// a slow or absent API only delays labels: the capture thread does no more than queue integers. One
// request returns every language, so one lookup fills the French and the English name.
//
// Usage:
//     ItemResolver resolver(store, [&](const std::vector<std::int64_t>& gids) { publish(gids); });
//     resolver.start();                  // also queues every looted id the store cannot name yet
//     resolver.submit(looted_gids);      // from any thread, never blocks
//     resolver.stop();
// and, on the caller's thread, for the console: resolve_missing(store).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tallywick/service/http.h"
#include "tallywick/service/worker.h"
#include "tallywick/storage/store.h"

namespace tallywick::service {
namespace dofusdb {
class LookupBudget;
}
namespace items {

// Ids per request, and per batch of the worker.
inline constexpr std::size_t BATCH_SIZE = 50;
// The fields asked of DofusDB, in this order.
inline constexpr std::array<std::string_view, 6> FIELDS = {"id", "name", "level", "img", "iconId", "typeId"};
// Per step of a request: connecting, sending, waiting for the answer, receiving.
inline constexpr std::chrono::milliseconds TIMEOUT{20000};

// The records DofusDB returned for `gids` (repeats asked once), in request order. Never fails: a
// failed request is logged as a warning and only shortens the result. Without `client`, one with
// TIMEOUT is made for the call. Requests count against `budget`; once it is spent the remaining
// batches are not asked for.
std::vector<storage::ItemInfo> fetch_items(const std::vector<std::int64_t>& gids, service::HttpClient* client = nullptr,
                                           dofusdb::LookupBudget* budget = nullptr);

// Names every looted id the store has no name for, on the calling thread; returns how many records
// came back (0, without a request, when nothing is missing).
std::size_t resolve_missing(storage::Store& store, service::HttpClient* client = nullptr,
                            dofusdb::LookupBudget* budget = nullptr);

class ItemResolver {
public:
    // Called on the worker thread with the ids that just got a name, in DofusDB's order.
    using OnResolved = std::function<void(const std::vector<std::int64_t>&)>;

    // `store` must outlive the resolver. `timeout` applies to each step of each request.
    explicit ItemResolver(storage::Store& store, OnResolved on_resolved = {},
                          std::chrono::milliseconds timeout = TIMEOUT);
    ~ItemResolver();
    ItemResolver(const ItemResolver&) = delete;
    ItemResolver& operator=(const ItemResolver&) = delete;

    // Starts the "item-resolver" thread (a second call does nothing), then queues every looted id
    // the store is missing. The requests of this run count against `budget` when one is given.
    void start(std::shared_ptr<dofusdb::LookupBudget> budget = nullptr);
    // Drops what is still queued (start() queues the missing ids again), breaks off the request in
    // flight and waits for the worker, so it never touches the store after this returns. Does nothing
    // when not started.
    void stop();
    // Waits at most `timeout` until every id queued so far has been handled; whether it was.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Queues each id in order, repeats included. Any thread; never blocks. Ids queued while stopped
    // are handled after the next start.
    void submit(const std::vector<std::int64_t>& gids);
    // submit(store.missing_item_gids())
    void submit_missing();
    // Items named since construction.
    std::int64_t resolved() const noexcept { return resolved_->load(); }

private:
    storage::Store& store_;
    OnResolved on_resolved_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<std::atomic<std::int64_t>> resolved_ = std::make_shared<std::atomic<std::int64_t>>(0);
    detail::Worker<std::int64_t> worker_;
};

}  // namespace items

using items::fetch_items;
using items::ItemResolver;
using items::resolve_missing;

}  // namespace tallywick::service
