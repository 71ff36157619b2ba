/*
 * Joins the lattices of several grammars into one that shares start state 0, and derives
 * confidence scores from it. After reset(), each add_lattice() renumbers states and words, giving
 * equal spellings and equal baseforms the same numbers across grammars. forward_backward() then
 * turns arc scores, which are base-10 logarithms, into posteriors summed per word and time span in
 * links. confidence_score() spreads these over the frames of the best hypothesis. Spelling texts
 * are kept as pointers into the containers, which must live until cleanup() or the next reset().
 */
#include "mergelattice.h"

#include <cassert>
#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "printf_kado.h"

namespace Kado {

namespace {

// Stands for the logarithm of zero. LogAdd10 returns the other operand when one side holds it and
// the other an ordinary score.
constexpr float kMergeNoScore = -FLT_MAX;

// log10(10^a + 10^x), in double, stored as a float; differences beyond 300
// in the exponent are resolved without the power and the logarithm.
float LogAdd10(float a, float x)
{
    // Adding -2 and -2 gives d = 0 and a result of -2 + log10(2), about -1.699. Past a difference
    // of 300 the larger value is returned as it is, which also keeps pow() inside the range of a
    // double.
    double const d = static_cast<double>(x) - static_cast<double>(a);
    if (d > 300.0) return x;
    if (d <= -300.0) return a;
    return static_cast<float>(static_cast<double>(a) + std::log10(1.0 + std::pow(10.0, d)));
}

// Turns the vector's failure code into an exception, so that no arc or state is lost unnoticed.
template <class T>
void Append(KadoLx::vector<T>& v, T const& value)
{
    if (v.push_back(value) != 0) throw std::bad_alloc();
}

}  // namespace

template <class T>
void VectorClearG(KadoLx::vector<T>& v)
{
    KadoLx::vector<T> empty;
    v.swap(empty);  // the old storage goes with empty, freed when owned
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here.
template void VectorClearG<int>(KadoLx::vector<int>&);
template void VectorClearG<float>(KadoLx::vector<float>&);
template void VectorClearG<LatticeArc<float>>(KadoLx::vector<LatticeArc<float>>&);

MergeLattice::MergeLattice(ParamSet const& params)
    : apost_weight(static_cast<float>(params.find_float("apost_weight", 0.5))),
      confidence_aposterior_weight(
          static_cast<float>(params.find_float("confidence_aposterior_weight", 0.11))),
      confidence_score_weight(
          static_cast<float>(params.find_float("confidence_score_weight", 0.3))),
      latticeLoggerM(params.find_string("logger", "Lattice").c_str()),
      confLoggerM("Conf")
{}

// The present values serve as defaults, so parameters that are not given keep what they had. The
// loggers stay as constructed.
void MergeLattice::set_params(ParamSet const& params)
{
    apost_weight = static_cast<float>(params.find_float("apost_weight", apost_weight));
    confidence_aposterior_weight = static_cast<float>(
        params.find_float("confidence_aposterior_weight", confidence_aposterior_weight));
    confidence_score_weight =
        static_cast<float>(params.find_float("confidence_score_weight", confidence_score_weight));
}

// Must run before the first add_lattice(). It leaves one state, number 0, with time 0 and score 0,
// in which all added lattices will start.
void MergeLattice::reset()
{
    VectorClearG(lattice.arcs);
    VectorClearG(lattice.state_times);
    VectorClearG(lattice.final_states);
    VectorClearG(lattice.final_scores);
    state_scores.resize(1, 1);
    Append(lattice.state_times, 0);
    words.resize(0, 0);
    spellings.resize(0, 0);
    spelling_index.clear();
    word_map.clear();
    baseform_index.clear();
    links.clear();
    word_count = 0;
    spelling_count = 0;
    baseform_count = 0;
    state_count = 1;
    state_scores[0].score = 0.0f;
}

// Returns the word number entered for this grammar and lexeme, or -1.
int MergeLattice::find_word(int grammar, int lexeme) const
{
    auto const found = word_map.find(std::make_pair(grammar, lexeme));
    return found == word_map.end() ? -1 : found->second;
}

// Appends one lattice to the union. Its initial state becomes state 0, and the others get the next
// free numbers when an arc first touches them: with state_count at 4, initial state 2 and arcs 2
// to 5 and 5 to 7, state 5 becomes 4 and state 7 becomes 5.
bool MergeLattice::add_lattice(BasicLattice<float>& in, TraceRecordContainer& container,
                               int grammar)
{
    size_t const n = in.state_times.size();
    if (n == 0) return true;
    // -1 marks a state that no arc has touched yet.
    std::vector<int32_t> stateMap(n, -1);
    stateMap[static_cast<size_t>(in.initial_state)] = 0;
    // Holds for this lattice only, so a label gets one word number here and a new one in the next
    // lattice. The spelling and baseform numbers are what ties equal words of different lattices
    // together.
    std::map<int32_t, int32_t> lexemeMap;

    for (size_t k = 0; k < in.arcs.size(); ++k) {
        LatticeArc<float> const& arc = in.arcs[k];
        // A reference, so that the new number is written back into stateMap; the map keeps its
        // size, which keeps the reference valid.
        int32_t& from = stateMap[static_cast<size_t>(arc.from_state)];
        if (from < 0) from = state_count++;
        int32_t& to = stateMap[static_cast<size_t>(arc.to_state)];
        if (to < 0) to = state_count++;

        int32_t w;
        auto const known = lexemeMap.find(arc.label);
        if (known != lexemeMap.end()) {
            w = known->second;
        } else {
            w = word_count++;
            lexemeMap.emplace(arc.label, w);
            long const lexeme = arc.label;

            char const* text = container.spelling_of_word(container.lexeme2word(lexeme));
            int32_t spelling;
            auto const s = spelling_index.find(text);
            if (s == spelling_index.end()) {
                spelling = spelling_count++;
                spelling_index.emplace(text, spelling);
                spellings.push_back(const_cast<char*>(text));
            } else {
                spelling = s->second;
            }

            // An epsilon lexeme keeps size 0 and no phones, so all of them share one baseform
            // number.
            BsfArray bsf = {0, nullptr};
            if (!container.is_epsilon(lexeme))
                bsf.size = container.get_baseform(lexeme, &bsf.phones);
            assert(bsf.size >= 0 && "bsf.size >= 0");
            int32_t baseform;
            auto const b = baseform_index.find(bsf);
            if (b == baseform_index.end()) {
                baseform = baseform_count++;
                baseform_index.emplace(bsf, baseform);
            } else {
                baseform = b->second;
            }

            *words.get_item(w) = MergeLatLexStruct{grammar, arc.label, spelling, baseform,
                                                   container.is_transparent(lexeme) ? 1 : 0};
            // If the pair is known from an earlier lattice, the first word number stays.
            word_map.emplace(std::make_pair(grammar, static_cast<int>(arc.label)), w);
        }
        // The arcs keep their incoming order, on which both runs of forward_backward() depend.
        Append(lattice.arcs, LatticeArc<float>{from, to, w, arc.score});
    }

    state_scores.resize(static_cast<unsigned long>(state_count), 1);
    if (lattice.state_times.resize(static_cast<size_t>(state_count), 0) != 0)
        throw std::bad_alloc();
    // A state no arc touches (other than the initial one) lies on no path:
    // it has no number in the union, and as a final state it is left out.
    for (size_t k = 0; k < n; ++k) {
        int32_t const to = stateMap[k];
        // State 0 is written by each added lattice, so the last one sets its time.
        if (to >= 0) lattice.state_times[static_cast<size_t>(to)] = in.state_times[k];
    }
    for (size_t j = 0; j < in.final_states.size(); ++j) {
        int32_t const f = stateMap[static_cast<size_t>(in.final_states[j])];
        if (f < 0) continue;
        Append(lattice.final_states, f);
        Append(lattice.final_scores, in.final_scores[j]);
    }
    lattice.initial_state = 0;
    return true;
}

// Sums path scores from the start into score and from the final states into backward_score, then
// adds each arc's posterior to links. The forward run reads the arcs from the last to the first,
// and the backward run the other way.
void MergeLattice::forward_backward()
{
    size_t const n = lattice.state_times.size();
    // A single state means that nothing but the start exists.
    if (n < 2) return;
    state_scores.resize(static_cast<unsigned long>(n), 1);
    size_t const narcs = lattice.arcs.size();

    // The order check: every arc entering a state comes, scanning from the
    // last arc, before any arc leaving it.
    {
        // Only warns; the runs go on with the order as it is. An arc leaving an unvisited state
        // would carry no score forward, and an arc entering a state already left would come too
        // late for the arcs behind it.
        enum : char { kUnvisited, kReached, kLeft };
        std::vector<char> mark(n, kUnvisited);
        mark[0] = kReached;
        for (size_t k = narcs; k-- > 0;) {
            LatticeArc<float> const& arc = lattice.arcs[k];
            size_t const from = static_cast<size_t>(arc.from_state);
            size_t const to = static_cast<size_t>(arc.to_state);
            if (mark[from] == kUnvisited)
                KADO_TRACE(latticeLoggerM, WARNING,
                           SPrintf("Invalid arc position %d: >%d< -> %d")
                               << static_cast<int>(k) << arc.from_state << arc.to_state);
            if (mark[to] == kLeft)
                KADO_TRACE(latticeLoggerM, WARNING,
                           SPrintf("Invalid arc position %d: %d -> >%d<")
                               << static_cast<int>(k) << arc.from_state << arc.to_state);
            mark[from] = kLeft;
            mark[to] = kReached;
        }
    }

    // Values of an earlier run must go, because both runs add to what they find.
    for (size_t s = 0; s < n; ++s) {
        state_scores[long(s)].score = kMergeNoScore;
        state_scores[long(s)].backward_score = kMergeNoScore;
    }
    state_scores[lattice.initial_state].score = 0.0f;
    // Paths end here with the final score, and the backward run starts from these values.
    for (size_t j = 0; j < lattice.final_states.size(); ++j)
        state_scores[lattice.final_states[j]].backward_score = lattice.final_scores[j];

    bool const debug = latticeLoggerM.iflog(DEBUG);
    KADO_TRACE(latticeLoggerM, DEBUG, "Forward run");
    for (size_t k = narcs; k-- > 0;) {
        LatticeArc<float> const& arc = lattice.arcs[k];
        float const forward = state_scores[arc.from_state].score;
        if (debug)
            KADO_TRACE(latticeLoggerM, DEBUG,
                       SPrintf("%8.3f : %4d ->  %4d") << forward << arc.from_state << arc.to_state);
        // apost_weight scales each arc score before summing; a smaller weight brings competing
        // paths closer together.
        float const x = apost_weight * arc.score + forward;
        LatticeStateScore& to = state_scores[arc.to_state];
        // Parallel paths add up, so a state ends with the sum over all ways into it and not just
        // the best one.
        to.score = LogAdd10(to.score, x);
    }
    KADO_TRACE(latticeLoggerM, DEBUG, "Backward run");
    for (size_t k = 0; k < narcs; ++k) {
        LatticeArc<float> const& arc = lattice.arcs[k];
        float const backward = state_scores[arc.to_state].backward_score;
        if (debug)
            KADO_TRACE(latticeLoggerM, DEBUG,
                       SPrintf("%8.3f : %4d <- %4d") << backward << arc.from_state << arc.to_state);
        float const x = apost_weight * arc.score + backward;
        LatticeStateScore& from = state_scores[arc.from_state];
        from.backward_score = LogAdd10(from.backward_score, x);
    }
    // The backward score of the start covers all complete paths, which makes it the divisor of
    // each posterior.
    total = state_scores[0].backward_score;

    if (debug) {
        KADO_TRACE(latticeLoggerM, DEBUG, "=== MergeLattice::forward_backward() === ");
        for (size_t s = 0; s < n; ++s) {
            LatticeStateScore const& st = state_scores[long(s)];
            KADO_TRACE(latticeLoggerM, DEBUG,
                       SPrintf("state %5d    forw. %f  backw. %f   apost. %f")
                           << static_cast<int>(s) << st.score << st.backward_score
                           << st.score + st.backward_score);
        }
    }

    for (size_t k = 0; k < narcs; ++k) {
        LatticeArc<float> const& arc = lattice.arcs[k];
        MergeLatLexStruct const& word = words[arc.label];
        // Transparent words take part in the path sums but get no link.
        if (word.transparent) continue;
        MergeLatLink const link = {word.spelling, word.baseform,
                                   lattice.state_times[static_cast<size_t>(arc.from_state)],
                                   lattice.state_times[static_cast<size_t>(arc.to_state)]};
        float const through =
            state_scores[arc.to_state].backward_score + state_scores[arc.from_state].score;
        // The logarithm of the share of all paths that use this arc. With weight 0.5, arc score
        // -4, forward -1, backward -2 and total -4.5, p is -2 - 3 + 4.5 = -0.5, a posterior of
        // about 0.316.
        double const p = static_cast<double>(apost_weight) * static_cast<double>(arc.score) +
                         static_cast<double>(through) - static_cast<double>(total);
        if (debug)
            KADO_TRACE(latticeLoggerM, DEBUG,
                       SPrintf("Inserting: link: %-20s bsf:%d %5d %5d %6.3f")
                           << spellings[word.spelling] << link.baseform << link.start << link.end
                           << p);
        // A posterior below one in a thousand is not added.
        if (p < -3.0) continue;
        // Arcs that agree in spelling, baseform and both times are summed, whichever grammar they
        // came from. The sums are not cleared here, so a second run without reset() would count
        // everything twice.
        links[link] += std::pow(10.0, p);
    }
    if (debug) {
        for (auto const& l : links)
            KADO_TRACE(latticeLoggerM, DEBUG,
                       SPrintf("link: %-20s bsf:%d %5d %5d %6.2f")
                           << spellings[l.first.spelling] << l.first.baseform << l.first.start
                           << l.first.end << l.second);
    }
}

// Appends the spelling number of each known, non-transparent lexeme to out. The return value is
// the number of lexemes given, which can be larger than the number appended.
int MergeLattice::map_words(KadoLx::vector<int>& lexemes, KadoLx::vector<int>& out, int grammar)
{
    size_t const n = lexemes.size();
    if (out.is_owner() && out.capacity() < n) {
        // Storage for exactly n, the elements kept.
        KADO_ASSERT(out.size() <= n);
        KadoLx::vector<int> room;
        if (room.resize(n) != 0) throw std::bad_alloc();
        for (size_t i = 0; i < out.size(); ++i)
            room[i] = out[i];
        // Back to the old element count, so that the appends below continue right after the kept
        // elements.
        room.resize(out.size());
        out.swap(room);
    }
    for (size_t i = 0; i < n; ++i) {
        int const w = find_word(grammar, lexemes[i]);
        // A pair this result never entered stands for no word.
        if (w < 0 || words[w].transparent) continue;
        Append(out, static_cast<int>(words[w].spelling));
    }
    return static_cast<int>(n);
}

// Works in three steps: it notes the recognised word for each frame, collects for each frame the
// posteriors of links that agree with that word, and averages these over each token. The token
// values and the search scores are then mixed into the score of hypothesis 0. Needs links filled
// by forward_backward().
void MergeLattice::confidence_score(SearchResult<float>& result)
{
    // Without arcs or a hypothesis the result is left untouched, and its confidence is not marked
    // valid.
    if (lattice.arcs.empty()) return;
    if (result.get_hyp_count() < 1) return;
    int const tokens = result.get_tok_count(0);
    if (tokens == 0) {
        result.set_conf_score_valid(true);
        return;
    }

    int const last = result(0, tokens - 1)->get_end_frame();
    // One slot per frame up to the end of the last token, and at least one.
    size_t const frames = last > 0 ? static_cast<size_t>(last) + 1 : 1;
    // Spelling and baseform numbers start at 0, so a frame left at -1 matches no link and collects
    // nothing.
    std::vector<int> bestSpelling(frames, -1);
    std::vector<int> bestBaseform(frames, -1);
    std::vector<double> posterior(frames, 0.0);
    // Frames [start, end) of a span, held within the arrays.
    auto const clip = [frames](int start, int end, size_t& from, size_t& to) {
        // With 101 frames, a span from -3 to 250 becomes 0 to 101. A span wholly outside gives
        // from at or above to, and the loops over it do not run.
        from = start > 0 ? static_cast<size_t>(start) : 0;
        to = end > 0 ? static_cast<size_t>(end) : 0;
        if (to > frames) to = frames;
    };

    // The word of a token; null for a transparent word or one this result
    // never entered.
    auto const wordOf = [this, &result](int t) -> MergeLatLexStruct const* {
        SearchResult<float>::NBestIterator token = result(0, t);
        int const w = find_word(token->get_vocabulary_handle(), token->get_token());
        if (w < 0 || words[w].transparent) return nullptr;
        return &words[w];
    };

    for (int t = 0; t < tokens; ++t) {
        SearchResult<float>::NBestIterator token = result(0, t);
        MergeLatLexStruct const* word = wordOf(t);
        int const start = token->get_start_frame();
        int const end = token->get_end_frame();
        // Spans of five frames or fewer label no frames; six is the shortest that does.
        if (!word || end - start <= 5) continue;
        size_t from, to;
        clip(start, end, from, to);
        for (size_t f = from; f < to; ++f) {
            bestSpelling[f] = word->spelling;
            bestBaseform[f] = word->baseform;
        }
    }
    for (auto const& l : links) {
        MergeLatLink const& link = l.first;
        if (link.end - link.start <= 5) continue;
        size_t from, to;
        // Links are cut at the end of the last token.
        clip(link.start, link.end < last ? link.end : last, from, to);
        // Either match is enough, so a word that sounds the same but is spelled differently
        // supports the token as well.
        for (size_t f = from; f < to; ++f)
            if (link.spelling == bestSpelling[f] || link.baseform == bestBaseform[f])
                posterior[f] += l.second;
    }

    double sum = 0.0;
    float minimum = 100.0f;
    int count = 0;
    double scoreSum = 0.0;
    long frameSum = 0;
    for (int t = 0; t < tokens; ++t) {
        SearchResult<float>::NBestIterator token = result(0, t);
        int const start = token->get_start_frame();
        int const end = token->get_end_frame();
        // Score and length are summed over all tokens, including those that get no posterior
        // confidence.
        scoreSum += token->get_score();
        frameSum += end - start;
        MergeLatLexStruct const* word = wordOf(t);
        if (!word) {
            // Transparent or unknown words get 0 and stay out of the mean and the minimum.
            token->set_conf_score(0.0f);
            continue;
        }
        int const n = end - start;
        // Tokens shorter than seven frames keep 100 and, like the unknown ones, do not count in
        // the mean or the minimum.
        float confidence = 100.0f;
        if (n >= 7) {
            size_t from, to;
            clip(start, end, from, to);
            double mass = 0.0;
            for (size_t f = from; f < to; ++f)
                mass += posterior[f];
            // The average posterior per frame in percent: a mass of 8.0 over 10 frames gives 80.
            // It divides by the token's full length, not by the clipped one.
            confidence = static_cast<float>(100.0 * mass / n);
            sum += confidence;
            if (confidence < minimum) minimum = confidence;
            ++count;
        }
        token->set_conf_score(confidence);
        KADO_TRACE(latticeLoggerM, DEBUG,
                   SPrintf("%d>V2 %-20s %5d  probS %3.1f")
                       << 0 << spellings[word->spelling] << end << confidence);
    }

    // Halfway between the mean and the worst token, so one weak word pulls the whole down: tokens
    // at 80 and 60 give (70 + 60) / 2 = 65.
    double const a = count > 0 ? (sum / count + minimum) * 0.5 : 0.0;
    KADO_TRACE(latticeLoggerM, INFO, SPrintf("%d>V2 confScore %3d") << 0 << static_cast<int>(a));
    // Stays the plain sum when the tokens cover no frames, which avoids dividing by zero.
    double perFrame = scoreSum;
    if (frameSum > 0) {
        perFrame = scoreSum / static_cast<double>(frameSum);
        KADO_TRACE(latticeLoggerM, INFO, SPrintf("The average score per frame: %f\n") << perFrame);
    }
    KADO_TRACE(latticeLoggerM, INFO, SPrintf("The aposterior confidence score: %f\n") << a);
    // Maps a score of 0 per frame to 100 and one of -0.2 to 80.
    double const b = 100.0 * perFrame + 100.0;
    double const weights =
        static_cast<double>(confidence_aposterior_weight) + confidence_score_weight;
    // A weighted mean, so the two weights need not add up to 1, but their sum must not be zero.
    // With the defaults 0.11 and 0.3, a = 65 and b = 80 give 31.15 / 0.41, about 76.
    double const c = (confidence_aposterior_weight * a + confidence_score_weight * b) / weights;
    KADO_TRACE(confLoggerM, VERBOSE,
               SPrintf("Search based confidence score: (%6.2f) = apost (%6.2f) * weight (%6.2f) + "
                       "score  (%6.2f) * weight (%6.2f) ")
                   << c << a << confidence_aposterior_weight / weights << b
                   << confidence_score_weight / weights);
    result.set_conf_score(0, static_cast<float>(c));
    result.set_conf_score_valid(true);
}

// Drops the word tables and the borrowed spelling pointers but leaves the lattice and the counters
// alone. print_lattice() therefore has to come before it, and reset() before the next
// add_lattice().
void MergeLattice::cleanup()
{
    state_scores.clear();
    words.clear();
    spellings.clear();
    spelling_index.clear();
    baseform_index.clear();
    links.clear();
    word_map.clear();
}

void MergeLattice::print_lattice(FILE* file)
{
    std::fprintf(file, "# input-voc: /dynamic/\n");
    std::fprintf(file, "# output-voc: /dynamic/\n");
    auto const print = [this, file](LatticeArc<float> const& arc) {
        std::fprintf(file, "%d\t%d\tt:%d\t%s\t%.3f\n", arc.from_state, arc.to_state,
                     lattice.state_times[static_cast<size_t>(arc.to_state)],
                     spellings[words[arc.label].spelling], -static_cast<double>(arc.score));
    };
    size_t const narcs = lattice.arcs.size();
    // Arcs leaving state 0 come first, so the text opens with the start state. The others follow
    // from the last to the first, the order of the forward run.
    for (size_t k = 0; k < narcs; ++k)
        if (lattice.arcs[k].from_state == 0) print(lattice.arcs[k]);
    for (size_t k = narcs; k-- > 0;)
        if (lattice.arcs[k].from_state != 0) print(lattice.arcs[k]);
    for (size_t j = 0; j < lattice.final_states.size(); ++j)
        std::fprintf(file, "%d\t%.3f\n", lattice.final_states[j],
                     -static_cast<double>(lattice.final_scores[j]));
}

}  // namespace Kado
