/*
 * Turns the lexemes of hypothesis 0 of a search result into a linear state graph with one state
 * per alloarc. Token ids become pronunciations, each pronunciation is laid into a window with its
 * neighbouring phones, the transducer expands the window into alloarcs, and the alloarcs become a
 * chain of states. A transducer must be loaded with init_transducer or handed over with
 * use_transducer before open_segment, which reads the parameters and starts the build. The lexeme,
 * phone, window and alloarc buffers are members refilled by each build, so one builder cannot run
 * two builds at the same time.
 */
#include "state_graph_builder_kado.h"

#include <algorithm>
#include <exception>

#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The most alloarcs one phone of the transducer gives: the longest arc list.
int LongestArcList(BsfTrans const& trans)
{
    // Without a loaded table the answer is 0, which build_from_lexemes later raises to 1 when it
    // sizes its output.
    if (!trans.phoneArcStartM) return 0;
    long longest = 0;
    // phoneArcStartM holds running start offsets, so phone p owns the entries from start[p] up to
    // start[p + 1] and the table needs phoneTotalM + 1 values. Starts 0, 3, 8, 10 give lists of 3,
    // 5 and 2 arcs, and the answer is 5.
    for (int p = 0; p < trans.phoneTotalM; ++p)
        longest = std::max<long>(longest, trans.phoneArcStartM[p + 1] - trans.phoneArcStartM[p]);
    return int(longest);
}

}  // namespace

StateGraphBuilder::StateGraphBuilder()
    : pGraphM(nullptr),
      pResultM(nullptr),
      pDictionaryM(nullptr),
      pTransModelM(nullptr),
      use_transition_prob(true),
      pTransM(&transducerM),
      ownLoadedM(false),
      maxArcsPerPhoneM(0)
{}

// Loads the builder's own transducer and passes on its answer, where 0 means success. A failed
// call leaves ownLoadedM as it was, so tables from an earlier successful load stay usable.
int StateGraphBuilder::init_transducer(ParamSet const& params)
{
    int const answer = transducerM.Initialize(params);
    // A second load is refused before it touches the first one's tables.
    if (answer == 0) ownLoadedM = true;
    // While a foreign transducer is in use, the bound given with it must stay, since the own
    // tables say nothing about its arc lists.
    if (answer == 0 && pTransM == &transducerM) maxArcsPerPhoneM = LongestArcList(transducerM);
    return answer;
}

// A foreign transducer counts as loaded from the moment it is set; the builder's own one needs a
// successful init_transducer.
bool StateGraphBuilder::has_transducer() const { return pTransM != &transducerM || ownLoadedM; }

// Switches to the caller's transducer, or back to the own one on null. Just the pointer is kept,
// so the object must live as long as the builder uses it. maxArcsPerPhone must be a true upper
// bound, because the output buffer handed to Phones2Alloarcs is sized from it.
void StateGraphBuilder::use_transducer(BsfTransApi* transducer, int maxArcsPerPhone)
{
    pTransM = transducer ? transducer : &transducerM;
    maxArcsPerPhoneM = transducer ? std::max(0, maxArcsPerPhone) : LongestArcList(transducerM);
}

bool StateGraphBuilder::build_from_lexemes(StateGraphKado* graph, SearchResult<float>* result,
                                           Dictionary<short> const* dictionary,
                                           TransModelItf<float>* transModel)
{
    if (!graph) {
        KADO_SET_ERROR(errorInfoM, "Pointer to state graph is invalid (null).", errorInvalidValueE);
        return false;
    }
    if (!result) {
        KADO_SET_ERROR(errorInfoM, "Pointer to search result is invalid (null).",
                       errorInvalidValueE);
        return false;
    }
    if (!dictionary) {
        KADO_SET_ERROR(errorInfoM, "Pointer to dictionary is invalid (null).", errorInvalidValueE);
        return false;
    }
    if (!transModel) {
        KADO_SET_ERROR(errorInfoM, "Pointer to transition model is invalid (null).",
                       errorInvalidValueE);
        return false;
    }
    if (!has_transducer()) {
        KADO_SET_ERROR(errorInfoM,
                       "The baseform transducer of the state graph builder is not loaded.",
                       errorInvalidValueE);
        return false;
    }
    if (result->get_hyp_count() < 1) {
        KADO_SET_ERROR(errorInfoM, "Search results do not have any hypotheses.",
                       errorInvalidValueE);
        return false;
    }

    // The lexemes of hypothesis 0 and their pronunciations.
    lexemesM.clear();
    phonesM.clear();
    lengthsM.clear();
    int const tokens = result->get_tok_count(0);
    for (int t = 0; t < tokens; ++t) {
        int const id = (*result)(0, t)->get_token();
        // Tokens with a negative id carry no lexeme and are passed over, so they leave no gap
        // between the pronunciations around them.
        if (id >= 0) lexemesM.push_back(id);
    }
    for (int lexeme : lexemesM) {
        short* phones = nullptr;
        int const n = dictionary->get_pronunciation(lexeme, phones);
        // A lexeme without a pronunciation still gets an entry of length 0, which keeps lengthsM
        // parallel to lexemesM.
        int const kept = n > 0 && phones ? n : 0;
        for (int i = 0; i < kept; ++i) {
            // Every phone indexes the transducer's tables.
            if (phones[i] < 0 || !pTransM->Phone(phones[i])) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("Phone (%d) of lexeme (%d) is not a phone of the "
                                       "transducer.")
                                   << int(phones[i]) << lexeme,
                               errorInvalidValueE);
                return false;
            }
            phonesM.push_back(phones[i]);
        }
        lengthsM.push_back(kept);
    }

    int left = 0;
    int right = 0;
    pTransM->ContextBounds(left, right);
    left = std::max(0, left);
    right = std::max(0, right);
    // One spare slot in front: element 0 of a pronunciation sits at window
    // position left - 1, which is the spare slot when left is 0.
    windowM.assign(1 + phonesM.size() + size_t(left) + size_t(right) + 1, 0);
    short* const window = windowM.data() + 1;
    alloarcsM.clear();

    size_t offset = 0;
    int previousLength = 0;
    short const* previous = nullptr;
    for (size_t k = 0; k < lengthsM.size(); ++k) {
        int const n = lengthsM[k];
        short const* const own = phonesM.data() + offset;
        offset += size_t(n);
        // Positions 0 .. left - 2: the end of the previous pronunciation.
        for (int p = 0; p <= left - 2; ++p) {
            // Aligns the tail of the previous pronunciation to the right edge of the left context.
            // With left 3 and a previous length of 5, positions 0 and 1 take its elements 3 and 4;
            // with a previous length of 1, position 0 becomes 0 and position 1 takes element 0.
            int const from = previousLength - (left - 1) + p;
            window[p] = previous && from >= 0 ? previous[from] : 0;
        }
        // Positions left - 1 onwards: the own elements, then zeros.
        int const used = std::max(n, previousLength);
        for (int i = 0; i < used + right; ++i)
            window[left - 1 + i] = i < n ? own[i] : 0;
        previous = own;
        previousLength = n;
        // Fewer than two elements leave nothing to expand, since element 0 serves just as context.
        // The pronunciation has already been stored as the previous one, so it still shapes the
        // left context of its successor.
        if (n < 2) continue;
        size_t const room = size_t(n - 1) * size_t(std::max(1, maxArcsPerPhoneM));
        if (outputM.size() < room) outputM.resize(room);
        // The pointer starts at the pronunciation's element 1, with element 0 right before it. For
        // 4 elements with left 2 and right 1, the own elements fill positions 1 to 4, position 5
        // is zero, and 3 phones are expanded starting at position 2.
        int const written = pTransM->Phones2Alloarcs(n - 1, window + left, outputM.data());
        for (int i = 0; i < written; ++i)
            alloarcsM.push_back(outputM[size_t(i)]);
    }

    int const count = int(alloarcsM.size());
    if (count == 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Alloarcs size (%d), aborting state graph builder.") << count,
                       errorInvalidValueE);
        return false;
    }
    // Every alloarc's transition distribution has a self-loop and a forward
    // transition; checked before the graph is touched.
    BsfTrans const* own = pTransM == &transducerM ? &transducerM : nullptr;
    for (int j = 0; j < count; ++j) {
        short const a = alloarcsM[size_t(j)];
        if (a < 0 || (own && a >= own->alloarcCountM)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Alloarc (%d) is not an alloarc of the transducer.") << int(a),
                           errorInvalidValueE);
            return false;
        }
        int const arc = pTransM->ArcofAlloarc(a);
        int const elems = transModel->get_elem_count(arc);
        if (elems != 2) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Transition model gives (%d) transitions for arc (%d); 2 are "
                                   "required.")
                               << elems << arc,
                           errorInvalidValueE);
            return false;
        }
    }

    if (graph->statesM.resize(size_t(count)) != 0) {
        KADO_SET_ERROR(errorInfoM, "Out of memory while building the state graph.", errorNoMemoryE);
        return false;
    }
    // Builds the chain: arc 0 of state j returns to j and arc 1 leads to j + 1. With 3 alloarcs
    // the forward arcs lead to 1, 2 and 3, and 3 is no state of the graph: this arc past the end
    // is what the aligner recognises as the exit.
    for (int j = 0; j < count; ++j) {
        short const a = alloarcsM[size_t(j)];
        StateGraphState& state = graph->statesM[size_t(j)];
        // States kept from an earlier build start afresh.
        state.iAux1M = -1;
        state.iAux2M = 0;
        state.fAuxM = -FLT_MAX;
        state.finalM = 0;
        state.obsIdM = a;
        int const arc = pTransM->ArcofAlloarc(a);
        if (state.arcsM.resize(2) != 0) {
            KADO_SET_ERROR(errorInfoM, "Out of memory while building the state graph.",
                           errorNoMemoryE);
            return false;
        }
        // Both arcs are replaced whole, so no field of an arc from an earlier build survives
        // beside the ones set below.
        state.arcsM[0] = StateGraphArc();
        state.arcsM[1] = StateGraphArc();
        state.arcsM[0].destM = j;
        state.arcsM[1].destM = j + 1;
        if (use_transition_prob) {
            state.arcsM[0].weightM = 0.0f;
            state.arcsM[1].weightM = 0.0f;
        } else {
            state.arcsM[0].weightM = transModel->get_log_prob(arc, 0);
            state.arcsM[1].weightM = transModel->get_log_prob(arc, 1);
        }
    }
    // The end of the chain is recorded twice, in the list of final states and in the state's own
    // flag, and the two have to agree.
    graph->initialStatesM.clear();
    graph->initialStatesM.push_back(0);
    graph->finalStatesM.clear();
    graph->finalStatesM.push_back(count - 1);
    graph->statesM[size_t(count - 1)].finalM = 1;

    // The line grows with the number of alloarcs, so it is put together just when the debug level
    // will show it.
    if (GetLogLevelG() == DEBUG) {
        std::string line = SPrintf("Alloarcs sequence (%d arcs): ") << count;
        for (int j = 0; j < count; ++j) {
            line += std::to_string(alloarcsM[size_t(j)]);
            line += ' ';
        }
        Logger& log = *getLogger();
        KADO_TRACE(log, DEBUG, line);
    }
    return true;
}

// A parameter that is absent keeps its present value, so settings carry over from one segment to
// the next.
bool StateGraphBuilder::set_params(ParamSet const& params)
{
    build_from = params.find_string("build_from", build_from);
    use_transition_prob = params.find_bool("use_transition_prob", use_transition_prob);
    return true;
}

bool StateGraphBuilder::open_segment(ParamSet const& params)
{
    set_params(params);
    if (build_from == "lexeme") {
        if (!build_from_lexemes(pGraphM, pResultM, pDictionaryM, pTransModelM)) {
            KADO_ADD_INFO(errorInfoM,
                          "Error from build_from_lexemes() while called in open_segment().");
            return false;
        }
        return true;
    }
    if (build_from == "word") {
        KADO_ADD_INFO(errorInfoM, "Error from build_from_words() while called in open_segment().");
        return false;
    }
    KADO_SET_ERROR(errorInfoM,
                   SPrintf("Error: Algorithm to use for state graph building (%s) is unknown. "
                           "Should be \"lexeme\" or \"word\".")
                       << build_from,
                   errorInvalidValueE);
    return false;
}

}  // namespace Kado
