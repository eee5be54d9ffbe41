/*
 * Performs blocking GET requests on a reused libcurl handle and builds their query strings. Each
 * get() resets the handle, sets its options afresh and runs the transfer, during which libcurl
 * calls on_header, on_data and on_progress. These share one Transfer on get()'s stack. Exceptions
 * must not cross libcurl's C frames, so the callbacks note the outcome there and return an abort
 * value, which get() turns into an exception after the transfer.
 */
#include "tallywick/service/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <exception>
#include <mutex>

#include "tallywick/common/log.h"
#include "tallywick/common/text.h"

namespace tallywick::service {

namespace {

using common::lower;
using common::trim;

void global_init() {
    // Clients may be created on several threads at once; call_once makes the others wait until the
    // global set-up is complete.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    CURL* curl = nullptr;
    // Filled by the callbacks, shown to the body handler, and finally moved into the response
    // get() returns.
    HttpResponse head;
    const BodyHandler* on_body = nullptr;
    std::uint64_t max_body_bytes = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    // Null unless the client's token can be stopped; on_progress is installed only when this is
    // set, so it does not check.
    const std::stop_token* stop = nullptr;
    bool stopped = false;
    // Carries an exception out of a callback to get(), which rethrows it.
    std::exception_ptr error;
};

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    // libcurl passes one whole header line per call without a terminating null, so the length must
    // come from the arguments.
    const std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            // A new response (after a redirect or an interim 1xx): only the final one's headers count.
            t.head.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            t.head.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
    } catch (...) {
        t.error = std::current_exception();
        // A return value other than the line's length makes libcurl end the transfer.
        return 0;
    }
    return size * count;
}

extern "C" size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view piece(data, size * count);
    t.received += piece.size();
    // Checked before the handler runs: with a cap of 100, pieces of 60 and 50 bytes reach 110, and
    // the second is refused whole.
    if (t.max_body_bytes != 0 && t.received > t.max_body_bytes) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        // on_header does not parse the status line, so the status is fetched here, before the
        // handler may look at head.ok().
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
        if (!(*t.on_body)(t.head, piece)) {
            t.stopped = true;
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (...) {
        t.error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return piece.size();
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.stop->stop_requested()) return 0;
    t.stopped = true;
    return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: hence 1L and the casts at the calls. An option libcurl rejects throws instead of being
// silently left out.
template <class T>
void set(CURL* curl, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(curl, option, value);
    if (code != CURLE_OK) throw HttpError(curl_easy_strerror(code), code, false);
}

long whole_seconds(std::chrono::milliseconds duration) {
    // 1500 ms gives 2 s. A result of 0 would switch libcurl's low-speed check off, so 0 ms becomes
    // 1 s.
    const long seconds = static_cast<long>((duration.count() + 999) / 1000);
    return std::max(1L, seconds);
}

}  // namespace

bool HttpError::timed_out() const noexcept { return curl_code_ == CURLE_OPERATION_TIMEDOUT; }

bool HttpError::too_large() const noexcept { return curl_code_ == CURLE_FILESIZE_EXCEEDED; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = lower(name);
    std::optional<std::string> found;
    // No early exit: a later header of the same name overwrites the earlier find.
    for (const auto& [key, value] : headers) {
        if (key == wanted) found = value;
    }
    return found;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    const auto value = header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    // An overflowing number sets `ec`, and trailing text leaves `end` short of the value's end:
    // "12, 12" yields nothing, not 12.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

HttpClient::HttpClient(HttpOptions options) : handle_(nullptr), options_(std::move(options)) {
    // Must come before curl_easy_init, which would otherwise do the global set-up itself, outside
    // the once_flag.
    global_init();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw HttpError("could not initialise libcurl", CURLE_FAILED_INIT, false);
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResponse HttpClient::get(const HttpRequest& request) {
    std::string body;
    // The handler accepts every piece, so the size is bounded only by the request's
    // max_body_bytes.
    HttpResponse response = get(request, [&body](const HttpResponse&, std::string_view piece) {
        body.append(piece);
        return true;
    });
    response.body = std::move(body);
    return response;
}

HttpResponse HttpClient::get(const HttpRequest& request, const BodyHandler& on_body) {
    // on_progress only acts during a transfer, so a stop requested earlier is caught here, with
    // the same code as one in flight.
    if (options_.stop.stop_requested()) throw HttpError("transfer stopped", CURLE_ABORTED_BY_CALLBACK, true);
    CURL* curl = static_cast<CURL*>(handle_);
    // Clears the previous request's options but keeps live connections. Several options below are
    // set conditionally; without the reset, an old deadline or size cap would carry over.
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.curl = curl;
    transfer.on_body = &on_body;
    transfer.max_body_bytes = request.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_slist* header_list = nullptr;
    // Holds a reference, so it frees the list as it stands on leaving get(), also when set()
    // throws.
    struct ListGuard {
        curl_slist*& list;
        ~ListGuard() { curl_slist_free_all(list); }
    } guard{header_list};
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // On failure curl_slist_append returns null and leaves the old list intact; the separate
        // variable keeps that list reachable for the guard.
        curl_slist* grown = curl_slist_append(header_list, line.c_str());
        if (grown == nullptr) throw HttpError("out of memory", CURLE_OUT_OF_MEMORY, false);
        header_list = grown;
    }

    set(curl, CURLOPT_URL, request.url.c_str());
    set(curl, CURLOPT_HTTPGET, 1L);
    set(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs must not raise signals in a threaded program
    set(curl, CURLOPT_ERRORBUFFER, error_text);
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) set(curl, CURLOPT_CAINFO, options_.ca_file->string().c_str());
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    set(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint32_t>(request.low_speed_bytes_per_s, 1)));
    set(curl, CURLOPT_LOW_SPEED_TIME, whole_seconds(options_.transfer_timeout));
    if (request.deadline.count() > 0) set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()));
    if (request.max_body_bytes != 0) {
        // Refused before the body when the peer announces its length.
        set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    }
    if (request.follow_redirects) {
        set(curl, CURLOPT_FOLLOWLOCATION, 1L);
        set(curl, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRECTS);
        set(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.https_redirects_only ? "https" : "http,https");
    } else {
        set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!options_.user_agent.empty()) set(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // libcurl does not copy this list, so it has to outlive the transfer.
    if (header_list != nullptr) set(curl, CURLOPT_HTTPHEADER, header_list);
    set(curl, CURLOPT_HEADERFUNCTION, on_header);
    set(curl, CURLOPT_HEADERDATA, &transfer);
    set(curl, CURLOPT_WRITEFUNCTION, on_data);
    set(curl, CURLOPT_WRITEDATA, &transfer);
    // A default token can never be stopped, so such clients do without the progress callback,
    // which libcurl calls only once NOPROGRESS is 0.
    if (options_.stop.stop_possible()) {
        transfer.stop = &options_.stop;
        set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        set(curl, CURLOPT_XFERINFODATA, &transfer);
        set(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(curl);
    // Comes before the code check: a callback that threw also makes libcurl report an error, which
    // would hide the real cause.
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (code != CURLE_OK) {
        // A handler's refusal and a requested stop end with different libcurl codes; the flag
        // covers both.
        if (transfer.stopped) throw HttpError("transfer stopped", code, true);
        // The error buffer is more specific but may be left empty, in which case the code's
        // general text serves.
        std::string message = error_text[0] != 0 ? std::string(error_text) : std::string(curl_easy_strerror(code));
        if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            message = "the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes";
            log::of<"http">()->debug("GET {} failed after {} bytes: {}", request.url, transfer.received, message);
            // One code for both ways of passing the cap, so that callers can tell it from a write error.
            throw HttpError(message, CURLE_FILESIZE_EXCEEDED, false);
        }
        log::of<"http">()->debug("GET {} failed: {}", request.url, message);
        throw HttpError(message, code, false);
    }

    HttpResponse response = std::move(transfer.head);
    // Read again because on_data never runs for an answer without a body, such as a 204.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        // The string belongs to the handle, so it is copied before a later request can replace it.
        response.effective_url = effective;
    }
    return response;
}

std::string url_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the cast, a byte above 0x7F could be negative and the shift below would index
        // outside HEX.
        const auto c = static_cast<unsigned char>(ch);
        // Explicit ASCII ranges, as isalnum depends on the locale.
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            // High half first: "[" is 0x5B and becomes "%5B".
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string query_string(const QueryParams& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        // Every pair adds at least "=", so `out` is empty only before the first one.
        if (!out.empty()) out += '&';
        out += url_encode(key);
        out += '=';
        out += url_encode(value);
    }
    return out;
}

std::string with_query(std::string url, const QueryParams& params) {
    if (params.empty()) return url;
    // "a?x=1" with k=v becomes "a?x=1&k=v".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query_string(params);
    return url;
}

}  // namespace tallywick::service
