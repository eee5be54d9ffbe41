// The shape detectors and the tracker over arbitrary payloads: never crash, never hang, and keep their
// promises (entries have actor ids, bindings carry character-shaped names).
#include <cstdint>
#include <cstdlib>

#include "tallywick/recognition/fight_tracker.h"
#include "tallywick/recognition/structure.h"

using namespace tallywick;
using namespace tallywick::recognition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const capture::ByteView payload(data, size);
    for (int min_score : {0, DEFAULT_MIN_SCORE}) {
        if (auto m = detect_fight_result(payload, min_score)) {
            if (m->entries.empty() || m->score < min_score || m->score > STRONG_SCORE) std::abort();
            for (const auto& e : m->entries) {
                if (!is_actor_id(e.fighter_id)) std::abort();
                if (e.level && (*e.level < 1 || *e.level > 250 || e.is_monster())) std::abort();
                for (const auto& g : e.groups) {
                    if (g.is_empty()) std::abort();
                }
            }
            // Reading again at the location just found never fails either.
            if (m->rewards_path) (void)detect_fight_result(payload, 0, m->rewards_path);
        }
    }
    for (const auto& b : detect_name_bindings(payload)) {
        if (!looks_like_character_name(b.name) || is_monster_id(b.actor_id) || !is_actor_id(b.actor_id)) std::abort();
    }
    if (auto id = detect_map_id(payload); id && (*id < MIN_MAP_ID || *id > MAX_MAP_ID)) std::abort();

    // The tracker with a fixed token learned, so that arbitrary payloads take the known-token path too.
    static FightTracker tracker([](const FightRecord& r) {
        if (r.fighters.empty()) std::abort();
    });
    if (!tracker.profile().fight_result_token) {
        tracker.profile().fight_result_token = "tok";
        tracker.profile().rewards_path = RewardsPath{1, 3};
    }
    capture::CapturedMessage m;
    m.flow = {"10.0.0.1", 40000, "10.0.0.2", 5555};
    m.direction = capture::Direction::s2c;
    m.envelope.type_url = size % 2 ? "type.ankama.com/tok" : "type.ankama.com/other";
    m.envelope.payload.assign(data, data + size);
    tracker.handle(m);
    return 0;
}
