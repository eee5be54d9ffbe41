// One mapping from the failures that libraries report (libcurl, libpcap, SQLite, the C library and
// std::filesystem, in English) to texts the user can act on, in the current language.
//
// A library's message names its own vocabulary ("Operation too slow", "socket: Operation not
// permitted", "database or disk is full"): shown as it is, the French window speaks English and the
// user learns nothing. The common failures (no network, a name that does not resolve, a time-out, a
// refused connection, TLS, a full disk, a permission, a file where a folder should be or the reverse,
// the rights to capture, an interface that does not exist, a protocol the client does not speak) each
// have a catalogue text under `error.*`; anything else is shown through `error.other`, which carries
// the library's own text. The library's text of a mapped failure is logged at info level (once for a
// text repeated in a row), so it stays in the log when the window shows only the translation.
//
// Usage:
//     catch (const std::exception& e) { notice.show(errors::describe(e)); }
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::errors {

// The catalogue key of a common failure, from the library's text, an errno value (0: none) and a
// libcurl CURLcode (0: none); nothing for any other failure. A capture-rights text wins over the
// generic permission it contains ("socket: Operation not permitted" is about capturing).
std::optional<std::string_view> key_for(std::string_view library_text, int error_number = 0, int curl_code = 0);

// The text to show: the catalogue text of the common failure in the current language, else
// `error.other` filled in with the library's text.
std::string describe(std::string_view library_text, int error_number = 0, int curl_code = 0);

// The same for a caught exception: its message, the errno of a std::system_error (std::filesystem
// errors included) and the CURLcode of a service::HttpError.
std::string describe(const std::exception& error);

}  // namespace tallywick::errors
