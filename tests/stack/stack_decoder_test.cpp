// The stack decoder as a search module: initialisation and its refusals,
// vocabulary handles, segment parameters, results and their confidence, and
// the first recognition on a scripted rank stream.
#include "stack_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basic_search_result.h"
#include "dc_send.h"
#include "dc_vocab.h"
#include "kado_log_capture.h"
#include "stack_decoder_world.h"

namespace {

using kado_test::StackDecoderWorld;

// Joins the spellings of one hypothesis with single blanks. Tokens with an empty spelling are left
// out without leaving a double blank, so a comparison with "w7 w13" says nothing about how many
// tokens the hypothesis has; a test that cares about that checks get_tok_count itself.
std::string Words(Kado::SearchResult<float>& r, int hyp)
{
    std::string text;
    for (int t = 0; t < r.get_tok_count(hyp); ++t) {
        auto it = r(hyp, t);
        std::string const s = it->get_spelling();
        if (s.empty()) continue;
        if (!text.empty()) text += ' ';
        text += s;
    }
    return text;
}

// Each refusal is provoked by one departure from a world that initialises, and is recognised by a
// piece of the decoder's error message. The plain world comes first: without it, a world that
// could never initialise would look like a correct refusal.
TEST(StackDecoderTest, InitRefusals)
{
    kado_test::LogCapture log("INFO");
    {
        StackDecoderWorld w;
        ASSERT_TRUE(w.models.built);
        EXPECT_TRUE(w.init()) << w.decoder->get_error_info().get_message();
    }
    // One refusal: rankProbs and ids go straight to the world's constructor, dropKey is a piece of
    // a parameter name whose matches are all removed before init (null removes nothing), and
    // message is a piece of the expected error text.
    struct Case {
        char const* what;
        bool rankProbs;
        int ids;
        char const* dropKey;
        char const* message;
    } const cases[] = {
        {"no transducer", true, kado_test::kMatcherAlloarcs, "BsfTrans_Files.",
         "Failed to initialize bsftrans"},
        {"no rank_prob_file", false, kado_test::kMatcherAlloarcs, nullptr, "rank_prob_file"},
        {"ids differ from the alloarcs", true, 30, nullptr, "alloarcs differ"},
    };
    for (Case const& c : cases) {
        StackDecoderWorld w(Kado::ParamSet(), c.rankProbs, c.ids);
        if (c.dropKey) {
            // The matching names are gathered first and erased in a second loop, so the parameter
            // set does not change while the iterator is walking it.
            std::vector<std::string> names;
            for (Kado::ParamIter it(w.params); it; ++it)
                if (it.get_name().find(c.dropKey) != std::string::npos)
                    names.push_back(it.get_name());
            for (auto const& n : names)
                w.params.erase(n);
        }
        EXPECT_FALSE(w.init()) << c.what;
        // The match is on a substring, so wording around it may change; the whole message is
        // printed on failure.
        EXPECT_NE(w.decoder->get_error_info().get_message().find(c.message), std::string::npos)
            << c.what << ": " << w.decoder->get_error_info().get_message();
    }
    // Arcs_Per_Frame other than the stream's labels a frame.
    Kado::ParamSet wide;
    // Given through the constructor like any other parameter; the world itself is otherwise the
    // default one, so the message must name this parameter.
    wide.insert("Arcs_Per_Frame", 3);
    StackDecoderWorld w(wide);
    EXPECT_FALSE(w.init());
    EXPECT_NE(w.decoder->get_error_info().get_message().find("Arcs_Per_Frame"), std::string::npos);
}

// Follows one vocabulary through its life: defined, disabled, enabled, refused for unloading,
// unloaded. The client's integer handle 7 is found in the decoder's list under the text "7".
TEST(StackDecoderTest, VocabularyHandles)
{
    kado_test::LogCapture log("INFO");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(7)) << log.text();
    // This pointer is kept across the disabling and enabling below, which change the state but
    // leave the entry in the list. After the successful unload it is not read again; the list is
    // asked by name instead.
    Kado::DC_Vocab* v = w.decoder->vocabularies().Find("7", 0, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v->state, 0);
    EXPECT_TRUE(w.decoder->disable_vocabulary(7));
    EXPECT_EQ(v->state, 0);
    EXPECT_TRUE(w.decoder->enable_vocabulary(7, Kado::ParamSet(), 1, 1));
    EXPECT_TRUE(w.decoder->disable_all());
    EXPECT_EQ(v->state, 0);
    // Handle 8 was never defined: enabling does not create a vocabulary, it fails.
    EXPECT_FALSE(w.decoder->enable_vocabulary(8, Kado::ParamSet(), 1, 1));

    Kado::Dictionary<short>* a = nullptr;
    Kado::Dictionary<short>* b = nullptr;
    EXPECT_TRUE(w.decoder->get_dictionary(7, a));
    // Handle 99 is unknown, yet the call succeeds and yields the same dictionary as handle 7: the
    // dictionary does not depend on the vocabulary asked for.
    EXPECT_TRUE(w.decoder->get_dictionary(99, b));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, nullptr);

    EXPECT_FALSE(w.decoder->unload_vocabulary(3, Kado::ParamSet()));
    EXPECT_TRUE(log.contains("Cant discard unknown vocab 3."));
    // A permanent vocabulary stays.
    v->flags |= Kado::kVocabGlobal;
    EXPECT_FALSE(w.decoder->unload_vocabulary(7, Kado::ParamSet()));
    EXPECT_TRUE(log.contains("Cant discard permanent vocab 7."));
    // The flag has to be cleared again, or the unload further down would be refused as well.
    v->flags &= ~Kado::kVocabGlobal;
    // Unloading drops the vocabularies it owns.
    auto* owned = new Kado::DC_Vocab("7.x", nullptr, &w.decoder->vocabularies(),
                                     &w.decoder->cloud(), nullptr, 0x4004);
    // The owner link is what ties "7.x" to the vocabulary being unloaded; the test sets it by hand
    // instead of binding anything.
    owned->owner = v;
    // Counted before the owned entry is added. With n entries here, adding makes n + 1 and the
    // unload must leave n - 1, which shows that two entries went and not only the one named by the
    // handle.
    int const before = w.decoder->vocabularies().count;
    w.decoder->vocabularies().Add(owned, 0);
    EXPECT_TRUE(w.decoder->unload_vocabulary(7, Kado::ParamSet()));
    EXPECT_EQ(w.decoder->vocabularies().count, before - 1);
    EXPECT_EQ(w.decoder->vocabularies().Find("7", 0, 0), nullptr);
    EXPECT_EQ(w.decoder->vocabularies().Find("7.x", 0, 0), nullptr);
}

// A failed definition leaves nothing in the list; the handle can be defined
// again.
TEST(StackDecoderTest, FailedDefinitionLeavesNothing)
{
    kado_test::LogCapture log("INFO");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    int const before = w.decoder->vocabularies().count;
    // A copy of the parameters of a working package with only the type spoiled, so the refusal
    // comes from the type and the same handle can be defined from the good package at the end.
    Kado::ParamSet bad = w.words.package.params;
    bad.insert("package_type", "nonsense");
    Kado::ParamSet out;
    EXPECT_FALSE(w.decoder->define_vocabulary(4, bad, out));
    EXPECT_EQ(w.decoder->vocabularies().count, before);
    EXPECT_EQ(w.decoder->vocabularies().Find("4", 0, 0), nullptr);
    EXPECT_FALSE(w.decoder->enable_vocabulary(4, Kado::ParamSet(), 1, 1));
    EXPECT_TRUE(w.defineWords(4)) << log.text();
}

TEST(StackDecoderTest, SegmentParametersAndConfidenceMap)
{
    kado_test::LogCapture log("INFO");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));

    // The depth in force before a segment names one: the decoder's own,
    // which it tells.
    std::string told;
    // Asked before the first open_segment, so the answer cannot come from a segment's parameters.
    ASSERT_TRUE(w.decoder->get_segment_value("nbest_size", told));
    EXPECT_EQ(told, "10");
    // Not every parameter name can be asked for: for this one the call returns false, and told
    // keeps no meaning for the checks after it.
    EXPECT_FALSE(w.decoder->get_segment_value("DC-lm-weight1", told));

    Kado::ParamSet segment;
    // A context size of 11 is rejected with a log message, but the rejection is confined to that
    // parameter: the segment still opens and the two values beside it take effect.
    segment.insert("stack-lm-context-sz", 11);
    segment.insert("DC-max-stack-depth", 7);
    segment.insert("nbest_size", 3);
    EXPECT_TRUE(w.decoder->open_segment(segment));
    EXPECT_TRUE(log.contains("Received invalid parameter for 'numleft'"));
    EXPECT_EQ(w.decoder->parameters().deco.seg_state, 2);
    int depth = 0;
    w.decoder->direct().Query_Nbest_Depth(&depth);
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(w.decoder->parameters().reco.max_stack_depth, 7);
    // Overrides stay in force.
    EXPECT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    EXPECT_EQ(w.decoder->parameters().reco.max_stack_depth, 7);
    w.decoder->direct().Query_Nbest_Depth(&depth);
    EXPECT_EQ(depth, 3);
    ASSERT_TRUE(w.decoder->get_segment_value("nbest_size", told));
    EXPECT_EQ(told, "3");
    EXPECT_EQ(w.decoder->get_buffered_frame_count(), 0);

    // A bad map refuses the segment.
    Kado::ParamSet bad;
    // The input side lists two positions and the output side three, so they cannot be paired. The
    // decoder still initialises with such a map; it is open_segment that reports the error.
    bad.insert("confidence_map.input", "0+100");
    bad.insert("confidence_map.output", "0+50+100");
    StackDecoderWorld b(bad);
    ASSERT_TRUE(b.init());
    EXPECT_FALSE(b.decoder->open_segment(Kado::ParamSet()));
    EXPECT_NE(
        b.decoder->get_error_info().get_message().find("failed to initialize confidence map."),
        std::string::npos);
}

// What one segment's parameters change stays in force for the segments
// after it: the decoder tells each such value as text that, given to a
// later segment, puts it back, so that a client's value does not outlive
// the client (the engine puts the told values back before another
// client's utterance).
TEST(StackDecoderTest, SegmentValuesInForceAreToldAndPutBack)
{
    kado_test::LogCapture log("INFO");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));
    struct Case {
        char const* name;
        char const* client;
    };
    const Case cases[] = {
        {"nbest_size", "3"},
        {"DC-envelope-delta", "7.25"},
        {"DC-max-stack-depth", "7"},
        {"DC-fm-max-rank", "9"},
        {"Command-Timeout", "250"},
        {"Text-Timeout", "400"},
        {"Unambiguous-Command-Timeout", "120"},
        {"confidence_background_weight", "0.25"},
        {"FM_Relative_Cutoff_Delta", "1.5"},
        {"FM_Dynamic_Path_Cutoff", "-2.75"},
        {"FM_Reuse_Delta", "1000"},
    };
    // "before" collects the values in force as the decoder tells them, "client" the values that
    // override them. All are read before the first open_segment, since afterwards the original
    // values could no longer be asked for.
    Kado::ParamSet before, client;
    for (const Case& c : cases) {
        std::string value;
        ASSERT_TRUE(w.decoder->get_segment_value(c.name, value)) << c.name;
        before.insert(c.name, value);
        client.insert(c.name, c.client);
    }
    ASSERT_TRUE(w.decoder->open_segment(client)) << log.text();
    for (const Case& c : cases) {
        std::string value;
        ASSERT_TRUE(w.decoder->get_segment_value(c.name, value)) << c.name;
        // Compared as numbers, because the decoder may write a value differently from the client:
        // "7.25" and "7.250000" are the same setting.
        EXPECT_EQ(std::stod(value), std::stod(c.client)) << c.name;
    }
    ASSERT_TRUE(w.decoder->open_segment(before)) << log.text();
    for (const Case& c : cases) {
        std::string value;
        ASSERT_TRUE(w.decoder->get_segment_value(c.name, value)) << c.name;
        // Here both sides are texts produced by the decoder, so they must agree exactly; a value
        // that lost digits on its way through text would show up as a difference.
        EXPECT_EQ(value, before.find_string(c.name, "")) << c.name;
    }
}
TEST(StackDecoderTest, BindEntriesInGroupsOfThree)
{
    kado_test::LogCapture log("INFO");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    Kado::ParamSet segment;
    // The four values are taken in the order of their keys and cut into threes: "1", "2", "slot"
    // form one binding (outer vocabulary, embedded vocabulary, slot), and "3" is left over as a
    // group of one. No vocabulary is defined in this test, so even the complete group cannot be
    // bound, and the segment opens all the same.
    segment.insert("*.bind-stack-vocab-data.a", "1");
    segment.insert("*.bind-stack-vocab-data.b", "2");
    segment.insert("*.bind-stack-vocab-data.c", "slot");
    segment.insert("*.bind-stack-vocab-data.d", "3");
    EXPECT_TRUE(w.decoder->open_segment(segment));
    // The first group is tried (the embedded vocabulary is unknown), the
    // short one is skipped.
    EXPECT_TRUE(log.contains("bind-vocab 2 to slot in 1"));
    EXPECT_TRUE(log.contains("can't find embedded vocabulary 2"));
    EXPECT_TRUE(log.contains("Ignoring an incomplete vocabulary binding of 1 entries."));
    EXPECT_FALSE(log.contains("bind-vocab 3"));
}

// A segment that is open but has been given no frames has a valid, empty result: the call succeeds
// with zero hypotheses.
TEST(StackDecoderTest, ResultBeforeAnyAndAfterTheEnd)
{
    kado_test::LogCapture log("INFO");
    StackDecoderWorld w;
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));
    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    Kado::BasicSearchResult<float> r;
    EXPECT_TRUE(w.decoder->get_result(r, 5));
    EXPECT_EQ(r.get_hyp_count(), 0);
}

// Silence, w7, w13, silence: the words come out in order, ending where the
// script ends them, with a confidence on the 0..100 scale.
TEST(StackDecoderTest, FirstRecognitionOnAScriptedStream)
{
    // Setting DUMPLOG in the environment raises the captured level to DEBUG and prints the log
    // further down; the checks are the same either way.
    kado_test::LogCapture log(getenv("DUMPLOG") ? "DEBUG" : "WARNING");
    Kado::ParamSet silence;
    silence.insert("DC-Interphrase-Silence", "~SIL");
    StackDecoderWorld w(silence);
    ASSERT_TRUE(w.init());
    ASSERT_TRUE(w.defineWords(1));
    ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
    auto const words = kado_test::Words(25, 2);
    // Each byte of a word's phone string is one phone number. Reading it as unsigned char keeps
    // bytes above 127 from turning negative where char is signed.
    auto phonesOf = [&](int i) {
        std::vector<int> p;
        for (unsigned char c : words[size_t(i)].phones)
            p.push_back(c);
        return p;
    };
    w.silence(10);
    w.phones(phonesOf(7));
    // Ten frames of silence and six frames of w7 put its end at 16; six more for w13 put the
    // second end at 22.
    int const end1 = 10 + 6;
    w.phones(phonesOf(13));
    int const end2 = end1 + 6;
    w.silence(40, 4);
    // The end is marked before run, so the decoder can finish the segment; -1 is then the answer
    // for a finished one, from run and from the buffered frame count alike.
    w.stream.end();
    int const rc = w.run();
    EXPECT_EQ(rc, -1) << log.text();
    EXPECT_EQ(w.decoder->get_buffered_frame_count(), -1);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(w.decoder->get_result(r, 10));
    ASSERT_GE(r.get_hyp_count(), 1) << log.text();
    EXPECT_EQ(Words(r, 0), "w7 w13");
    // Each word ends within one label of its scripted end; the last one
    // may take the hangover frames after it.
    ASSERT_EQ(r.get_tok_count(0), 2);
    // With the ends at 16 and 22, the first word may end at 15 to 17 and the second start there
    // too, while the second may end anywhere from 21 to 26.
    EXPECT_NEAR(r(0, 0)->get_end_frame(), end1, 1);
    EXPECT_NEAR(r(0, 1)->get_start_frame(), end1, 1);
    EXPECT_GE(r(0, 1)->get_end_frame(), end2 - 1);
    EXPECT_LE(r(0, 1)->get_end_frame(), end2 + 4);
    if (getenv("DUMPLOG")) std::printf("%s\n", log.text().c_str());
    float const conf = r.get_conf_score(0);
    EXPECT_GE(conf, 0.0f);
    EXPECT_LE(conf, 100.0f);
    // The cached copy: a second call gives the same without fetching again.
    Kado::BasicSearchResult<float> again;
    ASSERT_TRUE(w.decoder->get_result(again, 100));
    EXPECT_EQ(again.get_hyp_count(), r.get_hyp_count());
    EXPECT_EQ(Words(again, 0), "w7 w13");
    // The next process_frames drops the cache; nothing new was delivered.
    EXPECT_EQ(w.decoder->process_frames(0, false), -1);
    Kado::BasicSearchResult<float> none;
    EXPECT_TRUE(w.decoder->get_result(none, 10));
    EXPECT_EQ(none.get_hyp_count(), 0);
}

// The highest lexeme of a vocabulary (its last word, "w9" of w0 .. w24) is
// a word like the others: recognised alone and after another word.
TEST(StackDecoderTest, TheHighestLexemeIsRecognised)
{
    kado_test::LogCapture log(getenv("DUMPLOG") ? "DEBUG" : "WARNING");
    auto const words = kado_test::Words(25, 2);
    // Looks the word up by spelling. A spelling that is not in the list gives no phones at all, so
    // a new case must use one of w0 to w24.
    auto phonesOf = [&](char const* spelling) {
        std::vector<int> p;
        for (auto const& w : words)
            if (w.spelling == spelling)
                for (unsigned char c : w.phones)
                    p.push_back(c);
        return p;
    };
    // The word stands alone, after another word and before another word, so both its start and its
    // end are tried next to silence and next to speech.
    std::vector<char const*> const cases[] = {{"w9"}, {"w7", "w9"}, {"w9", "w13"}};
    for (auto const& said : cases) {
        Kado::ParamSet silence;
        silence.insert("DC-Interphrase-Silence", "~SIL");
        // A new world for each case, so no case inherits context or results from the one before.
        StackDecoderWorld w(silence);
        ASSERT_TRUE(w.init());
        ASSERT_TRUE(w.defineWords(1));
        ASSERT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
        std::string expected;
        w.silence(10);
        for (size_t k = 0; k < said.size(); ++k) {
            w.phones(phonesOf(said[k]));
            // Builds the text in the form Words returns, with a blank before every word but the
            // first: {"w7", "w9"} gives "w7 w9".
            expected += (k ? " " : "") + std::string(said[k]);
        }
        w.silence(40, 4);
        w.stream.end();
        EXPECT_EQ(w.run(), -1) << expected << "\n" << log.text();
        Kado::BasicSearchResult<float> r;
        ASSERT_TRUE(w.decoder->get_result(r, 10));
        ASSERT_GE(r.get_hyp_count(), 1) << expected << "\n" << log.text();
        EXPECT_EQ(Words(r, 0), expected);
        if (getenv("DUMPLOG")) std::printf("%s\n", log.text().c_str());
    }
}

}  // namespace

namespace {

// Two decoders in one process share nothing: fed frame by frame in turn,
// each recognises what it recognises alone.
TEST(StackDecoderTest, TwoDecodersShareNothing)
{
    kado_test::LogCapture log("ERROR");
    // Writes the whole script, end included, into the world's stream without running the decoder.
    // The callers open the segment first.
    auto feed = [](StackDecoderWorld& w, std::vector<int> const& phones) {
        w.silence(10);
        w.phones(phones);
        w.silence(40, 4);
        w.stream.end();
    };
    // The reference run in a world of its own. It uses EXPECT throughout because gtest's ASSERT
    // macros return without a value and cannot stand in a lambda that returns a string; no
    // hypothesis gives an empty string.
    auto alone = [&](std::vector<int> const& phones) {
        StackDecoderWorld w;
        EXPECT_TRUE(w.init());
        EXPECT_TRUE(w.defineWords(1));
        EXPECT_TRUE(w.decoder->open_segment(Kado::ParamSet()));
        feed(w, phones);
        EXPECT_EQ(w.run(), -1);
        Kado::BasicSearchResult<float> r;
        EXPECT_TRUE(w.decoder->get_result(r, 10));
        return r.get_hyp_count() > 0 ? Words(r, 0) : std::string();
    };
    std::vector<int> const a = {5, 4, 6, 5};  // w7 w13
    std::vector<int> const b = {3, 7};        // w20
    std::string const ra = alone(a);
    std::string const rb = alone(b);
    // The references are pinned to literal words, so the comparisons at the end cannot succeed
    // merely because both runs failed in the same way.
    EXPECT_EQ(ra, "w7 w13");
    EXPECT_EQ(rb, "w20");

    StackDecoderWorld x, y;
    ASSERT_TRUE(x.init() && y.init());
    ASSERT_TRUE(x.defineWords(1) && y.defineWords(1));
    ASSERT_TRUE(x.decoder->open_segment(Kado::ParamSet()));
    ASSERT_TRUE(y.decoder->open_segment(Kado::ParamSet()));
    feed(x, a);
    feed(y, b);
    int rx = 0, ry = 0;
    // One call to each decoder in turn, so their work interleaves. A decoder that has returned
    // something other than 0 is not called again, because a further process_frames would drop the
    // result that is fetched below. The limit of 1000 rounds makes a decoder that never finishes
    // fail the test instead of hanging it.
    for (int i = 0; i < 1000 && (rx == 0 || ry == 0); ++i) {
        if (rx == 0) rx = x.decoder->process_frames(0, false);
        if (ry == 0) ry = y.decoder->process_frames(0, false);
    }
    EXPECT_EQ(rx, -1);
    EXPECT_EQ(ry, -1);
    Kado::BasicSearchResult<float> r;
    ASSERT_TRUE(x.decoder->get_result(r, 10));
    ASSERT_GT(r.get_hyp_count(), 0);
    EXPECT_EQ(Words(r, 0), ra);
    // The same result object is used for both decoders, so this also needs get_result to replace
    // what x left in it.
    ASSERT_TRUE(y.decoder->get_result(r, 10));
    ASSERT_GT(r.get_hyp_count(), 0);
    EXPECT_EQ(Words(r, 0), rb);
}

}  // namespace
