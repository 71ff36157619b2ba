// The stack search's records and their pools.
//
// A sel is one scored word hypothesis (or non-acoustic path element) ending
// at a label time and linked to the element it extends; the sels ending at
// one time form a stack, best first; the stacks of an utterance form a list
// from the decoder's stack_head, latest first.  Each stack carries the bndy
// from which the words extending its best element are matched.  The decoder
// top holds one pathx (the paths chosen for extension) and one ctext (the
// two context words that seed an utterance).
//
// sels and stacks come from the pools of one decoder (SearchPools, a member
// of its context): free lists over chunked stores that are rewound at every
// segment start.  An element's nchild counts its children in the stacks, so
// pruning never releases an element that has any.
#ifndef KADO_STACK_SEARCH_POOLS_H
#define KADO_STACK_SEARCH_POOLS_H

#include <cstdint>

#include "chunked_store.h"
#include "decoder_params.h"

namespace Kado {

struct sel;
struct stack;

// The root elements' mark: never below the decoder's free mark.
constexpr int32_t kRootMark = 0x7fffffff;
// The baseform of mumble candidates.
constexpr int32_t kMumbleBaseform = 0x7fffffff;

// Frames of a boundary window.
constexpr int kBoundaryFrames = 100;

struct bndy {
    int16_t kind;                     // 1 when the boundary lies in silence, else 0
    int16_t count;                    // frames of the window, 1 .. 100
    int32_t first;                    // first frame of the window
    int32_t time;                     // boundary time
    int16_t values[kBoundaryFrames];  // score of each window frame
};

struct sel {
    sel* next;    // next element of the stack (or of the free list)
    sel* parent;  // the element this one extends; null only for the first root
    stack* stk;   // the stack it was inserted into
    int32_t id;   // serial number since the last pool reset, from 1
    int32_t time;
    int32_t word;
    int32_t bsf;     // baseform; -1 none; kMumbleBaseform for mumble candidates
    uint32_t flags;  // lexeme flags (bit 31 context/boundary, 30 transparent, ...)
    int32_t mark;    // pathx index while a candidate; 0 inserted; kRootMark roots
    int32_t iter;
    int32_t lik;
    int32_t dm;
    int32_t dmsum;
    int16_t lm;
    int16_t fm;
    int16_t nchild;  // -1 open, 0 extended without living child, n > 0 children
    int16_t nbmark;
    int32_t start;
    int32_t lmstate;  // -1 on allocation
    int32_t wscore;
    int32_t nullmark;  // grammar tag; 0 on allocation
    sel* pending;      // pending continuation; null on allocation
    int16_t voc;
    int16_t xflags;
    uint32_t en;
    int32_t aux;
    int16_t scored;
    int16_t dup;
};

struct stack {
    stack* next;  // next (earlier) stack, or of the free list
    sel* sels;    // best element first; null when empty
    int32_t time;
    int32_t env;  // envelope value; 0x7fffffff outside the envelope
    struct bndy bndy;
};

struct pathx {
    int32_t time;
    struct stack* stack;
    sel** paths;
    int32_t mumble;
    int16_t* origin;
    int16_t count;
    int16_t capacity;
    int16_t first_added;
    int16_t after_fetch;
    int16_t before_implicit;
};

// Appends e to the paths with its origin, growing paths and origin by 10
// entries when full (20 at first); the new path's index, or -1 when the
// 16-bit count is exhausted.
int pathx_append(pathx& p, sel* e, int16_t origin);
// Releases paths and origin and empties the record.
void pathx_release(pathx& p);

struct ctext {
    int32_t lmstate;
    int16_t voc[2];
    int32_t word[2];
    uint32_t flags[2];
};

// The pools of one decoder: a sel store with its first block of 600, a
// stack store with its first block of 300, their free lists and counters.
class SearchPools {
public:
    static constexpr int kFirstSels = 600;
    static constexpr int kFirstStacks = 300;

    SearchPools() : sel_list(kFirstSels), stack_list(kFirstStacks) {}
    SearchPools(SearchPools const&) = delete;
    SearchPools& operator=(SearchPools const&) = delete;

    ChunkedStore<sel> sel_list;
    ChunkedStore<stack> stack_list;
    sel* sel_freelist = nullptr;
    stack* stack_freelist = nullptr;
    int32_t allocd_sels = 0;
    int32_t freed_sels = 0;
    int32_t allocd_stks = 0;
    int32_t freed_stks = 0;
};

// A sel with every field zero, then id = allocd_sels after counting it,
// lmstate -1, nullmark 0 and pending null.  The second argument only
// selects the type.
sel* dc_new(SearchPools& pools, sel*);
// A stack with every field zero.
stack* dc_new(SearchPools& pools, stack*);
// Pushes the record on its free list and counts it.  Neither unlinks it
// nor touches its parent: the caller does that first.
void dc_delete(SearchPools& pools, sel* element);
void dc_delete(SearchPools& pools, stack* record);
// Resets both pools: counters zero, stores rewound, free lists empty.
void dc_delete(SearchPools& pools, deco_parms_struct*);
// Clears deco's free_from; with from null resets the pools and empties
// stack_head.  Otherwise walks from `from` to earlier stacks releasing
// every element whose mark is below deco's free_mark and that has no child
// (the parent's nchild lowered first), and every stack left empty other
// than `from` itself and deco's dawn.
void dc_free(SearchPools& pools, stack* from, deco_parms_struct* deco, reco_parms* reco);

}  // namespace Kado

#endif
