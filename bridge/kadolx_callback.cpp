// The engine's call-backs: start of speech reported to the server, the
// three audio-time limits of an utterance (no speech after the prompt,
// recognition too long, spoke too soon), each reported to the recognising
// client as an engine error, at most one per utterance, and the speech
// audio handed to the audio controller's save file; all of it reaches the
// server through its side of the seam (kadolxServer).
#include <climits>

#include "kadolx_bridge.h"
#include "logfile.h"

namespace {

const int kSpokeTooSoonLimit = 1000;

void report(short code)
{
    if (kadolxServer) kadolxServer->Report_Engine_Error(code);
}

}  // namespace

namespace {

// A time-out of ms as it is kept: ms + 1, and 0 (none) for 0.
int keptTimeOut(int ms)
{
    if (ms == 0) return 0;
    return ms == INT_MAX ? INT_MAX : ms + 1;
}

}  // namespace

int CallBack::setNoSpeechTimeOut(int ms)
{
    noSpeechTimeOutM = keptTimeOut(ms);
    return 1;
}

int CallBack::setRecognitionTimeOut(int ms)
{
    recognitionTimeOutM = keptTimeOut(ms);
    return 1;
}

bool CallBack::spokeTooSoonValid(int ms)
{
    return static_cast<unsigned>(ms) <= static_cast<unsigned>(kSpokeTooSoonLimit);
}

int CallBack::spokeTooSoonLimit(int ms)
{
    if (spokeTooSoonValid(ms)) return ms;
    bridgeLog(LOG_AUD, 1, "AudioSetSource: invalid Spoke_Too_Soon is %d (disabled)\n", 0);
    return 0;
}

int CallBack::setSpokeTooSoon(int ms)
{
    spokeTooSoonM = spokeTooSoonLimit(ms);
    return spokeTooSoonValid(ms) ? 1 : 0;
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
            if (kadolxServer) kadolxServer->Speech_Started(static_cast<unsigned>(time_ms));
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

// The speech audio the engine hands back goes into the audio controller's
// save file, which the server keeps.
bool CallBack::SaveAudioCallBack(float* samples, int count, int is_speech)
{
    if (kadolxServer) kadolxServer->Save_Audio(samples, count, is_speech);
    return true;
}
