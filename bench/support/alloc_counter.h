// Counts the heap allocations a benchmark makes: every program in bench/
// links replacements of the global allocation functions that bump one
// counter.  Read it before and after the measured part.
#ifndef KADO_BENCH_ALLOC_COUNTER_H
#define KADO_BENCH_ALLOC_COUNTER_H

namespace kado_bench {

// Allocations made through operator new (all forms) since the start.
long allocations();

}  // namespace kado_bench

#endif
