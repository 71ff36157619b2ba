// Rank labeler: loading and checking the model, the work areas and their
// stride, re-configuration, the gender weights and the speech and silence
// set-up, and the statistics at destruction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "kado_log_capture.h"
#include "param_set_kado.h"
#include "rlabelbq_kado.h"
#include "rlabelbq_micro_model.h"
#include "test_util.h"

using kado_test::BlobObjectBuilder;
using kado_test::RLabelBQMicroModel;

namespace {

// A Velt array file: a big-endian int32 count, then the big-endian values.
std::string VeltInts(std::vector<int32_t> const& values)
{
    std::string bytes;
    auto put = [&bytes](int32_t v) {
        // The cast to unsigned keeps the shifts well defined for negative values: -1 becomes
        // 0xFFFFFFFF and is written as four 0xFF bytes.
        uint32_t u = static_cast<uint32_t>(v);
        // Shifts of 24, 16, 8 and 0 put the highest byte first whatever the byte order of the
        // host, so 7 is written as 00 00 00 07.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((u >> shift) & 0xFF));
    };
    // The count goes through the same writer as the values, so an empty vector still gives four
    // zero bytes.
    put(static_cast<int32_t>(values.size()));
    for (int32_t v : values)
        put(v);
    return bytes;
}

// Holds the model, the object store and the parameter set of one test. Changes to the model and
// keys for init must be made before Init is called, since Init copies the model into the store and
// then reads it back through a new labeler.
class RLabelBQTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }
    void TearDown() override { kado_test::ensure_master_logger(); }

    // Installs the model and runs init on a new labeler.
    bool Init(std::unique_ptr<Kado::RLabelBQ>& labeler)
    {
        model.install(builder, params);
        // The steps run between install and init because an object removed any earlier would be
        // put back by the install.
        for (auto const& step : after_install)
            step();
        // The labeler is stored before init runs, so it is there after a failed init too and the
        // tests can read the error information from it.
        labeler.reset(new Kado::RLabelBQ());
        return labeler->init(params);
    }

    RLabelBQMicroModel model;
    BlobObjectBuilder builder;
    Kado::ParamSet params;
    // Steps that damage the installed objects; Init runs them in the order they were added.
    std::vector<std::function<void()>> after_install;
    kado_test::TempDir dir;
};

TEST_F(RLabelBQTest, LoadsTheMicroModel)
{
    kado_test::LogCapture log("VERBOSE");
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler)) << labeler->get_error_info().get_message();
    EXPECT_EQ(labeler->get_error_info().get_code(), 0);
    EXPECT_EQ(labeler->get_num_leaves(), 5);
    EXPECT_EQ(labeler->get_rank_cutoff(), 3);
    EXPECT_EQ(labeler->get_list_length(), 3);
    EXPECT_EQ(labeler->get_level1_cutoff(), 4);
    EXPECT_EQ(labeler->get_level2_cutoff(), 4);
    EXPECT_FLOAT_EQ(labeler->get_delta_1(), 10.0f);
    EXPECT_EQ(labeler->get_enable_spdet(), 0);
    EXPECT_FALSE(labeler->has_gender_map());
    // x = 4 + 4 x 2 = 12 gives 16, capped at the largest level + 4.
    EXPECT_EQ(labeler->get_stride(), 12);
    // Each of the four candidate rows starts as 0, 1, 2 and so on, over its whole stride and not
    // just the part a short list would fill.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < labeler->get_stride(); ++i) {
            ASSERT_EQ(labeler->get_level2_candidates(k)[i], uint32_t(i));
            ASSERT_EQ(labeler->get_level3_candidates(k)[i], uint32_t(i));
        }
    EXPECT_TRUE(log.contains("2   L1_indx_rows \n"));
    EXPECT_TRUE(log.contains("5    phoneclasses_size "));
    EXPECT_TRUE(log.contains("GI labeling"));
    // Everything shared; prot2class never asked for.
    EXPECT_EQ(builder.total_requests(), 13);
    EXPECT_EQ(builder.requests_shared("cnfg"), 1);
    EXPECT_EQ(builder.requests_shared("map"), 3);
    EXPECT_EQ(builder.requests("prot2class"), 0);
    // The labeler keeps handles while it lives, so it has to be destroyed before the count of live
    // handles can be expected to be zero.
    labeler.reset();
    EXPECT_EQ(builder.live_handles(), 0);
}

TEST_F(RLabelBQTest, ParametersOverTheConfiguration)
{
    // These keys are in the set before Init and win over the values in "cnfg", which would give
    // cut-offs of 4, 4 and 3 and a delta_1 of 10.
    params.insert("level1_cutoff", 1);
    params.insert("level2_cutoff", 2);
    params.insert("rank_cutoff", 0);
    params.insert("delta_1", 2.5);
    params.insert("delta_2", 3.5);
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler));
    EXPECT_EQ(labeler->get_level1_cutoff(), 1);
    EXPECT_EQ(labeler->get_level2_cutoff(), 2);
    EXPECT_EQ(labeler->get_rank_cutoff(), 0);
    // A rank cut-off of 0 at init asks for every leaf, so the list is as long as the model has
    // leaves, 5, instead of the usual 3.
    EXPECT_EQ(labeler->get_list_length(), 5);
    EXPECT_FLOAT_EQ(labeler->get_delta_1(), 2.5f);
    EXPECT_FLOAT_EQ(labeler->get_delta_2(), 3.5f);
}

TEST_F(RLabelBQTest, MissingAndShortObjects)
{
    struct Object {
        char const* key;
        char const* what;
    } const objects[] = {
        {"a", "band prior data"},    {"b", "band var data"},      {"c", "band mean data"},
        {"l1.inx", "L1 index data"}, {"l2.inx", "L2 index data"}, {"l3.inx", "L3 index data"},
        {"l1.pr", "L1 prior data"},  {"l2.pr", "L2 prior data"},  {"l3.pr", "L3 prior data"},
    };
    // Each object is tried twice, once absent and once too short, because the two failures are
    // reported with different words.
    for (Object const& object : objects) {
        for (bool missing : {true, false}) {
            SCOPED_TRACE(std::string(object.key) + (missing ? " missing" : " one element short"));
            // A new store and set for each round keep the damage of one round out of the next.
            BlobObjectBuilder fresh;
            Kado::ParamSet p;
            model.install(fresh, p);
            std::string const bytes = fresh.bytes(object.key);
            if (missing) fresh.remove(object.key);
            // The stored type follows from the key: the ".inx" objects hold one byte per entry and
            // the others four-byte floats.
            std::string const type = std::string(object.key).find(".inx") != std::string::npos
                                         ? "vector_unsigned_char"
                                         : "vector_float";
            // Cutting exactly one element leaves whole values behind, so it is the count that is
            // wrong and not the last value. "l3.pr", with eight floats in 32 bytes, shrinks to 28.
            size_t const element = type == "vector_float" ? 4 : 1;
            if (!missing)
                fresh.put_bytes(object.key, type, bytes.substr(0, bytes.size() - element));
            kado_test::LogCapture log("ERROR");
            {
                // The inner scope destroys the labeler before the handles are counted: an init
                // that fails half-way must still give back the objects it had already taken.
                Kado::RLabelBQ labeler;
                EXPECT_FALSE(labeler.init(p));
                std::string const text = std::string("RlabelBQ(): Unable to ") +
                                         (missing ? "read " : "unpack ") + object.what + " '" +
                                         object.key + "'.";
                EXPECT_EQ(labeler.get_error_info().get_code(), 3);
                // A result of 0 from rfind with position 0 means that the message starts with the
                // text; it may go on after it.
                EXPECT_EQ(labeler.get_error_info().get_message().rfind(text, 0), 0u)
                    << labeler.get_error_info().get_message();
                EXPECT_TRUE(log.contains(text));
            }
            EXPECT_EQ(fresh.live_handles(), 0);
        }
    }
}

TEST_F(RLabelBQTest, MissingConfiguration)
{
    after_install.push_back([this] { builder.remove("cnfg"); });
    kado_test::LogCapture log("ERROR");
    std::unique_ptr<Kado::RLabelBQ> labeler;
    EXPECT_FALSE(Init(labeler));
    // Trouble with the configuration is reported with code 13, while a missing array or map gives
    // code 3.
    EXPECT_EQ(labeler->get_error_info().get_code(), 13);
    EXPECT_EQ(labeler->get_error_info().get_message().rfind(
                  "RlabelBQ::init(): Unable to read config file.", 0),
              0u);
    EXPECT_TRUE(log.contains("RlabelBQ::read_cnfg: Unable to read config data 'cnfg'."));
    // A single request shows that "cnfg" is read first and that init stops there without asking
    // for another object.
    EXPECT_EQ(builder.total_requests(), 1);
}

TEST_F(RLabelBQTest, MissingMaps)
{
    struct Case {
        char const* key;
        // The line logged for the third map is worded differently from the other two, so the text
        // belongs to the case.
        char const* log_text;
        char const* error;
    } const cases[] = {
        {"l1.map", "Failed initialization of map: ", "RlabelBQ(): Unable to read L1 map."},
        {"l2.map", "Failed initialization of map: ", "RlabelBQ(): Unable to read L2 map."},
        {"l3.map", "Failed initializing map: ", "RlabelBQ(): Unable to read L3 map."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        BlobObjectBuilder fresh;
        Kado::ParamSet p;
        model.install(fresh, p);
        fresh.remove(c.key);
        kado_test::LogCapture log("ERROR");
        Kado::RLabelBQ labeler;
        EXPECT_FALSE(labeler.init(p));
        EXPECT_EQ(labeler.get_error_info().get_code(), 3);
        EXPECT_EQ(labeler.get_error_info().get_message().rfind(c.error, 0), 0u);
        EXPECT_TRUE(log.contains(c.log_text));
        EXPECT_TRUE(log.contains(c.error));
    }
}

TEST_F(RLabelBQTest, SpeechDetectionSetUp)
{
    struct Case {
        char const* name;
        int enable;
        std::vector<unsigned char> prot2class;
        bool present;
        char const* error;  // null: accepted
        // Three outputs for each class, with classes counted up to the highest id: ids 0 and 1
        // give 6, ids up to 2 give 9.
        int spdet_size;
    };
    std::vector<Case> const cases = {
        {"two classes", 1, {0, 0, 1, 1, 0, 1, 0, 1}, true, nullptr, 6},
        {"three classes, no outputs", 2, {0, 2, 1, 1, 0, 1, 0, 1}, true, nullptr, 9},
        {"one short",
         1,
         {0, 0, 1, 1, 0, 1, 0},
         true,
         "RlabelBQ::init_SpSilDetect: Invalid size for prot2class.",
         0},
        {"missing",
         1,
         {},
         false,
         "RlabelBQ::init_SpSilDetect: Unable to read data 'prot2class'.",
         0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BlobObjectBuilder fresh;
        Kado::ParamSet p;
        RLabelBQMicroModel m;
        m.prot2class = c.prot2class;
        m.install(fresh, p);
        // The object is taken out after the install, so that it is absent and not merely empty.
        if (!c.present) fresh.remove("prot2class");
        p.insert("enable_spdet", c.enable);
        kado_test::LogCapture log("ERROR");
        Kado::RLabelBQ labeler;
        EXPECT_EQ(labeler.init(p), c.error == nullptr);
        // With detection on, the object is asked for exactly once, also in the round where it is
        // not there.
        EXPECT_EQ(fresh.requests_shared("prot2class"), 1);
        if (c.error) {
            EXPECT_EQ(labeler.get_error_info().get_code(), 13);
            // The error information carries the general message of init; the exact reason is
            // looked for in the log.
            EXPECT_EQ(labeler.get_error_info().get_message().rfind(
                          "RlabelBQ::init(): Unable to init speech detection.", 0),
                      0u);
            EXPECT_TRUE(log.contains(c.error));
        } else {
            EXPECT_EQ(labeler.get_enable_spdet(), c.enable);
            // The size is set for "enable_spdet" 2 as well, although that setting produces no
            // outputs.
            EXPECT_EQ(labeler.get_spdet_size(), c.spdet_size);
        }
    }
}

// Data that does not fit "cnfg" is refused before anything relies on it.
TEST_F(RLabelBQTest, HostileData)
{
    struct Case {
        char const* name;
        // Applied to an untouched micro model before it is installed, so the damage reaches init
        // through the stored objects.
        std::function<void(RLabelBQMicroModel&)> change;
        char const* object;
    };
    // The limits come from the micro model: 4 atoms allow index bytes 0 to 3, so 4 is the first
    // one refused, and 5 leaves allow ids 0 to 4. Ranks are 16-bit signed numbers, which end at
    // 32767, so 40000 leaves cannot be listed.
    std::vector<Case> const cases = {
        {"index byte equal to A", [](RLabelBQMicroModel& m) { m.l3_inx[5] = 4; }, "'l3.inx'"},
        {"level-1 index byte 255", [](RLabelBQMicroModel& m) { m.l1_inx[1] = 255; }, "'l1.inx'"},
        {"leaf id num_leaves", [](RLabelBQMicroModel& m) { m.l3_map[7] = 5; }, "'l3.map'"},
        {"leaf id 40000", [](RLabelBQMicroModel& m) { m.l3_map[0] = 40000; }, "L3 map"},
        {"l1 counts summing to N2 + 1",
         [](RLabelBQMicroModel& m) {
             // The counts add up to 5 children where level 2 has 4 prototypes.
             m.l1_map = {2, 3};
         },
         "'l1.map'"},
        {"l1 counts holding -1",
         [](RLabelBQMicroModel& m) {
             // The sum is 4, just what level 2 holds, so a check of the total alone would let this
             // pass; the negative count itself has to be refused.
             m.l1_map = {5, -1};
         },
         "L1 map"},
        {"l2 counts summing to N3 - 1",
         [](RLabelBQMicroModel& m) {
             // The counts add up to 7, one less than the 8 prototypes of level 3.
             m.l2_map = {2, 2, 2, 1};
         },
         "'l2.map'"},
        {"D 40 with B 13",
         [](RLabelBQMicroModel& m) {
             // With 13 bands the accepted layouts have 13, 25 or 39 dimensions, and 40 is none of
             // these. The arrays below are resized to match, so that the layout is refused and not
             // the length of an object.
             m.cnfg[19] = 40;
             m.cnfg[18] = 13;
             m.a.assign(13 * 4, 0.0f);
             m.b.assign(40 * 4, 0.0f);
             m.c.assign(40 * 4, 0.0f);
             m.l1_inx.assign(2 * 13, 0);
             m.l2_inx.assign(4 * 13, 0);
             m.l3_inx.assign(8 * 13, 0);
         },
         "no band layout for D 40 and B 13"},
        {"a cnfg of 24 values", [](RLabelBQMicroModel& m) { m.cnfg.resize(24); },
         "Unable to read config file."},
        {"N3 0", [](RLabelBQMicroModel& m) { m.cnfg[4] = 0; }, "every size must be at least 1"},
        {"A 0", [](RLabelBQMicroModel& m) { m.cnfg[20] = 0; }, "every size must be at least 1"},
        {"more leaves than ranks hold", [](RLabelBQMicroModel& m) { m.cnfg[13] = 40000; },
         "more than ranks hold"},
        {"N2 beyond the tables", [](RLabelBQMicroModel& m) { m.cnfg[2] = 5; }, "'l2.inx'"},
        {"negative cut-off", [](RLabelBQMicroModel& m) { m.cnfg[21] = -1; }, "negative cut-off"},
        {"negative rank cut-off", [](RLabelBQMicroModel& m) { m.cnfg[14] = -2; }, "'rank_cutoff'"},
        {"rank cut-off beyond the leaf limit", [](RLabelBQMicroModel& m) { m.cnfg[14] = 1 << 30; },
         "more than ranks hold"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BlobObjectBuilder fresh;
        Kado::ParamSet p;
        RLabelBQMicroModel m;
        c.change(m);
        m.install(fresh, p);
        kado_test::LogCapture log("ERROR");
        {
            Kado::RLabelBQ labeler;
            EXPECT_FALSE(labeler.init(p));
            // The cases fail at different stages of init and so with different codes; what they
            // share is that the code is not 0 and that the message names the culprit.
            EXPECT_NE(labeler.get_error_info().get_code(), 0);
            EXPECT_NE(labeler.get_error_info().get_message().find(c.object), std::string::npos)
                << labeler.get_error_info().get_message();
        }
        EXPECT_EQ(fresh.live_handles(), 0);
    }
}

TEST_F(RLabelBQTest, BandLayoutsAccepted)
{
    // D = 2B - 1 (band 0 alone), D = B, D = 3B.
    for (auto const& db : std::vector<std::pair<int, int>>{{3, 2}, {2, 2}, {6, 2}}) {
        SCOPED_TRACE(db.first);
        BlobObjectBuilder fresh;
        Kado::ParamSet p;
        RLabelBQMicroModel m;
        int const d = db.first, b = db.second;
        // The tables and index rows depend on these two values, so all of them are resized below;
        // with the old lengths init would refuse the objects before the layout could be accepted.
        m.cnfg[19] = d;
        m.cnfg[18] = b;
        m.a.assign(size_t(b) * 4, 0.0f);
        m.b.assign(size_t(d) * 4, 0.0f);
        m.c.assign(size_t(d) * 4, 0.0f);
        // An index row has one byte per band, and the fill values 1, 2 and 3 stay below the atom
        // count of 4.
        m.l1_inx.assign(2 * size_t(b), 1);
        m.l2_inx.assign(4 * size_t(b), 2);
        m.l3_inx.assign(8 * size_t(b), 3);
        m.install(fresh, p);
        Kado::RLabelBQ labeler;
        EXPECT_TRUE(labeler.init(p)) << labeler.get_error_info().get_message();
    }
}

TEST_F(RLabelBQTest, LargeFirstLevelWithSmallCutoffs)
{
    // 256 level-1 prototypes, four of them with one child each.
    model.set_sizes(256, 4, 8, 5);
    model.l1_inx.assign(256, 1);
    model.l1_pr.assign(256, 0.0f);
    model.l1_map.assign(256, 0);
    // The parents are prototypes 0, 60, 120 and 180. Their counts add up to the 4 prototypes of
    // level 2, as the map check demands.
    for (int i = 0; i < 4; ++i)
        model.l1_map[size_t(i) * 60] = 1;
    model.l2_map = {2, 2, 2, 2};
    // By the cut-offs alone x = 10 + 4 x 2 = 18 would give a stride of 20, much too short for a
    // level of 256, so the length of the level-1 row has to decide.
    params.insert("level1_cutoff", 10);
    params.insert("level2_cutoff", 10);
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler)) << labeler->get_error_info().get_message();
    // A row holds the 256 level-1 scores and three padding entries.
    EXPECT_GE(labeler->get_stride(), 259);
}

TEST(RLabelBQStride, RuleAndCaps)
{
    // The rows follow one rule: x is the larger cut-off plus four times the largest child count,
    // and the stride is the next multiple of 4 above x. It is then held to the largest level + 4
    // and raised to at least n1 + 3. For 300, 500 and 12 children, x = 500 + 48 = 548 and the
    // stride is 552.
    struct Case {
        int64_t l1, l2;
        uint32_t children;
        int64_t n1, largest;
        int32_t stride;
    } const cases[] = {
        {300, 500, 12, 10, 100000, 552},                    // x = 548
        {300, 549, 0, 10, 100000, 552},                     // x = 549
        {0, 0, 0, 1, 100, 4},                               // x = 0
        {3, 0, 0, 1, 100, 4},                               // x = 3
        {4, 0, 0, 1, 100, 8},                               // x = 4
        {500, 300, 12, 10, 200, 204},                       // capped at the largest level + 4
        {10, 10, 1, 256, 256, 259},                         // the level-1 row and its padding
        {-5, -7, 2, 1, 100, 12},                            // negative cut-offs count as 0
        {int64_t(1) << 40, 0, 0xFFFFFFFFu, 1, 1000, 1004},  // no overflow
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.l1);
        EXPECT_EQ(Kado::RLabelBQStrideG(c.l1, c.l2, c.children, c.n1, c.largest), c.stride);
    }
}

TEST_F(RLabelBQTest, StrideGrowsWithTheCutoffs)
{
    // Large levels, so that the cap stays out of the way.
    model.set_sizes(2, 8, 800, 5);
    // The counts must match the level sizes: 4 + 4 = 8 for level 2, and below 8 x 100 = 800 for
    // level 3.
    model.l1_map = {4, 4};
    model.l2_inx.assign(8, 0);
    model.l2_pr.assign(8, 0.0f);
    model.l2_map.assign(8, 100);
    model.l3_inx.assign(800, 0);
    model.l3_pr.assign(800, 0.0f);
    model.l3_map.assign(800, 1);
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler)) << labeler->get_error_info().get_message();
    // x = 4 + 4 x 100.
    ASSERT_EQ(labeler->get_stride(), 408);
    // The address of one row and a mark in another tell later whether the work areas were left
    // alone. A refilled row would hold 0 where the mark 77 is.
    uint32_t const* row = labeler->get_level3_candidates(0);
    uint32_t* scribble = const_cast<uint32_t*>(labeler->get_level2_candidates(1));
    scribble[0] = 77;

    Kado::ParamSet smaller;
    smaller.insert("level1_cutoff", 1);
    smaller.insert("level2_cutoff", 2);
    // The smaller cut-offs need only x = 2 + 400 = 402, a stride of 404. The existing 408 is
    // enough, so the new cut-offs take effect while the rows keep their place and content.
    EXPECT_TRUE(labeler->set_params(smaller));
    EXPECT_EQ(labeler->get_level1_cutoff(), 1);
    EXPECT_EQ(labeler->get_stride(), 408);
    EXPECT_EQ(labeler->get_level3_candidates(0), row);
    EXPECT_EQ(labeler->get_level2_candidates(1)[0], 77u);

    Kado::ParamSet larger;
    larger.insert("level2_cutoff", 40);
    EXPECT_TRUE(labeler->set_params(larger));
    // x = 40 + 4 x 100.
    EXPECT_EQ(labeler->get_stride(), 444);
    // Growing the stride sets up all rows afresh, which also wipes the mark. The rows may have
    // moved, so the addresses taken earlier are not used from here on.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 444; ++i) {
            ASSERT_EQ(labeler->get_level2_candidates(k)[i], uint32_t(i));
            ASSERT_EQ(labeler->get_level3_candidates(k)[i], uint32_t(i));
        }
}

TEST_F(RLabelBQTest, RankCutoffNeverExceedsTheListLength)
{
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler));
    kado_test::LogCapture log("WARNING");
    // The list length of 3 was fixed at init and callers size their outputs by it, so a later
    // cut-off may only shorten the list. Here 0 does not mean every leaf as it does at init: like
    // 4 and -1 it is replaced by 3 with a warning.
    struct Step {
        int rank_cutoff;
        int expected;
        bool warned;
    } const steps[] = {{2, 2, false}, {3, 3, false}, {4, 3, true}, {0, 3, true}, {-1, 3, true}};
    for (Step const& s : steps) {
        SCOPED_TRACE(s.rank_cutoff);
        // Drops the lines of the earlier steps, so that a warning counts only for the step that
        // caused it.
        log.forget();
        Kado::ParamSet p;
        p.insert("rank_cutoff", s.rank_cutoff);
        // The call succeeds even when the value is replaced; only the warning and the getter tell
        // the caller.
        EXPECT_TRUE(labeler->set_params(p));
        EXPECT_EQ(labeler->get_rank_cutoff(), s.expected);
        EXPECT_EQ(labeler->get_list_length(), 3);
        EXPECT_EQ(log.contains("rank_cutoff"), s.warned) << log.text();
    }
}

TEST_F(RLabelBQTest, GenderWeights)
{
    std::string const file = dir.file("gender.map");
    // One entry for each of the 8 level-3 prototypes, each 0, 1 or 2.
    kado_test::write_file(file, VeltInts({0, 1, 2, 0, 1, 2, 0, 1}));
    params.insert("bqmapg", file);
    kado_test::LogCapture log("INFO");
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler)) << labeler->get_error_info().get_message();
    EXPECT_FALSE(log.contains("GI labeling"));
    ASSERT_TRUE(labeler->has_gender_map());
    // The persistence p is kept as p / (p + 1): the default of 100 gives 100/101, and the 9 set
    // further down gives 0.9.
    EXPECT_DOUBLE_EQ(labeler->get_gender_persistence(), 100.0 / 101.0);
    EXPECT_EQ(labeler->get_gender_power(), 6.0);
    // This pointer is read again after set_params, so the test also relies on the weights being
    // recomputed in place.
    double const* w = labeler->get_gender_weights();
    EXPECT_NEAR(w[11], -0.15105, 1e-4);
    for (int i = 0; i < 20; ++i) {
        // The 20 bins are 0.05 wide and each weight is taken at the middle of its bin. Bin 11 has
        // x = 0.575, and (0.575 / 0.425)^6 is about 6.133, so the weight is log(6.133 / 7.133),
        // about -0.151.
        double const x = i / 20.0 + 0.025;
        double const xg = std::pow(x, 6.0);
        EXPECT_DOUBLE_EQ(w[i], std::log(xg / (xg + std::pow(1 - x, 6.0))));
    }

    // A set naming none of the keys changes nothing.
    Kado::ParamSet none;
    EXPECT_TRUE(labeler->set_params(none));
    EXPECT_DOUBLE_EQ(labeler->get_gender_persistence(), 100.0 / 101.0);
    EXPECT_NEAR(w[11], -0.15105, 1e-4);

    Kado::ParamSet changed;
    changed.insert("gpow", 1.0);
    changed.insert("genderPersistence", 9.0);
    EXPECT_TRUE(labeler->set_params(changed));
    EXPECT_DOUBLE_EQ(labeler->get_gender_persistence(), 0.9);
    // With a power of 1 the denominator x + (1 - x) is 1, so the weight is simply the log of the
    // bin's middle.
    EXPECT_DOUBLE_EQ(w[11], std::log(0.575));
}

TEST_F(RLabelBQTest, WithoutGenderMapTheGenderKeysAreIgnored)
{
    std::unique_ptr<Kado::RLabelBQ> labeler;
    ASSERT_TRUE(Init(labeler));
    Kado::ParamSet changed;
    changed.insert("gpow", 1.0);
    changed.insert("genderPersistence", 9.0);
    EXPECT_TRUE(labeler->set_params(changed));
    // The keys are accepted without an error, but no weights are created, so code that reads them
    // must first ask has_gender_map.
    EXPECT_EQ(labeler->get_gender_weights(), nullptr);
    EXPECT_EQ(labeler->get_gender_persistence(), 0.0);
}

TEST_F(RLabelBQTest, UnreadableGenderMaps)
{
    struct Case {
        char const* name;
        bool write;
        std::string bytes;
    };
    // Values 3 and -1 lie outside the permitted 0 to 2. The file cut to 20 bytes still announces 8
    // entries but holds only 4 after its count.
    std::vector<Case> const cases = {
        {"missing file", false, ""},
        {"N3 - 1 entries", true, VeltInts({0, 1, 2, 0, 1, 2, 0})},
        {"a value of 3", true, VeltInts({0, 1, 2, 0, 1, 3, 0, 1})},
        {"a negative value", true, VeltInts({0, 1, 2, 0, 1, -1, 0, 1})},
        {"cut short", true, VeltInts({0, 1, 2, 0, 1, 2, 0, 1}).substr(0, 20)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const file = dir.file(std::string("gender-") + c.name);
        if (c.write) kado_test::write_file(file, c.bytes);
        BlobObjectBuilder fresh;
        Kado::ParamSet p;
        model.install(fresh, p);
        p.insert("bqmapg", file);
        kado_test::LogCapture log("ERROR");
        Kado::RLabelBQ labeler;
        EXPECT_FALSE(labeler.init(p));
        // This failure leaves the error information empty: only the false result and the log show
        // it, so a caller cannot go by the code alone.
        EXPECT_EQ(labeler.get_error_info().get_code(), 0);
        EXPECT_EQ(labeler.get_error_info().get_message(), "");
        std::string const text = "ObsModelRlabelBQ(): Unable to read gender map: " + file;
        EXPECT_TRUE(log.contains(text)) << log.text();
        if (!c.write) {
            // A missing file must be reported once, not by the file reader and again by the
            // labeler.
            EXPECT_EQ(log.count(" ERROR "), 1) << log.text();
        }
    }
}

TEST_F(RLabelBQTest, DestructorReportsStatistics)
{
    struct Case {
        char const* name;
        bool fail;
    } const cases[] = {{"after init", false}, {"after a failed init", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BlobObjectBuilder fresh;
        Kado::ParamSet p;
        model.install(fresh, p);
        // Without this object init stops after other objects have been loaded, and the destructor
        // must still report.
        if (c.fail) fresh.remove("l2.pr");
        kado_test::LogCapture log("INFO");
        {
            Kado::RLabelBQ labeler;
            EXPECT_EQ(labeler.init(p), !c.fail);
            // Forgetting the lines of init inside the scope leaves only what the destructor writes
            // to be searched.
            log.forget();
        }
        std::string const text = log.text();
        size_t const first = text.find("Frame avg. computed prots in each level:");
        ASSERT_NE(first, std::string::npos) << text;
        size_t const level2 = text.find(" 2   ", first);
        size_t const total = text.find("Frame avg. computed prots total: ", first);
        size_t const leaves = text.find("Frame avg. active leaves: ", first);
        EXPECT_NE(text.find(" 0   ", first), std::string::npos);
        // find gives npos, the largest value, when a text is absent. The two comparisons together
        // with the check on the last position therefore prove that all three texts are there and
        // in this order.
        EXPECT_LT(level2, total);
        EXPECT_LT(total, leaves);
        EXPECT_NE(leaves, std::string::npos);
        EXPECT_EQ(fresh.live_handles(), 0);
    }
    // Never initialised: nothing to report.
    kado_test::LogCapture log("INFO");
    {
        // Built and destroyed at once without init, so whatever the log holds comes from the
        // constructor and destructor alone.
        Kado::RLabelBQ labeler;
    }
    EXPECT_FALSE(log.contains("Frame avg."));
}

}  // namespace
