// Enrollment scripts: the type flags, the utterances with their tags and
// bounce numbers (never more than one per word), the recordings of a
// script, the listings in both forms with their filters and limits, the
// text and number queries, the paths and the two Exists, and names that
// would leave the scripts directory.
#include "script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../record_fixture.h"
#include "filelist.h"
#include "strlst.h"

namespace {

// Drives a Script object over small ".scr" files written into a language tree that the base
// fixture supplies. A test writes its files with script(), calls Script with a language name or a
// scripts directory, and compares the out parameters or the parallel lists that come back.
// Utterances can be read only between Open_For_Enroll and Close_For_Enroll, while the listings and
// the other queries need no open script. Where messages matter, capture() is called once before
// the step to drop older ones, and the messages are read after it.
class ScriptTest : public RecordTest {
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces that of the base, so it is called by hand, before tree_ is
        // used. Tests rely on "fra" not being among the languages installed here.
        RecordTest::SetUp();
        tree_.language("enu", "Info:\n\tDescription = US English\n");
        tree_.language("deu", "Info:\n\tDescription = German\n");
    }

    // Writes "<name>.scr" into the scripts directory of language.
    std::string script(const std::string& language, const std::string& name,
                       const std::string& text)
    {
        // The name goes into the path unchecked, so tests can make files with a second dot or a
        // line break in their names. Writing the same name again replaces the text.
        return tree_.file("ro/langs/" + language + "/scripts/" + name + ".scr", text);
    }
    std::string scriptsDir(const std::string& language)
    {
        return tree_.languageDir(language) + "/scripts";
    }

    // Copies the strings, so the result stays valid when the next listing refills the same list.
    static std::vector<std::string> members(StrLst& list)
    {
        std::vector<std::string> out;
        for (int i = 0; i < list.Size(); ++i)
            out.push_back(list.Member(i));
        return out;
    }
    // Both integer lists are turned into vectors of int, so that expected values can be written
    // the same way for either.
    static std::vector<int> members(ShortLst& list)
    {
        std::vector<int> out;
        for (int i = 0; i < list.Size(); ++i)
            out.push_back(list.Member(i));
        return out;
    }
    static std::vector<int> members(LongLst& list)
    {
        std::vector<int> out;
        for (int i = 0; i < list.Size(); ++i)
            out.push_back(list.Member(i));
        return out;
    }
};

TEST(ScriptTypeFlag, ByTheWholeValueOrItsFirstCharacter)
{
    struct Case {
        const char* type;
        int flag;
    };
    // Values starting with "b" go by that character, so "bounce" equals "b". "m" and "mb" must
    // match whole: "mx" and "mbx" give 0. Case counts, as "B" gives 0 too.
    const Case cases[] = {
        {"mb", 512}, {"m", 128},  {"mx", 0},  {"bounce", 256}, {"b", 256}, {"c", 32},
        {"ip", 64},  {"u", 1024}, {"mbx", 0}, {"B", 0},        {"", 0},    {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scriptTypeFlag(c.type), c.flag) << (c.type ? c.type : "(null)");
}

TEST_F(ScriptTest, UtterancesWithTagsAndBounce)
{
    std::string many;
    std::string numbers;
    // The words stop at 50 while the numbers run on to 60, which leaves utterance 5 with ten
    // numbers too many.
    for (int i = 1; i <= 60; ++i) {
        if (i <= 50) many += "w" + std::to_string(i) + " ";
        numbers += std::to_string(i) + " ";
    }
    std::string longer;
    for (int i = 1; i <= 120; ++i)
        longer += "x ";
    // Utterance 4 mixes tabs, double blanks and blanks at both ends, which must not produce empty
    // words. Utterance 7 has a comment but no text.
    script("enu", "greet",
           "script:\n\tversion = 1\n"
           "3:\n\ttext = one two three\n\ttags = 5 6\n"
           "4:\n\ttext =  one\ttwo  three \n\ttags = 1 2 3 4 5\n\tbounce = -7 x\n"
           "\tcomment = say it slowly\n"
           "5:\n\ttext = " +
               many + "\n\ttags = " + numbers + "\n\tbounce = " + numbers + "\n" +
               "6:\n\ttext = " + longer +
               "\n\tbounce = 9\n"
               "7:\n\tcomment = no text\n");
    // One object serves the whole test, so its arrays are reused between short and long
    // utterances. The caller frees none of what the queries hand out.
    Script scripts;
    int count = -1;
    char** words = nullptr;
    char* comment = nullptr;
    int* tags = nullptr;
    int* bounce = nullptr;
    EXPECT_EQ(scripts.Query_Utterance(3, count, words, comment, tags, bounce), -1);  // none open

    ASSERT_EQ(scripts.Open_For_Enroll("greet", scriptsDir("enu").c_str()), 0);
    struct Case {
        int n;
        std::vector<std::string> words;
        std::vector<int> tags, bounce;
        const char* comment;
    };
    // Places without a number hold -1. Utterance 3 has tags "5 6" for three words, giving 5, 6,
    // -1, and no bounce entry, giving -1 three times.
    const std::vector<Case> cases = {
        {3, {"one", "two", "three"}, {5, 6, -1}, {-1, -1, -1}, nullptr},
        // Three words keep three tags; a number that is not one reads as 0.
        {4, {"one", "two", "three"}, {1, 2, 3}, {-7, 0, -1}, "say it slowly"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(scripts.Query_Utterance(c.n, count, words, comment, tags, bounce), 0) << c.n;
        // This has to stop the test on a mismatch, because count bounds the indexes into the
        // expected vectors below.
        ASSERT_EQ(count, (int)c.words.size());
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(words[i], c.words[i]) << c.n;
            EXPECT_EQ(tags[i], c.tags[i]) << c.n << " " << i;
            EXPECT_EQ(bounce[i], c.bounce[i]) << c.n << " " << i;
        }
        if (c.comment)
            EXPECT_STREQ(comment, c.comment);
        else
            EXPECT_EQ(comment, nullptr);
    }

    // Fifty words fill the arrays as first made; the ten numbers beyond
    // them are not stored (the sanitizer build checks the arrays' ends).
    ASSERT_EQ(scripts.Query_Utterance(5, count, words, comment, tags, bounce), 0);
    // The count follows the words, not the longer lists of numbers.
    ASSERT_EQ(count, 50);
    EXPECT_STREQ(words[49], "w50");
    EXPECT_EQ(tags[49], 50);
    EXPECT_EQ(bounce[49], 50);
    // More words than the arrays hold: they grow.
    ASSERT_EQ(scripts.Query_Utterance(6, count, words, comment, tags, bounce), 0);
    ASSERT_EQ(count, 120);
    // Just one bounce number is given for 120 words, so the places added by growing must be filled
    // with -1 as well.
    EXPECT_EQ(bounce[0], 9);
    EXPECT_EQ(bounce[119], -1);
    EXPECT_EQ(tags[119], -1);

    // -2 means that the open script has no text under this number, whether the utterance lacks its
    // text (7) or does not exist (99). -1 means that no script is open.
    EXPECT_EQ(scripts.Query_Utterance(7, count, words, comment, tags, bounce), -2);
    EXPECT_EQ(scripts.Query_Utterance(99, count, words, comment, tags, bounce), -2);
    EXPECT_EQ(scripts.Close_For_Enroll(), 0);

    // Texts longer than the work buffer first made: the sentence, and the
    // tags and comment longer still, come back whole.
    std::string sentence;
    std::string tagged;
    // Each word takes nine characters with its blank, so the sentence has 70 * 9 = 630; each tag
    // takes ten, which makes 700.
    for (int i = 0; i < 70; ++i) {
        sentence += "word" + std::to_string(1000 + i) + " ";
        tagged += std::to_string(100000000 + i) + " ";
    }
    const std::string remark(1500, 'r');
    script("enu", "long",
           "script:\n\tversion = 1\n1:\n\ttext = " + sentence + "\n\ttags = " + tagged +
               "\n\tcomment = " + remark + "\n");
    // Guards the test data: a shorter sentence would no longer put the long case to the test.
    ASSERT_GT(sentence.size(), 500u);
    ASSERT_EQ(scripts.Open_For_Enroll("long", scriptsDir("enu").c_str()), 0);
    ASSERT_EQ(scripts.Query_Utterance(1, count, words, comment, tags, bounce), 0);
    ASSERT_EQ(count, 70);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(words[i], "word" + std::to_string(1000 + i)) << i;
        EXPECT_EQ(tags[i], 100000000 + i) << i;
        EXPECT_EQ(bounce[i], -1) << i;
    }
    EXPECT_EQ(comment, remark);
    // A short utterance after them reads as before.
    ASSERT_EQ(scripts.Open_For_Enroll("greet", scriptsDir("enu").c_str()), 0);
    ASSERT_EQ(scripts.Query_Utterance(3, count, words, comment, tags, bounce), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[2], "three");
    EXPECT_EQ(tags[1], 6);
    EXPECT_EQ(scripts.Close_For_Enroll(), 0);
    EXPECT_EQ(scripts.Query_Utterance(3, count, words, comment, tags, bounce), -1);

    // Drops the messages gathered so far, so that openFailures() sees just the two refusals that
    // follow.
    capture();
    EXPECT_EQ(scripts.Open_For_Enroll("absent", scriptsDir("enu").c_str()), -1);
    EXPECT_EQ(scripts.Open_For_Enroll("../enu/scripts/greet", scriptsDir("enu").c_str()), -1);
    // A missing file is reported by its full path, a refused name exactly as it was given.
    EXPECT_EQ(openFailures(), (std::vector<std::string>{
                                  "Script::Open_For_Enroll " + scriptsDir("enu") + "/absent.scr",
                                  "Script::Open_For_Enroll ../enu/scripts/greet"}));
}

TEST_F(ScriptTest, RecordingsOfAScript)
{
    kado_test::TempDir recordings;
    // Only "enr.050" and "enr.007" count: the ending must be exactly three digits, from 1 up to
    // the limit passed in. So "enr.7", "enr.0071", "enr.01a" and "enr.000" drop out, "enr.051"
    // lies past 50, and the others have another base name or a further dot. The second field is
    // the file's size in bytes.
    const std::vector<std::pair<std::string, size_t>> files = {
        {"enr.050", 5}, {"enr.007", 2},  {"enr.7", 1},   {"enr.051", 1}, {"enrx.007", 1},
        {"enr.000", 1}, {"enr.0071", 1}, {"enr.01a", 1}, {"en.007", 1},  {"enr.012.x", 1},
    };
    for (const auto& file : files)
        kado_test::write_file(recordings.file(file.first), std::string(file.second, 'a'));
    Script scripts;
    LongLst recorded;
    LongLst sizes;
    // Room for a single number at first, so the two recordings found make the list grow.
    recorded.Initialize(1);
    sizes.Initialize(1);
    ASSERT_EQ(
        scripts.Query_Recorded("unused", "enr", recordings.path().c_str(), 50, recorded, &sizes),
        0);
    // The numbers are compared unsorted, so they must come back in ascending order. The sizes are
    // sorted first, and nothing is claimed about which size belongs to which number.
    EXPECT_EQ(members(recorded), (std::vector<int>{7, 50}));
    std::vector<int> sorted = members(sizes);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{2, 5}));

    // The limit itself is included: 7 keeps "enr.007" and drops "enr.050". The list of sizes may
    // be null, and the two numbers from the call before are gone.
    ASSERT_EQ(scripts.Query_Recorded("", "enr", recordings.path().c_str(), 7, recorded, nullptr),
              0);
    EXPECT_EQ(members(recorded), (std::vector<int>{7}));

    // A list without storage cannot grow.
    LongLst none;
    capture();
    EXPECT_EQ(scripts.Query_Recorded("", "enr", recordings.path().c_str(), 50, none, nullptr), 61);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{1}));
}

TEST_F(ScriptTest, ListsInBothForms)
{
    // 40000 sentences exceed a 16-bit integer, so the listing is expected to hold them at 32767.
    script("enu", "greet",
           "script:\n\tversion = 1\n\ttype = mb\n\tdescription = Greeting\n"
           "\tlanguage = enu\n\tsentences = 40000\n\tincrement = 5\n"
           "monitor:\n\ttaskid = dict\n");
    script("enu", "plain", "script:\n\tversion = 2\n\ttype = bounce\n\tsentences = 12\n");
    // Neither this script nor "draft" may be listed: one turns its display off, the other has
    // version 0.
    script("enu", "hidden", "script:\n\tversion = 1\n\tdisplay = false\n");
    script("enu", "draft", "script:\n\tversion = 0\n");
    script("deu", "gruss", "script:\n\tversion = 1\n\ttype = mx\n\tlanguage = deu\n");

    StrLst names, descriptions, languages, tasks;
    ShortLst flags, sizes, increments;
    for (StrLst* list : {&names, &descriptions, &languages, &tasks})
        list->Initialize(1, 4);
    for (ShortLst* list : {&flags, &sizes, &increments})
        list->Initialize(1);
    Script scripts;

    ASSERT_EQ(
        scripts.List("enu", "", names, descriptions, languages, tasks, flags, sizes, increments),
        0);
    // Directory order is the file system's: compare by name.
    std::vector<std::string> rows;
    // The seven lists run in parallel, so one index gives one script. Joining the row before
    // sorting keeps its values together.
    for (int i = 0; i < names.Size(); ++i)
        rows.push_back(std::string(names.Member(i)) + "|" + descriptions.Member(i) + "|" +
                       languages.Member(i) + "|" + tasks.Member(i) + "|" +
                       std::to_string(flags.Member(i)) + "|" + std::to_string(sizes.Member(i)) +
                       "|" + std::to_string(increments.Member(i)));
    std::sort(rows.begin(), rows.end());
    // Missing text reads as "?" and a missing number as 0. The type goes through the flags above:
    // "mb" gives 512 and "bounce" 256.
    EXPECT_EQ(rows, (std::vector<std::string>{"greet|Greeting|enu|dict|512|32767|5",
                                              "plain|?|?|?|256|12|0"}));

    // The second argument filters by the task in the "monitor" section; "plain" has none and drops
    // out.
    ASSERT_EQ(scripts.List("enu", "dict", names, descriptions, languages, tasks, flags, sizes,
                           increments),
              0);
    EXPECT_EQ(members(names), (std::vector<std::string>{"greet"}));
    // An empty language means all of them: two scripts from "enu" and one from "deu".
    ASSERT_EQ(scripts.List("", "", names, descriptions, languages, tasks, flags, sizes, increments),
              0);
    EXPECT_EQ(names.Size(), 3);

    // The short form.
    ASSERT_EQ(scripts.List("deu", names, languages, descriptions, sizes), 0);
    EXPECT_EQ(members(names), (std::vector<std::string>{"gruss"}));
    EXPECT_EQ(members(languages), (std::vector<std::string>{"deu"}));
    EXPECT_EQ(members(descriptions), (std::vector<std::string>{"?"}));
    EXPECT_EQ(members(sizes), (std::vector<int>{0}));
    ASSERT_EQ(scripts.List("enu", names, languages, descriptions, sizes), 0);
    std::vector<int> counts = members(sizes);
    std::sort(counts.begin(), counts.end());
    // The short form holds 40000 at 32767 as well.
    EXPECT_EQ(counts, (std::vector<int>{12, 32767}));

    // Languages without scripts are passed over, wherever the listing
    // puts them: before, the first of them ended the listing, and the
    // languages after it lost their scripts.
    for (const char* language : {"ara", "dan", "fin", "hun", "ita", "nld", "pol", "swe"})
        tree_.language(language, "Info:\n\tDescription = none\n");
    ASSERT_EQ(scripts.List("", "", names, descriptions, languages, tasks, flags, sizes, increments),
              0);
    EXPECT_EQ(names.Size(), 3);
    ASSERT_EQ(scripts.List("", names, languages, descriptions, sizes), 0);
    EXPECT_EQ(names.Size(), 3);

    // A script file whose name holds a second dot names no script: it is
    // reported, and the listing goes on with the others.
    script("deu", "ein.zwei", "script:\n\tversion = 1\n");
    capture();
    ASSERT_EQ(scripts.List("deu", names, languages, descriptions, sizes), 0);
    EXPECT_EQ(members(names), (std::vector<std::string>{"gruss"}));
    // The reported name ends at the first dot, so "ein.zwei" appears as "ein".
    EXPECT_EQ(openFailures(), (std::vector<std::string>{"Script::List ein"}));

    // A language that is not installed: only the long form says so.
    capture();
    EXPECT_EQ(scripts.List("fra", names, languages, descriptions, sizes), 106);
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_EQ(
        scripts.List("fra", "", names, descriptions, languages, tasks, flags, sizes, increments),
        106);
    Captured got = capture();
    // Message 80 carries the calling method and the language asked for as its arguments.
    ASSERT_EQ(got.numbers(), (std::vector<int>{80}));
    EXPECT_EQ(got.messages[0].args[1].text, "Script::List");
    EXPECT_EQ(got.messages[0].args[2].text, "fra");
    // names still held "gruss" from the last successful listing, so a failed call empties the
    // lists too.
    EXPECT_EQ(names.Size(), 0);

    // Lists without storage cannot grow.
    StrLst bare;
    // The same pair as for the recordings: status 61 to the caller and message 1 in the record.
    EXPECT_EQ(scripts.List("enu", bare, languages, descriptions, sizes), 61);
    EXPECT_EQ(capture().numbers(), (std::vector<int>{1}));
}

// A script file's name is the file system's: a line break in it is written
// as an escape, so that it cannot end the record it is traced in.
TEST_F(ScriptTest, FileNamesWithControlBytesStayInTheirRecord)
{
    // The second dot makes the listing report this file, and the line break stands before it,
    // inside the part of the name that is reported.
    script("deu", "ein\nFORGED name.zwei", "script:\n\tversion = 1\n");
    StrLst names, descriptions, languages;
    ShortLst sizes;
    for (StrLst* list : {&names, &descriptions, &languages})
        list->Initialize(1, 4);
    sizes.Initialize(1);
    Script scripts;
    // An ASSERT leaves only the function it stands in, here the lambda, which must return void for
    // that. The line break is expected as the octal escape \012.
    expectTracedEscaped(
        [&] { ASSERT_EQ(scripts.List("deu", names, languages, descriptions, sizes), 0); },
        "Unable to open script file: ein\\012FORGED name.");
}

TEST_F(ScriptTest, QueriesOfAScriptFile)
{
    // The numbers include one that is none ("x") and one too large for a double (1e999);
    // "estimated" has just two of its three entries.
    script("enu", "greet",
           "script:\n\tversion = 1\n\ttype = mb\n\tshell = sh\n\tprogram = trainer\n"
           "\tdescription = Greeting\n\talphabet = latin\n\tlanguage = enu\n"
           "\tsentences = 40\n\tincrement = -3\n"
           "monitor:\n\ttaskid = dict\n"
           "required:\n\tcep_multiplier = 1.5\n\tbsf_multiplier = x\n\tfixed_space = 1e999\n"
           "estimated:\n\trecording_space = 2\n\ttraining_space = 0.25\n");
    // Holds nothing but a version, so the text queries below meet a file that lacks their entry.
    script("enu", "bare", "script:\n\tversion = 1\n");
    const std::string dir = scriptsDir("enu");
    Script scripts;
    using Query = int (Script::*)(const char*, const char*, char*&);
    struct Case {
        Query query;
        const char* value;
    };
    // The text queries share one signature, so a member pointer lets a single loop check them all.
    // The monitor's value is the "taskid" of its own section.
    const Case cases[] = {
        {&Script::Query_Type, "mb"},
        {&Script::Query_Monitor, "dict"},
        {&Script::Query_Shell, "sh"},
        {&Script::Query_Program, "trainer"},
        {&Script::Query_Description, "Greeting"},
        {&Script::Query_Alphabet, "latin"},
        {&Script::Query_Language, "enu"},
    };
    // Tells three outcomes apart: an entry gives its text, a missing entry still succeeds with "",
    // and a missing file gives -1. In that last case out is an empty string, not null.
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ((scripts.*c.query)("greet", dir.c_str(), out), 0) << c.value;
        EXPECT_STREQ(out, c.value);
        EXPECT_EQ((scripts.*c.query)("bare", dir.c_str(), out), 0) << c.value;
        EXPECT_STREQ(out, "");
        EXPECT_EQ((scripts.*c.query)("absent", dir.c_str(), out), -1) << c.value;
        EXPECT_STREQ(out, "");
    }

    // Starting from -1 shows that a result of 0 was written by the call and not merely left over.
    double a = -1, b = -1, c = -1;
    EXPECT_EQ(scripts.Query_Required("greet", dir.c_str(), a, b, c), 0);
    // Text that is no number reads as 0, and so does 1e999, which would otherwise come out as
    // infinity.
    EXPECT_EQ(std::vector<double>({a, b, c}), std::vector<double>({1.5, 0, 0}));
    EXPECT_EQ(scripts.Query_Estimated("greet", dir.c_str(), a, b, c), 0);
    EXPECT_EQ(std::vector<double>({a, b, c}), std::vector<double>({2, 0.25, 0}));
    EXPECT_EQ(scripts.Query_Estimated("absent", dir.c_str(), a, b, c), -1);
    int sentences = -1, increment = -1;
    EXPECT_EQ(scripts.Query_Size("greet", dir.c_str(), sentences, increment), 0);
    EXPECT_EQ(sentences, 40);
    EXPECT_EQ(increment, -3);
    EXPECT_EQ(scripts.Query_Size("absent", dir.c_str(), sentences, increment), -1);
    // sentences was 40 before this call: a failed query resets it and leaves no stale value.
    EXPECT_EQ(sentences, 0);

    capture();
    char* out = nullptr;
    // Joined to the directory, this name would lead back to the existing "greet.scr", so the
    // refusal comes from the name and not from a missing file.
    EXPECT_EQ(scripts.Query_Type("../scripts/greet", dir.c_str(), out), -1);
    EXPECT_EQ(scripts.Query_Size("", dir.c_str(), sentences, increment), -1);
    // One message for each of the two calls: a refused name and an empty one are reported under
    // the same number.
    EXPECT_EQ(capture().numbers(), (std::vector<int>{4, 4}));
}

TEST_F(ScriptTest, DisplayableExistsAndPaths)
{
    struct Case {
        const char* text;
        int shown;
    };
    // A script is shown if its version is above 0 and display is not exactly "false". The version
    // is required: "display = true" without one is not enough, while a missing display counts as
    // shown.
    const Case cases[] = {
        {"script:\n\tversion = 1\n", 1},
        {"script:\n\tversion = 3\n\tdisplay = true\n", 1},
        {"script:\n\tversion = 1\n\tdisplay = False\n", 1},  // compared exactly
        {"script:\n\tversion = 1\n\tdisplay = false\n", 0},
        {"script:\n\tversion = 0\n", 0},
        {"script:\n\tversion = -2\n", 0},
        {"script:\n\tdisplay = true\n", 0},
        {"\xff\xfe not a stanza file", 0},
    };
    Script scripts;
    const std::string dir = scriptsDir("enu");
    for (const Case& c : cases) {
        // Rewrites the same file for each case, so Displayable has to read it anew at every call.
        script("enu", "s", c.text);
        EXPECT_EQ(scripts.Displayable("s", dir.c_str()), c.shown) << c.text;
    }
    EXPECT_EQ(scripts.Displayable("absent", dir.c_str()), 0);

    char* out = nullptr;
    ASSERT_EQ(scripts.Map_To_Directory("enu", out), 0);
    EXPECT_EQ(out, dir);
    ASSERT_EQ(scripts.Map_To_Script_File("s", "enu", out), 0);
    EXPECT_EQ(out, dir + "/s.scr");
    EXPECT_EQ(scripts.Map_To_Directory("../enu", out), -1);
    // The mapping calls set the pointer to null on refusal, whereas a failed Exists below leaves
    // an empty string.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(scripts.Map_To_Script_File("../s", "enu", out), -1);
    EXPECT_EQ(out, nullptr);

    script("deu", "only", "script:\n\tversion = 1\n");
    // "s.scr" still has the last text of the loop, which is no stanza file and not displayable.
    // Exists asks whether the file is there, not what it holds.
    EXPECT_EQ(scripts.Exists("s", "enu", out), 1);
    EXPECT_EQ(out, dir);
    EXPECT_EQ(scripts.Exists("only", "enu", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(scripts.Exists("only", "fra", out), 0);
    // Without a language the search covers the installed ones, and out tells which scripts
    // directory holds the file.
    EXPECT_EQ(scripts.Exists("only", out), 1);
    EXPECT_EQ(out, scriptsDir("deu"));
    EXPECT_EQ(scripts.Exists("s", out), 1);
    EXPECT_EQ(out, dir);
    EXPECT_EQ(scripts.Exists("nowhere", out), 0);
    EXPECT_STREQ(out, "");
    // From the scripts directory of "enu" this would reach "s.scr", so here too the name itself is
    // what is refused.
    EXPECT_EQ(scripts.Exists("../scripts/s", out), 0);
}

}  // namespace
