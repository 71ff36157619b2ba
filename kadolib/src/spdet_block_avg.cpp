// SpDetBlockAvg: the window of look-ahead frames, the raw decisions, and the
// lead and hang-over laid on them.
#include "spdet_block_avg.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "callback_kado.h"
#include "error_kado.h"
#include "logger_kado.h"
#include "printf_kado.h"

namespace Kado {

namespace {

// Windows are allocated as frames arrive, at most this many frames ahead of
// need.
size_t const kBlockAvgWindowReserveC = 1024;

// The model's three class scores of a frame.
int const kBlockAvgClassesC = 3;

FramePull const kBlockAvgPullC{"SpDetBlockAvg", "Error reading obs model.",
                               "Error reading obs model: status code (%d).", errorInvalidValueE};

void MarkSpeechWord(DataStatus& word)
{
    word.set_word((word.get_word() & ~uint32_t(dataInvalidE | dataSilenceE)) | dataOkE);
}

void MarkSilenceWord(DataStatus& word)
{
    word.set_word((word.get_word() & ~uint32_t(dataInvalidE | dataOkE)) | dataSilenceE);
}

}  // namespace

// curFrameM counts the frames delivered and _curFrameM the raw decisions made by process_frame.
// The difference between them is the number of frames held back for the lead.
SpDetBlockAvg::SpDetBlockAvg(ParamSet const& params, ObsModelItf<float>* om)
    : FrontEndCtrl<float>(ParamSet()),
      omM(om),
      curFrameM(0),
      _curFrameM(0),
      atEofM(false),
      inputEndedM(false),
      framesReadM(0),
      windowStateM(dataInvalidE),
      scoresM{0.0f, 0.0f, 0.0f},
      nonspeech1M(0),
      nonspeech2M(1),
      speechClassM(2),
      windowLenM(params.find_int("window_len", 10)),
      silenceThresholdM(static_cast<float>(params.find_float("threshold_speech_to_silence", 0.5))),
      speechThresholdM(static_cast<float>(params.find_float("threshold_silence_to_speech", 0.5))),
      inSpeechM(false),
      speechSeenM(false),
      leadM(params.find_int("lead", 0)),
      lagM(params.find_int("lag", 0)),
      leadCountM(0),
      lagCountM(0),
      engineCallbackM(
          static_cast<CallBack*>(params.find_ptr("engine_callback", "Kado::CallBack*", nullptr))),
      frameSizeM(params.find_int("frame_size", -1)),
      openM(false)
{}

SpDetBlockAvg::~SpDetBlockAvg() {}

// The format must take one int. Returning false lets open_segment log and fail in one statement.
bool SpDetBlockAvg::refuse(char const* format, int value)
{
    KADO_TRACE(loggerM, ERROR, SPrintf(format) << value);
    return false;
}

// A segment may bring its own threshold_silence_to_speech, which then stays the default for later
// segments; the other settings come from the constructor. openM is set last, so read_frame refuses
// to work after a failed opening.
bool SpDetBlockAvg::open_segment(ParamSet const& params)
{
    // Taken only when the segment opens: a refused value is not kept for
    // the next segment.
    float const speechThreshold = static_cast<float>(
        params.find_float("threshold_silence_to_speech", static_cast<double>(speechThresholdM)));
    curFrameM = 0;
    _curFrameM = 0;
    atEofM = false;
    inputEndedM = false;
    framesReadM = 0;
    windowStateM = dataSilenceE;
    inSpeechM = false;
    speechSeenM = false;
    leadCountM = 0;
    lagCountM = 0;
    openM = false;
    if (leadM < 0) return refuse("Lead  %d cannot be negative.", leadM);
    if (lagM < 0) return refuse("Lag  %d cannot be negative.", lagM);
    if (windowLenM < 1) return refuse("Specified  window length %d is not positive.", windowLenM);
    // A threshold that is no finite number compares false with every window:
    // the state would never change.
    float const thresholds[] = {silenceThresholdM, speechThreshold};
    char const* const names[] = {"threshold_speech_to_silence", "threshold_silence_to_speech"};
    for (int k = 0; k < 2; ++k) {
        if (!std::isfinite(thresholds[k])) {
            KADO_TRACE(loggerM, ERROR,
                       SPrintf("Threshold %s (%g) is not a finite number.")
                           << names[k] << static_cast<double>(thresholds[k]));
            return false;
        }
    }
    speechThresholdM = speechThreshold;
    if (!omM) {
        KADO_SET_ERROR(errorInfoM, "SpDetBlockAvg: no obs model.", errorBadSetupE);
        return false;
    }
    int const classes = omM->get_id_count();
    if (classes != 3) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("SpDetBlockAvg: the obs model gives %d classes; 3 are needed.")
                           << classes,
                       errorBadSetupE);
        return false;
    }
    windowM.clear();
    windowM.reserve(std::min(static_cast<size_t>(windowLenM), kBlockAvgWindowReserveC));
    openM = true;
    return true;
}

// Decides the oldest frame in the window from that frame and the ones after it: with window 10,
// frame 0 needs frames 0 to 9. At the end of data the last 9 frames repeat the last state, so of
// 25 frames 16 are decided by a full window. Input shorter than the window stays silence, the
// state set at opening.
StatusCode SpDetBlockAvg::process_frame(float* /*data*/, bool blocking, DataStatus* status)
{
    while (windowM.size() < windowLenM) {
        if (inputEndedM) {
            // The window can no longer be filled: the last decision holds.
            if (_curFrameM >= framesReadM) return statusEofE;
            if (status) *status = windowStateM;
            ++_curFrameM;
            return statusOkE;
        }
        DataStatus word(dataInvalidE);
        StatusCode const rc = PullScoresG(*omM, scoresM, kBlockAvgClassesC, blocking, &word,
                                          errorInfoM, kBlockAvgPullC);
        if (rc == statusEofE) {
            inputEndedM = true;
            continue;
        }
        // Frames already collected stay in the window, so the next call goes on filling it from
        // here.
        if (rc != statusOkE) return rc;
        ++framesReadM;
        // The zero scores of a silence frame carry no weight, because such a frame decides every
        // window that holds it.
        Pending frame{{0.0f, 0.0f}, word};
        // A frame not marked ok counts as silence.
        if (word == dataSilenceE || word != dataOkE) {
            MarkSilenceWord(frame.status);
        } else {
            float const a = scoresM[nonspeech1M] > scoresM[nonspeech2M] ? scoresM[nonspeech1M]
                                                                        : scoresM[nonspeech2M];
            frame.scores = SpDetScores{a, scoresM[speechClassM]};
        }
        windowM.push_back(frame);
    }

    bool silenceSeen = false;
    long double sumA = 0.0L;
    long double sumB = 0.0L;
    int const count = windowM.size();
    for (int i = 0; i < count; ++i) {
        Pending const& p = windowM[i];
        if (p.status == dataSilenceE) silenceSeen = true;
        sumA += p.scores.nonspeech;
        sumB += p.scores.speech;
    }
    // One silence frame overrides the scores: with window 10, silence at frame 20 makes frames 11
    // to 20 silence.
    if (silenceSeen) {
        MarkSilenceWord(windowStateM);
    } else {
        // Sums are compared, so the per-frame thresholds are scaled by the window length: with 10
        // frames and 0.5, the other side must lead by more than 5. A smaller or equal lead keeps
        // the state.
        long double const length = windowLenM;
        bool const speech = windowStateM == dataOkE;
        if (!speech && sumB > sumA + length * speechThresholdM)
            MarkSpeechWord(windowStateM);
        else if (speech && sumA > sumB + length * silenceThresholdM)
            MarkSilenceWord(windowStateM);
    }
    if (status) *status = windowStateM;
    windowM.pop_front();
    ++_curFrameM;
    return statusOkE;
}

// Lays the final decision on the caller's word, if there is one, and counts the frame as
// delivered. It takes the oldest undelivered frame, not necessarily the one just decided.
StatusCode SpDetBlockAvg::output(DataStatus* status, bool speech)
{
    if (status) {
        if (speech)
            MarkSpeechWord(*status);
        else
            MarkSilenceWord(*status);
    }
    ++curFrameM;
    return statusOkE;
}

StatusCode SpDetBlockAvg::read_frame(float* /*values*/, bool blocking, DataStatus* status)
{
    if (!openM) {
        KADO_SET_ERROR(errorInfoM, "SpDetBlockAvg: no segment open.", errorNotSupportedE);
        return statusErrE;
    }
    // Once speech has begun, the frames held back go out as speech, one per call, before any new
    // raw decision is made. With lead 2 and the first speech at frame 5, frames 3 and 4 become
    // speech too.
    if (inSpeechM && curFrameM < _curFrameM && !atEofM) return output(status, true);
    while (!atEofM) {
        DataStatus raw(dataInvalidE);
        int const rc = process_frame(nullptr, blocking, &raw);
        if (rc == statusEofE) {
            atEofM = true;
            break;
        }
        if (rc != statusOkE) return static_cast<StatusCode>(rc);
        bool const speech = raw == dataOkE;
        // process_frame has already moved its counter on, so the frame just decided is one less.
        int const frame = _curFrameM - 1;
        // The call-back gets the raw decision, before lead and lag are applied, so it can differ
        // from the status delivered for the same frame.
        if (engineCallbackM && !engineCallbackM->SpeechCallBack(
                                   frame, SpDetPositionG(frame, frameSizeM), speech ? 1 : 0)) {
            KADO_SET_ERROR(errorInfoM, "SpDetBlockAvg: error calling SpeechCallBack.",
                           errorGenericE);
            return statusErrE;
        }
        if (inSpeechM) {
            if (speech) {
                lagCountM = 0;
                return output(status, true);
            }
            // Silence after speech is still delivered as speech for lagM frames, and speech in
            // between restarts the count. With lag 3 and silence from frame 10, frames 10 to 12
            // are speech and 13 is the first silence.
            if (lagCountM < INT32_MAX) ++lagCountM;
            if (lagCountM <= lagM) return output(status, true);
            inSpeechM = false;
            leadCountM = 0;
            return output(status, false);
        }
        if (speech) {
            speechSeenM = true;
            inSpeechM = true;
            lagCountM = 0;
            return output(status, true);
        }
        // Counted no further than needed, so that long silences cannot
        // overflow it.
        if (leadCountM <= leadM && leadCountM < INT32_MAX) ++leadCountM;
        // Until speech is first seen, up to leadM frames are held back: with lead 2, frame 0 goes
        // out when frame 2 has been decided.
        if (speechSeenM || leadCountM > leadM) return output(status, false);
        // Held back: the lead may still turn this frame into speech.
    }
    // After the end of data the frames still held back go out one per call in the final state, and
    // then the end is reported. With lead 5 and two silent frames, both are delivered here as
    // silence.
    if (curFrameM >= _curFrameM) return statusEofE;
    return output(status, inSpeechM);
}

}  // namespace Kado
