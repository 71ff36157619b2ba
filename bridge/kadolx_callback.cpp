// The engine's call-backs: start of speech reported to the server, and the
// three audio-time limits of an utterance (no speech after the prompt,
// recognition too long, spoke too soon), each reported to the recognising
// client as an engine error, at most one per utterance.
#include <climits>

#include "kadolx_bridge.h"
#include "logfile.h"
#include "spchqdpi.h"
#include "wsi.h"
#include "wsi_direct.h"

namespace {

const short kNoSpeechEvent = 21;
const short kRecognitionTooLongEvent = 22;
const short kSpokeTooSoonEvent = 23;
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
            WSI_Dir.Speech_State(13, static_cast<unsigned>(time_ms));
            double now = bridgeWallMs();
            bridgeLog(LOG_RECO, 1, "start_time=%.0f\n", now);
            if (kadolxEngineWrapper) BridgeState(*kadolxEngineWrapper).speechStartTimeM = now;
        }
        if (!timeOutReportedM && time_ms < spokeTooSoonM) {
            report(kSpokeTooSoonEvent);
            timeOutReportedM = true;
        }
        return true;
    }
    // The limit is compared in 64 bits: a limit near INT_MAX plus a prompt
    // end must not wrap round to a time already passed.
    if (!timeOutReportedM && !inSpeechM && noSpeechTimeOutM > 0 &&
        static_cast<long long>(time_ms) >=
            static_cast<long long>(noSpeechTimeOutM) + promptEndTimeM) {
        report(kNoSpeechEvent);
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
        report(kRecognitionTooLongEvent);
        timeOutReportedM = true;
    }
    return true;
}

// The audio module opens no save file while the engine reports no
// end-pointed audio interface, so there is nothing to write here yet: the
// call changes nothing and lets processing go on.
bool CallBack::SaveAudioCallBack(float*, int, int) { return true; }
