/*
 * Recognises fight results among the server's messages by their shape and hands each to a callback
 * as a FightRecord. handle is the entry point: it tries a message as a fight result, then as a map
 * message, then as a source of names. What a match teaches goes into profile_, shared by all
 * connections, while each connection's FlowState keeps the names heard so far and the time until
 * which a finished fight waits for its map. Time here is the capture's timestamps, not the clock.
 * No lock is taken, so calls must not overlap.
 */
#include "tallywick/recognition/fight_tracker.h"

#include <algorithm>
#include <stdexcept>

#include "tallywick/common/log.h"

namespace tallywick::recognition {

namespace {

// How the log shows a token: quoted, as the tokens of a type URL are plain ASCII.
std::string quoted_for_log(std::string_view text) {
    // Double quotes are used only when the text has a single quote and no double one: it's becomes
    // "it's", while a text with both kinds stays in single quotes with the inner single ones
    // escaped.
    const char quote = (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

std::string path_text(const std::optional<RewardsPath>& path) {
    if (!path) return "none";
    return fmt::format("[{}, {}]", path->container_field, path->group_field);
}

// ordered_json keeps the order of insertion, so a list from top() stays highest first; plain json
// would sort it by key.
nlohmann::ordered_json counts_object(const std::vector<std::pair<std::string, std::int64_t>>& items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, count] : items) out[key] = count;
    return out;
}

// The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
std::string json_string(const std::string& text) {
    // ensure_ascii: non-ASCII characters become \u sequences.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// index_ maps a key to its position in items_. Items are appended and not reordered here, so the
// positions stay right.
void FirstSeenCounter::add(std::string_view key, std::int64_t n) {
    if (auto it = index_.find(key); it != index_.end()) {
        items_[it->second].second += n;
        return;
    }
    // The size is read before the append: with 3 items present the new key gets position 3, where
    // the next line puts it.
    index_.emplace(std::string(key), items_.size());
    items_.emplace_back(std::string(key), n);
}

std::int64_t FirstSeenCounter::get(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? 0 : items_[it->second].second;
}

std::vector<std::pair<std::string, std::int64_t>> FirstSeenCounter::top(std::size_t limit) const {
    std::vector<std::pair<std::string, std::int64_t>> out = items_;
    // Sorts a copy, since reordering items_ would break index_. The sort is stable, so equal
    // counts stay in the order first seen: a:2, b:5, c:2 with a limit of 2 gives b, a.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

// A summary for display with the counters included; to_json writes the smaller form that from_json
// reads back.
nlohmann::ordered_json ProtocolProfile::as_dict() const {
    nlohmann::ordered_json d;
    d["fight_result_token"] = fight_result_token ? nlohmann::ordered_json(*fight_result_token) : nullptr;
    d["results_field"] = results_field ? nlohmann::ordered_json(*results_field) : nullptr;
    d["rewards_path"] = rewards_path ? nlohmann::ordered_json::array({rewards_path->container_field, rewards_path->group_field})
                                     : nlohmann::ordered_json(nullptr);
    d["fights_matched"] = fights_matched;
    d["rejected"] = counts_object(rejected.top(10));
    d["map_token"] = map_token ? nlohmann::ordered_json(*map_token) : nullptr;
    d["token_seen_undecoded"] = token_seen_undecoded;
    // Counts every token seen, while the list after it is cut to the 12 most frequent.
    d["distinct_tokens"] = tokens_seen.size();
    d["top_tokens"] = counts_object(tokens_seen.top(12));
    return d;
}

// Writes only what was learned, under the key "token" for the fight result. The counters are left
// out, so a loaded profile starts with fresh ones, and accept may still replace it until it has
// produced a fight.
std::string ProtocolProfile::to_json() const {
    std::string out = "{\"token\": ";
    out += fight_result_token ? json_string(*fight_result_token) : "null";
    out += ", \"results_field\": ";
    out += results_field ? std::to_string(*results_field) : "null";
    out += ", \"rewards_path\": ";
    out += rewards_path ? fmt::format("[{}, {}]", rewards_path->container_field, rewards_path->group_field) : "null";
    out += ", \"map_token\": ";
    out += map_token ? json_string(*map_token) : "null";
    out += "}";
    return out;
}

// A key that is absent or null leaves its field unset. Malformed text or a value of the wrong kind
// throws std::invalid_argument, so no half-read profile is returned.
ProtocolProfile ProtocolProfile::from_json(const std::string& text) {
    // The false turns off the parser's own exceptions; a syntax error comes back as a discarded
    // value, tested next.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw std::invalid_argument("protocol profile is not a JSON object");
    auto text_of = [&doc](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) throw std::invalid_argument(std::string("protocol profile: ") + key + " is not text");
        return it->get<std::string>();
    };
    auto field_number = [](const nlohmann::json& v, const char* what) {
        // Accepts whole numbers from zero up, whether the library holds them as unsigned or
        // signed; -3, 2.5 and "7" all throw.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
            throw std::invalid_argument(std::string("protocol profile: ") + what + " is not a field number");
        }
        return v.get<std::uint64_t>();
    };
    ProtocolProfile p;
    p.fight_result_token = text_of("token");
    p.map_token = text_of("map_token");
    if (auto it = doc.find("results_field"); it != doc.end() && !it->is_null()) {
        p.results_field = static_cast<std::int64_t>(field_number(*it, "results_field"));
    }
    if (auto it = doc.find("rewards_path"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("protocol profile: rewards_path is not a list");
        // An empty list means no path, the same as null. One number alone is an error, and entries
        // after the second are ignored: [4, 7, 9] reads as 4 and 7.
        if (!it->empty()) {
            if (it->size() < 2) throw std::invalid_argument("protocol profile: rewards_path has fewer than two fields");
            p.rewards_path = RewardsPath{field_number((*it)[0], "rewards_path"), field_number((*it)[1], "rewards_path")};
        }
    }
    return p;
}

FightTracker::FightTracker(OnFight on_fight, std::string source_client, OnMapCandidate on_map_candidate,
                           StoreMaps store_maps, OnFightMap on_fight_map, OnName on_name)
    : on_fight_(std::move(on_fight)),
      source_client_(std::move(source_client)),
      on_map_candidate_(std::move(on_map_candidate)),
      store_maps_(std::move(store_maps)),
      on_fight_map_(std::move(on_fight_map)),
      on_name_(std::move(on_name)) {}

// The order of the attempts matters: an accepted fight result ends the work, then a message with
// the learned map token does, and only what is left is searched for names.
void FightTracker::handle(const capture::CapturedMessage& captured) {
    if (captured.direction != capture::Direction::s2c) return;
    const auto& payload = captured.envelope.payload;
    if (payload.empty()) return;
    // Runs before state_of, because the sweep can erase flows and a reference taken earlier could
    // dangle.
    forget_idle_flows(captured.timestamp);
    FlowState& state = state_of(captured.flow);
    // The larger value is kept, so a message with an older timestamp cannot make the flow look
    // idle.
    state.last_seen = std::max(state.last_seen, captured.timestamp);
    const std::string_view token = captured.envelope.name();
    profile_.tokens_seen.add(token);

    // In scan-only mode one matched fight is enough: from then on messages are looked at only for
    // maps.
    if (scan_only_ && profile_.fights_matched > 0) {
        note_map(state, captured.flow, token, payload, captured.timestamp);
        return;
    }
    // Read once for the three detectors, which reject most messages on the byte scan alone.
    message_.read(payload);
    // An unset token compares unequal to any text, so nothing counts as known before the first
    // match.
    const bool known = profile_.fight_result_token == token;
    // Only the learned token is decoded with the learned rewards path; other messages are tried
    // without that hint.
    const auto match = known ? detect_fight_result(message_, 0, profile_.rewards_path) : detect_fight_result(message_);
    // accept may learn the token or count a rejection, so it must run at most once per message and
    // only when there is a match.
    if (match && accept(token, *match)) {
        emit(state, *match, captured);
        return;
    }
    // Reached by refused matches too: a message that merely resembled a fight result can still be
    // a map message.
    if (note_map(state, captured.flow, token, payload, captured.timestamp)) return;
    if (known && !match) {
        ++profile_.token_seen_undecoded;
        log::of<"fight_tracker">()->warn("Learned token {} arrived ({} bytes) but did not decode as a fight result; the layout may have changed",
                       quoted_for_log(token), payload.size());
    }
    if (scan_only_) return;
    // The list is a member kept between messages, so it is emptied first; a leftover binding could
    // otherwise be noted for the wrong flow.
    bindings_.clear();
    detect_name_bindings(message_, bindings_);
    for (const NameBinding& binding : bindings_) {
        // note comes first because it must store the binding even when nobody listens. An empty
        // name is stored but not reported.
        if (state.names.note(binding) && on_name_ && !binding.name.empty()) on_name_(binding.actor_id, binding.name);
    }
}

// Remembers the last flow, which saves the lookup when messages of one connection follow each
// other. The pointers aim into flows_, so any code that erases from it must reset them.
FightTracker::FlowState& FightTracker::state_of(const capture::Flow& flow) {
    if (last_flow_ && *last_flow_ == flow) return *last_state_;
    auto it = flows_.try_emplace(flow).first;
    last_flow_ = &it->first;
    last_state_ = &it->second;
    return it->second;
}

// The three values are set together: a token paired with another message's path would be decoded
// wrongly.
void FightTracker::learn(std::string_view token, const FightResultMatch& match) {
    profile_.fight_result_token = std::string(token);
    profile_.results_field = static_cast<std::int64_t>(match.results_field);
    profile_.rewards_path = match.rewards_path;
    log::of<"fight_tracker">()->info("Learned fight-result message: token={} results_field={} rewards_path={}", quoted_for_log(token),
                   match.results_field, path_text(match.rewards_path));
}

// The learned token passes at any confidence, and any other needs a strong match. If A is learned
// but has produced no fight, a strong B replaces it; once A has one fight, B is refused and
// counted.
bool FightTracker::accept(std::string_view token, const FightResultMatch& match) {
    if (profile_.fight_result_token == token) return true;
    if (match.confidence != Confidence::strong) {
        profile_.rejected.add(token);
        return false;
    }
    if (!profile_.fight_result_token) {
        learn(token, match);
        return true;
    }
    // A profile without a single fight, such as one just loaded, has proved nothing yet, so strong
    // evidence outweighs it.
    if (profile_.fights_matched == 0) {
        log::of<"fight_tracker">()->warn("Replacing unproductive profile {} with {}, which matches strongly",
                       quoted_for_log(*profile_.fight_result_token), quoted_for_log(token));
        learn(token, match);
        return true;
    }
    profile_.rejected.add(token);
    log::of<"fight_tracker">()->warn("Ignoring token {}: already learned {} as the fight result", quoted_for_log(token),
                   quoted_for_log(*profile_.fight_result_token));
    return false;
}

// Sums quantities per item across the groups, in order of first appearance: groups {7×2, 9×1} and
// {7×3} give 7×5, 9×1. Which group an item came from is lost.
std::vector<LootLine> FightTracker::merge_groups(const std::vector<RewardGroup>& groups) {
    std::vector<LootLine> lines;
    for (const auto& group : groups) {
        for (const auto& object : group.objects) {
            const auto gid = static_cast<std::int64_t>(object.item_gid);
            auto it = std::find_if(lines.begin(), lines.end(), [gid](const LootLine& l) { return l.item_gid == gid; });
            if (it == lines.end()) {
                lines.push_back({gid, static_cast<std::int64_t>(object.quantity)});
            } else {
                it->quantity += static_cast<std::int64_t>(object.quantity);
            }
        }
    }
    return lines;
}

FightRecord build_fight_record(const FightResultMatch& match, const std::string& source_client,
                               const std::string& flow_label, double ended_at, capture::ByteView raw,
                               const KnownFighters& known) {
    FightRecord record;
    record.source_client = source_client;
    record.flow_label = flow_label;
    record.fight_uid = 0;
    record.ended_at = ended_at;
    // Copied, since the view only borrows the bytes of the captured message and the record may
    // outlive it.
    record.raw = capture::Bytes(raw.begin(), raw.end());
    // Whole seconds, the rest dropped: 93750 ms gives 93.
    record.duration_s = static_cast<std::int64_t>(match.duration_ms / 1000);
    for (std::uint64_t id : match.monsters()) record.monsters.push_back(as_signed(id));
    for (const ResultEntry& entry : match.entries) {
        FighterResult f;
        f.fighter_id = as_signed(entry.fighter_id);
        f.is_player = !entry.is_monster();
        // Only players are looked up. Monsters, and every fighter when no lookup was given, get an
        // empty KnownFighter.
        const KnownFighter fighter = f.is_player && known ? known(entry.fighter_id) : KnownFighter{};
        f.name = fighter.name;
        // The level in the result itself wins; the one heard earlier only fills the gap.
        f.level = entry.level ? std::optional<std::int64_t>(*entry.level) : fighter.level;
        f.outcome = outcome_of(entry.outcome);
        f.xp = static_cast<std::int64_t>(entry.xp);
        f.kamas = static_cast<std::int64_t>(entry.kamas);
        f.loot = FightTracker::merge_groups(entry.groups);
        record.fighters.push_back(std::move(f));
    }
    return record;
}

void FightTracker::emit(FlowState& state, const FightResultMatch& match, const capture::CapturedMessage& captured) {
    // Opens the wait for the map that follows this fight; a second fight on the same flow starts
    // the window anew.
    state.awaiting_map_until = captured.timestamp + MAP_BACKFILL_WINDOW_S;
    const FightRecord record = build_fight_record(
        match, source_client_, captured.flow.label(), captured.timestamp, captured.envelope.payload,
        [&state](std::uint64_t id) {
            // An actor not heard of on this flow gives an empty entry, so the fight is still
            // recorded, without that name.
            const NameBinding* binding = state.names.find(id);
            return binding ? KnownFighter{binding->name, binding->level} : KnownFighter{};
        });
    // Counted before the callback, so code called from it already sees this fight. The first count
    // also ends the time in which accept would replace the profile.
    ++profile_.fights_matched;
    ++fights_seen_;
    on_fight_(record);
}

// Returns true only for the learned map token, which tells handle to stop. Other messages holding
// a map id are merely offered as candidates, and only until a map token is adopted.
bool FightTracker::note_map(FlowState& state, const capture::Flow& flow, std::string_view token,
                            capture::ByteView payload, double timestamp) {
    const auto map_id = detect_map_id(payload);
    if (!map_id) return false;
    const auto id = static_cast<std::int64_t>(*map_id);
    if (profile_.map_token == token) {
        backfill(state, flow, id, timestamp);
        if (on_map_candidate_) on_map_candidate_(std::string(token), id);
        return true;
    }
    if (!profile_.map_token && on_map_candidate_) on_map_candidate_(std::string(token), id);
    return false;
}

void FightTracker::backfill(FlowState& state, const capture::Flow& flow, std::int64_t map_id, double timestamp) {
    // Zero means no fight is waiting. A message exactly at the deadline still counts, a later one
    // does not.
    if (state.awaiting_map_until == 0 || timestamp > state.awaiting_map_until) return;
    if (store_maps_) {
        const auto known = store_maps_({map_id});
        auto it = known.find(map_id);
        // Only a map the lookup marks true prolongs the wait. An id missing from the answer is
        // taken, as is the first map when there is no lookup at all.
        if (it != known.end() && it->second) return;  // still on a fight map: keep waiting
    }
    // Cleared so that later maps on this flow are not assigned to the same fight.
    state.awaiting_map_until = 0;
    if (on_fight_map_) on_fight_map_(flow, map_id);
}

// A sweep at 600 s sets the next to 660, so a message at 640 returns at once.
void FightTracker::forget_idle_flows(double now) {
    if (now < next_sweep_) return;
    // Once a minute of capture time is often enough for a half-hour limit.
    next_sweep_ = now + 60.0;
    // Reset before the erase, or state_of could hand out a flow that is gone.
    last_flow_ = nullptr;
    last_state_ = nullptr;
    // A forgotten flow takes its names and any pending map wait with it; if it speaks again it
    // starts empty.
    std::erase_if(flows_, [now](const auto& entry) { return now - entry.second.last_seen > capture::IDLE_TIMEOUT_S; });
}

void FightTracker::adopt_map_token(const std::string& token) {
    // Adopting the same token twice does nothing, so the log line appears once per change.
    if (profile_.map_token == token) return;
    profile_.map_token = token;
    log::of<"fight_tracker">()->info("Learned map message: token={}", quoted_for_log(token));
}

// Returns true when the actor is new or its name changed, which is what handle reports. A repeat
// updates the entry and returns false.
bool FightTracker::NameTable::note(const NameBinding& binding) {
    auto it = entries_.find(binding.actor_id);
    if (it != entries_.end()) {
        // A weak binding cannot overwrite a strong one; in every other pairing the newest wins.
        if (it->second.first.strong() && !binding.strong()) return false;
        const bool renamed = it->second.first.name != binding.name;
        it->second.first = binding;  // keeps its place in the insertion order
        return renamed;
    }
    // When the table is full the actor first noted longest ago goes, however recently it was
    // updated.
    if (entries_.size() >= MAX_NAMES) {
        // The key is read from the front of order_, so the entry must go before the front is
        // popped.
        entries_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(binding.actor_id);
    // The stored iterator points at the id just appended, so the push has to come first.
    entries_.emplace(binding.actor_id, std::make_pair(binding, std::prev(order_.end())));
    return true;
}

// Returns null for an unknown actor. The pointer aims into the table, so use it before the next
// note, which may change or drop the entry.
const NameBinding* FightTracker::NameTable::find(std::uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.first;
}

}  // namespace tallywick::recognition
