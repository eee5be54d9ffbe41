/*
 * Tests IconFetcher, which downloads pictures in the background into a folder as <id>.png and
 * reports each one saved through a callback. The fixture runs a picture server that counts
 * requests per path, so a test can tell a download that was skipped from one that failed. A test
 * starts the fetcher, submits id and address pairs, waits until it is idle and stops it, and only
 * then looks at the files, the reported pictures and the log. The same fetcher can be started
 * again, which is how the tests show what it remembers between submissions.
 */
#include "tallywick/service/icons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "fake_dofusdb.h"
#include "tallywick_test/temp_dir.h"
#include "tallywick_test/threads.h"

namespace tallywick::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing picture shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// next line runs.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A picture server: /pic/<n> answers n bytes of "p", /missing 404, /hop redirects to /pic/3; it counts
// the requests per path.
class Icons : public testing::Test {
protected:
    Icons() {
        // The number in the path is the size of the answer: /pic/5 sends five bytes and is counted
        // under "/pic/5".
        peer_.server().Get(R"(/pic/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            count(req.path);
            res.set_content(std::string(std::stoul(req.matches[1]), 'p'), "image/png");
        });
        peer_.server().Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
            count(req.path);
            res.status = 404;
        });
        peer_.server().Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
            count(req.path);
            res.set_redirect(peer_.url("/pic/3"));
        });
        peer_.server().Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
            count(req.path);
            peer_does_.hang()(res);
        });
        peer_.start();
    }

    void count(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++requests_[path];
    }
    // A path never asked for is inserted with a count of 0, so even this lookup changes the map
    // and needs the lock.
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return requests_[path];
    }
    std::string pic(std::size_t bytes) const { return peer_.url("/pic/" + std::to_string(bytes)); }
    // Submits, then waits for the downloads and stops.
    void fetch(const std::vector<std::pair<std::int64_t, std::string>>& pictures) {
        fetcher_.start();
        fetcher_.submit(pictures);
        EXPECT_TRUE(fetcher_.wait_idle(10s));
        // Stopping before returning ends the callbacks, which is what lets the tests read
        // `landed_` without a lock.
        fetcher_.stop();
    }

    std::mutex mutex_;
    std::map<std::string, int> requests_;
    std::vector<std::pair<std::int64_t, fs::path>> landed_;  // read once the fetcher is stopped
    test::CapturedLog log_;
    test::TempDir dir_;
    test::HttpPeer peer_;
    test::Misbehaviours peer_does_;  // released before the peer stops
    // Declared last and so destroyed first, while the list, folder and peer that its work uses
    // still exist.
    IconFetcher fetcher_{dir_.path(), [this](std::int64_t gid, const fs::path& file) { landed_.emplace_back(gid, file); },
                         1s};
};

TEST_F(Icons, APictureIsSavedUnderItsIdAndReported) {
    EXPECT_EQ(icons::cached_path(dir_.path(), 17123), dir_.path() / "17123.png");
    EXPECT_FALSE(icons::is_cached(dir_.path(), 17123));

    fetch({{17123, pic(10)}});

    EXPECT_EQ(read_file(dir_.path() / "17123.png"), std::string(10, 'p'));
    EXPECT_TRUE(icons::is_cached(dir_.path(), 17123));
    EXPECT_EQ(landed_, (std::vector<std::pair<std::int64_t, fs::path>>{{17123, dir_.path() / "17123.png"}}));
}

// Of the three ids only 11 has an address: 12 is stored without one and 13 is not stored at all.
// Both are passed over, and wait_idle() still returns true.
TEST_F(Icons, ItemsAreFetchedAtTheAddressesTheItemCacheHolds) {
    storage::Store store(":memory:");
    storage::ItemInfo with_picture{11, "Epee", std::nullopt, 1, std::nullopt, pic(4)};
    storage::ItemInfo without_picture{12, "Bouclier", std::nullopt, 1, std::nullopt, std::nullopt};
    store.upsert_items({with_picture, without_picture});
    fetcher_.start();
    fetcher_.submit_items(store, {11, 12, 13});  // 13 is not cached: it has no address yet
    EXPECT_TRUE(fetcher_.wait_idle(10s));
    fetcher_.stop();
    EXPECT_EQ(landed_, (std::vector<std::pair<std::int64_t, fs::path>>{{11, dir_.path() / "11.png"}}));
    EXPECT_EQ(requests("/pic/4"), 1);
}

TEST_F(Icons, AnIdIsFetchedOncePerRun) {
    // The first pair for an id wins. /pic/5 is requested, and the second address for id 1 is never
    // tried.
    fetch({{1, pic(5)}, {1, pic(6)}});
    fs::remove(dir_.path() / "1.png");
    fetch({{1, pic(5)}});  // even when its file has gone since
    EXPECT_EQ(requests("/pic/5"), 1);
    EXPECT_EQ(requests("/pic/6"), 0);
}

TEST_F(Icons, ACachedPictureIsNotFetchedButAnEmptyFileIsNoPicture) {
    write_file(dir_.path() / "1.png", "old");
    write_file(dir_.path() / "2.png", "");
    // A cached picture needs at least one byte, so the empty 2.png is fetched again while the
    // three bytes of 1.png are left alone.
    EXPECT_FALSE(icons::is_cached(dir_.path(), 2));

    fetch({{1, pic(5)}, {2, pic(6)}});

    EXPECT_EQ(read_file(dir_.path() / "1.png"), "old");
    EXPECT_EQ(read_file(dir_.path() / "2.png"), std::string(6, 'p'));
    EXPECT_EQ(requests("/pic/5"), 0);
}

TEST_F(Icons, APairWithoutAnAddressIsSkippedWithoutMarkingTheId) {
    fetch({{1, ""}});
    EXPECT_TRUE(landed_.empty());
    // The pair with the empty address must not use up the id's single attempt, or this second
    // submission would be ignored.
    fetch({{1, pic(5)}});
    EXPECT_EQ(requests("/pic/5"), 1);
    EXPECT_TRUE(icons::is_cached(dir_.path(), 1));
}

TEST_F(Icons, OnlyPicturesOfOneByteUpToTheLimitAreKept) {
    // The limit itself is accepted, one byte more is refused, and so is an empty answer even
    // though its status is a success.
    fetch({{1, pic(icons::MAX_BYTES)}, {2, pic(icons::MAX_BYTES + 1)}, {3, pic(0)}});

    EXPECT_EQ(fs::file_size(dir_.path() / "1.png"), icons::MAX_BYTES);
    EXPECT_FALSE(fs::exists(dir_.path() / "2.png"));
    EXPECT_FALSE(fs::exists(dir_.path() / "3.png"));
    EXPECT_EQ(landed_.size(), 1u);
    EXPECT_EQ(log_.count("tallywick.icons"), 0);  // a refused picture is no failure
}

TEST_F(Icons, AnErrorStatusLeavesNoFileAndIsNotRetriedThisRun) {
    fetch({{7, peer_.url("/missing")}});
    fetch({{7, peer_.url("/missing")}});

    // A failed id stays marked, so the second submission sends nothing. The empty folder also
    // rules out a leftover part file.
    EXPECT_EQ(requests("/missing"), 1);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_TRUE(landed_.empty());
    EXPECT_EQ(log_.count("DEBUG   tallywick.icons: icon 7 failed: HTTP status 404"), 1);
}

TEST_F(Icons, RedirectsAreFollowed) {
    fetch({{8, peer_.url("/hop")}});
    EXPECT_EQ(requests("/hop"), 1);
    // The three bytes come from /pic/3, but the file is named after the submitted id 8.
    EXPECT_EQ(read_file(dir_.path() / "8.png"), "ppp");
}

TEST_F(Icons, ALeftOverPartFileIsNoPictureAndIsReplaced) {
    write_file(dir_.path() / "9.part", "half a pic");
    write_file(dir_.path() / "9.png", "");
    EXPECT_FALSE(icons::is_cached(dir_.path(), 9));

    fetch({{9, pic(4)}});

    EXPECT_EQ(read_file(dir_.path() / "9.png"), "pppp");
    EXPECT_FALSE(fs::exists(dir_.path() / "9.part"));
}

// Stopping while the peer sits on a download: the download is broken off, the picture queued behind it
// dropped (and free to be asked for again), and no worker is left running.
TEST_F(Icons, StopBreaksOffADownloadThePeerNeverAnswers) {
    // Uses icons::TIMEOUT in place of the fixture's 1 s, which could end the hanging download
    // before stop() does.
    IconFetcher patient(dir_.path(), [this](std::int64_t gid, const fs::path& file) { landed_.emplace_back(gid, file); },
                        icons::TIMEOUT);
    patient.start();
    patient.submit({{1, peer_.url("/hang")}, {2, pic(3)}});
    // Stopping before the request has arrived would not test a download in flight, so the test
    // polls for it, for 20 s at most.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (requests("/hang") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests("/hang"), 1);

    const auto began = std::chrono::steady_clock::now();
    patient.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_EQ(test::threads_named("icon-fetcher"), 0);
    // Picture 2 was still waiting behind the hanging one, so its request must never have gone out.
    EXPECT_EQ(requests("/pic/3"), 0);
    EXPECT_TRUE(landed_.empty());

    // Being dropped from the queue does not count as an attempt: unlike an id whose download
    // failed, 2 can be submitted again and is fetched.
    patient.start();
    patient.submit({{2, pic(3)}});
    EXPECT_TRUE(patient.wait_idle(10s));
    patient.stop();
    EXPECT_EQ(requests("/pic/3"), 1);
}

}  // namespace
}  // namespace tallywick::service
