// The bridge's side of KadoLxEngineWrapper (engine/decoder/kadolx_engine_wrapper.h):
// the engine's call-back object, the state record behind the wrapper's
// opaque pointer, the factory that makes the engine, and the readers that
// turn an older grammar package ("PKG1") into the entries the engine's
// defineGrammar reads.
//
// Grammar packages are named by clients and read in place from a read-only
// mapping: every member is found through FilePKG (lxgp.h), which checks the
// directory against the image, and every table a VID text names must be a
// member of the same package.  The entries point into the mapping or into
// buffers of the grammar's VID resolver; both live as long as the grammar.
#ifndef KADO_BRIDGE_KADOLX_BRIDGE_H
#define KADO_BRIDGE_KADOLX_BRIDGE_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asr_engine_kado.h"
#include "basic_search_result.h"
#include "error_kado.h"
#include "kadolx_engine_wrapper.h"
#include "param_set_kado.h"
#include "spchacom.h"

class FilePKG;
class Resolve;
class SharedFileImage;

// The engine's call-backs.  The engine calls them only while audio runs
// through it; the fields carry the time-outs and speech state of the
// current utterance.  Times are milliseconds of audio.  The three time-out
// events (21 no speech, 22 recognition too long, 23 spoke too soon) go to
// the current client, at most one per utterance.
class CallBack : public Kado::AsrEngine::Callbacks {
public:
    CallBack() = default;
    ~CallBack() override = default;
    bool AudioCallBack(int time_ms, int volume) override;
    bool SpeechCallBack(int time_ms, int is_speech) override;
    bool SaveAudioCallBack(float* samples, int count, int is_speech) override;

    // Store ms + 1, and 0 (no time-out) for 0; 1.
    int setNoSpeechTimeOut(int ms);
    int setRecognitionTimeOut(int ms);
    // 0 to 1000 is stored (1); anything else disables the check (0).
    int setSpokeTooSoon(int ms);
    // The limit that ms comes to: ms from 0 to 1000, else 0 (disabled, with
    // the line that says so).
    static bool spokeTooSoonValid(int ms);
    static int spokeTooSoonLimit(int ms);
    // Forgets the speech state of the utterance; the limits stay.
    void resetUtterance();

    int promptEndTimeM = 0;
    int lastAudioTimeM = -1;
    // Milliseconds + 1; 0 or less: no time-out.
    int noSpeechTimeOutM = -1;
    int recognitionTimeOutM = -1;
    bool inSpeechM = false;
    int speechStartM = -1;
    bool speechSeenM = false;
    bool timeOutReportedM = false;
    int spokeTooSoonM = 0;
};

// What one client has set of the settings the bridge keeps itself: the
// time-outs and the spoke-too-soon limit of its utterances (as the
// call-back stores them), the hypotheses asked of its results, its
// rejection threshold, its adapted model, its garbage-model names by
// language, the engine state it handed over for its next utterance, and the
// engine parameters it set that the engine's modules keep (the knobs, the
// phrase time-outs, the stack decoder's n-best depth, module parameters by
// name), as the engine took them, in order.  A client that set nothing has
// the defaults; what it set ends when it goes.
struct ClientSettings {
    int noSpeechTimeOut = -1;
    int recognitionTimeOut = -1;
    int spokeTooSoon = 0;
    int nbest = 100;
    int rejectionThreshold = 50;
    std::string adaptedModel;
    std::map<std::string, std::string> garbageNames;
    // The state's bytes, kept until the client's next utterance starts.
    bool hasState = false;
    std::vector<char> state;
    std::vector<std::pair<std::string, std::string>> engineValues;
    // A language-model context given while another client's utterance
    // ran, as the engine entries it becomes: the next utterance to start
    // takes it when it is this client's, and drops it otherwise.
    std::vector<std::pair<std::string, std::string>> heldContext;
};

// A language's garbage model: the entries of its package, its name
// (language + ".common") and the mapped package (owned by the bridge).
struct GarbageModelInfo {
    Kado::ParamSet params;
    std::string name;
    SharedFileImage* image = nullptr;
};

// What the factory makes: the engine and its error record (which the bridge
// reads after a failed call).
struct KadoLxEngineMade {
    Kado::AsrEngine* engine = nullptr;
    Kado::ErrorInfo* error = nullptr;
};
typedef KadoLxEngineMade (*KadoLxEngineFactory)(Kado::AsrEngine::Callbacks* callbacks);

// The factory the constructor calls; by default a Kado::KadoLxEngine made
// with the call-backs and an empty parameter set.  Tests put a scripted
// engine in its place before they make a wrapper.
extern KadoLxEngineFactory kadolxEngineFactory;
KadoLxEngineMade MakeKadoLxEngine(Kado::AsrEngine::Callbacks* callbacks);

// The wrapper's members, in the order of their declaration.  The three that
// the server reads directly (milliseconds per frame and the end-pointed
// audio's duration and size) are public members of the wrapper itself.
struct KadoLxBridgeState {
    CallBack* callbackM = nullptr;
    Kado::AsrEngine* engineM = nullptr;
    std::map<std::string, int> stackVocabIdsM;
    std::map<int, std::string> grammarNamesM;
    std::list<SharedFileImage*> packageImagesM;  // newest first
    std::map<std::string, SharedFileImage*> grammarImagesM;
    std::map<std::string, void*> parseHandlesM;
    std::map<std::string, std::map<std::string, void*>> externalParseHandlesM;
    std::map<int, int> grammarTagsM;
    std::map<int, bool> textVocabularyM;
    // The spellings of each grammar search grammar that are never words:
    // those of its transparent lexemes (silences and noises, however the
    // grammar spells them), its garbage word and its epsilon.
    std::map<int, std::set<std::string>> silentSpellingsM;
    std::list<int> definedHandlesM;  // newest first
    std::list<int> enabledHandlesM;
    std::map<std::string, GarbageModelInfo> garbageModelsM;
    std::map<std::string, std::string> loggerComponentsM;
    std::map<unsigned, std::string> componentMasksM;
    std::map<unsigned, std::string> componentNumbersM;
    std::map<std::string, std::string> grammarLanguagesM;
    std::multimap<std::string, std::string> engineLanguagesM;
    // Where each engine language in engineLanguagesM came from: the package
    // and parameter file names (resolved where the file exists).  The engine
    // holds one composition per language, so a later initialisation from the
    // same files reuses it and one from other files is left to the engine to
    // refuse.
    std::map<std::string, std::pair<std::string, std::string>> engineSourcesM;
    std::map<std::pair<std::string, std::string>, int> grammarHandlesM;
    int nbestM = 100;
    int rejectionThresholdM = 50;
    int is_recording = 0;
    int totalSamplesM = 0;
    int promptStartM = -1;
    int promptEndM = -1;
    bool promptPlayingM = false;
    std::vector<double> packetTimesM;
    std::vector<double> packetSamplesM;
    double micOnTimeM = 0;
    double cpuUtilM = 0;
    double speechStartTimeM = 0;
    double endSpeechTimeM = 0;
    double firmupTimeM = 0;
    int stackBindCountM = 0;
    bool partialResultsM = false;

    // The settings of each client that set one, by application id.  The
    // call-back's time-outs and limit, nbestM and rejectionThresholdM hold
    // those of the client whose utterance runs, or ran last: Mic_On puts
    // its client's in place.  A grammar is enabled with the adapted model
    // of the client that defined it, and defined with that client's
    // garbage-model name.
    std::map<int, ClientSettings> clientSettingsM;
    // The client whose utterance runs, or ran last; none before the first.
    bool utteranceClientKnownM = false;
    int utteranceClientM = 0;
    // The client whose engine state the engine holds (a state it handed
    // over, or what its utterances adapted); none before the first
    // utterance and after that client has gone.
    bool stateClientKnownM = false;
    int stateClientM = 0;
    // The composition that state lives in, by the language the engine knows
    // it as: the one stateClientM's utterance ran in (empty when not known:
    // a state handed over, a new call).  Each composition keeps a state of
    // its own, and the engine answers that of the active one.
    std::string stateLanguageM;
    // The composition the engine has made active, by its language (empty
    // when not known), and the one the running (or last) utterance is
    // searched in, made active at Mic_On.
    std::string activeLanguageM;
    std::string utteranceLanguageM;
    // Whether a client's state or utterance has reached the engine: until
    // then the state it holds is nobody's.
    bool clientStateSeenM = false;
    // Bytes of the states the clients' records hold, together.
    size_t heldStateBytesM = 0;
    // How the running utterance's next segment starts.  The segment waits
    // in the engine from Mic_On, and again from each final result, until
    // audio opens it (segmentPendingM); a state another client hands over
    // meanwhile would be taken by it, so its start is given again: the
    // modules' own state (it continues), a new call, or the state its
    // client handed over (whose bytes are kept until the segment opens).
    enum class UtteranceStart { continues, newCall, handedState };
    bool segmentPendingM = false;
    UtteranceStart utteranceStartM = UtteranceStart::continues;
    std::vector<char> utteranceStateM;
    // The client that moved the prompt window last; none after Mic_On.
    bool promptClientKnownM = false;
    int promptClientM = 0;
    // Whose engine parameters the engine's modules hold on top of their
    // configured values: a client's, none (the configured values), or a
    // mixture (another client set one since: the next utterance puts its
    // own client's in place).
    bool engineValuesClientKnownM = false;
    int engineValuesClientM = 0;
    bool engineValuesMixedM = false;
    // A language-model context a client gave waits in the engine for the
    // next segment to open: that of the giving client's next utterance.
    // Another client's utterance, or the giving client's going, withdraws
    // it (a context size of 0).
    bool lmContextPendingM = false;
    int lmContextClientM = 0;

    // Samples per millisecond of the engine's audio (its sample rate /
    // 1000), read at Mic_On and when grammars are enabled; 0 until known.
    int samplesPerMsM = 0;
    // How the samples the server hands over (16-bit) reach the active
    // composition, read at Mic_On: as they are, or turned into floats on
    // the same scale for a package that reads floats.
    bool floatAudioM = false;
    // The floats of the packet being handed over (kept for the next one).
    std::vector<float> floatSamplesM;
    // A packet may end inside a sample: its last byte waits for the byte
    // of the next packet that completes the sample (reset at Mic_On).
    bool heldByteM = false;
    unsigned char heldByteValueM = 0;
    // The samples of a packet joined to the byte held before it.
    std::vector<int16_t> joinedSamplesM;

    // Milliseconds per engine frame, read when grammars are enabled (the
    // wrapper's milliseconds_per_frame, which the server reads).
    double msecPerFrameM = 0;

    // The error record of engineM.
    Kado::ErrorInfo* engineErrorM = nullptr;
    // The VID resolver of each "slm_stack" grammar, by grammar name: the
    // buffers it handed out are named by the grammar's entries.
    std::map<std::string, Resolve*> vidResolversM;
};

// Reads the package mapped in image (the grammar file `file`, defined as
// `name`) into entries of params.  A VID resolver it opens is handed to vid
// (also after a failure: entries may already point into its buffers).
// false after the failure's message; entries inserted before it stay, and
// the grammar-process handles inserted ("parse_handle." entries) are the
// caller's to close.
bool get_params_from_old_package(SharedFileImage* image, Kado::ParamSet& params,
                                 const std::string& file, const std::string& name,
                                 std::unique_ptr<Resolve>& vid);

// The grammar's own baseform pool: members "bof" and "pbc" under prefix
// (which ends in ".").  true when both are there.
bool extract_bsfpool(Kado::ParamSet& params, FilePKG* pkg, const std::string& prefix);
// A finite-state grammar: members "fsg", the pool, "fmc", "l2w", "tlb".
bool extract_params_for_fsg(FilePKG* pkg, Kado::ParamSet& params, const std::string& name);
// The external "externals." + tag of grammar name: the package of length
// bytes at data, whose file the resolver named file.
bool extract_params_for_embedded_grammar(void* data, int length, Kado::ParamSet& params,
                                         const char* file, const std::string& name,
                                         const std::string& external);
// The language models named by the VID's current stanza.
bool extract_params_for_lm(Resolve* vid, Kado::ParamSet& params, const std::string& name);

// --- shared by the bridge's units --------------------------------------------

// A line of the engine log under log type `type` (LOG_ENG ...) when that
// type is at `level` or above.
void bridgeLog(int type, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Wall-clock milliseconds (seconds × 1000 + microseconds × 0.001).
double bridgeWallMs();
// Samples per millisecond of the engine's audio: samplesPerMsM when known,
// else asked of the engine, else 8.
int bridgeSamplesPerMs(KadoLxBridgeState& s);
// The sample format the active composition reads ("short_linear", "float",
// "mulaw", "alaw"); empty when the engine does not say (16-bit samples are
// fed then, as always).
std::string bridgeAudioFormat(KadoLxBridgeState& s);
// Whether the bridge can feed a composition reading `format`: 16-bit
// samples as they are, or turned into floats.
bool bridgeFeedsAudioFormat(const std::string& format);
// Closes the grammar-process handles of name (its own and its externals')
// and forgets them.
void closeParseHandles(KadoLxBridgeState& s, const std::string& name);
// The engine searches the active composition, which setting up a language,
// enabling a grammar or deactivating one of another composition changes:
// while an utterance runs, the composition it is searched in is made active
// again; else, while grammars are enabled, the composition of the one
// enabled last (enabling a grammar that is enabled changes nothing else).
void bridgeKeepEnabledGrammarsActive(KadoLxBridgeState& s);
// An utterance of client is searched in the composition of its own
// grammars: with several compositions set up, the composition of the
// grammar of client's that was enabled last is made active (Mic_On).
void bridgeActivateClientGrammars(KadoLxBridgeState& s, int client);
// The engine's activateGrammar (never replacing): the composition of the
// grammars becomes the active one, as activeLanguageM records.
bool bridgeActivate(KadoLxBridgeState& s, int count, int* ids, int* weights);
// Makes the composition of `language` active through a grammar defined in
// it (one not enabled stays so); false when none can.
bool bridgeActivateLanguage(KadoLxBridgeState& s, const std::string& language);

// The names Set_Param takes itself ("SD:" names of its own included), in
// the order it compares them.
extern const char* const kBridgeParamNames[];
extern const size_t kBridgeParamNameCount;

// The vocabulary names of language-model contexts that the bridge keeps in
// stackVocabIdsM: at most this many, of at most this many bytes each.
extern const size_t kStackVocabNameLimit;
extern const size_t kStackVocabNameLength;

// --- the clients' settings --------------------------------------------------------

// The client of the request being served (0 without the server's side).
int bridgeRequestingClient();
// The settings of client, made from the defaults when it has set nothing.
ClientSettings& bridgeClientSettings(KadoLxBridgeState& s, int client);
// The settings of client as they are, or the defaults when it has none.
const ClientSettings& bridgeSettingsOf(const KadoLxBridgeState& s, int client);
// Whether what client sets takes effect at once: no utterance runs, or
// the one running is its own.
bool bridgeSettingsLive(const KadoLxBridgeState& s, int client);
// Puts the settings of client in place for its utterance (Mic_On): its
// time-outs, limit, n-best count and rejection threshold.
// The engine starts a new call when it holds another client's state, or
// receives the state client handed over for this utterance.
bool bridgeUseClientSettings(KadoLxBridgeState& s, int client);
// The running utterance's segment has opened: what it started from is
// taken.
void bridgeSegmentOpened(KadoLxBridgeState& s);
// The running utterance's segment has closed on a final result: the next
// one continues from the modules' state, unless another client's state
// went to the engine while the segment was open; then the utterance's
// start is given again.
void bridgeSegmentClosed(KadoLxBridgeState& s);

// --- the result message ----------------------------------------------------------

// False when the spelling is a silence, boundary or garbage token.
bool is_word(const char* spelling);
// The spellings of a compiled grammar image (the grammar search's graph)
// that are never words: its transparent lexemes' (unless the same spelling
// also has a lexeme that is not transparent), its garbage word's and its
// epsilon's.  Empty for an image that is not sound.
std::set<std::string> silent_spellings(const void* image, int size);

// The recognition reply built from a result, as the server is handed it:
// one phrase per hypothesis.  Strings live in the reply (names point at
// the bridge's grammar names); annotations are released by the destructor.
struct ResultReply {
    ResultReply() = default;
    ~ResultReply();
    ResultReply(const ResultReply&) = delete;
    ResultReply& operator=(const ResultReply&) = delete;

    bool empty = false;  // no hypothesis or no word: the one empty word
    std::string requestId;
    int rc = SM_RESULT_REJECTED;
    std::vector<const char*> names;
    std::vector<int32_t> values;
    std::vector<int32_t> starts;
    std::vector<_SM_EVENT_WORD> words;
    std::vector<char*> annotations;  // lxgp texts (or null)
    std::vector<const char*> texts;
    std::list<std::string> arena;
    int lastWordOfBest = -1;  // token index in hypothesis 0
    int bestWords = 0;        // word records of hypothesis 0

    char* keep(const std::string& text);
};

// Builds the reply of result from the bridge's tables; words take tags from
// the decoder's utterance number and running word counter.
void build_result_reply(Kado::BasicSearchResult<float>& result, KadoLxBridgeState& s,
                        ResultReply& reply);
// Logs, times and sends the result to the client of the first enabled
// grammar; stops its decoding and closes the utterance's timing report.
void send_results_message(Kado::BasicSearchResult<float>& result, KadoLxBridgeState& s);

#endif
