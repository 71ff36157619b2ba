// Tag maps: a tag written and read back, the scores and times as the file
// holds them, the open and close rules, the count of saved tags, and tag
// files that hold what no tag map wrote.
#include "tagmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../log_fixture.h"
#include "stanza.h"
#include "test_util.h"

namespace {

// Checks a tag map against the text it keeps on disk, from both sides: a map writes the file and a
// Stanza or a later opening reads it, or query() lays down hand-written text for the getters to
// parse. The tests share path_ and map_, so they run open, work, close; a second opening without
// the close is answered with -1. Many output arguments start at marker values, which tells a
// refusal from a value written.
class TagMapTest : public EngineLogTest {
protected:
    // Writes a tag file of the text given and opens it for query.
    void query(const std::string& text)
    {
        kado_test::write_file(path_, text);
        // A map still open fails here, with the new text already on disk. ASSERT_EQ returns from
        // this helper alone, so the calling test goes on after a failed opening.
        ASSERT_EQ(map_.Open_For_Query(path_.c_str(), 0), 0);
    }

    std::string path_ = dir_.file("7.tag");
    TagMap map_;
};

TEST_F(TagMapTest, ADefinedTagIsWrittenInItsOrderAndReadBack)
{
    ASSERT_EQ(map_.Open_For_Update(path_.c_str()), 0);
    // The ten numbers are the range 10 20, the start 1 2 3, the pre-silence 5, the end 7 8 9 and
    // the score -4, as the getters below give them back.
    EXPECT_EQ(map_.Define_Tag(3, "new york", "cities", 10, 20, 1, 2, 3, 5, 7, 8, 9, -4), 0);
    EXPECT_EQ(map_.Set_SoundsLike(3, "nu york"), 0);
    EXPECT_EQ(map_.Set_Count(3, 12), 0);
    EXPECT_EQ(map_.Set_Alloarc_Info(3, -1, 40), 0);
    ASSERT_EQ(map_.Close_File(), 0);

    Stanza file;
    ASSERT_EQ(file.open(path_.c_str(), 0), 0);
    ASSERT_EQ(file.Num_Stanzas(), 1);
    EXPECT_STREQ(file.Stanza_Name(0), "3");
    const std::vector<std::string> tags = {"spell",      "vocab", "times",   "score",
                                           "soundslike", "count", "arc_info"};
    ASSERT_EQ(file.Num_Tags("3"), (int)tags.size());
    for (size_t i = 0; i < tags.size(); ++i)
        EXPECT_EQ(file.Tag_Name("3", (int)i), tags[i]);
    // The pre-silence 5 has a group of its own between two zeros, so eleven numbers in the file
    // carry the nine that Get_Times returns.
    EXPECT_STREQ(file.Get("3", "times"), "[10 20] [1 2 3] [0 5 0] [7 8 9]");
    EXPECT_STREQ(file.Get("3", "score"), "-4");
    EXPECT_STREQ(file.Get("3", "arc_info"), "-1 40");
    file.close();

    ASSERT_EQ(map_.Open_For_Query(path_.c_str(), 0), 0);
    int silence = 0;
    EXPECT_EQ(map_.Get_PreSilence(3, silence), 0);
    EXPECT_EQ(silence, 5);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(map_.Get_Range(3, a, b), 0);
    EXPECT_EQ(std::vector<int>({a, b}), std::vector<int>({10, 20}));
    EXPECT_EQ(map_.Get_Start(3, a, b, c), 0);
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(map_.Get_End(3, a, b, c), 0);
    EXPECT_EQ(std::vector<int>({a, b, c}), std::vector<int>({7, 8, 9}));
    int t[9] = {};
    EXPECT_EQ(map_.Get_Times(3, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]), 0);
    EXPECT_EQ(std::vector<int>(t, t + 9), std::vector<int>({10, 20, 1, 2, 3, 5, 7, 8, 9}));
    EXPECT_EQ(map_.Get_Score(3), -4);
    EXPECT_EQ(map_.Get_Count(3), 12);
    EXPECT_EQ(map_.Get_Alloarc_Info(3, a, b), 0);
    EXPECT_EQ(std::vector<int>({a, b}), std::vector<int>({-1, 40}));
    const char* text = nullptr;
    EXPECT_EQ(map_.Get_Spelling(3, text), 0);
    EXPECT_STREQ(text, "new york");
    EXPECT_EQ(map_.Get_Vocab(3, text), 0);
    EXPECT_STREQ(text, "cities");
    EXPECT_EQ(map_.Get_SoundsLike(3, text), 0);
    EXPECT_STREQ(text, "nu york");
    int discarded = -1;
    EXPECT_EQ(map_.Query_Discard(3, discarded), 0);
    EXPECT_EQ(discarded, 0);

    // A tag the file does not hold, and a key the tag does not hold.
    EXPECT_EQ(map_.Get_Score(2), -1);
    EXPECT_EQ(map_.Get_Vocab(2, text), -1);
    EXPECT_EQ(text, nullptr);
    // The file changes while the map still has it open for query. Closing must not write the old
    // contents back, or the count of 12 would return after the reopening.
    kado_test::write_file(path_, "3:\n\tspell = x\n");
    map_.Close_File();
    ASSERT_EQ(map_.Open_For_Query(path_.c_str(), 0), 0);
    EXPECT_EQ(map_.Get_Count(3), -1);
    EXPECT_EQ(map_.Get_Range(3, a, b), -1);
}

TEST_F(TagMapTest, TimesAndSetTimesKeepTheFileForm)
{
    ASSERT_EQ(map_.Open_For_Update(path_.c_str()), 0);
    ASSERT_EQ(map_.Set_Times(1, -2147483647 - 1, 2147483647, 0, -1, 2, 33, 4, 5, 6), 0);
    int t[9] = {};
    ASSERT_EQ(map_.Get_Times(1, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]), 0);
    EXPECT_EQ(std::vector<int>(t, t + 9),
              std::vector<int>({-2147483647 - 1, 2147483647, 0, -1, 2, 33, 4, 5, 6}));
    map_.Close_File();

    // Read as the form "[%d %d] [%d %d %d] [%d %d %d] [%d %d %d]": the outer
    // numbers of the third group are read and not used, white space may
    // come before a number and between groups, text after the last group
    // is not looked at.
    struct Case {
        const char* times;
        int silence;  // -1: refused
    };
    // The expected silence is the middle number of the third group: 6 from [9 6 9], -6 after a
    // tab. As -1 marks a refusal here, no accepted row may use -1 itself. 2147483648 is one more
    // than a 32-bit int can hold and has to be refused, not wrapped.
    const Case cases[] = {
        {"[1 2] [3 4 5] [9 6 9] [7 8 9]", 6},
        {"[ 1 2][3 4 5]  [0\t-6 0] [7 8 9] and more", -6},
        {"[1 2] [3 4 5] [0 +6 0] [7 8 9]", 6},
        {"1 2 3 4 5 0 6 0 7 8 9", -1},         // no brackets
        {"[1 2] [3 4 5] [0 6 0] [7 8 9", -1},  // last bracket missing
        {"[1 2 ] [3 4 5] [0 6 0] [7 8 9]", -1},
        {"[1 2] [3 4 5] [0 6 0] [7 8]", -1},
        {"[1 2] [3 4 5] [0 6 0]", -1},
        {"[1 2] [3 x 5] [0 6 0] [7 8 9]", -1},
        {"[1 2] [3 4 5] [0 2147483648 0] [7 8 9]", -1},
        {"[1 2] [3 4 5] [0 99999999999999999999999 0] [7 8 9]", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        query(std::string("1:\n\ttimes = ") + c.times + "\n");
        int silence = 12345;
        int a = 12345, b = 12345;
        int expected = c.silence == -1 ? -1 : 0;
        EXPECT_EQ(map_.Get_PreSilence(1, silence), expected) << c.times;
        // Get_Range fails along with Get_PreSilence even where its own first group is well formed,
        // as in the row that ends in [7 8]: the text is accepted or refused as a whole.
        EXPECT_EQ(map_.Get_Range(1, a, b), expected) << c.times;
        // Nothing is written on a refusal.
        EXPECT_EQ(silence, c.silence == -1 ? 12345 : c.silence) << c.times;
        if (c.silence == -1) {
            EXPECT_EQ(a, 12345) << c.times;
        }
        map_.Close_File();
    }
}

TEST_F(TagMapTest, ScoresAreReadAsSixteenBitNumbers)
{
    struct Case {
        const char* stored;
        int read;
    };
    // Numbers that fit an int are cut to 16 bits: 70000 - 65536 = 4464, 32768 - 65536 = -32768 and
    // -32769 + 65536 = 32767. Leading digits suffice, so 12abc gives 12. Text without a number,
    // and 99999999999, too large for an int, give -1, which a caller cannot tell from a stored
    // 65535.
    const Case cases[] = {
        {"-4", -4},    {"70000", 4464}, {"32768", -32768}, {"-32769", 32767},   {"65535", -1},
        {"12abc", 12}, {"abc", -1},     {"", -1},          {"99999999999", -1},
    };
    for (const Case& c : cases) {
        query(std::string("1:\n\tscore = ") + c.stored + "\n\tcount = " + c.stored + "\n");
        EXPECT_EQ(map_.Get_Score(1), c.read) << c.stored;
        map_.Close_File();
    }
    query("1:\n\tcount = 70000\n");
    EXPECT_EQ(map_.Get_Count(1), 70000);
}

TEST_F(TagMapTest, OneFileIsOpenAtATime)
{
    // Any non-null address will do: it is not read through, and serves to show that the failing
    // Get_Spelling sets the pointer to null.
    const char* text = reinterpret_cast<const char*>(this);
    int n = 5;
    // Nothing open: every operation answers -1, closing answers 0.
    EXPECT_EQ(map_.Get_Spelling(1, text), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(map_.Get_NumTag(n), -1);
    EXPECT_EQ(map_.Get_NumSaved(n, nullptr), -1);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(map_.Set_Count(1, 2), -1);
    EXPECT_EQ(map_.Close_File(), 0);

    // A missing file is not opened, and leaves the map free.
    EXPECT_EQ(map_.Open_For_Query(dir_.file("none.tag").c_str(), 0), -1);
    EXPECT_EQ(map_.Open_For_Query(nullptr, 0), -1);
    EXPECT_EQ(map_.Get_NumTag(n), -1);

    query("1:\n\tspell = a\n");
    EXPECT_EQ(map_.Open_For_Query(path_.c_str(), 0), -1);
    EXPECT_EQ(map_.Open_For_Update(dir_.file("other.tag").c_str()), -1);
    EXPECT_EQ(map_.Get_NumTag(n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(map_.Close_File(), 0);
    EXPECT_EQ(map_.Close_File(), 0);
    EXPECT_EQ(map_.Get_NumTag(n), -1);

    // Opening for update empties the file.
    ASSERT_EQ(map_.Open_For_Update(path_.c_str()), 0);
    EXPECT_EQ(map_.Get_NumTag(n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(map_.Close_File(), 0);

    EXPECT_EQ(Tag_Setter.open_utterance, -1);
    EXPECT_EQ(Tag_Setter.Get_NumTag(n), -1);
}

TEST_F(TagMapTest, SettersRefuseWhatTheFileCannotHold)
{
    // A map opened read-only refuses every change.
    query("1:\n\tspell = a\n");
    // The result -3 sets a map opened for query apart from -1, which stands for a bad argument or
    // no open file.
    EXPECT_EQ(map_.Set_Spelling(1, "b"), -3);
    EXPECT_EQ(map_.Define_Tag(2, "b", "v", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -3);
    map_.Close_File();

    ASSERT_EQ(map_.Open_For_Update(path_.c_str()), 0);
    const std::string longText(TAG_VALUE_MAX + 1, 'x');
    const std::string longest(TAG_VALUE_MAX, 'x');
    for (int tag : {0, -1, TAG_NUMBER_MAX + 1, 2147483647})
        EXPECT_EQ(map_.Set_Spelling(tag, "a"), -1) << tag;
    // A value takes one line of the file, so after a line break the rest of it, here "b:", would
    // read as the head of a new stanza. The cast gives the null the type of the other entries,
    // which the braced list needs to find its element type.
    for (const char* bad : {static_cast<const char*>(nullptr), longText.c_str(), "a\nb:", "a\r"}) {
        EXPECT_EQ(map_.Set_Spelling(1, bad), -1);
        EXPECT_EQ(map_.Set_SoundsLike(1, bad), -1);
        // A refused text leaves no part of the tag behind.
        EXPECT_EQ(map_.Define_Tag(1, "a", bad, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(map_.Define_Tag(1, bad, "v", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    }
    int n = -1;
    EXPECT_EQ(map_.Get_NumTag(n), 0);
    EXPECT_EQ(n, 0);
    // Both limits are inclusive: the highest tag number and a text of exactly TAG_VALUE_MAX
    // characters are taken, while one more of either is refused above.
    EXPECT_EQ(map_.Set_Spelling(TAG_NUMBER_MAX, longest.c_str()), 0);
    const char* text = nullptr;
    EXPECT_EQ(map_.Get_Spelling(TAG_NUMBER_MAX, text), 0);
    EXPECT_EQ(std::string(text), longest);
    EXPECT_EQ(map_.Set_Discard(TAG_NUMBER_MAX), 0);
    int discarded = 0;
    EXPECT_EQ(map_.Query_Discard(TAG_NUMBER_MAX, discarded), 0);
    EXPECT_EQ(discarded, 1);
    EXPECT_EQ(map_.Close_File(), 0);
}

TEST_F(TagMapTest, SavedTagsAreThoseNotDiscarded)
{
    ASSERT_EQ(map_.Open_For_Update(path_.c_str()), 0);
    EXPECT_EQ(map_.Define_Tag(1, "one", "digits", 0, 1, 0, 0, 0, 0, 1, 1, 1, 10), 0);
    EXPECT_EQ(map_.Define_Tag(2, "call", "commands", 1, 2, 1, 1, 1, 0, 2, 2, 2, 11), 0);
    EXPECT_EQ(map_.Define_Tag(3, "two", "digits", 2, 3, 2, 2, 2, 0, 3, 3, 3, 12), 0);
    EXPECT_EQ(map_.Set_Discard(2), 0);
    ASSERT_EQ(map_.Close_File(), 0);

    ASSERT_EQ(map_.Open_For_Query(path_.c_str(), 0), 0);
    int n = -1;
    EXPECT_EQ(map_.Get_NumTag(n), 0);
    EXPECT_EQ(n, 3);
    // A null vocabulary counts across vocabularies: 3 tags less the discarded tag 2 give 2. Tag 2
    // was the one tag of commands, so that count is 0, while Get_NumTag still includes it.
    EXPECT_EQ(map_.Get_NumSaved(n, nullptr), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(map_.Get_NumSaved(n, "digits"), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(map_.Get_NumSaved(n, "commands"), 0);
    EXPECT_EQ(n, 0);
    map_.Close_File();

    // Tags without a spelling or a vocabulary, and stanzas whose names are
    // not the tags 1 to the number of stanzas, are not counted.
    query(
        "1:\n\tvocab = digits\n"
        "2:\n\tspell = two\n"
        "2147483647:\n\tspell = big\n\tvocab = digits\n"
        "4:\n\tspell = four\n\tvocab = digits\n");
    // Four stanzas make 1 to 4 the numbers looked at. Tag 1 has no spelling, 3 is missing and
    // 2147483647 lies outside, which leaves 2 and 4. Asking for digits drops 2 as well, since it
    // has no vocabulary.
    EXPECT_EQ(map_.Get_NumSaved(n, nullptr), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(map_.Get_NumSaved(n, "digits"), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(TagMapTest, HostileTagFilesAreRefusedFieldByField)
{
    const std::string huge(10000, '7');
    query(
        "2147483647:\n\tspell = big\n\tscore = 3\n"
        "-1:\n\tspell = negative\n"
        "0:\n\tspell = zero\n"
        "1:\n\tspell = " +
        std::string(10000, 's') + "\n\ttimes = [1 2] [3 4 5] [0 " + huge +
        " 0] [7 8 9]\n\tscore = " + huge + "\n\tvocab = v\n");
    const char* text = nullptr;
    for (int tag : {2147483647, -1, 0}) {
        EXPECT_EQ(map_.Get_Spelling(tag, text), -1) << tag;
        EXPECT_EQ(map_.Get_Score(tag), -1) << tag;
        int discarded = 5;
        EXPECT_EQ(map_.Query_Discard(tag, discarded), -1) << tag;
        EXPECT_EQ(discarded, 5);
    }
    EXPECT_EQ(map_.Get_Spelling(1, text), -1);
    EXPECT_EQ(text, nullptr);
    int silence = 5;
    EXPECT_EQ(map_.Get_PreSilence(1, silence), -1);
    EXPECT_EQ(silence, 5);
    EXPECT_EQ(map_.Get_Score(1), -1);
    // An over-long spelling or number costs its own field and no other: the short vocabulary of
    // the same tag is still read. Without a usable spelling the tag is not counted as saved below.
    EXPECT_EQ(map_.Get_Vocab(1, text), 0);
    EXPECT_STREQ(text, "v");
    int n = -1;
    EXPECT_EQ(map_.Get_NumSaved(n, nullptr), 0);
    EXPECT_EQ(n, 0);
    map_.Close_File();

    // A "times" text of 10,000 characters, even of a valid form.
    query("1:\n\ttimes = [1 2] [3 4 5] [0 6 0] [7 8 9]" + std::string(10000, 'x') + "\n");
    // Text after the last group is allowed when short, as the row ending in "and more" shows, so
    // it is the length that is refused here.
    EXPECT_EQ(map_.Get_PreSilence(1, silence), -1);
}

}  // namespace
