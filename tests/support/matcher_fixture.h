// The stack decoder's matchers on a small world, for their tests, fuzz
// target and benchmark: a transducer of the stack package writer with
// three arcs a phone and a left context of one phone (the silence phone's
// first arc asks whether the boundary phone stands before it), a baseform
// cloud over it with package pools, the rank data with scripted
// transition probabilities, a scripted rank stream and the vocabulary
// list.  Links kado_stack_package.  Header only.
//
// Phones: X D$ | a b c d e (0 to 7); arcs 3p, 3p+1, 3p+2 of phone p.
// Alloarcs: X's first arc has two (0 after the boundary phone, 1
// otherwise), every other arc one, so arc a > 0 has alloarc a + 1.
#ifndef KADO_TESTS_MATCHER_FIXTURE_H
#define KADO_TESTS_MATCHER_FIXTURE_H

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "blob_object_builder.h"
#include "bsfcloud_kado.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_context.h"
#include "decoder_params.h"
#include "fm_item.h"
#include "label_buffer.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "rank_data.h"
#include "rank_stream.h"
#include "scripted_ac_model.h"
#include "stack_package.h"

namespace kado_test {

constexpr int kMatcherPhones = 8;
constexpr int kMatcherArcs = 24;
constexpr int kMatcherAlloarcs = 25;
constexpr int kMatcherLabels = 4;  // labels a frame

// The alloarc of arc a (for arcs other than 0: X after another phone).
inline int16_t AlloarcOfArc(int a) { return int16_t(a == 0 ? 1 : a + 1); }
// The alloarcs of a phone string, context-free as this transducer is.
inline std::vector<int16_t> AlloarcsOf(std::vector<int> const& phones)
{
    std::vector<int16_t> out;
    for (int p : phones)
        for (int k = 0; k < 3; ++k)
            out.push_back(AlloarcOfArc(3 * p + k));
    return out;
}

// The transducer of the matchers' phones: three arcs a phone.  With
// leftContext the silence phone's first arc asks for the phone before;
// leaves: the alloarcs of every other arc (a chain of questions on the
// phone before), silenceLeaves those of the silence phone's last arc;
// with more than one the numbering above does not hold.
inline kado_tools::TransducerRecipe MatcherRecipe(bool leftContext = true, int silenceLeaves = 1,
                                                  int leaves = 1)
{
    kado_tools::TransducerRecipe recipe;
    recipe.phones = {"X", "D$", "|", "a", "b", "c", "d", "e"};
    using kado_tools::Ask;
    using kado_tools::Leaf;
    auto tree = [](kado_tools::TransducerTree t) {
        return std::make_shared<kado_tools::TransducerTree const>(std::move(t));
    };
    for (int p = 0; p < kMatcherPhones; ++p) {
        recipe.arcs.push_back({{3 * p, 1}, {3 * p + 1, 1}, {3 * p + 2, 1}});
        for (int k = 0; k < 3; ++k) {
            if (p == 0 && k == 0 && leftContext) {
                recipe.trees.push_back(tree(Ask(-1, {"|"}, Leaf(), Leaf())));
                continue;
            }
            kado_tools::TransducerTree t = Leaf();
            for (int q = 1; q < leaves; ++q)
                t = Ask(-1, {recipe.phones[size_t(3 + q % 5)]}, Leaf(), t);
            recipe.trees.push_back(tree(t));
        }
    }
    // More leaves on the silence phone: a longer silence string.
    if (silenceLeaves > 1) recipe.arcs[0] = {{0, 1}, {1, 1}, {2, silenceLeaves}};
    return recipe;
}

struct MatcherTransducer {
    // The transducer of MatcherRecipe.
    explicit MatcherTransducer(bool leftContext = true, int silenceLeaves = 1, int leaves = 1)
    {
        quiet_master_logger();
        kado_tools::TransducerRecipe recipe = MatcherRecipe(leftContext, silenceLeaves, leaves);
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

struct MatcherWorld {
    struct Options {
        int labelsPerFrame = kMatcherLabels;
        // The tail factor of every pair of top arcs (its score is
        // trunc(256 log10(1 / factor))).
        float tail = 1.0f;
        bool leftContext = true;
        int silenceLeaves = 1;
        int leaves = 1;
        // Rank probabilities (at least labelsPerFrame).
        int rankProbs = 10;
    };
    // Matchers read their keys from params when they are made.
    MatcherWorld() : MatcherWorld(Options()) {}
    explicit MatcherWorld(Options const& o)
        : transducer(o.leftContext, o.silenceLeaves, o.leaves),
          cloud(nullptr),
          model(kMatcherArcs, float(std::log10(0.5)), float(std::log10(0.5))),
          ranks(&model),
          stream(o.labelsPerFrame)
    {
        quiet_master_logger();
        cloud.Set_Transducer(&transducer.trans);
        builder.attach(params);
        params.insert("rank_prob_file", "rank_prob_file");
        params.insert("tail_file", "tail_file");
        params.insert("Arcs_Per_Frame", o.labelsPerFrame);
        params.insert("Num_Rank_Probs", o.rankProbs);
        // Rank r has 0.5 / r; the floors are the entries of position
        // rankProbs + 5 (0.5 / 16 with the default).
        params.insert("Min_Position_FM", o.rankProbs + 5);
        params.insert("Min_Position_DM", o.rankProbs + 5);
        std::vector<float> probs(size_t(o.rankProbs) + 11, 0.0f);
        for (int r = 1; r <= o.rankProbs + 10; ++r)
            probs[size_t(r)] = 0.5f / float(r);
        builder.put_bytes("rank_prob_file", "vector_float", kado_tools::VectorFloatBytes(probs));
        std::vector<float> tails(size_t((kMatcherArcs + 1) * (kMatcherArcs + 1)), o.tail);
        builder.put_bytes("tail_file", "vector_float", kado_tools::VectorFloatBytes(tails));
        rankOk = ranks.Init(params, &transducer.trans) == 0;
        labels.rankItfM = &stream.buffer();
        vocabs.cloud = &cloud;
        decoder.setStackRecoParams(params);
        decoder.deco.speech_started = 1;
    }

    // A package pool of the pronunciations: its number.
    int addPool(std::string const& name, std::vector<kado_tools::Pronunciation> const& list)
    {
        pools.emplace_back(new kado_tools::PoolPackage);
        kado_tools::PoolPackageOptions options;
        options.file_prefix = name;
        pools.back()->load(list, options);
        return cloud.Add_Pool(pools.back()->params, 0, nullptr);
    }
    int id(char const* spelling)
    {
        BsfCloudIterator it;
        return cloud.Find_Baseform(it, spelling, 0, 0, 0, 0);
    }
    // A vocabulary of the pool's spellings with a tree built from their
    // baseforms (lexeme i + 1 for spelling i): its number.
    int addVocabulary(std::vector<std::string> const& spellings, int flags = Kado::kVocabStatic)
    {
        auto* v = new Kado::DC_Vocab("v", nullptr, &vocabs, &cloud, nullptr, flags);
        std::vector<int> bsfs(1, -1);
        for (auto const& s : spellings)
            bsfs.push_back(id(s.c_str()));
        v->fm_tree.reset(new FM_Item(0, "v"));
        v->fm_tree->Define_Vocab(int(bsfs.size()), bsfs.data(), 0, &cloud);
        return vocabs.Add(v, 0);
    }
    // One frame whose labels are the given alloarcs (best first), the rest
    // of the frame filled with alloarc 24 ("e"'s last arc).
    void frame(std::vector<int16_t> const& top, uint32_t status = Kado::dataOkE)
    {
        std::vector<short> l(size_t(stream_dim()), short(kMatcherAlloarcs - 1));
        for (size_t k = 0; k < top.size() && k < l.size(); ++k)
            l[k] = top[k];
        stream.push_labels(l, status);
    }
    int stream_dim() const { return int(params.find_int("Arcs_Per_Frame", kMatcherLabels)); }

    MatcherTransducer transducer;
    // The pools' packages outlive the cloud, which releases their objects.
    std::vector<std::unique_ptr<kado_tools::PoolPackage>> pools;
    Kado::TelBsfCloud cloud;
    BlobObjectBuilder builder;
    ScriptedAcModel model;
    Kado::ParamSet params;
    Kado::RankData ranks;
    bool rankOk = false;
    RankStream stream;
    LabelBuffer labels;
    Kado::DC_Vocab_List vocabs;
    Kado::DecoderParams decoder;
    std::unique_ptr<Kado::DecoderContext> context{new Kado::DecoderContext};
};

// Every pronunciation of n phones over a to e, in order: "w0", "w1", ...
inline std::vector<kado_tools::Pronunciation> Words(int count, int phones)
{
    std::vector<kado_tools::Pronunciation> out;
    for (int i = 0; i < count; ++i) {
        kado_tools::Pronunciation p;
        p.spelling = "w" + std::to_string(i);
        int x = i;
        for (int k = 0; k < phones; ++k) {
            p.phones.push_back((unsigned char)(3 + x % 5));
            x /= 5;
        }
        out.push_back(p);
    }
    return out;
}

inline std::vector<std::string> Spellings(std::vector<kado_tools::Pronunciation> const& list)
{
    std::vector<std::string> out;
    for (auto const& p : list)
        out.push_back(p.spelling);
    return out;
}

}  // namespace kado_test

#endif
