/*
 * Checks the labels of maps and items, the slicing of id lists, and the store's item and map
 * caches. The label and slicing tests work on plain values. The cache tests each open their own
 * in-memory database, write through the upsert calls and read back by id, so no rows pass from one
 * test to another. Fights come in only where looted items are compared with cached ones.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "sample_fights.h"
#include "tallywick/storage/store.h"

namespace tallywick::storage {
namespace {

using std::nullopt;

TEST(MapInfo, LabelAndPredicates) {
    // The labels follow a rank: the combat sub-area wins over coordinates and name, then come
    // coordinates, then a name that is not empty, then the id. A position of 0,0 counts as no
    // coordinates while 0,5 does count, and a missing y is shown as 0.
    struct Case {
        MapInfo map;
        const char* label;
        bool battlefield;
        bool coordinates;
    } cases[] = {
        {{1, 4, 7, COMBAT_SUB_AREA_ID, "Arène"}, "carte de combat", true, true},
        {{2, -30, -54, 450, "Champs"}, "[-30,-54]", false, true},
        {{3, 0, 5, 450, nullopt}, "[0,5]", false, true},
        {{4, 0, 0, 12, "Donjon des Bouftous"}, "Donjon des Bouftous", false, false},
        {{5, 0, 0, 12, ""}, "#5", false, false},
        {{6, nullopt, nullopt, nullopt, nullopt}, "#6", false, false},
        {{7, 3, nullopt, nullopt, nullopt}, "[3,0]", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.map.label(), c.label) << c.map.map_id;
        EXPECT_EQ(c.map.is_battlefield(), c.battlefield) << c.map.map_id;
        // A world position is expected to be the exact opposite of a battlefield, so even map 6,
        // of which only the id is known, passes as one.
        EXPECT_EQ(c.map.is_world_position(), !c.battlefield) << c.map.map_id;
        EXPECT_EQ(c.map.has_coordinates(), c.coordinates) << c.map.map_id;
    }
}

TEST(ItemInfo, LabelPrefersTheLanguageThenFrenchThenEnglish) {
    // An empty name counts as missing, as item 3 shows. For "es" the English name is expected
    // although a French one is there. With neither name the label falls back to the gid.
    struct Case {
        ItemInfo item;
        const char* language;
        const char* label;
    } cases[] = {
        {{1, "Plume de Tofu", "Tofu Feather", 1, nullopt, nullopt}, "fr", "Plume de Tofu"},
        {{1, "Plume de Tofu", "Tofu Feather", 1, nullopt, nullopt}, "en", "Tofu Feather"},
        {{1, "Plume de Tofu", "Tofu Feather", 1, nullopt, nullopt}, "es", "Tofu Feather"},
        {{1, "Plume de Tofu", nullopt, 1, nullopt, nullopt}, "en", "Plume de Tofu"},
        {{2, nullopt, "Tofu Feather", 1, nullopt, nullopt}, "fr", "Tofu Feather"},
        {{3, "", "Tofu Feather", 1, nullopt, nullopt}, "fr", "Tofu Feather"},
        {{4, "", "", nullopt, nullopt, nullopt}, "fr", "#4"},
        {{5, nullopt, nullopt, nullopt, nullopt, nullopt}, "en", "#5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.item.label(c.language), c.label) << c.item.gid << " " << c.language;
    // Without an argument the French name is expected; the same item gave its English one when
    // asked for "en" above.
    EXPECT_EQ(cases[1].item.label(), "Plume de Tofu");
}

TEST(Chunks, ConsecutiveSlicesOfAtMostTheSize) {
    // Each value equals its index, so the running counter below catches a gap, a repeat or a
    // changed order across slices.
    std::vector<std::int64_t> values(1000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i);
    struct Case {
        std::size_t count;
        // With 400 ids to a slice, 1000 give 400, 400 and 200. No ids give no slice, rather than
        // one empty slice.
        std::vector<std::size_t> sizes;
    } cases[] = {{0, {}}, {1, {1}}, {400, {400}}, {401, {400, 1}}, {1000, {400, 400, 200}}};
    for (const auto& c : cases) {
        std::vector<std::size_t> sizes;
        std::int64_t next = 0;
        for (auto chunk : _chunks(std::span<const std::int64_t>(values.data(), c.count), IDS_PER_QUERY)) {
            sizes.push_back(chunk.size());
            for (std::int64_t v : chunk) EXPECT_EQ(v, next++);
        }
        EXPECT_EQ(sizes, c.sizes) << c.count;
    }
}

TEST(ItemCache, ReadsOnlyCachedIdsAcrossSlices) {
    Store store(":memory:");
    std::vector<ItemInfo> items;
    // Gids 1, 4, 7 and so on up to 1000 make 334 cached items; 2 and 3 fall in the gaps.
    for (std::int64_t gid = 1; gid <= 1000; gid += 3) {
        items.push_back({gid, "fr" + std::to_string(gid), nullopt, gid % 200, "Ressource",
                         "https://img/" + std::to_string(gid)});
    }
    store.upsert_items(items);
    std::vector<std::int64_t> asked;
    for (std::int64_t gid = 1; gid <= 1000; ++gid) asked.push_back(gid);
    asked.insert(asked.end(), asked.begin(), asked.begin() + 50);  // repeated ids
    const auto found = store.get_items(asked);
    ASSERT_EQ(found.size(), items.size());
    for (const auto& item : items) EXPECT_EQ(found.at(item.gid), item);
    EXPECT_TRUE(store.get_items({}).empty());
    EXPECT_TRUE(store.get_items({2, 3}).empty());
}

TEST(ItemCache, UpsertReplacesEveryColumnNullsIncluded) {
    Store store(":memory:");
    store.upsert_items({{17123, "Plume", "Feather", 10, "Ressource", "https://a"}});
    // The second write leaves out the English name, level, type and image, and the nulls must
    // overwrite the old values instead of keeping them.
    store.upsert_items({{17123, "Plume de Tofu", nullopt, nullopt, nullopt, nullopt},
                        {456, nullopt, "Ring", 3, nullopt, nullopt}});
    store.upsert_items({});
    const auto found = store.get_items({17123, 456});
    EXPECT_EQ(found.at(17123), (ItemInfo{17123, "Plume de Tofu", nullopt, nullopt, nullopt, nullopt}));
    EXPECT_EQ(found.at(456).name_en, "Ring");
    EXPECT_EQ(store.summary().items_known, 2);
}

TEST(ItemCache, MissingGidsAreLootedAndUncachedOnce) {
    Store store(":memory:");
    EXPECT_TRUE(store.missing_item_gids().empty());
    // 17123 is looted by two players and again in the next fight, yet must be listed once. The
    // results are sorted because the test relies on no order.
    store.add_fight(test::fight(1000, {test::player(1, "A", 1, 0, {{17123, 1}, {456, 2}}),
                                       test::player(2, "B", 1, 0, {{17123, 4}})}));
    store.add_fight(test::fight(2000, {test::player(1, "A", 1, 0, {{17123, 1}, {789, 1}})}));
    auto missing = store.missing_item_gids();
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, (std::vector<std::int64_t>{456, 789, 17123}));
    // Gid 1 is cached but was never looted, so it must not appear among the missing ones.
    store.upsert_items({{17123, "Plume", nullopt, nullopt, nullopt, nullopt},
                        {1, "Unlooted", nullopt, nullopt, nullopt, nullopt}});
    missing = store.missing_item_gids();
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, (std::vector<std::int64_t>{456, 789}));
}

TEST(MapCache, UpsertAndRead) {
    Store store(":memory:");
    store.upsert_maps({{88080896, -30, -54, 450, "Champs"}, {1, 0, 0, nullopt, nullopt}});
    store.upsert_maps({{88080896, -30, -54, 450, nullopt}});
    // Id 2 is not cached and id 1 is asked for twice, which leaves two entries.
    const auto found = store.get_maps({88080896, 1, 2, 1});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.at(88080896), (MapInfo{88080896, -30, -54, 450, nullopt}));
    EXPECT_EQ(found.at(1), (MapInfo{1, 0, 0, nullopt, nullopt}));
    EXPECT_TRUE(store.get_maps({}).empty());
}

}  // namespace
}  // namespace tallywick::storage
