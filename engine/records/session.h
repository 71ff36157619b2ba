// Sessions and connections.
//
// A Session holds everything the server knows about one working context of
// a task, a user and an enrollment: the identity strings and directories,
// the audio string, the code page, the log identifier, the numbers of the
// utterances whose audio was saved, and the names of the session's files.
// Sessions live in the session pile (session_pile.h), one per triple, shared
// by every client that works on it; the current one is sessionState.
//
// A Connection is the server's record of one attached client: the session
// it works in, the session that was current before the last switch to it,
// and the request id of its current request.  Its id is the handle the
// client gets at attach and sends back in every request.
//
// The session's strings live in its string pool: a chain of chunks that a
// redefinition reuses from the start, so that strings handed out stay
// valid only until the next Define_Session of that session.
#ifndef KADO_ENGINE_SESSION_H
#define KADO_ENGINE_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "growable_array.h"
#include "session_log.h"

class BsfCloud;
class BsfTrans;
class Resolve;

// The session's speed-versus-accuracy setting: 0 speed, 1 balanced,
// 2 accurate, -n-1 a variable setting of n out of 100; or dynamic.
class Knob : public Corvane {
public:
    Knob() = default;
    ~Knob() override = default;
    void Log(int) override {}
    // 3 makes the setting dynamic; any other value is stored.  A change is
    // traced.
    void setKnob(int k);

    int knob = 1;
    int dynamic = 1;
};

// The session's topic list: a string pool of chained chunks and an entry
// array.  Created empty; no request adds topics.
class TopicClass : public Corvane {
public:
    TopicClass();
    ~TopicClass() override = default;
    TopicClass(const TopicClass&) = delete;
    TopicClass& operator=(const TopicClass&) = delete;
    void Log(int) override {}
    // Empties the list; every 256th reset also releases the chunks after
    // the first.
    void Reset();
    int Count() const { return entry_count; }
    int Chunks() const { return static_cast<int>(chunks_.size()); }

    uint8_t resets = 0;
    int entry_count = 0;
    int capacity = 15;
    int owned = 512;

private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    std::vector<char*> entries_;
};

// Decoder parameters of a speaker, read from the "DC-" keys of the
// front-end data.  Scores are fixed point (x256) unless said otherwise.
struct SpeakerRecord {
    int32_t envelope_delta = 0;
    int32_t envelope_delta_speed = 0;
    int32_t envelope_delta_accuracy = 0;
    int32_t envelope_delta0 = 0;
    int32_t bad_dm_score = 0;
    int32_t good_dm_score = 0;
    int32_t average_dm_score = 0;
    int32_t quality_score_thresh = 0;
    int32_t command_advantage = 0;
    int16_t incomplete_command_penalty = 0;
    int16_t incomplete_text_penalty = 0;
    int16_t lm_weight2 = 0;
    int16_t fm_weight2 = 0;
    int16_t dm_weight2 = 0;
    int16_t lm_weight1 = 0;
    int16_t fm_weight1 = 0;
    int16_t extn_backup = 0;
    int16_t max_stack_depth = 0;
    int16_t max_stack_depth_speed = 0;
    int16_t max_stack_depth_accuracy = 0;
    int16_t fm_min_rank = 0;
    int16_t fm_max_rank = 0;
    int16_t fm_max_rank_speed = 0;
    int16_t fm_max_rank_accuracy = 0;
    int16_t wfm_min_score = 0;
    int16_t wfm_max_below = 0;
    int16_t wfm_max_below_speed = 0;
    int16_t wfm_max_below_accuracy = 0;
    int16_t same_sil_prob = 0;
    int16_t const_grammar_score = 0;  // log form
    int16_t const_lm_score = 0;       // log form
    int16_t min_silence_length = 0;
    int16_t altword_fuzziness = 0;
    int16_t matcher_context = 0;
    int16_t command_acknowledge = 0;
    int16_t continuous_speech = 0;
    int16_t hide_infirm_words = 0;
    int16_t start_on_firmup = 0;
    int16_t score_to_return = 0;
    int16_t score_to_return_read = 0;
    float confidence_weight = 0;
    float lo_frame_dlik = 0;
    float hi_frame_dlik = 0;
    float lo_raw_conf_score = 0;
    float hi_raw_conf_score = 0;
    int16_t trainer_min_conf = 0;
    float mllr_pre_count = 0;
    char* interword_silence = nullptr;  // owned (malloc)
    int32_t background_noise_rejection = 0;
    int32_t favour_complete_path = 0;
    int32_t threshold = 0;
    int32_t rejection_type = 0;
};

// Splits an audio string (Session::audio) "type;library;third;fourth" into its fields
// (type "pcm" and library "audlinux.so" when empty; a library not starting
// with "/" is taken from the SPCH_BIN directory).  The results stay valid
// until the next call.  -1, with every field empty, for a string of more
// than 255 characters or a library path that does not fit 4097 bytes.
int ParseAudioString(const char* audio, char** type, char** library, char** third, char** fourth);

class Session : public SessionLog {
public:
    Session();
    ~Session() override;

    // Starts the session's strings afresh (the pool is reused from its first
    // chunk; every 256th call also releases the chained chunks) and stores
    // the texts given.  A null argument leaves its member null; a null
    // language counts as empty.  file_prefix is the stored enrollid.
    void Define_Session(int enrollmentMode, const char* language, const char* userId,
                        const char* enrollId, const char* taskId, const char* topicsText,
                        const char* alphabetName, const char* userDir, const char* taskDir,
                        const char* sessionDir, const char* audioString);
    // A copy of text in the pool (null for null), valid until the next
    // Define_Session.
    char* Store_String(const char* text);
    // Makes text (null counts as empty) the session's client_language.  The
    // session holds it in place of the one set before, not in the pool: the
    // clients that join the session one after another each name theirs
    // without adding to what the session keeps.  Valid until the next call
    // or Define_Session.
    void Set_Client_Language(const char* text);

    // The current lower-case table, code page and lead-byte limits, of the
    // session or (the static forms with a null session) the process-wide
    // defaults that new sessions copy.
    const unsigned char* getvt_tolower_() const { return vt_tolower; }
    static const unsigned char* getvt_tolower_(const Session* session);
    // Returns the table replaced.
    const unsigned char* setvt_tolower_(const unsigned char* table);
    static const unsigned char* setvt_tolower_(Session* session, const unsigned char* table);
    unsigned long get_codepage() const { return codepage; }
    static unsigned long get_codepage(const Session* session);
    void set_codepage(unsigned long cp) { codepage = cp; }
    static void set_codepage(Session* session, unsigned long cp);
    const int* getDBCS_Limits() const { return dbcs_limits; }
    static const int* getDBCS_Limits(const Session* session);
    void setDBCS_Limits(int low1, int high1, int low2, int high2);
    static void setDBCS_Limits(Session* session, int low1, int high1, int low2, int high2);

    // Saved utterances: appends n unless present.
    void Define_Utterance(int n);
    // The next entry after index `cursor` that is not discarded (cursor at
    // it), or -1 (cursor at the count).  A cursor of -1 starts at the first.
    int Find_NextUtterance(int& cursor) const;
    // Marks the first entry equal to n as discarded.
    void DiscardThisUtterance(int n);
    // Empties the list (its storage is kept).
    void ResetUtterances() { utterances.count = 0; }

    // File names, built in name_buffer and valid until the next naming call
    // on this session.  A name that would not fit, a directory or id that is
    // null or empty where one is needed, and any part holding a "/" give
    // null, never a cut or climbing name.
    //
    // The utterance file n of `type`: "<session_dir>/<n>.<type>", or, while
    // the log keeps end-pointed copies, "<directory>/<call id>.<n>.ep.<type>"
    // in `directory` (SPCH_LOG when null).
    char* Recognition(const char* type, int n, const char* directory);
    // The enrollment file n of `type`; null for a type it does not know.
    char* Enrollment(const char* type, int n);
    // The user's file "<user_dir>/<base>.<type>" (base: the language for
    // "adw" and "adp", else the enrollment id).  With `descriptor` the file
    // is opened read-only (the caller owns the descriptor; -1 and null when
    // it cannot be opened); with `size` too, its size is read.
    char* Find(const char* type, const char* label, int* descriptor, int* size);
    // user_dir, logged with the label.
    const char* Path(const char* label);

    // The pool's chunks: their number and the room of chunk i, for the
    // checks of the chunk rules.
    int poolChunks() const { return (int)pool_.size(); }
    size_t poolChunkSize(int i) const { return pool_[(size_t)i].size; }

    // Members, in the order of the session's record.  Pool strings are null
    // until set.
    uint8_t define_count = 0;
    int enrollment_mode = 0;
    int session_dir_number = -1;
    char* userid = nullptr;
    char* enrollid = nullptr;
    char* taskid = nullptr;
    char* topics = nullptr;
    char* enroll_file_prefix = nullptr;
    // language and client_language are those of SessionLog.
    char* alphabet = nullptr;
    char* user_dir = nullptr;
    char* task_dir = nullptr;
    char* session_dir = nullptr;
    char* bsf_dir = nullptr;
    char* cep_dir = nullptr;
    char* tag_dir = nullptr;
    char* file_prefix = nullptr;
    char* audio = nullptr;
    // Owned heap strings (malloc); whoever stores a new one frees the old.
    char* audit_dir = nullptr;
    char* last_audio_file = nullptr;
    char* language_alphabet = nullptr;
    char* aid = nullptr;
    int dbcs_limits[4];
    int script_utterances = 0;
    const unsigned char* vt_tolower;
    int16_t sampling_rate = 0;
    int attention_vocab = -1;
    int attention_optional = 1;
    int missing_words_fatal = -1;
    int save_flags = 0;
    int mode_flags = 0;
    int decoder_closed = 1;
    int audio_closed = 1;
    double msec_per_frame = 0.0;
    unsigned long codepage;
    BsfCloud* bsf_cloud = nullptr;
    // The topic list and speed setting, owned, while the decoder session
    // is open.
    TopicClass* topic = nullptr;
    Knob* knob = nullptr;
    growable_array<int> utterances{100};
    char name_buffer[512];
    int speaker_count = 0;

    // Speaker data (loaded and read by the decoder's speaker side,
    // deco_speaker.cpp; released here): the front-end data of the acoustic
    // id `aid` and the speaker record read from it.
    // 0 loaded (or already loaded), -1 no acoustic id or another one is
    // loaded, PROT_DATA_NO_FILE.  `path` is the enrollment record that gives
    // the sampling rate when the session has none.
    static const int PROT_DATA_NO_FILE = -3;  // a file cannot be opened
    int loadProtData(int defer, const char* path);
    // One user of the loaded data fewer; released below 0.
    void unloadProtData(int unused);
    // Reads the decoder parameters into the speaker record: from
    // `resolver` when `batch` is not 0 (bit 2: the batch variants), else
    // from the deferred speaker_resolver.  0, or -1 without a record or a
    // source to read.
    int DC_Speaker_Initialize(Resolve* resolver, int batch);
    int DC_Speaker_Close();

    char* loaded_aid = nullptr;  // owned (malloc)
    int aid_users = 0;
    // The phone transducer of the session's pool cloud; no operation of
    // the server creates one, so it stays null.
    BsfTrans* bsf_trans = nullptr;
    Resolve* speaker_resolver = nullptr;
    SpeakerRecord* speaker_record = nullptr;

    // The pool cloud and the transducer are the baseforms' (bsfcloud.h):
    // the session lets them go through what the baseforms install before
    // main runs.  release_baseforms lets both go, when the session goes;
    // release_transducer the transducer, when the speaker data go (the
    // cloud stops converting with it).  Null: there is nothing to let go.
    static void (*release_baseforms)(Session& session);
    static void (*release_transducer)(Session& session);

    // Maps "A" to "Z" to "a" to "z" and every other byte to itself.
    static const unsigned char* const vt_tolower_C;

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        size_t size;
    };
    char* storeEntry(const char* first, size_t firstLength, const char* second,
                     size_t secondLength);
    char* buildName(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::vector<Chunk> pool_;
    size_t current_ = 0;          // chunk being filled
    size_t cursor_ = 0;           // next free byte in it
    std::string clientLanguage_;  // of Set_Client_Language
};

// The lower-case table, lead-byte limits and code page that new sessions
// copy and that the static accessors act on without a session.
extern const unsigned char* global_vt_tolower_;
extern int DBCS_Limits[4];
extern unsigned long session_default_codepage;

// The current session as a Session; null when there is none.
Session* getGlobalSession();

class Connection : public Corvane {
public:
    Connection();
    ~Connection() override;

    // The session the client works in; null until its first initialisation.
    Session* session = nullptr;
    // sessionState before the last switch to this connection's session.
    Session* previous_session = nullptr;
    // "%d~%x~%hd" of the current request; at most 63 characters.
    char request_id[64];

    // The handle the client holds (ConnectionPile gives it); 0 while the
    // connection is not piled.
    int32_t id() const { return id_; }

private:
    friend class ConnectionPile;
    int32_t id_ = 0;
};

#endif
