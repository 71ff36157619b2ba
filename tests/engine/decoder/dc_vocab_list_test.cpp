// The register of the server's vocabularies.
#include "../vocab_fixture.h"
#include "deco_clients.h"
#include "decoder_seams.h"

namespace {

// The tests share the global Vocab_List and expect slots counted from 0, so each one needs to
// start with an empty list. kado_test::add_vocab returns the slot it filled.
class VocabListTest : public VocabTest {};

TEST_F(VocabListTest, SlotsAreReusedLowestFirstAndDropsAreChecked)
{
    EXPECT_EQ(kado_test::add_vocab("a", 1, 0), 0);
    EXPECT_EQ(kado_test::add_vocab("b", 1, 0), 1);
    EXPECT_EQ(kado_test::add_vocab("c", 1, 0), 2);
    Vocab_List.Drop(1);
    Vocab_List.Drop(0);
    Vocab_List.Drop(0);   // free: nothing
    Vocab_List.Drop(-1);  // out of range: nothing
    Vocab_List.Drop(7);
    // Three vocabularies less two real drops: the repeated and out-of-range drops must not lower
    // the count again.
    EXPECT_EQ(Vocab_List.vocab_count, 1);
    EXPECT_EQ(kado_test::add_vocab("d", 2, 0), 0);
    EXPECT_EQ(Vocab_List.Get(0)->vocab_number, 0);
    // Slot 0 first belonged to client 1, so owner 2 shows that "d" really took the slot over.
    EXPECT_EQ(Vocab_List.Get(0)->owner_client, 2);
    EXPECT_EQ(kado_test::vocab_names(), "d - c");
    // Get answers null both for a free slot inside the table (1) and for a number past its end
    // (3).
    EXPECT_EQ(Vocab_List.Get(1), nullptr);
    EXPECT_EQ(Vocab_List.Get(3), nullptr);
}

TEST_F(VocabListTest, DroppingTheAttentionVocabularyClearsTheSessionsNumber)
{
    kado_test::add_vocab("a", 1, 0);
    kado_test::add_vocab("attn", 1, DC_VOCAB_COMMAND | DC_VOCAB_ATTENTION);
    session_->attention_vocab = 1;
    // attention_vocab holds a slot number, so dropping any other slot has to leave it alone.
    Vocab_List.Drop(0);
    EXPECT_EQ(session_->attention_vocab, 1);
    Vocab_List.Drop(1);
    EXPECT_EQ(session_->attention_vocab, -1);
}

TEST_F(VocabListTest, FindSeesOwnAndPermanentVocabulariesAndContinues)
{
    kado_test::add_vocab("v", 1, 0);                   // 0
    kado_test::add_vocab("v", 2, 0);                   // 1
    kado_test::add_vocab("v", 3, DC_VOCAB_PERMANENT);  // 2
    kado_test::add_vocab("w", 2, 0);                   // 3
    // A third argument of 0 searches from the start; 1 goes on behind list_cursor. Client 2 passes
    // over slot 0, which is client 1's, and stops at slot 1.
    EXPECT_EQ(Vocab_List.Find("v", 2, 0), Vocab_List.Get(1));
    EXPECT_EQ(Vocab_List.list_cursor, 1);
    EXPECT_EQ(Vocab_List.Find("v", 2, 1), Vocab_List.Get(2));  // permanent: visible
    // Only slot 3 is left. Client 2 owns it, but its name is "w", so there is no further match.
    EXPECT_EQ(Vocab_List.Find("v", 2, 1), nullptr);
    EXPECT_EQ(Vocab_List.list_cursor, 2);  // unchanged by a miss
    EXPECT_EQ(Vocab_List.Find("", 2, 0), nullptr);
    EXPECT_EQ(Vocab_List.Find(nullptr, 2, 0), nullptr);
    EXPECT_EQ(Vocab_List.Find("w", 1, 0), nullptr);

    // A walk of client 2's vocabularies; client 0 sees all.
    std::vector<int> seen;
    // Next moves on from list_cursor, so -1 makes slot 0 the first candidate.
    Vocab_List.list_cursor = -1;
    for (int n = Vocab_List.Next(2); n >= 0; n = Vocab_List.Next(2))
        seen.push_back(n);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // Unlike a miss in Find, a finished walk moves the cursor, here one past the last slot. The
    // next walk therefore has to set it back to -1 first.
    EXPECT_EQ(Vocab_List.list_cursor, 4);
    Vocab_List.list_cursor = -1;
    int all = 0;
    while (Vocab_List.Next(0) >= 0)
        ++all;
    EXPECT_EQ(all, 4);
}

TEST_F(VocabListTest, EnableStatesAndSequenceNumbers)
{
    kado_test::add_vocab("v", 1, 0);
    // The return value only tells success. The state stored is the next sequence number, so
    // successive enables give 1 and 2, and disabling stores 0 without taking a number.
    EXPECT_EQ(Vocab_List.SetState("v", 1, 1), 0);
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 1);
    EXPECT_EQ(Vocab_List.SetState("v", 1, -1), 0);  // -1 enables too
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 2);
    EXPECT_EQ(Vocab_List.SetState("v", 1, 0), 0);
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 0);
    EXPECT_EQ(Vocab_List.enable_sequence, 2);
    // -1 means no vocabulary was found: client 9 does not own "v", and "v" is not permanent.
    EXPECT_EQ(Vocab_List.SetState("v", 9, 1), -1);
    EXPECT_EQ(Vocab_List.SetState(nullptr, 1, 1), -1);

    // A global vocabulary counts in its owner's entry while enabled.
    ASSERT_EQ(Clients.Add(1, 0), 0);
    kado_test::add_vocab("g", 1, DC_VOCAB_GLOBAL);
    Vocab_List.SetState("g", 1, 1);
    EXPECT_EQ(Clients.entries[0].global_count, 1);
    Vocab_List.SetState("g", 1, 1);  // already enabled: not counted again
    EXPECT_EQ(Clients.entries[0].global_count, 1);
    // "v" still holds slot 0, so "g" is in slot 1. The drop has to take back its count, or the
    // entry would stay at 1.
    Vocab_List.Drop(1);  // dropped while enabled
    EXPECT_EQ(Clients.entries[0].global_count, 0);

    Vocab_List.Cleanup();
    EXPECT_EQ(Vocab_List.enable_sequence, 0);
    EXPECT_EQ(Vocab_List.vocab_count, 0);
}

TEST_F(VocabListTest, PermanentVocabularyOfAnInactiveClientIsRecordedInTheClientTable)
{
    kado_test::add_vocab("p", 1, DC_VOCAB_PERMANENT);
    ASSERT_EQ(Clients.Add(5, 0), 0);  // the table's columns cover slot 0
    EXPECT_EQ(Clients.Is_Active(5), 0);
    EXPECT_EQ(Vocab_List.SetState("p", 5, 1), 1);
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 0);
    // states has a column for each vocabulary slot. The request lands in column 0 of client 5's
    // entry, while the vocabulary's own enable_state stays 0.
    EXPECT_EQ(Clients.entries[0].states[0], 1);
    EXPECT_EQ(Vocab_List.SetState("p", 5, 100), 0);  // 100 answers 0

    // Active (focused): the vocabulary itself, and it changes owner.
    ASSERT_EQ(Clients.Enable(5, 0), 0);
    EXPECT_EQ(Vocab_List.SetState("p", 5, 1), 1);
    // 3 rather than 1: the numbering has already moved on during the earlier steps.
    EXPECT_EQ(Vocab_List.Get(0)->enable_state, 3);
    EXPECT_EQ(Vocab_List.Get(0)->owner_client, 5);
}

TEST_F(VocabListTest, EnabledReportsTheVocabulariesTakingPart)
{
    EXPECT_EQ(Vocab_List.Enabled(nullptr, nullptr), 0);
    ASSERT_EQ(Clients.Add(1, 0), 0);
    ASSERT_EQ(Clients.Enable(1, 0), 0);  // focused: above the threshold
    int command = kado_test::add_vocab("c", 1, DC_VOCAB_COMMAND, 1);
    int grammar = kado_test::add_vocab("g", 1, DC_VOCAB_GRAMMAR, 2);
    // Two vocabularies must be left out for different reasons: "off" has enable state 0, while
    // "empty" is enabled but its baseform_total is 0.
    kado_test::add_vocab("off", 1, DC_VOCAB_COMMAND, 0);
    kado_test::add_vocab("empty", 1, DC_VOCAB_COMMAND, 3);  // no baseforms
    Vocab_List.Get(command)->baseform_total = 1;
    Vocab_List.Get(grammar)->baseform_total = 1;
    int count = -1;
    int numbers[8] = {};
    EXPECT_EQ(Vocab_List.Enabled(&count, numbers), 2 | 4 | 0x8000);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(numbers[0], command);
    EXPECT_EQ(numbers[1], grammar);

    // A Viterbi grammar beside a stack vocabulary: none.
    Vocab_List.Get(grammar)->vocab_flags |= DC_VOCAB_VITERBI;
    capture();
    EXPECT_EQ(Vocab_List.Enabled(&count, numbers) & DC_VOCAB_VITERBI, 0);
    // The conflict removes both sides, not just the Viterbi grammar, so the count falls from 2 to
    // 0.
    EXPECT_EQ(count, 0);
    raise(LOG_VOC, 1);
    Vocab_List.Enabled(&count, numbers);
    EXPECT_TRUE(
        capture().has_line("ERROR: Cannot enable 1 Viterbi and 1 Stack grammars together!"));

    // Viterbi alone.
    Vocab_List.Get(command)->enable_state = 0;
    EXPECT_EQ(Vocab_List.Enabled(&count, numbers) & DC_VOCAB_VITERBI, DC_VOCAB_VITERBI);
    EXPECT_EQ(count, 1);
}

TEST_F(VocabListTest, MoveChecksBothSlots)
{
    kado_test::add_vocab("a", 1, 0);
    kado_test::add_vocab("b", 1, 0);
    kado_test::add_vocab("c", 1, 0);
    Vocab_List.Drop(1);
    messages();
    // The destination comes first and the source second, so this would move slot 5 into slot 1.
    Vocab_List.Move(1, 5);  // no source
    Vocab_List.Move(9, 0);  // no destination
    Vocab_List.Move(2, 0);  // occupied
    EXPECT_EQ(messages(), (std::vector<int>{105, 106, 107}));
    Vocab_List.Move(1, 2);
    EXPECT_EQ(kado_test::vocab_names(), "a c -");
    // After a move a vocabulary's number and its slot can differ, here number 2 in slot 1, so one
    // cannot stand in for the other.
    EXPECT_EQ(Vocab_List.Get(1)->vocab_number, 2);  // keeps its number
}

}  // namespace
