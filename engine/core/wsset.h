// Set and query requests (SM_SET, SM_QUERY, SM_SET_BINARY,
// SM_QUERY_BINARY, SM_SET_DIRECTORY) and the item table.
//
// An item is a row of the item table WS_Items, one for each item of the
// lists SM_SET_ITEMS and SM_BINARY_ITEMS (spchacom.h): its number (an
// enumerator of SmSetItem or SmBinaryItem), its name in the API message log,
// whether it is an item of the binary requests, who keeps its value, and
// for its set and its query the condition the requesting client must meet
// and the step that serves it.  The handlers find the item's row, apply its
// condition once and run its step; an item without a row, or without a step
// for the request, and a client that fails the condition are answered code
// 1 (SM_RC_NOT_VALID_REQUEST) and nothing is done.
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
class Session;
class WS_Call;

// What the requesting client (its record in the client table, found by
// the request's application id) must be for an item's set or query.
enum WS_ItemCheck : uint8_t {
    WS_ITEM_ANY = 0,
    WS_ITEM_CLIENT,       // it has a record
    WS_ITEM_RECOGNITION,  // its record's mode is 1 (recognition) or 3
    // Its record's mode is 0 (attached only), 1 or 3.
    WS_ITEM_RECOGNITION_OR_ATTACHED,
    WS_ITEM_ATTACHED,       // its record's mode is at most 3
    WS_ITEM_FOCUS,          // it holds the audio focus (application id not 0)
    WS_ITEM_ATTACHED_FOCUS  // both of the last two
};

// Who keeps an item's value, and so how long it lasts.
enum WS_Owner : uint8_t {
    WS_OWNER_NONE,        // nothing: the item does something or answers a constant
    WS_OWNER_CLIENT,      // the client's record, until it detaches
    WS_OWNER_CONNECTION,  // the client's connection slot
    WS_OWNER_SESSION,     // the session (every session for the audit directory)
    WS_OWNER_ENROLLMENT,  // the user's enrollment records
    WS_OWNER_NOTIFY,      // the notification group of its kind
    WS_OWNER_ENGINE,      // the engine, through the bridge
    WS_OWNER_AUDIO,       // the audio controller and its library
    WS_OWNER_SERVER       // the server's process-wide records and logs
};

// One set or query of an item as its step sees it (wsset.cpp).
struct WS_ItemCall;
using WS_ItemStep = void (*)(WS_ItemCall& call);

// An item of SM_SET and SM_QUERY, or of SM_SET_BINARY and SM_QUERY_BINARY.
struct WS_Item {
    int item = 0;
    const char* name = nullptr;  // its name in the API message log; null: none
    bool binary = false;
    WS_Owner owner = WS_OWNER_NONE;
    WS_ItemCheck set_check = WS_ITEM_ANY;
    WS_ItemStep set = nullptr;  // null: the item is not set (code 1)
    WS_ItemCheck query_check = WS_ITEM_ANY;
    WS_ItemStep query = nullptr;  // null: the item is not queried (code 1)
};
extern const WS_Item WS_Items[];
extern const int WS_ITEM_COUNT;
// The row of an item of the binary requests or of the others; null.
const WS_Item* WS_Find_Item(bool binary, int item);

// Handler of SM_SET: answers SM_SET_REPLY with the item and the value as
// taken (a value clamped or mapped is answered so); what the item does
// after the reply follows it.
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

// The client `appid` has set the log types of `mask` in the engine log's
// level word (the whole word with item SM_ENGINE_LOG_TYPE or the log level
// of its initialisation, the API type with item 104), which was `before`.
void Client_Log_Level(int appid, uint32_t before, uint32_t mask = 0xffffffffu);
// The log level `level` of the client `appid`'s initialisation request
// made the engine log's level word, which was `before`, and the request was
// served.  As the set request's level word, it saves no utterance's audio
// the engine cannot hand back: the audio and recognition log types it put
// at level 2 or more then take back their levels of `before`, as every
// microphone request, of any client, would fail.
void Client_Init_Log_Level(int appid, uint32_t before, int level);
// A client goes: the engine log's level word is made again from the
// settings of the clients that stay (over the word before any client set
// one); of the tracer's level and the audit data directory, each it set
// last and still has the value it set takes back the value before.
void End_Client_Settings(int appid);

// The client of record `index` has written save flags into `session`
// (SM_SAVE_AUDIO, or a microphone-on that added the flags the log levels
// ask for).
void Client_Saves_In(int index, Session* session);
// The client of record `index` goes: the save flags it wrote into a session
// end with it, unless another client still recognises in that session or
// has written its own flags there.
void End_Client_Save_Flags(int index);

// Fills set_names and setbinary_names (wsi.h) with the names of the rows,
// and frees them.
void Build_Set_Names();
void Free_Set_Names();

// Leaves reduced CPU mode when `appid` started it: its decoder session
// gets its exclusive-vocabulary setting back, the audio side the setting
// `item` = `value`, and the engine-state group state 2.  0.
int Exit_Reduced_CPU_Mode(int appid, short item, int value);

// The exclusive-vocabulary state: 0 when `enabled` is 0, else 1 for the
// navigator, 2 for another client; a change is stored in engine_state and
// announced to the engine-state group (6, 4, 5).  0.
int Notify_Exclusive_Vocabs(int appid, int enabled);

#endif
