// SpDet: the model-based speech detector ("spdet").  It reads three class
// log-likelihoods per frame from an observation model (classes 0 and 1
// non-speech, class 2 speech), averages them over the last "window_len"
// frames and changes its decision only after an attempt has gathered enough
// evidence: at least "min_decision_time" frames, abandoned after
// "max_decision_time" frames, with a margin of "threshold" per frame.  A
// decision is marked back in time over the frames that led to it, "slack"
// frames wider at both ends of speech.
//
// Its output is a frame stream of dimension 0: each frame carries only a
// status, ok (2) for speech and silence (4) for silence; the value array is
// never written.  Output frame t is delivered once its status is known, so
// the stream runs behind the model by a few frames; it ends with the model's
// last frame.  For every input frame it reports the decision in effect to
// the engine's call-back object ("engine_callback"; without one nothing is
// called).  A frame the model marks silence, or does not mark ok, ends speech
// at once.
//
// open_segment refuses a model that does not give exactly three classes and
// decision settings outside their limits ("window_len", "min_decision_time"
// and "max_decision_time" at least 1, the minimum below the maximum).  With
// "dump_fsm" a segment writes two text files into "dump_fsm_dir", named by
// "INDEX": the smoothed scores with the decisions, and the raw scores.
//
// Memory stays bounded however long a segment runs: the score window keeps
// the last window-length pairs, delivered decisions leave the queue.
#ifndef KADO_SPDET_H
#define KADO_SPDET_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "front_end_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

class CallBack;

// A first-in first-out queue over one block of storage that doubles when
// full; removing from the front and clearing keep the storage, so a queue
// whose length stays bounded stops allocating.
template <class T>
class SpDetRing {
public:
    int size() const { return static_cast<int>(countM); }
    bool empty() const { return countM == 0; }
    // Element i, 0 the oldest.
    T& operator[](int i) { return storeM[(headM + static_cast<size_t>(i)) % storeM.size()]; }
    T const& operator[](int i) const
    {
        return storeM[(headM + static_cast<size_t>(i)) % storeM.size()];
    }
    T& front() { return storeM[headM]; }
    T& back() { return (*this)[size() - 1]; }
    void push_back(T const& value)
    {
        if (countM == storeM.size()) grow(storeM.empty() ? 16 : storeM.size() * 2);
        storeM[(headM + countM) % storeM.size()] = value;
        ++countM;
    }
    void pop_front()
    {
        headM = (headM + 1) % storeM.size();
        --countM;
    }
    void clear()
    {
        headM = 0;
        countM = 0;
    }
    // Room for n elements without a further allocation.
    void reserve(size_t n)
    {
        if (n > storeM.size()) grow(n);
    }
    size_t capacity() const { return storeM.size(); }

private:
    void grow(size_t n)
    {
        std::vector<T> next(n);
        for (size_t i = 0; i < countM; ++i)
            next[i] = storeM[(headM + i) % storeM.size()];
        storeM.swap(next);
        headM = 0;
    }

    std::vector<T> storeM;
    size_t headM = 0;
    size_t countM = 0;
};

// One frame's pair of scores: the better non-speech class and the speech
// class.
struct SpDetScores {
    float nonspeech;
    float speech;
};

class SpDet : public FrontEndCtrl<float> {
public:
    // Reads the decision settings, "frame_size" and "engine_callback"; om is
    // not owned and never opened or closed here.  Nothing is checked before
    // open_segment.
    SpDet(ParamSet const& params, ObsModelItf<float>* om);
    // Closes the dump files.
    ~SpDet() override;
    SpDet(SpDet const&) = delete;
    SpDet& operator=(SpDet const&) = delete;

    int get_dim() const override { return 0; }
    int get_frame_index() const override { return curFrameM; }
    // Delivers the status of the next output frame; values is not written.
    StatusCode read_frame(float* values, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    // Starts a segment (the model's segment is opened by its owner); false
    // with the reason in the error record when the model or the settings are
    // refused or a dump file cannot be created.
    bool open_segment(ParamSet const& params) override;
    void close_segment() override;

    // Takes in one input frame whose scores are scores[0..2]; frame is the
    // first output frame not yet delivered.  False when the call-back fails.
    bool process_frame(float const* scores, DataStatus status, int frame);
    // Whether the status of output frame `frame` is known.
    bool decided(int frame);
    // Reports the decision for input frame `frame` to the call-back.
    bool makeCallback(int frame, DataStatus status);

    // Decisions waiting in the queue, and the score pairs held (diagnostics).
    int queued_decisions() const { return queueM.size(); }
    int window_pairs() const { return windowM.size(); }

private:
    struct Decision {
        int32_t frame;
        DataStatus status;
    };

    bool check_settings();
    bool open_dumps(ParamSet const& params);
    void close_dumps();
    void append(int64_t frame, DataStatus status);
    void set_speech(DataStatus& word) const;
    void set_silence(DataStatus& word) const;
    bool silence_input(int model_frame);
    void write_dumps(float const* v, float a, float b);
    void trace_result(int rc);

    ObsModelItf<float>* omM;  // not owned
    int32_t curFrameM;
    bool inputEndedM;
    // The frame count of the model at its end of data.
    int32_t endFrameM;
    int32_t framePosInputM;
    DataStatus decisionM;
    int32_t attemptM;
    float speechEvidenceM;
    float nonspeechEvidenceM;
    int32_t speechClassM;
    int32_t windowLenM;
    int32_t minDecTimeM;
    int32_t maxDecTimeM;
    int32_t slackM;
    float thresholdM;
    SpDetRing<Decision> queueM;
    SpDetRing<SpDetScores> windowM;
    int32_t validFramesM;
    bool dumpM;
    std::FILE* decisionDumpM;
    std::FILE* scoreDumpM;
    int32_t lastDecisionFrameM;
    int32_t decisionStartM;
    float confidenceM;
    std::string dumpDirM;
    CallBack* engineCallbackM;  // not owned
    int32_t frameSizeM;
    // Set by an open_segment that succeeded.
    bool openM;
};

// The position a detector reports with frame: frame times frame_size when
// frame_size is above 0 (held to the int range), else -1.
int SpDetPositionG(int frame, int frame_size);

}  // namespace Kado

#endif
