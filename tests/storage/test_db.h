// Direct access to a database file beside the Store, for setting up states that the Store's own
// operations cannot produce (rows of earlier versions, copies stored before duplicates were refused)
// and for reading what it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tallywick/storage/sqlite.h"

namespace tallywick::test {

inline storage::sqlite::Connection open_raw(const std::string& path) {
    storage::sqlite::Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3_busy_timeout(db.handle(), 5000);
    db.exec("PRAGMA foreign_keys = ON");
    return db;
}

// The single integer a query returns.
inline std::int64_t scalar(storage::sqlite::Connection& db, const std::string& sql) {
    auto select = db.prepare(sql);
    select.step();
    return select.int64(0);
}

// Every row of a query, each row's columns as text ("NULL" for null), one string per row.
inline std::vector<std::string> rows(storage::sqlite::Connection& db, const std::string& sql) {
    auto select = db.prepare(sql);
    std::vector<std::string> out;
    const int columns = select.column_count();
    while (select.step()) {
        std::string line;
        for (int c = 0; c < columns; ++c) {
            if (c > 0) line += "|";
            line += select.is_null(c) ? "NULL" : select.text(c);
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace tallywick::test
