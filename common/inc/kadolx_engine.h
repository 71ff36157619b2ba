// The recognition engine: one engine composition per language, built from an
// acoustic package by initialize, the grammar records shared by all
// languages, and the operations of the client interface (AsrEngine).
//
// The active composition is the one addAudio, run, stop, get_result,
// deactivateGrammar, setParam and getParam work on; initialize and
// activateGrammar choose it and leave a new segment pending, which the next
// addAudio opens.  Parameters never act on a running segment: they collect
// in each composition's open-segment set and apply when its next segment
// opens.
//
// No operation throws to the client: each answers false, -1 (an id) or -2
// (a run status) and leaves the reason in errorInfoM.
#ifndef KADO_KADOLX_ENGINE_H
#define KADO_KADOLX_ENGINE_H

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "asr_engine_kado.h"
#include "clock_timer.h"
#include "engine_composition_kado.h"
#include "error_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Kado {

class PackageObjectBuilder;
class FileObjectBuilder;
class EngineStatePackage;

// The defined grammars and their ids, unique across every language of the
// engine.  Neither a record's end nor the manager's unloads anything from a
// search.
class GrammarManager {
public:
    struct Record {
        int id;
        std::string name;
        // The grammar's parameters given to the search, with what the search
        // wrote back when it defined the grammar.
        ParamSet params;
        EngineComposition* composition;  // not owned
        ParamSet* segmentParams;         // the composition's open-segment set
    };

    GrammarManager() : nextIdM(0) {}
    ~GrammarManager();
    GrammarManager(GrammarManager const&) = delete;
    GrammarManager& operator=(GrammarManager const&) = delete;

    // Defines the grammar in composition's search: its new id, or -1 (the
    // search's reason in the error record; no id used up).
    int assign_handle(char const* name, ParamSet const& params, EngineComposition* composition,
                      ParamSet* segment_params);
    // Unloads the grammar from its search and drops its record.  The next id
    // becomes one above the largest id still defined (1 when none is left).
    // false for an id of no record and, keeping the record, when the search
    // refuses to unload it (its reason in the error record).
    bool unload_grammar(int id);
    // The record of id; null when none.
    Record* find(int id);

    int get_next_id() const { return nextIdM; }
    size_t size() const { return recordsM.size(); }
    ErrorInfo& get_error_info() { return errorInfoM; }

private:
    std::list<Record*> recordsM;
    int nextIdM;
    ErrorInfo errorInfoM;
};

// Builds the engine's view of the package's objects: for each entry (K, V) of
// translation, K + ".data" and K + ".length" from V's entries in objects.
void translate_pkgnames(ParamSet const& objects, ParamSet const& translation, ParamSet& out);

class KadoLxEngine : public AsrEngine {
public:
    // params is not read.
    KadoLxEngine(AsrEngine::Callbacks* callbacks, ParamSet params);
    ~KadoLxEngine() override;
    KadoLxEngine(KadoLxEngine const&) = delete;
    KadoLxEngine& operator=(KadoLxEngine const&) = delete;

    // The image is trusted to be whole: its root chunk's size word is taken
    // as its length (for a whole file mapped by the caller).
    bool initialize(char* package, ParamSet const& params) override;
    // The image of length bytes (from a client or a file read into memory):
    // a root chunk that claims more than length is refused before anything
    // is read from it.  The package's text is of unknown origin: the files
    // it names are relative to the folder of the package's file, which the
    // caller names with "package_file" (else to the working directory), and
    // absolute names are refused; the caller's own parameters may name any.
    bool initialize(char* package, size_t length, ParamSet const& params);
    bool loadGrammarSource(char* package, ParamSet& params) override;
    int defineGrammar(ParamSet const& params, char const* name) override;
    bool unloadGrammar(int id) override;
    bool activateGrammar(int count, int* ids, int* weights, bool replace) override;
    bool addAudio(void* samples, int count, bool prompt_playing) override;
    int run(KadoLx_RunOption option) override;
    bool stop(KadoLx_StopOption option) override;
    bool get_result(BasicSearchResult<float>& result, int nbest) override;
    bool deactivateGrammar(int id) override;
    // Besides the engine's parameters, a client's module parameters (direct
    // names) and the custom ones: "configured-values" puts back, in the open
    // segment of each composition, the value its modules were configured with
    // for every module parameter a client changed there (see
    // EngineComposition); a client's value set after it wins over those it
    // reaches until the segment opens.
    bool setParam(ParamSet const& params) override;
    // Besides the state, the endpointed audio, the frame period, the sample
    // rate and the audio format: "configured-values" adds to the query the
    // value the active composition was configured with for each module
    // parameter a client changed (see EngineComposition).
    bool getParam(ParamSet& query) override;

    // The composition and the open-segment set of params' "language"
    // (default "En_US"): the first one built for it, or null.
    EngineComposition* find_engine(ParamSet const& params);
    ParamSet* find_open_segment_paramset(ParamSet const& params);
    // The frame stream module published as output; null (with the error
    // "Unable to find  %s") when there is none.
    FrontEndItf<float>* find_fe_float_itf(std::string const& module, std::string const& output);

    // The state of the engine as the client sees it, for tests and tools.
    EngineComposition* get_active_composition() const { return activeCompositionM; }
    ParamSet* get_active_segment_params() const { return activeSegmentParamsM; }
    bool is_segment_pending() const { return openSegmentPendingM; }
    size_t get_composition_count() const { return compositionsM.size(); }
    ParamSet& get_shared_params() { return sharedParamsM; }
    GrammarManager& get_grammar_manager() { return *grammarManagerM; }
    // The engine's own timers: the library's timer pointers name them while
    // one of its operations runs, so that engines that take turns on one
    // thread each count their own times.
    ClockTimer& get_timers() { return timersM; }

    ErrorInfo errorInfoM;

private:
    typedef std::list<std::pair<std::string, EngineComposition*>> CompositionList;
    typedef std::list<std::pair<std::string, ParamSet*>> SegmentParamsList;

    bool initialize_unguarded(char* package, size_t length, ParamSet const& params);
    int define_grammar_unguarded(ParamSet const& params, char const* name);
    bool unload_grammar_unguarded(int id);
    bool activate_grammar_unguarded(int count, int* ids, int* weights, bool replace);
    bool add_audio_unguarded(void* samples, int count, bool prompt_playing);
    bool get_result_unguarded(BasicSearchResult<float>& result, int nbest);
    bool set_param_unguarded(ParamSet const& params);
    bool get_param_unguarded(ParamSet& query);
    bool set_api_param(KadoLxParamName name, std::string const& entry, std::string const& value);
    bool set_state(std::string const& value);
    // Takes out of segment what the last "set-state" put there for
    // composition and no one has changed since, and lets its bytes go.
    void forget_state(EngineComposition const* composition, ParamSet& segment);
    bool set_custom_params(ParameterSet const& custom);
    // Puts each composition's configured values in its open segment.
    void put_configured_values_back();
    // A client's value of name for segment: the values put back there that
    // it reaches stop hiding it.
    void let_client_value_win(ParamSet* segment, std::string const& name);
    // The four builder entries.
    void add_object_builders(ParamSet& params) const;
    // Records what escaped an operation.
    void record_exception(char const* operation);
    // Points the library's timer pointers at the engine's own timers.
    void bind_timers();

    EngineComposition* activeCompositionM;
    ParamSet* activeSegmentParamsM;
    CompositionList compositionsM;
    SegmentParamsList openSegmentParamsM;
    ParamSet sharedParamsM;
    ParamSet apiParamNamesM;
    bool openSegmentPendingM;
    // The names of the configured values put back in each open segment since
    // it last opened.
    std::map<ParamSet const*, std::set<std::string>> putBackM;
    // Copies of the packages given with "set-state", each kept until the
    // composition whose open-segment set points into it has opened its next
    // segment or taken a later state in its place, so that no bytes still
    // waited for are freed.
    std::list<std::pair<EngineComposition*, std::shared_ptr<KadoLx::vector<char>>>> statePackageM;
    // The entries the last "set-state" put in each composition's open-segment
    // set, until that composition opens its next segment: a later state
    // takes their place.
    std::map<EngineComposition const*, ParamSet> stateEntriesM;
    PackageObjectBuilder* packageBuilderM;
    FileObjectBuilder* fileBuilderM;
    AsrEngine::Callbacks* callbacksM;
    EngineStatePackage* engineStatePackageM;
    GrammarManager* grammarManagerM;
    ClockTimer timersM;
    bool timersBoundM;  // initialised once: the operations bind the timers
};

}  // namespace Kado

#endif
