// The client side of the protocol: finding an engine through its autostart
// segment, attaching to it, the receiving thread that serves every
// connection of the process, the wait for synchronous replies and the
// default user.
//
// An application attaches with spch_find_server (the engine address of its
// sm_connection filled in, by spch_query_engine or by hand), which takes a
// slot of the connection table (spchqdpi.h), connects, links the
// connection into client_connections (smannot.h) and sends SM_CLIENT.  A
// request is then built with the writers of smmsg.h (header by
// build_spch_msg_hdr with the connection's record, synch 1), sent with
// spch_put_msg mode -1 and its reply awaited with check_synch_reply:
//
//     _SPCH_CONN_INFO* record = get_tconn_ptr(connection.slot);
//     _SPCH_MSG* request = make_spch_msg_with_data_area(0);
//     build_spch_msg_hdr(request, record, SM_MIC_ON, SPCH_MSG_DATA_START, 1);
//     _SPCH_MSG* reply = nullptr;
//     int rc = check_synch_reply(spch_put_msg(record, request, -1), record, &reply, 10);
//
// The reply stays the connection's: it is whole until the next
// check_synch_reply on the connection, or until spch_term_connect.
// Messages that are not synchronous replies are announced, in the order
// they came, by a notification record on the connection's notification
// socket (spch_query_comm_handle) and taken with spch_get_async_msg.
//
// One thread serves every connection of the process: it reads what each
// connection's socket holds without waiting, keeping a message that is not
// whole yet in the connection's reader (SpchMessageReader) until the rest
// comes, so that an engine that holds back part of a message holds up no
// other connection; a message whose rest does not come within the read
// bound of its last bytes, or the message bound of its first
// (spch_set_socket_timeouts), has its socket shut down.  The thread files
// a whole message with synch flag 1 as the connection's current reply and
// posts the reply semaphore, and queues any other message with a
// notification record.  A connection whose read fails is closed by the
// thread; the application then receives a local SM_REPORT_ENGINE_ERROR
// whose return code is the read's failure, both as a queued message and as
// the current reply.
//
// Locks, in the order they are taken: SmSelectLock (the list of
// connections, the write sockets, the terminating flags), a connection's
// send mutex, its synch mutex, its list mutex (current reply and both
// lists), its reply semaphore.
#ifndef KADO_ENGINE_SPCHCLIENT_H
#define KADO_ENGINE_SPCHCLIENT_H

#include <pthread.h>

#include <deque>

#include "spchacom.h"

// Received messages of a connection, newest first.  Each holds one
// reference (unless the application owns the messages).
struct SpchMessageList {
    std::deque<_SPCH_MSG*> messages;
};

// The API version a client sends in SM_CLIENT.
const char SPCH_API_VERSION[] = "10.0";
// The autostart segment of an engine: its size, the listening port at
// byte 0 (int32) and the run directory, NUL-terminated, from byte 4.
const int SPCH_AUTOSTART_SIZE = 4104;
const int SPCH_AUTOSTART_PORT = 0;
const int SPCH_AUTOSTART_RUN = 4;
// The file in the run directory that names the segment's key, the
// project id of the key and the key's fixed high byte.
const char SPCH_AUTOSTART_FILE[] = ".autostart_seg";
const int SPCH_AUTOSTART_PROJECT = 33;
const int SPCH_AUTOSTART_KEY_BASE = 0x21000000;
// The file in HOME that holds the default user when the file of SPCH_DUF
// cannot be opened; the default user's longest name.
const char SPCH_DEFAULT_USER_FILE[] = ".silvantorc";
const int SPCH_DEFAULT_USER_SIZE = 128;

extern "C" {

// Seconds every wait for a reply may take at least; -1 (the initial value)
// sets none: each wait takes its caller's time-out.
extern int user_timeout;

// The receiving thread: the application's end of its control connection,
// the port the thread connects to, 1 while it runs, its handle, and the
// lock under which it walks client_connections.
extern int SmSelectSock;
extern int SmSelectPort;
extern int SmSelectInitialized;
extern pthread_t SmSelectThreadHandle;
extern pthread_mutex_t SmSelectLock;

// Waits for the reply of a synchronous request sent with spch_put_msg mode
// -1, whose result is `rc`: a non-zero `rc` (or a null `reply`) is answered
// at once.  The wait lasts `timeout` seconds, or user_timeout when one is
// set (not -1) and greater; without limit only when both are -1.
// Releases the synch mutex.  0 with the reply in *reply, or -2 (SM_RC_ENOMSG) with null.
int check_synch_reply(int rc, _SPCH_CONN_INFO* record, _SPCH_MSG** reply, int timeout);

// Finds the engine that serves `run_directory` through its autostart
// segment and stores "<port>@localhost" as the connection's engine
// address.  0, or -3 (SM_RC_ENOCONN) when the segment's file or the
// segment cannot be had or the segment names another run directory.
int spch_query_engine(sm_connection* connection, const char* run_directory);

// Attaches to the engine at the connection's address: a slot (stored in
// connection->slot) named "<pid as %8.8x>.<connection id>", the request
// socket, the mutexes and the reply semaphore, the notification pair, the
// receiving thread (started when it does not run) and SM_CLIENT with the
// services, the application name and the run directory, whose reply is
// awaited 30 seconds, or user_timeout when that is greater.  0 with the
// engine's host and application texts and the connection handle in the
// slot's record; else the slot is released (connection->slot -1) and the
// answer is -3 (no slot), -15 (SM_RC_ENOACCEPT: connect or notification
// pair failed), -26 (a mutex or the reply semaphore), -12 (no memory), -25
// (the thread could not start) or -4 (SM_RC_ENOSERVER: no accepting
// reply).  The environment
// variable "SM_NUM_SAVED_MESSAGES" sets how many earlier replies the
// connection keeps.
int spch_find_server(sm_connection* connection, int services, const char* application,
                     const char* run_directory);

// Starts the receiving thread unless it runs; 0, -15 or -25.
int SmInitSelect(sm_connection* connection);
// The receiving thread's body.
void* SmSelectThread(void* argument);
// Ends the receiving thread, waiting at most 10 seconds; 0.
int SmTermSelect(void);

// The reply semaphore of a record: a flag under its own mutex with a
// condition; a post before the wait is not lost.  Create: 0 or -18.
// Clear (post): 0 or -1.  Wait: `seconds` -1 without limit; 0 when posted,
// -2 on time-out, -1 on failure.
int spch_sync_sem_create(_SPCH_CONN_INFO* record);
int spch_sync_sem_uncreate(_SPCH_CONN_INFO* record);
int spch_sync_sem_clear(_SPCH_CONN_INFO* record);
int spch_sync_sem_wait(_SPCH_CONN_INFO* record, int seconds);

// Writes `name` as the whole content of the file named by SPCH_DUF; an
// empty name changes nothing.  0, 62 (the file cannot be opened) or 63
// (nothing written).
int spch_set_default_user(const char* name);
// Reads the default user into `buffer` (129 bytes) from the file named by
// SPCH_DUF, else from ".silvantorc" in HOME, without its line end.  0, 62
// (neither file opens) or 64 (the name is empty).
int spch_query_default_user(char* buffer);

// Makes the client side of a connection over `socket`, already connected
// to an engine: the steps of spch_find_server between its connect and
// SM_CLIENT.  The socket belongs to the connection from then on, also when
// this fails; it is made non-blocking.  0 with the slot in connection->slot, else as
// spch_find_server (the slot released).
int spch_client_open(sm_connection* connection, int socket);

// Takes the next message announced on the notification socket of
// connection `slot`, waiting at most `timeout_ms` (-1 without limit): it
// leaves the asynchronous queue, and its reference passes to the caller
// (SmDecrementRefCount releases it; with the application owning messages
// the caller frees it).  0, -2 when none came in time, -11 for a bad slot
// or one without notification socket, else the failure of the read.
int spch_get_async_msg(int slot, _SPCH_MSG** message, int timeout_ms);
}

// Ends the client side of a connection (spch_term_connect): with `detach`,
// SM_CLIENT_DETACH and a wait of at most 10 seconds for the engine to
// close; releases the current, handed, queued and saved messages, closes
// the sockets, unlinks the connection from client_connections and empties
// the slot.  The caller releases the record.
void spch_end_client(int slot, _SPCH_CONN_INFO* record, int detach);

#endif
