// A small HTTP client for the few outbound requests the program makes (DofusDB, the update server).
//
// One HttpClient wraps one libcurl handle, so connections to the same host are reused between
// requests. It is not thread-safe: one client belongs to one thread. Each worker makes its own.
//
// What it guarantees on every request:
// - TLS peers are verified (certificate chain and host name); there is no switch to turn that off.
//   Tests may name their own trust anchor (HttpOptions::ca_file).
// - Only http and https are spoken. Redirects are not followed unless a request asks for it, and a
//   request that follows them may restrict them to https targets, so a download that started on https
//   can never be steered onto plain http.
// - Time-outs apply per network operation, not to the whole transfer: connecting may take at most
//   connect_timeout, and the transfer fails once nothing has been sent or received for
//   transfer_timeout (whether the peer is slow to answer or stalls midway). A large download on a slow
//   but live link therefore never times out; a dead one does. A peer that keeps the line alive with a
//   byte now and then defeats that rule, so a request may also set a deadline for the whole transfer,
//   or (for a transfer too large for any deadline) a lowest speed kept over transfer_timeout.
// - A request may cap the size of the body it accepts: a longer answer fails as soon as it passes the
//   cap, so a peer cannot fill the memory.
// - A client made with a stop token (HttpOptions::stop) breaks off the request in flight once a stop is
//   requested, within about a second (libcurl reports progress at least that often), and refuses
//   later ones: a worker's owner never waits on a peer that does not answer.
//
// Usage:
//     service::HttpClient http({.connect_timeout = 6s, .transfer_timeout = 6s});
//     auto response = http.get({.url = service::with_query(base + "/items", {{"id[$in][]", "3"}}),
//                               .headers = {{"Accept", "application/json"}}});
//     if (response.ok()) parse(response.body);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::service {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds HTTP_DEFAULT_TIMEOUT{10000};
inline constexpr long HTTP_MAX_REDIRECTS = 5;

struct HttpOptions {
    std::chrono::milliseconds connect_timeout = HTTP_DEFAULT_TIMEOUT;
    // The longest stretch without a byte sent or received, including the wait for the answer.
    // Counted in whole seconds (rounded up, at least one).
    std::chrono::milliseconds transfer_timeout = HTTP_DEFAULT_TIMEOUT;
    // Certificates to trust instead of the system's; for tests against a local TLS peer.
    std::optional<std::filesystem::path> ca_file{};
    // Sent as User-Agent when not empty.
    std::string user_agent{};
    // Once a stop is requested, requests fail with HttpError whose stopped() is true.
    std::stop_token stop{};
};

struct HttpRequest {
    std::string url{};
    HttpHeaders headers{};
    bool follow_redirects = false;
    // When following redirects, accept only https targets.
    bool https_redirects_only = true;
    // The whole request, from connecting to the last byte, must be done within this; zero leaves only
    // the client's per-step time-outs.
    std::chrono::milliseconds deadline{0};
    // The most body bytes accepted, zero for no limit; a longer body fails the request (HttpError with
    // too_large()) before the body when its announced length is longer, else at the first piece past it.
    std::uint64_t max_body_bytes = 0;
    // The transfer fails (timed_out()) once it has averaged fewer bytes a second than this over the
    // client's transfer_timeout; the default only catches a line gone silent.
    std::uint32_t low_speed_bytes_per_s = 1;
};

struct HttpResponse {
    long status = 0;
    // Header names in lower case, in arrival order; those of the final response only.
    HttpHeaders headers;
    std::string body;          // empty for streamed requests
    std::string effective_url;  // after redirects

    bool ok() const noexcept { return status >= 200 && status < 300; }
    // The last value of a header, by name in any letter case.
    std::optional<std::string> header(std::string_view name) const;
    // Content-Length as a number, when present and well formed.
    std::optional<std::uint64_t> content_length() const;
};

// A request that did not complete: no connection, a TLS failure, a time-out, a refused redirect, a
// body cut short, or a stop asked for by the body handler or through HttpOptions::stop (stopped() is
// then true).
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, int curl_code, bool stopped)
        : std::runtime_error(message), curl_code_(curl_code), stopped_(stopped) {}
    int curl_code() const noexcept { return curl_code_; }
    bool stopped() const noexcept { return stopped_; }
    // A time-out: a step, the whole request's deadline or its lowest speed.
    bool timed_out() const noexcept;
    // The body passed the request's max_body_bytes.
    bool too_large() const noexcept;

private:
    int curl_code_;
    bool stopped_;
};

// Receives the body piece by piece. `head` holds the status and headers of the response the piece
// belongs to. Returning false stops the transfer (get() then throws HttpError with stopped()).
// Whatever the handler throws stops the transfer and reaches the caller of get().
using BodyHandler = std::function<bool(const HttpResponse& head, std::string_view piece)>;

class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The whole body in memory. Any status counts as an answer; transport failures throw HttpError.
    HttpResponse get(const HttpRequest& request);
    // The body handed to `on_body` as it arrives; the returned response has an empty body.
    HttpResponse get(const HttpRequest& request, const BodyHandler& on_body);

    const HttpOptions& options() const noexcept { return options_; }

private:
    void* handle_;  // CURL*
    HttpOptions options_;
};

// Percent-encodes everything but the unreserved characters (letters, digits, "-", ".", "_", "~").
std::string url_encode(std::string_view text);
// "k=v&k2=v2" with every key and value percent-encoded: {"id[$in][]", "3"} gives "id%5B%24in%5D%5B%5D=3".
std::string query_string(const QueryParams& params);
// `url` with the query appended after "?" (or "&" when it already has a query); unchanged when empty.
std::string with_query(std::string url, const QueryParams& params);

}  // namespace tallywick::service
