// The bits of a search element's lexeme flags (sel::flags) that the
// decoder's units test, and the tests on one element they share.
#pragma once

#include <cstdint>

#include "search_pools.h"

namespace Kado {

constexpr uint32_t kSelContext = 0x80000000u;      // context or boundary element
constexpr uint32_t kSelMumble = 0x20000000u;       // mumble
constexpr uint32_t kSelSilenceLike = 0x10000000u;  // silence, or a word taken as one
constexpr uint32_t kSelImplicit = 0x00800000u;     // implicit word

inline bool SilenceLike(sel const* e) { return (e->flags & kSelSilenceLike) != 0; }
inline bool RootOrFirm(sel const* e) { return e->mark == kRootMark; }
// The boundary time of the stack of e's parent: where e's word starts.
inline int32_t ParentBoundary(sel const* e)
{
    if (!e->parent) return 0;
    return e->parent->stk ? e->parent->stk->bndy.time : e->parent->time;
}

}  // namespace Kado
