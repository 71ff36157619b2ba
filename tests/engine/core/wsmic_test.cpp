// Microphone requests in-process: the real audio controller over the fault
// library, a recognition client holding the focus whose line receives the
// replies and the microphone-state notifications.
#include "wsmic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../audio_fixture.h"
#include "focus.h"
#include "session.h"
#include "shared_file_image.h"
#include "smlayout.h"
#include "smmsg.h"
#include "wsclient.h"
#include "wsconfig.h"
#include "wsi.h"

namespace {
namespace wsmic_test {

struct MessageDeleter {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using Request = std::unique_ptr<_SPCH_MSG, MessageDeleter>;

class MicTest : public AudioTest {
public:
    void closeDecoder() { session_->decoder_closed = 1; }

protected:
    void SetUp() override
    {
        AudioTest::SetUp();
        WSI_Client& client = wsi_clients.client[0];
        client.in_use = 1;
        client.appid = kAppId;
        client.slot = line_.slot;
        client.mode = 1;
        client.connection = nullptr;  // not one an earlier client of the slot left
        wsi_clients.focus_appid = kAppId;
        wsi_current.current_appid = kAppId;
        resetCounters();
    }
    // The client record, the focus and the session as SetUp left them.
    void restore()
    {
        WSI_Client& client = wsi_clients.client[0];
        client.in_use = 1;
        client.mode = 1;
        wsi_clients.focus_appid = kAppId;
        session_->decoder_closed = 0;
    }
    void TearDown() override
    {
        wsi_clients.focus_appid = 0;
        focus_switch_pending = 0;
        wsi_current.current_appid = 0;
        resetCounters();
        AudioTest::TearDown();
    }
    static void resetCounters()
    {
        wsi_current.utterance_number = 0;
        wsi_current.utterance_number_set = 0;
        wsi_current.pending_decodes = 0;
        wsi_current.decoding_active = 0;
        wsi_status.mic_state = 0;
    }
    // Client B, attached at the connection slot of `line` under the next
    // application id.
    static WSI_Client& attachBystander(const reply_test::ClientLine& line)
    {
        WSI_Client& bystander = wsi_clients.client[1];
        bystander.in_use = 1;
        bystander.appid = kAppId + 1;
        bystander.slot = line.slot;
        bystander.mode = 1;
        bystander.connection = nullptr;
        return bystander;
    }
    // An audio session over the fault library; the decoder session is open.
    void openAudio(const std::string& options = "fd=never", const std::string& bridge = "")
    {
        ASSERT_EQ(open("pcm;audfault.so;;" + options, "mic_on 1\n" + bridge), 0);
        session_->decoder_closed = 0;
        listen(14);
    }
    static Request request(int type, int32_t appid = kAppId)
    {
        Request message(make_spch_msg_with_data_area(64));
        build_spch_msg_hdr(message.get(), nullptr, type, SPCH_MSG_DATA_START, 3);
        message->appid = appid;
        return message;
    }
    // The recognition log at level 2 into the test's folder, which keeps
    // each utterance's end-pointed audio there; put back as it was at the
    // end of the scope, also when an assertion ends the test early.
    class EndpointedAudio {
    public:
        explicit EndpointedAudio(MicTest& test) : saved_log_(text(sysvget(SPCH_LOG)))
        {
            sysvset(SPCH_LOG, test.files_.path().c_str());
            test.openAudio("fd=never", "endpointed_audio yes\n");
            LoggerP->Set_Log_Level(reco_, 2);
            test.session_->save_flags = 0;
        }
        ~EndpointedAudio()
        {
            LoggerP->Set_Log_Level(reco_, 0);
            sysvset(SPCH_LOG, saved_log_.c_str());
        }
        EndpointedAudio(const EndpointedAudio&) = delete;
        EndpointedAudio& operator=(const EndpointedAudio&) = delete;

    private:
        std::string saved_log_;
        const uint32_t reco_ = Logfile::StaticLogTypes[LOG_RECO].mask;
    };
    void micOn() { Mic_On(request(SM_MIC_ON).get()); }
    void micOff() { Mic_Off(request(SM_MIC_OFF).get()); }
    // The reply of type `type` among what the line received since the last
    // call: its rc, and its utterance number for SM_MIC_ON_REPLY; {-1, -1}
    // for none.  The microphone states notified go to `states`.
    std::pair<int, int> reply(int type, std::vector<int>* states = nullptr)
    {
        std::pair<int, int> out{-1, -1};
        for (const Sent& message : sent()) {
            if (message.type == type)
                out = {message.rc, type == SM_MIC_ON_REPLY ? message.body(SmMicOnReply::UTTNO) : 0};
            if (message.type == SM_MIC_STATE && states)
                states->push_back(message.body(SmMicState::MIC_STATE));
        }
        return out;
    }
};

TEST_F(MicTest, OnAndOffOfOneUtterance)
{
    openAudio();
    std::vector<int> states;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY, &states), std::make_pair(0, 1));
    EXPECT_EQ(states, std::vector<int>{0});
    EXPECT_EQ(wsi_status.mic_state, 2);
    EXPECT_EQ(wsi_current.pending_decodes, 1);
    EXPECT_EQ(wsi_current.decoding_active, 1);

    // A second microphone-on changes nothing.
    states.clear();
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY, &states), std::make_pair(4, 0));
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(wsi_current.utterance_number, 1);
    EXPECT_EQ(wsi_current.pending_decodes, 1);

    // The stop ends the utterance in the bridge, which completes it (the
    // client here has no connection, so no request id to be answered on).
    micOff();
    EXPECT_EQ(reply(SM_MIC_OFF_REPLY, &states).first, 0);
    EXPECT_EQ(states, std::vector<int>{1});
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(wsi_current.pending_decodes, 0);
    EXPECT_EQ(wsi_current.decoding_active, 0);

    micOff();
    EXPECT_EQ(reply(SM_MIC_OFF_REPLY).first, 5);

    // The next utterance takes the next number.
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 2));
    EXPECT_EQ(wsi_current.pending_decodes, 1);
}

TEST_F(MicTest, RefusedRequestsChangeNothing)
{
    struct Case {
        const char* what;
        void (*arrange)(MicTest&);
    };
    const Case cases[] = {
        {"not the focus holder", [](MicTest&) { wsi_clients.focus_appid = kAppId + 1; }},
        {"database client", [](MicTest&) { wsi_clients.client[0].mode = 0; }},
        {"no client record", [](MicTest&) { wsi_clients.client[0].in_use = 0; }},
        {"decoder closed", [](MicTest& test) { test.closeDecoder(); }},
    };
    openAudio();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(*this);
        std::vector<int> states;
        micOn();
        EXPECT_EQ(reply(SM_MIC_ON_REPLY, &states), std::make_pair(1, 0));
        EXPECT_EQ(wsi_status.mic_state, 0);
        EXPECT_EQ(wsi_current.utterance_number, 0);
        EXPECT_EQ(wsi_current.pending_decodes, 0);
        if (std::string(c.what) != "decoder closed") {
            wsi_status.mic_state = 2;
            micOff();
            EXPECT_EQ(reply(SM_MIC_OFF_REPLY, &states).first, 1);
            EXPECT_EQ(wsi_status.mic_state, 2);
            wsi_status.mic_state = 0;
        }
        EXPECT_TRUE(states.empty());
        restore();
    }
}

TEST_F(MicTest, AFailedStartLeavesTheNumberAsItWas)
{
    openAudio("fd=never,start_rc=9");
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(9, 0));
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(wsi_current.utterance_number, 0);
    EXPECT_EQ(wsi_current.pending_decodes, 0);
    EXPECT_EQ(wsi_current.decoding_active, 0);

    // A number the client set is kept for the next microphone-on.
    wsi_current.utterance_number = 7;
    wsi_current.utterance_number_set = 1;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(9, 0));
    EXPECT_EQ(wsi_current.utterance_number, 7);
    EXPECT_EQ(wsi_current.utterance_number_set, 1);
}

// A microphone-on the engine refuses after the utterance's audio file was
// opened leaves no file of it; the next microphone-on records the same
// utterance number into its file.
TEST_F(MicTest, ARefusedStartLeavesNoAudioFileAndItsNumberIsUsedNext)
{
    unsetenv("SAVE_LABELS");
    openAudio("fd=never", "mic_on 0\nendpointed_audio yes\n");
    session_->save_flags = 0x2;
    const std::string saved = files_.file("1.pcm");
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(20, 0));
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
    EXPECT_EQ(wsi_current.utterance_number, 0);

    // The audio session opens again over an engine that listens (in a
    // session of its own).
    audio_.Close_Session();
    ASSERT_EQ(open("pcm;audfault.so;;fd=never", "mic_on 1\nendpointed_audio yes\n"), 0);
    session_->decoder_closed = 0;
    session_->save_flags = 0x2;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
    micOff();
    EXPECT_EQ(access(saved.c_str(), F_OK), 0);
}

TEST_F(MicTest, ASetNumberIsUsedOnce)
{
    openAudio();
    wsi_current.utterance_number = 7;
    wsi_current.utterance_number_set = 1;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 7));
    EXPECT_EQ(wsi_current.utterance_number_set, 0);
    micOff();
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 8));
    micOff();

    // The largest number a client may set is followed by 1.
    wsi_current.utterance_number = INT_MAX;
    wsi_current.utterance_number_set = 1;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, INT_MAX));
    micOff();
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
}

TEST_F(MicTest, SaveFlagsOfTheUtterance)
{
    struct Case {
        int before;
        int after;
    };
    // With the environment and the log levels quiet: no flag stays none,
    // any flag adds the tag file, the label files add the cepstra; only
    // the PCM flag names a file to the audio side, which saves into it.
    const Case cases[] = {
        {0, 0},
        {0x2, static_cast<int>(0x80000002u)},
        {0x10, static_cast<int>(0x80000018u)},
        {0xe, static_cast<int>(0x8000000eu)},
    };
    unsetenv("SAVE_LABELS");
    openAudio("fd=never", "endpointed_audio yes\n");
    int utterance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        ++utterance;
        session_->save_flags = c.before;
        micOn();
        EXPECT_EQ(reply(SM_MIC_ON_REPLY).first, 0);
        EXPECT_EQ(session_->save_flags, c.after);
        micOff();
        bool saved = access(files_.file(std::to_string(utterance) + ".pcm").c_str(), F_OK) == 0;
        EXPECT_EQ(saved, (c.before & 0x2) != 0);
    }
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

TEST_F(MicTest, LogLevelsAddSaveFlags)
{
    struct Case {
        const char* what;
        uint32_t types;
        int level;
        uint32_t more_types;
        int more_level;
        uint32_t flags;
        bool endpointed;
    };
    const uint32_t api = Logfile::StaticLogTypes[LOG_API].mask;
    const uint32_t aud = Logfile::StaticLogTypes[LOG_AUD].mask;
    const uint32_t trn = Logfile::StaticLogTypes[LOG_TRN].mask;
    const Case cases[] = {
        {"API 2", api, 2, 0, 0, 0x80000000u, false},
        {"AUD 2", aud, 2, 0, 0, 0x80000002u, true},
        {"TRN 1", trn, 1, 0, 0, 0x80000018u, false},
        {"AUD 2 and TRN 1", aud, 2, trn, 1, 0x8000001au, true},
    };
    unsetenv("SAVE_LABELS");
    // These levels name the files of the utterance in the log directory.
    std::string saved_log = text(sysvget(SPCH_LOG));
    sysvset(SPCH_LOG, files_.path().c_str());
    openAudio("fd=never", "endpointed_audio yes\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoggerP->Set_Log_Level(c.types, c.level);
        if (c.more_types) LoggerP->Set_Log_Level(c.more_types, c.more_level);
        session_->save_flags = 0;
        micOn();
        EXPECT_EQ(reply(SM_MIC_ON_REPLY).first, 0);
        EXPECT_EQ(static_cast<uint32_t>(session_->save_flags), c.flags);
        std::vector<std::string> calls = bridgeCalls();
        bool endpointed = false;
        for (const std::string& call : calls)
            if (call == "Set_Param save-endpointed-audio 1") endpointed = true;
        EXPECT_EQ(endpointed, c.endpointed);
        micOff();
        LoggerP->Set_Log_Level(api | aud | trn, 0);
        kado_test::write_file(bridge_log_, "");
    }
    sysvset(SPCH_LOG, saved_log.c_str());
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

TEST_F(MicTest, TheEnvironmentAddsSaveFlags)
{
    std::string saved_switch = text(sysvget(SPCH_PCMSAV));
    openAudio("fd=never", "endpointed_audio yes\n");
    struct Case {
        const char* labels;  // SAVE_LABELS, null for unset
        const char* pcm_switch;
        uint32_t flags;
    };
    // The request's own flags are none, so nothing adds the tag file.
    const Case cases[] = {
        {nullptr, "", 0u},      {nullptr, "TRUE", 0x10000002u}, {nullptr, "yes", 0u},
        {"1", "", 0x40000000u}, {"", "", 0x40000000u},  // present, whatever its value
    };
    int utterance = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.labels ? c.labels : "(unset)") + " " + c.pcm_switch);
        ++utterance;
        if (c.labels)
            setenv("SAVE_LABELS", c.labels, 1);
        else
            unsetenv("SAVE_LABELS");
        sysvset(SPCH_PCMSAV, c.pcm_switch);
        session_->save_flags = 0;
        micOn();
        EXPECT_EQ(reply(SM_MIC_ON_REPLY).first, 0);
        micOff();
        EXPECT_EQ(static_cast<uint32_t>(session_->save_flags), c.flags);
        // Only the PCM flag has the audio saved.
        bool saved = access(files_.file(std::to_string(utterance) + ".pcm").c_str(), F_OK) == 0;
        EXPECT_EQ(saved, (c.flags & 0x2) != 0);
    }
    unsetenv("SAVE_LABELS");
    sysvset(SPCH_PCMSAV, saved_switch.c_str());
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

TEST_F(MicTest, ThePendingFocusSwitchMakesTheRequesterTheHolder)
{
    openAudio();
    // Another client holds the focus; this one waits for it.
    attachBystander(line_);
    wsi_clients.focus_appid = kAppId + 1;
    focus_switch_pending = kAppId;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
    EXPECT_EQ(wsi_clients.focus_appid, int32_t{kAppId});
    EXPECT_EQ(focus_switch_pending, 0);
    micOff();
    EXPECT_EQ(reply(SM_MIC_OFF_REPLY).first, 0);
    // Without a pending switch the former holder is refused.
    wsi_current.current_appid = kAppId + 1;
    Mic_On(request(SM_MIC_ON, kAppId + 1).get());
    EXPECT_EQ(reply(SM_MIC_ON_REPLY).first, 1);
    Remove_Client_From_Notify(kAppId + 1);
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

TEST_F(MicTest, TheRecognitionLogSavesTheEndpointedAudio)
{
    EndpointedAudio endpointed(*this);
    for (int utterance = 1; utterance <= 2; ++utterance) {
        SCOPED_TRACE(utterance);
        micOn();
        EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, utterance));
        std::string name = files_.file(std::to_string(utterance) + ".ep.pcm");
        ASSERT_NE(session_->last_audio_file, nullptr);
        EXPECT_EQ(std::string(session_->last_audio_file), name);
        micOff();
        EXPECT_EQ(access(name.c_str(), F_OK), 0);
    }
    EXPECT_EQ(session_->save_flags, 0);
}

// A start that fails makes no utterance: the diagnostic query keeps naming
// the audio of the last one, whose duration and size it gives with it,
// instead of a file that was never saved.
TEST_F(MicTest, AFailedStartKeepsTheLastEndpointedAudio)
{
    EndpointedAudio endpointed(*this);
    micOn();
    ASSERT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
    micOff();
    ASSERT_NE(session_->last_audio_file, nullptr);
    const std::string first = session_->last_audio_file;
    // The second utterance's file cannot be made.
    ASSERT_EQ(mkdir(files_.file("2.ep.pcm").c_str(), 0755), 0);
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY).first, 62);
    ASSERT_NE(session_->last_audio_file, nullptr);
    EXPECT_EQ(std::string(session_->last_audio_file), first);
}

// Saving asked for a file of the utterance's audio that cannot be named (a
// call id that would name another folder, no log folder) is refused as a
// file that cannot be opened, instead of a recording that saves nothing
// while its client is told the microphone is on; the next utterance with a
// name is saved.
TEST_F(MicTest, AnAudioFileThatCannotBeNamedIsRefused)
{
    struct Case {
        const char* what;
        const char* call_id;
        bool log_folder;
        int save_flags;
    };
    const Case cases[] = {
        {"call id with a slash, saving asked", "a/b", true, 0x2},
        {"no log folder, saving asked", "", false, 0x2},
    };
    EndpointedAudio endpointed(*this);
    const std::string folder = files_.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char* kept = wsi_current.call_id;
        wsi_current.call_id = const_cast<char*>(c.call_id);
        sysvset(SPCH_LOG, c.log_folder ? folder.c_str() : "");
        session_->save_flags = c.save_flags;
        micOn();
        wsi_current.call_id = kept;
        sysvset(SPCH_LOG, folder.c_str());
        EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(62, 0));
        EXPECT_EQ(wsi_status.mic_state, 0);
        EXPECT_EQ(wsi_current.utterance_number, 0);
        EXPECT_EQ(wsi_current.pending_decodes, 0);
        if (wsi_status.mic_state != 0) micOff();
    }
    session_->save_flags = 0x2;
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
    micOff();
    EXPECT_EQ(access(files_.file("1.ep.pcm").c_str(), F_OK), 0);
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

// The engine refuses the last read of a stop: the refusal forces the
// microphone off inside the stop, which tells the microphone-state group;
// the stop under way answers the refusal and does not tell it again.
TEST_F(MicTest, AStopWhoseLastReadIsRefusedTellsTheMicrophoneOffOnce)
{
    openAudio("fd=never,script=" + script("0 320 0\n"), "load_pcm 1 0\n");
    std::vector<int> states;
    micOn();
    ASSERT_EQ(reply(SM_MIC_ON_REPLY, &states), std::make_pair(0, 1));
    states.clear();
    micOff();
    EXPECT_EQ(reply(SM_MIC_OFF_REPLY, &states).first, SM_ENGINE_ERROR_AUDIO_REFUSED);
    EXPECT_EQ(states, std::vector<int>{1});
    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(count(bridgeCalls(), "Mic_Off"), 1);

    // The next utterance starts as after a plain stop.
    micOn();
    EXPECT_EQ(reply(SM_MIC_ON_REPLY, &states), std::make_pair(0, 2));
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

// The engine error codes among the messages of `bytes`.
std::vector<int> engineErrors(const std::string& bytes)
{
    std::vector<int> out;
    size_t at = 0;
    while (bytes.size() - at >= sizeof(_SPCH_MSG)) {
        _SPCH_MSG message;
        std::memcpy(&message, bytes.data() + at, sizeof(message));
        size_t length = static_cast<size_t>(message.length);
        if (length < sizeof(_SPCH_MSG) || length > bytes.size() - at) break;
        if (message.type == SM_REPORT_ENGINE_ERROR) out.push_back(message.rc);
        at += length;
    }
    return out;
}

// The engine refuses a packet of the utterance of client A while the
// request of client B was the last one served: the error is A's, whose
// microphone it is, never B's; once A has gone it is nobody's, also not
// that of a client that took A's record and connection slot since.
TEST_F(MicTest, AnAudioErrorReachesOnlyTheClientWhoseMicrophoneItIs)
{
    struct Case {
        const char* what;
        bool owner_stays;
    };
    const Case cases[] = {
        {"the owner is attached", true},
        {"the owner went, another took its record", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openAudio("fd=never,script=" + script("0 320 0\n"), "load_pcm 1 0\n");
        wsi_clients.client[0].session_number = 1;
        micOn();
        ASSERT_EQ(reply(SM_MIC_ON_REPLY).first, 0);
        reply_test::ClientLine bystander_line;
        WSI_Client& bystander = attachBystander(bystander_line);
        bystander.session_number = 2;
        if (!c.owner_stays) {
            // A new attach on A's connection slot, in A's record.
            wsi_clients.client[0].appid = kAppId + 2;
            wsi_clients.client[0].session_number = 3;
        }
        wsi_current.current_slot = bystander_line.slot;
        wsi_current.current_appid = kAppId + 1;

        EXPECT_EQ(audio_.Process_Audio(), SM_ENGINE_ERROR_AUDIO_REFUSED);
        audio_.Process_Errors();
        EXPECT_EQ(wsi_status.mic_state, 0);
        EXPECT_EQ(
            engineErrors(line_.received()),
            c.owner_stays ? std::vector<int>{SM_ENGINE_ERROR_AUDIO_REFUSED} : std::vector<int>{});
        EXPECT_TRUE(engineErrors(bystander_line.received()).empty());

        bystander = WSI_Client();
        wsi_current.current_slot = line_.slot;
        wsi_current.current_appid = kAppId;
        wsi_clients.client[0].appid = kAppId;
        audio_.Close_Session();
        Remove_Client_From_Notify(kAppId);
        resetCounters();
    }
}

// The microphone of client A is forced off (the focus goes, the audio
// watchdog runs out) while the session of client B is current: the
// end-pointed copy of A's utterance is A's session's, and B's copy of its
// own last utterance stays as it was, neither removed nor overwritten.
TEST_F(MicTest, AForcedStopKeepsTheEndpointedAudioInTheSessionOfItsClient)
{
    EndpointedAudio endpointed(*this);
    Connection connection;
    connection.session = session_.get();
    wsi_clients.client[0].connection = &connection;
    micOn();
    ASSERT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
    const std::string own = files_.file("1.ep.pcm");

    Session other;
    const std::string other_file = files_.file("other.ep.pcm");
    kado_test::write_file(other_file, "the other client's audio");
    other.last_audio_file = strdup(other_file.c_str());
    sessionState = &other;
    Force_Mic_Off(0);
    sessionState = session_.get();
    wsi_clients.client[0].connection = nullptr;

    EXPECT_EQ(wsi_status.mic_state, 0);
    EXPECT_EQ(kado_test::read_file(other_file), "the other client's audio");
    ASSERT_NE(other.last_audio_file, nullptr);
    EXPECT_EQ(std::string(other.last_audio_file), other_file);
    // The utterance had no audio: A's session names no copy of it.
    ASSERT_NE(session_->last_audio_file, nullptr);
    EXPECT_EQ(std::string(session_->last_audio_file), "(null)");
    EXPECT_EQ(access(own.c_str(), F_OK), 0);
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

// In dummy mode the end of the utterance of client A replays the stored
// result of the vocabulary while the request of client B was the last one
// served: the result is A's, B receives nothing.
TEST_F(MicTest, ADummyResultReachesOnlyTheClientWhoseUtteranceItIs)
{
    // A stored message of 116 bytes naming the vocabulary at byte 100.
    std::string stored(116, '\0');
    const uint32_t length = 116, link = 1, at = 100;
    std::memcpy(&stored[4], &length, 4);
    std::memcpy(&stored[36], &link, 4);
    std::memcpy(&stored[52], &at, 4);
    std::strncpy(&stored[100], "alpha", 15);
    wsi_parms.dummy_image = new SharedFileImage(static_cast<int>(stored.size()), stored.data());
    wsi_parms.services |= WSI_SERVICE_DUMMY;
    std::snprintf(wsi_current.dummy_vocab, sizeof(wsi_current.dummy_vocab), "%s", "alpha");
    openAudio("fd=never,script=" + script("0 320 1\n"));
    micOn();
    ASSERT_EQ(reply(SM_MIC_ON_REPLY).first, 0);
    reply_test::ClientLine bystander_line;
    WSI_Client& bystander = attachBystander(bystander_line);
    wsi_current.current_slot = bystander_line.slot;
    wsi_current.current_appid = kAppId + 1;

    audio_.Process_Audio();
    EXPECT_EQ(line_.received().size(), stored.size());
    EXPECT_TRUE(bystander_line.received().empty());

    bystander = WSI_Client();
    wsi_current.current_slot = line_.slot;
    wsi_current.dummy_vocab[0] = '\0';
    delete wsi_parms.dummy_image;
    wsi_parms.dummy_image = nullptr;
}

}  // namespace wsmic_test
}  // namespace

namespace {
namespace wsmic_test {

// An error of the recording's audio ends the utterance and tells the
// microphone-state group once that the microphone is off: also when the
// error is the engine refusing a packet, whose forced stop has told it.
TEST_F(MicTest, AnAudioErrorTellsTheMicrophoneOffOnce)
{
    struct Case {
        const char* what;
        const char* reads;
        const char* bridge;
        int error;
    };
    const Case cases[] = {
        {"the library fails a read", "9 0 0\n", "", 9},
        {"the engine refuses a packet", "0 320 0\n", "load_pcm 1 0\n",
         SM_ENGINE_ERROR_AUDIO_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openAudio(std::string("fd=never,script=") + script(c.reads), c.bridge);
        micOn();
        ASSERT_EQ(reply(SM_MIC_ON_REPLY).first, 0);
        EXPECT_EQ(audio_.Process_Audio(), c.error);
        audio_.Process_Errors();
        std::vector<int> states;
        reply(SM_REPORT_ENGINE_ERROR, &states);
        EXPECT_EQ(states, std::vector<int>{1});
        EXPECT_EQ(wsi_status.mic_state, 0);
        audio_.Close_Session();
        Remove_Client_From_Notify(kAppId);
        resetCounters();
    }
}

// The device of client A's recording goes away mid-utterance (the library
// fails a read, or reports more audio than its buffer holds): A is told, its
// file keeps what was saved of its utterance; client B's recording that
// follows starts with the next number and the next file, reads its own
// audio alone and is finished whole at its stop, with nothing of A's
// failure: no error, no speech, no stop of its microphone.
TEST_F(MicTest, AfterADeviceWentMidUtteranceAnotherClientRecordsCleanly)
{
    struct Case {
        const char* what;
        const char* failing_read;
        int error;
    };
    const Case cases[] = {
        {"the library fails a read", "9 0 0\n", 9},
        {"the library overfills its buffer", "0 40000 0\n", SM_RC_BAD_AUDIO_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"1.ep.pcm", "2.ep.pcm"})
            unlink(files_.file(name).c_str());
        EndpointedAudio endpointed(*this);
        // The session again, over the reads of this case.
        audio_.Close_Session();
        const std::string reads = std::string(c.failing_read) + "0 320 0\n0 0 0\n";
        ASSERT_EQ(open("pcm;audfault.so;;fd=never,script=" + script(reads),
                       "mic_on 1\nendpointed_audio yes\n"),
                  0);
        session_->decoder_closed = 0;
        micOn();
        ASSERT_EQ(reply(SM_MIC_ON_REPLY), std::make_pair(0, 1));
        std::vector<float> speech(500, 1000.0f);
        PapSaveEngineAudio(&audio_, speech.data(), 500, 1);
        EXPECT_EQ(audio_.Process_Audio(), c.error);
        audio_.Process_Errors();
        EXPECT_EQ(engineErrors(line_.received()), std::vector<int>{c.error});
        EXPECT_EQ(wsi_status.mic_state, 0);
        EXPECT_EQ(wsi_parms.audio_fd, -1);
        EXPECT_EQ(pap_state(audio_).save_fd, -1);

        // Client B takes the focus and records.
        reply_test::ClientLine bystander_line;
        WSI_Client& bystander = attachBystander(bystander_line);
        wsi_clients.focus_appid = kAppId + 1;
        wsi_current.current_slot = bystander_line.slot;
        wsi_current.current_appid = kAppId + 1;
        unlink(bridge_log_.c_str());
        Mic_On(request(SM_MIC_ON, kAppId + 1).get());
        EXPECT_EQ(wsi_status.mic_state, 2);
        EXPECT_EQ(pap_state(audio_).pcm_state, PCM_RECORDING);
        EXPECT_EQ(pap_state(audio_).end_state, 0);
        EXPECT_EQ(pap_state(audio_).last_error, 0);
        EXPECT_EQ(wsi_current.utterance_number, 2);
        PapSaveEngineAudio(&audio_, speech.data(), 300, 1);
        EXPECT_EQ(audio_.Process_Audio(), 0);
        audio_.Process_Errors();
        EXPECT_EQ(loads(), std::vector<int>{320});
        EXPECT_EQ(wsi_status.mic_state, 2);
        Mic_Off(request(SM_MIC_OFF, kAppId + 1).get());
        EXPECT_EQ(wsi_status.mic_state, 0);
        EXPECT_EQ(count(bridgeCalls(), "Mic_Off"), 1);
        EXPECT_TRUE(engineErrors(bystander_line.received()).empty());
        EXPECT_TRUE(engineErrors(line_.received()).empty());
        // A's file holds its 500 samples, B's its 300 (a mu-law byte each).
        // The data chunk's size, the 32-bit word at byte 42 of the file.
        auto data = [](const std::string& bytes) {
            const size_t at = 42;
            uint32_t value = 0;
            if (bytes.size() >= at + 4) std::memcpy(&value, bytes.data() + at, 4);
            return value;
        };
        EXPECT_EQ(data(kado_test::read_file(files_.file("1.ep.pcm"))), 500u);
        EXPECT_EQ(data(kado_test::read_file(files_.file("2.ep.pcm"))), 300u);

        bystander = WSI_Client();
        wsi_current.current_slot = line_.slot;
        wsi_current.current_appid = kAppId;
        wsi_clients.focus_appid = kAppId;
        audio_.Close_Session();
        Remove_Client_From_Notify(kAppId);
        Remove_Client_From_Notify(kAppId + 1);
        resetCounters();
    }
}

}  // namespace wsmic_test
}  // namespace
