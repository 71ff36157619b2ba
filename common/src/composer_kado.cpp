/*
 * Turns a parameter set into a connected graph of tasks, connectors and processing modules held by
 * an EngineComposition. compose() guards compose_graph(), which first sets up the acoustic model
 * and the fMLLR matrix, then lets compose_task() build the connectors and modules of one task
 * after another. Modules meet through the shared set: a builder publishes its outputs there under
 * text keys, and later builders look their inputs up under the same keys, so a source has to be
 * built before its readers. create_component() chooses the builder from the table kComponentsC by
 * the type text. A refusal is recorded in the composer's error info and travels up as null or
 * false.
 */
#include "composer_kado.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "acmodel_velt_kado.h"
#include "align_ctrl_kado.h"
#include "binary_io_kado.h"
#include "block_adaptive_mnr2.h"
#include "energy_silence_trace.h"
#include "energy_trace_kado.h"
#include "fe_change_dim_kado.h"
#include "fe_fmmi_impl_kado.h"
#include "fe_fuser_assist_fe_impl_kado.h"
#include "fe_fuser_assist_impl_kado.h"
#include "fe_fuser_kado.h"
#include "fe_merger_kado.h"
#include "fmllr_ctrl_kado.h"
#include "frame_buffer_fe_kado.h"
#include "logger_kado.h"
#include "multi_televit_kado.h"
#include "object_factory_kado.h"
#include "obs_model_itf_kado.h"
#include "obsmodel_rlabelbq_kado.h"
#include "om_gmm_diag_expmodel_kado.h"
#include "printf_kado.h"
#include "search_wrap_kado.h"
#include "spdet.h"
#include "spdet_block_avg.h"
#include "spdet_filter_impl_kado.h"
#include "spdet_mnr_filter_impl_kado.h"
#include "stack_decoder.h"
#include "string_util_kado.h"
#include "task_connector_kado.h"
#include "types_kado.h"

namespace Kado {

namespace {

// These type texts accompany a pointer both when it is inserted into a set and when it is looked
// up. The pointer itself passes through void*, so the compiler cannot check the pairing: the text,
// the cast before publishing and the cast after the lookup must all name the same interface.
char const kFloatStreamC[] = "Kado::FrontEndItf<float>*";
char const kShortStreamC[] = "Kado::FrontEndItf<short>*";
char const kIntStreamC[] = "Kado::FrontEndItf<int>*";
char const kObsModelC[] = "Kado::ObsModelItf<float>*";

// Both input formats take two strings, the source module and then the output name, in the order
// find_input() streams them.
char const kInputLogC[] = "Input module: %s interface %s";
char const kGateInputLogC[] = "Primary Input module: %s interface %s";
char const kSemaphoreC[] = "Kado::Semaphore*";
char const kSearchC[] = "Kado::SearchCtrl<float>*";
char const kAlignC[] = "Kado::AlignCtrl*";
char const kAcModelC[] = "Kado::AcModelItf<float>*";

// The names of a '+' list.
KadoLx::vector<std::string> SplitList(std::string const& text)
{
    KadoLx::vector<std::string> names;
    // An empty result means different things to the callers: compose_graph() refuses an empty task
    // list, while an empty list of connectors, producers or modules just skips its loop or matches
    // no name.
    SplitStringBySpacesG(text, names, '+');
    return names;
}

// Compares whole names, case included: "spdet" is not found in a list that holds just
// "spdet_filter".
bool Contains(KadoLx::vector<std::string> const& names, std::string const& name)
{
    for (std::string const& n : names) {
        if (n == name) return true;
    }
    return false;
}

// Copies the entries of params' view under section into preset.
void CopySection(ParamSet const& params, char const* section, ParamSet& preset)
{
    ParamSet view(params, section, false);
    preset.insert(view, std::string());
}

}  // namespace

// Runs before the first task is composed, because module builders read the pointers it inserts
// into params. Returns false with the error recorded when the model refuses its parameters; in
// that case neither the model nor a matrix reaches the composition.
bool Composer::create_shared_resources(ParamSet& params, EngineComposition& composition)
{
    // The values the model takes for the parameters the package and
    // parameter file do not give: a client's change of one goes back to them.
    ParamDefaultRecorder defaults;
    // The recorder above has to exist before this constructor runs, since its defaults are read
    // back once the model is built. Until the release below, the unique_ptr deletes the model on
    // an early return.
    std::unique_ptr<AcModelVelt> model(new AcModelVelt(params));
    if (model->get_error_info().is_error()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Failed to initialize trans prob model: %s")
                           << model->get_error_info().get_message(),
                       errorGenericE);
        return false;
    }
    // The cast to AcModelItf<float>* matters because acoustic_model() casts the stored void* back
    // to exactly that type; storing the AcModelVelt address instead could give a wrong pointer if
    // the interface is not at the start of the object.
    params.insert("*.acmodelitf", kAcModelC, static_cast<AcModelItf<float>*>(model.get()));
    composition.add_acoustic_model_defaults(defaults.get_defaults());
    composition.set_acoustic_model(model.release());
    Matrix<float>* matrix = new Matrix<float>();
    composition.set_fmllr_matrix(matrix);
    // Both entries hold the same matrix pointer, so what is written through one of them is what
    // the other one reads. Giving each its own matrix would cut that link.
    params.insert("*.fmllr_mul.matrix_pointer", "Kado::Matrix<float>*", matrix);
    params.insert("*.fmllr_ctrl.matrix_pointer", "Kado::Matrix<float>*", matrix);
    return true;
}

// Keeps exceptions from leaving the composer: each one becomes an error message and a false
// return. What had been added to the composition before the failure is not taken out here, so
// after false the caller holds a partly filled composition.
bool Composer::compose(EngineComposition& composition, ParamSet& params, ParamSet& shared,
                       ParamSet& api_names)
{
    try {
        return compose_graph(composition, params, shared, api_names);
    } catch (std::bad_alloc const&) {
        // This handler stands first because std::bad_alloc derives from std::exception and would
        // otherwise be taken by the next one. It uses a fixed text instead of e.what().
        KADO_SET_ERROR(errorInfoM, "Composer::compose(): out of memory", errorGenericE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, e.what(), errorGenericE);
    } catch (...) {
        KADO_SET_ERROR(errorInfoM, "Composer::compose(): unknown exception", errorGenericE);
    }
    return false;
}

// The steps depend on each other: the callback and the shared resources go into params before the
// tasks read them, and the logical search and audio outputs can be resolved only after the tasks
// have published them. The first failing step, except an unknown translation name, ends the
// composition with false.
bool Composer::compose_graph(EngineComposition& composition, ParamSet& params, ParamSet& shared,
                             ParamSet& api_names)
{
    CallBack* call_back = &composition.get_call_back();
    // The callback is stored under two keys, one with the "*." prefix and one plain. Both must
    // carry the same pointer and type text.
    params.insert("*.engine_callback", "Kado::CallBack*", call_back);
    params.insert("engine_callback", "Kado::CallBack*", call_back);

    // A missing language and an empty one are treated alike, since the default is the empty
    // string; both are refused before the model is created.
    std::string const language = params.find_string("language", std::string());
    if (language.empty()) {
        KADO_SET_ERROR(errorInfoM, "No language specified for composition.", errorGenericE);
        return false;
    }
    composition.set_language(language);
    // Called after the callback entries are in params and before create_shared_resources() adds
    // the model and matrix pointers.
    composition.set_configuration(params);
    if (!create_shared_resources(params, composition)) return false;

    // The list order is the build order. With tasks "a+b", everything task a publishes is in
    // shared when b is composed, but a cannot take an input from b.
    KadoLx::vector<std::string> const tasks = SplitList(params.find_string("tasks", std::string()));
    if (tasks.empty()) {
        KADO_SET_ERROR(errorInfoM, "No tasks specified", errorGenericE);
        return false;
    }
    for (std::string const& task : tasks) {
        if (!compose_task(composition, task, params, shared)) return false;
    }

    void* found = nullptr;
    // A search that is not configured is no error: find_logical() then succeeds with a null
    // pointer, and null is what the composition is given. A configured search that was not
    // published ends the composition.
    if (!find_logical(params, shared, "composition.search", kSearchC,
                      "Logical search module: %s interface %s", found))
        return false;
    // Valid because the search builders publish their output as SearchCtrl<float>* under kSearchC.
    composition.set_search(static_cast<SearchCtrl<float>*>(found));
    // Follows the same rule as the search: no source gives null, a source that cannot be found
    // gives false.
    if (!find_logical(params, shared, "composition.endpointed_audio", kFloatStreamC,
                      "Logical endpointed audio module: %s interface %s", found))
        return false;
    composition.set_endpointed_audio(static_cast<FrontEndItf<float>*>(found));

    // Without these parameters the composition gets 15 as its frame period and 8000 as its sample
    // rate.
    composition.set_frame_period(params.find_int("frame_size", 15));
    composition.set_sample_rate(params.find_int("sample_rate", 8000));

    ParamSet translate(params, "params_translate", false);
    for (ParamIter it(translate); it; ++it) {
        // api_names maps a parameter name to the number of its KadoLxParamName. The default of -1
        // marks a name that is not in the set, so valid numbers have to be zero or greater.
        int const value = api_names.find_int(it.get_name(), -1);
        if (value < 0) {
            // Reported, not fatal: the composition goes on without it.
            ErrorInfo unknown;
            // Written to a local ErrorInfo, so errorInfoM stays as it was and a caller does not
            // see this as the composer's own error.
            KADO_SET_ERROR(unknown,
                           SPrintf("Unknown KadoLx parameter name specified in "
                                   "\"param_translate\": %s")
                               << it.get_name(),
                           errorGenericE);
            continue;
        }
        // Reached with a value of at least zero, so the -1 marker is never cast to the enum. If
        // two names map to the same number, the later one replaces the earlier one.
        composition.get_api_translation()[static_cast<KadoLxParamName>(value)] = it.get_value();
    }
    // Custom names are stored as they are, with no lookup in api_names, so unlike above no name is
    // rejected here.
    ParamSet custom(params, "custom_translate", false);
    for (ParamIter it(custom); it; ++it)
        composition.get_custom_translation()[it.get_name()] = it.get_value();

    // The presets are copied last and report nothing back: CopySection() returns void, so short of
    // an exception these lines cannot make the composition fail.
    CopySection(params, "speed_params", composition.get_speed_params());
    CopySection(params, "accuracy_params", composition.get_accuracy_params());
    CopySection(params, "high_sensitivity_params", composition.get_high_sensitivity_params());
    CopySection(params, "low_sensitivity_params", composition.get_low_sensitivity_params());
    CopySection(params, "silence_detection_on_params",
                composition.get_silence_detection_on_params());
    CopySection(params, "silence_detection_off_params",
                composition.get_silence_detection_off_params());
    CopySection(params, "speech_detection_on_params", composition.get_speech_detection_on_params());
    CopySection(params, "speech_detection_off_params",
                composition.get_speech_detection_off_params());
    // The one section here whose name differs from its destination: "custom_default_values" fills
    // the custom defaults.
    CopySection(params, "custom_default_values", composition.get_custom_defaults());
    return true;
}

// Connectors are built before modules so that the modules can name them as inputs. Within each
// list the order counts too, because every lookup in shared sees just what has been published so
// far. Returns false at the first connector or module that cannot be built; earlier ones stay in
// the composition.
bool Composer::compose_task(EngineComposition& composition, std::string const& task_name,
                            ParamSet& params, ParamSet& shared)
{
    // Handed to the composition at once, so the early returns below have no task to clean up. The
    // raw pointer is used further down for connectors and producers.
    Task* task = new Task(task_name.c_str());
    composition.add_task(task);
    composition.get_scheduler().registerTask(task);

    // The task's own view supplies its connectors, producers and modules lists, and each connector
    // or module gets a further view taken from this one.
    ParamSet const view(params, task_name, true);
    KadoLx::vector<std::string> const connectors =
        SplitList(view.find_string("connectors", std::string()));
    KadoLx::vector<std::string> const producers =
        SplitList(view.find_string("producers", std::string()));
    Logger& log = *getLogger();

    for (std::string const& name : connectors) {
        ParamSet const connector_view(view, name, true);
        // Without a "type" entry the name doubles as the type, so a connector called
        // "pcm_connector" needs no further entry to be built as one.
        std::string const type = connector_view.find_string("type", name);
        if (type == "task_connector") {
            KADO_TRACE(log, DEBUG, "Creating a task connector");
            // The source is a module of a task composed earlier. With source "fb" and no
            // "input.1.name", the stream is looked up as "fb.output.primary.itf" and its semaphore
            // as "fb.semaphore".
            std::string const source = connector_view.find_string("input.1.source", std::string());
            std::string const output = connector_view.find_string("input.1.name", "primary");
            std::string const key = source + ".output." + output + ".itf";
            void* input = shared.find_ptr(key, kFloatStreamC, nullptr);
            // Semaphore entries are inserted at the end of this method for modules in a
            // "producers" list. A source module that is not in its own task's list has no such
            // entry, and the connector is refused.
            Semaphore* semaphore = static_cast<Semaphore*>(
                shared.find_ptr(source + ".semaphore", kSemaphoreC, nullptr));
            if (!semaphore) {
                KADO_SET_ERROR(errorInfoM, SPrintf("Unable to find semaphore for %s") << name,
                               errorGenericE);
                return false;
            }
            if (!input) {
                // A connector without its source would read from nothing.
                KADO_SET_ERROR(errorInfoM, "Unable to find  " + key, errorGenericE);
                return false;
            }
            std::unique_ptr<TaskConnector<float>> connector(
                new TaskConnector<float>(static_cast<FrontEndItf<float>*>(input), task, semaphore));
            // Published under the connector's own name, so modules of this task read the other
            // task's stream by naming the connector, not the original source.
            shared.insert(name + ".output.primary.itf", kFloatStreamC,
                          static_cast<FrontEndItf<float>*>(connector.get()));
            composition.get_controls().append(name, connector.get());
            composition.set_control_task(name, task_name);
            connector.release();
        } else if (type == "pcm_connector") {
            // Has to be created before the connector, so that the defaults the constructor takes
            // are the ones recorded and stored under the connector's name.
            ParamDefaultRecorder defaults;
            std::unique_ptr<PcmConnector2> connector(new PcmConnector2(connector_view, task));
            composition.get_controls().append(name, connector.get());
            composition.set_control_task(name, task_name);
            composition.add_module_defaults(name, defaults.get_defaults());
            // Ownership leaves the unique_ptr here; the plain pointer is kept for the entries
            // below.
            PcmConnector2* pcm = connector.release();
            composition.set_pcm_connector(pcm);
            // The keys use the fixed text "pcm_connector" and not the connector's name. A module
            // reading the audio therefore gives "pcm_connector" as its source even if the
            // connector is called something else.
            shared.insert("pcm_connector.output.primary.itf", kFloatStreamC,
                          static_cast<FrontEndItf<float>*>(pcm));
            // The second stream is a separate interface obtained from the connector; readers
            // select it with an input name of "secondary".
            shared.insert("pcm_connector.output.secondary.itf", kFloatStreamC, pcm->get_itf());
        }
    }

    // Listed in build order: a module may read from the connectors above, from earlier modules of
    // this list and from tasks already composed.
    KadoLx::vector<std::string> const modules =
        SplitList(view.find_string("modules", std::string()));
    for (std::string const& name : modules) {
        ParamSet const module_view(view, name, true);
        FrontEnd<float>* module_type = nullptr;
        CtrlBase* module = nullptr;
        // The values the module takes for the parameters the package and
        // parameter file do not give: a client's change of one goes back to
        // them.
        ParamDefaultRecorder defaults;
        try {
            // module_type is passed by reference and filled in by the registry builders before
            // they create the control. It can therefore be set even when this call throws or
            // returns null.
            module = create_component(module_view, name, shared, module_type, composition);
        } catch (...) {
            // Hands over a module type that was created before the exception, since no other code
            // here holds it. The rethrow then lets compose() turn the exception into an error
            // message.
            if (module_type) composition.add_module_type(module_type);
            throw;
        }
        // Done before the null check, so that a module type whose control could not be made still
        // reaches the composition.
        if (module_type) composition.add_module_type(module_type);
        if (!module) {
            // Keeps the more precise message a builder has already recorded. The general one
            // covers builders that return null silently, as build_pcm_connector() does.
            if (!errorInfoM.is_error())
                KADO_SET_ERROR(errorInfoM, SPrintf("Unable to create module %s") << name,
                               errorGenericE);
            return false;
        }
        composition.get_controls().append(name, module);
        composition.set_control_task(name, task_name);
        composition.add_module_defaults(name, defaults.get_defaults());
        // Modules outside the "producers" list are still built and added to the controls, but get
        // no semaphore, so neither a task connector nor an fMLLR control can wait on them.
        if (Contains(producers, name)) {
            // What the task runs is normally the module itself; for an fMLLR control it is
            // replaced below by the control's separate producer object.
            CtrlBase* producer = module;
            // An fMLLR control computes once per utterance, after the
            // search (its input 3) has finished: its task runs it through
            // the control's producer, which waits on the search's.
            if (FmllrCtrl* fmllr = dynamic_cast<FmllrCtrl*>(module)) {
                // The semaphore exists only if the search was built earlier and stands in its
                // task's "producers" list. With "input.3.source" set to "vite", the key is
                // "vite.semaphore".
                std::string const search = module_view.find_string("input.3.source", std::string());
                Semaphore* after = static_cast<Semaphore*>(
                    shared.find_ptr(search + ".semaphore", kSemaphoreC, nullptr));
                if (!after) {
                    KADO_SET_ERROR(errorInfoM, SPrintf("Unable to find semaphore for %s") << name,
                                   errorGenericE);
                    return false;
                }
                // The attachment comes first, so the producer knows its task and the semaphore it
                // waits on by the time it is added to the task.
                fmllr->get_producer().attach(task, after);
                producer = &fmllr->get_producer();
            }
            Semaphore* semaphore = task->addProducerComponent(producer, name.c_str());
            // Makes the module available as a source for task connectors of later tasks and for
            // fMLLR controls further down the list.
            shared.insert(name + ".semaphore", kSemaphoreC, semaphore);
        }
    }
    return true;
}

// Resolves an output of the finished graph that the composition itself needs, not a module. It
// differs from find_input() in that an empty source counts as success with found left null. For
// key "composition.search" it reads "composition.search.source" and "composition.search.name";
// source "vite" without a name leads to the entry "vite.output.primary.itf".
bool Composer::find_logical(ParamSet const& params, ParamSet const& shared, char const* key,
                            char const* type_text, char const* log_format, void*& found)
{
    found = nullptr;
    std::string const base(key);
    std::string const source = params.find_string(base + ".source", std::string());
    // Tested before the lookup, so that an output that was not asked for does not end up as an
    // "Unable to find" error.
    if (source.empty()) return true;
    std::string const output = params.find_string(base + ".name", "primary");
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG, SPrintf(log_format) << source << output);
    std::string const entry = source + ".output." + output + ".itf";
    found = shared.find_ptr(entry, type_text, nullptr);
    if (!found) {
        KADO_SET_ERROR(errorInfoM, "Unable to find  " + entry, errorGenericE);
        return false;
    }
    return true;
}

// Takes ownership of the module and returns it as a CtrlBase. The unique_ptr deletes the module if
// publishing throws; once the entry is in, ownership passes to the caller. A caller that still
// needs the module's other streams must fetch them before handing it over.
CtrlBase* Composer::publish_float_module(ParamSet& shared, std::string const& module_name,
                                         FrontEndCtrl<float>* module)
{
    std::unique_ptr<CtrlBase> owned(module);
    publish(shared, module_name, "primary", kFloatStreamC,
            static_cast<FrontEndItf<float>*>(module));
    return owned.release();
}

// Defines the key under which find_input(), find_logical() and the task connectors search: module
// "fb" with output "secondary" becomes "fb.output.secondary.itf". Changing the pattern here means
// changing it in all of those. The caller must cast the pointer to the interface named by
// type_text first, because void const* loses the type.
void Composer::publish(ParamSet& shared, std::string const& module_name, char const* output,
                       char const* type_text, void const* pointer)
{
    shared.insert(module_name + ".output." + output + ".itf", type_text, pointer);
}

// Resolves input n of a module through its "input.n.source" and "input.n.name" parameters. For n =
// 2, source "det" and default name "secondary" the key is "det.output.secondary.itf". A missing
// required input records an error and returns false; a missing optional one returns true with
// input set to null, so the callers with optional inputs test the pointer's meaning, not the
// result.
bool Composer::find_input(ParamSet const& params, ParamSet const& shared, int n,
                          char const* type_text, char const* default_name, char const* log_format,
                          bool required, void*& input)
{
    std::string const prefix = SPrintf("input.%d.") << n;
    std::string const source = params.find_string(prefix + "source", std::string());
    std::string const output = params.find_string(prefix + "name", default_name);
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG, SPrintf(log_format) << source << output);
    std::string const key = source + ".output." + output + ".itf";
    // Overwrites whatever the caller had in input, with null when the entry is absent.
    input = shared.find_ptr(key, type_text, nullptr);
    if (!input && required) {
        KADO_SET_ERROR(errorInfoM, "Unable to find  " + key, errorGenericE);
        return false;
    }
    return true;
}

// Returns null in every case, which lets a builder record the error and leave in a single return
// statement. The message is formatted while the refused module still exists; the builder's
// unique_ptr deletes it only after this call has finished.
CtrlBase* Composer::refuse_module(char const* format, ErrorInfo const& module_error)
{
    KADO_SET_ERROR(errorInfoM, SPrintf(format) << module_error.get_message(), errorGenericE);
    return nullptr;
}

// What a component's builder works with: the component's parameters, name
// and type, the shared set its inputs come from and its outputs go to, and
// the composition that keeps the module types of other products.
struct Composer::Component {
    // All members are references, so a Component is valid only during the one build call it was
    // made for and must not be stored by a module.
    Composer& composer;
    ParamSet const& params;
    std::string const& name;
    std::string const& type;
    ParamSet& shared;
    // A reference to the caller's pointer: what a builder stores here is visible in compose_task()
    // at once, even if the builder throws afterwards.
    FrontEnd<float>*& module_type;
    EngineComposition& composition;

    // Input n (see find_input), required unless said otherwise.
    bool input(int n, char const* type_text, char const* default_name, void*& found,
               bool required = true, char const* log_format = kInputLogC)
    {
        return composer.find_input(params, shared, n, type_text, default_name, log_format, required,
                                   found);
    }
    // The float stream input 1, output "primary" unless named.
    bool float_input(FrontEndItf<float>*& found)
    {
        // find_input() fills a void*&, which cannot bind to a typed pointer, hence the detour
        // through a local. found is left untouched when the input is missing.
        void* pointer = nullptr;
        if (!input(1, kFloatStreamC, "primary", pointer)) return false;
        found = static_cast<FrontEndItf<float>*>(pointer);
        return true;
    }
    void publish(char const* output, char const* type_text, void const* pointer)
    {
        Composer::publish(shared, name, output, type_text, pointer);
    }
    CtrlBase* publish_float(FrontEndCtrl<float>* module)
    {
        return Composer::publish_float_module(shared, name, module);
    }
    CtrlBase* refuse(char const* format, ErrorInfo const& module_error)
    {
        return composer.refuse_module(format, module_error);
    }
};

namespace {

using Component = Composer::Component;

// "pcm_connector": the task builds it with its connectors; no module here.
CtrlBase* build_pcm_connector(Component&) { return nullptr; }

// A module of the FrontEnd<float> registry under the registered name in
// "type" ("pipeline" when the type came from the module's name), over input 1.
CtrlBase* build_registry_front_end(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    // Stored in module_type before the control is created, so that compose_task() can pass it on
    // if the next call throws.
    c.module_type = NewFrontEndG<float>(c.params);
    // The parameters went to the module type on the line above; the control gets an empty set and
    // just the input stream.
    FrontEndCtrl<float>* control = c.module_type->new_front_end_ctrl(ParamSet(), input);
    c.publish("primary", kFloatStreamC, static_cast<FrontEndItf<float>*>(control));
    return control;
}

// "audio_file": a module of the FrontEnd<float> registry that reads no input.
CtrlBase* build_audio_file(Component& c)
{
    c.module_type = NewFrontEndG<float>(c.params);
    // The null input is the difference from build_registry_front_end(): this source starts a
    // chain, so no input lookup can refuse it.
    FrontEndCtrl<float>* control = c.module_type->new_front_end_ctrl(ParamSet(), nullptr);
    c.publish("primary", kFloatStreamC, static_cast<FrontEndItf<float>*>(control));
    return control;
}

// Publishes two streams: the module's own output as "primary" and its early MNR stream as
// "secondary". The module reports bad parameters through its error info, which is checked before
// anything is published.
CtrlBase* build_block_adaptive_mnr2(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<BlockAdaptiveMnr2> module(new BlockAdaptiveMnr2(c.params, nullptr, input));
    if (module->get_error_info().is_error())
        return c.refuse("Failed to initialize block adaptive MNR: %s", module->get_error_info());
    FrontEndItf<float>* early = module->get_early_mnr_itf();
    c.publish("primary", kFloatStreamC, static_cast<FrontEndItf<float>*>(module.get()));
    c.publish("secondary", kFloatStreamC, early);
    return module.release();
}

// One labeler feeds several kinds of reader, so its four outputs have different types. The rank
// stream is "quaternary", while the rank searches ask for "primary" by default; a search reading
// directly from this module therefore has to set "input.1.name" to "quaternary".
CtrlBase* build_rlabelbq(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<ObsModelRLabeBQ> labeler(new ObsModelRLabeBQ(c.params, input));
    if (labeler->get_error_info().is_error())
        return c.refuse("Failed to initialize labeler: %s", labeler->get_error_info());
    // Each getter makes its output once.
    ObsModelItf<float>* likelihood = labeler->get_likelihood_itf();
    // Fetched once and kept in a local, as is the likelihood output, so that publishing uses the
    // same pointer without a second call to the getter.
    FrontEndItf<short>* ranks = labeler->get_rank_itf();
    c.publish("primary", kObsModelC, static_cast<ObsModelItf<float>*>(labeler.get()));
    c.publish("secondary", kFloatStreamC,
              static_cast<FrontEndItf<float>*>(labeler->get_spdet_buffer()));
    c.publish("tertiary", kObsModelC, likelihood);
    c.publish("quaternary", kShortStreamC, ranks);
    return labeler.release();
}

// The class scores of the speech detectors over the float stream input 1.
CtrlBase* build_exp_model(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<OMCtrlGmmDiagExpmodel> model(new OMCtrlGmmDiagExpmodel(c.params, input));
    if (model->get_error_info().is_error())
        return c.refuse("Failed to initialize exp model: %s", model->get_error_info());
    // Published as an observation model, not as a stream, which is the type the speech detector
    // builders ask for on their input 1.
    c.publish("primary", kObsModelC, static_cast<ObsModelItf<float>*>(model.get()));
    return model.release();
}

// A speech detector D over the class scores of input 1.  The detectors keep
// their refusals for open_segment.
template <class D>
CtrlBase* build_speech_detector(Component& c)
{
    void* model = nullptr;
    if (!c.input(1, kObsModelC, "primary", model)) return nullptr;
    // D must be constructible from the parameters and an ObsModelItf<float>*, and must convert to
    // FrontEndCtrl<float>*. Its error info is not examined here, in contrast to the exp model
    // above.
    return c.publish_float(new D(c.params, static_cast<ObsModelItf<float>*>(model)));
}

CtrlBase* build_spdet(Component& c) { return build_speech_detector<SpDet>(c); }

CtrlBase* build_spdet_block_avg(Component& c) { return build_speech_detector<SpDetBlockAvg>(c); }

// The two float inputs of the speech-gated filters: the data (input 1,
// "primary") and the detector's status stream (input 2, "secondary").
bool gate_inputs(Component& c, FrontEndItf<float>*& data, FrontEndItf<float>*& detector)
{
    void* in1 = nullptr;
    void* in2 = nullptr;
    // The || stops at the first missing input, so the recorded error names that one and input 2 is
    // not looked up after input 1 has failed. data and detector are written only when both are
    // found.
    if (!c.input(1, kFloatStreamC, "primary", in1, true, kGateInputLogC) ||
        !c.input(2, kFloatStreamC, "secondary", in2, true, kGateInputLogC))
        return false;
    data = static_cast<FrontEndItf<float>*>(in1);
    detector = static_cast<FrontEndItf<float>*>(in2);
    return true;
}

// The second output is the detector-frame buffer when the filter stores
// the detector's frames, a null entry otherwise.
CtrlBase* build_spdet_filter(Component& c)
{
    FrontEndItf<float>* data = nullptr;
    FrontEndItf<float>* detector = nullptr;
    if (!gate_inputs(c, data, detector)) return nullptr;
    // The same parameter set also goes to the filter's constructor; here the flag decides whether
    // the detector buffer is published.
    bool const store = c.params.find_bool("store_spdet_features", false);
    std::unique_ptr<SpdetFilter<float>> filter(new SpdetFilter<float>(c.params, data, detector));
    // Must be fetched before filter.release() below, after which the unique_ptr is empty and can
    // no longer be used to reach the filter.
    FrontEndItf<float>* buffer =
        store ? static_cast<FrontEndItf<float>*>(filter->get_spdet_buffer()) : nullptr;
    CtrlBase* control = c.publish_float(filter.release());
    // With the flag off the entry holds null. A module that requires this output is then refused
    // by find_input() just as if the entry did not exist.
    c.publish("secondary", kFloatStreamC, buffer);
    return control;
}

// Uses the same two inputs as build_spdet_filter(), but publishes one output and has no detector
// buffer.
CtrlBase* build_spdet_mnr_filter(Component& c)
{
    FrontEndItf<float>* data = nullptr;
    FrontEndItf<float>* detector = nullptr;
    if (!gate_inputs(c, data, detector)) return nullptr;
    return c.publish_float(new SpdetMNRFilter<float>(c.params, data, detector));
}

// The feature transform over the float stream input 1.
CtrlBase* build_fmmi(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<FMMIZ<float>> module(new FMMIZ<float>(c.params, nullptr, input));
    // Checked before publishing, so a refused transform leaves no entry in shared that points to a
    // deleted object.
    if (module->get_error_info().is_error())
        return c.refuse("Failed to initialize FMMIZ: %s", module->get_error_info());
    c.publish("primary", kFloatStreamC, static_cast<FrontEndItf<float>*>(module.get()));
    return module.release();
}

// A frame buffer of T over input 1, with its two extra readers.
template <class T>
CtrlBase* build_frame_buffer(Component& c, char const* type_text)
{
    // T and type_text must belong together, float with kFloatStreamC and short with kShortStreamC.
    // Nothing ties them at compile time, since the pointer arrives as void*; the two wrappers
    // below fix the valid pairs.
    void* input = nullptr;
    if (!c.input(1, type_text, "primary", input)) return nullptr;
    std::unique_ptr<FrameBufferFe<T>> buffer(
        new FrameBufferFe<T>(c.params, nullptr, static_cast<FrontEndItf<T>*>(input)));
    // Two separate calls provide the two extra readers, published as "secondary" and "tertiary".
    // With the buffer itself as "primary", one buffer offers three outputs.
    FrontEndItf<T>* second = buffer->get_itf();
    FrontEndItf<T>* third = buffer->get_itf();
    c.publish("primary", type_text, static_cast<FrontEndItf<T>*>(buffer.get()));
    c.publish("secondary", type_text, second);
    c.publish("tertiary", type_text, third);
    return buffer.release();
}

CtrlBase* build_frame_buffer_float(Component& c)
{
    return build_frame_buffer<float>(c, kFloatStreamC);
}

CtrlBase* build_frame_buffer_short(Component& c)
{
    return build_frame_buffer<short>(c, kShortStreamC);
}

// Each stream getter of the energy modules answers once: the builders ask
// each exactly once.
CtrlBase* build_energy_silence_trace(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<EnergySilenceTrace> module(new EnergySilenceTrace(c.params, nullptr, input));
    // Both extra streams are taken while the unique_ptr still holds the module; publish_float()
    // below receives the released pointer.
    FrontEndItf<float>* tracks = module->get_energy_tracks();
    FrontEndItf<float>* audio = module->get_filtered_audio();
    CtrlBase* control = c.publish_float(module.release());
    c.publish("secondary", kFloatStreamC, tracks);
    c.publish("tertiary", kFloatStreamC, audio);
    return control;
}

// Has the same shape as build_energy_silence_trace(), without the filtered audio: "primary" is the
// module and "secondary" its energy tracks, and there is no "tertiary" output.
CtrlBase* build_energy_trace(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<EnergyTrace> module(new EnergyTrace(c.params, nullptr, input));
    FrontEndItf<float>* tracks = module->get_energy_tracks();
    CtrlBase* control = c.publish_float(module.release());
    c.publish("secondary", kFloatStreamC, tracks);
    return control;
}

CtrlBase* build_change_dim(Component& c)
{
    FrontEndItf<float>* input = nullptr;
    if (!c.float_input(input)) return nullptr;
    std::unique_ptr<FeChangeDim<float>> module(new FeChangeDim<float>(c.params, nullptr, input));
    // The error is read before the module is handed over; on refusal the unique_ptr deletes it and
    // nothing is published.
    if (module->get_error_info().is_error())
        return c.refuse("Failed to initialize change dim component: %s", module->get_error_info());
    return c.publish_float(module.release());
}

// Combines class scores on input 1 with a float stream on input 2. The second input defaults to
// the "secondary" output of its source, so a source offering just "primary" has to be named
// explicitly through "input.2.name".
CtrlBase* build_fuser_assist(Component& c)
{
    void* in1 = nullptr;
    void* in2 = nullptr;
    if (!c.input(1, kObsModelC, "primary", in1) || !c.input(2, kFloatStreamC, "secondary", in2))
        return nullptr;
    return c.publish_float(new FuserAssist<float, float>(
        c.params, static_cast<ObsModelItf<float>*>(in1), static_cast<FrontEndItf<float>*>(in2)));
}

// The variant of build_fuser_assist() whose input 1 is a float stream instead of class scores; the
// defaults for the output names are the same.
CtrlBase* build_fuser_assist_fe(Component& c)
{
    void* in1 = nullptr;
    void* in2 = nullptr;
    if (!c.input(1, kFloatStreamC, "primary", in1) || !c.input(2, kFloatStreamC, "secondary", in2))
        return nullptr;
    return c.publish_float(new FuserAssistFe<float>(c.params, static_cast<FrontEndItf<float>*>(in1),
                                                    static_cast<FrontEndItf<float>*>(in2)));
}

// The two float inputs of "fuser" and "merger": the secondary output of
// input 1 by default, then the primary one of input 2.
bool combined_inputs(Component& c, FrontEndItf<float>*& first, FrontEndItf<float>*& second)
{
    // The defaults allow both inputs to come from modules with differing roles: without names,
    // sources "a" and "b" give "a.output.secondary.itf" and "b.output.primary.itf". The numbered
    // log formats tell the two apart in the trace.
    void* in1 = nullptr;
    void* in2 = nullptr;
    if (!c.input(1, kFloatStreamC, "secondary", in1, true, "Input module(1): %s interface %s") ||
        !c.input(2, kFloatStreamC, "primary", in2, true, "Input module(2): %s interface %s"))
        return false;
    first = static_cast<FrontEndItf<float>*>(in1);
    second = static_cast<FrontEndItf<float>*>(in2);
    return true;
}

CtrlBase* build_fuser(Component& c)
{
    FrontEndItf<float>* first = nullptr;
    FrontEndItf<float>* second = nullptr;
    if (!combined_inputs(c, first, second)) return nullptr;
    // The fuser is given just the two streams; the component's parameters serve only to find them.
    return c.publish_float(new FeFuser<float>(first, second));
}

CtrlBase* build_merger(Component& c)
{
    FrontEndItf<float>* first = nullptr;
    FrontEndItf<float>* second = nullptr;
    if (!combined_inputs(c, first, second)) return nullptr;
    // An overlap of 0 puts the next input right after all values of this
    // one.  An input that does not know its dimension yet keeps the 0,
    // which the merger resolves when the segment opens.
    int overlap1 = c.params.find_int("input.1.overlap", 0);
    int overlap2 = c.params.find_int("input.2.overlap", 0);
    // For a first input of dimension 13 and no configured overlap this gives 14, the place right
    // after its 13 values. A configured value such as 5 is kept, and with an unknown dimension the
    // 0 is passed on.
    if (overlap1 == 0 && first->get_dim() > 0) overlap1 = first->get_dim() + 1;
    if (overlap2 == 0 && second->get_dim() > 0) overlap2 = second->get_dim() + 1;
    return c.publish_float(new FeMerger<float>(first, second, overlap1, overlap2));
}

// The acoustic model the searches read, published as "acmodelitf"; its
// absence is recorded as the searches' refusal.
AcModelItf<float>* acoustic_model(Component& c)
{
    // Looked up in the module's parameters and not in shared, because create_shared_resources()
    // inserts the model into params. On null the error is already recorded, so a builder can
    // simply return null.
    AcModelItf<float>* model =
        static_cast<AcModelItf<float>*>(c.params.find_ptr("acmodelitf", kAcModelC, nullptr));
    if (!model)
        KADO_SET_ERROR(c.composer.get_error_info(), "Unable to find  \"acmodelitf\" interface",
                       errorGenericE);
    return model;
}

// The Viterbi grammar search: the scores first, then the acoustic model,
// then the optional inputs in order.
CtrlBase* build_vite_core(Component& c)
{
    void* scores = nullptr;
    // The scores are the one stream this search cannot do without; the inputs with required set to
    // false below may be absent.
    if (!c.input(1, kObsModelC, "primary", scores)) return nullptr;
    AcModelItf<float>* model = acoustic_model(c);
    if (!model) return nullptr;
    void* align = nullptr;
    void* background = nullptr;
    void* spdet = nullptr;
    // The results of these three calls are ignored on purpose of the last argument: with required
    // false, find_input() returns true either way and a missing input shows as a null pointer.
    c.input(2, kAlignC, "primary", align, false);
    c.input(3, kObsModelC, "primary", background, false);
    c.input(4, kFloatStreamC, "primary", spdet, false);
    // The constructor takes the background model before the alignment control, whereas the inputs
    // are numbered the other way round, 2 for alignment and 3 for background.
    std::unique_ptr<MultiTelevit> search(
        new MultiTelevit(c.params, static_cast<ObsModelItf<float>*>(scores), model,
                         static_cast<ObsModelItf<float>*>(background),
                         static_cast<AlignCtrl*>(align), static_cast<FrontEndItf<float>*>(spdet)));
    // A value the grammar searches cannot use is refused, not changed.
    if (!search->check_params(c.params))
        return c.refuse("Failed to initialize the search: %s", search->get_error_info());
    // Published as SearchCtrl<float>*, the type that compose_graph() and the fMLLR builder cast
    // back to.
    c.publish("primary", kSearchC, static_cast<SearchCtrl<float>*>(search.get()));
    return search.release();
}

// The inputs of a search over the rank stream: the stream of input 1
// (required), then the acoustic model, then the optional scores (2),
// alignment control (3) and background model (4).
struct RankSearchInputs {
    // After rank_search_inputs() has returned true, ranks and model are set; scores, align and
    // background may still be null and mean an input that is not connected.
    FrontEndItf<short>* ranks = nullptr;
    AcModelItf<float>* model = nullptr;
    ObsModelItf<float>* scores = nullptr;
    AlignCtrl* align = nullptr;
    ObsModelItf<float>* background = nullptr;
};

// Shared by the stack decoder and the search wrap. The numbering differs from build_vite_core():
// here 2 is the scores, 3 the alignment control and 4 the background model, so an input list
// cannot be moved from one search type to the other unchanged. On false an error is recorded and
// the module must not be built.
bool rank_search_inputs(Component& c, RankSearchInputs& in)
{
    void* ranks = nullptr;
    if (!c.input(1, kShortStreamC, "primary", ranks)) return false;
    in.ranks = static_cast<FrontEndItf<short>*>(ranks);
    in.model = acoustic_model(c);
    if (!in.model) return false;
    void* scores = nullptr;
    void* align = nullptr;
    void* background = nullptr;
    // Optional inputs, looked up after the two required items so that a missing rank stream or
    // model ends the work first.
    c.input(2, kObsModelC, "primary", scores, false);
    c.input(3, kAlignC, "primary", align, false);
    c.input(4, kObsModelC, "primary", background, false);
    in.scores = static_cast<ObsModelItf<float>*>(scores);
    in.align = static_cast<AlignCtrl*>(align);
    in.background = static_cast<ObsModelItf<float>*>(background);
    return true;
}

// The stack decoder over the rank stream of input 1, then the acoustic
// model, then the optional scores (2), alignment control (3) and
// background model (4).  A decoder that cannot initialise is dropped.
CtrlBase* build_stack(Component& c)
{
    RankSearchInputs in;
    if (!rank_search_inputs(c, in)) return nullptr;
    std::unique_ptr<StackDecoder> search(
        new StackDecoder(c.params, in.ranks, in.model, in.scores, in.background, in.align));
    // Construction and initialisation are separate steps here, and only the second one reports
    // failure. The decoder is published after it has succeeded, so no reader can find a half-made
    // one.
    if (!search->init(c.params)) {
        // Copies the decoder's error before the return destroys the decoder that owns it.
        KADO_COPY_ERROR(c.composer.get_error_info(), search->get_error_info(),
                        "Failed to initialize stack decoder.");
        return nullptr;
    }
    c.publish("primary", kSearchC, static_cast<SearchCtrl<float>*>(search.get()));
    return search.release();
}

// Both searches behind one: the rank stream of input 1, then the acoustic
// model, then the optional scores (2), alignment control (3), background
// model (4) and speech-detector stream (5).  The wrap builds its grammar
// search from the sub-set "ViteCore" and its stack decoder from the sub-set
// "stack" of the module's parameters.
CtrlBase* build_search_wrap(Component& c)
{
    RankSearchInputs in;
    if (!rank_search_inputs(c, in)) return nullptr;
    void* spdet = nullptr;
    // Input 5 belongs to the wrap alone, which is why it is read here and not in
    // rank_search_inputs().
    c.input(5, kFloatStreamC, "primary", spdet, false);
    std::unique_ptr<SearchWrap> search(new SearchWrap(c.params));
    // The scores may be null at this point, although build_vite_core() requires them for a grammar
    // search of its own. Whatever init() refuses is copied to the composer below.
    if (!search->init(c.params, in.scores, in.model, in.background, in.align, in.ranks,
                      static_cast<FrontEndItf<float>*>(spdet))) {
        KADO_COPY_ERROR(c.composer.get_error_info(), search->get_error_info(),
                        "Failed to initialize stack/viterbi search.");
        return nullptr;
    }
    c.publish("primary", kSearchC, static_cast<SearchCtrl<float>*>(search.get()));
    return search.release();
}

// Forced alignment over the scores of input 1.  A control whose
// initialisation fails is reported, yet published and returned: it refuses
// its calls, and the composition keeps it.
CtrlBase* build_align_ctrl(Component& c)
{
    void* scores = nullptr;
    if (!c.input(1, kObsModelC, "primary", scores)) return nullptr;
    std::unique_ptr<AlignCtrl> control(new AlignCtrl());
    // compose_task() looks at the returned pointer and not at the error info, so after a failure
    // here the composition goes on with the error recorded.
    if (!control->init(c.params, static_cast<ObsModelItf<float>*>(scores)))
        KADO_COPY_ERROR(c.composer.get_error_info(), control->get_error_info(),
                        " in Composer::create_component()");
    // The pointer already has the type AlignCtrl*, to which the search and fMLLR builders cast it
    // back, so no conversion is needed.
    c.publish("primary", kAlignC, control.get());
    return control.release();
}

// Per-call adaptation over the unadapted (input 1) and adapted (input 2)
// streams, the search (input 3) and the forced alignment control (input 4),
// all required.  A control whose initialisation fails is reported and
// returned: it refuses its calls.  Nothing reads from it: nothing is
// published.
CtrlBase* build_fmllr_ctrl(Component& c)
{
    void* unadapted = nullptr;
    void* adapted = nullptr;
    void* search = nullptr;
    void* align = nullptr;
    // All four sources must have been built before this module. The chain stops at the first one
    // missing, and its key is the one named in the error.
    if (!c.input(1, kFloatStreamC, "primary", unadapted) ||
        !c.input(2, kFloatStreamC, "primary", adapted) ||
        !c.input(3, kSearchC, "primary", search) || !c.input(4, kAlignC, "primary", align))
        return nullptr;
    std::unique_ptr<FmllrCtrl> control(new FmllrCtrl());
    if (!control->init(c.params, static_cast<FrontEndItf<float>*>(unadapted),
                       static_cast<FrontEndItf<float>*>(adapted),
                       static_cast<SearchCtrl<float>*>(search), static_cast<AlignCtrl*>(align)))
        KADO_COPY_ERROR(c.composer.get_error_info(), control->get_error_info(),
                        " in Composer::create_component()");
    // Returned without an entry in shared. When the module is in the "producers" list,
    // compose_task() recognises it by its FmllrCtrl type and schedules its producer after the
    // search.
    return control.release();
}

// A module of the FrontEnd<int> registry that reads no input.
CtrlBase* build_read_top_rank(Component& c)
{
    FrontEnd<int>* int_type = NewFrontEndG<int>(c.params);
    // Component::module_type can hold just a FrontEnd<float>, so a module type for int goes
    // straight to the composition. This happens before the control is created, so the type is
    // already handed over if that step throws.
    c.composition.add_module_type(int_type);
    FrontEndCtrl<int>* control = int_type->new_front_end_ctrl(ParamSet(), nullptr);
    // The int stream is what build_rank() looks for on its input 1.
    c.publish("primary", kIntStreamC, static_cast<FrontEndItf<int>*>(control));
    return control;
}

// A model of the ObsModel<float> registry over the int stream input 1.
CtrlBase* build_rank(Component& c)
{
    void* input = nullptr;
    if (!c.input(1, kIntStreamC, "primary", input)) return nullptr;
    ObsModel<float>* model_type = NewObsModelG<float>(c.params);
    // Handed over directly for the same reason as in build_read_top_rank(), and again before the
    // control is made.
    c.composition.add_module_type(model_type);
    ObsModelCtrl<float>* model =
        model_type->new_obs_model_ctrl(ParamSet(), static_cast<FrontEndItf<int>*>(input));
    // Published as an observation model, so its scores can serve wherever a builder asks for
    // kObsModelC, for instance as input 1 of a speech detector or a search.
    c.publish("primary", kObsModelC, static_cast<ObsModelItf<float>*>(model));
    return model;
}

// Ties a type text to its builder. A builder returns a control whose ownership passes to the
// caller, or null for a refusal, preferably with an error recorded; inputs and outputs travel
// through the Component.
struct ComponentRow {
    char const* type;
    CtrlBase* (*build)(Component&);
};

// Every component type the composer builds.  A new type is a builder above
// and a row here.
ComponentRow const kComponentsC[] = {
    {"pcm_connector", build_pcm_connector},
    {"fe_pipeline", build_registry_front_end},
    {"matrix_mul", build_registry_front_end},
    {"prod_cep", build_registry_front_end},
    {"prod_fft", build_registry_front_end},
    {"emb_sigproc", build_registry_front_end},
    {"pitch_det", build_registry_front_end},
    {"frame_buffer_dump", build_registry_front_end},
    {"fe_test", build_registry_front_end},
    {"averager", build_registry_front_end},
    {"audio_file", build_audio_file},
    {"block_adaptive_mnr2", build_block_adaptive_mnr2},
    {"RLabelBQ", build_rlabelbq},
    {"exp_model", build_exp_model},
    {"spdet", build_spdet},
    {"spdet_block_avg", build_spdet_block_avg},
    {"spdet_filter", build_spdet_filter},
    {"spdet_mnr_filter", build_spdet_mnr_filter},
    {"fmmi", build_fmmi},
    {"frame_buffer_float", build_frame_buffer_float},
    {"frame_buffer_short", build_frame_buffer_short},
    {"energy_silence_trace", build_energy_silence_trace},
    {"energy_trace", build_energy_trace},
    {"change_dim", build_change_dim},
    {"fuser_assist", build_fuser_assist},
    {"fuser_assist_fe", build_fuser_assist_fe},
    {"fuser", build_fuser},
    {"merger", build_merger},
    {"ViteCore", build_vite_core},
    {"stack", build_stack},
    {"search_wrap", build_search_wrap},
    {"align_ctrl", build_align_ctrl},
    {"fmllr_ctrl", build_fmllr_ctrl},
    {"read_top_rank", build_read_top_rank},
    {"rank", build_rank},
};

}  // namespace

// Lists the types in table order. "pcm_connector" is included although its builder makes no
// module, because compose_task() creates it from the connectors list.
std::vector<std::string> Composer::component_types()
{
    std::vector<std::string> types;
    for (ComponentRow const& row : kComponentsC)
        types.push_back(row.type);
    return types;
}

// Finds the row for the module's type and lets its builder do the work. Null means that no module
// was made; module_type may be set even then, and the caller has to hand it to the composition.
CtrlBase* Composer::create_component(ParamSet const& module_params, std::string const& module_name,
                                     ParamSet& shared, FrontEnd<float>*& module_type,
                                     EngineComposition& composition)
{
    // The module's name serves as its type when none is given: a module listed as "merger" without
    // a "type" entry is built by build_merger(), while two mergers need different names and an
    // explicit type.
    std::string const type = module_params.find_string("type", module_name);
    Logger& log = *getLogger();
    KADO_TRACE(log, DEBUG, SPrintf("Building module: %s of type %s") << module_name << type);

    for (ComponentRow const& row : kComponentsC) {
        // An exact comparison that respects case, so "vitecore" does not select "ViteCore". The
        // first matching row is used, and a second row with the same text would not be reached.
        if (type != row.type) continue;
        Component component{*this,  module_params, module_name, type,
                            shared, module_type,   composition};
        // The component refers to locals of this method, among them type, which stay alive until
        // the builder has returned.
        return row.build(component);
    }
    // Reached when no row matches. A builder that returned null has already left the method above,
    // so this message does not cover its error.
    KADO_SET_ERROR(errorInfoM, SPrintf("No method available to create a module of type %s") << type,
                   errorGenericE);
    return nullptr;
}

}  // namespace Kado
