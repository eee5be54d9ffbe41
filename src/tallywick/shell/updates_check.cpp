/*
 * Asks the update server for its current release and decides what of it to offer. check() wraps
 * check_now(), which fetches the manifest under the limits in force, parses it and passes it to
 * read_manifest(); that compares the versions, picks one build through choose_asset() and fills a
 * Release. The build itself is not fetched here. The limits are the state kept between calls: a
 * mutex guards them, and a check works on its own copy.
 */
#include "tallywick/shell/updates.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "tallywick/common/log.h"
#include "tallywick/service/http.h"
#include "tallywick/shell/i18n.h"
#include "tallywick/shell/process.h"
#include "tallywick/shell/updates_detail.h"

#ifndef TALLYWICK_UPDATE_URL
#error "TALLYWICK_UPDATE_URL must name the update server (set by the build)"
#endif

namespace fs = std::filesystem;

namespace tallywick::updates {

using detail::lower;
using detail::trim;

namespace {

// The first `limit` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx, so this test holds only for a byte that
        // begins a character.
        if ((c & 0xC0) != 0x80) {
            // Cuts before the first byte of the next character, so none is split: with a limit of
            // 2, "aéb" (4 bytes) is cut at index 3 and gives "aé".
            if (count == limit) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

// The runs of digits, leading zeros dropped (so they compare as numbers by length, then by text).
std::vector<std::string> digit_runs(std::string_view text) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < text.size();) {
        // The cast matters: isdigit() is undefined for the negative values a char outside ASCII
        // may have.
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
        // One digit is kept, so "000" becomes "0" and not an empty run. "v1.010-rc2" gives "1",
        // "10" and "2".
        std::string_view run = text.substr(i, end - i);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        runs.emplace_back(run);
        i = end;
    }
    // Text without digits counts as version 0, so the result has at least one run.
    if (runs.empty()) runs.emplace_back("0");
    return runs;
}

// Relies on digit_runs() having dropped leading zeros: the longer run is then the larger number
// ("10" over "9"), and runs of equal length sort as text. Nothing is converted to an integer, so a
// very long run cannot overflow.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// substr() shortens its count for a URL under 8 characters, which then simply does not match.
bool is_https(std::string_view url) { return lower(url.substr(0, 8)) == "https://"; }

// Held while the whole struct is copied in or out, so a reader cannot get a mix of old and new
// bounds.
std::mutex limits_mutex;
Limits current_limits;

}  // namespace

std::string base_url() {
    const char* overridden = std::getenv("TALLYWICK_UPDATE_URL");
    // A variable that is set but empty counts as unset. Trailing slashes go because LATEST_PATH
    // brings its own.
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

// asset_url is also absent when the chosen build's address was not https, so such a release can be
// shown but not installed.
bool Release::installable() const { return asset_url.has_value() && can_self_update(); }

bool is_newer(std::string_view candidate, std::string_view current) {
    const auto a = digit_runs(candidate);
    const auto b = digit_runs(current);
    // The first pair that differs decides: "2.0" against "1.9.9" is settled by 2 over 1, whatever
    // the number of runs.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (const int order = compare_numbers(a[i], b[i]); order != 0) return order > 0;
    }
    // Equal versions give false, so the running version is not offered to itself.
    return a.size() > b.size();
}

bool can_self_update() { return can_self_update(process::packaged(), THIS_PLATFORM, std::getenv("APPIMAGE")); }

bool can_self_update(bool packaged, Platform platform, const char* appimage) {
    // Tested first, so an APPIMAGE variable inherited by a development run does not enable
    // updates.
    if (!packaged) return false;
    if (platform == Platform::windows) return true;
    return appimage != nullptr && *appimage != 0;
}

fs::path install_dir() { return process::executable().parent_path(); }

bool installed_by_setup() {
    if (THIS_PLATFORM != Platform::windows || !process::packaged()) return false;
    // With an error code, a folder that cannot be examined counts as not installed by setup
    // instead of throwing.
    std::error_code ec;
    return fs::exists(install_dir() / UNINSTALLER, ec);
}

std::optional<Asset> choose_asset(const std::vector<Asset>& assets, Platform platform, bool installed) {
    // Takes the first match in the manifest's order and returns a copy, so the result does not
    // depend on the vector staying alive.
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
    if (!manifest.is_object()) throw UpdateError("the release manifest is not a JSON object");
    // A missing key or a value of another type reads as empty text, so a null "body" means no
    // notes rather than a failed check.
    auto text = [&](const char* key) -> std::string {
        const auto found = manifest.find(key);
        return found != manifest.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const std::string version(trim(text("tag_name")));
    if (version.empty() || !is_newer(version, current)) return std::nullopt;

    Release release{version, text("html_url"), first_characters(text("body"), NOTES_LIMIT)};
    std::vector<Asset> assets;
    if (const auto found = manifest.find("assets"); found != manifest.end() && found->is_array()) {
        for (const auto& entry : *found) {
            // One malformed entry is passed over and the rest are still considered. An entry
            // without a name keeps an empty one, which no test in choose_asset() matches.
            if (!entry.is_object()) continue;
            Asset asset;
            if (auto name = entry.find("name"); name != entry.end() && name->is_string()) asset.name = name->get<std::string>();
            if (auto url = entry.find("url"); url != entry.end() && url->is_string()) asset.url = url->get<std::string>();
            // A size that is missing, fractional, zero or negative leaves 0, the mark for unknown.
            if (auto size = entry.find("size"); size != entry.end() && size->is_number_integer() && size->get<std::int64_t>() > 0) {
                asset.size = size->get<std::int64_t>();
            }
            // Kept as given, whatever it is: a digest that is there but unreadable refuses the build
            // at download, as a wrong one would, rather than letting it through unchecked.
            if (auto digest = entry.find("digest"); digest != entry.end() && !digest->is_null()) {
                // dump() turns a non-string value into its JSON text: the number 5 becomes "5",
                // which parse_sha256_digest() refuses.
                asset.digest = digest->is_string() ? digest->get<std::string>() : digest->dump();
            }
            assets.push_back(std::move(asset));
        }
    }
    // A newer release is returned even when no build fits or the address is refused; asset_url
    // then stays empty.
    if (const auto chosen = choose_asset(assets, platform, installed)) {
        if (is_https(chosen->url)) release.asset_url = chosen->url;
        release.asset_name = chosen->name;
        release.asset_size = chosen->size;
        release.asset_digest = chosen->digest;
    }
    return release;
}

std::optional<Release> check_now(std::string_view current) {
    const Limits bounds = limits();
    service::HttpClient http({.connect_timeout = TIMEOUT, .transfer_timeout = TIMEOUT});
    service::HttpResponse response;
    try {
        response = http.get({.url = latest_release_url(),
                             .headers = {{"Accept", "application/json"}},
                             .deadline = bounds.check_deadline,
                             .max_body_bytes = bounds.manifest_bytes});
    } catch (const service::HttpError& e) {
        // Timeouts and oversized answers get a translated message, with the technical text going
        // to the log; other transport errors pass their own text on.
        if (e.timed_out()) {
            log::of<"updates">()->debug("update check timed out: {}", e.what());
            throw UpdateError(i18n::t("update.check_timed_out"));
        }
        if (e.too_large()) {
            log::of<"updates">()->debug("update manifest refused: {}", e.what());
            throw UpdateError(i18n::t("update.manifest_too_large"));
        }
        throw UpdateError(e.what());
    }
    // Tested before parsing, so an error page is reported by its status and not as broken JSON.
    if (!response.ok()) throw UpdateError("the update server answered with status " + std::to_string(response.status));
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        throw UpdateError(std::string("the release manifest is not JSON: ") + e.what());
    }
    return read_manifest(manifest, current, THIS_PLATFORM, installed_by_setup());
}

// Catches std::exception, not just UpdateError, so other failures also end as absent. The caller
// cannot tell failure from being up to date; check_now() is for when that matters.
std::optional<Release> check(std::string_view current) {
    try {
        return check_now(current);
    } catch (const std::exception& e) {
        log::of<"updates">()->debug("update check failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tallywick::updates
