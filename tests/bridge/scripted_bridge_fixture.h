// A bridge over the scripted engine, with the engine log capturing, a task
// package initialised for a language and grammar packages to define: the
// fixture of the bridge's vocabulary, parameter, call-back, audio and
// result tests.
#ifndef KADO_TESTS_BRIDGE_SCRIPTED_BRIDGE_FIXTURE_H
#define KADO_TESTS_BRIDGE_SCRIPTED_BRIDGE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../engine/log_fixture.h"
#include "dec.h"
#include "decoder_seams.h"
#include "engine_package.h"
#include "grammar_package.h"
#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "kadolx_engine_wrapper.h"
#include "masterlogger_kado.h"
#include "scripted_asr_engine.h"
#include "server_seams.h"
#include "test_util.h"
#include "wsi.h"

namespace kado_test {

inline ScriptedAsrEngine*& scripted_engine()
{
    static ScriptedAsrEngine* engine = nullptr;
    return engine;
}

inline KadoLxEngineMade make_scripted_engine(Kado::AsrEngine::Callbacks* callbacks)
{
    scripted_engine() = new ScriptedAsrEngine(callbacks);
    KadoLxEngineMade made;
    made.engine = scripted_engine();
    made.error = &scripted_engine()->errorInfo;
    return made;
}

class ScriptedBridgeTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        Corvane::Logger.level = 0xFFFFFFFFu;
        ensure_master_logger();
        reset_decoder_seams();
        seam_calls().clear();
        deco_parms = DecoParms();
        kadolxEngineFactory = make_scripted_engine;
        wrapper.reset(new KadoLxEngineWrapper());
        saved_wrapper_ = kadolxEngineWrapper;
        kadolxEngineWrapper = wrapper.get();
        engine = scripted_engine();
        package = dir_.file("task.pkg");
        Kado::ParamSet description;
        description.insert("language", "EnUs");
        PackageImage image = PackageImage::Make(description, false);
        write_file(package, std::string(image.data(), image.size()));
    }
    void TearDown() override
    {
        kadolxEngineWrapper = saved_wrapper_;
        wrapper.reset();
        kadolxEngineFactory = MakeKadoLxEngine;
        reset_decoder_seams();
        EngineLogTest::TearDown();
    }

    KadoLxBridgeState& state() { return BridgeState(*wrapper); }
    CallBack& callback() { return *state().callbackM; }

    // The language loaded in the engine (with an adapted model: language.model).
    void load(const std::string& language, const char* adapted = nullptr)
    {
        ASSERT_TRUE(wrapper->initialize(package.c_str(), "", language.c_str(), adapted, ""));
    }

    // A grammar package of the words given, in language.
    std::string grammar_file(const std::string& name, const std::string& language,
                             const std::string& words = "alpha | beta | gamma")
    {
        std::string bgf, error;
        EXPECT_TRUE(kado_tools::WriteBinaryGrammar(
            "language " + language + ";\n<r> = " + words + ";\n", true, bgf, error))
            << error;
        std::string image;
        EXPECT_TRUE(kado_tools::WritePackage({{"bgf", bgf}, {"fsm", "GRAPH"}}, image, error))
            << error;
        std::string path = dir_.file(name + ".pkg");
        write_file(path, image);
        return path;
    }
    bool define(const std::string& name, const std::string& language = "EnUs", int owner = 7,
                const std::string& words = "alpha | beta | gamma")
    {
        std::string file = grammar_file(name, language, words);
        return wrapper->Define_Grammar(name.c_str(), file.c_str(), owner, nullptr, 0) == 1;
    }
    int handle(const std::string& name, const std::string& engine_language = "EnUs")
    {
        auto found = state().grammarHandlesM.find({engine_language, name});
        return found == state().grammarHandlesM.end() ? -1 : found->second;
    }
    std::vector<std::string> lines() { return capture().lines; }
    static int count_lines(const std::vector<std::string>& lines, const std::string& part)
    {
        int n = 0;
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }

    std::unique_ptr<KadoLxEngineWrapper> wrapper;
    ScriptedAsrEngine* engine = nullptr;
    std::string package;

private:
    KadoLxEngineWrapper* saved_wrapper_ = nullptr;
};

}  // namespace kado_test

#endif
