// Deals, item exclusions, the ledger and pending debts: what each client owes.
//
// The ledger is computed, never stored: three grouped queries over the fights in scope (loot per
// identity and item, fighter rows per identity, the deals of the sessions in scope), folded here.
// Nothing about money is decided by the screens: they show these records as they come.
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

using detail::DealRow;
using detail::IdentityRows;
using detail::ScopeRows;

// The three queries over the fights of one scope. The rows go to out[0] for one ledger, or to
// out[session id] (detail::NO_SESSION for the fights of none) when the ledgers of every session are
// read at once (`per_session`). The rows are summed here rather than by GROUP BY: SQLite sorts the
// whole scope to group it, which costs four times the reading.
void read_scope(sqlite::Connection& db, bool per_session, const detail::Scope& scope, std::map<std::int64_t, ScopeRows>& out) {
    const std::string group = per_session ? "COALESCE(f.session_id, 0)" : "0";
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

    // Amounts beyond what the game can hand out stay out of the sums (plausible.h); the fighter row
    // still counts as an appearance, and a loot line beyond a stack is left out whole.
    auto fighters = db.prepare("SELECT " + group + ", x.name, x.fighter_id, x.level, " +
                               detail::plausible("x.kamas", MAX_PLAUSIBLE_KAMAS) +
                               " FROM fighter x JOIN fight f ON f.id = x.fight_id"
                               " WHERE x.is_player = 1 AND " +
                               scope.where);
    scope.bind(fighters);
    while (fighters.step()) {
        IdentityRows& who = scope_of(fighters.int64(0)).identities[detail::identity_of(fighters, 1, 2)];
        if (!fighters.is_null(1) && !fighters.text(1).empty()) who.named = true;
        if (!fighters.is_null(3)) who.level = std::max(who.level.value_or(fighters.int64(3)), fighters.int64(3));
        detail::add_capped(who.kamas, fighters.int64(4));
        ++who.rows;
    }

    auto loot = db.prepare("SELECT " + group + ", x.name, x.fighter_id, +l.item_gid, l.quantity FROM " +
                           detail::loot_join(scope.one_session) + " WHERE x.is_player = 1 AND " +
                           detail::within("l.quantity", MAX_PLAUSIBLE_QUANTITY) + " AND " + scope.where);
    scope.bind(loot);
    while (loot.step()) {
        // Every loot row in scope belongs to a player fighter row in scope, so its identity is known.
        IdentityRows& who = scope_of(loot.int64(0)).identities[detail::identity_of(loot, 1, 2)];
        detail::add_capped(who.loot[loot.int64(3)], loot.int64(4));
    }

    // The deals of the sessions that have a fight in scope.
    auto deals = db.prepare(
        std::string("SELECT ") + (per_session ? "d.session_id" : "0") +
        ", d.client_name, d.kind, d.fee_kamas, d.settled_at, d.note FROM deal d"
        " WHERE EXISTS (SELECT 1 FROM fight f WHERE f.session_id = d.session_id AND " +
        scope.where + ") ORDER BY d.session_id");
    scope.bind(deals);
    while (deals.step()) {
        out[deals.int64(0)].deals.push_back(
            {deals.text(1), detail::stored_deal_kind(deals.text(2)), deals.int64(3), deals.opt_real(4), deals.opt_text(5)});
    }
}

// Adds one session's rows to those of others, as one read of their fights together would have them
// (sessions added in id order keep the deals oldest session first).
void add_rows(ScopeRows& total, const ScopeRows& part) {
    for (const auto& [identity, who] : part.identities) {
        IdentityRows& sum = total.identities[identity];
        sum.named = sum.named || who.named;
        if (who.level) sum.level = std::max(sum.level.value_or(*who.level), *who.level);
        detail::add_capped(sum.kamas, who.kamas);
        sum.rows += who.rows;
        for (const auto& [gid, quantity] : who.loot) detail::add_capped(sum.loot[gid], quantity);
    }
    total.deals.insert(total.deals.end(), part.deals.begin(), part.deals.end());
}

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
        if (deal->kind != client.kind) client.kind = DealKind::mixed;
        detail::add_capped(client.fee_kamas, deal->fee);  // typed by the user, unbounded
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
            detail::add_capped(kept ? client.items_kept : client.items_owed, quantity);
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
        detail::add_capped(totals.items_owed, client.items_owed);
        detail::add_capped(totals.fees_owed, client.fee_kamas);
        if (client.settled) continue;
        ++totals.pending;
        detail::add_capped(totals.items_pending, client.items_owed);
        detail::add_capped(totals.fees_pending, client.fee_kamas);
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

DealKind parse_deal_kind(std::string_view text) {
    if (const auto kind = common::from_text(DEAL_KINDS, text)) return *kind;
    throw std::invalid_argument("unknown deal kind '" + std::string(text) + "'");
}

void Store::set_deal(std::int64_t session_id, const std::string& client_name, std::optional<DealKind> kind,
                     std::optional<std::int64_t> fee_kamas, const std::optional<std::string>& note) {
    // A kind that is only ever shown is no deal.
    if (kind == DealKind::mixed) throw std::invalid_argument("unknown deal kind '" + std::string(to_string(*kind)) + "'");
    const std::optional<std::string_view> kind_text =
        kind ? std::optional<std::string_view>(to_string(*kind)) : std::nullopt;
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
        .bind_all(kind_text, fee_kamas, note.has_value(), note, session_id, client_name)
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

void Store::_take_session_notes() {
    const changes::SessionChanges changed = changes::take_sessions(db());
    caches_->ledger_rows.stale.insert(changed.sessions.begin(), changed.sessions.end());
    caches_->totals_rows.stale.insert(changed.sessions.begin(), changed.sessions.end());
    caches_->seen_rows.stale.insert(changed.sessions.begin(), changed.sessions.end());
    caches_->session_figures.stale.insert(changed.sessions.begin(), changed.sessions.end());
    if (changed.items) caches_->pending.items_changed = true;
}

void Store::_sync_ledger_rows() {
    auto& conn = db();
    _take_session_notes();
    const auto read = [&conn](bool per_session, const detail::Scope& scope, std::map<std::int64_t, ScopeRows>& out) {
        read_scope(conn, per_session, scope, out);
    };
    const auto done = detail::sync_sessions(caches_->ledger_rows, conn, detail::summary::Kind::ledger, read);
    auto& pending = caches_->pending;
    if (!done) {
        pending.valid = false;
    } else {
        pending.stale.insert(done->begin(), done->end());
    }
}

LedgerRecord Store::ledger(std::optional<std::int64_t> session_id) {
    LedgerRecord ledger;
    ledger.session_id = session_id;
    Judgements judged;
    const auto roles = character_roles();
    ledger.roles_confirmed = !roles.empty();
    for (const auto& [name, role] : roles) {
        if (role.role == Role::self) judged.self.insert(name);
        if (role.source != RoleSource::manual) ledger.roles_confirmed = false;
    }
    ledger.self.assign(judged.self.begin(), judged.self.end());
    ledger.roles_known = !judged.self.empty();
    judged.excluded = item_exclusions();

    std::map<std::int64_t, ScopeRows> scopes;
    {
        std::lock_guard lock(mutex_);
        if (session_id) {
            // A fight makes several screens ask for the open session's ledger in turn. While the
            // rows the pending debts keep per session can be trusted, they are brought up to date
            // (the sessions a write touched are read again, at the cost of the reading below) and
            // shared; otherwise the session is read alone rather than the whole history.
            _take_session_notes();
            const auto& kept = caches_->ledger_rows;
            if (kept.valid && kept.data_version == changes::data_version(db()) &&
                kept.stale.size() <= detail::SESSIONS_READ_ONE_BY_ONE) {
                _sync_ledger_rows();
                if (const auto it = kept.by_session.find(*session_id); it != kept.by_session.end()) scopes[0] = it->second;
            } else {
                read_scope(db(), false, detail::Scope::of(session_id), scopes);
            }
        } else {
            // The whole history after every fight: each session's rows are remembered, and only the
            // sessions a write touched are read again.
            _sync_ledger_rows();
            ScopeRows& all = scopes[0];
            for (const auto& [key, rows] : caches_->ledger_rows.by_session) add_rows(all, rows);
        }
    }
    const auto cache = get_items(looted_gids(scopes));
    ledger.clients = build_clients(scopes[0], judged, cache);
    ledger.totals = totals_of(ledger.clients);
    return ledger;
}

std::vector<PendingRecord> Store::pending(bool item_lines) {
    // The window asks after every fight, and a long history holds hundreds of sessions: each
    // session's owing clients are remembered, and only the sessions whose rows were read again since
    // are built again. Held throughout, so that the notes of what changed and the caches move together.
    std::lock_guard lock(mutex_);
    auto& conn = db();
    Judgements judged;
    for (const auto& [name, role] : character_roles())
        if (role.role == Role::self) judged.self.insert(name);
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

    _sync_ledger_rows();
    const auto& rows = caches_->ledger_rows.by_session;
    auto& cache = caches_->pending;
    // From here until the update below completes, the cache is not to be trusted: a failure in
    // between would leave it half built.
    const bool start_over = !cache.valid || cache.items_changed || judged.self != cache.self ||
                            judged.excluded != cache.excluded || cache.stale.size() > detail::SESSIONS_READ_ONE_BY_ONE;
    cache.valid = false;
    auto owing_clients = [&judged](const ScopeRows& scope, const std::map<std::int64_t, ItemInfo>& items) {
        auto clients = build_clients(scope, judged, items);
        std::erase_if(clients, [](const ClientRecord& c) {
            return c.settled || (c.items_owed == 0 && c.fee_kamas == 0);
        });
        return clients;
    };
    auto rebuild = [&](std::int64_t session_id, const std::map<std::int64_t, ItemInfo>& items) {
        const auto it = rows.find(session_id);
        auto clients = it == rows.end() || session_id == detail::NO_SESSION ? std::vector<ClientRecord>{}
                                                                            : owing_clients(it->second, items);
        if (clients.empty()) {
            cache.owing.erase(session_id);
        } else {
            cache.owing[session_id] = std::move(clients);
        }
    };
    if (start_over) {
        cache.owing.clear();
        const auto items = get_items(looted_gids(rows));
        for (const auto& [session_id, scope] : rows) rebuild(session_id, items);
        cache.self = judged.self;
        cache.excluded = judged.excluded;
        cache.items_changed = false;
    } else {
        for (const std::int64_t session_id : cache.stale) {
            std::map<std::int64_t, ScopeRows> one;
            if (auto it = rows.find(session_id); it != rows.end()) one[0] = it->second;
            rebuild(session_id, get_items(looted_gids(one)));
        }
    }
    cache.stale.clear();
    cache.valid = true;

    for (const auto& session : sessions) {
        const auto it = cache.owing.find(session.id);
        if (it == cache.owing.end()) continue;
        for (const auto& client : it->second) {
            PendingRecord record;
            if (item_lines) {
                static_cast<ClientRecord&>(record) = client;
            } else {
                // Everything but the lines, whose copies cost most of the call on a long history.
                ClientRecord& head = record;
                head.name = client.name;
                head.named = client.named;
                head.level = client.level;
                head.fights = client.fights;
                head.kamas_looted = client.kamas_looted;
                head.kind = client.kind;
                head.fee_kamas = client.fee_kamas;
                head.settled = client.settled;
                head.settled_at = client.settled_at;
                head.note = client.note;
                head.items_owed = client.items_owed;
                head.items_kept = client.items_kept;
            }
            record.session_id = session.id;
            record.session_name = session.name;
            record.started_at = session.started_at;
            out.push_back(std::move(record));
        }
    }
    return out;
}

}  // namespace tallywick::storage
