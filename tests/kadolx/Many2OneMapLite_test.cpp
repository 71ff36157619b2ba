// The many-to-one maps: child ranges, expansion, leaf scores.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Many2OneMapLite.h"
#include "Many2OneMapLiteS.h"
#include "blob_object_builder.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"

using kado_test::BlobObjectBuilder;

namespace {

class MapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::ensure_master_logger();
        builder.attach(params);
    }
    // The map object seen through the child view "l1".
    Kado::ParamSet View(std::vector<int32_t> const& values, std::string const& extra = "")
    {
        params.insert("l1.map", "m");
        builder.put_bytes("m", "vector_int", BlobObjectBuilder::PackInts(values) + extra);
        return Kado::ParamSet(params, "l1", true);
    }

    BlobObjectBuilder builder;
    Kado::ParamSet params;
};

TEST_F(MapTest, ExpandsSourcesIntoChildRanges)
{
    Velt::Many2OneMapLite map;
    ASSERT_TRUE(map.init(View({3, 0, 2})));
    EXPECT_EQ(map.get_source_count(), 3);
    EXPECT_EQ(map.get_target_count(), 5);
    EXPECT_EQ(map.get_largest_count(), 3u);
    EXPECT_EQ(map.get_first(2), 3u);
    EXPECT_EQ(builder.requests_shared("map"), 1);

    uint32_t const sources[] = {2, 0};
    std::vector<uint32_t> out(8, 99);
    EXPECT_EQ(map.expandlist(sources, out.data(), 2), 5);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 5),
              (std::vector<uint32_t>{3, 4, 0, 1, 2}));
    // A row's capacity ends the expansion; nothing is written beyond it.
    out.assign(8, 99);
    EXPECT_EQ(map.expandlist(sources, out.data(), 2, 3), 3);
    EXPECT_EQ(out, (std::vector<uint32_t>{3, 4, 0, 99, 99, 99, 99, 99}));
    EXPECT_EQ(map.expandlist(sources, out.data(), 0), 0);
}

// The map's values are checked once and then read for every frame: a
// package file rewritten under its mapping after the check changes none of
// the ranges or leaves the maps hand out (a changed value could as well lie
// outside every table they index).
TEST_F(MapTest, ValuesChangedAfterTheCheckAreNotRead)
{
    auto const word = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    uint32_t const sources[] = {0, 1};
    {
        Velt::Many2OneMapLite map;
        ASSERT_TRUE(map.init(View({2, 1})));
        builder.overwrite("m", 4, word(1000));  // the count of source 0
        std::vector<uint32_t> out(16, 99);
        EXPECT_EQ(map.expandlist(sources, out.data(), 2, 16), 3);
        EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 4),
                  (std::vector<uint32_t>{0, 1, 2, 99}));
        EXPECT_EQ(map.get_counts()[0], 2u);
    }
    {
        Velt::Many2OneMapLiteS map;
        ASSERT_TRUE(map.init(View({1, 0})));
        builder.overwrite("m", 4, word(0));  // the leaf of source 0
        float const scores[] = {-1, -2};
        float outscores[2];
        uint32_t outtargets[2];
        ASSERT_EQ(map.sum(scores, sources, outscores, outtargets, 2), 2);
        EXPECT_EQ(outtargets[0], 1u);
        EXPECT_EQ(outtargets[1], 0u);
        EXPECT_EQ(map.get_targets()[0], 1u);
    }
}

TEST_F(MapTest, ReleasesItsObject)
{
    {
        Velt::Many2OneMapLite map;
        ASSERT_TRUE(map.init(View({1})));
        EXPECT_EQ(builder.live_handles(), 1);
    }
    EXPECT_EQ(builder.live_handles(), 0);
}

TEST_F(MapTest, LeafScoresKeepTheBestOfEachLeaf)
{
    Velt::Many2OneMapLiteS map;
    ASSERT_TRUE(map.init(View({7, 3, 7, 0})));
    EXPECT_EQ(map.get_target_count(), 8);
    float const scores[] = {-5, -4, -2};
    uint32_t const sources[] = {0, 1, 2};
    float outscores[4];
    uint32_t outtargets[4];
    ASSERT_EQ(map.sum(scores, sources, outscores, outtargets, 3), 2);
    EXPECT_EQ(outtargets[0], 7u);
    EXPECT_EQ(outtargets[1], 3u);
    EXPECT_EQ(outscores[0], -2.0f);
    EXPECT_EQ(outscores[1], -4.0f);
    // Every slot is free again: a lower score of leaf 3 starts afresh.
    float const low[] = {-9, -9};
    uint32_t const again[] = {1, 3};
    ASSERT_EQ(map.sum(low, again, outscores, outtargets, 2), 2);
    EXPECT_EQ(outtargets[0], 3u);
    EXPECT_EQ(outscores[0], -9.0f);
    EXPECT_EQ(outtargets[1], 0u);
    // Of equal scores the first stays; no source gives nothing.
    EXPECT_EQ(map.sum(low, again, outscores, outtargets, 0), 0);
}

// Scores read by source (four interleaved frames, frame 2 here) give what
// the same scores laid out in source order give.
TEST_F(MapTest, LeafScoresReadBySource)
{
    Velt::Many2OneMapLiteS map;
    ASSERT_TRUE(map.init(View({7, 3, 7, 0, 3})));
    uint32_t const sources[] = {4, 2, 0, 1, 3};
    std::vector<float> by_source(4 * 5, 99.0f);
    float const in_order[] = {-3, -8, -1, -3, -6};
    for (size_t j = 0; j < 5; ++j)
        by_source[4 * sources[j] + 2] = in_order[j];
    float want_scores[5], got_scores[5];
    uint32_t want_targets[5], got_targets[5];
    int32_t const n = map.sum(in_order, sources, want_scores, want_targets, 5);
    ASSERT_EQ(n, 3);
    ASSERT_EQ(map.sum_by_source(by_source.data(), 4, 2, sources, got_scores, got_targets, 5), n);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(got_targets[i], want_targets[i]) << i;
        EXPECT_EQ(got_scores[i], want_scores[i]) << i;
    }
    EXPECT_EQ(got_targets[0], 3u);
    EXPECT_EQ(got_scores[0], -3.0f);
    EXPECT_EQ(got_scores[1], -1.0f);
}

TEST_F(MapTest, RefusedObjects)
{
    struct Case {
        char const* name;
        bool present;
        std::vector<int32_t> values;
        std::string extra;
        char const* lite;    // the ERROR text of Many2OneMapLite, null: accepted
        char const* lite_s;  // the same for Many2OneMapLiteS
    };
    std::vector<Case> const cases = {
        {"missing",
         false,
         {},
         "",
         "Failed initialization of map: Missing entry",
         "Failed initializing map: Missing entry"},
        {"longer than its count", true, {1, 2}, "abcd", "Size mismatch", "Size mismatch"},
        {"negative target",
         true,
         {1, -1},
         "",
         "Map counts sum beyond",
         "Map target -1 of source 1"},
        {"target 32768", true, {32768}, "", nullptr, "Map target 32768 of source 0"},
        {"target 32767", true, {32767}, "", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::ParamSet view = View(c.values, c.extra);
        if (!c.present) builder.remove("m");
        {
            kado_test::LogCapture log("ERROR");
            Velt::Many2OneMapLite map;
            EXPECT_EQ(map.init(view), c.lite == nullptr);
            if (c.lite) {
                EXPECT_TRUE(log.contains(c.lite)) << log.text();
            }
        }
        {
            kado_test::LogCapture log("ERROR");
            Velt::Many2OneMapLiteS map;
            EXPECT_EQ(map.init(view), c.lite_s == nullptr);
            if (c.lite_s) {
                EXPECT_TRUE(log.contains(c.lite_s)) << log.text();
            }
        }
        EXPECT_EQ(builder.live_handles(), 0);
    }
    kado_test::ensure_master_logger();
}

}  // namespace
