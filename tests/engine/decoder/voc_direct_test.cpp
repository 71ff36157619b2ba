// The vocabulary requests of VOC_Direct, in-process over the scripted
// bridge.
#include "voc_direct.h"

#include <algorithm>

#include "../vocab_fixture.h"
#include "decoder_seams.h"
#include "session_pile.h"

namespace {
namespace voc_direct_test {

const int APP = 0x31;
const int WORDS = VOC_OPT_WORDS;
const int COMMAND = VOC_OPT_COMMAND;
const int REPLACE = VOC_OPT_REPLACE;
const int GLOBAL = VOC_OPT_GLOBAL;
const int SELECT = VOC_OPT_SELECT;

class VocDirectTest : public VocabTest {
protected:
    struct Result {
        int rc;
        int index;
        const char* data;
        short flags;
    };
    Result define(const char* name, int options, Words& words, const char* acoustic = "")
    {
        return define(name, options, words.data(), words.size(), acoustic);
    }
    Result define(const char* name, int options, const void* data, int length,
                  const char* acoustic = "")
    {
        const char* text = nullptr;
        int index = -7;
        int count = 0;
        _SM_VOCWORD* out = nullptr;
        short flags = 3;
        int rc = VOC_Dir.Define_Vocabulary(APP, name, data, length, options, acoustic, "pool",
                                           &text, &index, &count, &out, &flags);
        return {rc, index, text, flags};
    }
    static int flagsOf(const char* name)
    {
        DC_Vocab* vocab = Vocab_List.Find(name, APP, 0);
        return vocab ? vocab->vocab_flags : -1;
    }
};

TEST_F(VocDirectTest, OptionsChooseTheKind)
{
    struct Case {
        const char* what;
        int options;
        int rc;
        int flags;  // -1: no record
        const char* line;
    };
    const Case cases[] = {
        {"command", WORDS | COMMAND, 0, DC_VOCAB_COMMAND, nullptr},
        {"command without word records", COMMAND, 83, -1,
         ">>> SmDefineVocabEx invalid options 800000"},
        {"dictation", WORDS | VOC_OPT_DICTATION, 0, DC_VOCAB_DICTATION | DC_VOCAB_NOHALT, nullptr},
        {"viterbi", VOC_OPT_VITERBI, 0, DC_VOCAB_VITERBI, nullptr},
        {"grammar word array", WORDS | 0x100000, 0, DC_VOCAB_GRAMMAR, nullptr},
        {"global and no-halt", WORDS | COMMAND | GLOBAL | VOC_OPT_NOHALT, 0,
         DC_VOCAB_COMMAND | DC_VOCAB_GLOBAL | DC_VOCAB_NOHALT, nullptr},
        {"attention command, 0x100000 dropped", WORDS | COMMAND | 0x100000 | VOC_OPT_ATTENTION, 0,
         DC_VOCAB_COMMAND | DC_VOCAB_ATTENTION, nullptr},
        {"attention grammar", WORDS | 0x100000 | VOC_OPT_ATTENTION, 83, -1,
         ">>> SmDefineVocabEx invalid options 20130000"},
        {"no kind", 0, 83, -1, ">>> SmDefineVocabEx invalid options 0"},
        {"inline text becomes a phrase grammar", static_cast<int>(0x80000000u), 83, -1,
         ">>> DC_Vocab::DefineVocabulary failed, rc = 96"},
    };
    raise(LOG_ENG, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kado_test::reset_decoder_seams();
        session_->attention_vocab = -1;
        Words words{{1, "a"}, {0, "b"}};
        capture();
        Result result = define("v", c.options, words);
        EXPECT_EQ(result.rc, c.rc);
        EXPECT_EQ(flagsOf("v"), c.flags);
        EXPECT_EQ(result.index, c.rc == 0 ? 0 : -1);
        if (c.line) {
            EXPECT_TRUE(capture().has_line(c.line));
        }
    }
    // The attention vocabulary: its number in the session, bit 31 on every
    // word, the first word's bit 0 as the optional flag.
    kado_test::reset_decoder_seams();
    Words words{{1, "a"}, {0, "b"}};
    session_->attention_optional = 5;
    ASSERT_EQ(define("attn", WORDS | COMMAND | VOC_OPT_ATTENTION, words).rc, 0);
    EXPECT_EQ(session_->attention_vocab, 0);
    EXPECT_EQ(session_->attention_optional, 1);
    EXPECT_EQ(static_cast<unsigned>(words[0].flags), 0x80000001u);
    EXPECT_EQ(static_cast<unsigned>(words[1].flags), 0x80000000u);
}

TEST_F(VocDirectTest, ExistingNamesAndReplacement)
{
    Words words{"a", "b"};
    ASSERT_EQ(define("v", WORDS | COMMAND, words).rc, 0);
    ASSERT_EQ(Vocab_List.SetState("v", APP, 1), 0);
    capture();
    EXPECT_EQ(define("v", WORDS | COMMAND, words).rc, 83);
    Captured out = capture();
    EXPECT_EQ(out.numbers(), std::vector<int>{44});
    ASSERT_FALSE(out.messages.empty());
    EXPECT_EQ(out.messages[0].args[1].text, "VOC_Direct::Define_Vocabulary");

    // Replace and Global only: the Global flag and nothing else.
    DC_Vocab* old = Vocab_List.Find("v", APP, 0);
    EXPECT_EQ(define("v", REPLACE | GLOBAL, nullptr, 0).rc, 0);
    EXPECT_EQ(old->vocab_flags, DC_VOCAB_COMMAND | DC_VOCAB_GLOBAL);
    EXPECT_EQ(define("v", REPLACE, nullptr, 0).rc, 0);
    EXPECT_EQ(old->vocab_flags, DC_VOCAB_COMMAND);
    EXPECT_EQ(Vocab_List.vocab_count, 1);

    // A real replacement takes over the name and stays enabled.
    Result replaced = define("v", REPLACE | WORDS | VOC_OPT_DICTATION, words);
    EXPECT_EQ(replaced.rc, 0);
    EXPECT_EQ(Vocab_List.vocab_count, 1);
    DC_Vocab* now = Vocab_List.Find("v", APP, 0);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->vocab_number, replaced.index);
    EXPECT_EQ(now->vocab_flags, DC_VOCAB_DICTATION | DC_VOCAB_NOHALT);
    EXPECT_GT(now->enable_state, 0);

    // A permanent dictation vocabulary cannot be replaced.
    now->vocab_flags |= DC_VOCAB_PERMANENT;
    EXPECT_EQ(define("v", REPLACE | WORDS | COMMAND, words).rc, 83);
    EXPECT_EQ(Vocab_List.Find("v", APP, 0), now);
}

// A name in use is named in the operator's message with its control bytes
// escaped: a newline of the client's starts no record there.
TEST_F(VocDirectTest, ANameInUseIsNamedEscaped)
{
    Words words{"a"};
    ASSERT_EQ(define("v\nFORGED", WORDS | COMMAND, words).rc, 0);
    capture();
    EXPECT_EQ(define("v\nFORGED", WORDS | COMMAND, words).rc, 83);
    Captured out = capture();
    ASSERT_EQ(out.numbers(), std::vector<int>{44});
    EXPECT_EQ(out.messages[0].args[2].text, "v\\012FORGED");
}

TEST_F(VocDirectTest, SelectVocabularies)
{
    Words two{"open", "a", "b"};
    // Defined with the replace option, so that later definitions keep the
    // options.
    Result first = define("s", REPLACE | WORDS | SELECT, two);
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(flagsOf("s"), DC_VOCAB_SELECT | DC_VOCAB_GRAMMAR);
    Words one{"open"};  // the verb alone
    EXPECT_EQ(define("t", WORDS | SELECT, one).rc, 83);
    Words two_records{"open", "a"};
    EXPECT_EQ(define("u", WORDS | SELECT, two_records).rc, 0);
    VOC_Dir.Discard_Vocab(APP, "u");
    EXPECT_EQ(flagsOf("t"), -1);

    // Defined again in place; a refused re-definition leaves it as it was.
    DC_Vocab* vocab = Vocab_List.Find("s", APP, 0);
    Words other{"shut", "a", "b"};
    capture();
    EXPECT_EQ(define("s", REPLACE | WORDS | SELECT, other).rc, 83);
    EXPECT_EQ(messages(), std::vector<int>{91});
    EXPECT_EQ(Vocab_List.Find("s", APP, 0), vocab);
    Words more{"", "a", "b", "c"};
    EXPECT_EQ(define("s", REPLACE | WORDS | SELECT, more).rc, 83);  // the empty verb is another
    Words fewerOptions{"open", "a", "b"};
    EXPECT_EQ(define("s", REPLACE | WORDS | SELECT | GLOBAL, fewerOptions).rc, 83);
    Words same{"open", "c", "d"};
    Result again = define("s", REPLACE | WORDS | SELECT, same);
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.index, first.index);
    EXPECT_EQ(Vocab_List.vocab_count, 1);

    // An enrollment phrase of no words (inline text, select, word records).
    Words guard{{0xffff, "x"}};
    EXPECT_EQ(define("p", static_cast<int>(0x80000000u) | SELECT | WORDS, guard.data() + 1, 0).rc,
              83);
    EXPECT_EQ(guard[0].flags, 0xffff);
    EXPECT_EQ(flagsOf("p"), -1);
}

TEST_F(VocDirectTest, OnlyAFileNameGoesBackAsText)
{
    useBridge("define_grammar f 1 enu\n");
    std::string path = files_.file("f.pkg");
    kado_test::write_file(path, "PKG1");
    const int file = static_cast<int>(0x80200000u);
    Result named = define("f", file, path.c_str(), 0);
    EXPECT_EQ(named.rc, 0);
    EXPECT_EQ(named.data, path.c_str());
    EXPECT_EQ(named.flags, 4);  // a grammar file
    // With word records the data is no text.
    Words words{"a"};
    Result records = define("w", file | WORDS, words);
    EXPECT_EQ(records.rc, 0);
    EXPECT_EQ(records.data, nullptr);
    EXPECT_EQ(records.flags, 0);
}

TEST_F(VocDirectTest, FrontEndDataNeededForAnAcousticId)
{
    Words words{"a"};
    EXPECT_EQ(define("v", WORDS | COMMAND, words, "speaker").rc, 83);
    EXPECT_EQ(Vocab_List.vocab_count, 0);
}

TEST_F(VocDirectTest, GrammarFiles)
{
    useBridge("define_grammar g 1 enu\n");
    std::string path = files_.file("g.pkg");
    kado_test::write_file(path, "PKG1");
    const char* text = nullptr;
    int count = 0;
    _SM_VOCWORD* out = nullptr;
    short flags = 0;
    EXPECT_EQ(VOC_Dir.Define_Grammar(APP, "g", path.c_str(), 0, &text, &count, &out, &flags), 0);
    EXPECT_EQ(text, path.c_str());
    EXPECT_EQ(flagsOf("g"), DC_VOCAB_VITERBI);
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Define_Grammar g " + path + " 49 0"});
    capture();
    EXPECT_EQ(VOC_Dir.Define_Grammar(APP, "g", path.c_str(), 0, &text, &count, &out, &flags), 83);
    EXPECT_EQ(messages(), std::vector<int>{44});
    // The bridge refusing, a directory: the record goes again.
    EXPECT_EQ(VOC_Dir.Define_Grammar(APP, "h", path.c_str(), 0, &text, &count, &out, &flags), 83);
    EXPECT_EQ(
        VOC_Dir.Define_Grammar(APP, "d", files_.path().c_str(), 0, &text, &count, &out, &flags),
        83);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"DC_Vocab::DefineGrammar " + files_.path()});
    // A simple phrase: no path back, and a grammar file refuses it.
    EXPECT_EQ(VOC_Dir.Define_Grammar(APP, "ph", "hello there", static_cast<int>(0x80000000u), &text,
                                     &count, &out, &flags),
              83);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(Vocab_List.vocab_count, 1);
}

// A vocabulary is found, enabled, undefined and discarded by its name: one
// without a name could never be, and a grammar of no name would reach the
// engine, where no client's record guards it.  Every definition refuses it
// before anything is made.
TEST_F(VocDirectTest, DefinitionsWithoutANameAreRefused)
{
    useBridge();
    std::string path = files_.file("g.pkg");
    kado_test::write_file(path, "PKG1");
    Words words{"a"};
    for (const char* name : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? "empty name" : "no name");
        const char* text = nullptr;
        int index = -7;
        int count = 0;
        _SM_VOCWORD* out = nullptr;
        short flags = 0;
        EXPECT_EQ(VOC_Dir.Define_Vocabulary(APP, name, words.data(), words.size(), WORDS | COMMAND,
                                            "", "", &text, &index, &count, &out, &flags),
                  83);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(VOC_Dir.Define_Vocab(APP, name, words.size(), words.data(), &count, &out), 83);
        EXPECT_EQ(VOC_Dir.Define_Grammar(APP, name, path.c_str(), 0, &text, &count, &out, &flags),
                  83);
        EXPECT_EQ(Vocab_List.vocab_count, 0);
        EXPECT_EQ(kado_test::vocab_names(), "");
    }
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{});
}

TEST_F(VocDirectTest, EnableDisableDiscard)
{
    useBridge("enable_vocab bad 0\ndisable_vocab bad 0\n");
    Words words{"a"};
    define("v", WORDS | COMMAND, words);
    EXPECT_EQ(VOC_Dir.Enable_Vocab(APP, "v", nullptr), 0);
    EXPECT_EQ(VOC_Dir.Enable_Vocab(APP, "bad", nullptr), 83);
    EXPECT_EQ(VOC_Dir.Disable_Vocab(APP, "v"), 0);
    EXPECT_EQ(VOC_Dir.Disable_Vocab(APP, "bad"), 83);
    EXPECT_EQ(bridgeCalls(), (std::vector<std::string>{"Enable_Vocab v", "Enable_Vocab bad",
                                                       "Disable_Vocab v", "Disable_Vocab bad"}));

    EXPECT_EQ(VOC_Dir.Discard_Vocab(APP, "none"), 83);
    define("p", WORDS | COMMAND, words);
    Vocab_List.Find("p", APP, 0)->vocab_flags |= DC_VOCAB_PERMANENT;
    EXPECT_EQ(VOC_Dir.Discard_Vocab(APP, "p"), 83);
    EXPECT_EQ(VOC_Dir.Discard_Vocab(APP, "v"), 0);
    EXPECT_EQ(kado_test::vocab_names(), "- p");
    EXPECT_EQ(VOC_Dir.Drop_Vocab(1), 0);  // by number: no check
    EXPECT_EQ(Vocab_List.vocab_count, 0);
}

TEST_F(VocDirectTest, SetVocabsMovesTheRefusedNamesFirst)
{
    useBridge("set_vocabs 0\n");
    Words words{"a"};
    define("a", WORDS | COMMAND, words);
    define("b", WORDS | COMMAND, words);
    define("c", WORDS | COMMAND, words);
    Vocab_List.SetState("c", APP, 1);
    const char* names[] = {"a", "x", "b", "y"};
    short states[] = {1, 1, 2, 1};
    raise(LOG_ENG, 1);
    capture();
    EXPECT_EQ(VOC_Dir.Set_Vocabs(APP, 4, names, states, nullptr), 2 + VOC_ENGINE_REFUSED);
    EXPECT_STREQ(names[0], "x");
    EXPECT_STREQ(names[1], "y");
    EXPECT_STREQ(names[2], "a");
    EXPECT_STREQ(names[3], "b");
    EXPECT_GT(Vocab_List.Find("a", APP, 0)->enable_state, 0);
    EXPECT_GT(Vocab_List.Find("b", APP, 0)->enable_state, 0);
    EXPECT_EQ(Vocab_List.Find("c", APP, 0)->enable_state, 0);  // not listed: off
    EXPECT_EQ(bridgeCalls(),
              (std::vector<std::string>{"Disable_All", "Set_Vocabs 49 4 a:1 x:1 b:2 y:1"}));
    EXPECT_TRUE(
        capture().has_line("SetVocabs - bad vocab ids so ignore the setting, probably error!"));
}

// The engine keeps one list of enabled grammars for every client: another
// client's grammar is neither switched on nor off by this client, by name or
// in its set, and its set switches off only its own (with no grammar of
// another client, all at once as before).
TEST_F(VocDirectTest, AnotherClientsGrammarIsNotThisClientsToSwitch)
{
    useBridge("query_enabled_vocabs theirs mine unrecorded\n");
    const int OTHER = APP + 1;
    const char* text = nullptr;
    int index = -1;
    int count = 0;
    _SM_VOCWORD* out = nullptr;
    short flags = 0;
    ASSERT_EQ(VOC_Dir.Define_Vocabulary(OTHER, "theirs", nullptr, 0, VOC_OPT_VITERBI, "", "", &text,
                                        &index, &count, &out, &flags),
              0);
    ASSERT_EQ(define("mine", VOC_OPT_VITERBI, nullptr, 0).rc, 0);
    // Both as if defined from grammar files; a vocabulary of the server's
    // alone is nobody's grammar in the engine.
    Vocab_List.Find("theirs", OTHER, 0)->file_path = "theirs.gpk";
    Vocab_List.Find("mine", APP, 0)->file_path = "mine.gpk";
    ASSERT_EQ(VOC_Dir.Define_Vocabulary(OTHER, "plain", nullptr, 0, VOC_OPT_VITERBI, "", "", &text,
                                        &index, &count, &out, &flags),
              0);
    EXPECT_EQ(VOC_Dir.Disable_Vocab(APP, "plain"), 0);
    // The bridge's calls after the first `from`.
    auto callsSince = [this](size_t from) {
        std::vector<std::string> all = bridgeCalls();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                        all.end());
    };
    size_t before = bridgeCalls().size();

    EXPECT_EQ(VOC_Dir.Enable_Vocab(APP, "theirs", nullptr), SM_RC_BAD_VOCAB);
    EXPECT_EQ(VOC_Dir.Disable_Vocab(APP, "theirs"), SM_RC_BAD_VOCAB);
    EXPECT_EQ(VOC_Dir.Enable_Vocab(APP, "mine", nullptr), 0);
    EXPECT_EQ(VOC_Dir.Disable_Vocab(OTHER, "theirs"), 0);
    EXPECT_EQ(callsSince(before),
              (std::vector<std::string>{"Enable_Vocab mine", "Disable_Vocab theirs"}));

    const char* names[] = {"theirs", "mine"};
    short states[] = {1, 1};
    before = bridgeCalls().size();
    EXPECT_EQ(VOC_Dir.Set_Vocabs(APP, 2, names, states, nullptr), 1);
    EXPECT_STREQ(names[0], "theirs");
    EXPECT_EQ(callsSince(before),
              (std::vector<std::string>{"Query_Enabled_Vocabs", "Disable_Vocab mine",
                                        "Disable_Vocab unrecorded", "Set_Vocabs 49 1 mine:1"}));
    // The other client's own set, with no grammar of another client beside.
    Vocab_List.Drop(Vocab_List.Find("mine", APP, 0)->vocab_number);
    const char* theirs[] = {"theirs"};
    before = bridgeCalls().size();
    EXPECT_EQ(VOC_Dir.Set_Vocabs(OTHER, 1, theirs, states, nullptr), 0);
    EXPECT_EQ(callsSince(before),
              (std::vector<std::string>{"Disable_All", "Set_Vocabs 50 1 theirs:1"}));
}

TEST_F(VocDirectTest, SetVocabsKeepsTheFirstLanguage)
{
    useBridge();
    Session german;
    german.language = const_cast<char*>("deu");
    Session english;
    english.language = const_cast<char*>("enu");
    Words words{"a"};
    define("e", WORDS | COMMAND, words);
    define("d", WORDS | COMMAND, words);
    define("e2", WORDS | COMMAND, words);
    Vocab_List.Find("e", APP, 0)->vocab_session = &english;
    Vocab_List.Find("d", APP, 0)->vocab_session = &german;
    Vocab_List.Find("e2", APP, 0)->vocab_session = &english;
    Connection connection;
    connection.session = session_.get();
    const char* names[] = {"e", "d", "e2"};
    short states[] = {1, 1, 1};
    raise(LOG_ENG, 1);
    capture();
    EXPECT_EQ(VOC_Dir.Set_Vocabs(APP, 3, names, states, &connection), 1);
    EXPECT_STREQ(names[0], "d");
    EXPECT_EQ(Vocab_List.Find("d", APP, 0)->enable_state, 0);
    EXPECT_EQ(sessionState, &english);
    EXPECT_EQ(connection.session, &english);
    EXPECT_EQ(connection.previous_session, session_.get());
    EXPECT_TRUE(capture().has_line("SetVocabs - changing to language enu"));
    sessionState = session_.get();
    german.language = nullptr;
    english.language = nullptr;
    // The vocabularies outlive this test's two sessions (they go at tear-down,
    // reading their session's pool cloud): they go back to the fixture's.
    for (const char* name : {"e", "d", "e2"})
        Vocab_List.Find(name, APP, 0)->vocab_session = session_.get();
}

// Enabling a vocabulary of another language moves the client to that
// language's session only when it is its own user's: another user's
// session is left to that user, the client staying where it works.
TEST_F(VocDirectTest, EnablingMovesOnlyToTheClientsOwnUsersSession)
{
    useBridge();
    session_->Define_Session(0, "deu", "ann", "e1", "t1", nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    struct Case {
        const char* user;
        bool moves;
    };
    const Case cases[] = {{"ann", true}, {"bob", false}, {"", false}};
    Words words{"a"};
    define("e", WORDS | COMMAND, words);
    raise(LOG_ENG, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Session english;
        english.Define_Session(0, "enu", c.user, "e2", "t2", nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
        Vocab_List.Find("e", APP, 0)->vocab_session = &english;
        Connection connection;
        connection.session = session_.get();
        sessionState = session_.get();
        capture();
        EXPECT_EQ(VOC_Dir.Enable_Vocab(APP, "e", &connection), 0);
        Session* expected = c.moves ? &english : session_.get();
        EXPECT_EQ(sessionState, expected);
        EXPECT_EQ(connection.session, expected);
        EXPECT_EQ(capture().has_line("SetVocabs - changing to language enu"), c.moves);
        // A set of vocabularies of that language does the same.
        sessionState = session_.get();
        connection.session = session_.get();
        const char* names[] = {"e"};
        short states[] = {1};
        EXPECT_EQ(VOC_Dir.Set_Vocabs(APP, 1, names, states, &connection), 0);
        EXPECT_EQ(sessionState, expected);
        EXPECT_EQ(connection.session, expected);
        sessionState = session_.get();
        Vocab_List.Find("e", APP, 0)->vocab_session = session_.get();
    }
}

// A client's count of enabled global vocabularies follows what it enables:
// a global vocabulary kept on through a new set counts once, and one the
// set leaves off no more.  A stale count would keep the client relevant,
// and its halt would stop the decoding of the client beside it.
TEST_F(VocDirectTest, SetVocabsCountsEachEnabledGlobalVocabularyOnce)
{
    useBridge();
    const int OTHER = 0x32;
    ASSERT_EQ(Clients.Add(APP, 0), 0);
    ASSERT_EQ(Clients.Add(OTHER, 0), 0);
    Words words{"a"};
    ASSERT_EQ(define("g", WORDS | COMMAND | GLOBAL, words).rc, 0);
    ASSERT_EQ(define("c", WORDS | COMMAND, words).rc, 0);
    const char* names[] = {"g", "c"};
    short states[] = {1, 1};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(VOC_Dir.Set_Vocabs(APP, 2, names, states, nullptr), 0);
        EXPECT_EQ(Clients.entries[0].global_count, 1);
        EXPECT_EQ(Clients.entries[0].flags, DC_CLIENT_GLOBALS);
    }
    const char* commandOnly[] = {"c"};
    EXPECT_EQ(VOC_Dir.Set_Vocabs(APP, 1, commandOnly, states, nullptr), 0);
    EXPECT_EQ(Clients.entries[0].global_count, 0);
    EXPECT_EQ(Clients.entries[0].flags, 0);
    // The halted client without global vocabularies no longer matters:
    // the other client's next-word request has the engine decode.
    deco_parms.decode_state = 2;
    EXPECT_EQ(DC_Dir->Recognize_Word("1~32~0"), 0);
    EXPECT_EQ(Clients.go, 1);
    std::vector<std::string> calls = bridgeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "Start_Decode");
    EXPECT_EQ(Clients.entries[1].global_count, 0);
}

// Two clients may each hold a vocabulary of one name: what the second does
// with its own (sets, replacement, discarding) leaves the first client's
// vocabulary, its enable state and its count of global vocabularies as
// they were.
TEST_F(VocDirectTest, AnotherClientsVocabularyOfTheSameNameIsLeftAlone)
{
    useBridge();
    const int OTHER = 0x32;
    ASSERT_EQ(Clients.Add(APP, 0), 0);
    ASSERT_EQ(Clients.Add(OTHER, 0), 0);
    Words words{"a"};
    ASSERT_EQ(define("v", WORDS | COMMAND | GLOBAL, words).rc, 0);
    const char* mine[] = {"v"};
    short states[] = {1};
    ASSERT_EQ(VOC_Dir.Set_Vocabs(APP, 1, mine, states, nullptr), 0);
    DC_Vocab* first = Vocab_List.Find("v", APP, 0);
    const int enabled = first->enable_state;
    ASSERT_GT(enabled, 0);

    const char* text = nullptr;
    int index = -1, count = 0;
    _SM_VOCWORD* out = nullptr;
    short flags = 0;
    ASSERT_EQ(
        VOC_Dir.Define_Vocabulary(OTHER, "v", words.data(), words.size(), WORDS | COMMAND | GLOBAL,
                                  "", "", &text, &index, &count, &out, &flags),
        0);
    const char* theirs[] = {"v"};
    EXPECT_EQ(VOC_Dir.Set_Vocabs(OTHER, 1, theirs, states, nullptr), 0);
    EXPECT_EQ(VOC_Dir.Set_Vocabs(OTHER, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VOC_Dir.Define_Vocabulary(OTHER, "v", nullptr, 0, REPLACE, "", "", &text, &index,
                                        &count, &out, &flags),
              0);
    EXPECT_EQ(VOC_Dir.Discard_Vocab(OTHER, "v"), 0);
    EXPECT_EQ(VOC_Dir.Discard_Vocab(OTHER, "v"), 83);

    EXPECT_EQ(Vocab_List.Find("v", APP, 0), first);
    EXPECT_EQ(first->enable_state, enabled);
    EXPECT_EQ(first->vocab_flags & DC_VOCAB_GLOBAL, DC_VOCAB_GLOBAL);
    EXPECT_EQ(Clients.entries[0].global_count, 1);
    EXPECT_EQ(Clients.entries[1].global_count, 0);
    EXPECT_EQ(Vocab_List.vocab_count, 1);
}

// A replacement that only sets or clears the Global flag of an enabled
// vocabulary moves the client's count with it; one of a disabled
// vocabulary leaves the count alone.  A whole replacement of an enabled
// vocabulary counts as the new one, which is enabled in its place.
TEST_F(VocDirectTest, GlobalFlagOfAnEnabledVocabularyMovesTheClientsCount)
{
    useBridge();
    ASSERT_EQ(Clients.Add(APP, 0), 0);
    struct Case {
        const char* what;
        int options;  // of the definition
        bool enabled;
        int replacement;  // its options
        int count;        // after it
    };
    const Case cases[] = {
        {"enabled, made global", 0, true, REPLACE | GLOBAL, 1},
        {"enabled global, made plain", GLOBAL, true, REPLACE, 0},
        {"enabled global, kept global", GLOBAL, true, REPLACE | GLOBAL, 1},
        {"disabled, made global", 0, false, REPLACE | GLOBAL, 0},
        {"disabled global, made plain", GLOBAL, false, REPLACE, 0},
        {"enabled global, replaced by a global", GLOBAL, true, REPLACE | WORDS | COMMAND | GLOBAL,
         1},
        {"enabled global, replaced by a plain one", GLOBAL, true, REPLACE | WORDS | COMMAND, 0},
        {"enabled, replaced by a global", 0, true, REPLACE | WORDS | COMMAND | GLOBAL, 1},
    };
    Words words{"a"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(define("v", WORDS | COMMAND | c.options, words).rc, 0);
        if (c.enabled) {
            ASSERT_EQ(Vocab_List.SetState("v", APP, 1), 0);
        }
        EXPECT_EQ(define("v", c.replacement, words).rc, 0);
        EXPECT_EQ(Clients.entries[0].global_count, c.count);
        EXPECT_EQ(Clients.entries[0].flags, c.count > 0 ? DC_CLIENT_GLOBALS : 0);
        // Discarded, it takes its share of the count with it.
        EXPECT_EQ(VOC_Dir.Discard_Vocab(APP, "v"), 0);
        EXPECT_EQ(Clients.entries[0].global_count, 0);
        EXPECT_EQ(Clients.entries[0].flags, 0);
    }
}

TEST_F(VocDirectTest, BindHandsParentChildAndRuleToTheEngine)
{
    useBridge();
    raise(LOG_ENG, 1);
    capture();
    EXPECT_EQ(VOC_Dir.Bind_Vocab(APP, 5, "child", "rule", "parent"), 0);
    EXPECT_EQ(bridgeCalls(), (std::vector<std::string>{"Set_Param stack-bind-parent parent 0",
                                                       "Set_Param stack-bind-child child 0",
                                                       "Set_Param stack-bind-rule rule 0"}));
    EXPECT_FALSE(capture().has_line("can't find"));
}

TEST_F(VocDirectTest, QueriesListTheClientsVocabularies)
{
    Words words{"a"};
    define("a", WORDS | COMMAND, words);
    define("b", WORDS | COMMAND, words);
    Vocab_List.Find("b", APP, 0)->vocab_flags |= DC_VOCAB_SYSTEM;
    Vocab_List.SetState("b", APP, 1);
    int count = 0;
    const char** names = nullptr;
    EXPECT_EQ(VOC_Dir.Query_Vocabs(APP, &count, &names), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "a");
    delete[] names;
    EXPECT_EQ(VOC_Dir.Query_Enabled_Vocabs(APP, &count, &names), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "b");
    delete[] names;
    EXPECT_EQ(VOC_Dir.Vocab_Is_Permanent(APP, "a"), 0);
}

}  // namespace voc_direct_test
}  // namespace
