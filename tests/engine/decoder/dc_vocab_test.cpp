// The server's vocabulary records: select and phrase networks, grammars
// from files through the bridge, and the copies kept of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include "../vocab_fixture.h"
#include "deco_speaker.h"
#include "sysvars.h"

namespace {

// Option bit for definitions made from word records. A definition without it is refused with 96
// and message 99, as the "no word records" case below shows.
const int WORDS = 0x20000000;
// With this bit the second record is a closing verb, so the objects start at the third record and
// every state and word number after the verbs moves up by one.
const int TWO_VERBS = 0x40000;
// Added to WORDS, it builds a phrase network, in which the words follow one another, instead of a
// select network.
const int PHRASE = 0x100000;
// The top bit is set, so the literal is unsigned and the cast gives a negative int with the same
// bits. Add to it only with bit operations.
const int FILE_GRAMMAR = static_cast<int>(0x80200000u);

class DcVocabTest : public VocabTest {};

TEST_F(DcVocabTest, SelectNetworkOfOneVerb)
{
    DC_Vocab vocab("pick", 0x404);
    Words words{"open", "a", "b"};  // records: the verb, then the words
    int missing = -5;
    _SM_VOCWORD* out = nullptr;
    ASSERT_EQ(vocab.DefineGrammar(words.size(), words.data(), WORDS, &missing, &out), 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(spellings(&vocab), "??? open a b");
    // Two objects, room for 22; the final state is C + 2 = 24.
    EXPECT_EQ(vocab.grammar_capacity, 22);
    ASSERT_EQ(vocab.stateCount(), 24);
    EXPECT_EQ(arcsOf(&vocab, 0), "1>1");
    // The last object goes straight to the final state 24. Any other object goes to the state with
    // its own word number plus one, where the objects after it are offered.
    EXPECT_EQ(arcsOf(&vocab, 1), "2>3 3>24");           // objects 1 and 2, the last ends
    EXPECT_EQ(arcsOf(&vocab, 3), "0>24 3>24");          // after object 1: end word or object 2
    EXPECT_EQ(arcsOf(&vocab, 4), "0>24 4>5");           // room for more objects
    // The entry at the final state closes the table, so it holds the total, here 65: 1 from the
    // start, 22 for the objects and 2 for each of 21 states. The room kept for later objects is
    // counted too.
    EXPECT_EQ(vocab.firstArcs()[24], 1 + 22 + 2 * 21);  // the arc count
    // Arc 0 is the verb and arcs 1 and 2 are the objects of state 1, so an object's position
    // counts from 1 while the verb has 0.
    EXPECT_EQ(vocab.arcs()[2].position, 2);
    EXPECT_EQ(vocab.arcs()[0].position, 0);

    // The same verb and options again, first word not empty: nothing changes.
    std::vector<unsigned char> before = vocab.grammar_buffer;
    // Three objects are given here instead of two, so a rebuild would show in both the buffer and
    // the spellings.
    Words again{"open", "c", "d", "e"};
    EXPECT_EQ(vocab.DefineGrammar(again.size(), again.data(), WORDS, &missing, &out), 0);
    EXPECT_EQ(vocab.grammar_buffer, before);
    EXPECT_EQ(spellings(&vocab), "??? open a b");
}

TEST_F(DcVocabTest, SelectNetworkOfTwoVerbs)
{
    // Two verbs push the objects to words 3 and 4 and the final state to 22 + 2 + 1 = 25. The last
    // object now leads to state 24, because "done" must still be heard, and word 2 takes the place
    // of the end word 0.
    DC_Vocab vocab("pick", 0x404);
    Words words{"say", "done", "x", "y"};
    int missing = 0;
    _SM_VOCWORD* out = nullptr;
    ASSERT_EQ(vocab.DefineGrammar(words.size(), words.data(), WORDS | TWO_VERBS, &missing, &out),
              0);
    ASSERT_EQ(vocab.stateCount(), 25);
    EXPECT_EQ(arcsOf(&vocab, 1), "3>3 4>24");
    EXPECT_EQ(arcsOf(&vocab, 3), "2>25 4>24");  // the second verb ends
    EXPECT_EQ(arcsOf(&vocab, 24), "2>25");
}

TEST_F(DcVocabTest, SelectDefinitionsRefused)
{
    struct Case {
        const char* what;
        // The last two cases need a network already in place, since they are refused for differing
        // from it. The first three fail on a fresh vocabulary.
        std::vector<const char*> first;  // defines the network (empty: none)
        int first_options;
        std::vector<const char*> second;
        int options;
        int rc;
        int message;
    };
    const Case cases[] = {
        {"the verb alone", {}, 0, {"open"}, WORDS, 94, 103},
        {"two verbs, no word", {}, 0, {"say", "done"}, WORDS | TWO_VERBS, 94, 103},
        {"no word records", {}, 0, {"open", "a", "b"}, 0x80000, 96, 99},
        {"other verb", {"open", "a", "b"}, WORDS, {"shut", "a", "b"}, WORDS, 94, 91},
        {"other options", {"open", "a", "b"}, WORDS, {"open", "a", "b"}, WORDS | 0x80000, 95, 92},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DC_Vocab vocab("pick", 0x404);
        int missing = 0;
        _SM_VOCWORD* out = nullptr;
        std::vector<_SM_VOCWORD> first;
        for (const char* spelling : c.first)
            first.push_back({0, 0, spelling});
        if (!first.empty()) {
            ASSERT_EQ(vocab.DefineGrammar(static_cast<int>(first.size()), first.data(),
                                          c.first_options, &missing, &out),
                      0);
        }
        // Messages of the setup step are taken here, so that the check below sees only what the
        // second definition reports.
        messages();
        std::vector<_SM_VOCWORD> second;
        for (const char* spelling : c.second)
            second.push_back({0, 0, spelling});
        EXPECT_EQ(vocab.DefineGrammar(static_cast<int>(second.size()), second.data(), c.options,
                                      &missing, &out),
                  c.rc);
        EXPECT_EQ(messages(), std::vector<int>{c.message});
    }
}

// States and word numbers of a select network are 16-bit: the largest
// network that fits is built whole, one word more is refused before
// anything changes.
TEST_F(DcVocabTest, SelectNetworkAtTheSixteenBitLimit)
{
    struct Case {
        int words;  // records, verbs included
        int options;
        int rc;
    };
    const Case cases[] = {
        {65513, WORDS, 0},
        {65514, WORDS, 94},
        {65512, WORDS | TWO_VERBS, 0},
        {65513, WORDS | TWO_VERBS, 94},
    };
    // Filled completely before any c_str() is taken: the records hold bare pointers into these
    // strings, and a growing vector would move the strings and leave the pointers dangling.
    std::vector<std::string> texts;
    for (int k = 0; k < 65514; ++k)
        texts.push_back("w" + std::to_string(k));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.words) + ((c.options & TWO_VERBS) ? " two verbs" : ""));
        std::vector<_SM_VOCWORD> words;
        for (int k = 0; k < c.words; ++k)
            words.push_back({0, 0, texts[static_cast<size_t>(k)].c_str()});
        DC_Vocab vocab("pick", 0x404);
        int missing = 0;
        _SM_VOCWORD* out = nullptr;
        ASSERT_EQ(vocab.DefineGrammar(c.words, words.data(), c.options, &missing, &out), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(vocab.grammar_capacity, 0);
            EXPECT_TRUE(vocab.grammar_buffer.empty());
            EXPECT_EQ(vocab.pending_list, nullptr);
            EXPECT_EQ(vocab.wordCount(), 0);
            continue;
        }
        const int verbs = (c.options & TWO_VERBS) ? 2 : 1;
        const int objects = c.words - verbs;
        // Objects plus 20 spare places, then the verbs and one more. With one verb 65512 + 20 + 1
        // + 1 = 65534; with two, 65510 + 20 + 2 + 1 = 65533.
        const int final_state = objects + 20 + verbs + 1;
        EXPECT_EQ(final_state, verbs == 1 ? 65534 : 65533);
        ASSERT_EQ(vocab.stateCount(), final_state);
        EXPECT_EQ(vocab.wordCount(), c.words + 1);
        // The last object ends the network; the room after it reaches the
        // final state through the highest word number.
        const std::string last = std::to_string(verbs + objects);
        const std::string end = verbs == 2 ? "2>" : "0>";  // the second verb, or none
        // The same pattern as in the small networks: with one verb and two objects this is state 3
        // with "0>24 3>24", and with two verbs "2>25 4>24".
        EXPECT_EQ(arcsOf(&vocab, objects + 1), end + std::to_string(final_state) + " " + last +
                                                   ">" + std::to_string(objects + 22));
        const int capacity = objects + 20;
        EXPECT_EQ(arcsOf(&vocab, capacity + 1), end + std::to_string(final_state) + " " +
                                                    std::to_string(verbs + capacity) + ">" +
                                                    std::to_string(capacity + 2));
    }
}

TEST_F(DcVocabTest, NullVerbSelectStartsAtTheObjects)
{
    // The session only borrows this local record, so the pointer is cleared again once the first
    // network has been built. The two later vocabularies are defined without a speaker.
    SpeakerRecord speaker;
    speaker.const_grammar_score = -256;
    session_->speaker_record = &speaker;
    raise(LOG_ENG, 2);
    DC_Vocab vocab("pick", 0x404);
    // An empty first spelling means there is no verb to say, and its flags word then gives the
    // number of the best starting object, counted from 1.
    Words words{{2, ""}, {0, "a"}, {0, "b"}, {0, "c"}};
    int missing = 0;
    _SM_VOCWORD* out = nullptr;
    ASSERT_EQ(vocab.DefineGrammar(words.size(), words.data(), WORDS, &missing, &out), 0);
    session_->speaker_record = nullptr;
    // The start state offers the objects, scored by their distance from 2.
    EXPECT_EQ(arcsOf(&vocab, 0), "2>3:-256 3>4 4>25:-256");
    EXPECT_EQ(arcsOf(&vocab, 1), "");
    EXPECT_EQ(vocab.error_limit, 0);
    EXPECT_TRUE(capture().has_line("Null-verb select: best start is 2: 'b'"));

    // A start beyond the objects, or a flags word of 0, is clamped.
    DC_Vocab far("far", 0x404);
    // Only two objects exist, so 9 comes down to 2. In the next definition 0 goes up to 1.
    Words beyond{{9, ""}, {0, "a"}, {0, "b"}};
    ASSERT_EQ(far.DefineGrammar(beyond.size(), beyond.data(), WORDS, &missing, &out), 0);
    EXPECT_TRUE(capture().has_line("Null-verb select: best start is 2: 'b'"));
    DC_Vocab zero("zero", 0x404);
    Words none{{0, ""}, {0, "a"}, {0, "b"}};
    ASSERT_EQ(zero.DefineGrammar(none.size(), none.data(), WORDS, &missing, &out), 0);
    EXPECT_TRUE(capture().has_line("Null-verb select: best start is 1: 'a'"));
}

TEST_F(DcVocabTest, PhraseNetwork)
{
    DC_Vocab vocab("phrase", 0x404);
    // The second word is optional; so is the last, which the network ignores.
    Words words{{0, "the"}, {0x8000, "big"}, {0x8000, "dog"}};
    int missing = -7;
    _SM_VOCWORD* out = nullptr;
    ASSERT_EQ(vocab.DefineGrammar(words.size(), words.data(), WORDS | PHRASE, &missing, &out), 0);
    // A phrase definition leaves the caller's count alone, whereas a select definition sets it to
    // 0.
    EXPECT_EQ(missing, -7);
    EXPECT_EQ(spellings(&vocab), "??? the big dog");
    // The flag is cleared in the caller's own array, so a caller that uses the records again sees
    // the change.
    EXPECT_EQ(words[2].flags, 0);  // the last word is never optional
    ASSERT_EQ(vocab.stateCount(), 3);
    EXPECT_EQ(arcsOf(&vocab, 0), "1>1");
    // State k stands after word k, and word 0 stops the phrase early by leading to the final state
    // 3. "dog" can be reached from here only because "big" may be skipped.
    EXPECT_EQ(arcsOf(&vocab, 1), "0>3 2>2 3>3");  // stop, or the next, or past the optional
    EXPECT_EQ(arcsOf(&vocab, 2), "0>3 3>3");
    // First-arc table, then 8-byte arcs {word, next, score, position}.
    const int32_t* first = reinterpret_cast<const int32_t*>(vocab.grammar_buffer.data());
    // Six arcs in all: one from the start, three from state 1 and two from state 2.
    EXPECT_EQ(first[3], 6);
    // Four 4-byte table entries come first, then the arcs before this one: state 0 has one and
    // state 1's first is the other, so two arcs of 8 bytes are passed over. The fields are read
    // byte by byte, low byte first.
    const unsigned char* arc = vocab.grammar_buffer.data() + 4 * 4 + 8 * 2;  // state 1's second
    EXPECT_EQ(arc[0] | (arc[1] << 8), 2);
    EXPECT_EQ(arc[2] | (arc[3] << 8), 2);
    EXPECT_EQ(arc[6] | (arc[7] << 8), 2);
    // The 16-byte table and the six arcs must be followed by at least 64 spare bytes.
    EXPECT_GE(vocab.grammar_buffer.size(), 16u + 6 * 8 + 64);

    // Low flag bits on the first word: any word can start.
    DC_Vocab anywhere("phrase2", 0x404);
    Words loose{{0x8001, "a"}, {0, "b"}, {0, "c"}};
    ASSERT_EQ(anywhere.DefineGrammar(loose.size(), loose.data(), WORDS | PHRASE, &missing, &out),
              0);
    // The optional bit 0x8000 is removed from the first record and the low bits stay, again in the
    // caller's array.
    EXPECT_EQ(loose[0].flags, 1);
    EXPECT_EQ(arcsOf(&anywhere, 0), "1>1 2>2 3>3");
}

TEST_F(DcVocabTest, PhraseOfNoWordIsRefusedBeforeTheArrayIsTouched)
{
    DC_Vocab vocab("phrase", 0x404);
    // The definition gets a pointer just past this record and a count of 0. Clearing the optional
    // bit of the "last" word at index count - 1 would therefore hit the guard and change its
    // 0xffff.
    std::vector<_SM_VOCWORD> guard(1, _SM_VOCWORD{0xffff, 0, "x"});
    int missing = 0;
    _SM_VOCWORD* out = nullptr;
    EXPECT_EQ(vocab.DefineGrammar(0, guard.data() + 1, WORDS | PHRASE, &missing, &out), 94);
    EXPECT_EQ(guard[0].flags, 0xffff);
    EXPECT_EQ(messages(), std::vector<int>{103});
    EXPECT_EQ(vocab.grammar_capacity, 0);
}

TEST_F(DcVocabTest, PhraseNetworkTooLargeIsRefusedBeforeAnythingChanges)
{
    // Every state of a run of optional words skips to each word after it:
    // the arcs grow with the square of the run.
    struct Case {
        int words;
        int optional;  // flags of every word
        int rc;
    };
    // A run of n optional words needs about n(n-1)/2 arcs: 499500 for 1000 words and 1999000 for
    // 2000. For 65534 words it is about 2147 million, which at 8 bytes an arc is far beyond a
    // 32-bit size.
    const Case cases[] = {
        {65534, 0, 0},        // two arcs a state
        {1000, 0x8000, 0},    // half a million arcs
        {2000, 0x8000, 94},   // two million
        {65534, 0x8000, 94},  // two thousand million
        {65534, 0x1, 0},      // any word starts: three arcs a state
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        DC_Vocab vocab("phrase", 0x404);
        // A small network is put in place first, to show that a refusal keeps it and that an
        // accepted phrase replaces it, unlike a select definition with the same verb.
        Words first{{0, "a"}, {0, "b"}};
        int missing = 0;
        _SM_VOCWORD* out = nullptr;
        ASSERT_EQ(vocab.DefineGrammar(first.size(), first.data(), WORDS | PHRASE, &missing, &out),
                  0);
        const std::vector<unsigned char> network = vocab.grammar_buffer;
        std::vector<_SM_VOCWORD> words(static_cast<size_t>(c.words),
                                       _SM_VOCWORD{c.optional, 0, "w"});
        EXPECT_EQ(vocab.DefineGrammar(c.words, words.data(), WORDS | PHRASE, &missing, &out), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(spellings(&vocab), "??? a b");
            EXPECT_EQ(vocab.stateCount(), 2);
            EXPECT_TRUE(vocab.grammar_buffer == network);
        } else {
            EXPECT_EQ(vocab.stateCount(), c.words);
        }
    }
}

TEST_F(DcVocabTest, GrammarFromAFile)
{
    // The script makes the bridge accept the name "g" and refuse "bad", so the result depends on
    // the vocabulary's name and not on the file.
    useBridge("define_grammar g 1 enu\ndefine_grammar bad 0 enu\n");
    std::string path = files_.file("g.pkg");
    kado_test::write_file(path, "PKG1");
    short kind = 0;
    int missing = 3;
    _SM_VOCWORD* out = nullptr;

    DC_Vocab plain("g", 0);
    plain.owner_client = 0x42;
    // These options lack the file grammar bits, so the call is refused before the file is opened
    // or the bridge is asked.
    EXPECT_EQ(plain.DefineGrammar(path.c_str(), 0x40100000, &missing, &out, &kind), 96);
    EXPECT_EQ(messages(), std::vector<int>{98});
    EXPECT_TRUE(bridgeCalls().empty());

    // A directory and a missing file both end in 3 without reaching the bridge, and the kind is
    // left at 0.
    EXPECT_EQ(plain.DefineGrammar(files_.path().c_str(), FILE_GRAMMAR, &missing, &out, &kind), 3);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"DC_Vocab::DefineGrammar " + files_.path()});
    EXPECT_EQ(plain.DefineGrammar(files_.file("none").c_str(), FILE_GRAMMAR, &missing, &out, &kind),
              3);
    EXPECT_EQ(kind, 0);
    EXPECT_TRUE(bridgeCalls().empty());

    EXPECT_EQ(plain.DefineGrammar(path.c_str(), FILE_GRAMMAR | 0x2000000, &missing, &out, &kind),
              0);
    EXPECT_EQ(kind, 4);
    EXPECT_EQ(missing, 3);
    EXPECT_EQ(plain.vocab_flags, DC_VOCAB_VITERBI);
    EXPECT_EQ(plain.file_path, path);
    // The owner 0x42 appears as 66. Of the options only the added 0x2000000 is passed on, as
    // 33554432; the bits that marked a file grammar are not.
    EXPECT_EQ(bridgeCalls(), std::vector<std::string>{"Define_Grammar g " + path + " 66 33554432"});

    DC_Vocab refused("bad", 0);
    EXPECT_EQ(refused.DefineGrammar(path.c_str(), FILE_GRAMMAR, &missing, &out, &kind), 1);
    // The Viterbi flag is set only once the engine has accepted the grammar.
    EXPECT_EQ(refused.vocab_flags, 0);
}

class GrammarCopyTest : public DcVocabTest {
protected:
    void SetUp() override
    {
        DcVocabTest::SetUp();
        log_dir_ = files_.file("log");
        mkdir(log_dir_.c_str(), 0755);
        sysvset(SPCH_LOG, log_dir_.c_str());
        useBridge("define_grammar g 1 enu\n");
    }
    void TearDown() override
    {
        // Tests point this global at a local array that is gone by now, so it is cleared before
        // the base class tears down.
        wsi_current.call_id = nullptr;
        DcVocabTest::TearDown();
    }
    std::vector<std::string> copies() const
    {
        std::vector<std::string> out;
        DIR* dir = opendir(log_dir_.c_str());
        // A directory that cannot be opened gives an empty list. Names starting with a dot are
        // skipped, which leaves out "." and "..".
        while (dirent* entry = dir ? readdir(dir) : nullptr)
            if (entry->d_name[0] != '.') out.push_back(entry->d_name);
        if (dir) closedir(dir);
        return out;
    }
    // Copy names begin with the process id in lower-case hex, without leading zeros.
    std::string pid() const
    {
        char text[16];
        std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(getpid()));
        return text;
    }
    std::string log_dir_;
};

TEST_F(GrammarCopyTest, KeptAtApiLevelTwoWithTheSourcesBytesModeAndTime)
{
    std::string path = files_.file("g.pkg");
    // The length is given because the content holds a zero byte, at which a plain C string would
    // end. A copy made with string functions would lose the last three bytes.
    kado_test::write_file(path, std::string("PKG1\0\1\2", 7));
    chmod(path.c_str(), 0640);
    // Access time first, then modification time; the second is the one the copy must carry.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    short kind = 0;
    int missing = 0;
    _SM_VOCWORD* out = nullptr;

    raise(LOG_API, 1);
    DC_Vocab first("g", 0);
    ASSERT_EQ(first.DefineGrammar(path.c_str(), FILE_GRAMMAR, &missing, &out, &kind), 0);
    EXPECT_TRUE(copies().empty());
    EXPECT_FALSE(capture().has_line("Saving grammar file"));

    raise(LOG_API, 2);
    DC_Vocab second("g", 0);
    ASSERT_EQ(second.DefineGrammar(path.c_str(), FILE_GRAMMAR, &missing, &out, &kind), 0);
    std::string copy = log_dir_ + "/" + pid() + ".g.pkg";
    EXPECT_EQ(copies(), std::vector<std::string>{pid() + ".g.pkg"});
    EXPECT_EQ(kado_test::read_file(copy), std::string("PKG1\0\1\2", 7));
    struct stat status;
    ASSERT_EQ(stat(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
    EXPECT_TRUE(capture().has_line("Saving grammar file '" + copy + "' for vocab 'g'."));

    // Also for a grammar the engine refused; a call id names the copy too.
    char call[] = "c7";
    wsi_current.call_id = call;
    DC_Vocab refused("other", 0);
    EXPECT_EQ(refused.DefineGrammar(path.c_str(), FILE_GRAMMAR, &missing, &out, &kind), 1);
    EXPECT_EQ(kado_test::read_file(log_dir_ + "/" + pid() + ".c7.other.pkg"),
              std::string("PKG1\0\1\2", 7));
}

// The trace of the copy shows the client's vocabulary name and call id with
// their control bytes escaped: a newline in them starts no record.
TEST_F(GrammarCopyTest, NewlinesInTheNamesStartNoRecord)
{
    raise(LOG_API, 2);
    std::string path = files_.file("g.pkg");
    kado_test::write_file(path, "PKG1");
    short kind = 0;
    int missing = 0;
    _SM_VOCWORD* out = nullptr;
    char call[] = "c\nFORGED call";
    wsi_current.call_id = call;
    DC_Vocab vocab("g\nFORGED vocab", 0);
    vocab.DefineGrammar(path.c_str(), FILE_GRAMMAR, &missing, &out, &kind);
    Captured seen = capture();
    // Each newline is shown as the four characters \012, so the whole text stays in one record.
    EXPECT_TRUE(
        seen.has_line(".c\\012FORGED call.g\\012FORGED vocab.pkg' for vocab "
                      "'g\\012FORGED vocab'."));
    for (const std::string& line : seen.lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_FALSE(seen.has_line("] FORGED"));
}

TEST_F(GrammarCopyTest, ClientTextsCannotLeaveTheDirectoryNorReachAShell)
{
    raise(LOG_API, 2);
    std::string odd = files_.file("'; touch x; '");
    kado_test::write_file(odd, "PKG1");
    short kind = 0;
    int missing = 0;
    _SM_VOCWORD* out = nullptr;
    char call[] = "../up";
    wsi_current.call_id = call;
    DC_Vocab vocab("a/../../b", 0);
    EXPECT_EQ(vocab.DefineGrammar(odd.c_str(), FILE_GRAMMAR, &missing, &out, &kind), 1);
    // Each slash becomes an underscore and the dots stay: "../up" turns into ".._up", which after
    // the process id's own dot makes three dots in a row.
    EXPECT_EQ(copies(), std::vector<std::string>{pid() + "..._up.a_.._.._b.pkg"});
    EXPECT_EQ(kado_test::read_file(log_dir_ + "/" + copies()[0]), "PKG1");
    struct stat status;
    // Had the source path been run through a shell, its quoted "touch x" would have made this file
    // in the working directory.
    EXPECT_NE(stat("x", &status), 0);
    // A pipe is not copied (nor waited on).
    std::string pipe = files_.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    DC_Vocab piped("p", 0);
    EXPECT_EQ(piped.DefineGrammar(pipe.c_str(), FILE_GRAMMAR, &missing, &out, &kind), 1);
    EXPECT_EQ(copies().size(), 1u);
    EXPECT_NE(stat(files_.file("x").c_str(), &status), 0);
    EXPECT_NE(stat(log_dir_.c_str(), &status), -1);
}

// A pipe standing where the copy goes is not waited on for a reader: the
// definition is answered and the pipe left as it was.
TEST_F(GrammarCopyTest, APipeWhereTheCopyGoesHoldsNothingUp)
{
    raise(LOG_API, 2);
    std::string path = files_.file("g.pkg");
    kado_test::write_file(path, "PKG1");
    // The very name the copy will take, worked out beforehand so that the pipe is already there.
    std::string pipe = log_dir_ + "/" + pid() + ".g.pkg";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    short kind = 0;
    int missing = 0;
    _SM_VOCWORD* out = nullptr;
    DC_Vocab vocab("g", 0);
    std::promise<int> result;
    std::future<int> defined = result.get_future();
    // Run on its own thread so that a blocked open shows up as a timeout. The locals are captured
    // by reference, so the thread must be joined before they go out of scope.
    std::thread defining([&] {
        result.set_value(vocab.DefineGrammar(path.c_str(), FILE_GRAMMAR, &missing, &out, &kind));
    });
    bool in_time = defined.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A reader lets a stuck open go on before the test fails.
    int reader = in_time ? -1 : open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    defining.join();
    if (reader >= 0) close(reader);
    EXPECT_TRUE(in_time) << "waited on the pipe";
    EXPECT_EQ(defined.get(), 0);
    struct stat status;
    // lstat looks at the entry itself, to show that the pipe was not replaced by a regular file.
    ASSERT_EQ(lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST_F(DcVocabTest, CommandAndWordArrayDefinitionsKeepOnlyNameAndBits)
{
    DC_Vocab command("cmd", DC_VOCAB_COMMAND);
    Words words{"a", "b"};
    int missing = 9;
    _SM_VOCWORD* out = nullptr;
    // Both calls report success but store no words and build no network, so the word count stays 0
    // and the buffer empty.
    EXPECT_EQ(command.DefineCommand(words.size(), words.data(), &missing, &out), 0);
    EXPECT_EQ(command.DefineGrammar(words.size(), words.data(), &missing, &out), 0);
    EXPECT_EQ(command.wordCount(), 0);
    EXPECT_TRUE(command.grammar_buffer.empty());
    EXPECT_STREQ(command.vocab_name, "cmd");
    EXPECT_EQ(command.vocab_session, session_.get());
    // A vocabulary that has not been attached to another is its own parent.
    EXPECT_EQ(command.parent_vocab, &command);

    // A null name is accepted and kept as null, and the flag leaves the vocabulary without a word
    // list.
    DC_Vocab bare(nullptr, DC_VOCAB_NO_WORD_LIST);
    EXPECT_EQ(bare.vocab_word_list, nullptr);
    EXPECT_EQ(bare.vocab_name, nullptr);
}

}  // namespace
