// FEBuffer: a matrix of frames (frame count x dimension values, frame after
// frame) that either holds its values or shows values owned elsewhere, with a
// parameter set of properties describing the frames.
#ifndef KADO_FE_BUFFER_KADO_H
#define KADO_FE_BUFFER_KADO_H

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "error_kado.h"
#include "param_set_kado.h"
#include "types_kado.h"

namespace Kado {

template <class T>
class FEBuffer {
public:
    FEBuffer() : cfrTotM(0), cdimM(0), ptyDataM(nullptr) {}
    // A copy holds copies of own values and shows the same external values.
    FEBuffer(FEBuffer const& other)
        : cfrTotM(other.cfrTotM),
          cdimM(other.cdimM),
          rgtyOwnM(other.rgtyOwnM),
          ptyDataM(other.shows_external() ? other.ptyDataM
                                          : (rgtyOwnM.empty() ? nullptr : rgtyOwnM.data())),
          propertiesM(other.propertiesM)
    {}
    FEBuffer& operator=(FEBuffer const& other)
    {
        if (this != &other) {
            cfrTotM = other.cfrTotM;
            cdimM = other.cdimM;
            rgtyOwnM = other.rgtyOwnM;
            ptyDataM = other.shows_external() ? other.ptyDataM
                                              : (rgtyOwnM.empty() ? nullptr : rgtyOwnM.data());
            propertiesM = other.propertiesM;
        }
        return *this;
    }

    // Gives the matrix this shape in its own storage, keeping the values of
    // the overlapping frames and dimensions and 0 elsewhere.  Negative sizes,
    // and a shape of 2^31 values or more, throw std::invalid_argument.
    void set_size(int frames, int dim)
    {
        if (frames < 0 || dim < 0)
            KADO_THROW(std::invalid_argument("FEBuffer: negative size argument."));
        if (frames == 0 || dim == 0) {
            set_external(frames, dim, nullptr);
            return;
        }
        int64_t const n = int64_t(frames) * dim;
        if (n > 2147483647) KADO_THROW(std::invalid_argument("FEBuffer: size argument too large."));
        if (dim != cdimM) {
            std::vector<T> rgtyNew(static_cast<size_t>(n), T(0));
            int const frKeep = std::min(frames, cfrTotM);
            int const dimKeep = std::min(dim, cdimM);
            for (int fr = 0; fr < frKeep && ptyDataM; ++fr)
                std::copy(ptyDataM + size_t(fr) * cdimM, ptyDataM + size_t(fr) * cdimM + dimKeep,
                          rgtyNew.begin() + size_t(fr) * dim);
            rgtyOwnM.swap(rgtyNew);
        } else if (shows_external()) {
            std::vector<T> rgtyNew(static_cast<size_t>(n), T(0));
            size_t const keep = size_t(std::min(frames, cfrTotM)) * dim;
            std::copy(ptyDataM, ptyDataM + keep, rgtyNew.begin());
            rgtyOwnM.swap(rgtyNew);
        } else {
            rgtyOwnM.resize(static_cast<size_t>(n), T(0));
        }
        ptyDataM = rgtyOwnM.data();
        cfrTotM = frames;
        cdimM = dim;
    }

    // Shows frames x dim values at data, which stay the caller's.  Negative
    // sizes, and a non-empty shape without data, throw std::invalid_argument.
    void set_external(int frames, int dim, T* data)
    {
        if (frames < 0 || dim < 0)
            KADO_THROW(std::invalid_argument("FEBuffer: negative size argument."));
        if (frames > 0 && dim > 0 && data == nullptr)
            KADO_THROW(std::invalid_argument("FEBuffer: invalid null ptr argument."));
        rgtyOwnM.clear();
        cfrTotM = frames;
        cdimM = dim;
        ptyDataM = (frames != 0 && dim != 0) ? data : nullptr;
    }

    // Empties the matrix: no frames, dimension 0, no frame data.  The own
    // storage keeps its capacity and the properties stay.
    void clear() { set_external(0, 0, nullptr); }

    // Empties the matrix and gives its memory back: the own storage is
    // freed and the properties are cleared.
    void release()
    {
        std::vector<T>().swap(rgtyOwnM);
        cfrTotM = 0;
        cdimM = 0;
        ptyDataM = nullptr;
        propertiesM.clear();
    }

    int get_frame_count() const { return cfrTotM; }
    int get_dim() const { return cdimM; }
    T* get_data() { return ptyDataM; }
    T const* get_data() const { return ptyDataM; }
    // Whether the matrix shows values it does not own.
    bool shows_external() const { return ptyDataM != nullptr && rgtyOwnM.empty(); }

    // Frame i, 0 <= i < frame count.
    T* get_frame(int i)
    {
        KADO_ASSERT(i >= 0 && i < cfrTotM);
        return ptyDataM + size_t(i) * cdimM;
    }
    T const* get_frame(int i) const
    {
        KADO_ASSERT(i >= 0 && i < cfrTotM);
        return ptyDataM + size_t(i) * cdimM;
    }
    T* operator[](int i) { return get_frame(i); }
    T const* operator[](int i) const { return get_frame(i); }

    ParamSet& get_properties() { return propertiesM; }
    ParamSet const& get_properties() const { return propertiesM; }

private:
    int32_t cfrTotM;
    int32_t cdimM;
    std::vector<T> rgtyOwnM;
    T* ptyDataM;
    ParamSet propertiesM;
};

}  // namespace Kado

#endif
