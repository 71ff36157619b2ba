// The state graph that forced alignment runs on, and the builder that makes
// it from the best hypothesis of a search result.
//
// A graph made by the builder is a left-to-right chain: one state per
// context-dependent unit (alloarc) of the hypothesis's words in spoken
// order, each with two arcs, the self-loop first and the forward arc second.
// The forward arc of the last state leads one past the end; the aligner
// takes such an arc as the exit and requires its source to be final.
#ifndef KADO_STATE_GRAPH_BUILDER_KADO_H
#define KADO_STATE_GRAPH_BUILDER_KADO_H

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "bsftrans_kado.h"
#include "dictionary_kado.h"
#include "error_kado.h"
#include "param_set_kado.h"
#include "trans_model_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

// One transition.
struct StateGraphArc {
    typedef float prob_type;

    int32_t iAux1M = -1;  // not used by the builder or the aligner
    int32_t iAux2M = -1;
    int32_t iAux3M = -1;
    prob_type weightM = -FLT_MAX;  // log transition probability
    int32_t destM = 0;             // the state the arc leads to

    prob_type get_weight() const { return weightM; }
    int get_dest() const { return destM; }
};
static_assert(sizeof(StateGraphArc) == 20, "five 32-bit fields");

// One state.
struct StateGraphState {
    int32_t iAux1M = -1;
    int32_t obsIdM = -1;  // the acoustic leaf scored for a frame spent here
    int32_t iAux2M = 0;
    float fAuxM = -FLT_MAX;
    uint8_t finalM = 0;  // 1: an alignment may end here
    KadoLx::vector<StateGraphArc> arcsM;
};

// Walks a state's arcs in their stored order.
template <class P>
class StateGraphArcIterator {
public:
    explicit StateGraphArcIterator(P p = P()) : pM(p) {}
    StateGraphArc const& operator*() const { return *pM; }
    StateGraphArc const* operator->() const { return pM; }
    StateGraphArcIterator& operator++()
    {
        ++pM;
        return *this;
    }
    bool operator==(StateGraphArcIterator const& o) const { return pM == o.pM; }
    bool operator!=(StateGraphArcIterator const& o) const { return pM != o.pM; }

private:
    P pM;
};

class StateGraphKado {
public:
    typedef int state_size_type;
    typedef StateGraphArcIterator<StateGraphArc*> arc_iterator;

    // The read operations require 0 <= state < get_state_count().
    state_size_type get_state_count() const { return state_size_type(statesM.size()); }
    int get_obs_id(int state) const { return statesM[size_t(state)].obsIdM; }
    arc_iterator arc_begin(int state) const
    {
        return arc_iterator(const_cast<StateGraphArc*>(statesM[size_t(state)].arcsM.begin()));
    }
    arc_iterator arc_end(int state) const
    {
        return arc_iterator(const_cast<StateGraphArc*>(statesM[size_t(state)].arcsM.end()));
    }
    bool is_state_final(int state) const { return statesM[size_t(state)].finalM != 0; }
    KadoLx::vector<int> const& get_initial_states() const { return initialStatesM; }
    KadoLx::vector<int> const& get_final_states() const { return finalStatesM; }

    KadoLx::vector<int> initialStatesM;
    KadoLx::vector<int> finalStatesM;
    KadoLx::vector<StateGraphState> statesM;
};

// Builds the chain graph of a hypothesis: each word's pronunciation from the
// dictionary, its alloarcs from the baseform transducer, the weights from
// the transition model (or flat ones).
class StateGraphBuilder {
public:
    StateGraphBuilder();
    StateGraphBuilder(StateGraphBuilder const&) = delete;
    StateGraphBuilder& operator=(StateGraphBuilder const&) = delete;

    // Loads the own transducer from params (its "BsfTrans_Files" view);
    // the transducer's answer (0 on success).  Until a load succeeds the
    // builder refuses to build: a transducer refused part-way must not
    // convert.
    int init_transducer(ParamSet const& params);
    // Converts with another transducer, kept by its owner, in place of the
    // own one; maxArcsPerPhone bounds the alloarcs it gives for one phone.
    // A null transducer goes back to the own one.
    void use_transducer(BsfTransApi* transducer, int maxArcsPerPhone);
    // True when the transducer that converts is loaded.
    bool has_transducer() const;

    // Rebuilds graph and the alloarc sequence from hypothesis 0 of result;
    // false with the error record set.  On failure the graph is unchanged.
    // States are counted in int, and one pronunciation may give any number
    // of alloarcs; every alloarc's transition distribution must have exactly
    // two elements (self-loop, forward).  Element 0 of every pronunciation is
    // left context only (the word boundary in the grammars' dictionaries).
    bool build_from_lexemes(StateGraphKado* graph, SearchResult<float>* result,
                            Dictionary<short> const* dictionary, TransModelItf<float>* transModel);
    // "build_from" and "use_transition_prob"; true.
    bool set_params(ParamSet const& params);
    // set_params, then a build from the four input members by "build_from".
    bool open_segment(ParamSet const& params);

    ErrorInfo& get_error_info() { return errorInfoM; }

    KadoLx::vector<short> alloarcsM;  // the last build's alloarcs, spoken order
    StateGraphKado* pGraphM;          // inputs of open_segment; not owned
    SearchResult<float>* pResultM;
    Dictionary<short> const* pDictionaryM;
    TransModelItf<float>* pTransModelM;
    BsfTrans transducerM;
    std::string build_from;    // "lexeme" or "word"
    bool use_transition_prob;  // true: every weight 0 (flat)
    ErrorInfo errorInfoM;

private:
    BsfTransApi* pTransM;        // the transducer that converts
    bool ownLoadedM;             // the own transducer's load succeeded
    int maxArcsPerPhoneM;        // its most alloarcs for one phone
    std::vector<short> windowM;  // the phones with their context
    std::vector<short> outputM;  // one pronunciation's alloarcs
    std::vector<int> lexemesM;
    std::vector<short> phonesM;  // the pronunciations back to back
    std::vector<int> lengthsM;
};

}  // namespace Kado

#endif
