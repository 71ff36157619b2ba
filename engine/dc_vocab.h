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
#include "word_list_core.h"

class Session;
class _Word_List;
struct _SM_VOCWORD;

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
    // vocabulary's name.  0 defined, 1 refused by the bridge, 3 no such file
    // (or a directory), 96 bit 31 of the options clear.  Sets *kind to 4
    // once the file is found; the missing-word outputs are not touched.
    int DefineGrammar(const char* path, int options, int* missing, _SM_VOCWORD** words,
                      short* kind);
    // A select vocabulary (verbs, then the words) or, with option 0x100000,
    // an enrollment phrase, from n records.  0; 94 too few words or other
    // verbs; 95 other options; 96 bit 0x20000000 clear.
    int DefineGrammar(int n, const void* words, int options, int* missing, _SM_VOCWORD** out);
    // The phrase network of n records.  0; 94 for no word.
    int DefineEnrollGram(int n, _SM_VOCWORD* words, int options, int* missing, _SM_VOCWORD** out);
    // Applies the pending select list (builds or adjusts the network).  0.
    int UpdateGrammar();
    // Accepted without further work.  0.
    int DefineCommand(int n, _SM_VOCWORD* words, int* missing, _SM_VOCWORD** out);
    int DefineGrammar(int n, _SM_VOCWORD* words, int* missing, _SM_VOCWORD** out);
    // Does nothing (the replaced vocabulary's number is not used).
    void Replace(int old_number);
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
    int32_t* lexeme_flags = nullptr;  // not owned here: no operation fills it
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
    Session* vocab_session = nullptr;
    DC_Vocab* personal_words = nullptr;
    DC_Vocab* personal_prons = nullptr;
    DC_Vocab* parent_vocab = nullptr;

private:
    void keepCopy();
    void buildSelectNetwork(int verbs, int objects);
    void linkSelectObjects(int verbs, int objects);

    bool select_network_ = false;
};

#endif
