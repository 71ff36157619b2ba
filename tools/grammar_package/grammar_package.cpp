/*
 * Turns a textual rule description into a binary grammar image and can wrap such images, with
 * other byte strings, into a package. Text passes through Tokenize into a token list, RulesParser
 * builds GrammarRules from it, Encoder lowers those into the token, string, table and header
 * vectors of a BinaryGrammar, and BinaryGrammarImage lays these out as bytes. Groups live in one
 * shared list and are referred to by index, while names, words and tags share one numbered string
 * list. Rules can also be built directly, without text, so the encoder repeats checks that the
 * parser makes. Steps that can fail return false and leave a message in the error string.
 */
#include "grammar_package.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace kado_tools {

namespace {

// Largest value that fits the low 24 bits of a token. The top four bits hold the token kind and
// the next four the repeat, so 0x42000005 is a word (4) with repeat 2 and string number 5.
constexpr uint32_t kNumberLimit = 0xFFFFFF;
constexpr uint32_t kHeaderWords = 20;
constexpr char kSpecial[] = "<>{}()[]|;=?*+@\"";

// ---- the rule description

struct Token {
    enum Kind { kWord, kQuoted, kRule, kExternal, kTag, kSymbol, kEnd };
    Kind kind = kEnd;
    std::string text;
    int line = 0;
    bool glued = false;  // no blank before it
};

// The cast matters because isspace is undefined for negative char values. strchr also matches the
// terminator of kSpecial, so a NUL byte is not a word character either.
bool IsWordChar(char c)
{
    return !std::isspace(static_cast<unsigned char>(c)) && std::strchr(kSpecial, c) == nullptr;
}

// Comments are recognised only where a token could start, so a//b is a single word. Blanks and
// comments clear the glued flag and each token sets it again, which lets the parser tell a{1,2}
// from a {1,2}.
bool Tokenize(std::string const& text, std::vector<Token>& tokens, std::string& error)
{
    int line = 1;
    size_t i = 0;
    bool glued = false;
    auto fail = [&](std::string const& why) {
        error = "rules line " + std::to_string(line) + ": " + why;
        return false;
    };
    // Takes the text up to the next closing character and moves i behind it. There is no escape,
    // so the text cannot contain its own closing character. The token keeps the line it starts on,
    // and newlines inside the text are counted afterwards for the tokens that follow.
    auto closing = [&](char close, Token::Kind kind, size_t skip) {
        size_t const end = text.find(close, i + skip);
        if (end == std::string::npos) return false;
        Token t{kind, text.substr(i + skip, end - i - skip), line, glued};
        for (char c : t.text)
            line += c == '\n';
        tokens.push_back(t);
        i = end + 1;
        return true;
    };
    while (i < text.size()) {
        char const c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            line += c == '\n';
            ++i;
            glued = false;
            continue;
        }
        if (text.compare(i, 2, "//") == 0) {
            // Stops on the newline rather than after it, so that the blank branch counts the line.
            i = text.find('\n', i);
            if (i == std::string::npos) i = text.size();
            glued = false;
            continue;
        }
        if (text.compare(i, 2, "/*") == 0) {
            size_t const end = text.find("*/", i + 2);
            if (end == std::string::npos) return fail("comment without an end");
            for (size_t k = i; k < end; ++k)
                line += text[k] == '\n';
            i = end + 2;
            glued = false;
            continue;
        }
        if (c == '<') {
            if (!closing('>', Token::kRule, 1)) return fail("rule name without '>'");
            if (tokens.back().text.empty()) return fail("empty rule name");
        } else if (c == '{') {
            if (!closing('}', Token::kTag, 1)) return fail("tag without '}'");
        } else if (c == '"') {
            if (!closing('"', Token::kQuoted, 1)) return fail("quoted word without its end");
            if (tokens.back().text.empty()) return fail("empty quoted word");
        } else if (c == '@') {
            size_t j = i + 1;
            while (j < text.size() && IsWordChar(text[j]))
                ++j;
            if (j == i + 1) return fail("'@' without a name");
            tokens.push_back(Token{Token::kExternal, text.substr(i + 1, j - i - 1), line, glued});
            i = j;
        } else if (std::strchr(kSpecial, c)) {
            // A NUL byte also lands here, because strchr finds the terminator. The word branch
            // below therefore always has at least one character to take, and the loop always
            // advances.
            tokens.push_back(Token{Token::kSymbol, std::string(1, c), line, glued});
            ++i;
        } else {
            size_t j = i;
            while (j < text.size() && IsWordChar(text[j]))
                ++j;
            tokens.push_back(Token{Token::kWord, text.substr(i, j - i), line, glued});
            i = j;
        }
        glued = true;
    }
    // The closing kEnd token lets the parser peek without a bounds check, and it carries the last
    // line number for errors at the end of the text.
    tokens.push_back(Token{Token::kEnd, "", line, false});
    return true;
}

bool ParseCount(std::string const& text, int32_t& value)
{
    // Nine digits give at most 999999999, which fits int32_t, so the conversion below cannot
    // overflow. Signs and blanks fail the digit test.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = int32_t(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

// "MIN,MAX" of a counted repeat.
bool ParseBounds(std::string const& text, int32_t& min, int32_t& max)
{
    // Both sides must be plain digits: "1,3" gives 1 and 3, while "1, 3" and ",3" are refused. The
    // order of the two numbers is not checked here but in the encoder.
    size_t const comma = text.find(',');
    return comma != std::string::npos && ParseCount(text.substr(0, comma), min) &&
           ParseCount(text.substr(comma + 1), max);
}

// Recursive descent over the token list with one token of lookahead. It keeps references to the
// tokens and the rules, so both must outlive it, and the list must end with kEnd.
class RulesParser {
public:
    RulesParser(std::vector<Token> const& tokens, GrammarRules& rules)
        : tokensM(tokens), rulesM(rules)
    {}

    bool parse(std::string& error)
    {
        // Set before anything else, since fail() writes through this pointer.
        errorM = &error;
        while (peek().kind != Token::kEnd) {
            Token const& t = peek();
            if (t.kind == Token::kRule) {
                GrammarRule rule;
                rule.name = next().text;
                if (!expect("=") || !alternatives(rule.body) || !expect(";")) return false;
                rulesM.rules.push_back(rule);
            } else if (t.kind == Token::kWord && t.text == "format") {
                next();
                if (!text(rulesM.format) || !expect(";")) return false;
            } else if (t.kind == Token::kWord && t.text == "language") {
                next();
                if (!text(rulesM.language)) return false;
                // The number is optional, but a bare word in its place must be a valid count.
                if (peek().kind == Token::kWord && !ParseCount(next().text, rulesM.language_number))
                    return fail("bad language number");
                if (!expect(";")) return false;
            } else if (t.kind == Token::kWord && t.text == "root") {
                next();
                if (peek().kind == Token::kRule) {
                    rulesM.root = next().text;
                } else if (symbol("(")) {
                    next();
                    GrammarBody body;
                    if (!alternatives(body) || !expect(")")) return false;
                    // The encoder prefers a root name to a root group, so a name left by an
                    // earlier root statement has to go for this group to take effect.
                    rulesM.root.clear();
                    // The index is taken after the body is parsed, because nested groups are
                    // appended during parsing. In root ((a|b) c); the inner group becomes 0 and
                    // the root group 1.
                    rulesM.root_group = int(rulesM.groups.size());
                    rulesM.groups.push_back(body);
                } else {
                    return fail("expected a rule or a group after root");
                }
                if (!expect(";")) return false;
            } else if (t.kind == Token::kWord && t.text == "prologue") {
                next();
                while (peek().kind == Token::kTag)
                    rulesM.prologue.push_back(next().text);
                if (!expect(";")) return false;
            } else if (t.kind == Token::kWord && t.text == "trailer") {
                next();
                if (peek().kind != Token::kWord || !ParseCount(next().text, rulesM.trailer_pairs))
                    return fail("bad trailer count");
                if (!expect(";")) return false;
            } else {
                return fail("expected a statement");
            }
        }
        return true;
    }

private:
    Token const& peek() const { return tokensM[atM]; }
    // Never moves past the last token, so repeated calls at the end keep returning kEnd.
    Token const& next() { return tokensM[atM + 1 < tokensM.size() ? atM++ : atM]; }
    bool symbol(char const* s) const { return peek().kind == Token::kSymbol && peek().text == s; }
    bool fail(std::string const& why)
    {
        *errorM = "rules line " + std::to_string(peek().line) + ": " + why;
        return false;
    }
    bool expect(char const* s)
    {
        if (!symbol(s)) return fail(std::string("expected '") + s + "'");
        next();
        return true;
    }
    bool text(std::string& out)
    {
        if (peek().kind != Token::kWord && peek().kind != Token::kQuoted)
            return fail("expected a name");
        out = next().text;
        return true;
    }

    bool alternatives(GrammarBody& body)
    {
        // Nested groups recurse through sequence() back into this method, and the limit bounds the
        // stack use. The rule body takes the first level, so 99 groups may be nested inside it.
        // Failing paths leave the counter raised, which does no harm because a failure ends the
        // whole parse.
        if (++depthM > 100) return fail("groups nested too deep");
        for (;;) {
            body.emplace_back();
            if (!sequence(body.back())) return false;
            if (!symbol("|")) break;
            next();
        }
        --depthM;
        return true;
    }

    bool sequence(GrammarAlternative& out)
    {
        for (;;) {
            Token const& t = peek();
            GrammarElement e;
            if (t.kind == Token::kWord || t.kind == Token::kQuoted) {
                e.kind = GrammarElement::kWord;
                e.text = next().text;
            } else if (t.kind == Token::kRule) {
                e.kind = GrammarElement::kRule;
                e.text = next().text;
            } else if (t.kind == Token::kExternal) {
                e.kind = GrammarElement::kExternal;
                e.text = next().text;
            } else if (t.kind == Token::kTag) {
                e.kind = GrammarElement::kTag;
                e.text = next().text;
            } else if (symbol("(") || symbol("[")) {
                bool const optional = symbol("[");
                next();
                GrammarBody body;
                if (!alternatives(body) || !expect(optional ? "]" : ")")) return false;
                // An optional part with one plain element needs no group: [a] becomes the word a
                // with repeat 1. [a b] and [a|b] need a group, and so does [a*], whose element
                // already has a repeat. Tags and external references cannot carry a repeat, so
                // they are wrapped as well.
                bool const single = body.size() == 1 && body[0].size() == 1 &&
                                    body[0][0].repeat == 0 &&
                                    body[0][0].kind != GrammarElement::kTag &&
                                    body[0][0].kind != GrammarElement::kExternal;
                if (optional && single) {
                    e = body[0][0];
                } else {
                    e.kind = GrammarElement::kGroup;
                    // Inner groups were appended while the body was parsed, so they have lower
                    // numbers than the group around them.
                    e.group = int(rulesM.groups.size());
                    rulesM.groups.push_back(body);
                }
                if (optional) e.repeat = 1;
            } else {
                // Any token that cannot start an element ends the sequence and is left for the
                // caller, which expects a bar, a closing bracket or a semicolon.
                break;
            }
            if (!repeat(e)) return false;
            out.push_back(e);
        }
        if (out.empty()) return fail("empty alternative");
        return true;
    }

    // The repeat kind of the next token when it is glued to the element
    // before it, else 0.
    int repeatKind(int32_t& min, int32_t& max) const
    {
        Token const& t = peek();
        if (!t.glued) return 0;
        if (t.kind == Token::kSymbol && t.text == "?") return 1;
        if (t.kind == Token::kSymbol && t.text == "*") return 2;
        if (t.kind == Token::kSymbol && t.text == "+") return 3;
        // A glued tag is a repeat only if it reads as MIN,MAX. In a{x} the braces stay an ordinary
        // tag, which the next round of sequence() picks up.
        if (t.kind == Token::kTag && ParseBounds(t.text, min, max)) return 4;
        return 0;
    }

    bool repeat(GrammarElement& e)
    {
        int32_t min = 0, max = 0;
        int const kind = repeatKind(min, max);
        if (kind == 0) return true;
        if (e.kind == GrammarElement::kTag || e.kind == GrammarElement::kExternal)
            return fail("a tag or an external reference cannot repeat");
        next();
        // Looks one token further so that a+? is refused. The test of e.repeat covers [a]*, where
        // the brackets have already set repeat 1.
        int32_t more_min = 0, more_max = 0;
        if (e.repeat != 0 || repeatKind(more_min, more_max) != 0)
            return fail("two repeats on one element");
        e.repeat = kind;
        e.min = min;
        e.max = max;
        return true;
    }

    std::vector<Token> const& tokensM;
    GrammarRules& rulesM;
    size_t atM = 0;
    int depthM = 0;
    std::string* errorM = nullptr;
};

// ---- encoding

class Encoder {
public:
    Encoder(GrammarRules const& rules, BinaryGrammar& grammar) : rulesM(rules), gM(grammar) {}

    // Numbers all rule names before encoding any body, so a rule may refer to one defined later.
    // Bodies follow in the order of the rules and then of the groups, and the tables are computed
    // last, when tokens and strings are final. The grammar is reset first and may be partly filled
    // after a failure.
    bool encode(std::string& error)
    {
        errorM = &error;
        gM = BinaryGrammar();
        // Gives the empty string number 0. An empty format or language is then stored as 0, and no
        // rule can have number 0, since empty rule names are refused.
        intern("");
        uint32_t const format = intern(rulesM.format);
        uint32_t const language = intern(rulesM.language);
        for (GrammarRule const& rule : rulesM.rules) {
            if (rule.name.empty()) return fail("a rule without a name");
            if (ruleNumbersM.count(rule.name))
                return fail("rule <" + rule.name + "> defined twice");
            ruleNumbersM[rule.name] = intern(rule.name);
        }
        uint32_t root = 0;
        // A root name wins over a root group, and with neither the first rule is the root. A rule
        // root is kept as its bare string number, a group root with 0x91 in the top byte, and the
        // start sequence below tells them apart by that byte.
        if (!rulesM.root.empty() || rulesM.root_group < 0) {
            std::string const name =
                rulesM.root.empty() && !rulesM.rules.empty() ? rulesM.rules[0].name : rulesM.root;
            auto const it = ruleNumbersM.find(name);
            if (it == ruleNumbersM.end()) return fail("no root rule <" + name + ">");
            root = it->second;
        } else {
            if (size_t(rulesM.root_group) >= rulesM.groups.size()) return fail("no root group");
            root = 0x91000000u | uint32_t(rulesM.root_group);
        }
        if (rulesM.groups.size() > kNumberLimit) return fail("too many groups");
        if (rulesM.trailer_pairs < 0) return fail("negative trailer");

        std::vector<uint32_t>& tokens = gM.tokens;
        // Prologue tags go first in the stream, so the start sequence can later copy them as the
        // first tokens.
        for (std::string const& tag : rulesM.prologue)
            tokens.push_back(0x50000000u | intern(tag));
        uint32_t const prologue = uint32_t(tokens.size());
        std::vector<std::pair<uint32_t, uint32_t>> rule_starts, group_starts;
        for (GrammarRule const& rule : rulesM.rules) {
            uint32_t const n = ruleNumbersM[rule.name];
            tokens.push_back(0x90000000u | n);
            // The start is the index behind the marker token and so is at least 1, which leaves 0
            // free in the table for strings that name no rule.
            rule_starts.push_back({n, uint32_t(tokens.size())});
            if (!body(rule.body, "<" + rule.name + ">")) return false;
        }
        for (size_t g = 0; g < rulesM.groups.size(); ++g) {
            tokens.push_back(0x91000000u | uint32_t(g));
            group_starts.push_back({uint32_t(g), uint32_t(tokens.size())});
            if (!body(rulesM.groups[g], "a group")) return false;
        }
        // Writes two tokens for each pair, numbered from 0: a count of 2 gives 0x91000000 to
        // 0x91000003. They look like group markers but are not entered in group_starts.
        for (int32_t i = 0; i < 2 * rulesM.trailer_pairs; ++i)
            tokens.push_back(0x91000000u | uint32_t(i));
        if (gM.strings.size() > kNumberLimit) return fail("too many strings");

        // The tables.
        uint32_t offset = 0;
        // Offsets count the terminating NUL of each string. With "", "ab" and "c" they are 0, 1
        // and 4, the total is 6, and the area is rounded up to 8. BinaryGrammarImage must write
        // the strings with the same terminators and padding.
        for (std::string const& s : gM.strings) {
            gM.string_offsets.push_back(offset);
            offset += uint32_t(s.size() + 1);
        }
        uint32_t const area = (offset + 3) / 4 * 4;
        // Indexed by string number, not by the position of the rule, so it has one entry for each
        // string.
        gM.rule_starts.assign(gM.strings.size(), 0);
        for (auto const& start : rule_starts)
            gM.rule_starts[start.first] = start.second;
        gM.group_starts.assign(rulesM.groups.size(), 0);
        for (auto const& start : group_starts)
            gM.group_starts[start.first] = start.second;
        gM.start_sequence.push_back(0x91000000u);
        for (uint32_t i = 0; i < prologue; ++i)
            gM.start_sequence.push_back(tokens[i]);
        // Turns the root into a reference token: rule 5 becomes 0x10000005, and group 2, held as
        // 0x91000002, becomes 0x20000002.
        gM.start_sequence.push_back((root >> 24) == 0x91 ? 0x20000000u + (root & kNumberLimit)
                                                         : 0x10000000u + root);
        gM.start_sequence.push_back(0);
        gM.start_sequence.push_back(0x10000000u);

        // Words 0 and 2 stay zero here. BinaryGrammarImage fills them, because the total size and
        // the format mark depend on the variant being written.
        gM.header.assign(kHeaderWords, 0);
        gM.header[1] = kHeaderWords * 4;
        gM.header[3] = uint32_t(tokens.size());
        gM.header[5] = area;
        gM.header[6] = uint32_t(gM.strings.size());
        gM.header[7] = root;
        gM.header[9] = uint32_t(rulesM.language_number);
        gM.header[10] = uint32_t(rulesM.rules.size());
        gM.header[11] = uint32_t(rulesM.groups.size());
        gM.header[12] = format;
        gM.header[13] = language;
        gM.header[17] = uint32_t(rulesM.trailer_pairs);
        gM.header[18] = language;
        return true;
    }

private:
    bool fail(std::string const& why)
    {
        *errorM = why;
        return false;
    }

    // The number of a string is its position in gM.strings, so the map and the vector must grow
    // together. Equal texts share a number even when one is a word and the other a rule name.
    uint32_t intern(std::string const& s)
    {
        auto const it = stringNumbersM.find(s);
        if (it != stringNumbersM.end()) return it->second;
        uint32_t const n = uint32_t(gM.strings.size());
        gM.strings.push_back(s);
        stringNumbersM[s] = n;
        return n;
    }

    // A zero token ends each alternative and one more ends the body, so a | b is encoded as a, 0,
    // b, 0, 0. Element tokens have non-zero kind bits and cannot be mistaken for these ends.
    bool body(GrammarBody const& alternatives, std::string const& what)
    {
        if (alternatives.empty()) return fail(what + " without alternatives");
        for (GrammarAlternative const& alternative : alternatives) {
            if (alternative.empty()) return fail(what + " has an empty alternative");
            for (GrammarElement const& e : alternative)
                if (!element(e, what)) return false;
            gM.tokens.push_back(0);
        }
        gM.tokens.push_back(0);
        return true;
    }

    // Packs kind, repeat and number into one token. With string number 5, the word a followed by +
    // becomes 0x43000005, and a{1,3} becomes 0x44000005, 0x70000001, 0x70000003.
    bool element(GrammarElement const& e, std::string const& what)
    {
        if (e.repeat < 0 || e.repeat > 4) return fail(what + ": unknown repeat");
        uint32_t const kind = uint32_t(e.repeat) << 24;
        switch (e.kind) {
            case GrammarElement::kWord:
                if (e.text.empty()) return fail(what + ": an empty word");
                gM.tokens.push_back(0x40000000u | kind | intern(e.text));
                break;
            case GrammarElement::kRule: {
                auto const it = ruleNumbersM.find(e.text);
                if (it == ruleNumbersM.end())
                    return fail(what + " refers to the undefined rule <" + e.text + ">");
                gM.tokens.push_back(0x10000000u | kind | it->second);
                break;
            }
            case GrammarElement::kGroup:
                if (e.group < 0 || size_t(e.group) >= rulesM.groups.size())
                    return fail(what + " refers to a missing group");
                gM.tokens.push_back(0x20000000u | kind | uint32_t(e.group));
                break;
            case GrammarElement::kExternal:
                if (e.repeat != 0) return fail(what + ": an external reference cannot repeat");
                gM.tokens.push_back(0x30000000u | intern(e.text));
                break;
            case GrammarElement::kTag:
                if (e.repeat != 0) return fail(what + ": a tag cannot repeat");
                gM.tokens.push_back(0x50000000u | intern(e.text));
                break;
        }
        if (e.repeat == 4) {
            // The bounds use the same 24-bit field as other numbers. The parser lets a{3,1}
            // through, and it is refused here.
            if (e.min < 0 || e.max < e.min || uint32_t(e.max) > kNumberLimit)
                return fail(what + ": bad repeat bounds");
            gM.tokens.push_back(0x70000000u | uint32_t(e.min));
            gM.tokens.push_back(0x70000000u | uint32_t(e.max));
        }
        return true;
    }

    GrammarRules const& rulesM;
    BinaryGrammar& gM;
    std::map<std::string, uint32_t> stringNumbersM;
    std::map<std::string, uint32_t> ruleNumbersM;
    std::string* errorM = nullptr;
};

// Shifts out the low byte first, so the result is little-endian on any host: 0x41000005 is written
// as 05 00 00 41.
void PutWord(std::string& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

void PutWords(std::string& out, std::vector<uint32_t> const& words)
{
    for (uint32_t w : words)
        PutWord(out, w);
}

}  // namespace

// Discards what rules held before, and may leave them partly filled when parsing fails.
bool ParseGrammarRules(std::string const& text, GrammarRules& rules, std::string& error)
{
    rules = GrammarRules();
    std::vector<Token> tokens;
    if (!Tokenize(text, tokens, error)) return false;
    if (!RulesParser(tokens, rules).parse(error)) return false;
    if (rules.rules.empty()) {
        error = "rules: no rule";
        return false;
    }
    return true;
}

bool EncodeGrammar(GrammarRules const& rules, BinaryGrammar& grammar, std::string& error)
{
    return Encoder(rules, grammar).encode(error);
}

// Expects a grammar filled by EncodeGrammar, since the format mark and size are patched into its
// header words. Header and tokens are whole words, so the string area starts aligned and its
// padding matches the size stored in header word 5.
std::string BinaryGrammarImage(BinaryGrammar const& grammar, bool lbg2)
{
    std::vector<uint32_t> header = grammar.header;
    std::string out;
    PutWords(out, header);
    PutWords(out, grammar.tokens);
    // Copies the terminator along with the text, as the string offsets assume.
    for (std::string const& s : grammar.strings)
        out.append(s.c_str(), s.size() + 1);
    while (out.size() % 4)
        out.push_back('\0');
    if (lbg2) {
        PutWords(out, grammar.string_offsets);
        PutWords(out, grammar.rule_starts);
        PutWords(out, grammar.group_starts);
        PutWords(out, grammar.start_sequence);
    }
    std::memcpy(&out[8], lbg2 ? "LBG2" : "LBG1", 4);
    // Taken only now, so that the size in word 0 includes the padding and, for LBG2, the tables.
    uint32_t const size = uint32_t(out.size());
    for (int i = 0; i < 4; ++i)
        out[size_t(i)] = char((size >> (8 * i)) & 0xFF);
    return out;
}

// The image is assigned only after both steps succeed, so a failure leaves it unchanged.
bool WriteBinaryGrammar(std::string const& description, bool lbg2, std::string& image,
                        std::string& error)
{
    GrammarRules rules;
    BinaryGrammar grammar;
    if (!ParseGrammarRules(description, rules, error) || !EncodeGrammar(rules, grammar, error))
        return false;
    image = BinaryGrammarImage(grammar, lbg2);
    return true;
}

// Writes the mark, the directory size, one entry of name and end offset for each member, then the
// data. A member starts where the one before it ends, the first at the end of the directory. Two
// members of 10 and 5 bytes give a directory of 24 bytes and the ends 34 and 39. A failure in the
// loop leaves a partial image behind.
bool WritePackage(std::vector<PackageMember> const& members, std::string& image, std::string& error)
{
    uint64_t const directory = 8 + 8 * uint64_t(members.size());
    // Allows at most 8190 members, whose directory takes 65528 bytes. One more would reach
    // 0x10000.
    if (directory >= 0x10000) {
        error = "package: too many members";
        return false;
    }
    image.assign("PKG1", 4);
    PutWord(image, uint32_t(directory));
    uint64_t end = directory;
    for (PackageMember const& m : members) {
        // Three characters leave room for at least one NUL in the four-byte name field, and a NUL
        // inside the name would make it look shorter.
        if (m.name.empty() || m.name.size() > 3 || m.name.find('\0') != std::string::npos) {
            error = "package: bad member name \"" + m.name + "\"";
            return false;
        }
        end += m.bytes.size();
        // The sum is kept in 64 bits, so it can be compared with the limit before it is narrowed
        // for the directory.
        if (end > 0xFFFFFFFFu) {
            error = "package: larger than 4 GiB";
            return false;
        }
        std::string name = m.name;
        name.resize(4, '\0');
        image += name;
        PutWord(image, uint32_t(end));
    }
    for (PackageMember const& m : members)
        image += m.bytes;
    return true;
}

// Leaves a word bare only if it is non-empty and consists of word characters: hello stays as it
// is, a+b gets quotes.
std::string QuoteGrammarWord(std::string const& word)
{
    bool plain = !word.empty();
    for (char c : word)
        plain = plain && IsWordChar(c);
    return plain ? word : "\"" + word + "\"";
}

// Builds one rule that repeats a choice of the given words one or more times: yes and no give root
// = (yes | no)+. An empty list is accepted here, but EncodeGrammar then refuses the result.
GrammarRules WordSequenceRules(std::string const& root, std::vector<std::string> const& words,
                               std::string const& language)
{
    GrammarRules rules;
    rules.language = language;
    GrammarBody choice;
    for (std::string const& w : words) {
        GrammarElement word;
        word.text = w;
        choice.push_back({word});
    }
    rules.groups.push_back(choice);
    GrammarElement any;
    any.kind = GrammarElement::kGroup;
    // The choice is the first group added to the new rules, hence index 0.
    any.group = 0;
    any.repeat = 3;
    rules.rules.push_back(GrammarRule{root, {{any}}});
    return rules;
}

// Stores the grammar with its tables as the first member and the bytes of image unchanged as the
// second. If encoding fails, the package is not touched.
bool GraphGrammarPackage(GrammarRules const& rules, std::string const& image, std::string& package,
                         std::string& error)
{
    BinaryGrammar grammar;
    if (!EncodeGrammar(rules, grammar, error)) return false;
    return WritePackage({{"bgf", BinaryGrammarImage(grammar, true)}, {"fsm", image}}, package,
                        error);
}

}  // namespace kado_tools
