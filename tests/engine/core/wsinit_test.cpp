// Initialisation and termination requests, against the server core in a
// process of its own over loopback TCP.
#include "wsinit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../reco_fixture.h"

namespace {

using reco_test::InitRequest;
using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class InitTest : public reco_test::RecoServerTest {
protected:
    // A database client's request naming `user`; its reply names that user.
    void askDatabase(RawClient& client, const std::string& user);
};

uint32_t u32(_SPCH_MSG* message, int offset)
{
    return static_cast<uint32_t>(spch_body_int32(message, offset));
}

TEST_F(InitTest, RecognizerInitialisationOpensRecognition)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    std::unique_ptr<RawClient> watcher = client(0x300);
    ASSERT_TRUE(joinFocusGroup(*watcher));
    Message reply;
    ASSERT_EQ(initRecognizer(*a, InitRequest(), &reply), 0);
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::SESSID), "./u1/1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::LANGUAGE), "En_US");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::USER_ID), "u1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::ENROLLID), "e1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::TASK), "t1");
    EXPECT_EQ(spch_body_int32(reply.get(), SmInitRecognizerReply::OVERRIDE_LOCK), 0);
    EXPECT_EQ(u32(reply.get(), SmInitRecognizerReply::CODEPAGE), 1252u);
    EXPECT_EQ(u32(reply.get(), SmInitRecognizerReply::TASK_FLAGS), 3u);  // continuous, numbers
    EXPECT_TRUE(userLocked("u1"));
    EXPECT_TRUE(exists(run_dir() + "/u1/1"));

    Message focus = receiveType(*watcher, SM_FOCUS_STATE);
    ASSERT_TRUE(focus);
    EXPECT_EQ(u32(focus.get(), SmFocusState::STATE), 1u);
    EXPECT_EQ(text(focus.get(), SmFocusState::APPLICATION_NAME), "tester");

    std::vector<std::string> log = calls();
    bool initialized = false;
    for (const std::string& line : log)
        if (line.rfind("initialize ", 0) == 0) {
            initialized = true;
            EXPECT_NE(line.find("t1.pkg"), std::string::npos) << line;
            EXPECT_NE(line.find("t1.par En_US (null)"), std::string::npos) << line;
            EXPECT_NE(line.find("garbage.pkg"), std::string::npos) << line;
        }
    EXPECT_TRUE(initialized);
    EXPECT_TRUE(called("AudioConnect"));
}

struct InitRefusal {
    const char* what;
    // Run before the engine starts, and after client a attached.
    void (*before_start)(InitTest&);
    void (*before)(InitTest&, RawClient& a);
    InitRequest request;
    int code;
    const char* logged;  // a record of the refusal; null for none
};

InitRequest with(void (*change)(InitRequest&))
{
    InitRequest request;
    change(request);
    return request;
}

class InitRefusalTest : public InitTest {
public:
    // Another recognition client, first of user u2.
    void initOther(const InitRequest& request)
    {
        other_ = client(0x222);
        ASSERT_EQ(initRecognizer(*other_, request), 0);
    }
    std::unique_ptr<RawClient> other_;
};

TEST_F(InitRefusalTest, RefusedInitialisations)
{
    const InitRefusal cases[] = {
        {"a second initialisation of the same client", nullptr,
         [](InitTest& t, RawClient& a) { ASSERT_EQ(t.initRecognizer(a), 0); }, InitRequest(), 1,
         nullptr},
        {"an unknown user", nullptr, nullptr, with([](InitRequest& r) { r.user = "nobody"; }), 90,
         "Specified userid 'nobody' does not exist."},
        {"an unknown enrollment", nullptr, nullptr,
         with([](InitRequest& r) { r.enrollment = "e9"; }), 91, "DRQAE0254W"},
        {"a task of another language", nullptr, nullptr,
         with([](InitRequest& r) { r.task = "t2"; }), 93, "DRQAE0258W"},
        {"a second navigator", nullptr,
         [](InitTest& t, RawClient&) {
             static_cast<InitRefusalTest&>(t).initOther(with([](InitRequest& r) {
                 r.user = "u2";
                 r.navigator = 1;
             }));
         },
         with([](InitRequest& r) { r.navigator = 1; }), 174, nullptr},
        {"a user locked by another engine", nullptr,
         [](InitTest& t, RawClient&) { kado_test::write_file(t.userDir("u1") + "/lockuser", ""); },
         InitRequest(), 97, "DRQAE0279W"},
        {"a later client with another audio type", nullptr,
         [](InitTest& t, RawClient&) {
             static_cast<InitRefusalTest&>(t).initOther(
                 with([](InitRequest& r) { r.user = "u2"; }));
         },
         with([](InitRequest& r) { r.audio = "cep"; }), 14, "DRQAE0263W"},
        // Refused after its user lock was taken: the lock goes with it.
        {"a later client with an unknown enrollment", nullptr,
         [](InitTest& t, RawClient&) {
             static_cast<InitRefusalTest&>(t).initOther(
                 with([](InitRequest& r) { r.user = "u2"; }));
         },
         with([](InitRequest& r) { r.enrollment = "e9"; }), 101, "DRQAE0254W"},
        {"a user id that climbs", nullptr, nullptr, with([](InitRequest& r) { r.user = "../u1"; }),
         90, "DRQAE0087W"},
        {"an enrollment id with a slash", nullptr, nullptr,
         with([](InitRequest& r) { r.enrollment = "u1/x"; }), 91, "DRQAE0254W"},
        {"a task id of a dot", nullptr, nullptr, with([](InitRequest& r) { r.task = "."; }), 93,
         "DRQAE0258W"},
        {"the bridge refusing the package", [](InitTest& t) { t.bridgeScript("initialize 0\n"); },
         nullptr, InitRequest(), 30, "DRQAE0280W"},
        // Refused after its user lock was taken, by what the records say.
        {"an enrollment of a language not installed",
         [](InitTest& t) { t.tree_->enrollment("u1", "e5", "Enroll:\n\tLanguage = Xx_XX\n"); },
         nullptr, with([](InitRequest& r) { r.enrollment = "e5"; }), 93, "DRQAE0258W"},
        {"an enrollment without a language",
         [](InitTest& t) { t.tree_->enrollment("u1", "e5", "Enroll:\n\tSample_Rate = 8000\n"); },
         nullptr, with([](InitRequest& r) { r.enrollment = "e5"; }), 93, "DRQAE0258W"},
        {"a task without a language",
         [](InitTest& t) { t.tree_->task("En_US", "t5", "Info:\n\tAlphabet = enu\n"); }, nullptr,
         with([](InitRequest& r) { r.task = "t5"; }), 103, "DRQAE0259W"},
    };
    for (const InitRefusal& refusal : cases) {
        SCOPED_TRACE(refusal.what);
        server_.reset();
        other_.reset();
        unsetenv("KADO_BRIDGE_SCRIPT");
        std::remove((userDir("u1") + "/lockuser").c_str());
        std::remove((userDir("u2") + "/lockuser").c_str());
        if (refusal.before_start) refusal.before_start(*this);
        startEngine();
        std::unique_ptr<RawClient> a = client(0x101);
        if (refusal.before) refusal.before(*this, *a);
        if (HasFatalFailure()) return;
        EXPECT_EQ(initRecognizer(*a, refusal.request), refusal.code);
        if (refusal.logged) {
            EXPECT_TRUE(logged(refusal.logged));
        }
        if (refusal.code == 30) {
            EXPECT_TRUE(logged("DRQAE0079W"));
        }
        // No directory is made outside the run directory.
        EXPECT_FALSE(exists(dir_.file("u1")));
        EXPECT_FALSE(exists(userDir("u1") + "/x"));
        EXPECT_FALSE(exists(run_dir() + "/u1/x"));
        if (refusal.code == 97) {
            // The other engine's lock stays.
            EXPECT_TRUE(userLocked("u1"));
            continue;
        }
        if (refusal.code == 1) continue;
        // Refused before the lock or after it, u1 is free.
        EXPECT_FALSE(userLocked("u1"));
        // The refused client can only detach: what else it sends is ignored.
        ASSERT_TRUE(a->request(SM_QUERY, 15));
        EXPECT_FALSE(a->receive(200));
        detachClient(*a);
        if (other_) {
            detachClient(*other_);
        }
        // The next client of u1 initialises (the bridge refuses still).
        if (refusal.code == 30) continue;
        std::unique_ptr<RawClient> next = client(0x102);
        EXPECT_EQ(initRecognizer(*next), 0);
    }
}

TEST_F(InitTest, NamesTakenFromDefaults)
{
    tree_->user("u0", "User:\n\tName = Cy\n");  // lists before u1, has no default enrollment
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest nothing;
    nothing.user = nothing.enrollment = nothing.task = "";
    Message reply;
    ASSERT_EQ(initRecognizer(*a, nothing, &reply), 0);
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::USER_ID), "u1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::ENROLLID), "e1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::TASK), "t1");

    // A later client naming nothing works on the first client's session.
    std::unique_ptr<RawClient> b = client(0x102);
    nothing.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, nothing, &reply), 0);
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::USER_ID), "u1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::ENROLLID), "e1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::TASK), "t1");
    // The session's directory is the first client's; the later client gets
    // one of its own beside it.
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::SESSID), "./u1/1");
    EXPECT_TRUE(exists(run_dir() + "/u1/2"));
    EXPECT_EQ(spch_body_int32(reply.get(), SmInitRecognizerReply::OVERRIDE_LOCK), -1);
}

TEST_F(InitTest, NoUserAndNoDefaultIsRefused)
{
    tree_->user("u1", "User:\n\tName = Ann\n");  // no default enrollment any more
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest nothing;
    nothing.user = "";
    EXPECT_EQ(initRecognizer(*a, nothing), 90);
    EXPECT_TRUE(logged("DRQAE0273W"));
}

TEST_F(InitTest, NamesAreTrimmedAndLanguagesComparedWithoutCase)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest request;
    request.user = "  U1\t";
    request.task = "T3 ";  // its language is written "en_us"
    Message reply;
    ASSERT_EQ(initRecognizer(*a, request, &reply), 0);
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::USER_ID), "u1");
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::TASK), "t3");
}

TEST_F(InitTest, WithoutLockTheUserIsNeitherLockedNorUnlocked)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest request;
    request.override_lock = -1;
    ASSERT_EQ(initRecognizer(*a, request), 0);
    EXPECT_FALSE(userLocked("u1"));
    // Another engine locks u1 meanwhile: the end of a's recognition leaves
    // that lock alone.
    kado_test::write_file(userDir("u1") + "/lockuser", "");
    detachClient(*a);
    EXPECT_TRUE(called("AudioDestroy"));
    EXPECT_TRUE(userLocked("u1"));
}

// A client the decoder cannot take (one of application id 0 names no
// decoder client) is refused whether it would open the recognition or join
// it: the user lock it took goes again, and the recognition of the client
// beside it goes on.
TEST_F(InitTest, AClientTheDecoderRefusesGivesBackItsUserLock)
{
    startEngine();
    std::unique_ptr<RawClient> first = client(0);
    InitRequest quiet;
    quiet.audio = "pcm;audlinux.so;;fd=never";
    EXPECT_EQ(initRecognizer(*first, quiet), 30);
    EXPECT_TRUE(logged("DRQAE0280W"));
    EXPECT_FALSE(userLocked("u1"));
    detachClient(*first);

    // The recognition it could not open opens for the next client.
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a, quiet), 0);
    EXPECT_TRUE(userLocked("u1"));
    std::unique_ptr<RawClient> later = client(0);
    InitRequest other = quiet;
    other.user = "u2";
    EXPECT_EQ(initRecognizer(*later, other), 30);
    EXPECT_FALSE(userLocked("u2"));
    EXPECT_TRUE(userLocked("u1"));
    detachClient(*later);
    EXPECT_EQ(micOnCode(*a), 0);
}

// A client refused once its session directory was made (here the decoder
// refuses it) takes away what it made and is still empty; a directory that
// was there before stays with what it holds, and so does the directory of
// a client recognising beside it.
TEST_F(InitTest, ARefusedClientTakesAwayTheEmptySessionDirectoryItMade)
{
    struct Case {
        const char* what;
        const char* there;  // a directory under the run directory before the client comes
        const char* file;   // a file in it, or null
        bool user_stays;
        bool session_stays;
    };
    const Case cases[] = {
        {"nothing there", nullptr, nullptr, false, false},
        {"the user's directory there", "u1", nullptr, true, false},
        {"the session directory there", "u1/1", nullptr, true, true},
        {"the session directory there with a file", "u1/1", "notes.txt", true, true},
    };
    const std::string user = run_dir() + "/u1";
    const std::string session = user + "/1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        rmdir(session.c_str());
        rmdir(user.c_str());
        bridgeScript("initialize 0\n");
        startEngine();
        if (c.there) {
            mkdir(user.c_str(), 0775);
            if (std::string(c.there) == "u1/1") {
                ASSERT_EQ(mkdir(session.c_str(), 0775), 0);
            }
        }
        if (c.file) kado_test::write_file(session + "/" + c.file, "kept");
        std::unique_ptr<RawClient> a = client(0x101);
        EXPECT_EQ(initRecognizer(*a), 30);
        EXPECT_EQ(exists(user), c.user_stays);
        EXPECT_EQ(exists(session), c.session_stays);
        if (c.file) {
            EXPECT_EQ(kado_test::read_file(session + "/" + c.file), "kept");
            std::remove((session + "/" + c.file).c_str());
        }
        unsetenv("KADO_BRIDGE_SCRIPT");
    }

    // Later clients the decoder refuses beside one that recognises: of its
    // user and of another.
    server_.reset();
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> same = client(0);
    InitRequest unlocked;
    unlocked.override_lock = -1;
    EXPECT_EQ(initRecognizer(*same, unlocked), 30);
    EXPECT_FALSE(exists(user + "/2"));
    detachClient(*same);
    std::unique_ptr<RawClient> other = client(0);
    InitRequest second;
    second.user = "u2";
    EXPECT_EQ(initRecognizer(*other, second), 30);
    EXPECT_FALSE(exists(run_dir() + "/u2"));
    EXPECT_TRUE(exists(session));
    EXPECT_EQ(micOnCode(*a), 0);
}

Request terminate(int type, int32_t options)
{
    Request request(type);
    request.number(SmTerminateRecognizer::OPTIONS, options);
    return request;
}

TEST_F(InitTest, TerminationKeepsOrErasesTheSessionData)
{
    struct Case {
        const char* discard;
        int32_t options;
        bool erased;
    } cases[] = {
        {"true", 0x4, false},
        {"false", 0x1, true},
        {"true", 0x0, true},
        {"false", 0x0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.discard) + " " + std::to_string(c.options));
        server_.reset();
        startEngine(std::string("\tdiscard_session_data = ") + c.discard + "\n");
        std::unique_ptr<RawClient> a = client(0x101);
        ASSERT_EQ(initRecognizer(*a), 0);
        std::string saved = run_dir() + "/u1/1/1.wav";
        kado_test::write_file(saved, "RIFF");
        Message reply =
            ask(*a, terminate(SM_TERMINATE_RECOGNIZER, c.options), SM_TERMINATE_RECOGNIZER_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 0);
        EXPECT_EQ(exists(saved), !c.erased);
        EXPECT_EQ(exists(run_dir() + "/u1/1"), !c.erased);
        // The recognizer stays initialised until the client leaves.
        EXPECT_TRUE(userLocked("u1"));
    }
}

// A client that opened no recognizer of its own has none to terminate:
// the session data of the client recognising beside it stays.
TEST_F(InitTest, TerminationByAClientWithoutARecognizerLeavesAnothersSessionData)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::string saved = run_dir() + "/u1/1/1.wav";
    kado_test::write_file(saved, "RIFF");
    std::unique_ptr<RawClient> attached = client(0x202);
    std::unique_ptr<RawClient> database = client(0x303);
    for (RawClient* other : {attached.get(), database.get()}) {
        SCOPED_TRACE(other->appid());
        if (other == database.get()) {
            ASSERT_TRUE(database->send_bytes(Request(SM_INIT_DATABASE)
                                                 .text(SmInitDatabase::USER_ID, "u1")
                                                 .bytes(database->appid(), database->handle())));
            ASSERT_TRUE(receiveType(*database, SM_INIT_DATABASE_REPLY));
        }
        for (int32_t options : {0x0, 0x1}) {
            Message reply = ask(*other, terminate(SM_TERMINATE_RECOGNIZER, options),
                                SM_TERMINATE_RECOGNIZER_REPLY);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->rc, 0);
            EXPECT_TRUE(exists(saved));
        }
    }
    // Its own client's termination erases it.
    Message reply = ask(*a, terminate(SM_TERMINATE_RECOGNIZER, 0x1), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(exists(saved));
}

// Two clients recognising for one user, enrollment and task share one
// session and its directory: the first to terminate, or to leave, erases
// none of it while the other still recognises there; the last one's
// termination does.
TEST_F(InitTest, ASessionSharedWithAnotherRecogniserKeepsItsDataUntilTheLastTerminates)
{
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detach" : "terminate");
        server_.reset();
        startEngine();
        std::unique_ptr<RawClient> a = client(0x101);
        ASSERT_EQ(initRecognizer(*a), 0);
        std::unique_ptr<RawClient> b = client(0x102);
        InitRequest shared;
        shared.override_lock = -1;
        Message joined;
        ASSERT_EQ(initRecognizer(*b, shared, &joined), 0);
        std::string directory = text(joined.get(), SmInitRecognizerReply::SESSID);
        ASSERT_EQ(directory, "./u1/1");
        std::string saved = run_dir() + "/u1/1/2.wav";
        kado_test::write_file(saved, "RIFF");
        if (detach) {
            detachClient(*a);
        } else {
            Message reply =
                ask(*a, terminate(SM_TERMINATE_RECOGNIZER, 0x1), SM_TERMINATE_RECOGNIZER_REPLY);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->rc, 0);
        }
        // b recognises on: the session directory and b's saved utterance stay.
        ASSERT_TRUE(ask(*b, Request(SM_EVENT_NOTIFY), SM_EVENT_NOTIFY_REPLY));
        EXPECT_TRUE(exists(saved));
        EXPECT_TRUE(exists(run_dir() + "/u1/1"));
        Message reply =
            ask(*b, terminate(SM_TERMINATE_RECOGNIZER, 0x1), SM_TERMINATE_RECOGNIZER_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 0);
        EXPECT_FALSE(exists(saved));
    }
}

// A client that leaves without terminating its recognizer: its session's
// files go with it when the configuration discards them.
TEST_F(InitTest, DetachingErasesTheSessionDataWhenDiscarded)
{
    for (bool discard : {true, false}) {
        SCOPED_TRACE(discard);
        server_.reset();
        startEngine(std::string("\tdiscard_session_data = ") + (discard ? "true" : "false") + "\n");
        std::unique_ptr<RawClient> a = client(0x101);
        ASSERT_EQ(initRecognizer(*a), 0);
        std::string saved = run_dir() + "/u1/1/1.wav";
        kado_test::write_file(saved, "RIFF");
        ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
        // The lock goes before the files within the server's handling of
        // the detach: wait for both.
        EXPECT_TRUE(eventually(
            [&] { return !userLocked("u1") && (!discard || !exists(run_dir() + "/u1/1")); }));
        EXPECT_EQ(exists(saved), !discard);
        EXPECT_EQ(exists(run_dir() + "/u1/1"), !discard);
    }
}

TEST_F(InitTest, TerminationWhileAnotherEngineUpdatesTheUser)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    kado_test::write_file(userDir("u1") + "/locksess", "");
    Message reply = ask(*a, terminate(SM_TERMINATE_RECOGNIZER, 0x1), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 97);
    EXPECT_TRUE(logged("DRQAE0279W"));
    EXPECT_TRUE(logged("Process_Termination_Request"));
    EXPECT_TRUE(exists(run_dir() + "/u1/1"));
    // Once the other engine is done, the session lock is taken and given
    // back.
    std::remove((userDir("u1") + "/locksess").c_str());
    reply = ask(*a, terminate(SM_TERMINATE_RECOGNIZER, 0x1), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_FALSE(exists(userDir("u1") + "/locksess"));
}

TEST_F(InitTest, DatabaseTerminationAndEnrollmentRequests)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    Message reply = ask(*a, terminate(SM_TERMINATE_DATABASE, 0), SM_TERMINATE_DATABASE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    // A client that holds no user lock has none to lose.
    reply = ask(*a, terminate(SM_TERMINATE_RECOGNIZER, 0), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    InitRequest enrollment;
    enrollment.type = SM_INIT_ENROLLMENT;
    ASSERT_TRUE(a->send_bytes(enrollment.bytes(a->appid(), a->handle())));
    EXPECT_TRUE(logged("DRQAE0302W"));
    EXPECT_TRUE(logged("Process_Initialization_Request"));
    EXPECT_FALSE(a->receive(200));
    // SM_TERMINATE_ENROLLMENT is not answered either.
    ASSERT_TRUE(
        a->send_bytes(terminate(SM_TERMINATE_ENROLLMENT, 0).bytes(a->appid(), a->handle())));
    EXPECT_FALSE(a->receive(200));
    // The client can still initialise.
    EXPECT_EQ(initRecognizer(*a), 0);
}

TEST_F(InitTest, TheLastRecognitionClientLeavingEndsRecognition)
{
    start("defaults:\n\tautokill_engine = 1\n");
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    InitRequest shared;
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, shared), 0);
    detachClient(*a);
    // a's lock ends with a; recognition goes on for b.
    EXPECT_TRUE(eventually([&] { return !userLocked("u1"); }));
    EXPECT_FALSE(called("AudioDestroy", 200));
    b->close_now();
    EXPECT_TRUE(called("AudioDestroy"));
    EXPECT_TRUE(logged("Closing all sessions"));
    // With no client left the usage time-out ends the engine.
    EXPECT_EQ(server_->wait(server_test::kPromptMs), 0);
}

// b takes u1 over from a at once, within the second of a's lock: a's
// leaving must not take b's lock with it.
TEST_F(InitTest, AClientOverriddenLeavesTheLockThatTookItsPlace)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    InitRequest takeover;
    takeover.override_lock = 1;
    ASSERT_EQ(initRecognizer(*b, takeover), 0);
    detachClient(*a);
    EXPECT_TRUE(userLocked("u1"));
    // Another engine is still kept out while b recognises.
    std::unique_ptr<RawClient> c = client(0x103);
    EXPECT_EQ(initRecognizer(*c), SM_RC_USERID_BUSY);
    b->close_now();
    EXPECT_TRUE(eventually([&] { return !userLocked("u1"); }));
}

// The lock file's time, the token of its holder; -1 without one.
long lockTime(const std::string& lock)
{
    struct stat status;
    return stat(lock.c_str(), &status) == 0 ? static_cast<long>(status.st_mtime) : -1;
}

// a's lock is taken over by b within its second (b's lock is dated past
// it), b goes, and c locks the user afresh, still within a's second: c's
// lock would bear the time a was given for the lock it lost.  a's leaving
// must not take c's lock with it: while c recognises, another engine is
// kept out.
TEST_F(InitTest, AClientOverriddenLeavesALaterLockOfItsOwnSecondAlone)
{
    startEngine();
    const std::string lock = userDir("u1") + "/lockuser";
    InitRequest takeover;
    takeover.override_lock = 1;
    // The three locks must fall within one second: tried again when the
    // clock turned meanwhile.
    bool met = false;
    for (int attempt = 0; attempt < 5 && !met; ++attempt) {
        std::unique_ptr<RawClient> a = client(0x101);
        ASSERT_EQ(initRecognizer(*a), 0);
        long first = lockTime(lock);
        std::unique_ptr<RawClient> b = client(0x102);
        ASSERT_EQ(initRecognizer(*b, takeover), 0);
        ASSERT_NE(lockTime(lock), first);
        detachClient(*b);
        ASSERT_TRUE(eventually([&] { return !userLocked("u1"); }));
        std::unique_ptr<RawClient> c = client(0x103);
        ASSERT_EQ(initRecognizer(*c), 0);
        // A file made now tells whether c's lock came within a's second.
        const std::string probe = userDir("u2") + "/clock_probe";
        kado_test::write_file(probe, "");
        met = lockTime(probe) == first;
        std::remove(probe.c_str());
        detachClient(*a);
        if (met) {
            std::unique_ptr<RawClient> d = client(0x104);
            EXPECT_EQ(initRecognizer(*d), SM_RC_USERID_BUSY);
            detachClient(*d);
        }
        detachClient(*c);
        EXPECT_TRUE(eventually([&] { return !userLocked("u1"); }));
    }
    EXPECT_TRUE(met) << "the clock turned within every attempt";
}

std::string databaseRequest(RawClient& client, const std::string& user,
                            const std::string& default_user)
{
    return Request(SM_INIT_DATABASE)
        .text(SmInitDatabase::USER_ID, user)
        .text(SmInitDatabase::DEFAULT_USERID, default_user)
        .bytes(client.appid(), client.handle());
}

void InitTest::askDatabase(RawClient& client, const std::string& user)
{
    ASSERT_TRUE(client.send_bytes(databaseRequest(client, user, "")));
    Message reply = receiveType(client, SM_INIT_DATABASE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmInitDatabaseReply::USER_ID), user);
}

// Whether the address sanitizer runs: it keeps freed memory resident, so
// that the engine's resident memory does not show what it holds.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// The anonymous memory of a process, in KiB; -1 when unknown.
long anonymousKib(pid_t pid)
{
    std::string status = kado_test::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("RssAnon:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 8);
}

// Clients that join a recognising client's session one after another, each
// naming its language, leave nothing of it behind in the session: the
// engine's memory does not grow with their number.
TEST_F(InitTest, ClientsJoiningOneAfterAnotherLeaveNoLanguageBehind)
{
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer keeps freed memory resident";
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    InitRequest joining;
    joining.override_lock = -1;
    joining.language = std::string(4000, 'x');
    auto join = [&](int32_t appid) {
        std::unique_ptr<RawClient> b = client(appid);
        Message reply;
        ASSERT_EQ(initRecognizer(*b, joining, &reply), 0);
        // The replies' headers carry the client's language (7 characters).
        EXPECT_STREQ(reply->language, "xxxxxxx");
        detachClient(*b);
    };
    // A first round settles what the engine keeps for any client.
    for (int32_t appid = 0x200; appid < 0x210; ++appid)
        join(appid);
    long before = anonymousKib(server_->pid());
    ASSERT_GT(before, 0);
    const int joins = 250;  // a megabyte of languages
    for (int32_t appid = 0x300; appid < 0x300 + joins; ++appid)
        join(appid);
    EXPECT_LT(anonymousKib(server_->pid()) - before, 256);
}

// A database client asking again and again keeps the session of its first
// request: the engine's memory does not grow with the number of requests.
TEST_F(InitTest, ADatabaseClientAskingAgainLeavesNoSessionBehind)
{
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer keeps freed memory resident";
    startEngine();
    std::unique_ptr<RawClient> d = client(0x120);
    for (int i = 0; i < 20; ++i)
        askDatabase(*d, i % 2 ? "u1" : "u2");
    long before = anonymousKib(server_->pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 2000; ++i)  // each one a session of 2 KiB and more
        askDatabase(*d, "u1");
    EXPECT_LT(anonymousKib(server_->pid()) - before, 1024);
}

// A database client naming two users in turn, each with a long default
// enrollment, holds the names of the last one only: the engine's memory
// does not grow with the number of requests.
TEST_F(InitTest, ADatabaseClientNamingUsersInTurnLeavesNoNamesBehind)
{
    if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer keeps freed memory resident";
    const std::string enrollment(500, 'e');
    for (const char* user : {"ua", "ub"})
        tree_->user(user,
                    "User:\n\tName = Di\nDefaults:\n\tDefault_Enrollid = " + enrollment + "\n");
    startEngine();
    std::unique_ptr<RawClient> d = client(0x120);
    for (int i = 0; i < 20; ++i)
        askDatabase(*d, i % 2 ? "ua" : "ub");
    long before = anonymousKib(server_->pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 4000; ++i)  // half a KiB of names each
        askDatabase(*d, i % 2 ? "ua" : "ub");
    EXPECT_LT(anonymousKib(server_->pid()) - before, 1024);
}

TEST_F(InitTest, DatabaseInitialisation)
{
    tree_->user("u0", "User:\n\tName = Cy\n");
    startEngine();
    struct Case {
        const char* user;
        const char* default_user;
        const char* answered;
    } cases[] = {
        {"u2", "", "u2"},
        {"", "u2", "u2"},
        {"", "", "u1"},  // the first user with a default enrollment
    };
    int32_t appid = 0x120;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.default_user);
        std::unique_ptr<RawClient> d = client(++appid);
        ASSERT_TRUE(d->send_bytes(databaseRequest(*d, c.user, c.default_user)));
        Message reply = receiveType(*d, SM_INIT_DATABASE_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 0);
        EXPECT_EQ(text(reply.get(), SmInitDatabaseReply::USER_ID), c.answered);
    }
    // A recognition client cannot be a database client too.
    std::unique_ptr<RawClient> r = client(0x101);
    ASSERT_EQ(initRecognizer(*r), 0);
    ASSERT_TRUE(r->send_bytes(databaseRequest(*r, "u1", "")));
    Message reply = receiveType(*r, SM_INIT_DATABASE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 1);
    // After a recognizer was initialised the user is the request's.
    std::unique_ptr<RawClient> d = client(0x199);
    ASSERT_TRUE(d->send_bytes(databaseRequest(*d, "", "u2")));
    reply = receiveType(*d, SM_INIT_DATABASE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmInitDatabaseReply::USER_ID), "");
}

TEST_F(InitTest, TheRequestsLogLevelSetsEveryLogType)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_TRUE(a->request(SM_QUERY, 15));
    ASSERT_TRUE(receiveType(*a, SM_QUERY_REPLY));
    EXPECT_EQ(count("Dispatching external message type 4"), 0u);
    InitRequest request;
    request.log_level = 3;
    ASSERT_EQ(initRecognizer(*a, request), 0);
    ASSERT_TRUE(a->request(SM_QUERY, 15));
    ASSERT_TRUE(receiveType(*a, SM_QUERY_REPLY));
    EXPECT_TRUE(logged("Dispatching external message type 4"));  // WSI at level 3
    EXPECT_TRUE(logged("LockUserid: succeeded"));                // WSI at level 3
}

// A request's log level that would save every utterance's audio (AUD and
// RECO at 2 or more) leaves those two log types as they were while the
// engine hands no audio back: every microphone request, also of a client
// beside it, would fail.  The other log types take the level; an engine
// that hands the audio back takes it whole.
TEST_F(InitTest, TheRequestsLogLevelSavesNoAudioTheEngineCannotHandBack)
{
    const uint32_t kAudAndReco = 0x0C000003u;
    struct Case {
        const char* name;
        const char* script;
        int32_t level;
        bool audio_taken;
    };
    const Case cases[] = {
        {"level 2, no audio handed back", "", 2, false},
        {"level 3, no audio handed back", "", 3, false},
        {"level 2, audio handed back", "endpointed_audio yes\n", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.reset();
        std::remove((userDir("u1") + "/lockuser").c_str());
        std::remove((userDir("u2") + "/lockuser").c_str());
        bridgeScript(c.script);
        startEngine();
        std::unique_ptr<RawClient> b = client(0x102);
        ASSERT_TRUE(b->request(SM_QUERY, 52));
        Message reply = receiveType(*b, SM_QUERY_REPLY);
        ASSERT_TRUE(reply);
        const uint32_t before = u32(reply.get(), SmSetReply::VALUE);

        // The first client gives the level: the engine is loaded by its
        // initialisation.
        std::unique_ptr<RawClient> a = client(0x101);
        InitRequest loud;
        loud.log_level = c.level;
        ASSERT_EQ(initRecognizer(*a, loud), 0);
        ASSERT_TRUE(b->request(SM_QUERY, 52));
        reply = receiveType(*b, SM_QUERY_REPLY);
        ASSERT_TRUE(reply);
        const uint32_t word = u32(reply.get(), SmSetReply::VALUE);
        const uint32_t pattern = c.level == 2 ? 0xAAAAAAAAu : 0xFFFFFFFFu;
        EXPECT_EQ(word & ~kAudAndReco, pattern & ~kAudAndReco);
        EXPECT_EQ(word & kAudAndReco, (c.audio_taken ? pattern : before) & kAudAndReco);
        if (c.audio_taken) continue;
        // The well-behaved client beside it, with the focus now, still
        // starts its microphone.
        InitRequest quiet;
        quiet.user = "u2";
        ASSERT_EQ(initRecognizer(*b, quiet), 0);
        EXPECT_EQ(micOnCode(*b), 0);
        ASSERT_TRUE(b->request(SM_MIC_OFF));
        EXPECT_TRUE(receiveType(*b, SM_MIC_OFF_REPLY));
    }
}

// The level word a request's log level made ends with its client, also when
// the audio's part of the level was left out.
TEST_F(InitTest, TheRequestsLogLevelEndsWithItsClient)
{
    startEngine();
    std::unique_ptr<RawClient> watcher = client(0x109);
    auto word = [&]() -> int64_t {
        if (!watcher->request(SM_QUERY, 52)) return -1;
        Message reply = receiveType(*watcher, SM_QUERY_REPLY);
        return reply ? static_cast<int64_t>(u32(reply.get(), SmSetReply::VALUE)) : -1;
    };
    const int64_t before = word();
    ASSERT_GE(before, 0);
    for (int32_t level : {1, 2}) {
        SCOPED_TRACE(level);
        std::unique_ptr<RawClient> a = client(0x101);
        InitRequest request;
        request.log_level = level;
        ASSERT_EQ(initRecognizer(*a, request), 0);
        EXPECT_NE(word(), before);
        detachClient(*a);
        EXPECT_TRUE(eventually([&] { return word() == before; }));
    }
}

}  // namespace

namespace {

// A later client of a recognising client's names shares that client's
// session, not the one an ended recognition of the same names left beside
// it (the first client gave its user in capitals): what the recognising
// client set for its session holds for the later client too.
TEST_F(InitTest, ALaterClientSharesTheOpenSessionOfItsNames)
{
    startEngine();
    std::unique_ptr<RawClient> b;
    ASSERT_NO_FATAL_FAILURE(capitalsAfterAnEndedRecognition(b));
    ASSERT_EQ(saveFlags(*b, SM_SET, 8), 8);
    std::unique_ptr<RawClient> c = client(0x103);
    InitRequest shared;
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*c, shared), 0);
    EXPECT_EQ(saveFlags(*c, SM_QUERY, 0), 8);
}

// Two users recognise side by side, each under a lock of its own: the lock
// of a client that is lost goes with it, the other user's stays, and a
// well-behaved client opens the lost client's user at once.
TEST_F(InitTest, TheLockOfALostClientGoesAndTheOtherUsersStays)
{
    startEngine();
    std::unique_ptr<RawClient> a, b;
    ASSERT_NO_FATAL_FAILURE(twoUsersRecognise(a, b));
    EXPECT_TRUE(userLocked("u1"));
    EXPECT_TRUE(userLocked("u2"));
    a->close_now();
    EXPECT_TRUE(eventually([&] { return !userLocked("u1"); }));
    EXPECT_TRUE(userLocked("u2"));
    std::unique_ptr<RawClient> c = client(0x103);
    ASSERT_EQ(initRecognizer(*c), 0);
    EXPECT_TRUE(userLocked("u1"));
    EXPECT_EQ(micOnCode(*c), 0);
    b->close_now();
    EXPECT_TRUE(eventually([&] { return !userLocked("u2"); }));
    EXPECT_TRUE(userLocked("u1"));
}

// A client served just before, whose session is no recognition in force,
// does not lend its names to a later recognition client that names
// nothing: neither a database client (that named its user before
// recognition began or after) nor a client of another user that went.  The
// later client works on the recognising client's session.
TEST_F(InitTest, ALaterClientNamingNothingTakesTheNamesOfTheRecognitionInForce)
{
    struct Case {
        const char* what;
        bool database_first;  // the other client named its user before a
                              // initialised; else it is served after
        bool database;        // else it recognises as u2 and goes
    };
    const Case cases[] = {
        {"a database client first", true, true},
        {"a database client after", false, true},
        {"a client of another user that went", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startEngine();
        std::unique_ptr<RawClient> a = client(0x101);
        std::unique_ptr<RawClient> other = client(0x120);
        if (!c.database_first) {
            ASSERT_EQ(initRecognizer(*a), 0);
        }
        if (c.database) {
            ASSERT_TRUE(other->send_bytes(databaseRequest(*other, "u1", "")));
            Message answered = receiveType(*other, SM_INIT_DATABASE_REPLY);
            ASSERT_TRUE(answered);
            EXPECT_EQ(answered->rc, 0);
        } else {
            InitRequest second;
            second.user = "u2";
            ASSERT_EQ(initRecognizer(*other, second), 0);
        }
        if (c.database_first) {
            ASSERT_EQ(initRecognizer(*a), 0);
        }
        if (c.database) {
            // The database client's request leaves its session in force.
            ASSERT_TRUE(other->request(SM_QUERY, 14, 0));
            ASSERT_TRUE(receiveType(*other, SM_QUERY_REPLY));
        } else {
            detachClient(*other);
        }
        std::unique_ptr<RawClient> b = client(0x102);
        InitRequest nothing;
        nothing.user = nothing.enrollment = nothing.task = "";
        nothing.override_lock = -1;
        Message reply;
        ASSERT_EQ(initRecognizer(*b, nothing, &reply), 0);
        EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::USER_ID), "u1");
        EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::ENROLLID), "e1");
        EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::TASK), "t1");
        server_.reset();
    }
}

// Two clients recognise in two languages at once: each one's replies name
// its own session's language, also after a third client joined the first
// language in place of a client that went.
TEST_F(InitTest, ClientsOfTwoLanguagesEachHearTheirOwn)
{
    auto queried = [&](RawClient& client) -> std::string {
        if (!client.request(SM_QUERY, 14, 0)) return "(not sent)";
        Message reply = receiveType(client, SM_QUERY_REPLY);
        return reply ? reply->language : "(no reply)";
    };
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest english;
    english.language = "";  // the replies carry the session's language
    english.override_lock = -1;
    Message reply;
    ASSERT_EQ(initRecognizer(*a, english, &reply), 0);
    EXPECT_STREQ(reply->language, "En_US");
    std::unique_ptr<RawClient> b = client(0x102);
    InitRequest german = english;
    german.enrollment = "e2";
    german.task = "t2";
    ASSERT_EQ(initRecognizer(*b, german, &reply), 0);
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::LANGUAGE), "De_DE");
    EXPECT_STREQ(reply->language, "De_DE");
    EXPECT_EQ(queried(*a), "En_US");
    EXPECT_EQ(queried(*b), "De_DE");
    a->close_now();
    std::unique_ptr<RawClient> c = client(0x103);
    ASSERT_EQ(initRecognizer(*c, english, &reply), 0);
    EXPECT_EQ(text(reply.get(), SmInitRecognizerReply::LANGUAGE), "En_US");
    EXPECT_EQ(queried(*b), "De_DE");
    EXPECT_EQ(queried(*c), "En_US");
}

// A client that terminated erased its session directory (no other client
// worked there) and went, while another client recognises on: the next
// client of its names works in a directory that exists, its own, and is
// told so.
TEST_F(InitTest, ALaterClientOfAGoneClientsNamesGetsADirectoryThatExists)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    InitRequest other;
    other.user = "u2";
    for (int32_t appid : {0x102, 0x103}) {
        std::unique_ptr<RawClient> b = client(appid);
        Message reply;
        ASSERT_EQ(initRecognizer(*b, other, &reply), 0);
        const std::string directory = text(reply.get(), SmInitRecognizerReply::SESSID);
        EXPECT_EQ(directory, "./u2/" + std::to_string(appid - 0x100));
        EXPECT_TRUE(exists(run_dir() + "/" + directory)) << directory;
        reply = ask(*b, terminate(SM_TERMINATE_RECOGNIZER, 0), SM_TERMINATE_RECOGNIZER_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 0);
        EXPECT_FALSE(exists(run_dir() + "/" + directory)) << directory;
        detachClient(*b);
    }
}

// The engine that ends while two users recognise, each under a lock of its
// own and one of them also named by a database client, leaves neither user
// locked: another engine opens both at once.
TEST_F(InitTest, TheEnginesEndReleasesTheLockOfEveryRecognisingUser)
{
    startEngine();
    std::unique_ptr<RawClient> a, b;
    ASSERT_NO_FATAL_FAILURE(twoUsersRecognise(a, b));
    std::unique_ptr<RawClient> d = client(0x120);
    ASSERT_TRUE(d->send_bytes(databaseRequest(*d, "u1", "")));
    ASSERT_TRUE(receiveType(*d, SM_INIT_DATABASE_REPLY));
    ASSERT_TRUE(userLocked("u1"));
    ASSERT_TRUE(userLocked("u2"));
    EXPECT_EQ(server_->terminate(), 0);
    EXPECT_FALSE(userLocked("u1"));
    EXPECT_FALSE(userLocked("u2"));
    EXPECT_FALSE(exists(userDir("u1") + "/locksess"));
    EXPECT_FALSE(exists(userDir("u2") + "/locksess"));
}

// a locked u1 and went while b recognises u1 beside it without a lock;
// another engine then took u1 within the second of a's lock and updates
// its files.  The engine's end leaves that engine's locks alone: the token
// of a's lock, released when a went, is no lock of this engine's.
TEST_F(InitTest, TheEnginesEndLeavesAnotherEnginesLockOfAReleasedLocksSecond)
{
    startEngine();
    const std::string lock = userDir("u1") + "/lockuser";
    const std::string session = userDir("u1") + "/locksess";
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    struct stat status;
    ASSERT_EQ(stat(lock.c_str(), &status), 0);
    const time_t token = status.st_mtime;
    std::unique_ptr<RawClient> b = client(0x102);
    InitRequest shared;
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, shared), 0);
    detachClient(*a);
    ASSERT_TRUE(eventually([&] { return !userLocked("u1"); }));
    for (const std::string& taken : {lock, session}) {
        kado_test::write_file(taken, "");
        struct timespec times[2] = {{token, 0}, {token, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, taken.c_str(), times, 0), 0);
    }
    EXPECT_EQ(server_->terminate(), 0);
    EXPECT_TRUE(exists(lock));
    EXPECT_TRUE(exists(session));
}

}  // namespace
