// Basic types shared by the whole recognition library: type tags, the
// always-on assertion and the static-initialisation counter of this header.
#ifndef KADO_TYPES_KADO_H
#define KADO_TYPES_KADO_H

#include <cstdint>

namespace Kado {

// Tags that select the element-by-element (TrueType) or the bulk (FalseType)
// form of the packing helpers.
struct TrueType {};
struct FalseType {};

// Stops the process after writing "file:line: Assertion `expr' failed." to
// standard error.  Used for programming errors; never compiled out.
[[noreturn]] void AssertFailG(char const* expr, char const* file, int line);

// Counter object: every source file that includes this header holds one
// file-static instance, so the first construction happens before any other
// static initialiser of such a file runs.
class types_kadoInit {
public:
    types_kadoInit();
    ~types_kadoInit();
    static int ctyInitM;
};

static types_kadoInit types_kadoInitS;

}  // namespace Kado

// The place in the source, for the error functions and for helpers that
// pass it on: "file, line".
#define KADO_HERE __FILE__, __LINE__

// Assertion that holds in every build type.
#define KADO_ASSERT(cond) ((cond) ? static_cast<void>(0) : ::Kado::AssertFailG(#cond, KADO_HERE))

#endif
