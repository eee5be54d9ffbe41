/*
 * Searches a frame for the typed envelope, however its wrapper nests it. parse_view() runs
 * find_any() on the frame's top-level fields in order; the first hit ends the search, and the
 * field that held it is the wrapper. parse() and looks_like_frame() both rest on that search, so
 * they accept the same frames. A view points into the frame, which must outlive it; to_envelope()
 * copies the contents out.
 */
#include "tallywick/capture/envelope.h"

#include <algorithm>

namespace tallywick::capture {

namespace {

struct AnyView {
    std::string_view type_url;
    ByteView value;
};

bool is_ascii(ByteView bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

bool begins_with_host(ByteView bytes) noexcept {
    return bytes.size() >= ANKAMA_TYPE_HOST.size() &&
           as_text(bytes.first(ANKAMA_TYPE_HOST.size())) == ANKAMA_TYPE_HOST;
}

// Only well-formed buffers are searched: the whole buffer is read before any field is looked at.
std::optional<AnyView> find_any(ByteView data, int depth) noexcept {
    if (!reads_cleanly(data)) return std::nullopt;
    std::optional<std::string_view> type_url;
    ByteView value;
    {
        // The two fields may come in either order, and a later match replaces an earlier one.
        FieldReader reader(data);
        while (auto f = reader.next()) {
            if (f->wire_type != LENGTH) continue;
            if (f->number == UVarint{ANY_TYPE_URL_FIELD} && begins_with_host(f->bytes)) {
                // Gives up this buffer with all that is nested in it; the caller goes on to its
                // next field.
                if (!is_ascii(f->bytes)) return std::nullopt;
                type_url = as_text(f->bytes);
            } else if (f->number == UVarint{ANY_VALUE_FIELD}) {
                value = f->bytes;
            }
        }
    }
    // Without a value field the payload is empty, which still counts as found.
    if (type_url) return AnyView{*type_url, value};
    // The wrapper is depth 0, so a buffer at depth 3 is still examined but not descended into.
    if (depth >= MAX_SEARCH_DEPTH) return std::nullopt;
    FieldReader reader(data);
    while (auto f = reader.next()) {
        if (f->wire_type != LENGTH) continue;
        if (auto found = find_any(f->bytes, depth + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<EnvelopeView> parse_view(ByteView frame) noexcept {
    if (!reads_cleanly(frame)) return std::nullopt;
    FieldReader reader(frame);
    while (auto wrapper = reader.next()) {
        if (wrapper->wire_type != LENGTH) continue;
        auto any = find_any(wrapper->bytes, 0);
        if (!any) continue;
        EnvelopeView view;
        view.envelope_field = wrapper->number;
        FieldReader inner(wrapper->bytes);
        while (auto f = inner.next()) {
            if (f->wire_type == VARINT) {
                view.uid = f->varint;
                break;
            }
        }
        // Presence decides, not the value: an id of 0 still makes a call.
        view.call = view.uid.has_value();
        view.type_url = any->type_url;
        view.payload = any->value;
        return view;
    }
    return std::nullopt;
}

Envelope to_envelope(const EnvelopeView& view) {
    Envelope env;
    env.kind = view.call ? "call" : "event";
    env.envelope_field = view.envelope_field;
    env.uid = view.uid;
    env.type_url = std::string(view.type_url);
    env.payload.assign(view.payload.begin(), view.payload.end());
    return env;
}

std::optional<Envelope> parse(ByteView frame) {
    auto view = parse_view(frame);
    if (!view) return std::nullopt;
    return to_envelope(*view);
}

bool looks_like_frame(ByteView frame) noexcept { return parse_view(frame).has_value(); }

}  // namespace tallywick::capture
