// The server's grammar-file readers: grammar files and packages mapped by
// ReadFSG, FSG buffers loaded by DefineGramBuff, and the dumps.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "../vocab_fixture.h"
#include "dc_vocab_read.h"
#include "deco_speaker.h"
#include "grammar_package.h"
#include "grammar_package_writer.h"
#include "resolve.h"
#include "session_pile.h"
#include "shared_file_image.h"

namespace {

using kado_tools::GrammarFlaw;
using kado_tools::GrammarShape;

std::string bytesOf(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// S0 -one-> S1 -two-> S2, in the server's layout of the version given.
GrammarShape serverShape(const std::string& version)
{
    GrammarShape shape;
    shape.states = 3;
    shape.server = true;
    shape.version = version;
    // The tag table is written in version "02" but not in "03", so this value shows which layout a
    // buffer really has.
    shape.tags = {5};
    // The fourth field is a base-ten logarithm times 256: -256 is a probability of 0.1 and -512 is
    // 0.01, as the PrintMach test below prints them.
    shape.arcs = {{0, "one", 1, -256, 0}, {1, "two", 2, -512, 0}};
    // No arc uses "zero". It shows that the word list comes from the spellings, not from the arcs.
    shape.extra_words = {"zero"};
    return shape;
}

std::string serverBuffer(const std::string& version = "03", GrammarFlaw flaw = GrammarFlaw::none)
{
    return bytesOf(kado_tools::WriteGrammarBuffer(serverShape(version), flaw).bytes);
}

// A buffer whose private word is the byte-order mark (a kind 1 file).
std::string markedBuffer()
{
    // Only bytes 4 to 7 change, so the marked buffer has the same size and words as the plain one.
    // The tests below rely on both.
    std::string b = serverBuffer();
    const uint32_t mark = 0xff0000ffu;
    std::memcpy(&b[4], &mark, 4);
    return b;
}

std::string package(const std::vector<kado_tools::PackageMember>& members)
{
    std::string image, error;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the test goes on with whatever is in the image.
    EXPECT_TRUE(kado_tools::WritePackage(members, image, error)) << error;
    return image;
}

std::string binaryGrammar(const std::string& language)
{
    std::string image, error;
    // The rule's words play no part in the tests below; they look at the language, which ReadFSG
    // and DefineGramBuff take from the package's "bgf" member.
    EXPECT_TRUE(kado_tools::WriteBinaryGrammar("language " + language + "; <r> = one | two;", true,
                                               image, error))
        << error;
    return image;
}

// The helpers turn a vocabulary's words and the log into plain strings, so that a test can compare
// a whole result at once. Files are written under the fixture's files_ directory.
class DcVocabReadTest : public VocabTest {
protected:
    std::string file(const std::string& name, const std::string& bytes)
    {
        std::string path = files_.file(name);
        kado_test::write_file(path, bytes);
        return path;
    }
    // The spellings of the vocabulary's list, blank-separated ("" shown as <>).
    static std::string words(DC_Vocab& vocab)
    {
        std::string out;
        for (int k = 0; k < vocab.wordCount(); ++k) {
            // A null spelling and an empty one both come out as <>, so a comparison through this
            // helper cannot tell them apart.
            const char* s = vocab.vocab_word_list->Get(k);
            out += (k ? " " : "") + (s && *s ? std::string(s) : std::string("<>"));
        }
        return out;
    }
    // The text lines captured since the last look, without the log's
    // prefix ("#TAG# [seq=N] ").
    static std::vector<std::string> logLines()
    {
        std::vector<std::string> out;
        for (const std::string& line : capture().lines) {
            // Only the first "] " ends the prefix. PrintMach lines hold another one, as in "[1: 2]
            // ", which has to survive in the text.
            size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }
    // Whether `part` appears as consecutive lines of `lines`.
    static bool holds(const std::vector<std::string>& lines, const std::vector<std::string>& part)
    {
        return std::search(lines.begin(), lines.end(), part.begin(), part.end()) != lines.end();
    }
};

TEST_F(DcVocabReadTest, ReadFsgKindsResultsAndMessages)
{
    // 8 and 56 characters make 64 bytes, the shortest length that gets past the size check; the
    // 63-byte row below is refused with message 102.
    std::string viterbi = "VITIMAGE" + std::string(56, 'v');
    std::string plain = serverBuffer();
    std::string longer = plain;
    // The first four bytes hold the grammar's total size. One more than the file holds is enough
    // for a refusal.
    int32_t tooLong = static_cast<int32_t>(plain.size()) + 1;
    std::memcpy(&longer[0], &tooLong, 4);
    std::string wrongOrder = plain;
    // This differs from the mark in one bit. The file still counts as kind 1, but is refused with
    // message 95.
    const uint32_t notMark = 0xff0000feu;
    std::memcpy(&wrongOrder[4], &notMark, 4);
    std::string marked = markedBuffer();
    // Positive results are lengths: 12 is the "vid" text "Vocabulary:\n", which is preferred to
    // the "fsg" member beside it, and 5 is "graph". 1 is a Viterbi image, of which no data is
    // kept, and -2 is refused content.
    struct Case {
        const char* name;
        std::string bytes;
        int result;  // 0: the data's size
        int kind;
        std::vector<int> messages;
        bool data_kept;
    } const cases[] = {
        {"viterbi image", viterbi, 1, 4, {}, false},
        {"vid and fsg", package({{"fsg", marked}, {"vid", "Vocabulary:\n"}}), 12, 3, {}, true},
        {"fsg only", package({{"fsg", marked}}), 0, 2, {}, true},
        {"fsm", package({{"fsm", "graph"}}), 5, 4, {}, true},
        {"plain", plain, 0, 0, {}, true},
        {"marked", marked, 0, 1, {}, true},
        {"size word past the file", longer, -2, 0, {97}, true},
        {"wrong byte order", wrongOrder, -2, 1, {95}, true},
        {"fsg member in the wrong order", package({{"fsg", plain}}), -2, 2, {95}, true},
        {"63 bytes", std::string(63, 'x'), -2, -1, {102}, true},
        {"package without grammar data", package({{"tlb", "x"}}), -2, -1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        // A path other than the file's real one, so that the messages show which of the two they
        // name.
        vocab.file_path = "recorded.fsg";
        // Starts at -1 so that the rows expecting -1 show that no kind was recognised.
        int kind = -1;
        capture();
        int result = vocab.ReadFSG(file("g.bin", c.bytes).c_str(), kind);
        int expected =
            c.result ? c.result : static_cast<int>(c.kind >= 2 ? marked.size() : plain.size());
        EXPECT_EQ(result, expected);
        EXPECT_EQ(kind, c.kind);
        Captured seen = capture();
        EXPECT_EQ(seen.numbers(), c.messages);
        for (const tlk::Record& record : seen.messages)
            EXPECT_EQ(record.args.back().text, "recorded.fsg");  // the recorded path
        // Above 1 the result is the length of the data now held; 1 and the negative results are
        // codes and must not be used as lengths.
        if (result > 1) {
            ASSERT_NE(vocab.grammar_data, nullptr);
            EXPECT_EQ(vocab.grammar_length, result);
        }
        // Checked in one direction only: data_kept set to true makes no claim, and several refused
        // rows carry it as well.
        if (!c.data_kept) {
            EXPECT_EQ(vocab.grammar_data, nullptr);
        }
        if (c.result == 1) {
            EXPECT_EQ(vocab.file_image, nullptr);
        }
    }
}

TEST_F(DcVocabReadTest, ReadFsgCopiesAPlainGrammarAndDropsTheImage)
{
    std::string plain = serverBuffer();
    DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
    int kind = -1;
    // The 14 extra bytes must not be copied: the size word, not the file's length, sets how much
    // is taken.
    std::string path = file("plain.fsg", plain + "trailing bytes");
    ASSERT_EQ(vocab.ReadFSG(path.c_str(), kind), static_cast<int>(plain.size()));
    EXPECT_EQ(vocab.file_image, nullptr);
    // Built with its length, since the binary data contains zero bytes at which a plain C string
    // would end.
    EXPECT_EQ(std::string(vocab.grammar_data, static_cast<size_t>(vocab.grammar_length)), plain);
    // Read again: the copy is replaced, nothing leaks.
    ASSERT_EQ(vocab.ReadFSG(path.c_str(), kind), static_cast<int>(plain.size()));
}

TEST_F(DcVocabReadTest, ReadFsgMappingFailure)
{
    DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
    vocab.file_path = "recorded.fsg";
    int kind = -1;
    capture();
    // A file that cannot be opened gives -1, apart from the -2 for one that opens but holds
    // nothing usable.
    EXPECT_EQ(vocab.ReadFSG(files_.file("missing.fsg").c_str(), kind), -1);
    Captured seen = capture();
    // An ASSERT, because the next line indexes the first message.
    ASSERT_EQ(seen.numbers(), std::vector<int>{93});
    EXPECT_EQ(seen.messages[0].args[2].text, "open failed");
    EXPECT_EQ(vocab.file_image, nullptr);
}

TEST_F(DcVocabReadTest, ReadFsgSwitchesToTheSessionOfTheGrammarsLanguage)
{
    Session* german = new Session;
    german->language = const_cast<char*>("deu");
    pileSession(german);
    raise(LOG_ENG, 1);
    std::string bytes = package({{"fsg", markedBuffer()}, {"bgf", binaryGrammar("deu")}});
    {
        // The inner block ends the vocabulary before the session that its vocab_session points to
        // is deleted.
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        int kind = -1;
        capture();
        EXPECT_GT(vocab.ReadFSG(file("de.pkg", bytes).c_str(), kind), 0);
        EXPECT_EQ(kind, 2);
        EXPECT_NE(vocab.grammar_handle, nullptr);
        EXPECT_EQ(vocab.vocab_session, german);
        // Two things change together: the vocabulary's session and the global sessionState in
        // which the request goes on.
        EXPECT_EQ(sessionState, german);
        EXPECT_TRUE(capture().has_line("DC_Vocab::ReadFSG - grammar language is deu"));

        // DefineGramBuff over the same package only logs the difference.
        sessionState = session_.get();
        EXPECT_EQ(vocab.DefineGramBuff("de.pkg", const_cast<char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), 0, nullptr, nullptr),
                  0);
        EXPECT_EQ(sessionState, session_.get());
        EXPECT_TRUE(capture().has_line("Embedded has lang deu but parent has"));
        EXPECT_EQ(words(vocab), "<> one two zero <silence>");
    }
    // A language no piled session has (and no session without a language).
    {
        std::string other = package({{"fsg", markedBuffer()}, {"bgf", binaryGrammar("fra")}});
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        int kind = -1;
        capture();
        // With no session for the language the whole read fails, although the package's "fsg"
        // member is the same as in the first case.
        EXPECT_EQ(vocab.ReadFSG(file("fr.pkg", other).c_str(), kind), -2);
        Captured seen = capture();
        EXPECT_EQ(seen.numbers(), std::vector<int>{97});
        EXPECT_TRUE(seen.has_line(">> Unsupported language fra"));
    }
    // The global must not go on pointing at the session about to be deleted.
    sessionState = session_.get();
    // The language is a string literal, not allocated memory, so it is taken out before the
    // session is torn down.
    german->language = nullptr;
    deleteSession(german);
}

// The session of the grammar's language that belongs to another user
// becomes the vocabulary's, but the request goes on in the session of the
// user whose request it is.
TEST_F(DcVocabReadTest, ReadFsgLeavesAnotherUsersSessionToThatUser)
{
    Session* german = getSession("t2", "bob", "e2");
    // Both sessions get a user here, bob and ann. In the test before, the German session was given
    // only a language, and there sessionState did move to it.
    german->Define_Session(0, "deu", "bob", "e2", "t2", nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
    session_->Define_Session(0, "enu", "ann", "e1", "t1", nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    std::string bytes = package({{"fsg", markedBuffer()}, {"bgf", binaryGrammar("deu")}});
    {
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        int kind = -1;
        EXPECT_GT(vocab.ReadFSG(file("de.pkg", bytes).c_str(), kind), 0);
        EXPECT_EQ(vocab.vocab_session, german);
        EXPECT_EQ(sessionState, session_.get());
    }
    sessionState = session_.get();
    deleteSession(german);
}

TEST_F(DcVocabReadTest, DefineGramBuffListsTheSpellingsBetweenTheSpecialWords)
{
    // Version "03": no table after the arcs, which the reference reader
    // confirms for the writer's server layout.
    std::string old = serverBuffer("03");
    std::string path = file("old.fsg", old);
    std::string output;
    // A separate reader checks the writer's output first, so that a wrong buffer is not mistaken
    // for a decoder failure.
    ASSERT_EQ(kado_test::run_python("tools/sacovr_read.py", {"--server", path}, output, true), 0)
        << output;
    // Words are numbered from 1. Number 0 is the empty entry that DefineGramBuff puts in front, so
    // these numbers are also positions in the list.
    EXPECT_EQ(output,
              "layout server 03\nstates 3\narc 0 1 1 -256 0\narc 1 2 2 -512 0\n"
              "word 1 one\nword 2 two\nword 3 zero\n");
    std::string newer = serverBuffer("02");
    ASSERT_EQ(kado_test::run_python("tools/sacovr_read.py", {"--server", file("new.fsg", newer)},
                                    output, true),
              0);
    // The "02" layout adds the tag table that the full "03" listing above does not have.
    EXPECT_NE(output.find("tags 5\n"), std::string::npos) << output;

    for (const std::string version : {"03", "02"}) {
        std::string bytes = version == "03" ? old : newer;
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        EXPECT_EQ(vocab.DefineGramBuff("g.fsg", &bytes[0], static_cast<int>(bytes.size()), 0,
                                       nullptr, nullptr),
                  0)
            << version;
        EXPECT_EQ(words(vocab), "<> one two zero <silence>");
        EXPECT_EQ(vocab.file_path, "g.fsg");
        // The cursor ends behind the last entry: the empty word, three spellings and the silence
        // word make 5.
        EXPECT_EQ(vocab.word_cursor.position, 5);
    }
    // An "03" table read as the newer layout runs past section B.
    std::string asNewer = old;
    // Byte 15 is the last digit of the version text, so "03" becomes "02" while the rest stays.
    // The reader then expects a table that was never written, and its length check has to catch
    // that.
    asNewer[15] = '2';
    DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
    capture();
    EXPECT_EQ(vocab.DefineGramBuff("g.fsg", &asNewer[0], static_cast<int>(asNewer.size()), 0,
                                   nullptr, nullptr),
              3);
    EXPECT_EQ(messages(), std::vector<int>{94});

    // The session's inter-word silence word ends the list.
    SpeakerRecord speaker;
    // The word comes from the speaker record. Without one, as in the loop above, the list ends in
    // <silence>.
    speaker.interword_silence = const_cast<char*>("<sil>");
    session_->speaker_record = &speaker;
    DC_Vocab spoken("g", DC_VOCAB_GRAMMAR);
    EXPECT_EQ(
        spoken.DefineGramBuff("g.fsg", &old[0], static_cast<int>(old.size()), 0, nullptr, nullptr),
        0);
    EXPECT_EQ(words(spoken), "<> one two zero <sil>");
    // The record is a local and its word a literal, so both pointers are cleared before the record
    // goes out of scope.
    session_->speaker_record = nullptr;
    speaker.interword_silence = nullptr;
}

// Every refusal reads nothing outside the buffer, which is exactly as long
// as the bytes (the sanitizer build checks it).
TEST_F(DcVocabReadTest, DefineGramBuffRefusals)
{
    std::string good = serverBuffer();
    // Overwrites one 32-bit field at a byte offset in a fresh copy, so that each row has a single
    // fault.
    auto patched = [&](size_t at, int32_t value) {
        std::string b = good;
        std::memcpy(&b[at], &value, 4);
        return b;
    };
    std::string noNul = good;
    // The buffer's last byte is the NUL that ends the last spelling.
    noNul.back() = 'x';
    // Offsets from 64 on lie in section B: the state count, then one first-arc entry for each of
    // the three states, then the arc count at 64 + 4 + 12. The first arcs are 0, 1, 2, so writing
    // 0 at 64 + 4 + 8 makes the third smaller than the second.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int> messages;
    } const cases[] = {
        {"63 bytes", good.substr(0, 63), {102}},
        {"header 63", serverBuffer("03", GrammarFlaw::header_63), {94}},
        {"magic", serverBuffer("03", GrammarFlaw::bad_magic), {97}},
        {"section C count", serverBuffer("03", GrammarFlaw::section_c_entries), {97}},
        {"negative section", serverBuffer("03", GrammarFlaw::negative_section), {94}},
        {"one spelling more", serverBuffer("03", GrammarFlaw::spelling_off), {94}},
        {"total past the buffer", patched(0, static_cast<int32_t>(good.size()) + 1), {94}},
        {"sections past the total", patched(48, 1000), {94}},
        {"huge sections", patched(24, 0x7fffffff), {94}},
        {"negative spelling count", patched(52, -1), {94}},
        {"state count past section B", patched(64, 1000), {94}},
        {"arc count past section B", patched(64 + 4 + 12, 1000), {94}},
        {"descending first arcs", patched(64 + 4 + 8, 0), {94}},
        {"spellings without their NUL", noNul, {85, 94}},
        {"section 1 count without a word", patched(28, 1), {94}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A std::string keeps a NUL behind its last byte, which would hide a read one past the
        // end, above all in the row without its NUL. The vector has no such byte.
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
        capture();
        EXPECT_EQ(vocab.DefineGramBuff("bad.fsg", exact.data(), static_cast<int>(exact.size()), 0,
                                       nullptr, nullptr),
                  3);
        Captured seen = capture();
        // An ASSERT, because back() below must not be called on an empty list of messages.
        ASSERT_EQ(seen.numbers(), c.messages);
        // Message 94 is reported by DefineGrammar, and 97 and 102 by DefineGramBuff itself, so the
        // name shows which stage refused the buffer. The last message counts, since the row
        // without its NUL gives 85 first.
        EXPECT_EQ(seen.messages.back().args[1].text,
                  c.messages.back() == 94 ? "DC_Vocab::DefineGrammar" : "DC_Vocab::DefineGramBuff");
        // A refusal must not leave a partly filled list, even when it comes only at the spellings.
        EXPECT_EQ(vocab.wordCount(), 0);
    }
}

TEST_F(DcVocabReadTest, DefineGramBuffPackages)
{
    raise(LOG_ENG, 1);
    std::string fsg = serverBuffer();
    // The "fsg" member stands second, so it has to be found by its name and not by its position.
    std::string withFsg = package({{"vid", "x"}, {"fsg", fsg}});
    DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
    capture();
    EXPECT_EQ(vocab.DefineGramBuff("p.pkg", &withFsg[0], static_cast<int>(withFsg.size()), 0,
                                   nullptr, nullptr),
              0);
    EXPECT_TRUE(capture().has_line(">> No bgf in nested p.pkg (type 2)"));
    EXPECT_EQ(words(vocab), "<> one two zero <silence>");
    // Without a "bgf" member there is no language to compare, and the vocabulary has the current
    // session.
    EXPECT_EQ(vocab.vocab_session, session_.get());

    std::string without = package({{"vid", "x"}});
    EXPECT_EQ(vocab.DefineGramBuff("q.pkg", &without[0], static_cast<int>(without.size()), 0,
                                   nullptr, nullptr),
              3);
    EXPECT_EQ(messages(), std::vector<int>{97});
    // 40 bytes are too short for the header: the minimum length applies to the member taken out as
    // well, not just to the package.
    std::string shortFsg = package({{"fsg", fsg.substr(0, 40)}});
    EXPECT_EQ(vocab.DefineGramBuff("r.pkg", &shortFsg[0], static_cast<int>(shortFsg.size()), 0,
                                   nullptr, nullptr),
              3);
    EXPECT_EQ(messages(), std::vector<int>{102});
}

TEST_F(DcVocabReadTest, ReadThenDefineAMarkedFile)
{
    std::string marked = markedBuffer();
    DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
    int kind = -1;
    ASSERT_EQ(vocab.ReadFSG(file("m.fsg", marked).c_str(), kind), static_cast<int>(marked.size()));
    ASSERT_EQ(kind, 1);
    // A marked file stays mapped and grammar_data depends on that image, so the image has to last
    // as long as the data is used.
    ASSERT_NE(vocab.file_image, nullptr);
    EXPECT_EQ(vocab.DefineGramBuff("m.fsg", const_cast<char*>(vocab.grammar_data),
                                   vocab.grammar_length, 0, nullptr, nullptr),
              0);
    EXPECT_EQ(words(vocab), "<> one two zero <silence>");

    // A plain file is copied: the list over the copy keeps it.
    DC_Vocab plain("p", DC_VOCAB_GRAMMAR);
    std::string bytes = serverBuffer();
    ASSERT_EQ(plain.ReadFSG(file("p.fsg", bytes).c_str(), kind), static_cast<int>(bytes.size()));
    ASSERT_EQ(kind, 0);
    EXPECT_EQ(plain.DefineGramBuff("p.fsg", const_cast<char*>(plain.grammar_data),
                                   plain.grammar_length, 0, nullptr, nullptr),
              0);
    // The call is handed the vocabulary's own copy as its input. Clearing old data at the start
    // would free the bytes about to be read.
    EXPECT_EQ(plain.grammar_buffer.size(), bytes.size());
    EXPECT_EQ(words(plain), "<> one two zero <silence>");

    // Reading again drops the old data and the list laid over it.
    for (DC_Vocab* again : {&vocab, &plain}) {
        ASSERT_EQ(again->ReadFSG(file("v.vit", "VITIMAGE" + std::string(60, 'v')).c_str(), kind),
                  1);
        // The list was laid over the data just dropped, so any entry left in it would point at
        // released memory.
        EXPECT_EQ(again->wordCount(), 0);
        EXPECT_EQ(again->file_image, nullptr);
        EXPECT_TRUE(again->grammar_buffer.empty());
    }
}

TEST_F(DcVocabReadTest, PrintMachOfATwoStateGrammar)
{
    std::string bytes = serverBuffer();
    DC_Vocab vocab("g", DC_VOCAB_GRAMMAR);
    // Loads a real word list first, so that the word numbers in the hand-made arcs below have
    // spellings to print.
    ASSERT_EQ(vocab.DefineGramBuff("g.fsg", &bytes[0], static_cast<int>(bytes.size()), 0, nullptr,
                                   nullptr),
              0);
    // Two states: one arc from state 0 to the final state 1, and a second
    // arc to an unbound external reference.
    FSGarc_ arcs[2] = {{1, 1, -256, 0x0102}, {0xFFFF, 1, 0, 0}};
    // State 0 owns the arcs from 0 up to 2. State 1 starts at 2, which is also arc_count, so it
    // has none.
    int32_t first[2] = {0, 2};
    FSGram_ grammar;
    grammar.states = 2;
    grammar.first_arcs = reinterpret_cast<const unsigned char*>(first);
    grammar.arcs = reinterpret_cast<const unsigned char*>(arcs);
    grammar.arc_count = 2;
    vocab.extern_bindings = {1, -1};
    vocab.extern_words = {0, 3};

    capture();
    vocab.PrintMach(grammar);
    EXPECT_TRUE(logLines().empty());  // VOC off: nothing is written
    raise(LOG_VOC, 1);
    vocab.PrintMach(grammar);
    std::vector<std::string> lines = logLines();
    // An ASSERT, since both lines[0] and begin() + 1 below need at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].find("Dumping a compiled grammar"), 0u) << lines[0];
    const std::vector<std::string> expected = {
        "    Final State is 1, with 1 external vocabs",
        "  rel arc:  ->  next    ( prob logprb )        Word",
        "",
        "    State #0 has 2 arcs",
        "    \t0:  ->  1\t( 0.100  -1.00 ) [1: 2] \t1 one",
        "    \t1:  ->  1\t( 1.000   0.00 ) [0: 0] \t65535 <undefinedVoc>",
        "",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);

    // The grammar's own section 2 as read from the buffer.
    FsgLayout layout;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Has to come first: the check fills the layout that fsgSectionTwo uses to find its section.
    ASSERT_EQ(fsgCheckHeader(b, static_cast<int64_t>(bytes.size()), layout), 0);
    FSGram_ own;
    ASSERT_TRUE(fsgSectionTwo(b, layout, own));
    EXPECT_EQ(own.states, 3);
    EXPECT_EQ(own.arc_count, 2);
    vocab.PrintMach(own);
    // Arc numbers start again at 0 in each state, so the grammar's second arc is printed as 0
    // under state 1. Its -512 gives -2.00 and 0.010.
    EXPECT_TRUE(holds(logLines(), {"", "    State #1 has 1 arcs",
                                   "    \t0:  ->  2\t( 0.010  -2.00 ) [0: 0] \t2 two", ""}));

    // The list form, with its label.
    growable_array<fsgState> states;
    states.reserve(2);
    // The same arc array with a count of 1, so only the first of its two arcs may be printed.
    states.items[0] = {arcs, 1};
    states.items[1] = {nullptr, 0};
    // The items are written directly into the reserved space, so the count has to be set by hand.
    states.count = 2;
    char label[] = "after Remove-From";
    vocab.PrintMach(&states, label);
    EXPECT_TRUE(holds(logLines(), {"    \t0:  ->  1\t( 0.100  -1.00 ) [1: 2] \t1 one", "",
                                   "    -->> after Remove-From"}));
}

TEST_F(DcVocabReadTest, FileClassOpensTheResolvedFile)
{
    std::string cfg = file("vocab.cfg", "Vocabulary:\n");
    Resolve resolver("test", 4, 4);
    // The configuration file's directory is where "words" is looked for: the output turns up
    // beside vocab.cfg.
    ASSERT_EQ(resolver.open(cfg.c_str(), 2, nullptr), 0);
    {
        // The inner block makes the destructor close the file, so that the "x" is written out
        // before it is read back below.
        fileClass out("words-file", "words", "txt", &resolver);
        ASSERT_NE(out.file, nullptr);
        EXPECT_STREQ(out.file_name, "words.txt");
        EXPECT_EQ(out.count, 0);
        std::fputs("x", out.file);
    }
    resolver.close();
    EXPECT_EQ(kado_test::read_file(files_.file("words.txt")), "x");
    capture();
    // The directory does not exist and no resolver is given. The constructor reports the failure
    // by message 4 and a null file, so a caller has to test file before writing.
    fileClass missing("f", "no-such-dir/words", "txt", nullptr);
    EXPECT_EQ(missing.file, nullptr);
    EXPECT_EQ(messages(), std::vector<int>{4});
}

}  // namespace
