// Alternates: one table of alternates file and time window against the
// phrases returned; the recognised words from a tag map; the slots when
// all 16 are taken; lines the reader must skip; the flag prefixes.
#include "altmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "dec.h"
#include "deco_ses.h"
#include "deco_speaker.h"
#include "session.h"
#include "spchacom.h"
#include "tagmap.h"
#include "test_util.h"
#include "wordlst.h"

namespace {
namespace altmap_test {

struct Window {
    int ls, le, rs, re;
};

// A query's result: code, and each phrase as "w1 w2 ..." with the scores.
struct Result {
    int rc = -2;
    std::vector<std::string> phrases;
    std::vector<std::vector<int>> scores;
    std::vector<_SM_WORD> words;
};

Result query(AltMap& map, const std::string& path, Window w, TagMap* tags = nullptr,
             std::vector<int> tag_list = {})
{
    Result r;
    int phrases = -1, count = -1;
    int* indices = nullptr;
    _SM_WORD* words = nullptr;
    r.rc = map.Get_List(path.c_str(), w.ls, w.le, w.rs, w.re, tags, (int)tag_list.size(),
                        tag_list.data(), &phrases, &indices, &count, &words);
    if (r.rc != 0) {
        EXPECT_EQ(phrases, 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(indices, nullptr);
        EXPECT_EQ(words, nullptr);
        return r;
    }
    EXPECT_EQ(indices[0], 0);
    EXPECT_EQ(indices[phrases], count);
    for (int k = 0; k < phrases; ++k) {
        std::string text;
        std::vector<int> scores;
        for (int i = indices[k]; i < indices[k + 1]; ++i) {
            text += (i > indices[k] ? " " : "") + std::string(words[i].spelling);
            scores.push_back(words[i].score);
            r.words.push_back(words[i]);
        }
        r.phrases.push_back(text);
        r.scores.push_back(scores);
    }
    return r;
}

// A phrase line of words one time point long each, from `start`.
std::string phraseLine(const std::vector<std::string>& words, int start, int score = 1)
{
    std::string line = "-99 " + std::to_string(start + (int)words.size()) + " " +
                       std::to_string(words.size()) + " " + std::to_string(start);
    for (size_t i = 0; i < words.size(); ++i) {
        line += " " + words[i] + " " + std::to_string(score);
        if (i + 1 < words.size()) line += " " + std::to_string(start + (int)i + 1);
    }
    return line + "\n";
}

class AltMapTest : public EngineLogTest {
protected:
    std::string file(const std::string& text)
    {
        std::string path = dir_.file("utt.alt");
        kado_test::write_file(path, text);
        return path;
    }

    AltMap map_;
};

TEST_F(AltMapTest, FileAndWindowToPhrases)
{
    std::vector<std::string> nineteen;
    for (int i = 0; i < 19; ++i)
        nineteen.push_back("w" + std::to_string(i));
    std::string longChain = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 z";
    struct Case {
        const char* name;
        std::string text;
        Window window;
        std::vector<std::string> phrases;  // after the empty phrase 0
    } cases[] = {
        {"one phrase", "-99 10 2 0 hello 5 5 world 7\n", {0, 0, 10, 10}, {"hello world"}},
        // Sub-phrases whose first word starts by the left end and whose last
        // word ends from the right start.
        {"sub-phrases",
         "-99 10 3 0 a 1 4 b 1 6 c 1\n",
         {0, 4, 6, 10},
         {"a b c", "a b", "b c", "b"}},
        // A gap between phrases becomes a silence that chains cross.
        {"silence", "-99 4 1 0 good 3\n-99 10 1 7 day 4\n", {0, 0, 10, 10}, {"good day"}},
        // The silence does not count toward the 20 words of a chain.
        {"silence uncounted",
         phraseLine(nineteen, 0) + "-99 23 1 22 z 1\n",
         {0, 0, 23, 23},
         {longChain}},
        // Phrases glued rank 10000 above words glued, whatever their scores.
        {"phrases first",
         "0 5 1 hi 500\n-99 10 2 0 hello 1 5 world 1\n5 10 1 there 500\n",
         {0, 0, 10, 10},
         {"hello world", "hi there"}},
        // A word line's end not after its start is start + 1; tildes quote,
        // and two tildes in a quoted spelling are one.
        {"quoted and short",
         "0 0 1 ~new  york~ ~ny~ 3\n1 9 2 city 2 town 1\n",
         {0, 0, 9, 9},
         {"new  york city", "new  york town"}},
        {"tilde in a quoted spelling", "0 10 1 ~a~~b~ 1\n", {0, 0, 10, 10}, {"a~b"}},
        // A phrase of several words continues a chain whole.
        {"phrase after a word",
         "0 5 1 hi 500\n-99 10 3 5 big 1 7 wide 1 8 world 1\n",
         {0, 0, 10, 10},
         {"hi big wide world"}},
        // Word lines ending past the right end are skipped; reading stops at
        // the first that starts after the right start and ends after the
        // right end.
        {"reading stops",
         "0 10 1 kept 1\n0 20 1 past 1\n11 12 1 stop 1\n0 10 1 after 1\n",
         {0, 0, 10, 10},
         {"kept"}},
        // Malformed lines are skipped: counts beyond the fields, a word
        // without a score, an unclosed tilde, a phrase cut short.
        {"malformed",
         "0 10 3 a 1 b 1\n0 10 1 x\n0 10 1 ~open 1\n-99 10 2 0 p 1\n0 10 1 ok 2\n",
         {0, 0, 10, 10},
         {"ok"}},
    };
    for (const Case& c : cases) {
        Result r = query(map_, file(c.text), c.window);
        ASSERT_EQ(r.rc, 0) << c.name;
        ASSERT_FALSE(r.phrases.empty()) << c.name;
        EXPECT_EQ(r.phrases[0], "") << c.name;
        std::vector<std::string> alternatives(r.phrases.begin() + 1, r.phrases.end());
        EXPECT_EQ(alternatives, c.phrases) << c.name;
    }
}

TEST_F(AltMapTest, RefusedWindowsAndFiles)
{
    std::string path = file("-99 10 2 0 hello 5 5 world 7\n");
    struct Case {
        std::string path;
        Window window;
        int message;
    } cases[] = {
        {path, {10, 10, 10, 10}, 2},  // left start equal to right end
        {path, {5, 4, 6, 10}, 2},     // left end below left start
        {path, {0, 0, 10, 9}, 2},     // right end below right start
        {path, {0, 0, 1 << 25, 1 << 25}, 2},
        {dir_.file("missing.alt"), {0, 0, 10, 10}, 4},
    };
    for (const Case& c : cases) {
        capture();
        Result r = query(map_, c.path, c.window);
        EXPECT_EQ(r.rc, -1);
        Captured log = capture();
        EXPECT_EQ(log.numbers(), std::vector<int>{c.message});
        EXPECT_TRUE(log.has_line("AltMap::Get_List: Error!"));
    }
    // The map answers the next query as before.
    EXPECT_EQ(query(map_, path, {0, 0, 10, 10}).phrases.size(), 2u);
}

TEST_F(AltMapTest, RecognisedWordsFromTheTagMap)
{
    TagMap tags;
    std::string tag_path = dir_.file("utt.tag");
    ASSERT_EQ(tags.Open_For_Update(tag_path.c_str()), 0);
    ASSERT_EQ(tags.Define_Tag(1, "hello", "v", 0, 5, 0, 0, 0, 0, 5, 5, 5, 0), 0);
    ASSERT_EQ(tags.Define_Tag(2, "world", "v", 5, 10, 5, 5, 5, 0, 10, 10, 10, 0), 0);
    ASSERT_EQ(tags.Define_Tag(3, "'new york' city", "v", 5, 10, 5, 5, 5, 0, 10, 10, 10, 0), 0);
    ASSERT_EQ(tags.Set_SoundsLike(3, "noo"), 0);
    ASSERT_EQ(tags.Close_File(), 0);
    ASSERT_EQ(tags.Open_For_Query(tag_path.c_str(), 0), 0);

    // An alternative equal to the recognised words is not repeated: its
    // scores go to phrase 0.
    std::string path = file("-99 10 2 0 hello 5 5 world 7\n0 10 1 howdy 3\n");
    int tag1 = (4 << 16) | 1, tag2 = (4 << 16) | 2;
    Result r = query(map_, path, {0, 0, 10, 10}, &tags, {tag1, tag2});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.phrases, (std::vector<std::string>{"hello world", "howdy"}));
    EXPECT_EQ(r.scores[0], (std::vector<int>{5, 7}));
    EXPECT_EQ(r.words[0].tag, tag1);
    EXPECT_EQ(r.words[1].tag, tag2);
    EXPECT_STREQ(r.words[0].text, "hello");  // no sounds-like: the spelling
    // Alternative words carry the first tag and their score.
    EXPECT_EQ(r.words[2].tag, tag1);
    EXPECT_EQ(r.words[2].score, 3);
    EXPECT_EQ(r.words[2].text, nullptr);

    // The value of a recognised word is the flag entry of its first lexeme
    // in the vocabulary of its tag, as the utterance's application sees it.
    static int32_t flags[] = {0, 42};
    DC_Vocab* vocab = new DC_Vocab("v", DC_VOCAB_COMMAND);
    vocab->vocab_word_list->Initialize(8, 256, WL_GROWABLE);
    Word_ListIterator cursor;
    for (const char* spelling : {"zero", "world", "hello"})
        vocab->vocab_word_list->Add(cursor, spelling);
    ASSERT_EQ(vocab->Of_Expand(3), 0);
    vocab->lexeme_total = 3;
    vocab->lexeme_words = {0, 1, 2};
    vocab->lexeme_baseforms = {-1, 5, 6};
    vocab->word_total = 3;
    vocab->baseform_total = 2;
    vocab->lexeme_flags = flags;
    vocab->flagged_total = 2;  // "hello"'s lexeme has no flag entry
    Vocab_List.Add(vocab, 0x31);
    std::snprintf(deco_parms.session_id, sizeof(deco_parms.session_id), "3~31~0");
    r = query(map_, path, {0, 0, 10, 10}, &tags, {tag1, tag2});
    ASSERT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[0].value, 0);
    EXPECT_EQ(r.words[1].value, 42);
    EXPECT_EQ(r.words[2].value, 0);  // an alternative's word: its own flag
    // Another application does not see the vocabulary.
    std::snprintf(deco_parms.session_id, sizeof(deco_parms.session_id), "3~77~0");
    r = query(map_, path, {0, 0, 10, 10}, &tags, {tag1, tag2});
    ASSERT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[1].value, 0);
    deco_parms.session_id[0] = '\0';
    vocab->lexeme_flags = nullptr;
    Vocab_List.Cleanup();

    // Single quotes group words; the sounds-like pieces run out.
    r = query(map_, path, {0, 0, 10, 10}, &tags, {(4 << 16) | 3, (4 << 16) | 9});
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.phrases[0], "new york city");
    EXPECT_STREQ(r.words[0].text, "noo");
    EXPECT_STREQ(r.words[1].text, "city");
    EXPECT_EQ(r.words[0].value, 0);
    tags.Close_File();
}

TEST_F(AltMapTest, TheSearchTracesAndTheListingOfTheAlternatives)
{
    std::string path = file("-99 10 2 0 hello 5 5 world 7\n0 10 1 howdy 3\n");
    auto listing = [](const Captured& log) {
        std::vector<std::string> out;
        for (const std::string& line : log.lines)
            if (line.find("Alts[") != std::string::npos)  // after the record's tag
                out.push_back(line.substr(line.find("] ") + 2));
        return out;
    };
    // With the type off nothing is traced.
    ASSERT_FALSE(Corvane::Logger.IsOn(LOG_NBST, 1));
    capture();
    ASSERT_EQ(query(map_, path, {0, 0, 10, 10}).rc, 0);
    EXPECT_TRUE(capture().lines.empty());

    Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[LOG_NBST].mask, 1);
    ASSERT_EQ(query(map_, path, {0, 0, 10, 10}).rc, 0);
    Captured log = capture();
    EXPECT_EQ(listing(log), (std::vector<std::string>{
                                "    Alts[0], size 2: hello(5) world(7), score 10012",
                                "    Alts[1], size 1: howdy(3), score 3",
                            }));
    EXPECT_TRUE(log.has_line("AltMap: get alt_list from " + path));
    EXPECT_TRUE(log.has_line("finished reading alt_file."));
    EXPECT_TRUE(log.has_line("Use individual words to glue up phrase."));
    EXPECT_FALSE(log.has_line("Read in"));   // level 2
    EXPECT_FALSE(log.has_line("New node"));  // level 3

    Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[LOG_NBST].mask, 3);
    ASSERT_EQ(query(map_, path, {0, 0, 10, 10}).rc, 0);
    log = capture();
    EXPECT_EQ(listing(log).size(), 2u);
    EXPECT_TRUE(log.has_line("Read in the phrase at line 1"));
    EXPECT_TRUE(log.has_line("Read in 1 words at line 2"));
    EXPECT_TRUE(log.has_line("New node 1: 'hello' from 0 to 5"));
    EXPECT_TRUE(log.has_line("Chain 1: 2 words, ending at 10"));
    EXPECT_TRUE(log.has_line("Stored one phrase on alts[1]"));
}

TEST_F(AltMapTest, WithAllSlotsTakenACandidateReplacesTheFirstSlotItBeats)
{
    // Sixteen single-word alternatives fill the slots in file order; the
    // seventeenth (20) beats slot 1 (10) first, not slot 2 (5).
    int scores[17] = {50,  10,  5,   100, 100, 100, 100, 100, 100,
                      100, 100, 100, 100, 100, 100, 100, 20};
    std::string text;
    for (int i = 0; i < 17; ++i)
        text += "0 10 1 a" + std::to_string(i) + " " + std::to_string(scores[i]) + "\n";
    Result r = query(map_, file(text), {0, 0, 10, 10});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(map_.alts_ind, 15);
    std::vector<std::string> kept;
    for (int s = 0; s < ALT_SLOTS; ++s)
        kept.push_back(map_.slots()[s].words[0].text);
    // Sorted by score, highest first.
    for (int s = 1; s < ALT_SLOTS; ++s)
        EXPECT_GE(map_.slots()[s - 1].score, map_.slots()[s].score);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "a1"), 0);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "a2"), 1);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "a16"), 1);
    // 16 phrases at most: the recognised words and 15 alternatives.
    EXPECT_EQ(r.phrases.size(), 16u);
    EXPECT_EQ(r.phrases.back(), "a16");
}

TEST_F(AltMapTest, LongLinesAreSkippedWholeAndTheRestRead)
{
    std::string filler(5000, 'x');
    std::string at_limit = "0 10 1 edge 1";
    at_limit += std::string(ALT_LINE_MAX - at_limit.size(), ' ');
    std::string over = "0 10 1 over 1" + std::string(ALT_LINE_MAX + 1 - 13, ' ');
    std::string text = "0 10 1 first 1\n0 10 1 " + filler + " 1\n" + at_limit + "\n" + over +
                       "\n0 10 1 last 1";  // the last line without a newline
    capture();
    Result r = query(map_, file(text), {0, 0, 10, 10});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.phrases, (std::vector<std::string>{"", "first", "edge", "last"}));
    Captured log = capture();
    EXPECT_TRUE(log.has_line("Line 2 of"));
    EXPECT_TRUE(log.has_line("Line 4 of"));
    EXPECT_FALSE(log.has_line("Line 3 of"));
}

TEST_F(AltMapTest, ReadingStopsAtTheBoundOfHypotheses)
{
    std::string text;
    for (int i = 0; i < ALT_HYPOTHESES_MAX + 5; ++i)
        text += "0 10 1 a 1\n";
    capture();
    Result r = query(map_, file(text), {0, 0, 10, 10});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.phrases, (std::vector<std::string>{"", "a"}));
    EXPECT_TRUE(capture().has_line("holds more than 100000 hypotheses: read up to line 100000."));
}

TEST(AltMapFlags, PrefixesAreDecodedAndRemoved)
{
    struct Case {
        const char* text;
        int value;
        const char* rest;
    } cases[] = {
        {"plain", 0, "plain"},
        {"\x01\x01\x02word", 0xFFFF - 0x0102, "word"},
        {"\x05word", 5, "word"},
        {"\x12\x13word", 0x32, "word"},
        {"\x1F\x1F\x1F\x1F\x1F\x1F\x1F\x1F\x1F\x11w", -1, "w"},  // more than 32 bits
        {"\x01", 0xFFFF, ""},
    };
    for (const Case& c : cases) {
        const char* text = c.text;
        int value = AltMap::stripFlag(text);
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_STREQ(text, c.rest) << c.text;
    }
}

// The decoder's query: the tags of one utterance, the tag file and the
// alternates file of the current session.
class AlternatesQueryTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        session_.Define_Session(0, "enu", "u", "e", "t", nullptr, nullptr, "/u", nullptr,
                                dir_.path().c_str(), nullptr);
        session_.speaker_record = &speaker_;
        sessionState = &session_;
        TagMap tags;
        std::string path = dir_.file("7.tag");
        ASSERT_EQ(tags.Open_For_Update(path.c_str()), 0);
        for (int i = 1; i <= 15; ++i) {
            int from = 10 * (i - 1), to = 10 * i;
            ASSERT_EQ(tags.Define_Tag(i, ("w" + std::to_string(i)).c_str(), "v", from, to, from,
                                      from, from, 0, to, to, to, 0),
                      0);
        }
        ASSERT_EQ(tags.Close_File(), 0);
        kado_test::write_file(dir_.file("7.alt"), "0 100 1 everything 9\n40 50 1 five 1\n");
        Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[LOG_NBST].mask, 1);
    }
    void TearDown() override
    {
        session_.speaker_record = nullptr;
        EngineLogTest::TearDown();
    }

    Result ask(std::vector<int> tags)
    {
        Result r;
        int phrases = -1, count = -1;
        int* indices = nullptr;
        _SM_WORD* words = nullptr;
        r.rc = DC_Dir->Query_Alternates((int)tags.size(), tags.data(), &phrases, &indices, &count,
                                        &words);
        for (int k = 0; k < phrases; ++k) {
            std::string text;
            for (int i = indices[k]; i < indices[k + 1]; ++i)
                text += (i > indices[k] ? " " : "") + std::string(words[i].spelling);
            r.phrases.push_back(text);
        }
        return r;
    }

    Session session_;
    SpeakerRecord speaker_;
};

TEST_F(AlternatesQueryTest, AscendingTagsUpToTenWordsAndADescendingOneEndsTheList)
{
    std::vector<int> fifteen;
    for (int i = 1; i <= 15; ++i)
        fifteen.push_back(7 << 16 | i);
    capture();
    Result r = ask(fifteen);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.phrases,
              (std::vector<std::string>{"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", "everything"}));
    EXPECT_TRUE(
        capture().has_line("Query_Alts: using only first 10 of 15 tags ( 70001 .. 7000A )"));

    r = ask({7 << 16 | 5, 7 << 16 | 3, 7 << 16 | 4});
    EXPECT_EQ(r.phrases, (std::vector<std::string>{"w5", "five"}));
    // A tag of another utterance ends the list too.
    r = ask({7 << 16 | 5, 8 << 16 | 6});
    EXPECT_EQ(r.phrases, (std::vector<std::string>{"w5", "five"}));

    // Nothing to look up: no outputs.
    struct Case {
        std::vector<int> tags;
    } empty[] = {{{}}, {{-1}}, {{9 << 16 | 1}}, {{7 << 16 | 40}}};
    for (const Case& c : empty) {
        r = ask(c.tags);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.phrases.empty());
    }
}

}  // namespace altmap_test
}  // namespace
