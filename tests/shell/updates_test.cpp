/*
 * Tests the program's updater from end to end: comparing versions, reading the manifest, checking
 * for a release, downloading the build, and swapping an AppImage or a Windows folder. Pure
 * functions are checked with tables of cases. The network tests share the UpdateServer fixture,
 * which serves the manifest and builds over local HTTP and whose fields choose the next answer.
 * The updater finds that server through an environment variable and takes its bounds from
 * set_limits; both belong to the whole process, so scoped objects put them back when a test ends.
 * Failures are compared with the translated message, and most are followed by a look at the folder
 * to see that nothing was left there.
 */
#include "tallywick/shell/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <set>

#include "scoped_env.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/process.h"
#include "tallywick_test/http_peer.h"
#include "tallywick_test/temp_dir.h"

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace tallywick::updates {
namespace {

using test::ScopedEnv;

// Reads in binary, so line ends and zero bytes compare exactly. A file that cannot be opened gives
// an empty string and no error, so comparing with non-empty contents also shows that the file
// exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the paths of files and folders at every depth, relative to the folder. A set is used
// because the directory iterator promises no order; comparing the whole set catches a stray file
// as well as a missing one.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// The application's version, which the checks compare against.
constexpr std::string_view CURRENT = "0.5.1";

// Each run of digits is one number, compared from the left, so 0.5.10 beats 0.5.9 because 10 > 9.
// When one list is the start of the other, the longer is newer: 1.0.0 beats 1.0, and 0.5.1-rc2
// reads as 0, 5, 1, 2 and beats 0.5.1. Leading zeros do not count, text without digits is older
// than 0.0.1, and runs of 20 digits or more must still compare right although they do not fit in
// 64 bits.
TEST(Versions, ComparedByTheirRunsOfDigits) {
    const struct {
        std::string candidate, current;
        bool newer;
    } cases[] = {
        {"v0.5.1", "0.5.1", false}, {"0.5.10", "0.5.9", true}, {"0.6", "0.5.9", true},   {"1.0.0", "1.0", true},
        {"1.0", "1.0.0", false},    {"1.10", "1.9", true},     {"1.9", "1.10", false},    {"v2", "1.99.99", true},
        {"release", "0", false},    {"0.0.1", "release", true}, {"007.1", "7.0", true},   {"100000000000000000000.1", "99999999999999999999.9", true},
        {"0.5.1-rc2", "0.5.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// On Windows an installed copy prefers the setup program and a portable one the zip, and each
// falls back to the other when its own is absent. The setup name matches in upper case too, but an
// AppImage must carry its exact ending: the lower-case image is passed over even where it stands
// first in the list. Nothing suitable gives std::nullopt.
TEST(Assets, TheBuildForEachPlatform) {
    const Asset setup{"Tallywick-Setup-0.6.0.exe", "https://x/setup", 10};
    const Asset zip{"Tallywick-0.6.0-windows.zip", "https://x/zip", 20};
    const Asset image{"Tallywick-0.6.0-x86_64.AppImage", "https://x/image", 30};
    const Asset lower_image{"tallywick.appimage", "https://x/lower", 40};
    const struct {
        std::vector<Asset> assets;
        Platform platform;
        bool installed;
        std::optional<std::string> chosen;
    } cases[] = {
        {{zip, setup, image}, Platform::windows, true, "Tallywick-Setup-0.6.0.exe"},
        {{zip, setup, image}, Platform::windows, false, "Tallywick-0.6.0-windows.zip"},
        {{setup, image}, Platform::windows, false, "Tallywick-Setup-0.6.0.exe"},
        {{zip, image}, Platform::windows, true, "Tallywick-0.6.0-windows.zip"},
        {{image}, Platform::windows, true, std::nullopt},
        {{{"TALLYWICK-SETUP.EXE", "https://x/u", 1}}, Platform::windows, true, "TALLYWICK-SETUP.EXE"},
        {{zip, setup, lower_image, image}, Platform::other, false, "Tallywick-0.6.0-x86_64.AppImage"},
        {{zip, setup, lower_image}, Platform::other, false, std::nullopt},
        {{}, Platform::other, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_asset(c.assets, c.platform, c.installed);
        // Compares names as optionals, so that "nothing chosen" is an expected value like the
        // others.
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen);
    }
}

// Builds a manifest with page and notes filled in. The tag goes in untouched, so blanks and empty
// tags can be tested, and the default is an empty array of assets, not a missing key.
nlohmann::json manifest(std::string tag, nlohmann::json assets = nlohmann::json::array()) {
    return {{"tag_name", std::move(tag)}, {"html_url", "https://example.org/r/0.6.0"}, {"body", "Notes"}, {"assets", std::move(assets)}};
}

TEST(Manifest, WhatIsReadFromIt) {
    const nlohmann::json assets = {{{"name", "Tallywick-0.6.0.AppImage"}, {"url", "https://dl/image"}, {"size", 1234}}};
    // The tag has blanks before it and a line end after it: read_manifest trims both but keeps the
    // leading v.
    const auto release = read_manifest(manifest("  v0.6.0\n", assets), CURRENT, Platform::other, false);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->version, "v0.6.0");
    EXPECT_EQ(release->url, "https://example.org/r/0.6.0");
    EXPECT_EQ(release->notes, "Notes");
    EXPECT_EQ(release->asset_url, "https://dl/image");
    EXPECT_EQ(release->asset_name, "Tallywick-0.6.0.AppImage");
    EXPECT_EQ(release->asset_size, 1234);
    EXPECT_FALSE(release->installable()) << "a development run never updates itself";

    // Up to date, or nothing offered.
    for (const nlohmann::json& m : {manifest("v0.5.1"), manifest("0.5.0"), manifest(""), manifest("   "),
                                    nlohmann::json::object(), nlohmann::json{{"tag_name", 7}}}) {
        // An empty result means there is nothing to offer and is not an error. That covers an
        // empty or blank tag, a missing one, and one that is a number instead of text.
        EXPECT_FALSE(read_manifest(m, CURRENT, Platform::other, false)) << m.dump();
    }
    // A manifest that is not an object throws, unlike an object without a usable tag. The array
    // holds a newer release, so unwrapping it instead of refusing it would show up here.
    EXPECT_THROW(read_manifest(nlohmann::json::array({manifest("9.9")}), CURRENT, Platform::other, false), UpdateError);

    // Missing keys: a release without page, notes or build.
    const auto bare = read_manifest({{"tag_name", "0.6"}}, CURRENT, Platform::windows, true);
    // Only the tag is given, yet the release is still offered: page and notes become empty
    // strings, the build's address and name stay unset, and the size is 0, which the download
    // takes as "not announced".
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url, "");
    EXPECT_EQ(bare->notes, "");
    EXPECT_EQ(bare->asset_url, std::nullopt);
    EXPECT_EQ(bare->asset_name, std::nullopt);
    EXPECT_EQ(bare->asset_size, 0);

    // A build for another platform only: not installable.
    const auto elsewhere = read_manifest(manifest("0.6", {{{"name", "Tallywick-Setup.exe"}, {"url", "https://dl/s"}}}),
                                         CURRENT, Platform::other, false);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->asset_url, std::nullopt);

    // Only https build addresses are kept; malformed entries and sizes are passed over.
    const auto plain = read_manifest(
        manifest("0.6", {"junk", {{"name", 3}}, {{"name", "a.AppImage"}, {"url", "http://dl/a"}, {"size", "big"}}}),
        CURRENT, Platform::other, false);
    // The text entry and the one with a numeric name are skipped without an error. The third entry
    // is chosen by its name, so the name is kept while its plain http address is dropped; its size
    // is text and counts as 0.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->asset_url, std::nullopt);
    EXPECT_EQ(plain->asset_name, "a.AppImage");
    EXPECT_EQ(plain->asset_size, 0);

    // The first 2000 characters of the notes, not bytes.
    nlohmann::json long_notes = manifest("0.6");
    std::string notes;
    // This letter takes two bytes in UTF-8, so 2000 characters are the first 4000 of 4200 bytes. A
    // cut counted in bytes would keep only 1000 of them.
    for (int i = 0; i < 2100; ++i) notes += "é";
    long_notes["body"] = notes;
    EXPECT_EQ(read_manifest(long_notes, CURRENT, Platform::other, false)->notes, notes.substr(0, 4000));
}

// SHA-256 test vectors of FIPS 180-2: "abc", and a million times "a" (read in several buffers).
constexpr std::string_view SHA256_ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view SHA256_MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// The cast to unsigned char comes first because std::toupper is undefined for negative values,
// which a plain char may hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The prefix must be exactly lower-case sha256 and a colon, with 64 digits right after it and
// nothing behind them; only the digits may be in either case. 63 or 65 digits, a g, or a blank on
// either side make it no digest at all.
TEST(Digest, OnlySha256AndSixtyFourHexDigitsIsADigest) {
    const std::string abc(SHA256_ABC);
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"sha256:" + abc, true},
        {"sha256:" + upper(abc), true},
        {"sha256:" + abc.substr(0, 63), false},
        {"sha256:" + abc + "0", false},
        {"sha256:" + abc.substr(0, 63) + "g", false},
        {"SHA256:" + abc, false},
        {"sha512:" + abc, false},
        {abc, false},
        {"sha256: " + abc, false},
        {"sha256:" + abc + " ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sha256_digest(c.text).has_value(), c.valid) << c.text;
    const auto bytes = parse_sha256_digest("sha256:" + abc);
    ASSERT_TRUE(bytes);
    // The first and last bytes fix the order: the first pair of digits, ba, is byte 0 and the last
    // pair, ad, is byte 31.
    EXPECT_EQ((*bytes)[0], 0xba);
    EXPECT_EQ((*bytes)[31], 0xad);
}

// read_manifest does not judge the digest; it passes the text on and download decides. A value
// that is not text is kept in its JSON spelling, so the number 12 becomes "12" and fails later
// instead of switching the check off.
TEST(Digest, TheManifestGivesItAsItIs) {
    const std::string digest = "sha256:" + std::string(SHA256_ABC);
    const struct {
        nlohmann::json value;
        std::optional<std::string> kept;
    } cases[] = {
        {digest, digest},
        {"md5:0123", "md5:0123"},
        {12, "12"},  // there, but not a digest: refused at download, never taken as absent
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto release = read_manifest(
            manifest("0.6", {{{"name", "a.AppImage"}, {"url", "https://dl/a"}, {"digest", c.value}}}), CURRENT, Platform::other, false);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->asset_digest, c.kept) << c.value.dump();
    }
    // A missing key gives the same result as a null one: no digest.
    const auto without = read_manifest(manifest("0.6", {{{"name", "a.AppImage"}, {"url", "https://dl/a"}}}), CURRENT,
                                       Platform::other, false);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->asset_digest, std::nullopt);
}

// Lowers the bounds for one test, and puts the program's own back.
class ScopedLimits {
public:
    // Replaces the whole set of limits. A designated initializer such as {.manifest_bytes = 4096}
    // leaves the other fields at their defaults, so a test names only the bound it lowers.
    explicit ScopedLimits(const Limits& limits) { set_limits(limits); }
    // Restores the defaults and not the values found at construction. With two of these alive in
    // one test, the end of the inner one also ends the effect of the outer one.
    ~ScopedLimits() { set_limits(Limits{}); }
    // Copying is forbidden because the end of a copy would reset the limits while the first object
    // is still in use.
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;
};

// The update server, played on 127.0.0.1 and named through TALLYWICK_UPDATE_URL.
class UpdateServer : public testing::Test {
protected:
    // Registers the routes before the peer starts. The handlers capture this and read the fields
    // at the time of the request, so a test can change the next answer by assigning to a field.
    // build_ is filled after the start, which works because the first request comes from the
    // test's own body.
    void SetUp() override {
        auto& s = peer_.server();
        s.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
            accept_ = req.get_header_value("Accept");
            // drip_ comes before flood_, and both come before status_ and body_. A test that has
            // flooded must put flood_ back to 0 before body_ is served again.
            if (drip_) return peer_does_.drip(200ms)(res);
            if (flood_) return flood_body(flood_, res);
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        s.Get("/abc", [](const httplib::Request&, httplib::Response& res) { res.set_content("abc", "application/octet-stream"); });
        // Counts its requests so that a test can tell a build refused before the fetch from one
        // fetched and then refused.
        s.Get("/million", [this](const httplib::Request&, httplib::Response& res) {
            ++build_requests_;
            res.set_content(std::string(1000000, 'a'), "application/octet-stream");
        });
        // Far more than any cap of these tests, without a length, counting what it gets to send.
        s.Get("/flood", [this](const httplib::Request&, httplib::Response& res) { flood_body(64u << 20, res); });
        // set_content sends a Content-Length, here 524388 bytes, so the client can refuse the body
        // on the header alone.
        s.Get("/big-sized", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(524288 + 100, 'x'), "application/octet-stream");
        });
        s.Get("/build", [this](const httplib::Request& req, httplib::Response& res) {
            accept_ = req.get_header_value("Accept");
            res.set_content(build_, "application/octet-stream");
        });
        s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            // Called again with the new offset until done(). It hands out build_ in chunks of up
            // to 100000 bytes, six full ones and one of 14400, and a chunked answer carries no
            // Content-Length. These chunks do not line up with the pieces in which the download
            // reports progress.
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                if (offset < build_.size()) {
                    sink.write(build_.data() + offset, std::min<size_t>(100000, build_.size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
        });
        // Promises 1000 bytes, sends 10, and returns false when called again at offset 10. The
        // connection then ends with 990 bytes still owed.
        s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                sink.write("0123456789", 10);
                return true;
            });
        });
        // The peer speaks plain HTTP, so this redirect leads to an address that is not https.
        s.Get("/to-plain-http", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(peer_.url("/build")); });
        peer_.start();
        // The pattern repeats every 251 bytes, which does not divide the 262144-byte piece. Byte 0
        // is 0 but the second piece begins with 198, so a piece that is lost, doubled or out of
        // place changes the file's contents.
        for (std::size_t i = 0; i < build_.size(); ++i) build_[i] = static_cast<char>(i * 7 % 251);
    }

    // A release whose build is served by the peer at this path. Size 0 means none announced, and
    // the digest stays unset. The address is plain http, which read_manifest would have dropped,
    // so these tests hand the release to download directly.
    Release release(const std::string& path, std::int64_t size = 0, std::optional<std::string> name = "Tallywick-0.6.0.AppImage") {
        return Release{"0.6.0", "", "", peer_.url(path), std::move(name), size};
    }

    // `bytes` of body as fast as the client takes them, without a length; sent_ counts what the
    // server managed to hand over before the client hung up.
    void flood_body(std::size_t bytes, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this, bytes](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes) {
                sink.done();
                return true;
            }
            // Blanks are valid white space in JSON, so a parser could not reject the flood at its
            // first byte; only a cap on the size ends the reading early.
            static const std::string block(16 * 1024, ' ');
            const std::size_t n = std::min(block.size(), bytes - offset);
            // write fails once the client has closed the connection. Returning false ends the
            // answer, and since sent_ grows only after a successful write, it stops near the point
            // where the client gave up.
            if (!sink.write(block.data(), n)) return false;
            sent_ += n;
            return true;
        });
    }

    // Members are destroyed in reverse order of declaration, so the peer goes last. peer_does_
    // must stay below it for its release to come before the peer stops.
    test::HttpPeer peer_;
    // Starts each test of the fixture without the variable; the test of base_url relies on that
    // for the built-in address. Tests that talk to the peer set it themselves with an inner
    // ScopedEnv.
    ScopedEnv server_url_{"TALLYWICK_UPDATE_URL", std::nullopt};
    int status_ = 200;
    std::string body_ = "{}";
    std::string accept_;
    std::string build_ = std::string(614400, '\0');  // two full pieces and a part
    test::TempDir dir_;
    bool drip_ = false;
    std::size_t flood_ = 0;
    // Atomic because the server's handlers write it while the test reads it, possibly with an
    // answer still being sent.
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<int> build_requests_{0};
    test::Misbehaviours peer_does_;  // released before the peer stops
};

TEST_F(UpdateServer, TheBaseUrlComesFromTheBuildUnlessTheEnvironmentSaysOtherwise) {
    EXPECT_EQ(base_url(), "https://tallywick.invalid");
    EXPECT_EQ(latest_release_url(), "https://tallywick.invalid/latest.json");
    // An empty variable counts as unset, so the built-in address stays.
    ScopedEnv empty("TALLYWICK_UPDATE_URL", "");
    EXPECT_EQ(base_url(), "https://tallywick.invalid");
    // The slash at the end of the given address is dropped before the file name is added, so the
    // result holds a single slash there.
    ScopedEnv mirror("TALLYWICK_UPDATE_URL", "http://127.0.0.1:1/mirror/");
    EXPECT_EQ(latest_release_url(), "http://127.0.0.1:1/mirror/latest.json");
}

// check_now and check ask the same question but fail differently: check_now throws UpdateError,
// while check gives an empty result that looks the same as "up to date". The table therefore
// expects nothing from check in every row and tells the rows apart through check_now.
TEST_F(UpdateServer, TheChecksAgainstTheServersAnswers) {
    ScopedEnv url("TALLYWICK_UPDATE_URL", peer_.base_url());

    body_ = manifest("v0.6.0", {{{"name", "Tallywick-0.6.0.AppImage"}, {"url", "https://dl/i"}, {"size", 5}}}).dump();
    const auto found = check_now(CURRENT);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "v0.6.0");
    EXPECT_EQ(found->asset_url, "https://dl/i");
    EXPECT_EQ(accept_, "application/json");
    EXPECT_TRUE(check(CURRENT));

    const struct {
        int status;
        std::string body;
        bool fails;
    } cases[] = {
        {200, manifest("v0.5.1").dump(), false},
        {200, "{}", false},
        {200, "[]", true},
        {200, "[{\"tag_name\": \"9.9\"}]", true},
        {200, "not json", true},
        {503, manifest("9.9").dump(), true},
        {404, "", true},
    };
    for (const auto& c : cases) {
        // In the 503 row the body is a valid manifest for 9.9, so the status has to be looked at
        // before the body; otherwise that release would be offered.
        status_ = c.status;
        body_ = c.body;
        EXPECT_FALSE(check(CURRENT)) << c.body;
        if (c.fails) {
            EXPECT_THROW(check_now(CURRENT), UpdateError) << c.status << " " << c.body;
        } else {
            EXPECT_FALSE(check_now(CURRENT)) << c.body;
        }
    }
}

TEST_F(UpdateServer, UnreachableOrRedirectedManifestsFail) {
    // Started only to obtain an address with a real port, then stopped, so that nothing answers
    // there when the check runs.
    test::HttpPeer gone;
    gone.start();
    const std::string url = gone.base_url();
    gone.stop();
    {
        ScopedEnv env("TALLYWICK_UPDATE_URL", url);
        EXPECT_THROW(check_now(CURRENT), UpdateError);
        EXPECT_FALSE(check(CURRENT));
    }
    // Redirects of the manifest are not followed.
    peer_.server().Get("/moved/latest.json", [this](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(peer_.url("/latest.json"));
    });
    // The target of the redirect offers 9.9. Following it would return a release, so the exception
    // below shows that the redirect itself was refused.
    body_ = manifest("9.9").dump();
    ScopedEnv env("TALLYWICK_UPDATE_URL", peer_.url("/moved"));
    EXPECT_THROW(check_now(CURRENT), UpdateError);
}

TEST_F(UpdateServer, ADownloadWritesTheFileInPiecesWithProgress) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    // The announced name contains folders and a step upwards; only its last part is used, so the
    // file lands directly in dir_.
    const fs::path file = download(release("/build", 614400, "builds/../Tallywick-0.6.0.AppImage"), dir_.path(),
                                   [&](std::uint64_t done, std::uint64_t total) {
                                       reports.emplace_back(done, total);
                                       return true;
                                   });
    EXPECT_EQ(file, dir_.path() / "Tallywick-0.6.0.AppImage");
    EXPECT_EQ(read_file(file), build_);
    EXPECT_EQ(accept_, "application/octet-stream");
    // Progress is reported after each piece of 262144 bytes with the running sum: 262144, then
    // 524288, then the last 90112 bytes to reach 614400. The total is the same in each report.
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{262144, 614400}, {524288, 614400}, {614400, 614400}}));

    // Without a Content-Length the manifest's size is the total, else it is unknown.
    for (const std::int64_t size : {614400, 0}) {
        reports.clear();
        // The file from the download above is still in dir_ under the same name, so an existing
        // file must not make a download fail.
        download(release("/chunked", size), dir_.path(), [&](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
            return true;
        });
        // back() on an empty vector is undefined, so a download without any report has to stop the
        // test here. With size 0 and no Content-Length the total is reported as 0 and only the
        // count of bytes done is known.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>(614400, static_cast<std::uint64_t>(size))));
    }
}

// Only the last part of the announced name is used, with both kinds of slash as separators on
// every platform. When that part is empty, as in "folder/", or is "..", a fixed name replaces it.
TEST_F(UpdateServer, FileNamesNeverLeaveTheDestination) {
    const struct {
        std::optional<std::string> asset_name;
        std::string file;
    } cases[] = {
        {std::nullopt, "Tallywick-update"},
        {"..", "Tallywick-update"},
        {"x/..", "Tallywick-update"},
        {"dir\\sub\\Tallywick-Setup.exe", "Tallywick-Setup.exe"},
        {"/etc/passwd", "passwd"},
        {"folder/", "Tallywick-update"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download(release("/build", 0, c.asset_name), dir_.path()), dir_.path() / c.file) << c.file;
    }
    // Six downloads leave three files, because four of them share the fixed name. The full listing
    // also shows that no helper file stays behind after a success.
    EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"Tallywick-update", "Tallywick-Setup.exe", "passwd"}));
}

// Each row must fail with its own message and leave the folder empty for the next one. An empty
// error means that the detail comes from the transport, so only the fixed start of the message is
// compared.
TEST_F(UpdateServer, FailedDownloadsLeaveNoFile) {
    const fs::path file = dir_.path() / "Tallywick-0.6.0.AppImage";
    const struct {
        std::string what;
        Release release;
        Progress progress;
        std::string error;
    } cases[] = {
        {"cancelled at the first piece", release("/build"), [](std::uint64_t, std::uint64_t) { return false; },
         i18n::t("update.cancelled")},
        {"shorter than the manifest's size", release("/build", 700000), {}, i18n::t("update.download_incomplete")},
        {"longer than the manifest's size", release("/build", 1000), {}, i18n::t("update.download_incomplete")},
        {"cut short of its Content-Length", release("/cut"), {}, ""},
        {"not found", release("/nothing-here"), {}, i18n::t("update.download_failed", {{"error", "HTTP 404"}})},
        {"redirected to plain http", release("/to-plain-http"), {}, ""},
    };
    for (const auto& c : cases) {
        try {
            download(c.release, dir_.path(), c.progress);
            ADD_FAILURE() << c.what << " must fail";
        } catch (const UpdateError& e) {
            if (c.error.empty()) {
                // Translating with an empty error yields the text before the detail. This works
                // only while the detail stands at the very end of the message.
                EXPECT_EQ(std::string(e.what()).rfind(i18n::t("update.download_failed", {{"error", ""}}), 0), 0u) << e.what();
            } else {
                EXPECT_EQ(e.what(), c.error) << c.what;
            }
        }
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
    // Checks the whole folder, so a partial file under some other name would be noticed too.
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    Release none = release("/build");
    // A release may exist without a build for this platform. download then fails with a message of
    // its own and not with a transport error.
    none.asset_url.reset();
    try {
        download(none, dir_.path());
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.no_asset"));
    }
}

// Without a destination, download makes a new folder under the system's temporary folder. After a
// success it belongs to the caller, which has to remove it, as the last line here does.
TEST_F(UpdateServer, WithoutADestinationAPrivateTemporaryFolderIsMade) {
    const fs::path file = download(release("/build"));
    const fs::path folder = file.parent_path();
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(folder.filename().string().starts_with("tallywick-update-"));
    // The mask leaves out the special bits; what remains must be read, write and enter for the
    // owner and nothing for the group or others.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_file(file), build_);
    fs::remove_all(folder);
}

TEST_F(UpdateServer, AFailedDownloadTakesItsOwnFolderWithIt) {
    test::TempDir temp;
    // std::filesystem takes the temporary folder from TMPDIR on this platform. Pointing it at an
    // empty folder of the test makes a leftover visible without interference from other programs.
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    for (const auto& path : {"/nothing-here", "/cut"}) {
        EXPECT_THROW(download(release(path)), UpdateError) << path;
        EXPECT_TRUE(fs::is_empty(temp.path())) << path;
    }
    // The cancelling callback refuses the first piece, when the folder has already been made, so
    // this path must clear up as well.
    EXPECT_THROW(download(release("/build"), std::nullopt, [](std::uint64_t, std::uint64_t) { return false; }), UpdateError);
    EXPECT_TRUE(fs::is_empty(temp.path())) << "cancelled";
}

TEST_F(UpdateServer, ABuildWithADigestIsReturnedOnlyWhenItMatches) {
    const std::string file_name = "Tallywick-0.6.0.AppImage";
    // Takes any text as digest, valid or not, since read_manifest would pass it on unchanged as
    // well.
    const auto with_digest = [&](const std::string& path, std::optional<std::string> digest) {
        Release r = release(path);
        r.asset_digest = std::move(digest);
        return r;
    };
    // Matches, in either letter case, whatever the number of pieces.
    const struct {
        std::string path, digest;
        std::uintmax_t size;
    } matches[] = {
        {"/abc", std::string(SHA256_ABC), 3},
        {"/million", std::string(SHA256_MILLION_A), 1000000},
        {"/abc", upper(std::string(SHA256_ABC)), 3},
    };
    // Three bytes fit in one piece, while 1000000 bytes take four: three of 262144 and one of
    // 213568. The hash must therefore carry over from piece to piece.
    for (const auto& m : matches) {
        const fs::path file = download(with_digest(m.path, "sha256:" + m.digest), dir_.path());
        EXPECT_EQ(file, dir_.path() / file_name) << m.path;
        EXPECT_EQ(fs::file_size(file), m.size) << m.path;
        // The three downloads share one file name, and the folder must be empty for the check at
        // the end of the test.
        fs::remove(file);
    }

    // The bytes served are not the build announced, or the digest is not one: refused, nothing left.
    build_requests_ = 0;
    const struct {
        std::string what;
        Release release;
        std::string error;
        int requests;
    } cases[] = {
        {"another file's digest", with_digest("/million", "sha256:" + std::string(SHA256_ABC)), i18n::t("update.digest_mismatch"), 1},
        {"one digit off", with_digest("/abc", "sha256:" + std::string(SHA256_ABC.substr(0, 63)) + "e"), i18n::t("update.digest_mismatch"), 0},
        {"too short", with_digest("/million", "sha256:" + std::string(SHA256_MILLION_A.substr(0, 60))), i18n::t("update.digest_invalid"), 0},
        {"another algorithm", with_digest("/million", "md5:7707d6ae4e027c70eea2a935c2296f21"), i18n::t("update.digest_invalid"), 0},
        {"not hexadecimal", with_digest("/million", "sha256:" + std::string(64, 'z')), i18n::t("update.digest_invalid"), 0},
        {"not a text", with_digest("/million", "12"), i18n::t("update.digest_invalid"), 0},
    };
    for (const auto& c : cases) {
        // Set to 0 for each row, so the expected number is for that row alone.
        build_requests_ = 0;
        try {
            download(c.release, dir_.path());
            ADD_FAILURE() << c.what << " must be refused";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
        EXPECT_FALSE(fs::exists(dir_.path() / file_name)) << c.what;
        // A digest that cannot be one is refused before anything is fetched.
        if (c.release.asset_url->ends_with("/million")) {
            // Only this route counts its requests, so the expected number in the "one digit off"
            // row, which uses another route, is not compared. A mismatch needs one request because
            // the hash is known only after the body has been read.
            EXPECT_EQ(build_requests_.load(), c.requests) << c.what;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(UpdateServer, ADownloadStopsAsSoonAsItPassesTheAnnouncedSize) {
    const fs::path file = dir_.path() / "Tallywick-0.6.0.AppImage";
    // 64 bytes announced, 64 MiB served without a length: stopped at the first piece past 64 bytes.
    try {
        // No Content-Length warns the client here, so the announced 64 bytes must be compared with
        // the running count while the body arrives.
        download(release("/flood", 64), dir_.path());
        ADD_FAILURE() << "a flood was taken";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.download_incomplete"));
    }
    // The server fills the socket's buffers before it notices; taking the whole flood would be 64 MiB.
    EXPECT_LT(sent_.load(), 16u << 20) << "bytes the server got to send";
    EXPECT_FALSE(fs::exists(file));

    // Announcing a length longer than the build: refused before the body.
    try {
        // Here the header already gives 524388 bytes against the announced 64. The message is the
        // same as for a body that grows too long on the way.
        download(release("/big-sized", 64), dir_.path());
        ADD_FAILURE() << "a body longer than announced was taken";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.download_incomplete"));
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(UpdateServer, ADownloadWithoutAnAnnouncedSizeIsCapped) {
    // Applies only to releases without an announced size. 614400 bytes are over this cap of 100000
    // whether the header tells it at once or the count finds it along the way.
    ScopedLimits small({.unannounced_download_bytes = 100000});
    // With and without a Content-Length, over the cap: 614400 bytes.
    for (const std::string path : {"/build", "/chunked"}) {
        try {
            download(release(path, 0), dir_.path());
            ADD_FAILURE() << path << " passed the cap";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), i18n::t("update.download_too_large")) << path;
        }
        EXPECT_TRUE(fs::is_empty(dir_.path())) << path;
    }
    // The manifest's size, when it gives one, is the bound instead.
    EXPECT_EQ(read_file(download(release("/chunked", 614400), dir_.path())), build_);
    // Replaces the limits of the outer object for the rest of the test. Equal to the build's size,
    // it shows that a download is refused only when it goes over the cap.
    ScopedLimits roomy({.unannounced_download_bytes = 614400});
    EXPECT_EQ(read_file(download(release("/chunked", 0), dir_.path())), build_) << "exactly the cap is allowed";
}

TEST_F(UpdateServer, AManifestOverItsCapIsRefused) {
    ScopedEnv url("TALLYWICK_UPDATE_URL", peer_.base_url());
    // A flood of blanks is refused at the cap rather than read whole and then found not to be JSON.
    flood_ = 64u << 20;
    try {
        check_now(CURRENT);
        ADD_FAILURE() << "a 64 MiB manifest was read";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.manifest_too_large"));
    }
    // The server fills the socket's buffers before it notices; reading the whole flood would be 64 MiB.
    EXPECT_LT(sent_.load(), 32u << 20) << "bytes the server got to send";
    EXPECT_FALSE(check(CURRENT));

    // A well-formed manifest over a lowered cap, with its length announced.
    flood_ = 0;
    nlohmann::json long_manifest = manifest("v0.6.0");
    long_manifest["body"] = std::string(5000, 'n');
    body_ = long_manifest.dump();
    // The same manifest passes under the default cap first, so the failure below can only come
    // from the lowered one: 5000 letters of notes alone exceed 4096 bytes.
    ASSERT_TRUE(check_now(CURRENT)) << "under the program's own cap";
    ScopedLimits small({.manifest_bytes = 4096});
    try {
        check_now(CURRENT);
        ADD_FAILURE() << "a manifest over the cap was read";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.manifest_too_large"));
    }
}

TEST_F(UpdateServer, ACheckAgainstADrippingServerEndsAtItsDeadline) {
    ScopedEnv url("TALLYWICK_UPDATE_URL", peer_.base_url());
    // Lowers the deadline so the test takes about a second per check; in that time the server
    // sends only a handful of blanks.
    ScopedLimits quick({.check_deadline = 1s});
    // A blank every 200 ms keeps each step of the request alive; only the whole check's deadline ends it.
    drip_ = true;
    try {
        check_now(CURRENT);
        ADD_FAILURE() << "the dripping check returned";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.check_timed_out"));
    }
    EXPECT_FALSE(check(CURRENT));
    // Ends the drip before the fixture begins to stop the peer.
    peer_does_.release();
}

// An unpackaged copy never replaces itself, whatever the platform. A packaged one on Windows may,
// but elsewhere it also needs a non-empty AppImage path, since that is the file to be swapped.
TEST(Install, WhichCopiesMayReplaceThemselves) {
    const struct {
        bool packaged;
        Platform platform;
        const char* appimage;
        bool can;
    } cases[] = {
        {false, Platform::other, "/home/u/Tallywick.AppImage", false},  // development run
        {false, Platform::windows, nullptr, false},
        {true, Platform::windows, nullptr, true},
        {true, Platform::other, "/home/u/Tallywick.AppImage", true},
        {true, Platform::other, nullptr, false},  // installed from a package: the package manager's
        {true, Platform::other, "", false},
    };
    for (const auto& c : cases) {
        // The path may be null, which must not be streamed as text, so a dash stands in for it.
        EXPECT_EQ(can_self_update(c.packaged, c.platform, c.appimage), c.can)
            << c.packaged << " " << (c.platform == Platform::windows) << " " << (c.appimage ? c.appimage : "-");
    }
}

TEST(Install, ADevelopmentRunIsNotUpdatable) {
    test::TempDir dir;
    // Gives the run an AppImage path, so that the refusals below come from its being unpackaged
    // and not from a missing path.
    ScopedEnv image("APPIMAGE", (dir.path() / "Tallywick.AppImage").string());
    EXPECT_FALSE(can_self_update());
    EXPECT_FALSE(installed_by_setup());
    EXPECT_FALSE(needs_privileged_update());
    EXPECT_FALSE(privileged_helper_available());
    EXPECT_EQ(install_dir(), process::executable().parent_path());
    try {
        // The file does not exist, yet the expected error is about the copy not being updatable:
        // that question is settled before the file matters.
        install(dir.path() / "new.AppImage");
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.not_updatable"));
    }
    try {
        trigger_privileged_update();
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.no_helper"));
    }
}

TEST(Install, TheAppImageIsSwappedInPlace) {
    test::TempDir dir;
    const fs::path image = dir.path() / "Tallywick.AppImage", downloaded = dir.path() / "download" / "new.AppImage";
    std::ofstream(image) << "old image";
    fs::create_directories(downloaded.parent_path());
    // The temporary stream closes at the end of the statement, so the contents are written before
    // the permissions and time are set.
    std::ofstream(downloaded) << "new image";
    fs::permissions(downloaded, fs::perms::owner_read | fs::perms::owner_write);
    // A day in the past, so that a copy stamped with the present time cannot pass for one that
    // kept the download's time.
    const auto stamp = fs::last_write_time(downloaded) - std::chrono::hours(24);
    fs::last_write_time(downloaded, stamp);

    swap_appimage(downloaded, image);
    EXPECT_EQ(read_file(image), "new image");
    // The download had only read and write for its owner. The swapped image must be executable, so
    // the swap sets rwxr-xr-x and does not take over the source's permissions.
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(fs::last_write_time(image), stamp);
    // The download itself stays where it was, so removing it is left to the caller, and no
    // intermediate .new file remains.
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"Tallywick.AppImage", "download", "download/new.AppImage"}));

    // A rename that fails (a folder in the image's place) leaves no .new file behind.
    const fs::path blocked = dir.path() / "Blocked.AppImage";
    // The folder is not empty, so a file cannot be renamed over it, whatever rights the test runs
    // with.
    fs::create_directories(blocked / "inside");
    try {
        swap_appimage(downloaded, blocked);
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(i18n::t("update.replace_failed", {{"error", ""}}), 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Blocked.AppImage.new"));
    // A missing source fails before the image is touched; the next line reads the contents of the
    // earlier swap.
    EXPECT_THROW(swap_appimage(dir.path() / "missing", image), UpdateError);
    EXPECT_EQ(read_file(image), "new image");
}

TEST(SwapScript, InstallerCaseWithAWickedFolderName) {
    const std::string script = installer_swap_script(
        4242, "C:\\Users\\Ann O'Neil (test)\\100% Tallywick & co!",
        "C:\\Users\\Ann O'Neil (test)\\AppData\\Local\\Temp\\tallywick-update-%PATH%^x\\Tallywick-Setup-0.6.0.exe");
    // The loop looks for the process by its number and goes on once find reports no match. The
    // 60th time it is still found the script goes on anyway, after 59 waits of about a second.
    // Labels and goto make %attempts% expand afresh each round. Percent signs in paths are doubled
    // because a batch file would otherwise expand them, so %PATH% becomes %%PATH%%. The last line
    // deletes the script itself, so nothing may follow it.
    EXPECT_EQ(script,
              "@echo off\r\n"
              "setlocal\r\n"
              "set /a attempts=0\r\n"
              ":wait\r\n"
              "tasklist /fi \"PID eq 4242\" /nh | find /i \"Tallywick\" >nul\r\n"
              "if errorlevel 1 goto swap\r\n"
              "set /a attempts+=1\r\n"
              "if %attempts% geq 60 goto swap\r\n"
              "ping -n 2 127.0.0.1 >nul\r\n"
              "goto wait\r\n"
              ":swap\r\n"
              "\"C:\\Users\\Ann O'Neil (test)\\AppData\\Local\\Temp\\tallywick-update-%%PATH%%^x\\Tallywick-Setup-0.6.0.exe\""
              " /SILENT /NORESTART /SUPPRESSMSGBOXES /FORCECLOSEAPPLICATIONS /MERGETASKS=\"!desktopicon,!startmenuicon\"\r\n"
              "start \"\" \"C:\\Users\\Ann O'Neil (test)\\100%% Tallywick & co!\\Tallywick.exe\"\r\n"
              "del /f /q \"C:\\Users\\Ann O'Neil (test)\\AppData\\Local\\Temp\\tallywick-update-%%PATH%%^x\\Tallywick-Setup-0.6.0.exe\" >nul 2>&1\r\n"
              "del /f /q \"%~f0\" >nul 2>&1\r\n");
}

TEST(SwapScript, PortableCase) {
    const std::string script =
        portable_swap_script(77, "D:\\Games (x86)\\.tallywick-update", "D:\\Games (x86)\\Tally 50%\\");
    // The wait loop is the same as in the installer's script, with the other process number. The
    // staging folder is named again after the start line, to be removed once its contents are no
    // longer needed.
    EXPECT_EQ(script,
              "@echo off\r\n"
              "setlocal\r\n"
              "set /a attempts=0\r\n"
              ":wait\r\n"
              "tasklist /fi \"PID eq 77\" /nh | find /i \"Tallywick\" >nul\r\n"
              "if errorlevel 1 goto swap\r\n"
              "set /a attempts+=1\r\n"
              "if %attempts% geq 60 goto swap\r\n"
              "ping -n 2 127.0.0.1 >nul\r\n"
              "goto wait\r\n"
              ":swap\r\n"
              "robocopy \"D:\\Games (x86)\\.tallywick-update\" \"D:\\Games (x86)\\Tally 50%%\\\" /E /R:2 /W:1 >nul\r\n"
              "start \"\" \"D:\\Games (x86)\\Tally 50%%\\Tallywick.exe\"\r\n"
              "rmdir /s /q \"D:\\Games (x86)\\.tallywick-update\" >nul 2>&1\r\n"
              "del /f /q \"%~f0\" >nul 2>&1\r\n");
}

// Doubling percent signs and adding quotes is not enough for these: a quote ends the quoted path,
// a line end starts a new command, and a letter outside ASCII depends on the console's code page.
// They are refused with an exception instead of being altered.
TEST(SwapScript, PathsThatQuotingCannotTameAreRefused) {
    for (const std::string path : {"C:\\Users\\Zo\xc3\xab\\Tallywick", "C:\\a\"b", "C:\\line\r\nstart evil.exe", "C:\\tab\there"}) {
        EXPECT_THROW(portable_swap_script(1, "C:\\ok", path), UpdateError) << path;
        // The installer script takes two paths, so each is tried in turn with the other one
        // harmless. A check on only one of them would fail here.
        EXPECT_THROW(installer_swap_script(1, "C:\\ok", path), UpdateError) << path;
        EXPECT_THROW(installer_swap_script(1, path, "C:\\ok\\setup.exe"), UpdateError) << path;
    }
}

// Only the path gets quotes around it; the quotes inside the last flag stay as they are. The flags
// are the same as in the installer's swap script, so a change to one has to be made in both
// expectations.
TEST(SwapScript, TheInstallerCommandLineKeepsItsFlagsAsWritten) {
    EXPECT_EQ(installer_command_line("C:\\Program Files\\Tallywick\\update\\Tallywick-Setup-0.6.0.exe"),
              "\"C:\\Program Files\\Tallywick\\update\\Tallywick-Setup-0.6.0.exe\" /SILENT /NORESTART /SUPPRESSMSGBOXES "
              "/FORCECLOSEAPPLICATIONS /MERGETASKS=\"!desktopicon,!startmenuicon\"");
}

// Steps upwards are dropped, not resolved: "a/../../b.txt" becomes a/b.txt and not b.txt. Leading
// slashes, drive letters and single dots go too, and backslashes separate folders on every
// platform. A name with nothing left gives std::nullopt.
TEST(Zip, EntryNamesAreKeptInsideTheDestination) {
    const struct {
        std::string name;
        std::optional<std::string> path;
    } cases[] = {
        {"Tallywick.exe", "Tallywick.exe"},
        {"sub/dir/a.txt", "sub/dir/a.txt"},
        {"../evil.txt", "evil.txt"},
        {"a/../../b.txt", "a/b.txt"},
        {"/etc/cron.d/x", "etc/cron.d/x"},
        {"C:\\Windows\\System32\\x.dll", "Windows/System32/x.dll"},
        {"C:relative.txt", "relative.txt"},
        {"\\\\server\\share\\y", "server/share/y"},
        {"./././z", "z"},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = sanitized_entry_path(c.name);
        // generic_string always uses forward slashes, so the expected values do not depend on the
        // platform.
        EXPECT_EQ(path ? std::optional(path->generic_string()) : std::nullopt, c.path) << c.name;
    }
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test goes on.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
        // A name with a slash at its end becomes a folder entry, and its content is ignored.
        if (name.ends_with('/')) {
            ASSERT_GE(zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
            continue;
        }
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
        // entries must live until then; the loop binds references to them and makes no copies.
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
    }
    // This is the call that writes the archive to disk, so errors from the earlier steps may
    // surface only here.
    ASSERT_EQ(zip_close(zip), 0);
}

class Portable : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(install_ / "locales");
        std::ofstream(install_ / "Tallywick.exe") << "old exe";
        std::ofstream(root_.path() / "neighbour.txt") << "untouched";
        // Taken last, so it holds the complete starting state: the installation and a neighbour
        // that no update may touch.
        before_ = listing(root_.path());
    }
    test::TempDir root_;
    // Built from root_, which must therefore be declared above it.
    const fs::path install_ = root_.path() / "Tallywick";
    std::set<std::string> before_;
    // Kept apart from root_, so the archives do not appear in the listings compared with before_.
    test::TempDir downloads_;
};

TEST_F(Portable, TheArchiveIsUnpackedBesideTheInstallationAndNothingEscapes) {
    const fs::path zip = downloads_.path() / "Tallywick-0.6.0-windows.zip";
    make_zip(zip, {{"Tallywick.exe", "new exe"},
                   {"locales/fr.json", "{}"},
                   {"empty/", ""},
                   {"../escaped.txt", "no"},
                   {"/absolute.txt", "no"},
                   {"../../far.txt", "no"},
                   {"a/../../b.txt", "no"}});
    const fs::path staging = stage_portable(zip, install_);
    EXPECT_EQ(staging, root_.path() / ".tallywick-update");
    // Names that point outside end up inside the staging folder under their remaining parts, and
    // the empty folder entry is created too.
    EXPECT_EQ(listing(staging), (std::set<std::string>{"Tallywick.exe", "locales", "locales/fr.json", "empty", "escaped.txt",
                                                       "absolute.txt", "far.txt", "a", "a/b.txt"}));
    EXPECT_EQ(read_file(staging / "Tallywick.exe"), "new exe");
    EXPECT_EQ(read_file(install_ / "Tallywick.exe"), "old exe") << "the installation is left to the swap script";
    // Expects the starting state plus the staged names and the staging folder itself. Comparing
    // the whole of root_ would reveal an entry written beside the installation.
    std::set<std::string> expected = before_;
    for (const auto& name : listing(staging)) expected.insert(".tallywick-update/" + name);
    expected.insert(".tallywick-update");
    EXPECT_EQ(listing(root_.path()), expected);
    EXPECT_EQ(listing(downloads_.path()), (std::set<std::string>{"Tallywick-0.6.0-windows.zip"}));
}

TEST_F(Portable, AnArchiveThatUnpacksOverTheCapIsRefused) {
    ScopedLimits small({.unpacked_bytes = 1u << 20});
    // A few kilobytes that unpack to 4 MiB, over a cap of 1 MiB.
    const fs::path bomb = downloads_.path() / "bomb.zip";
    make_zip(bomb, {{"Tallywick.exe", "new exe"}, {"data/zeros.bin", std::string(4u << 20, '\0')}});
    // Shows that the archive itself is far below the cap, so the refusal must come from the
    // unpacked size.
    ASSERT_LT(fs::file_size(bomb), 64u * 1024);
    try {
        stage_portable(bomb, install_);
        ADD_FAILURE() << "the archive was unpacked";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.archive_too_large"));
    }
    // The first entry fits under the cap on its own, so whatever was staged before the refusal has
    // to be removed again.
    EXPECT_EQ(listing(root_.path()), before_) << "nothing staged, nothing left";

    // Under the cap it unpacks.
    const fs::path fits = downloads_.path() / "fits.zip";
    make_zip(fits, {{"Tallywick.exe", "new exe"}, {"data/zeros.bin", std::string(1000000, '\0')}});
    // Both entries together make 1000007 bytes, under the cap of 1048576.
    EXPECT_EQ(fs::file_size(stage_portable(fits, install_) / "data" / "zeros.bin"), 1000000u);
}

TEST_F(Portable, ABadArchiveLeavesEverythingAsItWas) {
    // A staging folder left over from an earlier attempt is replaced, and gone after a failure.
    fs::create_directories(root_.path() / ".tallywick-update" / "old");
    // The old staging folder was made after before_ was taken. The first row must therefore remove
    // it as well, or its comparison fails.
    const fs::path missing_exe = downloads_.path() / "no-exe.zip", nested_exe = downloads_.path() / "nested.zip",
                   not_zip = downloads_.path() / "not.zip";
    make_zip(missing_exe, {{"Tallywick.dll", "x"}, {"../escaped.txt", "no"}});
    // The program must lie at the top of the archive. One level down it counts as missing, since
    // the staging folder's contents go straight over the installation.
    make_zip(nested_exe, {{"Tallywick-0.6.0/Tallywick.exe", "x"}});
    std::ofstream(not_zip) << "this is not a zip archive";
    const struct {
        fs::path archive;
        std::string error;
    } cases[] = {
        {missing_exe, i18n::t("update.archive_incomplete", {{"name", "Tallywick.exe"}})},
        {nested_exe, i18n::t("update.archive_incomplete", {{"name", "Tallywick.exe"}})},
        {not_zip, i18n::t("update.archive_unreadable")},
        {downloads_.path() / "absent.zip", i18n::t("update.archive_unreadable")},
    };
    for (const auto& c : cases) {
        try {
            stage_portable(c.archive, install_);
            ADD_FAILURE() << c.archive;
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), c.error) << c.archive;
        }
        // An archive that cannot even be opened must leave the same state as one that fails after
        // unpacking.
        EXPECT_EQ(listing(root_.path()), before_) << c.archive;
    }
}

TEST(Unattended, OutcomesWithoutAnythingToInstall) {
    test::HttpPeer peer;
    std::string body;
    // Holds body by reference, so each assignment below changes the next answer.
    peer.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    peer.start();
    ScopedEnv url("TALLYWICK_UPDATE_URL", peer.base_url());

    body = manifest("v0.5.1").dump();
    EXPECT_EQ(apply_update_unattended(CURRENT), "already at the latest version (0.5.1)");
    // A disk image for another system is chosen on neither platform, so there is a newer release
    // but no build to fetch.
    body = manifest("0.6.0", {{{"name", "Tallywick-0.6.0-macos.dmg"}, {"url", "https://dl/m"}}}).dump();
    EXPECT_EQ(apply_update_unattended(CURRENT), "0.6.0 has no build for this platform");
    body = "[]";
    // Having nothing to install gives a sentence to print, but a malformed manifest throws, so a
    // caller can tell the two apart.
    EXPECT_THROW(apply_update_unattended(CURRENT), UpdateError);
}

}  // namespace
}  // namespace tallywick::updates
