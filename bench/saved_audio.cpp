// Saving audio: mu-law and IMA ADPCM compression of one second of 16 kHz
// speech-like audio per call (samples per second), and the tail of a WAV
// file with 1,000 speech segments.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "aud_conv.h"
#include "logfile.h"
#include "pap_wave.h"

namespace {

// Two independent measurements live here. The compression benchmarks go through compress, which
// converts the same generated second again and again with one Aud_Conv set up beforehand, so they
// differ only in options and source block. The tail benchmark builds a linked list of labels once
// and writes it repeatedly to a file in memory. Both take their allocation baseline after the
// setup.
const int kRate = 16000;

// One second of a sum of three tones with a slow swell.
std::vector<int16_t> second()
{
    std::vector<int16_t> out(kRate);
    for (int i = 0; i < kRate; ++i) {
        double t = (double)i / kRate;
        double v = std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 730 * t) +
                   0.25 * std::sin(2 * M_PI * 2300 * t);
        // The tones sum to at most 1.75 and the swell runs from 0.2 to 1.0, so no sample exceeds
        // 7000 * 1.75 = 12250 and the cast to 16 bits cannot overflow.
        out[(size_t)i] = (int16_t)(7000 * v * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
    }
    return out;
}

void compress(benchmark::State& state, int options, int source_block, int dest_block)
{
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    std::vector<int16_t> samples = second();
    Aud_Conv conv;
    conv.Initialize(options, kRate, source_block, dest_block, 13, 36, nullptr, 220, 512, 512, 24,
                    1.0f);
    std::vector<uint8_t> out(samples.size() * 2);
    int converted = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        // The length is given in bytes: 16000 samples make 32000, which is also the size of out.
        conv.Convert_Audio(samples.data(), (int)(samples.size() * 2), out.data(), &converted,
                           nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    long after = kado_bench::allocations();
    state.SetItemsProcessed(state.iterations() * (int64_t)samples.size());
    state.counters["allocs_per_call"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
    // This is the count left by the last call, not a sum over the iterations.
    state.counters["stored_bytes"] = converted;
}

void BM_MuLawCompress(benchmark::State& state)
{
    compress(state, AUD_CONV_MULAW | AUD_CONV_COMPRESS, 512, 256);
}
BENCHMARK(BM_MuLawCompress)->Unit(benchmark::kMicrosecond);

void BM_AdpcmCompress(benchmark::State& state)
{
    compress(state, AUD_CONV_ADPCM | AUD_CONV_COMPRESS, 1010, 256);
}
BENCHMARK(BM_AdpcmCompress)->Unit(benchmark::kMicrosecond);

void BM_WriteTailWave(benchmark::State& state)
{
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    const int segments = (int)state.range(0);
    // Record 0 is the head of the list, followed by a speech and a non-speech record per segment:
    // 2001 records for 1000 segments. The vector has its full size from the start, so the next
    // pointers set below stay valid.
    std::vector<PAP_Label> records(1 + 2 * (size_t)segments);
    for (size_t i = 1; i < records.size(); ++i) {
        // The integer division comes first, so stored grows on even records only: 0, 4096, 4096,
        // 8192 for i = 1 to 4.
        records[i].stored = (int32_t)(i / 2 * 4096);
        records[i].counted = (int32_t)(i * 8192);
        records[i].speech = i % 2;
        records[i - 1].next = &records[i];
    }
    int fd = memfd_create("tail", 0);
    PAP_Wave wave;
    wave.Write_Header_Wave(fd, PAP_WAVE_MULAW, kRate, 0, 0, 0, 0);
    int tail = 0;
    wave.Write_Tail_Wave(fd, records.data(), &tail, 0, 0, 1);  // the buffer, once
    long before = kado_bench::allocations();
    for (auto _ : state) {
        // Cutting the file back to 46 bytes discards what the previous write left beyond that
        // point.
        if (ftruncate(fd, 46) != 0) state.SkipWithError("ftruncate");
        if (wave.Write_Tail_Wave(fd, records.data(), &tail, 0, 0, 1) != 0)
            state.SkipWithError("Write_Tail_Wave failed");
    }
    long after = kado_bench::allocations();
    close(fd);
    state.SetItemsProcessed(state.iterations() * segments);
    state.counters["allocs_per_call"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
    state.counters["tail_bytes"] = tail;
}
BENCHMARK(BM_WriteTailWave)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
