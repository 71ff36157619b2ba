// The pronunciation service: its settings and user pool over a cloud of two
// pools the test builds, the pronunciation and baseform queries for a word
// in a pool, a word in none and a phrase glued from two words, the reset of
// the temporary pool, and the sounds-like conversion through a language's
// conversion file (written by the test, whole and corrupted).
#include "bsi_direct.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "../record_fixture.h"
#include "bsfcloud.h"
#include "bsfpool.h"
#include "bsftrans.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "deco_speaker.h"
#include "session.h"
#include "spellcheck.h"
#include "spelling_tree_writer.h"
#include "test_util.h"
#include "wordlst.h"

namespace {
namespace bsi_direct_test {

using ConversionPairs = std::vector<std::pair<std::string, std::string>>;

// Overwrites four bytes that must already be there, lowest byte first, so 0x0102 becomes 02 01 00
// 00. The string does not grow: `at` + 4 may not pass its end. The shifts give the same bytes on
// any host.
void putLittle32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + (size_t)i] = (char)(value >> (8 * i) & 0xFF);
}

// A conversion file: the header (size, pair count, longest replacement)
// and the pairs.
std::string conversionFile(const ConversionPairs& pairs)
{
    // The 32 header bytes are reserved first and filled in at the end, when the size, the count
    // and the longest replacement are known. Bytes 4 to 7 and 16 to 31 stay zero.
    std::string bytes(32, '\0');
    size_t longest = 0;
    for (const auto& pair : pairs) {
        bytes += pair.first;
        bytes += '\0';
        bytes += pair.second;
        bytes += '\0';
        // The terminating NUL is not counted: "K S" counts as 3.
        longest = std::max(longest, pair.second.size());
    }
    // The size covers the header as well as the pairs. For {"a", "AH"} and {"b", "B"} it is 32 + 5
    // + 4 = 41.
    putLittle32(bytes, 0, (uint32_t)bytes.size());
    putLittle32(bytes, 8, (uint32_t)pairs.size());
    putLittle32(bytes, 12, (uint32_t)longest);
    return bytes;
}

// The pair for a blank has an empty replacement, so blanks vanish from the converted text, while
// the replacement for "x" itself contains a blank.
const ConversionPairs& phonePairs()
{
    // Table order decides: "ee" before "e", "a" before "ab".
    static const ConversionPairs pairs{{"ee", "IY"}, {"e", "EH"},  {"b", "B"},  {"a", "AH"},
                                       {" ", ""},    {"x", "K S"}, {"ab", "XX"}};
    return pairs;
}

// Copies the elements as they lie in memory, so T must be a plain type without pointers, and the
// bytes follow the host's byte order and padding.
template <class T>
std::string rawBytes(const std::vector<T>& items)
{
    return std::string(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
}

// The phones {X, D$, |, a, b, c} (numbers 0 to 5) of a small transducer
// (one question-less tree an arc); the silence phone is "c".
enum Phone : unsigned char { X = 0, DD = 1, BAR = 2, A = 3, B = 4, C = 5 };

// Maps each file name to its contents. The .res entry refers to the others by these names, so a
// file renamed here must be renamed there too.
std::map<std::string, std::string> transducerFiles()
{
    const std::vector<int16_t> alloarcToArc = {0, 0, 1, 1, 2};
    const std::vector<uint8_t> questions = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<Kado::TreeNode> nodes = {{-1, 1, 2, 4}, {3, 2, 0, -1}, {0, 0, 0, 0},
                                               {0, 0, 0, 1},  {6, 5, 1, 1},  {0, 0, 0, 2},
                                               {0, 0, 0, 3},  {0, 0, 0, 4}};
    const std::vector<int32_t> roots = {1, 4, 7, 0};
    const std::vector<int16_t> phoneToArcs = {-1, -1, -1, 3, -1, -1, -1, -1, -1, 0,
                                              1,  2,  0,  0, -1, -1, 1,  2,  -1};
    const std::vector<int32_t> order = {1, 0, 3, 4, 5, 2};
    // The length is given because the names are separated by NULs, at which a plain C string would
    // end. 13 counts the last written NUL but not the one the compiler adds.
    return {{"names.bin", std::string("X\0D$\0|\0a\0b\0c\0", 13)},
            {"map.bin", rawBytes(order)},
            {"a2a.bin", rawBytes(alloarcToArc)},
            {"questions.bin", rawBytes(questions)},
            {"tree.bin", rawBytes(nodes)},
            {"roots.bin", rawBytes(roots)},
            {"p2a.bin", rawBytes(phoneToArcs)},
            {"bsftrans.res",
             "Files:\n  Phone-Spellings = names.bin\n  Phone-SpellMap = map.bin\n"
             "  Alloarc->Arc = a2a.bin\n  Questions = questions.bin\n"
             "  Decision-Tree = tree.bin\n  Tree-Roots = roots.bin\n  Phone->Arcs = p2a.bin\n"
             "Special-Phones:\n  Silence-Phone = c\n"}};
}

// One record of a pool file. An empty soundsLike still takes up its NUL in the file.
struct Baseform {
    std::string spelling;
    std::string soundsLike;
    std::vector<unsigned char> phones;
};

// A pool file of version 1 (every record with its sounds-like).
std::string poolFile(const std::vector<Baseform>& baseforms)
{
    // The literal is split after "\0" because "\01" would be read as a single octal escape. The 10
    // bytes are the leading NUL, the eight characters of "1.En_USR" and a closing NUL.
    std::string bytes(
        "\0"
        "1.En_USR\0",
        10);
    for (const Baseform& b : baseforms) {
        // Spelling, sounds-like and phones each end with a NUL. Phone X has the number 0, the same
        // byte as that terminator, so the baseforms built here use A, B and C alone.
        bytes += b.spelling + '\0' + b.soundsLike + '\0';
        bytes.append(b.phones.begin(), b.phones.end());
        bytes += '\0';
    }
    return bytes;
}

// Copies the strings, so the result stays valid whatever the service later does with its lists.
// With a count of 0 the list pointer is not touched and may be null.
std::vector<std::string> listed(char** list, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(list[i]);
    return out;
}

class BsiDirectTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        session_.Define_Session(0, "enu", "u", "e", "t", nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
        sessionState = &session_;
        settings_ = files_.file("builder.ini");
        // There is no "Build Baseforms" line here: the tests that open a session with this file
        // rely on the value the service takes without one.
        kado_test::write_file(settings_,
                              "Phonetic Baseform Builder:\n\tReject Thresh = 2.5\n"
                              "\tReject Thresh Scale = 0.25\n");
        // The temporary pool is saved into the working directory.
        char here[4096];
        // The old directory is kept so that TearDown can return to it; otherwise the tests that
        // follow would run in this test's directory.
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        home_ = here;
        ASSERT_EQ(chdir(files_.path().c_str()), 0);
    }
    void TearDown() override
    {
        // The session's pointers are cleared before the objects behind them go. The cloud is
        // deleted two lines below, and speaker_, declared after session_, is destroyed before it.
        session_.bsf_cloud = nullptr;
        session_.speaker_record = nullptr;
        cloud_.reset();
        EXPECT_EQ(chdir(home_.c_str()), 0);
        RecordTest::TearDown();
    }

    // The language "enu" whose file names the conversion file "enu.slc"
    // holding `bytes`.
    void conversion(const std::string& bytes)
    {
        tree_.language("enu", "Info:\n\tCodepage = 1252\n\tSounds-like-conversion = enu.slc\n");
        kado_test::write_file(tree_.languageDir("enu") + "/enu.slc", bytes);
    }

    // The session's cloud: the transducer, the user pool (0), the
    // application pool (1), the temporary pool (2, holding a phrase glued
    // from two words, "gamma" and "delta"), and a spelling checker that
    // knows "gamma".
    void buildCloud()
    {
        // The .res file names the other files without a directory, so all of them are written side
        // by side before Initialize reads them.
        for (const auto& f : transducerFiles())
            kado_test::write_file(files_.file(f.first), f.second);
        ASSERT_EQ(trans_.Initialize(&session_, files_.file("bsftrans.res").c_str(), nullptr), 0);
        // Reset_Temp_Pool gives the silence word this phone; ResetKeepsOnlyTheSilenceWord checks
        // for it.
        ASSERT_EQ(trans_.silencePhoneM, C);
        cloud_.reset(new BsfCloud(&session_, "En_USR"));
        cloud_->Set_Transducer(&trans_);
        // Five records with repeats on purpose: "alpha" twice with no sounds-like, and "beta" with
        // "bay ta" twice, the two separated by "bee ta". Query_Baseforms must reduce them to three
        // rows.
        kado_test::write_file(files_.file("user.ppl"), poolFile({{"alpha", "", {A, B}},
                                                                 {"alpha", "", {A, C}},
                                                                 {"beta", "bay ta", {B}},
                                                                 {"beta", "bee ta", {B, A}},
                                                                 {"beta", "bay ta", {B, B}}}));
        kado_test::write_file(files_.file("app.ppl"), poolFile({{"gamma", "", {C, A}}}));
        // The tests address pools by number, so the order of these three calls matters and each
        // returned number is checked.
        ASSERT_EQ(cloud_->Add_Pool(files_.file("user.ppl").c_str(), -1, nullptr, nullptr), 0);
        ASSERT_EQ(cloud_->Add_Pool(files_.file("app.ppl").c_str(), -1, nullptr, nullptr), 1);
        ASSERT_EQ(cloud_->Add_Pool("", 103, nullptr, nullptr), 2);
        ASSERT_EQ(cloud_->GluePool(), 2);
        BsfPool* temporary = cloud_->Pool(2);
        // The phones of the first "alpha" (A, B) followed by those of the first "beta" (B). The
        // last argument of each Add below is the phone count: 3, 2 and 1.
        const unsigned char glued[] = {A, B, B};
        const unsigned char gamma[] = {C, A};
        const unsigned char delta[] = {B};
        ASSERT_GT(temporary->Add("alpha beta", "", glued, 1, 3), 0);
        ASSERT_GT(temporary->Add("gamma", "", gamma, 1, 2), 0);
        ASSERT_GT(temporary->Add("delta", "", delta, 1, 1), 0);

        std::vector<kado_tools::SpellingTreeWord> words(1);
        // "gamma" is also in the temporary pool, which lets a test see that words known to the
        // checker are left out of that pool's listing.
        words[0].spelling = "gamma";
        words[0].phones = {C, A};
        kado_tools::SpellingTreeFiles tree = kado_tools::WriteSpellingTree(words, -3);
        kado_test::write_file(files_.file("words.tre"), tree.tree);
        kado_test::write_file(files_.file("words.bsf"), tree.baseforms);
        ASSERT_EQ(cloud_->Spell_Checker()->Open(files_.file("words.tre").c_str(),
                                                files_.file("words.bsf").c_str()),
                  0);
        // With no silence word set for the speaker, a reset of the temporary pool falls back to
        // "<silence>".
        speaker_.interword_silence = nullptr;
        session_.speaker_record = &speaker_;
        session_.bsf_cloud = cloud_.get();
        // Discards whatever building the cloud has logged, so that a test's first capture holds
        // its own messages.
        capture();
    }

    Session session_;
    std::string settings_;
    std::string home_;
    // Takes the address of session_, which is declared earlier and so is constructed before this
    // member and destroyed after it.
    BsfTrans trans_{&session_};
    std::unique_ptr<BsfCloud> cloud_;
    SpeakerRecord speaker_;
};

// --- sounds-like conversion ----------------------------------------------------

TEST_F(BsiDirectTest, ConversionTakesTheFirstMatchingPairUpToASlash)
{
    conversion(conversionFile(phonePairs()));
    BSI_Direct service;
    service.slsInitialize("enu");
    ASSERT_TRUE(service.HasConversionTable());
    capture();

    // `messages` holds the expected message numbers in order; an empty list means that nothing may
    // be reported. `output` is what ConvertedText gives afterwards, which is empty after a
    // failure.
    struct Case {
        const char* text;
        int quiet;
        int result;
        const char* output;
        std::vector<int> messages;
    };
    // "a" comes before "ab" in the table; an empty text is reported even
    // when quiet.
    const Case cases[] = {
        {"bee", 0, 0, "BIY", {}},         //
        {"ab", 0, 0, "AHB", {}},          //
        {"a bex", 0, 0, "AHBEHK S", {}},  //
        {"be/x", 0, 0, "BEH", {}},        //
        {"/anything", 0, 0, "", {}},      //
        {"bz", 0, -1, "", {41}},          //
        {"bz", 1, -1, "", {}},            //
        {"", 0, -1, "", {40}},            //
        {"", 1, -1, "", {40}},
    };
    // "a bex" goes pair by pair: "a" gives AH, the blank nothing, "b" B, "e" EH and "x" K S, so
    // AHBEHK S. In "bz" the "b" converts but "z" has no pair, and the B already produced is not
    // left in the output. "/anything" succeeds with an empty result, unlike an empty text, which
    // fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(service.slsConvert(c.text, c.quiet), c.result);
        EXPECT_STREQ(service.ConvertedText(), c.output);
        Captured seen = capture();
        EXPECT_EQ(seen.numbers(), c.messages);
        if (c.messages == std::vector<int>{41}) {
            ASSERT_GE(seen.messages[0].args.size(), 3u);
            EXPECT_EQ(seen.messages[0].args[1].text, "BSI_Direct::slsConvert");
            // The message carries the whole text, not just the character that has no pair.
            EXPECT_EQ(seen.messages[0].args[2].text, "bz");
            EXPECT_TRUE(seen.has_line("Invalid character in sounds-like string 'bz'"));
        }
        if (c.messages == std::vector<int>{40}) {
            EXPECT_TRUE(seen.has_line("Sounds like string must be non-null"));
        }
    }
    // A client's text is traced with its control bytes escaped: a newline in
    // it starts no record (a record starts with its tag and number).
    EXPECT_EQ(service.slsConvert("z\nFORGED sound", 0), -1);
    Captured seen = capture();
    // The newline, byte 10, appears as a backslash and its three octal digits, 012.
    EXPECT_TRUE(seen.has_line("Invalid character in sounds-like string 'z\\012FORGED sound'"));
    EXPECT_FALSE(seen.has_line("] FORGED"));
}

TEST_F(BsiDirectTest, SoundsLikePartsOfSpellings)
{
    conversion(conversionFile(phonePairs()));
    BSI_Direct service;
    // Type 2 opens without a user pool, and the session has no cloud in this test; the sounds-like
    // functions need neither.
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 2), 0);

    // 80 and 81 characters lie on the two sides of the length limit for the part after the tilde.
    const std::string eighty(80, 'a');
    const std::string longer(81, 'a');
    // A part is taken from behind the first tilde when there is text on both sides of it, and its
    // underscores become blanks. Otherwise the spelling comes back unchanged, so a caller cannot
    // tell from the result alone whether there was a part.
    const struct {
        std::string spelling;
        std::string part;  // what extractSoundslike gives
    } cases[] = {
        {"IBM~a_bee", "a bee"},
        {"IBM~a~b", "a~b"},  // the first "~"
        {"~abc", "~abc"},    // "~" first: no sounds-like
        {"abc~", "abc~"},    // nothing after it
        {"abc", "abc"},
        {"w~" + eighty, eighty},
        {"w~" + longer, "w~" + longer},  // more than 80 characters: used whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spelling);
        EXPECT_EQ(service.extractSoundslike(c.spelling.c_str()), c.part);
    }

    // The conversion table was read from the session's language.
    std::string given = "stale", converted;
    EXPECT_EQ(service.Make_Soundslike("IBM~a_bee", given, converted, 0), 0);
    // `given` held "stale" before the call, so this also shows that the old value is replaced. The
    // part "a bee" then converts as AH, nothing, B, IY.
    EXPECT_EQ(given, "a bee");
    EXPECT_EQ(converted, "AHBIY");
    EXPECT_EQ(service.Make_Soundslike("bee", given, converted, 0), 0);
    // Without a tilde the spelling itself is converted, and the empty `given` tells the caller
    // that no sounds-like was supplied.
    EXPECT_EQ(given, "");
    EXPECT_EQ(converted, "BIY");
    capture();
    // "q" has no pair, so the conversion fails either way; the last argument decides just whether
    // message 41 is reported.
    EXPECT_EQ(service.Make_Soundslike("IBM~bq", given, converted, 1), -1);
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_EQ(service.Make_Soundslike("IBM~bq", given, converted, 0), -1);
    EXPECT_EQ(capture().numbers(), std::vector<int>{41});
}

TEST_F(BsiDirectTest, WithoutATableSpellingsPassUnconverted)
{
    const char* const cases[] = {"no language file", "no key", "no conversion file"};
    for (const char* what : cases) {
        SCOPED_TRACE(what);
        // Comparing pointers is enough here, because `what` is a copy of an element of `cases`.
        // The first pass writes no language file at all, and the third names a conversion file
        // that does not exist.
        if (what == cases[1]) tree_.language("enu", "Info:\n\tCodepage = 1252\n");
        if (what == cases[2]) tree_.language("enu", "Info:\n\tSounds-like-conversion = gone.slc\n");
        BSI_Direct service;
        ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 2), 0);
        // The tilde has a meaning just when there is a table: without one the spelling is not
        // split and its underscore stays.
        EXPECT_STREQ(service.extractSoundslike("IBM~a_bee"), "IBM~a_bee");
        std::string given, converted;
        EXPECT_EQ(service.Make_Soundslike("IBM~a_bee", given, converted, 0), 0);
        EXPECT_EQ(given, "");
        EXPECT_EQ(converted, "IBM~a_bee");
        EXPECT_FALSE(service.HasConversionTable());

        // The service counts as initialised: a file that appears later is
        // read only after the session is closed.
        conversion(conversionFile(phonePairs()));
        // The valid file is on disk by now, yet "bee" still passes through unconverted, since the
        // open service does not look again.
        EXPECT_EQ(service.Make_Soundslike("bee", given, converted, 0), 0);
        EXPECT_EQ(converted, "bee");
        service.Close_Session();
        ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 2), 0);
        EXPECT_EQ(service.Make_Soundslike("bee", given, converted, 0), 0);
        EXPECT_EQ(converted, "BIY");
        // Removes both files so that the next pass does not start with this pass's working table.
        std::remove((tree_.languageDir("enu") + "/enu.lid").c_str());
        std::remove((tree_.languageDir("enu") + "/enu.slc").c_str());
        capture();
    }
}

TEST_F(BsiDirectTest, CorruptConversionFilesAreRefused)
{
    // 41 bytes: the header to offset 31, "a" and "AH" with their NULs from 32 to 36, "b" and "B"
    // from 37 to 40. The cases below each damage a copy of it, apart from the last, which builds
    // its own.
    const std::string good = conversionFile({{"a", "AH"}, {"b", "B"}});
    const struct {
        const char* what;
        std::function<std::string()> bytes;
    } cases[] = {
        {"shorter than the header", [&] { return good.substr(0, 31); }},
        {"size field beyond the file",
         [&] {
             std::string b = good;
             // Claims 42 bytes where the file has 41.
             putLittle32(b, 0, (uint32_t)b.size() + 1);
             return b;
         }},
        {"size field inside the header",
         [&] {
             std::string b = good;
             // One byte less than the header itself, although the file is complete.
             putLittle32(b, 0, 31);
             return b;
         }},
        {"more pairs than the bytes hold",
         [&] {
             std::string b = good;
             // Two pairs are present, so reading a third would run past the end.
             putLittle32(b, 8, 3);
             return b;
         }},
        {"a huge pair count",
         [&] {
             std::string b = good;
             // The largest 32-bit value, which is also -1 if taken as signed; a check has to hold
             // for both readings.
             putLittle32(b, 8, 0xFFFFFFFFu);
             return b;
         }},
        {"last replacement without its NUL",
         [&] {
             std::string b = good.substr(0, good.size() - 1);
             // The size is lowered to 40 to match the shortened file, so that the missing NUL is
             // the one thing wrong and the size check cannot catch it first.
             putLittle32(b, 0, (uint32_t)b.size());
             return b;
         }},
        {"size field cutting the last pair",
         [&] {
             std::string b = good;
             // A size of 39 ends right after "b" and its NUL, so the replacement lies outside the
             // stated size although its bytes are in the file.
             putLittle32(b, 0, (uint32_t)b.size() - 2);
             return b;
         }},
        {"empty source text",
         [] {
             // An empty source text would match at any position without consuming a character, so
             // a conversion using it could not advance.
             return conversionFile({{"a", "AH"}, {"", "Q"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conversion(c.bytes());
        BSI_Direct service;
        service.slsInitialize("enu");
        EXPECT_FALSE(service.HasConversionTable());
        Captured seen = capture();
        // One refusal gives exactly one message, which names the method and the file.
        ASSERT_EQ(seen.numbers(), std::vector<int>{8});
        ASSERT_GE(seen.messages[0].args.size(), 3u);
        EXPECT_EQ(seen.messages[0].args[1].text, "BSI_Direct::slsInitialize");
        EXPECT_NE(seen.messages[0].args[2].text.find("enu.slc"), std::string::npos);
        // With a table loaded this would give "ab". The whole spelling shows that the pairs read
        // before the fault are not kept.
        EXPECT_STREQ(service.extractSoundslike("ab~ab"), "ab~ab");
    }

    // Bytes after the size the header gives are not read.
    conversion(good + std::string("\xff\xff", 2));
    // The header still says 41 while the file now has 43 bytes, which is accepted.
    BSI_Direct service;
    service.slsInitialize("enu");
    EXPECT_TRUE(service.HasConversionTable());
    EXPECT_TRUE(capture().messages.empty());
    EXPECT_EQ(service.slsConvert("ab", 0), 0);
    EXPECT_STREQ(service.ConvertedText(), "AHB");
}

// --- settings ------------------------------------------------------------------

TEST_F(BsiDirectTest, SettingsThatRefuseTheSession)
{
    // The same service is used throughout, so each attempt also shows that a refused one before it
    // does no lasting harm.
    BSI_Direct service;
    const std::string missing = files_.file("none.ini");
    EXPECT_EQ(service.Open_Session(missing.c_str(), 0, &session_, 0), -1);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"BSI_Direct::Open_Session " + missing});
    EXPECT_EQ(service.Open_Session(missing.c_str(), 0, &session_, 1), -1);
    // Reading the failures also clears them, so the count of 1 belongs to this second attempt.
    EXPECT_EQ(openFailures().size(), 1u);
    // Type 2 needs neither the file nor a pool.
    EXPECT_EQ(service.Open_Session(missing.c_str(), 0, &session_, 2), 0);
    EXPECT_TRUE(openFailures().empty());
    EXPECT_EQ(service.UserPool(), nullptr);

    const std::string off = files_.file("off.ini");
    kado_test::write_file(off, "Phonetic Baseform Builder:\n\tBuild Baseforms = 0\n");
    EXPECT_EQ(service.Open_Session(off.c_str(), 0, &session_, 0), -1);
    // Types run from 0 to 2; the values just outside on either side are refused even with a valid
    // settings file.
    EXPECT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 3), -1);
    EXPECT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, -1), -1);
    // Without a cloud there is no user pool to choose.
    EXPECT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 0), -1);
    EXPECT_EQ(service.Open_Session(settings_.c_str(), 0, nullptr, 0), -1);
}

// --- the user pool and the queries over the cloud ----------------------------------

TEST_F(BsiDirectTest, OpenSessionChoosesALoadedPoolOfTheCloud)
{
    buildCloud();
    // A package pool registered unread has a number but is not loaded.
    ASSERT_EQ(cloud_->Add_Pool(files_.file("grammar.pol").c_str(), -1, nullptr, nullptr), 3);
    // The low 16 bits are read as a signed number: 0x10001 gives 1, 0x7FFF0000 gives 0 and 0xFFFF
    // gives -1. Types 0 and 1 fail when that number has no loaded pool. Type 2 succeeds without a
    // pool, but still takes the pool when there is one.
    const struct {
        int pool;
        int type;
        int result;
        int chosen;  // the pool number of the user pool, -1 none
    } cases[] = {
        {0, 0, 0, 0},          {1, 0, 0, 1},
        {2, 1, 0, 2},          {0x10001, 0, 0, 1},   // the low 16 bits
        {0x7FFF0000, 0, 0, 0}, {0xFFFF, 0, -1, -1},  // -1
        {-2, 0, -1, -1},       {3, 0, -1, -1},       // not loaded
        {4, 0, -1, -1},        {4, 2, 0, -1},
        {3, 2, 0, -1},         {1, 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pool) + " type " + std::to_string(c.type));
        BSI_Direct service;
        EXPECT_EQ(service.Open_Session(settings_.c_str(), c.pool, &session_, c.type), c.result);
        EXPECT_EQ(service.UserPool(), c.chosen >= 0 ? cloud_->Pool(c.chosen) : nullptr);
    }

    BSI_Direct service;
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 0), 0);
    EXPECT_FLOAT_EQ(service.RejectThreshold(), 2.5f);
    EXPECT_FLOAT_EQ(service.RejectThresholdScale(), 0.25f);
    // The settings file does not set this value, so the result comes from the type: 1 for type 0,
    // and 2 for type 1 below.
    EXPECT_EQ(service.BuildBaseforms(), 1);
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 1), 0);
    EXPECT_EQ(service.BuildBaseforms(), 2);
    service.Close_Session();
    EXPECT_EQ(service.UserPool(), nullptr);
}

TEST_F(BsiDirectTest, TheCloudKnowsNoPronunciation)
{
    // The server's cloud gives no baseform for a spelling and no phone
    // string for a baseform: a word in a pool, a phrase glued from two
    // words in the temporary pool and a word in none all answer 81, and
    // the outputs are cleared.
    buildCloud();
    BSI_Direct service;
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 0), 0);
    for (const char* spelling : {"alpha", "gamma", "alpha beta", "zulu"}) {
        for (int exact : {0, 1}) {
            SCOPED_TRACE(std::string(spelling) + " exact " + std::to_string(exact));
            int count = 7;
            // Any non-null pointer will do as a starting value, so that the clearing can be seen;
            // it is not dereferenced. The count starts at 7 for the same reason.
            char** sounds = reinterpret_cast<char**>(&count);
            char** phones = sounds;
            EXPECT_EQ(
                service.Query_Pronunciation(spelling, exact, nullptr, 0, &count, &sounds, &phones),
                81);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(sounds, nullptr);
            EXPECT_EQ(phones, nullptr);
            // Each output pointer may be null, and the answer is the same.
            EXPECT_EQ(
                service.Query_Pronunciation(spelling, exact, nullptr, 0, nullptr, nullptr, nullptr),
                81);
        }
    }

    // Through a vocabulary whose lexemes name baseforms of the user pool.
    const int app = 0x31;
    DC_Vocab* vocab = new DC_Vocab("v", DC_VOCAB_COMMAND);
    ASSERT_NE(vocab->vocab_word_list, nullptr);
    vocab->vocab_word_list->Initialize(8, 256, WL_GROWABLE);
    Word_ListIterator cursor;
    for (const char* word : {"zero", "alpha", "beta"})
        vocab->vocab_word_list->Add(cursor, word);
    ASSERT_EQ(vocab->Of_Expand(4), 0);
    vocab->lexeme_total = 4;
    // Entry i of both arrays describes lexeme i. "alpha" is word 1 and has lexemes 1 and 2 with
    // baseforms 0 and 1; "beta" has lexeme 3 with baseform 2; "zero" carries -1 in place of a
    // baseform number.
    vocab->lexeme_words = {0, 1, 1, 2};
    vocab->lexeme_baseforms = {-1, 0, 1, 2};
    const int slot = Vocab_List.Add(vocab, app);
    // This test registers no vocabulary called "other", so the loop covers a name that is found
    // and one that is not.
    for (const char* name : {"v", "other"}) {
        SCOPED_TRACE(name);
        int count = 0;
        char** sounds = nullptr;
        char** phones = nullptr;
        EXPECT_EQ(service.Query_Pronunciation("alpha", 0, name, app, &count, &sounds, &phones), 81);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(service.Query_Pronunciation("alpha", 0, name, app, nullptr, nullptr, nullptr),
                  81);
    }
    Vocab_List.Drop(slot);
    // The answer 81 is an ordinary result here and is not logged.
    EXPECT_TRUE(capture().messages.empty());
}

TEST_F(BsiDirectTest, BaseformsOfTheUserAndTheTemporaryPool)
{
    buildCloud();
    BSI_Direct service;
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 0), 0);
    int count = -1;
    char** spellings = nullptr;
    char** sounds = nullptr;
    // A spelling again only with another sounds-like.
    ASSERT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 0), 0);
    // Five records give three rows. The second "beta" with "bay ta" is dropped although "bee ta"
    // stands between the two, so comparing neighbours alone would not do.
    EXPECT_EQ(listed(spellings, count), (std::vector<std::string>{"alpha", "beta", "beta"}));
    EXPECT_EQ(listed(sounds, count), (std::vector<std::string>{"", "bay ta", "bee ta"}));
    // The temporary pool without the words the spelling checker knows.
    ASSERT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 1), 0);
    EXPECT_EQ(listed(spellings, count), (std::vector<std::string>{"alpha beta", "delta"}));
    EXPECT_EQ(listed(sounds, count), (std::vector<std::string>{"", ""}));
    // The user pool is listed whole.
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 1, &session_, 0), 0);
    // "gamma" is listed here although the spelling checker knows it: that filter applies to the
    // temporary pool, not to the user pool.
    ASSERT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 0), 0);
    EXPECT_EQ(listed(spellings, count), std::vector<std::string>{"gamma"});

    // Without the pool: nothing, and no lists; a user pool the cloud has
    // removed since is gone too.
    cloud_->Remove_Pool(1);
    ASSERT_EQ(cloud_->Pool(1), nullptr);
    // The service must find the removal out for itself, as nothing tells it; a pool pointer kept
    // from Open_Session would dangle here.
    EXPECT_EQ(service.UserPool(), nullptr);
    count = 5;
    EXPECT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 0), 0);
    EXPECT_EQ(count, 0);
    // The cloud has no pool 9, but type 2 opens all the same and leaves the service without a user
    // pool.
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 9, &session_, 2), 0);
    EXPECT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 0), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(spellings, nullptr);
    EXPECT_EQ(sounds, nullptr);
    cloud_->Remove_Pool(2);
    ASSERT_EQ(cloud_->GluePool(), -1);
    count = 5;
    EXPECT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 1), 0);
    EXPECT_EQ(count, 0);
    // Returns 1 when there is no temporary pool to reset, and 0 when the reset was done. Neither
    // case is logged.
    EXPECT_EQ(service.Reset_Temp_Pool(), 1);
    EXPECT_TRUE(capture().messages.empty());
}

TEST_F(BsiDirectTest, ResetKeepsOnlyTheSilenceWord)
{
    buildCloud();
    BSI_Direct service;
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 0), 0);
    BsfPool* temporary = cloud_->Pool(2);
    for (const char* silence : {"<silence>", "<sil>"}) {
        SCOPED_TRACE(silence);
        char name[16];
        std::snprintf(name, sizeof name, "%s", silence);
        // strcmp gives 0 for "<silence>", so that pass leaves the speaker's word null and tests
        // the default name. The "<sil>" pass sets the word through the local buffer.
        speaker_.interword_silence = std::strcmp(silence, "<silence>") ? name : nullptr;
        ASSERT_EQ(service.Reset_Temp_Pool(), 0);
        // The first pass starts from three words. The second starts from the "<silence>" of the
        // first, which must go as well.
        EXPECT_EQ(temporary->Iterate(), 1);
        int count = 0;
        char** spellings = nullptr;
        char** sounds = nullptr;
        ASSERT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 1), 0);
        EXPECT_EQ(listed(spellings, count), std::vector<std::string>{silence});
        EXPECT_EQ(listed(sounds, count), std::vector<std::string>{""});
        Word_ListIterator it;
        const int index = temporary->Find(it, silence, 1);
        ASSERT_GE(index, 0);
        const unsigned char* phones = temporary->Phones(index);
        ASSERT_NE(phones, nullptr);
        // The first byte of Phones is the number of phones that follow, so {1, C} is a single
        // phone, the transducer's silence phone.
        EXPECT_EQ(std::vector<unsigned char>(phones, phones + 1 + phones[0]),
                  (std::vector<unsigned char>{1, C}));
    }
    // `name` went out of scope with its pass, so the speaker must not keep pointing at it.
    speaker_.interword_silence = nullptr;
}

TEST_F(BsiDirectTest, AClosedServiceLeavesTheSessionsCloudAlone)
{
    buildCloud();
    BSI_Direct service;
    ASSERT_EQ(service.Open_Session(settings_.c_str(), 0, &session_, 0), 0);
    service.Close_Session();
    BsfPool* temporary = cloud_->Pool(2);
    int const held = temporary->Iterate();
    // "alpha beta", "gamma" and "delta" from buildCloud. The count must still be 3 after the
    // refused reset below.
    ASSERT_EQ(held, 3);
    EXPECT_EQ(service.Reset_Temp_Pool(), 1);
    EXPECT_EQ(temporary->Iterate(), held);
    int count = -1;
    char** spellings = nullptr;
    char** sounds = nullptr;
    char** phones = nullptr;
    EXPECT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 1), 0);
    EXPECT_EQ(count, 0);
    // The session's clean-up deletes the cloud once the service is closed.
    session_.bsf_cloud = nullptr;
    // The session's pointer was cleared first. From here on, a pool or cloud pointer still held by
    // the service would lead to freed memory, so the calls are repeated and must answer as they
    // did before the deletion.
    cloud_.reset();
    EXPECT_EQ(service.Reset_Temp_Pool(), 1);
    EXPECT_EQ(service.Query_Baseforms(&count, &spellings, &sounds, 1), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(service.Query_Pronunciation("alpha", 0, nullptr, 0, &count, &sounds, &phones), 81);
}

}  // namespace bsi_direct_test
}  // namespace
