// The frame-synchronous Viterbi beam search over one compiled grammar graph
// (ViteCore), the search space and frame step it shares with the garbage
// mini-search (ViteSearchBase), the trace record of the paths, and the
// record that all searches of one grammar search share.
//
// The current list holds the active graph states, each with a path score, a
// label and the newest trace record of its best path.  A frame step extends
// every active state through its self-loop and its arcs into emitting states,
// prunes the successors by a score beam and a rank limit, then passes word
// ends into null states and closes over null-to-null arcs, writing trace
// records into the shared trace arena.
#ifndef KADO_VITECORE_H
#define KADO_VITECORE_H

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "ArcGraph.h"
#include "VirtMap.h"
#include "basic_search_result.h"
#include "chunkalloc.h"
#include "error_kado.h"
#include "logger_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"
#include "rarray_kado.h"
#include "trans_model_itf_kado.h"

namespace Kado {

class MiniViteCore;

// One trace record: a word end or null-state step of a path.  Records live
// in the trace arena, are shared by any number of later records and list
// entries, and vanish together when the arena is rewound.
struct TraceBackStruct {
    int32_t lexeme;  // label of the arc that made it; -1 only in the root
    int32_t state;   // graph state (bare id) reached
    // Frame index + 1 of the step that made it (0 in the root); bit 31 is set
    // transiently while the partial result marks records.
    int32_t frame;
    float score;                // path score at the record
    uint32_t reserved;          // not set by the search
    TraceBackStruct* previous;  // the record before it; null only in the root
};
static_assert(sizeof(TraceBackStruct) == 32, "a trace record is 32 bytes on a 64-bit host");

// Work record of the null closure: a null state and its list position;
// ordered by state.
struct NullSortStruct {
    int32_t state;
    int32_t index;
    bool operator<(NullSortStruct const& o) const { return state < o.state; }
};

// What all searches of one grammar search share: the page table, the trace
// arena and the running best scores (this frame so far, previous frame).
struct ViteCoreShareData {
    VirtMap* virtMap = nullptr;
    ChunkAlloc* chunkAlloc = nullptr;
    float frameBest = -std::numeric_limits<float>::max();
    float prevFrameBest = 0.0f;
};

// The search space, frame step and null closure common to the grammar
// search's core and its garbage mini-search.  Lists: the current list at
// positions 0 .. activeCountM - 1 (emitting entries first, then null
// entries), the successor list at positions 1 .. listCountM during a step.
class ViteSearchBase {
public:
    static constexpr float kNoScore = -std::numeric_limits<float>::max();
    static constexpr uint32_t kStateMask = 0x0FFFFFFFu;
    static constexpr uint32_t kWordExit = 0x40000000u;
    // Label bit of an arc into the garbage model.
    static constexpr uint32_t kExternalLabel = 0x40000000u;

    ViteSearchBase(ViteSearchBase const&) = delete;
    ViteSearchBase& operator=(ViteSearchBase const&) = delete;

    // The lists at the sizes set by the vocabulary load.
    void allocate_search_space();
    // Grow the current or the successor list to max(c + 1, trunc(1.2 c)).
    void grow_search_space();
    void grow_succ_search_space();
    // Releases the list arrays; the capacities stay.
    void release_search_space();

    // Null closure without trace records: entries reached over null-to-null
    // arcs above threshold share their predecessor's record.  Returns the
    // highest page index used in the frame.
    long PropagateNulls(float threshold);

    // Prints one path on standard output.
    void print_path(TraceBackStruct* record);

    Logger& getLogger();
    ErrorInfo& get_error_info() { return errorInfoM; }

    // ---- The search's data (read by the trace view and the mini-search).
    int32_t nStatesM;       // emitting states: ids below it
    int32_t nNullStatesM;   // null states: ids nStatesM .. nStatesM + nNullStatesM - 1
    int32_t endFrameHintM;  // frame of the last end-of-utterance test + 1
    ArcGraph* graphM;       // not owned
    // Current list: state word (target with the arc's flag bits), label (leaf
    // of an emitting entry), score, newest record.
    std::unique_ptr<int32_t[]> curStateM;
    std::unique_ptr<int32_t[]> curLabelM;
    std::unique_ptr<float[]> curScoreM;
    std::unique_ptr<TraceBackStruct*[]> curTraceM;
    // Successor list (positions from 1) and the rank selection's scratch.
    std::unique_ptr<int32_t[]> succStateM;
    std::unique_ptr<int32_t[]> succLabelM;
    std::unique_ptr<float[]> succScoreM;
    std::unique_ptr<TraceBackStruct*[]> succTraceM;
    std::unique_ptr<float[]> rankScratchM;
    int32_t listCountM;      // successor count during a step, then list length
    int32_t activeCountM;    // current list length after a step
    int32_t emittingCountM;  // entries that survived pruning
    int32_t capacityM;
    int32_t succCapacityM;
    int32_t frameCountM;   // frame steps since init
    double succCountSumM;  // successors before pruning, summed over the steps
    VirtMap* virtMapM;
    ChunkAlloc* arenaM;
    int32_t utteranceCountM;
    float bestWordEndScoreM;        // best null entry reached in the frame ...
    int32_t bestWordEndIndexM;      // ... and its position
    int32_t debugLevelM;            // "debug_level"
    float bestScoreM;               // best score of the frame's list
    float const* selfLoopLogProbM;  // per leaf, not owned
    float const* forwardLogProbM;   // per leaf, not owned
    double beamM;                   // score beam of the frame step
    double wordBeamM;               // beam of the word-end and null passes
    float beamFloatM;
    float wordBeamFloatM;
    int32_t maxActiveStatesM;  // rank limit
    int32_t firstFrameM;       // first frame of the utterance; -1 before
    int32_t lastFrameM;        // frame of the last step
    ViteCoreShareData* shareM;
    Logger* loggerM;              // not owned
    TraceBackStruct* rootTraceM;  // root record of the utterance
    ErrorInfo errorInfoM;

protected:
    // name: the search's name in its printed lines ("ViteCore").
    explicit ViteSearchBase(char const* name);
    ~ViteSearchBase();

    // Takes a graph: its counts, and room for its states in the shared page
    // table (which serves the largest graph of the grammar search).
    void attach_graph(ArcGraph* graph);
    // Capacities from the rank limit (lowered to the state count first);
    // small footprint divides them by 5 when they stay above a fifth of the
    // states.
    void size_search_space(bool smallFootprint);

    // The frame step's extension of every current entry (entries below the
    // enter threshold are skipped); best is the running best score, which it
    // returns raised.  Fills the successor list; every slot it sets stays set
    // until prune_successors.
    float extend_entries(ObsModelItf<float>* obs, float best, float enterThreshold);
    // Threshold from the beam and the rank limit, compaction of the kept
    // successors into the current list (clearing every successor's slot);
    // returns the threshold.  Prints the step's line when debugging.
    float prune_successors(float best, int frame);
    // The null entries reached from the word-exit entries over arcs above
    // threshold (no records); bestScoreM = best score of the kept entries.
    void enter_word_ends(float threshold);
    // The listing of the current list on standard output (debugLevelM > 0).
    void print_list(long frame, bool withPaths);

    // Appends an entry to the current list at position listCountM,
    // growing it when full; returns the position.
    int32_t append_entry(int32_t stateWord, int32_t label, float score, TraceBackStruct* record)
    {
        if (listCountM >= capacityM) grow_search_space();
        int32_t const n = listCountM++;
        curStateM[n] = stateWord;
        curLabelM[n] = label;
        curScoreM[n] = score;
        curTraceM[n] = record;
        return n;
    }
    // Clears the page slots of the current entries from .. to - 1.
    void clear_slots(int32_t from, int32_t to);

    // Calls visit(arc) for the arcs of a state in stored order (none for a
    // state without arcs); false as soon as visit answers false.
    template <class Visit>
    bool for_each_arc(int32_t state, Visit visit)
    {
        if (!graphM->first_arc(state)) return true;
        ArcGraphArc a;
        bool last;
        do {
            last = graphM->next_arc(a);
            if (!visit(a)) return false;
        } while (!last);
        return true;
    }
    // Over the surviving entries: bestScoreM becomes their best score, and
    // visit(score, record, arc, target) sees every arc into a null state of
    // an entry with the word-exit flag; false as soon as visit answers false.
    template <class Visit>
    bool for_each_word_end(Visit visit)
    {
        bestScoreM = kNoScore;
        for (int32_t K = 0; K < emittingCountM; ++K) {
            float const score = curScoreM[K];
            if (score > bestScoreM) bestScoreM = score;
            if (!(uint32_t(curStateM[K]) & kWordExit)) continue;
            TraceBackStruct* const record = curTraceM[K];
            bool const done =
                for_each_arc(curStateM[K] & int32_t(kStateMask), [&](ArcGraphArc const& a) {
                    uint32_t const x = uint32_t(a.arc) & kStateMask;
                    return x < uint32_t(nStatesM) || visit(score, record, a, x);
                });
            if (!done) return false;
        }
        return true;
    }

    char const* nameM;
    // Whether an arc into an emitting state with an external label is
    // extended (the mini-search) or skipped (the core).
    bool extendExternalArcsM;
    // Every extension printed when debugLevelM > 2 (the mini-search).
    bool printExtensionsM;
};

// The Viterbi core of one grammar.
class ViteCore : public ViteSearchBase {
public:
    ViteCore();
    ~ViteCore();

    // Defaults, parameters, logger and the transition tables; 1, or 0 when
    // the acoustic model has no transition model or one of its two arrays
    // is missing.
    int init(ParamSet const& params, AcModelItf<float>* acModel, Logger& logger);
    // Merges params into the parameter copy and reads the search's keys
    // (absent keys keep their values).
    void set_params(ParamSet const& params);
    // True when every search key present in params is a number in its range
    // (see set_params); else false with the key, the value and the range in
    // error.  Nothing is applied.
    static bool check_params(ParamSet const& params, ErrorInfo& error);
    // Attaches the graph of params ("graph") and sizes the search space; 1,
    // or 0 without a graph or with one whose labels the acoustic model
    // cannot score.
    int load_vocab(ViteCoreShareData& share, ParamSet const& params, float entryScore);
    // Deletes the garbage searches and releases the lists; the utterance
    // under way, if any, is given up with them.
    void free_search_space();
    // Starts an utterance: start entry, root record, context, start closure.
    // False, with the error record set, when the arena could not hold the
    // utterance's first records (every later step then fails).
    bool start_utterance(ParamSet const& params, SearchResult<float>* context);
    // Restarts the list from the start state (no lattice records).
    int reset_search();
    // One frame step; the end-of-utterance test's result (0, or the timeout
    // met), or -2 when the trace arena could not hold the frame's records
    // (error record set).
    int AdvanceFrame(ObsModelItf<float>* obs, int frame);
    // Releases the lists and forgets the graph's counts.
    void delete_vocab();
    // Prints the current list.
    void debug(long frame);

    // The lattice-mode trace pass of frame t (-1: the start of the
    // utterance) with the word threshold; false, with the error record set,
    // when its records could not be placed in one arena bucket.
    bool make_lattice_records_nocopy(long t, float threshold);
    // The same pass with the records collected in the core's own array, the
    // threshold applying to word ends too, and copied into the arena as one
    // block at the end (into a fresh bucket when the current one cannot
    // hold it); false, with the error record set, when the block is larger
    // than a bucket or the arena is exhausted.
    bool make_lattice_records(long t, float threshold);
    // Its null closure and the end of the pass over the list built so far
    // (listCountM entries, latticeCountM records); the highest page index
    // used in the frame.
    long PropagateNulls_lattice(float threshold, long t);
    // Diagnostics: the records of the per-frame entries (index as in
    // frameFirstTraceM) reachable backwards from the entry's records within
    // usefulTraceMarginM of its best score, printed when debugging.  Changes
    // nothing.
    void count_usefull_traces(long frame);
    // End-of-utterance test: 0, or the timeout in frames that was met.
    int silence_firmup(int frame);
    // The best complete path as hypothesis 0 of result.
    bool finish_utterance(SearchResult<float>& result, int handle);
    // The words every active path agrees on and not reported before.
    bool common_path(SearchResult<float>& result, int handle);
    // Adds a start point at the state the context's words lead to.
    bool set_context(SearchResult<float>& context);
    // The path of the entry at position into the path arrays, newest first.
    void TraceBack(long& position);

    // ---- The core's own data.
    RArray<long> pathLexemesM;
    RArray<long> pathFramesM;
    RArray<float> pathScoresM;
    RArray<float> pathExtraM;  // only emptied
    // Lattice mode: index t + 1 holds the first record of the step of frame
    // t and the number of records it made (index 0: the utterance start).
    RArray<TraceBackStruct*> frameFirstTraceM;
    RArray<long> frameTraceCountM;
    int32_t nbestSizeM;           // "nbest_size"
    int32_t generateLatticeM;     // "generate_lattice"
    int32_t commandTimeoutM;      // "Command-Timeout"
    int32_t unambiguousTimeoutM;  // "Unambiguous-Command-Timeout"
    int32_t silenceOnlyTimeoutM;  // "silence_only_timeout"
    int32_t applyFinalScoresM;    // "apply_final_scores"
    int32_t smallFootprintM;      // "small_footprint"
    // The garbage mini-searches, owned, by the state their entry arc leads to.
    std::map<int32_t, MiniViteCore*> garbageSearchesM;
    ArcGraph* miniGraphM;  // the garbage sub-graph, not owned
    ParamSet paramsM;      // every parameter set given, merged
    AcModelItf<float>* acModelM;
    float entryScoreM;                 // score of the start entry
    RArray<NullSortStruct> nullSortM;  // the trace pass's work array
    // make_lattice_records: the frame's records before they are copied into
    // the arena; 100 at first, grown by 1.4.
    std::unique_ptr<TraceBackStruct[]> latticeRecordsM;
    int32_t latticeCapacityM;
    int32_t latticeCountM;
    // count_usefull_traces: how far below the best score a record still
    // counts; never set.
    float usefulTraceMarginM;

private:
    // Where a trace pass puts its records: straight into the arena, or into
    // the core's own array for one copy at the end.
    enum class RecordTarget { kArena, kOwnArray };

    // The garbage steps: restart at an utterance start, advance by a frame,
    // the exits of the trace pass (false when the arena refused a record),
    // the connection of a garbage-entry arc, the deletion of every search.
    void restart_garbage_searches();
    void advance_garbage_searches(ObsModelItf<float>* obs, int frame);
    bool enter_garbage_exits(RecordTarget target, long t, int32_t& n, int32_t& ordinal);
    void connect_garbage_search(int32_t key, TraceBackStruct* record, long t);
    void delete_garbage_searches();

    // Word-end pass of the mode without lattice records; false when the
    // arena refused a record.
    bool word_end_records(int t, float threshold);
    // One pass of make_lattice_records_nocopy: 1 done, 0 a record did not
    // fit the bucket.
    int lattice_pass(long t, float threshold, int32_t& n, int32_t& ordinal);
    // The steps of a trace pass.  n is the running list length, ordinal the
    // number of records made; false when the arena refused a record.
    void begin_pass(long t);
    bool word_end_traces(RecordTarget target, long t, float threshold, int32_t& n,
                         int32_t& ordinal);
    bool close_nulls(RecordTarget target, long t, float threshold, int32_t& n, int32_t& ordinal);
    // The record of an arc into null state x, or null when the arena refused it.
    TraceBackStruct* new_trace(RecordTarget target, long t, int32_t n, int32_t lexeme, uint32_t x,
                               float score, TraceBackStruct* previous);
    // Registers record r with score v for null state x: a new entry (and,
    // with sortLater, a new element of the closure's work array), or a
    // better score for the state's entry.
    void enter_null(uint32_t x, float v, TraceBackStruct* r, bool sortLater, int32_t& n,
                    int32_t& ordinal);
    // Ends a pass that made ordinal records over n entries; the highest page
    // index used.
    long end_pass(long t, int32_t n, int32_t ordinal);
    // Ends a pass whose records could not be placed: an empty frame and the
    // list cut back to the surviving entries.
    void fail_pass(long t);
    // Points every reference to the count records at from (the records'
    // own links, the null entries below n, the garbage searches' entries)
    // to the same record at to.
    void move_records(TraceBackStruct const* from, int32_t count, TraceBackStruct* to, int32_t n);
    void print_record(TraceBackStruct* record, char const* head, char const* tail);
    // Whether a lexeme is a word of the vocabulary that is not transparent.
    bool is_plain_word(int32_t lexeme) const;
    // The spelling of a lexeme for logs and prints; "?" when it has none.
    char const* spelling_for_print(int32_t lexeme);
    // Sets the error record for a step that could not be completed.
    void fail_step(std::string const& why);

    bool stepFailedM;  // the utterance cannot go on (arena refused records)
};

}  // namespace Kado

#endif
