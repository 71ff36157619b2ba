// Test doubles for the stream fusers and connectors: a module that fills a
// side buffer as it produces its frames, and a frame source that answers
// from a script.
#ifndef KADO_TESTS_FE_FUSER_ASSIST_FE_IMPL_KADO_DOUBLES_H
#define KADO_TESTS_FE_FUSER_ASSIST_FE_IMPL_KADO_DOUBLES_H

#include <deque>
#include <string>

#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace kado_test {

// Frame i of the side stream holds {i, 100 + i}; the primary frame i holds
// {1000 + i}.  The module can produce `ready` frames; beyond them it answers
// 0, or -1 once `ended` is set (and then marks the side buffer's end).
class SideStreamModule : public Kado::FrontEndCtrl<float> {
public:
    SideStreamModule() : side(SideParams()) {}

    static Kado::ParamSet SideParams()
    {
        Kado::ParamSet ps;
        ps.insert("compression_lag", -1);
        return ps;
    }

    int get_dim() const override { return 1; }
    int get_frame_index() const override { return index; }
    bool set_frame_index(int frame) override
    {
        ++seeks;
        if (frame < 0 || frame > produced) return false;
        index = frame;
        return true;
    }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        ++reads;
        if (index >= ready) {
            if (!ended) return Kado::statusWaitE;
            if (!side.is_end_of_data()) side.push_frame(nullptr, 2, Kado::DataStatus(2), false);
            return Kado::statusEofE;
        }
        if (index == produced) {
            float const frame[2] = {static_cast<float>(index), 100.0f + index};
            side.push_frame(frame, 2, Kado::DataStatus(2), false);
            ++produced;
        }
        if (out) out[0] = 1000.0f + index;
        if (status) status->set_word(2);
        ++index;
        return Kado::statusOkE;
    }
    bool open_segment(Kado::ParamSet const&) override { return true; }

    Kado::FrameBuffer<float> side;
    int index = 0;
    int produced = 0;
    int ready = 0;
    bool ended = false;
    int reads = 0;
    int seeks = 0;
};

// A frame source whose reads answer the scripted results in turn (the last
// one again when the script is used up).  A read answering 1 writes value
// and moves the cursor; -2 records error_text in the error record.
class ScriptedSource : public Kado::FrontEndItf<float> {
public:
    int get_dim() const override { return 1; }
    int get_frame_index() const override { return index; }
    bool set_frame_index(int frame) override
    {
        ++seeks;
        if (!seek_ok) {
            errorInfoM.set_error("cannot seek", 110, "", 0);
            return false;
        }
        index = frame;
        return true;
    }
    Kado::StatusCode read_frame(float* out, bool blocking, Kado::DataStatus* status) override
    {
        ++reads;
        last_blocking = blocking;
        int r = script.empty() ? last : script.front();
        if (!script.empty()) script.pop_front();
        last = r;
        if (r == Kado::statusOkE) {
            if (out) out[0] = value;
            if (status) status->set_word(2);
            ++index;
        } else if (r == Kado::statusErrE) {
            errorInfoM.set_error(error_text, 7, "", 0);
        }
        return static_cast<Kado::StatusCode>(r);
    }
    int get_buffered_frame_count() override { return buffered; }

    std::deque<int> script;
    int last = Kado::statusWaitE;
    int index = 0;
    int reads = 0;
    int seeks = 0;
    bool seek_ok = true;
    bool last_blocking = false;
    int buffered = 0;
    float value = 7.0f;
    std::string error_text = "scripted failure";
};

}  // namespace kado_test

#endif
