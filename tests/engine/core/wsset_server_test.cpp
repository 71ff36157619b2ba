// Set and query requests against the server core in a process of its own
// over loopback TCP, with the scripted bridge and the fault audio library.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../reco_fixture.h"
#include "smlayout.h"
#include "test_util.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

// The level word at start-up (ENG and API at level 1) with RECO (LAT) at
// a level.
const int32_t kLevelWord = 0x40000010;
int32_t withReco(int level) { return kLevelWord | level; }

// The folder of saved utterances (SPCH_LOG) for as long as it lives.
struct SavedFolder {
    explicit SavedFolder(const std::string& path) { setenv("SPCH_LOG", path.c_str(), 1); }
    ~SavedFolder() { unsetenv("SPCH_LOG"); }
};

struct BinaryReply {
    int rc = -1;
    int item = -1;
    std::string data;
    bool operator==(const BinaryReply& other) const
    {
        return rc == other.rc && item == other.item && data == other.data;
    }
};

std::ostream& operator<<(std::ostream& out, const BinaryReply& reply)
{
    return out << "{rc " << reply.rc << ", item " << reply.item << ", \"" << reply.data << "\"}";
}

class SetQueryServerTest : public reco_test::RecoServerTest {
protected:
    static BinaryReply binaryReply(const Message& reply)
    {
        BinaryReply out;
        if (!reply) return out;
        out.rc = reply->rc;
        out.item = spch_body_int16(reply.get(), SmSetBinaryReply::ITEM);
        int length = spch_body_int16(reply.get(), SmSetBinaryReply::LENGTH);
        int32_t at = spch_body_int32(reply.get(), SmSetBinaryReply::VALUE);
        if (length > 0 && at >= SPCH_MSG_DATA_START && at + length <= reply->length)
            out.data.assign(reinterpret_cast<const char*>(reply.get()) + at,
                            static_cast<size_t>(length));
        return out;
    }
    static BinaryReply setBinary(RawClient& client, int item, const std::string& data,
                                 int length = kDataSize)
    {
        if (!client.send_bytes(binaryRequest(client, SM_SET_BINARY, item, data, length))) return {};
        return binaryReply(receiveType(client, SM_SET_BINARY_REPLY));
    }
    static BinaryReply queryBinary(RawClient& client, int item)
    {
        if (!client.send_bytes(binaryRequest(client, SM_QUERY_BINARY, item, ""))) return {};
        return binaryReply(receiveType(client, SM_QUERY_BINARY_REPLY));
    }
    // SM_SET and SM_QUERY: the reply's code and value.
    static std::pair<int, int> set(RawClient& client, int item, int32_t value)
    {
        if (!client.request(SM_SET, item, value)) return {-1, -1};
        return valueReply(receiveType(client, SM_SET_REPLY));
    }
    static std::pair<int, int> query(RawClient& client, int item)
    {
        if (!client.request(SM_QUERY, item, 0)) return {-1, -1};
        return valueReply(receiveType(client, SM_QUERY_REPLY));
    }
    static std::pair<int, int> valueReply(const Message& reply)
    {
        if (!reply) return {-1, -1};
        return {reply->rc, spch_body_int32(reply.get(), SmSetReply::VALUE)};
    }
    static int setDirectory(RawClient& client, const std::string& directory)
    {
        const int room = static_cast<int>(directory.size()) + SPCH_MSG_DATA_START;
        Request request(SM_SET_DIRECTORY, room);
        request.text(SmSetDirectory::DIRECTORY, directory);
        Message reply = ask(client, std::move(request), SM_SET_DIRECTORY_REPLY);
        return reply ? reply->rc : -1;
    }

    bool isDirectory(const std::string& path) const
    {
        struct stat status;
        return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    std::string run(const std::string& name) const { return run_dir() + "/" + name; }
    // Starts the engine and a client whose recogniser is initialised on
    // audio that never arrives.
    void startWithQuietClient(std::unique_ptr<RawClient>& a)
    {
        startEngine();
        a = client(0x101);
        reco_test::InitRequest init;
        init.audio = "pcm;audlinux.so;;fd=never";
        ASSERT_EQ(initRecognizer(*a, init), 0);
    }
};

TEST_F(SetQueryServerTest, AuditDirectoryIsMadeBelowTheRunDirectoryAndNamesTheEndpointedFile)
{
    bridgeScript("utterance_times 0.0125 1000 2000 2500\nendpointed_audio yes\n");
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));

    EXPECT_EQ(setBinary(*a, 11, "audit"), (BinaryReply{0, 11, "audit"}));
    EXPECT_TRUE(isDirectory(run("audit")));
    // Again: the directory exists already.
    EXPECT_EQ(setBinary(*a, 11, "audit").rc, 0);
    // Refused: outside the run directory, or a parent that is not there.
    for (const char* path : {"../x", "/tmp/x", "audit/../../x", "..", "", "none/sub"}) {
        EXPECT_EQ(setBinary(*a, 11, path).rc, 111) << path;
    }
    EXPECT_FALSE(exists(dir_.file("x")));
    EXPECT_TRUE(logged("DRQAE0143W"));

    // RECO at level 2: the utterance's end-pointed copy is made in the
    // audit directory, and the timing report names it while it records.
    EXPECT_EQ(set(*a, 52, withReco(2)), std::make_pair(0, withReco(2)));
    EXPECT_EQ(setBinary(*a, 9, "call7").rc, 0);
    ASSERT_EQ(ask(*a, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    const std::string file = run("audit") + "/call7.1.ep.pcm";
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(queryBinary(*a, 12), (BinaryReply{0, 12,
                                                "cpu-util=12.50, epaudio-file=" + file +
                                                    ", epaudio-duration=0.00, epaudio-bytes=0, "
                                                    "start-speech-time=1000, end-speech-time=2000, "
                                                    "firmup-speech-time=2500"}));
    ASSERT_EQ(ask(*a, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

// A binary setting's text is traced with its control bytes escaped, as is
// an audit directory that cannot be made: a newline in the client's text
// starts no log record of its own.
TEST_F(SetQueryServerTest, NewlinesInABinarySettingStartNoRecord)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    EXPECT_EQ(setBinary(*a, 11, "../x\nFORGED audit").rc, SM_RC_BAD_VALUE);
    EXPECT_TRUE(logged("SM_AUDIT_DATA_DIRECTORY, value ../x\\012FORGED audit"));
    EXPECT_TRUE(logged("directory: ../x\\012FORGED audit, errno"));
    EXPECT_EQ(records().find("\nFORGED"), std::string::npos) << records();
    EXPECT_EQ(records().find("] FORGED"), std::string::npos) << records();
}

// The call id and logging id a client sets go into the log id that heads
// every later record: their control bytes are escaped there, so that no
// record of the client or of its neighbour is broken by them.
TEST_F(SetQueryServerTest, ACallIdOrLoggingIdWithANewlineStartsNoRecord)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> neighbour = client(0x102);
    struct Case {
        int item;
        const char* text;
        const char* log_id;
    };
    const Case cases[] = {
        {9, "call\nFORGED call", "[sid=call\\012FORGED call]"},
        {10, "req\nFORGED logging", "]req\\012FORGED logging[turn="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(setBinary(*a, c.item, c.text).item, c.item);
        EXPECT_TRUE(logged(c.log_id));
        EXPECT_EQ(query(*neighbour, 16).first, 0);
    }
    EXPECT_EQ(records().find("\nFORGED"), std::string::npos) << records();
    EXPECT_EQ(records().find("] FORGED"), std::string::npos) << records();
}

TEST_F(SetQueryServerTest, TimingReportFollowsTheRecoLevel)
{
    bridgeScript("utterance_times 0.0125 1000 2000 2500\nendpointed_audio yes\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    const std::string times =
        "start-speech-time=1000, end-speech-time=2000, firmup-speech-time=2500";
    EXPECT_EQ(queryBinary(*a, 12), (BinaryReply{0, 12, times}));
    EXPECT_EQ(set(*a, 52, withReco(1)).first, 0);
    EXPECT_EQ(queryBinary(*a, 12).data, "cpu-util=12.50, " + times);
    EXPECT_EQ(set(*a, 52, withReco(3)).first, 0);
    // No utterance was recorded at level 2: no end-pointed file.
    EXPECT_EQ(
        queryBinary(*a, 12).data,
        "cpu-util=12.50, epaudio-file=(null), epaudio-duration=0.00, epaudio-bytes=0, " + times);
}

// The engine states a client registered for them was told since the last
// call (read up to the reply of a query of its own).
std::vector<int> statesSince(RawClient& watcher)
{
    std::vector<int> states;
    if (!watcher.request(SM_QUERY, 42, 0)) return {-1};
    std::vector<Message> skipped;
    if (!reco_test::RecoServerTest::receiveType(watcher, SM_QUERY_REPLY, &skipped)) return {-1};
    for (const Message& message : skipped)
        if (message->type == SM_ENGINE_STATE)
            states.push_back(spch_body_int32(message.get(), SmEngineState::ENGINE_STATE));
    return states;
}

struct SetCase {
    int item;
    int32_t value;
    bool user;  // from the recognition client (else from one attached only)
    int rc;
    int32_t reply;
    std::string call;  // a bridge or audio call it makes ("" none)
    std::vector<int> states;
};

TEST_F(SetQueryServerTest, SetItemsClampTheirValuesCallTheEngineAndAnnounceTheState)
{
    const std::vector<SetCase> cases = {
        {11, -5, true, 0, 0, "Set_Param Rejection-Threshold 0", {9}},
        {11, 250, true, 0, 100, "Set_Param Rejection-Threshold 100", {9}},
        {50, -1, true, 0, -1, "Set_Param Background-Noise-Rejection -1", {9}},
        {50, 25, true, 0, 10, "Set_Param Background-Noise-Rejection 10", {9}},
        {50, -7, true, 0, 0, "Set_Param Background-Noise-Rejection 0", {9}},
        {35, 50, true, 0, 100, "Set_Param unambiguous_command_phrase_timeout 100", {9}},
        {36, 50, true, 0, 100, "Set_Param command_phrase_timeout 100", {9}},
        {39, 50, true, 0, 100, "Set_Param text_phrase_timeout 100", {9}},
        {35, 20000, true, 0, 10000, "Set_Param unambiguous_command_phrase_timeout 10000", {9}},
        {36, 20000, true, 0, 10000, "Set_Param command_phrase_timeout 10000", {9}},
        {39, 20000, true, 0, 10000, "Set_Param text_phrase_timeout 10000", {9}},
        {36, 500, false, 1, 500, "", {}},
        {37, 2, true, 0, 100, "Set_Param speed-vs-accuracy 100", {9}},
        {37, 4, true, 0, 0, "Set_Param speed-vs-accuracy 0", {9}},
        {37, 5, true, 111, 5, "", {}},
        {37, 0, true, 111, 0, "", {}},
        {51, 101, true, 111, 101, "", {}},
        {51, -1, true, 111, -1, "", {}},
        {51, 40, true, 0, 40, "Set_Param speed-vs-accuracy 40", {9}},
        {40, 150, true, 0, 100, "Set_Param nbest 100", {}},
        {40, -3, true, 0, 0, "Set_Param nbest 0", {}},
        {40, 3, false, 1, 3, "", {}},
        {44, 1, false, 0, 1, "Set_Param allow-addword 1", {}},
        {46, 2, false, 0, 2, "Set_Param mllr 2", {}},
        {47, 1, true, 0, 1, "Set_Param reco-phonetic-prons 1", {}},
        {48, 3, true, 0, 3, "Set_Param score-to-return 3", {9}},
        {53, 0x1ff, false, 0, 0x1ff, "Set_Log_MultiLevel 511", {}},
        {42, 77, false, 0, 77, "", {}},
        {32, 0, true, 0, 0, "", {}},
        {32, 1, false, 1, 1, "", {}},
        {38, 1, false, 0, 1, "", {}},
        {41, 1, true, 0, 1, "", {}},
        {105, 1, false, 0, 1, "", {}},
        {33, 1, true, 1, 1, "", {}},
        {49, 1, true, 1, 1, "", {}},
        {9, 1, true, 1, 1, "", {}},
        {34, 1, true, 1, 1, "", {}},
        {54, 1, true, 1, 1, "", {}},
        {106, 1, true, 1, 1, "", {}},
        {-1, 1, true, 1, 1, "", {}},
        {100, 2, true, 1, 2, "", {}},
        {100, 1, true, 0, 1, "", {}},
    };
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    std::unique_ptr<RawClient> watcher = client(0x103);
    ASSERT_EQ(set(*watcher, 16, 1).first, 0);
    statesSince(*watcher);
    // The server core's trace lines (WSI at level 1).
    ASSERT_EQ(set(*a, 52, kLevelWord | 0x10000000).first, 0);
    for (const SetCase& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item) + " value " + std::to_string(c.value) +
                     (c.user ? " with a user" : " attached"));
        size_t before = calls().size();
        EXPECT_EQ(set(c.user ? *a : *b, c.item, c.value), std::make_pair(c.rc, c.reply));
        EXPECT_EQ(statesSince(*watcher), c.states);
        std::vector<std::string> made = calls();
        bool found = false;
        for (size_t i = before; i < made.size(); ++i) {
            bool parameter = made[i].compare(0, 10, "Set_Param ") == 0;
            if (!c.call.empty() && made[i].find(c.call) == 0) found = true;
            // No case but the one expected hands a parameter to the engine.
            if (parameter && c.call.empty()) ADD_FAILURE() << made[i];
        }
        EXPECT_TRUE(found || c.call.empty()) << c.call;
    }
    // The speed and background-noise settings were saved into the
    // enrollment, under the session lock, which was released.
    const std::string record = kado_test::read_file(tree_->enrollmentRecord("u1", "e1"));
    EXPECT_NE(record.find("Optimize\t= 40"), std::string::npos) << record;
    EXPECT_NE(record.find("Background_Noise_Rejection\t= 0"), std::string::npos) << record;
    EXPECT_FALSE(exists(userDir("u1") + "/locksess"));
    // What the queries read back.
    EXPECT_EQ(query(*a, 42), std::make_pair(0, 77));
    EXPECT_EQ(query(*a, 32), std::make_pair(0, 0));
    EXPECT_EQ(query(*a, 100), std::make_pair(0, 1));
    // Item names are traced from the tables only.
    EXPECT_TRUE(logged("SM_BACKGROUND_NOISE_REJECTION, value 25"));
    EXPECT_TRUE(logged("Request to set , value 1"));
    EXPECT_TRUE(logged("DRQAE0003W"));
}

TEST_F(SetQueryServerTest, SettingsOfTheEnrollmentNeedAUser)
{
    startEngine();
    std::unique_ptr<RawClient> b = client(0x102);
    EXPECT_EQ(set(*b, 11, 5), std::make_pair(90, 5));
    EXPECT_EQ(set(*b, 50, 5), std::make_pair(90, 5));
    EXPECT_EQ(set(*b, 51, 40), std::make_pair(90, 40));
    EXPECT_EQ(set(*b, 37, 1), std::make_pair(90, 50));
    EXPECT_EQ(set(*b, 45, 3), std::make_pair(90, 3));
    EXPECT_TRUE(logged("DRQAE0273W"));
    // Items 37, 51 and 45 report it, each as a record and an engine-log
    // line; 11 and 50 only answer 90.
    EXPECT_EQ(count("DRQAE0273W"), 6u);
    EXPECT_FALSE(called("Set_Param", 0));
}

TEST_F(SetQueryServerTest, ParametersTheEngineRefusesAnswerOneWithTheValueSent)
{
    setenv("KADO_BRIDGE_SET_PARAM", "0", 1);
    startEngine();
    unsetenv("KADO_BRIDGE_SET_PARAM");
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> watcher = client(0x103);
    ASSERT_EQ(set(*watcher, 16, 1).first, 0);
    statesSince(*watcher);
    EXPECT_EQ(set(*a, 11, 250), std::make_pair(1, 100));
    EXPECT_EQ(set(*a, 35, 20), std::make_pair(1, 100));
    EXPECT_EQ(set(*a, 48, 2), std::make_pair(1, 2));
    EXPECT_EQ(set(*a, 44, 1), std::make_pair(1, 1));
    EXPECT_EQ(set(*a, 43, 1), std::make_pair(1, 1));
    // State bytes the engine refuses are not answered as taken.
    EXPECT_EQ(setBinary(*a, 2, "xyz"), (BinaryReply{1, 2, "xyz"}));
    EXPECT_EQ(statesSince(*watcher), std::vector<int>{});
    // Settings the engine's answer does not decide.
    EXPECT_EQ(set(*a, 40, 7), std::make_pair(0, 7));
    EXPECT_EQ(set(*a, 47, 1), std::make_pair(0, 1));
}

TEST_F(SetQueryServerTest, QueriesOfParametersTheEngineDoesNotAnswer)
{
    bridgeScript("query_param command_phrase_timeout 30\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    struct QueryCase {
        int item;
        bool user;
        int rc;
        int32_t value;
    };
    const QueryCase cases[] = {
        {11, true, 0, 0},   {37, true, 0, 0},  {40, true, 0, 0},  {41, true, 0, 0},
        {47, true, 0, 0},   {48, true, 0, 0},  {50, true, 0, 0},  {51, true, 0, -1},
        {35, true, 1, 0},   {39, true, 1, 0},  {44, true, 1, 0},  {44, false, 1, 0},
        {36, true, 0, 300}, {36, false, 1, 0}, {40, false, 1, 0}, {11, false, 0, 0},
        {33, true, 0, 0},   {49, true, 1, 0},  {30, true, 0, 0},  {200, true, 1, 0},
        {-5, true, 1, 0},   {2, true, 0, 1},   {3, true, 0, 50},  {4, true, 0, 512},
        {5, true, 0, 50},   {8, true, 0, 1},
    };
    for (const QueryCase& c : cases) {
        EXPECT_EQ(query(c.user ? *a : *b, c.item), std::make_pair(c.rc, c.value))
            << "item " << c.item << (c.user ? " with a user" : " attached");
    }
    for (const char* line :
         {"Query_Rejection_Threshold got error from kado", "Query_Optimize_Performance got error",
          "Query_NBest_Depth got error", "Query_Silence_Detection failed in Kado",
          "Query_Reco_Phonetic_Prons got error", "Query_Score_To_Return failed in Kado",
          "Query_Command_Timeout got error", "Query_AutoAddword got error",
          "Query_Favour_Complete not supported"})
        EXPECT_TRUE(logged(line)) << line;
    // Connection settings read back.
    EXPECT_EQ(set(*b, 6, 1), std::make_pair(0, 1));
    EXPECT_EQ(query(*b, 6), std::make_pair(0, 1));
    EXPECT_EQ(query(*a, 6), std::make_pair(0, 0));
    EXPECT_EQ(set(*b, 7, 1234), std::make_pair(0, 1234));
    EXPECT_EQ(query(*b, 7), std::make_pair(0, 1234));
    // The engine's state block not answered.
    EXPECT_EQ(queryBinary(*a, 2), (BinaryReply{1, 2, ""}));
    // The session's save flags: bit 0 asks for every file.  The audio
    // itself (bit 0 or 1) is refused while the engine hands none back:
    // every later microphone request of the session would fail.
    EXPECT_EQ(set(*a, 1, 1), std::make_pair(1, 1));
    EXPECT_EQ(set(*a, 1, 2), std::make_pair(1, 2));
    EXPECT_EQ(query(*a, 1), std::make_pair(0, 0));
    EXPECT_EQ(set(*a, 1, 0x12340), std::make_pair(0, 0x12340));
    EXPECT_EQ(query(*a, 1), std::make_pair(0, 0x2340));
    EXPECT_EQ(set(*b, 1, 1).first, 1);
    // So are the log levels that save the audio (AUD or RECO at 2).
    const std::pair<int, int> levels = query(*a, 52);
    EXPECT_EQ(set(*a, 52, kLevelWord | 0x08000000), std::make_pair(1, kLevelWord | 0x08000000));
    EXPECT_EQ(set(*a, 52, withReco(2)), std::make_pair(1, withReco(2)));
    EXPECT_EQ(query(*a, 52), levels);
    EXPECT_EQ(ask(*a, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    EXPECT_EQ(ask(*a, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

// The log levels a client sets save every later utterance of every client
// (AUD or RECO at 2): what a client set ends with it.  The word before the
// first client set one comes back when the client that set it last leaves.
TEST_F(SetQueryServerTest, SavingTheAudioIsTakenWhenTheEngineHandsItBack)
{
    bridgeScript("endpointed_audio yes\n");
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    EXPECT_EQ(set(*a, 1, 1), std::make_pair(0, 1));
    EXPECT_EQ(query(*a, 1), std::make_pair(0, 14));
    std::unique_ptr<RawClient> watcher = client(0x109);
    const std::pair<int, int> levels = query(*watcher, 52);
    EXPECT_EQ(set(*a, 52, withReco(2)), std::make_pair(0, withReco(2)));
    EXPECT_EQ(query(*watcher, 52), std::make_pair(0, withReco(2)));
    a.reset();
    EXPECT_TRUE(eventually([&] { return query(*watcher, 52) == levels; }));

    std::unique_ptr<RawClient> b = client(0x102);
    std::unique_ptr<RawClient> c = client(0x103);
    EXPECT_EQ(set(*b, 52, kLevelWord | 0x08000000).first, 0);
    EXPECT_EQ(set(*c, 52, withReco(2)).first, 0);
    // b's setting gave way to c's, which stays while c is attached.
    b.reset();
    EXPECT_FALSE(
        eventually([&] { return query(*watcher, 52) != std::make_pair(0, withReco(2)); }, 300));
    c.reset();
    EXPECT_TRUE(eventually([&] { return query(*watcher, 52) == levels; }));
}

// A client that set a level after another goes first: the level of the
// one still attached comes back, not the one before either set theirs.
TEST_F(SetQueryServerTest, TheLevelOfAClientThatStaysComesBackWhenALaterSetterGoes)
{
    struct Case {
        int item;
        int32_t first;   // what the client that stays sets
        int32_t second;  // what the one that goes sets
    };
    const Case cases[] = {
        {52, kLevelWord | 0x04000000, withReco(1)},
        {100, 1, 0},
    };
    startEngine();
    std::unique_ptr<RawClient> watcher = client(0x109);
    int appid = 0x101;
    for (const Case& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item));
        const std::pair<int, int> level = query(*watcher, c.item);
        std::unique_ptr<RawClient> stays = client(appid++);
        std::unique_ptr<RawClient> goes = client(appid++);
        EXPECT_EQ(set(*stays, c.item, c.first).first, 0);
        EXPECT_EQ(set(*goes, c.item, c.second).first, 0);
        ASSERT_TRUE(goes->request(SM_CLIENT_DETACH));
        EXPECT_TRUE(goes->closed_by_server());
        EXPECT_EQ(query(*watcher, c.item), std::make_pair(0, c.first));
        ASSERT_TRUE(stays->request(SM_CLIENT_DETACH));
        EXPECT_TRUE(stays->closed_by_server());
        EXPECT_EQ(query(*watcher, c.item), level);
    }
}

// The API log type's level a client sets alone (item 104) ends with the
// client as the whole word does: at level 2 it has a tag file saved for
// every utterance, which the next client did not ask for.
TEST_F(SetQueryServerTest, TheApiLogLevelAClientSetsEndsWithIt)
{
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    std::unique_ptr<RawClient> watcher = client(0x109);
    const std::pair<int, int> levels = query(*watcher, 52);
    EXPECT_EQ(set(*a, 104, 2), std::make_pair(0, 2));
    EXPECT_EQ(query(*watcher, 52), std::make_pair(0, (levels.second & ~0x30) | 0x20));
    ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(a->closed_by_server());
    EXPECT_EQ(query(*watcher, 52), levels);

    std::unique_ptr<RawClient> b = client(0x102);
    reco_test::InitRequest init;
    init.audio = "pcm;audlinux.so;;fd=never";
    ASSERT_EQ(initRecognizer(*b, init), 0);
    EXPECT_EQ(ask(*b, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    EXPECT_EQ(query(*b, 1), std::make_pair(0, 0));
    EXPECT_EQ(ask(*b, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

// The audit directory a client chose ends with it: the next client's
// end-pointed audio does not land in a folder the one before chose, while
// a directory a client still attached chose stays when another goes.
TEST_F(SetQueryServerTest, TheAuditDirectoryAClientSetsEndsWithIt)
{
    bridgeScript("endpointed_audio yes\n");
    // Without an audit directory the end-pointed audio is saved in the
    // folder of saved utterances.
    const std::string saved = dir_.file("saved");
    mkdir(saved.c_str(), 0775);
    SavedFolder folder(saved);
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    std::unique_ptr<RawClient> stays = client(0x109);
    ASSERT_EQ(setBinary(*a, 11, "audit").rc, 0);
    ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(a->closed_by_server());

    std::unique_ptr<RawClient> b = client(0x102);
    reco_test::InitRequest init;
    init.audio = "pcm;audlinux.so;;fd=never";
    ASSERT_EQ(initRecognizer(*b, init), 0);
    EXPECT_EQ(set(*b, 52, withReco(2)).first, 0);
    EXPECT_EQ(setBinary(*b, 9, "call8").rc, 0);
    ASSERT_EQ(ask(*b, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    EXPECT_TRUE(exists(saved + "/call8.1.ep.pcm"));
    EXPECT_FALSE(exists(run("audit") + "/call8.1.ep.pcm"));
    ASSERT_EQ(ask(*b, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);

    // The directory of a client that stays is kept when another goes.
    ASSERT_EQ(setBinary(*b, 11, "kept").rc, 0);
    ASSERT_EQ(setBinary(*stays, 11, "audit").rc, 0);
    ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(b->closed_by_server());
    std::unique_ptr<RawClient> c = client(0x103);
    ASSERT_EQ(initRecognizer(*c, init), 0);
    EXPECT_EQ(set(*c, 52, withReco(2)).first, 0);
    EXPECT_EQ(setBinary(*c, 9, "call9").rc, 0);
    ASSERT_EQ(ask(*c, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    EXPECT_TRUE(exists(run("audit") + "/call9.1.ep.pcm"));
    ASSERT_EQ(ask(*c, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

// The routine tracer's level a client sets (item 100) ends with it.
TEST_F(SetQueryServerTest, TheTracerLevelAClientSetsEndsWithIt)
{
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    std::unique_ptr<RawClient> watcher = client(0x109);
    const std::pair<int, int> level = query(*watcher, 100);
    const int other = level.second == 1 ? 0 : 1;
    EXPECT_EQ(set(*a, 100, other), std::make_pair(0, other));
    EXPECT_EQ(query(*watcher, 100), std::make_pair(0, other));
    ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(a->closed_by_server());
    EXPECT_EQ(query(*watcher, 100), level);
}

// Two clients recognising for one user, enrollment and task share one
// session and its save flags: the flags end when the last of them goes,
// not when the first does while the other still recognises.
TEST_F(SetQueryServerTest, SaveFlagsOfASharedSessionStayWithTheClientThatStays)
{
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    std::unique_ptr<RawClient> b = client(0x102);
    reco_test::InitRequest shared;
    shared.audio = "pcm;audlinux.so;;fd=never";
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, shared), 0);
    std::unique_ptr<RawClient> other = client(0x103);
    reco_test::InitRequest own;
    own.audio = shared.audio;
    own.user = "u2";
    ASSERT_EQ(initRecognizer(*other, own), 0);
    EXPECT_EQ(set(*b, 1, 8), std::make_pair(0, 8));
    EXPECT_EQ(set(*other, 1, 4), std::make_pair(0, 4));
    ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(a->closed_by_server());
    EXPECT_EQ(query(*b, 1), std::make_pair(0, 8));
    EXPECT_EQ(query(*other, 1), std::make_pair(0, 4));
    // The last client of the session takes them with it.
    ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(b->closed_by_server());
    std::unique_ptr<RawClient> again = client(0x104);
    ASSERT_EQ(initRecognizer(*again, shared), 0);
    EXPECT_EQ(query(*again, 1), std::make_pair(0, 0));
    EXPECT_EQ(query(*other, 1), std::make_pair(0, 4));
}

TEST_F(SetQueryServerTest, ReducedCpuModeAndExclusiveVocabulariesAnnounceTheEngineState)
{
    startEngine();
    std::unique_ptr<RawClient> watcher = client(0x103);
    // A registration is told the reduced-CPU, exclusive, speech-event and
    // pending-start states at once.
    ASSERT_EQ(set(*watcher, 16, 1).first, 0);
    EXPECT_EQ(statesSince(*watcher), (std::vector<int>{2, 6, 14, 1}));
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);  // a holds the focus
    std::unique_ptr<RawClient> b = client(0x102);
    statesSince(*watcher);

    struct Step {
        RawClient* from;
        int item;
        int32_t value;
        int rc;
        std::vector<int> states;
    };
    const Step steps[] = {
        {b.get(), 31, 1, 1, {}},                            // not the focus holder
        {a.get(), 31, 1, 0, {3}}, {a.get(), 31, 2, 1, {}},  // on already
        {a.get(), 31, 0, 0, {2}}, {a.get(), 31, 0, 1, {}},  // off already
        {a.get(), 30, 1, 0, {5}}, {a.get(), 30, 1, 0, {}},  // no change
        {b.get(), 30, 1, 0, {}},                            // not the focus holder
        {a.get(), 30, 0, 0, {6}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("item " + std::to_string(step.item) + " value " + std::to_string(step.value));
        EXPECT_EQ(set(*step.from, step.item, step.value), std::make_pair(step.rc, step.value));
        EXPECT_EQ(statesSince(*watcher), step.states);
    }
    EXPECT_EQ(query(*a, 30), std::make_pair(0, 0));
    EXPECT_EQ(set(*a, 30, 1).first, 0);
    EXPECT_EQ(query(*a, 30), std::make_pair(0, 2));
    statesSince(*watcher);

    // The holder of reduced CPU mode leaves: the mode ends with it.
    EXPECT_EQ(set(*a, 31, 1).first, 0);
    EXPECT_EQ(statesSince(*watcher), std::vector<int>{3});
    a->close_now();
    std::vector<int> seen;
    EXPECT_TRUE(eventually([&] {
        for (int state : statesSince(*watcher))
            seen.push_back(state);
        return std::find(seen.begin(), seen.end(), 2) != seen.end();
    }));

    // The navigator's exclusive vocabularies.
    std::unique_ptr<RawClient> n = client(0x104);
    reco_test::InitRequest navigator;
    navigator.user = "u2";
    navigator.navigator = 1;
    ASSERT_EQ(initRecognizer(*n, navigator), 0);
    statesSince(*watcher);
    EXPECT_EQ(set(*n, 30, 1).first, 0);
    EXPECT_EQ(statesSince(*watcher), std::vector<int>{4});
}

// Reduced CPU mode is its holder's while it holds the focus: when another
// client takes the focus the mode ends, and the new holder recognises at
// full CPU and may ask for the mode itself.
TEST_F(SetQueryServerTest, ReducedCpuModeEndsWhenItsHolderLosesTheFocus)
{
    startEngine();
    std::unique_ptr<RawClient> watcher = client(0x103);
    ASSERT_EQ(set(*watcher, 16, 1).first, 0);
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    EXPECT_EQ(set(*a, 31, 1).first, 0);
    std::unique_ptr<RawClient> b = client(0x102);
    statesSince(*watcher);
    reco_test::InitRequest shared;
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, shared), 0);  // b takes the focus
    EXPECT_EQ(statesSince(*watcher), std::vector<int>{2});
    EXPECT_EQ(set(*a, 31, 0).first, 1);  // not the holder of the focus
    EXPECT_EQ(set(*b, 31, 0).first, 1);  // off already
    EXPECT_EQ(set(*b, 31, 1).first, 0);
    EXPECT_EQ(statesSince(*watcher), std::vector<int>{3});
    EXPECT_EQ(set(*b, 31, 0).first, 0);
    EXPECT_EQ(statesSince(*watcher), std::vector<int>{2});
}

// Exclusive vocabularies end with the client that held them, also when it
// is the last client: the next one finds the engine not exclusive.
TEST_F(SetQueryServerTest, ExclusiveVocabulariesEndWithTheirHolderAlsoWhenItIsTheLastClient)
{
    startEngine();
    {
        std::unique_ptr<RawClient> a = client(0x101);
        ASSERT_EQ(initRecognizer(*a), 0);
        ASSERT_EQ(set(*a, 30, 1).first, 0);
        ASSERT_EQ(query(*a, 30), std::make_pair(0, 2));
        ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
        EXPECT_TRUE(a->closed_by_server());
    }
    // A client that has not started recognising (and so has not taken the
    // focus) is told so at registration and by the query.
    std::unique_ptr<RawClient> watcher = client(0x102);
    EXPECT_EQ(query(*watcher, 30), std::make_pair(0, 0));
    ASSERT_EQ(set(*watcher, 16, 1).first, 0);
    EXPECT_EQ(statesSince(*watcher), (std::vector<int>{2, 6, 14, 1}));
}

TEST_F(SetQueryServerTest, MicrophoneStateRegistrationIsAnsweredWithTheState)
{
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    ASSERT_EQ(ask(*a, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_EQ(set(*b, 14, 1), std::make_pair(0, 1));
    Message state = receiveType(*b, SM_MIC_STATE);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rc, 0);
    EXPECT_EQ(spch_body_int32(state.get(), SmMicState::MIC_STATE), 0);
    EXPECT_EQ(spch_body_int32(state.get(), SmMicState::TIME), 0);
    ASSERT_EQ(ask(*a, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

TEST_F(SetQueryServerTest, EngineLogLevelWordReachesApiLoggingTheAudioLibraryAndTheEngine)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    const int32_t word = 0x40000000 | 0x04000000 | 0x20;  // ENG 1, AUD 1, API 2
    EXPECT_EQ(set(*a, 52, word), std::make_pair(0, word));
    EXPECT_EQ(query(*b, 52), std::make_pair(0, word));
    // API logging of every client's connection takes the word.
    EXPECT_EQ(query(*a, 104), std::make_pair(0, word));
    EXPECT_EQ(query(*b, 104), std::make_pair(0, word));
    EXPECT_TRUE(called("SD:Log_Level 1"));
    EXPECT_TRUE(called("SD:Save_Audio"));
    EXPECT_TRUE(called("Set_Log_Level " + std::to_string(word)));
    // Item 104 sets the API type alone.
    EXPECT_EQ(set(*a, 104, 1).first, 0);
    EXPECT_EQ(query(*a, 52), std::make_pair(0, (word & ~0x30) | 0x10));
    EXPECT_EQ(set(*a, 53, 0x3ff), std::make_pair(0, 0x3ff));
    EXPECT_TRUE(called("Set_Log_MultiLevel 1023"));
}

TEST_F(SetQueryServerTest, CancelTrainingMarksTheTrainingStatusUnderTheSessionLock)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    const std::string status = userDir("u1") + "/e1.sta";
    kado_test::write_file(status, "Status:\n\tTrain Pgm State = Running\n");
    const std::string lock = userDir("u1") + "/locksess";
    kado_test::write_file(lock, "");
    EXPECT_EQ(set(*a, 45, 7), std::make_pair(97, 7));
    EXPECT_EQ(kado_test::read_file(status).find("Cancelled"), std::string::npos);
    unlink(lock.c_str());
    EXPECT_EQ(set(*a, 45, 7), std::make_pair(0, 7));
    EXPECT_NE(kado_test::read_file(status).find("Cancelled"), std::string::npos);
    EXPECT_FALSE(exists(lock));
}

// A client that opened no recognition of its own has no user: what it sets
// is not written into the records of the user another client recognises
// as, whose lock it does not hold.  Cancelling the training, which does
// nothing else, is refused as without a user; the settings the engine takes
// still reach it.
TEST_F(SetQueryServerTest, EnrollmentSettingsOfAClientWithoutAUserLeaveAnotherUsersRecords)
{
    startEngine();
    const std::string status = userDir("u1") + "/e1.sta";
    kado_test::write_file(status, "Status:\n\tTrain Pgm State = Running\n");
    // A database client of the user writes at once, in its own session.
    std::unique_ptr<RawClient> d = client(0x103);
    ASSERT_TRUE(d->send_bytes(Request(SM_INIT_DATABASE)
                                  .text(SmInitDatabase::USER_ID, "u1")
                                  .bytes(d->appid(), d->handle())));
    Message reply = receiveType(*d, SM_INIT_DATABASE_REPLY);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->rc, 0);
    EXPECT_EQ(set(*d, 45, 7), std::make_pair(0, 7));
    EXPECT_NE(kado_test::read_file(status).find("Cancelled"), std::string::npos);
    d.reset();
    kado_test::write_file(status, "Status:\n\tTrain Pgm State = Running\n");

    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    const std::string enrollment = tree_->enrollmentRecord("u1", "e1");
    const std::string before = kado_test::read_file(enrollment);
    struct Case {
        int item;
        int32_t value;
        std::pair<int, int> reply;
        const char* written;  // in the user's records once the user sets it
    } cases[] = {
        {45, 7, {90, 7}, "Cancelled"},
        {50, 3, {0, 3}, "Background_Noise_Rejection\t= 3"},
        {51, 40, {0, 40}, "Optimize\t= 40"},
        {37, 1, {0, 50}, "Optimize\t= 50"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.item));
        EXPECT_EQ(set(*b, c.item, c.value), c.reply);
        EXPECT_EQ(kado_test::read_file(enrollment), before);
        EXPECT_EQ(kado_test::read_file(status).find("Cancelled"), std::string::npos);
        EXPECT_EQ(set(*a, c.item, c.value), std::make_pair(0, c.reply.second));
        std::string records = kado_test::read_file(c.item == 45 ? status : enrollment);
        EXPECT_NE(records.find(c.written), std::string::npos) << records;
        kado_test::write_file(status, "Status:\n\tTrain Pgm State = Running\n");
        kado_test::write_file(enrollment, before);
    }
    EXPECT_FALSE(exists(userDir("u1") + "/locksess"));
}

// A database client whose user has no default enrollment has no user in
// its session.  Another database client that names a user since does not
// give it that user: what the first sets is not written into the records
// of the other's user, neither while that client stays nor after it went.
TEST_F(SetQueryServerTest, ADatabaseClientWithoutAUserLeavesTheUserOfAnotherAlone)
{
    tree_->user("u4", "User:\n\tName = Dan\nDefaults:\n\tDefault_Enrollid = e1\n");
    tree_->enrollment("u4", "e1", "Enroll:\n\tLanguage = En_US\n\tSample_Rate = 8000\n");
    startEngine();
    auto database = [&](RawClient& client, const std::string& user) {
        if (!client.send_bytes(Request(SM_INIT_DATABASE)
                                   .text(SmInitDatabase::USER_ID, user)
                                   .bytes(client.appid(), client.handle())))
            return -1;
        Message reply = receiveType(client, SM_INIT_DATABASE_REPLY);
        return reply ? static_cast<int>(reply->rc) : -1;
    };
    const std::string running = "Status:\n\tTrain Pgm State = Running\n";
    const std::string status = tree_->trainingStatus("u4", "e1");
    const std::string enrollment = tree_->enrollmentRecord("u4", "e1");
    const std::string before = kado_test::read_file(enrollment);
    kado_test::write_file(status, running);
    // u2 has no default enrollment.
    std::unique_ptr<RawClient> c = client(0x101);
    ASSERT_EQ(database(*c, "u2"), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_EQ(database(*b, "u4"), 0);
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "the other client went" : "the other client stays");
        if (gone) {
            ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
            EXPECT_TRUE(b->closed_by_server());
        }
        struct Case {
            int item;
            int32_t value;
            std::pair<int, int> reply;
        } cases[] = {{45, 7, {90, 7}}, {50, 7, {90, 7}}, {51, 7, {90, 7}}, {37, 1, {90, 50}}};
        for (const Case& k : cases) {
            SCOPED_TRACE("item " + std::to_string(k.item));
            EXPECT_EQ(set(*c, k.item, k.value), k.reply);
            EXPECT_EQ(kado_test::read_file(status), running);
            EXPECT_EQ(kado_test::read_file(enrollment), before);
        }
    }
    // The user's own database client writes them.
    std::unique_ptr<RawClient> d = client(0x103);
    ASSERT_EQ(database(*d, "u4"), 0);
    EXPECT_EQ(set(*d, 45, 7), std::make_pair(0, 7));
    EXPECT_NE(kado_test::read_file(status).find("Cancelled"), std::string::npos);
}

// The engine's state block goes whole in a binary reply, whose length is a
// 16-bit word: a block of 32767 bytes is answered with its bytes, a longer
// one is refused (110) rather than answered cut, as if it were whole.
TEST_F(SetQueryServerTest, AnEngineStateLongerThanAReplyCarriesIsRefusedNotCut)
{
    for (size_t length : {32767u, 32768u}) {
        SCOPED_TRACE(length);
        const std::string state(length, 's');
        bridgeScript("state " + state + "\n");
        server_.reset();
        std::unique_ptr<RawClient> a;
        ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
        BinaryReply reply = queryBinary(*a, 2);
        EXPECT_EQ(reply.item, 2);
        const bool whole = length <= 32767;
        EXPECT_EQ(reply.rc, whole ? 0 : 110);
        EXPECT_EQ(reply.data.size(), whole ? length : 0u);
        EXPECT_TRUE(!whole || reply.data == state);
    }
}

TEST_F(SetQueryServerTest, BinaryItemsAndTheirLengths)
{
    bridgeScript("state abc\n");
    std::unique_ptr<RawClient> a;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
    std::unique_ptr<RawClient> b = client(0x102);

    // Directories of at most 4096 characters, cut at the first NUL.
    const std::string longest(4096, 'd');
    EXPECT_EQ(setBinary(*a, 3, longest), (BinaryReply{0, 3, longest}));
    EXPECT_EQ(setBinary(*a, 3, longest + "d").rc, 111);
    EXPECT_EQ(setBinary(*a, 3, longest + std::string(1, '\0')).rc, 0);
    EXPECT_EQ(setDirectory(*a, longest), 0);
    EXPECT_EQ(setDirectory(*a, longest + "d"), 111);
    EXPECT_EQ(setDirectory(*b, "data"), 0);

    // A length the message does not hold is refused, nothing read.
    EXPECT_EQ(setBinary(*a, 13, "0123456789", 5000), (BinaryReply{111, 13, ""}));
    EXPECT_EQ(setBinary(*a, 13, "0123456789", -3), (BinaryReply{111, 13, ""}));
    EXPECT_FALSE(called("vendor-specific-parameter", 0));
    // Only the bytes of the length count.
    EXPECT_EQ(setBinary(*a, 13, "alpha=1beta", 7), (BinaryReply{0, 13, "alpha=1"}));
    EXPECT_TRUE(called("Set_Param vendor-specific-parameter alpha=1"));
    EXPECT_FALSE(called("alpha=1beta", 0));

    // The engine's state block: refused while the microphone is on.
    EXPECT_EQ(queryBinary(*a, 2), (BinaryReply{0, 2, "abc"}));
    ASSERT_EQ(ask(*a, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    EXPECT_EQ(setBinary(*a, 2, "xyz").rc, 3);
    EXPECT_FALSE(called("Set_Param state", 0));
    ASSERT_EQ(ask(*a, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
    EXPECT_EQ(setBinary(*a, 2, "xyz").rc, 0);
    EXPECT_TRUE(called("Set_Param state xyz"));

    // The enrollment's signal-to-noise text.
    EXPECT_EQ(setBinary(*a, 4, "snr 12").rc, 0);
    EXPECT_EQ(queryBinary(*a, 4), (BinaryReply{0, 4, "snr 12"}));
    EXPECT_EQ(setBinary(*b, 4, "snr 3").rc, 1);
    EXPECT_EQ(queryBinary(*b, 4), (BinaryReply{1, 4, ""}));
    // However long the text, up to the largest length a request can
    // announce, its first 79 characters are kept.
    for (size_t length : {80u, 32767u}) {
        EXPECT_EQ(setBinary(*a, 4, std::string(length, 's')).rc, 0) << length;
        EXPECT_EQ(queryBinary(*a, 4), (BinaryReply{0, 4, std::string(79, 's')})) << length;
    }

    EXPECT_EQ(queryBinary(*a, 5), (BinaryReply{0, 5, "11.0 10.0"}));
    for (int item : {0, 5, 6, 7, 8, 12, 14, 15, 16, 101, -1})
        EXPECT_EQ(setBinary(*a, item, "x").rc, 1) << item;
    for (int item : {0, 3, 6, 10, 11, 13, 100, -1})
        EXPECT_EQ(queryBinary(*a, item).rc, 1) << item;
}

TEST_F(SetQueryServerTest, CallAndLoggingIdsGoIntoEveryLogIdAsData)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    ASSERT_EQ(set(*a, 52, kLevelWord | 0x10000000).first, 0);  // WSI at level 1
    char pid[32];
    std::snprintf(pid, sizeof(pid), "[pid=0x%x]", static_cast<unsigned>(server_->pid()));

    EXPECT_EQ(setBinary(*a, 9, "%n%n%s"), (BinaryReply{0, 9, "%n%n%s"}));
    EXPECT_EQ(queryBinary(*a, 9), (BinaryReply{0, 9, "%n%n%s"}));
    EXPECT_TRUE(called("SD:New_Call %n%n%s"));
    EXPECT_TRUE(called("Set_LogId [sid=%n%n%s][turn=0]" + std::string(pid)));
    EXPECT_TRUE(called("Set_NewCall"));
    EXPECT_EQ(setBinary(*a, 10, "req-9").rc, 0);
    EXPECT_TRUE(called("SD:Req_Id req-9"));
    const std::string id = "[sid=%n%n%s]req-9[turn=0]" + std::string(pid);
    EXPECT_TRUE(called("Set_LogId " + id));
    EXPECT_TRUE(logged("Req id changed, new log_id"));
    EXPECT_TRUE(logged(id));
    EXPECT_EQ(setBinary(*a, 9, "call-2").rc, 0);
    EXPECT_TRUE(logged("[sid=call-2]req-9[turn=0]"));
}

TEST_F(SetQueryServerTest, EngineLogIsRedirectedWithinTheRunDirectoryOnly)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    for (const std::string& name :
         {std::string("../x.log"), dir_.file("abs.log"), std::string("."), std::string("..")})
        EXPECT_EQ(setBinary(*a, 100, name).rc, 62) << name;
    EXPECT_FALSE(exists(dir_.file("x.log")));
    EXPECT_FALSE(exists(dir_.file("abs.log")));
    EXPECT_TRUE(logged("DRQAE0004W"));
    // The files other logs write, move or remove: the toolkit's earlier
    // files (its file's name, "." and a number), the library's log.
    struct Name {
        const char* name;
        int rc;
    } names[] = {
        {"toolkit.out.1", 62},   {"toolkit.out.4", 62}, {"toolkit.out.99", 62},
        {"toolkit.out.007", 62}, {"kado.log", 62},      {"toolkit.out.1x", 0},
        {"toolkit.out.", 0},     {"toolkit.out1", 0},
    };
    for (const Name& n : names) {
        EXPECT_EQ(setBinary(*a, 100, n.name).rc, n.rc) << n.name;
        EXPECT_EQ(exists(run(n.name)), n.rc == 0) << n.name;
    }
    EXPECT_EQ(setBinary(*a, 100, "other.log"), (BinaryReply{0, 100, "other.log"}));
    EXPECT_TRUE(exists(run("other.log")));
    EXPECT_TRUE(logged("Engine logging redirected."));
    // The engine goes on serving.
    EXPECT_EQ(query(*a, 42).first, 0);
}

TEST_F(SetQueryServerTest, AnEmptyStateBlockIsABadItem)
{
    bridgeScript("state -\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    EXPECT_EQ(queryBinary(*a, 2), (BinaryReply{110, 2, ""}));
}

// Every setting a client keeps beyond one request, set by client A beside
// a recognising client B of another user: B sees A's value only where the
// setting is the engine's as a whole (the logs' levels, the exclusive and
// reduced-CPU states of the focus holder), and once A's connection drops
// without a goodbye, B and a new client C (A's application id and user)
// see what they saw before A came.
TEST_F(SetQueryServerTest, SettingsOfAClientThatDropsEndWithIt)
{
    struct Case {
        const char* what;
        int item;
        int32_t value;
        int query;         // the item that answers the setting
        bool engine_wide;  // B sees A's value while A is attached
    };
    const Case cases[] = {
        {"save flags", 1, 8, 1, false},
        {"engine log word", 52, withReco(1), 52, true},
        {"API log level", 104, 2, 52, true},
        {"tracer level", 100, 1, 100, true},
        {"exclusive vocabularies", 30, 1, 30, true},
        {"reduced CPU mode", 31, 1, 31, true},
        {"save all", 32, 0, 32, false},
        {"window system", 6, 1, 6, false},
        {"connection id", 7, 77, 7, false},
        {"audio level notification", 12, 1, 12, false},
        {"command word notification", 13, 1, 13, false},
        {"microphone state notification", 14, 1, 14, false},
        {"focus state notification", 15, 1, 15, false},
        {"engine state notification", 16, 1, 16, false},
        {"audio echo notification", 17, 1, 17, false},
        {"phonetics notification", 18, 1, 18, false},
    };
    startEngine();
    // Tells when a dropped client's going has been served.
    std::unique_ptr<RawClient> watcher = client(0x1ff);
    ASSERT_EQ(set(*watcher, 16, 1).first, 0);
    reco_test::InitRequest mine;
    mine.audio = "pcm;audlinux.so;;fd=never";
    reco_test::InitRequest other = mine;
    other.user = "u2";
    int32_t appid = 0x101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RawClient> b = client(appid++);
        ASSERT_EQ(initRecognizer(*b, other), 0);
        const std::pair<int, int> seen = query(*b, c.query);
        const int32_t id = appid++;
        std::unique_ptr<RawClient> a = client(id);
        ASSERT_EQ(initRecognizer(*a, mine), 0);  // a takes the focus
        const std::pair<int, int> fresh = query(*a, c.query);
        EXPECT_EQ(set(*a, c.item, c.value).first, 0);
        const std::pair<int, int> set_by_a = query(*a, c.query);
        EXPECT_NE(set_by_a, fresh);
        EXPECT_EQ(query(*b, c.query), c.engine_wide ? set_by_a : seen);

        statesSince(*watcher);
        a->close_now();
        std::vector<int> states;
        EXPECT_TRUE(eventually([&] {
            for (int state : statesSince(*watcher))
                states.push_back(state);
            return std::find(states.begin(), states.end(), SM_STATE_CLIENT_DETACHED) !=
                   states.end();
        }));
        EXPECT_EQ(query(*b, c.query), seen);
        std::unique_ptr<RawClient> later = client(id);
        ASSERT_EQ(initRecognizer(*later, mine), 0);
        EXPECT_EQ(query(*later, c.query), fresh);
        EXPECT_EQ(query(*b, c.query), seen);
        detachClient(*later);
        detachClient(*b);
    }
}

// Save flags a client wrote end with its recognition: a client that
// terminates its recognizer and stays attached leaves the next client of
// the session saving nothing it asked for, while a client still
// recognising in the session keeps them, as when the client goes.
TEST_F(SetQueryServerTest, SaveFlagsEndWhenTheirClientTerminatesItsRecognition)
{
    reco_test::InitRequest shared;
    shared.audio = "pcm;audlinux.so;;fd=never";
    shared.override_lock = -1;
    for (bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "another client recognises beside it" : "alone");
        server_.reset();
        std::unique_ptr<RawClient> a;
        ASSERT_NO_FATAL_FAILURE(startWithQuietClient(a));
        std::unique_ptr<RawClient> stays;
        if (beside) {
            stays = client(0x103);
            ASSERT_EQ(initRecognizer(*stays, shared), 0);
        }
        EXPECT_EQ(set(*a, 1, 8), std::make_pair(0, 8));
        Request terminate(SM_TERMINATE_RECOGNIZER);
        terminate.number(SmTerminateRecognizer::OPTIONS, 0x4);
        Message reply = ask(*a, std::move(terminate), SM_TERMINATE_RECOGNIZER_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 0);
        const int kept = beside ? 8 : 0;
        std::unique_ptr<RawClient> later = client(0x102);
        ASSERT_EQ(initRecognizer(*later, shared), 0);
        EXPECT_EQ(query(*later, 1), std::make_pair(0, kept));
        if (stays) {
            EXPECT_EQ(query(*stays, 1), std::make_pair(0, kept));
        }
    }
}

// Clients that set the whole level word (item 52) or only the API log
// type's part of it (item 104), in turn: when one goes, the word is what
// the settings of the one that stays make of the word before, in their
// order; nothing of the gone client's settings stays in force.
TEST_F(SetQueryServerTest, TheLevelWordIsWhatTheSettingsOfTheClientsThatStayMake)
{
    startEngine();
    std::unique_ptr<RawClient> watcher = client(0x109);
    const int32_t before = query(*watcher, 52).second;
    const int32_t whole = withReco(1) | 0x04000000;
    ASSERT_NE(whole, before);
    auto api = [](int32_t word, int level) { return (word & ~0x30) | (level << 4); };
    struct Setting {
        bool goes;  // made by the client that goes (else the one that stays)
        int item;
        int32_t value;
    };
    struct Case {
        const char* what;
        std::vector<Setting> settings;
        int32_t left;  // the word once the client that goes has gone
    };
    const Case cases[] = {
        {"a part over a gone word", {{true, 52, whole}, {false, 104, 2}}, api(before, 2)},
        {"a gone part over a word", {{false, 52, whole}, {true, 104, 2}}, whole},
        {"a word over a gone part", {{true, 104, 2}, {false, 52, whole}}, whole},
        {"a gone word over a part", {{false, 104, 2}, {true, 52, whole}}, api(before, 2)},
        {"a part over a gone word and part",
         {{true, 52, whole}, {true, 104, 2}, {false, 104, 3}},
         api(before, 3)},
    };
    int32_t appid = 0x201;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RawClient> goes = client(appid++);
        std::unique_ptr<RawClient> stays = client(appid++);
        for (const Setting& setting : c.settings)
            EXPECT_EQ(set(setting.goes ? *goes : *stays, setting.item, setting.value).first, 0);
        detachClient(*goes);
        EXPECT_EQ(query(*watcher, 52), std::make_pair(0, c.left));
        detachClient(*stays);
        EXPECT_EQ(query(*watcher, 52), std::make_pair(0, before));
    }
}

// it finds the engine as before.
TEST_F(SetQueryServerTest, FocusSettingsEndWhenTheirHolderTerminatesItsRecognition)
{
    for (int item : {30, 31}) {
        SCOPED_TRACE("item " + std::to_string(item));
        server_.reset();
        std::unique_ptr<RawClient> b;
        ASSERT_NO_FATAL_FAILURE(startWithQuietClient(b));
        const std::pair<int, int> seen = query(*b, item);
        std::unique_ptr<RawClient> a = client(0x105);
        reco_test::InitRequest init;
        init.audio = "pcm;audlinux.so;;fd=never";
        init.user = "u2";
        ASSERT_EQ(initRecognizer(*a, init), 0);  // a takes the focus
        EXPECT_EQ(set(*a, item, 1).first, 0);
        EXPECT_NE(query(*b, item), seen);
        Request terminate(SM_TERMINATE_RECOGNIZER);
        terminate.number(SmTerminateRecognizer::OPTIONS, 0x4);
        Message reply = ask(*a, std::move(terminate), SM_TERMINATE_RECOGNIZER_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 0);
        EXPECT_EQ(query(*b, item), seen);
    }
}

// A client attached with application id 0 is a client as any other: the
// logs' levels and the audit directory it sets end with it.
TEST_F(SetQueryServerTest, SettingsOfAClientOfApplicationIdZeroEndWithIt)
{
    bridgeScript("endpointed_audio yes\n");
    const std::string saved = dir_.file("saved");
    mkdir(saved.c_str(), 0775);
    SavedFolder folder(saved);
    // b recognises beside the client of application id 0.
    std::unique_ptr<RawClient> b;
    ASSERT_NO_FATAL_FAILURE(startWithQuietClient(b));
    const std::pair<int, int> level = query(*b, 52);
    const std::pair<int, int> tracer = query(*b, 100);
    std::unique_ptr<RawClient> zero = client(0);
    EXPECT_EQ(set(*zero, 52, withReco(1)).first, 0);
    EXPECT_EQ(set(*zero, 100, tracer.second == 1 ? 0 : 1).first, 0);
    ASSERT_EQ(setBinary(*zero, 11, "audit").rc, 0);
    EXPECT_NE(query(*b, 52), level);
    EXPECT_NE(query(*b, 100), tracer);
    detachClient(*zero);
    EXPECT_EQ(query(*b, 52), level);
    EXPECT_EQ(query(*b, 100), tracer);

    // b's end-pointed audio lands in no folder the gone client chose.
    EXPECT_EQ(set(*b, 52, withReco(2)).first, 0);
    EXPECT_EQ(setBinary(*b, 9, "call5").rc, 0);
    ASSERT_EQ(ask(*b, Request(SM_MIC_ON), SM_MIC_ON_REPLY)->rc, 0);
    EXPECT_TRUE(exists(saved + "/call5.1.ep.pcm"));
    EXPECT_FALSE(exists(run("audit") + "/call5.1.ep.pcm"));
    ASSERT_EQ(ask(*b, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY)->rc, 0);
}

}  // namespace
