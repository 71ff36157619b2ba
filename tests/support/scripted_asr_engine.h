// A scripted engine behind the client interface (Kado::AsrEngine), for the
// bridge's tests: it records what it is given and answers what the test
// set up.  initialize answers initializeResult (with a message on failure);
// defineGrammar hands out ids from nextId, or -1 for the languages listed in
// refuseLanguages (with refuseCode as the error code); run answers the
// queued statuses, then 0; get_result copies the canned results in turn.
#ifndef KADO_TESTS_SCRIPTED_ASR_ENGINE_H
#define KADO_TESTS_SCRIPTED_ASR_ENGINE_H

#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asr_engine_kado.h"
#include "basic_search_result.h"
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
        return true;
    }
    bool activateGrammar(int count, int* ids, int*, bool replace) override
    {
        activations.push_back({std::vector<int>(ids, ids + count), replace});
        return true;
    }
    bool addAudio(void*, int count, bool) override
    {
        audio.push_back(count);
        return true;
    }
    int run(Kado::KadoLx_RunOption) override
    {
        if (runs.empty()) return 0;
        int const status = runs.front();
        runs.pop_front();
        return status;
    }
    bool stop(Kado::KadoLx_StopOption) override { return true; }
    bool get_result(Kado::BasicSearchResult<float>&, int) override { return false; }
    bool deactivateGrammar(int) override { return true; }
    bool setParam(Kado::ParamSet const& params) override
    {
        parameterSets.push_back(params);
        return true;
    }
    bool getParam(Kado::ParamSet&) override { return true; }

    Kado::AsrEngine::Callbacks* callbacks;
    Kado::ErrorInfo errorInfo;

    bool initializeResult = true;
    std::string initializeMessage = "scripted failure";
    std::set<std::string> refuseLanguages;
    int refuseCode = -1;
    int nextId = 1;
    std::deque<int> runs;

    std::vector<std::pair<char*, Kado::ParamSet>> initializations;
    std::vector<Definition> definitions;
    std::vector<int> unloaded;
    std::vector<std::pair<std::vector<int>, bool>> activations;
    std::vector<int> audio;
    std::vector<Kado::ParamSet> parameterSets;

    static inline int destroyed = 0;
};

}  // namespace kado_test

#endif
