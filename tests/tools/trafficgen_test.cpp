// The traffic generator: deterministic bytes, per-build differences, captures that the capture spine
// reads back message for message (also when joined late, reordered or retransmitted), the shape of
// the ground truth, the committed sample, and playback over loopback.
#include "trafficgen/trafficgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "tallywick/capture/capture.h"
#include "tallywick/capture/wireformat.h"
#include "tallywick_test/temp_dir.h"
#include "tallywick_test/traffic.h"

namespace tallywick::trafficgen {
namespace {

using capture::Bytes;

// Sets only what the tests vary most; the remaining fields keep the defaults of Options.
Options opts(std::uint32_t seed, int build = 1, int clients = 1, int fights = 8) {
    Options o;
    o.seed = seed;
    o.build = build;
    o.clients = clients;
    o.fights = fights;
    return o;
}

// Every packet as it goes on the wire, with its time: what "the same bytes" means.
std::vector<std::pair<double, Bytes>> packets(const Scenario& s) {
    std::vector<std::pair<double, Bytes>> out;
    // Times are compared as exact doubles, so a shift in timing alone already makes two scenarios
    // differ.
    for (const test::Segment& seg : s.segments)
        out.emplace_back(seg.ts, test::build_packet(capture::LINK_ETHERNET, seg));
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing sample shows up as a failed
// comparison and not as an exception.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sends the scenario through a real capture file and the program's own reader, so writing and
// reading are tested together. The folder and the file are gone when this returns.
std::vector<capture::CapturedMessage> replay(const Scenario& s, int link_type = capture::LINK_ETHERNET,
                                             capture::CaptureStats* stats = nullptr) {
    test::TempDir dir;
    const std::string path = dir.file("evening.pcap");
    write_pcap(s, path, link_type);
    test::Recorder rec;
    const capture::CaptureStats st = capture::replay_pcap(path, rec.handler());
    if (stats != nullptr) *stats = st;
    // A member of a local is not moved implicitly on return; without std::move the messages would
    // be copied.
    return std::move(rec.messages);
}

using StreamKey = std::pair<std::string, capture::Direction>;  // flow label, direction
using Delivered = std::vector<std::pair<std::string, Bytes>>;  // token, payload

// Keeps the order within each stream but drops the timestamps and the interleaving of streams, so
// that damaged and clean captures can be compared by content.
std::map<StreamKey, Delivered> by_stream(const std::vector<ExpectedMessage>& messages) {
    std::map<StreamKey, Delivered> out;
    for (const ExpectedMessage& m : messages)
        out[{m.flow_label, m.direction}].emplace_back(m.token, m.payload);
    return out;
}

TEST(TrafficGen, SameOptionsGiveTheSameBytesAndTruth) {
    Options o = opts(11, 2, 2);
    // Late joining, reordering and duplication are all switched on, so that the choices they make
    // must be repeatable too.
    o.mid_stream = true;
    o.reorder_rate = 0.1;
    o.duplicate_rate = 0.1;
    const Scenario a = generate(o);
    const Scenario b = generate(o);
    EXPECT_EQ(packets(a), packets(b));
    EXPECT_EQ(truth_json(a).dump(), truth_json(b).dump());

    // Guards against a generator that ignores its seed, which would pass the equality checks
    // above.
    o.seed = 12;
    EXPECT_NE(packets(generate(o)), packets(a));
}

TEST(TrafficGen, BuildsDifferInTokensFieldsAndWrappers) {
    const Scenario one = generate(opts(5, 1));
    const Scenario two = generate(opts(5, 2));
    EXPECT_NE(one.fight_token, two.fight_token);
    EXPECT_NE(one.map_token, two.map_token);
    EXPECT_NE(one.results_field, two.results_field);
    EXPECT_NE(one.rewards_path, two.rewards_path);

    std::set<std::string> tokens_one;
    std::set<std::string> tokens_two;
    for (const ExpectedMessage& m : one.messages) tokens_one.insert(m.token);
    for (const ExpectedMessage& m : two.messages) tokens_two.insert(m.token);
    // Without enough distinct tokens the limit on shared ones below would prove little.
    EXPECT_GE(tokens_one.size(), 20u);
    std::vector<std::string> shared;
    // set_intersection needs sorted input, which std::set gives. One or two tokens may coincide
    // between the builds.
    std::set_intersection(tokens_one.begin(), tokens_one.end(), tokens_two.begin(), tokens_two.end(),
                          std::back_inserter(shared));
    EXPECT_LT(shared.size(), 3u);

    // The result's entries travel in the build's results field, and the frame's wrapper fields differ.
    // Wrapper field per (direction, call or event), per build.
    std::map<std::string, std::set<std::pair<std::string, std::uint64_t>>> wrappers;
    for (const Scenario* s : {&one, &two}) {
        const std::string build = s == &one ? "one" : "two";
        for (const capture::CapturedMessage& m : replay(*s)) {
            // The set keeps distinct pairs of "direction kind" and wrapper field, however many
            // messages repeat them. A combination that turned up in a second wrapper field would
            // add a pair and break the count of three below.
            wrappers[build].insert({std::string(to_string(m.direction)) + " " + m.envelope.kind, m.envelope.envelope_field.lo});
            if (m.envelope.name() != s->fight_token) continue;
            // Only top-level field numbers are gathered: the results field must appear there and
            // not merely somewhere deeper in the message.
            std::set<std::uint64_t> top;
            for (const capture::Field& f : capture::read_fields(m.envelope.payload)) top.insert(f.number.lo);
            EXPECT_TRUE(top.count(static_cast<std::uint64_t>(s->results_field))) << build;
        }
    }
    EXPECT_EQ(wrappers["one"].size(), 3u);
    EXPECT_EQ(wrappers["two"].size(), 3u);
    EXPECT_NE(wrappers["one"], wrappers["two"]);
}

// One parameter set of the suite below. `name` becomes part of the test's name, so it may hold
// only letters, digits and underscores and must be unique.
struct Variant {
    const char* name;
    Options options;
    int link_type = capture::LINK_ETHERNET;
};

// Works on a copy, so the caller's options stay as they were. Noise and login are overwritten even
// when left out of the call, falling back to 1.0 and true; a caller that wants to keep them must
// pass them on.
Options with(Options o, bool mid_stream, double reorder, double duplicate, double noise = 1.0,
             bool login = true) {
    o.mid_stream = mid_stream;
    o.reorder_rate = reorder;
    o.duplicate_rate = duplicate;
    o.noise = noise;
    o.login = login;
    return o;
}

// Holds no state; it only ties the parameter type to the test.
class Captures : public testing::TestWithParam<Variant> {};

// The capture spine yields exactly the messages the scenario lists, with their times; a damaged
// capture yields, per stream, the clean capture's messages (reordered, retransmitted) or a suffix of
// them (joined late), each exactly once.
TEST_P(Captures, ReplayYieldsTheExpectedMessages) {
    const Options& o = GetParam().options;
    const Scenario s = generate(o);
    capture::CaptureStats stats;
    const std::vector<capture::CapturedMessage> got = replay(s, GetParam().link_type, &stats);

    // Must stop the test on a mismatch, because the loop below uses the same index into both
    // lists.
    ASSERT_EQ(got.size(), s.messages.size());
    EXPECT_EQ(stats.messages, s.messages.size());
    EXPECT_EQ(stats.non_game_frames, 0u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(got[i].flow.label(), s.messages[i].flow_label);
        EXPECT_EQ(got[i].direction, s.messages[i].direction);
        EXPECT_EQ(got[i].envelope.name(), s.messages[i].token);
        EXPECT_EQ(got[i].envelope.payload, s.messages[i].payload);
        // Leaves room for the rounding of times stored in the capture file.
        EXPECT_NEAR(got[i].timestamp, s.messages[i].timestamp, 1e-6);
    }
    // The counts the scenario gives per flow and direction must add up to its own message list.
    std::size_t per_flow = 0;
    for (const FlowInfo& f : s.flows) per_flow += f.s2c_messages + f.c2s_messages;
    EXPECT_EQ(per_flow, s.messages.size());

    // The same seed and content without the damage, to serve as reference. Noise and login are
    // passed on because with() would otherwise reset them, and the quiet variant would be compared
    // with different traffic.
    const Scenario clean = generate(with(o, false, 0, 0, o.noise, o.login));
    const auto clean_streams = by_stream(clean.messages);
    const auto streams = by_stream(s.messages);
    for (const auto& [key, delivered] : streams) {
        SCOPED_TRACE(key.first + " " + std::string(to_string(key.second)));
        // at() throws for a stream the clean capture does not have, which fails the test as well.
        const Delivered& all = clean_streams.at(key);
        // Stops here if more was delivered than exists, since the iterator below would otherwise
        // point before the start of `all`.
        ASSERT_LE(delivered.size(), all.size());
        // Joining late must cost every remaining stream at least one message; otherwise the
        // variant would not test a loss.
        if (o.mid_stream) {
            EXPECT_LT(delivered.size(), all.size());
        }
        // Compares with the tail of the clean stream. With 10 clean messages and 7 delivered, the
        // 7 must equal the clean ones at indexes 3 to 9; with equal counts this covers the whole
        // stream.
        EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(),
                               all.end() - static_cast<std::ptrdiff_t>(delivered.size())));
    }
    // A late join may lose whole streams and fights, so these totals are checked only for captures
    // that start at the beginning.
    if (!o.mid_stream) {
        EXPECT_EQ(streams.size(), clean_streams.size());
        EXPECT_EQ(s.fights.size(), static_cast<std::size_t>(s.fights_generated));
    }

    // The damage asked for is really there.
    const bool any_syn = std::any_of(s.segments.begin(), s.segments.end(), [](const test::Segment& seg) {
        return (seg.flags & capture::TCP_SYN) != 0;
    });
    // A capture joined late must show no connection being opened, and any other must show one.
    EXPECT_EQ(any_syn, !o.mid_stream);
    if (o.mid_stream) {
        // A join that fell neatly between two frames would leave nothing to discard and would not
        // test how the reader finds its place.
        EXPECT_GT(stats.bytes_discarded, 0u);
    }
    // Ports and sequence number identify a segment here, without addresses, so this counting
    // relies on clients having different ports.
    std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>, int> sent;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint32_t> last_seq;
    int repeats = 0;
    int backwards = 0;
    for (const test::Segment& seg : s.segments) {
        // A bare acknowledgement carries the same sequence number as the data that follows it and
        // would be counted as a repeat.
        if (seg.payload.empty()) continue;
        if (++sent[{seg.src.port, seg.dst.port, seg.seq}] > 1) ++repeats;
        // try_emplace leaves an existing entry alone, so `it` still holds the previous segment's
        // number, and `fresh` marks the first segment of a direction.
        auto [it, fresh] = last_seq.try_emplace({seg.src.port, seg.dst.port}, seg.seq);
        // The signed difference survives wrap-around: from 0xfffffff0 to 0x10 it is +32, a step
        // forward, although the plain number got smaller.
        if (!fresh && static_cast<std::int32_t>(seg.seq - it->second) < 0) ++backwards;
        // Remembers the previous segment, not the highest number so far, so one late segment
        // counts as one step back.
        it->second = seg.seq;
    }
    EXPECT_EQ(repeats > 0, o.duplicate_rate > 0);
    // A retransmitted copy that arrives after newer data steps back as well, so duplication alone
    // is enough here. A copy right behind its original has a difference of 0 and does not count.
    EXPECT_EQ(backwards > 0, o.reorder_rate > 0 || o.duplicate_rate > 0);
}

// Reordering, duplication and late joining each come alone before they are combined, so that the
// name of a failing variant points at the cause. The others vary the build, the number of clients,
// the background traffic and the link type.
INSTANTIATE_TEST_SUITE_P(
    Variants, Captures,
    testing::Values(Variant{"build1", opts(1, 1, 1, 10)}, Variant{"build2_two_clients", opts(2, 2, 2, 10)},
                    Variant{"mid_stream", with(opts(3, 1, 1, 10), true, 0, 0)},
                    Variant{"mid_stream_two_clients_build2", with(opts(4, 2, 2, 10), true, 0, 0)},
                    Variant{"reordered", with(opts(5, 1, 2, 8), false, 0.15, 0)},
                    Variant{"duplicated", with(opts(6, 2, 1, 8), false, 0, 0.15)},
                    Variant{"everything", with(opts(7, 1, 2, 10), true, 0.1, 0.1)},
                    Variant{"quiet_no_login", with(opts(8, 2, 1, 6), false, 0, 0, 0.0, false)},
                    Variant{"linux_cooked", opts(9, 1, 2, 4), capture::LINK_LINUX_SLL}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Shape of a character name: a capital first, then letters, accented letters, digits, apostrophes
// and hyphens, 3 to 20 characters, at least one lowercase letter.
bool character_name_shaped(const std::string& utf8) {
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < utf8.size();) {
        // char may be signed; without the cast, bytes from 0x80 up would turn negative and pass as
        // ASCII.
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            cps.push_back(c);
            i += 1;
        } else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size()) {
            // Two-byte UTF-8 is enough for the accented letters allowed here. The bytes c3 a9 give
            // 3 << 6 | 0x29 = 0xe9, which is é.
            cps.push_back(
                static_cast<char32_t>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f)));
            i += 2;
        } else {
            // Longer sequences, stray continuation bytes and a sequence cut off at the end all
            // make the name invalid.
            return false;
        }
    }
    // Counts characters and not bytes, so an accented letter counts once. It also ensures that
    // cps[0] exists below.
    if (cps.size() < 3 || cps.size() > 20) return false;
    const auto upper = [](char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde); };
    const auto lower = [](char32_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff);
    };
    const auto other = [&](char32_t c) {
        return upper(c) || lower(c) || (c >= 0xc0 && c <= 0xff) || (c >= '0' && c <= '9') || c == '\'' ||
               c == '-';
    };
    return upper(cps[0]) && std::all_of(cps.begin() + 1, cps.end(), other) &&
           std::any_of(cps.begin(), cps.end(), lower);
}

TEST(TrafficGen, TruthJsonDescribesEveryFight) {
    Options o = opts(21, 1, 2, 14);
    // Joining late is what leaves some players without a name, which the last check of this test
    // needs.
    o.mid_stream = true;
    const Scenario s = generate(o);
    const nlohmann::ordered_json j = truth_json(s);

    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // ordered_json keeps insertion order, so this fixes the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "options", "fight_token", "results_field",
                                              "rewards_path", "map_token", "decoy_tokens", "battlefield_maps",
                                              "flows", "packets", "fights_generated", "fights"}));
    EXPECT_EQ(j["options"]["seed"], 21);
    EXPECT_EQ(j["options"]["mid_stream"], true);
    EXPECT_EQ(j["rewards_path"].size(), 2u);
    EXPECT_EQ(j["decoy_tokens"].size(), 3u);
    EXPECT_EQ(j["packets"], s.segments.size());
    ASSERT_EQ(j["fights"].size(), s.fights.size());
    // Without a fight the loops below would check nothing and still pass.
    ASSERT_GT(s.fights.size(), 0u);
    EXPECT_LE(s.fights.size(), static_cast<std::size_t>(j["fights_generated"]));

    std::set<std::string> labels;
    for (const auto& f : j["flows"]) labels.insert(f["label"]);
    // Equal sizes mean that no label occurs twice, so a fight's label points at exactly one flow.
    EXPECT_EQ(labels.size(), j["flows"].size());

    const std::set<std::string> outcomes = {"RESULT_LOST", "RESULT_DRAW", "RESULT_VICTORY", "RESULT_TAX",
                                            "UNKNOWN"};
    double previous = 0;
    int unnamed = 0;
    for (const auto& f : j["fights"]) {
        EXPECT_TRUE(labels.count(f["flow_label"]));
        // Fights must be listed by end time over all flows; equal times are allowed.
        EXPECT_GE(f["ended_at"].get<double>(), previous);
        previous = f["ended_at"];
        EXPECT_GT(f["duration_s"].get<std::int64_t>(), 0);
        EXPECT_LT(f["duration_s"].get<std::int64_t>(), 86400);
        // A fight may lack a map. One that is given must be the map the fight was started from, so
        // it may not be among the battlefield maps.
        if (!f["map_id"].is_null()) {
            EXPECT_GE(f["map_id"].get<std::int64_t>(), 1000000);
            EXPECT_EQ(std::count(s.battlefield_maps.begin(), s.battlefield_maps.end(),
                                 f["map_id"].get<std::int64_t>()),
                      0);
        }
        for (const auto& m : f["monsters"]) EXPECT_GT(m.get<std::int64_t>(), 0);
        int players = 0;
        int monsters = 0;
        for (const auto& x : f["fighters"]) {
            // An exact count, so that a field added to the truth makes this fail until the test is
            // brought up to date.
            EXPECT_EQ(x.size(), 8u);
            EXPECT_TRUE(outcomes.count(x["outcome"]));
            if (x["is_player"]) {
                ++players;
                // Sign and size of the id tell the two kinds apart: players have large positive
                // ids, monsters small negative ones.
                EXPECT_GE(x["fighter_id"].get<std::int64_t>(), 100000000);
                EXPECT_GE(x["level"].get<int>(), 1);
                EXPECT_LE(x["level"].get<int>(), 250);
                // A missing name is allowed and counted over all fights; the total is checked
                // after the loop.
                if (x["name"].is_null()) {
                    ++unnamed;
                } else {
                    EXPECT_TRUE(character_name_shaped(x["name"])) << x["name"];
                }
            } else {
                ++monsters;
                EXPECT_GE(x["fighter_id"].get<std::int64_t>(), -100000);
                EXPECT_LE(x["fighter_id"].get<std::int64_t>(), -1);
                EXPECT_TRUE(x["name"].is_null());
                EXPECT_TRUE(x["level"].is_null());
            }
            for (const auto& line : x["loot"]) {
                // Each line is a pair of item id and quantity. The check stops the test because
                // both are then read by index.
                ASSERT_EQ(line.size(), 2u);
                EXPECT_GE(line[0].get<std::int64_t>(), 100);
                EXPECT_LE(line[0].get<std::int64_t>(), 60000);
                EXPECT_GT(line[1].get<std::int64_t>(), 0);
            }
        }
        EXPECT_GE(players, 1);
        EXPECT_LE(players, 4);
        EXPECT_GE(monsters, 1);
        EXPECT_LE(monsters, 8);
    }
    // Joining late loses the presentations of some fighters.
    EXPECT_GT(unnamed, 0);
}

// The fight that teaches a reader the result message must be a strong one: monsters, and a drop for
// every player.
TEST(TrafficGen, EachConnectionOpensWithAFightWithDropsForEveryPlayer) {
    const Scenario s = generate(opts(31, 2, 2, 10));
    std::set<std::string> seen;
    for (const TruthFight& f : s.fights) {
        // insert reports false for a label already seen, so only the first fight listed for each
        // connection is examined.
        if (!seen.insert(f.flow_label).second) continue;
        EXPECT_FALSE(f.monsters.empty());
        for (const TruthFighter& x : f.fighters) {
            if (x.is_player) {
                EXPECT_FALSE(x.loot.empty()) << x.fighter_id;
            }
        }
    }
    // Shows that both clients' connections had a fight; otherwise the checks above could have been
    // skipped for one.
    EXPECT_EQ(seen.size(), 2u);
}

TEST(TrafficGen, RefusesOptionsOutOfRange) {
    const std::vector<Options> bad = [] {
        // Six valid copies, each spoiled in a single field, so that every exception can be put
        // down to that field.
        std::vector<Options> v(6, opts(1));
        v[0].build = 3;
        v[1].clients = 0;
        v[2].fights = -1;
        v[3].reorder_rate = 0.6;
        v[4].duplicate_rate = -0.1;
        v[5].noise = -1;
        return v;
    }();
    for (const Options& o : bad) EXPECT_THROW(generate(o), std::invalid_argument);
}

// examples/sample-evening.* are what examples/README.md's command writes today.
TEST(TrafficGen, CommittedSampleMatchesTheGenerator) {
    // These options must stay the same as those of the documented command. Any change to the
    // generator that alters its bytes fails here until the sample is written again.
    const Scenario s = generate(opts(7, 1, 2, 10));
    test::TempDir dir;
    write_pcap(s, dir.file("sample.pcap"));
    const std::string pcap = read_file(TW_EXAMPLES_DIR "/sample-evening.pcap");
    // Keeps the committed file below 307200 bytes.
    EXPECT_LT(pcap.size(), 300u * 1024u);
    // Compared through EXPECT_TRUE so that a mismatch prints the hint and not two binary files.
    EXPECT_TRUE(pcap == read_file(dir.file("sample.pcap"))) << "regenerate the sample (examples/README.md)";
    EXPECT_EQ(read_file(TW_EXAMPLES_DIR "/sample-evening.truth.json"), truth_json(s).dump(2) + "\n");
}

TEST(TrafficGen, PlaysOnlyOnLoopback) {
    for (const char* host : {"127.0.0.1", "127.3.2.1", "localhost", "::1", "[::1]"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    // An IPv4-mapped loopback address, a public name and an empty host are all refused.
    for (const char* host : {"192.168.1.42", "8.8.8.8", "::ffff:127.0.0.1", "example.com", ""}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
    SendOptions so;
    so.host = "192.168.1.42";
    // The sender must apply the rule itself and throw, not leave it to its callers.
    EXPECT_THROW(send_scenario(generate(opts(1, 1, 1, 1)), so), std::invalid_argument);
}

TEST(TrafficGen, PlaysEveryStreamByteOverLoopback) {
    Options o = opts(41, 1, 2, 2);
    o.noise = 0.3;
    o.duplicate_rate = 0.1;  // written once all the same
    const Scenario s = generate(o);
    std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>, std::size_t> unique;
    // A retransmission lands on the same key, so 100 bytes sent twice count as 100. A bare
    // acknowledgement shares its key with the data after it, whose size then replaces the zero.
    for (const test::Segment& seg : s.segments)
        unique[{seg.src.port, seg.dst.port, seg.seq}] = seg.payload.size();
    std::uint64_t stream_bytes = 0;
    for (const auto& [key, size] : unique) stream_bytes += size;

    SendOptions so;
    // Port 0 lets the system choose a free one, which the report must then name.
    so.port = 0;
    so.speed = 1e9;
    const SendReport r = send_scenario(s, so);
    EXPECT_EQ(r.connections, s.flows.size());
    EXPECT_NE(r.port, 0);
    // Written and read totals must both match: the first shows that duplicates went out once, the
    // second that nothing was lost on the way.
    EXPECT_EQ(r.bytes_written, stream_bytes);
    EXPECT_EQ(r.bytes_read, stream_bytes);
}

}  // namespace
}  // namespace tallywick::trafficgen
