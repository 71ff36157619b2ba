// The vocabulary and grammar requests of the clients (one process-wide
// instance, VOC_Dir): defining vocabularies in their three request forms,
// enabling and disabling them, setting a client's whole enabled set,
// binding a stack-decoder vocabulary into a rule of another, dropping and
// discarding.  The records are DC_Vocab objects in Vocab_List, found by
// name and client; the engine is driven through the bridge.
//
// Every operation takes the requesting client's application id first.
// Results are protocol return codes: 0, 81 words missing, 83 the request
// failed, 84 unresolved external references.
#ifndef KADO_ENGINE_VOC_DIRECT_H
#define KADO_ENGINE_VOC_DIRECT_H

#include "dc_vocab.h"
#include "spchacom.h"

class Connection;

// The result bit of Set_Vocabs when the engine refused the set.
const int VOC_ENGINE_REFUSED = 0x10000000;

class VOC_Direct {
public:
    // A vocabulary from an options word and its data (`length` records,
    // bytes, or a file name).  `out_index` receives its slot (-1 first).
    int Define_Vocabulary(int app, const char* name, const void* data, int length, int options,
                          const char* acoustic_id, const char* pool, const char** out_data,
                          int* out_index, int* out_count, _SM_VOCWORD** out_words,
                          short* out_flags);
    // A command vocabulary from a word list.  0 or 83.
    int Define_Vocab(int app, const char* name, int count, _SM_VOCWORD* words, int* out_count,
                     _SM_VOCWORD** out_words);
    // A grammar from a file (bit 31 of the options: a simple phrase).
    int Define_Grammar(int app, const char* name, const char* path, int options,
                       const char** out_path, int* out_count, _SM_VOCWORD** out_words,
                       short* out_flags);
    int Enable_Vocab(int app, const char* name, Connection* connection);
    int Disable_Vocab(int app, const char* name);
    // Enables exactly the named vocabularies.  The number of names refused
    // (moved to the front of `names`), plus VOC_ENGINE_REFUSED.
    int Set_Vocabs(int app, int count, const char** names, const short* states,
                   Connection* connection);
    // Hands parent, child and rule to the engine.  0.
    int Bind_Vocab(int app, int flags, const char* child, const char* rule, const char* parent);
    int Drop_Vocab(int index);
    // 0, or 83 for an unknown or Permanent vocabulary.
    int Discard_Vocab(int app, const char* name);
    // 1 when the vocabulary has a linked Appendix vocabulary.
    int Vocab_Is_Permanent(int app, const char* name);
    // A new array of the names of app's vocabularies (not System ones,
    // respectively enabled ones), as long as the list's vocabulary count;
    // the caller frees the array.  0.
    int Query_Vocabs(int app, int* count, const char*** names);
    int Query_Enabled_Vocabs(int app, int* count, const char*** names);
    // Adds words to (removes words from) an Update vocabulary of app.  0 or
    // 83.
    int Add_To_Vocab(int app, const char* name, int count, _SM_VOCWORD* words, int* out_count,
                     _SM_VOCWORD** out_words);
    int Remove_From_Vocab(int app, const char* name, int count, _SM_VOCWORD* words);
    // The vocabularies that hold the word's spelling: with a vocabulary
    // named in the word's text, that name (and the word's value the
    // largest lexeme found); otherwise the names of app's vocabularies.
    // The names array is static, replaced by the next call.  0.
    int Query_Word(int app, _SM_WORD* word, int* count, const char*** names);
    // The words of the named vocabulary (at most max records); the number
    // of records in *count.  0.
    int Query_Added_Words(int app, const char* name, int* count, _SM_WORD* words, int max,
                          int unused);
};

extern VOC_Direct VOC_Dir;

#endif
