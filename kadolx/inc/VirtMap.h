// VirtMap: the paged map from a graph state to its position in the list
// being built, shared by every Viterbi search of one grammar search.  A page
// holds the slots of 64 consecutive states and is taken from a pool the
// first time one of its states is registered in a pass; the reset at the end
// of the pass gives the pages back.  A slot holds 0 for "no entry" and
// position + 1 otherwise, so an entry at position 0 is found like any other.
#ifndef KADO_VIRTMAP_H
#define KADO_VIRTMAP_H

#include <cstdint>

namespace Kado {

// The slot of a state: 0, or its list position plus one.
typedef uint32_t VirtMapSlot;

// One page: the slots of 64 consecutive states.
struct VirtMapType {
    VirtMapSlot slot[64];
};

class VirtMap {
public:
    static constexpr uint32_t kPageBits = 6;
    static constexpr uint32_t kPageSize = 1u << kPageBits;

    VirtMap();
    VirtMap(VirtMap const&) = delete;
    VirtMap& operator=(VirtMap const&) = delete;
    ~VirtMap();

    // Makes room for states 0 .. states - 1: (states / 64 + 1) page indices.
    // A table that is large enough already is kept as it is; a larger one
    // replaces it (every pool page is given back).
    void reserve_states(int64_t states);

    // The page of a page index below capacity(); taken from the pool (or
    // newly made, all zeros) when the index has none in this pass.
    VirtMapType* page(unsigned long n)
    {
        VirtMapType* p = tableM[n];
        return p ? p : take_page(n);
    }
    // The slot of a state.
    VirtMapSlot& slot(uint32_t state)
    {
        return page(state >> kPageBits)->slot[state & (kPageSize - 1)];
    }
    // The position registered for a state, or -1.
    int64_t find(uint32_t state) { return int64_t(slot(state)) - 1; }
    void set(uint32_t state, uint32_t position) { slot(state) = position + 1; }
    void clear(uint32_t state) { slot(state) = 0; }

    // End of a pass: every page index back to "no page", the pages back to
    // the pool; their slots must all be 0 again.  Returns the highest page
    // index handed out in the pass.
    uint32_t reset();

    uint32_t capacity() const { return capacityM; }
    uint32_t allocated() const { return allocatedM; }
    uint32_t used() const { return usedM; }
    uint32_t peak_page() const { return peakPageM; }

private:
    VirtMapType* take_page(unsigned long n);
    void release();

    VirtMapType** poolM;   // every page made, in order of making
    VirtMapType** tableM;  // page index -> page of this pass, or null
    uint32_t usedM;        // pool pages handed out since the last reset
    uint32_t allocatedM;   // pages in the pool
    uint32_t maxPageM;     // highest page index handed out since the last reset
    uint32_t peakPageM;    // highest maxPageM seen at a reset
    uint32_t capacityM;    // length of both arrays
};

}  // namespace Kado

#endif
