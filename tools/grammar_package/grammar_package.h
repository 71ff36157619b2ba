// Grammar packages written by the project: binary grammars ("LBG1" and
// "LBG2") from a small rule description, and "PKG1" packages of any
// members.
//
// The rule description, statements ended by ';', comments "//" and "/* */":
//   format semantics/1.0;        the tag-format name (default semantics/1.0)
//   language EnUs [NUMBER];      the language's name and number (header word 9)
//   root <name>;                 the root rule (default the first rule), or
//   root ( alternatives );       a group of alternatives as the root
//   prologue {tag} ...;          tags before the definitions
//   trailer N;                   2N words after the grammar's tokens
//   <name> = alternatives;       a rule
// Alternatives are sequences separated by '|'; the elements of a sequence:
//   word  "quoted word"          a word
//   <name>                       a reference to a rule
//   @name                        an external reference (a nested grammar)
//   {text}                       a semantic tag
//   ( alternatives )             a group
//   [ alternatives ]             optional: a group, or the one element
// and after a word, a reference or a group, without a blank, a repeat:
//   ?  optional   *  zero or more   +  one or more   {MIN,MAX}  counted.
//
// The binary grammar: a header of 20 little-endian words (1 the token
// array's offset 80, 2 the mark, 3 the token count T, 5 the string area's
// bytes, 6 the string count N, 7 the root, 9 the language number, 10 the
// rule count, 11 the group count, 12 the tag-format name, 13 and 18 the
// language name, 17 the trailer's pairs P, 0 the grammar's bytes), the
// tokens, the strings (string 0 is the empty string; then the tag-format
// name, the language, the rule names in order, the rest as met), padded to
// four bytes, and for "LBG2" the tables: string offsets, rule starts, group
// starts and the start sequence.
//
// Not linked into the product: the tools and the tests use it.
#ifndef KADO_TOOLS_GRAMMAR_PACKAGE_H
#define KADO_TOOLS_GRAMMAR_PACKAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace kado_tools {

struct GrammarElement {
    enum Kind { kWord, kRule, kGroup, kExternal, kTag };
    Kind kind = kWord;
    std::string text;  // spelling, rule name, external name or tag text
    int group = -1;    // kGroup: the group's index
    // 0 once, 1 optional, 2 zero or more, 3 one or more, 4 counted.
    int repeat = 0;
    int32_t min = 0, max = 0;  // counted
};

using GrammarAlternative = std::vector<GrammarElement>;
using GrammarBody = std::vector<GrammarAlternative>;

struct GrammarRule {
    std::string name;
    GrammarBody body;
};

struct GrammarRules {
    std::string format = "semantics/1.0";
    std::string language;
    int32_t language_number = 0;
    std::string root;  // the root rule; empty with a root group
    int root_group = -1;
    std::vector<std::string> prologue;  // tag texts
    int32_t trailer_pairs = 0;
    std::vector<GrammarRule> rules;
    std::vector<GrammarBody> groups;
};

// The rule description read into rules; false with the reason in error.
bool ParseGrammarRules(std::string const& text, GrammarRules& rules, std::string& error);

// A binary grammar's pieces as the writer lays them out.
struct BinaryGrammar {
    std::vector<uint32_t> header;  // 20 words
    std::vector<uint32_t> tokens;
    std::vector<std::string> strings;
    // The tables that "LBG2" stores.
    std::vector<uint32_t> string_offsets, rule_starts, group_starts, start_sequence;
};

// The rules encoded; false with the reason (an undefined rule, a rule
// defined twice, an empty alternative, a number beyond 24 bits) in error.
bool EncodeGrammar(GrammarRules const& rules, BinaryGrammar& grammar, std::string& error);

// The image of an encoded grammar, "LBG2" with its tables or "LBG1".
std::string BinaryGrammarImage(BinaryGrammar const& grammar, bool lbg2);

// The rule description straight to an image.
bool WriteBinaryGrammar(std::string const& description, bool lbg2, std::string& image,
                        std::string& error);

struct PackageMember {
    std::string name;  // at most three characters
    std::string bytes;
};

// A "PKG1" package of the members in order; false with the reason in error
// (a bad name, a package too large).
bool WritePackage(std::vector<PackageMember> const& members, std::string& image,
                  std::string& error);

// The quoted form of a word for the rule description.
std::string QuoteGrammarWord(std::string const& word);

// Rules named root that accept any sequence of one or more of words.
GrammarRules WordSequenceRules(std::string const& root, std::vector<std::string> const& words,
                               std::string const& language);

// The grammar package of a compiled graph image: "bgf" the binary grammar
// ("LBG2") of rules, "fsm" the image; false with the reason in error.
bool GraphGrammarPackage(GrammarRules const& rules, std::string const& image, std::string& package,
                         std::string& error);

}  // namespace kado_tools

#endif
