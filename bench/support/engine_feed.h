// One utterance through the engine as the recognition benchmarks measure
// it: packets of packet samples, each added and followed by a run until
// idle, then the end of data, a last run, the n-best result and the end of
// the segment.  The allocations of every packet after the first (which
// opens the segment) are added to running_allocations.
#ifndef KADO_BENCH_ENGINE_FEED_H
#define KADO_BENCH_ENGINE_FEED_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "basic_search_result.h"
#include "kadolx_engine.h"

namespace kado_bench {

// false when the engine refused a step; its error record says why.  A
// final run must answer end of data when end_of_data is set.
inline bool FeedUtterance(Kado::KadoLxEngine& engine, std::vector<int16_t> const& samples,
                          int packet, bool end_of_data, long& running_allocations)
{
    for (size_t at = 0; at < samples.size(); at += size_t(packet)) {
        int const count = int(std::min(samples.size() - at, size_t(packet)));
        long const before = allocations();
        if (!engine.addAudio(const_cast<int16_t*>(samples.data() + at), count, false) ||
            engine.run(Kado::runUntilIdleE) == Kado::statusErrE)
            return false;
        if (at > 0) running_allocations += allocations() - before;
    }
    Kado::BasicSearchResult<float> result;
    if (!engine.addAudio(nullptr, 0, false)) return false;
    int const last = engine.run(Kado::runUntilIdleE);
    if (last == Kado::statusErrE || (end_of_data && last != Kado::statusEofE)) return false;
    return engine.get_result(result, 5) && engine.stop(Kado::stopSegmentE);
}

}  // namespace kado_bench

#endif
