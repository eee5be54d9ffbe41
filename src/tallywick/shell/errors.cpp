#include "tallywick/shell/errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <system_error>

#include "tallywick/service/http.h"
#include "tallywick/common/log.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::errors {

namespace {

struct Failure {
    std::string_view key;
    std::initializer_list<int> error_numbers;
    std::initializer_list<int> curl_codes;
    // Pieces of the libraries' English texts, compared without regard to letter case.
    std::initializer_list<std::string_view> texts;
};

// In order: the first row that matches wins, so the narrower failures come before the broader ones
// whose words they share (capture rights before permissions, a resolver time-out is a time-out,
// "Couldn't connect" is looked at only when nothing says more, and the short words of TLS, which a
// path in a file-system message may contain, come last).
const Failure FAILURES[] = {
    {"error.capture_rights",
     {},
     {},
     {"permission to capture", "permission to perform this capture", "socket: Operation not permitted",
      "cannot open BPF device", "Attempt to create packet socket"}},
    {"error.no_such_interface",
     {ENODEV},
     {},
     {"No such device", "cannot find the device", "no such interface"}},
    {"error.unsupported_protocol",
     {EPROTONOSUPPORT},
     {CURLE_UNSUPPORTED_PROTOCOL},
     {"not supported or disabled in libcurl", "Unsupported protocol", "Protocol not supported"}},
    {"error.disk_full",
     {ENOSPC,
#ifdef EDQUOT
      EDQUOT
#endif
     },
     {},
     {"No space left on device", "database or disk is full", "Disk quota exceeded", "disk is full",
      "not enough space on the disk"}},
    {"error.name_not_resolved",
     {},
     {CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY},
     {"Could not resolve", "Couldn't resolve", "Name or service not known", "Temporary failure in name resolution",
      "No address associated with hostname", "nodename nor servname"}},
    {"error.timed_out",
     {ETIMEDOUT},
     {CURLE_OPERATION_TIMEDOUT},
     {"Operation too slow", "Timeout was reached", "timed out"}},
    {"error.network_unreachable",
     {ENETUNREACH, EHOSTUNREACH, ENETDOWN},
     {},
     {"Network is unreachable", "No route to host", "Network is down", "network unreachable"}},
    {"error.connection_refused",
     {ECONNREFUSED},
     {CURLE_COULDNT_CONNECT},
     {"Connection refused", "Couldn't connect to server", "Could not connect to server"}},
    {"error.permission_denied",
     {EACCES, EPERM, EROFS},
     {},
     {"Permission denied", "Operation not permitted", "Read-only file system", "readonly database",
      "Access is denied"}},
    {"error.is_a_folder", {EISDIR}, {}, {"Is a directory"}},
    {"error.not_a_folder", {ENOTDIR}, {}, {"Not a directory"}},
    {"error.tls",
     {},
     {CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER,
      CURLE_SSL_CACERT_BADFILE, CURLE_SSL_ISSUER_ERROR, CURLE_SSL_PINNEDPUBKEYNOTMATCH},
     {"SSL", "TLS", "certificate", "schannel"}},
};

bool contains_ignoring_case(std::string_view text, std::string_view piece) {
    return std::search(text.begin(), text.end(), piece.begin(), piece.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

bool matches(const Failure& failure, std::string_view text, int error_number, int curl_code) {
    if (error_number != 0 && std::find(failure.error_numbers.begin(), failure.error_numbers.end(), error_number) !=
                                 failure.error_numbers.end()) {
        return true;
    }
    if (curl_code != 0 &&
        std::find(failure.curl_codes.begin(), failure.curl_codes.end(), curl_code) != failure.curl_codes.end()) {
        return true;
    }
    return std::any_of(failure.texts.begin(), failure.texts.end(),
                       [text](std::string_view piece) { return contains_ignoring_case(text, piece); });
}

// The window describes the same failure at each refresh: its text goes to the log once per run of it.
void log_once(std::string_view key, std::string_view text) {
    static std::mutex mutex;
    static std::string last;
    std::string entry = std::string(key) + '\n' + std::string(text);
    {
        std::lock_guard lock(mutex);
        if (entry == last) return;
        last = std::move(entry);
    }
    log::of<"errors">()->info("shown as {}: {}", key, text);
}

}  // namespace

std::optional<std::string_view> key_for(std::string_view library_text, int error_number, int curl_code) {
    for (const Failure& failure : FAILURES) {
        if (matches(failure, library_text, error_number, curl_code)) return failure.key;
    }
    return std::nullopt;
}

std::string describe(std::string_view library_text, int error_number, int curl_code) {
    const auto key = key_for(library_text, error_number, curl_code);
    if (!key) return i18n::t("error.other", {{"error", library_text}});
    log_once(*key, library_text);
    return i18n::t(*key);
}

std::string describe(const std::exception& error) {
    int error_number = 0;
    int curl_code = 0;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // The portable condition: errno values on every platform, Windows error codes included.
        const std::error_condition condition = system->code().default_error_condition();
        if (condition.category() == std::generic_category()) error_number = condition.value();
    } else if (const auto* http = dynamic_cast<const service::HttpError*>(&error)) {
        curl_code = http->curl_code();
    }
    return describe(error.what(), error_number, curl_code);
}

}  // namespace tallywick::errors
