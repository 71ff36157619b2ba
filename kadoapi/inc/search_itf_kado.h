// Searches: consume frames from an observation model, keep vocabularies
// (grammars) by integer handle and deliver an n-best result.  SearchCtrl adds
// the control face of CtrlBase and the vocabulary operations, which a search
// that does not support them answers with false (no message).  Used with
// S = float.
#ifndef KADO_SEARCH_ITF_KADO_H
#define KADO_SEARCH_ITF_KADO_H

#include "error_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"

namespace Kado {

template <class S>
class SearchResult;
template <class T>
class Dictionary;

template <class S>
class SearchItf {
public:
    SearchItf() {}
    virtual ~SearchItf() {}

    // Consumes frames from the search's observation model: at most max_frames
    // when above 0, else as many as are available.  -2 error, -1 end of
    // input, 0 nothing processed, otherwise the number of frames processed.
    virtual int process_frames(int max_frames, bool blocking) = 0;
    // Fills result with at most nbest hypotheses.
    virtual bool get_result(SearchResult<S>& result, int nbest) = 0;
    virtual ErrorInfo& get_error_info() { return errorInfoM; }

protected:
    ErrorInfo errorInfoM;
};

template <class S>
class SearchCtrl : public SearchItf<S>, public CtrlBase {
public:
    // The logger is named by "logger" in params, "Search" when absent.
    explicit SearchCtrl(ParamSet const& params = ParamSet())
        : loggerM(LoggerNameG(params, "Search"))
    {}
    virtual ~SearchCtrl() {}

    // Both faces answer with the one error record.
    ErrorInfo& get_error_info() override { return this->errorInfoM; }

    // Builds vocabulary handle from params; vocabulary_params is the caller's
    // own writable copy of the vocabulary's parameters.
    virtual bool define_vocabulary(int /*handle*/, ParamSet const& /*params*/,
                                   ParamSet& /*vocabulary_params*/)
    {
        return false;
    }
    virtual bool unload_vocabulary(int /*handle*/, ParamSet const& /*params*/) { return false; }
    // Vocabulary handle takes part with relative weight weight / total_weight.
    virtual bool enable_vocabulary(int /*handle*/, ParamSet const& /*params*/, int /*weight*/,
                                   int /*total_weight*/)
    {
        return false;
    }
    virtual bool disable_vocabulary(int /*handle*/) { return false; }
    virtual bool disable_all() { return false; }
    // Refuses values of the search's own parameters that it could not use,
    // before they are applied: false with the reason in the error record.
    // Accepts everything by default.
    virtual bool check_params(ParamSet const& /*params*/) { return true; }
    virtual bool print_lattice(ParamSet const& /*params*/) { return false; }
    virtual bool print_nbest(ParamSet const& /*params*/) { return false; }
    // The pronunciation dictionary of vocabulary handle; null by default.
    virtual bool get_dictionary(int /*handle*/, Dictionary<short>*& dictionary)
    {
        dictionary = nullptr;
        return false;
    }

protected:
    Logger loggerM;
};

}  // namespace Kado

#endif
