/*
 * Checks the result container that a search fills with ranked hypotheses: resizing, inserting,
 * copying, per-hypothesis summaries and the tokens within them. Most tests build a result with
 * Fill, apply one operation, and compare the text from Describe and the bits from Flags with what
 * they expect. The order of calls matters throughout: hypotheses are allocated first, then the
 * tokens of each one, and only then is a token reached through the call operator. OtherResult
 * stands beside the container as a second implementation of the same interface, used for the base
 * class defaults and for sources of the wrong type.
 */
#include "basic_search_result.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "kado_log_capture.h"

namespace {

using Result = Kado::BasicSearchResult<float>;
using Token = Kado::HypToken<float>;

// Hypothesis h gets the given tokens, spelled "<prefix>h.t", and a summary
// score of base + h.
void Fill(Result& r, std::vector<int> const& tokens, std::string const& prefix, float base)
{
    // A failed ASSERT here leaves only Fill, not the test that called it, so a caller goes on with
    // a partly filled result.
    ASSERT_TRUE(r.allocate_hyp(int(tokens.size())));
    for (int h = 0; h < int(tokens.size()); ++h) {
        r.set_score(h, base + float(h));
        r.set_start_frame(h, 10 * h);
        // Tokens must exist before r(h, t) is used below; the summary setters above need only the
        // hypothesis.
        ASSERT_TRUE(r.allocate_tok(h, tokens[size_t(h)]));
        for (int t = 0; t < tokens[size_t(h)]; ++t) {
            r(h, t)->set_spelling(prefix + std::to_string(h) + "." + std::to_string(t));
            // The number encodes both indices, so token 2 of hypothesis 1 gets 102 and a token
            // from the wrong hypothesis shows up.
            r(h, t)->set_token(100 * h + t);
        }
    }
}

// Every hypothesis as "score|start:spelling,spelling".
std::vector<std::string> Describe(Kado::SearchResult<float>& r)
{
    // The score is cut to an int for the text, so tests use whole-number bases. A first hypothesis
    // of two tokens filled with base 5 reads "5|0:w0.0,w0.1".
    std::vector<std::string> out;
    for (int h = 0; h < r.get_hyp_count(); ++h) {
        std::string line =
            std::to_string(int(r.get_score(h))) + "|" + std::to_string(r.get_start_frame(h)) + ":";
        for (int t = 0; t < r.get_tok_count(h); ++t)
            line += (t ? "," : "") + r(h, t)->get_spelling();
        out.push_back(line);
    }
    return out;
}

// The order of the eight flags here must match the indices in SetFlags, or a round trip through
// both would mix them up.
std::vector<bool> Flags(Kado::SearchResult<float> const& r)
{
    return {r.is_spelling_valid(),   r.is_token_valid(),    r.is_frame_valid(),
            r.is_score_valid(),      r.is_ac_score_valid(), r.is_lm_score_valid(),
            r.is_conf_score_valid(), r.is_state_valid()};
}

// Expects eight entries in f; the index operator does not check the size.
void SetFlags(Kado::SearchResult<float>& r, std::vector<bool> const& f)
{
    r.set_spelling_valid(f[0]);
    r.set_token_valid(f[1]);
    r.set_frame_valid(f[2]);
    r.set_score_valid(f[3]);
    r.set_ac_score_valid(f[4]);
    r.set_lm_score_valid(f[5]);
    r.set_conf_score_valid(f[6]);
    r.set_state_valid(f[7]);
}

// A result of another kind: it overrides only the pure operations.
class OtherResult : public Kado::SearchResult<float> {
public:
    bool allocate_hyp(int) override { return true; }
    bool allocate_tok(int, int) override { return true; }
    int get_hyp_count() const override { return 1; }
    int get_tok_count(int) const override { return 1; }
    // Both indices are ignored, so each call gives an iterator on the same single token.
    NBestIterator operator()(int, int) override { return NBestIterator(&token); }
    bool copy(Kado::SearchResult<float>&) override { return true; }
    bool insert(Kado::SearchResult<float>&, int, int) override { return true; }

    Token token;
};

TEST(BasicSearchResultTest, FreshResultAndDefaultToken)
{
    Result r;
    EXPECT_EQ(r.get_hyp_count(), 0);
    EXPECT_EQ(Flags(r), std::vector<bool>(8, false));

    Token t;
    EXPECT_EQ(t.get_spelling(), "");
    for (int v : {t.get_token(), t.get_start_frame(), t.get_end_frame(), t.get_vocabulary_handle(),
                  t.get_start_state(), t.get_end_state()})
        EXPECT_EQ(v, -1);
    for (float v : {t.get_score(), t.get_ac_score(), t.get_lm_score(), t.get_conf_score()})
        EXPECT_EQ(v, 0.0f);

    // Every bare token answers the one shared empty spelling.
    Kado::ResultToken<float> a, b;
    // Compares addresses, not text, which is what proves the string is shared.
    EXPECT_EQ(&a.get_spelling(), &b.get_spelling());
    EXPECT_EQ(a.get_spelling(), "");
}

TEST(BasicSearchResultTest, ShrinkingKeepsTheLeadingHypotheses)
{
    Result r;
    // Scores become 5, 6 and 7, so the score left after shrinking tells which hypothesis survived.
    Fill(r, {2, 1, 3}, "w", 5.0f);
    ASSERT_TRUE(r.allocate_hyp(1));
    EXPECT_EQ(Describe(r), (std::vector<std::string>{"5|0:w0.0,w0.1"}));
    EXPECT_EQ(r(0, 1)->get_token(), 1);

    // Growing again gives empty hypotheses with default summaries.
    ASSERT_TRUE(r.allocate_hyp(3));
    EXPECT_EQ(Describe(r), (std::vector<std::string>{"5|0:w0.0,w0.1", "0|-1:", "0|-1:"}));

    ASSERT_TRUE(r.allocate_hyp(0));
    EXPECT_EQ(r.get_hyp_count(), 0);
}

TEST(BasicSearchResultTest, TokenCountsOfOneHypothesis)
{
    Result r;
    Fill(r, {3, 1}, "w", 0.0f);
    ASSERT_TRUE(r.allocate_tok(0, 1));
    // Dropping the last token does not drop the hypothesis: it still reads "1|10:", with its score
    // and start frame intact.
    ASSERT_TRUE(r.allocate_tok(1, 0));
    EXPECT_EQ(Describe(r), (std::vector<std::string>{"0|0:w0.0", "1|10:"}));
    ASSERT_TRUE(r.allocate_tok(1, 2));
    // The new token has its own default start frame of -1, although the summary of the same
    // hypothesis says 10.
    EXPECT_EQ(r(1, 1)->get_start_frame(), -1);
    EXPECT_EQ(r.get_tok_count(1), 2);
}

TEST(BasicSearchResultTest, TokenAllocationOutOfRangeIsLoggedAndRefused)
{
    kado_test::LogCapture log("ERROR");
    struct Case {
        int hyps;
        int hyp;
    };
    // The cases are a negative index, index 0 of an empty result, and the index just past the last
    // of two hypotheses.
    for (Case c : {Case{2, -1}, Case{0, 0}, Case{2, 2}}) {
        Result r;
        std::vector<int> tokens(size_t(c.hyps), 1);
        Fill(r, tokens, "w", 0.0f);
        std::vector<std::string> const before = Describe(r);
        log.forget();
        EXPECT_FALSE(r.allocate_tok(c.hyp, 2));
        EXPECT_TRUE(log.contains("Hyp index " + std::to_string(c.hyp) + " out of range"))
            << log.text();
        EXPECT_EQ(Describe(r), before);
    }
}

TEST(BasicSearchResultTest, InsertAppendsAndTakesTheFlags)
{
    Result to;
    Fill(to, {1}, "a", 1.0f);
    // All flags start true, so the false ones in the source show that insert replaces them; or-ing
    // the two sets would leave all eight true.
    SetFlags(to, {true, true, true, true, true, true, true, true});
    Result from;
    Fill(from, {2, 1}, "b", 7.0f);
    std::vector<bool> const src_flags = {false, true, false, true, false, false, true, false};
    SetFlags(from, src_flags);

    // An end of -1 takes the source through its last hypothesis, so both are appended after the
    // one already there.
    ASSERT_TRUE(to.insert(from, 0, -1));
    EXPECT_EQ(Describe(to), (std::vector<std::string>{"1|0:a0.0", "7|0:b0.0,b0.1", "8|10:b1.0"}));
    EXPECT_EQ(Flags(to), src_flags);

    // A range of the source, and a result inserting from itself.
    ASSERT_TRUE(to.insert(from, 1, 2));
    EXPECT_EQ(Describe(to).back(), "8|10:b1.0");
    // The end index is exclusive: 0 to 2 appends hypotheses 0 and 1. Source and target are the
    // same object here, so the source grows while it is being read.
    ASSERT_TRUE(to.insert(to, 0, 2));
    EXPECT_EQ(Describe(to), (std::vector<std::string>{"1|0:a0.0", "7|0:b0.0,b0.1", "8|10:b1.0",
                                                      "8|10:b1.0", "1|0:a0.0", "7|0:b0.0,b0.1"}));
}

TEST(BasicSearchResultTest, CopyReplacesHypothesesSummariesAndFlags)
{
    Result to;
    // The target starts with more hypotheses than the source, five against two, so copy has to
    // drop the surplus as well as overwrite.
    Fill(to, {1, 1, 1, 1, 1}, "a", 1.0f);
    to.set_conf_score_valid(true);
    Result from;
    Fill(from, {2, 1}, "b", 7.0f);
    from.set_frame_valid(true);

    ASSERT_TRUE(to.copy(from));
    EXPECT_EQ(Describe(to), Describe(from));
    EXPECT_EQ(Flags(to), Flags(from));

    // The copy is deep: changing the source leaves it alone.
    from(0, 0)->set_spelling("changed");
    EXPECT_EQ(to(0, 0)->get_spelling(), "b0.0");

    // So is the copy constructor.
    Result const copied(to);
    // Describe needs a mutable reference because the call operator is not const; it only calls
    // getters on what it reaches.
    EXPECT_EQ(Describe(const_cast<Result&>(copied)), Describe(to));
    EXPECT_EQ(Flags(copied), Flags(to));
}

TEST(BasicSearchResultTest, AnotherKindOfSourceIsABadCast)
{
    Result r;
    Fill(r, {1, 2}, "a", 1.0f);
    r.set_score_valid(true);
    std::vector<std::string> const before = Describe(r);
    OtherResult other;
    EXPECT_THROW(r.copy(other), std::bad_cast);
    EXPECT_THROW(r.insert(other, 0, -1), std::bad_cast);
    // The cast must fail before anything is changed: hypotheses and flags are as they were after
    // both throws.
    EXPECT_EQ(Describe(r), before);
    EXPECT_TRUE(r.is_score_valid());
}

TEST(BasicSearchResultTest, IteratorCopiesEveryField)
{
    Result a;
    Fill(a, {1}, "x", 0.0f);
    auto src = a(0, 0);
    // Each field gets a value of its own, so two fields swapped in the copy would be noticed.
    src->set_spelling("hello");
    src->set_vocabulary_handle(4);
    src->set_token(5);
    src->set_start_frame(6);
    src->set_end_frame(7);
    src->set_score(-1.5f);
    src->set_ac_score(-2.5f);
    src->set_lm_score(-3.5f);
    src->set_conf_score(80.0f);
    src->set_start_state(8);
    src->set_end_state(9);

    Result b;
    Fill(b, {1}, "y", 0.0f);
    b(0, 0).copy(src);
    Kado::ResultToken<float> const& t = *b(0, 0).operator->();
    EXPECT_EQ(t.get_spelling(), "hello");
    EXPECT_EQ(t.get_vocabulary_handle(), 4);
    EXPECT_EQ(t.get_token(), 5);
    EXPECT_EQ(t.get_start_frame(), 6);
    EXPECT_EQ(t.get_end_frame(), 7);
    EXPECT_EQ(t.get_score(), -1.5f);
    EXPECT_EQ(t.get_ac_score(), -2.5f);
    EXPECT_EQ(t.get_lm_score(), -3.5f);
    EXPECT_EQ(t.get_conf_score(), 80.0f);
    EXPECT_EQ(t.get_start_state(), 8);
    EXPECT_EQ(t.get_end_state(), 9);

    // Into a bare token nothing is taken and nothing breaks.
    Kado::ResultToken<float> bare;
    // The source token holds 5, yet the bare token still answers -1 after the copy.
    Kado::SearchResult<float>::NBestIterator(&bare).copy(src);
    EXPECT_EQ(bare.get_token(), -1);
}

TEST(BasicSearchResultTest, SummaryAccessorsPerHypothesis)
{
    Result r;
    ASSERT_TRUE(r.allocate_hyp(2));
    r.set_vocabulary_handle(1, 3);
    r.set_end_frame(1, 40);
    r.set_ac_score(1, -4.0f);
    r.set_lm_score(1, -5.0f);
    r.set_conf_score(1, 60.0f);
    EXPECT_EQ(r.get_vocabulary_handle(1), 3);
    EXPECT_EQ(r.get_end_frame(1), 40);
    EXPECT_EQ(r.get_ac_score(1), -4.0f);
    EXPECT_EQ(r.get_lm_score(1), -5.0f);
    EXPECT_EQ(r.get_conf_score(1), 60.0f);
    // Writing to hypothesis 1 must not reach its neighbour, which keeps the default.
    EXPECT_EQ(r.get_vocabulary_handle(0), -1);
}

TEST(BasicSearchResultTest, DefaultsOfAResultThatOverridesNothing)
{
    OtherResult r;
    r.set_start_frame(0, 5);
    r.set_score(0, 2.0f);
    r.set_conf_score_valid(true);
    // The base class setters drop their value and the getters answer fixed defaults, so the 5 set
    // above reads back as -1.
    EXPECT_EQ(r.get_start_frame(0), -1);
    EXPECT_EQ(r.get_score(0), 0.0f);
    EXPECT_FALSE(r.is_conf_score_valid());
    EXPECT_EQ(Flags(r), std::vector<bool>(8, false));
}

}  // namespace
