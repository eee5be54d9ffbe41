// The figures of the charts window shaped into series: which bars, in which order, what the "others"
// bar holds, the quarter hours of an evening. Plain functions over store records, testable without a
// widget; the window only draws what they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tallywick/storage/records.h"

namespace tallywick::gui::charts {

// Bars of a ranking chart (kamas or items per client) at most. The window opens at 1000 x 720 with
// its charts two by two, which leaves a chart about 260 pixels of plot: a bar with its name beside it
// reads well down to about 20 pixels, so twelve (the eleven largest and the rest together) fit
// without a label being dropped or two overlapping, even with fifty clients.
inline constexpr std::size_t RANKED_BARS = 12;
// Sessions side by side at most, the earlier ones together as one bar: across the chart's 480 or so
// pixels of plot, that leaves each session 20 pixels, the height of its name slanted beneath it.
inline constexpr std::size_t SESSION_BARS = 24;
// Steps of the evening chart at most: a whole day of quarter hours. A session left open for longer
// is drawn in steps of several quarter hours each rather than in bars thinner than a pixel.
inline constexpr std::size_t EVENING_STEPS = 96;

// One bar of a ranking. `grouped` > 0: the bar of the others, that many entries summed.
struct Ranked {
    std::string label;
    std::int64_t value = 0;
    std::size_t grouped = 0;
    friend bool operator==(const Ranked&, const Ranked&) = default;
};

// Largest first (ties by label); past `limit` entries, the first limit - 1 and one bar of the rest.
// Entries of zero are left out: a client who won no kamas has no kamas bar.
std::vector<Ranked> ranked(std::vector<Ranked> entries, std::size_t limit = RANKED_BARS);

// The ledger's clients ranked by the kamas they looted, and by the items they won (owed and kept).
std::vector<Ranked> client_kamas(const storage::LedgerRecord& ledger, std::size_t limit = RANKED_BARS);
std::vector<Ranked> client_items(const storage::LedgerRecord& ledger, std::size_t limit = RANKED_BARS);

// One step of the evening: the fights and kamas of the quarter hours from `start` (seconds since the
// epoch) for `quarters` quarter hours, and the kamas since the session's first fight up to its end.
struct Step {
    double start = 0;
    std::int64_t quarters = 1;
    std::int64_t fights = 0;
    std::int64_t kamas = 0;
    std::int64_t cumulative_kamas = 0;
    friend bool operator==(const Step&, const Step&) = default;
};

// Every quarter hour from the first fight's to the last one's, those without a fight included (the
// time axis has no holes); when that is more than `max_steps`, steps of several quarter hours each,
// aligned on multiples of their length, so that there are at most `max_steps`.
std::vector<Step> evening(const std::vector<storage::QuarterHour>& quarters, std::size_t max_steps = EVENING_STEPS);

// One session's bar. `grouped` > 0: the earlier sessions together, that many.
struct SessionBar {
    std::int64_t session_id = 0;
    std::string name;
    double started_at = 0;
    std::int64_t fights = 0;
    std::int64_t kamas = 0;
    std::int64_t items = 0;
    std::size_t grouped = 0;
    friend bool operator==(const SessionBar&, const SessionBar&) = default;
};

// Every session, oldest first (those without fights too, at zero); past `limit`, the earlier ones
// summed into a first bar.
std::vector<SessionBar> sessions(const std::vector<storage::SessionRow>& rows,
                                 const std::vector<storage::SessionTally>& tallies, std::size_t limit = SESSION_BARS);

// One client's pack: paid fights used, and left (none when used up or past it). `grouped` > 0: the
// others together.
struct PackBar {
    std::string name;
    std::int64_t used = 0;
    std::int64_t left = 0;
    bool over = false;  // more fights used than paid
    std::size_t grouped = 0;
    friend bool operator==(const PackBar&, const PackBar&) = default;
};

// The clients with a pack, most fights paid first (ties by name); past `limit`, the others summed.
std::vector<PackBar> packs(const storage::PacksRecord& record, std::size_t limit = RANKED_BARS);

// The labels made distinct by a " (2)", " (3)"... after a repeat: a category axis drops repeated
// labels, which would shift every bar after them onto the wrong name.
std::vector<std::string> distinct(const std::vector<std::string>& labels);

}  // namespace tallywick::gui::charts
