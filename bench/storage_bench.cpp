// Costs of the database layer, each against a baseline measured in the same run.
//
//   storage_bench FOLDER [SECTION]   writes its database files into FOLDER (which must exist) and prints
//   (every section, or only the one named):
//   - add_fight: realistic fights stored one transaction each (WAL, file on disk), against inserting the
//     same rows in one transaction for all, the floor for this schema;
//   - list_fights(limit 200) and fight_detail with 100 000 fights stored, against 1 000;
//   - apply_inference with 10 000 fights stored, against 1 000 and against one add_fight;
//   - ledger (one session; all sessions first, after one more fight and unchanged), pending and totals
//     with 500 sessions and 100 000 fights,
//     against 50 sessions and 10 000 fights; pack_alerts with nobody on a pack and with 50 clients on one;
//   - search_fights (a name, an item label, two words) with 100 000 fights, against 10 000, in processor
//     time: the first search after a write (the terms gathered again) and the same search again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <time.h>

#include "sample_fights.h"
#include "tallywick/storage/roles.h"
#include "tallywick/storage/store.h"

using namespace tallywick;
using recognition::FightRecord;

namespace {

// Base of the generated times, in seconds. The fight makers and the sessions of fill both count
// sixty seconds per fight from here, so a session's span covers the fights put in it.
constexpr double T = 1700000000.0;

// Wall-clock seconds from a monotonic clock, so a change of the system time during the run cannot
// distort them. Waiting for the disk counts, unlike in cpu_seconds_of.
double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median time of `runs` runs.
double median_of(int runs, const std::function<void()>& work) {
    // `runs` must be at least 1, as the middle element of an empty vector would be read otherwise.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds_of(work));
    std::sort(times.begin(), times.end());
    // With 21 runs this is index 10, the true middle; an even count would give the upper of the
    // two middle values. A few slow runs, such as a first one on an unfilled cache, do not move
    // it.
    return times[times.size() / 2];
}

// Gives the path of a database that does not exist yet. The write-ahead log and shared-memory
// files go too, since SQLite could otherwise find the log of an earlier run beside the new file.
// Removing a missing file is no error. Nothing may have the database open at this moment.
std::string fresh(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return path;
}

// Builds the array text by hand: {-1, -2} gives "[-1, -2]", and no monsters give "[]".
std::string monsters_json(const std::vector<std::int64_t>& monsters) {
    std::string out = "[";
    for (std::size_t i = 0; i < monsters.size(); ++i)
        out += (i > 0 ? ", " : "") + std::to_string(monsters[i]);
    return out + "]";
}

// The rows add_fight writes, without its duplicate check, all in the caller's transaction.
void insert_rows(storage::sqlite::Connection& db, const FightRecord& r, std::int64_t session_id) {
    // The bound values follow the order of the column list, so a column added to one must be added
    // at the same place in the other. This statement is prepared anew for each fight, which is
    // part of the measured floor.
    db.prepare(
          "INSERT INTO fight (session_id, source_client, flow_label, fight_uid, fingerprint, started_at,"
          " ended_at, duration_s, map_id, fight_type, contain_boss, reward_rate, monsters_json, raw_payload)"
          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind_all(session_id, r.source_client, r.flow_label, r.fight_uid, r.fingerprint(), r.started_at,
                  r.ended_at, r.duration_s, r.map_id, r.fight_type, r.contain_boss, r.reward_rate,
                  monsters_json(r.monsters), r.raw)
        .run();
    // Read before any fighter is inserted, because the next insert on this connection replaces the
    // last rowid.
    const std::int64_t fight_id = db.last_insert_rowid();
    // Prepared once per fight and run again for each fighter; the loot statement below is shared
    // by the lines of every fighter in the same way.
    auto fighter = db.prepare(
        "INSERT INTO fighter (fight_id, fighter_id, name, level, breed_id, team, outcome, xp, kamas,"
        " is_player)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto loot = db.prepare("INSERT INTO loot (fight_id, fighter_pk, item_gid, quantity) VALUES (?, ?, ?, ?)");
    for (const auto& f : r.fighters) {
        fighter
            .bind_all(fight_id, f.fighter_id, f.name, f.level, f.breed_id, f.team, to_string(f.outcome), f.xp, f.kamas,
                      f.is_player)
            .run();
        // The fighter's own row number, which its loot lines refer to. It has to be kept before
        // the loop, as the first loot insert changes the last rowid.
        const std::int64_t pk = db.last_insert_rowid();
        for (const auto& line : f.loot) loot.bind_all(fight_id, pk, line.item_gid, line.quantity).run();
    }
}

// A database holding `count` fights made by `make`, `per_session` to a session, written in one
// transaction (the schema comes from opening a Store on it first).
void fill(const std::string& path, int count, int per_session, const std::function<FightRecord(int)>& make) {
    // Closed again before the raw connection opens the file. That connection has no create flag,
    // so it would fail if the file were not there already.
    storage::Store(path).close();
    storage::sqlite::Connection db(path, SQLITE_OPEN_READWRITE);
    // SQLite ignores this setting inside a transaction, and it holds for one connection, so it has
    // to come before the transaction begins.
    db.exec("PRAGMA foreign_keys = ON");
    storage::sqlite::Transaction tx(db);
    std::int64_t session = 0;
    for (int i = 0; i < count; ++i) {
        // A new session begins at every multiple of per_session, which must not be zero. With 100
        // to a session, fight 100 opens the second one, running from T + 6000 to T + 12000. The
        // last session gets the end of a full one even when `count` leaves it shorter.
        if (i % per_session == 0) {
            db.prepare("INSERT INTO session (name, started_at, ended_at) VALUES ('s', ?, ?)")
                .bind_all(T + i * 60.0, T + (i + per_session) * 60.0)
                .run();
            // Kept for the fights that follow, as insert_rows moves the last rowid on with each
            // row.
            session = db.last_insert_rowid();
        }
        insert_rows(db, make(i), session);
    }
    tx.commit();
}

// Depends on the index alone, so fill and bench_add_fight can ask for fight i and get the time
// that belongs to it.
FightRecord realistic(int i) {
    return test::sample_fight(i, T + i * 60.0);
}

// Stores the same 1 000 records by two routes in two databases, then offers them a second time to
// the one written by add_fight.
void bench_add_fight(const std::string& folder) {
    constexpr int FIGHTS = 1000;
    std::vector<FightRecord> records;
    // Made before any clock starts, so that generating the fights is not counted on either side.
    for (int i = 0; i < FIGHTS; ++i) records.push_back(realistic(i));

    const std::string floor_path = fresh(folder, "floor.db");
    // Creates the schema outside the timed part, as the Store for add_fight is also opened before
    // its timing.
    storage::Store(floor_path).close();
    const double floor = seconds_of([&] {
        storage::sqlite::Connection db(floor_path, SQLITE_OPEN_READWRITE);
        db.exec("PRAGMA foreign_keys = ON");
        storage::sqlite::Transaction tx(db);
        // The first row of an empty table gets rowid 1, which is the session id passed to
        // insert_rows on the next line.
        db.exec("INSERT INTO session (name, started_at) VALUES ('s', 0)");
        for (const auto& r : records) insert_rows(db, r, 1);
        // Inside the timed part, since the commit is where the transaction becomes durable and its
        // cost belongs to the floor.
        tx.commit();
    });

    storage::Store store(fresh(folder, "add.db"));
    const std::int64_t session = store.start_session("bench");
    // Seconds for the whole batch, not for one fight. A total of 2 s over 1 000 fights prints as
    // 500 fights/s and 2 ms a fight.
    const double each = seconds_of([&] {
        for (const auto& r : records) store.add_fight(r, session);
    });
    std::printf("add_fight, one transaction each:   %8.1f fights/s  (%.3f ms a fight)\n", FIGHTS / each,
                each / FIGHTS * 1e3);
    std::printf("same rows, one transaction for all:%8.1f fights/s  (%.3f ms a fight)\n", FIGHTS / floor,
                floor / FIGHTS * 1e3);
    // Both totals cover the same number of fights, so dividing them gives the ratio per fight
    // directly.
    std::printf("ratio add_fight / floor:           %8.1f\n", each / floor);

    // The same storage with the duplicate check finding each fight: what a replayed file costs.
    const double again = seconds_of([&] {
        // Relies on the loop timed above having stored these very records in this session.
        for (const auto& r : records) store.add_fight(r, session);
    });
    std::printf("add_fight of a stored fight:       %8.3f ms (refused as a duplicate)\n",
                again / FIGHTS * 1e3);
}

void bench_reads(const std::string& folder) {
    struct Size {
        int fights;
        // Times are kept in seconds and multiplied by 1e3 when printed; the other Size structs do
        // the same.
        double list_all = 0, list_session = 0, detail = 0;
    } sizes[] = {{1000}, {100000}};
    for (auto& size : sizes) {
        const std::string path = fresh(folder, "reads" + std::to_string(size.fights) + ".db");
        // One hundred fights to a session make 10 sessions in the small database and 1 000 in the
        // large one. The limit of 200 is therefore filled by the list over all sessions, while one
        // session has at most 100 fights to give.
        fill(path, size.fights, 100, realistic);
        storage::Store store(path);
        const auto session = store.list_sessions().front().id;
        store.upsert_maps({{88080896, -30, -54, 450, "Champs"}});
        // A fixed seed, so that repeated runs of the program ask for the same fights.
        std::mt19937 rng(7);
        // The database was filled from empty, so its fight ids run from 1 to size.fights and each
        // id drawn exists.
        std::uniform_int_distribution<std::int64_t> any(1, size.fights);
        size.list_all = median_of(21, [&] { store.list_fights(std::nullopt, 200); });
        size.list_session = median_of(21, [&] { store.list_fights(session, 200); });
        // One lookup is short, so a run makes 100 of them and the median is divided by 100 to get
        // the time of one. The generator goes on from run to run, which spreads the lookups over
        // the history instead of repeating the same ids.
        size.detail = median_of(21,
                                [&] {
                                    for (int i = 0; i < 100; ++i) store.fight_detail(any(rng));
                                }) /
                      100;
    }
    // Binds the two entries in the order they are declared, smaller history first. A third size
    // would not compile here, and swapping the two would invert the printed ratios.
    const auto& [small, large] = sizes;
    std::printf("%-38s %10s %10s %7s\n", "", "1 000", "100 000", "ratio");
    std::printf("%-38s %8.3fms %8.3fms %7.1f\n", "list_fights(all sessions, limit 200)", small.list_all * 1e3,
                large.list_all * 1e3, large.list_all / small.list_all);
    std::printf("%-38s %8.3fms %8.3fms %7.1f\n", "list_fights(one session, limit 200)",
                small.list_session * 1e3, large.list_session * 1e3, large.list_session / small.list_session);
    std::printf("%-38s %8.3fms %8.3fms %7.1f\n", "fight_detail", small.detail * 1e3, large.detail * 1e3,
                large.detail / small.detail);
}

// Fights of a real history for the inference: the leveller on every fight, one to three of sixty
// clients, a new connection (flow) every 300 fights.
FightRecord with_roles(int i) {
    std::vector<recognition::FighterResult> fighters{test::player(5300000001, "Tallyra", 200, 0)};
    const int clients = 1 + i % 3;
    for (int c = 0; c < clients; ++c) {
        // The first client stays the same for seven fights in a row. The offsets 0, 17 and 34
        // differ modulo 60, so no client appears twice in one fight: fight 17 has three clients,
        // numbers 2, 19 and 36.
        const int who = (i / 7 + c * 17) % 60;
        fighters.push_back(test::player(5300000100 + who, "Client" + std::to_string(who), 20 + who, i % 50,
                                        {{1000 + i % 300, 1}}));
    }
    fighters.push_back(test::monster(-1));
    // The port rises by one every 300 fights: fights 0 to 299 have 50000, fight 300 has 50001.
    // bench_inference puts 300 fights in a session, so in the filled part a new connection and a
    // new session begin together.
    return test::fight(T + i * 60.0, std::move(fighters), "pc-1",
                       "10.0.0.2:" + std::to_string(50000 + i / 300));
}

void bench_inference(const std::string& folder) {
    struct Size {
        int fights;
        double apply = 0, read = 0, decide = 0, add = 0;
    } sizes[] = {{1000}, {10000}};
    for (auto& size : sizes) {
        const std::string path = fresh(folder, "roles" + std::to_string(size.fights) + ".db");
        // One fight short of the size, because the add_fight timed below brings the history to its
        // full count.
        fill(path, size.fights - 1, 300, with_roles);
        storage::Store store(path);
        // Not timed: it applies the roles of the filled history once, so that the measured calls
        // do not include that first pass.
        storage::roles::apply_inference(store);
        // The service's order: store the fight, then infer again over the whole history.
        size.add = seconds_of([&] { store.add_fight(with_roles(size.fights - 1)); });
        size.apply = median_of(5, [&] { storage::roles::apply_inference(store); });
        std::vector<storage::Appearance> appearances;
        // Also fills `appearances` for the next measurement; infer would work on an empty list if
        // the two were swapped.
        size.read = median_of(5, [&] { appearances = store.player_appearances(); });
        size.decide = median_of(5, [&] { storage::roles::infer(appearances); });
    }
    const auto& [small, large] = sizes;
    std::printf("%-38s %10s %10s %7s\n", "", "1 000", "10 000", "ratio");
    std::printf("%-38s %8.3fms %8.3fms %7.1f\n", "apply_inference", small.apply * 1e3, large.apply * 1e3,
                large.apply / small.apply);
    std::printf("%-38s %8.3fms %8.3fms %7.1f\n", "  of which player_appearances", small.read * 1e3,
                large.read * 1e3, large.read / small.read);
    std::printf("%-38s %8.3fms %8.3fms %7.1f\n", "  of which infer", small.decide * 1e3, large.decide * 1e3,
                large.decide / small.decide);
    std::printf("%-38s %8.3fms %8.3fms\n", "add_fight of the same fight", small.add * 1e3, large.add * 1e3);
    std::printf("%-38s %8.1f %10.1f\n", "ratio apply_inference / add_fight", small.apply / small.add,
                large.apply / large.add);
}

// An evening's fight for the accounts: the leveller and one to three of sixty clients, each with two
// loot lines, and two monsters.
FightRecord with_clients(int i) {
    std::vector<recognition::FighterResult> fighters{test::player(5300000001, "Tallyra", 200, 0)};
    const int clients = 1 + i % 3;
    for (int c = 0; c < clients; ++c) {
        const int who = (i / 7 + c * 17) % 60;
        // Fight 17 gives its second client, number 19, three of item 1017 and one of item 2018.
        // The second item id cycles through 2000 to 2039, so the item 2000 that bench_accounts
        // excludes does occur in the data.
        auto f = test::player(5300000100 + who, "Client" + std::to_string(who), 20 + who, i % 50,
                              {{1000 + i % 300, 1 + i % 3}, {2000 + (i + c) % 40, 1}});
        // In fights 0, 5, 10 and so on, the clients are marked as having lost; the leveller's
        // outcome is left as it was made.
        if (i % 5 == 0) f.outcome = recognition::Outcome::lost;
        fighters.push_back(std::move(f));
    }
    fighters.push_back(test::monster(-1, 0, {{9000 + i % 20, 1}}));
    fighters.push_back(test::monster(-2));
    return test::fight(T + i * 60.0, std::move(fighters));
}

// The median time of `runs` calls of `measured`, each after `before` (not timed).
double median_after(int runs, const std::function<void()>& before, const std::function<void()>& measured) {
    // `before` runs ahead of every single measurement, not once for the series, because one call
    // of `measured` may already use up the state that `before` prepared.
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        before();
        times.push_back(seconds_of(measured));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The measurements share one store and one growing history, so their order matters: a "same"
// figure relies on the call just before it, and the figure without packs has to come before packs
// are added.
void bench_accounts(const std::string& folder) {
    struct Size {
        int fights, sessions;
        // The endings name the state before each call: "cold" after reopening the database,
        // "fight" after one more stored fight, "same" with nothing changed since the previous
        // call.
        double ledger_one = 0, ledger_all_cold = 0, ledger_all_fight = 0, ledger_all_same = 0, pending_cold = 0, pending_fight = 0, pending_same = 0,
               totals_one = 0, totals_all_cold = 0, totals_all_fight = 0, totals_all_same = 0, alerts_none = 0, alerts_cold = 0, alerts_fight = 0,
               alerts_same = 0;
    } sizes[] = {{10000, 50}, {100000, 500}};
    for (auto& size : sizes) {
        const std::string path = fresh(folder, "accounts" + std::to_string(size.fights) + ".db");
        fill(path, size.fights, size.fights / size.sessions, with_clients);
        // Held by pointer so that `reopen` can replace it. The lambdas below capture the pointer
        // by reference and so reach the current store.
        auto store = std::make_unique<storage::Store>(path);
        store->set_character_role("Tallyra", storage::Role::self);
        store->set_item_excluded(2000);
        const auto sessions = store->list_sessions();
        // Every third session gets a deal, and every sixth a settled client, one number further
        // on. With 50 sessions that makes 17 deals and 9 settled clients.
        for (std::size_t k = 0; k < sessions.size(); k += 3) {
            store->set_deal(sessions[k].id, "Client" + std::to_string(k % 60), storage::DealKind::fee, 1000);
            if (k % 2 == 0) store->set_settled(sessions[k].id, "Client" + std::to_string((k + 1) % 60));
        }
        // A session from the middle of the list; its id stays valid across the reopenings, as it
        // is stored in the database.
        const auto one = sessions[sessions.size() / 2].id;
        // The fights the evening goes on with, stored in the open session between two measured calls.
        int next = size.fights;
        // The index goes on across the four series of 21 calls, so no fight is offered twice. The
        // history therefore ends 84 fights larger than it began, 10 084 for the small one.
        auto one_more_fight = [&] { store->add_fight(with_clients(next++)); };
        auto reopen = [&] {
            // The old store is destroyed first. Assigning the new one directly would open the
            // database a second time while the first was still open.
            store.reset();
            store = std::make_unique<storage::Store>(path);
        };
        size.ledger_one = median_of(21, [&] { store->ledger(one); });
        size.ledger_all_cold = median_after(5, reopen, [&] { store->ledger(); });
        size.ledger_all_fight = median_after(21, one_more_fight, [&] { store->ledger(); });
        // The last call of the series above came after its last fight, so nothing has been written
        // since and even the first run here finds an unchanged history.
        size.ledger_all_same = median_of(21, [&] { store->ledger(); });
        size.pending_cold = median_after(5, reopen, [&] { store->pending(); });
        size.pending_fight = median_after(21, one_more_fight, [&] { store->pending(); });
        size.pending_same = median_of(21, [&] { store->pending(); });
        size.totals_one = median_of(21, [&] { store->totals(one); });
        size.totals_all_cold = median_after(5, reopen, [&] { store->totals(); });
        size.totals_all_fight = median_after(21, one_more_fight, [&] { store->totals(); });
        size.totals_all_same = median_of(21, [&] { store->totals(); });
        // Has to stay ahead of the add_pack loop, as no pack exists up to this point.
        size.alerts_none = median_of(101, [&] { store->pack_alerts(); });
        // Fifty clients each bought a pack halfway through the history.
        for (int c = 0; c < 50; ++c)
            store->add_pack("Client" + std::to_string(c), 1000, 100000, std::nullopt, T + size.fights * 30.0);
        size.alerts_cold = median_after(5, reopen, [&] { store->pack_alerts(); });
        size.alerts_fight = median_after(21, one_more_fight, [&] { store->pack_alerts(); });
        size.alerts_same = median_of(101, [&] { store->pack_alerts(); });
    }
    const auto& [small, large] = sizes;
    std::printf("%-44s %10s %10s %7s\n", "", "10 000/50", "100k/500", "ratio");
    // The ratio is large over small: near 1 means the cost does not grow with the history, near 10
    // that it grows in step with the fights.
    auto line = [](const char* name, double a, double b) {
        std::printf("%-44s %8.3fms %8.3fms %7.1f\n", name, a * 1e3, b * 1e3, b / a);
    };
    line("ledger(one session)", small.ledger_one, large.ledger_one);
    line("ledger(all sessions), first call", small.ledger_all_cold, large.ledger_all_cold);
    line("ledger(all sessions), after one more fight", small.ledger_all_fight, large.ledger_all_fight);
    line("ledger(all sessions), nothing changed", small.ledger_all_same, large.ledger_all_same);
    line("pending, first call", small.pending_cold, large.pending_cold);
    line("pending, after one more fight", small.pending_fight, large.pending_fight);
    line("pending, nothing changed", small.pending_same, large.pending_same);
    line("totals(one session)", small.totals_one, large.totals_one);
    line("totals(all sessions), first call", small.totals_all_cold, large.totals_all_cold);
    line("totals(all sessions), after one more fight", small.totals_all_fight, large.totals_all_fight);
    line("totals(all sessions), nothing changed", small.totals_all_same, large.totals_all_same);
    line("pack_alerts, nobody on a pack", small.alerts_none, large.alerts_none);
    line("pack_alerts, 50 on a pack, first call", small.alerts_cold, large.alerts_cold);
    line("pack_alerts, 50 on a pack, after a fight", small.alerts_fight, large.alerts_fight);
    line("pack_alerts, 50 on a pack, no change", small.alerts_same, large.alerts_same);
    std::printf("%-44s %8.1f %10.1f\n", "ratio pending after a fight / ledger(one)",
                small.pending_fight / small.ledger_one, large.pending_fight / large.ledger_one);
}

// The processor time `work` takes (every thread of the process), in seconds.
double cpu_seconds_of(const std::function<void()>& work) {
    // Time spent waiting for the disk or for a core is not in this clock, so these figures cannot
    // be set against the wall-clock ones of the other sections.
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double start = now();
    work();
    return now() - start;
}

// The same scheme as median_after, with processor time in place of wall-clock time; what `before`
// costs is left out here as well.
double median_cpu(int runs, const std::function<void()>& before, const std::function<void()>& measured) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        before();
        times.push_back(cpu_seconds_of(measured));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The accounts' history (sixty clients, a few hundred items) with its items named: one "Laine de
// Bouftou" looted in one fight of three hundred, the others "Objet" and their id.
void bench_search(const std::string& folder) {
    struct Search {
        const char* label;
        const char* words;
    };
    // The three entries match the size of the arrays in Size and the bounds of the loops over k; a
    // search added here needs those changed too.
    constexpr Search SEARCHES[] = {{"a name", "Client42"}, {"an item label", "bouftou"}, {"two words", "client7 bouftou"}};
    struct Size {
        int fights, sessions;
        double cold[3] = {}, warm[3] = {};
        std::size_t found[3] = {};
    } sizes[] = {{10000, 50}, {100000, 500}};
    for (auto& size : sizes) {
        const std::string path = fresh(folder, "search" + std::to_string(size.fights) + ".db");
        fill(path, size.fights, size.fights / size.sessions, with_clients);
        storage::Store store(path);
        std::vector<storage::ItemInfo> items;
        // Names 300 ids from each start, which covers the loot ids with_clients produces: 1000 to
        // 1299, 2000 to 2039 and 9000 to 9019. The named one, 1042, comes up when i % 300 is 42,
        // that is in 34 of the first 10 000 fights.
        for (std::int64_t gid : {1000, 2000, 9000}) {
            for (std::int64_t k = 0; k < 300; ++k) {
                items.push_back({gid + k, gid + k == 1042 ? "Laine de Bouftou" : "Objet " + std::to_string(gid + k),
                                 std::nullopt, 1, std::nullopt, std::nullopt});
            }
        }
        store.upsert_items(items);
        store.set_character_role("Tallyra", storage::Role::self);
        for (int k = 0; k < 3; ++k) {
            // A write of the item cache in between: the terms are gathered again.
            size.cold[k] = median_cpu(11, [&] { store.upsert_items({items[static_cast<std::size_t>(k)]}); },
                                      [&] { size.found[k] = store.search_fights(SEARCHES[k].words).fights.size(); });
            // Follows the cold series with no write in between, so the last search there has
            // already prepared what the first run here can use.
            size.warm[k] = median_cpu(11, [] {}, [&] { store.search_fights(SEARCHES[k].words); });
        }
    }
    const auto& [small, large] = sizes;
    std::printf("%-44s %10s %10s %7s\n", "processor time", "10 000", "100 000", "ratio");
    for (int k = 0; k < 3; ++k) {
        // Shows how many fights each size returned, so that a ratio can be read against the amount
        // of results as well as the size of the history.
        const std::string what = std::string(SEARCHES[k].label) + " (" + std::to_string(small.found[k]) + " / " +
                                 std::to_string(large.found[k]) + " found)";
        std::printf("%-44s %8.3fms %8.3fms %7.1f\n", (what + ", after a write").c_str(), small.cold[k] * 1e3,
                    large.cold[k] * 1e3, large.cold[k] / small.cold[k]);
        std::printf("%-44s %8.3fms %8.3fms %7.1f\n", (what + ", again").c_str(), small.warm[k] * 1e3,
                    large.warm[k] * 1e3, large.warm[k] / small.warm[k]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: storage_bench FOLDER [add_fight|reads|inference|accounts|search]\n");
        return 2;
    }
    const std::string folder = argv[1];
    // Empty when no section is named, which `wanted` takes as a request for every one.
    const std::string only = argc == 3 ? argv[2] : "";
    auto wanted = [&only](const char* section) { return only.empty() || only == section; };
    // Each section builds databases under names of its own and takes nothing from the others, so
    // any of them can run alone. The files stay in the folder afterwards, until a later run
    // replaces them.
    if (wanted("add_fight")) {
        std::printf("-- add_fight throughput, 1 000 realistic fights (8 fighters, ~9 loot lines, raw payload)\n");
        bench_add_fight(folder);
    }
    if (wanted("reads")) {
        std::printf("-- reads as the history grows (100 fights a session)\n");
        bench_reads(folder);
    }
    if (wanted("inference")) {
        std::printf("-- role inference after each fight\n");
        bench_inference(folder);
    }
    if (wanted("accounts")) {
        std::printf("-- accounts: ledger, pending, totals, pack alerts (200 fights a session)\n");
        bench_accounts(folder);
    }
    if (wanted("search")) {
        std::printf("-- search_fights: any fight by a name, an item or both (200 fights a session)\n");
        bench_search(folder);
    }
    return 0;
}
