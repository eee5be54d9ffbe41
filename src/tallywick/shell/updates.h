// Self-update: finding a newer release on the update server, downloading it, and putting it in place.
//
// Nothing is downloaded until the user has agreed: check() and check_now() read the release manifest
// and stop there; download() and install() run only from the user's answer (or from the privileged
// scheduled task the user triggered). A development run never updates itself.
//
// A running program cannot replace itself, so installing hands over to something that outlives it:
// - Windows, per-user installation or portable folder: the new build is staged, and a generated
//   command script waits for this process to exit, runs the installer (or copies the unpacked folder
//   over the installation) and starts the application again.
// - Windows, all-users installation (a folder the user cannot write): the scheduled task "Tallywick
//   Updater", registered by the installer and running as the system account, fetches and installs the
//   release (apply_update_unattended, the hidden command `apply-update`).
// - Linux: the AppImage is replaced by renaming the new image over it (the running process keeps the
//   old file) and the new image is started once this process has released the instance lock.
//
// Safety: only https build addresses are accepted from the manifest, and redirects of the download
// only to https; a download is checked against its announced size and removed on any failure; archive
// entries cannot leave the staging folder; no path can change what the swap script does (each is
// quoted, percent signs doubled, and anything that quoting cannot neutralise is refused).
// Integrity: when the manifest gives a build's digest ("sha256:" and 64 hexadecimal digits, as release
// services publish it), the downloaded file must have that SHA-256 before download() returns it; a
// malformed digest is refused as a mismatch would be. A release without one is installed unchecked,
// and the window says so.
// Bounds: whatever the server does, the check ends within CHECK_DEADLINE and reads at most
// MAX_MANIFEST_BYTES; a download stops at the first piece past its announced size (or
// MAX_UNANNOUNCED_DOWNLOAD_BYTES when none is announced) and fails below DOWNLOAD_LOW_SPEED_BYTES_PER_S;
// a portable archive is refused when it would unpack to more than MAX_UNPACKED_BYTES.
//
// The update server's base URL is fixed when building (CMake TALLYWICK_UPDATE_URL) and may be
// replaced at run time by the environment variable TALLYWICK_UPDATE_URL (tests, mirrors).
//
// The code: updates_check.cpp (the manifest and what it offers), updates_download.cpp (download and
// digest), updates_install.cpp (swap scripts, archive, image replacement, staging, the scheduled task).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::updates {

inline constexpr std::string_view LATEST_PATH = "/latest.json";
inline constexpr std::chrono::seconds TIMEOUT{6};             // the manifest request
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{300};  // per network operation of a download
inline constexpr std::size_t DOWNLOAD_CHUNK = 262144;         // unit of writing and of progress reports
inline constexpr std::string_view WINDOWS_EXE = "Tallywick.exe";
inline constexpr std::string_view UNINSTALLER = "unins000.exe";
inline constexpr std::string_view UPDATER_TASK = "Tallywick Updater";
inline constexpr std::string_view STAGING_DIRNAME = "update";  // in the installation folder (unattended)
inline constexpr std::string_view PORTABLE_STAGING_DIRNAME = ".tallywick-update";  // beside the installation
inline constexpr std::string_view SWAP_SCRIPT_NAME = "tallywick-update.cmd";
inline constexpr std::string_view WRITE_PROBE_NAME = ".tallywick-write-probe";
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "Tallywick-update";
inline constexpr std::array<std::string_view, 5> SETUP_UPDATE_FLAGS = {
    "/SILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/FORCECLOSEAPPLICATIONS", "/MERGETASKS=\"!desktopicon,!startmenuicon\""};
inline constexpr std::size_t NOTES_LIMIT = 2000;  // characters of release notes kept
// The whole check, from connecting to the manifest's last byte. TIMEOUT bounds each step, but a server
// that sends a byte every few seconds keeps every step alive; a manifest of a few kilobytes needs a
// small part of this even on a poor link.
inline constexpr std::chrono::seconds CHECK_DEADLINE{20};
// A manifest names one release and its builds in a few kilobytes (notes are cut at NOTES_LIMIT): a
// mebibyte leaves room for long asset lists and refuses a flood before it is read into memory.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1u << 20;
// A build whose size the manifest does not announce. Today's builds (an AppImage or a Windows folder
// bundling Qt) weigh well under 100 MiB; 512 MiB leaves room to grow without letting a server fill
// the disk.
inline constexpr std::uint64_t MAX_UNANNOUNCED_DOWNLOAD_BYTES = 512ull << 20;
// A download has no overall deadline (a large build on a slow link may take long), but it fails once
// it has averaged less than this over DOWNLOAD_TIMEOUT: a server dripping a byte now and then cannot
// hold it open for ever, while any real link (even 8 kbit/s) is far above it.
inline constexpr std::uint32_t DOWNLOAD_LOW_SPEED_BYTES_PER_S = 1024;
// What a portable archive may unpack to, counted from its entries' stated sizes and again from the
// bytes written. The portable build unpacks to some 150 MiB; 1 GiB refuses an archive made to fill
// the disk (a zip of a few hundred kilobytes can unpack to gigabytes).
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 1ull << 30;
inline constexpr std::string_view SHA256_DIGEST_PREFIX = "sha256:";
inline constexpr int SWAP_WAIT_ATTEMPTS = 60;     // about a minute of waiting in the swap script

enum class Platform { windows, other };
#ifdef _WIN32
inline constexpr Platform THIS_PLATFORM = Platform::windows;
#else
inline constexpr Platform THIS_PLATFORM = Platform::other;
#endif

// The update server's base URL, without a trailing slash.
std::string base_url();
// base_url() + "/latest.json".
std::string latest_release_url();

struct Release {
    std::string version;
    std::string url;  // the release's web page
    std::string notes;
    std::optional<std::string> asset_url{};  // absent when no build fits this platform
    std::optional<std::string> asset_name{};
    std::int64_t asset_size = 0;  // 0 when unknown
    // The build's digest as the manifest gives it ("sha256:<hex>"); absent when it gives none.
    std::optional<std::string> asset_digest{};

    // There is a build for this platform and this copy can update itself.
    bool installable() const;
};

// The bounds in force. They are the constants above; tests lower them through set_limits() rather
// than serve gigabytes or wait twenty seconds.
struct Limits {
    std::chrono::milliseconds check_deadline = CHECK_DEADLINE;
    std::uint64_t manifest_bytes = MAX_MANIFEST_BYTES;
    std::uint64_t unannounced_download_bytes = MAX_UNANNOUNCED_DOWNLOAD_BYTES;
    std::uint64_t unpacked_bytes = MAX_UNPACKED_BYTES;
};
Limits limits();
void set_limits(const Limits& limits);

// A failed check, download or installation, with a message for the user. When install() raises it,
// the installation is untouched.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compares the runs of decimal digits of both texts as numbers, from the left; when one sequence is
// the beginning of the other, the longer is newer. "v1.10" is newer than "1.9", "1.0.0" than "1.0".
bool is_newer(std::string_view candidate, std::string_view current);

bool can_self_update();
// The same decision for a given build and system: a development run never updates itself; a packaged
// Windows copy always can; elsewhere only an AppImage (named by `appimage`, the APPIMAGE variable)
// can, so a copy installed by a package manager is left to it.
bool can_self_update(bool packaged, Platform platform, const char* appimage);
bool installed_by_setup();
// The folder of the running executable, links resolved.
std::filesystem::path install_dir();

struct Asset {
    std::string name;
    std::string url;
    std::int64_t size = 0;
    std::optional<std::string> digest{};
};
// The build to install: on Windows the installer (name with "setup", ending in ".exe") for a copy
// installed by it, else the portable zip (name with "windows", ending in ".zip"), each falling back
// on the other; elsewhere the first ".AppImage".
std::optional<Asset> choose_asset(const std::vector<Asset>& assets, Platform platform, bool installed_by_setup);
// The release a manifest offers over `current`; absent when it offers nothing newer. Throws
// UpdateError when the manifest is not a JSON object.
std::optional<Release> read_manifest(const nlohmann::json& manifest, std::string_view current, Platform platform,
                                     bool installed_by_setup);

// The newer release, or absent when up to date or on any failure (logged at debug level).
std::optional<Release> check(std::string_view current);
// The newer release, or absent when up to date; a failure raises UpdateError.
std::optional<Release> check_now(std::string_view current);

// The 32 bytes of a "sha256:" digest followed by 64 hexadecimal digits (either letter case); absent
// for anything else.
std::optional<std::array<std::uint8_t, 32>> parse_sha256_digest(std::string_view digest);
// The SHA-256 of a file's content.
std::array<std::uint8_t, 32> sha256_of_file(const std::filesystem::path& file);

// Called after each piece written with the bytes written so far and the expected total (0 when
// unknown); answering false cancels the download.
using Progress = std::function<bool(std::uint64_t written, std::uint64_t total)>;
// Downloads the release's build into `dest_dir` (default: a new private temporary folder) and returns
// the file, checked against the release's digest when it has one. On any failure (a digest that is
// malformed or does not match included) the partial file is removed and UpdateError raised.
std::filesystem::path download(const Release& release, const std::optional<std::filesystem::path>& dest_dir = std::nullopt,
                               const Progress& on_progress = {});

// Puts the downloaded build in place and arranges the restart; the caller must then quit promptly.
void install(const std::filesystem::path& archive);

bool needs_privileged_update();
bool privileged_helper_available();
void trigger_privileged_update();
// The scheduled task's work; one line saying what happened.
std::string apply_update_unattended(std::string_view current);

// --- the steps of install(), usable on their own

// Copies `downloaded` beside `image` as image + ".new" (mode 755) and renames it over `image`.
void swap_appimage(const std::filesystem::path& downloaded, const std::filesystem::path& image);

// An archive entry's name as a relative path: separators of either kind, drive prefixes, absolute
// roots and ".", ".." and empty parts dropped. Absent when nothing remains. Takes UTF-8.
std::optional<std::filesystem::path> sanitized_entry_path(std::string_view name);
// Unpacks a zip archive into `dest`, every entry inside it. UpdateError (update.archive_unreadable)
// when the archive cannot be read, (update.archive_too_large) when it would unpack to more than
// limits().unpacked_bytes.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);
// The portable staging: unpacks the archive into ".tallywick-update" beside `install_dir` and checks
// it holds Tallywick.exe at its top level; on failure nothing of it is left. Returns the folder.
std::filesystem::path stage_portable(const std::filesystem::path& archive, const std::filesystem::path& install_dir);

// The swap scripts' text (ASCII, CR LF line ends), from paths written as Windows writes them (UTF-8).
// Every path is quoted with its percent signs doubled; a path with a character that quoting cannot
// make harmless (non-ASCII, a control character, a double quote) raises UpdateError.
std::string installer_swap_script(std::int64_t pid, std::string_view install_dir, std::string_view installer);
std::string portable_swap_script(std::int64_t pid, std::string_view staging, std::string_view install_dir);
// The Windows command line that runs an installer with SETUP_UPDATE_FLAGS. The flags are written as
// they are: the installer parses its own command line and wants the quotes of /MERGETASKS.
std::string installer_command_line(std::string_view installer);

}  // namespace tallywick::updates
