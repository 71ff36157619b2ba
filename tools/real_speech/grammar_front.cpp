/*
 * Turns grammars, written as JSGF or FSG text or given as a bare word list, into a graph of word
 * arcs and then into the text a separate grammar compiler reads. JSGF passes through a tokenizer
 * and a recursive parser into a tree of expansions per rule; from there it is either expanded into
 * a WordGraph or kept as rules for a binary grammar. The compiler input gives each phone in use a
 * unit number, writes the pronunciations in those units and renumbers the graph's states so that
 * null edges run upwards. The last functions run the compiler on files in a directory and wrap the
 * resulting image in a package. Functions that can fail return false with the reason in error, and
 * their output may then be partly filled.
 */
#include "grammar_front.h"

#include "model_files.h"
#include "run_program.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kado_tools {

namespace {

// ---- JSGF

// Expanded grammars larger than this are refused (rules referring to each
// other twice over grow exponentially).
constexpr size_t kMaxExpandedArcs = 200000;

// line is where the token starts, so that the parser can name it in its messages. A default token
// is kEnd, the kind that closes the list.
struct Token {
    enum Kind { kWord, kRule, kSymbol, kEnd } kind = kEnd;
    std::string text;
    int line = 0;
};

// These four characters are the punctuation the parser acts on; each becomes a token of its own
// even without blanks around it, so "a|b" gives three tokens.
bool IsSymbol(char c) { return std::strchr("=|[];", c) != nullptr; }
// Characters of JSGF syntax that this reader does not take. They also end a word, so "yes*" is
// refused at the star instead of becoming a word with a star in it.
bool IsRefused(char c) { return std::strchr("()*+/{}\"\\", c) != nullptr; }

// The order of the branches matters: comments are tried before the refused characters because '/'
// is one of those, and a lone '/' must still be reported. On success the list ends in exactly one
// kEnd token, on which the parser's peek() and next() rely.
bool Tokenize(std::string const& text, std::vector<Token>& tokens, std::string& error)
{
    int line = 1;
    size_t i = 0;
    auto fail = [&](std::string const& why) {
        error = "JSGF line " + std::to_string(line) + ": " + why;
        return false;
    };
    while (i < text.size()) {
        char const c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (text.compare(i, 2, "//") == 0) {
            // The newline itself is left in place, so that the branch for '\n' counts the line.
            i = text.find('\n', i);
            if (i == std::string::npos) i = text.size();
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t const end = text.find("*/", i + 2);
            if (end == std::string::npos) return fail("comment without an end");
            // Newlines inside the comment are skipped along with it, so they are counted here;
            // otherwise later messages would name too low a line.
            line += int(std::count(text.begin() + std::ptrdiff_t(i),
                                   text.begin() + std::ptrdiff_t(end), '\n'));
            i = end + 2;
        } else if (c == '<') {
            // The search for '>' may run on into the next rule when one is missing: "<a = b; <c> =
            // d" yields the name "a = b; <c". The test for blanks, '<' and ';' in the name catches
            // that.
            size_t const end = text.find('>', i);
            if (end == std::string::npos) return fail("rule name without '>'");
            std::string const name = text.substr(i + 1, end - i - 1);
            if (name.empty() || name.find_first_of(" \t\r\n<;") != std::string::npos)
                return fail("bad rule name <" + name + ">");
            tokens.push_back(Token{Token::kRule, name, line});
            i = end + 1;
        } else if (IsSymbol(c)) {
            tokens.push_back(Token{Token::kSymbol, std::string(1, c), line});
            ++i;
        } else if (IsRefused(c)) {
            return fail(std::string("'") + c +
                        "' (groups, repeats, weights, tags and quoted tokens) is not supported");
        } else {
            size_t j = i;
            // The character at i has failed the same tests in the branches above, so j moves at
            // least one place and the outer loop cannot stall.
            while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) &&
                   !IsSymbol(text[j]) && !IsRefused(text[j]) && text[j] != '<')
                ++j;
            tokens.push_back(Token{Token::kWord, text.substr(i, j - i), line});
            i = j;
        }
    }
    tokens.push_back(Token{Token::kEnd, "", line});
    return true;
}

// One node of a rule's tree. kWord and kRule use text; the other kinds use parts. kOptional holds
// exactly one part, a kAlternatives node, whose parts are kSequence nodes. The parser leaves no
// sequence and no list of alternatives empty, so their parts can be indexed without a test. A
// vector of the type inside itself needs C++17.
struct Expansion {
    enum Kind { kWord, kRule, kOptional, kSequence, kAlternatives } kind = kWord;
    std::string text;
    std::vector<Expansion> parts;
};

// The body is a kAlternatives node even when the rule has a single alternative.
struct Rule {
    bool is_public = false;
    Expansion body;
    int line = 0;
};

// Recursive descent with one token of lookahead: alternatives() calls sequence(), which calls
// alternatives() again for what stands in brackets. The parser keeps a reference to the tokens,
// which must outlive it and end in kEnd.
class JsgfParser {
public:
    JsgfParser(std::vector<Token> const& tokens) : tokensM(tokens) {}

    // Reads the optional header, the grammar statement and then rules up to the end. References to
    // rules are not looked up here, so a rule may be used before its definition. publics keeps the
    // order of definition, while the map sorts by name.
    bool parse(std::map<std::string, Rule>& rules, std::vector<std::string>& publics,
               std::string& error)
    {
        errorM = &error;
        // "#JSGF V1.0 [encoding [locale]];"
        if (peek().kind == Token::kWord && peek().text.compare(0, 5, "#JSGF") == 0) {
            // The version, encoding and locale are skipped unread. The loop ends at the first
            // token that is not a word, and the kEnd token is one, so a header without ';' fails
            // in expect().
            while (peek().kind == Token::kWord)
                next();
            if (!expect(";")) return false;
        }
        if (!(peek().kind == Token::kWord && peek().text == "grammar"))
            return fail("expected \"grammar NAME;\"");
        next();
        if (peek().kind != Token::kWord) return fail("expected the grammar's name");
        // The grammar's name has to be there but is not kept.
        next();
        if (!expect(";")) return false;
        while (peek().kind != Token::kEnd) {
            Rule rule;
            rule.line = peek().line;
            if (peek().kind == Token::kWord && peek().text == "public") {
                rule.is_public = true;
                next();
            }
            if (peek().kind == Token::kWord && peek().text == "import")
                return fail("imports are not supported");
            if (peek().kind != Token::kRule) return fail("expected a rule definition");
            std::string const name = next().text;
            if (!expect("=")) return false;
            if (!alternatives(rule.body, 0)) return false;
            if (!expect(";")) return false;
            // A second definition is refused, since storing it would replace the first without a
            // word and list a public name twice.
            if (rules.count(name)) return fail("rule <" + name + "> defined twice");
            if (rule.is_public) publics.push_back(name);
            rules[name] = rule;
        }
        return true;
    }

private:
    Token const& peek() const { return tokensM[atM]; }
    // Returns the token it steps over, but stays on the last one. Since that is kEnd, peek()
    // remains in range however often next() is called.
    Token const& next() { return tokensM[atM < tokensM.size() - 1 ? atM++ : atM]; }
    bool fail(std::string const& why)
    {
        *errorM = "JSGF line " + std::to_string(peek().line) + ": " + why;
        return false;
    }
    bool expect(char const* symbol)
    {
        if (peek().kind != Token::kSymbol || peek().text != symbol)
            return fail(std::string("expected '") + symbol + "'");
        next();
        return true;
    }
    bool alternatives(Expansion& out, int depth)
    {
        // Each bracket costs two nested calls, so this bounds the stack a hostile or damaged text
        // such as thousands of '[' could use.
        if (depth > 100) return fail("optional parts nested too deep");
        out.kind = Expansion::kAlternatives;
        for (;;) {
            out.parts.emplace_back();
            // The sequence is parsed straight into the new element. Deeper calls add only to that
            // element's own parts, so the reference from back() stays valid while it is filled.
            if (!sequence(out.parts.back(), depth)) return false;
            if (!(peek().kind == Token::kSymbol && peek().text == "|")) return true;
            next();
        }
    }
    // Collects words, rule names and bracketed parts until a token that is none of these, and
    // leaves that token to the caller: alternatives() looks for '|', while parse() and the bracket
    // branch expect their own closing symbol.
    bool sequence(Expansion& out, int depth)
    {
        out.kind = Expansion::kSequence;
        for (;;) {
            Token const& t = peek();
            if (t.kind == Token::kWord) {
                // A statement's keyword within a body mostly means that the rule before lacks its
                // ';', as in "<a> = yes public <b> = no;". The price is that these three words
                // cannot be spoken words of a JSGF grammar.
                if (t.text == "public" || t.text == "import" || t.text == "grammar")
                    return fail("'" + t.text + "' inside a rule (missing ';'?)");
                out.parts.push_back(Expansion{Expansion::kWord, next().text, {}});
            } else if (t.kind == Token::kRule) {
                out.parts.push_back(Expansion{Expansion::kRule, next().text, {}});
            } else if (t.kind == Token::kSymbol && t.text == "[") {
                next();
                // The one empty part is the slot that the alternatives in the brackets are parsed
                // into; depth grows only here.
                Expansion optional{Expansion::kOptional, "", {Expansion()}};
                if (!alternatives(optional.parts[0], depth + 1)) return false;
                if (!expect("]")) return false;
                out.parts.push_back(optional);
            } else {
                break;
            }
        }
        // Refuses "a | | b", "[]" and "<x> = ;". The graph builder and BinaryBody count on this.
        if (out.parts.empty()) return fail("empty expansion");
        return true;
    }

    std::vector<Token> const& tokensM;
    size_t atM = 0;
    std::string* errorM = nullptr;
};

// Lays rule trees out as arcs between states. Each reference to a rule is replaced by a fresh copy
// of its body, so the graph has no rules left, and a rule used in two places gets separate inner
// states.
class GraphBuilder {
public:
    GraphBuilder(std::map<std::string, Rule> const& rules, WordGraph& graph)
        : rulesM(rules), graphM(graph)
    {}
    int32_t state() { return graphM.states++; }
    // Adds every way of saying e as paths from state from to state to. Parts share these end
    // states wherever they can, and only a sequence makes new ones. After a failure the graph and
    // activeM are left half done, so the builder is not to be used further.
    bool expand(Expansion const& e, int32_t from, int32_t to, std::string& error)
    {
        // Each call adds at most one arc of its own before it recurses, so testing on entry stops
        // the growth just past the limit.
        if (graphM.arcs.size() > kMaxExpandedArcs) {
            error = "JSGF: the grammar grows beyond " + std::to_string(kMaxExpandedArcs) +
                    " arcs when its rules are expanded";
            return false;
        }
        switch (e.kind) {
            case Expansion::kWord:
                graphM.arcs.push_back(WordArc{from, to, e.text, 0.0f});
                break;
            case Expansion::kRule: {
                auto const it = rulesM.find(e.text);
                if (it == rulesM.end()) {
                    error = "JSGF: rule <" + e.text + "> is not defined";
                    return false;
                }
                // activeM holds the rules being expanded at this moment, outermost first. Only a
                // rule inside itself is refused; "<a> <a>" passes, since the first use is popped
                // before the second begins. Without the test a recursive rule would expand without
                // end.
                if (std::find(activeM.begin(), activeM.end(), e.text) != activeM.end()) {
                    error = "JSGF: rule <" + e.text + "> refers to itself (recursion)";
                    return false;
                }
                activeM.push_back(e.text);
                if (!expand(it->second.body, from, to, error)) return false;
                activeM.pop_back();
                break;
            }
            case Expansion::kOptional:
                // The null arc is the way past the optional part; the part itself runs beside it
                // between the same two states.
                graphM.arcs.push_back(WordArc{from, to, "", 0.0f});
                return expand(e.parts[0], from, to, error);
            case Expansion::kSequence: {
                // Chains the parts through new states, the last one ending in to. With from 0, to
                // 1 and two states made so far, "a b c" becomes 0 -a-> 2, 2 -b-> 3, 3 -c-> 1.
                int32_t at = from;
                for (size_t i = 0; i < e.parts.size(); ++i) {
                    int32_t const next = i + 1 == e.parts.size() ? to : state();
                    if (!expand(e.parts[i], at, next, error)) return false;
                    at = next;
                }
                break;
            }
            case Expansion::kAlternatives:
                for (Expansion const& part : e.parts)
                    if (!expand(part, from, to, error)) return false;
                break;
        }
        return true;
    }

private:
    std::map<std::string, Rule> const& rulesM;
    WordGraph& graphM;
    std::vector<std::string> activeM;
};

bool ParseRules(std::string const& text, std::map<std::string, Rule>& rules,
                std::vector<std::string>& publics, std::string& error)
{
    std::vector<Token> tokens;
    if (!Tokenize(text, tokens, error)) return false;
    // The parser refers to the local tokens but copies names and words out of them, so the rules
    // do not depend on the list once this returns.
    return JsgfParser(tokens).parse(rules, publics, error);
}

// The rules of a grammar, which needs a public rule.
bool ParseGrammar(std::string const& text, std::map<std::string, Rule>& rules,
                  std::vector<std::string>& publics, std::string& error)
{
    if (!ParseRules(text, rules, publics, error)) return false;
    if (publics.empty()) {
        error = "JSGF: the grammar has no public rule";
        return false;
    }
    return true;
}

// JSGF alternatives as the alternatives of a binary grammar's body; an
// optional part is its one word or reference made optional, or an optional
// group.
GrammarBody BinaryBody(Expansion const& alternatives, GrammarRules& rules)
{
    GrammarBody body;
    for (Expansion const& sequence : alternatives.parts) {
        GrammarAlternative alternative;
        for (Expansion const& part : sequence.parts) {
            GrammarElement e;
            if (part.kind == Expansion::kWord || part.kind == Expansion::kRule) {
                e.kind =
                    part.kind == Expansion::kWord ? GrammarElement::kWord : GrammarElement::kRule;
                e.text = part.text;
            } else {
                // Only kOptional is left here, because sequence() makes no other kinds. "[a]" has
                // one alternative with one plain part and becomes the word with repeat 1; "[a |
                // b]", "[a b]" and "[[a]]" need a group.
                Expansion const& inner = part.parts[0];
                bool const single = inner.parts.size() == 1 && inner.parts[0].parts.size() == 1 &&
                                    inner.parts[0].parts[0].kind != Expansion::kOptional;
                if (single) {
                    Expansion const& only = inner.parts[0].parts[0];
                    e.kind = only.kind == Expansion::kWord ? GrammarElement::kWord
                                                           : GrammarElement::kRule;
                    e.text = only.text;
                } else {
                    GrammarBody group = BinaryBody(inner, rules);
                    e.kind = GrammarElement::kGroup;
                    // The index is taken after the recursive call, which may itself have appended
                    // the groups nested in this one. Inner groups thus come before the group that
                    // uses them.
                    e.group = int(rules.groups.size());
                    rules.groups.push_back(group);
                }
                e.repeat = 1;
            }
            alternative.push_back(e);
        }
        body.push_back(alternative);
    }
    return body;
}

// ---- compiler input

bool WriteFile(std::string const& path, std::string const& text)
{
    // Binary mode keeps the bytes as given, without translated line ends.
    std::ofstream out(path, std::ios::binary);
    out << text;
    // The flush brings a failed write to light before the result is returned; a file that could
    // not be opened also ends up as false here.
    return bool(out.flush());
}

// Works byte by byte. The cast is needed because tolower is undefined for negative values, which
// char can have for bytes above 127.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool ParseJsgf(std::string const& text, WordGraph& graph, std::string& error)
{
    std::map<std::string, Rule> rules;
    std::vector<std::string> publics;
    if (!ParseGrammar(text, rules, publics, error)) return false;
    graph = WordGraph();
    GraphBuilder builder(rules, graph);
    // The start becomes state 0 and the common final state 1; the states inside sequences count on
    // from 2.
    int32_t const start = builder.state(), final = builder.state();
    graph.start = start;
    graph.finals = {final};
    // All public rules run in parallel between the same two states, so an utterance may match
    // whichever of them it likes. Going through a kRule node also puts the public rule on the
    // builder's stack, so that a rule reaching back to it is found.
    for (std::string const& name : publics)
        if (!builder.expand(Expansion{Expansion::kRule, name, {}}, start, final, error))
            return false;
    return true;
}

// Keeps the rules apart instead of expanding them: references stay names, and the builder's limit
// on arcs plays no part. All rules are passed on, public or not, in the order of their names.
bool JsgfGrammarRules(std::string const& text, std::string const& language, GrammarRules& out,
                      std::string& error)
{
    std::map<std::string, Rule> rules;
    std::vector<std::string> publics;
    if (!ParseGrammar(text, rules, publics, error)) return false;
    out = GrammarRules();
    out.language = language;
    for (auto const& rule : rules)
        out.rules.push_back(GrammarRule{rule.first, BinaryBody(rule.second.body, out)});
    // A single public rule is the root by name. With several, the root is a group made here, with
    // one alternative per public rule that holds just a reference to it.
    if (publics.size() == 1) {
        out.root = publics[0];
    } else {
        GrammarBody root;
        for (std::string const& name : publics) {
            GrammarElement e;
            e.kind = GrammarElement::kRule;
            e.text = name;
            root.push_back({e});
        }
        out.root_group = int(out.groups.size());
        out.groups.push_back(root);
    }
    return true;
}

// Needs no public rule, unlike the two functions above, so a file of helper rules will do.
bool JsgfRuleWords(std::string const& text, std::string const& name,
                   std::vector<std::string>& words, std::string& error)
{
    std::map<std::string, Rule> rules;
    std::vector<std::string> publics;
    if (!ParseRules(text, rules, publics, error)) return false;
    auto const it = rules.find(name);
    if (it == rules.end()) {
        error = "JSGF: no rule <" + name + ">";
        return false;
    }
    Expansion const& body = it->second.body;
    words.clear();
    if (body.parts.size() == 1)
        for (Expansion const& part : body.parts[0].parts)
            if (part.kind == Expansion::kWord) words.push_back(part.text);
    // Comparing the counts finds parts that are not words: "a [b]" has two parts but gives one
    // word. The number of alternatives is tested first, and a rule with more than one is refused.
    // On success words holds at least one word.
    if (body.parts.size() != 1 || words.size() != body.parts[0].parts.size()) {
        error = "JSGF: rule <" + name + "> is not a plain sequence of words";
        return false;
    }
    return true;
}

// Reads line by line: FSG_BEGIN first, then the state count, then start, final and transitions in
// whatever order, then FSG_END. The count must come early because state numbers are checked
// against it as they are read. A statement that is repeated where it may stand once fails its
// condition and falls through to the last branch.
bool ParseFsg(std::string const& text, WordGraph& graph, std::string& error)
{
    graph = WordGraph();
    std::istringstream in(text);
    std::string line;
    int n = 0;
    bool begun = false, ended = false, sized = false;
    int32_t start = -1, final = -1;
    auto fail = [&](std::string const& why) {
        error = "FSG line " + std::to_string(n) + ": " + why;
        return false;
    };
    // Accepts a whole field that is a number from 0 to states - 1. errno is cleared first because
    // strtol sets it on overflow but does not reset it.
    auto state = [&](std::string const& s, int32_t& v) {
        char* end = nullptr;
        errno = 0;
        long const value = std::strtol(s.c_str(), &end, 10);
        if (errno || end == s.c_str() || *end || value < 0 || value >= graph.states) return false;
        v = int32_t(value);
        return true;
    };
    while (std::getline(in, line)) {
        ++n;
        std::istringstream fields(line);
        std::vector<std::string> t;
        std::string field;
        while (fields >> field)
            t.push_back(field);
        // A comment takes a whole line; a '#' later in a line is part of a field.
        if (t.empty() || t[0][0] == '#') continue;
        std::string const& k = t[0];
        if (ended) return fail("text after FSG_END");
        if (!begun) {
            if (k != "FSG_BEGIN" || t.size() > 2) return fail("expected \"FSG_BEGIN [NAME]\"");
            begun = true;
        } else if ((k == "NUM_STATES" || k == "N") && t.size() == 2 && !sized) {
            char* end = nullptr;
            long const v = std::strtol(t[1].c_str(), &end, 10);
            // No look at errno is needed here: an overflowing number comes back as the largest or
            // smallest long, which the range refuses.
            if (end == t[1].c_str() || *end || v <= 0 || v > 1000000)
                return fail("bad state count " + t[1]);
            graph.states = int32_t(v);
            sized = true;
        } else if (!sized) {
            return fail("expected NUM_STATES before \"" + k + "\"");
        } else if ((k == "START_STATE" || k == "S") && t.size() == 2 && start < 0) {
            if (!state(t[1], start)) return fail("bad start state " + t[1]);
        } else if ((k == "FINAL_STATE" || k == "F") && t.size() == 2 && final < 0) {
            if (!state(t[1], final)) return fail("bad final state " + t[1]);
        } else if ((k == "TRANSITION" || k == "T") && (t.size() == 4 || t.size() == 5)) {
            WordArc arc;
            if (!state(t[1], arc.from) || !state(t[2], arc.to)) return fail("bad state");
            char* end = nullptr;
            double const p = std::strtod(t[3].c_str(), &end);
            // Written as a negation so that "nan", which strtod reads, is refused too: it fails
            // both comparisons. Zero is kept out because its logarithm is minus infinity.
            if (end == t[3].c_str() || *end || !(p > 0.0 && p <= 1.0))
                return fail("probability " + t[3] + " not in (0, 1]");
            // Weights are natural logarithms: probability 1 gives 0 and 0.5 gives about -0.693.
            arc.weight = float(std::log(p));
            // With four fields the word stays empty, which makes the transition a null arc.
            if (t.size() == 5) arc.word = t[4];
            graph.arcs.push_back(arc);
        } else if (k == "FSG_END" && t.size() == 1) {
            ended = true;
        } else {
            return fail("unknown, repeated or malformed statement \"" + k + "\"");
        }
    }
    if (!ended) return fail("no FSG_END");
    if (start < 0 || final < 0) return fail("no start or final state");
    graph.start = start;
    graph.finals = {final};
    return true;
}

// The words must not be empty: an empty one would be a null arc from 0 to 1 and close a loop of
// nulls with the arc back, which MakeCompilerInput refuses.
WordGraph WordLoop(std::vector<std::string> const& words)
{
    // 0 -word-> 1, 1 -null-> 0: one or more words.
    WordGraph graph;
    graph.states = 2;
    graph.start = 0;
    graph.finals = {1};
    for (std::string const& w : words)
        graph.arcs.push_back(WordArc{0, 1, w, 0.0f});
    graph.arcs.push_back(WordArc{1, 0, "", 0.0f});
    return graph;
}

// Each word once, in the order of first appearance. That order decides the order of the word
// lines, and with it how units are numbered. The search is linear, so the time grows with arcs
// times distinct words.
std::vector<std::string> GraphWords(WordGraph const& graph)
{
    std::vector<std::string> words;
    for (WordArc const& arc : graph.arcs)
        if (!arc.word.empty() && std::find(words.begin(), words.end(), arc.word) == words.end())
            words.push_back(arc.word);
    return words;
}

// Looks for the phone in its exact context and word position, then for the same neighbours at
// another position in a fixed order, and at last settles for the phone without context. fallback
// is true for both substitutes, so a caller can count them.
int32_t ChooseTriphone(PhoneSet const& phones, int32_t base, int32_t left, int32_t right,
                       WordPosition position, bool& fallback)
{
    fallback = false;
    int32_t id = phones.triphone(base, left, right, position);
    if (id >= 0) return id;
    fallback = true;
    for (WordPosition other : {WordPosition::kInternal, WordPosition::kBegin, WordPosition::kEnd,
                               WordPosition::kSingle}) {
        id = phones.triphone(base, left, right, other);
        if (id >= 0) return id;
    }
    return base;
}

GrammarCosts RealGrammarCosts()
{
    GrammarCosts costs;
    // A word costs what 4 to 5 frames of a well-ranked state gain (the
    // grammar package's rank weight 0.6 over log10 rank probabilities;
    // RealGrammarSearchText has the sweep with the weight and the unlisted
    // rank).  Word errors over the development set of real captures at the
    // package's balance (with the speech detector) by the word cost 0 / 1 /
    // 2 / 2.5 / 3 / 4, whole development set: without the detector at the
    // description's balance 47.4 / 44.3 / 42.5 / - / 42.5 / 42.7 %; at the
    // package's 41.0 / 40.9 / 40.4 % for 2 / 2.5 / 3.  The cost takes the
    // insertions of the digit strings and the numbers (numbers clean 24 ->
    // at most 15 errors of 84 words from 0 to 2) but makes a one-word
    // alternative of the prompt grammar cheaper than a prompt of five
    // words: in white noise the prompts lose 38 / 39 / 47 words of 102 at
    // 2 / 2.5 / 3.
    // 2.5 sits between.  The silence's cost 2 / 5 / 10 (word cost 2): 43.7 /
    // 45.9 / 47.1 % against 42.5 % without one, and at 10 a cards word
    // lost; so the silence stays free.  The model's noise phones as an
    // optional noise word (kNoiseWord) at the costs 0 / 5 / 10: 42.9 / 42.9
    // / 42.4 % against 42.5 % without (babble no better): none.
    // Chosen again on the development set remade like real captures (the
    // same 4,314 words; evaluate.py, the sets and conditions where the
    // engine makes more word errors than the peer recogniser, or more than
    // 1.1 times its errors in noise, counted as "above").  A word the
    // grammar leaves no choice of (the later words of a prompt, "hundred"
    // after its digit, "kitchen" after "in the") decides nothing: its cost
    // only made a long alternative dearer than a short one, so that in
    // white noise a prompt came back as one of the grammar's single words
    // (the prompts in white noise 47 errors of 102 words, 32 of them
    // deletions).  Word cost / forced word's cost: whole set, sets above,
    // white noise, the telephone band unpadded and padded (errors):
    //   2.5 / 2.5: 40.3 %, 10, 545, 171, 176  (the earlier choice)
    //   2.5 / 1:   39.8 %,  8, 507, 159, 176
    //   2.5 / 0:   39.8 %,  7, 487, 160, 176
    //   2   / 0:   40.2 %,  8, 488, 166, 175
    //   3   / 0:   39.3 %,  7, 483, 157, 175
    //   3.5 / 0:   39.0 %,  6, 479, 159, 172
    //   3.5 / 0.5: 38.9 %,  7, 486, 159, 172
    //   4   / 0:   38.7 %,  7, 481, 159, 167
    // and with the unlisted rank 2000 instead of 2500 at 3 / 3.5 / 4 and
    // the forced cost 0: 38.9 / 38.5 / 38.1 %, 7 / 8 / 7 sets above; at
    // 3000 and 3: 39.9 %, 8.  The prompts in white noise 47 -> 28 errors at
    // every forced cost 0; babble gains (660 -> 694 errors at 3.5 / 0, the
    // peer's 876).  3.5 / 0 has the fewest sets above and sits inside the
    // region of 3 to 4.  The sets still above there: the commands in white
    // noise unpadded and padded (52 and 53 errors against 37 and 32), the
    // prompts in white noise (28 against 20), the commands and the single
    // words padded through the telephone band (27 against 19, 37 against
    // 35) and the test data's numbers recording through the telephone band
    // (one word lost against none).  A silence cost of 1 or a silence bonus
    // of 1 (2.5 / 2.5): 40.1 / 39.8 %, 12 / 11 sets above.
    costs.word = 3.5f;
    // Zero is a real cost here, that of a free word. A negative value would mean something else to
    // MakeCompilerInput: charge forced words the ordinary word cost.
    costs.forced_word = 0.0f;
    return costs;
}

// Builds two texts that must agree: the leaf table lists the tied states of each unit, and the
// word lines of the grammar spell words in those unit numbers. Costs are given as positive numbers
// and subtracted from the arcs' log weights. The texts are stored in input only at the very end,
// so they stay empty on failure.
bool MakeCompilerInput(WordGraph const& graph, PhoneSet const& phones,
                       PronunciationDictionary const& dictionary, CompilerInput& input,
                       std::string& error, GrammarCosts const& costs)
{
    input = CompilerInput();
    if (graph.states <= 0 || graph.start < 0 || graph.start >= graph.states) {
        error = "grammar without states or with its start out of range";
        return false;
    }
    std::map<int32_t, int32_t> unitOf;  // phone id -> unit
    std::ostringstream leaves;
    // Gives a phone its unit at first use and writes its leaf line at that moment, so units are
    // dense from 0 and each has exactly one line. Triphones that the words share are thus listed
    // once.
    auto unit = [&](int32_t phone) {
        auto const it = unitOf.find(phone);
        if (it != unitOf.end()) return it->second;
        int32_t const u = input.units++;
        unitOf[phone] = u;
        leaves << u;
        for (int32_t s : phones.tied_states(phone))
            leaves << ' ' << s;
        leaves << '\n';
        return u;
    };

    // Word lines.
    std::ostringstream words;
    int32_t const sil = phones.silence();
    // Silence is asked for before all other phones and so becomes unit 0.
    words << "word " << kSilenceWord << " * " << unit(sil) << '\n';
    bool noise = false;
    // A negative noise cost leaves the noise word out. A model that has neither phone leaves it
    // out as well, since noise then stays false and no edge names a word without a line.
    if (costs.noise >= 0.0f) {
        for (char const* name : {"+NSN+", "+SPN+"}) {
            int32_t const id = phones.base_id(name);
            if (id < 0) continue;
            words << "word " << kNoiseWord << " * " << unit(id) << '\n';
            noise = true;
        }
    }
    for (std::string const& word : GraphWords(graph)) {
        // These spellings have a meaning in the text written below: "<epsilon>" stands for a null
        // edge there, so a spoken word of that name would turn into silence-free nothing. word[0]
        // exists because GraphWords leaves out empty words.
        if (word == kSilenceWord || word == kNoiseWord || word == "<epsilon>" || word == "*" ||
            word == "$GARBAGE" || word[0] == '#') {
            error = "the grammar uses the word \"" + word + "\", which this front reserves";
            return false;
        }
        auto const* prons = dictionary.find(word);
        // The grammar's own spelling goes first and the lower-case one is a second try, so "Yes"
        // finds an entry "yes". The word line and the edges keep the grammar's spelling.
        if (!prons) prons = dictionary.find(Lower(word));
        if (!prons) {
            error = "the word \"" + word + "\" is not in the dictionary";
            return false;
        }
        // Every pronunciation gets a word line of its own under the same word.
        for (std::vector<std::string> const& pron : *prons) {
            std::vector<int32_t> base;
            for (std::string const& p : pron) {
                int32_t const b = phones.base_id(p);
                if (b < 0) {
                    error = "the word \"" + word + "\" has the phone \"" + p +
                            "\", which the model does not know";
                    return false;
                }
                base.push_back(b);
            }
            words << "word " << word;
            size_t const n = base.size();
            for (size_t i = 0; i < n; ++i) {
                // n == 1 is tested first because the only phone of a word is also its first. Three
                // phones get kBegin, kInternal and kEnd.
                WordPosition const position = n == 1       ? WordPosition::kSingle
                                              : i == 0     ? WordPosition::kBegin
                                              : i + 1 == n ? WordPosition::kEnd
                                                           : WordPosition::kInternal;
                bool fallback = false;
                // At the edges of a word the neighbour is taken to be silence, whatever word comes
                // next in the grammar. Phones A B C are looked up as A between silence and B, B
                // between A and C, and C between B and silence. A word's units therefore do not
                // depend on where it is used.
                int32_t const id =
                    ChooseTriphone(phones, base[i], i == 0 ? sil : base[i - 1],
                                   i + 1 == n ? sil : base[i + 1], position, fallback);
                // Counts places in pronunciations, not distinct phones.
                input.fallbacks += fallback ? 1 : 0;
                words << ' ' << unit(id);
            }
            words << '\n';
        }
    }

    // Every state s becomes the nulls "arrived at s" and "leaving s" with
    // an optional silence between them; the nulls are then numbered so
    // that null edges go upwards.
    int32_t const nulls = 2 * graph.states;
    // An edge between nulls 2 * s (arrived) and 2 * s + 1 (leaving), not yet in the final
    // numbering; an empty word marks a null edge.
    struct Edge {
        int32_t from, to;
        std::string word;
        float weight;
    };
    std::vector<Edge> edges;
    for (int32_t s = 0; s < graph.states; ++s) {
        edges.push_back(Edge{2 * s, 2 * s + 1, kSilenceWord, -costs.silence});
        if (noise) edges.push_back(Edge{2 * s, 2 * s + 1, kNoiseWord, -costs.noise});
        // The plain null edge beside the silence is what makes the silence optional.
        edges.push_back(Edge{2 * s, 2 * s + 1, "", 0.0f});
    }
    // The ways out of every state (its arcs, and the end where it is
    // final): a word arc that is a state's only way out costs the forced
    // word's cost.
    std::vector<int32_t> ways(static_cast<size_t>(graph.states), 0);
    for (WordArc const& arc : graph.arcs) {
        // Checked before ways is indexed; the edges and the sorting below rely on it as well.
        if (arc.from < 0 || arc.from >= graph.states || arc.to < 0 || arc.to >= graph.states) {
            error = "grammar arc between states out of range";
            return false;
        }
        ++ways[size_t(arc.from)];
    }
    // Final states are checked for range only when they are written out, so one out of range is
    // passed over here.
    for (int32_t f : graph.finals)
        if (f >= 0 && f < graph.states) ++ways[size_t(f)];
    float const forced = costs.forced_word < 0.0f ? costs.word : costs.forced_word;
    for (WordArc const& arc : graph.arcs) {
        // Each arc counts as a way, also a null arc or a second word to the same state. With word
        // cost 3.5 and forced cost 0, an arc of probability 0.5 weighs about -0.693 - 3.5 = -4.193
        // where there is a choice and -0.693 where there is none. Null arcs pay no cost.
        float const cost = ways[size_t(arc.from)] == 1 ? forced : costs.word;
        edges.push_back(Edge{2 * arc.from + 1, 2 * arc.to, arc.word,
                             arc.word.empty() ? arc.weight : arc.weight - cost});
    }
    std::vector<std::vector<int32_t>> after(static_cast<size_t>(nulls));
    std::vector<int32_t> incoming(static_cast<size_t>(nulls), 0);
    // Only null edges restrict the numbering. Word edges may lead back to a lower number, which is
    // how loops of words work.
    for (Edge const& e : edges)
        if (e.word.empty()) {
            after[size_t(e.from)].push_back(e.to);
            ++incoming[size_t(e.to)];
        }
    std::vector<int32_t> order(static_cast<size_t>(nulls), -1), ready;
    // Pushed from the highest down, so that the lowest is taken first and the same graph yields
    // the same numbering.
    for (int32_t v = nulls - 1; v >= 0; --v)
        if (incoming[size_t(v)] == 0) ready.push_back(v);
    int32_t numbered = 0;
    // A null is numbered once all null edges into it come from numbered ones. For WordLoop's graph
    // the null edges are 0 to 1, 2 to 3 and 3 to 0; only 2 has none coming in, so the order is 2,
    // 3, 0, 1, and each edge goes upwards.
    while (!ready.empty()) {
        int32_t const v = ready.back();
        ready.pop_back();
        order[size_t(v)] = numbered++;
        for (int32_t w : after[size_t(v)])
            if (--incoming[size_t(w)] == 0) ready.push_back(w);
    }
    // Nulls on a loop, and those behind it, keep an incoming edge and are not numbered. A null arc
    // from a state to itself is such a loop already, through its arrived and leaving nulls.
    if (numbered != nulls) {
        error = "the grammar has a loop of null arcs";
        return false;
    }

    std::ostringstream out;
    out << "# generated grammar: " << graph.states << " states, " << graph.arcs.size()
        << " arcs\nnulls " << nulls << '\n'
        << words.str();
    for (Edge const& e : edges) {
        out << "edge " << order[size_t(e.from)] << ' ' << order[size_t(e.to)] << ' '
            << (e.word.empty() ? "<epsilon>" : e.word);
        // A weight of zero is left out of the line. A cost of 0 negated gives minus zero, which
        // compares equal to zero and is left out too.
        if (e.weight != 0.0f) out << ' ' << e.weight;
        out << '\n';
    }
    // Starting at the arrived null and ending at the leaving one lets silence, and noise where
    // there is any, stand before the first word and after the last.
    out << "start " << order[size_t(2 * graph.start)] << '\n';
    for (int32_t f : graph.finals) {
        if (f < 0 || f >= graph.states) {
            error = "final state out of range";
            return false;
        }
        out << "final " << order[size_t(2 * f + 1)] << '\n';
    }
    input.grammar = out.str();
    input.leaf_table = leaves.str();
    return true;
}

// Works through files named dir/name with the endings .grammar, .leaves, .errors and .img. They
// stay in the directory afterwards, so two compilations at once need different names or
// directories.
bool CompileGrammarImage(std::string const& compiler, std::string const& dir,
                         std::string const& name, CompilerInput const& input, std::string& image,
                         std::string& error)
{
    std::string const base = dir + "/" + name;
    if (!WriteFile(base + ".grammar", input.grammar) ||
        !WriteFile(base + ".leaves", input.leaf_table)) {
        error = "cannot write " + base + ".grammar or .leaves";
        return false;
    }
    int const status = RunProgram(
        {compiler, "--grammar", "--leaf-table", base + ".leaves", base + ".grammar", base + ".img"},
        base + ".errors", error);
    if (status != 0) {
        // A positive status is reported with the compiler's own message from the .errors file; a
        // negative one returns with error as RunProgram left it. unread takes the reason if that
        // file cannot be read, so that it does not replace the report.
        if (status > 0) {
            std::string message, unread;
            ReadModelFile(base + ".errors", message, unread);
            error = "the grammar compiler refused " + base + ".grammar: " + message;
        }
        return false;
    }
    return ReadModelFile(base + ".img", image, error);
}

bool WriteGrammarPackage(std::string const& dir, std::string const& name, GrammarRules const& rules,
                         std::string const& image, std::string& error)
{
    std::string package;
    // The package is built in memory first, so a failure here leaves the .gpk file untouched. The
    // grammar's name is put before the reason, which helps when many are built in a row.
    if (!GraphGrammarPackage(rules, image, package, error)) {
        error = name + ": " + error;
        return false;
    }
    std::string const path = dir + "/" + name + ".gpk";
    if (!WriteFile(path, package)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace kado_tools
