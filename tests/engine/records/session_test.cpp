// Sessions: their initial state, the string pool across definitions, the
// saved-utterance list, the names of the session's files, and the speed
// setting and topic list a session keeps.
#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../log_fixture.h"
#include "nlsfunc.h"
#include "sysvars.h"
#include "test_util.h"
#include "wsi.h"

namespace {

TEST(SessionTest, NewSessionsTakeTheDefaults)
{
    // globalLogId is set just while the session is built and emptied straight after. The id read
    // back below must therefore be a copy the constructor took, not a view of the global buffer.
    std::snprintf(globalLogId, sizeof(globalLogId), "[pid=0x7]");
    Session s;
    globalLogId[0] = '\0';
    EXPECT_STREQ(s.getLogId(), "[pid=0x7]");
    EXPECT_EQ(s.get_codepage(), 1252u);
    // The first limit, 256, is larger than a byte can hold, so no byte value reaches it until
    // setDBCS_Limits gives the session other ranges.
    const int* limits = s.getDBCS_Limits();
    EXPECT_EQ(std::vector<int>(limits, limits + 4), (std::vector<int>{256, 0, 0, 0}));
    // Only A to Z are folded in the default table: 'Q' gives 'q', while a byte such as 0xC0 maps
    // to itself even though the code page is 1252.
    for (int c = 0; c < 256; ++c) {
        int lowered = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        ASSERT_EQ(s.getvt_tolower_()[c], lowered) << c;
    }
    EXPECT_EQ(s.decoder_closed, 1);
    EXPECT_EQ(s.audio_closed, 1);
    EXPECT_EQ(s.attention_vocab, -1);
    EXPECT_EQ(s.attention_optional, 1);
    EXPECT_EQ(s.missing_words_fatal, -1);
    EXPECT_EQ(s.session_dir_number, -1);
    EXPECT_EQ(s.userid, nullptr);
    EXPECT_EQ(s.language, nullptr);
    EXPECT_EQ(s.utterances.items, nullptr);
    // A new session already owns one chunk of 1000 bytes, so short definitions need no further
    // allocation. The pool tests below count from this starting point.
    EXPECT_EQ(s.poolChunks(), 1);
    EXPECT_EQ(s.poolChunkSize(0), 1000u);

    // The accessors without a session act on the defaults new sessions copy.
    EXPECT_EQ(Session::get_codepage(nullptr), 1252u);
    EXPECT_EQ(Session::getvt_tolower_(nullptr), Session::vt_tolower_C);
    // The setter returns the table that was in force before the call, which lets a caller put it
    // back later.
    EXPECT_EQ(Session::setvt_tolower_(&s, vt_tolower_1252), Session::vt_tolower_C);
    EXPECT_EQ(s.getvt_tolower_(), vt_tolower_1252);
    s.setDBCS_Limits(0x81, 0x9f, 0xe0, 0xfc);
    EXPECT_EQ(s.getDBCS_Limits()[3], 0xfc);
    // The session's limits were changed just above, yet the call without a session still sees 256:
    // a session changes its own copy and leaves the shared defaults alone.
    EXPECT_EQ(Session::getDBCS_Limits(nullptr)[0], 256);
}

TEST(SessionTest, DefineSessionStoresTheTextsInThePool)
{
    Session s;
    // These two are stored before the definition on purpose. Define_Session starts the pool again,
    // so pointers into it that the call does not set itself must come back null, as checked at the
    // end of this block.
    s.client_language = s.Store_String("De_DE");
    s.cep_dir = s.Store_String("/e/cep");
    s.Define_Session(1, "enu", "u1", "enr01", nullptr, "t1 t2", "abc", "/u/u1", "/t", "/u/u1/3",
                     "pcm;aud.so");
    EXPECT_EQ(s.enrollment_mode, 1);
    EXPECT_STREQ(s.language, "enu");
    EXPECT_STREQ(s.userid, "u1");
    EXPECT_STREQ(s.enrollid, "enr01");
    // The pointers are compared, not the texts: the prefix is an alias of the enrollment id and
    // takes no pool space of its own.
    EXPECT_EQ(s.file_prefix, s.enrollid);  // the same stored string
    EXPECT_EQ(s.taskid, nullptr);
    EXPECT_STREQ(s.topics, "t1 t2");
    // The language and the alphabet are joined without a separator, "enu" + "abc". When no
    // alphabet is passed the field stays null, as the redefinition below shows.
    EXPECT_STREQ(s.language_alphabet, "enuabc");
    EXPECT_STREQ(s.session_dir, "/u/u1/3");
    EXPECT_STREQ(s.audio, "pcm;aud.so");
    // What was stored after the last definition is given up.
    EXPECT_EQ(s.client_language, nullptr);
    EXPECT_EQ(s.cep_dir, nullptr);

    // A redefinition starts the first chunk again: no allocation, and the
    // earlier strings are overwritten.
    char* language = s.language;
    // A null language is stored as an empty string, while the other null texts stay null. Code
    // that reads language after a definition can rely on a pointer; code that reads the other
    // texts must test for null.
    s.Define_Session(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    EXPECT_EQ(s.language, language);
    EXPECT_STREQ(s.language, "");
    EXPECT_EQ(s.enrollid, nullptr);
    EXPECT_EQ(s.file_prefix, nullptr);
    EXPECT_EQ(s.language_alphabet, nullptr);

    // Texts of the session's own pool may be handed back in.
    s.Define_Session(0, "enu", "u1", "e1", "t1", nullptr, nullptr, "/u", nullptr, nullptr, nullptr);
    // Each text moves one place along: the old user id becomes the language, the old language the
    // task id. The pool restarts in the same chunk, so writing "u1" where "enu" stood would
    // destroy the task id before it was read unless the arguments are saved first.
    s.Define_Session(0, s.userid, s.enrollid, s.taskid, s.language, s.user_dir, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    EXPECT_STREQ(s.language, "u1");
    EXPECT_STREQ(s.userid, "e1");
    EXPECT_STREQ(s.enrollid, "t1");
    EXPECT_STREQ(s.taskid, "enu");
    EXPECT_STREQ(s.topics, "/u");
}

// The client's language is set by every client that joins a session: each
// one replaces the last, and none adds to the pool.
TEST(SessionTest, ClientLanguageReplacesTheLastOutsideThePool)
{
    Session s;
    s.Define_Session(0, "enu", "u1", "e1", "t1", nullptr, nullptr, "/u", nullptr, nullptr, nullptr);
    // At 5000 characters the name cannot fit the first chunk of 1000 bytes, so a single copy made
    // in the pool would show up as a second chunk.
    const std::string long_name(5000, 'x');
    for (int i = 0; i < 100; ++i)
        s.Set_Client_Language(i % 2 ? "De_DE" : long_name.c_str());
    // The last pass has i = 99, which is odd, so the short name is the one left.
    EXPECT_STREQ(s.client_language, "De_DE");
    EXPECT_EQ(s.poolChunks(), 1);
    EXPECT_STREQ(s.userid, "u1");
    // Null is kept as an empty string here, unlike after a definition, where the field itself is
    // null.
    s.Set_Client_Language(nullptr);
    EXPECT_STREQ(s.client_language, "");
    // A definition forgets it, as it does what the pool held.
    s.Set_Client_Language("fr");
    s.Define_Session(0, "enu", "u1", "e1", "t1", nullptr, nullptr, "/u", nullptr, nullptr, nullptr);
    EXPECT_EQ(s.client_language, nullptr);
}

TEST(SessionTest, PoolChainsChunksAndReleasesThemEvery256thDefinition)
{
    Session s;
    // One character more than the size of the first chunk, so this text has to go into a chained
    // chunk.
    std::string big(1001, 'b');
    s.Define_Session(0, "enu", big.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    // An entry of 2 + 1001 + 1 bytes, rounded to 1004, chains 16 x 1004 +
    // 700 bytes.
    ASSERT_EQ(s.poolChunks(), 2);
    EXPECT_EQ(s.poolChunkSize(1), 16u * 1004 + 700);
    EXPECT_EQ(s.userid, big);

    // Strings handed out stay put while more are stored.
    char* user = s.userid;
    // A chained chunk of 16764 bytes takes 16 entries of 1004 bytes and has 700 left over. The 41
    // entries stored by now therefore need more than one, and they must be added as new chunks:
    // moving an old one would break the pointers already handed out.
    for (int i = 0; i < 40; ++i)
        s.Store_String(big.c_str());
    EXPECT_EQ(s.userid, user);
    EXPECT_EQ(std::string(user), big);
    EXPECT_GT(s.poolChunks(), 2);

    // Chained chunks are kept across definitions 2 to 255 and all released
    // at the 256th; a chunk too small is skipped for the next one.
    int chunks = s.poolChunks();
    // The definition at the top of the test was number 1, so this loop ends with number 255, the
    // last before the release. The chunk count must not move, since the same text finds room in
    // the chunks already chained.
    for (int n = 2; n <= 255; ++n)
        s.Define_Session(0, "enu", big.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
    EXPECT_EQ(s.poolChunks(), chunks);
    EXPECT_EQ(s.define_count, 255);
    // Number 256 sets the counter back to 0 and frees the chained chunks. The short name then fits
    // the first chunk, which is kept.
    s.Define_Session(0, "enu", "u", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    EXPECT_EQ(s.define_count, 0);
    EXPECT_EQ(s.poolChunks(), 1);
    EXPECT_STREQ(s.userid, "u");

    // Strings of any length.
    std::string huge(100000, 'h');
    EXPECT_EQ(std::string(s.Store_String(huge.c_str())), huge);
    EXPECT_EQ(s.Store_String(nullptr), nullptr);
}

TEST(SessionTest, UtteranceList)
{
    Session s;
    // Defining a number twice keeps one entry.
    s.Define_Utterance(7);
    s.Define_Utterance(7);
    EXPECT_EQ(s.utterances.count, 1);
    EXPECT_EQ(s.utterances.capacity, 50);
    // The loop runs on the count, not on n: with 7 already stored it adds the 49 numbers 100 to
    // 148 and stops with the list exactly full.
    for (int n = 100; s.utterances.count < 50; ++n)
        s.Define_Utterance(n);
    EXPECT_EQ(s.utterances.capacity, 50);
    // Growth happens when an entry finds no room, not when the last place is filled: the 51st
    // number takes the capacity from 50 to 157.
    s.Define_Utterance(1000);
    EXPECT_EQ(s.utterances.count, 51);
    EXPECT_EQ(s.utterances.capacity, 51 + 6 + 100);

    // A reset empties the list but keeps its memory, so the capacity is still 157.
    s.ResetUtterances();
    EXPECT_EQ(s.utterances.capacity, 157);
    // A search starts with a negative cursor. On an empty list it returns -1 and leaves the cursor
    // at 0, which equals the count.
    int cursor = -1;
    EXPECT_EQ(s.Find_NextUtterance(cursor), -1);
    EXPECT_EQ(cursor, 0);
    s.DiscardThisUtterance(5);  // nothing to discard

    for (int n : {3, 5, 8})
        s.Define_Utterance(n);
    // Discarding 5 leaves its slot in place: the walk below goes from cursor 0 to cursor 2, so 8
    // has not moved up. Discarding 9, which is not in the list, changes nothing.
    s.DiscardThisUtterance(5);
    s.DiscardThisUtterance(9);
    struct Step {
        int number;
        int cursor;
    };
    cursor = -1;
    // The end is reported as -1 with the cursor at 3, one past the last slot, and asking again
    // gives the same answer.
    for (Step step : {Step{3, 0}, Step{8, 2}, Step{-1, 3}, Step{-1, 3}}) {
        EXPECT_EQ(s.Find_NextUtterance(cursor), step.number);
        EXPECT_EQ(cursor, step.cursor);
    }
    // Values below -1 also start from the first entry.
    cursor = -5;
    EXPECT_EQ(s.Find_NextUtterance(cursor), 3);
}

TEST(SessionTest, SetLogIdStoresClientTextsLiterally)
{
    Session s;
    // The client's text contains conversion specifiers. They must come out unchanged, which holds
    // as long as the text is passed as an argument and the finished id is not used as a format
    // again.
    s.setLogId("[sid=%s]%s[turn=%d][pid=0x%x]", "%n%s%s", "1~a~2", 4, 0xbeef);
    EXPECT_STREQ(s.getLogId(), "[sid=%n%s%s]1~a~2[turn=4][pid=0xbeef]");
}

TEST(SessionTest, GlobalSessionIsTheCurrentSession)
{
    SessionLog* saved = sessionState;
    Session s;
    sessionState = &s;
    EXPECT_EQ(getGlobalSession(), &s);
    // A plain SessionLog can be current without being a Session. The lookup has to tell the two
    // apart and answer null, as it does when nothing is current.
    SessionLog bare;
    sessionState = &bare;
    EXPECT_EQ(getGlobalSession(), nullptr);
    sessionState = nullptr;
    EXPECT_EQ(getGlobalSession(), nullptr);
    // The pointer is process-wide and has been aimed at locals of this test, so it must be
    // restored before they go out of scope.
    sessionState = saved;
}

// Fixture for the file name tests. It sets the log folder to "/log" and saves the current call id,
// which the tests point at their own local arrays; TearDown must put it back so that no dangling
// pointer outlives a test.
class SessionNamingTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        saved_call_ = wsi_current.call_id;
        sysvset(SPCH_LOG, "/log");
    }
    void TearDown() override
    {
        wsi_current.call_id = saved_call_;
        sysvend();
        EngineLogTest::TearDown();
    }
    // Raises one log type by its index in StaticLogTypes. The level is applied through the type's
    // mask, so types with the same bits are raised together.
    static void setLevel(int type, int level)
    {
        Corvane::Logger.Set_Log_Level(Logfile::StaticLogTypes[type].mask, level);
    }
    char* saved_call_ = nullptr;
};

TEST_F(SessionNamingTest, RecognitionNames)
{
    std::string longDir(600, 'd');
    char c7[] = "c7";
    char empty[] = "";
    char climbing[] = "../c7";
    struct Case {
        int type;  // log type raised, or -1
        int level;
        char* call;
        const char* dir;
        const char* sessionDir;
        const char* expected;  // null: refused
    };
    // With logging low the name is the session folder, the number and the type. AUD or LAT at
    // level 2, or TRN at level 1, switches to the log folder, or to the folder passed in, and to
    // the form call id, number, "ep", type. An empty or null call id is dropped together with its
    // dot: "/log/12.ep.pcm".
    const Case cases[] = {
        {-1, 0, c7, nullptr, "/r/u/3", "/r/u/3/12.pcm"},
        {LOG_AUD, 1, c7, nullptr, "/r/u/3", "/r/u/3/12.pcm"},
        {LOG_AUD, 2, c7, nullptr, "/r/u/3", "/log/c7.12.ep.pcm"},
        {LOG_AUD, 2, empty, nullptr, "/r/u/3", "/log/12.ep.pcm"},
        {LOG_AUD, 2, nullptr, nullptr, "/r/u/3", "/log/12.ep.pcm"},
        {LOG_AUD, 2, c7, "/d", "/r/u/3", "/d/c7.12.ep.pcm"},
        {LOG_TRN, 1, c7, nullptr, "/r/u/3", "/log/c7.12.ep.pcm"},
        // RECO shares the bits of LAT.
        {LOG_LAT, 2, c7, nullptr, "/r/u/3", "/log/c7.12.ep.pcm"},
        {LOG_LAT, 1, c7, nullptr, "/r/u/3", "/r/u/3/12.pcm"},
        // A call id is a client's text: it never leads out of the folder.
        {LOG_AUD, 2, climbing, nullptr, "/r/u/3", nullptr},
        {-1, 0, c7, nullptr, nullptr, nullptr},
        {-1, 0, c7, nullptr, "", nullptr},
        {-1, 0, c7, nullptr, longDir.c_str(), nullptr},
        {LOG_AUD, 2, c7, longDir.c_str(), "/r/u/3", nullptr},
    };
    for (const Case& c : cases) {
        // Levels persist between cases, so they are cleared before the one under test is raised.
        Corvane::Logger.level = 0;
        if (c.type >= 0) setLevel(c.type, c.level);
        wsi_current.call_id = c.call;
        Session s;
        s.Define_Session(0, "enu", "u", "e", "t", nullptr, nullptr, "/u", nullptr, c.sessionDir,
                         nullptr);
        // The buffer is filled with non-zero bytes so that a name lacking its own terminator would
        // fail the comparison.
        std::memset(s.name_buffer, 'x', sizeof(s.name_buffer));
        char* name = s.Recognition("pcm", 12, c.dir);
        if (c.expected) {
            // The result points into the session itself, so a later call that builds a name there
            // overwrites it; a caller that needs it longer has to copy it.
            EXPECT_EQ(name, s.name_buffer);
            EXPECT_STREQ(name, c.expected) << c.type << " " << c.level;
        } else {
            EXPECT_EQ(name, nullptr) << c.type << " " << c.level;
            EXPECT_EQ(s.speaker_count, 0);
        }
    }
}

TEST_F(SessionNamingTest, EnrollmentNames)
{
    Corvane::Logger.level = 0;
    struct Case {
        const char* type;
        const char* enrollid;
        const char* expected;
    };
    // The cep, tag and bsf names pad the number to three digits, 4 giving "004", while fes and alt
    // use it bare. An id shorter than the three characters dropped, such as "ab", leaves an empty
    // stem: "/s/.004". Types are matched by exact case, and an unknown type, a missing id or one
    // with a path in it gives null.
    const Case cases[] = {
        {"cep", "enr01", "/e/cep/enr01.004"},
        {"tag", "enr01", "/e/tag/enr01.004"},
        {"bsf", "enr01", "/e/bsf/enr01.004"},
        {"tmp", "enr01", "/e/cep/enr01.tmp"},
        // The audio names drop the first three characters of the id.
        {"pcm", "enr01", "/s/01.004"},
        {"wav", "ab", "/s/.004"},
        {"fes", "enr01", "/s/4.fes"},
        {"alt", "enr01", "/s/4.alt"},
        {"xyz", "enr01", nullptr},
        {"CEP", "enr01", nullptr},
        {"cep", "../x", nullptr},
        {"cep", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Session s;
        s.Define_Session(1, "enu", "u", c.enrollid, "t", nullptr, nullptr, "/u", nullptr, "/s",
                         nullptr);
        // The directories must be stored after Define_Session, because a definition clears them.
        s.cep_dir = s.Store_String("/e/cep");
        s.tag_dir = s.Store_String("/e/tag");
        s.bsf_dir = s.Store_String("/e/bsf");
        char* name = s.Enrollment(c.type, 4);
        if (c.expected)
            EXPECT_STREQ(name, c.expected) << c.type;
        else
            EXPECT_EQ(name, nullptr) << c.type;
    }
    // A directory that was never set gives no name.
    Session s;
    s.Define_Session(1, "enu", "u", "enr01", "t", nullptr, nullptr, "/u", nullptr, "/s", nullptr);
    EXPECT_EQ(s.Enrollment("cep", 4), nullptr);
    EXPECT_EQ(s.Enrollment("tmp", 4), nullptr);
}

TEST_F(SessionNamingTest, FindOpensTheUsersFiles)
{
    // The two files show which base name a type takes: "adp" goes with the language, "eid" with
    // the enrollment id.
    kado_test::write_file(dir_.file("enu.adp"), "pool");
    kado_test::write_file(dir_.file("enr01.eid"), "enrollment");
    Session s;
    s.Define_Session(0, "enu", "u", "enr01", "t", nullptr, nullptr, dir_.path().c_str(), nullptr,
                     nullptr, nullptr);
    capture();

    // Without a descriptor only the name.
    char* name = s.Find("adp", "Phonetic-Baseforms", nullptr, nullptr);
    EXPECT_EQ(std::string(name), dir_.file("enu.adp"));
    EXPECT_TRUE(capture().has_line("    Phonetic-Baseforms       " + dir_.file("enu.adp")));

    // The preset -2 is neither a descriptor nor the failure value -1, so each result below shows
    // that Find wrote it. The size is 10, the length of "enrollment", and the descriptor belongs
    // to the caller, who closes it.
    int fd = -2;
    int size = -2;
    name = s.Find("eid", nullptr, &fd, &size);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), dir_.file("enr01.eid"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(size, 10);
    close(fd);

    fd = -2;
    EXPECT_EQ(s.Find("adw", "Pool", &fd, nullptr), nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(capture().has_line("                             *MISSING*"));

    // A file whose size no int holds is not handed out, and its descriptor
    // is closed again.
    ASSERT_EQ(truncate(dir_.file("enr01.eid").c_str(), (off_t)INT_MAX + 1), 0);  // sparse
    // open returns the lowest free descriptor. The number is noted here and taken again after the
    // refused Find: had that call kept its file open, the second number would be higher.
    int const before = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    close(before);
    fd = -2;
    size = -2;
    EXPECT_EQ(s.Find("eid", nullptr, &fd, &size), nullptr);
    EXPECT_EQ(fd, -1);
    int const after = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(after, before);
    close(after);

    // No user directory, or a base name holding a "/": no name.
    EXPECT_STREQ(s.Path("User-Dir"), dir_.path().c_str());
    // The enrollment id is valid here, so it is the missing user directory that makes the lookup
    // fail. The next definition supplies the directory and fails on the "/" in the language
    // instead.
    s.Define_Session(0, "../enu", "u", "enr01", "t", nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    EXPECT_EQ(s.Find("eid", nullptr, &fd, nullptr), nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(s.Path("User-Dir"), nullptr);
    s.Define_Session(0, "../enu", "u", "enr01", "t", nullptr, nullptr, dir_.path().c_str(), nullptr,
                     nullptr, nullptr);
    EXPECT_EQ(s.Find("adp", nullptr, nullptr, nullptr), nullptr);
}

// The user's folder and the enrollment's name come from a client: a control
// byte of either is written as an escape, so that it cannot end the record
// it is traced in.
TEST_F(SessionNamingTest, NamesWithControlBytesStayInTheirRecord)
{
    // A newline is byte 10, octal 012, so the trace shows it as a backslash followed by 012.
    const std::string folder = dir_.file("u\nFORGED folder");
    const std::string shown = dir_.file("u\\012FORGED folder");
    Session s;
    s.Define_Session(0, "enu", "u", "enr\nFORGED enrollment", "t", nullptr, nullptr, folder.c_str(),
                     nullptr, nullptr, nullptr);
    // Only the traced text is escaped. The caller still gets the raw name, which has to match the
    // folder on disk.
    expectTracedEscaped([&] { EXPECT_STREQ(s.Path("User-Dir"), folder.c_str()); },
                        "User-Dir                 " + shown);
    expectTracedEscaped([&] { EXPECT_NE(s.Find("eid", "Enrollment", nullptr, nullptr), nullptr); },
                        shown + "/enr\\012FORGED enrollment.eid");
}

TEST(ConnectionTest, StartsWithoutSessionOrRequest)
{
    Connection c;
    EXPECT_EQ(c.session, nullptr);
    EXPECT_EQ(c.previous_session, nullptr);
    EXPECT_STREQ(c.request_id, "");
    // A connection built outside a pile has id 0, a value the pile does not hand out and does not
    // find.
    EXPECT_EQ(c.id(), 0);
}

// The session's speed setting and topic list.

class KnobTest : public EngineLogTest {};

TEST_F(KnobTest, SettingsAndTheirTrace)
{
    Knob knob;
    EXPECT_EQ(knob.knob, 1);
    EXPECT_EQ(knob.dynamic, 1);
    capture();
    // The default is dynamic with a stored value of 1, so asking for 3 again must trace nothing.
    knob.setKnob(3);  // dynamic already: no change
    EXPECT_FALSE(capture().has_line("Optimization changed"));
    struct Case {
        int k;
        // The cases run in order on one Knob, and each depends on the value left by the one
        // before: the second 2 is silent because the first already set it. For -31 the trace shows
        // 31 - 1 = 30.
        const char* traced;  // null: nothing changes
    } cases[] = {
        {2, "Accurate"},
        {2, nullptr},
        {0, "Speed"},
        {1, "Balanced"},
        {-31, "Variable 30 (out of 100)"},
        {3, "Dynamic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        knob.setKnob(c.k);
        Captured added = capture();
        if (c.traced) {
            EXPECT_TRUE(added.has_line("Optimization changed to:"));
            EXPECT_TRUE(added.has_line(c.traced));
        } else {
            EXPECT_TRUE(added.lines.empty());
        }
        EXPECT_EQ(knob.dynamic, c.k == 3 ? 1 : 0);
        // Setting 3 is recorded in the dynamic flag, so the stored value is compared for the other
        // settings only.
        if (c.k != 3) {
            EXPECT_EQ(knob.knob, c.k);
        }
    }
}

TEST(TopicClassTest, StartsEmptyAndKeepsItsFirstChunk)
{
    TopicClass topics;
    EXPECT_EQ(topics.Count(), 0);
    EXPECT_EQ(topics.capacity, 15);
    EXPECT_EQ(topics.Chunks(), 1);
    for (int i = 0; i < 256; ++i)
        topics.Reset();
    // The reset counter returns to 0 at the 256th call, as the session's definition counter does,
    // and the first chunk survives it.
    EXPECT_EQ(topics.resets, 0);
    EXPECT_EQ(topics.Chunks(), 1);
}

}  // namespace
