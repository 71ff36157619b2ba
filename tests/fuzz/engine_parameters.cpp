// Bytes of unknown origin reach an initialised engine as a "set-state"
// package and as values of every kind of parameter: the first two bytes
// (little-endian) give the package's length, the package follows, the rest
// is cut at newlines into values for the API names, custom entries and a
// direct module name in turn.  The engine then opens a segment, takes a
// packet of audio, runs and stops.  Nothing may throw, a refusal must say
// why, and the engine must stay usable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_package.h"
#include "kadolx_engine.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "recording_search.h"
#include "scripted_callbacks.h"

namespace {

void Check(bool condition, char const* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken engine invariant: %s\n", what);
        std::abort();
    }
}

char const* const kNames[] = {"speech-complete-timeout",
                              "speech-incomplete-timeout",
                              "speed-vs-accuracy",
                              "sensitivity-level",
                              "new-call",
                              "silence-detection",
                              "speech-detection",
                              "custom.*.loud",
                              "custom.En_US.loud",
                              "custom.En_US.unknown",
                              "cut.output_dim",
                              "set-state"};

Kado::ParamSet Description()
{
    Kado::ParamSet d = kado_test::AudioDescription("En_US", "search");
    d.insert("params_translate.speech-complete-timeout", "a + b");
    d.insert("params_translate.speech-incomplete-timeout", "c");
    d.insert("custom_translate.loud", "cut.gain + buffer.gain");
    d.insert("speed_params.cut.beam", 10);
    d.insert("accuracy_params.cut.beam", "2.5");
    d.insert("low_sensitivity_params.x", "0x10");
    d.insert("high_sensitivity_params.x", "-7");
    d.insert("silence_detection_on_params.y", 1);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    static kado_test::PackageImage image = kado_test::PackageImage::Make(Description());

    kado_test::ScriptedCallbacks client;
    kado_test::RecordingSearch search;
    Kado::KadoLxEngine engine(&client, Kado::ParamSet());
    engine.get_shared_params().insert("search.output.primary.itf", "Kado::SearchCtrl<float>*",
                                      static_cast<Kado::SearchCtrl<float>*>(&search));
    Check(engine.initialize(image.data(), Kado::ParamSet()), "the engine initialises");

    size_t length = 0;
    if (size >= 2) length = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    size_t const start = size >= 2 ? 2 : size;
    if (length > size - start) length = size - start;
    std::vector<char> package(data + start, data + start + length);
    Kado::StatePackageRef ref{package.data(), static_cast<int>(package.size())};
    Kado::PointerToken token = Kado::ParameterSet::publish_ptr("state_ref*", &ref);
    Kado::ParamSet state;
    state.insert("set-state", token.text());
    if (!engine.setParam(state)) Check(engine.errorInfoM.is_error(), "a refused state says why");

    // The same bytes as a package image told its length: refused (saying
    // why) or initialised, never read past its end.
    {
        std::vector<uint32_t> aligned((package.size() + 3) / 4);
        if (!package.empty()) std::memcpy(aligned.data(), package.data(), package.size());
        Kado::KadoLxEngine fresh(&client, Kado::ParamSet());
        if (!fresh.initialize(reinterpret_cast<char*>(aligned.data()), package.size(),
                              Kado::ParamSet()))
            Check(fresh.errorInfoM.is_error(), "a refused package says why");
    }

    std::string const rest(reinterpret_cast<char const*>(data) + start + length,
                           size - start - length);
    size_t pos = 0;
    size_t n = 0;
    while (pos <= rest.size() && n < 32) {
        size_t const end = std::min(rest.find('\n', pos), rest.size());
        Kado::ParamSet p;
        p.insert(kNames[n % (sizeof(kNames) / sizeof(kNames[0]))], rest.substr(pos, end - pos));
        engine.errorInfoM.clear();
        if (!engine.setParam(p)) Check(engine.errorInfoM.is_error(), "a refused value says why");
        pos = end + 1;
        ++n;
    }

    std::vector<short> packet(80, 100);
    if (engine.addAudio(packet.data(), 80, false)) {
        engine.addAudio(nullptr, 0, false);
        engine.run(Kado::runUntilIdleE);
    }
    engine.stop(Kado::stopSegmentE);
    Kado::ParamSet query;
    query.insert("state", "");
    engine.getParam(query);
    return 0;
}
