// The lexical vocabulary view and the pronunciation dictionary over it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dictionary_lexeme_kado.h"
#include "kado_log_capture.h"
#include "lexvocabapi.h"
#include "test_util.h"

namespace {

// A vocabulary block laid out by hand: the lexeme table, a second table of
// `second` entries, the baseform units, the per-lexeme table when
// `perLexeme`, then the spelling text (ordinary, then external).
struct BlockSpec {
    // Word 0 holds the spelling offset in its low bits and the transparent flag in its top bit, so
    // 0x80000004 is a transparent lexeme spelled at offset 4. The baseform index counts 16-bit
    // units, not bytes.
    std::vector<std::pair<uint32_t, int32_t>> lexemes;  // word 0, baseform index
    // A baseform is a phone count followed by that many phones: 2, 15, 16 stands for the phones 15
    // and 16.
    std::vector<int16_t> baseforms;
    std::string spellings;
    std::string externs;
    // The two counts are of distinct words, not of lexemes. They are given apart from the texts,
    // so a case can make the declared number disagree with the spellings in use.
    int32_t nSpellings = 0;
    int32_t nExterns = 0;
    int32_t second = 0;
    bool perLexeme = false;
};

// Appends the sections in the order the view expects and fills the header last, when the lengths
// are known. Sample() gives 40 bytes of lexemes, 16 of the second table, 24 of baseforms and 15 of
// text, so its block is 64 + 95 = 159 bytes long, or 179 with the per-lexeme table. Nothing is
// validated here, which lets the cases below build broken blocks.
std::string MakeBlock(BlockSpec const& b)
{
    int32_t const count = static_cast<int32_t>(b.lexemes.size());
    std::string body;
    for (auto const& l : b.lexemes) {
        body.append(reinterpret_cast<char const*>(&l.first), 4);
        body.append(reinterpret_cast<char const*>(&l.second), 4);
    }
    // An entry takes 8 bytes here and 4 in the per-lexeme table. The contents are filler; what
    // matters is the size, which moves the sections that follow.
    body.append(8 * static_cast<size_t>(b.second), '\x55');
    body.append(reinterpret_cast<char const*>(b.baseforms.data()), 2 * b.baseforms.size());
    if (b.perLexeme) body.append(4 * static_cast<size_t>(count), '\x77');
    body += b.spellings + b.externs;
    // Header words not set below stay zero. Words 5, 7 and 10 are lengths in bytes, while 3, 4, 8
    // and 9 count entries.
    int32_t h[16] = {0};
    h[1] = 64;
    // The block length includes the 64 bytes of the header.
    h[2] = static_cast<int32_t>(64 + body.size());
    h[3] = count;
    h[4] = b.nSpellings;
    h[5] = static_cast<int32_t>(b.spellings.size());
    h[7] = static_cast<int32_t>(2 * b.baseforms.size());
    h[8] = b.second;
    h[9] = b.nExterns;
    h[10] = static_cast<int32_t>(b.externs.size());
    h[11] = 100;
    h[12] = 5;
    h[15] = b.perLexeme ? 1 : 0;
    return std::string(reinterpret_cast<char const*>(h), 64) + body;
}

// Words: "yes" (two pronunciations), "uh" (transparent), "no", and the
// external "$ext".  Baseforms: yes 3 phones, yes 1 phone, uh none, no 2.
BlockSpec Sample(bool perLexeme = false)
{
    BlockSpec b;
    // The length is passed because the text holds NULs; without it the string would end after
    // "yes". The words start at offsets 0, 4 and 7, and the external text follows at 10.
    b.spellings = std::string("yes\0uh\0no\0", 10);
    b.externs = std::string("$ext\0", 5);
    // Index 0 reads as 11 12 13, index 4 as 14, index 6 as no phones, index 7 as 15 16 and index
    // 10 as 17. The lexemes below must point at these count units.
    b.baseforms = {3, 11, 12, 13, 1, 14, 0, 2, 15, 16, 1, 17};
    b.lexemes = {{0, 0}, {0, 4}, {0x80000000u | 4, 6}, {7, 7}, {10, 10}};
    b.nSpellings = 3;
    b.nExterns = 1;
    b.second = 2;
    b.perLexeme = perLexeme;
    return b;
}

// The optional table lies directly before the text, so it moves the text by 4 bytes for each of
// the 5 lexemes. The answers in the loop must be the same for both views.
TEST(LexVocabTest, SectionsWithAndWithoutThePerLexemeTable)
{
    std::string const without = MakeBlock(Sample(false));
    std::string const with = MakeBlock(Sample(true));
    LexVocabAPI a(without.data());
    LexVocabAPI b(with.data());
    // Offsets from the start of the block can be compared between two blocks, which the addresses
    // themselves cannot.
    auto at = [](LexVocabAPI const& v) {
        return reinterpret_cast<unsigned char const*>(v.spelling_text()) - v.block();
    };
    EXPECT_EQ(4 * 5, at(b) - at(a));
    EXPECT_FALSE(a.has_lexeme_values());
    EXPECT_TRUE(b.has_lexeme_values());
    EXPECT_EQ(b.spelling_text(), reinterpret_cast<char const*>(b.lexeme_values()) + 20);
    for (LexVocabAPI const* v : {&a, &b}) {
        EXPECT_EQ(5, v->lexeme_count());
        // Three ordinary words and one external word; the second "yes" adds a lexeme but no word.
        EXPECT_EQ(4, v->word_count());
        EXPECT_STREQ("yes", v->spelling_of(1));
        EXPECT_STREQ("no", v->spelling_of(3));
        EXPECT_STREQ("$ext", v->extern_text());
        EXPECT_STREQ("$ext", v->spelling_of(4));
        EXPECT_EQ(-1, v->garbage_lexeme());
        EXPECT_EQ(100, v->range1_start());
        // The end is the start plus the length, 100 + 5.
        EXPECT_EQ(105, v->range1_end());
        std::string why;
        EXPECT_TRUE(LexVocabAPI::check(v->block(), v->header().blockLength, why)) << why;
    }
}

TEST(LexVocabTest, LexemeFieldsAndBaseforms)
{
    std::string const block = MakeBlock(Sample());
    LexVocabAPI v(block.data());
    EXPECT_TRUE(v.is_transparent(2));
    EXPECT_EQ(4, v.spelling_offset(2));  // 0x80000004: transparent, offset 4
    EXPECT_FALSE(v.is_transparent(0));
    EXPECT_EQ(0, v.baseform_length(v.baseform_index(2)));  // no phones
    EXPECT_EQ(3, v.baseform_length(v.baseform_index(0)));
    // Phones are numbered from 0 behind the count, so phone 2 of index 0 is unit 0 + 1 + 2, which
    // holds 13.
    EXPECT_EQ(13, v.baseform_phone(v.baseform_index(0), 2));
    // The first external spelling sits at word 5.
    EXPECT_TRUE(v.is_external_offset(v.header().spellingLength));
    // The external range is half open. With 10 bytes of ordinary and 5 of external text it covers
    // 10 to 14, so 9 and 15 both fall outside.
    EXPECT_FALSE(v.is_external_offset(v.header().spellingLength - 1));
    EXPECT_FALSE(v.is_external_offset(v.header().spellingLength + v.header().externLength));
}

// The table is null until build_word2lex succeeds. Entry w is the first lexeme of word w, counted
// from 1, and entry 0 is -1; lexeme 1, the second "yes", therefore appears nowhere.
TEST(LexVocabTest, WordToLexemeTable)
{
    std::string const block = MakeBlock(Sample());
    LexVocabAPI v(block.data());
    EXPECT_EQ(nullptr, v.word2lex());
    ASSERT_TRUE(v.build_word2lex());
    // The two pronunciations of "yes" count once.
    std::vector<int32_t> const table(v.word2lex(), v.word2lex() + v.word_count() + 1);
    EXPECT_EQ((std::vector<int32_t>{-1, 0, 2, 3, 4}), table);

    struct Case {
        char const* name;
        int32_t nSpellings;
        std::vector<std::pair<uint32_t, int32_t>> lexemes;
    } const cases[] = {
        {"more words than declared", 2, {{0, 0}, {4, 0}, {7, 0}, {10, 0}}},
        {"fewer words than declared", 5, {{0, 0}, {4, 0}, {7, 0}, {10, 0}}},
    };
    // Four spellings are in use, but the header declares 2 + 1 = 3 words in the first case and 5 +
    // 1 = 6 in the second. A build that fails must leave no table behind.
    for (Case const& c : cases) {
        BlockSpec b = Sample();
        b.nSpellings = c.nSpellings;
        b.lexemes = c.lexemes;
        std::string const bad = MakeBlock(b);
        LexVocabAPI w(bad.data());
        EXPECT_FALSE(w.build_word2lex()) << c.name;
        EXPECT_EQ(nullptr, w.word2lex()) << c.name;
    }
}

// Each case changes a fresh sample. The text has 15 bytes, so offset 15 is the first outside it.
// The baseform area has 12 units: index 12 is outside, while index 11 is inside but reads 17 as
// its phone count. In the cut block the header still gives the full length, one byte more than is
// passed.
TEST(LexVocabTest, CheckFindsBlocksThatDoNotHold)
{
    struct Case {
        char const* name;
        std::function<void(BlockSpec&)> change;
        int trim;  // bytes cut from the end
    } const cases[] = {
        {"spelling past the text", [](BlockSpec& b) { b.lexemes[3].first = 15; }, 0},
        {"spelling without its NUL", [](BlockSpec& b) { b.externs = "$ext"; }, 0},
        {"spelling running into the external words",
         [](BlockSpec& b) { b.spellings = std::string("yes\0uh\0no", 9); }, 0},
        {"baseform index past the area", [](BlockSpec& b) { b.lexemes[0].second = 12; }, 0},
        {"baseform running past the area", [](BlockSpec& b) { b.lexemes[4].second = 11; }, 0},
        {"negative phone count", [](BlockSpec& b) { b.baseforms[6] = -1; }, 0},
        {"block cut short", [](BlockSpec&) {}, 1},
    };
    for (Case const& c : cases) {
        BlockSpec b = Sample();
        c.change(b);
        std::string const block = MakeBlock(b);
        // A std::string keeps a NUL behind its last byte, which could end "$ext" and hide the
        // missing terminator. The vector holds exactly the bytes under test.
        std::vector<char> exact(block.begin(), block.end() - c.trim);
        std::string why;
        EXPECT_FALSE(LexVocabAPI::check(exact.data(), static_cast<int64_t>(exact.size()), why))
            << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

// The members depend on each other in declaration order: vocab_ is built over the bytes of block_,
// and dict_ over vocab_. Reordering them would use an object before it is constructed.
class DictionaryLexemeTest : public ::testing::Test {
protected:
    void SetUp() override { kado_test::ensure_master_logger(); }

    std::string block_ = MakeBlock(Sample());
    LexVocabAPI vocab_{block_.data()};
    Kado::DictionaryLexeme<short> dict_{&vocab_};
};

TEST_F(DictionaryLexemeTest, Pronunciations)
{
    EXPECT_EQ(5, dict_.get_number_of_pronunciations());
    short* phones = nullptr;
    ASSERT_EQ(3, dict_.get_pronunciation(0, phones));
    EXPECT_EQ((std::vector<short>{11, 12, 13}), std::vector<short>(phones, phones + 3));
    // A lexeme without phones is a valid answer of 0, not an error.
    ASSERT_EQ(0, dict_.get_pronunciation(2, phones));
    ASSERT_EQ(2, dict_.get_pronunciation(3, phones));
    EXPECT_EQ((std::vector<short>{15, 16}), std::vector<short>(phones, phones + 2));

    EXPECT_STREQ("yes", dict_.get_pronunciation_spelling(1));
    // Lexeme numbers at and past the count of 5 read as epsilon and, as the code of 0 below shows,
    // record no error.
    EXPECT_STREQ("<epsilon>", dict_.get_pronunciation_spelling(5));
    EXPECT_STREQ("<epsilon>", dict_.get_pronunciation_spelling(6));
    EXPECT_EQ(0, dict_.get_pronunciation_index("yes"));  // the first of two
    EXPECT_EQ(3, dict_.get_pronunciation_index("no"));
    EXPECT_EQ(0, dict_.get_error_info().get_code());

    EXPECT_TRUE(dict_.is_transparent(2));
    EXPECT_FALSE(dict_.is_transparent(3));
    EXPECT_TRUE(dict_.is_external(4));
    EXPECT_FALSE(dict_.is_external(3));
}

TEST_F(DictionaryLexemeTest, ExternalRangeIgnoresTheTransparentFlag)
{
    BlockSpec b = Sample();
    int32_t const word5 = static_cast<int32_t>(b.spellings.size());
    // Three bytes of external text make the range 10 to 12, so offset 13, tested last, is the
    // first past it. Both lexemes start at 10, one of them with the top bit set.
    b.externs = std::string("$e\0", 3);
    b.lexemes = {{static_cast<uint32_t>(word5), 0},
                 {0x80000000u | static_cast<uint32_t>(word5), 0}};
    std::string const block = MakeBlock(b);
    // A lexeme at word 5 + word 10 is past the range: test the view alone.
    LexVocabAPI v(block.data());
    Kado::DictionaryLexeme<short> d(&v);
    EXPECT_TRUE(d.is_external(0));
    EXPECT_TRUE(d.is_external(1));
    EXPECT_FALSE(v.is_external_offset(word5 + 3));
}

// These calls return normally and report through the error record. The texts are compared letter
// for letter as prefixes, so case, spelling and punctuation count.
TEST_F(DictionaryLexemeTest, UnsupportedOperationsRecordTheirErrors)
{
    kado_test::LogCapture log;
    struct Case {
        char const* text;
        std::function<void()> call;
    } const cases[] = {
        {"Aborting. no string representation.", [&] { EXPECT_FALSE(dict_.has_string_refs()); }},
        {"Aborting. No string representation", [&] { dict_.get_phone_spelling_string(3); }},
        {"Aborting. No such function in lexvocab.",
         [&] { EXPECT_EQ(nullptr, dict_.get_phone_spelling(3)); }},
        {"Aborting. No string representation.",
         [&] { EXPECT_TRUE(dict_.get_pronunciation_spelling_string(1).empty()); }},
        {"Aborting. No such implementaion in lexvocab",
         [&] { dict_.get_phone_index(std::string("a")); }},
        {"Aborting. No such implementaion in lexvocab", [&] { dict_.get_phone_index("a"); }},
        {"Aborting. No string support",
         [&] { EXPECT_EQ(-1, dict_.get_pronunciation_index(std::string("yes"))); }},
        {"Pronunciation not found.",
         [&] { EXPECT_EQ(-1, dict_.get_pronunciation_index("maybe")); }},
        {"Aborting. No implementation yet", [&] { EXPECT_FALSE(dict_.is_tag(1)); }},
    };
    for (Case const& c : cases) {
        // Cleared before the call, so that the code and message read afterwards belong to this
        // case and not to the one before.
        dict_.get_error_info().clear();
        c.call();
        EXPECT_EQ(-1, dict_.get_error_info().get_code()) << c.text;
        EXPECT_EQ(c.text, dict_.get_error_info().get_message().substr(0, std::strlen(c.text)))
            << c.text;
        EXPECT_TRUE(kado_test::contains(dict_.get_error_info().get_message(),
                                        "dictionary_lexeme_impl_kado"))
            << c.text;
    }

    // Drops the lines logged by the cases above, so the count of 2 at the end covers just the two
    // calls below.
    log.forget();
    // A non-null value that is never dereferenced: finding nullptr afterwards proves that the call
    // wrote its output argument. It is set again before the second call for the same reason.
    int* variants = reinterpret_cast<int*>(&log);
    EXPECT_EQ(0, dict_.get_word_variants("yes", variants));
    EXPECT_EQ(nullptr, variants);
    variants = reinterpret_cast<int*>(&log);
    EXPECT_EQ(0, dict_.get_word_variants(std::string("yes"), variants));
    EXPECT_EQ(nullptr, variants);
    EXPECT_EQ(2, log.count("No implementation of get_word_variants for now."));
}

// The base class's defaults, seen through a dictionary that implements
// only the pure operations.
class BareDictionary : public Kado::Dictionary<short> {
public:
    short get_phone_index(std::string const&) const override { return 0; }
    short get_phone_index(char const*) const override { return 0; }
    int get_pronunciation_index(std::string const&) const override { return 0; }
    int get_pronunciation_index(char const*) const override { return 0; }
    bool is_tag(short) const override { return false; }
    // The output pointer is set even though the count is 0, so a caller never reads an unset one.
    int get_pronunciation(int, short*& phones) const override
    {
        phones = nullptr;
        return 0;
    }
    int get_word_variants(std::string const&, int*&) const override { return 0; }
    int get_word_variants(char const*, int*&) const override { return 0; }
    bool is_transparent(int) const override { return false; }
    bool is_external(int) const override { return false; }
};

// DictionaryLexeme sets code -1 for operations it lacks; the base defaults log instead and return
// -1, false, nullptr or an empty string. The code must therefore still be 0 after all of them.
TEST(DictionaryTest, BaseDefaultsLogAndLeaveTheErrorRecord)
{
    kado_test::ensure_master_logger();
    kado_test::LogCapture log;
    BareDictionary d;
    EXPECT_EQ(-1, d.get_number_of_pronunciations());
    EXPECT_TRUE(log.contains("no default implementation."));
    EXPECT_FALSE(d.has_string_refs());
    EXPECT_EQ(nullptr, d.get_phone_spelling(1));
    EXPECT_EQ(nullptr, d.get_pronunciation_spelling(1));
    EXPECT_TRUE(d.get_phone_spelling_string(1).empty());
    EXPECT_TRUE(d.get_pronunciation_spelling_string(1).empty());
    EXPECT_EQ(0, d.get_error_info().get_code());
}

}  // namespace
