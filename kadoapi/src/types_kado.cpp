/*
 * Counts types_kadoInit constructions less destructions, and ends the process on a failed
 * assertion after printing its place and expression.
 */
#include "types_kado.h"

#include <cstdio>
#include <cstdlib>

namespace Kado {

int types_kadoInit::ctyInitM = 0;

types_kadoInit::types_kadoInit() { ++ctyInitM; }

types_kadoInit::~types_kadoInit() { --ctyInitM; }

void AssertFailG(char const* expr, char const* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Kado
