/*
 * Turns one session's computed rows into a compact byte string and back, and keeps those strings
 * in a SQLite table with one row per session and kind. Triggers in the schema clear a row's fresh
 * mark when the fights, fighters, loot or deals behind it change. A refresh starts with read(),
 * which gathers the sessions that have fights and the blobs still fresh; decode() unpacks those
 * blobs, and encode() followed by write() stores what had to be computed anew. The bytes carry no
 * field names or tags, so each encode() and its decode() must handle the same fields in the same
 * order.
 */
#include "tallywick/storage/store_summaries.h"

#include <bit>
#include <string>
#include <string_view>

#include "tallywick/storage/store_caches.h"

namespace tallywick::storage::detail::summary {

// Fights without a session are filed under key 0, hence the COALESCE. Testing fresh = 1 leaves
// rows that are already stale untouched, so a run of inserts marks a summary only once. An update
// marks both the old and the new session, since a row may move between them, and a loot line is
// traced through its fighter as well as its fight. Deals touch kind 1 alone, the ledger. The fight
// update trigger watches four columns: a summary that comes to depend on another one needs it
// added. IF NOT EXISTS means an edited trigger does not replace one already in a file.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS summary (
    session_key INTEGER NOT NULL,
    kind INTEGER NOT NULL,
    fresh INTEGER NOT NULL,
    rows BLOB NOT NULL,
    PRIMARY KEY (session_key, kind)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS summary_fight_inserted AFTER INSERT ON fight BEGIN
    UPDATE summary SET fresh = 0 WHERE session_key = COALESCE(NEW.session_id, 0) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_fight_deleted AFTER DELETE ON fight BEGIN
    UPDATE summary SET fresh = 0 WHERE session_key = COALESCE(OLD.session_id, 0) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_fight_updated AFTER UPDATE OF id, session_id, ended_at, duration_s ON fight BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key IN (COALESCE(OLD.session_id, 0), COALESCE(NEW.session_id, 0)) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_fighter_inserted AFTER INSERT ON fighter BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key = (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = NEW.fight_id) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_fighter_deleted AFTER DELETE ON fighter BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key = (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = OLD.fight_id) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_fighter_updated AFTER UPDATE ON fighter BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key IN ((SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = OLD.fight_id),
                           (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = NEW.fight_id)) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_loot_inserted AFTER INSERT ON loot BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key IN ((SELECT COALESCE(f.session_id, 0) FROM fighter x JOIN fight f ON f.id = x.fight_id
                             WHERE x.id = NEW.fighter_pk),
                           (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = NEW.fight_id)) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_loot_deleted AFTER DELETE ON loot BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key IN ((SELECT COALESCE(f.session_id, 0) FROM fighter x JOIN fight f ON f.id = x.fight_id
                             WHERE x.id = OLD.fighter_pk),
                           (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = OLD.fight_id)) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_loot_updated AFTER UPDATE ON loot BEGIN
    UPDATE summary SET fresh = 0
     WHERE session_key IN ((SELECT COALESCE(f.session_id, 0) FROM fighter x JOIN fight f ON f.id = x.fight_id
                             WHERE x.id = OLD.fighter_pk),
                           (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = OLD.fight_id),
                           (SELECT COALESCE(f.session_id, 0) FROM fighter x JOIN fight f ON f.id = x.fight_id
                             WHERE x.id = NEW.fighter_pk),
                           (SELECT COALESCE(f.session_id, 0) FROM fight f WHERE f.id = NEW.fight_id)) AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_deal_inserted AFTER INSERT ON deal BEGIN
    UPDATE summary SET fresh = 0 WHERE session_key = NEW.session_id AND kind = 1 AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_deal_deleted AFTER DELETE ON deal BEGIN
    UPDATE summary SET fresh = 0 WHERE session_key = OLD.session_id AND kind = 1 AND fresh = 1;
END;
CREATE TRIGGER IF NOT EXISTS summary_deal_updated AFTER UPDATE ON deal BEGIN
    UPDATE summary SET fresh = 0 WHERE session_key IN (OLD.session_id, NEW.session_id) AND kind = 1 AND fresh = 1;
END;
)sql";

namespace {

// Bumped whenever what a kind holds changes: rows of another format are read from the fights again.
constexpr std::uint8_t FORMAT = 1;

// Builds one summary: a format byte, a present byte, then the values back to back.
class Writer {
public:
    explicit Writer(bool present) {
        bytes_.push_back(FORMAT);
        bytes_.push_back(present ? 1 : 0);
    }
    void count(std::size_t n) { varint(n); }
    // The sign moves to the lowest bit: 3 is written as 6 and -3 as 5, so both take one byte.
    // Shifting the unsigned value avoids overflow at the extremes.
    void integer(std::int64_t v) {
        // Zig-zag, so that small negative numbers (fighter ids of monsters) stay short.
        varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void flag(bool v) { bytes_.push_back(v ? 1 : 0); }
    // The length in bytes comes first, so the text may hold any byte, zero included.
    void text(std::string_view s) {
        varint(s.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    void opt_integer(const std::optional<std::int64_t>& v) {
        flag(v.has_value());
        if (v) integer(*v);
    }
    // The exact bit pattern is kept, lowest byte first whatever the machine's own byte order, so a
    // value comes back unchanged.
    void opt_real(const std::optional<double>& v) {
        flag(v.has_value());
        if (!v) return;
        const auto bits = std::bit_cast<std::uint64_t>(*v);
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    // Moves the buffer out, so this is the last call on a writer.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    // Seven bits per byte, lowest first, with the top bit saying that more follow. 300 becomes
    // 0xAC 0x02: the low seven bits 0x2C with 0x80 set, then 300 >> 7 = 2. A full 64-bit value
    // takes ten bytes.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            bytes_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        bytes_.push_back(static_cast<std::uint8_t>(v));
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads what Writer wrote; any read past the end or malformed value leaves it failed, and every
// later read returns zero.
class Reader {
public:
    // Empty input or another format fails here at once; byte() then returns 0, so present_ is
    // false as well and the decoders skip their loops.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
        if (byte() != FORMAT) ok_ = false;
        present_ = byte() == 1;
    }
    // Bytes left over count as damage too, so this holds only after the last field has been read.
    // Loops still under way ask failed() instead.
    bool ok() const noexcept { return ok_ && at_ == bytes_.size(); }
    bool failed() const noexcept { return !ok_; }
    bool present() const noexcept { return present_; }
    std::size_t count() {
        const std::uint64_t n = varint();
        // Each element takes at least one byte: a larger count is damage, not a reason to allocate.
        if (n > bytes_.size() - at_) ok_ = false;
        return ok_ ? static_cast<std::size_t>(n) : 0;
    }
    std::int64_t integer() {
        const std::uint64_t v = varint();
        // Undoes the zig-zag: for 5, v >> 1 is 2 and the low bit expands to all ones, and 2 with
        // every bit flipped is -3. For 6 the mask is zero and 3 remains.
        return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
    }
    bool flag() { return byte() != 0; }
    std::string text() {
        // A length passes the same check as a list's count, so the copy below stays inside the
        // buffer.
        const std::size_t n = count();
        if (!ok_) return {};
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        return s;
    }
    std::optional<std::int64_t> opt_integer() {
        if (!flag()) return std::nullopt;
        return integer();
    }
    std::optional<double> opt_real() {
        if (!flag()) return std::nullopt;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return std::bit_cast<double>(bits);
    }

private:
    // The one place that steps byte by byte. After a failure it keeps returning 0, which has no
    // continuation bit and so also ends a varint() in progress.
    std::uint8_t byte() {
        if (!ok_ || at_ >= bytes_.size()) {
            ok_ = false;
            return 0;
        }
        return bytes_[at_++];
    }
    // Takes at most ten bytes, at shifts 0 to 63. If the tenth still announces another, the value
    // cannot be one Writer produced and the reader fails.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        ok_ = false;
        return 0;
    }
    std::span<const std::uint8_t> bytes_;
    // Never passes bytes_.size(): byte() checks before it steps, and text() steps by a length
    // already held to the bytes left. The subtraction in count() relies on this, as it would wrap
    // otherwise.
    std::size_t at_ = 0;
    bool ok_ = true;
    bool present_ = false;
};

}  // namespace

// A null pointer gives just the two header bytes, which differs from a ledger that is present but
// empty: that one has two zero counts after the header. Adding, dropping or reordering a field
// here needs the same change in decode() and a new FORMAT.
std::vector<std::uint8_t> encode(const ScopeRows* rows) {
    Writer w(rows != nullptr);
    if (rows == nullptr) return w.take();
    w.count(rows->identities.size());
    for (const auto& [identity, who] : rows->identities) {
        w.text(identity);
        w.flag(who.named);
        w.opt_integer(who.level);
        w.integer(who.kamas);
        w.integer(who.rows);
        w.count(who.loot.size());
        for (const auto& [gid, quantity] : who.loot) {
            w.integer(gid);
            w.integer(quantity);
        }
    }
    w.count(rows->deals.size());
    for (const auto& deal : rows->deals) {
        w.text(deal.client);
        w.integer(static_cast<std::int64_t>(deal.kind));
        w.integer(deal.fee);
        w.opt_real(deal.settled_at);
        // The flag keeps a missing note apart from an empty one.
        w.flag(deal.note.has_value());
        if (deal.note) w.text(*deal.note);
    }
    return w.take();
}

// Fills rows while reading, so after a false return they may hold part of the data and must not be
// used.
bool decode(std::span<const std::uint8_t> bytes, ScopeRows& rows, bool& present) {
    Reader r(bytes);
    present = r.present();
    // An absent summary runs neither loop, and ok() then requires that nothing follows the header.
    // The failed() test stops a damaged blob at the first bad element.
    for (std::size_t n = present ? r.count() : 0; n > 0 && !r.failed(); --n) {
        IdentityRows& who = rows.identities[r.text()];
        who.named = r.flag();
        who.level = r.opt_integer();
        who.kamas = r.integer();
        who.rows = r.integer();
        for (std::size_t items = r.count(); items > 0 && !r.failed(); --items) {
            // Read into a local first: an assignment evaluates its right side before its left, so
            // one combined line would take the quantity for the gid.
            const std::int64_t gid = r.integer();
            who.loot[gid] = r.integer();
        }
    }
    for (std::size_t n = present ? r.count() : 0; n > 0 && !r.failed(); --n) {
        DealRow deal;
        deal.client = r.text();
        const std::int64_t kind = r.integer();
        // Checked before the cast, so a number outside the accepted range rejects the whole
        // summary rather than becoming an invalid DealKind.
        if (kind < 0 || kind > static_cast<std::int64_t>(DealKind::mixed)) return false;
        deal.kind = static_cast<DealKind>(kind);
        deal.fee = r.integer();
        deal.settled_at = r.opt_real();
        if (r.flag()) deal.note = r.text();
        rows.deals.push_back(std::move(deal));
    }
    return r.ok();
}

// Two lists, the second with a list of players inside each item, and the fight count last.
std::vector<std::uint8_t> encode(const TotalsRows* rows) {
    Writer w(rows != nullptr);
    if (rows == nullptr) return w.take();
    w.count(rows->players.size());
    for (const auto& [identity, p] : rows->players) {
        w.text(identity);
        w.text(p.name);
        w.integer(p.kamas);
        w.integer(p.xp);
        w.integer(p.fights);
        w.flag(p.is_player);
        w.integer(p.items);
    }
    w.count(rows->items.size());
    for (const auto& [gid, item] : rows->items) {
        w.integer(gid);
        w.integer(item.total);
        w.count(item.per_player.size());
        for (const auto& [who, quantity] : item.per_player) {
            w.text(who);
            w.integer(quantity);
        }
    }
    w.integer(rows->fights);
    return w.take();
}

bool decode(std::span<const std::uint8_t> bytes, TotalsRows& rows, bool& present) {
    Reader r(bytes);
    present = r.present();
    for (std::size_t n = present ? r.count() : 0; n > 0 && !r.failed(); --n) {
        PlayerTotals& p = rows.players[r.text()];
        p.name = r.text();
        p.kamas = r.integer();
        p.xp = r.integer();
        p.fights = r.integer();
        p.is_player = r.flag();
        p.items = r.integer();
    }
    for (std::size_t n = present ? r.count() : 0; n > 0 && !r.failed(); --n) {
        const std::int64_t gid = r.integer();
        ItemTotals& item = rows.items[gid];
        // The gid is stored once, as the map key, and copied back into the item here.
        item.gid = gid;
        item.total = r.integer();
        for (std::size_t players = r.count(); players > 0 && !r.failed(); --players) {
            std::string who = r.text();
            item.per_player[std::move(who)] = r.integer();
        }
    }
    // Guarded because an absent summary has no bytes left, and reading one would turn a valid blob
    // into a failed one.
    if (present) rows.fights = r.integer();
    return r.ok();
}

// Level and last fight time are optional and each takes a flag byte, so an unknown value does not
// come back as zero.
std::vector<std::uint8_t> encode(const std::map<std::string, PlayerSeen>* rows) {
    Writer w(rows != nullptr);
    if (rows == nullptr) return w.take();
    w.count(rows->size());
    for (const auto& [name, seen] : *rows) {
        w.text(name);
        w.opt_integer(seen.level);
        w.integer(seen.fights);
        w.opt_real(seen.last_fight_at);
    }
    return w.take();
}

bool decode(std::span<const std::uint8_t> bytes, std::map<std::string, PlayerSeen>& rows, bool& present) {
    Reader r(bytes);
    present = r.present();
    for (std::size_t n = present ? r.count() : 0; n > 0 && !r.failed(); --n) {
        PlayerSeen& seen = rows[r.text()];
        seen.level = r.opt_integer();
        seen.fights = r.integer();
        seen.last_fight_at = r.opt_real();
    }
    return r.ok();
}

std::vector<std::uint8_t> encode(const SessionFigures* rows) {
    Writer w(rows != nullptr);
    if (rows == nullptr) return w.take();
    w.integer(rows->fights);
    w.integer(rows->seconds);
    w.integer(rows->loot_lines);
    return w.take();
}

// Three integers in fixed order with no count before them; when absent, rows is left as the caller
// passed it.
bool decode(std::span<const std::uint8_t> bytes, SessionFigures& rows, bool& present) {
    Reader r(bytes);
    present = r.present();
    if (present) {
        rows.fights = r.integer();
        rows.seconds = r.integer();
        rows.loot_lines = r.integer();
    }
    return r.ok();
}

// Both queries must see the same state of the database, which is why the caller's transaction has
// to surround them. A key in sessions but not in fresh needs computing from the fights; a key in
// kept but not in sessions belongs to a session that has no fights any more.
Stored read(sqlite::Connection& db, Kind kind) {
    Stored stored;
    // DISTINCT folds all null session ids into one row, so NO_SESSION is added once for them
    // however many such fights exist.
    auto sessions = db.prepare("SELECT DISTINCT session_id FROM fight");
    while (sessions.step()) stored.sessions.push_back(sessions.is_null(0) ? NO_SESSION : sessions.int64(0));
    auto rows = db.prepare("SELECT session_key, fresh, rows FROM summary WHERE kind = ?");
    rows.bind(1, static_cast<std::int64_t>(kind));
    while (rows.step()) {
        stored.kept.push_back(rows.int64(0));
        // A stale row is listed in kept but its blob is not loaded, since its content is out of
        // date.
        if (rows.int64(1) == 1) stored.fresh[rows.int64(0)] = rows.blob(2);
    }
    return stored;
}

// Opens no transaction itself. The caller's must also cover the reading of the fights, or a change
// made in between would be hidden under a row marked fresh. Removal comes second, so a key given
// in both arguments ends up deleted.
void write(sqlite::Connection& db, Kind kind, const std::map<std::int64_t, std::vector<std::uint8_t>>& rows,
           const std::vector<std::int64_t>& gone) {
    // A stale row already holding this key is overwritten in place and marked fresh again, so the
    // primary key never conflicts.
    auto upsert = db.prepare(
        "INSERT INTO summary (session_key, kind, fresh, rows) VALUES (?, ?, 1, ?)"
        " ON CONFLICT (session_key, kind) DO UPDATE SET fresh = 1, rows = excluded.rows");
    for (const auto& [key, bytes] : rows) {
        upsert.bind_all(key, static_cast<std::int64_t>(kind), bytes);
        upsert.run();
    }
    auto remove = db.prepare("DELETE FROM summary WHERE session_key = ? AND kind = ?");
    for (const std::int64_t key : gone) {
        remove.bind_all(key, static_cast<std::int64_t>(kind));
        remove.run();
    }
}

}  // namespace tallywick::storage::detail::summary
