/*
 * Runs a speech engine assembled from tasks, front-end modules, an acoustic model and an optional
 * search, and translates client parameters into settings for those parts. A segment passes through
 * open_segment, load_data, run and get_result, and the end frame found by get_result becomes the
 * start given to the next open_segment. translate_api_param turns one client parameter into
 * entries of a ParamSet. note_client_values records the values in force before a client's values
 * replace them, and get_configured_values hands them back. Failures are reported by return value
 * with the reason in errorInfoM, except for failed allocations, which throw std::bad_alloc.
 */
#include "engine_composition_kado.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "basic_search_result.h"
#include "binary_io_kado.h"
#include "object_factory_kado.h"
#include "packagemngr_kado.h"
#include "printf_kado.h"
#include "string_util_kado.h"
#include "types_kado.h"

namespace Kado {

namespace {

// The whole text as an integer (decimal, "0x" hexadecimal or leading-0
// octal); false when it is empty, has anything left over or does not fit.
bool ReadInteger(std::string const& text, long long& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
    // earlier call would make a good number look out of range.
    errno = 0;
    // Base 0 picks the base from the prefix: "10" reads as 10, "0x10" as 16 and "010" as 8.
    // Leading white space is skipped, but trailing white space counts as left over and is refused.
    value = std::strtoll(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0' && errno != ERANGE;
}

// The whole text as a floating value.
bool ReadFloat(std::string const& text, double& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    // Integer text such as "2" passes as well, which is why callers that need to tell the two
    // kinds apart have to try ReadInteger first.
    value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0';
}

}  // namespace

// segmentStartM is -1 as long as no result has supplied a start frame. The callback object gets
// both the client and this engine, so it refers back to the object under construction.
EngineComposition::EngineComposition(AsrEngine::Callbacks* client)
    : searchM(nullptr),
      endpointedAudioM(nullptr),
      framePeriodM(0),
      sampleRateM(0),
      fmllrMatrixM(nullptr),
      acModelM(nullptr),
      segmentStartM(-1),
      pcmConnectorM(nullptr)
{
    callBackM.set_client_call_back_ptr(client);
    callBackM.set_engine_ptr(this);
}

EngineComposition::~EngineComposition() { cleanup(); }

// Frees the objects held through raw pointers. It runs in the destructor body, before the member
// destructors, so the tasks go first, then the float module types, and the unique_ptr lists last.
// The pointers are not reset, so nothing here may be used afterwards.
void EngineComposition::cleanup()
{
    delete fmllrMatrixM;
    delete acModelM;
    for (Task* task : tasksM)
        delete task;
    for (FrontEnd<float>* type : moduleTypesM)
        delete type;
}

void EngineComposition::set_fmllr_matrix(Matrix<float>* matrix)
{
    // The matrix is owned from here on. Setting the pointer already held must not free it, or the
    // member would dangle; a null pointer just drops the old matrix.
    if (matrix != fmllrMatrixM) delete fmllrMatrixM;
    fmllrMatrixM = matrix;
}

void EngineComposition::set_acoustic_model(AcModelItf<float>* model)
{
    // Same ownership rule as for the matrix: the old model is freed unless it is the one being set
    // again.
    if (model != acModelM) delete acModelM;
    acModelM = model;
}

// Takes ownership of the task even on failure, so the caller must not delete it after an
// exception. tasksM reports a failed push_back by a nonzero return, which is turned into an
// exception here.
void EngineComposition::add_task(Task* task)
{
    if (tasksM.push_back(task) != 0) {
        delete task;
        throw std::bad_alloc();
    }
}

void EngineComposition::add_module_type(FrontEnd<float>* type)
{
    // This list holds raw pointers, so the module has to be freed by hand if push_back throws; the
    // caller has already given it up.
    try {
        moduleTypesM.push_back(type);
    } catch (...) {
        delete type;
        throw;
    }
}

void EngineComposition::add_module_type(FrontEnd<int>* type)
{
    // Ownership is taken before the list grows, so if push_back throws, the module is freed on the
    // way out.
    std::unique_ptr<FrontEnd<int>> owned(type);
    intModuleTypesM.push_back(std::move(owned));
}

void EngineComposition::add_module_type(ObsModel<float>* type)
{
    std::unique_ptr<ObsModel<float>> owned(type);
    obsModelTypesM.push_back(std::move(owned));
}

// Prepares the tasks, the acoustic model and the controls for a new segment, in that order. The
// caller's params are changed: the segment start is added to them. On false, steps already done
// are not undone, so the tasks stay set ready and the acoustic model may have taken its
// parameters.
bool EngineComposition::open_segment(ParamSet& params)
{
    for (Task* task : tasksM)
        task->setReady();
    // The start must be in params before the acoustic model and the controls read them. It is
    // entered both under the wildcard and for pcm_connector by name.
    params.insert("*.segment_start", segmentStartM);
    params.insert("pcm_connector.segment_start", segmentStartM);
    // Each start is used once. Unless get_result supplies a new one, the next segment is opened
    // with -1.
    segmentStartM = -1;
    if (acModelM && !acModelM->set_params(params)) {
        KADO_COPY_ERROR(errorInfoM, acModelM->get_error_info(), "EngineComposition::open_segment");
        return false;
    }
    if (!controlsM.open_segment(params)) {
        KADO_COPY_ERROR(errorInfoM, controlsM.get_error_info(), "open segment failed.");
        return false;
    }
    return true;
}

// Lets the search judge the parameters meant for it. Without a search, or when the search is not
// among the controls, there is nothing to object to and the answer is true.
bool EngineComposition::check_search_params(ParamSet const& params)
{
    if (!searchM) return true;
    // The list holds CtrlBase pointers, so the search is converted to that base before comparing
    // addresses. The name found at the same index is the one its parameters are filed under.
    CtrlBase const* const search = searchM;
    std::vector<CtrlBase*> const& controls = controlsM.get_controls();
    for (size_t i = 0; i < controls.size(); ++i) {
        if (controls[i] != search) continue;
        if (!searchM->check_params(ParamSet(params, controlsM.get_names()[i], true))) {
            KADO_COPY_ERROR(errorInfoM, searchM->get_error_info(),
                            "Error for module '" + controlsM.get_names()[i] + "'.");
            return false;
        }
    }
    return true;
}

void EngineComposition::close_segment() { controlsM.close_segment(); }

StatusCode EngineComposition::load_data(void* samples, int count, bool prompt_playing)
{
    // A composition without a connector takes no audio: the samples are ignored and the call still
    // succeeds.
    if (!pcmConnectorM) return statusOkE;
    if (count < 0) {
        // The connector would hand a negative count back as if it had taken it.
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("EngineComposition::load_data(): invalid sample count %d.") << count,
                       errorGenericE);
        return statusErrE;
    }
    int const taken = pcmConnectorM->load_data(samples, count, prompt_playing);
    // Anything but the full count is a failure. If 160 samples are offered and 100 taken, the
    // caller gets statusErrE and is not told how many went in.
    if (taken != count) {
        KADO_COPY_ERROR(errorInfoM, pcmConnectorM->get_error_info(),
                        "Front enable to load the data");
        return statusErrE;
    }
    return statusOkE;
}

// Steps the scheduler until it reports an error, the end of data or a wait. With single_step set
// it returns after one step, and statusOkE can only come from that mode; without it, every other
// code means another round.
StatusCode EngineComposition::run(bool single_step)
{
    for (;;) {
        int const rc = schedulerM.singleStep(single_step);
        if (rc == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, schedulerM.get_error_info(), "EngineComposition::run()");
            return statusErrE;
        }
        if (rc == statusEofE) return statusEofE;
        if (rc == statusWaitE) return statusWaitE;
        if (single_step) return statusOkE;
    }
}

// Fetches up to nbest hypotheses from the search and moves their frame numbers by the connector's
// segment start. Besides filling result, it sets the start for the next open_segment, so calling
// it affects the next segment.
bool EngineComposition::get_result(BasicSearchResult<float>& result, int nbest)
{
    if (!searchM) {
        KADO_SET_ERROR(errorInfoM,
                       "EngineComposition::get_result(): the composition has no search.",
                       errorGenericE);
        return false;
    }
    if (!searchM->get_result(result, nbest)) {
        KADO_COPY_ERROR(errorInfoM, searchM->get_error_info(), "EngineComposition::get_result()");
        return false;
    }
    int const hyps = result.get_hyp_count();
    // Taken before the shift below, so it is the unshifted end of the first hypothesis. With an
    // end frame of 120 and an offset of 300, segmentStartM becomes 120 while the caller sees 420.
    // With no hypotheses it goes back to -1.
    segmentStartM = hyps > 0 ? result.get_end_frame(0) : -1;
    int const offset =
        pcmConnectorM ? pcmConnectorM->get_properties()->find_int("segment_start", 0) : 0;
    // A missing property gives 0 and an unset start gives -1; neither moves the frames. Hypotheses
    // and their tokens must be shifted by the same amount to stay consistent with each other.
    if (offset > 0) {
        for (int h = 0; h < hyps; ++h) {
            result.set_start_frame(h, result.get_start_frame(h) + offset);
            result.set_end_frame(h, result.get_end_frame(h) + offset);
            int const tokens = result.get_tok_count(h);
            for (int t = 0; t < tokens; ++t) {
                SearchResult<float>::NBestIterator token = result(h, t);
                token->set_start_frame(token->get_start_frame() + offset);
                token->set_end_frame(token->get_end_frame() + offset);
            }
        }
    }
    return true;
}

bool EngineComposition::get_state(ParamSet& state)
{
    if (!controlsM.get_state(state)) {
        KADO_COPY_ERROR(errorInfoM, controlsM.get_error_info(), "");
        return false;
    }
    return true;
}

// Finds the value lying knob percent of the way from low to high. The low text decides the type:
// integer "10" with "20.5" is refused, while "1.0" with "2" is interpolated as floating. knob must
// be within 0 to 100, which translate_knob checks first; the integer arithmetic relies on it.
bool EngineComposition::interpolate_param(std::string const& low, std::string const& high,
                                          std::string& out, int knob)
{
    long long low_int = 0;
    if (ReadInteger(low, low_int)) {
        long long high_int = 0;
        if (!ReadInteger(high, high_int)) {
            KADO_SET_ERROR(
                errorInfoM,
                "Inconsistent parameter value type for interpolation, must be both int or float",
                errorGenericE);
            return false;
        }
        // The distance between the presets, taken without sign, may need all
        // 64 bits; knob percent of it, truncated toward zero, is computed
        // without overflow and lies between the presets, as does the
        // result, which is written whole (a reader of int values clamps it
        // as it clamps the presets themselves).
        bool const up = high_int >= low_int;
        // The subtraction is done unsigned because the signed difference of two far-apart presets
        // could overflow, which is undefined.
        unsigned long long const distance = up ? static_cast<unsigned long long>(high_int) -
                                                     static_cast<unsigned long long>(low_int)
                                               : static_cast<unsigned long long>(low_int) -
                                                     static_cast<unsigned long long>(high_int);
        unsigned long long const k = static_cast<unsigned long long>(knob);
        // Splitting the distance into hundreds and remainder avoids multiplying the full distance
        // by k. For distance 250 and k 30 this is 2 * 30 + 50 * 30 / 100 = 75. Presets 10 and 20
        // with knob 25 give step 2, so the result is 12, and 18 with the presets swapped.
        unsigned long long const step = distance / 100 * k + distance % 100 * k / 100;
        unsigned long long const low_bits = static_cast<unsigned long long>(low_int);
        long long const result = static_cast<long long>(up ? low_bits + step : low_bits - step);
        out = std::to_string(result);
        return true;
    }
    double low_float = 0.0;
    if (!ReadFloat(low, low_float)) {
        KADO_SET_ERROR(
            errorInfoM,
            "Unable to determine the parameter value type for interpolation, must be both int or "
            "float",
            errorGenericE);
        return false;
    }
    double high_float = 0.0;
    if (!ReadFloat(high, high_float)) {
        KADO_SET_ERROR(
            errorInfoM,
            "Inconsitent parameter value type for interpolation, must be both int or float",
            errorGenericE);
        return false;
    }
    // For presets 0.5 and 1.5 and knob 40 this gives 0.5 + 0.4 * 1.0 = 0.9.
    double const result = low_float + (knob / 100.0) * (high_float - low_float);
    out = SPrintf("%f") << result;
    return true;
}

// Checks a 0 to 100 knob and adds one interpolated entry to out for each name in low. Knob 0 gives
// the low preset and 100 the high one. If a preset pair cannot be interpolated, it returns false
// with the earlier entries already in out.
bool EngineComposition::translate_knob(std::string const& value, ParamSet const& low,
                                       ParamSet const& high, char const* api_name,
                                       char const* range_format, ParamSet& out)
{
    // The value is checked even when the composition has nothing to tune
    // with it: a value it cannot use is refused, not silently dropped.
    long long knob = 0;
    if (!ReadInteger(value, knob)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to intrepret the value for %s: %s")
                           << api_name << ShownTextG(value),
                       errorGenericE);
        return false;
    }
    if (knob < 0 || knob > 100) {
        KADO_SET_ERROR(
            errorInfoM,
            SPrintf(range_format) << static_cast<int>(
                knob < -0x7fffffffLL ? -0x7fffffffLL : (knob > 0x7fffffffLL ? 0x7fffffffLL : knob)),
            errorGenericE);
        return false;
    }
    for (ParamIter it(low); it; ++it) {
        // A name missing from high falls back to its low value and so stays constant for every
        // knob. Names found only in high are not visited.
        std::string const high_value = high.find_string(it.get_name(), it.get_value());
        std::string result;
        if (!interpolate_param(it.get_value(), high_value, result, static_cast<int>(knob)))
            return false;
        out.insert(it.get_name(), result);
    }
    return true;
}

// Converts milliseconds to whole frames and stores the count under every target that
// apiTranslationM lists for this timeout.
bool EngineComposition::translate_timeout(KadoLxParamName name, std::string const& value,
                                          ParamSet& out)
{
    long long ms = 0;
    // Only the upper bound is tested here, so that a large negative number reaches the check below
    // and gets its own message. The bound also keeps the frame count within int.
    if (!ReadInteger(value, ms) || ms > 0x7fffffffLL) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to intrepret the value for timeout: %s")
                           << ShownTextG(value),
                       errorGenericE);
        return false;
    }
    if (ms < 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Cannot specify negative value for timeout: %d")
                           << static_cast<int>(ms < -0x7fffffffLL ? -0x7fffffffLL : ms),
                       errorGenericE);
        return false;
    }
    char const* api_name =
        name == speechCompleteTimeoutE ? "speech-complete-timeout" : "speech-incomplete-timeout";
    auto const entry = apiTranslationM.find(name);
    if (entry == apiTranslationM.end()) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to locate the component responsible for timeout, check "
                               "\"params_translate.%s\"")
                           << api_name,
                       errorGenericE);
        return false;
    }
    if (framePeriodM <= 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to convert timeout: frame_size %d is not positive")
                           << framePeriodM,
                       errorGenericE);
        return false;
    }
    // The division drops part frames: with a period of 10, 255 ms becomes 25 frames and 9 ms
    // becomes 0.
    int const frames = static_cast<int>(ms / framePeriodM);
    KadoLx::vector<std::string> targets;
    // One parameter may drive several settings: an entry of the form "a+b" gives both a and b the
    // same frame count.
    SplitStringBySpacesG(entry->second, targets, '+');
    for (std::string const& target : targets)
        out.insert(target, frames);
    return true;
}

// The value is not the package itself but a pointer written as text together with its type. The
// StatePackageRef and the bytes it refers to must stay alive during this call; the bytes are
// copied, so they are not needed from the caller later.
bool EngineComposition::translate_set_state(std::string const& value, ParamSet& out)
{
    void* pointer = nullptr;
    std::string type;
    if (!ParameterSet::parse_ptr_string(value, pointer, type) || !pointer) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to intrepret the value for package: %s")
                           << ShownTextG(value),
                       errorGenericE);
        return false;
    }
    // A void pointer carries no type of its own, so the recorded type name has to match before the
    // cast below.
    if (type != kStatePackageRefTypeC) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("The value for package is a pointer of type %s, not %s: %s")
                           << ShownTextG(type) << kStatePackageRefTypeC << ShownTextG(value),
                       errorGenericE);
        return false;
    }
    StatePackageRef const* record = static_cast<StatePackageRef const*>(pointer);
    if (record->length < 0 || (record->length > 0 && !record->data)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to intrepret the value for package: %s")
                           << ShownTextG(value),
                       errorGenericE);
        return false;
    }
    // stateImageM is a member, so the copy outlives this call, and the next package replaces it. A
    // nonzero return from resize means that the memory could not be had.
    if (stateImageM.resize(static_cast<size_t>(record->length)) != 0) throw std::bad_alloc();
    // An empty package may come with a null data pointer, which must not be passed to memcpy even
    // for zero bytes.
    if (record->length > 0)
        std::memcpy(stateImageM.data(), record->data, static_cast<size_t>(record->length));
    PackageMngr package(stateImageM.data(), stateImageM.size());
    ParamSet objects;
    package.extractParam(objects, std::string());
    ParamSet language(objects, languageM, true);
    out.insert(language, std::string());
    package.extractParamDump(out, std::string(), std::string());
    return true;
}

// Sends each client parameter to its translation, which checks the value and adds entries to out.
// On false, errorInfoM holds the reason and out should not be used, since some entries may already
// be in it.
bool EngineComposition::translate_api_param(KadoLxParamName name, std::string const& value,
                                            ParamSet& out)
{
    switch (name) {
        case speechCompleteTimeoutE:
        case speechIncompleteTimeoutE:
            return translate_timeout(name, value, out);
        case speedVsAccuracyE:
            // The order of the presets sets the direction: 0 is the speed end and 100 the accuracy
            // end.
            return translate_knob(value, speedM, accuracyM, "speed-vs-accuracy",
                                  "Speed accuracy knob must be in the range [0,100]. Specified %d",
                                  out);
        case sensitivityLevelE:
            return translate_knob(value, lowSensitivityM, highSensitivityM, "sensitivity-level",
                                  "Sensitivity level must be in the range [0,100]. Specified %d",
                                  out);
        case setStateE:
            return translate_set_state(value, out);
        case newCallE: {
            if (value != "true" && value != "false") {
                KADO_SET_ERROR(
                    errorInfoM,
                    SPrintf("Invalid parameter value for new-call %s, allowed values true/false.")
                        << ShownTextG(value),
                    errorGenericE);
                return false;
            }
            // Each control gets its own entry, so a control named "search" receives
            // "search.new-call".
            for (std::string const& control : controlsM.get_names())
                out.insert(control + ".new-call", value);
            return true;
        }
        case silenceDetectionE:
        case speechDetectionE: {
            bool const silence = name == silenceDetectionE;
            // Stays null unless the value is exactly "on" or "off", which is how any other
            // spelling is caught below.
            ParamSet const* preset = nullptr;
            if (value == "on") preset = silence ? &silenceOnM : &speechOnM;
            if (value == "off") preset = silence ? &silenceOffM : &speechOffM;
            if (!preset) {
                KADO_SET_ERROR(errorInfoM,
                               SPrintf(silence ? "Invalid value for silence-detection (on/off): %s"
                                               : "Invalid value for speech-detection (on/off): %s")
                                   << ShownTextG(value),
                               errorGenericE);
                return false;
            }
            out.insert(*preset, std::string());
            return true;
        }
        case noHaltSearchE: {
            auto const entry = apiTranslationM.find(name);
            if (entry == apiTranslationM.end()) {
                KADO_SET_ERROR(errorInfoM, "Unable to locate translation entry  for no-halt-search",
                               errorGenericE);
                return false;
            }
            KadoLx::vector<std::string> targets;
            SplitStringBySpacesG(entry->second, targets, '+');
            // The value goes to each target as given, without a check at this point.
            for (std::string const& target : targets)
                out.insert(target, value);
            return true;
        }
    }
    // Every case above returns, so only a number outside the listed names gets here.
    KADO_SET_ERROR(errorInfoM, "Unknow KadoLx parameter", errorGenericE);
    return false;
}

// Records, for each setting a client is about to change, the value in force beforehand. It must
// run before the client's values reach the controls, or it would record those instead. With
// controls "fe" and "search", the entry "*.beam" is looked up as "fe.beam", "search.beam" and
// plain "beam", while "search.beam" concerns that one control.
void EngineComposition::note_client_values(ParamSet const& entries)
{
    for (ParamIter it(entries); it; ++it) {
        std::string const& name = it.get_name();
        bool const wildcard = name.compare(0, 2, "*.") == 0;
        std::string const top = wildcard ? name.substr(2) : name;
        bool control = false;
        std::vector<CtrlBase*> const& controls = controlsM.get_controls();
        std::vector<std::string> const& names = controlsM.get_names();
        for (size_t i = 0; i < controls.size(); ++i) {
            std::string const prefix = names[i] + ".";
            std::string rest;
            if (wildcard)
                rest = top;
            else if (name.compare(0, prefix.size(), prefix) == 0)
                rest = name.substr(prefix.size());
            else
                continue;
            control = true;
            // The first recorded value wins. On a second change the control already holds the
            // client's earlier value, which must not replace the baseline.
            if (baselineM.count(prefix + rest) != 0) continue;
            // Before a client's value reaches it (at the next segment) the
            // control holds the value in force: its own answer, else what
            // it was configured with.  A control that tells nothing and was
            // configured with nothing keeps a client's value.
            std::string value;
            if (!controls[i]->get_segment_value(rest, value)) {
                auto const task = controlTasksM.find(names[i]);
                if (task == controlTasksM.end()) continue;
                ParamSet const view(configurationM, task->second, true);
                ParamSet const own(view, names[i], true);
                ParamIter const configured = own.find_sub(rest, true, false);
                if (!configured) {
                    // No value is known yet, so only the name is kept; get_configured_values later
                    // looks for a default recorded by the module.
                    unresolvedM.insert(prefix + rest);
                    continue;
                }
                value = configured.get_value();
            }
            baselineM[prefix + rest] = value;
        }
        // The acoustic model reads the segment's parameters as they are.
        if ((wildcard || !control) && baselineM.count(top) == 0) {
            auto const built = acModelDefaultsM.find(top);
            if (ParamIter const value = configurationM.find_sub(top, true, false))
                baselineM[top] = value.get_value();
            else if (built != acModelDefaultsM.end())
                baselineM[top] = built->second;
        }
    }
}

// Writes out the values to go back to. Recorded baselines come first, then module defaults for
// names that had no known value; a name with neither is left out.
void EngineComposition::get_configured_values(ParamSet& out) const
{
    for (auto const& entry : baselineM)
        out.insert(entry.first, entry.second);
    for (std::string const& name : unresolvedM) {
        // A name can be unresolved at first and gain a baseline in a later call, once its control
        // answers; the baseline then takes precedence.
        if (baselineM.count(name) != 0) continue;
        auto const found = moduleDefaultsM.find(name);
        if (found != moduleDefaultsM.end()) out.insert(name, found->second);
    }
}

// Files a module's recorded defaults under "control.name", the form note_client_values uses, so
// that both can be matched. For control "search" in task "main", the names "main.search.beam",
// "search.beam" and "beam" all become "search.beam".
void EngineComposition::add_module_defaults(std::string const& control,
                                            std::map<std::string, std::string> const& recorded)
{
    std::string const own = control + ".";
    auto const task = controlTasksM.find(control);
    std::string const full = task == controlTasksM.end() ? own : task->second + "." + own;
    for (auto const& entry : recorded) {
        std::string const& name = entry.first;
        std::string key;
        // The longer prefix is tried first. If task and control were both called "search", testing
        // the short one first would leave "search.search.beam" unshortened.
        if (name.compare(0, full.size(), full) == 0)
            key = own + name.substr(full.size());
        else if (name.compare(0, own.size(), own) == 0)
            key = name;
        else
            key = own + name;
        // emplace does not overwrite, so the first default recorded for a key is kept.
        moduleDefaultsM.emplace(key, entry.second);
    }
}

// Files the defaults under each name the search has among the controls, found by address as in
// check_search_params. Without a search nothing is recorded.
void EngineComposition::add_search_defaults(std::map<std::string, std::string> const& recorded)
{
    std::vector<CtrlBase*> const& controls = controlsM.get_controls();
    std::vector<std::string> const& names = controlsM.get_names();
    for (size_t i = 0; i < controls.size(); ++i)
        if (searchM && controls[i] == static_cast<CtrlBase*>(searchM))
            add_module_defaults(names[i], recorded);
}

}  // namespace Kado
