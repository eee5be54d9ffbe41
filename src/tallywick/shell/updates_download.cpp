/*
 * Fetches a release's build into a file and returns it once the size and digest, where announced,
 * have matched. download() settles the digest's form, the size cap and the file name before the
 * transfer, then streams the body to disk in fixed-size pieces, reports each one, and checks the
 * finished file through sha256_of_file(). A failure during transfer or checking ends in one
 * handler, which removes the file and turns the error into an UpdateError with a message for the
 * user.
 */
#include "tallywick/shell/updates.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <system_error>

#include "tallywick/common/log.h"
#include "tallywick/service/http.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/updates_detail.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tallywick::updates {

using detail::utf8_path;
using detail::utf8_text;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        // High half first, so 0x0A gives "0a".
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; callers must test for it
// before shifting.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file, when its SHA-256 is the release's digest; otherwise it is refused.
void check_digest(const fs::path& file, const std::array<std::uint8_t, 32>& expected) {
    // Reads the file back from disk, so the digest covers what was stored and not merely what was
    // received.
    const auto actual = sha256_of_file(file);
    if (actual != expected) {
        log::of<"updates">()->warn("refused {}: its SHA-256 is {}, the manifest gives {}", utf8_text(file.filename()), hex(actual),
                       hex(expected));
        throw UpdateError(i18n::t("update.digest_mismatch"));
    }
}

// The last component of a name, with any folder part (of either separator) dropped.
std::string download_name(const std::optional<std::string>& asset_name) {
    if (!asset_name) return std::string(DEFAULT_DOWNLOAD_NAME);
    const std::string& name = *asset_name;
    // Both separators are cut on every platform: "a/b\c.zip" gives "c.zip". A name ending in a
    // separator leaves nothing and gets the default below.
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
        const fs::path candidate = fs::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
        // create_directory() answers false when the folder already exists, so only a newly made
        // one is used; otherwise another number is tried.
        if (fs::create_directory(candidate)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary folder");
#else
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp() overwrites the six X in place and creates the folder for this user alone (mode
    // 700), so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return fs::path(pattern);
#endif
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> parse_sha256_digest(std::string_view digest) {
    if (!digest.starts_with(SHA256_DIGEST_PREFIX)) return std::nullopt;
    digest.remove_prefix(SHA256_DIGEST_PREFIX.size());
    std::array<std::uint8_t, 32> bytes{};
    // Checked before the loop, which then reads indexes 0 to 63 without a further bounds test.
    if (digest.size() != bytes.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(digest[2 * i]);
        const int low = hex_value(digest[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "a3" gives 10 << 4 | 3, which is 163.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::array<std::uint8_t, 32> sha256_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + utf8_text(file));
    // Owned by a unique_ptr so that the throws below also free the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
    std::vector<char> buffer(65536);
    // The last read usually falls short and sets the stream's fail state, yet gcount() still tells
    // how much arrived, so those bytes are hashed before the loop ends. A file of 70000 bytes
    // takes reads of 65536 and 4464.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            throw std::runtime_error("cannot compute a SHA-256 digest");
        }
    }
    // End of file and a read error both end the loop; without this test, an error would yield the
    // digest of only part of the file.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + utf8_text(file));
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("cannot compute a SHA-256 digest");
    }
    return digest;
}

fs::path download(const Release& release, const std::optional<fs::path>& dest_dir, const Progress& on_progress) {
    if (!release.asset_url) throw UpdateError(i18n::t("update.no_asset"));
    // Refused before a byte is fetched: a build that cannot be checked as announced is not wanted.
    std::optional<std::array<std::uint8_t, 32>> digest;
    if (release.asset_digest) {
        digest = parse_sha256_digest(*release.asset_digest);
        if (!digest) {
            log::of<"updates">()->warn("refused {}: its digest \"{}\" is not \"sha256:\" and 64 hexadecimal digits",
                           release.version, release.asset_digest->substr(0, 100));
            throw UpdateError(i18n::t("update.digest_invalid"));
        }
    }
    // Stopped at the first piece past the announced size; with none announced, at a fixed cap.
    const std::uint64_t size_cap = release.asset_size > 0 ? static_cast<std::uint64_t>(release.asset_size)
                                                          : limits().unannounced_download_bytes;
    // Whether dest_dir was given also decides the cleanup: a caller's folder is kept on failure, a
    // temporary one is removed.
    const fs::path folder = dest_dir ? *dest_dir : make_private_temp_dir("tallywick-update-");
    fs::create_directories(folder);
    const fs::path file = folder / utf8_path(download_name(release.asset_name));

    // These two live outside the try block because the receiving callback can only answer false;
    // the handler needs them to tell a cancellation or an HTTP error from a broken transfer.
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
            // Called after the write, so the count reported covers only bytes already handed to
            // the stream.
            if (on_progress && !on_progress(written, total)) cancelled = true;
            return !cancelled;
        };

        service::HttpClient http({.connect_timeout = DOWNLOAD_TIMEOUT, .transfer_timeout = DOWNLOAD_TIMEOUT});
        const service::HttpResponse response = http.get(
            {.url = *release.asset_url,
             .headers = {{"Accept", "application/octet-stream"}},
             .follow_redirects = true,
             .https_redirects_only = true,
             .max_body_bytes = size_cap,
             .low_speed_bytes_per_s = DOWNLOAD_LOW_SPEED_BYTES_PER_S},
            [&](const service::HttpResponse& head, std::string_view data) {
                // Keeps the body of an error answer out of the file.
                if (!head.ok()) {
                    refused_status = head.status;
                    return false;
                }
                if (!started) {
                    started = true;
                    // Set once, from the length the server states, else from the manifest's size,
                    // else 0 for unknown. It serves the progress reports only; the checks below
                    // use the manifest's size.
                    total = head.content_length().value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(release.asset_size, 0)));
                }
                while (!data.empty()) {
                    // Regroups data of whatever length arrives into pieces of exactly
                    // DOWNLOAD_CHUNK: with 262000 bytes gathered and 500 arriving, 144 complete
                    // the piece and 356 begin the next.
                    const std::size_t take = std::min(DOWNLOAD_CHUNK - piece.size(), data.size());
                    piece.append(data.substr(0, take));
                    data.remove_prefix(take);
                    if (piece.size() == DOWNLOAD_CHUNK && !write_piece()) return false;
                }
                return true;
            });
        // Covers an error answer without a body, for which the callback may not have run.
        if (!response.ok()) refused_status = response.status;
        if (refused_status) throw UpdateError(i18n::t("update.download_failed", {{"error", "HTTP " + std::to_string(*refused_status)}}));
        // The remainder, shorter than a full piece, is still in memory here. The user can cancel
        // at this last report too.
        if (!piece.empty() && !write_piece()) throw UpdateError(i18n::t("update.cancelled"));
        // Closing flushes the stream, so a full disk may show only now; the size and digest are
        // read from the file afterwards and need every byte there.
        out.close();
        if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + utf8_text(file));
        // Checked before anything may install it.
        if (release.asset_size != 0 && fs::file_size(file) != static_cast<std::uintmax_t>(release.asset_size)) {
            throw UpdateError(i18n::t("update.download_incomplete"));
        }
        // Follows the size test, which is cheap, because this one reads the whole file.
        if (digest) check_digest(file, *digest);
    } catch (...) {
        // The stream was closed when the try block unwound, which Windows needs before the file
        // can be deleted. The error code keeps a failed removal from replacing the original error.
        std::error_code ec;
        fs::remove(file, ec);
        // A folder made for this download alone goes with it, or every failed or cancelled try
        // would leave one behind.
        if (!dest_dir) fs::remove(folder, ec);
        // Rethrown to sort it by type. UpdateError comes first because it already carries its
        // message for the user and, as a std::exception, would otherwise be wrapped a second time
        // by the last branch.
        try {
            throw;
        } catch (const UpdateError&) {
            throw;
        } catch (const service::HttpError& e) {
            // Asked before the other causes, since the transfer the user stopped can surface here
            // as an HttpError.
            if (cancelled) throw UpdateError(i18n::t("update.cancelled"));
            if (refused_status) {
                throw UpdateError(i18n::t("update.download_failed", {{"error", "HTTP " + std::to_string(*refused_status)}}));
            }
            if (e.too_large()) {
                log::of<"updates">()->warn("download of {} stopped: {}", release.version, e.what());
                // Longer than announced is as wrong as shorter; with nothing announced, the cap was hit.
                throw UpdateError(i18n::t(release.asset_size > 0 ? "update.download_incomplete" : "update.download_too_large"));
            }
            throw UpdateError(i18n::t("update.download_failed", {{"error", e}}));
        } catch (const std::exception& e) {
            // Local failures, such as a file that cannot be created, written or read, arrive here.
            throw UpdateError(i18n::t("update.download_failed", {{"error", e}}));
        }
    }
    return file;
}

}  // namespace tallywick::updates
