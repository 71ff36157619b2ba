/*
 * Puts two searches, a Viterbi one and a stack decoder, behind a single search interface. Defining
 * a vocabulary picks the search from the package type and records that choice per handle; enabling
 * one makes its search the active one, and frames, results and properties then go to that search
 * alone. Handles enabled at the same time must share one search, and the active kind falls back to
 * none when the last is disabled. Segments are opened on both searches, unless the stack decoder
 * failed to initialise. When a search refuses a call, its error is generally copied into the
 * wrap's own, where callers read it.
 */
#include "search_wrap_kado.h"

#include <algorithm>
#include <string>
#include <utility>

#include "multi_televit_kado.h"
#include "stack_decoder.h"

namespace Kado {

namespace {
namespace search_wrap_kado {

char const kNoSearchActiveC[] = "No search module has been activated.";
char const kMixedKindsC[] = "Cannot have different kinds of grammars enabled togehter.";
char const kUnknownPackageTypeC[] = "Unknown search module.";
char const kHandleWithoutKindC[] = "Vocab handle not associated with any search type.";
char const kSearchTypeKeyC[] = "search_type";

// The sub-set of one search of a segment's parameters.  The engine's new
// call reaches the wrap under its own name: each search starts the call
// afresh too.
ParamSet SearchSegment(ParamSet const& segment, char const* search)
{
    ParamSet out(segment, search, true);
    // A value already in the search's own sub-set wins; the segment-level one only fills the gap.
    // With new-call set on the segment and nothing under stack, the stack search still gets the
    // segment's value.
    if (segment.find("new-call") && !out.find("new-call"))
        out.insert("new-call", segment.find_string("new-call", "false"), "");
    return out;
}

}  // namespace search_wrap_kado
}  // namespace

SearchWrap::SearchWrap(ParamSet const& params) : SearchCtrl<float>(params) {}

SearchWrap::~SearchWrap()
{
    // The wrap owns both searches through raw pointers; adopt is where they are replaced.
    delete viterbiM;
    delete stackM;
}

bool SearchWrap::init(ParamSet const& params, ObsModelItfBase* scores, AcModelItf<float>* acmodel,
                      ObsModelItfBase* background, AlignCtrl* align, FrontEndItfBase* ranks,
                      FrontEndItf<float>* speech)
{
    ParamSet const viterbiParams(params, "ViteCore", true);
    // Both searches are built in local owners before adopt deletes the old pair, so an exception
    // in a constructor leaves the wrap with its previous searches.
    std::unique_ptr<SearchCtrl<float>> viterbi(
        new MultiTelevit(viterbiParams, scores, acmodel, background, align, speech));
    ParamSet const stackParams(params, "stack", true);
    std::unique_ptr<StackDecoder> stack(
        new StackDecoder(stackParams, ranks, acmodel, scores, background, align));
    bool const stackReady = stack->init(stackParams);
    // Read while the decoder is still held here, because its ownership moves to adopt below. The
    // copy also feeds the trace message.
    ErrorInfo const failure = stack->get_error_info();
    if (!stackReady) {
        KADO_TRACE(loggerM, WARNING,
                   SPrintf("The stack decoder is not available: %s") << failure.get_message());
    }
    adopt(std::move(viterbi), std::unique_ptr<SearchCtrl<float>>(stack.release()),
          stackReady ? nullptr : &failure);
    // A failed stack decoder does not fail init: the Viterbi search stays usable, and the failure
    // comes back as an error only when a stack vocabulary is defined.
    return true;
}

// Takes ownership of both searches and resets everything tied to the previous pair: handles known
// to the old searches mean nothing to the new ones. A null stackFailure means the stack decoder is
// ready; otherwise the error is copied, so the pointer need only live for this call.
void SearchWrap::adopt(std::unique_ptr<SearchCtrl<float>> viterbi,
                       std::unique_ptr<SearchCtrl<float>> stack, ErrorInfo const* stackFailure)
{
    delete viterbiM;
    delete stackM;
    viterbiM = viterbi.release();
    stackM = stack.release();
    enabledM.clear();
    activeTypeM = searchNoneE;
    typesM.clear();
    stackFailedM = stackFailure != nullptr;
    stackFailureM.clear();
    if (stackFailure) stackFailureM = *stackFailure;
}

// Maps a kind to its search. It takes a plain int because the kind may come straight from a
// caller's parameters; any value other than the two kinds gives null, which callers must check.
SearchCtrl<float>* SearchWrap::search_of(int type) const
{
    if (type == searchViterbiE) return viterbiM;
    if (type == searchStackE) return stackM;
    return nullptr;
}

// Unlike search_of, this records an error when nothing is active, so a caller can simply return
// its failure value.
SearchCtrl<float>* SearchWrap::active_search()
{
    SearchCtrl<float>* search = search_of(activeTypeM);
    if (!search) KADO_SET_ERROR(errorInfoM, search_wrap_kado::kNoSearchActiveC, errorGenericE);
    return search;
}

void SearchWrap::take_error(SearchCtrl<float>& search) { errorInfoM = search.get_error_info(); }

SearchWrap::SearchType SearchWrap::type_of(int handle) const
{
    auto const found = typesM.find(handle);
    // Looked up with find, so asking about an unknown handle adds no entry to the map.
    return found == typesM.end() ? searchNoneE : found->second;
}

void SearchWrap::forget_handle(int handle)
{
    enabledM.erase(std::remove(enabledM.begin(), enabledM.end(), handle), enabledM.end());
    // Releasing the kind with the last handle is what lets a vocabulary of the other kind be
    // enabled next.
    if (enabledM.empty()) activeTypeM = searchNoneE;
}

// ---- Frames and results: the active search's.

int SearchWrap::process_frames(int max_frames, bool blocking)
{
    SearchCtrl<float>* search = active_search();
    if (!search) return statusErrE;
    int const rc = search->process_frames(max_frames, blocking);
    // The error is fetched only for statusErrE; other codes pass through and leave the wrap's
    // error as it was.
    if (rc == statusErrE) take_error(*search);
    return rc;
}

bool SearchWrap::get_result(SearchResult<float>& result, int nbest)
{
    SearchCtrl<float>* search = active_search();
    if (!search) return false;
    if (search->get_result(result, nbest)) return true;
    take_error(*search);
    return false;
}

StatusCode SearchWrap::compute(bool single, bool blocking)
{
    SearchCtrl<float>* search = active_search();
    if (!search) return statusErrE;
    StatusCode const rc = search->compute(single, blocking);
    if (rc == statusErrE) take_error(*search);
    return rc;
}

int SearchWrap::get_buffered_frame_count()
{
    SearchCtrl<float>* search = active_search();
    // -1 marks the absence of an active search, as distinct from an empty buffer.
    return search ? search->get_buffered_frame_count() : -1;
}

bool SearchWrap::print_lattice(ParamSet const& params)
{
    SearchCtrl<float>* search = active_search();
    return search ? search->print_lattice(params) : false;
}

ParamSet* SearchWrap::get_properties()
{
    SearchCtrl<float>* search = active_search();
    // With no active search the wrap's own set is returned, so the pointer is never null on that
    // path. Which set the caller gets changes with the active kind, so a pointer obtained earlier
    // may belong to another search.
    return search ? search->get_properties() : &propertiesM;
}

ParamSet const* SearchWrap::get_properties() const
{
    // Goes through search_of because active_search writes the error and cannot be called from a
    // const method.
    SearchCtrl<float>* search = search_of(activeTypeM);
    return search ? search->get_properties() : &propertiesM;
}

bool SearchWrap::get_segment_value(std::string const& name, std::string& value) const
{
    static std::string const viterbi = "ViteCore.", stack = "stack.";
    // The prefix chooses the search and is stripped before the call: "stack.x" asks the stack
    // decoder for "x". A name shorter than the prefix simply compares unequal. Names with neither
    // prefix return false without setting an error.
    if (viterbiM && name.compare(0, viterbi.size(), viterbi) == 0)
        return viterbiM->get_segment_value(name.substr(viterbi.size()), value);
    if (stackM && !stackFailedM && name.compare(0, stack.size(), stack) == 0)
        return stackM->get_segment_value(name.substr(stack.size()), value);
    return false;
}

// ---- Vocabularies.

bool SearchWrap::define_vocabulary(int handle, ParamSet const& package, ParamSet& out)
{
    // A package that names no type is treated as a Viterbi one.
    std::string const type = package.find_string("package_type", "viterbi_televit");
    SearchType kind = searchNoneE;
    if (type == "viterbi_televit") {
        kind = searchViterbiE;
    } else if (type == "slm_stack" || type == "fsg_stack") {
        kind = searchStackE;
        // Written before the failure check, so the caller learns the kind even when the vocabulary
        // is refused.
        out.insert(search_wrap_kado::kSearchTypeKeyC, static_cast<int>(kind));
        // A decoder that could not initialise takes no vocabulary.
        if (stackFailedM) {
            KADO_COPY_ERROR(errorInfoM, stackFailureM, "The stack decoder failed to initialize.");
            return false;
        }
    } else {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kUnknownPackageTypeC, errorGenericE);
        return false;
    }
    SearchCtrl<float>* search = search_of(kind);
    if (!search) {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kNoSearchActiveC, errorGenericE);
        return false;
    }
    if (!search->define_vocabulary(handle, package, out)) {
        KADO_COPY_ERROR(errorInfoM, search->get_error_info(),
                        SPrintf("Vocabulary %d refused.") << handle);
        return false;
    }
    // The kind is handed back in out because enable and unload read it from their parameters under
    // this same key, not from typesM.
    out.insert(search_wrap_kado::kSearchTypeKeyC, static_cast<int>(kind));
    typesM[handle] = kind;
    return true;
}

bool SearchWrap::unload_vocabulary(int handle, ParamSet const& params)
{
    SearchCtrl<float>* search = search_of(params.find_int(search_wrap_kado::kSearchTypeKeyC, 0));
    if (!search) {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kNoSearchActiveC, errorGenericE);
        return false;
    }
    if (!search->unload_vocabulary(handle, params)) {
        take_error(*search);
        KADO_TRACE(loggerM, ERROR, "Grammar unload failed.");
        return false;
    }
    // Dropped only after the search has let go of the vocabulary; after a refusal the handle can
    // still be looked up.
    typesM.erase(handle);
    return true;
}

// The handle is listed and the kind becomes the active one only once the
// search has enabled it: a refusal leaves the wrap as it was.
bool SearchWrap::enable_vocabulary(int handle, ParamSet const& params, int weight, int total_weight)
{
    int const type = params.find_int(search_wrap_kado::kSearchTypeKeyC, 0);
    // Example: with Viterbi handle 3 enabled, stack handle 5 is refused here. Once 3 is disabled
    // the list is empty, the kind is none again, and 5 passes this check.
    if (activeTypeM != searchNoneE && activeTypeM != type) {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kMixedKindsC, errorGenericE);
        return false;
    }
    SearchCtrl<float>* search = search_of(type);
    if (!search) {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kNoSearchActiveC, errorGenericE);
        return false;
    }
    if (!search->enable_vocabulary(handle, params, weight, total_weight)) {
        take_error(*search);
        return false;
    }
    activeTypeM = static_cast<SearchType>(type);
    // Enabling a handle again reaches the search, with the new weights, but lists it once, so the
    // size of the list reflects distinct handles.
    if (std::find(enabledM.begin(), enabledM.end(), handle) == enabledM.end())
        enabledM.push_back(handle);
    return true;
}

bool SearchWrap::disable_vocabulary(int handle)
{
    // A handle that is not enabled counts as already disabled: success, with no call to a search.
    if (std::find(enabledM.begin(), enabledM.end(), handle) == enabledM.end()) return true;
    SearchCtrl<float>* search = active_search();
    if (!search) return false;
    if (!search->disable_vocabulary(handle)) {
        take_error(*search);
        return false;
    }
    forget_handle(handle);
    return true;
}

bool SearchWrap::disable_all()
{
    // Having nothing active is not an error here, hence search_of rather than active_search. If
    // the search refuses, the list and the active kind stay as they were.
    SearchCtrl<float>* search = search_of(activeTypeM);
    if (search) {
        if (!search->disable_all()) {
            take_error(*search);
            return false;
        }
    }
    enabledM.clear();
    activeTypeM = searchNoneE;
    return true;
}

bool SearchWrap::get_dictionary(int handle, Dictionary<short>*& dictionary)
{
    dictionary = nullptr;
    // Uses the kind recorded at definition, so a dictionary can be fetched for a vocabulary that
    // is defined but not enabled.
    SearchCtrl<float>* search = search_of(type_of(handle));
    if (!search) {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kHandleWithoutKindC, errorGenericE);
        return false;
    }
    if (search->get_dictionary(handle, dictionary)) return true;
    take_error(*search);
    return false;
}

bool SearchWrap::check_params(ParamSet const& params)
{
    // Only the ViteCore sub-set is checked; without a Viterbi search the parameters are accepted.
    if (!viterbiM || viterbiM->check_params(ParamSet(params, "ViteCore", true))) return true;
    take_error(*viterbiM);
    return false;
}

// ---- Segments: both searches see every segment.

// A stack decoder that could not initialise is left out: it takes no
// vocabulary, and its refusal would keep the grammar search from running.
bool SearchWrap::open_segment(ParamSet const& segment)
{
    // Both objects must exist, even if the stack decoder failed: init keeps a failed decoder in
    // place, so a null here means no searches were adopted.
    if (!viterbiM || !stackM) {
        KADO_SET_ERROR(errorInfoM, search_wrap_kado::kNoSearchActiveC, errorGenericE);
        return false;
    }
    if (!viterbiM->open_segment(search_wrap_kado::SearchSegment(segment, "ViteCore"))) {
        take_error(*viterbiM);
        return false;
    }
    if (!stackFailedM && !stackM->open_segment(search_wrap_kado::SearchSegment(segment, "stack"))) {
        take_error(*stackM);
        return false;
    }
    return true;
}

void SearchWrap::close_segment()
{
    if (viterbiM) viterbiM->close_segment();
    // Same condition as in open_segment, so a decoder that was left out there gets no close.
    if (stackM && !stackFailedM) stackM->close_segment();
}

}  // namespace Kado
