// Recognition requests against the server core in a process of its own
// over loopback TCP, and the session's speed setting and topic list.
#include "wsreco.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "../protocol_fixture.h"
#include "../reco_fixture.h"
#include "../reply_fixture.h"
#include "session_pile.h"
#include "wsclient.h"
#include "wsi.h"

namespace {
namespace wsreco_test {

using reco_test::InitRequest;
using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class RecoRequestTest : public reco_test::RecoServerTest {
public:
    static Request loadLanguage(const std::string& user, const std::string& enrollment,
                                const std::string& task)
    {
        Request request(SM_LOAD_LANGUAGE);
        request.text(SmLoadLanguage::USER_ID, user)
            .text(SmLoadLanguage::ENROLLID, enrollment)
            .text(SmLoadLanguage::TASK, task)
            .text(SmLoadLanguage::LANGUAGE, "de");
        return request;
    }
    static Request newContext(const std::string& vocab, const std::vector<std::string>& left)
    {
        Request request(SM_NEW_CONTEXT);
        request.text(SmNewContext::VOCAB, vocab)
            .number(SmNewContext::LEFT_WORDS, static_cast<int32_t>(left.size()))
            .texts(SmNewContext::CONTEXT, left);
        return request;
    }
    // The call-log lines that hold `part`.
    std::vector<std::string> callsWith(const std::string& part) const
    {
        std::vector<std::string> out;
        for (const std::string& line : calls())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
};

TEST_F(RecoRequestTest, LoadLanguage)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    // The language of the client's session: nothing is loaded again.
    Message reply = ask(*a, loadLanguage("u1", "e1", "t1"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmLoadLanguageReply::TASK), "t1");
    EXPECT_EQ(spch_body_int32(reply.get(), SmLoadLanguageReply::CODEPAGE), 1252);
    EXPECT_TRUE(logged("Ignored duplicate request"));
    EXPECT_EQ(callsWith("initialize ").size(), 1u);

    // A task of another language that does not exist: refused, and the
    // client stays on its session.
    reply = ask(*a, loadLanguage("u1", "e2", "t9"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 93);
    EXPECT_EQ(text(reply.get(), SmLoadLanguageReply::TASK), "");

    // A second language: its decoder session opens, the audio library is
    // open already.
    reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmLoadLanguageReply::ENROLLID), "e2");
    std::vector<std::string> initialized = callsWith("initialize ");
    ASSERT_EQ(initialized.size(), 2u);
    EXPECT_NE(initialized[1].find(" De_DE "), std::string::npos) << initialized[1];
    // The audio library was connected once: the second audio session is
    // the first one, shared.
    EXPECT_EQ(callsWith("AudioConnect").size(), 1u);

    // A client that is not a recognition client is refused.
    std::unique_ptr<RawClient> b = client(0x102);
    reply = ask(*b, loadLanguage("u1", "e1", "t1"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 1);
}

// A refused language leaves no session directory of its request behind
// (another user's is refused before anything is made); the client's own
// directory stays, and so does it where the decoder refuses a language of
// its own user.
TEST_F(RecoRequestTest, ARefusedLanguageTakesAwayTheSessionDirectoryItMade)
{
    tree_->enrollment("u2", "e2", "Enroll:\n\tLanguage = De_DE\n\tSample_Rate = 8000\n");
    bridgeScript("refuse_language De_DE\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    Message reply = ask(*a, loadLanguage("u2", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 1);
    EXPECT_FALSE(exists(run_dir() + "/u2"));
    EXPECT_TRUE(exists(run_dir() + "/u1/1"));
    reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, -1);
    EXPECT_TRUE(exists(run_dir() + "/u1/1"));
    unsetenv("KADO_BRIDGE_SCRIPT");
}

// The names of a recognition or language request are traced with their
// control bytes escaped: a newline in a name starts no record of the
// client's making, whether the request is refused or served.
TEST_F(RecoRequestTest, NewlinesInTheRequestsNamesStartNoRecord)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    InitRequest forged;
    forged.user = "u1\nFORGED user";
    forged.enrollment = "e1\nFORGED enrollment";
    forged.task = "t1\nFORGED task";
    EXPECT_NE(initRecognizer(*a, forged), 0);
    // The names are traced as the session holds them, in small letters.
    for (const char* name :
         {"u1\\012forged user", "e1\\012forged enrollment", "t1\\012forged task"})
        EXPECT_TRUE(logged(name)) << name;

    // A well-behaved client beside it is served, and its language request
    // with a newline in a name is traced the same way.
    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_EQ(initRecognizer(*b), 0);
    Message reply = ask(*b, loadLanguage("u1", "e2\nFORGED load", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(logged("Loading   u1 e2\\012FORGED load"));
    std::string text = records();
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find("\nforged"), std::string::npos) << records();
    EXPECT_EQ(text.find("] forged"), std::string::npos) << records();
}

// A database client served just before (it has a session of its own)
// leaves a client's new language to start from the client's own session.
TEST_F(RecoRequestTest, LoadLanguageStartsFromTheClientsOwnSession)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> d = client(0x102);
    ASSERT_TRUE(d->send_bytes(Request(SM_INIT_DATABASE)
                                  .text(SmInitDatabase::USER_ID, "u1")
                                  .bytes(d->appid(), d->handle())));
    ASSERT_TRUE(receiveType(*d, SM_INIT_DATABASE_REPLY));
    Message reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmLoadLanguageReply::ENROLLID), "e2");
    // And the client's language of its own session answers as loaded.
    ASSERT_TRUE(d->request(SM_QUERY, 14, 0));
    ASSERT_TRUE(receiveType(*d, SM_QUERY_REPLY));
    reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
}

// A client's second language is defined in the client's session
// directory, where its own utterances and those of a client sharing its
// first session are saved: loading it empties none of them.
TEST_F(RecoRequestTest, LoadingALanguageKeepsTheUtterancesSavedInTheSessionDirectory)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    InitRequest shared;
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, shared), 0);
    const std::string own = run_dir() + "/u1/1/1.wav";
    const std::string others = run_dir() + "/u1/1/2.wav";
    kado_test::write_file(own, "RIFF");
    kado_test::write_file(others, "RIFF");
    Message reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_TRUE(exists(own));
    EXPECT_TRUE(exists(others));
    // A client's new session directory is still emptied of what an
    // earlier run left there.
    const std::string left = run_dir() + "/u1/3/1.wav";
    kado_test::write_file(left, "RIFF");
    std::unique_ptr<RawClient> c = client(0x103);
    InitRequest third;
    third.override_lock = -1;
    third.enrollment = "e2";
    third.task = "t2";
    ASSERT_EQ(initRecognizer(*c, third), 0);
    EXPECT_FALSE(exists(left));
}

// A client's further language works in the client's session directory:
// a client that shares the client's first session and terminates erases
// nothing there while the client still recognises.
TEST_F(RecoRequestTest, TheDirectoryOfAFurtherLanguageStaysWhileItsClientRecognises)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> b = client(0x102);
    InitRequest shared;
    shared.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, shared), 0);
    Message reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->rc, 0);
    const std::string saved = run_dir() + "/u1/1/1.wav";
    kado_test::write_file(saved, "RIFF");
    Request terminate(SM_TERMINATE_RECOGNIZER);
    terminate.number(SmTerminateRecognizer::OPTIONS, 0x1);
    reply = ask(*b, std::move(terminate), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_TRUE(exists(saved));
    Request last(SM_TERMINATE_RECOGNIZER);
    last.number(SmTerminateRecognizer::OPTIONS, 0x1);
    reply = ask(*a, std::move(last), SM_TERMINATE_RECOGNIZER_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_FALSE(exists(saved));
}

// The save flags a client set in its first session end with the client
// also when it went on to a further language: the next client of that
// first session saves nothing the client asked for.  A client that still
// recognises in that session keeps them.
TEST_F(RecoRequestTest, SaveFlagsSetBeforeAFurtherLanguageEndWithTheClient)
{
    startEngine();
    InitRequest shared;
    shared.override_lock = -1;
    int32_t appid = 0x100;
    for (bool sharer : {false, true}) {
        SCOPED_TRACE(sharer ? "another client recognises there" : "alone");
        std::unique_ptr<RawClient> a = client(++appid);
        ASSERT_EQ(initRecognizer(*a, shared), 0);
        std::unique_ptr<RawClient> b;
        if (sharer) {
            b = client(++appid);
            ASSERT_EQ(initRecognizer(*b, shared), 0);
        }
        ASSERT_EQ(saveFlags(*a, SM_SET, 8), 8);
        Message reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->rc, 0);
        detachClient(*a);
        if (sharer) {
            EXPECT_EQ(saveFlags(*b, SM_QUERY, 0), 8);
            continue;
        }
        std::unique_ptr<RawClient> next = client(++appid);
        ASSERT_EQ(initRecognizer(*next, shared), 0);
        EXPECT_EQ(saveFlags(*next, SM_QUERY, 0), 0);
    }
}

// A client loads further languages of its own user only: another user's
// names, whether of a session another client recognises in or of one not
// loaded, are refused and leave the client in its own session.  Its later
// settings then stay its own: another user's client that recognises
// beside it saves nothing it asked for, before or after it went.
TEST_F(RecoRequestTest, ALanguageOfAnotherUserIsRefused)
{
    tree_->enrollment("u2", "e2", "Enroll:\n\tLanguage = De_DE\n\tSample_Rate = 8000\n");
    startEngine();
    InitRequest other;
    other.user = "u2";
    other.override_lock = -1;
    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_EQ(initRecognizer(*b, other), 0);
    InitRequest own;
    own.override_lock = -1;
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a, own), 0);
    struct Case {
        const char* what;
        const char* user;
        const char* enrollment;
        const char* task;
    };
    for (const Case& c :
         {Case{"not loaded", "u2", "e2", "t2"}, Case{"in capitals", " U2", "e1", "t1"},
          Case{"loaded by another client", "u2", "e1", "t1"}}) {
        SCOPED_TRACE(c.what);
        Message reply = ask(*a, loadLanguage(c.user, c.enrollment, c.task), SM_LOAD_LANGUAGE_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->rc, 1);
        EXPECT_EQ(text(reply.get(), SmLoadLanguageReply::USER_ID), "");
    }
    EXPECT_FALSE(exists(run_dir() + "/u2/2"));
    ASSERT_EQ(saveFlags(*a, SM_SET, 8), 8);
    EXPECT_EQ(saveFlags(*b, SM_QUERY, 0), 0);
    detachClient(*a);
    EXPECT_EQ(saveFlags(*b, SM_QUERY, 0), 0);
}

// A language loaded by a client whose recognition has ended since is
// loaded again for the next client that asks for it: the session left of
// it in the engine is not taken for a language in force.
TEST_F(RecoRequestTest, ALanguageOfAnEndedRecognitionIsLoadedAgain)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    Message reply = ask(*a, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->rc, 0);
    detachClient(*a);
    ASSERT_TRUE(called("AudioDestroy"));

    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_EQ(initRecognizer(*b), 0);
    reply = ask(*b, loadLanguage("u1", "e2", "t2"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_FALSE(logged("Ignored duplicate request", 0));
    std::vector<std::string> initialized = callsWith("initialize ");
    ASSERT_EQ(initialized.size(), 4u);
    EXPECT_NE(initialized[3].find(" De_DE "), std::string::npos) << initialized[3];
    // The client recognises in the language it was told is loaded.
    EXPECT_EQ(micOnCode(*b), 0);
}

// A first client that names its user in capitals works in a session of
// its own beside the one an ended recognition of the same names left: its
// request for its own language again is answered from its own session,
// with nothing loaded again, and it goes on recognising there.
TEST_F(RecoRequestTest, AClientsOwnLanguageIsFoundBesideOneOfAnEndedRecognition)
{
    startEngine();
    std::unique_ptr<RawClient> b;
    ASSERT_NO_FATAL_FAILURE(capitalsAfterAnEndedRecognition(b));
    Message reply = ask(*b, loadLanguage("u1", "e1", "t1"), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_TRUE(logged("Ignored duplicate request"));
    EXPECT_EQ(callsWith("initialize ").size(), 2u);
    EXPECT_EQ(micOnCode(*b), 0);
}

TEST_F(RecoRequestTest, NewContextSetsTheStackDecodersContext)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    Message reply = ask(*a, newContext("dictation", {}), SM_NEW_CONTEXT_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(callsWith("Set_Param"),
              (std::vector<std::string>{"Set_Param stack-lm-context-vocab dictation",
                                        "Set_Param stack-lm-context-sz 0"}));
    std::remove(callLog().c_str());
    reply = ask(*a, newContext("dictation", {"good", "morning"}), SM_NEW_CONTEXT_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(callsWith("Set_Param"),
              (std::vector<std::string>{
                  "Set_Param stack-lm-context-vocab dictation", "Set_Param stack-lm-context-sz 2",
                  "Set_Param stack-lm-context good 0", "Set_Param stack-lm-context morning 1"}));
    // Without the focus, or without recognition, a client is refused.
    std::remove(callLog().c_str());
    std::unique_ptr<RawClient> b = client(0x102);
    reply = ask(*b, newContext("dictation", {}), SM_NEW_CONTEXT_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 1);
    EXPECT_TRUE(callsWith("Set_Param").empty());
}

TEST_F(RecoRequestTest, NextWordIsAnsweredBeforeTheDecoderIsAsked)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    std::unique_ptr<RawClient> b = client(0x102);
    Message reply = ask(*b, Request(SM_RECOGNIZE_NEXT_WORD), SM_RECOGNIZE_NEXT_WORD_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 1);
    ASSERT_EQ(initRecognizer(*a), 0);
    reply = ask(*a, Request(SM_RECOGNIZE_NEXT_WORD), SM_RECOGNIZE_NEXT_WORD_REPLY, 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(reply->synch, 5);
    // The engine log: the reply goes out, then the decoder is asked.
    ASSERT_TRUE(logged(" next"));
    std::string log = records();
    size_t sent = log.find("SM_RECOGNIZE_NEXT_WORD_REPLY");
    size_t asked = log.find("!MSG<-WS 1~101~5 next");
    ASSERT_NE(sent, std::string::npos) << log;
    ASSERT_NE(asked, std::string::npos) << log;
    EXPECT_LT(sent, asked);
}
}  // namespace wsreco_test
}  // namespace

namespace {
namespace wsreco_test {

// In-process: a recognition client whose replies a test reads.
class LoadLanguageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection_ = getConnection();
        ASSERT_TRUE(connection_);
        index_ = Add_Client(line_.slot, 0x51, "app", "host", connection_);
        ASSERT_GE(index_, 0);
        wsi_current.current_slot = line_.slot;
        saved_ = sessionState;
    }
    void TearDown() override
    {
        // The record would point at the ended connection until the slot
        // is taken again.
        wsi_clients.client[index_].connection = nullptr;
        Remove_Client(index_);
        deleteConnection(connection_);
        wsi_status.mic_state = 0;
        sessionState = saved_;
    }
    // The return code of the load-language reply sent; -1 for none.
    int replyCode()
    {
        protocol_test::MessagePtr reply = protocol_test::from_bytes(line_.received());
        return reply && reply->type == SM_LOAD_LANGUAGE_REPLY ? reply->rc : -1;
    }
    int load()
    {
        Request request = RecoRequestTest::loadLanguage("u1", "e2", "t2");
        protocol_test::MessagePtr message = protocol_test::from_bytes(request.bytes(0x51, 0));
        Load_Language(message.get());
        return replyCode();
    }

    reply_test::ClientLine line_;
    Connection* connection_ = nullptr;
    int index_ = -1;
    SessionLog* saved_ = nullptr;
};

TEST_F(LoadLanguageTest, RefusedWhileTheMicrophoneIsOnOrWithoutADecoderSession)
{
    EXPECT_EQ(load(), 1);  // not a recognition client
    wsi_clients.client[index_].mode = 1;
    wsi_status.mic_state = 2;
    EXPECT_EQ(load(), 3);
    wsi_status.mic_state = 0;
    Session closed;  // its decoder session is closed
    connection_->session = &closed;
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(sessionState, &closed);
}

}  // namespace wsreco_test
}  // namespace
