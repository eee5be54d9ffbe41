/*
 * Prints the outcome of the health checks and a table of the capture interfaces, and turns the
 * result into an exit status. run() collects the finished checks, passes each through
 * format_check() and then lists the interfaces separately for format_interfaces(). Both formatters
 * only build strings, with the Printer deciding whether style codes go in, so the writing itself
 * stays in run().
 */
#include "tallywick/shell/doctor.h"

#include <algorithm>
#include <array>

#include "tallywick/shell/config.h"

namespace tallywick::doctor {

namespace {

constexpr std::size_t DESCRIPTION_WIDTH = 60;
constexpr std::string_view INDENT = "       ";

// In UTF-8 every byte of the form 10xxxxxx continues a character, and any other byte starts one.
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Counts characters rather than bytes, so "é", two bytes long, counts as one when columns are
// padded.
std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// Cuts just before the first character past the limit, so no character is split: with a limit of
// 2, "aéb" is cut at byte 3 and gives "aé".
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!starts_character(text[i])) continue;
        if (count == limit) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

}  // namespace

std::string format_check(const diagnostics::Check& check, const console::Printer& out) {
    // The labels are all four characters wide, which makes the messages line up.
    const auto [label, style] = [&check] {
        switch (check.level()) {
            case diagnostics::Level::ok: return std::pair{"OK  ", console::Style::green};
            case diagnostics::Level::warning: return std::pair{"WARN", console::Style::yellow};
            case diagnostics::Level::error: return std::pair{"FAIL", console::Style::red};
        }
        return std::pair{"FAIL", console::Style::red};
    }();
    std::string text = out.styled(label, style) + " " + check.message + "\n";
    if (check.fix) {
        // A fix of several lines (a command for this file, another for the installed package) keeps
        // every line under the message.
        std::string fix;
        // Only the lines after the first get their indent here; the first gets it when the fix is
        // appended below.
        for (const char c : *check.fix) fix += c == '\n' ? "\n" + std::string(INDENT) : std::string(1, c);
        text += std::string(INDENT) + out.styled(fix, console::Style::dim) + "\n";
    }
    if (check.url) text += std::string(INDENT) + out.styled(*check.url, console::Style::dim) + "\n";
    return text;
}

std::string format_interfaces(const std::vector<capture::InterfaceInfo>& interfaces, const console::Printer& out) {
    using Row = std::array<std::string, 3>;
    const Row heading = {"Interface", "IP", "Description"};
    std::vector<Row> rows;
    // Descriptions are shortened before the widths are measured, so the cut text is what sets the
    // column's width.
    for (const auto& info : interfaces) rows.push_back({info.name, info.ip, first_characters(info.description, DESCRIPTION_WIDTH)});
    std::array<std::size_t, 3> widths{};
    for (std::size_t column = 0; column < 3; ++column) {
        widths[column] = characters(heading[column]);
        for (const Row& row : rows) widths[column] = std::max(widths[column], characters(row[column]));
    }
    auto line = [&](const Row& row, console::Style style) {
        std::string text;
        for (std::size_t column = 0; column < 3; ++column) {
            std::string cell = row[column];
            // The subtraction cannot wrap below zero, because each width is the largest over the
            // heading and all rows. With a width of 9, "eth0" gets 9 - 4 + 2 = 7 blanks. The last
            // column needs no padding.
            if (column + 1 < 3) cell += std::string(widths[column] - characters(cell) + 2, ' ');
            text += cell;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        // Styling comes last: with style codes in the text, the trailing blanks could no longer be
        // found at its end and the widths would be wrong.
        return out.styled(text, style) + "\n";
    };
    std::string text = line(heading, console::Style::bold);
    for (const Row& row : rows) text += line(row, console::Style::plain);
    return text;
}

int run(const Options& options, const console::Printer& out, const diagnostics::Probes& probes) {
    const config::Settings settings = config::load();
    const std::optional<std::filesystem::path> db =
        options.db ? std::optional<std::filesystem::path>(*options.db) : std::nullopt;
    // All checks finish before the first line is printed.
    const std::vector<diagnostics::Check> checks = diagnostics::run_all(settings.interface, db, probes);
    bool failed = false;
    for (const auto& check : checks) {
        out.print(format_check(check, out));
        // Warnings are printed but leave the exit status at 0.
        failed = failed || check.level() == diagnostics::Level::error;
    }
    try {
        // A failure while listing has no effect on the exit status, which rests on the checks
        // alone.
        const auto interfaces = probes.interfaces();
        out.print(format_interfaces(interfaces, out));
    } catch (...) {
        // Without the capture layer there is nothing to list; the capture check already said why.
    }
    return failed ? 1 : 0;
}

}  // namespace tallywick::doctor
