// Console output with colour, bold and dim, shown only on a terminal that renders them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tallywick::console {

enum class Style { plain, bold, dim, green, yellow, red, cyan, bold_yellow, bold_green, bold_red };

// What stands on a terminal for a character that may not reach it: U+FFFD, the replacement character.
inline constexpr std::string_view REPLACEMENT = "\uFFFD";

// `text` that came from outside (a name from the game, a shared database or the item server), fit to
// print on a terminal: every control character (C0 U+0000..U+001F, tab and line feed included, DEL
// U+007F, and C1 U+0080..U+009F) and every byte that is not part of well-formed UTF-8 is replaced by
// REPLACEMENT. A name can then neither set the terminal's title, clear the screen or move the cursor,
// nor break a table's line. Each replacement takes one column, as the character it replaces would.
// Styles are applied after, on text that went through here.
std::string printable(std::string_view text);

// Whether `stream` is a terminal that shows colour: a tty, TERM not "dumb", NO_COLOR unset.
bool shows_colour(std::FILE* stream);

class Printer {
public:
    explicit Printer(std::FILE* stream = stdout);
    Printer(std::FILE* stream, bool colour) : stream_(stream), colour_(colour) {}

    // `text` in `style` (plain text where colour is not shown).
    std::string styled(std::string_view text, Style style) const;
    void print(std::string_view text) const;  // as is, then flushed
    void line(std::string_view text = {}) const;
    bool colour() const noexcept { return colour_; }

private:
    std::FILE* stream_;
    bool colour_;
};

}  // namespace tallywick::console
