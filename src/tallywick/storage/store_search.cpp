// Finding any fight by the names, items and maps it holds.
//
// A history of years holds a hundred thousand fights but only hundreds to thousands of distinct terms:
// the characters' names, the cached item labels and the cached map labels. A search looks each word up
// among those terms first, then takes the fights from the indexes on fighter names, looted items and
// maps, so it never reads a fight that does not match.
//
// The terms live in a full-text index of this connection's own temporary database, gathered from the
// file (the distinct names by leaping through their index, the two small caches whole). Nothing is kept
// in the file: whoever writes to it (another process, an older version, raw SQL) cannot leave a term
// out of date, since the terms are gathered again whenever the file changed since the last search.
// The file's own triggers could not keep such an index: the connection does not trust the schema, and
// SQLite lets a distrusted schema's triggers write no virtual table.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>

#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

// The kinds of term, as the index's `kind` column holds them.
constexpr int TERM_NAME = 0;
constexpr int TERM_ITEM = 1;
constexpr int TERM_MAP = 2;

// The tokenizer folds case and accents but keeps ligatures as letters of their own: they are written
// out, in the terms (SQL below) and in the words alike, so that "coeur" finds "Cœur".
constexpr std::pair<std::string_view, std::string_view> LIGATURES[] = {
    {"\u0153", "oe"}, {"\u0152", "OE"}, {"\u00e6", "ae"}, {"\u00c6", "AE"}, {"\u00df", "ss"}};

std::string spelled_out_sql(const std::string& expression) {
    std::string out = expression;
    for (const auto& [from, to] : LIGATURES) {
        out = "replace(" + out + ", '" + std::string(from) + "', '" + std::string(to) + "')";
    }
    return out;
}

std::string spelled_out(std::string_view word) {
    std::string out(word);
    for (const auto& [from, to] : LIGATURES) {
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
            out.replace(at, from.size(), to);
        }
    }
    return out;
}

constexpr const char* TERMS_TABLE =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.search_term USING fts5("
    "text, kind UNINDEXED, ref UNINDEXED, tokenize = 'unicode61 remove_diacritics 2')";
// The fights listed, whose players and items are read.
constexpr const char* HITS_TABLE = "CREATE TABLE IF NOT EXISTS temp.search_hit (id INTEGER PRIMARY KEY)";

// A word read as a map position: "[x,y]" or "x,y".
struct Position {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

std::optional<std::int64_t> coordinate(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') ++at;
    if (at == text.size() || text.size() - at > 6) return std::nullopt;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return std::stoll(std::string(text));
}

std::optional<Position> position_of(std::string_view word) {
    if (word.size() >= 2 && word.front() == '[' && word.back() == ']') word = word.substr(1, word.size() - 2);
    const std::size_t comma = word.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto x = coordinate(word.substr(0, comma));
    const auto y = coordinate(word.substr(comma + 1));
    if (!x || !y) return std::nullopt;
    return Position{*x, *y};
}

// The words of a search: split at blanks, a position written with a blank after its comma kept whole.
std::vector<std::string> words_of(std::string_view text) {
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        joined += text[i];
        if (text[i] == ',') {
            while (i + 1 < text.size() && std::isspace(static_cast<unsigned char>(text[i + 1]))) ++i;
        }
    }
    std::vector<std::string> words;
    std::string word;
    for (char c : joined + " ") {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            word += c;
            continue;
        }
        // A word the tokenizer would read as nothing (punctuation alone) would match nothing.
        const bool has_token = std::any_of(word.begin(), word.end(), [](char ch) {
            const auto byte = static_cast<unsigned char>(ch);
            return byte >= 0x80 || std::isalnum(byte);
        });
        if (has_token) words.push_back(word);
        word.clear();
    }
    return words;
}

// The full-text query for one word: a phrase of its tokens, the last one a prefix.
std::string match_of(std::string_view word) {
    std::string out = "\"";
    for (char c : spelled_out(word)) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"*";
}

// Fight ids, sorted, each once.
class FightSet {
public:
    FightSet() = default;
    // Reads the ids the statement's first column gives, in any order and with repeats.
    explicit FightSet(sqlite::Statement& ids) {
        while (ids.step()) ids_.push_back(ids.int64(0));
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    }
    // Keeps the ids that `other` holds too.
    void keep_common(const FightSet& other) {
        std::vector<std::int64_t> common;
        std::set_intersection(ids_.begin(), ids_.end(), other.ids_.begin(), other.ids_.end(), std::back_inserter(common));
        ids_ = std::move(common);
    }
    bool has(std::int64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    std::int64_t count() const { return static_cast<std::int64_t>(ids_.size()); }
    const std::vector<std::int64_t>& ids() const { return ids_; }

private:
    std::vector<std::int64_t> ids_;
};

// The fights one word matches: by the names, items and maps among its terms (read from the indexes
// on names, looted items and maps alone), or by the maps at the position it writes. The fights of a
// name shared by every client number in the hundreds of thousands once per fighter: they are gathered
// and made unique here, which costs a fraction of what SQLite's UNION does with them.
FightSet fights_of_word(sqlite::Connection& conn, const std::string& word) {
    if (const auto position = position_of(word)) {
        auto select = conn.prepare(
            "SELECT m.id FROM fight m WHERE m.map_id IN (SELECT id FROM map"
            " WHERE COALESCE(pos_x, 0) = ? AND COALESCE(pos_y, 0) = ?"
            " AND (COALESCE(pos_x, 0) <> 0 OR COALESCE(pos_y, 0) <> 0)"
            " AND COALESCE(sub_area_id, 0) <> " + std::to_string(COMBAT_SUB_AREA_ID) + ")");
        select.bind_all(position->x, position->y);
        return FightSet(select);
    }
    auto select = conn.prepare(
        "WITH terms(kind, ref) AS (SELECT kind, ref FROM temp.search_term WHERE search_term MATCH ?)"
        " SELECT x.fight_id FROM fighter x WHERE x.name IN (SELECT ref FROM terms WHERE kind = " +
        std::to_string(TERM_NAME) +
        ") UNION ALL SELECT l.fight_id FROM loot l WHERE l.item_gid IN (SELECT ref FROM terms WHERE kind = " +
        std::to_string(TERM_ITEM) + ") UNION ALL SELECT m.id FROM fight m WHERE m.map_id IN (SELECT ref FROM terms WHERE kind = " +
        std::to_string(TERM_MAP) + ")");
    select.bind(1, match_of(word));
    return FightSet(select);
}

// The fights every word matches, within the session filter.
FightSet fights_matching(sqlite::Connection& conn, const std::vector<std::string>& words, const SessionFilter& filter) {
    FightSet hits = fights_of_word(conn, words.front());
    for (std::size_t i = 1; i < words.size() && hits.count() > 0; ++i) hits.keep_common(fights_of_word(conn, words[i]));
    if (filter.session_id && hits.count() > 0) {
        auto in_scope = conn.prepare("SELECT f.id FROM fight f WHERE " + filter.sql);
        filter.bind(in_scope, 1);
        hits.keep_common(FightSet(in_scope));
    }
    return hits;
}

}  // namespace

void Store::_refresh_search_terms() {
    auto& conn = db();
    std::int64_t data_version = 0;
    {
        auto pragma = conn.prepare("PRAGMA data_version");
        pragma.step();
        data_version = pragma.int64(0);
    }
    conn.exec(TERMS_TABLE);
    conn.exec(HITS_TABLE);
    if (data_version == search_data_version_ && sqlite3_total_changes64(conn.handle()) == search_changes_) return;
    conn.exec("DELETE FROM temp.search_term");
    // The distinct names, one leap through the name index each, as missing_item_gids does for items.
    conn.exec(("WITH RECURSIVE names(n) AS ("
               " SELECT MIN(name) FROM fighter WHERE name > ''"
               " UNION ALL SELECT (SELECT MIN(x.name) FROM fighter x WHERE x.name > names.n) FROM names"
               " WHERE names.n IS NOT NULL)"
               " INSERT INTO temp.search_term (text, kind, ref) SELECT " +
               spelled_out_sql("n") + ", " + std::to_string(TERM_NAME) + ", n FROM names WHERE n IS NOT NULL")
                  .c_str());
    conn.exec(("INSERT INTO temp.search_term (text, kind, ref) SELECT " +
               spelled_out_sql("COALESCE(name_fr, '') || ' ' || COALESCE(name_en, '')") + ", " +
               std::to_string(TERM_ITEM) + ", gid FROM item")
                  .c_str());
    // The label the history shows for an arena, beside the sub-area's name.
    conn.exec(("INSERT INTO temp.search_term (text, kind, ref) SELECT " +
               spelled_out_sql("COALESCE(sub_area_name, '') || CASE WHEN sub_area_id = " +
                               std::to_string(COMBAT_SUB_AREA_ID) + " THEN ' carte de combat' ELSE '' END") +
               ", " + std::to_string(TERM_MAP) + ", id FROM map")
                  .c_str());
    search_data_version_ = data_version;
    search_changes_ = -1;  // set once the search's own writes are done
}

FightSearch Store::search_fights(std::string_view text, std::optional<std::int64_t> session_id,
                                 std::optional<std::size_t> limit) {
    const SessionFilter filter = _session_filter(session_id);
    const std::vector<std::string> words = words_of(text);
    FightSearch result;
    {
        std::lock_guard lock(mutex_);
        auto& conn = db();
        // One read snapshot for every query, so another process's change cannot fall between them.
        sqlite::Transaction snapshot(conn, sqlite::Transaction::Mode::deferred);
        {
            auto count = conn.prepare("SELECT COUNT(*) FROM fight f WHERE " + filter.sql);
            filter.bind(count, 1);
            count.step();
            result.total = count.int64(0);
        }
        _refresh_search_terms();
        conn.exec("DELETE FROM temp.search_hit");

        if (!words.empty()) {
            const FightSet hits = fights_matching(conn, words, filter);
            result.matched = hits.count();
            // Reading a fight's players and items is what a search costs: past the limit, only the
            // newest, found by walking the fights from the newest, which stops once it has them.
            auto insert = conn.prepare("INSERT INTO temp.search_hit (id) VALUES (?)");
            const auto list = [&](std::int64_t id) {
                insert.bind(1, id);
                insert.run();
                insert.reset();
            };
            if (limit && result.matched > static_cast<std::int64_t>(*limit)) {
                auto newest = conn.prepare("SELECT f.id FROM fight f WHERE " + filter.sql +
                                           " ORDER BY f.ended_at DESC, f.id DESC");
                filter.bind(newest, 1);
                for (std::size_t listed = 0; listed < *limit && newest.step();) {
                    if (!hits.has(newest.int64(0))) continue;
                    list(newest.int64(0));
                    ++listed;
                }
            } else {
                for (const std::int64_t id : hits.ids()) list(id);
            }
        }

        std::map<std::int64_t, std::size_t> row_of;
        {
            auto fights = conn.prepare(
                "SELECT f.id, f.ended_at, f.session_id, s.name, f.map_id"
                " FROM temp.search_hit h CROSS JOIN fight f ON f.id = h.id LEFT JOIN session s ON s.id = f.session_id"
                " ORDER BY f.ended_at DESC, f.id DESC");
            while (fights.step()) {
                FoundFight found;
                found.id = fights.int64(0);
                found.ended_at = fights.real(1);
                found.session_id = fights.opt_int64(2);
                found.session_name = fights.opt_text(3);
                found.map_id = fights.opt_int64(4);
                row_of[found.id] = result.fights.size();
                result.fights.push_back(std::move(found));
            }
        }
        {
            auto fighters = conn.prepare(
                "SELECT x.fight_id, x.fighter_id, x.name, x.outcome, x.is_player, " +
                detail::plausible("x.kamas", MAX_PLAUSIBLE_KAMAS) +
                ", r.role = 'self'"
                " FROM temp.search_hit h CROSS JOIN fighter x ON x.fight_id = h.id"
                " LEFT JOIN character_role r ON r.name = x.name"
                " ORDER BY x.fight_id, x.is_player DESC, x.id");
            while (fighters.step()) {
                FoundFight& found = result.fights[row_of.at(fighters.int64(0))];
                const std::optional<std::string> name = fighters.opt_text(2);
                const bool named = name && !name->empty();
                if (fighters.int64(4) != 0) {
                    found.players.push_back(named ? *name : "#" + std::to_string(fighters.int64(1)));
                }
                detail::add_capped(found.kamas, fighters.int64(5));
                const bool self = named && !fighters.is_null(6) && fighters.int64(6) != 0;
                if (self && !found.outcome && !fighters.is_null(3)) {
                    found.outcome = recognition::outcome_from_string(fighters.text(3));
                }
            }
        }
        {
            auto loot = conn.prepare(
                "SELECT l.fight_id, l.item_gid, total(" + detail::plausible("l.quantity", MAX_PLAUSIBLE_QUANTITY) +
                "), i.gid, i.name_fr, i.name_en, i.image_url"
                " FROM temp.search_hit h CROSS JOIN loot l ON l.fight_id = h.id LEFT JOIN item i ON i.gid = l.item_gid"
                " GROUP BY l.fight_id, l.item_gid ORDER BY l.fight_id, MIN(l.id)");
            while (loot.step()) {
                FoundFight& found = result.fights[row_of.at(loot.int64(0))];
                ItemLine line;
                line.gid = loot.int64(1);
                line.quantity = loot.int64(2);
                line.known = !loot.is_null(3);
                ItemInfo info;
                info.gid = line.gid;
                info.name_fr = loot.opt_text(4);
                info.name_en = loot.opt_text(5);
                line.name = info.label();
                line.image_url = loot.opt_text(6);
                detail::add_capped(found.item_count, line.quantity);
                found.items.push_back(std::move(line));
            }
        }
        snapshot.commit();
        // The search's own writes (the hits) are not a change of the file's terms.
        search_changes_ = sqlite3_total_changes64(conn.handle());
    }
    // The map labels exactly as the history attaches them.
    std::vector<FightHeader> headers(result.fights.size());
    std::vector<FightHeader*> pointers;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        headers[i].map_id = result.fights[i].map_id;
        pointers.push_back(&headers[i]);
    }
    _attach_maps(pointers);
    for (std::size_t i = 0; i < headers.size(); ++i) result.fights[i].map_label = headers[i].map_label;
    return result;
}

}  // namespace tallywick::storage
