/*
 * Answers questions about recorded traces from the core and its graph: which traces a frame holds,
 * what a lexeme spells, where a lexeme leads and what a final state costs. A frame's first trace
 * and its count give the half-open range that begin and end return. Lexeme ids are checked against
 * the graph's epsilon lexeme before the vocabulary is indexed, because ids from epsilon upwards
 * must not reach it.
 */
#include "trace_container.h"

namespace Kado {

TraceRecordIterator TraceRecordContainer::begin(int frame)
{
    KADO_ASSERT(frame < coreM->frameTraceCountM.size());
    if (frame < 0 || frame >= coreM->frameTraceCountM.size()) return nullptr;
    // An empty frame gives null here and in end, so a loop from begin to end runs zero times.
    if (coreM->frameTraceCountM[frame] < 1) return nullptr;
    return coreM->frameFirstTraceM[frame];
}

TraceRecordIterator TraceRecordContainer::end(int frame)
{
    KADO_ASSERT(frame < coreM->frameTraceCountM.size());
    if (frame < 0 || frame >= coreM->frameTraceCountM.size()) return nullptr;
    long const count = coreM->frameTraceCountM[frame];
    if (count <= 0) return nullptr;
    // Relies on a frame's traces lying next to each other: with a count of 3 the range covers
    // first, first + 1 and first + 2.
    return coreM->frameFirstTraceM[frame] + count;
}

// Gives -1 when no frame is recorded; build_lattice stops at any value up to 0.
int TraceRecordContainer::get_max_time() const { return coreM->frameTraceCountM.size() - 1; }

int TraceRecordContainer::traces_per_frame() const
{
    int32_t const n = coreM->frameTraceCountM.size();
    if (n <= 0) return 0;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sum += double(coreM->frameTraceCountM[i]);
    // The mean is truncated: counts 3, 4 and 4 give 3.
    return int(sum / n);
}

bool TraceRecordContainer::is_epsilon(long lexeme) const
{
    return lexeme == coreM->graphM->epsilon_lexeme();
}

bool TraceRecordContainer::is_transparent(long lexeme) const
{
    int32_t const epsilon = coreM->graphM->epsilon_lexeme();
    if (lexeme == epsilon) return true;
    if (lexeme < 0 || lexeme > epsilon) return false;
    return coreM->graphM->lexvocab()->is_transparent(int32_t(lexeme));
}

long TraceRecordContainer::lexeme2word(long lexeme) const
{
    if (lexeme < 0 || lexeme >= coreM->graphM->epsilon_lexeme()) return -1;
    return coreM->graphM->lexvocab()->spelling_offset(int32_t(lexeme));
}

long TraceRecordContainer::lexeme2baseformid(long lexeme) const
{
    if (lexeme < 0 || lexeme >= coreM->graphM->epsilon_lexeme()) return -1;
    return coreM->graphM->lexvocab()->baseform_index(int32_t(lexeme));
}

int TraceRecordContainer::get_baseform(long lexeme, short const** out) const
{
    long const b = lexeme2baseformid(lexeme);
    if (b < 0) {
        *out = nullptr;
        return 0;
    }
    LexVocabAPI const* vocab = coreM->graphM->lexvocab();
    *out = reinterpret_cast<short const*>(vocab->baseform_units(int32_t(b)) + 2);
    return vocab->baseform_length(int32_t(b));
}

char const* TraceRecordContainer::spelling_of_word(long word) const
{
    if (word == -1) return "<epsilon>";
    LexVocabAPI const* vocab = coreM->graphM->lexvocab();
    _LVHeader const& h = vocab->header();
    // The sum is taken in 64 bits so that two large lengths cannot overflow.
    if (word < 0 || word >= int64_t(h.spellingLength) + h.externLength) return "?";
    return vocab->spelling(int32_t(word));
}

char const* TraceRecordContainer::spelling_of_lexeme(long lexeme)
{
    return coreM->graphM->spelling_of_lexeme(int(lexeme));
}

int TraceRecordContainer::find_forward_lexeme(long lexeme, long state, long& next,
                                              float& cost) const
{
    // A local copy bridges long and int32_t; next is written back only on success, so a failed
    // lookup leaves the caller's value alone.
    int32_t n = int32_t(next);
    if (state < 0 || !coreM->graphM->is_null_state(int32_t(state))) return 0;
    int const found = coreM->graphM->find_forward_lexeme(int32_t(lexeme), int32_t(state), n, cost);
    if (found) next = n;
    return found;
}

float TraceRecordContainer::final_cost(TraceRecordIterator& record) const
{
    int32_t const f = coreM->graphM->find_final_state(record->state);
    // The lattice builder tests this value for exact equality with its own kNoScoreS, so the two
    // constants must stay equal.
    if (f < 0) return ViteSearchBase::kNoScore;
    return coreM->graphM->final_cost(f);
}

}  // namespace Kado
