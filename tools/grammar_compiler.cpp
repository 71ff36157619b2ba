// grammar_compiler: compiles a word list, a grammar text or a garbage unit
// list into a compressed grammar graph image ("VITIMCMP", or "VITIMGM0"
// when the grammar has external arcs and thus garbage tables).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArcGraph.h"

namespace {

// Main prints this to standard output with status 0 for --help and to standard error with status 2
// for a bad command line. The statement syntax is enforced by the parsing functions below, so a
// change there needs the matching change here.
char const kUsage[] =
    "usage: grammar_compiler [options] (--words | --grammar | --garbage | --arcs) INPUT OUTPUT\n"
    "\n"
    "Compiles INPUT into a grammar graph image written to OUTPUT.\n"
    "\n"
    "  --words    INPUT is a word list: one pronunciation per line,\n"
    "               SPELLING [*] UNIT...\n"
    "             where '*' marks a transparent word and the units are unit ids.\n"
    "             Lines of one spelling are the variants of one word.  The\n"
    "             result is a word loop: one null state with an arc into every\n"
    "             pronunciation, each word end back into it, and an epsilon arc\n"
    "             from it to the final sink.\n"
    "  --grammar  INPUT is a grammar text, one statement a line:\n"
    "               nulls N                     null states 0 .. N-1, numbered so\n"
    "                                           that epsilon edges go upwards\n"
    "               word SPELLING [*] UNIT...   a pronunciation (as in a word list)\n"
    "               edge FROM TO WORD [WEIGHT]  WORD is a spelling or <epsilon>;\n"
    "                                           a word edge runs through every\n"
    "                                           pronunciation of the word\n"
    "               start S\n"
    "               final S [COST]\n"
    "               external FROM TO NUMBER CLASS [WEIGHT]\n"
    "                                           a garbage entry arc (null to null)\n"
    "               reenter TO STATE...         where the search resumes after the\n"
    "                                           garbage entered at TO\n"
    "             A grammar with external arcs gets the word \"$GARBAGE\" and the\n"
    "             garbage tables (\"VITIMGM0\").\n"
    "  --garbage  INPUT lists unit ids; the result is a garbage mini graph: a start\n"
    "             null state with an arc into every unit, each unit's end back to\n"
    "             it and to the final sink.\n"
    "  --arcs     INPUT spells the graph out, one statement a line:\n"
    "               states NSTATES NNULL        emitting states 0 .. NSTATES-1, then\n"
    "                                           the null states\n"
    "               word SPELLING [*] UNIT...   the lexemes, in order\n"
    "               arc FROM TO LABEL [WEIGHT] [exit]\n"
    "                                           arcs of a state in the order given;\n"
    "                                           'exit' sets the word-exit flag\n"
    "               start S\n"
    "               final S [COST]\n"
    "\n"
    "Options:\n"
    "  --states-per-unit K   emitting states of a unit (default 3); state j of\n"
    "                        unit u has leaf u*K + j\n"
    "  --leaf-table FILE     leaves from a table instead: lines UNIT LEAF...\n"
    "  --phone-table FILE    pronunciations are stored in the dictionary as the\n"
    "                        baseform transducer's phones: the boundary phone,\n"
    "                        then each unit's phone; lines UNIT PHONE, and one\n"
    "                        line \"boundary PHONE\".  Without it the dictionary\n"
    "                        holds the unit ids\n"
    "  --print               print the compiled graph's arcs to standard output\n"
    "  --exchange            write the uncompressed exchange form (\"VITIMAGE\")\n"
    "                        with its forward-lexeme section instead\n"
    "Weights and costs are log-likelihoods (larger is better).  Lines starting\n"
    "with '#' are comments.\n";

using Kado::ArcGraph;
using Kado::ArcGraphArc;

// Carries every refusal of input up to main, which prints the message and returns 1. Nothing in
// between catches it, so a thrower need not clean up beyond what destructors do.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Pron {
    std::vector<int32_t> units;
};

// One spelling with its variants. A word's place in Grammar::words and a variant's place in prons
// together fix its lexeme number; lexemes is filled by CompileGrammarS alone, since the word loop
// just counts along.
struct Word {
    std::string spelling;
    bool transparent = false;
    std::vector<Pron> prons;
    std::vector<int32_t> lexemes;  // one per pronunciation
};

// The ends are null state indices as written in the grammar text, not final state numbers, and
// they are range checked only in CompileGrammarS. An empty word can stand for epsilon because
// tokens split on white space are never empty.
struct Edge {
    int32_t from, to;
    std::string word;  // empty: epsilon
    float weight;
};

struct External {
    int32_t from, to, number, cls;
    float weight;
};

// What the parsers collect, still in the numbering of the text. The start of -1 means that none
// was given. wordIndex maps a spelling to its position in words, so words must only ever be
// appended to.
struct Grammar {
    int32_t nulls = 0;
    int32_t start = -1;
    std::vector<std::pair<int32_t, float>> finals;
    std::vector<Word> words;
    std::map<std::string, size_t> wordIndex;
    std::vector<Edge> edges;
    std::vector<External> externals;
    // Keyed by the null state an external arc enters. Several "reenter" lines for one state add to
    // the same list, in file order.
    std::map<int32_t, std::vector<int32_t>> reentry;
};

// Splits on any white space, including a trailing carriage return, so files with CRLF line ends
// parse alike.
std::vector<std::string> SplitS(std::string const& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string t;
    while (in >> t)
        out.push_back(t);
    return out;
}

// Accepts a token only if all of it is a decimal integer that fits 32 bits: "12x", an empty string
// and 3000000000 all throw. The line number serves the message only; Main passes 0 for a command
// line option.
int32_t IntS(std::string const& text, int line)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // reject a good number. The explicit bounds are needed as well where long has 64 bits and
    // 3000000000 converts without error.
    errno = 0;
    long const v = std::strtol(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v < INT32_MIN || v > INT32_MAX)
        throw Error("line " + std::to_string(line) + ": not an integer: " + text);
    return static_cast<int32_t>(v);
}

float FloatS(std::string const& text, int line)
{
    char* end = nullptr;
    float const v = std::strtof(text.c_str(), &end);
    // The finite test rejects the words "inf" and "nan", which strtof accepts, and also values too
    // large for a float, which it returns as infinity.
    if (end == text.c_str() || *end || !std::isfinite(v))
        throw Error("line " + std::to_string(line) + ": not a number: " + text);
    return v;
}

// Adds a pronunciation from tokens[at..]: [*] UNIT...
void AddPronS(Grammar& g, std::vector<std::string> const& t, size_t at, int line)
{
    // With at = 0 the tokens "cat * 4 7" give the spelling "cat", a transparent word and the units
    // 4 and 7. Grammar statements pass at = 1 to step over the keyword.
    std::string const& spelling = t[at];
    bool transparent = false;
    size_t i = at + 1;
    if (i < t.size() && t[i] == "*") {
        transparent = true;
        ++i;
    }
    Pron p;
    for (; i < t.size(); ++i) {
        int32_t const u = IntS(t[i], line);
        // The upper bound is that of int16_t, the type in which Phones::of stores unit ids for the
        // dictionary.
        if (u < 0 || u > 32767) throw Error("line " + std::to_string(line) + ": bad unit id");
        p.units.push_back(u);
    }
    // Builder::chain relies on this: with at least one unit, and at least one leaf for each unit,
    // a chain has a first and a last state.
    if (p.units.empty())
        throw Error("line " + std::to_string(line) + ": pronunciation without units");
    auto it = g.wordIndex.find(spelling);
    if (it == g.wordIndex.end()) {
        it = g.wordIndex.emplace(spelling, g.words.size()).first;
        g.words.push_back(Word{spelling, transparent, {}, {}});
    }
    // The reference is taken only after the push_back above, which may move the vector's elements.
    // One starred line makes the whole word transparent, whatever its other lines say.
    Word& w = g.words[it->second];
    w.transparent = w.transparent || transparent;
    w.prons.push_back(p);
}

// Calls each(tokens, line number) for every line of a file that is neither
// blank nor a comment.
template <class Each>
void ForEachStatementS(std::string const& path, Each each)
{
    std::ifstream in(path);
    if (!in) throw Error("cannot read " + path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Skipped lines count too, so that the number in an error message is the line's place in
        // the file.
        ++n;
        std::vector<std::string> const t = SplitS(line);
        // The empty test must come first, as t[0] does not exist for a blank line. Only a '#' that
        // opens the first token starts a comment, which may be indented; a later one is an
        // ordinary token.
        if (t.empty() || t[0][0] == '#') continue;
        each(t, n);
    }
}

Error BadLineS(int line, char const* what)
{
    return Error("line " + std::to_string(line) + ": " + what);
}

Grammar ParseWordListS(std::string const& path)
{
    Grammar g;
    ForEachStatementS(path,
                      [&](std::vector<std::string> const& t, int n) { AddPronS(g, t, 0, n); });
    if (g.words.empty()) throw Error("empty word list");
    return g;
}

Grammar ParseGrammarS(std::string const& path)
{
    Grammar g;
    // Statements may come in any order, because nothing is resolved here: an edge may name a word
    // that is defined further down. References between statements are checked in CompileGrammarS.
    ForEachStatementS(path, [&](std::vector<std::string> const& t, int n) {
        std::string const& k = t[0];
        if (k == "nulls" && t.size() == 2) {
            g.nulls = IntS(t[1], n);
        } else if (k == "word" && t.size() >= 3) {
            AddPronS(g, t, 1, n);
        } else if (k == "edge" && (t.size() == 4 || t.size() == 5)) {
            g.edges.push_back(Edge{IntS(t[1], n), IntS(t[2], n), t[3] == "<epsilon>" ? "" : t[3],
                                   t.size() == 5 ? FloatS(t[4], n) : 0.0f});
        } else if (k == "start" && t.size() == 2) {
            g.start = IntS(t[1], n);
        } else if (k == "final" && (t.size() == 2 || t.size() == 3)) {
            g.finals.emplace_back(IntS(t[1], n), t.size() == 3 ? FloatS(t[2], n) : 0.0f);
        } else if (k == "external" && (t.size() == 5 || t.size() == 6)) {
            External e{IntS(t[1], n), IntS(t[2], n), IntS(t[3], n), IntS(t[4], n),
                       t.size() == 6 ? FloatS(t[5], n) : 0.0f};
            // The label built in CompileGrammarS gives the number 14 bits, from bit 16 up, and the
            // class the low 16 bits. A larger value would spill into its neighbour or into the
            // external flag.
            if (e.number < 0 || e.number >= (1 << 14) || e.cls < 0 || e.cls >= (1 << 16))
                throw BadLineS(n, "external number or class out of range");
            g.externals.push_back(e);
        } else if (k == "reenter" && t.size() >= 3) {
            std::vector<int32_t>& r = g.reentry[IntS(t[1], n)];
            for (size_t i = 2; i < t.size(); ++i)
                r.push_back(IntS(t[i], n));
        } else {
            throw BadLineS(n, "unknown or malformed statement");
        }
    });
    if (g.nulls <= 0) throw Error("a grammar needs \"nulls N\" with N > 0");
    if (g.start < 0) throw Error("a grammar needs a start state");
    return g;
}

// Unit -> its leaves.
class Leaves {
public:
    Leaves(int32_t k, std::string const& table) : kM(k)
    {
        // Without a table file tableM stays empty, and that is how of() knows to compute the
        // leaves from kM.
        if (table.empty()) return;
        ForEachStatementS(table, [&](std::vector<std::string> const& t, int n) {
            // Lines that repeat a unit extend its leaf list. The empty check below keeps the rule
            // that every listed unit has at least one leaf, on which Builder::chain depends.
            std::vector<int32_t>& leaves = tableM[IntS(t[0], n)];
            for (size_t i = 1; i < t.size(); ++i)
                leaves.push_back(IntS(t[i], n));
            if (leaves.empty()) throw Error("leaf table: unit without leaves");
        });
    }
    // With a table, a unit missing from it is an error and kM is ignored. Without one, unit 5 at 3
    // states per unit gets the leaves 15, 16 and 17.
    std::vector<int32_t> of(int32_t unit) const
    {
        if (!tableM.empty()) {
            auto it = tableM.find(unit);
            if (it == tableM.end()) throw Error("unit " + std::to_string(unit) + " not in table");
            return it->second;
        }
        std::vector<int32_t> leaves;
        for (int32_t j = 0; j < kM; ++j)
            leaves.push_back(unit * kM + j);
        return leaves;
    }

private:
    int32_t kM;
    std::map<int32_t, std::vector<int32_t>> tableM;
};

// Arc lists under construction.  Emitting states are numbered as chains
// are laid; null states are numbered after them once all are known.
class Builder {
public:
    explicit Builder(Leaves const& leaves) : leavesM(leaves) {}

    // A null state is recorded as -1 - index until the emitting count is known.
    static int32_t NullRef(int32_t index) { return -1 - index; }

    // Lays one pronunciation's chain from null `from` to null `to`: the
    // entry arc carries weight, the exit arc the lexeme.
    void chain(int32_t from, int32_t to, Pron const& p, int32_t lexeme, float weight)
    {
        // For unit 5 with leaves 15, 16, 17 this lays three new states a, b, c and four arcs: from
        // to a with label 15, a to b with 16, b to c with 17, and c to `to` with the lexeme as
        // label. A leaf label thus sits on the arc that enters its state. Every call lays fresh
        // states, even for a pronunciation laid before.
        std::vector<int32_t> leaves;
        for (int32_t u : p.units)
            for (int32_t leaf : leavesM.of(u))
                leaves.push_back(leaf);
        std::vector<int32_t> states;
        for (size_t i = 0; i < leaves.size(); ++i) {
            states.push_back(static_cast<int32_t>(emittingM.size()));
            emittingM.emplace_back();
        }
        // A flag on the arc whose target exits the word.
        auto exitFlag = [&](size_t i) { return i + 1 == states.size(); };
        // The weight goes on the entry arc alone, so it counts once per pass through the chain.
        // For a chain of one state this arc also carries the exit flag, since its target is
        // already the last state.
        add(NullRef(from), states[0], leaves[0], weight, exitFlag(0));
        for (size_t i = 1; i < states.size(); ++i)
            add(states[i - 1], states[i], leaves[i], 0.0f, exitFlag(i));
        add(states.back(), NullRef(to), lexeme, 0.0f, false);
    }
    // Arcs keep the order in which they are added; finish copies them out in that order. Both ends
    // may be emitting states or NullRef values.
    void add(int32_t from, int32_t to, int32_t label, float weight, bool wordExit)
    {
        list(from).push_back(Arc{to, label, weight, wordExit});
    }
    int32_t emitting_count() const { return static_cast<int32_t>(emittingM.size()); }

    // Arc lists of the final numbering: emitting states, then null states.
    std::vector<std::vector<ArcGraphArc>> finish(int32_t nulls)
    {
        // Call this only when all chains are laid, since null state numbers start at the emitting
        // count. With 6 emitting states, reference -1 becomes state 6 and -2 becomes state 7.
        // Callers must have kept null indices below nulls, because lists beyond that are not
        // copied.
        int32_t const nstates = emitting_count();
        auto number = [&](int32_t ref) { return ref >= 0 ? ref : nstates + (-1 - ref); };
        std::vector<std::vector<ArcGraphArc>> out(static_cast<size_t>(nstates + nulls));
        for (int32_t s = 0; s < nstates + nulls; ++s) {
            std::vector<Arc> const& arcs =
                s < nstates ? emittingM[static_cast<size_t>(s)] : nullM[s - nstates];
            for (Arc const& a : arcs) {
                uint32_t word = static_cast<uint32_t>(number(a.to));
                // The flag shares the 32-bit word with the target state number, which is why the
                // word is assembled unsigned and cast at the end.
                if (a.wordExit) word |= ArcGraph::kStreamWordExit;
                out[static_cast<size_t>(s)].push_back(
                    ArcGraphArc{static_cast<int32_t>(word), a.weight, a.label});
            }
        }
        return out;
    }

private:
    struct Arc {
        int32_t to;
        int32_t label;
        float weight;
        bool wordExit;
    };
    // Looking up a null state creates its empty list on first use, so null states need no
    // declaration. The reference may dangle once another emitting state is added; add() uses it at
    // once.
    std::vector<Arc>& list(int32_t ref)
    {
        return ref >= 0 ? emittingM[static_cast<size_t>(ref)] : nullM[-1 - ref];
    }

    // Held by reference, so the Leaves object must outlive the builder.
    Leaves const& leavesM;
    std::vector<std::vector<Arc>> emittingM;
    std::map<int32_t, std::vector<Arc>> nullM;
};

// Unit -> the transducer's phone, and the boundary phone that starts every
// pronunciation; empty: the dictionary holds the unit ids.
class Phones {
public:
    void load(std::string const& table)
    {
        ForEachStatementS(table, [&](std::vector<std::string> const& t, int n) {
            if (t.size() != 2) throw BadLineS(n, "phone table lines are UNIT PHONE");
            int32_t const phone = IntS(t[1], n);
            if (phone < 0 || phone > 32767) throw BadLineS(n, "bad phone");
            if (t[0] == "boundary")
                boundaryM = phone;
            else
                tableM[IntS(t[0], n)] = phone;
        });
        // The boundary phone is required because of() puts it first in every stored pronunciation.
        // usedM is set only after a complete load, and from then on a unit missing from the table
        // is an error.
        if (boundaryM < 0) throw Error("phone table: no \"boundary PHONE\" line");
        usedM = true;
    }
    // The stored form of a pronunciation.
    std::vector<int16_t> of(Pron const& p) const
    {
        // With boundary phone 0, unit 4 mapped to 11 and unit 7 to 12, the pronunciation "4 7" is
        // stored as 0 11 12. Without a table it is stored as 4 7.
        std::vector<int16_t> out;
        if (usedM) out.push_back(static_cast<int16_t>(boundaryM));
        for (int32_t u : p.units) {
            if (!usedM) {
                out.push_back(static_cast<int16_t>(u));
                continue;
            }
            auto it = tableM.find(u);
            if (it == tableM.end())
                throw Error("unit " + std::to_string(u) + " not in the phone table");
            out.push_back(static_cast<int16_t>(it->second));
        }
        return out;
    }

private:
    bool usedM = false;
    int32_t boundaryM = -1;
    std::map<int32_t, int32_t> tableM;
};

// The one phone table of a run, set from the options before compiling.
Phones gPhonesS;

// The vocabulary block: header, lexeme table, baseforms, spellings.
std::string VocabularyS(std::vector<Word> const& words)
{
    // Lexemes are numbered by the order of these loops: words by first appearance, then the
    // variants of each. The compile functions must count in the same order or arc labels name the
    // wrong entries. Lines a, b, a thus give lexemes 0 and 1 to the two variants of a, and 2 to b.
    std::string spellings;
    std::vector<uint32_t> lexemeWords;
    std::vector<int32_t> baseformIndex;
    std::vector<int16_t> baseforms;
    for (Word const& w : words) {
        uint32_t const offset = static_cast<uint32_t>(spellings.size());
        spellings += w.spelling;
        spellings += '\0';
        for (Pron const& p : w.prons) {
            // The variants of a word share one spelling offset. The top bit marks a transparent
            // word, which leaves 31 bits for the offset.
            lexemeWords.push_back(offset | (w.transparent ? 0x80000000u : 0));
            // Counted in 16-bit elements, not bytes. It points at the length that precedes the
            // phones or units, so it has to be taken before that length is pushed.
            baseformIndex.push_back(static_cast<int32_t>(baseforms.size()));
            std::vector<int16_t> const stored = gPhonesS.of(p);
            baseforms.push_back(static_cast<int16_t>(stored.size()));
            baseforms.insert(baseforms.end(), stored.begin(), stored.end());
        }
    }
    int32_t const count = static_cast<int32_t>(lexemeWords.size());
    int32_t const baseformBytes = static_cast<int32_t>(2 * baseforms.size());
    int32_t const spellingBytes = static_cast<int32_t>(spellings.size());
    int32_t const raw = 64 + 8 * count + baseformBytes + spellingBytes;
    // Rounds up to a multiple of 4. One word "a" with one unit and no phone table takes 64 + 8 + 4
    // + 2 = 78 bytes, and (78 + 3) / 4 * 4 gives 80; the resize at the end supplies the two zero
    // bytes.
    int32_t const length = (raw + 3) / 4 * 4;
    int32_t header[16] = {0};
    header[1] = 64;
    header[2] = length;
    header[3] = count;
    header[4] = static_cast<int32_t>(words.size());
    header[5] = spellingBytes;
    header[7] = baseformBytes;
    std::string block(reinterpret_cast<char const*>(header), sizeof header);
    for (int32_t j = 0; j < count; ++j) {
        block.append(reinterpret_cast<char const*>(&lexemeWords[static_cast<size_t>(j)]), 4);
        block.append(reinterpret_cast<char const*>(&baseformIndex[static_cast<size_t>(j)]), 4);
    }
    block.append(reinterpret_cast<char const*>(baseforms.data()), 2 * baseforms.size());
    block += spellings;
    block.resize(static_cast<size_t>(length), '\0');
    return block;
}

// Appends four bytes in the byte order of the machine. An argument that is neither int32_t nor
// float, such as a size_t, makes the call ambiguous, hence the casts at the callers.
void PutS(std::string& out, int32_t v) { out.append(reinterpret_cast<char const*>(&v), 4); }
void PutS(std::string& out, float v) { out.append(reinterpret_cast<char const*>(&v), 4); }

// The common result of all compile functions, in final state numbers: emitting states first, then
// the null states. ImageS and the writers below it read nothing else.
struct Compiled {
    int32_t nstates = 0, nnull = 0, start = 0;
    std::vector<std::vector<ArcGraphArc>> arcs;
    std::vector<std::pair<int32_t, float>> finals;  // final numbering, ascending
    std::string vocabulary;
    bool garbage = false;
    std::vector<int32_t> reentryStates, reentryOffsets;
    int32_t garbageLexeme = -1;
};

// The exchange form of the graph, with the given forward-lexeme section
// (or an empty one).
std::string ExchangeS(Compiled const& c, ArcGraph const* flex)
{
    // The text header is padded with zeros to 1024 bytes. Seven integers follow, then the
    // sections, each led by its element count. Their order has to be the one read_raw_float
    // expects.
    std::string out("VITIMAGE\ncost_format=float\n");
    out.resize(1024, '\0');
    int32_t const n = c.nstates + c.nnull;
    int32_t narcs = 0;
    for (auto const& l : c.arcs)
        narcs += static_cast<int32_t>(l.size());
    int32_t const m = flex ? static_cast<int32_t>(flex->flex_arc_vector().size()) : 0;
    // The last value is the byte size of the forward-lexeme section: three counts of 4 bytes, m
    // records of 8 bytes, and two arrays of nnull integers. With m = 5 and two null states that is
    // 12 + 8 * 7 = 68.
    for (int32_t v : {c.nstates, c.nnull, narcs, static_cast<int32_t>(c.finals.size()), c.start, 0,
                      12 + 8 * (m + c.nnull)})
        PutS(out, v);
    PutS(out, narcs);
    // State s owns the arcs from offsets[s] up to offsets[s + 1], which is why there is one entry
    // more than there are states. Arc counts of 2, 0 and 1 give 0, 2, 2, 3.
    std::vector<int32_t> offsets{0};
    for (auto const& l : c.arcs) {
        for (ArcGraphArc const& a : l) {
            PutS(out, a.arc);
            PutS(out, a.weight);
            PutS(out, a.label);
        }
        offsets.push_back(offsets.back() + static_cast<int32_t>(l.size()));
    }
    PutS(out, n + 1);
    for (int32_t v : offsets)
        PutS(out, v);
    PutS(out, static_cast<int32_t>(c.finals.size()));
    for (auto const& f : c.finals)
        PutS(out, f.first);
    PutS(out, static_cast<int32_t>(c.finals.size()));
    for (auto const& f : c.finals)
        PutS(out, f.second);
    PutS(out, m);
    if (flex)
        for (Kado::FLexArc const& r : flex->flex_arc_vector()) {
            PutS(out, static_cast<int32_t>(r.word0));
            PutS(out, r.target);
        }
    // The first round writes the counts per null state, the second the starts. Without a section
    // both arrays are still written at full length, as zeros, so the layout does not change.
    for (int t = 0; t < 2; ++t) {
        PutS(out, c.nnull);
        for (int32_t k = 0; k < c.nnull; ++k)
            PutS(out, flex ? (t == 0 ? flex->flex_count_vector()[static_cast<size_t>(k)]
                                     : flex->flex_start_vector()[static_cast<size_t>(k)])
                           : 0);
    }
    PutS(out, static_cast<int32_t>(c.vocabulary.size()));
    out += c.vocabulary;
    return out;
}

// Exchange form -> compressed image, with the garbage tables appended.
std::string CompressS(Compiled const& c, ArcGraph const* flex)
{
    std::istringstream in(ExchangeS(c, flex));
    ArcGraph g;
    g.read_raw_float(in);
    int32_t size = 0;
    // The compressed image comes back as a new array, which the unique_ptr frees, with its length
    // in size. The bytes are copied because they may hold zeros and more data is appended to them.
    std::unique_ptr<char[]> image(g.dump_float_compressed(size));
    std::string out(image.get(), static_cast<size_t>(size));
    if (c.garbage) {
        // The new magic has the same 8 bytes as the one it replaces, so nothing shifts. The tables
        // follow the image: re-entry states with their count, offsets with their count, then the
        // garbage lexeme.
        std::memcpy(&out[0], "VITIMGM0", 8);
        PutS(out, static_cast<int32_t>(c.reentryStates.size()));
        for (int32_t v : c.reentryStates)
            PutS(out, v);
        PutS(out, static_cast<int32_t>(c.reentryOffsets.size()));
        for (int32_t v : c.reentryOffsets)
            PutS(out, v);
        PutS(out, c.garbageLexeme);
    }
    return out;
}

// Two passes: the image without forward lexemes, laid by init, gives the
// forward-lexeme section of the final image.
std::string ImageS(Compiled const& c, bool exchange)
{
    // The forward lexemes are computed from a laid-out graph, so one has to exist before they can
    // be stored. The first image therefore carries an empty section, and the second differs from
    // it by the section taken from laid.
    std::string const first = CompressS(c, nullptr);
    ArcGraph laid;
    if (!laid.init(first.data(), static_cast<int>(first.size())))
        throw Error("compiled graph refused: " + laid.error_info().get_message());
    if (!laid.build_forward_lex_hash())
        throw Error("forward lexemes: " + laid.error_info().get_message());
    if (exchange) return ExchangeS(c, &laid);
    std::string const image = CompressS(c, &laid);
    // Loading the finished image again means that one which init refuses ends in an error here,
    // before Main opens the output file.
    ArcGraph check;
    if (!check.init(image.data(), static_cast<int>(image.size())))
        throw Error("compiled graph refused: " + check.error_info().get_message());
    return image;
}

void FinishFinalsS(Compiled& c, std::vector<std::pair<int32_t, float>> finals)
{
    // Sorting gives the ascending order that Compiled promises and puts repeats side by side, so
    // comparing neighbours is enough: states 5, 3, 5 become 3, 5, 5 and are refused.
    std::sort(finals.begin(), finals.end());
    for (size_t i = 1; i < finals.size(); ++i)
        if (finals[i].first == finals[i - 1].first) throw Error("final state listed twice");
    c.finals = finals;
}

// A loop: null state 0 (the start) and the final sink, null state 1.
Compiled LoopS(Builder& b, std::vector<Word> const& words)
{
    // All chains and arcs must be in the builder by now, since the emitting count fixes the
    // numbers of both null states. With 12 emitting states the start is 12 and the sink 13.
    Compiled c;
    c.nstates = b.emitting_count();
    c.nnull = 2;
    c.start = c.nstates;
    c.arcs = b.finish(2);
    FinishFinalsS(c, {{c.nstates + 1, 0.0f}});
    c.vocabulary = VocabularyS(words);
    return c;
}

Compiled CompileWordsS(Grammar& g, Leaves const& leaves)
{
    Builder b(leaves);
    int32_t lexeme = 0;
    for (Word& w : g.words)
        for (Pron const& p : w.prons)
            b.chain(0, 0, p, lexeme++, 0.0f);
    // After the loop the counter equals the number of lexemes, one past the last real one, and
    // that value labels epsilon arcs.
    int32_t const epsilon = lexeme;
    b.add(Builder::NullRef(0), Builder::NullRef(1), epsilon, 0.0f, false);
    return LoopS(b, g.words);
}

Compiled CompileGarbageS(std::vector<int32_t> const& units, Leaves const& leaves)
{
    Builder b(leaves);
    // No vocabulary: the epsilon lexeme is 0.
    for (int32_t u : units) {
        Pron p{{u}};
        b.chain(0, 0, p, 0, 0.0f);
        // The last state of the chain just laid is the newest emitting state, so this must
        // directly follow chain(). The state then has two ways out: back to the loop and on to the
        // sink.
        b.add(b.emitting_count() - 1, Builder::NullRef(1), 0, 0.0f, false);
    }
    return LoopS(b, {});
}

Compiled CompileGrammarS(Grammar& g, Leaves const& leaves)
{
    bool const garbage = !g.externals.empty();
    if (garbage) {
        // The check must precede the insertion, or the input's own word of that name would be
        // taken for the reserved one. The entry goes last and has no units; it gets a lexeme and a
        // dictionary entry but no chain, as edges may not name it.
        if (g.wordIndex.count("$GARBAGE")) throw Error("\"$GARBAGE\" is reserved");
        g.wordIndex.emplace("$GARBAGE", g.words.size());
        g.words.push_back(Word{"$GARBAGE", false, {Pron{}}, {}});
    }
    int32_t lexeme = 0;
    for (Word& w : g.words)
        for (size_t i = 0; i < w.prons.size(); ++i)
            w.lexemes.push_back(lexeme++);
    int32_t const epsilon = lexeme;
    auto checkNull = [&](int32_t s) {
        if (s < 0 || s >= g.nulls) throw Error("null state " + std::to_string(s) + " out of range");
    };
    Builder b(leaves);
    for (Edge const& e : g.edges) {
        checkNull(e.from);
        checkNull(e.to);
        if (e.word.empty()) {
            // Requiring a higher target rules out self loops and cycles made of epsilon arcs. Word
            // edges need no such rule, because emitting states lie between their null states.
            if (e.to <= e.from) throw Error("epsilon edges must go to a higher null state");
            b.add(Builder::NullRef(e.from), Builder::NullRef(e.to), epsilon, e.weight, false);
            continue;
        }
        auto it = g.wordIndex.find(e.word);
        if (it == g.wordIndex.end() || e.word == "$GARBAGE")
            throw Error("edge with an unknown word: " + e.word);
        Word const& w = g.words[it->second];
        // Each variant gets its own chain and the full edge weight; the weight is not divided
        // among them.
        for (size_t i = 0; i < w.prons.size(); ++i)
            b.chain(e.from, e.to, w.prons[i], w.lexemes[i], e.weight);
    }
    for (External const& e : g.externals) {
        checkNull(e.from);
        checkNull(e.to);
        if (e.to <= e.from) throw Error("external arcs must go to a higher null state");
        // Number 3 with class 7 gives 0x30007 together with the external flag. ParseGrammarS has
        // already checked both ranges, so the fields do not overlap.
        int32_t const label = static_cast<int32_t>(ArcGraph::kExternalLabel |
                                                   (static_cast<uint32_t>(e.number) << 16) |
                                                   static_cast<uint32_t>(e.cls));
        b.add(Builder::NullRef(e.from), Builder::NullRef(e.to), label, e.weight, false);
    }
    Compiled c;
    c.nstates = b.emitting_count();
    c.nnull = g.nulls;
    checkNull(g.start);
    c.start = c.nstates + g.start;
    c.arcs = b.finish(g.nulls);
    std::vector<std::pair<int32_t, float>> finals;
    for (auto const& f : g.finals) {
        // The text numbers null states from 0, so the emitting count is added, as for the start
        // state above.
        checkNull(f.first);
        finals.emplace_back(c.nstates + f.first, f.second);
    }
    FinishFinalsS(c, finals);
    c.vocabulary = VocabularyS(g.words);
    if (garbage) {
        c.garbage = true;
        // "$GARBAGE" was appended last, so back() is that word, and its single pronunciation holds
        // the highest lexeme number.
        c.garbageLexeme = g.words.back().lexemes[0];
        int32_t const n = c.nstates + c.nnull;
        for (int32_t s = 0; s < n; ++s) {
            // The offset is recorded for every state, also those without re-entry states, and one
            // closing entry follows the loop. With 4 emitting and 3 null states, "reenter 1 0 2"
            // stores the states 4 and 6 and the offsets 0, 0, 0, 0, 0, 0, 2, 2.
            c.reentryOffsets.push_back(static_cast<int32_t>(c.reentryStates.size()));
            auto it = s >= c.nstates ? g.reentry.find(s - c.nstates) : g.reentry.end();
            if (it == g.reentry.end()) continue;
            for (int32_t r : it->second) {
                checkNull(r);
                c.reentryStates.push_back(c.nstates + r);
            }
        }
        c.reentryOffsets.push_back(static_cast<int32_t>(c.reentryStates.size()));
    } else if (!g.reentry.empty()) {
        throw Error("re-entry states without external arcs");
    }
    return c;
}

// A graph spelled out arc by arc, in its final numbering.
Compiled CompileArcsS(std::string const& path)
{
    // State numbers are taken as written, with no offset added, unlike in a grammar text. The
    // Grammar object only collects the words for the vocabulary block.
    Compiled c;
    Grammar g;
    bool sized = false;
    std::vector<std::pair<int32_t, float>> finals;
    ForEachStatementS(path, [&](std::vector<std::string> const& t, int n) {
        std::string const& k = t[0];
        // A second "states" line, or an arc before the first, fails its condition and ends in the
        // malformed branch. Arcs need the sizes first, since they index c.arcs and are range
        // checked against the counts.
        if (k == "states" && t.size() == 3 && !sized) {
            c.nstates = IntS(t[1], n);
            c.nnull = IntS(t[2], n);
            if (c.nstates < 0 || c.nnull <= 0 ||
                int64_t{c.nstates} + c.nnull >= ArcGraph::kMaxStates)
                throw BadLineS(n, "bad state counts");
            c.arcs.resize(static_cast<size_t>(c.nstates + c.nnull));
            sized = true;
        } else if (k == "word" && t.size() >= 3) {
            AddPronS(g, t, 1, n);
        } else if (k == "arc" && t.size() >= 4 && t.size() <= 6 && sized) {
            int32_t const from = IntS(t[1], n), to = IntS(t[2], n);
            if (from < 0 || from >= c.nstates + c.nnull || to < 0 || to >= c.nstates + c.nnull)
                throw BadLineS(n, "state out of range");
            bool exit = t.back() == "exit";
            // Leaving out the "exit" token tells whether a weight is present: "arc 0 1 7 exit" has
            // 4 fields and weight 0, while "arc 0 1 7 -0.5 exit" has 5 and takes its weight from
            // t[4].
            size_t const fields = t.size() - (exit ? 1 : 0);
            float const weight = fields == 5 ? FloatS(t[4], n) : 0.0f;
            uint32_t word = static_cast<uint32_t>(to);
            if (exit) word |= ArcGraph::kStreamWordExit;
            c.arcs[static_cast<size_t>(from)].push_back(
                ArcGraphArc{static_cast<int32_t>(word), weight, IntS(t[3], n)});
        } else if (k == "start" && t.size() == 2) {
            c.start = IntS(t[1], n);
        } else if (k == "final" && (t.size() == 2 || t.size() == 3)) {
            finals.emplace_back(IntS(t[1], n), t.size() == 3 ? FloatS(t[2], n) : 0.0f);
        } else {
            throw BadLineS(n, "unknown or malformed statement");
        }
    });
    if (!sized) throw Error("the graph needs \"states NSTATES NNULL\"");
    FinishFinalsS(c, finals);
    c.vocabulary = VocabularyS(g.words);
    return c;
}

int Main(int argc, char** argv)
{
    std::string mode, leafTable, phoneTable;
    int32_t k = 3;
    bool print = false, exchange = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--words" || a == "--grammar" || a == "--garbage" || a == "--arcs") {
            // If several modes are given, the last one wins.
            mode = a;
        } else if (a == "--states-per-unit" && i + 1 < argc) {
            k = IntS(argv[++i], 0);
            if (k <= 0 || k > 64) throw Error("--states-per-unit must be 1 to 64");
        } else if (a == "--leaf-table" && i + 1 < argc) {
            leafTable = argv[++i];
        } else if (a == "--phone-table" && i + 1 < argc) {
            phoneTable = argv[++i];
        } else if (a == "--print") {
            print = true;
        } else if (a == "--exchange") {
            exchange = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            // An option that needs a value but stands last on the command line also lands here,
            // because its own branch requires a following argument.
            std::cerr << kUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (mode.empty() || files.size() != 2) {
        std::cerr << kUsage;
        return 2;
    }
    Leaves const leaves(k, leafTable);
    // This has to happen before any compile function runs, as VocabularyS reads the global table
    // while it builds the dictionary.
    if (!phoneTable.empty()) gPhonesS.load(phoneTable);
    Compiled c;
    if (mode == "--words") {
        Grammar g = ParseWordListS(files[0]);
        c = CompileWordsS(g, leaves);
    } else if (mode == "--grammar") {
        Grammar g = ParseGrammarS(files[0]);
        c = CompileGrammarS(g, leaves);
    } else if (mode == "--arcs") {
        c = CompileArcsS(files[0]);
    } else {
        std::vector<int32_t> units;
        ForEachStatementS(files[0], [&](std::vector<std::string> const& t, int n) {
            for (std::string const& u : t)
                units.push_back(IntS(u, n));
        });
        if (units.empty()) throw Error("no garbage units");
        c = CompileGarbageS(units, leaves);
    }
    // The image is complete before the output file is opened, so a failed compilation leaves an
    // existing file untouched.
    std::string const image = ImageS(c, exchange);
    std::ofstream out(files[1], std::ios::binary);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    // A failed open or write leaves the stream in a failed state, so this one test after flushing
    // covers all three steps.
    if (!out.flush()) throw Error("cannot write " + files[1]);
    // Only the compressed image is loaded and printed; with --exchange the option --print has no
    // effect.
    if (print && !exchange) {
        ArcGraph g;
        g.init(image.data(), static_cast<int>(image.size()));
        g.print_fsm(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return Main(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "grammar_compiler: " << e.what() << "\n";
        return 1;
    }
}
