// The demo client (tools/engine_client) against the server core over the
// real bridge in a process of its own: the tone language's package as the
// task's package, its grammar packages, our audio library playing the
// client's list at fast pace; and the refusals it must report by the
// code's name while the server goes on serving.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_files.h"
#include "build_tree.h"
#include "run_program.h"
#include "tone_server_fixture.h"

namespace {

struct ClientRun {
    int status = -1;
    std::string output;  // standard output and error
};

class EngineClientTest : public kado_test::ToneServerTest {
public:
    EngineClientTest() : ToneServerTest("audlinux.so") {}

protected:
    // The tone language's records, the grammar packages beside the tree.
    void toneTree(const kado_test::ToneFixture& tone)
    {
        ToneServerTest::toneTree(tone);
        kado_test::write_file(dir_.file("isolated.gpk"), tone.isolated);
        kado_test::write_file(dir_.file("sequence.gpk"), tone.sequence);
    }

    // A recording of the audio root and its list line with its reference.
    // With `listFirst` the WAV file holds a list chunk of odd size (and its
    // pad byte) before its format chunk.
    std::string recording(const kado_test::ToneFixture& tone, const std::vector<int>& words,
                          int seed, bool listFirst = false)
    {
        kado_tools::ToneConditions conditions;
        kado_tools::ToneUtterance utterance =
            kado_tools::GenerateToneUtterance(tone.language, words, conditions, seed);
        std::string name = "r" + std::to_string(seed) + ".wav";
        std::string data(reinterpret_cast<const char*>(utterance.samples.data()),
                         utterance.samples.size() * 2);
        std::string image = kado_test::wav_image(data, kado_tools::kToneRate);
        if (listFirst) {
            image.insert(12, std::string("LIST\x05\0\0\0INFO!\0", 14));
            const uint32_t riff = static_cast<uint32_t>(image.size() - 8);
            for (int i = 0; i < 4; ++i)
                image[4 + i] = static_cast<char>(riff >> (8 * i));
        }
        kado_test::write_file(root_ + "/" + name, image);
        std::string reference;
        for (int w : words)
            reference += (reference.empty() ? "" : " ") + tone.language.words[w].spelling;
        return "#ref " + reference + "\n" + name + "\n";
    }

    std::string list(const std::string& text)
    {
        std::string path = root_ + "/list.txt";
        kado_test::write_file(path, text);
        return path;
    }

    ClientRun client(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{kado_test::binary_path("tools/engine_client"), "-p", "fast",
                                      "-w", "20"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ClientRun run;
        std::string error;
        run.status = kado_tools::RunProgramCollect(argv, true, run.output, error);
        return run;
    }
};

TEST_F(EngineClientTest, RecognisesTheToneLanguageWithTwoGrammars)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    toneTree(tone);
    const int words = static_cast<int>(tone.language.words.size());
    std::string text =
        "# isolated words, then sequences\n#grammar " + dir_.file("isolated.gpk") + "\n";
    std::string firstTwo;
    for (int k = 0; k < 6; ++k) {
        text += recording(tone, {(k * 5) % words}, 600 + k, k == 2);
        if (k == 1) firstTwo = text;
    }
    text += "#grammar " + dir_.file("sequence.gpk") + "\n";
    text += recording(tone, {1, 2}, 700);
    std::string path = list(text);

    startEngine();
    ClientRun run = client({"-u", "u3", "-e", "e3", "-t", "tt", server_->address(), path});
    ASSERT_EQ(run.status, 0) << run.output << records();
    // Every recording reported, in order, under its grammar.
    size_t at = run.output.find("grammar isolated");
    for (int k = 1; k <= 7; ++k) {
        if (k == 7) {
            at = run.output.find("grammar sequence", at);
            ASSERT_NE(at, std::string::npos) << run.output;
        }
        at = run.output.find("recording " + std::to_string(k) + ":", at);
        ASSERT_NE(at, std::string::npos) << k << "\n" << run.output;
        EXPECT_NE(run.output.find("real-time factor", at), std::string::npos) << k;
    }
    // Each recording's length is known, also that of the file whose format
    // chunk comes after another chunk.
    EXPECT_EQ(run.output.find("audio length unknown"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("totals: 7 recordings"), std::string::npos) << run.output;
    // The isolated words are the tone tests' sure ones: at most one wrong.
    int exact = -1;
    size_t totals = run.output.find("recognised exactly");
    ASSERT_NE(totals, std::string::npos) << run.output;
    size_t comma = run.output.rfind(", ", totals);
    exact = std::atoi(run.output.c_str() + comma + 2);
    EXPECT_GE(exact, 5) << run.output;
    // A second client of the same server opens its own session of the
    // language, which the server has set up already, and is recognised
    // with the grammar of the same name: the first client undefined what
    // it defined before it detached.
    list(firstTwo);
    ClientRun second = client({"-u", "u3", "-e", "e3", "-t", "tt", server_->address(), path});
    ASSERT_EQ(second.status, 0) << second.output << records();
    EXPECT_NE(second.output.find("recording 2:"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("totals: 2 recordings"), std::string::npos) << second.output;
    // The client detached: the server serves the next one.
    std::unique_ptr<reco_test::RawClient> next = RecoServerTest::client(0x102);
    EXPECT_NE(next->handle(), 0);
}

// A client that ends without undefining its grammar (its process killed,
// its socket closed) leaves the grammar's name free: the next client
// defines a grammar of the same name and is recognised.
TEST_F(EngineClientTest, AClientThatEndsWithoutUndefiningLeavesTheNameFree)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    toneTree(tone);
    kado_test::write_file(root_ + "/idle.txt", recording(tone, {3}, 809));
    startEngine();
    for (bool enabled : {false, true}) {
        // The server has dropped a client once its failed read is reported.
        const std::string dropped = "DRQAE0107W";
        auto drops = [this, &dropped] {
            int count = 0;
            const std::string text = records();
            for (size_t at = text.find(dropped); at != std::string::npos;
                 at = text.find(dropped, at + 1))
                ++count;
            return count;
        };
        // Waits (generously: a loaded machine can hold the server back for
        // seconds) until the server has dropped one more client than `was`.
        auto awaitDrop = [&drops](int was) {
            const auto give_up = std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(server_test::kPromptMs);
            while (drops() == was && std::chrono::steady_clock::now() < give_up)
                usleep(10000);
        };
        reco_test::InitRequest init;
        init.user = "u3";
        init.enrollment = "e3";
        init.task = "tt";
        init.language = kado_tools::kToneLanguageName;
        init.audio = "pcm;audlinux.so;;playlist=idle.txt,pace=fast";
        // The previous client of u3 has ended, but its connection may not
        // be closed by the server yet (its end and this request come on two
        // sockets): meanwhile the user is busy, and a client tries again.
        std::unique_ptr<reco_test::RawClient> vanishing;
        reco_test::Message initialised;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (vanishing) {
                // The refused client goes first, so that its drop is not
                // taken for the one awaited below.
                const int refused = drops();
                vanishing->close_now();
                awaitDrop(refused);
                usleep(50000);
            }
            vanishing = RecoServerTest::client(0x104);
            ASSERT_TRUE(vanishing->send_bytes(init.bytes(vanishing->appid(), vanishing->handle())));
            initialised =
                RecoServerTest::receiveType(*vanishing, SM_INIT_RECOGNIZER_REPLY, nullptr, 60000);
            if (!initialised || initialised->rc != SM_RC_USERID_BUSY) break;
        }
        ASSERT_TRUE(initialised && initialised->rc == 0) << records();
        reco_test::Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, "isolated")
            .text(SmDefineGrammar::GRAMMAR, dir_.file("isolated.gpk"))
            .number(SmDefineGrammar::OPTIONS, 0);
        reco_test::Message defined =
            RecoServerTest::ask(*vanishing, std::move(define), SM_DEFINE_GRAMMAR_REPLY);
        ASSERT_TRUE(defined && defined->rc == 0) << records();
        if (enabled) {
            reco_test::Request enable(SM_ENABLE_VOCAB);
            enable.text(SmEnableVocab::VOCAB, "isolated");
            reco_test::Message reply =
                RecoServerTest::ask(*vanishing, std::move(enable), SM_ENABLE_VOCAB_REPLY);
            ASSERT_TRUE(reply && reply->rc == 0);
        }
        const int before = drops();
        vanishing->close_now();
        awaitDrop(before);
        ASSERT_GT(drops(), before) << records();

        std::string good = "#grammar " + dir_.file("isolated.gpk") + "\n" +
                           recording(tone, {3}, enabled ? 811 : 810);
        ClientRun next =
            client({"-u", "u3", "-e", "e3", "-t", "tt", server_->address(), list(good)});
        EXPECT_EQ(next.status, 0) << enabled << "\n" << next.output << records();
        EXPECT_NE(next.output.find("totals: 1 recordings"), std::string::npos) << next.output;
    }
}

// Two engine_client processes against one server: one after the other both
// recognise; at the same time the second is refused while the first
// recognises on, the code and its meaning printed: of the same user, the
// recognizer (the user is busy); of another user, the microphone (the
// first holds the audio focus).  A list that names a grammar again has it
// enabled again, not defined again.
TEST_F(EngineClientTest, TwoClientsOneAfterTheOtherAndAtTheSameTime)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    toneTree(tone);
    // A second user of the same language and task; its grammar has a name
    // of its own (the engine keeps grammars by name).
    tree_->user("u4", "User:\n\tName = Uma\nDefaults:\n\tDefault_Enrollid = e4\n");
    tree_->enrollment("u4", "e4",
                      "Enroll:\n\tLanguage = " + std::string(kado_tools::kToneLanguageName) +
                          "\n\tSample_Rate = 8000\n");
    kado_test::write_file(dir_.file("solo.gpk"), tone.isolated);
    const int words = static_cast<int>(tone.language.words.size());
    // isolated, sequence, isolated again.
    std::string isolated = "#grammar " + dir_.file("isolated.gpk") + "\n";
    std::string shortList = isolated + recording(tone, {2}, 900) + "#grammar " +
                            dir_.file("sequence.gpk") + "\n" + recording(tone, {1, 2}, 901) +
                            isolated + recording(tone, {4}, 902);
    kado_test::write_file(root_ + "/short.txt", shortList);
    kado_test::write_file(root_ + "/solo.txt",
                          "#grammar " + dir_.file("solo.gpk") + "\n" + recording(tone, {3}, 903));
    std::string longList = isolated;
    for (int k = 0; k < 8; ++k)
        longList += recording(tone, {(k * 3) % words}, 910 + k);
    kado_test::write_file(root_ + "/long.txt", longList);
    startEngine();
    const std::vector<std::string> again = {
        "-u", "u3", "-e", "e3", "-t", "tt", server_->address(), root_ + "/short.txt"};
    const std::vector<std::string> other = {
        "-u", "u4", "-e", "e4", "-t", "tt", server_->address(), root_ + "/solo.txt"};
    for (int k = 0; k < 2; ++k) {
        ClientRun run = client(again);
        ASSERT_EQ(run.status, 0) << run.output << records();
        EXPECT_NE(run.output.find("totals: 3 recordings"), std::string::npos) << run.output;
        run = client(other);
        ASSERT_EQ(run.status, 0) << run.output << records();
        EXPECT_NE(run.output.find("totals: 1 recordings, 1 accepted"), std::string::npos)
            << run.output;
    }

    struct Case {
        const char* what;
        std::vector<std::string> second;
        std::string refusal;
    };
    const Case cases[] = {
        {"the same user", again,
         "opening the recognizer for u3/e3/tt refused: SM_RC_USERID_BUSY (97): Speaker "
         "Identifier is busy."},
        {"another user", other,
         "switching the microphone on refused: SM_RC_NOT_VALID_REQUEST (1): Recognition engine "
         "not in the correct mode to accept the request. (another client holds the audio "
         "focus)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first at real-time pace, in a process of its own; the second
        // starts once the first's microphone is on (a client that waits for
        // the focus takes it when no utterance is in progress).
        const std::string firstOutput = dir_.file("first.txt");
        const std::string micOn = "<-- SM_MIC_ON_REPLY";
        auto count = [this, &micOn] {
            size_t n = 0;
            const std::string text = records();
            for (size_t at = text.find(micOn); at != std::string::npos;
                 at = text.find(micOn, at + 1))
                ++n;
            return n;
        };
        const size_t before = count();
        pid_t first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            int fd = open(firstOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
            std::string program = kado_test::binary_path("tools/engine_client");
            std::string address = server_->address(), list = root_ + "/long.txt";
            execl(program.c_str(), program.c_str(), "-u", "u3", "-e", "e3", "-t", "tt", "-w", "20",
                  address.c_str(), list.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto give_up =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(server_test::kPromptMs);
        while (count() == before && std::chrono::steady_clock::now() < give_up)
            usleep(10000);
        ClientRun run = client(c.second);
        int status = -1;
        waitpid(first, &status, 0);
        const std::string firstText = kado_test::read_file(firstOutput);
        EXPECT_GT(count(), before) << records();
        EXPECT_EQ(run.status, 1) << run.output << records();
        EXPECT_NE(run.output.find(c.refusal), std::string::npos) << run.output;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << firstText;
        EXPECT_NE(firstText.find("totals: 8 recordings"), std::string::npos) << firstText;

        // The server serves the next clients as before.
        run = client(again);
        EXPECT_EQ(run.status, 0) << run.output << records();
        run = client(other);
        EXPECT_EQ(run.status, 0) << run.output << records();
    }
}

TEST_F(EngineClientTest, RefusalsArePrintedByNameAndTheServerGoesOn)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    toneTree(tone);
    std::string good = "#grammar " + dir_.file("isolated.gpk") + "\n" + recording(tone, {3}, 800);
    std::string missing = dir_.file("missing.gpk");

    // Each on an engine of its own: the engine takes a language once a
    // process, so a recognizer opened by the refused client leaves the
    // next one without (the last case checks the attach alone).
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // the engine's address follows
        std::string list;
        std::string expected;  // in the client's output
        bool next_recognises;
    } cases[] = {
        {"wrong run directory", {}, good, "SM_RC_ENOCONN", true},
        {"unknown user",
         {"-u", "nobody", "-e", "e3", "-t", "tt"},
         good,
         "opening the recognizer for nobody/e3/tt refused: SM_RC_",
         true},
        {"missing grammar",
         {"-u", "u3", "-e", "e3", "-t", "tt"},
         "#grammar " + missing + "\n" + recording(tone, {3}, 801),
         "defining the grammar " + missing + " refused: SM_RC_",
         false},
        // Refused after recognising with a grammar: the client still
        // undefines that one, and the next client defines it again.
        {"missing second grammar",
         {"-u", "u3", "-e", "e3", "-t", "tt"},
         good + "#grammar " + missing + "\n" + recording(tone, {3}, 802),
         "defining the grammar " + missing + " refused: SM_RC_",
         true},
        // A recording the audio library does not play is named.
        {"recording in stereo",
         {"-u", "u3", "-e", "e3", "-t", "tt"},
         "#grammar " + dir_.file("isolated.gpk") + "\nstereo.wav\n",
         "switching the microphone on refused: SM_RC_BAD_AUDIO (10): The server detected an "
         "error with the audio source. (the recording stereo.wav: ",
         true},
    };
    kado_test::write_file(root_ + "/stereo.wav",
                          kado_test::wav_image(std::string(6400, '\0'), kado_tools::kToneRate, 2));
    for (const Case& c : cases) {
        server_.reset();
        startEngine();
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(c.arguments.empty() ? dir_.file("nowhere") : server_->address());
        arguments.push_back(list(c.list));
        ClientRun run = client(arguments);
        EXPECT_EQ(run.status, 1) << c.name << "\n" << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << c.name << "\n"
                                                                  << run.output << records();
        // The next client is served.
        if (c.next_recognises) {
            ClientRun next =
                client({"-u", "u3", "-e", "e3", "-t", "tt", server_->address(), list(good)});
            EXPECT_EQ(next.status, 0) << c.name << "\n" << next.output << records();
            EXPECT_NE(next.output.find("totals: 1 recordings"), std::string::npos) << next.output;
        } else {
            std::unique_ptr<reco_test::RawClient> next = RecoServerTest::client(0x103);
            EXPECT_NE(next->handle(), 0) << c.name;
        }
    }
    // A list outside the audio root, which the audio library does not read,
    // is named with the reason.
    const std::string outside = dir_.file("outside.txt");
    kado_test::write_file(outside, good);
    ClientRun run = client({"-u", "u3", "-e", "e3", "-t", "tt", server_->address(), outside});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("opening the recognizer for u3/e3/tt refused: SM_RC_BAD_AUDIO (10): "
                              "The server detected an error with the audio source. (the list " +
                              outside + ": "),
              std::string::npos)
        << run.output << records();
}

// With -s the client has the engine save each utterance and prints where:
// the file, in the session's folder of the engine's run directory, holds
// the utterance's samples (the tone language has no speech detector: all
// of them pass).
// An engine whose package hands no audio back refuses to save, and the
// client says so.
TEST_F(EngineClientTest, SavingPrintsWhereEachUtteranceWasSaved)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    toneTree(tone);
    kado_tools::ToneConditions conditions;
    const kado_tools::ToneUtterance said =
        kado_tools::GenerateToneUtterance(tone.language, {2}, conditions, 900);
    std::string path = list("#grammar " + dir_.file("isolated.gpk") + "\n" +
                            recording(tone, {2}, 900) + recording(tone, {4}, 901));

    // Saved as 16-bit samples, kept after the session.
    setenv("SPCH_PCMFMT", "16bit", 1);
    startEngine("\tdiscard_session_data = false\n");
    unsetenv("SPCH_PCMFMT");
    ClientRun run = client({"-s", "-u", "u3", "-e", "e3", "-t", "tt", server_->address(), path});
    ASSERT_EQ(run.status, 0) << run.output << records();
    const std::string saving = "saving each utterance in ";
    size_t at = run.output.find(saving);
    ASSERT_NE(at, std::string::npos) << run.output;
    at += saving.size();
    const std::string folder = run.output.substr(at, run.output.find(' ', at) - at);
    EXPECT_NE(run.output.find(" of the engine's run directory\n", at), std::string::npos);
    for (int k = 1; k <= 2; ++k) {
        const std::string line = "  saved:     " + folder + "/" + std::to_string(k) + ".pcm\n";
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;
    }
    // 16-bit samples after a header of 16 bytes: every whole frame said.
    const std::string saved = kado_test::read_file(run_dir() + "/" + folder + "/1.pcm");
    const size_t frames = said.samples.size() / kado_tools::kToneShift;
    ASSERT_EQ(saved.size(), 16 + 2 * frames * kado_tools::kToneShift) << records();
    EXPECT_EQ(saved.compare(0, 8, "PCM8    "), 0);
    EXPECT_EQ(std::memcmp(saved.data() + 16, said.samples.data(), saved.size() - 16), 0);

    server_.reset();
    toneTaskWithoutEndpointedAudio();
    startEngine();
    ClientRun refused =
        client({"-s", "-u", "u3", "-e", "e3", "-t", "tt", server_->address(), path});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("asking the engine to save the audio refused: "
                                  "SM_RC_NOT_VALID_REQUEST (1)"),
              std::string::npos)
        << refused.output;
}

TEST_F(EngineClientTest, AWrongCommandLineOrListIsRefusedBeforeAnyEngine)
{
    for (std::vector<std::string> arguments : {std::vector<std::string>{},
                                               {"1@localhost"},
                                               {"-p", "slow", "1@localhost", "l.txt"},
                                               {"-w", "0", "1@localhost", "l.txt"},
                                               {"-w", "5x", "1@localhost", "l.txt"},
                                               {"-w", "3601", "1@localhost", "l.txt"},
                                               {"-w", "4294967297", "1@localhost", "l.txt"},
                                               {"-i", "0", "1@localhost", "l.txt"},
                                               {"-i", "2147483648", "1@localhost", "l.txt"},
                                               {"-i", "12x", "1@localhost", "l.txt"}}) {
        ClientRun run = client(arguments);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find("usage: engine_client"), std::string::npos) << run.output;
    }
    struct {
        std::string list, expected;
    } lists[] = {
        {"r.wav\n", "line 1: a recording before any #grammar"},
        {"\n#grammar /g/\nr.wav\n", "line 2: a grammar without a name"},
        {"#dictation /g/\nr.wav\n", "line 1: a grammar without a name"},
        {"#grammar /a/g.gpk\nr.wav\n#dictation /a/g.gpk\nr.wav\n",
         "line 3: the name g is /a/g.gpk's already"},
        {"#grammar /a/g.gpk\nr.wav\n#grammar /b/g.gpk\nr.wav\n",
         "line 3: the name g is /a/g.gpk's already"},
    };
    for (const auto& c : lists) {
        ClientRun run = client({"1@localhost", list(c.list)});
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
    }
    ClientRun run = client({"1@localhost", root_ + "/absent.txt"});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("cannot read the list"), std::string::npos) << run.output;
}

}  // namespace
