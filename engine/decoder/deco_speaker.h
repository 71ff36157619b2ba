// The speaker side of a decoder session: the reading of the speaker record
// (decoder parameters read from the front-end data of the session's
// acoustic id; the record is the session's, session.h), and the shared word
// buffer through which vocabulary operations hand word lists to the request
// handlers.  The loading and set-up are operations of Session (session.h);
// they are defined here, the release with the session.
#ifndef KADO_ENGINE_DECO_SPEAKER_H
#define KADO_ENGINE_DECO_SPEAKER_H

#include <cstdint>

#include "session.h"
#include "spchacom.h"

// The fixed-point forms of the speaker record, each held to `low`..`high`
// (a value that is not a number gives 0): x256 rounds 256 v half away from
// zero; the log form is 256 log10(v) - 0.5 truncated for v > 0, else
// 0x8100 (-32512).
int32_t speaker_x256(double v, int32_t low, int32_t high);
int32_t speaker_log256(double v);

// The liaison flags of a word: the liaison class its spelling's patterns
// give (class k as k x 2^24) and 0x8000000 when the first phone of its
// baseform (an id of the current session's pool cloud, negative for none)
// accepts a liaison.  0 without a pool cloud or its transducer.
int32_t liaisonFlags(const char* spelling, int baseform);

// The shared word buffer: room for n records of the kind (12 bytes for
// _SM_VOCWORD, 24 for _SM_WORD), or null after "INTERNAL ERROR Missing
// sm_delete?" while the buffer is handed out (or for a count it cannot
// hold).
_SM_VOCWORD* sm_new(_SM_VOCWORD*, int n);
_SM_WORD* sm_new(_SM_WORD*, int n);
// Gives the buffer back (kept for the next sm_new).
void sm_delete(_SM_VOCWORD*);
void sm_delete(_SM_WORD*);
// Frees the shared word buffer.
void sm_delete();

extern char* shbuff;
extern int shbuff_size;
extern int shbuff_inuse;

#endif
