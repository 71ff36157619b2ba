// The stack decoder through the server: the product's program asrengine on
// a run tree made by make_run_tree with its dictation part (task t2 over
// the wrap package of both searches), the demo client engine_client
// defining the public trigram's dictation vocabulary as an "slm_stack"
// grammar package and the cards grammar as an "fsg_stack" package, and
// recognising a read sentence and a cards recording over loopback TCP.  The
// words must be those of the engine's own run with the same packages and
// parameters (whether they are right is the stack decoder's matter).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"
#include "engine_driver.h"
#include "real_speech.h"
#include "real_speech_dictation.h"
#include "real_speech_server.h"
#include "run_program.h"
#include "server_program.h"
#include "speech_set.h"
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
        for (kado_tools::Recording const& r : recordings)
            if (r.grammar == kado_tools::SpeechGrammar::kCards &&
                r.reference.size() > w->cards.reference.size())
                w->cards = r;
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

}  // namespace real_speech_server_test
}  // namespace
