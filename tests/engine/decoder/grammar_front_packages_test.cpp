// The grammar packages that the grammar fronts write beside their compiled
// images (the tone language's two grammars; the real speech's cards,
// go-forward and word-loop grammars when the public model is installed)
// open with their language, and every sentence of a grammar's word graph
// parses against its binary grammar.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "build_tree.h"
#include "grammar_front.h"
#include "grammar_package.h"
#include "lxgp.h"
#include "real_speech.h"
#include "speech_set.h"
#include "test_util.h"
#include "tone_language.h"

namespace {

// Each grammar is checked with this many sentences, in both tests.
const int kSentences = 500;
const std::string kCompiler = kado_test::binary_path("tools/grammar_compiler");

// Sentences of a word graph by random walks from its start to a final
// state (at a final state the walk stops or goes on alike).
std::vector<std::string> sampleSentence(const kado_tools::WordGraph& graph, std::mt19937& random)
{
    // Arcs are grouped by their source state, so every arc's from must lie in 0 to states - 1. The
    // pointers refer into graph.arcs, which stays unchanged for the whole call.
    std::vector<std::vector<const kado_tools::WordArc*>> out(size_t(graph.states));
    for (const kado_tools::WordArc& arc : graph.arcs)
        out[size_t(arc.from)].push_back(&arc);
    // A walk that stops without words, reaches a dead end or uses up its steps is dropped and a
    // new one begins at the start state. The function returns only with at least one word, so a
    // graph that offers no such sentence within the step limit would keep it looping.
    for (;;) {
        std::vector<std::string> words;
        int32_t state = graph.start;
        // The limit counts arcs, those without a word included, so a cycle in the graph cannot
        // hold one walk forever.
        for (int steps = 0; steps < 60; ++steps) {
            bool final = false;
            for (int32_t f : graph.finals)
                final = final || f == state;
            // A final state adds one choice, to stop. With two arcs out of a final state there are
            // three choices: 0 and 1 follow an arc, and 2, equal to the arc count, ends the
            // sentence.
            size_t choices = out[size_t(state)].size() + (final ? 1 : 0);
            // A state with no arcs that is not final has to leave here, before the remainder by
            // zero below.
            if (choices == 0) break;
            size_t pick = random() % choices;
            if (pick == out[size_t(state)].size()) {
                if (!words.empty()) return words;
                break;
            }
            const kado_tools::WordArc* arc = out[size_t(state)][pick];
            // An arc with an empty word changes the state but adds nothing to the sentence.
            if (!arc->word.empty()) words.push_back(arc->word);
            state = arc->to;
        }
    }
}

// Opens a package as the bridge does and checks its language and the
// parse of each sentence.
void checkPackage(const std::string& what, const std::string& package, const char* language,
                  const std::vector<std::vector<std::string>>& sentences)
{
    void* handle = nullptr;
    // A fatal assertion in a helper leaves only the helper, so after a failed open the calling
    // test goes on with its next grammar.
    ASSERT_EQ(lxgpOpen(package.data(), static_cast<int>(package.size()), 8, &handle), 0) << what;
    FilePKG view(package.data(), static_cast<int>(package.size()));
    const char* fsm = nullptr;
    EXPECT_GT(view.Find("fsm", &fsm), 0) << what;
    // The member's bytes are compared by a fixed length of five, as a prefix and not as a C
    // string.
    EXPECT_EQ(std::string(fsm, 5), "VITIM") << what;
    const char* name = nullptr;
    lxgpLanguage(handle, &name);
    EXPECT_STREQ(name, language) << what;
    int failures = 0;
    for (const std::vector<std::string>& sentence : sentences) {
        std::vector<int> ids;
        for (const std::string& word : sentence) {
            ids.push_back(lxgpFind(handle, word.c_str()));
            if (ids.back() == 0) ADD_FAILURE() << what << ": no string for " << word;
        }
        // The matcher is given no length, so a 0 closes the list. That is also the value lxgpFind
        // gives for a word it does not know, which is why such a word is reported above: its id
        // would read as the end of the sentence.
        ids.push_back(0);
        int more = -1;
        char* text = nullptr;
        int result = lxgpMatchN(handle, ids.data(), nullptr, &more, &text);
        // The count goes up only for a failed parse, since the right side runs only then. Eight
        // failures give five messages with their words, and the check after the loop still reports
        // eight.
        if (result != 1 && ++failures <= 5) {
            std::string joined;
            for (const std::string& word : sentence)
                joined += " " + word;
            ADD_FAILURE() << what << ": no parse of" << joined;
        }
        lxgpDelete(text);
    }
    EXPECT_EQ(failures, 0) << what;
    lxgpClose(handle);
}

// The sentences are drawn from the language's word list and not from a word graph, so the package
// has to accept any word in any place, up to the grammar's length.
TEST(GrammarFrontPackages, TheToneGrammars)
{
    kado_tools::ToneLanguage language = kado_tools::MakeToneLanguage(1);
    // The fixed seed and the plain remainders give the same sentences on each run and with each
    // standard library, which the library's distributions would not promise.
    std::mt19937 random(7);
    // The text is compiled into the image while the rules become the binary grammar, so both must
    // describe the same sentences. The sequence's max_words has to stay equal to the 5 passed to
    // its two makers.
    struct Grammar {
        const char* name;
        std::string text, rules;
        int max_words;
    } grammars[] = {
        {"isolated", kado_tools::ToneIsolatedGrammar(language),
         kado_tools::ToneIsolatedRules(language), 1},
        {"sequence", kado_tools::ToneSequenceGrammar(language, 5),
         kado_tools::ToneSequenceRules(language, 5), 5},
    };
    for (const Grammar& g : grammars) {
        kado_test::TempDir dir;
        kado_tools::CompilerInput input;
        input.grammar = g.text;
        input.leaf_table = kado_tools::ToneLeafTable(language);
        std::string image, package, error;
        ASSERT_TRUE(
            kado_tools::CompileGrammarImage(kCompiler, dir.path(), g.name, input, image, error))
            << error;
        kado_tools::GrammarRules rules;
        ASSERT_TRUE(kado_tools::ParseGrammarRules(g.rules, rules, error)) << error;
        ASSERT_TRUE(kado_tools::GraphGrammarPackage(rules, image, package, error)) << error;
        std::vector<std::vector<std::string>> sentences;
        for (int s = 0; s < kSentences; ++s) {
            // For one word at most the remainder is 0 and the length 1; for five it runs from 0 to
            // 4 and the length from 1 to 5.
            std::vector<std::string> words(1 + random() % g.max_words);
            for (std::string& word : words)
                word = language.words[random() % language.words.size()].spelling;
            sentences.push_back(words);
        }
        checkPackage(g.name, package, kado_tools::kToneLanguageName, sentences);
    }
}

TEST(GrammarFrontPackages, TheRealSpeechGrammarsWhenInstalled)
{
    std::string const missing =
        kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
    if (!missing.empty())
        GTEST_SKIP() << "the public model and test data are not installed (scripts/test "
                        "installs them): missing "
                     << missing;
    kado_test::TempDir dir;
    kado_tools::SpeechGrammars grammars;
    std::string error;
    ASSERT_TRUE(kado_tools::BuildSpeechGrammars(kado_tools::kPublicModelDir,
                                                kado_tools::kPublicDataDir, kCompiler, dir.path(),
                                                grammars, error))
        << error;
    // These two graphs are read again from the installed sources, so the sentences do not come
    // from the packages under test. The word loop is built from the words that BuildSpeechGrammars
    // hands back.
    kado_tools::WordGraph cards, goforward;
    ASSERT_TRUE(kado_tools::ParseJsgf(
        kado_test::read_file(std::string(kado_tools::kPublicDataDir) + "/cards/cards.gram"), cards,
        error))
        << error;
    ASSERT_TRUE(kado_tools::ParseFsg(
        kado_test::read_file(std::string(kado_tools::kPublicDataDir) + "/goforward.fsg"), goforward,
        error))
        << error;
    // Each name also forms the file name of the package read back below, so it must match what
    // BuildSpeechGrammars writes into the directory.
    struct Grammar {
        const char* name;
        kado_tools::WordGraph graph;
    } const list[] = {
        {"cards", cards},
        {"goforward", goforward},
        {"cards_loop", kado_tools::WordLoop(grammars.loop_words)},
    };
    std::mt19937 random(11);
    for (const Grammar& g : list) {
        std::vector<std::vector<std::string>> sentences;
        for (int s = 0; s < kSentences; ++s)
            sentences.push_back(sampleSentence(g.graph, random));
        checkPackage(g.name, kado_test::read_file(dir.file(std::string(g.name) + ".gpk")),
                     kado_tools::kRealLanguage, sentences);
    }
}

}  // namespace
