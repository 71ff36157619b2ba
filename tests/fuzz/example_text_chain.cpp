// Text files of unknown content read by "read_text", alone and as the head of
// the example chain read_text + example_window + example_melbin +
// example_dct + example_scale.  Every file gives frames or a segment refused
// with an error; the frames read never hold more values than the file has
// bytes, and the chain's frames are 12 coefficients.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fe_example_kado.h"
#include "fe_pipeline_kado.h"
#include "masterlogger_kado.h"
#include "object_factory_kado.h"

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

Kado::FEPipeline<float> const& Chain()
{
    static Kado::FEPipeline<float> const* chain = [] {
        std::istringstream is(
            "modules = \"read_text + example_window + example_melbin + example_dct + "
            "example_scale\";\n"
            "read_text.frames_per_sec = 8000;\n"
            "example_scale.factor = 0.5;\n");
        Kado::ParamSet params;
        params.read_stream(is, "chain", "chain");
        return new Kado::FEPipeline<float>(params);
    }();
    return *chain;
}

// Reads every frame of an opened module; the number of values read.
long ReadAll(Kado::FrontEndCtrl<float>& module)
{
    std::vector<float> frame(static_cast<size_t>(module.get_dim()));
    long values = 0;
    while (module.read_frame(frame.data(), true, nullptr) == Kado::statusOkE)
        values += module.get_dim();
    return values;
}

// A refused segment names its reason.
void CheckRefusal(Kado::FrontEndCtrl<float>& module)
{
    if (module.get_error_info().get_message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EnsureMasterLogger();
    static std::string const path =
        "/tmp/kado_fuzz_example_text_" + std::to_string(static_cast<long>(getpid())) + ".txt";
    {
        std::ofstream file(path.c_str(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    Kado::ParamSet segment;
    segment.insert("file", path);
    {
        Kado::FEExampleReadText reader(Kado::ParamSet(), nullptr, nullptr);
        if (reader.open_segment(segment)) {
            if (ReadAll(reader) > static_cast<long>(size)) std::abort();
        } else {
            CheckRefusal(reader);
        }
    }
    {
        Kado::ParamSet chainSegment;
        chainSegment.insert("read_text.file", path);
        std::unique_ptr<Kado::FrontEndCtrl<float>> chain(
            Chain().new_front_end_ctrl(Kado::ParamSet(), nullptr));
        if (chain->open_segment(chainSegment)) {
            if (chain->get_frame_count() > 0 && chain->get_dim() != 12) std::abort();
            ReadAll(*chain);
        } else {
            CheckRefusal(*chain);
        }
    }
    unlink(path.c_str());
    return 0;
}
