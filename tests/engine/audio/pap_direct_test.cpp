// The audio controller driven as the microphone requests and the main loop
// drive it, over our audio library, the fault libraries and the scripted
// bridge.
#include "pap_direct.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../audio_fixture.h"
#include "../reco_fixture.h"
#include "build_tree.h"
#include "dec.h"
#include "logfile.h"
#include "process_clock.h"
#include "server_reports.h"
#include "shared_file_image.h"
#include "smlayout.h"
#include "stanza.h"

namespace {

int16_t seriesSample(uint32_t k) { return static_cast<int16_t>(k * 7919u + 13u); }

// A pass of a recording that fails: the audio library's reads (script of
// the fault library), the bridge's script and the answer the pass gives.
struct FailedPass {
    const char* name;
    std::string reads;
    std::string bridge;
    int answer;
};

class PapDirectTest : public AudioTest {};

TEST_F(PapDirectTest, LoadingLibraries)
{
    raise(LOG_ENG, 1);
    kado_test::write_file(files_.file("x.so"), kado_test::read_file(bin_ + "/audfault.so"));
    std::string elsewhere = files_.file("other");
    mkdir(elsewhere.c_str(), 0755);
    kado_test::write_file(elsewhere + "/audfault.so", kado_test::read_file(bin_ + "/audfault.so"));
    ASSERT_EQ(symlink((elsewhere + "/audfault.so").c_str(), (bin_ + "/linked.so").c_str()), 0);
    struct Case {
        std::string library;
        int rc;
        std::vector<int> messages;
        const char* line;
    };
    std::vector<Case> cases = {
        {"audfault_nostop.so", 10, {63}, "Critical function address unresolved."},
        {"audfault_min.so", 0, {}, "Using 10 default audio handler(s)"},
        {"audfault.so", 0, {}, "Audio Library"},
        {"missing.so", 10, {62}, "Failed to load audio library"},
        {"../x.so", 10, {62}, "Failed to load audio library"},
        {elsewhere + "/audfault.so", 10, {62}, "Failed to load audio library"},
        {"linked.so", 10, {62}, "Failed to load audio library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        unlink(fault_log_.c_str());
        capture();
        EXPECT_EQ(open("pcm;" + c.library), c.rc);
        Captured out = capture();
        EXPECT_EQ(out.numbers(), c.messages);
        EXPECT_TRUE(out.has_line(c.line));
        if (c.rc != 0) {
            EXPECT_EQ(pap_state(audio_).loaded, 0);
            // The libraries refused before use were never called.
            if (c.messages == std::vector<int>{62}) {
                EXPECT_TRUE(faultCalls().empty());
            }
        }
        int value = -1;
        if (c.library == "audfault_min.so") {
            EXPECT_EQ(audio_.Query(9, &value), 1);
            EXPECT_EQ(value, 0);
            EXPECT_EQ(audio_.Set(2, 1), 1);
            char source[AUDIO_SOURCE_TEXT_SIZE];
            short length = 0;
            EXPECT_EQ(audio_.Query_Audio_Source(&length, source), 1);
        } else if (c.rc == 0) {
            EXPECT_EQ(audio_.Query(9, &value), 0);
            EXPECT_EQ(value, 2);
            EXPECT_EQ(audio_.Query(10, &value), 0);
            EXPECT_EQ(value, 5);
            EXPECT_EQ(audio_.Set(31, 11), 111);
            EXPECT_EQ(audio_.Set(31, 4), 0);
            EXPECT_EQ(audio_.Query(31, &value), 0);
            EXPECT_EQ(value, 4);
            EXPECT_EQ(audio_.Query(40, &value), 1);
        } else {
            EXPECT_EQ(audio_.Query(9, &value), 1);
            EXPECT_EQ(audio_.Set(12, 1), 1);
        }
        audio_.Close_Session();
    }
}

// The ids of a session and its audio string come from a client: a control
// byte in one is written as an escape, so that it cannot end the record it
// is traced in.
TEST_F(PapDirectTest, ClientNamesWithControlBytesStayInTheirRecord)
{
    raise(LOG_ENG, 1);
    struct Case {
        const char* name;
        const char* user;
        const char* enrollment;
        const char* request;
        const char* audio;
        std::string escaped;
    };
    const Case cases[] = {
        {"user id", "u1\nFORGED user", "e1", "1~a1~0", "pcm;audfault.so;;packet=160",
         "User Id:                 u1\\012FORGED user"},
        {"enrollment id", "u1", "e1\nFORGED enrollment", "1~a1~0", "pcm;audfault.so;;packet=160",
         "Enroll Id:               e1\\012FORGED enrollment"},
        {"request id", "u1", "e1", "1\nFORGED request", "pcm;audfault.so;;packet=160",
         "Session Id:              1\\012FORGED request"},
        {"audio library", "u1", "e1", "1~a1~0", "pcm;missing\nFORGED.so",
         "Failed to load audio library " + bin_ + "/missing\\012FORGED.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setAudio(c.audio);
        session_->Define_Session(0, "enu", c.user, c.enrollment, "t1", nullptr, "enu",
                                 tree_.userDir("u1").c_str(), tree_.tasksDir("enu").c_str(),
                                 files_.path().c_str(), c.audio);
        kadolxEngineWrapper = nullptr;
        bridge_.reset();
        useBridge("");
        double factor = 0;
        expectTracedEscaped([&] { audio_.Open_Session(c.request, &factor); }, c.escaped);
        audio_.Close_Session();
    }
}

TEST_F(PapDirectTest, SessionsSaveFormatsAndBuffers)
{
    struct Format {
        const char* variable;
        const char* tag;
        int mode, source, dest;
    };
    std::vector<Format> formats = {
        {nullptr, "MULAW8  ", 1, 512, 256},  {"", "MULAW8  ", 1, 512, 256},
        {"16bit", "PCM8    ", 0, 256, 256},  {"16BIT", "PCM8    ", 0, 256, 256},
        {"adpcm", "ADPCM8  ", 2, 1010, 256}, {"AdPcm", "ADPCM8  ", 2, 1010, 256},
        {"wav", "MULAW8  ", 1, 512, 256},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.variable ? f.variable : "(unset)");
        sysvset(SPCH_PCMFMT, f.variable);
        ASSERT_EQ(open("pcm;audfault.so;;packet=160"), 0);
        PapState& s = pap_state(audio_);
        EXPECT_STREQ(s.format_tag, f.tag);
        EXPECT_EQ(s.mode, f.mode);
        EXPECT_EQ(s.source_block, f.source);
        EXPECT_EQ(s.dest_block, f.dest);
        EXPECT_EQ(s.packets_per_buffer, 188);
        EXPECT_EQ(s.buffer_size, 30080);
        EXPECT_EQ(s.header_size, 0);
        if (f.mode != 0) {
            EXPECT_NE(s.adpcm_buffer, nullptr);
        }
        audio_.Close_Session();
    }
    sysvset(SPCH_PCMFMT, "");

    raise(LOG_ENG, 1);
    ASSERT_EQ(open("pcm;audfault.so;;packet=160,byte_order=2"), 0);
    EXPECT_EQ(pap_state(audio_).header_size, 26);
    EXPECT_EQ(pap_state(audio_).buffer_size, 186 * 188);
    capture();
    EXPECT_EQ(open("pcm;audfault.so;;packet=320"), 13);
    EXPECT_TRUE(capture().has_line("PCM Session shared with initial language loaded"));
    EXPECT_EQ(pap_state(audio_).buffer_size, 186 * 188);  // unchanged
    audio_.Close_Session();

    // Refusals of the connection; a session opens again afterwards.
    struct Refusal {
        const char* options;
        std::vector<int> messages;
    };
    // An audio string longer than the session's is refused before any
    // library is loaded.
    const std::string overlong(300, 'x');
    std::vector<Refusal> refusals = {
        {"connect_rc=7", {65}}, {"byte_order=5", {}}, {"packet=0", {}},
        {"packet=30001", {}},   {"packet=-4", {}},    {overlong.c_str(), {}},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.options);
        capture();
        EXPECT_EQ(open(std::string("pcm;audfault.so;;") + r.options), 10);
        Captured out = capture();
        EXPECT_EQ(out.numbers(), r.messages);
        if (!r.messages.empty()) {
            EXPECT_TRUE(kado_test::contains(out.messages[0].text, "return code 7"))
                << out.messages[0].text;
        }
        EXPECT_EQ(pap_state(audio_).connected, 0);
        double factor = 0;
        setAudio("pcm;audfault.so;;packet=320");
        EXPECT_EQ(audio_.Open_Session("1~a1~0", &factor), 0);
        EXPECT_EQ(factor, 10.0);
        audio_.Close_Session();
    }

    // A file of features takes no options from the audio string.
    unlink(fault_log_.c_str());
    EXPECT_EQ(open("fes;audfault.so;;connect_rc=7"), 0);
    EXPECT_EQ(pap_state(audio_).fes, 1);
    EXPECT_EQ(count(faultCalls(), "AudioConnect (null) "), 1);
    audio_.Close_Session();

    // The frame period of the engine, once a grammar set it.
    bridge_->milliseconds_per_frame = 15.0;
    double factor = 0;
    setAudio("pcm;audfault.so");
    EXPECT_EQ(audio_.Open_Session("1~a1~0", &factor), 0);
    EXPECT_EQ(factor, 15.0);
}

TEST_F(PapDirectTest, ConfigurationOfTheAudioStanza)
{
    Stanza configuration;
    std::string text =
        "audio:\n    audio_log_level = -3\n    compress_audio_levels = -1\n"
        "    zero_based_utterances = 2\n";
    ASSERT_EQ(configuration.open("engine.cfg", static_cast<int>(text.size()), text.c_str()), 0);
    PAP_Direct::Initialize(&audio_, configuration);
    EXPECT_EQ(PAP_Dir, &audio_);
    PapState& s = pap_state(audio_);
    EXPECT_EQ(s.audio_log_level, 0);
    EXPECT_EQ(s.compress_audio_levels, -1);
    EXPECT_EQ(s.zero_based_utterances, 2);

    // The final level is the utterance number modulo 11; the stop time 0.
    listen(12);
    wsi_notify.audio_level = 1;
    ASSERT_EQ(open("pcm;audfault.so", "sample_rate 16000\n"), 0);
    ASSERT_EQ(start(nullptr, 25), 0);
    sent();
    unsigned stop_time = 99;
    EXPECT_EQ(audio_.Stop_Processing(&stop_time), 0);
    EXPECT_EQ(stop_time, 0u);
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, SM_AUDIO_LEVEL);
    EXPECT_EQ(static_cast<int16_t>(out[0].body(SmAudioLevel::VOLUME)), 3);
    PAP_Direct::Terminate(&audio_);
    EXPECT_EQ(s.buffer_size, 0);
    EXPECT_EQ(s.pcm_buffer, nullptr);
}

TEST_F(PapDirectTest, StartingAndStoppingRecordings)
{
    ASSERT_EQ(open("pcm;audfault.so;;fd=never", "mic_on 0\n"), 0);
    unlink(fault_log_.c_str());
    EXPECT_EQ(start(), 20);
    EXPECT_EQ(faultCalls(),
              (std::vector<std::string>{"AudioStartRecording", "AudioStopRecording"}));
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
    EXPECT_EQ(wsi_parms.audio_fd, -1);
    audio_.Close_Session();

    ASSERT_EQ(open("pcm;audfault.so;;fd=never", "mic_on 1\n"), 0);
    ASSERT_EQ(start(), 0);
    EXPECT_GE(wsi_parms.audio_fd, 0);
    pollfd entry = {wsi_parms.audio_fd, POLLIN, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);  // a descriptor that never becomes readable
    EXPECT_EQ(wsi_parms.speech_state, 1);
    EXPECT_EQ(start(), 4);
    EXPECT_EQ(audio_.Stop_Processing(), 0);
    EXPECT_EQ(wsi_parms.audio_fd, -1);
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);

    // Stopping without a recording still stops the library and the bridge.
    unlink(fault_log_.c_str());
    unlink(bridge_log_.c_str());
    EXPECT_EQ(audio_.Stop_Processing(), 0);
    EXPECT_EQ(faultCalls(), (std::vector<std::string>{"AudioStopRecording"}));
    EXPECT_EQ(bridgeCalls(), (std::vector<std::string>{"Mic_Off", "Send_EOUZ"}));
    audio_.Close_Session();

    capture();
    ASSERT_EQ(open("pcm;audfault.so;;start_rc=9"), 0);
    EXPECT_EQ(start(), 9);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{73}));
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
}

TEST_F(PapDirectTest, AFileInFastPaceReachesTheEngineOnceAndEndsOnce)
{
    kado_test::write_file(root_ + "/two.wav",
                          kado_test::wav_image(kado_test::tone_bytes(2.0, 16000), 16000));
    ASSERT_EQ(open("pcm;audlinux.so;;file=two.wav,pace=fast", "sample_rate 16000\n"), 0);
    microphoneOn();
    ASSERT_EQ(start(), 0);
    ASSERT_GE(wsi_parms.audio_fd, 0);
    PapState& s = pap_state(audio_);
    for (int pass = 0; pass < 100 && s.end_state == 0; ++pass) {
        EXPECT_EQ(audio_.Process_Audio(), 0);
        EXPECT_EQ(audio_.Process_Errors(), 0);
    }
    EXPECT_EQ(s.end_state, 2);
    std::vector<int> bytes = loads();
    int total = 0;
    for (int b : bytes) {
        EXPECT_LE(b, s.buffer_size);
        total += b;
    }
    EXPECT_EQ(total, 64000);
    EXPECT_EQ(kado_test::read_file(pcm_log_).size(), 64000u);
    std::vector<std::string> calls = bridgeCalls();
    EXPECT_EQ(count(calls, "Mic_Off"), 1);
    EXPECT_EQ(count(calls, "Send_EOUZ"), 1);
    EXPECT_EQ(wsi_status.mic_state, 0);
    // Later passes read nothing.
    EXPECT_EQ(audio_.Process_Audio(), 0);
    EXPECT_EQ(audio_.Process_Errors(), 0);
    EXPECT_EQ(loads().size(), bytes.size());
    EXPECT_EQ(count(bridgeCalls(), "Mic_Off"), 1);
}

TEST_F(PapDirectTest, AFileInRealPaceArrivesOverItsDuration)
{
    kado_test::write_file(root_ + "/half.wav",
                          kado_test::wav_image(kado_test::tone_bytes(0.5, 16000), 16000));
    ASSERT_EQ(open("pcm;audlinux.so;;file=half.wav", "sample_rate 16000\n"), 0);
    microphoneOn();
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(start(), 0);
    PapState& s = pap_state(audio_);
    for (int pass = 0; pass < 1000 && s.end_state == 0; ++pass) {
        pollfd entry = {wsi_parms.audio_fd, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 1000), 1);
        EXPECT_EQ(audio_.Process_Audio(), 0);
        EXPECT_EQ(audio_.Process_Errors(), 0);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(s.end_state, 2);
    int total = 0;
    for (int b : loads())
        total += b;
    EXPECT_EQ(total, 16000);
    EXPECT_GE(seconds, 0.45);
}

// Counts, while it lives, the readings of the process's CPU times and the
// reads that our audio library (as the controller loaded it) makes of its
// pacing descriptor, with those that found nothing.
class LoopCalls {
public:
    explicit LoopCalls(const std::string& library) : saved_cpu_(process_clock::cpu_reader)
    {
        cpu_ = reads_ = empty_ = 0;
        process_clock::cpu_reader = [](int64_t& user, int64_t& system) {
            ++cpu_;
            user = system = 0;
        };
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle_) read_ = static_cast<Read*>(dlsym(handle_, "_ZN10kado_audio14ReadDescriptorE"));
        if (read_) {
            saved_read_ = *read_;
            *read_ = [](int fd, void* buffer, size_t size) -> long {
                ++reads_;
                long got = static_cast<long>(::read(fd, buffer, size));
                if (got < 0) ++empty_;
                return got;
            };
        }
    }
    ~LoopCalls()
    {
        process_clock::cpu_reader = saved_cpu_;
        if (read_) *read_ = saved_read_;
        if (handle_) dlclose(handle_);
    }
    bool hooked() const { return read_ != nullptr; }
    int cpu() const { return cpu_; }
    int reads() const { return reads_; }
    int empty() const { return empty_; }

private:
    typedef long (*Read)(int, void*, size_t);
    static int cpu_, reads_, empty_;
    void (*saved_cpu_)(int64_t&, int64_t&);
    void* handle_ = nullptr;
    Read* read_ = nullptr;
    Read saved_read_ = nullptr;
};
int LoopCalls::cpu_ = 0;
int LoopCalls::reads_ = 0;
int LoopCalls::empty_ = 0;

// The main loop's cost for each packet of real-time audio: one wake-up on
// the descriptor, one read of it that finds a tick, and no system call for
// the time accounting (its clock is read without one, and its CPU times
// only where the engine log shows them: not with the ENG log off).
TEST_F(PapDirectTest, EachRealTimePacketCostsOneWakeUpOneReadAndNoClockCall)
{
    kado_test::write_file(root_ + "/half.wav",
                          kado_test::wav_image(kado_test::tone_bytes(0.5, 16000), 16000));
    ASSERT_EQ(open("pcm;audlinux.so;;file=half.wav", "sample_rate 16000\n"), 0);
    LoggerP->Set_Log_Level(Logfile::StaticLogTypes[LOG_ENG].mask, 0);
    Dc_Times timing;
    timing.slot_count = 1;
    timing.dc_times(1, 0);  // as at the microphone on
    dc_timP = &timing;
    microphoneOn();
    ASSERT_EQ(start(), 0);
    PapState& s = pap_state(audio_);
    LoopCalls calls(bin_ + "/audlinux.so");
    ASSERT_TRUE(calls.hooked());
    int wakeups = 0;
    for (int pass = 0; pass < 1000 && s.end_state == 0; ++pass) {
        pollfd entry = {wsi_parms.audio_fd, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 1000), 1);
        ++wakeups;
        EXPECT_EQ(audio_.Process_Audio(), 0);
        EXPECT_EQ(audio_.Process_Errors(), 0);
    }
    dc_timP = nullptr;
    EXPECT_EQ(s.end_state, 2);
    int total = 0;
    for (int b : loads())
        total += b;
    EXPECT_EQ(total, 16000);
    EXPECT_LE(wakeups, 25);  // 20 ms packets
    EXPECT_EQ(calls.reads(), wakeups);
    EXPECT_EQ(calls.empty(), 0);
    EXPECT_EQ(calls.cpu(), 0);
    EXPECT_GT(timing.slots[0].utterance_count[KadoEngine], 0);
}

TEST_F(PapDirectTest, FaultsOfTheServicePass)
{
    struct Case {
        const char* name;
        std::string reads;  // the fault library's script
        std::string options;
        std::string bridge;
        int answer;
        std::vector<int> messages;
        std::vector<int> loads;
        bool reported;  // SM_REPORT_ENGINE_ERROR to the client
    };
    std::vector<Case> cases = {
        {"early speech", "0 320 512\n", "", "", 23, {}, {}, true},
        {"over the buffer", "0 40000 0\n", "", "", 14, {74}, {}, true},
        {"silence over the buffer", "0 40000 4\n", "", "", 14, {74}, {}, true},
        {"negative count", "0 -2 0\n", "", "", 14, {74}, {}, true},
        {"library error", "0 320 0\n6 0 0\n", "", "", 6, {}, {320}, true},
        {"engine refuses", "0 320 0\n", "", "load_pcm 1 0\n", 217, {}, {320}, true},
        {"nothing ready", "0 0 0\n", "", "", 0, {}, {}, false},
        {"prompt and silence", "0 320 2\n0 320 4\n", "", "", 0, {}, {320, 320}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(bridge_log_.c_str());
        std::string options = "script=" + script(c.reads) + c.options;
        ASSERT_EQ(open("pcm;audfault.so;;" + options, c.bridge), 0);
        microphoneOn();
        ASSERT_EQ(start(), 0);
        sent();
        capture();
        int answer = 0;
        for (size_t i = 0; i < 3 && answer == 0; ++i) {
            answer = audio_.Process_Audio();
            audio_.Process_Errors();
        }
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(capture().numbers(), c.messages);
        EXPECT_EQ(loads(), c.loads);
        std::vector<Sent> out = sent();
        int reports = 0;
        for (const Sent& m : out)
            if (m.type == SM_REPORT_ENGINE_ERROR) {
                ++reports;
                EXPECT_EQ(m.rc, c.answer);
            }
        EXPECT_EQ(reports, c.reported ? 1 : 0);
        std::vector<std::string> calls = bridgeCalls();
        EXPECT_EQ(count(calls, "Send_EOUZ"), c.answer != 0 ? 1 : 0);
        EXPECT_EQ(count(calls, "Mic_Off"), c.answer != 0 ? 1 : 0);
        if (c.answer != 0) {
            EXPECT_EQ(wsi_status.mic_state, 0);
            EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
        }
        audio_.Stop_Processing();
        audio_.Close_Session();
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
    }
}

// A library that always has more audio at once: one pass of the service
// loop reads a bounded number of packets and gives the server its turn;
// the engine refusing a packet ends the loop there, the microphone goes off
// once and the rest is not read.
TEST_F(PapDirectTest, ALibraryThatAlwaysHasMoreIsReadInBoundedPasses)
{
    struct Case {
        const char* name;
        std::string bridge;
        int answer;
        size_t loads;  // after the first pass
    } cases[] = {
        {"the engine takes every packet", "", 0, 4096},
        {"the engine refuses the third", "load_pcm 3 0\n", 217, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(bridge_log_.c_str());
        ASSERT_EQ(open("pcm;audfault.so;;loop=1,script=" + script("0 320 64\n"), c.bridge), 0);
        microphoneOn();
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(audio_.Process_Audio(), c.answer);
        audio_.Process_Errors();
        EXPECT_EQ(loads().size(), c.loads);
        EXPECT_EQ(count(bridgeCalls(), "Mic_Off"), c.answer != 0 ? 1 : 0);
        // The next pass goes on reading, or reads nothing after a refusal.
        audio_.Process_Audio();
        audio_.Process_Errors();
        EXPECT_EQ(loads().size(), c.answer == 0 ? 2 * c.loads : c.loads);
        EXPECT_EQ(count(bridgeCalls(), "Mic_Off"), c.answer != 0 ? 1 : 0);
        audio_.Stop_Processing();
        audio_.Close_Session();
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
    }
}

TEST_F(PapDirectTest, TheEndOfAudioIsNotReadOver)
{
    // The end flag comes with "more data": the pass stops there, so the end
    // is not lost to a read after it, and the microphone goes off once.
    ASSERT_EQ(open("pcm;audfault.so;;script=" + script("0 320 65\n0 320 0\n")), 0);
    microphoneOn();
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(audio_.Process_Audio(), 0);
    EXPECT_EQ(loads(), (std::vector<int>{320}));
    EXPECT_EQ(pap_state(audio_).end_state, 1);
    EXPECT_EQ(audio_.Process_Errors(), 0);
    EXPECT_EQ(pap_state(audio_).end_state, 2);
    EXPECT_EQ(audio_.Process_Audio(), 0);
    EXPECT_EQ(audio_.Process_Errors(), 0);
    EXPECT_EQ(loads(), (std::vector<int>{320}));
    EXPECT_EQ(count(bridgeCalls(), "Send_EOUZ"), 1);
}

// The last read of a stop whose packet the engine refuses: the refusal
// forces the microphone off, which stops the recording; the stop under way
// does not stop it a second time (one end of the utterance for the bridge
// and the client) and answers the refusal.
TEST_F(PapDirectTest, ARefusalInTheLastReadOfAStopEndsTheUtteranceOnce)
{
    ASSERT_EQ(open("pcm;audfault.so;;script=" + script("0 320 0\n"), "load_pcm 1 0\n"), 0);
    microphoneOn();
    ASSERT_EQ(start(), 0);
    unlink(bridge_log_.c_str());
    EXPECT_EQ(audio_.Stop_Processing(), 217);
    EXPECT_EQ(loads(), (std::vector<int>{320}));
    std::vector<std::string> calls = bridgeCalls();
    EXPECT_EQ(count(calls, "Mic_Off"), 1);
    EXPECT_EQ(count(calls, "Send_EOUZ"), 1);
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
    EXPECT_EQ(wsi_status.mic_state, 0);
}

TEST_F(PapDirectTest, ARefusedStartLeavesNoSaveFileOpen)
{
    ASSERT_EQ(open("pcm;audfault.so", "mic_on 0\nendpointed_audio yes\n"), 0);
    EXPECT_EQ(start(files_.file("refused.wav").c_str()), 20);
    EXPECT_EQ(pap_state(audio_).save_fd, -1);
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
}

TEST_F(PapDirectTest, PacketsWithHeadersHighByteFirstAreSwapped)
{
    // Three whole packets of 160 bytes behind their headers, then a packet
    // whose header claims more than the read holds.
    int total = 186;
    std::string reads = "0 " + std::to_string(3 * total) + " 0\n";
    ASSERT_EQ(open("pcm;audfault.so;;packet=160,byte_order=1,script=" + script(reads)), 0);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(audio_.Process_Audio(), 0);
    EXPECT_EQ(loads(), (std::vector<int>{160, 160, 160}));
    std::string pcm = kado_test::read_file(pcm_log_);
    ASSERT_EQ(pcm.size(), 480u);
    for (uint32_t k = 0; k < 240; ++k) {
        int16_t sample;
        std::memcpy(&sample, pcm.data() + 2 * k, 2);
        ASSERT_EQ(sample, seriesSample(k)) << "sample " << k;
    }
    audio_.Stop_Processing();
    audio_.Close_Session();

    // A header that claims more than the read: clamped to what is there.
    unlink(bridge_log_.c_str());
    std::string header(26, '\0');
    header[22] = 0x7f;  // PCM bytes 0x7f00 (high byte first: 0x7f, 0x00)
    header[24] = 0x7f;  // data bytes likewise
    std::string hex;
    for (unsigned char c : header) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    reads = "0 " + std::to_string(total) + " 0 " + hex + "\n";
    ASSERT_EQ(open("pcm;audfault.so;;packet=160,byte_order=1,script=" + script(reads)), 0);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(audio_.Process_Audio(), 0);
    EXPECT_EQ(loads(), (std::vector<int>{160}));
}

// With packet headers the flag word of a read is not decoded: any word but
// 0 stops the reads after that read's packets, and ends the recording as
// the end of audio does, once; not a microphone left on with nothing read.
TEST_F(PapDirectTest, AnyFlagWordWithPacketHeadersEndsTheRecordingOnce)
{
    for (int flags : {1, 2, 0x40, 0x41, 0x200}) {
        SCOPED_TRACE(flags);
        std::string reads = "0 186 " + std::to_string(flags) + "\n0 186 0\n";
        ASSERT_EQ(open("pcm;audfault.so;;packet=160,byte_order=2,script=" + script(reads)), 0);
        microphoneOn();
        ASSERT_EQ(start(), 0);
        unlink(bridge_log_.c_str());
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_EQ(audio_.Process_Audio(), 0);
            EXPECT_EQ(audio_.Process_Errors(), 0);
        }
        EXPECT_EQ(loads(), (std::vector<int>{160}));
        std::vector<std::string> calls = bridgeCalls();
        EXPECT_EQ(count(calls, "Mic_Off"), 1);
        EXPECT_EQ(count(calls, "Send_EOUZ"), 1);
        EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
        EXPECT_EQ(wsi_status.mic_state, 0);
        audio_.Close_Session();
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
    }
}

TEST_F(PapDirectTest, SaveFileHeadersAndTheirFinish)
{
    struct Case {
        const char* format;
        size_t header;
        uint32_t riff;
    };
    for (Case c : {Case{"", 46, 38}, Case{"adpcm", 60, 52}, Case{"16bit", 16, 0}}) {
        SCOPED_TRACE(c.format);
        sysvset(SPCH_PCMFMT, c.format);
        ASSERT_EQ(open("pcm;audfault.so", "sample_rate 16000\nendpointed_audio yes\n"), 0);
        std::string path = files_.file(std::string("u") + c.format + ".wav");
        ASSERT_EQ(start(path.c_str()), 0);
        std::string bytes = kado_test::read_file(path);
        ASSERT_EQ(bytes.size(), c.header);
        if (c.riff) {
            uint32_t riff;
            std::memcpy(&riff, bytes.data() + 4, 4);
            EXPECT_EQ(riff, c.riff);
        } else {
            EXPECT_EQ(bytes, std::string(16, '\0'));
        }
        EXPECT_EQ(audio_.Stop_Processing(), 0);
        bytes = kado_test::read_file(path);
        if (c.riff) {
            // A valid file: its header read back, an empty data chunk and the
            // tail after it, at the rate the source was connected at.
            EXPECT_EQ(bytes.size(), c.header + 24);
            PAP_Wave reader;
            int fd = ::open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            int tail = 0, align = 0, rate = 0, extra = 0, bits = 0;
            EXPECT_GE(reader.Read_Header_Wave(fd, &tail, 1, &align, &rate, &extra, &bits), 0);
            EXPECT_EQ(rate, 16000);
            EXPECT_EQ(tail, static_cast<int>(c.header));
            PAP_Label* labels = nullptr;
            EXPECT_NE(reader.Read_Tail_Wave(fd, tail, 256, 1, &labels), -1);
            close(fd);
        } else {
            EXPECT_EQ(bytes.substr(0, 8), "PCM8    ");
            EXPECT_EQ(bytes.size(), 16u);
        }
        audio_.Close_Session();
    }
    sysvset(SPCH_PCMFMT, "");

    // Without the end-pointed interface no file is opened.
    capture();
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio\n"), 0);
    std::string path = files_.file("none.wav");
    EXPECT_EQ(start(path.c_str()), 62);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{4}));
    EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(PapDirectTest, AdpcmFilesHoldTheBlocksTheirHeaderNames)
{
    // The header names the block size and the samples a block holds; a
    // reader walks the data by them, so every block must begin where the
    // header says, with the sample it says (a block's first sample is kept
    // exactly).
    sysvset(SPCH_PCMFMT, "adpcm");
    const int count = 6000;
    std::vector<float> speech(count);
    for (int k = 0; k < count; ++k)
        speech[static_cast<size_t>(k)] = seriesSample(static_cast<uint32_t>(k));
    auto le16 = [](const std::string& b, size_t at) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(b.data()) + at;
        return static_cast<uint32_t>(u[0] | u[1] << 8);
    };
    for (int rate : {8000, 16000, 22050}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(open("pcm;audfault.so",
                       "sample_rate " + std::to_string(rate) + "\nendpointed_audio yes\n"),
                  0);
        std::string path = files_.file("rate" + std::to_string(rate) + ".wav");
        ASSERT_EQ(start(path.c_str()), 0);
        PapSaveEngineAudio(&audio_, speech.data(), count, 1);
        EXPECT_EQ(audio_.Stop_Processing(), 0);
        std::string bytes = kado_test::read_file(path);
        ASSERT_GE(bytes.size(), 60u);
        const uint32_t align = le16(bytes, 32);
        const uint32_t per_block = le16(bytes, 38);
        const uint32_t data = le16(bytes, 56) | le16(bytes, 58) << 16;
        ASSERT_GT(align, 4u);
        EXPECT_EQ(per_block, 1 + 2 * (align - 4));
        EXPECT_EQ(data % align, 0u);
        ASSERT_LE(60 + data, bytes.size());
        for (uint32_t at = 0; at < data && at / align * per_block < count; at += align) {
            SCOPED_TRACE(at);
            EXPECT_EQ(static_cast<int16_t>(le16(bytes, 60 + at)),
                      seriesSample(at / align * per_block));
        }
        audio_.Close_Session();
    }
    sysvset(SPCH_PCMFMT, "");
}

TEST_F(PapDirectTest, AFailingTailWriteClosesTheFile)
{
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
    std::string path = files_.file("full.wav");
    ASSERT_EQ(start(path.c_str()), 0);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 46;
    auto old = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    capture();
    audio_.Stop_Processing();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);
    Captured out = capture();
    EXPECT_EQ(out.numbers(), (std::vector<int>{18}));
    EXPECT_EQ(pap_state(audio_).save_fd, -1);
}

// A start that the library or the engine refuses after the save file was
// opened saves nothing: the file it made goes again, a file that was at
// the name before stays, and the count of recordings is as it was.
TEST_F(PapDirectTest, ARefusedStartTakesAwayTheSaveFileItMade)
{
    struct Case {
        const char* what;
        const char* audio;
        const char* script;
        int answer;
        bool there_before;
    };
    const Case cases[] = {
        {"the engine refuses", "pcm;audfault.so", "mic_on 0\nendpointed_audio yes\n", 20, false},
        {"the library refuses", "pcm;audfault.so;;start_rc=9", "endpointed_audio yes\n", 9, false},
        {"the engine refuses, a file was there", "pcm;audfault.so",
         "mic_on 0\nendpointed_audio yes\n", 20, true},
        {"the library refuses, a file was there", "pcm;audfault.so;;start_rc=9",
         "endpointed_audio yes\n", 9, true},
    };
    const std::string path = files_.file("refused.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        if (c.there_before) kado_test::write_file(path, "an earlier utterance");
        ASSERT_EQ(open(c.audio, c.script), 0);
        PapState& s = pap_state(audio_);
        const int recordings = s.utterance_count;
        EXPECT_EQ(start(path.c_str()), c.answer);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.there_before);
        EXPECT_EQ(s.save_fd, -1);
        EXPECT_EQ(s.pcm_state, PCM_IDLE);
        EXPECT_EQ(s.utterance_count, recordings);
        audio_.Close_Session();
    }
}

// A save file whose first header the disk refuses (here the file size
// limit) refuses the microphone with a write error before the library
// records or the engine listens: nothing is left open, and the next
// microphone-on records.
TEST_F(PapDirectTest, AHeaderTheDiskRefusesRefusesTheMicrophone)
{
    for (const char* format : {"", "adpcm", "16bit"}) {
        SCOPED_TRACE(format);
        sysvset(SPCH_PCMFMT, format);
        ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
        unlink(fault_log_.c_str());
        unlink(bridge_log_.c_str());
        std::string path = files_.file(std::string("refused") + format + ".wav");
        capture();
        {
            kado_test::FileSizeLimit bound(0);
            ASSERT_TRUE(bound.set());
            EXPECT_EQ(start(path.c_str()), 63);
        }
        // The file this start made goes again.
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        EXPECT_EQ(capture().numbers(), (std::vector<int>{18}));
        PapState& s = pap_state(audio_);
        EXPECT_EQ(s.save_fd, -1);
        EXPECT_EQ(s.pcm_state, PCM_IDLE);
        EXPECT_EQ(count(faultCalls(), "AudioStartRecording"), 0);
        EXPECT_EQ(count(bridgeCalls(), "Mic_On"), 0);
        EXPECT_EQ(start(path.c_str()), 0);
        EXPECT_EQ(s.pcm_state, PCM_RECORDING);
        EXPECT_GE(s.save_fd, 0);
        EXPECT_EQ(audio_.Stop_Processing(), 0);
        audio_.Close_Session();
    }
    sysvset(SPCH_PCMFMT, "");
}

// The save file is opened only as a plain file of its own name: a name in
// a folder that is missing, a pipe, a folder or a link found at the name
// refuse the microphone as a file that cannot be opened, and leave what
// was there (the file a link names above all) as it was; a folder reached
// through a link saves as any other.
TEST_F(PapDirectTest, ASaveNameThatIsNoPlainFileRefusesTheMicrophone)
{
    const std::string folder = files_.file("saves");
    mkdir(folder.c_str(), 0755);
    const std::string other = files_.file("other.wav");
    kado_test::write_file(other, "another utterance");
    ASSERT_EQ(mkfifo((folder + "/pipe.wav").c_str(), 0644), 0);
    mkdir((folder + "/folder.wav").c_str(), 0755);
    ASSERT_EQ(symlink(other.c_str(), (folder + "/link.wav").c_str()), 0);
    ASSERT_EQ(symlink(folder.c_str(), files_.file("linked").c_str()), 0);
    struct Case {
        std::string path;
        int answer;
    } cases[] = {
        {files_.file("missing") + "/u.wav", 62},
        {folder + "/pipe.wav", 62},
        {folder + "/folder.wav", 62},
        {folder + "/link.wav", 62},
        {files_.file("linked") + "/u.wav", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
        capture();
        EXPECT_EQ(start(c.path.c_str()), c.answer);
        PapState& s = pap_state(audio_);
        if (c.answer != 0) {
            EXPECT_EQ(capture().numbers(), (std::vector<int>{4}));
            EXPECT_EQ(s.save_fd, -1);
            EXPECT_EQ(s.pcm_state, PCM_IDLE);
        } else {
            EXPECT_EQ(audio_.Stop_Processing(), 0);
            EXPECT_EQ(kado_test::read_file(folder + "/u.wav").size(), 46u + 24u);
        }
        audio_.Close_Session();
    }
    EXPECT_EQ(kado_test::read_file(other), "another utterance");
    struct stat info;
    ASSERT_EQ(lstat((folder + "/pipe.wav").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_NE(access(files_.file("missing").c_str(), F_OK), 0);
}

// An utterance whose speech and silence change more often than the first
// block of label records holds has every change in its tail, in order; so
// has the next recording, which takes the blocks the first one added.
TEST_F(PapDirectTest, EverySpeechChangeOfALongUtteranceIsInTheTail)
{
    auto le32 = [](const std::string& b, size_t at) {
        uint32_t value;
        std::memcpy(&value, b.data() + at, 4);
        return value;
    };
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
    std::vector<float> samples(10, 1000.0f);
    for (uint32_t changes : {400u, 300u}) {
        SCOPED_TRACE(changes);
        std::string path = files_.file("changes" + std::to_string(changes) + ".wav");
        ASSERT_EQ(start(path.c_str()), 0);
        // Speech and silence by turns, 10 samples each: a mu-law file keeps
        // one byte a sample of speech and no silence, and the counted bytes
        // take both.
        for (uint32_t i = 0; i < changes; ++i)
            PapSaveEngineAudio(&audio_, samples.data(), 10, i % 2 == 0);
        EXPECT_EQ(audio_.Stop_Processing(), 0);
        std::string bytes = kado_test::read_file(path);
        const uint32_t data = le32(bytes, 42);
        ASSERT_EQ(data, 10 * ((changes + 1) / 2));
        const size_t tail = 46 + data;
        ASSERT_EQ(bytes.size(), tail + 24 + 52 * changes);
        ASSERT_EQ(bytes.substr(tail, 4), "cue ");
        ASSERT_EQ(le32(bytes, tail + 8), changes);
        const size_t labels = tail + 12 + 24 * changes + 12;
        for (uint32_t i = 0; i < changes; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(le32(bytes, tail + 12 + 24 * i + 4), 10 * ((i + 1) / 2));
            EXPECT_EQ(le32(bytes, labels + 28 * i + 8), i);
            EXPECT_STREQ(bytes.c_str() + labels + 28 * i + 12, std::to_string(20 * i).c_str());
        }
    }
}

// The save counters are 32-bit: an utterance whose speech would carry the
// linear bytes saved past their bound keeps what was saved before it, whole
// and named as it is by its header, its tail and the diagnostic figures,
// rather than counts that stopped while the data went on.  The long speech
// before is stood in for by moving the counters and the file's end (a
// sparse file) to just below the bound.
TEST_F(PapDirectTest, SpeechPastTheBoundOfTheSaveCountersIsNotSaved)
{
    raise(LOG_RECO, 2);
    struct Format {
        const char* name;
        int header;
        int64_t source;  // linear bytes of a block
        int64_t dest;    // stored bytes of a block
    };
    auto le32 = [](const uint8_t* at) {
        uint32_t value;
        std::memcpy(&value, at, 4);
        return value;
    };
    for (Format f : {Format{"", 46, 512, 256}, Format{"adpcm", 60, 1010, 256},
                     Format{"16bit", 16, 256, 256}}) {
        SCOPED_TRACE(f.name);
        sysvset(SPCH_PCMFMT, f.name);
        ASSERT_EQ(open("pcm;audfault.so", "sample_rate 16000\nendpointed_audio yes\n"), 0);
        std::string path = files_.file(std::string("bound") + f.name + ".wav");
        session_->last_audio_file = strdup(path.c_str());
        ASSERT_EQ(start(path.c_str()), 0);
        PapState& s = pap_state(audio_);
        ASSERT_EQ(s.source_block, f.source);
        std::vector<float> speech(700, 1000.0f);
        // One block of speech, then the jump in whole blocks to less than
        // 700 samples below the bound.
        PapSaveEngineAudio(&audio_, speech.data(), static_cast<int>(f.source / 2), 1);
        const int64_t linear = (INT32_MAX - 200) / f.source * f.source;
        const int64_t stored = linear / f.source * f.dest;
        ASSERT_EQ(ftruncate(s.save_fd, f.header + stored), 0);
        ASSERT_EQ(lseek(s.save_fd, 0, SEEK_END), f.header + stored);
        s.linear_bytes = s.counted_bytes = static_cast<int32_t>(linear);
        s.stored_bytes = static_cast<int32_t>(stored);
        s.samples_saved = static_cast<int32_t>(linear / 2);
        // 1400 bytes of speech that do not fit, silence, and more speech.
        capture();
        PapSaveEngineAudio(&audio_, speech.data(), 700, 1);
        PapSaveEngineAudio(&audio_, speech.data(), 10, 0);
        PapSaveEngineAudio(&audio_, speech.data(), 10, 1);
        EXPECT_EQ(capture().numbers(), (std::vector<int>{18}));
        EXPECT_EQ(audio_.Stop_Processing(), 0);

        // The file holds the samples it had; its duration is theirs.
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_FLOAT_EQ(bridge_->endpointed_audio_ms, static_cast<float>(linear / 2 / 16.0));
        EXPECT_EQ(bridge_->endpointed_audio_bytes, static_cast<float>(info.st_size));
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        uint8_t head[60];
        ASSERT_EQ(pread(fd, head, sizeof(head), 0), 60);
        if (f.header == 16) {
            uint32_t count =
                static_cast<uint32_t>(head[8]) << 24 | head[9] << 16 | head[10] << 8 | head[11];
            EXPECT_EQ(count, linear / 2);
            EXPECT_EQ(16 + 2 * static_cast<int64_t>(count), info.st_size);
            close(fd);
            audio_.Close_Session();
            continue;
        }
        const uint32_t data = le32(head + f.header - 4);
        EXPECT_EQ(data, stored);
        EXPECT_EQ(le32(head + 4) + 8LL, info.st_size);
        if (f.header == 60) {
            EXPECT_EQ(le32(head + 48), linear / 2);  // the "fact" count
        }
        // The tail follows the data; its points lie in it, the end of the
        // speech where the data end.
        uint8_t tail[12 + 4 * 24];
        ASSERT_EQ(pread(fd, tail, sizeof(tail), f.header + data), (ssize_t)sizeof(tail));
        close(fd);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(tail), 4), "cue ");
        ASSERT_EQ(le32(tail + 8), 4u);
        const uint32_t bits = f.header == 46 ? 8 : 4;
        for (int p = 1; p < 4; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(le32(tail + 12 + 24 * p + 4), static_cast<uint64_t>(data) * 8 / bits);
        }
        audio_.Close_Session();
    }
    sysvset(SPCH_PCMFMT, "");
}

// A disk that fills while the speech is saved (here the file size limit,
// in the middle of the second of three segments, or after all the speech
// of one segment where the tail was to go) leaves a file that holds
// together: the header and the tail name the data that stayed, the tail
// fits within what the disk took, and the diagnostic figures are those of
// that file.  The failure is reported once.
TEST_F(PapDirectTest, ADiskThatFillsWhileSpeechIsSavedLeavesAWholeFile)
{
    raise(LOG_RECO, 2);
    struct Format {
        const char* name;
        int header;
        int64_t stored;  // bytes of a segment of 1010 samples
        int segments;
        int64_t room;  // the bytes the disk takes after the header
    };
    auto le32 = [](const std::string& b, size_t at) {
        uint32_t value;
        std::memcpy(&value, b.data() + at, 4);
        return value;
    };
    std::vector<float> speech(1010, 1000.0f);
    const Format formats[] = {
        {"", 46, 1010, 3, 1515}, {"adpcm", 60, 512, 3, 768}, {"16bit", 16, 2020, 3, 3030},
        {"", 46, 1010, 1, 1060}, {"adpcm", 60, 512, 1, 562},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(std::string(f.name) + (f.segments == 1 ? " at the tail" : " in the speech"));
        sysvset(SPCH_PCMFMT, f.name);
        ASSERT_EQ(open("pcm;audfault.so", "sample_rate 16000\nendpointed_audio yes\n"), 0);
        std::string path = files_.file(std::string("full") + f.name + ".wav");
        session_->last_audio_file = strdup(path.c_str());
        ASSERT_EQ(start(path.c_str()), 0);
        const int64_t limit = f.header + f.room;
        capture();
        {
            kado_test::FileSizeLimit bound(static_cast<rlim_t>(limit));
            ASSERT_TRUE(bound.set());
            for (int segment = 0; segment < f.segments; ++segment) {
                PapSaveEngineAudio(&audio_, speech.data(), 1010, 1);
                PapSaveEngineAudio(&audio_, speech.data(), 10, 0);
            }
            EXPECT_EQ(audio_.Stop_Processing(), 0);
        }
        EXPECT_EQ(capture().numbers(), (std::vector<int>{18}));
        std::string bytes = kado_test::read_file(path);
        ASSERT_LE(static_cast<int64_t>(bytes.size()), limit);
        ASSERT_GE(bytes.size(), static_cast<size_t>(f.header));
        EXPECT_EQ(bridge_->endpointed_audio_bytes, static_cast<float>(bytes.size()));
        int64_t samples;
        if (f.header == 16) {
            const unsigned char* u = reinterpret_cast<const unsigned char*>(bytes.data());
            samples = static_cast<int64_t>(u[8]) << 24 | u[9] << 16 | u[10] << 8 | u[11];
            EXPECT_EQ(16 + 2 * samples, static_cast<int64_t>(bytes.size()));
        } else {
            const uint32_t data = le32(bytes, f.header - 4);
            EXPECT_EQ(le32(bytes, 4) + 8, bytes.size());
            const size_t tail = f.header + data;
            ASSERT_GE(bytes.size(), tail + 12);
            ASSERT_EQ(bytes.substr(tail, 4), "cue ");
            const uint32_t points = le32(bytes, tail + 8);
            EXPECT_EQ(bytes.size(), tail + 24 + 52 * points);
            ASSERT_GE(bytes.size(), tail + 12 + 24 * points);
            const uint32_t bits = f.header == 46 ? 8 : 4;
            for (uint32_t p = 0; p < points; ++p)
                EXPECT_LE(le32(bytes, tail + 12 + 24 * p + 4), data * 8 / bits) << p;
            samples = f.header == 46 ? data : data / 256 * 505;
            if (f.header == 60) {
                EXPECT_EQ(data % 256, 0u);
                EXPECT_EQ(le32(bytes, 48), samples);  // the "fact" count
            }
        }
        EXPECT_GT(samples, 0);
        EXPECT_FLOAT_EQ(bridge_->endpointed_audio_ms, static_cast<float>(samples / 16.0));
        audio_.Close_Session();
    }
    sysvset(SPCH_PCMFMT, "");
}

// The blocks of label records a long utterance added stay for the next
// recordings and are freed at every 256th, which starts from the first
// block alone and grows again as its utterance needs.
TEST_F(PapDirectTest, TheLabelRecordsGoBackToTheirFirstBlockEvery256thRecording)
{
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
    PapState& s = pap_state(audio_);
    std::vector<float> samples(10, 1000.0f);
    auto changes = [&](int count) {
        for (int i = 0; i < count; ++i)
            PapSaveEngineAudio(&audio_, samples.data(), 10, i % 2 == 0);
    };
    std::string path = files_.file("trim.wav");
    for (int n = 1; n <= 256; ++n) {
        ASSERT_EQ(start(path.c_str()), 0);
        ASSERT_EQ(s.pool.Blocks(), n == 1 || n == 256 ? 1 : 3) << "recording " << n;
        if (n == 1 || n == 256) changes(400);
        EXPECT_EQ(audio_.Stop_Processing(), 0);
    }
    EXPECT_EQ(s.pool.Blocks(), 3);
    // The last recording's tail holds all its changes.
    auto le32 = [](const std::string& b, size_t at) {
        uint32_t value;
        std::memcpy(&value, b.data() + at, 4);
        return value;
    };
    std::string bytes = kado_test::read_file(path);
    const uint32_t data = le32(bytes, 42);
    ASSERT_GE(bytes.size(), 46 + data + 12);
    EXPECT_EQ(le32(bytes, 46 + data + 8), 400u);
}

// A failed pass ends the reduced-CPU mode a client holds: the engine-state
// group hears the full CPU back and the audio side's item 31 is 0 again for
// the next client.
TEST_F(PapDirectTest, AFailedPassEndsTheReducedCpuMode)
{
    listen(16);
    ASSERT_EQ(open("pcm;audfault.so;;script=" + script("0 320 512\n")), 0);
    microphoneOn();
    wsi_clients.client[0].appid = kAppId;
    wsi_clients.client[0].slot = line_.slot;
    ASSERT_EQ(audio_.Set(31, 3), 0);
    wsi_clients.reduced_cpu_appid = kAppId;
    ASSERT_EQ(start(), 0);
    sent();
    EXPECT_EQ(audio_.Process_Audio(), 23);
    EXPECT_EQ(audio_.Process_Errors(), 0);
    EXPECT_EQ(wsi_clients.reduced_cpu_appid, 0);
    int value = -1;
    EXPECT_EQ(audio_.Query(31, &value), 0);
    EXPECT_EQ(value, 0);
    std::vector<int> reports, states;
    for (const Sent& m : sent()) {
        if (m.type == SM_REPORT_ENGINE_ERROR) reports.push_back(m.rc);
        if (m.type == SM_ENGINE_STATE) states.push_back(m.body(SmEngineState::ENGINE_STATE));
    }
    EXPECT_EQ(reports, (std::vector<int>{23}));
    EXPECT_EQ(states, (std::vector<int>{SM_STATE_FULL_CPU}));
    wsi_clients.reduced_cpu_appid = 0;
}

// A recording that a failed pass ends mid-utterance leaves its save file
// finished (the header names the data saved, the tail follows it) and
// closed, whatever failed; the next recording starts and saves afresh.
TEST_F(PapDirectTest, AFailedPassFinishesTheSaveFileAndTheNextRecordingStarts)
{
    const FailedPass cases[] = {
        {"library error", "6 0 0\n", "", 6},
        {"engine refuses", "0 320 0\n", "load_pcm 1 0\n", 217},
        {"over the buffer", "0 40000 0\n", "", 14},
        {"early speech", "0 320 512\n", "", 23},
    };
    std::vector<float> speech(700, 1000.0f);
    auto le32 = [](const std::string& b, size_t at) {
        uint32_t value;
        std::memcpy(&value, b.data() + at, 4);
        return value;
    };
    for (const FailedPass& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            open("pcm;audfault.so;;script=" + script(c.reads), c.bridge + "endpointed_audio yes\n"),
            0);
        microphoneOn();
        std::string path = files_.file(std::string("failed ") + c.name + ".wav");
        ASSERT_EQ(start(path.c_str()), 0);
        PapSaveEngineAudio(&audio_, speech.data(), 700, 1);
        EXPECT_EQ(audio_.Process_Audio(), c.answer);
        audio_.Process_Errors();
        EXPECT_EQ(pap_state(audio_).save_fd, -1);
        std::string bytes = kado_test::read_file(path);
        ASSERT_GE(bytes.size(), 46u);
        const uint32_t data = le32(bytes, 42);
        EXPECT_EQ(data, 700u);  // a mu-law byte a sample
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        ASSERT_GE(bytes.size(), 46u + data + 24);
        EXPECT_EQ(bytes.substr(46 + data, 4), "cue ");

        // The next recording.
        std::string next = files_.file(std::string("next ") + c.name + ".wav");
        microphoneOn();
        ASSERT_EQ(start(next.c_str()), 0);
        EXPECT_EQ(pap_state(audio_).pcm_state, PCM_RECORDING);
        PapSaveEngineAudio(&audio_, speech.data(), 100, 1);
        audio_.Stop_Processing();
        EXPECT_EQ(le32(kado_test::read_file(next), 42), 100u);
        audio_.Close_Session();
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
    }
}

// A pass that fails while the speaker speaks ends the speech with the
// recording, as a stop does: the next recording, whichever client makes it,
// reports its own start of speech, and its end at the stop.
TEST_F(PapDirectTest, AFailedPassInSpeechLeavesTheNextRecordingItsSpeechStates)
{
    const FailedPass cases[] = {
        {"library error", "6 0 0\n", "", 6},
        {"early speech", "0 320 512\n", "", 23},
        // The engine's refusal stops the recording once, and its speech.
        {"engine refuses", "0 320 0\n", "load_pcm 1 0\n", 217},
    };
    for (const FailedPass& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(open("pcm;audfault.so;;script=" + script(c.reads), c.bridge), 0);
        listen(SM_NOTIFY_ENGINE_STATE);
        auto states = [this] {
            std::vector<int> out;
            for (const Sent& m : sent())
                if (m.type == SM_ENGINE_STATE) out.push_back(m.body(SmEngineState::ENGINE_STATE));
            return out;
        };
        microphoneOn();
        ASSERT_EQ(start(), 0);
        ASSERT_TRUE(serverReports);
        serverReports->speech_state(SM_STATE_SPEECH, 10);
        EXPECT_EQ(audio_.Process_Audio(), c.answer);
        audio_.Process_Errors();
        EXPECT_EQ(states(),
                  (std::vector<int>{SM_STATE_SPEECH, SM_STATE_SPEECH_ARRIVED, SM_STATE_NO_SPEECH}));

        microphoneOn();
        ASSERT_EQ(start(nullptr, 2), 0);
        serverReports->speech_state(SM_STATE_SPEECH, 20);
        EXPECT_EQ(states(), std::vector<int>{SM_STATE_SPEECH});
        audio_.Stop_Processing();
        EXPECT_EQ(states(), std::vector<int>{SM_STATE_NO_SPEECH});
        audio_.Close_Session();
        Remove_Client_From_Notify(kAppId);
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
        wsi_parms.speech_state = SM_STATE_SPEECH_PENDING;
        wsi_parms.speech_start_pending = SM_STATE_SPEECH_PENDING;
        wsi_parms.last_speech_event = SM_STATE_NO_SPEECH;
    }
}

// A read of the library at, one below and one above the buffer's size: the
// buffer's size is taken whole (an odd count too), one byte more is refused
// before anything reaches the engine; the next recording reads and counts
// only its own audio.
TEST_F(PapDirectTest, ReadsAtTheBufferBoundAndTheRecordingAfterThem)
{
    struct Case {
        const char* name;
        std::string options;
        int over;  // bytes reported beyond the buffer's size
        int answer;
        std::vector<int> loads;
        std::vector<int> messages;
    };
    const std::vector<int> full(188, 160);  // 188 packets of 160 behind 26-byte headers
    const std::vector<Case> cases = {
        {"one below, odd", "", -1, 0, {30079}, {}},
        {"at the bound", "", 0, 0, {30080}, {}},
        {"one above", "", 1, 14, {}, {74}},
        {"headers, at the bound", "packet=160,byte_order=2,", 0, 0, full, {}},
        {"headers, one above", "packet=160,byte_order=2,", 1, 14, {}, {74}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int buffer = c.options.empty() ? 30080 : 186 * 188;
        // A read taken is followed by the stop's last read (nothing).
        std::string reads = "0 " + std::to_string(buffer + c.over) + " 0\n" +
                            (c.answer == 0 ? "0 0 0\n" : "") + "0 320 0\n";
        ASSERT_EQ(open("pcm;audfault.so;;" + c.options + "script=" + script(reads)), 0);
        ASSERT_EQ(pap_state(audio_).buffer_size, buffer);
        microphoneOn();
        ASSERT_EQ(start(), 0);
        unlink(bridge_log_.c_str());
        capture();
        EXPECT_EQ(audio_.Process_Audio(), c.answer);
        audio_.Process_Errors();
        EXPECT_EQ(loads(), c.loads);
        EXPECT_EQ(capture().numbers(), c.messages);
        if (c.answer != 0) {
            EXPECT_EQ(pap_state(audio_).pcm_state, PCM_IDLE);
            EXPECT_EQ(count(bridgeCalls(), "Mic_Off"), 1);
        } else {
            audio_.Stop_Processing();
        }

        // The next recording of the session reads its own packet alone.
        unlink(bridge_log_.c_str());
        microphoneOn();
        ASSERT_EQ(start(nullptr, 2), 0);
        EXPECT_EQ(audio_.Process_Audio(), 0);
        EXPECT_EQ(pap_state(audio_).last_error, 0);
        if (c.options.empty()) {
            EXPECT_EQ(loads(), std::vector<int>{320});
            EXPECT_EQ(pap_state(audio_).utterance_data.audio_bytes, 320);
        }
        audio_.Stop_Processing();
        audio_.Close_Session();
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
    }
}

// The session closes while a recording runs (the library goes with it):
// the source is disconnected and the library destroyed, the recording's
// file is finished with what was saved of it; the next session records
// and saves anew.
TEST_F(PapDirectTest, ASessionClosedDuringARecordingFinishesItsFile)
{
    auto data = [](const std::string& path) {
        const std::string bytes = kado_test::read_file(path);
        const size_t at = 42;  // the data chunk's size in a mu-law file
        uint32_t value = 0;
        if (bytes.size() >= at + 4) std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    std::vector<float> speech(200, 1000.0f);
    ASSERT_EQ(open("pcm;audfault.so;;fd=never", "endpointed_audio yes\n"), 0);
    const std::string first = files_.file("closed during.wav");
    ASSERT_EQ(start(first.c_str()), 0);
    PapSaveEngineAudio(&audio_, speech.data(), 200, 1);
    unlink(fault_log_.c_str());
    EXPECT_EQ(audio_.Close_Session(), 0);
    EXPECT_EQ(faultCalls(), (std::vector<std::string>{"AudioDisconnect", "AudioDestroy"}));
    PapState& s = pap_state(audio_);
    EXPECT_EQ(s.pcm_state, PCM_IDLE);
    EXPECT_EQ(s.ap_state, AP_IDLE);
    EXPECT_EQ(s.loaded, 0);
    EXPECT_EQ(s.save_fd, -1);
    EXPECT_EQ(data(first), 200u);
    // What the engine hands on after the close is saved nowhere.
    PapSaveEngineAudio(&audio_, speech.data(), 50, 1);
    EXPECT_EQ(data(first), 200u);
    EXPECT_EQ(audio_.Start_Processing("1~a1~0", nullptr, nullptr, nullptr, 0, 2, nullptr),
              SM_RC_BAD_AUDIO);

    ASSERT_EQ(open("pcm;audfault.so;;fd=never", "endpointed_audio yes\n"), 0);
    const std::string next = files_.file("after the close.wav");
    ASSERT_EQ(start(next.c_str(), 2), 0);
    PapSaveEngineAudio(&audio_, speech.data(), 100, 1);
    EXPECT_EQ(audio_.Stop_Processing(), 0);
    EXPECT_EQ(data(next), 100u);
    EXPECT_EQ(data(first), 200u);
}

// A further session that shares the connected source (a language loaded
// by another client) changes nothing: the reduced-CPU mode a client holds
// is still answered; a session opened anew starts without it.
TEST_F(PapDirectTest, ASharedSessionKeepsTheReducedCpuModeInForce)
{
    ASSERT_EQ(open("pcm;audfault.so"), 0);
    ASSERT_EQ(audio_.Set(SM_REDUCED_CPU_MODE, 4), 0);
    EXPECT_EQ(open("pcm;audfault.so"), SM_RC_AUDIO_IN_USE);
    int value = -1;
    EXPECT_EQ(audio_.Query(SM_REDUCED_CPU_MODE, &value), 0);
    EXPECT_EQ(value, 4);
    audio_.Close_Session();
    ASSERT_EQ(open("pcm;audfault.so"), 0);
    EXPECT_EQ(audio_.Query(SM_REDUCED_CPU_MODE, &value), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(PapDirectTest, AnIdleRecordingClosesItsFileWithoutWriting)
{
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
    std::string path = files_.file("idle.wav");
    ASSERT_EQ(start(path.c_str()), 0);
    PapState& s = pap_state(audio_);
    int old_fd = s.save_fd;
    s.pcm_state = PCM_IDLE;
    EXPECT_EQ(audio_.Stop_Saving(), 0);
    EXPECT_EQ(s.save_fd, -1);
    // Another file takes the descriptor over; nothing reaches it.
    std::string other = files_.file("other.bin");
    int fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(fd, old_fd);
    EXPECT_EQ(audio_.Stop_Saving(), 0);
    EXPECT_EQ(kado_test::read_file(other).size(), 0u);
    EXPECT_EQ(kado_test::read_file(path).size(), 46u);
    close(fd);
}

TEST_F(PapDirectTest, DiagnosticCopyIsMadeWithoutAShell)
{
    raise(LOG_RECO, 2);
    for (std::string folder : {std::string("audit"), std::string("'; touch x; '")}) {
        SCOPED_TRACE(folder);
        std::string audit = files_.file(folder);
        mkdir(audit.c_str(), 0755);
        ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
        Session* session = session_.get();
        session->audit_dir = strdup(audit.c_str());
        std::string copy = audit + "/utt1.wav";
        session->last_audio_file = strdup(copy.c_str());
        std::string path = files_.file("saved.wav");
        ASSERT_EQ(start(path.c_str()), 0);
        // Audio as the save call-back leaves it.
        PapState& s = pap_state(audio_);
        std::string data(200, 'a');
        ASSERT_EQ(write(s.save_fd, data.data(), data.size()), 200);
        s.stored_bytes = 200;
        s.linear_bytes = 400;
        s.counted_bytes = 400;
        chmod(path.c_str(), 0640);
        audio_.Stop_Processing();
        std::string saved = kado_test::read_file(path);
        EXPECT_EQ(kado_test::read_file(copy), saved);
        struct stat a, b;
        ASSERT_EQ(stat(path.c_str(), &a), 0);
        ASSERT_EQ(stat(copy.c_str(), &b), 0);
        EXPECT_EQ(a.st_mode, b.st_mode);
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
        EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
        EXPECT_EQ(bridge_->endpointed_audio_bytes, static_cast<float>(saved.size()));
        EXPECT_FLOAT_EQ(bridge_->endpointed_audio_ms, 200 * 2 / 2 * 1000.0f / 8000);
        EXPECT_NE(access("x", F_OK), 0);
        EXPECT_NE(access(files_.file("x").c_str(), F_OK), 0);
        audio_.Close_Session();
    }
    // A name that leaves the audit directory gets no copy.
    std::string audit = files_.file("audit");
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
    session_->audit_dir = strdup(audit.c_str());
    std::string escape = audit + "/../escape.wav";
    session_->last_audio_file = strdup(escape.c_str());
    ASSERT_EQ(start(files_.file("saved2.wav").c_str()), 0);
    pap_state(audio_).stored_bytes = 10;
    audio_.Stop_Processing();
    EXPECT_NE(access(files_.file("escape.wav").c_str(), F_OK), 0);
}

// The utterance's name in the audit folder may name the saved file itself
// in another spelling (the folder given with a trailing slash, a "." or a
// link): the saved file is kept and reported as it is, not removed as a
// stale copy before it is copied onto itself; so is the file of an
// utterance without speech.
TEST_F(PapDirectTest, ADiagnosticNameOfTheSavedFileKeepsIt)
{
    raise(LOG_RECO, 2);
    std::string audit = files_.file("audit");
    mkdir(audit.c_str(), 0755);
    std::string linked = files_.file("linked");
    ASSERT_EQ(symlink(audit.c_str(), linked.c_str()), 0);
    int n = 0;
    for (std::string spelled : {audit + "//", audit + "/./", linked + "/"}) {
        for (int stored : {200, 0}) {
            SCOPED_TRACE(spelled + " " + std::to_string(stored));
            ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
            std::string leaf = "utt" + std::to_string(++n) + ".wav";
            std::string path = audit + "/" + leaf;
            session_->audit_dir = strdup(spelled.c_str());
            session_->last_audio_file = strdup((spelled + leaf).c_str());
            ASSERT_EQ(start(path.c_str()), 0);
            PapState& s = pap_state(audio_);
            std::string data(static_cast<size_t>(stored), 'a');
            ASSERT_EQ(write(s.save_fd, data.data(), data.size()), stored);
            s.stored_bytes = stored;
            s.linear_bytes = s.counted_bytes = 2 * stored;
            audio_.Stop_Processing();
            std::string saved = kado_test::read_file(path);
            EXPECT_EQ(saved.size(), 46u + stored + 24) << "the saved file is gone";
            if (stored != 0) {
                EXPECT_STREQ(session_->last_audio_file, (spelled + leaf).c_str());
                EXPECT_EQ(bridge_->endpointed_audio_bytes, static_cast<float>(saved.size()));
            }
            audio_.Close_Session();
        }
    }
}

// A diagnostic copy that cannot be written whole (here the file size limit
// stops it, the saved raw file being finished in place below the limit) is
// not left behind or reported as the utterance's audio.
TEST_F(PapDirectTest, AnUnfinishedDiagnosticCopyIsNotReported)
{
    raise(LOG_RECO, 2);
    sysvset(SPCH_PCMFMT, "16bit");
    std::string audit = files_.file("audit");
    mkdir(audit.c_str(), 0755);
    ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
    session_->audit_dir = strdup(audit.c_str());
    std::string copy = audit + "/utt1.pcm";
    session_->last_audio_file = strdup(copy.c_str());
    std::string path = files_.file("saved.pcm");
    ASSERT_EQ(start(path.c_str()), 0);
    PapState& s = pap_state(audio_);
    std::string data(400, 'a');
    ASSERT_EQ(write(s.save_fd, data.data(), data.size()), 400);
    s.stored_bytes = s.linear_bytes = s.counted_bytes = 400;
    s.samples_saved = 200;
    bridge_->endpointed_audio_bytes = -1;
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    auto old = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    audio_.Stop_Processing();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);
    sysvset(SPCH_PCMFMT, "");
    // The saved file itself is whole.
    EXPECT_EQ(kado_test::read_file(path).size(), 416u);
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << kado_test::read_file(copy).size();
    EXPECT_STREQ(session_->last_audio_file, "(null)");
    EXPECT_NE(bridge_->endpointed_audio_bytes, 100.0f);
}

// A saved file whose finish failed (here the file size limit takes neither
// the tail of a WAV file nor the whole header of a raw one) is not reported
// as the utterance's audio either, neither under its own name nor as a copy,
// nor with the figures of the utterance before.
TEST_F(PapDirectTest, AFileWhoseFinishFailedIsNotReported)
{
    raise(LOG_RECO, 2);
    std::string audit = files_.file("audit");
    mkdir(audit.c_str(), 0755);
    struct Format {
        const char* format;
        rlim_t limit;
    };
    for (Format f : {Format{"", 46}, Format{"16bit", 8}})
        for (bool copied : {false, true}) {
            SCOPED_TRACE(std::string(f.format) +
                         (copied ? " a copy in the audit folder" : " the saved file itself"));
            sysvset(SPCH_PCMFMT, f.format);
            ASSERT_EQ(open("pcm;audfault.so", "endpointed_audio yes\n"), 0);
            std::string path =
                files_.file(std::string(f.format) + (copied ? "saved.wav" : "own.wav"));
            std::string name = copied ? audit + "/utt1.wav" : path;
            // What an earlier utterance of the same name left.
            if (copied) kado_test::write_file(name, "an earlier utterance");
            session_->audit_dir = strdup(audit.c_str());
            session_->last_audio_file = strdup(name.c_str());
            bridge_->endpointed_audio_ms = 5678;
            bridge_->endpointed_audio_bytes = 1234;
            ASSERT_EQ(start(path.c_str()), 0);
            capture();
            {
                kado_test::FileSizeLimit bound(f.limit);
                ASSERT_TRUE(bound.set());
                audio_.Stop_Processing();
            }
            EXPECT_EQ(capture().numbers(), (std::vector<int>{18}));
            EXPECT_EQ(pap_state(audio_).save_fd, -1);
            EXPECT_STREQ(session_->last_audio_file, "(null)");
            EXPECT_EQ(bridge_->endpointed_audio_ms, 0.0f);
            EXPECT_EQ(bridge_->endpointed_audio_bytes, 0.0f);
            audio_.Close_Session();
        }
    sysvset(SPCH_PCMFMT, "");
}

TEST_F(PapDirectTest, DummyModeReplaysOnlyWhatTheImageHolds)
{
    // Stored messages of 116 bytes: the vocabulary name at the offset in
    // the word at byte 52.
    auto stored = [](uint32_t length, uint32_t link, const char* vocab) {
        std::string m(116, '\0');  // whatever its length word says
        std::memcpy(&m[4], &length, 4);
        std::memcpy(&m[36], &link, 4);
        uint32_t at = 100;
        std::memcpy(&m[52], &at, 4);
        std::strncpy(&m[100], vocab, 15);
        return m;
    };
    auto find = [](const std::string& image, const char* vocab) {
        return PapFindDummyResult(reinterpret_cast<const unsigned char*>(image.data()),
                                  static_cast<long long>(image.size()), vocab);
    };
    std::string first = stored(116, 1, "alpha");
    std::string second = stored(116, 1, "beta");
    EXPECT_EQ(find(first + second, "beta"), 116);
    EXPECT_EQ(find(first + second, "alpha"), 0);
    EXPECT_EQ(find(first + second, "gamma"), -1);
    EXPECT_EQ(find(stored(116, 0, "x") + second, "beta"), 0);      // the first replayed
    EXPECT_EQ(find(first + stored(0, 1, "beta"), "beta"), -1);     // length 0
    EXPECT_EQ(find(first + stored(4000, 1, "beta"), "beta"), -1);  // past the end
    EXPECT_EQ(find(first.substr(0, 100), "alpha"), -1);

    // In the service pass: no result for the vocabulary, nothing sent.
    raise(LOG_ENG, 1);
    std::string image = first + second;
    wsi_parms.dummy_image = new SharedFileImage(static_cast<int>(image.size()), image.data());
    wsi_parms.services |= WSI_SERVICE_DUMMY;
    ASSERT_EQ(open("pcm;audfault.so;;script=" + script("0 320 1\n")), 0);
    std::snprintf(wsi_current.dummy_vocab, sizeof(wsi_current.dummy_vocab), "%s", "gamma");
    ASSERT_EQ(start(), 0);
    sent();
    capture();
    EXPECT_EQ(audio_.Process_Audio(), 0);
    EXPECT_TRUE(capture().has_line("In dummy mode and can't find dummy results for vocabulary"));
    EXPECT_TRUE(sent().empty());
    delete wsi_parms.dummy_image;
    wsi_parms.dummy_image = nullptr;
}

}  // namespace

// The audio session of a recognizer's initialisation, against the server
// core in a process of its own over loopback TCP: the engine's executable
// directory holds the fault library as "audlinux.so" and the other test
// libraries, whose calls join the bridge's call log.
namespace {

using reco_test::InitRequest;
using reco_test::RawClient;

class AudioSessionTest : public reco_test::RecoServerTest {
protected:
    void SetUp() override
    {
        RecoServerTest::SetUp();
        std::string bin = dir_.file("bin");
        for (const char* name : {"audfault_nostop.so", "audfault_min.so"})
            kado_test::write_file(
                bin + "/" + name,
                kado_test::read_file(kado_test::binary_path("audio_library/") + name));
        kado_test::write_file(dir_.file("evil.so"), kado_test::read_file(bin + "/audlinux.so"));
    }
    int connects() const
    {
        int n = 0;
        for (const std::string& line : calls())
            if (line.rfind("AudioConnect", 0) == 0) ++n;
        return n;
    }
};

TEST_F(AudioSessionTest, InitialisationOpensTheAudioSessionAndDetachClosesIt)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest request;
    request.audio = "pcm;audlinux.so;;packet=160";
    ASSERT_EQ(initRecognizer(*a, request), 0);
    EXPECT_TRUE(called("AudioConnect packet=160 8000 0"));
    EXPECT_EQ(connects(), 1);
    ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(a->closed_by_server());
    EXPECT_TRUE(called("AudioDisconnect"));
    EXPECT_TRUE(called("AudioDestroy"));
}

TEST_F(AudioSessionTest, LibrariesThatCannotServeRefuseTheInitialisation)
{
    struct Case {
        const char* audio;
        int rc;
        bool connected;  // the library was reached
    };
    std::vector<Case> cases = {
        {"pcm;../evil.so", 10, false},    {"pcm;audfault_nostop.so", 10, false},
        {"pcm;missing.so", 10, false},    {"pcm;audlinux.so;;connect_rc=7", 10, true},
        {"pcm;audfault_min.so", 0, true},
    };
    startEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio);
        unlink(callLog().c_str());
        std::unique_ptr<RawClient> a = client(0x101);
        InitRequest request;
        request.audio = c.audio;
        EXPECT_EQ(initRecognizer(*a, request), c.rc);
        EXPECT_EQ(connects(), c.connected ? 1 : 0);
        if (c.rc != 0) {
            EXPECT_FALSE(userLocked("u1"));
            // Nor is the session directory of the refused client left.
            EXPECT_FALSE(exists(run_dir() + "/u1"));
        }
        ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
        EXPECT_TRUE(a->closed_by_server());
    }
}

}  // namespace
