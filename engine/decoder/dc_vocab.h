// The server's record of one vocabulary or grammar a client defined: its
// name, kind bits, owner and enable state, its word list and what the
// server built for it.
//
// Only a grammar given as a file reaches the engine (through the bridge,
// which defines an engine grammar under the vocabulary's name).  A select
// vocabulary and an enrollment phrase get a word list and a network built
// in the record; a command vocabulary and a grammar given as a word array
// keep only their name and bits.  The record never undefines the engine
// grammar of its name.
#ifndef KADO_ENGINE_DC_VOCAB_H
#define KADO_ENGINE_DC_VOCAB_H

#include <cstdint>
#include <string>
#include <vector>

#include "corvane.h"
#include "growable_array.h"
#include "word_list_core.h"

class BsfCloud;
class FilePKG;
class Session;
class SharedFileImage;
class _Word_List;
struct FSGarcX_;
struct FSGarc_;
struct FSGram_;
struct _SM_VOCWORD;
struct _SM_WORD;
struct fsgState;

// Bits of DC_Vocab::vocab_flags.
const int DC_VOCAB_DICTATION = 0x1;
const int DC_VOCAB_COMMAND = 0x2;
const int DC_VOCAB_GRAMMAR = 0x4;
const int DC_VOCAB_APPENDIX = 0x8;
const int DC_VOCAB_UPDATE = 0x10;
const int DC_VOCAB_FIXEDPROT = 0x20;
const int DC_VOCAB_NOHALT = 0x40;
const int DC_VOCAB_GLOBAL = 0x80;
const int DC_VOCAB_SYSTEM = 0x100;
const int DC_VOCAB_ATTENTION = 0x200;
const int DC_VOCAB_SELECT = 0x400;
const int DC_VOCAB_NO_WORD_LIST = 0x800;
const int DC_VOCAB_PERMANENT = 0x4000;
const int DC_VOCAB_VITERBI = 0x10000;

// Option bits of a vocabulary definition (the requests' options word, as
// VOC_Direct hands it on to the definitions).
const int VOC_OPT_TEXT = static_cast<int>(0x80000000u);  // inline text; for a grammar: a file
const int VOC_OPT_PHRASE_TEXT = 0x40000000;              // a simple phrase given as text
const int VOC_OPT_WORDS = 0x20000000;                    // a word list (_SM_VOCWORD records)
const int VOC_OPT_REPLACE = 0x08000000;
const int VOC_OPT_GLOBAL = 0x04000000;
const int VOC_OPT_NOHALT = 0x02000000;  // also: a text vocabulary for the engine
const int VOC_OPT_VITERBI = 0x01000000;
const int VOC_OPT_COMMAND = 0x00800000;
const int VOC_OPT_DICTATION = 0x00400000;
const int VOC_OPT_GRAMMAR_TEXT = 0x00200000;  // a grammar, from a file or its text
const int VOC_OPT_PHRASE = 0x00100000;  // a phrase (a select definition: an enrollment phrase)
const int VOC_OPT_GRAMMAR = VOC_OPT_GRAMMAR_TEXT | VOC_OPT_PHRASE;
const int VOC_OPT_SELECT = 0x00080000;
const int VOC_OPT_TWO_VERBS = 0x00040000;  // a select vocabulary with two verbs
const int VOC_OPT_ATTENTION = 0x00030000;  // both bits
// The options of a grammar file, and of a simple phrase (what inline text
// becomes when it is not a grammar's).
const int VOC_OPT_GRAMMAR_FILE = VOC_OPT_TEXT | VOC_OPT_GRAMMAR_TEXT;
const int VOC_OPT_INLINE_PHRASE = VOC_OPT_PHRASE_TEXT | VOC_OPT_PHRASE;
static_assert(VOC_OPT_GRAMMAR == 0x00300000 &&
                  VOC_OPT_GRAMMAR_FILE == static_cast<int>(0x80200000u) &&
                  VOC_OPT_INLINE_PHRASE == 0x40100000,
              "vocabulary options");
// Set in the flags of every word of an attention vocabulary.
const int32_t VOC_WORD_ATTENTION = static_cast<int32_t>(0x80000000u);

// Results of the definitions (DefineGrammar, DefineEnrollGram,
// DefineGramBuff, Add, LoadBsfs): 0 for success, or why not.
enum DC_VocabResult {
    DC_VOCAB_DEFINED = 0,
    DC_VOCAB_BRIDGE_REFUSED = 1,  // the engine bridge refused the grammar file
    DC_VOCAB_FULL = 2,            // the word limit is reached
    DC_VOCAB_BAD_FILE = 3,        // no grammar file (or a directory), or its data refused
    DC_VOCAB_BAD_SELECT = 94,     // too few words for the verbs, or other verbs
    DC_VOCAB_OTHER_OPTIONS = 95,  // a select re-definition with other options
    DC_VOCAB_BAD_OPTIONS = 96,    // the options lack the bit of the definition's kind
};
// ReadFSG's refusal of data it cannot use.
const int DC_VOCAB_INVALID_DATA = -2;

// One arc of a select or phrase network: word index, next state, score
// (log10 x 256) and position (object number or word index).
struct DC_VocabArc {
    uint16_t word;
    uint16_t next;
    int16_t score;
    uint16_t position;
};
static_assert(sizeof(DC_VocabArc) == 8, "network arcs are 8 bytes");

class DC_Vocab : public Corvane {
public:
    // A record named `name` (null: unnamed) of kind `flags`, in the current
    // session.
    DC_Vocab(const char* name, int flags);
    ~DC_Vocab() override;
    DC_Vocab(const DC_Vocab&) = delete;
    DC_Vocab& operator=(const DC_Vocab&) = delete;

    // A grammar from the file `path`, defined in the engine under the
    // vocabulary's name.  DC_VOCAB_DEFINED, DC_VOCAB_BRIDGE_REFUSED,
    // DC_VOCAB_BAD_FILE, or DC_VOCAB_BAD_OPTIONS without VOC_OPT_TEXT.  Sets
    // *kind to DC_VOCAB_GRAMMAR once the file is found; the missing-word
    // outputs are not touched.
    int DefineGrammar(const char* path, int options, int* missing, _SM_VOCWORD** words,
                      short* kind);
    // A select vocabulary (verbs, then the words) or, with VOC_OPT_PHRASE,
    // an enrollment phrase, from n records.  DC_VOCAB_DEFINED,
    // DC_VOCAB_BAD_SELECT, DC_VOCAB_OTHER_OPTIONS, or DC_VOCAB_BAD_OPTIONS
    // without VOC_OPT_WORDS.
    int DefineGrammar(int n, const void* words, int options, int* missing, _SM_VOCWORD** out);
    // The phrase network of n records.  0; DC_VOCAB_BAD_SELECT for no word,
    // or for a network too large (nothing changed).
    int DefineEnrollGram(int n, _SM_VOCWORD* words, int options, int* missing, _SM_VOCWORD** out);
    // Applies the pending select list (builds or adjusts the network).  0.
    int UpdateGrammar();
    // Accepted without further work.  0.
    int DefineCommand(int n, _SM_VOCWORD* words, int* missing, _SM_VOCWORD** out);
    int DefineGrammar(int n, _SM_VOCWORD* words, int* missing, _SM_VOCWORD** out);
    // Does nothing (the replaced vocabulary's number is not used).
    void Replace(int old_number);
    // Takes the pool set of the path `name` from the session's pool cloud
    // (none without a cloud): its number, kept in pool_set (0 none).
    int SetPools(const char* name);
    // Stores the enable state (0 disabled, else the enable sequence number)
    // and, when `owner` is not 0, the owning client.  The short argument is
    // not used.
    void SetState(int state, int owner, short unused);

    // The network: states before the final one, then the arcs.
    int stateCount() const;
    const int32_t* firstArcs() const;
    const DC_VocabArc* arcs() const;
    // Words in vocab_word_list (0 without one).
    int wordCount() const;

    // --- grammar-file readers and dumps (dc_vocab_read.cpp) ----------------

    // Maps the grammar file at `path`: a plain finite-state grammar (kind 0
    // or, byte-order-marked, 1), a package with "fsg" (2), "vid" (3) or
    // "fsm" (4), or a Viterbi image (4).  The grammar data's size (1 for a
    // Viterbi image); -1 the file cannot be mapped; DC_VOCAB_INVALID_DATA.
    int ReadFSG(const char* path, int& kind);
    // Loads the spellings of an FSG buffer (or of a package's "fsg" member)
    // into the word list.  0 accepted, DC_VOCAB_BAD_FILE refused.  The
    // fourth argument and the out-arguments are not used.
    int DefineGramBuff(const char* path, void* buffer, int size, int unused, int* missing,
                       _SM_VOCWORD** words);
    // Dumps of a compiled grammar to the engine log (VOC level 1).
    void PrintMach(FSGram_& grammar);
    void PrintMach(growable_array<fsgState>* states, char* label);
    void PrintState(FSGarc_* arcs, int count, FSGram_& grammar);
    void PrintState(FSGarcX_* arcs, int count, FSGram_& grammar);
    void PrintArc(int number, FSGarc_& arc, FSGram_& grammar);
    void PrintArc(int number, FSGarcX_& arc, FSGram_& grammar);

    // --- word and lexeme tables (dc_vocab_words.cpp) -----------------------

    // The first lexeme of word w; minus the insertion position when w has
    // none; -1 when there is no lexeme after the reserved one.
    int First_Lexeme(int w);
    // 1 when w > 0 has a first lexeme with a live baseform.
    int In_Vocab(int w);
    // Marks every lexeme of w deleted.  1 when one was live (or marked
    // below -1), else 0.
    int Delete(int w);
    // The spelling of word i, or the name of an external reference, or
    // "<undefined>".
    const char* Spelling(int i);
    // Fills up to max records with the words that have a live lexeme,
    // after passing over `skip` of them.  The number filled.
    int Contents(_SM_WORD* out, int& skip, int max);
    // Rewrites file_path (mode of fopen): `text` and a newline, or the
    // spelling of each live word a line.
    void Save(const char* mode, const char* text);
    // Removes the words (or a grammar's phrases).  0.
    int Remove(int n, _SM_VOCWORD* words);
    // Looks the words up; none is added here: each is handed back in *out
    // and counted in *ignored.  0; DC_VOCAB_FULL at the word limit.
    int Add(int n, _SM_VOCWORD* words, int* ignored, _SM_VOCWORD** out);
    // The lexemes of the package's "tlb" (baseform index of each lexeme)
    // and "l2w" (its word) members over the package's pool ("bof" and
    // "pbc"), added to the session's pool cloud: n words, m (word, flag)
    // pairs, the liaison flags added when the cloud's transducer has
    // liaisons.  0 (and *result 0); DC_VOCAB_FULL for more than 0xFFFFF
    // words; -1 without
    // a package or a pool cloud, or with tables that do not agree.
    int LoadBsfs(int n, int* words, int m, int* flags, int* result, _SM_VOCWORD** out);
    // Binds external reference `name` to vocabulary `number`.  0;
    // SM_RC_NOT_INVOCAB when no reference is named so.
    int Bind(int number, const char* name);
    // The vocabulary that holds (or would receive) `text`; its index in
    // this record's list in `index`.
    DC_Vocab* whichVocab(const char* text, int& index);
    // Reads file_path into the grammar buffer (text mode with `extra`
    // spare bytes and a NUL when extra is not 0).  The count read; 0 with
    // an empty buffer of extra + min bytes; -1 for min < 0.
    int ReadFile(int extra, int min);
    // Lexeme tables of m entries.  0; -1 when m is out of range.
    int Of_Expand(int m);
    // Frees the lexeme tables.
    void Reset();
    // The error table grows by 100 entries.  0; -1 at its limit.
    int growCorrect();
    int Frequent_Errors(int word, int group, int freeze);
    int Frequent_Errors(const char* text, int freeze);
    // Writes a dirty error table to file_path.  0 written (or not dirty);
    // the bytes written when short; -1 the file cannot be opened.
    int Flush();
    void LogSummary();
    void LogDetail();

    char* vocab_name = nullptr;  // null when the vocabulary has no name
    std::string file_path;
    int vocab_number = -1;
    int enable_state = 0;
    int owner_client = 0;
    int word_total = 0;
    int lexeme_total = 0;
    int baseform_total = 0;
    int flagged_total = 0;
    _Word_List* vocab_word_list = nullptr;
    Word_ListIterator word_cursor;
    int32_t* lexeme_flags = nullptr;  // flagged_total entries (LoadBsfs)
    // Word index and baseform id (pool x 2^20 + index; -1 deleted) of each
    // lexeme; lexeme 0 is reserved.  lexeme_capacity entries each.
    std::vector<int32_t> lexeme_words;
    std::vector<int32_t> lexeme_baseforms;
    int lexeme_capacity = 0;
    int vocab_flags = 0;
    int prototypes = 0;
    // The network: a table of 32-bit first-arc indices (one per state
    // before the final one and the arc count), then the arcs.
    std::vector<unsigned char> grammar_buffer;
    int grammar_capacity = 0;
    int network_states = 0;  // states before the final one
    _Word_List* pending_list = nullptr;
    int select_options = 0;
    int error_limit = 0;
    int pool_set = 0;
    int pool_bits = 0;
    // The pool clouds that pool_set and the pool of pool_bits came from:
    // each share goes back to its own cloud, whichever session the
    // vocabulary has moved to since (a grammar of another language moves
    // it).  pool_bits_cloud is null while the vocabulary holds no package
    // pool (pool_bits 0 is also pool 0).
    BsfCloud* pool_set_cloud = nullptr;
    BsfCloud* pool_bits_cloud = nullptr;
    Session* vocab_session = nullptr;
    // Error table: (word + group x 2^20) x 16 + count, sorted.
    std::vector<uint32_t> error_table;
    int error_count = 0;
    int error_capacity = 0;
    int errors_dirty = 0;
    int16_t error_group = 0;
    // External references of a grammar: entry 0 holds their count n, and
    // entries 1..n the bound vocabulary (-1 unbound), the word index of
    // the reference's name and the default binding.
    std::vector<int> extern_bindings;
    std::vector<int> extern_words;
    std::vector<int> extern_defaults;
    // The mapped grammar file, the package view over it, the opened binary
    // grammar, and the grammar data (inside the image, or in
    // grammar_buffer when copied).
    SharedFileImage* file_image = nullptr;
    FilePKG* package = nullptr;
    void* grammar_handle = nullptr;
    const char* grammar_data = nullptr;
    int grammar_length = 0;
    DC_Vocab* personal_words = nullptr;
    DC_Vocab* personal_prons = nullptr;
    DC_Vocab* parent_vocab = nullptr;

private:
    void keepCopy();
    void releaseGrammarFile();
    int externCount() const;
    void buildSelectNetwork(int verbs, int objects);
    void linkSelectObjects(int verbs, int objects);

    bool select_network_ = false;
    std::vector<int32_t> lexeme_flag_store_;  // behind lexeme_flags
};

#endif
