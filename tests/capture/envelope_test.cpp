/*
 * Checks how a typed game message is found inside a frame and read out of it. Each test builds
 * protobuf bytes with the wire helpers and hands them to parse(), which gives either an envelope
 * (kind, wrapper field, uid, type URL, payload) or nothing. looks_like_frame() and parse_view()
 * are held to the same answers on some of these frames. The tests share no state and need no
 * order.
 */
#include "tallywick/capture/envelope.h"

#include <gtest/gtest.h>

#include "tallywick_test/wire.h"

namespace tallywick::capture {
namespace {

using test::any_message;

const std::string URL = std::string(ANKAMA_TYPE_HOST) + "bqz";

// Each level wraps the bytes in field 4 of a new message: nest(x, 2) is 4:{4:{x}}, and 0 levels
// gives x back.
Bytes nest(Bytes inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = bytes_field(4, inner);
    return inner;
}

TEST(Envelope, EventWithoutUid) {
    const Bytes payload = varint_field(1, 99);
    const Bytes frame = bytes_field(1, any_message("bqz", payload));
    auto env = parse(frame);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->kind, "event");
    EXPECT_EQ(env->envelope_field, UVarint{1});
    EXPECT_FALSE(env->uid);
    EXPECT_EQ(env->type_url, URL);
    EXPECT_EQ(env->name(), "bqz");
    EXPECT_EQ(env->payload, payload);
    ASSERT_EQ(env->fields().size(), 1u);
    EXPECT_TRUE(looks_like_frame(frame));
}

TEST(Envelope, CallTakesTheWrappersFirstVarintWhateverItsNumber) {
    // Field 9 is not a varint, so the uid is field 7's 4242 and not the later field 1. Field 2 and
    // two levels of nesting put the envelope at depth 3, the deepest that is searched.
    const Bytes wrapper = message(bytes_field(9, std::string_view("x")), varint_field(7, 4242), varint_field(1, 5),
                                  bytes_field(2, nest(any_message("bqz", Bytes{}), 2)));
    const Bytes frame = message(varint_field(2, 1), bytes_field(3, wrapper));
    auto env = parse(frame);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->kind, "call");
    EXPECT_EQ(env->envelope_field, UVarint{3});
    ASSERT_TRUE(env->uid);
    EXPECT_EQ(*env->uid, UVarint{4242});
    EXPECT_TRUE(env->payload.empty());
}

TEST(Envelope, SearchDepth) {
    // The wrapper's bytes are searched at depth 0; three levels below it is the deepest.
    for (int levels = 0; levels <= 4; ++levels) {
        // With 0 levels the wrapper is itself the typed envelope; with 4 it lies one level too
        // deep.
        const Bytes frame = bytes_field(1, nest(any_message("bqz", varint_field(1, 1)), levels));
        EXPECT_EQ(parse(frame).has_value(), levels <= 3) << levels;
    }
}

TEST(Envelope, FirstWrapperWithAnEnvelopeWins) {
    // Field 1 is a wrapper without an envelope and is passed over; field 5 then ends the search
    // before field 6.
    const Bytes frame = message(bytes_field(1, varint_field(1, 1)), bytes_field(5, any_message("aaa", Bytes{})),
                                bytes_field(6, any_message("bbb", Bytes{})));
    auto env = parse(frame);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->name(), "aaa");
    EXPECT_EQ(env->envelope_field, UVarint{5});
}

TEST(Envelope, LastTypeUrlAndValueWin) {
    // The last URL has another host and does not count, so "two" stays the name.
    const Bytes any = message(bytes_field(1, std::string(ANKAMA_TYPE_HOST) + "one"), bytes_field(2, varint_field(1, 1)),
                              bytes_field(1, std::string(ANKAMA_TYPE_HOST) + "two"), bytes_field(2, varint_field(1, 2)),
                              bytes_field(1, std::string_view("type.googleapis.com/x")));
    auto env = parse(bytes_field(1, any));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->name(), "two");
    EXPECT_EQ(env->payload, varint_field(1, 2));
}

TEST(Envelope, NonAsciiTypeUrlEndsTheSearchOfThatBuffer) {
    std::string bad = std::string(ANKAMA_TYPE_HOST) + "b\xc3\xa9z";
    // The same buffer also holds a valid typed envelope in a sub-message: not searched.
    const Bytes inner = message(bytes_field(1, bad), bytes_field(3, any_message("ok", Bytes{})));
    EXPECT_FALSE(parse(bytes_field(1, inner)));
    // A sibling wrapper is still tried.
    EXPECT_TRUE(parse(message(bytes_field(1, inner), bytes_field(2, any_message("ok", Bytes{})))));
}

TEST(Envelope, NotGameMessages) {
    // 0x0b is the tag of field 1 with wire type 3, a group start. Placed after a valid envelope,
    // it must still make the whole frame fail.
    const Bytes cases[] = {
        Bytes{},
        varint_field(1, 5),                                                        // no wrapper
        bytes_field(1, message(varint_field(1, 1), bytes_field(2, std::string_view("hello")))),  // login style
        bytes_field(1, bytes_field(1, std::string_view("type.googleapis.com/google.protobuf.Empty"))),
        message(bytes_field(1, any_message("bqz", Bytes{})), Bytes{0x0b}),        // malformed after
        bytes_field(1, message(any_message("bqz", Bytes{}), Bytes{0x0b})),        // malformed wrapper
    };
    for (const Bytes& frame : cases) {
        EXPECT_FALSE(parse(frame)) << testing::PrintToString(frame);
        EXPECT_FALSE(looks_like_frame(frame));
    }
}

TEST(Envelope, ViewMatchesCopy) {
    const Bytes frame = test::frame_payload({"tok", varint_field(3, 7), 2, 77});
    auto view = parse_view(frame);
    auto env = parse(frame);
    ASSERT_TRUE(view && env);
    EXPECT_EQ(view->type_url, env->type_url);
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), env->payload);
    EXPECT_EQ(env->kind, "call");
    EXPECT_EQ(env->envelope_field, UVarint{2});
}

}  // namespace
}  // namespace tallywick::capture
