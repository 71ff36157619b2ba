// The stack decoder's vocabularies as the engine server's grammar packages:
// "PKG1" packages that a client names in a grammar definition.
//   - A static vocabulary ("slm_stack"): the binary grammar "bgf", the VID
//     text "vid" naming the vocabulary's tables and its language model as
//     members of the same package, the baseform pool as bare arrays ("bof"
//     the offsets, "pbc" the baseforms) and the fast-match tree "fmc".
//     The n-gram store's data file is a member too: the server maps the
//     package, so the store is mapped with it.
//   - A finite-state grammar vocabulary ("fsg_stack"): "bgf", the grammar
//     buffer "fsg", "bof", "pbc", "fmc" and the lexeme tables "l2w" and
//     "tlb".
// Both take the parameter set the engine gets when the same vocabulary is
// defined directly, so that the server and the engine's own run read the
// same tables.  The lexemes' baseform numbers lose the pool number the
// direct run's pool was given: the server's pool cloud numbers the
// package's pool itself.
//
// Not linked into the product: make_run_tree and the tests use it.
#ifndef KADO_TOOLS_REAL_SPEECH_SERVER_H
#define KADO_TOOLS_REAL_SPEECH_SERVER_H

#include <string>
#include <vector>

#include "grammar_package.h"
#include "param_set_kado.h"

namespace kado_tools {

// The "slm_stack" package of a static vocabulary: vocabulary is the set a
// vocabulary package file gives (VocabularyPackage), with its language
// model's class table and text keys; the store's files it names are read
// from store_dir; bgf is the binary grammar that names the language.  The
// store's in-class table must hold one entry (every word its own class, as
// the store converter writes it): the server reads an in-class table as
// per-word values.  False with the reason in error.
bool SlmStackServerPackage(Kado::ParamSet const& vocabulary, std::string const& store_dir,
                           std::string const& bgf, std::string& image, std::string& error);

// The "fsg_stack" package of a grammar vocabulary: grammar is the set of a
// GrammarPackage.  False with the reason in error.
bool FsgStackServerPackage(Kado::ParamSet const& grammar, std::string const& bgf,
                           std::string& image, std::string& error);

// The server's stack grammars of the public model: dir/dictation.gpk, the
// dictation vocabulary and trigram of dictation_dir (made by
// PrepareDictation) as "slm_stack", and dir/cards_stack.gpk, the cards
// grammar of data_dir as "fsg_stack" (the cards rules as its binary
// grammar).  False with the reason in error.
constexpr char kDictationServerGrammar[] = "dictation.gpk";
constexpr char kCardsStackServerGrammar[] = "cards_stack.gpk";
bool WriteStackServerGrammars(std::string const& model_dir, std::string const& data_dir,
                              std::string const& dictation_dir, std::string const& dir,
                              std::string& error);

// The engine's own run of the stack part's recordings as a client has the
// server recognise them from the tree's list: in one engine over the wrap
// package of dictation_dir with RecordingParams, the dictation vocabulary
// defined (LoadDictation) and the read sentences recognised, then the cards
// grammar of data_dir defined as "fsg_stack" and the cards recordings
// recognised.  words receives the words of each, the sentences first.  The
// engine's words depend on what it defined and recognised before, so the
// client's list keeps this order.  False with the reason in error.
bool DirectStackRun(std::string const& model_dir, std::string const& data_dir,
                    std::string const& dictation_dir, std::vector<std::string> const& sentences,
                    std::vector<std::string> const& cards,
                    std::vector<std::vector<std::string>>& words, std::string& error);

}  // namespace kado_tools

#endif
