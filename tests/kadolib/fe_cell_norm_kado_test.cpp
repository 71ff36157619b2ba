// FENorm: whole-segment normalisation of the mean and the energy.
#include "fe_cell_norm_kado.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "assembly_frames.h"
#include "object_factory_kado.h"

namespace {

using Kado::FENorm;
using Kado::ParamSet;
using kado_test::AssemblySource;

// Opens a cell_norm over frames (all of dimension dim) and reads them back.
std::vector<std::vector<float>> normalise(std::vector<std::vector<float>> const& frames, int dim)
{
    AssemblySource source(dim);
    for (auto const& f : frames)
        source.values(f);
    source.end();
    FENorm module(ParamSet(), nullptr, &source);
    EXPECT_TRUE(module.open_segment(ParamSet())) << module.get_error_info().get_message();
    std::vector<std::vector<float>> out;
    std::vector<float> frame(static_cast<size_t>(dim));
    Kado::DataStatus word(0);
    while (module.read_frame(frame.data(), true, &word) == Kado::statusOkE) {
        EXPECT_EQ(word.get_word(), 2u);
        out.push_back(frame);
    }
    return out;
}

// Frames that carry no values have no energy to map: the segment is
// refused and nothing is served; an empty segment opens.
TEST(FENorm, FramesWithoutValuesAreRefused)
{
    AssemblySource source(0);
    source.values({}).values({}).end();
    FENorm module(ParamSet(), nullptr, &source);
    EXPECT_FALSE(module.open_segment(ParamSet()));
    EXPECT_THAT(module.get_error_info().get_message(),
                ::testing::HasSubstr("cell_norm: input frames without coefficients."));
    EXPECT_NE(module.read_frame(nullptr, true, nullptr), Kado::statusOkE);

    AssemblySource empty(0);
    empty.end();
    FENorm none(ParamSet(), nullptr, &empty);
    EXPECT_TRUE(none.open_segment(ParamSet())) << none.get_error_info().get_message();
    EXPECT_EQ(none.read_frame(nullptr, true, nullptr), Kado::statusEofE);
}

TEST(FENorm, MeanAndEnergyMapping)
{
    // One frame: zeros and 1.0.
    EXPECT_EQ(normalise({{3, -4, 9}}, 3), (std::vector<std::vector<float>>{{0, 0, 1}}));
    // Means per coefficient; energy relative to the largest.
    EXPECT_EQ(normalise({{1, 10, 5}, {3, 20, 30}}, 3),
              (std::vector<std::vector<float>>{{-1, -5, 0}, {1, 5, 1}}));
    // All-negative energies: the largest maps to 1.0, one 50 below to -1.0.
    auto const negative = normalise({{0, -80}, {0, -30}, {0, -55}}, 2);
    ASSERT_EQ(negative.size(), 3u);
    EXPECT_FLOAT_EQ(negative[0][1], -1.0f);
    EXPECT_FLOAT_EQ(negative[1][1], 1.0f);
    EXPECT_FLOAT_EQ(negative[2][1], 0.0f);
    // D = 1: only the energy mapping.
    EXPECT_EQ(normalise({{4}, {-21}}, 1), (std::vector<std::vector<float>>{{1}, {0}}));
    // An empty segment opens and has no frames.
    EXPECT_TRUE(normalise({}, 3).empty());
}

TEST(FENorm, WideAccumulatorKeepsTheMean)
{
    // 10,000 frames near 1e4 alternating by 0.5: a float running sum loses
    // the mean, a wide one gives +-0.25 exactly.
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < 10000; ++t)
        frames.push_back({10000.25f + (t % 2 ? 0.25f : -0.25f), 0.0f});
    auto const out = normalise(frames, 2);
    ASSERT_EQ(out.size(), frames.size());
    for (size_t t = 0; t < out.size(); ++t)
        ASSERT_EQ(out[t][0], t % 2 ? 0.25f : -0.25f) << "frame " << t;
}

TEST(FENorm, EachSegmentOnItsOwnStatisticsAndRegisteredAsCellNorm)
{
    ParamSet params;
    params.insert("type", "cell_norm");
    std::unique_ptr<Kado::FrontEnd<float>> type(Kado::NewFrontEndG<float>(params));
    ASSERT_TRUE(type);
    AssemblySource first(2);
    first.values({1, 5}).values({3, 5}).end();
    AssemblySource second(2);
    second.values({10, 7}).end();
    std::unique_ptr<Kado::FrontEndCtrl<float>> module(type->new_front_end_ctrl(ParamSet(), &first));
    std::vector<float> frame(2);
    ASSERT_TRUE(module->open_segment(ParamSet()));
    ASSERT_EQ(module->get_frame_count(), 2);
    ASSERT_TRUE(module->set_input_front_end(&second));
    ASSERT_TRUE(module->open_segment(ParamSet())) << module->get_error_info().get_message();
    ASSERT_EQ(module->get_frame_count(), 1);
    ASSERT_EQ(module->read_frame(frame.data(), true, nullptr), Kado::statusOkE);
    EXPECT_EQ(frame, (std::vector<float>{0, 1}));
}

}  // namespace
