// Grammar vocabularies of the stack decoder: the compiled grammar buffer
// and its checks, the special words, and the finite-state and nested
// grammar models on scripted paths.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "fsgram.h"
#include "grammar_package_writer.h"
#include "kado_log_capture.h"
#include "lm_caller.h"
#include "lm_fsg.h"
#include "lm_list.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "stack_lexicon_fixture.h"
#include "test_util.h"

namespace {

using Kado::DC_Vocab;
using Kado::DC_Vocab_List;
using Kado::LM_FSG;
using kado_tools::GrammarArc;
using kado_tools::GrammarFlaw;
using kado_tools::GrammarPackage;
using kado_tools::GrammarShape;

std::vector<std::string> const kPhones = {"X", "a", "b", "c", "|", "D$"};
int const kCallerOptions = int(0x80000000u);

std::map<std::string, std::vector<std::vector<unsigned char>>> const kProns = {
    {"one", {{1}}}, {"three", {{3, 1}}}, {"two", {{2}}}, {"<silence>", {{3, 3}}}};

// S0 -one-> S1 -two-> S2 (final), the example of the tests.
GrammarShape TwoWords(bool wide = false)
{
    GrammarShape shape;
    shape.states = 3;
    shape.wide = wide;
    shape.arcs = {{0, "one", 1, -10, 0}, {1, "two", 2, -20, 0}};
    return shape;
}

// One grammar vocabulary over a real language-model front.
struct GrammarWorld {
    explicit GrammarWorld() : lexicon(kPhones), lm(&list, nullptr, nullptr)
    {
        vocab = new DC_Vocab("g", &lm, &list, &lexicon.cloud, nullptr, 0);
        list.Add(vocab, 1);
    }
    // The package's result through DefineGramBuff.
    int define(GrammarShape const& shape, GrammarFlaw flaw = GrammarFlaw::none, int lengthCut = 0,
               std::map<std::string, std::vector<std::vector<unsigned char>>> const& prons = kProns)
    {
        package.load(shape, prons, 0, int(kPhones.size()), 4, "g.fsg", flaw);
        if (lengthCut != 0)
            package.params.insert("fsg.length", int(package.buffer.bytes.size()) - lengthCut);
        int missing = -1;
        return vocab->DefineGramBuff(package.params, "g.fsg", kCallerOptions, &missing);
    }
    LM_FSG* model() const
    {
        Kado::LM_List* l = lm.List(vocab->number);
        return l && !l->members.empty() ? dynamic_cast<LM_FSG*>(l->members[0].model) : nullptr;
    }
    int word(char const* spelling) const { return package.buffer.word(spelling); }
    int32_t flagsOf(int w) const
    {
        int const j = w == 0 ? 0 : vocab->First_Lexeme(w);
        return j >= 0 && j < vocab->flag_count ? vocab->word_flags[j] : 0;
    }
    // Whether some lexeme of the word is switched on in the tree.
    bool active(int w) const
    {
        FM_Item const& t = *vocab->fm_tree;
        for (int x = t.word_first_lexeme[w]; x < t.word_first_lexeme[w + 1]; ++x)
            if (t.lexeme_bit[x] < t.num_nodes - 1 && t.bit(t.lexeme_bit[x])) return true;
        return false;
    }

    // The vocabularies end before the front and the package.
    kado_test::StackLexicon lexicon;
    GrammarPackage package;
    Kado::LM_Caller lm;
    DC_Vocab_List list;
    DC_Vocab* vocab;
};

// Scripted path elements of one vocabulary.
struct Paths {
    Kado::sel* add(int voc, int word, Kado::sel* parent = nullptr, uint32_t flags = 0)
    {
        elements.emplace_back(new Kado::sel{});
        Kado::sel* e = elements.back().get();
        e->voc = int16_t(voc);
        e->word = word;
        e->parent = parent;
        e->flags = flags;
        e->lmstate = -1;
        e->bsf = -1;
        e->id = int32_t(elements.size());
        return e;
    }
    Kado::pathx& set(std::vector<Kado::sel*> const& list)
    {
        table = list;
        px = Kado::pathx{};
        px.paths = table.data();
        px.count = int16_t(table.size());
        return px;
    }
    std::vector<std::unique_ptr<Kado::sel>> elements;
    std::vector<Kado::sel*> table;
    Kado::pathx px{};
};

TEST(FsgBufferTest, LayoutsGiveTheirModels)
{
    kado_test::ensure_master_logger();
    struct Case {
        bool wide;
        std::string version;
        int kind;
        int tags;
    } const cases[] = {{true, "03", 6, -1}, {false, "02", 5, 0}, {false, "13", 5, 0}};
    for (Case const& c : cases) {
        GrammarWorld w;
        GrammarShape shape = TwoWords(c.wide);
        shape.version = c.version;
        ASSERT_EQ(w.define(shape), 0) << c.version;
        ASSERT_NE(w.model(), nullptr);
        EXPECT_EQ(w.model()->kind, c.kind) << c.version;
        EXPECT_EQ(w.model()->grammar.tag_count, c.tags) << c.version;
        EXPECT_EQ(w.model()->grammar.state_count, 3);
        EXPECT_EQ(w.model()->Mass(), 1);
        // N spellings give N + 2 words.
        EXPECT_EQ(w.vocab->word_cursor_count, 4);
        EXPECT_STREQ(w.vocab->Spelling(0), "");
        EXPECT_STREQ(w.vocab->Spelling(1), "one");
        EXPECT_STREQ(w.vocab->Spelling(3), "<silence>");
        EXPECT_EQ(w.vocab->file_text, "g.fsg");
    }
}

TEST(FsgBufferTest, RefusedBuffers)
{
    struct Case {
        const char* name;
        GrammarFlaw flaw;
        int cut;
        int code;
        const char* message;
    } const cases[] = {
        {"header 63", GrammarFlaw::header_63, 0, 3, "FSG data size is not as expected."},
        {"one byte short", GrammarFlaw::none, 1, 3, "FSG data size is not as expected."},
        {"magic", GrammarFlaw::bad_magic, 0, 3, "Invalid FSG/BGF file."},
        {"section C", GrammarFlaw::section_c_entries, 0, 3, "Invalid FSG/BGF file."},
        {"next state", GrammarFlaw::next_state_out, 0, 3, "Invalid FSG/BGF file."},
        {"word", GrammarFlaw::word_out, 0, 3, "Invalid FSG/BGF file."},
        {"state index", GrammarFlaw::state_index_out, 0, 3, "Invalid FSG/BGF file."},
        {"negative size", GrammarFlaw::negative_section, 0, 3, "Invalid FSG/BGF file."},
        {"spelling", GrammarFlaw::spelling_off, 0, 3, "Invalid FSG/BGF file."},
    };
    for (bool wide : {false, true})
        for (Case const& c : cases) {
            kado_test::LogCapture log("ERROR");
            GrammarWorld w;
            EXPECT_EQ(w.define(TwoWords(wide), c.flaw, c.cut), c.code) << c.name << wide;
            EXPECT_TRUE(log.contains(c.message)) << c.name << wide;
            EXPECT_EQ(w.model(), nullptr) << c.name;
        }

    kado_test::LogCapture log("ERROR");
    GrammarWorld w;
    w.package.load(TwoWords(), kProns, 0, 6, 4, "g.fsg");
    w.package.params.erase("fsg.data");
    int missing = 0;
    EXPECT_EQ(w.vocab->DefineGramBuff(w.package.params, "g.fsg", kCallerOptions, &missing), 3);
    EXPECT_TRUE(log.contains("Could not find fsg_data."));
    // Through DefineGrammar every refusal is 3.
    EXPECT_EQ(w.vocab->DefineGrammar(w.package.params, kCallerOptions, nullptr), 3);
    EXPECT_TRUE(log.contains("DC_Vocab::DefineGrammar failed define of fsg 'g.fsg'"));
}

// The buffer's own bytes, pinned by hand: the narrow two-word grammar with
// an option word and one tag.
TEST(FsgBufferTest, WriterBytes)
{
    GrammarShape shape = TwoWords();
    shape.has_option = true;
    shape.option_word = 0x220;
    shape.tags = {77};
    shape.arcs[1].tag = 0;
    auto const b = kado_tools::WriteGrammarBuffer(shape);
    auto i32 = [&](size_t at) { return Kado::fsg::ReadI32(b.bytes.data() + at); };
    ASSERT_EQ(b.bytes.size(), 64u + 4 + (4 + 12 + 4 + 16 + 4 + 4) + 8);
    EXPECT_EQ(i32(0), int(b.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.bytes.data()) + 8, 8), "SACOVR02");
    int32_t const header[] = {64, 0, 4, 1, 44, 0, 0, 0, 8, 2, 0, 0};
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(i32(16 + 4 * size_t(k)), header[k]) << k;
    int32_t const a[] = {0x220, 3, 0, 1, 2, 2};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(i32(64 + 4 * size_t(k)), a[k]) << k;
    unsigned char const arcs[] = {1, 0, 1, 0, 0xF6, 0xFF, 0, 0, 2, 0, 2, 0, 0xEC, 0xFF, 0, 0};
    EXPECT_EQ(std::memcmp(b.bytes.data() + 88, arcs, 16), 0);
    EXPECT_EQ(i32(104), 1);
    EXPECT_EQ(i32(108), 77);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.bytes.data()) + 112, 8),
              std::string("one\0two\0", 8));
}

// The narrow tag table closes section B: a table that fills the section to
// its last byte is read whole (an index one past it is the tag itself), a
// count of one more tag runs outside it.
TEST(FsgBufferTest, TagTableAtTheEndOfSectionB)
{
    GrammarShape shape = TwoWords();
    shape.tags = {77, 88};
    shape.arcs[0].tag = 1;
    shape.arcs[1].tag = 2;
    auto const b = kado_tools::WriteGrammarBuffer(shape);
    int32_t const sizeB = Kado::fsg::ReadI32(b.bytes.data() + Kado::fsg::kSizeBAt);
    // State count, three state indexes, arc count, two arcs, tag count.
    size_t const tagCountAt = b.section_b + 4 + 4 * 3 + 4 + 2 * 8;
    ASSERT_EQ(tagCountAt + 4 + 4 * 2, b.section_b + size_t(sizeB));
    for (int32_t count : {2, 3}) {
        SCOPED_TRACE(count);
        std::vector<unsigned char> bytes = b.bytes;
        std::memcpy(&bytes[tagCountAt], &count, 4);
        Kado::FsgLayout layout;
        std::string detail;
        Kado::FsgFault const fault =
            Kado::CheckGrammarBuffer(bytes.data(), int64_t(bytes.size()), layout, &detail);
        if (count == 3) {
            EXPECT_EQ(fault, Kado::FsgFault::structure);
            EXPECT_EQ(detail, "tags outside section B");
            continue;
        }
        ASSERT_EQ(fault, Kado::FsgFault::none) << detail;
        EXPECT_EQ(layout.grammar.tag_count, 2);
        EXPECT_EQ(layout.grammar.arc(0).tag, 88);
        EXPECT_EQ(layout.grammar.arc(1).tag, 2);
    }
}

// The writer's buffers read back by an independent reader, in both
// layouts: every arc in its state's order, the tags, option and spellings.
TEST(FsgBufferTest, WriterAgreesWithTheReferenceReader)
{
    for (bool wide : {false, true}) {
        GrammarShape shape;
        shape.wide = wide;
        shape.states = 4;
        shape.has_option = wide;
        shape.option_word = 0x400;
        shape.tags = {11, -3};
        shape.arcs = {{1, "zeta", 3, -300, 1},   {0, "alpha", 1, -10, 0}, {0, "", 2, -20, 7},
                      {2, "<silence>", 3, 0, 0}, {1, "", 3, -5, 0},       {0, "beta", 2, -30, 2}};
        auto const b = kado_tools::WriteGrammarBuffer(shape);
        kado_test::TempDir dir;
        {
            std::ofstream out(dir.file("g.fsg"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(b.bytes.data()),
                      std::streamsize(b.bytes.size()));
        }
        std::string output;
        ASSERT_EQ(kado_test::run_python("tools/sacovr_read.py", {dir.file("g.fsg")}, output, true),
                  0)
            << output;
        std::string expected = wide ? "layout wide 03\noption 1024\n" : "layout narrow 02\n";
        expected +=
            "states 4\n"
            "arc 0 0 2 -20 7\n"
            "arc 0 1 1 -10 0\n"
            "arc 0 2 2 -30 2\n"
            "arc 1 0 3 -5 0\n"
            "arc 1 3 3 -300 1\n"
            "arc 2 4 3 0 0\n";
        if (!wide) expected += "tags 11 -3\n";
        expected += "word 1 alpha\nword 2 beta\nword 3 zeta\n";
        EXPECT_EQ(output, expected) << wide;
    }
}

TEST(FsgBufferTest, SpecialWordsByOptions)
{
    kado_test::ensure_master_logger();
    struct Case {
        bool has_option;
        int32_t option;
        uint32_t mumble, silence;
        std::vector<int> special;  // 0 and "N + 1" (-1)
    } const cases[] = {
        {false, 0, 0xE0000000u, 0xD0000000u, {0, -1}},
        {true, 0x220, 0x60000000u, 0x50000000u, {0, -1}},
        {true, 0x400, 0u, 0xD0000000u, {-1}},
        {true, 0x40, 0xE0000000u, 0u, {0}},
    };
    for (Case const& c : cases) {
        GrammarWorld w;
        GrammarShape shape = TwoWords();
        shape.has_option = c.has_option;
        shape.option_word = c.option;
        ASSERT_EQ(w.define(shape), 0);
        int const silence = w.word("<silence>");
        EXPECT_EQ(uint32_t(w.flagsOf(0)), c.mumble) << c.option;
        EXPECT_EQ(uint32_t(w.flagsOf(silence)), c.silence) << c.option;
        EXPECT_EQ(w.flagsOf(w.word("one")), 0);
        std::vector<int32_t> expected;
        for (int s : c.special)
            expected.push_back(s < 0 ? silence : s);
        EXPECT_EQ(w.model()->special, expected) << c.option;
    }
}

TEST(FsgBufferTest, DefinitionRefusals)
{
    // A lexeme without phones.
    {
        kado_test::LogCapture log("ERROR");
        GrammarWorld w;
        auto prons = kProns;
        prons["two"] = {{}};
        EXPECT_EQ(w.define(TwoWords(), GrammarFlaw::none, 0, prons), 8);
        EXPECT_TRUE(log.contains("Grammar has non-acoustic baseform(s)."));
    }
    // A cycle of empty arcs, and a chain of them too long to walk.
    for (bool wide : {false, true}) {
        kado_test::LogCapture log("WARNING");
        GrammarWorld w;
        GrammarShape shape = TwoWords(wide);
        shape.states = 4;
        shape.arcs = {{0, "", 1, 0, 1}, {1, "", 2, 0, 1}, {2, "", 1, 0, 1}, {1, "one", 3, 0, 0}};
        EXPECT_EQ(w.define(shape), 99);
        EXPECT_TRUE(log.contains("LM define failed."));

        GrammarWorld w2;
        GrammarShape chain;
        chain.wide = wide;
        chain.states = Kado::fsg::kMaxEmptyDepth + 3;
        for (int s = 0; s + 2 < chain.states; ++s)
            chain.arcs.push_back({s, "", s + 1, 0, 1});
        chain.arcs.push_back({chain.states - 2, "one", chain.states - 1, 0, 0});
        EXPECT_EQ(w2.define(chain), 99);
        chain.states -= 2;
        chain.arcs.erase(chain.arcs.end() - 3, chain.arcs.end() - 1);
        chain.arcs.back() = {chain.states - 2, "one", chain.states - 1, 0, 0};
        GrammarWorld w3;
        EXPECT_EQ(w3.define(chain), 0);
    }
    // A ladder of empty arcs (state s to s + 1 and s + 2): the walks from
    // state 0 grow like the Fibonacci numbers, and so would the work of
    // every fetch and lookup.  17 rungs make 6764 visits, 18 make 10945.
    for (bool wide : {false, true})
        for (int rungs : {17, 18, 60}) {
            kado_test::LogCapture log("WARNING");
            GrammarWorld w;
            GrammarShape ladder;
            ladder.wide = wide;
            ladder.states = rungs + 2;
            for (int s = 0; s < rungs; ++s) {
                ladder.arcs.push_back({s, "", s + 1, 0, 1});
                if (s + 2 <= rungs) ladder.arcs.push_back({s, "", s + 2, 0, 1});
            }
            ladder.arcs.push_back({rungs, "one", rungs + 1, -5, 0});
            bool const accepted = rungs < 18;
            ASSERT_EQ(w.define(ladder), accepted ? 0 : 99) << rungs << " " << wide;
            EXPECT_EQ(log.contains("LM define failed."), !accepted);
            if (!accepted) continue;
            Paths p;
            Kado::sel* root = p.add(w.vocab->number, 0);
            LM_FSG* m = w.model();
            Kado::LM_List* list = w.lm.List(w.vocab->number);
            m->Get_State(root);
            EXPECT_EQ(m->Fetch(list, &p.set({root}), -1, 0), 1);
            int words[] = {w.word("one")};
            short out[1] = {0};
            EXPECT_EQ(m->Lookup(list, w.vocab->number, 0, 1, words, 0, out), 0);
            EXPECT_EQ(out[0], -5);
        }
    // Arcs from the last state.
    for (bool wide : {false, true}) {
        kado_test::LogCapture log("WARNING");
        GrammarWorld w;
        GrammarShape shape = TwoWords(wide);
        shape.arcs.push_back({2, "one", 0, 0, 0});
        EXPECT_EQ(w.define(shape), 99);
        EXPECT_TRUE(log.contains(std::string(wide ? "LM_FSH" : "LM_FSG") +
                                 ": last state is not final one (narcs == 1)\n"));
    }
}

// The grammar's file name is the client's text: a refused grammar traces it
// with its control bytes as escapes, so that a line break in it cannot end
// the record and forge another.
TEST(FsgBufferTest, FileNameIsTracedEscaped)
{
    kado_test::LogCapture log("DEBUG");
    GrammarWorld w;
    w.package.load(TwoWords(), kProns, 0, int(kPhones.size()), 4, "g.fsg",
                   GrammarFlaw::next_state_out);
    w.package.params.insert("file_name", "g\nDC_Vocab forged.fsg");
    int reserved = 0;
    EXPECT_EQ(w.vocab->DefineGrammar(w.package.params, kCallerOptions, &reserved), 3);
    EXPECT_TRUE(log.contains("failed define of fsg 'g\\x0aDC_Vocab forged.fsg'")) << log.text();
    EXPECT_TRUE(log.contains("Grammar buffer of 'g\\x0aDC_Vocab forged.fsg'")) << log.text();
    EXPECT_FALSE(log.contains("\nDC_Vocab forged.fsg'")) << log.text();
}

// A trivial state (one untagged empty arc to the final state) is bypassed
// in the model's own table: the package, in a read-only page, is unchanged.
TEST(FsgModelTest, TrivialStateBypassLeavesThePackage)
{
    kado_test::ensure_master_logger();
    GrammarWorld w;
    GrammarShape shape;
    shape.states = 3;
    shape.arcs = {{0, "one", 1, -10, 0}, {1, "", 2, -100, 0}};
    w.package.load(shape, kProns, 0, 6, 4, "g.fsg");
    std::vector<unsigned char> const before = w.package.buffer.bytes;
    size_t const page = size_t(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::memcpy(mem, before.data(), before.size());
    ASSERT_EQ(mprotect(mem, page, PROT_READ), 0);
    w.package.params.insert("fsg.data", "void*", static_cast<void const*>(mem));
    int missing = -1;
    ASSERT_EQ(w.vocab->DefineGramBuff(w.package.params, "g.fsg", kCallerOptions, &missing), 0);
    EXPECT_EQ(std::memcmp(mem, before.data(), before.size()), 0);

    Paths p;
    Kado::sel* root = p.add(w.vocab->number, 0);
    Kado::sel* one = p.add(w.vocab->number, w.word("one"), root);
    LM_FSG* m = w.model();
    EXPECT_EQ(m->Get_State(root), 0);
    EXPECT_EQ(m->Get_State(one), 2);
    EXPECT_EQ(m->Complete(one), 0);

    // The nested model refuses such a state, and takes it with a tag.
    for (int tag : {0, 5}) {
        kado_test::LogCapture log("WARNING");
        GrammarWorld h;
        GrammarShape wide = shape;
        wide.wide = true;
        wide.states = 4;
        wide.arcs = {{0, "one", 1, 0, 0}, {1, "two", 2, 0, 0}, {2, "", 3, 0, tag}};
        EXPECT_EQ(h.define(wide), tag == 0 ? 99 : 0) << tag;
        EXPECT_EQ(log.contains("LM_FSH: ERROR - state 2 only goes to final state\n"), tag == 0);
    }
    munmap(mem, page);
}

// The grammar buffer is checked once, at the definition, and its graph read
// at every fetch and lookup: a package file rewritten under its mapping
// afterwards changes no state or score (a changed arc could as well lead
// outside the grammar, or empty arcs into a cycle).
TEST(FsgModelTest, GraphChangedAfterTheDefinitionIsNotRead)
{
    kado_test::ensure_master_logger();
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        GrammarWorld w;
        GrammarShape shape;
        shape.wide = wide;
        shape.states = 5;
        shape.arcs = {{0, "", 1, -10, 1},
                      {0, "one", 3, -5, 0},
                      {1, "", 2, -20, 1},
                      {2, "three", 4, -30, 0},
                      {3, "two", 4, -7, 0}};
        ASSERT_EQ(w.define(shape), 0);
        LM_FSG* m = w.model();
        Kado::LM_List* list = w.lm.List(w.vocab->number);
        int words[] = {w.word("one"), w.word("two"), w.word("three")};
        auto scores = [&] {
            Paths p;
            Kado::sel* root = p.add(w.vocab->number, 0);
            Kado::sel* one = p.add(w.vocab->number, words[0], root);
            list->fetched = 0;
            std::vector<int> got;
            got.push_back(m->Fetch(list, &p.set({root, one}), -1, 0));
            for (short path : {0, 1}) {
                short out[3];
                got.push_back(m->Lookup(list, w.vocab->number, path, 3, words, 0, out));
                got.insert(got.end(), out, out + 3);
            }
            got.push_back(m->Get_State(one));
            got.push_back(m->Complete(root));
            return got;
        };
        std::vector<int> const before = scores();

        // Section B (states, index, arcs and tags) zeroed in the buffer.
        std::vector<unsigned char>& bytes = w.package.buffer.bytes;
        int32_t const at = Kado::fsg::ReadI32(&bytes[Kado::fsg::kHeaderAt]) +
                           Kado::fsg::ReadI32(&bytes[Kado::fsg::kSizeAAt]);
        int32_t const size = Kado::fsg::ReadI32(&bytes[Kado::fsg::kSizeBAt]);
        ASSERT_LE(size_t(at) + size_t(size), bytes.size());
        std::memset(&bytes[size_t(at)], 0, size_t(size));
        EXPECT_EQ(scores(), before);
    }

    // A graph handed over whose next state lies outside it is refused.
    GrammarWorld w;
    ASSERT_EQ(w.define(TwoWords()), 0);
    Kado::FSGram_ g = w.model()->grammar;
    std::vector<unsigned char> arcs(g.arcs, g.arcs + 8 * size_t(g.arc_count));
    arcs[2] = 9;  // next state of arc 0
    g.arcs = arcs.data();
    kado_test::LogCapture log("WARNING");
    LM_FSG model(&w.list, &w.lm);
    EXPECT_EQ(model.Define_Grammar(nullptr, 4, g, 0, nullptr, nullptr), 99);
    EXPECT_TRUE(log.contains("LM_FSG: state index or next states outside the grammar"))
        << log.text();
}

TEST(FsgModelTest, EqualPathsKeepTheBetter)
{
    kado_test::ensure_master_logger();
    struct Case {
        int lik0, lik1;
        int32_t entry0, entry1;
    } const cases[] = {{10, 20, -1, 0}, {20, 10, 0, -1}, {15, 15, 0, -1}};
    for (Case const& c : cases) {
        GrammarWorld w;
        ASSERT_EQ(w.define(TwoWords()), 0);
        Paths p;
        Kado::sel* a = p.add(7, 1);
        Kado::sel* b = p.add(7, 2);
        for (Kado::sel* e : {a, b}) {
            e->xflags = 0x4;
            e->bsf = 5;
        }
        a->lik = c.lik0;
        b->lik = c.lik1;
        Kado::LM_List* list = w.lm.List(w.vocab->number);
        EXPECT_EQ(w.model()->Fetch(list, &p.set({a, b}), -1, 0), 1);
        EXPECT_EQ(w.model()->table[0], c.entry0);
        EXPECT_EQ(w.model()->table[1], c.entry1);
        EXPECT_EQ(w.model()->active_count, 1);
    }
}

// Two equal paths in the final state: the final state activated nothing,
// so dropping the worse one must not undo an activation of another path,
// whose words the next cycle then switches off.
TEST(FsgModelTest, EqualPathsInTheFinalStateUndoNoActivation)
{
    kado_test::ensure_master_logger();
    for (bool wide : {false, true}) {
        GrammarWorld w;
        ASSERT_EQ(w.define(TwoWords(wide)), 0);
        LM_FSG* m = w.model();
        Kado::LM_List* list = w.lm.List(w.vocab->number);
        int const one = w.word("one"), two = w.word("two");
        Paths p;
        Kado::sel* root = p.add(w.vocab->number, 0);
        Kado::sel* at1 = p.add(w.vocab->number, one, root);
        Kado::sel* worse = p.add(w.vocab->number, two, at1);
        Kado::sel* better = p.add(w.vocab->number, two, at1);
        worse->bsf = better->bsf = 5;
        worse->lik = 10;
        better->lik = 20;
        m->Get_State(root);
        m->Get_State(at1);
        EXPECT_EQ(m->Fetch(list, &p.set({at1, worse, better}), -1, 0), 1);
        EXPECT_EQ(m->table[0], 1);
        EXPECT_EQ(m->table[1], -1);
        EXPECT_EQ(m->table[2], 2);
        EXPECT_EQ(m->active_count, 1) << wide;
        EXPECT_TRUE(w.active(two));

        kado_test::LogCapture log("WARNING");
        EXPECT_EQ(m->Fetch(list, &p.set({}), -1, 0), 0);
        EXPECT_FALSE(w.active(two)) << wide;
        EXPECT_EQ(m->active_count, 0);
        EXPECT_FALSE(log.contains("activeCount")) << log.text();
    }
}

TEST(FsgModelTest, LookupsAndActivation)
{
    kado_test::ensure_master_logger();
    GrammarWorld w;
    GrammarShape shape;
    shape.states = 5;
    // S0 -""(-10)-> S1 -""(-20)-> S2 -three(-30)-> S4; S0 -one(-5)-> S3 -two-> S4
    shape.arcs = {{0, "", 1, -10, 1},
                  {0, "one", 3, -5, 0},
                  {1, "", 2, -20, 1},
                  {2, "three", 4, -30, 0},
                  {3, "two", 4, -7, 0}};
    ASSERT_EQ(w.define(shape), 0);
    LM_FSG* m = w.model();
    Kado::LM_List* list = w.lm.List(w.vocab->number);
    int const one = w.word("one"), two = w.word("two"), three = w.word("three");
    int const silence = w.word("<silence>");
    EXPECT_FALSE(w.active(one));
    EXPECT_TRUE(w.active(silence));  // the special words stay on

    Paths p;
    Kado::sel* root = p.add(w.vocab->number, 0);
    Kado::sel* at3 = p.add(w.vocab->number, one, root);
    Kado::sel* done = p.add(w.vocab->number, two, at3);
    m->Get_State(root);
    m->Get_State(at3);
    EXPECT_EQ(m->Fetch(list, &p.set({root, at3, done}), -1, 0), 1);
    EXPECT_EQ(m->table, (std::vector<int32_t>{0, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1}));
    EXPECT_TRUE(w.active(one));
    EXPECT_TRUE(w.active(two));
    EXPECT_TRUE(w.active(three));

    // A word behind two empty arcs: the three arc scores plus base.
    int words[] = {0, one, three, silence};
    short out[4];
    EXPECT_EQ(m->Lookup(list, w.vocab->number, 0, 4, words, 5, out), 0);
    EXPECT_EQ(out[1], -5 + 5);
    EXPECT_EQ(out[2], -10 - 20 - 30 + 5);
    EXPECT_EQ(out[3], Kado::iadd(Kado::kLogZeroScore, 5));  // state 0: no special words
    EXPECT_FALSE(w.active(one));
    EXPECT_FALSE(w.active(three));
    EXPECT_TRUE(w.active(two));  // still wanted by path 1

    int after3[] = {two, silence};
    short out3[2];
    EXPECT_EQ(m->Lookup(list, w.vocab->number, 1, 2, after3, 0, out3), 1);
    EXPECT_EQ(out3[0], -7);
    EXPECT_EQ(out3[1], m->special_score);
    EXPECT_FALSE(w.active(two));
    EXPECT_EQ(m->active_count, 0);

    // At the final state only the special words score; word 0 is not one.
    EXPECT_EQ(m->Lookup(list, w.vocab->number, 2, 4, words, 3, out), 2);
    EXPECT_EQ(out[0], Kado::kLogZeroScore);
    EXPECT_EQ(out[1], Kado::kLogZeroScore);
    EXPECT_EQ(out[2], Kado::kLogZeroScore);
    EXPECT_EQ(out[3], m->special_score + 3);
    EXPECT_EQ(m->special_score, int16_t(std::trunc(256.0 * std::log10(1.0 / 6.0) - 0.5)));
    EXPECT_EQ(m->Lookup(list, w.vocab->number, 5, 4, words, 0, out), Kado::kNoLmState);

    // An implicit fetch into state 0: the path comes back with its upper
    // 16 bits set.
    list->fetched = 1;
    Kado::sel* host = p.add(9, 3);
    p.set({root, at3, done, host});
    EXPECT_EQ(m->Fetch(list, &p.px, 3, 1), 1);
    EXPECT_EQ(m->table[3], -2);
    EXPECT_EQ(m->Lookup(list, w.vocab->number, 3, 4, words, 0, out), int(0xFFFF0003u));

    // The next cycle undoes what the last one left switched on.
    list->fetched = 0;
    EXPECT_EQ(m->Fetch(list, &p.set({at3}), -1, 0), 1);
    EXPECT_TRUE(w.active(two));
    EXPECT_EQ(m->Fetch(list, &p.set({}), -1, 0), 0);
    EXPECT_FALSE(w.active(two));
    EXPECT_EQ(m->active_count, 0);
}

// A grammar that lets silence lead its first word (an arc of "<silence>"
// back into state 0) in both models: the silence word is a special word,
// so the lookups and the next fetch cycle, which switch the words of the
// states they leave off, keep it on, and the fast match goes on offering
// it behind every later word.
TEST(FsgModelTest, ArcsOfASpecialWordKeepItOn)
{
    kado_test::ensure_master_logger();
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        GrammarWorld w;
        GrammarShape shape;
        shape.wide = wide;
        shape.states = 3;
        shape.arcs = {{0, "<silence>", 0, -3, 0}, {0, "one", 1, -5, 0}, {1, "two", 2, -7, 0}};
        ASSERT_EQ(w.define(shape), 0);
        LM_FSG* m = w.model();
        Kado::LM_List* list = w.lm.List(w.vocab->number);
        int const one = w.word("one"), two = w.word("two"), silence = w.word("<silence>");

        Paths p;
        Kado::sel* root = p.add(w.vocab->number, 0);
        EXPECT_EQ(m->Fetch(list, &p.set({root}), -1, 0), 1);
        int words[] = {one, silence};
        short out[2];
        EXPECT_EQ(m->Lookup(list, w.vocab->number, 0, 2, words, 0, out), 0);
        EXPECT_EQ(out[0], -5);
        EXPECT_EQ(out[1], -3);  // the arc's score in state 0
        EXPECT_FALSE(w.active(one));
        EXPECT_TRUE(w.active(silence));

        // Silence keeps the state; after the first word the silence word
        // is still offered, with its special score.
        Kado::sel* quiet = p.add(w.vocab->number, silence, root, 0xD0000000u);
        Kado::sel* first = p.add(w.vocab->number, one, quiet);
        list->fetched = 0;
        EXPECT_EQ(m->Fetch(list, &p.set({quiet, first}), -1, 0), 1);
        EXPECT_EQ(m->table[0], 0);
        EXPECT_EQ(m->table[1], 1);
        EXPECT_TRUE(w.active(one));
        EXPECT_TRUE(w.active(two));
        list->fetched = 0;
        EXPECT_EQ(m->Fetch(list, &p.set({first}), -1, 0), 1);
        EXPECT_FALSE(w.active(one));
        EXPECT_TRUE(w.active(silence));
        int after[] = {two, silence};
        EXPECT_EQ(m->Lookup(list, w.vocab->number, 0, 2, after, 0, out), 0);
        EXPECT_EQ(out[0], -7);
        EXPECT_EQ(out[1], m->special_score);
        EXPECT_TRUE(w.active(silence));
    }
}

TEST(FsgModelTest, Completion)
{
    kado_test::ensure_master_logger();
    for (bool wide : {false, true}) {
        GrammarWorld w;
        GrammarShape shape;
        shape.wide = wide;
        shape.states = 4;
        // S1 completes only through two improbable empty arcs (tagged, so
        // S2 is not trivial).
        shape.arcs = {
            {0, "one", 1, 0, 0}, {1, "", 2, -20000, 1}, {1, "two", 3, 0, 0}, {2, "", 3, -20000, 1}};
        ASSERT_EQ(w.define(shape), 0) << wide;
        LM_FSG* m = w.model();
        Paths p;
        Kado::sel* root = p.add(w.vocab->number, 0);
        Kado::sel* one = p.add(w.vocab->number, w.word("one"), root);
        Kado::sel* two = p.add(w.vocab->number, w.word("two"), one);
        EXPECT_EQ(m->Complete(root), 0);
        EXPECT_EQ(m->Complete(one), -32768) << wide;  // never +25536
        EXPECT_EQ(m->Complete(two), 0);
        EXPECT_EQ(one->nullmark, 0);

        // A phrase that ends in a mumble (transparent, so it keeps S1).
        Kado::sel* mumble = p.add(w.vocab->number, 0, one, 0xE0000000u);
        EXPECT_EQ(m->Get_State(mumble), 1);
        EXPECT_EQ(m->Complete(mumble), Kado::kLogZeroScore);
        // A word without an arc has no state.
        Kado::sel* stray = p.add(w.vocab->number, w.word("one"), one);
        kado_test::LogCapture log("WARNING");
        EXPECT_EQ(m->Complete(stray), Kado::kLogZeroScore);
        EXPECT_TRUE(log.contains("LM_FSG: Huh? unknown word 1 after S1 in V1 ??\n"));
    }
}

}  // namespace
