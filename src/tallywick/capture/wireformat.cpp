/*
 * Reads and writes the protobuf wire format and prints it as indented text. Everything read goes
 * through read_varint() and FieldReader::next(), which steps over one field at a time and stops
 * for good at the first error. The helpers differ in how they treat that error: read_fields()
 * throws, reads_cleanly() reports it, and parses() looks at the first field only. Fields hold
 * views into the input, so the input has to outlive them.
 */
#include "tallywick/capture/wireformat.h"

#include <algorithm>

namespace tallywick::capture {

namespace {

// Each byte carries 7 bits, so nine hold 63 and a 64-bit value needs a tenth.
constexpr std::size_t MAX_VARINT_BYTES = 10;

void append_hex(std::string& out, ByteView bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0f]);
    }
}

// Also true for empty input, so render_into() tests for that separately.
bool is_printable(ByteView bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 32 && b <= 126; });
}

}  // namespace

std::string to_string(UVarint value) {
    if (value.fits_u64()) return std::to_string(value.lo);
    // At most 70 bits: long division by 10 over (hi, lo) as two 64-bit halves split into 32-bit limbs.
    std::uint32_t limbs[3] = {value.hi, static_cast<std::uint32_t>(value.lo >> 32),
                              static_cast<std::uint32_t>(value.lo)};
    std::string digits;
    // Each pass divides the whole number by 10, carrying the remainder into the next lower limb,
    // and yields the lowest digit first. For 2^64 the limbs are 1, 0, 0; the remainders run 1, 6,
    // 6, so the first digit out is 6, the last of 18446744073709551616.
    while (limbs[0] != 0 || limbs[1] != 0 || limbs[2] != 0) {
        std::uint64_t rem = 0;
        for (auto& limb : limbs) {
            std::uint64_t cur = (rem << 32) | limb;
            limb = static_cast<std::uint32_t>(cur / 10);
            rem = cur % 10;
        }
        digits.push_back(static_cast<char>('0' + rem));
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

VarintResult read_varint(ByteView data, std::size_t offset) noexcept {
    VarintResult r;
    const std::size_t n = data.size();
    // Values below 128 take one byte and skip the loop. An offset at or past the end falls through
    // and is reported as incomplete.
    if (offset < n && data[offset] < 0x80) {
        r.value.lo = data[offset];
        r.size = 1;
        return r;
    }
    std::uint64_t lo = 0;
    for (std::size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
        if (offset + i >= n) {
            // Kept apart from a malformed varint, because a stream reader can wait for more bytes
            // and try again.
            r.error = WireError::incomplete;
            return r;
        }
        const std::uint8_t b = data[offset + i];
        if (i < 9) {
            lo |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
        } else {
            // The tenth byte has room for one bit in lo, bit 63; its other six go to hi. Nine
            // bytes of 80 followed by 02 give lo 0 and hi 1, which is 2^64.
            lo |= static_cast<std::uint64_t>(b & 0x01) << 63;
            r.value.hi = static_cast<std::uint8_t>((b & 0x7f) >> 1);
        }
        if ((b & 0x80) == 0) {
            r.value.lo = lo;
            r.size = i + 1;
            return r;
        }
    }
    // All ten bytes had the continuation bit set, and the tenth has already written hi, so the
    // value is cleared.
    r.value = {};
    r.error = WireError::varint_too_long;
    return r;
}

// An empty result means either the end of the data or an error, so callers have to check error()
// to tell them apart. pos_ moves only once a whole field has been read.
std::optional<Field> FieldReader::next() noexcept {
    if (error_ != WireError::none || pos_ >= data_.size()) return std::nullopt;
    auto fail = [this](WireError e) -> std::optional<Field> {
        error_ = e;
        return std::nullopt;
    };
    const VarintResult tag = read_varint(data_, pos_);
    if (!tag.ok()) return fail(tag.error == WireError::incomplete ? WireError::truncated_tag : tag.error);
    Field f;
    // The low three bits are the wire type and the rest the field number: tag 12 hex is field 2
    // with type 2.
    f.number = tag.value.shifted_right(3);
    f.wire_type = static_cast<int>(tag.value.lo & 7);
    if (f.number == UVarint{0}) return fail(WireError::field_number_zero);
    std::size_t pos = pos_ + tag.size;
    const std::size_t n = data_.size();
    switch (f.wire_type) {
        case VARINT: {
            const VarintResult v = read_varint(data_, pos);
            if (!v.ok()) return fail(v.error == WireError::incomplete ? WireError::truncated_varint : v.error);
            f.varint = v.value;
            pos += v.size;
            break;
        }
        case LENGTH: {
            const VarintResult len = read_varint(data_, pos);
            if (!len.ok())
                return fail(len.error == WireError::incomplete ? WireError::truncated_length : len.error);
            pos += len.size;
            // Compared with the bytes left rather than by adding to pos, so a huge length cannot
            // wrap round. fits_u64() comes first because lo alone would hide the higher bits.
            if (!len.value.fits_u64() || len.value.lo > n - pos) return fail(WireError::truncated_bytes);
            f.bytes = data_.subspan(pos, static_cast<std::size_t>(len.value.lo));
            pos += static_cast<std::size_t>(len.value.lo);
            break;
        }
        case FIXED64:
            if (n - pos < 8) return fail(WireError::truncated_fixed64);
            // Fixed-width values are kept as raw bytes in wire order, not decoded to a number.
            f.bytes = data_.subspan(pos, 8);
            pos += 8;
            break;
        case FIXED32:
            if (n - pos < 4) return fail(WireError::truncated_fixed32);
            f.bytes = data_.subspan(pos, 4);
            pos += 4;
            break;
        default:
            bad_wire_type_ = static_cast<std::uint64_t>(f.wire_type);
            return fail(WireError::reserved_wire_type);
    }
    pos_ = pos;
    return f;
}

std::string FieldReader::error_message() const {
    switch (error_) {
        case WireError::none: return {};
        case WireError::incomplete: return "truncated varint";
        case WireError::varint_too_long: return "varint longer than 64 bits";
        case WireError::truncated_tag: return "truncated tag";
        case WireError::field_number_zero: return "field number 0";
        case WireError::truncated_varint: return "truncated varint";
        case WireError::truncated_length: return "truncated length";
        case WireError::truncated_bytes: return "truncated bytes";
        case WireError::truncated_fixed64: return "truncated fixed64";
        case WireError::truncated_fixed32: return "truncated fixed32";
        case WireError::reserved_wire_type: return "reserved wire type " + std::to_string(bad_wire_type_);
    }
    return {};
}

bool Field::is_message_like() const noexcept { return wire_type == LENGTH && parses(bytes); }

// All or nothing: an error in a late field throws away the fields already read.
std::vector<Field> read_fields(ByteView data) {
    std::vector<Field> out;
    FieldReader reader(data);
    while (auto f = reader.next()) out.push_back(*f);
    if (reader.error() != WireError::none) throw WireFormatError(reader.error_message());
    return out;
}

// Groups stand in order of first appearance, and fields inside a group keep their wire order.
// Fields numbered 3, 1, 3 give group 3 with two entries, then group 1.
std::vector<std::pair<UVarint, std::vector<Field>>> fields_by_number(ByteView data) {
    std::vector<std::pair<UVarint, std::vector<Field>>> groups;
    for (const Field& f : read_fields(data)) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == f.number; });
        if (it == groups.end()) {
            groups.emplace_back(f.number, std::vector<Field>{f});
        } else {
            it->second.push_back(f);
        }
    }
    return groups;
}

// Empty data counts as clean, whereas parses() refuses it.
bool reads_cleanly(ByteView data) noexcept {
    FieldReader reader(data);
    while (reader.next()) {
    }
    return reader.error() == WireError::none;
}

// A good first field is enough, whatever follows. The bytes 12 01 41 00 pass here but fail
// reads_cleanly(), because the final 00 is a tag with field number 0.
bool parses(ByteView data) noexcept {
    if (data.empty()) return false;
    FieldReader reader(data);
    return reader.next().has_value();
}

Bytes encode_varint_u64(std::uint64_t value) {
    Bytes out;
    out.reserve(MAX_VARINT_BYTES);
    while (value >= 0x80) {
        // The cast keeps the low seven bits plus the continuation bit. 300 gives AC, then 02 after
        // the shift.
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

// Writes tag, length and payload, so field 2 with the text "A" becomes 12 01 41.
Bytes bytes_field(std::uint64_t number, ByteView payload) {
    Bytes out = encode_varint_u64((number << 3) | LENGTH);
    Bytes len = encode_varint_u64(payload.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes bytes_field(std::uint64_t number, std::string_view text) { return bytes_field(number, as_bytes(text)); }

namespace {

void render_into(std::vector<std::string>& lines, ByteView data, int indent, int max_depth) {
    // A negative indent is raised to 0, since the cast to an unsigned size would make it enormous.
    const std::string pad(static_cast<std::size_t>(std::max(indent, 0)) * 2, ' ');
    // The whole buffer is tested before any line is written, so broken data gives one summary line
    // rather than a partial listing.
    if (!reads_cleanly(data)) {
        lines.push_back(pad + "<" + std::to_string(data.size()) + " raw bytes>");
        return;
    }
    FieldReader reader(data);
    while (auto f = reader.next()) {
        std::string line = pad + to_string(f->number);
        switch (f->wire_type) {
            case VARINT:
                line += ": " + to_string(f->varint);
                lines.push_back(std::move(line));
                break;
            case LENGTH:
                // Text is tried before nesting, so a short printable payload is shown as text even
                // if it would also parse as a message. An empty payload fails both tests and ends
                // up as <0B>.
                if (!f->bytes.empty() && f->bytes.size() < 80 && is_printable(f->bytes)) {
                    line += ": \"";
                    line += as_text(f->bytes);
                    line += '"';
                    lines.push_back(std::move(line));
                } else if (indent < max_depth && parses(f->bytes)) {
                    line += " {  (" + std::to_string(f->bytes.size()) + "B)";
                    lines.push_back(std::move(line));
                    // The test above covered only the first field, so the nested call may still
                    // print a raw bytes line between the braces. indent doubles as the depth, so a
                    // caller's starting indent uses up part of max_depth.
                    render_into(lines, f->bytes, indent + 1, max_depth);
                    lines.push_back(pad + "}");
                } else {
                    line += ": <" + std::to_string(f->bytes.size()) + "B> ";
                    // At most 24 bytes are shown, as 48 hex digits; the size before them is the
                    // full one.
                    append_hex(line, f->bytes.first(std::min<std::size_t>(f->bytes.size(), 24)));
                    lines.push_back(std::move(line));
                }
                break;
            default:
                line += f->wire_type == FIXED64 ? ": fixed64 " : ": fixed32 ";
                append_hex(line, f->bytes);
                lines.push_back(std::move(line));
                break;
        }
    }
}

}  // namespace

std::vector<std::string> render(ByteView data, int indent, int max_depth) {
    std::vector<std::string> lines;
    render_into(lines, data, indent, max_depth);
    return lines;
}

}  // namespace tallywick::capture
