// Fuzz target: alignment files.  The first byte selects the road: bit 0 set
// makes a sound file of a small alignment (its byte order from bit 1) and
// overwrites it from the input (pairs of offset and byte, then a cut at the
// last input byte); else the rest of the input is the file.  Bit 2 reads
// through the aligner's from-file algorithm, with realignment against a
// two-state graph when bit 3 is set; else through read_file_kado.  Neither
// may throw; a read that succeeds must give tables that stay within their
// sizes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "alignment_fixture.h"
#include "quiet_master_logger.h"
#include "state_posteriors_alpha_impl_kado.h"

namespace {

typedef Kado::StatePost<Kado::StateGraphKado> Aligner;

std::string const& TempPath()
{
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/alignment_file_fuzz_XXXXXX";
        int const fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        std::atexit([] { unlink(path.c_str()); });
    }
    return path;
}

std::string ReadAll(std::string const& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sound file: 6 frames, frame 2 silent, over a two-state chain.
std::string SoundFile(bool little)
{
    Kado::StateGraphKado graph;
    kado_test::MakeChain(graph, {0, 1});
    std::vector<kado_test::ScriptedScoreFrame> frames =
        kado_test::ScoreFrames({{0, -1}, {0, -1}, {0, 0}, {-1, 0}, {-1, 0}, {-1, 0}});
    frames[2].status = Kado::dataSilenceE;
    kado_test::ScriptedObsModel model(2, frames);
    Aligner aligner(Kado::ParamSet(), &graph, &model);
    aligner.open_segment(Kado::ParamSet());
    aligner.compute(false, true);
    Kado::ParamSet header;
    header.insert("alignment_algorithm", "viterbi");
    header.insert("num_frames", aligner.get_frame_count());
    aligner.write_file_kado(TempPath(), little ? Kado::endianLittleE : Kado::endianBigE, &header,
                            nullptr);
    return ReadAll(TempPath());
}

void Check(Aligner const& aligner)
{
    size_t const frames = aligner.real2spM.size();
    if (aligner.numFrameM < 0 || size_t(aligner.numFrameM) != frames) std::abort();
    for (size_t f = 0; f < frames; ++f) {
        int const sp = aligner.real2spM[f];
        if (sp < -1 || sp >= int(aligner.pathM.size())) std::abort();
        if (sp >= 0 && aligner.pathM[size_t(sp)].items.empty()) std::abort();
    }
    if (aligner.sp2realM.size() != aligner.pathM.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    kado_test::quiet_master_logger();
    unsigned const selector = data[0];
    std::string bytes;
    if (selector & 1) {
        bytes = SoundFile((selector & 2) != 0);
        if (bytes.empty()) return 0;
        size_t i = 1;
        for (; i + 1 < size; i += 2)
            bytes[data[i] % bytes.size()] = char(data[i + 1]);
        if (i < size) bytes.resize(bytes.size() - data[i] % (bytes.size() + 1));
    } else {
        bytes.assign(reinterpret_cast<char const*>(data + 1), size - 1);
    }
    {
        std::ofstream out(TempPath().c_str(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }

    Kado::StateGraphKado graph;
    kado_test::MakeChain(graph, {0, 1});
    Aligner aligner(Kado::ParamSet(), &graph, nullptr);
    try {
        if (selector & 4) {
            Kado::ParamSet params;
            params.insert("alignment_algorithm", "fromfile");
            params.insert("alignment_input_file", TempPath());
            params.insert("force_state_graph_realign", (selector & 8) != 0);
            if (!aligner.open_segment(params)) std::abort();
            if (aligner.compute(false, true) == Kado::statusOkE) {
                Check(aligner);
                for (int f = 0; f < aligner.get_frame_count(); ++f) {
                    int const items = aligner.get_item_count(f);
                    for (int k = 0; k < items; ++k) {
                        int const state = aligner.get_state_id(f, k);
                        if ((selector & 8) && (state < 0 || state > 1)) std::abort();
                    }
                }
            }
        } else {
            Kado::ErrorInfo error;
            if (aligner.read_file_kado(TempPath(), nullptr, &error))
                Check(aligner);
            else if (!error.is_error())
                std::abort();  // a refused file says why
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
