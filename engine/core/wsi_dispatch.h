// The server object and the dispatch of requests.
//
// WSI has no data of its own: its state is the process-wide records of
// wsi.h.  It reads the engine configuration when it is built (wsconfig.h),
// fills the request-handler table WS_Request, creates the mailbox (the
// listening socket and the engine's internal connection to itself) and
// runs the main loop over the select loop (mailman.h), which hands every
// whole message to Dispatch_Workstation_Messages.
//
// The sender of a request is the client whose socket it came on: a request
// whose application id or connection handle is not that client's is
// dropped with a warning and answered by nothing.
#ifndef KADO_ENGINE_WSI_DISPATCH_H
#define KADO_ENGINE_WSI_DISPATCH_H

#include "corvane.h"
#include "spchacom.h"
#include "stanza.h"
#include "wsi.h"

// Message types 0 to 220 have a handler entry each.
const int WS_REQUEST_COUNT = 221;
// Types the engine posts to itself.
const int WS_FIRST_INTERNAL = 213;
const int WS_LAST_INTERNAL = 220;

typedef int (*WS_Handler)(_SPCH_MSG* message);
extern WS_Handler WS_Request[WS_REQUEST_COUNT];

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

    // Fills WS_Request.  0.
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
