// Taking back a one-click action: the rows it changed, as they were before it and as it left it.
//
// An action that changes what is billed (a client ticked paid, an item left to the clients, a pack
// reset, a session deleted) names the rows it may touch as scopes: a table and a condition of this
// program's own (its values bound). Store::record_change reads them, runs the action, reads them again,
// in one transaction. Store::put_back writes them back as they were (undo) or as the action left them
// (redo), in one transaction too, and only when every one of them is still as the other side of the
// change has it: capture and other programs write the same file, and a row changed since is never
// half restored. Rows are compared and restored whole, every column, so a row's id comes back with it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tallywick/storage/sqlite.h"

namespace tallywick::storage {

// The rows of `table` that `where` selects (a fixed condition of this program, its values bound from
// `values`, in order).
struct RowScope {
    std::string table;
    std::string where;
    std::vector<sqlite::Value> values;
};

// The rows of one scope, every column, in rowid order.
struct RowImage {
    std::vector<std::vector<sqlite::Value>> rows;
    friend bool operator==(const RowImage&, const RowImage&) = default;
};

// What an action changed: per scope, the rows before and after it.
struct Change {
    std::vector<RowScope> scope;
    std::vector<RowImage> before;
    std::vector<RowImage> after;
    // Whether the action changed nothing in its scopes.
    bool empty() const { return before == after; }
};

// put_back refused: a row of the change is no longer as the change has it.
class ChangedSince : public std::runtime_error {
public:
    ChangedSince() : std::runtime_error("the rows this action changed were changed since") {}
};

// The scopes of the actions that can be taken back.
namespace scopes {
// One client's deal in one session (ticking paid, a pending debt marked paid).
RowScope deal(std::int64_t session_id, const std::string& client_name);
// An item left to the clients, or owed again.
RowScope exclusion(std::int64_t item_gid);
// Every pack movement of one client (a reset adds one).
RowScope packs_of(const std::string& client_name);
// One pack movement (deleted).
RowScope pack_movement(std::int64_t movement_id);
// A session with everything its deletion removes: its fights with their fighters and loot, its deals.
std::vector<RowScope> session(std::int64_t session_id);
}  // namespace scopes

}  // namespace tallywick::storage
