// The API message log: every protocol message that crosses a connection as
// one line of the engine log under the log type API, "--> " for a message
// received, "<-- " for one sent, with its header and the fields of its
// body, fragment by fragment as its layout's LOG lists them (smlayout.h).
//
// A connection is logged by the level its record holds (bits 4 and 5 of
// the level word stored with spch_set_api_logging): 0 not at all, 1 and 2
// every message but the noisy ones (SM_AUDIO_LEVEL, SM_AUDIO_ECHO and the
// internal messages), 3 all.  Nothing is written while the engine log's API
// type is off.  Received messages are read through the checked readers: a
// field whose reference is refused prints as empty, and nothing outside
// the message's block is read.
#ifndef KADO_ENGINE_SPCHQLOG_H
#define KADO_ENGINE_SPCHQLOG_H

#include <pthread.h>

#include "spchacom.h"

extern "C" {

// Serialises the short lines of spch_log_rovuv_message.
extern pthread_mutex_t SmLogLock;

// Whether the engine log's API type is at level 1 or above.
int spch_api_log_on(void);
// The full line of a message (incoming 1 received, 0 sent) on connection
// `record`.
void log_api_message(const _SPCH_CONN_INFO* record, _SPCH_MSG* message, int incoming);
// The short line of the sending and synchronous-receiving operations
// (sent 1, 0 received); written only at engine API level 3.
void spch_log_rovuv_message(const _SPCH_CONN_INFO* record, _SPCH_MSG* message, int sent);
// The summary of a header-only reply.
void log_all_reply(const _SPCH_CONN_INFO* record, int rc, int type, short synch);
// A failed socket write.
void log_socket_send_error(const _SPCH_CONN_INFO* record, int result, int error);
}

#endif
