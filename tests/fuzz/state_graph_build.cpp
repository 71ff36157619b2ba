// Fuzz target: state graphs built from arbitrary hypotheses and
// pronunciations with a small transducer (left and right context), then
// aligned over arbitrary frames.  Input: a token count, the token ids, four
// pronunciations (a length, then phone numbers, some of them negative or no
// phone of the transducer), a flag byte (transition weights, beam, top-N), then
// frames of a status byte and seven scores.  Nothing may read outside the
// graph or the caches, throw, or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "quiet_master_logger.h"
#include "scripted_ac_model.h"
#include "stack_package.h"
#include "state_posteriors_alpha_impl_kado.h"

namespace {

// Phones {X, D$, |, a, b, c}; arcs 0 to 2 ask about the left or right
// phone, arc 3 has no tree: 7 alloarcs.
struct Transducer {
    Transducer()
    {
        kado_test::quiet_master_logger();
        using kado_tools::Ask;
        using kado_tools::Leaf;
        kado_tools::TransducerRecipe recipe;
        recipe.phones = {"X", "D$", "|", "a", "b", "c"};
        recipe.arcs = {{}, {{3, 1}}, {}, {{0, 2}, {1, 1}, {2, 3}}, {{0, 1}}, {{1, 1}, {2, 1}}};
        auto tree = [](kado_tools::TransducerTree t) {
            return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
        };
        recipe.trees = {tree(Ask(-1, {"a", "b"}, Leaf(), Leaf())),
                        tree(Ask(1, {"c"}, Ask(-1, {"b", "a"}, Leaf(), Leaf()), Leaf())),
                        tree(Ask(1, {"c"}, Leaf(), Leaf())), nullptr};
        kado_tools::TransducerObjects objects;
        std::string error;
        if (!kado_tools::BuildTransducer(recipe, objects, error)) std::abort();
        package.load(kado_tools::PackTransducer(objects));
        if (builder.init_transducer(package.params) != 0) std::abort();
    }
    kado_tools::TransducerPackage package;
    Kado::StateGraphBuilder builder;
};

struct Reader {
    Reader(uint8_t const* data, size_t size) : p(data), end(data + size) {}
    int next() { return p < end ? *p++ : 0; }
    bool more() const { return p < end; }
    uint8_t const* p;
    uint8_t const* end;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Transducer* trans = new Transducer();
    Reader in(data, size);
    Kado::StateGraphBuilder& builder = trans->builder;

    std::vector<int> tokens;
    int const count = in.next() % 6;
    for (int t = 0; t < count; ++t)
        tokens.push_back(in.next() % 7 - 2);
    kado_test::TableDictionary dictionary;
    for (int lexeme = 0; lexeme < 4; ++lexeme) {
        int const length = in.next() % 12;
        std::vector<short> phones;
        for (int i = 0; i < length; ++i)
            phones.push_back(short(in.next() % 10 - 2));
        dictionary.prons[lexeme] = phones;
    }
    int const flags = in.next();
    builder.use_transition_prob = (flags & 1) == 0;
    Kado::BasicSearchResult<float> result;
    kado_test::OneHypothesis(result, tokens);
    kado_test::ScriptedAcModel acoustic(trans->builder.transducerM.arcCountM, -0.5f, -1.5f);
    Kado::StateGraphKado graph;
    if (!builder.build_from_lexemes(&graph, &result, &dictionary, acoustic.get_trans_model()))
        return 0;
    // The chain: one state per alloarc of the sequence, initial {0}, final
    // {N - 1} and flagged, a self-loop and a forward arc on every state,
    // flat weights exactly 0 or the model's.
    int const states = graph.get_state_count();
    if (states < 1 || builder.alloarcsM.size() != size_t(states)) std::abort();
    if (graph.get_initial_states().size() != 1 || graph.get_initial_states()[0] != 0) std::abort();
    if (graph.get_final_states().size() != 1 || graph.get_final_states()[0] != states - 1)
        std::abort();
    float const self = builder.use_transition_prob ? 0.0f : -0.5f;
    float const forward = builder.use_transition_prob ? 0.0f : -1.5f;
    for (int s = 0; s < states; ++s) {
        if (graph.get_obs_id(s) < 0 || graph.get_obs_id(s) >= 7) std::abort();
        if (graph.get_obs_id(s) != builder.alloarcsM[size_t(s)]) std::abort();
        if (graph.is_state_final(s) != (s == states - 1)) std::abort();
        Kado::StateGraphKado::arc_iterator a = graph.arc_begin(s);
        if (a == graph.arc_end(s) || a->get_dest() != s || a->get_weight() != self) std::abort();
        ++a;
        if (a == graph.arc_end(s) || a->get_dest() != s + 1 || a->get_weight() != forward)
            std::abort();
        if (++a != graph.arc_end(s)) std::abort();
    }

    std::vector<kado_test::ScriptedScoreFrame> frames;
    while (in.more() && frames.size() < 200) {
        int const status = in.next();
        std::vector<float> scores;
        for (int i = 0; i < 7; ++i)
            scores.push_back(-float(in.next()) / 16.0f);
        frames.push_back({Kado::statusOkE, uint32_t(status % 8), scores});
    }
    kado_test::ScriptedObsModel model(7, frames);
    Kado::ParamSet params;
    if (flags & 2) params.insert("viterbi_log_beam", double((flags >> 4) + 1));
    if (flags & 4) params.insert("viterbi_top_N", (flags >> 4) + 1);
    Kado::StatePost<Kado::StateGraphKado> aligner(params, &graph, &model);
    if (!aligner.open_segment(params)) std::abort();
    if (aligner.compute(false, true) != Kado::statusErrE) {
        for (int f = 0; f < aligner.get_frame_count(); ++f) {
            if (aligner.get_item_count(f) <= 0) continue;
            int const s = aligner.get_state_id(f, 0);
            if (s < 0 || s >= states) std::abort();
            if (aligner.get_obs_id(f, 0) != graph.get_obs_id(s)) std::abort();
        }
    }
    return 0;
}
