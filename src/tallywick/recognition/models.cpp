/*
 * Derives the text identity, display text and totals of a finished fight from its fighters and
 * their loot. The fingerprint hashes the canonical text, which puts fighters and loot in a fixed
 * order first. Nothing here changes the record, so each call works from its present contents.
 */
#include "tallywick/recognition/models.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <iterator>

namespace tallywick::recognition {

std::string FighterResult::display_name() const {
    return unresolved() ? fmt::format("#{}", fighter_id) : *name;
}

std::int64_t FighterResult::total_items() const noexcept {
    std::int64_t total = 0;
    for (const auto& line : loot) total += line.quantity;
    return total;
}

// Any change to this format or its ordering changes the fingerprints. Fighter -1 without loot and
// fighter 42 with 10 kamas and loot (7, 2), (3, 1) give "-1:0:[]|42:10:[(3, 1), (7, 2)]".
std::string FightRecord::canonical_text() const {
    std::vector<const FighterResult*> order;
    for (const auto& f : fighters) order.push_back(&f);
    // Fighters sharing an id keep their list order, so for them that order still affects the text.
    std::stable_sort(order.begin(), order.end(),
                     [](const FighterResult* a, const FighterResult* b) { return a->fighter_id < b->fighter_id; });
    fmt::memory_buffer text;
    for (const FighterResult* f : order) {
        if (f != order.front()) text.push_back('|');
        // Sorted as a copy, since the record keeps its own loot order; the quantity settles ties
        // between lines of one item.
        std::vector<LootLine> loot = f->loot;
        std::sort(loot.begin(), loot.end(), [](const LootLine& a, const LootLine& b) {
            return a.item_gid != b.item_gid ? a.item_gid < b.item_gid : a.quantity < b.quantity;
        });
        fmt::format_to(std::back_inserter(text), "{}:{}:[", f->fighter_id, f->kamas);
        for (std::size_t i = 0; i < loot.size(); ++i) {
            fmt::format_to(std::back_inserter(text), "{}({}, {})", i > 0 ? ", " : "", loot[i].item_gid, loot[i].quantity);
        }
        text.push_back(']');
    }
    return fmt::to_string(text);
}

std::string FightRecord::fingerprint() const {
    const std::string text = canonical_text();
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // Eight digest bytes, high half first: 0x3f becomes "3f".
    for (int i = 0; i < 8; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0f]);
    }
    return out;
}

// The pointers refer into `fighters` and last only until that list is changed or destroyed.
std::vector<const FighterResult*> FightRecord::players() const {
    std::vector<const FighterResult*> out;
    for (const auto& f : fighters) {
        if (f.worth_a_line()) out.push_back(&f);
    }
    return out;
}

std::vector<std::int64_t> FightRecord::item_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& f : fighters) {
        for (const auto& line : f.loot) ids.push_back(line.item_gid);
    }
    return ids;
}

std::int64_t FightRecord::total_kamas() const noexcept {
    std::int64_t total = 0;
    for (const auto& f : fighters) total += f.kamas;
    return total;
}

std::int64_t FightRecord::total_items() const noexcept {
    std::int64_t total = 0;
    for (const auto& f : fighters) total += f.total_items();
    return total;
}

}  // namespace tallywick::recognition
