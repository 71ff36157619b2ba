// EnergySilenceTrace: frame processing, lead and hang-over, delivery,
// segments, call-backs, and the side-output streams.
#include "energy_silence_trace.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "callback_kado.h"
#include "error_kado.h"
#include "logger_kado.h"
#include "object_factory_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// The energy as the integer a client is given: cut toward zero, at most
// INT_MAX; not a number or negative as 0.
int ClientLevel(float energy)
{
    // The test is negated because any comparison with NaN is false, so NaN takes this return
    // together with the negatives.
    if (!(energy >= 0.0f)) return 0;
    // INT_MAX has no exact float and rounds up to 2147483648, so a value that passes this line is
    // at most 2147483520 and the cast below cannot overflow.
    if (energy >= static_cast<float>(INT_MAX)) return INT_MAX;
    return static_cast<int>(energy);
}

// Names the module when its input's dimension changed in mid-segment.
FramePull const kEnergySilenceTracePullC{"EnergySilenceTrace", "EnergySilenceTrace::get_frames()"};

}  // namespace

// read_n_frames_internal hands out the address of this word when the input delivers a silent frame
// before any frame was processed, so it must outlive that call.
DataStatus EnergySilenceTrace::silStatus(dataSilenceE);

// ---------------------------------------------------------------------------
// SpeechLeadLag

SpeechLeadLag::SpeechLeadLag()
    : speech_lag(25),
      speech_lead(25),
      hangover_count(0),
      silence_run(0),
      state(silenceE),
      release_limit(0)
{}

// Clears the progress of the state machine but leaves speech_lag and speech_lead, which are
// settings and carry over to the next segment.
void SpeechLeadLag::reset()
{
    state = silenceE;
    release_limit = 0;
    silence_run = 0;
    hangover_count = 0;
}

// Must run after the frame was pushed, since the newest frame is found from the buffer's last
// written index. Frames below release_limit may be read; those at or above it are held back.
void SpeechLeadLag::frame(FrameBuffer<float>& buffer, bool speech)
{
    int const L = buffer.get_last_written_frame() + 1;
    switch (state) {
        case silenceE:
            if (speech) {
                // The onset: the frame and the speech_lead - 1 frames before it.
                for (int i = 1; i <= speech_lead && L - i >= 0; ++i)
                    *buffer.get_n_data_status(L - i) = dataOkE;
                silence_run = 0;
                // An onset releases everything written so far. With speech_lead 3 and L 6, frames
                // 3, 4 and 5 become speech and 0 to 5 are readable.
                release_limit = L;
                state = speechE;
            } else {
                // The count stops at INT32_MAX, so a very long silence cannot overflow it.
                if (silence_run < INT32_MAX) silence_run += 1;
                // Waiting for a run of speech_lead keeps frames already released in the hang-over
                // from being relabelled. With speech_lead 3 and a hang-over that ended at L 10,
                // the first frame marked is 10, at L 13.
                if (silence_run >= speech_lead && L - speech_lead >= 0) {
                    *buffer.get_n_data_status(L - speech_lead) = dataSilenceE;
                }
                // The limit is exclusive, so the frame just marked becomes readable one frame
                // later. The maximum keeps the limit from falling back after a hang-over, when it
                // already stood at L.
                release_limit = std::max(release_limit, L - speech_lead);
            }
            break;
        case speechE:
            release_limit = L;
            if (!speech) {
                // This first non-speech frame loads the counter without using any of it, so
                // speech_lag 2 lets three non-speech frames in a row through as speech.
                hangover_count = speech_lag;
                state = hangoverE;
            }
            break;
        case hangoverE:
            release_limit = L;
            // Returning speech needs no relabelling, because frames are pushed as dataOkE. The
            // next non-speech frame starts a full hang-over again.
            if (speech) {
                state = speechE;
            } else {
                hangover_count -= 1;
                if (hangover_count <= 0) {
                    silence_run = 0;
                    state = silenceE;
                }
            }
            break;
        default:
            break;
    }
}

// Settles the frames still held back when the input ends. Without it up to speech_lead frames
// would stay unreadable.
void SpeechLeadLag::end(FrameBuffer<float>& buffer)
{
    int const last = buffer.get_last_written_frame();
    if (state == silenceE) {
        // Older silent frames were already marked by frame(), and a shorter run must stop before
        // the hang-over. With speech_lead 25 and a run of 4, just the last 4 frames become
        // silence.
        silence_run = std::min(silence_run, speech_lead);
        for (int i = 0; i < silence_run && last - i >= 0; ++i)
            *buffer.get_n_data_status(last - i) = dataSilenceE;
    }
    state = endE;
    buffer.set_end_of_data();
    // With nothing written, last is -1 and the limit becomes 0.
    release_limit = last + 1;
}

// ---------------------------------------------------------------------------
// EnergySilenceTrace

EnergySilenceTrace::EnergySilenceTrace(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                                       FrontEndItf<float>* input_)
    : frame_shift(80),
      input_dim(0),
      input(input_),
      segment_reset(false),
      speech_buffer(ParamSet(params, "speech_buffer", true)),
      tracks_buffer(ParamSet(params, "tracks_buffer", true)),
      prompt_playing(true),
      partial_count(0),
      seen_frame(false),
      band_filter(8000),
      always_return_speech(false),
      energy_tracks(nullptr),
      filtered_audio(nullptr),
      filtered_audio_reader(nullptr),
      engine_callback(nullptr),
      make_speech_callback(false),
      frame_size(-1),
      refused(true)
{
    tracker.Max_Initial_Floor = 55.0;
    // A constructor cannot return a failure, so the reason is kept for check_settings to report
    // when a segment is opened.
    construction_refusal = read_params(params, true);
    tracker.InitTracking(0);
    tracker.InitTracking(2);
    // A negative shift cast to size_t would ask for a huge vector, so sizes below 1 are skipped
    // here and refused in open_segment.
    if (frame_shift >= 1) {
        speech_buffer.set_dim(frame_shift);
        frame_samples.assign(static_cast<size_t>(frame_shift), 0.0f);
        frame_statuses.assign(static_cast<size_t>(frame_shift), DataStatus(dataInvalidE));
    }
    // The result is not used: the call records the error, and refused stays true until
    // open_segment succeeds, so reads fail meanwhile.
    check_settings();
    tracks_buffer.set_dim(SilDet3::kTrackSize);
    // The pointer is borrowed: the destructor does not delete it, so the client's object must live
    // as long as frames are read. Null means no call-backs.
    engine_callback =
        static_cast<CallBack*>(params.find_ptr("engine_callback", "Kado::CallBack*", nullptr));
}

EnergySilenceTrace::~EnergySilenceTrace()
{
    // Streams given out by the getters belong to this object, so their users must not delete them.
    // filtered_audio goes before the reader it was built on; streams not asked for are null, which
    // delete ignores.
    delete energy_tracks;
    delete filtered_audio;
    delete filtered_audio_reader;
}

// Each lookup passes the present value as the default, so a parameter that is not given keeps its
// value. Members are changed directly, which is why open_segment takes copies first. An empty
// result means the tracker settings were accepted.
std::string EnergySilenceTrace::read_params(ParamSet const& params, bool construction)
{
    segment_reset = params.find_bool("segment_reset", segment_reset);
    int const shift = params.find_int("frame_shift", frame_shift);
    if (construction) {
        // Taken at construction alone, because speech_buffer, frame_samples and frame_statuses are
        // sized from it once.
        frame_shift = shift;
    } else if (shift != frame_shift) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("EnergySilenceTrace: frame_shift is fixed at construction (%d); the "
                           "segment's value %d is ignored.")
                       << static_cast<int>(frame_shift) << shift);
    }
    lead_lag.speech_lag = params.find_int("speech_lag", lead_lag.speech_lag);
    lead_lag.speech_lead = params.find_int("speech_lead", lead_lag.speech_lead);
    always_return_speech = params.find_bool("always_return_speech", always_return_speech);
    make_speech_callback = params.find_bool("make_speech_callback", make_speech_callback);
    frame_size = params.find_int("frame_size", frame_size);
    std::string why;
    ReadSilDet3SettingsG(params, tracker, &why);
    return why;
}

// Records the first failure found, a construction refusal before any range. A speech_lead of 0
// must not pass: SpeechLeadLag::frame would then address frame L, one past the last written.
bool EnergySilenceTrace::check_settings()
{
    struct Setting {
        char const* name;
        int value;
    };
    Setting const settings[] = {{"frame_shift", frame_shift},
                                {"speech_lag", lead_lag.speech_lag},
                                {"speech_lead", lead_lag.speech_lead}};
    if (!construction_refusal.empty()) {
        KADO_SET_ERROR(errorInfoM, "EnergySilenceTrace: " + construction_refusal, errorGenericE);
        return false;
    }
    for (Setting const& s : settings) {
        if (s.value < 1) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("EnergySilenceTrace: %s must be at least 1: %d")
                               << s.name << s.value,
                           errorGenericE);
            return false;
        }
    }
    return true;
}

bool EnergySilenceTrace::open_segment(ParamSet const& params)
{
    // Set before any check, so each early return leaves the object refusing reads.
    refused = true;
    int const dim = input ? input->get_dim() : 0;
    // Dimension 1 means single samples that get_frames assembles into frames; frame_shift means
    // whole frames. A null input counts as 0.
    if (dim != 1 && dim != frame_shift) {
        KADO_SET_ERROR(errorInfoM, SPrintf("Illegal frame dimension on the input: %d") << dim,
                       errorGenericE);
        return false;
    }
    // check_settings is certain to fail for such a shift; it is called to record the reason.
    if (frame_shift < 1) return check_settings();
    input_dim = dim;

    speech_buffer.open_segment(ParamSet());
    // The reader is reopened after the buffer it reads and before the stream built on it.
    if (filtered_audio_reader) filtered_audio_reader->open_segment();
    tracks_buffer.set_dim(SilDet3::kTrackSize);
    tracks_buffer.open_segment(ParamSet());
    lead_lag.reset();
    if (energy_tracks) energy_tracks->open_segment(ParamSet());
    if (filtered_audio) filtered_audio->open_segment(ParamSet());

    // A segment refused changes no setting: the next segment (often the
    // next client's) starts from the values in force before it.
    bool const kept_reset = segment_reset;
    // Copied after reset(), so a refusal brings back the old lead and lag together with a cleared
    // state, not the progress of the previous segment.
    SpeechLeadLag const kept_lead_lag = lead_lag;
    bool const kept_always = always_return_speech;
    bool const kept_callback = make_speech_callback;
    int32_t const kept_frame_size = frame_size;
    SilDet3 const kept_tracker = tracker;
    // Undoes what read_params and StartSilDet3SegmentG may have changed. frame_shift is left out
    // because a segment cannot alter it.
    auto refuse = [&]() {
        segment_reset = kept_reset;
        lead_lag = kept_lead_lag;
        always_return_speech = kept_always;
        make_speech_callback = kept_callback;
        frame_size = kept_frame_size;
        tracker = kept_tracker;
        return false;
    };
    std::string const why = read_params(params, false);
    if (!check_settings()) return refuse();
    if (!why.empty()) {
        KADO_SET_ERROR(errorInfoM, "EnergySilenceTrace: " + why, errorGenericE);
        return refuse();
    }
    if (!StartSilDet3SegmentG(params, segment_reset, tracker)) {
        KADO_SET_ERROR(errorInfoM,
                       "EnergySilenceTrace: the tracker state to continue from holds a value "
                       "that is no finite number or a mid track not above 0",
                       errorGenericE);
        return refuse();
    }
    band_filter.InitFilteringM();
    partial_count = 0;
    // prompt_playing mirrors what the tracker was last told, so both are set together;
    // process_frame then calls the tracker on a change alone.
    prompt_playing = true;
    tracker.PromptPlaying(1);
    lead_lag.silence_run = 0;
    seen_frame = false;
    refused = false;
    return true;
}

int EnergySilenceTrace::callback_time(int index) const
{
    // Without a positive frame_size there is no time to give, and -1 is passed on.
    if (frame_size <= 0) return -1;
    // The product is formed in 64 bits: index 30000000 with frame_size 80 gives 2400000000, which
    // is then cut to INT_MAX.
    int64_t const t = int64_t(index) * frame_size;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

// Runs one assembled frame through filter, tracker, buffer and lead-lag, in that order. The caller
// must have filled frame_samples and frame_statuses.
int EnergySilenceTrace::process_frame()
{
    seen_frame = true;
    // One word speaks for the whole frame, even when each sample brought its own.
    DataStatus const word = frame_statuses[0];
    if (prompt_playing && (word.get_word() & 8u) == 0) {
        tracker.PromptPlaying(0);
        prompt_playing = false;
    } else if (!prompt_playing && (word.get_word() & 8u) != 0) {
        tracker.PromptPlaying(1);
        prompt_playing = true;
    }

    float const* samples = frame_samples.data();
    float const energy = band_filter.BandPassFilterM(samples, frame_shift, 0);
    // The frame is pushed further down, so its index is still one past the last written.
    int const index = speech_buffer.get_last_written_frame() + 1;
    // A failing audio call-back is traced and the frame goes on, unlike SpeechCallBack in
    // read_frame, whose failure ends the read with an error.
    if (engine_callback && !engine_callback->AudioCallBack(index, callback_time(index), energy)) {
        KADO_TRACE(loggerM, ERROR,
                   SPrintf("Error on audio callback call: AudioCallBack(%d,%d).")
                       << index << ClientLevel(energy));
    }

    float* record = nullptr;
    DataStatus* record_status = nullptr;
    if (!tracks_buffer.fetch_frame(record, SilDet3::kTrackSize, record_status, false)) {
        KADO_COPY_ERROR(errorInfoM, tracks_buffer.get_error_info(),
                        "EnergySilenceTrace: no room for a track record.");
        return statusErrE;
    }
    *record_status = dataOkE;
    int no_signal = 1;
    tracker.TrackEnergy(energy, no_signal, 0.0f, record);
    // The tracker has run even when always_return_speech decides the answer, so the track records
    // are filled either way.
    bool const speech = always_return_speech || no_signal == 0;

    // Pushed as dataOkE for now; lead_lag changes the word if the frame turns out to be silence.
    if (!speech_buffer.push_frame(frame_samples.data(), frame_shift, DataStatus(dataOkE), false)) {
        KADO_COPY_ERROR(errorInfoM, speech_buffer.get_error_info(),
                        "EnergySilenceTrace: no room for a frame.");
        return statusErrE;
    }
    lead_lag.frame(speech_buffer, speech);
    return statusOkE;
}

// Reads input until a frame beyond the read index is released, or the input waits, ends or fails.
// The extra result 3 stands for a silent input frame before the first processed one.
int EnergySilenceTrace::get_frames(bool blocking)
{
    if (lead_lag.state == SpeechLeadLag::endE) return statusEofE;
    for (;;) {
        int rc = statusOkE;
        // Frames and samples are read into room for the dimension the
        // segment opened with.
        int const now = input->get_dim();
        // Checked on each turn, since a larger frame would run past frame_samples.
        if (now != input_dim) {
            return FramePullDimChangedG(errorInfoM, kEnergySilenceTracePullC, input_dim, now);
        }
        if (input_dim == 1) {
            // Samples: assemble a frame; a wait or the end keeps the part.
            while (partial_count < frame_shift) {
                // With frame_shift 80 and 50 samples in hand, this asks for 30 more, written from
                // position 50. partial_count is a member, so the next call resumes there after a
                // wait.
                rc = input->read_n_frames(frame_shift - partial_count,
                                          frame_samples.data() + partial_count, blocking,
                                          frame_statuses.data() + partial_count);
                if (rc <= 0) break;
                partial_count += std::min(rc, frame_shift - partial_count);
            }
            if (partial_count >= frame_shift) {
                partial_count = 0;
                // rc held a sample count, which the status checks below would take for a bad
                // status.
                rc = statusOkE;
            }
        } else {
            // Preset so that a word left from the previous frame cannot be mistaken for this
            // one's.
            frame_statuses[0] = DataStatus(dataInvalidE);
            rc = input->read_frame(frame_samples.data(), blocking, frame_statuses.data());
            if (rc == statusOkE && frame_statuses[0] == dataSilenceE) {
                if (!seen_frame) return 3;
                KADO_SET_ERROR(errorInfoM,
                               "EnergySilenceTrace: input frame marked silence after the "
                               "segment's first processed frame.",
                               errorGenericE);
                return statusErrE;
            }
        }
        if (rc == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, input->get_error_info(),
                            "EnergySilenceTrace::get_frames()");
            return statusErrE;
        }
        if (rc == statusWaitE) return statusWaitE;
        if (rc == statusEofE) {
            // Frames held back are released here, so the caller can still find some to deliver
            // although the result is the end status.
            lead_lag.end(speech_buffer);
            tracks_buffer.set_end_of_data();
            return statusEofE;
        }
        if (rc != statusOkE) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("EnergySilenceTrace: invalid read status %d from the input.")
                               << rc,
                           errorGenericE);
            return statusErrE;
        }
        if (process_frame() != statusOkE) return statusErrE;
        // One input frame may release nothing. In silence from the start with speech_lead 25, the
        // limit first reaches 1 at the 26th frame.
        if (lead_lag.release_limit > get_frame_index()) return statusOkE;
    }
}

// Returns how many frames data points to, possibly fewer than n, or a status. The samples stay in
// speech_buffer and are not copied here.
int EnergySilenceTrace::read_n_frames_internal(float*& data, int n, bool blocking,
                                               DataStatus** status)
{
    if (refused) {
        KADO_SET_ERROR(errorInfoM, "EnergySilenceTrace: no segment open.", errorGenericE);
        return statusErrE;
    }
    if (n <= 0) return 0;
    int const index = get_frame_index();
    // Input is read just when no released frame is left, so a call with frames in hand does not
    // block.
    if (lead_lag.release_limit <= index) {
        int const rc = get_frames(blocking);
        if (rc == statusErrE) {
            KADO_ADD_INFO(errorInfoM, "Recieved error status on call get_frames()");
            return statusErrE;
        }
        if (rc == 3) {
            // This silent frame was not stored, so there are no samples to point to and the read
            // index stays.
            data = nullptr;
            if (status) *status = &silStatus;
            return 1;
        }
        // Tested again before rc is passed on, because the end of input may have released held
        // frames.
        if (lead_lag.release_limit <= index) return rc;
    }
    // With release_limit 40, index 38 and n 10, two frames are given.
    int const decided = std::min(n, lead_lag.release_limit - index);
    DataStatus* words = nullptr;
    int const got = speech_buffer.get_n_frames_internal(index, data, decided, &words);
    if (got <= 0) {
        KADO_COPY_ERROR(errorInfoM, speech_buffer.get_error_info(),
                        "EnergySilenceTrace: decided frames not in the speech buffer.");
        return statusErrE;
    }
    if (status) *status = words;
    speech_buffer.set_frame_index(index + got);
    return got;
}

StatusCode EnergySilenceTrace::read_frame(float* out, bool blocking, DataStatus* status)
{
    float* data = nullptr;
    DataStatus* words = nullptr;
    int const rc = read_n_frames_internal(data, 1, blocking, &words);
    // One frame was asked for, so success is a count of 1, which this test takes to equal
    // statusOkE.
    if (rc != statusOkE) {
        KADO_TRACE(loggerM, DEBUG,
                   SPrintf("energy_silence_trace::read_frame() rc=(%d) get_frame_index()=(%d)")
                       << rc << get_frame_index());
        if (rc == statusWaitE || rc == statusEofE) return static_cast<StatusCode>(rc);
        return statusErrE;
    }
    DataStatus const word = words ? *words : silStatus;
    bool const speech = word == dataOkE;
    // For a silent frame out is left untouched, so the caller must look at the status before using
    // the samples.
    if (out && speech && data) std::memcpy(out, data, sizeof(float) * size_t(frame_shift));
    if (status) *status = word;
    if (engine_callback && make_speech_callback) {
        // For a frame taken from the buffer the read index has already moved on, hence the step
        // back.
        int const index = get_frame_index() - 1;
        if (!engine_callback->SpeechCallBack(index, callback_time(index), speech ? 1 : 0)) {
            KADO_SET_ERROR(errorInfoM, "EnergySilenceTrace: error calling SpeechCallBack.",
                           errorGenericE);
            return statusErrE;
        }
    }
    KADO_TRACE(loggerM, DEBUG,
               SPrintf("energy_silence_trace::read_frame() rc=(%d) data_status=(%d) "
                       "get_frame_index()=(%d)")
                   << rc << static_cast<int>(word.get_word()) << get_frame_index());
    return statusOkE;
}

bool EnergySilenceTrace::set_frame_index(int index)
{
    if (index == get_frame_index()) return true;
    // One past the last written frame is allowed and means the next new one: with last frame 9, 0
    // to 10 pass. Going back re-reads stored frames without tracking them again.
    if (index < 0 || index > speech_buffer.get_last_written_frame() + 1) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("EnergySilenceTrace: frame %d is not in the buffer.") << index,
                       errorGenericE);
        return false;
    }
    speech_buffer.set_frame_index(index);
    return true;
}

// Gives out the single track stream, which stays owned here and is reopened by open_segment. A
// second call returns null.
FuserAssistFe<float>* EnergySilenceTrace::get_energy_tracks()
{
    if (energy_tracks) {
        KADO_TRACEF(loggerM, WARNING, "get_energy_tracks can only be called once.");
        return nullptr;
    }
    energy_tracks = new FuserAssistFe<float>(ParamSet(), this, &tracks_buffer);
    return energy_tracks;
}

FuserAssistFe<float>* EnergySilenceTrace::get_filtered_audio()
{
    if (filtered_audio) {
        KADO_TRACEF(loggerM, WARNING, "can get_filtered_audio only once.");
        return nullptr;
    }
    // Reading for the caller moves the index of speech_buffer itself, so this stream goes through
    // a separate reader object.
    filtered_audio_reader = new FrameBufferItf<float>(&speech_buffer);
    filtered_audio = new FuserAssistFe<float>(ParamSet(), this, filtered_audio_reader);
    return filtered_audio;
}

ObjectFactory<FrontEndTrivial<EnergySilenceTrace>, FrontEnd<float>, 0> fetEnergySilenceTraceS(
    "energy_silence_trace");

}  // namespace Kado
