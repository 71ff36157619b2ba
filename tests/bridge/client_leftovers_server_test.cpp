// What a client leaves in the running engine, checked over the whole
// engine at once: clients driven from a fixed seed attach, make a random
// sequence of valid requests that change the engine's state (settings,
// notifications, focus, save flags, log levels, grammars, the microphone,
// their recognition itself) and leave in one of the ways a client leaves.
// After each, a fresh client must find the engine as a fresh client of a
// fresh engine found it: every setting it can query the same, no user
// lock left, and its recognition of a recording the same.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio_files.h"
#include "request_builder.h"
#include "smlayout.h"
#include "tone_server_fixture.h"

namespace {
namespace leftovers {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

// A small generator of its own, so that a seed gives the same sequence on
// every standard library.
class Seeded {
public:
    explicit Seeded(uint32_t seed) : state_(seed) {}
    int below(int bound)
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<int>((state_ >> 8) % static_cast<uint32_t>(bound));
    }

private:
    uint32_t state_;
};

// How a client leaves.
enum Leaving { kDetach, kTerminateAndStay, kCutMidMessage, kKilled, kLeavingKinds };
const char* const kLeavingNames[kLeavingKinds] = {"detached", "terminated and stayed",
                                                  "connection cut mid-message", "killed"};

// A setting a client may set, with values it may give.
struct Setting {
    int item;
    std::vector<int32_t> values;
};

// The items a client sets; the call and logging ids, the delay of the
// engine's exit, the engine log's file and the audio library's own
// settings are the engine's, not a client's, and stay as they are set.
const Setting kSettings[] = {
    {SM_SAVE_AUDIO, {0, 1, 4, 8}},
    {SM_REJECTION_THRESHOLD, {0, 30, 90}},
    {SM_NOTIFY_AUDIO_LEVEL, {0, 1}},
    {SM_NOTIFY_COMMAND_WORD, {0, 1}},
    {SM_NOTIFY_MIC_STATE, {0, 1}},
    {SM_NOTIFY_FOCUS_STATE, {0, 1}},
    {SM_NOTIFY_ENGINE_STATE, {0, 1}},
    {SM_NOTIFY_AUDIO_ECHO, {0, 1}},
    {SM_NOTIFY_PHONETICS, {0, 1}},
    {SM_ENABLE_EXCLUSIVE_VOCABS, {0, 1}},
    {SM_REDUCED_CPU_MODE, {0, 1}},
    {SM_SAVE_ALL, {0, 1}},
    {SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT, {100, 900}},
    {SM_COMMAND_PHRASE_TIMEOUT, {200, 1500}},
    {SM_OPTIMIZE_PERFORMANCE, {0, 1}},
    {SM_TEXT_PHRASE_TIMEOUT, {300, 2000}},
    {SM_PHRASE_ALTERNATIVES, {1, 3}},
    {SM_SILENCE_DETECTION, {0, 1}},
    {SM_ALLOW_AUTO_ADDWORD, {0, 1}},
    {SM_DYNAMIC_ADAPTATION, {0, 1}},
    {SM_RECO_PHONETIC_PRONUNCIATIONS, {0, 1}},
    {SM_SCORE_TO_RETURN, {0, 1, 2}},
    {SM_BACKGROUND_NOISE_REJECTION, {0, 50, 100}},
    {SM_SPEEDVSACCURACY, {0, 40, 100}},
    {SM_ENGINE_LOG_TYPE, {0, 1, 0x3f}},
    {SM_ENGINE_LOG_LEVEL, {0, 2}},
    {SM_ITEM_TRACER_LEVEL, {0, 3}},
    {SM_ITEM_API_LOG_LEVEL, {0, 1, 2}},
};

// The items a fresh client queries.  The connection id is each
// connection's own and the timing report the last utterance's: they are
// left out.
const int kQueried[] = {SM_SAVE_AUDIO,
                        SM_AUDIO_INPUT_MODE,
                        SM_AUDIO_INPUT_GAIN,
                        SM_AUDIO_OUTPUT_MODE,
                        SM_AUDIO_OUTPUT_GAIN,
                        SM_PM_ENABLE,
                        SM_AUDIO_DEVICE,
                        SM_ITEM_AUDIO_DEVICES,
                        SM_ITEM_AUDIO_CONFIG,
                        SM_REJECTION_THRESHOLD,
                        SM_NOTIFY_AUDIO_LEVEL,
                        SM_NOTIFY_COMMAND_WORD,
                        SM_NOTIFY_MIC_STATE,
                        SM_NOTIFY_FOCUS_STATE,
                        SM_NOTIFY_ENGINE_STATE,
                        SM_NOTIFY_AUDIO_ECHO,
                        SM_NOTIFY_PHONETICS,
                        SM_ENABLE_EXCLUSIVE_VOCABS,
                        SM_REDUCED_CPU_MODE,
                        SM_SAVE_ALL,
                        SM_IMMEDIATE_FIRMUP_MODE,
                        SM_UNAMBIGUOUS_COMMAND_PHRASE_TIMEOUT,
                        SM_COMMAND_PHRASE_TIMEOUT,
                        SM_OPTIMIZE_PERFORMANCE,
                        SM_TEXT_PHRASE_TIMEOUT,
                        SM_PHRASE_ALTERNATIVES,
                        SM_SILENCE_DETECTION,
                        SM_DELAY_EXIT,
                        SM_ALLOW_AUTO_ADDWORD,
                        SM_DYNAMIC_ADAPTATION,
                        SM_RECO_PHONETIC_PRONUNCIATIONS,
                        SM_SCORE_TO_RETURN,
                        SM_FAVOUR_COMPLETE_PATH,
                        SM_BACKGROUND_NOISE_REJECTION,
                        SM_SPEEDVSACCURACY,
                        SM_ENGINE_LOG_TYPE,
                        SM_ENGINE_LOG_LEVEL,
                        SM_ITEM_TRACER_LEVEL,
                        SM_ITEM_API_LOG_LEVEL};
// The audio source's file, which the audio library keeps across its
// clients, is left out too.
const int kQueriedBinary[] = {SM_MNR_VALUE,        SM_AUDIO_SINK,          SM_SIGNAL_NOISE,
                              SM_VERSION_VALUE,    SM_AUDVID_SOURCE,       SM_AUDVID_DUMPPATH,
                              SM_VISUAL_FE_CONFIG, SM_AUDIT_DATA_DIRECTORY};

// The lines of `found` that differ from `fresh`, each with the fresh one.
std::string differences(const std::string& fresh, const std::string& found)
{
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    const std::vector<std::string> a = lines(fresh), b = lines(found);
    std::string out;
    for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
        const std::string x = k < a.size() ? a[k] : "(none)";
        const std::string y = k < b.size() ? b[k] : "(none)";
        if (x != y) out += "  fresh: " + x + "\n  found: " + y + "\n";
    }
    return out;
}

class ClientLeftoversTest : public kado_test::ToneServerTest {
public:
    ClientLeftoversTest() : ToneServerTest("audfile.so") {}

protected:
    // The tone tree with a second user, u4 (enrollment e4), and a
    // recording of one word, listed again and again.
    void trees(const kado_test::ToneFixture& tone, int word)
    {
        grammar_ = toneTreeAndGrammar(tone);
        sequence_ = dir_.file("sequence.gpk");
        kado_test::write_file(sequence_, tone.sequence);
        tree_->user("u4", "User:\n\tName = Uma\nDefaults:\n\tDefault_Enrollid = e4\n");
        tree_->enrollment("u4", "e4",
                          "Enroll:\n\tLanguage = " + std::string(kado_tools::kToneLanguageName) +
                              "\n\tSample_Rate = 8000\n");
        kado_tools::ToneConditions conditions;
        wav("w.wav", kado_tools::GenerateToneUtterance(tone.language, {word}, conditions, 500));
        std::string list;
        for (int k = 0; k < 400; ++k)
            list += "w.wav\n";
        kado_test::write_file(root_ + "/list.txt", list);
    }

    reco_test::InitRequest init(const std::string& user, int navigator = 0) const
    {
        reco_test::InitRequest request;
        request.user = user;
        request.enrollment = user == "u4" ? "e4" : "e3";
        request.task = "tt";
        request.language = kado_tools::kToneLanguageName;
        request.audio = kAudio;
        request.navigator = navigator;
        return request;
    }

    // What a client finds: the answer to every query, before and after its
    // recognition starts, the user locks, and what it recognises.
    // With `numbered_on`, the utterance's number is left out (the
    // recognition another client keeps open numbers its utterances on).
    std::string snapshot(int32_t appid, bool numbered_on = false)
    {
        std::ostringstream out;
        out << "locks: u3 " << userLocked("u3");
        if (!numbered_on) out << ", u4 " << userLocked("u4");
        out << "\n";
        std::unique_ptr<RawClient> c = client(appid);
        queries(*c, "attached", out);
        // The fresh client asks to be the navigator too: no navigator is
        // left of a client that went.
        int rc = initRecognizer(*c, init("u3", 1));
        out << "recognition started: " << rc << "\n";
        queries(*c, "recognising", out);
        vocabularies(*c, out);
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, "isolated")
            .text(SmDefineGrammar::GRAMMAR, grammar_)
            .number(SmDefineGrammar::OPTIONS, 0);
        Message defined = ask(*c, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        out << "defined: " << (defined ? defined->rc : -1) << "\n";
        out << "enabled: " << vocab(*c, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "isolated") << "\n";
        out << "heard:";
        for (const std::string& word : heardWords(*c))
            out << " " << (numbered_on && word[0] == '#' ? std::string("#") : word);
        out << "\n";
        queries(*c, "after the utterance", out);
        vocabularies(*c, out);
        detachClient(*c);
        return out.str();
    }

    void queries(RawClient& c, const char* when, std::ostringstream& out)
    {
        for (int item : kQueried) {
            Message reply;
            if (c.request(SM_QUERY, item, 0)) reply = receiveType(c, SM_QUERY_REPLY);
            out << when << " item " << item << ": ";
            if (reply)
                out << reply->rc << " " << spch_body_int32(reply.get(), SmQueryReply::VALUE);
            else
                out << "no reply";
            out << "\n";
        }
        for (int item : kQueriedBinary) {
            // The engine's state before the client's first utterance is the
            // state of the client whose utterance made it, which no other
            // client is handed: only the client's own is compared.
            if (item == SM_MNR_VALUE && std::string(when) != "after the utterance") continue;
            std::pair<int, std::string> answer =
                binary(c, SM_QUERY_BINARY, SM_QUERY_BINARY_REPLY, item, "");
            out << when << " binary item " << item << ": " << answer.first << " '" << answer.second
                << "'\n";
        }
    }

    // The vocabularies the client finds defined and enabled.
    static void vocabularies(RawClient& c, std::ostringstream& out)
    {
        for (int type : {SM_QUERY_VOCABS, SM_QUERY_ENABLED_VOCABS}) {
            Message reply;
            if (c.request(type))
                reply = receiveType(c, type == SM_QUERY_VOCABS ? SM_QUERY_VOCABS_REPLY
                                                               : SM_QUERY_ENABLED_VOCABS_REPLY);
            out << (type == SM_QUERY_VOCABS ? "defined:" : "enabled:");
            int count = 0;
            const char** names = nullptr;
            if (!reply)
                out << " no reply";
            else if (reply->rc != 0 || SmGetVocabList(reply.get(), &count, &names) != 0)
                out << " code " << reply->rc;
            else
                for (int k = 0; k < count; ++k)
                    out << " " << (names[k] ? names[k] : "(null)");
            out << "\n";
        }
    }

    // The utterance number and the words of one utterance, the
    // microphone's state notified to the client for it.
    static std::vector<std::string> heardWords(RawClient& c)
    {
        c.request(SM_SET, SM_NOTIFY_MIC_STATE, 1);
        if (!receiveType(c, SM_SET_REPLY)) return {"(no answer to the notification)"};
        // The registration is answered with the microphone's state.
        if (!receiveType(c, SM_MIC_STATE, nullptr, 5000)) return {"(no microphone state)"};
        return utterance(c, 10000, true);
    }

    // The client detaches; whatever the engine sent it before is read
    // away until the engine closes the connection.
    static void leaveNow(RawClient& c)
    {
        ASSERT_TRUE(c.request(SM_CLIENT_DETACH));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (c.receive(1000))
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection stays open";
        EXPECT_TRUE(c.closed_by_server(1000));
    }

    static Message sent(RawClient& c, const kado_test::RequestBuilder& request, int reply_type)
    {
        if (!c.send_bytes(request.bytes(c.appid(), c.handle()))) return nullptr;
        return receiveType(c, reply_type);
    }

    static int vocab(RawClient& c, int type, int reply_type, const std::string& name)
    {
        Request request(type);
        request.text(SmEnableVocab::VOCAB, name);
        Message reply = ask(c, std::move(request), reply_type);
        return reply ? reply->rc : -1;
    }

    // One random valid request of a client; what it was, for the trace.
    std::string randomRequest(RawClient& c, Seeded& seeded)
    {
        switch (seeded.below(15)) {
            case 0:
            case 1:
            case 2: {
                const Setting& setting =
                    kSettings[seeded.below(static_cast<int>(std::size(kSettings)))];
                int32_t value =
                    setting.values[static_cast<size_t>(seeded.below(int(setting.values.size())))];
                c.request(SM_SET, setting.item, value);
                Message reply = receiveType(c, SM_SET_REPLY);
                return "set " + std::to_string(setting.item) + "=" + std::to_string(value) + ": " +
                       (reply ? std::to_string(reply->rc) : "no reply");
            }
            case 3: {
                const char* user = seeded.below(2) ? "u4" : "u3";
                int navigator = seeded.below(3) == 0;
                int rc = initRecognizer(c, init(user, navigator));
                // A refused initialisation leaves the client able only to
                // leave: the engine answers nothing else of it.
                if (rc != 0) refused_ = true;
                return std::string("start recognition ") + user + (navigator ? " navigator" : "") +
                       ": " + std::to_string(rc);
            }
            case 4: {
                const bool same = seeded.below(2);
                const std::string name = same ? "isolated" : "other";
                Request define(SM_DEFINE_GRAMMAR);
                define.text(SmDefineGrammar::VOCAB, name)
                    .text(SmDefineGrammar::GRAMMAR, seeded.below(2) ? sequence_ : grammar_)
                    .number(SmDefineGrammar::OPTIONS, 0);
                Message defined = ask(c, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
                int enabled = vocab(c, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, name);
                return "define and enable " + name + ": " +
                       (defined ? std::to_string(defined->rc) : "no reply") + " " +
                       std::to_string(enabled);
            }
            case 5: {
                const std::string name = seeded.below(2) ? "isolated" : "other";
                const bool undefine = seeded.below(2);
                int rc = undefine ? vocab(c, SM_UNDEFINE_VOCAB, SM_UNDEFINE_VOCAB_REPLY, name)
                                  : vocab(c, SM_DISABLE_VOCAB, SM_DISABLE_VOCAB_REPLY, name);
                return std::string(undefine ? "undefine " : "disable ") + name + ": " +
                       std::to_string(rc);
            }
            case 6: {
                std::string heard;
                for (const std::string& word : heardWords(c))
                    heard += " " + word;
                return "utterance:" + heard;
            }
            case 7: {
                // The microphone on, left on.
                c.request(SM_MIC_ON);
                Message reply = receiveType(c, SM_MIC_ON_REPLY);
                return "microphone on: " + (reply ? std::to_string(reply->rc) : "no reply");
            }
            case 8: {
                Request number(SM_SET_UTTERANCE_NUMBER);
                const int32_t uttno = 100 + seeded.below(50);
                number.number(SmSetUtteranceNumber::UTTNO, uttno);
                Message reply = ask(c, std::move(number), SM_SET_UTTERANCE_NUMBER_REPLY);
                return "utterance number " + std::to_string(uttno) + ": " +
                       (reply ? std::to_string(reply->rc) : "no reply");
            }
            case 9: {
                std::pair<int, std::string> reply =
                    binary(c, SM_SET_BINARY, SM_SET_BINARY_REPLY, SM_AUDIT_DATA_DIRECTORY, "audit");
                return "audit directory: " + std::to_string(reply.first);
            }
            case 10: {
                kado_test::RequestBuilder set(SM_SET_VOCABS);
                set.set16(SmSetVocabs::VOCAB_COUNT, 2);
                set.set32(SmSetVocabs::VOCABS, set.table({"other", "isolated"}));
                set.set32(SmSetVocabs::PERCENTAGES, set.shorts({100, 40}));
                Message reply = sent(c, set, SM_SET_VOCABS_REPLY);
                return "set vocabularies: " + (reply ? std::to_string(reply->rc) : "no reply");
            }
            case 11: {
                const std::string name = seeded.below(2) ? "isolated" : "other";
                kado_test::RequestBuilder params(SM_SET_VOCAB_PARAMS);
                params.set32(SmSetVocabParams::VOCAB, params.text(name));
                params.set32(SmSetVocabParams::PARAMS, params.text("Parm=context+w1+w2,x"));
                Message reply = sent(c, params, SM_SET_VOCAB_PARAMS_REPLY);
                return "vocabulary parameters of " + name + ": " +
                       (reply ? std::to_string(reply->rc) : "no reply");
            }
            case 12: {
                const bool other = seeded.below(2);
                Request load(SM_LOAD_LANGUAGE);
                load.text(SmLoadLanguage::USER_ID, other ? "u4" : "u3")
                    .text(SmLoadLanguage::ENROLLID, other ? "e4" : "e3")
                    .text(SmLoadLanguage::TASK, "tt")
                    .text(SmLoadLanguage::LANGUAGE, kado_tools::kToneLanguageName);
                Message reply = ask(c, std::move(load), SM_LOAD_LANGUAGE_REPLY);
                return std::string("load language ") + (other ? "u4" : "u3") + ": " +
                       (reply ? std::to_string(reply->rc) : "no reply");
            }
            case 13: {
                Request event(SM_EVENT_NOTIFY);
                event.number(SmEventNotify::EVENT_ID, 7).number(SmEventNotify::FLAGS, 0);
                Message reply = ask(c, std::move(event), SM_EVENT_NOTIFY_REPLY);
                return "event: " + (reply ? std::to_string(reply->rc) : "no reply");
            }
            default: {
                Message reply;
                if (c.request(SM_TERMINATE_RECOGNIZER))
                    reply = receiveType(c, SM_TERMINATE_RECOGNIZER_REPLY);
                return "terminate recognition: " + (reply ? std::to_string(reply->rc) : "no reply");
            }
        }
    }

    static constexpr const char* kAudio = "pcm;audfile.so;;playlist=list.txt,pace=fast,pad_ms=300";
    void clientsComeAndGo(const kado_test::ToneFixture& tone, RawClient* bystander);

    std::string grammar_, sequence_;
    bool refused_ = false;
};

// The clients one after another (beside `bystander`, when given, which
// recognises as user u4 throughout), each compared after it went.
void ClientLeftoversTest::clientsComeAndGo(const kado_test::ToneFixture& tone, RawClient* bystander)
{
    const int words = static_cast<int>(tone.language.words.size());
    const std::string fresh = snapshot(0x700, bystander != nullptr);
    ASSERT_NE(fresh.find("heard: #" + std::string(bystander ? " " : "1 ") +
                         tone.language.words[3 % words].spelling + "\n"),
              std::string::npos)
        << fresh << records();
    std::ostringstream seen;
    if (bystander) queries(*bystander, "bystander", seen);
    const std::string bystanderSaw = seen.str();

    Seeded seeded(20261217u);
    const int kClients = 24;
    for (int k = 0; k < kClients; ++k) {
        const Leaving leaving = static_cast<Leaving>(k % kLeavingKinds);
        std::ostringstream what;
        what << "client " << k << " (" << kLeavingNames[leaving] << "):";
        std::unique_ptr<RawClient> c = client(0x710 + k);
        // Most clients recognise; some stay attached only, some open the
        // user database.
        const int kind = seeded.below(6);
        int rc = 0;
        if (kind == 0) {
            what << " attached only;";
        } else if (kind == 1) {
            Request database(SM_INIT_DATABASE);
            database.text(SmInitDatabase::USER_ID, seeded.below(2) && !bystander ? "u4" : "u3");
            Message reply = ask(*c, std::move(database), SM_INIT_DATABASE_REPLY);
            rc = reply ? reply->rc : -1;
            what << " database: " << rc << ";";
        } else {
            // The bystander holds user u4's lock.
            const char* user = seeded.below(2) && !bystander ? "u4" : "u3";
            const int navigator = seeded.below(4) == 0;
            rc = initRecognizer(*c, init(user, navigator));
            what << " start recognition " << user << (navigator ? " navigator" : "") << ": " << rc
                 << ";";
        }
        refused_ = rc != 0;
        const int requests = 4 + seeded.below(8);
        for (int r = 0; r < requests && !refused_; ++r)
            what << " " << randomRequest(*c, seeded) << ";";
        std::unique_ptr<RawClient> staying;
        switch (leaving) {
            case kDetach:
                leaveNow(*c);
                break;
            case kTerminateAndStay: {
                // A client whose initialisation was refused can only go.
                if (refused_) {
                    leaveNow(*c);
                    break;
                }
                Message reply;
                if (c->request(SM_TERMINATE_RECOGNIZER))
                    reply = receiveType(*c, SM_TERMINATE_RECOGNIZER_REPLY);
                ASSERT_TRUE(reply) << what.str();
                staying = std::move(c);
                break;
            }
            case kCutMidMessage: {
                const std::string bytes = RawClient::request_bytes(SM_SET, c->appid(), c->handle(),
                                                                   SM_REJECTION_THRESHOLD, 10);
                c->send_bytes(bytes.substr(0, 60));
                c->close_now();
                break;
            }
            default: {
                // A killed client's connection is reset.
                struct linger reset = {1, 0};
                setsockopt(c->socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                c->close_now();
                break;
            }
        }
        c.reset();
        auto unlocked = [&] { return !userLocked("u3") && (bystander || !userLocked("u4")); };
        SCOPED_TRACE(what.str());
        if (staying) {
            // A client that stays attached, its recognition ended, keeps its
            // recognizer, its grammars and its user lock until it goes: the
            // engine is compared once it has gone too.
            leaveNow(*staying);
        }
        // The user locks of a client that went are released.
        ASSERT_TRUE(eventually(unlocked)) << records();
        EXPECT_EQ(differences(fresh, snapshot(0x780 + k, bystander != nullptr)), "");
        if (bystander) {
            std::ostringstream now;
            queries(*bystander, "bystander", now);
            EXPECT_EQ(differences(bystanderSaw, now.str()), "");
        }
    }
}

TEST_F(ClientLeftoversTest, AFreshClientFindsTheEngineAsAFreshEngineWhateverTheClientBeforeDid)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    trees(tone, 3 % static_cast<int>(tone.language.words.size()));
    startEngine();
    clientsComeAndGo(tone, nullptr);
}

// Beside a client that recognises throughout (and so keeps the recognition
// open), what the clients that went set ends with them all the same, and
// the staying client's own settings are untouched, its grammar enabled as it
// left it (every client finds it defined and enabled, as the fresh one did).
// The utterances are numbered on through the recognition.
TEST_F(ClientLeftoversTest, WhatAClientSetEndsWithItBesideAClientThatStays)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    trees(tone, 3 % static_cast<int>(tone.language.words.size()));
    startEngine();
    std::unique_ptr<RawClient> bystander = client(0x6ff);
    ASSERT_EQ(initRecognizer(*bystander, init("u4")), 0) << records();
    Request define(SM_DEFINE_GRAMMAR);
    define.text(SmDefineGrammar::VOCAB, "kept")
        .text(SmDefineGrammar::GRAMMAR, grammar_)
        .number(SmDefineGrammar::OPTIONS, 0);
    Message defined = ask(*bystander, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
    ASSERT_TRUE(defined && defined->rc == 0) << records();
    ASSERT_EQ(vocab(*bystander, SM_ENABLE_VOCAB, SM_ENABLE_VOCAB_REPLY, "kept"), 0) << records();
    clientsComeAndGo(tone, bystander.get());
}

}  // namespace leftovers
}  // namespace
