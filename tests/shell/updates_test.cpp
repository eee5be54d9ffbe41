#include "tallywick/shell/updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <set>

#include "scoped_env.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/process.h"
#include "tallywick_test/http_peer.h"
#include "tallywick_test/temp_dir.h"

namespace fs = std::filesystem;

namespace tallywick::updates {
namespace {

using test::ScopedEnv;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// The application's version, which the checks compare against.
constexpr std::string_view CURRENT = "0.5.1";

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
        EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.chosen);
    }
}

nlohmann::json manifest(std::string tag, nlohmann::json assets = nlohmann::json::array()) {
    return {{"tag_name", std::move(tag)}, {"html_url", "https://example.org/r/0.6.0"}, {"body", "Notes"}, {"assets", std::move(assets)}};
}

TEST(Manifest, WhatIsReadFromIt) {
    const nlohmann::json assets = {{{"name", "Tallywick-0.6.0.AppImage"}, {"url", "https://dl/image"}, {"size", 1234}}};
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
        EXPECT_FALSE(read_manifest(m, CURRENT, Platform::other, false)) << m.dump();
    }
    EXPECT_THROW(read_manifest(nlohmann::json::array({manifest("9.9")}), CURRENT, Platform::other, false), UpdateError);

    // Missing keys: a release without page, notes or build.
    const auto bare = read_manifest({{"tag_name", "0.6"}}, CURRENT, Platform::windows, true);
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
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->asset_url, std::nullopt);
    EXPECT_EQ(plain->asset_name, "a.AppImage");
    EXPECT_EQ(plain->asset_size, 0);

    // The first 2000 characters of the notes, not bytes.
    nlohmann::json long_notes = manifest("0.6");
    std::string notes;
    for (int i = 0; i < 2100; ++i) notes += "é";
    long_notes["body"] = notes;
    EXPECT_EQ(read_manifest(long_notes, CURRENT, Platform::other, false)->notes, notes.substr(0, 4000));
}

// The update server, played on 127.0.0.1 and named through TALLYWICK_UPDATE_URL.
class UpdateServer : public testing::Test {
protected:
    void SetUp() override {
        auto& s = peer_.server();
        s.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
            accept_ = req.get_header_value("Accept");
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        s.Get("/build", [this](const httplib::Request& req, httplib::Response& res) {
            accept_ = req.get_header_value("Accept");
            res.set_content(build_, "application/octet-stream");
        });
        s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                if (offset < build_.size()) {
                    sink.write(build_.data() + offset, std::min<size_t>(100000, build_.size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
        });
        s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;
                sink.write("0123456789", 10);
                return true;
            });
        });
        s.Get("/to-plain-http", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(peer_.url("/build")); });
        peer_.start();
        for (std::size_t i = 0; i < build_.size(); ++i) build_[i] = static_cast<char>(i * 7 % 251);
    }

    Release release(const std::string& path, std::int64_t size = 0, std::optional<std::string> name = "Tallywick-0.6.0.AppImage") {
        return Release{"0.6.0", "", "", peer_.url(path), std::move(name), size};
    }

    test::HttpPeer peer_;
    ScopedEnv server_url_{"TALLYWICK_UPDATE_URL", std::nullopt};
    int status_ = 200;
    std::string body_ = "{}";
    std::string accept_;
    std::string build_ = std::string(614400, '\0');  // two full pieces and a part
    test::TempDir dir_;
};

TEST_F(UpdateServer, TheBaseUrlComesFromTheBuildUnlessTheEnvironmentSaysOtherwise) {
    EXPECT_EQ(base_url(), "https://tallywick.invalid");
    EXPECT_EQ(latest_release_url(), "https://tallywick.invalid/latest.json");
    ScopedEnv empty("TALLYWICK_UPDATE_URL", "");
    EXPECT_EQ(base_url(), "https://tallywick.invalid");
    ScopedEnv mirror("TALLYWICK_UPDATE_URL", "http://127.0.0.1:1/mirror/");
    EXPECT_EQ(latest_release_url(), "http://127.0.0.1:1/mirror/latest.json");
}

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
    body_ = manifest("9.9").dump();
    ScopedEnv env("TALLYWICK_UPDATE_URL", peer_.url("/moved"));
    EXPECT_THROW(check_now(CURRENT), UpdateError);
}

TEST_F(UpdateServer, ADownloadWritesTheFileInPiecesWithProgress) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const fs::path file = download(release("/build", 614400, "builds/../Tallywick-0.6.0.AppImage"), dir_.path(),
                                   [&](std::uint64_t done, std::uint64_t total) {
                                       reports.emplace_back(done, total);
                                       return true;
                                   });
    EXPECT_EQ(file, dir_.path() / "Tallywick-0.6.0.AppImage");
    EXPECT_EQ(read_file(file), build_);
    EXPECT_EQ(accept_, "application/octet-stream");
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{262144, 614400}, {524288, 614400}, {614400, 614400}}));

    // Without a Content-Length the manifest's size is the total, else it is unknown.
    for (const std::int64_t size : {614400, 0}) {
        reports.clear();
        download(release("/chunked", size), dir_.path(), [&](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
            return true;
        });
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), (std::pair<std::uint64_t, std::uint64_t>(614400, static_cast<std::uint64_t>(size))));
    }
}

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
    EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"Tallywick-update", "Tallywick-Setup.exe", "passwd"}));
}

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
                EXPECT_EQ(std::string(e.what()).rfind(i18n::t("update.download_failed", {{"error", ""}}), 0), 0u) << e.what();
            } else {
                EXPECT_EQ(e.what(), c.error) << c.what;
            }
        }
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    Release none = release("/build");
    none.asset_url.reset();
    try {
        download(none, dir_.path());
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), i18n::t("update.no_asset"));
    }
}

TEST_F(UpdateServer, WithoutADestinationAPrivateTemporaryFolderIsMade) {
    const fs::path file = download(release("/build"));
    const fs::path folder = file.parent_path();
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(folder.filename().string().starts_with("tallywick-update-"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_file(file), build_);
    fs::remove_all(folder);
}

TEST_F(UpdateServer, AFailedDownloadTakesItsOwnFolderWithIt) {
    test::TempDir temp;
    ScopedEnv tmpdir("TMPDIR", temp.path().string());
    for (const auto& path : {"/nothing-here", "/cut"}) {
        EXPECT_THROW(download(release(path)), UpdateError) << path;
        EXPECT_TRUE(fs::is_empty(temp.path())) << path;
    }
    EXPECT_THROW(download(release("/build"), std::nullopt, [](std::uint64_t, std::uint64_t) { return false; }), UpdateError);
    EXPECT_TRUE(fs::is_empty(temp.path())) << "cancelled";
}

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
        EXPECT_EQ(can_self_update(c.packaged, c.platform, c.appimage), c.can)
            << c.packaged << " " << (c.platform == Platform::windows) << " " << (c.appimage ? c.appimage : "-");
    }
}

TEST(Install, ADevelopmentRunIsNotUpdatable) {
    test::TempDir dir;
    ScopedEnv image("APPIMAGE", (dir.path() / "Tallywick.AppImage").string());
    EXPECT_FALSE(can_self_update());
    EXPECT_FALSE(installed_by_setup());
    EXPECT_FALSE(needs_privileged_update());
    EXPECT_FALSE(privileged_helper_available());
    EXPECT_EQ(install_dir(), process::executable().parent_path());
    try {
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
    std::ofstream(downloaded) << "new image";
    fs::permissions(downloaded, fs::perms::owner_read | fs::perms::owner_write);
    const auto stamp = fs::last_write_time(downloaded) - std::chrono::hours(24);
    fs::last_write_time(downloaded, stamp);

    swap_appimage(downloaded, image);
    EXPECT_EQ(read_file(image), "new image");
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(fs::last_write_time(image), stamp);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"Tallywick.AppImage", "download", "download/new.AppImage"}));

    // A rename that fails (a folder in the image's place) leaves no .new file behind.
    const fs::path blocked = dir.path() / "Blocked.AppImage";
    fs::create_directories(blocked / "inside");
    try {
        swap_appimage(downloaded, blocked);
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(i18n::t("update.replace_failed", {{"error", ""}}), 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Blocked.AppImage.new"));
    EXPECT_THROW(swap_appimage(dir.path() / "missing", image), UpdateError);
    EXPECT_EQ(read_file(image), "new image");
}

TEST(SwapScript, InstallerCaseWithAWickedFolderName) {
    const std::string script = installer_swap_script(
        4242, "C:\\Users\\Ann O'Neil (test)\\100% Tallywick & co!",
        "C:\\Users\\Ann O'Neil (test)\\AppData\\Local\\Temp\\tallywick-update-%PATH%^x\\Tallywick-Setup-0.6.0.exe");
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

TEST(SwapScript, PathsThatQuotingCannotTameAreRefused) {
    for (const std::string path : {"C:\\Users\\Zo\xc3\xab\\Tallywick", "C:\\a\"b", "C:\\line\r\nstart evil.exe", "C:\\tab\there"}) {
        EXPECT_THROW(portable_swap_script(1, "C:\\ok", path), UpdateError) << path;
        EXPECT_THROW(installer_swap_script(1, "C:\\ok", path), UpdateError) << path;
        EXPECT_THROW(installer_swap_script(1, path, "C:\\ok\\setup.exe"), UpdateError) << path;
    }
}

TEST(SwapScript, TheInstallerCommandLineKeepsItsFlagsAsWritten) {
    EXPECT_EQ(installer_command_line("C:\\Program Files\\Tallywick\\update\\Tallywick-Setup-0.6.0.exe"),
              "\"C:\\Program Files\\Tallywick\\update\\Tallywick-Setup-0.6.0.exe\" /SILENT /NORESTART /SUPPRESSMSGBOXES "
              "/FORCECLOSEAPPLICATIONS /MERGETASKS=\"!desktopicon,!startmenuicon\"");
}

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
        EXPECT_EQ(path ? std::optional(path->generic_string()) : std::nullopt, c.path) << c.name;
    }
}

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
        if (name.ends_with('/')) {
            ASSERT_GE(zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
            continue;
        }
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << name;
    }
    ASSERT_EQ(zip_close(zip), 0);
}

class Portable : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(install_ / "locales");
        std::ofstream(install_ / "Tallywick.exe") << "old exe";
        std::ofstream(root_.path() / "neighbour.txt") << "untouched";
        before_ = listing(root_.path());
    }
    test::TempDir root_;
    const fs::path install_ = root_.path() / "Tallywick";
    std::set<std::string> before_;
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
    EXPECT_EQ(listing(staging), (std::set<std::string>{"Tallywick.exe", "locales", "locales/fr.json", "empty", "escaped.txt",
                                                       "absolute.txt", "far.txt", "a", "a/b.txt"}));
    EXPECT_EQ(read_file(staging / "Tallywick.exe"), "new exe");
    EXPECT_EQ(read_file(install_ / "Tallywick.exe"), "old exe") << "the installation is left to the swap script";
    std::set<std::string> expected = before_;
    for (const auto& name : listing(staging)) expected.insert(".tallywick-update/" + name);
    expected.insert(".tallywick-update");
    EXPECT_EQ(listing(root_.path()), expected);
    EXPECT_EQ(listing(downloads_.path()), (std::set<std::string>{"Tallywick-0.6.0-windows.zip"}));
}

TEST_F(Portable, ABadArchiveLeavesEverythingAsItWas) {
    // A staging folder left over from an earlier attempt is replaced, and gone after a failure.
    fs::create_directories(root_.path() / ".tallywick-update" / "old");
    const fs::path missing_exe = downloads_.path() / "no-exe.zip", nested_exe = downloads_.path() / "nested.zip",
                   not_zip = downloads_.path() / "not.zip";
    make_zip(missing_exe, {{"Tallywick.dll", "x"}, {"../escaped.txt", "no"}});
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
        EXPECT_EQ(listing(root_.path()), before_) << c.archive;
    }
}

TEST(Unattended, OutcomesWithoutAnythingToInstall) {
    test::HttpPeer peer;
    std::string body;
    peer.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    peer.start();
    ScopedEnv url("TALLYWICK_UPDATE_URL", peer.base_url());

    body = manifest("v0.5.1").dump();
    EXPECT_EQ(apply_update_unattended(CURRENT), "already at the latest version (0.5.1)");
    body = manifest("0.6.0", {{{"name", "Tallywick-0.6.0-macos.dmg"}, {"url", "https://dl/m"}}}).dump();
    EXPECT_EQ(apply_update_unattended(CURRENT), "0.6.0 has no build for this platform");
    body = "[]";
    EXPECT_THROW(apply_update_unattended(CURRENT), UpdateError);
}

}  // namespace
}  // namespace tallywick::updates
