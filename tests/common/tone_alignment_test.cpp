// Forced alignment on audio: the tone language's grammars store the
// transducer's phones, so the Viterbi search's results, aligned by the
// composition's "align_ctrl" (which the background confidence drives), put
// the state boundaries where the generator put them; and with the
// background confidence on, words outside the grammar still get a lower
// confidence than words of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "align_ctrl_kado.h"
#include "engine_driver.h"
#include "grammar_compile.h"
#include "kado_log_capture.h"
#include "labeler_model.h"
#include "multi_televit_kado.h"
#include "test_util.h"
#include "tone_boundaries.h"
#include "tone_language.h"

namespace {
namespace tone_alignment_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneLanguage;
using kado_tools::ToneUtterance;

// System() fills this once for both tests. One trained model and one mean go into two package
// images, so a difference in confidence between them comes from how the packages are put together
// and not from the model. Check ok first: after a failure the later fields may still be empty.
struct AligningSystem {
    ToneLanguage language;
    kado_tools::LabelerModel model;
    std::vector<float> init_mean;
    std::vector<uint32_t> plain, aligning;  // the packages without and with alignment
    std::string leaves, phones;             // the tables
    std::string sequence;                   // 1 .. 5 words, compiled
    std::string error;
    bool ok = false;
};

// Compiles a grammar text with the leaf and phone tables.
std::string Compile(std::string const& text, std::string const& leaves, std::string const& phones)
{
    // The compiler gets the tables by path, so both files are written before the call, and dir
    // stays in scope until the call has returned.
    kado_test::TempDir dir;
    kado_test::write_file(dir.file("leaves.txt"), leaves);
    kado_test::write_file(dir.file("phones.txt"), phones);
    return kado_test::compile_grammar(
        "--grammar", text,
        {"--leaf-table", dir.file("leaves.txt"), "--phone-table", dir.file("phones.txt")});
}

// Trains on the first call and returns the same object afterwards, since a function-local static
// is initialised once. Both tests share the object, so a test that needs fewer words shortens a
// copy of the language.
AligningSystem& System()
{
    static AligningSystem* system = [] {
        auto* s = new AligningSystem;
        kado_test::ensure_master_logger();
        s->language = kado_tools::MakeToneLanguage(1);
        kado_tools::LabelerModelRecipe recipe;
        // The short circuit keeps BuildLabelerModel away from a recipe that training did not
        // finish. Either failure returns with ok still false, which stops each test at its first
        // assertion.
        if (!kado_tools::TrainToneModel(s->language, kado_tools::ToneTraining(), recipe,
                                        s->init_mean, s->error) ||
            !kado_tools::BuildLabelerModel(recipe, s->model, s->error))
            return s;
        s->plain = kado_tools::TonePackageImage(s->model, s->init_mean);
        s->aligning = kado_tools::ToneAligningPackageImage(s->language, s->model, s->init_mean);
        s->leaves = kado_tools::ToneLeafTable(s->language);
        s->phones = kado_tools::TonePhoneTable(s->language);
        // The 5 here equals the word count passed to the generator in the first test, so the
        // generated sentences are ones this grammar can accept.
        s->sequence =
            Compile(kado_tools::ToneSequenceGrammar(s->language, 5), s->leaves, s->phones);
        s->ok = !s->sequence.empty();
        return s;
    }();
    return *system;
}

// A fiftieth of a second counted in samples: 160 at 8 kHz.
int const kPacket = kado_tools::kToneRate / 50;

// 20 dB still leaves some noise: the speech has 100 times the noise's power. A level range of zero
// keeps the loudness from varying between utterances.
kado_tools::ToneConditions Clean()
{
    kado_tools::ToneConditions c;
    c.snr_db = 20.0;
    c.level_range_db = 0.0;
    return c;
}

TEST(ToneAlignment, ViterbiResultsAlignedByTheCompositionFindTheStateBoundaries)
{
    AligningSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    EngineDriver engine;
    std::string error;
    // The length is wanted in bytes while the image is a vector of 32-bit words, hence the factor
    // 4.
    ASSERT_TRUE(engine.initialize(system.aligning.data(), system.aligning.size() * 4, error))
        << error;
    int const id = engine.define_grammar("sequence", "Tone", system.sequence, error);
    ASSERT_GE(id, 0) << error;
    ASSERT_TRUE(engine.activate({id}, error)) << error;

    // The aligned leaf of every frame of the utterance (-1 outside the
    // aligned span), read from the alignment control before the segment
    // stops.
    std::vector<int> aligned;
    // The callback holds aligned by reference, so the loop below can refill the same vector for
    // each utterance. When the search is of another type, has no alignment control or has no path,
    // the vector keeps its -1 entries and the assertion on first reports it.
    engine.on_result = [&aligned](Kado::KadoLxEngine& e) {
        auto* search = dynamic_cast<Kado::MultiTelevit*>(e.get_active_composition()->get_search());
        if (!search || !search->bgConfidenceM.align_ctrl) return;
        Kado::AlignCtrl const& align = *search->bgConfidenceM.align_ctrl;
        Kado::StatePosteriorsItf<float> const* path = align.pStatePostM;
        if (!path) return;
        for (int i = 0; i < path->get_frame_count(); ++i) {
            // The path counts its frames from startFrameM: with a start of 12, entry 3 belongs to
            // frame 15. A negative sum turns into a huge size_t, so the one bound check rejects
            // frames on both sides.
            size_t const f = size_t(align.startFrameM + i);
            if (f < aligned.size() && path->get_item_count(i) > 0)
                aligned[f] = path->get_obs_id(i, 0);
        }
    };

    // found out of generated asks whether the true boundaries were met; near out of placed asks
    // the reverse, so needless extra boundaries lower the result too.
    int utterances = 0, generated = 0, found = 0, placed = 0, near = 0, frames = 0, agree = 0;
    for (int u = 0; u < 40; ++u) {
        ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
            system.language, 5, Clean(), 7100000 + uint64_t(u));
        int const count = int(utterance.samples.size()) / kado_tools::kToneShift;
        // Must come before recognize(), whose callback writes here and drops frames beyond this
        // size. It also wipes the previous utterance's leaves.
        aligned.assign(size_t(count), -1);
        Recognition recognition;
        ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 1, recognition, error)) << error;
        std::vector<std::string> reference;
        for (int w : utterance.words)
            reference.push_back(system.language.words[size_t(w)].spelling);
        // An alignment of other words than the spoken ones says nothing.
        if (recognition.words != reference) continue;
        ++utterances;

        std::vector<int> const truth = utterance.frame_leaves(count);
        auto first = std::find_if(aligned.begin(), aligned.end(), [](int l) { return l >= 0; });
        auto last = std::find_if(aligned.rbegin(), aligned.rend(), [](int l) { return l >= 0; });
        // Has to hold before the cuts below: with no aligned frame, begin would be the frame count
        // and end would be 0, an inverted range.
        ASSERT_TRUE(first != aligned.end()) << "utterance " << u << " was not aligned";
        int const begin = int(first - aligned.begin());
        // With ten frames and frame 7 the last one aligned, last stands two steps past rbegin, so
        // the difference is 8.
        int const end = int(aligned.rend() - last);  // one past the last aligned frame
        std::vector<int> inside(truth.begin() + begin, truth.begin() + end);
        std::vector<int> mine(aligned.begin() + begin, aligned.begin() + end);
        // Both sides go through the same mapping, so leaves that ToneSound maps to one value count
        // as equal, for boundaries as well as for frames.
        std::transform(inside.begin(), inside.end(), inside.begin(), kado_test::ToneSound);
        std::transform(mine.begin(), mine.end(), mine.begin(), kado_test::ToneSound);
        std::vector<int> const want = kado_test::LeafBoundaries(inside);
        std::vector<int> const got = kado_test::LeafBoundaries(mine);
        generated += int(want.size());
        found += kado_test::MatchedWithinTwoFrames(want, got);
        placed += int(got.size());
        near += kado_test::MatchedWithinTwoFrames(got, want);
        for (size_t f = 0; f < inside.size(); ++f) {
            ++frames;
            agree += inside[f] == mine[f];
        }
    }
    std::printf(
        "forced alignment over %d recognised utterances: %d of %d generated state boundaries "
        "have an aligned one within 2 frames, %d of %d aligned boundaries a generated one; "
        "%d of %d frames aligned to the generated leaf\n",
        utterances, found, generated, near, placed, agree, frames);
    // Misrecognised utterances were skipped above, so this floor keeps the percentages from
    // resting on a handful of easy ones.
    ASSERT_GE(utterances, 30);
    // Integer arithmetic rounds the bound down: 333 generated boundaries ask for 299.
    EXPECT_GE(found, generated * 9 / 10);
    EXPECT_GE(near, placed * 9 / 10);
    EXPECT_GE(agree, frames * 9 / 10);
}

// The background confidence (search and alignment) against the search's
// confidence alone, over words of a ten-word grammar and words outside it.
TEST(ToneAlignment, WordsOutsideTheGrammarGetALowerBackgroundConfidence)
{
    AligningSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    ToneLanguage known = system.language;
    known.words.resize(10);
    // The tables describe the full language the model was trained on. Tables made from the
    // shortened copy could number the leaves differently from the model.
    std::string const grammar =
        Compile(kado_tools::ToneIsolatedGrammar(known), system.leaves, system.phones);
    ASSERT_FALSE(grammar.empty());

    struct Case {
        char const* name;
        std::vector<uint32_t> const* package;
    } const cases[] = {
        {"search confidence alone", &system.plain},
        {"with the background confidence", &system.aligning},
    };
    // Seeds, words and grammar are the same in both passes, and each pass has its own engine, so
    // the package is the one thing that changes.
    for (Case const& c : cases) {
        EngineDriver engine;
        std::string error;
        ASSERT_TRUE(engine.initialize(c.package->data(), c.package->size() * 4, error)) << error;
        int const id = engine.define_grammar("known", "Tone", grammar, error);
        ASSERT_GE(id, 0) << error;
        ASSERT_TRUE(engine.activate({id}, error)) << error;
        std::vector<float> inside, outside;
        for (int u = 0; u < 100; ++u) {
            // Words are taken in turn, so the language must have more than ten of them for outside
            // to get any values.
            int const word = u % int(system.language.words.size());
            ToneUtterance const utterance = kado_tools::GenerateToneUtterance(
                system.language, {word}, Clean(), 9000000 + uint64_t(u));
            Recognition recognition;
            ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 1, recognition, error))
                << error;
            (word < 10 ? inside : outside).push_back(recognition.confidence);
        }
        std::printf("%s\n", c.name);
        double const in = kado_test::PrintConfidenceSummary("  words of the grammar", inside);
        double const out =
            kado_test::PrintConfidenceSummary("  words outside the grammar", outside);
        EXPECT_LT(out, in) << c.name;
    }
}

}  // namespace tone_alignment_test
}  // namespace
