// The server's process-wide records, as far as the protocol library reads
// them: the services word and the saved recognition results of the server
// settings, the reply and mailbox connections of the request being served,
// the engine's status (its initialisation state) and the item-name tables
// of the set requests.  These records start small and grow with the server
// object that fills them.
#ifndef KADO_ENGINE_WSI_H
#define KADO_ENGINE_WSI_H

#include <cstdint>
#include <vector>

#include "spchacom.h"

// Bits of the services word.
const uint32_t WSI_SERVICE_RECOGNIZE = 0x001;
const uint32_t WSI_SERVICE_ENROLL = 0x002;
// Keep every recognised phrase for the dummy result file.
const uint32_t WSI_SERVICE_DUMMY_DATA = 0x004;
// Replay stored results instead of recognising.
const uint32_t WSI_SERVICE_DUMMY = 0x008;
const uint32_t WSI_SERVICE_DATABASE = 0x200;

// Attached clients at most.
const int WSI_MAX_CLIENTS = 64;

// The record of one attached client.
struct WSI_Client {
    int32_t in_use = 0;
    int32_t slot = -1;  // connection number (spchqdpi.h)
    int32_t appid = 0;
};

// The server settings.
struct WSI_Parms {
    uint32_t services = 0x203;
    // Recognised phrases kept with "dummy_data" on, in the order they were
    // sent; the list owns them until the server writes and frees them at
    // shut-down.
    std::vector<_SPCH_MSG*> dummy_results;

    // The state the select loop reads (mailman.h).
    int32_t mic_on = 0;
    // The audio library's descriptor to wait on; -1 when it offers none.
    int32_t audio_fd = -1;
    // Set when the audio library asks for the no-audio watchdog.
    int32_t audio_watchdog = 0;
    int32_t listen_socket = -1;
    // Set while an enrollment training runs in a child process.
    int32_t training = 0;
    // Set at attach, cleared when the last client detaches.
    int32_t client_attached = 0;
    // Set when the last client detaches (and by the select loop when a
    // connecting client fails before it attached), cleared when a client
    // is added.
    int32_t usage_timeout_armed = 0;
    // Seconds without events after which the armed usage time-out ends the
    // loop (autokill_engine of the defaults); negative: none.
    int32_t usage_timeout = 10;
    WSI_Client clients[WSI_MAX_CLIENTS];
};

// The request being served.
struct WSI_Current {
    int32_t mailbox_slot = -1;  // the engine's internal connection
    int32_t current_slot = 0;   // the client the replies go to
    // The call id a client set for the current call; null or empty for
    // none.  It names the end-pointed copies of utterance files.
    char* call_id = nullptr;
};

// The engine's status.
struct WSI_Status {
    int32_t mic_state = 0;     // 0 off, 2 on
    int32_t decoder_open = 0;  // 1 while the recognizer's decoder session is open
    // 0 nothing initialised, 1 a database client (or recognition ended while
    // other clients stayed), 2 a recognizer is initialised, 3 enrollment.
    int32_t init_state = 0;
};

extern WSI_Parms wsi_parms;
extern WSI_Current wsi_current;
extern WSI_Status wsi_status;

// Item names of SM_SET (items 0 to 53) and SM_SET_BINARY (items 0 to 15);
// null until the server object fills them, null entries for items
// without a name.
const int SET_NAMES_COUNT = 54;
const int SETBINARY_NAMES_COUNT = 16;
extern const char** set_names;
extern const char** setbinary_names;

// Operations of the server core that the select loop (mailman.h) and the
// signal catcher (catcher.h) call; the server layer defines them.

// Handles one received message, request or internal message, to
// completion; the select loop keeps the message until the next one comes.
// For SM_CLIENT the attach takes over the socket in the message's socket
// word.
void Dispatch_Workstation_Messages(void* message);
// Drops the client of record `client` whose socket failed (-1: only
// logged).
void client_gone(int client);
// Turns the microphone off as a microphone-off request would.
void Force_Mic_Off(int);
// The exit routine: tells every attached client that the engine
// terminates, releases the held locks, closes the listening socket and
// ends the internal connection.
void inform_clients_of_termination();

// The audio module, as the select loop serves it.
class PAP_Direct {
public:
    // Reads and processes the audio the audio library has ready.
    void Process_Audio();
    // Handles the errors the audio library reported.
    void Process_Errors();
};
// The audio module; null before the start-up builds it.
extern PAP_Direct* PAP_Dir;

#endif
