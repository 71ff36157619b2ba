// real_speech_fidelity: how faithfully a converted package's labeler ranks
// the tied states against the model's exact mixture scores, per voice of
// the development set (make_dev_set.py), as fidelity.h describes it.
//
//   real_speech_fidelity DEV_DIR PACKAGE [--sets NAME,...] [--conditions NAME,...]
//                        [--cache DIR] [--model MODEL_DIR] [--raw] [--param KEY=VALUE]...
//                        [--frames all|speech|silence] [--prototypes] [--set NAME=VALUE]...
//
// PACKAGE is a real_speech_convert package (real_speech.pkg); its labeler
// runs with the budget of the package's description.  The exact model's
// alignment and ranks do not depend on the package: with --cache they are
// kept in DIR, one file per set and condition, and read back while the
// recordings are unchanged.  Prints per voice (the lists' fourth column;
// the test data's recordings are the voice "recorded") the frames and the
// shares beyond ranks 1, 8, 64 and 255 of the aligned state under the exact
// scores, of the aligned state in the labeler's list and of the exact best
// state in the labeler's list; with --raw one line of counts per set,
// condition and voice instead ("fidelity SET CONDITION VOICE FRAMES" and
// the twelve counts, tab-separated), for evaluate.py to add up.  --param
// sets a key of the labeler's (a number: "level2_cutoff=34592") over the
// package's.  --frames counts only the frames aligned to speech states or to
// silence and noise states.  --prototypes ranks the leaves by the
// prototypes of the labeler's recipe directly, each leaf as its best
// prototype with its own Gaussian (no band atoms, no tree, every leaf
// listed; PACKAGE is not read): the recipe of the converter's settings,
// changed by --set as real_speech_convert's --set changes them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fidelity.h"
#include "front_end.h"
#include "labeler_model.h"
#include "model_files.h"
#include "package_object_builder_kado.h"
#include "param_set_kado.h"
#include "phonetic.h"
#include "rank_table.h"
#include "real_speech.h"
#include "rlabelbq_kado.h"
#include "speech_set.h"
#include "tied_states.h"
#include "tone_language.h"

namespace {

char const kUsage[] =
    "usage: real_speech_fidelity DEV_DIR PACKAGE [--sets NAME,...] [--conditions NAME,...]\n"
    "                            [--cache DIR] [--model MODEL_DIR] [--raw]\n"
    "                            [--param KEY=VALUE]... [--frames all|speech|silence]\n"
    "                            [--prototypes] [--set NAME=VALUE]...\n";

int Fail(std::string const& what)
{
    std::cerr << "real_speech_fidelity: " << what << "\n";
    return 1;
}

long FileSize(std::string const& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? long(in.tellg()) : -1;
}

// The cache of a list: "ID<TAB>SIZE<TAB>frames" per recording.
std::map<std::string, std::pair<long, std::string>> ReadCache(std::string const& path)
{
    std::map<std::string, std::pair<long, std::string>> cache;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> const f = kado_tools::SplitItems(line, '\t');
        if (f.size() == 3) cache[f[0]] = {std::atol(f[1].c_str()), f[2]};
    }
    return cache;
}

void PrintShares(std::string const& label, kado_tools::FidelityCounts const& c)
{
    auto shares = [&](std::array<double, 4> const& v) {
        std::string text;
        char cell[32];
        for (double x : v) {
            std::snprintf(cell, sizeof cell, " %5.1f", c.frames > 0 ? 100.0 * x / c.frames : 0.0);
            text += cell;
        }
        return text;
    };
    std::printf("%-34s %7.0f %s  %s  %s\n", label.c_str(), c.frames, shares(c.exact).c_str(),
                shares(c.labeler).c_str(), shares(c.best).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::string const dev = argv[1], package_path = argv[2];
    std::string model_dir = kado_tools::kPublicModelDir, cache_dir;
    std::set<std::string> sets, conditions;
    bool raw = false, prototypes = false;
    kado_tools::RouteOneSettings settings;
    std::string which = "all";
    std::vector<std::pair<std::string, double>> overrides;
    for (int i = 3; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--raw") {
            raw = true;
            continue;
        }
        if (a == "--prototypes") {
            prototypes = true;
            continue;
        }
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
        } else if (a == "--cache") {
            cache_dir = v;
        } else if (a == "--model") {
            model_dir = v;
        } else if (a == "--frames" && (v == "all" || v == "speech" || v == "silence")) {
            which = v;
        } else if (a == "--set" && v.find('=') != std::string::npos) {
            if (!kado_tools::SetRouteOneSetting(settings, v.substr(0, v.find('=')),
                                                v.substr(v.find('=') + 1)))
                return Fail("bad setting " + v);
        } else if (a == "--param" && v.find('=') != std::string::npos) {
            overrides.emplace_back(v.substr(0, v.find('=')),
                                   std::atof(v.c_str() + v.find('=') + 1));
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    kado_tools::ToneToolLogger();

    std::string error, bytes;
    kado_tools::RealSpeechModel model;
    std::vector<kado_tools::TiedState> states;
    kado_tools::PhoneSet phones;
    kado_tools::PronunciationDictionary dictionary;
    if (!kado_tools::LoadAlignmentModel(model_dir, model, states, phones, dictionary, error))
        return Fail(error);

    // The package's labeler, served as the engine serves it; or the
    // recipe's prototypes ranked directly.
    std::vector<uint32_t> image;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    Kado::RLabelBQ labeler;
    int32_t length = 0;
    std::unique_ptr<kado_tools::PrototypeLeafScorer> direct;
    if (prototypes) {
        kado_tools::LabelerModelRecipe recipe;
        if (!kado_tools::RouteOneRecipe(model, states, settings, recipe, error)) return Fail(error);
        direct = std::make_unique<kado_tools::PrototypeLeafScorer>(recipe.gaussians,
                                                                   model.tied_states());
    } else {
        if (!kado_tools::ReadModelFile(package_path, bytes, error)) return Fail(error);
        image.resize(bytes.size() / 4);
        std::copy_n(bytes.data(), image.size() * 4, reinterpret_cast<char*>(image.data()));
        bytes.clear();
        if (!kado_tools::ServePackageLabeler(image, builder, params, error))
            return Fail(package_path + ": " + error);
        for (auto const& o : overrides) {
            if (o.first == "delta_1" || o.first == "delta_2")
                params.insert(o.first, o.second);
            else
                params.insert(o.first, int(o.second));
        }
        if (!labeler.init(params)) return Fail(labeler.get_error_info().get_message());
        length = labeler.get_list_length();
    }

    std::vector<kado_tools::DevList> lists;
    if (!kado_tools::ReadDevLists(dev, sets, conditions, lists, error)) return Fail(error);

    std::string const mel = (cache_dir.empty() ? std::string("/tmp") : cache_dir) + "/fidelity." +
                            std::to_string(getpid()) + ".mel";
    {
        std::ofstream out(mel, std::ios::binary);
        out << kado_tools::RealSpeechMelFilterFile(model);
        if (!out.flush()) return Fail("cannot write " + mel);
    }
    kado_tools::ExactStateScorer scorer(model, states);
    std::map<std::string, kado_tools::FidelityCounts> by_voice;
    kado_tools::FidelityCounts all;
    int not_aligned = 0;
    kado_tools::RankBlock block_lists(std::max(length, 1));
    std::vector<double> leaf_scores;
    std::vector<float> block(size_t(4 * kado_tools::kRealFeatures));
    for (kado_tools::DevList const& list : lists) {
        std::string const cache_path =
            cache_dir.empty() ? "" : cache_dir + "/" + list.set + "." + list.condition + ".exact";
        auto cache = cache_path.empty() ? decltype(ReadCache("")){} : ReadCache(cache_path);
        bool changed = false;
        std::map<std::string, kado_tools::FidelityCounts> list_voices;
        for (kado_tools::DevRecording const& entry : list.entries) {
            std::vector<int16_t> samples;
            std::vector<float> features;
            if (!kado_tools::ReadRecording(entry.path, samples, error) ||
                !kado_tools::RealSpeechFeatures(model, mel, samples, true, features, error))
                return Fail(entry.path + ": " + error);
            long const size = FileSize(entry.path);
            kado_tools::ExactFrames exact;
            auto const hit = cache.find(entry.id);
            if (hit == cache.end() || hit->second.first != size ||
                !kado_tools::ParseExactFrames(hit->second.second, exact)) {
                std::vector<kado_tools::ChainState> chain;
                if (!kado_tools::TranscriptionChain(phones, dictionary, entry.reference, chain,
                                                    error))
                    return Fail(entry.path + ": " + error);
                if (!kado_tools::AlignExactly(model, states, chain, features, scorer, exact))
                    exact = kado_tools::ExactFrames();
                cache[entry.id] = {size, kado_tools::ExactFramesText(exact)};
                changed = true;
            }
            size_t const frames = features.size() / size_t(kado_tools::kRealFeatures);
            if (exact.aligned.size() != frames || frames == 0) {
                ++not_aligned;
                continue;
            }
            kado_tools::FidelityCounts& counts = list_voices[entry.voice];
            if (direct) {
                for (size_t f = 0; f < frames; ++f) {
                    bool const silence = states[size_t(exact.aligned[f])].silence;
                    if ((which == "speech" && silence) || (which == "silence" && !silence))
                        continue;
                    direct->score(features.data() + f * size_t(kado_tools::kRealFeatures),
                                  leaf_scores);
                    kado_tools::CountFidelityFrame(
                        exact.exact_rank[f],
                        kado_tools::ScorePosition(leaf_scores, exact.aligned[f]),
                        kado_tools::ScorePosition(leaf_scores, exact.best[f]), counts);
                }
                continue;
            }
            for (size_t f0 = 0; f0 < frames; f0 += 4) {
                for (size_t k = 0; k < 4; ++k) {
                    size_t const src = std::min(f0 + k, frames - 1);
                    std::copy_n(features.begin() + std::ptrdiff_t(src * kado_tools::kRealFeatures),
                                kado_tools::kRealFeatures,
                                block.begin() + std::ptrdiff_t(k * kado_tools::kRealFeatures));
                }
                labeler.compute(block.data(), block_lists.r, block_lists.s, nullptr);
                for (size_t k = 0; k < 4 && f0 + k < frames; ++k) {
                    size_t const f = f0 + k;
                    bool const silence = states[size_t(exact.aligned[f])].silence;
                    if ((which == "speech" && silence) || (which == "silence" && !silence))
                        continue;
                    kado_tools::CountFidelityFrame(
                        exact.exact_rank[f],
                        kado_tools::ListPosition(block_lists.r[k], length, exact.aligned[f]),
                        kado_tools::ListPosition(block_lists.r[k], length, exact.best[f]), counts);
                }
            }
        }
        // Replaced whole: another evaluation may be reading it.
        if (changed && !cache_path.empty()) {
            std::ostringstream out;
            for (auto const& c : cache)
                out << c.first << '\t' << c.second.first << '\t' << c.second.second << '\n';
            std::string const text = out.str();
            if (!kado_tools::ReplaceFile(cache_path, text.data(), text.size()))
                std::fprintf(stderr,
                             "real_speech_fidelity: cannot write %s (the alignments "
                             "are made again next time)\n",
                             cache_path.c_str());
        }
        for (auto const& v : list_voices) {
            by_voice[v.first].add(v.second);
            all.add(v.second);
            if (!raw) continue;
            kado_tools::FidelityCounts const& c = v.second;
            std::printf("fidelity\t%s\t%s\t%s\t%.0f", list.set.c_str(), list.condition.c_str(),
                        v.first.c_str(), c.frames);
            for (auto const* row : {&c.exact, &c.labeler, &c.best})
                for (double x : *row)
                    std::printf("\t%.0f", x);
            std::printf("\n");
        }
    }
    std::remove(mel.c_str());
    if (raw) return 0;
    std::printf(
        "frames beyond rank R (%%), R = 1 8 64 255: the aligned state under the exact "
        "scores | in the labeler's list | the exact best state in the labeler's list\n");
    std::printf("%-34s %7s %s  %s  %s\n", "voice", "frames", "  exact R1..255        ",
                "labeler R1..255      ", "best R1..255");
    for (auto const& v : by_voice)
        PrintShares(v.first, v.second);
    PrintShares("all", all);
    if (not_aligned > 0) std::printf("recordings not aligned: %d\n", not_aligned);
    return 0;
}
