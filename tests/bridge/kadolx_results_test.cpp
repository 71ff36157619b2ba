// The result message: the reply built from scripted results (word records,
// phrase texts, return codes, entities and their annotations), the empty
// reply, and the end-of-speech timing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lxgp.h"
#include "scripted_bridge_fixture.h"

namespace {

using kado_test::ScriptedAsrEngine;
using kado_test::ScriptedBridgeTest;

// Exercises how scripted recognition hypotheses become a reply, and how that reply reaches the
// client. Tests write hypotheses with the small builders below, ScriptedAsrEngine::fill turns them
// into a search result, and build_result_reply converts that into parallel lists of phrases and
// words. Later tests call send_results_message instead and read back what the client received.
// Both paths depend on the bridge state prepared in SetUp and on the global deco_parms, whose
// utterance number and word counter go into the word tags.
typedef ScriptedAsrEngine::Token Token;
typedef ScriptedAsrEngine::Hypothesis Hypothesis;

// An id of 1 makes an ordinary word, while the entity tests pass -2 for a marker token. The
// confidence is fixed at 70, which is the word score the first test expects.
Token word(const std::string& spelling, int handle, int start, int end, int id = 1)
{
    Token t;
    t.spelling = spelling;
    t.handle = handle;
    t.id = id;
    t.start = start;
    t.end = end;
    t.confidence = 70;
    return t;
}

// The handle picks the grammar that names the phrase. Hypotheses are listed best first, and the
// return code comes from the first one.
Hypothesis hyp(int handle, float confidence, const std::vector<Token>& tokens)
{
    Hypothesis h;
    h.handle = handle;
    h.confidence = confidence;
    h.tokens = tokens;
    return h;
}

// Gives every test two named grammars, handle 1 as "G" and handle 2 as "H". Only handle 1 has a
// tag and is enabled, so a phrase of "H" shows that naming needs neither.
class ResultTest : public ScriptedBridgeTest {
protected:
    void SetUp() override
    {
        ScriptedBridgeTest::SetUp();
        KadoLxBridgeState& s = state();
        s.grammarNamesM[1] = "G";
        s.grammarNamesM[2] = "H";
        s.grammarTagsM[1] = 0x51;
        // At least one enabled handle is needed for the sending tests, because
        // send_results_message sends nothing when this list is empty.
        s.enabledHandlesM = {1};
    }
    // Leaves the search result in result_ as well as the reply in reply_, so a test can change the
    // state and build again from the same hypotheses.
    void build(const ScriptedAsrEngine::Result& hyps)
    {
        ScriptedAsrEngine::fill(result_, hyps);
        build_result_reply(result_, state(), reply_);
    }
    // Copies into std::string so that EXPECT_EQ compares the text of the words.
    std::vector<std::string> spellings() const
    {
        std::vector<std::string> out;
        for (const _SM_EVENT_WORD& w : reply_.words)
            out.push_back(w.spelling);
        return out;
    }
    std::vector<std::string> vocabularies() const
    {
        std::vector<std::string> out;
        for (const _SM_EVENT_WORD& w : reply_.words)
            out.push_back(w.vocab);
        return out;
    }

    Kado::BasicSearchResult<float> result_;
    ResultReply reply_;
};

TEST_F(ResultTest, SilenceAndBoundaryTokensLeaveNoRecord)
{
    deco_parms.uttno = 3;
    // Six tokens give two records. "a<s>b" is dropped as well, since a boundary marker counts
    // anywhere inside a spelling.
    build({hyp(1, 80,
               {word("<s>", 1, 0, 5), word("call", 1, 5, 30), word("~SIL", 1, 30, 35),
                word("home", 1, 35, 60), word("a<s>b", 1, 60, 70), word("</s>", 1, 70, 80)})});
    ASSERT_FALSE(reply_.empty);
    EXPECT_EQ(spellings(), (std::vector<std::string>{"call", "home"}));
    EXPECT_EQ(vocabularies(), (std::vector<std::string>{"G", "G"}));
    // One more entry than there are phrases: phrase i owns the words from starts[i] up to, but not
    // including, starts[i + 1].
    EXPECT_EQ(reply_.starts, (std::vector<int>{0, 2}));
    ASSERT_EQ(reply_.texts.size(), 1u);
    EXPECT_STREQ(reply_.texts[0], "call home");
    // The middle field is the grammar's tag 0x51 written in hexadecimal; in decimal it would read
    // 81.
    EXPECT_EQ(reply_.requestId, "-1~51~0");
    // The utterance number sits above the low 16 bits and a word number counted from 1 sits in
    // them.
    EXPECT_EQ(reply_.words[0].tag, (3 << 16) | 1);
    EXPECT_EQ(reply_.words[1].tag, (3 << 16) | 2);
    EXPECT_EQ(reply_.words[0].score, 70);
    EXPECT_EQ(reply_.words[1].start_time, 35u);
    EXPECT_EQ(reply_.words[1].end_time, 60u);
    // Counts tokens, not records: "home" is token 3 after "<s>", "call" and "~SIL", though it is
    // only record 1.
    EXPECT_EQ(reply_.lastWordOfBest, 3);
    for (const char* spelling : {"(TRM)", "x~SILy", "BOUNDARY_WORD", "<silence>", "<SILENCE>",
                                 "</s>", "<noisy_sil>", "$GARBAGE", "(silence)"})
        EXPECT_FALSE(is_word(spelling)) << spelling;
    EXPECT_TRUE(is_word("<sil>"));
}

TEST_F(ResultTest, ReturnCodeFromTheBestHypothesisAndOnePhraseEach)
{
    struct Case {
        float confidence;
        int rc;
    };
    // The limit is inclusive: exactly 50 gives 53, and 49.9 gives 54.
    for (const Case& c : {Case{49.9f, 54}, Case{50.0f, 53}, Case{99.0f, 53}}) {
        ResultReply reply;
        Kado::BasicSearchResult<float> result;
        ScriptedAsrEngine::fill(result, {hyp(1, c.confidence, {word("call", 1, 0, 9)})});
        build_result_reply(result, state(), reply);
        EXPECT_EQ(reply.rc, c.rc) << c.confidence;
    }

    // Confidences of 10 and 5 are below the limit, yet both alternatives stay in the reply; the
    // limit affects only the return code.
    build({hyp(1, 60, {word("a", 1, 0, 5), word("b", 1, 5, 9)}), hyp(2, 10, {word("c", 2, 0, 9)}),
           hyp(1, 5, {word("d", 1, 0, 9)})});
    EXPECT_EQ(reply_.names.size(), 3u);
    EXPECT_STREQ(reply_.names[1], "H");
    EXPECT_EQ(reply_.values, (std::vector<int>{60, 10, 5}));
    EXPECT_EQ(reply_.starts, (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(reply_.annotations.size(), 3u);
    ASSERT_EQ(reply_.texts.size(), 3u);
    EXPECT_STREQ(reply_.texts[1], "c");

    // An alternative of silence alone is no phrase.
    ResultReply silent;
    Kado::BasicSearchResult<float> result;
    ScriptedAsrEngine::fill(result,
                            {hyp(1, 60, {word("a", 1, 0, 5)}), hyp(1, 5, {word("<s>", 1, 0, 9)}),
                             hyp(2, 4, {word("e", 2, 0, 9)})});
    build_result_reply(result, state(), silent);
    // The silent alternative takes its confidence 5 with it, so values, starts and texts still
    // line up by index.
    EXPECT_EQ(silent.values, (std::vector<int>{60, 4}));
    EXPECT_EQ(silent.starts, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(silent.texts.size(), 2u);
    // reply_ still holds the earlier three phrases; its best confidence, 60, decides the code
    // despite the 10 and 5 behind it.
    EXPECT_EQ(reply_.rc, 53);
}

// The client gets each distinct phrase once: an alternative that repeats
// the words of an earlier phrase (once silences and the grammar's silent
// spellings are left out) or that has no word left is no phrase, and uses
// no word tag.
TEST_F(ResultTest, AlternativesThatRepeatAPhraseAreNoPhrases)
{
    deco_parms.uttno = 4;
    // Tags continue from this global counter, so it must start at 0 for the fifth word sent to get
    // number 5.
    deco_parms.word_count = 0;
    // Silent spellings are kept per grammar handle, so this entry affects handle 1 only.
    state().silentSpellingsM[1] = {"sil"};
    // With "sil" and the silences left out, these read: call home, call home, fall home, call
    // home, fall home, nothing, home. The 80, 60 and 55 entries are repeats and the 52 entry is
    // empty, which leaves 90, 70 and 51. "home" stays because only a whole phrase counts as a
    // repeat, not a part of one.
    build({hyp(1, 90, {word("sil", 1, 0, 5), word("call", 1, 5, 30), word("home", 1, 30, 60)}),
           hyp(1, 80,
               {word("<s>", 1, 0, 5), word("call", 1, 5, 30), word("~SIL", 1, 30, 35),
                word("home", 1, 35, 60)}),
           hyp(1, 70, {word("fall", 1, 5, 30), word("home", 1, 30, 60)}),
           hyp(1, 60, {word("call", 1, 5, 25), word("sil", 1, 25, 30), word("home", 1, 30, 60)}),
           hyp(1, 55, {word("fall", 1, 5, 30), word("home", 1, 30, 60), word("sil", 1, 60, 70)}),
           hyp(1, 52, {word("sil", 1, 0, 70)}), hyp(1, 51, {word("home", 1, 0, 60)})});
    EXPECT_EQ(spellings(), (std::vector<std::string>{"call", "home", "fall", "home", "home"}));
    EXPECT_EQ(reply_.values, (std::vector<int>{90, 70, 51}));
    EXPECT_EQ(reply_.starts, (std::vector<int>{0, 2, 4, 5}));
    ASSERT_EQ(reply_.texts.size(), 3u);
    EXPECT_STREQ(reply_.texts[1], "fall home");
    EXPECT_EQ(reply_.words[4].tag, (4 << 16) | 5);
    // The skipped "sil" still counts as token 0, which puts "home" at 2.
    EXPECT_EQ(reply_.lastWordOfBest, 2);
    // "sil" is a word of a grammar that has it as one.
    state().silentSpellingsM.erase(1);
    ResultReply reply;
    Kado::BasicSearchResult<float> result;
    ScriptedAsrEngine::fill(result, {hyp(1, 90, {word("sil", 1, 0, 5), word("call", 1, 5, 30)})});
    build_result_reply(result, state(), reply);
    ASSERT_EQ(reply.texts.size(), 1u);
    EXPECT_STREQ(reply.texts[0], "sil call");
}

TEST_F(ResultTest, EntityRecordsAndTheirAnnotation)
{
    std::string outer, inner, error;
    ASSERT_TRUE(kado_tools::WriteBinaryGrammar("language EnUs;\n<r> = go to @city {to_city};\n",
                                               true, outer, error))
        << error;
    ASSERT_TRUE(kado_tools::WriteBinaryGrammar(
        "language EnUs;\n<c> = new york {ny} | boston {bos};\n", true, inner, error))
        << error;
    void* outerHandle = nullptr;
    void* innerHandle = nullptr;
    ASSERT_EQ(lxgpOpen(outer.data(), static_cast<int>(outer.size()), 8, &outerHandle), 0);
    ASSERT_EQ(lxgpOpen(inner.data(), static_cast<int>(inner.size()), 8, &innerHandle), 0);
    KadoLxBridgeState& s = state();
    // The bridge owns the handles from here (closed with the bridge).
    s.parseHandlesM["G"] = outerHandle;
    // Keyed by the outer grammar's name, then by the entity name, which is the part of the marker
    // "X.city" after the full stop.
    s.externalParseHandlesM["G"]["city"] = innerHandle;

    // The two -2 tokens take no time (9 to 9, 20 to 20) and bracket the entity. Each becomes a
    // record "city" in "G", and the words between them get the vocabulary "G.city".
    build({hyp(1, 80,
               {word("go", 1, 0, 5), word("to", 1, 5, 9), word("X.city", 1, 9, 9, -2),
                word("new", 1, 9, 15), word("york", 1, 15, 20), word("X.city", 1, 20, 20, -2)})});
    EXPECT_EQ(spellings(), (std::vector<std::string>{"go", "to", "city", "new", "york", "city"}));
    EXPECT_EQ(vocabularies(), (std::vector<std::string>{"G", "G", "G", "G.city", "G.city", "G"}));
    ASSERT_NE(reply_.annotations[0], nullptr);
    std::string annotation = reply_.annotations[0];
    // "to_city" comes from the outer grammar and "ny" from the embedded one, so finding both shows
    // that the two parses were joined.
    EXPECT_NE(annotation.find("to_city"), std::string::npos) << annotation;
    EXPECT_NE(annotation.find("ny"), std::string::npos) << annotation;
    EXPECT_STREQ(reply_.texts[0], "go to city new york city");

    // Without the embedded grammar's handle there is no annotation; the
    // words are sent all the same.
    s.externalParseHandlesM["G"].erase("city");
    ResultReply again;
    build_result_reply(result_, s, again);
    EXPECT_EQ(again.annotations[0], nullptr);
    EXPECT_EQ(again.words.size(), 6u);
    // Once erased from the map, the handle is no longer closed with the bridge, so the test has to
    // close it.
    lxgpClose(innerHandle);

    // A marker without a full stop names its entity whole.
    ResultReply bare;
    Kado::BasicSearchResult<float> result;
    ScriptedAsrEngine::fill(
        result,
        {hyp(1, 80,
             {word("city", 1, 0, 0, -2), word("boston", 1, 0, 9), word("city", 1, 9, 9, -2)})});
    build_result_reply(result, s, bare);
    ASSERT_EQ(bare.words.size(), 3u);
    EXPECT_STREQ(bare.words[0].spelling, "city");
    // The handle for "city" was erased above, so this vocabulary name comes from the marker and
    // not from the handle map.
    EXPECT_STREQ(bare.words[1].vocab, "G.city");
}

TEST_F(ResultTest, TheClientReceivesEveryPhraseWithItsWordsAndTexts)
{
    deco_parms.uttno = 2;
    deco_parms.word_count = 0;
    ScriptedAsrEngine::fill(result_, {hyp(1, 80,
                                          {word("<s>", 1, 0, 5), word("call", 1, 5, 30),
                                           word("home", 1, 35, 60), word("</s>", 1, 60, 70)}),
                                      hyp(2, 30, {word("fall", 2, 5, 30), word("foam", 2, 35, 60)}),
                                      hyp(1, 20, {word("tall", 1, 0, 70)})});
    send_results_message(result_, state());
    std::vector<kado_test::ReceivedResult> results = received().results;
    // All three phrases travel in one message, not one message each.
    ASSERT_EQ(results.size(), 1u);
    const kado_test::ReceivedResult& got = results[0];
    EXPECT_EQ(got.rc, 53);
    ASSERT_EQ(got.phrases.size(), 3u);
    EXPECT_EQ(got.phrases[0].vocab, "G");
    EXPECT_EQ(got.phrases[0].text, "call home");
    EXPECT_EQ(got.phrases[0].score, 80);
    ASSERT_EQ(got.phrases[0].words.size(), 2u);
    EXPECT_EQ(got.phrases[0].words[0].spelling, "call");
    EXPECT_EQ(got.phrases[0].words[0].tag, (2 << 16) | 1);
    EXPECT_EQ(got.phrases[0].words[1].tag, (2 << 16) | 2);
    EXPECT_EQ(got.phrases[1].vocab, "H");
    EXPECT_EQ(got.phrases[1].text, "fall foam");
    // Word numbers run on across phrases: "call" and "home" took 1 and 2, "fall" 3, so "foam" is
    // 4.
    EXPECT_EQ(got.phrases[1].words[1].tag, (2 << 16) | 4);
    EXPECT_EQ(got.phrases[2].text, "tall");
    EXPECT_EQ(deco_parms.word_count, 5);
}

TEST_F(ResultTest, EmptyReplyAndNothingWithoutAnEnabledGrammar)
{
    ScriptedAsrEngine::fill(result_, {});
    // Called to discard what was logged so far, so the check below sees only the lines from this
    // send.
    capture();
    send_results_message(result_, state());
    EXPECT_TRUE(capture().has_line("No results available"));
    std::vector<kado_test::ReceivedResult> results = received().results;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rc, 54);
    // An empty reply is not a reply without phrases: it carries one phrase holding one word, with
    // empty names and tag 0.
    ASSERT_EQ(results[0].phrases.size(), 1u);
    EXPECT_EQ(results[0].phrases[0].vocab, "");
    ASSERT_EQ(results[0].phrases[0].words.size(), 1u);
    EXPECT_EQ(results[0].phrases[0].words[0].spelling, "");
    EXPECT_EQ(results[0].phrases[0].words[0].tag, 0);

    // A hypothesis of silence only is empty too.
    Kado::BasicSearchResult<float> silence;
    ScriptedAsrEngine::fill(silence, {hyp(1, 90, {word("~SIL", 1, 0, 9)})});
    send_results_message(silence, state());
    results = received().results;
    // received() hands over only what arrived since its previous call, so the first empty reply is
    // not counted again.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rc, 54);

    // No grammar enabled, no frame period: nothing sent, with words or not.
    state().enabledHandlesM.clear();
    send_results_message(result_, state());
    Kado::BasicSearchResult<float> words;
    ScriptedAsrEngine::fill(words, {hyp(1, 90, {word("call", 1, 0, 9)})});
    send_results_message(words, state());
    EXPECT_TRUE(received().results.empty());
}

TEST_F(ResultTest, EndOfSpeechPacketAtTheEngineRate)
{
    KadoLxBridgeState& s = state();
    s.samplesPerMsM = 16;
    s.msecPerFrameM = 10;
    // Sample counts are running totals at the end of each packet, and packetTimesM holds the
    // matching time at the same index.
    s.packetSamplesM = {1600, 3200};
    s.packetTimesM = {1000.0, 2000.0};
    s.totalSamplesM = 3200;
    ScriptedAsrEngine::fill(result_,
                            {hyp(1, 80, {word("call", 1, 0, 15), word("~SIL", 1, 15, 30)})});
    send_results_message(result_, s);
    // "call" ends at frame 15: 15 * 10 ms * 16 samples is sample 2400, past 1600 and within 3200,
    // so the second packet's time is taken.
    EXPECT_EQ(s.endSpeechTimeM, 2000.0);
    EXPECT_GT(s.firmupTimeM, 0.0);
    std::vector<kado_test::ReceivedResult> results = received().results;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rc, 53);

    // Before the end of the first packet.
    s.packetSamplesM = {3200, 6400};
    send_results_message(result_, s);
    EXPECT_EQ(s.endSpeechTimeM, 1000.0);
    // No packet at all: time 0.
    s.packetSamplesM.clear();
    s.packetTimesM.clear();
    send_results_message(result_, s);
    EXPECT_EQ(s.endSpeechTimeM, 0.0);
}

}  // namespace
