// The stack decoder as a search module on a scripted rank stream: one
// utterance (silence, two words, silence; 62 frames of four labels) fed
// frame by frame, process_frames after every frame, then the result.
// Reported: time per frame, allocations per frame inside process_frames
// once the decoder has run one utterance, the frames between the last
// speech label and the result being ready, and the growth of the resident
// set over 1,000 utterances.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "basic_search_result.h"
#include "dc_send.h"
#include "stack_decoder_world.h"

namespace {

struct Frame {
    std::vector<short> labels;
    uint32_t status;
};

std::vector<Frame> Utterance()
{
    std::vector<Frame> out;
    auto push = [&](int16_t top, uint32_t status) {
        std::vector<short> l(4);
        l[0] = top;
        for (int k = 1; k < 4; ++k)
            l[size_t(k)] = kado_test::AlloarcOfArc(3 + k - 1);
        out.push_back({l, status});
    };
    for (int i = 0; i < 10; ++i)
        push(kado_test::AlloarcOfArc(i % 3), Kado::dataSilenceE);
    for (int p : {5, 4, 6, 5})  // "w7", "w13"
        for (int16_t a : kado_test::AlloarcsOf({p}))
            push(a, Kado::dataOkE);
    for (int i = 0; i < 40; ++i)
        push(kado_test::AlloarcOfArc(i % 3), i < 4 ? Kado::dataOkE : Kado::dataSilenceE);
    return out;
}
constexpr int kLastSpeech = 21;

long ResidentKb()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0, resident = 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * 4;
}

struct Bench {
    Bench()
    {
        Kado::ParamSet extra;
        extra.insert("DC-Interphrase-Silence", "~SIL");
        w.reset(new kado_test::StackDecoderWorld(extra));
        ok = w->init() && w->defineWords(1);
    }
    // One utterance: whether it ended with the two words.  allocs receives
    // the allocations inside process_frames, latency the frames pushed
    // after the last speech label before the result was ready.
    bool run(long& allocs, int& latency)
    {
        w->stream.~RankStream();
        new (&w->stream) kado_test::RankStream(kado_test::kMatcherLabels);
        if (!w->decoder->open_segment(Kado::ParamSet())) return false;
        allocs = 0;
        latency = -1;
        int rc = 0;
        for (size_t i = 0; i < frames.size() && rc == 0; ++i) {
            w->stream.buffer().push_frame(frames[i].labels.data(), 4,
                                          Kado::DataStatus(frames[i].status), false);
            if (i + 1 == frames.size()) w->stream.end();
            long const before = kado_bench::allocations();
            rc = w->decoder->process_frames(0, false);
            allocs += kado_bench::allocations() - before;
            if (latency < 0 && w->decoder->direct().delivery()->result_ready)
                latency = int(i) - kLastSpeech;
        }
        if (rc == 0) {
            w->stream.end();
            rc = w->decoder->process_frames(0, false);
        }
        w->decoder->get_result(result, 10);
        return rc == -1 && result.get_hyp_count() > 0;
    }

    std::vector<Frame> frames = Utterance();
    std::unique_ptr<kado_test::StackDecoderWorld> w;
    Kado::BasicSearchResult<float> result;
    bool ok = false;
};

void BM_ScriptedUtterance(benchmark::State& state)
{
    Bench b;
    if (!b.ok) {
        state.SkipWithError("the decoder did not initialise");
        return;
    }
    long allocs = 0;
    int latency = 0;
    b.run(allocs, latency);  // warm-up
    long total = 0;
    long utterances = 0;
    bool good = true;
    for (auto _ : state) {
        good = b.run(allocs, latency) && good;
        total += allocs;
        ++utterances;
    }
    if (!good) state.SkipWithError("an utterance was not recognised");
    int64_t const frames = int64_t(b.frames.size()) * utterances;
    state.SetItemsProcessed(frames);
    state.counters["allocs_per_frame"] = double(total) / double(frames);
    state.counters["latency_frames"] = latency;
    state.counters["ns_per_frame"] = benchmark::Counter(
        double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScriptedUtterance)->Unit(benchmark::kMicrosecond);

// The resident set before and after 1,000 utterances (after one warm-up).
void BM_ResidentOverThousandUtterances(benchmark::State& state)
{
    Bench b;
    if (!b.ok) {
        state.SkipWithError("the decoder did not initialise");
        return;
    }
    long allocs = 0;
    int latency = 0;
    for (int i = 0; i < 20; ++i)
        b.run(allocs, latency);
    long growth = 0;
    for (auto _ : state) {
        long const before = ResidentKb();
        for (int i = 0; i < 1000; ++i)
            b.run(allocs, latency);
        growth = ResidentKb() - before;
    }
    state.counters["rss_growth_kb"] = double(growth);
}
BENCHMARK(BM_ResidentOverThousandUtterances)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
