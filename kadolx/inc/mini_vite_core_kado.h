// MiniViteCore: the garbage mini-search.  A small Viterbi beam search over a
// grammar's garbage sub-graph (the mini graph), run beside the grammar's core:
// a path of the grammar that takes a garbage-entry arc continues here for as
// many frames as the garbage lasts, and comes back to the core when it
// reaches the mini graph's first final state.
//
// It shares the core's search space, frame step and null closure, its page
// table, trace arena and running best scores, and writes no trace records:
// the record a path entered with travels unchanged along every garbage path.
#ifndef KADO_MINI_VITE_CORE_KADO_H
#define KADO_MINI_VITE_CORE_KADO_H

#include <cstdint>

#include "ViteCore.h"

namespace Kado {

class MiniViteCore : public ViteSearchBase {
public:
    MiniViteCore();
    ~MiniViteCore();

    // Defaults, parameters, links to the core's shared record and logger, the
    // transition tables of acModel, and the search space over graph; 1, or 0
    // when the acoustic model has no transition tables (the core refuses such
    // a model before it makes a mini-search).
    int init(ParamSet const& params, AcModelItf<float>* acModel, ViteCoreShareData& share,
             Logger& logger, ArcGraph* graph);
    // Reads "mini_max_active_states", "mini_max_beam_size", "debug_level",
    // "word_beam" and "entry_score"; absent keys keep their values.  The rank
    // limit is at least 20.  1.
    int set_params(ParamSet const& params);
    // Takes the mini graph, sizes the lists and makes them; 1.
    int load_vocab(ArcGraph* graph);
    // Empties the lists: the mini-search is idle until connect.
    void start_utterance();
    // Starts or refreshes the garbage path at the mini graph's start state
    // with record, scored by the record's score plus the entry score.
    void connect(TraceBackStruct* record);
    // One frame step; 0.  An idle mini-search does nothing.
    int AdvanceFrame(ObsModelItf<float>* obs, int frame);
    // The first null entry at the mini graph's first final state: its score
    // and record, and true; false when there is none.
    bool get_final(float& score, TraceBackStruct*& record);
    // Releases the lists and forgets the graph's counts.
    void delete_vocab();

    float miniEntryScoreM;  // "entry_score": added to an entering record's score
};

}  // namespace Kado

#endif
