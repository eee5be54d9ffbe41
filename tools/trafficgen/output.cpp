// The ground truth as JSON, and the capture file.
#include "tallywick_test/pcap_writer.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::trafficgen {

namespace {

// Both branches need the same type for the conditional to compile. An absent value becomes an
// explicit null, so the key stays in the output.
nlohmann::ordered_json optional_json(const std::optional<std::int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps keys in insertion order, so the order of the assignments here is the order in
// the written text.
nlohmann::ordered_json truth_json(const Scenario& s) {
    using json = nlohmann::ordered_json;
    const Options& o = s.options;
    json out;
    out["format"] = 1;
    // nlohmann turns a braced list into an object when each element is a pair starting with a
    // string; the flows, fighters and fights below rely on this too.
    out["options"] = {{"seed", o.seed},
                      {"build", o.build},
                      {"fights", o.fights},
                      {"clients", o.clients},
                      {"login", o.login},
                      {"mid_stream", o.mid_stream},
                      {"reorder_rate", o.reorder_rate},
                      {"duplicate_rate", o.duplicate_rate},
                      {"start_time", o.start_time},
                      {"noise", o.noise}};
    // Added only when in use, so a run without bulk has no such key.
    if (o.bulk > 0) out["options"]["bulk"] = o.bulk;
    out["fight_token"] = s.fight_token;
    out["results_field"] = s.results_field;
    out["rewards_path"] = json::array({s.rewards_path.first, s.rewards_path.second});
    out["map_token"] = s.map_token;
    out["decoy_tokens"] = s.decoy_tokens;
    out["battlefield_maps"] = s.battlefield_maps;
    json flows = json::array();
    for (const FlowInfo& f : s.flows) {
        flows.push_back({{"label", f.label},
                         {"server", f.server},
                         {"game", f.game},
                         {"s2c_messages", f.s2c_messages},
                         {"c2s_messages", f.c2s_messages}});
    }
    out["flows"] = std::move(flows);
    out["packets"] = s.segments.size();
    // Can exceed the length of the fights array below, which lacks the fights that the capture
    // missed.
    out["fights_generated"] = s.fights_generated;
    json fights = json::array();
    for (const TruthFight& f : s.fights) {
        json fighters = json::array();
        for (const TruthFighter& x : f.fighters) {
            json loot = json::array();
            // A drop becomes a two-element array: item 500 with quantity 3 is written as [500,3].
            for (const auto& [item, quantity] : x.loot) loot.push_back(json::array({item, quantity}));
            // loot is moved from at the end of this list, which is fine because each fighter gets
            // a fresh array.
            fighters.push_back({{"fighter_id", x.fighter_id},
                                {"is_player", x.is_player},
                                {"name", x.name ? json(*x.name) : json(nullptr)},
                                {"level", optional_json(x.level)},
                                {"outcome", x.outcome},
                                {"xp", x.xp},
                                {"kamas", x.kamas},
                                {"loot", std::move(loot)}});
        }
        fights.push_back({{"flow_label", f.flow_label},
                          {"ended_at", f.ended_at},
                          {"duration_s", f.duration_s},
                          {"map_id", optional_json(f.map_id)},
                          {"monsters", f.monsters},
                          {"fighters", std::move(fighters)}});
    }
    out["fights"] = std::move(fights);
    return out;
}

// Segments go over in their stored order, the same order in which send_scenario plays them.
void write_pcap(const Scenario& s, const std::string& path, int link_type) {
    test::write_capture(path, s.segments, link_type);
}

}  // namespace tallywick::trafficgen
