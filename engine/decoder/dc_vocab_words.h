// The word and lexeme tables of a server vocabulary (members of DC_Vocab,
// declared in dc_vocab.h): a lexeme is a word with one of its
// pronunciations.  Lexeme 0 is reserved; lexemes 1 .. lexeme_total - 1 are
// kept in ascending word order, so the lexemes of one word are adjacent and
// found by binary search.  A baseform id is pool x 2^20 + index in pool
// (-1: deleted).  Also the per-word error counts and the summary logs.
//
// No operation here adds a lexeme: words handed to Add are looked up and
// handed back as having no baseforms.
#ifndef KADO_ENGINE_DC_VOCAB_WORDS_H
#define KADO_ENGINE_DC_VOCAB_WORDS_H

#include "dc_vocab.h"

// Words a vocabulary holds at most, and the number its message names.
const int DC_VOCAB_WORD_LIMIT = 0xFFFFF;
const int DC_VOCAB_WORD_LIMIT_NAMED = 1048576;
// Entries the lexeme tables hold at most (a word has few pronunciations).
const int DC_VOCAB_LEXEME_LIMIT = 16 * 1048576;
// Word numbers from 0x10000 - n stand for a grammar's n external references.
const int DC_VOCAB_EXTERN_BASE = 0x10000;

#endif
