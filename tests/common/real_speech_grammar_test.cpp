// The grammar front: the JSGF and finite-state grammar parsers, the word
// loop, the choice of triphones and the grammar compiler's input over a
// small hand-made phone set, and compilation by the compiler program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"
#include "grammar_front.h"
#include "phone_set_file.h"
#include "speech_set.h"
#include "test_util.h"

namespace {

using kado_tools::CompilerInput;
using kado_tools::PhoneSet;
using kado_tools::PronunciationDictionary;
using kado_tools::WordArc;
using kado_tools::WordGraph;
using kado_tools::WordPosition;
using Sentences = std::set<std::string>;

// Every word sequence of at most max_words words from the start to a final
// state.
Sentences SentencesOf(WordGraph const& g, size_t max_words)
{
    Sentences out;
    std::set<std::pair<int32_t, std::string>> seen;
    std::vector<std::pair<int32_t, std::vector<std::string>>> todo{{g.start, {}}};
    while (!todo.empty()) {
        auto const [state, words] = todo.back();
        todo.pop_back();
        std::string joined;
        for (std::string const& w : words)
            joined += (joined.empty() ? "" : " ") + w;
        if (!seen.insert({state, joined}).second) continue;
        for (int32_t f : g.finals)
            if (f == state) out.insert(joined);
        for (WordArc const& arc : g.arcs) {
            if (arc.from != state) continue;
            std::vector<std::string> next = words;
            if (!arc.word.empty()) next.push_back(arc.word);
            if (next.size() <= max_words) todo.emplace_back(arc.to, next);
        }
    }
    return out;
}

TEST(JsgfGrammar, AcceptsTheSentencesOfItsRules)
{
    struct Case {
        char const* text;
        Sentences sentences;
    };
    Case const cases[] = {
        {"#JSGF V1.0;\ngrammar g;\npublic <a> = x y | z;", {"x y", "z"}},
        {"#JSGF V1.0 UTF-8 en;\ngrammar g;\npublic <s> = <r> [ of ] <t>;\n"
         "<r> = ace | two;\n<t> = clubs;",
         {"ace of clubs", "ace clubs", "two of clubs", "two clubs"}},
        {"/* a\ncomment */ grammar g; // another\npublic <a> = go;\npublic <b> = stop [now];",
         {"go", "stop", "stop now"}},
        {"grammar g; public <a> = a [b [c] | d];", {"a", "a b", "a b c", "a d"}},
        {"grammar g; public <a> = <b> <b>; <b> = x | y;", {"x x", "x y", "y x", "y y"}},
    };
    for (Case const& c : cases) {
        WordGraph g;
        std::string error;
        ASSERT_TRUE(kado_tools::ParseJsgf(c.text, g, error)) << c.text << ": " << error;
        EXPECT_EQ(SentencesOf(g, 6), c.sentences) << c.text;
    }
}

TEST(JsgfGrammar, RefusesWhatItDoesNotUnderstand)
{
    std::string exponential = "grammar g; public <top> = <r20>; <r0> = x | y;\n";
    for (int i = 1; i <= 20; ++i)
        exponential += "<r" + std::to_string(i) + "> = <r" + std::to_string(i - 1) + "> <r" +
                       std::to_string(i - 1) + ">;\n";
    struct Case {
        std::string text;
        char const* reason;
    };
    Case const cases[] = {
        {"grammar g; public <a> = (x);", "'(' (groups"},
        {"grammar g; public <a> = x*;", "'*'"},
        {"grammar g; public <a> = x /2/ y;", "'/'"},
        {"grammar g; public <a> = x {tag};", "'{'"},
        {"grammar g; public <a> = \"x\";", "'\"'"},
        {"grammar g; import <x.y>; public <a> = x;", "imports are not supported"},
        {"grammar g; public <a> = <b>; <b> = x <a>;", "rule <a> refers to itself"},
        {"grammar g; public <a> = <c>;", "rule <c> is not defined"},
        {"grammar g; <a> = x;", "no public rule"},
        {"grammar g; public <a> = x", "expected ';'"},
        {"grammar g; public <a> = x public <b> = y;", "'public' inside a rule"},
        {"public <a> = x;", "expected \"grammar NAME;\""},
        {"grammar g; public <a> = ;", "line 1: empty expansion"},
        {"grammar g;\npublic <a> = x;\npublic <a> = y;", "line 3: rule <a> defined twice"},
        {"grammar g; public <a> = [x;", "expected ']'"},
        {"grammar g; public <a x> = y;", "bad rule name"},
        {"grammar g; public <a> = x; /* open", "comment without an end"},
        {exponential, "grows beyond"},
    };
    for (Case const& c : cases) {
        WordGraph g;
        std::string error;
        EXPECT_FALSE(kado_tools::ParseJsgf(c.text, g, error)) << c.text;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.text << ": " << error;
    }
}

TEST(JsgfGrammar, TheWordsOfAPlainRule)
{
    std::string const text =
        "grammar g; public <move> = go forward ten meters; public <m2> = go [x];";
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(kado_tools::JsgfRuleWords(text, "move", words, error)) << error;
    EXPECT_EQ(words, (std::vector<std::string>{"go", "forward", "ten", "meters"}));
    EXPECT_FALSE(kado_tools::JsgfRuleWords(text, "m2", words, error));
    EXPECT_TRUE(kado_test::contains(error, "not a plain sequence")) << error;
    EXPECT_FALSE(kado_tools::JsgfRuleWords(text, "m3", words, error));
}

char const kFsg[] =
    "# a comment\nFSG_BEGIN turn\nNUM_STATES 5\nSTART_STATE 0\nFINAL_STATE 4\n"
    "TRANSITION 0 1 1.0 go\nTRANSITION 1 2 0.25 left\nTRANSITION 1 3 0.75 right\n"
    "TRANSITION 2 3 1.0\nTRANSITION 3 4 0.5 now\nT 3 4 0.5\nFSG_END\n";

TEST(FsgGrammar, AcceptsItsPathsWithLogWeights)
{
    WordGraph g;
    std::string error;
    ASSERT_TRUE(kado_tools::ParseFsg(kFsg, g, error)) << error;
    EXPECT_EQ(SentencesOf(g, 5), (Sentences{"go left", "go right", "go left now", "go right now"}));
    ASSERT_EQ(g.arcs.size(), 6u);
    EXPECT_EQ(g.arcs[1].word, "left");
    EXPECT_FLOAT_EQ(g.arcs[1].weight, std::log(0.25f));
    EXPECT_TRUE(g.arcs[3].word.empty());
    EXPECT_FLOAT_EQ(g.arcs[3].weight, 0.0f);

    ASSERT_TRUE(kado_tools::ParseFsg("FSG_BEGIN\nN 2\nS 0\nF 1\nT 0 1 1 a\nFSG_END\n", g, error))
        << error;
    EXPECT_EQ(SentencesOf(g, 2), (Sentences{"a"}));
}

TEST(FsgGrammar, RefusesDamagedFiles)
{
    std::string const head = "FSG_BEGIN x\nNUM_STATES 3\nSTART_STATE 0\nFINAL_STATE 2\n";
    struct Case {
        std::string text;
        char const* reason;
    };
    Case const cases[] = {
        {head + "TRANSITION 0 1 0 a\nFSG_END\n", "line 5: probability 0 not in (0, 1]"},
        {head + "TRANSITION 0 1 1.5 a\nFSG_END\n", "not in (0, 1]"},
        {head + "TRANSITION 0 1 nan a\nFSG_END\n", "not in (0, 1]"},
        {head + "TRANSITION 0 3 1 a\nFSG_END\n", "bad state"},
        {head + "TRANSITION 0 -1 1 a\nFSG_END\n", "bad state"},
        {head + "TRANSITION 0 1 1 a b\nFSG_END\n", "malformed"},
        {head + "TRANSITION 0 1 1 a\n", "no FSG_END"},
        {head + "FSG_END\nTRANSITION 0 1 1 a\n", "text after FSG_END"},
        {head + "START_STATE 1\nFSG_END\n", "repeated or malformed"},
        {head + "ARC 0 1 1 a\nFSG_END\n", "unknown"},
        {"FSG_BEGIN\nSTART_STATE 0\n", "expected NUM_STATES"},
        {"NUM_STATES 2\n", "expected \"FSG_BEGIN"},
        {"FSG_BEGIN\nNUM_STATES 0\n", "bad state count"},
        {"FSG_BEGIN\nNUM_STATES 2\nFINAL_STATE 1\nFSG_END\n", "no start or final"},
    };
    for (Case const& c : cases) {
        WordGraph g;
        std::string error;
        EXPECT_FALSE(kado_tools::ParseFsg(c.text, g, error)) << c.text;
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.text << ": " << error;
    }
}

TEST(WordLoopGrammar, AnySequenceOfItsWords)
{
    WordGraph const g = kado_tools::WordLoop({"a", "b"});
    EXPECT_EQ(SentencesOf(g, 2), (Sentences{"a", "b", "a a", "a b", "b a", "b b"}));
    EXPECT_EQ(kado_tools::GraphWords(g), (std::vector<std::string>{"a", "b"}));
}

PhoneSet SmallPhoneSet()
{
    PhoneSet phones;
    std::string error;
    EXPECT_TRUE(
        phones.read(kado_test::BuildPhoneSetFile(kado_test::PhoneSetLayout(), false), error))
        << error;
    return phones;
}

// The weights of the compiler input's edges, by word in edge order; an edge
// written without a weight weighs 0.
std::map<std::string, std::vector<float>> EdgeWeights(const std::string& grammar)
{
    std::map<std::string, std::vector<float>> weights;
    std::istringstream lines(grammar);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string keyword, word;
        int32_t from = 0, to = 0;
        float weight = 0.0f;
        fields >> keyword >> from >> to >> word;
        if (keyword != "edge") continue;
        if (!(fields >> weight)) weight = 0.0f;
        weights[word].push_back(weight);
    }
    return weights;
}

TEST(GrammarFront, ChoosesTheTriphoneThenAnotherPositionThenTheBasePhone)
{
    PhoneSet const phones = SmallPhoneSet();
    // Bases: SIL 0, A 1, B 2; triphones: 3 A(SIL,B) begin, 4 B(A,SIL) end,
    // 5 A(SIL,SIL) single, 6 A(B,B) internal.
    struct Case {
        int32_t base, left, right;
        WordPosition position;
        int32_t phone;
        bool fallback;
    };
    Case const cases[] = {
        {1, 0, 2, WordPosition::kBegin, 3, false},  {2, 1, 0, WordPosition::kEnd, 4, false},
        {1, 0, 0, WordPosition::kSingle, 5, false}, {1, 2, 2, WordPosition::kInternal, 6, false},
        {1, 0, 0, WordPosition::kBegin, 5, true},   {1, 2, 2, WordPosition::kEnd, 6, true},
        {2, 0, 1, WordPosition::kBegin, 2, true},   {0, 0, 0, WordPosition::kSingle, 0, true},
    };
    for (Case const& c : cases) {
        bool fallback = false;
        EXPECT_EQ(kado_tools::ChooseTriphone(phones, c.base, c.left, c.right, c.position, fallback),
                  c.phone)
            << c.base << " " << c.left << " " << c.right;
        EXPECT_EQ(fallback, c.fallback) << c.base << " " << c.left << " " << c.right;
    }
}

// The word lines of compiler input as spelling -> leaves of each
// pronunciation, through its leaf table.
std::map<std::string, std::vector<std::vector<int32_t>>> WordLeaves(CompilerInput const& input)
{
    std::map<int32_t, std::vector<int32_t>> table;
    std::istringstream leaves(input.leaf_table);
    std::string line;
    while (std::getline(leaves, line)) {
        std::istringstream fields(line);
        int32_t unit = 0, leaf = 0;
        fields >> unit;
        while (fields >> leaf)
            table[unit].push_back(leaf);
    }
    std::map<std::string, std::vector<std::vector<int32_t>>> out;
    std::istringstream grammar(input.grammar);
    while (std::getline(grammar, line)) {
        std::istringstream fields(line);
        std::string keyword, spelling, unit;
        fields >> keyword >> spelling;
        if (keyword != "word") continue;
        std::vector<int32_t> pron;
        while (fields >> unit) {
            if (unit == "*") continue;
            for (int32_t leaf : table.at(std::stoi(unit)))
                pron.push_back(leaf);
        }
        out[spelling].push_back(pron);
    }
    return out;
}

TEST(GrammarFront, WordsBecomeTiedStatesOfTriphonesWithSilenceAtTheEdges)
{
    PhoneSet const phones = SmallPhoneSet();
    PronunciationDictionary dictionary;
    std::string error;
    ASSERT_TRUE(dictionary.read("ab A B\na A\nba B A\nba(2) A B\nc C\n", error)) << error;
    WordGraph g;
    ASSERT_TRUE(kado_tools::ParseJsgf("grammar g; public <s> = AB [a] | ba;", g, error)) << error;
    CompilerInput input;
    ASSERT_TRUE(kado_tools::MakeCompilerInput(g, phones, dictionary, input, error)) << error;
    auto const words = WordLeaves(input);
    using Prons = std::vector<std::vector<int32_t>>;
    EXPECT_EQ(words.at("sil"), (Prons{{0, 1, 2}}));
    EXPECT_EQ(words.at("AB"), (Prons{{9, 10, 5, 6, 11, 8}}));
    EXPECT_EQ(words.at("a"), (Prons{{9, 10, 5}}));
    // "ba": neither B(SIL,A) nor A(B,SIL) is in the model: base phones.
    EXPECT_EQ(words.at("ba"), (Prons{{6, 7, 8, 3, 4, 5}, {9, 10, 5, 6, 11, 8}}));
    EXPECT_EQ(input.fallbacks, 2);
    EXPECT_TRUE(kado_test::contains(input.grammar, "word sil * "));

    // Null edges go upwards, as the compiler requires; one start, one final.
    std::istringstream lines(input.grammar);
    std::string line;
    int starts = 0, finals = 0, silences = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string keyword, word;
        int32_t from = 0, to = 0;
        fields >> keyword;
        if (keyword == "edge") {
            fields >> from >> to >> word;
            if (word == "<epsilon>") {
                EXPECT_LT(from, to) << line;
            }
            if (word == "sil") ++silences;
        }
        starts += keyword == "start";
        finals += keyword == "final";
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(silences, g.states);

    struct Case {
        WordGraph graph;
        char const* reason;
    };
    WordGraph loop;
    loop.states = 2;
    loop.finals = {1};
    loop.arcs = {{0, 1, "", 0.0f}, {1, 0, "", 0.0f}};
    Case const cases[] = {
        {kado_tools::WordLoop({"zz"}), "\"zz\" is not in the dictionary"},
        {kado_tools::WordLoop({"c"}), "the phone \"C\", which the model does not know"},
        {kado_tools::WordLoop({"sil"}), "reserves"},
        {kado_tools::WordLoop({"#a"}), "reserves"},
        {loop, "loop of null arcs"},
    };
    for (Case const& c : cases) {
        EXPECT_FALSE(kado_tools::MakeCompilerInput(c.graph, phones, dictionary, input, error));
        EXPECT_TRUE(kado_test::contains(error, c.reason)) << error;
    }
}

// The costs go onto the edges as negative weights: every word edge (on top
// of its own weight, a finite-state grammar's log probability), every
// optional silence; null edges keep theirs.  A noise word needs the
// model's noise phones: without them there is none, whatever its cost.
TEST(GrammarFront, CostsBecomeEdgeWeights)
{
    PhoneSet const phones = SmallPhoneSet();
    PronunciationDictionary dictionary;
    std::string error;
    ASSERT_TRUE(dictionary.read("ab A B\na A\n", error)) << error;
    WordGraph g;
    g.states = 3;
    g.finals = {2};
    g.arcs = {{0, 1, "ab", 0.0f}, {1, 2, "a", -0.5f}, {0, 2, "", -0.25f}};
    kado_tools::GrammarCosts costs;
    costs.word = 1.5f;
    costs.silence = 0.75f;
    costs.noise = 2.0f;
    CompilerInput input;
    ASSERT_TRUE(kado_tools::MakeCompilerInput(g, phones, dictionary, input, error, costs)) << error;
    std::map<std::string, std::vector<float>> weights = EdgeWeights(input.grammar);
    EXPECT_EQ(weights["ab"], std::vector<float>{-1.5f});
    EXPECT_EQ(weights["a"], std::vector<float>{-2.0f});
    EXPECT_EQ(weights["sil"], std::vector<float>(3, -0.75f));
    // The grammar's null arc and the three "no silence" edges.
    std::vector<float> nulls = weights["<epsilon>"];
    std::sort(nulls.begin(), nulls.end());
    EXPECT_EQ(nulls, (std::vector<float>{-0.25f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(weights.count(kado_tools::kNoiseWord), 0u);
    EXPECT_FALSE(kado_test::contains(input.grammar, kado_tools::kNoiseWord));

    // The default costs are the real-speech grammars' own.
    CompilerInput plain;
    ASSERT_TRUE(kado_tools::MakeCompilerInput(g, phones, dictionary, plain, error)) << error;
    CompilerInput real;
    ASSERT_TRUE(kado_tools::MakeCompilerInput(g, phones, dictionary, real, error,
                                              kado_tools::RealGrammarCosts()))
        << error;
    EXPECT_EQ(plain.grammar, real.grammar);
    // Its spelling is the front's own.
    EXPECT_FALSE(kado_tools::MakeCompilerInput(kado_tools::WordLoop({kado_tools::kNoiseWord}),
                                               phones, dictionary, input, error));
    EXPECT_TRUE(kado_test::contains(error, "reserves")) << error;
}

// A word that is its state's only way out (the later words of a phrase)
// costs the forced word's cost; a word beside another arc, or leaving a
// final state, costs a word's; a negative forced cost is a word's.
TEST(GrammarFront, ForcedWordsCostTheirOwn)
{
    PhoneSet const phones = SmallPhoneSet();
    PronunciationDictionary dictionary;
    std::string error;
    ASSERT_TRUE(dictionary.read("ab A B\na A\n", error)) << error;
    // 0 -ab-> 1 -a-> 2 (final) -a-> 2, and 0 -a-> 3 -ab-> 2.
    WordGraph g;
    g.states = 4;
    g.finals = {2};
    g.arcs = {{0, 1, "ab", 0.0f},
              {1, 2, "a", -0.5f},
              {2, 2, "a", 0.0f},
              {0, 3, "a", 0.0f},
              {3, 2, "ab", 0.0f}};
    struct Case {
        float forced;
        std::vector<float> ab, a;  // in arc order
    };
    Case const cases[] = {
        {-1.0f, {-2.0f, -2.0f}, {-2.5f, -2.0f, -2.0f}},
        {0.0f, {-2.0f, 0.0f}, {-0.5f, -2.0f, -2.0f}},
        {0.25f, {-2.0f, -0.25f}, {-0.75f, -2.0f, -2.0f}},
    };
    for (Case const& c : cases) {
        kado_tools::GrammarCosts costs;
        costs.word = 2.0f;
        costs.forced_word = c.forced;
        CompilerInput input;
        ASSERT_TRUE(kado_tools::MakeCompilerInput(g, phones, dictionary, input, error, costs))
            << error;
        std::map<std::string, std::vector<float>> weights = EdgeWeights(input.grammar);
        EXPECT_EQ(weights["ab"], c.ab) << "forced cost " << c.forced;
        EXPECT_EQ(weights["a"], c.a) << "forced cost " << c.forced;
    }
}

TEST(GrammarFront, CompilesThroughTheCompilerProgram)
{
    PhoneSet const phones = SmallPhoneSet();
    PronunciationDictionary dictionary;
    std::string error;
    ASSERT_TRUE(dictionary.read("ab A B\na A\n", error)) << error;
    CompilerInput input;
    ASSERT_TRUE(kado_tools::MakeCompilerInput(kado_tools::WordLoop({"ab", "a"}), phones, dictionary,
                                              input, error))
        << error;
    kado_test::TempDir dir;
    std::string const compiler = kado_test::binary_path("tools/grammar_compiler");
    std::string image;
    // A name a shell would take apart is only a name here.
    ASSERT_TRUE(kado_tools::CompileGrammarImage(compiler, dir.path(), "loop 'x'; $(y)", input,
                                                image, error))
        << error;
    EXPECT_EQ(image.compare(0, 5, "VITIM"), 0);

    input.grammar += "nonsense\n";
    EXPECT_FALSE(kado_tools::CompileGrammarImage(compiler, dir.path(), "bad", input, image, error));
    EXPECT_TRUE(kado_test::contains(error, "unknown or malformed statement")) << error;

    EXPECT_FALSE(kado_tools::CompileGrammarImage(dir.file("no_such_program"), dir.path(), "loop",
                                                 input, image, error));
    EXPECT_TRUE(kado_test::contains(error, "cannot run")) << error;
}

// A WAV file of 16 kHz mono 16-bit PCM with the given chunks after "WAVE".
std::string Wav(std::string const& chunks)
{
    std::string out = "RIFF";
    kado_test::PutWord(out, uint32_t(4 + chunks.size()), 4, false);
    return out + "WAVE" + chunks;
}

std::string Chunk(std::string const& id, std::string const& body)
{
    std::string out = id;
    kado_test::PutWord(out, uint32_t(body.size()), 4, false);
    return out + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    std::string f;
    kado_test::PutWord(f, tag, 2, false);
    kado_test::PutWord(f, channels, 2, false);
    kado_test::PutWord(f, rate, 4, false);
    kado_test::PutWord(f, rate * channels * bits / 8, 4, false);
    kado_test::PutWord(f, uint16_t(channels * bits / 8), 2, false);
    kado_test::PutWord(f, bits, 2, false);
    return Chunk("fmt ", f);
}

TEST(RecordingRead, WavFilesOfTheRightFormatOnly)
{
    std::string const pcm = Format(1, 1, 16000, 16);
    std::string const data = Chunk("data", std::string("\x01\x00\xff\xff\x00\x80", 6));
    struct Case {
        char const* name;
        std::string file;
        std::vector<int16_t> samples;  // empty: refused
        char const* reason;
    };
    Case const cases[] = {
        {"plain", Wav(pcm + data), {1, -1, -32768}, ""},
        {"odd chunk before", Wav(pcm + Chunk("LIST", "abc") + data), {1, -1, -32768}, ""},
        {"data cut short", Wav(pcm + data).substr(0, 12 + 24 + 8 + 4), {1, -1}, ""},
        {"not RIFF", "RIFX" + Wav(pcm + data).substr(4), {}, "not a RIFF WAVE"},
        {"8 kHz", Wav(Format(1, 1, 8000, 16) + data), {}, "not 16 kHz mono 16-bit PCM"},
        {"stereo", Wav(Format(1, 2, 16000, 16) + data), {}, "not 16 kHz"},
        {"float", Wav(Format(3, 1, 16000, 32) + data), {}, "not 16 kHz"},
        {"data first", Wav(data + pcm), {}, "data before its format"},
        {"no data", Wav(pcm), {}, "without a data chunk"},
        {"short format", Wav(Chunk("fmt ", "abcd") + data), {}, "format chunk too short"},
        {"chunk past the end", Wav(pcm + "LIST\xff\xff\x00\x00ab" + data), {}, "runs past"},
    };
    for (Case const& c : cases) {
        std::vector<int16_t> samples;
        std::string error;
        bool const ok = kado_tools::DecodeWav(c.file, samples, error);
        EXPECT_EQ(ok, !c.samples.empty()) << c.name << ": " << error;
        if (ok) {
            EXPECT_EQ(samples, c.samples) << c.name;
        } else {
            EXPECT_TRUE(kado_test::contains(error, c.reason)) << c.name << ": " << error;
        }
    }
}

TEST(SpeechGrammarsBuild, ThePublicGrammarsWhenInstalled)
{
    std::string const missing =
        kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
    if (!missing.empty())
        GTEST_SKIP() << "the public model and test data are not installed (scripts/test "
                        "installs them): missing "
                     << missing;
    std::vector<kado_tools::Recording> recordings;
    std::string error;
    ASSERT_TRUE(kado_tools::ListRecordings(kado_tools::kPublicDataDir, recordings, error)) << error;
    ASSERT_EQ(recordings.size(), 6u);
    EXPECT_EQ(recordings[1].name, "002");
    EXPECT_EQ(recordings[1].reference, (std::vector<std::string>{"four", "queen", "of", "clubs"}));
    EXPECT_EQ(recordings[5].reference,
              (std::vector<std::string>{"go", "forward", "ten", "meters"}));
    for (kado_tools::Recording const& r : recordings) {
        std::vector<int16_t> samples;
        ASSERT_TRUE(kado_tools::ReadRecording(r.path, samples, error)) << error;
        EXPECT_GT(samples.size(), 16000u) << r.name;
    }

    kado_test::TempDir dir;
    kado_tools::SpeechGrammars grammars;
    ASSERT_TRUE(kado_tools::BuildSpeechGrammars(
        kado_tools::kPublicModelDir, kado_tools::kPublicDataDir,
        kado_test::binary_path("tools/grammar_compiler"), dir.path(), grammars, error))
        << error;
    EXPECT_EQ(grammars.loop_words.size(), 19u);
    for (std::string const* image : {&grammars.cards, &grammars.goforward, &grammars.loop})
        EXPECT_EQ(image->compare(0, 5, "VITIM"), 0);
    std::printf("triphones replaced: cards %d, goforward %d, loop %d\n", grammars.cards_fallbacks,
                grammars.goforward_fallbacks, grammars.loop_fallbacks);
}

// The real-speech programs' command line: values, flags and settings in any
// order, the last value of a name kept; anything else refused.
TEST(RealSpeechCommandLine, ReadsNamesFlagsAndSettingsAndRefusesTheRest)
{
    struct Case {
        std::vector<char const*> args;
        bool ok;
        std::string dir;
        bool flag;
        std::string setting;
    };
    std::vector<Case> const cases = {
        {{"p", "--dir", "a", "--quick", "--set", "rec.x=1"}, true, "a", true, "1"},
        {{"p", "--set", "rec.x=2=3", "--dir", "a", "--dir", "b"}, true, "b", false, "2=3"},
        {{"p"}, true, "", false, ""},
        {{"p", "--dir"}, false, "", false, ""},
        {{"p", "--other", "a"}, false, "", false, ""},
        {{"p", "--set", "rec.x"}, false, "", false, ""},
        {{"p", "dir", "a"}, false, "", false, ""},
    };
    for (Case const& c : cases) {
        Kado::ParamSet params;
        kado_tools::CommandLine line;
        bool const ok = kado_tools::ReadCommandLine(int(c.args.size()), c.args.data(), {"dir"},
                                                    {"quick"}, &params, line);
        std::string const name = c.args.size() > 1 ? c.args[1] : "(none)";
        EXPECT_EQ(ok, c.ok) << name;
        if (!ok) continue;
        EXPECT_EQ(line.value("dir"), c.dir) << name;
        EXPECT_EQ(line.flag("quick"), c.flag) << name;
        EXPECT_EQ(params.find_string("rec.x", ""), c.setting) << name;
    }
    kado_tools::CommandLine line;
    char const* const settings[] = {"p", "--set", "rec.x=1"};
    EXPECT_FALSE(kado_tools::ReadCommandLine(3, settings, {}, {}, nullptr, line))
        << "a program without settings refuses them";
}

}  // namespace
