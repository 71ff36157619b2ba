// Many2OneMapLiteS: sources (level-3 prototypes) mapped to one target each
// (a leaf), read from the "map" object, which holds the target of every
// source.  sum turns source scores into one score per target, the highest.
#ifndef KADO_MANY2ONEMAPLITES_H
#define KADO_MANY2ONEMAPLITES_H

#include <cstdint>

#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Velt {

class Many2OneMapLiteS {
public:
    // Leaves are reported as 16-bit ranks: target ids stay below this.
    static constexpr int32_t cTargetLimitM = 32768;

    Many2OneMapLiteS();
    ~Many2OneMapLiteS();
    Many2OneMapLiteS(Many2OneMapLiteS const&) = delete;
    Many2OneMapLiteS& operator=(Many2OneMapLiteS const&) = delete;

    // Reads "map" (int vector) from the builders of params; false, after an
    // ERROR line, when the object cannot be made or read or holds a target
    // outside 0 .. 32767.
    bool init(Kado::ParamSet const& params);

    // For j < count: the target of sources[j] with scores[j].  Writes every
    // target once, in the order of first appearance, with the highest score
    // of its sources (of equal ones the first), and returns how many.
    int32_t sum(float const* scores, uint32_t const* sources, float* outscores,
                uint32_t* outtargets, int32_t count);
    // The same with the score of sources[j] read by source, at
    // scores[step x sources[j] + offset].
    int32_t sum_by_source(float const* scores, int32_t step, int32_t offset,
                          uint32_t const* sources, float* outscores, uint32_t* outtargets,
                          int32_t count);

    int32_t get_source_count() const { return nM; }
    int32_t get_target_count() const { return mM; }
    uint32_t const* get_targets() const { return targetM.begin(); }

private:
    template <class Score>
    int32_t sum_of(Score const& score_of, uint32_t const* sources, float* outscores,
                   uint32_t* outtargets, int32_t count);
    static constexpr uint32_t cEmptyM = 0xFFFFFFFFu;

    int32_t nM;
    int32_t mM;
    // The values of the "map" object, copied.
    KadoLx::vector<uint32_t> targetM;
    // Between calls of sum every entry is cEmptyM.
    KadoLx::vector<uint32_t> slotM;
    Kado::ObjectBuilderHandle* pHandleM;
};

}  // namespace Velt

#endif
