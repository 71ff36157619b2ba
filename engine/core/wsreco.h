// Recognition requests: the recognizer initialisation of a client
// (Init_Recognizer, reached through the initialisation front, wsinit.h), a
// further language for a recognition client (SM_LOAD_LANGUAGE), the end of
// recognition when its last client leaves, and the small requests
// SM_NEW_CONTEXT, SM_EVENT_NOTIFY and SM_RECOGNIZE_NEXT_WORD.  The
// session's speed setting (Knob) and topic list (TopicClass) that it makes
// are the session's records (session.h).
#ifndef KADO_ENGINE_WSRECO_H
#define KADO_ENGINE_WSRECO_H

#include <cstdint>
#include <memory>
#include <vector>

#include "corvane.h"
#include "spchacom.h"

class WS_Call;

// Opens recognition for the client of an SM_INIT_RECOGNIZER request: 0
// after its success reply went out, else the code of the failure reply.
int Init_Recognizer(_SPCH_MSG* message);
// Handlers of SM_LOAD_LANGUAGE, SM_NEW_CONTEXT, SM_EVENT_NOTIFY and
// SM_RECOGNIZE_NEXT_WORD, for a recognition client (SM_NEW_CONTEXT: that
// holds the audio focus; SM_EVENT_NOTIFY: the navigator's or that holds the
// focus).  0.
int Answer_Load_Language(WS_Call& call);
int Answer_New_Context(WS_Call& call);
int Answer_Event_Notify(WS_Call& call);
int Answer_Recognize_Next_Word(WS_Call& call);
// Their replies to a request of any other client: code 1.  0.
int Refuse_Load_Language(WS_Call& call);
int Refuse_New_Context(WS_Call& call);
int Refuse_Event_Notify(WS_Call& call);
int Refuse_Recognize_Next_Word(WS_Call& call);
// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Load_Language(_SPCH_MSG* message);
int New_Context(_SPCH_MSG* message);
int Event_Notify(_SPCH_MSG* message);
int Recognize_Next_Word(_SPCH_MSG* message);

// Ends recognition when its last client (record `index`) leaves: its user
// lock, the microphone, the decoder and audio sessions.  0.
int Terminate_Recognizer(int index);

// Releases the user lock the recognition of client record `index` holds
// (none when it took none).  0, or the error of the removal.
int Release_User_Lock(int index);

#endif
