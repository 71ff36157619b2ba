// EnergySilenceTrace: buffers and side-output streams.
#include "energy_silence_trace.h"

namespace Kado {

EnergySilenceTrace::EnergySilenceTrace(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                                       FrontEndItf<float>* input_)
    : input(input_),
      speech_buffer(ParamSet(params, "speech_buffer", true)),
      tracks_buffer(ParamSet(params, "tracks_buffer", true)),
      energy_tracks(nullptr),
      filtered_audio(nullptr),
      filtered_audio_reader(nullptr)
{}

EnergySilenceTrace::~EnergySilenceTrace()
{
    delete energy_tracks;
    delete filtered_audio;
    delete filtered_audio_reader;
}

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
    filtered_audio_reader = new FrameBufferItf<float>(&speech_buffer);
    filtered_audio = new FuserAssistFe<float>(ParamSet(), this, filtered_audio_reader);
    return filtered_audio;
}

}  // namespace Kado
