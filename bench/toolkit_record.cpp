// Cost of formatting one typed toolkit record.
#include <benchmark/benchmark.h>

#include "tlk.h"
#include "tlk_capture.h"

// The five typed arguments are built once before the loop, so each timed pass covers only
// format_record filling the format's five conversions from them; DoNotOptimize stops the compiler
// from discarding the unused result.
static void BM_FormatTypedRecord(benchmark::State& state)
{
    std::vector<tlk::Arg> args = {{TLK_TYPE_TEXT, 0, 0, "ASR"},
                                  {TLK_TYPE_TEXT, 0, 0, "ENG"},
                                  {TLK_TYPE_TEXT, 0, 0, "session"},
                                  {TLK_TYPE_INT, 17, 0, ""},
                                  {TLK_TYPE_TEXT, 0, 0, "a line of the engine log"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tlk::format_record("#%s%s# %s[seq=%d] %s", args));
    }
}
BENCHMARK(BM_FormatTypedRecord);
