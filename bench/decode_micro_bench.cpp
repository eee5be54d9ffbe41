// Per-frame costs of the decoding path.
#include <benchmark/benchmark.h>

#include "tallywick/capture/envelope.h"
#include "tallywick/capture/framing.h"
#include "tallywick_test/wire.h"

using namespace tallywick;
using capture::Bytes;

namespace {

// A typical s2c frame payload: a call wrapper around a message with a few varints and a list.
Bytes typical_payload() {
    Bytes entries;
    for (int i = 0; i < 8; ++i) {
        const Bytes e = capture::message(capture::varint_field(1, 100000000 + i), capture::varint_field(2, 200 - i),
                                         capture::varint_field(3, 12345 * i));
        const Bytes f = capture::bytes_field(4, e);
        entries.insert(entries.end(), f.begin(), f.end());
    }
    return test::frame_payload({"bqz", entries, 1, 77});
}

void BM_parse(benchmark::State& state) {
    const Bytes frame = typical_payload();
    for (auto _ : state) {
        auto env = capture::parse(frame);
        benchmark::DoNotOptimize(env);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_parse);

void BM_looks_like_frame(benchmark::State& state) {
    const Bytes frame = typical_payload();
    for (auto _ : state) benchmark::DoNotOptimize(capture::looks_like_frame(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_looks_like_frame);

void BM_frame_decoder_in_sync(benchmark::State& state) {
    const Bytes one = test::frame(typical_payload());
    Bytes chunk;
    for (int i = 0; i < 100; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
    capture::FrameDecoder decoder(capture::looks_like_frame);
    std::size_t frames = 0;
    for (auto _ : state) {
        decoder.push(chunk);
        while (auto f = decoder.next()) frames += f->size() > 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_frame_decoder_in_sync);

}  // namespace
