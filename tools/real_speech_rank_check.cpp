// real_speech_rank_check: how well the labeler's lists name the spoken
// states, against the exact model.  The development recordings (cards,
// go-forward) are aligned to their transcriptions' tied states; for every
// frame the aligned state's rank is taken in the labeler's list (as the
// engine serves it) and in the exact model's scores of every tied state,
// and the rank of its arc (state position of its phone) among the arcs,
// each arc counted at its best-ranked tied state.  Prints the shares of
// frames by rank for speech and silence frames apart.
//
// usage: real_speech_rank_check [--dir WORK_DIR] [--model MODEL_DIR] [--data DATA_DIR]
//                               [--set SETTING=VALUE]...
// (the filter file is written into WORK_DIR, /tmp by default; --set gives
// a labeler setting of RouteOneSettings, e.g. silence_best=16).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model_files.h"
#include "rank_table.h"
#include "real_speech.h"
#include "real_speech_stack.h"
#include "speech_set.h"
#include "tone_language.h"

namespace {

struct Shares {
    std::vector<double> counts = std::vector<double>(8, 0.0);
    double frames = 0.0;
    void add(long rank)
    {
        static long const edges[] = {1, 3, 10, 30, 100, 255, 1000};
        size_t k = 0;
        while (k < 7 && rank >= edges[k])
            ++k;
        counts[k] += 1.0;
        frames += 1.0;
    }
    void print(char const* what) const
    {
        std::printf("  %-34s %6.0f frames:", what, frames);
        char const* names[] = {"0", "1-2", "3-9", "10-29", "30-99", "100-254", "255-999", "1000+"};
        for (size_t k = 0; k < 8; ++k)
            std::printf(" %s %5.1f%%", names[k], frames > 0 ? 100.0 * counts[k] / frames : 0.0);
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::string model_dir = kado_tools::kPublicModelDir, data = kado_tools::kPublicDataDir;
    std::string dir = "/tmp";
    kado_tools::RouteOneSettings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        std::string const value = argv[i + 1];
        size_t const eq = value.find('=');
        if (a == "--set" && eq != std::string::npos &&
            kado_tools::SetRouteOneSetting(settings, value.substr(0, eq), value.substr(eq + 1)))
            continue;
        if (a == "--dir")
            dir = argv[i + 1];
        else if (a == "--model")
            model_dir = argv[i + 1];
        else if (a == "--data")
            data = argv[i + 1];
    }
    kado_tools::ToneToolLogger();
    std::string error, text;
    kado_tools::RealConversion c;
    kado_tools::PronunciationDictionary dictionary;
    std::vector<kado_tools::Recording> recordings;
    if (!kado_tools::ConvertRealSpeech(kado_tools::AcousticModelFolder(model_dir), settings, c,
                                       error) ||
        !kado_tools::ReadModelFile(model_dir + "/cmudict-en-us.dict", text, error) ||
        !dictionary.read(text, error) || !kado_tools::ListRecordings(data, recordings, error)) {
        std::cerr << "real_speech_rank_check: " << error << '\n';
        return 1;
    }
    // The arc of every tied state.
    std::vector<int32_t> arc_of(c.states.size(), -1);
    for (size_t s = 0; s < c.states.size(); ++s)
        arc_of[s] = c.transducer.arc_of_state.size() > s ? c.transducer.arc_of_state[s] : -1;
    Shares exact[2], arcs[2];
    kado_tools::RankCounts counts;
    kado_tools::AlignedRankReport report;
    double silence_frames = 0.0;
    // The labeler's rank of the frame: the count CountAlignedRanks has just
    // raised (it counts a frame before it shows it).
    std::vector<double> seen;
    double seen_unlisted = 0.0;
    Shares listed[2];
    auto each = [&](float const* x, int32_t want) {
        long labeler_rank = 100000;
        if (report.unlisted == seen_unlisted) {
            seen.resize(counts.counts.size(), 0.0);
            for (size_t r = 0; r < counts.counts.size(); ++r)
                if (counts.counts[r] != seen[r]) {
                    labeler_rank = long(r);
                    seen[r] = counts.counts[r];
                }
        }
        seen_unlisted = report.unlisted;
        listed[c.states[size_t(want)].silence ? 1 : 0].add(labeler_rank);
        std::vector<double> const scores = kado_tools::StreamSumScores(c.model, c.states, x);
        double const own = scores[size_t(want)];
        long above = 0;
        for (double s : scores)
            above += s > own;
        int const sil = c.states[size_t(want)].silence ? 1 : 0;
        silence_frames += sil;
        exact[sil].add(above);
        // Arcs ranked by their best state.
        int32_t const want_arc = arc_of[size_t(want)];
        if (want_arc < 0) return;
        std::vector<double> best(200, -1e300);
        for (size_t s = 0; s < scores.size(); ++s)
            if (arc_of[s] >= 0 && size_t(arc_of[s]) < best.size())
                best[size_t(arc_of[s])] = std::max(best[size_t(arc_of[s])], scores[s]);
        long arc_above = 0;
        for (double b : best)
            arc_above += b > best[size_t(want_arc)];
        arcs[sil].add(arc_above);
    };
    if (!kado_tools::CountAlignedRanks(c.model, c.states, c.phones, dictionary, c.labeler,
                                       dir + "/rank_check.mel", recordings, counts, report, error,
                                       each)) {
        std::cerr << "real_speech_rank_check: " << error << '\n';
        return 1;
    }
    Shares labeler;
    for (size_t r = 0; r < counts.counts.size(); ++r)
        for (double k = 0; k < counts.counts[r]; k += 1.0)
            labeler.add(long(r));
    for (double k = 0; k < report.unlisted; k += 1.0)
        labeler.add(100000);
    std::printf("aligned frames %.0f (silence %.0f), recordings not aligned %d\n", counts.frames,
                silence_frames, report.not_aligned);
    labeler.print("labeler, all frames");
    listed[0].print("labeler, speech frames");
    listed[1].print("labeler, silence frames");
    exact[0].print("exact model, speech frames");
    exact[1].print("exact model, silence frames");
    arcs[0].print("arc among arcs (exact), speech");
    arcs[1].print("arc among arcs (exact), silence");
    // How much of a tied state's mixture the labeler's codewords hold: the
    // weight of the best RouteOneSettings::best codewords of each stream.
    int32_t const best = settings.best;
    double mass[2] = {0.0, 0.0}, states[2] = {0.0, 0.0};
    for (size_t state = 0; state < c.states.size(); ++state) {
        int const sil = c.states[state].silence ? 1 : 0;
        for (int32_t stream = 0; stream < c.model.weights.streams; ++stream) {
            double kept = 0.0;
            for (int32_t w : kado_tools::BestCodewords(c.model, stream, int32_t(state), best))
                kept += std::exp(c.model.weights.log_weight(stream, w, int32_t(state)));
            mass[sil] += kept;
            states[sil] += 1.0;
        }
    }
    std::printf(
        "  mixture weight in the best %d codewords a stream: speech states %.3f, "
        "silence states %.3f\n",
        best, states[0] > 0 ? mass[0] / states[0] : 0.0, states[1] > 0 ? mass[1] / states[1] : 0.0);
    return 0;
}
