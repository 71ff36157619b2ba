// The server object and the dispatch of requests.
//
// WSI has no data of its own: its state is the process-wide records of
// wsi.h.  It reads the engine configuration when it is built (wsconfig.h),
// indexes the request table by type (WS_Request), creates the mailbox (the
// listening socket and the engine's internal connection to itself) and
// runs the main loop over the select loop (mailman.h), which hands every
// whole message to Dispatch_Workstation_Messages through the server core's
// row (server_core.h, installed by server_sides.cpp).
//
// The sender of a request is the client whose socket it came on: a request
// whose application id or connection handle is not that client's is
// dropped with a warning and answered by nothing.  A request from its
// sender is served by the row of its type in the request table (WS_Types):
// the row's guard checks the sender once, here, for every type, and its
// handler, Answer_X (wsclient.h, wsset.h, wsinit.h, wsreco.h, wsmic.h,
// wsutt.h, wsvocab.h, wsi_direct.h), does only the work of the request, or
// its refusal, Refuse_X, answers a sender that fails the guard.  The
// request handler X itself (Define_Grammar, Mic_On, ...), which takes the
// message, is defined beside the table: it serves the message through the
// same row.
#ifndef KADO_ENGINE_WSI_DISPATCH_H
#define KADO_ENGINE_WSI_DISPATCH_H

#include "corvane.h"
#include "spchacom.h"
#include "stanza.h"
#include "wsi.h"

class WS_Call;

// Message types 0 to 220 have an entry each in WS_Request.
const int WS_REQUEST_COUNT = 221;
// Types the engine posts to itself.
const int WS_FIRST_INTERNAL = 213;
const int WS_LAST_INTERNAL = 220;

// What the sender of a request must be for its handler to run, checked in
// the order a row lists them; a request that fails one is refused (code 1,
// by the row's refusal) and its handler does not run.
enum WS_Check : uint8_t {
    WS_NO_CHECK = 0,
    WS_CLIENT,       // in the client table
    WS_RECOGNITION,  // in the client table, and it initialised recognition
    // It holds the audio focus, or takes it now by the pending switch.
    WS_FOCUS,
    WS_FOCUS_HELD,  // it holds the audio focus
    // It is the navigator or holds the audio focus (a client of
    // application id 0 neither), or takes the focus by the pending switch.
    WS_NAVIGATOR_OR_FOCUS,
    WS_DECODER_OPEN  // the current session's decoder is open
};

// Where a request may come from, and what else its row says.
enum WS_Flags : uint8_t {
    WS_FROM_CLIENT = 0,        // an attached client, on its own socket
    WS_FIRST_MESSAGE = 1,      // the first message of a new socket
    WS_INTERNAL = 2,           // the engine's internal connection
    WS_AFTER_FAILED_INIT = 4,  // served also after the client's initialisation failed
    WS_RESERVED_FLAGS = 8      // its flags word is reserved: non-zero is warned of first
};

// One request type as the engine serves it (the request table, in
// wsi_dispatch.cpp, says which types have a row and why).
struct WS_Type {
    int type = -1;  // no type
    // The routine traced first (the routine trace); null for a handler that
    // traces itself.
    const char* routine = nullptr;
    int (*handler)(WS_Call& call) = nullptr;
    WS_Check guard[3] = {};
    // The reply to a request that fails the guard; null without a guard.
    int (*refuse)(WS_Call& call) = nullptr;
    uint8_t flags = WS_FROM_CLIENT;  // WS_Flags
};
extern const WS_Type WS_Types[];
extern const int WS_TYPE_COUNT;
// The row of each type, by type number; filled by WSI::LoadHandlers.
extern const WS_Type* WS_Request[WS_REQUEST_COUNT];

// Serves a request as its row says: traces the routine, warns of reserved
// flags, applies the guard (the refusal answers a request that fails it)
// and runs the handler.  The handler's result, or the refusal's.
int WS_Serve(const WS_Type& row, _SPCH_MSG* message);
// The row of `type`, or null.
const WS_Type* WS_Find(int type);

// Handles one received message, request or internal message, to
// completion; the select loop keeps the message until the next one comes.
// For SM_CLIENT the attach takes over the socket in the message's socket
// word.  The loop calls it through the server core's row (server_core.h).
void Dispatch_Workstation_Messages(void* message);

class WSI : public Corvane {
public:
    // Puts the records into their initial state and reads the configuration;
    // ends the process with status 255 when the run directory is unusable.
    explicit WSI(Stanza& configuration);
    // Closes the audio and decoder sessions and writes the kept dummy
    // results.
    ~WSI() override;
    WSI(const WSI&) = delete;
    WSI& operator=(const WSI&) = delete;

    void Log(int) override {}

    // Fills WS_Request from the request table.  0.
    int LoadHandlers();
    // 0 when the listening socket and the internal connection exist (also
    // when the internal connection was not accepted); 1 otherwise.
    int CreateMailbox();
    // The main loop; 0 when it ends (the internal connection failed, or the
    // usage time-out ran out).
    int DispatchMessages();
    // Logs the signal.  0.
    int OnSignal(int signal);
};

#endif
