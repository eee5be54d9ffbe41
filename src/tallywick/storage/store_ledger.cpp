// Deals, item exclusions, the ledger and pending debts: what each client owes.
//
// The ledger is computed, never stored: three grouped queries over the fights in scope (loot per
// identity and item, fighter rows per identity, the deals of the sessions in scope), folded here.
// Nothing about money is decided by the screens: they show these records as they come.
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

// One identity's player fighter rows and loot in scope.
struct IdentityRows {
    bool named = false;
    std::optional<std::int64_t> level;  // highest seen
    std::int64_t kamas = 0;
    std::int64_t rows = 0;
    std::map<std::int64_t, std::int64_t> loot;  // item id -> quantity
};

struct DealRow {
    std::string client;
    std::string kind;
    std::int64_t fee = 0;
    std::optional<double> settled_at;
    std::optional<std::string> note;
};

// What the three queries return for one ledger.
struct ScopeRows {
    std::unordered_map<std::string, IdentityRows> identities;
    std::vector<DealRow> deals;  // oldest session first
};

// The three queries over the fights passing `where` (alias f, at most one bound session id). The rows
// go to out[0] for one ledger, or to out[session id] when the ledgers of every session are built at
// once (`per_session`). The rows are summed here rather than by GROUP BY: SQLite sorts the whole scope
// to group it, which costs four times the reading.
void read_scope(sqlite::Connection& db, bool per_session, const std::string& where,
                const std::optional<std::int64_t>& session_id, std::map<std::int64_t, ScopeRows>& out) {
    const std::string group = per_session ? "f.session_id" : "0";
    auto bind_scope = [&](sqlite::Statement& statement) {
        if (session_id) statement.bind(1, *session_id);
    };
    // Rows come grouped by fight, so consecutive rows mostly share a scope.
    std::int64_t last_key = 0;
    ScopeRows* last = nullptr;
    auto scope_of = [&](std::int64_t key) -> ScopeRows& {
        if (last == nullptr || key != last_key) {
            last = &out[key];
            last_key = key;
        }
        return *last;
    };

    auto fighters = db.prepare("SELECT " + group +
                               ", x.name, x.fighter_id, x.level, x.kamas FROM fighter x JOIN fight f ON f.id = x.fight_id"
                               " WHERE x.is_player = 1 AND " +
                               where);
    bind_scope(fighters);
    while (fighters.step()) {
        IdentityRows& who = scope_of(fighters.int64(0)).identities[detail::identity_of(fighters, 1, 2)];
        if (!fighters.is_null(1) && !fighters.text(1).empty()) who.named = true;
        if (!fighters.is_null(3)) who.level = std::max(who.level.value_or(fighters.int64(3)), fighters.int64(3));
        detail::add_checked(who.kamas, fighters.int64(4));
        ++who.rows;
    }

    auto loot = db.prepare("SELECT " + group + ", x.name, x.fighter_id, +l.item_gid, l.quantity FROM " +
                           detail::loot_join(session_id.has_value()) + " WHERE x.is_player = 1 AND " + where);
    bind_scope(loot);
    while (loot.step()) {
        // Every loot row in scope belongs to a player fighter row in scope, so its identity is known.
        IdentityRows& who = scope_of(loot.int64(0)).identities[detail::identity_of(loot, 1, 2)];
        detail::add_checked(who.loot[loot.int64(3)], loot.int64(4));
    }

    // The deals of the sessions that have a fight in scope.
    auto deals = db.prepare(
        std::string("SELECT ") + (per_session ? "d.session_id" : "0") +
        ", d.client_name, d.kind, d.fee_kamas, d.settled_at, d.note FROM deal d"
        " WHERE EXISTS (SELECT 1 FROM fight f WHERE f.session_id = d.session_id AND " +
        where + ") ORDER BY d.session_id");
    bind_scope(deals);
    while (deals.step()) {
        out[deals.int64(0)].deals.push_back(
            {deals.text(1), deals.text(2), deals.int64(3), deals.opt_real(4), deals.opt_text(5)});
    }
}

// Past this many sessions touched since the last call, one pass over the whole history is cheaper
// than reading them one by one.
constexpr std::size_t SESSIONS_READ_ONE_BY_ONE = 32;

struct Judgements {
    std::set<std::string> self;
    std::set<std::int64_t> excluded;
};

ItemLine item_line(std::int64_t gid, std::int64_t quantity, const std::map<std::int64_t, ItemInfo>& cache) {
    ItemLine line{gid, quantity, "#" + std::to_string(gid), std::nullopt, false};
    if (auto it = cache.find(gid); it != cache.end()) {
        line.name = it->second.label();
        line.image_url = it->second.image_url;
        line.known = true;
    }
    return line;
}

void sort_lines(std::vector<ItemLine>& lines) {
    std::sort(lines.begin(), lines.end(), [](const ItemLine& a, const ItemLine& b) {
        if (a.quantity != b.quantity) return a.quantity > b.quantity;
        if (a.name != b.name) return a.name < b.name;
        return a.gid < b.gid;
    });
}

// The deals of one client, oldest session first, folded into the client record.
void fold_deals(ClientRecord& client, const std::vector<const DealRow*>& deals) {
    if (deals.empty()) return;  // the defaults: "drops", no fee, owing, no note
    client.kind = deals.front()->kind;
    client.settled = true;
    for (const DealRow* deal : deals) {
        if (deal->kind != client.kind) client.kind = "mixed";
        client.fee_kamas += deal->fee;
        if (deal->settled_at) {
            client.settled_at = std::max(client.settled_at.value_or(*deal->settled_at), *deal->settled_at);
        } else {
            client.settled = false;
        }
        if (!client.note && deal->note && !deal->note->empty()) client.note = deal->note;
    }
}

std::vector<ClientRecord> build_clients(const ScopeRows& rows, const Judgements& judged,
                                        const std::map<std::int64_t, ItemInfo>& cache) {
    std::vector<ClientRecord> clients;
    // Billing the user for their own drops would be worse than showing nothing.
    if (judged.self.empty()) return clients;
    std::map<std::string, std::vector<const DealRow*>> deals;
    for (const auto& row : rows.deals) deals[row.client].push_back(&row);

    for (const auto& [identity, who] : rows.identities) {
        if (judged.self.count(identity)) continue;
        ClientRecord client;
        client.name = identity;
        client.named = who.named;
        client.level = who.level;
        client.fights = who.rows;
        client.kamas_looted = who.kamas;
        for (const auto& [gid, quantity] : who.loot) {
            const bool kept = judged.excluded.count(gid) > 0;
            (kept ? client.kept : client.items).push_back(item_line(gid, quantity, cache));
            (kept ? client.items_kept : client.items_owed) += quantity;
        }
        sort_lines(client.items);
        sort_lines(client.kept);
        if (auto it = deals.find(identity); it != deals.end()) fold_deals(client, it->second);
        clients.push_back(std::move(client));
    }
    std::sort(clients.begin(), clients.end(), [](const ClientRecord& a, const ClientRecord& b) {
        if (a.settled != b.settled) return !a.settled;
        if (a.items_owed != b.items_owed) return a.items_owed > b.items_owed;
        return a.name < b.name;
    });
    return clients;
}

LedgerTotals totals_of(const std::vector<ClientRecord>& clients) {
    LedgerTotals totals;
    for (const auto& client : clients) {
        ++totals.clients;
        totals.items_owed += client.items_owed;
        totals.fees_owed += client.fee_kamas;
        if (client.settled) continue;
        ++totals.pending;
        totals.items_pending += client.items_owed;
        totals.fees_pending += client.fee_kamas;
    }
    return totals;
}

std::vector<std::int64_t> looted_gids(const std::map<std::int64_t, ScopeRows>& scopes) {
    std::set<std::int64_t> gids;
    for (const auto& [key, rows] : scopes)
        for (const auto& [identity, who] : rows.identities)
            for (const auto& [gid, quantity] : who.loot) gids.insert(gid);
    return {gids.begin(), gids.end()};
}

}  // namespace

std::set<std::int64_t> Store::item_exclusions() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare("SELECT item_gid FROM item_exclusion");
    std::set<std::int64_t> ids;
    while (select.step()) ids.insert(select.int64(0));
    return ids;
}

void Store::set_item_excluded(std::int64_t item_gid, bool excluded) {
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    if (excluded) {
        // The first exclusion's time stays.
        db().prepare("INSERT INTO item_exclusion (item_gid, added_at) VALUES (?, ?) ON CONFLICT (item_gid) DO NOTHING")
            .bind_all(item_gid, now)
            .run();
    } else {
        db().prepare("DELETE FROM item_exclusion WHERE item_gid = ?").bind_all(item_gid).run();
    }
}

void Store::set_deal(std::int64_t session_id, const std::string& client_name, const std::optional<std::string>& kind,
                     std::optional<std::int64_t> fee_kamas, const std::optional<std::string>& note) {
    if (kind && std::find(std::begin(DEAL_KINDS), std::end(DEAL_KINDS), *kind) == std::end(DEAL_KINDS)) {
        throw std::invalid_argument("unknown deal kind '" + *kind + "'");
    }
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    conn.prepare("INSERT INTO deal (session_id, client_name) VALUES (?, ?) ON CONFLICT DO NOTHING")
        .bind_all(session_id, client_name)
        .run();
    // A field not given keeps its value: COALESCE of a null parameter with the column.
    conn.prepare(
            "UPDATE deal SET kind = COALESCE(?, kind), fee_kamas = COALESCE(?, fee_kamas),"
            " note = CASE WHEN ? THEN ? ELSE note END WHERE session_id = ? AND client_name = ?")
        .bind_all(kind, fee_kamas, note.has_value(), note, session_id, client_name)
        .run();
    tx.commit();
}

void Store::set_settled(std::int64_t session_id, const std::string& client_name, bool settled) {
    const std::optional<double> when = settled ? std::optional<double>(detail::now_s()) : std::nullopt;
    std::lock_guard lock(mutex_);
    db().prepare(
            "INSERT INTO deal (session_id, client_name, settled_at) VALUES (?, ?, ?)"
            " ON CONFLICT (session_id, client_name) DO UPDATE SET settled_at = excluded.settled_at")
        .bind_all(session_id, client_name, when)
        .run();
}

LedgerRecord Store::ledger(std::optional<std::int64_t> session_id) {
    LedgerRecord ledger;
    ledger.session_id = session_id;
    Judgements judged;
    const auto roles = character_roles();
    ledger.roles_confirmed = !roles.empty();
    for (const auto& [name, role] : roles) {
        if (role.role == "self") judged.self.insert(name);
        if (role.source != "manual") ledger.roles_confirmed = false;
    }
    ledger.self.assign(judged.self.begin(), judged.self.end());
    ledger.roles_known = !judged.self.empty();
    judged.excluded = item_exclusions();

    std::map<std::int64_t, ScopeRows> scopes;
    {
        std::lock_guard lock(mutex_);
        const SessionFilter filter = _session_filter(session_id);
        read_scope(db(), false, filter.sql, filter.session_id, scopes);
    }
    const auto cache = get_items(looted_gids(scopes));
    ledger.clients = build_clients(scopes[0], judged, cache);
    ledger.totals = totals_of(ledger.clients);
    return ledger;
}

std::vector<PendingRecord> Store::pending() {
    // The window asks after every fight, and a long history holds hundreds of sessions: each
    // session's owing clients are remembered, and only the sessions a write touched since are read
    // again. Held throughout, so that the notes of what changed and the cache move together.
    std::lock_guard lock(mutex_);
    auto& conn = db();
    Judgements judged;
    for (const auto& [name, role] : character_roles())
        if (role.role == "self") judged.self.insert(name);
    std::vector<PendingRecord> out;
    if (judged.self.empty()) return out;
    judged.excluded = item_exclusions();

    struct SessionHead {
        std::int64_t id;
        std::string name;
        double started_at;
    };
    std::vector<SessionHead> sessions;
    auto select = conn.prepare(
        "SELECT s.id, s.name, s.started_at FROM session s"
        " WHERE EXISTS (SELECT 1 FROM fight f WHERE f.session_id = s.id) ORDER BY s.started_at, s.id");
    while (select.step()) sessions.push_back({select.int64(0), select.text(1), select.real(2)});

    auto& cache = caches_->pending;
    // From the moment the notes are taken until the update below completes, the cache is not to be
    // trusted: a failure in between would leave it without the notes.
    const bool was_valid = cache.valid;
    cache.valid = false;
    const changes::SessionChanges changed = changes::take_sessions(conn);
    const std::int64_t version = changes::data_version(conn);
    const bool start_over = !was_valid || version != cache.data_version || changed.items ||
                            judged.self != cache.self || judged.excluded != cache.excluded ||
                            changed.sessions.size() > SESSIONS_READ_ONE_BY_ONE;
    auto owing_clients = [&judged](const ScopeRows& rows, const std::map<std::int64_t, ItemInfo>& items) {
        auto clients = build_clients(rows, judged, items);
        std::erase_if(clients, [](const ClientRecord& c) {
            return c.settled || (c.items_owed == 0 && c.fee_kamas == 0);
        });
        return clients;
    };
    auto remember = [&cache](std::int64_t session_id, std::vector<ClientRecord> clients) {
        if (clients.empty()) {
            cache.owing.erase(session_id);
        } else {
            cache.owing[session_id] = std::move(clients);
        }
    };
    if (start_over) {
        // Every session's ledger from one pass of the three queries grouped by session.
        cache.owing.clear();
        std::map<std::int64_t, ScopeRows> scopes;
        read_scope(conn, true, "f.session_id IS NOT NULL", std::nullopt, scopes);
        const auto items = get_items(looted_gids(scopes));
        for (const auto& [session_id, rows] : scopes) remember(session_id, owing_clients(rows, items));
        cache.data_version = version;
        cache.self = judged.self;
        cache.excluded = judged.excluded;
    } else {
        for (const std::int64_t session_id : changed.sessions) {
            std::map<std::int64_t, ScopeRows> scopes;
            read_scope(conn, false, "f.session_id = ?", session_id, scopes);
            remember(session_id, owing_clients(scopes[0], get_items(looted_gids(scopes))));
        }
    }
    cache.valid = true;

    for (const auto& session : sessions) {
        const auto it = cache.owing.find(session.id);
        if (it == cache.owing.end()) continue;
        for (const auto& client : it->second) {
            PendingRecord record;
            static_cast<ClientRecord&>(record) = client;
            record.session_id = session.id;
            record.session_name = session.name;
            record.started_at = session.started_at;
            out.push_back(std::move(record));
        }
    }
    return out;
}

}  // namespace tallywick::storage
