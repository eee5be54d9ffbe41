#include "tallywick/service/icons.h"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "tallywick/common/log.h"

namespace tallywick::service::icons {

namespace {

bool is_https(std::string_view url) {
    constexpr std::string_view SCHEME = "https://";
    if (url.size() < SCHEME.size()) return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != SCHEME[i]) return false;
    }
    return true;
}

// The picture's bytes; nothing when the body is empty or larger than MAX_BYTES. Throws on any other
// failure, with the reason.
std::optional<std::string> download(service::HttpClient& client, const std::string& url,
                                    std::chrono::milliseconds deadline) {
    std::string body;
    bool too_large = false;
    long refused_status = 0;
    const auto on_body = [&](const service::HttpResponse& head, std::string_view piece) {
        if (!head.ok()) {
            refused_status = head.status;  // no use reading an error page
            return false;
        }
        if (body.size() + piece.size() > MAX_BYTES) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    // A picture asked for over https must not be steered onto plain http by a redirect.
    // The deadline covers the whole download: a peer dripping a byte at a time never trips the per-step
    // time-out.
    const service::HttpRequest request{
        .url = url, .follow_redirects = true, .https_redirects_only = is_https(url), .deadline = deadline};
    long status = 0;
    try {
        status = client.get(request, on_body).status;
    } catch (const service::HttpError& e) {
        if (!e.stopped()) throw;
        if (too_large) return std::nullopt;
        status = refused_status;
    }
    if (status < 200 || status >= 300) throw std::runtime_error("HTTP status " + std::to_string(status));
    if (body.empty()) return std::nullopt;
    return body;
}

void save(const std::filesystem::path& png, const std::string& bytes) {
    std::filesystem::path part = png;
    part.replace_extension(".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("could not write " + part.string());
    }
    std::filesystem::rename(part, png);  // replaces an older picture in one step
}

}  // namespace

std::filesystem::path cached_path(const std::filesystem::path& dir, std::int64_t gid) {
    return dir / (std::to_string(gid) + ".png");
}

bool is_cached(const std::filesystem::path& dir, std::int64_t gid) {
    std::error_code error;
    const auto size = std::filesystem::file_size(cached_path(dir, gid), error);
    return !error && size > 0;
}

IconFetcher::IconFetcher(std::filesystem::path cache_dir, OnIcon on_icon, std::chrono::milliseconds timeout)
    : cache_dir_(std::move(cache_dir)), on_icon_(std::move(on_icon)), timeout_(timeout) {}

IconFetcher::~IconFetcher() { stop(); }

void IconFetcher::start() {
    if (worker_.started()) return;
    worker_.start("icon-fetcher", [dir = cache_dir_, on_icon = on_icon_, deadline = timeout_](
                                      detail::Worker<Job>::Inbox& inbox, std::stop_token stop) {
        // Made here and with the thread's token: a stop breaks off the download in flight.
        service::HttpClient client({.connect_timeout = deadline, .transfer_timeout = deadline, .stop = stop});
        while (const auto job = inbox.next(stop)) {
            try {
                const auto bytes = download(client, job->url, deadline);
                if (!bytes) continue;
                const auto png = cached_path(dir, job->gid);
                save(png, *bytes);
                // Stopping: the owner no longer expects news.
                if (stop.stop_requested()) return;
                if (on_icon) on_icon(job->gid, png);
            } catch (const std::exception& e) {
                log::of<"icons">()->debug("icon {} failed: {}", job->gid, e.what());
            }
        }
    });
}

void IconFetcher::stop() {
    const std::vector<Job> dropped = worker_.stop();
    // Not downloaded: they may be asked for again.
    std::lock_guard lock(queued_mutex_);
    for (const auto& job : dropped) queued_.erase(job.gid);
}

bool IconFetcher::wait_idle(std::chrono::milliseconds timeout) { return worker_.wait_idle(timeout); }

void IconFetcher::submit_items(storage::Store& store, const std::vector<std::int64_t>& gids) {
    if (gids.empty()) return;
    std::vector<std::pair<std::int64_t, std::string>> pictures;
    for (const auto& [gid, info] : store.get_items(gids)) pictures.emplace_back(gid, info.image_url.value_or(""));
    submit(pictures);
}

void IconFetcher::submit(const std::vector<std::pair<std::int64_t, std::string>>& pictures) {
    std::lock_guard lock(queued_mutex_);
    for (const auto& [gid, url] : pictures) {
        if (url.empty() || queued_.contains(gid) || is_cached(cache_dir_, gid)) continue;
        queued_.insert(gid);
        worker_.push(Job{gid, url});
    }
}

}  // namespace tallywick::service::icons
