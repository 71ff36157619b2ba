// The vocabulary package file: written by the package writer, read back by
// the engine driver's reader into the vocabulary's parameter set, defined
// in place; damaged images are refused with a reason and nothing defined.
#include "vocabulary_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "kado_log_capture.h"
#include "packagemngr_kado.h"
#include "recording_lm_caller.h"
#include "stack_lexicon_fixture.h"
#include "test_util.h"
#include "vocabulary_package_writer.h"

namespace {
namespace vocabulary_package_test {

using Kado::DC_Vocab;
using Kado::DC_Vocab_List;
using kado_test::StackLexicon;

// Words are compiled into an image of 32-bit words, read back as a header and a parameter set, and
// handed to DefineGrammar, which works on the tables inside the image. The refusal tests begin
// with a good package, change one thing and expect read() or load() to fail with a matching
// reason. read() takes bytes already in memory, while load() takes a path and also brings in the
// language model files that lie beside it. The tables point into the image, so it has to stay
// alive while they are in use.
std::vector<std::string> const kPhones = {"X", "a", "b", "c", "|", "D$"};
// Just the top bit of the flags argument. The definitions made with it are expected to use the
// package's tables in place, and the bit does not show up in the vocabulary's own flags
// afterwards.
int const kStatic = int(0x80000000u);

// Compiles four words with five pronunciations. They are given out of alphabetical order on
// purpose: the written package numbers them ab 0, ba 1, c 2, cab 3, and the lexemes follow that
// order from 1, so "ab" has 1 and 2 and "cab" has 5.
kado_tools::StaticVocabularyPackage SmallPackage(std::string const& type = "text")
{
    // Pronunciations are indices into kPhones, so {3, 1, 2} is c, a, b. "ab" has two of them and
    // the one nonzero flag, which lets the test tell a table by lexeme from a table by word.
    std::vector<kado_tools::VocabularyWord> words = {
        {"cab", {{3, 1, 2}}, 0},
        {"ab", {{1, 2}, {1, 2, 2}}, 0x10},
        {"ba", {{2, 1}}, 0},
        {"c", {{3}}, 0},
    };
    kado_tools::VocabularyOptions options;
    options.phone_count = int(kPhones.size());
    options.type = type;
    kado_tools::StaticVocabularyPackage package;
    package.load(words, options);
    return package;
}

// Compares addresses over a half-open range. The image counts 32-bit words, hence the factor 4 to
// get its end in bytes.
bool Inside(void const* p, std::vector<uint32_t> const& image)
{
    char const* c = static_cast<char const*>(p);
    char const* begin = reinterpret_cast<char const*>(image.data());
    return c >= begin && c < begin + image.size() * 4;
}

TEST(VocabularyPackageTest, WrittenReadBackAndDefinedInPlace)
{
    kado_test::ensure_master_logger();
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    kado_tools::StaticVocabularyPackage const written = SmallPackage();
    // Declared ahead of the list and the vocabulary, so it is destroyed after them; the vocabulary
    // "file" keeps pointers into this buffer.
    std::vector<uint32_t> const image = written.image();

    // Through a file.
    kado_test::TempDir dir;
    std::string const path = dir.path() + "/words.vocab";
    {
        // The inner scope closes the stream, so all bytes are in the file before load() opens it.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<char const*>(image.data()), std::streamsize(image.size() * 4));
    }
    kado_tools::VocabularyPackage fromFile;
    std::string error;
    ASSERT_TRUE(fromFile.load(path, error)) << error;
    // Five lexemes give six entries because lexemes count from 1 and entry 0 is taken up as well.
    EXPECT_EQ(fromFile.params.find_int("lexeme_to_word.length", -1), 6);
    // The same object has just loaded a good file, so this also shows that a failed load drops the
    // earlier parameters instead of leaving them to be used by mistake.
    EXPECT_FALSE(fromFile.load(dir.path() + "/none.vocab", error));
    EXPECT_FALSE(fromFile.params.find("package_type"));

    kado_tools::VocabularyPackage read;
    ASSERT_TRUE(read.read(image.data(), image.size() * 4, error)) << error;
    EXPECT_EQ(read.header.lexeme_entries, int(written.lexeme_to_word.size()));
    // The tree is held in 32-bit elements but counted in bytes, both here and in "fmc.length"
    // below. The lexeme and flag tables are counted in entries.
    EXPECT_EQ(read.header.tree_bytes, int(written.tree.size() * 4));
    EXPECT_EQ(read.params.find_string("package_type", ""), "slm_stack");
    EXPECT_EQ(read.params.find_int("spellings.length", -1), int(written.spellings.size()));
    EXPECT_EQ(read.params.find_int("fmc.length", -1), int(written.tree.size() * 4));
    EXPECT_EQ(read.params.find_int("word_flags.length", -1), int(written.word_flags.size()));
    EXPECT_NE(read.params.find_ptr("spellings.data", "char*", nullptr), nullptr);

    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    DC_Vocab* v = new DC_Vocab("file", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(v, 1);
    ASSERT_EQ(v->DefineGrammar(read.params, kStatic, nullptr), 0);
    // A text vocabulary has bit 0x40 on top of 0x1; the command vocabulary at the end of this test
    // has 0x1 alone.
    EXPECT_EQ(v->flags, 0x41);
    EXPECT_EQ(v->word_count, 4);
    EXPECT_EQ(v->lexeme_count, 5);
    // The tables are the image's own bytes, not copies.
    EXPECT_TRUE(Inside(v->lexeme_to_word, image));
    EXPECT_TRUE(Inside(v->lexeme_to_baseform, image));
    EXPECT_TRUE(Inside(v->word_flags, image));
    EXPECT_TRUE(Inside(v->fm_tree->tree, image));
    for (int w = 0; w < 4; ++w)
        EXPECT_EQ(std::string(v->Spelling(w)), written.words[size_t(w)].spelling) << w;
    // The table is indexed by lexeme, not by word, so the single 0x10 given to "ab" is repeated
    // for each of its two pronunciations.
    EXPECT_EQ(v->word_flags[1], 0x10);  // "ab" is word 0, lexemes 1 and 2
    EXPECT_EQ(v->word_flags[2], 0x10);
    // The pool came from the image: the lexemes' phones are the words'
    // ("cab" is word 3, lexeme 5).
    unsigned char const* phones = lexicon.cloud.PPhones(v->lexeme_to_baseform[5]);
    ASSERT_NE(phones, nullptr);
    // The first byte is the number of phones and the phones follow it: 3, then 3, 1, 2 for "cab".
    // The length is asserted before the bytes behind it are read.
    ASSERT_EQ(phones[0], 3);
    EXPECT_EQ(phones[1], 3);
    EXPECT_EQ(phones[2], 1);
    EXPECT_EQ(list.SetState("file", 1, -1), 0);

    // A command vocabulary keeps its type through the file.
    std::vector<uint32_t> const command = SmallPackage("command").image();
    kado_tools::VocabularyPackage readCommand;
    ASSERT_TRUE(readCommand.read(command.data(), command.size() * 4, error)) << error;
    DC_Vocab* c = new DC_Vocab("cmd", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(c, 1);
    ASSERT_EQ(c->DefineGrammar(readCommand.params, kStatic, nullptr), 0);
    EXPECT_EQ(c->flags, 0x1);
}

// Where the header's payload lies in an image.
size_t HeaderWord(std::vector<uint32_t> const& image)
{
    // The magic is 8 bytes, two image words, so the search stops one word before the end to keep
    // memcmp inside the buffer. It steps by whole words, which finds a header that starts on a
    // word boundary.
    for (size_t i = 0; i + 1 < image.size(); ++i)
        if (std::memcmp(&image[i], kado_tools::kVocabularyImageMagic, 8) == 0) return i;
    // Zero stands for not found. It cannot be confused with a hit in these images, because package
    // data comes before the header; callers that patch the image assert a nonzero result first.
    return 0;
}

TEST(VocabularyPackageTest, DamagedHeadersAndImagesAreRefused)
{
    kado_test::ensure_master_logger();
    std::vector<uint32_t> const good = SmallPackage().image();
    size_t const h = HeaderWord(good);
    ASSERT_NE(h, 0u);
    struct Case {
        char const* what;
        // Counted in 32-bit words from the start of the header. The cases use 0 for the magic, 2
        // for the version, 3 to 7 for the lexeme, flag, offset, spelling and tree counts, and 8
        // for the class entries.
        int word;  // header word patched, -1 none
        uint32_t value;
        size_t cut;  // bytes cut off the end
        char const* reason;
    };
    // Some counts are bad in themselves, such as a tree of 5 bytes, which is no multiple of 4.
    // Others are plausible and fail against the table they describe, such as 1000 flags. A version
    // 1 header has 32 bytes, words 0 to 7, so the longer header written here does not fit it.
    Case const cases[] = {
        {"magic", 0, 0x44414f4bu, 0, "wrong magic"},
        {"version", 2, 3, 0, "version 3 is not supported"},
        {"version 1 with a longer header", 2, 1, 0, "does not have 32 bytes"},
        {"negative class entries", 8, 0xffffffffu, 0, "bad count"},
        {"class table counted, absent", 8, 3, 0, "no \"lm_class_of_word\""},
        {"no lexemes", 3, 0, 0, "bad count"},
        {"negative flags", 4, 0xffffffffu, 0, "bad count"},
        {"tree not in words", 7, 5, 0, "bad count"},
        {"one lexeme more", 3, 0, 0, "lexeme_to_word"},
        {"flags past their table", 4, 1000, 0, "\"word_flags\" holds"},
        {"offsets not counted", 5, 0, 0, "that its header does not count"},
        {"spellings longer", 6, 64, 0, "\"spellings\" holds"},
        {"tree shorter", 7, 8, 0, "\"fmc\" holds"},
        {"cut short", -1, 0, 8, "Damaged vocabulary package image"},
    };
    for (Case const& c : cases) {
        std::vector<uint32_t> image = good;
        if (c.word >= 0) image[h + size_t(c.word)] = c.value;
        // Replaces the 0 that the line above put into the same word. The good count is 6, so the
        // header claims 7 entries while the table still has 6.
        if (std::string(c.what) == "one lexeme more") image[h + 3] = good[h + 3] + 1;
        kado_tools::VocabularyPackage read;
        std::string error;
        // The cut shortens the size that is passed, not the vector, so the reader has to notice
        // that the image claims more bytes than it was given.
        EXPECT_FALSE(read.read(image.data(), image.size() * 4 - c.cut, error)) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // A caller that overlooks the result must not find a half-filled parameter set.
        EXPECT_FALSE(read.params.find("package_type")) << c.what;
    }

    // Not aligned, or not an image at all.
    std::vector<uint32_t> shifted(good.size() + 1, 0u);
    std::memcpy(reinterpret_cast<char*>(shifted.data()) + 1, good.data(), good.size() * 4);
    kado_tools::VocabularyPackage read;
    std::string error;
    EXPECT_FALSE(read.read(reinterpret_cast<char*>(shifted.data()) + 1, good.size() * 4, error));
    EXPECT_NE(error.find("aligned"), std::string::npos);
    EXPECT_FALSE(read.read(shifted.data(), 0, error));
}

// Parameter text that does not parse, or that would set a table or the
// object builder itself, is refused.
TEST(VocabularyPackageTest, HostileParameterText)
{
    kado_test::ensure_master_logger();
    kado_tools::StaticVocabularyPackage const written = SmallPackage();
    std::vector<uint32_t> const good = written.image();
    // The genuine header is reused below, so its counts agree with the tables and the parameter
    // text is the one thing wrong.
    size_t const h = HeaderWord(good);
    struct Case {
        char const* text;
        char const* reason;
    };
    // The first text begins with a valid entry and breaks off in the second, so a good start does
    // not save it. The others parse but would override what the reader sets itself: a length of 2,
    // for example, would contradict the 6 entries of lexeme_to_word. The class table entry is
    // refused although this package has no such table.
    Case const cases[] = {
        {"package_type = \"slm_stack\"; x = \"unterminated", "Bad parameter text"},
        {"lexeme_to_word.length = 2;", "sets the entry \"lexeme_to_word.length\""},
        {"fmc.data = 7;", "sets the entry \"fmc.data\""},
        {"package.object_builder = 1;", "sets the entry \"package.object_builder\""},
        {"language_model.0.lm_class_of_word.data = 7;",
         "sets the entry \"language_model.0.lm_class_of_word.data\""},
    };
    for (Case const& c : cases) {
        // The image is put together by hand because the text under test has to go in as it stands,
        // next to the components the reader looks for by name.
        Kado::PackageBuilder package;
        package.addParamString(c.text, nullptr);
        package.copyComponent("LIST", &good[h], int(sizeof(kado_tools::VocabularyImageHeader)),
                              "vocabulary_header");
        // Sizes are passed in bytes, so the entry count is multiplied by 4.
        auto ints = [&](char const* name, std::vector<int32_t> const& t) {
            package.copyComponent("LIST", t.data(), int(t.size() * 4), name);
        };
        ints("lexeme_to_word", written.lexeme_to_word);
        ints("lexeme_to_baseform", written.lexeme_to_baseform);
        ints("word_flags", written.word_flags);
        ints("vocabulary_offsets", written.offsets);
        package.copyComponent("LIST", written.spellings.data(), int(written.spellings.size()),
                              "spellings");
        ints("fmc", written.tree);
        // A buffer of 32-bit words gives the alignment that read() insists on.
        std::vector<uint32_t> image(size_t(package.size()) / 4, 0u);
        package.dump(image.data(), package.size());
        kado_tools::VocabularyPackage read;
        std::string error;
        EXPECT_FALSE(read.read(image.data(), image.size() * 4, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    }
}

// A package with a language model: its class table is published as the
// model's, and loading the file maps the store's files named by its text
// from the package's folder; names that leave the folder, missing files and
// sizes of no whole entry are refused.
TEST(VocabularyPackageTest, LanguageModelClassTableAndStoreFiles)
{
    kado_test::ensure_master_logger();
    struct Case {
        char const* what;
        std::string stem;        // the store's stem the package names
        std::vector<int> sizes;  // bytes of .idx, .dat, .lam, .icl; -1: no file
        char const* reason;      // empty: loads
    };
    // The lambda file needs a multiple of 12 bytes: 24 makes two entries, while 13 leaves one byte
    // over. Zero bytes divide evenly but are refused too.
    Case const cases[] = {
        {"all four files", "small", {8, 6, 24, 2}, ""},
        {"a name climbing out", "../small", {8, 6, 24, 2}, "not a plain file name"},
        {"a file missing", "small", {8, -1, 24, 2}, "Cannot read"},
        {"lambdas of no whole entry", "small", {8, 6, 13, 2}, "no whole number of entries of 12"},
        {"an empty file", "small", {0, 6, 24, 2}, "no whole number"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kado_tools::VocabularyWord> words = {{"ab", {{1, 2}}, 0}, {"c", {{3}}, 0}};
        kado_tools::VocabularyOptions options;
        options.phone_count = int(kPhones.size());
        // One class for each of the two words; the second class has the same number as the
        // sentence boundary.
        options.language_model.classes = {7, 8};
        options.language_model.boundary = 8;
        options.language_model.store = c.stem;
        kado_tools::StaticVocabularyPackage written;
        written.load(words, options);
        std::vector<uint32_t> const image = written.image();

        kado_test::TempDir dir;
        std::string const path = dir.path() + "/words.vpk";
        // The temporary stream is closed at the end of the statement, so the package is complete
        // before load() reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char const*>(image.data()), std::streamsize(image.size() * 4));
        char const* const suffixes[] = {".idx", ".dat", ".lam", ".icl"};
        // The files are named "small" in the package's folder whatever stem the package asks for.
        // A size of -1 skips the file, while 0 creates an empty one.
        for (size_t k = 0; k < 4; ++k)
            if (c.sizes[k] >= 0)
                std::ofstream(dir.path() + "/small" + suffixes[k], std::ios::binary)
                    << std::string(size_t(c.sizes[k]), '\0');

        kado_tools::VocabularyPackage read;
        std::string error;
        // The image alone reads: the class table and the text keys.
        ASSERT_TRUE(read.read(image.data(), image.size() * 4, error)) << error;
        EXPECT_EQ(read.header.class_entries, 2);
        auto const* classes = static_cast<int32_t const*>(
            read.params.find_ptr("language_model.0.lm_class_of_word.data", "int*", nullptr));
        ASSERT_NE(classes, nullptr);
        EXPECT_EQ(classes[1], 8);
        EXPECT_EQ(read.params.find_int("language_model.0.lm_sentence_boundary_number", -1), 8);
        EXPECT_EQ(read.params.find_string("language_model.0.lm_type", ""), "Trigram");

        // Loads into the object that read() has just filled, so a refusal has to clear those
        // entries too.
        bool const loaded = read.load(path, error);
        if (*c.reason) {
            EXPECT_FALSE(loaded);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_FALSE(read.params.find("package_type"));
            continue;
        }
        ASSERT_TRUE(loaded) << error;
        struct Entry {
            char const* stem;
            char const* type;
            int length;
        };
        // The index and data lengths equal the file sizes of 8 and 6 bytes. The other two count
        // entries: 24 / 12 = 2 lambdas and 2 / 2 = 1 probability.
        Entry const entries[] = {{"lm_ngram_index", "int*", 8},
                                 {"lm_ngram_data", "short*", 6},
                                 {"lm_lambdas", "lambdas*", 2},
                                 {"lm_in_class_probs", "PROB_TYPE*", 1}};
        for (Entry const& e : entries) {
            std::string const key = std::string("language_model.0.") + e.stem;
            EXPECT_NE(read.params.find_ptr(key + ".data", e.type, nullptr), nullptr) << key;
            EXPECT_EQ(read.params.find_int(key + ".length", -1), e.length) << key;
        }
    }
}

}  // namespace vocabulary_package_test
}  // namespace
