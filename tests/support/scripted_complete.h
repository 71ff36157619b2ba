// A language-model front whose completion scores are scripted: by element
// id first, then by vocabulary number, else a default.  It defines no model
// and counts the questions it answers.
#ifndef KADO_TESTS_SCRIPTED_COMPLETE_H
#define KADO_TESTS_SCRIPTED_COMPLETE_H

#include <map>

#include "lm_caller.h"
#include "search_pools.h"

namespace kado_test {

class ScriptedComplete : public Kado::LM_Caller {
public:
    ScriptedComplete() : Kado::LM_Caller(nullptr, nullptr, nullptr) {}

    short Complete(Kado::sel* element, int all) override
    {
        ++calls;
        last_all = all;
        if (!element) return -32512;
        auto const e = by_id.find(element->id);
        if (e != by_id.end()) return e->second;
        auto const v = by_voc.find(element->voc);
        if (v != by_voc.end()) return v->second;
        return fallback;
    }

    std::map<int, short> by_id;
    std::map<int, short> by_voc;
    short fallback = 0;
    int calls = 0;
    int last_all = -1;
};

}  // namespace kado_test

#endif
