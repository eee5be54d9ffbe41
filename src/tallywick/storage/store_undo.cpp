// Recording what a one-click action changed, and putting it back (undo.h).
#include "tallywick/storage/store.h"

namespace tallywick::storage {
namespace {

// Whether the table's rowid is one of its columns (an INTEGER PRIMARY KEY): SELECT * then holds it.
// Otherwise (a deal's key is the session and the client) it is read and written back on its own, so
// that a row comes back where it was and the rows read back in the same order.
bool rowid_is_a_column(sqlite::Connection& db, const std::string& table) {
    auto keys = db.prepare("SELECT COUNT(*), MAX(type = 'INTEGER') FROM pragma_table_info(?) WHERE pk > 0");
    keys.bind(1, table);
    return keys.step() && keys.int64(0) == 1 && keys.int64(1) == 1;
}

// The columns of a row as read and written: the rowid first where it is not a column, then the
// table's columns in declared order.
std::string columns_of(sqlite::Connection& db, const std::string& table) {
    auto info = db.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    info.bind(1, table);
    std::string list = rowid_is_a_column(db, table) ? "" : "rowid";
    while (info.step()) list += (list.empty() ? "\"" : ", \"") + info.text(0) + "\"";
    return list;
}

RowImage read_rows(sqlite::Connection& db, const RowScope& scope) {
    auto select = db.prepare("SELECT " + columns_of(db, scope.table) + " FROM " + scope.table + " WHERE " + scope.where +
                             " ORDER BY rowid");
    for (std::size_t i = 0; i < scope.values.size(); ++i) select.bind(static_cast<int>(i) + 1, scope.values[i]);
    RowImage image;
    const int columns = select.column_count();
    while (select.step()) {
        std::vector<sqlite::Value> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) row.push_back(select.value(c));
        image.rows.push_back(std::move(row));
    }
    return image;
}

}  // namespace

namespace scopes {

RowScope deal(std::int64_t session_id, const std::string& client_name) {
    return {"deal", "session_id = ? AND client_name = ?", {session_id, client_name}};
}

RowScope exclusion(std::int64_t item_gid) { return {"item_exclusion", "item_gid = ?", {item_gid}}; }

RowScope packs_of(const std::string& client_name) { return {"fight_pack", "client_name = ?", {client_name}}; }

RowScope pack_movement(std::int64_t movement_id) { return {"fight_pack", "id = ?", {movement_id}}; }

std::vector<RowScope> session(std::int64_t session_id) {
    // In the order rows refer to one another: written back in this order, removed in the other.
    const std::string of_its_fights = "fight_id IN (SELECT id FROM fight WHERE session_id = ?)";
    return {{"session", "id = ?", {session_id}},
            {"fight", "session_id = ?", {session_id}},
            {"fighter", of_its_fights, {session_id}},
            {"loot", of_its_fights, {session_id}},
            {"deal", "session_id = ?", {session_id}}};
}

}  // namespace scopes

Change Store::record_change(std::vector<RowScope> scope, const std::function<void()>& action) {
    std::lock_guard lock(mutex_);
    auto& conn = db();
    // The write lock from the start: nothing another program writes comes between the readings.
    sqlite::Transaction tx(conn);
    Change change;
    change.scope = std::move(scope);
    for (const auto& one : change.scope) change.before.push_back(read_rows(conn, one));
    action();
    for (const auto& one : change.scope) change.after.push_back(read_rows(conn, one));
    tx.commit();
    return change;
}

void Store::put_back(const Change& change, bool undo) {
    const auto& now = undo ? change.after : change.before;
    const auto& then = undo ? change.before : change.after;
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    for (std::size_t i = 0; i < change.scope.size(); ++i) {
        if (read_rows(conn, change.scope[i]) != now[i]) throw ChangedSince();
    }
    // Rows that refer to others come after them in the scopes: removed first, written back last.
    for (std::size_t i = change.scope.size(); i-- > 0;) {
        const RowScope& one = change.scope[i];
        auto remove = conn.prepare("DELETE FROM " + one.table + " WHERE " + one.where);
        for (std::size_t v = 0; v < one.values.size(); ++v) remove.bind(static_cast<int>(v) + 1, one.values[v]);
        remove.run();
    }
    for (std::size_t i = 0; i < change.scope.size(); ++i) {
        if (then[i].rows.empty()) continue;
        const std::string& table = change.scope[i].table;
        const std::size_t columns = then[i].rows.front().size();
        std::string marks;
        for (std::size_t c = 0; c < columns; ++c) marks += c == 0 ? "?" : ", ?";
        auto insert = conn.prepare("INSERT INTO " + table + " (" + columns_of(conn, table) + ") VALUES (" + marks + ")");
        for (const auto& row : then[i].rows) {
            for (std::size_t c = 0; c < row.size(); ++c) insert.bind(static_cast<int>(c) + 1, row[c]);
            insert.run();
        }
    }
    tx.commit();
}

}  // namespace tallywick::storage
