// EnergyTrace: pass-through reading with energy tracking, segments and the
// energy-track stream.
#include "energy_trace_kado.h"

#include <algorithm>

#include "error_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

FramePull const kEnergyTracePullC{"EnergyTrace", "StatusCode::read_frame()"};

}  // namespace

EnergyTrace::EnergyTrace(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                         FrontEndItf<float>* input_)
    : input_dim(0),
      input(input_),
      segment_reset(false),
      speech_buffer(ParamSet(params, "speech_buffer", true)),
      tracks_buffer(ParamSet(params, "tracks_buffer", true)),
      band_filter(8000),
      energy_tracks(nullptr)
{
    tracker.Max_Initial_Floor = 55.0;
    // The reason is kept because the constructor cannot return it; open_segment reports it.
    construction_refusal = read_params(params);
    tracker.InitTracking(0);
    tracker.InitTracking(2);
    tracks_buffer.set_dim(SilDet3::kTrackSize);
}

// The stream from get_energy_tracks belongs to this object and ends with it.
EnergyTrace::~EnergyTrace() { delete energy_tracks; }

// Present values serve as defaults, so a parameter that is not given keeps its value. A non-empty
// result is the reason the tracker settings were refused.
std::string EnergyTrace::read_params(ParamSet const& params)
{
    segment_reset = params.find_bool("segment_reset", segment_reset);
    std::string why;
    ReadSilDet3SettingsG(params, tracker, &why);
    return why;
}

bool EnergyTrace::open_segment(ParamSet const& params)
{
    // A null input or a negative dimension becomes 0. The segment can still open without an input;
    // read_frame then reports the error.
    input_dim = input ? std::max(input->get_dim(), 0) : 0;
    speech_buffer.set_dim(input_dim);
    speech_buffer.open_segment(ParamSet());
    speech_buffer.set_dim(input_dim);
    tracks_buffer.open_segment(ParamSet());
    tracks_buffer.set_dim(SilDet3::kTrackSize);
    if (energy_tracks) energy_tracks->open_segment(ParamSet());
    // A segment refused changes no setting: the next segment (often the
    // next client's) starts from the values in force before it.
    bool const kept_reset = segment_reset;
    SilDet3 const kept_tracker = tracker;
    // After a refused construction the segment's parameters are not read at all, and the stored
    // reason is given again.
    std::string const why =
        construction_refusal.empty() ? read_params(params) : construction_refusal;
    if (!why.empty()) {
        KADO_SET_ERROR(errorInfoM, "EnergyTrace: " + why, errorBadSetupE);
        segment_reset = kept_reset;
        return false;
    }
    // Runs after the parameters were read, as it works on the tracker they have just set.
    if (!StartSilDet3SegmentG(params, segment_reset, tracker)) {
        KADO_SET_ERROR(errorInfoM,
                       "EnergyTrace: the tracker state to continue from holds a value that is "
                       "no finite number or a mid track not above 0",
                       errorBadSetupE);
        segment_reset = kept_reset;
        tracker = kept_tracker;
        return false;
    }
    band_filter.InitFilteringM();
    // Set once per segment; read_frame does not change it, whatever the status words hold.
    tracker.PromptPlaying(0);
    return true;
}

// Delivers the frame at the read index, pulling a new one from the input when the index has passed
// the last written frame. Each new frame gets a track record at the same time.
StatusCode EnergyTrace::read_frame(float* out, bool blocking, DataStatus* status)
{
    int rc = statusOkE;
    int const index = get_frame_index();
    if (index > speech_buffer.get_last_written_frame()) {
        if (!input) {
            KADO_SET_ERROR(errorInfoM, "EnergyTrace: no input.", errorGenericE);
            rc = statusErrE;
        } else if (speech_buffer.is_end_of_data()) {
            // The data has ended: nothing more is read.
            rc = statusEofE;
        } else {
            float* frame = nullptr;
            DataStatus* word = nullptr;
            // Room is taken in speech_buffer first, so the input writes straight into it and no
            // temporary frame is needed.
            if (!speech_buffer.fetch_frame(frame, input_dim, word, false)) {
                KADO_COPY_ERROR(errorInfoM, speech_buffer.get_error_info(),
                                "EnergyTrace: no room for a frame.");
                rc = statusErrE;
            } else {
                rc = PullFrameG(*input, frame, input_dim, blocking, word, errorInfoM,
                                kEnergyTracePullC);
                if (rc != statusOkE) {
                    // The room must be given back on a wait, an end or an error. Otherwise an
                    // unfilled frame would count as written and be delivered by the next call.
                    speech_buffer.pop_frame();
                    if (rc == statusEofE) {
                        // Both buffers are closed together, so readers of the track stream learn
                        // of the end too.
                        speech_buffer.set_end_of_data();
                        tracks_buffer.set_end_of_data();
                    }
                } else {
                    float* record = nullptr;
                    DataStatus* record_word = nullptr;
                    // A record is written even for a frame that is not dataOkE, which keeps record
                    // numbers in step with frame numbers.
                    if (!tracks_buffer.fetch_frame(record, SilDet3::kTrackSize, record_word,
                                                   false)) {
                        KADO_COPY_ERROR(errorInfoM, tracks_buffer.get_error_info(),
                                        "EnergyTrace: no room for a track record.");
                        rc = statusErrE;
                    } else {
                        *record_word = *word;
                        // Zeroed first, because the tracker is skipped for some frames and their
                        // record would otherwise be left unset.
                        std::fill(record, record + SilDet3::kTrackSize, 0.0f);
                        // Other frames reach neither filter nor tracker, so the state of both
                        // carries over to the next dataOkE frame.
                        if (*word == dataOkE) {
                            float const* samples = frame;
                            float const energy = band_filter.BandPassFilterM(samples, input_dim, 0);
                            // The call needs this variable, but the answer is not used: frames
                            // keep the status word the input gave them.
                            int no_signal = 1;
                            tracker.TrackEnergy(energy, no_signal, 0.0f, record);
                        }
                    }
                }
            }
        }
    }
    if (rc == statusOkE) {
        // New and stored frames are both delivered from the buffer, so a frame read again has the
        // same samples and status.
        int const got = speech_buffer.get_n_frames(index, 1, out, status);
        if (got == 1) {
            // The index moves on success alone, so a frame that could not be delivered remains the
            // next one.
            speech_buffer.set_frame_index(index + 1);
        } else {
            KADO_COPY_ERROR(errorInfoM, speech_buffer.get_error_info(),
                            "EnergyTrace: frame not in the speech buffer.");
            rc = statusErrE;
        }
    }
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("energy_silence_trace::read_frame() rc=(%d) get_frame_index()=(%d)")
                   << rc << get_frame_index());
    return static_cast<StatusCode>(rc);
}

bool EnergyTrace::set_frame_index(int index)
{
    if (index == get_frame_index()) return true;
    // The position one past the last written frame is allowed and makes the next read pull from
    // the input. Going back replays stored frames without running the tracker again.
    if (index < 0 || index > speech_buffer.get_last_written_frame() + 1) {
        KADO_SET_ERROR(errorInfoM, SPrintf("EnergyTrace: frame %d is not in the buffer.") << index,
                       errorGenericE);
        return false;
    }
    speech_buffer.set_frame_index(index);
    return true;
}

// Gives out one stream over tracks_buffer. It stays owned here and open_segment reopens it; a
// second call returns null.
FuserAssistFe<float>* EnergyTrace::get_energy_tracks()
{
    if (energy_tracks) {
        KADO_TRACEF(loggerM, WARNING, "get_energy_tracks can only be called once.");
        return nullptr;
    }
    energy_tracks = new FuserAssistFe<float>(ParamSet(), this, &tracks_buffer);
    return energy_tracks;
}

}  // namespace Kado
