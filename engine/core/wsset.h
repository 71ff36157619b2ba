// Set and query requests (SM_SET, SM_QUERY, SM_SET_BINARY,
// SM_QUERY_BINARY, SM_SET_DIRECTORY) and the item-name tables.
//
// Every handler sends one reply to the requesting connection with the
// request's synch value and answers 0.  Lengths and texts of a request are
// checked against the message before use; texts a client sets reach the
// engine log only as data, and the files and directories it names stay in
// the run directory.
#ifndef KADO_ENGINE_WSSET_H
#define KADO_ENGINE_WSSET_H

#include <cstdint>

#include "spchacom.h"
class WS_Call;

// Handler of SM_SET: answers SM_SET_REPLY with the item and value.
int Answer_Set(WS_Call& call);
// Handler of SM_QUERY: answers SM_QUERY_REPLY.
int Answer_Query(WS_Call& call);

// Handler of SM_SET_BINARY: answers SM_SET_BINARY_REPLY echoing item,
// length and data; a length the message does not hold answers 111 with no
// data.
int Answer_Set_Binary(WS_Call& call);
// Handler of SM_QUERY_BINARY: answers SM_QUERY_BINARY_REPLY.
int Answer_Query_Binary(WS_Call& call);
// Handler of SM_SET_DIRECTORY: answers SM_SET_DIRECTORY_REPLY (111 for a
// directory of more than 4096 characters).
int Answer_Set_Directory(WS_Call& call);

// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Set(_SPCH_MSG* message);
int Query(_SPCH_MSG* message);
int Set_Binary(_SPCH_MSG* message);
int Query_Binary(_SPCH_MSG* message);
int Set_Directory(_SPCH_MSG* message);

// SM_SET item 45: marks the training of the session's enrollment
// cancelled; sends the reply itself.  0.
int Cancel_Training(int appid, short item, int value, short synch);
// SM_SET items 52 (the engine log's level word) and 100 (the routine
// tracer's level); sends the reply itself.  0.
int Set_Trace_Level(int appid, short item, int value, short synch);
// The client `appid` has set the engine log's level word (item 52, or
// the log level of its initialisation), which was `before`.
void Client_Log_Level(int appid, uint32_t before);
// A client goes: when it set the engine log's level word last and the word
// is still the one it set, the word before any client set one is taken
// back.
void End_Client_Log_Level(int appid);

// Fills and frees set_names and setbinary_names (wsi.h).
void Build_Set_Names();
void Free_Set_Names();
// The name of an item for trace lines; "" for an item without one.
const char* Set_Item_Name(int item);

// Leaves reduced CPU mode when `appid` started it: its decoder session
// gets its exclusive-vocabulary setting back, the audio side the setting
// `item` = `value`, and the engine-state group state 2.  0.
int Exit_Reduced_CPU_Mode(int appid, short item, int value);

// The exclusive-vocabulary state: 0 when `enabled` is 0, else 1 for the
// navigator, 2 for another client; a change is stored in engine_state and
// announced to the engine-state group (6, 4, 5).  0.
int Notify_Exclusive_Vocabs(int appid, int enabled);

#endif
