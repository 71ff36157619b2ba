// One stack decoder over consecutive segments: what a segment answers does
// not depend on the segments before it, and the two ways of disabling
// vocabularies leave the same state.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "dc_vocab.h"
#include "kado_log_capture.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "lm_trigram.h"
#include "stack_decoder.h"
#include "stack_decoder_world.h"

namespace {
namespace stack_decoder_segments_test {

using kado_test::StackDecoderWorld;

// Every hypothesis: its words with their frames, and its scores.
std::string Answer(Kado::SearchResult<float>& r)
{
    std::string text;
    char buf[96];
    for (int h = 0; h < r.get_hyp_count(); ++h) {
        std::snprintf(buf, sizeof buf, "[%d-%d %g %g]", r.get_start_frame(h), r.get_end_frame(h),
                      double(r.get_score(h)), double(r.get_conf_score(h)));
        text += buf;
        for (int t = 0; t < r.get_tok_count(h); ++t) {
            auto it = r(h, t);
            std::snprintf(buf, sizeof buf, " %s:%d-%d", it->get_spelling().c_str(),
                          it->get_start_frame(), it->get_end_frame());
            text += buf;
        }
        text += "\n";
    }
    return text;
}

// One segment of the given phones between silences (none: silence only),
// run to its end: the answer.
std::string Segment(StackDecoderWorld& w, std::vector<int> const& phones)
{
    w.stream.buffer().open_segment(Kado::ParamSet());
    EXPECT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    w.silence(10);
    w.phones(phones);
    w.silence(40, 4);
    w.stream.end();
    EXPECT_EQ(w.run(), -1);
    Kado::BasicSearchResult<float> r;
    EXPECT_TRUE(w.decoder->get_result(r, 10));
    w.decoder->close_segment();
    return Answer(r);
}

std::vector<int> const kSegmentA = {5, 4, 6, 5};  // w7 w13

// A segment with nothing enabled ends, with no hypothesis.
TEST(StackDecoderSegments, NothingEnabledEndsTheSegment)
{
    kado_test::LogCapture log("ERROR");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));
    ASSERT_TRUE(w.decoder->disable_vocabulary(1));
    EXPECT_EQ(Segment(w, kSegmentA), "");
    ASSERT_TRUE(w.decoder->enable_vocabulary(1, Kado::ParamSet(), 100, 100));
    EXPECT_NE(Segment(w, kSegmentA), "");
}

// However far the fast match may reuse a list ("FM_Reuse_Delta"), a
// segment searches its own labels: after another segment it answers as a
// fresh decoder does.
TEST(StackDecoderSegments, AFarReuseOfTheFastMatchListStaysInItsSegment)
{
    kado_test::LogCapture log("ERROR");
    Kado::ParamSet far;
    far.insert("FM_Reuse_Delta", 1000);
    std::vector<int> const kSegmentB = {7, 5, 3, 6};
    StackDecoderWorld fresh(far);
    ASSERT_TRUE(fresh.init());
    ASSERT_TRUE(fresh.defineWords(1));
    std::string const expected = Segment(fresh, kSegmentB);
    ASSERT_NE(expected, "");
    StackDecoderWorld w(far);
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));
    ASSERT_NE(Segment(w, kSegmentA), expected);
    EXPECT_EQ(Segment(w, kSegmentB), expected);
}

// With a language model that takes the context word as its global
// context ("lm_global_context"), the word a client gives as the context
// stays its context for the utterances of its call, and a new call (the
// next client's) starts at the sentence start, as in a fresh decoder.
TEST(StackDecoderSegments, ANewCallStartsTheGlobalContextAfresh)
{
    kado_test::LogCapture log("ERROR");
    auto globalToken = [](StackDecoderWorld& w) {
        Kado::DC_Vocab* v = w.decoder->vocabularies().Find("1", 0, 0);
        Kado::LM_List* list = v ? w.decoder->languageModels()->List(v->number) : nullptr;
        auto* trigram = list && !list->members.empty()
                            ? dynamic_cast<Kado::LM_Trigram*>(list->members[0].model)
                            : nullptr;
        return trigram ? trigram->global_token : -1;
    };
    auto world = [](StackDecoderWorld& w) {
        w.words.package.params.insert("language_model.0.lm_global_context", 1);
        return w.init() && w.defineWords(1);
    };
    StackDecoderWorld fresh;
    ASSERT_TRUE(world(fresh));
    int const start = globalToken(fresh);
    ASSERT_GE(start, 0);

    StackDecoderWorld w;
    ASSERT_TRUE(world(w));
    Kado::ParamSet context;
    context.insert("stack-lm-context-sz", 2);
    context.insert("stack-lm-context-vocab", 1);
    context.insert("stack-lm-context-0", "w3");
    context.insert("stack-lm-context-1", "w7");
    ASSERT_TRUE(w.decoder->open_segment(context));
    int const given = globalToken(w);
    ASSERT_NE(given, start);
    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    EXPECT_EQ(globalToken(w), given);
    Kado::ParamSet call;
    call.insert("new-call", "true");
    ASSERT_TRUE(w.decoder->open_segment(call));
    EXPECT_EQ(globalToken(w), start);
    EXPECT_EQ(Segment(w, kSegmentA), Segment(fresh, kSegmentA));
}

// Frames asked for before any segment was opened, or while every segment
// is refused (here by a confidence map whose positions do not rise), find
// no search to run: the call ends at once with no hypothesis instead of
// deciding on nothing for ever and holding the caller's thread.  A segment
// opened afterwards answers as in a fresh decoder.
TEST(StackDecoderSegments, FramesBeforeAnySegmentEndAtOnce)
{
    kado_test::LogCapture log("ERROR");
    StackDecoderWorld fresh;
    ASSERT_TRUE(fresh.init());
    ASSERT_TRUE(fresh.defineWords(1));
    std::string const expected = Segment(fresh, kSegmentA);
    ASSERT_NE(expected, "");

    Kado::ParamSet refusedMap;
    refusedMap.insert("confidence_map.input", "100+0");
    refusedMap.insert("confidence_map.output", "0+100");
    struct Case {
        char const* name;
        Kado::ParamSet params;
        bool opens;
    } const cases[] = {
        {"no segment opened", Kado::ParamSet(), true},
        {"every segment refused", refusedMap, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        StackDecoderWorld w(c.params);
        ASSERT_TRUE(w.init());
        ASSERT_TRUE(w.defineWords(1));
        if (!c.opens) {
            EXPECT_FALSE(w.decoder->open_segment(Kado::ParamSet()));
        }
        w.silence(10);
        w.phones(kSegmentA);
        EXPECT_EQ(w.decoder->process_frames(0, false), -1);
        EXPECT_EQ(w.decoder->get_buffered_frame_count(), -1);
        Kado::BasicSearchResult<float> r;
        EXPECT_TRUE(w.decoder->get_result(r, 10));
        EXPECT_EQ(Answer(r), "");
        if (c.opens) {
            EXPECT_EQ(Segment(w, kSegmentA), expected);
        }
    }
}

// The frames the detailed match wants beyond a boundary come from the
// package ("DM_Fes_Low_Limit", at most 400 are read): at the ends of the
// integer range the count is taken without overflow and the segment
// answers as with the default.
TEST(StackDecoderSegments, TheDetailedMatchLookAheadAtTheEndsOfItsRange)
{
    kado_test::LogCapture log("ERROR");
    StackDecoderWorld usual;
    ASSERT_TRUE(usual.init());
    ASSERT_TRUE(usual.defineWords(1));
    std::string const expected = Segment(usual, kSegmentA);
    ASSERT_NE(expected, "");
    for (int limit : {INT_MAX, INT_MAX - 5, INT_MIN}) {
        SCOPED_TRACE(limit);
        Kado::ParamSet params;
        params.insert("DM_Fes_Low_Limit", limit);
        StackDecoderWorld w(params);
        ASSERT_TRUE(w.init());
        ASSERT_TRUE(w.defineWords(1));
        EXPECT_EQ(Segment(w, kSegmentA), expected);
    }
}

TEST(StackDecoderSegments, DisableAllAsDisablingEachVocabulary)
{
    auto states = [](StackDecoderWorld& w) {
        std::string s;
        auto& list = w.decoder->vocabularies();
        for (Kado::DC_Vocab* v : list.slots)
            s += v ? std::to_string(v->state) + "/" + std::to_string(v->key) + " " : "- ";
        return s;
    };
    StackDecoderWorld x, y;
    ASSERT_TRUE(x.init() && y.init());
    ASSERT_TRUE(x.defineWords(1) && y.defineWords(1));
    ASSERT_TRUE(x.defineWords(2) && y.defineWords(2));
    EXPECT_EQ(states(x), states(y));
    ASSERT_TRUE(x.decoder->disable_all());
    ASSERT_TRUE(y.decoder->disable_vocabulary(1) && y.decoder->disable_vocabulary(2));
    EXPECT_EQ(states(x), states(y));
    ASSERT_TRUE(x.decoder->enable_vocabulary(2, Kado::ParamSet(), 100, 100));
    ASSERT_TRUE(y.decoder->enable_vocabulary(2, Kado::ParamSet(), 100, 100));
    EXPECT_EQ(states(x), states(y));
}

}  // namespace stack_decoder_segments_test
}  // namespace
