// The pools of the stack search's records.
#include "search_pools.h"

namespace Kado {

// Hands out search elements and stacks from list storage and takes them back through free lists
// threaded through each record's own next field. A new record comes from its free list first and
// from the list only when that is empty. dc_free sweeps a chain of stacks and returns what the
// search no longer needs, while the pathx functions keep a separate growable pair of arrays.
sel* dc_new(SearchPools& pools, sel*)
{
    sel* e = pools.sel_freelist;
    if (e)
        pools.sel_freelist = e->next;
    else
        e = pools.sel_list.take(1);
    // A recycled element must not carry an earlier hypothesis's links.
    *e = sel();
    // Recycled elements get a fresh number too, so ids do not repeat until the pools are reset.
    e->id = ++pools.allocd_sels;
    e->lmstate = -1;
    e->nullmark = 0;
    e->pending = nullptr;
    return e;
}

stack* dc_new(SearchPools& pools, stack*)
{
    stack* s = pools.stack_freelist;
    if (s)
        pools.stack_freelist = s->next;
    else
        s = pools.stack_list.take(1);
    *s = stack();
    ++pools.allocd_stks;
    return s;
}

void dc_delete(SearchPools& pools, sel* element)
{
    element->next = pools.sel_freelist;
    pools.sel_freelist = element;
    ++pools.freed_sels;
}

void dc_delete(SearchPools& pools, stack* record)
{
    record->next = pools.stack_freelist;
    pools.stack_freelist = record;
    ++pools.freed_stks;
}

void dc_delete(SearchPools& pools, deco_parms_struct*)
{
    pools.freed_stks = 0;
    pools.allocd_stks = 0;
    pools.freed_sels = 0;
    pools.allocd_sels = 0;
    pools.sel_list.reset();
    // The free list links elements of the storage just reset, so it must be emptied with it.
    pools.sel_freelist = nullptr;
    pools.stack_list.reset();
    pools.stack_freelist = nullptr;
}

void dc_free(SearchPools& pools, stack* from, deco_parms_struct* deco, reco_parms*)
{
    deco->free_from = nullptr;
    if (!from) {
        dc_delete(pools, deco);
        deco->stack_head = nullptr;
        return;
    }
    // kept: the last stack left in the list, whose link skips a released one.
    stack* kept = nullptr;
    for (stack* s = from; s;) {
        sel** link = &s->sels;
        while (sel* e = *link) {
            if (e->mark < deco->free_mark && e->nchild <= 0) {
                *link = e->next;
                // A parent reached later in this sweep can then go too; one already passed waits
                // for another call.
                if (e->parent) --e->parent->nchild;
                dc_delete(pools, e);
            } else {
                link = &e->next;
            }
        }
        // Read before the release, which overwrites s->next with the free list's head.
        stack* const next = s->next;
        // The first stack stays even when empty, so kept is set before any stack is unlinked.
        if (!s->sels && s != from && s != deco->dawn) {
            kept->next = next;
            dc_delete(pools, s);
        } else {
            kept = s;
        }
        s = next;
    }
}

int pathx_append(pathx& p, sel* e, int16_t origin)
{
    if (p.count >= p.capacity || !p.paths || !p.origin) {
        // Capacity must fit int16_t: from 20 it grows by tens to 32760, where a full path gets -1
        // and stays unchanged.
        if (p.paths && p.origin && p.capacity > 32767 - 10) return -1;
        int const capacity = p.paths && p.origin ? p.capacity + 10 : 20;
        sel** paths = new sel*[size_t(capacity)];
        int16_t* origins = new int16_t[size_t(capacity)];
        int const keep = p.paths && p.origin ? p.count : 0;
        for (int i = 0; i < keep; ++i) {
            paths[i] = p.paths[i];
            origins[i] = p.origin[i];
        }
        delete[] p.paths;
        delete[] p.origin;
        p.paths = paths;
        p.origin = origins;
        p.capacity = int16_t(capacity);
        p.count = int16_t(keep);
    }
    p.paths[p.count] = e;
    p.origin[p.count] = origin;
    return p.count++;
}

void pathx_release(pathx& p)
{
    delete[] p.paths;
    delete[] p.origin;
    p.paths = nullptr;
    p.origin = nullptr;
    p.count = 0;
    p.capacity = 0;
}

}  // namespace Kado
