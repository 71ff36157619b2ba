// The translation of parse texts into ECMAScript programs: the texts of the
// two tag formats and any other, the errors of each translator, and the
// programs evaluated by Node.js where it is installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lxgp_fixture.h"
#include "lxgp.h"
#include "run_program.h"
#include "test_util.h"

namespace {
namespace lxgp_expand_test {

// The text is the program when the result is 1 and the error message when it is 0. The -1 stands
// until the call has returned.
struct Expanded {
    int result = -1;
    std::string text;
};

Expanded expand(const char* text)
{
    Expanded e;
    char* out = nullptr;
    e.result = lxgpExpand(text, &out);
    EXPECT_NE(out, nullptr);
    // The text is copied before the release below, so the returned value stays usable. A null
    // pointer is reported above and leaves the text empty.
    if (out) e.text = out;
    // Only the text of a successful call is released; an error message is just read.
    if (e.result == 1) lxgpDelete(out);
    return e;
}

Expanded expand(const std::string& text) { return expand(text.c_str()); }

// The value of the program as Node.js prints it (JSON of the value), or
// the reason it could not run; skipped (empty, node false) without Node.js.
class Node {
public:
    Node()
    {
        std::string output, error;
        // Node.js counts as installed when it can be started and ends with status 0.
        available = kado_tools::RunProgramCollect({"node", "--version"}, false, output, error) == 0;
    }

    // The program goes through a file, so its quotes and line ends need no escaping. Each call
    // overwrites the same two files, so one object must not be used by two calls at a time.
    std::string value(const std::string& program)
    {
        std::string path = dir_.file("program.js");
        kado_test::write_file(path, program);
        // Calling eval indirectly runs the program in the global scope, and its result is the
        // value of the last statement, such as func2();. The type in front tells the string "7"
        // from the number 7. JSON.stringify leaves out properties that are functions, so a rule's
        // _constructor does not show in the expected values.
        std::string script =
            "const fs = require('fs');\n"
            "const v = (0, eval)(fs.readFileSync(process.argv[2], 'utf8'));\n"
            "process.stdout.write(typeof v + ':' + JSON.stringify(v));\n";
        std::string runner = dir_.file("run.js");
        kado_test::write_file(runner, script);
        std::string output, error;
        int status = kado_tools::RunProgramCollect({"node", runner, path}, true, output, error);
        // A failed run comes back as text starting with status, which matches no expected value
        // and so shows the cause in the test's message.
        if (status != 0) return "status " + std::to_string(status) + ": " + output + error;
        return output;
    }

    bool available = false;

private:
    kado_test::TempDir dir_;
};

// The first line of the program expected for a plain ActionTags rule; the test that uses it spells
// out the rest.
const char kRulePreludeStart[] = "function Rule() { this.$value = undefined; }\n";

// An unknown format is no error: the result is 1 and the program returns the text itself. A text
// that holds double quotes is written between single quotes, the others between double quotes.
TEST(LxgpExpand, AnotherFormatIsWrappedInAFunction)
{
    struct Case {
        const char* text;
        const char* program;
    } cases[] = {
        {" other/1.0 (a\"b\")", "function func1() {\nreturn ' other/1.0 (a\"b\")'; };\nfunc1();\n"},
        {" plain text", "function func1() {\nreturn \" plain text\"; };\nfunc1();\n"},
        {"", "function func1() {\nreturn \"\"; };\nfunc1();\n"},
        // The prefixes are matched exactly, case and all.
        {" Semantics/1.0(a)", "function func1() {\nreturn \" Semantics/1.0(a)\"; };\nfunc1();\n"},
    };
    for (const Case& c : cases) {
        Expanded e = expand(c.text);
        EXPECT_EQ(e.result, 1) << c.text;
        EXPECT_EQ(e.text, c.program) << c.text;
    }
}

// The example of a root rule with a word, a sub-rule and a tag.
const char kExample[] = " semantics/1.0(root\"hello\"(name\"john\"){!{$.x=1}}!})";

// The inner rule closes first and becomes func1, the root becomes func2, and the last line calls
// the root. $$$ carries a rule's text to its caller: func1 leaves john there, and func2 appends it
// to hello, which makes hello john.
TEST(LxgpExpand, SemanticsExampleWritesOneFunctionPerRuleInnermostFirst)
{
    Expanded e = expand(kExample);
    ASSERT_EQ(e.result, 1) << e.text;
    EXPECT_EQ(e.text,
              "var $$$;\n"
              "function func1() {\nvar $ = new Object ();\n"
              "var _text = \"john\";\n"
              "$ = _text;\n"
              "$$$ = new Object(); $$$.text = _text; return $;\n}\n"
              "function func2() {\nvar $ = new Object ();\n"
              "var _text = \"hello\";\n"
              "var $$ = func1();\n"
              "var $name = $$; var $name$ = $$$;\n"
              "_text += \" \" + $$$.text;\n"
              "$.x=1;\n"
              "$$$ = new Object(); $$$.text = _text; return $;\n}\n"
              "func2();\n");
}

TEST(LxgpExpand, SemanticsRulesWithoutWordsTagsOrNames)
{
    // A rule without words: the empty text; a sub-rule named "<...": no
    // variables of its name; a tag before the first rule: a statement at
    // once.
    Expanded e = expand(" semantics/1.0{!{var g=2}}!}(top(<inner>{!{$.v=g}}!})\"w\")");
    ASSERT_EQ(e.result, 1) << e.text;
    // Searching backwards from position 0 can match only at the very start, so this checks how the
    // program begins: the early tag's statement stands before the first function.
    EXPECT_EQ(e.text.rfind("var $$$;\nvar g=2;\nfunction func1() {\n", 0), 0u) << e.text;
    EXPECT_TRUE(kado_test::contains(e.text, "$.v=g;\nvar _text = \"\";\n$$$ = new Object();"));
    EXPECT_FALSE(kado_test::contains(e.text, "var $<inner>"));
    EXPECT_TRUE(kado_test::contains(e.text,
                                    "var $$ = func1();\nvar _text = $$$.text;\n"
                                    "_text += \" \" + \"w\";\n$ = _text;\n"));
    // The call of the outermost function is nine characters long with its line end, and it must
    // close the program.
    EXPECT_EQ(e.text.substr(e.text.size() - 9), "func2();\n");
    // A "{" that does not open a tag belongs to a rule name.
    e = expand(" semantics/1.0(a{b\"x\")");
    ASSERT_EQ(e.result, 1);
    EXPECT_TRUE(kado_test::contains(e.text, "function func1()"));
}

// The same fault can have a different message in each format: a root that is never closed after
// its word gives Missing final ) in one and Invalid parse - truncated? in the other. A changed
// message must be changed here too, as they are compared whole.
TEST(LxgpExpand, ErrorsOfBothFormats)
{
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {" semantics/1.0(root\"a\"", "Missing final )"},
        {" semantics/1.0(a)\"b\"", "Missing final )"},
        {" semantics/1.0", "Missing final )"},
        {" semantics/1.0\"a\"\"b\"", "Missing final )"},
        {" semantics/1.0(root", "No rulename terminator"},
        {" semantics/1.0(root\"abc", "Missing closing \""},
        {" semantics/1.0(root{!{$.x=1}}", "Missing closing }}!}"},
        {" semantics/1.0(root)x", "Missing (){\""},
        {" semantics/1.0(root){x", "Missing (){\""},
        {" semantics/1.0)", "Missing (){\""},
        {" semantics/1.0(a))", "Missing (){\""},
        // One item left that is no closed rule.
        {" semantics/1.0\"a\"", "Missing final )"},
        {" ECMAScript-ActionTags/1.0(root\"a\"", "Invalid parse - truncated?"},
        {" ECMAScript-ActionTags/1.0(root", "No rulename terminator"},
        {" ECMAScript-ActionTags/1.0(root\"a", "Missing closing \""},
        {" ECMAScript-ActionTags/1.0(r{!{x", "Missing closing }}!}"},
        {" ECMAScript-ActionTags/1.0(r\"a\"{x)",
         "Invalid parse - unexpected separator - expected ( ) {!{ \""},
        {" ECMAScript-ActionTags/1.0(r)x",
         "Invalid parse - unexpected separator - expected ( ) {!{ \""},
        {" ECMAScript-ActionTags/1.0)",
         "Invalid parse - unexpected separator - expected ( ) {!{ \""},
        {" ECMAScript-ActionTags/1.0(r\"a\"{",
         "Invalid parse - unexpected separator - expected ( ) {!{ \""},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ(lxgpExpand(c.text, &out), 0) << c.text;
        // The message must be there even though the call failed.
        ASSERT_NE(out, nullptr) << c.text;
        EXPECT_STREQ(out, c.message) << c.text;
    }
}

TEST(LxgpExpand, ActionTagsRulesAndTheBraceBeforeAClose)
{
    // "{" directly before ")" reads as ")".
    Expanded braced = expand(" ECMAScript-ActionTags/1.0(r\"a\"{)");
    // The plain text is the reference: the variant with the brace must give the same program, and
    // that program is then compared in full.
    Expanded plain = expand(" ECMAScript-ActionTags/1.0(r\"a\")");
    ASSERT_EQ(braced.result, 1) << braced.text;
    EXPECT_EQ(braced.text, plain.text);
    // The loop over the properties names toString and valueOf because functions assigned to a
    // prototype are enumerated too. A rule without other properties falls through to its $value,
    // here the string a, while one whose tag has set a property returns the whole object.
    EXPECT_EQ(plain.text, std::string(kRulePreludeStart) +
                              "Rule.prototype.toString = function() { return "
                              "this.$value.toString(); };\n"
                              "Rule.prototype.valueOf = function() { return "
                              "this.$value.valueOf(); };\n"
                              "var $r = new Rule();\n$r._constructor = function() {\n"
                              "var _value = \"a\";\n"
                              "if (this.$value==undefined) this.$value = _value;\n"
                              "for ( var prop in this )\n"
                              " if ( prop != '$value' && prop != '$tts' && prop != "
                              "'_constructor'   && prop != 'toString' && prop != 'valueOf' )\n"
                              "  return this;\n"
                              "if ( typeof(this.$value) == 'boolean' ) return this.$value;\n"
                              "else return String(this.$value);\n};\n$r._constructor();\n");
    // A nested rule hands its value to the level below.
    Expanded nested = expand(" ECMAScript-ActionTags/1.0(r\"a\"(s)\"b\")");
    ASSERT_EQ(nested.result, 1);
    // The rule s has no words, so its value is the empty string. It is still joined with a space,
    // so the outer value becomes a, two spaces and b.
    EXPECT_TRUE(kado_test::contains(nested.text,
                                    "if (this.$value==undefined) this.$value = \"\";\n"
                                    "};\n$s._constructor();\nvar $ = $s;\n_value += ' ' + $;\n"
                                    "_value += ' ' + \"b\";\n"));
    // Words at the top level assign the top level's value.
    Expanded top = expand(" ECMAScript-ActionTags/1.0\"x\"\"y\"");
    ASSERT_EQ(top.result, 1);
    // Outside any rule the words are joined in a plain variable, here giving x y.
    EXPECT_TRUE(kado_test::contains(top.text, "var _value = \"x\";\n_value += ' ' + \"y\";\n"));
}

TEST(LxgpExpand, ProgramsEvaluateInNode)
{
    Node node;
    if (!node.available) GTEST_SKIP() << "node is not installed: the programs are not evaluated";
    // In the case with two ActionTags tags, s sets its value to 7, so r joins a and 7 into the
    // text a 7, while $s + 1 adds numbers through valueOf and gives 8. In the case that reads
    // $$$.text, the root's tag still sees the inner rule's b c, because the root replaces $$$ only
    // at its end.
    struct Case {
        std::string text;
        std::string value;
    } cases[] = {
        {kExample, "object:{\"x\":1}"},
        {" semantics/1.0(root\"call\"(person\"john\")\"now\"{!{$.who=$person; $.t=_text}}!})",
         "object:{\"who\":\"john\",\"t\":\"call john now\"}"},
        {" semantics/1.0(root\"a\"(<x>\"b\"\"c\"){!{$.m=$$$.text}}!})", "object:{\"m\":\"b c\"}"},
        {" semantics/1.0(root\"just\"\"words\")", "string:\"just words\""},
        {" ECMAScript-ActionTags/1.0(r\"a\"(s\"b\")\"c\")", "string:\"a b c\""},
        {" ECMAScript-ActionTags/1.0(r\"a\"(s\"b\"{!{this.$value = 7}}!}){!{this.n = $s + 1}}!})",
         "object:{\"$value\":\"a 7\",\"n\":8}"},
        {" ECMAScript-ActionTags/1.0(r{!{this.$value = true}}!})", "boolean:true"},
        {" other text", "string:\" other text\""},
        {" say \"hi\"", "string:\" say \\\"hi\\\"\""},
    };
    for (const Case& c : cases) {
        Expanded e = expand(c.text);
        // Without a program there is nothing to evaluate, so a failed expansion ends the test with
        // its message.
        ASSERT_EQ(e.result, 1) << c.text << ": " << e.text;
        EXPECT_EQ(node.value(e.text), c.value) << c.text << "\n" << e.text;
    }
}

// Here the parse text comes from the matcher and not from a literal, so the test fails if the
// matcher writes a form that the translator cannot read.
TEST(LxgpExpand, TheMatchersParseTextExpands)
{
    using namespace lxgp_test;
    Opened g(
        grammar("format semantics/1.0;\n"
                "<call> = call <person> {$.who = $person};\n"
                "<person> = john | mary;\n"));
    ASSERT_EQ(g.rc, 0);
    Parse p = parseWords(g.handle, {"call", "mary"});
    // The text is used only once the parse is known to have one.
    ASSERT_TRUE(p.hasText);
    Expanded e = expand(p.text);
    ASSERT_EQ(e.result, 1) << p.text << ": " << e.text;
    Node node;
    // The skip comes last, so the match and the expansion are checked even where Node.js is
    // absent.
    if (!node.available) GTEST_SKIP() << "node is not installed: the program is not evaluated";
    // The sub-rule's word mary reaches the tag as $person, the variable named after the rule.
    EXPECT_EQ(node.value(e.text), "object:{\"who\":\"mary\"}") << p.text << "\n" << e.text;
}

}  // namespace lxgp_expand_test
}  // namespace
