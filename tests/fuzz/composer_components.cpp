// Parameter text of unknown origin (as a package carries it) describes the
// modules of a composition: "modules" lists them, each module's entries
// follow under its name.  Every module is built by the component factory,
// in order, into one composition, which then opens and closes a segment and
// is destroyed.  Only the registries' invalid-argument error may be raised;
// a module that is built has published its primary output, and one that is
// refused (other than the PCM connector) says why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "composer_kado.h"
#include "engine_composition_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "scripted_frame_source.h"
#include "string_util_kado.h"
#include "vector_kadolx.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken component factory invariant: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An include of standard input must not wait for a terminal.
    static FILE* const pfStdin = std::freopen("/dev/null", "r", stdin);
    (void)pfStdin;
    kado_test::quiet_master_logger();
    std::string const text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Kado::ParamSet> params;
    try {
        std::istringstream is(text);
        params.reset(new Kado::ParamSet(is, "", ""));
    } catch (std::invalid_argument const&) {
        return 0;
    }

    // Two float streams to read from: "src" primary (7 values) and secondary
    // (13 values).
    kado_test::ScriptedFrameSource primary(7, kado_test::ScriptedFrameSource::numbered(4, 7),
                                           Kado::statusEofE);
    kado_test::ScriptedFrameSource secondary(13, kado_test::ScriptedFrameSource::numbered(4, 13),
                                             Kado::statusEofE);
    Kado::ParamSet shared;
    shared.insert("src.output.primary.itf", "Kado::FrontEndItf<float>*",
                  static_cast<Kado::FrontEndItf<float>*>(&primary));
    shared.insert("src.output.secondary.itf", "Kado::FrontEndItf<float>*",
                  static_cast<Kado::FrontEndItf<float>*>(&secondary));

    std::unique_ptr<Kado::EngineComposition> composition(new Kado::EngineComposition(nullptr));
    Kado::Composer composer;
    KadoLx::vector<std::string> names;
    Kado::SplitStringBySpacesG(params->find_string("modules", std::string()), names, '+');
    if (names.size() > 16) names.resize(16);
    for (std::string const& name : names) {
        Kado::ParamSet view(*params, name, true);
        Kado::FrontEnd<float>* type = nullptr;
        composer.get_error_info().clear();
        Kado::CtrlBase* module = nullptr;
        try {
            module = composer.create_component(view, name, shared, type, *composition);
        } catch (std::invalid_argument const&) {
            if (type) composition->add_module_type(type);
            continue;
        }
        if (type) composition->add_module_type(type);
        std::string const kind = view.find_string("type", name);
        if (module) {
            composition->get_controls().append(name, module);
            Check(static_cast<bool>(shared.find(name + ".output.primary.itf")),
                  "a built module is published");
        } else if (kind != "pcm_connector" && !type) {
            Check(composer.get_error_info().is_error(), "a refusal says why");
        }
    }
    Kado::ParamSet segment;
    if (composition->open_segment(segment)) composition->close_segment();
    composition.reset();
    return 0;
}
