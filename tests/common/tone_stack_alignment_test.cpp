// Forced alignment of the stack decoder's results on audio: the stack
// package with an "align_ctrl" over the labeler, whose builder reads the
// stack decoder's own transducer, drives the background confidence; the
// alignment of each correctly recognised sentence, read from the control
// before the segment stops, puts the state boundaries where the generator
// put them.  The dictionary view gives each pronunciation as the boundary
// and the transducer's phones, the convention the builder reads.
//
// The decoder's results carry silence as tokens without a lexeme, which
// get no states: the silence before, between and after the words is aligned
// to the neighbouring words' states.  So the boundaries between sounds of
// words and the frames of words are held to the generated ones; those at an
// edge of silence are only printed.  Last, the confidences of words of the
// vocabulary and of words outside it, without and with the background
// confidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "align_ctrl_kado.h"
#include "engine_composition_kado.h"
#include "engine_driver.h"
#include "kado_log_capture.h"
#include "tone_boundaries.h"
#include "tone_language.h"
#include "tone_stack.h"
#include "vocabulary_package.h"

namespace {
namespace tone_stack_alignment_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneLanguage;
using kado_tools::ToneStackSystem;
using kado_tools::ToneUtterance;

struct AligningStack {
    ToneStackSystem system;
    std::vector<uint32_t> package;  // the stack package with the alignment control
    std::string error;
    bool ok = false;
};

AligningStack& World()
{
    static AligningStack* world = [] {
        auto* w = new AligningStack;
        kado_test::ensure_master_logger();
        if (!kado_tools::BuildToneStackSystem(w->system, w->error)) return w;
        // The control scores with the labeler; the decoder's background
        // confidence gets it (input 3) and the labeler's likelihoods as the
        // background model (input 4).  The builder's transducer is the
        // decoder's.
        std::string text =
            "rec.modules = \"fft + cep + norm + labeler + align + search\";\n"
            "rec.align.type = align_ctrl;\n"
            "rec.align.input.1.source = labeler;\n"
            "rec.search.input.3.source = align;\n"
            "rec.search.input.4.source = labeler;\n"
            "rec.search.input.4.name = tertiary;\n";
        for (kado_tools::PackedObject const& object :
             kado_tools::ToneStackTransducer(w->system.language))
            text += "package_translate.rec.align.StateGraphBuilder.BsfTrans_Files." + object.name +
                    " = tone_stack." + object.name + ";\n";
        ToneStackSystem const& s = w->system;
        w->package = kado_tools::ToneStackPackageImage(s.language, s.model, s.init_mean,
                                                       s.rank_probabilities, text);
        w->ok = !w->package.empty();
        return w;
    }();
    return *world;
}

// The alignment control of the active composition.
Kado::AlignCtrl const* FindAligner(Kado::KadoLxEngine& engine)
{
    Kado::EngineComposition* composition = engine.get_active_composition();
    if (!composition) return nullptr;
    for (Kado::CtrlBase* control : composition->get_controls().get_controls())
        if (auto* align = dynamic_cast<Kado::AlignCtrl const*>(control)) return align;
    return nullptr;
}

kado_tools::ToneConditions Clean()
{
    kado_tools::ToneConditions c;
    c.snr_db = 200.0;
    c.level_range_db = 0.0;
    return c;
}

struct Tally {
    int hits = 0, all = 0;
    void add(bool hit)
    {
        hits += hit;
        ++all;
    }
};

constexpr uint64_t kSentenceSeed = 63000000;
int const kPacket = kado_tools::kToneRate / 50;

TEST(ToneStackAlignment, StackResultsAlignedByTheCompositionFindTheStateBoundaries)
{
    AligningStack& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    EngineDriver engine;
    kado_tools::VocabularyPackage vocabulary;
    Kado::ParamSet lm;
    std::string error;
    ASSERT_TRUE(engine.initialize(w.package.data(), w.package.size() * 4, error)) << error;
    ASSERT_TRUE(vocabulary.read(w.system.vocabulary_image.data(),
                                w.system.vocabulary_image.size() * 4, error))
        << error;
    w.system.trigram.publish(lm);
    int const id = engine.define_vocabulary("words_Tone", "Tone", vocabulary.params, lm, error);
    ASSERT_GE(id, 0) << error;
    ASSERT_TRUE(engine.activate({id}, error)) << error;

    // The aligned leaf of every frame (-1 outside the aligned span).
    std::vector<int> aligned;
    engine.on_result = [&aligned](Kado::KadoLxEngine& e) {
        Kado::AlignCtrl const* align = FindAligner(e);
        if (!align || !align->pStatePostM) return;
        Kado::StatePosteriorsItf<float> const* path = align->pStatePostM;
        for (int i = 0; i < path->get_frame_count(); ++i) {
            size_t const f = size_t(align->startFrameM + i);
            if (f < aligned.size() && path->get_item_count(i) > 0)
                aligned[f] = path->get_obs_id(i, 0);
        }
    };

    int const count = 60;
    int right = 0, utterances = 0;
    // Boundaries between two sounds of words, and those at an edge of
    // silence; aligned boundaries; frames of words.
    Tally words, edges, placed, frames;
    for (int u = 0; u < count; ++u) {
        uint64_t const seed = kSentenceSeed + uint64_t(u);
        std::vector<int> const sentence = kado_tools::DrawToneSentence(w.system.process, seed);
        ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(w.system.language, sentence, Clean(), seed);
        int const length = int(utterance.samples.size()) / kado_tools::kToneShift;
        aligned.assign(size_t(length), -1);
        Recognition recognition;
        ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 1, recognition, error)) << error;
        std::vector<std::string> said;
        for (int word : sentence)
            said.push_back(w.system.language.words[size_t(word)].spelling);
        // An alignment of other words than the spoken ones says nothing.
        if (recognition.words != said) continue;
        ++right;
        auto first = std::find_if(aligned.begin(), aligned.end(), [](int l) { return l >= 0; });
        auto last = std::find_if(aligned.rbegin(), aligned.rend(), [](int l) { return l >= 0; });
        // A result made of held words only gets no background confidence,
        // and so no alignment.
        if (first == aligned.end()) continue;
        ++utterances;

        std::vector<int> const truth = utterance.frame_leaves(length);
        int const begin = int(first - aligned.begin());
        int const end = int(aligned.rend() - last);  // one past the last aligned frame
        std::vector<int> inside(truth.begin() + begin, truth.begin() + end);
        std::vector<int> mine(aligned.begin() + begin, aligned.begin() + end);
        std::transform(inside.begin(), inside.end(), inside.begin(), kado_test::ToneSound);
        std::transform(mine.begin(), mine.end(), mine.begin(), kado_test::ToneSound);
        std::vector<int> const got = kado_test::LeafBoundaries(mine);
        for (int b : kado_test::LeafBoundaries(inside)) {
            bool const edge = inside[size_t(b) - 1] == 0 || inside[size_t(b)] == 0;
            (edge ? edges : words).add(kado_test::MatchedWithinTwoFrames({b}, got) == 1);
        }
        for (int b : got)
            placed.add(kado_test::MatchedWithinTwoFrames({b}, kado_test::LeafBoundaries(inside)) ==
                       1);
        for (size_t f = 0; f < inside.size(); ++f)
            if (inside[f] != 0) frames.add(inside[f] == mine[f]);
    }
    std::printf(
        "stack decoder, forced alignment of %d of %d sentences recognised right (of %d): "
        "boundaries between sounds of words within 2 frames %d of %d, at an edge of silence "
        "%d of %d; aligned boundaries near a generated one %d of %d; frames of words aligned to "
        "the generated leaf %d of %d\n",
        utterances, right, count, words.hits, words.all, edges.hits, edges.all, placed.hits,
        placed.all, frames.hits, frames.all);
    ASSERT_GE(utterances, 30);
    EXPECT_GE(utterances, right * 9 / 10);
    EXPECT_GE(words.hits, words.all * 9 / 10);
    EXPECT_GE(placed.hits, placed.all * 9 / 10);
    EXPECT_GE(frames.hits, frames.all * 9 / 10);
}

// The stack decoder's confidence without and with the background
// confidence, over words of a ten-word vocabulary and words outside it, each
// said alone (an utterance that gives no word is counted apart).  Printed
// for both; the background confidence must put the words outside lower on
// average.
TEST(ToneStackAlignment, WordsOutsideTheVocabularyGetALowerBackgroundConfidence)
{
    AligningStack& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    ToneLanguage known = w.system.language;
    known.words.resize(10);
    kado_tools::StaticVocabularyPackage words;
    kado_tools::ToneStackVocabulary(known, words);
    std::vector<uint32_t> const image = words.image();
    kado_tools::ToneTrigram trigram;
    std::string error;
    ASSERT_TRUE(kado_tools::ToneTrigramModel(
        known, kado_tools::MakeToneWordProcess(known, kado_tools::kToneProcessSeed), 2000,
        kado_tools::kToneLmTextSeed, trigram, error))
        << error;

    struct Case {
        char const* name;
        std::vector<uint32_t> const* package;
    } const cases[] = {
        {"stack decoder, its confidence alone", &w.system.stack_package},
        {"stack decoder, with the background confidence", &w.package},
    };
    int const all = int(w.system.language.words.size());
    for (Case const& c : cases) {
        EngineDriver engine;
        kado_tools::VocabularyPackage vocabulary;
        Kado::ParamSet lm;
        ASSERT_TRUE(engine.initialize(c.package->data(), c.package->size() * 4, error)) << error;
        ASSERT_TRUE(vocabulary.read(image.data(), image.size() * 4, error)) << error;
        trigram.publish(lm);
        int const id = engine.define_vocabulary("known_Tone", "Tone", vocabulary.params, lm, error);
        ASSERT_GE(id, 0) << error;
        ASSERT_TRUE(engine.activate({id}, error)) << error;
        std::vector<float> inside, outside;
        int emptyInside = 0, emptyOutside = 0;  // utterances that gave no word
        int saidOutside = 0;
        for (int u = 0; u < 90; ++u) {
            int const word = u % all;
            saidOutside += word >= 10;
            ToneUtterance const utterance = kado_tools::GenerateToneUtterance(
                w.system.language, {word}, Clean(), 9100000 + uint64_t(u));
            Recognition recognition;
            ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 1, recognition, error))
                << error;
            if (recognition.words.empty()) {
                ++(word < 10 ? emptyInside : emptyOutside);
                continue;
            }
            (word < 10 ? inside : outside).push_back(recognition.confidence);
        }
        std::printf("%s (no word for %d said words of the vocabulary, %d outside it)\n", c.name,
                    emptyInside, emptyOutside);
        ASSERT_FALSE(inside.empty());
        double const in = kado_test::PrintConfidenceSummary("  words of the vocabulary", inside);
        // Rejecting every word outside the vocabulary is better still than
        // a low confidence.
        if (outside.empty()) {
            EXPECT_EQ(emptyOutside, saidOutside);
            continue;
        }
        double const out =
            kado_test::PrintConfidenceSummary("  words outside the vocabulary", outside);
        if (c.package == &w.package) {
            EXPECT_LT(out, in);
        }
    }
}

}  // namespace tone_stack_alignment_test
}  // namespace
