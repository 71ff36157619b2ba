// The stack decoder's vocabulary of real speech: the turtle language
// model's words with the test dictionary's pronunciations, in the public
// model's phones, through the package file, the engine driver's reader and
// the vocabulary's definition with its trigram; and hand-made inputs whose
// faults the builder must report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "arpa_lm.h"
#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "kado_log_capture.h"
#include "lm_caller.h"
#include "phonetic.h"
#include "real_vocabulary.h"
#include "recording_lm_caller.h"
#include "run_program.h"
#include "stack_lexicon_fixture.h"
#include "test_util.h"
#include "transducer.h"
#include "trie_lm.h"
#include "vocabulary_package.h"

namespace {
namespace real_speech_vocabulary_test {

using kado_tools::LanguageModelWords;
using kado_tools::RealVocabularyInput;
using kado_tools::RealVocabularyReport;
using kado_tools::StackPhones;
using kado_tools::StaticVocabularyPackage;

// Both folders are installed by system packages, so a test that cannot open its files is skipped,
// not failed. Turtle takes the phones and fillers from the first and the dictionary and language
// model from the second, builds the vocabulary in memory and writes it out. One test loads that
// file and defines it, another compares the command's output with it. Small passes hand-made
// phones and words to the same builder without files.
char const kModelDir[] = "/usr/share/pocketsphinx/model/en-us/en-us";
char const kTestData[] = "/usr/share/pocketsphinx/test/data";

// Returns false only when the file cannot be opened, and then leaves out untouched; an empty file
// is a success with an empty string. Binary mode keeps the bytes unchanged, which the binary model
// and the comparison of package files need.
bool ReadAll(std::string const& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return true;
}

// The size is in bytes, so callers holding wider elements multiply first: by 2 for the inclass
// table, by 4 for image words and classes. Opening truncates an existing file, which lets a test
// replace turtle.cls with a shorter one under the same name.
void WriteAll(std::string const& path, void const* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<char const*>(data), std::streamsize(size));
}

// The turtle model's vocabulary package written beside its store, as the
// converters leave them.
struct Turtle {
    // An empty reason when everything was read; skip names what is missing.
    Turtle()
    {
        // A constructor can use neither ASSERT nor GTEST_SKIP, so the outcome is left in fields:
        // skip for missing files, error for a failed step, built for success. Each early return
        // leaves built false.
        std::string mdef, dic, noise, lmBytes;
        if (!ReadAll(std::string(kModelDir) + "/mdef", mdef) ||
            !ReadAll(std::string(kModelDir) + "/noisedict", noise)) {
            skip = "the public acoustic model is not installed (package pocketsphinx-en-us)";
            return;
        }
        if (!ReadAll(std::string(kTestData) + "/turtle.dic", dic) ||
            !ReadAll(std::string(kTestData) + "/turtle.lm.bin", lmBytes)) {
            skip = "the public test data is not installed (package pocketsphinx-testdata)";
            return;
        }
        // The chain stops at the first reader that fails, so error keeps that reader's reason.
        if (!set.read(mdef, error) || !dictionary.read(dic, error) ||
            !kado_tools::ReadFillers(noise, input.fillers, error))
            return;
        // ConvertArpa wants a parsed ARPA model, so the binary trie takes a detour: it is read,
        // written as ARPA text into a string, and parsed again. The trie and the text are needed
        // only until the store is made.
        kado_tools::TrieLm trie;
        if (!kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(lmBytes.data()),
                                    lmBytes.size(), trie, error))
            return;
        std::ostringstream arpaText;
        kado_tools::WriteArpa(trie, arpaText);
        std::istringstream in(arpaText.str());
        kado_tools::ArpaModel arpa;
        if (!kado_tools::ReadArpa(in, arpa, error) ||
            !kado_tools::ConvertArpa(arpa, 5, store, error))
            return;
        // Words and tokens are parallel lists: the token of words[i] is tokens[i]. Both are copied
        // from the store together, and token() relies on the pairing.
        lm.words = store.vocabulary;
        lm.tokens = store.classes;
        phones = kado_tools::ModelStackPhones(set);
        // The input keeps addresses of this object's own members. A copied Turtle would have an
        // input that still points into the first one, so the tests use the fixture in place.
        input.phones = &phones;
        input.dictionary = &dictionary;
        input.lm = &lm;
        input.store = "turtle";
        input.pool = "turtle";
        if (!kado_tools::BuildRealVocabulary(input, vocabulary, report, error)) return;
        // All files share one stem in the temporary folder, with "turtle" also being the name
        // given as store and pool above. The command test later passes the same stem and adds two
        // more files to it.
        std::string const stem = dir.path() + "/turtle";
        WriteAll(stem + ".idx", store.store.index.data(), store.store.index.size());
        WriteAll(stem + ".dat", store.store.data.data(), store.store.data.size());
        WriteAll(stem + ".lam", store.lambdas.data(), store.lambdas.size());
        WriteAll(stem + ".icl", store.inclass.data(), store.inclass.size() * 2);
        std::vector<uint32_t> const image = vocabulary.image();
        path = stem + ".vpk";
        WriteAll(path, image.data(), image.size() * 4);
        // Set last, so that true means every step before it was reached and the package path is
        // filled in.
        built = true;
    }

    // Finds the word by a linear search and uses its position in the token list. An unknown word
    // gives -1, which the caller's check for a token above zero turns into a failure.
    int32_t token(std::string const& word) const
    {
        auto it = std::find(lm.words.begin(), lm.words.end(), word);
        return it == lm.words.end() ? -1 : lm.tokens[size_t(it - lm.words.begin())];
    }

    // At most one of these explains an unfinished fixture: skip when an installed file is missing,
    // error when a conversion step refused its input. Tests look at skip first.
    std::string skip, error;
    bool built = false;
    kado_tools::PhoneSet set;
    kado_tools::PronunciationDictionary dictionary;
    kado_tools::NgramPackageImage store;
    LanguageModelWords lm;
    StackPhones phones;
    RealVocabularyInput input;
    StaticVocabularyPackage vocabulary;
    RealVocabularyReport report;
    kado_test::TempDir dir;
    // The package file's full path; it stays empty when the constructor returns early.
    std::string path;
};

// The vocabulary list and the language-model front; the vocabulary leaves
// its model with the front, so it is dropped before the front ends.
struct Decoder {
    ~Decoder() { list.Drop(number); }
    Kado::DC_Vocab_List list;
    // The front is given the list's address, so the list is declared first. Members are destroyed
    // in reverse order, which ends the front before the list, and the destructor's body drops the
    // vocabulary before either goes.
    Kado::LM_Caller front{&list, nullptr, nullptr};
    int number = -1;
};

// The spelling's word number in a defined vocabulary, or -1.
int WordOf(Kado::DC_Vocab* v, std::string const& spelling)
{
    // The search includes word 0, whose spelling is empty, so a real word is found at 1 or above.
    // That is why callers check for a result greater than zero.
    for (int w = 0; w < v->word_count; ++w)
        if (spelling == v->Spelling(w)) return w;
    return -1;
}

// Checks the builder's phones against a separately built transducer, then loads the package from
// disk, defines it through the list and the front, and compares selected words' tokens, flags and
// phones with a table.
TEST(RealSpeechVocabulary, TurtleWordsLexemesFillersAndBoundaryThroughThePackageFile)
{
    kado_test::ensure_master_logger();
    Turtle t;
    // This must come before the check of built, because a skipped fixture is unbuilt too; the
    // other order would report an absent package as a failure.
    if (!t.skip.empty()) GTEST_SKIP() << t.skip;
    ASSERT_TRUE(t.built) << t.error;
    // The phones are the transducer's, the silence phone its own.
    kado_tools::RealTransducer transducer;
    ASSERT_TRUE(kado_tools::BuildRealTransducer(t.set, transducer, t.error)) << t.error;
    EXPECT_EQ(t.phones.names, transducer.phones);
    EXPECT_EQ(t.phones.silence, transducer.silence_phone);
    EXPECT_EQ(t.vocabulary.tree[3], transducer.silence_phone);  // the tree header's
    // Every word of the model but the boundaries has a pronunciation.
    EXPECT_EQ(t.report.unpronounced, 0);
    EXPECT_EQ(t.report.fillers, 3);  // <sil>, [NOISE], [SPEECH]
    // One entry of the model's word list is not counted, and since the unpronounced count above is
    // zero, it is not counted there either.
    EXPECT_EQ(t.report.lm_words, int(t.lm.words.size()) - 1);

    kado_tools::VocabularyPackage package;
    std::string error;
    ASSERT_TRUE(package.load(t.path, error)) << error;
    // The default passed is null, so a non-null result shows that the trigram's data entry is
    // present in the package.
    EXPECT_NE(package.params.find_ptr("language_model.0.lm_ngram_data.data", "short*", nullptr),
              nullptr);

    // Defined with its trigram by the language-model front, in a
    // transducer of the model's phones.
    kado_test::StackLexicon lexicon(t.phones.names);
    ASSERT_TRUE(lexicon.built);
    Decoder d;
    Kado::DC_Vocab_List& list = d.list;
    Kado::LM_Caller& front = d.front;
    auto* v = new Kado::DC_Vocab("turtle", &front, &list, &lexicon.cloud, nullptr, 0);
    int const number = list.Add(v, 1);
    // Stored before the first assertion that could leave the test, so the Decoder's destructor
    // drops the vocabulary on an early return as well. Nothing here deletes v directly.
    d.number = number;
    ASSERT_EQ(v->DefineGrammar(package.params, int(0x80000000u), nullptr), 0);
    EXPECT_EQ(v->flags, 0x41);
    EXPECT_EQ(v->word_count, t.report.words + 1);  // word 0 reserved
    EXPECT_EQ(std::string(v->Spelling(0)), "");
    EXPECT_EQ(v->lexeme_count, t.report.lexemes + 1);  // and the boundary's

    int32_t const* classes = static_cast<int32_t const*>(
        package.params.find_ptr("language_model.0.lm_class_of_word.data", "int*", nullptr));
    ASSERT_NE(classes, nullptr);
    // The class table is indexed by word number in the loop below, so its length must equal the
    // word count before any entry is read.
    ASSERT_EQ(package.params.find_int("language_model.0.lm_class_of_word.length", -1),
              v->word_count);

    struct Case {
        char const* word;
        std::vector<std::string> lexemes;  // phones of each, blank-separated; "-": no baseform
        uint32_t flags;
        int32_t token;  // -1: the word's own token in the store
    };
    // The lexeme lists are in the expected order. For example, "and" must have exactly two
    // lexemes, first AE N T and then AH N T, while the boundary has one lexeme without a baseform,
    // written "-".
    Case const cases[] = {
        {"a", {"AH", "EY"}, 0, -1},
        {"and", {"AE N T", "AH N T"}, 0, -1},
        {"around", {"ER AW N", "ER AW N T"}, 0, -1},
        {"forward", {"F AO R W ER T"}, 0, -1},
        {"<sil>", {"D$"}, kado_tools::kFillerWordFlags, kado_tools::kTransparentClass},
        {"[NOISE]", {"+NSN+"}, kado_tools::kFillerWordFlags, kado_tools::kTransparentClass},
        {"[SPEECH]", {"+SPN+"}, kado_tools::kFillerWordFlags, kado_tools::kTransparentClass},
        {"</s>", {"-"}, kado_tools::kBoundaryWordFlags, t.store.boundary},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.word);
        int const w = WordOf(v, c.word);
        ASSERT_GT(w, 0);
        // A token given in the table is taken as it stands and -1 is looked up in the model. The
        // check after it rejects both a failed lookup, which is -1, and token 0.
        int32_t const want = c.token >= 0 ? c.token : t.token(c.word);
        ASSERT_GT(want, 0);
        EXPECT_EQ(classes[w], want);
        int const first = v->First_Lexeme(w);
        ASSERT_GT(first, 0);
        std::vector<std::string> got;
        // A word's lexemes lie next to each other, so the run ends where lexeme_to_word names
        // another word. The bound on lexeme_entries ends the run of the last word.
        for (int l = first; l < v->lexeme_entries && v->lexeme_to_word[l] == w; ++l) {
            EXPECT_EQ(uint32_t(v->word_flags[l]), c.flags) << l;
            // A negative baseform is no index into the cloud, so the lexeme is recorded as "-" and
            // the phones are not asked for.
            if (v->lexeme_to_baseform[l] < 0) {
                got.push_back("-");
                continue;
            }
            unsigned char const* p = lexicon.cloud.PPhones(v->lexeme_to_baseform[l]);
            ASSERT_NE(p, nullptr);
            std::string text;
            // The phone string carries its length in front: p[0] is the count and the phones are
            // p[1] to p[p[0]]. With a count of 3, the loop joins "AE", " N" and " T" into "AE N
            // T".
            for (int k = 1; k <= p[0]; ++k)
                text += (k > 1 ? " " : "") + t.phones.names[p[k]];
            got.push_back(text);
        }
        // Comparing whole lists catches a missing, an additional or a reordered pronunciation
        // alike.
        EXPECT_EQ(got, c.lexemes);
    }
    // The language model found the boundary among the words: the decoder
    // can enter it.
    int const boundary = front.Sent_Bndy(number);
    EXPECT_EQ(boundary, WordOf(v, "</s>"));
    EXPECT_GT(v->First_Lexeme(boundary), 0);
    ASSERT_NE(v->fm_tree, nullptr);
}

// The command writes the same package file from the model's folder, the
// dictionary and the store converter's word list and class table, and
// refuses a store whose two files disagree.
TEST(RealSpeechVocabulary, TheCommandWritesTheSamePackageFile)
{
    kado_test::ensure_master_logger();
    Turtle t;
    if (!t.skip.empty()) GTEST_SKIP() << t.skip;
    ASSERT_TRUE(t.built) << t.error;
    std::string const stem = t.dir.path() + "/turtle";
    std::string words;
    // The word list has one word per line and the class table one four-byte entry per word, in the
    // same order, so line i belongs to entry i. The fixture has already written the store's other
    // files under this stem.
    for (std::string const& w : t.store.vocabulary)
        words += w + "\n";
    WriteAll(stem + ".voc", words.data(), words.size());
    WriteAll(stem + ".cls", t.store.classes.data(), t.store.classes.size() * 4);
    std::string const program = std::string(KADO_BINARY_DIR) + "/tools/stack_vocabulary";
    std::string const out = t.dir.path() + "/command.vpk";
    std::string output, error;
    // The command gets the same model folder and dictionary that the fixture read. The last
    // argument repeats the name the fixture used for store and pool.
    ASSERT_EQ(kado_tools::RunProgramCollect(
                  {program, kModelDir, std::string(kTestData) + "/turtle.dic", stem, out, "turtle"},
                  true, output, error),
              0)
        << output << error;
    std::string written, expected;
    ASSERT_TRUE(ReadAll(out, written));
    ASSERT_TRUE(ReadAll(t.path, expected));
    // The files are compared inside EXPECT_TRUE, which keeps two binary images out of a failure
    // message; the command's own output is shown instead.
    EXPECT_TRUE(written == expected) << output;
    EXPECT_NE(output.find("without pronunciation 0"), std::string::npos) << output;

    // One class-table entry short.
    WriteAll(stem + ".cls", t.store.classes.data(), t.store.classes.size() * 4 - 4);
    // The word list still has all its lines, so it now has one word more than the table has
    // entries. The command must end with status 1 and name the table's file.
    EXPECT_EQ(kado_tools::RunProgramCollect(
                  {program, kModelDir, std::string(kTestData) + "/turtle.dic", stem, out}, true,
                  output, error),
              1);
    EXPECT_NE(output.find("turtle.cls holds"), std::string::npos) << output;
}

// The full US-English model with its dictionary: every word of the
// language model is pronounced, the variants are lexemes of their words,
// and the package of some 72,500 words reads back and defines.  The words
// are numbered as the store numbers its tokens (the unknown word, then the
// model's words, "<s>" sharing the token of "</s>"); the store itself is
// not needed here.
TEST(RealSpeechVocabulary, TheFullModelsWordsAllDefine)
{
    kado_test::ensure_master_logger();
    std::string const model = "/usr/share/pocketsphinx/model/en-us/";
    std::string mdef, noise, dic, lmBytes;
    if (!ReadAll(model + "en-us/mdef", mdef) || !ReadAll(model + "en-us/noisedict", noise) ||
        !ReadAll(model + "cmudict-en-us.dict", dic) || !ReadAll(model + "en-us.lm.bin", lmBytes))
        GTEST_SKIP() << "the public acoustic model is not installed (package pocketsphinx-en-us)";
    std::string error;
    kado_tools::PhoneSet set;
    kado_tools::PronunciationDictionary dictionary;
    kado_tools::TrieLm trie;
    RealVocabularyInput input;
    // The readers run from left to right and stop at the first failure, whose reason is then
    // printed.
    ASSERT_TRUE(set.read(mdef, error) && dictionary.read(dic, error) &&
                kado_tools::ReadFillers(noise, input.fillers, error) &&
                kado_tools::ReadTrieLm(reinterpret_cast<uint8_t const*>(lmBytes.data()),
                                       lmBytes.size(), trie, error))
        << error;
    LanguageModelWords lm;
    // Token 0 is taken by the unknown word before the loop starts, so the first word of the model
    // gets token 1.
    lm.words = {"<unk>"};
    lm.tokens = {0};
    for (std::string const& w : trie.vocabulary) {
        if (w == kado_tools::kSentenceStart) continue;
        // The token is the list's size before the word is added, hence the word's own index.
        // Adding the word first would shift each token up by one and break the parallel lists.
        lm.tokens.push_back(int32_t(lm.words.size()));
        lm.words.push_back(w);
    }
    StackPhones const phones = kado_tools::ModelStackPhones(set);
    input.phones = &phones;
    input.dictionary = &dictionary;
    input.lm = &lm;
    input.store = "en-us";
    input.pool = "en-us";
    StaticVocabularyPackage vocabulary;
    RealVocabularyReport report;
    ASSERT_TRUE(kado_tools::BuildRealVocabulary(input, vocabulary, report, error)) << error;
    EXPECT_EQ(report.unpronounced, 0);
    EXPECT_EQ(report.words, report.lm_words + report.fillers);
    // These are lower bounds, not exact counts, so a slightly different installed dictionary still
    // passes while a truncated one does not.
    EXPECT_GT(report.words, 70000);
    EXPECT_GT(report.variants, 5000);

    std::vector<uint32_t> const image = vocabulary.image();
    kado_tools::VocabularyPackage package;
    // The image is read from memory this time; its size is given in bytes, four for each 32-bit
    // word.
    ASSERT_TRUE(package.read(image.data(), image.size() * 4, error)) << error;
    kado_test::StackLexicon lexicon(phones.names);
    ASSERT_TRUE(lexicon.built);
    kado_test::RecordingLmCaller front;
    // Declared after the front, so the list is destroyed first, while the front whose address the
    // vocabulary was given still exists.
    Kado::DC_Vocab_List list;
    auto* v = new Kado::DC_Vocab("en-us", &front, &list, &lexicon.cloud, nullptr, 0);
    list.Add(v, 1);
    ASSERT_EQ(v->DefineGrammar(package.params, int(0x80000000u), nullptr), 0);
    EXPECT_EQ(v->word_count, report.words + 1);
    EXPECT_EQ(v->lexeme_count, report.lexemes + 1);
    // "live" and "live(2)": two lexemes of one word, in the dictionary's
    // order.
    int const live = WordOf(v, "live");
    ASSERT_GT(live, 0);
    int const first = v->First_Lexeme(live);
    ASSERT_GT(first, 0);
    // The loop below reads two lexemes without checking their owner, so the second must be shown
    // to belong to "live" first.
    ASSERT_EQ(v->lexeme_to_word[first + 1], live);
    std::vector<std::string> got;
    for (int l = first; l < first + 2; ++l) {
        unsigned char const* p = lexicon.cloud.PPhones(v->lexeme_to_baseform[l]);
        ASSERT_NE(p, nullptr);
        std::string text;
        for (int k = 1; k <= p[0]; ++k)
            text += (k > 1 ? " " : "") + phones.names[p[k]];
        got.push_back(text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"L AY V", "L IH V"}));
}

// Hand-made inputs: four phones, a dictionary and a word list.
struct Small {
    Small()
    {
        // A phone's number is its index here, so SIL is 3. The base phones map to 1, 2 and 3 only;
        // "|" at 0 is not among them, which is why a pronunciation containing it is dropped in a
        // case below.
        phones.names = {"|", "A", "B", "SIL"};
        phones.of_base = {1, 2, 3};
        phones.silence = 3;
        input.phones = &phones;
        input.dictionary = &dictionary;
        input.lm = &lm;
        input.store = "small";
    }
    // Rebuilds the word list with the unknown word at token 0, so {"ab", "</s>"} get tokens 1 and
    // 2. If the dictionary text itself cannot be read, it returns false with reason still empty;
    // tests of a refusal check reason, so they cannot mistake that for the builder's own report.
    bool build(std::string const& dic, std::vector<std::string> words)
    {
        std::string error;
        if (!dictionary.read(dic, error)) return false;
        lm.words = {"<unk>"};
        lm.tokens = {0};
        for (std::string const& w : words) {
            lm.tokens.push_back(int32_t(lm.words.size()));
            lm.words.push_back(w);
        }
        return kado_tools::BuildRealVocabulary(input, vocabulary, report, reason);
    }
    StackPhones phones;
    kado_tools::PronunciationDictionary dictionary;
    LanguageModelWords lm;
    RealVocabularyInput input;
    StaticVocabularyPackage vocabulary;
    RealVocabularyReport report;
    std::string reason;
};

TEST(RealSpeechVocabulary, PronunciationsTheModelCannotSayAreLeftOutAndCounted)
{
    struct Case {
        char const* what;
        char const* dictionary;
        std::vector<std::string> words;
        bool ok;
        // The word count includes "</s>", but the lexeme count does not include the boundary's.
        // Unpronounced counts words left with no pronunciation, dropped counts single
        // pronunciations.
        int words_out, lexemes, unpronounced, dropped;
    };
    // In the case of "q Q", the one pronunciation of q is dropped and q becomes unpronounced: 1
    // and 1, leaving ab and "</s>" as 2 words with 1 lexeme. The word "zz" has nothing to drop, so
    // it counts as unpronounced with 0 dropped.
    Case const cases[] = {
        {"plain words and a variant",
         "ab A B\nab(2) B A\nb B\n",
         {"ab", "b", "</s>"},
         true,
         3,
         3,
         0,
         0},
        {"a variant with an unknown phone",
         "ab A B\nab(2) A Q\n",
         {"ab", "</s>"},
         true,
         2,
         1,
         0,
         1},
        {"a word of unknown phones only", "ab A B\nq Q\n", {"ab", "q", "</s>"}, true, 2, 1, 1, 1},
        {"a word the dictionary lacks", "ab A B\n", {"ab", "zz", "</s>"}, true, 2, 1, 1, 0},
        {"the boundary phone is no phone of a word",
         "ab A |\nb B\n",
         {"ab", "b", "</s>"},
         true,
         2,
         1,
         1,
         1},
        {"no sentence boundary", "ab A B\n", {"ab"}, false, 0, 0, 0, 0},
        {"no word pronounced", "q Q\n", {"q", "</s>"}, false, 0, 0, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps the dictionary, report and reason of one case out of
        // the next.
        Small s;
        EXPECT_EQ(s.build(c.dictionary, c.words), c.ok) << s.reason;
        if (!c.ok) {
            EXPECT_FALSE(s.reason.empty());
            continue;
        }
        EXPECT_EQ(s.report.words, c.words_out);
        EXPECT_EQ(s.report.lexemes, c.lexemes);
        EXPECT_EQ(s.report.unpronounced, c.unpronounced);
        EXPECT_EQ(s.report.dropped_pronunciations, c.dropped);
        // Word 0 reserved, the words, the boundary entry in the class table.
        EXPECT_EQ(s.vocabulary.options.language_model.classes.size(), size_t(c.words_out) + 1);
    }
}

TEST(RealSpeechVocabulary, FillersTakeTheirFlagsAndAreNotLanguageModelWords)
{
    Small s;
    std::string error;
    // The fillers must be read before build, which passes them on within the input. The blank line
    // in the text is accepted and adds no filler.
    ASSERT_TRUE(kado_tools::ReadFillers("<s> SIL\n</s> SIL\n<sil> SIL\n\n[NOISE] Q\n",
                                        s.input.fillers, error))
        << error;
    ASSERT_TRUE(s.build("ab A B\n", {"ab", "</s>"})) << s.reason;
    // "<s>" and "</s>" are not fillers; "[NOISE]" has a phone the model lacks.
    EXPECT_EQ(s.report.fillers, 1);
    EXPECT_EQ(s.report.dropped_pronunciations, 1);
    std::vector<std::string> spellings;
    for (auto const& w : s.vocabulary.words)
        spellings.push_back(w.spelling);
    EXPECT_EQ(spellings, (std::vector<std::string>{"", "</s>", "<sil>", "ab"}));
    EXPECT_EQ(s.vocabulary.words[2].flags, int32_t(kado_tools::kFillerWordFlags));
    // The classes follow the order of the spellings above: 0 for the reserved word, 2 for "</s>",
    // the transparent class for "<sil>" and 1 for "ab". The tokens are those that build gave out,
    // so they need not ascend with the word numbers.
    EXPECT_EQ(s.vocabulary.options.language_model.classes,
              (std::vector<int32_t>{0, 2, kado_tools::kTransparentClass, 1}));

    // A filler without a phone is refused, and the message counts lines from 1.
    EXPECT_FALSE(kado_tools::ReadFillers("<sil>\n", s.input.fillers, error));
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
}

}  // namespace real_speech_vocabulary_test
}  // namespace
