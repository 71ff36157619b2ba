// Doubles of the adaptation tests: a seekable stream of held frames, the
// same frames through a live transform [A | b] (as the front end's
// matrix-multiply module applies the shared fMLLR matrix), and an alignment
// given frame by frame.
#ifndef KADO_TESTS_FMLLR_STREAMS_H
#define KADO_TESTS_FMLLR_STREAMS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "front_end_kado.h"
#include "matrix_kado.h"
#include "state_posteriors_itf_kado.h"

namespace kado_test {

// Frames appended by the test; reads from any position, end of data after
// the last frame.
class HeldFrames : public Kado::FrontEndCtrl<float> {
public:
    explicit HeldFrames(int dim) : dimM(dim) {}

    void add(std::vector<float> frame, uint32_t status = Kado::dataOkE)
    {
        frame.resize(size_t(dimM), 0.0f);
        framesM.push_back(std::move(frame));
        statusM.push_back(status);
    }
    int size() const { return int(framesM.size()); }
    std::vector<float> const& frame(int f) const { return framesM[size_t(f)]; }
    uint32_t status(int f) const { return statusM[size_t(f)]; }
    void set_dim(int dim) { dimM = dim; }
    int reads() const { return readsM; }

    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    int get_frame_count() const override { return size(); }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        ++readsM;
        if (indexM < 0 || indexM >= size()) return Kado::statusEofE;
        std::vector<float> const& f = framesM[size_t(indexM)];
        if (out) std::copy(f.begin(), f.end(), out);
        if (status) status->set_word(statusM[size_t(indexM)]);
        ++indexM;
        return Kado::statusOkE;
    }
    bool set_frame_index(int frame) override
    {
        if (frame < 0 || frame > size()) return false;
        indexM = frame;
        return true;
    }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}

private:
    int dimM;
    std::vector<std::vector<float>> framesM;
    std::vector<uint32_t> statusM;
    int indexM = 0;
    int readsM = 0;
};

// The frames of held frames through the transform W (dim x dim + 1,
// [A | b]), read at every frame, with a cursor of its own; an empty W
// passes the frames as they are.  Frames without the ok bit pass unchanged.
class TransformedFrames : public Kado::FrontEndCtrl<float> {
public:
    TransformedFrames(HeldFrames const& input, Kado::Matrix<float> const& w) : inputM(input), wM(w)
    {}

    int get_dim() const override { return inputM.get_dim(); }
    int get_frame_index() const override { return indexM; }
    int get_frame_count() const override { return inputM.size(); }
    Kado::StatusCode read_frame(float* out, bool, Kado::DataStatus* status) override
    {
        if (indexM < 0 || indexM >= inputM.size()) return Kado::statusEofE;
        std::vector<float> const& x = inputM.frame(indexM);
        uint32_t const word = inputM.status(indexM);
        ++indexM;
        if (status) status->set_word(word);
        if (!out) return Kado::statusOkE;
        int const d = get_dim();
        bool const apply = (word & Kado::dataOkE) != 0 && !wM.empty();
        for (int i = 0; i < d; ++i) {
            if (!apply) {
                out[i] = x[size_t(i)];
                continue;
            }
            float y = wM(uint32_t(i), uint32_t(d));
            for (int j = 0; j < d; ++j)
                y += wM(uint32_t(i), uint32_t(j)) * x[size_t(j)];
            out[i] = y;
        }
        return Kado::statusOkE;
    }
    bool set_frame_index(int frame) override
    {
        if (frame < 0 || frame > inputM.size()) return false;
        indexM = frame;
        return true;
    }
    bool open_segment(Kado::ParamSet const&) override { return true; }
    void close_segment() override {}

private:
    HeldFrames const& inputM;
    Kado::Matrix<float> const& wM;
    int indexM = 0;
};

// An alignment: class c >= 0 is a speech frame with one item of that
// observation index; -1 is a silence frame.
class ListedAlignment : public Kado::StatePosteriorsItf<float> {
public:
    void set(std::vector<int> classes) { classesM = std::move(classes); }
    int get_frame_count() const override { return int(classesM.size()); }
    int get_item_count(int frame) const override { return classesM[size_t(frame)] < 0 ? 0 : 1; }
    int get_obs_id(int frame, int) const override { return classesM[size_t(frame)]; }
    float get_prob(int, int) const override { return 1.0f; }
    Kado::DataStatus get_data_status(int frame) const override
    {
        return Kado::DataStatus(classesM[size_t(frame)] < 0 ? Kado::dataSilenceE : Kado::dataOkE);
    }

private:
    std::vector<int> classesM;
};

}  // namespace kado_test

#endif
