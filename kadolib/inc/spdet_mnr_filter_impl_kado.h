// SpdetMNRFilter: gates a data stream (the primary input) with the status
// stream of a speech detector (the secondary input, frames of dimension 0
// carrying ok (2) for speech and silence (4)).  It delivers nothing while it
// reads the detector's leading silence; at the detector's first speech frame
// it passes the whole data stream from where the data input stands
// (normally frame 0), marking as silence as many leading data frames as the
// detector reported before speech (an invalid frame stays invalid).
//
// "frame_rate_ratio_pri2sec" is the number of detector frames per data
// frame (finite and above 0, or the segment is refused); with
// "ignore_speech_detector" the data passes from the segment's start
// unmarked.
//
// A non-blocking read answers 0 for every detector frame it absorbs,
// including the first speech frame; a read asked as blocking reads on
// within the call and answers a frame, the end or an error, never 0, and an
// input that answers it with a wait fails it.  A detector frame without any
// of the status bits 1, 2 and 4 fails the read.
#ifndef KADO_SPDET_MNR_FILTER_IMPL_KADO_H
#define KADO_SPDET_MNR_FILTER_IMPL_KADO_H

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "error_kado.h"
#include "front_end_kado.h"
#include "logger_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "spdet_filter_impl_kado.h"

namespace Kado {

template <class T>
class SpdetMNRFilter : public SpdetGate<T> {
public:
    SpdetMNRFilter(ParamSet const& params, FrontEndItf<T>* data, FrontEndItf<T>* detector);
    ~SpdetMNRFilter() override {}

    using SpdetGate<T>::get_dim;
    using SpdetGate<T>::get_frame_index;
    StatusCode read_frame(T* values, bool blocking, DataStatus* status) override;
    bool open_segment(ParamSet const& params) override;
    // Writes " Spdet_MNR_Filter ends here! " and a line end to the standard
    // output.
    void close_segment() override;

    // Re-reads the settings; a key absent from params keeps its value.
    void set_params(ParamSet const& params) { this->read_gate_params(params); }

    bool is_switched() const { return switchedM; }
    // Detector frames before speech, then data frames still to be marked.
    int get_count() const { return countM; }

private:
    StatusCode read_detector(T* values, bool blocking, DataStatus& word);
    StatusCode read_data(T* values, bool blocking, DataStatus& word);
    StatusCode failed(int rc, FrontEndItf<T>& input, std::string const& text, char const* trace);

    using SpdetGate<T>::detectorM;
    using SpdetGate<T>::dataM;
    using SpdetGate<T>::ignoreM;
    using SpdetGate<T>::ratioM;
    using SpdetGate<T>::openM;
    using SpdetGate<T>::detector_target;
    using SpdetGate<T>::trace_rc;

    bool switchedM;
    int32_t countM;
};

template <class T>
SpdetMNRFilter<T>::SpdetMNRFilter(ParamSet const& params, FrontEndItf<T>* data,
                                  FrontEndItf<T>* detector)
    : SpdetGate<T>("spdet_mnr_filter", data, detector), switchedM(false), countM(0)
{
    set_params(params);
}

template <class T>
bool SpdetMNRFilter<T>::open_segment(ParamSet const& params)
{
    openM = false;
    set_params(params);
    switchedM = ignoreM;
    countM = 0;
    if (!this->check_gate()) return false;
    openM = true;
    return true;
}

template <class T>
void SpdetMNRFilter<T>::close_segment()
{
    std::cout << " Spdet_MNR_Filter ends here! " << std::endl;
}

// An input's failed read: an error, a wait on a blocking read or a code of
// no meaning, recorded with text and the input's record.
template <class T>
StatusCode SpdetMNRFilter<T>::failed(int rc, FrontEndItf<T>& input, std::string const& text,
                                     char const* trace)
{
    if (rc == statusErrE) {
        KADO_COPY_ERROR(this->errorInfoM, input.get_error_info(), text);
    } else if (rc == statusWaitE) {
        KADO_COPY_ERROR(this->errorInfoM, input.get_error_info(),
                        "Received wait status on read_frame() when blocking is requested.");
    } else {
        KADO_TRACE(this->loggerM, ERROR, SPrintf(trace) << -2 << get_frame_index());
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("spdet_mnr_filter: status code (%d) from read_frame() is not "
                               "supported.")
                           << rc,
                       errorInvalidValueE);
    }
    trace_rc(statusErrE);
    return statusErrE;
}

template <class T>
StatusCode SpdetMNRFilter<T>::read_detector(T* values, bool blocking, DataStatus& word)
{
    word = DataStatus(dataInvalidE);
    int const rc = detectorM->read_frame(detector_target(values), blocking, &word);
    if ((rc == statusWaitE && !blocking) || rc == statusEofE) {
        trace_rc(rc);
        return static_cast<StatusCode>(rc);
    }
    if (rc != statusOkE)
        return failed(rc, *detectorM,
                      SPrintf("Received status error code when read_frame() on previous front "
                              "end frame %d (on speech detector).")
                          << get_frame_index(),
                      "spdet_mnr_filter::read_frame() rc=(%d) get_frame_index()=(%d)");
    if (word == dataSilenceE || word == dataInvalidE) {
        ++countM;
    } else if (word == dataOkE) {
        countM = spdet_gate::DataFrames(countM, ratioM);
        switchedM = true;
    } else {
        KADO_SET_ERROR(this->errorInfoM,
                       SPrintf("Received unknown status on speech detector frame %d.")
                           << (detectorM->get_frame_index() - 1),
                       errorInvalidValueE);
        trace_rc(statusErrE);
        return statusErrE;
    }
    trace_rc(statusWaitE);
    return statusWaitE;
}

template <class T>
StatusCode SpdetMNRFilter<T>::read_data(T* values, bool blocking, DataStatus& word)
{
    word = DataStatus(dataInvalidE);
    int const rc = dataM->read_frame(values, blocking, &word);
    if ((rc == statusWaitE && !blocking) || rc == statusEofE) {
        trace_rc(rc);
        return static_cast<StatusCode>(rc);
    }
    if (rc != statusOkE)
        return failed(rc, *dataM,
                      "Received status error code when read_frame() on previous front end.",
                      "spdet_mnr_filter::Error: read_frame() rc=(%d) get_frame_index()=(%d)");
    if (countM > 0) {
        --countM;
        if (word != dataInvalidE) spdet_gate::SetSilence(word);
    }
    KADO_TRACE(this->loggerM, DEBUG,
               SPrintf("spdet_mnr_filter::read_frame() rc=(%d) data_status=(%d) "
                       "get_frame_index()=(%d)")
                   << 1 << static_cast<int>(word.get_word()) << get_frame_index());
    return statusOkE;
}

template <class T>
StatusCode SpdetMNRFilter<T>::read_frame(T* values, bool blocking, DataStatus* status)
{
    if (!openM) {
        KADO_SET_ERROR(this->errorInfoM, "spdet_mnr_filter: read_frame() without an open segment.",
                       errorStepFailedE);
        return statusErrE;
    }
    DataStatus word(dataInvalidE);
    while (!switchedM) {
        StatusCode const rc = read_detector(values, blocking, word);
        if (status) *status = word;
        // Every detector frame answers 0; a blocking read reads on.
        if (rc != statusWaitE || !blocking) return rc;
    }
    StatusCode const rc = read_data(values, blocking, word);
    if (status) *status = word;
    return rc;
}

}  // namespace Kado

#endif
