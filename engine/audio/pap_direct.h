// The audio-input controller: PAP_Direct, the records behind it and the
// helpers its tests and the engine bridge's save call-back use.
//
// The controller loads the audio library named by the session's audio
// string, connects the source at the engine's rate, starts and stops
// recordings, hands the packets it reads to the engine bridge, and opens,
// finishes and closes the file that keeps the audio of an utterance.
#ifndef KADO_ENGINE_PAP_DIRECT_H
#define KADO_ENGINE_PAP_DIRECT_H

#include <cstdint>
#include <memory>
#include <string>

#include "aud_conv.h"
#include "audio_library.h"
#include "pap_wave.h"
#include "wsi.h"

class Stanza;

// The audio-input controller.  Results are SM_RC_ codes, 0 for success.
struct PapState;
class PAP_Direct {
public:
    // Opens the audio session of the current session: loads the audio
    // library of its audio string and connects the source.  `factor`
    // receives the milliseconds of an engine frame.  0, 10, 13 or 61.
    int Open_Session(const char* request_id, double* factor);
    // Disconnects the source and unloads the library.  0.
    int Close_Session();
    // Starts a recording (saving it into save_file when one is named).
    // The label file names are not used.  0, 4, 8, 20, 62, 63 or the
    // library's code.
    int Start_Processing(const char* request_id, const char* save_file, const char* cepstra_file,
                         const char* feature_file, int options, int utterance,
                         unsigned* start_time);
    // Stops the recording (also when none runs); `stop_time` (when given)
    // receives the time it stopped.  The last error of the service passes.
    int Stop_Processing(unsigned* stop_time = nullptr);
    // Reads and processes the audio the audio library has ready; the error
    // of this call's passes.
    int Process_Audio();
    // Reports the error of the last passes, or ends a recording whose audio
    // ended.  0.
    int Process_Errors();
    // Finishes and closes the save file.  0.
    int Stop_Saving();
    // Ends the labelling of the audio when the decoder session ends.  0.
    int Disable_Alerts();
    // The set and query requests' items of the audio side.
    int Query(int item, int* value);
    int Set(int item, int value);
    int Query_Audio_Source(short* length, char* text);
    int Set_Audio_Source(short length, const char* text);

    // Start-up, shut-down and signals of the audio module.
    static void Initialize(PAP_Direct* audio, Stanza& configuration);
    static void Terminate(PAP_Direct* audio);
    static void OnSignal(int signal);

    // The controller's records, made at first use (pap_state).
    std::unique_ptr<PapState, void (*)(PapState*)> state{nullptr, nullptr};
};
// The audio module; null before the start-up builds it.
extern PAP_Direct* PAP_Dir;

// The audio start and stop times the microphone-state events carry (the
// notification groups, notify.h, read them).
extern unsigned notify_audio_start_time;
extern unsigned notify_audio_stop_time;

// States of the PCM half and the AP half.
const int PCM_IDLE = 0;
const int PCM_RECORDING = 1;
const int PCM_PLAYING = 2;
const int PCM_PLAYING_TOO = 3;  // taken as PCM_PLAYING
const int AP_IDLE = 0;
const int AP_LABELING = 1;

// Largest packet data size a library may report.
const int PAP_MAX_PACKET_BYTES = 30000;

// The table of the audio library's entry points.
struct PapLibrary {
    AudioCreate_t AudioCreate = nullptr;
    AudioVoid_t AudioDestroy = nullptr;
    AudioConnect_t AudioConnect = nullptr;
    AudioVoid_t AudioDisconnect = nullptr;
    AudioStartRecording_t AudioStartRecording = nullptr;
    AudioGetPCM_t AudioGetPCM = nullptr;
    AudioVoid_t AudioStopRecording = nullptr;
    AudioVoid_t AudioStartPlayback = nullptr;
    AudioPutPCM_t AudioPutPCM = nullptr;
    AudioVoid_t AudioStopPlayback = nullptr;
    AudioIntOut_t AudioQueryDevices = nullptr;
    AudioInt_t AudioSetDevice = nullptr;
    AudioIntOut_t AudioQueryConfig = nullptr;
    AudioInt_t AudioSetInput = nullptr;
    AudioInt_t AudioSetInputGain = nullptr;
    AudioInt_t AudioSetOutput = nullptr;
    AudioInt_t AudioSetOutputGain = nullptr;
    AudioSetSource_t AudioSetSource = nullptr;
    AudioQuerySource_t AudioQuerySource = nullptr;
    AudioSetCallback_t AudioSetCallback = nullptr;
};

// The chained pool of label records: a first block of 100 records, further
// blocks of 100 / 2 + 216; restarted at every recording and trimmed to its
// first block every 256th.
struct PapLabelPool {
    struct Block {
        Block* next = nullptr;
        int capacity = 0;
        int used = 0;
        PAP_Label* records = nullptr;
    };
    Block* first = nullptr;
    Block* current = nullptr;
    uint8_t recordings = 0;

    PapLabelPool();
    ~PapLabelPool();
    PapLabelPool(const PapLabelPool&) = delete;
    PapLabelPool& operator=(const PapLabelPool&) = delete;
    // A zeroed record; null when memory is short.
    PAP_Label* Take();
    // Back to the first block (trimming every 256th time).
    void Restart();
    // Blocks in the chain.
    int Blocks() const;
};

// The server's data of the current utterance that the controller keeps.
struct PapUtterance {
    unsigned audio_start = 0;  // time of the recording's first audio
    unsigned last_speech = 0;  // time of the last audio that was not silence
    long long audio_bytes = 0;
    unsigned mic_end = 0;  // when a failed pass stopped the microphone
};

struct PapState {
    // Configuration.
    int audio_log_level = 0;
    int compress_audio_levels = 0;
    int zero_based_utterances = 0;

    int utterance_count = 0;
    PAP_Wave wave;
    Aud_Conv conv;

    int audio_type = 0;  // 0 pcm, 1 cep, 2 fea, 3 fe2
    int fes = 0;
    int fast = 0;
    int sample_rate = 8000;  // the rate the source was connected at
    int packet_data = 0;
    int header_size = 26;
    int byte_order = 0;
    int target_byte_order = 2;

    char* pcm_buffer = nullptr;
    char* swap_buffer = nullptr;
    char* big_buffer = nullptr;
    char* sil2spe_buffer = nullptr;
    // Staging of the save call-back: linear bytes that do not yet make a
    // whole compression block (adpcm_size bytes of room).
    char* adpcm_buffer = nullptr;
    int adpcm_size = 0;
    int adpcm_fill = 0;
    int packet_total = 0;
    int packets_per_buffer = 0;
    int buffer_size = 0;

    void* handle = nullptr;
    int missing = 0;
    int loaded = 0;
    PapLibrary lib;
    std::string library_path;

    int item12 = 0;
    int item31 = 0;
    int more_data = 0;
    char raw_header[RawPcmHeader::SIZE] = {};
    unsigned start_time = 0;
    int first_packet = 0;
    int last_error = 0;
    int end_state = 0;
    unsigned end_time = 0;
    char save_path[4097] = {};
    char format_tag[9] = "MULAW8  ";
    int utterance = -1;
    int connected = 0;
    int ap_open = 0;
    int pcm_state = PCM_IDLE;
    int ap_state = AP_IDLE;
    // Set when labelling begins, cleared by Disable_Alerts.
    int alerts = 0;
    // Stop sequences run for the current recording (one at most while it
    // runs).
    int stops = 0;
    // Barge-in seen in the current recording.
    int barge_in = 0;

    PapLabelPool pool;
    PAP_Label* head_label = nullptr;
    PAP_Label* last_label = nullptr;

    // Byte positions of the save file: linear bytes saved, stored bytes
    // written after the header (in the save format), counted bytes (the
    // label position), and the samples saved.
    int32_t linear_bytes = 0;
    int32_t stored_bytes = 0;
    int32_t counted_bytes = 0;
    int32_t samples_saved = 0;
    // The speech flag of the newest label record.
    int in_speech = 0;
    // Set by the first failed write of the audio of a recording (which is
    // logged); nothing more is written until the next recording.
    int save_failed = 0;
    // Set when the speech of a recording would carry the save counters past
    // their bound (logged once): nothing more is saved until the next
    // recording, and what was saved is finished whole.
    int save_full = 0;
    int save_fd = -1;
    // Set while the open save file is one its recording's start made (no
    // file was at the name before): a start refused later takes it away.
    int save_made = 0;
    int mode = 1;  // 0 linear, 1 mu-law, 2 IMA ADPCM
    int source_block = 512;
    int dest_block = 256;
    int options = 0;

    PapUtterance utterance_data;

    PapState() = default;
    ~PapState();
    PapState(const PapState&) = delete;
    PapState& operator=(const PapState&) = delete;
};

// The records of a controller, made at first use.
PapState& pap_state(PAP_Direct& audio);

// Appends `length` bytes of 16-bit linear samples (host order) to the save
// file in the save format and counts the bytes written in stored_bytes.
// Compressed formats are handed to the converter in whole source blocks
// only; a remainder waits in the staging buffer for the next call or for
// PapFlushSavedAudio.  The first failed write of a recording is logged
// (DRQAE0019W) and cut back to the last whole write; later calls write
// nothing.  false when nothing could be written.
bool PapSaveAudio(PapState& s, const char* bytes, int length);
// Converts and writes what waits in the staging buffer as a last, partial
// block.
bool PapFlushSavedAudio(PapState& s);
// The stored position of the linear position `linear`: linear bytes for
// the linear format, else linear × destination block ÷ source block.
int32_t PapStoredPosition(const PapState& s, int32_t linear);
// The engine's audio for the save file of `audio` (the engine bridge's
// save call-back hands it over): nothing while no save file is open (or
// without a controller).  A label record marks every change between
// speech and silence; only speech is written (truncated to 16 bits), in
// the save format.  The label position advances by the audio's bytes, but
// for silence when the format is linear or the recording's options are not
// 0.  Speech that would carry the linear bytes saved past 2^31 - 1 (the
// bound of the counts of the file) is not saved, nor anything after it in
// the recording.
void PapSaveEngineAudio(PAP_Direct* audio, const float* samples, int count, int is_speech);

// The process's controller; PAP_Direct::Initialize points PAP_Dir at it.
extern PAP_Direct PAP_Process;

// The dummy-mode replay walk over a result image: the offset of the stored
// message to replay for `vocabulary`, or -1 when none (the walk stops at a
// message shorter than 116 bytes or one that runs past the image).
long long PapFindDummyResult(const unsigned char* image, long long length, const char* vocabulary);

#endif
