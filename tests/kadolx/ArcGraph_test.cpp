// The compiled grammar graph: arc encodings, the checked reader, the
// forward-lexeme lookups, the writers and the grammar compiler.
#include "ArcGraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "grammar_test_util.h"
#include "kado_log_capture.h"
#include "test_util.h"

using Kado::ArcGraph;
using Kado::ArcGraphArc;
using kado_test::compile_grammar;
using kado_test::image_i32;
using kado_test::image_layout;
using kado_test::set_image_i32;

namespace {

// Emitting states 0-11, null states 12 and 13.  State 5 is the worked
// example: to 9 with weight -1.5, label 70000 and the word-exit flag, then
// to 6 with label 3.
char const kEncodings[] =
    "states 12 2\n"
    "word a 1\n"
    "arc 0 1 32767\n"
    "arc 1 2 32768\n"
    "arc 3 4 12\n"
    "arc 5 9 70000 -1.5 exit\n"
    "arc 5 6 3\n"
    "arc 7 8 5 -0.0\n"
    "arc 10 11 5 -0.0 exit\n"
    "arc 12 0 1\n"
    "start 12\n"
    "final 13\n";

// Units of the arc stream from state s's first arc.
std::vector<uint16_t> UnitsOf(std::string const& image, int32_t s, size_t count)
{
    // The offsets table holds one 32-bit entry per state, counted in 16-bit units from the arc
    // stream's start at byte 1060, hence the factor of 2. Nothing here checks count, so the caller
    // must ask for units that lie inside the image.
    kado_test::ImageLayout const l = image_layout(image);
    size_t const at = 1060 + 2 * static_cast<size_t>(image_i32(image, l.offsets + 4 * s));
    std::vector<uint16_t> units(count);
    std::memcpy(units.data(), image.data() + at, 2 * count);
    return units;
}

// Walks one state through the graph's own cursor: first_arc() positions it and next_arc() fills
// the arc and reports whether that was the last one. Because the cursor lives in the graph, two
// walks over the same graph must not be interleaved.
std::vector<ArcGraphArc> ArcsOf(ArcGraph& g, int32_t s)
{
    std::vector<ArcGraphArc> arcs;
    // An arc-less state has to leave here, since the loop below reads an arc before it tests for
    // the end.
    if (!g.first_arc(s)) return arcs;
    ArcGraphArc a;
    bool last;
    do {
        last = g.next_arc(a);
        arcs.push_back(a);
    } while (!last);
    return arcs;
}

// Fixture that owns the images and the graphs laid over them, so a test can load several graphs
// and keep using the returned references until it ends.
class ArcGraphTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }

    // Lays a graph over image (kept alive by the fixture).
    ArcGraph& Load(std::string const& image)
    {
        // The graph reads from the image's bytes in place, so they need a fixed address. Holding
        // the string through a pointer keeps its characters where they are when the vector grows;
        // a short string stored directly in the vector would move its inline buffer.
        images_.push_back(std::make_unique<std::string>(image));
        graphs_.push_back(std::make_unique<ArcGraph>());
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        // After a refused image Load still returns the graph, and the caller's own checks then
        // fail as well.
        EXPECT_TRUE(
            graphs_.back()->init(images_.back()->data(), static_cast<int>(images_.back()->size())))
            << graphs_.back()->error_info().get_message();
        return *graphs_.back();
    }

    // Declared before graphs_ so that it is destroyed after it: members go in reverse order, and
    // no graph outlives the bytes it points into.
    std::vector<std::unique_ptr<std::string>> images_;
    std::vector<std::unique_ptr<ArcGraph>> graphs_;
};

// Pins the exact 16-bit units of the arc encoding, then reads the same image back. A lone arc to
// the next state, with no weight, no exit flag and a label of at most 32767, takes a single unit,
// 0x8000 | label; the other arcs here take the general form of a flag unit, a target unit, an
// optional weight and a label.
TEST_F(ArcGraphTest, WorkedEncodingsAreWrittenAndReadBack)
{
    std::string const image = compile_grammar("--arcs", kEncodings);
    ASSERT_FALSE(image.empty());
    // Writer side.
    EXPECT_EQ(std::vector<uint16_t>{0x800C}, UnitsOf(image, 3, 1));
    // First arc: exit flag 0x4000, target 9, then -1.5f (0xBFC00000) with its low half first, then
    // 70000 = 0x11170 with its high half first. Second arc: 0x3000 marks the last arc without a
    // weight, target 6, and label 3 in one unit as 0x8003. It goes to the next state too, yet
    // takes the general form because state 5 has two arcs.
    EXPECT_EQ((std::vector<uint16_t>{0x4000, 0x0009, 0x0000, 0xBFC0, 0x0001, 0x1170, 0x3000, 0x0006,
                                     0x8003}),
              UnitsOf(image, 5, 9));
    // 32767 is the largest label the one-unit form holds: 0x8000 | 0x7FFF.
    EXPECT_EQ(std::vector<uint16_t>{0xFFFF}, UnitsOf(image, 0, 1));
    // 32768 needs a sixteenth bit, which would collide with the 0x8000 mark, so the arc falls back
    // to the general form with the label in two units, high half first.
    EXPECT_EQ((std::vector<uint16_t>{0x3000, 0x0002, 0x0000, 0x8000}), UnitsOf(image, 1, 4));
    EXPECT_EQ(std::vector<uint16_t>{0x8005}, UnitsOf(image, 7, 1));  // -0.0 not stored
    // The exit flag alone rules out the short form, although the target is the next state and the
    // weight is zero: 0x7000 is 0x4000 for the exit plus 0x3000 for a last arc without weight.
    EXPECT_EQ((std::vector<uint16_t>{0x7000, 0x000B, 0x8005}), UnitsOf(image, 10, 3));

    // Reader side.
    ArcGraph& g = Load(image);
    // Six units for the first arc plus three for the second; offsets count units, not arcs.
    EXPECT_EQ(g.state_offset(5) + 9, g.state_offset(6));
    std::vector<ArcGraphArc> const five = ArcsOf(g, 5);
    ASSERT_EQ(2u, five.size());
    EXPECT_EQ(9 | ArcGraph::kWordExit, static_cast<uint32_t>(five[0].arc));
    EXPECT_EQ(-1.5f, five[0].weight);
    EXPECT_EQ(70000, five[0].label);
    // The reader passes the general form's flags through with the target, so an arc stored without
    // a weight also carries kNoWeight. State 3's one-unit arc below reports kLastArc alone,
    // although its weight is zero too.
    EXPECT_EQ(6 | ArcGraph::kLastArc | ArcGraph::kNoWeight, static_cast<uint32_t>(five[1].arc));
    EXPECT_EQ(0.0f, five[1].weight);
    EXPECT_EQ(3, five[1].label);
    std::vector<ArcGraphArc> const three = ArcsOf(g, 3);
    ASSERT_EQ(1u, three.size());
    EXPECT_EQ(4 | ArcGraph::kLastArc, static_cast<uint32_t>(three[0].arc));
    EXPECT_EQ(12, three[0].label);
    EXPECT_EQ(32767, ArcsOf(g, 0).at(0).label);
    EXPECT_EQ(32768, ArcsOf(g, 1).at(0).label);
    EXPECT_TRUE(ArcsOf(g, 2).empty());  // an arc-less state: equal offsets
    // -0.0f compares equal to 0.0f, so an equality check could not show that the sign was dropped;
    // signbit does.
    EXPECT_FALSE(std::signbit(ArcsOf(g, 10).at(0).weight));

    // The independent decoder reads the same arcs.
    EXPECT_EQ(kado_test::python_dump(image), kado_test::reader_dump(g, image));
}

// A refused image must leave the graph empty as well as report code -1: no states and no
// vocabulary. The message is matched letter for letter, so rewording it in init() breaks this
// test.
TEST_F(ArcGraphTest, BadMagicIsRefusedWithItsText)
{
    std::string image = compile_grammar("--words", "a 1\n");
    // VITIMAGE is the magic the uncompressed stream writers put out; init() takes compressed
    // images and has to turn it down although the rest of the image is intact.
    std::memcpy(&image[0], "VITIMAGE", 8);
    ArcGraph g;
    kado_test::LogCapture log;
    EXPECT_FALSE(g.init(image.data(), static_cast<int>(image.size())));
    EXPECT_EQ(-1, g.error_info().get_code());
    EXPECT_TRUE(kado_test::contains(
        g.error_info().get_message(),
        "Invalid graph format, \"VITIMCMP\" header not found(commpressed format)"));
    EXPECT_EQ(0, g.nstates());
    EXPECT_EQ(nullptr, g.lexvocab());
}

// A sink state is reported when the graph has exactly one final state, that state is the last one
// and no arc leaves it; otherwise the result is -1. Each case after the first breaks one of these
// conditions, the last by having no final at all.
TEST_F(ArcGraphTest, SinkStateOnlyForASingleArclessLastFinal)
{
    struct Case {
        char const* name;
        char const* tail;
        int32_t sink;
    } const cases[] = {
        {"single arc-less last final", "final 3\n", 3},
        {"last final with an arc", "arc 3 0 1\nfinal 3\n", -1},
        {"two finals", "final 2\nfinal 3\n", -1},
        {"final not the last state", "final 2\n", -1},
        {"no finals", "", -1},
    };
    for (Case const& c : cases) {
        std::string const text = std::string(
                                     "states 1 3\nword a 1\narc 1 0 1\narc 0 2 0\n"
                                     "arc 2 3 1\nstart 1\n") +
                                 c.tail;
        // States 1 to 3 are null here and state 0 emits, so state 3 is the last of four.
        ArcGraph& g = Load(compile_grammar("--arcs", text));
        EXPECT_EQ(c.sink, g.sink_state()) << c.name;
    }
}

// The lookup returns a position in the list of finals, not a state number: state 5 gives 2, and
// final_cost(2) is then -5. The finals include neighbours (2 and 3, 5 and 6), gaps (4 and 7) and
// the very last state, the places where a search over a sorted list tends to slip.
TEST_F(ArcGraphTest, FindFinalStateFindsEveryFinalAndNothingElse)
{
    // Null states 1..8; finals at 2, 3, 5, 6, 8.
    std::string text = "states 1 8\nword a 1\narc 1 0 1\nstart 1\n";
    std::vector<int32_t> const finals = {2, 3, 5, 6, 8};
    for (int32_t f : finals)
        text += "final " + std::to_string(f) + " -" + std::to_string(f) + "\n";
    ArcGraph& g = Load(compile_grammar("--arcs", text));
    // The graph has states 0 to 8, so the range also asks for numbers below zero and past the end,
    // which must give -1.
    for (int32_t s = -2; s < 12; ++s) {
        auto it = std::find(finals.begin(), finals.end(), s);
        int32_t const expected =
            it == finals.end() ? -1 : static_cast<int32_t>(it - finals.begin());
        EXPECT_EQ(expected, g.find_final_state(s)) << s;
        if (expected >= 0) {
            EXPECT_EQ(static_cast<float>(-s), g.final_cost(expected));
        }
    }

    // With an empty list of finals the search has nothing to look at and must still answer -1.
    ArcGraph& none = Load(compile_grammar("--arcs", "states 1 2\nword a 1\narc 1 0 1\nstart 1\n"));
    for (int32_t s = 0; s < 3; ++s)
        EXPECT_EQ(-1, none.find_final_state(s)) << s;
    EXPECT_EQ(-1, none.sink_state());
}

// A cost is kept as an 8-bit code in steps of 1/32 below zero, in the top byte of a word whose low
// 24 bits hold the lexeme.
TEST_F(ArcGraphTest, CostCodes)
{
    EXPECT_EQ(0.0f, ArcGraph::decode_cost(0));
    // The largest code, 255 / 32 = 7.96875, is the lowest cost the form can express.
    EXPECT_EQ(-7.96875f, ArcGraph::decode_cost(255u << 24));
    // The low 24 bits belong to the lexeme, so setting them all must not disturb the cost: 16 / 32
    // = 0.5.
    EXPECT_EQ(-0.5f, ArcGraph::decode_cost((16u << 24) | 0xFFFFFF));
    struct Case {
        float cost;
        uint32_t code;
    } const cases[] = {{-7.96875f, 255}, {-8.0f, 255}, {-1e30f, 255}, {-0.5f, 16}, {-0.04f, 1},
                       {-0.03f, 0},      {0.0f, 0},    {-0.0f, 0},    {0.7f, 0},   {-1.0f, 32}};
    // Encoding truncates rather than rounds: -0.04 * 32 gives 1.28 and code 1, while -0.03 * 32
    // gives 0.96 and code 0. Costs of -8 and below stop at 255 instead of wrapping, and a positive
    // cost becomes 0.
    for (Case const& c : cases)
        EXPECT_EQ(c.code, ArcGraph::encode_cost(c.cost)) << c.cost;
}

// A grammar with word variants, weights, shared lists and a garbage entry.
char const kGrammar[] =
    "nulls 7\n"
    "word call 1 2\n"
    "word call 1 3\n"
    "word home 4\n"
    "word office 5 6\n"
    "word please * 7\n"
    "word now 8\n"
    "edge 0 1 please -0.25\n"
    "edge 0 1 call -0.5\n"
    "edge 0 2 call -0.5\n"
    "edge 1 3 home\n"
    "edge 1 3 office -1.0\n"
    "edge 2 3 home\n"
    "edge 2 3 office -1.0\n"
    "edge 3 6 <epsilon>\n"
    "edge 3 4 now -9\n"
    "external 1 5 7 2\n"
    "reenter 5 3 4\n"
    "edge 5 6 <epsilon>\n"
    "edge 4 6 <epsilon>\n"
    "start 0\n"
    "final 4 -0.25\n"
    "final 6\n";

// The same without the garbage entry: the exchange form carries no garbage
// tables.
char const kPlainGrammar[] =
    "nulls 4\n"
    "word call 1 2\n"
    "word call 1 3\n"
    "word home 4\n"
    "word office 5 6\n"
    "edge 0 1 call -0.5\n"
    "edge 0 2 call\n"
    "edge 1 3 home\n"
    "edge 2 3 office -1.0\n"
    "start 0\n"
    "final 2 -0.25\n"
    "final 3\n";

// Checks the lookup against a plain scan of the same records for every null state and for lexemes
// from -1 to two past the last one, so hits, misses and out-of-range numbers are all covered.
TEST_F(ArcGraphTest, FindForwardLexemeAgreesWithALinearScan)
{
    std::string const image = compile_grammar("--grammar", kGrammar, {"--states-per-unit", "2"});
    ArcGraph& g = Load(image);
    int32_t const count = g.lexvocab()->lexeme_count();
    int hits = 0;
    for (int32_t s = g.nstates(); s < g.state_count(); ++s) {
        // The forward-lexeme tables are indexed by null state, counted from the first one after
        // the emitting states.
        int32_t const k = s - g.nstates();
        for (int32_t lexeme = -1; lexeme <= count + 1; ++lexeme) {
            // One lexeme can lead to several targets, as "call" does from null state 0 into 1 and
            // 2. The lookup may return any of them, so all are collected and the answer need only
            // be among them.
            std::vector<std::pair<int32_t, float>> matches;
            for (int32_t r = g.flex_start(k); r < g.flex_start(k) + g.flex_count(k); ++r) {
                Kado::FLexArc const f = g.flex_record(r);
                if (static_cast<int32_t>(f.word0 & 0xFFFFFF) == lexeme)
                    matches.emplace_back(f.target, ArcGraph::decode_cost(f.word0));
            }
            // Marker values that no record holds; on a miss the lookup must leave both outputs as
            // they were.
            int32_t next = -7;
            float cost = 99.0f;
            int const found = g.find_forward_lexeme(lexeme, s, next, cost);
            EXPECT_EQ(matches.empty() ? 0 : 1, found) << s << " " << lexeme;
            if (found) {
                ++hits;
                EXPECT_NE(matches.end(),
                          std::find(matches.begin(), matches.end(), std::make_pair(next, cost)))
                    << s << " " << lexeme;
            } else {
                EXPECT_EQ(-7, next);
                EXPECT_EQ(99.0f, cost);
            }
        }
    }
    // Keeps the comparison from passing on nothing but misses. The grammar gives at least eight
    // hits: three from null state 0 (both variants of "call", and "please"), two each from 1 and
    // 2, and one from 3.
    EXPECT_GT(hits, 6);
    // Null state 0 reads "call" (both variants) at -0.5 into 1 or 2, and
    // "please" at -0.25.
    int32_t next;
    float cost;
    // Lexemes are numbered in the order of the word lines, so 0 and 1 are the two variants of
    // "call", 4 is "please" and 5 is "now".
    ASSERT_EQ(1, g.find_forward_lexeme(0, g.start_state(), next, cost));
    EXPECT_EQ(-0.5f, cost);
    ASSERT_EQ(1, g.find_forward_lexeme(4, g.start_state(), next, cost));
    EXPECT_EQ(-0.25f, cost);
    EXPECT_EQ(g.nstates() + 1, next);
    // "now" at -9 is capped at the largest code.
    ASSERT_EQ(1, g.find_forward_lexeme(5, g.nstates() + 3, next, cost));
    EXPECT_EQ(-7.96875f, cost);
}

// Null states with equal lists point at the same run of records, so a maintainer must not change a
// run in place on behalf of one state.
TEST_F(ArcGraphTest, IdenticalForwardListsShareOneRun)
{
    ArcGraph& g = Load(compile_grammar("--grammar", kGrammar));
    // Null states 1 and 2 both read home and office into 3.
    EXPECT_EQ(2, g.flex_count(1));
    // State 1 also has the external arc, yet its count stays equal to state 2's: external arcs are
    // not entered among the forward lexemes.
    EXPECT_EQ(g.flex_count(1), g.flex_count(2));
    EXPECT_EQ(g.flex_start(1), g.flex_start(2));
    EXPECT_NE(g.flex_start(0), g.flex_start(1));
}

// A state is complete when it has forward records and each one before the last is a transparent
// word, marked "*" in the grammar. An empty list does not qualify.
TEST_F(ArcGraphTest, CompleteFinals)
{
    std::string text = "nulls 10\n";
    for (int w = 0; w < 11; ++w)
        text += "word w" + std::to_string(w) + " " + std::to_string(w + 1) + "\n";
    // The order of these word lines matters. Records are sorted by lexeme and lexemes are numbered
    // by line, so "plain" (13) sorts after t1 and t2 (11 and 12) but before t3 (14). That puts it
    // last for state 4 and in the middle for state 6.
    text +=
        "word t1 * 20\nword t2 * 21\nword plain 22\nword t3 * 23\n"
        "edge 2 3 w0\n"                               // one record
        "edge 4 5 t1\nedge 4 5 t2\nedge 4 5 plain\n"  // transparent but the last
        "edge 6 7 t1\nedge 6 7 plain\nedge 6 7 t3\n"  // a plain one before the last
        "start 0\nfinal 9\n";
    // Eleven plain words from state 0: every record before the last is then an opaque one, so the
    // state is not complete.
    for (int w = 0; w < 11; ++w)
        text += "edge 0 1 w" + std::to_string(w) + "\n";
    ArcGraph& g = Load(compile_grammar("--grammar", text));
    int32_t const base = g.nstates();
    struct Case {
        int32_t state;
        int32_t records;
        bool complete;
    } const cases[] = {{8, 0, false}, {0, 11, false}, {2, 1, true}, {4, 3, true}, {6, 3, false}};
    for (Case const& c : cases) {
        EXPECT_EQ(c.records, g.flex_count(c.state)) << c.state;
        EXPECT_EQ(c.complete, g.is_complete_final(base + c.state)) << c.state;
    }
}

// The spelling is built from the word and its variant number, counted from 1 and padded to two
// digits. The number just past the last lexeme stands for epsilon; anything beyond it, or below
// zero, gives null and a log line.
TEST_F(ArcGraphTest, SpellingOfLexeme)
{
    std::string const longWord(300, 'x');
    std::string text = "yes 1\nyes 2\nyes 3\nno 4\n";
    // A hundred variants with the same baseform still count as a hundred lexemes. They push the
    // variant number to three digits, and the 300 characters check that a long spelling comes back
    // whole.
    for (int v = 0; v < 100; ++v)
        text += longWord + " 5\n";
    ArcGraph& g = Load(compile_grammar("--words", text));
    int32_t const count = g.lexvocab()->lexeme_count();
    ASSERT_EQ(104, count);
    EXPECT_STREQ("yes(01)", g.spelling_of_lexeme(0));
    EXPECT_STREQ("yes(03)", g.spelling_of_lexeme(2));
    EXPECT_STREQ("no(01)", g.spelling_of_lexeme(3));
    EXPECT_STREQ("<epsilon>", g.spelling_of_lexeme(count));
    // Lexemes 4 to 103 are the long word, so the last one is variant 100.
    EXPECT_EQ(longWord + "(100)", g.spelling_of_lexeme(count - 1));
    EXPECT_EQ(longWord + "(01)", g.spelling_of_lexeme(4));

    kado_test::LogCapture log;
    EXPECT_EQ(nullptr, g.spelling_of_lexeme(count + 1));
    EXPECT_EQ(nullptr, g.spelling_of_lexeme(-1));
    EXPECT_TRUE(log.contains("Lexeme index out of range: " + std::to_string(count + 1)));
    EXPECT_TRUE(log.contains("Lexeme index out of range: -1"));
}

// ---- Writers.

// A graph read from the compiler's exchange form.
std::unique_ptr<ArcGraph> FromExchange(std::string const& text,
                                       std::string const& mode = "--grammar")
{
    // The stream is local to this function, so the graph it returns must keep its own copy of
    // everything it reads. Unlike init(), read_raw_float() reports bad input by throwing.
    std::istringstream in(compile_grammar(mode, text, {"--exchange"}));
    auto g = std::make_unique<ArcGraph>();
    g->read_raw_float(in);
    return g;
}

// Takes a graph from the exchange form through the compressed dump and back through init(),
// comparing the arcs one by one, once for a grammar and once for hand-written arcs.
TEST_F(ArcGraphTest, CompressedDumpHasItsSizeAndDecodesToTheArcLists)
{
    for (std::string const mode : {"--grammar", "--arcs"}) {
        std::unique_ptr<ArcGraph> g =
            FromExchange(mode == "--arcs" ? kEncodings : kPlainGrammar, mode);
        int32_t size = 0;
        // The caller owns the dumped buffer and frees it with delete[].
        std::unique_ptr<char[]> dumped(g->dump_float_compressed(size));
        int64_t const n = g->state_count();
        int64_t const l = g->lexvocab()->header().blockLength;
        // After the fixed part and the arc stream come n + 1 offsets, a state and a cost of four
        // bytes each per final, the forward-lexeme tables, and the vocabulary block behind its
        // four-byte length.
        EXPECT_EQ(1072 + g->narcbytes() + 4 * (n + 1) + 8 * g->nfinals() + g->flex_bytes() + 4 + l,
                  size);
        // Arcs are written in two-byte units, so an odd number of units has to be padded for the
        // tables behind them to stay on a four-byte boundary.
        EXPECT_EQ(0, g->narcbytes() % 4);
        std::string const image(dumped.get(), static_cast<size_t>(size));
        ArcGraph& back = Load(image);
        for (int32_t s = 0; s < n; ++s) {
            std::vector<ArcGraphArc> const arcs = ArcsOf(back, s);
            int32_t const first = g->state_offset_vector()[s];
            // In a graph read from the exchange form the offsets count arcs, whereas in the
            // compressed image they count 16-bit units, so the number of arcs must come from
            // walking the image.
            ASSERT_EQ(static_cast<size_t>(g->state_offset_vector()[s + 1] - first), arcs.size());
            for (size_t i = 0; i < arcs.size(); ++i) {
                ArcGraphArc const& in = g->arc_vector()[first + i];
                uint32_t const w = static_cast<uint32_t>(arcs[i].arc);
                // The flag bits are compared apart from the target, because the last-arc and
                // no-weight marks belong to the compressed encoding and have no equal in the
                // source arcs.
                EXPECT_EQ(static_cast<uint32_t>(in.arc) & ArcGraph::kTargetMask,
                          w & ArcGraph::kTargetMask);
                // The word-exit flag sits under a different constant in each form, so it is
                // compared as a truth value rather than bit for bit.
                EXPECT_EQ((static_cast<uint32_t>(in.arc) & ArcGraph::kStreamWordExit) != 0,
                          (w & ArcGraph::kWordExit) != 0);
                // An input weight of -0.0 comes back as 0.0; the two compare equal, so the dropped
                // sign does not fail here.
                EXPECT_EQ(in.weight, arcs[i].weight);
                EXPECT_EQ(in.label, arcs[i].label);
            }
        }
        for (int32_t i = 0; i < g->nfinals(); ++i) {
            EXPECT_EQ(g->final_state_vector()[i], back.final_state(i));
            EXPECT_EQ(g->final_cost_vector()[i], back.final_cost(i));
        }
        std::ostringstream stream;
        g->write_raw_float_compressed(stream);
        EXPECT_EQ(image, stream.str());
    }
}

// The stream writer and the memory dump must give the same bytes, and reading those bytes must
// restore the arcs bit for bit.
TEST_F(ArcGraphTest, ExchangeFormRoundTrip)
{
    std::unique_ptr<ArcGraph> g = FromExchange(kGrammar);
    std::ostringstream out;
    g->write_raw_float(out);
    int32_t size = 0;
    std::unique_ptr<char[]> dumped(g->dump_float(size));
    EXPECT_EQ(out.str(), std::string(dumped.get(), static_cast<size_t>(size)));
    std::istringstream in(out.str());
    ArcGraph back;
    back.read_raw_float(in);
    EXPECT_EQ(g->arc_vector().size(), back.arc_vector().size());
    EXPECT_EQ(0, std::memcmp(g->arc_vector().data(), back.arc_vector().data(),
                             g->arc_vector().size() * sizeof(ArcGraphArc)));
    EXPECT_EQ(g->flex_arc_vector().size(), back.flex_arc_vector().size());
    EXPECT_EQ(g->epsilon_lexeme(), back.epsilon_lexeme());
    // The readers work on a graph read from a stream.
    int32_t next;
    float cost;
    EXPECT_EQ(1, back.find_forward_lexeme(0, back.start_state(), next, cost));
    // The lookup gives the position in the list of finals, so the state stored at position 1 must
    // map back to 1.
    EXPECT_EQ(1, back.find_final_state(back.final_state(1)));
}

// This form is written big-endian with costs as integers. Its seven header counts still include
// the size of the forward-lexeme tables, but the tables themselves are left out, which the total
// length below shows.
TEST_F(ArcGraphTest, SwappedIntegerFormHasNoForwardLexemes)
{
    std::unique_ptr<ArcGraph> g = FromExchange(kGrammar);
    std::ostringstream out;
    g->write_swap_int(out);
    std::string const bytes = out.str();
    auto be = [&](size_t pos) {
        // The bytes are read as unsigned and widened before shifting; a signed byte would extend
        // its sign into the higher ones.
        unsigned char const* p = reinterpret_cast<unsigned char const*>(bytes.data() + pos);
        return static_cast<int32_t>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                    (uint32_t(p[2]) << 8) | p[3]);
    };
    EXPECT_EQ(0, bytes.compare(0, 27, "VITIMAGE\ncost_format=int32\n"));
    EXPECT_EQ(g->nstates(), be(1024));
    EXPECT_EQ(g->flex_bytes(), be(1024 + 24));
    size_t const arcs = g->arc_vector().size();
    size_t const n = static_cast<size_t>(g->state_count());
    size_t const f = static_cast<size_t>(g->nfinals());
    size_t const l = static_cast<size_t>(g->lexvocab()->header().blockLength);
    // A 1024-byte text header and seven counts, then five sections each led by a four-byte count
    // or length: arcs of 12 bytes, offsets, final states, final costs and the vocabulary.
    EXPECT_EQ(1024 + 28 + 4 + 12 * arcs + 4 + 4 * (n + 1) + 4 + 4 * f + 4 + 4 * f + 4 + l,
              bytes.size());
    // Weights as trunc(w * 10000); the vocabulary block unswapped.
    size_t weighted = arcs;
    // Leaves the index of the last arc with a weight, or the arc count if there is none, which the
    // next assertion catches. A zero weight would not show whether the scaling was applied.
    for (size_t i = 0; i < arcs; ++i)
        if (g->arc_vector()[i].weight != 0.0f) weighted = i;
    ASSERT_LT(weighted, arcs);
    // The weight is the second of an arc's three words, hence the + 4. A weight of -0.5, for
    // instance, is written as -5000.
    EXPECT_EQ(static_cast<int32_t>(std::trunc(g->arc_vector()[weighted].weight * 10000.0)),
              be(1024 + 28 + 4 + 12 * weighted + 4));
    EXPECT_EQ(0, std::memcmp(bytes.data() + bytes.size() - l, g->lexvocab()->block(), l));
}

// Each damaged stream must end in the same exception text, whatever part of it is broken.
TEST_F(ArcGraphTest, ExchangeReaderRefusesOtherMagicsAndBrokenStreams)
{
    std::string const good = compile_grammar("--grammar", kGrammar, {"--exchange"});
    std::vector<std::string> bad;
    bad.push_back(good);
    std::memcpy(&bad.back()[0], "VITIMCMP", 8);
    // The cuts give an empty stream, one ending in the text header, one ending in the counts that
    // start at byte 1024, one cut half way and one lacking its last byte.
    for (size_t cut : {size_t{0}, size_t{100}, size_t{1030}, good.size() / 2, good.size() - 1})
        bad.push_back(good.substr(0, cut));
    bad.push_back(good);
    // At 12 bytes an arc this count asks for more than 25 GB. It has to be refused as a format
    // error: a failed allocation throws std::bad_alloc, which the handler below does not catch.
    set_image_i32(bad.back(), 1024 + 28, 0x7FFFFFFF);  // arc count
    bad.push_back(good);
    set_image_i32(bad.back(), 1024, -3);  // nstates
    for (std::string const& b : bad) {
        std::istringstream in(b);
        ArcGraph g;
        try {
            g.read_raw_float(in);
            ADD_FAILURE() << "accepted a broken stream of " << b.size() << " bytes";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ("ArcGraph:Invalid format", e.what());
        }
    }
}

// init() checks the order of the null states but not loops among emitting ones, so the image below
// still loads. The builder has to find the cycle itself, fail with a message and leave empty
// results.
TEST_F(ArcGraphTest, ForwardLexemeBuilderRefusesCycles)
{
    char const acyclic[] = "states 2 2\nword a 1\narc 2 0 1\narc 0 1 1\narc 1 3 0\nstart 2\n";
    std::string image = compile_grammar("--arcs", acyclic);
    ASSERT_FALSE(image.empty());
    // Point state 1's arc (into null state 3) back at state 0.
    size_t const arc =
        1060 + 2 * static_cast<size_t>(image_i32(image, image_layout(image).offsets + 4));
    // The target number is the second unit of a general-form arc, two bytes in. The arc from 1 to
    // 3 has this form because 3 is not the next state. Setting the target to 0 closes the loop 0,
    // 1, 0.
    uint16_t const low = 0;
    std::memcpy(&image[arc + 2], &low, 2);
    ArcGraph& cyclic = Load(image);
    EXPECT_FALSE(cyclic.build_forward_lex_hash());
    EXPECT_TRUE(kado_test::contains(cyclic.error_info().get_message(), "Cycle"));
    EXPECT_FALSE(cyclic.build_forward_lex_graph());
    EXPECT_TRUE(cyclic.get_forward_lex(2).empty());

    ArcGraph& fine = Load(compile_grammar("--arcs", acyclic));
    ASSERT_TRUE(fine.build_forward_lex_graph());
    // One map for each of the two null states, in state order: entry 0 belongs to state 2, while
    // get_forward_lex() takes the state number itself.
    ASSERT_EQ(2u, fine.forward_lex_graph().size());
    EXPECT_EQ(1u, fine.forward_lex_graph()[0].count(0));
    EXPECT_EQ(1u, fine.get_forward_lex(2).count(0));
    // The record names the null state reached after the word, state 3, not the emitting state
    // where its path begins.
    EXPECT_EQ(3, fine.get_forward_lex(2).at(0).state);
}

// ---- The compiler and the independent decoder.

TEST_F(ArcGraphTest, CompilerOutputsPassInitAndAgreeWithThePythonDecoder)
{
    // Forty words with two baseforms each, every seventh marked transparent, starting with word0.
    std::string words;
    for (int w = 0; w < 40; ++w)
        words += "word" + std::to_string(w) + (w % 7 == 0 ? " * " : " ") + std::to_string(w) + " " +
                 std::to_string(w + 20000) + "\n";
    // The magic depends on the content: a grammar with an external arc comes out as VITIMGM0, the
    // plain grammar and the other modes as VITIMCMP.
    struct Case {
        char const* mode;
        std::string text;
        std::vector<std::string> options;
        char const* magic;
    } const cases[] = {
        {"--words", words, {}, "VITIMCMP"},
        {"--words", "a 1\n", {"--states-per-unit", "1"}, "VITIMCMP"},
        {"--grammar", kGrammar, {}, "VITIMGM0"},
        {"--grammar",
         "nulls 3\nword a 1\nedge 0 1 a\nedge 1 2 a -2\nstart 0\nfinal 2\n",
         {},
         "VITIMCMP"},
        {"--garbage", "1 2 3\n4\n", {"--states-per-unit", "2"}, "VITIMCMP"},
        {"--arcs", kEncodings, {}, "VITIMCMP"},
    };
    for (Case const& c : cases) {
        std::string const image = compile_grammar(c.mode, c.text, c.options);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(c.magic, image.substr(0, 8));
        ArcGraph& g = Load(image);
        EXPECT_EQ(kado_test::python_dump(image), kado_test::reader_dump(g, image)) << c.mode;
    }
}

// The external arc leads into an entry state, and the re-entry tables list the states where the
// search may continue from there. Here that is null state 5 with re-entry at 3 and 4.
TEST_F(ArcGraphTest, GarbageTablesOfACompiledGrammar)
{
    ArcGraph& g = Load(compile_grammar("--grammar", kGrammar));
    LexVocabAPI const& v = *g.lexvocab();
    ASSERT_GE(g.garbage_lexeme(), 0);
    EXPECT_STREQ("$GARBAGE", v.spelling_of(g.garbage_lexeme()));
    EXPECT_EQ(g.garbage_lexeme(), v.garbage_lexeme());
    int32_t const entry = g.nstates() + 5;
    // Offsets are kept for all states plus one closing entry, so a state's list runs from its own
    // offset up to the next state's.
    ASSERT_EQ(g.state_count() + 1, g.reentry_offset_count());
    int32_t const first = g.reentry_offset(entry), end = g.reentry_offset(entry + 1);
    ASSERT_EQ(2, end - first);
    EXPECT_EQ(g.nstates() + 3, g.reentry_state(first));
    EXPECT_EQ(g.nstates() + 4, g.reentry_state(first + 1));
    // The external arc leaves null state 1.
    bool external = false;
    ASSERT_TRUE(g.first_arc(g.nstates() + 1));
    ArcGraphArc a;
    bool last;
    do {
        last = g.next_arc(a);
        if (static_cast<uint32_t>(a.label) & ArcGraph::kExternalLabel) {
            external = true;
            // An external label packs three things into one word: the mark in bit 30, the first
            // number of the grammar line (7) from bit 16 up, and the second (2) in the low bits.
            EXPECT_EQ((1u << 30) | (7u << 16) | 2u, static_cast<uint32_t>(a.label));
            EXPECT_EQ(entry, a.arc & static_cast<int32_t>(ArcGraph::kTargetMask));
        }
    } while (!last);
    EXPECT_TRUE(external);
}

// ---- Validation of damaged images.

TEST_F(ArcGraphTest, DamagedImagesAreRefused)
{
    // Every case starts from this one valid image and breaks a single rule in a fresh copy. The
    // grammar is chosen to contain what the cases need: an external arc, re-entry states and two
    // finals.
    std::string const good = compile_grammar("--grammar", kGrammar);
    ASSERT_FALSE(good.empty());
    kado_test::ImageLayout const l = image_layout(good);
    int32_t const a = image_i32(good, 1036);
    int32_t const count = image_i32(good, l.vocab + 12);
    // The vocabulary block is a 64-byte header, 8 bytes per lexeme, the baseforms, then the
    // spellings. Its header keeps the lexeme count at 12, the length of the spellings at 20 and
    // that of the baseforms at 28.
    size_t const text = l.vocab + 64 + 8 * static_cast<size_t>(count) +
                        static_cast<size_t>(image_i32(good, l.vocab + 28));
    size_t const g1 = static_cast<size_t>(image_i32(good, l.garbage));
    // The garbage lexeme is the last word of the image, behind the re-entry states and their
    // offsets.
    size_t const garbageLexemeAt = good.size() - 4;
    // The first general arc of null state 0 (the start).
    size_t const startArc =
        1060 + 2 * static_cast<size_t>(image_i32(good, l.offsets + 4 * (l.nstates)));

    // Several cases sit right on a limit: a lexeme equal to the count, a start equal to the number
    // of states, an offset one unit past the stream. An off-by-one in a check would let them
    // through. State 0 serves as the emitting state wherever a null state is required.
    struct Case {
        char const* name;
        std::function<void(std::string&)> damage;
    } const cases[] = {
        {"target past the states",
         [&](std::string& s) {
             uint16_t low = static_cast<uint16_t>(l.n + 3);
             std::memcpy(&s[startArc + 2], &low, 2);
         }},
        {"offset past the stream",
         [&](std::string& s) { set_image_i32(s, l.offsets + 4 * l.n, a / 2 + 1); }},
        {"decreasing offsets",
         [&](std::string& s) {
             // Entry 2 becomes one more than entry 3, so state 2 would have a negative number of
             // units.
             set_image_i32(s, l.offsets + 4 * 2, image_i32(s, l.offsets + 4 * 3) + 1);
         }},
        {"narcbytes not a multiple of 4", [&](std::string& s) { set_image_i32(s, 1036, a - 2); }},
        {"too many states", [&](std::string& s) { set_image_i32(s, 1028, 1 << 28); }},
        {"negative null count", [&](std::string& s) { set_image_i32(s, 1028, -1); }},
        {"emitting start", [&](std::string& s) { set_image_i32(s, 1044, 0); }},
        {"start past the states", [&](std::string& s) { set_image_i32(s, 1044, l.n); }},
        {"emitting final", [&](std::string& s) { set_image_i32(s, l.finals, 0); }},
        {"unsorted finals",
         [&](std::string& s) {
             int32_t const f0 = image_i32(s, l.finals), f1 = image_i32(s, l.finals + 4);
             set_image_i32(s, l.finals, f1);
             set_image_i32(s, l.finals + 4, f0);
         }},
        {"final cost not finite", [&](std::string& s) { set_image_i32(s, l.costs, 0x7FC00000); }},
        {"run past M",
         [&](std::string& s) { set_image_i32(s, l.starts, image_i32(s, l.flexCount)); }},
        {"negative run count", [&](std::string& s) { set_image_i32(s, l.counts, -1); }},
        {"K differs from nnull", [&](std::string& s) { set_image_i32(s, l.counts - 4, 2); }},
        {"forward lexeme past the count",
         [&](std::string& s) { set_image_i32(s, l.flexArcs, count); }},
        {"forward record into an emitting state",
         [&](std::string& s) { set_image_i32(s, l.flexArcs + 4, 0); }},
        {"spelling without its NUL",
         [&](std::string& s) {
             s[text + static_cast<size_t>(image_i32(s, l.vocab + 20)) - 1] = 'x';
         }},
        {"baseform past its area",
         [&](std::string& s) {
             // Baseforms are 16-bit values, so half the area's byte length is the first position
             // past its end.
             set_image_i32(s, l.vocab + 64 + 4, image_i32(s, l.vocab + 28) / 2);
         }},
        {"baseform count past its area",
         [&](std::string& s) {
             int16_t big = 30000;
             size_t const bf = l.vocab + 64 + 8 * static_cast<size_t>(count);
             std::memcpy(&s[bf], &big, 2);
         }},
        {"vocabulary past the image",
         [&](std::string& s) { set_image_i32(s, l.vocabLength, 0x7FFFFFF0); }},
        {"lexeme table offset below the header",
         [&](std::string& s) { set_image_i32(s, l.vocab + 4, 8); }},
        {"garbage lexeme past the count",
         [&](std::string& s) { set_image_i32(s, garbageLexemeAt, count); }},
        {"garbage lexeme below -1", [&](std::string& s) { set_image_i32(s, garbageLexemeAt, -2); }},
        {"external arc without a garbage lexeme",
         [&](std::string& s) { set_image_i32(s, garbageLexemeAt, -1); }},
        {"emitting re-entry state", [&](std::string& s) { set_image_i32(s, l.garbage + 4, 0); }},
        {"re-entry offset past G1",
         [&](std::string& s) {
             // Changes the closing offset, the entry behind that of the last state, to one more
             // than the number of re-entry states stored.
             set_image_i32(s, l.garbage + 4 + 4 * g1 + 4 + 4 * static_cast<size_t>(l.n),
                           static_cast<int32_t>(g1) + 1);
         }},
        {"re-entry offsets not covering the external target",
         [&](std::string& s) {
             // G2 := nstates + 5, so the entry state nstates + 5 has no end entry.
             set_image_i32(s, l.garbage + 4 + 4 * g1, l.nstates + 5);
             // Drops the surplus offsets and the old garbage lexeme with them, then appends the
             // lexeme again, so that the shortened table still fits the image's size and the
             // missing entry is what gets refused.
             s.resize(l.garbage + 4 + 4 * g1 + 4 + 4 * static_cast<size_t>(l.nstates + 5));
             int32_t const gl = image_i32(good, garbageLexemeAt);
             s.append(reinterpret_cast<char const*>(&gl), 4);
         }},
        {"external label in VITIMCMP", [&](std::string& s) { std::memcpy(&s[0], "VITIMCMP", 8); }},
    };
    for (Case const& c : cases) {
        std::string damaged = good;
        c.damage(damaged);
        // Guards against a case whose damage happens to write the value already there, which would
        // test the valid image instead.
        ASSERT_NE(good, damaged) << c.name;
        // A buffer of exactly the image's size, so that a read past the end can be caught by a
        // memory checker.
        std::vector<char> exact(damaged.begin(), damaged.end());
        ArcGraph g;
        EXPECT_FALSE(g.init(exact.data(), static_cast<int>(exact.size()))) << c.name;
        EXPECT_EQ(-1, g.error_info().get_code()) << c.name;
        EXPECT_TRUE(kado_test::contains(g.error_info().get_message(), "Invalid graph")) << c.name;
    }

    // Every truncated prefix, each in a buffer of exactly its size.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::unique_ptr<char[]> prefix(new char[cut + 1]);
        std::memcpy(prefix.get(), good.data(), cut);
        ArcGraph g;
        EXPECT_FALSE(g.init(prefix.get(), static_cast<int>(cut))) << cut;
    }
    // Shows that the base image itself is accepted, so the refusals above come from the damage and
    // the cuts.
    ArcGraph whole;
    EXPECT_TRUE(whole.init(good.data(), static_cast<int>(good.size())));
}

// Two orders the search relies on: null states are visited in ascending
// order once a frame (an arc back to an earlier or the same null state would
// be passed over or send the walk round for ever), and a null state's
// forward lexemes are searched by halving.  An image that breaks either is
// refused with its reason.
TEST_F(ArcGraphTest, ImagesOutOfOrderAreRefusedWithTheirReason)
{
    // Null state 3's epsilon arc to null state 5 is in the general form
    // (its target is not the next state), so its target can be moved.
    std::string const nulls =
        compile_grammar("--arcs",
                        "states 2 4\nword a 1\narc 2 0 1\narc 0 1 1\narc 1 3 0\narc 3 5 1\n"
                        "start 2\nfinal 5\n");
    ASSERT_FALSE(nulls.empty());
    // States 0 and 1 emit and 2 to 5 are null, so state 3 is the second null state.
    size_t const epsilonArc =
        1060 + 2 * static_cast<size_t>(image_i32(nulls, image_layout(nulls).offsets + 4 * 3));
    std::string const words = compile_grammar("--grammar", kGrammar);
    ASSERT_FALSE(words.empty());
    kado_test::ImageLayout const l = image_layout(words);
    // The first run of two forward lexemes that differ.
    size_t firstRecord = 0;
    // Stops at the first null state whose first two records name different lexemes. Swapping two
    // records of the same lexeme would leave the run sorted and damage nothing. Zero can stand for
    // "not found", since the image's header lies there.
    for (int32_t k = 0; k < l.n - l.nstates && firstRecord == 0; ++k) {
        int32_t const count = image_i32(words, l.counts + 4 * static_cast<size_t>(k));
        size_t const at = l.flexArcs + 8 * static_cast<size_t>(image_i32(
                                               words, l.starts + 4 * static_cast<size_t>(k)));
        if (count >= 2 &&
            (image_i32(words, at) & 0xFFFFFF) != (image_i32(words, at + 8) & 0xFFFFFF))
            firstRecord = at;
    }
    ASSERT_NE(firstRecord, 0u);

    // Holds its base image by reference; both strings are locals declared above and outlive the
    // table.
    struct Case {
        char const* name;
        std::string const& good;
        std::function<void(std::string&)> damage;
        char const* reason;
    } const cases[] = {
        {"null arc back to an earlier null state", nulls,
         [&](std::string& s) {
             uint16_t const low = 2;
             std::memcpy(&s[epsilonArc + 2], &low, 2);
         },
         "null states not in topological order"},
        {"null arc to its own state", nulls,
         [&](std::string& s) {
             uint16_t const low = 3;
             std::memcpy(&s[epsilonArc + 2], &low, 2);
         },
         "null states not in topological order"},
        {"re-entry offsets that descend", words,
         [&](std::string& s) {
             // The first offset below its predecessor, still inside G1.
             size_t const g1 = static_cast<size_t>(image_i32(s, l.garbage));
             // The table's count sits at this position and its entries follow, so position i words
             // on holds entry i - 1.
             size_t const at = l.garbage + 4 + 4 * g1;
             int32_t const g2 = image_i32(s, at);
             for (int32_t i = 1; i < g2; ++i) {
                 int32_t const previous = image_i32(s, at + 4 * static_cast<size_t>(i));
                 if (previous > 0) {
                     // In this grammar the offsets are 0 up to null state 5 and 2 after it, so the
                     // closing entry drops from 2 to 1. That is still within the two stored
                     // re-entry states, which leaves the order as the rule that is broken.
                     set_image_i32(s, at + 4 * static_cast<size_t>(i + 1), previous - 1);
                     return;
                 }
             }
         },
         "re-entry offsets out of order"},
        {"forward lexemes out of order", words,
         [&](std::string& s) {
             std::string const first = s.substr(firstRecord, 8);
             s.replace(firstRecord, 8, s.substr(firstRecord + 8, 8));
             s.replace(firstRecord + 8, 8, first);
         },
         "forward-lexeme run not sorted"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The undamaged image must load first, so the refusal further down can be put down to the
        // one change made.
        std::vector<char> exact(c.good.begin(), c.good.end());
        ArcGraph whole;
        ASSERT_TRUE(whole.init(exact.data(), static_cast<int>(exact.size())))
            << whole.error_info().get_message();
        std::string damaged = c.good;
        c.damage(damaged);
        ASSERT_NE(c.good, damaged);
        // Refills the buffer the first graph was laid over, so that graph must not be read from
        // here on.
        exact.assign(damaged.begin(), damaged.end());
        ArcGraph g;
        EXPECT_FALSE(g.init(exact.data(), static_cast<int>(exact.size())));
        EXPECT_EQ(-1, g.error_info().get_code());
        EXPECT_TRUE(kado_test::contains(g.error_info().get_message(), c.reason))
            << g.error_info().get_message();
    }
}

// Callers may hand over an image at any address. At an odd one, every multi-byte field is
// misaligned, so the readers must not rely on alignment.
TEST_F(ArcGraphTest, ImageAtAnOddAddressReadsTheSame)
{
    std::string const image = compile_grammar("--grammar", kGrammar, {"--states-per-unit", "2"});
    ArcGraph& aligned = Load(image);
    std::unique_ptr<char[]> buffer(new char[image.size() + 1]);
    std::memcpy(buffer.get() + 1, image.data(), image.size());
    ArcGraph odd;
    ASSERT_TRUE(odd.init(buffer.get() + 1, static_cast<int>(image.size())));
    EXPECT_EQ(kado_test::reader_dump(aligned, image), kado_test::reader_dump(odd, image));
    int32_t next = 0;
    float cost = 0;
    EXPECT_EQ(1, odd.find_forward_lexeme(0, odd.start_state(), next, cost));
    EXPECT_STREQ("call(02)", odd.spelling_of_lexeme(1));
}

// Arc and final weights are printed with their sign turned round, so a final cost of -0.25 shows
// as 0.2500 and a zero weight as -0.0000. The forward lexeme map prints costs as they are, as in
// -0.50.
TEST_F(ArcGraphTest, PrintersListArcsAndForwardLexemes)
{
    ArcGraph& g = Load(compile_grammar("--grammar", kGrammar));
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    g.print_fsm(out);
    g.print_lattice_info(out);
    // The stream's text and length are settled once it is flushed or closed, so this must come
    // before they are read. The buffer then belongs to the caller and is released with free().
    std::fclose(out);
    std::string const printed(text, length);
    std::free(text);
    int32_t const s = g.nstates();
    // An external arc shows its target in brackets and its label split into the two numbers of the
    // grammar line.
    EXPECT_TRUE(kado_test::contains(printed, std::to_string(s + 1) + "\t[" + std::to_string(s + 5) +
                                                 "]\t[ext:7_c:2]\t-0.0000\n"));
    EXPECT_TRUE(kado_test::contains(
        printed, std::to_string(s + 3) + "\t" + std::to_string(s + 6) + "\t<epsilon>\t"));
    EXPECT_TRUE(kado_test::contains(printed, "\tcall(02)\t"));
    EXPECT_TRUE(kado_test::contains(printed, std::to_string(s + 4) + "\t0.2500\n"));
    EXPECT_TRUE(kado_test::contains(printed, "Forward lexeme map:\n"));
    EXPECT_TRUE(kado_test::contains(printed, "   -0.50 call(01)\n"));
}

}  // namespace
