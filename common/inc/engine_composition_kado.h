// EngineComposition: the running processing graph of one language inside the
// engine.  The composer fills it with tasks, connectors, modules, the shared
// acoustic model and fMLLR matrix and the parameter translation tables; the
// engine then drives it once per utterance (a segment): open_segment at the
// first audio, load_data for every packet of samples, run after each packet,
// get_result whenever a result is wanted, close_segment when recognition
// stops.
//
// The composition owns everything the composer builds for it.  Its
// destructor first deletes the fMLLR matrix, the acoustic model, the tasks
// and the front-end module types, then the members go in reverse order of
// declaration: the controls (connectors and modules) after the tasks, the
// other module types after the controls made from them.  The search and the
// endpointed-audio stream belong to the modules that published them.
//
// The composition runs on its caller's thread and takes no lock.
#ifndef KADO_ENGINE_COMPOSITION_KADO_H
#define KADO_ENGINE_COMPOSITION_KADO_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "asr_engine_kado.h"
#include "callback_kado.h"
#include "ctrl_container_kado.h"
#include "error_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "matrix_kado.h"
#include "obs_model_itf_kado.h"
#include "param_set_kado.h"
#include "pcm_connector2_kado.h"
#include "scheduler_kado.h"
#include "search_itf_kado.h"
#include "task_kado.h"
#include "trans_model_itf_kado.h"
#include "vector_kadolx.h"

namespace Kado {

template <class S>
class BasicSearchResult;

// The record behind a "set-state" pointer text: the bytes of an engine-state
// package and their number.
struct StatePackageRef {
    char* data;
    int length;
};

// The type text of a "set-state" pointer entry: a pointer of any other type
// (such as the "char*" of the "state" answer itself) is refused, since its
// bytes are no StatePackageRef.
char const kStatePackageRefTypeC[] = "state_ref*";

class EngineComposition : public CallBackEngineItf {
public:
    // Every member empty, the pointers null, the segment start -1; the
    // call-back is bound to client and to this composition.
    explicit EngineComposition(AsrEngine::Callbacks* client);
    ~EngineComposition() override;

    EngineComposition(EngineComposition const&) = delete;
    EngineComposition& operator=(EngineComposition const&) = delete;

    // Readies every task, adds "*.segment_start" and
    // "pcm_connector.segment_start" (the segment start, then cleared to -1)
    // to params, hands params to the acoustic model and opens the controls.
    bool open_segment(ParamSet& params);
    // Asks the search whether it can use the values it would see of params
    // (segment parameters, under the controls' names) before they are
    // stored: false with the search's reason.  True without a search.
    bool check_search_params(ParamSet const& params);
    // Closes the controls, last to first.
    void close_segment();
    // Hands count samples to the PCM connector (count 0 ends the audio):
    // 1 when it took them all (also without a connector), else -2.
    StatusCode load_data(void* samples, int count, bool prompt_playing);
    // One scheduler step with single_step, else steps until no task is ready,
    // all have finished or a step fails: 1 (single step only), 0, -1 or -2.
    StatusCode run(bool single_step);
    // The search's result, its frames shifted by the PCM connector's
    // "segment_start"; the end frame of hypothesis 0 becomes the start of the
    // next segment (-1 without a hypothesis).
    bool get_result(BasicSearchResult<float>& result, int nbest);
    // The state of every control, under the control's name.
    bool get_state(ParamSet& state);

    // Translates the API parameter name with its value text into module
    // parameters added to out (the next segment's parameters).  false with
    // the reason in the error record; entries added before stay in out.
    bool translate_api_param(KadoLxParamName name, std::string const& value, ParamSet& out);
    // out: the value knob percent of the way from low to high, as an
    // integer when both are integer texts, else as a floating value ("%f").
    bool interpolate_param(std::string const& low, std::string const& high, std::string& out,
                           int knob);

    // The values a client's module parameters replace: the composition keeps
    // the parameters it was composed from and the task of each control.
    void set_configuration(ParamSet const& params) { configurationM = params; }
    void set_control_task(std::string const& control, std::string const& task)
    {
        controlTasksM[control] = task;
    }
    // Notes the value in force before a client's module parameters (the
    // names of entries, segment parameters named as the client named them)
    // reach their readers: the acoustic model, which reads the segment's
    // parameters as they are, and each control the name reaches
    // ("control.name", or "*.name" for every control).  A control's value is
    // the one it tells (get_segment_value), else the one it was configured
    // with, else the module's own default (add_module_defaults); the
    // acoustic model's is the one it was configured with, else the one it
    // took when built (add_acoustic_model_defaults).  A reader with none of
    // these has no value to go back to.  Only the first value
    // of a reader's parameter is kept: the one before any client.
    void note_client_values(ParamSet const& entries);
    // Adds to out the values kept, each under the name that reaches its
    // reader alone.
    void get_configured_values(ParamSet& out) const;
    // Keeps the values a control's readers took for the parameters they
    // looked up and were not given (a ParamDefaultRecorder's, watching the
    // control's building or a call into it) as the control's defaults: a
    // name "task.control.rest" or "control.rest" becomes "control.rest", and
    // a name read through a copy that lost its view's prefix ("rest") is
    // taken as the control's own.  The first value of a name is kept.
    void add_module_defaults(std::string const& control,
                             std::map<std::string, std::string> const& recorded);
    // The same for the search's control (a grammar's definition builds the
    // search's readers of it); nothing when the search is no control.
    void add_search_defaults(std::map<std::string, std::string> const& recorded);
    // The values the acoustic model took, when built, for the parameters it
    // looked up and was not given, by the names it reads.
    void add_acoustic_model_defaults(std::map<std::string, std::string> const& recorded)
    {
        acModelDefaultsM.insert(recorded.begin(), recorded.end());
    }

    // Milliseconds per frame, for the call-back.
    int get_frame_period() const override { return framePeriodM; }

    // Building the composition (the composer) ------------------------------
    void set_search(SearchCtrl<float>* search) { searchM = search; }
    void set_endpointed_audio(FrontEndItf<float>* audio) { endpointedAudioM = audio; }
    void set_language(std::string const& language) { languageM = language; }
    void set_frame_period(int period) { framePeriodM = period; }
    void set_sample_rate(int rate) { sampleRateM = rate; }
    // Each of the following is owned from then on.
    void set_fmllr_matrix(Matrix<float>* matrix);
    void set_acoustic_model(AcModelItf<float>* model);
    void add_task(Task* task);
    void add_module_type(FrontEnd<float>* type);
    void add_module_type(FrontEnd<int>* type);
    void add_module_type(ObsModel<float>* type);
    // The connector is also one of the controls, which own it.
    void set_pcm_connector(PcmConnector2* connector) { pcmConnectorM = connector; }

    // Access --------------------------------------------------------------
    SearchCtrl<float>* get_search() const { return searchM; }
    FrontEndItf<float>* get_endpointed_audio() const { return endpointedAudioM; }
    CallBack& get_call_back() { return callBackM; }
    ErrorInfo& get_error_info() { return errorInfoM; }
    std::string const& get_language() const { return languageM; }
    int get_sample_rate() const { return sampleRateM; }
    Scheduler& get_scheduler() { return schedulerM; }
    KadoLx::vector<Task*> const& get_tasks() const { return tasksM; }
    std::vector<FrontEnd<float>*> const& get_module_types() const { return moduleTypesM; }
    Matrix<float>* get_fmllr_matrix() const { return fmllrMatrixM; }
    AcModelItf<float>* get_acoustic_model() const { return acModelM; }
    CtrlContainer& get_controls() { return controlsM; }
    int get_segment_start() const { return segmentStartM; }
    PcmConnector2* get_pcm_connector() const { return pcmConnectorM; }
    KadoLx::vector<char>& get_state_image() { return stateImageM; }
    std::map<KadoLxParamName, std::string>& get_api_translation() { return apiTranslationM; }
    std::map<std::string, std::string>& get_custom_translation() { return customTranslationM; }
    ParamSet& get_custom_defaults() { return customDefaultsM; }
    ParamSet& get_pending_custom_values() { return pendingCustomM; }
    // The presets: high and low sensitivity, speed, accuracy, silence
    // detection on and off, speech detection on and off.
    ParamSet& get_high_sensitivity_params() { return highSensitivityM; }
    ParamSet& get_low_sensitivity_params() { return lowSensitivityM; }
    ParamSet& get_speed_params() { return speedM; }
    ParamSet& get_accuracy_params() { return accuracyM; }
    ParamSet& get_silence_detection_on_params() { return silenceOnM; }
    ParamSet& get_silence_detection_off_params() { return silenceOffM; }
    ParamSet& get_speech_detection_on_params() { return speechOnM; }
    ParamSet& get_speech_detection_off_params() { return speechOffM; }

private:
    // Deletes the fMLLR matrix, the acoustic model, the tasks and the
    // front-end module types (the destructor's first step).
    void cleanup();
    // The two knobs: the entries of low interpolated towards high.
    bool translate_knob(std::string const& value, ParamSet const& low, ParamSet const& high,
                        char const* api_name, char const* range_format, ParamSet& out);
    bool translate_timeout(KadoLxParamName name, std::string const& value, ParamSet& out);
    bool translate_set_state(std::string const& value, ParamSet& out);

    KadoLx::vector<char> stateImageM;
    SearchCtrl<float>* searchM;            // not owned
    FrontEndItf<float>* endpointedAudioM;  // not owned
    CallBack callBackM;
    ErrorInfo errorInfoM;
    std::string languageM;
    int framePeriodM;
    int sampleRateM;
    Scheduler schedulerM;
    KadoLx::vector<Task*> tasksM;                // owned
    std::vector<FrontEnd<float>*> moduleTypesM;  // owned
    Matrix<float>* fmllrMatrixM;                 // owned
    AcModelItf<float>* acModelM;                 // owned
    // Module types of int frames and of observation models, owned; declared
    // before the controls, so that they outlive the controls made from them.
    std::vector<std::unique_ptr<FrontEnd<int>>> intModuleTypesM;
    std::vector<std::unique_ptr<ObsModel<float>>> obsModelTypesM;
    CtrlContainer controlsM;
    int segmentStartM;
    PcmConnector2* pcmConnectorM;  // one of the controls
    std::map<KadoLxParamName, std::string> apiTranslationM;
    ParamSet highSensitivityM;
    ParamSet lowSensitivityM;
    ParamSet speedM;
    ParamSet accuracyM;
    ParamSet silenceOnM;
    ParamSet silenceOffM;
    ParamSet speechOnM;
    ParamSet speechOffM;
    ParamSet customDefaultsM;
    ParamSet pendingCustomM;
    std::map<std::string, std::string> customTranslationM;
    ParamSet configurationM;
    std::map<std::string, std::string> controlTasksM;
    // The value of each reader's module parameter before a client changed
    // it, under the name that reaches that reader alone.
    std::map<std::string, std::string> baselineM;
    // The module parameters a client changed whose readers had neither
    // told nor configured values when noted: their modules' defaults are
    // answered when known.
    std::set<std::string> unresolvedM;
    // The values the modules took for parameters they were not given, under
    // the name that reaches each control's reader.
    std::map<std::string, std::string> moduleDefaultsM;
    std::map<std::string, std::string> acModelDefaultsM;
};

}  // namespace Kado

#endif
