// A small composition of real modules, assembled as the composer does: one
// task "front" holding the PCM connector "pcm" (16-bit linear audio, frames
// of frame_shift samples), a "change_dim" module cutting the samples into
// frames of output_dim values, and a "frame_buffer_float" module, the task's
// producer: circular (64 frames; for a graph whose buffer nobody reads
// behind it) or growable.  Until audio arrives the task waits on the
// connector.
#ifndef KADO_TESTS_AUDIO_GRAPH_H
#define KADO_TESTS_AUDIO_GRAPH_H

#include <stdexcept>
#include <string>

#include "composer_kado.h"
#include "engine_composition_kado.h"
#include "param_set_kado.h"
#include "pcm_connector2_kado.h"
#include "task_kado.h"

namespace kado_test {

struct AudioGraph {
    Kado::Task* task = nullptr;
    Kado::PcmConnector2* pcm = nullptr;
    Kado::CtrlBase* change_dim = nullptr;
    Kado::CtrlBase* buffer = nullptr;
};

// Builds the graph into composition; throws std::runtime_error with the
// composer's message when a module cannot be built.
inline AudioGraph BuildAudioGraph(Kado::EngineComposition& composition, Kado::ParamSet& shared,
                                  int frame_shift, int output_dim, bool circular = true)
{
    AudioGraph graph;
    graph.task = new Kado::Task("front");
    composition.add_task(graph.task);
    composition.get_scheduler().registerTask(graph.task);

    Kado::ParamSet pcm_params;
    pcm_params.insert("audio_format", "short_linear");
    pcm_params.insert("frame_shift", frame_shift);
    pcm_params.insert("buffer.size", 64);
    graph.pcm = new Kado::PcmConnector2(pcm_params, graph.task);
    composition.get_controls().append("pcm", graph.pcm);
    composition.set_pcm_connector(graph.pcm);
    shared.insert("pcm_connector.output.primary.itf", "Kado::FrontEndItf<float>*",
                  static_cast<Kado::FrontEndItf<float>*>(graph.pcm));

    Kado::Composer composer;
    auto build = [&](std::string const& name, Kado::ParamSet const& params) {
        Kado::FrontEnd<float>* type = nullptr;
        Kado::CtrlBase* module = composer.create_component(params, name, shared, type, composition);
        if (type) composition.add_module_type(type);
        if (!module) throw std::runtime_error(composer.get_error_info().get_message());
        composition.get_controls().append(name, module);
        return module;
    };

    Kado::ParamSet dim_params;
    dim_params.insert("input.1.source", "pcm_connector");
    dim_params.insert("output_dim", output_dim);
    graph.change_dim = build("change_dim", dim_params);

    Kado::ParamSet buffer_params;
    buffer_params.insert("type", "frame_buffer_float");
    buffer_params.insert("input.1.source", "change_dim");
    buffer_params.insert("dimension", output_dim);
    if (circular) {
        buffer_params.insert("circular", true);
        buffer_params.insert("size", 64);
    }
    graph.buffer = build("buffer", buffer_params);
    graph.task->addProducerComponent(graph.buffer, "buffer");
    return graph;
}

}  // namespace kado_test

#endif
