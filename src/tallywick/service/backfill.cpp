/*
 * Remembers under one mutex, by connection, which fight the next map belongs to. A window opens
 * when a fight ends and goes when a map takes it, when it is closed, or when a later fight's end
 * finds it lapsed. If its fight still waits for the database, settling that fight points the
 * window at the stored row.
 */
#include "tallywick/service/backfill.h"

#include <vector>

#include "tallywick/recognition/fight_tracker.h"

namespace tallywick::service {

void BackfillWindows::open(const std::string& flow_label, double ended_at, BackfillOpener opener) {
    std::lock_guard lock(mutex_);
    // The tracker opened the window at the fight's end and never lengthens it, so past this moment no
    // map can arrive for it: the entry would only take room, once per connection ever seen.
    std::erase_if(openers_, [ended_at](const auto& entry) { return entry.second.open_until < ended_at; });
    // Both times are set here, so whatever the caller left in them does not count.
    opener.open_until = ended_at + recognition::MAP_BACKFILL_WINDOW_S;
    opener.ended_at = ended_at;
    openers_.insert_or_assign(flow_label, opener);
}

void BackfillWindows::close(const std::string& flow_label) {
    std::lock_guard lock(mutex_);
    openers_.erase(flow_label);
}

std::optional<BackfillOpener> BackfillWindows::take(const std::string& flow_label) {
    std::lock_guard lock(mutex_);
    const auto found = openers_.find(flow_label);
    if (found == openers_.end()) return std::nullopt;
    const BackfillOpener opener = found->second;
    openers_.erase(found);
    return opener;
}

bool BackfillWindows::waits_for(const std::string& flow_label, std::uint64_t number) const {
    std::lock_guard lock(mutex_);
    const auto found = openers_.find(flow_label);
    return found != openers_.end() && found->second.waiting == number;
}

void BackfillWindows::settle(const std::string& flow_label, std::uint64_t number, std::optional<std::int64_t> stored,
                             bool stored_before) {
    std::lock_guard lock(mutex_);
    const auto found = openers_.find(flow_label);
    // A later fight on this connection may have replaced the entry, which then belongs to that
    // fight and stays as it is.
    if (found == openers_.end() || found->second.waiting != number) return;
    if (!stored) {
        openers_.erase(found);
        return;
    }
    found->second = BackfillOpener{*stored, stored_before, 0, found->second.open_until, found->second.ended_at};
}

std::size_t BackfillWindows::size() const {
    std::lock_guard lock(mutex_);
    return openers_.size();
}

}  // namespace tallywick::service
