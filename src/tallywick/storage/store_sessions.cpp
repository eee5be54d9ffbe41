// Sessions: one recording run each (typically one evening). At most one is open at a time; a session
// ends when the next one starts.
#include <cmath>
#include <ctime>

#include "tallywick/storage/plausible.h"
#include "tallywick/storage/store.h"
#include "tallywick/storage/store_caches.h"
#include "tallywick/storage/store_detail.h"

namespace tallywick::storage {
namespace {

// "2024-05-01 21:03", local time.
std::string local_minute_label(double when) {
    const auto seconds = static_cast<std::time_t>(std::floor(when));
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, size);
}

}  // namespace

std::int64_t Store::start_session(const std::optional<std::string>& name) {
    // One instant: the closed session ends exactly when the new one starts.
    const double now = detail::now_s();
    const std::string label = name && !name->empty() ? *name : local_minute_label(now);
    std::lock_guard lock(mutex_);
    auto& conn = db();
    sqlite::Transaction tx(conn);
    conn.prepare("UPDATE session SET ended_at = ? WHERE ended_at IS NULL").bind(1, now).run();
    conn.prepare("INSERT INTO session (name, started_at) VALUES (?, ?)").bind_all(label, now).run();
    const std::int64_t id = conn.last_insert_rowid();
    tx.commit();
    return id;
}

void Store::stop_session(std::optional<std::int64_t> session_id) {
    const double now = detail::now_s();
    std::lock_guard lock(mutex_);
    if (session_id) {
        db().prepare("UPDATE session SET ended_at = ? WHERE id = ?").bind_all(now, *session_id).run();
    } else {
        db().prepare("UPDATE session SET ended_at = ? WHERE ended_at IS NULL").bind(1, now).run();
    }
}

void Store::rename_session(std::int64_t session_id, const std::string& name) {
    std::lock_guard lock(mutex_);
    db().prepare("UPDATE session SET name = ? WHERE id = ?").bind_all(name, session_id).run();
}

SessionContents Store::session_contents(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(
        "SELECT (SELECT COUNT(*) FROM fight WHERE session_id = ?1),"
        "       (SELECT total(" + detail::plausible("l.quantity", MAX_PLAUSIBLE_QUANTITY) +
        ") FROM loot l JOIN fight f ON f.id = l.fight_id"
        "        WHERE f.session_id = ?1),"
        "       (SELECT COUNT(*) FROM deal WHERE session_id = ?1)");
    select.bind(1, session_id);
    select.step();
    return {select.int64(0), select.int64(1), select.int64(2)};
}

SessionContents Store::delete_session(std::int64_t session_id) {
    std::lock_guard lock(mutex_);
    auto& conn = db();
    // The counts are taken inside the deleting transaction, so they are exactly what goes.
    sqlite::Transaction tx(conn);
    const SessionContents contents = session_contents(session_id);
    // The fights go explicitly: the session row alone would only detach them (session_id set null),
    // leaving them counted in every all-sessions view and unreachable from the window.
    conn.prepare("DELETE FROM fight WHERE session_id = ?").bind(1, session_id).run();
    conn.prepare("DELETE FROM deal WHERE session_id = ?").bind(1, session_id).run();
    conn.prepare("DELETE FROM session WHERE id = ?").bind(1, session_id).run();
    tx.commit();
    return contents;
}

std::optional<std::int64_t> Store::current_session_id() {
    std::lock_guard lock(mutex_);
    auto select = db().prepare(
        "SELECT id FROM session WHERE ended_at IS NULL ORDER BY started_at DESC, id DESC LIMIT 1");
    if (!select.step()) return std::nullopt;
    return select.int64(0);
}

std::int64_t Store::ensure_session() {
    // Held across both steps so two threads cannot each start a session.
    std::lock_guard lock(mutex_);
    if (auto id = current_session_id()) return *id;
    return start_session();
}

void Store::_sync_session_figures() {
    auto& conn = db();
    _take_session_notes();
    const auto read = [&conn](bool per_session, const detail::Scope& scope,
                              std::map<std::int64_t, detail::SessionFigures>& out) {
        const std::string key = per_session ? "COALESCE(f.session_id, 0)" : "0";
        const std::string group = per_session ? " GROUP BY 1" : "";
        auto fights = conn.prepare("SELECT " + key + ", COUNT(*), total(f.duration_s) FROM fight f WHERE " +
                                   scope.where + group);
        scope.bind(fights);
        while (fights.step()) {
            auto& figures = out[fights.int64(0)];
            figures.fights = fights.int64(1);
            figures.seconds = fights.int64(2);
        }
        auto loot = conn.prepare("SELECT " + key + ", COUNT(*) FROM loot l JOIN fight f ON f.id = l.fight_id WHERE " +
                                 scope.where + group);
        scope.bind(loot);
        while (loot.step()) {
            // A session without fights has no loot: its count of zero adds no entry.
            if (loot.int64(1) != 0) out[loot.int64(0)].loot_lines = loot.int64(1);
        }
    };
    detail::sync_sessions(caches_->session_figures, conn, detail::summary::Kind::figures, read);
}

std::vector<SessionRow> Store::list_sessions() {
    // The window lists the sessions after every fight: each session's figures are remembered, and only
    // the sessions a write touched are counted again.
    std::lock_guard lock(mutex_);
    auto& conn = db();
    _sync_session_figures();
    const auto& figures = caches_->session_figures.by_session;

    auto select = conn.prepare("SELECT id, name, started_at, ended_at FROM session ORDER BY started_at DESC, id DESC");
    std::vector<SessionRow> rows;
    while (select.step()) {
        SessionRow row;
        row.id = select.int64(0);
        row.name = select.text(1);
        row.started_at = select.real(2);
        row.ended_at = select.opt_real(3);
        if (const auto it = figures.find(row.id); it != figures.end()) {
            row.fights = it->second.fights;
            row.seconds_fighting = it->second.seconds;
        }
        row.active = !row.ended_at.has_value();
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace tallywick::storage
