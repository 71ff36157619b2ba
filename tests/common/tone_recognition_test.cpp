// Recognition end to end, through the engine alone: an acoustic package and
// grammars the project makes itself, audio in packets, words out.
//
// Two tones: a model fitted to the front end's features of a low and a high
// tone, a two-word grammar, 10 ms packets.  The tone language: a model
// trained on generated speech, isolated words and word sequences, held-out
// audio (other seeds) clean, noisy and quiet, words outside the grammar,
// n-best lists, token times against the generated boundaries, two engines
// and two languages, and hostile use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "engine_driver.h"
#include "fmmi_model.h"
#include "grammar_compile.h"
#include "kado_log_capture.h"
#include "labeler_model.h"
#include "masterlogger_kado.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace tone_recognition_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneConditions;
using kado_tools::ToneLanguage;
using kado_tools::ToneUtterance;

double const kPi = 3.14159265358979323846;

// Copies the words' memory unchanged, four bytes each, so that a package image can be offered
// where a grammar image is expected. The explicit length keeps zero bytes from ending the string
// early.
std::string Bytes(std::vector<uint32_t> const& words)
{
    return std::string(reinterpret_cast<char const*>(words.data()), words.size() * 4);
}

// --- two tones ---------------------------------------------------------------

// Silence of low noise, a tone of f Hz, silence; 8 kHz samples.
std::vector<int16_t> ToneSignal(double f, uint64_t seed, int64_t& tone_begin, int64_t& tone_end)
{
    std::vector<int16_t> samples;
    // Unsigned 64-bit arithmetic wraps by definition, so a seed gives the same noise on every run
    // and platform.
    uint64_t state = seed * 2654435761u + 1;
    auto noise = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the upper 31 bits, because the low bits of such a generator repeat after
        // short periods. The remainder 0 to 2000 becomes -1.0 to 1.0: 0 gives -1.0, 1500 gives
        // 0.5. The cast to a signed type comes before the subtraction so that the result can go
        // below zero.
        return double(int64_t(state >> 33) % 2001 - 1000) / 1000.0;
    };
    // At 8 kHz this is 0.3 s of silence, 0.7 s of tone and 0.3 s of silence again, 10400 samples
    // in all. tone_end is one past the last tone sample.
    tone_begin = 2400;
    tone_end = tone_begin + 5600;
    for (int64_t i = 0; i < tone_end + 2400; ++i) {
        // The noise runs under the tone as well, so the silence and the tone differ by the sine
        // alone. The largest possible size is 30 + 4000 = 4030, well within 16 bits, so the cast
        // below cannot overflow.
        double v = 30.0 * noise();
        if (i >= tone_begin && i < tone_end)
            v += 4000.0 * std::sin(2.0 * kPi * f * double(i) / kado_tools::kToneRate);
        samples.push_back(int16_t(std::lround(v)));
    }
    return samples;
}

// The two tones' package: one Gaussian each for silence (leaf 0), the low
// tone (leaf 1) and the high tone (leaf 2), fitted to the features of
// training signals, and the normaliser's mean of their cepstra.
struct TwoTones {
    // Stays empty when a step of MakeTwoTones() fails before the image is built, which is how the
    // test notices the failure; error then goes into the message.
    std::vector<uint32_t> package;
    std::string grammar;
    std::string error;
};

// Goes over the training signals twice: the first pass averages their cepstra into the
// normaliser's mean, and the second collects sums and squares per leaf from features computed with
// that mean. The Gaussians, the package and the grammar follow from those sums. A failed step
// returns early with what has been filled so far.
TwoTones MakeTwoTones()
{
    TwoTones out;
    double const frequencies[2] = {500.0, 1500.0};
    std::vector<std::vector<int16_t>> signals;
    std::vector<std::pair<int64_t, int64_t>> spans;
    // Even k gives the low tone and odd k the high one, four signals each. The seeds 100 to 107
    // leave seed 7, which the test uses, out of the training data.
    for (int k = 0; k < 8; ++k) {
        int64_t b = 0, e = 0;
        signals.push_back(ToneSignal(frequencies[k % 2], 100 + uint64_t(k), b, e));
        spans.emplace_back(b, e);
    }
    std::vector<float> mean(kado_tools::kToneDim, 0.0f);
    {
        std::vector<double> sum(kado_tools::kToneDim, 0.0);
        int64_t frames = 0;
        for (auto const& s : signals) {
            std::vector<float> cepstra;
            // The empty mean marks the first pass: the mean to normalise with is what this loop is
            // about to compute.
            if (!kado_tools::ToneFeatures(s, {}, cepstra, out.error)) return out;
            // The frames lie end to end, kToneDim values each, so value i belongs to dimension i %
            // kToneDim.
            for (size_t i = 0; i < cepstra.size(); ++i)
                sum[i % kado_tools::kToneDim] += cepstra[i];
            frames += int64_t(cepstra.size()) / kado_tools::kToneDim;
        }
        // One mean is taken over silence and tone frames together, weighted by how often each
        // occurs in the signals.
        for (int d = 0; d < kado_tools::kToneDim; ++d)
            mean[size_t(d)] = float(sum[size_t(d)] / double(frames));
    }
    // Frames by leaf: the frame's centre inside the tone (away from its
    // edges) or well outside it.
    std::vector<std::vector<double>> sums(3, std::vector<double>(kado_tools::kToneDim, 0.0));
    // Copied while sums is still all zeros, which gives it the same shape of three leaves by
    // kToneDim.
    std::vector<std::vector<double>> squares = sums;
    std::vector<int64_t> counts(3, 0);
    for (size_t k = 0; k < signals.size(); ++k) {
        std::vector<float> features;
        if (!kado_tools::ToneFeatures(signals[k], mean, features, out.error)) return out;
        int64_t const frames = int64_t(features.size()) / kado_tools::kToneDim;
        for (int64_t f = 0; f < frames; ++f) {
            // A frame's window is centred two shifts after the frame's nominal start, so frame 0
            // is judged by the sample two shifts in.
            int64_t const centre = f * kado_tools::kToneShift + 2 * kado_tools::kToneShift;
            // Frames near an edge mix tone and silence and would blur both Gaussians, so they keep
            // -1. With the tone at 2400 to 8000, centres 2721 to 7679 count as tone, those below
            // 2080 or above 8320 as silence, and the rest are dropped.
            int leaf = -1;
            if (centre > spans[k].first + 320 && centre < spans[k].second - 320)
                leaf = 1 + int(k % 2);
            else if (centre < spans[k].first - 320 || centre > spans[k].second + 320)
                leaf = 0;
            if (leaf < 0) continue;
            ++counts[size_t(leaf)];
            for (int d = 0; d < kado_tools::kToneDim; ++d) {
                double const x = features[size_t(f * kado_tools::kToneDim + d)];
                sums[size_t(leaf)][size_t(d)] += x;
                squares[size_t(leaf)][size_t(d)] += x * x;
            }
        }
    }
    kado_tools::LabelerModelRecipe recipe;
    recipe.dim = kado_tools::kToneDim;
    recipe.bands = kado_tools::kToneDim;
    recipe.num_leaves = 3;
    recipe.n1 = 4;
    recipe.n2 = 4;
    for (int leaf = 0; leaf < 3; ++leaf) {
        kado_tools::LabelerGaussian g;
        g.leaf = leaf;
        // Silence has a class of its own, and the two tones share the other one.
        g.cls = leaf == 0 ? 0 : 1;
        for (int d = 0; d < kado_tools::kToneDim; ++d) {
            // Each leaf needs at least one frame here, since n is the divisor of both the mean and
            // the variance.
            double const n = double(counts[size_t(leaf)]);
            double const m = sums[size_t(leaf)][size_t(d)] / n;
            g.mean.push_back(m);
            // The variance is the mean square less the squared mean: values 1 and 3 give 10 / 2 -
            // 4 = 1. The floor of 0.001 keeps a nearly constant dimension from getting a variance
            // of zero, or one that rounding has pushed below zero.
            g.var.push_back(std::max(squares[size_t(leaf)][size_t(d)] / n - m * m, 1e-3));
        }
        // The Gaussian and the transition pair are pushed in the same pass, so entry i of both
        // lists belongs to leaf i.
        recipe.gaussians.push_back(g);
        recipe.transitions.emplace_back(0.9, 0.1);
    }
    kado_tools::LabelerModel model;
    if (!kado_tools::BuildLabelerModel(recipe, model, out.error)) return out;
    // The package must carry the same mean the Gaussians were fitted under; another mean would
    // shift the engine's features away from them.
    out.package = kado_tools::TonePackageImage(model, mean);
    kado_test::TempDir dir;
    // The table names leaves 0 to 2 alone, the three that the recipe above defines.
    kado_test::write_file(dir.file("leaves.txt"), "0 0\n1 1 1 1\n2 2 2 2\n");
    // Each silence edge runs beside an epsilon edge between the same two states, so silence before
    // and after is optional, while exactly one of low and high must be passed to get from state 1
    // to state 2.
    out.grammar =
        kado_test::compile_grammar("--grammar",
                                   "nulls 4\nword sil * 0\nword low 1\nword high 2\n"
                                   "edge 0 1 sil\nedge 0 1 <epsilon>\nedge 1 2 low\nedge 1 2 high\n"
                                   "edge 2 3 sil\nedge 2 3 <epsilon>\nstart 0\nfinal 3\n",
                                   {"--leaf-table", dir.file("leaves.txt")});
    return out;
}

// Each tone gives its own word through the engine, with 10 ms packets each
// followed by a run; the end of data finishes the utterance.
TEST(TwoTonesThroughTheEngine, EachToneGivesItsOwnWord)
{
    kado_test::ensure_master_logger();
    TwoTones const tones = MakeTwoTones();
    ASSERT_FALSE(tones.package.empty()) << tones.error;
    ASSERT_FALSE(tones.grammar.empty());
    EngineDriver tone_engine;
    std::string error;
    ASSERT_TRUE(tone_engine.initialize(tones.package.data(), tones.package.size() * 4, error))
        << error;
    int const id = tone_engine.define_grammar("tones", "Tone", tones.grammar, error);
    ASSERT_GE(id, 0) << error;
    ASSERT_TRUE(tone_engine.activate({id}, error)) << error;
    Kado::KadoLxEngine& engine = tone_engine.engine();

    // The low tone comes again after the high one, so an answer left over from the previous
    // utterance would show up as a wrong word.
    struct Case {
        double frequency;
        char const* word;
    } const cases[] = {{500.0, "low"}, {1500.0, "high"}, {500.0, "low"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.word);
        int64_t begin = 0, end = 0;
        std::vector<int16_t> samples = ToneSignal(c.frequency, 7, begin, end);
        int const packet = kado_tools::kToneRate / 100;
        for (size_t at = 0; at < samples.size(); at += size_t(packet)) {
            // The minimum serves a last packet that is shorter than the others. These signals of
            // 10400 samples divide evenly into 130 packets of 80.
            int const count = int(std::min(samples.size() - at, size_t(packet)));
            ASSERT_TRUE(engine.addAudio(samples.data() + at, count, false))
                << engine.errorInfoM.get_message();
            ASSERT_GE(engine.run(Kado::runUntilIdleE), 0) << engine.errorInfoM.get_message();
        }
        // A null pointer with a count of 0 marks the end of the data. From then on run() answers
        // -1, where it answered 0 or more while audio could still come.
        ASSERT_TRUE(engine.addAudio(nullptr, 0, false));
        EXPECT_EQ(engine.run(Kado::runUntilIdleE), -1) << engine.errorInfoM.get_message();
        // The result is read after the last run and before stop(), the order the other tests keep
        // as well.
        Kado::BasicSearchResult<float> result;
        ASSERT_TRUE(engine.get_result(result, 1)) << engine.errorInfoM.get_message();
        ASSERT_GE(result.get_hyp_count(), 1);
        EXPECT_EQ(kado_tools::JoinWords(kado_tools::HypothesisWords(result, 0)), c.word);
        int const frames = int(samples.size()) / kado_tools::kToneShift;
        EXPECT_GE(result.get_start_frame(0), 0);
        // End frames are inclusive, so the last one allowed is frames - 1, and a token of a single
        // frame has equal start and end.
        EXPECT_LT(result.get_end_frame(0), frames);
        for (int t = 0; t < result.get_tok_count(0); ++t) {
            Kado::SearchResult<float>::NBestIterator token = result(0, t);
            EXPECT_GE(token->get_start_frame(), 0);
            EXPECT_LE(token->get_start_frame(), token->get_end_frame());
            EXPECT_LT(token->get_end_frame(), frames);
        }
        // Closes the segment so that the next pass starts a new utterance on the same engine.
        EXPECT_TRUE(engine.stop(Kado::stopSegmentE));
    }
}

// --- the tone language ----------------------------------------------------------

struct ToneSystem {
    ToneLanguage language;
    kado_tools::LabelerModel model;
    std::vector<float> init_mean;
    std::vector<uint32_t> package;
    std::string isolated, sequence, leaf_table;
    std::string error;
    // Set in the last step of System(), and true only when both grammars came out non-empty. Tests
    // assert it before they touch the package.
    bool ok = false;
};

// Trains the model and compiles both grammars on the first call, then hands the same object to
// each test in this namespace. Tests therefore treat it as read-only: they copy the language
// before shortening it and build new images for changed package text.
ToneSystem& System()
{
    static ToneSystem* system = [] {
        auto* s = new ToneSystem;
        kado_test::ensure_master_logger();
        s->language = kado_tools::MakeToneLanguage(1);
        kado_tools::ToneTraining training;
        kado_tools::LabelerModelRecipe recipe;
        // The mean and the model are held in locals and copied over after both steps have
        // succeeded, so a failed build leaves the fields of the system empty.
        std::vector<float> init_mean;
        kado_tools::LabelerModel model;
        if (!kado_tools::TrainToneModel(s->language, training, recipe, init_mean, s->error) ||
            !kado_tools::BuildLabelerModel(recipe, model, s->error))
            return s;
        s->package = kado_tools::TonePackageImage(model, init_mean);
        s->model = model;
        s->init_mean = init_mean;
        // Kept as text because a later test compiles a grammar of its own and needs the leaf
        // numbering the model was trained with.
        s->leaf_table = kado_tools::ToneLeafTable(s->language);
        kado_test::TempDir dir;
        kado_test::write_file(dir.file("leaves.txt"), s->leaf_table);
        kado_test::write_file(dir.file("phones.txt"), kado_tools::TonePhoneTable(s->language));
        // The options hold paths into dir, so both compilations must be done while dir is in
        // scope.
        std::vector<std::string> const options{"--leaf-table", dir.file("leaves.txt"),
                                               "--phone-table", dir.file("phones.txt")};
        s->isolated = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneIsolatedGrammar(s->language), options);
        s->sequence = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneSequenceGrammar(s->language, 5), options);
        s->ok = !s->isolated.empty() && !s->sequence.empty();
        return s;
    }();
    return *system;
}

// An engine over the system's package with both grammars defined; the ids
// in isolated and sequence.
struct Recognizer {
    EngineDriver engine;
    // Valid ids start at 0, so -1 means not defined yet; start() replaces both.
    int isolated = -1, sequence = -1;
    std::string error;

    // Initialises the engine and then defines the two grammars, stopping at the first step that
    // fails with its reason in error. The language is part of the grammar names, which keeps the
    // names apart when one engine holds two languages. Callers check System().ok beforehand and
    // activate a grammar afterwards.
    bool start(Kado::ParamSet const& params = Kado::ParamSet(),
               std::string const& language = "Tone")
    {
        ToneSystem& s = System();
        return engine.initialize(s.package.data(), s.package.size() * 4, error, params) &&
               (isolated = engine.define_grammar("isolated_" + language, language, s.isolated,
                                                 error)) >= 0 &&
               (sequence = engine.define_grammar("sequence_" + language, language, s.sequence,
                                                 error)) >= 0;
    }
};

// Fixes the level, so a test's threshold applies to exactly one condition. The 200 dB used for
// clean speech means noise at a ten-thousand-millionth of the speech's amplitude, far below one
// step of a 16-bit sample.
ToneConditions Condition(double snr_db, double level_db)
{
    ToneConditions c;
    c.snr_db = snr_db;
    c.level_db = level_db;
    c.level_range_db = 0.0;
    return c;
}

// Turns word indices into spellings in spoken order, the form that can be compared directly with
// recognition.words. The indices are not checked, so they must come from the same language.
std::vector<std::string> Spellings(ToneLanguage const& language, std::vector<int> const& words)
{
    std::vector<std::string> out;
    for (int w : words)
        out.push_back(language.words[size_t(w)].spelling);
    return out;
}

// 20 ms packets, as a telephone line delivers them.
int const kPacket = kado_tools::kToneRate / 50;

TEST(ToneRecognition, IsolatedWordsInEveryCondition)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    Recognizer r;
    ASSERT_TRUE(r.start()) << r.error;
    // Only the isolated-word grammar is active, so the sequence grammar, though defined, plays no
    // part in these results.
    ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
    struct Case {
        char const* name;
        double snr_db, level_db;
        // The lowest share of right answers that passes. Clean speech allows no error at all; at
        // 10 dB, 5 in 100 may be wrong.
        double least;
    } const cases[] = {
        {"clean", 200.0, 0.0, 1.0},
        {"10 dB SNR", 10.0, 0.0, 0.95},
        {"20 dB lower", 20.0, -20.0, 0.98},
    };
    int const count = kado_test::sample_size(200, 100);
    for (Case const& c : cases) {
        int right = 0;
        for (int u = 0; u < count; ++u) {
            // The seed depends on u alone, so the three conditions run over the same seeds and
            // differ in noise and level, not in the draw.
            ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
                system.language, 1, Condition(c.snr_db, c.level_db), 7000000 + uint64_t(u));
            Recognition recognition;
            ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 1, recognition, r.error))
                << r.error;
            std::vector<std::string> const said = Spellings(system.language, utterance.words);
            // The whole list has to match, so an extra word makes the utterance wrong just as a
            // substituted one does.
            right += recognition.words == said;
        }
        // The cast comes first because dividing two integers would give 0 for anything short of a
        // perfect score.
        double const accuracy = double(right) / count;
        std::printf("isolated words, %s: %d of %d right (%.1f %%)\n", c.name, right, count,
                    100.0 * accuracy);
        EXPECT_GE(accuracy, c.least) << c.name;
    }
}

// Word sequences: the word error rate, the n-best lists, the validity
// flags of hypothesis 0 and the token times against the generated
// boundaries, over one set of recognitions.
TEST(ToneRecognition, WordSequencesTheirNBestListsAndTokenTimes)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    Recognizer r;
    ASSERT_TRUE(r.start()) << r.error;
    ASSERT_TRUE(r.engine.activate({r.sequence}, r.error)) << r.error;
    int const count = kado_test::sample_size(200, 100);
    // Three different bases are in use: errors are counted against the words said, in_top5 against
    // utterances, and timed_right against the words of correctly recognised utterances.
    int words = 0, errors = 0, in_top5 = 0, timed_words = 0, timed_right = 0;
    for (int u = 0; u < count; ++u) {
        ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
            system.language, 5, Condition(200.0, 0.0), 8000000 + uint64_t(u));
        Recognition recognition;
        // Asks for up to five hypotheses. Fewer may come back, which is why the check below sets
        // an upper bound and a lower bound of one.
        ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 5, recognition, r.error))
            << r.error;
        std::vector<std::string> const said = Spellings(system.language, utterance.words);
        words += int(said.size());
        errors += kado_tools::WordErrors(said, recognition.words);

        Kado::BasicSearchResult<float>& result = recognition.result;
        ASSERT_GE(result.get_hyp_count(), 1);
        EXPECT_LE(result.get_hyp_count(), 5);
        bool found = false;
        // Stops at the first hypothesis that matches, so an utterance adds at most one to in_top5
        // wherever in the list the right answer stands.
        for (int h = 0; h < result.get_hyp_count() && !found; ++h)
            found = kado_tools::HypothesisWords(result, h) == said;
        in_top5 += found;

        EXPECT_TRUE(result.is_spelling_valid());
        EXPECT_TRUE(result.is_token_valid());
        EXPECT_TRUE(result.is_frame_valid());
        EXPECT_TRUE(result.is_score_valid());
        EXPECT_TRUE(result.is_conf_score_valid());
        EXPECT_GT(result.get_tok_count(0), 0);

        // Timing is judged on correct answers only. There the tokens other than silence correspond
        // one to one with the words said, so next can be used as the index of the spoken word.
        if (recognition.words != said) continue;
        // Word w spans its units' states; a frame's window is centred two
        // shifts behind its start.
        size_t next = 0;
        for (int t = 0; t < result.get_tok_count(0); ++t) {
            Kado::SearchResult<float>::NBestIterator token = result(0, t);
            EXPECT_GE(token->get_token(), 0);
            // Silence is no spoken word, so it must not advance next; otherwise later tokens would
            // be compared with the wrong word's boundaries.
            if (token->get_spelling() == "sil") continue;
            int64_t begin = -1, end = -1;
            // A word consists of several segments. The first one that matches sets begin, and each
            // later one overwrites end, so the pair finally spans the whole word.
            for (kado_tools::ToneSegment const& s : utterance.segments) {
                if (s.word != int(next)) continue;
                if (begin < 0) begin = s.begin;
                end = s.end;
            }
            ++next;
            double const shift = kado_tools::kToneShift;
            // Converts samples to frames. A word from 30 shifts to 50 shifts should start at frame
            // 30 - 2 = 28 and end at frame 50 - 2 - 1 = 47; the extra 1 is there because the
            // token's end frame is inclusive and the segment's end is not.
            double const first = (double(begin) - 2 * shift) / shift;
            double const last = (double(end) - 2 * shift) / shift - 1.0;
            ++timed_words;
            // Both ends have to lie within three frames. A token with a good start and a late end
            // counts as wrong.
            timed_right += std::fabs(token->get_start_frame() - first) <= 3.0 &&
                           std::fabs(token->get_end_frame() - last) <= 3.0;
        }
    }
    double const wer = double(errors) / words;
    double const top5 = double(in_top5) / count;
    // With no correct utterance there is nothing to divide by. The 0.0 chosen for that case misses
    // the 0.90 bound below, so the test fails instead of comparing with an undefined number.
    double const timed = timed_words > 0 ? double(timed_right) / timed_words : 0.0;
    std::printf(
        "word sequences: %d words, %d errors (WER %.2f %%); right answer in the top 5: "
        "%.1f %%; words within 3 frames of their boundaries: %.1f %%\n",
        words, errors, 100.0 * wer, 100.0 * top5, 100.0 * timed);
    EXPECT_LE(wer, 0.02);
    EXPECT_GE(top5, 0.99);
    EXPECT_GE(timed, 0.90);
}

// Utterances of words the grammar lacks get a lower confidence than those
// of its own words.
TEST(ToneRecognition, WordsOutsideTheGrammarGetALowerConfidence)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    // The grammar knows the first ten words only.
    ToneLanguage known = system.language;
    // Shortens the copy alone; system.language keeps its words, and the loop below still speaks
    // them.
    known.words.resize(10);
    kado_test::TempDir dir;
    // Both tables come from the full language, so the small grammar uses the leaf numbers the
    // package's model knows.
    kado_test::write_file(dir.file("leaves.txt"), system.leaf_table);
    kado_test::write_file(dir.file("phones.txt"), kado_tools::TonePhoneTable(system.language));
    std::string const grammar = kado_test::compile_grammar(
        "--grammar", kado_tools::ToneIsolatedGrammar(known),
        {"--leaf-table", dir.file("leaves.txt"), "--phone-table", dir.file("phones.txt")});
    ASSERT_FALSE(grammar.empty());
    EngineDriver engine;
    std::string error;
    ASSERT_TRUE(engine.initialize(system.package.data(), system.package.size() * 4, error))
        << error;
    int const id = engine.define_grammar("known", "Tone", grammar, error);
    ASSERT_GE(id, 0) << error;
    ASSERT_TRUE(engine.activate({id}, error)) << error;

    std::vector<float> inside, outside;
    for (int u = 0; u < 100; ++u) {
        // Goes through the language's words in turn. Words 0 to 9 are in the grammar; the language
        // needs more than ten for outside to be filled.
        int const word = u % int(system.language.words.size());
        ToneUtterance const utterance = kado_tools::GenerateToneUtterance(
            system.language, {word}, Condition(20.0, 0.0), 9000000 + uint64_t(u));
        Recognition recognition;
        ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 1, recognition, error)) << error;
        (word < 10 ? inside : outside).push_back(recognition.confidence);
    }
    // Takes its values by copy, so the sorting leaves the caller's order alone. The list must not
    // be empty, since the mean divides by its size and the percentiles index into it.
    auto describe = [](char const* name, std::vector<float> values) {
        std::sort(values.begin(), values.end());
        double const mean =
            std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
        // Percentiles are read straight from the sorted list: of 40 values, these are the ones at
        // index 4 and index 36.
        double const p10 = values[values.size() / 10];
        double const p90 = values[values.size() * 9 / 10];
        std::printf(
            "confidence of %s: mean %.2f, 10th percentile %.2f, 90th percentile %.2f "
            "(%zu utterances)\n",
            name, mean, p10, p90, values.size());
        return mean;
    };
    double const in_mean = describe("words of the grammar", inside);
    double const out_mean = describe("words outside the grammar", outside);
    // Compares the two means and sets no margin. The percentiles are printed for information and
    // do not decide the test.
    EXPECT_LT(out_mean, in_mean);
}

// Two engines over one package give the same answers; a second language
// of one engine gets its own composition, and both recognise.
TEST(ToneRecognition, TwoEnginesAndTwoLanguages)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    // Each recognizer has its own engine, but start() passes both the same package memory, so a
    // write into it by one engine could show up in the other's answers.
    Recognizer first, second;
    ASSERT_TRUE(first.start()) << first.error;
    ASSERT_TRUE(second.start()) << second.error;
    ASSERT_TRUE(first.engine.activate({first.sequence}, first.error)) << first.error;
    ASSERT_TRUE(second.engine.activate({second.sequence}, second.error)) << second.error;
    for (int u = 0; u < 10; ++u) {
        ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
            system.language, 5, Condition(15.0, 0.0), 9500000 + uint64_t(u));
        Recognition a, b;
        ASSERT_TRUE(first.engine.recognize(utterance.samples, kPacket, 5, a, first.error));
        ASSERT_TRUE(second.engine.recognize(utterance.samples, kPacket, 5, b, second.error));
        // An assertion and not an expectation, because the loop below indexes both results by the
        // same h.
        ASSERT_EQ(a.result.get_hyp_count(), b.result.get_hyp_count());
        for (int h = 0; h < a.result.get_hyp_count(); ++h) {
            EXPECT_EQ(kado_tools::HypothesisWords(a.result, h),
                      kado_tools::HypothesisWords(b.result, h));
            // Scores are compared for exact equality: the same computation on the same input
            // should give the same floats, so even a small influence of one engine on the other is
            // caught.
            EXPECT_EQ(a.result.get_score(h), b.result.get_score(h));
            EXPECT_EQ(a.result.get_conf_score(h), b.result.get_conf_score(h));
            EXPECT_EQ(a.result.get_start_frame(h), b.result.get_start_frame(h));
            EXPECT_EQ(a.result.get_end_frame(h), b.result.get_end_frame(h));
        }
    }

    // The second language through the caller's parameters.
    Kado::ParamSet params;
    params.insert("language", "Tone2");
    std::string error;
    Kado::KadoLxEngine& engine = first.engine.engine();
    // This is a second initialize() on an engine that is already running. It is accepted because
    // the parameters name another language; another test shows that the same language is refused.
    ASSERT_TRUE(
        first.engine.initialize(system.package.data(), system.package.size() * 4, error, params))
        << error;
    EXPECT_EQ(engine.get_composition_count(), 2u);
    // The very same grammar image serves the second language; its name and the language given with
    // it are what differ.
    int const isolated2 =
        first.engine.define_grammar("isolated_Tone2", "Tone2", system.isolated, error);
    ASSERT_GE(isolated2, 0) << error;
    Kado::EngineComposition* tone2 = nullptr;
    {
        // Looks the composition up by its language, so that the loop below can tell which of the
        // two is active.
        Kado::ParamSet which;
        which.insert("language", "Tone2");
        tone2 = engine.find_engine(which);
    }
    ASSERT_NE(tone2, nullptr);
    // Two rounds give the order Tone2, Tone, Tone2, Tone, so the engine has to switch in both
    // directions and also go back to a language it has already left.
    for (int round = 0; round < 2; ++round) {
        for (bool second_language : {true, false}) {
            SCOPED_TRACE(second_language ? "Tone2" : "Tone");
            ASSERT_TRUE(
                first.engine.activate({second_language ? isolated2 : first.isolated}, error))
                << error;
            // One line checks both cases: the active composition must be tone2 when the second
            // language was activated and must be another one when it was not.
            EXPECT_EQ(engine.get_active_composition() == tone2, second_language);
            // The seed depends on the round alone, so both languages hear the same utterance
            // within a round.
            ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
                system.language, 1, Condition(200.0, 0.0), 9600000 + uint64_t(round));
            Recognition recognition;
            ASSERT_TRUE(first.engine.recognize(utterance.samples, kPacket, 1, recognition, error))
                << error;
            EXPECT_EQ(recognition.words, Spellings(system.language, utterance.words));
        }
    }
}

// Misuse through the engine: a clear error each time, and the engine goes
// on recognising afterwards.
TEST(ToneRecognition, HostileUseGivesClearErrors)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("ERROR");
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9700000);
    std::vector<std::string> const said = Spellings(system.language, utterance.words);

    {
        SCOPED_TRACE("audio and results before initialize");
        // Built directly and never initialised, so it has no composition that could take audio or
        // give a result.
        Kado::KadoLxEngine engine(nullptr, Kado::ParamSet());
        std::vector<int16_t> samples(160, 0);
        EXPECT_FALSE(engine.addAudio(samples.data(), 160, false));
        // Searching backwards from position 0 can match at position 0 only, so this tests that the
        // message begins with the text.
        EXPECT_EQ(engine.errorInfoM.get_message().rfind("No active engine composition.", 0), 0u);
        Kado::BasicSearchResult<float> result;
        EXPECT_FALSE(engine.get_result(result, 1));
        // -2 stands for an error and is distinct from the -1 that reports the end of the data.
        EXPECT_EQ(engine.run(Kado::runUntilIdleE), -2);
    }

    struct Damage {
        char const* name;
        std::vector<uint32_t> image;
        char const* error;  // the engine's message holds it
    };
    std::vector<Damage> damages;
    {
        // An empty package: a root of no children.
        std::vector<uint32_t> empty(2, 0);
        // The root's header is a four-byte tag followed by a size. A size of 8 covers just that
        // header, so nothing is left for children.
        std::memcpy(empty.data(), "FILE", 4);
        empty[1] = 8;
        damages.push_back({"empty package", empty, "No language specified for composition."});
        // A package cut in half: its root's size says so, its last chunk
        // reaches past it.
        std::vector<uint32_t> cut = system.package;
        cut.resize(cut.size() / 2);
        cut[1] = uint32_t(cut.size() * 4);
        damages.push_back({"cut package", cut, "Damaged package"});
        // Eight zero bytes.
        damages.push_back({"zero bytes", std::vector<uint32_t>(2, 0), "Damaged package"});
    }
    for (Damage const& d : damages) {
        SCOPED_TRACE(d.name);
        EngineDriver engine;
        std::string error;
        EXPECT_FALSE(engine.initialize(d.image.data(), d.image.size() * 4, error));
        EXPECT_TRUE(kado_test::contains(error, d.error)) << error;
        // A refused package must not leave a partly built composition behind in the engine.
        EXPECT_EQ(engine.engine().get_composition_count(), 0u);
    }

    // The remaining blocks all work on this one engine, so the recognition at the end also shows
    // that none of the earlier misuse has stuck to it.
    Recognizer r;
    ASSERT_TRUE(r.start()) << r.error;
    Kado::KadoLxEngine& engine = r.engine.engine();
    {
        SCOPED_TRACE("grammar images of the wrong kind");
        std::string error;
        // A whole, undamaged image of the wrong kind. It is the content that has to be refused
        // here, not the length.
        EXPECT_EQ(r.engine.define_grammar("package", "Tone", Bytes(system.package), error), -1);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(r.engine.define_grammar("nothing", "Tone", std::string(), error), -1);
        EXPECT_EQ(r.engine.define_grammar(
                      "cut", "Tone", system.isolated.substr(0, system.isolated.size() / 2), error),
                  -1);
        // A grammar whose leaves the model lacks: three leaves a unit.
        std::string const foreign = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneIsolatedGrammar(system.language),
            {"--states-per-unit", "4"});
        // Without this check a failed compilation would hand over an empty string, and the case
        // would merely repeat the one called nothing.
        ASSERT_FALSE(foreign.empty());
        EXPECT_EQ(r.engine.define_grammar("foreign", "Tone", foreign, error), -1);
        EXPECT_TRUE(kado_test::contains(error, "Grammar load failed")) << error;
    }
    // The id dates from before the refused definitions, so this also checks that they did not
    // disturb the grammars already held.
    ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
    {
        SCOPED_TRACE("a result before any audio");
        Kado::BasicSearchResult<float> result;
        // The return value is left open on purpose: either answer will do, as long as no
        // hypothesis appears.
        engine.get_result(result, 1);
        EXPECT_EQ(result.get_hyp_count(), 0);
    }
    {
        SCOPED_TRACE("packets of one sample");
        Recognition recognition;
        // One sample is less than a frame shift, so each frame has to be pieced together from many
        // packets, and the words must still be the same.
        ASSERT_TRUE(r.engine.recognize(utterance.samples, 1, 1, recognition, r.error)) << r.error;
        EXPECT_EQ(recognition.words, said);
    }
    {
        SCOPED_TRACE("a packet of no samples ends the data; audio after it");
        std::vector<int16_t> const& s = utterance.samples;
        size_t const half = s.size() / 2;
        // The cast is needed because addAudio() takes a pointer to non-const samples, while the
        // utterance is const.
        ASSERT_TRUE(engine.addAudio(const_cast<int16_t*>(s.data()), int(half), false));
        // Half an utterance may leave the engine idle or finished; what this rules out is the
        // error answer -2.
        EXPECT_GE(engine.run(Kado::runUntilIdleE), -1);
        ASSERT_TRUE(engine.addAudio(nullptr, 0, false));
        EXPECT_EQ(engine.run(Kado::runUntilIdleE), -1);
        // More audio after the end of data is refused or ignored; nothing
        // breaks and the next utterance is recognised.
        engine.addAudio(const_cast<int16_t*>(s.data() + half), int(s.size() - half), false);
        EXPECT_NE(engine.run(Kado::runUntilIdleE), 1);
        Kado::BasicSearchResult<float> result;
        engine.get_result(result, 1);
        // Ends the segment that was cut off halfway, so the next block does not inherit its audio.
        EXPECT_TRUE(engine.stop(Kado::stopSegmentE));
    }
    {
        SCOPED_TRACE("a negative count");
        int16_t sample = 0;
        // The pointer is valid, so the refusal comes from the count. A negative count must also
        // not be mistaken for the end-of-data mark, which has a count of 0.
        EXPECT_FALSE(engine.addAudio(&sample, -1, false));
        EXPECT_TRUE(engine.stop(Kado::stopSegmentE));
    }
    Recognition recognition;
    ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 1, recognition, r.error)) << r.error;
    EXPECT_EQ(recognition.words, said);
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// A test module after the cepstra that fails every read: the run answers
// the error, nothing breaks, and the segment still stops.
TEST(ToneRecognition, AFrontEndForcedToFailEndsTheRunCleanly)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    Kado::ParamSet params;
    // Names the whole chain again with the probe placed between cep and norm; the input lines
    // below then route the data through it.
    params.insert("rec.modules", "gate + fft + cep + probe + norm + labeler + search");
    params.insert("rec.probe.type", "fe_test");
    params.insert("rec.probe.input.1.source", "cep");
    // The probe answers frame requests with the engine's own error code, and the same -2 is
    // expected from run() below.
    params.insert("rec.probe.read_frame_status_code_int", -2);
    params.insert("rec.probe.read_frame_data_status_int", 2);
    // Without this line norm would not read from the probe, and the forced failure would never
    // reach the search.
    params.insert("rec.norm.input.1.source", "probe");
    Recognizer r;
    ASSERT_TRUE(r.start(params)) << r.error;
    ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
    Kado::KadoLxEngine& engine = r.engine.engine();
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9700001);
    // A copy that may be written to, as addAudio() takes a non-const pointer.
    std::vector<int16_t> samples = utterance.samples;
    ASSERT_TRUE(engine.addAudio(samples.data(), int(samples.size()), false));
    // The end of the data is announced before the first run, so a single run has the complete
    // utterance in front of it when it meets the failure.
    ASSERT_TRUE(engine.addAudio(nullptr, 0, false));
    EXPECT_EQ(engine.run(Kado::runUntilIdleE), -2);
    Kado::BasicSearchResult<float> result;
    engine.get_result(result, 1);
    // Whatever get_result() returned, a run that failed must not offer words.
    EXPECT_EQ(result.get_hyp_count(), 0);
    EXPECT_TRUE(engine.stop(Kado::stopSegmentE));
}

// An FMMI transform of zero level-2 weights just before the labeler
// changes no feature: the words, scores and frames are those of the
// composition without it.
TEST(ToneRecognition, AnFmmiTransformOfZeroWeightsChangesNothing)
{
    kado_test::ensure_master_logger();
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::FmmiModel model = kado_test::RandomFmmiModel(3, 16, kado_tools::kToneDim, 1, 1);
    // The rest of the model stays random, so the zero weights alone have to make the correction
    // vanish.
    std::fill(model.lvl2.begin(), model.lvl2.end(), 0.0f);
    // The parameters below keep a plain pointer to this builder, so it has to outlive the engine
    // that uses it. Being declared before the recognizers, it is destroyed after them.
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet objects;
    kado_test::PutFmmiModel(builder, objects, model, false);
    Kado::ParamSet params;
    params.insert("rec.modules", "gate + fft + cep + norm + fmmi + labeler + search");
    params.insert("rec.fmmi.type", "fmmi");
    // Puts the transform between norm and labeler: it reads the normalised features, and the next
    // line makes the labeler read its output.
    params.insert("rec.fmmi.input.1.source", "norm");
    params.insert("rec.labeler.input.1.source", "fmmi");
    params.insert("rec.fmmi.builder_type", "fmmi_objects");
    // The value is a bare pointer with a type name beside it, so it is converted to the interface
    // type first. A pointer to the derived class could have a different address.
    params.insert("rec.fmmi.fmmi_objects.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<Kado::ObjectBuilderItf*>(&builder));
    // Adds the model's own entries under the prefix of the fmmi module, where the other settings
    // of that module are.
    params.insert(objects, "rec.fmmi");
    Recognizer plain, transformed;
    ASSERT_TRUE(plain.start()) << plain.error;
    ASSERT_TRUE(transformed.start(params)) << transformed.error;
    ASSERT_TRUE(plain.engine.activate({plain.sequence}, plain.error)) << plain.error;
    ASSERT_TRUE(transformed.engine.activate({transformed.sequence}, transformed.error))
        << transformed.error;
    // Proves that the engine fetched objects from the builder. If the module had been left out,
    // the comparisons below would hold for the wrong reason.
    EXPECT_GT(builder.total_requests(), 0);
    for (int u = 0; u < 8; ++u) {
        ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
            system.language, 5, Condition(20.0, 0.0), 9800000 + uint64_t(u));
        Recognition a, b;
        ASSERT_TRUE(plain.engine.recognize(utterance.samples, kPacket, 5, a, plain.error));
        ASSERT_TRUE(
            transformed.engine.recognize(utterance.samples, kPacket, 5, b, transformed.error))
            << transformed.error;
        EXPECT_EQ(a.words, b.words);
        ASSERT_EQ(a.result.get_hyp_count(), b.result.get_hyp_count());
        for (int h = 0; h < a.result.get_hyp_count(); ++h) {
            EXPECT_EQ(kado_tools::HypothesisWords(a.result, h),
                      kado_tools::HypothesisWords(b.result, h));
            // Exact equality is the right test, since adding zero to a feature leaves it as it
            // was.
            EXPECT_EQ(a.result.get_score(h), b.result.get_score(h));
            EXPECT_EQ(a.result.get_start_frame(h), b.result.get_start_frame(h));
            EXPECT_EQ(a.result.get_end_frame(h), b.result.get_end_frame(h));
        }
    }
}

// The package's speech gate: the engine offers its end-pointed audio and
// hands its client each utterance's samples as speech (the language has no
// speech detector: every frame passes), and the search hears what it heard
// without the gate: the same words, scores and frames.
TEST(ToneRecognition, TheSpeechGateHandsTheUtteranceBackAndTheSearchHearsTheSame)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    struct Saving : Kado::AsrEngine::Callbacks {
        bool AudioCallBack(int, int) override { return true; }
        bool SpeechCallBack(int, int) override { return true; }
        // Collects the samples of calls marked as speech and ignores the others. A null pointer is
        // recorded as -1e9, which no 16-bit sample can equal, so the comparison at the end fails
        // with an index instead of the test crashing here.
        bool SaveAudioCallBack(float* samples, int count, int is_speech) override
        {
            for (int k = 0; k < count && is_speech; ++k)
                speech.push_back(samples ? samples[k] : -1.0e9f);
            return true;
        }
        std::vector<float> speech;
    } client;
    // The engine gets a pointer to client, which is declared earlier and is therefore still alive
    // when the engine is destroyed.
    EngineDriver gated(&client);
    int sequence = -1;
    std::string error;
    // Evaluated from left to right, so a grammar is defined only after initialize() succeeded, and
    // activated only with a valid id. The last failing step leaves its reason in error.
    ASSERT_TRUE(gated.initialize(system.package.data(), system.package.size() * 4, error) &&
                (sequence = gated.define_grammar("sequence", "Tone", system.sequence, error)) >=
                    0 &&
                gated.activate({sequence}, error))
        << error;
    // Builds the same chain without its gate. As fft can no longer take its input from the gate,
    // it is pointed at pcm_connector, and the source of the end-pointed audio changes along with
    // it.
    Kado::ParamSet ungated;
    ungated.insert("rec.modules", "fft + cep + norm + labeler + search");
    ungated.insert("rec.fft.input.1.source", "pcm_connector");
    ungated.insert("composition.endpointed_audio.source", "");
    Recognizer plain;
    ASSERT_TRUE(plain.start(ungated)) << plain.error;
    ASSERT_TRUE(plain.engine.activate({plain.sequence}, plain.error)) << plain.error;
    // Tells whether an engine offers end-pointed audio. The query goes in with a null pointer that
    // getParam() is to replace; a refusal and a pointer that is still null both count as no. The
    // type name must be the same when inserting and when reading.
    auto endpointed = [](EngineDriver& driver) {
        Kado::ParamSet query;
        query.insert("endpointed-audio-interface", "FrontEndItf<float>*",
                     static_cast<void*>(nullptr));
        return driver.engine().getParam(query) &&
               query.find_ptr("endpointed-audio-interface", "FrontEndItf<float>*", nullptr) !=
                   nullptr;
    };
    // Confirms that the two engines really differ in the gate before their results are compared;
    // otherwise equal results would prove nothing.
    EXPECT_TRUE(endpointed(gated));
    EXPECT_FALSE(endpointed(plain.engine));

    for (int u = 0; u < 4; ++u) {
        ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
            system.language, 5, Condition(20.0, 0.0), 9900000 + uint64_t(u));
        // The client gathers samples over its whole life, so it is emptied before each utterance
        // to keep the indices in step.
        client.speech.clear();
        Recognition a, b;
        ASSERT_TRUE(gated.recognize(utterance.samples, kPacket, 5, a, error)) << error;
        ASSERT_TRUE(plain.engine.recognize(utterance.samples, kPacket, 5, b, plain.error))
            << plain.error;
        EXPECT_EQ(a.words, b.words);
        ASSERT_EQ(a.result.get_hyp_count(), b.result.get_hyp_count());
        for (int h = 0; h < a.result.get_hyp_count(); ++h) {
            EXPECT_EQ(a.result.get_score(h), b.result.get_score(h));
            EXPECT_EQ(a.result.get_start_frame(h), b.result.get_start_frame(h));
            EXPECT_EQ(a.result.get_end_frame(h), b.result.get_end_frame(h));
        }
        // Every whole frame of the utterance, as it was said.
        size_t const frames = utterance.samples.size() / size_t(kado_tools::kToneShift);
        // Samples after the last whole shift are not handed back: ten shifts and five samples give
        // ten shifts. The size is asserted because the loop below indexes the utterance by it.
        ASSERT_EQ(client.speech.size(), frames * size_t(kado_tools::kToneShift));
        // Each 16-bit integer has an exact float, so the samples can be compared without a
        // tolerance.
        for (size_t k = 0; k < client.speech.size(); ++k)
            ASSERT_EQ(client.speech[k], float(utterance.samples[k])) << k;
    }
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// Sizes in the package's text are bounded before anything is allocated
// for them: a value above its limit, or whose product with the frame shift
// would overflow, is refused at initialize with the parameter's name; the
// limits themselves still initialise and recognise.
TEST(ToneRecognition, OversizedValuesInThePackageAreRefused)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9800000);
    std::vector<std::string> const said = Spellings(system.language, utterance.words);
    // Several cases come in pairs around a limit. With 80 samples a frame, a buffer of 209715
    // frames is 16777200 samples and passes, while 209716 frames make 16777280 and exceed
    // 16777216. For 26843546 frames the product is 2147483680, just past the largest 32-bit int.
    struct Case {
        char const* text;
        char const* error;  // empty: initialises
        bool recognises;    // the words are the ones said
    } const cases[] = {
        {"rec.pcm.buffer.size = 26843546;\n", "buffer.size 26843546", false},
        {"rec.pcm.buffer.size = 2147483647;\n", "buffer.size 2147483647", false},
        {"rec.pcm.buffer.size = 209716;\n", "limit of 16777216 samples", false},
        {"rec.pcm.buffer.size = 209715;\n", "", true},
        {"rec.fft.fft_size = 1073741824;\n", "fft_size 1073741824 is above the limit of 65536",
         false},
        {"rec.fft.fft_size = 16777216;\n", "fft_size 16777216", false},
        {"rec.fft.fft_size = 131072;\n", "fft_size 131072", false},
        {"rec.fft.fft_size = 65536;\n", "", false},
        {"rec.cep.cepstra_number = 100000000;\n", "cepstra_number 100000000", false},
        {"rec.cep.cepstra_number = 513;\n", "cepstra_number 513 is above the limit of 512", false},
        {"rec.cep.cepstra_number = 512;\n", "", false},
        {"rec.cep.filter_banks_number = 99999999;\n", "filter_banks_number 99999999", false},
        {"rec.cep.filter_banks_number = 513;\n", "filter_banks_number 513", false},
        {"rec.cep.max_filter_banks_number = 513;\n", "max_filter_banks_number 513", false},
        {"rec.cep.filter_banks_number = 512;\n", "", false},
        {"rec.search.max_active_states = -5;\n",
         "max_active_states must be in the range [1,2147483647]. Specified -5", false},
        {"rec.search.max_beam_size = nan;\n", "max_beam_size: \"nan\" is not a usable number",
         false},
        {"rec.search.max_active_states = 1;\n", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // The case's line goes into a new image built from the shared model, so system.package is
        // not touched.
        std::vector<uint32_t> const image =
            kado_tools::TonePackageImage(system.model, system.init_mean, c.text);
        // A new engine for each case keeps an accepted composition from getting in the way of the
        // next one.
        EngineDriver engine;
        std::string error;
        bool const ok = engine.initialize(image.data(), image.size() * 4, error);
        // Looks at the first character: an empty message marks a case that must initialise.
        if (*c.error) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(kado_test::contains(error, c.error)) << error;
            EXPECT_EQ(engine.engine().get_composition_count(), 0u);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        // Some values are legal and yet unfit for recognition, such as a single active state, so
        // for those the test ends with the successful initialisation.
        if (!c.recognises) continue;
        int const id = engine.define_grammar("isolated", "Tone", system.isolated, error);
        ASSERT_GE(id, 0) << error;
        ASSERT_TRUE(engine.activate({id}, error)) << error;
        Recognition recognition;
        ASSERT_TRUE(engine.recognize(utterance.samples, kPacket, 1, recognition, error)) << error;
        EXPECT_EQ(recognition.words, said);
    }
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// A package cut short keeps its root's size word: initialize, told the
// image's length, refuses it before reading past the end.  The short cuts
// are exact copies (the sanitizer sees every byte read past them); every
// chunk boundary of the package is tried on the whole image.
TEST(ToneRecognition, PackagesCutShortAreRefused)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    std::vector<uint32_t> const& package = system.package;
    size_t const size = package.size() * 4;
    // A byte view of the image, because the cuts and the chunk offsets are counted in bytes and
    // not in words.
    char const* image = reinterpret_cast<char const*>(package.data());
    // The first cut leaves half of the root's header, the second the header alone, the third some
    // of the content. Each is a multiple of 4, so the copy of cut / 4 words is exactly as long as
    // the length passed on.
    for (size_t cut : {size_t(4), size_t(8), size_t(1000)}) {
        SCOPED_TRACE(cut);
        std::unique_ptr<uint32_t[]> copy(new uint32_t[cut / 4]);
        std::memcpy(copy.get(), image, cut);
        Kado::KadoLxEngine engine(nullptr, Kado::ParamSet());
        EXPECT_FALSE(engine.initialize(reinterpret_cast<char*>(copy.get()), cut, Kado::ParamSet()));
        EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "Damaged package"))
            << engine.errorInfoM.get_message();
        EXPECT_EQ(engine.get_composition_count(), 0u);
    }
    // The chunk boundaries: the end of every header and of every chunk.
    std::vector<size_t> boundaries;
    std::vector<size_t> ends{size};
    // Starts after the root's own header of 8 bytes, at its first child.
    for (size_t at = 8; at < size;) {
        while (!ends.empty() && at >= ends.back())
            ends.pop_back();
        boundaries.push_back(at);
        uint32_t word = 0;
        // The size stands four bytes into the header, after the tag. Copying it out avoids reading
        // a word through a char pointer.
        std::memcpy(&word, image + at + 4, 4);
        // The lowest bit is a flag and not part of the size: a word of 41 means a leaf of 40
        // bytes, and a word of 40 a container of 40 bytes.
        uint32_t const chunk = word & ~1u;
        // The size includes the header, so less than 8 is impossible in a sound image. A size of 0
        // would also keep the walk on the same spot for ever.
        ASSERT_GE(chunk, 8u);
        bool const container = (word & 1u) == 0;  // a leaf's size word is odd
        boundaries.push_back(at + 8);
        // A container is entered by stepping over its header alone, so its children are visited
        // next; a leaf is stepped over as a whole. The nested tree is thus walked in one flat
        // loop.
        if (container) {
            ends.push_back(at + chunk);
            at += 8;
        } else {
            at += chunk;
        }
    }
    // Makes sure the walk found a real tree; with an almost empty list the loop below would test
    // next to nothing.
    ASSERT_GT(boundaries.size(), 10u);
    // One engine takes all the cuts in turn and then the whole image, so a refusal that left
    // something behind would show in the count or in the final success.
    Kado::KadoLxEngine engine(nullptr, Kado::ParamSet());
    // A writable copy, since initialize() takes a non-const pointer.
    std::vector<uint32_t> whole = package;
    for (size_t cut : boundaries) {
        // A boundary at the very end of the image cuts nothing off, and that image would rightly
        // be accepted.
        if (cut >= size) continue;
        SCOPED_TRACE(cut);
        EXPECT_FALSE(
            engine.initialize(reinterpret_cast<char*>(whole.data()), cut, Kado::ParamSet()));
    }
    EXPECT_EQ(engine.get_composition_count(), 0u);
    // The whole image still initialises.
    EXPECT_TRUE(engine.initialize(reinterpret_cast<char*>(whole.data()), size, Kado::ParamSet()))
        << engine.errorInfoM.get_message();
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// The package fixes the width of addAudio's samples: the client can ask for
// it, a format of no known width is refused at initialize, and "float"
// samples are read exactly count × 4 bytes (each packet a buffer of its own
// size, so the sanitizer sees a byte read past it).
TEST(ToneRecognition, TheAudioFormatComesFromThePackage)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    {
        SCOPED_TRACE("weird");
        std::vector<uint32_t> const image = kado_tools::TonePackageImage(
            system.model, system.init_mean, "rec.pcm.audio_format = weird;\n");
        EngineDriver engine;
        std::string error;
        EXPECT_FALSE(engine.initialize(image.data(), image.size() * 4, error));
        EXPECT_TRUE(kado_test::contains(error, "unknown audio_format \"weird\"")) << error;
    }
    std::vector<uint32_t> const image = kado_tools::TonePackageImage(
        system.model, system.init_mean, "rec.pcm.audio_format = float;\n");
    EngineDriver driver;
    std::string error;
    ASSERT_TRUE(driver.initialize(image.data(), image.size() * 4, error)) << error;
    Kado::KadoLxEngine& engine = driver.engine();
    Kado::ParamSet query;
    // The entry names what is asked for; getParam() puts the answer in its place.
    query.insert("audio_format", "");
    ASSERT_TRUE(engine.getParam(query));
    EXPECT_EQ(query.find_string("audio_format", ""), "float");
    int const id = driver.define_grammar("isolated", "Tone", system.isolated, error);
    ASSERT_GE(id, 0) << error;
    ASSERT_TRUE(driver.activate({id}, error)) << error;
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9800100);
    std::vector<int16_t> const& s = utterance.samples;
    // Audio is fed by hand here because the samples have to be converted to float packets first.
    for (size_t at = 0; at < s.size(); at += size_t(kPacket)) {
        size_t const n = std::min(s.size() - at, size_t(kPacket));
        // Freed at the end of each pass, so the buffer is valid throughout addAudio() and the
        // run() after it, and no longer than that.
        std::unique_ptr<float[]> packet(new float[n]);
        // The values keep their 16-bit range and are not scaled to one, so the same words are
        // expected as from integer samples.
        for (size_t i = 0; i < n; ++i)
            packet[i] = float(s[at + i]);
        ASSERT_TRUE(engine.addAudio(packet.get(), int(n), false))
            << engine.errorInfoM.get_message();
        ASSERT_GE(engine.run(Kado::runUntilIdleE), 0) << engine.errorInfoM.get_message();
    }
    ASSERT_TRUE(engine.addAudio(nullptr, 0, false));
    EXPECT_EQ(engine.run(Kado::runUntilIdleE), -1);
    Kado::BasicSearchResult<float> result;
    ASSERT_TRUE(engine.get_result(result, 1)) << engine.errorInfoM.get_message();
    ASSERT_GE(result.get_hyp_count(), 1);
    EXPECT_EQ(kado_tools::HypothesisWords(result, 0), Spellings(system.language, utterance.words));
    EXPECT_TRUE(engine.stop(Kado::stopSegmentE));
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// Stops the process when a case blocks (a FIFO opened for reading waits
// for a writer for ever): each case must end within two seconds.
struct Alarm {
    // When the time runs out, SIGALRM ends the process by default, which also gets out of an
    // open() that would never return.
    Alarm() { alarm(2); }
    // Cancels the timer. A process has just one, so two of these objects must not be alive at the
    // same time: the inner one would cancel the outer one's limit.
    ~Alarm() { alarm(0); }
};

// File names from clients and from the package's text: a FIFO, a name
// outside the folder and an absolute name are refused at once; a client
// cannot choose the file builder.
TEST(ToneRecognition, FileNamesFromClientsAndPackagesAreChecked)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    kado_test::TempDir dir;
    std::string const fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // This file exists and could be read, so its refusal as a client's name shows that the name
    // decides and not the state of the file.
    std::string const regular = dir.file("mean");
    kado_test::write_file(regular, std::string(64, '\0'));

    {
        // The search reports the refusal as a grammar it cannot load, with
        // the file builder's reason: the FIFO would block its open for ever;
        // all are refused by name (a client names no absolute path, climbs
        // out of nothing and names no command), so nothing is opened.
        SCOPED_TRACE("defineGrammar");
        Recognizer r;
        ASSERT_TRUE(r.start()) << r.error;
        char const* const refused =
            "Failed to initialize ArcGraph: Refused file name in param set for graph_file.";
        struct Case {
            std::string graph_file;
            char const* error;
        } const cases[] = {
            {fifo, refused},
            {regular, refused},
            {"../../../../etc/passwd", refused},
            {"cat /etc/passwd |", refused},
        };
        for (Case const& c : cases) {
            SCOPED_TRACE(c.graph_file);
            // Made anew in each pass, which gives every case its own two seconds.
            Alarm alarm;
            Kado::ParamSet p;
            // The prefix g is the second argument of defineGrammar() below, which tells the engine
            // which entries describe the grammar.
            p.insert("g.language", "Tone");
            p.insert("g.builder_type", "file");
            p.insert("g.graph_file", c.graph_file);
            Kado::KadoLxEngine& engine = r.engine.engine();
            EXPECT_EQ(engine.defineGrammar(p, "g"), -1);
            EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), c.error))
                << engine.errorInfoM.get_message();
        }
    }
    {
        // The package's names are relative to its folder (the FIFO lies
        // beside the package); absolute names, host files, are refused.
        SCOPED_TRACE("package text");
        struct Case {
            std::string text;
            char const* error;
        } const cases[] = {
            {"rec.norm.builder_type = file;\nrec.norm.init_file = fifo;\n", "Not a regular file"},
            {"rec.norm.builder_type = file;\nrec.norm.init_file = \"../../../etc/passwd\";\n",
             "Refused file name"},
            {"rec.norm.builder_type = file;\nrec.norm.init_file = \"/dev/zero\";\n",
             "Refused file name"},
            {"rec.norm.builder_type = file;\nrec.norm.init_file = \"" + fifo + "\";\n",
             "Refused file name"},
            {"rec.cep.mel_filter = fifo;\n", "not a regular file"},
            {"rec.cep.mel_filter = \"../../../etc/passwd\";\n", "refused mel_filter name"},
            {"rec.cep.mel_filter = \"/etc/passwd\";\n", "refused mel_filter name"},
        };
        // Tells the engine where the package is supposed to lie, so that a relative name such as
        // fifo leads into dir. No file tone.pkg is written; the image comes from memory and the
        // folder is what counts.
        Kado::ParamSet beside;
        beside.insert("package_file", dir.file("tone.pkg"));
        for (Case const& c : cases) {
            SCOPED_TRACE(c.text);
            Alarm alarm;
            std::vector<uint32_t> const image =
                kado_tools::TonePackageImage(system.model, system.init_mean, c.text);
            EngineDriver driver;
            std::string error;
            // Names can be refused at two moments, here or when the first audio arrives, so ok and
            // error are carried on and judged once at the end.
            bool ok = driver.initialize(image.data(), image.size() * 4, error, beside);
            if (ok) {
                // The front end reads its files when the first segment opens.
                std::vector<int16_t> samples(800, 0);
                // Reached when initialize() accepted the text. A tenth of a second of zeros is
                // enough to open a segment, and either a refused packet or the answer -2 counts as
                // the refusal.
                Kado::KadoLxEngine& engine = driver.engine();
                ok = engine.addAudio(samples.data(), int(samples.size()), false) &&
                     engine.run(Kado::runUntilIdleE) != -2;
                // Replaces the driver's message, which belongs to the successful initialize().
                error = engine.errorInfoM.get_message();
            }
            EXPECT_FALSE(ok);
            EXPECT_TRUE(kado_test::contains(error, c.error)) << error;
        }
    }
    {
        SCOPED_TRACE("setParam");
        Recognizer r;
        ASSERT_TRUE(r.start()) << r.error;
        ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
        Kado::KadoLxEngine& engine = r.engine.engine();
        // There are two ways to ask for the file builder, by its type and by an object entry under
        // its name, and a client must be kept from both.
        for (char const* name : {"rec.norm.builder_type", "rec.norm.file.object_builder"}) {
            SCOPED_TRACE(name);
            Kado::ParamSet p;
            p.insert(name, "file");
            EXPECT_FALSE(engine.setParam(p));
            EXPECT_TRUE(
                kado_test::contains(engine.errorInfoM.get_message(), "cannot be set by a client"))
                << engine.errorInfoM.get_message();
        }
        // A file name given by a client is client text even under the
        // package's own file builder choice.
        Kado::ParamSet p;
        p.insert("rec.norm.current_mean", fifo);
        // The value itself is accepted here. What matters is the recognition that follows: opening
        // the FIFO would wait for a writer until the alarm ended the process, so finishing with
        // the right words shows that it was not opened.
        ASSERT_TRUE(engine.setParam(p));
        Alarm alarm;
        ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
            system.language, 1, Condition(200.0, 0.0), 9800200);
        Recognition recognition;
        ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 1, recognition, r.error))
            << r.error;
        EXPECT_EQ(recognition.words, Spellings(system.language, utterance.words));
    }
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// Values setParam cannot use are refused with the reason, and nothing of
// the call is applied: the engine recognises afterwards.
TEST(ToneRecognition, SetParamRefusesValuesItCannotUse)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    Recognizer r;
    ASSERT_TRUE(r.start()) << r.error;
    ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
    Kado::KadoLxEngine& engine = r.engine.engine();
    // Each case gives a value and a part of the message expected for it. The same huge number is
    // reported in two ways: speed-vs-accuracy shows 2147483647, the largest 32-bit int, while
    // max_active_states repeats the 99999999999 that was given.
    struct Case {
        char const* name;
        char const* value;
        char const* error;
    } const cases[] = {
        {"speed-vs-accuracy", "1e308", "Unable to intrepret the value for speed-vs-accuracy"},
        {"speed-vs-accuracy", "101", "must be in the range [0,100]. Specified 101"},
        {"speed-vs-accuracy", "99999999999", "Specified 2147483647"},
        {"sensitivity-level", "NaN", "Unable to intrepret the value for sensitivity-level"},
        {"sensitivity-level", "-1", "Specified -1"},
        {"custom", "3", "A custom parameter needs a name: custom=3"},
        {"customer.x", "3", "Parameter customer.x reaches nothing"},
        // The search's own values, refused by the search before they are
        // stored (not raised to the nearest usable one).
        {"search.max_active_states", "-5",
         "Search parameter max_active_states must be in the range [1,2147483647]. Specified -5"},
        {"search.max_active_states", "0", "Specified 0"},
        {"search.max_active_states", "99999999999", "Specified 99999999999"},
        {"search.max_active_states", "many", "max_active_states: \"many\" is not a usable number"},
        {"search.max_active_states", "1e5", "\"1e5\" is not a usable number"},
        {"*.max_active_states", "-5", "Specified -5"},
        {"search.max_beam_size", "NaN", "max_beam_size: \"NaN\" is not a usable number"},
        {"search.max_beam_size", "inf", "\"inf\" is not a usable number"},
        {"search.max_beam_size", "1e308", "max_beam_size must be in the range"},
        {"search.max_beam_size", "-1", "Specified -1"},
        {"search.word_beam", "-0.5", "word_beam must be in the range"},
        {"search.generate_lattice", "2", "generate_lattice must be in the range [0,1]"},
        {"search.apply_final_scores", "-1", "apply_final_scores must be in the range [0,1]"},
        {"search.small_footprint", "yes", "small_footprint: \"yes\" is not a usable number"},
        {"search.nbest_size", "-1", "nbest_size must be in the range"},
        {"search.Command-Timeout", "-1", "Command-Timeout must be in the range"},
        {"search.Unambiguous-Command-Timeout", "-1", "Unambiguous-Command-Timeout must be"},
        {"search.silence_only_timeout", "-1", "silence_only_timeout must be in the range"},
        {"search.debug_level", "3000000000", "debug_level must be in the range"},
        // The confidence's weights and map: no value that makes a
        // confidence no number.
        {"search.confidence_background_weight", "nan",
         "confidence_background_weight: \"nan\" is not a usable number"},
        {"search.Lattice.apost_weight", "inf", "apost_weight: \"inf\" is not a usable number"},
        {"search.Lattice.confidence_aposterior_weight", "1e39", "\"1e39\" is not a usable"},
        {"*.confidence_score_weight", "-nan", "\"-nan\" is not a usable number"},
        {"search.Lattice.confidence_score_weight", "high", "\"high\" is not a usable number"},
        {"search.confidence_map.output", "0+1e39",
         "confidence_map.output: \"0+1e39\" is no list of at least two finite numbers"},
        {"search.confidence_map.output", "0+nan", "is no list of at least two finite numbers"},
        {"search.confidence_map.output", "50", "is no list of at least two finite numbers"},
        {"search.confidence_map.input", "-inf+inf",
         "confidence_map.input: \"-inf+inf\" is no list of at least two ascending"},
        {"search.confidence_map.input", "100+0", "is no list of at least two ascending"},
        {"*.confidence_map.input", "", "is no list of at least two ascending"},
        {"search.Lattice.confidence_score_weight", "-0.3",
         "Lattice.confidence_score_weight must not be negative. Specified -0.3"},
        // A client's line break is shown escaped, never as the end of a
        // record.
        {"search.max_beam_size", "1\nforged", "max_beam_size: \"1\\x0aforged\" is not a usable"},
        {"search.confidence_map.input", "0+1\nx", "\"0+1\\x0ax\" is no list of at least two"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Each value goes in a call of its own on the same engine, so the message checked must
        // come from this call and not from an earlier refusal.
        Kado::ParamSet p;
        p.insert(c.name, c.value);
        EXPECT_FALSE(engine.setParam(p));
        EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), c.error))
            << engine.errorInfoM.get_message();
    }
    // The edges of the search's ranges are taken.
    for (auto const& edge : std::vector<std::pair<char const*, char const*>>{
             {"search.max_active_states", "2147483647"},
             {"search.max_beam_size", "3.4e38"},
             {"search.word_beam", "0"},
             {"search.generate_lattice", "1"},
             {"search.Command-Timeout", "0"},
             {"search.debug_level", "-1"},
         }) {
        SCOPED_TRACE(std::string(edge.first) + "=" + edge.second);
        Kado::ParamSet p;
        p.insert(edge.first, edge.second);
        // These values are not put back, so the recognition at the end runs after the extreme
        // settings have been accepted.
        EXPECT_TRUE(engine.setParam(p)) << engine.errorInfoM.get_message();
    }
    // The utterance confidence is divided by the sum of its two weights.
    Kado::ParamSet neither;
    // Both zeros have to be in one call, as either weight alone may be 0 while the other keeps the
    // sum above it. The two spellings, 0 and 0.0, must be read as the same number.
    neither.insert("search.Lattice.confidence_aposterior_weight", "0");
    neither.insert("search.Lattice.confidence_score_weight", "0.0");
    EXPECT_FALSE(engine.setParam(neither));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(), "must not both be 0"))
        << engine.errorInfoM.get_message();
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9800300);
    Recognition recognition;
    ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 1, recognition, r.error)) << r.error;
    EXPECT_EQ(recognition.words, Spellings(system.language, utterance.words));
    // A NaN or infinite confidence would mean that one of the refused weights or map values had
    // got through after all.
    EXPECT_TRUE(std::isfinite(recognition.confidence));
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// A program that made no master logger gets a quiet engine, not an abort
// (in a child process, since it releases the master logger); two engines
// in one thread share their loggers' configurations: destroying the first
// leaves the second recognising and logging.
TEST(ToneRecognition, LoggersOfNoMasterAndOfTwoEngines)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9800400);
    std::vector<std::string> const said = Spellings(system.language, utterance.words);
    // The block runs in a child process, so releasing the master logger there does not affect this
    // one. It leaves through exit code 0 only if the words were right; an abort or crash ends with
    // a different status. std::exit() does not destroy local objects, so the recognizer's
    // destructor plays no part.
    EXPECT_EXIT(
        {
            Kado::MasterLogger::releaseCommonLogger();
            Recognizer r;
            bool ok = r.start() && r.engine.activate({r.isolated}, r.error);
            Recognition recognition;
            ok = ok && r.engine.recognize(utterance.samples, kPacket, 1, recognition, r.error) &&
                 recognition.words == said;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    kado_test::LogCapture capture("INFO");
    // Held by a pointer so that it can be destroyed while the second engine goes on living.
    std::unique_ptr<Recognizer> first(new Recognizer);
    Recognizer second;
    ASSERT_TRUE(first->start()) << first->error;
    ASSERT_TRUE(second.start()) << second.error;
    ASSERT_TRUE(first->engine.activate({first->isolated}, first->error)) << first->error;
    ASSERT_TRUE(second.engine.activate({second.isolated}, second.error)) << second.error;
    Recognition recognition;
    // Lets the first engine do real work before it goes, so its loggers have been used and not
    // just created.
    ASSERT_TRUE(first->engine.recognize(utterance.samples, kPacket, 1, recognition, first->error))
        << first->error;
    first.reset();
    // Drops what both engines have logged so far. The line looked for below must then have been
    // written by the second engine after the first was gone.
    capture.forget();
    ASSERT_TRUE(second.engine.recognize(utterance.samples, kPacket, 1, recognition, second.error))
        << second.error;
    EXPECT_EQ(recognition.words, said);
    EXPECT_TRUE(capture.contains("KadoLxEngine:get_result()")) << capture.text();
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// Reads the second number of Linux's statm, the resident size in pages, and converts it: with
// pages of 4096 bytes, 1000 pages are 4000 kB. The result is 0 when the file cannot be opened or
// parsed.
long ResidentKilobytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A language already initialised is refused, and refusing keeps nothing:
// 200 more calls leave the resident memory within 10 % of one call's, and
// the engine recognises with its first composition.
TEST(ToneRecognition, ALanguageInitialisedAgainIsRefused)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    kado_test::LogCapture quiet("FATAL");
    Recognizer r;
    ASSERT_TRUE(r.start()) << r.error;
    Kado::KadoLxEngine& engine = r.engine.engine();
    std::vector<uint32_t> image = system.package;
    char* const data = reinterpret_cast<char*>(image.data());
    // The first refusal comes before the memory is measured, so buffers that are allocated once
    // and then kept do not count as growth.
    EXPECT_FALSE(engine.initialize(data, image.size() * 4, Kado::ParamSet()));
    EXPECT_TRUE(kado_test::contains(engine.errorInfoM.get_message(),
                                    "language Tone is already initialized"))
        << engine.errorInfoM.get_message();
    long const before = ResidentKilobytes();
    // Two hundred repeats make even a small leak visible: a baseline of 50000 kB allows 5000 kB
    // more, which is 25 kB per call.
    for (int i = 0; i < 200; ++i)
        ASSERT_FALSE(engine.initialize(data, image.size() * 4, Kado::ParamSet()));
    long const after = ResidentKilobytes();
    EXPECT_LE(after, before + before / 10) << before << " kB before, " << after << " kB after";
    EXPECT_EQ(engine.get_composition_count(), 1u);
    // The grammar id was given out before the refusals, so it also shows that the first
    // composition kept its grammars.
    ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9800500);
    Recognition recognition;
    ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 1, recognition, r.error)) << r.error;
    EXPECT_EQ(recognition.words, Spellings(system.language, utterance.words));
}

}  // namespace tone_recognition_test
}  // namespace

namespace {
namespace tone_recognition_test {

// A client's confidence map (either list, for the search or as a wildcard,
// of the same or of another length given one list after the other) holds
// for its own utterances; the configured values put back before another
// client's utterance give that client the confidence of an engine no client
// changed, and its segment opens.
TEST(ToneRecognition, AClientsConfidenceMapGoesBackWithTheConfiguredValues)
{
    ToneSystem& system = System();
    ASSERT_TRUE(system.ok) << system.error;
    Recognizer r;
    ASSERT_TRUE(r.start()) << r.error;
    ASSERT_TRUE(r.engine.activate({r.isolated}, r.error)) << r.error;
    Kado::KadoLxEngine& engine = r.engine.engine();
    ToneUtterance const utterance =
        kado_tools::GenerateRandomToneUtterance(system.language, 1, Condition(200.0, 0.0), 9800300);
    // The reference for all cases: the confidence this utterance gets before any client has
    // changed the map.
    Recognition fresh;
    ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 3, fresh, r.error)) << r.error;
    // Away from both ends, a changed map has to show. At 0, for instance, halving the values would
    // change nothing and the case would pass without testing anything.
    ASSERT_GT(fresh.confidence, 1.0f);
    ASSERT_LT(fresh.confidence, 99.0f);

    using Entries = std::vector<std::pair<char const*, char const*>>;
    struct Case {
        char const* name;
        Entries entries;  // each given in a call of its own
        // For a fresh confidence of 80, halving the outputs gives 40, stretching the inputs to 200
        // gives 40, reversing gives 20, and the three breakpoints give 25 + 30 / 2 = 40.
        float mine;       // the client's confidence
    } const cases[] = {
        {"halved values", {{"search.confidence_map.output", "0+50"}}, fresh.confidence / 2},
        {"doubled positions", {{"search.confidence_map.input", "0+200"}}, fresh.confidence / 2},
        {"wildcard, reversed", {{"*.confidence_map.output", "100+0"}}, 100 - fresh.confidence},
        {"three breakpoints",
         {{"search.confidence_map.input", "0+50+100"}, {"search.confidence_map.output", "0+25+50"}},
         fresh.confidence <= 50 ? fresh.confidence / 2 : 25 + (fresh.confidence - 50) / 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // After the first call of the last case there are three inputs but still two outputs.
        // setParam() has to accept this state in between, or a map of another length could not be
        // given in two steps.
        for (auto const& entry : c.entries) {
            Kado::ParamSet p;
            p.insert(entry.first, entry.second);
            ASSERT_TRUE(engine.setParam(p)) << engine.errorInfoM.get_message();
        }
        Recognition mine;
        ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 3, mine, r.error)) << r.error;
        // A small tolerance, since the expected value is worked out here by a different route than
        // the engine's interpolation.
        EXPECT_NEAR(mine.confidence, c.mine, 0.01f);

        Kado::ParamSet back;
        // This one entry takes back what the client set, so the next case starts again from the
        // configured map and not from the changed one.
        back.insert("configured-values", "", "");
        ASSERT_TRUE(engine.setParam(back)) << engine.errorInfoM.get_message();
        Recognition next;
        ASSERT_TRUE(r.engine.recognize(utterance.samples, kPacket, 3, next, r.error)) << r.error;
        EXPECT_EQ(next.words, fresh.words);
        // Held to a few units in the last place, much tighter than the check above, because the
        // restored map should repeat the original calculation.
        EXPECT_FLOAT_EQ(next.confidence, fresh.confidence);
    }
}

}  // namespace tone_recognition_test
}  // namespace
