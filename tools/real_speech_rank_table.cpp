// real_speech_rank_table: counts the ranks the converted model's labeler
// gives the tied state that each frame of known speech is aligned to, over
// sets of the real-speech development set (make_dev_set.py), and writes the
// counts that real_speech_convert --rank-counts turns into the package's
// rank table.
//
//   real_speech_rank_table DEV_DIR OUT_FILE [--sets NAME,...]
//                          [--conditions NAME,...] [--set NAME=VALUE]...
//                          [--exact-every N] [--model MODEL_DIR]
//
// The frames are aligned by a Viterbi search over the model's own mixture
// scores along the reference transcription (rank_table.h); the labeler is
// the converter's, with the package's beams and cut-offs.  Prints the share
// of frames at the first ranks and unlisted; with --exact-every N also, for
// every Nth frame, the rank of its aligned state under the model's exact
// scores.  --set changes the labeler's recipe as for real_speech_convert.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "front_end.h"
#include "labeler_model.h"
#include "model_files.h"
#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"
#include "speech_set.h"
#include "tied_states.h"

namespace {

char const kUsage[] =
    "usage: real_speech_rank_table DEV_DIR OUT_FILE [--sets NAME,...] [--conditions NAME,...]\n"
    "                              [--set NAME=VALUE]... [--exact-every N] [--model MODEL_DIR]\n";

std::vector<std::string> Split(std::string const& text, char by)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, by);)
        if (!item.empty()) out.push_back(item);
    return out;
}

int Fail(std::string const& what)
{
    std::cerr << "real_speech_rank_table: " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const dev = argv[1], out_path = argv[2];
    std::string model_dir = kado_tools::kPublicModelDir;
    std::set<std::string> sets, conditions;
    int exact_every = 0;
    kado_tools::RouteOneSettings settings;
    for (int i = 3; i < argc; ++i) {
        std::string const a = argv[i];
        if (i + 1 >= argc) {
            std::cerr << kUsage;
            return 2;
        }
        std::string const v = argv[++i];
        if (a == "--sets") {
            for (auto const& s : Split(v, ','))
                sets.insert(s);
        } else if (a == "--conditions") {
            for (auto const& s : Split(v, ','))
                conditions.insert(s);
        } else if (a == "--exact-every") {
            exact_every = std::atoi(v.c_str());
        } else if (a == "--set") {
            size_t const eq = v.find('=');
            if (eq == std::string::npos ||
                !kado_tools::SetRouteOneSetting(settings, v.substr(0, eq), v.substr(eq + 1))) {
                std::cerr << kUsage;
                return 2;
            }
        } else if (a == "--model") {
            model_dir = v;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }

    std::string error, bytes, text;
    std::string const folder = kado_tools::AcousticModelFolder(model_dir);
    kado_tools::RealSpeechModel model;
    std::vector<kado_tools::TiedState> states;
    kado_tools::PhoneSet phones;
    kado_tools::PronunciationDictionary dictionary;
    if (!kado_tools::LoadRealSpeechModel(folder, model, error) ||
        !kado_tools::ReadModelFile(folder + "/mdef", bytes, error) ||
        !kado_tools::ReadTiedStates(bytes, states, error) || !phones.read(bytes, error) ||
        !kado_tools::ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error))
        return Fail(error);
    text.clear();

    // The converter's labeler.
    kado_tools::LabelerModelRecipe recipe;
    kado_tools::LabelerModel labeler_model;
    if (!kado_tools::RouteOneRecipe(model, states, settings, recipe, error) ||
        !kado_tools::BuildLabelerModel(recipe, labeler_model, error))
        return Fail(error);
    recipe = kado_tools::LabelerModelRecipe();
    int32_t const leaves = model.tied_states();

    std::vector<kado_tools::Recording> recordings;
    std::ifstream table(dev + "/sets.tsv");
    if (!table) return Fail("no " + dev + "/sets.tsv");
    for (std::string line; std::getline(table, line);) {
        std::vector<std::string> const f = Split(line, '\t');
        if (f.size() < 4) continue;
        if ((!sets.empty() && !sets.count(f[0])) ||
            (!conditions.empty() && !conditions.count(f[1])))
            continue;
        std::ifstream list(f[3][0] == '/' ? f[3] : dev + "/" + f[3]);
        for (std::string entry; std::getline(list, entry);) {
            std::vector<std::string> const e = Split(entry, '\t');
            if (e.size() < 3) continue;
            kado_tools::Recording recording;
            recording.name = e[0];
            recording.path = e[1];
            recording.reference = Split(e[2], ' ');
            recordings.push_back(recording);
        }
    }
    std::vector<int32_t> exact_ranks;
    double seen = 0.0;
    auto exact = [&](float const* x, int32_t want) {
        seen += 1.0;
        if (exact_every <= 0 || int(seen) % exact_every != 0) return;
        std::vector<double> const scores = kado_tools::StreamSumScores(model, states, x);
        int32_t better = 0;
        for (double v : scores)
            better += v > scores[size_t(want)] ? 1 : 0;
        exact_ranks.push_back(better);
    };
    kado_tools::RankCounts counts;
    kado_tools::AlignedRankReport report;
    if (!kado_tools::CountAlignedRanks(model, states, phones, dictionary, labeler_model,
                                       dev + "/rank_table.mel", recordings, counts, report, error,
                                       exact))
        return Fail(error);
    double const unlisted = report.unlisted, skipped = report.not_aligned;
    std::ofstream out(out_path);
    out << kado_tools::RankCountsText(counts);
    if (!out.flush()) return Fail("cannot write " + out_path);
    double top1 = 0.0, top10 = 0.0, top100 = 0.0;
    for (size_t i = 0; i < counts.counts.size(); ++i) {
        if (i < 1) top1 += counts.counts[i];
        if (i < 10) top10 += counts.counts[i];
        if (i < 100) top100 += counts.counts[i];
    }
    double const n = std::max(counts.frames, 1.0);
    std::cout << "real_speech_rank_table: " << counts.frames << " frames, rank 0 " << top1 / n
              << ", below 10 " << top10 / n << ", below 100 " << top100 / n << ", unlisted "
              << unlisted / n << ", recordings not aligned " << skipped << "\n";
    std::cout << "rank_knots = {";
    char const* sep = "";
    for (auto const& k : kado_tools::RankKnots(kado_tools::RankProbabilities(counts, leaves))) {
        std::cout << sep << "{" << k.first << ", " << std::fixed << std::setprecision(3) << k.second
                  << "}";
        sep = ", ";
    }
    std::cout << std::defaultfloat << "}\n";
    if (!exact_ranks.empty()) {
        std::sort(exact_ranks.begin(), exact_ranks.end());
        size_t const m = exact_ranks.size();
        auto share = [&](int32_t below) {
            return double(std::lower_bound(exact_ranks.begin(), exact_ranks.end(), below) -
                          exact_ranks.begin()) /
                   double(m);
        };
        std::cout << "exact mixture scores, " << m << " frames: rank 0 " << share(1)
                  << ", below 10 " << share(10) << ", below 100 " << share(100) << ", median rank "
                  << exact_ranks[m / 2] << "\n";
    }
    return 0;
}
