// The seam between the server and the engine bridge, both ways.
//
// The engine bridge as the server sees it: the one process-wide
// KadoLxEngineWrapper (kadolxEngineWrapper, made first and deleted last by
// the start-up) and the engine's callbacks.  The server layer sees no type
// of the recognition library, so the bridge keeps its state behind an
// opaque pointer; the bridge layer defines the operations.
//
// The server as the bridge sees it: KadoLxServer, the one interface through
// which the bridge reaches the server's records (the decoder's utterance,
// the client of a result, the audio controller's save file, the timing
// report).  The server defines it and installs its side (kadolxServer)
// when the process starts; the bridge names nothing else of the server
// but the foundation it shares (the engine log, stanza files, the protocol's
// records) and the grammar-process functions.
//
// Results are the bridge's own: true and 1 mean success, false and 0
// failure, unless a line says otherwise.
#ifndef KADO_ENGINE_KADOLX_ENGINE_WRAPPER_H
#define KADO_ENGINE_KADOLX_ENGINE_WRAPPER_H

#include <cstdint>

#include "spchacom.h"

// The server's option bit passed to Define_Grammar.
const int KADOLX_DEFINE_FLAG = 0x2000000;
// Bytes that Define_Grammar may write into its language argument.
const int KADOLX_LANGUAGE_SIZE = 64;

struct KadoLxBridgeState;
class KadoLxEngineWrapper;
// The state record of a wrapper (the bridge and its tests).
KadoLxBridgeState& BridgeState(KadoLxEngineWrapper& wrapper);

class KadoLxEngineWrapper {
public:
    // Creates the engine with an empty parameter set.
    KadoLxEngineWrapper();
    // Releases the engine, its compositions, packages and grammar images.
    ~KadoLxEngineWrapper();
    KadoLxEngineWrapper(const KadoLxEngineWrapper&) = delete;
    KadoLxEngineWrapper& operator=(const KadoLxEngineWrapper&) = delete;

    // Maps the package, reads the parameter file and names the engine
    // language (language "." adapted model when one is given); loads the
    // garbage model once per language.
    bool initialize(const char* package, const char* parameter_file, const char* language,
                    const char* adapted_model, const char* garbage_model);
    // The engine's "sample-rate", or -1 when it has none.
    int getSampleRate();

    // Grammars.  Define_Grammar: 1 when defined, 0 when the name is taken
    // or the grammar cannot be had.  language (null, or room for
    // KADOLX_LANGUAGE_SIZE bytes) receives the grammar's language name, cut
    // to fit, as soon as the package has been read.
    unsigned char Define_Grammar(const char* name, const char* package_path, int owner,
                                 char* language, int flag);
    unsigned char Undefine_Vocab(const char* name);
    // The engine handle of a grammar name: the one of the engine language
    // that carries the client's adapted model, else the default model's;
    // -1 when neither is defined.
    int Adapted_Handle(const char* name);
    bool Enable_Vocab(const char* name);
    bool Disable_Vocab(const char* name);
    bool Disable_Vocab(int handle);
    int Disable_All();
    unsigned char Set_Vocabs(int app, int count, char** names, int* states);
    // `names` receives a new array of `count` pointers to names that belong
    // to the bridge; the caller frees the array only.  0.
    int Query_Vocabs(int app, int* count, char*** names);
    int Query_Enabled_Vocabs(int app, int* count, char*** names);

    // Parameters and logging.  What a client sets of the bridge's own
    // settings (the "SD:" time-outs, limit and prompt window, the n-best
    // count, the rejection threshold, the adapted model, garbage-model
    // names, the engine state) is that client's: its utterances run with
    // it, another client's with their own or the defaults.
    int Set_Param(const char* name, const char* value, int length);
    // The "SD:" names that Set_Param does not take itself.
    int setSilenceDetectionParams(const char* name, const char* value, int length);
    // Whether name is one of the bridge's own settings: a value Set_Param
    // refuses for it is refused for good, not handed on to the audio
    // library.
    bool Takes_Param(const char* name);
    bool Query_Param(const char* name, void*& value, int* length);
    bool Query_Param(const char* name, int& value);
    int Set_LogId(const char* text);
    int Set_NewCall(const char* text);
    int Set_NewUtterance(const char* text);
    int Set_Log_Level(unsigned level_word);
    int Set_Log_MultiLevel(int value);
    // The client has gone: what it set ends, and what it left in place
    // goes back to the defaults.
    void Client_Gone(int client);

    // Utterances.
    bool Mic_On();
    bool load_pcm(const void* data, int bytes, int prompt_not_playing);
    // Runs the engine and delivers its result: 1 when the utterance was
    // complete and its result delivered, 0 when the engine waits for more
    // audio, -1 on failure.
    int Run();
    void Mic_Off();
    // Marks the decoder idle and reports the end of the utterance.
    void Send_EOUZ();
    void Start_Decode();

    // Refreshed by Enable_Vocab and Set_Vocabs; turns frame counts into the
    // timing report's rate.
    double milliseconds_per_frame = 0;
    // The figures of the last utterance: processor use (seconds), and the
    // times (milliseconds) speech started, ended and was firmed up.
    void Utterance_Times(double& cpu_util, double& start_speech, double& end_speech,
                         double& firmup_speech);
    // Written when an end-pointed audio file is closed (RECO level 2).
    float endpointed_audio_ms = 0;
    float endpointed_audio_bytes = 0;

private:
    friend KadoLxBridgeState& BridgeState(KadoLxEngineWrapper& wrapper);
    KadoLxBridgeState* state_ = nullptr;
};

// The engine's call-back object, defined by the bridge over the library's
// call-back interface.
class CallBack;

// The one engine bridge; null before start-up makes it and after shut-down.
extern KadoLxEngineWrapper* kadolxEngineWrapper;

// ---- The server as the bridge sees it.

// Result types of a recognition result (WSI_Direct::Recognize_Event_Reply).
const int WSI_RESULT_TEXT = 1;
const int WSI_RESULT_WORD = 2;
const int WSI_RESULT_PHRASE = 4;
const int WSI_RESULT_PHRASE_NBEST = 0x10000;

// The arrays of one result as the bridge hands them over, each with the
// number of entries it holds.  Phrase k (0 the best) has the vocabulary
// name vocabs[k], the score scores[k] (the phrase, word and text messages
// carry its low 16 bits) and the words boundaries[k] up to, not including,
// boundaries[k + 1]; boundaries[0] is 0.  A word's `annotation` field
// carries a 32-bit value of the bridge (the annotation's position), not a
// text.  parses and texts (one text per phrase, either may be null) go
// only into the event message.
struct WSI_Result {
    const char* const* vocabs = nullptr;
    int vocab_entries = 0;
    const int32_t* scores = nullptr;
    int score_entries = 0;
    const int32_t* boundaries = nullptr;
    int boundary_entries = 0;
    _SM_EVENT_WORD* words = nullptr;
    int word_entries = 0;
    const char* const* parses = nullptr;
    int parse_entries = 0;
    const char* const* texts = nullptr;
    int text_entries = 0;
};

// What the bridge needs of the server.  Every call runs on the server's
// thread, inside a call of the server into the bridge (an utterance's
// packets, its end, a result).
class KadoLxServer {
public:
    virtual ~KadoLxServer() = default;
    // The end of the utterance being decoded: the decoder goes idle and the
    // utterance's client is told.
    virtual void Utterance_Completed() = 0;
    // Speech started at time_ms of the utterance's audio.
    virtual void Speech_Started(unsigned time_ms) = 0;
    // An engine error (SM_ENGINE_ERROR_ codes) for the client of the
    // utterance being decoded.
    virtual void Report_Engine_Error(short code) = 0;
    // count samples of the engine's audio (floats on the 16-bit scale;
    // null: zeros), in speech or not, for the audio controller's save file.
    virtual void Save_Audio(const float* samples, int count, int is_speech) = 0;
    // The tag of the next word of the utterance's result: the decoder's
    // utterance number and its running word count.
    virtual int32_t Next_Word_Tag() = 0;
    // The clients' number of the current utterance.
    virtual int Utterance_Number() = 0;
    // A result of `type` (WSI_RESULT_) for the client of request_id.
    virtual void Deliver_Result(const char* request_id, int type, int phrase_count, int word_count,
                                int value, const WSI_Result& result) = 0;
    // The client of request_id has its result: its decoding stops.
    virtual void Decoding_Stopped(const char* request_id) = 0;
    // The application id of the client whose request is being served.
    virtual int Requesting_Client() = 0;
    // Closes the utterance's timing report (words delivered, frames a
    // second, frames) and starts the next; *cpu_seconds (when given)
    // receives the utterance's processor time.  false when the server keeps
    // no timing.
    virtual bool Close_Timing(int words, float frames_per_second, int frames,
                              double* cpu_seconds) = 0;
};

// The server's side, installed by the server when the process starts
// (before main); null in a program without the server, where the bridge
// then reports nothing.
extern KadoLxServer* kadolxServer;

#endif
