// read_fields and render over arbitrary bytes: never crash, and agree with each other.
#include <cstdint>
#include <cstdlib>

#include "tallywick/capture/wireformat.h"

using namespace tallywick::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    FieldReader reader(bytes);
    std::size_t fields = 0;
    while (auto f = reader.next()) {
        ++fields;
        if (f->wire_type == LENGTH || f->wire_type == FIXED64 || f->wire_type == FIXED32) {
            // Views stay inside the buffer.
            if (f->bytes.data() < data || f->bytes.data() + f->bytes.size() > data + size) std::abort();
        }
    }
    const bool clean = reader.error() == WireError::none;
    if (clean != reads_cleanly(bytes)) std::abort();
    if (size > 0 && fields > 0 && !parses(bytes)) std::abort();
    const auto lines = render(bytes);
    if (!clean && lines.size() != 1) std::abort();
    if (clean && size > 0 && lines.empty()) std::abort();
    // Re-encoding a varint read here gives back a varint of the same value.
    const VarintResult v = read_varint(bytes);
    if (v.ok() && v.value.fits_u64()) {
        const Bytes again = encode_varint_u64(v.value.lo);
        if (read_varint(again).value != v.value) std::abort();
    }
    return 0;
}
