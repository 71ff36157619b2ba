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
    // The dimension the source announces from now on; the frames stay.
    void set_dim(int dim) { dimM = dim; }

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

// A segment of frames of T held in one block of memory: frame f holds
// f * 100 + e at element e.  It announces its frame count (or -1), may offer
// the held frames through the internal reads, and can be told to answer the
// next reads with a scripted result: a value below 1 (-2 error, -1 end,
// 0 wait) is returned as it is, a positive one caps the frames delivered.
template <class T>
class ScriptedSegmentSource : public Kado::FrontEndCtrl<T> {
public:
    ScriptedSegmentSource(int frames, int dim)
        : framesM(frames), dimM(dim), announcedM(frames), dataM(size_t(frames) * dim)
    {
        for (int f = 0; f < frames; ++f)
            for (int e = 0; e < dim; ++e)
                dataM[size_t(f) * dim + e] = static_cast<T>(f * 100 + e);
    }

    // The frame count get_frame_count() gives: any value, -1 for unknown.
    void announce(int count) { announcedM = count; }
    // Offers the first `held` frames (-1: all) through the internal reads.
    void set_internal(bool internal, int held = -1)
    {
        internalM = internal;
        heldM = held;
    }
    // Answers for the next reads (read_frame, read_n_frames, internal read).
    void script_reads(std::vector<int> const& answers)
    {
        answersM.assign(answers.begin(), answers.end());
    }
    void set_seekable(bool seekable) { seekableM = seekable; }
    // close_segment puts the cursor back on frame 0, so that a second reader
    // can drain the segment again.
    void set_rewind_on_close(bool rewind) { rewindOnCloseM = rewind; }
    // Publishes "frames_per_sec" in the properties.
    void set_properties_rate(double rate) { this->propertiesM.insert("frames_per_sec", rate); }
    void set_dim(int dim) { dimM = dim; }

    int get_frame_count() const override { return announcedM; }
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    bool has_internal_buffer() const override { return internalM; }

    Kado::StatusCode read_frame(T* out, bool, Kado::DataStatus* status) override
    {
        int const n = read(1, out, status);
        return static_cast<Kado::StatusCode>(n);
    }
    int read_n_frames(int count, T* out, bool, Kado::DataStatus* status) override
    {
        requestedM.push_back(count);
        if (count <= 0) return 0;
        return read(count, out, status);
    }
    int read_n_frames_internal(T*& out, int count, bool, Kado::DataStatus** status) override
    {
        if (!internalM) return 0;
        int const held = heldM < 0 ? framesM : std::min(heldM, framesM);
        int answer = 0;
        if (take_answer(answer) && answer < 1) return finish(answer);
        if (indexM >= held) return Kado::statusEofE;
        int k = held - indexM;
        if (count > 0) k = std::min(k, count);
        if (answer > 0) k = std::min(k, answer);
        out = dataM.data() + size_t(indexM) * dimM;
        if (status) *status = nullptr;
        indexM += k;
        return k;
    }
    void release_frames_internal(int count) override { releasedM.push_back(count); }
    bool set_frame_index(int frame) override
    {
        if (!seekableM) return Kado::FrontEndCtrl<T>::set_frame_index(frame);
        indexM = frame;
        return true;
    }
    int get_seek_range() const override { return seekableM ? -1 : 0; }
    bool open_segment(Kado::ParamSet const&) override
    {
        ++opensM;
        indexM = 0;
        return true;
    }
    void close_segment() override
    {
        ++closesM;
        if (rewindOnCloseM) indexM = 0;
    }

    T* data() { return dataM.data(); }
    int opens() const { return opensM; }
    int closes() const { return closesM; }
    std::vector<int> const& requested() const { return requestedM; }
    std::vector<int> const& released() const { return releasedM; }

private:
    bool take_answer(int& answer)
    {
        if (answersM.empty()) return false;
        answer = answersM.front();
        answersM.pop_front();
        return true;
    }
    int finish(int answer)
    {
        if (answer == Kado::statusErrE)
            Kado::SetErrorSubG(this->errorInfoM, "scripted segment failure", 7, "scripted", 1);
        return answer;
    }
    int read(int count, T* out, Kado::DataStatus* status)
    {
        int answer = 0;
        if (take_answer(answer)) {
            if (answer < 1) return finish(answer);
            count = std::min(count, answer);
        }
        if (indexM >= framesM) return Kado::statusEofE;
        int const k = std::min(count, framesM - indexM);
        if (out)
            std::copy(dataM.begin() + size_t(indexM) * dimM,
                      dataM.begin() + size_t(indexM + k) * dimM, out);
        for (int i = 0; status && i < k; ++i)
            status[i].set_word(Kado::dataOkE);
        indexM += k;
        return k;
    }

    int framesM;
    int dimM;
    int announcedM;
    std::vector<T> dataM;
    bool internalM = false;
    int heldM = -1;
    bool seekableM = true;
    bool rewindOnCloseM = false;
    int indexM = 0;
    int opensM = 0;
    int closesM = 0;
    std::deque<int> answersM;
    std::vector<int> requestedM;
    std::vector<int> releasedM;
};

// A frame source that is not a running module (as a frame buffer's reader
// interface is not): it reads through another source.
template <class T>
class PlainFrameSource : public Kado::FrontEndItf<T> {
public:
    explicit PlainFrameSource(Kado::FrontEndItf<T>& inner) : innerM(inner) {}
    int get_dim() const override { return innerM.get_dim(); }
    int get_frame_index() const override { return innerM.get_frame_index(); }
    int get_frame_count() const override { return innerM.get_frame_count(); }
    Kado::StatusCode read_frame(T* out, bool blocking, Kado::DataStatus* status) override
    {
        return innerM.read_frame(out, blocking, status);
    }
    int read_n_frames(int n, T* out, bool blocking, Kado::DataStatus* status) override
    {
        return innerM.read_n_frames(n, out, blocking, status);
    }

private:
    Kado::FrontEndItf<T>& innerM;
};

}  // namespace kado_test

#endif
