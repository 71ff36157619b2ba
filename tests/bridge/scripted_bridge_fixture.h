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
#include "handler_client.h"
#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "kadolx_engine_wrapper.h"
#include "masterlogger_kado.h"
#include "scripted_asr_engine.h"
#include "smlayout.h"
#include "smmsg.h"
#include "smmsgcnv.h"
#include "test_util.h"
#include "wsclient.h"
#include "wsi.h"

namespace kado_test {

// The factory is a plain function that cannot hand its engine to the test, so it leaves the
// pointer here and SetUp picks it up once the wrapper is built. Returning a reference lets callers
// assign it. Nothing clears it between tests: it keeps the address of the last engine made until
// the next one replaces it.
inline ScriptedAsrEngine*& scripted_engine()
{
    static ScriptedAsrEngine* engine = nullptr;
    return engine;
}

inline KadoLxEngineMade make_scripted_engine(Kado::AsrEngine::Callbacks* callbacks)
{
    // A new engine for each call. The error pointer handed back points into that same engine, so
    // it is good only as long as the engine lives.
    scripted_engine() = new ScriptedAsrEngine(callbacks);
    KadoLxEngineMade made;
    made.engine = scripted_engine();
    made.error = &scripted_engine()->errorInfo;
    return made;
}

// What the client received of one result (a phrase reply: the request id
// the bridge gives names no session): per phrase its score, vocabulary and
// words, and the words' spellings joined.
struct ReceivedWord {
    std::string spelling;
    int32_t tag;
    int16_t score;
};
struct ReceivedPhrase {
    int score = 0;
    std::string vocab, text;
    std::vector<ReceivedWord> words;
};

// A null spelling is kept as an empty one in words but adds nothing to text: "alpha", null, "beta"
// gives three words and the text "alpha beta". Null words add nothing, whatever the count.
inline void add_words(ReceivedPhrase& phrase, int count, const _SM_WORD* words)
{
    for (int k = 0; k < count && words; ++k) {
        std::string spelling = words[k].spelling ? words[k].spelling : "";
        phrase.words.push_back({spelling, words[k].tag, words[k].score});
        if (spelling.empty()) continue;
        if (!phrase.text.empty()) phrase.text += ' ';
        phrase.text += spelling;
    }
}
struct ReceivedResult {
    int rc = 0;
    // The best phrase comes first, even when it has no words; the alternatives follow in the order
    // the message gives them.
    std::vector<ReceivedPhrase> phrases;
};

// The recognising client's application id: the owner of the grammars the
// fixture defines.
const int kClientAppId = 0x51;

class ScriptedBridgeTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        Corvane::Logger.level = 0xFFFFFFFFu;
        ensure_master_logger();
        reset_decoder_seams();
        // The parameters are global, so they go back to their defaults here, or one test's
        // settings would reach the next.
        deco_parms = DecoParms();
        // Set before the wrapper is constructed: the engine pointer is read straight after the
        // construction, so the scripted factory must be in place by then.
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
        client_.reset(new HandlerClient(kClientAppId, 1));
        ASSERT_TRUE(client_->ok());
        client_->makeCurrent();
    }
    void TearDown() override
    {
        // Frees whatever the test left unread while the client still exists. The global wrapper
        // pointer is then put back before the wrapper is destroyed, so it is at no time left
        // pointing at a deleted object.
        received();
        client_.reset();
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
        // A failed assertion returns from this helper only; a test that cannot go on without the
        // language has to check for the failure itself.
        ASSERT_TRUE(wrapper->initialize(package.c_str(), "", language.c_str(), adapted, ""));
    }

    // A grammar package of the words given, in language.
    std::string grammar_file(const std::string& name, const std::string& language,
                             const std::string& words = "alpha | beta | gamma")
    {
        // By default the text compiled is "language EnUs;" and "<r> = alpha | beta | gamma;". The
        // package's fsm part is just the word GRAPH, not a compiled graph. The checks are EXPECT
        // since a function that returns a value cannot use ASSERT.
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
    bool define(const std::string& name, const std::string& language = "EnUs",
                int owner = kClientAppId, const std::string& words = "alpha | beta | gamma")
    {
        // The name also names the package file, so defining the same name again overwrites the
        // earlier file.
        std::string file = grammar_file(name, language, words);
        return wrapper->Define_Grammar(name.c_str(), file.c_str(), owner, nullptr, 0) == 1;
    }
    int handle(const std::string& name, const std::string& engine_language = "EnUs")
    {
        // Handles are kept by language and name together: the same name under another language is
        // a different entry, and -1 says there is none.
        auto found = state().grammarHandlesM.find({engine_language, name});
        return found == state().grammarHandlesM.end() ? -1 : found->second;
    }
    std::vector<std::string> lines() { return capture().lines; }
    static int count_lines(const std::vector<std::string>& lines, const std::string& part)
    {
        // Counts lines, not occurrences: a line holding the part twice counts once.
        int n = 0;
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }

    // The messages the client received since the last call: results,
    // engine-error codes and completed utterance numbers.
    struct Received {
        std::vector<ReceivedResult> results;
        std::vector<int> errors;
        std::vector<int> completed;
        std::vector<int> others;
    };
    Received received()
    {
        Received out;
        // The client is null when SetUp stopped before making it, and TearDown still calls this.
        while (_SPCH_MSG* message = client_ ? client_->reply() : nullptr) {
            if (message->type == SM_RECOGNIZED_PHRASE) {
                ReceivedResult result;
                // The code the bridge gives (53 recognised, 54 rejected)
                // travels as the phrase's state.
                SmGetPhraseState(message, &result.rc);
                ReceivedPhrase best;
                short score = 0;
                SmGetPhraseScore(message, &score);
                best.score = score;
                best.vocab = reply_text(message, SmRecognizedPhrase::VOCAB);
                int count = 0;
                _SM_WORD* words = nullptr;
                if (SmGetFirmWords(message, &count, &words) == 0) add_words(best, count, words);
                result.phrases.push_back(best);
                const char* vocab = nullptr;
                const uint32_t *starts = nullptr, *ends = nullptr;
                _SM_ANNOTATION* annotations = nullptr;
                // The alternatives are read one by one until the call fails or gives no
                // vocabulary. It refills the same score, count and words variables, so each round
                // copies them before the next.
                while (SmGetNextPhraseAlt(message, &vocab, &score, &count, &words, &starts, &ends,
                                          &annotations) == 0 &&
                       vocab) {
                    ReceivedPhrase alternative;
                    alternative.score = score;
                    alternative.vocab = vocab;
                    add_words(alternative, count, words);
                    result.phrases.push_back(alternative);
                }
                out.results.push_back(result);
            } else if (message->type == SM_REPORT_ENGINE_ERROR) {
                out.errors.push_back(message->rc);
            } else if (message->type == SM_UTTERANCE_COMPLETED) {
                out.completed.push_back(spch_body_int32(message, SmUtteranceCompleted::UTTNO));
            } else {
                out.others.push_back(message->type);
            }
            // Freed only after everything wanted has been copied into strings and numbers of our
            // own.
            spch_free_msg(message);
        }
        return out;
    }

    std::unique_ptr<KadoLxEngineWrapper> wrapper;
    // Borrowed: the fixture does not delete it.
    ScriptedAsrEngine* engine = nullptr;
    std::string package;
    std::unique_ptr<HandlerClient> client_;

private:
    KadoLxEngineWrapper* saved_wrapper_ = nullptr;
};

}  // namespace kado_test

#endif
