// parse over arbitrary frames: never crash, and the view and the copy agree.
#include <cstdint>
#include <cstdlib>

#include "tallywick/capture/envelope.h"

using namespace tallywick::capture;

// Called by libFuzzer once per generated input; a broken rule aborts, which the fuzzer records as
// a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView frame(data, size);
    const auto view = parse_view(frame);
    const auto env = parse(frame);
    // All three entry points must accept exactly the same frames.
    if (view.has_value() != env.has_value() || looks_like_frame(frame) != env.has_value()) std::abort();
    if (env) {
        if (!env->type_url.starts_with(ANKAMA_TYPE_HOST)) std::abort();
        if (env->kind != (env->uid ? "call" : "event")) std::abort();
        if (view->payload.size() != env->payload.size()) std::abort();
        // A non-empty payload view must lie inside the input buffer. Empty ones are exempt, as
        // their pointer carries no meaning.
        if (!view->payload.empty() && (view->payload.data() < data || view->payload.data() + view->payload.size() > data + size)) std::abort();
    }
    return 0;
}
