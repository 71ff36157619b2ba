// Audio focus: of the attached clients only one, the focus owner
// (wsi_clients.focus_appid), owns the microphone and the active
// vocabularies.  A client asks for the focus when it initialises for
// recognition and gives it back when it terminates.  While an utterance
// is being processed a change waits: the decoder is asked for a focus
// event at the current frame and calls Switch_Focus when the audio gets
// there.  Each change is announced to the focus-state group.
#ifndef KADO_ENGINE_FOCUS_H
#define KADO_ENGINE_FOCUS_H

#include "spchacom.h"

// Focus-state words: state in the low 16 bits, reason in the high ones.
const unsigned FOCUS_GAINED = 0x1;
const unsigned FOCUS_RELEASED = 0x10003;
const unsigned FOCUS_TAKEN = 0x20003;

// Decoder events of a delayed switch and of a release during an utterance.
const int FOCUS_EVENT_SWITCH = static_cast<int>(0x80000006u);
const int FOCUS_EVENT_RELEASE = static_cast<int>(0x8000000au);

// The client waiting for the focus while an utterance is processed; 0 for
// none.
extern int focus_switch_pending;

// The client of the initialisation request takes the focus, or, during an
// utterance, waits for it.  The result of the exclusive-vocabulary
// notification or of the decoder's event request.
int Request_Focus(_SPCH_MSG* message);
// The client of the termination request gives the focus up: it goes to the
// waiting client, else to the navigator, else to nobody.
void Release_Focus(_SPCH_MSG* message);
// Client `appid` gives the focus up as its termination request would.
void Release_Focus_Of(int appid);
// Performs the pending focus switch for client `appid`: 1 when it did,
// else 0.
int Switch_Focus(int appid);
// Takes the focus from its owner (reason 1: another client takes it, 0:
// released).
void Remove_Focus(int reason);

#endif
