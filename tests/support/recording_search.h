// A search that records the grammar calls it receives and answers them as
// told: per operation a result and, for a refusal, the error code and text
// it leaves in its error record.  Results come from ScriptedSearch.
#ifndef KADO_TESTS_RECORDING_SEARCH_H
#define KADO_TESTS_RECORDING_SEARCH_H

#include <set>
#include <string>
#include <vector>

#include "printf_kado.h"
#include "scripted_search.h"

namespace kado_test {

class RecordingSearch : public ScriptedSearch {
public:
    struct Refusal {
        bool refuse = false;
        int code = 5;
        std::string text = "refused";
    };

    // One line per call: "define 0", "enable 1 2/3", "disable 4",
    // "disable_all", "unload 0".
    std::vector<std::string> calls;
    std::set<int> defined;
    std::set<int> enabled;
    Refusal define;
    Refusal unload;
    Refusal enable;
    Refusal disable_all_refusal;
    // A disable that fails for another reason than the grammar not being
    // enabled.
    Refusal disable;
    // The value written into the output set of every definition.
    std::string output_value = "written by the search";

    bool define_vocabulary(int id, Kado::ParamSet const&, Kado::ParamSet& out) override
    {
        calls.push_back(Kado::SPrintf("define %d") << id);
        if (refused(define)) return false;
        out.insert("search.output", output_value);
        defined.insert(id);
        return true;
    }
    bool unload_vocabulary(int id, Kado::ParamSet const&) override
    {
        calls.push_back(Kado::SPrintf("unload %d") << id);
        if (refused(unload)) return false;
        defined.erase(id);
        return true;
    }
    bool enable_vocabulary(int id, Kado::ParamSet const& params, int weight, int total) override
    {
        calls.push_back(Kado::SPrintf("enable %d %d/%d") << id << weight << total);
        lastEnableOutput = params.find_string("search.output", std::string());
        if (refused(enable)) return false;
        enabled.insert(id);
        return true;
    }
    bool disable_vocabulary(int id) override
    {
        calls.push_back(Kado::SPrintf("disable %d") << id);
        if (refused(disable)) return false;
        if (enabled.erase(id) == 0) {
            Kado::SetErrorSubG(errorInfoM, "grammar not enabled", 7, "recording_search", 1);
            return false;
        }
        return true;
    }
    bool disable_all() override
    {
        calls.push_back("disable_all");
        if (refused(disable_all_refusal)) return false;
        enabled.clear();
        return true;
    }

    std::string lastEnableOutput;

private:
    bool refused(Refusal const& r)
    {
        if (!r.refuse) return false;
        Kado::SetErrorSubG(errorInfoM, r.text, r.code, "recording_search", 1);
        return true;
    }
};

}  // namespace kado_test

#endif
