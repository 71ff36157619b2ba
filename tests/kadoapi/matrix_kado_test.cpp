/*
 * Pins what operations on a matrix of floats, stored row after row, leave behind in shape,
 * elements and ownership. A matrix either owns its elements or, after set_external(), shows a
 * caller's array; the checks then ask whether a later operation moved it to storage of its own and
 * left the caller's array alone. Contents are compared by copying begin_ptr() to end_ptr() into a
 * vector. Writes to a read-only matrix or past its rows end the process, so they need death tests,
 * while refused arguments raise exceptions with fixed texts.
 */
#include "matrix_kado.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Kado::Matrix;

std::vector<float> contents(Matrix<float> const& m)
{
    return std::vector<float>(m.begin_ptr(), m.end_ptr());
}

TEST(MatrixTest, SetExternalShowsDataWithoutCopying)
{
    float data[6] = {1, 2, 3, 4, 5, 6};
    Matrix<float> m;
    m.set_external(2, 3, data);
    EXPECT_EQ(m.x_size(), 2u);
    EXPECT_EQ(m.y_size(), 3u);
    EXPECT_TRUE(m.shows_external());
    // Row 1 begins one full row into the array: 1 * 3 columns = offset 3.
    EXPECT_EQ(m[1], data + 3);
    // Element (1, 2) sits at 1 * 3 + 2 = 5, so the write must show up in data[5].
    m(1, 2) = 9;
    EXPECT_EQ(data[5], 9);

    // With zero rows the column count is kept, but the pointer is dropped even though data was
    // passed.
    m.set_external(0, 7, data);
    EXPECT_EQ(m.x_size(), 0u);
    EXPECT_EQ(m.y_size(), 7u);
    EXPECT_EQ(m.begin_ptr(), nullptr);
}

TEST(MatrixTest, SetExternalRefusesNullDataForAShape)
{
    float data[6] = {1, 2, 3, 4, 5, 6};
    Matrix<float> m;
    m.set_external(2, 3, data);
    try {
        m.set_external(2, 3, nullptr);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid null data argument for non-empty matrix in Matrix::set_external()");
    }
    // The refused call must leave the earlier view in place, not a half-changed matrix.
    EXPECT_EQ(m.begin_ptr(), data);
}

TEST(MatrixTest, ResizeKeepsTheOverlapAndFills)
{
    float data[4] = {1, 2, 3, 4};
    struct Case {
        uint32_t rows, cols;
        std::vector<float> expect;
    };
    // The start is the rows {1, 2} and {3, 4}. Elements keep their row and column, not their
    // offset: with three columns the 3 moves from offset 2 to offset 3, and the fill value takes
    // offset 2.
    Case const cases[] = {
        {3, 2, {1, 2, 3, 4, 0, 0}},
        {2, 3, {1, 2, 0, 3, 4, 0}},
        {1, 2, {1, 2}},
        {1, 1, {1}},
    };
    for (bool external : {false, true}) {
        for (Case const& c : cases) {
            Matrix<float> m;
            if (external) {
                m.set_external(2, 2, data);
            } else {
                m.resize(2, 2, 0.f);
                std::copy(data, data + 4, m.begin_ptr());
            }
            m.resize(c.rows, c.cols, 0.f);
            EXPECT_EQ(contents(m), c.expect) << external << " " << c.rows << "x" << c.cols;
            // Even a shrinking resize of an external matrix ends with storage of its own.
            EXPECT_FALSE(m.shows_external());
        }
    }
    EXPECT_EQ(std::vector<float>(data, data + 4), (std::vector<float>{1, 2, 3, 4}));
    Matrix<float> m(2, 2, 5.f);
    m.resize(0, 3, 1.f);
    EXPECT_EQ(m.begin_ptr(), nullptr);
    EXPECT_EQ(m.y_size(), 3u);
}

TEST(MatrixTest, CopiesOwnTheirElements)
{
    Matrix<float> a(2, 2, 1.f);
    Matrix<float> b(a);
    b(0, 0) = 7;
    EXPECT_EQ(a(0, 0), 1);
    Matrix<float> c;
    c = b;
    EXPECT_EQ(c(0, 0), 7);
    EXPECT_NE(c.begin_ptr(), b.begin_ptr());
    // Only the new shape is checked here; nothing is expected of the elements.
    c.resize_no_copy(3, 4);
    EXPECT_EQ(c.x_size(), 3u);
    EXPECT_EQ(c.y_size(), 4u);
}

TEST(MatrixDeathTest, WritesThroughReadOnlyOrOutOfRangeStop)
{
    Matrix<float> m(2, 2, 0.f);
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
    // output, so m is unchanged for the checks that follow.
    EXPECT_DEATH(m(2, 0) = 1, "x < ctyMajorM");
    m.set_read_only(true);
    EXPECT_DEATH(m(0, 0) = 1, "fReadOnlyM");
    // The pointer from a non-const matrix would allow writes, so asking for it already stops.
    EXPECT_DEATH(m.begin_ptr(), "fReadOnlyM");
    Matrix<float> const& view = m;
    EXPECT_EQ(view(1, 1), 0.f);
}

}  // namespace

TEST(MatrixTest, AssignConstOwnsAFilledWritableMatrix)
{
    float external[4] = {1, 2, 3, 4};
    Kado::Matrix<float> m;
    m.set_external(2, 2, external);
    m.set_read_only(true);
    m.AssignConst(3, 4, 1.5f);
    EXPECT_EQ(m.x_size(), 3u);
    EXPECT_EQ(m.y_size(), 4u);
    EXPECT_FALSE(m.is_read_only());
    EXPECT_FALSE(m.shows_external());
    EXPECT_EQ(std::vector<float>(m.begin_ptr(), m.end_ptr()), std::vector<float>(12, 1.5f));
    m(2, 3) = 7.0f;
    // A write to the last element of the new matrix must not reach the array it showed before.
    EXPECT_EQ(external[3], 4.0f);

    for (auto shape : {std::make_pair(0u, 5u), std::make_pair(5u, 0u)}) {
        m.AssignConst(shape.first, shape.second, 2.0f);
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.begin_ptr(), nullptr);
    }
}

TEST(MatrixTest, TransposeSwapsSizesAndElements)
{
    float external[6] = {1, 2, 3, 4, 5, 6};
    Kado::Matrix<float> src;
    src.set_external(2, 3, external);
    Kado::Matrix<float> t(1, 1, 9.f);
    // Element (0, 1) of the source, the 2, goes to (1, 0) of a matrix with two columns, so to
    // offset 1 * 2 + 0 = 2.
    t.transpose(src);
    EXPECT_EQ(t.x_size(), 3u);
    EXPECT_EQ(t.y_size(), 2u);
    EXPECT_FALSE(t.shows_external());
    EXPECT_EQ(std::vector<float>(t.begin_ptr(), t.end_ptr()),
              (std::vector<float>{1, 4, 2, 5, 3, 6}));

    // In place, and back.
    t.transpose(t);
    EXPECT_EQ(t.x_size(), 2u);
    EXPECT_EQ(std::vector<float>(t.begin_ptr(), t.end_ptr()),
              std::vector<float>(external, external + 6));

    // An empty source gives an empty target of the swapped shape.
    Kado::Matrix<float> empty;
    empty.set_external(0, 4, nullptr);
    t.transpose(empty);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.x_size(), 4u);
    EXPECT_EQ(t.y_size(), 0u);
}

TEST(MatrixDeathTest, TransposeIntoAReadOnlyMatrixStops)
{
    Kado::Matrix<float> src(2, 3, 1.f);
    Kado::Matrix<float> t(1, 1, 0.f);
    t.set_read_only(true);
    EXPECT_DEATH(t.transpose(src), "fReadOnlyM");
}

TEST(MatrixTest, XInsertAddsWholeRowsBeforeTheIndex)
{
    float const rows[4] = {7, 8, 9, 10};
    struct Case {
        uint32_t index;
        int count;
        std::vector<float> expect;
    } const cases[] = {
        {0, 2, {7, 8, 1, 2, 3, 4}},
        {1, 2, {1, 2, 7, 8, 3, 4}},
        {2, 4, {1, 2, 3, 4, 7, 8, 9, 10}},
        {1, 0, {1, 2, 3, 4}},
    };
    // The index counts rows, not elements, and may equal the row count, which appends. With index
    // 1 and two values, {7, 8} lands between the two old rows.
    for (Case const& c : cases) {
        Kado::Matrix<float> m(2, 2, 0.f);
        std::vector<float> const start{1, 2, 3, 4};
        std::copy(start.begin(), start.end(), m.begin_ptr());
        m.x_insert(c.index, rows, rows + c.count);
        EXPECT_EQ(m.x_size(), c.expect.size() / 2) << c.index << " " << c.count;
        EXPECT_EQ(std::vector<float>(m.begin_ptr(), m.end_ptr()), c.expect);
    }
    // Rows into a matrix that has columns and no rows yet.
    Kado::Matrix<float> m;
    // A null array with no rows does not count as external here, otherwise x_insert() would refuse
    // it.
    m.set_external(0, 2, nullptr);
    m.x_insert(0, rows, rows + 4);
    EXPECT_EQ(m.x_size(), 2u);
    EXPECT_EQ(m(1, 1), 10.f);
}

TEST(MatrixTest, XInsertRefusals)
{
    float external[4] = {1, 2, 3, 4};
    float const values[3] = {7, 8, 9};
    enum Kind { kRuntime, kRange, kArgument };
    struct Case {
        char const* name;
        std::function<void(Kado::Matrix<float>&)> setup;
        uint32_t index;
        int count;
        Kind kind;
        char const* text;
        // Row count after the refusal. The partial row case goes from 2 rows to 0, the others keep
        // theirs.
        uint32_t rows_after;
    } const cases[] = {
        {"external", [&](Kado::Matrix<float>& m) { m.set_external(2, 2, external); }, 5, 2,
         kRuntime, "Can't call Matrix::x_insert() on external matrix", 2},
        {"index", [](Kado::Matrix<float>& m) { m.resize(2, 2, 0.f); }, 3, 2, kRange,
         "Out-of-range index argument for Matrix::x_insert()", 2},
        {"no columns", [](Kado::Matrix<float>& m) { m.set_external(3, 0, nullptr); }, 0, 2,
         kRuntime, "Can't call Matrix::x_insert() if y_size() == 0", 3},
        {"partial row", [](Kado::Matrix<float>& m) { m.resize(2, 2, 0.f); }, 1, 3, kArgument,
         "Length of data passed to Matrix::x_insert() not divisible by y_size()", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::Matrix<float> m;
        c.setup(m);
        Kind kind = Kind(-1);
        std::string text;
        // The three exception types caught here are not derived from one another, so the order of
        // the handlers does not matter.
        try {
            m.x_insert(c.index, values, values + c.count);
        } catch (std::invalid_argument const& e) {
            kind = kArgument, text = e.what();
        } catch (std::out_of_range const& e) {
            kind = kRange, text = e.what();
        } catch (std::runtime_error const& e) {
            kind = kRuntime, text = e.what();
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(m.x_size(), c.rows_after);
    }
    // An empty range into a matrix without columns is no error.
    Kado::Matrix<float> m;
    m.x_insert(0, values, values);
    EXPECT_TRUE(m.empty());
}
