// "read_text" parsing a 10 MB text file of 13-value frames (bytes per
// second), and the example chain read_text + example_window +
// example_melbin + example_dct + example_scale over 60 s of 16 kHz samples
// given as text (segments per second; "frames_per_second" counts the
// chain's output frames).  "allocs_per_frame" counts the allocations made
// while the frames of an opened segment are served; it must stay 0.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "bench_logger.h"
#include "fe_example_kado.h"
#include "fe_pipeline_kado.h"
#include "file_util_kado.h"
#include "frame_rate.h"
#include "object_factory_kado.h"

namespace {

// A text file in the temporary folder, removed at exit.
class TextFile {
public:
    TextFile(char const* tag, std::string const& text)
        : pathM("/tmp/kado_bench_" + std::string(tag) + "_" +
                std::to_string(static_cast<long>(getpid())) + ".txt")
    {
        std::FILE* f = std::fopen(pathM.c_str(), "wb");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        sizeM = text.size();
    }
    ~TextFile() { std::remove(pathM.c_str()); }
    std::string const& path() const { return pathM; }
    size_t size() const { return sizeM; }

private:
    std::string pathM;
    size_t sizeM;
};

// About 10 MB of 13-value frames written as "%.4f".
TextFile const& TableFile()
{
    static TextFile const file("example_table", [] {
        std::string text;
        char field[32];
        for (int t = 0; text.size() < (size_t(10) << 20); ++t) {
            for (int i = 0; i < 13; ++i) {
                std::snprintf(field, sizeof field, i ? " %.4f" : "%.4f",
                              std::sin(0.01 * t + i) * 20.0);
                text += field;
            }
            text += '\n';
        }
        return text;
    }());
    return file;
}

// 60 s of 16 kHz samples, one a line.
TextFile const& SampleFile()
{
    static TextFile const file("example_samples", [] {
        std::string text;
        for (int n = 0; n < 60 * 16000; ++n)
            text += std::to_string(int(std::lround(8000.0 * std::sin(0.07 * n)))) + "\n";
        return text;
    }());
    return file;
}

// Serves every frame of an opened module into frame (sized beforehand); the
// frames served.
long Serve(Kado::FrontEndCtrl<float>& module, std::vector<float>& frame)
{
    long frames = 0;
    while (module.read_frame(frame.data(), true, nullptr) == Kado::statusOkE)
        ++frames;
    return frames;
}

void BM_ReadText(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    TextFile const& file = TableFile();
    Kado::FEExampleReadText reader(Kado::ParamSet(), nullptr, nullptr);
    Kado::ParamSet segment;
    segment.insert("file", file.path());
    std::vector<float> frame;
    long frames = 0;
    long allocations = 0;
    for (auto _ : state) {
        if (!reader.open_segment(segment)) {
            state.SkipWithError("read_text failed");
            return;
        }
        frame.resize(static_cast<size_t>(reader.get_dim()));
        long const before = kado_bench::allocations();
        frames += Serve(reader, frame);
        allocations += kado_bench::allocations() - before;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(file.size()));
    kado_bench::ReportFrameRate(state, frames, allocations);
}
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);

void BM_ExampleChain(benchmark::State& state)
{
    kado_bench::EnsureMasterLogger();
    TextFile const& file = SampleFile();
    std::istringstream is(
        "modules = \"read_text + example_window + example_melbin + example_dct + "
        "example_scale\";\n"
        "read_text.frames_per_sec = 16000;\n"
        "example_scale.factor = 0.5;\n");
    Kado::ParamSet params;
    params.read_stream(is, "chain", "chain");
    Kado::FEPipeline<float> pipeline(params);
    std::unique_ptr<Kado::FrontEndCtrl<float>> chain(
        pipeline.new_front_end_ctrl(Kado::ParamSet(), nullptr));
    Kado::ParamSet segment;
    segment.insert("read_text.file", file.path());
    std::vector<float> frame;
    long frames = 0;
    long allocations = 0;
    for (auto _ : state) {
        if (!chain->open_segment(segment)) {
            state.SkipWithError("chain failed");
            return;
        }
        frame.resize(static_cast<size_t>(chain->get_dim()));
        long const before = kado_bench::allocations();
        frames += Serve(*chain, frame);
        allocations += kado_bench::allocations() - before;
    }
    kado_bench::ReportFrameRate(state, frames, allocations);
}
BENCHMARK(BM_ExampleChain)->Unit(benchmark::kMillisecond);

}  // namespace
