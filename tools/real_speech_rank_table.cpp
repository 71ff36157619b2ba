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
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"
#include "rlabelbq_kado.h"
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

    // The converter's labeler, served from its package image.
    kado_tools::LabelerModelRecipe recipe;
    kado_tools::LabelerModel labeler_model;
    if (!kado_tools::RouteOneRecipe(model, states, settings, recipe, error) ||
        !kado_tools::BuildLabelerModel(recipe, labeler_model, error))
        return Fail(error);
    recipe = kado_tools::LabelerModelRecipe();
    std::vector<uint32_t> const image = kado_tools::LabelerPackageImage(labeler_model, "");
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    Kado::PackageMngr manager(image.data(), image.size() * 4);
    manager.extractParam(params, "");
    params.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    params.insert("*.package.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    params.insert("delta_1", 50.0);
    params.insert("delta_2", 50.0);
    Kado::RLabelBQ labeler;
    if (!labeler.init(params)) return Fail(labeler.get_error_info().get_message());
    int32_t const leaves = int32_t(labeler.get_num_leaves());
    int32_t const length = labeler.get_list_length();
    std::string const mel = dev + "/rank_table.mel";
    {
        std::ofstream mel_file(mel, std::ios::binary);
        mel_file << kado_tools::RealSpeechMelFilterFile(model);
        if (!mel_file.flush()) return Fail("cannot write " + mel);
    }

    kado_tools::RankCounts counts;
    counts.counts.assign(size_t(leaves), 0.0);
    double unlisted = 0.0, skipped = 0.0;
    std::vector<int32_t> exact_ranks;
    std::vector<short> ranks(size_t(4 * length));
    std::vector<float> scores(size_t(4 * length));
    short* r[4];
    float* s[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = ranks.data() + k * length;
        s[k] = scores.data() + k * length;
    }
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
            std::vector<std::string> const words = Split(e[2], ' ');
            std::vector<int16_t> samples;
            std::vector<float> features;
            std::vector<kado_tools::ChainState> chain;
            if (!kado_tools::ReadRecording(e[1], samples, error) ||
                !kado_tools::RealSpeechFeatures(model, mel, samples, true, features, error) ||
                !kado_tools::TranscriptionChain(phones, dictionary, words, chain, error))
                return Fail(e[1] + ": " + error);
            std::vector<int32_t> const path =
                kado_tools::AlignChain(model, states, chain, features);
            size_t const frames = features.size() / size_t(kado_tools::kRealFeatures);
            if (path.size() != frames) {
                skipped += 1.0;
                continue;
            }
            for (size_t f0 = 0; f0 < frames; f0 += 4) {
                std::vector<float> block(size_t(4 * kado_tools::kRealFeatures));
                for (size_t k = 0; k < 4; ++k) {
                    size_t const src = std::min(f0 + k, frames - 1);
                    std::copy_n(features.begin() + std::ptrdiff_t(src * kado_tools::kRealFeatures),
                                kado_tools::kRealFeatures,
                                block.begin() + std::ptrdiff_t(k * kado_tools::kRealFeatures));
                }
                labeler.compute(block.data(), r, s, nullptr);
                for (size_t k = 0; k < 4 && f0 + k < frames; ++k) {
                    int32_t const want = path[f0 + k];
                    short const* list_k = r[k];
                    int32_t at = -1;
                    for (int32_t i = 0; i < length; ++i)
                        if (list_k[i] == want) {
                            at = i;
                            break;
                        }
                    counts.frames += 1.0;
                    if (exact_every > 0 && int(counts.frames) % exact_every == 0) {
                        std::vector<double> const exact = kado_tools::StreamSumScores(
                            model, states,
                            features.data() + (f0 + k) * size_t(kado_tools::kRealFeatures));
                        int32_t better = 0;
                        for (double v : exact)
                            better += v > exact[size_t(want)] ? 1 : 0;
                        exact_ranks.push_back(better);
                    }
                    if (at < 0) {
                        unlisted += 1.0;
                    } else {
                        counts.counts[size_t(at)] += 1.0;
                    }
                }
            }
        }
    }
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
