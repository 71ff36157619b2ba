// A scripted engine behind the client interface (Kado::AsrEngine), for the
// bridge's tests: it records what it is given and answers what the test
// set up.  initialize answers initializeResult (with a message on failure);
// defineGrammar hands out ids from nextId, or -1 for the languages listed in
// refuseLanguages (with refuseCode as the error code); run answers the
// queued statuses, then 0 (calling onRun first, where a test makes the
// engine call back); get_result fills the canned results in turn (false
// when none is queued); getParam answers from `answers` and
// `pointerAnswers`; setParam keeps the bytes of each state given
// (statesGiven); the refusal sets and flags make single calls fail.
#ifndef KADO_TESTS_SCRIPTED_ASR_ENGINE_H
#define KADO_TESTS_SCRIPTED_ASR_ENGINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asr_engine_kado.h"
#include "basic_search_result.h"
#include "engine_composition_kado.h"
#include "error_kado.h"
#include "param_set_kado.h"

namespace kado_test {

class ScriptedAsrEngine : public Kado::AsrEngine {
public:
    struct Definition {
        std::string name;
        Kado::ParamSet params;
        int id;
    };

    explicit ScriptedAsrEngine(Kado::AsrEngine::Callbacks* callbacks) : callbacks(callbacks) {}
    ~ScriptedAsrEngine() override { ++destroyed; }

    bool initialize(char* package, Kado::ParamSet const& params) override
    {
        initializations.emplace_back(package, params);
        if (!initializeResult) errorInfo.set_error(initializeMessage, -1, "scripted", 0);
        return initializeResult;
    }
    bool loadGrammarSource(char*, Kado::ParamSet&) override { return true; }
    int defineGrammar(Kado::ParamSet const& params, char const* name) override
    {
        std::string const language = params.find_string(std::string(name) + ".language", "");
        if (refuseLanguages.count(language)) {
            errorInfo.set_error("scripted refusal", refuseCode, "scripted", 0);
            definitions.push_back({name, params, -1});
            return -1;
        }
        int const id = nextId++;
        definitions.push_back({name, params, id});
        return id;
    }
    bool unloadGrammar(int id) override
    {
        unloaded.push_back(id);
        return !refuseUnload.count(id);
    }
    bool activateGrammar(int count, int* ids, int* weights, bool replace) override
    {
        activations.push_back({std::vector<int>(ids, ids + count), replace});
        activationWeights.push_back(weights ? std::vector<int>(weights, weights + count)
                                            : std::vector<int>());
        for (int k = 0; k < count; ++k)
            if (refuseActivate.count(ids[k])) return false;
        return true;
    }
    bool addAudio(void* data, int count, bool prompt) override
    {
        audio.push_back(count);
        prompts.push_back(prompt);
        // The samples themselves, in the format the engine answers.
        if (!keepSamples) return addAudioResult;
        auto format = answers.find("audio_format");
        const bool floats = format != answers.end() && format->second == "float";
        for (int k = 0; data && k < count; ++k)
            fed.push_back(floats ? static_cast<float*>(data)[k]
                                 : static_cast<float>(static_cast<int16_t*>(data)[k]));
        return addAudioResult;
    }
    int run(Kado::KadoLx_RunOption) override
    {
        if (onRun) onRun();
        if (runs.empty()) return 0;
        int const status = runs.front();
        runs.pop_front();
        return status;
    }
    bool stop(Kado::KadoLx_StopOption option) override
    {
        stops.push_back(static_cast<int>(option));
        return stopResult;
    }
    bool get_result(Kado::BasicSearchResult<float>& result, int nbest) override
    {
        nbests.push_back(nbest);
        if (results.empty()) return false;
        fill(result, results.front());
        results.pop_front();
        return true;
    }
    bool deactivateGrammar(int id) override
    {
        deactivated.push_back(id);
        return !refuseDeactivate.count(id);
    }
    bool setParam(Kado::ParamSet const& params) override
    {
        parameterSets.push_back(params);
        // The record behind "set-state" lives only for the call: its bytes
        // are kept here, one entry for every set ("" without a state).
        std::string bytes;
        if (auto const* record = static_cast<Kado::StatePackageRef const*>(
                params.find_ptr("set-state", Kado::kStatePackageRefTypeC, nullptr)))
            if (record->data && record->length > 0) bytes.assign(record->data, record->length);
        statesGiven.push_back(bytes);
        return setParamResult;
    }
    bool getParam(Kado::ParamSet& query) override
    {
        // An entry is answered when it is asked for, or the name before its
        // first full stop is ("state" gives "state.data_ptr").
        auto asked = [&query](std::string const& name) {
            return query.find(name) || query.find(name.substr(0, name.find('.')));
        };
        for (auto const& answer : answers)
            if (asked(answer.first)) query.insert(answer.first, answer.second, "");
        for (auto const& answer : pointerAnswers)
            if (asked(answer.first))
                query.insert(answer.first, answer.second.first,
                             static_cast<void const*>(answer.second.second));
        return getParamResult;
    }

    // A canned result: hypotheses of tokens.
    struct Token {
        std::string spelling;
        int handle = 0;
        int id = 0;
        int start = 0;
        int end = 0;
        float score = 0;
        float confidence = 0;
    };
    struct Hypothesis {
        int handle = 0;
        float confidence = 0;
        std::vector<Token> tokens;
    };
    typedef std::vector<Hypothesis> Result;

    static void fill(Kado::BasicSearchResult<float>& result, Result const& hyps)
    {
        result.allocate_hyp(static_cast<int>(hyps.size()));
        for (size_t h = 0; h < hyps.size(); ++h) {
            int const j = static_cast<int>(h);
            result.set_vocabulary_handle(j, hyps[h].handle);
            result.set_conf_score(j, hyps[h].confidence);
            result.allocate_tok(j, static_cast<int>(hyps[h].tokens.size()));
            for (size_t t = 0; t < hyps[h].tokens.size(); ++t) {
                Token const& from = hyps[h].tokens[t];
                Kado::SearchResult<float>::NBestIterator to = result(j, static_cast<int>(t));
                to->set_spelling(from.spelling);
                to->set_vocabulary_handle(from.handle);
                to->set_token(from.id);
                to->set_start_frame(from.start);
                to->set_end_frame(from.end);
                to->set_score(from.score);
                to->set_conf_score(from.confidence);
            }
        }
    }

    Kado::AsrEngine::Callbacks* callbacks;
    Kado::ErrorInfo errorInfo;

    bool initializeResult = true;
    std::string initializeMessage = "scripted failure";
    std::set<std::string> refuseLanguages;
    int refuseCode = -1;
    int nextId = 1;
    std::deque<int> runs;
    std::function<void()> onRun;
    std::deque<Result> results;
    std::set<int> refuseActivate;
    std::set<int> refuseDeactivate;
    std::set<int> refuseUnload;
    bool addAudioResult = true;
    bool stopResult = true;
    bool setParamResult = true;
    bool getParamResult = true;
    std::map<std::string, std::string> answers;
    std::map<std::string, std::pair<std::string, void*>> pointerAnswers;

    std::vector<std::pair<char*, Kado::ParamSet>> initializations;
    std::vector<Definition> definitions;
    std::vector<int> unloaded;
    std::vector<std::pair<std::vector<int>, bool>> activations;
    std::vector<std::vector<int>> activationWeights;
    std::vector<int> audio;
    std::vector<float> fed;   // every sample added, as a float
    bool keepSamples = true;  // whether addAudio keeps them in fed
    std::vector<bool> prompts;
    std::vector<int> stops;
    std::vector<int> nbests;
    std::vector<int> deactivated;
    std::vector<Kado::ParamSet> parameterSets;
    std::vector<std::string> statesGiven;

    static inline int destroyed = 0;
};

}  // namespace kado_test

#endif
