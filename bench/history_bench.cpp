// Makes a database of a seller's history for the start-up and console benchmarks: SESSIONS evenings of
// FIGHTS_PER_SESSION fights each (evening_fight: the leveller with fifty clients in turn and a few
// passers-by), one evening a day, the last one still open, the leveller marked as the user, and what a seller records on an
// evening: fees agreed, clients settled, an item left to the clients, packs sold.
//     history_bench DATABASE SESSIONS FIGHTS_PER_SESSION
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "sample_fights.h"
#include "tallywick/storage/store.h"

namespace {

namespace tw = tallywick;
constexpr double T0 = 1735000000.0;
constexpr double DAY_S = 86400;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: history_bench DATABASE SESSIONS FIGHTS_PER_SESSION\n";
        return 2;
    }
    const std::filesystem::path path = argv[1];
    const std::int64_t sessions = std::stoll(argv[2]);
    const std::int64_t per_session = std::stoll(argv[3]);
    std::filesystem::remove(path);
    const auto start = std::chrono::steady_clock::now();
    tw::storage::Store store(path);
    std::int64_t index = 0;
    for (std::int64_t s = 0; s < sessions; ++s) {
        const double evening = T0 + DAY_S * static_cast<double>(s);
        const auto session = store.start_session("Soirée " + std::to_string(s + 1));
        tw::storage::Store::WriteBatch batch(store);
        for (std::int64_t i = 0; i < per_session; ++i, ++index) {
            store.add_fight(tw::test::evening_fight(index, evening + 60.0 * static_cast<double>(i)), session);
        }
        batch.commit();
        store.set_deal(session, "Client03", tw::storage::DealKind::both, 250000);
        store.set_deal(session, "Client07", tw::storage::DealKind::fee, 120000);
        store.set_settled(session, "Client11");
        if (s + 1 < sessions) {
            // Earlier evenings are mostly paid.
            for (std::int64_t c = 0; c < tw::test::EVENING_CLIENTS; c += 3) {
                char name[16];
                std::snprintf(name, sizeof name, "Client%02lld", static_cast<long long>(c));
                store.set_settled(session, name);
            }
        }
        // Tonight's evening stays open, as the window finds it when started again during the evening.
        if (s + 1 < sessions) store.stop_session(session);
    }
    store.set_character_role("Tallyra", tw::storage::Role::self);
    store.set_item_excluded(2005);
    store.add_pack("Client01", 200, 4000000, std::nullopt, T0 - DAY_S);
    store.add_pack("Client02", 10, 400000, std::nullopt, T0 + DAY_S * static_cast<double>(sessions) - DAY_S);
    store.add_pack("Client05", 50, 1000000, std::nullopt, T0 - DAY_S);
    std::cout << index << " fights in " << sessions << " sessions written to " << path.string() << " in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
    return 0;
}
