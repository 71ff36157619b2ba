#include "televit_lattice_builder.h"

#include <cfloat>
#include <cstdint>
#include <map>
#include <new>

#include "ViteCore.h"
#include "printf_kado.h"
#include "rarray_kado.h"
#include "trace_container.h"

namespace Kado {

namespace {

constexpr float kNoScoreS = -FLT_MAX;

char const* SpellingS(TraceRecordContainer& traces, long lexeme)
{
    char const* s = traces.spelling_of_lexeme(lexeme);
    return s ? s : "?";
}

// The DEBUG line of an arc made from a trace p and its predecessor q.
std::string ArcLineS(TraceRecordContainer& traces, TraceBackStruct const& q, int32_t from,
                     TraceBackStruct const& p, int32_t to, float diff, float distance)
{
    return SPrintf("o:%d n:%d t:%d\t->\to:%d n:%d t:%d\t%s\t%d\tlink:%.3f beam:%.3f ")
           << q.state << from << q.frame << p.state << to << p.frame << SpellingS(traces, p.lexeme)
           << p.lexeme << static_cast<double>(diff) << static_cast<double>(distance);
}

typedef std::map<int32_t, LatticeStateScore> StateMapS;
typedef std::multimap<int32_t, MapLexemeArc> PendingMapS;

// The beam a build keeps arcs within: the configured one, narrower when the
// frames hold many traces.
float EffectiveBeamS(TelevitLatticeBuilder& builder, TraceRecordContainer& traces)
{
    float const configured = builder.lattice_beam();
    float beam = configured;
    if (builder.safety_prune() && configured >= 4.0f) {
        int const n = traces.traces_per_frame();
        int64_t const m = builder.max_time_arcs();
        KADO_TRACE(builder.logger(), INFO, SPrintf("Traces per frame %d") << n);
        if (n > 2 * m)
            beam = 3.0f;
        else if (n > m)
            beam = 4.0f;
    }
    if (beam != configured)
        KADO_TRACE(builder.logger(), INFO,
                   SPrintf("Adjusting lattice beam from  %.2f to %.2f")
                       << static_cast<double>(configured) << static_cast<double>(beam));
    return beam;
}

// The best complete path among the traces of the last frame: its total
// score and its final cost.
struct BestPathS {
    float total = kNoScoreS;
    float final_cost = 0.0f;
};

// False when no trace of the last frame ends a complete path.
bool FindBestPathS(TraceRecordContainer& traces, int last, bool apply_final_scores, BestPathS& best)
{
    bool found = false;
    for (TraceRecordIterator it = traces.begin(last); it != traces.end(last); ++it) {
        float f = 0.0f;
        if (apply_final_scores) {
            f = traces.final_cost(it);
            if (f == kNoScoreS) continue;
        }
        float const total = it->score + f;
        if (!found || total > best.total) {
            found = true;
            best.total = total;
            best.final_cost = f;
        }
    }
    return found;
}

// One build, from the final states back to the utterance start: the work
// structures and the lattice they fill.
class LatticeBuildS {
public:
    LatticeBuildS(TelevitLatticeBuilder& builder, TraceRecordContainer& traces,
                  BasicLattice<float>& lattice, int32_t last, BestPathS const& best, float beam,
                  bool debug)
        : builderM(builder),
          loggerM(builder.logger()),
          tracesM(traces),
          latticeM(lattice),
          lastM(last),
          bestM(best.total),
          bestFinalM(best.final_cost),
          beamM(beam),
          debugM(debug),
          activeM(static_cast<unsigned long>(last) + 1),
          pendingM(static_cast<unsigned long>(last) + 1)
    {}

    void add_final_states();
    // The arcs that end in frame v, when any lattice state lies there.
    void add_frame(int32_t v);
    void add_utterance_start();
    void finish();

private:
    // The arc of trace p from its predecessor q into p's lattice state in
    // frame v: that state's backward score and number, the word's score and
    // the arc's distance below the best path.
    struct Link {
        float back;
        int32_t to;
        float diff;
        float distance;
    };

    // The lattice state (frame, graph state) with its scores; made says
    // whether it is new.
    LatticeStateScore& state_at(int32_t frame, int32_t state, float score, float backward,
                                bool& made);
    void add_arc(int32_t from, int32_t to, int32_t label, float score);
    // False when p's state is not in the lattice.
    bool link_of(int32_t v, TraceBackStruct const& p, TraceBackStruct const& q, Link& l);

    // The steps of frame v over its traces [first, end).
    void make_forward_map(TraceRecordIterator first, TraceRecordIterator end);
    void add_alternative_word_starts(int32_t v);
    void add_same_frame_arcs(int32_t v, TraceRecordIterator first, TraceRecordIterator end);
    void add_word_arcs(int32_t v, TraceRecordIterator first, TraceRecordIterator end);
    void trace_arcs_and_finals();
    void check_arc_order(long arcCount);

    TelevitLatticeBuilder& builderM;
    Logger& loggerM;
    TraceRecordContainer& tracesM;
    BasicLattice<float>& latticeM;
    int32_t const lastM;
    float const bestM;
    float const bestFinalM;
    float const beamM;
    bool const debugM;
    RArray<StateMapS> activeM;          // per frame: graph state -> lattice state
    RArray<PendingMapS> pendingM;       // per start frame: lexeme -> word arc
    RArray<LatticeStateScore> tableM;   // per lattice state: its frame in index
    int32_t countM = 0;                 // lattice states made
    long visitedM = 0;                  // traces visited by the forward maps
    std::map<int32_t, float> forwardM;  // the forward map of the current frame
};

LatticeStateScore& LatticeBuildS::state_at(int32_t frame, int32_t state, float score,
                                           float backward, bool& made)
{
    StateMapS& map = activeM[frame];
    auto at = map.find(state);
    made = at == map.end();
    if (made) {
        at = map.emplace(state, LatticeStateScore{score, backward, countM}).first;
        LatticeStateScore* row = tableM.get_item(countM);
        *row = LatticeStateScore{kNoScoreS, 0.0f, frame};
        ++countM;
    } else if (backward > at->second.backward_score) {
        at->second.backward_score = backward;
    }
    return at->second;
}

void LatticeBuildS::add_arc(int32_t from, int32_t to, int32_t label, float score)
{
    if (latticeM.arcs.push_back(LatticeArc<float>{from, to, label, score}) != 0)
        throw std::bad_alloc();
}

bool LatticeBuildS::link_of(int32_t v, TraceBackStruct const& p, TraceBackStruct const& q, Link& l)
{
    auto const e = activeM[v].find(p.state);
    if (e == activeM[v].end()) return false;
    l.back = e->second.backward_score;
    l.to = e->second.index;
    l.diff = p.score - q.score;
    l.distance = bestM - (p.score + l.back);
    return true;
}

// The traces of the last frame within the beam, one final state per graph
// state.
void LatticeBuildS::add_final_states()
{
    if (debugM) KADO_TRACE(loggerM, DEBUG, "Processing final states");
    bool const applyFinal = builderM.apply_final_scores();
    bool const addIncomplete = builderM.add_incomplete_to_lattice();
    for (TraceRecordIterator it = tracesM.begin(lastM); it != tracesM.end(lastM); ++it) {
        float f = applyFinal ? tracesM.final_cost(it) : 0.0f;
        if (f == kNoScoreS) {
            if (!addIncomplete) continue;
            f = bestFinalM;
        }
        // The same distance, computed the same way, as the word arc into the
        // state is kept by: a final state is one a kept arc enters.
        if (!(bestM - (it->score + f) <= beamM)) continue;
        if (activeM[lastM].count(it->state)) continue;
        if (debugM)
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("Adding path: %.3f -> %ld")
                           << static_cast<double>(it->score + f) << static_cast<long>(it->state));
        bool made;
        LatticeStateScore const& s = state_at(lastM, it->state, it->score, f, made);
        if (latticeM.final_states.push_back(s.index) != 0 ||
            latticeM.final_scores.push_back(f) != 0)
            throw std::bad_alloc();
    }
}

void LatticeBuildS::add_frame(int32_t v)
{
    if (activeM[v].empty()) return;
    if (debugM) KADO_TRACE(loggerM, DEBUG, SPrintf("Time: %ld") << static_cast<long>(v));
    TraceRecordIterator const first = tracesM.begin(v);
    TraceRecordIterator const end = tracesM.end(v);
    make_forward_map(first, end);
    add_alternative_word_starts(v);
    if (debugM) KADO_TRACE(loggerM, DEBUG, "Processing traces");
    add_same_frame_arcs(v, first, end);
    add_word_arcs(v, first, end);
}

// The best trace score of every graph state active in the frame.
void LatticeBuildS::make_forward_map(TraceRecordIterator first, TraceRecordIterator end)
{
    forwardM.clear();
    for (TraceRecordIterator it = first; it != end; ++it) {
        ++visitedM;
        auto at = forwardM.emplace(it->state, it->score).first;
        if (it->score > at->second) at->second = it->score;
    }
    if (debugM) KADO_TRACE(loggerM, DEBUG, "Applying forward map");
}

// Words that start in frame v: other states of the frame that could have
// entered the same word and reached the same graph state.
void LatticeBuildS::add_alternative_word_starts(int32_t v)
{
    float const best = bestM;
    float const beam = beamM;
    PendingMapS const& pending = pendingM[v];
    for (auto k = pending.begin(); k != pending.end(); k = pending.upper_bound(k->first)) {
        int32_t const lexeme = k->first;
        auto const range = pending.equal_range(lexeme);
        for (auto const& fw : forwardM) {
            int32_t const st = fw.first;
            float const s = fw.second;
            long dest = 0;
            float cost = 0.0f;
            if (!tracesM.find_forward_lexeme(lexeme, st, dest, cost)) continue;
            for (auto m = range.first; m != range.second; ++m) {
                MapLexemeArc const& arc = m->second;
                if (arc.to_state != dest) continue;
                if (arc.from_state == st) break;
                int32_t const endTime = tableM[arc.end_state].index;
                auto const e = activeM[endTime].find(arc.to_state);
                if (e == activeM[endTime].end()) continue;
                float const back = e->second.backward_score;
                float const link = cost + arc.score;
                float const total = s + link + back;
                if (!(best - total < beam)) continue;
                bool made;
                int32_t const from = state_at(v, st, s, back + link, made).index;
                if (debugM) {
                    if (made)
                        KADO_TRACE(loggerM, DEBUG,
                                   SPrintf("Adding path: %.3f -> %ld")
                                       << static_cast<double>(total) << static_cast<long>(st));
                    KADO_TRACE(loggerM, DEBUG,
                               SPrintf("o:%ld n:%ld t:%ld\t->\to:%ld n:%ld t:%ld\t%s\t%.3f *")
                                   << static_cast<long>(st) << static_cast<long>(from)
                                   << static_cast<long>(v) << dest
                                   << static_cast<long>(arc.end_state) << static_cast<long>(endTime)
                                   << SpellingS(tracesM, lexeme) << static_cast<double>(link));
                }
                add_arc(from, arc.end_state, lexeme, link);
            }
        }
    }
}

// Steps within frame v, the last recorded first: the arc of a later record
// of a chain is made before its start state is reached.
void LatticeBuildS::add_same_frame_arcs(int32_t v, TraceRecordIterator first,
                                        TraceRecordIterator end)
{
    float const beam = beamM;
    for (TraceRecordIterator it = end; it != first;) {
        --it;
        TraceBackStruct const* q = it->previous;
        if (!q || q->frame != v || q->state == it->state) continue;
        Link l;
        if (!link_of(v, *it, *q, l)) continue;
        float const back = l.back, diff = l.diff, distance = l.distance;
        int32_t const to = l.to;
        if (!(distance <= beam)) continue;
        bool made;
        int32_t const from = state_at(v, q->state, q->score, back + diff, made).index;
        if (debugM) {
            if (made)
                KADO_TRACE(loggerM, DEBUG,
                           SPrintf("Adding path: %.3f -> %ld")
                               << static_cast<double>(it->score + back)
                               << static_cast<long>(q->state));
            KADO_TRACE(loggerM, DEBUG, ArcLineS(tracesM, *q, from, *it, to, diff, distance));
        }
        add_arc(from, to, it->lexeme, diff);
    }
}

// Words that end in frame v, the first recorded first; each is also set
// aside in the frame where it starts, for the alternative starts there.
void LatticeBuildS::add_word_arcs(int32_t v, TraceRecordIterator first, TraceRecordIterator end)
{
    float const beam = beamM;
    bool const verboseDebug = builderM.debug_lat() > 1 && debugM;
    for (TraceRecordIterator it = first; it != end; ++it) {
        TraceBackStruct const* q = it->previous;
        if (!q || q->frame == v) continue;
        Link l;
        if (!link_of(v, *it, *q, l)) continue;
        float const back = l.back, diff = l.diff, distance = l.distance;
        int32_t const to = l.to;
        if (verboseDebug)
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("from:%d  t:%d -> to:%d  t:%d   link:%.3f beam:%.3f ")
                           << q->state << q->frame << it->state << it->frame
                           << static_cast<double>(diff) << static_cast<double>(distance));
        if (!(distance <= beam)) continue;
        if (q->frame < 0 || q->frame > v) continue;
        bool made;
        int32_t const from = state_at(q->frame, q->state, q->score, back + diff, made).index;
        if (debugM) {
            if (made)
                KADO_TRACE(loggerM, DEBUG,
                           SPrintf("Adding path: %.3f -> %d")
                               << static_cast<double>(it->score + back) << q->state);
            KADO_TRACE(loggerM, DEBUG, ArcLineS(tracesM, *q, from, *it, to, diff, distance));
        }
        add_arc(from, to, it->lexeme, diff);
        long dest = 0;
        float cost = 0.0f;
        float score = diff;
        if (tracesM.find_forward_lexeme(it->lexeme, q->state, dest, cost)) {
            if (dest != it->state)
                KADO_TRACE(loggerM, VERBOSE,
                           SPrintf("Wrong map entry %s %d -> %d; is  -> %d ")
                               << SpellingS(tracesM, it->lexeme) << q->state << it->state
                               << static_cast<int>(dest));
            score = diff - cost;
        }
        pendingM[q->frame].insert(
            PendingMapS::value_type(it->lexeme, MapLexemeArc{q->state, it->state, to, score}));
    }
}

// The steps of frame 0, the utterance start: no beam.
void LatticeBuildS::add_utterance_start()
{
    for (TraceRecordIterator it = tracesM.end(0), first = tracesM.begin(0); it != first;) {
        --it;
        TraceBackStruct const* q = it->previous;
        if (!q || q->frame != 0 || q->state == it->state) continue;
        Link l;
        if (!link_of(0, *it, *q, l)) continue;
        float const back = l.back, diff = l.diff;
        int32_t const to = l.to;
        bool made;
        int32_t const from = state_at(0, q->state, q->score, diff + back, made).index;
        if (debugM) {
            if (made)
                KADO_TRACE(loggerM, DEBUG,
                           SPrintf("Adding path: %.3f -> %d")
                               << static_cast<double>(it->score + back) << q->state);
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("o:%d n:%d t:%d\t->\to:%d n:%d t:%d\t%s\t%d\t%.3f ")
                           << q->state << from << q->frame << it->state << to << it->frame
                           << SpellingS(tracesM, it->lexeme) << it->lexeme
                           << static_cast<double>(diff));
        }
        add_arc(from, to, it->lexeme, diff);
    }
    if (debugM)
        KADO_TRACE(loggerM, DEBUG, SPrintf("Traces visited during lattice build: %ld") << visitedM);
}

// The initial state and the frame of every state, the dumps and the order
// check; a complete path that made no arc leaves no lattice.
void LatticeBuildS::finish()
{
    if (latticeM.arcs.empty()) {
        latticeM.clear();
        KADO_TRACE(loggerM, INFO, SPrintf("Lattice built: %d states %d arcs") << 0 << 0);
        return;
    }
    latticeM.initial_state = latticeM.arcs[latticeM.arcs.size() - 1].from_state;
    if (latticeM.state_times.resize(static_cast<size_t>(countM)) != 0) throw std::bad_alloc();
    for (int32_t n = 0; n < countM; ++n)
        latticeM.state_times[static_cast<size_t>(n)] = tableM[n].index;
    long const arcCount = static_cast<long>(latticeM.arcs.size());
    if (debugM) trace_arcs_and_finals();
    check_arc_order(arcCount);
    KADO_TRACE(loggerM, INFO,
               SPrintf("Lattice built: %d states %d arcs") << countM << static_cast<int>(arcCount));
}

void LatticeBuildS::trace_arcs_and_finals()
{
    for (long i = static_cast<long>(latticeM.arcs.size()) - 1; i >= 0; --i) {
        LatticeArc<float> const& a = latticeM.arcs[static_cast<size_t>(i)];
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf("%ld\t%ld\tt:%ld\t%s\t%.3f")
                       << static_cast<long>(a.from_state) << static_cast<long>(a.to_state)
                       << static_cast<long>(tableM[a.to_state].index) << SpellingS(tracesM, a.label)
                       << static_cast<double>(a.score));
    }
    for (size_t i = 0; i < latticeM.final_states.size(); ++i)
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf("%ld\t%.3f") << static_cast<long>(latticeM.final_states[i])
                                        << static_cast<double>(latticeM.final_scores[i]));
}

// Every arc into a state comes, scanning from the last arc, before any arc
// out of it; a break is reported, not repaired.
void LatticeBuildS::check_arc_order(long arcCount)
{
    RArray<char> mark(static_cast<unsigned long>(countM));
    mark.zero();
    mark[latticeM.initial_state] = 1;
    for (long i = arcCount - 1; i >= 0; --i) {
        LatticeArc<float> const& a = latticeM.arcs[static_cast<size_t>(i)];
        if (mark[a.from_state] == 0)
            KADO_TRACE(loggerM, ERROR,
                       SPrintf("Invalid arc position %d: >%d< -> %d")
                           << static_cast<int>(i) << a.from_state << a.to_state);
        if (mark[a.to_state] == 2)
            KADO_TRACE(loggerM, ERROR,
                       SPrintf("Invalid arc position %d: %d -> >%d<")
                           << static_cast<int>(i) << a.from_state << a.to_state);
        mark[a.from_state] = 2;
        mark[a.to_state] = 1;
    }
}

}  // namespace

TelevitLatticeBuilder::TelevitLatticeBuilder(ParamSet const& params)
    : loggerM(params.find_string("logger", "Lattice")),
      applyFinalScoresM(params.find_bool("apply_final_scores", true)),
      addIncompleteM(params.find_bool("add_incomplete_to_lattice", false)),
      debugLatM(params.find_int("debug_lat", 1)),
      latticeBeamM(static_cast<float>(params.find_float("lattice_beam", 5.0))),
      maxTimeArcsM(params.find_int("max_time_arcs", 400)),
      safetyPruneM(params.find_bool("safety_prune", true))
{}

void TelevitLatticeBuilder::build_lattice(TraceRecordContainer& traces,
                                          BasicLattice<float>& lattice)
{
    lattice.clear();
    bool const debug = debugLatM != 0 && loggerM.iflog(DEBUG);
    float const beam = EffectiveBeamS(*this, traces);
    int const last = traces.get_max_time();
    if (last <= 0) return;
    BestPathS best;
    if (!FindBestPathS(traces, last, applyFinalScoresM, best)) {
        KADO_TRACE(loggerM, WARNING, "ViteCore:compute_lattice: no complete path found");
        return;
    }
    LatticeBuildS build(*this, traces, lattice, last, best, beam, debug);
    build.add_final_states();
    for (int32_t v = last; v >= 1; --v)
        build.add_frame(v);
    build.add_utterance_start();
    build.finish();
}

}  // namespace Kado
