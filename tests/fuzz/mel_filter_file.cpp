// Mel filter files of unknown origin: read by the mel cepstrum module's
// first open_segment (file on disk) and by load_filter into a working
// module.  A refused file must leave the working module's bank as it was;
// an accepted one must give a frame.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fe_prod_cep_kado.h"
#include "masterlogger_kado.h"
#include "scripted_frame_source.h"

namespace {

// Errors of refused files go nowhere.
void EnsureMasterLogger()
{
    if (Kado::MasterLogger::getSingleton()) return;
    static Kado::ParameterSet params;
    params.insert("Logger.Default.DebugLevel", "ERROR");
    params.insert("Logger.Default.FileName", "/dev/null");
    Kado::MasterLogger::getCommonLogger(&params);
}

std::vector<float> Spectrum()
{
    std::vector<float> power(128);
    for (int k = 0; k < 128; ++k)
        power[k] = static_cast<float>(1000 + (k * 7919) % 5000);
    return power;
}

kado_test::ScriptedFrameSource Source()
{
    return kado_test::ScriptedFrameSource(128, {{Spectrum(), Kado::dataOkE}}, Kado::statusEofE);
}

// One frame of a module over Source(); aborts unless a frame comes.
std::vector<float> Frame(Kado::ProdCep& module)
{
    std::vector<float> out(module.get_dim(), 0.0f);
    Kado::DataStatus status;
    if (module.read_frame(out.data(), true, &status) != Kado::statusOkE) std::abort();
    return out;
}

std::vector<float> const& DefaultFrame()
{
    static std::vector<float> const* frame = [] {
        kado_test::ScriptedFrameSource source = Source();
        Kado::ProdCep module(Kado::ParamSet(), nullptr, &source);
        if (!module.open_segment(Kado::ParamSet())) std::abort();
        return new std::vector<float>(Frame(module));
    }();
    return *frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureMasterLogger();
    std::string const text(reinterpret_cast<char const*>(data), size);
    static std::string const path =
        "/tmp/kado_fuzz_mel_filter_" + std::to_string(static_cast<long>(getpid())) + ".txt";
    {
        std::ofstream file(path.c_str(), std::ios::binary | std::ios::trunc);
        file << text;
    }
    {
        kado_test::ScriptedFrameSource source = Source();
        Kado::ParamSet params;
        params.insert("mel_filter", path);
        Kado::ProdCep module(params, nullptr, &source);
        bool const opened = module.open_segment(Kado::ParamSet());
        unlink(path.c_str());
        if (opened) {
            Frame(module);
        } else if (module.get_error_info().get_code() != 4) {
            std::abort();
        }
    }
    {
        kado_test::ScriptedFrameSource source = Source();
        Kado::ProdCep module(Kado::ParamSet(), nullptr, &source);
        if (!module.open_segment(Kado::ParamSet())) std::abort();
        std::istringstream is(text);
        bool const accepted = module.load_filter(is);
        std::vector<float> const frame = Frame(module);
        if (!accepted && frame != DefaultFrame()) std::abort();
    }
    return 0;
}
