// tone_model_gen: builds the tone language's acoustic package and grammar
// texts, and writes generated test utterances with their state boundaries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "labeler_model.h"
#include "tone_language.h"

namespace {

// Everything runs once, front to back, in main: the options fill a training record and a
// test-audio record, training yields a recipe and an initial mean, the recipe becomes the labeler
// model, and model and mean together become the package image. The grammar, rule, leaf, phone and
// word texts come from the language alone, so they fit a package only if both were made with the
// same language seed. One success flag links the writes, and the first failure stops the rest. The
// exit status is 2 for bad options, 1 for failed training, building or writing, and 0 otherwise.
char const kUsage[] =
    "usage: tone_model_gen [options] --out DIR\n"
    "\n"
    "Trains the tone language's labeler on generated speech run through the\n"
    "front end and writes into DIR:\n"
    "  tone.pkg            the acoustic package image (labeler objects and the\n"
    "                      composition description as parameter text)\n"
    "  isolated.grammar    grammar text: one word, optional silence around\n"
    "  sequence.grammar    grammar text: 1 .. 5 words, optional silence between\n"
    "  isolated.rules      the rule descriptions of the same grammars for\n"
    "  sequence.rules      grammar_package (the packages' binary grammars)\n"
    "  leaves.txt          the leaf table for grammar_compiler --leaf-table\n"
    "  phones.txt          the phone table for grammar_compiler --phone-table\n"
    "  words.txt           the words: SPELLING UNIT...\n"
    "\n"
    "  --language SEED     the language's seed (default 1)\n"
    "  --train-seed SEED   the training audio's seed (default 1)\n"
    "  --utterances N      training utterances (default 300)\n"
    "  --gaussians K       Gaussians per state, 1 .. 4 (default 2)\n"
    "  --test N SEED       also N test utterances from SEED: test_NNN.raw (16-bit\n"
    "                      little-endian PCM, 8 kHz) and test_NNN.lab (lines\n"
    "                      BEGIN END UNIT STATE WORD, in samples, then the line\n"
    "                      'words' and the spellings said)\n"
    "  --snr DB, --level DB  conditions of the test audio (default 20 and 0)\n";

// A failed open leaves the stream in its failed state, so the write does nothing and the final
// test returns false. Missing directories are not created: DIR must exist beforehand.
bool Write(std::string const& path, void const* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<char const*>(data), std::streamsize(size));
    return bool(out);
}

// The size is passed explicitly, so zero bytes in the text survive; the PCM samples below rely on
// this. Binary mode keeps each newline a single byte on every host.
bool WriteText(std::string const& path, std::string const& text)
{
    return Write(path, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out;
    uint64_t language_seed = 1;
    kado_tools::ToneTraining training;
    int tests = 0;
    uint64_t test_seed = 0;
    kado_tools::ToneConditions test_conditions;
    // Only the test conditions lose their level range; training.conditions keeps its own default.
    test_conditions.level_range_db = 0.0;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        // Takes the next argument by advancing the loop's own i, hence the capture by reference.
        // An option that stands last without its value ends the program with the usage text.
        auto value = [&]() -> char const* {
            if (i + 1 >= argc) {
                std::cerr << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--out") {
            out = value();
        } else if (a == "--language") {
            language_seed = std::strtoull(value(), nullptr, 10);
        } else if (a == "--train-seed") {
            training.seed = std::strtoull(value(), nullptr, 10);
        } else if (a == "--utterances") {
            training.utterances = std::atoi(value());
        } else if (a == "--gaussians") {
            training.gaussians_per_state = std::atoi(value());
        } else if (a == "--test") {
            // Two separate statements fix the order in which the two values are consumed: the
            // count first, then the seed.
            tests = std::atoi(value());
            test_seed = std::strtoull(value(), nullptr, 10);
        } else if (a == "--snr") {
            test_conditions.snr_db = std::atof(value());
        } else if (a == "--level") {
            test_conditions.level_db = std::atof(value());
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so "--utterances abc" is caught here by the
    // lower bound.
    if (out.empty() || training.utterances < 1 || training.gaussians_per_state < 1 ||
        training.gaussians_per_state > 4 || tests < 0) {
        std::cerr << kUsage;
        return 2;
    }
    kado_tools::ToneToolLogger();

    kado_tools::ToneLanguage const language = kado_tools::MakeToneLanguage(language_seed);
    kado_tools::LabelerModelRecipe recipe;
    kado_tools::LabelerModel model;
    std::vector<float> init_mean;
    std::string error;
    // The order matters: the model is built from the recipe that training fills, and || skips the
    // build when training fails, so error holds the reason of the step that failed.
    if (!kado_tools::TrainToneModel(language, training, recipe, init_mean, error) ||
        !kado_tools::BuildLabelerModel(recipe, model, error)) {
        std::cerr << "tone_model_gen: " << error << '\n';
        return 1;
    }
    std::vector<uint32_t> const image = kado_tools::TonePackageImage(model, init_mean);
    std::string words;
    for (kado_tools::ToneWord const& word : language.words) {
        words += word.spelling;
        for (int unit : word.units)
            words += ' ' + std::to_string(unit);
        words += '\n';
    }
    // The image is counted in 32-bit words, hence the factor 4 for bytes. The usage text promises
    // 1 .. 5 words, so the 5 given to the grammar and the 5 given to the rules must change
    // together with it.
    bool ok = Write(out + "/tone.pkg", image.data(), image.size() * 4) &&
              WriteText(out + "/isolated.grammar", kado_tools::ToneIsolatedGrammar(language)) &&
              WriteText(out + "/sequence.grammar", kado_tools::ToneSequenceGrammar(language, 5)) &&
              WriteText(out + "/isolated.rules", kado_tools::ToneIsolatedRules(language)) &&
              WriteText(out + "/sequence.rules", kado_tools::ToneSequenceRules(language, 5)) &&
              WriteText(out + "/leaves.txt", kado_tools::ToneLeafTable(language)) &&
              WriteText(out + "/phones.txt", kado_tools::TonePhoneTable(language)) &&
              WriteText(out + "/words.txt", words);
    // Each utterance has its own seed: "--test 3 10" uses 10, 11 and 12, so a later run from seed
    // 12 makes the last of them again, as test_000.
    for (int t = 0; ok && t < tests; ++t) {
        kado_tools::ToneUtterance const u = kado_tools::GenerateRandomToneUtterance(
            language, 5, test_conditions, test_seed + uint64_t(t));
        char name[32];
        // Three digits are a minimum, not a limit: 7 gives /test_007 and 1000 gives /test_1000.
        // The buffer holds the longest int.
        std::snprintf(name, sizeof name, "/test_%03d", t);
        // Little-endian samples whatever the host.
        std::string pcm;
        for (int16_t s : u.samples) {
            // The cast to unsigned comes before the split into bytes: -2 becomes 0xFFFE and is
            // stored as FE, then FF.
            pcm.push_back(char(uint16_t(s) & 0xFF));
            pcm.push_back(char(uint16_t(s) >> 8));
        }
        std::string lab;
        for (kado_tools::ToneSegment const& s : u.segments)
            lab += std::to_string(s.begin) + ' ' + std::to_string(s.end) + ' ' +
                   std::to_string(s.unit) + ' ' + std::to_string(s.state) + ' ' +
                   std::to_string(s.word) + '\n';
        lab += "words";
        for (int w : u.words)
            lab += ' ' + language.words[size_t(w)].spelling;
        lab += '\n';
        ok = WriteText(out + name + ".raw", pcm) && WriteText(out + name + ".lab", lab);
    }
    // Package, text and test file failures all end here; files written before the failure stay in
    // the directory.
    if (!ok) {
        std::cerr << "tone_model_gen: cannot write into " << out << '\n';
        return 1;
    }
    return 0;
}
