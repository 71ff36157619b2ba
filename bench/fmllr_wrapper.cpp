// Per-call adaptation at d = 13 (the tone language) and d = 39:
// - BM_FmllrWrapAccu: the wrapper's accumulation of one utterance of 300
//   aligned speech frames (both streams read, the class posteriors and the
//   statistics or the stochastic steps), in batch and in stochastic mode;
//   the time per frame from "frames_per_second", with "allocs_per_frame";
// - BM_FmllrCtrlUtterance: the whole adaptation of one 3-second utterance
//   (300 frames at 100 per second) as the per-call control does it after the
//   search: forced alignment of a two-word hypothesis, accumulation and the
//   transform's update, in batch and in stochastic mode; with
//   "fraction_of_utterance" (its time over the utterance's 3 s) and
//   "allocs_per_utterance".
// The BLAS runs on one thread.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <memory>
#include <string>
#include <vector>

#include "adapt_fmllr_kado.h"
#include "adaptation_fixtures.h"
#include "alignment_fixture.h"
#include "alloc_counter.h"
#include "bench_logger.h"
#include "fmllr_ctrl_kado.h"
#include "fmllr_fixture.h"
#include "fmllr_streams.h"
#include "frame_rate.h"
#include "scripted_ac_model.h"
#include "stack_package.h"
#include "two_phone_transducer.h"

namespace {

int const kFramesC = 300;
double const kFramesPerSecondC = 100.0;

enum Mode { batch = 0, stochastic = 1 };

// A model of 2 classes of 4 Gaussians, its objects, and 300 frames drawn
// from it under a distortion: 150 of class 0, then 150 of class 1.
struct Objects {
    Objects(int d, Mode mode)
        : ready(Init()), recipe(kado_tools::SeededExpModel(d, 2, 4, 7)), fixture(recipe), input(d)
    {
        fixture.put_preconditioner(std::vector<float>(size_t(d) * size_t(d + 1), 0.05f));
        fixture.params.insert("stoch_switch_threshold", mode == stochastic ? -1 : 100000000);
        kado_tools::FrameGenerator generator(recipe, 3);
        generator.set_distortion(kado_tools::SeededDistortion(d, 0.05, 0.5, 4));
        std::vector<float> x(static_cast<size_t>(d));
        for (int f = 0; f < kFramesC; ++f) {
            int const cls = f < kFramesC / 2 ? 0 : 1;
            generator.next_of(cls, x.data());
            input.add(x);
            classes.push_back(cls);
        }
    }
    static bool Init()
    {
        kado_bench::EnsureMasterLogger();
        openblas_set_num_threads(1);
        return true;
    }
    bool ready;
    kado_tools::ExpModelRecipe recipe;
    kado_test::FmllrFixture fixture;
    kado_test::HeldFrames input;
    std::vector<int> classes;
};

}  // namespace

static void BM_FmllrWrapAccu(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Mode const mode = static_cast<Mode>(state.range(1));
    Objects objects(d, mode);
    Kado::Matrix<float> w;
    kado_test::TransformedFrames adapted(objects.input, w);
    kado_test::ListedAlignment alignment;
    alignment.set(objects.classes);
    Kado::FmllrWrap wrap(objects.fixture.params, &adapted, &objects.input, &alignment);
    if (wrap.get_error_info().is_error()) {
        state.SkipWithError(wrap.get_error_info().get_message().c_str());
        return;
    }
    wrap.set_to_identity(w);
    // Out of buffering first.
    wrap.accu(0);
    wrap.accu(0);
    long frames = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        wrap.accu(0);
        frames += kFramesC;
    }
    kado_bench::ReportFrameRate(state, frames, kado_bench::allocations() - before);
    state.SetLabel(mode == stochastic ? "stochastic" : "batch");
}
BENCHMARK(BM_FmllrWrapAccu)
    ->ArgNames({"d", "stochastic"})
    ->Args({13, batch})
    ->Args({13, stochastic})
    ->Args({39, batch})
    ->Args({39, stochastic})
    ->Unit(benchmark::kMicrosecond);

namespace {

std::vector<kado_tools::PackedObject> Transducer()
{
    std::string error;
    return kado_test::TwoPhoneTransducer(error);
}

// The search's result: words "a" and "b" over frames 0 .. end.
class ResultSearch : public Kado::SearchCtrl<float> {
public:
    explicit ResultSearch(Kado::Dictionary<short>* dictionary) : dictionaryM(dictionary) {}
    int end = kFramesC;
    int process_frames(int, bool) override { return 0; }
    bool get_result(Kado::SearchResult<float>& result, int) override
    {
        auto* basic = dynamic_cast<Kado::BasicSearchResult<float>*>(&result);
        if (!basic) return false;
        kado_test::OneHypothesis(*basic, {0, 1}, 0, end);
        return true;
    }
    bool get_dictionary(int, Kado::Dictionary<short>*& dictionary) override
    {
        dictionary = dictionaryM;
        return true;
    }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return kFramesC; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }

private:
    Kado::Dictionary<short>* dictionaryM;
    Kado::ParamSet propertiesM;
};

std::vector<kado_test::ScriptedScoreFrame> Scores()
{
    std::vector<std::vector<float>> s;
    for (int f = 0; f < kFramesC; ++f)
        s.push_back(f < kFramesC / 2 ? std::vector<float>{0, -5} : std::vector<float>{-5, 0});
    return kado_test::ScoreFrames(s);
}

}  // namespace

static void BM_FmllrCtrlUtterance(benchmark::State& state)
{
    int const d = static_cast<int>(state.range(0));
    Mode const mode = static_cast<Mode>(state.range(1));
    Objects objects(d, mode);
    kado_test::ScriptedAcModel acoustic(2);
    kado_test::ScriptedObsModel scores(2, Scores());
    kado_tools::TransducerPackage package;
    package.load(Transducer(), "StateGraphBuilder.BsfTrans_Files");
    Kado::ParamSet alignParams = package.params;
    alignParams.insert(
        "StateGraphBuilder.BsfTrans_Files.package.object_builder", Kado::kObjectBuilderTypeKado,
        alignParams.find_ptr("package.object_builder", Kado::kObjectBuilderTypeKado, nullptr));
    alignParams.insert("acmodelitf", "Kado::AcModelItf<float>*",
                       static_cast<Kado::AcModelItf<float>*>(&acoustic));
    Kado::AlignCtrl aligner;
    kado_test::TableDictionary dictionary;
    dictionary.prons = {{0, {0, 3}}, {1, {0, 4}}};
    ResultSearch search(&dictionary);
    Kado::Matrix<float> w;
    kado_test::TransformedFrames adapted(objects.input, w);
    objects.fixture.params.insert("matrix_pointer", "Kado::Matrix<float>*", &w);
    Kado::FmllrCtrl control;
    if (!aligner.init(alignParams, &scores) ||
        !control.init(objects.fixture.params, &objects.input, &adapted, &search, &aligner) ||
        !control.open_segment(Kado::ParamSet())) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Out of buffering first.
    control.compute(true, true);
    long utterances = 0;
    long const before = kado_bench::allocations();
    for (auto _ : state) {
        // A frame range of its own each time: the aligner aligns again.
        search.end = (utterances % 2 == 0) ? kFramesC - 1 : kFramesC;
        if (control.compute(true, true) != kFramesC) {
            state.SkipWithError(control.get_error_info().get_message().c_str());
            break;
        }
        ++utterances;
    }
    long const allocations = kado_bench::allocations() - before;
    double const seconds = kFramesC / kFramesPerSecondC;
    state.counters["fraction_of_utterance"] = benchmark::Counter(
        double(utterances) * seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_utterance"] =
        utterances > 0 ? double(allocations) / double(utterances) : 0.0;
    state.SetLabel(mode == stochastic ? "stochastic" : "batch");
}
BENCHMARK(BM_FmllrCtrlUtterance)
    ->ArgNames({"d", "stochastic"})
    ->Args({13, batch})
    ->Args({13, stochastic})
    ->Args({39, batch})
    ->Args({39, stochastic})
    ->Unit(benchmark::kMillisecond);
