// Console output with colour, bold and dim, shown only on a terminal that renders them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tallywick::console {

enum class Style { plain, bold, dim, green, yellow, red, cyan, bold_yellow, bold_green, bold_red };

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
