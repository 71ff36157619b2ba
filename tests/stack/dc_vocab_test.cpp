// Vocabularies and their list: slots, enabling, static packages with
// embedded grammars, command vocabularies and the liaison test.
#include "dc_vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dc_vocab_list.h"
#include "grammar_package_writer.h"
#include "kado_log_capture.h"
#include "lm_caller.h"
#include "ngram_package.h"
#include "recording_lm_caller.h"
#include "stack_lexicon_fixture.h"
#include "vocabulary_package_writer.h"

namespace {

using Kado::DC_Vocab;
using Kado::DC_Vocab_List;
using kado_test::StackLexicon;

// A phone's number is its index here, so the pronunciation {1, 2} used throughout reads "a" "b",
// and a phone table for this lexicon has six entries.
std::vector<std::string> const kPhones = {"X", "a", "b", "c", "|", "D$"};

// One list is carried through the whole test, so each step relies on the slots, keys and states
// left by the steps before it.
TEST(DcVocabListTest, SlotsEnablingAndLimits)
{
    kado_test::ensure_master_logger();
    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    // Returns the slot number that the list assigned. The new vocabulary is handed over to the
    // list and is not deleted here, so further access goes through Get() or the list's names.
    auto add = [&](char const* name, int flags, int key) {
        return list.Add(new DC_Vocab(name, &lm, &list, nullptr, nullptr, flags), key);
    };
    EXPECT_EQ(add("a", 0, 1), 0);
    EXPECT_EQ(add("b", 0, 1), 1);
    EXPECT_EQ(add("c", 0, 1), 2);
    // Dropping slot 1 leaves a hole instead of moving "c" down: the numbers of the others stay
    // valid, and the next Add() takes the hole. That is why "d" gets 1 and the count stays at 3.
    list.Drop(1);
    EXPECT_EQ(list.Get(1), nullptr);
    EXPECT_STREQ(list.GetSpelling(1, 0), "<undefined>");
    EXPECT_EQ(add("d", 0, 1), 1);
    EXPECT_EQ(list.count, 3);

    // A global vocabulary answers 1 for a weight other than 100, enabled
    // all the same.
    EXPECT_EQ(add("g", Kado::kVocabGlobal, 2), 3);
    // "g" was added with key 2 but is enabled with key 9, and it takes over that key. The ordinary
    // vocabulary "a", added with key 1, answers -1 to key 2 further down.
    EXPECT_EQ(list.SetState("g", 9, 100), 0);
    EXPECT_EQ(list.SetState("g", 9, 50), 1);
    EXPECT_NE(list.Get(3)->state, 0);
    EXPECT_EQ(list.Get(3)->key, 9);

    // Enabled, but without lexemes: never listed.
    EXPECT_EQ(list.SetState("a", 1, -1), 0);
    int numbers[DC_Vocab_List::kMaxTakingPart];
    int n = -1;
    list.Enabled(&n, numbers);
    EXPECT_EQ(n, 0);
    // Setting the lexeme count by hand stands in for loading a package: Enabled() leaves out a
    // vocabulary with no lexemes even when its state is on.
    list.Get(0)->lexeme_count = 1;
    list.Enabled(&n, numbers);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(numbers[0], 0);
    EXPECT_EQ(list.SetState("a", 2, -1), -1);  // another client's

    // At most 500 take part: the 501st enabling is refused.
    for (int i = 0; i < DC_Vocab_List::kMaxTakingPart; ++i) {
        std::string const name = "m" + std::to_string(i);
        list.Get(add(name.c_str(), 0, 1))->lexeme_count = 1;
        // "a" already takes part, so the loop has room for 499 more: i = 0 to 498 bring the total
        // to 500, and i = 499 is refused. "g" is enabled too but has no lexemes, so it uses up
        // none of the room.
        int const expected = i < DC_Vocab_List::kMaxTakingPart - 1 ? 0 : -1;
        EXPECT_EQ(list.SetState(name.c_str(), 1, -1), expected) << name;
    }
    list.Enabled(&n, numbers);
    EXPECT_EQ(n, DC_Vocab_List::kMaxTakingPart);
}

// An embedded grammar outlives the vocabulary that loaded it only as its
// own owner: taking part never reads a dropped owner.
TEST(DcVocabListTest, DroppedOwner)
{
    kado_test::ensure_master_logger();
    DC_Vocab_List list;
    // These are the flag values that a loaded static vocabulary and its embedded grammar have in
    // the later tests. No package is loaded here, so the link between the two is set by hand.
    DC_Vocab* owner = new DC_Vocab("A", nullptr, &list, nullptr, nullptr, 0x41);
    DC_Vocab* embedded = new DC_Vocab("A.x", nullptr, &list, nullptr, nullptr, 0x4004);
    list.Add(owner, 1);
    list.Add(embedded, 1);
    embedded->owner = owner;
    embedded->lexeme_count = 1;
    // Only the owner is switched on. The embedded grammar's own state is left as constructed, so
    // once it owns itself nothing enables it and the list of those taking part is empty.
    owner->state = 1;
    // Drop() has to redirect the owner pointer of each vocabulary that refers to the dropped one;
    // otherwise the following Enabled() would follow a pointer to a vocabulary that is gone.
    list.Drop(owner->number);
    EXPECT_EQ(embedded->owner, embedded);
    int numbers[DC_Vocab_List::kMaxTakingPart];
    int n = -1;
    list.Enabled(&n, numbers);
    EXPECT_EQ(n, 0);
}

TEST(DcVocabTest, FirstLexeme)
{
    kado_test::ensure_master_logger();
    DC_Vocab v("v", nullptr, nullptr, nullptr, nullptr, 0);
    // Maps a lexeme (the index) to its word and must be ascending for the lookup. Word 1 has
    // lexemes 1 and 2, word 3 has 3 to 5, and word 2 has none.
    int32_t const l2w[] = {0, 1, 1, 3, 3, 3};
    v.lexeme_to_word = l2w;
    v.lexeme_entries = 6;
    struct Case {
        // A word that is not found answers the negated position where it would be inserted: 2
        // belongs before index 3, giving -3, and 5 belongs after the end, giving -6. Word 0
        // answers -1 although lexeme 0 maps to it, which fits a search that begins at index 1.
        int word, first;
    } const cases[] = {{1, 1}, {3, 3}, {2, -3}, {0, -1}, {5, -6}};
    for (Case const& c : cases)
        EXPECT_EQ(v.First_Lexeme(c.word), c.first) << c.word;
}

// A static package over the lexicon's pool "p": words "<s>", "x", "y",
// "hello" with one lexeme each (x and y the placeholders when asked), its
// tree and spellings.
struct StaticPackage {
    // Needs a pool that already contains "hello", and takes the most recently added one as its
    // base. The vectors must not be resized after construction, because the parameters hold
    // pointers to their data.
    explicit StaticPackage(StackLexicon& lexicon, bool placeholders = false)
    {
        // A baseform of -1 means the lexeme has no pronunciation, so "hello" is the one lexeme
        // that can get a leaf in the tree. The word table is the identity: lexeme and word numbers
        // coincide in this package.
        baseforms = {-1, -1, -1, lexicon.id("hello")};
        words = {0, 1, 2, 3};
        flags = {0, placeholders ? Kado::kWordPlaceholder : 0,
                 placeholders ? Kado::kWordPlaceholder : 0, 0};
        // The length is spelled out because the text contains NUL separators: 4 + 2 + 2 + 6 = 14
        // bytes. Without it the string would end after "<s>".
        spellings = std::string("<s>\0x\0y\0hello\0", 14);
        // The tree is built by the product's own class and then flattened into the package layout:
        // eight integers of header, followed by the nodes.
        FM_Item built(0, "");
        built.Define_Vocab(4, baseforms.data(), 0, &lexicon.cloud);
        tree = {
            built.num_lexemes, built.num_nodes, built.num_phones, built.silence_phone, 0, 0, 5, 1};
        // The bound is inclusive, so the entry at index num_nodes is copied as well and the array
        // holds 8 + num_nodes + 1 integers.
        for (int p = 0; p <= built.num_nodes; ++p)
            tree.push_back(int32_t(built.tree[p]));
        // Starts from the pool's parameters so that the package brings its baseforms along. This
        // has to come before the inserts, since the assignment replaces the whole set.
        params = lexicon.pools.back()->params;
        params.insert("package_type", "slm_stack");
        params.insert("lexeme_to_word.data", "int*", words.data());
        // The lengths of the word, baseform and flag tables count elements, whereas "fmc.length"
        // below is in bytes, four for each integer.
        params.insert("lexeme_to_word.length", int(words.size()));
        params.insert("lexeme_to_baseform.data", "int*", baseforms.data());
        params.insert("lexeme_to_baseform.length", int(baseforms.size()));
        params.insert("word_flags.data", "int*", flags.data());
        params.insert("word_flags.length", int(flags.size()));
        params.insert("spellings.data", "char*", static_cast<void const*>(spellings.data()));
        params.insert("spellings.length", int(spellings.size()));
        params.insert("fmc.data", "int*", tree.data());
        params.insert("fmc.length", int(tree.size() * 4));
        // Declares the two externals by name and file only. A test that wants them to load must
        // add the grammars' own parameters under "externals.x" and "externals.y".
        if (placeholders) {
            params.insert("num_externals", 2);
            params.insert("externals.x.file_name", "gx");
            params.insert("externals.y.file_name", "[gy]");
        }
    }
    // Storage behind the pointers in params. A vocabulary defined from the package uses tables in
    // place, so this object must outlive it.
    std::vector<int32_t> baseforms, words, flags, tree;
    std::string spellings;
    Kado::ParamSet params;
};

// Bit 31 alone, the option a static definition requires; with options 0 DefineGrammar() answers
// 0x60. The cast is needed because the value does not fit a positive int.
int const kStatic = int(0x80000000u);

// A static vocabulary with its language model: the front defines the
// vocabulary's trigram from the package's "language_model" keys, and the
// vocabulary's end discards it.
TEST(DcVocabTest, StaticVocabularyWithItsLanguageModel)
{
    kado_test::LogCapture log("INFO");
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    lexicon.add("p", {{"hello", "", {1, 2}}});
    StaticPackage package(lexicon);
    kado_tools::NgramModel model;
    // Four unigrams, and four classes below, to match the package's four words.
    model.unigrams = {-32768, -100, -200, -300};
    model.blocks.resize(4);
    model.blocks[1].bigrams = {{3, -20}};
    kado_test::NgramPackage lm;
    lm.store = kado_tools::WriteNgramStore(model, 5);
    lm.classes = {0, 1, 0xFFFFF, 3};
    lm.lambdas =
        kado_tools::LambdaBytes({{0, 0, {-900, -10, -20, -30}}, {0xFFFF, 0xFFFF, {0, 0, 0, 0}}});
    package.params.insert("language_model.number_of_language_models", 1);
    lm.Publish(package.params, "language_model.0.");
    package.params.insert("language_model.0.lm_sentence_boundary_number", 1);

    // Declared ahead of the list so that it is destroyed after it: a vocabulary that ends discards
    // its model through this front. It can be filled only later, because its constructor takes the
    // list's address.
    std::unique_ptr<Kado::LM_Caller> front;
    DC_Vocab_List list;
    list.cloud = &lexicon.cloud;
    front.reset(new Kado::LM_Caller(&list, nullptr, nullptr));
    DC_Vocab* text = new DC_Vocab("t", front.get(), &list, &lexicon.cloud, nullptr, 0);
    // The vocabulary must be in the list before it is defined, since the front files the language
    // model under the number that Add() hands out.
    int const number = list.Add(text, 1);
    ASSERT_EQ(text->DefineGrammar(package.params, kStatic, nullptr), 0) << log.text();
    ASSERT_NE(front->List(number), nullptr);
    EXPECT_EQ(front->count, 1);
    EXPECT_EQ(front->Sent_Bndy(number), 1);  // the boundary token is word 1's entry
    list.Drop(number);
    EXPECT_EQ(front->List(number), nullptr);
    EXPECT_EQ(front->count, 0);

    // A bad model type refuses the vocabulary.
    package.params.insert("language_model.0.lm_type", "Foo");
    DC_Vocab* refused = new DC_Vocab("r", front.get(), &list, &lexicon.cloud, nullptr, 0);
    // This vocabulary's tables are good and just its model is refused, so the checks below show
    // that a failure at this late stage leaves no model filed under its number.
    int const other = list.Add(refused, 1);
    EXPECT_EQ(refused->DefineGrammar(package.params, kStatic, nullptr), 3) << log.text();
    EXPECT_TRUE(log.contains("LM define failed r."));
    EXPECT_TRUE(log.contains("Bad value for lm type'Foo'."));
    EXPECT_EQ(front->List(other), nullptr);
}

TEST(DcVocabTest, StaticDefinitionAndRefusals)
{
    kado_test::LogCapture log("INFO");
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    lexicon.add("p", {{"hello", "", {1, 2}}});
    StaticPackage package(lexicon);
    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    list.cloud = &lexicon.cloud;
    auto make = [&](char const* name) {
        DC_Vocab* v = new DC_Vocab(name, &lm, &list, &lexicon.cloud, nullptr, 0);
        list.Add(v, 1);
        return v;
    };
    // Taken as a baseline because the lexicon may count as a user itself. A definition adds one
    // user to the pool and dropping the vocabulary takes it away again.
    int const users = lexicon.cloud.Pool(0)->usersM;

    DC_Vocab* text = make("t");
    ASSERT_EQ(text->DefineGrammar(package.params, kStatic, nullptr), 0);
    // Without a "Vocabulary-Type" the flags come out as 0x41; the type "command" below gives 0x1,
    // so bit 0x40 is what tells the two apart.
    EXPECT_EQ(text->flags, 0x41);
    EXPECT_EQ(text->word_count, 4);
    EXPECT_EQ(text->lexeme_to_word, package.words.data());  // in place
    EXPECT_STREQ(text->Spelling(3), "hello");
    EXPECT_EQ(lexicon.cloud.Pool(0)->usersM, users + 1);
    list.Drop(text->number);
    EXPECT_EQ(lexicon.cloud.Pool(0)->usersM, users);

    package.params.insert("Vocabulary-Type", "command");
    DC_Vocab* command = make("c");
    ASSERT_EQ(command->DefineGrammar(package.params, kStatic, nullptr), 0);
    EXPECT_EQ(command->flags, 0x1);

    // A null key means that the options alone are under test. For the two ".data" keys the array
    // itself is altered instead of the parameter, and the value in the "fmc.data" row is not used.
    struct Case {
        char const* what;
        char const* key;
        int value;
        int options;
        int result;
        char const* message;
    } const cases[] = {
        {"more flags than lexemes", "word_flags.length", 5, kStatic, 3,
         "Bad data word_flags: number of flags bigger than number of lexemes."},
        {"no lexemes", "lexeme_to_word.length", 0, kStatic, 3,
         "Could not find number of lexemes in param set."},
        {"tables apart", "lexeme_to_baseform.length", 3, kStatic, 3,
         "bad data lexeme_to_baseform."},
        {"a leaf beyond the lexemes", "fmc.data", 0, kStatic, 3, "FM define failed."},
        {"last word negative", "lexeme_to_word.data", -1, kStatic, 3,
         "Could not find number of lexemes in param set."},
        {"last word past the word limit", "lexeme_to_word.data", DC_Vocab::kMaxWords, kStatic, 3,
         "Could not find number of lexemes in param set."},
        {"refused option bit", nullptr, 0, 0x100000, 0x60,
         "DC_Vocab::DefineGrammar Invalid grammar options"},
        {"static without bit 31", nullptr, 0, 0, 0x60,
         "DC_Vocab::DefineGrammar Invalid grammar options 0"},
    };
    for (Case const& c : cases) {
        // A fresh package for each case keeps one case's damage out of the next. Changing its
        // arrays after construction works because the parameters point at them.
        StaticPackage damaged(lexicon);
        if (c.key && std::string(c.key) == "fmc.data")
            damaged.tree[0] = 1;  // the tree's leaf lexeme 3 is no longer below the count
        else if (c.key && std::string(c.key) == "lexeme_to_word.data")
            damaged.words.back() = c.value;  // the word count comes from the last lexeme
        else if (c.key)
            damaged.params.insert(c.key, c.value);
        // Several cases expect the same message, so one left over from an earlier case would make
        // a later check pass without cause.
        log.forget();
        DC_Vocab v("bad", &lm, &list, &lexicon.cloud, nullptr, 0);
        EXPECT_EQ(v.DefineGrammar(damaged.params, c.options, nullptr), c.result) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
    }

    // Package types.
    Kado::ParamSet other = package.params;
    other.insert("package_type", "viterbi_televit");
    // The same object goes through both failing definitions, so the first refusal has to leave it
    // in a state where it can be defined again.
    DC_Vocab v("o", &lm, &list, &lexicon.cloud, nullptr, 0);
    log.forget();
    EXPECT_EQ(v.DefineGrammar(other, kStatic, nullptr), 3);
    EXPECT_TRUE(log.contains("Unknown package_type."));
    // The package now claims to be a grammar but still carries static tables. The file name is set
    // so that the message can be seen to quote it.
    other.insert("package_type", "fsg_stack");
    other.insert("file_name", "g.fsg");
    EXPECT_EQ(v.DefineGrammar(other, kStatic, nullptr), 3);
    EXPECT_TRUE(log.contains("DC_Vocab::DefineGrammar failed define of fsg 'g.fsg'"));

    // Without a baseform pool there is no tree to search with.
    log.forget();
    DC_Vocab nopool("n", &lm, &list, &lexicon.cloud, nullptr, 0);
    // Calling DefineStatic() directly with pool -1 shows its own code, 6 for a missing tree.
    // Through DefineGrammar() the same "FM define failed." is reported as 3.
    EXPECT_EQ(nopool.DefineStatic(package.params, nullptr, -1, 1), 6);
    EXPECT_TRUE(log.contains("FM define failed."));
}

TEST(DcVocabTest, EmbeddedGrammarsAndBinding)
{
    kado_test::LogCapture log("INFO");
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    lexicon.add("p", {{"hello", "", {1, 2}}});
    StaticPackage package(lexicon, true);
    package.params.insert("resolve_file_name", "pkg");
    // The embedded grammars: one word each.
    kado_tools::GrammarPackage gx, gy;
    // Each grammar has a single arc with a single word of one phone: "a" with phone 1 for x, "b"
    // with phone 2 for y.
    for (auto* g : {&gx, &gy}) {
        kado_tools::GrammarShape shape;
        std::string const word = g == &gx ? "a" : "b";
        shape.arcs = {{0, word, 1, 0, 0}};
        g->load(shape, {{word, {{(unsigned char)(g == &gx ? 1 : 2)}}}}, 0, int(kPhones.size()), 4,
                word);
        package.params.insert(g->params, g == &gx ? "externals.x" : "externals.y");
    }
    package.params.insert("externals.x.file_name", "gx");
    package.params.insert("externals.y.file_name", "[gy]");
    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    DC_Vocab* a = new DC_Vocab("A", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(a, 1);
    ASSERT_EQ(a->DefineGrammar(package.params, kStatic, nullptr), 0);
    EXPECT_TRUE(log.contains("    Loaded 2 external vocabularies for 'A'\n"));
    // The embedded grammars are entered in the same list under "<vocabulary>.<placeholder>" and
    // with the client key of the vocabulary that loaded them, here 1.
    DC_Vocab* ax = list.Find("A.x", 1, 0);
    DC_Vocab* ay = list.Find("A.y", 1, 0);
    ASSERT_TRUE(ax && ay);
    EXPECT_EQ(ax->flags, 0x4004);
    EXPECT_EQ(ax->owner, a);
    // The bracketed name "[gy]" is joined to the package's "resolve_file_name", so "pkg" and
    // "[gy]" give "pkg[gy]".
    EXPECT_EQ(ay->file_text, "pkg[gy]");
    ASSERT_NE(a->state_zero_tree, nullptr);
    EXPECT_EQ(a->state_zero_tree->state_zero_count, 2);
    // A slot is indexed by the placeholder's number, 1 for x and 2 for y, and holds the list
    // number of the grammar to enter there.
    EXPECT_EQ(a->slots[1], ax->number);
    EXPECT_EQ(a->slots[2], ay->number);

    // Bind() finds the slot by the placeholder's spelling and stores the number as given: 42 is
    // not in this list and is still accepted. An unknown placeholder answers -1. Enabling the
    // vocabulary again puts its own embedded grammar back, so a binding does not survive
    // SetState().
    EXPECT_EQ(a->Bind(42, "y"), 0);
    EXPECT_EQ(a->slots[2], 42);
    EXPECT_EQ(a->Bind(43, "z"), -1);
    EXPECT_EQ(list.SetState("A", 1, -1), 0);
    EXPECT_EQ(a->slots[2], ay->number);

    // Another A of the same client while A.x exists.
    DC_Vocab* again = new DC_Vocab("A", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(again, 1);
    // The clash is over the name "A.x", not "A": two vocabularies called "A" can both be in the
    // list. DefineGrammar() reports it as 3, while DefineStatic() called directly answers 2.
    EXPECT_EQ(again->DefineGrammar(package.params, kStatic, nullptr), 3);
    EXPECT_TRUE(log.contains("is already defined but needs to be defined as an external by A."));
    DC_Vocab* third = new DC_Vocab("A", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(third, 1);
    EXPECT_EQ(third->DefineStatic(package.params, nullptr, 0, 1), 2);

    // Placeholders without declared externals.
    StaticPackage undeclared(lexicon, true);
    // The word flags still mark x and y as placeholders, but nothing says what they stand for, so
    // the definition is refused with the same 2 as a clash.
    undeclared.params.erase("num_externals");
    DC_Vocab b("B", &lm, &list, &lexicon.cloud, nullptr, 0);
    EXPECT_EQ(b.DefineStatic(undeclared.params, nullptr, 0, 1), 2);
}

TEST(DcVocabTest, CommandVocabulary)
{
    kado_test::LogCapture log("INFO");
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    // "b" has two pronunciations and will therefore need two lexemes for one word.
    lexicon.add("p", {{"a", "", {1}}, {"b", "", {2}}, {"b", "", {2, 3}}});
    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    DC_Vocab* v = new DC_Vocab("", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(v, 0);
    // The first number of an entry is the word's flags. The input is unsorted on purpose: it has
    // an empty word, "b" ahead of "a", "b" twice with different flags, and "zz", for which the
    // pool has no baseform.
    Kado::_SM_VOCWORD words[] = {{int32_t(0x20000001), 0, ""},
                                 {int32_t(0xFF000002), 1, "b"},
                                 {3, 1, "a"},
                                 {4, 1, "b"},
                                 {5, 2, "zz"}};
    int missing = -1;
    ASSERT_EQ(v->DefineCommand(5, words, &missing), 0);
    EXPECT_STREQ(v->Spelling(0), "???");
    EXPECT_STREQ(v->Spelling(1), "a");
    EXPECT_STREQ(v->Spelling(2), "b");
    EXPECT_STREQ(v->Spelling(3), "zz");
    EXPECT_EQ(missing, 1);
    // "zz" is not counted, although its spelling can still be asked for as word 3.
    EXPECT_EQ(v->word_count, 3);  // "???", a and b
    EXPECT_TRUE(log.contains(" 'zz'"));
    EXPECT_TRUE(log.contains("Number of words without baseforms: 1"));
    // Lexeme 0 carries the empty word's flags; the top 8 bits are cleared.
    ASSERT_GE(v->flag_count, 4);
    // 0x20000001 loses its top byte and leaves 1; in the same way 0xFF000002 becomes 2 for "b"
    // below. The flags of the second "b", 4, are not kept: the first entry of a repeated word
    // wins.
    EXPECT_EQ(v->word_flags[0], 0x00000001);
    EXPECT_EQ(v->lexeme_to_word[1], 1);
    EXPECT_EQ(v->word_flags[1], 3);
    EXPECT_EQ(v->lexeme_to_word[2], 2);
    EXPECT_EQ(v->lexeme_to_word[3], 2);  // two pronunciations of b
    EXPECT_EQ(v->word_flags[2], 0x2);
    // Three lexemes have pronunciations, one for "a" and two for "b". The table is longer than
    // that, because its last entry must map to word 3 for "zz" to be covered, and the tree is
    // sized by the table.
    EXPECT_EQ(v->lexeme_count, 3);
    EXPECT_EQ(v->lexeme_to_word[v->lexeme_entries - 1], 3);  // reaches the highest word
    EXPECT_EQ(v->flags & 0x10, 0x10);
    ASSERT_NE(v->fm_tree, nullptr);
    EXPECT_EQ(v->fm_tree->num_lexemes, v->lexeme_entries);

    // With 0x100 set at construction the top byte of the flags survives. The definition adds 0x10,
    // which is why the language model is called with 0x110; the vocabulary's number is 1 because
    // the first one took slot 0.
    DC_Vocab* full = new DC_Vocab("s", &lm, &list, &lexicon.cloud, nullptr, 0x100);
    list.Add(full, 0);
    ASSERT_EQ(full->DefineCommand(5, words, &missing), 0);
    EXPECT_EQ(uint32_t(full->word_flags[0]), 0x20000001u);
    EXPECT_EQ(uint32_t(full->word_flags[2]), 0xFF000002u);
    EXPECT_EQ(lm.calls.back(), "command 1 s 3 " + std::to_string(0x110));
}

// A command word is the client's text: one without a baseform is traced
// with its control bytes as escapes, so that a line break in it cannot end
// the record and forge another.
TEST(DcVocabTest, CommandWordWithoutBaseformIsTracedEscaped)
{
    kado_test::LogCapture log("INFO");
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    lexicon.add("p", {{"a", "", {1}}});
    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    DC_Vocab* v = new DC_Vocab("", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(v, 0);
    Kado::_SM_VOCWORD words[] = {{3, 1, "a"}, {4, 2, "zz\nNumber of words forged"}};
    int missing = -1;
    ASSERT_EQ(v->DefineCommand(2, words, &missing), 0);
    EXPECT_EQ(missing, 1);
    // The line break arrives in the log as the four characters \x0a. The second check looks for a
    // real line break in front of the same text, which would mean that the word had started a
    // record of its own.
    EXPECT_TRUE(log.contains(" 'zz\\x0aNumber of words forged'")) << log.text();
    EXPECT_FALSE(log.contains("\nNumber of words forged")) << log.text();
}

TEST(DcVocabTest, LiaisonClasses)
{
    kado_test::ensure_master_logger();
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    lexicon.add("p", {{"les", "", {1, 2}}});
    // The liaison test needs only the baseform cloud, so the language model caller and the list
    // can be null.
    DC_Vocab v("v", nullptr, nullptr, &lexicon.cloud, nullptr, 0);
    Kado::BsfTrans& t = lexicon.trans;
    // One spelling for each of four classes. A space stands for a word boundary: "es " matches at
    // the end of "les" and " le" at its start, while "zz" and "qq" do not occur.
    char s0[] = "zz", s1[] = "es ", s2[] = "qq", s3[] = " le";
    char* c0[] = {s0};
    char* c1[] = {s1};
    char* c2[] = {s2};
    char* c3[] = {s3};
    char** classes[] = {c0, c1, c2, c3};
    int16_t counts[] = {1, 1, 1, 1};
    // Indexed by phone number, one entry for each of the six phones. Phone 1, the first of "les",
    // is marked.
    unsigned char start[6] = {0, 1, 0, 0, 0, 0};
    int16_t const keepCount = t.liaisonCountM;
    t.liaisonCountM = 4;
    t.classSpellingCountsM = counts;
    t.classSpellingsM = classes;
    // The class sits in the bits from 24 up as its index plus one. " le" has index 3 and gives 4,
    // hence 0x04000000; "es " at index 1 matches too, but the later class wins.
    EXPECT_EQ(v.liaisonFlags("les", -1), 0x04000000);
    EXPECT_EQ(v.liaisonFlags("xyz", -1), 0);
    t.liaisonStartM = start;
    // The marked first phone adds 0x08000000 to the class, making 0x0C000000. This part needs the
    // baseform, since the phones come from there.
    EXPECT_EQ(v.liaisonFlags("les", lexicon.id("les")), 0x0C000000);
    char b0[] = "les";
    char* blocking[] = {b0};
    t.blockingCountM = 1;
    t.blockingStringsM = blocking;
    // A blocking string that matches the word removes the class bits but leaves the bit for the
    // first phone.
    EXPECT_EQ(v.liaisonFlags("les", lexicon.id("les")), 0x08000000);
    // The spelling and start tables are taken out so that the pair cases below see the effect of
    // the pairs alone.
    t.blockingCountM = 0;
    t.blockingStringsM = nullptr;
    t.liaisonStartM = nullptr;
    t.classSpellingCountsM = nullptr;
    t.classSpellingsM = nullptr;

    // Pairs of a spelling and a phone: a class applies when the spelling
    // occurs and the word does not already end in that phone ("les" ends
    // in "b"); the last class that applies wins; without a baseform the
    // pairs are not looked at.
    struct PairCase {
        char const* what;
        char const* phone1;  // class 2's pair phone ("" none)
        char const* phone2;  // class 3's pair phone ("" none)
        bool baseform;
        int want;
    } const pairCases[] = {
        {"ends in the pair's phone", "b", "", true, 0},
        {"ends in another phone", "c", "", true, 0x02000000},
        {"the last class wins", "c", "a", true, 0x03000000},
        {"a later class that does not apply", "c", "b", true, 0x02000000},
        {"no baseform", "c", "a", false, 0},
    };
    for (PairCase const& c : pairCases) {
        char spelling1[] = "les", spelling2[] = "es ";
        std::string phone1 = c.phone1, phone2 = c.phone2;
        char* sp1[] = {spelling1};
        char* sp2[] = {spelling2};
        char* ph1[] = {&phone1[0]};
        char* ph2[] = {&phone2[0]};
        // Indices 1 and 2 hold the pairs of classes 2 and 3. The outer entries may be null because
        // their pair counts are 0, as is the count of a class whose phone is "".
        char** spellings[] = {nullptr, sp1, sp2, nullptr};
        char** phones[] = {nullptr, ph1, ph2, nullptr};
        int16_t pairCounts[] = {0, int16_t(phone1.empty() ? 0 : 1), int16_t(phone2.empty() ? 0 : 1),
                                0};
        t.classPairCountsM = pairCounts;
        t.classPairSpellingsM = spellings;
        t.classPairPhonesM = phones;
        // In "a later class that does not apply", class 2 has phone "c", which differs from the
        // final "b", and applies. Class 3 has "b" and does not, so the earlier 0x02000000 stands.
        EXPECT_EQ(v.liaisonFlags("les", c.baseform ? lexicon.id("les") : -1), c.want) << c.what;
    }
    // The tables pointed at arrays local to the loop, so they are cleared before the lexicon,
    // which lives longer, can use them again.
    t.classPairCountsM = nullptr;
    t.classPairSpellingsM = nullptr;
    t.classPairPhonesM = nullptr;
    t.liaisonCountM = keepCount;
}

// A static vocabulary of ten thousand words from the package writer.
TEST(DcVocabTest, LargeStaticVocabulary)
{
    kado_test::ensure_master_logger();
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    std::vector<kado_tools::VocabularyWord> words;
    uint32_t seed = 1;
    for (int i = 0; i < 10000; ++i) {
        kado_tools::VocabularyWord w;
        w.spelling = "w" + std::to_string(i);
        std::vector<unsigned char> phones;
        int const n = 2 + i % 5;
        for (int k = 0; k < n; ++k) {
            // A fixed seed gives the same words on every run, and unsigned arithmetic makes the
            // overflow well defined. The phone is drawn from the upper bits because the low bits
            // of such a generator repeat quickly. Words get 2 to 6 phones, each from 1 to 3.
            seed = seed * 1103515245u + 12345u;
            phones.push_back((unsigned char)(1 + (seed >> 16) % 3));
        }
        w.pronunciations.push_back(phones);
        // Word 0 and every seventh after it, 1429 in all, share this second pronunciation, so the
        // tree has to keep many lexemes apart that sound alike.
        if (i % 7 == 0) w.pronunciations.push_back({1, 2, 3});
        words.push_back(w);
    }
    kado_tools::VocabularyOptions options;
    options.phone_count = int(kPhones.size());
    kado_tools::StaticVocabularyPackage package;
    package.load(words, options);
    ASSERT_FALSE(package.tree.empty());

    kado_test::RecordingLmCaller lm;
    DC_Vocab_List list;
    DC_Vocab* v = new DC_Vocab("big", &lm, &list, &lexicon.cloud, nullptr, 0);
    list.Add(v, 1);
    ASSERT_EQ(v->DefineGrammar(package.params, kStatic, nullptr), 0);
    EXPECT_EQ(v->word_count, 10000);
    EXPECT_EQ(v->pool, 0);
    EXPECT_EQ(list.SetState("big", 1, -1), 0);
    int numbers[DC_Vocab_List::kMaxTakingPart];
    int n = 0;
    // With one vocabulary taking part, the return value equals that vocabulary's flags, 0x41 for a
    // static one.
    EXPECT_EQ(list.Enabled(&n, numbers), 0x41);
    EXPECT_EQ(n, 1);

    std::vector<int> leaves;
    FM_Item const& tree = *v->fm_tree;
    for (int p = 0; p < tree.num_nodes; ++p)
        if (FM_Item::IsLeaf(tree.tree[p])) leaves.push_back(FM_Item::LexemeOf(tree.tree[p]));
    std::sort(leaves.begin(), leaves.end());
    ASSERT_EQ(int(leaves.size()), v->lexeme_count);
    // After sorting, the leaves must read 1, 2, 3 and so on up to the lexeme count. This catches a
    // lexeme that is missing as well as one that appears twice; lexeme 0 has no leaf.
    for (size_t i = 0; i < leaves.size(); ++i)
        ASSERT_EQ(leaves[i], int(i) + 1);
    // The tree's baseforms are the pool's.
    unsigned char const* phones = lexicon.cloud.PPhones(v->lexeme_to_baseform[1]);
    ASSERT_NE(phones, nullptr);
    // The pool stores a pronunciation with its length in front: phones[0] is the count and the
    // phones themselves begin at index 1.
    EXPECT_EQ(std::vector<unsigned char>(phones + 1, phones + 1 + phones[0]),
              package.words[size_t(v->lexeme_to_word[1])].pronunciations[0]);
}

// A grammar vocabulary's lexeme tables ("tlb", "l2w", bytes) and the word
// flags it builds for them.
TEST(DcVocabTest, GrammarLexemeTables)
{
    kado_test::LogCapture log("INFO");
    StackLexicon lexicon(kPhones);
    ASSERT_TRUE(lexicon.built);
    lexicon.add("g", {{"a", "", {1}}, {"b", "", {2}}, {"b", "", {2, 3}}});
    int const users = lexicon.cloud.Pool(0)->usersM;
    // Lexemes 2 and 3 are the two pronunciations of word 2. In the second table, lexemes 0 and 4
    // have no baseform, and so the tree below has leaves for 1 to 3 only.
    std::vector<int32_t> l2w = {0, 1, 2, 2, 3};
    std::vector<int32_t> tlb = {-1, 0, 1, 2, -1};
    std::vector<int32_t> tree = kado_tools::FmTreeWords({{1, {1}}, {2, {2}}, {3, {2, 3}}}, 5, 6, 0);
    // Reads the tables' addresses and sizes when it is called, so a later change to a vector shows
    // up in the next package. Both lengths are in bytes, 20 for five entries.
    auto package = [&](bool withTree) {
        Kado::ParamSet p = lexicon.pools.back()->params;
        p.insert("tlb.data", "int*", tlb.data());
        p.insert("tlb.length", int(tlb.size() * 4));
        p.insert("l2w.data", "int*", l2w.data());
        p.insert("l2w.length", int(l2w.size() * 4));
        if (withTree) {
            p.insert("fmc.data", "int*", tree.data());
            p.insert("fmc.length", int(tree.size() * 4));
        }
        return p;
    };
    // Flags are given for each word but built for each lexeme. The table stops at the last flagged
    // lexeme and is empty if nothing is flagged. In the third case word 2's 9 appears twice, for
    // lexemes 2 and 3, and the entry for lexeme 4 is expected to be 0.
    struct Case {
        char const* what;
        std::vector<int> ids, flags;
        std::vector<int32_t> want;  // the word flags built
    } const cases[] = {
        {"up to the last flagged word", {0, 1, 2}, {0, 0x10000000, 0}, {0, 0x10000000}},
        {"nothing flagged", {0, 1, 2}, {0, 0, 0}, {}},
        {"the highest word flagged", {0, 1, 2, 3}, {7, 0, 9, 5}, {7, 0, 9, 9, 0}},
    };
    for (Case const& c : cases) {
        // Lives for one round only, so its end releases the pool. That keeps the user count at one
        // above the baseline in each round and brings it back afterwards.
        DC_Vocab v("g", nullptr, nullptr, &lexicon.cloud, nullptr, Kado::kVocabGrammar);
        int missing = -1;
        ASSERT_EQ(
            v.LoadBsfs(package(true), 3, c.ids.data(), int(c.ids.size()), c.flags.data(), &missing),
            0)
            << c.what;
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(v.lexeme_count, 4);
        EXPECT_EQ(v.lexeme_to_word, l2w.data()) << c.what;  // in place
        EXPECT_EQ(std::vector<int32_t>(v.word_flags, v.word_flags + v.flag_count), c.want)
            << c.what;
        EXPECT_EQ(v.pool_bits, 0);
        EXPECT_EQ(lexicon.cloud.Pool(0)->usersM, users + 1);
    }
    EXPECT_EQ(lexicon.cloud.Pool(0)->usersM, users);

    int const ids[] = {0, 1};
    int const flags[] = {0, 1};
    int missing = 0;
    DC_Vocab noTree("g", nullptr, nullptr, &lexicon.cloud, nullptr, 4);
    EXPECT_EQ(noTree.LoadBsfs(package(false), 3, ids, 2, flags, &missing), 6);
    EXPECT_TRUE(log.contains("Failed initialization of fm tree."));
    // Shortens one table to four entries while the other keeps five, and tables of different
    // lengths are refused with -1.
    l2w.pop_back();
    DC_Vocab apart("g", nullptr, nullptr, &lexicon.cloud, nullptr, 4);
    EXPECT_EQ(apart.LoadBsfs(package(true), 3, ids, 2, flags, &missing), -1);
    DC_Vocab tooMany("g", nullptr, nullptr, &lexicon.cloud, nullptr, 4);
    // The tables still differ in length here, yet the answer is 2 and not -1: the word limit is
    // checked first.
    EXPECT_EQ(tooMany.LoadBsfs(package(true), DC_Vocab::kMaxWords + 1, ids, 2, flags, &missing), 2);
}

}  // namespace
