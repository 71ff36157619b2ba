// pqsort: short lists under a beam and a child budget, top-n orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "pqsort.h"

using Kado::pqsort;

namespace {

// The input of one shortlist call. scores and children must have the same length, because
// RunShortlist passes identity ids and a child count is then found at the candidate's own
// position.
struct ShortList {
    std::vector<float> scores;
    std::vector<uint32_t> children;  // per candidate position
    uint32_t budget;
    float threshold;
};

std::vector<uint32_t> RunShortlist(ShortList const& c)
{
    pqsort sorter;
    EXPECT_TRUE(sorter.init(static_cast<int>(std::max<size_t>(c.scores.size(), 1))));
    std::vector<uint32_t> ids(c.scores.size());
    std::iota(ids.begin(), ids.end(), 0u);
    // The extra slot keeps out.data() usable for an empty list. The filler 0xDEAD is 57005, larger
    // than a position in the lists tested here, so a slot that is counted but not written shows up
    // as a mismatch.
    std::vector<uint32_t> out(c.scores.size() + 1, 0xDEADu);
    uint32_t n = sorter.shortlist(c.scores.data(), static_cast<uint32_t>(c.scores.size()),
                                  out.data(), c.budget, c.children.data(), ids.data(), c.threshold);
    out.resize(n);
    return out;
}

// The selection a plain reading of the rules gives: the beam's when its
// children fit the budget; otherwise every candidate scoring at least the
// boundary score h, where the children of the best candidates, taken in
// descending order, reach the budget (or the lowest score when they never
// do).
// exact: the selection is fixed (no budget pass); otherwise *h_out is h.
std::vector<uint32_t> Reference(ShortList const& c, bool* exact, float* h_out)
{
    size_t const n = c.scores.size();
    std::vector<uint32_t> selected;
    *exact = true;
    // A lone candidate is taken whatever its score, the beam or the budget, and *h_out stays
    // unwritten.
    if (n <= 1) return n == 1 ? std::vector<uint32_t>{0} : selected;
    // The comparison is false for 0, for positive values and for a NaN, which sends all three
    // straight to the budget pass.
    if (c.threshold < 0) {
        // 64 bits, because child counts near 2^31 over thousands of candidates would wrap a 32-bit
        // sum.
        uint64_t total = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (c.scores[i] >= c.threshold) {
                selected.push_back(i);
                total += c.children[i];
            }
        // A beam that catches nobody has a total of 0, which fits whatever the budget, so the
        // result can be an empty list.
        if (total <= c.budget) return selected;
        selected.clear();
    }
    *exact = false;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // The order within a tie cannot change h: the tied candidates share one score, and the budget
    // is reached somewhere in their group or not, whichever of them comes first.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return c.scores[a] > c.scores[b]; });
    uint64_t total = 0;
    // Starting from the lowest score means that a budget which is not reached selects every
    // candidate.
    float h = c.scores[order.back()];
    for (uint32_t pos : order) {
        total += c.children[pos];
        // With >=, budget 0 is reached by the best candidate at once. With ten children each and
        // budget 15, the scores -1 and -2 make 20, so h is -2.
        if (total >= c.budget) {
            h = c.scores[pos];
            break;
        }
    }
    *h_out = h;
    // A second pass by position picks up the ties after the one that reached the budget and gives
    // ascending positions.
    for (uint32_t i = 0; i < n; ++i)
        if (c.scores[i] >= h) selected.push_back(i);
    return selected;
}

TEST(PqsortShortlist, CasesOfTheRules)
{
    float const kNan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> const four = {-1, -9, -2, -3};
    std::vector<uint32_t> const tens = {10, 10, 10, 10};
    struct Case {
        char const* name;
        ShortList list;
        std::vector<uint32_t> expected;
    };
    // In the "threshold 0" row budget 25 is passed at the third best with 30 children, so h is -3
    // and position 1, scoring -9, stays out. In the tie row 20 children at the first -2 reach 15,
    // yet all three -2 are taken. The budget is thus a mark to reach and not a cap.
    std::vector<Case> const cases = {
        {"no candidate", {{}, {}, 5, -1.0f}, {}},
        {"one candidate far below", {{-1000.0f}, {50}, 1, -5.0f}, {0}},
        {"beam fits the budget", {four, tens, 100, -5.0f}, {0, 2, 3}},
        {"beam over budget: boundary at the second best", {four, tens, 15, -5.0f}, {0, 2}},
        {"threshold 0: budget alone", {four, tens, 25, 0.0f}, {0, 2, 3}},
        {"positive threshold: budget alone", {four, tens, 100, 3.0f}, {0, 1, 2, 3}},
        {"threshold not a number: budget alone", {four, tens, 15, kNan}, {0, 2}},
        {"ties at the boundary all selected",
         {{-1, -2, -2, -2, -5}, {10, 10, 10, 10, 10}, 15, 0.0f},
         {0, 1, 2, 3}},
        {"budget 0: the best only", {{-4, -1, -3}, {1, 1, 1}, 0, 0.0f}, {1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunShortlist(c.list), c.expected);
    }
}

TEST(PqsortShortlist, CountOneSelectsPositionZero)
{
    pqsort sorter;
    ASSERT_TRUE(sorter.init(4));
    // Score and child count both break the limits given below, and out starts at 77 so that
    // writing position 0 can be seen.
    float score = -1e30f;
    uint32_t child = 1000, id = 0, out = 77;
    EXPECT_EQ(sorter.shortlist(&score, 1, &out, 0, &child, &id, -1.0f), 1u);
    EXPECT_EQ(out, 0u);
}

// Child counts are looked up through the candidate ids.
TEST(PqsortShortlist, ChildCountsThroughCandidateIds)
{
    pqsort sorter;
    ASSERT_TRUE(sorter.init(3));
    std::vector<float> scores = {-1, -2, -3};
    // Ids 5, 6 and 7 have 100, 1 and 1 children. Looked up by position instead, the counts would
    // be 0, the beam would fit the budget and all three candidates would come back.
    std::vector<uint32_t> childcount = {0, 0, 0, 0, 0, 100, 1, 1};
    std::vector<uint32_t> ids = {5, 6, 7};
    std::vector<uint32_t> out(3);
    // Beam total 102 over budget 50: the best candidate alone reaches it.
    EXPECT_EQ(
        sorter.shortlist(scores.data(), 3, out.data(), 50, childcount.data(), ids.data(), -10.0f),
        1u);
    EXPECT_EQ(out[0], 0u);
}

TEST(PqsortShortlist, AgreesWithThePlainReading)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 4000; ++round) {
        SCOPED_TRACE(round);
        std::uniform_int_distribution<int> count_of(0, round % 10 == 0 ? 600 : 40);
        size_t const n = static_cast<size_t>(count_of(rng));
        ShortList c;
        int const levels = 1 + static_cast<int>(rng() % 12);  // few levels: many ties
        for (size_t i = 0; i < n; ++i) {
            c.scores.push_back(-static_cast<float>(rng() % levels) * 0.5f);
            c.children.push_back(rng() % 4 == 0 ? 0 : rng() % 7);
        }
        c.budget = rng() % 60;
        // The modulo can also give -0.0, which is not below 0 and so means budget alone, like 0.0.
        c.threshold = (rng() % 3 == 0) ? 0.0f : -static_cast<float>(rng() % 8);
        float h = 0;
        bool exact = false;
        std::vector<uint32_t> const expected = Reference(c, &exact, &h);
        std::vector<uint32_t> const got = RunShortlist(c);
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
        ASSERT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
        if (exact) {
            ASSERT_EQ(got, expected);
            continue;
        }
        // Budget pass: everything at or above h, and nothing with children
        // below it.
        std::vector<bool> taken(n, false);
        for (uint32_t pos : got)
            taken[pos] = true;
        for (uint32_t i = 0; i < n; ++i) {
            if (c.scores[i] >= h) {
                ASSERT_TRUE(taken[i]) << "position " << i;
            } else if (c.children[i] > 0) {
                // A candidate below h without children is left unchecked, because it adds nothing
                // to the child total either way.
                ASSERT_FALSE(taken[i]) << "position " << i;
            }
        }
    }
}

TEST(PqsortFindOrder, MatchesAFullSort)
{
    std::mt19937 rng(99);
    struct Case {
        char const* name;
        std::vector<float> scores;
    };
    std::vector<Case> cases;
    {
        std::vector<float> random(2000);
        for (auto& v : random)
            v = -static_cast<float>(rng() % 5000) * 0.01f;
        cases.push_back({"random with ties", random});
    }
    cases.push_back({"30000 equal scores", std::vector<float>(30000, -3.5f)});
    {
        std::vector<float> ascending(5000);
        for (size_t i = 0; i < ascending.size(); ++i)
            ascending[i] = static_cast<float>(i);
        cases.push_back({"ascending", ascending});
        std::vector<float> descending(ascending.rbegin(), ascending.rend());
        cases.push_back({"descending", descending});
    }
    {
        // Signs, zeros of both signs, infinities and the extremes.
        std::vector<float> mixed;
        float const inf = std::numeric_limits<float>::infinity();
        // Ten copies of 14 values give 140 scores, enough to pass the count of 64 from which tie
        // order is checked.
        float const specials[] = {0.0f,    -0.0f, 1.0f,   -1.0f, 1e-38f, -1e-38f,  1e-45f,
                                  -1e-45f, 3e38f, -3e38f, inf,   -inf,   12345.5f, -0.25f};
        for (int round = 0; round < 10; ++round)
            for (float v : specials)
                mixed.push_back(v);
        std::shuffle(mixed.begin(), mixed.end(), rng);
        cases.push_back({"signs, zeros and infinities", mixed});
    }
    cases.push_back({"one", {2.0f}});
    cases.push_back({"five", {1, 5, 3, 5, 2}});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t const count = static_cast<uint32_t>(c.scores.size());
        std::vector<float> sorted = c.scores;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        // The radix order in a sorter's area, and the comparison sort once
        // the count exceeds the area.
        pqsort sorter;
        ASSERT_TRUE(sorter.init(static_cast<int>(std::max<uint32_t>(count / 2 + 1, count))));
        pqsort small;
        // Half the list plus one: 1001 for 2000 scores, so the count exceeds the area. A single
        // score still fits.
        ASSERT_TRUE(small.init(static_cast<int>(count / 2 + 1)));
        // Way 0 is the static find_order, way 1 the sorter with room for the whole list, way 2 the
        // smaller one. All must give the same score at each rank.
        for (int way = 0; way < 3; ++way)
            for (uint32_t k : {0u, 1u, 7u, 100u, count / 2, count, count + 3}) {
                SCOPED_TRACE(k);
                SCOPED_TRACE(way);
                std::vector<uint32_t> out(count);
                if (way == 0)
                    pqsort::find_order(c.scores.data(), count, out.data(), k);
                else
                    (way == 1 ? sorter : small).order(c.scores.data(), count, out.data(), k);
                // A k of 0 asks for the whole order, as does one at or past count.
                uint32_t const n = (k == 0 || k >= count) ? count : k;
                std::vector<bool> seen(count, false);
                for (uint32_t i = 0; i < n; ++i) {
                    ASSERT_LT(out[i], count);
                    ASSERT_FALSE(seen[out[i]]);
                    seen[out[i]] = true;
                    // Scores are compared rather than positions, since tied positions may come in
                    // a different order from way to way.
                    ASSERT_EQ(c.scores[out[i]], sorted[i]) << "rank " << i;
                    // The radix order keeps equal scores in position order
                    // (the two zeros are told apart by their signs).
                    if (way == 1 && count >= 64 && i > 0 &&
                        c.scores[out[i]] == c.scores[out[i - 1]] &&
                        std::signbit(c.scores[out[i]]) == std::signbit(c.scores[out[i - 1]])) {
                        ASSERT_LT(out[i - 1], out[i]) << "rank " << i;
                    }
                }
            }
    }
}

}  // namespace

namespace {

// The descending order with every tie decided: positive not-numbers first,
// then the numbers from the highest down with +0 before -0, then negative
// not-numbers; equal scores in ascending position.
std::vector<uint32_t> PlainOrder(std::vector<float> const& scores, uint32_t k)
{
    // The ranks are needed because a NaN compares false with everything, so sorting by value alone
    // would give std::stable_sort an inconsistent ordering.
    auto const rank = [](float v) {
        if (std::isnan(v)) return std::signbit(v) ? 2 : 0;
        return 1;
    };
    std::vector<uint32_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        float const x = scores[a], y = scores[b];
        if (rank(x) != rank(y)) return rank(x) < rank(y);
        // Two not-numbers of the same sign count as equal, which leaves them to the stable sort
        // and so in position order.
        if (rank(x) != 1) return false;
        if (x != y) return x > y;
        // Reached just for equal numbers: +0 goes before -0 although == holds between them.
        return !std::signbit(x) && std::signbit(y);
    });
    if (k != 0 && k < order.size()) order.resize(k);
    return order;
}

TEST(PqsortOrder, EveryTieDecided)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    struct Case {
        char const* name;
        std::vector<float> scores;
    };
    std::vector<Case> cases;
    cases.push_back({"none", {}});
    cases.push_back({"one", {-3.0f}});
    // 63 and 64 sit on either side of the switch: below 64 equal scores may come out in any order,
    // from 64 on the exact order is demanded.
    cases.push_back({"63 equal (comparison sort)", std::vector<float>(63, -1.0f)});
    cases.push_back({"64 equal", std::vector<float>(64, -1.0f)});
    {
        // Scores from -65 to -15 in steps of 1/16 have 801 possible values, so 3345 of them must
        // contain ties.
        std::vector<float> v(3345);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = -40.0f + float(int(rng() % 801) - 400) / 16.0f;
        cases.push_back({"a frame's spread with ties", v});
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        cases.push_back({"already in order", sorted});
        std::reverse(sorted.begin(), sorted.end());
        cases.push_back({"in reverse order", sorted});
    }
    {
        // One score far below the rest: the rest share one bucket.
        std::vector<float> v(2000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = -40.0f - float(rng() % 1000) * 1e-4f;
        v[777] = -1e30f;
        cases.push_back({"a cluster and one far below", v});
        // Overwrites the outlier in place; the case pushed before keeps its -1e30 because it holds
        // a copy.
        v[777] = 3e38f;
        cases.push_back({"a cluster and one far above", v});
    }
    {
        std::vector<float> v;
        for (int i = 0; i < 300; ++i)
            v.push_back(i % 3 == 0 ? 0.0f : (i % 3 == 1 ? -0.0f : -1e-45f));
        cases.push_back({"zeros of both signs and the least below", v});
    }
    {
        std::vector<float> v;
        // Negating the NaN flips its sign bit, which is what sends it to the end of the order.
        float const specials[] = {nan, -nan, inf, -inf, 0.0f, -0.0f, -2.5f, 7.0f, 1e-45f};
        for (int i = 0; i < 200; ++i)
            v.push_back(specials[rng() % 9]);
        cases.push_back({"not-numbers, infinities and zeros", v});
    }
    {
        std::vector<float> v(5000);
        for (auto& s : v)
            s = std::ldexp(float(rng() % 1000) - 500.0f, int(rng() % 200) - 100);
        cases.push_back({"many magnitudes", v});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t const count = static_cast<uint32_t>(c.scores.size());
        pqsort sorter;
        ASSERT_TRUE(sorter.init(static_cast<int>(std::max<uint32_t>(count, 1))));
        // Subtracting min(count, 1) gives count - 1 without wrapping below zero for the empty
        // list.
        for (uint32_t k : {0u, 1u, 2u, 63u, 255u, count / 3, count - std::min(count, 1u), count}) {
            SCOPED_TRACE(k);
            uint32_t const n = (k == 0 || k >= count) ? count : k;
            std::vector<uint32_t> out(count + 1, 0xDEADu);
            sorter.order(c.scores.data(), count, out.data(), k);
            out.resize(n);
            if (count < 64) {
                // The comparison sort: the right scores, ties in any order.
                for (uint32_t i = 0; i + 1 < n; ++i)
                    ASSERT_GE(c.scores[out[i]], c.scores[out[i + 1]]);
                continue;
            }
            ASSERT_EQ(out, PlainOrder(c.scores, k));
        }
    }
}

TEST(PqsortShortlist, BoundaryOverWideRangesAndLargeCounts)
{
    // Budget passes over long lists: a frame's spread, three levels, many
    // magnitudes, signed zeros, a tight cluster with one score far below,
    // and infinities; the selection is exactly the plain reading's.
    float const inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(77);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE(round);
        size_t const n = 64 + rng() % 3000;
        ShortList c;
        // The six families take turns, 100 rounds each. In family 3 the two zeros compare equal,
        // so every candidate ends up selected whatever the budget.
        int const kind = round % 6;
        for (size_t i = 0; i < n; ++i) {
            float s = 0;
            switch (kind) {
                case 0:
                    s = -40.0f + float(int(rng() % 4001) - 2000) / 64.0f;
                    break;
                case 1:
                    s = -float(rng() % 3);
                    break;
                case 2:
                    s = std::ldexp(float(int(rng() % 2000) - 1000), int(rng() % 60) - 30);
                    break;
                case 3:
                    s = (rng() % 2) ? 0.0f : -0.0f;
                    break;
                case 4:
                    s = -40.0f - float(rng() % 1000) * 1e-5f;
                    break;
                default:
                    s = (rng() % 50 == 0) ? -inf : -float(rng() % 100000) / 7.0f;
                    break;
            }
            c.scores.push_back(s);
            c.children.push_back(rng() % 5 == 0 ? 0u : 1u + uint32_t(rng() % 200));
        }
        if (kind == 4) c.scores[rng() % n] = -1e30f;
        // With 64 or more candidates the total is above 1.3e11, so a sum kept in 32 bits could
        // reach the budget at the wrong score.
        if (round % 25 == 0) c.children.assign(n, 0x7FFFFFFFu);  // sums beyond 32 bits
        uint64_t total = 0;
        for (uint32_t v : c.children)
            total += v;
        // The budget is 0, one more than all children together (clamped to 32 bits), or something
        // from 0 to the total. An unclamped total + 1 is out of reach, so the lowest score becomes
        // the boundary.
        switch (rng() % 4) {
            case 0:
                c.budget = 0;
                break;
            case 1:
                c.budget = uint32_t(std::min<uint64_t>(total + 1, 0xFFFFFFFFu));
                break;
            default:
                c.budget = uint32_t(rng() % (std::min<uint64_t>(total, 0xFFFFFFFEu) + 1));
                break;
        }
        c.threshold = (rng() % 2) ? 0.0f : -float(rng() % 60);
        float h = 0;
        bool exact = false;
        std::vector<uint32_t> const expected = Reference(c, &exact, &h);
        // Stricter than the random test above: even a childless candidate below h must be left
        // out, so whole lists are compared and exact is not consulted.
        ASSERT_EQ(RunShortlist(c), expected);
    }
}

}  // namespace
