/*
 * Drives speech recognition over one engine composition per language and turns package text,
 * client parameters and restored states into parameters for it. A successful initialize() composes
 * a language and makes it active; defineGrammar() and activateGrammar() load grammars into a
 * composition's search and may switch the active language. Parameters gather in a set per language
 * until addAudio() opens a segment with them and empties the set; run() and get_result() then work
 * on the active composition. The lists of compositions and of segment sets grow together and are
 * walked side by side, so their order must stay the same. Many entry points wrap an unguarded twin
 * and turn an exception into an error record and a failure value.
 */
#include "kadolx_engine.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>

#include "basic_search_result.h"
#include "clock_timer.h"
#include "composer_kado.h"
#include "engine_state_package_kado.h"
#include "file_object_builder_kado.h"
#include "logger_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "printf_kado.h"
#include "string_util_kado.h"

namespace Kado {

namespace {

char const kAudioTimerC[] = "kadolx.audio";
char const kRunTimerC[] = "kadolx.run";
char const kSearchTimerC[] = "kadolx.run.search";
char const kObsModelTimerC[] = "kadolx.run.search.obsmodel";
char const kFeTimerC[] = "kadolx.run.search.obsmodel.fe";
char const kResultTimerC[] = "kadolx.result";
char const kLatticeTimerC[] = "search.lattice";
char const kNBestTimerC[] = "search.nbest";
char const kOtherTimerC[] = "search.confidence";

char const kNoCompositionC[] = "No active engine composition.";
char const kNoCompositionAvailableC[] = "No active engine composition available.";
char const kConfiguredValuesC[] = "configured-values";

// Whether a client's module parameter `mine` reaches the reader's parameter
// `name`: the same name, or "*." with the parameter that ends it.
bool Reaches(std::string const& mine, std::string const& name)
{
    // An exact match comes first. For "*.beam" against "search.beam", rest is 4, the last 4
    // characters agree and the character before them is a dot, so it matches. "search.xbeam" fails
    // on that last test, because its tail begins inside a component.
    if (mine == name) return true;
    if (mine.compare(0, 2, "*.") != 0) return false;
    size_t const rest = mine.size() - 2;
    // A name with no component in front is reached too: "*.beam" covers plain "beam". The case is
    // kept apart because there is no character before the tail to test.
    if (name.size() == rest) return name.compare(0, rest, mine, 2, rest) == 0;
    return name.size() > rest && name.compare(name.size() - rest, rest, mine, 2, rest) == 0 &&
           name[name.size() - rest - 1] == '.';
}

// Counts and times one call from construction to destruction.
class TimerScope {
public:
    // A null timer is accepted and makes the scope do nothing, so callers can pass a library timer
    // pointer without testing it.
    explicit TimerScope(ClockTimerUnit* timer) : timerM(timer)
    {
        if (timerM) timerM->Start();
    }
    ~TimerScope()
    {
        if (timerM) timerM->Stop();
    }
    // Copying is ruled out because two scopes on one timer would stop it twice for one start.
    TimerScope(TimerScope const&) = delete;
    TimerScope& operator=(TimerScope const&) = delete;

private:
    ClockTimerUnit* timerM;
};

// The length of the package image at image: its root chunk's size.
size_t PackageLength(char const* image)
{
    uint32_t size = 0;
    // The size word sits 4 bytes into the image, so at least 8 bytes must be readable. It is
    // copied out with memcpy because the image need not be aligned for a 32-bit read.
    std::memcpy(&size, image + 4, sizeof(size));
    // The lowest bit of the word is not part of the length: a stored 1025 and a stored 1024 both
    // give 1024.
    return size & ~1u;
}

bool DebugLevel() { return getLogger()->get_log_level() == DEBUG; }

// Whether the entry name chooses an object's builder: "builder_type" or
// "object_builder" as its last component.
bool IsBuilderChoice(std::string const& name)
{
    // Only the last component counts, so "*.file.object_builder" and plain "object_builder" are
    // both caught, while "my_object_builder" is not.
    size_t const dot = name.rfind('.');
    std::string const last = dot == std::string::npos ? name : name.substr(dot + 1);
    return last == "builder_type" || last == "object_builder";
}

}  // namespace

// --- grammar manager ------------------------------------------------------

GrammarManager::~GrammarManager()
{
    // The manager owns its records but not the compositions and segment sets they point to; the
    // engine deletes those.
    for (Record* record : recordsM)
        delete record;
}

GrammarManager::Record* GrammarManager::find(int id)
{
    for (Record* record : recordsM) {
        if (record->id == id) return record;
    }
    return nullptr;
}

// Defines the grammar in the search under the next free id and records it. Returns that id, or -1
// with the error recorded when the composition has no search or the search refuses. The id is used
// up only on success, so a failed definition leaves the same number for the next one.
int GrammarManager::assign_handle(char const* name, ParamSet const& params,
                                  EngineComposition* composition, ParamSet* segment_params)
{
    SearchCtrl<float>* search = composition->get_search();
    if (!search) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("The composition of language %s has no search for grammars.")
                           << composition->get_language(),
                       errorGenericE);
        return -1;
    }
    // The record is held by a unique_ptr until the list has taken it, so a failing definition or a
    // throwing push_back frees it. Its params start as a copy of those given, and the search gets
    // them as an output that enabling and unloading use later.
    std::unique_ptr<Record> record(
        new Record{nextIdM, name ? name : "", params, composition, segment_params});
    // The readers a grammar brings (its search core) take their defaults
    // for the parameters they are not given: a client's change of one goes
    // back to them.
    ParamDefaultRecorder defaults;
    bool const defined = search->define_vocabulary(nextIdM, params, record->params);
    // Handed over before the result is looked at, so defaults read during a definition that fails
    // are passed on as well.
    composition->add_search_defaults(defaults.get_defaults());
    if (!defined) {
        KADO_COPY_ERROR(errorInfoM, search->get_error_info(), "");
        return -1;
    }
    recordsM.push_back(record.get());
    record.release();
    return nextIdM++;
}

// Finds the record and, in the same pass, the largest id among the others, so that the next id can
// drop back. With ids 1, 2 and 3, unloading 3 makes 3 free again, while unloading 1 leaves the
// next id at 4.
bool GrammarManager::unload_grammar(int id)
{
    Record* found = nullptr;
    int largest = 0;
    for (Record* record : recordsM) {
        if (!found && record->id == id)
            found = record;
        else if (record->id > largest)
            largest = record->id;
    }
    if (!found) {
        nextIdM = largest + 1;
        KADO_SET_ERROR(errorInfoM, SPrintf("Grammar id %d is not defined.") << id, errorGenericE);
        return false;
    }
    // No null test is needed for the search here: assign_handle() refuses a composition without
    // one, so none of its grammars gets a record.
    SearchCtrl<float>* search = found->composition->get_search();
    if (!search->unload_vocabulary(id, found->params)) {
        // The search still holds the grammar: its id stays taken.
        KADO_COPY_ERROR(errorInfoM, search->get_error_info(), "");
        return false;
    }
    // Lowered only after the search has let go of the grammar. Doing it earlier could give a new
    // grammar an id the search still knows.
    nextIdM = largest + 1;
    recordsM.remove(found);
    delete found;
    return true;
}

// --- package names ----------------------------------------------------------

void translate_pkgnames(ParamSet const& objects, ParamSet const& translation, ParamSet& out)
{
    Logger& log = *getLogger();
    bool const debug = DebugLevel();
    if (debug) {
        KADO_TRACE(log, DEBUG, ">>>>>translate:");
        translation.print(std::cout);
        KADO_TRACE(log, DEBUG, ">>>>>params:");
        objects.print(std::cout);
    }
    // Republishes packed objects under the names the modules look for. A translation entry
    // "fe.table" with the value "obj" turns "obj.data" into "fe.table.data" and "obj.length" into
    // "fe.table.length". An object that is not in the package is merely traced, and the length is
    // carried over independently of the data.
    for (ParamIter it(translation); it; ++it) {
        std::string const& key = it.get_name();
        std::string const& object = it.get_value();
        ParamIter data = objects.find(object + ".data");
        void* pointer = nullptr;
        std::string type;
        if (data && ParameterSet::parse_ptr_string(data.get_value(), pointer, type)) {
            out.insert(key + ".data", type, pointer);
        } else {
            KADO_TRACE(log, VERBOSE,
                       SPrintf("Unable to find \"%s\" in the package as a translation for \"%s\"")
                           << object << key);
        }
        ParamIter length = objects.find(object + ".length");
        if (length) out.insert(key + ".length", length.get_value());
    }
    if (debug) {
        KADO_TRACE(log, DEBUG, ">>>>>translated");
        out.print(std::cout);
    }
}

// --- construction and initialisation ----------------------------------------

KadoLxEngine::KadoLxEngine(AsrEngine::Callbacks* callbacks, ParamSet)
    : activeCompositionM(nullptr),
      activeSegmentParamsM(nullptr),
      openSegmentPendingM(false),
      packageBuilderM(nullptr),
      fileBuilderM(nullptr),
      callbacksM(callbacks),
      engineStatePackageM(nullptr),
      grammarManagerM(nullptr),
      timersBoundM(false)
{
    // The position of a name is stored as its value, and set_param_unguarded() casts it to
    // KadoLxParamName. The order here therefore has to agree with that enumeration: "set-state"
    // gets 4 and "new-call" gets 5. A new name also needs the loop bound raised.
    static char const* const kNames[] = {"speech-complete-timeout",
                                         "speech-incomplete-timeout",
                                         "speed-vs-accuracy",
                                         "sensitivity-level",
                                         "set-state",
                                         "new-call",
                                         "silence-detection",
                                         "speech-detection"};
    for (int i = 0; i < 8; ++i)
        apiParamNamesM.insert(kNames[i], i);
    // The destructor does not run when a constructor throws, so these stay in unique_ptrs while
    // later allocations can still fail. Once the last one has succeeded, the releases cannot
    // throw.
    std::unique_ptr<PackageObjectBuilder> package(new PackageObjectBuilder());
    std::unique_ptr<FileObjectBuilder> file(new FileObjectBuilder());
    std::unique_ptr<EngineStatePackage> state(new EngineStatePackage());
    grammarManagerM = new GrammarManager();
    packageBuilderM = package.release();
    fileBuilderM = file.release();
    engineStatePackageM = state.release();
}

KadoLxEngine::~KadoLxEngine()
{
    // The library's timer pointers must not outlive the timers they name.
    if (timersBoundM) {
        for (ClockTimerUnit** timer :
             {&audioTimerS, &runTimerS, &searchTimerS, &obsmodelTimerS, &feTimerS, &resultTimerS,
              &latticeTimerS, &nbestTimerS, &otherTimerS}) {
            // The pointers are shared by the engines in the process, so one may have been bound to
            // another engine's timer since. Clearing just those that timersM owns leaves the other
            // engine's timing alone.
            if (*timer && timersM.owns(*timer)) *timer = nullptr;
        }
    }
    // Compositions go before the builders further down, because they were composed with parameters
    // that hold pointers to those builders. The active composition and segment set are aliases of
    // entries in these lists and must not be deleted on their own.
    for (auto& entry : compositionsM)
        delete entry.second;
    for (auto& entry : openSegmentParamsM)
        delete entry.second;
    delete engineStatePackageM;
    delete grammarManagerM;
    delete packageBuilderM;
    delete fileBuilderM;
}

// Publishes this engine's two object builders, each under a plain and a "*." name. It is called
// wherever a set is about to be handed to modules, namely at composition, at grammar definition
// and at the opening of a segment.
void KadoLxEngine::add_object_builders(ParamSet& params) const
{
    // The pointer is stored under the name of an interface type, so it is converted to that
    // interface first; the address of the builder object itself need not be the same.
    params.insert("*.package.object_builder", kObjectBuilderTypeKado,
                  static_cast<ObjectBuilderItf*>(packageBuilderM));
    params.insert("package.object_builder", kObjectBuilderTypeKado,
                  static_cast<ObjectBuilderItf*>(packageBuilderM));
    params.insert("*.file.object_builder", kObjectBuilderTypeKado,
                  static_cast<ObjectBuilderItf*>(fileBuilderM));
    params.insert("file.object_builder", kObjectBuilderTypeKado,
                  static_cast<ObjectBuilderItf*>(fileBuilderM));
}

// Must be called from inside a catch block: the bare throw raises the current exception again so
// that it can be sorted by type, and with no exception in flight it would end the program.
void KadoLxEngine::record_exception(char const* operation)
{
    try {
        // The order of the handlers matters. bad_alloc derives from std::exception, so the general
        // handler would take it if it came first.
        throw;
    } catch (std::bad_alloc const&) {
        KADO_SET_ERROR(errorInfoM, SPrintf("KadoLxEngine::%s(): out of memory") << operation,
                       errorGenericE);
    } catch (std::exception const& e) {
        KADO_SET_ERROR(errorInfoM, SPrintf("KadoLxEngine::%s(): %s") << operation << e.what(),
                       errorGenericE);
    } catch (...) {
        KADO_SET_ERROR(errorInfoM, SPrintf("KadoLxEngine::%s(): unknown exception") << operation,
                       errorGenericE);
    }
}

// Takes the length from the image's own header, for callers that have nothing but the pointer. A
// null package is allowed and gives length 0; the engine is then composed from params alone.
bool KadoLxEngine::initialize(char* package, ParamSet const& params)
{
    return initialize(package, package ? PackageLength(package) : 0, params);
}

bool KadoLxEngine::initialize(char* package, size_t length, ParamSet const& params)
{
    try {
        return initialize_unguarded(package, length, params);
    } catch (...) {
        record_exception("initialize");
        return false;
    }
}

// Gathers the package's text and the caller's parameters, refuses a language that already exists,
// composes, and only then touches the lists and the active pointers. A call that fails on the way
// leaves the previously active composition active.
bool KadoLxEngine::initialize_unguarded(char* package, size_t length, ParamSet const& params)
{
    ParamSet objects;
    ParamSet engine_params;
    if (package) {
        PackageMngr manager(package, length);
        // A damaged image is refused before anything is read from it.
        if (!manager.is_valid()) {
            KADO_COPY_ERROR(errorInfoM, manager.get_error_info(),
                            "KadoLxEngine::initialize(): invalid package");
            return false;
        }
        // The package's text names its own files relative to the package's
        // folder, known when the caller names the package's file.
        std::string const origin = params.find_filename("package_file", std::string());
        manager.extractParamDump(engine_params, std::string(), std::string(), origin);
        manager.extractParam(objects, std::string());
    }
    // The caller's parameters join before the language is looked up, so either source can name it;
    // "En_US" is the fallback when neither does.
    engine_params.insert(params, std::string());
    // One composition per language: a second one could never be found
    // (the first answers for its language) and would only hold memory.
    std::string const wanted = engine_params.find_string("language", "En_US");
    for (auto const& entry : compositionsM) {
        if (entry.first == wanted) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("KadoLxEngine::initialize(): language %s is already "
                                   "initialized")
                               << wanted,
                           errorGenericE);
            return false;
        }
    }
    // The translation entries are read from the merged set, so they can come from the package or
    // from the caller. The translated objects go back into that same set, which has to happen
    // before compose() reads it.
    ParamSet const translation(engine_params, "package_translate", true);
    translate_pkgnames(objects, translation, engine_params);
    add_object_builders(engine_params);

    Composer composer;
    std::unique_ptr<EngineComposition> composition(new EngineComposition(callbacksM));
    std::unique_ptr<ParamSet> segment_params(new ParamSet());
    // A failed composition is destroyed with the modules it published:
    // their entries must not stay behind in the shared set.
    ParamSet const shared_before(sharedParamsM);
    if (!composer.compose(*composition, engine_params, sharedParamsM, apiParamNamesM)) {
        sharedParamsM = shared_before;
        KADO_COPY_ERROR(errorInfoM, composer.get_error_info(), "Engine composition failed");
        return false;
    }
    std::string const language = engine_params.find_string("language", "En_US");
    // The two lists must grow together, because other methods pair their entries by position. The
    // unique_ptrs still own the objects here: if the second insertion throws, the first entry is
    // taken out again, and the unique_ptrs free both objects without leaving a dangling pointer in
    // a list.
    compositionsM.emplace_back(language, composition.get());
    try {
        openSegmentParamsM.emplace_back(language, segment_params.get());
    } catch (...) {
        compositionsM.pop_back();
        throw;
    }
    // Ownership passes to the lists only now that both insertions have succeeded. The newest
    // composition becomes the active one, and its first audio will open a segment.
    activeCompositionM = composition.release();
    activeSegmentParamsM = segment_params.release();
    openSegmentPendingM = true;

    // Set before the call, since bind_timers() does nothing while it is false.
    timersBoundM = true;
    bind_timers();
    return true;
}

// Points the library's shared timer pointers at this engine's timers. Calls that are timed repeat
// this first, because another engine may have bound the pointers to its own timers in between.
// Before the first successful initialize() it has no effect.
void KadoLxEngine::bind_timers()
{
    if (!timersBoundM) return;
    audioTimerS = timersM.sign(kAudioTimerC);
    runTimerS = timersM.sign(kRunTimerC);
    searchTimerS = timersM.sign(kSearchTimerC);
    obsmodelTimerS = timersM.sign(kObsModelTimerC);
    feTimerS = timersM.sign(kFeTimerC);
    resultTimerS = timersM.sign(kResultTimerC);
    latticeTimerS = timersM.sign(kLatticeTimerC);
    nbestTimerS = timersM.sign(kNBestTimerC);
    otherTimerS = timersM.sign(kOtherTimerC);
}

// Returns the composition for the language named in params, or null when none was initialized for
// it. A set without a language asks for "En_US", the same fallback that initialize() uses, so the
// two agree on the default.
EngineComposition* KadoLxEngine::find_engine(ParamSet const& params)
{
    std::string const language = params.find_string("language", "En_US");
    for (auto& entry : compositionsM) {
        if (entry.first == language) return entry.second;
    }
    return nullptr;
}

// Uses the same key and fallback as find_engine(), so asking both with one set gives the
// composition and the segment set that belong together.
ParamSet* KadoLxEngine::find_open_segment_paramset(ParamSet const& params)
{
    std::string const language = params.find_string("language", "En_US");
    for (auto& entry : openSegmentParamsM) {
        if (entry.first == language) return entry.second;
    }
    return nullptr;
}

FrontEndItf<float>* KadoLxEngine::find_fe_float_itf(std::string const& module,
                                                    std::string const& output)
{
    sharedParamsM.print(std::cout);
    // The key is put together from both parts: module "fe" and output "main" give
    // "fe.output.main.itf". The entry must have been published in the shared set when a
    // composition was built, otherwise the result is null.
    std::string const key = module + ".output." + output + ".itf";
    void* found = sharedParamsM.find_ptr(key, "Kado::FrontEndItf<float>*", nullptr);
    if (!found) KADO_SET_ERROR(errorInfoM, "Unable to find  " + key, errorGenericE);
    return static_cast<FrontEndItf<float>*>(found);
}

// --- grammars -----------------------------------------------------------------

bool KadoLxEngine::loadGrammarSource(char* package, ParamSet& params)
{
    try {
        if (package) {
            PackageMngr manager(package, PackageLength(package));
            manager.extractParam(params, std::string());
        }
    } catch (...) {
        record_exception("loadGrammarSource");
    }
    return true;
}

// Returns the grammar's id, or -1 on failure, including a failure by exception.
int KadoLxEngine::defineGrammar(ParamSet const& params, char const* name)
{
    try {
        return define_grammar_unguarded(params, name);
    } catch (...) {
        record_exception("defineGrammar");
        return -1;
    }
}

int KadoLxEngine::define_grammar_unguarded(ParamSet const& params, char const* name)
{
    std::string const grammar = name ? name : "";
    // The values are client text, but for the pointer entries of objects
    // the caller publishes (a grammar image in memory).
    ParamSet given(params);
    for (ParamIter it(params); it; ++it) {
        if (!ParameterSet::has_ptr_string_form(it.get_value()))
            given.insert_client(it.get_name(), it.get_value());
    }
    // The language is looked up in the view made for this grammar name, and the same view goes on
    // to the search as the grammar's parameters. Composition and segment set must both exist, as
    // the record keeps a pointer to each.
    ParamSet view(given, grammar, true);
    EngineComposition* composition = find_engine(view);
    ParamSet* segment_params = find_open_segment_paramset(view);
    if (!composition || !segment_params) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("No engine initialized that can handle %s") << ShownTextG(grammar),
                       errorGenericE);
        return -1;
    }
    add_object_builders(view);
    int const id =
        grammarManagerM->assign_handle(grammar.c_str(), view, composition, segment_params);
    if (id == -1)
        KADO_COPY_ERROR(errorInfoM, grammarManagerM->get_error_info(),
                        "grammar id assignment failed");
    Logger& log = *getLogger();
    KADO_TRACE(log, INFO,
               SPrintf("KadoLxEngine::defineGrammar() name: \"%s\" language: \"%s\"  id: %d")
                   << ShownTextG(grammar) << composition->get_language() << id);
    return id;
}

bool KadoLxEngine::unloadGrammar(int id)
{
    try {
        return unload_grammar_unguarded(id);
    } catch (...) {
        record_exception("unloadGrammar");
        return false;
    }
}

// Disables the grammar before unloading it. A grammar that was never activated makes the first
// step fail with errorNotEnabledE, which is accepted so that it can still be unloaded; another
// error stops here and leaves the grammar defined.
bool KadoLxEngine::unload_grammar_unguarded(int id)
{
    GrammarManager::Record* record = grammarManagerM->find(id);
    if (!record) {
        KADO_SET_ERROR(errorInfoM, SPrintf("Grammar id %d is not defined.") << id, errorGenericE);
        return false;
    }
    SearchCtrl<float>* search = record->composition->get_search();
    if (!search->disable_vocabulary(id) &&
        search->get_error_info().get_code() != errorNotEnabledE) {
        KADO_COPY_ERROR(errorInfoM, search->get_error_info(), "Error Disabling Vocab.");
        return false;
    }
    if (!grammarManagerM->unload_grammar(id)) {
        KADO_COPY_ERROR(errorInfoM, grammarManagerM->get_error_info(), "Error Unloading Vocab.");
        return false;
    }
    return true;
}

bool KadoLxEngine::activateGrammar(int count, int* ids, int* weights, bool replace)
{
    try {
        return activate_grammar_unguarded(count, ids, weights, replace);
    } catch (...) {
        record_exception("activateGrammar");
        return false;
    }
}

// Works in two stages. The ids, their languages and the weights are checked first without touching
// the search; then the old grammars are disabled on request and the new ones enabled. A wrong id
// or weight sum thus leaves the current grammars as they were.
bool KadoLxEngine::activate_grammar_unguarded(int count, int* ids, int* weights, bool replace)
{
    if (count <= 0) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Number of grammars (%d) must be bigger than 0.") << count,
                       errorGenericE);
        return false;
    }
    if (!ids) {
        KADO_SET_ERROR(errorInfoM, "No grammar ids given.", errorGenericE);
        return false;
    }
    KadoLx::vector<GrammarManager::Record*> records;
    for (int i = 0; i < count; ++i) {
        GrammarManager::Record* record = grammarManagerM->find(ids[i]);
        if (!record) {
            KADO_SET_ERROR(errorInfoM, SPrintf("Grammar id %d is not defined.") << ids[i],
                           errorGenericE);
            return false;
        }
        // Comparing with the first record is enough to prove that they all share one composition
        // and one segment set. At i = 0 the vector is still empty, so there is nothing to compare
        // with.
        if (i > 0 && (record->composition != records[0]->composition ||
                      record->segmentParams != records[0]->segmentParams)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Grammar Id(%d) and Grammar Id(%d) do not correspond to the "
                                   "same language.")
                               << ids[0] << ids[i],
                           errorGenericE);
            return false;
        }
        // push_back() of this vector reports failure by its return value, so it is turned into the
        // exception that the caller's handler records.
        if (records.push_back(record) != 0) throw std::bad_alloc();
    }
    // Without weights each grammar gets 1 out of 1. With weights {3, 1} the total is 4 and the
    // grammars get 3 of 4 and 1 of 4.
    int64_t total = 1;
    if (weights) {
        total = 0;
        // Summed in 64 bits so the range can be tested afterwards: two weights of 2000000000 give
        // 4000000000, which an int cannot hold, and the call is refused.
        for (int i = 0; i < count; ++i)
            total += weights[i];
        if (total < INT_MIN || total > INT_MAX) {
            KADO_SET_ERROR(errorInfoM, "The sum of the grammar weights does not fit an int.",
                           errorGenericE);
            return false;
        }
    }
    EngineComposition* composition = records[0]->composition;
    SearchCtrl<float>* search = composition->get_search();
    // Without replace, grammars that are already enabled stay enabled beside the new ones.
    if (replace && !search->disable_all()) {
        KADO_SET_ERROR(errorInfoM, "Failed deactivation of old grammars.", errorGenericE);
        return false;
    }
    Logger& log = *getLogger();
    KADO_TRACE(log, INFO,
               SPrintf("KadoLxEngine::activateGrammar() for language %s")
                   << composition->get_language());
    for (int i = 0; i < count; ++i) {
        int const weight = weights ? weights[i] : 1;
        GrammarManager::Record* record = records[static_cast<size_t>(i)];
        if (!search->enable_vocabulary(ids[i], record->params, weight, static_cast<int>(total))) {
            KADO_SET_ERROR(errorInfoM, SPrintf("Failed activation of grammar id %d.") << ids[i],
                           errorGenericE);
            return false;
        }
        KADO_TRACE(log, INFO,
                   SPrintf("%-10s  id: %5d  weight: %d/%d")
                       << ShownTextG(record->name) << ids[i] << weight << static_cast<int>(total));
    }
    // The switch of language happens only after the last grammar has been enabled, so a failure
    // above keeps the earlier composition active. The pending flag makes the next addAudio() open
    // a segment, even when the composition is the same as before.
    activeCompositionM = composition;
    activeSegmentParamsM = records[0]->segmentParams;
    openSegmentPendingM = true;
    return true;
}

bool KadoLxEngine::deactivateGrammar(int id)
{
    try {
        if (!activeCompositionM) {
            KADO_SET_ERROR(errorInfoM, kNoCompositionAvailableC, errorGenericE);
            return false;
        }
        // The id is handed to the search of the active composition without a lookup in the grammar
        // manager. The record stays, so the grammar remains defined and can be activated again;
        // unloadGrammar() is what removes it.
        SearchCtrl<float>* search = activeCompositionM->get_search();
        if (!search) {
            KADO_SET_ERROR(errorInfoM, "The active composition has no search.", errorGenericE);
            return false;
        }
        if (!search->disable_vocabulary(id)) {
            KADO_COPY_ERROR(errorInfoM, search->get_error_info(), "disable vocab failed");
            return false;
        }
        Logger& log = *getLogger();
        KADO_TRACE(log, INFO,
                   SPrintf("KadoLxEngine::deactivateGrammar() %d for language %s")
                       << id << activeCompositionM->get_language());
        return true;
    } catch (...) {
        record_exception("deactivateGrammar");
        return false;
    }
}

// --- audio, run and results -----------------------------------------------------

bool KadoLxEngine::addAudio(void* samples, int count, bool prompt_playing)
{
    try {
        return add_audio_unguarded(samples, count, prompt_playing);
    } catch (...) {
        record_exception("addAudio");
        return false;
    }
}

// Opens the segment lazily, with the first audio after a start, a stop or an activation, so that
// parameters set in the meantime still take part. A call with count 0 marks the end of the data
// and goes the same way, opening a pending segment too.
bool KadoLxEngine::add_audio_unguarded(void* samples, int count, bool prompt_playing)
{
    if (!activeCompositionM || !activeSegmentParamsM) {
        KADO_SET_ERROR(errorInfoM, kNoCompositionC, errorGenericE);
        return false;
    }
    bind_timers();
    TimerScope timer(audioTimerS);
    Logger& log = *getLogger();
    if (openSegmentPendingM) {
        EngineComposition& composition = *activeCompositionM;
        ParamSet& params = *activeSegmentParamsM;
        // Inserted anew for every segment, because the set is emptied after each successful
        // opening and loses the builders with everything else.
        add_object_builders(params);
        KADO_TRACE(log, INFO,
                   SPrintf("KadoLxEngine::addAudio() call to open_segment for language %s")
                       << composition.get_language());
        // Custom values were held in the composition until now. They are moved into the segment's
        // set before the opening, so if open_segment() fails they are still there, the flag is
        // still raised, and the next call tries again with them.
        params.insert(composition.get_pending_custom_values(), std::string());
        composition.get_pending_custom_values().clear();
        if (log.iflog(VERBOSE)) {
            KADO_TRACE(log, VERBOSE, "open_segment parameters begin");
            for (ParamIter it(params); it; ++it)
                KADO_TRACE(log, VERBOSE,
                           SPrintf("%s=%s;")
                               << ShownTextG(it.get_name()) << ShownTextG(it.get_value()));
            KADO_TRACE(log, VERBOSE, "open_segment parameters end");
        }
        if (!composition.open_segment(params)) {
            KADO_COPY_ERROR(errorInfoM, composition.get_error_info(), "open_segment failed");
            return false;
        }
        // Reached only after a successful opening: the values are spent and the next segment
        // starts from an empty set. The list of put-back names goes with them, since the entries
        // it describes no longer exist.
        params.clear();
        putBackM.erase(&params);
        openSegmentPendingM = false;
        // The segment has taken what the restored states held.
        statePackageM.remove_if(
            [&](auto const& entry) { return entry.first == activeCompositionM; });
        // The record of restored entries is dropped along with the package copies above, so a
        // later forget_state() finds nothing of a state that has already been used.
        stateEntriesM.erase(activeCompositionM);
        KADO_TRACE(log, INFO, "KadoLxEngine:addAudio() call to open_segment finished");
    }
    if (activeCompositionM->load_data(samples, count, prompt_playing) == statusErrE) {
        KADO_COPY_ERROR(errorInfoM, activeCompositionM->get_error_info(), "Could not load_data.");
        return false;
    }
    // A count of 0 is the caller's sign that no more samples follow.
    if (count == 0) KADO_TRACE(log, INFO, "KadoLxEngine:addAudio() received end of data");
    return true;
}

int KadoLxEngine::run(KadoLx_RunOption option)
{
    try {
        if (!activeCompositionM) {
            KADO_SET_ERROR(errorInfoM, kNoCompositionC, errorGenericE);
            return statusErrE;
        }
        bind_timers();
        TimerScope timer(runTimerS);
        // Tested before the composition is called, because run() takes a mere bool and an unknown
        // value would otherwise pass for runUntilIdleE.
        if (option != runOneStepE && option != runUntilIdleE) {
            KADO_SET_ERROR(errorInfoM, SPrintf("Unknown option %d.") << static_cast<int>(option),
                           errorGenericE);
            return statusErrE;
        }
        // The composition's status goes back to the caller unchanged; only statusErrE adds an
        // error record.
        int const result = activeCompositionM->run(option == runOneStepE);
        if (result == statusErrE)
            KADO_COPY_ERROR(errorInfoM, activeCompositionM->get_error_info(),
                            "KadoLxEngine::run()");
        return result;
    } catch (...) {
        record_exception("run");
        return statusErrE;
    }
}

bool KadoLxEngine::stop(KadoLx_StopOption)
{
    try {
        // Raised before anything can fail, so the next audio opens a new segment even if there is
        // an error while this one is being closed.
        openSegmentPendingM = true;
        if (!activeCompositionM) {
            KADO_SET_ERROR(errorInfoM, kNoCompositionC, errorGenericE);
            return false;
        }
        bind_timers();
        activeCompositionM->close_segment();
        timersM.summary();
        return true;
    } catch (...) {
        record_exception("stop");
        return false;
    }
}

bool KadoLxEngine::get_result(BasicSearchResult<float>& result, int nbest)
{
    try {
        return get_result_unguarded(result, nbest);
    } catch (...) {
        record_exception("get_result");
        return false;
    }
}

bool KadoLxEngine::get_result_unguarded(BasicSearchResult<float>& result, int nbest)
{
    if (!activeCompositionM) {
        KADO_SET_ERROR(errorInfoM, kNoCompositionC, errorGenericE);
        return false;
    }
    bool ok = false;
    bind_timers();
    {
        // The scope ends before the logging below, so the result timer measures the composition's
        // work and not the time spent writing traces.
        TimerScope timer(resultTimerS);
        ok = activeCompositionM->get_result(result, nbest);
    }
    Logger& log = *getLogger();
    // Walking the hypotheses serves the log alone, so it is skipped when INFO is off or when there
    // is no valid result to read.
    if (ok && log.iflog(INFO)) {
        int const hyps = result.get_hyp_count();
        KADO_TRACE(log, INFO, SPrintf("KadoLxEngine:get_result() %d hypotheses") << hyps);
        for (int h = 0; h < hyps; ++h) {
            KADO_TRACE(log, INFO,
                       SPrintf("Hyp: %d score: %.4f conf: %.2f begin: %d end %d")
                           << h << static_cast<double>(result.get_score(h))
                           << static_cast<double>(result.get_conf_score(h))
                           << result.get_start_frame(h) << result.get_end_frame(h));
            int const tokens = result.get_tok_count(h);
            for (int t = 0; t < tokens; ++t) {
                SearchResult<float>::NBestIterator token = result(h, t);
                KADO_TRACE(log, INFO,
                           SPrintf("%d\t%d\t%-10s%11.6f  %5.1f")
                               << token->get_start_frame() << token->get_end_frame()
                               << ShownTextG(token->get_spelling())
                               << static_cast<double>(token->get_score())
                               << static_cast<double>(token->get_conf_score()));
            }
        }
    }
    return ok;
}

// --- parameters -------------------------------------------------------------------

bool KadoLxEngine::setParam(ParamSet const& params)
{
    try {
        return set_param_unguarded(params);
    } catch (...) {
        record_exception("setParam");
        return false;
    }
}

// Applies client parameters after checking the names and the search's values, so a set refused by
// those checks changes nothing. Custom values are handled next as a group, then the rest one by
// one: "configured-values" restores, a name in apiParamNamesM is translated for all languages, and
// another name goes directly to the active language's segment set.
bool KadoLxEngine::set_param_unguarded(ParamSet const& params)
{
    if (!activeCompositionM || !activeSegmentParamsM) {
        KADO_SET_ERROR(errorInfoM, kNoCompositionAvailableC, errorGenericE);
        return false;
    }
    // Refused before anything is applied: a custom value without a name, a
    // name that only begins like a custom one (it would reach nothing), and
    // the choice of an object's builder (a client would make the file
    // builder read any file of the host).
    for (ParamIter it(params); it; ++it) {
        std::string const& name = it.get_name();
        if (name == "custom") {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("A custom parameter needs a name: custom=%s")
                               << ShownTextG(it.get_value()),
                           errorGenericE);
            return false;
        }
        // Catches names such as "customize" or "custom_x": they begin with the 6 letters but lack
        // the dot, whereas "custom.x" passes.
        if (name.compare(0, 6, "custom") == 0 && name.compare(0, 7, "custom.") != 0) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Parameter %s reaches nothing: custom parameters are named "
                                   "custom.<name>")
                               << ShownTextG(name),
                           errorGenericE);
            return false;
        }
        if (IsBuilderChoice(name)) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Parameter %s cannot be set by a client") << ShownTextG(name),
                           errorGenericE);
            return false;
        }
    }
    // The search's own values are checked by the search before any is
    // stored.
    if (!activeCompositionM->check_search_params(params)) {
        KADO_COPY_ERROR(errorInfoM, activeCompositionM->get_error_info(),
                        "Unable to process the search's parameters");
        return false;
    }
    ParamSet const custom(params, "custom", false);
    // The iterator converts to false on an empty set, so a call without custom values skips this
    // step.
    if (ParamIter(custom) && !set_custom_params(custom)) return false;
    Logger& log = *getLogger();
    for (ParamIter it(params); it; ++it) {
        std::string const& name = it.get_name();
        // The check at the top has let through only "custom." names among those with this
        // beginning, and set_custom_params() has dealt with them already.
        if (name.compare(0, 6, "custom") == 0) continue;
        // Acts on its name alone; the value given with it is ignored.
        if (name == kConfiguredValuesC) {
            put_configured_values_back();
            continue;
        }
        ParamIter api = apiParamNamesM.find(name);
        if (api) {
            // The value found is the position from the constructor's list, which stands for the
            // enumerator.
            int const value = apiParamNamesM.find_int(name, -1);
            if (!set_api_param(static_cast<KadoLxParamName>(value), name, it.get_value()))
                return false;
            continue;
        }
        KADO_TRACE(log, VERBOSE,
                   SPrintf("%s is not a recognized api parameter, assuming it is a direct name")
                       << ShownTextG(name));
        // Client text: a file name in it never names a command, a stream or
        // a file outside its folder.
        let_client_value_win(activeSegmentParamsM, name);
        activeSegmentParamsM->insert_client(name, it.get_value());
        ParamSet entry;
        // The name is noted with an empty value because the composition is told which parameter a
        // client changed, not what to. get_configured_values() later answers for such names.
        entry.insert(name, std::string());
        activeCompositionM->note_client_values(entry);
    }
    return true;
}

// Applies an API parameter to every language, whichever is active, unlike a direct name.
// "set-state" takes its own path, since its value refers to a package and not to a setting.
bool KadoLxEngine::set_api_param(KadoLxParamName name, std::string const& entry,
                                 std::string const& value)
{
    if (name == setStateE) return set_state(value);
    // Advances together with the loop over the compositions; the pairing relies on both lists
    // having been filled in the same order.
    auto segment = openSegmentParamsM.begin();
    for (auto& composition : compositionsM) {
        // The module parameters it becomes are a client's values, unless it
        // starts a new call.
        ParamSet translated;
        bool const ok = composition.second->translate_api_param(name, value, translated);
        // Names put back earlier give way first, for the same reason as with a direct name.
        for (ParamIter it(translated); it; ++it)
            let_client_value_win(segment->second, it.get_name());
        segment->second->insert(translated, std::string());
        if (name != newCallE) composition.second->note_client_values(translated);
        if (!ok) {
            KADO_COPY_ERROR(errorInfoM, composition.second->get_error_info(),
                            SPrintf("Unable to process parameter %s") << entry);
            return false;
        }
        // A new call starts afresh: a state restored for it goes.
        if (name == newCallE && value == "true") forget_state(composition.second, *segment->second);
        ++segment;
    }
    return true;
}

// Writes the configured values into the segment set of each language, so that the next segment
// opens with them. The names are remembered in putBackM, so that a client value set afterwards can
// displace them.
void KadoLxEngine::put_configured_values_back()
{
    auto segment = openSegmentParamsM.begin();
    for (auto& composition : compositionsM) {
        ParamSet back;
        composition.second->get_configured_values(back);
        std::set<std::string>& names = putBackM[segment->second];
        for (ParamIter it(back); it; ++it) {
            // The value takes effect when a segment is opened, not in the one that is running.
            segment->second->insert(it.get_name(), it.get_value());
            names.insert(it.get_name());
            // A client's custom value waiting for the next segment goes too.
            composition.second->get_pending_custom_values().erase(it.get_name());
        }
        ++segment;
    }
}

// Removes put-back entries that a new client parameter covers, including by wildcard. After
// "search.beam" has been put back, a client's "*.beam" erases that entry; otherwise the set would
// hold both, the configured value under the more exact name. Entries that were not put back are
// left alone.
void KadoLxEngine::let_client_value_win(ParamSet* segment, std::string const& name)
{
    auto const found = putBackM.find(segment);
    if (found == putBackM.end()) return;
    std::set<std::string>& names = found->second;
    // The loop has no increment in its header because erase() already returns the next element;
    // advancing again would skip one.
    for (auto it = names.begin(); it != names.end();) {
        if (Reaches(name, *it)) {
            segment->erase(*it);
            it = names.erase(it);
        } else {
            ++it;
        }
    }
}

// Restores a call's state from a package whose address arrives as pointer text. Type, length, size
// word, chunk structure and parameter names are tested in that order, and until all have passed no
// segment set or composition is changed. The language named in the package then decides which
// composition receives the state.
bool KadoLxEngine::set_state(std::string const& value)
{
    void* pointer = nullptr;
    std::string type;
    StatePackageRef const* record = nullptr;
    if (ParameterSet::parse_ptr_string(value, pointer, type) && pointer) {
        if (type != kStatePackageRefTypeC) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("The value for package is a pointer of type %s, not %s: %s")
                               << ShownTextG(type) << kStatePackageRefTypeC << ShownTextG(value),
                           errorGenericE);
            return false;
        }
        record = static_cast<StatePackageRef const*>(pointer);
    }
    // Also catches text that is no pointer and a null pointer, since both leave record null. A
    // length of 0 without data passes here and is refused by the size test further down.
    if (!record || record->length < 0 || (record->length > 0 && !record->data)) {
        KADO_SET_ERROR(errorInfoM,
                       SPrintf("Unable to intrepret the value for package: %s")
                           << ShownTextG(value),
                       errorGenericE);
        return false;
    }
    // The engine keeps its own copy, as the caller's memory need not last until the segment opens.
    // It is shared so that statePackageM can hold it beyond this call.
    std::shared_ptr<KadoLx::vector<char>> copy(new KadoLx::vector<char>());
    if (copy->resize(static_cast<size_t>(record->length)) != 0) throw std::bad_alloc();
    // memcpy() must not be given a null pointer even for 0 bytes, hence the guard.
    if (record->length > 0)
        std::memcpy(copy->data(), record->data, static_cast<size_t>(record->length));
    uint32_t size_word = 0;
    // Read only when 8 bytes are there, as the size word fills bytes 4 to 7.
    if (copy->size() >= 8) std::memcpy(&size_word, copy->data() + 4, sizeof(size_word));
    // The size the package claims must equal the bytes received, with the lowest bit left out: for
    // a record of 64 bytes the word must be 64 or 65.
    if (copy->size() < 8 || (size_word & ~1u) != copy->size()) {
        KADO_SET_ERROR(errorInfoM, "Invalid package in setting engine state!", errorGenericE);
        return false;
    }
    // A package whose chunks do not hold together gives no language and no
    // objects: it is refused before any composition takes it.
    PackageMngr package(copy->data(), copy->size());
    if (!package.is_valid()) {
        KADO_SET_ERROR(errorInfoM, "Invalid package in setting engine state!", errorGenericE);
        return false;
    }
    ParamSet state;
    package.extractParamDump(state, std::string(), std::string());
    // The package comes back from a client: its text chooses no object's
    // builder, as a client's own parameters never do.
    for (ParamIter it(state); it; ++it) {
        if (IsBuilderChoice(it.get_name())) {
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Parameter %s cannot be set by a client")
                               << ShownTextG(it.get_name()),
                           errorGenericE);
            return false;
        }
    }
    // Read from the package's own text and not from the active composition, so a state can be
    // restored for a language that is not active at the moment.
    std::string const language = state.find_string("language", "En_US");
    ParamSet objects;
    package.extractParam(objects, std::string());
    // The packed objects join the scalar text here, restricted by the language, so that one set
    // holds the whole state for insertion and for later removal.
    state.insert(ParamSet(objects, language, true), std::string());

    auto segment = openSegmentParamsM.begin();
    for (auto& composition : compositionsM) {
        if (composition.first == language) {
            // Marks the call as a continued one, while the other languages get "true" below and
            // start afresh. It is written before the state's entries go in.
            composition.second->translate_api_param(newCallE, "false", *segment->second);
            // A state is restored whole: nothing of an earlier one stays.
            forget_state(composition.second, *segment->second);
            // Must follow forget_state(), which would otherwise compare the set with the old
            // record after the new values had gone in, and keep names the new state lacks from
            // being cleared properly.
            segment->second->insert(state, std::string());
            // A copy of the entries is kept so that forget_state() can later tell which values in
            // the segment's set came from the state.
            stateEntriesM[composition.second] = state;
            // Keeps the image alive while the segment's set may hold pointers into it. addAudio()
            // drops it once the segment is open.
            statePackageM.emplace_back(composition.second, copy);
        } else {
            composition.second->translate_api_param(newCallE, "true", *segment->second);
            forget_state(composition.second, *segment->second);
        }
        ++segment;
    }
    return true;
}

// Undoes a restored state that no segment has used yet and releases its package copy. Does nothing
// when none was restored for the composition.
void KadoLxEngine::forget_state(EngineComposition const* composition, ParamSet& segment)
{
    auto const found = stateEntriesM.find(composition);
    if (found != stateEntriesM.end()) {
        for (ParamIter it(found->second); it; ++it) {
            ParamIter const now = segment.find_sub(it.get_name(), false, false);
            // An entry is erased only while it still holds the state's value. If the state brought
            // "x.gain=3" and a client has since set it to 5, the values differ and the 5 stays.
            if (now && now.get_value() == it.get_value()) segment.erase(it.get_name());
        }
        stateEntriesM.erase(found);
    }
    // The package copies go last, after the entries that may point into them have been taken out
    // of the set.
    statePackageM.remove_if([&](auto const& entry) { return entry.first == composition; });
}

// Translates custom names into module parameters for every language. The results wait in each
// composition's pending values and reach the modules when addAudio() opens the next segment. A
// plain name that a composition has no translation for makes the call fail.
bool KadoLxEngine::set_custom_params(ParameterSet const& custom)
{
    Logger& log = *getLogger();
    KADO_TRACE(log, VERBOSE, "KadoLxEngine::set_custom_params()");
    for (ParamIter it(custom); it; ++it)
        KADO_TRACE(log, VERBOSE,
                   " " + ShownTextG(it.get_name()) + "=" + ShownTextG(it.get_value()));
    for (auto& entry : compositionsM) {
        EngineComposition& composition = *entry.second;
        std::string const& language = entry.first;
        // Each language gets its own view of the values, so one custom name can be translated
        // differently from one composition to the next.
        ParamSet const view(custom, language, true);
        KADO_TRACE(log, VERBOSE, "  language: " + language);
        for (ParamIter it(view); it; ++it) {
            std::string const& name = it.get_name();
            KADO_TRACE(log, VERBOSE, "    " + ShownTextG(name) + "=" + ShownTextG(it.get_value()));
            auto const translation = composition.get_custom_translation().find(name);
            if (translation != composition.get_custom_translation().end()) {
                KadoLx::vector<std::string> targets;
                // One custom name may drive several parameters: a translation
                // "search.beam+fe.gain" gives two targets, and both receive the same value.
                SplitStringBySpacesG(translation->second, targets, '+');
                // The targets take a client's value: "configured-values"
                // puts back what they held before.
                ParamSet noted;
                for (std::string const& target : targets) {
                    composition.get_pending_custom_values().insert_client(target, it.get_value());
                    noted.insert(target, std::string());
                }
                composition.note_client_values(noted);
                continue;
            }
            // A name that still holds a dot is passed over without an error, and the search for a
            // translation goes on with the next one.
            if (name.find('.') != std::string::npos) continue;
            KADO_SET_ERROR(errorInfoM,
                           SPrintf("Unable to locate a translation for a custom parameter "
                                   "\"%s\" in composition \"%s\"")
                               << ShownTextG(name) << language,
                           errorGenericE);
            return false;
        }
    }
    return true;
}

bool KadoLxEngine::getParam(ParamSet& query)
{
    try {
        return get_param_unguarded(query);
    } catch (...) {
        record_exception("getParam");
        return false;
    }
}

// Answers one question per call: the tests form a chain, with "state" first, and the first name
// found decides. The answer is written into the query itself. A query with none of these names
// comes back unchanged, with true.
bool KadoLxEngine::get_param_unguarded(ParamSet& query)
{
    if (!activeCompositionM) {
        KADO_SET_ERROR(errorInfoM, kNoCompositionAvailableC, errorGenericE);
        return false;
    }
    EngineComposition& composition = *activeCompositionM;
    if (query.find("state")) {
        ParamSet state;
        if (!composition.get_state(state)) {
            KADO_SET_ERROR(errorInfoM,
                           "get parameter call on engine composition was not successful.",
                           errorGenericE);
            return false;
        }
        char* data = nullptr;
        int size = 0;
        // The image lies in a buffer that engineStatePackageM reuses. The pointer put into the
        // query is therefore good only until the next state is asked for or the engine is
        // destroyed, and the caller must not free it.
        if (!engineStatePackageM->create(state, composition.get_language(), data, size)) {
            KADO_COPY_ERROR(errorInfoM, engineStatePackageM->get_error_info(),
                            "Engine state package creation was not successful.");
            return false;
        }
        // Unpacks the finished image again just to log it. This is done at DEBUG level alone, as
        // it costs a full parse, and it does not affect the answer.
        if (DebugLevel()) {
            PackageMngr package(data, static_cast<size_t>(size));
            ParamSet objects;
            ParamSet text;
            package.extractParam(objects, std::string());
            package.extractParamDump(text, std::string(), std::string());
            std::ostringstream record;
            record << "getParam(): Extract Params from package:\n";
            objects.print(record);
            record << "getParam(): Extract Param dump from package:\n";
            text.print(record);
            Logger& log = *getLogger();
            KADO_TRACE(log, DEBUG, record.str());
        }
        // The type as a string: with a char* pointer the text overload would win.
        query.insert("state.data_ptr", std::string("char*"), static_cast<void const*>(data));
        // The length must travel with the pointer, since the image is binary and may contain zero
        // bytes.
        query.insert("state.data_length", size);
    } else if (query.find("endpointed-audio-interface")) {
        query.insert("endpointed-audio-interface", "FrontEndItf<float>*",
                     composition.get_endpointed_audio());
    } else if (query.find("milliseconds-per-frame")) {
        query.insert("milliseconds-per-frame", composition.get_frame_period());
    } else if (query.find("sample-rate")) {
        query.insert("sample-rate", composition.get_sample_rate());
    } else if (query.find("configured-values")) {
        // What the module parameters clients changed were configured with.
        composition.get_configured_values(query);
    } else if (query.find("audio_format")) {
        // The width of addAudio's samples, fixed by the package; empty for
        // a composition without a PCM connector.
        PcmConnector2 const* pcm = composition.get_pcm_connector();
        query.insert("audio_format", pcm ? pcm->get_audio_format() : std::string());
    }
    return true;
}

}  // namespace Kado
