// The road of one utterance through the bridge: the microphone goes on,
// every packet of 16-bit samples is added to the engine and the engine run
// at once, partial and final results go to the result message, the
// microphone goes off and the end of the utterance is reported.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kadolx_bridge.h"
#include "logfile.h"

namespace {

const Kado::KadoLx_RunOption kRunUntilIdle = Kado::runUntilIdleE;
// The option with which the bridge closes the current segment.
const Kado::KadoLx_StopOption kStopSegment = static_cast<Kado::KadoLx_StopOption>(2);

// Whether total lies inside the prompt window (start, end]; a negative
// bound is no bound, and with both negative there is no window.
bool insidePromptWindow(const KadoLxBridgeState& s)
{
    if (s.promptStartM < 0 && s.promptEndM < 0) return false;
    if (s.promptStartM >= 0 && s.totalSamplesM <= s.promptStartM) return false;
    if (s.promptEndM >= 0 && s.totalSamplesM > s.promptEndM) return false;
    return true;
}

}  // namespace

// The speech state of another client's running utterance stays.
int KadoLxEngineWrapper::Set_NewUtterance(const char*)
{
    if (bridgeSettingsLive(*state_, bridgeRequestingClient())) state_->callbackM->resetUtterance();
    return 1;
}

void KadoLxEngineWrapper::Start_Decode() {}

bool KadoLxEngineWrapper::Mic_On()
{
    KadoLxBridgeState& s = *state_;
    // A refused microphone starts no utterance: the bridge is not left
    // recording, which would keep what clients set from taking effect and
    // a departed client's prompt window in place.
    auto refused = [&s]() {
        s.is_recording = 0;
        return false;
    };
    try {
        std::vector<double>().swap(s.packetTimesM);
        std::vector<double>().swap(s.packetSamplesM);
        s.micOnTimeM = bridgeWallMs();
        bridgeLog(LOG_ENG, 1, " Mic_On() Time Stamp = %f\n", s.micOnTimeM);
        if (!s.engineM) return false;
        s.engineM->addAudio(nullptr, 0, false);
        s.engineM->stop(kStopSegment);
        // What follows is asked of and given to the composition the
        // utterance is searched in.
        bridgeActivateClientGrammars(s, bridgeRequestingClient());
        s.utteranceLanguageM = s.activeLanguageM;
        s.is_recording = 1;
        s.totalSamplesM = 0;
        s.heldByteM = false;
        s.promptPlayingM = false;
        s.stackBindCountM = 0;
        s.cpuUtilM = 0;
        s.speechStartTimeM = 0;
        s.endSpeechTimeM = 0;
        s.firmupTimeM = 0;
        s.callbackM->resetUtterance();
        s.samplesPerMsM = 0;
        bridgeSamplesPerMs(s);
        // The active composition's sample format decides how packets are
        // handed over; one the bridge cannot feed refuses the microphone.
        const std::string format = bridgeAudioFormat(s);
        if (!bridgeFeedsAudioFormat(format)) {
            bridgeLog(LOG_ENG, 1, "Mic_On: audio format %s is not fed\n", format.c_str());
            return refused();
        }
        s.floatAudioM = format == "float";

        if (s.enabledHandlesM.size() == 1) {
            auto text = s.textVocabularyM.find(s.enabledHandlesM.front());
            s.partialResultsM = text != s.textVocabularyM.end() && text->second;
        } else {
            s.partialResultsM = false;
            for (int handle : s.enabledHandlesM) {
                auto text = s.textVocabularyM.find(handle);
                if (text != s.textVocabularyM.end() && text->second) return refused();
            }
        }
        // The utterance runs with its client's settings.
        if (!bridgeUseClientSettings(s, bridgeRequestingClient())) return refused();
        Kado::ParamSet params;
        params.insert("custom.compute-incomplete-path", s.partialResultsM ? "true" : "false", "");
        return s.engineM->setParam(params) || refused();
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Mic_On: unexpected failure\n");
        return refused();
    }
}

bool KadoLxEngineWrapper::load_pcm(const void* data, int bytes, int prompt_not_playing)
{
    KadoLxBridgeState& s = *state_;
    try {
        if (!s.engineM || bytes < 0 || (bytes > 0 && !data)) return false;
        // 16-bit samples: a byte held from the last packet begins this
        // packet's first sample, and an odd last byte is held for the next.
        const unsigned char* in = static_cast<const unsigned char*>(data);
        const int held = s.heldByteM ? 1 : 0;
        const int samples = static_cast<int>((static_cast<long long>(bytes) + held) / 2);
        s.totalSamplesM += samples;
        const double now = bridgeWallMs();
        s.packetSamplesM.push_back(static_cast<double>(s.totalSamplesM));
        s.packetTimesM.push_back(now);
        bridgeLog(LOG_ENG, 2, " total audio = %d: RT=%f RT-micon=%f\n", s.totalSamplesM, now,
                  now - s.micOnTimeM);

        bool prompt = prompt_not_playing == 0 || s.promptPlayingM || insidePromptWindow(s);
        if (prompt) {
            int end = s.totalSamplesM / bridgeSamplesPerMs(s);
            if (end > s.callbackM->promptEndTimeM) s.callbackM->promptEndTimeM = end;
        }
        bridgeLog(LOG_ENG, 2, " promptNotPlaying = %d, promptPlaying = %d\n", prompt_not_playing,
                  prompt ? 1 : 0);
        // A packet that completes no sample adds nothing: no samples would
        // end the utterance's audio.
        if (samples == 0) {
            if (bytes == 1) {
                s.heldByteM = true;
                s.heldByteValueM = in[0];
            }
            return true;
        }
        void* fed = const_cast<void*>(data);
        if (held) {
            if (s.joinedSamplesM.size() < static_cast<size_t>(samples))
                s.joinedSamplesM.resize(static_cast<size_t>(samples));
            unsigned char first[2] = {s.heldByteValueM, in[0]};
            std::memcpy(&s.joinedSamplesM[0], first, sizeof(first));
            if (samples > 1)
                std::memcpy(&s.joinedSamplesM[1], in + 1, 2 * static_cast<size_t>(samples - 1));
            fed = s.joinedSamplesM.data();
        }
        s.heldByteM = (bytes + held) % 2 != 0;
        if (s.heldByteM) s.heldByteValueM = in[bytes - 1];
        if (s.floatAudioM) {
            // Floats on the 16-bit scale, as the connector makes of 16-bit
            // samples itself.
            if (s.floatSamplesM.size() < static_cast<size_t>(samples))
                s.floatSamplesM.resize(static_cast<size_t>(samples));
            const unsigned char* from = static_cast<const unsigned char*>(fed);
            for (int k = 0; k < samples; ++k) {
                int16_t sample;
                std::memcpy(&sample, from + 2 * k, sizeof(sample));
                s.floatSamplesM[static_cast<size_t>(k)] = static_cast<float>(sample);
            }
            fed = s.floatSamplesM.data();
        }
        if (!s.engineM->addAudio(fed, samples, prompt)) return false;
        bridgeSegmentOpened(s);
        return Run() != -1;
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "load_pcm: unexpected failure\n");
        return false;
    }
}

int KadoLxEngineWrapper::Run()
{
    KadoLxBridgeState& s = *state_;
    try {
        if (!s.engineM) return -1;
        int status = s.engineM->run(kRunUntilIdle);
        bool final = false;
        if (status == -1)
            final = true;
        else if (status == 0) {
            if (!s.partialResultsM) return 0;
        } else {
            return -1;
        }
        Kado::BasicSearchResult<float> result;
        if (!s.engineM->get_result(result, s.nbestM)) return -1;
        if (final || result.get_hyp_count() > 0) send_results_message(result, s);
        if (!final) return 0;
        if (!s.engineM->stop(kStopSegment)) return -1;
        bridgeSegmentClosed(s);
        return 1;
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Run: unexpected failure\n");
        return -1;
    }
}

void KadoLxEngineWrapper::Mic_Off()
{
    KadoLxBridgeState& s = *state_;
    s.promptStartM = -1;
    s.promptEndM = -1;
    s.is_recording = 0;
    s.segmentPendingM = false;
    std::vector<char>().swap(s.utteranceStateM);
    try {
        if (!s.engineM) return;
        s.engineM->addAudio(nullptr, 0, false);
        int status = s.engineM->run(kRunUntilIdle);
        if (status != -1) {
            s.engineM->stop(kStopSegment);
            return;
        }
        Kado::BasicSearchResult<float> result;
        if (!s.engineM->get_result(result, s.nbestM)) return;
        if (!s.engineM->stop(kStopSegment)) return;
        send_results_message(result, s);
    } catch (...) {
        bridgeLog(LOG_ENG, 1, "Mic_Off: unexpected failure\n");
    }
}

void KadoLxEngineWrapper::Send_EOUZ()
{
    if (kadolxServer) kadolxServer->Utterance_Completed();
    bridgeLog(LOG_ENG, 1, "    Send EOUZ\n");
}
