// Per-frame costs of the decoding path.
#include <benchmark/benchmark.h>

#include "tallywick/capture/envelope.h"
#include "tallywick/capture/framing.h"
#include "tallywick/capture/reassembly.h"
#include "tallywick/recognition/structure.h"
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

// A flood of one-byte segments arriving in reverse order behind a hole, then the byte that fills it:
// each waits in the reassembler, so the cost per segment shows how pending data is kept.
void BM_reassembler_one_byte_flood(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const Bytes one{7};
    std::size_t delivered = 0;
    auto count = [&delivered](capture::ByteView d, bool, double) { delivered += d.size(); };
    for (auto _ : state) {
        capture::TcpReassembler<int> r(std::size_t{1} << 30);
        r.feed(1, 0, one, true, 0.0, count);
        for (std::uint32_t i = n; i >= 2; --i) r.feed(1, i, one, false, 0.0, count);
        r.feed(1, 1, one, false, 0.0, count);
    }
    benchmark::DoNotOptimize(delivered);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
    state.SetComplexityN(n);
}
BENCHMARK(BM_reassembler_one_byte_flood)->RangeMultiplier(8)->Range(512, 32768)->Complexity();

// A fight result: two players with drops and kamas, three monsters, experience blocks.
Bytes fight_result() {
    using capture::bytes_field;
    using capture::message;
    using capture::varint_field;
    Bytes p = varint_field(3, 412000);
    for (int i = 0; i < 5; ++i) {
        const bool monster = i >= 2;
        const Bytes xp = message(varint_field(1, 15000 + i), varint_field(2, 900000), varint_field(3, 800000),
                                 varint_field(4, 1000000), varint_field(5, 0));
        const Bytes fighter = message(varint_field(1, monster ? static_cast<std::uint64_t>(-(i + 1)) : 5300000001ull + i),
                                      varint_field(2, 180), bytes_field(3, xp));
        Bytes container = varint_field(1, monster ? 0 : 2500);
        if (!monster) {
            const Bytes group = message(varint_field(1, 490), bytes_field(2, message(varint_field(1, 17123), varint_field(2, 3))),
                                        bytes_field(2, message(varint_field(1, 303), varint_field(2, 12))));
            container = message(container, bytes_field(2, group));
        }
        p = message(p, bytes_field(5, message(bytes_field(1, fighter), varint_field(2, 2), bytes_field(4, container))));
    }
    return p;
}

void BM_detect_fight_result_ordinary(benchmark::State& state) {
    // A typical non-result message: a few small varints and a short list.
    const Bytes payload = capture::message(capture::varint_field(1, 3), capture::varint_field(2, 1250),
                                           capture::bytes_field(3, capture::message(capture::varint_field(1, 7),
                                                                                    capture::varint_field(2, 9))));
    for (auto _ : state) benchmark::DoNotOptimize(recognition::detect_fight_result(payload));
}
BENCHMARK(BM_detect_fight_result_ordinary);

void BM_detect_fight_result_ordinary_with_ids(benchmark::State& state) {
    // Ordinary, but carrying actor ids (an actor list): the cheap byte test cannot reject it.
    Bytes payload;
    for (int i = 0; i < 6; ++i) {
        payload = capture::message(payload, capture::bytes_field(2, capture::message(capture::varint_field(1, 5300000001ull + i),
                                                                                     capture::varint_field(2, 250 + i))));
    }
    for (auto _ : state) benchmark::DoNotOptimize(recognition::detect_fight_result(payload));
}
BENCHMARK(BM_detect_fight_result_ordinary_with_ids);

void BM_detect_fight_result_real(benchmark::State& state) {
    const Bytes payload = fight_result();
    for (auto _ : state) benchmark::DoNotOptimize(recognition::detect_fight_result(payload));
}
BENCHMARK(BM_detect_fight_result_real);

// Hostile shapes of the largest frame: the cost must stay linear in the message size.
// 64 KiB of blocks, each under a field number of its own, each holding an actor id.
void BM_detect_fight_result_64k_distinct_numbers(benchmark::State& state) {
    using namespace capture;
    Bytes payload;
    for (std::uint64_t n = 1; payload.size() < 65000; ++n) {
        const Bytes f = bytes_field(n, varint_field(4, 5300000001ull + n));
        payload.insert(payload.end(), f.begin(), f.end());
    }
    for (auto _ : state) benchmark::DoNotOptimize(recognition::detect_fight_result(payload));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_detect_fight_result_64k_distinct_numbers)->Unit(benchmark::kMillisecond);

// 64 KiB of blocks nested six deep, actor ids at every level.
void BM_detect_fight_result_64k_nested(benchmark::State& state) {
    using namespace capture;
    Bytes one = varint_field(4, 5300000001ull);
    for (int depth = 0; depth < 6; ++depth) one = message(bytes_field(3, one), varint_field(4, 5300000002ull + depth));
    Bytes payload;
    while (payload.size() + one.size() + 8 < 65000) {
        const Bytes f = bytes_field(7, one);
        payload.insert(payload.end(), f.begin(), f.end());
    }
    for (auto _ : state) benchmark::DoNotOptimize(recognition::detect_fight_result(payload));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_detect_fight_result_64k_nested)->Unit(benchmark::kMillisecond);

}  // namespace
