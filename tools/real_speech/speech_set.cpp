/*
 * Turns the public test data into input for recognition runs: recordings with their reference
 * words, 16-bit samples, engine parameters and compiled grammars, with a command line reader
 * beside them. The functions share no state; results go into the caller's objects, and the ones
 * that can fail return false with the reason, except the command line reader, which gives none.
 * Audio goes from file bytes through the container check to samples, raw files skipping the check.
 * Grammars go from text to a word graph, then to compiler input, an image and a package, and the
 * first failure ends the chain.
 */
#include "speech_set.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "grammar_front.h"
#include "model_files.h"
#include "phonetic.h"
#include "real_speech.h"

namespace kado_tools {

namespace {

// A path counts as missing whenever stat fails, so a file behind an unreadable folder is reported
// missing too; a folder at that path counts as present.
bool Exists(std::string const& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The caller makes sure that four bytes follow at. The cast to uint8_t keeps a byte of 0x80 or
// more from being sign-extended into the higher bytes.
uint32_t Le32(std::string const& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

uint16_t Le16(std::string const& b, size_t at)
{
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

// Needs 2 * count bytes from at on; the callers halve a byte count for this, which drops an odd
// last byte. The bytes FF FF read as 65535 and become the sample -1.
void Samples(std::string const& bytes, size_t at, size_t count, std::vector<int16_t>& samples)
{
    samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = int16_t(Le16(bytes, at + 2 * i));
}

}  // namespace

std::string AcousticModelFolder(std::string const& model_dir) { return model_dir + "/en-us"; }

std::string MissingSpeechFiles(std::string const& model_dir, std::string const& data_dir)
{
    std::string missing;
    // A sample of the installation, not all of it: the other recordings and grammar files are not
    // probed, so their readers can still fail after an empty result here.
    for (std::string const& path :
         {AcousticModelFolder(model_dir) + "/mdef", model_dir + "/cmudict-en-us.dict",
          data_dir + "/cards/001.wav", data_dir + "/cards/cards.gram", data_dir + "/goforward.raw"})
        if (!Exists(path)) missing += (missing.empty() ? "" : ", ") + path;
    return missing;
}

// The cards come first, in the order of the transcription, and the go-forward recording last.
// After a failure the list may hold the entries read so far.
bool ListRecordings(std::string const& data_dir, std::vector<Recording>& recordings,
                    std::string& error)
{
    recordings.clear();
    std::string text;
    if (!ReadModelFile(data_dir + "/cards/cards.transcription", text, error)) return false;
    // Lines "<s> WORDS </s> (NAME)".
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string w;
        while (fields >> w)
            words.push_back(w);
        if (words.empty()) continue;
        std::string const id = words.back();
        // Three characters are the least that leave a name between the parentheses. The line "<s>
        // WORDS </s> (001)" gives the name "001", which also names the WAV file.
        if (id.size() < 3 || id.front() != '(' || id.back() != ')') {
            error = "cards transcription: a line without its \"(NAME)\": " + line;
            return false;
        }
        words.pop_back();
        Recording r;
        r.name = id.substr(1, id.size() - 2);
        r.path = data_dir + "/cards/" + r.name + ".wav";
        for (std::string const& word : words)
            if (word != "<s>" && word != "</s>") r.reference.push_back(word);
        recordings.push_back(r);
    }
    // Reusing text is fine here, as the string stream above holds its own copy.
    if (!ReadModelFile(data_dir + "/goforward.gram", text, error)) return false;
    Recording r;
    r.name = "goforward";
    r.path = data_dir + "/goforward.raw";
    r.grammar = SpeechGrammar::kGoForward;
    if (!JsgfRuleWords(text, "move", r.reference, error)) return false;
    recordings.push_back(r);
    return true;
}

// Walks the chunks from byte 12, just after the RIFF header, skips unknown ones and stops at the
// first data chunk. The samples are left untouched on failure.
bool DecodeWav(std::string const& bytes, std::vector<int16_t>& samples, std::string& error)
{
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        error = "not a RIFF WAVE file";
        return false;
    }
    bool format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        std::string const id = bytes.substr(at, 4);
        size_t const size = Le32(bytes, at + 4);
        size_t const body = at + 8;
        // The loop condition keeps body within the file, so the subtraction cannot wrap, whatever
        // size the chunk claims.
        if (size > bytes.size() - body) {
            if (id != "data") {
                error = "WAV chunk \"" + id + "\" runs past the end";
                return false;
            }
        }
        if (id == "fmt ") {
            if (size < 16) {
                error = "WAV format chunk too short";
                return false;
            }
            uint16_t const tag = Le16(bytes, body), channels = Le16(bytes, body + 2),
                           bits = Le16(bytes, body + 14);
            uint32_t const rate = Le32(bytes, body + 4);
            if (tag != 1 || channels != 1 || bits != 16 || rate != 16000) {
                error = "WAV audio is not 16 kHz mono 16-bit PCM";
                return false;
            }
            format = true;
        } else if (id == "data") {
            // The data chunk ends the walk, so its format must have been checked by then.
            if (!format) {
                error = "WAV data before its format";
                return false;
            }
            // A data chunk whose size runs past the end (a recording cut
            // short) keeps the whole samples there are.
            size_t const available = std::min(size, bytes.size() - body);
            Samples(bytes, body, available / 2, samples);
            return true;
        }
        // Chunks are padded to an even length that their size does not count: a chunk of 5 bytes
        // with its body at 20 puts the next header at 26.
        at = body + size + (size & 1);
    }
    error = "WAV file without a data chunk";
    return false;
}

bool ReadRecording(std::string const& path, std::vector<int16_t>& samples, std::string& error)
{
    std::string bytes;
    if (!ReadModelFile(path, bytes, error)) return false;
    // The length test keeps the start position of the comparison from wrapping on a short path.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".raw") == 0) {
        Samples(bytes, 0, bytes.size() / 2, samples);
        return true;
    }
    if (!DecodeWav(bytes, samples, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

Kado::ParamSet RecordingParams()
{
    Kado::ParamSet params;
    params.insert(std::string(kRealTask) + ".norm.cell_normalize", true);
    params.insert(std::string(kRealTask) + ".norm.cell_max_speech_frames", kWholeMeanSpeechFrames);
    return params;
}

// Shares no key with RecordingParams, so the two sets can be combined without one overriding the
// other.
Kado::ParamSet BoundedUtteranceParams()
{
    std::string const t = std::string(kRealTask) + ".";
    Kado::ParamSet params;
    params.insert(t + "labeler.rank_buffer.circular", true);
    params.insert(t + "labeler.rank_buffer.size", kLabelerRingFrames);
    params.insert(t + "speech.speech_buffer.circular", true);
    params.insert(t + "speech.speech_buffer.size", kLabelerRingFrames);
    return params;
}

std::string CommandLine::value(std::string const& name, std::string const& otherwise) const
{
    auto const found = values.find(name);
    return found == values.end() ? otherwise : found->second;
}

std::vector<std::string> SplitItems(std::string const& text, char by)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, by);)
        if (!item.empty()) out.push_back(item);
    return out;
}

// Flags are matched first, then names, then "--set". On false, line and params may already hold
// the arguments before the bad one.
bool ReadCommandLine(int argc, char const* const* argv, std::vector<std::string> const& names,
                     std::vector<std::string> const& flags, Kado::ParamSet* params,
                     CommandLine& line)
{
    line = CommandLine();
    auto const listed = [](std::vector<std::string> const& list, std::string const& a) {
        for (std::string const& name : list)
            if (a == "--" + name) return true;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (listed(flags, a)) {
            line.flags.insert(a.substr(2));
            continue;
        }
        // Whatever is not a flag takes the next argument as its value, even one that starts with
        // "--".
        if (i + 1 >= argc) return false;
        std::string const value = argv[++i];
        if (listed(names, a)) {
            line.values[a.substr(2)] = value;
            line.in_order.emplace_back(a.substr(2), value);
        } else if (a == "--set" && params && value.find('=') != std::string::npos) {
            // Splits at the first "=", so "a.b=c=d" sets a.b to "c=d".
            size_t const eq = value.find('=');
            params->insert(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return false;
        }
    }
    return true;
}

bool BuildSpeechGrammars(std::string const& model_dir, std::string const& data_dir,
                         std::string const& compiler, std::string const& out_dir,
                         SpeechGrammars& grammars, std::string& error)
{
    grammars = SpeechGrammars();
    std::string bytes, text;
    PhoneSet phones;
    PronunciationDictionary dictionary;
    if (!ReadModelFile(AcousticModelFolder(model_dir) + "/mdef", bytes, error) ||
        !phones.read(bytes, error) ||
        !ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error))
        return false;
    WordGraph cards, goforward;
    GrammarRules cards_rules;
    if (!ReadModelFile(data_dir + "/cards/cards.gram", text, error) ||
        !ParseJsgf(text, cards, error) ||
        !JsgfGrammarRules(text, kRealLanguage, cards_rules, error) ||
        !ReadModelFile(data_dir + "/goforward.fsg", text, error) ||
        !ParseFsg(text, goforward, error))
        return false;
    // Must be filled before the jobs below, which build the loop's graph and its rules from it.
    grammars.loop_words = GraphWords(cards);
    // Each job holds copies of its graph and rules but points into grammars for its results, so
    // the loop fills the caller's object directly.
    struct Job {
        char const* name;
        WordGraph graph;
        GrammarRules rules;
        std::string* image;
        int32_t* fallbacks;
    } const jobs[] = {
        {"cards", cards, cards_rules, &grammars.cards, &grammars.cards_fallbacks},
        {"goforward", goforward,
         WordSequenceRules("goforward", GraphWords(goforward), kRealLanguage), &grammars.goforward,
         &grammars.goforward_fallbacks},
        {"cards_loop", WordLoop(grammars.loop_words),
         WordSequenceRules("cards_loop", grammars.loop_words, kRealLanguage), &grammars.loop,
         &grammars.loop_fallbacks},
    };
    for (Job const& job : jobs) {
        CompilerInput input;
        if (!MakeCompilerInput(job.graph, phones, dictionary, input, error)) {
            error = std::string(job.name) + ": " + error;
            return false;
        }
        *job.fallbacks = input.fallbacks;
        // The image is compiled first because the package is written from it; a failure leaves the
        // results of earlier jobs in place.
        if (!CompileGrammarImage(compiler, out_dir, job.name, input, *job.image, error) ||
            !WriteGrammarPackage(out_dir, job.name, job.rules, *job.image, error))
            return false;
    }
    return true;
}

}  // namespace kado_tools
