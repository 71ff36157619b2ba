// The client's callbacks of the engine interface, recording every call and
// answering a scripted verdict; and a stand-in for the composition's frame
// period, for a call-back used without a composition.
#ifndef KADO_TESTS_SCRIPTED_CALLBACKS_H
#define KADO_TESTS_SCRIPTED_CALLBACKS_H

#include <vector>

#include "asr_engine_kado.h"
#include "callback_kado.h"

namespace kado_test {

class ScriptedCallbacks : public Kado::AsrEngine::Callbacks {
public:
    struct Call {
        int time;
        int value;  // volume, is-speech flag or sample count
        bool operator==(Call const& other) const
        {
            return time == other.time && value == other.value;
        }
    };

    explicit ScriptedCallbacks(bool accept = true) : accept_(accept) {}

    bool AudioCallBack(int time_ms, int volume) override
    {
        audio.push_back({time_ms, volume});
        return accept_;
    }
    bool SpeechCallBack(int time_ms, int is_speech) override
    {
        speech.push_back({time_ms, is_speech});
        return accept_;
    }
    bool SaveAudioCallBack(float* samples, int count, int is_speech) override
    {
        saved.push_back({samples ? 1 : 0, count});
        saved_speech.push_back(is_speech);
        return accept_;
    }

    void set_accept(bool accept) { accept_ = accept; }

    std::vector<Call> audio;
    std::vector<Call> speech;
    std::vector<Call> saved;  // (samples given, count)
    std::vector<int> saved_speech;

private:
    bool accept_;
};

class FixedFramePeriod : public Kado::CallBackEngineItf {
public:
    explicit FixedFramePeriod(int period_ms) : period_(period_ms) {}
    int get_frame_period() const override { return period_; }

private:
    int period_;
};

}  // namespace kado_test

#endif
