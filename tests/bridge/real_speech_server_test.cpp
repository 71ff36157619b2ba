// The server on a real-speech run tree made by make_run_tree with its
// dictation part (task t1 over the grammar search's package, task t2 over
// the wrap package of both searches), the product's program asrengine
// reached over loopback TCP.
//
// The stack decoder: the demo client engine_client defines the public
// trigram's dictation vocabulary as an "slm_stack" grammar package and the
// cards grammar as an "fsg_stack" package and recognises a read sentence
// and a cards recording.  The words must be those of the engine's own run
// with the same packages and parameters (whether they are right is the
// stack decoder's matter).
//
// Conversations as a client application holds them, its messages read as
// they arrive: what the client receives of each utterance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../engine/reco_fixture.h"
#include "audio_files.h"
#include "build_tree.h"
#include "engine_driver.h"
#include "front_end.h"
#include "front_end_kado.h"
#include "object_factory_kado.h"
#include "packagemngr_kado.h"
#include "pcm_connector2_kado.h"
#include "real_speech.h"
#include "real_speech_dictation.h"
#include "real_speech_server.h"
#include "real_speech_stack.h"
#include "run_program.h"
#include "server_program.h"
#include "smlayout.h"
#include "smmsgcnv.h"
#include "speech_set.h"
#include "task_kado.h"
#include "test_util.h"
#include "tone_language.h"

namespace {
namespace real_speech_server_test {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string BaseName(std::string const& path) { return path.substr(path.rfind('/') + 1); }

// The tree, the two recordings and the engine's own run of them, made once
// a process.
struct World {
    std::string skip, error;
    std::string folder, tree;
    kado_tools::Recording cards;         // the cards recording with the most words
    kado_tools::Recording shortCards;    // the cards recording with the fewest words
    kado_tools::Recording goforward;     // the go-forward recording
    kado_tools::DictationFile sentence;  // the shortest read sentence
    std::vector<std::string> direct[2];  // words: cards, then the sentence
    double convert_seconds = 0, tree_seconds = 0, direct_seconds = 0;
};

World& TheWorld()
{
    static World* made = [] {
        auto* w = new World;
        std::string const model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
        w->skip = kado_tools::MissingDictationFiles(model, data);
        if (!w->skip.empty()) {
            return w;
        }
        if (kado_test::sample_size(1, 0) == 0) {
            w->skip =
                "the trigram's conversion takes minutes under the sanitizers: the plain build "
                "runs this test";
            return w;
        }
        kado_tools::ToneToolLogger();
        w->folder = kado_test::binary_path("tests/real_speech_server");
        std::string const dictation = w->folder + "/dictation";
        std::string const conversion = w->folder + "/model";
        w->tree = w->folder + "/tree";
        std::string output;
        kado_tools::RunProgramCollect({"rm", "-rf", w->tree, conversion}, true, output, w->error);
        for (std::string const& dir : {w->folder, dictation, conversion})
            mkdir(dir.c_str(), 0775);

        // The dictation's files are converted once a build (PrepareDictation
        // keeps them under a key); the grammar search's package of t1 each run.
        auto start = std::chrono::steady_clock::now();
        kado_tools::DictationBuild build;
        if (!kado_tools::PrepareDictation(model, data, dictation, build, w->error)) return w;
        std::string const tools = kado_test::binary_path("tools/");
        int status = kado_tools::RunProgram({tools + "real_speech_convert", conversion},
                                            w->folder + "/convert.errors", w->error,
                                            kado_test::kConversionDeadline);
        if (status != 0) {
            if (status > 0)
                w->error =
                    "the converter failed: " + kado_test::read_file(w->folder + "/convert.errors");
            return w;
        }
        w->convert_seconds = Seconds(start);
        if (build.converted)
            std::printf("converted: package %.1f s, store %.1f s, vocabulary %.1f s\n",
                        build.package_seconds, build.store_seconds, build.vocabulary_seconds);

        start = std::chrono::steady_clock::now();
        status =
            kado_tools::RunProgramCollect({tools + "make_run_tree", "--out", w->tree, "--package",
                                           conversion, "--dictation", dictation, "--autokill", "2"},
                                          true, output, w->error);
        if (status != 0) {
            if (status > 0) w->error = "make_run_tree failed: " + output;
            return w;
        }
        w->tree_seconds = Seconds(start);

        std::vector<kado_tools::Recording> recordings;
        std::vector<kado_tools::DictationFile> sentences;
        if (!kado_tools::ListRecordings(data, recordings, w->error) ||
            !kado_tools::ListLibriVox(data, sentences, w->error))
            return w;
        for (kado_tools::Recording const& r : recordings) {
            if (r.grammar == kado_tools::SpeechGrammar::kGoForward) w->goforward = r;
            if (r.grammar != kado_tools::SpeechGrammar::kCards) continue;
            if (r.reference.size() > w->cards.reference.size()) w->cards = r;
            if (w->shortCards.reference.empty() ||
                r.reference.size() < w->shortCards.reference.size())
                w->shortCards = r;
        }
        w->sentence = *std::min_element(
            sentences.begin(), sentences.end(),
            [](kado_tools::DictationFile const& a, kado_tools::DictationFile const& b) {
                return a.seconds < b.seconds;
            });

        // The engine's own run, in the order the client has them recognised.
        start = std::chrono::steady_clock::now();
        std::vector<std::vector<std::string>> words;
        if (!kado_tools::DirectStackRun(model, data, dictation, {w->sentence.path}, {w->cards.path},
                                        words, w->error))
            return w;
        if (words.size() != 2) {
            w->error = "the direct run gave " + std::to_string(words.size()) + " results";
            return w;
        }
        w->direct[0] = words[0];
        w->direct[1] = words[1];
        w->direct_seconds = Seconds(start);
        return w;
    }();
    return *made;
}

// The words of each recording the client printed ("heard:" lines), in
// order.
std::vector<std::vector<std::string>> HeardWords(std::string const& output)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        size_t const at = line.find("heard:");
        if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
        std::istringstream words(line.substr(at + 6));
        out.emplace_back();
        for (std::string word; words >> word;)
            out.back().push_back(word);
    }
    return out;
}

TEST(RealSpeechServer, StackGrammarPackagesGiveTheDirectRunsWordsOverTcp)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    auto const start = std::chrono::steady_clock::now();

    // The client's list: the read sentence with the dictation vocabulary,
    // then the cards recording with the cards grammar.
    std::string const grammars = w.tree + "/grammars/";
    std::string const list = w.tree + "/audio/server_test.txt";
    kado_test::write_file(
        list, "#dictation " + grammars + kado_tools::kDictationServerGrammar + "\n#ref " +
                  kado_tools::JoinWords(w.sentence.reference) + "\n" + BaseName(w.sentence.path) +
                  "\n#grammar " + grammars + kado_tools::kCardsStackServerGrammar + "\n#ref " +
                  kado_tools::JoinWords(w.cards.reference) + "\n" + BaseName(w.cards.path) + "\n");

    kado_test::Server server(w.tree);
    ASSERT_GT(server.pid(), 0);
    std::string const address = kado_test::ServerAddress(server, w.tree + "/rw/temp");
    ASSERT_NE(address, "") << kado_test::read_file(w.tree + "/rw/stderr.txt");
    std::string output, error;
    int const status =
        kado_tools::RunProgramCollect({kado_test::binary_path("tools/engine_client"), "-t", "t2",
                                       "-p", "fast", "-w", "120", address, list},
                                      true, output, error);
    double const served = Seconds(start);
    std::printf("%s", output.c_str());
    ASSERT_EQ(status, 0) << error;

    std::vector<std::vector<std::string>> const heard = HeardWords(output);
    ASSERT_EQ(heard.size(), 2u);
    char const* const names[2] = {"read sentence", "cards recording"};
    std::string const files[2] = {w.sentence.name, w.cards.name};
    for (int k = 0; k < 2; ++k) {
        std::printf("%s %s: direct run \"%s\", through the server \"%s\"%s\n", names[k],
                    files[k].c_str(), kado_tools::JoinWords(w.direct[k]).c_str(),
                    kado_tools::JoinWords(heard[size_t(k)]).c_str(),
                    heard[size_t(k)] == w.direct[k] ? ", the same" : "");
        EXPECT_EQ(heard[size_t(k)], w.direct[k]) << names[k] << " " << files[k];
    }
    // The client undefined both and detached: the server ends on its own.
    EXPECT_EQ(server.wait(30000), 0) << kado_test::read_file(w.tree + "/rw/stderr.txt");
    std::printf(
        "times: the dictation's files and the grammar search's package %.1f s, the run tree "
        "%.1f s, the direct run %.1f s, through the server %.1f s\n",
        w.convert_seconds, w.tree_seconds, w.direct_seconds, served);
}

// ---- A conversation as a client application holds it: the client side's
// messages read as they arrive over TCP.

using reco_test::Message;
using reco_test::RawClient;
using reco_test::RecoServerTest;
using reco_test::Request;

// The setting items of SM_SET the conversations use.
const int32_t kMicStateItem = 14;
const int32_t kEngineStateItem = 16;
const int32_t kNbestItem = 40;
// The engine states of the start and end of speech.
const int kSpeechStarted = 13;
const int kSpeechEnded = 14;

// Whether a client may be shown this spelling as a word: never silence,
// garbage, sentence or boundary marks, however a grammar spells them.
bool Spoken(std::string const& word)
{
    if (word.empty() || word == "sil") return false;
    for (char const* mark : {"<", "(", "~", "$", "BOUNDARY_WORD", "_FINAL_"})
        if (word.find(mark) != std::string::npos) return false;
    return true;
}

// One phrase of a result as the client read it.
struct HeardPhrase {
    std::vector<std::string> words;
    std::vector<uint32_t> starts, ends;
    int score = 0;
    bool operator==(HeardPhrase const& o) const
    {
        return words == o.words && starts == o.starts && ends == o.ends && score == o.score;
    }
};

// What the client received between switching the microphone on and the
// microphone going off with the utterance completed.
struct HeardUtterance {
    int result_type = 0;  // SM_RECOGNIZED_PHRASE or SM_RECOGNIZED_EVENT
    int results = 0;
    int state = 0;                     // 53 accepted, 54 rejected
    std::vector<HeardPhrase> phrases;  // the best first, then the alternatives
    std::vector<int> engine_states;
    int completed = -1;
    std::vector<int> errors;  // the codes of the engine errors reported
    std::string types;        // every message type in order
};

void ReadPhrase(_SPCH_MSG* m, HeardUtterance& u)
{
    HeardPhrase best;
    int count = 0, times = 0;
    _SM_WORD* words = nullptr;
    uint32_t const* starts = nullptr;
    uint32_t const* ends = nullptr;
    short score = 0;
    SmGetFirmWords(m, &count, &words);
    SmGetWordTimes(m, &times, &starts, &ends);
    SmGetPhraseScore(m, &score);
    SmGetPhraseState(m, &u.state);
    best.score = score;
    for (int k = 0; k < count; ++k) {
        best.words.push_back(words[k].spelling ? words[k].spelling : "");
        best.starts.push_back(k < times ? starts[k] : 0);
        best.ends.push_back(k < times ? ends[k] : 0);
    }
    u.phrases.push_back(best);
    for (;;) {
        char const* vocab = nullptr;
        short alt_score = 0;
        int n = 0;
        _SM_WORD* alt = nullptr;
        _SM_ANNOTATION* annotations = nullptr;
        if (SmGetNextPhraseAlt(m, &vocab, &alt_score, &n, &alt, &starts, &ends, &annotations) !=
                0 ||
            !alt || n <= 0)
            break;
        HeardPhrase phrase;
        phrase.score = alt_score;
        for (int k = 0; k < n; ++k) {
            phrase.words.push_back(alt[k].spelling ? alt[k].spelling : "");
            phrase.starts.push_back(starts ? starts[k] : 0);
            phrase.ends.push_back(ends ? ends[k] : 0);
        }
        u.phrases.push_back(phrase);
    }
}

void ReadEvent(_SPCH_MSG* m, HeardUtterance& u)
{
    SmGetPhraseState(m, &u.state);
    for (;;) {
        int score = 0, count = 0;
        char const* vocab = nullptr;
        char const* second = nullptr;
        char const* third = nullptr;
        _SM_EVENT_WORD* words = nullptr;
        if (SmGetNextEventPhrase(m, &score, &vocab, &second, &third, &count, &words) != 0 ||
            !words || count <= 0)
            break;
        HeardPhrase phrase;
        phrase.score = static_cast<int16_t>(score);
        for (int k = 0; k < count; ++k) {
            phrase.words.push_back(words[k].spelling ? words[k].spelling : "");
            phrase.starts.push_back(words[k].start_time);
            phrase.ends.push_back(words[k].end_time);
        }
        u.phrases.push_back(phrase);
    }
}

// Reads until the microphone is off and the utterance completed.
HeardUtterance ReadUtterance(RawClient& client)
{
    HeardUtterance u;
    bool off = false;
    while (!(off && u.completed >= 0)) {
        Message message = client.receive(60000);
        if (!message) break;
        _SPCH_MSG* m = message.get();
        u.types += std::to_string(m->type) + " ";
        int value = 0;
        if (m->type == SM_RECOGNIZED_PHRASE || m->type == SM_RECOGNIZED_EVENT) {
            ++u.results;
            u.result_type = m->type;
            if (u.results == 1) (m->type == SM_RECOGNIZED_PHRASE ? ReadPhrase : ReadEvent)(m, u);
        } else if (m->type == SM_ENGINE_STATE && SmGetEngineState(m, &value) == 0) {
            if (value == kSpeechStarted || value == kSpeechEnded) u.engine_states.push_back(value);
        } else if (m->type == SM_REPORT_ENGINE_ERROR) {
            u.errors.push_back(m->rc);
        } else if (m->type == SM_UTTERANCE_COMPLETED && SmGetUtteranceNumber(m, &value) == 0) {
            u.completed = value;
        } else if (m->type == SM_MIC_STATE && SmGetMicState(m, &value) == 0 && value == 1) {
            off = true;
        }
    }
    return u;
}

// A client of the server on the tree.
class Talker {
public:
    Talker(std::string const& address, std::string const& run, int32_t appid) : client_(address)
    {
        server_test::AttachRequest attach;
        attach.appid = appid;
        attach.run = run;
        Message reply = client_.attach(attach);
        attached_ = reply && RawClient::accept_code(reply.get()) == 'Y';
    }
    bool attached() const { return attached_; }
    RawClient& client() { return client_; }

    // The reply's code of SM_INIT_RECOGNIZER; -1 without a reply.
    int init(reco_test::InitRequest const& request)
    {
        if (!client_.send_bytes(request.bytes(client_.appid(), client_.handle()))) return -1;
        Message reply =
            RecoServerTest::receiveType(client_, SM_INIT_RECOGNIZER_REPLY, nullptr, 60000);
        char const* folder = nullptr;
        if (reply && SmGetSessionId(reply.get(), &folder) == 0 && folder) folder_ = folder;
        return reply ? reply->rc : -1;
    }
    // The session's folder as the reply to the initialisation named it,
    // relative to the run directory.
    std::string const& folder() const { return folder_; }
    // SM_SET of an item; the reply's code.  A notification setting tells
    // its state at once: that message is read too.
    int set(int32_t item, int32_t value)
    {
        if (!client_.request(SM_SET, item, value)) return -1;
        std::vector<Message> skipped;
        Message reply = RecoServerTest::receiveType(client_, SM_SET_REPLY, &skipped);
        if (item == kMicStateItem) RecoServerTest::receiveType(client_, SM_MIC_STATE);
        return reply ? reply->rc : -1;
    }
    // SM_SET_BINARY of an item with a text: the reply's code.
    int setBinary(int32_t item, std::string const& text)
    {
        if (!client_.send_bytes(RecoServerTest::binaryRequest(client_, SM_SET_BINARY, item, text)))
            return -1;
        Message reply = RecoServerTest::receiveType(client_, SM_SET_BINARY_REPLY);
        return reply ? reply->rc : -1;
    }
    // SM_QUERY of an item: the reply's value (-1 without a reply).
    int query(int32_t item)
    {
        if (!client_.request(SM_QUERY, item, 0)) return -1;
        Message reply = RecoServerTest::receiveType(client_, SM_QUERY_REPLY);
        return reply ? spch_body_int32(reply.get(), SmQueryReply::VALUE) : -1;
    }
    int define(std::string const& vocab, std::string const& path, int32_t options = 0)
    {
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, vocab)
            .text(SmDefineGrammar::GRAMMAR, path)
            .number(SmDefineGrammar::OPTIONS, options);
        Message reply = RecoServerTest::ask(client_, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        return reply ? reply->rc : -1;
    }
    int enable(std::string const& vocab, bool on)
    {
        Request request(on ? SM_ENABLE_VOCAB : SM_DISABLE_VOCAB);
        request.text(SmEnableVocab::VOCAB, vocab);
        Message reply = RecoServerTest::ask(client_, std::move(request),
                                            on ? SM_ENABLE_VOCAB_REPLY : SM_DISABLE_VOCAB_REPLY);
        return reply ? reply->rc : -1;
    }
    int undefine(std::string const& vocab)
    {
        Request request(SM_UNDEFINE_VOCAB);
        request.text(SmEnableVocab::VOCAB, vocab);
        Message reply = RecoServerTest::ask(client_, std::move(request), SM_UNDEFINE_VOCAB_REPLY);
        return reply ? reply->rc : -1;
    }
    // Switches the microphone on: the reply's code.
    int micOn()
    {
        if (!client_.request(SM_MIC_ON)) return -1;
        Message reply = RecoServerTest::receiveType(client_, SM_MIC_ON_REPLY, &early_);
        return reply ? reply->rc : -1;
    }
    HeardUtterance utterance()
    {
        HeardUtterance u = ReadUtterance(client_);
        early_.clear();
        return u;
    }
    void detach()
    {
        Request request(SM_CLIENT_DETACH);
        client_.send_bytes(request.bytes(client_.appid(), client_.handle()));
        client_.closed_by_server(10000);
        client_.close_now();
    }

private:
    RawClient client_;
    bool attached_ = false;
    std::vector<Message> early_;
    std::string folder_;
};

reco_test::InitRequest Init(std::string const& playlist, std::string const& task = "t1",
                            std::string const& pace = "fast")
{
    reco_test::InitRequest init;
    init.language = kado_tools::kRealLanguage;
    init.task = task;
    init.audio = "pcm;audlinux.so;;playlist=" + playlist + ",pace=" + pace;
    return init;
}

std::string Joined(HeardPhrase const& phrase) { return kado_tools::JoinWords(phrase.words); }

// Every word of every phrase is spoken.
void ExpectSpokenOnly(HeardUtterance const& u, std::string const& what)
{
    for (HeardPhrase const& phrase : u.phrases)
        for (std::string const& word : phrase.words)
            EXPECT_TRUE(Spoken(word))
                << what << ": \"" << word << "\" in \"" << Joined(phrase) << "\"";
}

// User u2 of the tree, with an enrollment e1 of the real language.
void AddSecondUser(World& w)
{
    std::string const users = w.tree + "/rw/users/";
    mkdir((users + "u2").c_str(), 0775);
    kado_test::write_file(users + "u2/u2.uid", "User:\n\tName = u2\n");
    kado_test::write_file(users + "u2/e1.eid",
                          "Enroll:\n\tLanguage = " + std::string(kado_tools::kRealLanguage) +
                              "\n\tSample_Rate = 16000\n");
}

// The server on the tree and its address; empty when it did not come up.
std::string StartServer(World& w, std::unique_ptr<kado_test::Server>& server)
{
    server.reset(new kado_test::Server(w.tree));
    if (server->pid() <= 0) return "";
    return kado_test::ServerAddress(*server, w.tree + "/rw/temp");
}

TEST(RealSpeechServer, GrammarPhrasesInBothResultModesWithTheStartAndEndOfSpeech)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    std::string const run = w.tree + "/rw/temp";
    std::string const grammars = w.tree + "/grammars/";
    kado_test::write_file(w.tree + "/audio/conversation.txt",
                          BaseName(w.cards.path) + "\n" + BaseName(w.goforward.path) + "\n");

    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    HeardUtterance heard[2];
    {
        Talker a(address, run, 0x301);
        ASSERT_TRUE(a.attached());
        ASSERT_EQ(a.init(Init("conversation.txt")), 0);
        ASSERT_EQ(a.set(kMicStateItem, 1), 0);
        ASSERT_EQ(a.set(kEngineStateItem, 1), 0);
        ASSERT_EQ(a.set(kNbestItem, 5), 0);
        ASSERT_EQ(a.define("cards", grammars + "cards.gpk"), 0);
        ASSERT_EQ(a.define("goforward", grammars + "goforward.gpk"), 0);
        std::string const vocab[2] = {"cards", "goforward"};
        for (int k = 0; k < 2; ++k) {
            if (k > 0) {
                ASSERT_EQ(a.enable(vocab[k - 1], false), 0);
            }
            ASSERT_EQ(a.enable(vocab[k], true), 0);
            ASSERT_EQ(a.micOn(), 0);
            heard[k] = a.utterance();
            HeardUtterance const& u = heard[k];
            SCOPED_TRACE(vocab[k] + ": " + u.types);
            EXPECT_EQ(u.result_type, SM_RECOGNIZED_PHRASE);
            ASSERT_FALSE(u.phrases.empty());
            std::printf("%s: \"%s\" (%d, state %d), %zu alternatives\n", vocab[k].c_str(),
                        Joined(u.phrases[0]).c_str(), u.phrases[0].score, u.state,
                        u.phrases.size() - 1);
            ExpectSpokenOnly(u, vocab[k]);
            EXPECT_EQ(u.state, 53) << "accepted";
            EXPECT_EQ(u.engine_states, (std::vector<int>{kSpeechStarted, kSpeechEnded}));
            EXPECT_EQ(u.completed, k + 1);
        }
        EXPECT_EQ(heard[0].phrases[0].words, w.cards.reference);
        ASSERT_EQ(a.enable(vocab[1], false), 0);
        ASSERT_EQ(a.undefine(vocab[0]), 0);
        ASSERT_EQ(a.undefine(vocab[1]), 0);
        a.detach();
    }
    // A client that asked for results as events: the same phrases,
    // alternatives, times and state, in SM_RECOGNIZED_EVENT.
    Talker e(address, run, 0x302);
    ASSERT_TRUE(e.attached());
    reco_test::InitRequest init = Init("conversation.txt");
    init.result_mode = 1;
    int rc = e.init(init);
    // The first client's lock goes with its connection, which the server
    // may close after this request came.
    for (int tries = 0; rc == 97 && tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rc = e.init(init);
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(e.set(kMicStateItem, 1), 0);
    ASSERT_EQ(e.set(kNbestItem, 5), 0);
    ASSERT_EQ(e.define("cards", grammars + "cards.gpk"), 0);
    ASSERT_EQ(e.enable("cards", true), 0);
    ASSERT_EQ(e.micOn(), 0);
    HeardUtterance const event = e.utterance();
    EXPECT_EQ(event.result_type, SM_RECOGNIZED_EVENT) << event.types;
    EXPECT_EQ(event.results, 1);
    EXPECT_EQ(event.state, heard[0].state);
    ASSERT_EQ(event.phrases.size(), heard[0].phrases.size());
    for (size_t k = 0; k < event.phrases.size(); ++k)
        EXPECT_TRUE(event.phrases[k] == heard[0].phrases[k])
            << k << ": \"" << Joined(event.phrases[k]) << "\" against \""
            << Joined(heard[0].phrases[k]) << "\"";
    EXPECT_EQ(e.enable("cards", false), 0);
    EXPECT_EQ(e.undefine("cards"), 0);
    e.detach();
    EXPECT_EQ(server->wait(30000), 0);
}

// A second client that the server refuses while the first one's utterance
// is in flight, or one of another user that opens its recognizer beside it
// (sharing the decoder session, waiting for the focus) and leaves, leaves
// the first client's phrase, word times and completion exactly as they are
// without it.
TEST(RealSpeechServer, ARefusedClientLeavesTheLiveClientsUtteranceAsItWas)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    std::string const run = w.tree + "/rw/temp";
    AddSecondUser(w);
    std::string playlist;
    for (int k = 0; k < 2; ++k)
        playlist += BaseName(w.shortCards.path) + "\n";
    kado_test::write_file(w.tree + "/audio/refusals.txt", playlist);

    struct Refusal {
        char const* what;
        std::string user, task, audio;
        int32_t lock;
        int rc;
    };
    std::string const same_audio = "pcm;audlinux.so;;playlist=refusals.txt,pace=realtime";
    Refusal const refusals[] = {
        {"the same user", "u1", "t1", same_audio, 0, 97},
        {"another user", "u2", "t1", same_audio, 0, 0},
        {"an unknown user", "u9", "t1", same_audio, 0, 90},
        {"another audio library", "u1", "t1", "pcm;audother.so;;", -1, 14},
    };

    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    Talker a(address, run, 0x311);
    ASSERT_TRUE(a.attached());
    ASSERT_EQ(a.init(Init("refusals.txt", "t1", "realtime")), 0);
    ASSERT_EQ(a.set(kMicStateItem, 1), 0);
    ASSERT_EQ(a.define("cards", w.tree + "/grammars/cards.gpk"), 0);
    ASSERT_EQ(a.enable("cards", true), 0);
    ASSERT_EQ(a.micOn(), 0);
    HeardUtterance const alone = a.utterance();
    ASSERT_EQ(alone.completed, 1) << alone.types;
    ASSERT_FALSE(alone.phrases.empty());
    EXPECT_EQ(alone.phrases[0].words, w.shortCards.reference);

    // Each kind of refused client, and the client of another user, comes
    // and goes during the next utterance.
    ASSERT_EQ(a.micOn(), 0);
    // Into the utterance's speech.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for (Refusal const& r : refusals) {
        SCOPED_TRACE(r.what);
        Talker b(address, run, 0x312);
        ASSERT_TRUE(b.attached());
        reco_test::InitRequest init;
        init.language = kado_tools::kRealLanguage;
        init.user = r.user;
        init.task = r.task;
        init.audio = r.audio;
        init.override_lock = r.lock;
        EXPECT_EQ(b.init(init), r.rc);
        b.detach();
    }
    HeardUtterance const u = a.utterance();
    EXPECT_EQ(u.completed, 2) << u.types;
    ASSERT_EQ(u.phrases.size(), alone.phrases.size()) << u.types;
    EXPECT_TRUE(u.phrases[0] == alone.phrases[0])
        << "\"" << Joined(u.phrases[0]) << "\" against \"" << Joined(alone.phrases[0]) << "\"";
    for (size_t k = 0; k < u.phrases[0].starts.size(); ++k)
        EXPECT_EQ(u.phrases[0].starts[k], alone.phrases[0].starts[k]) << k;
    EXPECT_EQ(u.state, alone.state);
    EXPECT_EQ(a.enable("cards", false), 0);
    EXPECT_EQ(a.undefine("cards"), 0);
    a.detach();
    EXPECT_EQ(server->wait(30000), 0);
}

// Dictation and the stack decoder's grammars through the server: a right
// phrase accepted and noise rejected on the scale of the grammar search's
// phrases, and up to five distinct alternates asked, each with its score.
TEST(RealSpeechServer, DictationAcceptsARightPhraseAndTheStackGivesItsAlternates)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    std::string const run = w.tree + "/rw/temp";
    std::string const grammars = w.tree + "/grammars/";
    // Two seconds of noise at a speaker's level.
    std::string noise;
    uint32_t seed = 12345;
    for (int k = 0; k < 32000; ++k) {
        seed = seed * 1103515245u + 12345u;
        int16_t const v = static_cast<int16_t>(static_cast<int>((seed >> 16) % 6001) - 3000);
        noise.append(reinterpret_cast<char const*>(&v), 2);
    }
    kado_test::write_file(w.tree + "/audio/noise.wav", kado_test::wav_image(noise, 16000));
    // Dictation: the go-forward recording, the longest cards recording and
    // the noise; then the cards grammar: the cards recording again.
    struct Utterance {
        kado_tools::Recording const* recording;  // null: the noise
        char const* vocab;
    };
    Utterance const utterances[] = {
        {&w.goforward, "dictation"},
        {&w.cards, "dictation"},
        {nullptr, "dictation"},
        {&w.cards, "cards_stack"},
    };
    std::string playlist;
    for (Utterance const& u : utterances)
        playlist += (u.recording ? BaseName(u.recording->path) : std::string("noise.wav")) + "\n";
    kado_test::write_file(w.tree + "/audio/dictation.txt", playlist);

    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    Talker a(address, run, 0x321);
    ASSERT_TRUE(a.attached());
    ASSERT_EQ(a.init(Init("dictation.txt", "t2")), 0);
    ASSERT_EQ(a.set(kMicStateItem, 1), 0);
    ASSERT_EQ(a.set(kEngineStateItem, 1), 0);
    ASSERT_EQ(a.set(kNbestItem, 5), 0);
    ASSERT_EQ(a.define("dictation", grammars + kado_tools::kDictationServerGrammar, 0x2000000), 0);
    ASSERT_EQ(a.define("cards_stack", grammars + kado_tools::kCardsStackServerGrammar), 0);
    std::string enabled;
    size_t alternates = 0;
    for (Utterance const& utterance : utterances) {
        if (enabled != utterance.vocab) {
            if (!enabled.empty()) {
                ASSERT_EQ(a.enable(enabled, false), 0);
            }
            enabled = utterance.vocab;
            ASSERT_EQ(a.enable(enabled, true), 0);
        }
        ASSERT_EQ(a.micOn(), 0);
        HeardUtterance const u = a.utterance();
        std::string const what =
            enabled + ": " + (utterance.recording ? utterance.recording->name : "noise");
        SCOPED_TRACE(what + ": " + u.types);
        ASSERT_FALSE(u.phrases.empty());
        std::printf("%s: \"%s\" (%d, state %d)\n", what.c_str(), Joined(u.phrases[0]).c_str(),
                    u.phrases[0].score, u.state);
        if (!utterance.recording) {
            EXPECT_EQ(u.state, 54) << "noise is rejected";
            continue;
        }
        ExpectSpokenOnly(u, what);
        EXPECT_EQ(u.engine_states, (std::vector<int>{kSpeechStarted, kSpeechEnded}));
        // Distinct alternates, none above the phrase.
        std::set<std::vector<std::string>> distinct{u.phrases[0].words};
        for (size_t j = 1; j < u.phrases.size(); ++j) {
            HeardPhrase const& alternate = u.phrases[j];
            std::printf("   alternate \"%s\" (%d)\n", Joined(alternate).c_str(), alternate.score);
            EXPECT_TRUE(distinct.insert(alternate.words).second) << Joined(alternate);
            EXPECT_GT(alternate.score, 0) << Joined(alternate);
            EXPECT_LE(alternate.score, u.phrases[0].score) << Joined(alternate);
        }
        EXPECT_LE(u.phrases.size(), 6u);
        alternates += u.phrases.size() - 1;
        if (utterance.recording != &w.cards || enabled == "cards_stack") {
            EXPECT_EQ(u.phrases[0].words, utterance.recording->reference);
            EXPECT_EQ(u.state, 53) << "the right phrase is accepted";
        }
    }
    EXPECT_GT(alternates, 0u);
    EXPECT_EQ(a.enable(enabled, false), 0);
    EXPECT_EQ(a.undefine("dictation"), 0);
    EXPECT_EQ(a.undefine("cards_stack"), 0);
    a.detach();
    EXPECT_EQ(server->wait(30000), 0);
}

// ---- What one client sets is its own: it ends when the client goes and
// never reaches another client's utterance.

// A setting of a client's own, how the client sets it, and a value that
// would harm another client's recognition.
struct OwnSetting {
    char const* what;
    int32_t item;          // SM_SET item; 0: `text` through SM_SET_BINARY
    int32_t value;         // of the SM_SET item
    int32_t binary;        // the SM_SET_BINARY item of `text`
    char const* text;      //
    bool running;          // it could reach an utterance already running
    int32_t query;         // an item whose answer must be the default, 0 none
    int32_t defaultValue;  // that default
};

OwnSetting const kOwnSettings[] = {
    {"recognition time-out", 0, 0, 1, "SD:Recognition-Timeout=300", true, 0, 0},
    {"no-input time-out", 0, 0, 1, "SD:No-Input-Timeout=1", true, 0, 0},
    {"spoke-too-soon limit", 0, 0, 1, "SD:Spoke_Too_Soon_Duration=1000", false, 0, 0},
    {"prompt window", 0, 0, 1, "SD:Prompt_Start=0", true, 0, 0},
    {"prompt end", 0, 0, 1, "SD:Prompt_End=60000", false, 0, 0},
    {"n-best count", kNbestItem, 0, 0, nullptr, true, 0, 0},
    {"rejection threshold", 11, 100, 0, nullptr, true, 0, 0},
    {"adapted model", 0, 0, 13, "custom.adapted-am=other", false, 0, 0},
    {"save flags", 1, 0x14, 0, nullptr, false, 1, 0},
    {"save-all", 32, 0, 0, nullptr, false, 32, 1},
    // The engine's modules keep these: a module parameter by name, the
    // phrase time-outs (100 ms), the speed knob at speed and the
    // sensitivity at its lowest (both the labeler's weight of kOwnTask).
    {"module parameter", 0, 0, 13, "labeler.ac_weight=0.05", true, 0, 0},
    // A module's own default that neither the package nor the parameter
    // file gives: the grammar search's beam.
    {"module default", 0, 0, 13, "search.max_beam_size=1", true, 0, 0},
    {"unambiguous phrase time-out", 35, 100, 0, nullptr, true, 0, 0},
    {"phrase time-out", 36, 100, 0, nullptr, true, 0, 0},
    {"performance at speed", 37, 4, 0, nullptr, true, 0, 0},
    {"speed against accuracy", 51, 0, 0, nullptr, true, 0, 0},
    {"sensitivity", 0, 0, 1, "SD:Sensitivity-Level=0", true, 0, 0},
};

// The task of the table: t1 with the translations of the knobs and phrase
// time-outs into module parameters (the grammar package has none), and the
// search's time-outs configured at the search's own defaults.
const char kOwnTask[] = "t3";

void WriteOwnTask(World& w)
{
    std::string const tasks = w.tree + "/vocabs/langs/" + kado_tools::kRealLanguage + "/tasks/";
    std::string const t = std::string(kado_tools::kRealTask) + ".";
    kado_test::write_file(tasks + kOwnTask + ".tid",
                          "Info:\n\tLanguage = " + std::string(kado_tools::kRealLanguage) +
                              "\nFiles:\n\tKado-Package = real_speech.pkg\n"
                              "\tKado-Parameters = " +
                              kOwnTask + ".par\n");
    kado_test::write_file(
        tasks + kOwnTask + ".par",
        kado_test::read_file(tasks + "t1.par") +
            "params_translate.speech-complete-timeout = search.Unambiguous-Command-Timeout;\n"
            "params_translate.speech-incomplete-timeout = search.Command-Timeout;\n" +
            t + "search.Unambiguous-Command-Timeout = 1000;\n" + t +
            "search.Command-Timeout = 1000;\n"
            "speed_params.labeler.ac_weight = 0.05;\n"
            "accuracy_params.labeler.ac_weight = 1.0;\n"
            "low_sensitivity_params.labeler.ac_weight = 0.05;\n"
            "high_sensitivity_params.labeler.ac_weight = 1.0;\n");
}

// Sets the client's setting: the reply's code.
int Apply(Talker& talker, OwnSetting const& setting)
{
    if (setting.item != 0) return talker.set(setting.item, setting.value);
    return talker.setBinary(setting.binary, setting.text);
}

// The times the toolkit's log names the warning of an adapted model no
// engine language carries.
int InvalidModelWarnings(World& w)
{
    std::string const log = kado_test::read_file(w.tree + "/rw/temp/toolkit.log");
    int count = 0;
    for (size_t at = log.find("DRQAE0509W"); at != std::string::npos;
         at = log.find("DRQAE0509W", at + 1))
        ++count;
    return count;
}

// The client B of u1: initialised (retried while the last client of u1
// still holds its lock), told the microphone's state, with the cards
// grammar defined and enabled.
void ReadyB(Talker& b, std::string const& playlist, std::string const& pace, World& w,
            std::string const& task = kOwnTask)
{
    ASSERT_TRUE(b.attached());
    int rc = b.init(Init(playlist, task, pace));
    for (int tries = 0; rc == 97 && tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rc = b.init(Init(playlist, task, pace));
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(b.set(kMicStateItem, 1), 0);
    ASSERT_EQ(b.define("cards", w.tree + "/grammars/cards.gpk"), 0);
    ASSERT_EQ(b.enable("cards", true), 0);
}

void LeaveB(Talker& b)
{
    EXPECT_EQ(b.enable("cards", false), 0);
    EXPECT_EQ(b.undefine("cards"), 0);
    b.detach();
}

// B's utterance is the one of the defaults: the same phrases, word times,
// scores and state, completed, and no engine error on the way.
void ExpectDefaults(HeardUtterance const& u, HeardUtterance const& defaults, World& w)
{
    EXPECT_EQ(u.completed, 1) << u.types;
    EXPECT_EQ(u.errors, std::vector<int>{}) << "engine errors";
    ASSERT_FALSE(u.phrases.empty()) << u.types;
    EXPECT_EQ(u.phrases[0].words, w.shortCards.reference);
    EXPECT_EQ(u.state, defaults.state);
    ASSERT_EQ(u.phrases.size(), defaults.phrases.size());
    for (size_t k = 0; k < u.phrases.size(); ++k)
        EXPECT_TRUE(u.phrases[k] == defaults.phrases[k])
            << k << ": \"" << Joined(u.phrases[k]) << "\" against \"" << Joined(defaults.phrases[k])
            << "\"";
}

// Each setting of a client's own, set by client A to a value that would
// harm another client: A detaches, and B (of A's user) recognises the
// cards recording as a client with the defaults does; then A (of another
// user) sets it while B's utterance runs and stays attached: that
// utterance too is the one of the defaults.  A time-out of 0 set by B
// itself is none.
TEST(RealSpeechServer, WhatAClientSetsEndsWithItAndNeverReachesAnother)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    auto const start = std::chrono::steady_clock::now();
    std::string const run = w.tree + "/rw/temp";
    AddSecondUser(w);
    WriteOwnTask(w);
    kado_test::write_file(w.tree + "/audio/own.txt", BaseName(w.shortCards.path) + "\n");

    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    int32_t appid = 0x330;
    // The defaults: a client that set nothing, at either pace.
    HeardUtterance defaults[2];
    char const* const paces[2] = {"fast", "realtime"};
    for (int k = 0; k < 2; ++k) {
        Talker b(address, run, ++appid);
        ReadyB(b, "own.txt", paces[k], w);
        ASSERT_EQ(b.micOn(), 0);
        defaults[k] = b.utterance();
        ASSERT_FALSE(defaults[k].phrases.empty()) << defaults[k].types;
        EXPECT_EQ(defaults[k].phrases[0].words, w.shortCards.reference);
        LeaveB(b);
    }

    for (OwnSetting const& setting : kOwnSettings) {
        SCOPED_TRACE(setting.what);
        {
            Talker a(address, run, ++appid);
            ASSERT_TRUE(a.attached());
            int rc = a.init(Init("own.txt", kOwnTask));
            for (int tries = 0; rc == 97 && tries < 50; ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                rc = a.init(Init("own.txt", kOwnTask));
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(Apply(a, setting), 0) << "the setting is taken";
            a.detach();
        }
        Talker b(address, run, ++appid);
        int const warnings = InvalidModelWarnings(w);
        ReadyB(b, "own.txt", "fast", w);
        EXPECT_EQ(InvalidModelWarnings(w), warnings) << "the enabling took another's model";
        if (setting.query != 0) {
            EXPECT_EQ(b.query(setting.query), setting.defaultValue);
        }
        ASSERT_EQ(b.micOn(), 0);
        ExpectDefaults(b.utterance(), defaults[0], w);
        LeaveB(b);
    }

    // A time-out of 0 is none: the client's own utterance runs to its end.
    for (char const* text : {"SD:Recognition-Timeout=0", "SD:No-Input-Timeout=0"}) {
        SCOPED_TRACE(text);
        Talker b(address, run, ++appid);
        ReadyB(b, "own.txt", "fast", w);
        ASSERT_EQ(b.setBinary(1, text), 0);
        ASSERT_EQ(b.micOn(), 0);
        ExpectDefaults(b.utterance(), defaults[0], w);
        LeaveB(b);
    }

    // Beside: A, of user u2, comes while B's utterance runs (at the real
    // pace), sets the setting and stays.
    for (OwnSetting const& setting : kOwnSettings) {
        if (!setting.running) continue;
        SCOPED_TRACE(std::string(setting.what) + ", beside");
        Talker b(address, run, ++appid);
        ReadyB(b, "own.txt", "realtime", w);
        ASSERT_EQ(b.micOn(), 0);
        // Into the utterance's speech.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Talker a(address, run, ++appid);
        ASSERT_TRUE(a.attached());
        reco_test::InitRequest init = Init("own.txt", kOwnTask, "realtime");
        init.user = "u2";
        EXPECT_EQ(a.init(init), 0);
        EXPECT_EQ(Apply(a, setting), 0) << "the setting is taken";
        ExpectDefaults(b.utterance(), defaults[1], w);
        a.detach();
        LeaveB(b);
    }
    std::printf("the settings' table: %.1f s\n", Seconds(start));
}

// ---- A client of another user beside the first: it shares the decoder
// session the first opened and recognises once it holds the audio focus.

// The phrase of the utterance the client reads next, "(none)" without one,
// marked when the utterance was not completed.
std::string PhraseOf(Talker& t)
{
    HeardUtterance const u = t.utterance();
    std::string const phrase = u.phrases.empty() ? std::string("(none)") : Joined(u.phrases[0]);
    return u.completed < 0 ? phrase + " (not completed)" : phrase;
}

// B, of user u2, comes while A's utterance runs: its microphone waits for
// that utterance's end (A holds the focus, which passes to B when A's
// utterance is over), and then B recognises its own.  A's utterance is
// whole, and A's microphone is then refused: the focus is B's.  Then with
// no utterance running: B takes the focus as it opens its recognizer.  (A
// disables its grammar first: the engine's phrase goes to the client of
// the first grammar enabled.)
TEST(RealSpeechServer, AClientOfAnotherUserRecognisesOnceItHoldsTheFocus)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    auto const start = std::chrono::steady_clock::now();
    std::string const run = w.tree + "/rw/temp";
    std::string const grammar = w.tree + "/grammars/cards.gpk";
    AddSecondUser(w);
    // One microphone: the audio library that A's recognizer opened plays
    // A's utterance, then B's.
    kado_test::write_file(w.tree + "/audio/beside.txt",
                          BaseName(w.shortCards.path) + "\n" + BaseName(w.shortCards.path) + "\n");
    std::string const said = kado_tools::JoinWords(w.shortCards.reference);
    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    auto ready = [&](Talker& t, std::string const& user, std::string const& pace,
                     std::string const& vocab) {
        reco_test::InitRequest init = Init("beside.txt", "t1", pace);
        init.user = user;
        return t.attached() && t.init(init) == 0 && t.set(kMicStateItem, 1) == 0 &&
               t.define(vocab, grammar) == 0 && t.enable(vocab, true) == 0;
    };
    auto leave = [](Talker& t, std::string const& vocab) {
        EXPECT_EQ(t.enable(vocab, false), 0);
        EXPECT_EQ(t.undefine(vocab), 0);
        t.detach();
    };
    int32_t appid = 0x350;
    for (bool const speaking : {true, false}) {
        SCOPED_TRACE(speaking ? "B comes while A speaks" : "B comes after A's utterance");
        Talker a(address, run, ++appid);
        ASSERT_TRUE(ready(a, "u1", speaking ? "realtime" : "fast", "cards"));
        ASSERT_EQ(a.micOn(), 0);
        if (speaking)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        else
            EXPECT_EQ(PhraseOf(a), said);

        Talker b(address, run, ++appid);
        ASSERT_TRUE(ready(b, "u2", "fast", "cards_b"));
        if (speaking) {
            EXPECT_EQ(b.micOn(), 1) << "A's utterance runs";
            EXPECT_EQ(PhraseOf(a), said);
        }
        // The engine's phrase goes to the client of the first grammar
        // enabled: A's goes off.
        EXPECT_EQ(a.enable("cards", false), 0);
        ASSERT_EQ(b.micOn(), 0);
        EXPECT_EQ(PhraseOf(b), said);
        EXPECT_EQ(a.micOn(), 1) << "the focus is B's";
        leave(b, "cards_b");
        EXPECT_EQ(a.undefine("cards"), 0);
        a.detach();
    }
    EXPECT_EQ(server->wait(30000), 0);
    std::printf("another user's client: %.1f s\n", Seconds(start));
}

// ---- Saving what was said: the packages' speech gate hands the speech the
// detector passed to the server, which saves it in the session's folder.

// The speech the detector of a task's package passes, the detector run on
// its own over `samples` with the package's parameters and the task's
// (`par`): the samples of the frames it marks speech, one after another.
// False with the reason in error.
bool DetectorSpeech(std::string const& package, std::string const& par,
                    std::vector<int16_t> const& samples, std::vector<int16_t>& speech,
                    std::string& error)
{
    speech.clear();
    std::vector<uint32_t> image;
    size_t size = 0;
    if (!kado_tools::ReadImage(package, image, size)) {
        error = "cannot read " + package;
        return false;
    }
    Kado::PackageMngr manager(image.data(), size);
    Kado::ParamSet description;
    manager.extractParamDump(description, "", "");
    std::ifstream in(par);
    description.insert(Kado::ParamSet(in, "task", par), "");
    Kado::ParamSet const task(description, kado_tools::kRealTask, true);
    int const shift = kado_tools::kRealShift;
    Kado::ParamSet pcm_params(task, "pcm", true);
    pcm_params.insert("buffer.size", int(samples.size()) / shift + 16);
    Kado::Task owner("detector");
    Kado::PcmConnector2 pcm(pcm_params, &owner);
    std::unique_ptr<Kado::FrontEnd<float>> type(
        Kado::NewFrontEndG<float>(Kado::ParamSet(task, "speech", true)));
    std::unique_ptr<Kado::FrontEndCtrl<float>> detector(
        type ? type->new_front_end_ctrl(Kado::ParamSet(), &pcm) : nullptr);
    int const count = int(samples.size());
    if (!detector || !pcm.open_segment(Kado::ParamSet()) ||
        !detector->open_segment(Kado::ParamSet()) ||
        pcm.load_data(samples.data(), count, false) != count) {
        error = "the package's detector could not be run";
        return false;
    }
    pcm.load_data(nullptr, 0, false);
    std::vector<float> frame(static_cast<size_t>(shift));
    Kado::DataStatus status;
    int rc = Kado::statusOkE;
    while ((rc = detector->read_frame(frame.data(), false, &status)) == Kado::statusOkE) {
        if (status == Kado::dataOkE)
            for (float v : frame)
                speech.push_back(int16_t(v));
    }
    if (rc != Kado::statusEofE) error = "the detector stopped: " + std::to_string(rc);
    return rc == Kado::statusEofE;
}

// A file as the run tree saves audio (16-bit samples after a header of 16
// bytes: "PCM8    ", the count of samples big-endian, four zero bytes): its
// samples; false with the reason for another layout.
bool SavedSamples(std::string const& path, std::vector<int16_t>& samples, std::string& error)
{
    std::string const bytes = kado_test::read_file(path);
    samples.clear();
    if (bytes.size() < 16 || bytes.compare(0, 8, "PCM8    ") != 0 ||
        bytes.compare(12, 4, std::string(4, '\0')) != 0 || bytes.size() % 2 != 0) {
        error = path + ": not a saved file of 16-bit samples (" + std::to_string(bytes.size()) +
                " bytes)";
        return false;
    }
    uint32_t count = 0;
    for (int k = 8; k < 12; ++k)
        count = count << 8 | uint8_t(bytes[size_t(k)]);
    samples.resize((bytes.size() - 16) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data() + 16, bytes.size() - 16);
    if (count != samples.size()) error = path + ": the header counts " + std::to_string(count);
    return count == samples.size();
}

// sox reads the saved file as 16 kHz 16-bit samples after its header: the
// samples of the WAV file it makes of them (which must be 16 kHz mono
// 16-bit PCM).
std::vector<int16_t> ReadBySox(std::string const& path)
{
    std::string const wav = path + ".sox.wav";
    std::string output, error;
    std::vector<int16_t> samples;
    EXPECT_EQ(
        kado_tools::RunProgramCollect({"sox", "-t", "raw", "-r", "16000", "-e", "signed-integer",
                                       "-b", "16", "-c", "1", path, wav, "trim", "8s"},
                                      true, output, error),
        0)
        << output << error;
    EXPECT_TRUE(kado_tools::ReadRecording(wav, samples, error)) << error;
    return samples;
}

// The saved file of an utterance holds exactly the speech the detector
// passed, and sox reads it.
void ExpectSaved(std::string const& path, std::vector<int16_t> const& speech)
{
    std::vector<int16_t> saved;
    std::string error;
    ASSERT_TRUE(SavedSamples(path, saved, error)) << error;
    // Within 0.2 s of the detector's speech, and the same samples: here it
    // is the whole of it.
    EXPECT_LE(std::abs(long(saved.size()) - long(speech.size())), 3200L);
    EXPECT_TRUE(saved == speech) << saved.size() << " samples saved against " << speech.size();
    EXPECT_TRUE(ReadBySox(path) == speech);
}

bool Exists(std::string const& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The path of a file of a client's session folder.
std::string InFolder(std::string const& run, Talker const& talker, std::string const& name)
{
    std::string folder = talker.folder();
    if (folder.compare(0, 2, "./") == 0) folder.erase(0, 2);
    return run + "/" + folder + "/" + name;
}

// The saved utterances (".pcm" files) of a client's session folder.
int SavedIn(std::string const& run, Talker const& talker)
{
    int count = 0;
    DIR* folder = opendir(InFolder(run, talker, "").c_str());
    if (!folder) return 0;
    while (dirent* entry = readdir(folder)) {
        std::string const name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pcm") == 0) ++count;
    }
    closedir(folder);
    return count;
}

// The engine log's level word (SM_QUERY of item 52); -1 without an answer.
int64_t LogLevelWord(RawClient& client)
{
    if (!client.request(SM_QUERY, 52, 0)) return -1;
    Message reply = RecoServerTest::receiveType(client, SM_QUERY_REPLY);
    if (!reply || reply->rc != 0) return -1;
    return uint32_t(spch_body_int32(reply.get(), SmQueryReply::VALUE));
}

// Through the grammar package: a client that asks for saving has each
// utterance's speech saved as the detector passed it and recognised as
// before; asked no more, nothing is written; with the recognition log type
// at level 2 the end-pointed copy goes into the audit folder, which the
// timing report names with its duration and size.  Another client beside
// it (of the same user without the user lock; one of another user is the
// focus test's) gets its usual phrase, and so does the next client of that
// user; the saved files go with the session's data.
TEST(RealSpeechServer, SavedUtterancesHoldTheSpeechTheDetectorPassed)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    std::string const run = w.tree + "/rw/temp";
    std::string const grammar = w.tree + "/grammars/cards.gpk";
    std::string const tasks = w.tree + "/vocabs/langs/" + kado_tools::kRealLanguage + "/tasks";
    std::string playlist;
    for (int k = 0; k < 5; ++k)
        playlist += BaseName(w.cards.path) + "\n";
    kado_test::write_file(w.tree + "/audio/saving.txt", playlist);
    std::vector<int16_t> samples, speech;
    std::string error;
    ASSERT_TRUE(kado_tools::ReadRecording(w.cards.path, samples, error)) << error;
    ASSERT_TRUE(
        DetectorSpeech(tasks + "/real_speech.pkg", tasks + "/t1.par", samples, speech, error))
        << error;
    std::printf("%s: %zu samples, %zu passed by the detector as speech\n", w.cards.name.c_str(),
                samples.size(), speech.size());
    ASSERT_GT(speech.size(), 0u);
    ASSERT_LT(speech.size(), samples.size());

    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    auto ready = [&](Talker& t, int32_t lock, std::string const& vocab) {
        reco_test::InitRequest init = Init("saving.txt");
        init.override_lock = lock;
        return t.attached() && t.init(init) == 0 && t.set(kMicStateItem, 1) == 0 &&
               t.define(vocab, grammar) == 0 && t.enable(vocab, true) == 0;
    };
    auto phrase = [](Talker& t) {
        HeardUtterance const u = t.utterance();
        return u.phrases.empty() ? std::string("(none)") : Joined(u.phrases[0]);
    };
    auto leave = [](Talker& t, std::string const& vocab) {
        EXPECT_EQ(t.enable(vocab, false), 0);
        EXPECT_EQ(t.undefine(vocab), 0);
        t.detach();
    };
    std::string const said = kado_tools::JoinWords(w.cards.reference);

    Talker a(address, run, 0x331);
    ASSERT_TRUE(ready(a, 0, "cards"));
    ASSERT_EQ(a.set(1, 1), 0) << "saving asked for";
    ASSERT_EQ(a.micOn(), 0);
    EXPECT_EQ(phrase(a), said);
    ExpectSaved(InFolder(run, a, "1.pcm"), speech);
    ASSERT_EQ(a.set(1, 0), 0) << "saving asked no more";
    ASSERT_EQ(a.micOn(), 0);
    EXPECT_EQ(phrase(a), said);
    EXPECT_FALSE(Exists(InFolder(run, a, "2.pcm")));

    // The recognition log type (the bits of LAT) at level 2 and an audit
    // folder: the end-pointed copy.
    ASSERT_EQ(a.set(1, 1), 0);
    int64_t const word = LogLevelWord(a.client());
    ASSERT_GE(word, 0);
    ASSERT_EQ(a.set(52, int32_t((uint32_t(word) & ~3u) | 2u)), 0);
    ASSERT_EQ(
        RecoServerTest::binary(a.client(), SM_SET_BINARY, SM_SET_BINARY_REPLY, 11, "audit").first,
        0);
    ASSERT_EQ(a.micOn(), 0);
    EXPECT_EQ(phrase(a), said);
    std::string const copy = run + "/audit/3.ep.pcm";
    ExpectSaved(copy, speech);
    std::pair<int, std::string> const report =
        RecoServerTest::binary(a.client(), SM_QUERY_BINARY, SM_QUERY_BINARY_REPLY, 12, "");
    EXPECT_EQ(report.first, 0);
    char figures[512];
    std::snprintf(figures, sizeof figures,
                  "epaudio-file=%s, epaudio-duration=%.2f, epaudio-bytes=%zu,", copy.c_str(),
                  double(speech.size()) / 16.0, 16 + 2 * speech.size());
    EXPECT_NE(report.second.find(figures), std::string::npos) << report.second;
    ASSERT_EQ(a.set(52, int32_t(word)), 0);

    // Another client beside the saving one: the newest recognition client
    // takes the audio focus, and the saving client's grammar is disabled
    // (the engine's phrase goes to the client of the first grammar
    // enabled).
    ASSERT_EQ(a.enable("cards", false), 0);
    Talker b(address, run, 0x332);
    ASSERT_TRUE(ready(b, -1, "cards_b"));
    ASSERT_EQ(b.micOn(), 0);
    EXPECT_EQ(phrase(b), said);
    leave(b, "cards_b");
    EXPECT_EQ(a.undefine("cards"), 0);
    a.detach();

    // The next client of the saving client's user: the saving client's
    // request ended with it, so nothing more is saved.
    Talker c(address, run, 0x333);
    ASSERT_TRUE(ready(c, 0, "cards"));
    int const saved = SavedIn(run, c);
    ASSERT_EQ(c.micOn(), 0);
    EXPECT_EQ(phrase(c), said);
    EXPECT_EQ(SavedIn(run, c), saved) << "the next client's utterance was saved";
    leave(c, "cards");
    EXPECT_EQ(server->wait(30000), 0);
    // The saved utterances went with the session's data, as the run tree
    // has it (discard_session_data).
    EXPECT_FALSE(Exists(InFolder(run, a, "1.pcm")));
}

// Through the stack decoder's package with dictation: the go-forward
// recording dictated right and its speech saved as the package's detector
// passed it.
TEST(RealSpeechServer, DictationSavesTheSpeechTheDetectorPassed)
{
    World& w = TheWorld();
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_EQ(w.error, "");
    std::string const run = w.tree + "/rw/temp";
    std::string const tasks = w.tree + "/vocabs/langs/" + kado_tools::kRealLanguage + "/tasks";
    kado_test::write_file(w.tree + "/audio/dictating.txt", BaseName(w.goforward.path) + "\n");
    std::vector<int16_t> samples, speech;
    std::string error;
    ASSERT_TRUE(kado_tools::ReadRecording(w.goforward.path, samples, error)) << error;
    ASSERT_TRUE(DetectorSpeech(tasks + "/" + kado_tools::kRealStackPackageFile, tasks + "/t2.par",
                               samples, speech, error))
        << error;
    ASSERT_GT(speech.size(), 0u);

    std::unique_ptr<kado_test::Server> server;
    std::string const address = StartServer(w, server);
    ASSERT_NE(address, "");
    Talker a(address, run, 0x341);
    ASSERT_TRUE(a.attached());
    ASSERT_EQ(a.init(Init("dictating.txt", "t2")), 0);
    ASSERT_EQ(a.set(kMicStateItem, 1), 0);
    ASSERT_EQ(a.define("dictation", w.tree + "/grammars/" + kado_tools::kDictationServerGrammar,
                       0x2000000),
              0);
    ASSERT_EQ(a.enable("dictation", true), 0);
    ASSERT_EQ(a.set(1, 1), 0);
    ASSERT_EQ(a.micOn(), 0);
    HeardUtterance const u = a.utterance();
    ASSERT_FALSE(u.phrases.empty()) << u.types;
    EXPECT_EQ(u.phrases[0].words, w.goforward.reference);
    ExpectSaved(InFolder(run, a, "1.pcm"), speech);
    EXPECT_EQ(a.enable("dictation", false), 0);
    EXPECT_EQ(a.undefine("dictation"), 0);
    a.detach();
    EXPECT_EQ(server->wait(30000), 0);
}

}  // namespace real_speech_server_test
}  // namespace
