/*
 * Runs the health checks and turns each outcome into a Check with a translated message and, for
 * many failures, a fix. The capture and database checks reach the machine through the functions in
 * Probes, which default_probes() binds to the real capture layer and store; the decoder check
 * feeds a hand-built message to the recogniser instead. Helpers shared by the checks build the
 * results, so the same kind of database error reads the same whether the integrity check or the
 * opening of the store met it. No state is kept between checks: each one lists the interfaces or
 * opens the database anew.
 */
#include "tallywick/shell/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "tallywick/capture/wireformat.h"
#include "tallywick/common/log.h"
#include "tallywick/recognition/structure.h"
#include "tallywick/shell/errors.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/instance.h"
#include "tallywick/shell/paths.h"
#include "tallywick/shell/process.h"
#include "tallywick/storage/store.h"

namespace tallywick::diagnostics {

namespace {

using capture::Bytes;
using capture::bytes_field;
using capture::message;
using capture::varint_field;

struct ProbeFighter {
    std::int64_t id;
    std::vector<std::pair<std::int64_t, std::int64_t>> items;  // item id, quantity
    std::int64_t kamas;
    std::int64_t outcome;
};

// Builds one fighter's entry from the inside out: kamas and one line per item form a group, the
// group is wrapped in field 1 of the entry, and the fighter's id and outcome follow in fields 3
// and 4. The field numbers must stay in step with what recognition::detect_fight_result reads, or
// the decoder check fails.
Bytes result_entry(const ProbeFighter& f) {
    Bytes entry;
    // A fighter without items and kamas gets no field 1 at all, rather than an empty group.
    if (!f.items.empty() || f.kamas != 0) {
        Bytes group = varint_field(1, f.kamas);
        for (const auto& [item, quantity] : f.items) {
            const Bytes line = bytes_field(2, message(varint_field(1, item), varint_field(4, quantity)));
            group.insert(group.end(), line.begin(), line.end());
        }
        entry = bytes_field(1, message(varint_field(2, 13), bytes_field(3, group)));
    }
    return message(entry, bytes_field(3, message(varint_field(1, 1), varint_field(4, f.id))),
                   varint_field(4, f.outcome));
}

// A failure is an error unless the caller passes false for `fatal`; for a passed check the flag
// has no effect on the level. The url starts out empty, and the capture checks set it afterwards.
Check make(std::string name, bool ok, std::string message, std::optional<std::string> fix = std::nullopt,
           bool fatal = true) {
    return Check{std::move(name), ok, std::move(message), std::move(fix), std::nullopt, fatal};
}

std::filesystem::path db_path_or_default(const std::optional<std::filesystem::path>& path) {
    return path ? *path : paths::default_db_path();
}

// SQLite takes file names in UTF-8, while path::string() on Windows would give the system's narrow
// encoding. The bytes are copied one by one because u8string() holds char8_t, not char.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Every line of SQLite's integrity check (or quick check, on a large file) of an existing file.
std::vector<std::string> integrity_lines(const std::filesystem::path& path) {
    // With an error code, exists() returns false instead of throwing. A path that cannot be
    // examined therefore gives an empty report, and opening the store is left to say what is
    // wrong.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // Read-write but never created: a file left with a write-ahead log needs it replayed to be read.
    storage::sqlite::Connection db(utf8(path), SQLITE_OPEN_READWRITE);
    // Without a wait, a lock held briefly by another connection would fail the check at once.
    sqlite3_busy_timeout(db.handle(), storage::BUSY_TIMEOUT_MS);
    // A file whose size cannot be read gets the quick check, as a large one does.
    const bool full = !error && size <= FULL_INTEGRITY_CHECK_MAX_BYTES;
    // The number in brackets makes SQLite stop after that many problems, which bounds both the
    // time and the list on a badly broken file.
    auto check = db.prepare(std::string(full ? "PRAGMA integrity_check(" : "PRAGMA quick_check(") +
                            std::to_string(INTEGRITY_LINES_READ) + ")");
    std::vector<std::string> lines;
    while (check.step()) lines.push_back(check.text(0));
    return lines;
}

// These codes speak of the file's content, so the advice is that for a damaged file; the codes in
// is_unopenable() speak of access to it. A code in neither group gets the general failure message.
bool is_damage(int code) {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool is_unopenable(int code) {
    return code == SQLITE_CANTOPEN || code == SQLITE_PERM || code == SQLITE_READONLY || code == SQLITE_AUTH;
}

// Joins the first lines with semicolons and adds an ellipsis when more were found: with three
// shown, the lines a, b, c, d become "a; b; c; …". Callers that caught an exception pass its text
// as the only line.
Check damaged(const std::filesystem::path& path, const std::vector<std::string>& found) {
    std::string shown;
    for (std::size_t i = 0; i < found.size() && i < INTEGRITY_LINES_SHOWN; ++i) shown += (i == 0 ? "" : "; ") + found[i];
    if (found.size() > INTEGRITY_LINES_SHOWN) shown += "; \u2026";
    return make("database", false, i18n::t("check.database.damaged", {{"path", path}, {"error", shown}}),
                i18n::t("check.database.damaged_fix"));
}

Check unopenable(const std::filesystem::path& path, const std::string& error) {
    return make("database", false, i18n::t("check.database.unopenable", {{"path", path}, {"error", error}}),
                i18n::t("check.database.unopenable_fix"));
}

}  // namespace

// `fatal` matters only for a failed check: a passed one is ok whatever the flag says.
Level Check::level() const {
    if (ok) return Level::ok;
    return fatal ? Level::error : Level::warning;
}

Probes default_probes() {
    Probes probes;
    probes.integrity = integrity_lines;
    probes.interfaces = [] { return capture::list_interfaces(); };
    probes.open_capture = [](const std::optional<std::string>& interface) { return capture::probe_capture(interface); };
    // The path is taken from the store itself, so the message names the file that was really
    // opened even when the caller gave none. Everything needed is copied out before the store is
    // closed.
    probes.database = [](const std::optional<std::filesystem::path>& path) {
        storage::Store store(db_path_or_default(path));
        const storage::Summary summary = store.summary();
        DatabaseSummary out{store.path(), summary.fights, summary.loot_lines};
        store.close();
        return out;
    };
    probes.roles = [](const std::optional<std::filesystem::path>& path) {
        storage::Store store(db_path_or_default(path));
        RolesSummary out;
        // Characters with any other role are skipped, so an empty list means that no character is
        // known to be the user's own.
        for (const auto& [name, record] : store.character_roles()) {
            if (record.role == storage::Role::self) out.self_names.push_back(name);
        }
        out.fights = store.summary().fights;
        store.close();
        return out;
    };
    return probes;
}

// Covers both forms of entry: the player has a loot group, the monster has none. The player's id,
// 5300000001, does not fit in 32 bits, so a decoder that cut ids short would not read it back
// whole.
std::vector<std::uint8_t> decoder_probe() {
    const Bytes player = result_entry({5300000001, {{17123, 3}}, 490, 2});
    const Bytes monster = result_entry({-1, {}, 0, 0});
    return message(varint_field(3, 5501), bytes_field(7, player), bytes_field(7, monster));
}

Check check_decoder() {
    const std::vector<std::uint8_t> probe = decoder_probe();
    const auto match = recognition::detect_fight_result(probe);
    // A match of lower confidence counts as a failure too: the probe has a known, complete shape,
    // so anything but a strong match means that the field numbers and the recogniser no longer
    // agree.
    if (match && match->confidence == recognition::Confidence::strong) return make("decoder", true, i18n::t("check.decoder.ok"));
    return make("decoder", false, i18n::t("check.decoder.failed"), i18n::t("check.decoder.fix"));
}

// Links are resolved because file capabilities belong to the file itself, not to a link that
// points to it. If the program's path cannot be found, the packaged location stands in, so callers
// always have a path to show.
std::filesystem::path program_path() {
    try {
        return std::filesystem::weakly_canonical(process::executable());
    } catch (const std::exception&) {
        return std::filesystem::path(PACKAGE_BINARY);
    }
}

// Leaves a path of letters, digits and the characters /._-+ as it is and puts any other in single
// quotes, so that a blank or a dollar sign reaches setcap unchanged.
std::string setcap_command(const std::filesystem::path& binary) {
    std::string path = binary.string();
    // Quoted as a shell reads it: the user pastes this line into a terminal.
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("/._-+").find(c) != std::string_view::npos;
    });
    if (!plain) {
        std::string quoted = "'";
        // Nothing can be escaped inside single quotes, so a quote in the path closes the string,
        // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        path = quoted + "'";
    }
    return "sudo setcap cap_net_raw,cap_net_admin=eip " + path;
}

std::string capture_rights_fix(bool on_windows, const std::filesystem::path& binary) {
    if (on_windows) return i18n::t("check.capture.rights_fix_windows");
    std::string fix = i18n::t("check.capture.rights_fix_linux", {{"command", setcap_command(binary)}});
    // Skipped when both paths are the same, as the identical command would appear twice. The line
    // feed makes this a fix of several lines, which whoever prints it has to expect.
    if (binary != std::filesystem::path(PACKAGE_BINARY)) {
        fix += "\n" + i18n::t("check.capture.rights_fix_package", {{"command", setcap_command(std::string(PACKAGE_BINARY))}});
    }
    return fix;
}

namespace {

// Turns a failed attempt to open an interface into advice for its cause. The library's own words
// go to the log in every case, since most of the messages below leave them out.
Check capture_failure(const capture::CaptureProbe& probe, bool on_windows) {
    log::of<"diagnostics">()->info("Opening {} for capture failed: {}", probe.device.empty() ? "?" : probe.device,
                                  probe.library_text);
    const std::string device = probe.device.empty() ? "?" : probe.device;
    // A failure without a cause is treated as `other` and falls through to the general message
    // after the switch, which has no fix but does show the library's text.
    switch (probe.failure.value_or(capture::CaptureCause::other)) {
        case capture::CaptureCause::rights: {
            Check check = make("capture", false, i18n::t("check.capture.rights", {{"interface", device}}),
                               capture_rights_fix(on_windows));
            if (on_windows) check.url = std::string(NPCAP_URL);
            return check;
        }
        case capture::CaptureCause::no_such_interface:
            return make("capture", false, i18n::t("check.capture.no_such_interface", {{"interface", device}}),
                        i18n::t("check.capture.no_such_interface_fix"));
        case capture::CaptureCause::interface_down:
            return make("capture", false, i18n::t("check.capture.interface_down", {{"interface", device}}),
                        i18n::t("check.capture.interface_down_fix"));
        case capture::CaptureCause::no_interface:
            return make("capture", false, i18n::t("check.capture.no_interfaces"), i18n::t("check.capture.no_interfaces_fix"));
        case capture::CaptureCause::other:
            break;
    }
    return make("capture", false,
                i18n::t("check.capture.open_failed", {{"interface", device}, {"error", errors::describe(probe.library_text)}}));
}

}  // namespace

// Goes from the general to the particular: can the interfaces be listed, is there one, can one be
// opened. The first failure ends the check, because the later steps depend on the earlier ones.
Check check_capture_backend(const Probes& probes, bool on_windows, const std::optional<std::string>& interface) {
    std::vector<capture::InterfaceInfo> interfaces;
    try {
        interfaces = probes.interfaces();
    } catch (const std::exception& e) {
        // An exception here means that the list itself could not be had, so the advice is about
        // the capture library; an empty list is a separate case below.
        Check check = make("capture", false, i18n::t("check.capture.missing", {{"error", e}}),
                           i18n::t(on_windows ? "check.capture.fix_windows" : "check.capture.fix_linux"));
        if (on_windows) check.url = std::string(NPCAP_URL);
        return check;
    }
    if (interfaces.empty()) {
        return make("capture", false, i18n::t("check.capture.no_interfaces"), i18n::t("check.capture.no_interfaces_fix"));
    }
    if (probes.open_capture) {
        // An interface that is not listed is the interface check's to report: the rights are tried on
        // the default one instead.
        const bool listed = interface && std::any_of(interfaces.begin(), interfaces.end(),
                                                     [&](const capture::InterfaceInfo& info) { return info.name == *interface; });
        // Passing no name makes the probe pick the default interface, which also covers the case
        // where none is configured.
        const capture::CaptureProbe probe = probes.open_capture(listed ? interface : std::nullopt);
        if (!probe.ok()) return capture_failure(probe, on_windows);
    }
    return make("capture", true, i18n::t("check.capture.ok", {{"count", interfaces.size()}}));
}

// How serious a failure is depends on what is known. No name chosen, or a list that cannot be
// read, gives a warning; a name proven absent from the list gives an error, because recording was
// set to an interface that is not there.
Check check_interface(const std::optional<std::string>& name, const Probes& probes) {
    if (!name || name->empty()) {
        return make("interface", false, i18n::t("check.interface.none"), i18n::t("check.interface.none_fix"), false);
    }
    std::vector<capture::InterfaceInfo> interfaces;
    try {
        interfaces = probes.interfaces();
    } catch (const std::exception&) {
        // The name may well be right, so no fix is offered; the capture check reports why the list
        // failed.
        return make("interface", false, i18n::t("check.interface.unverifiable", {{"name", *name}}), std::nullopt, false);
    }
    const bool listed = std::any_of(interfaces.begin(), interfaces.end(),
                                    [&](const capture::InterfaceInfo& info) { return info.name == *name; });
    if (listed) return make("interface", true, i18n::t("check.interface.ok", {{"name", *name}}));
    return make("interface", false, i18n::t("check.interface.missing", {{"name", *name}}),
                i18n::t("check.interface.missing_fix"));
}

// Works in two stages: the integrity check reads an existing file first, then the store is opened
// and summarised. A problem found in the first stage returns at once, so a file known to be
// damaged is not opened as a store by this check.
Check check_database(const std::optional<std::filesystem::path>& path, const Probes& probes) {
    if (probes.integrity) {
        const std::filesystem::path file = db_path_or_default(path);
        try {
            const std::vector<std::string> found = probes.integrity(file);
            // An empty report means that there was no file to examine, which is no fault; the
            // second stage goes on to open the database.
            if (!found.empty() && found != std::vector<std::string>{"ok"}) return damaged(file, found);
        } catch (const storage::SqliteError& e) {
            if (is_damage(e.code())) return damaged(file, {e.what()});
            if (is_unopenable(e.code())) return unopenable(file, e.what());
            // Anything else (such as a lock held past the busy wait) is reported as opening reports it.
        } catch (const std::exception&) {
            // As above: opening the store below says what is wrong.
        }
    }
    try {
        const DatabaseSummary summary = probes.database(path);
        return make("database", true,
                    i18n::t("check.database.ok",
                            {{"path", summary.path}, {"fights", summary.fights}, {"lines", summary.loot_lines}}));
    } catch (const storage::SqliteError& e) {
        // The same codes are tested again because the first stage may have been left out or may
        // have found no file, and damage can also show only when the summary is read.
        if (is_damage(e.code())) return damaged(db_path_or_default(path), {e.what()});
        if (is_unopenable(e.code())) return unopenable(db_path_or_default(path), e.what());
        return make("database", false, i18n::t("check.database.failed", {{"error", e}}),
                    i18n::t("check.database.failed_fix"));
    } catch (const std::filesystem::filesystem_error& e) {
        // The folder of the file cannot be made.
        return unopenable(db_path_or_default(path), e.what());
    } catch (const std::exception& e) {
        return make("database", false, i18n::t("check.database.failed", {{"error", e}}),
                    i18n::t("check.database.failed_fix"));
    }
}

Check check_single_instance() {
    if (!instance::another_is_running()) return make("instance", true, i18n::t("check.instance.ok"));
    // Only a warning, so another running instance does not make the whole result a failure.
    return make("instance", false, i18n::t("check.instance.other"), i18n::t("check.instance.other_fix"), false);
}

// Names with the role self pass the check. Without them, the fight count decides: no fights yet is
// normal for a new database and passes, while recorded fights without a known own character give a
// warning.
Check check_roles(const std::optional<std::filesystem::path>& path, const Probes& probes) {
    RolesSummary roles;
    try {
        roles = probes.roles(path);
    } catch (const std::exception& e) {
        return make("roles", false, i18n::t("check.roles.failed", {{"error", e}}), std::nullopt, false);
    }
    if (!roles.self_names.empty()) {
        // Sorted so that the message does not depend on the order in which the store returns the
        // names.
        std::sort(roles.self_names.begin(), roles.self_names.end());
        std::string names;
        for (const std::string& name : roles.self_names) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        return make("roles", true, i18n::t("check.roles.ok", {{"names", names}}));
    }
    if (roles.fights == 0) return make("roles", true, i18n::t("check.roles.no_fights"));
    return make("roles", false, i18n::t("check.roles.unknown"), i18n::t("check.roles.unknown_fix"), false);
}

std::vector<Check> run_all(const std::optional<std::string>& interface, const std::optional<std::filesystem::path>& db,
                           const Probes& probes) {
    // A braced list is evaluated from left to right, so the checks also run in this order, and
    // each finishes with the database before the next one opens it.
    return {check_decoder(),
            check_capture_backend(probes, ON_WINDOWS, interface),
            check_interface(interface, probes),
            check_database(db, probes),
            check_single_instance(),
            check_roles(db, probes)};
}

}  // namespace tallywick::diagnostics
