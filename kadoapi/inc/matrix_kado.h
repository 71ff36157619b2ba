// Kado::Matrix: a row-major matrix holding its own elements or showing
// external ones (views over packed model data).
#ifndef KADO_MATRIX_KADO_H
#define KADO_MATRIX_KADO_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "error_kado.h"
#include "types_kado.h"

namespace Kado {

template <class T>
class Matrix {
public:
    Matrix() : ctyMajorM(0), ctyMinorM(0), ptyDataM(nullptr), fReadOnlyM(false) {}
    // rows x cols elements of its own, all holding fill.
    Matrix(uint32_t rows, uint32_t cols, T const& fill = T())
        : ctyMajorM(0), ctyMinorM(0), ptyDataM(nullptr), fReadOnlyM(false)
    {
        resize(rows, cols, fill);
    }
    // A copy holds copies of own elements and shows the same external data.
    Matrix(Matrix const& other)
        : ctyMajorM(other.ctyMajorM),
          ctyMinorM(other.ctyMinorM),
          rgtyOwnM(other.rgtyOwnM),
          ptyDataM(other.shows_external() ? other.ptyDataM
                                          : (rgtyOwnM.empty() ? nullptr : rgtyOwnM.data())),
          fReadOnlyM(other.fReadOnlyM)
    {}
    Matrix& operator=(Matrix const& other)
    {
        if (this != &other) {
            ctyMajorM = other.ctyMajorM;
            ctyMinorM = other.ctyMinorM;
            rgtyOwnM = other.rgtyOwnM;
            ptyDataM = other.shows_external() ? other.ptyDataM
                                              : (rgtyOwnM.empty() ? nullptr : rgtyOwnM.data());
            fReadOnlyM = other.fReadOnlyM;
        }
        return *this;
    }

    uint32_t x_size() const { return ctyMajorM; }
    uint32_t y_size() const { return ctyMinorM; }
    bool empty() const { return ctyMajorM == 0 || ctyMinorM == 0; }

    // Whether the matrix shows data it does not own.
    bool shows_external() const { return ptyDataM != nullptr && rgtyOwnM.empty(); }
    bool is_read_only() const { return fReadOnlyM; }
    void set_read_only(bool read_only) { fReadOnlyM = read_only; }

    // Shows data (not copied, not owned).  rows 0 gives an empty matrix with
    // the given column count; a non-empty shape without data raises
    // std::invalid_argument and leaves the matrix unchanged.
    void set_external(uint32_t rows, uint32_t cols, T* data)
    {
        if (rows > 0 && cols > 0 && data == nullptr) {
            KADO_THROW(std::invalid_argument(
                "Invalid null data argument for non-empty matrix in Matrix::set_external()"));
        }
        rgtyOwnM.clear();
        ctyMajorM = rows;
        ctyMinorM = cols;
        ptyDataM = (rows == 0 || cols == 0) ? nullptr : data;
        fReadOnlyM = false;
    }

    // Own storage of rows x cols, keeping the overlapping elements and
    // filling new ones; 0 rows or columns give the empty matrix.
    void resize(uint32_t rows, uint32_t cols, T const& fill)
    {
        if (rows == 0 || cols == 0) {
            set_external(rows, cols, nullptr);
            return;
        }
        size_t ctyNew = checked_count(rows, cols);
        KADO_ASSERT(ctyNew > 0);
        uint32_t rowsKeep = std::min(rows, ctyMajorM);
        if (cols == ctyMinorM) {
            if (shows_external()) {
                T const* ptyExt = ptyDataM;
                std::vector<T> rgtyNew(ptyExt, ptyExt + size_t(rowsKeep) * cols);
                rgtyNew.resize(ctyNew, fill);
                rgtyOwnM.swap(rgtyNew);
            } else {
                rgtyOwnM.resize(ctyNew, fill);
            }
        } else {
            std::vector<T> rgtyNew(ctyNew, fill);
            uint32_t colsKeep = std::min(cols, ctyMinorM);
            for (uint32_t x = 0; x < rowsKeep && ptyDataM; ++x) {
                std::copy(ptyDataM + size_t(x) * ctyMinorM,
                          ptyDataM + size_t(x) * ctyMinorM + colsKeep,
                          rgtyNew.begin() + size_t(x) * cols);
            }
            rgtyOwnM.swap(rgtyNew);
        }
        ctyMajorM = rows;
        ctyMinorM = cols;
        ptyDataM = rgtyOwnM.data();
        fReadOnlyM = false;
    }

    // Own storage of rows x cols, every element value, writable; 0 rows or
    // columns give the empty matrix without storage.
    void AssignConst(uint32_t rows, uint32_t cols, T const& value)
    {
        if (rows == 0 || cols == 0) {
            set_external(0, 0, nullptr);
            return;
        }
        size_t ctyNew = checked_count(rows, cols);
        if (shows_external()) rgtyOwnM.clear();
        rgtyOwnM.assign(ctyNew, value);
        ctyMajorM = rows;
        ctyMinorM = cols;
        ptyDataM = rgtyOwnM.data();
        fReadOnlyM = false;
    }

    // Own storage of rows x cols without keeping values (the shape must be
    // positive); new elements are value-initialised.
    void resize_no_copy(uint32_t rows, uint32_t cols)
    {
        size_t ctyNew = checked_count(rows, cols);
        KADO_ASSERT(ctyNew > 0);
        if (shows_external()) rgtyOwnM.clear();
        rgtyOwnM.resize(ctyNew);
        ctyMajorM = rows;
        ctyMinorM = cols;
        ptyDataM = rgtyOwnM.data();
        fReadOnlyM = false;
    }

    // Becomes src transposed: src's columns as rows, own storage; src may be
    // the matrix itself.  The matrix must be writable.
    void transpose(Matrix const& src)
    {
        KADO_ASSERT(!fReadOnlyM);
        if (src.empty()) {
            uint32_t const rows = src.ctyMinorM, cols = src.ctyMajorM;
            set_external(rows, cols, nullptr);
            return;
        }
        Matrix const copy(&src == this ? src : Matrix());
        Matrix const& from = &src == this ? copy : src;
        resize_no_copy(from.ctyMinorM, from.ctyMajorM);
        for (uint32_t i = 0; i < ctyMajorM; ++i)
            for (uint32_t x = 0; x < ctyMinorM; ++x)
                ptyDataM[size_t(i) * ctyMinorM + x] = from(x, i);
    }

    // Inserts the values [first, last) as whole rows before row index.
    // Refused, in this order: a matrix showing external data
    // (std::runtime_error), index beyond the row count (std::out_of_range),
    // a matrix without columns (std::runtime_error, not for an empty
    // range); a value count that leaves a partial row empties the matrix and
    // raises std::invalid_argument.
    template <class It>
    void x_insert(uint32_t index, It first, It last)
    {
        if (shows_external())
            KADO_THROW(std::runtime_error("Can't call Matrix::x_insert() on external matrix"));
        if (index > ctyMajorM)
            KADO_THROW(std::out_of_range("Out-of-range index argument for Matrix::x_insert()"));
        if (first == last) return;
        if (ctyMinorM == 0)
            KADO_THROW(std::runtime_error("Can't call Matrix::x_insert() if y_size() == 0"));
        KADO_ASSERT(!fReadOnlyM);
        rgtyOwnM.insert(rgtyOwnM.begin() + std::ptrdiff_t(size_t(index) * ctyMinorM), first, last);
        if (rgtyOwnM.size() % ctyMinorM != 0) {
            rgtyOwnM.clear();
            ctyMajorM = 0;
            ptyDataM = nullptr;
            KADO_THROW(std::invalid_argument(
                "Length of data passed to Matrix::x_insert() not divisible by y_size()"));
        }
        KADO_ASSERT(rgtyOwnM.size() <= 0xFFFFFFFFull);
        ctyMajorM = static_cast<uint32_t>(rgtyOwnM.size() / ctyMinorM);
        ptyDataM = rgtyOwnM.data();
    }

    T const* operator[](uint32_t x) const
    {
        KADO_ASSERT(x < ctyMajorM);
        return ptyDataM + size_t(x) * ctyMinorM;
    }
    T* operator[](uint32_t x)
    {
        KADO_ASSERT(!fReadOnlyM && (x < ctyMajorM));
        return ptyDataM + size_t(x) * ctyMinorM;
    }
    T const& operator()(uint32_t x, uint32_t y) const
    {
        KADO_ASSERT((x < ctyMajorM) && (y < ctyMinorM));
        return ptyDataM[size_t(x) * ctyMinorM + y];
    }
    T& operator()(uint32_t x, uint32_t y)
    {
        KADO_ASSERT(!fReadOnlyM && (x < ctyMajorM) && (y < ctyMinorM));
        return ptyDataM[size_t(x) * ctyMinorM + y];
    }

    T const* begin_ptr() const { return ptyDataM; }
    T* begin_ptr()
    {
        KADO_ASSERT(!fReadOnlyM);
        return ptyDataM;
    }
    T const* end_ptr() const { return ptyDataM + size_t(ctyMajorM) * ctyMinorM; }
    T* end_ptr()
    {
        KADO_ASSERT(!fReadOnlyM);
        return ptyDataM + size_t(ctyMajorM) * ctyMinorM;
    }

private:
    // rows x cols must fit in 32 bits.
    static size_t checked_count(uint32_t rows, uint32_t cols)
    {
        uint64_t n = uint64_t(rows) * uint64_t(cols);
        KADO_ASSERT(n <= 0xFFFFFFFFull);
        return static_cast<size_t>(n);
    }

    uint32_t ctyMajorM;
    uint32_t ctyMinorM;
    std::vector<T> rgtyOwnM;
    T* ptyDataM;
    bool fReadOnlyM;
};

}  // namespace Kado

#endif
