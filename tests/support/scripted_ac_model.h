// An acoustic model with its transition model, fed from a script: a leaf
// count and, per leaf, the self-loop and forward log-probabilities.  Either
// part can be taken away to stand for a model that lacks it.
#ifndef KADO_TESTS_SCRIPTED_AC_MODEL_H
#define KADO_TESTS_SCRIPTED_AC_MODEL_H

#include <vector>

#include "trans_model_itf_kado.h"

namespace kado_test {

class ScriptedTransModel : public Kado::TransModelItf<float> {
public:
    ScriptedTransModel(std::vector<float> selfLoop, std::vector<float> forward)
        : selfLoopM(std::move(selfLoop)), forwardM(std::move(forward))
    {}

    int get_distr_count() const override { return int(selfLoopM.size()); }
    int get_elem_count(int) const override { return 2; }
    float get_log_prob(int distr, int elem) override
    {
        return elem == 0 ? selfLoopM.at(distr) : forwardM.at(distr);
    }
    float* get_elem_log_probs(int elem) override
    {
        if (!arraysM || elem < 0 || elem > 1)
            return Kado::TransModelItf<float>::get_elem_log_probs(elem);
        return elem == 0 ? selfLoopM.data() : forwardM.data();
    }

    std::vector<float>& self_loop() { return selfLoopM; }
    std::vector<float>& forward() { return forwardM; }
    // Without the arrays: get_elem_log_probs answers as the base does.
    void drop_arrays() { arraysM = false; }

private:
    std::vector<float> selfLoopM;
    std::vector<float> forwardM;
    bool arraysM = true;
};

class ScriptedAcModel : public Kado::AcModelItf<float> {
public:
    // leaves ids, every self-loop and forward log-probability as given.
    explicit ScriptedAcModel(int leaves, float selfLoop = 0.0f, float forward = 0.0f)
        : leavesM(leaves),
          transM(std::vector<float>(size_t(leaves), selfLoop),
                 std::vector<float>(size_t(leaves), forward))
    {}

    Kado::TransModelItf<float>* get_trans_model() override { return hasTransM ? &transM : nullptr; }
    int get_id_count() const override { return leavesM; }

    ScriptedTransModel& trans() { return transM; }
    void drop_trans_model() { hasTransM = false; }

private:
    int leavesM;
    ScriptedTransModel transM;
    bool hasTransM = true;
};

}  // namespace kado_test

#endif
