/*
 * Puts a downloaded update in place of the running program. On Windows, install picks by file
 * extension: an .exe is run as an installer, any other file is unpacked as a zip into a staging
 * folder beside the installation. Both cases write a batch script that waits for this process to
 * end, does the swap and starts the program again, so the caller has to exit soon after install
 * returns. Elsewhere the AppImage is replaced by a rename and a relaunch helper is spawned. For a
 * folder the user cannot write to, a scheduled task is triggered instead, and
 * apply_update_unattended checks, downloads and installs in one call.
 */
#include "tallywick/shell/updates.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "tallywick/common/log.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/process.h"
#include "tallywick/shell/relaunch.h"
#include "tallywick/shell/updates_detail.h"

namespace fs = std::filesystem;

namespace tallywick::updates {

using detail::lower;
using detail::trim;
using detail::utf8_path;
using detail::utf8_text;

namespace {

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
    std::string out = "\"";
    for (const char c : path) {
        out += c;
        // Inside a batch file %% stands for one percent sign, so C:\100%\app is written as
        // "C:\100%%\app" and read back unchanged.
        if (c == '%') out += '%';
    }
    return out + "\"";
}

std::string windows_join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    return out + std::string(name);
}

// The script shared by both cases around the swap itself.
std::string swap_script(std::int64_t pid, const std::vector<std::string>& swap, const std::string& install_dir,
                        const std::string& cleanup) {
    // find sets errorlevel 1 when no line matches, which means the process is gone and the swap
    // can begin. The ping to the local machine takes about a second, so SWAP_WAIT_ATTEMPTS is
    // roughly the longest wait in seconds. After that the script goes on to the swap even if the
    // process is still listed.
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
    for (const std::string& line : lines) out += line + "\r\n";
    for (const std::string& line : swap) out += line + "\r\n";
    // start takes its first quoted argument as a window title, so the empty pair of quotes has to
    // come before the quoted program path.
    out += "start \"\" " + script_path(windows_join(install_dir, WINDOWS_EXE)) + "\r\n";
    out += cleanup + "\r\n";
    // The script deletes itself as its last line, because cmd reads a batch file from disk while
    // running it.
    out += "del /f /q \"%~f0\" >nul 2>&1\r\n";
    return out;
}

// Each flag brings its own leading space, so the result can be appended directly to a quoted
// program path.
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
    // Binary mode keeps the script's \r\n line ends as they are; text mode on Windows would turn
    // them into \r\r\n.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing before the check flushes the buffer, so a full disk shows up here as an error and
    // not as a cut-off script that is then run.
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
        std::error_code ec;
        // A script that could not be started is removed, and a failure of that removal is ignored
        // so that the caller sees the first error.
        fs::remove(script, ec);
        throw UpdateError(e.what());
    }
}

void install_installer(const fs::path& installer) {
    // Building the script comes first because script_path throws for a path it cannot hold, and
    // then no file has been written yet.
    const std::string script = installer_swap_script(process::current_pid(), utf8_text(install_dir()), utf8_text(installer));
    const fs::path script_file = installer.parent_path() / SWAP_SCRIPT_NAME;
    write_file(script_file, script);
    start_swap_script(script_file);
}

void install_portable(const fs::path& archive) {
    const fs::path dir = install_dir();
    // Staging lies beside the installation, not in it, so robocopy does not find its own source
    // inside its target.
    const fs::path staging = dir.parent_path() / PORTABLE_STAGING_DIRNAME;
    // Written before anything is unpacked: a path the script cannot hold fails with nothing changed.
    const std::string script = portable_swap_script(process::current_pid(), utf8_text(staging), utf8_text(dir));
    stage_portable(archive, dir);
    const fs::path script_file = dir.parent_path() / SWAP_SCRIPT_NAME;
    try {
        write_file(script_file, script);
        start_swap_script(script_file);
    } catch (...) {
        std::error_code ec;
        // stage_portable cleans up after its own failures; from here on the unpacked build belongs
        // to this method, and no script will run to remove it.
        fs::remove_all(staging, ec);
        throw;
    }
}
#endif

void install_appimage(const fs::path& archive) {
    // The AppImage runtime sets APPIMAGE to the path of the image file. The path of the running
    // executable would not do, since that lies inside the mounted image.
    const char* image = std::getenv("APPIMAGE");
    if (image == nullptr || *image == 0) throw UpdateError(i18n::t("update.appimage_missing"));
    swap_appimage(archive, fs::path(image));
    // The new image starts through its own relaunch helper, which waits for this process to exit and
    // release the instance lock; started at once, the new window would be refused by that lock.
    try {
        // The image is already replaced at this point, so an error from here means that the
        // restart failed, not the swap.
        process::spawn_detached(relaunch::helper_command_for(fs::path(image), process::current_pid(), false));
    } catch (const std::exception& e) {
        throw UpdateError(e.what());
    }
}

// Tests by creating a real file, since access on Windows depends on access lists and elevation
// that permission bits do not show. The inner block closes the probe before it is removed, because
// Windows does not delete a file that is still open this way.
bool folder_writable(const fs::path& folder) {
    const fs::path probe = folder / WRITE_PROBE_NAME;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (!out) return false;
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return true;
}

}  // namespace

void install(const fs::path& archive) {
    if (!can_self_update()) throw UpdateError(i18n::t("update.not_updatable"));
#ifdef _WIN32
    // Lowercased first, so Setup.EXE counts as an installer too. Whatever has another extension is
    // treated as a zip archive.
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
    // The new image is prepared under <image>.new in the same folder, so the final rename stays
    // within one file system and replaces the old image in one step. A failure before that leaves
    // the old image untouched, and the catch removes the partial copy.
    fs::path next = image;
    next += ".new";
    std::error_code ec;
    try {
        fs::copy_file(downloaded, next, fs::copy_options::overwrite_existing);
        fs::last_write_time(next, fs::last_write_time(downloaded));
        fs::permissions(next, fs::status(downloaded).permissions(), fs::perm_options::replace);
        // Mode 0755: a downloaded file usually has no execute bits, and without them the relaunch
        // could not start the image.
        fs::permissions(next,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::replace);
        fs::rename(next, image);
    } catch (const fs::filesystem_error& e) {
        fs::remove(next, ec);
        throw UpdateError(i18n::t("update.replace_failed", {{"error", e}}));
    }
}

std::optional<fs::path> sanitized_entry_path(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    // A drive prefix ("C:") would make the path absolute or drive-relative on Windows.
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) != 0) text.erase(0, 2);
    fs::path out;
    std::size_t start = 0;
    // Splits at slashes and drops empty, "." and ".." parts instead of resolving them:
    // "C:\..\a/b.txt" has become "/../a/b.txt" by now and ends as a/b.txt. Without a further
    // slash, end is the text size, so start moves one past it and the loop stops. A name with no
    // parts left, such as "../", gives nullopt.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = std::string_view(text).substr(start, end - start);
        if (!part.empty() && part != "." && part != "..") out /= utf8_path(part);
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

void extract_zip(const fs::path& archive, const fs::path& dest) {
    int error = 0;
    // zip_discard closes the archive without writing anything back. zip_open reports failure as
    // null, for which unique_ptr does not call the deleter.
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(archive.string().c_str(), ZIP_RDONLY, &error), zip_discard);
    auto unreadable = [&](std::string_view why) {
        log::of<"updates">()->warn("cannot read {}: {}", utf8_text(archive), why);
        return UpdateError(i18n::t("update.archive_unreadable"));
    };
    if (!zip) throw unreadable("not a zip archive");
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    if (entries < 0) throw unreadable(zip_strerror(zip.get()));
    const std::uint64_t cap = limits().unpacked_bytes;
    auto too_large = [&](std::string_view how) {
        log::of<"updates">()->warn("refused {}: it {} more than {} bytes", utf8_text(archive), how, cap);
        return UpdateError(i18n::t("update.archive_too_large"));
    };
    // What the entries say first, so that a bomb is refused before anything is written...
    std::uint64_t stated = 0;
    for (zip_int64_t index = 0; index < entries; ++index) {
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0) throw unreadable(zip_strerror(zip.get()));
        // An entry without a stated size is left to the second pass, which counts the real bytes.
        if ((info.valid & ZIP_STAT_SIZE) == 0) continue;
        // Comparing with what is left of the cap avoids a sum that could overflow. With a cap of
        // 100 and 80 already stated, an entry of 30 is refused because 30 > 20. stated never
        // exceeds cap, so the subtraction cannot wrap.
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
        // An entry whose name leaves no usable part is skipped, not treated as an error.
        if (!relative) continue;
        const fs::path target = dest / *relative;
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target);
            continue;
        }
        // An archive need not list its folders, or may list them after their files, so the parent
        // is created for each file.
        fs::create_directories(target.parent_path());
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0),
                                                                 zip_fclose);
        if (!entry) throw unreadable(zip_strerror(zip.get()));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + utf8_text(target));
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (got < 0) throw unreadable(zip_file_strerror(entry.get()));
            if (got == 0) break;
            // Checked before the write, so at most cap bytes of file content reach the disk over
            // the whole archive.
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
    // Leftovers of an earlier attempt must go, or robocopy would copy its stale files into the
    // installation along with the new build.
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
    // Catches an archive that unpacks without error but lacks the program at its top level, before
    // a script exists that would copy it over the installation.
    if (!fs::is_regular_file(staging / WINDOWS_EXE, ec)) {
        fs::remove_all(staging, ec);
        throw UpdateError(i18n::t("update.archive_incomplete", {{"name", WINDOWS_EXE}}));
    }
    return staging;
}

std::string installer_swap_script(std::int64_t pid, std::string_view install_dir, std::string_view installer) {
    const std::string quoted_installer = script_path(installer);
    // cmd waits for a program named directly in a batch file, so the new version is started, and
    // the installer deleted, after the setup has ended.
    return swap_script(pid, {quoted_installer + setup_flags()}, std::string(install_dir),
                       "del /f /q " + quoted_installer + " >nul 2>&1");
}

std::string portable_swap_script(std::int64_t pid, std::string_view staging, std::string_view install_dir) {
    const std::string quoted_staging = script_path(staging);
    // Everything of the new build, empty folders included; files it does not contain stay.
    return swap_script(pid, {"robocopy " + quoted_staging + " " + script_path(install_dir) + " /E /R:2 /W:1 >nul"},
                       std::string(install_dir), "rmdir /s /q " + quoted_staging + " >nul 2>&1");
}

std::string installer_command_line(std::string_view installer) {
    // Quoted by windows_quote and not script_path: this line is not written into a batch file,
    // where percent signs have to be doubled.
    return process::windows_quote(installer) + setup_flags();
}

bool needs_privileged_update() {
    // Tested first so that the probe file is written only for a packaged Windows build.
    if (THIS_PLATFORM != Platform::windows || !process::packaged()) return false;
    return !folder_writable(install_dir());
}

bool privileged_helper_available() {
#ifdef _WIN32
    try {
        // schtasks exits with 0 when the task exists; failing to run schtasks at all counts as
        // having no helper.
        return process::run({"schtasks", "/Query", "/TN", std::string(UPDATER_TASK)}).status == 0;
    } catch (const std::exception&) {
        return false;
    }
#else
    return false;
#endif
}

void trigger_privileged_update() {
    if (!privileged_helper_available()) throw UpdateError(i18n::t("update.no_helper"));
    process::RunResult result;
    try {
        // /Run starts the task and returns without waiting for it, so success here does not mean
        // that the update is installed.
        result = process::run({"schtasks", "/Run", "/TN", std::string(UPDATER_TASK)});
    } catch (const std::exception& e) {
        throw UpdateError(i18n::t("update.helper_failed", {{"error", e}}));
    }
    if (result.status != 0) {
        const std::string_view err = trim(result.err);
        throw UpdateError(i18n::t("update.helper_failed", {{"error", err.empty() ? trim(result.out) : err}}));
    }
}

std::string apply_update_unattended(std::string_view current) {
    const fs::path staging = install_dir() / STAGING_DIRNAME;
    std::error_code ec;
    // Also clears what a failed earlier run left behind, since the throws further down do not
    // remove the download.
    fs::remove_all(staging, ec);

    const auto release = check_now(current);
    if (!release) return "already at the latest version (" + std::string(current) + ")";
    if (!release->asset_url) return release->version + " has no build for this platform";
#ifndef _WIN32
    // The scheduled task exists only in an all-users Windows installation.
    throw UpdateError(i18n::t("update.not_updatable"));
#else
    fs::create_directories(staging);
    const fs::path file = download(*release, staging);
    log::of<"updater">()->info("installing {} from {}", release->version, utf8_text(file.filename()));
    if (lower(utf8_text(file.extension())) == ".exe") {
        // The installer's own option to close applications does not reach the user's session from the
        // system account's: with the window open the installation failed every time.
        try {
            // A non-zero status, as when no such process is running, is no error, and even an
            // exception is only logged: the setup is tried in each case.
            const auto closed = process::run({"taskkill", "/F", "/IM", std::string(WINDOWS_EXE)}, std::chrono::seconds(30));
            if (closed.status == 0) log::of<"updater">()->info("closed the running application before installing");
            std::this_thread::sleep_for(std::chrono::seconds(2));
        } catch (const std::exception& e) {
            log::of<"updater">()->warn("could not close {}: {}", WINDOWS_EXE, e.what());
        }
        // Unlike the interactive path, this waits for the setup, up to 15 minutes, because its
        // exit status decides the result.
        const auto setup = process::run_command_line(installer_command_line(utf8_text(file)), std::chrono::seconds(900));
        if (setup.status != 0) throw UpdateError("setup exited with " + std::to_string(setup.status));
    } else {
        install_portable(file);
    }
    // The setup has ended, or the archive is already unpacked into staging, so the download is no
    // longer needed.
    fs::remove(file, ec);
    return "installed " + release->version;
#endif
}

}  // namespace tallywick::updates
