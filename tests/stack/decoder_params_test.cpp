// The decoder's parameter records: defaults, the conversion of each kind of
// key (checked against the reference script too), the ordering of the
// time-outs and the per-segment overrides that stay in force.
#include "decoder_params.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "param_set_kado.h"
#include "test_util.h"

namespace {

// Each test fills a ParamSet, passes it to the setters of its own DecoderParams and reads the
// public reco and deco records back. setStackRecoParams and setStackDecoParams load the
// whole-stack values, while setSegmentParams applies a smaller set of keys on top and leaves what
// it isn't given. Expected numbers are in stored form, after scaling or truncation, not as written
// in the keys. One test goes below the records and runs the four conversion functions against a
// Python script.
TEST(DecoderParamsTest, DefaultsWithoutKeys)
{
    Kado::DecoderParams p;
    Kado::ParamSet none;
    ASSERT_EQ(p.setStackRecoParams(none), 0);
    ASSERT_EQ(p.setStackDecoParams(none), 0);
    Kado::reco_parms const& r = p.reco;
    // This weight is held in 1/256 units, so 896 stands for 3.5.
    EXPECT_EQ(r.envelope_delta, 896);
    EXPECT_EQ(r.lm_weight2, 256);
    EXPECT_EQ(r.fm_weight2, 31);
    EXPECT_EQ(r.dm_weight2, 64);
    EXPECT_EQ(r.lm_weight1, 192);
    EXPECT_EQ(r.fm_weight1, 64);
    EXPECT_EQ(r.command_advantage, 2);
    EXPECT_EQ(r.const_lmprob_dlik, -256);
    EXPECT_EQ(r.wfm_min_score, -1024);
    EXPECT_EQ(r.wfm_max_below, -25600);
    EXPECT_EQ(r.same_sil_prob, -512);
    EXPECT_EQ(r.extn_backup, 100);
    EXPECT_EQ(r.max_stack_depth, 50);
    EXPECT_EQ(r.fm_min_rank, 2);
    EXPECT_EQ(r.fm_max_rank, 40);
    EXPECT_EQ(r.min_silence_length, 1);
    EXPECT_EQ(r.firmup_k1, -100);
    EXPECT_EQ(r.firmup_k2, 35);
    EXPECT_EQ(r.firmup_k3, -100);
    EXPECT_EQ(r.rejection_level, 0);
    EXPECT_FLOAT_EQ(r.confidence_weight, 1.0f);
    EXPECT_FLOAT_EQ(r.lo_frame_dlik, -0.5f);
    EXPECT_FLOAT_EQ(r.hi_raw_conf_score, 500.0f);
    // EXPECT_STREQ tells a null pointer from an empty string, so the default has to be readable
    // text of length zero.
    EXPECT_STREQ(r.interphrase_silence, "");
    EXPECT_EQ(p.deco.command_timeout, 100);
    EXPECT_EQ(p.deco.text_timeout, 100);
    EXPECT_EQ(p.deco.unambiguous_timeout, 100);
}

TEST(DecoderParamsTest, SingleKeysThroughTheirConversions)
{
    struct Case {
        char const* key;
        char const* value;
        // A pointer to an int member can't hold one to an int16_t member, so a row fills the one
        // that fits its field and leaves the other null.
        int Kado::reco_parms::*field32;
        int16_t Kado::reco_parms::*field16;
        // The value after conversion and narrowing. -4.001 * 256 = -1024.256 is cut toward zero to
        // -1024. 256 * log10(2) is about 77.06, yet 76 is wanted, while 0.5 gives -77, so plain
        // truncation would not do. 65537 keeps its low 16 bits and becomes 1, and 65535 becomes -1
        // even in an int field. 1e300 gives -1 in 16 bits, the low half of INT32_MAX.
        int want;
    } const cases[] = {
        {"DC-lm-weight2", "-0.5", nullptr, &Kado::reco_parms::lm_weight2, -128},
        {"DC-envelope-delta", "-1.25", &Kado::reco_parms::envelope_delta, nullptr, -320},
        {"DC-wfm-min-score", "-4.001", nullptr, &Kado::reco_parms::wfm_min_score, -1024},
        {"DC-const-lmprob-dlik", "0", nullptr, &Kado::reco_parms::const_lmprob_dlik, -32512},
        {"DC-const-lmprob-dlik", "-3", nullptr, &Kado::reco_parms::const_lmprob_dlik, -32512},
        {"DC-const-lmprob-dlik", "1", nullptr, &Kado::reco_parms::const_lmprob_dlik, 0},
        {"DC-const-lmprob-dlik", "0.5", nullptr, &Kado::reco_parms::const_lmprob_dlik, -77},
        {"DC-const-lmprob-dlik", "2", nullptr, &Kado::reco_parms::const_lmprob_dlik, 76},
        {"DC-Command-Advantage", "2.9", &Kado::reco_parms::command_advantage, nullptr, 2},
        {"DC-Incomplete-Text-Penalty", "100.7", nullptr, &Kado::reco_parms::incomplete_text_penalty,
         -100},
        {"DC-rejection-type", "65537", &Kado::reco_parms::rejection_type, nullptr, 1},
        {"DC-rejection-type", "65535", &Kado::reco_parms::rejection_type, nullptr, -1},
        {"DC-max-stack-depth", "65546", nullptr, &Kado::reco_parms::max_stack_depth, 10},
        // Hostile values end in defined results.
        {"DC-lm-weight2", "1e300", nullptr, &Kado::reco_parms::lm_weight2, -1},
        {"DC-envelope-delta", "-1e300", &Kado::reco_parms::envelope_delta, nullptr, INT32_MIN},
        {"DC-Command-Advantage", "nan", &Kado::reco_parms::command_advantage, nullptr, 0},
    };
    for (auto const& c : cases) {
        Kado::ParamSet params;
        params.insert(c.key, c.value);
        // A fresh record for each row keeps a key that recurs, such as DC-const-lmprob-dlik, from
        // seeing the previous row's result.
        Kado::DecoderParams p;
        p.setStackRecoParams(params);
        // The 16-bit field is widened with its sign, so both widths compare against the same int.
        int const got = c.field32 ? p.reco.*c.field32 : p.reco.*c.field16;
        EXPECT_EQ(got, c.want) << c.key << " " << c.value;
    }
}

// The conversions agree with the reference script on a spread of values.
TEST(DecoderParamsTest, ConversionsMatchTheReference)
{
    std::vector<std::string> const values = {"-4.001", "-1.25", "-0.5", "0.001", "0.12",
                                             "0.25",   "0.5",   "0.75", "1",     "2",
                                             "3.5",    "0.1",   "7.3",  "100.7", "-100.7"};
    struct Kind {
        char const* name;
        int64_t (*convert)(double);
    } const kinds[] = {{"x256", Kado::ConvertX256},
                       {"log", Kado::ConvertLog},
                       {"negated", Kado::ConvertNegated},
                       {"truncated", Kado::ConvertTruncated}};
    for (Kind const& kind : kinds) {
        // One script run handles all the values of a kind, and its output is read back by
        // position, so it must print one integer per value in the order given.
        std::vector<std::string> args = {"convert", kind.name};
        args.insert(args.end(), values.begin(), values.end());
        std::string text;
        ASSERT_EQ(kado_test::run_python("tools/stack_score_tables.py", args, text), 0);
        std::istringstream in(text);
        for (std::string const& v : values) {
            long long want = 0;
            // Stops at missing or non-numeric output, which would otherwise be compared as a wrong
            // number.
            ASSERT_TRUE(in >> want);
            EXPECT_EQ(kind.convert(std::stod(v)), want) << kind.name << " " << v;
        }
    }
}

TEST(DecoderParamsTest, TimeoutsAreOrderedAndStayInForce)
{
    Kado::DecoderParams p;
    Kado::ParamSet first;
    first.insert("Command-Timeout", 200);
    first.insert("Text-Timeout", 150);
    first.insert("Unambiguous-Command-Timeout", 300);
    // Any non-null address will do here: the test only checks that setSegmentParams resets the
    // pointer, and never follows it.
    p.deco.free_from = reinterpret_cast<Kado::stack*>(&p);
    p.setSegmentParams(first);
    EXPECT_EQ(p.deco.command_timeout, 200);
    // Command-Timeout is the pivot: text 150 is raised to 200 and unambiguous 300 is lowered to
    // 200.
    EXPECT_EQ(p.deco.text_timeout, 200);
    EXPECT_EQ(p.deco.unambiguous_timeout, 200);
    EXPECT_EQ(p.deco.free_from, nullptr);

    // An empty set must not bring back the default of 100.
    p.setSegmentParams(Kado::ParamSet());
    EXPECT_EQ(p.deco.command_timeout, 200);
    EXPECT_EQ(p.deco.text_timeout, 200);
    EXPECT_EQ(p.deco.unambiguous_timeout, 200);
}

TEST(DecoderParamsTest, SegmentOverridesStayForLaterSegments)
{
    Kado::DecoderParams p;
    // The stack-wide values go in first, so that the empty segment after them can be seen to leave
    // 896 alone.
    p.setStackRecoParams(Kado::ParamSet());
    p.setSegmentParams(Kado::ParamSet());
    EXPECT_EQ(p.reco.envelope_delta, 896);

    Kado::ParamSet segment;
    segment.insert("DC-envelope-delta", "2.0");
    segment.insert("DC-max-stack-depth", 7);
    segment.insert("DC-fm-max-rank", 12);
    segment.insert("DC-lm-weight2", "2.0");  // not a per-segment key
    p.setSegmentParams(segment);
    EXPECT_EQ(p.reco.envelope_delta, 512);
    EXPECT_EQ(p.reco.max_stack_depth, 7);
    EXPECT_EQ(p.reco.fm_max_rank, 12);
    // Had the key been applied, 2.0 would have given 512 here.
    EXPECT_EQ(p.reco.lm_weight2, 256);

    // The overrides persist in the record itself, so a later segment without these keys still runs
    // with them.
    p.setSegmentParams(Kado::ParamSet());
    EXPECT_EQ(p.reco.envelope_delta, 512);
    EXPECT_EQ(p.reco.max_stack_depth, 7);
    EXPECT_EQ(p.reco.fm_max_rank, 12);
}

TEST(DecoderParamsTest, InterphraseSilenceLivesInTheRecord)
{
    Kado::DecoderParams p;
    Kado::ParamSet params;
    params.insert("DC-Interphrase-Silence", "<sil>");
    p.setStackRecoParams(params);
    EXPECT_STREQ(p.reco.interphrase_silence, "<sil>");
}

}  // namespace
