// The server's process-wide records: the server settings (wsi_parms), the
// request being served (wsi_current), the engine's status (wsi_status), the
// flags of the notification kinds (wsi_notify) and the client table
// (wsi_clients).  They live in the server base layer because the protocol
// library and the select loop read them; the server core (wsi_dispatch.h)
// fills them.  They name nothing of the server layer's types but by
// pointer.
#ifndef KADO_ENGINE_WSI_H
#define KADO_ENGINE_WSI_H

#include <cstdint>
#include <cstdio>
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

class Connection;
class SharedFileImage;

// The record of one attached client.  Remove_Client clears only `in_use`;
// the other fields keep what the previous owner left until they are
// written again.
struct WSI_Client {
    int32_t slot = -1;  // connection number (spchqdpi.h); replies go there
    int32_t appid = 0;  // application id given at attach
    int32_t navigator = 0;
    // 0 none, 1 database, 2 recognition.
    int32_t init_kind = 0;
    int32_t exclusive_vocabs = 0;
    char application[256] = {};
    char client_id[256] = {};  // the client's host
    char session_path[4100] = {};
    // Number given at attach: names the client's session directory and
    // stands first in its request ids.
    int32_t session_number = 0;
    int32_t in_use = 0;
    // Set after a failed initialisation: every later message but
    // SM_CLIENT_DETACH is ignored.
    int32_t init_failed = 0;
    int32_t no_user_lock = 0;
    // Set once the client's SM_TERMINATE_RECOGNIZER succeeded: it no longer
    // works in its session, though its recognizer stays until it leaves.
    int32_t terminated = 0;
    // SM_SAVE_ALL of this client: 0 erases the files of an utterance of
    // its whose decoding failed.
    int32_t save_all = 1;
    // 0 attached only, 1 recognition, 3 enrollment.
    int32_t mode = 0;
    int32_t result_mode = 0;
    Connection* connection = nullptr;
    // The user lock this client's recognition holds (lock_handle 0: none):
    // released when the client's recognition ends.
    char lock_dir[4097] = {};
    long lock_handle = 0;
};

// The client table: its head and the records.
struct WSI_Clients {
    int32_t attach_count = 0;  // accepted attaches since start
    int32_t client_count = 0;  // records in use
    int32_t reco_count = 0;    // recognition clients
    int32_t focus_appid = 0;   // holder of the audio focus, 0 for none
    int32_t focus_other = -1;
    int32_t reduced_cpu_appid = 0;
    int32_t navigator_appid = 0;
    // 1 while the handler of an internal message runs.
    int32_t internal_dispatch = 0;
    WSI_Client client[WSI_MAX_CLIENTS];
};

// The server settings.
struct WSI_Parms {
    const char* run_dir = nullptr;
    const char* trn_dir = nullptr;
    const char* bin_dir = nullptr;
    int32_t port = -1;  // listening port; -1 until chosen
    int32_t autostart_port = -1;
    // The local IPv4 address the server listens on (the configuration's
    // services "listen_address"); empty for every address.
    char listen_address[64] = {};
    // 1 when the key is there but holds no address the buffer can take (an
    // empty value, or one too long): the mailbox is not made.
    int32_t listen_address_refused = 0;
    // The attached autostart segment, its identifier and its open key
    // file; none until the start-up creates them.
    void* autostart_seg = nullptr;
    int32_t autostart_id = -1;
    FILE* autostart_file = nullptr;
    // 1 from an accepted attach until the last client is dropped.
    int32_t clients_active = 0;
    // Exclusive-vocabulary state last notified: 0 none, 1 the navigator's,
    // 2 another client's.
    int32_t engine_state = 0;
    // The speech states of the audio side (SmStateCode): the last state
    // reported other than SM_STATE_SPEECH_PENDING, the state of the
    // recording, and whether the start of its speech is still awaited
    // (SM_STATE_SPEECH_PENDING, else SM_STATE_SPEECH_ARRIVED).
    int32_t last_speech_event = SM_STATE_NO_SPEECH;
    int32_t speech_state = SM_STATE_SPEECH_PENDING;
    int32_t speech_start_pending = SM_STATE_SPEECH_PENDING;
    // The API log file while it is open (Open_API_Log to Close_API_Log).
    FILE* api_log_file = nullptr;
    int32_t append_engine_log = 0;
    int32_t backup_engine_logs = -1;
    int32_t discard_session_data = 1;
    int32_t discard_adaptation = 0;
    uint32_t services = 0x203;
    // Services offered to attaching clients (set when the loop starts).
    uint32_t available_services = 0x203;
    // Milliseconds added to every time exported to clients.
    int32_t time_offset = 0;
    uint32_t stop_position = 0;
    // Seconds without events after which the armed usage time-out ends the
    // loop; negative: none.
    int32_t autokill_engine = 10;
    // Set when the last client is dropped (and by the select loop when a
    // connecting client fails before it attached), cleared when a client
    // is added.
    int32_t usage_timer_armed = 0;
    // Set while an enrollment training runs in a child process.
    int32_t training_active = 0;
    int32_t training_pid = 0;
    int32_t listen_socket = -1;
    // The audio library's descriptor to wait on; -1 when it offers none.
    int32_t audio_fd = -1;
    // Set when the audio library asks for the no-audio watchdog.
    int32_t audio_watchdog = 0;
    // Recognised phrases kept with "dummy_data" on, in the order they were
    // sent; the list owns them until the server writes and frees them at
    // shut-down.
    std::vector<_SPCH_MSG*> dummy_results;
    // The dummy result file mapped in dummy mode (kept also when the mapping
    // failed); null otherwise.
    SharedFileImage* dummy_image = nullptr;
    // The dummy result file; empty for none.
    char dummy_file[4100] = {};
};

// Where the message being dispatched came from (WSI_Current::source).
// Otherwise the source is the record of the client whose socket it came
// on.
const int WSI_SOURCE_ATTACHING = -1;  // the first message of a new socket
const int WSI_SOURCE_INTERNAL = -2;   // the engine's internal connection
const int WSI_SOURCE_NONE = -3;       // handed over directly

// The request being served.
struct WSI_Current {
    char lock_dir[4097] = {};
    char audio_type[8] = {};
    char audio_library[4097] = {};
    char data_dir[4097] = {};
    // Returned when the user lock was taken; needed to release it.
    long lock_handle = 0;
    int32_t mailbox_slot = -1;  // the engine's internal connection
    int32_t current_slot = 0;   // the client the replies go to
    int32_t decoding_active = 0;
    int32_t reco_active = 0;
    int32_t utterance_number = 0;
    // Set by SM_SET_UTTERANCE_NUMBER: the next SM_MIC_ON keeps
    // utterance_number instead of advancing it, and clears the flag.
    int32_t utterance_number_set = 0;
    int32_t current_appid = 0;
    int32_t first_init = 1;
    // The call id a client set for the current call; null or empty for
    // none.  It names the end-pointed copies of utterance files.
    char* call_id = nullptr;
    char* logging_id = nullptr;
    // In dummy mode: the name of the vocabulary last defined, looked up in
    // the dummy result file.
    char dummy_vocab[1025] = {};
    // Set by the select loop before it hands a message over: the client
    // record it came on, or a WSI_SOURCE_ value.
    int32_t source = WSI_SOURCE_NONE;
    // Set by the select loop with the source: 0 for a message to serve, or
    // the code a request is answered with instead, when the loop passed it
    // over for want of room (the message then holds only its first 116
    // bytes).
    int32_t refused = 0;
    // Result delivery of the utterance: a next-word request is waiting, the
    // decodes started and not completed, the next word was delivered.
    int32_t next_word_pending = 0;
    int32_t pending_decodes = 0;
    int32_t next_word_done = 0;
    // The client whose microphone-on started the recording under way or
    // the last one: its application id and the number of its attach (from
    // 1 on); both 0 while no client's request started one.
    int32_t mic_owner_appid = 0;
    int32_t mic_owner_number = 0;
};

// The engine's status.
struct WSI_Status {
    int32_t mic_state = 0;     // 0 off, 2 on
    int32_t decoder_open = 0;  // 1 while the recognizer's decoder session is open
    // 0 nothing initialised, 1 a database client (or recognition ended while
    // other clients stayed), 2 a recognizer is initialised, 3 enrollment.
    int32_t init_state = 0;
};

// One flag per notification kind (notify.h): set while its group had
// members at the last registration or deregistration of that kind.
struct WSI_Notify {
    int16_t audio_level = 0;
    int16_t command_word = 0;
    int16_t mic_state = 0;
    int16_t focus_state = 0;
    int16_t engine_state = 0;
    int16_t audio_echo = 0;
    int16_t phonetics = 0;
};

extern WSI_Parms wsi_parms;
extern WSI_Current wsi_current;
extern WSI_Status wsi_status;
extern WSI_Notify wsi_notify;
extern WSI_Clients wsi_clients;

// Records client `index` as the one whose recording starts.
void Set_Mic_Owner(int index);
// The record of the client whose recording it is, while that client is
// attached; MIC_OWNER_GONE once it went (also when another client took
// its record since), MIC_OWNER_NONE while no client's request started a
// recording.
const int MIC_OWNER_GONE = -1;
const int MIC_OWNER_NONE = -2;
int Mic_Owner();
// Where a report on the recording goes: the connection slot of its client;
// -1 (nowhere) once that client went; the slot of the request served last
// while no client's request started a recording.
int Mic_Report_Slot();

// Item names of SM_SET (items 0 to 53) and SM_SET_BINARY (items 0 to 15);
// null until the server object fills them, null entries for items
// without a name.
const int SET_NAMES_COUNT = 54;
const int SETBINARY_NAMES_COUNT = 16;
extern const char** set_names;
extern const char** setbinary_names;

#endif
