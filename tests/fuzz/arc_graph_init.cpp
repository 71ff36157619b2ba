// Fuzz target: compiled grammar images through the checked graph reader,
// and the same bytes through the exchange-form reader.  An image that the
// reader accepts is walked entirely: every state's arcs, every null state
// against every lexeme, every spelling and every pronunciation; then a
// Viterbi core searches it for five frames of scripted scores and writes
// its best and common paths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArcGraph.h"
#include "ViteCore.h"
#include "dictionary_lexeme_kado.h"
#include "quiet_master_logger.h"
#include "trace_container.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

// The graph keeps the arc position itself: first_arc(s) sets it and next_arc(a) moves it, so walks
// over two states of one graph must not be interleaved.
void WalkAccepted(Kado::ArcGraph& g)
{
    int32_t const n = g.state_count();
    Check(g.is_null_state(g.start_state()));
    for (int32_t s = 0; s < n; ++s) {
        if (!g.first_arc(s)) continue;
        Kado::ArcGraphArc a;
        bool last;
        int arcs = 0;
        do {
            last = g.next_arc(a);
            Check((static_cast<uint32_t>(a.arc) & Kado::ArcGraph::kTargetMask) <
                  static_cast<uint32_t>(n));
            Check(a.label >= 0);
            ++arcs;
        } while (!last && arcs < 1 << 20);
        // Fails when the loop ended on its bound of 1048576 arcs instead of on an arc marked last.
        Check(last);
    }
    LexVocabAPI* vocab = g.lexvocab();
    int32_t const count = vocab->lexeme_count();
    Check(g.epsilon_lexeme() == count);
    for (int32_t s = -1; s <= n; ++s) {
        int32_t const f = g.find_final_state(s);
        Check(f == -1 || g.final_state(f) == s);
    }
    // Every null state against every lexeme, within a bound on the work.
    int64_t const budget = 2000000;
    // With 1000 null states the budget leaves at most 2000 lexemes for each; a small vocabulary is
    // tried up to count + 1, one past the epsilon lexeme. The max keeps a graph without null
    // states from dividing by zero.
    int32_t const lexemes = static_cast<int32_t>(
        std::min<int64_t>(count + 2, budget / std::max<int64_t>(1, g.nnull())));
    for (int32_t s = g.nstates(); s < n; ++s) {
        g.is_complete_final(s);
        for (int32_t lexeme = -1; lexeme < lexemes; ++lexeme) {
            int32_t next = -1;
            float cost = 1.0f;
            if (g.find_forward_lexeme(lexeme, s, next, cost)) {
                Check(g.is_null_state(next));
                Check(cost <= 0.0f);
            }
        }
    }
    Kado::DictionaryLexeme<short> dict(vocab);
    for (int32_t j = 0; j <= count + 1; ++j) {
        char const* spelling = g.spelling_of_lexeme(j);
        // Lexeme number count is epsilon and has a spelling too; count + 1 must give null, while
        // the dictionary must answer with some text even there.
        Check((spelling != nullptr) == (j <= count));
        Check(dict.get_pronunciation_spelling(j) != nullptr);
        if (j < count) {
            short* phones = nullptr;
            int const k = dict.get_pronunciation(j, phones);
            Check(k >= 0);
            for (int p = 0; p < k; ++p)
                (void)phones[p];
            dict.is_transparent(j);
            dict.is_external(j);
        }
    }
    vocab->build_word2lex();
}

// Scores of any leaf, a fixed function of the frame and the leaf.
class HashedScores : public Kado::ObsModelItf<float> {
public:
    int get_frame_index() const override { return frameM; }
    Kado::StatusCode prep_frame(bool, Kado::DataStatus*) override { return Kado::statusOkE; }
    float get_log_prob(int id) override
    {
        // Unsigned products wrap, so a score is the same on every run. Frame 0 and leaf 1 give
        // 2654435761 % 1000 = 761, a score of -7.61; scores lie between -9.99 and 0.
        uint32_t const h = (uint32_t(id) * 2654435761u) ^ (uint32_t(frameM) * 40503u);
        return -float(h % 1000u) * 0.01f;
    }
    bool advance_frame() override
    {
        ++frameM;
        return true;
    }

private:
    int frameM = 0;
};

// Both tables hold one entry per leaf and are never resized, so the pointers handed out stay good
// as long as the object lives. Element 0 gets the -0.1 table, any other element the -0.2 one.
class FlatTransitions : public Kado::TransModelItf<float> {
public:
    explicit FlatTransitions(int leaves)
        : selfM(size_t(leaves), -0.1f), forwardM(size_t(leaves), -0.2f)
    {}
    float get_log_prob(int, int) override { return -0.1f; }
    float* get_elem_log_probs(int elem) override
    {
        return elem == 0 ? selfM.data() : forwardM.data();
    }

private:
    std::vector<float> selfM;
    std::vector<float> forwardM;
};

class LeafModel : public Kado::AcModelItf<float> {
public:
    explicit LeafModel(int leaves) : leavesM(leaves), transM(leaves) {}
    Kado::TransModelItf<float>* get_trans_model() override { return &transM; }
    int get_id_count() const override { return leavesM; }

private:
    int leavesM;
    FlatTransitions transM;
};

// The core over an accepted graph, its leaf count that of the largest label
// into an emitting state (bounded), in small buckets so that passes are
// redone and can fail.
void SearchAccepted(Kado::ArcGraph& g)
{
    int64_t leaves = 1;
    for (int32_t s = 0; s < g.state_count(); ++s) {
        if (!g.first_arc(s)) continue;
        Kado::ArcGraphArc a;
        bool last;
        do {
            last = g.next_arc(a);
            // Only labels on arcs into states below nstates() are counted as leaves. The sum is 64
            // bits wide because a label of 2147483647 plus 1 would overflow an int.
            if ((uint32_t(a.arc) & Kado::ArcGraph::kTargetMask) < uint32_t(g.nstates()))
                leaves = std::max<int64_t>(leaves, int64_t(a.label) + 1);
        } while (!last);
    }
    // At most 65536 leaves keep the two transition tables at 512 KB together, whatever label the
    // image holds.
    leaves = std::min<int64_t>(leaves, 1 << 16);
    kado_test::quiet_master_logger();
    static Kado::Logger logger("Search");
    LeafModel model{int(leaves)};
    Kado::ChunkAlloc arena;
    arena.init(64 * long(sizeof(Kado::TraceBackStruct)));
    Kado::VirtMap map;
    Kado::ViteCoreShareData share;
    share.virtMap = &map;
    share.chunkAlloc = &arena;
    Kado::ParamSet params;
    params.insert("max_active_states", "200");
    Kado::ViteCore core;
    Check(core.init(params, &model, logger) == 1);
    Kado::ParamSet graph;
    graph.insert("graph", "Kado::ArcGraph*", &g);
    if (!core.load_vocab(share, graph, 0.0f)) return;
    core.allocate_search_space();
    arena.mark();
    share.prevFrameBest = 0.0f;
    if (core.start_utterance(params, nullptr)) {
        HashedScores obs;
        for (int t = 0; t < 5; ++t) {
            // Cleared before each frame so that the best score belongs to this frame alone; it
            // then becomes prevFrameBest for the next.
            share.frameBest = Kado::ViteSearchBase::kNoScore;
            int const r = core.AdvanceFrame(&obs, t);
            obs.advance_frame();
            share.prevFrameBest = share.frameBest;
            // A return of -2 ends the search early but is allowed, and the paths are still read
            // from the frames done. Any other negative value traps.
            if (r == -2) break;
            Check(r >= 0);
            Check(core.emittingCountM <= core.activeCountM);
        }
        Kado::TraceRecordContainer view(&core);
        for (int f = 0; f <= view.get_max_time(); ++f)
            for (Kado::TraceRecordIterator it = view.begin(f); it != view.end(f); ++it) {
                // The top bit of frame is not part of the number: 0x80000003 stands for frame 3.
                Check((it->frame & 0x7FFFFFFF) == f);
                Check(g.is_null_state(it->state));
                view.final_cost(it);
                view.is_transparent(it->lexeme);
                view.lexeme2word(it->lexeme);
            }
        Kado::BasicSearchResult<float> partial, result;
        // Both calls must succeed even when the loop broke off early, and the partial path is
        // taken before the utterance is finished.
        Check(core.common_path(partial, 0));
        Check(core.finish_utterance(result, 0));
    }
    arena.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1u << 22)) return 0;
    // An exact-size copy, so that any read past the image is caught.
    std::unique_ptr<char[]> image(new char[size ? size : 1]);
    std::copy(data, data + size, image.get());
    {
        // Lives in an inner block, so the graph is destroyed before the image it was given.
        Kado::ArcGraph g;
        if (g.init(image.get(), static_cast<int>(size))) {
            WalkAccepted(g);
            SearchAccepted(g);
        }
    }
    {
        std::istringstream in(std::string(reinterpret_cast<char const*>(data), size));
        Kado::ArcGraph g;
        try {
            g.read_raw_float(in);
        } catch (std::runtime_error const&) {
            // Only a runtime_error counts as a refusal; another kind of exception escapes and ends
            // the run.
            return 0;
        }
        int32_t length = 0;
        // The graph is written as an image and read back through init. The image is declared
        // before the second graph and so outlives it; if init refuses it, the walk is skipped
        // without a trap.
        std::unique_ptr<char[]> dumped(g.dump_float_compressed(length));
        Kado::ArcGraph back;
        if (back.init(dumped.get(), length)) WalkAccepted(back);
    }
    return 0;
}
