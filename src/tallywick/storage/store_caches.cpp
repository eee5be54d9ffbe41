#include "tallywick/storage/store_caches.h"

#include <string>
#include <type_traits>

namespace tallywick::storage::changes {
namespace {

// Each note is written only when missing, rather than by INSERT OR IGNORE: inside a trigger the
// conflict clause of the statement that fired it (an upsert, an INSERT OR REPLACE) overrides the
// trigger's own, and a repeated note would then fail the user's write.
// Fights of no session are noted as session 0 (detail::NO_SESSION).
std::string note_session(const std::string& session_expression) {
    return "INSERT INTO changed_session SELECT s FROM (SELECT (" + session_expression +
           ") AS s) WHERE s IS NOT NULL AND NOT EXISTS (SELECT 1 FROM changed_session WHERE session_id = s);\n";
}

// The session of a row that holds its session id.
std::string note_session_column(const std::string& column) {
    return note_session("SELECT COALESCE(" + column + ", 0)");
}

std::string note_name(const std::string& name_expression) {
    return "INSERT INTO changed_name SELECT " + name_expression + " WHERE " + name_expression +
           " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM changed_name WHERE name = " + name_expression + ");\n";
}

// `names` selects one column n.
std::string note_names(const std::string& names) {
    return "INSERT INTO changed_name SELECT DISTINCT n FROM (" + names +
           ") WHERE n IS NOT NULL AND NOT EXISTS (SELECT 1 FROM changed_name WHERE name = n);\n";
}

std::string note_fight(const std::string& fight_expression) {
    return "INSERT INTO changed_fight SELECT " + fight_expression + " WHERE NOT EXISTS (SELECT 1 FROM changed_fight WHERE fight_id = " +
           fight_expression + ");\n";
}

// The session of a fighter row's fight, as the ledger joins it.
std::string session_of_fighter(const std::string& row) {
    return "SELECT COALESCE(f.session_id, 0) FROM main.fight f WHERE f.id = " + row + ".fight_id";
}

// The session of a loot row: through its fighter row, as the ledger joins it.
std::string session_of_loot(const std::string& row) {
    return "SELECT COALESCE(f.session_id, 0) FROM main.fighter x JOIN main.fight f ON f.id = x.fight_id WHERE x.id = " + row +
           ".fighter_pk";
}

std::string trigger(const std::string& name, const std::string& event, const std::string& body) {
    return "CREATE TEMP TRIGGER IF NOT EXISTS " + name + " AFTER " + event + " BEGIN\n" + body + "END;\n";
}

// Temporary objects live with this connection only: nothing here reaches the database file, and a
// database opened by an older version is not altered.
std::string watch_sql() {
    const std::string fighters_of = "SELECT name AS n FROM main.fighter WHERE fight_id = ";
    const std::string note_items = "INSERT INTO changed_items SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM changed_items);\n";
    std::string sql =
        "CREATE TEMP TABLE IF NOT EXISTS changed_session (session_id INTEGER PRIMARY KEY);\n"
        "CREATE TEMP TABLE IF NOT EXISTS changed_name (name TEXT PRIMARY KEY) WITHOUT ROWID;\n"
        "CREATE TEMP TABLE IF NOT EXISTS changed_items (flag INTEGER PRIMARY KEY);\n"
        "CREATE TEMP TABLE IF NOT EXISTS changed_fight (fight_id INTEGER PRIMARY KEY);\n";
    sql += trigger("fight_inserted", "INSERT ON main.fight", note_session_column("NEW.session_id") + note_fight("NEW.id"));
    sql += trigger("fight_deleted", "DELETE ON main.fight",
                   note_session_column("OLD.session_id") + note_names(fighters_of + "OLD.id") + note_fight("OLD.id"));
    sql += trigger("fight_updated", "UPDATE ON main.fight",
                   note_session_column("OLD.session_id") + note_session_column("NEW.session_id") +
                       note_names(fighters_of + "OLD.id") + note_names(fighters_of + "NEW.id") + note_fight("OLD.id") +
                       note_fight("NEW.id"));
    sql += trigger("fighter_inserted", "INSERT ON main.fighter",
                   note_session(session_of_fighter("NEW")) + note_name("NEW.name") + note_fight("NEW.fight_id"));
    sql += trigger("fighter_deleted", "DELETE ON main.fighter",
                   note_session(session_of_fighter("OLD")) + note_name("OLD.name") + note_fight("OLD.fight_id"));
    sql += trigger("fighter_updated", "UPDATE ON main.fighter",
                   note_session(session_of_fighter("OLD")) + note_session(session_of_fighter("NEW")) +
                       note_name("OLD.name") + note_name("NEW.name") + note_fight("OLD.fight_id") +
                       note_fight("NEW.fight_id"));
    sql += trigger("loot_inserted", "INSERT ON main.loot", note_session(session_of_loot("NEW")));
    sql += trigger("loot_deleted", "DELETE ON main.loot", note_session(session_of_loot("OLD")));
    sql += trigger("loot_updated", "UPDATE ON main.loot",
                   note_session(session_of_loot("OLD")) + note_session(session_of_loot("NEW")));
    sql += trigger("deal_inserted", "INSERT ON main.deal", note_session_column("NEW.session_id"));
    sql += trigger("deal_deleted", "DELETE ON main.deal", note_session_column("OLD.session_id"));
    sql += trigger("deal_updated", "UPDATE ON main.deal", note_session_column("OLD.session_id") + note_session_column("NEW.session_id"));
    sql += trigger("item_inserted", "INSERT ON main.item", note_items);
    sql += trigger("item_deleted", "DELETE ON main.item", note_items);
    sql += trigger("item_updated", "UPDATE ON main.item", note_items);
    return sql;
}

}  // namespace

void watch(sqlite::Connection& db) {
    db.exec(watch_sql().c_str());
}

std::int64_t data_version(sqlite::Connection& db) {
    auto pragma = db.prepare("PRAGMA data_version");
    pragma.step();
    return pragma.int64(0);
}

namespace {

// Every note of one table (its only column), forgotten once read.
template <class T>
std::vector<T> take(sqlite::Connection& db, const std::string& table) {
    std::vector<T> notes;
    auto select = db.prepare("SELECT * FROM temp." + table);
    while (select.step()) {
        if constexpr (std::is_same_v<T, std::string>) {
            notes.push_back(select.text(0));
        } else {
            notes.push_back(select.int64(0));
        }
    }
    db.exec(("DELETE FROM temp." + table).c_str());
    return notes;
}

}  // namespace

SessionChanges take_sessions(sqlite::Connection& db) {
    SessionChanges out;
    out.items = !take<std::int64_t>(db, "changed_items").empty();
    out.sessions = take<std::int64_t>(db, "changed_session");
    return out;
}

std::vector<std::int64_t> take_fights(sqlite::Connection& db) {
    return take<std::int64_t>(db, "changed_fight");
}

std::vector<std::string> take_names(sqlite::Connection& db) {
    return take<std::string>(db, "changed_name");
}

}  // namespace tallywick::storage::changes
