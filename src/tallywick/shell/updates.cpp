/*
 * Finds, downloads and installs new releases of the application. A check fetches the JSON
 * manifest, compares its version with the running one and picks a build for the platform; the
 * resulting Release goes to download, which writes the build to disk and compares it with the
 * announced size and digest, and the file then goes to install. On Windows a running program is
 * replaced by a generated cmd script that waits for this process to end, while an AppImage is
 * replaced at once by a rename. Copies in a folder the user cannot write go through a scheduled
 * task that runs the whole sequence unattended. Size and time limits are shared state behind a
 * mutex, and failures mostly surface as UpdateError with a message for the user.
 */
#include "tallywick/shell/updates.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <system_error>
#include <thread>

#include "tallywick/common/http.h"
#include "tallywick/common/log.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/process.h"
#include "tallywick/shell/relaunch.h"

#ifndef TALLYWICK_UPDATE_URL
#error "TALLYWICK_UPDATE_URL must name the update server (set by the build)"
#endif

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tallywick::updates {

namespace {

// The logger is made on first use, and the language makes that initialisation thread-safe, so no
// start-up order has to be kept.
const auto& logger() {
    static const auto instance = log::get("updates");
    return instance;
}

#ifdef _WIN32
// The unattended update (the scheduled task's `apply-update`) reports under a name of its own.
const auto& updater_logger() {
    static const auto instance = log::get("updater");
    return instance;
}
#endif

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold, as the bytes of UTF-8 text do where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into the caller's text, so that text must outlive it. Blank text gives an
// empty view.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// UTF-8 text as a path, and a path as UTF-8 text, on every platform.
fs::path utf8_path(std::string_view text) {
    // The char8_t string makes the path constructor read the bytes as UTF-8; from plain char,
    // Windows would read them in its narrow code page and spoil names outside ASCII.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted, and the
        // cut falls just before a character starts. With a limit of 2, "aéb" (four bytes) is cut
        // at index 3 and gives "aé".
        if ((c & 0xC0) != 0x80) {
            if (count == limit) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

// The runs of digits, leading zeros dropped (so they compare as numbers by length, then by text).
std::vector<std::string> digit_runs(std::string_view text) {
    std::vector<std::string> runs;
    // Text between the digits only separates them: "v1.04.2" gives "1", "4", "2". The runs stay
    // text, so a very long number cannot overflow an integer.
    for (std::size_t i = 0; i < text.size();) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        std::string_view run = text.substr(i, end - i);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        runs.emplace_back(run);
        i = end;
    }
    // Text without digits counts as version 0, so the list is never empty.
    if (runs.empty()) runs.emplace_back("0");
    return runs;
}

// Correct only for runs without leading zeros, as digit_runs makes them: "10" is longer than "9"
// and so greater, and only equal lengths are compared as text.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool is_https(std::string_view url) { return lower(url.substr(0, 8)) == "https://"; }

// Guards current_limits, which is read and written only through limits() and set_limits(); both
// copy the whole structure under the lock, so a reader never sees half of a change.
std::mutex limits_mutex;
Limits current_limits;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

// Returns -1 for anything that is not a hexadecimal digit; callers must test for it before
// shifting the value into a byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file, when its SHA-256 is the release's digest; otherwise it is refused.
void check_digest(const fs::path& file, const std::array<std::uint8_t, 32>& expected) {
    const auto actual = sha256_of_file(file);
    // The raw bytes are compared, not their text, so a manifest that writes its digest in capitals
    // still matches.
    if (actual != expected) {
        logger()->warn("refused {}: its SHA-256 is {}, the manifest gives {}", utf8_text(file.filename()), hex(actual),
                       hex(expected));
        throw UpdateError(i18n::t("update.digest_mismatch"));
    }
}

// The last component of a name, with any folder part (of either separator) dropped.
std::string download_name(const std::optional<std::string>& asset_name) {
    if (!asset_name) return std::string(DEFAULT_DOWNLOAD_NAME);
    const std::string& name = *asset_name;
    // Both separators count on every platform, because the name comes from the manifest:
    // "a/b\c.zip" gives "c.zip". A name that ends in a separator leaves nothing and falls back to
    // the default.
    const auto cut = name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    // "." and ".." would name a folder, not a file inside the destination.
    if (last.empty() || last == "." || last == "..") return std::string(DEFAULT_DOWNLOAD_NAME);
    return last;
}

fs::path make_private_temp_dir(std::string_view prefix) {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // create_directory returns false when the folder already exists, so an existing one is
        // never adopted; another random number is tried, up to 100 times.
        const fs::path candidate = fs::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
        if (fs::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary folder");
#else
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable
    // string, and creates the folder with access for its owner alone.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return fs::path(pattern);
#endif
}

// A path as the swap script writes it: in double quotes, percent signs doubled.
std::string script_path(std::string_view path) {
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '"') {
            // Nothing in the script may depend on a character that cmd reads in another code page, or
            // that could end the quoting or the line.
            throw UpdateError(i18n::t("update.not_updatable"));
        }
    }
    // Inside a batch file cmd reads "%%" as one percent sign, so C:\50%\app is written as
    // "C:\50%%\app". A single sign could start a variable reference and change the path.
    std::string out = "\"";
    for (const char c : path) {
        out += c;
        if (c == '%') out += '%';
    }
    return out + "\"";
}

// Joined as text rather than with fs::path, so the script gets a backslash on whichever platform
// builds it. A folder that already ends in a separator, such as "C:\", gets no second one.
std::string windows_join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    return out + std::string(name);
}

// The script shared by both cases around the swap itself.
std::string swap_script(std::int64_t pid, const std::vector<std::string>& swap, const std::string& install_dir,
                        const std::string& cleanup) {
    // find sets errorlevel 1 when no line matches, meaning the process is gone and the swap can
    // begin. Otherwise each round waits about a second, the gap between two pings, and after
    // SWAP_WAIT_ATTEMPTS rounds the script goes ahead anyway, so a process that hangs cannot hold
    // it forever.
    const std::vector<std::string> lines = {
        "@echo off",
        "setlocal",
        "set /a attempts=0",
        ":wait",
        // The image name is checked too: a process id reused by another program must not hold us up.
        "tasklist /fi \"PID eq " + std::to_string(pid) + "\" /nh | find /i \"Tallywick\" >nul",
        "if errorlevel 1 goto swap",
        "set /a attempts+=1",
        "if %attempts% geq " + std::to_string(SWAP_WAIT_ATTEMPTS) + " goto swap",
        "ping -n 2 127.0.0.1 >nul",
        "goto wait",
        ":swap",
    };
    std::string out;
    // cmd scripts use CRLF line ends.
    for (const std::string& line : lines) out += line + "\r\n";
    for (const std::string& line : swap) out += line + "\r\n";
    // start takes its first quoted argument as a window title, so the empty title must stay or the
    // program's path would be taken for it.
    out += "start \"\" " + script_path(windows_join(install_dir, WINDOWS_EXE)) + "\r\n";
    // The cleanup comes after the swap because it deletes what the swap reads: the installer file
    // or the staging folder.
    out += cleanup + "\r\n";
    // cmd reads a batch file from disk as it runs, so the script deletes itself (%~f0 is its own
    // full path) only as its last line.
    out += "del /f /q \"%~f0\" >nul 2>&1\r\n";
    return out;
}

// Each flag brings its own leading space, so the result can be appended directly to a quoted
// installer path.
std::string setup_flags() {
    std::string out;
    for (std::string_view flag : SETUP_UPDATE_FLAGS) {
        out += ' ';
        out += flag;
    }
    return out;
}

#ifdef _WIN32
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so the stream is tested only afterwards; a full disk may show no
    // earlier than here.
    out.close();
    if (!out) throw UpdateError("cannot write " + utf8_text(path));
}

// Starts the script from its own folder by bare name, so that no path passes through cmd's command
// line, where quoting and percent signs follow other rules than inside the script.
void start_swap_script(const fs::path& script) {
    try {
        process::spawn_detached({"cmd", "/c", std::string(SWAP_SCRIPT_NAME)},
                                {.cwd = script.parent_path(), .hidden_console = true});
    } catch (const std::exception& e) {
        // A script that never started would not reach the line that deletes itself, so it is
        // removed here.
        std::error_code ec;
        fs::remove(script, ec);
        throw UpdateError(e.what());
    }
}

void install_installer(const fs::path& installer) {
    // Building the script comes first because it throws on a path that cannot be written in it,
    // and then no script file is left behind.
    const std::string script = installer_swap_script(process::current_pid(), utf8_text(install_dir()), utf8_text(installer));
    const fs::path script_file = installer.parent_path() / SWAP_SCRIPT_NAME;
    write_file(script_file, script);
    start_swap_script(script_file);
}

void install_portable(const fs::path& archive) {
    const fs::path dir = install_dir();
    // The staging folder and the script sit beside the installation, not in it, so the copy does
    // not run over its own source. The script's cleanup removes the staging folder later; until
    // the script has started, that is the job of the handler below.
    const fs::path staging = dir.parent_path() / PORTABLE_STAGING_DIRNAME;
    // Written before anything is unpacked: a path the script cannot hold fails with nothing changed.
    const std::string script = portable_swap_script(process::current_pid(), utf8_text(staging), utf8_text(dir));
    // Unpacking clears any staging folder left over and throws if the archive is unusable, before
    // the script exists.
    stage_portable(archive, dir);
    const fs::path script_file = dir.parent_path() / SWAP_SCRIPT_NAME;
    try {
        write_file(script_file, script);
        start_swap_script(script_file);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
}
#endif

void install_appimage(const fs::path& archive) {
    // The AppImage runtime sets APPIMAGE to the image file itself. The path of the running
    // executable would not do, since it lies inside the mounted image.
    const char* image = std::getenv("APPIMAGE");
    if (image == nullptr || *image == 0) throw UpdateError(i18n::t("update.appimage_missing"));
    // The image is replaced before the relaunch, so the helper started from the same path is
    // already the new build. If starting it fails, the error is reported but the new image stays
    // in place.
    swap_appimage(archive, fs::path(image));
    // The new image starts through its own relaunch helper, which waits for this process to exit and
    // release the instance lock; started at once, the new window would be refused by that lock.
    try {
        process::spawn_detached(relaunch::helper_command_for(fs::path(image), process::current_pid(), false));
    } catch (const std::exception& e) {
        throw UpdateError(e.what());
    }
}

bool folder_writable(const fs::path& folder) {
    // Creating a real file is the test, because permission bits alone do not tell what Windows
    // access lists allow.
    const fs::path probe = folder / WRITE_PROBE_NAME;
    {
        // The inner block closes the stream before the probe is removed, since Windows normally
        // refuses to delete a file that is still open.
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
}

}  // namespace

std::string base_url() {
    const char* overridden = std::getenv("TALLYWICK_UPDATE_URL");
    std::string url = overridden != nullptr && *overridden != 0 ? overridden : TALLYWICK_UPDATE_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string latest_release_url() { return base_url() + std::string(LATEST_PATH); }

Limits limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

void set_limits(const Limits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

// Reads a digest of the form "sha256:" and 64 hexadecimal digits. The prefix must match exactly,
// the digits may be in either case, and anything else gives nothing rather than a partial digest.
std::optional<std::array<std::uint8_t, 32>> parse_sha256_digest(std::string_view digest) {
    if (!digest.starts_with(SHA256_DIGEST_PREFIX)) return std::nullopt;
    digest.remove_prefix(SHA256_DIGEST_PREFIX.size());
    std::array<std::uint8_t, 32> bytes{};
    // The exact length is checked before the loop, which reads two digits per byte and so stays
    // within the 64.
    if (digest.size() != bytes.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(digest[2 * i]);
        const int low = hex_value(digest[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

// Hashes the file in pieces of 64 KiB, so memory use does not grow with its size. An empty file is
// valid and has a digest too; a file that cannot be read throws.
std::array<std::uint8_t, 32> sha256_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + utf8_text(file));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
    std::vector<char> buffer(65536);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's end and fail bits, yet its
        // bytes still count. They are hashed by gcount before the loop tests the stream again.
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            throw std::runtime_error("cannot compute a SHA-256 digest");
        }
    }
    // Reaching the end also sets the fail bit, so only bad() tells a real read error from a normal
    // finish. Without this test a file read in part would get a digest.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + utf8_text(file));
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("cannot compute a SHA-256 digest");
    }
    return digest;
}

// A newer release can exist and still not be installable: the manifest may offer no usable build,
// or this copy may be unable to replace itself.
bool Release::installable() const { return asset_url.has_value() && can_self_update(); }

// Compares the digit runs from left to right, and the first difference decides: "1.10" is newer
// than "1.9" because 10 is greater than 9. When the shared runs are equal the longer list wins, so
// "1.2.1" is newer than "1.2", and equal versions are not newer.
bool is_newer(std::string_view candidate, std::string_view current) {
    const auto a = digit_runs(candidate);
    const auto b = digit_runs(current);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (const int order = compare_numbers(a[i], b[i]); order != 0) return order > 0;
    }
    return a.size() > b.size();
}

bool can_self_update() { return can_self_update(process::packaged(), THIS_PLATFORM, std::getenv("APPIMAGE")); }

// Decides from its arguments alone. Outside Windows it needs a non-empty image path, since the
// image file is what the update replaces; a copy that is not packaged is refused everywhere.
bool can_self_update(bool packaged, Platform platform, const char* appimage) {
    if (!packaged) return false;
    if (platform == Platform::windows) return true;
    return appimage != nullptr && *appimage != 0;
}

fs::path install_dir() { return process::executable().parent_path(); }

bool installed_by_setup() {
    if (THIS_PLATFORM != Platform::windows || !process::packaged()) return false;
    std::error_code ec;
    // The uninstaller beside the executable marks a copy made by the installer. An error while
    // looking counts as no, and the copy is then treated as a portable one.
    return fs::exists(install_dir() / UNINSTALLER, ec);
}

// Takes the first matching name in manifest order, so that order matters when several builds fit.
// Given app-setup.exe and app-windows.zip, an installed copy gets the first and a portable copy
// the second; if only one exists, either kind of copy gets it.
std::optional<Asset> choose_asset(const std::vector<Asset>& assets, Platform platform, bool installed) {
    auto first = [&](auto&& fits) -> std::optional<Asset> {
        const auto found = std::find_if(assets.begin(), assets.end(), fits);
        if (found == assets.end()) return std::nullopt;
        return *found;
    };
    if (platform != Platform::windows) {
        return first([](const Asset& a) { return a.name.ends_with(".AppImage"); });
    }
    const auto installer = first([](const Asset& a) {
        const std::string name = lower(a.name);
        return name.find("setup") != std::string::npos && name.ends_with(".exe");
    });
    const auto portable = first([](const Asset& a) {
        const std::string name = lower(a.name);
        return name.find("windows") != std::string::npos && name.ends_with(".zip");
    });
    // Re-running the installer keeps an installed copy's uninstaller, version and shortcuts right.
    if (installed) return installer ? installer : portable;
    return portable ? portable : installer;
}

std::optional<Release> read_manifest(const nlohmann::json& manifest, std::string_view current, Platform platform,
                                     bool installed) {
    // Turns a parsed manifest into a Release, or nothing when the version is missing or not newer.
    // Apart from a manifest that is not an object, fields of the wrong type are ignored rather
    // than treated as errors.
    if (!manifest.is_object()) throw UpdateError("the release manifest is not a JSON object");
    auto text = [&](const char* key) -> std::string {
        const auto found = manifest.find(key);
        return found != manifest.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // trim returns a view into a temporary string, so the result is copied into version within the
    // same statement; keeping the view would leave it dangling.
    const std::string version(trim(text("tag_name")));
    if (version.empty() || !is_newer(version, current)) return std::nullopt;

    Release release{version, text("html_url"), first_characters(text("body"), NOTES_LIMIT)};
    std::vector<Asset> assets;
    if (const auto found = manifest.find("assets"); found != manifest.end() && found->is_array()) {
        for (const auto& entry : *found) {
            if (!entry.is_object()) continue;
            Asset asset;
            if (auto name = entry.find("name"); name != entry.end() && name->is_string()) asset.name = name->get<std::string>();
            if (auto url = entry.find("url"); url != entry.end() && url->is_string()) asset.url = url->get<std::string>();
            // Only a positive integer is accepted. Another value is ignored, so the build counts
            // as one with no announced size.
            if (auto size = entry.find("size"); size != entry.end() && size->is_number_integer() && size->get<std::int64_t>() > 0) {
                asset.size = size->get<std::int64_t>();
            }
            // Kept as given, whatever it is: a digest that is there but unreadable refuses the build
            // at download, as a wrong one would, rather than letting it through unchecked.
            if (auto digest = entry.find("digest"); digest != entry.end() && !digest->is_null()) {
                asset.digest = digest->is_string() ? digest->get<std::string>() : digest->dump();
            }
            assets.push_back(std::move(asset));
        }
    }
    if (const auto chosen = choose_asset(assets, platform, installed)) {
        // An address that is not https is left out while the name and size are still filled in.
        // The release can then be shown to the user, but download refuses it and installable() is
        // false.
        if (is_https(chosen->url)) release.asset_url = chosen->url;
        release.asset_name = chosen->name;
        release.asset_size = chosen->size;
        release.asset_digest = chosen->digest;
    }
    return release;
}

// Returns nothing when there is no newer version and throws UpdateError when the check itself
// fails, so callers can tell the two apart; check() below cannot.
std::optional<Release> check_now(std::string_view current) {
    // One copy of the limits serves the whole check, even if set_limits is called meanwhile.
    const Limits bounds = limits();
    common::HttpClient http({.connect_timeout = TIMEOUT, .transfer_timeout = TIMEOUT});
    common::HttpResponse response;
    try {
        response = http.get({.url = latest_release_url(),
                             .headers = {{"Accept", "application/json"}},
                             .deadline = bounds.check_deadline,
                             .max_body_bytes = bounds.manifest_bytes});
    } catch (const common::HttpError& e) {
        if (e.timed_out()) {
            logger()->debug("update check timed out: {}", e.what());
            throw UpdateError(i18n::t("update.check_timed_out"));
        }
        if (e.too_large()) {
            logger()->debug("update manifest refused: {}", e.what());
            throw UpdateError(i18n::t("update.manifest_too_large"));
        }
        throw UpdateError(e.what());
    }
    if (!response.ok()) throw UpdateError("the update server answered with status " + std::to_string(response.status));
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        throw UpdateError(std::string("the release manifest is not JSON: ") + e.what());
    }
    return read_manifest(manifest, current, THIS_PLATFORM, installed_by_setup());
}

// For checks that must not disturb the user: a failure goes to the debug log and looks the same as
// no update.
std::optional<Release> check(std::string_view current) {
    try {
        return check_now(current);
    } catch (const std::exception& e) {
        logger()->debug("update check failed: {}", e.what());
        return std::nullopt;
    }
}

// Streams the build to a file and returns its path. On any failure inside the transfer block the
// partial file is deleted and the error becomes an UpdateError, so a returned path means the
// announced size and digest, where given, have matched.
fs::path download(const Release& release, const std::optional<fs::path>& dest_dir, const Progress& on_progress) {
    if (!release.asset_url) throw UpdateError(i18n::t("update.no_asset"));
    // Refused before a byte is fetched: a build that cannot be checked as announced is not wanted.
    std::optional<std::array<std::uint8_t, 32>> digest;
    if (release.asset_digest) {
        digest = parse_sha256_digest(*release.asset_digest);
        if (!digest) {
            logger()->warn("refused {}: its digest \"{}\" is not \"sha256:\" and 64 hexadecimal digits",
                           release.version, release.asset_digest->substr(0, 100));
            throw UpdateError(i18n::t("update.digest_invalid"));
        }
    }
    // Stopped at the first piece past the announced size; with none announced, at a fixed cap.
    const std::uint64_t size_cap = release.asset_size > 0 ? static_cast<std::uint64_t>(release.asset_size)
                                                          : limits().unannounced_download_bytes;
    // With no destination given, the folder is made for this download and the caller takes it over
    // on success. A folder passed in is created if needed and is never removed here.
    const fs::path folder = dest_dir ? *dest_dir : make_private_temp_dir("tallywick-update-");
    fs::create_directories(folder);
    const fs::path file = folder / utf8_path(download_name(release.asset_name));

    // These two live outside the try block so that the handler can tell why the transfer callback
    // stopped the download.
    bool cancelled = false;
    std::optional<long> refused_status;
    try {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + utf8_text(file));
        std::string piece;
        piece.reserve(DOWNLOAD_CHUNK);
        std::uint64_t written = 0;
        std::uint64_t total = 0;
        bool started = false;
        // Writes the piece gathered so far and reports it; false when the user cancelled.
        auto write_piece = [&] {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(file));
            written += piece.size();
            piece.clear();
            // Without a progress callback nothing can cancel. The callback runs once per piece
            // written, and returning false stops the transfer.
            if (on_progress && !on_progress(written, total)) cancelled = true;
            return !cancelled;
        };

        common::HttpClient http({.connect_timeout = DOWNLOAD_TIMEOUT, .transfer_timeout = DOWNLOAD_TIMEOUT});
        const common::HttpResponse response = http.get(
            {.url = *release.asset_url,
             .headers = {{"Accept", "application/octet-stream"}},
             .follow_redirects = true,
             .https_redirects_only = true,
             .max_body_bytes = size_cap,
             .low_speed_bytes_per_s = DOWNLOAD_LOW_SPEED_BYTES_PER_S},
            [&](const common::HttpResponse& head, std::string_view data) {
                // The body of an error answer must not be written to the file as if it were the
                // build, so the transfer stops at its first data.
                if (!head.ok()) {
                    refused_status = head.status;
                    return false;
                }
                if (!started) {
                    started = true;
                    // The total shown is the server's content length, else the size from the
                    // manifest, else 0 when neither is known.
                    total = head.content_length().value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(release.asset_size, 0)));
                }
                // Data arrives in blocks of any size and is regrouped into full pieces. If a piece
                // were 100 bytes with 70 already held, a block of 50 would fill it with 30, write
                // it, and leave 20 for the next one.
                while (!data.empty()) {
                    const std::size_t take = std::min(DOWNLOAD_CHUNK - piece.size(), data.size());
                    piece.append(data.substr(0, take));
                    data.remove_prefix(take);
                    if (piece.size() == DOWNLOAD_CHUNK && !write_piece()) return false;
                }
                return true;
            });
        // An error answer without a body never reaches the callback, so the status is looked at
        // again here.
        if (!response.ok()) refused_status = response.status;
        if (refused_status) throw UpdateError(i18n::t("update.download_failed", {{"error", "HTTP " + std::to_string(*refused_status)}}));
        // Writes what is left over, shorter than a full piece; a user who cancels at this last
        // report still cancels.
        if (!piece.empty() && !write_piece()) throw UpdateError(i18n::t("update.cancelled"));
        // The file must be closed before its size and digest are taken, or bytes still in the
        // buffer would be missing from both.
        out.close();
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(file));
        // Checked before anything may install it.
        if (release.asset_size != 0 && fs::file_size(file) != static_cast<std::uintmax_t>(release.asset_size)) {
            throw UpdateError(i18n::t("update.download_incomplete"));
        }
        if (digest) check_digest(file, *digest);
    } catch (...) {
        // Leaving the try block has already closed the stream, so the file can be deleted on
        // Windows too. The file goes first because fs::remove takes only an empty folder.
        std::error_code ec;
        fs::remove(file, ec);
        // A folder made for this download alone goes with it, or every failed or cancelled try
        // would leave one behind.
        if (!dest_dir) fs::remove(folder, ec);
        // The exception is thrown again only to sort it by type. The handlers are tried in order,
        // so the specific ones must stay above std::exception.
        try {
            throw;
        } catch (const UpdateError&) {
            throw;
        } catch (const common::HttpError& e) {
            // The flags are asked first, because a transfer stopped by the callback can arrive
            // here as an HTTP error whose own text would hide the real reason.
            if (cancelled) throw UpdateError(i18n::t("update.cancelled"));
            if (refused_status) {
                throw UpdateError(i18n::t("update.download_failed", {{"error", "HTTP " + std::to_string(*refused_status)}}));
            }
            if (e.too_large()) {
                logger()->warn("download of {} stopped: {}", release.version, e.what());
                // Longer than announced is as wrong as shorter; with nothing announced, the cap was hit.
                throw UpdateError(i18n::t(release.asset_size > 0 ? "update.download_incomplete" : "update.download_too_large"));
            }
            throw UpdateError(i18n::t("update.download_failed", {{"error", e}}));
        } catch (const std::exception& e) {
            throw UpdateError(i18n::t("update.download_failed", {{"error", e}}));
        }
    }
    return file;
}

// On Windows this returns once the swap script has started, with the running files still in place;
// the script waits for this process, so the application should exit soon afterwards. An AppImage
// is already replaced on return.
void install(const fs::path& archive) {
    if (!can_self_update()) throw UpdateError(i18n::t("update.not_updatable"));
#ifdef _WIN32
    if (lower(utf8_text(archive.extension())) == ".exe") {
        install_installer(archive);
    } else {
        install_portable(archive);
    }
#else
    install_appimage(archive);
#endif
}

void swap_appimage(const fs::path& downloaded, const fs::path& image) {
    // The copy is made next to the image, "app.AppImage.new" for "app.AppImage", so the rename
    // stays on one filesystem and replaces the old file in a single step. The download may lie on
    // another filesystem, where a direct rename would fail.
    fs::path next = image;
    next += ".new";
    std::error_code ec;
    try {
        fs::copy_file(downloaded, next, fs::copy_options::overwrite_existing);
        fs::last_write_time(next, fs::last_write_time(downloaded));
        fs::permissions(next, fs::status(downloaded).permissions(), fs::perm_options::replace);
        // This is mode 0755: a downloaded file has no execute permission, and without it the image
        // could not be started.
        fs::permissions(next,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::replace);
        // The running process keeps the old file open under its former inode, so replacing the
        // name does not disturb it.
        fs::rename(next, image);
    } catch (const fs::filesystem_error& e) {
        fs::remove(next, ec);
        throw UpdateError(i18n::t("update.replace_failed", {{"error", e}}));
    }
}

// Turns an entry name into a relative path by dropping empty, "." and ".." parts. They are
// dropped, not resolved: "C:\a\..\b.txt" loses its drive prefix and its "..", and gives a/b.txt.
std::optional<fs::path> sanitized_entry_path(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    // A drive prefix ("C:") would make the path absolute or drive-relative on Windows.
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) != 0) text.erase(0, 2);
    fs::path out;
    std::size_t start = 0;
    // After the last part, start becomes size + 1 and ends the loop; an empty name takes one round
    // and adds nothing.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = std::string_view(text).substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") out /= utf8_path(part);
        start = end + 1;
    }
    // A name made only of dropped parts, such as "/" or "../", has no file to write, and
    // extract_zip skips the entry.
    if (out.empty()) return std::nullopt;
    return out;
}

// Unpacks in two passes, first over the stated sizes and then over the data. Files written before
// a failure stay in dest, so the caller has to clear it, as stage_portable does.
void extract_zip(const fs::path& archive, const fs::path& dest) {
    int error = 0;
    // zip_discard closes the archive without writing any changes, which is right for one opened
    // read-only, and it runs on every exit.
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(archive.string().c_str(), ZIP_RDONLY, &error), zip_discard);
    auto unreadable = [&](std::string_view why) {
        logger()->warn("cannot read {}: {}", utf8_text(archive), why);
        return UpdateError(i18n::t("update.archive_unreadable"));
    };
    if (!zip) throw unreadable("not a zip archive");
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    if (entries < 0) throw unreadable(zip_strerror(zip.get()));
    const std::uint64_t cap = limits().unpacked_bytes;
    auto too_large = [&](std::string_view how) {
        logger()->warn("refused {}: it {} more than {} bytes", utf8_text(archive), how, cap);
        return UpdateError(i18n::t("update.archive_too_large"));
    };
    // What the entries say first, so that a bomb is refused before anything is written...
    std::uint64_t stated = 0;
    for (zip_int64_t index = 0; index < entries; ++index) {
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0) throw unreadable(zip_strerror(zip.get()));
        // An entry that states no size is left to the count made while writing.
        if ((info.valid & ZIP_STAT_SIZE) == 0) continue;
        // Written as a subtraction because stated never exceeds cap, while a sum could wrap around
        // on a huge size. With a cap of 100 and 60 already stated, an entry of 50 is refused since
        // 50 is more than 40.
        if (info.size > cap - stated) throw too_large("states");
        stated += info.size;
    }
    // ...and what is written, since the stated sizes come from the same archive.
    std::uint64_t unpacked = 0;
    std::vector<char> buffer(65536);
    for (zip_int64_t index = 0; index < entries; ++index) {
        const char* raw_name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr) throw unreadable(zip_strerror(zip.get()));
        const std::string_view name(raw_name);
        const auto relative = sanitized_entry_path(name);
        if (!relative) continue;
        const fs::path target = dest / *relative;
        // A trailing separator marks a folder entry. The original name is tested because the
        // cleaned path no longer has the separator.
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target);
            continue;
        }
        // An archive need not list a folder before the files in it, so parents are created for
        // each file.
        fs::create_directories(target.parent_path());
        // The guard closes the entry when an exception leaves the loop; on success it is released
        // first, so the explicit close that reads the checksum result does not close it twice.
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0),
                                                                 zip_fclose);
        if (!entry) throw unreadable(zip_strerror(zip.get()));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + utf8_text(target));
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (got < 0) throw unreadable(zip_file_strerror(entry.get()));
            if (got == 0) break;
            // Checked before the write, so no more than cap bytes of all entries together reach
            // the disk.
            if (static_cast<std::uint64_t>(got) > cap - unpacked) throw too_large("unpacks to");
            unpacked += static_cast<std::uint64_t>(got);
            out.write(buffer.data(), static_cast<std::streamsize>(got));
        }
        out.close();
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(target));
        // Closing checks the entry's checksum.
        if (zip_fclose(entry.release()) != 0) throw unreadable("checksum mismatch in " + std::string(name));
    }
}

fs::path stage_portable(const fs::path& archive, const fs::path& dir) {
    const fs::path staging = dir.parent_path() / PORTABLE_STAGING_DIRNAME;
    std::error_code ec;
    // Files left by an earlier attempt would otherwise be copied into the installation together
    // with the new build.
    fs::remove_all(staging, ec);
    try {
        fs::create_directories(staging);
        extract_zip(archive, staging);
    } catch (const UpdateError&) {
        fs::remove_all(staging, ec);
        throw;
    } catch (const std::exception& e) {
        fs::remove_all(staging, ec);
        throw UpdateError(e.what());
    }
    // The executable must be at the top of the archive, because the staging folder's contents are
    // copied over the installation as they are. An archive that wraps them in another folder is
    // refused here.
    if (!fs::is_regular_file(staging / WINDOWS_EXE, ec)) {
        fs::remove_all(staging, ec);
        throw UpdateError(i18n::t("update.archive_incomplete", {{"name", WINDOWS_EXE}}));
    }
    return staging;
}

// cmd waits for a program started from a batch file, so the cleanup deletes the installer only
// after it has finished.
std::string installer_swap_script(std::int64_t pid, std::string_view install_dir, std::string_view installer) {
    const std::string quoted_installer = script_path(installer);
    return swap_script(pid, {quoted_installer + setup_flags()}, std::string(install_dir),
                       "del /f /q " + quoted_installer + " >nul 2>&1");
}

std::string portable_swap_script(std::int64_t pid, std::string_view staging, std::string_view install_dir) {
    // The same quoted path serves the copy and the cleanup. robocopy is told to retry a locked
    // file twice, one second apart, instead of its very long default.
    const std::string quoted_staging = script_path(staging);
    // Everything of the new build, empty folders included; files it does not contain stay.
    return swap_script(pid, {"robocopy " + quoted_staging + " " + script_path(install_dir) + " /E /R:2 /W:1 >nul"},
                       std::string(install_dir), "rmdir /s /q " + quoted_staging + " >nul 2>&1");
}

// This command line goes to the process directly and not through cmd, so it uses Windows argument
// quoting and leaves percent signs single, unlike the path in the swap script.
std::string installer_command_line(std::string_view installer) {
    return process::windows_quote(installer) + setup_flags();
}

// True only for a packaged Windows copy whose folder this user cannot write, typically an
// installation for all users.
bool needs_privileged_update() {
    if (THIS_PLATFORM != Platform::windows || !process::packaged()) return false;
    return !folder_writable(install_dir());
}

bool privileged_helper_available() {
#ifdef _WIN32
    try {
        // schtasks exits with 0 only when the named task exists; failing to run it at all counts
        // as no helper.
        return process::run({"schtasks", "/Query", "/TN", std::string(UPDATER_TASK)}).status == 0;
    } catch (const std::exception&) {
        return false;
    }
#else
    return false;
#endif
}

// Success means the scheduled task was started, not that the update is done; the task does its
// work in a process of its own.
void trigger_privileged_update() {
    if (!privileged_helper_available()) throw UpdateError(i18n::t("update.no_helper"));
    process::RunResult result;
    try {
        result = process::run({"schtasks", "/Run", "/TN", std::string(UPDATER_TASK)});
    } catch (const std::exception& e) {
        throw UpdateError(i18n::t("update.helper_failed", {{"error", e}}));
    }
    if (result.status != 0) {
        const std::string_view err = trim(result.err);
        // The error stream is preferred, with normal output as the fallback, so the message is not
        // left blank when the tool reports there.
        throw UpdateError(i18n::t("update.helper_failed", {{"error", err.empty() ? trim(result.out) : err}}));
    }
}

// Returns a line that says what happened, including when there is nothing to do, and throws when
// the check, the download or the installation fails.
std::string apply_update_unattended(std::string_view current) {
    const fs::path staging = install_dir() / STAGING_DIRNAME;
    std::error_code ec;
    // Cleared before the check, so what an interrupted run left behind goes even when no update is
    // found.
    fs::remove_all(staging, ec);

    // check_now is used instead of check, so a failed check is reported as an error and not as
    // being up to date.
    const auto release = check_now(current);
    if (!release) return "already at the latest version (" + std::string(current) + ")";
    if (!release->asset_url) return release->version + " has no build for this platform";
#ifndef _WIN32
    // The scheduled task exists only in an all-users Windows installation.
    throw UpdateError(i18n::t("update.not_updatable"));
#else
    fs::create_directories(staging);
    // As the folder is passed in, a failed download removes its file but leaves the folder for the
    // next run to clear.
    const fs::path file = download(*release, staging);
    updater_logger()->info("installing {} from {}", release->version, utf8_text(file.filename()));
    if (lower(utf8_text(file.extension())) == ".exe") {
        // The installer's own option to close applications does not reach the user's session from the
        // system account's: with the window open the installation failed every time.
        try {
            const auto closed = process::run({"taskkill", "/F", "/IM", std::string(WINDOWS_EXE)}, std::chrono::seconds(30));
            if (closed.status == 0) updater_logger()->info("closed the running application before installing");
            // Gives Windows time to release the files of the closed program. A taskkill that found
            // nothing to close is not an error, and the installer runs either way.
            std::this_thread::sleep_for(std::chrono::seconds(2));
        } catch (const std::exception& e) {
            updater_logger()->warn("could not close {}: {}", WINDOWS_EXE, e.what());
        }
        // Run to its end, for at most 15 minutes, so its exit status can be checked;
        // install_installer instead hands over to a script and cannot see the result.
        const auto setup = process::run_command_line(installer_command_line(utf8_text(file)), std::chrono::seconds(900));
        if (setup.status != 0) throw UpdateError("setup exited with " + std::to_string(setup.status));
    } else {
        install_portable(file);
    }
    // The portable archive is already unpacked into its staging folder by now, so it can go even
    // though the swap script is still waiting for this process to exit.
    fs::remove(file, ec);
    return "installed " + release->version;
#endif
}

}  // namespace tallywick::updates
