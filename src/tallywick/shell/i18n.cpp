#include "tallywick/shell/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "tallywick/common/log.h"
#include "tallywick/shell/paths.h"

namespace fs = std::filesystem;

namespace tallywick::i18n {
namespace {

// Catalogue files and keys are UTF-8; paths are native. This keeps non-ASCII Windows paths intact.
std::string utf8_from_path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

bool is_offered(std::string_view locale) {
    return std::any_of(LOCALES.begin(), LOCALES.end(), [&](const Locale& l) { return l.code == locale; });
}

std::optional<std::string> read_file(const fs::path& path, std::string& reason) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason =
            errno != 0 ? std::error_code(errno, std::generic_category()).message() : "cannot open the file";
        return std::nullopt;
    }
    try {
        // libstdc++'s file buffer throws on a read error (a folder by that name, a failing disk)
        // whatever the stream's exception mask says.
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception& error) {
        reason = error.what();
        return std::nullopt;
    }
}

// "{name}" is replaced by the field of that name, "{{" and "}}" stand for one brace. Anything else that
// involves a brace fails, so that a broken text is shown as stored rather than half filled in (a
// translator's typo must not garble the screen). Returns the reason on failure.
std::optional<std::string> fill(std::string_view text, Fields fields, std::string& out) {
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if (c == '{' && !doubled) {
            const std::size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos) return "'{' is not closed";
            const std::string_view name = text.substr(i + 1, close - i - 1);
            if (name.find('{') != std::string_view::npos) return "'{' inside a placeholder";
            if (name.empty()) return "a placeholder has no name";
            if (std::all_of(name.begin(), name.end(), [](char d) { return d >= '0' && d <= '9'; })) {
                return fmt::format("placeholder {{{}}} is a number, not a name", name);
            }
            const auto field =
                std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
            if (field == fields.end()) return fmt::format("no field named '{}'", name);
            out += field->second.text();
            i = close + 1;
        } else if (c == '}' && !doubled) {
            return "'}' is not matched";
        } else {
            out += c;
            i += (c == '{' || c == '}') ? 2 : 1;
        }
    }
    return std::nullopt;
}

Catalogue& process_catalogue() {
    // Never destroyed: a worker thread still running at exit (an update download, a resolver past its
    // stop time-out) may look up a failure text while static objects are torn down.
    static Catalogue* const instance = new Catalogue(locales_dir());
    return *instance;
}

}  // namespace

Field::Field(const fs::path& path) : text_(utf8_from_path(path)) {}

std::string Field::shortest(double value) {
    return fmt::format("{}", value);
}

fs::path locales_dir() {
    return paths::locale_dir();
}

Strings load(std::string_view locale) {
    return load_from(locales_dir(), locale);
}

Strings load_from(const fs::path& dir, std::string_view locale) {
    const fs::path path = dir / (std::string(locale) + ".json");
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        log::of<"i18n">()->warn("no catalogue for '{}' at {}", locale, utf8_from_path(path));
        return {};
    }
    std::string reason;
    const std::optional<std::string> bytes = read_file(path, reason);
    if (!bytes) {
        log::of<"i18n">()->warn("could not read the '{}' catalogue: {}", locale, reason);
        return {};
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(*bytes);
    } catch (const nlohmann::json::exception& error) {
        log::of<"i18n">()->warn("could not read the '{}' catalogue: {}", locale, error.what());
        return {};
    }
    if (!document.is_object()) {
        log::of<"i18n">()->warn("the '{}' catalogue is not an object", locale);
        return {};
    }
    Strings strings;
    for (const auto& [key, value] : document.items()) {
        strings.insert_or_assign(key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    return strings;
}

Catalogue::Catalogue(fs::path dir)
    : dir_(std::move(dir)), source_(load_from(dir_, SOURCE_LOCALE)), locale_(SOURCE_LOCALE) {}

void Catalogue::use(std::string_view locale) {
    const std::string code(is_offered(locale) ? locale : SOURCE_LOCALE);
    // Read the file before taking the lock: lookups on other threads need not wait for the disk.
    Strings active = code == SOURCE_LOCALE ? Strings{} : load_from(dir_, code);
    std::unique_lock lock(mutex_);
    locale_ = code;
    active_ = std::move(active);
}

std::string Catalogue::current() const {
    std::shared_lock lock(mutex_);
    return locale_;
}

std::string Catalogue::t(std::string_view key, Fields fields) const {
    std::string text;
    std::string locale;
    bool found = false;
    {
        std::shared_lock lock(mutex_);
        locale = locale_;
        if (const auto it = active_.find(key); it != active_.end() && !it->second.empty()) {
            text = it->second;
            found = true;
        }
    }
    if (!found) {
        const auto it = source_.find(key);
        if (it == source_.end()) {
            log::of<"i18n">()->warn("no string for '{}'", key);
            return std::string(key);
        }
        text = it->second;
    }
    if (fields.size() == 0) return text;
    std::string filled;
    if (const auto reason = fill(text, fields, filled)) {
        log::of<"i18n">()->warn("could not format '{}' ({}): {}", key, locale, *reason);
        return text;
    }
    return filled;
}

void use(std::string_view locale) {
    process_catalogue().use(locale);
}

std::string current() {
    return process_catalogue().current();
}

std::string t(std::string_view key, Fields fields) {
    return process_catalogue().t(key, fields);
}

}  // namespace tallywick::i18n
