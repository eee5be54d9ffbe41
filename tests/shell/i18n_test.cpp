/*
 * Checks the translations at three levels: the catalogues shipped with the build, the functions
 * that serve the whole process, and the lookup and loading rules. The shipped texts are held
 * against a table of keys and placeholders, first with a brace reader written here, then through
 * the program's own formatting. The rules are tried on small catalogues that each test writes to a
 * temporary folder. The fixtures send the log to memory, because a text that cannot be found or
 * filled in is reported there and not by an exception. A test clears that log just before the step
 * whose warnings it checks.
 */
#include "tallywick/shell/i18n.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tallywick/common/log.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace tallywick::i18n {
namespace {

// Every translation key the program shows, with the names of the placeholders its callers fill in.
// Callers pass exactly these fields, so a catalogue text may use no other placeholder, and each text
// uses all of them: a translation that drops one loses information the other languages show.
const std::map<std::string_view, std::set<std::string>> KEYS = {
    {"bill.title", {"name"}},
    {"bill.session", {"session"}},
    {"bill.all_sessions", {}},
    {"bill.fights", {"count"}},
    {"bill.items_owed", {}},
    {"bill.nothing_owed", {}},
    {"bill.kept", {"name"}},
    {"bill.fee", {"amount"}},
    {"bill.pack_left", {"count"}},
    {"bill.pack_over", {}},
    {"bill.pack_beyond", {"count"}},
    {"bill.compact_fights", {"count"}},
    {"bill.compact_nothing_owed", {}},
    {"bill.compact_fee", {"amount"}},
    {"bill.compact_pack_left", {"count"}},
    {"bill.compact_pack_over", {}},
    {"bill.compact_pack_beyond", {"count"}},
    {"bill.unknown_session", {"id"}},
    {"bill.unknown_client", {"name"}},
    {"bill.unknown_client_session", {"id", "name"}},
    {"bill.copied", {"name"}},
    {"bill.copy", {}},
    {"bill.copy_tip", {}},
    {"bill.copy_line", {}},
    {"bill.copy_line_tip", {}},
    {"bill.menu_copy", {}},
    {"bill.menu_copy_line", {}},
    {"find.title", {}},
    {"find.placeholder", {}},
    {"find.session", {}},
    {"find.count", {"found", "total"}},
    {"find.count_newest", {"found", "listed", "total"}},
    {"find.column_when", {}},
    {"find.column_session", {}},
    {"find.column_map", {}},
    {"find.column_players", {}},
    {"find.column_outcome", {}},
    {"find.column_items", {}},
    {"find.column_kamas", {}},
    {"find.outcome_victory", {}},
    {"find.outcome_lost", {}},
    {"find.outcome_draw", {}},
    {"find.outcome_tax", {}},
    {"find.outcome_unknown", {}},
    {"find.hint", {}},
    {"find.detail_title", {"when"}},
    {"menu.find", {}},
    {"charts.client_items", {}},
    {"charts.client_kamas", {}},
    {"charts.cumulative", {}},
    {"charts.earlier", {"count"}},
    {"charts.empty", {}},
    {"charts.evening", {}},
    {"charts.fights", {}},
    {"charts.items", {}},
    {"charts.kamas", {}},
    {"charts.left", {}},
    {"charts.others", {"count"}},
    {"charts.packs", {}},
    {"charts.sessions", {}},
    {"charts.title", {}},
    {"charts.used", {}},
    {"menu.charts", {}},
    {"check.capture.fix_linux", {}},
    {"check.capture.fix_windows", {}},
    {"check.capture.missing", {"error"}},
    {"check.capture.no_interfaces", {}},
    {"check.capture.no_interfaces_fix", {}},
    {"check.capture.ok", {"count"}},
    {"check.capture.rights", {"interface"}},
    {"check.capture.rights_fix_linux", {"command"}},
    {"check.capture.rights_fix_package", {"command"}},
    {"check.capture.rights_fix_windows", {}},
    {"check.capture.no_such_interface", {"interface"}},
    {"check.capture.no_such_interface_fix", {}},
    {"check.capture.interface_down", {"interface"}},
    {"check.capture.interface_down_fix", {}},
    {"check.capture.open_failed", {"interface", "error"}},
    {"check.database.damaged", {"path", "error"}},
    {"check.database.damaged_fix", {}},
    {"check.database.failed", {"error"}},
    {"check.database.failed_fix", {}},
    {"check.database.ok", {"path", "fights", "lines"}},
    {"check.database.unopenable", {"path", "error"}},
    {"check.database.unopenable_fix", {}},
    {"check.decoder.failed", {}},
    {"check.decoder.fix", {}},
    {"check.decoder.ok", {}},
    {"check.instance.ok", {}},
    {"check.instance.other", {}},
    {"check.instance.other_fix", {}},
    {"check.interface.missing", {"name"}},
    {"check.interface.missing_fix", {}},
    {"check.interface.none", {}},
    {"check.interface.none_fix", {}},
    {"check.interface.ok", {"name"}},
    {"check.interface.unverifiable", {"name"}},
    {"check.roles.failed", {"error"}},
    {"check.roles.no_fights", {}},
    {"check.roles.ok", {"names"}},
    {"check.roles.unknown", {}},
    {"check.roles.unknown_fix", {}},
    {"common.cancel", {}},
    {"common.close", {}},
    {"common.error_title", {}},
    {"common.action_failed", {"error"}},
    {"common.dash", {}},
    {"common.level_short", {"level"}},
    {"common.save", {}},
    {"deal.both", {}},
    {"deal.drops", {}},
    {"deal.fee", {}},
    {"deal.mixed", {}},
    {"error.capture_rights", {}},
    {"error.connection_refused", {}},
    {"error.disk_full", {}},
    {"error.is_a_folder", {}},
    {"error.name_not_resolved", {}},
    {"error.network_unreachable", {}},
    {"error.no_such_interface", {}},
    {"error.not_a_folder", {}},
    {"error.other", {"error"}},
    {"error.permission_denied", {}},
    {"error.timed_out", {}},
    {"error.tls", {}},
    {"error.unsupported_protocol", {}},
    {"export.agreed_fee", {}},
    {"export.awaiting", {}},
    {"export.client", {}},
    {"export.deal", {}},
    {"export.fees_owed", {}},
    {"export.item", {}},
    {"export.item_gid", {}},
    {"export.items", {}},
    {"export.items_owed", {}},
    {"export.kamas", {}},
    {"export.level", {}},
    {"export.note", {}},
    {"export.quantity", {}},
    {"export.settled", {}},
    {"export.status", {}},
    {"export.total", {}},
    {"fight_type.aggression", {}},
    {"fight_type.arena", {}},
    {"fight_type.breach", {}},
    {"fight_type.challenge", {}},
    {"fight_type.collector", {}},
    {"fight_type.koh", {}},
    {"fight_type.multi", {}},
    {"fight_type.mutant", {}},
    {"fight_type.prism", {}},
    {"fight_type.pvm", {}},
    {"fight_type.pvma", {}},
    {"fights.column_duration", {}},
    {"fights.column_items", {}},
    {"fights.column_kamas", {}},
    {"fights.column_map", {}},
    {"fights.column_type", {}},
    {"fights.column_when", {}},
    {"header.capture_failed", {"error", "interface"}},
    {"header.capture_rights", {"interface", "fix"}},
    {"header.capture_no_such_interface", {"interface"}},
    {"header.capture_interface_down", {"interface"}},
    {"header.capture_no_interface", {}},
    {"header.capture_failed_again", {"count", "when"}},
    {"header.storage_failed", {"error"}},
    {"header.capture_off", {}},
    {"header.capture_on", {"interface"}},
    {"header.capture_device", {"interface"}},
    {"header.fights_pill", {"count", "when"}},
    {"header.install_update", {"version"}},
    {"header.install_update_tip", {"version"}},
    {"header.menu", {}},
    {"header.packs_last", {"names"}},
    {"header.packs_over", {"names"}},
    {"header.packs_pill", {"count"}},
    {"header.start", {}},
    {"header.stop", {}},
    {"health.window_title", {}},
    {"instance.detail", {}},
    {"instance.text", {}},
    {"instance.title", {}},
    {"ledger.card_clients", {}},
    {"ledger.card_fees", {}},
    {"ledger.card_owed", {}},
    {"ledger.card_pending", {}},
    {"ledger.card_pending_value", {"count"}},
    {"ledger.column_item", {}},
    {"ledger.column_quantity", {}},
    {"ledger.deal", {}},
    {"ledger.empty_no_roles", {}},
    {"ledger.empty_settled", {}},
    {"ledger.exclusion_tip", {}},
    {"ledger.fee_tip", {}},
    {"ledger.fights_count", {"count"}},
    {"ledger.fix_roles", {}},
    {"ledger.type_names", {}},
    {"ledger.fold", {}},
    {"ledger.footer_fee", {"amount"}},
    {"ledger.footer_kept", {"count"}},
    {"ledger.footer_owed", {"count"}},
    {"ledger.give_back", {}},
    {"ledger.kept_suffix", {"name"}},
    {"ledger.leave_to_client", {}},
    {"ledger.looted_kamas", {"amount"}},
    {"ledger.looted_kamas_tip", {}},
    {"ledger.no_session_tip", {}},
    {"ledger.nobody", {}},
    {"ledger.nothing_looted", {}},
    {"ledger.roles_guessed", {"clients", "you"}},
    {"ledger.roles_unknown", {}},
    {"ledger.roles_unknown_first", {}},
    {"ledger.settled", {}},
    {"ledger.summary_fee", {"amount"}},
    {"ledger.summary_owed", {"count"}},
    {"ledger.unfold", {}},
    {"ledger.unnamed", {}},
    {"ledger.unresolved_tip", {}},
    {"live.boss", {}},
    {"live.empty", {}},
    {"live.map_pending", {}},
    {"menu.check_updates", {}},
    {"menu.checking", {}},
    {"menu.health", {}},
    {"menu.roles", {}},
    {"menu.settings", {}},
    {"menu.uninstall", {}},
    {"packs.alert_last", {"names"}},
    {"packs.alert_over", {"names"}},
    {"packs.card_kamas", {}},
    {"packs.card_over", {}},
    {"packs.card_remaining", {}},
    {"packs.card_tracked", {}},
    {"packs.column_client", {}},
    {"packs.column_kamas", {}},
    {"packs.column_paid", {}},
    {"packs.column_remaining", {}},
    {"packs.column_since", {}},
    {"packs.column_status", {}},
    {"packs.column_used", {}},
    {"packs.delete", {}},
    {"packs.delete_tip", {}},
    {"packs.empty", {}},
    {"packs.explanation", {}},
    {"packs.field_fights", {}},
    {"packs.field_kamas", {}},
    {"packs.field_note", {}},
    {"packs.field_note_hint", {}},
    {"packs.movement_purchase", {}},
    {"packs.movement_reset", {}},
    {"packs.new", {}},
    {"packs.no_roles", {}},
    {"packs.nobody_to_bill", {}},
    {"packs.reset", {}},
    {"packs.reset_confirm", {"name"}},
    {"packs.reset_detail", {}},
    {"packs.reset_tip", {}},
    {"packs.status_last", {}},
    {"packs.status_none", {}},
    {"packs.status_ok", {}},
    {"packs.status_over", {}},
    {"packs.status_over_tip", {"name"}},
    {"packs.wins_only", {}},
    {"pending.column_client", {}},
    {"pending.column_deal", {}},
    {"pending.column_fee", {}},
    {"pending.column_owed", {}},
    {"pending.column_session", {}},
    {"pending.column_when", {}},
    {"pending.empty", {}},
    {"pending.settle", {}},
    {"pending.summary", {"count", "items", "kamas"}},
    {"roles.client", {}},
    {"roles.explanation", {}},
    {"roles.inferred", {}},
    {"roles.nobody_seen", {}},
    {"roles.question", {}},
    {"roles.self", {}},
    {"roles.unnamed", {"fights", "level"}},
    {"roles.unnamed_no_level", {"fights"}},
    {"roles.window_title", {}},
    {"session.active_suffix", {}},
    {"session.all", {}},
    {"session.delete", {}},
    {"session.delete_confirm", {"name"}},
    {"session.delete_detail", {"fights", "items"}},
    {"session.delete_pick_first", {}},
    {"session.delete_tip", {}},
    {"session.delete_title", {}},
    {"session.export_ledger", {}},
    {"session.export_title", {}},
    {"session.export_totals", {}},
    {"session.new", {}},
    {"session.new_prompt", {}},
    {"session.rename", {}},
    {"session.rename_pick_first", {}},
    {"session.rename_prompt", {}},
    {"settings.autostart", {}},
    {"settings.browse", {}},
    {"settings.capture_unavailable", {"error"}},
    {"settings.check_updates", {}},
    {"settings.check_updates_hint", {}},
    {"settings.database", {}},
    {"settings.database_changed", {}},
    {"settings.database_changed_title", {}},
    {"settings.interface", {}},
    {"settings.interface_hint", {}},
    {"settings.interface_later", {"interface"}},
    {"settings.language", {}},
    {"settings.language_changed", {}},
    {"settings.language_hint", {}},
    {"settings.open_logs", {}},
    {"settings.pick_interface", {}},
    {"settings.restart_ask", {}},
    {"settings.restart_later", {}},
    {"settings.restart_now", {}},
    {"settings.title", {}},
    {"tab.fights", {}},
    {"tab.ledger", {}},
    {"tab.live", {}},
    {"tab.packs", {}},
    {"tab.pending", {}},
    {"tab.totals", {}},
    {"totals.card_fights", {}},
    {"totals.card_items", {}},
    {"totals.card_kamas", {}},
    {"totals.card_players", {}},
    {"totals.card_types", {}},
    {"totals.column_item", {}},
    {"totals.column_total", {}},
    {"uninstall.action", {}},
    {"uninstall.confirm", {}},
    {"uninstall.detail", {}},
    {"uninstall.failed", {"error"}},
    {"uninstall.title", {}},
    {"update.appimage_missing", {}},
    {"update.archive_incomplete", {"name"}},
    {"update.archive_too_large", {}},
    {"update.archive_unreadable", {}},
    {"update.ask", {}},
    {"update.available", {"version"}},
    {"update.background", {"version"}},
    {"update.cancelled", {}},
    {"update.cannot_self_update", {"url"}},
    {"update.check_failed", {"error"}},
    {"update.check_timed_out", {}},
    {"update.digest_invalid", {}},
    {"update.digest_mismatch", {}},
    {"update.download_failed", {"error"}},
    {"update.download_incomplete", {}},
    {"update.download_too_large", {}},
    {"update.downloading", {"version"}},
    {"update.failed", {"reason"}},
    {"update.helper_failed", {"error"}},
    {"update.install_short", {}},
    {"update.manifest_too_large", {}},
    {"update.no", {}},
    {"update.no_asset", {}},
    {"update.no_helper", {}},
    {"update.not_updatable", {}},
    {"update.progress", {"done", "total"}},
    {"update.progress_unknown", {"done"}},
    {"update.replace_failed", {"error"}},
    {"update.title", {}},
    {"update.unverified", {}},
    {"update.up_to_date", {"version"}},
    {"update.yes", {}},
    {"undo.action", {}},
    {"undo.changed_since", {}},
    {"undo.excluded", {"item"}},
    {"undo.included", {"item"}},
    {"undo.pack_deleted", {}},
    {"undo.pack_reset", {"name"}},
    {"undo.pending_settled", {"count"}},
    {"undo.redone", {"what"}},
    {"undo.refused", {"what", "why"}},
    {"undo.session_deleted", {"name"}},
    {"undo.settled", {"name"}},
    {"undo.undone", {"what"}},
    {"undo.unsettled", {"name"}},
    {"welcome.title", {}},
    {"welcome.done", {}},
    {"welcome.todo", {}},
    {"welcome.rights", {}},
    {"welcome.capture", {}},
    {"welcome.capture_off", {}},
    {"welcome.capture_waiting", {"interface"}},
    {"welcome.capture_seen", {"interface", "count"}},
    {"welcome.characters", {}},
    {"welcome.characters_none", {}},
    {"welcome.characters_known", {"names"}},
    {"welcome.names_placeholder", {}},
    {"welcome.add", {}},
    {"close.keep_open", {}},
    {"close.save", {}},
    {"close.save_failed", {"path", "error"}},
    {"close.save_title", {}},
    {"close.unkept_text", {"count", "recovery"}},
    {"close.unkept_title", {}},
    {"header.kernel_drops", {"count"}},
    {"notice.database_gone", {"path", "journal"}},
    {"notice.database_gone_short", {"path"}},
    {"notice.fights_unkept", {"count"}},
    {"notice.journal_fallback", {"path"}},
    {"notice.log_unwritable", {"error"}},
    {"notice.screen_failed", {"error"}},
    {"notice.settings_unreadable", {"path", "kept"}},
    {"start.choose", {}},
    {"start.choose_title", {}},
    {"start.db_damaged", {"path", "error"}},
    {"start.db_failed", {"path", "error"}},
    {"start.db_title", {}},
    {"start.fresh", {}},
    {"start.fresh_done", {"path"}},
    {"start.quit", {}},
};

// The placeholder names of a text, found independently of the code under test. "{{" and "}}" are
// literal braces; a brace that belongs to neither a pair nor a placeholder is reported as "<stray>".
std::set<std::string> placeholders(std::string_view text) {
    // A set, so a text that uses the same placeholder twice counts as using it once.
    std::set<std::string> names;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Doubled braces are tested before single ones and skipped as a pair. Otherwise the "{{"
        // of a literal brace would be read as the start of a placeholder. In "{{x}} {n}" both
        // pairs are passed over and the result is just "n".
        if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
            ++i;
        } else if (text[i] == '{') {
            const std::size_t close = text.find('}', i);
            // With no closing brace the rest of the text cannot be read, so the names found so far
            // are dropped too. "<stray>" belongs to no key, so the comparison with the table is
            // sure to fail.
            if (close == std::string_view::npos) return {"<stray>"};
            // What stands between the braces: for "{count}" at 0 the closing brace is at 6, so
            // five characters are taken from 1. An empty "{}" gives an empty name, which no key in
            // the table has.
            names.emplace(text.substr(i + 1, close - i - 1));
            // Goes on from the closing brace, which the loop then steps over. Without this the
            // same brace would be met again and reported as stray.
            i = close;
        } else if (text[i] == '}') {
            names.emplace("<stray>");
        }
    }
    return names;
}

// Binary mode keeps the bytes exactly as given, including those that are not valid UTF-8. The
// stream is a temporary, closed at the end of the statement, so the file is complete when the
// function returns.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Collects what the modules log, one formatted line per record.
class LoggingTest : public testing::Test {
  protected:
    // The sink writes into log_ and becomes the log's one output for the length of the test. It is
    // the variant with a lock, so records from several threads do not mix.
    LoggingTest() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_formatter(std::make_unique<log::LineFormatter>());
        log::set_outputs({sink});
    }
    // The sink holds a reference to log_, so it has to be detached before that stream is
    // destroyed. The body of a destructor runs before the members go, which gives the right order.
    ~LoggingTest() override { log::set_outputs({}); }

    // Flushes first, so that a record still held back is part of the text.
    std::string logged() {
        log::flush();
        return log_.str();
    }
    // Drops what was logged up to now, so that the next logged() tells of the later steps alone.
    void forget_log() { log_.str(""); }

  private:
    std::ostringstream log_;
};

// ---- The catalogues shipped with the build ----

class I18nShippedCatalogues : public LoggingTest {
  protected:
    // The shipped folder, found the way the program finds it; loading it must not warn.
    Strings load_shipped(std::string_view locale) {
        // Cleared first, so that a warning left by an earlier step is not blamed on this
        // catalogue.
        forget_log();
        Strings strings = load(locale);
        // EXPECT and not ASSERT: the assertions that stop a test can be used only in functions
        // that return nothing, and this one returns the texts.
        EXPECT_EQ(logged(), "") << locale;
        return strings;
    }
};

TEST_F(I18nShippedCatalogues, TheKeyTableHoldsEveryKeyOnce) {
    // A map built from a list silently keeps one entry when a key is written twice, and the size
    // is the only sign of it. Adding or removing a key means changing this number too.
    EXPECT_EQ(KEYS.size(), 415u);
}

TEST_F(I18nShippedCatalogues, EveryKeyHasATextInEveryLanguageAndNoOtherKeyExists) {
    // Stops at once, naming the folder, when the catalogues are not where the program looks for
    // them. Otherwise the test would fail further on at a missing key, which says much less about
    // the cause.
    ASSERT_TRUE(fs::is_regular_file(locales_dir() / "fr.json")) << locales_dir();
    for (const Locale& locale : LOCALES) {
        const Strings strings = load_shipped(locale.code);
        for (const auto& [key, fields] : KEYS) {
            const auto found = strings.find(key);
            // Has to stop the test here, because the next line reads through the iterator, which
            // is not allowed at the end of the map.
            ASSERT_NE(found, strings.end()) << locale.code << ": " << key;
            // An empty translation would go unnoticed in use, as the lookup then shows the French
            // text. It counts as missing here.
            EXPECT_NE(found->second, "") << locale.code << ": " << key;
        }
        // The other direction: a text whose key is not in the table is either a leftover or a key
        // that the table has yet to learn.
        for (const auto& [key, text] : strings) EXPECT_TRUE(KEYS.contains(key)) << locale.code << ": " << key;
    }
}

TEST_F(I18nShippedCatalogues, EveryTextUsesExactlyThePlaceholdersOfItsKey) {
    for (const Locale& locale : LOCALES) {
        for (const auto& [key, text] : load_shipped(locale.code)) {
            const auto expected = KEYS.find(key);
            if (expected == KEYS.end()) continue;  // reported by the test above
            // The sets must be equal, so both a placeholder that is missing and one that no caller
            // fills in are failures. The text is printed with the failure, since the key alone
            // does not show which brace is wrong.
            EXPECT_EQ(placeholders(text), expected->second) << locale.code << ": " << key << " = " << text;
        }
    }
}

// Fills in the texts with Catalogue::t itself, where the test above uses this file's own reader. A
// text that the two read differently fails in one of them.
TEST_F(I18nShippedCatalogues, EveryTextFillsInWithTheFieldsItsCallersPass) {
    Catalogue catalogue(locales_dir());
    for (const Locale& locale : LOCALES) {
        catalogue.use(locale.code);
        // Cleared after the switch of language, so that the check at the end of the loop concerns
        // the lookups and not the loading.
        forget_log();
        for (const auto& [key, fields] : KEYS) {
            // Every field any caller passes: extra ones are ignored, the key's own must all show.
            const std::string text = catalogue.t(
                key, {{"amount", "<amount>"},       {"clients", "<clients>"}, {"count", "<count>"},
                      {"done", "<done>"},           {"error", "<error>"},     {"fights", "<fights>"},
                      {"interface", "<interface>"}, {"items", "<items>"},     {"kamas", "<kamas>"},
                      {"level", "<level>"},         {"lines", "<lines>"},     {"name", "<name>"},
                      {"names", "<names>"},         {"path", "<path>"},       {"reason", "<reason>"},
                      {"total", "<total>"},         {"url", "<url>"},         {"version", "<version>"},
                      {"when", "<when>"},           {"you", "<you>"},         {"journal", "<journal>"},
                      {"kept", "<kept>"},           {"recovery", "<recovery>"}, {"fix", "<fix>"},
                      {"command", "<command>"}, {"item", "<item>"},     {"what", "<what>"},
                      {"why", "<why>"},         {"session", "<session>"}, {"id", "<id>"},
                      {"found", "<found>"},     {"listed", "<listed>"}});
            // None of the values passed contains a brace, so one that remains comes from the text.
            // This also means that a shipped text cannot show a literal brace, even one correctly
            // doubled.
            EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << locale.code << ": " << text;
            for (const std::string& field : fields) {
                // The angle brackets make the value recognisable: the word "count" occurring in a
                // sentence is not "<count>", so only a field really filled in is found.
                EXPECT_THAT(text, HasSubstr("<" + field + ">")) << locale.code << ": " << key;
            }
        }
        // A text that could not be filled in is returned as stored and leaves a warning, so an
        // empty log confirms that every key was found and formatted.
        EXPECT_EQ(logged(), "") << locale.code;
    }
}

// The window reads a session's name back from its picker entry by cutting at two spaces and a bullet.
TEST_F(I18nShippedCatalogues, TheOpenSessionSuffixBeginsWithTwoSpacesAndABullet) {
    for (const Locale& locale : LOCALES) {
        // at() throws when the key is missing, which fails the test, whereas operator[] would add
        // an empty text. The two spaces are part of the marker: a translation with one space would
        // break the cut.
        EXPECT_TRUE(load_shipped(locale.code).at("session.active_suffix").starts_with("  \u2022"))
            << locale.code;
    }
}

TEST(I18nLocales, FrenchIsTheSourceAndTheLanguagesComeInTheirListedOrder) {
    EXPECT_EQ(SOURCE_LOCALE, "fr");
    // Stops the test on another size, as the lines below index the list up to 2 and would read
    // past the end of a shorter one.
    ASSERT_EQ(LOCALES.size(), 3u);
    EXPECT_EQ(LOCALES[0].code, "fr");
    EXPECT_EQ(LOCALES[0].name, "Français");
    EXPECT_EQ(LOCALES[1].code, "en");
    EXPECT_EQ(LOCALES[1].name, "English");
    EXPECT_EQ(LOCALES[2].code, "es");
    EXPECT_EQ(LOCALES[2].name, "Español");
}

// Concerns the free functions, which share one catalogue for the whole process, unlike the
// Catalogue objects of the other tests. The first check needs that catalogue untouched, and the
// test ends in French so that it leaves things as it found them.
TEST(I18nProcess, TheProcessCatalogueStartsInFrenchAndSwitchesLanguage) {
    EXPECT_EQ(current(), "fr");
    // Compared with a catalogue freshly loaded from the folder and not with a fixed word, so that
    // the wording of the button can change without breaking the test.
    EXPECT_EQ(t("common.save"), load("fr").at("common.save"));
    use("es");
    EXPECT_EQ(current(), "es");
    EXPECT_EQ(t("common.save"), load("es").at("common.save"));
    // The level is passed as a number and turned into text by the lookup. The abbreviation around
    // it shows that the Spanish text was the one filled in.
    EXPECT_EQ(t("common.level_short", {{"level", 200}}), "Nv. 200") << "filled in, in Spanish";
    use("fr");
    EXPECT_EQ(t("common.save"), load("fr").at("common.save"));
}

// ---- Lookups and loading, over catalogues written for each test ----

class CatalogueTest : public LoggingTest {
  protected:
    // Writes the catalogue of one language as "<locale>.json" in the test's folder. The French one
    // has to be there before a Catalogue is built, because the constructor loads it.
    void write(std::string_view locale, const std::string& json) {
        write_file(dir_.path() / (std::string(locale) + ".json"), json);
    }

    test::TempDir dir_;
};

using CatalogueLookup = CatalogueTest;

TEST_F(CatalogueLookup, FillsInFallsBackToFrenchAndShowsWhatCannotBeFilledAsStored) {
    // Besides sound texts this holds one for each way a placeholder can be wrong. They are all
    // valid JSON, so the catalogue loads without complaint and the fault appears when the text is
    // filled in.
    write("fr", R"({
        "count": "{count} combats",
        "braces": "{{littéral}} {count}",
        "no_name": "a {} b",
        "number": "a {0} b",
        "unclosed": "a {count b",
        "unmatched": "a } b",
        "nested": "a {co{unt} b",
        "in_both": "français",
        "empty_elsewhere": "texte français",
        "only_fr": "seulement français",
        "empty_fr": ""
    })");
    // Shares two keys with the French catalogue, one of them left empty, lacks the others, and has
    // two of its own. That gives each step of the fallback a key to be tried on.
    write("es", R"({
        "in_both": "español",
        "empty_elsewhere": "",
        "only_es": "solo español",
        "bad_es": "{count} {"
    })");
    using Lookup = std::function<std::string(const Catalogue&)>;
    // Each case names the language to switch to, the lookup to make, the text it returns and the
    // warning it leaves. The lookup is a function because some cases pass fields and others do
    // not, and the two behave differently.
    const struct {
        const char* what;
        std::string_view locale;
        Lookup lookup;
        std::string expected;
        std::string warning;  // empty: nothing logged
    } cases[] = {
        {"a placeholder is filled in", "fr",
         [](auto& c) {
             return c.t("count", {{"count", 3}});
         },
         "3 combats", ""},
        {"without fields the text is as stored", "fr", [](auto& c) { return c.t("count"); },
         "{count} combats", ""},
        {"a missing field", "fr",
         [](auto& c) {
             // A field is given, but not the one the text asks for. The text is then shown whole
             // as stored, placeholder included, and the warning names the field that is missing.
             return c.t("count", {{"total", 3}});
         },
         "{count} combats", "could not format 'count' (fr): no field named 'count'"},
        {"doubled braces without fields", "fr", [](auto& c) { return c.t("braces"); }, "{{littéral}} {count}",
         ""},
        {"doubled braces with a field", "fr",
         [](auto& c) {
             // Giving fields is what turns formatting on. "{{littéral}} {count}" then becomes
             // "{littéral} 3", each doubled brace shrinking to one, whereas the case above,
             // without fields, returns the text untouched with its braces still doubled.
             return c.t("braces", {{"count", 3}});
         },
         "{littéral} 3", ""},
        {"a placeholder without a name", "fr",
         [](auto& c) {
             // std::format would take the next argument for "{}". Here the fields are known by
             // name and have no order, so an empty placeholder is refused.
             return c.t("no_name", {{"count", 3}});
         },
         "a {} b", "could not format 'no_name' (fr): a placeholder has no name"},
        {"a numbered placeholder", "fr",
         [](auto& c) {
             // A field called "0" is really passed, so the refusal comes from the placeholder
             // being a number and not from a field that cannot be found.
             return c.t("number", {{"0", 3}});
         },
         "a {0} b", "could not format 'number' (fr): placeholder {0} is a number, not a name"},
        {"a brace not closed", "fr",
         [](auto& c) {
             return c.t("unclosed", {{"count", 3}});
         },
         "a {count b", "could not format 'unclosed' (fr): '{' is not closed"},
        {"a brace not matched", "fr",
         [](auto& c) {
             return c.t("unmatched", {{"count", 3}});
         },
         "a } b", "could not format 'unmatched' (fr): '}' is not matched"},
        {"a brace inside a placeholder", "fr",
         [](auto& c) {
             // The second brace opens before the first has closed. The text is refused as a whole,
             // instead of looking for a field named "co{unt".
             return c.t("nested", {{"count", 3}});
         },
         "a {co{unt} b", "could not format 'nested' (fr): '{' inside a placeholder"},
        {"a missing key", "fr", [](auto& c) { return c.t("ledger.nope"); }, "ledger.nope",
         "no string for 'ledger.nope'"},
        {"a missing key given fields", "fr",
         [](auto& c) {
             // The key itself is shown in place of the text, so the user sees something and the
             // log tells which key it was. There is nothing to fill in, so the fields make no
             // difference.
             return c.t("ledger.nope", {{"count", 3}});
         },
         "ledger.nope", "no string for 'ledger.nope'"},
        {"an empty French text", "fr",
         [](auto& c) {
             // An empty text in French is still a text: it is returned empty and without a
             // warning, unlike a key that does not exist.
             return c.t("empty_fr", {{"count", 3}});
         },
         "", ""},
        {"a translated text", "es", [](auto& c) { return c.t("in_both"); }, "español", ""},
        {"an empty translation shows French", "es", [](auto& c) { return c.t("empty_elsewhere"); },
         "texte français", ""},
        {"a missing translation shows French", "es", [](auto& c) { return c.t("only_fr"); },
         "seulement français", ""},
        {"a key only translated", "es", [](auto& c) { return c.t("only_es"); }, "solo español", ""},
        {"an empty French text, not translated", "es", [](auto& c) { return c.t("empty_fr"); }, "", ""},
        {"the warning names the current language", "es",
         [](auto& c) {
             // The first placeholder could be filled in, but the unclosed brace after it makes the
             // whole text come back as stored: no result is half filled in. The warning gives
             // "es", the language in use at the time.
             return c.t("bad_es", {{"count", 3}});
         },
         "{count} {", "could not format 'bad_es' (es): '{' is not closed"},
    };
    // One object serves all the cases, switching language as they ask, so a language left over
    // from the case before would show up as a wrong text.
    Catalogue catalogue(dir_.path());
    for (const auto& c : cases) {
        catalogue.use(c.locale);
        // Comes after the switch, so that only the lookup can account for what is logged.
        forget_log();
        EXPECT_EQ(c.lookup(catalogue), c.expected) << c.what;
        const std::string log = logged();
        if (c.warning.empty()) {
            // Silence is checked as strictly as the warnings: a fallback to French is an ordinary
            // event and must not fill the log.
            EXPECT_EQ(log, "") << c.what;
        } else {
            // A substring is enough, as the line may begin with more than the level. The newline
            // at the end makes sure the message stops there and has nothing added to it.
            EXPECT_THAT(log, HasSubstr("WARNING tallywick.i18n: " + c.warning + "\n")) << c.what;
        }
    }
}

TEST_F(CatalogueLookup, EachKindOfValueIsInsertedAsItsPlainText) {
    // The brackets around the placeholder show the exact limits of the inserted text, so an added
    // space or quotation mark would be seen.
    write("fr", R"({"v": "[{v}]"})");
    // The numbers cover what a narrower type would lose: 5300000001 does not fit in 32 bits, and
    // the largest unsigned value does not fit in a signed 64-bit one. Digits are not grouped, 0.1
    // appears without rounding noise, a path has no quotation marks and an exception gives its
    // message.
    const struct {
        Field field;
        std::string expected;
    } cases[] = {
        {std::string("texte"), "[texte]"},
        {std::string_view("vue"), "[vue]"},
        {"littéral", "[littéral]"},
        {0, "[0]"},
        {-1234567, "[-1234567]"},
        {std::int64_t{5300000001}, "[5300000001]"},
        {std::numeric_limits<std::uint64_t>::max(), "[18446744073709551615]"},
        {1.5, "[1.5]"},
        {0.1, "[0.1]"},
        {fs::path("/tmp/un dossier/tallywick.db"), "[/tmp/un dossier/tallywick.db]"},
        {std::runtime_error("disque plein"), "[disque plein]"},
    };
    const Catalogue catalogue(dir_.path());
    for (const auto& c : cases) EXPECT_EQ(catalogue.t("v", {{"v", c.field}}), c.expected);
}

TEST_F(CatalogueLookup, ALanguageNotOfferedMeansFrench) {
    write("fr", R"({"k": "français"})");
    write("es", R"({"k": "español"})");
    // This file exists and is readable, yet German is not among the languages offered. The list
    // decides, not the folder.
    write("de", R"({"k": "deutsch"})");
    Catalogue catalogue(dir_.path());
    // The codes are matched exactly, so "ES" is not Spanish. "fr" stands for the ordinary case,
    // which must give the same result as the refused codes.
    for (const std::string_view code : {"de", "", "ES", "fr"}) {
        // Goes back to Spanish before each code. Otherwise the French left by the previous turn
        // would make the checks hold even if use() did nothing.
        catalogue.use("es");
        ASSERT_EQ(catalogue.t("k"), "español");
        catalogue.use(code);
        EXPECT_EQ(catalogue.current(), "fr") << code;
        EXPECT_EQ(catalogue.t("k"), "français") << code;
    }
}

TEST_F(CatalogueLookup, LookupsOnOtherThreadsSeeOneLanguageOrTheOther) {
    write("fr", R"({"k": "français {n}"})");
    write("en", R"({"k": "english {n}"})");
    Catalogue catalogue(dir_.path());
    // Atomic because both readers may add to it at the same moment. They count instead of
    // asserting, and the main thread makes the one check once they are done.
    std::atomic<int> wrong{0};
    // Declared after the catalogue and the counter that the threads refer to. A jthread joins when
    // it is destroyed, and locals go in reverse order, so the readers have ended before either
    // disappears.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::string text = catalogue.t("k", {{"n", 1}});
                // Whole texts are compared, so a mixture of the two languages, an unfilled
                // placeholder or the bare key would each be counted.
                if (text != "français 1" && text != "english 1") ++wrong;
            }
        });
    }
    // Switches language while the readers are looking texts up. Nothing makes the threads keep
    // step, so a run shows only the overlaps that happened in it.
    for (int i = 0; i < 100; ++i) catalogue.use(i % 2 == 0 ? "en" : "fr");
    // Destroys the threads and thereby waits for them. The counter is final only after this, so
    // the check below must not move above it.
    readers.clear();
    EXPECT_EQ(wrong, 0);
}

using CatalogueLoading = CatalogueTest;

TEST_F(CatalogueLoading, AMissingOrBrokenCatalogueIsEmptyWithAWarning) {
    write("fr", R"({"k": "français"})");
    const fs::path file = dir_.path() / "en.json";
    // The cases differ in where loading stops: no file at all, one that cannot be read or parsed,
    // and valid JSON of the wrong kind. In the UTF-8 case the JSON is well formed apart from the
    // byte FF, which never occurs in UTF-8. For reading errors just the start of the warning is
    // given, as the rest depends on the library.
    const struct {
        const char* what;
        std::optional<std::string> content;  // absent: no file
        std::string warning;
    } cases[] = {
        {"no file", std::nullopt, "no catalogue for 'en' at " + file.string()},
        {"not JSON", R"({"k": )", "could not read the 'en' catalogue: "},
        {"not UTF-8", "{\"k\": \"\xff\"}", "could not read the 'en' catalogue: "},
        {"a folder", std::nullopt, "could not read the 'en' catalogue: "},
        {"an array", R"(["k", "english"])", "the 'en' catalogue is not an object"},
        {"a text", R"("english")", "the 'en' catalogue is not an object"},
    };
    Catalogue catalogue(dir_.path());
    for (const auto& c : cases) {
        // remove_all and not remove, so that it works whatever the case before left, a folder
        // included. It is no error if nothing is there.
        fs::remove_all(file);
        if (c.content) write_file(file, *c.content);
        // This case is recognised by its label, so the two must be changed together. Without the
        // folder it would be the same as "no file" and its expected warning would not come.
        if (std::string_view(c.what) == "a folder") fs::create_directory(file);
        forget_log();
        // A bad catalogue gives an empty one and does not throw, so the program can start with a
        // damaged file.
        EXPECT_EQ(load_from(dir_.path(), "en"), Strings{}) << c.what;
        EXPECT_THAT(logged(), HasSubstr("WARNING tallywick.i18n: " + c.warning)) << c.what;
        catalogue.use("en");
        // The choice of English stands even though its file gave nothing. The texts are then
        // looked up in French one by one, as for any missing translation.
        EXPECT_EQ(catalogue.current(), "en") << c.what;
        EXPECT_EQ(catalogue.t("k"), "français") << c.what;
    }
}

TEST_F(CatalogueLoading, ValuesThatAreNotTextsBecomeTheirPlainText) {
    // One value of each JSON kind but the array. A string loses its quotation marks and the others
    // are kept as JSON writes them, so null becomes the word "null" and does not count as a
    // missing text.
    write("en", R"({"s": "text", "n": 5, "f": 1.5, "t": true, "z": null, "o": {"a": 1}})");
    const Strings expected = {{"s", "text"}, {"n", "5"},    {"f", "1.5"},
                              {"t", "true"}, {"z", "null"}, {"o", R"({"a":1})"}};
    EXPECT_EQ(load_from(dir_.path(), "en"), expected);
    // Converting such values is accepted behaviour and not a fault in the file, so nothing is
    // logged.
    EXPECT_EQ(logged(), "");
}

TEST_F(CatalogueLoading, WithoutTheFrenchCatalogueUntranslatedKeysShowAsThemselves) {
    write("es", R"({"k": "español"})");
    Catalogue catalogue(dir_.path());
    // Nothing has been looked up yet, so the warning comes from the constructor, which loads
    // French whatever language is chosen later.
    EXPECT_THAT(logged(), HasSubstr("no catalogue for 'fr' at " + (dir_.path() / "fr.json").string()));
    EXPECT_EQ(catalogue.t("ledger.settled"), "ledger.settled");
    // Spanish works without its fallback: its own key is found, while a key that neither catalogue
    // has ends as the key itself, the last step of the lookup.
    catalogue.use("es");
    EXPECT_EQ(catalogue.t("k"), "español");
    EXPECT_EQ(catalogue.t("ledger.settled"), "ledger.settled");
}

}  // namespace
}  // namespace tallywick::i18n
