// Random insertions, decisions and prunings over one scene keep the
// scene's invariants and lose no element: every element the pools handed
// out lies in a stack or on the free list, and no freed one is reachable.
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "dc_decid.h"
#include "dc_insel.h"
#include "search_scene.h"
#include "test_util.h"

namespace {

using Kado::sel;
using Kado::stack;

// Holds what one walk over the scene's stacks finds. The test alternates decisions, insertions and
// prunings, and compares these counts with the pools' own counters: elements handed out minus
// elements freed must equal those in stacks, and likewise for the stacks.
struct Census {
    int sels = 0;
    int stacks = 0;
};

Census Count(kado_test::SearchScene const& scene)
{
    Census c;
    // The free list is gathered first, so each element and each of its ancestors can be looked up
    // during the walk.
    std::set<sel const*> freed;
    for (sel* f = scene.pools.sel_freelist; f; f = f->next)
        freed.insert(f);
    for (stack* s = scene.decoder.deco.stack_head; s; s = s->next) {
        ++c.stacks;
        for (sel* x = s->sels; x; x = x->next) {
            ++c.sels;
            EXPECT_EQ(freed.count(x), 0u) << "freed element " << x->id << " in a stack";
            for (sel* p = x->parent; p; p = p->parent)
                if (freed.count(p)) {
                    // The walk stops at the first freed ancestor, since the parent link of a freed
                    // element no longer describes the search.
                    ADD_FAILURE() << "freed element reachable from " << x->id;
                    break;
                }
        }
    }
    return c;
}

TEST(SearchSceneRandomTest, StepsKeepTheInvariants)
{
    kado_test::SearchScene scene;
    int const voc = scene.vocabulary({"a", "b", "c", "d", "e"});
    scene.decoder.reco.max_stack_depth = 8;
    scene.decoder.reco.envelope_delta = 600;
    scene.decoder.reco.extn_backup = 20;
    scene.decoder.deco.dawn = scene.stackAt(0);
    scene.decoder.deco.free_mark = 1;
    Kado::Logger logger("stack");
    Kado::DC_Insel insel(&scene.decoder.deco, &scene.decoder.reco, &scene.pools);
    insel.Initialize(nullptr, &scene.vocabs);
    Kado::DC_Decid decid(&scene.decoder.deco, &scene.decoder.reco, &logger);
    decid.Initialize(&scene.vocabs, nullptr);
    Kado::pathx paths{};
    // A fixed seed gives the same sequence of draws in each run, so a failing step can be
    // repeated. pick returns 0 to n - 1 and needs n above zero.
    std::mt19937 random(12345);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };

    int const total = kado_test::sample_size(10000, 2500);
    int insertions = 0;
    for (int step = 0; insertions < total; ++step) {
        ++scene.decoder.deco.iteration;
        decid.dc_decid(&paths, pick(4) == 0);
        ASSERT_GT(paths.count, 0);
        for (int i = 0; i < paths.count; ++i) {
            sel* p = paths.paths[i];
            int const children = 1 + pick(3);
            for (int k = 0; k < children; ++k, ++insertions) {
                // A child lies 1 to 15 time units after its parent and scores 100 to 899 below it,
                // with one of the five words.
                sel* e = scene.newSel(p->time + 1 + pick(15), 1 + pick(5), voc,
                                      p->lik - 100 - pick(800));
                e->lmstate = pick(3);
                e->dmsum = e->lik + pick(4);
                if (pick(10) == 0) e->bsf = -1;
                // A refused element is in no stack, so it must go back to the pool here; otherwise
                // the census would come out one short.
                if (!insel.dc_insel(e, p)) Kado::dc_delete(scene.pools, e);
            }
            if (p->nchild < 0) p->nchild = 0;
        }
        // Pruning waits until the chosen paths are expanded, because it may release elements that
        // paths still points to. The next step's decision fills paths again before they are used.
        if (pick(5) == 0) {
            // Prune from a random stack on, as delivery asks.
            std::vector<stack*> stacks;
            for (stack* s = scene.decoder.deco.stack_head; s; s = s->next)
                stacks.push_back(s);
            Kado::dc_free(scene.pools, stacks[size_t(pick(int(stacks.size())))],
                          &scene.decoder.deco, &scene.decoder.reco);
        }
        if (step % 10 == 0 || insertions >= total) {
            scene.check();
            Census const c = Count(scene);
            ASSERT_EQ(c.sels, scene.pools.allocd_sels - scene.pools.freed_sels) << "step " << step;
            ASSERT_EQ(c.stacks, scene.pools.allocd_stks - scene.pools.freed_stks)
                << "step " << step;
            // Count and the scene's check report faults without stopping the test, so the run ends
            // here instead of going on with a damaged scene.
            if (HasFailure()) return;
        }
    }
    // The run released elements (refused, replaced, pruned) and stacks.
    EXPECT_GT(scene.pools.freed_sels, total / 5);
    EXPECT_GT(scene.pools.freed_stks, 10);
    Kado::pathx_release(paths);
}

}  // namespace
