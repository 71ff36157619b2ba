// Task records over a tree of two languages: finding a task, its attribute
// bits, alphabet and sample rate, the listings of tasks and topics, and ids
// and names from records that would leave their directories.
#include "taskid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../record_fixture.h"
#include "filelist.h"
#include "language.h"
#include "strlst.h"

namespace {

// Runs Taskid against a small record tree on disk, so that expected values can be traced to text
// in the tests. SetUp lays down two languages, enu and fra, and for enu three acoustic-id records
// and a translations file; the tests add tasks, topics and vocabularies and ask about them by id.
// Rates and alphabets are found by following a task record to its acoustic id, named directly or
// through the translations file. Failures show in the return value and in the log, which capture()
// empties before the call under test.
class TaskidTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        tree_.language("enu", "Info:\n\tDescription = US English\n");
        tree_.language("fra", "Info:\n\tDescription = French\n");
        // Between them the three records cover the fallbacks: a16 has a rate but no alphabet, a8
        // has both, anone has an alphabet but no rate.
        tree_.acousticId("enu", "a16", "Prototypes:\n\tPCMrate = 16000\n");
        tree_.acousticId("enu", "a8", "Prototypes:\n\tAlphabet = aid_abc\n\tPCMrate = 8000\n");
        tree_.acousticId("enu", "anone", "Prototypes:\n\tAlphabet = x\n");
        // The first line names an acoustic id, from the # up to the blank: a8. Tasks that give a
        // translations file and no Acoustic-ID are led to that record.
        tree_.file("ro/langs/enu/common/enu.trn", "#a8 translations\nsecond line\n");
        tasks_ = tree_.tasksDir("enu");
    }

    std::string tasks_;
    Taskid taskid_;
};

TEST_F(TaskidTest, AttributeBits)
{
    struct Case {
        const char* id;
        const char* text;
        unsigned int bits;
    };
    // An id starting with a small c gives 1, Continuous and Number_Formatting together give 3, and
    // dictation adds 4, so the last row is 3 + 4 = 7. Continuous counts by being present, even
    // with the value no. Dictation has to read TRUE in capitals; a static vocabulary called text
    // also gives 4, but the row "lower" shows that a Dictation key with another value takes
    // precedence over it.
    const Case cases[] = {
        {"cmd", "Info:\n\tLanguage = enu\n", 1},  // the id begins with "c"
        {"Cmd", "Info:\n\tLanguage = enu\n", 0},
        {"lower", "Attributes:\n\tDictation = true\nStatic Vocabularies:\n\ttext = t.voc\n", 0},
        {"upper", "Attributes:\n\tDictation = TRUE\n", 4},
        {"text", "Static Vocabularies:\n\ttext = t.voc\n", 4},
        {"both", "Attributes:\n\tContinuous = no\n\tNumber_Formatting = x\n", 3},
        {"all", "Attributes:\n\tContinuous = x\n\tNumber_Formatting = x\n\tDictation = TRUE\n", 7},
    };
    for (const Case& c : cases) {
        tree_.task("enu", c.id, c.text);
        // 99 has bits outside the three in use, so a result that was merely or-ed in would show:
        // 99 | 1 is still 99. The same value shows further down that a missing task leaves bits
        // unwritten.
        unsigned int bits = 99;
        EXPECT_EQ(taskid_.Query_Attributes(c.id, tasks_.c_str(), bits), 0) << c.id;
        EXPECT_EQ(bits, c.bits) << c.id;
    }
    unsigned int bits = 99;
    capture();
    EXPECT_EQ(taskid_.Query_Attributes("missing", tasks_.c_str(), bits), -1);
    EXPECT_EQ(bits, 99u);
    EXPECT_EQ(openFailures(),
              std::vector<std::string>{"Taskid::Query_Attributes " + tasks_ + "/missing.tid"});
}

TEST_F(TaskidTest, AcousticIdRatesOnlyGrow)
{
    // The result is 16000, the higher of the first two sections. The 30000 under Other would win
    // if section names were not looked at, and 99999 does not fit an int16_t.
    const std::string aid =
        tree_.acousticId("enu", "mixed",
                         "Prototypes:\n\tPCMrate = 8000\nPrototypes16:\n\tPCMrate = 16000\n"
                         "Other:\n\tPCMrate = 30000\nPrototypesX:\n\tPCMrate = 99999\n");
    struct Case {
        int16_t from, to;
    };
    // The rate goes in as well as out and is raised, not replaced: 0 and -5 become 16000, 22050
    // stays. A caller has to set it before the call.
    for (Case c : {Case{0, 16000}, Case{22050, 22050}, Case{-5, 16000}}) {
        int16_t rate = c.from;
        EXPECT_EQ(taskid_.GetAidRate(aid.c_str(), rate), 0);
        EXPECT_EQ(rate, c.to) << c.from;
    }
    int16_t rate = 7;
    capture();
    EXPECT_EQ(taskid_.GetAidRate((tree_.languageDir("enu") + "/models/none.aid").c_str(), rate),
              -1);
    EXPECT_EQ(rate, 7);
    ASSERT_EQ(openFailures().size(), 1u);
}

TEST_F(TaskidTest, SampleRateOfATaskAndItsStaticVocabularies)
{
    tree_.file("ro/langs/enu/tasks/small.voc", "Files:\n\tAcoustic-ID = a8\n");
    tree_.file("ro/langs/enu/tasks/same.voc", "Files:\n\tAcoustic-ID = a16\n");
    tree_.file("ro/langs/enu/tasks/none.voc", "Files:\n\tAcoustic-ID = anone\n");
    tree_.file("ro/langs/enu/tasks/plain.voc", "Info:\n\tName = no acoustic id\n");
    struct Case {
        const char* id;
        const char* text;
        int result;
        int16_t rate;
    };
    // The lowest rate among the task and its static vocabularies wins: 16000 with small.voc at
    // 8000 gives 8000, and a vocabulary without an Acoustic-ID changes nothing. In "trans2" no
    // directory elsewhere exists, so the file is found by its last name part in the common
    // directory; in "trans_climb" that part is ".." and no rate comes of it. An acoustic id with a
    // path in it gives rate 0 without failing the call, while a vocabulary path that climbs out
    // fails it.
    const Case cases[] = {
        {"alone", "Files:\n\tAcoustic-ID = a16\n", 0, 16000},
        {"small", "Files:\n\tAcoustic-ID = a16\nStatic Vocabularies:\n\tv = small.voc\n", 0, 8000},
        {"same", "Files:\n\tAcoustic-ID = a16\nStatic Vocabularies:\n\tv = same.voc\n", 0, 16000},
        // A vocabulary whose acoustic-id record has no rate brings it to 0.
        {"none", "Files:\n\tAcoustic-ID = a16\nStatic Vocabularies:\n\tv = none.voc\n", 0, 0},
        {"plain", "Files:\n\tAcoustic-ID = a16\nStatic Vocabularies:\n\tv = plain.voc\n", 0, 16000},
        // Without a rate, the translations file names the acoustic id.
        {"trans", "Files:\n\tTranslations = ../common/enu.trn\n", 0, 8000},
        {"trans2", "Files:\n\tTranslations = elsewhere/enu.trn\n", 0, 8000},
        {"nothing", "Info:\n\tLanguage = enu\n", 0, 0},
        {"gone", "Files:\n\tAcoustic-ID = a16\nStatic Vocabularies:\n\tv = gone.voc\n", -1, 16000},
        {"climb", "Static Vocabularies:\n\tv = ../../fra/tasks/x.voc\n", -1, 0},
        {"aid_climb", "Files:\n\tAcoustic-ID = ../models/a16\n", 0, 0},
        {"trans_climb", "Files:\n\tTranslations = ../common/..\n", 0, 0},
    };
    for (const Case& c : cases) {
        tree_.task("enu", c.id, c.text);
        int16_t rate = -3;
        EXPECT_EQ(taskid_.Query_SampleRate(c.id, tasks_.c_str(), rate), c.result) << c.id;
        EXPECT_EQ(rate, c.rate) << c.id;
    }
    capture();
    int16_t rate = -3;
    EXPECT_EQ(taskid_.Query_SampleRate("missing", tasks_.c_str(), rate), -1);
    EXPECT_EQ(rate, -3);
    Captured got = capture();
    EXPECT_EQ(got.numbers(), std::vector<int>{4});
    EXPECT_TRUE(got.has_line("Unable to open taskid"));
}

TEST_F(TaskidTest, FindingATaskInTheLanguages)
{
    tree_.task("fra", "only_fra", "Info:\n\tLanguage = fra\n");
    tree_.task("enu", "both", "Info:\n\tLanguage = enu\n");
    tree_.task("fra", "both", "Info:\n\tLanguage = fra\n");
    tree_.topic("fra", "tp", "Info:\n\tPreferred = only_fra\n");
    char* out = nullptr;
    EXPECT_EQ(taskid_.Exists("only_fra", "", out, 0), 1);
    EXPECT_EQ(std::string(out), tree_.tasksDir("fra"));
    EXPECT_EQ(taskid_.Exists("only_fra", "enu", out, 0), 0);
    EXPECT_STREQ(out, "");
    // The last argument picks the kind of record: 1 looks for topics, 0 for tasks. tp exists as a
    // topic alone, so the same id is found here and not with the flag at 0.
    EXPECT_EQ(taskid_.Exists("tp", "", out, 1), 1);
    EXPECT_EQ(std::string(out), tree_.topicsDir("fra"));
    EXPECT_EQ(taskid_.Exists("tp", "", out, 0), 0);
    // Without a language the first language listed that has the task.
    StrLst names, dirs;
    ASSERT_EQ(names.Initialize(4, 8), 0);
    ASSERT_EQ(dirs.Initialize(4, 8), 0);
    Language languages;
    // The order in which languages are listed is not fixed here, so the expected directory is
    // taken from the listing itself instead of assuming enu or fra.
    ASSERT_EQ(languages.List(&names, &dirs, nullptr, nullptr), 0);
    ASSERT_EQ(dirs.Size(), 2);
    EXPECT_EQ(taskid_.Exists("both", nullptr, out, 0), 1);
    EXPECT_EQ(std::string(out), std::string(dirs.Member(0)) + "/tasks");
    EXPECT_EQ(taskid_.Exists("both", "fra", out, 0), 1);
    EXPECT_EQ(std::string(out), tree_.tasksDir("fra"));

    ASSERT_EQ(taskid_.Map_To_Directory("enu", out, 0), 0);
    EXPECT_EQ(std::string(out), tree_.tasksDir("enu"));
    // Mapping builds a path and does not ask for the file: this test creates no topic cmd.
    ASSERT_EQ(taskid_.Map_To_Tdes_File("cmd", "enu", out, 1), 0);
    EXPECT_EQ(std::string(out), tree_.topicRecord("enu", "cmd"));
}

TEST_F(TaskidTest, SimpleQueries)
{
    tree_.task("enu", "cmd",
               "Info:\n\tLanguage = enu\n\tDescription = Commands\n\tPreferred = dict\n"
               "Files:\n\tAcoustic-ID = a16\n");
    tree_.task("enu", "bare", "Info:\n\tDisplay = false\n");
    tree_.task("enu", "hidden", "Info:\n\tDisplay = False\n");
    using Query = int (Taskid::*)(const char*, const char*, char*&);
    struct Case {
        Query query;
        const char* routine;
        const char* value;
    };
    const Case cases[] = {
        {&Taskid::Query_Language, "Taskid::Query_Language", "enu"},
        {&Taskid::Query_Description, "Taskid::Query_Description", "Commands"},
        {&Taskid::Query_Preferred, "Taskid::Query_Preferred", "dict"},
        {&Taskid::Query_AcousticID, "Taskid::Query_AcousticID", "a16"},
    };
    for (const Case& c : cases) {
        char* out = nullptr;
        EXPECT_EQ((taskid_.*c.query)("cmd", tasks_.c_str(), out), 0) << c.routine;
        EXPECT_STREQ(out, c.value);
        // A record that lacks the key still counts as success and gives an empty string, so 0 does
        // not promise a value.
        EXPECT_EQ((taskid_.*c.query)("bare", tasks_.c_str(), out), 0) << c.routine;
        EXPECT_STREQ(out, "");
        // A missing record leaves the out argument as it was.
        capture();
        char* kept = out;
        EXPECT_EQ((taskid_.*c.query)("missing", tasks_.c_str(), out), -1) << c.routine;
        EXPECT_EQ(out, kept);
        EXPECT_EQ(openFailures(),
                  std::vector<std::string>{std::string(c.routine) + " " + tasks_ + "/missing.tid"});
    }
    EXPECT_EQ(taskid_.Displayable("cmd", tasks_.c_str()), 1);
    // The word is compared with its case: False hides a task, false does not. A missing task
    // answers 0 like a hidden one, so the two cannot be told apart by this call.
    EXPECT_EQ(taskid_.Displayable("bare", tasks_.c_str()), 1);
    EXPECT_EQ(taskid_.Displayable("hidden", tasks_.c_str()), 0);
    EXPECT_EQ(taskid_.Displayable("missing", tasks_.c_str()), 0);
}

TEST_F(TaskidTest, AlphabetOfTheTaskOrItsAcousticIdRecord)
{
    tree_.file("ro/langs/enu/common/empty.trn", "");
    tree_.file("ro/langs/enu/common/climb.trn", "#../models/a8\n");
    struct Case {
        const char* id;
        const char* text;
        int result;
        const char* alphabet;
    };
    // The alphabet of the acoustic-id record comes before the task's own: aid_abc beats task_abc
    // in the row "aid". The result tells whether an acoustic id was named, not whether its record
    // served: "noaid", "climb" and "aidclimb" give 0 and fall back to the task's alphabet, while
    // "neither", "empty" and "absent" have no id to follow and give -1.
    const Case cases[] = {
        // The acoustic-id record has no alphabet: the task's own.
        {"own", "Info:\n\tAlphabet = task_abc\nFiles:\n\tAcoustic-ID = a16\n", 0, "task_abc"},
        {"aid", "Info:\n\tAlphabet = task_abc\nFiles:\n\tAcoustic-ID = a8\n", 0, "aid_abc"},
        {"noaid", "Info:\n\tAlphabet = task_abc\nFiles:\n\tAcoustic-ID = gone\n", 0, "task_abc"},
        {"neither", "Info:\n\tAlphabet = task_abc\n", -1, "task_abc"},
        {"trans", "Files:\n\tTranslations = ../common/enu.trn\n", 0, "aid_abc"},
        {"empty", "Info:\n\tAlphabet = e\nFiles:\n\tTranslations = ../common/empty.trn\n", -1, "e"},
        {"absent", "Info:\n\tAlphabet = e\nFiles:\n\tTranslations = ../common/none.trn\n", -1, "e"},
        // Files beyond the language directory and ids that climb are
        // refused.
        {"beyond", "Info:\n\tAlphabet = e\nFiles:\n\tTranslations = ../../enu/common/enu.trn\n", -1,
         "e"},
        {"absolute", "Info:\n\tAlphabet = e\nFiles:\n\tTranslations = /etc/hostname\n", -1, "e"},
        {"climb", "Info:\n\tAlphabet = e\nFiles:\n\tTranslations = ../common/climb.trn\n", 0, "e"},
        {"aidclimb", "Info:\n\tAlphabet = e\nFiles:\n\tAcoustic-ID = ../models/a8\n", 0, "e"},
    };
    for (const Case& c : cases) {
        tree_.task("enu", c.id, c.text);
        char* out = nullptr;
        EXPECT_EQ(taskid_.Query_Alphabet(c.id, tasks_.c_str(), out), c.result) << c.id;
        // The alphabet is checked on -1 too, since the task's own one is still handed out then. A
        // missing task, below, gives an empty string, where the simple queries leave the argument
        // alone.
        EXPECT_STREQ(out, c.alphabet) << c.id;
    }
    char* out = nullptr;
    EXPECT_EQ(taskid_.Query_Alphabet("missing", tasks_.c_str(), out), -1);
    EXPECT_STREQ(out, "");
}

TEST_F(TaskidTest, ListOfTasks)
{
    tree_.task("enu", "cmd",
               "Info:\n\tLanguage = enu\n\tDescription = Commands\n\tAlphabet = abc\n"
               "Files:\n\tAcoustic-ID = a16\n");
    tree_.task("enu", "dict",
               "Info:\n\tLanguage = enu\nAttributes:\n\tDictation = TRUE\n"
               "Files:\n\tAcoustic-ID = a8\n");
    tree_.task("enu", "hidden", "Info:\n\tDisplay = False\n");
    tree_.task("fra", "fcmd", "Info:\n\tLanguage = fra\n");
    tree_.file("ro/langs/enu/tasks/notes.txt", "not a task");

    StrLst tasks, languages, descriptions, alphabets;
    for (StrLst* list : {&tasks, &languages, &descriptions, &alphabets})
        ASSERT_EQ(list->Initialize(1, 8), 0);
    ShortLst rates;
    ASSERT_EQ(rates.Initialize(1), 0);
    growable_array<unsigned int> attributes;
    int count = -1;
    ASSERT_EQ(taskid_.List("enu", tasks, languages, descriptions, alphabets, &rates, attributes,
                           count, 0),
              0);
    EXPECT_EQ(count, -1);  // not written for tasks
    ASSERT_EQ(tasks.Size(), 2);
    ASSERT_EQ(attributes.count, 2);
    ASSERT_EQ(rates.Size(), 2);
    // The lists run in parallel: index i is the same task in each of them. The rows go into a set
    // because the test does not rely on the order of the listing.
    std::set<std::string> rows;
    for (int i = 0; i < tasks.Size(); ++i)
        rows.insert(std::string(tasks.Member(i)) + "|" + languages.Member(i) + "|" +
                    descriptions.Member(i) + "|" + alphabets.Member(i) + "|" +
                    std::to_string(rates.Member(i)) + "|" + std::to_string(attributes.items[i]));
    // cmd gets 16000 from a16 and bit 1 from its first letter. dict has no alphabet or description
    // of its own, so a8 supplies aid_abc along with 8000, and the description becomes "?". The
    // task hidden is left out for Display = False, and notes.txt is not a .tid record.
    EXPECT_EQ(rows,
              (std::set<std::string>{"cmd|enu|Commands|abc|16000|1", "dict|enu|?|aid_abc|8000|4"}));

    // All languages, without rates.
    ASSERT_EQ(
        taskid_.List("", tasks, languages, descriptions, alphabets, nullptr, attributes, count, 0),
        0);
    // The two enu tasks and fcmd make 3; had the lists not been emptied first there would be 5.
    // rates was not passed and keeps its 2 entries.
    EXPECT_EQ(tasks.Size(), 3);
    EXPECT_EQ(rates.Size(), 2);

    // An attribute array that reads a caller's table in place cannot take
    // a task's bits: the listing fails without writing into the table.
    unsigned int table[1] = {0xdead};
    growable_array<unsigned int> borrowed;
    borrowed.adopt(table, 1);
    capture();
    EXPECT_EQ(
        taskid_.List("enu", tasks, languages, descriptions, alphabets, nullptr, borrowed, count, 0),
        61);
    EXPECT_EQ(table[0], 0xdeadu);
    EXPECT_EQ(borrowed.count, 1);
    EXPECT_EQ(capture().numbers(), std::vector<int>{1});
}

TEST_F(TaskidTest, TopicsPreferredForTheTaskComeFirst)
{
    tree_.task("enu", "cmd", "Info:\n\tLanguage = enu\n");
    tree_.topic("enu", "tp1", "Info:\n\tPreferred = cmd\n\tDescription = one\n");
    tree_.topic("enu", "tp2", "Info:\n\tPreferred = dict\n");
    tree_.topic("enu", "tp3", "Info:\n\tPreferred = cmd\n");
    tree_.topic("enu", "tp4", "Info:\n\tPreferred = cmd\n\tDisplay = False\n");
    tree_.topic("enu", "tp5", "Info:\n\tLanguage = enu\n");
    tree_.topic("fra", "ftp", "Info:\n\tPreferred = cmd\n");

    StrLst tasks, languages, descriptions, alphabets;
    for (StrLst* list : {&tasks, &languages, &descriptions, &alphabets})
        ASSERT_EQ(list->Initialize(1, 8), 0);
    growable_array<unsigned int> attributes;
    int count = -1;
    // For topics the first argument is a task id, where for tasks it is a language. cmd is found
    // in enu, so ftp in fra is not listed though it prefers cmd.
    ASSERT_EQ(taskid_.List("cmd", tasks, languages, descriptions, alphabets, nullptr, attributes,
                           count, 1),
              0);
    // count is the length of the leading part of the list: tp1 and tp3 prefer cmd. tp2 and tp5
    // follow, one with another preference and one with none; tp4 is not displayed. The checks use
    // sets because order within either part is left open.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(tasks.Size(), 4);
    EXPECT_EQ(attributes.count, 0);
    EXPECT_EQ((std::set<std::string>{tasks.Member(0), tasks.Member(1)}),
              (std::set<std::string>{"tp1", "tp3"}));
    EXPECT_EQ((std::set<std::string>{tasks.Member(2), tasks.Member(3)}),
              (std::set<std::string>{"tp2", "tp5"}));
    for (int i = 0; i < 4; ++i) {
        const std::string id = tasks.Member(i);
        EXPECT_STREQ(descriptions.Member(i), id == "tp1" ? "one" : "?") << id;
        EXPECT_STREQ(languages.Member(i), id == "tp5" ? "enu" : "?") << id;
    }

    capture();
    EXPECT_EQ(taskid_.List("nosuch", tasks, languages, descriptions, alphabets, nullptr, attributes,
                           count, 1),
              62);
    Captured got = capture();
    EXPECT_EQ(got.numbers(), std::vector<int>{4});
    EXPECT_TRUE(got.has_line("When listing topics unable to open task file:"));
}

// A task name comes from a client: a control byte in it is written as an
// escape, so that it cannot end the record it is traced in.
TEST_F(TaskidTest, TaskNamesWithControlBytesStayInTheirRecord)
{
    StrLst tasks, languages, descriptions, alphabets;
    for (StrLst* list : {&tasks, &languages, &descriptions, &alphabets})
        ASSERT_EQ(list->Initialize(1, 8), 0);
    growable_array<unsigned int> attributes;
    int count = -1;
    int16_t rate = -3;
    // The newline is expected as a backslash and the octal digits 012, so the text after it stays
    // on the line of the real message.
    expectTracedEscaped(
        [&] { EXPECT_EQ(taskid_.Query_SampleRate("miss\nFORGED task", tasks_.c_str(), rate), -1); },
        "Unable to open taskid " + tasks_ + "/miss\\012FORGED task.tid");
    expectTracedEscaped(
        [&] {
            EXPECT_EQ(taskid_.List("no\nFORGED task", tasks, languages, descriptions, alphabets,
                                   nullptr, attributes, count, 1),
                      62);
        },
        "unable to open task file: no\\012FORGED task");
}

TEST_F(TaskidTest, ListOfListsThatCannotGrow)
{
    tree_.task("enu", "cmd", "Info:\n\tLanguage = enu\n");
    StrLst tasks, languages, descriptions, alphabets;  // alphabets never initialised
    for (StrLst* list : {&tasks, &languages, &descriptions})
        ASSERT_EQ(list->Initialize(1, 8), 0);
    growable_array<unsigned int> attributes;
    int count = 0;
    capture();
    // Growing the uninitialised list fails and ends the listing with 61, the result also given for
    // an attribute array that cannot grow.
    EXPECT_EQ(taskid_.List("enu", tasks, languages, descriptions, alphabets, nullptr, attributes,
                           count, 0),
              61);
    Captured got = capture();
    ASSERT_EQ(got.numbers(), std::vector<int>{1});
    EXPECT_EQ(got.messages[0].args[2].text, "alphabet_list");
    EXPECT_TRUE(got.has_line("Unable to grow alphabet list"));
}

TEST_F(TaskidTest, IdsThatWouldLeaveTheirDirectoryAreRefused)
{
    // Both decoys can be reached by path: ../x from enu/tasks is enu/x.tid, and ../tasks/x from
    // fra/tasks is fra/tasks/x.tid. For these ids the refusal thus comes from the id itself and
    // not from a missing file.
    tree_.task("fra", "x", "Info:\n\tLanguage = decoy\n");
    tree_.file("ro/langs/enu/x.tid", "Info:\n\tLanguage = decoy\n");
    for (const char* id :
         {"", ".", "..", "../tasks/x", "../x", "a\\b", static_cast<const char*>(nullptr)}) {
        const std::string shown = id ? id : "null";
        char* out = nullptr;
        EXPECT_EQ(taskid_.Exists(id, "", out, 0), 0) << shown;
        // Exists may have set the pointer to an empty string; it goes back to null so that the
        // checks below prove the refused calls leave it alone.
        out = nullptr;
        EXPECT_EQ(taskid_.Query_Language(id, tasks_.c_str(), out), -1) << shown;
        EXPECT_EQ(out, nullptr);
        unsigned int bits = 5;
        EXPECT_EQ(taskid_.Query_Attributes(id, tasks_.c_str(), bits), -1) << shown;
        int16_t rate = 1;
        EXPECT_EQ(taskid_.Query_SampleRate(id, tasks_.c_str(), rate), -1) << shown;
        EXPECT_EQ(taskid_.Displayable(id, tasks_.c_str()), 0) << shown;
        EXPECT_EQ(taskid_.Map_To_Tdes_File(id, "enu", out, 0), -1) << shown;
        EXPECT_EQ(out, nullptr);
        // Here the id stands as the language name. An empty one is refused, although to Exists an
        // empty language means a search through the languages.
        EXPECT_EQ(taskid_.Map_To_Directory(id, out, 0), -1) << shown;
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
