// Schema-less protobuf wire reader.
//
// The game's message definitions are obfuscated and renumbered between builds, so nothing here knows
// a schema: it lists the fields of any buffer as the wire encoding defines them, tells whether bytes
// look like a message, builds small messages (for tests and self-checks) and renders an unknown message
// as an indented text tree.
//
// The reading side never throws and never allocates: it runs on every frame and on every
// resynchronisation candidate. Malformation is reported through `WireError`, whose `message()` gives
// the fixed text describing it.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tallywick::capture {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr int VARINT = 0;
inline constexpr int FIXED64 = 1;
inline constexpr int LENGTH = 2;
inline constexpr int FIXED32 = 5;

// A decoded base-128 varint. Ten bytes carry up to 70 bits; conforming encoders never use more than
// 64, but a tenth byte above 1 can appear in garbage. Such a value keeps its bits above 64 in `hi`, so
// it compares greater than every 64-bit threshold and still prints as its exact decimal value.
struct UVarint {
    std::uint64_t lo = 0;
    std::uint8_t hi = 0;  // bits 64..69

    constexpr UVarint() = default;
    constexpr UVarint(std::uint64_t value) : lo(value) {}  // NOLINT: implicit on purpose
    constexpr UVarint(std::uint64_t low, std::uint8_t high) : lo(low), hi(high) {}

    constexpr bool fits_u64() const { return hi == 0; }
    // The value shifted right by n bits (n < 64): how a tag becomes a field number.
    constexpr UVarint shifted_right(unsigned n) const {
        if (n == 0) return *this;
        return {(lo >> n) | (static_cast<std::uint64_t>(hi) << (64 - n)), static_cast<std::uint8_t>(hi >> n)};
    }
    // The value as a signed 64-bit integer (two's complement of the low 64 bits), as protobuf reads
    // int64 fields.
    constexpr std::int64_t as_int64() const { return static_cast<std::int64_t>(lo); }

    friend constexpr bool operator==(UVarint a, UVarint b) = default;
    friend constexpr std::strong_ordering operator<=>(UVarint a, UVarint b) {
        if (auto c = a.hi <=> b.hi; c != 0) return c;
        return a.lo <=> b.lo;
    }
};

std::string to_string(UVarint value);

enum class WireError : std::uint8_t {
    none,
    incomplete,  // read_varint only: the data ended inside the varint
    varint_too_long,
    truncated_tag,
    field_number_zero,
    truncated_varint,
    truncated_length,
    truncated_bytes,
    truncated_fixed64,
    truncated_fixed32,
    reserved_wire_type,
};

struct VarintResult {
    UVarint value;
    std::size_t size = 0;             // bytes read; 0 unless ok
    WireError error = WireError::none;  // none, incomplete or varint_too_long
    constexpr bool ok() const { return error == WireError::none; }
};

// Reads a varint at `offset`. A tenth byte that ends the varint is accepted whatever its value.
VarintResult read_varint(ByteView data, std::size_t offset = 0) noexcept;

struct Field {
    UVarint number;
    int wire_type = 0;
    UVarint varint;  // for VARINT
    ByteView bytes;  // for LENGTH the payload; for FIXED64/FIXED32 the raw bytes in wire order

    bool is_message_like() const noexcept;
};

// Reads the fields of a buffer one at a time, in wire order, and stops at the first malformed spot
// after the fields before it were handed out. An empty buffer yields nothing and no failure.
class FieldReader {
public:
    explicit FieldReader(ByteView data) noexcept : data_(data) {}

    // The next field, or nothing at the end of the data or at a malformation (see error()).
    std::optional<Field> next() noexcept;
    WireError error() const noexcept { return error_; }
    // The failure text, e.g. "truncated bytes" or "reserved wire type 3"; empty when none.
    std::string error_message() const;
    std::size_t offset() const noexcept { return pos_; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
    WireError error_ = WireError::none;
    std::uint64_t bad_wire_type_ = 0;
};

// Thrown by the convenience readers that return whole lists; the decoding path uses FieldReader.
class WireFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every field of the buffer; throws WireFormatError with the failure text on malformation.
std::vector<Field> read_fields(ByteView data);
// Fields grouped by number, groups in order of first appearance, each group in wire order.
std::vector<std::pair<UVarint, std::vector<Field>>> fields_by_number(ByteView data);
// Walks the whole buffer; true when it reads as fields without any malformation (empty included).
bool reads_cleanly(ByteView data) noexcept;
// Non-empty and its first field can be read; later malformation does not matter.
bool parses(ByteView data) noexcept;

// Standard encoding; signed values are taken modulo 2^64, so a negative one always takes ten bytes.
Bytes encode_varint_u64(std::uint64_t value);
template <std::integral T>
Bytes encode_varint(T value) {
    return encode_varint_u64(static_cast<std::uint64_t>(value));
}
template <std::integral T>
Bytes varint_field(std::uint64_t number, T value) {
    Bytes out = encode_varint_u64(number << 3);
    Bytes v = encode_varint(value);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
Bytes bytes_field(std::uint64_t number, ByteView payload);
Bytes bytes_field(std::uint64_t number, std::string_view text);
// Concatenation of already encoded fields.
template <typename... Fields>
Bytes message(const Fields&... fields) {
    Bytes out;
    (out.insert(out.end(), std::begin(fields), std::end(fields)), ...);
    return out;
}

// An indented text tree of an unknown message, one entry per line (see the console's `dump`).
std::vector<std::string> render(ByteView data, int indent = 0, int max_depth = 10);

inline ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tallywick::capture
