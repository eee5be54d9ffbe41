/*
 * Shapes the store's records into the bars and steps that the charts draw. Rankings, sessions and
 * packs are sorted, then whatever exceeds the limit is folded into one nameless entry with a
 * non-zero grouped count; a limit of 0 turns folding off. An evening is instead cut into equal
 * steps aligned on multiples of their length. Folded sums go through add, so a huge total stays at
 * the end of the range instead of changing sign.
 */
#include "tallywick/gui/views/charts_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace tallywick::gui::charts {
namespace {

// A sum that stops at the largest 64-bit value rather than wrapping, as the store's sums do.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Overflow needs two operands of the same sign, so the sign of b alone tells which end was
    // passed.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace

std::vector<Ranked> ranked(std::vector<Ranked> entries, std::size_t limit) {
    // Dropped before the limit is applied, so empty entries neither take a place nor count in the
    // grouped number.
    std::erase_if(entries, [](const Ranked& entry) { return entry.value == 0; });
    std::sort(entries.begin(), entries.end(), [](const Ranked& a, const Ranked& b) {
        if (a.value != b.value) return a.value > b.value;
        return a.label < b.label;
    });
    if (limit == 0 || entries.size() <= limit) return entries;
    // The group takes the last place, so limit - 1 entries stay. With a limit of 8 and 10 entries,
    // 7 stay and 3 are grouped. It remains last even when its sum is larger than the bars before
    // it.
    Ranked others{std::string(), 0, entries.size() - (limit - 1)};
    for (std::size_t i = limit - 1; i < entries.size(); ++i) others.value = add(others.value, entries[i].value);
    entries.resize(limit - 1);
    entries.push_back(std::move(others));
    return entries;
}

std::vector<Ranked> client_kamas(const storage::LedgerRecord& ledger, std::size_t limit) {
    std::vector<Ranked> entries;
    for (const auto& client : ledger.clients) entries.push_back({client.name, client.kamas_looted, 0});
    return ranked(std::move(entries), limit);
}

std::vector<Ranked> client_items(const storage::LedgerRecord& ledger, std::size_t limit) {
    std::vector<Ranked> entries;
    for (const auto& client : ledger.clients) entries.push_back({client.name, add(client.items_owed, client.items_kept), 0});
    return ranked(std::move(entries), limit);
}

std::vector<Step> evening(const std::vector<storage::QuarterHour>& quarters, std::size_t max_steps) {
    std::vector<Step> steps;
    if (quarters.empty()) return steps;
    // The quarters may come in any order; only the lowest and highest index matter here.
    const auto [first_it, last_it] = std::minmax_element(
        quarters.begin(), quarters.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    const std::int64_t first = first_it->index, last = last_it->index;
    // Rounds down for negative indexes too: -1 over 4 gives -1, where plain division gives 0 and
    // would merge the steps on both sides of zero.
    const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
    // The smallest step that fits: the span in steps of `length`, aligned, is at most max_steps. No
    // step shorter than the span over max_steps can fit, so the search starts there: a session whose
    // clock jumped years ahead takes a few tries, not millions.
    const auto count = [&](std::int64_t l) { return floor_div(last, l) - floor_div(first, l) + 1; };
    // A max_steps of 0 counts as 1, which keeps the division below defined.
    const auto wanted = static_cast<std::int64_t>(std::max<std::size_t>(max_steps, 1));
    // Alignment can cost an extra step, hence the loop after this. For indexes 10 to 33 and 5
    // steps, the search starts at 24 / 5 = 4, which touches 7 steps; length 5 touches exactly 5,
    // from index 10 to 34.
    std::int64_t length = std::max<std::int64_t>(1, (last - first + 1) / wanted);
    while (count(length) > wanted) ++length;
    const std::int64_t begin = floor_div(first, length);
    steps.resize(static_cast<std::size_t>(count(length)));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].quarters = length;
        // A multiple of the step length, so the first step can start before the first quarter.
        steps[i].start = static_cast<double>((begin + static_cast<std::int64_t>(i)) * length * storage::QUARTER_HOUR_S);
    }
    for (const auto& quarter : quarters) {
        // Stays in range because each index lies between first and last; quarters that share a
        // step add up.
        auto& step = steps[static_cast<std::size_t>(floor_div(quarter.index, length) - begin)];
        step.fights += quarter.fights;
        step.kamas = add(step.kamas, quarter.kamas);
    }
    std::int64_t so_far = 0;
    for (auto& step : steps) step.cumulative_kamas = so_far = add(so_far, step.kamas);
    return steps;
}

std::vector<SessionBar> sessions(const std::vector<storage::SessionRow>& rows,
                                 const std::vector<storage::SessionTally>& tallies, std::size_t limit) {
    // Points into tallies, which must stay unchanged while the map is in use.
    std::map<std::int64_t, const storage::SessionTally*> by_id;
    for (const auto& tally : tallies) by_id[tally.session_id] = &tally;
    std::vector<SessionBar> bars;
    for (const auto& row : rows) {
        // A session without a tally keeps its bar, with zero figures.
        SessionBar bar{row.id, row.name, row.started_at, 0, 0, 0, 0};
        if (const auto it = by_id.find(row.id); it != by_id.end()) {
            bar.fights = it->second->fights;
            bar.kamas = it->second->kamas;
            bar.items = it->second->items;
        }
        bars.push_back(std::move(bar));
    }
    std::sort(bars.begin(), bars.end(), [](const SessionBar& a, const SessionBar& b) {
        if (a.started_at != b.started_at) return a.started_at < b.started_at;
        return a.session_id < b.session_id;
    });
    if (limit == 0 || bars.size() <= limit) return bars;
    const std::size_t earlier = bars.size() - (limit - 1);
    // Takes the oldest start, read before the erase below, and goes back in at the front, so the
    // bars stay in time order. With a limit of 8 and 10 sessions, the oldest 3 are folded and the
    // newest 7 stay.
    SessionBar together{0, std::string(), bars.front().started_at, 0, 0, 0, earlier};
    for (std::size_t i = 0; i < earlier; ++i) {
        together.fights = add(together.fights, bars[i].fights);
        together.kamas = add(together.kamas, bars[i].kamas);
        together.items = add(together.items, bars[i].items);
    }
    bars.erase(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(earlier));
    bars.insert(bars.begin(), std::move(together));
    return bars;
}

std::vector<PackBar> packs(const storage::PacksRecord& record, std::size_t limit) {
    std::vector<PackBar> bars;
    for (const auto& client : record.clients) {
        if (!client.tracked) continue;
        // An overdrawn pack has nothing left rather than a negative bar: 12 used with -2 remaining
        // gives left 0 and over true.
        bars.push_back({client.name, client.fights_used, std::max<std::int64_t>(client.remaining, 0), client.remaining < 0, 0});
    }
    std::sort(bars.begin(), bars.end(), [](const PackBar& a, const PackBar& b) {
        // For an overdrawn pack left is 0, so it ranks by the fights used.
        const std::int64_t paid_a = add(a.used, a.left), paid_b = add(b.used, b.left);
        if (paid_a != paid_b) return paid_a > paid_b;
        return a.name < b.name;
    });
    if (limit == 0 || bars.size() <= limit) return bars;
    PackBar others{std::string(), 0, 0, false, bars.size() - (limit - 1)};
    for (std::size_t i = limit - 1; i < bars.size(); ++i) {
        others.used = add(others.used, bars[i].used);
        others.left = add(others.left, bars[i].left);
    }
    bars.resize(limit - 1);
    bars.push_back(std::move(others));
    return bars;
}

std::vector<std::string> distinct(const std::vector<std::string>& labels) {
    // Holds the original labels, so a numbered repeat cannot take a name that comes later. From
    // "A", "A", "A (2)" the second becomes "A (3)" and the third keeps its text.
    std::set<std::string> taken(labels.begin(), labels.end());
    std::set<std::string> used;
    std::vector<std::string> out;
    for (const auto& label : labels) {
        std::string name = label;
        // A repeat takes the first number free, and never the text of another label of the list.
        for (int n = 2; used.count(name) != 0 || (name != label && taken.count(name) != 0); ++n) {
            name = label + " (" + std::to_string(n) + ")";
        }
        used.insert(name);
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace tallywick::gui::charts
