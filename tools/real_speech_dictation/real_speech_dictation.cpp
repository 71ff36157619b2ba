#include "real_speech_dictation.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "arpa_lm.h"
#include "model_files.h"
#include "phonetic.h"
#include "real_speech_stack.h"
#include "speech_set.h"
#include "trie_lm.h"

namespace kado_tools {

namespace {
namespace real_speech_dictation {

// The search's settings for dictation, beside the package's own.  A path
// is extended by the candidates whose combined fast-match and
// language-model score lies within 4 decades of the best (at most
// "DC-fm-max-rank" of them).  The default margin of -100 puts the
// threshold above the best score, where the second best takes it: every
// path met two candidates of the 79,423 lexemes, and a path whose two
// candidates failed ended the search there, with the rest of the
// sentence unheard.  The package widens the decoder's envelope (8 decades)
// so that a grammar's complete phrase stays a candidate at the utterance
// end behind incomplete ones; with an n-gram model every path is complete,
// and dictation keeps the module's envelope of 3.5 (word errors over the
// read sentences, measured once after the choice as a report: 57.7 % at
// 3.5, 66.2 % at 8; the read sentences never choose a setting, the
// development set below does).
//
// The fast match reuses its list for a boundary up to "FM_Reuse_Delta"
// frames from the one it was made for (10 by default).  Over a vocabulary
// of 79,423 lexemes the list holds only the 400 or so words that fit the
// boundary best, and the list of the start of a short word ("of", 11
// frames) served the word after it: in "ten of clubs" a list made inside
// "of" was reused at frame 42, where "clubs" begins (its score there beat
// all but about 110 of the listed words), so no path met "clubs" and the
// decoder returned "them up close", whose path scores below the
// reference's under its own model (a search error, found by
// real_speech_search_check).
// Word errors on the development recordings (cards and go-forward,
// dictation with this trigram; 25 words) by the reuse distance: 10: 11,
// 5: 9, 4: 8, 3: 8, 2: 8, 1: 9, 0: 9; from 4 down no reference scores
// better than the words returned.  Dictation's recognition time rises
// from 0.11 to 0.17 of real time there.
//
// The language model's weights, chosen on the dictation development set:
// the cards and go-forward recordings as dictation (25 words) and 24
// literary sentences of real_speech_dictation_dev_set.py (272 words), each
// set recognised in one engine.  Errors dev / sentences (of 297 in all)
// with the fast match's reuse distance of 3 and the dictation labeler
// (DictationRouteOneSettings: levels 768 / 69,216):
//   path weight ("DC-lm-weight2") by fast-match weight ("DC-lm-weight1"):
//            0.5      0.75     1.0
//     1.0             5/169            (the module's: 1.0 / 0.75)
//     1.25   6/167    7/167
//     1.375           7/156
//     1.5    6/168    6/158    6/166
//     1.75            6/175
//     2.0             6/178
// 1.375 / 0.75 has the fewest errors (163), with 1.5 beside it (164); the
// fast match keeps the module's weight.
// Measured before, with the stack package's labeler (levels 512 / 34,592):
//   path weight ("DC-lm-weight2") by fast-match weight ("DC-lm-weight1"):
//            0.5      0.75     1.0
//     1.0    7/182    8/176    8/180   (the module's: 1.0 / 0.75)
//     1.125           7/170
//     1.25   8/177    7/169    8/178
//     1.375           8/173
//     1.5    7/172    9/175    8/179
//     2.0    8/181    9/179
//   (1.25 / 0.75 had the fewest there, 176.)
// Measured before, with the reuse distance of 10 (the weights 1.5 / 0.5
// were chosen there):
//   path weight ("DC-lm-weight2"), fast-match weight ("DC-lm-weight1") 0.75:
//     0.5: 12/222, 0.75: 11/218, 1.0: 11/198 (the module's), 1.5: 10/195,
//     2: 11/202, 3: 12/196, 4: 16/185, 6: 16/211
//   fast-match weight at path weight 1.5: 0.25: 11/197, 0.5: 8/190,
//     0.75: 10/195, 1.5: 9/250, 3: 36/362; at 2, 3, 4 likewise (0.5 at 4:
//     17/196; 1.5 and 3 from 261 errors up), so the fast match ranks its
//     list by sound first: a heavier model there lists the short frequent
//     words
//   path weight at fast-match weight 0.5: 1.25: 8/203, 1.5: 8/190,
//     2: 10/194, 2.5: 12/202
//   at 1.5 / 0.5: envelope 2.5: 9/200, 3.5: 8/190, 5: 10/206; the
//     silence's model score ("DC-same-sil-prob") -1 (fast-match weight 0.75): 11/198,
//     -2: 8/190, -3: 8/191
//   at reuse 10 the weights 1.5 / 0.5 gave 8/190 (32.0 % / 69.9 %), the
//   module's 11/198.
// The decoder has no separate word insertion cost: a word pays its model
// score times the path weight.  The peer on the same sets: 10/120 errors
// (40.0 % / 44.1 %); this setting 7/156 (28.0 % / 57.4 %).
//
// The matchers' constants a frame, the phone loop's cost and the end
// distribution's cut, which the package sets on the grammars, measured
// for dictation with the stack package's labeler at the weights 1.25 /
// 0.75 (one key at a time; errors dev / sentences, the package's value
// marked *):
//   detailed match's constant ("DM_Tail_Scale", the rank table's mean
//   2.401 plus): +0: 7/183, +0.1: 7/173, +0.15: 8/173, +0.2*: 7/169,
//   +0.25: 9/175, +0.3: 9/175, +0.4: 8/173, +0.9: 11/188
//   fast match's constant ("FM_Tail_Scale_Exponent", the spoken phone's
//   best-rank mean 1.776 plus): -0.2: 10/196, -0.1: 8/176, +0*: 7/169,
//   +0.1: 10/175, +0.2: 13/186
//   the phone loop's cost a phone ("DM_Split_Scale") 1e-5, 1e-10, 1e-13,
//   1e-16, 1e-20*, 1e-25, 1e-30: 7/169, the same words throughout
//   the preference of a complete path at the forced end
//   ("DC-Favour-Complete-Path") 0 or 1*: 7/169, the same words (every
//   path is complete)
//   the end distribution's cut ("DM_Trunc", decades below a word's best
//   end): 1e10 (the module's): 8/175, 1e20: 7/171, 1e30 to 1e42 (1e40*):
//   7/169, 1e45 to 1e100: 7/167
// With the dictation labeler and the weights 1.375 / 0.75 the cut at 1e50
// gives the same errors as at 1e40 (7/156), so dictation keeps the
// package's values throughout.
//
// The dictation development set of real captures
// (real_speech_dictation_dev_set.py: the 24 sentences and 24 short phrases
// clean, padded with quiet over a noise floor, through the telephone band
// and both, and the test data's nine recordings and their telephone band;
// 1,622 words, each utterance heard on its own) chose again, against the
// peer's batch program (47.4 % there).  The whole utterance's mean (the
// batch tools' parameters) against the running mean: 68.2 against 73.0 %.
// The path weight ("DC-lm-weight2") 1.0 / 1.375 / 1.75 / 2.25 / 3.0: 71.6
// / 68.2 / 68.6 / 69.7 / 68.7 %: 1.375 stays.
// Recognition took more processor time than the peer's (0.30 of real time
// on the clean sentences against its 0.29, 0.76 on the short phrases
// through the telephone band against its 0.35), and the fast match was
// 83 % of it: the grammar package's path cut-offs (-100 decades, for the
// cards grammar) let its walk of the 79,423-lexeme tree go everywhere.  The
// cut-offs ("FM_Static_Path_Cutoff", "FM_Dynamic_Path_Cutoff"), recognition
// time on the short phrases through the telephone band and the recordings,
// errors of both (of 154 words): -100: 0.669 / 0.294, 103; -20: 0.466 /
// 0.164, 103; -14: 0.333 / 0.117, 103; -10: 0.238 / 0.086, 104; -7: 0.197
// / 0.065, 103; -5: 0.157 / 0.030, 106.  Over the whole set at -7: 68.8 %,
// time against the peer's 0.13 to 0.51 of it per set and condition (the
// short phrases unpadded the slowest); with the fast match's weight
// ("DC-lm-weight1") 0.5 / 0.875 / 1.0 there: 69.9 / 69.5 / 69.2 %, 0.11 to
// 0.27 at 1.0 (a heavier model in the fast match lists fewer words that
// fit by sound alone); at -10 with 0.875 / 1.0: 68.8 / 68.9 %, the latter
// 0.11 to 0.36 of the peer's time, at -14 with 1.0: 68.9 %, 0.14 to 0.48.
// -10 with 1.0 costs 0.7 points of the 68.2 % for a third of the time or
// less.  Not kept: the decoder's envelope at 5 (69.6 %), the fast match's
// candidates within 6 decades (the same words), its list reused for 10
// frames (75.7 %), the speech detector's lead at 15 frames (71.9 %).
//
// Chosen again once the first utterance started at the sentence start (its
// first words had been scored after the unknown word): the whole set 68.2 %
// (S/D/I 840/131/135; the peer 47.4 %, 502/216/51).  The sweep ran on the
// slice of the padded sentences and phrases, clean and through the
// telephone band, and the recordings through the telephone band (105
// utterances, 811 words), these values giving 67.4 % (S/D/I 425/44/78):
//   path weight ("DC-lm-weight2") 1.0 / 1.25 / 1.5 / 1.75: 74.7 / 70.7 /
//     68.6 / 69.3 %
//   fast-match weight ("DC-lm-weight1") 0.75 / 0.875 / 1.25: 67.7 (I 63,
//     D 59) / 67.6 / 75.1 % (I 137: a heavier model in the fast match
//     lists the short frequent words, which the path then takes as
//     insertions); with the path weight 1.5, 0.75 / 0.875: 67.8 / 67.2 %
//     (fewer insertions, more deletions, and up to twice the time on the
//     telephone band)
//   a word penalty (a constant in-class score of every word, decades)
//     -0.5 / -0.25 / +0.5 / +1 / +2: 71.5 / 70.9 / 70.9 / 76.0 / 100.9 %
//     (a penalty brought more insertions, 89 to 255, not fewer); so the
//     store keeps no penalty
//   the envelope ("DC-envelope-delta") 3.0 / 4.0: 68.9 / 67.1 %; the
//     silence's score ("DC-same-sil-prob") -1: 68.4 %; the fast match's
//     candidates ("DC-fm-max-rank") 80: 67.3 %; its list reused for 2
//     frames: 69.1 %.
// On the whole set, the silence's score -2.5 / -3 / -4: 68.3 / 68.4 /
// 70.6 % (the short phrases without padding lose their last word to
// silence, 25 deletions, whatever that score).
// Nothing beats these values by more than three errors of the 811, so they
// stay.  The read sentences of the test data are a report, run once at the
// end of a round, never to choose a setting.
char const kDictationStackText[] =
    "rec.search.DC-wfm-max-below = 4.0;\n"
    "rec.search.DC-envelope-delta = 3.5;\n"
    "rec.search.FM_Reuse_Delta = 3;\n"
    "rec.search.FM_Static_Path_Cutoff = -10;\n"
    "rec.search.FM_Dynamic_Path_Cutoff = -10;\n"
    "rec.search.DC-lm-weight2 = 1.375;\n"
    "rec.search.DC-lm-weight1 = 1.0;\n";

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The size and modification time of a file, "-" when it has none.
std::string SizeAndTime(std::string const& name)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

std::string WholeFile(std::string const& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
bool FileArray(std::string const& name, std::vector<T>& out, std::string& error)
{
    std::string const bytes = WholeFile(name);
    if (bytes.empty() || bytes.size() % sizeof(T) != 0) {
        error = "the store file " + name + " is missing or holds no whole number of entries";
        return false;
    }
    out.assign(bytes.size() / sizeof(T), T());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

std::string TrigramFile(std::string const& model_dir) { return model_dir + "/en-us.lm.bin"; }
std::string DictionaryFile(std::string const& model_dir)
{
    return model_dir + "/cmudict-en-us.dict";
}

// The trigram into the store's files STEM.idx, .dat, .lam, .icl and the
// vocabulary of its words the dictionary pronounces into STEM.vpk.
bool WriteStoreAndVocabulary(std::string const& model_dir, std::string const& stem,
                             DictationBuild& build, std::string& error)
{
    TrieVocabularyBuild made;
    if (!WriteTrieStoreAndVocabulary(model_dir, TrigramFile(model_dir), DictionaryFile(model_dir),
                                     stem, made, error))
        return false;
    build.dropped_ngrams = made.dropped;
    build.report = made.report;
    build.store_seconds = made.store_seconds;
    build.vocabulary_seconds = made.vocabulary_seconds;
    return true;
}

}  // namespace real_speech_dictation
}  // namespace

std::string DictationStackText() { return real_speech_dictation::kDictationStackText; }

// The labeler of the stack package with wider cut-offs at levels 1 and 2
// of its tree.  Word errors on the dictation development set (the cards
// and go-forward recordings as dictation, 25 words / the 24 literary
// sentences, 272 words; each budget converted with its own stack rank
// table), the recognition's real-time factor over both (one core, CPU of
// the recognition alone) and the peak resident memory:
//   the stack package's (3 components, levels 512 / 34,592, silence 16
//     codewords, unlisted leaves sharing the frames beyond the list):
//     7/172 (179 of 297), 0.55, 59 MB
//   level 2 at 69,216: 8/166 (174), 0.43 (the recordings 0.15 -> 0.34),
//     65 MB
//   level 1 at 768: 9/174 (183), 59 MB
//   levels 768 / 69,216: 6/168 (174), 0.37, 65 MB
//   4 components: 10/181 (191), 71 MB
//   an unlisted leaf as rank 255 / 1,000 / 3,000 (the last listed rank's
//     probability carried on as 1/r): 7/180, 7/174, 7/178
// A small gain (at 768 / 69,216 nine sentences better, six worse), and
// the only one; of the two budgets of 174 errors the one better on the
// recorded speech and faster.  The wider list sharpens the ranks enough
// that the search ends sooner on the sentences.  The conversion takes as
// long (12-14 s for the package).  The read sentences, run once after the
// choice: 42 -> 31 errors of 71 (59.2 -> 43.7 %), real-time factor 0.16
// either way, peak resident memory 61 -> 66 MB.
RouteOneSettings DictationRouteOneSettings()
{
    RouteOneSettings settings = RealStackRouteOneSettings();
    settings.level1_cutoff = 768;
    settings.level2_cutoff = 69216;
    return settings;
}

bool PrepareDictation(std::string const& model_dir, std::string const& data_dir,
                      std::string const& dir, DictationBuild& build, std::string& error)
{
    return PrepareDictation(model_dir, data_dir, dir, DictationRouteOneSettings(), build, error);
}

bool PrepareDictation(std::string const& model_dir, std::string const& data_dir,
                      std::string const& dir, RouteOneSettings const& settings,
                      DictationBuild& build, std::string& error)
{
    using namespace real_speech_dictation;
    build = DictationBuild();
    std::string const key =
        SizeAndTime(TrigramFile(model_dir)) + " " + SizeAndTime(DictionaryFile(model_dir)) + " " +
        SizeAndTime(AcousticModelFolder(model_dir) + "/mdef") + " " +
        SizeAndTime("/proc/self/exe") + "\n" + RouteOneSettingsText(settings) + "\n";
    std::string const key_file = dir + "/" + kDictationKeyFile;
    // One conversion of a folder at a time: a process that finds the key
    // stale while another converts waits for it, then finds the new key.
    FolderLock const lock(dir + "/" + kDictationLockFile);
    if (!lock.held()) {
        error = "cannot lock " + dir + "/" + kDictationLockFile;
        return false;
    }
    if (WholeFile(key_file) == key) return true;
    std::remove(key_file.c_str());
    build.converted = true;
    double const start = WallSeconds();
    if (!WriteRealStackPackage(model_dir, data_dir, dir, kDictationStackText, settings, error))
        return false;
    build.package_seconds = WallSeconds() - start;
    if (!WriteStoreAndVocabulary(model_dir, dir + "/" + kDictationStem, build, error)) return false;
    if (!ReplaceFile(key_file, key.data(), key.size())) {
        error = "cannot write " + key_file;
        return false;
    }
    return true;
}

std::string MissingDictationFiles(std::string const& model_dir, std::string const& data_dir)
{
    std::string missing = MissingSpeechFiles(model_dir, data_dir);
    for (std::string const& file :
         {model_dir + "/en-us.lm.bin", data_dir + "/librivox/transcription"}) {
        FILE* f = std::fopen(file.c_str(), "rb");
        if (f)
            std::fclose(f);
        else
            missing += (missing.empty() ? "" : " ") + file;
    }
    if (missing.empty()) return missing;
    return "the public US-English model, its trigram and the test recordings are not "
           "installed (pocketsphinx-en-us, pocketsphinx-testdata; scripts/test installs "
           "them): missing " +
           missing;
}

bool ListLibriVox(std::string const& data_dir, std::vector<DictationFile>& files,
                  std::string& error)
{
    return ListTranscribed(data_dir + "/librivox/transcription", files, error);
}

bool ListDictationDevelopment(std::string const& data_dir, std::vector<DictationFile>& files,
                              std::string& error)
{
    files.clear();
    std::vector<Recording> recordings;
    if (!ListRecordings(data_dir, recordings, error)) return false;
    // The test data's other recordings of speech, which have no
    // transcription of their own: the digit string is its file's name ("z"
    // zero), the other two are what both recognisers' phone strings of them
    // read (the references of make_dev_set.py's RAW_RECORDINGS).
    struct Raw {
        char const* name;
        char const* path;
        char const* words;
    };
    Raw const raws[] = {
        {"dhd2934z", "tidigits/dhd.2934z.raw", "two nine three four zero"},
        {"numbers", "numbers.raw", "thirty three four six ninety two"},
        {"something", "something.raw", "go somewhere and do something"},
    };
    for (Raw const& raw : raws) {
        Recording r;
        r.name = raw.name;
        r.path = data_dir + "/" + raw.path;
        std::istringstream words(raw.words);
        for (std::string w; words >> w;)
            r.reference.push_back(w);
        recordings.push_back(r);
    }
    for (Recording const& r : recordings) {
        DictationFile file;
        file.name = r.name;
        file.path = r.path;
        file.reference = r.reference;
        std::vector<int16_t> samples;
        if (!ReadRecording(file.path, samples, error)) return false;
        file.seconds = double(samples.size()) / 16000.0;
        files.push_back(std::move(file));
    }
    return true;
}

bool ListTranscribed(std::string const& transcription, std::vector<DictationFile>& files,
                     std::string& error)
{
    files.clear();
    size_t const slash = transcription.rfind('/');
    std::string const folder =
        slash == std::string::npos ? std::string(".") : transcription.substr(0, slash);
    std::string text;
    if (!ReadModelFile(transcription, text, error)) return false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        DictationFile file;
        for (std::string w; words >> w;) {
            if (w == "<s>" || w == "</s>") continue;
            if (w.size() > 2 && w.front() == '(' && w.back() == ')') {
                file.name = w.substr(1, w.size() - 2);
                continue;
            }
            file.reference.push_back(w);
        }
        if (file.reference.empty() && file.name.empty()) continue;
        if (file.name.empty() || file.name.find('/') != std::string::npos) {
            error = "a line of " + transcription + " names no file: " + line;
            return false;
        }
        file.path = folder + "/" + file.name + ".wav";
        std::vector<int16_t> samples;
        if (!ReadRecording(file.path, samples, error)) return false;
        file.seconds = double(samples.size()) / 16000.0;
        files.push_back(std::move(file));
    }
    if (files.empty()) {
        error = transcription + " holds no sentence";
        return false;
    }
    return true;
}

bool LoadDictation(std::string const& dir, Kado::ParamSet const& params, Dictation& d,
                   std::string& error)
{
    using namespace real_speech_dictation;
    if (!InitializeFromPackageFile(d.engine, dir + "/" + kRealStackPackageFile, params, error))
        return false;

    std::string const stem = dir + "/" + kDictationStem;
    size_t vocabulary_size = 0;
    if (!ReadImage(stem + ".vpk", d.vocabulary_image, vocabulary_size)) {
        error = "cannot read " + stem + ".vpk";
        return false;
    }
    if (!d.vocabulary.read(d.vocabulary_image.data(), vocabulary_size, error) ||
        !FileArray(stem + ".idx", d.index, error) || !FileArray(stem + ".lam", d.lambdas, error) ||
        !FileArray(stem + ".icl", d.inclass, error))
        return false;
    // The index, lambdas and in-class table in memory; the data file mapped
    // by the decoder (its length 0, the pointer only present).
    std::string const prefix = "language_model.0.";
    d.lm.insert(prefix + "lm_ngram_index.data", "int*", d.index.data());
    d.lm.insert(prefix + "lm_ngram_index.length", int(d.index.size() * 4));  // bytes
    d.lm.insert(prefix + "lm_ngram_index.file_name", stem + ".idx");
    d.lm.insert(prefix + "lm_ngram_data.data", "short*", &d.unused);
    d.lm.insert(prefix + "lm_ngram_data.length", 0);
    d.lm.insert(prefix + "lm_ngram_data.file_name", stem + ".dat");
    d.lm.insert(prefix + "lm_lambdas.data", "lambdas*", d.lambdas.data());
    d.lm.insert(prefix + "lm_lambdas.length", int(d.lambdas.size() / 12));
    d.lm.insert(prefix + "lm_lambdas.file_name", stem + ".lam");
    d.lm.insert(prefix + "lm_in_class_probs.data", "PROB_TYPE*", d.inclass.data());
    d.lm.insert(prefix + "lm_in_class_probs.length", int(d.inclass.size()));
    d.lm.insert(prefix + "lm_in_class_probs.file_name", stem + ".icl");
    d.words = d.vocabulary.header.class_entries - 1;  // entry 0 reserved
    long const faults = MajorFaults();
    double const start = WallSeconds();
    d.id =
        d.engine.define_vocabulary(kDictationStem, kRealLanguage, d.vocabulary.params, d.lm, error);
    d.open_seconds = WallSeconds() - start;
    d.open_major_faults = MajorFaults() - faults;
    return d.id >= 0 && d.engine.activate({d.id}, error);
}

std::vector<std::string> ScoredWords(std::vector<std::string> const& words)
{
    std::vector<std::string> out;
    for (std::string w : words) {
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (w.size() >= 2 &&
            ((w.front() == '<' && w.back() == '>') || (w.front() == '[' && w.back() == ']')))
            continue;
        size_t const open = w.rfind('(');
        if (!w.empty() && w.back() == ')' && open != std::string::npos) w.erase(open);
        if (!w.empty()) out.push_back(w);
    }
    return out;
}

bool RecogniseDictation(Dictation& d, DictationFile const& file, int nbest,
                        DictationOutcome& outcome, std::string& error)
{
    using namespace real_speech_dictation;
    outcome = DictationOutcome();
    std::vector<int16_t> samples;
    if (!ReadRecording(file.path, samples, error)) return false;
    double const cpu = ThreadCpuSeconds(), wall = WallSeconds();
    if (!d.engine.recognize(samples, 320, nbest, outcome.recognition, error)) return false;
    outcome.cpu = ThreadCpuSeconds() - cpu;
    outcome.wall = WallSeconds() - wall;
    outcome.seconds = double(samples.size()) / 16000.0;
    outcome.errors =
        WordErrors(ScoredWords(file.reference), ScoredWords(outcome.recognition.words));
    return true;
}

long ResidentKb()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long PeakResidentKb()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long MajorFaults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_majflt;
}

}  // namespace kado_tools
