// Translated texts.
//
// Every text a user reads goes through t(key, fields): the text of a dotted key ("ledger.settled") in
// the language the user picked, with its named placeholders ("{count}") filled in. The texts live in
// catalogue files shipped with the build (locales/fr.json, en.json, es.json), one JSON object of
// key -> text each; nothing is fetched at run time. French is the source language: whatever the active
// catalogue lacks, or leaves empty, is shown in French, and a key missing from French is shown as the
// key itself, so a gap is visible without breaking the screen. Log messages are never translated.
//
// Nothing here stops the program: a missing or broken catalogue is an empty one (with a warning on the
// logger "tallywick.i18n"), and a text that cannot be filled in is shown as stored.
//
// Usage:
//     i18n::use(settings.language);                      // once, by the window's start-up
//     label->setText(i18n::t("ledger.settled"));
//     pill->set_state(on, i18n::t("header.fights_pill", {{"count", count_text}, {"when", when_text}}));
#pragma once

#include <array>
#include <concepts>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tallywick::i18n {

// The language every other catalogue falls back to.
inline constexpr std::string_view SOURCE_LOCALE = "fr";

struct Locale {
    std::string_view code;
    std::string_view name;  // as shown in the settings dialog, in the language itself
};

// The languages offered, in the order the settings dialog lists them.
inline constexpr std::array<Locale, 3> LOCALES{{
    {"fr", "Français"},
    {"en", "English"},
    {"es", "Español"},
}};

// One catalogue: translation key -> text. Transparent comparison, so a string_view key looks it up.
using Strings = std::map<std::string, std::string, std::less<>>;

// The value of one placeholder, already turned into its plain text: integers in decimal without
// grouping, floating-point numbers in their shortest exact form, paths as the platform writes them,
// errors as their message. Callers that want grouped numbers or amounts (the window's formats) format
// them first and pass the text.
class Field {
  public:
    Field(std::string text) : text_(std::move(text)) {}
    Field(std::string_view text) : text_(text) {}
    Field(const char* text) : text_(text) {}
    template <std::integral T>
    Field(T value) : text_(std::to_string(value)) {}
    template <std::floating_point T>
    Field(T value) : text_(shortest(static_cast<double>(value))) {}
    Field(const std::filesystem::path& path);
    Field(const std::exception& error) : text_(error.what()) {}
    // A bool or a single char would silently become "1" or "65": say what is meant instead.
    Field(bool) = delete;
    Field(char) = delete;

    const std::string& text() const noexcept { return text_; }

  private:
    static std::string shortest(double value);

    std::string text_;
};

// Named values for the placeholders of one text: t("k", {{"count", 3}, {"name", name}}).
using Fields = std::initializer_list<std::pair<std::string_view, Field>>;

// The folder holding the catalogues shipped with the build (the same lookup as the assets folder).
std::filesystem::path locales_dir();

// The catalogue of one language from locales_dir(). Never fails: a missing, unreadable or malformed
// file gives an empty catalogue and a warning. Keys and values are all texts; a value that is not a
// JSON string becomes its JSON text (5, 1.5, true, null).
Strings load(std::string_view locale);
// The same from a given folder.
Strings load_from(const std::filesystem::path& dir, std::string_view locale);

// The texts of one process: the French catalogue, loaded once when the object is made, and the active
// catalogue of the current language (empty while the language is French). The process has one,
// behind the free functions below; tests make their own over a folder of their choosing.
//
// Thread-safe: t() may run on any thread while use() switches the language.
class Catalogue {
  public:
    explicit Catalogue(std::filesystem::path dir);

    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // Switches the language; a code that is not offered in LOCALES means French.
    void use(std::string_view locale);
    // The current language code.
    std::string current() const;
    // The text for key in the current language, filled in with fields when any are given.
    std::string t(std::string_view key, Fields fields = {}) const;

  private:
    const std::filesystem::path dir_;
    // Loaded once by the constructor and never changed, so read without the lock.
    const Strings source_;
    mutable std::shared_mutex mutex_;
    std::string locale_;  // guarded by mutex_
    Strings active_;      // guarded by mutex_
};

// The process's catalogue, made on first use with French current and read from locales_dir().
void use(std::string_view locale);
std::string current();
std::string t(std::string_view key, Fields fields = {});

}  // namespace tallywick::i18n
