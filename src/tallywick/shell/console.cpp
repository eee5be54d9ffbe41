#include "tallywick/shell/console.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace tallywick::console {

bool shows_colour(std::FILE* stream) {
    if (std::getenv("NO_COLOR") != nullptr) return false;
    if (isatty(fileno(stream)) == 0) return false;
    const char* term = std::getenv("TERM");
#ifdef _WIN32
    return term == nullptr || std::strcmp(term, "dumb") != 0;
#else
    return term != nullptr && std::strcmp(term, "dumb") != 0;
#endif
}

Printer::Printer(std::FILE* stream) : stream_(stream), colour_(shows_colour(stream)) {}

std::string Printer::styled(std::string_view text, Style style) const {
    if (!colour_ || style == Style::plain) return std::string(text);
    const char* code = "";
    switch (style) {
        case Style::plain: break;
        case Style::bold: code = "1"; break;
        case Style::dim: code = "2"; break;
        case Style::green: code = "32"; break;
        case Style::yellow: code = "33"; break;
        case Style::red: code = "31"; break;
        case Style::cyan: code = "36"; break;
        case Style::bold_yellow: code = "1;33"; break;
        case Style::bold_green: code = "1;32"; break;
        case Style::bold_red: code = "1;31"; break;
    }
    return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

void Printer::print(std::string_view text) const {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
}

void Printer::line(std::string_view text) const {
    std::string out(text);
    out += '\n';
    print(out);
}

}  // namespace tallywick::console
