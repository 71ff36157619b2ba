// Utterances end to end against the server core in a process of its own
// over loopback TCP: our audio library plays a generated WAV file at fast
// pace, the scripted bridge delivers its result when the audio ends, and
// the client reads the result and the completion.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../reco_fixture.h"
#include "../reply_fixture.h"
#include "audio_files.h"
#include "build_tree.h"
#include "smlayout.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

// The three words of the scripted phrase: frames 10-40, 41-80, 81-120.
const char kThreeWords[] =
    "result_word one digits 10 40\n"
    "result_word two digits 41 80\n"
    "result_word three digits 81 120\n";

class ResultServerTest : public reco_test::RecoServerTest {
public:
    void SetUp() override
    {
        RecoServerTest::SetUp();
        // Our audio library beside the fault library, and its audio root.
        kado_test::write_file(
            dir_.file("bin") + "/audfile.so",
            kado_test::read_file(kado_test::binary_path("audio_library/audlinux.so")));
        root_ = dir_.file("audio");
        mkdir(root_.c_str(), 0775);
        setenv("KADO_AUDIO_ROOT", root_.c_str(), 1);
        // 1.5 s at the engine's rate (the bridge names none: 8000 Hz).
        kado_test::write_file(root_ + "/utterance.wav",
                              kado_test::wav_image(kado_test::tone_bytes(1.5, 8000), 8000));
    }
    void TearDown() override
    {
        unsetenv("KADO_AUDIO_ROOT");
        RecoServerTest::TearDown();
    }

protected:
    static reco_test::InitRequest fileAudio(const std::string& file = "utterance.wav",
                                            const std::string& pace = "fast")
    {
        reco_test::InitRequest request;
        request.audio = "pcm;audfile.so;;file=" + file + ",pace=" + pace;
        return request;
    }
    // The engine started with five seconds of audio in five.wav, and N
    // (0x303, "appN") initialised on it in real time as the navigator.
    void startWithNavigator(std::unique_ptr<RawClient>& n)
    {
        bridgeScript(kThreeWords);
        kado_test::write_file(root_ + "/five.wav",
                              kado_test::wav_image(kado_test::tone_bytes(5.0, 8000), 8000));
        startEngine();
        n = named(0x303, "appN");
        reco_test::InitRequest navigator = fileAudio("five.wav", "realtime");
        navigator.navigator = 1;
        ASSERT_EQ(initRecognizer(*n, navigator), 0);
    }
    // An initialised client in the microphone-state group.
    std::unique_ptr<RawClient> speaker(int32_t appid, const std::string& file = "utterance.wav",
                                       const std::string& pace = "fast")
    {
        std::unique_ptr<RawClient> made = client(appid);
        EXPECT_EQ(initRecognizer(*made, fileAudio(file, pace)), 0);
        EXPECT_TRUE(made->request(SM_SET, 14, 1));
        EXPECT_TRUE(receiveType(*made, SM_SET_REPLY));
        // Joining the group tells the microphone's state: off.
        Message state = receiveType(*made, SM_MIC_STATE);
        EXPECT_TRUE(state && spch_body_int32(state.get(), SmMicState::MIC_STATE) == 1);
        return made;
    }
    // Every message the client receives until the microphone-state
    // notification `last_state` (included), or until none comes in time.
    static std::vector<Message> untilMicState(RawClient& client, int last_state)
    {
        std::vector<Message> out;
        for (;;) {
            Message message = client.receive();
            if (!message) return out;
            bool last = message->type == SM_MIC_STATE &&
                        spch_body_int32(message.get(), SmMicState::MIC_STATE) == last_state;
            out.push_back(std::move(message));
            if (last) return out;
        }
    }
    // The rc and the utterance number of the reply to a request without a
    // body; {-1, -1} without one.
    static std::pair<int, int> ask(RawClient& client, int type, int reply_type)
    {
        Message reply = RecoServerTest::ask(client, Request(type), reply_type);
        if (!reply) return {-1, -1};
        return {reply->rc, reply_type == SM_MIC_ON_REPLY
                               ? spch_body_int32(reply.get(), SmMicOnReply::UTTNO)
                               : 0};
    }
    static std::pair<int, int> setNumber(RawClient& client, int32_t number)
    {
        Request request(SM_SET_UTTERANCE_NUMBER);
        request.number(SmSetUtteranceNumber::UTTNO, number);
        Message reply =
            RecoServerTest::ask(client, std::move(request), SM_SET_UTTERANCE_NUMBER_REPLY);
        if (!reply) return {-1, -1};
        return {reply->rc, spch_body_int32(reply.get(), SmSetUtteranceNumberReply::UTTNO)};
    }
    // The state and application of the next focus-state notification.
    static std::pair<unsigned, std::string> focusState(RawClient& client)
    {
        Message state = receiveType(client, SM_FOCUS_STATE);
        if (!state) return {0, "(none)"};
        return {static_cast<unsigned>(spch_body_int32(state.get(), SmFocusState::STATE)),
                text(state.get(), SmFocusState::APPLICATION_NAME)};
    }
    static std::string bytes(const Message& message)
    {
        return std::string(reinterpret_cast<const char*>(message.get()),
                           static_cast<size_t>(message->length));
    }
    static std::vector<int> types(const std::vector<Message>& messages)
    {
        std::vector<int> out;
        for (const Message& message : messages)
            out.push_back(message->type);
        return out;
    }

    // The files of utterances (audio, labels, cepstra, alignments, tags)
    // anywhere under the test's directory.
    std::vector<std::string> utteranceFiles() const
    {
        namespace fs = std::filesystem;
        std::vector<std::string> out;
        std::error_code error;
        for (fs::recursive_directory_iterator entry(dir_.path(), error), end;
             !error && entry != end; entry.increment(error)) {
            std::string kind = entry->path().extension().string();
            for (const char* saved : {".pcm", ".fes", ".cep", ".alt", ".tag", ".bsf"})
                if (kind == saved) out.push_back(entry->path().string());
        }
        return out;
    }

    std::string root_;
};

TEST_F(ResultServerTest, OneUtteranceFromAFileGivesItsPhraseAndCompletion)
{
    bridgeScript(kThreeWords);
    startEngine();
    std::unique_ptr<RawClient> a = speaker(0x101);
    ASSERT_TRUE(a->request(SM_MIC_ON));
    std::vector<Message> got = untilMicState(*a, 1);
    ASSERT_EQ(types(got), (std::vector<int>{SM_MIC_ON_REPLY, SM_MIC_STATE, SM_RECOGNIZED_PHRASE,
                                            SM_UTTERANCE_COMPLETED, SM_MIC_STATE}));
    EXPECT_EQ(got[0]->rc, 0);
    EXPECT_EQ(spch_body_int32(got[0].get(), SmMicOnReply::UTTNO), 1);
    EXPECT_EQ(spch_body_int32(got[1].get(), SmMicState::MIC_STATE), 0);
    EXPECT_EQ(spch_body_int32(got[3].get(), SmUtteranceCompleted::UTTNO), 1);
    EXPECT_EQ(got[3]->rc, 0);

    // The phrase: three words, no alternates; times on the scale of the
    // microphone's start, 10 ms a frame.
    const _SPCH_MSG* phrase = got[2].get();
    EXPECT_EQ(spch_body_int16(phrase, SmRecognizedPhrase::WORD_COUNT), 3);
    EXPECT_EQ(spch_body_int32(phrase, SmRecognizedPhrase::ALTERNATIVE_COUNT), 0);
    EXPECT_EQ(spch_body_int32(phrase, SmRecognizedPhrase::ALT_WORD_COUNT), 0);
    // Without alternates the alternates' index array holds no entry: it
    // starts where the (empty) alternative word array does.
    EXPECT_EQ(spch_body_int32(phrase, SmRecognizedPhrase::ALTERNATIVE_CURSOR), 0);
    EXPECT_GE(spch_body_int32(phrase, SmRecognizedPhrase::ALTERNATIVE_INDICES),
              SPCH_MSG_DATA_START);
    EXPECT_EQ(spch_body_int32(phrase, SmRecognizedPhrase::ALTERNATIVE_INDICES),
              spch_body_int32(phrase, SmRecognizedPhrase::ALT_WORDS));
    int64_t offset = static_cast<uint32_t>(spch_body_int32(got[1].get(), SmMicState::TIME));
    auto ms = [offset](int frames) { return std::to_string(frames * 10 + offset); };
    std::string out = reply_test::decode(
        bytes(got[2]), "words:44:3 string:52 ints:56:3 ints:60:3 strings:64:3 annots:68:3");
    EXPECT_EQ(out.find("error="), std::string::npos) << out;
    EXPECT_NE(out.find("words:44[0].spelling=one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("words:44[2].spelling=three\n"), std::string::npos) << out;
    EXPECT_NE(out.find("string:52=digits\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ints:60=" + ms(10) + " " + ms(41) + " " + ms(81) + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ints:56=" + ms(40) + " " + ms(80) + " " + ms(120) + "\n"),
              std::string::npos)
        << out;

    // The next utterance is numbered 2 and ends the same way.
    ASSERT_TRUE(a->request(SM_MIC_ON));
    got = untilMicState(*a, 1);
    ASSERT_EQ(types(got), (std::vector<int>{SM_MIC_ON_REPLY, SM_MIC_STATE, SM_RECOGNIZED_PHRASE,
                                            SM_UTTERANCE_COMPLETED, SM_MIC_STATE}));
    EXPECT_EQ(spch_body_int32(got[3].get(), SmUtteranceCompleted::UTTNO), 2);
}

TEST_F(ResultServerTest, MicrophoneRequestsDuringAndAfterAnUtterance)
{
    // The bridge takes end-pointed audio: a file named to the audio side
    // would be written.
    bridgeScript(std::string(kThreeWords) + "endpointed_audio yes\n");
    kado_test::write_file(root_ + "/long.wav",
                          kado_test::wav_image(kado_test::tone_bytes(5.0, 8000), 8000));
    startEngine();
    // Played at the pace of speech: the utterance lasts until it is
    // stopped.
    std::unique_ptr<RawClient> a = speaker(0x101, "long.wav", "realtime");
    std::unique_ptr<RawClient> other = client(0x202);
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(4, 0));
    // A client without the focus.
    EXPECT_EQ(ask(*other, SM_MIC_ON, SM_MIC_ON_REPLY).first, 1);
    EXPECT_EQ(ask(*other, SM_MIC_OFF, SM_MIC_OFF_REPLY).first, 1);

    // Stopped during the utterance: the reply, the final result, the
    // completion and the microphone off.
    ASSERT_TRUE(a->request(SM_MIC_OFF));
    std::vector<Message> got = untilMicState(*a, 1);
    std::vector<int> seen = types(got);
    auto position = [&seen](int type) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == type) return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(position(SM_MIC_OFF_REPLY), 0);
    EXPECT_EQ(got[position(SM_MIC_OFF_REPLY)]->rc, 0);
    ASSERT_GE(position(SM_RECOGNIZED_PHRASE), 0);
    ASSERT_GT(position(SM_UTTERANCE_COMPLETED), position(SM_RECOGNIZED_PHRASE));
    EXPECT_EQ(
        spch_body_int32(got[position(SM_UTTERANCE_COMPLETED)].get(), SmUtteranceCompleted::UTTNO),
        1);
    EXPECT_EQ(seen.back(), SM_MIC_STATE);
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY).first, 5);
    // The next utterance starts again.
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 2));
    // With no save flags and the log levels low, no file of either
    // utterance was named to the audio side: none was written.
    EXPECT_EQ(utteranceFiles(), std::vector<std::string>{});
}

// A number set for the next utterance by a client that went before it
// spoke is not the next recognition's: its first utterance is number 1.
TEST_F(ResultServerTest, ANumberSetByAClientThatWentIsNotTheNextRecognitions)
{
    bridgeScript(kThreeWords);
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_EQ(initRecognizer(*a, fileAudio()), 0);
    EXPECT_EQ(setNumber(*a, 5), std::make_pair(0, 5));
    a.reset();
    // The engine has dropped A once A's user lock is gone.
    ASSERT_TRUE(eventually([&] { return !userLocked("u1"); }));
    std::unique_ptr<RawClient> b = client(0x202);
    ASSERT_EQ(initRecognizer(*b, fileAudio()), 0);
    EXPECT_EQ(ask(*b, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
}

TEST_F(ResultServerTest, AFileTheLibraryCannotPlayLeavesTheNumberAsItWas)
{
    kado_test::write_file(root_ + "/later.wav",
                          kado_test::wav_image(kado_test::tone_bytes(0.2, 8000), 8000));
    startEngine();
    std::unique_ptr<RawClient> a = speaker(0x101, "later.wav");
    // The file goes away: the library refuses to start.
    std::remove((root_ + "/later.wav").c_str());
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(10, 0));
    EXPECT_EQ(ask(*a, SM_MIC_OFF, SM_MIC_OFF_REPLY).first, 5);
    EXPECT_EQ(setNumber(*a, 7), std::make_pair(0, 7));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY).first, 10);
    // Once the file is there, the number set is the next utterance's.
    kado_test::write_file(root_ + "/later.wav",
                          kado_test::wav_image(kado_test::tone_bytes(0.2, 8000), 8000));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 7));
    ASSERT_TRUE(receiveType(*a, SM_UTTERANCE_COMPLETED));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 8));
}

TEST_F(ResultServerTest, TheFocusPassesWhenTheUtteranceIsOver)
{
    bridgeScript(kThreeWords);
    kado_test::write_file(root_ + "/second.wav",
                          kado_test::wav_image(kado_test::tone_bytes(1.0, 8000), 8000));
    startEngine();
    std::unique_ptr<RawClient> a = named(0x101, "appA");
    ASSERT_EQ(initRecognizer(*a, fileAudio("second.wav", "realtime")), 0);
    ASSERT_TRUE(joinFocusGroup(*a));
    EXPECT_EQ(focusState(*a), std::make_pair(1u, std::string("appA")));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));

    // B initialises while A speaks: it waits, A keeps the focus.
    std::unique_ptr<RawClient> b = named(0x202, "appB");
    reco_test::InitRequest joining = fileAudio("second.wav", "realtime");
    joining.override_lock = -1;
    ASSERT_EQ(initRecognizer(*b, joining), 0);
    ASSERT_TRUE(joinFocusGroup(*b));
    EXPECT_EQ(focusState(*b), std::make_pair(1u, std::string("appA")));

    // A's utterance ends (the audio of the file runs out).
    ASSERT_TRUE(called("Send_EOUZ"));

    // B's microphone-on completes the switch: A's focus is taken, B gains
    // it, and B's utterance starts.
    ASSERT_TRUE(b->request(SM_MIC_ON));
    std::vector<Message> before;
    Message reply = receiveType(*b, SM_MIC_ON_REPLY, &before);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, 0);
    EXPECT_EQ(spch_body_int32(reply.get(), SmMicOnReply::UTTNO), 2);
    std::vector<std::pair<unsigned, std::string>> changes;
    for (const Message& message : before)
        if (message->type == SM_FOCUS_STATE)
            changes.push_back(
                {static_cast<unsigned>(spch_body_int32(message.get(), SmFocusState::STATE)),
                 text(message.get(), SmFocusState::APPLICATION_NAME)});
    EXPECT_EQ(changes,
              (std::vector<std::pair<unsigned, std::string>>{{0x20003u, "appA"}, {1u, "appB"}}));
    EXPECT_EQ(focusState(*a), std::make_pair(0x20003u, std::string("appA")));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY).first, 1);
}

// A client that goes without terminating gives its focus up as its
// termination would: the others are told, its microphone goes off when
// nobody takes the focus over, and the navigator takes it over.
TEST_F(ResultServerTest, AClientThatGoesGivesItsFocusUp)
{
    bridgeScript(kThreeWords);
    // Longer than any wait of the test: only the engine stops it.
    kado_test::write_file(root_ + "/long.wav",
                          kado_test::wav_image(kado_test::tone_bytes(90.0, 8000), 8000));
    startEngine();
    reco_test::InitRequest joining = fileAudio("long.wav", "realtime");
    joining.override_lock = -1;

    // B takes the focus from A, turns the microphone on and goes.
    std::unique_ptr<RawClient> a = named(0x101, "appA");
    ASSERT_EQ(initRecognizer(*a, fileAudio("long.wav", "realtime")), 0);
    ASSERT_TRUE(joinFocusGroup(*a));
    EXPECT_EQ(focusState(*a), std::make_pair(1u, std::string("appA")));
    ASSERT_TRUE(a->request(SM_SET, 14, 1));
    ASSERT_TRUE(receiveType(*a, SM_MIC_STATE));
    std::unique_ptr<RawClient> b = named(0x202, "appB");
    ASSERT_EQ(initRecognizer(*b, joining), 0);
    EXPECT_EQ(focusState(*a), std::make_pair(0x20003u, std::string("appA")));
    EXPECT_EQ(focusState(*a), std::make_pair(1u, std::string("appB")));
    EXPECT_EQ(ask(*b, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    Message on = receiveType(*a, SM_MIC_STATE);
    ASSERT_TRUE(on);
    EXPECT_EQ(spch_body_int32(on.get(), SmMicState::MIC_STATE), 0);
    b.reset();
    EXPECT_EQ(focusState(*a), std::make_pair(0x10003u, std::string("appB")));
    Message off = receiveType(*a, SM_MIC_STATE);
    ASSERT_TRUE(off) << "the microphone of a client that went stays on";
    EXPECT_EQ(spch_body_int32(off.get(), SmMicState::MIC_STATE), 1);
    ASSERT_TRUE(called("Send_EOUZ"));

    // N, the navigator, holds the focus when C takes it; C goes: the
    // focus is N's again, and N's microphone goes on.
    std::unique_ptr<RawClient> n = named(0x303, "appN");
    reco_test::InitRequest navigator = joining;
    navigator.navigator = 1;
    ASSERT_EQ(initRecognizer(*n, navigator), 0);
    ASSERT_TRUE(joinFocusGroup(*n));
    EXPECT_EQ(focusState(*n), std::make_pair(1u, std::string("appN")));
    std::unique_ptr<RawClient> c = named(0x404, "appC");
    ASSERT_EQ(initRecognizer(*c, joining), 0);
    EXPECT_EQ(focusState(*n), std::make_pair(0x20003u, std::string("appN")));
    EXPECT_EQ(focusState(*n), std::make_pair(1u, std::string("appC")));
    c.reset();
    EXPECT_EQ(focusState(*n), std::make_pair(0x10003u, std::string("appC")));
    EXPECT_EQ(focusState(*n), std::make_pair(1u, std::string("appN")));
    EXPECT_EQ(ask(*n, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 2));
    EXPECT_EQ(ask(*n, SM_MIC_OFF, SM_MIC_OFF_REPLY).first, 0);
}

// The end of the utterance of a client that went reaches no other client:
// not the one served last, which has no session of its own.
TEST_F(ResultServerTest, TheUtteranceOfAClientThatWentEndsForNoOtherClient)
{
    // N, the navigator, takes the focus over when A goes, and A's
    // utterance runs on to the end of its audio.
    std::unique_ptr<RawClient> n;
    ASSERT_NO_FATAL_FAILURE(startWithNavigator(n));
    std::unique_ptr<RawClient> a = named(0x101, "appA");
    reco_test::InitRequest joining = fileAudio("five.wav", "realtime");
    joining.override_lock = -1;
    ASSERT_EQ(initRecognizer(*a, joining), 0);
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    std::unique_ptr<RawClient> c = client(0x505);
    a.reset();
    ASSERT_TRUE(c->request(SM_QUERY, 14, 0));
    ASSERT_TRUE(receiveType(*c, SM_QUERY_REPLY));
    ASSERT_TRUE(called("Send_EOUZ"));
    ASSERT_TRUE(c->request(SM_QUERY, 14, 0));
    std::vector<Message> before;
    ASSERT_TRUE(receiveType(*c, SM_QUERY_REPLY, &before));
    EXPECT_EQ(types(before), std::vector<int>{});
    before.clear();
    ASSERT_TRUE(n->request(SM_QUERY, 14, 0));
    ASSERT_TRUE(receiveType(*n, SM_QUERY_REPLY, &before));
    EXPECT_EQ(types(before), std::vector<int>{});
}

// An application that comes back under its application id while the
// utterance of its earlier attachment runs on takes that attachment's
// connection slot; the earlier utterance's phrase and completion reach it
// no more than any other client.
TEST_F(ResultServerTest, TheUtteranceOfAClientThatWentEndsForItsApplicationAttachedAgain)
{
    std::unique_ptr<RawClient> n;
    ASSERT_NO_FATAL_FAILURE(startWithNavigator(n));
    ASSERT_TRUE(joinFocusGroup(*n));
    EXPECT_EQ(focusState(*n), std::make_pair(1u, std::string("appN")));
    std::unique_ptr<RawClient> a = named(0x101, "appA");
    reco_test::InitRequest joining = fileAudio("five.wav", "realtime");
    joining.override_lock = -1;
    ASSERT_EQ(initRecognizer(*a, joining), 0);
    EXPECT_EQ(focusState(*n), std::make_pair(0x20003u, std::string("appN")));
    EXPECT_EQ(focusState(*n), std::make_pair(1u, std::string("appA")));
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    a.reset();
    // The focus passes to the navigator once A is gone.
    EXPECT_EQ(focusState(*n), std::make_pair(0x10003u, std::string("appA")));
    EXPECT_EQ(focusState(*n), std::make_pair(1u, std::string("appN")));
    std::unique_ptr<RawClient> again = named(0x101, "appA");
    ASSERT_TRUE(called("Send_EOUZ", 10000));
    ASSERT_TRUE(again->request(SM_QUERY, 14, 0));
    std::vector<Message> before;
    ASSERT_TRUE(receiveType(*again, SM_QUERY_REPLY, &before));
    EXPECT_EQ(types(before), std::vector<int>{});
}

// Another client's requests during an utterance (one of the same session,
// or a database client with a session of its own) leave the utterance its
// client's: its phrase, with the word times it has alone, and its
// completion.
TEST_F(ResultServerTest, AnotherClientsRequestsLeaveTheUtteranceItsClients)
{
    bridgeScript(kThreeWords);
    kado_test::write_file(root_ + "/second.wav",
                          kado_test::wav_image(kado_test::tone_bytes(1.0, 8000), 8000));
    startEngine();
    std::unique_ptr<RawClient> a = speaker(0x101, "second.wav", "realtime");
    // What A receives of an utterance: its phrases' word times, and its
    // completions.
    struct Heard {
        std::vector<uint32_t> times;
        int phrases = 0;
        std::vector<int> completed;
    };
    auto hear = [&]() {
        Heard heard;
        for (const Message& message : untilMicState(*a, 1)) {
            if (message->type == SM_RECOGNIZED_PHRASE) {
                ++heard.phrases;
                int count = 0;
                const uint32_t* starts = nullptr;
                const uint32_t* ends = nullptr;
                SmGetWordTimes(message.get(), &count, &starts, &ends);
                for (int k = 0; k < count; ++k) {
                    heard.times.push_back(starts[k]);
                    heard.times.push_back(ends[k]);
                }
            }
            if (message->type == SM_UTTERANCE_COMPLETED)
                heard.completed.push_back(
                    spch_body_int32(message.get(), SmUtteranceCompleted::UTTNO));
        }
        return heard;
    };
    EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, 1));
    Heard alone = hear();
    ASSERT_EQ(alone.phrases, 1);
    ASSERT_EQ(alone.times.size(), 6u);
    EXPECT_GT(alone.times[0], 0u);

    std::unique_ptr<RawClient> b = client(0x202);
    std::unique_ptr<RawClient> c = client(0x303);
    ASSERT_TRUE(c->send_bytes(Request(SM_INIT_DATABASE)
                                  .text(SmInitDatabase::USER_ID, "u1")
                                  .bytes(c->appid(), c->handle())));
    ASSERT_TRUE(receiveType(*c, SM_INIT_DATABASE_REPLY));
    struct Case {
        const char* what;
        RawClient* other;
    } cases[] = {{"a client of the same session", b.get()}, {"a database client", c.get()}};
    int number = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ++number;
        EXPECT_EQ(ask(*a, SM_MIC_ON, SM_MIC_ON_REPLY), std::make_pair(0, number));
        if (k.other == b.get() && number == 2) {
            // B joins the session during A's utterance.
            reco_test::InitRequest joining = fileAudio("second.wav", "realtime");
            joining.override_lock = -1;
            ASSERT_EQ(initRecognizer(*b, joining), 0);
        }
        ASSERT_TRUE(k.other->request(SM_QUERY, 14, 0));
        ASSERT_TRUE(receiveType(*k.other, SM_QUERY_REPLY));
        Heard heard = hear();
        EXPECT_EQ(heard.phrases, 1);
        EXPECT_EQ(heard.times, alone.times);
        EXPECT_EQ(heard.completed, std::vector<int>{number});
    }
}

TEST_F(ResultServerTest, PhrasesKeptAsDummyResultsAreReplayedByTheNextEngine)
{
    bridgeScript(kThreeWords);
    // The engine ends a second after its last client left.
    start("defaults:\n\tautokill_engine = 1\nservices:\n\tdummy_data = true\n");
    std::vector<std::string> phrases;
    {
        std::unique_ptr<RawClient> a = speaker(0x101);
        for (int utterance = 1; utterance <= 2; ++utterance) {
            ASSERT_TRUE(a->request(SM_MIC_ON));
            for (const Message& message : untilMicState(*a, 1))
                if (message->type == SM_RECOGNIZED_PHRASE) phrases.push_back(bytes(message));
        }
    }
    ASSERT_EQ(phrases.size(), 2u);
    // The words' times differ between the utterances.
    EXPECT_NE(phrases[0], phrases[1]);
    // Written whole, in order, when the engine ends; the first with the
    // link word that says another follows.
    EXPECT_EQ(server_->wait(10000), 0);
    std::string stored = kado_test::read_file(run_dir() + "/engine.res");
    std::string linked = phrases[0];
    const int32_t link = 1;
    std::memcpy(&linked[offsetof(_SPCH_MSG, link)], &link, sizeof(link));
    EXPECT_EQ(stored, linked + phrases[1]);

    // An engine in dummy mode over the same run directory replays the first
    // of the vocabulary at the end of an utterance, with its client's
    // application id (the link word is the reader's own).
    bridgeScript("");
    startEngine("", "services:\n\tdummy = true\n");
    std::unique_ptr<RawClient> b = speaker(0x202);
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "digits")
        .text(SmDefineGrammar::GRAMMAR, dir_.file("none.gpk"))
        .number(SmDefineGrammar::OPTIONS, 0);
    ASSERT_TRUE(RecoServerTest::ask(*b, std::move(define), SM_DEFINE_GRAMMAR_REPLY));
    ASSERT_TRUE(b->request(SM_MIC_ON));
    std::vector<Message> got = untilMicState(*b, 1);
    std::vector<std::string> replayed;
    for (const Message& message : got)
        if (message->type == SM_RECOGNIZED_PHRASE) replayed.push_back(bytes(message));
    ASSERT_EQ(replayed.size(), 1u);
    std::string expected = phrases[0];
    int32_t appid = 0x202;
    std::memcpy(&expected[offsetof(_SPCH_MSG, appid)], &appid, sizeof(appid));
    EXPECT_EQ(replayed[0], expected);
}

TEST_F(ResultServerTest, DummyResultsAreReplayedByTheNameOfTheVocabularyDefinedLast)
{
    bridgeScript(kThreeWords);
    start("defaults:\n\tautokill_engine = 1\nservices:\n\tdummy_data = true\n");
    {
        std::unique_ptr<RawClient> a = speaker(0x101);
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(a->request(SM_MIC_ON));
            untilMicState(*a, 1);
        }
    }
    EXPECT_EQ(server_->wait(10000), 0);
    // The file holds the two phrases in the order they were sent, each but
    // the last marked as followed by another (the word at 36): a file of
    // several results is looked up by vocabulary name.
    std::string file = kado_test::read_file(run_dir() + "/engine.res");
    auto word = [&](size_t at) {
        int32_t value = 0;
        if (at + 4 <= file.size()) std::memcpy(&value, &file[at], sizeof(value));
        return value;
    };
    const size_t second = static_cast<size_t>(word(4));
    ASSERT_GT(second, 116u);
    ASSERT_EQ(second + static_cast<size_t>(word(second + 4)), file.size());
    EXPECT_NE(word(36), 0);
    EXPECT_EQ(word(second + 36), 0);
    // The second names another vocabulary ("dogits").
    const size_t vocab = second + static_cast<size_t>(word(second + 52));
    ASSERT_EQ(file.compare(vocab, 7, std::string("digits\0", 7)), 0);
    file.replace(vocab, 6, "dogits");
    kado_test::write_file(run_dir() + "/engine.res", file);

    bridgeScript("");
    startEngine("", "services:\n\tdummy = true\n");
    std::unique_ptr<RawClient> b = speaker(0x202);
    std::vector<std::string> replayed;
    for (const char* vocab : {"dogits", "digits", "nothing"}) {
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, vocab)
            .text(SmDefineGrammar::GRAMMAR, dir_.file("none.gpk"))
            .number(SmDefineGrammar::OPTIONS, 0);
        ASSERT_TRUE(RecoServerTest::ask(*b, std::move(define), SM_DEFINE_GRAMMAR_REPLY));
        ASSERT_TRUE(b->request(SM_MIC_ON));
        std::string got;
        for (const Message& message : untilMicState(*b, 1))
            if (message->type == SM_RECOGNIZED_PHRASE)
                got = text(message.get(), SmRecognizedPhrase::VOCAB);
        replayed.push_back(got);
    }
    EXPECT_EQ(replayed, (std::vector<std::string>{"dogits", "digits", ""}));
}

TEST_F(ResultServerTest, AClientInResultMode1GetsEveryResultAsAnEvent)
{
    bridgeScript(std::string(kThreeWords) + "result_type 2\n");
    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    reco_test::InitRequest request = fileAudio();
    request.result_mode = 1;
    ASSERT_EQ(initRecognizer(*a, request), 0);
    ASSERT_TRUE(a->request(SM_MIC_ON));
    std::vector<Message> skipped;
    Message completed = receiveType(*a, SM_UTTERANCE_COMPLETED, &skipped);
    ASSERT_TRUE(completed);
    std::vector<int> seen = types(skipped);
    ASSERT_EQ(seen, (std::vector<int>{SM_MIC_ON_REPLY, SM_RECOGNIZED_EVENT}));
    const _SPCH_MSG* event = skipped[1].get();
    EXPECT_EQ(spch_body_int32(event, SmRecognizedEvent::PHRASE_COUNT), 1);
    EXPECT_EQ(spch_body_int32(event, SmRecognizedEvent::WORD_COUNT), 3);
    std::string out = reply_test::decode(bytes(skipped[1]), "eventwords:76:3 ints:72:2");
    EXPECT_EQ(out.find("error="), std::string::npos) << out;
    EXPECT_NE(out.find("eventwords:76[1].spelling=two\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ints:72=0 3\n"), std::string::npos) << out;
}

}  // namespace
