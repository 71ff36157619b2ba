#include "matrix_kado.h"

#include <gtest/gtest.h>

#include <stdexcept>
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
    EXPECT_EQ(m[1], data + 3);
    m(1, 2) = 9;
    EXPECT_EQ(data[5], 9);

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
    EXPECT_EQ(m.begin_ptr(), data);
}

TEST(MatrixTest, ResizeKeepsTheOverlapAndFills)
{
    float data[4] = {1, 2, 3, 4};
    struct Case {
        uint32_t rows, cols;
        std::vector<float> expect;
    };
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
    c.resize_no_copy(3, 4);
    EXPECT_EQ(c.x_size(), 3u);
    EXPECT_EQ(c.y_size(), 4u);
}

TEST(MatrixDeathTest, WritesThroughReadOnlyOrOutOfRangeStop)
{
    Matrix<float> m(2, 2, 0.f);
    EXPECT_DEATH(m(2, 0) = 1, "x < ctyMajorM");
    m.set_read_only(true);
    EXPECT_DEATH(m(0, 0) = 1, "fReadOnlyM");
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
    EXPECT_EQ(external[3], 4.0f);

    for (auto shape : {std::make_pair(0u, 5u), std::make_pair(5u, 0u)}) {
        m.AssignConst(shape.first, shape.second, 2.0f);
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.begin_ptr(), nullptr);
    }
}
