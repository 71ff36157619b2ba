// Both searches in one composition, on audio, through the engine: the tone
// language's stack package with its search made a "search_wrap" (the
// labeler's rank stream into the stack decoder, its scores into the grammar
// search), a compiled word-loop grammar and the words' vocabulary with the
// trigram defined in it, enabled in turn over consecutive utterances (a
// finite-state grammar of the stack decoder over the words is defined
// beside them).  Each
// utterance must give exactly what the same search gives alone, in a
// composition of its own over the same front end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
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
    std::string loop_grammar;
    // A finite-state grammar of the stack decoder over the words: one word
    // or more, the words equally likely.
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
        kado_test::TempDir dir;
        kado_test::write_file(dir.file("leaves.txt"), kado_tools::ToneLeafTable(s.language));
        kado_test::write_file(dir.file("phones.txt"), kado_tools::TonePhoneTable(s.language));
        w->loop_grammar = kado_test::compile_grammar(
            "--grammar", kado_tools::ToneSequenceGrammar(s.language, s.process.max_words),
            {"--leaf-table", dir.file("leaves.txt"), "--phone-table", dir.file("phones.txt")});
        // 0 -word-> 1 -word-> 1, 1 -> 2 (the final state, which no arc
        // leaves).
        kado_tools::GrammarShape shape;
        shape.states = 3;
        shape.arcs.push_back({1, "", 2, 0, 0});
        std::map<std::string, std::vector<std::vector<unsigned char>>> prons;
        int const score = int(std::lround(-256.0 * std::log10(double(s.language.words.size()))));
        for (kado_tools::ToneWord const& word : s.language.words) {
            shape.arcs.push_back({0, word.spelling, 1, score, 0});
            shape.arcs.push_back({1, word.spelling, 1, score, 0});
            std::vector<unsigned char> phones;
            for (int unit : word.units)
                phones.push_back(static_cast<unsigned char>(kado_tools::ToneStackPhone(unit)));
            prons[word.spelling].push_back(phones);
        }
        prons["<silence>"].push_back({static_cast<unsigned char>(kado_tools::kToneStackDDollar)});
        w->fsg.load(shape, prons, 0, s.language.units + 3, kado_tools::kToneStackSilence,
                    "tone.fsg");
        w->ok = !w->loop_grammar.empty();
        return w;
    }();
    return *world;
}

// An engine over package with the word loop grammar and the words'
// vocabulary (with the trigram) defined as far as its search takes them.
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

TEST(ToneSearchWrap, EachUtteranceAsTheSearchAlone)
{
    WrapWorld& w = World();
    ASSERT_TRUE(w.ok) << w.error;
    Engine wrap, viterbi, stack;
    ASSERT_TRUE(wrap.start(w.wrap_package, true, true)) << wrap.error;
    ASSERT_TRUE(viterbi.start(w.viterbi_package, true, false)) << viterbi.error;
    ASSERT_TRUE(stack.start(w.system.stack_package, false, true)) << stack.error;
    ASSERT_TRUE(viterbi.engine.activate({viterbi.grammar}, viterbi.error)) << viterbi.error;
    ASSERT_TRUE(stack.engine.activate({stack.words}, stack.error)) << stack.error;

    kado_tools::ToneConditions clean;
    clean.snr_db = 200.0;
    clean.level_range_db = 0.0;
    // The grammar, the vocabulary, the grammar.  (From the decoder's second
    // utterance on, its answer depends on the segments it saw before: the
    // wrap opens it for every segment, the decoder alone only for its own.)
    int const count = 3;
    int right = 0;
    for (int u = 0; u < count; ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        uint64_t const seed = kSentenceSeed + uint64_t(u);
        std::vector<int> const sentence = kado_tools::DrawToneSentence(w.system.process, seed);
        kado_tools::ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(w.system.language, sentence, clean, seed);
        // The kinds take turns: the grammar, the vocabulary, ...
        bool const useStack = u % 2 == 1;
        Engine& alone = useStack ? stack : viterbi;
        ASSERT_TRUE(wrap.engine.activate({useStack ? wrap.words : wrap.grammar}, wrap.error))
            << wrap.error;
        // The search alone is activated the same way before each of its
        // utterances.
        ASSERT_TRUE(alone.engine.activate({useStack ? alone.words : alone.grammar}, alone.error))
            << alone.error;
        int const nbest = useStack ? 5 : 1;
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
        if (!useStack) right += a.words == said;
        if (a.words != said)
            std::printf("%s said \"%s\" got \"%s\"\n", useStack ? "stack" : "grammar",
                        kado_tools::JoinWords(said).c_str(),
                        kado_tools::JoinWords(a.words).c_str());
    }
    // The audio is clean: the grammar search gets its sentences right.
    EXPECT_EQ(right, (count + 1) / 2);
}

}  // namespace tone_search_wrap_test
}  // namespace
