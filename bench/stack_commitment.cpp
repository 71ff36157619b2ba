// Phrase commitment of the stack search: the n-best list of a delivered
// phrase, building the search result, firm-up and whole deliveries.
//
// Compute_Alternates: a command-like scene whose last ten stacks hold 150
// open path ends over nine earlier levels of five elements (random words,
// so most paths are distinct sequences); counters: elements visited per
// call, alternates listed.  getResult: a delivery of 1, 10 or 100
// hypotheses of ten words each.  dc_firmup: 50 paths whose silence has
// reached the command time-out but not the text time-out, so every call
// scores all candidates and commits nothing; and the same paths past the
// text time-out, each call on a fresh scene committing the best one (the
// scene's making not timed).  Delivery: firm-mode
// deliveries of one new word each along a growing path (with pruning and
// beheading), each followed by getResult; allocations per delivery after
// warm-up.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "basic_search_result.h"
#include "dc_firmup.h"
#include "dc_insel.h"
#include "dc_nbest.h"
#include "dc_print.h"
#include "dc_send.h"
#include "param_set_kado.h"
#include "scripted_complete.h"
#include "search_scene.h"

namespace {

using Kado::sel;

// Builds small decoder states by hand and times the steps that turn open search paths into a
// delivered result. A scene owns the decoder parameters, the pools and the inserter, and the
// objects under test are attached to it by address, so the scene has to outlive them. Each
// benchmark first registers a vocabulary, then initialises its objects, then grows paths by
// inserting words under a parent. Allocation counts are read around the measured calls only, so
// building a scene does not show up in them.
std::vector<std::string> Words(int n)
{
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back("w" + std::to_string(i));
    return out;
}

struct Scene : kado_test::SearchScene {
    Scene() : insel(&decoder.deco, &decoder.reco, &pools)
    {
        insel.Initialize(nullptr, &vocabs);
        decoder.reco.lm_weight2 = 256;
        decoder.reco.dm_weight2 = 64;
        decoder.reco.envelope_delta = 896;
        decoder.reco.firmup_k1 = -100;
        decoder.reco.firmup_k2 = 35;
        decoder.reco.firmup_k3 = -100;
        decoder.reco.command_advantage = 2;
        decoder.reco.confidence_weight = 1.0f;
        // The three time-outs are spaced so that the length of a trailing silence picks the case.
        // A silence of 45 lies past the command time-out but short of the text one, and a silence
        // of 65 is past all three.
        decoder.deco.unambiguous_timeout = 20;
        decoder.deco.command_timeout = 40;
        decoder.deco.text_timeout = 60;
    }
    // Makes an element and inserts it under parent. Returns null when the insertion is refused;
    // the element has then gone back to the pool, so callers that can meet a refusal have to test
    // the result.
    sel* word(int32_t time, int w, int voc, int32_t lik, sel* parent)
    {
        sel* e = newSel(time, w, voc, lik);
        // A running number gives each element of a scene its own lmstate and dmsum, so no two
        // agree in them.
        e->lmstate = ++serial;
        e->dmsum = serial;
        e->iter = 1;
        if (!insel.dc_insel(e, parent)) {
            Kado::dc_delete(pools, e);
            return nullptr;
        }
        // e->stk may be used only once the insertion has succeeded. This sets the stack's boundary
        // to the time at which its words end.
        e->stk->bndy.time = time;
        return e;
    }
    Kado::DC_Insel insel;
    int32_t serial = 0;
};

void BM_ComputeAlternates(benchmark::State& state)
{
    Scene scene;
    int const voc = scene.vocabulary(Words(50));
    Kado::ParamSet params;
    kado_test::ScriptedComplete lm;
    Kado::DC_Nbest nbest(params, &scene.decoder.deco, &scene.decoder.reco);
    nbest.Initialize(nullptr, &scene.vocabs, &lm);
    nbest.setDepth(int(state.range(0)));
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pick(0, 4), wordOf(1, 50), noise(0, 400);
    // Starts with the root alone, so all words of the first level hang from it. Later parents are
    // picked at random, with a modulo because a level may hold fewer than five after refusals.
    std::vector<sel*> level{scene.root};
    for (int t = 10; t <= 90; t += 10) {
        std::vector<sel*> next;
        for (int k = 0; k < 5; ++k)
            if (sel* e = scene.word(t, wordOf(random), voc, -100 * t - noise(random),
                                    level[size_t(pick(random)) % level.size()]))
                next.push_back(e);
        level = next;
    }
    // Ten stacks of fifteen words give the 150 path ends. The 500 taken off all but the first word
    // at time 100 makes that one the best there: it lies between -10000 and -10400, the others
    // between -10500 and -10900.
    for (int t = 91; t <= 100; ++t)
        for (int k = 0; k < 15; ++k)
            scene.word(t, wordOf(random), voc,
                       -100 * t - noise(random) - (t == 100 && k == 0 ? 0 : 500),
                       level[size_t(pick(random)) % level.size()]);
    sel* best = scene.stackAt(100)->sels;
    // One call before the count starts, so that what only a first call allocates stays out of the
    // average.
    nbest.Compute_Alternates(best);
    long const before = kado_bench::allocations();
    long calls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nbest.Compute_Alternates(best));
        ++calls;
    }
    long const made = kado_bench::allocations() - before;
    state.counters["visited"] = nbest.visits;
    state.counters["alternates"] = nbest.used - 1;
    state.counters["allocs_per_call"] = double(made) / double(calls ? calls : 1);
}
BENCHMARK(BM_ComputeAlternates)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_GetResult(benchmark::State& state)
{
    Scene scene;
    int const voc = scene.vocabulary(Words(20));
    // The vocabulary is renamed to the same "7" that the word records carry as vocname.
    scene.rename(voc, "7");
    Kado::DeliveryRecords records;
    Kado::DC_Send send(&scene.decoder.deco, &scene.decoder.reco, &scene.pools, records);
    int const hyps = int(state.range(0));
    Kado::_SM_EVENT_WORD record = {};
    record.vocname = "7";
    record.spelling = "w3";
    record.soundslike = "";
    // Ten adjoining words of ten time units each: word 3 runs from 30 to 39.
    for (int i = 0; i < 10; ++i) {
        record.start = 10 * i;
        record.end = 10 * i + 9;
        record.token = i;
        send.top_words.append(record);
    }
    // The best hypothesis has its words in top_words, so its range in msg_words is empty, from 0
    // to 0. Hypothesis h then ends at entry h + 1, which holds 10 * h: the first alternate covers
    // words 0 to 9, the second 10 to 19.
    send.hyp_ends.append(0);
    send.hyp_ends.append(0);
    send.hyp_scores.append(80);
    // Each alternate repeats the last record ten times. The integer division makes scores fall by
    // one every second hypothesis: 80 for h = 1, 79 for 2 and 3, and 31 for 99.
    for (int h = 1; h < hyps; ++h) {
        for (int i = 0; i < 10; ++i)
            send.msg_words.append(record);
        send.hyp_ends.append(send.msg_words.count);
        send.hyp_scores.append(80 - h / 2);
    }
    Kado::BasicSearchResult<float> result;
    // Fills the result once before counting; the same object is then reused by each timed call.
    send.getResult(result, 100);
    long const before = kado_bench::allocations();
    long calls = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(send.getResult(result, 100));
        ++calls;
    }
    long const made = kado_bench::allocations() - before;
    state.counters["allocs_per_call"] = double(made) / double(calls ? calls : 1);
}
BENCHMARK(BM_GetResult)->Arg(1)->Arg(10)->Arg(100);

void BM_FirmupOn50Paths(benchmark::State& state)
{
    Scene scene;
    int const text = scene.vocabulary(Words(50), 0x41);
    Kado::Logger logger("stack");
    Kado::DC_Print print(&scene.decoder.deco, &scene.decoder.reco, &logger);
    print.Initialize(&scene.vocabs);
    kado_test::ScriptedComplete lm;
    Kado::ParamSet params;
    Kado::DeliveryRecords records;
    Kado::FirmupCandidates cand;
    Kado::pathx px{};
    Kado::DC_Send send(&scene.decoder.deco, &scene.decoder.reco, &scene.pools, records);
    send.Initialize(nullptr, &scene.vocabs, &print, &logger, &px, -1, &lm, params);
    Kado::DC_Firmup firmup(&scene.decoder.deco, &scene.decoder.reco, &scene.pools, cand);
    firmup.Initialize(&scene.vocabs, &lm, nullptr, &scene.insel, &send, &logger, &print);
    // 50 words ending at 100, each followed by a silence up to 145.
    for (int k = 0; k < 50; ++k) {
        // Scores fall by 10 per path, from -10000 to -10490, and the silence repeats its word's
        // score, so the ranking stays the same.
        sel* w = scene.word(100, 1 + k, text, -10000 - 10 * k, scene.root);
        sel* s = scene.word(145, 0, text, -10000 - 10 * k, w);
        s->flags = 0x10000000u;
        Kado::pathx_append(px, s, 0);
    }
    px.time = 145;
    px.stack = scene.stackAt(145);
    long calls = 0;
    long const before = kado_bench::allocations();
    // Sums what the calls return. A value other than 0 would mean that paths were committed and
    // that later calls no longer saw the same scene.
    int committed = 0;
    for (auto _ : state) {
        committed += firmup.dc_firmup(&px, 0, 0);
        ++calls;
    }
    long const made = kado_bench::allocations() - before;
    state.counters["committed"] = committed;
    state.counters["allocs_per_call"] = double(made) / double(calls ? calls : 1);
    // Nothing else here releases px, so this has to stay after the last firm-up that reads it.
    Kado::pathx_release(px);
}
BENCHMARK(BM_FirmupOn50Paths);

// The scene of one committing firm-up: 50 text paths whose silence has
// passed the text time-out.
struct CommitScene {
    CommitScene()
        : print(&scene.decoder.deco, &scene.decoder.reco, &logger),
          send(&scene.decoder.deco, &scene.decoder.reco, &scene.pools, records),
          firmup(&scene.decoder.deco, &scene.decoder.reco, &scene.pools, cand)
    {
        int const text = scene.vocabulary(Words(50), 0x41);
        print.Initialize(&scene.vocabs);
        send.Initialize(nullptr, &scene.vocabs, &print, &logger, &px, -1, &lm, params);
        // Decoding is started and an empty send made before the paths exist, because the firm-up
        // will deliver its commitment through this same object.
        send.Start_Decoding();
        send.dc_send();
        firmup.Initialize(&scene.vocabs, &lm, nullptr, &scene.insel, &send, &logger, &print);
        for (int k = 0; k < 50; ++k) {
            sel* w = scene.word(100, 1 + k, text, -10000 - 10 * k, scene.root);
            // The silence lasts 65 units, from 100 to 165, which is past the text time-out of 60.
            sel* s = scene.word(165, 0, text, -10000 - 10 * k, w);
            s->flags = 0x10000000u;
            Kado::pathx_append(px, s, 0);
        }
        px.time = 165;
        px.stack = scene.stackAt(165);
    }
    ~CommitScene() { Kado::pathx_release(px); }

    // The order of the members matters: print, send and firmup are constructed with addresses of
    // scene, logger, records and cand, so those come first and are destroyed last.
    Scene scene;
    Kado::Logger logger{"stack"};
    Kado::DC_Print print;
    kado_test::ScriptedComplete lm;
    Kado::ParamSet params;
    Kado::DeliveryRecords records;
    Kado::FirmupCandidates cand;
    Kado::pathx px{};
    Kado::DC_Send send;
    Kado::DC_Firmup firmup;
};

void BM_FirmupCommit(benchmark::State& state)
{
    long calls = 0;
    long allocations = 0;
    int committed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A commitment changes the scene, so each call needs a new one. It lives on the heap so
        // that reset() can tear it down while the clock is stopped.
        std::unique_ptr<CommitScene> c(new CommitScene);
        state.ResumeTiming();
        long const before = kado_bench::allocations();
        committed += c->firmup.dc_firmup(&c->px, 0, 0);
        allocations += kado_bench::allocations() - before;
        ++calls;
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
    // An average per call, unlike the running total of the benchmark without commitment.
    state.counters["committed"] = double(committed) / double(calls ? calls : 1);
    state.counters["allocs_per_call"] = double(allocations) / double(calls ? calls : 1);
}
BENCHMARK(BM_FirmupCommit);

void BM_Delivery(benchmark::State& state)
{
    Scene scene;
    int const text = scene.vocabulary(Words(20), 0x41);
    Kado::Logger logger("stack");
    Kado::DC_Print print(&scene.decoder.deco, &scene.decoder.reco, &logger);
    print.Initialize(&scene.vocabs);
    kado_test::ScriptedComplete lm;
    Kado::ParamSet params;
    Kado::DeliveryRecords records;
    Kado::pathx px{};
    Kado::DC_Send send(&scene.decoder.deco, &scene.decoder.reco, &scene.pools, records);
    send.Initialize(nullptr, &scene.vocabs, &print, &logger, &px, -1, &lm, params);
    send.Start_Decoding();
    send.dc_send();
    Kado::BasicSearchResult<float> result;
    sel* firm = scene.root;
    int32_t t = 0;
    // One step of the growing path: adds a word and a weaker rival under the last delivered word,
    // delivers the first and reads the result. A null pointer means warm-up, where allocations are
    // not recorded.
    auto once = [&](long* allocs) {
        t += 10;
        // Word numbers cycle through 1 to 20: time 10 gives word 2, time 190 word 20 and time 200
        // word 1. The rival is shifted by 7 in the same cycle, so it is always a different word,
        // and it scores 300 less.
        sel* w = scene.word(t, 1 + t / 10 % 20, text, -100 * t, firm);
        // A rival ending at the same time, as the search leaves them.
        scene.word(t, 1 + (t / 10 + 7) % 20, text, -100 * t - 300, firm);
        // Taken after both insertions, so the count covers only the delivery and the reading of
        // its result.
        long const before = kado_bench::allocations();
        send.dc_send(w, 1, 0.0f);
        send.getResult(result, 10);
        if (allocs) *allocs += kado_bench::allocations() - before;
        // The next step hangs its words here, so each delivery extends the path just committed.
        firm = w;
    };
    // 200 untimed deliveries take the path to time 2000, and the timed ones go on from there, so
    // early growth of pools and buffers is left out of the average.
    for (int i = 0; i < 200; ++i)
        once(nullptr);
    long allocs = 0;
    long calls = 0;
    for (auto _ : state) {
        once(&allocs);
        ++calls;
    }
    state.counters["allocs_per_delivery"] = double(allocs) / double(calls ? calls : 1);
}
BENCHMARK(BM_Delivery);

}  // namespace
