// A deterministic generator of game traffic: one evening of power-levelling on port 5555, as the login
// server, the game servers and one or two game clients exchange it, together with the fights that a
// correct reader of that traffic must recover from it (the ground truth).
//
// The generator plays the game server. It emits every structure the recognition layer looks for
// (fight results with their entries, fighter blocks, experience blocks, rewards containers and reward
// groups; actor-name messages; map announcements) under a per-build numbering and per-build message
// tokens, buried in ordinary traffic of many other tokens, some of which share a shape with them.
//
//   Scenario s = generate({.seed = 7, .fights = 10, .clients = 2});
//   write_pcap(s, "evening.pcap");
//   std::ofstream("evening.truth.json") << truth_json(s).dump(2);
//
// The same options always give the same bytes, on every platform.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tallywick/capture/capture.h"
#include "tallywick/capture/dissect.h"
#include "tallywick/capture/wireformat.h"
#include "tallywick_test/traffic.h"

namespace tallywick::trafficgen {

struct Options {
    std::uint32_t seed = 1;
    int build = 1;              // game build, 1 or 2: message tokens, field numbers and wrapper layout differ
    int fights = 12;            // fights over the whole evening, shared out between the clients
    int clients = 1;            // game clients playing at the same time (1 or 2), one connection each
    bool login = true;          // a login-server connection before each game connection
    bool mid_stream = false;    // the capture joins late: every stream's start is missing
    double reorder_rate = 0;    // chance that a segment swaps places with the next one
    double duplicate_rate = 0;  // chance that a segment is sent again a little later
    double start_time = 1765800000.0;  // seconds since the epoch
    double noise = 1.0;                // scales the ordinary traffic between and during fights (0: none)
    int bulk = 0;  // when above 0, ordinary server messages carry filler up to about this many bytes
                   // (fight results and map announcements keep their shape)
    bool weak_opening = false;  // each client's first fight is a defeat without drops, which cannot
                                // teach a reader the result layout (by default it drops for everyone)
};

struct TruthFighter {
    std::int64_t fighter_id = 0;  // signed: monsters are negative
    bool is_player = false;
    std::optional<std::string> name;    // the name bound on this connection before the result, if any
    // Without a name at the result: the name a later binding of its id gives the stored row (a binding
    // that is new to the connection it arrives on, any connection of the capture), if any.
    std::optional<std::string> later_name;
    std::optional<std::int64_t> level;  // players only
    std::string outcome = "UNKNOWN";    // "RESULT_LOST", "RESULT_DRAW", "RESULT_VICTORY", "RESULT_TAX"
    std::int64_t xp = 0;
    std::int64_t kamas = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> loot;  // (item id, quantity), merged per item
                                                              // id, in order of first appearance
};

struct TruthFight {
    std::string flow_label;
    double ended_at = 0;  // capture time of the packet that completes the result's frame
    std::int64_t duration_s = 0;
    std::vector<TruthFighter> fighters;  // every entry, players and monsters, in wire order
    std::vector<std::int64_t> monsters;  // ids of the monsters that dropped something, first seen first
    std::optional<std::int64_t> map_id;  // the first world map announced within 5 s after the fight
};

// One game message as the capture pipeline delivers it.
struct ExpectedMessage {
    std::string flow_label;
    capture::Direction direction = capture::Direction::s2c;
    double timestamp = 0;   // capture time of the packet that completes the frame
    std::string token;
    capture::Bytes payload;
};

struct FlowInfo {
    std::string label;   // client address ":" client port
    std::string server;  // server address ":" port
    bool game = false;   // false for the login server, whose frames carry no typed envelope
    std::size_t s2c_messages = 0;
    std::size_t c2s_messages = 0;
};

struct Scenario {
    Options options;
    std::vector<test::Segment> segments;    // in capture order, timestamps never decreasing
    std::vector<ExpectedMessage> messages;  // every game message a capture pipeline yields, in order
    std::vector<TruthFight> fights;         // every fight a correct reader emits, in order
    int fights_generated = 0;               // fights played, including those the capture missed
    std::string fight_token;
    int results_field = 0;
    std::pair<int, int> rewards_path;  // (container field, group field) inside an entry
    std::string map_token;
    std::vector<std::string> decoy_tokens;  // other tokens carrying a lone varint in field 1
    std::vector<std::int64_t> battlefield_maps;
    std::vector<FlowInfo> flows;  // in order of first packet
};

// Throws std::invalid_argument for options out of range (build or clients not 1 or 2, negative or
// huge fight counts, rates outside 0 to 0.5, negative noise).
Scenario generate(const Options& options);

// The ground truth as JSON (the format is described in examples/README.md).
nlohmann::ordered_json truth_json(const Scenario& scenario);

// The scenario's packets as a classic pcap file of the given link type.
void write_pcap(const Scenario& scenario, const std::string& path, int link_type = capture::LINK_ETHERNET);

struct SendOptions {
    std::string host = "127.0.0.1";  // loopback only
    std::uint16_t port = 5555;       // 0: any free port
    double speed = 1.0;              // time runs this many times faster than in the scenario
    double max_gap_s = 10.0;         // longer silences are shortened to this (before the speed-up)
};

struct SendReport {
    std::size_t connections = 0;
    std::uint16_t port = 0;           // the port actually listened on
    std::uint64_t bytes_written = 0;  // payload bytes written, both directions
    std::uint64_t bytes_read = 0;     // payload bytes read back on the other ends
};

// Whether host names the loopback interface ("localhost", 127.0.0.0/8, ::1).
bool is_loopback_host(const std::string& host);

// Plays the scenario over real TCP connections on the loopback interface, so that a sniffer on "lo"
// sees it: listens on host:port, opens one connection per scenario connection and writes each
// direction's bytes from the right socket, in scenario order, sleeping between packets. Reordered
// and repeated segments are written once, in stream order (the kernel decides the segments). Throws
// std::invalid_argument for a host that is not loopback and std::runtime_error when a socket fails.
SendReport send_scenario(const Scenario& scenario, const SendOptions& options);

}  // namespace tallywick::trafficgen
