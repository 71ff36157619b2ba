// The working state of one stack decoder that its parts share: the search
// pools and the matchers' arrays.  The decoder module owns one context
// and hands it down, so that several decoders in a process (one search per
// language composition) never touch each other's state.
#ifndef KADO_STACK_DECODER_CONTEXT_H
#define KADO_STACK_DECODER_CONTEXT_H

#include "dc_firmup.h"
#include "dc_iter.h"
#include "dc_send.h"
#include "detailed_match.h"
#include "fm_base.h"
#include "fm_host.h"
#include "search_pools.h"

namespace Kado {

struct DecoderContext {
    DecoderContext() = default;
    DecoderContext(DecoderContext const&) = delete;
    DecoderContext& operator=(DecoderContext const&) = delete;

    SearchPools pools;
    FM_Shared fm;
    FM_SearchArrays fm_search;
    DM_Shared dm;

    // The iteration (DC_Iter): its step state, the vocabularies taking
    // part in a step (enabled[500]) and the per-path work arrays.
    DC_IterState iter;

    // Phrase commitment: delivery's working records (best path, phrase
    // flags, what was shown last) and firm-up's candidates with its silence
    // cache.
    DeliveryRecords delivery;
    FirmupCandidates firmup;
};

}  // namespace Kado

#endif
