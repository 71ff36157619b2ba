// Vocabulary and grammar requests against the server core in a process of
// its own over loopback TCP, after a recognizer initialisation, with the
// scripted bridge and grammar packages of the package writer.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../reco_fixture.h"
#include "grammar_package.h"
#include "request_builder.h"
#include "smlayout.h"

namespace {

using kado_test::RequestBuilder;
using reco_test::Message;
using reco_test::RawClient;

class VocabServerTest : public reco_test::RecoServerTest {
protected:
    // User u2's recognition in the default language (En_US), and u1's in
    // the language of its enrollment e2 and task t2 (De_DE).
    static reco_test::InitRequest englishOfU2()
    {
        reco_test::InitRequest request;
        request.user = "u2";
        return request;
    }
    static reco_test::InitRequest germanOfU1()
    {
        reco_test::InitRequest request;
        request.enrollment = "e2";
        request.task = "t2";
        request.language = "";
        return request;
    }
    // The language the client's replies name (a query of item 14).
    static std::string languageOf(RawClient& client)
    {
        if (!client.request(SM_QUERY, 14, 0)) return "(not sent)";
        Message reply = receiveType(client, SM_QUERY_REPLY);
        return reply ? reply->language : "(no reply)";
    }

    // A grammar package of the words, written by the package writer.
    std::string package(const std::string& file, const std::vector<std::string>& words)
    {
        kado_tools::BinaryGrammar grammar;
        std::string error;
        EXPECT_TRUE(kado_tools::EncodeGrammar(kado_tools::WordSequenceRules("root", words, "En_US"),
                                              grammar, error))
            << error;
        std::string image;
        EXPECT_TRUE(kado_tools::WritePackage(
            {{"bgf", kado_tools::BinaryGrammarImage(grammar, true)}, {"vid", ""}}, image, error))
            << error;
        std::string path = dir_.file(file);
        kado_test::write_file(path, image);
        return path;
    }
    static Message send(RawClient& client, const RequestBuilder& request, int reply_type)
    {
        if (!client.send_bytes(request.bytes(client.appid(), client.handle()))) return nullptr;
        return receiveType(client, reply_type);
    }
    static RequestBuilder grammar(const std::string& name, const std::string& path, int options = 0)
    {
        return kado_test::define_grammar_request(name, path, options);
    }
    static RequestBuilder named(int type, const std::string& name)
    {
        return kado_test::vocab_name_request(type, name);
    }

    // Clients 0x101 (a) and 0x202 (b, joining a's recognition) of the
    // engine started with the bridge's script, and a's grammar "cards" of
    // the package at cards.
    struct TwoClients {
        std::unique_ptr<RawClient> a;
        std::unique_ptr<RawClient> b;
        std::string cards;
    };
    void startWithCardsOfA(const std::string& script, TwoClients& two)
    {
        bridgeScript(script);
        startEngine();
        two.a = client(0x101);
        ASSERT_EQ(initRecognizer(*two.a), 0);
        two.b = client(0x202);
        reco_test::InitRequest joining;
        joining.override_lock = -1;
        ASSERT_EQ(initRecognizer(*two.b, joining), 0);
        two.cards = package("cards.pkg", {"ace", "king", "queen"});
        ASSERT_EQ(send(*two.a, grammar("cards", two.cards), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
    }

    static std::string table(_SPCH_MSG* message, int field, int count)
    {
        std::string out;
        int32_t at = spch_body_int32(message, field);
        for (int k = 0; k < count; ++k) {
            int32_t entry = 0;
            std::memcpy(&entry, reinterpret_cast<const char*>(message) + at + 4 * k, 4);
            if (k) out += ' ';
            out += reinterpret_cast<const char*>(message) + entry;
        }
        return out;
    }
};

TEST_F(VocabServerTest, GrammarsDefinedEnabledAndRemovedOverTheWire)
{
    bridgeScript(
        "define_grammar cards 1 En_US\ndefine_grammar refused 0 En_US\n"
        "enable_vocab unknown 0\nquery_vocabs cards digits\nquery_enabled_vocabs cards\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::string cards = package("cards.pkg", {"ace", "king", "queen"});

    Message reply = send(*a, grammar("cards", cards), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmDefineGrammarReply::VOCAB), "cards");
    EXPECT_TRUE(called("Define_Grammar cards " + cards + " 257 0"));
    // The same name again; a directory; the bridge refusing.
    EXPECT_EQ(send(*a, grammar("cards", cards), SM_DEFINE_GRAMMAR_REPLY)->rc, SM_RC_BAD_VOCAB);
    EXPECT_TRUE(logged("DRQAE0072W"));
    EXPECT_EQ(send(*a, grammar("dir", dir_.path()), SM_DEFINE_GRAMMAR_REPLY)->rc, SM_RC_BAD_VOCAB);
    EXPECT_TRUE(logged("DRQAE0004W"));
    EXPECT_EQ(send(*a, grammar("refused", cards), SM_DEFINE_GRAMMAR_REPLY)->rc, SM_RC_BAD_VOCAB);

    reply = send(*a, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(text(reply.get(), SmEnableVocabReply::VOCAB), "cards");
    EXPECT_EQ(send(*a, named(SM_ENABLE_VOCAB, "unknown"), SM_ENABLE_VOCAB_REPLY)->rc,
              SM_RC_BAD_VOCAB);
    EXPECT_EQ(send(*a, named(SM_DISABLE_VOCAB, "cards"), SM_DISABLE_VOCAB_REPLY)->rc, 0);

    RequestBuilder set(SM_SET_VOCABS);
    set.set16(SmSetVocabs::VOCAB_COUNT, 3);
    set.set32(SmSetVocabs::VOCABS, set.table({"nothing", "cards", "none"}));
    set.set32(SmSetVocabs::PERCENTAGES, set.shorts({100, 100, 100}));
    reply = send(*a, set, SM_SET_VOCABS_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    ASSERT_EQ(spch_body_int16(reply.get(), SmSetVocabsReply::VOCAB_COUNT), 2);
    EXPECT_EQ(table(reply.get(), SmSetVocabsReply::VOCABS, 2), "nothing none");
    EXPECT_EQ(static_cast<uint32_t>(spch_body_int32(reply.get(), SmSetVocabsReply::CODEPAGE)),
              1252u);

    reply = send(*a, RequestBuilder(SM_QUERY_VOCABS), SM_QUERY_VOCABS_REPLY);
    ASSERT_TRUE(reply);
    ASSERT_EQ(spch_body_int16(reply.get(), SmQueryVocabsReply::VOCAB_COUNT), 2);
    EXPECT_EQ(table(reply.get(), SmQueryVocabsReply::VOCABS, 2), "cards digits");
    reply = send(*a, RequestBuilder(SM_QUERY_ENABLED_VOCABS), SM_QUERY_ENABLED_VOCABS_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(table(reply.get(), SmQueryVocabsReply::VOCABS, 1), "cards");

    // Undefine: the bridge first, then the server's record.
    EXPECT_EQ(send(*a, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc, 0);
    EXPECT_TRUE(called("Undefine_Vocab cards"));
    EXPECT_EQ(send(*a, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc,
              SM_RC_BAD_VOCAB);
    // The name is free again.
    EXPECT_EQ(send(*a, grammar("cards", cards), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
}

// A grammar of one client is not another's to undefine: the engine keeps
// it for its client, which goes on enabling and undefining it.
TEST_F(VocabServerTest, AnotherClientsGrammarStaysDefined)
{
    TwoClients two;
    ASSERT_NO_FATAL_FAILURE(startWithCardsOfA("define_grammar cards 1 En_US\n", two));
    RawClient& a = *two.a;
    RawClient& b = *two.b;

    EXPECT_EQ(send(b, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc,
              SM_RC_BAD_VOCAB);
    EXPECT_EQ(send(a, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(send(a, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(callsOf("Undefine_Vocab cards"), 1u);
}

// The engine keeps grammars by name: a vocabulary of the same name that
// another client defined without the engine (a command vocabulary) does not
// make the first client's grammar its own to undefine.
TEST_F(VocabServerTest, AVocabularyOfTheSameNameDoesNotUndefineAnotherClientsGrammar)
{
    TwoClients two;
    ASSERT_NO_FATAL_FAILURE(startWithCardsOfA("define_grammar cards 1 En_US\n", two));
    RawClient& a = *two.a;
    RawClient& b = *two.b;
    RequestBuilder command(SM_DEFINE_VOCAB);
    command.set32(SmDefineVocab::VOCAB, command.text("cards"));
    command.set16(SmDefineVocab::WORD_COUNT, 1);
    command.set32(SmDefineVocab::WORDS, command.words({{0, "deal"}}));
    ASSERT_EQ(send(b, command, SM_DEFINE_VOCAB_REPLY)->rc, 0);

    EXPECT_EQ(send(b, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc,
              SM_RC_BAD_VOCAB);
    EXPECT_EQ(callsOf("Undefine_Vocab cards"), 0u);
    // The grammar is still the first client's to enable and undefine.
    EXPECT_EQ(send(a, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(send(a, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(callsOf("Undefine_Vocab cards"), 1u);
}

// The engine lets a grammar go even when it refuses to disable it (its
// answer is then a failure): the client's record of the grammar goes too,
// so that the client's end does not undefine the name again once another
// client's grammar holds it.
TEST_F(VocabServerTest, AGrammarTheEngineLetGoOnAFailedUndefineLeavesNoRecord)
{
    TwoClients two;
    ASSERT_NO_FATAL_FAILURE(
        startWithCardsOfA("define_grammar cards 1 En_US\nundefine_vocab cards 0\n", two));
    RawClient& a = *two.a;
    RawClient& b = *two.b;

    EXPECT_EQ(send(a, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc,
              SM_RC_BAD_VOCAB);
    EXPECT_EQ(callsOf("Undefine_Vocab cards"), 1u);
    // The name is free for another client's grammar; the first client's
    // going leaves that grammar alone.
    ASSERT_EQ(send(b, grammar("cards", two.cards), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
    detachClient(a);
    EXPECT_EQ(send(b, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(callsOf("Undefine_Vocab cards"), 1u);
}

TEST_F(VocabServerTest, BindParamsAndClientsThatDidNotInitialise)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    std::unique_ptr<RawClient> idle = client(0x202);
    ASSERT_EQ(initRecognizer(*a), 0);

    RequestBuilder bind(SM_BIND_VOCAB);
    bind.set32(SmBindVocab::FLAGS, 5);
    bind.set32(SmBindVocab::VOCAB, bind.text("child"));
    bind.set32(SmBindVocab::ENTITY, bind.text("rule"));
    bind.set32(SmBindVocab::SLM, bind.text("parent"));
    Message reply = send(*a, bind, SM_BIND_VOCAB_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_TRUE(logged("DRQAE0274W"));
    EXPECT_TRUE(called("Set_Param stack-bind-parent parent 0"));
    std::vector<std::string> log = calls();
    std::vector<std::string> binds;
    for (const std::string& line : log)
        if (line.rfind("Set_Param stack-bind-", 0) == 0) binds.push_back(line);
    EXPECT_EQ(binds, (std::vector<std::string>{"Set_Param stack-bind-parent parent 0",
                                               "Set_Param stack-bind-child child 0",
                                               "Set_Param stack-bind-rule rule 0"}));

    RequestBuilder params(SM_SET_VOCAB_PARAMS);
    params.set32(SmSetVocabParams::VOCAB, params.text("v"));
    params.set32(SmSetVocabParams::PARAMS, params.text("Parm=context+a+b,x"));
    reply = send(*idle, params, SM_SET_VOCAB_PARAMS_REPLY);  // no client check
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);

    std::string path = package("g.pkg", {"yes", "no"});
    EXPECT_EQ(send(*idle, grammar("g", path), SM_DEFINE_GRAMMAR_REPLY)->rc, 1);
    EXPECT_EQ(send(*idle, named(SM_ENABLE_VOCAB, "g"), SM_ENABLE_VOCAB_REPLY)->rc, 1);
    EXPECT_EQ(send(*idle, bind, SM_BIND_VOCAB_REPLY)->rc, 1);
    EXPECT_FALSE(called("Define_Grammar g", 100));
}

// The names and parameters of vocabulary requests are traced with their
// control bytes escaped: a newline in them starts no log record of the
// client's making.
TEST_F(VocabServerTest, NewlinesInVocabularyRequestsStartNoRecord)
{
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    struct Case {
        const char* params;
        const char* traced;
    };
    const Case cases[] = {
        {"Parm=context+w\nFORGED word+b,x",
         "vocab v\\012FORGED vocab to 2: 'w\\012FORGED word' 'b'"},
        {"Parm=context+w\nFORGED one", "vocab v\\012FORGED vocab to 1: 'w\\012FORGED one'"},
        {"Parm=other\nFORGED parameter", "ignored 'Parm=other\\012FORGED parameter'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        RequestBuilder params(SM_SET_VOCAB_PARAMS);
        params.set32(SmSetVocabParams::VOCAB, params.text("v\nFORGED vocab"));
        params.set32(SmSetVocabParams::PARAMS, params.text(c.params));
        Message reply = send(*a, params, SM_SET_VOCAB_PARAMS_REPLY);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(logged(c.traced));
    }
    // The names of a set, enabled or failed, are traced the same way.
    RequestBuilder set(SM_SET_VOCABS);
    set.set16(SmSetVocabs::VOCAB_COUNT, 1);
    set.set32(SmSetVocabs::VOCABS, set.table({"s\nFORGED set"}));
    set.set32(SmSetVocabs::PERCENTAGES, set.shorts({100}));
    Message reply = send(*a, set, SM_SET_VOCABS_REPLY);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(logged("Set_Vocabs: Info!        Enabling 1 vocab(s)."));
    EXPECT_TRUE(logged("      s\\012FORGED set"));
    send(*a, named(SM_ENABLE_VOCAB, "e\nFORGED enable"), SM_ENABLE_VOCAB_REPLY);
    send(*a, named(SM_DISABLE_VOCAB, "d\nFORGED disable"), SM_DISABLE_VOCAB_REPLY);
    send(*a, grammar("g\nFORGED grammar", "/nonexistent\nFORGED path"), SM_DEFINE_GRAMMAR_REPLY);
    send(*a, named(SM_UNDEFINE_VOCAB, "u\nFORGED undefine"), SM_UNDEFINE_VOCAB_REPLY);
    // A record starts with its tag and number: none starts with the text
    // after a newline of the client's.
    EXPECT_EQ(records().find("] FORGED"), std::string::npos) << records();
    EXPECT_EQ(records().find("\nFORGED"), std::string::npos) << records();
}

// A client of one user defines and enables a grammar whose language only
// another user's open session has: it stays in its own session, so that
// its save flags go neither into that user's session nor stay there after
// it went.
TEST_F(VocabServerTest, AGrammarOfAnotherUsersLanguageLeavesThatUsersSessionAlone)
{
    bridgeScript("define_grammar cards 1 En_US\n");
    startEngine();
    auto query = [&](RawClient& client, int item) -> std::pair<int, int> {
        if (!client.request(SM_QUERY, item, 0)) return {-1, -1};
        Message reply = receiveType(client, SM_QUERY_REPLY);
        if (!reply) return {-1, -1};
        return {reply->rc, spch_body_int32(reply.get(), SmSetReply::VALUE)};
    };
    std::unique_ptr<RawClient> b = client(0x102);
    reco_test::InitRequest english = englishOfU2();
    english.audio = "pcm;audlinux.so;;fd=never";
    ASSERT_EQ(initRecognizer(*b, english), 0);
    std::unique_ptr<RawClient> a = client(0x101);
    reco_test::InitRequest german = germanOfU1();
    german.audio = english.audio;
    ASSERT_EQ(initRecognizer(*a, german), 0);
    ASSERT_EQ(languageOf(*a), "De_DE");

    std::string cards = package("cards.pkg", {"ace", "king", "queen"});
    ASSERT_EQ(send(*a, grammar("cards", cards), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
    ASSERT_EQ(send(*a, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(languageOf(*a), "De_DE");
    ASSERT_TRUE(a->request(SM_SET, 1, 8));
    Message set = receiveType(*a, SM_SET_REPLY);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->rc, 0);
    EXPECT_EQ(query(*a, 1), std::make_pair(0, 8));
    EXPECT_EQ(query(*b, 1), std::make_pair(0, 0));
    detachClient(*a);
    EXPECT_EQ(query(*b, 1), std::make_pair(0, 0));
    EXPECT_EQ(languageOf(*b), "En_US");
}

// The user whose session has the language of another client's grammar
// goes: the grammar stays its client's, which enables and undefines it
// as before; the user's going undefines no grammar but its own.
TEST_F(VocabServerTest, AGrammarOfAnotherUsersLanguageOutlivesThatUsersClient)
{
    bridgeScript("define_grammar cards 1 En_US\ndefine_grammar digits 1 En_US\n");
    startEngine();
    std::unique_ptr<RawClient> b = client(0x102);
    ASSERT_EQ(initRecognizer(*b, englishOfU2()), 0);
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a, germanOfU1()), 0);
    std::string cards = package("cards.pkg", {"ace", "king", "queen"});
    std::string digits = package("digits.pkg", {"one", "two"});
    ASSERT_EQ(send(*a, grammar("cards", cards), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
    ASSERT_EQ(send(*b, grammar("digits", digits), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
    ASSERT_EQ(send(*a, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    detachClient(*b);
    EXPECT_TRUE(called("Undefine_Vocab digits"));
    EXPECT_EQ(send(*a, named(SM_ENABLE_VOCAB, "cards"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(send(*a, named(SM_UNDEFINE_VOCAB, "cards"), SM_UNDEFINE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(callsOf("Undefine_Vocab cards"), 1u);
}

// A grammar of the language of the same user's other session moves its
// client there, even with another user's session of that language piled
// first.
TEST_F(VocabServerTest, AGrammarOfTheUsersOtherLanguageMovesItsClientThere)
{
    bridgeScript("define_grammar karten 1 De_DE\n");
    startEngine();
    tree_->enrollment("u2", "e2", "Enroll:\n\tLanguage = De_DE\n\tSample_Rate = 8000\n");
    std::unique_ptr<RawClient> other = client(0x103);
    reco_test::InitRequest bobs;
    bobs.user = "u2";
    bobs.enrollment = "e2";
    bobs.task = "t2";
    bobs.language = "";
    ASSERT_EQ(initRecognizer(*other, bobs), 0);
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a), 0);
    std::unique_ptr<RawClient> c = client(0x102);
    reco_test::InitRequest german = bobs;
    german.user = "u1";
    german.override_lock = -1;
    ASSERT_EQ(initRecognizer(*c, german), 0);
    ASSERT_EQ(languageOf(*a), "En_US");
    std::string karten = package("karten.pkg", {"ass", "koenig"});
    ASSERT_EQ(send(*a, grammar("karten", karten), SM_DEFINE_GRAMMAR_REPLY)->rc, 0);
    ASSERT_EQ(send(*a, named(SM_ENABLE_VOCAB, "karten"), SM_ENABLE_VOCAB_REPLY)->rc, 0);
    EXPECT_EQ(languageOf(*a), "De_DE");
    // What it sets now is that session's, which the user's other client
    // shares, not the other user's.
    ASSERT_EQ(saveFlags(*a, SM_SET, 8), 8);
    EXPECT_EQ(saveFlags(*c, SM_QUERY, 0), 8);
    EXPECT_EQ(saveFlags(*other, SM_QUERY, 0), 0);
}

}  // namespace
