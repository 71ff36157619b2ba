// Arbitrary parameter names and values through the bridge's Set_Param (and
// its binary query) over the scripted engine.  The first byte picks a name
// the bridge knows, or, when odd, takes the name from the input; the rest
// is the value, in a block of its exact size.  Whatever comes, the settings
// the bridge keeps stay in their ranges.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "scripted_asr_engine.h"

namespace {

const char* const* const kNames = kBridgeParamNames;
const size_t kNameCount = kBridgeParamNameCount;

// The engine the bridge made: it records every parameter set it is sent.
kado_test::ScriptedAsrEngine* gScriptedS = nullptr;

KadoLxEngineMade makeScripted(Kado::AsrEngine::Callbacks* callbacks)
{
    auto* engine = new kado_test::ScriptedAsrEngine(callbacks);
    gScriptedS = engine;
    engine->answers["sample-rate"] = "16000";
    KadoLxEngineMade made;
    made.engine = engine;
    made.error = &engine->errorInfo;
    return made;
}

KadoLxEngineWrapper& bridge()
{
    static KadoLxEngineWrapper* made = [] {
        kadolxEngineFactory = makeScripted;
        KadoLxEngineWrapper* w = new KadoLxEngineWrapper();
        kadolxEngineFactory = MakeKadoLxEngine;
        BridgeState(*w).garbageModelsM["EnUs"].name = "EnUs.common";
        return w;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool kLogger = (kado_test::ensure_master_logger(), true);
    (void)kLogger;
    if (size < 2) return 0;
    KadoLxEngineWrapper& w = bridge();
    KadoLxBridgeState& s = BridgeState(w);
    std::string name;
    size_t at = 2;
    if (data[0] & 1) {
        size_t length = std::min<size_t>(data[1], size - at);
        name.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        // The bridge reads the name up to its NUL, as it comes from the
        // server: the name compared below is the one the bridge sees.
        name.resize(std::strlen(name.c_str()));
    } else {
        name = kNames[data[1] % kNameCount];
    }
    if (data[0] & 2) s.is_recording = !s.is_recording;
    std::string value(reinterpret_cast<const char*>(data + at), size - at);
    // The value in a block of its exact size, NUL-terminated as the server
    // hands it over (the state's bytes are read by their count only).
    std::unique_ptr<char[]> block(new char[value.size() + 1]);
    std::memcpy(block.get(), value.c_str(), value.size() + 1);
    int length = name == "state" ? static_cast<int>(value.size()) : static_cast<int>(data[0]) - 128;
    w.Set_Param(name.c_str(), block.get(), length);
    if (s.nbestM < 1) std::abort();
    if (s.callbackM->spokeTooSoonM < 0 || s.callbackM->spokeTooSoonM > 1000) std::abort();
    if (s.stackBindCountM < 0) std::abort();
    void* answer = nullptr;
    int answered = 0;
    w.Query_Param(name.c_str(), answer, &answered);
    if (s.stackBindCountM > 1000000) s.stackBindCountM = 0;
    // What one input leaves behind is not kept for ever, so that a long
    // run stays within the fuzzer's memory limit: the double's record of
    // the parameter sets, and the names the context requests added.
    if (gScriptedS) gScriptedS->parameterSets.clear();
    if (s.stackVocabIdsM.size() > 10000) s.stackVocabIdsM.clear();
    return 0;
}
