// A control whose compute answers a scripted sequence (the last answer
// repeats), with a hook that runs inside compute, where a real module would
// put its task on an input's semaphore.
#ifndef KADO_TESTS_SCRIPTED_CONTROL_H
#define KADO_TESTS_SCRIPTED_CONTROL_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "front_end_kado.h"

namespace kado_test {

// Replays a list of status codes through compute, so that code driving a control can be tested
// without a real module. The calls step through the list by a running count that opening or
// closing a segment does not reset, and both flags of a call are stored before the hook runs. An
// error answer also fills the error info that get_error_info hands out.
class ScriptedControl : public Kado::CtrlBase {
public:
    explicit ScriptedControl(std::vector<int> answers, std::string name = "ctrl")
        : answersM(std::move(answers)), nameM(std::move(name))
    {}

    Kado::StatusCode compute(bool single, bool blocking) override
    {
        singleM.push_back(single);
        blockingM.push_back(blocking);
        // The index stops at the last answer: with two answers, four calls use 0, 1, 1, 1. Without
        // answers the subtraction wraps round, and the empty check below keeps that index from
        // being used.
        size_t const i = std::min(computesM, answersM.size() - 1);
        ++computesM;
        // The count has already gone up, so computes() read inside the hook includes the current
        // call.
        if (hookM) hookM();
        int const answer = answersM.empty() ? Kado::statusErrE : answersM[i];
        if (answer == Kado::statusErrE)
            Kado::SetErrorSubG(errorInfoM, nameM + " failed", 5, "scripted", 1);
        return static_cast<Kado::StatusCode>(answer);
    }

    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}
    int get_buffered_frame_count() override { return 0; }
    Kado::ParamSet* get_properties() override { return &propertiesM; }
    Kado::ErrorInfo& get_error_info() override { return errorInfoM; }

    void on_compute(std::function<void()> hook) { hookM = std::move(hook); }
    size_t computes() const { return computesM; }
    std::vector<bool> const& single_flags() const { return singleM; }
    std::vector<bool> const& blocking_flags() const { return blockingM; }

private:
    std::vector<int> answersM;
    std::string nameM;
    size_t computesM = 0;
    std::vector<bool> singleM;
    std::vector<bool> blockingM;
    std::function<void()> hookM;
    Kado::ParamSet propertiesM;
    Kado::ErrorInfo errorInfoM;
};

}  // namespace kado_test

#endif
