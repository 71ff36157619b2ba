// Kado::DC_Vocab, one vocabulary of the stack decoder: its words, its
// pronunciations (lexemes) with the word and baseform of each, the flags of
// each lexeme, its kind, its owning client and whether it is enabled.  It
// owns its fast-match tree (and, for a static vocabulary with embedded
// grammars, the state-zero tree) and has the language-model front define
// its model under its number.
//
// Static vocabularies read their tables in place from the package (every
// table through its ".length" first); command vocabularies build theirs
// from the baseform cloud; grammar vocabularies take the lexeme tables of
// their package and build their word flags.
#ifndef KADO_STACK_DC_VOCAB_H
#define KADO_STACK_DC_VOCAB_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bsfcloud_kado.h"
#include "fm_item.h"
#include "lm_caller.h"
#include "param_set_kado.h"
#include "wordlst_kado.h"

namespace Kado {

struct reco_parms;
class DC_Vocab_List;
class FSGram_;

// One word handed to DefineCommand.
struct _SM_VOCWORD {
    int32_t flags;
    int16_t length;
    const char* spelling;
};

// Kind bits of the vocabulary flag word.
constexpr int kVocabStatic = 0x1;
constexpr int kVocabSilence = 0x2;
constexpr int kVocabGrammar = 0x4;
constexpr int kVocabCommand = 0x10;
constexpr int kVocabText = 0x40;
constexpr int kVocabFullFlags = 0x100;
constexpr int kVocabGlobal = 0x4000;

// Bits of a lexeme's word flags.
constexpr int32_t kWordMumble = 0x20000000;
constexpr int32_t kWordPlaceholder = 0x00800000;

class DC_Vocab {
public:
    // Words a vocabulary holds at most.
    static constexpr int kMaxWords = 1048575;

    DC_Vocab(const char* name, LM_Caller* lm, DC_Vocab_List* list, TelBsfCloud* cloud,
             reco_parms* reco, int flags);
    ~DC_Vocab();
    DC_Vocab(DC_Vocab const&) = delete;
    DC_Vocab& operator=(DC_Vocab const&) = delete;

    // From a package by its "package_type": 0; 3 bad package; 0x60 invalid
    // options.  The third argument is ignored.
    int DefineGrammar(ParamSet const& package, int options, int* reserved);
    // A static vocabulary from the package keys; pool is the package's
    // baseform pool (-1 for none).  0, 2, 3, 5 or 6.
    int DefineStatic(ParamSet const& package, const char* personal, short pool, int loadExternals);
    // A grammar vocabulary from the compiled grammar of its package
    // ("fsg.data", "fsg.length"): 0; 3 a missing or bad buffer; else
    // DefineGram's result.
    int DefineGramBuff(ParamSet const& package, const char* file, int options, int* missing);
    // The definition behind it: the special words chosen from the three
    // option words (the caller's, the grammar's, a default the call sets),
    // the lexeme tables and tree of the package (mode 2), the grammar's
    // model.  0; 2 no words; LoadBsfs's -1, 2, 6; 8 a lexeme without
    // phones; else the front's result.
    int DefineGram(ParamSet const& package, FSGram_* grammar, int* optionWords, int* missing,
                   int mode);
    // A grammar vocabulary's lexeme tables ("tlb", "l2w") and word flags.
    int LoadBsfs(ParamSet const& package, int wordCount, int const* ids, int n, int const* flags,
                 int* missing);
    // A command vocabulary's lexeme tables from the cloud.
    int FindBsfs(int wordCount, int const* ids, int n, int const* flags, int* missing);
    int DefineCommand(int n, _SM_VOCWORD* words, int* missing);
    // The liaison bits (24 to 27) of one lexeme.
    int liaisonFlags(const char* spelling, int baseform);

    void SetState(int seq, int key, short weight);
    int Bind(int vocab, const char* bindName);
    const char* Spelling(int word) const;
    int First_Lexeme(int word) const;

    // The vocabulary's own strings.
    std::string name_text;
    std::string file_text;
    const char* name;
    const char* file_name;
    int16_t number;
    int32_t state;
    int32_t key;
    int32_t word_count;
    int32_t lexeme_entries;
    int32_t lexeme_count;
    int32_t flag_count;
    int32_t lexeme_capacity;
    std::unique_ptr<Word_List> words;
    Word_ListIterator word_cursor;
    int32_t word_cursor_count;  // spellings the list reported when filled
    int32_t const* lexeme_to_baseform;
    int32_t const* lexeme_to_word;
    int32_t const* word_flags;
    int32_t flags;
    int32_t* slots;
    int32_t* slot_words;
    int32_t* default_slots;
    int32_t pool_bits;
    int32_t pool;  // the baseform pool this vocabulary uses, -1 for none
    TelBsfCloud* cloud;
    LM_Caller* lm_caller;
    DC_Vocab_List* vocab_list;
    reco_parms* reco;
    DC_Vocab* owner;
    std::unique_ptr<FM_Item> fm_tree;
    std::unique_ptr<FM_Item> state_zero_tree;

private:
    // Takes the package's pool (Add_Pool) and remembers it.
    void usePool(int number);
    // The word flags of lexemes 0 .. flag_count - 1 (steps shared by
    // grammar and command vocabularies).
    void buildFlags(int const* ids, int n, int const* flags, bool liaison, int bits);
    // The steps of DefineStatic, each answering 0 or DefineStatic's result.
    // The lexeme tables, read in place, and the pool's bits.
    int takeLexemeTables(ParamSet const& package, short pool);
    int takeWordFlags(ParamSet const& package);
    // The word list over the spellings: the pool's own when the package is
    // the pool's file, whose name ("resolve_file_name") goes into resolve.
    int listWords(ParamSet const& package, short pool, std::string& resolve);
    // The placeholders of the embedded grammars (n of them) and their
    // binding tables.
    int makePlaceholders(ParamSet const& package, int loadExternals, int& n);
    // The embedded grammar of placeholder k, defined and bound.
    int loadEmbeddedGrammar(ParamSet const& package, int k, std::string const& resolve);
    int defineLanguageModel(ParamSet const& package);
    // The fast-match tree, and the state-zero tree when there are
    // placeholders.
    int defineFastMatch(ParamSet const& package, short pool, int placeholders);
    int Build_StateZeroFM();
    BsfTrans* transducer() const { return cloud ? cloud->Transducer() : nullptr; }

    std::vector<int32_t> ownBaseforms_;
    std::vector<int32_t> ownWords_;
    std::vector<int32_t> ownFlags_;
    std::vector<int32_t> slotStore_;
    std::vector<int32_t> slotWordStore_;
    std::vector<int32_t> defaultSlotStore_;
};

}  // namespace Kado

#endif
