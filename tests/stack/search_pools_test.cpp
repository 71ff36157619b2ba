// The search pools: growth and reuse of the chunked stores, the trim every
// 256th reset, the fields of a recycled element, pruning with dc_free, and
// two decoders' pools side by side.
#include "search_pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Kado::dc_delete;
using Kado::dc_free;
using Kado::dc_new;
using Kado::sel;
using Kado::stack;

sel* NewSel(Kado::SearchPools& pools) { return dc_new(pools, static_cast<sel*>(nullptr)); }
stack* NewStack(Kado::SearchPools& pools) { return dc_new(pools, static_cast<stack*>(nullptr)); }

TEST(ChunkedStoreTest, GrowthIsReusedAndTrimmedEvery256thReset)
{
    Kado::SearchPools pools;
    Kado::deco_parms_struct deco = {};
    auto segment = [&](int count, std::vector<sel*>& out) {
        out.clear();
        for (int i = 0; i < count; ++i)
            out.push_back(NewSel(pools));
    };
    std::vector<sel*> got;
    segment(1117, got);
    EXPECT_EQ(pools.sel_list.block_of(got[599]), 0);
    EXPECT_EQ(pools.sel_list.block_of(got[600]), 1);
    EXPECT_EQ(pools.sel_list.block_of(got[1115]), 1);
    EXPECT_EQ(pools.sel_list.block_of(got[1116]), 2);
    EXPECT_EQ(pools.sel_list.block_capacity(1), 516);
    EXPECT_EQ(pools.sel_list.block_capacity(2), 516);
    EXPECT_EQ(got[0]->id, 1);
    EXPECT_EQ(got[1116]->id, 1117);
    int64_t const allocated = pools.sel_list.blocks_allocated();

    // The next segments reuse the chain in order, without allocating.
    for (int reset = 1; reset < 256; ++reset) {
        dc_free(pools, nullptr, &deco, nullptr);
        segment(reset == 1 ? 601 : 1117, got);
        EXPECT_EQ(pools.sel_list.block_of(got[0]), 0);
        EXPECT_EQ(pools.sel_list.block_of(got[599]), 0);
        EXPECT_EQ(pools.sel_list.block_of(got[600]), 1);
        EXPECT_EQ(got[0]->id, 1);
        ASSERT_EQ(pools.sel_list.blocks_allocated(), allocated) << "reset " << reset;
    }
    // The 256th reset releases the added blocks; the segment that needs
    // them again allocates them anew.
    dc_free(pools, nullptr, &deco, nullptr);
    EXPECT_EQ(pools.sel_list.block_count(), 1);
    segment(601, got);
    EXPECT_EQ(pools.sel_list.block_count(), 2);
    EXPECT_EQ(pools.sel_list.blocks_allocated(), allocated + 1);

    // Stacks grow by 150 + 216.
    for (int i = 0; i < 301; ++i)
        NewStack(pools);
    EXPECT_EQ(pools.stack_list.block_capacity(1), 366);
}

TEST(ChunkedStoreTest, LargeRequestsSkipBlocksWithoutRoom)
{
    Kado::ChunkedStore<int> store(10);
    int* a = store.take(8);
    int* b = store.take(5);  // does not fit: a block of 16 * 5 + 5 + 200
    EXPECT_EQ(store.block_of(a), 0);
    EXPECT_EQ(store.block_of(b), 1);
    EXPECT_EQ(store.block_capacity(1), 285);
    store.reset();
    EXPECT_EQ(store.block_of(store.take(3)), 0);
    EXPECT_EQ(store.block_of(store.take(300)), 2);  // block 1 has no room for 300
    EXPECT_EQ(store.block_capacity(2), 16 * 300 + 205);
}

TEST(SearchPoolsTest, RecycledRecordsStartClean)
{
    Kado::SearchPools pools;
    sel* e = NewSel(pools);
    std::memset(static_cast<void*>(e), 0x5a, sizeof(*e));
    dc_delete(pools, e);
    sel* again = NewSel(pools);
    ASSERT_EQ(again, e);
    EXPECT_EQ(again->id, 2);
    EXPECT_EQ(again->lmstate, -1);
    EXPECT_EQ(again->nullmark, 0);
    EXPECT_EQ(again->pending, nullptr);
    EXPECT_EQ(again->parent, nullptr);
    EXPECT_EQ(again->next, nullptr);
    EXPECT_EQ(again->nchild, 0);
    EXPECT_EQ(again->mark, 0);
    EXPECT_EQ(pools.freed_sels, 1);

    stack* s = NewStack(pools);
    std::memset(static_cast<void*>(s), 0x5a, sizeof(*s));
    dc_delete(pools, s);
    stack* t = NewStack(pools);
    ASSERT_EQ(t, s);
    EXPECT_EQ(t->sels, nullptr);
    EXPECT_EQ(t->bndy.count, 0);
    EXPECT_EQ(pools.allocd_stks, 2);
}

// A small search: stacks t=30 (from), 20, 10 (dawn), 5; each element's mark
// and child count decide its fate.
TEST(SearchPoolsTest, DcFreeReleasesOnlyChildlessElementsBelowTheMark)
{
    Kado::SearchPools pools;
    Kado::deco_parms_struct deco = {};
    deco.free_mark = 10;
    stack* s30 = NewStack(pools);
    stack* s20 = NewStack(pools);
    stack* s10 = NewStack(pools);
    stack* s5 = NewStack(pools);
    s30->next = s20, s20->next = s10, s10->next = s5;
    deco.stack_head = s30;
    deco.dawn = s10;
    deco.free_from = s30;

    sel* root = NewSel(pools);  // root in s5, mark 0x7fffffff
    root->mark = Kado::kRootMark;
    root->nchild = 0;
    s5->sels = root;
    sel* a = NewSel(pools);  // in s10 (dawn), child of root, one child itself
    a->parent = root, a->nchild = 1, a->mark = 0;
    root->nchild = 1;
    s10->sels = a;
    sel* b = NewSel(pools);  // in s20, child of a, released
    b->parent = a, b->nchild = -1, b->mark = 3;
    sel* c = NewSel(pools);  // in s20, kept: mark not below the free mark
    c->parent = nullptr, c->nchild = 0, c->mark = 10;
    b->next = c;
    s20->sels = b;
    sel* d = NewSel(pools);  // in s30 (from), released; from stays
    d->parent = nullptr, d->nchild = 0, d->mark = 1;
    s30->sels = d;

    dc_free(pools, s30, &deco, nullptr);
    EXPECT_EQ(deco.free_from, nullptr);
    EXPECT_EQ(s30->sels, nullptr);
    EXPECT_EQ(s30->next, s20);  // from is kept although empty
    EXPECT_EQ(s20->sels, c);
    EXPECT_EQ(c->next, nullptr);
    // a lost its child b and is released when the walk reaches it; the
    // dawn stack stays although empty.
    EXPECT_EQ(s10->sels, nullptr);
    EXPECT_EQ(s20->next, s10);
    EXPECT_EQ(s10->next, s5);
    EXPECT_EQ(s5->sels, root);
    EXPECT_EQ(root->nchild, 0);
    EXPECT_EQ(pools.freed_sels, 3);
    EXPECT_EQ(pools.freed_stks, 0);

    // Without the dawn mark the empty stack goes.
    deco.dawn = nullptr;
    dc_free(pools, s30, &deco, nullptr);
    EXPECT_EQ(s20->next, s5);
    EXPECT_EQ(pools.freed_stks, 1);
    EXPECT_EQ(s5->sels, root);

    dc_free(pools, nullptr, &deco, nullptr);
    EXPECT_EQ(deco.stack_head, nullptr);
    EXPECT_EQ(pools.sel_freelist, nullptr);
    EXPECT_EQ(pools.stack_freelist, nullptr);
    EXPECT_EQ(pools.allocd_sels, 0);
    EXPECT_EQ(NewSel(pools)->id, 1);
}

TEST(SearchPoolsTest, TwoDecodersDoNotShareElements)
{
    Kado::SearchPools one, two;
    Kado::deco_parms_struct deco = {};
    sel* mine = NewSel(one);
    mine->word = 42;
    for (int i = 0; i < 700; ++i)
        NewSel(two);
    dc_free(two, nullptr, &deco, nullptr);
    for (int i = 0; i < 700; ++i)
        NewSel(two)->word = -1;
    EXPECT_EQ(mine->word, 42);
    EXPECT_EQ(mine->id, 1);
    EXPECT_EQ(NewSel(one)->id, 2);
}

}  // namespace
