// Forced alignment of the read sentences and the cards recordings with the
// public model: each reference sentence as a one-sentence grammar of the
// stack decoder, the result aligned by the composition's alignment
// control, the word boundaries set beside the peer recogniser's (when it
// is installed).
//
// Usage: real_speech_align_demo [--words] [--rank-tables] [MODEL_DIR [DATA_DIR]]
// --words prints every word's frames, ours and the peer's.
// --rank-tables also estimates the stack decoder's rank tables from the
// aligner on the development recordings and sets the word errors of the
// stack decoder with them beside those with the current estimate (on the
// development recordings and, converting the public trigram once, on the
// read sentences).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model_files.h"
#include "real_speech_align.h"
#include "real_speech_stack.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

std::string ProgramFolder()
{
    char path[4096];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string const self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

// P(rank 0), P(rank < 10), the floor, the mean log10 of a table and the
// spoken phone's mean log10 (the matchers' constants come from the two).
std::string TableSummary(kado_tools::StackRankTables const& t)
{
    if (t.rank_probs.size() < 12) return "(empty)";
    double top10 = 0.0;
    for (size_t r = 1; r <= 10; ++r)
        top10 += t.rank_probs[r];
    char line[240];
    std::snprintf(line, sizeof line,
                  "P(rank 0) %.4f, P(rank < 10) %.3f, floor %.2e, mean log10 %.3f, spoken "
                  "phone's mean log10 %.3f",
                  double(t.rank_probs[1]), top10, double(t.rank_probs.back()),
                  kado_tools::RankTableMeanLog10(t.rank_probs), t.phone_mean_log10);
    return line;
}

// The tables the stack package carries: the tools' own alignment of the
// development recordings, counted in the stack package's labeler.
bool CurrentTables(std::string const& model_dir, std::string const& data_dir,
                   std::string const& dir, kado_tools::StackRankTables& tables,
                   kado_tools::RankCounts& counts, kado_tools::AlignedRankReport& report,
                   std::string& error)
{
    kado_tools::RealConversion c;
    std::string text;
    kado_tools::PronunciationDictionary dictionary;
    std::vector<kado_tools::Recording> recordings;
    kado_tools::RankCounts phone_counts;
    if (!kado_tools::ConvertRealSpeech(kado_tools::AcousticModelFolder(model_dir),
                                       kado_tools::RealStackRouteOneSettings(), c, error) ||
        !kado_tools::ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error) || !kado_tools::ListRecordings(data_dir, recordings, error) ||
        !kado_tools::CountAlignedRanks(c.model, c.states, c.phones, dictionary, c.labeler,
                                       dir + "/current_rank_table.mel", recordings, counts, report,
                                       error, {},
                                       kado_tools::SpokenPhoneRankCounter(
                                           c.phones, kado_tools::kRealArcsPerFrame, phone_counts)))
        return false;
    tables =
        kado_tools::StackRankTablesFromCounts(counts, phone_counts, c.model.tied_states(),
                                              kado_tools::kRealArcsPerFrame, c.transducer.arcs);
    if (tables.rank_probs.empty()) error = "no rank tables";
    return !tables.rank_probs.empty();
}

int RankTables(std::string const& model_dir, std::string const& data_dir, std::string const& dir)
{
    std::string error;
    kado_tools::StackRankTables current, aligned;
    kado_tools::RankCounts counts, phone_counts, current_counts;
    kado_tools::AlignedRankReport report, current_report;
    if (!CurrentTables(model_dir, data_dir, dir, current, current_counts, current_report, error) ||
        !kado_tools::AlignerStackRankTables(model_dir, data_dir, dir, aligned, counts, phone_counts,
                                            report, error)) {
        std::fprintf(stderr, "real_speech_align_demo: %s\n", error.c_str());
        return 1;
    }
    std::printf("stack decoder's rank tables on the development recordings:\n");
    std::printf("  the tools' alignment (current): %s\n", TableSummary(current).c_str());
    std::printf("  the product's aligner:          %s\n", TableSummary(aligned).c_str());
    std::printf(
        "  (tools' alignment: %.0f frames counted, %.0f of them unlisted, %d recordings not "
        "aligned; aligner: %.0f frames counted, %.0f of them unlisted, %d recordings not "
        "aligned)\n",
        current_counts.frames, current_report.unlisted, current_report.not_aligned, counts.frames,
        report.unlisted, report.not_aligned);
    struct Row {
        char const* name;
        kado_tools::StackRankTables const* tables;
    } const rows[] = {{"the tools' alignment (current)", &current},
                      {"the product's aligner", &aligned}};
    std::string const stack_dir = dir + "/stack", dictation_dir = dir + "/dictation";
    std::filesystem::create_directories(stack_dir);
    std::filesystem::create_directories(dictation_dir);
    for (Row const& row : rows) {
        kado_tools::RankTableErrors errors;
        if (!kado_tools::RankTableWordErrors(model_dir, data_dir,
                                             ProgramFolder() + "/grammar_compiler", stack_dir,
                                             dictation_dir, *row.tables, errors, error)) {
            std::fprintf(stderr, "real_speech_align_demo: %s\n", error.c_str());
            return 1;
        }
        std::printf("  word errors with %s: development %d of %d, read sentences %d of %d\n%s",
                    row.name, errors.dev, errors.dev_words, errors.librivox, errors.librivox_words,
                    errors.text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool words = false, tables = false;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--words")
            words = true;
        else if (a == "--rank-tables")
            tables = true;
        else
            rest.push_back(a);
    }
    std::string const model_dir = rest.size() > 0 ? rest[0] : kado_tools::kPublicModelDir;
    std::string const data_dir = rest.size() > 1 ? rest[1] : kado_tools::kPublicDataDir;
    std::string const missing = kado_tools::MissingSpeechFiles(model_dir, data_dir);
    if (!missing.empty()) {
        std::printf("real-speech alignment: the public model or test data is missing (%s)\n",
                    missing.c_str());
        return 0;
    }
    kado_tools::ToneToolLogger();
    char folder[] = "/tmp/real_speech_align_XXXXXX";
    if (!mkdtemp(folder)) {
        std::fprintf(stderr, "cannot make a work folder\n");
        return 1;
    }
    std::string const dir = folder;
    std::string error;
    kado_tools::RealAlignReport report;
    bool const ok = kado_tools::AlignAgainstPeer(model_dir, data_dir, dir, nullptr, report, error);
    std::printf("%s", report.text.c_str());
    for (kado_tools::AlignedFile const& f : words ? report.files : decltype(report.files)()) {
        std::printf("%s (%s):\n", f.item.name.c_str(), f.ours.road.c_str());
        for (size_t i = 0; i < f.ours.words.size(); ++i) {
            kado_tools::TimedWord const& o = f.ours.words[i];
            std::printf("  %-12s %4d %4d", o.word.c_str(), o.first, o.last);
            if (i < f.peer.size()) std::printf("   peer %4d %4d", f.peer[i].first, f.peer[i].last);
            std::printf("\n");
        }
    }
    int status = ok ? 0 : 1;
    if (!ok) std::fprintf(stderr, "real_speech_align_demo: %s\n", error.c_str());
    if (ok && tables) status = RankTables(model_dir, data_dir, dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
