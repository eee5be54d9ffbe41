// Item pictures, downloaded once and kept for good (an item's picture never changes).
//
// The IconFetcher fetches each item's picture (its DofusDB `img` address) on its own thread into the
// icon cache folder as "<item id>.png", at most once per id per run: a failed or refused picture waits
// for the next run. A download is written as "<item id>.part" and renamed over the .png, so a reader
// never sees half a picture. The file holds the bytes as served; the suffix promises no format.
//
// Usage:
//     IconFetcher fetcher(paths::icon_cache_dir(), [](std::int64_t gid, const auto& file) { ... });
//     fetcher.start();
//     fetcher.submit({{gid, item.image_url.value_or("")}});
//     fetcher.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tallywick/service/http.h"
#include "tallywick/storage/store.h"
#include "tallywick/service/worker.h"

namespace tallywick::service {
namespace icons {

// Per download, from connecting to the last byte, and per step of it.
inline constexpr std::chrono::milliseconds TIMEOUT{15000};
// The largest picture kept; a download that grows past it is broken off.
inline constexpr std::size_t MAX_BYTES = 524288;

// "<dir>/<gid>.png", whether or not it exists.
std::filesystem::path cached_path(const std::filesystem::path& dir, std::int64_t gid);
// The picture's file exists and is not empty.
bool is_cached(const std::filesystem::path& dir, std::int64_t gid);

class IconFetcher {
public:
    // Called on the download thread after each picture saved, with the .png file.
    using OnIcon = std::function<void(std::int64_t gid, const std::filesystem::path& file)>;

    // `cache_dir` must exist (the shell's icon_cache_dir() makes it).
    explicit IconFetcher(std::filesystem::path cache_dir, OnIcon on_icon = {}, std::chrono::milliseconds timeout = TIMEOUT);
    ~IconFetcher();
    IconFetcher(const IconFetcher&) = delete;
    IconFetcher& operator=(const IconFetcher&) = delete;

    // Starts the "icon-fetcher" thread; a second call does nothing.
    void start();
    // Drops the pictures still queued (they may be submitted again), breaks off the download in flight
    // and waits for the worker, so it never calls on_icon after this returns. Does nothing when not
    // started.
    void stop();
    // Waits at most `timeout` until every picture queued so far has been handled; whether it was.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Queues (item id, picture address) pairs. Pairs with an empty address are skipped, and so are ids
    // already queued in this run or already cached. Any thread; never blocks on the network.
    void submit(const std::vector<std::pair<std::int64_t, std::string>>& pictures);
    // The pictures of these items, at the addresses the item cache holds (items not cached yet, or
    // without a picture, are skipped).
    void submit_items(storage::Store& store, const std::vector<std::int64_t>& gids);

private:
    struct Job {
        std::int64_t gid = 0;
        std::string url;
    };

    std::filesystem::path cache_dir_;
    OnIcon on_icon_;
    std::chrono::milliseconds timeout_;
    std::mutex queued_mutex_;
    std::set<std::int64_t> queued_;
    detail::Worker<Job> worker_;
};

}  // namespace icons

using icons::IconFetcher;

}  // namespace tallywick::service
