// engine_client: a demonstration client of the recognition engine.  It
// attaches to a running engine over the protocol's client side, opens a
// recognizer whose microphone is our audio library playing a list of
// recordings, and has each recording recognised with the grammar the list
// names for it, printing the words, their times, the score and how long
// the engine took.
//
// Written as an application uses the client side: spch_find_server,
// requests built with the message writers and sent with spch_put_msg,
// replies awaited with check_synch_reply, notifications taken with
// spch_get_async_msg, every field read through the checked accessors.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio_file_source.h"
#include "smlayout.h"
#include "smmsg.h"
#include "smmsgcnv.h"
#include "spchacom.h"
#include "spchclient.h"
#include "spchqdpi.h"

namespace {

const char kUsage[] =
    "usage: engine_client [options] ENGINE LIST\n"
    "\n"
    "  ENGINE  the engine's run directory (the engine is found through its\n"
    "          autostart segment there), or its address \"port@host\".\n"
    "  LIST    the recordings: a playlist of the audio library, inside the\n"
    "          engine's audio root, one recording a line (relative to that\n"
    "          root).  Lines starting with \"#\" are the library's comments\n"
    "          and carry this client's directives:\n"
    "            #grammar PATH   the grammar package for the recordings that\n"
    "                            follow (its name is the file's stem); the\n"
    "                            one before is disabled.  A grammar named\n"
    "                            again later is enabled again, not defined\n"
    "                            twice; two packages of one name are refused\n"
    "            #dictation PATH as #grammar, the package defined as a text\n"
    "                            vocabulary (a dictation vocabulary of the\n"
    "                            stack decoder)\n"
    "            #ref WORDS      the reference of the next recording\n"
    "          The first recording needs a grammar (or dictation) before it.\n"
    "\n"
    "options:\n"
    "  -u USER        user (u1)\n"
    "  -e ENROLLMENT  enrollment (e1)\n"
    "  -t TASK        task (t1)\n"
    "  -p PACE        realtime or fast: how the audio library plays (realtime)\n"
    "  -a ROOT        the audio root, to read the recordings' lengths (the\n"
    "                 list's folder)\n"
    "  -w SECONDS     longest wait for a reply or a result (60)\n"
    "  -i APPID       the application id to attach with, 1 .. 2147483647,\n"
    "                 decimal or 0x... (default: this process's id, so that\n"
    "                 clients on one host attach side by side); the engine\n"
    "                 refuses an id another attached client holds\n"
    "  -s             has the engine save each utterance's speech, and prints\n"
    "                 where: the file the engine names for it in the\n"
    "                 session's folder, under the run directory (absolute\n"
    "                 when ENGINE is the run directory).  The engine removes\n"
    "                 the folder when the session ends, unless its\n"
    "                 configuration keeps session data; it refuses to save\n"
    "                 (SM_RC_NOT_VALID_REQUEST, 1) with a package that does\n"
    "                 not hand its speech back\n"
    "  -h, --help     print this text and end\n"
    "\n"
    "Per recording it prints the reference, the words recognised with their\n"
    "start and end in milliseconds, the phrase score, the accept (53) or\n"
    "reject (54) code, at realtime pace the latency from the end of the\n"
    "recording's audio to the phrase, and the engine's real-time factor (the\n"
    "time from the microphone on to the phrase over the audio's length: the\n"
    "engine's own at fast pace); then the totals.\n"
    "\n"
    "Before it detaches it disables the grammar enabled and undefines every\n"
    "grammar it defined, after a refusal too: the engine keeps a grammar\n"
    "under its name until a client undefines it.\n"
    "\n"
    "A refusal prints the engine's return code by name and number and its\n"
    "meaning, as does an error the engine reports while it recognises (such\n"
    "as 22, the recognition time-out); a lost connection is said to be lost.\n"
    "While a client has a user's recognizer open, another client of that user\n"
    "is refused it (SM_RC_USERID_BUSY, 97); a client of another user opens its\n"
    "recognizer and takes the audio focus once no utterance runs: while the\n"
    "first's utterance runs its microphone is refused (SM_RC_NOT_VALID_REQUEST,\n"
    "1), and once it holds the focus the first's is.\n"
    "\n"
    "Exit status: 0 when every request succeeded, 1 when the engine refused\n"
    "one (undefining a grammar included; the client still detaches) or could\n"
    "not be reached (the code's name is printed), 2 for a wrong command line\n"
    "or list.\n";

using Clock = std::chrono::steady_clock;

// The setting that asks for the microphone's state as notifications
// (SM_NOTIFY_MIC_STATE).
const int16_t kNotifyMicState = 14;
// The setting that saves each utterance's audio (SM_SAVE_AUDIO).
const int16_t kSaveAudio = 1;

struct Recording {
    std::string file;       // as the list names it
    std::string reference;  // words, space-separated
    double seconds = -1;    // audio length, -1 when unknown
};

// The definition option that asks for a text vocabulary.
const int32_t kTextVocabulary = 0x2000000;

struct Group {
    std::string grammar;  // absolute path
    std::string vocab;    // the grammar's name
    bool text = false;    // defined as a text vocabulary (#dictation)
    std::vector<Recording> recordings;
};

struct Settings {
    std::string user = "u1", enrollment = "e1", task = "t1";
    std::string pace = "realtime";
    std::string root;
    int wait_seconds = 60;
    int32_t appid = 0;  // 0: this process's id
    bool save = false;  // -s
    std::string engine, list;
};

// A refusal or failure: printed by main, which exits 1.
struct Failure {
    std::string what;
    bool refused = false;  // the engine answered with a code other than 0
    int code = 0;          // that code
};

std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char here[4096];
    if (!getcwd(here, sizeof here)) return path;
    return std::string(here) + "/" + path;
}

// `path` made absolute from `here` with its "." and ".." steps and repeated
// or trailing "/" taken out, by its text alone.
std::string lexically_absolute(const std::string& here, const std::string& path)
{
    std::vector<std::string> steps;
    std::string whole = !path.empty() && path[0] == '/' ? path : here + "/" + path;
    std::istringstream in(whole);
    std::string step;
    while (std::getline(in, step, '/')) {
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            if (!steps.empty()) steps.pop_back();
            continue;
        }
        steps.push_back(step);
    }
    std::string out;
    for (const std::string& s : steps)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

// The spellings of a run directory the engine may know it by, the name
// given first: the engine records the absolute name its configuration
// gives, which a relative name, one with "." or "..", a trailing "/" or a
// path through a symbolic link spells otherwise.
std::vector<std::string> run_directory_names(const std::string& given)
{
    std::vector<std::string> names{given};
    auto add = [&names](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    // The shell's working folder keeps the links it was reached through.
    const char* shell = std::getenv("PWD");
    struct stat here_by_shell, here;
    if (shell && shell[0] == '/' && stat(shell, &here_by_shell) == 0 && stat(".", &here) == 0 &&
        here_by_shell.st_dev == here.st_dev && here_by_shell.st_ino == here.st_ino)
        add(lexically_absolute(shell, given));
    char folder[4096];
    if (getcwd(folder, sizeof folder)) add(lexically_absolute(folder, given));
    if (char* resolved = realpath(given.c_str(), nullptr)) {
        add(resolved);
        std::free(resolved);
    }
    return names;
}

std::string trim(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> words_of(const std::string& text)
{
    std::istringstream in(text);
    return std::vector<std::string>(std::istream_iterator<std::string>(in),
                                    std::istream_iterator<std::string>());
}

// The rate a WAV image's format chunk names, wherever the chunk lies among
// the others (a list or padding chunk may come first); 0 without one.
long wave_rate(const std::string& image)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data());
    auto le32 = [bytes](size_t at) {
        return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
               static_cast<uint32_t>(bytes[at + 2]) << 16 |
               static_cast<uint32_t>(bytes[at + 3]) << 24;
    };
    if (image.size() < 12 || image.compare(0, 4, "RIFF") != 0 || image.compare(8, 4, "WAVE") != 0)
        return 0;
    size_t at = 12;
    while (image.size() - at >= 8) {
        const uint32_t size = le32(at + 4);
        const size_t body = at + 8;
        if (image.compare(at, 4, "fmt ") == 0)
            return size >= 16 && image.size() - body >= 16 ? static_cast<long>(le32(body + 4)) : 0;
        if (size > image.size() - body) return 0;
        at = body + size + (size & 1);
        if (at > image.size()) return 0;
    }
    return 0;
}

// The length in seconds of a recording of the audio root: a WAV file read by
// the audio library's own decoder at the rate its header names; -1 when it
// cannot be had (a raw file, a file outside the root).
double audio_seconds(const std::string& root, const std::string& file)
{
    std::string path = kado_audio::ResolveInRoot(root, file);
    if (path.empty()) return -1;
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long rate = wave_rate(image);
    if (rate < 1000 || rate > 192000) return -1;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(image.data());
    std::vector<int16_t> samples;
    if (kado_audio::DecodeAudio(bytes, image.size(), static_cast<int>(rate), 0, &samples) != 0)
        return -1;
    return static_cast<double>(samples.size()) / rate;
}

// Reads the list; false with a message for a list it cannot use.
bool read_list(const Settings& settings, std::vector<Group>& groups, std::string& error)
{
    std::ifstream in(settings.list);
    if (!in) {
        error = "cannot read the list " + settings.list;
        return false;
    }
    std::string line, reference;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string text = trim(line);
        if (text.empty()) continue;
        if (text[0] == '#') {
            const bool dictation = text.compare(0, 11, "#dictation ") == 0;
            if (text.compare(0, 9, "#grammar ") == 0 || dictation) {
                Group group;
                group.text = dictation;
                group.grammar = absolute(trim(text.substr(dictation ? 11 : 9)));
                std::string name = group.grammar.substr(group.grammar.rfind('/') + 1);
                group.vocab = name.substr(0, name.find('.'));
                if (group.vocab.empty()) {
                    error = "line " + std::to_string(number) + ": a grammar without a name";
                    return false;
                }
                for (const Group& before : groups) {
                    if (before.vocab == group.vocab &&
                        (before.grammar != group.grammar || before.text != group.text)) {
                        error = "line " + std::to_string(number) + ": the name " + group.vocab +
                                " is " + before.grammar + "'s already";
                        return false;
                    }
                }
                groups.push_back(group);
            } else if (text.compare(0, 5, "#ref ") == 0) {
                reference = trim(text.substr(5));
            }
            continue;
        }
        if (groups.empty()) {
            error = "line " + std::to_string(number) +
                    ": a recording before any #grammar or #dictation";
            return false;
        }
        Recording recording;
        recording.file = text;
        recording.reference = reference;
        recording.seconds = audio_seconds(settings.root, text);
        reference.clear();
        groups.back().recordings.push_back(recording);
    }
    return true;
}

// Word errors (substitutions, insertions, deletions) of `heard` against
// `said`.
int word_errors(const std::vector<std::string>& said, const std::vector<std::string>& heard)
{
    std::vector<int> row(heard.size() + 1);
    for (size_t j = 0; j <= heard.size(); ++j)
        row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= said.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= heard.size(); ++j) {
            int keep = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = keep;
        }
    }
    return row[heard.size()];
}

double ms_since(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One attached connection of the client side.
class Engine {
public:
    Engine(int wait_seconds, int32_t appid) : wait_(wait_seconds), appid_(appid) {}
    ~Engine()
    {
        if (connection_.slot >= 0) spch_term_connect(connection_.slot, 1);
        SmTermSelect();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Attaches to the engine at an address, or to the engine of a run
    // directory; the run directory's name as the engine knows it (empty
    // for an address).
    std::string attach(const std::string& engine)
    {
        connection_.slot = -1;
        connection_.id = 1;
        connection_.appid = appid_;
        std::string run_directory;
        if (engine.find('@') != std::string::npos) {
            std::snprintf(connection_.address, sizeof connection_.address, "%s", engine.c_str());
        } else {
            int rc = SM_RC_ENOCONN;
            for (const std::string& name : run_directory_names(engine)) {
                rc = spch_query_engine(&connection_, name.c_str());
                if (rc == 0) {
                    run_directory = name;
                    break;
                }
            }
            check(rc, "finding the engine of the run directory " + engine);
        }
        // An engine that refuses the attach (another client attached with
        // this id, or a different run directory) sends no answer to it.
        check(spch_find_server(&connection_, 0x001, "engine_client", run_directory.c_str()),
              std::string("attaching to the engine at ") + connection_.address +
                  " with the application id " + std::to_string(appid_));
        record_ = get_tconn_ptr(connection_.slot);
        return run_directory;
    }

    // A request with strings and numbers in its body.
    class Request {
    public:
        Request(const Engine& engine, int type) : engine_(engine), type_(type)
        {
            message_ = make_spch_msg_with_data_area(8192);
            if (!message_) throw Failure{"no memory for a request"};
        }
        ~Request() { spch_free_msg(message_); }
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

        Request& text(int offset, const std::string& value)
        {
            int32_t reference = spch_copy_string(engine_.record_, message_, value.c_str(), used_);
            if (reference == 0) throw Failure{"a request's text does not fit: " + value};
            spch_set_body_int32(message_, offset, reference);
            return *this;
        }
        Request& number(int offset, int32_t value)
        {
            spch_set_body_int32(message_, offset, value);
            return *this;
        }
        Request& item(int offset, int16_t value)
        {
            spch_set_body_int16(message_, offset, value);
            return *this;
        }
        // Hands the message over (spch_put_msg releases it).
        _SPCH_MSG* take()
        {
            build_spch_msg_hdr(message_, engine_.record_, type_, SPCH_MSG_DATA_START + used_, 1);
            _SPCH_MSG* out = message_;
            message_ = nullptr;
            return out;
        }

    private:
        const Engine& engine_;
        int type_;
        _SPCH_MSG* message_ = nullptr;
        int used_ = 0;
    };

    // Sends a request and awaits its reply, which must be of `reply_type`
    // (its class for initialisation replies) with return code 0.  The reply
    // stays the connection's until the next request.
    _SPCH_MSG* ask(Request& request, int reply_type, const std::string& what)
    {
        _SPCH_MSG* reply = nullptr;
        check(check_synch_reply(spch_put_msg(record_, request.take(), -1), record_, &reply, wait_),
              what);
        int type = -1;
        SmGetMsgType(reply, &type);
        // A connection lost during the wait ends it with the client side's
        // own report in place of the reply.
        if (type == SM_REPORT_ENGINE_ERROR && SmReturnRc(reply) < 0)
            throw Failure{
                what + ": the connection to the engine was lost: " + code_text(SmReturnRc(reply))};
        if (type != reply_type)
            throw Failure{what + ": a reply of type " + std::to_string(type) + " came, not " +
                          std::to_string(reply_type)};
        if (SmReturnRc(reply) != 0)
            throw Failure{what + " refused: " + code_text(SmReturnRc(reply)), true,
                          SmReturnRc(reply)};
        return reply;
    }

    // The next notification, or null after `wait_` seconds.  The caller
    // releases it with SmDecrementRefCount.  A lost connection is a
    // failure.
    _SPCH_MSG* next()
    {
        _SPCH_MSG* message = nullptr;
        int rc = spch_get_async_msg(connection_.slot, &message, wait_ * 1000);
        if (rc == SM_RC_ENOMSG) return nullptr;
        check(rc, "receiving a notification");
        int type = -1;
        SmGetMsgType(message, &type);
        if (type == SM_REPORT_ENGINE_ERROR) {
            // The client side reports a lost connection with the read's
            // failure, a negative code; the engine reports its own errors
            // with positive ones.
            int code = SmReturnRc(message);
            SmDecrementRefCount(message);
            if (code < 0)
                throw Failure{"the connection to the engine was lost: " + code_text(code)};
            throw Failure{"the engine reported error " + code_text(code)};
        }
        return message;
    }

    static void check(int rc, const std::string& what)
    {
        if (rc != 0) throw Failure{what + ": " + code_text(rc)};
    }

    // "NAME (NUMBER): meaning" of a return code; a code without a name
    // "NUMBER: meaning".
    static std::string code_text(int rc)
    {
        std::string number = std::to_string(rc);
        std::string name = SmReturnRcName(rc);
        std::string text = name == number ? number : name + " (" + number + ")";
        const char* event = name == number ? engine_event_meaning(rc) : nullptr;
        const char* meaning = event ? event : SmReturnRcDescription(rc);
        if (meaning && *meaning) text += std::string(": ") + meaning;
        return text;
    }

    // The engine's utterance time-outs, reported as engine errors with
    // codes that the return codes do not name.
    static const char* engine_event_meaning(int code)
    {
        switch (code) {
            case 21:
                return "no speech began within the no-speech time-out";
            case 22:
                return "the speech went on longer than the recognition time-out";
            case 23:
                return "the speech began sooner than the spoke-too-soon limit";
            default:
                return nullptr;
        }
    }

    // Detaches (SM_CLIENT_DETACH) and ends the connection.
    void detach()
    {
        int slot = connection_.slot;
        connection_.slot = -1;
        check(spch_term_connect(slot, 1), "detaching");
    }

private:
    int wait_;
    int32_t appid_;
    sm_connection connection_{};
    _SPCH_CONN_INFO* record_ = nullptr;
};

struct Totals {
    int recordings = 0, recognised = 0, accepted = 0, words = 0, errors = 0;
    double audio_s = 0, engine_ms = 0;
    std::vector<double> latencies;
};

// Switches the microphone on for one recording and prints what came back;
// with a folder, where the engine saved the utterance in it.
void recognise(Engine& engine, const Recording& recording, bool realtime, Totals& totals,
               const std::string& saved_in = std::string())
{
    Engine::Request on(engine, SM_MIC_ON);
    Clock::time_point started = Clock::now();
    _SPCH_MSG* reply = nullptr;
    try {
        reply = engine.ask(on, SM_MIC_ON_REPLY, "switching the microphone on");
    } catch (Failure& failure) {
        // The engine refuses the microphone with SM_RC_NOT_VALID_REQUEST to
        // a client that does not hold the audio focus.
        if (failure.refused && failure.code == SM_RC_NOT_VALID_REQUEST)
            failure.what += " (another client holds the audio focus)";
        // The audio library refuses a recording it cannot play: which one.
        if (failure.refused && failure.code == SM_RC_BAD_AUDIO)
            failure.what += " (the recording " + recording.file +
                            ": the audio library plays 16-bit mono PCM WAV files at the "
                            "engine's rate, or raw 16-bit files, below its audio root)";
        throw;
    }
    int utterance = 0;
    SmGetUtteranceNumber(reply, &utterance);

    std::vector<std::string> words;
    std::vector<uint32_t> starts, ends;
    short score = 0;
    int state = 0;
    bool phrase = false, completed = false, off = false;
    Clock::time_point arrived = started;
    for (;;) {
        _SPCH_MSG* message = engine.next();
        if (!message) throw Failure{"no result for " + recording.file + " within the wait"};
        int type = -1, value = 0;
        SmGetMsgType(message, &type);
        if (type == SM_RECOGNIZED_PHRASE && !phrase) {
            phrase = true;
            arrived = Clock::now();
            int count = 0, times = 0;
            _SM_WORD* list = nullptr;
            const uint32_t* start = nullptr;
            const uint32_t* end = nullptr;
            int rc = SmGetFirmWords(message, &count, &list);
            if (rc == 0) rc = SmGetWordTimes(message, &times, &start, &end);
            if (rc == 0) rc = SmGetPhraseScore(message, &score);
            if (rc == 0) rc = SmGetPhraseState(message, &state);
            if (rc != 0) {
                SmDecrementRefCount(message);
                Engine::check(rc, "reading the phrase of " + recording.file);
            }
            for (int k = 0; k < count; ++k) {
                words.push_back(list[k].spelling ? list[k].spelling : "");
                starts.push_back(k < times && start ? start[k] : 0);
                ends.push_back(k < times && end ? end[k] : 0);
            }
        } else if (type == SM_UTTERANCE_COMPLETED) {
            SmGetUtteranceNumber(message, &value);
            completed = true;
            if (value != utterance) {
                SmDecrementRefCount(message);
                throw Failure{"utterance " + std::to_string(value) + " completed, not " +
                              std::to_string(utterance)};
            }
        } else if (type == SM_MIC_STATE) {
            SmGetMicState(message, &value);
            if (value == 1) off = true;
        }
        SmDecrementRefCount(message);
        // The utterance ends with its completion and the microphone off,
        // in either order.
        if (completed && off) break;
    }
    if (!phrase)
        throw Failure{"utterance " + std::to_string(utterance) + " ended without a phrase"};

    double engine_ms = ms_since(started, arrived);
    std::printf("recording %d: %s\n", utterance, recording.file.c_str());
    std::printf("  reference: %s\n", recording.reference.c_str());
    // The engine sends spoken words only: they are scored as they came.
    std::string said;
    for (const std::string& word : words)
        said += (said.empty() ? "" : " ") + word;
    std::printf("  heard:     %s\n", said.c_str());
    std::printf("  score %d, %s (%d)\n", score, state == 53 ? "accepted" : "rejected", state);
    if (!saved_in.empty()) std::printf("  saved:     %s/%d.pcm\n", saved_in.c_str(), utterance);
    for (size_t k = 0; k < words.size(); ++k)
        std::printf("    %-20s %7u ms %7u ms\n", words[k].c_str(), starts[k], ends[k]);
    if (recording.seconds > 0) {
        double latency = engine_ms - recording.seconds * 1000;
        double factor = engine_ms / (recording.seconds * 1000);
        std::printf("  audio %.0f ms", recording.seconds * 1000);
        if (realtime) {
            std::printf(", latency %.0f ms", latency);
            totals.latencies.push_back(latency);
        }
        std::printf(", real-time factor %.3f\n", factor);
        totals.audio_s += recording.seconds;
        totals.engine_ms += engine_ms;
    } else {
        std::printf("  audio length unknown; phrase %.0f ms after the microphone went on\n",
                    engine_ms);
    }
    ++totals.recordings;
    if (state == 53) ++totals.accepted;
    if (!recording.reference.empty()) {
        std::vector<std::string> reference = words_of(recording.reference);
        int errors = word_errors(reference, words);
        totals.words += static_cast<int>(reference.size());
        totals.errors += errors;
        if (errors == 0) ++totals.recognised;
        std::printf("  word errors %d\n", errors);
    }
}

void print_failure(const Failure& failure)
{
    std::fflush(stdout);
    std::fprintf(stderr, "engine_client: %s\n", failure.what.c_str());
}

// What this client set up in the engine's vocabulary, to be taken down
// before it detaches: the engine keeps a grammar under its name after the
// client that defined it has gone.
struct Vocabulary {
    std::string enabled;
    std::vector<std::string> defined;
};

// Disables the grammar enabled, then undefines every grammar defined.  A
// refusal is printed and the next one is still asked for; any other
// failure (the connection is gone) ends it.  False when anything failed.
bool take_down(Engine& engine, const Vocabulary& vocabulary)
{
    bool clean = true;
    auto attempt = [&](int type, int reply_type, const std::string& vocab,
                       const std::string& what) {
        Engine::Request request(engine, type);
        request.text(SmEnableVocab::VOCAB, vocab);
        engine.ask(request, reply_type, what + vocab);
    };
    try {
        try {
            if (!vocabulary.enabled.empty())
                attempt(SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, vocabulary.enabled,
                        "disabling the grammar ");
        } catch (const Failure& failure) {
            if (!failure.refused) throw;
            print_failure(failure);
            clean = false;
        }
        for (const std::string& vocab : vocabulary.defined) {
            try {
                attempt(SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, vocab,
                        "undefining the grammar ");
            } catch (const Failure& failure) {
                if (!failure.refused) throw;
                print_failure(failure);
                clean = false;
            }
        }
    } catch (const Failure& failure) {
        print_failure(failure);
        clean = false;
    }
    return clean;
}

void recognise_all(const Settings& settings, const std::string& run_directory,
                   const std::vector<Group>& groups, Engine& engine, Vocabulary& vocabulary);

// Asks the engine to save each utterance's audio (-s); the folder it saves
// them in: the session's, which the reply `opened` to the recognizer's
// opening names in the engine's run directory (made absolute when ENGINE
// is that directory, `run_directory` as the engine knows it).
std::string ask_to_save(Engine& engine, const Settings& settings, const std::string& run_directory,
                        _SPCH_MSG* opened)
{
    std::string folder;
    const char* name = nullptr;
    if (SmGetSessionId(opened, &name) == 0 && name) folder = name;
    if (folder.compare(0, 2, "./") == 0) folder.erase(0, 2);
    const bool by_address = settings.engine.find('@') != std::string::npos;
    if (!by_address && !folder.empty() && folder[0] != '/')
        folder = absolute(run_directory) + "/" + folder;
    Engine::Request save(engine, SM_SET);
    save.item(SmSet::ITEM, kSaveAudio).number(SmSet::VALUE, 1);
    engine.ask(save, SM_SET_REPLY, "asking the engine to save the audio");
    std::printf("saving each utterance in %s%s\n", folder.c_str(),
                by_address ? " of the engine's run directory" : "");
    return folder;
}

void run(const Settings& settings, const std::vector<Group>& groups)
{
    Engine engine(settings.wait_seconds,
                  settings.appid ? settings.appid : static_cast<int32_t>(getpid()));
    const std::string run_directory = engine.attach(settings.engine);
    Vocabulary vocabulary;
    try {
        recognise_all(settings, run_directory, groups, engine, vocabulary);
    } catch (const Failure&) {
        // Tidy what can be tidied, then report the failure itself.
        take_down(engine, vocabulary);
        throw;
    }
    bool clean = take_down(engine, vocabulary);
    engine.detach();
    if (!clean) throw Failure{"the engine's vocabulary was not all taken down"};
}

void recognise_all(const Settings& settings, const std::string& run_directory,
                   const std::vector<Group>& groups, Engine& engine, Vocabulary& vocabulary)
{
    Engine::Request init(engine, SM_INIT_RECOGNIZER);
    std::string audio =
        "pcm;audlinux.so;;playlist=" + absolute(settings.list) + ",pace=" + settings.pace;
    init.text(SmInitRecognizer::USER_ID, settings.user)
        .text(SmInitRecognizer::DEFAULT_USERID, "")
        .text(SmInitRecognizer::ENROLLID, settings.enrollment)
        .text(SmInitRecognizer::TASK, settings.task)
        .text(SmInitRecognizer::AUDIO_SOURCE, audio)
        .text(SmInitRecognizer::PASSWORD, "")
        .text(SmInitRecognizer::LANGUAGE, "");
    _SPCH_MSG* opened = nullptr;
    try {
        opened = engine.ask(init, SM_INIT_REPLY_CLASS,
                            "opening the recognizer for " + settings.user + "/" +
                                settings.enrollment + "/" + settings.task);
    } catch (Failure& failure) {
        // The audio library refuses a playlist it may not read.
        if (failure.refused && failure.code == SM_RC_BAD_AUDIO)
            failure.what += " (the list " + absolute(settings.list) +
                            ": the audio library reads a playlist only below its audio root)";
        throw;
    }
    const std::string saved_in =
        settings.save ? ask_to_save(engine, settings, run_directory, opened) : "";

    // The microphone's state as notifications.
    Engine::Request notify(engine, SM_SET);
    notify.item(SmSet::ITEM, kNotifyMicState).number(SmSet::VALUE, 1);
    engine.ask(notify, SM_SET_REPLY, "asking for the microphone's state");
    // The state as it is now (off) comes first.
    for (;;) {
        _SPCH_MSG* message = engine.next();
        if (!message) throw Failure{"the microphone's state did not come"};
        int type = -1;
        SmGetMsgType(message, &type);
        SmDecrementRefCount(message);
        if (type == SM_MIC_STATE) break;
    }

    Totals totals;
    std::string& enabled = vocabulary.enabled;
    for (const Group& group : groups) {
        // A grammar this client defined before (the list names each name for
        // one package only) is enabled again as it is.
        if (std::find(vocabulary.defined.begin(), vocabulary.defined.end(), group.vocab) ==
            vocabulary.defined.end()) {
            Engine::Request define(engine, SM_DEFINE_GRAMMAR);
            define.text(SmDefineGrammar::VOCAB, group.vocab)
                .text(SmDefineGrammar::GRAMMAR, group.grammar)
                .number(SmDefineGrammar::OPTIONS, group.text ? kTextVocabulary : 0);
            engine.ask(define, SM_DEFINE_GRAMMAR_REPLY, "defining the grammar " + group.grammar);
            vocabulary.defined.push_back(group.vocab);
        }
        if (!enabled.empty() && enabled != group.vocab) {
            Engine::Request disable(engine, SM_DISABLE_VOCAB);
            disable.text(SmDisableVocab::VOCAB, enabled);
            engine.ask(disable, SM_DISABLE_VOCAB_REPLY, "disabling the grammar " + enabled);
            enabled.clear();
        }
        if (enabled != group.vocab) {
            Engine::Request enable(engine, SM_ENABLE_VOCAB);
            enable.text(SmEnableVocab::VOCAB, group.vocab);
            engine.ask(enable, SM_ENABLE_VOCAB_REPLY, "enabling the grammar " + group.vocab);
            enabled = group.vocab;
        }
        std::printf("%s %s (%s)\n", group.text ? "dictation" : "grammar", group.vocab.c_str(),
                    group.grammar.c_str());
        for (const Recording& recording : group.recordings)
            recognise(engine, recording, settings.pace == "realtime", totals, saved_in);
    }

    std::printf("totals: %d recordings, %d accepted", totals.recordings, totals.accepted);
    if (totals.words > 0)
        std::printf(", %d recognised exactly, %d word errors in %d words", totals.recognised,
                    totals.errors, totals.words);
    std::printf("\n");
    if (totals.audio_s > 0) {
        std::printf("  audio %.1f s", totals.audio_s);
        if (!totals.latencies.empty()) {
            std::vector<double> sorted = totals.latencies;
            std::sort(sorted.begin(), sorted.end());
            std::printf(", latency p50 %.0f ms, max %.0f ms", sorted[sorted.size() / 2],
                        sorted.back());
        }
        std::printf(", real-time factor %.3f\n", totals.engine_ms / (totals.audio_s * 1000));
    }
}

bool parse(int argc, char** argv, Settings& settings)
{
    int option;
    while ((option = getopt(argc, argv, "u:e:t:p:a:w:i:s")) != -1) {
        switch (option) {
            case 'u':
                settings.user = optarg;
                break;
            case 'e':
                settings.enrollment = optarg;
                break;
            case 't':
                settings.task = optarg;
                break;
            case 'p':
                settings.pace = optarg;
                break;
            case 'a':
                settings.root = optarg;
                break;
            case 'w': {
                // Whole decimal seconds; the range is checked below.
                char* end = nullptr;
                errno = 0;
                long long value = std::strtoll(optarg, &end, 10);
                if (errno != 0 || end == optarg || *end != '\0' || value < 1 || value > 3600)
                    return false;
                settings.wait_seconds = static_cast<int>(value);
                break;
            }
            case 's':
                settings.save = true;
                break;
            case 'i': {
                char* end = nullptr;
                errno = 0;
                long long value = std::strtoll(optarg, &end, 0);
                if (errno != 0 || end == optarg || *end != '\0' || value < 1 || value > INT32_MAX)
                    return false;
                settings.appid = static_cast<int32_t>(value);
                break;
            }
            default:
                return false;
        }
    }
    if (argc - optind != 2) return false;
    if (settings.pace != "realtime" && settings.pace != "fast") return false;
    if (settings.wait_seconds < 1 || settings.wait_seconds > 3600) return false;
    settings.engine = argv[optind];
    settings.list = argv[optind + 1];
    if (settings.root.empty()) {
        std::string list = absolute(settings.list);
        settings.root = list.substr(0, list.rfind('/'));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Line by line, so that a reader of a pipe sees each step as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Settings settings;
    if (!parse(argc, argv, settings)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The audio string separates its fields with ";" and its options with
    // ",": the list's path can hold neither.
    if (absolute(settings.list).find_first_of(";,") != std::string::npos) {
        std::fprintf(stderr, "engine_client: the list's path holds \";\" or \",\"\n");
        return 2;
    }
    std::vector<Group> groups;
    std::string error;
    if (!read_list(settings, groups, error)) {
        std::fprintf(stderr, "engine_client: %s\n", error.c_str());
        return 2;
    }
    try {
        run(settings, groups);
    } catch (const Failure& failure) {
        print_failure(failure);
        return 1;
    }
    return 0;
}
