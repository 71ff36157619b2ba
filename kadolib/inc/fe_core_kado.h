// The built-in front-end modules, registered by this unit under fixed names:
//
//   "subrange_online"  FECtrlSubRangeOnline: keeps elements [min, max) of
//                      every input frame, frame by frame, without holding
//                      the segment; transparent for positioning.
//   "subrange"         FECtrlSubRangeBatch: the same for a whole segment.
//   "fusion"           FECtrlFusion: concatenates the frames of the inputs
//                      "in.1", "in.2", ... (equal segment lengths).
//   "zero"             FECtrlZero: "frames" frames of "dim" zeros.
//   "identity"         FECtrlIdentity: takes over its input's segment.
//
// "zero" and "identity" exist for float and int frames, the others for float
// frames.  All but "subrange_online" are batch modules (FECtrlBuffer).
#ifndef KADO_FE_CORE_KADO_H
#define KADO_FE_CORE_KADO_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "array_kado.h"
#include "error_kado.h"
#include "fe_buffer_kado.h"
#include "fe_ctrl_buffer_kado.h"
#include "front_end_itf_kado.h"
#include "front_end_kado.h"
#include "param_set_kado.h"

namespace Kado {

// Reads "min" (default 0) and "max" (default -1: up to the input's
// dimension); throws std::invalid_argument prefix + ": invalid/missing
// values for 'min'/'max' params." unless min >= 0 and max is -1 or above min.
void ReadSubRangeParamsG(ParamSet const& params, char const* prefix, int& first, int& end);

// The end of the kept range over frames of dim values (end -1: dim); throws
// std::invalid_argument prefix + ": invalid value for 'min'/'max' param."
// unless first < end <= dim.
int CheckSubRangeG(int first, int end, int dim, char const* prefix);

// ---------------------------------------------------------------------------

template <class T>
class FECtrlSubRangeOnline : public FrontEndCtrl<T> {
public:
    // input must not be null; it is not owned, opened or closed here.
    FECtrlSubRangeOnline(ParamSet const& params, FrontEnd<T> const* type, FrontEndItf<T>* input);
    ~FECtrlSubRangeOnline() override {}

    int get_frame_count() const override { return pfeiM->get_frame_count(); }
    int get_dim() const override { return iEndM > iFirstM ? iEndM - iFirstM : 0; }
    int get_frame_index() const override { return iFrameM; }
    int get_buffered_frame_count() override;
    StatusCode read_frame(T* out, bool blocking, DataStatus* status) override;
    bool is_data_always_valid() const override { return pfeiM->is_data_always_valid(); }
    bool set_frame_index(int frame) override;
    StatusCode get_frame(int frame, T* out, DataStatus* status) override;
    // The input's record: every error of this module lands there.
    ErrorInfo& get_error_info() override { return pfeiM->get_error_info(); }
    // Takes the range end from the input's current dimension; the input must
    // be open already.  The parameters are not read.
    bool open_segment(ParamSet const& params) override;
    // Re-wires the chain below a running input; refused otherwise (code 2).
    bool set_input_front_end(FrontEndItf<T>* input) override;
    int get_seek_range() const override;

private:
    // Puts the input's cursor on this module's frame index.
    bool reseek();
    // Whether the scratch frame can take one input frame; -2 cases record
    // their reason in the input's record.
    bool check_scratch();

    FrontEndItf<T>* pfeiM;
    int iFirstM;
    int iMaxM;
    int iEndM;
    int iFrameM;
    bool fOpenedM;
    Array<T> rgtyFrameM;
};

template <class T>
class FECtrlSubRangeBatch : public FECtrlBuffer<T> {
public:
    FECtrlSubRangeBatch(ParamSet const& params, FrontEnd<T> const* type, FrontEndItf<T>* input);
    ~FECtrlSubRangeBatch() override {}

protected:
    bool process_segment(ParamSet const& params) override;

private:
    int iFirstM;
    int iMaxM;
};

template <class T>
class FECtrlFusion : public FECtrlBuffer<T> {
public:
    // Reads the inputs "in.1", "in.2", ... up to the first missing number.
    FECtrlFusion(ParamSet const& params, FrontEnd<T> const* type, FrontEndItf<T>* input);
    ~FECtrlFusion() override {}

protected:
    bool process_segment(ParamSet const& params) override;

private:
    Array<FrontEndItf<T>*> rgpfeiM;
};

template <class T>
class FECtrlZero : public FECtrlBuffer<T> {
public:
    FECtrlZero(ParamSet const& params, FrontEnd<T> const* type, FrontEndItf<T>* input);
    ~FECtrlZero() override {}

protected:
    // Reads "frames" (100), "dim" (10) and "frames_per_sec" (100.0).
    bool process_segment(ParamSet const& params) override;
};

template <class T>
class FECtrlIdentity : public FECtrlBuffer<T> {
public:
    FECtrlIdentity(ParamSet const& params, FrontEnd<T> const* /*type*/, FrontEndItf<T>* input)
        : FECtrlBuffer<T>(params, input)
    {}
    ~FECtrlIdentity() override {}

protected:
    bool process_segment(ParamSet const& /*params*/) override
    {
        return ConvertFEToBufferG(this->get_input(), this->get_buffer(), &this->errorInfoM);
    }
};

// ---------------------------------------------------------------------------
// Template definitions.

template <class T>
FECtrlSubRangeOnline<T>::FECtrlSubRangeOnline(ParamSet const& params, FrontEnd<T> const* /*type*/,
                                              FrontEndItf<T>* input)
    : pfeiM(input), iFirstM(0), iMaxM(-1), iEndM(0), iFrameM(0), fOpenedM(false)
{
    if (!input) {
        KADO_THROW(std::invalid_argument("FECtrlSubRangeOnline: no input front end supplied."));
    }
    ReadSubRangeParamsG(params, "FECtrlSubRangeOnline", iFirstM, iMaxM);
}

template <class T>
bool FECtrlSubRangeOnline<T>::reseek()
{
    if (pfeiM->get_frame_index() == iFrameM) return true;
    return pfeiM->set_frame_index(iFrameM);
}

template <class T>
bool FECtrlSubRangeOnline<T>::check_scratch()
{
    if (!fOpenedM) {
        KADO_SET_ERROR(pfeiM->get_error_info(), "FECtrlSubRangeOnline: segment not opened.",
                       errorNotSupportedE);
        return false;
    }
    int const dim = pfeiM->get_dim();
    if (dim < 0 || static_cast<size_t>(dim) > rgtyFrameM.size()) {
        KADO_SET_ERROR(pfeiM->get_error_info(),
                       "FECtrlSubRangeOnline: input dimension grew after open_segment().",
                       errorInputViolationE);
        return false;
    }
    return true;
}

template <class T>
int FECtrlSubRangeOnline<T>::get_buffered_frame_count()
{
    if (!reseek()) return statusErrE;
    return pfeiM->get_buffered_frame_count();
}

template <class T>
StatusCode FECtrlSubRangeOnline<T>::read_frame(T* out, bool blocking, DataStatus* status)
{
    if (!check_scratch() || !reseek()) return statusErrE;
    StatusCode const rc = pfeiM->read_frame(out ? rgtyFrameM.begin() : nullptr, blocking, status);
    if (rc != statusOkE) return rc;
    if (out) std::copy(rgtyFrameM.begin() + iFirstM, rgtyFrameM.begin() + iEndM, out);
    ++iFrameM;
    return statusOkE;
}

template <class T>
bool FECtrlSubRangeOnline<T>::set_frame_index(int frame)
{
    if (!pfeiM->set_frame_index(frame)) return false;
    iFrameM = frame;
    return true;
}

template <class T>
StatusCode FECtrlSubRangeOnline<T>::get_frame(int frame, T* out, DataStatus* status)
{
    if (!check_scratch()) return statusErrE;
    StatusCode const rc = pfeiM->get_frame(frame, rgtyFrameM.begin(), status);
    if (rc == statusErrE) return rc;
    iFrameM = frame;
    if (rc != statusOkE) return rc;
    if (out) std::copy(rgtyFrameM.begin() + iFirstM, rgtyFrameM.begin() + iEndM, out);
    return statusOkE;
}

template <class T>
bool FECtrlSubRangeOnline<T>::open_segment(ParamSet const& /*params*/)
{
    int const dim = pfeiM->get_dim();
    int const end = CheckSubRangeG(iFirstM, iMaxM, dim, "FECtrlSubRangeOnline");
    if (rgtyFrameM.size() < static_cast<size_t>(dim)) rgtyFrameM.set_size(dim);
    iEndM = end;
    if (FrontEndCtrl<T>* ctrl = dynamic_cast<FrontEndCtrl<T>*>(pfeiM)) {
        if (ParamSet const* props = static_cast<FrontEndCtrl<T> const*>(ctrl)->get_properties())
            this->propertiesM = *props;
    }
    iFrameM = 0;
    fOpenedM = true;
    return true;
}

template <class T>
bool FECtrlSubRangeOnline<T>::set_input_front_end(FrontEndItf<T>* input)
{
    if (FrontEndCtrl<T>* ctrl = dynamic_cast<FrontEndCtrl<T>*>(pfeiM))
        return ctrl->set_input_front_end(input);
    KADO_SET_ERROR(pfeiM->get_error_info(),
                   "'set_input_front_end()' not supported for this front end.", errorNotSupportedE);
    return false;
}

template <class T>
int FECtrlSubRangeOnline<T>::get_seek_range() const
{
    if (FrontEndCtrl<T> const* ctrl = dynamic_cast<FrontEndCtrl<T> const*>(pfeiM))
        return ctrl->get_seek_range();
    return 0;
}

template <class T>
FECtrlSubRangeBatch<T>::FECtrlSubRangeBatch(ParamSet const& params, FrontEnd<T> const* /*type*/,
                                            FrontEndItf<T>* input)
    : FECtrlBuffer<T>(params, input), iFirstM(0), iMaxM(-1)
{
    ReadSubRangeParamsG(params, "FECtrlSubRangeBatch", iFirstM, iMaxM);
}

template <class T>
bool FECtrlSubRangeBatch<T>::process_segment(ParamSet const& /*params*/)
{
    FEBuffer<T> whole;
    if (!ConvertFEToBufferG(this->get_input(), whole, &this->errorInfoM)) return false;
    int const end = CheckSubRangeG(iFirstM, iMaxM, whole.get_dim(), "FECtrlSubRangeBatch");
    FEBuffer<T>& buffer = this->get_buffer();
    int const frames = whole.get_frame_count();
    buffer.set_size(frames, end - iFirstM);
    for (int fr = 0; fr < frames; ++fr)
        std::copy(whole[fr] + iFirstM, whole[fr] + end, buffer[fr]);
    return true;
}

template <class T>
FECtrlFusion<T>::FECtrlFusion(ParamSet const& params, FrontEnd<T> const* /*type*/,
                              FrontEndItf<T>* input)
    : FECtrlBuffer<T>(params, input)
{
    for (int k = 1;; ++k) {
        std::string const key = "in." + std::to_string(k);
        void* pointer = params.find_ptr(key, "Kado::FrontEndItfBase", nullptr);
        if (!pointer) break;
        FrontEndItf<T>* itf = dynamic_cast<FrontEndItf<T>*>(static_cast<FrontEndItfBase*>(pointer));
        if (!itf) {
            KADO_THROW(std::invalid_argument(
                "FECtrlFusion: Input module of invalid type specified: " + key));
        }
        rgpfeiM.set_size(rgpfeiM.size() + 1);
        rgpfeiM.back() = itf;
    }
    if (rgpfeiM.empty()) {
        KADO_THROW(std::invalid_argument(
            "FECtrlFusion: No input modules specified via 'in.<idx>' params."));
    }
}

template <class T>
bool FECtrlFusion<T>::process_segment(ParamSet const& /*params*/)
{
    int const count = static_cast<int>(rgpfeiM.size());
    Array<int> offsets;
    offsets.set_size(rgpfeiM.size() + 1);
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        offsets[i] = static_cast<int>(total);
        total += std::max(rgpfeiM[i]->get_dim(), 0);
        if (total > INT_MAX) {
            KADO_THROW(std::invalid_argument("FECtrlFusion: fused dimension too large."));
        }
    }
    offsets[count] = static_cast<int>(total);

    FEBuffer<T>& fused = this->get_buffer();
    FEBuffer<T> part;
    double rate = 0.0;
    int frames = 0;
    for (int i = 0; i < count; ++i) {
        FrontEndItf<T>* input = rgpfeiM[i];
        if (!ConvertFEToBufferG(input, part, &this->errorInfoM)) return false;
        if (i == 0) {
            frames = part.get_frame_count();
            fused.set_size(frames, static_cast<int>(total));
        } else if (part.get_frame_count() != frames) {
            this->record_error(
                "Mismatch in utterance length between submodules in "
                "'fusion' front end module.",
                errorMismatchE, KADO_HERE);
            return false;
        }
        FrontEndCtrl<T>* ctrl = dynamic_cast<FrontEndCtrl<T>*>(input);
        double given = 0.0;
        if (ctrl) {
            if (ParamSet const* props = static_cast<FrontEndCtrl<T> const*>(ctrl)->get_properties())
                given = props->find_float("frames_per_sec", 0.0);
        }
        if (rate == 0.0) {
            rate = given;
        } else if (given != 0.0 && given != rate) {
            this->record_error(
                "Mismatch in frame rate between submodules in "
                "'fusion' front end module.",
                errorMismatchE, KADO_HERE);
            return false;
        }
        int const width = offsets[i + 1] - offsets[i];
        if (part.get_dim() != width || input->get_dim() != width) {
            // The input changed its dimension after the offsets were taken.
            this->record_error("Dimension of an input of 'fusion' front end module changed.",
                               errorMismatchE, KADO_HERE);
            return false;
        }
        if (width > 0) {
            for (int fr = 0; fr < frames; ++fr)
                std::copy(part[fr], part[fr] + width, fused[fr] + offsets[i]);
        }
        if (ctrl) ctrl->close_segment();
    }
    if (rate > 0.0) fused.get_properties().insert("frames_per_sec", rate);
    return true;
}

template <class T>
FECtrlZero<T>::FECtrlZero(ParamSet const& params, FrontEnd<T> const* /*type*/,
                          FrontEndItf<T>* input)
    : FECtrlBuffer<T>(params, input)
{
    if (input) {
        KADO_TRACE(this->loggerM, WARNING,
                   std::string("Input module for 'zero' front end ignored."));
    }
}

template <class T>
bool FECtrlZero<T>::process_segment(ParamSet const& params)
{
    int const frames = params.find_int("frames", 100);
    int const dim = params.find_int("dim", 10);
    double const rate = params.find_float("frames_per_sec", 100.0);
    if (frames < 1 || dim < 1) {
        KADO_THROW(
            std::invalid_argument("FECtrlZero: invalid/missing values for 'frames'/'dim' params."));
    }
    FEBuffer<T>& buffer = this->get_buffer();
    buffer.get_properties().insert("frames_per_sec", rate);
    buffer.set_size(frames, dim);
    std::fill(buffer.get_data(), buffer.get_data() + static_cast<size_t>(frames) * dim, T(0));
    return true;
}

}  // namespace Kado

#endif
