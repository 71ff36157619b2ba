// The grammar search controller: grammar records, segments, the frame loop
// with its end-of-utterance decision, and the assembly of the result.
#include "multi_televit_kado.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <map>

#include "clock_timer.h"
#include "printf_kado.h"
#include "string_util_kado.h"
#include "trace_container.h"

namespace Kado {

// The n-best instances of the search: over one grammar's vocabulary, and the
// matcher over the merged lattice.
template int DetNbest<LexVocabNorm>::compute(BasicLattice<float>&, LexVocabNorm&,
                                             SearchResult<float>&, int);
template int DetNbest<LexVocabNorm>::compute2(BasicLattice<float>&, LexVocabNorm&,
                                              SearchResult<float>&, int);
template void DetNbest<LexVocabNorm>::cleanup();
template bool DetNbest<MergeVocabNorm>::match(BasicLattice<float>&, MergeVocabNorm&,
                                              KadoLx::vector<int>, KadoLx::vector<int>&);
template void DetNbest<MergeVocabNorm>::cleanup();

namespace {

// The lowest finite float, so that a real score compares greater and replaces it in the searches
// for a maximum.
constexpr float kTelevitNoScore = -FLT_MAX;
// Pages of the shared state map: room for this many page indices.
constexpr int64_t kVirtMapPages = 64768;
constexpr long kBucketBytes = 262144;

void StartTimer(ClockTimerUnit* timer)
{
    if (timer) timer->Start();
}

void StopTimer(ClockTimerUnit* timer)
{
    if (timer) timer->Stop();
}

// The search and observation-model timers start and stop together at the
// frame loop's ends: one reading of the process times serves both (a
// reading is a system call, and the loop runs every frame), and none is
// taken while neither timer's figures would be shown.
ProfTimer::CpuTimes ReadTimes()
{
    bool const wanted = (searchTimerS && searchTimerS->wants_cpu()) ||
                        (obsmodelTimerS && obsmodelTimerS->wants_cpu());
    return wanted ? ProfTimer::ReadCpuTimes() : ProfTimer::NoCpuTimes();
}

void StartTimer(ClockTimerUnit* timer, ProfTimer::CpuTimes const& now)
{
    if (timer) timer->Start(now);
}

void StopTimer(ClockTimerUnit* timer, ProfTimer::CpuTimes const& now)
{
    if (timer) timer->Stop(now);
}

}  // namespace

int mymin(int a, int b) { return a < b ? a : b; }

MultiTelevit::MultiTelevit(ParamSet const& params, ObsModelItfBase* scores,
                           AcModelItf<float>* acModel, ObsModelItfBase* background,
                           AlignCtrl* align, FrontEndItf<float>* spdetStatus)
    : SearchCtrl<float>(params),
      searchLoggerM(LoggerNameG(params, "Search")),
      paramsM(params),
      obsModelM(dynamic_cast<ObsModelItf<float>*>(scores)),
      acModelM(acModel),
      spdetStatusM(spdetStatus),
      bgConfidenceM(align, dynamic_cast<ObsModelItf<float>*>(scores),
                    dynamic_cast<ObsModelItf<float>*>(background)),
      bgWeightM(0.0f),
      latticeBuilderM(ParamSet(params, "Lattice", true)),
      mergeM(ParamSet(params, "Lattice", true)),
      vocabNbestM(ParamSet(params, "Nbest", true)),
      mergeNbestM(ParamSet(params, "Nbest", true)),
      confLoggerM("Conf"),
      virtMapM(new VirtMap),
      nbestModeM(params.find_int("nbest_mode", 1)),
      lmContextModeM(params.find_bool("lm_context_mode", false)),
      computeIncompletePathM(params.find_bool("compute_incomplete_path", false)),
      usePrecedenceM(params.find_bool("use_precedence", true)),
      nbestSizeM(params.find_int("nbest_size", 100)),
      frameIndexM(0),
      spdetSilenceM(0),
      stopReasonM(0),
      finishedM(0),
      resultCurrentM(false)
{
    // Reserves one page less than the index count, that is 64767 times the page size in states.
    virtMapM->reserve_states((kVirtMapPages - 1) * int64_t(VirtMap::kPageSize));
    arenaM.init(kBucketBytes);
    // define_vocabulary hands this struct to each core it loads, so both pointers have to be set
    // before the first grammar is defined.
    shareDataM.virtMap = virtMapM;
    shareDataM.chunkAlloc = &arenaM;
    // A set that gives only one of the two lists gets the identity map.
    if (paramsM.find_string("confidence_map.input", "").empty() ||
        paramsM.find_string("confidence_map.output", "").empty()) {
        paramsM.insert("confidence_map.input", "0+100");
        paramsM.insert("confidence_map.output", "0+100");
    }
    resultM.allocate_hyp(0);
    bgWeightM = float(paramsM.find_float("confidence_background_weight", 0.59));
}

// The enabled records are copies that share their pointers with the defined ones, so objects are
// destroyed through definedVocabsM alone and the enabled list is merely cleared. The state map
// goes last because the cores were given a pointer to it.
MultiTelevit::~MultiTelevit()
{
    for (TelevitVocabulary& record : definedVocabsM)
        destroy_record(record);
    definedVocabsM.clear();
    enabledVocabsM.clear();
    delete virtMapM;
}

// ---------------------------------------------------------------- grammars

TelevitVocabulary* MultiTelevit::find_defined(int handle)
{
    for (TelevitVocabulary& record : definedVocabsM)
        if (record.handle == handle) return &record;
    return nullptr;
}

// Returns the copy held in enabledVocabsM, not the defined record. The two share core, graph and
// dictionary, but the lattice and result that full_assembly fills belong to the enabled copy.
TelevitVocabulary* MultiTelevit::find_enabled(int handle)
{
    for (TelevitVocabulary& record : enabledVocabsM)
        if (record.handle == handle) return &record;
    return nullptr;
}

// The order follows who uses whom: the core goes before the graphs it was loaded with, and each
// graph before the handle whose data it was initialized from. The pointers are cleared so that the
// record does not keep addresses of deleted objects.
void MultiTelevit::destroy_record(TelevitVocabulary& record)
{
    delete record.core;
    record.core = nullptr;
    delete record.dictionary;
    record.dictionary = nullptr;
    delete record.graph;
    record.graph = nullptr;
    delete record.miniGraph;
    record.miniGraph = nullptr;
    ObjectBuilderReleaseG(record.graphHandle);
    record.graphHandle = nullptr;
    ObjectBuilderReleaseG(record.miniGraphHandle);
    record.miniGraphHandle = nullptr;
}

// Walks the arcs of each state and refuses a mini graph with external labels, with acoustic labels
// outside the model, or with a first final state that is not a null state. Without an acoustic
// model the count is -1, so that no label passes the range test below.
bool MultiTelevit::mini_graph_fits(ArcGraph& mini)
{
    int32_t const leaves = acModelM ? acModelM->get_id_count() : -1;
    int32_t const n = mini.state_count();
    for (int32_t s = 0; s < n; ++s) {
        if (!mini.first_arc(s)) continue;
        ArcGraphArc a;
        bool last;
        do {
            last = mini.next_arc(a);
            if (uint32_t(a.label) & ViteSearchBase::kExternalLabel) return false;
            uint32_t const x = uint32_t(a.arc) & ViteSearchBase::kStateMask;
            // The label is tested only when the masked target lies below nstates. With 3 leaves
            // the labels 0, 1 and 2 pass there and 3 is refused.
            if (x < uint32_t(mini.nstates()) && (a.label < 0 || a.label >= leaves)) return false;
        } while (!last);
    }
    // A graph without final states is accepted. Otherwise final state 0 is the one that counts,
    // the same one MiniViteCore::get_final looks for.
    return mini.nfinals() < 1 || mini.is_null_state(mini.final_state(0));
}

void MultiTelevit::graph_failed(ErrorInfo const& reason)
{
    std::string const& why = reason.get_message();
    KADO_SET_ERROR(errorInfoM,
                   why.empty() ? std::string("Failed to initialize ArcGraph")
                               : "Failed to initialize ArcGraph: " + why,
                   errorGenericE);
}

// Builds the record in place at the end of definedVocabsM: core, graph, optional mini graph, then
// the load into the core and the dictionary. The steps sit in a loop that runs once, so each
// failure sets its error and breaks to the common exit, where undo is disarmed on success only.
bool MultiTelevit::define_vocabulary(int handle, ParamSet const& params, ParamSet& /*unused*/)
{
    if (find_defined(handle)) {
        KADO_SET_ERROR(errorInfoM,
                       "Cannot define vocabulary with same id as one that is already defined.",
                       errorGenericE);
        return false;
    }
    definedVocabsM.emplace_back();
    // A definition that fails, also by an exception part way, leaves no
    // record behind: it would hold the handle and the objects taken so far.
    struct Undo {
        // The destructor takes back the last record of the list, so nothing else may be appended
        // to definedVocabsM while this guard is alive.
        MultiTelevit* self;
        bool armed;
        ~Undo()
        {
            if (!armed) return;
            self->destroy_record(self->definedVocabsM.back());
            self->definedVocabsM.pop_back();
        }
    } undo{this, true};
    TelevitVocabulary& record = definedVocabsM.back();
    record.handle = handle;
    record.core = new ViteCore;
    ParamSet objects;
    bool ok = false;
    do {
        if (!record.core->init(paramsM, acModelM, searchLoggerM)) {
            KADO_SET_ERROR(errorInfoM, "ViteCore itialization failed", errorGenericE);
            break;
        }
        record.graphHandle = ObjectBuilderCreateG("graph_file", params, "ArcGraph", true);
        if (record.graphHandle->fail()) {
            graph_failed(record.graphHandle->get_error_info());
            break;
        }
        record.graph = new ArcGraph;
        if (!record.graph->init(record.graphHandle->get_data(), record.graphHandle->get_size())) {
            graph_failed(record.graph->error_info());
            break;
        }
        // The parameter set only carries the pointer to load_vocab. The record stays the owner and
        // deletes the graph in destroy_record.
        objects.insert("graph", "Kado::ArcGraph*", record.graph);
        // A garbage lexeme of -1 means the grammar has none and needs no mini graph. With any
        // other value a mini graph becomes mandatory, and its absence fails the definition with an
        // error code of its own.
        if (record.graph->garbage_lexeme() != -1) {
            record.miniGraphHandle =
                ObjectBuilderCreateG("mini_graph_file", params, "ArcGraph", true);
            if (record.miniGraphHandle->fail()) {
                KADO_SET_ERROR(errorInfoM, "No garbage model loaded", errorNoGarbageModelE);
                break;
            }
            record.miniGraph = new ArcGraph;
            bool const miniOk = record.miniGraph->init(record.miniGraphHandle->get_data(),
                                                       record.miniGraphHandle->get_size());
            if (!miniOk) graph_failed(record.miniGraph->error_info());
            objects.insert("minigraph", "Kado::ArcGraph*", record.miniGraph);
            KADO_TRACEF(searchLoggerM, VERBOSE, "Using a garbage model for grammar id %d", handle);
            if (!miniOk) break;
            if (!mini_graph_fits(*record.miniGraph)) {
                KADO_SET_ERROR(errorInfoM, "Grammar load failed", errorGenericE);
                break;
            }
        }
        if (!record.core->load_vocab(shareDataM, objects, 0.0f)) {
            KADO_SET_ERROR(errorInfoM, "Grammar load failed", errorGenericE);
            break;
        }
        // The dictionary is built on the lexical vocabulary of the core's graph, so it has to wait
        // until load_vocab has succeeded.
        record.dictionary = new DictionaryLexeme<short>(record.core->graphM->lexvocab());
        ok = true;
    } while (false);
    undo.armed = !ok;
    return ok;
}

// The grammar is disabled first because the enabled copy holds the same raw pointers, which would
// dangle once destroy_record has run. The result of that call is ignored, since a grammar that is
// defined but not enabled may be unloaded too.
bool MultiTelevit::unload_vocabulary(int handle, ParamSet const& /*unused*/)
{
    disable_vocabulary(handle);
    for (auto it = definedVocabsM.begin(); it != definedVocabsM.end(); ++it) {
        if (it->handle != handle) continue;
        destroy_record(*it);
        definedVocabsM.erase(it);
        return true;
    }
    KADO_SET_ERROR(errorInfoM,
                   SPrintf("MultiTelevit::unload_vocabulary: vocabulary handle %d not found")
                       << handle,
                   errorGenericE);
    return false;
}

bool MultiTelevit::enable_vocabulary(int handle, ParamSet const& /*unused*/, int weight,
                                     int totalWeight)
{
    // A grammar that is already enabled counts as success and keeps the weight it was enabled
    // with. To change the weight, disable it first and enable it again.
    if (find_enabled(handle)) return true;
    TelevitVocabulary* record = find_defined(handle);
    if (!record) {
        KADO_SET_ERROR(errorInfoM,
                       "MultiTelevit::enable_vocabulary cannot enable vocab that is not defined.",
                       errorGenericE);
        return false;
    }
    // A weight that is not a proportion would give the grammar's paths an
    // infinite or undefined score and blank out the other grammars.
    if (totalWeight <= 0 || weight < 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("MultiTelevit::enable_vocabulary: invalid weight %d/%d")
                           << weight << totalWeight,
                       errorGenericE);
        return false;
    }
    // From here on the grammar exists twice, as a defined and as an enabled record with the same
    // core. The settings below go to that core and so hold for both.
    enabledVocabsM.push_back(*record);
    ViteCore* core = record->core;
    core->allocate_search_space();
    // The weight becomes a base 10 log score: 25 of 100 gives about -0.602 and 100 of 100 gives 0,
    // which leaves the paths of a sole grammar unchanged.
    core->entryScoreM = std::log10(float(weight) / float(totalWeight));
    // paramsM also holds what earlier segments merged into it, so a grammar enabled late starts
    // from the values now in force and not from those at its definition.
    core->set_params(paramsM);
    return true;
}

// Frees the core's search space and drops the enabled copy. Core, graph and dictionary stay with
// the defined record, so the grammar can be enabled again without loading it anew.
bool MultiTelevit::disable_vocabulary(int handle)
{
    for (auto it = enabledVocabsM.begin(); it != enabledVocabsM.end(); ++it) {
        if (it->handle != handle) continue;
        it->core->free_search_space();
        enabledVocabsM.erase(it);
        return true;
    }
    KADO_SET_ERROR(errorInfoM,
                   SPrintf("MultiTelevit::disable_vocabulary: vocabulary handle %d not found")
                       << handle,
                   errorNotEnabledE);
    return false;
}

bool MultiTelevit::disable_all()
{
    while (!enabledVocabsM.empty()) {
        enabledVocabsM.front().core->free_search_space();
        enabledVocabsM.pop_front();
    }
    return true;
}

bool MultiTelevit::print_lattice(ParamSet const& /*params*/) { return false; }

// Looks among the enabled grammars only; a grammar that is merely defined is reported as not
// found. The dictionary remains the property of the record, so the pointer must not be used after
// unload_vocabulary.
bool MultiTelevit::get_dictionary(int handle, Dictionary<short>*& dictionary)
{
    if (enabledVocabsM.empty()) {
        KADO_SET_ERROR(errorInfoM,
                       "Grammar (vocabulary) list is empty. No dictionary pointer to be found.",
                       errorGenericE);
        return false;
    }
    if (TelevitVocabulary* record = find_enabled(handle)) {
        dictionary = record->dictionary;
        if (dictionary) return true;
        KADO_SET_ERROR(errorInfoM,
                       "Dictionary pointer from grammar (vocab) list is invalid (null).",
                       errorGenericE);
        return false;
    }
    KADO_SET_ERROR(errorInfoM, "No grammar match the given handle. No dictionary to provide.",
                   errorGenericE);
    dictionary = nullptr;
    return false;
}

// Reports the first enabled grammar alone and compares nothing across grammars. Without an enabled
// grammar it returns 0 and leaves the result as it was.
int MultiTelevit::get_current_result(SearchResult<float>& result)
{
    if (enabledVocabsM.empty()) return 0;
    TelevitVocabulary& first = enabledVocabsM.front();
    first.core->finish_utterance(result, first.handle);
    return 1;
}

// ---------------------------------------------------------------- segments

bool MultiTelevit::check_params(ParamSet const& params)
{
    if (!ViteCore::check_params(params, errorInfoM)) return false;
    // The weights of the confidence are read as floats: a value that is no
    // finite float makes every confidence no number.
    for (char const* name :
         {"confidence_background_weight", "Lattice.apost_weight",
          "Lattice.confidence_aposterior_weight", "Lattice.confidence_score_weight"}) {
        ParamIter const found = params.find(name);
        if (!found) continue;
        double value = 0.0;
        // The value is tested again after the conversion to float: 1e39 is a finite double but
        // lies beyond the float range, so it is refused here.
        if (!params.find(name, value, false) || !std::isfinite(value) ||
            !std::isfinite(static_cast<float>(value))) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Search parameter %s: \"%s\" is not a usable number")
                               << name << ShownTextG(found.get_value()),
                           errorInvalidValueE);
            return false;
        }
    }
    // The utterance confidence blends its two parts by their weights, which
    // it divides by their sum: neither is negative and one of them counts.
    // A weight not given is the one in force.
    char const* const blend[2] = {"Lattice.confidence_aposterior_weight",
                                  "Lattice.confidence_score_weight"};
    double const inForce[2] = {mergeM.confidence_aposterior_weight, mergeM.confidence_score_weight};
    // Starting from the weights in force lets a client change one of the two. With 0.5 and 0.5 in
    // force, setting the first to 0 passes because the sum is still 0.5; setting the second to 0
    // in a later segment is then refused.
    double weights[2] = {inForce[0], inForce[1]};
    bool given = false;
    for (int i = 0; i < 2; ++i) {
        ParamIter const found = params.find(blend[i]);
        if (!found) continue;
        given = true;
        params.find(blend[i], weights[i], false);
        if (weights[i] < 0.0) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Search parameter %s must not be negative. Specified %s")
                               << blend[i] << ShownTextG(found.get_value()),
                           errorInvalidValueE);
            return false;
        }
    }
    // The sum is formed in float because that is how the weights are used: 1e-60 is positive as a
    // double but becomes 0. Writing the test as a negated comparison refuses a sum that is no
    // number as well.
    if (given && !(static_cast<float>(weights[0]) + static_cast<float>(weights[1]) > 0.0f)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Search parameters %s and %s must not both be 0")
                           << blend[0] << blend[1],
                       errorInvalidValueE);
        return false;
    }
    // Each list of the confidence map on its own: a client may give the
    // two lists of a map of another length one after the other, so that
    // their lengths are compared when the segment opens.
    for (char const* name : {"confidence_map.input", "confidence_map.output"}) {
        ParamIter const found = params.find(name);
        if (!found) continue;
        bool const positions = name == std::string("confidence_map.input");
        if (!PiecewiseLinearMap::check_list(found.get_value(), positions)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf(positions ? "Search parameter %s: \"%s\" is no list of at "
                                               "least two ascending finite numbers"
                                             : "Search parameter %s: \"%s\" is no list of at "
                                               "least two finite numbers")
                               << name << ShownTextG(found.get_value()),
                           errorInvalidValueE);
            return false;
        }
    }
    return true;
}

bool MultiTelevit::get_segment_value(std::string const& name, std::string& value) const
{
    ParamIter const found = paramsM.find_sub(name, true, false);
    if (!found) return false;
    value = found.get_value();
    return true;
}

// The checks that can refuse the segment come first, so paramsM, the merge settings and the frame
// counters still hold their former values when false is returned. Past the confidence map nothing
// here can fail.
bool MultiTelevit::open_segment(ParamSet const& params)
{
    // A value the grammar searches cannot use is refused, not changed.
    if (!check_params(params)) return false;
    // The map the segment leaves in force, checked before it is kept: a map
    // refused here stays out of the values the next segments start from.
    ParamSet map(paramsM, "confidence_map", true);
    map.insert(ParamSet(params, "confidence_map", true), "");
    if (!confMapM.set_mapping(map)) {
        KADO_SET_ERROR(errorInfoM, "failed to initialize confidence map.", errorGenericE);
        return false;
    }
    // The arena is marked once per segment. Opening again without close_segment keeps the first
    // mark, so that one release covers both.
    if (!arenaMarkedM) {
        arenaM.mark();
        arenaMarkedM = true;
    }
    // The merge has to precede start_utterance below, which is given paramsM and must see the new
    // values.
    paramsM.insert(params, "");
    mergeM.set_params(ParamSet(params, "Lattice", true));
    // The last result is the context of the next utterance of the call; a
    // new call (read from this segment's parameters alone, the kept ones
    // would hold it for good) starts without it.
    bool const context = lmContextModeM && !params.find_bool("new-call", false);
    // resultM is deliberately not emptied on opening, since the cores may read it here as context.
    // Clearing resultCurrentM is enough to keep get_result from handing it out as the new
    // utterance's result.
    for (TelevitVocabulary& record : enabledVocabsM)
        record.core->start_utterance(paramsM, context ? &resultM : nullptr);
    frameIndexM = 0;
    finishedM = 0;
    resultCurrentM = false;
    stopReasonM = 0;
    // process_frames takes the number of entries here as the index of the next frame to request,
    // so clearing the list restarts the segment at frame 0.
    frameStatusM.clear();
    bgWeightM = float(params.find_float("confidence_background_weight", bgWeightM));
    params.find("compute_incomplete_path", computeIncompletePathM);
    // Before the first frame there is no previous best, and 0 stands in for it: with a beam of 6,
    // MiniViteCore computes its entry threshold for that frame as -6.
    shareDataM.prevFrameBest = 0.0f;
    spdetSilenceM = 0;
    return true;
}

// Does nothing unless a mark is set, so a repeated call does not release twice.
void MultiTelevit::close_segment()
{
    if (!arenaMarkedM) return;
    arenaM.release();
    arenaMarkedM = false;
}

// Runs without a frame limit and without blocking until the data run out or the utterance ends.
// The end sets finishedM, which get_result requires before it assembles the full n-best list. A
// positive frame count becomes statusOkE, while 0 and -2 are passed on as status codes by value.
StatusCode MultiTelevit::compute(bool /*single*/, bool /*blocking*/)
{
    int const rc = process_frames(0, false);
    if (rc == -1) {
        finishedM = 1;
        return statusEofE;
    }
    if (rc > 0) return statusOkE;
    return static_cast<StatusCode>(rc);
}

// Reports -1 once compute has seen the end or a firm-up has stopped the search, and 0 otherwise.
int MultiTelevit::get_buffered_frame_count() { return finishedM != 0 || stopReasonM == 2 ? -1 : 0; }

// Returns the number of frames processed, -1 at the end of the utterance or stream, and -2 on an
// error. A limit of 0 or less means no limit. The search timer runs throughout, while the
// observation timer covers just the stretch that prepares a frame, so each way out has to stop the
// timers still running.
int MultiTelevit::process_frames(int maxFrames, bool blocking)
{
    ProfTimer::CpuTimes times = ReadTimes();
    StartTimer(searchTimerS, times);
    int frames = 0;
    resultCurrentM = false;
    DataStatus status(dataInvalidE);
    StartTimer(obsmodelTimerS, times);
    while (maxFrames <= 0 || frames < maxFrames) {
        // One status is stored per consumed frame, so the size of the list is the index of the
        // next frame. A frame that was not ready adds no entry and is requested again by the next
        // call.
        if (!obsModelM->set_frame_index(int(frameStatusM.size()))) {
            KADO_COPY_ERROR(errorInfoM, obsModelM->get_error_info(),
                            "MultiTelevit::process_frames()");
            times = ReadTimes();
            StopTimer(obsmodelTimerS, times);
            StopTimer(searchTimerS, times);
            return -2;
        }
        StatusCode const rc = obsModelM->prep_frame(blocking, &status);
        times = ReadTimes();
        StopTimer(obsmodelTimerS, times);
        if (rc == statusEofE) {
            // The stop reasons set in this method are 3 for the end of the stream, 2 for an
            // accepted firm-up, and 1 for a return that can be continued, after a frame that was
            // not ready or a reached limit.
            stopReasonM = 3;
            StopTimer(searchTimerS, times);
            return -1;
        }
        if (rc == statusErrE) {
            KADO_COPY_ERROR(errorInfoM, obsModelM->get_error_info(),
                            "MultiTelevit::process_frames()");
            StopTimer(searchTimerS, times);
            return -2;
        }
        if (rc != statusOkE) {
            stopReasonM = 1;
            StopTimer(searchTimerS, times);
            return frames;
        }
        // Reset before the grammars run, because MiniViteCore only raises the shared best. Without
        // the reset a high score of the previous frame would prune this one.
        shareDataM.frameBest = kTelevitNoScore;
        float best = kTelevitNoScore;
        // The end the best grammar proposes at this frame: a proposal holds
        // for its own frame only.
        int32_t silenceLength = 0;
        TelevitVocabulary* candidate = nullptr;
        KADO_TRACEF(searchLoggerM, DEBUG, "process frame %d, data status %d",
                    obsModelM->get_frame_index(), int(status.get_word()));
        frameStatusM.push_back(status);
        bool const scored = status == dataOkE;
        for (TelevitVocabulary& record : enabledVocabsM) {
            ViteCore* core = record.core;
            // Frames with usable data advance the search, and the others only let the core judge
            // the silence. In both cases 0 means no proposal to end, -2 an error, and another
            // value is taken as the silence length the core asks for.
            int const r = scored ? core->AdvanceFrame(obsModelM, frameIndexM)
                                 : core->silence_firmup(frameIndexM);
            if (r == -2) {
                KADO_COPY_ERROR(errorInfoM, core->get_error_info(),
                                "MultiTelevit::process_frames()");
                StopTimer(searchTimerS);
                return -2;
            }
            // Only the best grammar may propose the end. If one at -40 proposes 30 frames and a
            // later one at -35 proposes nothing, candidate goes back to null. On equal scores the
            // earlier grammar is kept.
            if (core->bestScoreM > best) {
                best = core->bestScoreM;
                silenceLength = r;
                candidate = r != 0 ? &record : nullptr;
            }
        }
        obsModelM->advance_frame();
        // Counted up before the detector is read, so frameIndexM is now the number of frames
        // searched and the loop below lets the detector catch up to exactly that point.
        ++frameIndexM;
        ++frames;
        shareDataM.prevFrameBest = shareDataM.frameBest;
        if (!spdetStatusM) {
            // Without a detector the trailing silence is set so high that a proposal of up to
            // 100000 frames is accepted on the search's word alone.
            spdetSilenceM = 100000;
        } else {
            DataStatus spdet(dataInvalidE);
            // The buffer holds at least one element, so data() points to real storage even if the
            // detector reports a dimension of 0.
            spdetFrameM.resize(size_t(std::max(spdetStatusM->get_dim(), 1)));
            while (spdetStatusM->get_frame_index() < frameIndexM) {
                int const index = spdetStatusM->get_frame_index();
                StatusCode const got =
                    spdetStatusM->read_frame(spdetFrameM.data(), blocking, &spdet);
                // The detector may lag behind the search. Its missing frames are read in a later
                // pass, and until then the silence count stays where it is.
                if (got != statusOkE) break;
                if (searchLoggerM.iflog(DEBUG)) {
                    int const searchStatus = index >= 0 && index < int(frameStatusM.size())
                                                 ? int(frameStatusM[size_t(index)].get_word())
                                                 : 0;
                    KADO_TRACEF(searchLoggerM, DEBUG,
                                "multi_televit: spdet frame: (%5d)  DataStatus: (%d)  "
                                "SpeechDetector: (%d)",
                                index, searchStatus, int(spdet.get_word()));
                }
                // Counts the detector frames since the last one with status ok: the sequence ok,
                // not ok, not ok leaves 2, and a further ok sets it back to 0.
                if (spdet == dataOkE)
                    spdetSilenceM = 0;
                else
                    ++spdetSilenceM;
                // A stream that answers without moving on is read no further.
                if (spdetStatusM->get_frame_index() <= index) break;
            }
        }
        if (candidate) {
            // The search's proposal needs the detector's consent. A proposed length of 30 is
            // accepted after 30 or more detector frames of silence; after 12 it is rejected and
            // the loop goes on with the next frame.
            if (silenceLength <= spdetSilenceM) {
                KADO_TRACEF(searchLoggerM, INFO,
                            "Firm up at frame (%d), data status: (%d),  search silence length: "
                            "(%d) trailing silence length: (%d)",
                            frameIndexM, int(status.get_word()), silenceLength, spdetSilenceM);
                stopReasonM = 2;
                StopTimer(searchTimerS);
                return -1;
            }
            KADO_TRACEF(searchLoggerM, INFO,
                        "Firm up rejected at frame (%d), data status: (%d),  search silence "
                        "length: (%d) speech detector silence length: (%d)",
                        frameIndexM, int(status.get_word()), silenceLength, spdetSilenceM);
        }
        if (maxFrames > 0 && frames >= maxFrames) {
            stopReasonM = 1;
            StopTimer(searchTimerS);
            return frames;
        }
        // The head of the loop expects the observation timer to be running, because it is stopped
        // right after prep_frame.
        StartTimer(obsmodelTimerS);
    }
    times = ReadTimes();
    StopTimer(obsmodelTimerS, times);
    StopTimer(searchTimerS, times);
    return frames;
}

// ---------------------------------------------------------------- results

namespace {

// Word sequences: shorter first, then element by element.
struct SequenceLess {
    bool operator()(std::vector<int> const& a, std::vector<int> const& b) const
    {
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
};

// A word outside the spelling table, or one without a spelling, is shown as a question mark, so
// that the trace line keeps one item per word.
std::string SpellingLine(MergeLattice& merge, std::vector<int> const& words)
{
    std::string line;
    for (int w : words) {
        char const* text =
            w >= 0 && w < merge.spellings.size() ? merge.spellings[w] : static_cast<char*>(nullptr);
        line += text ? text : "?";
        line += ' ';
    }
    return line;
}

}  // namespace

// Serves the stored result if it is current. Otherwise it takes the first grammar's path when
// incomplete paths are wanted, or assembles all enabled grammars once compute has set finishedM.
// Before that point the full mode returns true with an empty result, so callers must look at the
// hypothesis count and not only at the return value.
bool MultiTelevit::get_result(SearchResult<float>& result, int nbest)
{
    result.allocate_hyp(0);
    if (resultCurrentM) {
        // The count is capped by what the first assembly stored: a later call asking for 200 gets
        // 120 if resultM holds 120.
        if (resultM.get_hyp_count() > 0)
            result.insert(resultM, 0, mymin(nbest, resultM.get_hyp_count()));
        return true;
    }
    if (computeIncompletePathM) {
        if (enabledVocabsM.empty()) {
            KADO_SET_ERROR(errorInfoM, "No active vocabulary available to report results",
                           errorGenericE);
            return false;
        }
        TelevitVocabulary& first = enabledVocabsM.front();
        bool ok = true;
        // At the end the core closes its best path. Before the end it is asked for the common path
        // instead, which may fail, and resultCurrentM then stays false so that the next call tries
        // again.
        if (finishedM)
            first.core->finish_utterance(resultM, first.handle);
        else
            ok = first.core->common_path(resultM, first.handle);
        if (!ok) return false;
        resultCurrentM = true;
        if (resultM.get_hyp_count() > 0) result.insert(resultM, 0, 1);
        return true;
    }
    if (!finishedM) return true;
    if (!full_assembly(nbest)) return false;
    resultCurrentM = true;
    if (resultM.get_hyp_count() > 0)
        result.insert(resultM, 0, mymin(nbest, resultM.get_hyp_count()));
    // The merged lattice is released only now, because the matching and the confidences in
    // full_assembly read from it.
    mergeM.cleanup();
    return true;
}

// Takes frames without usable data out of the tokens of the first hypothesis. Token ends are
// exclusive. For a token over 10 to 20 with holes at 14 and 15, a transparent lexeme is split into
// 10 to 14 and 16 to 20, while another lexeme gets a warning and starts at 16. A hole at the very
// start just moves the start, and one that reaches the end leaves a last piece of zero length.
void MultiTelevit::fill_holes(TelevitVocabulary& vocab)
{
    BasicSearchResult<float>& result = vocab.result;
    LexVocabAPI* lexvocab = vocab.core->graphM ? vocab.core->graphM->lexvocab() : nullptr;
    int const tokens = result.get_tok_count(0);
    int64_t const known = int64_t(frameStatusM.size());
    // A frame outside the recorded statuses counts as no hole, so token times beyond the known
    // frames are left alone and the list is not read out of range.
    auto hole = [&](int f) { return f >= 0 && f < known && frameStatusM[size_t(f)] != dataOkE; };
    std::vector<std::array<int, 3>> pieces;
    for (int i = 0; i < tokens; ++i) {
        auto token = result(0, i);
        int const S = token->get_start_frame();
        int const E = token->get_end_frame();
        int const lexeme = token->get_token();
        bool const transparent = lexvocab && lexeme >= 0 && lexeme < lexvocab->lexeme_count() &&
                                 lexvocab->is_transparent(lexeme);
        int s = S;
        int f = S;
        while (f < E) {
            int const hs = f;
            while (f < E && hole(f)) {
                KADO_TRACEF(searchLoggerM, DEBUG, "Frame: %d status: %d", f,
                            int(frameStatusM[size_t(f)].get_word()));
                ++f;
            }
            int const he = f;
            if (he > hs) {
                if (hs > s) {
                    if (transparent)
                        pieces.push_back({i, s, hs});
                    else
                        KADO_TRACEF(searchLoggerM, WARNING, "Hole found in \"%s\": %d %d",
                                    token->get_spelling().c_str(), hs, he);
                }
                s = he;
            }
            // The frame reached here is either no hole or the end of the token, so stepping over
            // it misses nothing.
            ++f;
        }
        if (s > S)
            KADO_TRACEF(searchLoggerM, DEBUG, "New word %s  %d %d", token->get_spelling().c_str(),
                        s, E);
        pieces.push_back({i, s, E});
    }
    int const P = int(pieces.size());
    // Each token yields at least its closing piece, so equal counts mean that no token was split
    // and piece k belongs to token k. The closing piece ends where the token ended, which is why
    // setting the start frames is enough.
    if (P == tokens) {
        for (int k = 0; k < P; ++k)
            result(0, k)->set_start_frame(pieces[size_t(k)][1]);
        return;
    }
    // The tokens are read from a copy, because allocate_tok lays out the result anew and one old
    // token may be the source of several new ones.
    BasicSearchResult<float> copy;
    copy.allocate_hyp(0);
    copy.insert(result, 0, -1);
    result.allocate_tok(0, P);
    for (int k = 0; k < P; ++k) {
        auto const& piece = pieces[size_t(k)];
        auto to = result(0, k);
        to.copy(copy(0, piece[0]));
        // Only the first piece of a split token keeps the score, so the sum over the tokens stays
        // the same: -12 becomes -12 and 0, not -12 twice.
        if (k > 0 && pieces[size_t(k - 1)][0] == piece[0]) to->set_score(0.0f);
        to->set_start_frame(piece[1]);
        to->set_end_frame(piece[2]);
    }
}

// Turns a hypothesis into the word numbers of the merged lattice, so that hypotheses of different
// grammars can be compared. Lexeme numbers belong to one grammar, hence the handle: it comes from
// the first token, or from the hypothesis itself when there are no tokens.
void MultiTelevit::merged_words(BasicSearchResult<float>& result, int hyp, KadoLx::vector<int>& out)
{
    KadoLx::vector<int> lexemes;
    int const tokens = result.get_tok_count(hyp);
    for (int i = 0; i < tokens; ++i)
        lexemes.push_back(result(hyp, i)->get_token());
    int const handle =
        tokens > 0 ? result(hyp, 0)->get_vocabulary_handle() : result.get_vocabulary_handle(hyp);
    out.clear();
    mergeM.map_words(lexemes, out, handle);
}

// Emptying resultM along with setting the error keeps a half-built list from being used later.
void MultiTelevit::fail_assembly(char const* text)
{
    KADO_SET_ERROR(errorInfoM, text, errorGenericE);
    resultM.allocate_hyp(0);
}

// Puts the best path first and then fills up from the heap. The best path is usually met again
// there and skipped, but it still uses up one of the n removals: with n of 5 the list then holds
// the best path and 4 others. Without a best grammar the result is left empty.
void MultiTelevit::plain_assembly(TEHeapSort<NbestSortStruct>& heap, TelevitVocabulary* best, int n)
{
    resultM.allocate_hyp(0);
    if (!best) return;
    resultM.insert(best->result, 0, 1);
    NbestSortStruct entry;
    for (int k = 0; k < n && heap.remove_from_heap(entry); ++k) {
        if (entry.vocabulary == best && entry.hyp == 0) continue;
        resultM.insert(entry.vocabulary->result, entry.hyp, entry.hyp + 1);
    }
}

// Lists each word sequence once per grammar that yields it, in the order of enabledVocabsM, so
// that the order of enabling decides between grammars with the same words. The grammars for the
// best path come from a match on the merged lattice, and those for the other sequences from the
// candidates alone.
bool MultiTelevit::precedence_assembly(TEHeapSort<NbestSortStruct>& heap, TelevitVocabulary* best,
                                       int n)
{
    std::vector<NbestSortStruct> candidates;
    std::vector<std::vector<int>> sequences;
    std::multimap<std::vector<int>, int, SequenceLess> index;
    NbestSortStruct entry;
    KadoLx::vector<int> merged;
    while (int(candidates.size()) < n && heap.remove_from_heap(entry)) {
        merged_words(entry.vocabulary->result, entry.hyp, merged);
        std::vector<int> key(merged.begin(), merged.end());
        // The index maps a word sequence to the positions of all candidates that carry it, and
        // sequences holds the same key by position, so lookups work in both directions.
        index.emplace(key, int(candidates.size()));
        sequences.push_back(std::move(key));
        candidates.push_back(entry);
    }
    // The first entry off the heap has to be hypothesis 0 of the grammar that full_assembly chose.
    // If the two disagree, the list would not start with the best path, and the assembly fails.
    if (candidates.empty() || candidates[0].vocabulary != best || candidates[0].hyp != 0) {
        fail_assembly("Precedence match failed to locate the best path");
        return false;
    }
    if (searchLoggerM.iflog(VERBOSE)) {
        for (auto const& e : index) {
            KADO_TRACEF(searchLoggerM, VERBOSE, "Nbest pos: %d", e.second);
            KADO_TRACE(searchLoggerM, VERBOSE, SpellingLine(mergeM, e.first));
            KADO_TRACEF(searchLoggerM, VERBOSE, "Vocab: %d",
                        int(candidates[size_t(e.second)].vocabulary->handle));
        }
    }
    KadoLx::vector<int> bestWords;
    merged_words(best->result, 0, bestWords);
    KadoLx::vector<int> grammars;
    MergeVocabNorm norm(&mergeM);
    bool const matched = mergeNbestM.match(mergeM.lattice, norm, bestWords, grammars);
    mergeNbestM.cleanup();
    if (!matched) {
        fail_assembly("Precedence match failed");
        return false;
    }
    std::vector<int> G(grammars.begin(), grammars.end());
    // When the match names no grammar, the best path is still reported under the grammar it came
    // from.
    if (G.empty()) G.push_back(best->result.get_vocabulary_handle(0));
    // The binary_search calls below need the handles in ascending order.
    std::sort(G.begin(), G.end());
    std::vector<char> used(candidates.size(), 0);
    std::vector<int> const bestKey(bestWords.begin(), bestWords.end());
    // Candidates with the same words as the best path are marked as used, whatever their grammar,
    // since the best path is entered for its grammars just below.
    auto const range = index.equal_range(bestKey);
    for (auto it = range.first; it != range.second; ++it)
        used[size_t(it->second)] = 1;
    resultM.allocate_hyp(0);
    for (TelevitVocabulary& record : enabledVocabsM) {
        if (!std::binary_search(G.begin(), G.end(), int(record.handle))) continue;
        // The same hypothesis is inserted for each matching grammar and differs only in its
        // handle: if grammars 2 and 5 both accept the words, two entries with equal tokens and
        // scores follow each other.
        resultM.insert(best->result, 0, 1);
        resultM.set_vocabulary_handle(resultM.get_hyp_count() - 1, record.handle);
    }
    // The candidates are taken in the order they left the heap. The first with a given word
    // sequence stands for all others with it, which are marked used and contribute only their
    // handles. Two candidates from one grammar put its handle into H twice, but the loop over the
    // grammars still inserts it once.
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (used[k]) continue;
        std::vector<int> H;
        auto const same = index.equal_range(sequences[k]);
        for (auto it = same.first; it != same.second; ++it) {
            used[size_t(it->second)] = 1;
            H.push_back(candidates[size_t(it->second)].vocabulary->handle);
        }
        std::sort(H.begin(), H.end());
        NbestSortStruct const& c = candidates[k];
        for (TelevitVocabulary& record : enabledVocabsM) {
            if (!std::binary_search(H.begin(), H.end(), int(record.handle))) continue;
            // Each copy carries the tokens and score of candidate k, even under another grammar's
            // handle. Repeating a sequence per grammar can make the list longer than n, and
            // get_result cuts it to the requested size.
            resultM.insert(c.vocabulary->result, c.hyp, c.hyp + 1);
            int const pos = resultM.get_hyp_count() - 1;
            resultM.set_vocabulary_handle(pos, record.handle);
            if (searchLoggerM.iflog(VERBOSE)) {
                KADO_TRACEF(searchLoggerM, VERBOSE, "Insert in nbest at pos: %d", pos);
                KADO_TRACE(searchLoggerM, VERBOSE, SpellingLine(mergeM, sequences[k]));
                KADO_TRACEF(searchLoggerM, VERBOSE, "Vocab: %d", int(record.handle));
            }
        }
    }
    return true;
}

// The order matters: the lattice confidence is set first, the background model then adjusts it,
// and the map is applied to that outcome. The other hypotheses are derived from the mapped value
// of the first. best must not be null, since its dictionary is read.
void MultiTelevit::compute_confidences(TelevitVocabulary* best)
{
    StartTimer(otherTimerS);
    int const hyps = resultM.get_hyp_count();
    if (hyps > 0 && confLoggerM.iflog(INFO)) {
        std::string line = (SPrintf("Best phrase [%d-%d]:")
                            << resultM.get_start_frame(0) << resultM.get_end_frame(0))
                               .str();
        for (int i = 0; i < resultM.get_tok_count(0); ++i)
            line += " " + resultM(0, i)->get_spelling();
        KADO_TRACE(confLoggerM, VERBOSE, line);
    }
    mergeM.confidence_score(resultM);
    bgConfidenceM.update_confidence(&resultM, best->dictionary, bgWeightM);
    if (hyps > 0) {
        float const c0 = resultM.get_conf_score(0);
        float const m = confMapM.compute(c0);
        resultM.set_conf_score(0, m);
        KADO_TRACEF(confLoggerM, VERBOSE, "Mapped confidence score: (%6.2f) -> (%6.2f)", double(c0),
                    double(m));
        float const s0 = resultM.get_score(0);
        // The others fall off from the first by their score distance, a factor of 10 for every 50
        // units: with a mapped value of 80 and scores of -100 and -150, the second gets 8.
        for (int k = 1; k < hyps; ++k)
            resultM.set_conf_score(k, m * std::pow(10.0f, (resultM.get_score(k) - s0) / 50.0f));
    }
    StopTimer(otherTimerS);
}

// For each enabled grammar this builds the lattice, adds it to the merged one, finishes the best
// path and extends it to an n-best list. One heap then ranks the hypotheses of all grammars, and
// either assembly method fills resultM from it. Returns false only if the precedence assembly
// fails.
bool MultiTelevit::full_assembly(int nbest)
{
    // The configured size is a lower limit: with nbest_size 100 a request for 5 still collects up
    // to 100, and a request for 200 raises the number to 200.
    int const N = std::max(int(nbestSizeM), nbest);
    TEHeapSort<NbestSortStruct> heap;
    TelevitVocabulary* best = nullptr;
    float bestScore = kTelevitNoScore;
    mergeM.reset();
    heap.make_space(100);
    for (TelevitVocabulary& record : enabledVocabsM) {
        TraceRecordContainer traces(record.core);
        StartTimer(latticeTimerS);
        latticeBuilderM.build_lattice(traces, record.lattice);
        mergeM.add_lattice(record.lattice, traces, record.handle);
        StopTimer(latticeTimerS);
        record.core->finish_utterance(record.result, record.handle);
        if (record.result.get_hyp_count() > 0) {
            fill_holes(record);
            // The best grammar is chosen by its finished path, before the n-best search below
            // works on the same result. The strict comparison lets the grammar enabled first win a
            // tie.
            if (record.result.get_score(0) > bestScore) {
                best = &record;
                bestScore = record.result.get_score(0);
            }
        }
        LexVocabNorm norm(record.core->graphM ? record.core->graphM->lexvocab() : nullptr);
        StartTimer(nbestTimerS);
        if (nbestModeM != 0)
            vocabNbestM.compute2(record.lattice, norm, record.result, N);
        else
            vocabNbestM.compute(record.lattice, norm, record.result, N);
        StopTimer(nbestTimerS);
        // The heap entries point to the records in enabledVocabsM, so that list must not change
        // until the assembly is done.
        for (int h = 0; h < record.result.get_hyp_count(); ++h)
            heap.add_to_heap(NbestSortStruct{&record, h, record.result.get_score(h)});
    }
    vocabNbestM.cleanup();
    // Runs once all lattices have been added, since its scores have to cover the grammars
    // together. The precedence match and the confidences come after it.
    mergeM.forward_backward();
    // The next free slot less one is taken as the number of entries: with N of 100 and a next slot
    // of 8, n is 7. The lower bound keeps an empty heap from giving a negative count.
    int const n = std::min(N, std::max(heap.get_next_slot() - 1, 0));
    // Precedence only has a meaning between at least two grammars. With a single one, with no
    // finished path or with use_precedence off, the list simply follows the heap.
    if (n > 0 && enabledVocabsM.size() >= 2 && best && usePrecedenceM) {
        if (!precedence_assembly(heap, best, n)) {
            // The merged lattice is released here on failure, because get_result returns at once
            // then and does not reach its own cleanup.
            mergeM.cleanup();
            return false;
        }
    } else {
        plain_assembly(heap, best, n);
    }
    // Without a best path resultM is empty and there is no dictionary to read, so the confidences
    // are skipped. The call still succeeds with an empty result.
    if (best) compute_confidences(best);
    return true;
}

}  // namespace Kado
