// The connection table of the protocol, message sending and the message
// catalogue.
//
// Every protocol connection has one record in the process-wide table of 64
// slots; the slot number is the connection number of every operation here,
// and -11 (SM_RC_EBADHANDLES) answers a slot number outside 0 to 63 or an
// empty slot.  On the engine side the table holds the mailbox (the engine's
// internal connection to itself) and one slot per attached client.
#ifndef KADO_ENGINE_SPCHQDPI_H
#define KADO_ENGINE_SPCHQDPI_H

#include <cstdio>

#include "spchacom.h"

const int SPCH_MAX_CONNECTIONS = 64;

extern "C" {

// Message names by type number (null for a number without a name); filled
// by spchapi_init, which sets api_init.
extern const char* message_names[SM_MESSAGE_TYPES];
extern int api_init;
void spchapi_init(void);

extern _SPCH_CONN_INFO* tconn_info[SPCH_MAX_CONNECTIONS];

// The record of a slot number 0 to 63 (null for an empty slot), else null.
_SPCH_CONN_INFO* get_tconn_ptr(int slot);

// Takes the lowest free slot for a connection named `name` (at most 255
// characters kept); the four sockets are -1.  The slot, -10 when the table
// is full, -12 without memory.
int spch_init_connect(const char* name);
// Takes a slot for a client attaching through the mailbox `slot`, with its
// send mutex.  The new slot, -11, -10, -12 or -26.
int spch_create_client(int slot);
// Releases a client slot taken by spch_create_client; 0 or -11.
int spch_remove_client(int slot);
// Ends a connection and empties its slot; 0 or -11.  An engine-side
// record keeps its read socket open (the caller closes it).  A client-side
// record with `detach` set first sends SM_CLIENT_DETACH.
int spch_term_connect(int slot, int detach);

// Per-connection settings: 0, or -11 for a bad slot (a query then sets its
// result to 0 where noted, else leaves it alone).
int spch_query_WindowSystemEnable(int slot, int* enable);  // result 0
int spch_set_WindowSystemEnable(int slot, int enable);
int spch_navigator_flag(int slot, long* flag);
int spch_set_navigator_flag(int slot, int flag);
int spch_query_api_logging(int slot, int* level);  // result 0
// A level other than 0 needs a stream: without one the level becomes 0
// and -11 is answered.
int spch_set_api_logging(int slot, int level, FILE* stream);
int spch_query_application(int slot, int* appid);  // result 0
int spch_set_application(int slot, int appid);
int spch_query_connection_id(int slot, int* id);
int spch_set_connection_id(int slot, int id);
int spch_query_codepage(int slot, unsigned long* codepage);
// Also makes the code page the process code page; a client-side connection
// set to 850 makes it 1252.
int spch_set_codepage(int slot, int codepage);
int spch_query_comm_handle(int slot, int* handle);  // result 0
// Copies the engine's application text, cut to size - 1 characters (the
// empty text for an engine-side record).
int spch_query_server_application(int slot, char* buffer, int size);
// The kind of transport: always 3.
int spch_query_comm(void);

// Sends a message and releases it.  Mode 0 writes on the record's read
// socket; mode -1 (a request whose reply the sender awaits) takes the send
// mutex and the synch mutex and writes on the write socket, keeping the
// synch mutex when the write succeeded and the message's synch flag is
// set; mode 1 writes on the write socket.  0, -3 for a failed write, a
// missing record or another mode (which sends and releases nothing), -27
// when a mutex operation failed (the message is then kept).
int spch_put_msg(_SPCH_CONN_INFO* record, _SPCH_MSG* message, int mode);

// The engine's host text, cut to size - 1 characters; 0.
int get_this_hostname(char* buffer, int size);
// Turns every backslash of the path into "/", never the trail byte of a
// double-byte character; 0.
int chdirsep(char* path);
}

#endif
