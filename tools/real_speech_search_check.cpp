// real_speech_search_check: whether the dictation decoder's word errors are
// errors of its search or of its model.  Each recording is recognised as
// dictation (the vocabulary of every word of the public trigram that the
// dictionary pronounces, the trigram's store) and then, in the same engine,
// with a one-sentence grammar of its reference alone, which gives the best
// path of the reference words under the same acoustic scores.  The
// reference's total is that path's likelihood plus the trigram's score of
// its words under the decoder's language-model weight; the hypothesis's is
// the decoder's own path likelihood.  A reference that scores better than
// the words returned was lost by the search; one that scores worse is an
// error of the model.
//
//   real_speech_search_check --dir DIR [--model MODEL_DIR] [--data DATA_DIR]
//                            [--lm-weight W] [--read-sentences] [--only NAME]
//                            [--reference-envelope E] [--set KEY=VALUE]...
//
// DIR is a dictation folder (converted into unless it holds the files for
// this program).  Every recording is heard by an engine of its own, so that
// no sentence takes another's words as its context, and every sentence
// starts at the trigram's sentence start.  W is the decoder's
// "DC-lm-weight2" (default 1.0).  The reference's grammar is recognised in
// an engine of its own over the same package and settings but the
// envelope, E decades (default 8, the grammars' own).  The recordings are the development set
// (the five cards recordings and the go-forward recording); with
// --read-sentences the read sentences of the test data follow, to report
// only.
//
// Per recording: the words of both paths with their frames and the path
// likelihood at each word's end (log10, cut to whole decades by the
// result), the totals and the verdict; then the counts of each verdict.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model_files.h"
#include "phonetic.h"
#include "real_speech_align.h"
#include "real_speech_dictation.h"
#include "speech_set.h"
#include "tone_language.h"
#include "trie_lm.h"

namespace {

char const kUsage[] =
    "usage: real_speech_search_check --dir DIR [--model MODEL_DIR] [--data DATA_DIR]\n"
    "                                [--lm-weight W] [--read-sentences] [--only NAME]\n"
    "                                [--reference-envelope E] [--set KEY=VALUE]...\n";

int Fail(std::string const& what)
{
    std::cerr << "real_speech_search_check: " << what << '\n';
    return 1;
}

struct Item {
    std::string name, path;
    std::vector<std::string> reference;
    bool development = true;
};

// The result gives a path's likelihood cut to whole decades (toward zero),
// both totals therefore within a decade of the truth: nearer than this the
// order is unknown.
constexpr double kResolution = 2.0;

// A path of the result: its tokens and the likelihood at its end.
struct PathScore {
    std::vector<std::string> words;  // scored words
    std::string text;                // every token with frames and score
    double total = 0.0;
    bool found = false;
};

PathScore ReadPath(kado_tools::Recognition& recognition)
{
    PathScore out;
    Kado::BasicSearchResult<float>& r = recognition.result;
    if (r.get_hyp_count() < 1) return out;
    int const n = r.get_tok_count(0);
    for (int i = 0; i < n; ++i) {
        auto it = r(0, i);
        char line[160];
        std::snprintf(line, sizeof line, " %s[%d-%d %.0f]", it->get_spelling().c_str(),
                      it->get_start_frame(), it->get_end_frame(), double(it->get_score()));
        out.text += line;
        out.total = double(it->get_score());
        out.found = true;
    }
    out.words = kado_tools::ScoredWords(recognition.words);
    return out;
}

// log10 of the words under the trigram from the sentence start, no
// sentence end (the decoder scores none); -inf for a word it lacks.
double SentenceLog10(kado_tools::TrieLm const& lm, std::vector<std::string> const& words)
{
    std::vector<uint32_t> history = {uint32_t(kado_tools::TrieLmWordId(lm, "<s>"))};
    double sum = 0.0;
    for (std::string const& w : words) {
        int64_t const id = kado_tools::TrieLmWordId(lm, w);
        if (id < 0) return -INFINITY;
        std::vector<uint32_t> ids = history;
        ids.push_back(uint32_t(id));
        sum += kado_tools::TrieLmLogProb(lm, ids);
        history.push_back(uint32_t(id));
        if (history.size() > 2) history.erase(history.begin());
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, model = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    double lm_weight = 1.0;
    bool read_sentences = false;
    std::string only, reference_envelope = "8";
    Kado::ParamSet params = kado_tools::RecordingParams();
    kado_tools::CommandLine line;
    if (!kado_tools::ReadCommandLine(
            argc, argv, {"dir", "model", "data", "only", "reference-envelope", "lm-weight"},
            {"read-sentences"}, &params, line)) {
        std::cerr << kUsage;
        return 2;
    }
    dir = line.value("dir");
    model = line.value("model", model);
    data = line.value("data", data);
    only = line.value("only");
    reference_envelope = line.value("reference-envelope", reference_envelope);
    lm_weight = std::atof(line.value("lm-weight", "1.0").c_str());
    read_sentences = line.flag("read-sentences");
    if (dir.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const missing = kado_tools::MissingDictationFiles(model, data);
    if (!missing.empty()) return Fail(missing);
    kado_tools::ToneToolLogger();

    std::string error;
    kado_tools::DictationBuild build;
    if (!kado_tools::PrepareDictation(model, data, dir, build, error)) return Fail(error);
    std::vector<Item> items;
    {
        std::vector<kado_tools::Recording> recordings;
        if (!kado_tools::ListRecordings(data, recordings, error)) return Fail(error);
        for (auto const& r : recordings)
            items.push_back({r.name, r.path, r.reference, true});
        if (read_sentences) {
            std::vector<kado_tools::DictationFile> files;
            if (!kado_tools::ListLibriVox(data, files, error)) return Fail(error);
            for (auto const& f : files)
                items.push_back({f.name, f.path, f.reference, false});
        }
    }
    std::string text;
    kado_tools::PronunciationDictionary dictionary;
    kado_tools::PhoneSet phone_set;
    if (!kado_tools::ReadModelFile(model + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error) ||
        !kado_tools::ReadModelFile(kado_tools::AcousticModelFolder(model) + "/mdef", text, error) ||
        !phone_set.read(text, error))
        return Fail(error);
    kado_tools::StackPhones const phones = kado_tools::ModelStackPhones(phone_set);
    kado_tools::TrieLm lm;
    {
        std::ifstream in(model + "/en-us.lm.bin", std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (!kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(),
                                    lm, error))
            return Fail(error);
    }

    // The reference's engine: the same package and settings with the wider
    // envelope of the grammars (a phrase may have to stay a candidate behind
    // incomplete paths until the utterance ends); the envelope only prunes.
    std::vector<uint32_t> package;
    size_t package_size = 0;
    std::string const package_file = dir + "/" + kado_tools::kRealStackPackageFile;
    if (!kado_tools::ReadImage(package_file, package, package_size))
        return Fail("cannot read " + package_file);
    Kado::ParamSet reference_params = params;
    reference_params.insert("package_file", package_file);
    reference_params.insert("rec.search.stack.DC-envelope-delta", reference_envelope);
    kado_tools::EngineDriver reference_engine;
    if (!reference_engine.initialize(package.data(), package_size, error, reference_params))
        return Fail(error);
    std::vector<std::unique_ptr<kado_tools::GrammarPackage>> grammars;

    int search = 0, model_errors = 0, right = 0, ties = 0, unscored = 0;
    int dev_errors = 0, dev_words = 0;
    double dev_cpu = 0.0, dev_audio = 0.0;  // the dictation's recognition
    for (Item const& item : items) {
        if (!only.empty() && item.name != only) continue;
        std::unique_ptr<kado_tools::Dictation> d(new kado_tools::Dictation);
        if (!kado_tools::LoadDictation(dir, params, *d, error)) return Fail(error);
        std::vector<int16_t> samples;
        if (!kado_tools::ReadRecording(item.path, samples, error)) return Fail(error);
        kado_tools::Recognition hyp_rec;
        double const cpu = kado_tools::ThreadCpuSeconds();
        if (!d->engine.recognize(samples, 320, 1, hyp_rec, error))
            return Fail(item.name + ": " + error);
        double const seconds = kado_tools::ThreadCpuSeconds() - cpu;
        if (item.development) {
            dev_cpu += seconds;
            dev_audio += double(samples.size()) / 16000.0;
        }
        PathScore const hyp = ReadPath(hyp_rec);

        grammars.emplace_back(new kado_tools::GrammarPackage);
        kado_tools::GrammarPackage& grammar = *grammars.back();
        kado_tools::StackGrammarOptions options;
        options.leading_silence = false;  // the sentence's graph has its own
        if (!kado_tools::LoadStackGrammar(kado_tools::OneSentenceGraph(item.reference), dictionary,
                                          phones, options, 0, item.name + ".fsg", grammar, error))
            return Fail(item.name + ": " + error);
        int const id =
            reference_engine.define_vocabulary("reference_" + item.name, kado_tools::kRealLanguage,
                                               grammar.params, Kado::ParamSet(), error);
        kado_tools::Recognition ref_rec;
        if (id < 0 || !reference_engine.activate({id}, error) ||
            !reference_engine.recognize(samples, 320, 1, ref_rec, error))
            return Fail(item.name + ": " + error);
        PathScore const ref = ReadPath(ref_rec);
        bool const ref_whole = ref.found && ref.words == kado_tools::ScoredWords(item.reference);

        double const hyp_lm = SentenceLog10(lm, hyp.words);
        double const ref_lm = SentenceLog10(lm, kado_tools::ScoredWords(item.reference));
        double const ref_total = ref.total + lm_weight * ref_lm;
        int const errors =
            kado_tools::WordErrors(kado_tools::ScoredWords(item.reference), hyp.words);
        char const* verdict;
        if (errors == 0) {
            verdict = "right";
            ++right;
        } else if (!ref_whole || !hyp.found) {
            verdict = "unscored (a path missing)";
            ++unscored;
        } else if (ref_total > hyp.total + kResolution) {
            verdict = "SEARCH error";
            ++search;
        } else if (ref_total < hyp.total - kResolution) {
            verdict = "MODEL error";
            ++model_errors;
        } else {
            verdict = ref_total > hyp.total ? "too close to call (leans search)"
                                            : "too close to call (leans model)";
            ++ties;
        }
        if (item.development) {
            dev_errors += errors;
            dev_words += int(item.reference.size());
        }
        std::printf(
            "%s%s: %d errors\n  ref:  %s\n  hyp:  %s\n  hyp path:%s\n  ref path:%s\n"
            "  hyp: total %.0f = acoustic %.1f + %.2f x lm %.2f\n"
            "  ref: total %.1f = acoustic %.0f + %.2f x lm %.2f\n  verdict: %s\n",
            item.name.c_str(), item.development ? "" : " (read sentence, report only)", errors,
            kado_tools::JoinWords(item.reference).c_str(), kado_tools::JoinWords(hyp.words).c_str(),
            hyp.text.c_str(), ref.text.c_str(), hyp.total, hyp.total - lm_weight * hyp_lm,
            lm_weight, hyp_lm, ref_total, ref.total, lm_weight, ref_lm, verdict);
        std::fflush(stdout);
    }
    std::printf(
        "development set: %d errors in %d words, dictation real-time factor %.3f; verdicts over "
        "all recordings: %d right, %d search, %d model, %d too close, %d unscored\n",
        dev_errors, dev_words, dev_audio > 0 ? dev_cpu / dev_audio : 0.0, right, search,
        model_errors, ties, unscored);
    return 0;
}
