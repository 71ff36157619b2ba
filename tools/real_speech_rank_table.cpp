// real_speech_rank_table: counts the ranks the converted model's labeler
// gives the tied state that each frame of known speech is aligned to, over
// sets of the real-speech development set (make_dev_set.py), and writes the
// counts that real_speech_convert --rank-counts turns into the package's
// rank table.
//
//   real_speech_rank_table DEV_DIR OUT_FILE [--sets NAME,...]
//                          [--conditions NAME,...] [--set NAME=VALUE]...
//                          [--exact-every N] [--model MODEL_DIR] [--fit-dev DEV_DIR]
//
// The frames are aligned by a Viterbi search over the model's own mixture
// scores along the reference transcription (rank_table.h); the labeler is
// the converter's, with the package's beams and cut-offs.  Prints the share
// of frames at the first ranks and unlisted; with --exact-every N also, for
// every Nth frame, the rank of its aligned state under the model's exact
// scores and under approximations of them that prototypes can make (the
// best codeword of each stream, the best of a state's first codewords by
// weight, of its combinations by weight, of its mixtures reduced to a few
// components): where the labeler's ranks lose the model's information.  --set changes the labeler's
// recipe as for real_speech_convert; with the setting "frame_fit",
// --fit-dev names the development set the priors are fitted to (every
// recording of it).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fidelity.h"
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
    "                              [--set NAME=VALUE]... [--exact-every N] [--model MODEL_DIR]\n"
    "                              [--fit-dev DEV_DIR]\n";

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
    std::string model_dir = kado_tools::kPublicModelDir, fit_dev;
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
            for (auto const& s : kado_tools::SplitItems(v, ','))
                sets.insert(s);
        } else if (a == "--conditions") {
            for (auto const& s : kado_tools::SplitItems(v, ','))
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
        } else if (a == "--fit-dev") {
            fit_dev = v;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }

    std::string error;
    kado_tools::RealSpeechModel model;
    std::vector<kado_tools::TiedState> states;
    kado_tools::PhoneSet phones;
    kado_tools::PronunciationDictionary dictionary;
    if (!kado_tools::LoadAlignmentModel(model_dir, model, states, phones, dictionary, error))
        return Fail(error);

    // The converter's labeler.
    kado_tools::LabelerModelRecipe recipe;
    kado_tools::LabelerModel labeler_model;
    if (!kado_tools::RouteOneRecipe(model, states, settings, recipe, error)) return Fail(error);
    if (settings.frame_fit > 0) {
        if (fit_dev.empty()) return Fail("frame_fit needs --fit-dev");
        std::string const mel = dev + "/rank_table.fit.mel";
        std::string const mel_text = kado_tools::RealSpeechMelFilterFile(model);
        std::vector<kado_tools::DevList> lists;
        kado_tools::AlignedFrames frames;
        if (!kado_tools::ReplaceFile(mel, mel_text.data(), mel_text.size()) ||
            !kado_tools::ReadDevLists(fit_dev, {}, {}, lists, error) ||
            !kado_tools::CollectAlignedFrames(model, states, phones, dictionary, lists, {}, mel,
                                              frames, error, settings.frame_fit_rivals))
            return Fail("fitting to " + fit_dev + ": " + error);
        kado_tools::FitRecipeToFrames(model, states, frames, settings, recipe);
    }
    if (!kado_tools::BuildLabelerModel(recipe, labeler_model, error)) return Fail(error);
    if (settings.silence_upper_cost > 0)
        kado_tools::SilenceUpperCost(labeler_model, settings.silence_upper_cost / 10.0);
    recipe = kado_tools::LabelerModelRecipe();
    int32_t const leaves = model.tied_states();

    std::vector<kado_tools::Recording> recordings;
    std::ifstream table(dev + "/sets.tsv");
    if (!table) return Fail("no " + dev + "/sets.tsv");
    for (std::string line; std::getline(table, line);) {
        std::vector<std::string> const f = kado_tools::SplitItems(line, '\t');
        if (f.size() < 4) continue;
        if ((!sets.empty() && !sets.count(f[0])) ||
            (!conditions.empty() && !conditions.count(f[1])))
            continue;
        std::ifstream list(f[3][0] == '/' ? f[3] : dev + "/" + f[3]);
        for (std::string entry; std::getline(list, entry);) {
            std::vector<std::string> const e = kado_tools::SplitItems(entry, '\t');
            if (e.size() < 3) continue;
            kado_tools::Recording recording;
            recording.name = e[0];
            recording.path = e[1];
            recording.reference = kado_tools::SplitItems(e[2], ' ');
            recordings.push_back(recording);
        }
    }
    // Ranks of the aligned state under the model's exact scores and under
    // approximations of them that prototypes can make: the best codeword of
    // each stream instead of the mixture; the best of the state's first K
    // codewords of each stream by weight (the K x K x K prototypes of the
    // recipe's "best" before their atoms are quantised); the best of the M
    // combinations of the first 16 codewords with the largest product of
    // weights.
    std::vector<std::string> names = {"exact mixture", "best codeword of each stream"};
    std::vector<int32_t> const kept_counts = {4, 6, 8, 12, 16, 32};
    std::vector<int32_t> const combination_counts = {64, 128, 256, 512};
    for (int32_t k : kept_counts)
        names.push_back("best of the first " + std::to_string(k) + " codewords");
    for (int32_t m : combination_counts)
        names.push_back("best of " + std::to_string(m) + " combinations");
    // And the best of each stream's mixture reduced to K components
    // (StreamComponents with the recipe's merge rounds, 8 when it has none).
    std::vector<int32_t> const merged_counts = {2, 3, 4, 6};
    for (int32_t k : merged_counts)
        names.push_back("best of " + std::to_string(k) + " merged components");
    size_t const scorer_count = names.size();
    std::vector<std::vector<int32_t>> exact_ranks(scorer_count);
    int32_t const streams = model.means.streams, words = model.weights.codewords;
    int32_t const wide = std::min(16, words);
    // Every state's codewords by weight, and its combinations (positions in
    // those orders) by product of weights.
    std::vector<int32_t> by_weight(size_t(leaves) * size_t(streams) * size_t(words));
    std::vector<std::vector<std::array<int32_t, 3>>> combinations(static_cast<size_t>(leaves));
    if (exact_every > 0 && streams == 3) {
        for (int32_t state = 0; state < leaves; ++state) {
            for (int32_t st = 0; st < streams; ++st) {
                std::vector<int32_t> const o = kado_tools::BestCodewords(model, st, state, words);
                std::copy(o.begin(), o.end(),
                          by_weight.begin() + std::ptrdiff_t((state * streams + st) * words));
            }
            auto lw = [&](int32_t st, int32_t i) {
                return model.weights.log_weight(
                    st, by_weight[size_t((state * streams + st) * words + i)], state);
            };
            std::vector<std::pair<double, std::array<int32_t, 3>>> all;
            for (int32_t i = 0; i < wide; ++i)
                for (int32_t j = 0; j < wide; ++j)
                    for (int32_t k = 0; k < wide; ++k)
                        all.push_back({lw(0, i) + lw(1, j) + lw(2, k), {i, j, k}});
            size_t const keep = std::min(all.size(), size_t(combination_counts.back()));
            std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(keep), all.end(),
                              [](auto const& x, auto const& y) { return x.first > y.first; });
            for (size_t i = 0; i < keep; ++i)
                combinations[size_t(state)].push_back(all[i].second);
        }
    }
    // merged[(count * leaves + state) * streams + stream]
    std::vector<std::vector<kado_tools::StreamComponent>> merged;
    if (exact_every > 0 && streams == 3)
        for (int32_t k : merged_counts)
            for (int32_t state = 0; state < leaves; ++state)
                for (int32_t st = 0; st < streams; ++st)
                    merged.push_back(kado_tools::StreamComponents(
                        model, states[size_t(state)].codebook, st, state, k,
                        settings.merge_iterations > 0 ? settings.merge_iterations : 8));
    double seen = 0.0;
    auto exact = [&](float const* x, int32_t want) {
        seen += 1.0;
        if (exact_every <= 0 || streams != 3 || int(seen) % exact_every != 0) return;
        std::vector<std::vector<double>> scores(scorer_count, std::vector<double>(states.size()));
        scores[0] = kado_tools::StreamSumScores(model, states, x);
        kado_tools::GaussianParameters const& means = model.means;
        std::vector<double> log_n(size_t(means.codebooks * streams * words));
        for (int32_t book = 0; book < means.codebooks; ++book) {
            int32_t first = 0;
            for (int32_t st = 0; st < streams; ++st) {
                int32_t const width = means.stream_dims[size_t(st)];
                for (int32_t c = 0; c < words; ++c) {
                    size_t const at = means.offset(book, st, c);
                    double v = 0.0;
                    for (int32_t d = 0; d < width; ++d) {
                        double const var =
                            std::max(double(model.variances.values[at + size_t(d)]), 1e-4);
                        double const e = x[first + d] - means.values[at + size_t(d)];
                        v -= 0.5 * (e * e / var + std::log(var) + 1.8378770664093453);
                    }
                    log_n[size_t((book * streams + st) * words + c)] = v;
                }
                first += width;
            }
        }
        std::vector<double> terms(size_t(streams * words));
        for (size_t state = 0; state < states.size(); ++state) {
            // The state's terms, each stream's in weight order.
            for (int32_t st = 0; st < streams; ++st) {
                double const* row = &log_n[size_t((states[state].codebook * streams + st) * words)];
                for (int32_t i = 0; i < words; ++i) {
                    int32_t const c =
                        by_weight[(state * size_t(streams) + size_t(st)) * size_t(words) +
                                  size_t(i)];
                    terms[size_t(st * words + i)] =
                        model.weights.log_weight(st, c, int32_t(state)) + row[c];
                }
            }
            size_t slot = 1;
            for (int32_t limit : std::vector<int32_t>{words}) {
                double v = 0.0;
                for (int32_t st = 0; st < streams; ++st)
                    v += *std::max_element(terms.begin() + st * words,
                                           terms.begin() + st * words + limit);
                scores[slot++][state] = v;
            }
            for (int32_t limit : kept_counts) {
                double v = 0.0;
                for (int32_t st = 0; st < streams; ++st)
                    v += *std::max_element(terms.begin() + st * words,
                                           terms.begin() + st * words + std::min(limit, words));
                scores[slot++][state] = v;
            }
            for (int32_t m : combination_counts) {
                double v = -1e300;
                auto const& list = combinations[state];
                for (size_t i = 0; i < list.size() && i < size_t(m); ++i)
                    v = std::max(v, terms[size_t(list[i][0])] + terms[size_t(words + list[i][1])] +
                                        terms[size_t(2 * words + list[i][2])]);
                scores[slot++][state] = v;
            }
            for (size_t mk = 0; mk < merged_counts.size(); ++mk) {
                double v = 0.0;
                int32_t first = 0;
                for (int32_t st = 0; st < streams; ++st) {
                    double top = -1e300;
                    for (auto const& c :
                         merged[(mk * size_t(leaves) + state) * size_t(streams) + size_t(st)]) {
                        double u = c.log_weight;
                        for (size_t d = 0; d < c.mean.size(); ++d) {
                            double const e = x[size_t(first) + d] - c.mean[d];
                            u -= 0.5 * (e * e / c.var[d] + std::log(c.var[d]) + 1.8378770664093453);
                        }
                        top = std::max(top, u);
                    }
                    v += top;
                    first += means.stream_dims[size_t(st)];
                }
                scores[slot++][state] = v;
            }
        }
        for (size_t k = 0; k < scorer_count; ++k) {
            int32_t better = 0;
            for (double v : scores[k])
                better += v > scores[k][size_t(want)] ? 1 : 0;
            exact_ranks[k].push_back(better);
        }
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
    for (size_t k = 0; k < scorer_count; ++k) {
        std::vector<int32_t>& ranks = exact_ranks[k];
        if (ranks.empty()) continue;
        std::sort(ranks.begin(), ranks.end());
        size_t const m = ranks.size();
        auto share = [&](int32_t below) {
            return double(std::lower_bound(ranks.begin(), ranks.end(), below) - ranks.begin()) /
                   double(m);
        };
        std::cout << names[k] << ", " << m << " frames: rank 0 " << share(1) << ", below 10 "
                  << share(10) << ", below 100 " << share(100) << ", below 256 " << share(256)
                  << ", median rank " << ranks[m / 2] << "\n";
    }
    return 0;
}
