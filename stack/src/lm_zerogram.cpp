// The uniform model of command vocabularies.
#include "lm_zerogram.h"

#include <algorithm>
#include <cmath>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "lm_caller.h"
#include "score_arithmetic.h"
#include "search_pools.h"

namespace Kado {

namespace {

// Both flags are tested in sel::flags, not in xflags; the implicit branch of Fetch walks through
// elements that carry either of them.
constexpr uint32_t kMumbleFlag = 1u << 29;
constexpr uint32_t kTransparentFlag = 1u << 30;

}  // namespace

LM_Zerogram::LM_Zerogram(int zeroFlags, DC_Vocab_List* list, LM_Caller* lmCaller,
                         reco_parms* recoParms)
    : table(12, kNoLmState), flags(zeroFlags), reco(recoParms), vocab_list(list), caller(lmCaller)
{
    kind = LM_TYPE_ZEROGRAM;
    // No word count equals -1, so the first UpdateMass always computes word_score.
    mass = -1;
    path_capacity = 12;
}

// Sets the score every word shares, the negated log10 of the word count in steps of 1/256,
// rounded: 10 words give -256 and 1000 give -768. A missing vocabulary counts as no words and
// scores 0.
void LM_Zerogram::UpdateMass()
{
    DC_Vocab* v = vocab_list ? vocab_list->Get(vocab) : nullptr;
    int const words = v ? v->word_count : 0;
    if (words == mass) return;
    mass = words;
    word_score = words < 1 ? 0 : int16_t(-int(256.0 * std::log10(double(words)) + 0.5));
}

// Marks in table the paths that may enter this model, for Lookup to read; a negative path means
// all of them. A slot holds kNoLmState when no path was taken, or else the state Lookup returns,
// with -2 as a special case.
int LM_Zerogram::Fetch(LM_List* list, pathx* paths, int path, int implicit)
{
    // While list->fetched is set, the marks of earlier calls stay, so calls for single paths add
    // up.
    if (!list->fetched) std::fill(table.begin(), table.end(), kNoLmState);
    int const first = path >= 0 ? path : 0;
    int const last = path >= 0 ? path + 1 : (paths ? paths->count : 0);
    if (last > int(table.size())) table.resize(size_t(last), kNoLmState);
    path_capacity = int32_t(table.size());
    UpdateMass();
    auto elementOf = [&](int k) -> sel* {
        return paths && paths->paths && k < paths->count ? paths->paths[k] : nullptr;
    };

    if (implicit) {
        sel* element = elementOf(first);
        if (!element) return 0;
        if (element->xflags & 0x4) {
            element->lmstate = 0;
        } else if (element->lmstate < 0) {
            int32_t state = element->lmstate;
            // Inherits the nearest non-negative state, passing only through elements with one of
            // the two flags. A flagged element at -1 whose parent has state 5 gets 5.
            for (sel* e = element; e; e = e->parent) {
                state = e->lmstate;
                if (state >= 0 || !(e->flags & (kMumbleFlag | kTransparentFlag))) break;
            }
            element->lmstate = state;
        }
        table[size_t(first)] = -1;
        return 1;
    }

    if (flags & 0x100) {
        int set = 0;
        for (int k = first; k < last; ++k) {
            sel* element = elementOf(k);
            if (!element || element->pending) continue;
            if ((element->xflags & 0x4) || element->voc == vocab) {
                table[size_t(k)] = k;
                ++set;
                continue;
            }
            if ((element->xflags & 0x3) != 0x3 && caller &&
                caller->Complete(element, 0) < kLowestUsableScore)
                continue;
            // The path comes from another vocabulary; -2 makes Lookup bar word 0 for it.
            table[size_t(k)] = -2;
            ++set;
        }
        return set > 0 ? 1 : 0;
    }

    if (reco && reco->continuous_speech == 0) {
        for (int k = first; k < last; ++k)
            table[size_t(k)] = 0;
        return 1;
    }

    if (!(flags & 0x1)) {
        int accepted = 0;
        for (int k = first; k < last; ++k) {
            sel* element = elementOf(k);
            if (!element || element->lmstate > 0) continue;
            bool const ok = (flags & 0x200) ? (element->lmstate == 0 || (element->xflags & 0x1))
                                            : (element->xflags & 0x4) != 0;
            if (!ok) continue;
            table[size_t(k)] = k;
            ++accepted;
        }
        return accepted > 0 ? 1 : 0;
    }

    // Unlike the branches above, which return 0 or 1, this one returns how many paths in the range
    // were taken.
    int remaining = last - first;
    bool tookFirstContinuation = false;
    for (int k = first; k < last; ++k) {
        sel* element = elementOf(k);
        if (!element) {
            --remaining;
            continue;
        }
        if (element->voc == vocab) {
            table[size_t(k)] = k;
        } else if ((element->xflags & 0x1) && !tookFirstContinuation) {
            // Only the first such path from another vocabulary skips the Complete test; later ones
            // must score above kLogZeroScore.
            tookFirstContinuation = true;
            table[size_t(k)] = k;
        } else if (!element->pending && caller && caller->Complete(element, 0) > kLogZeroScore) {
            element->xflags = int16_t(element->xflags | 0x10);
            table[size_t(k)] = k;
        } else {
            --remaining;
        }
    }
    return remaining;
}

// Fills out with one score for all n words and returns the path's state. For a path that was not
// taken, out is left unwritten.
int LM_Zerogram::Lookup(LM_List*, int, short path, int n, int* words, short base, short* out)
{
    if (path < 0 || path >= int(table.size()) || table[size_t(path)] == kNoLmState)
        return kNoLmState;
    int32_t entry = table[size_t(path)];
    int16_t const c = iadd(base, word_score);
    int k = 0;
    if (entry == -2) {
        // The path's own index replaces -2 as the state. Only words[0] is tested, so words 0 and 7
        // get kLogZeroScore and the uniform score.
        entry = path;
        if (n > 0 && words[0] == 0) out[k++] = int16_t(kLogZeroScore);
    }
    for (; k < n; ++k)
        out[k] = c;
    return entry;
}

short LM_Zerogram::Complete(sel*) { return (flags & 0x100) ? short(kLogZeroScore) : 0; }

}  // namespace Kado
