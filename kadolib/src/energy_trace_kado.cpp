// EnergyTrace: buffers and the energy-track stream.
#include "energy_trace_kado.h"

namespace Kado {

EnergyTrace::EnergyTrace(ParamSet const& params, FrontEnd<float> const* /*owner*/,
                         FrontEndItf<float>* input_)
    : input(input_),
      speech_buffer(ParamSet(params, "speech_buffer", true)),
      tracks_buffer(ParamSet(params, "tracks_buffer", true)),
      energy_tracks(nullptr)
{}

EnergyTrace::~EnergyTrace() { delete energy_tracks; }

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
