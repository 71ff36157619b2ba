// tone_demo: recognises generated utterances of the tone language through
// the engine and prints, per utterance, the words said, the words
// recognised, the confidence and the real-time factor, then the totals.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: tone_demo --dir DIR [--count N] [--seed SEED] [--language SEED]\n"
    "\n"
    "Reads DIR/tone.pkg, DIR/isolated.img and DIR/sequence.img (made by\n"
    "tone_model_gen and grammar_compiler), initialises the engine, and\n"
    "recognises N generated utterances of each grammar (default 6) drawn from\n"
    "SEED (default 424242), in turn clean, at 10 dB SNR and 20 dB below the\n"
    "training level, fed in packets of 20 ms.\n";

}  // namespace

// Returns 2 for a bad command line, 1 when the files, the engine or a recognition fail, and 0
// otherwise, whatever the number of word errors.
int main(int argc, char** argv)
{
    std::string dir;
    int count = 6;
    uint64_t seed = 424242;
    uint64_t language_seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        // Each option takes a value, so a name in last place ends in the usage text.
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        char const* value = argv[++i];
        if (a == "--dir") {
            dir = value;
        } else if (a == "--count") {
            // Text without digits becomes 0, which the check after the loop turns down.
            count = std::atoi(value);
        } else if (a == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        } else if (a == "--language") {
            language_seed = std::strtoull(value, nullptr, 10);
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (dir.empty() || count < 1) {
        std::cerr << kUsage;
        return 2;
    }
    kado_tools::ToneToolLogger();

    std::vector<uint32_t> package;
    size_t package_size = 0;
    std::vector<uint32_t> isolated, sequence;
    size_t isolated_size = 0, sequence_size = 0;
    if (!kado_tools::ReadImage(dir + "/tone.pkg", package, package_size) ||
        !kado_tools::ReadImage(dir + "/isolated.img", isolated, isolated_size) ||
        !kado_tools::ReadImage(dir + "/sequence.img", sequence, sequence_size)) {
        std::cerr << "tone_demo: cannot read the package or the grammars in " << dir << '\n';
        return 1;
    }
    double const load_start = kado_tools::ThreadCpuSeconds();
    kado_tools::EngineDriver engine;
    std::string error;
    // The images are held as 32-bit words while their sizes count bytes, so the string is cut by
    // size and not by the number of words.
    auto bytes = [](std::vector<uint32_t> const& image, size_t size) {
        return std::string(reinterpret_cast<char const*>(image.data()), size);
    };
    int isolated_id = -1, sequence_id = -1;
    // The first step that fails leaves its message in error and the rest are skipped, as both
    // grammars need an engine that is ready.
    if (!engine.initialize(package.data(), package_size, error) ||
        (isolated_id = engine.define_grammar("isolated", "Tone", bytes(isolated, isolated_size),
                                             error)) < 0 ||
        (sequence_id = engine.define_grammar("sequence", "Tone", bytes(sequence, sequence_size),
                                             error)) < 0) {
        std::cerr << "tone_demo: " << error << '\n';
        return 1;
    }
    std::printf("engine ready: package %zu bytes, two grammars, %.3f s CPU\n\n", package_size,
                kado_tools::ThreadCpuSeconds() - load_start);

    // This has to be the seed the package and grammars were made from. The spellings w0 to w14 are
    // the same for all seeds and only the unit strings differ, so another seed would show up as
    // wrong words and not as a load error.
    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(language_seed);
    struct Condition {
        char const* name;
        // At 200 dB the noise is 1e-10 of the speech, far below one sample step; a level of -20 dB
        // multiplies the samples by 0.1.
        double snr_db, level_db;
    } const conditions[] = {
        {"clean", 200.0, 0.0}, {"10 dB SNR", 10.0, 0.0}, {"20 dB lower", 20.0, -20.0}};
    struct Grammar {
        char const* name;
        int id;
        int max_words;
    } const grammars[] = {{"isolated", isolated_id, 1}, {"sequence", sequence_id, 5}};

    int utterances = 0, right = 0, words = 0, errors = 0;
    kado_tools::DemoTotals totals;
    for (Grammar const& grammar : grammars) {
        if (!engine.activate({grammar.id}, error)) {
            std::cerr << "tone_demo: " << error << '\n';
            return 1;
        }
        std::printf("grammar %s\n", grammar.name);
        std::printf("  %-12s %-28s %-28s %6s %7s\n", "condition", "said", "recognised", "conf",
                    "RTF");
        for (int u = 0; u < count; ++u) {
            // The conditions take turns: 6 utterances give each of them two, 4 give clean two and
            // the others one.
            Condition const& condition = conditions[u % 3];
            kado_tools::ToneConditions c;
            c.snr_db = condition.snr_db;
            c.level_db = condition.level_db;
            // With no random range the level is exactly the condition's.
            c.level_range_db = 0.0;
            // The seed depends on the grammar and on u but not on count, so utterance u stays the
            // same in a longer run. The grammars' seeds start 400012 apart (100003 against
            // 500015), so they share none below that count.
            kado_tools::ToneUtterance const utterance = kado_tools::GenerateRandomToneUtterance(
                language, grammar.max_words, c,
                seed + uint64_t(grammar.max_words) * 100003u + uint64_t(u));
            std::vector<std::string> said;
            for (int w : utterance.words)
                said.push_back(language.words[size_t(w)].spelling);
            kado_tools::Recognition recognition;
            double rtf = 0.0;
            if (!totals.recognize(engine, utterance.samples, kado_tools::kToneRate, 5, recognition,
                                  error, rtf)) {
                std::cerr << "tone_demo: " << error << '\n';
                return 1;
            }
            int const e = kado_tools::WordErrors(said, recognition.words);
            ++utterances;
            // An utterance is right only without a single word error, while the word error rate
            // divides the errors of all utterances by the words said.
            right += e == 0;
            words += int(said.size());
            errors += e;
            std::printf("  %-12s ", condition.name);
            kado_tools::PrintRecognition(28, said, recognition, rtf, e != 0);
        }
        std::printf("\n");
    }
    std::printf("%d utterances, %d right; %d words, %d word errors (WER %.1f %%)\n", utterances,
                right, words, errors, words > 0 ? 100.0 * errors / words : 0.0);
    totals.print();
    return 0;
}
