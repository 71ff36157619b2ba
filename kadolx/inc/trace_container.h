// The read-only view of one Viterbi core's trace records that the lattice
// code reads: the records of a frame as a range over the contiguous run the
// core's trace pass filed for it, and the questions about lexemes, words,
// baseforms and final states, answered by the core's graph and vocabulary.
// Valid while the core's records are: until its next step or utterance
// start, or the rewinding of the trace arena.
#ifndef KADO_TRACE_CONTAINER_H
#define KADO_TRACE_CONTAINER_H

#include "ViteCore.h"

namespace Kado {

// Records of one frame lie consecutively: the iterator is advanced by one
// record and compared with the frame's end; null stands for a frame without
// records.
typedef TraceBackStruct* TraceRecordIterator;

class TraceRecordContainer {
public:
    explicit TraceRecordContainer(ViteCore* core) : coreM(core) {}

    // The first record of a frame (0: the utterance start, f + 1: the step of
    // frame f), and one past its last; both null for a frame without
    // records.  frame must be below get_max_time() + 1.
    TraceRecordIterator begin(int frame);
    TraceRecordIterator end(int frame);
    // Per-frame entries minus 1 (-1 without entries).
    int get_max_time() const;
    // Records per frame entry, truncated; 0 without entries.
    int traces_per_frame() const;

    bool is_epsilon(long lexeme) const;
    // The epsilon lexeme, or a word with its transparency flag set.
    bool is_transparent(long lexeme) const;
    // A word lexeme's word (its spelling offset); -1 for any other.
    long lexeme2word(long lexeme) const;
    // A word lexeme's baseform index; -1 for any other.
    long lexeme2baseformid(long lexeme) const;
    // The phone count of the lexeme's baseform, *out the phones after it;
    // 0 with *out null for a lexeme that is no word.
    int get_baseform(long lexeme, short const** out) const;
    // "<epsilon>" for -1, the word's spelling otherwise.
    char const* spelling_of_word(long word) const;
    char const* spelling_of_lexeme(long lexeme);
    int find_forward_lexeme(long lexeme, long state, long& next, float& cost) const;
    // The graph's final cost of the record's state; kNoScore when not final.
    float final_cost(TraceRecordIterator& record) const;

    ViteCore* core() const { return coreM; }

private:
    ViteCore* coreM;
};

}  // namespace Kado

#endif
