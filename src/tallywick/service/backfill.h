// The map back-fill windows of the connections. After a fight the game announces the map its client
// returns to; the tracker opens a window on that connection for MAP_BACKFILL_WINDOW_S, and the map
// that closes it belongs to the fight that opened it there. Per connection (flow label) this keeps
// which fight that is: a stored row, the stored copy of a fight refused as already stored, or a fight
// still waiting for the database (by its number in the backlog).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tallywick::service {

struct BackfillOpener {
    std::int64_t fight_id = 0;
    bool stored_before = false;  // refused as a duplicate: fight_id is the stored copy
    std::uint64_t waiting = 0;   // not stored yet: the number of the waiting fight (fight_id unset)
    double open_until = 0;       // capture time after which the tracker can no longer close the window
    double ended_at = 0;         // the fight's end, which identifies it in a waiting map's line
};

// Its lock is a leaf: nothing else is taken while it is held.
class BackfillWindows {
public:
    // Opens the connection's window for the fight that ended at `ended_at`, and forgets the windows
    // that lapsed before it ended.
    void open(const std::string& flow_label, double ended_at, BackfillOpener opener);
    // No map is to be filed for the connection's last fight.
    void close(const std::string& flow_label);
    // The map arrived: the window closes, and the fight it names (if any) takes the map.
    std::optional<BackfillOpener> take(const std::string& flow_label);
    // Whether the connection's window waits for the waiting fight `number`.
    bool waits_for(const std::string& flow_label, std::uint64_t number) const;
    // The waiting fight `number` is settled: stored as `stored` (the stored copy when `stored_before`),
    // or absent when it went to the recovery file or its row cannot be found. A window that waited for
    // it now names that row, or closes.
    void settle(const std::string& flow_label, std::uint64_t number, std::optional<std::int64_t> stored,
                bool stored_before);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, BackfillOpener> openers_;
};

}  // namespace tallywick::service
