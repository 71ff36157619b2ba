// EnergySilenceTrace: the energy-based speech and silence detection module
// ("energy_silence_trace").  It reads audio (frames of "frame_shift" samples,
// or single samples that it assembles into frames), lets the energy tracker
// judge every frame from its band-pass energy, and turns the judgements into
// speech and silence with a lead and a hang-over (SpeechLeadLag).  Since an
// onset changes the status of frames already read, the frames wait in the
// speech buffer until their status is final; the module's reader cursor over
// that buffer is its frame index.  Every delivered status is ok (2) or
// silence (4); a silence frame leaves the caller's array untouched.
//
// Besides its primary output (the module itself, read as a frame source)
// the module hands out two streams kept in step with it: the energy tracks
// (one nine-value tracker record per processed frame, from the tracks
// buffer) and the filtered audio (a second reader over the speech buffer).
// A reader that runs ahead makes the module process the next frame through
// its primary interface.
//
// Through the engine's call-back object ("engine_callback"), when there is
// one, it reports the energy of every processed frame and, with
// "make_speech_callback", the decision of every delivered frame.
//
// Parameters, read at construction and again (current values as defaults)
// at every segment start: "segment_reset", "frame_shift" (fixed at
// construction: a segment naming another value is warned about and
// ignored), "speech_lag", "speech_lead" (these three at least 1),
// "always_return_speech", "make_speech_callback", "frame_size" and the
// tracker's "Sildet3_*" settings.  At segment start "new-call" true (or
// "segment_reset") starts the tracker afresh; otherwise it continues from the
// saved state entries in the segment's parameters.
#ifndef KADO_ENERGY_SILENCE_TRACE_H
#define KADO_ENERGY_SILENCE_TRACE_H

#include <cstdint>
#include <string>
#include <vector>

#include "fe_fuser_assist_fe_impl_kado.h"
#include "filters.h"
#include "frame_buffer_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"
#include "sildet3_mm.h"

namespace Kado {

class CallBack;

// The lead and hang-over of the speech decision over the frames of a speech
// buffer.  Every frame is appended with the ok status, then judged: an onset
// marks the frame and the speech_lead - 1 frames before it speech; after the
// last speech frame the frame that ended it and speech_lag further frames
// stay speech; in silence a frame becomes silence once speech_lead later
// frames have been read without an onset.  Frames below release_limit have
// their final status.
class SpeechLeadLag {
public:
    enum State { silenceE = 0, speechE = 1, hangoverE = 2, endE = 3 };

    SpeechLeadLag();

    // A new segment: silence, nothing released.
    void reset();
    // The judgement of the newest frame of buffer (just appended).
    void frame(FrameBuffer<float>& buffer, bool speech);
    // End of data: the undecided frames become silence, every frame is
    // released and the buffer is told that its data has ended.
    void end(FrameBuffer<float>& buffer);

    int32_t speech_lag;
    int32_t speech_lead;
    int32_t hangover_count;
    int32_t silence_run;
    int32_t state;
    int32_t release_limit;
};

class EnergySilenceTrace : public FrontEndCtrl<float> {
public:
    // The speech buffer is built from the parameter sub-set "speech_buffer",
    // the tracks buffer from "tracks_buffer".  input is not owned.  Refused
    // settings are recorded in the error record; open_segment then fails.
    EnergySilenceTrace(ParamSet const& params, FrontEnd<float> const* owner,
                       FrontEndItf<float>* input);
    // Deletes the side-output streams and the filtered-audio reader.
    ~EnergySilenceTrace() override;

    EnergySilenceTrace(EnergySilenceTrace const&) = delete;
    EnergySilenceTrace& operator=(EnergySilenceTrace const&) = delete;

    int get_dim() const override { return frame_shift; }
    // The speech buffer's reader cursor.
    int get_frame_index() const override { return speech_buffer.get_frame_index(); }
    // Frames read so far in the segment (decided or not).
    int get_buffered_frame_count() override { return speech_buffer.get_last_written_frame() + 1; }
    StatusCode read_frame(float* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return false; }
    bool has_internal_buffer() const override { return true; }
    // Pointers into the speech buffer to up to n decided frames of one
    // status.  Before the first processed frame, an input frame marked
    // silence gives one silence frame without values (data is not set) and
    // without moving the frame index.
    int read_n_frames_internal(float*& data, int n, bool blocking, DataStatus** status) override;
    // Any frame up to the last one read plus 1.
    bool set_frame_index(int index) override;
    bool open_segment(ParamSet const& params) override;
    void close_segment() override {}
    // The tracker's state entries.
    bool get_state(ParamSet& state) override { return tracker.get_state(state); }

    // The energy tracks: a stream over the tracks buffer (read through the
    // buffer's own cursor) whose primary is this module.  Once per module;
    // a second call logs "get_energy_tracks can only be called once." at
    // WARNING and returns null.  The module owns the stream.
    FuserAssistFe<float>* get_energy_tracks();
    // The filtered audio: a new reader over the speech buffer, in a stream
    // whose primary is this module.  Once per module; a second call logs
    // "can get_filtered_audio only once." at WARNING and returns null.  The
    // module owns the stream and the reader.
    FuserAssistFe<float>* get_filtered_audio();

    FrontEndItf<float>* get_input() const { return input; }
    SilDet3 const& get_tracker() const { return tracker; }
    SpeechLeadLag const& get_lead_lag() const { return lead_lag; }

    // The status handed out for a silence-marked input frame before the
    // first processed frame.
    static DataStatus silStatus;

protected:
    // The parameters of the table, with the current values as defaults.
    // The parameters in force; the reason the tracker's settings were
    // refused (they are then kept as they were), empty when accepted.
    std::string read_params(ParamSet const& params, bool construction);
    // False, with the error recorded, when a setting cannot be used.
    bool check_settings();
    // Reads input until a frame is decided: 1, 0 (wait), -1 (end of data),
    // -2 (error) or 3 (a silence-marked input frame before the first
    // processed frame).
    int get_frames(bool blocking);
    // One complete input frame through the tracker and the lead and lag.
    int process_frame();
    // The time stamp of a call-back for frame index.
    int callback_time(int index) const;

    int32_t frame_shift;
    int32_t input_dim;
    FrontEndItf<float>* input;  // not owned
    bool segment_reset;
    FrameBuffer<float> speech_buffer;
    FrameBuffer<float> tracks_buffer;
    std::vector<float> frame_samples;
    std::vector<DataStatus> frame_statuses;
    bool prompt_playing;
    int32_t partial_count;
    SpeechLeadLag lead_lag;
    bool seen_frame;
    SilDet3 tracker;
    Filters band_filter;
    bool always_return_speech;
    FuserAssistFe<float>* energy_tracks;           // owned; null until handed out
    FuserAssistFe<float>* filtered_audio;          // owned; null until handed out
    FrameBufferItf<float>* filtered_audio_reader;  // owned; behind filtered_audio
    CallBack* engine_callback;                     // not owned; null when none
    bool make_speech_callback;
    int32_t frame_size;
    // No segment is open (none yet, or the last open_segment failed): reads
    // are refused.
    bool refused;
    // Why the tracker's settings given at construction were refused: every
    // segment then fails to open.  Empty when they were accepted.
    std::string construction_refusal;
};

}  // namespace Kado

#endif
