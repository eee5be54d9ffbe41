// FrameDecoder fed random chunks with random gap flags: never crash, never hang, and account for
// every byte: what went in came out as frames with their prefixes (one to ten bytes each), was
// discarded, or is still buffered.
#include <cstdint>
#include <cstdlib>

#include "tallywick/capture/envelope.h"
#include "tallywick/capture/framing.h"

using namespace tallywick::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the validator, then each chunk is [length byte][flag byte][bytes].
    const bool with_validator = (data[0] & 1) != 0;
    FrameDecoder decoder = with_validator ? FrameDecoder(looks_like_frame) : FrameDecoder();
    std::uint64_t in = 0, out = 0, frames = 0;
    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 2);
        const bool gap = (data[pos + 1] & 1) != 0;
        const ByteView chunk(data + pos + 2, len);
        pos += 2 + len;
        decoder.push(chunk, gap);
        in += len;
        while (auto frame = decoder.next()) {
            if (frame->empty() || frame->size() > MAX_PLAUSIBLE_FRAME) std::abort();
            if (with_validator && !looks_like_frame(*frame)) std::abort();
            out += frame->size();
            ++frames;
        }
        const std::uint64_t accounted = out + decoder.bytes_discarded() + decoder.buffered();
        if (accounted > in || in - accounted < frames || in - accounted > 10 * frames) std::abort();
        if (decoder.frames_out() != frames) std::abort();
    }
    return 0;
}
