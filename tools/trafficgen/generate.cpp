// One evening of power-levelling, played as the game servers and clients would, then cut into TCP
// segments, damaged as a capture may be (late start, reordering, retransmissions), and read back by a
// model of what the capture pipeline and the fight tracker make of it, which gives the ground truth.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "layout.h"
#include "messages.h"
#include "rng.h"
#include "tallywick/capture/capture.h"
#include "tallywick/capture/naming.h"
#include "tallywick_test/wire.h"
#include "trafficgen/trafficgen.h"

namespace tallywick::trafficgen {

namespace {

using capture::ByteView;
using test::Segment;

constexpr std::int64_t US = 1000000;  // microseconds per second
// Largest payload given to one segment. segments_of cuts a burst of 3000 bytes into 1460, 1460 and
// 80, so a long frame spans several segments and short frames of one burst share one.
constexpr std::size_t MSS = 1460;
// How long after a result deliver still accepts a map as that fight's, the limit included. The
// delays drawn in play_fight are built around it: 0.8 to 3.8 s falls inside, 6.5 to 9 s outside,
// so changing one means changing the other.
constexpr double MAP_WINDOW_S = 5.0;
// plan_fight stops raising levels here but goes on adding experience, so at this level a
// character's total may pass the start of the next one.
constexpr int MAX_LEVEL_PLAYED = 200;

// Characters of the evening. Every name has the shape of a character name: a capital (or an accented
// capital) first, then letters, accented letters, digits, apostrophes and hyphens, 3 to 20 in all,
// with at least one lowercase letter.
const std::array<const char*, 44> NAMES = {
    "Brumelune",   "Kaelith",    "Éloïse",     "Mörwen",    "Taz-Ondulo", "Sir-Patate", "Lyra-Nox",
    "Ombrelame",   "Zéphyrine",  "Grümbol",    "Ka'rel",    "Nyx'Ara",    "Félicien",   "Ærwyn",
    "Bouftouille", "Pandawushu", "Iopéra",     "Crâ-Tonic", "Sadidoux",   "Eni-Mousse", "Xélorine",
    "Ecaflipette", "Sramoune",   "Féca-Lisse", "Roublarde", "Zobalien",   "Steamy-Bob", "Tank-42",
    "Oscarine",    "Ouginette",  "Hupperzen",  "Élodrim",   "Chloé-Rose", "Tofu-Rôti",  "Mamie-Iop",
    "Bambou'ka",   "Dragodinde", "Ýrsa",       "Ølrik",     "Àmbre",      "Ïnès",       "Gérald-Du-27",
    "Vénusia",     "D'Arc-3"};

// plan_fight changes level and xp in place on the client's own copy, so progress carries over from
// one fight to the next.
struct Character {
    std::int64_t id = 0;
    std::string name;
    int level = 1;
    int breed = 1;
    std::int64_t xp = 0;
    std::string look;
};

// A result entry for a monster carries this id in its breed field, and make_group finds the
// template again by it. That is why ids within one client's zone must be distinct.
struct MonsterTemplate {
    int id = 0;
    int level = 1;
    std::vector<std::int64_t> drops;
};

// Experience at which a level starts: above 250 from level 3 on, so no experience figure of a
// character of level 20 or more can pass for a level.
std::int64_t xp_floor(int level) {
    // Grows with the cube of the level: 20 starts at 200000 and 21 at 231525, a span of 31525.
    // make_character and plan_fight both rely on the next level starting higher, for a non-empty
    // range to draw from and a positive span to divide.
    return 25LL * level * level * level;
}

// drops_for_all gives a reward group to each player, drops to at least one of them, and kamas_only
// gives kamas to at least one without items. no_loot is a victory with experience alone, and
// defeat gives the players nothing.
enum class FightKind { drops_for_all, drops, kamas_only, no_loot, defeat };

// The encoded message and the expected truth of the same fight. Both come from one list of entries
// in one order, so the bytes sent and the fighters expected can't drift apart.
struct FightPlan {
    FightResultMessage message;
    bool strong = false;  // a monster, an item drop, outcomes for all, distinct ids
    std::vector<TruthFighter> fighters;
    std::vector<std::int64_t> monsters;
};

// One frame of one flow, with what recognition is expected to make of it.
struct FrameRec {
    Bytes bytes;
    bool s2c = true;
    bool game = true;
    std::string token;
    Bytes payload;
    int fight = -1;                      // index into the plans when a fight result
    std::optional<std::int64_t> map_id;  // a map announcement of the map token
    std::vector<std::int64_t> binds;     // actor ids whose names this message carries
    // Stays zero until segments_of lays the bursts out, so cut_mid_stream and deliver must run
    // after it.
    std::uint64_t offset = 0;            // in its direction's stream
};

// Frames sent at one moment in one direction. Their bytes are joined before being cut into
// segments, so a segment may hold several frames and a frame may start in the middle of one.
struct Burst {
    std::int64_t ts = 0;
    bool s2c = true;
    std::vector<std::size_t> frames;
};

// Bursts refer to frames by index, and the rest of the class refers to flows by index, because
// both vectors grow while the evening is played and a kept reference or pointer could dangle.
struct FlowData {
    explicit FlowData(test::Conversation c) : conv(std::move(c)) {}
    FlowInfo info;
    test::Conversation conv;
    std::int64_t open_ts = 0;
    std::int64_t close_ts = 0;
    std::vector<FrameRec> frames;
    std::vector<Burst> bursts;
    std::int64_t clock = 0;  // time of the last burst
    // Filled by segments_of from the two handshake sequence numbers plus one, since a SYN takes up
    // one number. acknowledge turns stream offsets into acknowledgement numbers with it.
    std::array<std::uint32_t, 2> data_seq = {0, 0};  // sequence number of stream offset 0, c2s and s2c
};

// A segment with where it came from.
struct Seg {
    Segment seg;
    // This whole number is the time used for sorting, swapping and the truth. The segment's own
    // time holds microseconds too until run converts it to seconds at the very end.
    std::int64_t ts = 0;  // microseconds
    int flow = 0;
    bool s2c = false;
    std::uint64_t offset = 0;  // stream offset of the first payload byte
    bool stream_first = false;
};

// The roster supplies the fighting party; strangers show up on maps and in chat but do not fight.
// map_at is an index into world_maps and moves when play_gap makes the character travel.
struct Client {
    Character self;
    std::vector<Character> roster;
    std::vector<Character> strangers;
    std::vector<MonsterTemplate> zone;
    std::vector<std::int64_t> world_maps;
    std::size_t map_at = 0;
    int game_flow = 0;
    int fight_count = 0;
};

// Rounds to the nearest microsecond, so 1.5 becomes 1500000.
std::int64_t seconds(double s) {
    return static_cast<std::int64_t>(std::llround(s * US));
}

// Whole seconds and the remainder are converted apart and added. deliver stamps the truth with
// this function and run stamps the segments with it, so a fight's end equals its segment's time
// exactly rather than nearly.
double to_time(std::int64_t us) {
    // The way a capture file's reader turns seconds and microseconds into one number.
    return static_cast<double>(us / US) + static_cast<double>(us % US) / 1e6;
}

std::string outcome_name(int code) {
    switch (code) {
        case 0:
            return "RESULT_LOST";
        case 1:
            return "RESULT_DRAW";
        case 2:
            return "RESULT_VICTORY";
        case 3:
            return "RESULT_TAX";
        default:
            return "UNKNOWN";
    }
}

// Holds one evening while it is built. The play functions append timed frames to flows_ and plans
// to plans_; segments_of turns the frames into segments; damage disturbs their merged order;
// acknowledge and deliver then read that final order. Random draws come from one generator, so
// adding, removing or moving a draw changes everything generated after it for the same seed.
class Evening {
  public:
    // The seed is shifted up eight bits and the build put in the low ones, so seed 1 with build 3
    // starts the generator at 259 and another build gives another evening for the same seed.
    explicit Evening(const Options& o)
        : opt_(o),
          l_(layout_for(o.build)),
          rng_((std::uint64_t{o.seed} << 8) | static_cast<std::uint64_t>(o.build)) {}

    Scenario run();

  private:
    // Timeline of one game flow.
    void add_frame(int flow, std::int64_t ts, FrameRec rec);
    void event(int flow, std::int64_t ts, Kind k, Bytes payload, FrameRec meta = {});
    std::uint64_t request(int flow, std::int64_t ts, Kind k, Bytes payload);
    void respond(int flow, std::int64_t ts, std::uint64_t uid, Kind k, Bytes payload);
    // The game's own answer to a request, carrying the request's uid. It has nothing to do with
    // TCP acknowledgements, which acknowledge fills in later.
    void ack(int flow, std::int64_t ts, std::uint64_t uid) {
        respond(flow, ts, uid, Kind::ack,
                fields({capture::varint_field(2, 1), capture::varint_field(3, rng_.range(1, 9))}));
    }
    // Scales a probability by the noise option and caps it at one: 0.6 becomes 0.3 at noise 0.5
    // and 1.0 at noise 2. With no noise it returns before drawing a random number.
    bool noisy(double p) { return opt_.noise > 0 && rng_.chance(std::min(1.0, p * opt_.noise)); }
    // Halves round away from zero, so 5 at noise 0.5 gives 3. At noise 0 the result is 0, and
    // callers must cope with that.
    int scaled(int n) { return static_cast<int>(std::lround(n * opt_.noise)); }

    Character make_character(int level_lo, int level_hi);
    void make_client(int c);
    void play_login(int c, std::int64_t t0);
    std::int64_t play_session_start(Client& cl, std::int64_t t);
    std::int64_t play_fight(Client& cl, std::int64_t t, bool first);
    std::int64_t play_gap(Client& cl, std::int64_t t, std::int64_t until);
    FightPlan plan_fight(Client& cl, FightKind kind, std::int64_t end_ms, std::int64_t duration_ms);

    void announce_map(int flow, std::int64_t ts, std::int64_t map_id);
    void send_map_info(Client& cl, std::int64_t ts);
    void chat(Client& cl, std::int64_t ts);

    // Packets.
    std::vector<Seg> segments_of(int flow);
    void cut_mid_stream(std::vector<Seg>& segs, int flow);
    std::vector<Seg> damage(std::vector<Seg> segs);
    void acknowledge(std::vector<Seg>& segs);
    void deliver(Scenario& s, const std::vector<Seg>& segs);

    // A reference, not a copy: the options must outlive this object, as they do in generate.
    const Options& opt_;
    const Layout& l_;
    Rng rng_;
    // Shuffled by run and used up from the back by make_character, so no two characters share a
    // name. One client takes at most ten: itself, five in the roster and four strangers.
    std::vector<std::string> names_;
    std::vector<FlowData> flows_;
    std::vector<Client> clients_;
    // A frame's fight number is an index into this list. It is append-only, which keeps those
    // numbers valid up to deliver.
    std::vector<FightPlan> plans_;
    // Must be filled before the clients are made, because their world maps are drawn to avoid
    // these. deliver ignores an announcement of one of them when it looks for a fight's map.
    std::vector<std::int64_t> battlefields_;
    std::map<std::int64_t, std::string> name_of_;
    std::uint64_t next_uid_ = 0;
    std::set<std::int64_t> used_ids_;
    std::set<int> used_ports_;
    // Planned end times of the fights of both clients, in microseconds, so that play_fight can
    // keep them apart.
    std::vector<std::int64_t> fight_ends_;
    // Shared by the clients: a kind dealt to one is gone for the other until the deck is refilled.
    std::vector<FightKind> deck_;

    // A connection from the player's machine to a server on the game port.
    test::Conversation conversation(const std::string& server) {
        // Both clients play from the same machine address, so the port alone tells their flow
        // labels apart. A failed insertion means the port is already taken, and another is drawn.
        int port = 0;
        do {
            port = rng_.irange(49152, 60999);
        } while (!used_ports_.insert(port).second);
        const auto client_isn = static_cast<std::uint32_t>(rng_.next());
        const auto server_isn = static_cast<std::uint32_t>(rng_.next());
        return test::Conversation({"192.168.1.42", static_cast<std::uint16_t>(port)},
                                  {server, capture::GAME_PORT}, client_isn, server_isn);
    }
};

Character Evening::make_character(int level_lo, int level_hi) {
    Character ch;
    // Character ids are positive and distinct across the evening. Monsters in a fight get negative
    // ids, so the two can't collide in the truth.
    do {
        ch.id = rng_.range(1000000000LL, 990000000000LL);
    } while (!used_ids_.insert(ch.id).second);
    ch.name = names_.back();
    names_.pop_back();
    ch.level = rng_.irange(level_lo, level_hi);
    ch.breed = rng_.irange(1, 18);
    // Places the experience anywhere inside the level, never on the next one's start: at level 20
    // it is 200000 plus 0 to 31524.
    ch.xp = xp_floor(ch.level) + rng_.range(0, xp_floor(ch.level + 1) - xp_floor(ch.level) - 1);
    ch.look = look_string(rng_, ch.breed);
    name_of_[ch.id] = ch.name;
    return ch;
}

void Evening::make_client(int c) {
    Client cl;
    cl.self = make_character(185, MAX_LEVEL_PLAYED);
    const int roster = rng_.irange(3, 5);
    for (int i = 0; i < roster; ++i) cl.roster.push_back(make_character(20, 160));
    for (int i = 0; i < 4; ++i) cl.strangers.push_back(make_character(20, 200));
    // Sets give distinct ids and drops, but sorted ones; the shuffle of the drops below takes that
    // order away again.
    std::set<int> templates;
    while (templates.size() < 8) templates.insert(rng_.irange(31, 4999));
    for (int id : templates) {
        MonsterTemplate m;
        m.id = id;
        m.level = rng_.irange(10, 190);
        std::set<std::int64_t> drops;
        const int n = rng_.irange(3, 6);
        while (static_cast<int>(drops.size()) < n) drops.insert(rng_.range(100, 29999));
        m.drops.assign(drops.begin(), drops.end());
        rng_.shuffle(m.drops);
        cl.zone.push_back(m);
    }
    std::set<std::int64_t> maps;
    while (maps.size() < 6) {
        const std::int64_t id = rng_.range(50000000, 250000000);
        // A world map that was also a battlefield would be ignored by deliver, and the fight
        // ending on it would lose its expected map.
        if (std::find(battlefields_.begin(), battlefields_.end(), id) == battlefields_.end()) maps.insert(id);
    }
    cl.world_maps.assign(maps.begin(), maps.end());
    rng_.shuffle(cl.world_maps);
    // Spreads the remainder over the first clients: 7 fights for 2 clients give 4 and 3.
    cl.fight_count = opt_.fights / opt_.clients + (c < opt_.fights % opt_.clients ? 1 : 0);
    clients_.push_back(std::move(cl));
}

void Evening::add_frame(int flow, std::int64_t ts, FrameRec rec) {
    FlowData& f = flows_[static_cast<std::size_t>(flow)];
    // A frame asked for earlier than the last burst is moved up to it, so a flow's frames keep the
    // order in which they were added. Callers may therefore schedule slightly overlapping events
    // without sorting them.
    ts = std::max(ts, f.clock);
    f.frames.push_back(std::move(rec));
    const std::size_t index = f.frames.size() - 1;
    // Only the last burst can take the frame, and only with the same time and direction. A change
    // of direction starts a new burst even within the same microsecond, because a segment carries
    // bytes one way.
    if (!f.bursts.empty() && f.bursts.back().ts == ts && f.bursts.back().s2c == f.frames[index].s2c) {
        f.bursts.back().frames.push_back(index);
    } else {
        f.bursts.push_back({ts, f.frames[index].s2c, {index}});
    }
    f.clock = ts;
}

void Evening::event(int flow, std::int64_t ts, Kind k, Bytes payload, FrameRec meta) {
    // Fight results and map announcements are left as they are, since the truth depends on their
    // exact shape. The other server events may be padded, including those that carry names.
    if (opt_.bulk > 0 && meta.fight < 0 && !meta.map_id) {
        // Large messages as a crowded map or a full inventory makes them: nested entries of small
        // numbers and words, nothing a detector should take for a fight, a map or a name.
        using capture::bytes_field;
        using capture::varint_field;
        static const std::array<const char*, 6> WORDS = {"herbe", "bois de frene", "plume", "cuir", "eau", "ble"};
        Bytes filler;
        // The message's own size counts, so one that is already long enough gets no filler.
        // Entries are added whole, so the last may carry the payload a little past the requested
        // size.
        while (payload.size() + filler.size() < static_cast<std::size_t>(opt_.bulk)) {
            const Bytes entry = fields({varint_field(1, rng_.range(0, 559)),
                                        bytes_field(2, ByteView(packed_varints(rng_, 12, 559))),
                                        bytes_field(3, std::string_view(WORDS[rng_.index(WORDS.size())]))});
            const Bytes field = bytes_field(31, ByteView(entry));
            filler.insert(filler.end(), field.begin(), field.end());
        }
        payload.insert(payload.end(), filler.begin(), filler.end());
    }
    // The frame is encoded while the payload is still here; the move a few lines below empties it.
    // The bare payload is kept as well, because deliver reports it as the message's expected
    // content.
    meta.bytes = game_frame(l_, k, payload, Wrapper::event);
    meta.s2c = true;
    meta.token = l_.token(k);
    meta.payload = std::move(payload);
    add_frame(flow, ts, std::move(meta));
}

std::uint64_t Evening::request(int flow, std::int64_t ts, Kind k, Bytes payload) {
    // One counter serves the whole evening, starting at 1. The caller passes the returned number
    // to ack or respond, which is what ties an answer to its request.
    const std::uint64_t uid = ++next_uid_;
    FrameRec rec;
    rec.bytes = game_frame(l_, k, payload, Wrapper::request, uid);
    rec.s2c = false;
    rec.token = l_.token(k);
    rec.payload = std::move(payload);
    add_frame(flow, ts, std::move(rec));
    return uid;
}

void Evening::respond(int flow, std::int64_t ts, std::uint64_t uid, Kind k, Bytes payload) {
    FrameRec rec;
    rec.bytes = game_frame(l_, k, payload, Wrapper::response, uid);
    rec.s2c = true;
    rec.token = l_.token(k);
    rec.payload = std::move(payload);
    add_frame(flow, ts, std::move(rec));
}

void Evening::announce_map(int flow, std::int64_t ts, std::int64_t map_id) {
    FrameRec meta;
    // This mark is what deliver reads; it does not decode the payload. The payload itself is a
    // single number, the same shape as the kamas, life points and time messages that run lists as
    // decoys.
    meta.map_id = map_id;
    event(flow, ts, Kind::map, lone_varint_payload(map_id), std::move(meta));
}

// The map's actors (the party among strangers, monster groups on the map), its interactive elements
// and its cells: the largest message of ordinary play.
void Evening::send_map_info(Client& cl, std::int64_t ts) {
    using capture::bytes_field;
    using capture::varint_field;
    Bytes out = varint_field(1, cl.world_maps[cl.map_at]);
    auto put = [&out](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    put(varint_field(2, rng_.range(1, 900)));
    FrameRec meta;
    std::vector<const Character*> here = {&cl.self};
    for (const Character& ch : cl.roster) {
        if (rng_.chance(0.5)) here.push_back(&ch);
    }
    for (const Character& ch : cl.strangers) {
        if (rng_.chance(0.4)) here.push_back(&ch);
    }
    for (const Character* ch : here) {
        const Bytes identity =
            fields({bytes_field(1, std::string_view(ch->name)), varint_field(2, ch->level)});
        put(bytes_field(3,
                        fields({varint_field(1, ch->id), varint_field(2, rng_.range(0, 559)),
                                varint_field(3, rng_.range(0, 7)), bytes_field(4, std::string_view(ch->look)),
                                bytes_field(5, ByteView(identity))})));
        // Records that this message shows the character's name. deliver names a fighter from such
        // marks, so a message that carries an actor's id and name without one would make the truth
        // miss a name.
        meta.binds.push_back(ch->id);
    }
    const int groups = rng_.irange(1, 4);
    for (int g = 0; g < groups; ++g) {
        Bytes members;
        const int n = rng_.irange(1, 5);
        for (int i = 0; i < n; ++i) {
            const MonsterTemplate& m = rng_.pick(cl.zone);
            const Bytes info = fields({varint_field(1, m.id), varint_field(2, m.level)});
            members.insert(members.end(), info.begin(), info.end());
        }
        // Monster groups have negative ids and no name, so nothing is added to the bindings for
        // them.
        put(bytes_field(
            3, fields({varint_field(1, -rng_.range(1000, 99999)), varint_field(2, rng_.range(0, 559)),
                       varint_field(3, rng_.range(0, 7)), bytes_field(6, ByteView(members))})));
    }
    const int interactives = rng_.irange(10, 60);
    for (int i = 0; i < interactives; ++i) {
        put(bytes_field(4, fields({varint_field(1, rng_.range(400000, 520000)),
                                   varint_field(2, rng_.range(1, 120)), varint_field(3, rng_.range(0, 3))})));
    }
    put(bytes_field(5,
                    ByteView(packed_varints(rng_, static_cast<std::size_t>(rng_.irange(200, 1400)), 4095))));
    event(cl.game_flow, ts, Kind::map_info, std::move(out), std::move(meta));
}

void Evening::chat(Client& cl, std::int64_t ts) {
    using capture::bytes_field;
    using capture::varint_field;
    std::vector<const Character*> speakers = {&cl.self};
    for (const Character& ch : cl.roster) speakers.push_back(&ch);
    for (const Character& ch : cl.strangers) speakers.push_back(&ch);
    const Character* who = speakers[rng_.index(speakers.size())];
    const std::string line = chat_line(rng_);
    const Bytes sender = fields({varint_field(1, who->id), bytes_field(2, std::string_view(who->name))});
    FrameRec meta;
    // Chat teaches the speaker's name too, so a fighter whose presentation was missed may still be
    // known from an earlier line on the same connection.
    meta.binds.push_back(who->id);
    event(cl.game_flow, ts, Kind::chat,
          fields({varint_field(1, rng_.range(0, 13)), bytes_field(2, std::string_view(line)),
                  bytes_field(3, ByteView(sender)), varint_field(4, ts / US)}),
          std::move(meta));
}

void Evening::play_login(int c, std::int64_t t0) {
    FlowData f(conversation("34.251.172.139"));
    f.info.label = f.conv.client.ip + ":" + std::to_string(f.conv.client.port);
    f.info.server = f.conv.server.ip + ":" + std::to_string(f.conv.server.port);
    f.info.game = false;
    f.open_ts = t0;
    f.clock = t0;
    flows_.push_back(std::move(f));
    // Taken after the push, so it is the new flow's own index. The flow is marked as not being
    // game traffic, and so are its frames, which makes deliver pass over them.
    const int flow = static_cast<int>(flows_.size()) - 1;
    std::int64_t t = t0 + 2000;
    for (int i = 0; i < 4; ++i) {
        FrameRec up;
        up.bytes = test::login_frame(static_cast<std::size_t>(rng_.irange(40, 220)),
                                     static_cast<std::uint32_t>(c * 100 + i));
        up.s2c = false;
        up.game = false;
        add_frame(flow, t, std::move(up));
        t += rng_.range(20000, 90000);
        // The third exchange gets three replies at the same instant. They fall into one burst,
        // which may run past a single segment.
        const int replies = i == 2 ? 3 : 1;
        for (int r = 0; r < replies; ++r) {
            FrameRec down;
            down.bytes = test::login_frame(static_cast<std::size_t>(rng_.irange(60, i == 2 ? 2400 : 400)),
                                           static_cast<std::uint32_t>(c * 100 + 50 + i * 4 + r));
            down.game = false;
            add_frame(flow, t, std::move(down));
        }
        t += rng_.range(30000, 400000);
    }
    flows_[static_cast<std::size_t>(flow)].close_ts = t + 5000;
}

std::int64_t Evening::play_session_start(Client& cl, std::int64_t t) {
    using capture::bytes_field;
    using capture::varint_field;
    const int flow = cl.game_flow;
    std::string ticket;
    for (int i = 0; i < 32; ++i) ticket.push_back("0123456789abcdef"[rng_.index(16)]);
    std::uint64_t uid = request(flow, t + 3000, Kind::auth, bytes_field(1, std::string_view(ticket)));
    ack(flow, t + 45000, uid);
    event(flow, t + 46000, Kind::server_hello,
          fields({varint_field(1, rng_.range(200, 299)),
                  bytes_field(2, std::string_view("Dofus 3.3 build 42 (eu)")), varint_field(3, 1)}));
    {
        FrameRec meta;
        Bytes list;
        const Character& s = cl.self;
        const Bytes entry =
            fields({varint_field(1, s.id), bytes_field(2, std::string_view(s.name)), varint_field(3, s.breed),
                    varint_field(4, s.level), bytes_field(5, std::string_view(s.look))});
        list = bytes_field(1, ByteView(entry));
        // Names the client's own character from the start. When the capture begins mid-stream this
        // message is lost, and the name has to come from a later map, chat line or fight.
        meta.binds.push_back(s.id);
        event(flow, t + 120000, Kind::character_list, std::move(list), std::move(meta));
    }
    t += seconds(2.5 + rng_.uniform() * 3);
    uid = request(flow, t, Kind::character_select, varint_field(1, cl.self.id));
    ack(flow, t + 40000, uid);
    // The character's whole inventory and characteristics: several kilobytes each.
    {
        Bytes inv;
        // 60 objects without noise and 120 to 200 at noise 1, so the inventory stays a large
        // message even in the quietest evening.
        const int objects = 60 + scaled(rng_.irange(60, 140));
        for (int i = 0; i < objects; ++i) {
            Bytes obj =
                fields({varint_field(1, rng_.range(0, 63)), varint_field(2, rng_.range(100, 29999)),
                        varint_field(3, rng_.range(1000000, 99999999)), varint_field(4, rng_.range(1, 500))});
            const int effects = rng_.irange(0, 6);
            for (int e = 0; e < effects; ++e) {
                const Bytes eff =
                    fields({varint_field(1, rng_.range(100, 999)), varint_field(2, rng_.range(1, 400))});
                const Bytes field = bytes_field(5, ByteView(eff));
                obj.insert(obj.end(), field.begin(), field.end());
            }
            const Bytes field = bytes_field(1, ByteView(obj));
            inv.insert(inv.end(), field.begin(), field.end());
        }
        const Bytes tail =
            fields({varint_field(2, rng_.range(1000000, 90000000)), varint_field(3, rng_.range(100, 5000))});
        inv.insert(inv.end(), tail.begin(), tail.end());
        event(flow, t + 90000, Kind::inventory, std::move(inv));
    }
    {
        Bytes stats;
        for (int i = 0; i < 50; ++i) {
            const Bytes c = fields({varint_field(1, i + 1), varint_field(2, rng_.range(0, 1200)),
                                    varint_field(3, rng_.range(0, 300))});
            const Bytes field = bytes_field(1, ByteView(c));
            stats.insert(stats.end(), field.begin(), field.end());
        }
        event(flow, t + 91000, Kind::stats, std::move(stats));
    }
    if (noisy(1.0)) {
        Bytes quests;
        const int n = rng_.irange(10, 40);
        for (int i = 0; i < n; ++i) {
            const Bytes objectives = packed_varints(rng_, static_cast<std::size_t>(rng_.irange(1, 8)), 20000);
            const Bytes q = fields({varint_field(1, rng_.range(1, 1800)), varint_field(2, rng_.range(1, 20)),
                                    bytes_field(3, ByteView(objectives))});
            const Bytes field = bytes_field(1, ByteView(q));
            quests.insert(quests.end(), field.begin(), field.end());
        }
        event(flow, t + 92000, Kind::quests, std::move(quests));
    }
    // In milliseconds, whereas the timeline counts microseconds.
    event(flow, t + 93000, Kind::time_sync, lone_varint_payload((t + 93000) / 1000));
    event(flow, t + 94000, Kind::kamas_update, lone_varint_payload(rng_.range(1000000, 400000000)));
    announce_map(flow, t + 300000, cl.world_maps[cl.map_at]);
    send_map_info(cl, t + 310000);
    t += seconds(4 + rng_.uniform() * 6);
    return t;
}

// Decides who fights, what each gains and the truth that follows. It raises the players'
// experience and levels as it goes, so a caller that needs the earlier levels must copy them
// first.
FightPlan Evening::plan_fight(Client& cl, FightKind kind, std::int64_t end_ms, std::int64_t duration_ms) {
    FightPlan plan;
    plan.message.end_ms = end_ms;
    plan.message.duration_ms = duration_ms;
    const bool victory = kind != FightKind::defeat;

    std::vector<Character*> party = {&cl.self};
    {
        std::vector<Character*> pool;
        for (Character& ch : cl.roster) pool.push_back(&ch);
        // Shuffles pointers, so the roster keeps its order while the experience still reaches the
        // real characters. The client's own character comes first in the party, followed by up to
        // three others.
        rng_.shuffle(pool);
        const int k = rng_.irange(0, std::min<int>(3, static_cast<int>(pool.size())));
        for (int i = 0; i < k; ++i) party.push_back(pool[static_cast<std::size_t>(i)]);
    }
    std::vector<ResultEntry> players;
    for (Character* ch : party) {
        ResultEntry e;
        e.id = ch->id;
        e.player = true;
        e.breed = ch->breed;
        e.outcome = victory ? 2 : 0;
        e.alive = victory ? (rng_.chance(0.9) ? 1 : 0) : 0;
        e.prospecting = rng_.irange(100, 700);
        if (victory) {
            const std::int64_t span = xp_floor(ch->level + 1) - xp_floor(ch->level);
            const std::int64_t least = 300 + rng_.range(0, 99);
            // A share of the current level's span: at level 20, 31525 divided by 10 gives 3152.
            // The lower bound takes over only where the span is too small to yield 300 to 399.
            e.xp_gained = std::max<std::int64_t>(least, span / rng_.range(3, 15));
            // Shares of 250 or less are dropped, for the reason given at xp_floor: a small figure
            // could pass for a level. A gain of 2400 gives a twelfth of 200, hence 0; a gain of
            // 3600 gives 300, which is kept.
            auto share = [](std::int64_t v) { return v > 250 ? v : 0; };
            e.xp_guild = rng_.chance(0.5) ? share(e.xp_gained / 12) : 0;
            e.xp_mount = rng_.chance(0.3) ? share(e.xp_gained / 8) : 0;
            // Added before the level is worked out, and the entry is filled in afterwards, so the
            // result shows the state after the fight. Level 20 with 231000 plus 3152 reaches
            // 234152, past 231525, and is reported as level 21.
            ch->xp += e.xp_gained;
            while (ch->level < MAX_LEVEL_PLAYED && ch->xp >= xp_floor(ch->level + 1)) ++ch->level;
        }
        e.level = ch->level;
        e.xp_current = ch->xp;
        e.xp_floor = xp_floor(ch->level);
        e.xp_next = xp_floor(ch->level + 1);
        players.push_back(std::move(e));
    }
    std::vector<ResultEntry> monsters;
    const int monster_count = rng_.irange(1, 8);
    for (int i = 0; i < monster_count; ++i) {
        const MonsterTemplate& m = rng_.pick(cl.zone);
        ResultEntry e;
        // Numbers the monsters -1, -2 and so on within the fight. Two may come from the same
        // template, so the id tells them apart while breed says which template they follow.
        e.id = -1 - i;
        e.player = false;
        e.level = std::clamp(m.level + rng_.irange(-5, 5), 1, 250);
        e.breed = m.id;
        e.outcome = victory ? 0 : 2;
        e.alive = victory ? 0 : 1;
        monsters.push_back(std::move(e));
    }

    if (kind == FightKind::drops || kind == FightKind::drops_for_all) {
        // Finds the monster's template by its breed, then takes one to three distinct items from a
        // shuffled copy of its drops. The search always succeeds because fight monsters are picked
        // from this same zone; one from elsewhere would leave the pointer null.
        auto make_group = [&](const ResultEntry& monster) {
            const MonsterTemplate* t = nullptr;
            for (const MonsterTemplate& m : cl.zone) {
                if (m.id == monster.breed) t = &m;
            }
            RewardGroup g;
            g.source = t->id;
            std::vector<std::int64_t> drops = t->drops;
            rng_.shuffle(drops);
            const int n = rng_.irange(1, std::min<int>(3, static_cast<int>(drops.size())));
            for (int i = 0; i < n; ++i) {
                const std::int64_t q = rng_.chance(0.05) ? rng_.range(10, 120) : rng_.range(1, 6);
                g.items.emplace_back(drops[static_cast<std::size_t>(i)], q);
                // One value for each item, zeros included, so the two lists keep the same length
                // and order. The truth counts the quantity in items and leaves this one out.
                g.extra.push_back(rng_.chance(0.4) ? rng_.range(1, 5) : 0);
            }
            return g;
        };
        for (const ResultEntry& m : monsters) {
            if (!rng_.chance(0.6)) continue;
            const RewardGroup g = make_group(m);
            const std::size_t who = rng_.index(players.size());
            players[who].groups.push_back(g);
            // Shared drops: the same group, byte for byte, in a second player's entry.
            if (players.size() > 1 && rng_.chance(0.25)) {
                // Draws among the other players without retrying: with three players and the first
                // owner at 1, a draw of 0 stays 0 and a draw of 1 becomes 2.
                std::size_t other = rng_.index(players.size() - 1);
                if (other >= who) ++other;
                players[other].groups.push_back(g);
            }
        }
        // Makes good the promise of the kind. For drops_for_all each player left without a group
        // gets one; for drops only the last player can, and only when nobody else has any. At
        // least one item drop therefore exists, which is what makes the fight strong.
        for (ResultEntry& p : players) {
            if (p.groups.empty() && (kind == FightKind::drops_for_all || &p == &players.back())) {
                bool any = false;
                for (const ResultEntry& q : players) any = any || !q.groups.empty();
                if (kind == FightKind::drops_for_all || !any)
                    p.groups.push_back(make_group(rng_.pick(monsters)));
            }
        }
        // In a fight that can teach the reader the message, a player without drops gets no kamas
        // either: read before the layout is known, such an entry shows no rewards container at all.
        for (ResultEntry& p : players)
            p.kamas = !p.groups.empty() && rng_.chance(0.85) ? rng_.range(10, 2500) : 0;
    } else if (kind == FightKind::kamas_only) {
        for (ResultEntry& p : players) p.kamas = rng_.chance(0.85) ? rng_.range(10, 2500) : 0;
        // Every player may have drawn zero, which would turn the fight into one without loot, so
        // the first then gets some.
        if (std::all_of(players.begin(), players.end(), [](const ResultEntry& p) { return p.kamas == 0; })) {
            players.front().kamas = rng_.range(10, 2500);
        }
    }

    const bool players_first = rng_.chance(0.7);
    auto& entries = plan.message.entries;
    if (players_first) {
        entries = players;
        entries.insert(entries.end(), monsters.begin(), monsters.end());
    } else {
        entries = monsters;
        entries.insert(entries.end(), players.begin(), players.end());
    }
    const int challenges = rng_.irange(0, 2);
    for (int i = 0; i < challenges; ++i) {
        plan.message.challenges.push_back(
            {rng_.irange(1, 60), rng_.irange(5, 60), victory ? rng_.irange(0, 1) : 0});
    }

    // Walks the entries in the order they are sent, so the expected fighters come out in message
    // order.
    for (const ResultEntry& e : entries) {
        TruthFighter f;
        f.fighter_id = e.id;
        f.is_player = e.player;
        // A monster's level is sent in the message but left unset in the truth.
        if (e.player) f.level = e.level;
        f.outcome = outcome_name(e.outcome);
        f.xp = e.xp_gained;
        f.kamas = e.kamas;
        for (const RewardGroup& g : e.groups) {
            // Lists each source once, in the order first met, even when a shared group appears
            // under two players.
            if (std::find(plan.monsters.begin(), plan.monsters.end(), g.source) == plan.monsters.end()) {
                plan.monsters.push_back(g.source);
            }
            for (const auto& [item, quantity] : g.items) {
                // Quantities of one item found in several groups are added up: 3 in one and 2 in
                // another give a single line of 5, at the place where the item first appeared. The
                // lambda copies item by name because C++17 does not let it capture a structured
                // binding directly.
                auto it = std::find_if(f.loot.begin(), f.loot.end(),
                                       [item = item](const auto& p) { return p.first == item; });
                if (it == f.loot.end()) {
                    f.loot.emplace_back(item, quantity);
                } else {
                    it->second += quantity;
                }
                plan.strong = true;
            }
        }
        plan.fighters.push_back(std::move(f));
    }
    return plan;
}

std::int64_t Evening::play_fight(Client& cl, std::int64_t t, bool first) {
    using capture::bytes_field;
    using capture::varint_field;
    const int flow = cl.game_flow;
    // A client's opening fight normally gives items to everyone, so it is strong enough to teach
    // the tracker the message. With weak_opening it is a defeat, and fights go unrecorded until a
    // strong one arrives.
    FightKind kind = opt_.weak_opening ? FightKind::defeat : FightKind::drops_for_all;
    if (!first) {
        // Kinds are dealt from a shuffled deck rather than drawn one by one, so that even a short
        // evening has its defeat, its fight without loot and its kamas-only fights.
        if (deck_.empty()) {
            deck_ = {FightKind::defeat, FightKind::no_loot, FightKind::kamas_only, FightKind::kamas_only};
            deck_.insert(deck_.end(), 5, FightKind::drops);
            rng_.shuffle(deck_);
        }
        kind = deck_.back();
        deck_.pop_back();
    }
    const std::int64_t duration_ms = rng_.range(25000, 420000);
    // The timeline is in microseconds and the duration in milliseconds, hence the factor of 1000.
    std::int64_t end = t + seconds(1.5) + duration_ms * 1000 + rng_.range(0, 400000);
    // Two clients' fights never end within each other's map window, so that every evening reads the
    // same whatever the order of their maps: the placement phase simply lasts a little longer.
    while (std::any_of(fight_ends_.begin(), fight_ends_.end(),
                       [end](std::int64_t other) { return std::llabs(other - end) < seconds(15); })) {
        // Checked again after each step, since moving away from one end may land near another.
        // With another end at 100 s, a fight ending at 90 s goes to 110, still too close, then to
        // 130.
        end += seconds(20);
    }
    fight_ends_.push_back(end);
    const bool arena = rng_.chance(0.15);
    const std::int64_t battlefield = rng_.pick(battlefields_);
    const std::int64_t fight_id = rng_.range(1, 60000);

    // Levels as announced when the fight starts, before the result's experience is counted.
    std::map<std::int64_t, int> level_before;
    // Must be copied before plan_fight, which may raise the levels.
    level_before[cl.self.id] = cl.self.level;
    for (const Character& ch : cl.roster) level_before[ch.id] = ch.level;

    FightPlan plan = plan_fight(cl, kind, (end + 1000) / 1000, duration_ms);
    // The index this plan will have once pushed at the end of the function. No other plan may be
    // added in between, or the result frame would point at the wrong fight.
    const int plan_index = static_cast<int>(plans_.size());

    // Engaging the monsters.
    const std::uint64_t uid =
        request(flow, t, Kind::attack_request,
                fields({varint_field(1, -rng_.range(1000, 99999)), varint_field(2, rng_.range(0, 559))}));
    ack(flow, t + 35000, uid);
    event(flow, t + 60000, Kind::fight_start,
          fields({varint_field(1, fight_id), bytes_field(2, ByteView(packed_varints(rng_, 8, 559)))}));
    if (arena) announce_map(flow, t + 61000, battlefield);
    // Presentations share one time, so they form one burst and are cut into segments together.
    const std::int64_t show = t + 120000;
    for (const ResultEntry& e : plan.message.entries) {
        if (e.player) {
            // Now and then a fighter's presentation is missed (it joined while the client was
            // loading); the name then comes only from what was seen earlier on this connection.
            if (e.id != cl.self.id && rng_.chance(0.1)) continue;
            const Character* ch = &cl.self;
            for (const Character& r : cl.roster) {
                if (r.id == e.id) ch = &r;
            }
            FrameRec meta;
            // Only players are bound to a name; the monsters' presentations below carry none.
            meta.binds.push_back(e.id);
            event(flow, show, Kind::show_fighter,
                  show_player_payload(l_, e.id, rng_.irange(0, 559), ch->look, ch->breed, ch->name,
                                      level_before[e.id]),
                  std::move(meta));
        } else {
            // Drawn into variables one by one because C++ leaves the evaluation order of a call's
            // arguments open; draws made inside the call could come in another order and change
            // the evening.
            const int cell = rng_.irange(0, 559);
            const std::string look = look_string(rng_, 0);
            const int grade = rng_.irange(1, 5);
            event(flow, show, Kind::show_fighter,
                  show_monster_payload(l_, e.id, cell, look, e.breed, grade, e.level));
        }
    }
    const std::int64_t ready_at = t + seconds(2 + rng_.uniform() * 4);
    ack(flow, ready_at + 30000, request(flow, ready_at, Kind::ready_request, varint_field(1, 1)));

    // The turns: one burst of small messages for each.
    const std::int64_t fight_s = duration_ms / 1000;
    // One turn for each 15 s of fighting, from 2 to 14 before noise: 25 s gives 2, 120 s gives 8
    // and 300 s gives 14.
    const int turns = scaled(static_cast<int>(std::clamp<std::int64_t>(fight_s / 15, 2, 14)));
    for (int i = 0; i < turns; ++i) {
        // Computed inside the loop, so no division takes place when noise brings the turns down to
        // zero. Three seconds are held back, which puts the last turn more than two seconds before
        // the end and keeps its messages ahead of the result.
        const std::int64_t slot = (end - ready_at - seconds(3)) / turns;
        const std::int64_t at = ready_at + seconds(1) + slot * i;
        // Turns go round the entries in message order, monsters included.
        const ResultEntry& who =
            plan.message.entries[static_cast<std::size_t>(i) % plan.message.entries.size()];
        event(flow, at, Kind::turn_start, fields({varint_field(1, who.id), varint_field(2, 30000)}));
        std::int64_t act = at + rng_.range(300000, std::max<std::int64_t>(400000, slot * 6 / 10));
        if (who.player && who.id == cl.self.id) {
            const std::uint64_t cast = request(
                flow, act, Kind::cast_request,
                fields({varint_field(1, rng_.range(100, 14000)), varint_field(2, rng_.range(0, 559))}));
            ack(flow, act + 28000, cast);
            act += 29000;
        }
        const ResultEntry& target = plan.message.entries[rng_.index(plan.message.entries.size())];
        const Bytes effect =
            fields({varint_field(1, rng_.range(0, 559)), varint_field(2, rng_.range(100, 14000)),
                    varint_field(3, rng_.range(1, 900))});
        event(flow, act, Kind::sequence,
              fields({varint_field(1, who.id), varint_field(2, rng_.range(300, 1200)),
                      bytes_field(3, ByteView(effect))}));
        event(flow, act, Kind::life_update,
              fields({varint_field(1, target.id), varint_field(2, rng_.range(0, 9000)),
                      varint_field(3, rng_.range(1000, 9000))}));
        if (noisy(0.08)) chat(cl, act + 100000);
    }

    // The end: the result, then the announcement of the map the client returns to.
    event(flow, end - 40000, Kind::fight_end, fields({varint_field(1, fight_id), varint_field(2, 1)}));
    {
        FrameRec meta;
        // Tells deliver which plan this frame carries, and keeps event from padding it.
        meta.fight = plan_index;
        event(flow, end, Kind::fight_result, fight_result_payload(l_, plan.message), std::move(meta));
    }
    if (kind != FightKind::defeat && noisy(0.6)) {
        const std::int64_t at = end + rng_.range(20000, 200000);
        event(flow, at, Kind::kamas_update, lone_varint_payload(rng_.range(1000000, 400000000)));
    }
    const std::int64_t world = cl.world_maps[cl.map_at];
    const double r = rng_.uniform();
    std::int64_t map_at = 0;
    // Four outcomes. The battlefield is announced first and the world map 1.2 to 3.6 s after the
    // end; or the world map comes directly, within 3.8 s; or it comes too late; or map_at stays 0
    // and nothing is announced. In the last two the fight has no map in the truth.
    if (arena || r < 0.12) {
        announce_map(flow, end + seconds(0.3 + rng_.uniform() * 0.6), battlefield);
        map_at = end + seconds(1.2 + rng_.uniform() * 2.4);
    } else if (r < 0.82) {
        map_at = end + seconds(0.8 + rng_.uniform() * 3.0);
    } else if (r < 0.93) {
        map_at = end + seconds(6.5 + rng_.uniform() * 2.5);  // too late to be this fight's map
    }
    if (kind != FightKind::defeat && noisy(0.8)) {
        Bytes update;
        for (const ResultEntry& e : plan.message.entries) {
            // Repeats the client's own gains, group by group and without adding up equal items, in
            // a message that is not a fight result. The other players' gains do not appear here.
            if (e.id != cl.self.id) continue;
            for (const RewardGroup& g : e.groups) {
                for (const auto& [item, quantity] : g.items) {
                    const Bytes obj =
                        fields({varint_field(1, 63), varint_field(2, item),
                                varint_field(3, rng_.range(1000000, 99999999)), varint_field(4, quantity)});
                    const Bytes field = bytes_field(1, ByteView(obj));
                    update.insert(update.end(), field.begin(), field.end());
                }
            }
        }
        if (!update.empty()) event(flow, end + 500000, Kind::inventory_update, std::move(update));
    }
    if (noisy(0.7)) event(flow, end + 700000, Kind::life_points, lone_varint_payload(rng_.range(800, 12000)));
    // Each map time drawn above is at least 0.8 s after the end, later than the messages just
    // sent, so add_frame leaves the announcement at its planned time.
    if (map_at != 0) {
        announce_map(flow, map_at, world);
        if (noisy(1.0)) send_map_info(cl, map_at + 60000);
    }
    plans_.push_back(std::move(plan));
    // The ten seconds keep whatever follows out of this fight's map window, even when no map was
    // announced.
    return std::max(end, map_at) + seconds(10);
}

std::int64_t Evening::play_gap(Client& cl, std::int64_t t, std::int64_t until) {
    using capture::bytes_field;
    using capture::varint_field;
    const int flow = cl.game_flow;
    // Without noise the gap is silent. The early return also keeps zero away from the division at
    // the foot of the loop.
    if (opt_.noise <= 0) return until;
    // Travel starts well after any announcement that could still be taken as the last fight's map.
    t = std::max(t, flows_[static_cast<std::size_t>(flow)].clock + seconds(3));
    // The margin lets the last action finish: a journey arrives at most 6 s after it starts, well
    // before the next fight begins.
    while (t + seconds(20) < until) {
        const double r = rng_.uniform();
        if (r < 0.35) {
            const std::uint64_t uid = request(flow, t, Kind::move_request,
                                              fields({bytes_field(1, ByteView(packed_varints(rng_, 6, 559))),
                                                      varint_field(2, cl.world_maps[cl.map_at])}));
            ack(flow, t + 30000, uid);
            event(flow, t + 31000, Kind::actor_move,
                  fields(
                      {varint_field(1, cl.self.id), bytes_field(2, ByteView(packed_varints(rng_, 6, 559)))}));
            // Adds 1 to size minus 1, so the character never travels to the map it is already on.
            // With six maps, at index 4 and a draw of 3, it goes to (4 + 1 + 3) % 6 = 2.
            cl.map_at = (cl.map_at + 1 + rng_.index(cl.world_maps.size() - 1)) % cl.world_maps.size();
            const std::int64_t arrive = t + seconds(3 + rng_.uniform() * 3);
            announce_map(flow, arrive, cl.world_maps[cl.map_at]);
            send_map_info(cl, arrive + 80000);
        } else if (r < 0.55) {
            chat(cl, t);
        } else if (r < 0.7) {
            const std::uint64_t uid = request(flow, t, Kind::ping, varint_field(1, t / 1000));
            ack(flow, t + 25000, uid);
            event(flow, t + 26000, Kind::time_sync, lone_varint_payload(t / 1000 + 26));
        } else if (r < 0.8) {
            const std::uint64_t uid =
                request(flow, t, Kind::chat_request,
                        fields({varint_field(1, 0), bytes_field(2, std::string_view(chat_line(rng_)))}));
            ack(flow, t + 30000, uid);
        } else {
            event(flow, t, Kind::actor_move,
                  fields({varint_field(1, rng_.pick(cl.strangers).id),
                          bytes_field(2, ByteView(packed_varints(rng_, 5, 559)))}));
        }
        // At noise 1 the wait is 2 to 16 s. Less noise stretches it, up to 60 s. An action may be
        // due before the last journey has arrived; add_frame then moves it up to the flow's clock.
        t += seconds(std::min(60.0, 2.0 + rng_.uniform() * 14.0 / opt_.noise));
    }
    return until;
}

std::vector<Seg> Evening::segments_of(int flow) {
    FlowData& f = flows_[static_cast<std::size_t>(flow)];
    std::vector<Seg> out;
    std::int64_t clock = f.open_ts;
    std::array<std::uint64_t, 2> offset = {0, 0};
    // Keeps the flow's times from going backwards. The segment's time is read as microseconds
    // here; the handshake is built at time 0, so its packets take the flow's opening time instead.
    auto push = [&](const Segment& s, bool s2c, std::uint64_t off) {
        clock = std::max(clock, static_cast<std::int64_t>(std::llround(s.ts)));
        out.push_back({s, clock, flow, s2c, off, false});
    };
    for (const Segment& s : f.conv.handshake(0)) push(s, s.src.port == capture::GAME_PORT, 0);
    // Handshake packets a few hundred microseconds apart.
    out[1].ts += 300, out[2].ts += 600;
    f.data_seq = {out[0].seg.seq + 1, out[1].seg.seq + 1};
    clock = out[2].ts;
    for (const Burst& b : f.bursts) {
        Bytes data;
        for (std::size_t i : b.frames) {
            FrameRec& rec = f.frames[i];
            // The frame's place in its direction's stream: what earlier bursts sent that way plus
            // what this burst holds so far. The direction serves as index, 0 for the client and 1
            // for the server.
            rec.offset = offset[b.s2c] + data.size();
            data.insert(data.end(), rec.bytes.begin(), rec.bytes.end());
        }
        // At least a microsecond after the flow's last segment, so a burst that took several
        // segments can't overlap the next one once all flows are sorted by time.
        std::int64_t ts = std::max(b.ts, clock + 1);
        for (std::size_t at = 0; at < data.size(); at += MSS) {
            const ByteView part(data.data() + at, std::min(MSS, data.size() - at));
            Segment s = b.s2c ? f.conv.from_server(0, part) : f.conv.from_client(0, part);
            s.ts = static_cast<double>(ts);
            push(s, b.s2c, offset[b.s2c] + at);
            ts += 12;
        }
        offset[b.s2c] += data.size();
    }
    // The connection closes after its last data even if that ran past the planned time. The
    // client's FIN goes first and the server's follows 150 microseconds later, each at the final
    // offset of its direction.
    const std::int64_t close = std::max(f.close_ts, clock + 1000);
    Segment fin = f.conv.from_client(static_cast<double>(close), {}, capture::TCP_FIN);
    push(fin, false, offset[0]);
    fin = f.conv.from_server(static_cast<double>(close + 150), {}, capture::TCP_FIN);
    push(fin, true, offset[1]);
    return out;
}

// The capture starts late: the handshake and each direction's first part are missing, and the first
// segment kept starts inside a frame, past its type URL's first byte, so that the frame cannot be read.
void Evening::cut_mid_stream(std::vector<Seg>& segs, int flow) {
    FlowData& f = flows_[static_cast<std::size_t>(flow)];
    // Found for game flows only, which is why run leaves the login flows out before calling this.
    const Client* cl = nullptr;
    for (const Client& c : clients_) {
        if (c.game_flow == flow) cl = &c;
    }
    // Somewhere between the end of the session's start and the start of its third fight.
    std::int64_t lo = f.open_ts + seconds(8);
    std::int64_t hi = f.close_ts;
    int seen = 0;
    for (const Burst& b : f.bursts) {
        for (std::size_t i : b.frames) {
            // Stops at the third attack request, or at the last one for a client with fewer
            // fights, so the capture begins no later than the start of that fight.
            if (f.frames[i].token == l_.token(Kind::attack_request) && ++seen == std::min(3, cl->fight_count))
                hi = b.ts;
        }
    }
    const std::int64_t when = lo < hi ? rng_.range(lo, hi) : lo;
    std::array<std::optional<std::uint64_t>, 2> cut;
    for (int dir = 0; dir < 2; ++dir) {
        for (const Burst& b : f.bursts) {
            // Each direction is cut on its own, in its first burst at or after the chosen moment.
            // A direction with nothing left to send gets no cut.
            if (b.ts < when || b.s2c != (dir == 1)) continue;
            const FrameRec& rec = f.frames[b.frames.front()];
            const std::string_view text = capture::as_text(rec.bytes);
            const std::size_t marker = text.find(capture::ANKAMA_TYPE_HOST);
            // Lands after the marker's first byte and before the frame's end: with a frame of 100
            // bytes and the marker at 10, between bytes 11 and 99. The frame's start is gone and
            // at least one of its bytes remains.
            cut[static_cast<std::size_t>(dir)] =
                rec.offset + marker + 1 + rng_.index(rec.bytes.size() - marker - 1);
            break;
        }
    }
    std::vector<Seg> kept;
    std::array<bool, 2> started = {false, false};
    for (Seg& s : segs) {
        if (s.seg.flags & capture::TCP_SYN) continue;
        if (s.seg.payload.empty()) {
            kept.push_back(std::move(s));
            continue;
        }
        const auto& c = cut[s.s2c];
        const std::uint64_t end = s.offset + s.seg.payload.size();
        // Drops what ends at or before the cut, and all data of a direction that has none. Packets
        // without payload were dealt with above: SYNs go, FINs stay.
        if (!c || end <= *c) continue;
        // Trims the segment that straddles the cut, moving sequence number and offset by the same
        // amount. One at offset 1000 with 500 bytes, cut at 1200, keeps 300 bytes at offset 1200.
        if (!started[s.s2c] && s.offset < *c) {
            const std::size_t skip = static_cast<std::size_t>(*c - s.offset);
            s.seg.payload.erase(s.seg.payload.begin(),
                                s.seg.payload.begin() + static_cast<std::ptrdiff_t>(skip));
            s.seg.seq += static_cast<std::uint32_t>(skip);
            s.offset = *c;
        }
        started[s.s2c] = true;
        kept.push_back(std::move(s));
    }
    segs = std::move(kept);
}

// Reordering swaps neighbours (arrival times stay in order: the later segment simply arrived first);
// retransmissions repeat a segment one to three packets later, never after its direction's FIN. A
// stream's first segment stays first: a reader takes the first data it sees as the stream's start.
std::vector<Seg> Evening::damage(std::vector<Seg> segs) {
    std::set<std::pair<int, bool>> seen;
    for (Seg& s : segs) {
        if (s.seg.payload.empty()) continue;
        // True for the first data segment met of each flow and direction. It has to be marked
        // before anything is swapped, and after the mid-stream cut, which changes which segment
        // comes first.
        s.stream_first = seen.insert({s.flow, s.s2c}).second;
    }
    auto movable = [](const Seg& s) { return !s.seg.payload.empty() && s.seg.flags == 0 && !s.stream_first; };
    if (opt_.reorder_rate > 0) {
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
            if (movable(segs[i]) && movable(segs[i + 1]) && rng_.chance(opt_.reorder_rate)) {
                // Swapping the segments and then their two times leaves the times where they were,
                // so the list stays in time order. The extra step forward skips the pair, so a
                // segment moves by one place at most.
                std::swap(segs[i], segs[i + 1]);
                std::swap(segs[i].ts, segs[i + 1].ts);
                std::swap(segs[i].seg.ts, segs[i + 1].seg.ts);
                ++i;
            }
        }
    }
    if (opt_.duplicate_rate > 0) {
        struct Pending {
            Seg copy;
            int countdown;
        };
        std::vector<Seg> out;
        std::vector<Pending> pending;
        for (Seg& s : segs) {
            // A FIN of the same direction flushes its pending copies first.
            for (auto it = pending.begin(); it != pending.end();) {
                const bool closing = (s.seg.flags & (capture::TCP_FIN | capture::TCP_RST)) &&
                                     s.flow == it->copy.flow && s.s2c == it->copy.s2c;
                // A countdown of 0 sends the copy just before the next segment, right behind its
                // original; 2 lets two more segments through first. A closing packet cuts the wait
                // short.
                if (closing || it->countdown-- == 0) {
                    // The copy takes the time of the segment it now follows, which keeps the list
                    // in order. There is always one, since a copy is queued only after its
                    // original was written out.
                    it->copy.ts = out.back().ts;
                    it->copy.seg.ts = out.back().seg.ts;
                    out.push_back(std::move(it->copy));
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            const bool repeat =
                !s.seg.payload.empty() && s.seg.flags == 0 && rng_.chance(opt_.duplicate_rate);
            out.push_back(s);
            if (repeat) pending.push_back({s, rng_.irange(0, 2)});
        }
        // Copies still waiting when the segments run out are sent at the end.
        for (Pending& p : pending) {
            p.copy.ts = out.back().ts;
            p.copy.seg.ts = out.back().seg.ts;
            out.push_back(std::move(p.copy));
        }
        segs = std::move(out);
    }
    return segs;
}

// One direction's bytes in the order they arrive: contiguous from the first byte seen up to `next`,
// and what lies beyond a hole.
struct Arrivals {
    bool started = false;
    std::uint64_t first = 0;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::uint64_t> pending;  // start -> end

    // Takes a byte range, its end excluded. After 0 to 100, the range 200 to 300 waits beyond the
    // hole; 100 to 200 then brings next to 200, and the loop joins the waiting range and brings it
    // to 300. A repeated range changes nothing.
    void add(std::uint64_t start, std::uint64_t end) {
        if (!started) {
            started = true;
            first = start;
            next = end;
        } else if (start <= next) {
            next = std::max(next, end);
        } else {
            pending.emplace(start, end);
        }
        for (auto p = pending.begin(); p != pending.end() && p->first <= next;) {
            next = std::max(next, p->second);
            p = pending.erase(p);
        }
    }
};

// Each segment acknowledges what its sender holds of the other direction at that point of the
// capture: the bytes up to the first that has not arrived yet (a segment that the capture shows later
// has not arrived), counting what came before the capture started as received. A SYN or FIN that has
// arrived counts one more, as in TCP.
void Evening::acknowledge(std::vector<Seg>& segs) {
    struct Received {
        Arrivals bytes;
        bool fin = false;
    };
    std::map<std::pair<int, bool>, Received> received;  // by flow and direction of the data
    // Reads the segments in their final order, so damage must have run before. References into the
    // map stay valid while it grows, which lets own and peer be held together.
    for (Seg& sg : segs) {
        Received& own = received[{sg.flow, sg.s2c}];
        if (!sg.seg.payload.empty()) own.bytes.add(sg.offset, sg.offset + sg.seg.payload.size());
        // A FIN counts only when no hole is left before it; until then the other side could not
        // acknowledge it.
        if (sg.seg.flags & capture::TCP_FIN) own.fin = own.bytes.pending.empty();
        const bool opening = (sg.seg.flags & capture::TCP_SYN) != 0 && !sg.s2c;
        if (opening) {
            sg.seg.ack.reset();
            continue;
        }
        const Received& peer = received[{sg.flow, !sg.s2c}];
        const FlowData& f = flows_[static_cast<std::size_t>(sg.flow)];
        // Works on the opposite direction's numbers. Cutting the offset to 32 bits lets the sum
        // wrap as TCP sequence numbers do.
        sg.seg.ack =
            f.data_seq[sg.s2c ? 0 : 1] + static_cast<std::uint32_t>(peer.bytes.next) + (peer.fin ? 1u : 0u);
    }
}

// What a capture pipeline yields: per direction, a frame is cut when the bytes up to its end have
// all arrived and it lies wholly after the stream's first byte seen; the fight tracker then emits
// results once a strong one has taught it the token, names fighters from the bindings seen earlier on
// the connection, and files each fight under the first world map announced within 5 s.
void Evening::deliver(Scenario& s, const std::vector<Seg>& segs) {
    struct Stream {
        Arrivals bytes;
        std::vector<std::size_t> order;  // frame indices in stream order
        std::size_t cursor = 0;
        // Every segment's bytes as they first arrived: start -> (end, capture time).
        std::map<std::uint64_t, std::pair<std::uint64_t, std::int64_t>> arrived;
    };
    struct Delivery {
        std::size_t segment;
        std::uint64_t offset;
        int flow;
        std::size_t frame;
        std::int64_t ts;
    };
    std::map<std::pair<int, bool>, Stream> streams;
    for (std::size_t fl = 0; fl < flows_.size(); ++fl) {
        const FlowData& f = flows_[fl];
        for (std::size_t i = 0; i < f.frames.size(); ++i) {
            if (f.frames[i].game) streams[{static_cast<int>(fl), f.frames[i].s2c}].order.push_back(i);
        }
    }
    for (auto& [key, st] : streams) {
        const FlowData& f = flows_[static_cast<std::size_t>(key.first)];
        std::stable_sort(st.order.begin(), st.order.end(), [&f](std::size_t a, std::size_t b) {
            return f.frames[a].offset < f.frames[b].offset;
        });
    }
    std::vector<Delivery> deliveries;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const Seg& sg = segs[i];
        if (sg.seg.payload.empty()) continue;
        auto it = streams.find({sg.flow, sg.s2c});
        if (it == streams.end()) continue;
        Stream& st = it->second;
        const std::uint64_t start = sg.offset;
        const std::uint64_t end = start + sg.seg.payload.size();
        // Keeps the first arrival: a retransmitted segment has the same start and leaves the
        // recorded time alone.
        st.arrived.try_emplace(start, end, sg.ts);
        st.bytes.add(start, end);
        const FlowData& f = flows_[static_cast<std::size_t>(sg.flow)];
        while (st.cursor < st.order.size()) {
            const FrameRec& rec = f.frames[st.order[st.cursor]];
            if (rec.offset + rec.bytes.size() > st.bytes.next) break;
            // A frame that began before the first byte seen can't be read, so it is passed over
            // without a delivery, while the cursor still moves on. After a mid-stream cut this
            // removes the frame that was cut in two.
            if (rec.offset >= st.bytes.first) {
                // A frame keeps the capture time of the segment holding its last byte, whichever
                // segment's arrival completed it.
                auto holder = std::prev(st.arrived.upper_bound(rec.offset + rec.bytes.size() - 1));
                deliveries.push_back({i, rec.offset, sg.flow, st.order[st.cursor], holder->second.second});
            }
            ++st.cursor;
        }
    }
    std::stable_sort(deliveries.begin(), deliveries.end(), [](const Delivery& a, const Delivery& b) {
        return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
    });

    // What is known on one connection. Names learned on one do not count for another, and
    // awaiting_until is 0 when no fight is waiting for its map.
    struct Tracker {
        std::set<std::int64_t> named;
        double awaiting_until = 0;
        std::size_t last_fight = 0;
    };
    std::map<int, Tracker> trackers;
    // Player rows stored without a name, by actor id: (fight, fighter) indexes.
    std::map<std::int64_t, std::vector<std::pair<std::size_t, std::size_t>>> unnamed;
    // Shared by all connections: a strong result seen on one makes the results of the others
    // readable from then on.
    bool learned = false;
    std::set<std::int64_t> battlefields(battlefields_.begin(), battlefields_.end());
    for (const Delivery& d : deliveries) {
        FlowData& f = flows_[static_cast<std::size_t>(d.flow)];
        const FrameRec& rec = f.frames[d.frame];
        const double ts = to_time(d.ts);
        s.messages.push_back({f.info.label, rec.s2c ? capture::Direction::s2c : capture::Direction::c2s, ts, rec.token, rec.payload});
        (rec.s2c ? f.info.s2c_messages : f.info.c2s_messages) += 1;
        if (!rec.s2c) continue;
        Tracker& tr = trackers[d.flow];
        if (rec.fight >= 0) {
            const FightPlan& plan = plans_[static_cast<std::size_t>(rec.fight)];
            // A weak result seen before the first strong one is left out of the truth, though run
            // still counts it among the generated fights.
            if (!learned && !plan.strong) continue;
            learned = true;
            TruthFight fight;
            fight.flow_label = f.info.label;
            fight.ended_at = ts;
            fight.duration_s = plan.message.duration_ms / 1000;
            fight.fighters = plan.fighters;
            for (TruthFighter& tf : fight.fighters) {
                // Looks only at names seen before the result. One that shows up afterwards goes
                // into later_name instead, through the rows noted below.
                if (tf.is_player && tr.named.count(tf.fighter_id)) tf.name = name_of_[tf.fighter_id];
            }
            fight.monsters = plan.monsters;
            for (std::size_t k = 0; k < fight.fighters.size(); ++k) {
                if (fight.fighters[k].is_player && !fight.fighters[k].name) {
                    unnamed[fight.fighters[k].fighter_id].emplace_back(s.fights.size(), k);
                }
            }
            s.fights.push_back(std::move(fight));
            // A new fight takes over the wait, so a map arriving from now on belongs to it.
            tr.awaiting_until = ts + MAP_WINDOW_S;
            tr.last_fight = s.fights.size() - 1;
            continue;
        }
        if (rec.map_id) {
            // A battlefield announcement is ignored without ending the wait, so the world map
            // after it still counts. The first world map accepted ends it, and later journeys
            // leave the fight alone.
            if (tr.awaiting_until != 0 && ts <= tr.awaiting_until && !battlefields.count(*rec.map_id)) {
                s.fights[tr.last_fight].map_id = rec.map_id;
                tr.awaiting_until = 0;
            }
            continue;
        }
        for (std::int64_t id : rec.binds) {
            // Only the first sighting on a connection goes further. The fights that were missing
            // this name are then filled in and forgotten.
            if (!tr.named.insert(id).second) continue;
            if (const auto rows = unnamed.find(id); rows != unnamed.end()) {
                for (const auto& [fight, fighter] : rows->second) s.fights[fight].fighters[fighter].later_name = name_of_[id];
                unnamed.erase(rows);
            }
        }
    }
}

Scenario Evening::run() {
    std::vector<std::string> pool;
    for (const char* n : NAMES) {
        // A name whose bytes happen to read as protobuf fields could pass for a reward group.
        if (!capture::reads_cleanly(capture::as_bytes(n))) pool.push_back(n);
    }
    rng_.shuffle(pool);
    names_ = std::move(pool);
    while (battlefields_.size() < 3) {
        const std::int64_t id = rng_.range(50000000, 250000000);
        if (std::find(battlefields_.begin(), battlefields_.end(), id) == battlefields_.end())
            battlefields_.push_back(id);
    }
    // The clients are complete before anyone plays, so references into the list hold for the rest
    // of the evening.
    for (int c = 0; c < opt_.clients; ++c) make_client(c);

    const std::int64_t start = seconds(opt_.start_time);
    for (int c = 0; c < opt_.clients; ++c) {
        Client& cl = clients_[static_cast<std::size_t>(c)];
        // The first client starts at the start time, the second 35 to 55 s later.
        const std::int64_t t0 = start + c * seconds(35 + rng_.uniform() * 20);
        if (opt_.login) play_login(c, t0);
        // The login exchange takes under two seconds, so it is over when the game connection
        // opens.
        const std::int64_t tg = t0 + seconds(opt_.login ? 4.0 : 0.0);
        FlowData f(conversation(c == 0 ? "52.214.78.21" : "52.214.78.63"));
        f.info.label = f.conv.client.ip + ":" + std::to_string(f.conv.client.port);
        f.info.server = f.conv.server.ip + ":" + std::to_string(f.conv.server.port);
        f.info.game = true;
        f.open_ts = tg;
        f.clock = tg;
        flows_.push_back(std::move(f));
        cl.game_flow = static_cast<int>(flows_.size()) - 1;
        std::int64_t t = play_session_start(cl, tg);
        for (int i = 0; i < cl.fight_count; ++i) {
            t = play_fight(cl, t, i == 0);
            const std::int64_t next = t + seconds(15 + rng_.uniform() * 110);
            t = play_gap(cl, t, next);
        }
        flows_[static_cast<std::size_t>(cl.game_flow)].close_ts =
            flows_[static_cast<std::size_t>(cl.game_flow)].clock + seconds(2);
    }

    std::vector<Seg> all;
    for (std::size_t fl = 0; fl < flows_.size(); ++fl) {
        std::vector<Seg> segs = segments_of(static_cast<int>(fl));
        if (opt_.mid_stream) {
            // Skipped flows add no segments, so they are missing from the scenario's list of flows
            // as well.
            if (!flows_[fl].info.game) continue;  // the login happened before the capture started
            cut_mid_stream(segs, static_cast<int>(fl));
        }
        all.insert(all.end(), std::make_move_iterator(segs.begin()), std::make_move_iterator(segs.end()));
    }
    // Merges the flows by time; being stable, it keeps packets of equal time in the order they
    // were added. Damage comes next and the acknowledgements last, because those depend on the
    // final order.
    std::stable_sort(all.begin(), all.end(), [](const Seg& a, const Seg& b) { return a.ts < b.ts; });
    all = damage(std::move(all));
    acknowledge(all);

    Scenario s;
    s.options = opt_;
    s.fights_generated = static_cast<int>(plans_.size());
    s.fight_token = l_.token(Kind::fight_result);
    s.results_field = l_.r_entries;
    s.rewards_path = {l_.e_container, l_.c_group};
    s.map_token = l_.token(Kind::map);
    s.decoy_tokens = {l_.token(Kind::kamas_update), l_.token(Kind::life_points), l_.token(Kind::time_sync)};
    s.battlefield_maps = battlefields_;
    // Must come before the flow list is copied, since it counts each flow's messages, and before
    // the segments are moved out below, since it reads their payloads.
    deliver(s, all);
    std::set<int> listed;
    for (const Seg& sg : all) {
        // Lists the flows in the order in which their first packet appears.
        if (listed.insert(sg.flow).second) s.flows.push_back(flows_[static_cast<std::size_t>(sg.flow)].info);
    }
    s.segments.reserve(all.size());
    for (Seg& sg : all) {
        sg.seg.ts = to_time(sg.ts);
        s.segments.push_back(std::move(sg.seg));
    }
    return s;
}

}  // namespace

Scenario generate(const Options& options) {
    layout_for(options.build);
    if (options.clients != 1 && options.clients != 2) throw std::invalid_argument("clients must be 1 or 2");
    if (options.fights < 0 || options.fights > 10000)
        throw std::invalid_argument("fights must be 0 to 10000");
    auto rate_ok = [](double r) { return r >= 0 && r <= 0.5; };
    if (!rate_ok(options.reorder_rate) || !rate_ok(options.duplicate_rate)) {
        throw std::invalid_argument("reorder and duplicate rates must be 0 to 0.5");
    }
    // Written as a negated range so that a value that is not a number is refused too; comparing it
    // with each bound for being outside would let it through.
    if (!(options.noise >= 0 && options.noise <= 100)) throw std::invalid_argument("noise must be 0 to 100");
    if (options.bulk < 0 || options.bulk > 65536) throw std::invalid_argument("bulk must be 0 to 65536");
    // Below four billion seconds, the time in microseconds stays under 2 to the power 53, so the
    // segments can hold it in a double without losing a microsecond.
    if (!(options.start_time > 0 && options.start_time < 4e9))
        throw std::invalid_argument("start time out of range");
    Evening evening(options);
    return evening.run();
}

}  // namespace tallywick::trafficgen
