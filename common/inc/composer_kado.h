// Composer: builds the processing modules of a language's composition, one
// component at a time.
//
// create_component builds the module that a module parameter set describes.
// Wiring is by name only: every output of every module is a typed pointer
// entry of the shared parameter set, under the module's name, ".output.", the
// output's name ("primary", "secondary", "tertiary", "quaternary") and ".itf".
// A module names its inputs by "input.N.source" (the module) and
// "input.N.name" (the output, "primary" unless the type says otherwise), N
// from 1 to 5, so a module must be listed after the modules it reads from.
//
// The type of a module is its "type" entry, or its name when it has none;
// create_component looks it up in a table of component types, each row a
// type name and the function that builds it.  The types made through the
// FrontEnd<float> registry are made by the registered name in "type",
// default "pipeline"; such a module whose type came from its name is
// therefore always a pipeline.
#ifndef KADO_COMPOSER_KADO_H
#define KADO_COMPOSER_KADO_H

#include <string>
#include <vector>

#include "engine_composition_kado.h"
#include "error_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

class Composer {
public:
    Composer() {}
    ~Composer() {}

    Composer(Composer const&) = delete;
    Composer& operator=(Composer const&) = delete;

    // Builds composition from its description params: the shared acoustic
    // model and fMLLR matrix, the tasks with their connectors and modules,
    // the search and endpointed-audio interfaces and the parameter
    // translation tables.  Module outputs and producer semaphores are
    // published in shared; api_names maps the API parameter names to their
    // values.  params receives the pointer entries every module finds
    // through its wildcards.  false with the reason in the error record,
    // composition then partly built (it owns what was made); what a registry
    // or an allocation throws is caught and taken as that reason.
    bool compose(EngineComposition& composition, ParamSet& params, ParamSet& shared,
                 ParamSet& api_names);
    // The acoustic model and the fMLLR matrix of composition.
    bool create_shared_resources(ParamSet& params, EngineComposition& composition);

    // Builds the module module_name described by module_params, publishes
    // its outputs in shared and returns its control part, which the caller
    // owns; null when no module was built, the reason in the error record
    // (no reason for "pcm_connector", which the composer builds as a
    // connector, and for a registry module type that makes no control).
    //
    // module_type (null on entry) receives the float front-end module type
    // made through the registry; the caller owns it, also when the result is
    // null.  Module types of other products are handed to composition, which
    // keeps them beyond the controls made from them.
    //
    // The registries' std::invalid_argument for an unregistered name is not
    // caught.
    CtrlBase* create_component(ParamSet const& module_params, std::string const& module_name,
                               ParamSet& shared, FrontEnd<float>*& module_type,
                               EngineComposition& composition);

    // The component types of create_component's table, in its order.
    static std::vector<std::string> component_types();
    // What a builder of the table works with (defined with the builders).
    struct Component;

    ErrorInfo& get_error_info() { return errorInfoM; }

private:
    bool compose_graph(EngineComposition& composition, ParamSet& params, ParamSet& shared,
                       ParamSet& api_names);
    bool compose_task(EngineComposition& composition, std::string const& task_name,
                      ParamSet& params, ParamSet& shared);
    // The interface key.source / key.name published in shared with
    // type_text, logged with log_format; null with an empty source, false
    // when it is not published.
    bool find_logical(ParamSet const& params, ParamSet const& shared, char const* key,
                      char const* type_text, char const* log_format, void*& found);

    // Input n of a module: the pointer entry of shared under the key made of
    // "input.<n>.source", ".output.", "input.<n>.name" (default
    // default_name) and ".itf", of type type_text; logged at DEBUG with
    // log_format.  A required input not found records "Unable to find  %s"
    // and answers false.
    bool find_input(ParamSet const& params, ParamSet const& shared, int n, char const* type_text,
                    char const* default_name, char const* log_format, bool required, void*& input);
    // Publishes pointer under module_name + ".output." + output + ".itf".
    static void publish(ParamSet& shared, std::string const& module_name, char const* output,
                        char const* type_text, void const* pointer);
    // Publishes module as the primary float stream and hands it out.
    static CtrlBase* publish_float_module(ParamSet& shared, std::string const& module_name,
                                          FrontEndCtrl<float>* module);
    // Records message, formatted with the module's error, and answers null.
    CtrlBase* refuse_module(char const* format, ErrorInfo const& module_error);

    ErrorInfo errorInfoM;
};

}  // namespace Kado

#endif
