/*
 * Runs a Viterbi beam search over an arc graph, one observation frame at a time, and turns the
 * best paths into results. After init and load_vocab, start_utterance seeds the list; each
 * AdvanceFrame extends current entries into the successor list, prunes them back, then appends
 * null states and trace records behind them. Positions below emittingCountM hold emitting states,
 * those from there to activeCountM null states. Trace records link backwards through previous,
 * which finish_utterance and common_path follow to collect words. The page table maps states to
 * list positions, is shared with the garbage searches, and must be empty between steps.
 */
#include "ViteCore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mini_vite_core_kado.h"
#include "printf_kado.h"
#include "string_util_kado.h"

namespace Kado {

namespace {

// Bit 31 of a record's frame: set while the partial result marks paths.
constexpr int32_t kFrameMark = int32_t(0x80000000u);

// Frames must be read through this, because common_path sets the mark bit on records while it
// works. Record frames are not negative (0 for the root of an utterance, frame + 1 for a step), so
// the bit is free for that use.
int32_t FrameOf(TraceBackStruct const* r) { return r->frame & ~kFrameMark; }

// The next capacity of a full list: max(c + 1, trunc(1.2 c)).
int32_t GrownCapacity(int32_t c)
{
    // The term c + 1 guarantees progress where the factor truncates to nothing: 1 gives max(2, 1)
    // = 2, while 10 gives max(11, 12) = 12. The work is done in 64 bits so that the range test
    // sees the true value.
    int64_t const grown = std::max<int64_t>(int64_t(c) + 1, int64_t(double(c) * 1.2));
    if (grown > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
    return int32_t(grown);
}

// Reallocates an array of n elements to m, keeping the first keep.
template <class T>
void Regrow(std::unique_ptr<T[]>& a, int32_t keep, int32_t m)
{
    // The new array is allocated before the old one is let go, so an allocation that throws leaves
    // a unchanged.
    std::unique_ptr<T[]> fresh(new T[size_t(m)]);
    if (a && keep > 0) std::copy(a.get(), a.get() + keep, fresh.get());
    a = std::move(fresh);
}

// The value at position k of scores[0 .. n - 1] sorted ascending; NaN ranks
// lowest.
float SelectRank(float* scores, int32_t n, int32_t k)
{
    // nth_element needs a consistent ordering, which NaN would break. The array is changed and
    // reordered, so the caller passes a copy. For -1, -4, -2, -3 and k = 2 the sorted order is -4,
    // -3, -2, -1 and the result -2; k has to be below n.
    for (int32_t i = 0; i < n; ++i)
        if (std::isnan(scores[i])) scores[i] = -std::numeric_limits<float>::infinity();
    std::nth_element(scores, scores + k, scores + n);
    return scores[k];
}

char const* OrUnknown(char const* text) { return text ? text : "?"; }

// Whether p points into the count records at from.
bool Within(TraceBackStruct const* p, TraceBackStruct const* from, int32_t count)
{
    // std::less orders pointers into different arrays, where the built-in comparison promises
    // nothing. A count of 0 contains no pointer, even with from null.
    std::less<TraceBackStruct const*> const before;
    return !before(p, from) && before(p, from + count);
}

}  // namespace

// ---------------------------------------------------------------- ViteSearchBase

ViteSearchBase::ViteSearchBase(char const* name)
    : nStatesM(0),
      nNullStatesM(0),
      endFrameHintM(0),
      graphM(nullptr),
      listCountM(0),
      activeCountM(0),
      emittingCountM(0),
      capacityM(0),
      succCapacityM(0),
      frameCountM(0),
      succCountSumM(0.0),
      virtMapM(nullptr),
      arenaM(nullptr),
      utteranceCountM(0),
      bestWordEndScoreM(kNoScore),
      bestWordEndIndexM(0),
      debugLevelM(0),
      bestScoreM(kNoScore),
      selfLoopLogProbM(nullptr),
      forwardLogProbM(nullptr),
      beamM(20.0),
      wordBeamM(20.0),
      beamFloatM(20.0f),
      wordBeamFloatM(20.0f),
      maxActiveStatesM(4000),
      firstFrameM(-1),
      lastFrameM(0),
      shareM(nullptr),
      loggerM(nullptr),
      rootTraceM(nullptr),
      nameM(name),
      extendExternalArcsM(false),
      printExtensionsM(false)
{}

ViteSearchBase::~ViteSearchBase() {}

Logger& ViteSearchBase::getLogger()
{
    // Without a logger of its own the search speaks through the default one.
    return loggerM ? *loggerM : *Kado::getLogger();
}

// virtMapM must be set before the call, as load_vocab does. Emitting states take the numbers below
// nStatesM and null states follow, so the table is reserved for the sum.
void ViteSearchBase::attach_graph(ArcGraph* graph)
{
    graphM = graph;
    nStatesM = graph->nstates();
    nNullStatesM = graph->nnull();
    virtMapM->reserve_states(int64_t(nStatesM) + nNullStatesM);
}

// Sets a starting size, since the lists grow on demand. With 100000 states and a limit of 4000,
// the current list gets 4400 places and the successor list 7920. A small footprint divides by 5
// when the list would exceed a fifth of the graph: with 10000 states, 22000 > 10000 gives 880 and
// 1584.
void ViteSearchBase::size_search_space(bool smallFootprint)
{
    int32_t const total = nStatesM + nNullStatesM;
    if (maxActiveStatesM > total) maxActiveStatesM = total;
    capacityM = int32_t(std::min<int64_t>(int64_t(double(maxActiveStatesM) * 1.1), total));
    if (smallFootprint && 5 * int64_t(capacityM) > total) capacityM /= 5;
    succCapacityM = int32_t(double(capacityM) * 1.8);
}

void ViteSearchBase::allocate_search_space()
{
    int32_t const c = std::max(capacityM, 0);
    int32_t const s = std::max(succCapacityM, 0);
    curStateM.reset(new int32_t[size_t(c)]);
    curLabelM.reset(new int32_t[size_t(c)]);
    curScoreM.reset(new float[size_t(c)]);
    curTraceM.reset(new TraceBackStruct*[size_t(c)]);
    succStateM.reset(new int32_t[size_t(s)]);
    succLabelM.reset(new int32_t[size_t(s)]);
    succScoreM.reset(new float[size_t(s)]);
    succTraceM.reset(new TraceBackStruct*[size_t(s)]);
    rankScratchM.reset(new float[size_t(s)]);
}

// Entries keep their positions, so positions stored in the page table remain valid, while raw
// pointers or references into the old arrays do not.
void ViteSearchBase::grow_search_space()
{
    int32_t const m = GrownCapacity(capacityM);
    Regrow(curStateM, capacityM, m);
    Regrow(curLabelM, capacityM, m);
    Regrow(curScoreM, capacityM, m);
    Regrow(curTraceM, capacityM, m);
    capacityM = m;
    if (debugLevelM != 0) std::printf("New search size: %d\n", int(capacityM));
}

void ViteSearchBase::grow_succ_search_space()
{
    int32_t const m = GrownCapacity(succCapacityM);
    Regrow(succStateM, succCapacityM, m);
    Regrow(succLabelM, succCapacityM, m);
    Regrow(succScoreM, succCapacityM, m);
    Regrow(succTraceM, succCapacityM, m);
    Regrow(rankScratchM, 0, m);
    succCapacityM = m;
    if (debugLevelM != 0) std::printf("New succ search size: %d\n", int(succCapacityM));
}

void ViteSearchBase::release_search_space()
{
    curStateM.reset();
    curLabelM.reset();
    curScoreM.reset();
    curTraceM.reset();
    succStateM.reset();
    succLabelM.reset();
    succScoreM.reset();
    succTraceM.reset();
    rankScratchM.reset();
}

// VirtMap::reset only detaches pages and take_page hands them out again unzeroed, so slots must be
// cleared one by one, through the states in the list, before a reset. A slot left behind would
// later look like an entered state.
void ViteSearchBase::clear_slots(int32_t from, int32_t to)
{
    for (int32_t i = from; i < to; ++i)
        virtMapM->clear(uint32_t(curStateM[i]) & kStateMask);
}

// Moves entries one frame on, through their self-loops and their arcs into emitting states, and
// returns the best score reached. best enters as a floor from the caller and rises during the
// pass, so later entries meet a tighter beam. Arcs into null states are left to the word-end and
// null steps.
float ViteSearchBase::extend_entries(ObsModelItf<float>* obs, float best, float enterThreshold)
{
    float const beam = beamFloatM;
    listCountM = 0;
    // Enters a successor: a state already entered keeps the better score
    // (the first on a tie) and its first word and label.
    auto enter = [&](uint32_t x, int32_t word, int32_t label, float v, TraceBackStruct* r) {
        VirtMapSlot& slot = virtMapM->slot(x);
        if (slot != 0) {
            // A slot holds the list position + 1, so that 0 can mean not entered.
            uint32_t const k = slot - 1;
            if (v > succScoreM[k]) {
                succScoreM[k] = v;
                succTraceM[k] = r;
            }
            return;
        }
        // Counting starts at 1, so position 0 of the successor lists stays unused. The slot
        // reference points into the page table and not into the lists, so it survives their
        // growth.
        if (++listCountM >= succCapacityM) grow_succ_search_space();
        int32_t const n = listCountM;
        succLabelM[n] = label;
        slot = uint32_t(n) + 1;
        succStateM[n] = word;
        succScoreM[n] = v;
        succTraceM[n] = r;
    };
    for (int32_t i = 0; i < activeCountM; ++i) {
        float const score = curScoreM[i];
        // Entries that lie below the previous frame's best by more than the beam are not extended
        // at all.
        if (enterThreshold > score) continue;
        int32_t const word = curStateM[i];
        uint32_t const s = uint32_t(word) & kStateMask;
        TraceBackStruct* const record = curTraceM[i];
        if (s < uint32_t(nStatesM)) {
            int32_t const leaf = curLabelM[i];
            float const obsScore = obs->get_log_prob(leaf);
            float const loop = (obsScore + score) + selfLoopLogProbM[leaf];
            // The continue also passes over the arcs below: an entry whose self-loop falls out of
            // the beam is not extended to other states either.
            if (best > loop + beam) continue;
            if (loop > best) best = loop;
            if (printExtensionsM && debugLevelM > 2)
                std::printf(" %5ld -> %5ld (%5ld) %8.3f + %8.3f + %8.3f + %8.3f\n", long(s),
                            long(s), long(leaf), double(score), 0.0, double(obsScore),
                            double(selfLoopLogProbM[leaf]));
            enter(s, word, leaf, loop, record);
        }
        for_each_arc(int32_t(s), [&](ArcGraphArc const& a) {
            uint32_t const x = uint32_t(a.arc) & kStateMask;
            if (x >= uint32_t(nStatesM)) return true;
            if (!extendExternalArcsM && (uint32_t(a.label) & kExternalLabel)) return true;
            float const obsScore = obs->get_log_prob(a.label);
            float const v = ((a.weight + score) + obsScore) + forwardLogProbM[a.label];
            if (best - beam > v) return true;
            if (v > best) best = v;
            if (printExtensionsM && debugLevelM > 2)
                std::printf(" %5ld -> %5ld (%5ld) %8.3f + %8.3f + %8.3f + %8.3f\n", long(s),
                            long(x), long(a.label), double(score), double(a.weight),
                            double(obsScore), double(forwardLogProbM[a.label]));
            enter(x, a.arc, a.label, v, record);
            return true;
        });
    }
    return best;
}

// Copies the successors that reach the threshold back into the current list and returns that
// threshold, the higher of beam and rank limit. From here on listCountM counts the current list.
float ViteSearchBase::prune_successors(float best, int frame)
{
    int32_t const n = listCountM;
    float const beamThreshold = best - beamFloatM;
    float threshold = beamThreshold;
    succCountSumM += n;
    if (n > maxActiveStatesM && maxActiveStatesM > 0) {
        std::copy(succScoreM.get() + 1, succScoreM.get() + 1 + n, rankScratchM.get());
        // Position n - maxActiveStatesM in ascending order is the score of the last state the
        // limit admits. For -1, -2, -3, -4, -5 and a limit of 2 it is position 3, which is -2.
        // Ties at that score all pass, so more than maxActiveStatesM entries can remain.
        threshold = SelectRank(rankScratchM.get(), n, n - maxActiveStatesM);
        if (beamThreshold > threshold) threshold = beamThreshold;
    }
    int32_t p = 0;
    for (int32_t i = 1; i <= n; ++i) {
        if (succScoreM[i] >= threshold) {
            if (p >= capacityM) grow_search_space();
            curStateM[p] = succStateM[i];
            curTraceM[p] = succTraceM[i];
            curLabelM[p] = succLabelM[i];
            curScoreM[p] = succScoreM[i];
            ++p;
        }
        // Cleared for dropped successors too, so that no emitting state is left in the table when
        // null states are entered next.
        virtMapM->clear(uint32_t(succStateM[i]) & kStateMask);
    }
    emittingCountM = p;
    listCountM = p;
    if (debugLevelM != 0)
        std::printf("%s t:%d max: %.3f beam thresh: %.3f rank thresh: %.3f states: %d\n", nameM,
                    frame, double(best), double(beamThreshold), double(threshold), int(p));
    return threshold;
}

// Serves the mode without lattice: a null state keeps its best incoming score with that arc's
// label and the record of the source. No new record is made here; word_end_records makes one for
// each null state that remains.
void ViteSearchBase::enter_word_ends(float threshold)
{
    for_each_word_end([&](float score, TraceBackStruct* record, ArcGraphArc const& a, uint32_t x) {
        float const v = a.weight + score;
        // Written as a negated test so that a NaN score is dropped as well.
        if (!(v > threshold)) return true;
        int64_t const k = virtMapM->find(x);
        if (k < 0) {
            virtMapM->set(x, uint32_t(append_entry(int32_t(x), a.label, v, record)));
        } else if (v > curScoreM[k]) {
            curScoreM[k] = v;
            curLabelM[k] = a.label;
            curTraceM[k] = record;
        }
        return true;
    });
}

// Follows null-to-null arcs without making records: an entered state passes on the record of its
// source. Appended states extend listCountM and are thus visited by the same loop. It ends with
// the null slots cleared and returns the highest page number the table had in use.
long ViteSearchBase::PropagateNulls(float threshold)
{
    for (int32_t i = emittingCountM; i < listCountM; ++i) {
        float const score = curScoreM[i];
        TraceBackStruct* const record = curTraceM[i];
        for_each_arc(curStateM[i] & int32_t(kStateMask), [&](ArcGraphArc const& a) {
            uint32_t const x = uint32_t(a.arc) & kStateMask;
            float const v = a.weight + score;
            if (x < uint32_t(nStatesM) || !(v > threshold)) return true;
            int64_t const k = virtMapM->find(x);
            if (k < 0) {
                virtMapM->set(x, uint32_t(append_entry(int32_t(x), -1, v, record)));
            } else if (v > curScoreM[k]) {
                curScoreM[k] = v;
                curTraceM[k] = record;
            }
            return true;
        });
    }
    activeCountM = listCountM;
    clear_slots(emittingCountM, activeCountM);
    return long(virtMapM->reset());
}

void ViteSearchBase::print_path(TraceBackStruct* record)
{
    if (debugLevelM < 0) return;
    std::printf("-->");
    for (TraceBackStruct* r = record; r && r != rootTraceM; r = r->previous)
        std::printf("     %8ld  %5ld %8.2f %s\n", long(r->state), long(FrameOf(r)),
                    double(r->score),
                    OrUnknown(graphM ? graphM->spelling_of_lexeme(r->lexeme) : nullptr));
    std::printf("\n");
}

void ViteSearchBase::print_list(long frame, bool withPaths)
{
    if (debugLevelM > 1) std::printf("Time: %ld\n", frame);
    if (debugLevelM >= 3)
        for (int32_t i = 0; i < activeCountM; ++i)
            std::printf("  %5ld state: %8ld lik: %8.3f from: %5ld\n", long(i),
                        long(uint32_t(curStateM[i]) & kStateMask), double(curScoreM[i]),
                        long(curTraceM[i] ? curTraceM[i]->state : -1));
    if (debugLevelM <= 1) return;
    for (int32_t i = emittingCountM; i < activeCountM; ++i) {
        std::printf("->> %ld\n", long(curStateM[i]));
        if (withPaths)
            for (TraceBackStruct* r = curTraceM[i]; r && r != rootTraceM; r = r->previous)
                std::printf("              %8ld  %5ld %8.2f %s\n", long(r->state), long(FrameOf(r)),
                            double(r->score), OrUnknown(graphM->spelling_of_lexeme(r->lexeme)));
        std::printf("\n");
    }
}

// ---------------------------------------------------------------- ViteCore

ViteCore::ViteCore()
    : ViteSearchBase("ViteCore"),
      nbestSizeM(1),
      generateLatticeM(1),
      commandTimeoutM(1000),
      unambiguousTimeoutM(1000),
      silenceOnlyTimeoutM(10000),
      applyFinalScoresM(1),
      smallFootprintM(0),
      miniGraphM(nullptr),
      acModelM(nullptr),
      entryScoreM(0.0f),
      latticeCapacityM(0),
      latticeCountM(0),
      usefulTraceMarginM(0.0f),
      stepFailedM(false)
{}

ViteCore::~ViteCore()
{
    delete_vocab();
    if (loggerM) {
        KADO_TRACE(*loggerM, DEBUG, SPrintf("Total frames  %ld") << long(frameCountM));
        double const perFrame = frameCountM > 0 ? succCountSumM / frameCountM : 0.0;
        KADO_TRACE(*loggerM, DEBUG, SPrintf("Active states per frame: %.2f") << perFrame);
    }
    delete_garbage_searches();
}

// Returns 1 on success and 0 with errorInfoM set when the model lacks transition data. Defaults
// come before set_params, because that falls back to the present member values for keys it does
// not find; without them a second init would inherit earlier settings.
int ViteCore::init(ParamSet const& params, AcModelItf<float>* acModel, Logger& logger)
{
    maxActiveStatesM = 4000;
    generateLatticeM = 1;
    beamM = 20.0;
    wordBeamM = 20.0;
    unambiguousTimeoutM = 1000;
    commandTimeoutM = 1000;
    silenceOnlyTimeoutM = 10000;
    applyFinalScoresM = 1;
    debugLevelM = 0;
    smallFootprintM = 0;
    nbestSizeM = 1;
    paramsM = params;
    set_params(params);
    succCountSumM = 0.0;
    frameCountM = 0;
    loggerM = &logger;
    acModelM = acModel;
    if (nbestSizeM >= 1) generateLatticeM = 1;
    if (generateLatticeM != 0) KADO_TRACE(logger, INFO, std::string("Lattice traces collected"));
    TransModelItf<float>* trans = acModel ? acModel->get_trans_model() : nullptr;
    if (!trans) {
        KADO_SET_ERROR(errorInfoM, "ViteCore: the acoustic model has no transition model",
                       errorGenericE);
        return 0;
    }
    selfLoopLogProbM = trans->get_elem_log_probs(0);
    forwardLogProbM = trans->get_elem_log_probs(1);
    if (!selfLoopLogProbM || !forwardLogProbM) {
        KADO_SET_ERROR(errorInfoM, "ViteCore: the transition model has no transition arrays",
                       errorGenericE);
        return 0;
    }
    return 1;
}

// Keys absent from params keep their current values, as each lookup falls back to the member. The
// address test avoids inserting paramsM into itself.
void ViteCore::set_params(ParamSet const& params)
{
    if (&params != &paramsM) paramsM.insert(params, std::string());
    maxActiveStatesM = params.find_int("max_active_states", maxActiveStatesM);
    beamM = params.find_float("max_beam_size", beamM);
    generateLatticeM = params.find_int("generate_lattice", generateLatticeM);
    unambiguousTimeoutM = params.find_int("Unambiguous-Command-Timeout", unambiguousTimeoutM);
    commandTimeoutM = params.find_int("Command-Timeout", commandTimeoutM);
    silenceOnlyTimeoutM = params.find_int("silence_only_timeout", silenceOnlyTimeoutM);
    applyFinalScoresM = params.find_int("apply_final_scores", applyFinalScoresM);
    debugLevelM = params.find_int("debug_level", debugLevelM);
    wordBeamM = params.find_float("word_beam", wordBeamM);
    nbestSizeM = params.find_int("nbest_size", nbestSizeM);
    smallFootprintM = params.find_int("small_footprint", smallFootprintM);
    // The frame loops compare floats, so the beams are kept in that width too and have to be
    // renewed with each change.
    beamFloatM = float(beamM);
    wordBeamFloatM = float(wordBeamM);
    // The rank limit keeps at least one state.
    if (maxActiveStatesM < 1) maxActiveStatesM = 1;
}

// Absent keys pass; the first bad one ends the check with its name and text in error. No member is
// changed, so it can be run before set_params.
bool ViteCore::check_params(ParamSet const& params, ErrorInfo& error)
{
    // The keys set_params reads, each with the values the search can use:
    // a rank limit keeps at least one state, a beam is a finite width,
    // timeouts and the n-best size are not negative, the switches are 0 or
    // 1.  The debug level is any integer (below 0 it prints nothing).
    int const most = std::numeric_limits<int>::max();
    // set_params narrows the beams to float, and a wider value would not fit there.
    double const widest = double(std::numeric_limits<float>::max());
    struct Range {
        char const* name;
        bool integer;
        double low;
        double high;
    } const ranges[] = {
        {"max_active_states", true, 1, most},
        {"max_beam_size", false, 0, widest},
        {"word_beam", false, 0, widest},
        {"generate_lattice", true, 0, 1},
        {"Unambiguous-Command-Timeout", true, 0, most},
        {"Command-Timeout", true, 0, most},
        {"silence_only_timeout", true, 0, most},
        {"apply_final_scores", true, 0, 1},
        {"debug_level", true, std::numeric_limits<int>::min(), most},
        {"nbest_size", true, 0, most},
        {"small_footprint", true, 0, 1},
    };
    for (Range const& r : ranges) {
        ParamIter const found = params.find(r.name);
        if (!found) continue;
        std::string const text = found.get_value();
        double value = 0.0;
        bool parsed = false;
        if (r.integer) {
            // Integers beyond the int range (which the reader would clamp)
            // fall outside every range below.
            char const* start = text.c_str();
            char* end = nullptr;
            // Base 0 also takes hexadecimal and octal forms, so 0x10 is 16 and 010 is 8. Trailing
            // characters, as in 40x, count as unparsed. A number too large for long long comes
            // back as its limit, which the range test refuses.
            long long const v = std::strtoll(start, &end, 0);
            parsed = end != start && *end == '\0';
            value = double(v);
        } else {
            parsed = params.find(r.name, value, false) && std::isfinite(value);
        }
        if (!parsed) {
            KADO_SET_ERROR(error,
                           SPrintf("Search parameter %s: \"%s\" is not a usable number")
                               << r.name << ShownTextG(text),
                           errorInvalidValueE);
            return false;
        }
        if (value < r.low || value > r.high) {
            KADO_SET_ERROR(
                error,
                SPrintf("Search parameter %s must be in the range [%.10g,%.10g]. Specified %s")
                    << r.name << r.low << r.high << ShownTextG(text),
                errorInvalidValueE);
            return false;
        }
    }
    return true;
}

// Returns 1 on success and 0 otherwise. The graph is checked completely before graphM is replaced,
// so a refused graph leaves the previous pointer in place. The check is needed because
// extend_entries uses labels directly as indices on every frame.
int ViteCore::load_vocab(ViteCoreShareData& share, ParamSet const& params, float entryScore)
{
    shareM = &share;
    entryScoreM = entryScore;
    virtMapM = share.virtMap;
    arenaM = share.chunkAlloc;
    ArcGraph* graph = static_cast<ArcGraph*>(params.find_ptr("graph", "Kado::ArcGraph*", nullptr));
    if (!graph) return 0;
    if (!virtMapM || !arenaM) {
        KADO_SET_ERROR(errorInfoM, "ViteCore: no page table or trace arena to share",
                       errorGenericE);
        return 0;
    }
    // A garbage-entry arc needs the garbage sub-graph.
    ArcGraph* const mini =
        static_cast<ArcGraph*>(params.find_ptr("minigraph", "Kado::ArcGraph*", nullptr));
    // Every arc into an emitting state names the leaf scored for it and the
    // transition rows read for it: its label must be a leaf of the model.
    int32_t const leaves = acModelM ? acModelM->get_id_count() : -1;
    int32_t const n = graph->state_count();
    for (int32_t s = 0; s < n; ++s) {
        if (!graph->first_arc(s)) continue;
        ArcGraphArc a;
        bool last;
        do {
            last = graph->next_arc(a);
            uint32_t const x = uint32_t(a.arc) & kStateMask;
            if (!mini && graph->is_null_state(s) && (uint32_t(a.label) & kExternalLabel)) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("ViteCore: garbage-entry arc from state %d: the grammar "
                                       "needs a garbage model")
                                   << s,
                               errorGenericE);
                return 0;
            }
            // With 3000 leaves the labels 0 to 2999 pass. Without an acoustic model leaves is -1
            // and every label is refused.
            if (x < uint32_t(graph->nstates()) && (a.label < 0 || a.label >= leaves)) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf("ViteCore: arc from state %d into state %d has label %d, "
                                       "not a leaf of the acoustic model (%d leaves)")
                                   << s << int32_t(x) << a.label << leaves,
                               errorGenericE);
                return 0;
            }
        } while (!last);
    }
    graphM = graph;
    miniGraphM = mini;
    attach_graph(graph);
    // The mini-searches share the page table and are made in the middle of
    // a trace pass, when the table must not change: room for their graph
    // is made now.
    if (miniGraphM) virtMapM->reserve_states(int64_t(miniGraphM->state_count()));
    size_search_space(smallFootprintM != 0);
    return 1;
}

// capacityM and succCapacityM survive, so start_utterance allocates lists of the size last
// reached.
void ViteCore::free_search_space()
{
    delete_garbage_searches();
    release_search_space();
    // The utterance goes with the lists: lists allocated again hold none of
    // its entries, and its records belong to an arena the segment's close
    // rewinds.  Until the next start there is no path to report and no
    // frame to step.
    listCountM = emittingCountM = activeCountM = 0;
    bestWordEndIndexM = -1;
    rootTraceM = nullptr;
    frameTraceCountM.resize(0, 0);
    frameFirstTraceM.resize(0, 0);
}

// Seeds the list with the start state and a root record, enters a context state if one is given,
// and closes over null arcs as frame -1. After a false return the step counts as failed, and
// AdvanceFrame refuses until the next start.
bool ViteCore::start_utterance(ParamSet const& params, SearchResult<float>* context)
{
    set_params(params);
    ++utteranceCountM;
    stepFailedM = false;
    if (!graphM || !arenaM) {
        activeCountM = listCountM = 0;
        rootTraceM = nullptr;
        fail_step("ViteCore: no grammar loaded");
        return false;
    }
    if (!curStateM) allocate_search_space();
    if (capacityM < 1) grow_search_space();
    int32_t const start = graphM->start_state();
    curStateM[0] = start;
    curScoreM[0] = entryScoreM;
    curLabelM[0] = -1;
    bestWordEndScoreM = entryScoreM;
    bestWordEndIndexM = 0;
    listCountM = 1;
    // With no emitting entries the start state sits in the null part of the list, which is the
    // part the null closure expands.
    emittingCountM = 0;
    activeCountM = 1;
    frameTraceCountM.resize(0, 0);
    frameFirstTraceM.resize(0, 0);
    firstFrameM = -1;
    TraceBackStruct* root = reinterpret_cast<TraceBackStruct*>(arenaM->allocate(sizeof *root));
    if (!root) {
        activeCountM = listCountM = 0;
        rootTraceM = nullptr;
        fail_step("ViteCore: the trace arena cannot hold the root record of the utterance");
        return false;
    }
    *root = TraceBackStruct{-1, start, 0, 0.0f, 0, nullptr};
    curTraceM[0] = root;
    // The root belongs to frame 0 and has lexeme -1; path walks stop at it.
    rootTraceM = root;
    // A context that cannot be followed is just logged; the search then runs from the start state.
    if (context && !set_context(*context))
        KADO_TRACE(getLogger(), ERROR, std::string("Failed to set LM context"));
    restart_garbage_searches();
    if (generateLatticeM != 0) {
        // Frame -1 makes the records of this pass land at index 0 of the frame tables, one before
        // those of frame 0.
        if (!make_lattice_records_nocopy(-1, kNoScore)) return false;
    } else {
        PropagateNulls(kNoScore);
    }
    clear_slots(0, listCountM);
    virtMapM->reset();
    return true;
}

// Puts the search back to the start state within the utterance. The new record carries lastFrameM
// and no previous record; rootTraceM and the frame tables are left alone. Returns -2 on failure,
// otherwise the highest page number in use.
int ViteCore::reset_search()
{
    if (!graphM || !arenaM) {
        fail_step("ViteCore: no grammar loaded");
        return -2;
    }
    if (!curStateM) allocate_search_space();
    if (capacityM < 1) grow_search_space();
    int32_t const start = graphM->start_state();
    curStateM[0] = start;
    curScoreM[0] = 0.0f;
    curLabelM[0] = -1;
    bestWordEndScoreM = 0.0f;
    bestWordEndIndexM = 0;
    listCountM = 1;
    emittingCountM = 0;
    activeCountM = 1;
    TraceBackStruct* r = reinterpret_cast<TraceBackStruct*>(arenaM->allocate(sizeof *r));
    if (!r) {
        activeCountM = listCountM = 0;
        fail_step("ViteCore: the trace arena cannot hold the restart record");
        return -2;
    }
    *r = TraceBackStruct{-1, start, lastFrameM, 0.0f, 0, nullptr};
    curTraceM[0] = r;
    return int(PropagateNulls(kNoScore));
}

// Returns -2 on failure, 0 to go on, or the timeout that silence_firmup found expired. The order
// matters: pruning fixes the threshold that the later steps build on, and the garbage searches
// have to be on this frame before their exits are turned into records.
int ViteCore::AdvanceFrame(ObsModelItf<float>* obs, int frame)
{
    // A failed step stays failed until start_utterance clears the flag.
    if (stepFailedM) return -2;
    if (!rootTraceM) {
        // No utterance was started.
        fail_step("ViteCore: frame step without an utterance");
        return -2;
    }
    if (firstFrameM == -1) firstFrameM = frame;
    float best = shareM->frameBest;
    float const enterThreshold = shareM->prevFrameBest - beamFloatM;
    best = extend_entries(obs, best, enterThreshold);
    float const threshold = prune_successors(best, frame);
    // Stores the pruning result as a score that yields the same threshold once the beam is
    // subtracted. With best -1, beam 20 and a rank threshold of -2 it is 18, so a search that
    // reads it and uses the same beam prunes at -2 and not at -21.
    shareM->frameBest = threshold + beamFloatM;
    advance_garbage_searches(obs, frame);
    float wordThreshold = threshold;
    // The word beam can tighten the threshold but not loosen it: at best -1, threshold -21 and a
    // word beam of 10 it becomes -11.
    if (best - wordBeamFloatM > wordThreshold) wordThreshold = best - wordBeamFloatM;
    if (generateLatticeM != 0) {
        if (!make_lattice_records_nocopy(frame, wordThreshold)) return -2;
    } else {
        if (!word_end_records(frame, wordThreshold)) return -2;
        PropagateNulls(wordThreshold);
    }
    ++frameCountM;
    if (debugLevelM > 0) print_list(frame, true);
    int const r = silence_firmup(0);
    lastFrameM = frame;
    return r;
}

// Gives each null entry its own record, stamped t + 1, and notes the best of them. When the arena
// gives out, the null entries are removed again and the step fails.
bool ViteCore::word_end_records(int t, float threshold)
{
    enter_word_ends(threshold);
    bestWordEndScoreM = kNoScore;
    bestWordEndIndexM = 0;
    for (int32_t m = emittingCountM; m < listCountM; ++m) {
        TraceBackStruct* r = reinterpret_cast<TraceBackStruct*>(arenaM->allocate(sizeof *r));
        if (!r) {
            clear_slots(emittingCountM, listCountM);
            virtMapM->reset();
            listCountM = activeCountM = emittingCountM;
            fail_step("ViteCore: the trace arena is exhausted");
            return false;
        }
        *r = TraceBackStruct{curLabelM[m], curStateM[m], t + 1, curScoreM[m], 0, curTraceM[m]};
        curTraceM[m] = r;
        if (curScoreM[m] > bestWordEndScoreM) {
            bestWordEndScoreM = curScoreM[m];
            bestWordEndIndexM = m;
        }
    }
    if (bestWordEndScoreM > bestScoreM) bestScoreM = bestWordEndScoreM;
    return true;
}

void ViteCore::fail_step(std::string const& why)
{
    stepFailedM = true;
    KADO_SET_ERROR(errorInfoM, why, errorSearchStepE);
}

// Writes the records of a frame straight into the arena. no_new_bucket makes allocation fail at
// the end of the bucket instead of moving on, so a finished pass stays within one bucket;
// count_usefull_traces relies on this when it indexes records from the first.
bool ViteCore::make_lattice_records_nocopy(long t, float threshold)
{
    arenaM->no_new_bucket = 1;
    int32_t n = listCountM;
    int32_t ordinal = 0;
    int r = lattice_pass(t, threshold, n, ordinal);
    if (r == 0) {
        // The pass is redone once in a fresh bucket, so that all its records
        // lie in one bucket; a pass larger than a bucket cannot be placed.
        KADO_TRACE(getLogger(), DEBUG, std::string("Chunkalloc out of bucket"));
        // n came back with the entries of the aborted pass. Their slots must go, or the second
        // pass would find states at list positions it has not filled yet.
        clear_slots(emittingCountM, n);
        if (arenaM->new_bucket(0)) {
            n = listCountM;
            ordinal = 0;
            r = lattice_pass(t, threshold, n, ordinal);
            if (r == 0) clear_slots(emittingCountM, n);
        }
    }
    // Turned off on success and failure alike, since other allocations, such as the root record,
    // may need to open a bucket.
    arenaM->no_new_bucket = 0;
    if (r == 0) {
        virtMapM->reset();
        fail_pass(t);
        return false;
    }
    end_pass(t, n, ordinal);
    return true;
}

// Builds the records in latticeRecordsM first and copies them to the arena as one block, which
// needs no second pass. Pointers into the own array then have to be redirected by move_records. A
// frame without records returns true early with its first record left null.
bool ViteCore::make_lattice_records(long t, float threshold)
{
    int32_t n = listCountM;
    int32_t ordinal = 0;
    begin_pass(t);
    latticeCountM = 0;
    // Nothing of the arena is taken before the copy: these steps cannot fail.
    word_end_traces(RecordTarget::kOwnArray, t, threshold, n, ordinal);
    enter_garbage_exits(RecordTarget::kOwnArray, t, n, ordinal);
    listCountM = n;
    PropagateNulls_lattice(threshold, t);
    int32_t const count = latticeCountM;
    if (count == 0) return true;
    // One block in one bucket: allocate opens a fresh bucket when the
    // current one cannot hold it; a block larger than a bucket cannot be
    // served at all.
    int64_t const bytes = int64_t(count) * int64_t(sizeof(TraceBackStruct));
    TraceBackStruct* block = nullptr;
    if (bytes <= arenaM->bucket_size)
        block = reinterpret_cast<TraceBackStruct*>(arenaM->allocate(unsigned(bytes)));
    if (!block) {
        fail_pass(t);
        return false;
    }
    std::copy(latticeRecordsM.get(), latticeRecordsM.get() + count, block);
    move_records(latticeRecordsM.get(), count, block, listCountM);
    frameFirstTraceM[t + 1] = block;
    return true;
}

long ViteCore::PropagateNulls_lattice(float threshold, long t)
{
    int32_t n = listCountM;
    int32_t ordinal = latticeCountM;
    close_nulls(RecordTarget::kOwnArray, t, threshold, n, ordinal);
    return end_pass(t, n, ordinal);
}

// The table is indexed by t + 1: frame -1 uses entry 0, frame 0 entry 1. Skipped frames are filled
// with null, and the entry is nulled again so that new_trace can recognise the first record of a
// repeated pass.
void ViteCore::begin_pass(long t)
{
    bestWordEndScoreM = kNoScore;
    bestWordEndIndexM = 0;
    bestScoreM = kNoScore;
    nullSortM.resize(0, 0);
    while (frameFirstTraceM.size() < t + 2)
        frameFirstTraceM.push_back(nullptr);
    frameFirstTraceM[t + 1] = nullptr;
}

// Publishes the pass: record count, list sizes and best score. Slots are cleared before the reset,
// and the result is the highest page number used.
long ViteCore::end_pass(long t, int32_t n, int32_t ordinal)
{
    nullSortM.resize(0, 0);
    while (frameTraceCountM.size() < t + 2)
        frameTraceCountM.push_back(0);
    frameTraceCountM[t + 1] = ordinal;
    if (bestWordEndScoreM > bestScoreM) bestScoreM = bestWordEndScoreM;
    clear_slots(emittingCountM, n);
    listCountM = n;
    activeCountM = n;
    return long(virtMapM->reset());
}

// Takes back a pass that could not be placed: the null entries leave the list, the frame shows 0
// records, and the step is marked failed. The slots must already be clear, as the number of
// entries made is not known here.
void ViteCore::fail_pass(long t)
{
    nullSortM.resize(0, 0);
    frameFirstTraceM[t + 1] = nullptr;
    while (frameTraceCountM.size() < t + 2)
        frameTraceCountM.push_back(0);
    frameTraceCountM[t + 1] = 0;
    listCountM = activeCountM = emittingCountM;
    bestWordEndScoreM = bestScoreM = kNoScore;
    bestWordEndIndexM = 0;
    fail_step(SPrintf("ViteCore: the trace records of frame %ld do not fit one arena bucket "
                      "of %d bytes")
              << t << arenaM->bucket_size);
}

// Returns 1 when all records were placed and 0 when the arena refused one. The null closure comes
// last because it expands what the word ends and garbage exits entered. n and ordinal are updated
// even on failure, so the caller can clear the slots.
int ViteCore::lattice_pass(long t, float threshold, int32_t& n, int32_t& ordinal)
{
    begin_pass(t);
    if (!word_end_traces(RecordTarget::kArena, t, threshold, n, ordinal)) return 0;
    if (!enter_garbage_exits(RecordTarget::kArena, t, n, ordinal)) return 0;
    return close_nulls(RecordTarget::kArena, t, threshold, n, ordinal) ? 1 : 0;
}

// A null result comes from the arena target alone; the own array grows instead, from 0 to 100,
// 140, 196 and so on.
TraceBackStruct* ViteCore::new_trace(RecordTarget target, long t, int32_t n, int32_t lexeme,
                                     uint32_t x, float score, TraceBackStruct* previous)
{
    TraceBackStruct* r;
    if (target == RecordTarget::kArena) {
        r = reinterpret_cast<TraceBackStruct*>(arenaM->allocate(sizeof *r));
        if (!r) return r;
        if (!frameFirstTraceM[t + 1]) frameFirstTraceM[t + 1] = r;
    } else {
        if (latticeCountM == latticeCapacityM) {
            int32_t const m =
                latticeCapacityM == 0 ? 100 : int32_t(std::lround(double(latticeCapacityM) * 1.4));
            std::unique_ptr<TraceBackStruct[]> fresh(new TraceBackStruct[size_t(m)]);
            TraceBackStruct* const old = latticeRecordsM.get();
            std::copy(old, old + latticeCountM, fresh.get());
            // Growth moves the records made so far in this frame, so links between them, list
            // entries and garbage entries are redirected while the old array still exists.
            // previous is a local copy that move_records cannot see, hence its own correction.
            move_records(old, latticeCountM, fresh.get(), n);
            if (Within(previous, old, latticeCountM)) previous = fresh.get() + (previous - old);
            latticeRecordsM = std::move(fresh);
            latticeCapacityM = m;
        }
        r = &latticeRecordsM[size_t(latticeCountM++)];
    }
    *r = TraceBackStruct{lexeme, int32_t(x), int32_t(t + 1), score, 0, previous};
    return r;
}

// Turns each pointer into the from array into the same index of to, so from + 3 becomes to + 3.
// Pointers to records of earlier frames lie outside and are left alone. The emitting entries are
// not visited, because they carry such older records.
void ViteCore::move_records(TraceBackStruct const* from, int32_t count, TraceBackStruct* to,
                            int32_t n)
{
    if (count == 0) return;
    auto moved = [&](TraceBackStruct*& p) {
        if (Within(p, from, count)) p = to + (p - from);
    };
    for (int32_t k = 0; k < count; ++k)
        moved(to[k].previous);
    for (int32_t i = emittingCountM; i < n; ++i)
        moved(curTraceM[i]);
    // A garbage-entry arc hands the record of its source to the garbage
    // search, which keeps it as the record of its entry.
    for (auto const& g : garbageSearchesM)
        for (int32_t i = 0; i < g.second->activeCountM; ++i)
            moved(g.second->curTraceM[i]);
}

// Enters a null state for a record already made, or lets it replace a strictly worse one.
// curLabelM holds the record's number within the frame, and ordinal rises even when the record
// does not win, to stay in step with the records. sortLater queues the state for the running
// closure; word ends pass false because close_nulls collects them itself.
void ViteCore::enter_null(uint32_t x, float v, TraceBackStruct* r, bool sortLater, int32_t& n,
                          int32_t& ordinal)
{
    int64_t const k = virtMapM->find(x);
    int32_t position;
    if (k < 0) {
        if (n >= capacityM) grow_search_space();
        curStateM[n] = int32_t(x);
        curScoreM[n] = v;
        curTraceM[n] = r;
        curLabelM[n] = ordinal;
        virtMapM->set(x, uint32_t(n));
        if (sortLater) nullSortM.push_back(NullSortStruct{int32_t(x), n});
        position = n++;
    } else {
        position = int32_t(k);
        if (v > curScoreM[k]) {
            curScoreM[k] = v;
            curTraceM[k] = r;
            curLabelM[k] = ordinal;
        }
    }
    ++ordinal;
    if (v > bestWordEndScoreM) {
        bestWordEndScoreM = v;
        bestWordEndIndexM = position;
    }
}

// Word ends: every word-end arc of every surviving entry makes a record (in
// the arena without a threshold, in the own array above the threshold).
bool ViteCore::word_end_traces(RecordTarget target, long t, float threshold, int32_t& n,
                               int32_t& ordinal)
{
    bool const thresholded = target == RecordTarget::kOwnArray;
    return for_each_word_end(
        [&](float score, TraceBackStruct* record, ArcGraphArc const& a, uint32_t x) {
            float const v = a.weight + score;
            if (thresholded && !(v > threshold)) return true;
            TraceBackStruct* r = new_trace(target, t, n, a.label, x, v, record);
            if (!r) return false;
            if (debugLevelM > 0) print_record(r, " trace", "              -> %8ld  t:%5ld  %s \n");
            enter_null(x, v, r, false, n, ordinal);
            return true;
        });
}

// Null closure in ascending state order; states appended on the way are
// visited after the sorted ones.
bool ViteCore::close_nulls(RecordTarget target, long t, float threshold, int32_t& n,
                           int32_t& ordinal)
{
    // Arcs between null states lead to higher numbers, so in ascending order a state collects
    // improvements from lower ones before its own arcs are read. If 905 and 901 are entered and
    // 901 has an arc to 905, 901 goes first and 905 passes on the better score.
    for (int32_t i = emittingCountM; i < n; ++i)
        nullSortM.push_back(NullSortStruct{int32_t(uint32_t(curStateM[i]) & kStateMask), i});
    std::sort(nullSortM.data(), nullSortM.data() + nullSortM.size());
    for (int32_t j = 0; j < nullSortM.size(); ++j) {
        // A copy, as enter_null may append to nullSortM and move its storage.
        NullSortStruct const e = nullSortM[j];
        int32_t const i = e.index;
        bool const placed = for_each_arc(e.state, [&](ArcGraphArc const& a) {
            uint32_t const x = uint32_t(a.arc) & kStateMask;
            if (uint32_t(a.label) & kExternalLabel) {
                KADO_TRACE(getLogger(), DEBUG,
                           SPrintf("%d\t[%d]\t[ext:%d_c:%d]\t%.4f")
                               << e.state << int32_t(x) << int32_t((a.label >> 16) & 0x3FFF)
                               << int32_t(a.label & 0xFFFF) << a.weight);
                // The path enters the garbage search before the tests below, so neither an
                // emitting target nor the threshold prevents it.
                connect_garbage_search(int32_t(x), curTraceM[i], t);
            }
            if (x < uint32_t(nStatesM)) return true;
            // Score and record are read through position i for each arc, because the lists can be
            // reallocated when a state is entered.
            float const v = a.weight + curScoreM[i];
            if (!(v > threshold)) return true;
            TraceBackStruct* r = new_trace(target, t, n, a.label, x, v, curTraceM[i]);
            if (!r) return false;
            if (debugLevelM > 0) print_record(r, " trace", "              -> %8ld  %5ld  %s \n");
            enter_null(x, v, r, true, n, ordinal);
            return true;
        });
        if (!placed) return false;
    }
    return true;
}

// Prints how many records belong to frames that good paths pass through: it marks the frames on
// the paths of records within usefulTraceMarginM of the best and adds up all records of those
// frames. Marked frames 0, 2 and 5 with 3, 4 and 2 records give 9.
void ViteCore::count_usefull_traces(long frame)
{
    if (debugLevelM <= 0) return;
    long const frames = std::min(frameFirstTraceM.size(), frameTraceCountM.size());
    long count = 0;
    if (frame >= 0 && frame < frames && frameTraceCountM[frame] > 0) {
        TraceBackStruct const* const first = frameFirstTraceM[frame];
        long const records = frameTraceCountM[frame];
        float best = kNoScore;
        for (long k = 0; k < records; ++k)
            if (first[k].score > best) best = first[k].score;
        // The frames on the paths of the records within the margin.
        std::vector<char> marked(size_t(frame) + 1, 0);
        for (long k = 0; k < records; ++k) {
            if (first[k].score < best - usefulTraceMarginM) continue;
            for (TraceBackStruct const* r = &first[k]; r; r = r->previous) {
                int32_t const f = FrameOf(r);
                if (f <= frame) marked[size_t(f)] = 1;
            }
        }
        for (long f = 0; f <= frame; ++f)
            if (marked[size_t(f)]) count += frameTraceCountM[f];
    }
    std::printf("Number of necessary traces: %ld\n", count);
}

void ViteCore::print_record(TraceBackStruct* record, char const* head, char const* tail)
{
    std::printf("%s: %8ld -> %8ld: s:%8.2f t:%5ld  %s \n", head,
                long(record->previous ? record->previous->state : -1), long(record->state),
                double(record->score), long(FrameOf(record)), spelling_for_print(record->lexeme));
    for (TraceBackStruct* r = record->previous; r && r != rootTraceM; r = r->previous)
        std::printf(tail, long(r->state), long(FrameOf(r)), spelling_for_print(r->lexeme));
}

char const* ViteCore::spelling_for_print(int32_t lexeme)
{
    if (!graphM || lexeme < 0 || lexeme > graphM->epsilon_lexeme()) return "?";
    return OrUnknown(graphM->spelling_of_lexeme(lexeme));
}

// False for epsilon and for transparent lexemes, which silence_firmup steps over. Numbers outside
// the vocabulary are not looked up and count as words, so the caller tests for negative ones
// itself.
bool ViteCore::is_plain_word(int32_t lexeme) const
{
    int32_t const epsilon = graphM->epsilon_lexeme();
    if (lexeme == epsilon) return false;
    if (lexeme >= 0 && lexeme < epsilon) return !graphM->lexvocab()->is_transparent(lexeme);
    return true;
}

// The garbage mini-searches, in ascending key order.  At an utterance start
// each takes the core's parameters and empties its list.
void ViteCore::restart_garbage_searches()
{
    for (auto const& g : garbageSearchesM) {
        g.second->set_params(paramsM);
        g.second->start_utterance();
    }
}

void ViteCore::advance_garbage_searches(ObsModelItf<float>* obs, int frame)
{
    for (auto const& g : garbageSearchesM)
        g.second->AdvanceFrame(obs, frame);
}

// Every mini-search that reached its exit makes one record with the garbage
// lexeme, whose previous record is the record the path entered with; the
// re-entry states of its key take that record (a state already in the list
// only with a strictly better score).
bool ViteCore::enter_garbage_exits(RecordTarget target, long t, int32_t& n, int32_t& ordinal)
{
    for (auto const& g : garbageSearchesM) {
        float score = kNoScore;
        TraceBackStruct* exit = nullptr;
        if (!g.second->get_final(score, exit)) continue;
        int32_t const key = g.first;
        KADO_TRACE(getLogger(), DEBUG,
                   SPrintf("%d t:%d  -> %d t:%d  GARBAGE %.3f")
                       << exit->state << FrameOf(exit) << key << int32_t(t + 1) << double(score));
        TraceBackStruct* r =
            new_trace(target, t, n, graphM->garbage_lexeme(), uint32_t(exit->state), score, exit);
        if (!r) return false;
        ++ordinal;
        // The re-entry states of a key lie between two neighbouring offsets: offsets 4 and 6 mean
        // entries 4 and 5.
        int32_t const end = graphM->reentry_offset(key + 1);
        for (int32_t i = graphM->reentry_offset(key); i < end; ++i) {
            uint32_t const x = uint32_t(graphM->reentry_state(i));
            if (n >= capacityM) grow_search_space();
            int64_t const k = virtMapM->find(x);
            if (k < 0) {
                curStateM[n] = int32_t(x);
                curScoreM[n] = score;
                curTraceM[n] = r;
                curLabelM[n] = -1;
                virtMapM->set(x, uint32_t(n));
                ++n;
                // One record serves all re-entry states, so its state field ends up as the last
                // one that accepted it; until then it holds the exit state.
                r->state = int32_t(x);
            } else if (score > curScoreM[k]) {
                curScoreM[k] = score;
                curTraceM[k] = r;
                curLabelM[k] = -1;
                r->state = int32_t(x);
            }
        }
        if (debugLevelM > 0) print_record(r, " gt trace", "              -> %8ld  %5ld  %s \n");
    }
    return true;
}

// A path takes a garbage-entry arc: its record enters the mini-search of the
// arc's target, made at the first use.
void ViteCore::connect_garbage_search(int32_t key, TraceBackStruct* record, long t)
{
    auto at = garbageSearchesM.find(key);
    if (at == garbageSearchesM.end()) {
        KADO_TRACE(getLogger(), DEBUG, SPrintf("New minisearch, t:%d  s:%d") << int32_t(t) << key);
        std::unique_ptr<MiniViteCore> mini(new MiniViteCore);
        // Until init succeeds the unique_ptr owns the search; on failure nothing is stored and the
        // next arc to this key tries again. Later the map entry owns it, and
        // delete_garbage_searches frees it.
        if (!mini->init(paramsM, acModelM, *shareM, getLogger(), miniGraphM)) return;
        mini->start_utterance();
        at = garbageSearchesM.emplace(key, mini.release()).first;
    }
    at->second->connect(record);
}

void ViteCore::delete_garbage_searches()
{
    for (auto const& g : garbageSearchesM)
        delete g.second;
    garbageSearchesM.clear();
}

// Decides whether enough silence has followed the best path's last word. The return value is the
// timeout that expired, or 0 to go on. With timeouts of 50 and 120 and the last word at frame 200,
// a complete final state ends at 250 and any other at 320. Frame 0 stands for the frame of the
// best record.
int ViteCore::silence_firmup(int frame)
{
    endFrameHintM = frame + 1;
    if (bestWordEndIndexM < 0 || bestWordEndIndexM >= activeCountM) return 0;
    TraceBackStruct* const r = curTraceM[bestWordEndIndexM];
    if (!r || r->lexeme < 0) return 0;
    if (frame == 0) frame = FrameOf(r);
    TraceBackStruct* w = r;
    // Steps back over epsilon and transparent lexemes to the last real word. A negative lexeme
    // marks a root or restart record, so stopping there means that no word was found.
    while (w && w->lexeme >= 0 && !is_plain_word(w->lexeme))
        w = w->previous;
    char const* text;
    int result;
    if (w && w->lexeme >= 0) {
        int32_t const silence = frame - FrameOf(w);
        if (silence < unambiguousTimeoutM) return 0;
        if (graphM->is_null_state(w->state) && graphM->is_complete_final(w->state)) {
            text = "Complete firmup at frame %d";
            result = unambiguousTimeoutM;
        } else {
            if (silence < commandTimeoutM) return 0;
            text = "Incomplete firmup at frame %d";
            result = commandTimeoutM;
        }
    } else {
        if (frame - firstFrameM < silenceOnlyTimeoutM) return 0;
        text = "Silence only firmup at frame %d";
        result = commandTimeoutM;
    }
    KADO_TRACE(getLogger(), INFO, SPrintf(text) << frame);
    if (getLogger().get_log_level() == DEBUG) print_path(r);
    return result;
}

// Fills the path arrays from newest to oldest, leaving out the root, so finish_utterance reads
// them backwards for spoken order. position is not changed.
void ViteCore::TraceBack(long& position)
{
    TraceBackStruct* r = curTraceM[position];
    pathLexemesM.resize(0, 0);
    pathFramesM.resize(0, 0);
    pathScoresM.resize(0, 0);
    pathExtraM.resize(0, 0);
    KADO_ASSERT(r != (TraceBackStruct*)0);
    for (; r && r != rootTraceM; r = r->previous) {
        pathLexemesM.push_back(r->lexeme);
        pathFramesM.push_back(FrameOf(r));
        pathScoresM.push_back(r->score);
    }
}

// Picks the best null entry, with final costs added if applyFinalScoresM is set, and writes its
// words as hypothesis 0. False means that the result could not be allocated; ending without a
// final state returns true with 0 hypotheses.
bool ViteCore::finish_utterance(SearchResult<float>& result, int handle)
{
    float best = kNoScore;
    int32_t bestPosition = -1;
    for (int32_t p = emittingCountM; p < activeCountM; ++p) {
        float total = curScoreM[p];
        int32_t const state = int32_t(uint32_t(curStateM[p]) & kStateMask);
        if (applyFinalScoresM != 0) {
            int32_t const f = graphM->find_final_state(state);
            if (f < 0) {
                KADO_TRACE(getLogger(), DEBUG, SPrintf("State %d non-final") << state);
                continue;
            }
            // The cost is added to the score, so it can change the winner: -50 with -2 gives -52
            // and loses to -51 with 0.
            float const cost = graphM->final_cost(f);
            total += cost;
            KADO_TRACE(getLogger(), DEBUG, SPrintf("State %d final score %.3f") << state << cost);
        }
        if (total > best) {
            best = total;
            bestPosition = p;
        }
    }
    // The utterance's root record itself is no path.
    if (bestPosition < 0 || !curTraceM[bestPosition] || curTraceM[bestPosition]->lexeme < 0) {
        pathLexemesM.resize(0, 0);
        pathFramesM.resize(0, 0);
        pathScoresM.resize(0, 0);
        pathExtraM.resize(0, 0);
        if (!result.allocate_hyp(0)) return false;
        KADO_TRACE(getLogger(), WARNING, std::string("Final state not reached"));
        return true;
    }
    KADO_TRACE(getLogger(), DEBUG,
               SPrintf("Best path ends in state %d total score %.3f")
                   << curStateM[bestPosition] << best);
    long position = bestPosition;
    TraceBack(position);
    if (!result.allocate_hyp(1)) return false;
    result.set_token_valid(true);
    result.set_spelling_valid(true);
    result.set_frame_valid(true);
    result.set_score_valid(true);
    int32_t const count = pathLexemesM.size();
    // A path that the partial results reported entirely ends at the root.
    int32_t const newest = count > 0 ? int32_t(pathFramesM[0]) : FrameOf(rootTraceM);
    result.set_score(0, best);
    result.set_start_frame(0, FrameOf(rootTraceM));
    result.set_end_frame(0, std::max(newest, endFrameHintM));
    result.set_vocabulary_handle(0, handle);
    int32_t const epsilon = graphM->epsilon_lexeme();
    int32_t words = 0;
    for (int32_t i = 0; i < count; ++i)
        if (pathLexemesM[i] != epsilon) ++words;
    if (!result.allocate_tok(0, words)) return false;
    float previousScore = rootTraceM->score;
    int32_t previousFrame = FrameOf(rootTraceM);
    float pending = 0.0f;
    int32_t token = 0;
    for (int32_t i = count - 1; i >= 0; --i) {
        // Record scores are cumulative, so a token gets the difference, plus that of the epsilon
        // records before it. From a root at 0, the scores -2 (epsilon), -10, -15 and -16 (epsilon)
        // first give tokens of -10 and -5; the remaining -1 is added to the last token after the
        // loop, making -6.
        pending += pathScoresM[i] - previousScore;
        previousScore = pathScoresM[i];
        int32_t const lexeme = int32_t(pathLexemesM[i]);
        if (lexeme == epsilon) continue;
        typename SearchResult<float>::NBestIterator it = result(0, token);
        it->set_token(lexeme);
        it->set_spelling(lexeme >= 0 && lexeme < epsilon ? graphM->lexvocab()->spelling_of(lexeme)
                                                         : "<epsilon>");
        it->set_start_frame(previousFrame);
        it->set_end_frame(int32_t(pathFramesM[i]));
        it->set_vocabulary_handle(handle);
        it->set_score(pending);
        pending = 0.0f;
        previousFrame = int32_t(pathFramesM[i]);
        ++token;
    }
    if (token > 0 && pending != 0.0f) {
        typename SearchResult<float>::NBestIterator it = result(0, token - 1);
        it->set_score(it->get_score() + pending);
    }
    return true;
}

// Reports the words that all current paths share and that were not reported yet, then moves
// rootTraceM to their end so that later results start there. Having nothing new gives true with 0
// hypotheses; false is an allocation failure and leaves rootTraceM where it was.
bool ViteCore::common_path(SearchResult<float>& result, int handle)
{
    KADO_TRACE(getLogger(), DEBUG, std::string("ViteCore::common_path()"));
    int32_t const n = listCountM;
    if (n <= 0 || !rootTraceM) return result.allocate_hyp(0), true;
    // The first path is marked whole. The other paths are followed back to a marked record,
    // marking on the way, and the earliest such meeting point is kept: if paths meet at frames 40
    // and 25, c ends at frame 25.
    TraceBackStruct* c = curTraceM[0];
    for (TraceBackStruct* r = c; r; r = r->previous)
        r->frame |= kFrameMark;
    for (int32_t i = 1; i < n; ++i) {
        TraceBackStruct* r = curTraceM[i];
        while (r && !(r->frame & kFrameMark)) {
            r->frame |= kFrameMark;
            r = r->previous;
        }
        if (r && FrameOf(r) < FrameOf(c)) c = r;
    }
    // Meeting points of the same frame are not told apart by the comparison above, so c goes back
    // to the oldest record of that frame, which no path meets later than.
    while (c->previous && FrameOf(c->previous) == FrameOf(c))
        c = c->previous;
    // Marks are cleared before the returns below, since a leftover mark would mislead the next
    // call. A walk stops at the first unmarked record, as the rest was cleared by an earlier path.
    for (int32_t i = 0; i < n; ++i)
        for (TraceBackStruct* r = curTraceM[i]; r && (r->frame & kFrameMark); r = r->previous)
            r->frame &= ~kFrameMark;
    if (FrameOf(c) <= FrameOf(rootTraceM)) return result.allocate_hyp(0), true;
    KADO_TRACE(getLogger(), VERBOSE, std::string("Common path:"));
    if (!result.allocate_hyp(1)) return false;
    result.set_token_valid(true);
    result.set_spelling_valid(true);
    result.set_frame_valid(true);
    result.set_score_valid(true);
    result.set_score(0, c->score - rootTraceM->score);
    result.set_start_frame(0, FrameOf(rootTraceM));
    result.set_end_frame(0, FrameOf(c));
    result.set_vocabulary_handle(0, handle);
    int32_t const epsilon = graphM->epsilon_lexeme();
    std::vector<TraceBackStruct*> words;
    for (TraceBackStruct* r = c; r && r != rootTraceM; r = r->previous)
        if (r->lexeme != epsilon) words.push_back(r);
    if (!result.allocate_tok(0, int(words.size()))) return false;
    float previousScore = rootTraceM->score;
    int32_t previousFrame = FrameOf(rootTraceM);
    int token = 0;
    // words was gathered newest first, so it is read from the back. A token's score runs from the
    // previous word's record to its own and so takes in the epsilon records between them.
    for (size_t j = words.size(); j-- > 0;) {
        TraceBackStruct* r = words[j];
        char const* spelling = r->lexeme >= 0 && r->lexeme < epsilon
                                   ? graphM->lexvocab()->spelling_of(r->lexeme)
                                   : "<epsilon>";
        KADO_TRACE(getLogger(), VERBOSE,
                   SPrintf("%-10s %5d %5d s:%d")
                       << spelling << previousFrame << FrameOf(r) << r->state);
        typename SearchResult<float>::NBestIterator it = result(0, token++);
        it->set_token(r->lexeme);
        it->set_spelling(spelling);
        it->set_start_frame(previousFrame);
        it->set_end_frame(FrameOf(r));
        it->set_vocabulary_handle(handle);
        it->set_score(r->score - previousScore);
        previousScore = r->score;
        previousFrame = FrameOf(r);
    }
    // From here on this record is the root: TraceBack stops at it and finish_utterance measures
    // scores and frames from it, so these words are not reported twice.
    rootTraceM = c;
    return true;
}

// Walks the first hypothesis of context through the graph and adds the state reached as a second
// list entry beside the start state, with score 0 and the same record. If a token cannot be
// followed it returns false before the list is changed.
bool ViteCore::set_context(SearchResult<float>& context)
{
    if (context.get_hyp_count() < 1) return true;
    int32_t state = graphM->start_state();
    int const tokens = context.get_tok_count(0);
    for (int tok = 0; tok < tokens; ++tok) {
        int32_t const lexeme = context(0, tok)->get_token();
        for (;;) {
            int32_t next = state;
            float cost = 0.0f;
            if (graphM->find_forward_lexeme(lexeme, state, next, cost)) {
                state = next;
                break;
            }
            // Over the first arc into a null state (null-to-null arcs lead
            // upwards, so this ends).
            bool moved = false;
            // The callback returns false at the first arc into a null state, which ends the walk;
            // with no such arc the token cannot be matched.
            for_each_arc(state, [&](ArcGraphArc const& a) {
                uint32_t const x = uint32_t(a.arc) & kStateMask;
                if (x < uint32_t(nStatesM)) return true;
                state = int32_t(x);
                moved = true;
                return false;
            });
            if (!moved) return false;
        }
    }
    KADO_TRACE(getLogger(), INFO, SPrintf("Lm context set to state %d") << state);
    if (activeCountM >= capacityM) grow_search_space();
    curStateM[activeCountM] = state;
    curScoreM[activeCountM] = 0.0f;
    curLabelM[activeCountM] = -1;
    curTraceM[activeCountM] = curTraceM[0];
    ++activeCountM;
    ++listCountM;
    return true;
}

// Lists and state counts go, while the capacities, graphM and the garbage searches stay as they
// are.
void ViteCore::delete_vocab()
{
    if (loggerM)
        KADO_TRACE(*loggerM, VERBOSE,
                   SPrintf("ViteCore: used search space size:  current %d, succ %d , %d bytes\n")
                       << capacityM << succCapacityM
                       << int32_t(16 * (int64_t(capacityM) + succCapacityM)));
    release_search_space();
    nStatesM = 0;
    nNullStatesM = 0;
}

void ViteCore::debug(long frame)
{
    if (curStateM) print_list(frame, true);
}

}  // namespace Kado
