// The initialisation and termination requests: SM_INIT_RECOGNIZER,
// SM_INIT_ENROLLMENT and SM_INIT_DATABASE, SM_TERMINATE_RECOGNIZER,
// SM_TERMINATE_ENROLLMENT and SM_TERMINATE_DATABASE.  Enrollment is
// accepted by the dispatcher but not served.  A client whose
// initialisation fails can afterwards only detach.
#ifndef KADO_ENGINE_WSINIT_H
#define KADO_ENGINE_WSINIT_H

#include "spchacom.h"

class WS_Call;

// Handler of types 9, 42 and 44.  0.
int Answer_Process_Initialization_Request(WS_Call& call);
// Handler of types 41, 43 and 45.  0.
int Answer_Process_Termination_Request(WS_Call& call);
// The handlers themselves: each serves its message through the request
// table (wsi_dispatch.h), guard and all.
int Process_Initialization_Request(_SPCH_MSG* message);
int Process_Termination_Request(_SPCH_MSG* message);
// The database initialisation: 0 after its reply went out, 1 when it is
// refused (the caller replies).
int Init_Database(WS_Call& call);
// Ends a database client's notification memberships and replies; no
// request calls it.  0.
int Terminate_Database(WS_Call& call);

#endif
