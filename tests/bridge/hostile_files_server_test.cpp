// Hostile files and settings against the server with the real engine: the
// server core in a process of its own over the real bridge and the tone
// language, one well-behaved client recognising beside one hostile client
// at a time.  The hostile client names pipes, links to pipes, a record far
// larger than any real one, the server's own files as the engine log, and
// settings the task's package cannot honour; each is refused while the
// well-behaved client's requests and recognition go on as usual, and
// nothing outside what the hostile client owns is created or truncated.
// The whole test runs under an alarm: a server stuck opening a pipe ends
// it instead of hanging it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_files.h"
#include "smlayout.h"
#include "tone_server_fixture.h"

namespace {

using reco_test::Message;
using reco_test::RawClient;
using reco_test::Request;

// Answers within this many milliseconds count as usual (a stuck server
// answers none).
const int kUsualMs = 10000;

class HostileFilesServerTest : public kado_test::ToneServerTest {
public:
    HostileFilesServerTest() : ToneServerTest("audfile.so") {}

protected:
    void SetUp() override
    {
        ToneServerTest::SetUp();
        alarm(300);
    }
    void TearDown() override
    {
        alarm(0);
        ToneServerTest::TearDown();
    }

    // SM_SET_BINARY of `item` with a text: the reply's code, -1 without one.
    static int setBinary(RawClient& client, int item, const std::string& text)
    {
        if (!client.send_bytes(binaryRequest(client, SM_SET_BINARY, item, text))) return -1;
        Message reply = receiveType(client, SM_SET_BINARY_REPLY, nullptr, kUsualMs);
        return reply ? reply->rc : -1;
    }
    static int set(RawClient& client, int item, int32_t value)
    {
        if (!client.request(SM_SET, item, value)) return -1;
        Message reply = receiveType(client, SM_SET_REPLY, nullptr, kUsualMs);
        return reply ? reply->rc : -1;
    }
    static int defineGrammar(RawClient& client, const std::string& vocab, const std::string& path,
                             int32_t options)
    {
        Request define(SM_DEFINE_GRAMMAR);
        define.text(SmDefineGrammar::VOCAB, vocab)
            .text(SmDefineGrammar::GRAMMAR, path)
            .number(SmDefineGrammar::OPTIONS, options);
        if (!client.send_bytes(define.bytes(client.appid(), client.handle(), 1))) return -1;
        Message reply = receiveType(client, SM_DEFINE_GRAMMAR_REPLY, nullptr, kUsualMs);
        return reply ? reply->rc : -1;
    }
    // The tone records and isolated-word grammar (toneTreeAndGrammar) and
    // word.wav, one utterance of the language's first word: the grammar's
    // path and that word.
    void oneWord(std::string& grammar, std::string& word)
    {
        const kado_test::ToneFixture& tone = kado_test::Tone();
        ASSERT_FALSE(tone.isolated.empty()) << tone.error;
        grammar = toneTreeAndGrammar(tone);
        kado_tools::ToneConditions conditions;
        wav("word.wav", kado_tools::GenerateToneUtterance(tone.language, {0}, conditions, 601));
        word = tone.language.words[0].spelling;
    }

    // Initialises a client of the tone language as `user`, `enrollment`
    // and `task` (lock -1: beside a client holding the user; a log level
    // that is not 0 replaces the engine log's level word); the reply's
    // code.
    int initAs(RawClient& client, const std::string& user, const std::string& enrollment,
               const std::string& task = "tt", int32_t lock = 0, int32_t log_level = 0)
    {
        reco_test::InitRequest init;
        init.user = user;
        init.enrollment = enrollment;
        init.task = task;
        init.override_lock = lock;
        init.log_level = log_level;
        init.language = kado_tools::kToneLanguageName;
        init.audio = "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300";
        Message reply;
        if (!client.send_bytes(init.bytes(client.appid(), client.handle()))) return -1;
        reply = receiveType(client, SM_INIT_RECOGNIZER_REPLY, nullptr, kUsualMs);
        return reply ? reply->rc : -1;
    }

    // A user with an enrollment of the tone language.
    void toneUser(const std::string& user, const std::string& enrollment)
    {
        tree_->user(user, "User:\n\tName = " + user + "\n");
        tree_->enrollment(user, enrollment,
                          "Enroll:\n\tLanguage = " + std::string(kado_tools::kToneLanguageName) +
                              "\n\tSample_Rate = 8000\n");
    }
    // Replaces `path` by a pipe without a writer.
    static void pipeAt(const std::string& path)
    {
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }
    static bool isPipe(const std::string& path)
    {
        struct stat status;
        return lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    }
    static long long sizeOf(const std::string& path)
    {
        struct stat status;
        return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
    }
};

TEST_F(HostileFilesServerTest, HostileNamesAndSettingsAreRefusedWhileAnotherClientRecognises)
{
    std::string grammar, word;
    ASSERT_NO_FATAL_FAILURE(oneWord(grammar, word));
    const std::string language = kado_tools::kToneLanguageName;
    toneTaskWithoutEndpointedAudio();

    // The hostile client's files.
    const std::string pipe = dir_.file("pipe.gpk");
    pipeAt(pipe);
    const std::string linkToPipe = dir_.file("link.gpk");
    ASSERT_EQ(symlink(pipe.c_str(), linkToPipe.c_str()), 0);
    const std::string tasks = tree_->tasksDir(language);

    // Files of the run directory the engine log must not take.
    const std::string outside = dir_.file("outside.txt");
    kado_test::write_file(outside, "kept\n");
    const std::string package = tasks + "/tone.pkg";
    const long long packageBytes = sizeOf(package);

    startEngine();
    std::unique_ptr<RawClient> good = client(0x101);
    ASSERT_TRUE(openSession(*good, language, "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300",
                            "isolated", grammar));
    ASSERT_EQ(utterance(*good), std::vector<std::string>{word});

    const std::string run = run_dir();
    ASSERT_EQ(link(package.c_str(), (run + "/package.log").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (run + "/outside.log").c_str()), 0);
    pipeAt(run + "/pipe.log");
    const std::string segment = run + "/.autostart_seg";
    const long long segmentBytes = sizeOf(segment);

    struct Case {
        const char* what;
        bool session;                        // the hostile client starts a session first
        std::function<int(RawClient&)> act;  // the hostile client's request: its code
        int refusal;                         // the code expected; -2: any but 0
    };
    const std::vector<Case> cases = {
        {"grammar that is a pipe", true,
         [&](RawClient& c) { return defineGrammar(c, "hostile", pipe, 0); }, -2},
        {"grammar that is a pipe, as a text vocabulary", true,
         [&](RawClient& c) { return defineGrammar(c, "hostile", pipe, 0x02000000); }, -2},
        {"grammar that is a link to a pipe", true,
         [&](RawClient& c) { return defineGrammar(c, "hostile", linkToPipe, 0); }, -2},
        {"grammar that is a folder", true,
         [&](RawClient& c) { return defineGrammar(c, "hostile", dir_.file("db"), 0); }, -2},
        {"saving the audio the engine does not hand back", true,
         [&](RawClient& c) { return set(c, 1, 1); }, 1},
        {"the audio log type at level 2", true,
         [&](RawClient& c) { return set(c, 52, 0x40000010 | 0x08000000); }, 1},
        {"engine state bytes the engine refuses", true,
         [&](RawClient& c) { return setBinary(c, 2, "not a state"); }, 1},
        {"engine log onto a mapped package", false,
         [&](RawClient& c) { return setBinary(c, 100, "package.log"); }, 62},
        {"engine log onto the autostart segment's file", false,
         [&](RawClient& c) { return setBinary(c, 100, ".autostart_seg"); }, 62},
        {"engine log onto the lock log", false,
         [&](RawClient& c) { return setBinary(c, 100, "locklog"); }, 62},
        {"engine log through a link", false,
         [&](RawClient& c) { return setBinary(c, 100, "outside.log"); }, 62},
        {"engine log onto a pipe", false,
         [&](RawClient& c) { return setBinary(c, 100, "pipe.log"); }, 62},
    };
    int32_t appid = 0x201;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A well-behaved client attaches beside the hostile one, which
        // shares its user (the newest session takes the focus: the
        // well-behaved client starts its session once the hostile one left).
        good.reset();
        ASSERT_TRUE(eventually([&] { return !userLocked("u3"); }));
        good = client(appid++);
        std::unique_ptr<RawClient> hostile = client(appid++);
        if (c.session) {
            ASSERT_EQ(initAs(*hostile, "u3", "e3", "tt", -1), 0) << records();
        }
        const int rc = c.act(*hostile);
        if (c.refusal == -2) {
            EXPECT_NE(rc, 0);
            EXPECT_NE(rc, -1) << "no answer";
        } else {
            EXPECT_EQ(rc, c.refusal);
        }
        hostile.reset();
        EXPECT_TRUE(openSession(*good, language,
                                "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300", "isolated",
                                grammar));
        EXPECT_EQ(utterance(*good), std::vector<std::string>{word}) << records();
    }

    // Nothing the hostile client named was replaced, truncated or written.
    EXPECT_TRUE(isPipe(pipe));
    EXPECT_TRUE(isPipe(run + "/pipe.log"));
    EXPECT_EQ(sizeOf(package), packageBytes);
    EXPECT_EQ(sizeOf(segment), segmentBytes);
    EXPECT_EQ(kado_test::read_file(outside), "kept\n");
    // A file of the client's own naming still takes the engine log.
    std::unique_ptr<RawClient> owner = client(appid++);
    EXPECT_EQ(setBinary(*owner, 100, "mine.log"), 0);
    EXPECT_GE(sizeOf(run + "/mine.log"), 0);
}

// With a package that hands its speech back, the settings that save the
// audio are taken, and end with the client that set them: the log levels
// that save every utterance of every client, which here would fail every
// later microphone request (the log folder they save into is not there),
// leave the next client's utterance as it was.
TEST_F(HostileFilesServerTest, SavingSettingsAreTakenAndEndWithTheirClient)
{
    std::string grammar, word;
    ASSERT_NO_FATAL_FAILURE(oneWord(grammar, word));
    const std::string language = kado_tools::kToneLanguageName;
    startEngine();
    struct Case {
        const char* what;
        int item;       // SM_SET item; 0: the initialisation's log level
        int32_t value;  // its value, or that level
    };
    const Case cases[] = {
        {"saving the audio", 1, 1},
        {"the audio log type at level 2", 52, 0x40000010 | 0x08000000},
        {"the recognition log type at level 2", 52, 0x40000010 | 2},
        {"every log type at level 2 as the client initialises", 0, 2},
    };
    int32_t appid = 0x301;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RawClient> saving = client(appid++);
        ASSERT_EQ(initAs(*saving, "u3", "e3", "tt", 0, c.item == 0 ? c.value : 0), 0) << records();
        if (c.item != 0) {
            EXPECT_EQ(set(*saving, c.item, c.value), 0);
        }
        saving.reset();
        ASSERT_TRUE(eventually([&] { return !userLocked("u3"); }));
        std::unique_ptr<RawClient> next = client(appid++);
        EXPECT_TRUE(openSession(*next, language,
                                "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300", "isolated",
                                grammar));
        EXPECT_EQ(utterance(*next), std::vector<std::string>{word}) << records();
        next.reset();
        ASSERT_TRUE(eventually([&] { return !userLocked("u3"); }));
    }
}

// Records a client's initialisation reads that are pipes, links to pipes
// or far larger than any record: each hostile client is the first to
// start a session on a server of its own, beside a well-behaved client
// that has attached; it is answered at once (refused, but for a user
// record, whose defaults the session then goes without), the clients
// beside it are answered, the well-behaved one recognises once the hostile
// one has left, and the records are left as they were.
TEST_F(HostileFilesServerTest, RecordsThatArePipesOrHugeAreAnsweredAtOnce)
{
    std::string grammar, word;
    ASSERT_NO_FATAL_FAILURE(oneWord(grammar, word));
    const std::string language = kado_tools::kToneLanguageName;
    const std::string pipe = dir_.file("pipe");
    pipeAt(pipe);
    toneUser("u4", "e4");
    toneUser("u5", "e5");
    pipeAt(tree_->userRecord("u5"));
    toneUser("u6", "e6");
    unlink(tree_->userRecord("u6").c_str());
    ASSERT_EQ(symlink(pipe.c_str(), tree_->userRecord("u6").c_str()), 0);
    toneUser("u7", "e7");
    pipeAt(tree_->enrollmentRecord("u7", "e7"));
    toneUser("u8", "e8");
    // A record with a sound beginning, 48 MiB long.
    ASSERT_EQ(truncate(tree_->userRecord("u8").c_str(), 48ll << 20), 0);
    const std::string tasks = tree_->tasksDir(language);
    tree_->task(language, "tq",
                "Info:\n\tLanguage = " + language +
                    "\nFiles:\n\tKado-Package = tone.pkg\n\tKado-Parameters = tq.par\n");
    pipeAt(tasks + "/tq.par");
    tree_->task(language, "tl",
                "Info:\n\tLanguage = " + language +
                    "\nFiles:\n\tKado-Package = tone.pkg\n\tKado-Parameters = tl.par\n");
    ASSERT_EQ(symlink(pipe.c_str(), (tasks + "/tl.par").c_str()), 0);
    tree_->task(language, "tr",
                "Info:\n\tLanguage = " + language + "\nFiles:\n\tKado-Package = tr.pkg\n");
    ASSERT_EQ(symlink(pipe.c_str(), (tasks + "/tr.pkg").c_str()), 0);
    tree_->task(language, "tp",
                "Info:\n\tLanguage = " + language + "\nFiles:\n\tKado-Package = tp.pkg\n");
    pipeAt(tasks + "/tp.pkg");
    pipeAt(tasks + "/ts.tid");

    // A user record that cannot be read leaves the user's defaults unset
    // (the session goes on without them); every other record refuses.
    struct Case {
        const char* what;
        std::string user, enrollment, task;
        bool refused;
    };
    const Case cases[] = {
        {"user record that is a pipe", "u5", "e5", "tt", false},
        {"user record that is a link to a pipe", "u6", "e6", "tt", false},
        {"user record of 48 MiB", "u8", "e8", "tt", false},
        {"enrollment record that is a pipe", "u7", "e7", "tt", true},
        {"task record that is a pipe", "u4", "e4", "ts", true},
        {"task whose parameter file is a pipe", "u4", "e4", "tq", true},
        {"task whose parameter file is a link to a pipe", "u4", "e4", "tl", true},
        {"task whose package is a pipe", "u4", "e4", "tp", true},
        {"task whose package is a link to a pipe", "u4", "e4", "tr", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reset();
        startEngine();
        std::unique_ptr<RawClient> good = client(0x101);
        std::unique_ptr<RawClient> hostile = client(0x201);
        const int rc = initAs(*hostile, c.user, c.enrollment, c.task);
        EXPECT_NE(rc, -1) << "no answer";
        if (c.refused) {
            EXPECT_NE(rc, 0);
        }
        // The well-behaved client beside it is answered, and a new one
        // attaches.
        EXPECT_EQ(set(*good, 16, 1), 0);
        std::unique_ptr<RawClient> later = client(0x102);
        EXPECT_EQ(set(*later, 16, 1), 0);
        // Once the hostile client has left, the well-behaved one starts the
        // language's session and recognises, as on a server the hostile
        // client never reached.
        hostile.reset();
        EXPECT_TRUE(eventually([&] { return !userLocked(c.user); }));
        EXPECT_TRUE(openSession(*good, language,
                                "pcm;audfile.so;;file=word.wav,pace=fast,pad_ms=300", "isolated",
                                grammar));
        EXPECT_EQ(utterance(*good), std::vector<std::string>{word}) << records();
    }
    for (const std::string& path :
         {pipe, tree_->userRecord("u5"), tree_->enrollmentRecord("u7", "e7"), tasks + "/tq.par",
          tasks + "/tp.pkg", tasks + "/ts.tid"})
        EXPECT_TRUE(isPipe(path)) << path;
    EXPECT_EQ(sizeOf(tree_->userRecord("u8")), 48ll << 20);
}

// A package that reads float samples: the server's 16-bit audio reaches it
// as floats on the same scale, and the word is recognised (under the
// sanitizers: nothing read past the audio buffer).
TEST_F(HostileFilesServerTest, APackageReadingFloatSamplesRecognisesTheServersAudio)
{
    const kado_test::ToneFixture& tone = kado_test::Tone();
    ASSERT_FALSE(tone.isolated.empty()) << tone.error;
    const std::string grammar = toneTreeAndGrammar(tone);
    const std::string language = kado_tools::kToneLanguageName;
    const std::string tasks = tree_->tasksDir(language);
    tree_->task(language, "tt",
                "Info:\n\tLanguage = " + language +
                    "\nFiles:\n\tKado-Package = tone.pkg\n\tKado-Parameters = float.par\n");
    kado_test::write_file(tasks + "/float.par", "rec.pcm.audio_format = float;\n");
    kado_tools::ToneConditions conditions;
    const int words = static_cast<int>(tone.language.words.size());
    ASSERT_GE(words, 2);
    wav("first.wav",
        kado_tools::GenerateToneUtterance(tone.language, {words - 1}, conditions, 611));

    startEngine();
    std::unique_ptr<RawClient> a = client(0x101);
    ASSERT_TRUE(openSession(*a, language, "pcm;audfile.so;;file=first.wav,pace=fast,pad_ms=300",
                            "isolated", grammar));
    EXPECT_EQ(
        utterance(*a),
        std::vector<std::string>{tone.language.words[static_cast<size_t>(words - 1)].spelling})
        << records();
}

}  // namespace
