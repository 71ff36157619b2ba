// Grammar-process functions: opening packages and bare binary grammars,
// the checks of untrusted images, look-ups and the parser.
#include "lxgp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "../lxgp_fixture.h"
#include "grammar_package.h"

namespace {

using lxgp_test::grammar;
using lxgp_test::grammarPackage;
using lxgp_test::Opened;
using lxgp_test::package;
using lxgp_test::Parse;
using lxgp_test::parseIds;
using lxgp_test::parseWords;
using lxgp_test::withWord;
using lxgp_test::word;

// A grammar with every kind of element: rules, a group, optional and
// repeated parts, a counted repeat, a tag, an external reference and a
// prologue.
const char kFullRules[] =
    "format semantics/1.0; language EnUs 7; prologue {start};\n"
    "<order> = <count> (coffee | tea) [please] {$.drink = $} | call @contact;\n"
    "<count> = one | two+ | <digit>{2,3};\n"
    "<digit> = zero | nine;\n";

// ---- opening

// The one-slot package: "PKG1", D = 12 (also the token offset), the mark at
// 8, and the header words 3 .. 18 as the prologue of a token array that
// defines rule 1 ("r") as the word 2 ("w").
std::string oneSlotPackage(const char* mark)
{
    // The array is one word longer than the image, which takes 23 words: T = 20 tokens counted
    // from word 3 end at word 22. Words 21 and 22 are left 0 on purpose, as the closing pair of
    // zero tokens that a token array must end with.
    std::vector<uint32_t> words(24, 0);
    std::memcpy(&words[0], "PKG1", 4);
    words[1] = 12;
    std::memcpy(&words[2], mark, 4);
    words[3] = 20;  // T
    words[6] = 3;   // N
    words[7] = 1;   // the root: rule 1
    // The only definition in the array: a header with the top byte 0x90 for rule 1, then a token
    // with the top byte 0x40 for the word that is string 2.
    words[19] = 0x90000001;
    words[20] = 0x40000002;
    std::string bytes(reinterpret_cast<const char*>(words.data()), 4 * 23);
    // The length 5 has to be given, because the literal starts with a NUL and would otherwise end
    // at once. The NULs part the area into string 0 (empty), string 1 "r" and string 2 "w", which
    // makes up the N = 3 of word 6.
    return bytes + std::string("\0r\0w\0", 5);
}

// rc is the expected result of the open: 0 for an opened grammar, 3 for a package whose bgf member
// has content but no grammar mark, and 1 for the other refusals. An empty bgf counts as a missing
// one and gives 1, not 3. The member of 11 bytes ends after three of the mark's four characters.
struct OpenCase {
    const char* what;
    std::string bytes;
    int rc;
};

TEST(LxgpOpen, ResultsOfPackagesAndBareImages)
{
    const std::string rules = "<s> = a b;";
    std::string lbg2 = grammar(rules);
    // The mark stands at byte 8, just as in the one-slot package, but word 1 gives a directory of
    // 65536 bytes in an image of only 212. The mark alone must therefore not be enough to have it
    // opened.
    std::string big = "PKG1" + std::string(4, '\0') + "LBG2" + std::string(200, '\0');
    big = withWord(big, 1, 0x10000);
    const OpenCase cases[] = {
        {"bare LBG1", grammar(rules, false), 0},
        {"bare LBG2", lbg2, 0},
        {"package", package({{"fsm", "graph"}, {"bgf", lbg2}}), 0},
        {"package without bgf", package({{"fsm", "graph"}, {"vid", "text"}}), 1},
        {"empty bgf", package({{"bgf", ""}, {"fsm", "graph"}}), 1},
        {"bgf without the mark", package({{"bgf", "0123456789ABCDEF and more bytes"}}), 3},
        {"bgf of 11 bytes", package({{"bgf", "01234567LBG"}}), 3},
        {"directory of 0x10000", big, 1},
        {"one slot with the mark", oneSlotPackage("LBG1"), 0},
        {"one slot without the mark", oneSlotPackage("LBGX"), 1},
        {"not a grammar", "0123456789ABCDEF", 1},
        {"empty", "", 1},
    };
    for (const OpenCase& c : cases) {
        Opened opened(c.bytes);
        EXPECT_EQ(opened.rc, c.rc) << c.what;
        // The handle and the result must agree: a handle exists exactly when rc is 0.
        EXPECT_EQ(opened.handle != nullptr, c.rc == 0) << c.what;
    }
    Opened slot(oneSlotPackage("LBG1"));
    ASSERT_EQ(slot.rc, 0);
    // A parse takes string numbers, not texts: 2 is "w", the whole body of root rule 1.
    Parse p = parseIds(slot.handle, {2}, {});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.text, " (r\"w\")");

    // The handle starts as a non-null value so that the check after the call proves that a refused
    // open clears it, rather than leaving what the caller had there.
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(lxgpOpen(nullptr, 100, 8, &handle), 1);
    EXPECT_EQ(handle, nullptr);
    // A negative length and a missing place for the handle are plain refusals with 1, like a null
    // image.
    EXPECT_EQ(lxgpOpen(lbg2.data(), -1, 8, &handle), 1);
    EXPECT_EQ(lxgpOpen(lbg2.data(), static_cast<int>(lbg2.size()), 8, nullptr), 1);
    lxgpClose(nullptr);
}

// The same grammar broken one way at a time; each is refused with 1.
TEST(LxgpOpen, MalformedImagesAreRefused)
{
    kado_tools::GrammarRules rules;
    kado_tools::BinaryGrammar g;
    std::string error;
    ASSERT_TRUE(kado_tools::ParseGrammarRules(kFullRules, rules, error)) << error;
    ASSERT_TRUE(kado_tools::EncodeGrammar(rules, g, error)) << error;
    // Both forms get the same edits, since they share the header and the token array. Only the
    // LBG2 form also stores its tables in the image, and these get cases of their own further
    // down.
    for (bool lbg2 : {false, true}) {
        const std::string good = kado_tools::BinaryGrammarImage(g, lbg2);
        ASSERT_EQ(Opened(good).rc, 0);
        // The token array starts at word 20 of the image, so word tokens + i of the image is
        // g.tokens[i]. The case that cuts the header keeps 72 bytes, 18 words, and so ends before
        // the first token.
        const size_t tokens = 20;
        const size_t t = g.tokens.size();
        const uint32_t n = static_cast<uint32_t>(g.strings.size());
        const uint32_t groups = static_cast<uint32_t>(g.group_starts.size());
        // The first reference, header and counted word among the tokens.
        size_t reference = 0, header = 0, counted = 0;
        // The loop runs from the last token to the first, so the value that remains in each
        // variable is the lowest index. Index 0 stands for "not found" in the assertion below. The
        // counted test looks at the low three bits of the top byte: 0x44000005 passes, 0x40000005
        // does not.
        for (size_t i = t; i-- > 0;) {
            if (g.tokens[i] >> 28 == 0x1) reference = i;
            if (g.tokens[i] >> 24 == 0x90) header = i;
            if ((g.tokens[i] >> 24 & 7) == 4) counted = i;
        }
        ASSERT_TRUE(reference && header && counted);
        // Byte offset of the tables at the end of an LBG2 image, found by going back from the end
        // over n string offsets, n rule starts, the group starts and the start sequence, at four
        // bytes an entry. Only the LBG2 cases use it.
        size_t tables = (good.size() - 4 * (2 * n + groups + g.start_sequence.size()));
        // Each rule and group header is overwritten by a tag token. The array keeps its length and
        // its closing zeros, so the lack of any definition is what the open has to notice.
        std::string noHeaders = good;
        for (size_t i = 0; i < t; ++i)
            if (g.tokens[i] >> 24 == 0x90 || g.tokens[i] >> 24 == 0x91)
                noHeaders = withWord(noHeaders, tokens + i, 0x50000001);
        // Where a number is only just out of range, the case uses the first bad value: strings run
        // from 0 to n - 1 and groups from 0 to groups - 1. A token count of 0x40000000 makes
        // 0x100000000 bytes, which is 0 in 32 bits, so a length check must not multiply in that
        // width. The last case puts a counted word at t - 3, just before the closing 0 0, which
        // leaves no room in the body for its bounds.
        std::vector<OpenCase> cases = {
            {"header cut short", good.substr(0, 72), 1},
            {"token offset past the end", withWord(good, 1, static_cast<uint32_t>(good.size())), 1},
            {"token count past the end", withWord(good, 3, 0x40000000), 1},
            {"no strings", withWord(good, 6, 0), 1},
            {"string count past the area", withWord(good, 6, n + 1000), 1},
            {"last string without NUL", good.substr(0, 4 * (tokens + t) + 0) + "format", 1},
            {"token array without a header", noHeaders, 1},
            {"last tokens not 0 0", withWord(good, tokens + t - 1, 0x40000001), 1},
            {"trailer larger than the tokens", withWord(good, 17, static_cast<uint32_t>(t)), 1},
            {"reference beyond the strings", withWord(good, tokens + reference, 0x10000000 | n), 1},
            {"reference to no rule", withWord(good, tokens + reference, 0x10000000 | 1), 1},
            {"group beyond the groups", withWord(good, tokens + reference, 0x20000000 | groups), 1},
            {"word beyond the strings", withWord(good, tokens + reference, 0x40000000 | n), 1},
            {"tag beyond the strings", withWord(good, tokens + reference, 0x50000000 | 0xFFFFFF),
             1},
            {"external beyond the strings", withWord(good, tokens + reference, 0x30000000 | n), 1},
            {"header beyond the rules", withWord(good, tokens + header, 0x90000000 | n), 1},
            {"tag format beyond the strings", withWord(good, 12, n), 1},
            {"language beyond the strings", withWord(good, 18, n), 1},
            {"root beyond the groups", withWord(good, 7, 0x91000000 | groups), 1},
            {"root names no rule", withWord(good, 7, 1), 1},
            {"counted bounds past the body",
             withWord(good, tokens + t - 3, g.tokens[counted] | 0x08000000), 1},
        };
        // These tables come with the image, so the open has to compare them with the strings and
        // tokens instead of relying on them.
        if (lbg2) {
            cases.push_back({"string area past the end", withWord(good, 5, 0x7fff0000), 1});
            cases.push_back({"tables cut short", good.substr(0, good.size() - 4), 1});
            cases.push_back({"wrong string offset", withWord(good, tables / 4 + 1, 3), 1});
            // The rule number is the header token without its top byte, for example 3 for
            // 0x90000003, and it indexes the rule starts, which follow the n string offsets. A
            // right entry is the token after the header, header + 1; header + 2 has an ordinary
            // token before it and must be refused.
            cases.push_back({"rule start after no header",
                             withWord(good, tables / 4 + n + g.tokens[header] % 0x1000000,
                                      static_cast<uint32_t>(header) + 2),
                             1});
            cases.push_back(
                {"changed start sequence", withWord(good, good.size() / 4 - 3, 0x10000000 | 1), 1});
        }
        for (const OpenCase& c : cases) {
            Opened opened(c.bytes);
            EXPECT_EQ(opened.rc, c.rc) << c.what << (lbg2 ? " (LBG2)" : " (LBG1)");
        }
    }

    // Broken packages: a directory below 8 bytes, end offsets that go back
    // or past the end.
    std::string pkg = package({{"fsm", "graph"}, {"bgf", grammar("<s> = a;")}});
    // The unchanged package opens, so the refusals below come from the single word or byte that
    // each of them changes.
    EXPECT_EQ(Opened(pkg).rc, 0);
    EXPECT_EQ(Opened(withWord(pkg, 1, 4)).rc, 1);
    EXPECT_EQ(Opened(withWord(pkg, 3, 2)).rc, 1);
    EXPECT_EQ(Opened(withWord(pkg, 3, static_cast<uint32_t>(pkg.size()) + 1)).rc, 1);
    // One byte less is enough: the end offset of the last member now lies one past the data.
    EXPECT_EQ(Opened(pkg.substr(0, pkg.size() - 1)).rc, 1);
}

// ---- the package view

TEST(FilePKG, MembersOfAPackage)
{
    // Two members are called bgf, so the look-up below also fixes which one wins: the first, with
    // 7 bytes, and not the later "x".
    std::string pkg = package({{"bgf", "grammar"}, {"fsm", ""}, {"vid", "text"}, {"bgf", "x"}});
    FilePKG view(pkg.data(), static_cast<int>(pkg.size()), "dir/g.pkg");
    EXPECT_EQ(view.count, 4);
    EXPECT_FALSE(view.broken);
    EXPECT_EQ(view.limit, 0x7fffffff);
    EXPECT_STREQ(view.name, "dir/g.pkg");
    const char* data = nullptr;
    // Find returns the member's length and sets data to its first byte. Length 0 means present but
    // empty, and -1 means absent, with data set to null, so callers must not treat 0 and -1 alike.
    EXPECT_EQ(view.Find("bgf", &data), 7);
    EXPECT_EQ(std::string(data, 7), "grammar");
    EXPECT_EQ(view.Find("fsm", &data), 0);
    EXPECT_EQ(view.Find("vid", &data), 4);
    EXPECT_EQ(std::string(data, 4), "text");
    EXPECT_EQ(view.Find("fmc", &data), -1);
    EXPECT_EQ(data, nullptr);
    // Names are compared whole: a longer name that only begins with a member's name finds nothing.
    EXPECT_EQ(view.Find("bgfx", &data), -1);
    // Present: content for the grammar members, any length for the others.
    EXPECT_TRUE(view.Present("bgf"));
    // fsm is in the package but empty, and as a grammar member it needs content to count as
    // present. The empty fmc and tlb below count all the same.
    EXPECT_FALSE(view.Present("fsm"));
    EXPECT_TRUE(view.Present("vid"));
    EXPECT_FALSE(view.Present("fsg"));
    std::string empties = package({{"fmc", ""}, {"tlb", ""}, {"fsm", "g"}});
    FilePKG others(empties.data(), static_cast<int>(empties.size()));
    EXPECT_TRUE(others.Present("fmc"));
    EXPECT_TRUE(others.Present("tlb"));
    EXPECT_FALSE(others.Present("bof"));
    EXPECT_TRUE(others.Present("fsm"));

    // Bytes without the package mark are no error: the view has no members, but broken stays
    // false. A package that is cut short also has no members and sets broken, so only that flag
    // tells the two apart.
    FilePKG bare("LBG2 bytes", 10);
    EXPECT_EQ(bare.count, 0);
    EXPECT_FALSE(bare.broken);
    EXPECT_EQ(bare.name, nullptr);
    FilePKG broken(pkg.data(), static_cast<int>(pkg.size()) - 1);
    EXPECT_EQ(broken.count, 0);
    EXPECT_TRUE(broken.broken);
    // A broken package offers none of its members, not even bgf, whose own bytes are still
    // complete.
    EXPECT_EQ(broken.Find("bgf", &data), -1);
}

// ---- tables of the two forms

TEST(LxgpOpen, BothFormsGiveTheSameTablesAndParses)
{
    kado_tools::GrammarRules rules;
    kado_tools::BinaryGrammar g;
    std::string error;
    ASSERT_TRUE(kado_tools::ParseGrammarRules(std::string(kFullRules) + "trailer 2;", rules, error))
        << error;
    ASSERT_TRUE(kado_tools::EncodeGrammar(rules, g, error)) << error;
    Opened one(kado_tools::BinaryGrammarImage(g, false));
    Opened two(package({{"bgf", kado_tools::BinaryGrammarImage(g, true)}}));
    ASSERT_EQ(one.rc, 0);
    ASSERT_EQ(two.rc, 0);
    // The LBG1 image has no tables, so the handle builds and owns them. The LBG2 handle owns none
    // and uses those within its image, so the image has to outlive the handle.
    ASSERT_NE(one.h()->ownedTables, nullptr);
    EXPECT_EQ(two.h()->ownedTables, nullptr);
    const fsgHandle* handles[] = {one.h(), two.h()};
    for (const fsgHandle* h : handles) {
        ASSERT_EQ(h->stringCount, static_cast<int>(g.strings.size()));
        ASSERT_EQ(h->groupCount, static_cast<int>(g.group_starts.size()));
        ASSERT_EQ(h->prologueLength, 1);
        // The handle's count leaves out four tokens of the array: the two of "trailer 2" and the
        // closing 0 0.
        EXPECT_EQ(h->tokenCount, static_cast<int>(g.tokens.size()) - 4);
        auto table = [](const unsigned char* base, size_t i) {
            uint32_t v;
            // The tables are byte pointers and may lie at any address within a package, so an
            // entry is copied out instead of being read through a cast pointer.
            std::memcpy(&v, base + 4 * i, 4);
            return v;
        };
        for (size_t i = 0; i < g.strings.size(); ++i) {
            EXPECT_EQ(table(h->stringOffsets, i), g.string_offsets[i]) << i;
            EXPECT_EQ(table(h->ruleStart, i), g.rule_starts[i]) << i;
        }
        for (size_t i = 0; i < g.group_starts.size(); ++i)
            EXPECT_EQ(table(h->groupStart, i), g.group_starts[i]) << i;
        for (size_t i = 0; i < g.start_sequence.size(); ++i)
            EXPECT_EQ(table(h->startSequence, i), g.start_sequence[i]) << i;
    }
    // Sentences that fail belong here too, since both forms must also agree on the refusal and on
    // more. "zero tea" has one digit where <count> needs two or three, and "one one tea" has a
    // second "one" where a drink must follow.
    const std::vector<std::vector<std::string>> sentences = {
        {"one", "coffee"},       {"two", "two", "tea", "please"},
        {"zero", "nine", "tea"}, {"zero", "nine", "zero", "coffee", "please"},
        {"call", "contact"},     {"two", "coffee", "please"},
        {"zero", "tea"},         {"one", "one", "tea"},
    };
    for (const auto& words : sentences) {
        // The nested text is handed to each parse but is used only by the sentence that reaches
        // @contact.
        Parse a = parseWords(one.handle, words, {" semantics/1.0(x\"y\")"});
        Parse b = parseWords(two.handle, words, {" semantics/1.0(x\"y\")"});
        EXPECT_EQ(a.result, b.result) << words[0];
        EXPECT_EQ(a.more, b.more) << words[0];
        EXPECT_EQ(a.text, b.text) << words[0];
    }
    EXPECT_EQ(parseWords(one.handle, {"zero", "nine", "tea"}).text,
              " semantics/1.0{!{start}}!}(order(count(digit\"zero\")(digit\"nine\"))\"tea\""
              "{!{$.drink = $}}!})");
}

// ---- the parse text and matching

TEST(LxgpMatchN, TheTextOfAParse)
{
    Opened g(
        grammarPackage("format semantics/1.0;\n"
                       "<call> = call <person> {$.who = $person};\n"
                       "<person> = john;\n"));
    ASSERT_EQ(g.rc, 0);
    Parse p = parseWords(g.handle, {"call", "john"});
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.more, 8);
    EXPECT_EQ(p.text, " semantics/1.0(call\"call\"(person\"john\"){!{$.who = $person}}!})");
}

// more tells whether further words could follow. It is 1 when some path ran out of words while it
// still wanted one; otherwise it is 0, or 8 if the grammar was opened with flag 8. That flag also
// ends the search at the first full parse: for "a [b]" and the word a, the result is 1 without it,
// as b could follow, but 8 with it. An alternative tried before the successful one still counts,
// so "a b | a" gives 1.
struct MatchCase {
    const char* what;
    const char* rules;
    std::vector<std::string> words;
    int flags;
    int result;
    int more;
    const char* text;  // null: no text
    std::vector<const char*> nested;
};

TEST(LxgpMatchN, MatchingCases)
{
    const char* optional = "<s> = a [b];";
    // A rule may not enter itself again at the same word, which keeps left recursion from running
    // on for ever. Here <s> can only take its second alternative, so "a" matches and "a a" does
    // not. In the indirect grammar <a> enters <b>, <b> may not go back to <a> and takes y, and
    // then x completes "y x".
    const char* leftDirect = "<s> = <s> a | a;";
    const char* leftIndirect = "<a> = <b> x | x; <b> = <a> y | y;";
    const char* counted = "<s> = a{2,3};";
    // Each external reference takes the next nested text, and "?" is written when none is left. A
    // nested text with the outer format loses its format name, so " semantics/1.0(name\"john\")"
    // goes in as (name"john"); one with another format is kept whole, with its leading space.
    const char* external = "<s> = call @contact;";
    const MatchCase cases[] = {
        {"can go on, no flag 8", optional, {"a"}, 0, 1, 1, " semantics/1.0(s\"a\")", {}},
        {"cannot go on, no flag 8",
         optional,
         {"a", "b"},
         0,
         1,
         0,
         " semantics/1.0(s\"a\"\"b\")",
         {}},
        {"first parse, flag 8", optional, {"a"}, 8, 1, 8, " semantics/1.0(s\"a\")", {}},
        {"earlier alternative wanted more",
         "<s> = a b | a;",
         {"a"},
         8,
         1,
         1,
         " semantics/1.0(s\"a\")",
         {}},
        {"beginning of a sentence", "<s> = a b;", {"a"}, 8, 0, 1, nullptr, {}},
        {"left the grammar", "<s> = a b;", {"b"}, 8, 0, 8, nullptr, {}},
        {"longer than any sentence", "<s> = a b;", {"a", "b", "a"}, 0, 0, 0, nullptr, {}},
        {"optional word present",
         "<s> = a [b] c;",
         {"a", "b", "c"},
         8,
         1,
         8,
         " semantics/1.0(s\"a\"\"b\"\"c\")",
         {}},
        {"optional word absent",
         "<s> = a [b] c;",
         {"a", "c"},
         8,
         1,
         8,
         " semantics/1.0(s\"a\"\"c\")",
         {}},
        {"direct left recursion", leftDirect, {"a"}, 0, 1, 0, " semantics/1.0(s\"a\")", {}},
        {"direct left recursion, two words", leftDirect, {"a", "a"}, 0, 0, 0, nullptr, {}},
        {"indirect left recursion",
         leftIndirect,
         {"y", "x"},
         0,
         1,
         0,
         " semantics/1.0(a(b\"y\")\"x\")",
         {}},
        {"indirect left recursion refused", leftIndirect, {"x", "y"}, 0, 0, 0, nullptr, {}},
        {"empty optional repetitions",
         "<s> = <e>* a; <e> = [b];",
         {"a"},
         0,
         1,
         0,
         " semantics/1.0(s\"a\")",
         {}},
        {"empty mandatory repetition",
         "<s> = <e>+ a; <e> = [b];",
         {"a"},
         8,
         1,
         8,
         " semantics/1.0(s(e)\"a\")",
         {}},
        {"one or more",
         "<s> = a+;",
         {"a", "a", "a"},
         0,
         1,
         1,
         " semantics/1.0(s\"a\"\"a\"\"a\")",
         {}},
        {"counted, 1", counted, {"a"}, 0, 0, 1, nullptr, {}},
        {"counted, 2", counted, {"a", "a"}, 0, 1, 1, " semantics/1.0(s\"a\"\"a\")", {}},
        {"counted, 3", counted, {"a", "a", "a"}, 0, 1, 0, " semantics/1.0(s\"a\"\"a\"\"a\")", {}},
        {"counted, 4", counted, {"a", "a", "a", "a"}, 0, 0, 0, nullptr, {}},
        // An exact count has no optional repetition to try again: the
        // parse goes back to the next alternative.
        {"exact count, then the next alternative",
         "<s> = a{2,2} b | a a c;",
         {"a", "a", "c"},
         0,
         1,
         0,
         " semantics/1.0(s\"a\"\"a\"\"c\")",
         {}},
        {"repeated group",
         "<s> = (a b)* c;",
         {"a", "b", "a", "b", "c"},
         8,
         1,
         8,
         " semantics/1.0(s\"a\"\"b\"\"a\"\"b\"\"c\")",
         {}},
        {"external, nested list used up",
         external,
         {"call", "contact"},
         8,
         1,
         8,
         " semantics/1.0(s\"call\"?)",
         {}},
        {"external, nested text",
         external,
         {"call", "contact"},
         8,
         1,
         8,
         " semantics/1.0(s\"call\"(name\"john\"))",
         {" semantics/1.0(name\"john\")"}},
        {"external, foreign nested text",
         external,
         {"call", "contact"},
         8,
         1,
         8,
         " semantics/1.0(s\"call\" other/1.0(name))",
         {" other/1.0(name)"}},
        {"prologue and group root",
         "format f; prologue {p}; root (<a> | <b>); <a> = x; <b> = y;",
         {"y"},
         8,
         1,
         8,
         " f{!{p}}!}(b\"y\")",
         {}},
    };
    for (const MatchCase& c : cases) {
        Opened g(grammar(c.rules), c.flags);
        ASSERT_EQ(g.rc, 0) << c.what;
        Parse p = parseWords(g.handle, c.words, c.nested);
        EXPECT_EQ(p.result, c.result) << c.what;
        EXPECT_EQ(p.more, c.more) << c.what;
        // Whether there is a text is checked apart from what it says, so a failed match that
        // returns an empty text does not pass as one that returns none.
        EXPECT_EQ(p.hasText, c.text != nullptr) << c.what;
        if (c.text) {
            EXPECT_EQ(p.text, c.text) << c.what;
        }
    }
}

TEST(LxgpMatchN, EmptyInput)
{
    // No words at all give more 0 under either flag, although the grammar does want a word. This
    // differs from a started sentence, which gives 1.
    for (int flags : {0, 8}) {
        Opened g(grammar("<s> = a;"), flags);
        ASSERT_EQ(g.rc, 0);
        Parse p = parseIds(g.handle, {}, {});
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.more, 0);
        EXPECT_FALSE(p.hasText);
        int more = -1;
        // Both results start with values the call must overwrite: a match that fails has to set
        // the text to null, not leave it alone.
        char* text = reinterpret_cast<char*>(1);
        EXPECT_EQ(lxgpMatchN(g.handle, nullptr, nullptr, &more, &text), 0);
        EXPECT_EQ(more, 0);
        EXPECT_EQ(text, nullptr);
    }
    // Numbers the grammar does not hold are no match.
    Opened g(grammar("<s> = a;"), 8);
    EXPECT_EQ(parseIds(g.handle, {0x7fffffff}, {}).result, 0);
    EXPECT_EQ(parseIds(g.handle, {-1}, {}).result, 0);
}

// ---- word lists

struct WordsCase {
    // The flags are sums of bits: 8 stops at the first parse, 1 ignores case and 2 reads "#" and
    // "*" as the words pound and star. So 9 is 8 + 1 and 10 is 8 + 2. With flag 2 an unknown text
    // of one character also ends the list: "call john % zzz" is parsed as "call john", while a
    // list that begins with "%" has no words left to match.
    const char* what;
    int flags;
    std::vector<const char*> words;
    int result;
    const char* text;
};

TEST(LxgpMatch, WordListsByText)
{
    const char* rules = "format f; <s> = call [pound | star] john;";
    const WordsCase cases[] = {
        {"plain", 8, {"call", "john"}, 1, " f(s\"call\"\"john\")"},
        {"empty texts skipped", 8, {"", "call", "", "john"}, 1, " f(s\"call\"\"john\")"},
        {"capital, no flag 1", 8, {"Call", "john"}, 0, nullptr},
        {"capital, flag 1", 9, {"Call", "JOHN"}, 1, " f(s\"call\"\"john\")"},
        {"'#' with flag 2", 10, {"call", "#", "john"}, 1, " f(s\"call\"\"pound\"\"john\")"},
        {"'*' with flag 2", 10, {"call", "*", "john"}, 1, " f(s\"call\"\"star\"\"john\")"},
        {"'#' without flag 2", 8, {"call", "#", "john"}, 0, nullptr},
        {"unknown one character ends the list",
         10,
         {"call", "john", "%", "zzz"},
         1,
         " f(s\"call\"\"john\")"},
        {"phrase beginning with one", 10, {"%", "call", "john"}, 0, nullptr},
        {"unknown word", 10, {"call", "jim"}, 0, nullptr},
    };
    for (const WordsCase& c : cases) {
        Opened g(grammar(rules), c.flags);
        ASSERT_EQ(g.rc, 0);
        int more = -1;
        char* text = nullptr;
        EXPECT_EQ(
            lxgpMatch(g.handle, static_cast<int>(c.words.size()), c.words.data(), &more, &text),
            c.result)
            << c.what;
        EXPECT_EQ(text != nullptr, c.text != nullptr) << c.what;
        if (text && c.text) {
            EXPECT_STREQ(text, c.text) << c.what;
        }
        // The caller frees the text with lxgpDelete. In the cases without a match the pointer is
        // null here, so the function has to accept null.
        lxgpDelete(text);
    }
    // "*" when the grammar has no "star": 0.
    Opened g(grammar("<s> = a;"), 10);
    const char* star[] = {"*"};
    int more = -1;
    char* text = nullptr;
    EXPECT_EQ(lxgpMatch(g.handle, 1, star, &more, &text), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(LxgpMatch, WordsAtADistanceOfNinePointers)
{
    // Records of nine pointers (36 bytes on the 32-bit wire), the word's
    // text in the sixth.
    struct Record {
        const char* slots[9];
    };
    Record records[3] = {};
    const char* words[] = {"call", "john", "now"};
    for (int i = 0; i < 3; ++i) {
        // The other slots hold a word the grammar does not know, so a wrong step between the words
        // makes the match fail instead of passing by chance.
        for (const char*& slot : records[i].slots)
            slot = "zzz";
        records[i].slots[5] = words[i];
    }
    // The upper half of the flags is the distance: 0x90004 >> 16 is 9 pointers. Flag 4 stands in
    // the lower half, and flag 8 is absent, which is why more is 0 and not 8 below.
    Opened g(grammar("format f; <s> = call john now;"), 0x90004);
    ASSERT_EQ(g.rc, 0);
    int more = -1;
    char* text = nullptr;
    // The list starts at the sixth slot of the first record. Nine pointers further on is the sixth
    // slot of the second record, whatever the size of a pointer.
    EXPECT_EQ(lxgpMatch(g.handle, 3, &records[0].slots[5], &more, &text), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, " f(s\"call\"\"john\"\"now\")");
    EXPECT_EQ(more, 0);
    lxgpDelete(text);
}

// ---- look-ups

TEST(LxgpFind, StringNumbersAndTheLanguage)
{
    std::string bytes = grammar("format f; language EnUs 1033; <s> = Call call <t>; <t> = x;");
    // Strings: "", f, EnUs, s, t, Call, call, x.
    for (int flags : {0, 1}) {
        Opened g(bytes, flags);
        ASSERT_EQ(g.rc, 0);
        EXPECT_EQ(lxgpFind(g.handle, "f"), 1);
        EXPECT_EQ(lxgpFind(g.handle, "t"), 4);
        // With flag 1 the case is ignored and the lowest number wins, so "call" finds "Call" at 5.
        // Without it only the exact spelling at 6 fits, and "CALL" fits nothing.
        EXPECT_EQ(lxgpFind(g.handle, "call"), flags ? 5 : 6);
        EXPECT_EQ(lxgpFind(g.handle, "CALL"), flags ? 5 : 0);
        EXPECT_EQ(lxgpFind(g.handle, "x"), 7);
        // 0 is the number of the empty string and also the answer for a text that is not found, so
        // a caller cannot tell the two apart.
        EXPECT_EQ(lxgpFind(g.handle, ""), 0);
        EXPECT_EQ(lxgpFind(g.handle, "y"), 0);
        EXPECT_EQ(lxgpFind(g.handle, nullptr), 0);
        const char* name = nullptr;
        EXPECT_EQ(lxgpLanguage(g.handle, &name), 1033);
        EXPECT_STREQ(name, "EnUs");
        EXPECT_EQ(lxgpBgHead(g.handle), g.bytes());
    }
    // Word 18 zero: the language is the string of word 13.
    Opened thirteen(withWord(withWord(bytes, 18, 0), 13, 3));
    ASSERT_EQ(thirteen.rc, 0);
    const char* name = nullptr;
    EXPECT_EQ(lxgpLanguage(thirteen.handle, &name), 1033);
    EXPECT_STREQ(name, "s");
    // Without a handle the name is cleared too; it still held "s" from the call before.
    EXPECT_EQ(lxgpLanguage(nullptr, &name), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(lxgpFind(nullptr, "x"), 0);
    EXPECT_EQ(lxgpBgHead(nullptr), nullptr);
}

// ---- a broken alternative

// The text of a parse is built by walking each item's alternative from its
// start, found by stepping back to a word with the top byte 0, 0x90 or
// 0x91.  A grammar whose alternative holds such a word after a repeated
// word makes the walk take the items of that word for the element after
// it: the items of a rule that was already done send its parent on over
// the next definitions and past the image.  Such a parse has no text; it
// never has another parse's text.
TEST(LxgpMatchN, AWordLikeAnAlternativeStartInsideAnAlternative)
{
    const char kRules[] = "<s> = (<c>)*; <c> = a+ {x} <d>{6,6}; <d> = b;";
    const std::vector<std::string> words = {"a", "b", "b", "b", "b", "b", "b"};
    std::string sound;
    {
        // The same grammar without the tag gives the text that a correct parse of these words must
        // have.
        Opened g(grammar("<s> = (<c>)*; <c> = a+ <d>{6,6}; <d> = b;"), 0);
        ASSERT_EQ(g.rc, 0);
        Parse p = parseWords(g.handle, words);
        ASSERT_EQ(p.result, 1);
        sound = p.text;
    }
    kado_tools::GrammarRules rules;
    kado_tools::BinaryGrammar encoded;
    std::string error;
    ASSERT_TRUE(kado_tools::ParseGrammarRules(kRules, rules, error)) << error;
    ASSERT_TRUE(kado_tools::EncodeGrammar(rules, encoded, error)) << error;
    // The tag {x} stands between the repeated word and <d>{6,6}, which is just where the
    // misleading word has to be.
    size_t tag = 0;
    for (size_t i = 0; i < encoded.tokens.size(); ++i)
        if (encoded.tokens[i] >> 28 == 0x5) tag = i;
    ASSERT_NE(tag, 0u);
    struct Case {
        const char* what;
        uint32_t token;
        bool lbg2;
    };
    const Case cases[] = {
        {"a word with the top byte 0", 0x00000078, true},
        {"a word with the top byte 0", 0x00000078, false},
        {"a rule header", 0x90000000, true},
        {"a group header", 0x91000000, false},
    };
    for (const Case& c : cases) {
        kado_tools::BinaryGrammar broken = encoded;
        // One token is exchanged for another, so the length, the string offsets and the rule
        // starts remain valid and the open accepts the image. The trouble only shows when the text
        // is built.
        broken.tokens[tag] = c.token;
        Opened g(kado_tools::BinaryGrammarImage(broken, c.lbg2), 0);
        ASSERT_EQ(g.rc, 0) << c.what;
        std::vector<int> ids;
        for (const std::string& w : words)
            ids.push_back(lxgpFind(g.handle, w.c_str()));
        Parse p = parseIds(g.handle, ids, {});
        // Two outcomes are allowed: the text of the sound grammar, or no text together with result
        // 0. Result 1 without a text fails the test, as does any other text.
        if (p.hasText)
            EXPECT_EQ(p.text, sound) << c.what << (c.lbg2 ? " (LBG2)" : " (LBG1)");
        else
            EXPECT_EQ(p.result, 0) << c.what;
    }
}

// ---- the step budget

class LxgpBudgetTest : public EngineLogTest {
protected:
    void TearDown() override
    {
        // The budget is a global, so the test's lowered value would otherwise stay in force for
        // the tests that run after it. Restoring it at tear-down also covers a test that an
        // assertion ends early.
        lxgpStepBudget = saved_;
        EngineLogTest::TearDown();
    }
    // Read when the fixture object is made, before the test body can change the budget.
    long saved_ = lxgpStepBudget;
};

TEST_F(LxgpBudgetTest, NestedOptionalRepetitionsGiveUp)
{
    // Every split of the a's between the repetitions is tried before the
    // missing b is known: exponential without the budget.
    Opened g(grammar("<s> = ((a*)*)* b;"), 8);
    ASSERT_EQ(g.rc, 0);
    std::vector<std::string> as(40, "a");
    Parse p = parseWords(g.handle, as);
    EXPECT_EQ(p.result, 0);
    // Forty a's are the start of a valid sentence, so a finished search would give more 1. Giving
    // up reports 0, even with flag 8.
    EXPECT_EQ(p.more, 0);
    EXPECT_FALSE(p.hasText);
    EXPECT_TRUE(g.h()->budgetReported);

    // A valid sentence stays far below the budget; the lowered budget
    // gives up on the same input, and the log has one line per handle.
    std::vector<std::string> sentence(10, "a");
    sentence.push_back("b");
    EXPECT_EQ(parseWords(g.handle, sentence).result, 1);
    lxgpStepBudget = 5000;
    // A new handle is needed, because the first one has already reported its give-up and would not
    // log again.
    Opened other(grammar("<s> = ((a*)*)* b;"), 0);
    for (int round = 0; round < 3; ++round) {
        p = parseWords(other.handle, as);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.more, 0);
    }
    int lines = 0;
    for (const std::string& line : texts())
        lines += line.find("lxgpMatchN: gave up after") != std::string::npos;
    // One line from the first handle and one from the second, although the second gave up three
    // times.
    EXPECT_EQ(lines, 2);
}

}  // namespace
