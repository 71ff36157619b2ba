// Request utilities.
#include "wsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../record_fixture.h"
#include "kadolx_engine_wrapper.h"
#include "session.h"
#include "session_pile.h"
#include "sysvars.h"
#include "wsi.h"
#include "wsreco.h"

namespace {

class RequestUtilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = sessionState;
        sessionState = &session_;
        saved_clients_ = wsi_clients.client[3];
    }
    void TearDown() override
    {
        sessionState = saved_;
        wsi_clients.client[3] = saved_clients_;
        wsi_parms.time_offset = 0;
    }

    // Client 3, attached under application id 0x1f at connection slot 7 in
    // session 12.
    static WSI_Client& attachClient()
    {
        WSI_Client& client = wsi_clients.client[3];
        client.in_use = 1;
        client.appid = 0x1f;
        client.slot = 7;
        client.connection = nullptr;  // not one an earlier client of the slot left
        client.session_number = 12;
        return client;
    }

    Session session_;
    SessionLog* saved_ = nullptr;
    WSI_Client saved_clients_;
};

TEST_F(RequestUtilities, ReplyIdsOfTheCurrentSessionAreAccepted)
{
    WSI_Client& client = attachClient();
    client.result_mode = 4;
    struct Case {
        const char* id;
        int session;
        int accepted;
    } cases[] = {
        // Another client's session number in force (it was served since):
        // the client of the reply is still attached with its number.
        {"12~1f~3", 12, 1},  {"12~1f~3", 13, 1},     {"11~1f~3", 13, 0},
        {"12~2e~3", 13, 0},  {"-1~-1~0", 12, 0},     {"-1~1f~0", 5, 1},
        {"", 12, 0},         {"12~zz", 12, 0},       {"12~1f", 12, 0},
        {"12~1f~3x", 12, 0}, {"12~1f~99999", 12, 0}, {"12~1f~3~", 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        session_.session_dir_number = c.session;
        int mode = -1;
        EXPECT_EQ(CheckReplyId(c.id, 0, &mode), c.accepted);
        // The addressed client's result mode, also for the bridge's ids
        // that carry no session number.
        if (c.accepted) {
            EXPECT_EQ(mode, 4);
        }
        RestoreReplyId();
        EXPECT_EQ(session_.session_dir_number, c.session);
    }
    std::string long_id = "12~1f~3" + std::string(63, '0');
    EXPECT_EQ(CheckReplyId(long_id.c_str(), 0, nullptr), 0);
    // A client of session -1 is made current.
    session_.session_dir_number = 5;
    wsi_current.current_slot = 0;
    EXPECT_EQ(CheckReplyId("-1~1f~0", 0, nullptr), 1);
    EXPECT_EQ(wsi_current.current_slot, 7);
    EXPECT_EQ(session_.session_dir_number, 12);
    RestoreReplyId();
    EXPECT_EQ(wsi_current.current_slot, 0);
    EXPECT_EQ(session_.session_dir_number, 5);
}

// A reply of the session in force goes to the client that owns it, also
// when another client (one without a session) was served since.
TEST_F(RequestUtilities, AReplyOfTheSessionGoesToItsClientAfterAnotherWasServed)
{
    WSI_Client& owner = attachClient();
    session_.session_dir_number = 12;
    wsi_current.current_slot = 9;
    wsi_current.current_appid = 0x20;
    EXPECT_EQ(CheckReplyId("12~1f~3", 0, nullptr), 1);
    EXPECT_EQ(wsi_current.current_slot, 7);
    EXPECT_EQ(wsi_current.current_appid, 0x1f);
    RestoreReplyId();
    EXPECT_EQ(wsi_current.current_slot, 9);
    EXPECT_EQ(wsi_current.current_appid, 0x20);
    // Once the owner is gone, or attached again under another number, the
    // reply is refused: it never goes to the client served since.
    for (int gone : {0, 1}) {
        SCOPED_TRACE(gone ? "gone" : "attached again");
        owner.in_use = gone ? 0 : 1;
        owner.session_number = gone ? 12 : 14;
        EXPECT_EQ(CheckReplyId("12~1f~3", 0, nullptr), 0);
        EXPECT_EQ(wsi_current.current_slot, 9);
        RestoreReplyId();
    }
}

// A client that goes while it is the one served last leaves its number in
// force and its application id current; a client that attaches under the
// same application id takes its connection slot.  A late reply of the
// client that went is refused: it is not the new attachment's.
TEST_F(RequestUtilities, AReplyOfAClientThatWentIsRefusedWhileItsApplicationIdIsCurrent)
{
    WSI_Client& client = attachClient();
    session_.session_dir_number = 12;
    wsi_current.current_slot = 7;
    wsi_current.current_appid = 0x1f;
    // Served last and still attached: accepted where it stands.
    EXPECT_EQ(CheckReplyId("12~1f~3", 0, nullptr), 1);
    EXPECT_EQ(wsi_current.current_slot, 7);
    RestoreReplyId();
    struct Case {
        const char* what;
        int in_use;
        int session_number;
    } cases[] = {{"gone", 0, 12}, {"attached again", 1, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.in_use = c.in_use;
        client.session_number = c.session_number;
        int mode = -1;
        EXPECT_EQ(CheckReplyId("12~1f~3", 0, &mode), 0);
        RestoreReplyId();
        EXPECT_EQ(CheckReplyId("12~1f~3", 0, nullptr), 0);
        RestoreReplyId();
        EXPECT_EQ(wsi_current.current_slot, 7);
        EXPECT_EQ(wsi_current.current_appid, 0x1f);
        EXPECT_EQ(session_.session_dir_number, 12);
    }
}

TEST_F(RequestUtilities, RequestIdIsStoredInTheConnection)
{
    Connection connection;
    session_.session_dir_number = 12;
    SetRequestId(&connection, 0x1f, 3);
    EXPECT_STREQ(connection.request_id, "12~1f~3");
    SetRequestId(&connection, -1, -2);
    EXPECT_STREQ(connection.request_id, "12~ffffffff~-2");
}

TEST_F(RequestUtilities, AudioStrings)
{
    std::string bin = sysvget(SPCH_BIN);
    if (!bin.empty() && bin.back() != '/') bin += "/";
    struct Case {
        const char* audio;
        const char* type;
        std::string library;
        const char* third;
        const char* fourth;
        int rc;
    } cases[] = {
        {"", "pcm", bin + "audlinux.so", "", "", 0},
        {nullptr, "pcm", bin + "audlinux.so", "", "", 0},
        {"mulaw;/opt/a.so;x;y", "mulaw", "/opt/a.so", "x", "y", 0},
        {"pcm;b.so", "pcm", bin + "b.so", "", "", 0},
        {";;;", "pcm", bin + "audlinux.so", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio ? c.audio : "(null)");
        char* type = nullptr;
        char* library = nullptr;
        char* third = nullptr;
        char* fourth = nullptr;
        EXPECT_EQ(ParseAudioString(c.audio, &type, &library, &third, &fourth), c.rc);
        EXPECT_STREQ(type, c.type);
        EXPECT_EQ(library, c.library);
        EXPECT_STREQ(third, c.third);
        EXPECT_STREQ(fourth, c.fourth);
    }
    char* type = nullptr;
    char* library = nullptr;
    std::string long_audio(256, 'a');
    EXPECT_EQ(ParseAudioString(long_audio.c_str(), &type, &library, nullptr, nullptr), -1);
    EXPECT_STREQ(type, "");
    EXPECT_STREQ(library, "");

    // A library name that would not fit after the program folder is refused,
    // never cut to the name of another library.
    const std::string saved = sysvget(SPCH_BIN);
    sysvset(SPCH_BIN, ("/" + std::string(4000, 'b')).c_str());
    const std::string audio = "pcm;" + std::string(120, 'l') + ".so";
    char* third = nullptr;
    char* fourth = nullptr;
    int const rc = ParseAudioString(audio.c_str(), &type, &library, &third, &fourth);
    sysvset(SPCH_BIN, saved.c_str());
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(type, "");
    EXPECT_STREQ(library, "");
    EXPECT_STREQ(third, "");
    EXPECT_STREQ(fourth, "");
}

TEST_F(RequestUtilities, StripLowerAndExportedTimes)
{
    char name[] = "  Ab\t";
    char* text = name;
    StripLower(&text);
    EXPECT_STREQ(text, "ab");

    session_.msec_per_frame = 10.0;
    wsi_parms.time_offset = 1000;
    _SM_EVENT_WORD words[2] = {};
    words[0].start_time = 25;
    words[0].end_time = 30;
    words[1].start_time = 0;
    ExportEventTimes(words, 2);
    EXPECT_EQ(words[0].start_time, 1250u);
    EXPECT_EQ(words[0].end_time, 1300u);
    EXPECT_EQ(words[1].start_time, 1000u);
    ExportEventTimes(words, 0);
    EXPECT_EQ(words[0].start_time, 1250u);
}

// The time offset is the start time the audio library reported, an
// unsigned millisecond count kept in 32 bits: a recording that starts just
// below 2^31 ms, or above it, exports its word times on that scale, wrapping
// with it at 2^32, never all pinned to one value.
TEST_F(RequestUtilities, ExportedTimesFollowAnOffsetBeyondTheSignedRange)
{
    session_.msec_per_frame = 10.0;
    struct Case {
        uint32_t start;  // the reported start time
        uint32_t frame;
        uint32_t ms;
    };
    const Case cases[] = {
        {0x7fffff00u, 10, 0x7fffff64u},  // below 2^31 before and after
        {0x7fffff00u, 40, 0x80000090u},  // crosses 2^31
        {0x80000010u, 10, 0x80000074u},  // above 2^31
        {3000000000u, 10, 3000000100u}, {0xffffff00u, 40, 0x00000090u},  // wraps at 2^32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        SCOPED_TRACE(c.frame);
        wsi_parms.time_offset = static_cast<int32_t>(c.start);
        _SM_EVENT_WORD word{};
        word.start_time = c.frame;
        word.end_time = c.frame;
        ExportEventTimes(&word, 1);
        EXPECT_EQ(word.start_time, c.ms);
        EXPECT_EQ(word.end_time, c.ms);
        uint32_t start = c.frame;
        uint32_t end = c.frame;
        ExportTimes(&start, &end, 1);
        EXPECT_EQ(start, c.ms);
        EXPECT_EQ(end, c.ms);
    }
    // A frame period that is no number gives the offset alone.
    wsi_parms.time_offset = 1000;
    for (double msec :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        session_.msec_per_frame = msec;
        _SM_EVENT_WORD word{};
        word.start_time = 25;
        word.end_time = 30;
        ExportEventTimes(&word, 1);
        EXPECT_EQ(word.start_time, 1000u) << msec;
        EXPECT_EQ(word.end_time, 1000u) << msec;
    }
}

// Frame counts in exported milliseconds: pairs of arrays with the time
// offset, one count without it.
TEST_F(RequestUtilities, FrameCountsInMilliseconds)
{
    session_.msec_per_frame = 10.0;
    wsi_parms.time_offset = 1000;
    uint32_t starts[3] = {25, 0, 7};
    uint32_t ends[3] = {30, 4, 9};
    ExportTimes(starts, ends, 2);
    EXPECT_EQ(std::vector<uint32_t>(starts, starts + 3), (std::vector<uint32_t>{1250, 1000, 7}));
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 3), (std::vector<uint32_t>{1300, 1040, 9}));
    ExportTimes(starts, ends, 0);
    EXPECT_EQ(starts[0], 1250u);

    struct Case {
        double msec;
        unsigned frames;
        int ms;
    } cases[] = {{10.0, 25, 250}, {10.0, 0, 0}, {12.5, 3, 38}, {0.0, 40, 0}};
    for (const Case& c : cases) {
        session_.msec_per_frame = c.msec;
        EXPECT_EQ(Frames2Msec(c.frames), c.ms) << c.msec << " " << c.frames;
    }
    sessionState = nullptr;
    EXPECT_EQ(Frames2Msec(25), 0);

    // The process's clock in milliseconds.
    long before = GetCurrentTime();
    usleep(120000);
    EXPECT_GE(GetCurrentTime() - before, 100);
}

TEST_F(RequestUtilities, FreeDiskSpaceFallsBackToTheWorkingDirectory)
{
    EXPECT_GT(GetFreeDiskSpace("."), 0u);
    EXPECT_EQ(GetFreeDiskSpace("/no/such/place"), GetFreeDiskSpace(nullptr));
}

}  // namespace

// The checks of a recognizer initialisation and the session directories,
// on a record tree with the working directory as the run directory.
class SessionChecks : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        ASSERT_EQ(getcwd(cwd_, sizeof(cwd_)), cwd_);
        run_ = files_.file("run");
        mkdir(run_.c_str(), 0775);
        ASSERT_EQ(chdir(run_.c_str()), 0);
        saved_ = sessionState;
        sessionState = &session_;
        tree_.language("En_US", "Info:\n\tCodepage = 1252\n");
        tree_.task("En_US", "t1", "Info:\n\tLanguage = En_US\n\tAlphabet = enu\n");
        tree_.task("En_US", "t3", "Info:\n\tLanguage = en_us\n");
        tree_.task("En_US", "t4", "Info:\n\tLanguage = Fr_FR\n");
        tree_.language("De_DE", "Info:\n");
        tree_.task("De_DE", "t2", "Info:\n\tLanguage = De_DE\n");
        tree_.user("u1", "User:\n\tName = Ann\n");
        tree_.enrollment("u1", "e1", "Enroll:\n\tLanguage = En_US\n");
        std::snprintf(audio_type_, sizeof(audio_type_), "%s", wsi_current.audio_type);
    }
    void TearDown() override
    {
        sessionState = saved_;
        std::snprintf(wsi_current.audio_type, sizeof(wsi_current.audio_type), "%s", audio_type_);
        wsi_current.audio_library[0] = '\0';
        wsi_parms.trn_dir = nullptr;
        ASSERT_EQ(chdir(cwd_), 0);
        RecordTest::TearDown();
    }
    static bool exists(const std::string& path)
    {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }
    std::vector<int> messageNumbers() { return capture().numbers(); }

    Session session_;
    SessionLog* saved_ = nullptr;
    std::string run_;
    char cwd_[4096];
    char audio_type_[8];
};

TEST_F(SessionChecks, ValidateUserCodes)
{
    struct Case {
        const char* user;
        const char* enrollment;
        const char* task;
        int code;
        int message;  // catalogue number, 0 for none
    } cases[] = {
        {"u1", "e1", "t1", 0, 0},        {"u1", "e1", "t3", 0, 0},
        {"nobody", "e1", "t1", 90, 52},  {"u1", "e9", "t1", 91, 130},
        {"u1", "e1", "t2", 93, 131},     {"u1", "e1", "t4", 103, 132},
        {"..", "e1", "t1", 90, 52},      {"u1", "../u1/e1", "t1", 91, 130},
        {"u1", "e1", "..\\t1", 93, 131}, {"u1", "e1", "", 93, 131},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.enrollment + " " + c.task);
        char language[WSUTIL_NAME_SIZE] = "-";
        char alphabet[WSUTIL_NAME_SIZE] = "-";
        char task_dir[WSUTIL_PATH_SIZE] = "-";
        capture();
        EXPECT_EQ(ValidateUser(c.user, c.enrollment, c.task, language, alphabet, task_dir), c.code);
        EXPECT_EQ(messageNumbers(), c.message ? std::vector<int>{c.message} : std::vector<int>{});
        if (c.code == 0) {
            EXPECT_STREQ(language, "En_US");
            EXPECT_EQ(std::string(task_dir), tree_.tasksDir("En_US"));
        }
        if (std::string(c.task) == "t1") {
            EXPECT_STREQ(alphabet, c.code == 0 ? "enu" : "-");
        }
    }
}

TEST_F(SessionChecks, SessionDirectoriesStayInTheRunDirectory)
{
    char path[WSUTIL_PATH_SIZE] = {};
    ASSERT_EQ(Create_Session_Directory("u1", "7", path), 0);
    EXPECT_STREQ(path, "./u1/7");
    EXPECT_TRUE(exists(run_ + "/u1/7"));
    // Made again, it is emptied of utterance files only.
    kado_test::write_file(run_ + "/u1/7/1.wav", "x");
    kado_test::write_file(run_ + "/u1/7/notes.txt", "x");
    ASSERT_EQ(Create_Session_Directory("u1", "7", path), 0);
    EXPECT_FALSE(exists(run_ + "/u1/7/1.wav"));
    EXPECT_TRUE(exists(run_ + "/u1/7/notes.txt"));
    // Names that climb, and a user directory that is a link out of the run
    // directory, are refused and reported.
    mkdir(files_.file("outside").c_str(), 0775);
    ASSERT_EQ(symlink(files_.file("outside").c_str(), (run_ + "/u2").c_str()), 0);
    const char* refused[][2] = {{"..", "1"}, {"u1/x", "1"}, {"u1", ".."}, {"", "1"}, {"u2", "1"}};
    for (const auto& names : refused) {
        SCOPED_TRACE(std::string(names[0]) + "/" + names[1]);
        capture();
        EXPECT_EQ(Create_Session_Directory(names[0], names[1], path), -1);
        EXPECT_EQ(messageNumbers(), std::vector<int>{84});
    }
    EXPECT_FALSE(exists(files_.file("outside/1")));
    EXPECT_FALSE(exists(files_.file("1")));
    EXPECT_FALSE(exists(run_ + "/u1/x"));
}

TEST_F(SessionChecks, CleaningRemovesTheUtteranceFilesOnly)
{
    std::string dir = run_ + "/s";
    mkdir(dir.c_str(), 0775);
    mkdir((dir + "/a.wav").c_str(), 0775);  // a directory is no utterance file
    kado_test::write_file(dir + "/a.wav/inner", "x");
    for (const char* name : {"1.wav", "2.wav", "2.pcm", "3.cep", "3.ccp", "keep.txt", "4.bsf"})
        kado_test::write_file(dir + "/" + name, "x");
    EXPECT_EQ(Clean_Session_Directory(dir.c_str()), 0);
    for (const char* name : {"1.wav", "2.wav", "2.pcm", "3.cep", "3.ccp", "4.bsf"})
        EXPECT_FALSE(exists(dir + "/" + name)) << name;
    EXPECT_TRUE(exists(dir + "/a.wav/inner"));
    EXPECT_TRUE(exists(dir + "/keep.txt"));
    // The session's directory goes with the session.
    session_.Define_Session(0, "En_US", "u1", "e1", "t1", nullptr, "", "", "", dir.c_str(), "");
    std::remove((dir + "/a.wav/inner").c_str());
    for (const char* name : {"5.wav", "5.pcm", "5.tag", "6.wav"})
        kado_test::write_file(dir + "/" + name, "x");
    EXPECT_EQ(Erase_Recognition_Files(5), 0);
    EXPECT_FALSE(exists(dir + "/5.wav"));
    EXPECT_FALSE(exists(dir + "/5.tag"));
    EXPECT_TRUE(exists(dir + "/6.wav"));
    std::remove((dir + "/keep.txt").c_str());
    rmdir((dir + "/a.wav").c_str());
    EXPECT_EQ(Erase_Recognition_Session(), 0);
    EXPECT_FALSE(exists(dir));
}

TEST_F(SessionChecks, LaterClientsMustAskForTheSameAudio)
{
    ASSERT_EQ(CheckInitRequest("u1", "e1", "t1", nullptr, "pcm;/lib/a.so", 1, 0, 1), 0);
    EXPECT_STREQ(wsi_current.audio_type, "pcm");
    EXPECT_STREQ(wsi_current.audio_library, "/lib/a.so");
    EXPECT_STREQ(session_.session_dir, "./u1/1");
    EXPECT_STREQ(session_.language, "En_US");
    capture();
    EXPECT_EQ(CheckInitRequest("u1", "e1", "t1", nullptr, "pcm;/lib/b.so", 2, 0, 0), 14);
    EXPECT_EQ(messageNumbers(), std::vector<int>{134});
    EXPECT_EQ(CheckInitRequest("u1", "e1", "t1", nullptr, "cep;/lib/a.so", 2, 0, 0), 14);
    EXPECT_EQ(messageNumbers(), std::vector<int>{133});
    // The same audio: the session has its user, nothing is validated again.
    EXPECT_EQ(CheckInitRequest("u1", "e1", "t1", nullptr, "pcm;/lib/a.so", 2, 0, 0), 0);
    EXPECT_TRUE(exists(run_ + "/u1/2"));
    EXPECT_STREQ(session_.session_dir, "./u1/1");
}

TEST_F(SessionChecks, DefaultUserAndSavedAudio)
{
    char user[WSUTIL_NAME_SIZE] = "-";
    EXPECT_EQ(Find_Default_Userid(user, sizeof(user)), 90);
    tree_.user("u1", "User:\n\tName = Ann\nDefaults:\n\tDefault_Enrollid = e1\n");
    EXPECT_EQ(Find_Default_Userid(user, sizeof(user)), 0);
    EXPECT_STREQ(user, "u1");

    struct Case {
        const char* type;
        int flags;
    } cases[] = {{"pcm", 0xff}, {"cep", 0xfd}, {"fes", 0xf5}};
    for (const Case& c : cases) {
        std::snprintf(wsi_current.audio_type, sizeof(wsi_current.audio_type), "%s", c.type);
        session_.save_flags = 0xff;
        VerifyAudioSaving();
        EXPECT_EQ(session_.save_flags, c.flags) << c.type;
    }
}

TEST_F(SessionChecks, EnrollmentDirectories)
{
    std::string trn = files_.file("trn");
    wsi_parms.trn_dir = trn.c_str();
    session_.Define_Session(0, "En_US", "u1", "e1", "t1", nullptr, "", "", "", "", "");
    ASSERT_EQ(Make_Enroll_Directory("u1", "e1", 4, "3"), 0);
    for (const char* sub : {"cep", "bsf", "tag"})
        EXPECT_TRUE(exists(trn + "/u1/e1/3/" + sub)) << sub;
    EXPECT_EQ(std::string(session_.cep_dir), trn + "/u1/e1/3/cep");
    EXPECT_EQ(std::string(session_.tag_dir), trn + "/u1/e1/3/tag");
    capture();
    EXPECT_EQ(Make_Enroll_Directory("u1", "..", 0, nullptr), -1);
    EXPECT_EQ(messageNumbers(), std::vector<int>{84});
}

TEST_F(SessionChecks, DirectorySizesAndRemovedFiles)
{
    std::string dir = run_ + "/sized";
    mkdir(dir.c_str(), 0775);
    mkdir((dir + "/inner").c_str(), 0775);
    kado_test::write_file(dir + "/a", "abc");
    kado_test::write_file(dir + "/b", "defgh");
    kado_test::write_file(dir + "/inner/c", "not counted");
    int64_t size = -7;
    EXPECT_EQ(Get_Directory_Size(dir.c_str(), &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(Kill_File((dir + "/a").c_str()), 0);
    EXPECT_FALSE(exists(dir + "/a"));
    EXPECT_NE(Kill_File((dir + "/a").c_str()), 0);
    EXPECT_EQ(Get_Directory_Size(dir.c_str(), &size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(Get_Directory_Size((dir + "/none").c_str(), &size), -1);
    EXPECT_EQ(size, 0);
}

// The API log says when logging began and ended; appended to, or begun
// afresh.
TEST_F(SessionChecks, TheApiLogSaysWhenLoggingBeganAndEnded)
{
    std::string path = run_ + "/api.log";
    kado_test::write_file(path, "earlier\n");
    struct Case {
        int append;
        bool keeps;
    } cases[] = {{1, true}, {0, false}};
    for (const Case& c : cases) {
        kado_test::write_file(path, "earlier\n");
        ASSERT_EQ(Open_API_Log(path.c_str(), c.append), 0);
        ASSERT_NE(wsi_parms.api_log_file, nullptr);
        EXPECT_EQ(Close_API_Log(), 0);
        EXPECT_EQ(wsi_parms.api_log_file, nullptr);
        std::string text = kado_test::read_file(path);
        EXPECT_EQ(text.compare(0, 8, "earlier\n") == 0, c.keeps) << text;
        size_t enabled = text.find("---- API Logging Enabled: ");
        size_t disabled = text.find("---- API Logging Disabled: ");
        ASSERT_NE(enabled, std::string::npos) << text;
        ASSERT_NE(disabled, std::string::npos) << text;
        EXPECT_LT(enabled, disabled);
        // The local time as asctime writes it, its line end left out.
        EXPECT_EQ(text.find(" ----\n", enabled), enabled + 26 + 24) << text;
        EXPECT_EQ(text.back(), '\n');
    }
    EXPECT_EQ(Close_API_Log(), 0);
    capture();
    EXPECT_EQ(Open_API_Log((run_ + "/none/api.log").c_str(), 1), -1);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"Open_API_Log " + run_ + "/none/api.log"});
    EXPECT_EQ(wsi_parms.api_log_file, nullptr);
}

// The enrollment's rejection threshold goes to the engine and its
// optimisation to the session's knob; without them, 5 and dynamic (3).
TEST_F(SessionChecks, RecognitionSettingsOfTheEnrollment)
{
    tree_.enrollment("u1", "e2",
                     "Enroll:\n\tLanguage = En_US\n\tRejection_Threshold = 42\n\tOptimize = 2\n");
    std::string log = files_.file("bridge.log");
    setenv("KADO_BRIDGE_LOG", log.c_str(), 1);
    KadoLxEngineWrapper* saved = kadolxEngineWrapper;
    {
        KadoLxEngineWrapper bridge;
        kadolxEngineWrapper = &bridge;
        Knob knob;
        session_.knob = &knob;
        struct Case {
            const char* enrollment;
            const char* threshold;
            int knob;
            int dynamic;
        } cases[] = {{"e2", "42", 2, 0}, {"e1", "5", 2, 1}};
        for (const Case& c : cases) {
            std::remove(log.c_str());
            SetRecoParms("u1", c.enrollment);
            EXPECT_NE(kado_test::read_file(log).find(std::string("Set_Param Rejection-Threshold ") +
                                                     c.threshold + "\n"),
                      std::string::npos)
                << c.enrollment << ": " << kado_test::read_file(log);
            EXPECT_EQ(knob.knob, c.knob) << c.enrollment;
            EXPECT_EQ(knob.dynamic, c.dynamic) << c.enrollment;
        }
        session_.knob = nullptr;
        kadolxEngineWrapper = saved;
    }
    unsetenv("KADO_BRIDGE_LOG");
}

// A client's new session: its directory (named by the session number in
// force, or "enroll"), the session of the names made current and defined
// from the user's records, with the cloud and the acoustic id given.
TEST_F(SessionChecks, ANewSessionOfAClient)
{
    WSI_Client saved = wsi_clients.client[5];
    session_.session_dir_number = 9;
    struct Case {
        int enroll;
        const char* text;
        const char* directory;
    } cases[] = {{0, "a1", "./u1/9"}, {1, nullptr, "./u1/enroll"}};
    BsfCloud* cloud = reinterpret_cast<BsfCloud*>(&session_);  // only kept
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        sessionState = &session_;
        wsi_clients.client[5] = WSI_Client();
        EXPECT_EQ(Create_New_Session("u1", "e1", "t1", "topic", "pcm", 5, c.enroll, c.text, cloud),
                  0);
        EXPECT_STREQ(wsi_clients.client[5].session_path, c.directory);
        EXPECT_TRUE(exists(run_ + std::string(c.directory).substr(1)));
        Session* made = getGlobalSession();
        ASSERT_NE(made, &session_);
        ASSERT_EQ(made, getSession("t1", "u1", "e1"));
        EXPECT_STREQ(made->userid, "u1");
        EXPECT_STREQ(made->enrollid, "e1");
        EXPECT_STREQ(made->language, "En_US");
        EXPECT_STREQ(made->alphabet, "enu");
        EXPECT_STREQ(made->session_dir, c.directory);
        EXPECT_EQ(std::string(made->task_dir), tree_.tasksDir("En_US"));
        EXPECT_EQ(made->enrollment_mode, c.enroll);
        EXPECT_EQ(made->bsf_cloud, cloud);
        if (c.text) {
            EXPECT_STREQ(made->aid, c.text);
        } else {
            EXPECT_EQ(made->aid, nullptr);
        }
        made->bsf_cloud = nullptr;
    }
    // No client record: nothing is made.
    EXPECT_EQ(Create_New_Session("u1", "e1", "t1", nullptr, nullptr, WSI_MAX_CLIENTS, 0, nullptr,
                                 nullptr),
              -1);
    deleteSession(getSession("t1", "u1", "e1"));
    wsi_clients.client[5] = saved;
}
