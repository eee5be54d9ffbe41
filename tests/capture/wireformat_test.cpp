/*
 * Exercises the protobuf wire-format code from both ends: bytes written out by hand go through the
 * varint and field readers, and encoder output is compared with known bytes or read back. The same
 * inputs then reach the grouping and rendering functions, which build on field reading, so a
 * reader failure tends to show up in those tests too. Reading stops at the first malformed field,
 * reported either as a message on the reader or as an exception from the calls that return whole
 * lists. The last test covers type-name helpers, which need no wire data.
 */
#include "tallywick/capture/wireformat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tallywick/capture/naming.h"

namespace tallywick::capture {
namespace {

using ::testing::ElementsAre;

// Lets a case spell bytes as plain int literals without a cast on each. Values must lie in 0..255,
// because the cast keeps just the low eight bits.
Bytes hex(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Drains the reader first, since the message describes whatever made next() stop. An empty result
// means the data ended cleanly on a field boundary.
std::string failure_of(const Bytes& data) {
    FieldReader reader(data);
    while (reader.next()) {
    }
    return reader.error_message();
}

// Each byte carries seven payload bits, lowest group first, with the high bit meaning that more
// follow: 0x96 0x01 gives 22 + 1 * 128 = 150. UINT64_MAX takes ten bytes, nine holding 63 bits and
// the last holding bit 63.
TEST(ReadVarint, DecodesValuesAndSizes) {
    struct Case {
        Bytes bytes;
        std::uint64_t value;
        std::size_t size;
    } cases[] = {
        {hex({0x00}), 0, 1},
        {hex({0x7f}), 127, 1},
        {hex({0x96, 0x01}), 150, 2},
        {hex({0xff, 0xff, 0xff, 0xff, 0x0f}), 0xffffffffu, 5},
        {hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), UINT64_MAX, 10},
    };
    for (const auto& c : cases) {
        auto r = read_varint(c.bytes);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, UVarint{c.value});
        EXPECT_TRUE(r.value.fits_u64());
        EXPECT_EQ(r.size, c.size);
    }
}

// Separates data that ends too early from data that can't be a varint. A lone 0x96 could still be
// completed, but ten bytes with the continuation bit set are already an error, and an eleventh
// byte that would end the run doesn't change that.
TEST(ReadVarint, IncompleteAndTooLong) {
    EXPECT_EQ(read_varint(hex({0x96})).error, WireError::incomplete);
    EXPECT_EQ(read_varint(Bytes{}).error, WireError::incomplete);
    Bytes ten(10, 0xff);
    EXPECT_EQ(read_varint(ten).error, WireError::varint_too_long);
    ten.push_back(0x01);
    EXPECT_EQ(read_varint(ten).error, WireError::varint_too_long);
    // An offset inside the data reads from there.
    auto r = read_varint(hex({0xff, 0x05}), 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, UVarint{5});
}

TEST(ReadVarint, TenthByteAboveOneExceedsSixtyFourBitsAndStaysExact) {
    // Nine 0x80 bytes add no payload but push the tenth byte's bits up by 63 places, so that byte
    // alone decides the value.
    Bytes b(9, 0x80);
    b.push_back(0x7f);  // bits 63..69 set
    auto r = read_varint(b);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value.fits_u64());
    EXPECT_GT(r.value, UVarint{UINT64_MAX});
    EXPECT_GT(r.value, UVarint{100000000});
    // 0x7f << 63 = 127 * 2^63
    EXPECT_EQ(to_string(r.value), "1171368248680556527616");
    // 2 << 63 is the smallest value that no longer fits 64 bits, so a result that wrapped would
    // print 0 here.
    Bytes two(9, 0x80);
    two.push_back(0x02);  // exactly 2^64
    EXPECT_EQ(to_string(read_varint(two).value), "18446744073709551616");
}

TEST(ReadFields, ReadsEveryWireType) {
    // The two hex parts are whole fields, tag included: 0x19 is 3 << 3 | 1, field 3 as fixed64,
    // and 0x25 is 4 << 3 | 5, field 4 as fixed32.
    const Bytes data = message(varint_field(1, 150), bytes_field(2, std::string_view("abc")),
                               hex({0x19, 1, 2, 3, 4, 5, 6, 7, 8}), hex({0x25, 9, 8, 7, 6}));
    auto fields = read_fields(data);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].number, UVarint{1});
    EXPECT_EQ(fields[0].wire_type, VARINT);
    EXPECT_EQ(fields[0].varint, UVarint{150});
    EXPECT_EQ(fields[1].wire_type, LENGTH);
    EXPECT_EQ(as_text(fields[1].bytes), "abc");
    EXPECT_EQ(fields[2].wire_type, FIXED64);
    // Fixed-width values are kept as raw bytes in wire order, not turned into integers.
    EXPECT_THAT(fields[2].bytes, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(fields[3].wire_type, FIXED32);
    EXPECT_THAT(fields[3].bytes, ElementsAre(9, 8, 7, 6));
}

// The message names the part that was cut off or refused. For instance 0x12 is field 2 with wire
// type 2, so 0x12 0x80 breaks in the length, while 0x12 0x05 0x61 has a good length of 5 but one
// byte of content. An overlong varint reads the same whether it is the value or the tag.
TEST(ReadFields, FailureMessages) {
    struct Case {
        Bytes data;
        const char* message;
    } cases[] = {
        {hex({0x80}), "truncated tag"},
        {hex({0x00, 0x01}), "field number 0"},
        {hex({0x08, 0x80}), "truncated varint"},
        {hex({0x12, 0x80}), "truncated length"},
        {hex({0x12, 0x05, 0x61}), "truncated bytes"},
        {hex({0x09, 1, 2, 3}), "truncated fixed64"},
        {hex({0x0d, 1, 2}), "truncated fixed32"},
        {hex({0x0b}), "reserved wire type 3"},
        {hex({0x0c}), "reserved wire type 4"},
        {hex({0x0e}), "reserved wire type 6"},
        {hex({0x0f}), "reserved wire type 7"},
        {hex({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "varint longer than 64 bits"},
        {hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "varint longer than 64 bits"},
        {Bytes{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(c.data), c.message) << testing::PrintToString(c.data);
    }
    // Reading the whole list has no partial result to return, so it throws where FieldReader would
    // just stop.
    EXPECT_THROW(read_fields(hex({0x0b})), WireFormatError);
}

TEST(ReadFields, YieldsFieldsBeforeTheFailure) {
    // 0x1a 0x09 announces nine bytes for field 3 and supplies one, so two good fields come before
    // the broken one.
    const Bytes data = message(varint_field(1, 7), varint_field(2, 8), hex({0x1a, 0x09, 0x01}));
    FieldReader reader(data);
    std::vector<UVarint> numbers;
    while (auto f = reader.next()) numbers.push_back(f->number);
    EXPECT_EQ(numbers.size(), 2u);
    EXPECT_EQ(reader.error_message(), "truncated bytes");
    // The two checks differ on purpose: parses is satisfied by a readable first field,
    // reads_cleanly needs the data to be good to its end.
    EXPECT_TRUE(parses(data));
    EXPECT_FALSE(reads_cleanly(data));
}

TEST(ReadFields, FieldNumbersHaveNoUpperLimit) {
    // Tag of ten bytes: number = tag >> 3, beyond 64 bits.
    Bytes data(9, 0xf8);
    // Every 0xf8 has its low three bits clear, so the wire type comes out as 0, VARINT, and the
    // final byte 0x05 is read as the value rather than as part of the tag.
    data.push_back(0x7f);
    data.push_back(0x05);  // varint value
    auto fields = read_fields(data);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_FALSE(fields[0].number.fits_u64());
    EXPECT_EQ(fields[0].wire_type, VARINT);
}

TEST(Parses, OnlyTheFirstFieldMatters) {
    EXPECT_FALSE(parses(Bytes{}));
    EXPECT_TRUE(parses(hex({0x08, 0x01, 0x0b})));
    EXPECT_FALSE(parses(hex({0x0b, 0x08, 0x01})));
    Field f;
    f.wire_type = LENGTH;
    // The content stays a readable message throughout; changing just the wire type flips the
    // answer, so both the type and the content count.
    const Bytes inner = varint_field(1, 1);
    f.bytes = inner;
    EXPECT_TRUE(f.is_message_like());
    f.wire_type = FIXED64;
    EXPECT_FALSE(f.is_message_like());
}

TEST(FieldsByNumber, GroupsInOrderOfFirstAppearance) {
    // Numbers arrive as 3, 1, 3, 2, 1, giving groups 3: [1, 3], 1: [2, 5], 2: [4]. Neither the
    // groups nor the values inside them are sorted.
    const Bytes data = message(varint_field(3, 1), varint_field(1, 2), varint_field(3, 3), varint_field(2, 4),
                               varint_field(1, 5));
    auto groups = fields_by_number(data);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].first, UVarint{3});
    ASSERT_EQ(groups[0].second.size(), 2u);
    EXPECT_EQ(groups[0].second[1].varint, UVarint{3});
    EXPECT_EQ(groups[1].first, UVarint{1});
    EXPECT_EQ(groups[1].second[1].varint, UVarint{5});
    EXPECT_EQ(groups[2].first, UVarint{2});
    // A tag with no value after it throws instead of returning the groups collected so far.
    EXPECT_THROW(fields_by_number(hex({0x08})), WireFormatError);
}

TEST(Encoders, StandardEncoding) {
    EXPECT_EQ(encode_varint(0), hex({0x00}));
    EXPECT_EQ(encode_varint(150), hex({0x96, 0x01}));
    // Negative numbers are encoded as their 64-bit two's complement, so even -1 fills all ten
    // bytes.
    EXPECT_EQ(encode_varint(-1), hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    EXPECT_EQ(encode_varint(std::int64_t{-2}).size(), 10u);
    EXPECT_EQ(varint_field(1, 150), hex({0x08, 0x96, 0x01}));
    EXPECT_EQ(bytes_field(2, std::string_view("abc")), hex({0x12, 0x03, 0x61, 0x62, 0x63}));
    // An empty string still produces a field: its tag followed by a zero length.
    EXPECT_EQ(message(varint_field(1, 1), bytes_field(2, std::string_view(""))), hex({0x08, 0x01, 0x12, 0x00}));
    // Values sit on both sides of the points where another byte is needed: 127 and 128 take one
    // and two bytes, 16383 and 16384 take two and three.
    for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 1, 127, 128, 16383, 16384, 1ull << 35, UINT64_MAX}) {
        const Bytes b = encode_varint(v);
        auto r = read_varint(b);
        EXPECT_EQ(r.value, UVarint{v});
        EXPECT_EQ(r.size, b.size());
    }
}

TEST(Render, WorkedExample) {
    EXPECT_THAT(render(hex({0x08, 0x96, 0x01, 0x12, 0x03, 0x61, 0x62, 0x63})), ElementsAre("1: 150", "2: \"abc\""));
}

TEST(Render, LineShapes) {
    // Encodes to 08 05 12 02 68 69, the six bytes shown as (6B). The control bytes keep it from
    // being printed as text, so it opens as a block.
    const Bytes nested = message(varint_field(1, 5), bytes_field(2, std::string_view("hi")));
    const Bytes data = message(bytes_field(4, nested), bytes_field(5, std::string_view("")),
                               hex({0x31, 0, 1, 2, 3, 4, 5, 6, 0xab}), hex({0x3d, 0xde, 0xad, 0xbe, 0xef}));
    // The empty field keeps the space after its size, because the hex that would follow is empty
    // as well.
    EXPECT_THAT(render(data), ElementsAre("4 {  (6B)", "  1: 5", "  2: \"hi\"", "}", "5: <0B> ",
                                          "6: fixed64 00010203040506ab", "7: fixed32 deadbeef"));
    // The second argument is a nesting level worth two spaces each, so level 2 shifts every line,
    // closing brace included, by four.
    EXPECT_THAT(render(data, 2), ElementsAre("    4 {  (6B)", "      1: 5", "      2: \"hi\"", "    }", "    5: <0B> ",
                                             "    6: fixed64 00010203040506ab", "    7: fixed32 deadbeef"));
}

TEST(Render, MalformedIsOneRawLine) {
    // Field 1 is readable here, yet it isn't shown: one bad field turns the whole message into a
    // raw line with its total size.
    EXPECT_THAT(render(hex({0x08, 0x01, 0x0b})), ElementsAre("<3 raw bytes>"));
    EXPECT_THAT(render(hex({0x0b}), 1), ElementsAre("  <1 raw bytes>"));
    EXPECT_TRUE(render(Bytes{}).empty());
}

TEST(Render, PrintableUpTo79BytesOnly) {
    // These bytes would also pass as a message by their first field, so the result shows that
    // short printable text takes precedence over a nested block.
    const std::string s79(79, 'x');  // 'x' = 0x78: tag of field 15, wire type 0; then 'x' as varint
    EXPECT_THAT(render(bytes_field(1, s79)), ElementsAre("1: \"" + s79 + "\""));
    // 80 printable bytes whose first field reads but whose end is malformed: opened as a nested block
    // whose content is the raw-bytes line.
    const std::string s80 = std::string(78, 'x') + "{{";
    EXPECT_THAT(render(bytes_field(1, s80)), ElementsAre("1 {  (80B)", "  <80 raw bytes>", "}"));
    // 80 bytes whose first field cannot be read: hex of the first 24 bytes.
    const std::string z80(80, '{');  // wire type 3
    std::string hex24;
    for (int i = 0; i < 24; ++i) hex24 += "7b";
    EXPECT_THAT(render(bytes_field(1, z80)), ElementsAre("1: <80B> " + hex24));
}

TEST(Render, MaxDepthShowsNestedAsHex) {
    const Bytes inner = message(varint_field(1, 1), bytes_field(2, Bytes{0x00}));
    const Bytes data = bytes_field(3, inner);
    // The second argument counts against the limit given third: at level 1 of 1 the content stays
    // hex, while the call below starts at level 0 and may open one block.
    EXPECT_THAT(render(data, 1, 1), ElementsAre("  3: <5B> 0801120100"));
    EXPECT_THAT(render(data, 0, 1), ElementsAre("3 {  (5B)", "  1: 1", "  2: <1B> 00", "}"));
}

TEST(Render, VarintBeyondSixtyFourBitsPrintsExactly) {
    Bytes data = hex({0x08});
    for (int i = 0; i < 9; ++i) data.push_back(0xff);
    // Nine 0xff bytes supply 63 one bits and 3 << 63 adds bits 63 and 64, making 2^65 - 1.
    data.push_back(0x03);
    EXPECT_THAT(render(data), ElementsAre("1: 36893488147419103231"));
}

TEST(Naming, GameTypesAndNames) {
    const std::string host(ANKAMA_TYPE_HOST);
    EXPECT_TRUE(is_game_type(host + "abc"));
    // The host alone isn't enough; a type name has to follow it.
    EXPECT_FALSE(is_game_type(host));
    EXPECT_FALSE(is_game_type("type.googleapis.com/x"));
    EXPECT_EQ(full_name(host + "abc"), "abc");
    EXPECT_EQ(full_name("noslash"), "noslash");
    // The full name is what follows the last slash, or the whole input when there is none.
    EXPECT_EQ(full_name("a/b/c"), "c");
    // Only the legacy prefix is dropped, so the "fight." part stays.
    EXPECT_EQ(short_name(host + std::string(LEGACY_PREFIX) + "fight.GameFightEndMessage"), "fight.GameFightEndMessage");
    EXPECT_EQ(short_name(host + "iqx"), "iqx");
}

}  // namespace
}  // namespace tallywick::capture
