// The server as a user runs it: the product's program asrengine on a run
// tree made by make_run_tree in the build folder (the converted public
// US-English model, the cards, go-forward and word-loop grammar packages,
// the public recordings), a client over loopback TCP that finds the engine
// through the run directory's autostart segment, our audio library playing
// the recordings at fast pace.  The engine's own run of the same recordings
// gives the words' frames the server's times are held against.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../engine/reco_fixture.h"
#include "audio_files.h"
#include "build_tree.h"
#include "engine_driver.h"
#include "real_speech.h"
#include "run_program.h"
#include "server_program.h"
#include "smlayout.h"
#include "spchclient.h"
#include "speech_set.h"
#include "test_util.h"
#include "tone_language.h"

namespace {

using kado_tools::Recording;
using kado_tools::SpeechGrammar;
using reco_test::Message;
using reco_test::RawClient;
using reco_test::RecoServerTest;
using reco_test::Request;

// A word of a result with its times in milliseconds.
struct TimedWord {
    std::string spelling;
    // Both are -1 when a phrase reply carries no times for the word.
    long start_ms = 0, end_ms = 0;
};

bool Silence(const std::string& spelling)
{
    // The empty case is tested first, which keeps the look at the first character valid. So "<s>"
    // and "+NOISE+" count as silence as well as "sil".
    return spelling.empty() || spelling == "sil" || spelling[0] == '<' || spelling[0] == '+';
}

// The engine's own run of every recording with each grammar: words and
// frames (10 ms each).
struct DirectRun {
    std::vector<TimedWord> words;
};

// The tree, the recordings and the direct runs, made once a process.
struct Milestone {
    // A missing installation goes into skip and a failed step into error; SetUp skips the test for
    // the first and fails it for the second.
    std::string skip, error;
    std::string tree, conversion;
    // The order here is the index into direct and loop as well, so both get one entry for each
    // recording.
    std::vector<Recording> recordings;
    // Per recording: with its own grammar, and with the word loop.
    std::vector<DirectRun> direct, loop;
    // The direct run's processor time and the audio it recognised.
    double direct_cpu = 0, direct_audio = 0;
};

std::string BuildFolder() { return kado_test::binary_path("tests/server_milestone"); }

// Runs the recordings through an engine in this process, with no server between, to get the
// reference words and times. A false return leaves the two lists partly filled, and the caller
// relies on m.error to tell.
bool DirectRuns(Milestone& m)
{
    // Declared before the engine, so it is destroyed after it: the image outlives the engine
    // initialised from it.
    std::vector<uint32_t> package;
    size_t size = 0;
    if (!kado_tools::ReadImage(m.conversion + "/real_speech.pkg", package, size)) {
        m.error = "no package from the converter";
        return false;
    }
    kado_tools::SpeechGrammars grammars;
    kado_tools::EngineDriver engine;
    Kado::ParamSet params = kado_tools::RecordingParams();
    params.insert("package_file", m.conversion + "/real_speech.pkg");
    const std::string language = kado_tools::kRealLanguage;
    int cards = -1, goforward = -1, loop = -1;
    // The steps depend on each other and the chain stops at the first that fails: the grammars are
    // built, the engine is initialised with the package, and only then is each grammar defined. A
    // negative id is a failure.
    if (!kado_tools::BuildSpeechGrammars(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir,
                                         kado_test::binary_path("tools/grammar_compiler"),
                                         m.conversion, grammars, m.error) ||
        !engine.initialize(package.data(), size, m.error, params) ||
        (cards = engine.define_grammar("cards", language, grammars.cards, m.error)) < 0 ||
        (goforward = engine.define_grammar("goforward", language, grammars.goforward, m.error)) <
            0 ||
        (loop = engine.define_grammar("cards_loop", language, grammars.loop, m.error)) < 0)
        return false;
    // The first pass uses each recording's own grammar, the second the word loop. The playlist of
    // the server test has the same two passes, so the processor times cover the same audio.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Recording& r : m.recordings) {
            // The word loop is over the cards words: the cards recordings only.
            if (pass == 1 && r.grammar != SpeechGrammar::kCards) {
                // An empty entry keeps loop in step with recordings.
                m.loop.push_back(DirectRun());
                continue;
            }
            int id = pass == 1 ? loop : r.grammar == SpeechGrammar::kCards ? cards : goforward;
            std::vector<int16_t> samples;
            kado_tools::Recognition recognition;
            // The one grammar is activated afresh for each recording, so the other two cannot
            // compete for its words.
            if (!engine.activate({id}, m.error) ||
                !kado_tools::ReadRecording(r.path, samples, m.error))
                return false;
            // Only the recognition itself is timed, not the reading of the file or the activation.
            const double start = kado_tools::ThreadCpuSeconds();
            if (!engine.recognize(samples, 320, 1, recognition, m.error)) return false;
            m.direct_cpu += kado_tools::ThreadCpuSeconds() - start;
            // At 16,000 samples a second, 48,000 samples add 3.0 seconds. A cards recording is
            // added in both passes.
            m.direct_audio += samples.size() / 16000.0;
            DirectRun run;
            Kado::BasicSearchResult<float>& result = recognition.result;
            // A recording without a hypothesis still gets its entry, with no words, so the indexes
            // stay right.
            if (result.get_hyp_count() > 0) {
                for (int t = 0; t < result.get_tok_count(0); ++t) {
                    auto token = result(0, t);
                    if (Silence(token->get_spelling())) continue;
                    // Frames become milliseconds at 10 each: a word from frame 37 to frame 81 runs
                    // from 370 to 810.
                    run.words.push_back({token->get_spelling(), 10L * token->get_start_frame(),
                                         10L * token->get_end_frame()});
                }
            }
            (pass == 0 ? m.direct : m.loop).push_back(run);
        }
    }
    return true;
}

Milestone& TheMilestone()
{
    // The lambda runs on the first call only. Later tests get the same object, a skip or an error
    // included, so a failed preparation is not tried again. The object is not deleted and lives as
    // long as the process.
    static Milestone* made = [] {
        auto* m = new Milestone;
        const std::string missing =
            kado_tools::MissingSpeechFiles(kado_tools::kPublicModelDir, kado_tools::kPublicDataDir);
        // Checked before anything is erased or built: without the public files the earlier folder
        // stays as it was.
        if (!missing.empty()) {
            m->skip =
                "the public US-English model and test recordings are not installed (scripts/test "
                "installs them): missing " +
                missing;
            return m;
        }
        kado_tools::ToneToolLogger();
        const std::string tools = kado_test::binary_path("tools/");
        const std::string folder = BuildFolder();
        std::string output;
        // The folder is made from nothing each time, so a file left by an earlier run cannot stand
        // in for one that a tool failed to write.
        kado_tools::RunProgramCollect({"rm", "-rf", folder}, true, output, m->error);
        mkdir(folder.c_str(), 0775);
        m->conversion = folder + "/model";
        m->tree = folder + "/tree";
        mkdir(m->conversion.c_str(), 0775);
        int status = kado_tools::RunProgram({tools + "real_speech_convert", m->conversion},
                                            folder + "/convert.errors", m->error,
                                            kado_test::kConversionDeadline);
        // A positive status is the converter's own failure, explained by what it wrote to its
        // error file. For a negative one the message that the run call left in error is kept.
        if (status != 0) {
            if (status > 0)
                m->error =
                    "the converter failed: " + kado_test::read_file(folder + "/convert.errors");
            return m;
        }
        // The converter's output folder is the package folder here, so this step has to follow the
        // conversion. The tests count on the engine of this tree ending by itself once its client
        // has left.
        status = kado_tools::RunProgramCollect({tools + "make_run_tree", "--out", m->tree,
                                                "--package", m->conversion, "--autokill", "2"},
                                               true, output, m->error);
        if (status != 0) {
            if (status > 0) m->error = "make_run_tree failed: " + output;
            return m;
        }
        if (!kado_tools::ListRecordings(kado_tools::kPublicDataDir, m->recordings, m->error))
            return m;
        // The result is not looked at: a failure reaches the tests through the error field, which
        // SetUp checks.
        DirectRuns(*m);
        return m;
    }();
    return *made;
}

// asrengine on the tree in a process of its own (StartServerProgram).
class Engine {
public:
    explicit Engine(const std::string& tree)
    {
        start_ = std::chrono::steady_clock::now();
        pid_ = kado_test::StartServerProgram(tree, tree + "/bin/engine.cfg");
    }
    // Kills the engine only when wait() has not collected it. Once collected, its process id may
    // belong to another process and must not be signalled. The waitpid leaves no zombie behind.
    ~Engine()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status within timeout_ms, -1 when it still runs or ended by
    // a signal.
    int wait(int timeout_ms)
    {
        // Polls every 20 ms instead of blocking, so an engine that does not end costs the test no
        // more than the time-out. At least one poll is made, however short that is, and once the
        // engine has ended later calls return the kept status.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status_ < 0) {
            int status = 0;
            // The engine's own use (the tools run before it are children too).
            struct rusage use;
            pid_t done = wait4(pid_, &status, WNOHANG, &use);
            if (done == pid_) {
                // An exit status is at most 255, so 256 can mark an end by a signal: status_ is
                // then no longer negative and the process is not waited for again, while the
                // caller gets -1. An exit with 3 gives 3; a SIGKILL gives -1.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 256;
                // User and system time together, the microseconds scaled to seconds.
                cpu_seconds_ = use.ru_utime.tv_sec + use.ru_stime.tv_sec +
                               1e-6 * (use.ru_utime.tv_usec + use.ru_stime.tv_usec);
                peak_kib_ = use.ru_maxrss;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_ > 255 ? -1 : status_;
    }
    bool started() const { return pid_ > 0; }
    // The running engine's largest resident set since it started the
    // server program (KiB; 0 when it cannot be read).  peakKib counts the
    // test process's memory before the program started too.
    long residentPeakKib() const
    {
        // To be called before wait() has collected the engine: its entry under /proc is gone after
        // that, and the result would be 0.
        const std::string status =
            kado_test::read_file("/proc/" + std::to_string(pid_) + "/status");
        const size_t at = status.find("VmHWM:");
        // Skips the six characters of "VmHWM:"; atol passes over the blanks and stops at the unit,
        // so "VmHWM:   30720 kB" gives 30720.
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
    }
    // Zero until wait() has seen the engine end, as is peakKib.
    double cpuSeconds() const { return cpu_seconds_; }
    // The engine's largest resident set (KiB).
    long peakKib() const { return peak_kib_; }

private:
    pid_t pid_ = -1;
    // -1 while the engine has not been collected, 0 to 255 for its exit status, 256 for an end by
    // a signal.
    int status_ = -1;
    double cpu_seconds_ = 0;
    long peak_kib_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// The engine's address through the autostart segment of its run directory.
std::string FindEngine(const std::string& run, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        sm_connection connection;
        std::memset(&connection, 0, sizeof connection);
        // A missing segment and one without its port yet are treated alike: try again in 20 ms
        // until the deadline, then give an empty string. The connection is cleared for each try,
        // so nothing of the last one remains.
        if (spch_query_engine(&connection, run.c_str()) == 0) {
            const std::string address = connection.address;
            // The segment is made before the port is known: wait for it.
            if (address.compare(0, 2, "0@") != 0) return address;
        }
        if (std::chrono::steady_clock::now() > deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A client of the engine whose run directory is `run`, attached as a user
// and with its recogniser initialised for `language` on `audio`.
void StartClient(const std::string& run, const std::string& language, const std::string& audio,
                 std::unique_ptr<RawClient>& client)
{
    // Gives the client through a parameter since ASSERT needs a function returning void. The
    // assertions end only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE;
    // after a failure the client may be set but not ready.
    const std::string address = FindEngine(run, 60000);
    ASSERT_NE(address, "") << "no engine in " << run;
    client = std::make_unique<RawClient>(address);
    ASSERT_TRUE(client->connected());
    server_test::AttachRequest attach;
    attach.appid = 0x101;
    attach.services = 0x001;
    attach.run = run;
    Message attached = client->attach(attach);
    ASSERT_TRUE(attached && RawClient::accept_code(attached.get()) == 'Y');
    reco_test::InitRequest init;
    init.language = language;
    init.audio = audio;
    // The request carries the client's application id and handle, so it can be sent only after the
    // attach was accepted.
    ASSERT_TRUE(client->send_bytes(init.bytes(client->appid(), client->handle())));
    Message initialised =
        RecoServerTest::receiveType(*client, SM_INIT_RECOGNIZER_REPLY, nullptr, 60000);
    ASSERT_TRUE(initialised);
    ASSERT_EQ(initialised->rc, 0);
}

// The words of a phrase reply, with their times.
std::vector<TimedWord> PhraseWords(_SPCH_MSG* phrase)
{
    std::vector<TimedWord> out;
    int count = 0;
    _SM_WORD* words = nullptr;
    // A reply whose words cannot be read gives an empty list, which the tests see as nothing
    // recognised.
    if (SmGetFirmWords(phrase, &count, &words) != 0) return out;
    const uint32_t* starts = nullptr;
    const uint32_t* ends = nullptr;
    int times = 0;
    SmGetWordTimes(phrase, &times, &starts, &ends);
    for (int k = 0; k < count; ++k) {
        TimedWord w;
        w.spelling = words[k].spelling ? words[k].spelling : "";
        // A word without times gets -1 rather than 0, so that the check for a start of at least 0
        // fails instead of taking it for a word at the very beginning.
        if (k < times && starts && ends) {
            w.start_ms = starts[k];
            w.end_ms = ends[k];
        } else {
            w.start_ms = w.end_ms = -1;
        }
        out.push_back(w);
    }
    return out;
}

// The folders within `dir`.
std::vector<std::string> Folders(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened counts as one without folders.
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat info;
        // An entry's name is relative to dir, so the path is put together before stat. Plain files
        // are left out, as are the entries for the directory itself and its parent.
        if (name != "." && name != ".." && stat((dir + "/" + name).c_str(), &info) == 0 &&
            S_ISDIR(info.st_mode))
            out.push_back(dir + "/" + name);
    }
    closedir(d);
    return out;
}

std::vector<std::string> Spellings(const std::vector<TimedWord>& words)
{
    std::vector<std::string> out;
    for (const TimedWord& w : words)
        out.push_back(w.spelling);
    return out;
}

std::string Names(const std::vector<Message>& messages)
{
    // The message types as numbers, to show in a failure what came instead of the expected
    // sequence.
    std::string out;
    for (const Message& m : messages)
        out += std::to_string(m->type) + " ";
    return out;
}

class ServerMilestone : public ::testing::Test {
protected:
    void SetUp() override
    {
        Milestone& m = TheMilestone();
        // Skipping returns from SetUp and the test body does not run, so the tests may take the
        // tree and the recordings for granted.
        if (!m.skip.empty()) GTEST_SKIP() << m.skip;
        ASSERT_EQ(m.error, "");
        // The tests index direct by a recording's number, which is valid only when there is an
        // entry for each.
        ASSERT_EQ(m.recordings.size(), m.direct.size());
    }

    static bool define(RawClient& client, const std::string& vocab, const std::string& package)
    {
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, vocab)
            .text(SmDefineGrammar::GRAMMAR, package)
            .number(SmDefineGrammar::OPTIONS, 0);
        // No reply counts as a refusal, just like a reply with a code other than 0.
        Message reply = RecoServerTest::ask(client, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        return reply && reply->rc == 0;
    }
    static bool enable(RawClient& client, const std::string& vocab, bool on)
    {
        Request request(on ? SM_ENABLE_VOCAB : SM_DISABLE_VOCAB);
        // Enabling and disabling share one body layout: only the request type and the awaited
        // reply type differ.
        request.text(SmEnableVocab::VOCAB, vocab);
        Message reply = RecoServerTest::ask(client, std::move(request),
                                            on ? SM_ENABLE_VOCAB_REPLY : SM_DISABLE_VOCAB_REPLY);
        return reply && reply->rc == 0;
    }
    // Every message until the microphone-state notification "off".
    static std::vector<Message> untilMicOff(RawClient& client)
    {
        std::vector<Message> out;
        for (;;) {
            // The minute is for each message, not for the whole utterance. When it runs out, what
            // has come so far is returned, and the caller's checks show what is missing.
            Message message = client.receive(60000);
            if (!message) return out;
            // Worked out before the message is moved into the list. A state of 1 is off; the 0
            // that comes after switching on does not end the loop.
            bool last = message->type == SM_MIC_STATE &&
                        spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1;
            out.push_back(std::move(message));
            if (last) return out;
        }
    }
};

// One client plays the whole playlist, one utterance for each switching on of the microphone. Each
// utterance is checked for its messages, words and times, and the engine's end for what it leaves
// in the run directory.
TEST_F(ServerMilestone, RecordingsRecognisedThroughTheServerWhichThenEndsOnItsOwn)
{
    Milestone& m = TheMilestone();
    const std::string audio = m.tree + "/audio";
    const std::string run = m.tree + "/rw/temp";
    const std::string user = m.tree + "/rw/users/u1";
    // One playlist: the recordings with their grammars, then the cards
    // recordings again with the word loop.
    std::string list;
    // Maps a position in the playlist to a recording. With recordings cards, goforward, cards it
    // becomes 0, 1, 2, 0, 2: the positions from 3 on, the number of recordings, are those of the
    // word loop.
    std::vector<size_t> order;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k < m.recordings.size(); ++k) {
            if (pass == 1 && m.recordings[k].grammar != SpeechGrammar::kCards) continue;
            const std::string& path = m.recordings[k].path;
            // Only the file's name goes into the list, without its folder.
            list += path.substr(path.rfind('/') + 1) + "\n";
            order.push_back(k);
        }
    // Written before the client starts, since the recogniser is initialised with this playlist's
    // name.
    kado_test::write_file(audio + "/milestone.txt", list);

    Engine engine(m.tree);
    ASSERT_TRUE(engine.started());
    std::unique_ptr<RawClient> started;
    ASSERT_NO_FATAL_FAILURE(StartClient(run, kado_tools::kRealLanguage,
                                        "pcm;audlinux.so;;playlist=milestone.txt,pace=fast",
                                        started));
    RawClient& client = *started;
    // Checked while the client is attached, so that the lock's absence at the end shows it was
    // released and not that it was never taken.
    EXPECT_TRUE(access((user + "/lockuser").c_str(), F_OK) == 0) << "the user is locked";
    const std::string grammars = m.tree + "/grammars/";
    ASSERT_TRUE(define(client, "cards", grammars + "cards.gpk"));
    ASSERT_TRUE(define(client, "goforward", grammars + "goforward.gpk"));
    ASSERT_TRUE(define(client, "cards_loop", grammars + "cards_loop.gpk"));
    ASSERT_TRUE(client.request(SM_SET, 14, 1));
    ASSERT_TRUE(RecoServerTest::receiveType(client, SM_SET_REPLY));
    // The setting brings a reply and then a microphone state. Both are taken here; a state left
    // waiting would be counted among the first utterance's messages and upset the five expected
    // there.
    ASSERT_TRUE(RecoServerTest::receiveType(client, SM_MIC_STATE));

    std::string active;
    int loopErrors = 0;
    std::vector<std::string> sessions;
    for (size_t n = 0; n < order.size(); ++n) {
        const bool loop = n >= m.recordings.size();
        const Recording& r = m.recordings[order[n]];
        const std::string wanted = loop                                 ? "cards_loop"
                                   : r.grammar == SpeechGrammar::kCards ? "cards"
                                                                        : "goforward";
        // The old grammar is disabled before the new one is enabled, so no more than one is active
        // for an utterance. Neighbouring recordings with the same grammar need no change.
        if (wanted != active) {
            if (!active.empty()) {
                ASSERT_TRUE(enable(client, active, false)) << active;
            }
            ASSERT_TRUE(enable(client, wanted, true)) << wanted;
            active = wanted;
        }
        // Each switching on plays the next entry of the playlist, which is why utterance n is held
        // against order[n]. An utterance left out or added here would shift all later comparisons.
        ASSERT_TRUE(client.request(SM_MIC_ON));
        std::vector<Message> got = untilMicOff(client);
        // The session's folder in the run directory: <user>/<number>.
        if (sessions.empty()) sessions = Folders(run + "/u1");
        // The messages of the utterance, in their order.
        std::vector<Message> kept;
        // Messages of other types may come in between and are dropped, so that the places 0 to 4
        // below can be relied on.
        for (Message& message : got)
            if (message->type == SM_MIC_ON_REPLY || message->type == SM_MIC_STATE ||
                message->type == SM_RECOGNIZED_PHRASE || message->type == SM_UTTERANCE_COMPLETED)
                kept.push_back(std::move(message));
        // Microphone reply, state on, phrase, utterance completed, state off. An assertion, since
        // the lines below index all five.
        ASSERT_EQ(kept.size(), 5u) << r.name << ": " << Names(kept);
        // The engine numbers the utterances of the session from 1, while n counts from 0.
        const int number = static_cast<int>(n) + 1;
        EXPECT_EQ(kept[0]->type, SM_MIC_ON_REPLY) << r.name;
        EXPECT_EQ(kept[0]->rc, 0) << r.name;
        EXPECT_EQ(spch_body_int32(kept[0].get(), SmMicOnReply::UTTNO), number) << r.name;
        EXPECT_EQ(kept[1]->type, SM_MIC_STATE) << r.name;
        EXPECT_EQ(spch_body_int32(kept[1].get(), SmMicState::MIC_STATE), 0) << r.name;
        ASSERT_EQ(kept[2]->type, SM_RECOGNIZED_PHRASE) << r.name << ": " << Names(kept);
        EXPECT_EQ(kept[3]->type, SM_UTTERANCE_COMPLETED) << r.name;
        EXPECT_EQ(spch_body_int32(kept[3].get(), SmUtteranceCompleted::UTTNO), number) << r.name;
        EXPECT_EQ(kept[4]->type, SM_MIC_STATE) << r.name;

        _SPCH_MSG* phrase = kept[2].get();
        int state = 0;
        SmGetPhraseState(phrase, &state);
        std::vector<TimedWord> words = PhraseWords(phrase);
        std::printf("%-3d %-10s %-12s %-45s -> %s (%d)\n", number, r.name.c_str(), wanted.c_str(),
                    kado_tools::JoinWords(r.reference).c_str(),
                    kado_tools::JoinWords(Spellings(words)).c_str(), state);
        // With the free word loop single errors are tolerated: they are added up over all the
        // cards recordings and bounded once after the loop. The checks of state, exact words and
        // times are for the recordings' own grammars.
        if (loop) {
            loopErrors += kado_tools::WordErrors(r.reference, Spellings(words));
            continue;
        }
        EXPECT_EQ(state, 53) << r.name;
        EXPECT_EQ(Spellings(words), r.reference) << r.name;
        // Times: rising, within the recording, at the direct run's frames.
        std::vector<int16_t> samples;
        std::string error;
        ASSERT_TRUE(kado_tools::ReadRecording(r.path, samples, error)) << error;
        // 16 samples make a millisecond: 48,000 samples last 3,000 ms.
        const long length_ms = static_cast<long>(samples.size() / 16);
        const std::vector<TimedWord>& direct = m.direct[order[n]].words;
        // The direct run must have the same words, or the times would be compared between
        // different words and the index could run past its end.
        ASSERT_EQ(Spellings(direct), Spellings(words)) << r.name;
        for (size_t w = 0; w < words.size(); ++w) {
            EXPECT_LE(0, words[w].start_ms) << r.name << " " << w;
            EXPECT_LT(words[w].start_ms, words[w].end_ms) << r.name << " " << w;
            if (w > 0) {
                // Words may touch but not overlap: one ending at 810 may be followed by one
                // starting at 810.
                EXPECT_LE(words[w - 1].end_ms, words[w].start_ms) << r.name << " " << w;
            }
            EXPECT_LE(words[w].end_ms, length_ms) << r.name << " " << w;
            // Five frames of 10 ms either way: a direct start at 370 allows the server 320 to 420.
            EXPECT_NEAR(words[w].start_ms, direct[w].start_ms, 50) << r.name << " " << w;
            EXPECT_NEAR(words[w].end_ms, direct[w].end_ms, 50) << r.name << " " << w;
        }
    }
    EXPECT_LE(loopErrors, 3) << "word errors with the word loop";

    // With its only client gone the engine ends by itself. The checks of the log, folders, segment
    // and lock come after the wait, since they are about what a finished engine leaves behind.
    ASSERT_TRUE(client.request(SM_CLIENT_DETACH));
    EXPECT_EQ(engine.wait(30000), 0) << kado_test::read_file(m.tree + "/rw/stderr.txt");
    const std::string records = kado_test::read_file(run + "/toolkit.log");
    EXPECT_NE(records.find("DRQAE0050I"), std::string::npos) << records;
    // No operator message of the error kind ("DRQAEnnnnE:").
    EXPECT_FALSE(std::regex_search(records, std::regex("DRQAE[0-9]{4}E:"))) << records;
    // Without this an empty list would let the loop below pass with nothing checked.
    EXPECT_FALSE(sessions.empty()) << "no session folder in " << run;
    for (const std::string& folder : sessions)
        EXPECT_NE(access(folder.c_str(), F_OK), 0) << folder << " is erased";
    EXPECT_NE(access((run + "/.autostart_seg").c_str(), F_OK), 0);
    sm_connection connection;
    std::memset(&connection, 0, sizeof connection);
    // The segment itself must be gone, not just the file that led to it: a query that still
    // succeeded would send the next client to an engine that has ended.
    EXPECT_NE(spch_query_engine(&connection, run.c_str()), 0) << "the segment is gone";
    EXPECT_NE(access((user + "/lockuser").c_str(), F_OK), 0) << "the user lock is released";
    // The audio length of the direct run is printed for both, since the server played the same
    // recordings in the same two passes.
    std::printf(
        "server: %.3f s of processor time from start to end for %.2f s of audio; the "
        "direct run: %.3f s of processor time for %.2f s of audio; the server's peak resident "
        "memory %ld KiB\n",
        engine.cpuSeconds(), m.direct_audio, m.direct_cpu, m.direct_audio, engine.peakKib());
}

// Utterances of minutes: the five cards recordings one after another,
// looped to 290 s, played as one recording at fast pace with the word loop.
// The server's memory stays bounded (before the frame stores were bounded
// it grew by about 1.4 MB a second of audio, 400 MB at this length):
//   - played to its end, the utterance gives every recording's words, the
//     last recording's at its end;
//   - played at real-time pace, a stream that would not end for minutes:
//     a client that set a recognition time-out of 5 s receives the
//     engine's error 22 once the speech has gone on that long, ends the
//     utterance by switching the microphone off and gets the phrase of the
//     speech so far.
TEST_F(ServerMilestone, LongUtterancesKeepTheServersMemoryBounded)
{
    Milestone& m = TheMilestone();
    const std::string audio = m.tree + "/audio";
    const std::string run = m.tree + "/rw/temp";
    // The sanitizers' own memory makes the peak no measure there: they run
    // the cases on a shorter utterance and do not hold the bound.
    const bool measured = kado_test::sample_size(1, 0) != 0;
    const int loops = measured ? 30 : 10;
    std::vector<int16_t> once;
    std::vector<std::string> words;
    std::vector<std::string> last;
    for (const Recording& r : m.recordings) {
        if (r.grammar != SpeechGrammar::kCards) continue;
        std::vector<int16_t> samples;
        std::string error;
        ASSERT_TRUE(kado_tools::ReadRecording(r.path, samples, error)) << error;
        once.insert(once.end(), samples.begin(), samples.end());
        words.insert(words.end(), r.reference.begin(), r.reference.end());
        // Overwritten by each cards recording, so it ends as the words of the last one, which the
        // utterance must end with as well.
        last = r.reference;
    }
    ASSERT_EQ(last.size(), 9u) << "the recordings in their order, 005 the last";
    std::string data;
    for (int k = 0; k < loops; ++k)
        data.append(reinterpret_cast<const char*>(once.data()), once.size() * 2);
    // About 9.7 s of recordings, 30 times over, make the 290 s.
    const double seconds = double(once.size()) * loops / 16000.0;
    kado_test::write_file(audio + "/long.wav", kado_test::wav_image(data, 16000));
    // A playlist of one entry: the whole length is a single utterance.
    kado_test::write_file(audio + "/long.txt", "long.wav\n");
    // The bound: the server with the model and the word loop takes about
    // 30 MB, an utterance of this length about 35 MB more.
    const long bound_kib = 100 * 1024;

    struct Case {
        const char* name;
        const char* pace;
        int timeout_ms;  // the client's recognition time-out; 0: none
    } const cases[] = {{"played to its end", "fast", 0},
                       {"ended by the time-out", "realtime", 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case, since the peak is the largest since the program started and
        // would otherwise carry over from the first case to the second.
        Engine engine(m.tree);
        ASSERT_TRUE(engine.started());
        std::unique_ptr<RawClient> started;
        ASSERT_NO_FATAL_FAILURE(
            StartClient(run, kado_tools::kRealLanguage,
                        std::string("pcm;audlinux.so;;playlist=long.txt,pace=") + c.pace, started));
        RawClient& client = *started;
        ASSERT_TRUE(define(client, "cards_loop", m.tree + "/grammars/cards_loop.gpk"));
        ASSERT_TRUE(enable(client, "cards_loop", true));
        if (c.timeout_ms > 0) {
            // For 5000 this is "SD:Recognition-Timeout=5000", 27 characters.
            const std::string text = "SD:Recognition-Timeout=" + std::to_string(c.timeout_ms);
            Message message(make_spch_msg_with_data_area(static_cast<int>(text.size()) + 8));
            char* base = reinterpret_cast<char*>(message.get());
            std::memcpy(base + SPCH_MSG_DATA_START, text.data(), text.size());
            spch_set_body_int16(message.get(), SmSetBinary::ITEM, 1);
            spch_set_body_int16(message.get(), SmSetBinary::LENGTH,
                                static_cast<int16_t>(text.size()));
            // The value is the text's offset from the start of the message, not a pointer, so it
            // still holds after the bytes have gone through the socket.
            spch_set_body_int32(message.get(), SmSetBinary::VALUE, SPCH_MSG_DATA_START);
            build_spch_msg_hdr(message.get(), nullptr, SM_SET_BINARY,
                               SPCH_MSG_DATA_START + static_cast<int>(text.size()), 1);
            message->appid = client.appid();
            message->handle = client.handle();
            // The length is taken from the header and covers the fixed part and the text; the 8
            // spare bytes of the allocation are not sent.
            ASSERT_TRUE(client.send_bytes(std::string(base, static_cast<size_t>(message->length))));
            Message reply = RecoServerTest::receiveType(client, SM_SET_BINARY_REPLY);
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->rc, 0);
        }
        ASSERT_TRUE(client.request(SM_MIC_ON));
        std::vector<TimedWord> heard;
        int engine_error = 0;
        bool completed = false;
        // The completion message ends the loop, whatever comes before it. In the time-out case the
        // order is error, microphone off from here, phrase, completion.
        while (!completed) {
            Message message = client.receive(120000);
            ASSERT_TRUE(message) << "no end of the utterance";
            if (message->type == SM_REPORT_ENGINE_ERROR) {
                // Kept for the check below; it stays 0 when the utterance reaches its own end.
                engine_error = message->rc;
                // The client ends the utterance.
                ASSERT_TRUE(client.request(SM_MIC_OFF));
            } else if (message->type == SM_RECOGNIZED_PHRASE) {
                heard = PhraseWords(message.get());
            } else if (message->type == SM_UTTERANCE_COMPLETED) {
                completed = true;
            }
        }
        std::vector<std::string> spoken;
        // The references hold no silence entries, so these are removed before the words are
        // compared or counted.
        for (const TimedWord& w : heard)
            if (!Silence(w.spelling)) spoken.push_back(w.spelling);
        if (c.timeout_ms == 0) {
            EXPECT_EQ(engine_error, 0);
            ASSERT_GE(spoken.size(), last.size());
            EXPECT_EQ(std::vector<std::string>(spoken.end() - long(last.size()), spoken.end()),
                      last);
            // Up to ten words may be lost over the whole utterance: if the recordings had 45 words
            // and were played 30 times, 1,340 of 1,350 would do. Adding on the left keeps the
            // unsigned numbers from going below zero.
            EXPECT_GE(spoken.size() + 10, words.size() * loops);
            ASSERT_FALSE(heard.empty());
            // The last word must end in the last second of the audio, after 289,000 ms for 290 s,
            // which shows that the times still count correctly after minutes.
            EXPECT_GT(heard.back().end_ms, long(seconds * 1000) - 1000);
        } else {
            EXPECT_EQ(engine_error, SM_ENGINE_ERROR_TOO_LONG);
            // The words of about five seconds: the first recordings'.
            EXPECT_GE(spoken.size(), 5u);
            EXPECT_LT(spoken.size(), words.size());
            // No more than the first seven words are compared, fewer if fewer came: five heard
            // give five, twelve give seven. The words nearest the cut are left out of the
            // comparison when there are more.
            const size_t same = std::min<size_t>(spoken.size(), 7);
            EXPECT_EQ(std::vector<std::string>(spoken.begin(), spoken.begin() + long(same)),
                      std::vector<std::string>(words.begin(), words.begin() + long(same)));
        }
        // Read while the engine still runs, as its /proc entry goes when it has ended. The figure
        // kept by wait() would not do, since it includes the test process's memory from before the
        // program started.
        const long peak_kib = engine.residentPeakKib();
        // The grammar is disabled and then removed before the client leaves, so the orderly end is
        // checked with nothing left defined.
        ASSERT_TRUE(enable(client, "cards_loop", false));
        Request undefine(SM_UNDEFINE_VOCAB);
        undefine.text(SmEnableVocab::VOCAB, "cards_loop");
        ASSERT_TRUE(RecoServerTest::ask(client, std::move(undefine), SM_UNDEFINE_VOCAB_REPLY));
        ASSERT_TRUE(client.request(SM_CLIENT_DETACH));
        EXPECT_EQ(engine.wait(30000), 0) << kado_test::read_file(m.tree + "/rw/stderr.txt");
        std::printf(
            "%s: %.1f s of audio, %zu words; the server's peak resident memory %ld KiB "
            "(bound %ld), processor time %.2f s\n",
            c.name, seconds, spoken.size(), peak_kib, bound_kib, engine.cpuSeconds());
        // Zero stands for a figure that could not be read, and would pass the bound below without
        // having measured anything.
        EXPECT_GT(peak_kib, 0);
        if (measured) {
            EXPECT_LT(peak_kib, bound_kib);
        }
    }
}

// The tone language's tree (no installed package needed): the model and
// grammar packages the demo makes, generated utterances of single words
// recognised with the isolated-word grammar.
TEST(ServerToneTree, WordsRecognisedThroughTheServerWhichThenEndsOnItsOwn)
{
    const std::string tools = kado_test::binary_path("tools/");
    const std::string folder = kado_test::binary_path("tests/server_tone_tree");
    const std::string model = folder + "/model";
    const std::string tree = folder + "/tree";
    std::string output, error;
    kado_tools::RunProgramCollect({"rm", "-rf", folder}, true, output, error);
    mkdir(folder.c_str(), 0775);
    mkdir(model.c_str(), 0775);
    // The steps build on one another: the model with its tables, the grammars compiled with those
    // tables, their packages, and last the run tree from all of it. Each is an assertion, as the
    // next has nothing to work on without it.
    ASSERT_EQ(kado_tools::RunProgramCollect({tools + "tone_model_gen", "--out", model}, true,
                                            output, error),
              0)
        << output << error;
    for (const char* grammar : {"isolated", "sequence"}) {
        const std::string base = model + "/" + grammar;
        ASSERT_EQ(
            kado_tools::RunProgramCollect(
                {tools + "grammar_compiler", "--grammar", base + ".grammar", base + ".img",
                 "--leaf-table", model + "/leaves.txt", "--phone-table", model + "/phones.txt"},
                true, output, error),
            0)
            << output << error;
        // The package takes in the image compiled just before, so the two calls cannot change
        // places.
        ASSERT_EQ(
            kado_tools::RunProgramCollect({tools + "grammar_package", "--rules", base + ".rules",
                                           "--out", base + ".gpk", "fsm=" + base + ".img"},
                                          true, output, error),
            0)
            << output << error;
    }
    ASSERT_EQ(kado_tools::RunProgramCollect(
                  {tools + "make_run_tree", "--out", tree, "--tone", model, "--autokill", "2"},
                  true, output, error),
              0)
        << output << error;
    // The tree's server listens on the loopback address alone.
    EXPECT_NE(kado_test::read_file(tree + "/bin/engine.cfg").find("\tlisten_address = 127.0.0.1\n"),
              std::string::npos);
    // Its records, configuration and run directory are its user's alone:
    // nobody else can read a record, or lock it or the run directory.
    const std::string language = tree + "/vocabs/langs/" + kado_tools::kToneLanguageName;
    for (const std::string& path :
         {tree + "/rw", tree + "/rw/temp", tree + "/rw/users/u1", tree + "/rw/users/u1/u1.uid",
          tree + "/rw/users/u1/e1.eid", tree + "/bin/engine.cfg", language + "/tasks/t1.tid",
          language + "/" + kado_tools::kToneLanguageName + ".lid"}) {
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        // The mask keeps the permission bits of the group and of others: a mode of 0700 gives 0,
        // while 0750 leaves 050 and fails.
        EXPECT_EQ(status.st_mode & 0077, 0u) << path;
    }

    const std::string run = tree + "/rw/temp";
    Engine engine(tree);
    ASSERT_TRUE(engine.started());
    std::unique_ptr<RawClient> started;
    ASSERT_NO_FATAL_FAILURE(
        StartClient(run, kado_tools::kToneLanguageName,
                    "pcm;audlinux.so;;playlist=isolated.txt,pace=fast,pad_ms=300", started));
    RawClient& client = *started;
    // Written out here since this test does not use the ServerMilestone fixture, whose define and
    // enable helpers do the same.
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "isolated")
        .text(SmDefineGrammar::GRAMMAR, tree + "/grammars/isolated.gpk")
        .number(SmDefineGrammar::OPTIONS, 0);
    Message defined = RecoServerTest::ask(client, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(defined && defined->rc == 0);
    Request enable(SM_ENABLE_VOCAB);
    enable.text(SmEnableVocab::VOCAB, "isolated");
    Message enabled = RecoServerTest::ask(client, std::move(enable), SM_ENABLE_VOCAB_REPLY);
    ASSERT_TRUE(enabled && enabled->rc == 0);

    // The words said, from the tree's transcriptions.
    std::vector<std::string> said;
    {
        const std::string text = kado_test::read_file(tree + "/audio/transcriptions.txt");
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // A last line without a newline is still taken.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            // Only the lines of the isolated words count, and the word is what follows the tab:
            // "isolated_01", a tab and "da" give "da".
            if (line.compare(0, 9, "isolated_") == 0)
                said.push_back(line.substr(line.find('\t') + 1));
            at = end + 1;
        }
    }
    // Fixes the scale of the bound below: nine right out of ten allows a single miss.
    ASSERT_EQ(said.size(), 10u);
    int right = 0;
    for (size_t k = 0; k < said.size(); ++k) {
        ASSERT_TRUE(client.request(SM_MIC_ON));
        // Utterance k is compared with transcription k, so the playlist and the transcriptions
        // must list the words in the same order.
        Message phrase = RecoServerTest::receiveType(client, SM_RECOGNIZED_PHRASE, nullptr, 30000);
        ASSERT_TRUE(phrase) << k;
        std::vector<TimedWord> words = PhraseWords(phrase.get());
        // Exactly one word must come back; the right word with another beside it counts as a miss.
        if (words.size() == 1 && words[0].spelling == said[k]) ++right;
        // Waits for the end of the utterance before the microphone is switched on for the next.
        ASSERT_TRUE(RecoServerTest::receiveType(client, SM_UTTERANCE_COMPLETED, nullptr, 30000));
    }
    EXPECT_GE(right, 9);
    ASSERT_TRUE(client.request(SM_CLIENT_DETACH));
    EXPECT_EQ(engine.wait(30000), 0) << kado_test::read_file(tree + "/rw/stderr.txt");
    // Read after the engine has ended, so that the log is complete with its closing message.
    const std::string records = kado_test::read_file(run + "/toolkit.log");
    EXPECT_NE(records.find("DRQAE0050I"), std::string::npos) << records;
    EXPECT_FALSE(std::regex_search(records, std::regex("DRQAE[0-9]{4}E:"))) << records;
}

}  // namespace
