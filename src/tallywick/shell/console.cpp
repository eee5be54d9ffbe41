/*
 * Decides whether a stream gets colour, cleans outside text for a terminal and writes styled text
 * out. A Printer settles the colour question once, when it is built, and styled() follows that
 * answer from then on. Outside text must go through printable() before styled(): the other way
 * round, the escape character that starts each style code would itself be replaced as a control
 * character.
 */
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
    // Only the presence of NO_COLOR counts, so NO_COLOR=0 turns colour off too.
    if (std::getenv("NO_COLOR") != nullptr) return false;
    if (isatty(fileno(stream)) == 0) return false;
    const char* term = std::getenv("TERM");
#ifdef _WIN32
    // A missing TERM still allows colour here, while on other systems it rules colour out.
    return term == nullptr || std::strcmp(term, "dumb") != 0;
#else
    return term != nullptr && std::strcmp(term, "dumb") != 0;
#endif
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point, or 0 when
// the first byte does not start one (a stray continuation byte, an overlong form, a surrogate, a code
// point past U+10FFFF, a sequence cut short).
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
    // The cast keeps bytes from 0x80 up positive where char is signed. `text` must not be empty,
    // since byte 0 is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 130, then 8364, which is
        // U+20AC.
        code_point = (code_point << 6) | (byte(i) & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 gives the surrogate
    // 0xD800.
    if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    return length;
}

bool is_control(char32_t code_point) {
    return code_point < 0x20 || code_point == 0x7F || (code_point >= 0x80 && code_point <= 0x9F);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence(text, code_point);
        if (length == 0 || is_control(code_point)) {
            out += REPLACEMENT;
            // Dropping one byte after a malformed start keeps the loop moving and lets the next
            // byte start a character.
            text.remove_prefix(length == 0 ? 1 : length);
            continue;
        }
        out += text.substr(0, length);
        text.remove_prefix(length);
    }
    return out;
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
    // The closing code resets every attribute, so text styled inside other styled text ends the
    // outer style as well.
    return std::string("\x1b[") + code + "m" + std::string(text) + "\x1b[0m";
}

void Printer::print(std::string_view text) const {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
}

void Printer::line(std::string_view text) const {
    // Text and line feed are joined first so that they go out in one write with one flush.
    std::string out(text);
    out += '\n';
    print(out);
}

}  // namespace tallywick::console
