// The engine's call-backs: start of speech reported to the server, the
// three audio-time limits of an utterance (no speech after the prompt,
// recognition too long, spoke too soon), each reported to the recognising
// client as an engine error, at most one per utterance, and the speech
// audio written into the audio controller's save file.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kadolx_bridge.h"
#include "logfile.h"
#include "pap_direct.h"
#include "spchqdpi.h"
#include "wsi.h"
#include "wsi_direct.h"

namespace {

const int kSpokeTooSoonLimit = 1000;

void report(short code) { spch_report_engine_error(wsi_current.current_slot, code, 1, 1); }

}  // namespace

int CallBack::setNoSpeechTimeOut(int ms)
{
    noSpeechTimeOutM = ms == INT_MAX ? INT_MAX : ms + 1;
    return 1;
}

int CallBack::setRecognitionTimeOut(int ms)
{
    recognitionTimeOutM = ms == INT_MAX ? INT_MAX : ms + 1;
    return 1;
}

int CallBack::setSpokeTooSoon(int ms)
{
    if (static_cast<unsigned>(ms) <= static_cast<unsigned>(kSpokeTooSoonLimit)) {
        spokeTooSoonM = ms;
        return 1;
    }
    spokeTooSoonM = 0;
    bridgeLog(LOG_AUD, 1, "AudioSetSource: invalid Spoke_Too_Soon is %d (disabled)\n",
              spokeTooSoonM);
    return 0;
}

void CallBack::resetUtterance()
{
    promptEndTimeM = 0;
    lastAudioTimeM = -1;
    speechStartM = -1;
    inSpeechM = false;
    speechSeenM = false;
    timeOutReportedM = false;
}

bool CallBack::SpeechCallBack(int time_ms, int is_speech)
{
    if (time_ms == 0) inSpeechM = false;
    if (is_speech) {
        inSpeechM = true;
        speechSeenM = true;
        if (speechStartM == -1) {
            speechStartM = time_ms;
            bridgeLog(LOG_ENG, 2, "SpeechCallBack: Start of Speech at time=%d\n", time_ms);
            bridgeLog(LOG_API, 2, "    %-24s %d\n", "SpeechCallBack: Start of speech:", time_ms);
            WSI_Dir.Speech_State(SM_STATE_SPEECH, static_cast<unsigned>(time_ms));
            double now = bridgeWallMs();
            bridgeLog(LOG_RECO, 1, "start_time=%.0f\n", now);
            if (kadolxEngineWrapper) BridgeState(*kadolxEngineWrapper).speechStartTimeM = now;
        }
        if (!timeOutReportedM && time_ms < spokeTooSoonM) {
            report(SM_ENGINE_ERROR_SPOKE_TOO_SOON);
            timeOutReportedM = true;
        }
        return true;
    }
    // The limit is compared in 64 bits: a limit near INT_MAX plus a prompt
    // end must not wrap round to a time already passed.
    if (!timeOutReportedM && !inSpeechM && noSpeechTimeOutM > 0 &&
        static_cast<long long>(time_ms) >=
            static_cast<long long>(noSpeechTimeOutM) + promptEndTimeM) {
        report(SM_ENGINE_ERROR_NO_SPEECH);
        timeOutReportedM = true;
    }
    return true;
}

bool CallBack::AudioCallBack(int time_ms, int)
{
    lastAudioTimeM = time_ms;
    if (!timeOutReportedM && speechSeenM && recognitionTimeOutM > 0 &&
        static_cast<long long>(time_ms) >
            static_cast<long long>(recognitionTimeOutM) + speechStartM) {
        report(SM_ENGINE_ERROR_TOO_LONG);
        timeOutReportedM = true;
    }
    return true;
}

namespace {

// Samples on the 16-bit scale as 16-bit integers: truncated toward zero,
// then held within the 16-bit range (NaN as 0).
int16_t toSample(float value)
{
    if (!(value == value)) return 0;
    if (value >= 32767.0f) return INT16_MAX;
    if (value <= -32768.0f) return INT16_MIN;
    return static_cast<int16_t>(value);
}

int32_t addCapped(int32_t position, int64_t advance)
{
    return static_cast<int32_t>(
        std::min<int64_t>(position + advance, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The speech audio the engine hands back goes into the audio controller's
// save file: a label record marks every change between speech and silence,
// and only speech is written (in the save format, through the controller's
// staging of whole compression blocks).
bool CallBack::SaveAudioCallBack(float* samples, int count, int is_speech)
{
    if (!PAP_Dir) return true;
    PapState& s = pap_state(*PAP_Dir);
    if (s.save_fd < 0) return true;
    if (count < 0) count = 0;
    const int64_t len = 2LL * count;
    const int flag = is_speech ? 1 : 0;
    const bool keep_silence = s.mode == 0 || s.options != 0;
    const int64_t advance = (!flag && keep_silence) ? 0 : len;

    if (!s.last_label || s.last_label->speech != flag) {
        PAP_Label* label = s.pool.Take();
        if (label) {
            label->linear = s.linear_bytes;
            label->stored = PapStoredPosition(s, s.linear_bytes);
            label->counted = s.counted_bytes;
            label->speech = flag;
            label->next = nullptr;
            if (s.last_label)
                s.last_label->next = label;
            else
                s.head_label = label;
            s.last_label = label;
        }
        s.in_speech = flag;
    }
    s.counted_bytes = addCapped(s.counted_bytes, advance);
    if (!flag || s.save_failed) return true;

    if (s.samples_saved == 0) {
        s.linear_bytes = 0;
        s.stored_bytes = 0;
        s.adpcm_fill = 0;
    }
    s.samples_saved = addCapped(s.samples_saved, count);
    s.linear_bytes = addCapped(s.linear_bytes, len);

    // In pieces through a buffer of our own: nothing is allocated per call.
    const int kPiece = 2048;
    int16_t piece[kPiece];
    for (int done = 0; done < count;) {
        int n = std::min(kPiece, count - done);
        if (samples) {
            for (int k = 0; k < n; ++k)
                piece[k] = toSample(samples[done + k]);
        } else {
            std::memset(piece, 0, sizeof(int16_t) * static_cast<size_t>(n));
        }
        if (!PapSaveAudio(s, reinterpret_cast<const char*>(piece), 2 * n)) break;
        done += n;
    }
    return true;
}
