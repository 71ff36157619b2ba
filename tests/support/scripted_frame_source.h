// A frame source fed from a script: each read delivers the next scripted
// frame; once the frames are used up every read gives the final answer
// (end, wait or error).  Optionally seekable.
#ifndef KADO_TESTS_SCRIPTED_FRAME_SOURCE_H
#define KADO_TESTS_SCRIPTED_FRAME_SOURCE_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "front_end_kado.h"

namespace kado_test {

struct ScriptedFrame {
    std::vector<float> values;
    uint32_t status;
};

class ScriptedFrameSource : public Kado::FrontEndCtrl<float> {
public:
    ScriptedFrameSource(int dim, std::vector<ScriptedFrame> frames, Kado::StatusCode after,
                        bool seekable = false)
        : dimM(dim), framesM(std::move(frames)), afterM(after), seekableM(seekable)
    {}

    // dim-wide frames whose values are all the frame's number, status dataOkE.
    static std::vector<ScriptedFrame> numbered(int count, int dim)
    {
        std::vector<ScriptedFrame> frames;
        for (int i = 0; i < count; ++i)
            frames.push_back({std::vector<float>(dim, static_cast<float>(i)), Kado::dataOkE});
        return frames;
    }

    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }

    Kado::StatusCode read_frame(float* out, bool blocking, Kado::DataStatus* status) override
    {
        ++readsM;
        blockingM.push_back(blocking);
        if (!answersM.empty()) {
            // A scripted answer overrides the frames for this read.
            int const answer = answersM.front();
            answersM.pop_front();
            if (answer != Kado::statusOkE) return finish(answer);
        }
        if (indexM < 0 || indexM >= static_cast<int>(framesM.size())) return finish(afterM);
        ScriptedFrame const& frame = framesM[indexM];
        if (out) std::copy(frame.values.begin(), frame.values.end(), out);
        if (status) status->set_word(frame.status);
        ++indexM;
        return Kado::statusOkE;
    }

    bool set_frame_index(int frame) override
    {
        if (!seekableM) return Kado::FrontEndCtrl<float>::set_frame_index(frame);
        indexM = frame;
        return true;
    }

    bool open_segment(Kado::ParamSet const&) override
    {
        indexM = 0;
        return true;
    }

    // Answers given to the next reads, before the frames are consulted.
    void script_answers(std::vector<int> const& answers)
    {
        answersM.assign(answers.begin(), answers.end());
    }
    void set_after(Kado::StatusCode after) { afterM = after; }
    void add_frame(ScriptedFrame frame) { framesM.push_back(std::move(frame)); }

    int reads() const { return readsM; }
    std::vector<bool> const& blocking_flags() const { return blockingM; }
    Kado::Logger& logger() { return loggerM; }

private:
    Kado::StatusCode finish(int answer)
    {
        if (answer == Kado::statusErrE)
            Kado::SetErrorSubG(errorInfoM, "scripted source failure", 7, "scripted", 1);
        return static_cast<Kado::StatusCode>(answer);
    }

    int dimM;
    std::vector<ScriptedFrame> framesM;
    Kado::StatusCode afterM;
    bool seekableM;
    int indexM = 0;
    int readsM = 0;
    std::vector<bool> blockingM;
    std::deque<int> answersM;
};

}  // namespace kado_test

#endif
