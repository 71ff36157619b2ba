// The grammar front: word grammars of a public model's test data (a JSGF
// grammar, a finite-state grammar file, a word loop) turned into the
// grammar compiler's input and compiled into grammar images.
//
// Words become phones through the pronunciation dictionary, phones become
// triphones within each word with silence as the context at both word
// edges, and triphones become their tied states, which are the leaves of
// the acoustic package.  Each word state of the grammar gets an optional
// silence, so silence may come before, between and after the words.
//
// Not linked into the product: the tools and the tests use it.
#ifndef KADO_TOOLS_REAL_SPEECH_GRAMMAR_FRONT_H
#define KADO_TOOLS_REAL_SPEECH_GRAMMAR_FRONT_H

#include <cstdint>
#include <string>
#include <vector>

#include "grammar_package.h"
#include "phonetic.h"
#include "run_program.h"

namespace kado_tools {

// A grammar over words: states 0 .. states-1, arcs carrying a word or
// nothing (a null arc), with log-probability weights.
struct WordArc {
    int32_t from = 0;
    int32_t to = 0;
    std::string word;  // empty: a null arc
    float weight = 0.0f;
};

struct WordGraph {
    int32_t states = 0;
    int32_t start = 0;
    std::vector<int32_t> finals;
    std::vector<WordArc> arcs;
};

// The subset of JSGF: a "#JSGF" header, "grammar NAME;", rules "[public]
// <name> = expansion;" whose expansions are words, rule references,
// sequences, alternatives "|" and optional parts "[ ]"; comments "//" and
// "/* */".  The grammar is the alternatives of its public rules.  Anything
// else (imports, groups, repeats, weights, tags, quoted tokens, recursion)
// is refused with the reason in error.
bool ParseJsgf(std::string const& text, WordGraph& graph, std::string& error);

// The words of rule name of a JSGF text when the rule is a plain sequence
// of words; false with the reason otherwise.
bool JsgfRuleWords(std::string const& text, std::string const& name,
                   std::vector<std::string>& words, std::string& error);

// A finite-state grammar file: FSG_BEGIN, NUM_STATES, START_STATE,
// FINAL_STATE, TRANSITION FROM TO PROBABILITY [WORD] (a transition without
// a word is a null transition), FSG_END; lines starting with '#' are
// comments.  Weights are the natural logs of the probabilities.
bool ParseFsg(std::string const& text, WordGraph& graph, std::string& error);

// Any sequence of one or more of words.
WordGraph WordLoop(std::vector<std::string> const& words);

// The binary grammar's rules of a JSGF text (the subset of ParseJsgf): its
// rules one to one (words, rule references, alternatives, optional parts),
// rooted at the public rule, or at a group of the public rules when there
// are several; false with the reason in error.
bool JsgfGrammarRules(std::string const& text, std::string const& language, GrammarRules& rules,
                      std::string& error);

// The distinct words of a graph in order of their first arc.
std::vector<std::string> GraphWords(WordGraph const& graph);

// The spelling of the optional silence.
constexpr char kSilenceWord[] = "sil";

// The spelling of the optional noise: the model's noise phones ("+NSN+",
// "+SPN+"), where the model has them, as two pronunciations of one word
// that no result keeps.
constexpr char kNoiseWord[] = "<noisy_sil>";

// What the grammar front adds to every grammar, as costs (natural log,
// taken off a path's score; the rank labeler's weighted log10 rank
// probabilities are the acoustic side): every word arc where the grammar
// offers a choice, every word arc where it offers none (the only way out
// of a state that is not final: the later words of a phrase; negative: the
// same as a word of choice), the optional silence of every state, and the
// optional noise of every state (negative: no noise word).
struct GrammarCosts {
    float word = 0.0f;
    float forced_word = -1.0f;
    float silence = 0.0f;
    float noise = -1.0f;
};

// The costs of the real-speech grammars (the development set's choice).
GrammarCosts RealGrammarCosts();

// The grammar compiler's input: the grammar text ("--grammar") and the
// leaf table ("UNIT LEAF..." lines; units are numbered densely from 0 in
// the order of first use, leaves are tied-state ids).
struct CompilerInput {
    std::string grammar;
    std::string leaf_table;
    int32_t units = 0;
    // Triphones the model lacks, replaced as ChooseTriphone says.
    int32_t fallbacks = 0;
};

// The phone of base with contexts left and right at position: the
// triphone itself; else the same triphone at another word position
// (internal, begin, end, single, in that order of preference), since the
// contexts weigh more than the position; else the base phone alone.
// fallback tells whether the triphone itself was missing.
int32_t ChooseTriphone(PhoneSet const& phones, int32_t base, int32_t left, int32_t right,
                       WordPosition position, bool& fallback);

// The compiler's input for graph with costs; false with the reason (a word
// not in the dictionary, a phone not in the model, a loop of null arcs) in
// error.
bool MakeCompilerInput(WordGraph const& graph, PhoneSet const& phones,
                       PronunciationDictionary const& dictionary, CompilerInput& input,
                       std::string& error, GrammarCosts const& costs = RealGrammarCosts());

// Writes input's files as dir/name.grammar and dir/name.leaves, compiles
// them with the grammar compiler at compiler into dir/name.img and reads
// the image; false with the compiler's message in error.
bool CompileGrammarImage(std::string const& compiler, std::string const& dir,
                         std::string const& name, CompilerInput const& input, std::string& image,
                         std::string& error);

// Writes the grammar package dir/name.gpk of a compiled image: "bgf" the
// binary grammar of rules, "fsm" the image; false with the reason in error.
bool WriteGrammarPackage(std::string const& dir, std::string const& name, GrammarRules const& rules,
                         std::string const& image, std::string& error);

}  // namespace kado_tools

#endif
