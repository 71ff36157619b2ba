// The rank data's surroundings for the stack decoder's tests, fuzz target
// and benchmark: a small baseform transducer of the stack package writer
// (6 phones, 4 arcs, 7 alloarcs: alloarcs 0-1 on arc 0, 2-4 on arc 1, 5-6
// on arc 2, arc 3 without alloarc), an object builder serving
// "rank_prob_file" and "tail_file", and an acoustic model whose transition
// model has one distribution per arc.  Links kado_stack_package.
// Header only.
#ifndef KADO_TESTS_STACK_RANK_FIXTURE_H
#define KADO_TESTS_STACK_RANK_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "bsftrans_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_ac_model.h"
#include "stack_package.h"

namespace kado_test {

constexpr int kRankFixtureArcs = 4;
constexpr int kRankFixtureAlloarcs = 7;

// The transducer, loaded once per fixture.
struct RankFixtureTransducer {
    RankFixtureTransducer()
    {
        quiet_master_logger();
        kado_tools::TransducerRecipe recipe;
        recipe.phones = {"X", "D$", "|", "a", "b", "c"};
        recipe.arcs = {{}, {{3, 1}}, {}, {{0, 2}, {1, 1}, {2, 3}}, {{0, 1}}, {{1, 1}, {2, 1}}};
        auto tree = [](kado_tools::TransducerTree t) {
            return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
        };
        using kado_tools::Ask;
        using kado_tools::Leaf;
        recipe.trees = {tree(Ask(-1, {"a", "b"}, Leaf(), Leaf())),
                        tree(Ask(1, {"c"}, Ask(-1, {"b", "a"}, Leaf(), Leaf()), Leaf())),
                        tree(Ask(1, {"c"}, Leaf(), Leaf())), nullptr};
        kado_tools::TransducerObjects objects;
        std::string error;
        built = kado_tools::BuildTransducer(recipe, objects, error);
        if (!built) return;
        package.load(kado_tools::PackTransducer(objects));
        built = trans.Initialize(package.params) == 0;
    }

    bool built = false;
    kado_tools::TransducerPackage package;
    Kado::BsfTrans trans;
};

// The objects and parameters of one RankData::Init.
struct RankFixture {
    RankFixture() : model(kRankFixtureArcs, -0.5f, -1.5f)
    {
        builder.attach(params);
        params.insert("rank_prob_file", "rank_prob_file");
        params.insert("tail_file", "tail_file");
    }
    // Rank probabilities 1 .. count - 1 (element 0 unused): 1 / (r + 1).
    static std::vector<float> RankProbs(int count)
    {
        std::vector<float> values(size_t(count > 0 ? count : 0), 0.0f);
        for (int r = 1; r < count; ++r)
            values[size_t(r)] = 1.0f / float(r + 1);
        return values;
    }
    void put_rank_probs(std::vector<float> const& values)
    {
        builder.put_bytes("rank_prob_file", "vector_float", kado_tools::VectorFloatBytes(values));
    }
    void put_tails(std::vector<float> const& values)
    {
        builder.put_bytes("tail_file", "vector_float", kado_tools::VectorFloatBytes(values));
    }
    void set(char const* key, int value) { params.insert(key, value); }

    BlobObjectBuilder builder;
    ScriptedAcModel model;
    Kado::ParamSet params;
};

}  // namespace kado_test

#endif
