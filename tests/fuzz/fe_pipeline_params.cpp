// Parameter text of unknown origin (as a package carries it) configures a
// front end: the module types of the pipeline and of the pipelines nested in
// it are made; no running module is.  Only configuration errors may be
// raised, and a configured pipeline keeps its wiring invariants.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fe_pipeline_kado.h"
#include "object_factory_kado.h"
#include "param_set_kado.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken pipeline invariant: %s\n", what);
        std::abort();
    }
}

template <class T>
void Configure(Kado::ParamSet const& params)
{
    try {
        std::unique_ptr<Kado::FrontEnd<T>> type(Kado::NewFrontEndG<T>(params));
        Check(type != nullptr, "a type was made");
        auto* pipeline = dynamic_cast<Kado::FEPipeline<T>*>(type.get());
        if (!pipeline) return;
        int const count = pipeline->get_module_count();
        Check(count >= 1, "at least one module");
        for (int i = 0; i < count; ++i) {
            int const primary = pipeline->get_primary_input(i);
            Check(primary >= -2 && primary < i, "primary input before the module");
            auto const& names = pipeline->get_extra_input_names(i);
            auto const& from = pipeline->get_extra_input_modules(i);
            Check(names.size() == from.size(), "one module per extra input");
            for (size_t k = 0; k < from.size(); ++k)
                Check(from[static_cast<int>(k)] >= 0 && from[static_cast<int>(k)] < i,
                      "extra input before the module");
        }
    } catch (std::invalid_argument const&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An include of standard input must not wait for a terminal.
    static FILE* const pfStdin = std::freopen("/dev/null", "r", stdin);
    (void)pfStdin;
    std::string const text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Kado::ParamSet> params;
    try {
        std::istringstream is(text);
        params.reset(new Kado::ParamSet(is, "", ""));
    } catch (std::invalid_argument const&) {
        return 0;
    }
    Configure<float>(*params);
    Configure<int>(*params);
    return 0;
}
