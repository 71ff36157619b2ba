// Kado::SearchWrap, both searches of the library behind one search
// interface: the grammar search (MultiTelevit) for compiled grammar graphs
// and the stack decoder for statistical language models and finite-state
// grammars.  Each vocabulary's package names its kind in "package_type";
// definition records the kind under the handle and writes it into the
// definition's output set as "search_type", which the engine hands back
// with every enable and unload.  All vocabularies enabled at one time are
// of one kind, and that kind's search receives the frames and gives the
// result; the other search is opened and closed with every segment but is
// never asked for frames or results.
#ifndef KADO_SEARCH_WRAP_KADO_H
#define KADO_SEARCH_WRAP_KADO_H

#include <map>
#include <memory>
#include <vector>

#include "align_ctrl_kado.h"
#include "front_end_itf_kado.h"
#include "obs_model_itf_kado.h"
#include "search_itf_kado.h"

namespace Kado {

template <class S>
class AcModelItf;

class SearchWrap : public SearchCtrl<float> {
public:
    // The kind of a vocabulary, and of the enabled ones.
    enum SearchType : int { searchNoneE = 0, searchViterbiE = 1, searchStackE = 2 };

    // The logger is named by "logger" in params, "Search" when absent.  No
    // search until init.
    explicit SearchWrap(ParamSet const& params = ParamSet());
    ~SearchWrap() override;
    SearchWrap(SearchWrap const&) = delete;
    SearchWrap& operator=(SearchWrap const&) = delete;

    // Builds the grammar search from the sub-set "ViteCore" and the stack
    // decoder from the sub-set "stack" of params (each with the "*."
    // entries).  True once both are built: a stack decoder whose own
    // initialisation fails is kept aside, and every definition of a stack
    // vocabulary then fails with its reason.
    bool init(ParamSet const& params, ObsModelItfBase* scores, AcModelItf<float>* acmodel,
              ObsModelItfBase* background, AlignCtrl* align, FrontEndItfBase* ranks,
              FrontEndItf<float>* speech);
    // Takes over two searches built elsewhere (init's second half; tests and
    // benchmarks hand in their own).  stackFailure, when not null, is the
    // reason the stack search cannot take vocabularies.
    void adopt(std::unique_ptr<SearchCtrl<float>> viterbi, std::unique_ptr<SearchCtrl<float>> stack,
               ErrorInfo const* stackFailure = nullptr);

    int process_frames(int max_frames, bool blocking) override;
    bool get_result(SearchResult<float>& result, int nbest) override;

    bool define_vocabulary(int handle, ParamSet const& package, ParamSet& out) override;
    // params carry the "search_type" that definition wrote.
    bool unload_vocabulary(int handle, ParamSet const& params) override;
    bool enable_vocabulary(int handle, ParamSet const& params, int weight,
                           int total_weight) override;
    bool disable_vocabulary(int handle) override;
    bool disable_all() override;
    bool print_lattice(ParamSet const& params) override;
    bool get_dictionary(int handle, Dictionary<short>*& dictionary) override;
    // The grammar search's check of its values, the sub-set "ViteCore".
    bool check_params(ParamSet const& params) override;

    bool open_segment(ParamSet const& segment) override;
    void close_segment() override;
    StatusCode compute(bool single, bool blocking) override;
    int get_buffered_frame_count() override;
    ParamSet* get_properties() override;
    ParamSet const* get_properties() const override;
    // The searches' values, under "ViteCore." and "stack." as open_segment
    // hands them over.
    bool get_segment_value(std::string const& name, std::string& value) const override;

    // The enabled handles, in the order they were first enabled, and their
    // kind (searchNoneE when none is enabled).
    std::vector<int> const& enabled() const { return enabledM; }
    SearchType active_type() const { return activeTypeM; }
    // The kind recorded for a defined handle; searchNoneE when none is.
    SearchType type_of(int handle) const;

private:
    SearchCtrl<float>* search_of(int type) const;
    // The active search; null with "No search module has been activated."
    // recorded.
    SearchCtrl<float>* active_search();
    // The search's error becomes the wrap's.
    void take_error(SearchCtrl<float>& search);
    void forget_handle(int handle);

    // Owned: the grammar search, then the stack decoder (destroyed in this
    // order).
    SearchCtrl<float>* viterbiM = nullptr;
    SearchCtrl<float>* stackM = nullptr;
    std::vector<int> enabledM;
    SearchType activeTypeM = searchNoneE;
    ParamSet propertiesM;
    std::map<int, SearchType> typesM;
    // Set when the stack decoder's initialisation failed.
    bool stackFailedM = false;
    ErrorInfo stackFailureM;
};

}  // namespace Kado

#endif
