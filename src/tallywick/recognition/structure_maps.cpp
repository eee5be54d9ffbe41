#include "tallywick/recognition/structure.h"

namespace tallywick::recognition {

using capture::Field;
using capture::FieldReader;
using capture::LENGTH;
using capture::UVarint;
using capture::VARINT;
using capture::parses;

namespace {

std::optional<std::uint64_t> map_id_of(const Field& only) noexcept {
    if (only.number != UVarint{1} || only.wire_type != VARINT) return std::nullopt;
    const std::uint64_t v = u64(only.varint);
    if (v < MIN_MAP_ID || v > MAX_MAP_ID) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> detect_map_id(ByteView payload) noexcept {
    // A tag and a varint of at least three bytes (10^6 or more), each ten bytes at most; the tag of
    // field 1 as a varint is 0x08, or 0x88 when written on more bytes than it needs.
    if (payload.size() < 4 || payload.size() > 20 || (payload[0] & 0x7f) != 0x08) return std::nullopt;
    if (payload[0] == 0x08) {
        // The common shape, read directly: the value must end the payload.
        const auto value = capture::read_varint(payload, 1);
        if (!value.ok() || 1 + value.size != payload.size()) return std::nullopt;
        return map_id_of(Field{UVarint{1}, VARINT, value.value, {}});
    }
    FieldReader reader(payload);
    const auto first = reader.next();
    if (!first || reader.next() || reader.error() != capture::WireError::none) return std::nullopt;
    return map_id_of(*first);
}

std::optional<std::uint64_t> detect_map_id(const MessageView& message) noexcept {
    // A map announcement is one short field: two fields read tell.
    return detect_map_id(message.payload());
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Returns false on any fault.
template <class F>
bool for_each_code_point(std::string_view text, F&& fn) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        char32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            cp = b & 0x1f;
            len = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            cp = b & 0x0f;
            len = 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            cp = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        if (!fn(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace

bool looks_like_character_name(std::string_view text) noexcept {
    if (text.size() < 3 || text.size() > 80) return false;
    std::size_t count = 0;
    bool lower = false;
    const bool shaped = for_each_code_point(text, [&](char32_t c) {
        const bool upper_first = (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde);
        if (count == 0) {
            if (!upper_first) return false;
        } else {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c <= 0xff) ||
                            (c >= '0' && c <= '9') || c == '\'' || c == '-';
            if (!ok) return false;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff)) lower = true;
        return ++count <= 20;
    });
    return shaped && count >= 3 && lower;
}

namespace {

using FieldLevels = std::vector<std::vector<Field>>;

void collect_bindings(const MessageView& message, ByteView data, std::optional<std::uint64_t> inherited,
                      std::vector<NameBinding>& out, int depth, FieldLevels& levels);

// One buffer's fields, already read: its binding, then those of the buffers inside it, in pre-order.
void bind_fields(const MessageView& message, const std::vector<Field>& fields, std::optional<std::uint64_t> inherited,
                 std::vector<NameBinding>& out, int depth, FieldLevels& levels) {
    std::optional<std::uint64_t> current = inherited;
    std::optional<std::string_view> name;
    std::optional<int> level;
    for (const Field& f : fields) {
        if (f.wire_type == VARINT) {
            const std::uint64_t v = u64(f.varint);
            if (is_actor_id(v) && !is_monster_id(v)) current = v;
            if (v >= 1 && v <= MAX_LEVEL) level = static_cast<int>(v);
        } else if (f.wire_type == LENGTH) {
            // Strict UTF-8 is part of the name shape.
            const std::string_view text = capture::as_text(f.bytes);
            if (looks_like_character_name(text)) name = text;
        }
    }
    if (name && current) out.push_back({*current, std::string(*name), level});
    for (const Field& f : fields) {
        if (f.wire_type == LENGTH && message.may_hold_name(f.bytes) && parses(f.bytes)) {
            collect_bindings(message, f.bytes, current, out, depth + 1, levels);
        }
    }
}

void collect_bindings(const MessageView& message, ByteView data, std::optional<std::uint64_t> inherited,
                      std::vector<NameBinding>& out, int depth, FieldLevels& levels) {
    if (depth > WALK_DEPTH) return;
    // Without an actor id here or above, nothing in this buffer or below it can be bound.
    if (!inherited && !message.has_run(data, 3)) return;
    std::vector<Field>& fields = levels[static_cast<std::size_t>(depth)];
    fields.clear();
    FieldReader reader(data);
    while (auto f = reader.next()) fields.push_back(*f);
    if (reader.error() != capture::WireError::none) return;
    bind_fields(message, fields, inherited, out, depth, levels);
}

}  // namespace

std::vector<NameBinding> detect_name_bindings(ByteView payload) {
    MessageView message;
    message.read(payload);
    std::vector<NameBinding> out;
    detect_name_bindings(message, out);
    return out;
}

void detect_name_bindings(const MessageView& message, std::vector<NameBinding>& out) {
    // Without a name's text anywhere, the message's fields need not even be read.
    if (!message.may_hold_actor_id() || !message.may_hold_name(message.payload()) || !message.clean()) return;
    // One list per depth, each reused: the lists of the buffers being read stay valid while those
    // inside them are read.
    message.nested_.resize(WALK_DEPTH + 1);
    bind_fields(message, message.fields(), std::nullopt, out, 0, message.nested_);
}

}  // namespace tallywick::recognition
