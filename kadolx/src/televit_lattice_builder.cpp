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

// The work structures of one build; freed with it.
struct BuildS {
    explicit BuildS(long frames)
        : active(static_cast<unsigned long>(frames)), pending(static_cast<unsigned long>(frames))
    {}
    RArray<StateMapS> active;         // per frame: graph state -> lattice state
    RArray<PendingMapS> pending;      // per start frame: lexeme -> word arc
    RArray<LatticeStateScore> table;  // per lattice state: its frame in index
    int32_t count = 0;                // lattice states made
};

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

    // The effective beam: narrower when the frames hold many traces.
    float beam = latticeBeamM;
    if (safetyPruneM && latticeBeamM >= 4.0f) {
        int const n = traces.traces_per_frame();
        int64_t const m = maxTimeArcsM;
        KADO_TRACE(loggerM, INFO, SPrintf("Traces per frame %d") << n);
        if (n > 2 * m)
            beam = 3.0f;
        else if (n > m)
            beam = 4.0f;
    }
    if (beam != latticeBeamM)
        KADO_TRACE(loggerM, INFO,
                   SPrintf("Adjusting lattice beam from  %.2f to %.2f")
                       << static_cast<double>(latticeBeamM) << static_cast<double>(beam));

    int const last = traces.get_max_time();
    if (last <= 0) return;

    // The best complete path among the last frame's traces.
    bool found = false;
    float best = kNoScoreS;
    float bestFinal = 0.0f;
    for (TraceRecordIterator it = traces.begin(last); it != traces.end(last); ++it) {
        float f = 0.0f;
        if (applyFinalScoresM) {
            f = traces.final_cost(it);
            if (f == kNoScoreS) continue;
        }
        float const total = it->score + f;
        if (!found || total > best) {
            found = true;
            best = total;
            bestFinal = f;
        }
    }
    if (!found) {
        KADO_TRACE(loggerM, WARNING, "ViteCore:compute_lattice: no complete path found");
        return;
    }

    BuildS b(static_cast<long>(last) + 1);
    // A lattice state (frame, graph state) with its scores; whether it is new.
    auto stateAt = [&](int32_t frame, int32_t state, float score, float backward,
                       bool& made) -> LatticeStateScore& {
        StateMapS& map = b.active[frame];
        auto at = map.find(state);
        made = at == map.end();
        if (made) {
            at = map.emplace(state, LatticeStateScore{score, backward, b.count}).first;
            LatticeStateScore* row = b.table.get_item(b.count);
            *row = LatticeStateScore{kNoScoreS, 0.0f, frame};
            ++b.count;
        } else if (backward > at->second.backward_score) {
            at->second.backward_score = backward;
        }
        return at->second;
    };
    auto addArc = [&](int32_t from, int32_t to, int32_t label, float score) {
        if (lattice.arcs.push_back(LatticeArc<float>{from, to, label, score}) != 0)
            throw std::bad_alloc();
    };

    // The arc of trace p from its predecessor q into p's lattice state in
    // frame v: that state's backward score and number, the word's score and
    // the arc's distance below the best path.  False when p's state is not in
    // the lattice.
    struct Link {
        float back;
        int32_t to;
        float diff;
        float distance;
    };
    auto linkOf = [&](int32_t v, TraceBackStruct const& p, TraceBackStruct const& q,
                      Link& l) -> bool {
        auto const e = b.active[v].find(p.state);
        if (e == b.active[v].end()) return false;
        l.back = e->second.backward_score;
        l.to = e->second.index;
        l.diff = p.score - q.score;
        l.distance = best - (p.score + l.back);
        return true;
    };

    // Final states.
    if (debug) KADO_TRACE(loggerM, DEBUG, "Processing final states");
    for (TraceRecordIterator it = traces.begin(last); it != traces.end(last); ++it) {
        float f = applyFinalScoresM ? traces.final_cost(it) : 0.0f;
        if (f == kNoScoreS) {
            if (!addIncompleteM) continue;
            f = bestFinal;
        }
        if (best - it->score - f > beam) continue;
        if (b.active[last].count(it->state)) continue;
        if (debug)
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("Adding path: %.3f -> %ld")
                           << static_cast<double>(it->score + f) << static_cast<long>(it->state));
        bool made;
        LatticeStateScore const& s = stateAt(last, it->state, it->score, f, made);
        if (lattice.final_states.push_back(s.index) != 0 || lattice.final_scores.push_back(f) != 0)
            throw std::bad_alloc();
    }

    long visited = 0;
    std::map<int32_t, float> forward;
    for (int32_t v = last; v >= 1; --v) {
        if (b.active[v].empty()) continue;
        if (debug) KADO_TRACE(loggerM, DEBUG, SPrintf("Time: %ld") << static_cast<long>(v));
        TraceRecordIterator const first = traces.begin(v);
        TraceRecordIterator const end = traces.end(v);

        // The best trace score of every graph state active in this frame.
        forward.clear();
        for (TraceRecordIterator it = first; it != end; ++it) {
            ++visited;
            auto at = forward.emplace(it->state, it->score).first;
            if (it->score > at->second) at->second = it->score;
        }
        if (debug) KADO_TRACE(loggerM, DEBUG, "Applying forward map");

        // Words that start here: other states of this frame that could have
        // entered the same word and reached the same graph state.
        PendingMapS const& pending = b.pending[v];
        for (auto k = pending.begin(); k != pending.end(); k = pending.upper_bound(k->first)) {
            int32_t const lexeme = k->first;
            auto const range = pending.equal_range(lexeme);
            for (auto const& fw : forward) {
                int32_t const st = fw.first;
                float const s = fw.second;
                long dest = 0;
                float cost = 0.0f;
                if (!traces.find_forward_lexeme(lexeme, st, dest, cost)) continue;
                for (auto m = range.first; m != range.second; ++m) {
                    MapLexemeArc const& arc = m->second;
                    if (arc.to_state != dest) continue;
                    if (arc.from_state == st) break;
                    int32_t const endTime = b.table[arc.end_state].index;
                    auto const e = b.active[endTime].find(arc.to_state);
                    if (e == b.active[endTime].end()) continue;
                    float const back = e->second.backward_score;
                    float const link = cost + arc.score;
                    float const total = s + link + back;
                    if (!(best - total < beam)) continue;
                    bool made;
                    int32_t const from = stateAt(v, st, s, back + link, made).index;
                    if (debug) {
                        if (made)
                            KADO_TRACE(loggerM, DEBUG,
                                       SPrintf("Adding path: %.3f -> %ld")
                                           << static_cast<double>(total) << static_cast<long>(st));
                        KADO_TRACE(loggerM, DEBUG,
                                   SPrintf("o:%ld n:%ld t:%ld\t->\to:%ld n:%ld t:%ld\t%s\t%.3f *")
                                       << static_cast<long>(st) << static_cast<long>(from)
                                       << static_cast<long>(v) << dest
                                       << static_cast<long>(arc.end_state)
                                       << static_cast<long>(endTime) << SpellingS(traces, lexeme)
                                       << static_cast<double>(link));
                    }
                    addArc(from, arc.end_state, lexeme, link);
                }
            }
        }

        if (debug) KADO_TRACE(loggerM, DEBUG, "Processing traces");
        // Steps within the frame, the last recorded first: the arc of a later
        // record of a chain is made before its start state is reached.
        for (TraceRecordIterator it = end; it != first;) {
            --it;
            TraceBackStruct const* q = it->previous;
            if (!q || q->frame != v || q->state == it->state) continue;
            Link l;
            if (!linkOf(v, *it, *q, l)) continue;
            float const back = l.back, diff = l.diff, distance = l.distance;
            int32_t const to = l.to;
            if (!(distance <= beam)) continue;
            bool made;
            int32_t const from = stateAt(v, q->state, q->score, back + diff, made).index;
            if (debug) {
                if (made)
                    KADO_TRACE(loggerM, DEBUG,
                               SPrintf("Adding path: %.3f -> %ld")
                                   << static_cast<double>(it->score + back)
                                   << static_cast<long>(q->state));
                KADO_TRACE(loggerM, DEBUG, ArcLineS(traces, *q, from, *it, to, diff, distance));
            }
            addArc(from, to, it->lexeme, diff);
        }
        // Words that end here, the first recorded first.
        for (TraceRecordIterator it = first; it != end; ++it) {
            TraceBackStruct const* q = it->previous;
            if (!q || q->frame == v) continue;
            Link l;
            if (!linkOf(v, *it, *q, l)) continue;
            float const back = l.back, diff = l.diff, distance = l.distance;
            int32_t const to = l.to;
            if (debugLatM > 1 && debug)
                KADO_TRACE(loggerM, DEBUG,
                           SPrintf("from:%d  t:%d -> to:%d  t:%d   link:%.3f beam:%.3f ")
                               << q->state << q->frame << it->state << it->frame
                               << static_cast<double>(diff) << static_cast<double>(distance));
            if (!(distance <= beam)) continue;
            if (q->frame < 0 || q->frame > v) continue;
            bool made;
            int32_t const from = stateAt(q->frame, q->state, q->score, back + diff, made).index;
            if (debug) {
                if (made)
                    KADO_TRACE(loggerM, DEBUG,
                               SPrintf("Adding path: %.3f -> %d")
                                   << static_cast<double>(it->score + back) << q->state);
                KADO_TRACE(loggerM, DEBUG, ArcLineS(traces, *q, from, *it, to, diff, distance));
            }
            addArc(from, to, it->lexeme, diff);
            long dest = 0;
            float cost = 0.0f;
            float score = diff;
            if (traces.find_forward_lexeme(it->lexeme, q->state, dest, cost)) {
                if (dest != it->state)
                    KADO_TRACE(loggerM, VERBOSE,
                               SPrintf("Wrong map entry %s %d -> %d; is  -> %d ")
                                   << SpellingS(traces, it->lexeme) << q->state << it->state
                                   << static_cast<int>(dest));
                score = diff - cost;
            }
            b.pending[q->frame].insert(
                PendingMapS::value_type(it->lexeme, MapLexemeArc{q->state, it->state, to, score}));
        }
    }

    // The steps of the utterance start: no beam.
    for (TraceRecordIterator it = traces.end(0), first = traces.begin(0); it != first;) {
        --it;
        TraceBackStruct const* q = it->previous;
        if (!q || q->frame != 0 || q->state == it->state) continue;
        Link l;
        if (!linkOf(0, *it, *q, l)) continue;
        float const back = l.back, diff = l.diff;
        int32_t const to = l.to;
        bool made;
        int32_t const from = stateAt(0, q->state, q->score, diff + back, made).index;
        if (debug) {
            if (made)
                KADO_TRACE(loggerM, DEBUG,
                           SPrintf("Adding path: %.3f -> %d")
                               << static_cast<double>(it->score + back) << q->state);
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("o:%d n:%d t:%d\t->\to:%d n:%d t:%d\t%s\t%d\t%.3f ")
                           << q->state << from << q->frame << it->state << to << it->frame
                           << SpellingS(traces, it->lexeme) << it->lexeme
                           << static_cast<double>(diff));
        }
        addArc(from, to, it->lexeme, diff);
    }
    if (debug)
        KADO_TRACE(loggerM, DEBUG, SPrintf("Traces visited during lattice build: %ld") << visited);

    // A complete path that made no arc: no lattice.
    if (lattice.arcs.empty()) {
        lattice.clear();
        KADO_TRACE(loggerM, INFO, SPrintf("Lattice built: %d states %d arcs") << 0 << 0);
        return;
    }

    lattice.initial_state = lattice.arcs[lattice.arcs.size() - 1].from_state;
    if (lattice.state_times.resize(static_cast<size_t>(b.count)) != 0) throw std::bad_alloc();
    for (int32_t n = 0; n < b.count; ++n)
        lattice.state_times[static_cast<size_t>(n)] = b.table[n].index;
    long const arcCount = static_cast<long>(lattice.arcs.size());
    if (debug) {
        for (long i = arcCount - 1; i >= 0; --i) {
            LatticeArc<float> const& a = lattice.arcs[static_cast<size_t>(i)];
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("%ld\t%ld\tt:%ld\t%s\t%.3f")
                           << static_cast<long>(a.from_state) << static_cast<long>(a.to_state)
                           << static_cast<long>(b.table[a.to_state].index)
                           << SpellingS(traces, a.label) << static_cast<double>(a.score));
        }
        for (size_t i = 0; i < lattice.final_states.size(); ++i)
            KADO_TRACE(loggerM, DEBUG,
                       SPrintf("%ld\t%.3f") << static_cast<long>(lattice.final_states[i])
                                            << static_cast<double>(lattice.final_scores[i]));
    }

    // Order check: every arc into a state comes, scanning from the last arc,
    // before any arc out of it.
    RArray<char> mark(static_cast<unsigned long>(b.count));
    mark.zero();
    mark[lattice.initial_state] = 1;
    for (long i = arcCount - 1; i >= 0; --i) {
        LatticeArc<float> const& a = lattice.arcs[static_cast<size_t>(i)];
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
    KADO_TRACE(loggerM, INFO,
               SPrintf("Lattice built: %d states %d arcs")
                   << b.count << static_cast<int>(arcCount));
}

}  // namespace Kado
