// Many2OneMapLiteS: the leaf of every level-3 prototype, and leaf scores.
#include "Many2OneMapLiteS.h"

#include "Many2OneMapLite.h"
#include "printf_kado.h"

namespace Velt {

Many2OneMapLiteS::Many2OneMapLiteS() : nM(0), mM(0), pHandleM(nullptr) {}

Many2OneMapLiteS::~Many2OneMapLiteS() { Kado::ObjectBuilderReleaseG(pHandleM); }

bool Many2OneMapLiteS::init(Kado::ParamSet const& params)
{
    nM = mM = 0;
    Kado::drop_vector_kado(slotM);
    if (!Many2OneMapLite::ReadMapG(params, pHandleM, targetM, "Failed initializing map: %s"))
        return false;
    uint32_t largest = 0;
    for (size_t i = 0; i < targetM.size(); ++i) {
        // Negative ids read as large unsigned values.
        if (targetM[i] >= uint32_t(cTargetLimitM)) {
            std::string const text = Kado::SPrintf("Map target %d of source %d is outside 0 .. %d")
                                     << static_cast<int32_t>(targetM[i]) << static_cast<int>(i)
                                     << int(cTargetLimitM - 1);
            Kado::LogExceptionSubG(text.c_str(), KADO_HERE);
            Kado::drop_vector_kado(targetM);
            return false;
        }
        if (targetM[i] > largest) largest = targetM[i];
    }
    // Targets 2, 0, 2 give nM 3 and mM 3. An empty map gives nM 0 and mM 1, as largest stays 0.
    nM = static_cast<int32_t>(targetM.size());
    mM = static_cast<int32_t>(largest) + 1;
    // One slot for each possible target, empty at the start: sum_of relies on finding cEmptyM
    // there on entry and restores it before it returns.
    if (slotM.resize(size_t(mM), cEmptyM) != 0) {
        Kado::LogExceptionSubG("Unable to allocate memory for map", KADO_HERE);
        return false;
    }
    return true;
}

// Merges entries with the same target, keeping the highest score rather than adding. slotM holds
// the output position of each target met. Targets 2, 0, 2 with scores -5, -3, -4 give targets 2, 0
// with scores -4, -3 and return 2. Both outputs need room for count entries, and calls on one
// object must not overlap, since they share slotM.
template <class Score>
int32_t Many2OneMapLiteS::sum_of(Score const& score_of, uint32_t const* sources, float* outscores,
                                 uint32_t* outtargets, int32_t count)
{
    uint32_t* slot = slotM.begin();
    uint32_t const* target = targetM.begin();
    int32_t k = 0;
    for (int32_t j = 0; j < count; ++j) {
        uint32_t const t = target[sources[j]];
        uint32_t const s = slot[t];
        if (s == cEmptyM) {
            outscores[k] = score_of(j);
            outtargets[k] = t;
            slot[t] = static_cast<uint32_t>(k);
            ++k;
        } else {
            // The better score without a branch: which of a leaf's
            // prototypes wins is not predictable.
            float& best = outscores[s];
            float const score = score_of(j);
            best = score > best ? score : best;
        }
    }
    // Emptying just the slots touched costs k steps and not mM.
    for (int32_t i = 0; i < k; ++i)
        slot[outtargets[i]] = cEmptyM;
    return k;
}

// Here scores run parallel to sources: scores[j] belongs to sources[j].
int32_t Many2OneMapLiteS::sum(float const* scores, uint32_t const* sources, float* outscores,
                              uint32_t* outtargets, int32_t count)
{
    return sum_of([scores](int32_t j) { return scores[j]; }, sources, outscores, outtargets, count);
}

// Here scores form a table indexed by the source id: with step 4 and offset 1, source 3 reads
// scores[13]. The product is taken in 64 bits so that large ids do not overflow it.
int32_t Many2OneMapLiteS::sum_by_source(float const* scores, int32_t step, int32_t offset,
                                        uint32_t const* sources, float* outscores,
                                        uint32_t* outtargets, int32_t count)
{
    return sum_of([scores, step, offset,
                   sources](int32_t j) { return scores[int64_t(step) * sources[j] + offset]; },
                  sources, outscores, outtargets, count);
}

}  // namespace Velt
