// The word and lexeme tables of the server's vocabularies, the lookups of
// the vocabulary list over them, and the word requests of VOC_Direct.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "../vocab_fixture.h"
#include "dc_vocab_words.h"
#include "deco_speaker.h"
#include "voc_direct.h"

namespace {

// Each test builds a small vocabulary in memory, calls one group of lookups or requests on it, and
// checks return codes, table contents and captured log lines. The fixture's make fills a word list
// with spellings and passes the lexemes to fill, which writes the parallel lexeme tables by hand
// and sets their counts. The early tests work on a DC_Vocab directly. Those that need lookup by
// number, name or client first hand it to the global Vocab_List through addToList, and VOC_Dir
// requests then reach it by name. Log levels must be raised before the call whose trace is
// checked.
const int APP = 0x31;

// Lexemes as (word, baseform id) in ascending word order.
struct Lexeme {
    // Index of the word's spelling in the vocabulary's word list.
    int word;
    // A negative value marks a lexeme that is not live. Otherwise the bits from 20 up and the low
    // 20 bits are two numbers: (3 << 20) | 4 is logged as 3:4.
    int32_t baseform;
};

// make returns a raw pointer, so each test must either wrap it in a unique_ptr or pass it to
// addToList, not both.
class DcVocabWordsTest : public VocabTest {
protected:
    // A vocabulary of kind `flags` whose list holds the spellings (word k
    // is spellings[k]) and whose tables hold the lexemes after the
    // reserved one.
    static DC_Vocab* make(const char* name, int flags, std::initializer_list<const char*> spellings,
                          std::initializer_list<Lexeme> lexemes)
    {
        DC_Vocab* vocab = new DC_Vocab(name, flags);
        // The sizes are only a start: four entries more than the spellings given, in a list that
        // may grow.
        vocab->vocab_word_list->Initialize(static_cast<int>(spellings.size()) + 4, 256,
                                           WL_GROWABLE);
        Word_ListIterator cursor;
        for (const char* s : spellings)
            vocab->vocab_word_list->Add(cursor, s);
        fill(*vocab, lexemes);
        return vocab;
    }
    // Needs the lexemes in ascending word order, with equal words adjacent. It can also refill a
    // vocabulary already in use, as long as the new total is not below the lexemes it still holds.
    // ASSERT_EQ compiles here because the function returns void; it would not in make.
    static void fill(DC_Vocab& vocab, std::initializer_list<Lexeme> lexemes)
    {
        // One more than the lexemes given, for the reserved entry at index 0.
        int total = static_cast<int>(lexemes.size()) + 1;
        // Must come before the writes below, which index the tables directly and need the room.
        ASSERT_EQ(vocab.Of_Expand(total), 0);
        vocab.lexeme_total = total;
        // The reserved lexeme holds no live baseform, so real lexemes start at index 1 and a
        // lookup can use a positive index to mean found.
        vocab.lexeme_words[0] = 0;
        vocab.lexeme_baseforms[0] = -1;
        int l = 1, words = 0, live = 0, last = -1;
        for (const Lexeme& x : lexemes) {
            vocab.lexeme_words[static_cast<size_t>(l)] = x.word;
            vocab.lexeme_baseforms[static_cast<size_t>(l)] = x.baseform;
            if (x.baseform >= 0) ++live;
            // Adjacent lexemes of one word count once, at the first of them. A word with both live
            // and dead lexemes must therefore list a live one first: {1, 4}, {1, -1} counts one
            // word, while the reverse order would count none.
            if (x.word != last && x.baseform >= 0) ++words;
            last = x.word;
            ++l;
        }
        // The word count includes the reserved entry, the baseform count does not. Lexemes for
        // words 0, 1, 1 and 3, all live, give word_total 4 and baseform_total 4.
        vocab.word_total = words + 1;
        vocab.baseform_total = live;
    }
    // Returns the number under which the list holds the vocabulary; Get, GetSpelling and Bind take
    // that number.
    static int addToList(DC_Vocab* vocab, int client = APP)
    {
        return Vocab_List.Add(vocab, client);
    }
};

TEST_F(DcVocabWordsTest, LexemeLookupsAndDelete)
{
    // Resulting tables: lexeme 0 is reserved, 1 belongs to word 0, 2 and 3 to word 1, and 4 to
    // word 3. Word 2 has a spelling but no lexeme.
    std::unique_ptr<DC_Vocab> vocab(make("v", DC_VOCAB_COMMAND, {"zero", "alpha", "beta", "gamma"},
                                         {{0, 9}, {1, (1 << 20) | 4}, {1, (1 << 20) | 5}, {3, 7}}));
    // A hit gives the lexeme's index. A miss gives the negated index where the word would be
    // inserted, which cannot be 0 because that entry is reserved.
    EXPECT_EQ(vocab->First_Lexeme(0), 1);
    EXPECT_EQ(vocab->First_Lexeme(1), 2);  // the first of two adjacent lexemes
    EXPECT_EQ(vocab->First_Lexeme(3), 4);
    EXPECT_EQ(vocab->First_Lexeme(2), -4);  // would go before lexeme 4
    // Past the end: the insertion point is lexeme_total, 5.
    EXPECT_EQ(vocab->First_Lexeme(9), -5);
    EXPECT_EQ(vocab->In_Vocab(0), 0);  // whatever the tables hold
    EXPECT_EQ(vocab->In_Vocab(1), 1);
    EXPECT_EQ(vocab->In_Vocab(2), 0);
    ASSERT_EQ(vocab->word_total, 4);
    ASSERT_EQ(vocab->baseform_total, 4);

    EXPECT_EQ(vocab->Delete(2), 0);  // no lexeme
    // Both lexemes of the word go at once, so word_total drops by one and baseform_total by two.
    EXPECT_EQ(vocab->Delete(1), 1);
    EXPECT_EQ(vocab->lexeme_baseforms[2], -1);
    EXPECT_EQ(vocab->lexeme_baseforms[3], -1);
    EXPECT_EQ(vocab->In_Vocab(1), 0);
    EXPECT_EQ(vocab->word_total, 3);
    EXPECT_EQ(vocab->baseform_total, 2);
    EXPECT_EQ(vocab->Delete(1), 0);  // already deleted
    EXPECT_EQ(vocab->Delete(0), 1);
    // Deleted lexemes keep their slots while another word is live, so indexes of the remaining
    // lexemes stay valid.
    EXPECT_EQ(vocab->lexeme_total, 5);
    // The last live word: the tables go back to the reserved lexeme.
    EXPECT_EQ(vocab->Delete(3), 1);
    EXPECT_EQ(vocab->lexeme_total, 1);
    EXPECT_EQ(vocab->word_total, 1);
    EXPECT_EQ(vocab->baseform_total, 0);
    EXPECT_EQ(vocab->First_Lexeme(3), -1);
    EXPECT_EQ(vocab->In_Vocab(3), 0);

    // A lexeme marked below -1 counts as removed, not as a live one.
    fill(*vocab, {{1, 4}, {2, -7}, {3, 5}});
    // fill already left the word out of its count (words 1 and 3 plus the reserved one make 3).
    // Delete still answers 1 for the -7 mark, unlike for a lexeme at -1, and leaves word_total
    // alone.
    EXPECT_EQ(vocab->Delete(2), 1);
    EXPECT_EQ(vocab->word_total, 3);
    EXPECT_EQ(vocab->Of_Expand(-1), -1);
    EXPECT_EQ(vocab->Of_Expand(2), -1);  // below the lexemes in use
    vocab->Reset();
    EXPECT_EQ(vocab->First_Lexeme(1), -1);
    EXPECT_EQ(vocab->In_Vocab(1), 0);
}

TEST_F(DcVocabWordsTest, SpellingsOfWordsAndExternalReferences)
{
    // The target goes into Vocab_List because a binding stores a vocabulary number, which Spelling
    // resolves there. The grammar itself stays outside the list.
    DC_Vocab* target = make("target", DC_VOCAB_COMMAND, {}, {});
    int bound = addToList(target);
    std::unique_ptr<DC_Vocab> grammar(make("g", DC_VOCAB_GRAMMAR, {"zero", "one", "$ref"}, {}));
    // Three references: 0xFFFF unbound, 0xFFFE bound, 0xFFFD bound to a
    // number with no vocabulary.
    grammar->extern_bindings = {3, -1, bound, bound + 7};
    // Entry 0 of the bindings is the number of references, and reference k is the word 0x10000 -
    // k. So 0xFFFD is reference 3, while 0xFFFC would be reference 4 of 3 and is undefined. Each
    // reference here points at list word 2, "$ref", the spelling that Bind looks for.
    grammar->extern_words = {0, 2, 2, 2};
    struct Case {
        int word;
        const char* spelling;
    } const cases[] = {
        {1, "one"},
        {0xFFFF, "undefinedVoc"},
        {0xFFFE, "target"},
        {0xFFFD, "droppedVoc??"},
        {0xFFFC, "<undefined>"},
        {-1, "<undefined>"},
        {3, "<undefined>"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(grammar->Spelling(c.word), c.spelling) << c.word;
    // Only a grammar names references.
    grammar->vocab_flags = DC_VOCAB_COMMAND;
    EXPECT_STREQ(grammar->Spelling(0xFFFF), "<undefined>");
    // Restored because the Bind calls below work on this vocabulary as a grammar.
    grammar->vocab_flags = DC_VOCAB_GRAMMAR;

    EXPECT_STREQ(Vocab_List.GetSpelling(bound, 0), "<undefined>");      // an empty list
    EXPECT_STREQ(Vocab_List.GetSpelling(bound + 1, 0), "<undefined>");  // a free slot
    EXPECT_STREQ(Vocab_List.GetSpelling(-1, 0), "<undefined>");

    // Bind matches the reference's spelling.
    EXPECT_EQ(grammar->Bind(bound, "$ref"), 0);
    // The first reference was unbound (-1) and now holds the target's number.
    EXPECT_EQ(grammar->extern_bindings[1], bound);
    EXPECT_EQ(grammar->Bind(bound, "other"), 81);
    std::unique_ptr<DC_Vocab> plain(make("p", DC_VOCAB_GRAMMAR, {"a"}, {}));
    EXPECT_EQ(plain->Bind(0, "a"), 81);  // no references
}

// An error entry packs its key above a 4-bit count: the word number, plus the second argument
// shifted left by 20, then shifted left by 4. Frequent_Errors answers 1 when a word reaches
// error_limit.
TEST_F(DcVocabWordsTest, FrequentErrors)
{
    DC_Vocab vocab("v", DC_VOCAB_COMMAND);
    vocab.error_limit = 3;
    EXPECT_EQ(vocab.Frequent_Errors(5, 0, 0), 0);  // no table
    // The table must be created before errors are counted; it starts with room for 100 entries.
    ASSERT_EQ(vocab.growCorrect(), 0);
    EXPECT_EQ(vocab.error_capacity, 100);
    // With a limit of 1 the first error already reaches it, so every call answers 1 and no entry
    // is stored.
    vocab.error_limit = 1;
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(vocab.Frequent_Errors(5, 0, 0), 1);
    EXPECT_EQ(vocab.error_count, 0);

    vocab.error_limit = 3;
    EXPECT_EQ(vocab.Frequent_Errors(5, 1, 0), 0);
    EXPECT_EQ(vocab.Frequent_Errors(5, 1, 0), 0);
    raise(LOG_VOC, 1);
    capture();
    EXPECT_EQ(vocab.Frequent_Errors(5, 1, 0), 1);  // the limit: the count restarts
    EXPECT_TRUE(capture().has_line("Freq_Err: word 1:5 has hit limit of 3"));
    EXPECT_EQ(vocab.Frequent_Errors(5, 1, 0), 0);
    // Word 5 with second argument 1 has the key 0x100005. Shifted by 4 and with the restarted
    // count of 1, the entry is 0x1000051.
    EXPECT_EQ(vocab.error_table[0], ((5u + (1u << 20)) << 4) | 1u);
    // Entries stay sorted; a frozen one never counts again.
    EXPECT_EQ(vocab.Frequent_Errors(2, 1, 0), 0);
    // A third argument of 1 freezes the entry by setting its count to 15, the largest that four
    // bits hold.
    EXPECT_EQ(vocab.Frequent_Errors(2, 1, 1), 0);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(vocab.Frequent_Errors(2, 1, 0), 0);
    EXPECT_EQ(vocab.error_count, 2);
    // Word 2 sorts before word 5, so its frozen entry, 0x100002F, is now first.
    EXPECT_EQ(vocab.error_table[0], ((2u + (1u << 20)) << 4) | 15u);
    EXPECT_EQ(vocab.errors_dirty, 1);
    // More entries than one growth step.
    for (int w = 100; w < 250; ++w)
        vocab.Frequent_Errors(w, 0, 0);
    // The two earlier entries plus 150 new ones pass the first 100 places, so the table grows once
    // more, to 200.
    EXPECT_EQ(vocab.error_count, 152);
    EXPECT_EQ(vocab.error_capacity, 200);
    // Order and uniqueness depend on the key alone, so the count bits are shifted out before
    // comparing.
    for (int k = 1; k < vocab.error_count; ++k)
        EXPECT_LT(vocab.error_table[k - 1] >> 4, vocab.error_table[k] >> 4);

    // Flush writes the entries; the destructor writes a dirty table too.
    vocab.file_path = files_.file("errors.tbl");
    EXPECT_EQ(vocab.Flush(), 0);
    EXPECT_EQ(vocab.errors_dirty, 0);
    EXPECT_EQ(kado_test::read_file(vocab.file_path).size(), 152u * 4);
    EXPECT_EQ(vocab.Flush(), 0);  // not dirty
    // Set by hand, because a table that is not dirty returns 0 without trying the path that cannot
    // be opened.
    vocab.errors_dirty = 1;
    vocab.file_path = files_.file("no-dir/errors.tbl");
    EXPECT_EQ(vocab.Flush(), -1);

    // By spelling, through the word list.
    std::unique_ptr<DC_Vocab> listed(make("w", DC_VOCAB_COMMAND, {"zero", "one"}, {}));
    listed->error_limit = 1;
    listed->growCorrect();
    // The word needs only a spelling in the list: this vocabulary has no lexeme besides the
    // reserved one.
    EXPECT_EQ(listed->Frequent_Errors("one", 0), 1);
    raise(LOG_ENG, 2);
    capture();
    EXPECT_EQ(listed->Frequent_Errors("two", 0), 0);
    EXPECT_TRUE(capture().has_line("Frequent_Errors: word 'two' not in w."));
    // Keeps the destructor from writing the table, as no file path was set for this vocabulary.
    listed->errors_dirty = 0;
}

TEST_F(DcVocabWordsTest, SaveContentsAndReadFile)
{
    // "alpha" has two lexemes but is listed once; "beta" has only a dead lexeme and is left out.
    std::unique_ptr<DC_Vocab> vocab(make("v", DC_VOCAB_COMMAND, {"zero", "alpha", "beta", "gamma"},
                                         {{1, 4}, {1, 5}, {2, -1}, {3, 7}}));
    vocab->file_path = files_.file("words.txt");
    vocab->Save("w", nullptr);
    EXPECT_EQ(kado_test::read_file(vocab->file_path), "alpha\ngamma\n");
    // Two words written agree with word_total, 3 less the reserved one, so no message is sent.
    EXPECT_EQ(messages(), std::vector<int>{});
    // The result is the number of bytes read: two words of five letters and their newlines make
    // 12.
    EXPECT_EQ(vocab->ReadFile(1, 0), 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vocab->grammar_buffer.data())),
              "alpha\ngamma\n");
    EXPECT_EQ(vocab->grammar_buffer.size(), 14u);  // one spare byte and the NUL
    EXPECT_EQ(vocab->ReadFile(0, 100), 0);         // shorter than asked: an empty buffer
    EXPECT_EQ(vocab->grammar_buffer.size(), 100u);
    EXPECT_EQ(vocab->ReadFile(0, -1), -1);

    // A count that differs from the words written, and a text.
    vocab->word_total = 5;
    vocab->Save("w", nullptr);
    // The two words are still written, but word_total now promises four, and the mismatch is
    // reported.
    EXPECT_EQ(messages(), std::vector<int>{96});
    // Given a text, Save writes that text and a newline in place of the words; the "a" mode keeps
    // what the file held.
    vocab->Save("a", "more");
    EXPECT_EQ(kado_test::read_file(vocab->file_path), "alpha\ngamma\nmore\n");
    vocab->word_total = 3;
    vocab->file_path = files_.file("no-dir/words.txt");
    vocab->Save("w", nullptr);
    EXPECT_EQ(openFailures(), std::vector<std::string>{"DC_Vocab::Save " + vocab->file_path});

    _SM_WORD out[4];
    int skip = 0;
    ASSERT_EQ(vocab->Contents(out, skip, 4), 2);
    EXPECT_STREQ(out[0].spelling, "alpha");
    // Sizes include the terminating NUL: 6 for "alpha", 2 for the vocabulary's name "v".
    EXPECT_EQ(out[0].spelling_size, 6);
    EXPECT_STREQ(out[0].text, "v");
    EXPECT_EQ(out[0].text_size, 2);
    EXPECT_EQ(out[0].tag, 0);
    EXPECT_STREQ(out[1].spelling, "gamma");
    skip = 1;
    ASSERT_EQ(vocab->Contents(out, skip, 4), 1);
    EXPECT_STREQ(out[0].spelling, "gamma");
    // The skip is passed by reference and reduced by the words passed over, here from 1 to 0.
    EXPECT_EQ(skip, 0);
    skip = 5;  // at least the number of words: nothing, and the skip lowered
    EXPECT_EQ(vocab->Contents(out, skip, 4), 0);
    // The two live words are taken off the 5, leaving 3.
    EXPECT_EQ(skip, 3);
    skip = 0;
    EXPECT_EQ(vocab->Contents(out, skip, 1), 1);
}

// A client's word without a pronunciation is listed with its control bytes
// escaped: a newline in it starts no record of its own.
TEST_F(DcVocabWordsTest, AWordWithANewlineIsListedInItsOwnLine)
{
    std::unique_ptr<DC_Vocab> vocab(
        make("v", DC_VOCAB_COMMAND | DC_VOCAB_UPDATE, {"zero", "alpha"}, {{1, 4}}));
    Words words{"new\nFORGED line"};
    int ignored = -1;
    _SM_VOCWORD* out = nullptr;
    raise(LOG_ENG, 1);
    capture();
    EXPECT_EQ(vocab->Add(words.size(), words.data(), &ignored, &out), 0);
    // Add allocates the returned array, and the caller must release it with sm_delete.
    sm_delete(out);
    Captured seen = capture();
    // Escapes are octal: a newline, byte 10, is traced as \012.
    EXPECT_TRUE(seen.has_line("   'new\\012FORGED line'"));
    EXPECT_FALSE(seen.has_line("] FORGED"));
}

TEST_F(DcVocabWordsTest, AddHandsEveryWordBack)
{
    std::unique_ptr<DC_Vocab> vocab(
        make("v", DC_VOCAB_COMMAND | DC_VOCAB_UPDATE, {"zero", "alpha"}, {{1, 4}}));
    Words words{"alpha", "twice said"};
    int ignored = -1;
    _SM_VOCWORD* out = nullptr;
    raise(LOG_ENG, 1);
    raise(LOG_VOC, 1);
    capture();
    EXPECT_EQ(vocab->Add(words.size(), words.data(), &ignored, &out), 0);
    // Both words count as ignored: "alpha" is already in the vocabulary, and "twice said" has no
    // baseform.
    EXPECT_EQ(ignored, 2);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0].spelling, "alpha");
    EXPECT_STREQ(out[1].spelling, "twice said");
    EXPECT_EQ(out[1].attribute, 11);
    sm_delete(out);
    Captured seen = capture();
    EXPECT_TRUE(seen.has_line("The following words have no baseforms:"));
    EXPECT_TRUE(seen.has_line("   'twice said'"));
    EXPECT_TRUE(seen.has_line("Number of words ignored:"));
    // No lexeme is added.
    EXPECT_EQ(vocab->lexeme_total, 2);
    EXPECT_EQ(vocab->In_Vocab(2), 0);

    // A new word for a vocabulary at the word limit.
    vocab->word_total = DC_VOCAB_WORD_LIMIT;
    Words fresh{"new"};
    // The limit is checked for a word that is not yet in the vocabulary. A null result pointer is
    // accepted when the caller does not want the words back.
    EXPECT_EQ(vocab->Add(fresh.size(), fresh.data(), &ignored, nullptr), 2);
    Captured limit = capture();
    ASSERT_EQ(limit.numbers(), std::vector<int>{101});
    // 1048576 is 1 << 20, so word numbers below it fit the 20 bits they have in an error entry's
    // key.
    EXPECT_EQ(limit.messages[0].args[2].int_value, 1048576);
    // A grammar takes nothing.
    std::unique_ptr<DC_Vocab> grammar(make("g", DC_VOCAB_GRAMMAR, {}, {}));
    ignored = -1;
    EXPECT_EQ(grammar->Add(fresh.size(), fresh.data(), &ignored, nullptr), 0);
    // The call succeeds but returns before touching the count, so the caller's -1 is still there.
    EXPECT_EQ(ignored, -1);
}

TEST_F(DcVocabWordsTest, RemoveDeletesTheWordsLexemes)
{
    std::unique_ptr<DC_Vocab> vocab(
        make("v", DC_VOCAB_COMMAND, {"zero", "alpha", "beta"}, {{1, 4}, {2, 5}}));
    Words words{"alpha", "unknown"};
    raise(LOG_VOC, 1);
    capture();
    // An unknown word among those to remove does not make the request fail.
    EXPECT_EQ(vocab->Remove(words.size(), words.data()), 0);
    EXPECT_EQ(vocab->In_Vocab(1), 0);
    EXPECT_EQ(vocab->In_Vocab(2), 1);
    Captured seen = capture();
    EXPECT_TRUE(seen.has_line("Number of words removed:"));
    EXPECT_TRUE(seen.has_line("Vocabulary Id"));

    // A grammar without a compiled grammar knows no phrase.
    std::unique_ptr<DC_Vocab> grammar(make("g", DC_VOCAB_GRAMMAR, {"zero", "a"}, {{1, 4}}));
    // For a grammar a phrase is split at its spaces and each piece is looked up. "a" is reported
    // too, although the word list holds it with a live lexeme, so neither list nor lexeme makes a
    // piece known.
    Words phrases{"a b"};
    raise(LOG_VOC, 3);
    EXPECT_EQ(grammar->Remove(phrases.size(), phrases.data()), 0);
    EXPECT_EQ(grammar->In_Vocab(1), 1);
    seen = capture();
    EXPECT_TRUE(seen.has_line("Ignore remove as piece 'a' of 'a b' OOV"));
    EXPECT_TRUE(seen.has_line("Ignore remove as piece 'b' of 'a b' OOV"));
}

// The search goes from the child to its parent and the parent's personal words. It needs only
// spellings, as none of these vocabularies has a lexeme besides the reserved one.
TEST_F(DcVocabWordsTest, DictationWordsAreLookedUpInTheParent)
{
    std::unique_ptr<DC_Vocab> parent(make("p", DC_VOCAB_DICTATION, {"zero", "alpha"}, {}));
    std::unique_ptr<DC_Vocab> personal(make("pw", DC_VOCAB_COMMAND, {"zero", "mine"}, {}));
    std::unique_ptr<DC_Vocab> child(make("c", DC_VOCAB_DICTATION, {}, {}));
    child->parent_vocab = parent.get();
    parent->personal_words = personal.get();
    int index = -1;
    EXPECT_EQ(child->whichVocab("alpha", index), parent.get());
    EXPECT_EQ(index, 1);
    EXPECT_EQ(child->whichVocab("mine", index), personal.get());
    EXPECT_EQ(index, 1);
    // A miss still names the parent, so callers must check the index for -1 before using it.
    EXPECT_EQ(child->whichVocab("none", index), parent.get());
    EXPECT_EQ(index, -1);
    parent->personal_prons = personal.get();
    // Once the parent has personal_prons, a word found in the parent is answered with that
    // vocabulary, even though its own list lacks "alpha".
    EXPECT_EQ(child->whichVocab("alpha", index), personal.get());
    // Locals are destroyed in reverse order, personal before parent, so without this the parent's
    // destructor would run with pointers to a destroyed vocabulary.
    parent->personal_words = nullptr;
    parent->personal_prons = nullptr;
}

TEST_F(DcVocabWordsTest, SummaryAndDetailLogs)
{
    std::unique_ptr<DC_Vocab> vocab(make("v", DC_VOCAB_COMMAND | DC_VOCAB_GLOBAL, {"zero", "alpha"},
                                         {{1, (3 << 20) | 4}, {1, -1}}));
    // Flags are indexed by lexeme. A flagged_total of 2 covers lexemes 0 and 1, so lexeme 1 shows
    // 2A and lexeme 2 gets a blank column.
    int32_t flags[] = {0, 0x2A};
    vocab->lexeme_flags = flags;
    vocab->flagged_total = 2;
    vocab->owner_client = 0x31;
    capture();
    vocab->LogSummary();
    EXPECT_TRUE(capture().lines.empty());  // VOC off
    raise(LOG_VOC, 1);
    vocab->LogSummary();
    vocab->LogDetail();
    Captured seen = capture();
    // Builds the expected text from a printf format, so the column widths are checked as well as
    // the values.
    auto line = [](const char* format, auto... values) {
        char out[256];
        std::snprintf(out, sizeof(out), format, values...);
        std::string text(out);  // the log keeps lines without their newline
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    };
    EXPECT_TRUE(seen.has_line(line("    %-24s %s\n", "Vocabulary Id", "v")));
    EXPECT_TRUE(seen.has_line(line("    %-24s V%d\n", "           Number", 0)));
    EXPECT_TRUE(seen.has_line(line("    %-24s %s\n", "           Type", "Command Global ")));
    EXPECT_TRUE(seen.has_line(line("    %-24s 0x%x\n", "           Owner", 0x31)));
    EXPECT_FALSE(seen.has_line("PoolSet"));
    EXPECT_TRUE(seen.has_line(line("    %-24s %d\n\n", "Number of flags", 2)));
    EXPECT_TRUE(seen.has_line("        lexeme   baseform      flag        word"));
    EXPECT_TRUE(seen.has_line(line("    %10d%5d:%5d    %8X%7d   %s\n", 1, 3, 4, 0x2A, 1, "alpha")));
    EXPECT_TRUE(seen.has_line(line("    %10d%5d:%5d            %7d   %s\n", 2, 0, -1, 1, "alpha")));
    // The flags live on this test's stack and are gone before the vocabulary is destroyed, so the
    // pointer is cleared first.
    vocab->lexeme_flags = nullptr;
}

// A client's vocabulary name, words and phrases are traced with their
// control bytes escaped in every listing and note: a newline in them starts
// no record of its own (a record starts with its tag and number).
TEST_F(DcVocabWordsTest, NamesAndSpellingsAreTracedEscaped)
{
    std::unique_ptr<DC_Vocab> vocab(
        make("v\nFORGED name", DC_VOCAB_COMMAND, {"zero", "w\nFORGED word"}, {{1, 4}, {1, -1}}));
    int32_t flags[] = {0, 0x2A};
    vocab->lexeme_flags = flags;
    // Leaves one lexeme flagged and one not, so that both line layouts of LogDetail are exercised
    // with the same word.
    vocab->flagged_total = 2;
    std::unique_ptr<DC_Vocab> grammar(make("g", DC_VOCAB_GRAMMAR, {"zero", "a"}, {{1, 4}}));
    // Only the space splits the phrase: the newline stays inside the first piece and must be
    // escaped there as well as in the whole phrase.
    Words phrases{"p\nFORGED piece"};
    // The callables capture the test's locals by reference, so they must run before this scope
    // ends.
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* traced;
    };
    const Case cases[] = {
        {"summary", [&] { vocab->LogSummary(); }, "Vocabulary Id            v\\012FORGED name"},
        {"flagged lexeme", [&] { vocab->LogDetail(); }, "2A      1   w\\012FORGED word"},
        {"lexeme", [&] { vocab->LogDetail(); }, "-1                  1   w\\012FORGED word"},
        {"unknown word", [&] { vocab->Frequent_Errors("u\nFORGED unknown", 0); },
         "word 'u\\012FORGED unknown' not in v\\012FORGED name."},
        {"phrase removed", [&] { grammar->Remove(phrases.size(), phrases.data()); },
         "piece 'p\\012FORGED' of 'p\\012FORGED piece' OOV"},
    };
    // Level 3 covers every case: the unknown word needs ENG at 2, the phrase's pieces VOC at 3.
    raise(LOG_ENG, 3);
    raise(LOG_VOC, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectTracedEscaped(c.run, c.traced);
    }
    vocab->lexeme_flags = nullptr;
}

TEST_F(DcVocabWordsTest, FindWordSeesOnlyVisibleVocabularies)
{
    // Two clients own a vocabulary of the same name, so the name alone does not decide which one a
    // lookup finds.
    int mine = addToList(make("cmds", DC_VOCAB_COMMAND, {"zero", "open"}, {}));
    int other =
        addToList(make("cmds", DC_VOCAB_COMMAND, {"zero", "close", "open"}, {{2, 4}}), 0x77);
    DC_Vocab* vocab = nullptr;
    // "open" is in the client's own list, but without a live lexeme.
    EXPECT_EQ(Vocab_List.FindWord("cmds", APP, "open", vocab), 0);
    // A result of 0 has two meanings, told apart by the output pointer: set, the name was found
    // but the word is not live in it; null, the client sees no vocabulary of that name.
    EXPECT_EQ(vocab, Vocab_List.Get(mine));
    EXPECT_EQ(Vocab_List.FindWord("cmds", 0x77, "open", vocab), 2);
    EXPECT_EQ(vocab, Vocab_List.Get(other));
    EXPECT_EQ(Vocab_List.FindWord("cmds", 0x99, "open", vocab), 0);
    EXPECT_EQ(vocab, nullptr);
    EXPECT_EQ(Vocab_List.FindWord("", APP, "open", vocab), 0);
    EXPECT_EQ(vocab, nullptr);
    // A Permanent vocabulary of that name is seen by every client.
    int shared = addToList(
        make("cmds", DC_VOCAB_COMMAND | DC_VOCAB_PERMANENT, {"zero", "open"}, {{1, 9}}), 0x55);
    // The client's own "cmds" still has no live "open", so the search goes on to the shared one
    // instead of stopping at the first match by name.
    EXPECT_EQ(Vocab_List.FindWord("cmds", APP, "open", vocab), 1);
    EXPECT_EQ(vocab, Vocab_List.Get(shared));
    // Lookup by number needs neither a client nor a live lexeme: "close" has only its spelling.
    EXPECT_STREQ(Vocab_List.GetSpelling(other, 1), "close");
}

TEST_F(DcVocabWordsTest, VocabularyWordRequests)
{
    // The three vocabularies differ in their flags: only "upd" accepts changes, and "sys" is a
    // system vocabulary.
    int n = addToList(make("upd", DC_VOCAB_COMMAND | DC_VOCAB_UPDATE, {"zero", "alpha", "beta"},
                           {{1, 4}, {2, 5}}));
    addToList(make("fixed", DC_VOCAB_COMMAND, {"zero", "alpha"}, {{1, 4}}));
    addToList(make("sys", DC_VOCAB_COMMAND | DC_VOCAB_SYSTEM, {"zero", "alpha"}, {{1, 4}}));

    Words added{"gamma"};
    int ignored = -1;
    _SM_VOCWORD* out = nullptr;
    EXPECT_EQ(VOC_Dir.Add_To_Vocab(APP, "upd", added.size(), added.data(), &ignored, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out[0].spelling, "gamma");  // handed back: no baseforms here
    EXPECT_EQ(ignored, 1);
    sm_delete(out);
    raise(LOG_ENG, 1);
    capture();
    // A vocabulary without the update flag is refused with 83, the same code as a name that does
    // not exist.
    EXPECT_EQ(VOC_Dir.Add_To_Vocab(APP, "fixed", added.size(), added.data(), &ignored, &out), 83);
    EXPECT_TRUE(capture().has_line(">>> Add_To_Vocab: Missing or invalid vocabulary 'fixed'"));

    // The word's vocabularies by spelling, and within a named vocabulary.
    _SM_WORD word{};
    word.spelling = "alpha";
    int count = -1;
    const char** names = nullptr;
    EXPECT_EQ(VOC_Dir.Query_Word(APP, &word, &count, &names), 0);
    // "sys" also holds a live "alpha", but a system vocabulary is left out of the answer.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "upd");
    EXPECT_STREQ(names[1], "fixed");
    // With text set, the query is confined to the vocabulary of that name and also writes the
    // word's lexeme index to value.
    word.text = "upd";
    EXPECT_EQ(VOC_Dir.Query_Word(APP, &word, &count, &names), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "upd");
    EXPECT_EQ(word.value, 1);  // its lexeme

    _SM_WORD listed[4];
    EXPECT_EQ(VOC_Dir.Query_Added_Words(APP, "upd", &count, listed, 4, 0), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(listed[0].spelling, "alpha");
    EXPECT_STREQ(listed[1].spelling, "beta");
    EXPECT_STREQ(listed[1].text, "upd");

    Words removed{"alpha"};
    EXPECT_EQ(VOC_Dir.Remove_From_Vocab(APP, "upd", removed.size(), removed.data()), 0);
    // A marker value, to show that a query which finds nothing leaves value as the caller set it.
    word.value = -5;
    EXPECT_EQ(VOC_Dir.Query_Word(APP, &word, &count, &names), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(word.value, -5);
    EXPECT_EQ(VOC_Dir.Query_Added_Words(APP, "upd", &count, listed, 4, 0), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(listed[0].spelling, "beta");
    EXPECT_EQ(VOC_Dir.Remove_From_Vocab(APP, "nothing", removed.size(), removed.data()), 83);
    // Removing "alpha" left the lexeme of "beta" live, and the vocabulary is still reachable by
    // its number.
    EXPECT_EQ(Vocab_List.Get(n)->In_Vocab(2), 1);
}

}  // namespace
