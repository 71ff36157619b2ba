// real_speech_stack_demo: recognises the public test recordings through the
// engine with the converted public model in one composition of both
// searches: the stack decoder with the cards grammar, the word loop over
// the cards words and the go-forward grammar file as finite-state grammars,
// and with the turtle language model over the go-forward recording; beside
// each, the grammar search with the same grammar compiled.  Prints per
// recording the reference, both searches' words and real-time factors, then
// the totals, the vocabulary's loading time and the peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "real_speech_stack.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

// Runs each chosen test recording through two searches in one engine, the stack decoder and the
// grammar search, and prints their words, errors and speed side by side. The command line is
// settled first, then the package is converted if needed, and only then does loading fill the one
// setup that the recognitions share. Passes pair a stack vocabulary with a grammar, and each
// recording of a pass is recognised once with either. Counts of words and errors start afresh with
// each pass, while audio and CPU time add up over the whole run for the closing lines.
char const kUsage[] =
    "usage: real_speech_stack_demo --dir DIR [--model MODEL_DIR] [--data DATA_DIR]\n"
    "                              [--convert] [--set KEY=VALUE]... [--only RECORDING]\n"
    "                              [--pass cards|loop|goforward|turtle]\n"
    "\n"
    "Converts the public model into DIR/real_speech_stack.pkg when it is missing\n"
    "(or with --convert), compiles the grammars into DIR with the grammar\n"
    "compiler beside this program, makes the stack decoder's grammars and\n"
    "vocabulary, and recognises the test recordings fed in packets of 20 ms.\n"
    "--set gives the engine a parameter (e.g. rec.search.stack.DM_Implicit_XX=0).\n"
    "--only and --pass restrict the run to one recording (e.g. 003) or one\n"
    "vocabulary (to trace it with KADO_TOOL_LOG_LEVEL=DEBUG).\n"
    "MODEL_DIR and DATA_DIR default to the folders where the public model and\n"
    "its test recordings are installed.\n";

// The folder is taken from the running executable, not the working directory, so the grammar
// compiler beside it is found wherever the demo is started. readlink writes no terminating zero,
// hence the string is built from the returned length; a failed or empty read falls back to the
// current folder. /opt/t/demo gives /opt/t.
std::string ProgramFolder()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

// Returns the exit status so that a caller can report and leave in one statement; 1 means the work
// failed, while a bad command line ends with 2.
int Fail(std::string const& what)
{
    std::cerr << "real_speech_stack_demo: " << what << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    std::string only, only_pass;
    bool convert = false;
    // The recording parameters go in first and the command line is then read into the same set,
    // which is later handed to LoadRealStack to initialise the engine.
    Kado::ParamSet params = kado_tools::RecordingParams();
    kado_tools::CommandLine line;
    if (!kado_tools::ReadCommandLine(argc, argv, {"dir", "model", "data", "only", "pass"},
                                     {"convert"}, &params, line)) {
        std::cerr << kUsage;
        return 2;
    }
    dir = line.value("dir");
    model = line.value("model", model);
    data = line.value("data", data);
    only = line.value("only");
    only_pass = line.value("pass");
    convert = line.flag("convert");
    if (!only_pass.empty() && only_pass != "cards" && only_pass != "loop" &&
        only_pass != "goforward" && only_pass != "turtle") {
        std::cerr << kUsage;
        return 2;
    }
    if (dir.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const missing = kado_tools::MissingSpeechFiles(model, data);
    if (!missing.empty()) return Fail("the public model or test data is missing: " + missing);
    kado_tools::ToneToolLogger();

    std::string error;
    std::string const package_path = dir + "/" + kado_tools::kRealStackPackageFile;
    kado_tools::RealStackSetup setup;
    // A readable package is reused as it stands, so after a change to the model it must be
    // converted again with --convert or removed. This has to come before LoadRealStack, which
    // reads the package from the same folder.
    if (convert || access(package_path.c_str(), R_OK) != 0) {
        double const start = kado_tools::ThreadCpuSeconds();
        if (!kado_tools::WriteRealStackPackage(model, data, dir, "", error)) return Fail(error);
        std::printf("converted the model into %s in %.1f s CPU\n", package_path.c_str(),
                    kado_tools::ThreadCpuSeconds() - start);
    }
    // Taken after the conversion, so the load time printed below leaves the conversion out.
    double const load_start = kado_tools::ThreadCpuSeconds();
    if (!kado_tools::LoadRealStack(model, data, ProgramFolder() + "/grammar_compiler", dir, params,
                                   setup, error))
        return Fail(error);
    std::printf(
        "engine ready: package %zu bytes, three compiled grammars, three finite-state grammars "
        "and the turtle vocabulary (%d words, %d n-grams the store cannot hold; loaded and "
        "defined in %.3f s CPU); %.3f s CPU in all\n\n",
        setup.package_size, setup.turtle_words, setup.turtle_dropped, setup.vocabulary_seconds,
        kado_tools::ThreadCpuSeconds() - load_start);

    // Index 0 is the stack decoder and index 1 the grammar search, here and in the arrays below. A
    // recording that serves two passes is added twice, in audio as in CPU time.
    double audio[2] = {0.0, 0.0}, cpu[2] = {0.0, 0.0};
    for (kado_tools::RealStackPass const& pass : kado_tools::RealStackPasses(setup)) {
        // These ids and the names below are matched by position, so both lists must keep the same
        // order. With --pass loop, the cards pass matches at k = 0 under another name and is
        // skipped, while the loop pass matches at k = 1 under its own name and runs.
        int const stack_ids[] = {setup.fsg_cards, setup.fsg_loop, setup.fsg_goforward,
                                 setup.turtle_id};
        char const* const pass_names[] = {"cards", "loop", "goforward", "turtle"};
        bool skip = false;
        for (int k = 0; k < 4; ++k)
            if (!only_pass.empty() && pass.stack_id == stack_ids[k] && only_pass != pass_names[k])
                skip = true;
        if (skip) continue;
        std::printf(
            "%s (stack decoder) beside %s (grammar search)\n  %-10s %-36s %-36s %7s "
            "%-36s %7s\n",
            pass.stack_name, pass.viterbi_name, "recording", "reference", "stack decoder", "RTF",
            "grammar search", "RTF");
        int utterances = 0, words = 0, errors[2] = {0, 0}, right[2] = {0, 0};
        for (kado_tools::Recording const& r : setup.recordings) {
            if (r.grammar != pass.recordings || (!only.empty() && r.name != only)) continue;
            kado_tools::RealStackOutcome outcome[2];
            // The order fixes which search each outcome belongs to.
            int const ids[2] = {pass.stack_id, pass.viterbi_id};
            for (int k = 0; k < 2; ++k) {
                if (!kado_tools::RecogniseRecording(setup, ids[k], r, outcome[k], error))
                    return Fail(r.name + ": " + error);
                audio[k] += outcome[k].seconds;
                cpu[k] += outcome[k].cpu;
                errors[k] += outcome[k].errors;
                // Adds one only when the recording has no word error at all.
                right[k] += outcome[k].errors == 0;
            }
            ++utterances;
            words += int(r.reference.size());
            // The real-time factor is CPU time over audio time: 0.05 s for 2.5 s of audio prints
            // 0.0200. The mark at the end of the line looks at the stack decoder alone.
            std::printf("  %-10s %-36s %-36s %7.4f %-36s %7.4f%s\n", r.name.c_str(),
                        kado_tools::JoinWords(r.reference).c_str(),
                        kado_tools::JoinWords(outcome[0].recognition.words).c_str(),
                        outcome[0].cpu / outcome[0].seconds,
                        kado_tools::JoinWords(outcome[1].recognition.words).c_str(),
                        outcome[1].cpu / outcome[1].seconds,
                        outcome[0].errors == 0 ? "" : "  <- stack decoder wrong");
            // With one recording, the words of both searches with their frames.
            for (int k = 0; !only.empty() && k < 2; ++k) {
                auto& result = outcome[k].recognition.result;
                std::printf("    %s:", k == 0 ? "stack decoder" : "grammar search");
                // The hypothesis count is tested before the first hypothesis is asked for its
                // tokens, so a search without a result prints just its label.
                for (int t = 0; result.get_hyp_count() > 0 && t < result.get_tok_count(0); ++t) {
                    auto token = result(0, t);
                    std::printf(" %s(%d-%d)", token->get_spelling().c_str(),
                                token->get_start_frame(), token->get_end_frame());
                }
                std::printf("\n");
            }
        }
        std::printf(
            "  stack decoder: %d of %d recordings right, %d word errors in %d words; "
            "grammar search: %d right, %d word errors\n\n",
            right[0], utterances, errors[0], words, right[1], errors[1]);
    }
    // The peak covers the process from its start, a conversion in this run included, but no child
    // processes. Linux gives it in kilobytes.
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // The filters may leave no recording to run; the audio time is then zero and the factor prints
    // as 0 instead of dividing by it.
    std::printf("stack decoder: %.1f s of audio in %.3f s CPU, real-time factor %.4f\n", audio[0],
                cpu[0], audio[0] > 0 ? cpu[0] / audio[0] : 0.0);
    std::printf("grammar search: %.1f s of audio in %.3f s CPU, real-time factor %.4f\n", audio[1],
                cpu[1], audio[1] > 0 ? cpu[1] / audio[1] : 0.0);
    std::printf("peak resident memory %ld kB\n", usage.ru_maxrss);
    // Misrecognised words do not change the exit status; they show only in the printed counts.
    return 0;
}
