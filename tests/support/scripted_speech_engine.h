// The scripted engine as a speech detector that saves audio: it reports an
// end-pointed audio interface, answers its sample rate, and hands every
// packet it is given back through the save call-back, as speech or silence
// by a schedule of the utterance's audio (milliseconds from the start of
// the utterance, which a stop of the engine starts afresh); each run of
// speech or silence is told to the speech call-back at its start.
//
// The schedule's text: "START-END,START-END..." in milliseconds, or empty
// for an utterance without speech.
#ifndef KADO_TESTS_SCRIPTED_SPEECH_ENGINE_H
#define KADO_TESTS_SCRIPTED_SPEECH_ENGINE_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "scripted_asr_engine.h"

namespace kado_test {

class ScriptedSpeechEngine : public ScriptedAsrEngine {
public:
    ScriptedSpeechEngine(Kado::AsrEngine::Callbacks* callbacks, const std::string& schedule,
                         int rate)
        : ScriptedAsrEngine(callbacks), rate_(rate > 0 ? rate : 16000)
    {
        answers["sample-rate"] = std::to_string(rate_);
        answers["milliseconds-per-frame"] = "10";
        pointerAnswers["endpointed-audio-interface"] = {"FrontEndItf<float>*", this};
        const char* at = schedule.c_str();
        while (*at) {
            char* end = nullptr;
            long from = std::strtol(at, &end, 10);
            if (end == at || *end != '-') break;
            long to = std::strtol(end + 1, &end, 10);
            segments_.push_back({from * rate_ / 1000, to * rate_ / 1000});
            at = *end == ',' ? end + 1 : end;
            if (*end != ',') break;
        }
    }

    bool addAudio(void* data, int count, bool prompt) override
    {
        if (!data || count <= 0) return ScriptedAsrEngine::addAudio(data, count, prompt);
        const int16_t* in = static_cast<const int16_t*>(data);
        values_.assign(in, in + count);
        // Runs of one kind, each handed back in one call.
        int start = 0;
        while (start < count) {
            bool speech = inSpeech(position_ + start);
            int end = start + 1;
            while (end < count && inSpeech(position_ + end) == speech)
                ++end;
            callbacks->SpeechCallBack(static_cast<int>((position_ + start) * 1000 / rate_),
                                      speech ? 1 : 0);
            callbacks->SaveAudioCallBack(values_.data() + start, end - start, speech ? 1 : 0);
            start = end;
        }
        position_ += count;
        return addAudioResult;
    }
    bool stop(Kado::KadoLx_StopOption option) override
    {
        position_ = 0;
        return ScriptedAsrEngine::stop(option);
    }

private:
    bool inSpeech(long sample) const
    {
        for (const auto& segment : segments_)
            if (sample >= segment.first && sample < segment.second) return true;
        return false;
    }

    int rate_;
    long position_ = 0;
    std::vector<std::pair<long, long>> segments_;
    std::vector<float> values_;
};

}  // namespace kado_test

#endif
