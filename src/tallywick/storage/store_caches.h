// What the accounts and the role inference remember between calls, and how they learn what changed
// since.
//
// The window asks for the pending debts after every fight and for the pack alerts every 2 s, and the
// role inference reads every player appearance after every stored fight. Computed from scratch, each
// reads the whole history (hundreds of milliseconds at a few hundred sessions), while one fight
// changes one session, one fight and a handful of names. So temporary triggers (on this connection
// only, never written to the file) note every session whose fights, fighters, loot or deals a write
// touched, every fight whose row or fighters changed, every fighter name whose fights changed, and any
// change of the item cache; each cache takes its notes and recomputes only what they name. A write by
// another connection cannot be seen by the triggers: it shows in SQLite's data_version, and the caches
// then start over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tallywick/storage/records.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/sqlite.h"
#include "tallywick/storage/store.h"

namespace tallywick::storage {

struct Store::AccountCaches {
    // pending: the clients still owing, per session, built with these judgements.
    struct Pending {
        bool valid = false;
        std::int64_t data_version = 0;
        std::set<std::string> self;
        std::set<std::int64_t> excluded;
        std::map<std::int64_t, std::vector<ClientRecord>> owing;  // by session id
    } pending;

    // The named player rows of every fight, for the role inference after each stored fight.
    struct Appearances {
        bool valid = false;
        std::int64_t data_version = 0;
        struct Fight {
            std::string flow_label;
            roles::FightPlayers players;
        };
        std::map<std::int64_t, Fight> fights;  // by fight id
        // The fights above counted per flow label: a new fight is added; a fight changed or removed
        // has them counted again.
        std::map<std::string, roles::FlowCounts> flows;
    } appearances;

    // Wins counted against packs: name -> (since, count).
    struct Wins {
        std::int64_t data_version = -1;
        std::map<std::string, std::pair<double, std::int64_t>> counts;
    } wins;
};

namespace changes {

// Creates the temporary tables and triggers on `db` (idempotent).
void watch(sqlite::Connection& db);

// SQLite's counter of commits by other connections.
std::int64_t data_version(sqlite::Connection& db);

// The sessions touched since the last call, and whether the item cache changed; forgets them.
struct SessionChanges {
    std::vector<std::int64_t> sessions;
    bool items = false;
};
SessionChanges take_sessions(sqlite::Connection& db);

// The fights whose row or fighter rows changed since the last call; forgets them.
std::vector<std::int64_t> take_fights(sqlite::Connection& db);

// The fighter names whose fights changed since the last call; forgets them.
std::vector<std::string> take_names(sqlite::Connection& db);

}  // namespace changes
}  // namespace tallywick::storage
