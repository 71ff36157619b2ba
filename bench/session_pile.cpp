// The session lookup of every initialisation and language load, over 1, 100
// and 1,000 piled sessions (each lookup walks to a different session, the
// last piled among them), and the naming of utterance files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "logfile.h"
#include "session_pile.h"

namespace {

// Fills a pile with distinct sessions, keeps the key strings of each, and then times lookups that
// reuse exactly those keys. The lookup call is also the one that creates sessions, so the same
// function serves set-up and measurement, and the pile's size is checked afterwards. A second
// benchmark needs no pile and times only the making of file names from one defined session.
struct Triple {
    std::string task, user, enrollment;
};

void BM_GetSession(benchmark::State& state)
{
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    const int piled = (int)state.range(0);
    SessionPile pile;
    std::vector<Triple> triples;
    for (int i = 0; i < piled; ++i) {
        // The user name alone makes each triple unique, while tasks repeat every seven: i = 8
        // gives task1, user8, enr01.
        Triple t{"task" + std::to_string(i % 7), "user" + std::to_string(i), "enr01"};
        Session* s = pile.get(t.task.c_str(), t.user.c_str(), t.enrollment.c_str());
        s->Define_Session(0, "En_US", t.user.c_str(), t.enrollment.c_str(), t.task.c_str(), nullptr,
                          nullptr, "/users/u", "/tasks", "/users/u/1", nullptr);
        triples.push_back(t);
    }
    // Drives the choice of key: with 100 sessions, 8 picks the last one, 9 picks index 9, and 100
    // wraps to index 0.
    size_t next = 0;
    long before = kado_bench::allocations();
    for (auto _ : state) {
        // Every 8th lookup is the last piled session, the longest walk.
        const Triple& t = (next & 7) == 0 ? triples.back() : triples[next % triples.size()];
        benchmark::DoNotOptimize(pile.get(t.task.c_str(), t.user.c_str(), t.enrollment.c_str()));
        ++next;
    }
    long after = kado_bench::allocations();
    // get() adds a session when it finds no match, so a changed count means that some iterations
    // timed a creation instead of a lookup.
    if (pile.count() != piled) state.SkipWithError("a lookup piled a new session");
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_lookup"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
}
BENCHMARK(BM_GetSession)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RecognitionName(benchmark::State& state)
{
    LoggerP->Set_Log_Level(0xffffffffu, 0);
    Session s;
    s.Define_Session(0, "En_US", "user1", "enr01", "task1", nullptr, nullptr, "/users/user1",
                     "/tasks", "/users/user1/3", nullptr);
    // Masked to 16 bits where it is used, so the numbers run from 0 to 65535 and then start again.
    int n = 0;
    long before = kado_bench::allocations();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.Recognition("pcm", n++ & 0xffff, nullptr));
    long after = kado_bench::allocations();
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_name"] =
        benchmark::Counter((double)(after - before) / (double)state.iterations());
}
BENCHMARK(BM_RecognitionName);

}  // namespace
