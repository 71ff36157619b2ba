// Both searches in one composition, on audio, through the engine: the tone
// language's stack package with its search made a "search_wrap" (the
// labeler's rank stream into the stack decoder, its scores into the grammar
// search), a compiled word-loop grammar, the words' vocabulary with the
// trigram and the stack decoder's finite-state grammar of word sequences
// defined in it, enabled in turn over consecutive utterances.  Each
// utterance must give exactly what the same search gives alone, in a
// composition of its own over the same front end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "grammar_compile.h"
#include "grammar_package_writer.h"
#include "kado_log_capture.h"
#include "test_util.h"
#include "tone_language.h"
#include "tone_stack.h"
#include "vocabulary_package.h"

namespace {
namespace tone_search_wrap_test {

using kado_tools::EngineDriver;
using kado_tools::Recognition;
using kado_tools::ToneStackSystem;

// The stack package's text turned into a wrap: the search's type, and the
// decoder's keys and objects under the wrap's sub-set "stack".
std::string WrapText(ToneStackSystem const& s)
{
    std::string const n = std::to_string(kado_tools::ToneArcsPerFrame(s.language));
    std::string text = "rec.search.type = search_wrap;\n";
    for (char const* key :
         {"Arcs_Per_Frame", "Num_Rank_Probs", "Min_Position_FM", "Min_Position_DM"})
        text += std::string("rec.search.stack.") + key + " = " + n + ";\n";
    text +=
        "rec.search.stack.rank_prob_file = rank_prob_file;\n"
        "rec.search.stack.tail_file = tail_file;\n"
        "package_translate.rec.search.stack.rank_prob_file = tone_stack.rank_prob_file;\n"
        "package_translate.rec.search.stack.tail_file = tone_stack.tail_file;\n";
    // The finite-state grammar's settings, the decoder's own: under the
    // sub-set "stack" here, where the decoder alone has them under the
    // search's keys.
    std::string const grammarText = kado_tools::kToneStackGrammarText;
    std::string const searchKeys = "rec.search.";
    for (size_t at = 0; at < grammarText.size();) {
        size_t const end = grammarText.find('\n', at);
        std::string const line = grammarText.substr(at, end - at);
        if (line.compare(0, searchKeys.size(), searchKeys) == 0)
            text += "rec.search.stack." + line.substr(searchKeys.size()) + "\n";
        at = end == std::string::npos ? grammarText.size() : end + 1;
    }
    for (kado_tools::PackedObject const& object : kado_tools::ToneStackTransducer(s.language))
        text += "package_translate.rec.search.stack.BsfTrans_Files." + object.name +
                " = tone_stack." + object.name + ";\n";
    return text;
}

// The grammar search alone over the same front end: the labeler's scores
// as its input 1, no alignment control.
char const kViterbiAloneText[] =
    "rec.search.type = ViteCore;\n"
    "rec.search.input.1.name = primary;\n"
    "rec.search.input.2.source = no_aligner;\n";

struct WrapWorld {
    ToneStackSystem system;
    std::vector<uint32_t> wrap_package;
    std::vector<uint32_t> viterbi_package;
    // The stack decoder alone with the finite-state grammar's settings,
    // which hold for its vocabularies as well.
    std::vector<uint32_t> stack_package;
    std::string loop_grammar;
    // The stack decoder's finite-state grammar of word sequences.
    kado_tools::GrammarPackage fsg;
    std::string error;
    bool ok = false;
};

WrapWorld& World()
{
    static WrapWorld* world = [] {
        auto* w = new WrapWorld;
        kado_test::ensure_master_logger();
        if (!kado_tools::BuildToneStackSystem(w->system, w->error)) return w;
        ToneStackSystem const& s = w->system;
        w->wrap_package = kado_tools::ToneStackPackageImage(s.language, s.model, s.init_mean,
                                                            s.rank_probabilities, WrapText(s));
        w->viterbi_package = kado_tools::ToneStackPackageImage(
            s.language, s.model, s.init_mean, s.rank_probabilities, kViterbiAloneText);
        w->stack_package = kado_tools::ToneStackPackageImage(s.language, s.model, s.init_mean,
                                                             s.rank_probabilities,
                                                             kado_tools::kToneStackGrammarText);
        kado_test::TempDir dir;
        kado_test::write_file(dir.file("leaves.txt"), kado_tools::ToneLeafTable(s.language));
        kado_test::write_file(dir.file("phones.txt"), kado_tools::TonePhoneTable(s.language));
        w->loop_grammar = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneSequenceGrammar(s.language, s.process.max_words),
            {"--leaf-table", dir.file("leaves.txt"), "--phone-table", dir.file("phones.txt")});
        kado_tools::ToneStackSequenceGrammar(s.language, s.process.max_words, w->fsg);
        w->ok = !w->loop_grammar.empty();
        return w;
    }();
    return *world;
}

// An engine over package with the word loop grammar, the words'
// vocabulary (with the trigram) and the finite-state grammar defined as far
// as its search takes them.
struct Engine {
    EngineDriver engine;
    kado_tools::VocabularyPackage vocabulary;
    Kado::ParamSet lm;
    int grammar = -1;
    int words = -1;
    int fsg = -1;
    std::string error;

    bool start(std::vector<uint32_t> const& package, bool withGrammar, bool withWords)
    {
        ToneStackSystem& s = World().system;
        if (!engine.initialize(package.data(), package.size() * 4, error)) return false;
        // The stack decoder's vocabularies first, so that they get the same
        // handles in the wrap as in the decoder alone.
        if (withWords) {
            if (!vocabulary.read(s.vocabulary_image.data(), s.vocabulary_image.size() * 4, error))
                return false;
            s.trigram.publish(lm);
            words = engine.define_vocabulary("words", "Tone", vocabulary.params, lm, error);
            if (words < 0) return false;
            fsg = engine.define_vocabulary("sequences", "Tone", World().fsg.params,
                                           Kado::ParamSet(), error);
            if (fsg < 0) return false;
        }
        if (withGrammar) {
            grammar = engine.define_grammar("loop", "Tone", World().loop_grammar, error);
            if (grammar < 0) return false;
        }
        return true;
    }
};

// Everything a recognition answers: per hypothesis its tokens with their
// frames and scores, and the summary's confidence.
std::string Answer(Recognition& r)
{
    std::string out = "final " + std::to_string(r.final_run) + "\n";
    for (int h = 0; h < r.result.get_hyp_count(); ++h) {
        for (int t = 0; t < r.result.get_tok_count(h); ++t) {
            auto token = r.result(h, t);
            char line[256];
            std::snprintf(line, sizeof line, "%d %s %d-%d %.6g %.6g\n", h,
                          token->get_spelling().c_str(), token->get_start_frame(),
                          token->get_end_frame(), double(token->get_score()),
                          double(token->get_conf_score()));
            out += line;
        }
    }
    char conf[64];
    std::snprintf(conf, sizeof conf, "confidence %.6g\n", double(r.confidence));
    return out + conf;
}

constexpr uint64_t kSentenceSeed = 62000000;
int const kPacket = kado_tools::kToneRate / 50;

// The vocabulary kinds, taking turns over the utterances.
enum Kind { kGrammar, kWords, kSequences, kKinds };

// A clean utterance of the sentence the word process draws with seed.
std::vector<int16_t> CleanSentence(WrapWorld& w, uint64_t seed)
{
    kado_tools::ToneConditions clean;
    clean.snr_db = 200.0;
    clean.level_range_db = 0.0;
    std::vector<int> const sentence = kado_tools::DrawToneSentence(w.system.process, seed);
    return kado_tools::GenerateToneUtterance(w.system.language, sentence, clean, seed).samples;
}

// The answer of an engine over package to next with the words' vocabulary
// (or the word loop grammar) enabled, after an utterance before (when
// given) and a new call (when asked).
std::string AfterAnother(std::vector<uint32_t> const& package, std::vector<int16_t> const* before,
                         bool new_call, std::vector<int16_t> const& next, bool grammar = false)
{
    Engine e;
    EXPECT_TRUE(e.start(package, grammar, !grammar)) << e.error;
    EXPECT_TRUE(e.engine.activate({grammar ? e.grammar : e.words}, e.error)) << e.error;
    Recognition r;
    if (before) {
        EXPECT_TRUE(e.engine.recognize(*before, kPacket, 5, r, e.error)) << e.error;
    }
    if (new_call) {
        Kado::ParamSet params;
        params.insert("new-call", "true", "");
        EXPECT_TRUE(e.engine.engine().setParam(params));
    }
    EXPECT_TRUE(e.engine.recognize(next, kPacket, 5, r, e.error)) << e.error;
    EXPECT_GT(r.result.get_hyp_count(), 0);
    std::string out = Answer(r);
    for (int h = 0; h < r.result.get_hyp_count(); ++h) {
        char line[160];
        std::snprintf(line, sizeof line, "hypothesis %d: handle %d frames %d-%d score %.6g\n", h,
                      r.result.get_vocabulary_handle(h), r.result.get_start_frame(h),
                      r.result.get_end_frame(h), double(r.result.get_score(h)));
        out += line;
    }
    return out;
}

// An answer's token lines, without the hypotheses' summaries.
std::string Tokens(std::string const& answer)
{
    return answer.substr(0, answer.find("confidence "));
}

TEST(ToneSearchWrap, EachUtteranceAsTheSearchAlone)
{
    WrapWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    Engine wrap, viterbi, stack;
    ASSERT_TRUE(wrap.start(w.wrap_package, true, true)) << wrap.error;
    ASSERT_TRUE(viterbi.start(w.viterbi_package, true, false)) << viterbi.error;
    ASSERT_TRUE(stack.start(w.stack_package, false, true)) << stack.error;

    kado_tools::ToneConditions clean;
    clean.snr_db = 200.0;
    clean.level_range_db = 0.0;
    // The grammar, the vocabulary, the finite-state grammar, twice over:
    // the wrap opens both searches for every segment, each search alone
    // sees only its own.  (The stack decoder's answer depends on the
    // utterances it decoded before: the one alone decodes the same ones, in
    // the same order, as the wrap's.)
    int const count = 2 * kKinds;
    int right = 0;
    for (int u = 0; u < count; ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        uint64_t const seed = kSentenceSeed + uint64_t(u);
        std::vector<int> const sentence = kado_tools::DrawToneSentence(w.system.process, seed);
        kado_tools::ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(w.system.language, sentence, clean, seed);
        Kind const kind = Kind(u % kKinds);
        Engine& alone = kind == kGrammar ? viterbi : stack;
        auto handle = [kind](Engine const& e) {
            return kind == kGrammar ? e.grammar : kind == kWords ? e.words : e.fsg;
        };
        // Both are activated the same way before each utterance.
        ASSERT_TRUE(wrap.engine.activate({handle(wrap)}, wrap.error)) << wrap.error;
        ASSERT_TRUE(alone.engine.activate({handle(alone)}, alone.error)) << alone.error;
        int const nbest = kind == kGrammar ? 1 : 5;
        Recognition a, b;
        ASSERT_TRUE(wrap.engine.recognize(utterance.samples, kPacket, nbest, a, wrap.error))
            << wrap.error;
        ASSERT_TRUE(alone.engine.recognize(utterance.samples, kPacket, nbest, b, alone.error))
            << alone.error;
        ASSERT_GT(a.result.get_hyp_count(), 0);
        EXPECT_EQ(Answer(a), Answer(b));
        std::vector<std::string> said;
        for (int word : sentence)
            said.push_back(w.system.language.words[size_t(word)].spelling);
        if (kind != kWords) right += a.words == said;
        if (a.words != said)
            std::printf("%s said \"%s\" got \"%s\"\n",
                        kind == kGrammar ? "grammar"
                        : kind == kWords ? "vocabulary"
                                         : "fsg",
                        kado_tools::JoinWords(said).c_str(),
                        kado_tools::JoinWords(a.words).c_str());
    }
    // The audio is clean: both grammars get their sentences right.
    EXPECT_EQ(right, 2 * count / kKinds);
}

// The stack decoder's packages, alone and inside the wrap.
struct StackCase {
    char const* name;
    std::vector<uint32_t> const& package;
};

std::vector<StackCase> StackCases(WrapWorld const& w)
{
    return {{"the stack decoder alone", w.stack_package},
            {"the stack decoder in the wrap", w.wrap_package}};
}

// A client's value of a stack decoder parameter that stays in force from
// segment to segment goes back to the configured one when the engine puts
// the configured values back (as the bridge does before another client's
// utterance), named for the decoder or as a wildcard of its own name,
// with the decoder alone and inside the wrap.
TEST(ToneSearchWrap, AClientsStackValueGoesBackWithTheConfiguredValues)
{
    WrapWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<int16_t> const utterance = CleanSentence(w, kSentenceSeed + 5);
    for (StackCase const& c : StackCases(w)) {
        bool const wrapped = &c.package == &w.wrap_package;
        std::string const own = wrapped ? "stack.DC-max-stack-depth" : "DC-max-stack-depth";
        std::vector<std::string> const keys = {"search." + own, "*." + own};
        for (std::string const& key : keys) {
            SCOPED_TRACE(std::string(c.name) + ", " + key);
            Engine e;
            ASSERT_TRUE(e.start(c.package, false, true)) << e.error;
            ASSERT_TRUE(e.engine.activate({e.words}, e.error)) << e.error;
            Kado::SearchCtrl<float>* search =
                e.engine.engine().get_active_composition()->get_search();
            ASSERT_NE(search, nullptr);
            std::string configured, told;
            ASSERT_TRUE(search->get_segment_value(own, configured));
            ASSERT_NE(configured, "7");
            Kado::ParamSet mine;
            mine.insert(key, "7", "");
            ASSERT_TRUE(e.engine.engine().setParam(mine));
            Recognition r;
            ASSERT_TRUE(e.engine.recognize(utterance, kPacket, 5, r, e.error)) << e.error;
            ASSERT_TRUE(search->get_segment_value(own, told));
            EXPECT_EQ(told, "7");
            Kado::ParamSet back;
            back.insert("configured-values", "", "");
            ASSERT_TRUE(e.engine.engine().setParam(back));
            ASSERT_TRUE(e.engine.recognize(utterance, kPacket, 5, r, e.error)) << e.error;
            ASSERT_TRUE(search->get_segment_value(own, told));
            EXPECT_EQ(told, configured);
        }
    }
}

// The stack decoder carries the last words of a dictated utterance into
// the next utterance of the call as its language-model context; a new call
// (another client's utterance, or one the client asks for) starts at the
// sentence start again, as the first utterance of a fresh engine does,
// with the decoder alone and inside the wrap.
TEST(ToneSearchWrap, ANewCallStartsTheWordHistoryAfresh)
{
    WrapWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<int16_t> const first = CleanSentence(w, kSentenceSeed + 3);
    std::vector<int16_t> const next = CleanSentence(w, kSentenceSeed + 4);
    for (StackCase const& c : StackCases(w)) {
        SCOPED_TRACE(c.name);
        std::string const fresh = Tokens(AfterAnother(c.package, nullptr, false, next));
        EXPECT_EQ(Tokens(AfterAnother(c.package, &first, true, next)), fresh);
        // Within one call the first utterance's words are the context.
        EXPECT_NE(Tokens(AfterAnother(c.package, &first, false, next)), fresh);
    }
}

// An utterance whose words the decoder held phrase by phrase, with no
// result delivered at its end, is answered with a hypothesis of its own:
// nothing of the result before it (another client's confidence, score or
// vocabulary) stays in it.
TEST(ToneSearchWrap, AResultOfHeldWordsKeepsNothingOfTheResultBefore)
{
    WrapWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<int16_t> const next = CleanSentence(w, kSentenceSeed + 4);
    for (StackCase const& c : StackCases(w)) {
        SCOPED_TRACE(c.name);
        std::string const fresh = AfterAnother(c.package, nullptr, false, next);
        for (uint64_t seed : {kSentenceSeed + 3, kSentenceSeed + 10}) {
            std::vector<int16_t> const before = CleanSentence(w, seed);
            EXPECT_EQ(AfterAnother(c.package, &before, true, next), fresh) << seed;
        }
    }
}

// The grammar search told to take the last result as the context of the
// next utterance takes it within a call only: a new call starts without
// the result of the call before, alone and inside the wrap.
TEST(ToneSearchWrap, ANewCallStartsTheGrammarSearchWithoutTheLastResult)
{
    WrapWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    ToneStackSystem const& s = w.system;
    auto package = [&s](std::string const& text) {
        return kado_tools::ToneStackPackageImage(s.language, s.model, s.init_mean,
                                                 s.rank_probabilities, text);
    };
    std::vector<uint32_t> const alone =
        package(std::string(kViterbiAloneText) + "rec.search.lm_context_mode = true;\n");
    std::vector<uint32_t> const wrapped =
        package(WrapText(s) + "rec.search.ViteCore.lm_context_mode = true;\n");
    struct Case {
        char const* name;
        std::vector<uint32_t> const& package;
    } const cases[] = {{"the grammar search alone", alone},
                       {"the grammar search in the wrap", wrapped}};
    int carried = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Sentences after which the context changes what the next one gives.
        for (uint64_t seed : {kSentenceSeed + 30, kSentenceSeed + 32, kSentenceSeed + 36}) {
            std::vector<int16_t> const before = CleanSentence(w, seed);
            std::vector<int16_t> const next = CleanSentence(w, seed + 1);
            std::string const fresh = AfterAnother(c.package, nullptr, false, next, true);
            EXPECT_EQ(AfterAnother(c.package, &before, true, next, true), fresh) << seed;
            carried += AfterAnother(c.package, &before, false, next, true) != fresh;
        }
    }
    // Within a call the last result is the context.
    EXPECT_GT(carried, 0);
}

}  // namespace tone_search_wrap_test
}  // namespace
