// tone_stack_demo: recognises sentences of the tone language's word process
// through the engine with the stack decoder and the trigram estimated from
// the process's text, and prints per sentence the words said, the words
// recognised, the confidence and the real-time factor, then the totals:
// the word error rate, the share of sentences whose words are within the
// n-best top 5 and, given the compiled grammar of a loop of the same words,
// the word error rate of the grammar search on the same audio and the share
// of sentences where both give the same words.
//
//   tone_stack_demo --grammar-text DIR
//       writes DIR/loop.grammar, DIR/leaves.txt and DIR/phones.txt for
//       grammar_compiler (no training);
//   tone_stack_demo --dir DIR [--count N] [--seed SEED] [--snr DB] [--quiet]
//       trains the model (as tone_model_gen does), writes DIR/tone_stack.pkg,
//       DIR/words.vpk (the vocabulary package file, read back through the
//       engine driver's reader) and DIR/tone.arpa, and recognises N
//       sentences (default 20) drawn from SEED; with DIR/loop.img also
//       through the grammar search.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "tone_language.h"
#include "tone_stack.h"
#include "vocabulary_package.h"

namespace {

char const kUsage[] =
    "usage: tone_stack_demo --grammar-text DIR\n"
    "       tone_stack_demo --dir DIR [--count N] [--seed SEED] [--snr DB] [--quiet]\n";

// Returns true only if the open, the write and the flush all succeeded. A failed open leaves the
// stream in a failed state, the write then does nothing, and the final test reports it, so callers
// need just this one result.
bool WriteFile(std::string const& path, void const* bytes, size_t size)
{
    // Binary mode keeps the package images byte for byte and stops line ends in the texts from
    // being translated on platforms that do so.
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<char const*>(bytes), std::streamsize(size));
    // The stream buffers output, so a full disk may show only when the buffer is pushed out;
    // testing the stream after the flush catches that.
    return bool(out.flush());
}

bool WriteText(std::string const& path, std::string const& text)
{
    return WriteFile(path, text.data(), text.size());
}

// Gives back exit status 1 so that main can write "return Fail(...)"; wrong usage returns 2
// instead.
int Fail(std::string const& what)
{
    std::cerr << "tone_stack_demo: " << what << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, grammar_dir;
    int count = 20;
    uint64_t seed = 62000000;
    // The summary calls 100 dB or more "no noise", so a run without --snr is reported that way.
    double snr_db = 200.0;
    bool quiet = false;
    std::string extra_text;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--quiet") {
            quiet = true;
            continue;
        }
        // Every option but --quiet takes a value, so one in last place ends with the usage text.
        // The value is taken whatever it looks like: "--dir --quiet" names a directory "--quiet".
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        char const* value = argv[++i];
        if (a == "--dir") {
            dir = value;
        } else if (a == "--grammar-text") {
            grammar_dir = value;
        } else if (a == "--count") {
            count = std::atoi(value);
        } else if (a == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        } else if (a == "--set") {
            // Repeated settings add up in command-line order, each closed by ";" and a line end.
            extra_text += std::string(value) + ";\n";
        } else if (a == "--snr") {
            snr_db = std::atof(value);
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    kado_tools::ToneToolLogger();
    // This mode wins over --dir and returns before any training.
    if (!grammar_dir.empty()) {
        kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(1);
        kado_tools::ToneWordProcess const process =
            kado_tools::MakeToneWordProcess(language, kado_tools::kToneProcessSeed);
        if (!WriteText(grammar_dir + "/loop.grammar",
                       kado_tools::ToneSequenceGrammar(language, process.max_words)) ||
            !WriteText(grammar_dir + "/leaves.txt", kado_tools::ToneLeafTable(language)) ||
            !WriteText(grammar_dir + "/phones.txt", kado_tools::TonePhoneTable(language)))
            return Fail("cannot write the grammar texts in " + grammar_dir);
        return 0;
    }
    // atoi gives 0 for text that is not a number, so such a count is refused here as well. The
    // percentages at the end divide by count and rely on it being at least 1.
    if (dir.empty() || count < 1) {
        std::cerr << kUsage;
        return 2;
    }

    double const build_start = kado_tools::ThreadCpuSeconds();
    kado_tools::ToneStackSystem system;
    std::string error;
    if (!kado_tools::BuildToneStackSystem(system, error)) return Fail(error);
    // Must come before the package is written and loaded, so that the file and the engine get the
    // same image. Only the stack decoder's package is rebuilt; the one for the grammar search
    // keeps its settings.
    if (!extra_text.empty())
        system.stack_package = kado_tools::ToneStackPackageImage(
            system.language, system.model, system.init_mean, system.rank_probabilities, extra_text);
    // The images are held as 32-bit words, hence the factor 4 for the size in bytes.
    if (!WriteFile(dir + "/tone_stack.pkg", system.stack_package.data(),
                   system.stack_package.size() * 4) ||
        !WriteFile(dir + "/words.vpk", system.vocabulary_image.data(),
                   system.vocabulary_image.size() * 4) ||
        !WriteText(dir + "/tone.arpa", system.trigram.estimate.arpa))
        return Fail("cannot write the packages in " + dir);
    std::printf(
        "trained and packed in %.1f s CPU: rank 1 holds %.1f %% of the training frames; trigram "
        "of %ld bigrams and %ld trigrams from %d sentences, none dropped\n",
        kado_tools::ThreadCpuSeconds() - build_start, 100.0 * system.rank_probabilities[1],
        system.trigram.estimate.bigrams, system.trigram.estimate.trigrams,
        kado_tools::kToneLmSentences);

    kado_tools::EngineDriver stack;
    kado_tools::VocabularyPackage vocabulary;
    Kado::ParamSet lm;
    system.trigram.publish(lm);
    int id = -1;
    // The order matters and || keeps it: the engine is initialized, the vocabulary is read back
    // from the file written above, then defined with the trigram, and its id activated. The first
    // failure skips the rest and leaves its reason in error; a negative id counts as failure.
    if (!stack.initialize(system.stack_package.data(), system.stack_package.size() * 4, error) ||
        !vocabulary.load(dir + "/words.vpk", error) ||
        (id = stack.define_vocabulary("words", "Tone", vocabulary.params, lm, error)) < 0 ||
        !stack.activate({id}, error))
        return Fail(error);

    // Declared outside the block below because the sentence loop still uses it; the image buffer
    // can go once the grammar is defined from a string copy.
    kado_tools::EngineDriver viterbi;
    bool compare = false;
    {
        std::vector<uint32_t> loop;
        size_t loop_size = 0;
        // An image that cannot be read only turns the comparison off, but one that is read and
        // then refused by the engine ends the run.
        if (kado_tools::ReadImage(dir + "/loop.img", loop, loop_size)) {
            int loop_id = -1;
            if (!viterbi.initialize(system.viterbi_package.data(),
                                    system.viterbi_package.size() * 4, error) ||
                (loop_id = viterbi.define_grammar(
                     "loop", "Tone",
                     std::string(reinterpret_cast<char const*>(loop.data()), loop_size), error)) <
                    0 ||
                !viterbi.activate({loop_id}, error))
                return Fail(error);
            compare = true;
        }
    }

    kado_tools::ToneConditions conditions;
    conditions.snr_db = snr_db;
    conditions.level_range_db = 0.0;
    if (!quiet)
        std::printf("%-32s %-32s %6s %7s\n", "said", "recognised (stack decoder)", "conf", "RTF");
    int words = 0, errors = 0, viterbi_errors = 0, in_top5 = 0, agree = 0, right = 0;
    kado_tools::DemoTotals totals;
    for (int u = 0; u < count; ++u) {
        // Words and audio both come from this one number, so a single sentence can be repeated
        // alone: with the default seed, the sixth (u = 5) is --seed 62000005 --count 1, given the
        // same --snr.
        uint64_t const s = seed + uint64_t(u);
        std::vector<int> const sentence = kado_tools::DrawToneSentence(system.process, s);
        kado_tools::ToneUtterance const utterance =
            kado_tools::GenerateToneUtterance(system.language, sentence, conditions, s);
        std::vector<std::string> said;
        for (int w : sentence)
            said.push_back(system.language.words[size_t(w)].spelling);
        kado_tools::Recognition recognition;
        double rtf = 0.0;
        if (!totals.recognize(stack, utterance.samples, kado_tools::kToneRate, 5, recognition,
                              error, rtf))
            return Fail(error);
        int const e = kado_tools::WordErrors(said, recognition.words);
        words += int(said.size());
        errors += e;
        right += e == 0;
        bool found = false;
        // Stops at the first hypothesis equal to the spoken words, so a sentence counts at most
        // once.
        for (int h = 0; h < recognition.result.get_hyp_count() && !found; ++h)
            found = kado_tools::HypothesisWords(recognition.result, h) == said;
        in_top5 += found;
        if (compare) {
            kado_tools::Recognition other;
            if (!viterbi.recognize(utterance.samples, kado_tools::kToneRate / 50, 1, other, error))
                return Fail(error);
            viterbi_errors += kado_tools::WordErrors(said, other.words);
            // Counts equal output, right or wrong: two decoders making the same mistake still
            // agree.
            agree += other.words == recognition.words;
        }
        // --quiet hides only the correct sentences; those with errors are still printed.
        if (!quiet || e != 0) kado_tools::PrintRecognition(32, said, recognition, rtf, e != 0);
    }
    // The error rate pools all sentences, so long ones weigh more: 1 error in 4 words and 0 in 16
    // give 5 %, not the mean of 25 % and 0 %. The noise level is cut to whole dB, 12.7 showing as
    // 12.
    std::printf(
        "\n%d sentences at %s, %d right; %d words, %d word errors (WER %.2f %%); right "
        "answer in the top 5: %.1f %%\n",
        count, snr_db >= 100.0 ? "no noise" : (std::to_string(int(snr_db)) + " dB SNR").c_str(),
        right, words, errors, words > 0 ? 100.0 * errors / words : 0.0, 100.0 * in_top5 / count);
    if (compare)
        std::printf(
            "grammar search over the loop of the words: WER %.2f %%; same words as the "
            "stack decoder: %.1f %%\n",
            words > 0 ? 100.0 * viterbi_errors / words : 0.0, 100.0 * agree / count);
    totals.print();
    return 0;
}
