// Two recognition clients of one server over the real bridge: while the
// first holds the audio focus and speaks, a second (of the same user
// without the user lock, or of another user) opens its recognizer, defines
// and enables a grammar of its own, is refused the microphone, and leaves;
// the first's utterance in progress and its focus come through whole.
// When the first goes while it speaks, the second holds the microphone.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_files.h"
#include "request_builder.h"
#include "smlayout.h"
#include "tone_server_fixture.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

class SharedRecognitionTest : public kado_test::ToneServerTest {
public:
    SharedRecognitionTest() : ToneServerTest("audfile.so") {}

protected:
    // The tone tree with a second user, u4 (enrollment e4), of the same
    // language and task.
    std::string trees(const kado_test::ToneFixture& tone)
    {
        std::string grammar = toneTreeAndGrammar(tone);
        tree_->user("u4", "User:\n\tName = Uma\nDefaults:\n\tDefault_Enrollid = e4\n");
        tree_->enrollment("u4", "e4",
                          "Enroll:\n\tLanguage = " + std::string(kado_tools::kToneLanguageName) +
                              "\n\tSample_Rate = 8000\n");
        return grammar;
    }

    // The words' recordings in the audio root and their playlist.
    void playlist(const kado_test::ToneFixture& tone, const std::vector<int>& words)
    {
        kado_tools::ToneConditions conditions;
        std::string list;
        for (size_t k = 0; k < words.size(); ++k) {
            kado_tools::ToneUtterance utterance = kado_tools::GenerateToneUtterance(
                tone.language, {words[k]}, conditions, 300 + static_cast<int>(k));
            std::string name = "s" + std::to_string(k) + ".wav";
            std::string data(reinterpret_cast<const char*>(utterance.samples.data()),
                             utterance.samples.size() * 2);
            kado_test::write_file(root_ + "/" + name,
                                  kado_test::wav_image(data, kado_tools::kToneRate));
            list += name + "\n";
        }
        kado_test::write_file(root_ + "/list.txt", list);
    }

    // Every message until the microphone-state notification "off"; the
    // first phrase's words, or "(no phrase)".
    static std::string heard(RawClient& client)
    {
        std::string out = "(no phrase)";
        for (;;) {
            Message message = client.receive(20000);
            if (!message) return out + " (no microphone off)";
            if (message->type == SM_RECOGNIZED_PHRASE && out == "(no phrase)") {
                out.clear();
                int count = 0;
                _SM_WORD* words = nullptr;
                if (SmGetFirmWords(message.get(), &count, &words) == 0)
                    for (int k = 0; k < count; ++k)
                        out += std::string(out.empty() ? "" : " ") +
                               (words[k].spelling ? words[k].spelling : "");
            }
            if (message->type == SM_MIC_STATE &&
                spch_body_int32(message.get(), SmMicState::MIC_STATE) == 1)
                return out;
        }
    }

    static int vocabRequest(RawClient& client, int type, int reply_type, const std::string& vocab)
    {
        Request request(type);
        request.text(SmEnableVocab::VOCAB, vocab);
        Message reply = ask(client, std::move(request), reply_type);
        return reply ? reply->rc : -1;
    }

    // Defines the tone language's word-sequence grammar as "sequence" for
    // `client`; its answer code, or -1 without one.
    int defineSequence(RawClient& client, const kado_test::ToneFixture& tone)
    {
        std::string sequence = dir_.file("sequence.gpk");
        kado_test::write_file(sequence, tone.sequence);
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, "sequence")
            .text(SmDefineGrammar::GRAMMAR, sequence)
            .number(SmDefineGrammar::OPTIONS, 0);
        Message defined = ask(client, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        return defined ? defined->rc : -1;
    }

    // The client's set of vocabularies, each at 100 percent; the reply.
    static Message setVocabs(RawClient& client, const std::vector<std::string>& names)
    {
        kado_test::RequestBuilder set(SM_SET_VOCABS);
        set.set16(SmSetVocabs::VOCAB_COUNT, static_cast<int16_t>(names.size()));
        set.set32(SmSetVocabs::VOCABS, set.table(names));
        set.set32(SmSetVocabs::PERCENTAGES, set.shorts(std::vector<int16_t>(names.size(), 100)));
        if (!client.send_bytes(set.bytes(client.appid(), client.handle()))) return nullptr;
        return receiveType(client, SM_SET_VOCABS_REPLY);
    }

    // The names a reply's vocabulary list holds, separated by blanks.
    static std::string vocabList(Message const& reply)
    {
        int count = 0;
        const char** names = nullptr;
        std::string out;
        if (reply && SmGetVocabList(reply.get(), &count, &names) == 0)
            for (int k = 0; k < count; ++k)
                out += std::string(out.empty() ? "" : " ") + (names[k] ? names[k] : "");
        return out;
    }

    // The second client, of another user, with its recognizer open (as the
    // navigator when `navigator` is 1).
    std::unique_ptr<RawClient> second(const std::string& audio, int appid = 0x202,
                                      int navigator = 0)
    {
        std::unique_ptr<RawClient> b = client(appid);
        reco_test::InitRequest init;
        init.user = "u4";
        init.enrollment = "e4";
        init.task = "tt";
        init.language = kado_tools::kToneLanguageName;
        init.audio = audio;
        init.navigator = navigator;
        EXPECT_EQ(initRecognizer(*b, init), 0) << records();
        return b;
    }

    // Asks for the microphone until the client holds it: the answer 0, or 4
    // (on already) when `on_already` is set.  The last answer.
    int microphoneHeld(RawClient& c, bool on_already)
    {
        int rc = -1;
        auto held = [&] { return rc == 0 || (on_already && rc == 4); };
        EXPECT_TRUE(eventually([&] {
            Message reply = ask(c, Request(SM_MIC_ON), SM_MIC_ON_REPLY);
            rc = reply ? reply->rc : -2;
            if (!held()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return held();
        })) << "the last answer "
            << rc << "\n"
            << records();
        return rc;
    }
};

TEST_F(SharedRecognitionTest, ASecondClientComingAndGoingLeavesTheFirstsUtteranceAndFocus)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    const int words = static_cast<int>(tone.language.words.size());
    const std::vector<int> said = {1 % words, 4 % words, 6 % words, 2 % words};
    playlist(tone, said);
    struct Case {
        const char* what;
        const char* user;
        const char* enrollment;
        int lock_override;
    };
    const Case cases[] = {
        {"the same user without the user lock", "u3", "e3", -1},
        {"another user", "u4", "e4", 0},
    };
    startEngine();
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=realtime,pad_ms=600";
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));
    size_t next = 0;
    int32_t appid = 0x202;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first speaks; the second comes and goes meanwhile.
        ASSERT_TRUE(a->request(SM_MIC_ON));
        Message on = receiveType(*a, SM_MIC_ON_REPLY);
        ASSERT_TRUE(on && on->rc == 0) << records();

        std::unique_ptr<RawClient> b = client(appid++);
        reco_test::InitRequest init;
        init.user = c.user;
        init.enrollment = c.enrollment;
        init.task = "tt";
        init.language = kado_tools::kToneLanguageName;
        init.audio = audio;
        init.override_lock = c.lock_override;
        ASSERT_EQ(initRecognizer(*b, init), 0) << records();
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, "second")
            .text(SmDefineGrammar::GRAMMAR, grammar)
            .number(SmDefineGrammar::OPTIONS, 0);
        Message defined = ask(*b, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        ASSERT_TRUE(defined && defined->rc == 0) << records();
        EXPECT_EQ(vocabRequest(*b, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "second"), 0);
        // The first holds the focus: the second's microphone is refused.
        Request micOn(SM_MIC_ON);
        Message refused = ask(*b, std::move(micOn), SM_MIC_ON_REPLY);
        ASSERT_TRUE(refused) << records();
        EXPECT_EQ(refused->rc, 1);
        EXPECT_EQ(vocabRequest(*b, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "second"), 0);
        EXPECT_EQ(vocabRequest(*b, SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, "second"), 0);
        ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
        b.reset();

        // The first's utterance is decoded whole, and its next one too.
        const std::string word = tone.language.words[said[next++]].spelling;
        EXPECT_EQ(heard(*a), word) << records();
        ASSERT_TRUE(a->request(SM_MIC_ON));
        on = receiveType(*a, SM_MIC_ON_REPLY);
        ASSERT_TRUE(on && on->rc == 0) << records();
        EXPECT_EQ(heard(*a), tone.language.words[said[next++]].spelling) << records();
    }
}

// The client speaking goes (detached, or its connection lost) while a
// second waits for the focus: the focus passes to the second as at the
// first's termination, with the microphone as it was, so that the second
// holds the microphone (already on, or on at its asking) rather than being
// refused it until the audio of a client that is gone runs out (a minute
// of it here; a live microphone's never does).
TEST_F(SharedRecognitionTest, TheMicrophoneOfAClientThatGoesGoesOffWithIt)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    const int words = static_cast<int>(tone.language.words.size());
    playlist(tone, {1 % words, 4 % words});
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=realtime,pad_ms=60000";
    for (bool detach : {true, false}) {
        SCOPED_TRACE(detach ? "detached" : "connection lost");
        startEngine();
        std::unique_ptr<RawClient> a = client(0x201);
        ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));
        ASSERT_TRUE(a->request(SM_MIC_ON));
        Message on = receiveType(*a, SM_MIC_ON_REPLY);
        ASSERT_TRUE(on && on->rc == 0) << records();
        // B, of another user, waits for the focus.
        std::unique_ptr<RawClient> b = second(audio);
        if (detach) {
            ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
        }
        a.reset();
        int rc = microphoneHeld(*b, true);
        if (rc == 0 || rc == 4) {
            Message off = ask(*b, Request(SM_MIC_OFF), SM_MIC_OFF_REPLY);
            EXPECT_TRUE(off && off->rc == 0) << records();
        }
        b.reset();
        server_.reset();
    }
}

// The focus holder goes without terminating while the navigator stays: the
// focus passes to the navigator as at the holder's termination, instead of
// staying with a client that is gone and leaving the navigator refused the
// microphone for good.
TEST_F(SharedRecognitionTest, TheFocusOfAClientThatGoesPassesOnAsAtItsTermination)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    const int words = static_cast<int>(tone.language.words.size());
    playlist(tone, {1 % words, 4 % words});
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=fast";
    for (bool detach : {true, false}) {
        SCOPED_TRACE(detach ? "detached" : "connection lost");
        startEngine();
        std::unique_ptr<RawClient> navigator = second(audio, 0x301, 1);
        // A takes the focus from the navigator.
        std::unique_ptr<RawClient> a = client(0x302);
        ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));
        Message refused = ask(*navigator, Request(SM_MIC_ON), SM_MIC_ON_REPLY);
        ASSERT_TRUE(refused) << records();
        EXPECT_EQ(refused->rc, 1);
        if (detach) {
            ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
        }
        a.reset();
        microphoneHeld(*navigator, false);
        navigator.reset();
        server_.reset();
    }
}

TEST_F(SharedRecognitionTest, AGrammarReplacedByAVocabularyLeavesTheEngineWithIt)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    playlist(tone, {1});
    startEngine();
    const std::string audio = "pcm;audfile.so;;playlist=list.txt";
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));
    // The grammar's name becomes a command vocabulary's.
    kado_test::RequestBuilder command(SM_DEFINE_VOCABULARY);
    command.set32(SmDefineVocabulary::VOCAB, command.text("isolated"));
    command.set32(SmDefineVocabulary::DATA, command.words({{0, "go"}}));
    command.set32(SmDefineVocabulary::NWORDS, 1);
    const int32_t replaceCommand = 0x08000000 | 0x00800000;
    command.set32(SmDefineVocabulary::OPTS,
                  static_cast<int32_t>(SmDefineVocabulary::OPTS_VOCWORDS) | replaceCommand);
    ASSERT_TRUE(a->send_bytes(command.bytes(a->appid(), a->handle())));
    Message replaced = receiveType(*a, SM_DEFINE_VOCABULARY_REPLY);
    ASSERT_TRUE(replaced) << records();
    EXPECT_EQ(replaced->rc, 0);
    ASSERT_TRUE(a->request(SM_CLIENT_DETACH));
    a.reset();
    ASSERT_TRUE(logged("Removed session 0x201")) << records();

    // The name is free for the next client's grammar.
    std::unique_ptr<RawClient> b = second(audio);
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "isolated")
        .text(SmDefineGrammar::GRAMMAR, grammar)
        .number(SmDefineGrammar::OPTIONS, 0);
    Message defined = ask(*b, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(defined) << records();
    EXPECT_EQ(defined->rc, 0) << records();
}

TEST_F(SharedRecognitionTest, AClientTakingTheFocusLeavesAnothersGrammarItsOwn)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    startEngine();
    // The first opens its recognizer without audio and defines a grammar
    // before the second joins and takes the focus.
    std::unique_ptr<RawClient> a = client(0x201);
    reco_test::InitRequest init;
    init.user = "u3";
    init.enrollment = "e3";
    init.task = "tt";
    init.language = kado_tools::kToneLanguageName;
    ASSERT_EQ(initRecognizer(*a, init), 0) << records();
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "isolated")
        .text(SmDefineGrammar::GRAMMAR, grammar)
        .number(SmDefineGrammar::OPTIONS, 0);
    Message defined = ask(*a, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(defined && defined->rc == 0) << records();
    std::unique_ptr<RawClient> b = second("");
    ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
    b.reset();
    ASSERT_TRUE(logged("Removed session 0x202")) << records();

    // The grammar is still the first's.
    EXPECT_EQ(vocabRequest(*a, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "isolated"), 0) << records();
    EXPECT_EQ(vocabRequest(*a, SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, "isolated"), 0)
        << records();
}

TEST_F(SharedRecognitionTest, AnUtterancesResultGoesToItsClientWhoseverGrammarWasEnabledFirst)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty() || tone.sequence.empty()) << tone.error;
    std::string grammar = trees(tone);
    const int words = static_cast<int>(tone.language.words.size());
    const int said = 3 % words;
    playlist(tone, {said});
    startEngine();
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=realtime,pad_ms=600";
    // The second comes first and enables a grammar of its own; then the
    // first comes, takes the focus and enables its grammar.
    std::unique_ptr<RawClient> b = second(audio);
    ASSERT_EQ(defineSequence(*b, tone), 0) << records();
    EXPECT_EQ(vocabRequest(*b, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "sequence"), 0);
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));

    ASSERT_TRUE(a->request(SM_MIC_ON));
    Message on = receiveType(*a, SM_MIC_ON_REPLY);
    ASSERT_TRUE(on && on->rc == 0) << records();
    EXPECT_EQ(heard(*a), tone.language.words[said].spelling) << records();
    // The second heard nothing of it.
    for (Message message = b->receive(200); message; message = b->receive(200))
        EXPECT_NE(message->type, SM_RECOGNIZED_PHRASE);
}

TEST_F(SharedRecognitionTest, ASecondLanguageThatCannotLoadLeavesTheGrammarsInForce)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    const std::string language = kado_tools::kToneLanguageName;
    tree_->task(language, "t2",
                "Info:\n\tLanguage = " + language + "\nFiles:\n\tKado-Package = missing.pkg\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, language, "", "isolated", grammar));
    std::unique_ptr<RawClient> b = second("");

    // The second's task of the language has no package.
    Request load(SM_LOAD_LANGUAGE);
    load.text(SmLoadLanguage::USER_ID, "u4")
        .text(SmLoadLanguage::ENROLLID, "e4")
        .text(SmLoadLanguage::TASK, "t2")
        .text(SmLoadLanguage::LANGUAGE, "tone");
    Message loaded = ask(*b, std::move(load), SM_LOAD_LANGUAGE_REPLY);
    ASSERT_TRUE(loaded) << records();
    EXPECT_NE(loaded->rc, 0);
    EXPECT_TRUE(logged("DRQAE0079W")) << records();

    // The first's grammar is still there, and still its own.
    EXPECT_EQ(vocabRequest(*a, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "isolated"), 0);
    EXPECT_EQ(vocabRequest(*a, SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, "isolated"), 0)
        << records();
}

// The engine keeps one list of enabled grammars for every client: a
// second client's set of vocabularies, or its disabling of the first's
// grammar by name, leaves the first's grammar enabled, and the first goes on
// hearing its words.
TEST_F(SharedRecognitionTest, AnothersSetOfVocabulariesOrDisablingLeavesTheFirstsGrammarEnabled)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty() || tone.sequence.empty()) << tone.error;
    std::string grammar = trees(tone);
    const int said = 3 % static_cast<int>(tone.language.words.size());
    playlist(tone, {said, said, said});
    startEngine();
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=fast,pad_ms=600";
    // The second comes first with a grammar of its own; the first comes,
    // takes the focus and enables its grammar.
    std::unique_ptr<RawClient> b = second(audio);
    ASSERT_EQ(defineSequence(*b, tone), 0) << records();
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));

    struct Case {
        const char* what;
        std::function<int()> request;
        int code;
    };
    const Case cases[] = {
        {"the second sets its vocabularies",
         [&] {
             Message reply = setVocabs(*b, {"sequence"});
             return reply ? reply->rc : -1;
         },
         0},
        {"the second disables the first's grammar",
         [&] { return vocabRequest(*b, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "isolated"); },
         SM_RC_BAD_VOCAB},
    };
    // The grammars the engine lists as enabled.
    auto enabled = [&] {
        Message reply = ask(*a, Request(SM_QUERY_ENABLED_VOCABS), SM_QUERY_ENABLED_VOCABS_REPLY);
        return reply && reply->rc == 0 ? vocabList(reply) : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.request(), c.code) << records();
        EXPECT_NE((" " + enabled() + " ").find(" isolated "), std::string::npos) << records();
        ASSERT_TRUE(a->request(SM_MIC_ON));
        Message on = receiveType(*a, SM_MIC_ON_REPLY);
        ASSERT_TRUE(on && on->rc == 0) << records();
        EXPECT_EQ(heard(*a), tone.language.words[said].spelling) << records();
    }
    // With the second gone, the first hears its word through its own
    // grammar, which is still its own to disable.
    ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(b->closed_by_server());
    EXPECT_EQ(enabled(), "isolated");
    ASSERT_TRUE(a->request(SM_MIC_ON));
    Message on = receiveType(*a, SM_MIC_ON_REPLY);
    ASSERT_TRUE(on && on->rc == 0) << records();
    EXPECT_EQ(heard(*a), tone.language.words[said].spelling) << records();
    EXPECT_EQ(vocabRequest(*a, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "isolated"), 0);
}

// A grammar its client left off stays off: a second client can switch it on
// neither by name nor in its set of vocabularies, and the first hears nothing
// through it.
TEST_F(SharedRecognitionTest, AnotherCannotSwitchOnTheFirstsGrammar)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty() || tone.sequence.empty()) << tone.error;
    std::string grammar = trees(tone);
    const int said = 3 % static_cast<int>(tone.language.words.size());
    playlist(tone, {said, said});
    startEngine();
    const std::string audio = "pcm;audfile.so;;playlist=list.txt,pace=fast,pad_ms=600";
    std::unique_ptr<RawClient> b = second(audio);
    ASSERT_EQ(defineSequence(*b, tone), 0) << records();
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, audio, "isolated", grammar));
    ASSERT_EQ(vocabRequest(*a, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "isolated"), 0);

    EXPECT_EQ(vocabRequest(*b, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "isolated"),
              SM_RC_BAD_VOCAB);
    Message reply = setVocabs(*b, {"sequence", "isolated"});
    ASSERT_TRUE(reply) << records();
    // The refused name comes back; the engine holds the second's alone.
    EXPECT_EQ(vocabList(reply), "isolated");
    EXPECT_EQ(vocabList(ask(*a, Request(SM_QUERY_ENABLED_VOCABS), SM_QUERY_ENABLED_VOCABS_REPLY)),
              "sequence");

    // With the second gone, nothing is enabled and the first hears nothing.
    ASSERT_TRUE(b->request(SM_CLIENT_DETACH));
    EXPECT_TRUE(b->closed_by_server());
    ASSERT_TRUE(a->request(SM_MIC_ON));
    Message on = receiveType(*a, SM_MIC_ON_REPLY);
    ASSERT_TRUE(on && on->rc == 0) << records();
    EXPECT_EQ(heard(*a), "(no phrase)") << records();
    // Switched on by its own client, it is heard through.
    EXPECT_EQ(vocabRequest(*a, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "isolated"), 0);
    ASSERT_TRUE(a->request(SM_MIC_ON));
    on = receiveType(*a, SM_MIC_ON_REPLY);
    ASSERT_TRUE(on && on->rc == 0) << records();
    EXPECT_EQ(heard(*a), tone.language.words[said].spelling) << records();
}

// A second client's grammar of the first's grammar's name is refused: the
// first's stays its own to switch off and on, and not the second's.
TEST_F(SharedRecognitionTest, ASecondClientsGrammarOfTheSameNameLeavesTheFirstsItsOwn)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    std::string grammar = trees(tone);
    startEngine();
    std::unique_ptr<RawClient> a = client(0x201);
    ASSERT_TRUE(openSession(*a, kado_tools::kToneLanguageName, "", "isolated", grammar));
    std::unique_ptr<RawClient> b = second("");
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "isolated")
        .text(SmDefineGrammar::GRAMMAR, grammar)
        .number(SmDefineGrammar::OPTIONS, 0);
    Message defined = ask(*b, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(defined) << records();
    EXPECT_EQ(defined->rc, SM_RC_BAD_VOCAB);
    EXPECT_EQ(vocabRequest(*b, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "isolated"),
              SM_RC_BAD_VOCAB);
    EXPECT_EQ(vocabRequest(*a, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, "isolated"), 0);
    EXPECT_EQ(vocabRequest(*a, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "isolated"), 0);
    EXPECT_EQ(vocabRequest(*a, SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, "isolated"), 0)
        << records();
}

}  // namespace
