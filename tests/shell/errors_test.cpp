/*
 * Checks how raw failure texts and codes from libcurl, libpcap, SQLite and the C library become
 * messages a user can read. A table pairs each text, with an errno or curl code where there is
 * one, with the catalogue key that key_for must choose and describe must print in the current
 * language. The other tests cover unknown texts, exceptions that carry their own code, and the
 * log, which keeps the library's wording. The fixture sends the log to a string and puts the
 * language and the outputs back afterwards.
 */
#include "tallywick/shell/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "tallywick/service/http.h"
#include "tallywick/common/log.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::errors {
namespace {

using testing::HasSubstr;

// Messages as the libraries print them, each with the catalogue text it must become.
struct Case {
    std::string text;
    // 0 means that no errno came with the text; the same holds for curl_code. Rows with both at 0
    // must be recognised by their text alone.
    int error_number;
    int curl_code;
    std::string key;
};

// Several rows are close neighbours that a change to the matching could merge. Two share curl code
// 7, but "Network is unreachable" in the text must win over the code's refused connection.
// "Operation not permitted" means missing capture rights after "socket:" and a plain permission
// problem when alone.
const Case CASES[] = {
    // libcurl (error buffer or curl_easy_strerror)
    {"Protocol \"http\" not supported or disabled in libcurl", 0, 1, "error.unsupported_protocol"},
    {"Operation too slow. Less than 1 bytes/sec transferred the last 6 seconds", 0, 28, "error.timed_out"},
    {"Timeout was reached", 0, 0, "error.timed_out"},
    {"Operation timed out after 6001 milliseconds with 0 bytes received", 0, 0, "error.timed_out"},
    {"Could not resolve host: api.dofusdb.fr", 0, 6, "error.name_not_resolved"},
    {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", 0, 7, "error.connection_refused"},
    {"Failed to connect to api.dofusdb.fr port 443 after 3 ms: Network is unreachable", 0, 7,
     "error.network_unreachable"},
    {"SSL certificate problem: unable to get local issuer certificate", 0, 60, "error.tls"},
    {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to api.dofusdb.fr:443 ", 0, 35, "error.tls"},
    // libpcap
    {"socket: Operation not permitted", 0, 0, "error.capture_rights"},
    {"You don't have permission to capture on that device (socket: Operation not permitted)", 0, 0,
     "error.capture_rights"},
    {"eth7: No such device exists (SIOCGIFHWADDR: No such device)", 0, 0, "error.no_such_interface"},
    {"SIOCGIFHWADDR: No such device", 0, 0, "error.no_such_interface"},
    // SQLite
    {"database or disk is full", 0, 0, "error.disk_full"},
    {"attempt to write a readonly database", 0, 0, "error.permission_denied"},
    // the C library and std::filesystem
    {"cannot write the settings file: No space left on device", 0, 0, "error.disk_full"},
    {"write failed", ENOSPC, 0, "error.disk_full"},
    {"filesystem error: cannot create directories: Permission denied [/data/logs]", 0, 0, "error.permission_denied"},
    {"open failed", EACCES, 0, "error.permission_denied"},
    {"Operation not permitted", 0, 0, "error.permission_denied"},
    {"filesystem error: cannot replace the settings file: Is a directory [a] [b]", 0, 0, "error.is_a_folder"},
    {"filesystem error: cannot create directories: Not a directory [/data/logs/x]", 0, 0, "error.not_a_folder"},
    {"connect", ECONNREFUSED, 0, "error.connection_refused"},
};

class Errors : public testing::Test {
protected:
    Errors() {
        // The sink keeps a reference to log_. That is fine in the constructor body, because
        // members are already built by then.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink->set_formatter(std::make_unique<log::LineFormatter>());
        log::set_outputs({sink});
    }
    ~Errors() override {
        i18n::use("fr");
        // Detaches the sink while log_ still exists: members are destroyed after this body, and a
        // later log line would otherwise write to a dead stream.
        log::set_outputs({});
    }

    std::string logged() {
        // Flushed first, so that lines still held back by the logger are in the string when it is
        // read.
        log::flush();
        return log_.str();
    }

    std::ostringstream log_;
};

TEST_F(Errors, CommonLibraryFailuresBecomeTheirCatalogueTextInFrenchAndEnglish) {
    // Declared as std::string, not auto, because the list holds C strings and the trace below
    // joins them with +.
    for (const std::string language : {"fr", "en"}) {
        i18n::use(language);
        for (const Case& c : CASES) {
            SCOPED_TRACE(language + ": " + c.text);
            // The key does not depend on the language; only the text that describe returns does.
            EXPECT_EQ(key_for(c.text, c.error_number, c.curl_code), c.key);
            EXPECT_EQ(describe(c.text, c.error_number, c.curl_code), i18n::t(c.key));
        }
    }
}

// The table test compares with i18n::t in the same language, so it would pass even if switching
// had no effect. This one compares the two results with each other.
TEST_F(Errors, TheTwoLanguagesGiveDifferentTexts) {
    i18n::use("fr");
    const std::string french = describe("socket: Operation not permitted");
    i18n::use("en");
    const std::string english = describe("socket: Operation not permitted");
    EXPECT_THAT(french, HasSubstr("capturer"));
    EXPECT_THAT(english, HasSubstr("capture"));
    EXPECT_NE(french, english);
}

TEST_F(Errors, AnyOtherFailureKeepsTheLibrarysTextInTheGenericText) {
    for (const std::string language : {"fr", "en"}) {
        i18n::use(language);
        const std::string text = "database is locked";
        // No key means "not recognised". describe then falls back to the generic text with the
        // library's words in it, so nothing is lost for the user.
        EXPECT_EQ(key_for(text), std::nullopt);
        EXPECT_EQ(describe(text), i18n::t("error.other", {{"error", text}}));
        EXPECT_THAT(describe(text), HasSubstr(text));
    }
}

TEST_F(Errors, ExceptionsGiveTheirErrnoOrCurlCode) {
    i18n::use("en");
    // The first exception carries a code of the generic category and the second one of the system
    // category; both must lead to the same kind of errno lookup.
    const std::filesystem::filesystem_error full("cannot write", std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(describe(full), i18n::t("error.disk_full"));
    const std::system_error denied(std::error_code(EACCES, std::system_category()), "opening");
    EXPECT_EQ(describe(denied), i18n::t("error.permission_denied"));
    // The code alone decides where the text says nothing useful.
    const service::HttpError slow("transfer failed", 28, false);
    EXPECT_EQ(describe(slow), i18n::t("error.timed_out"));
    const service::HttpError resolve("failed", 6, false);
    EXPECT_EQ(describe(resolve), i18n::t("error.name_not_resolved"));
}

TEST_F(Errors, AMappedFailureKeepsTheLibrarysTextInTheLogOnce) {
    const std::string text = "Operation too slow. Less than 1 bytes/sec transferred the last 6 seconds";
    describe(text);
    // The repeat is the point of the test: a failure that keeps coming back must not fill the log.
    describe(text);
    const std::string log = logged();
    EXPECT_THAT(log, HasSubstr("INFO    tallywick.errors: shown as error.timed_out: " + text + "\n"));
    // The first and the last occurrence are at the same place, so there is exactly one. The check
    // above has already ruled out none, for which both searches would also agree.
    EXPECT_EQ(log.find(text), log.rfind(text)) << log;
}

}  // namespace
}  // namespace tallywick::errors
