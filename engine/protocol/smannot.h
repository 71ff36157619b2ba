// Annotations on the client side of the protocol.
//
// A recognised word arrives with the position of its annotation entry in
// the annotation area of its vocabulary.  Each application connection keeps
// a chain of the vocabularies whose annotation areas it has loaded from the
// vocabulary files, and the expansion turns received positions into numbers
// and texts.  Expanded texts point into a chain entry's area and live as
// long as the entry.
//
// Annotation data of a vocabulary file (native byte order): int32 H at 0,
// the offset of the annotation header; int32 at 4, not 0 when the file holds
// annotations; at H the 8-character version mark "02 GB   ", "03 GB   " or
// "04 GB   ", int32 D at H + 8 (the area's offset from H), int32 S at
// H + 12 (its size), 8 unused bytes; the area at H + D.  The area is a run
// of NUL-terminated entries; an entry's position is the offset of its first
// byte (byte 0 is no entry).  In versions 2 and 3 an entry starts with a
// marker: 1 no value, 2 a decimal number, 4 a text, others other texts;
// version 4 entries are texts without a marker.  Version 2 is stored as
// "&value." entries and turned into marker form when loaded.
#ifndef KADO_ENGINE_SMANNOT_H
#define KADO_ENGINE_SMANNOT_H

#include "spchacom.h"

extern "C" {

// Loads the annotation area of a vocabulary into the chain.  Mode 0 reads
// the file; modes 3 and 4 hold no annotations; any other mode maps the file
// and holds it as an opened grammar when it is one (mode 2 holds nothing
// else).  0 on success and when there is nothing to hold, 61 no memory, 62
// a missing path, a directory or a file that cannot be opened or mapped,
// 64 bad annotation data.  Failed opens and reads are tried 10 times.
int SmAddVocabToChain(_annot_struct** chain, const char* name, const char* path, short mode);
// Removes and releases the entry of that name, if any; 0.
int SmRemoveVocabFromChain(_annot_struct** chain, const char* name);

// Formats its arguments (at most 1023 characters), writes them with a line
// end to the standard error stream and sets sm_errno to 0; 0.
int SmDefaultLogger(const char* format, ...);

// The pause between two load attempts; tests replace it.
extern void (*SmAnnotationPause)(int milliseconds);

// The grammar-process functions that open and close compiled grammars held
// in memory (open: 0 opened, 1 not a compiled grammar, else failure): the
// server's start-up installs lxgpOpen and lxgpClose (lxgp.h).  Without them
// a mapped file is taken as holding no compiled grammar.
typedef int (*SmGrammarOpen)(const void* buffer, int size, int options, void** handle);
typedef void (*SmGrammarClose)(void* handle);
void SmSetGrammarFunctions(SmGrammarOpen open, SmGrammarClose close);

// The client side's application connections (the annotation chains are
// found through them by application id).
extern sm_connection* client_connections;
extern int nclient_connections;
}

// Expands the annotations of a recognised event's words into their
// records' annotation fields; 0, or 64.
int SmExpandAnnotations(_SPCH_MSG* message);
// Expands `count` annotations of one recognised phrase (words and
// annotations side by side); 0, or 64 when no connection has the
// application id or a position does not start an entry.
int SmExpandAnnotations(int appid, const char* vocab, int count, _SM_WORD* words,
                        _SM_ANNOTATION* annotations);

#endif
