// The chained hash table of the forward-lexeme builder: past three records a
// bucket on average it grows fourfold and moves every record into its new
// bucket; none may be lost or found for another.
#include "tehash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
namespace tehash_test {

struct Rec {
    int32_t key;
    uint32_t hash;
    Rec* next;
    static uint32_t hash_of(Rec const& r) { return r.hash; }
    static bool equal(Rec const& a, Rec const& b) { return a.key == b.key; }
};

TEST(TeHashTest, GrowingKeepsEveryRecordFindable)
{
    struct Case {
        char const* name;
        uint32_t (*hash)(int32_t key);
    } const cases[] = {
        {"spread hashes", [](int32_t key) { return static_cast<uint32_t>(key) * 2654435761u; }},
        {"one hash for all", [](int32_t) { return 7u; }},
        {"few hashes", [](int32_t key) { return static_cast<uint32_t>(key % 5); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Kado::TeHash<Rec> table(1000);
        ASSERT_EQ(table.bucket_count(), 1024);
        // Past 3 x 1024 records the table grows to 4096 buckets, past
        // 3 x 4096 to 16384.
        int32_t const n = 3 * 4096 + 5;
        std::vector<Rec> records(static_cast<size_t>(n));
        for (int32_t k = 0; k < n; ++k) {
            records[static_cast<size_t>(k)] = Rec{k, c.hash(k), nullptr};
            table.add(&records[static_cast<size_t>(k)]);
            if (k == 3 * 1024 - 1) {
                EXPECT_EQ(table.bucket_count(), 1024);
            }
            if (k == 3 * 1024) {
                EXPECT_EQ(table.bucket_count(), 4096);
            }
        }
        EXPECT_EQ(table.bucket_count(), 16384);
        EXPECT_EQ(table.count(), n);
        for (int32_t k = 0; k < n; ++k) {
            Rec const probe{k, c.hash(k), nullptr};
            ASSERT_EQ(table.find(probe), &records[static_cast<size_t>(k)]) << k;
        }
        Rec const absent{n, c.hash(n), nullptr};
        EXPECT_EQ(table.find(absent), nullptr);
    }
}

}  // namespace tehash_test
}  // namespace
