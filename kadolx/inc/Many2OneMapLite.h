// Many2OneMapLite: sources (prototypes of one level) mapped to contiguous
// ranges of targets (their children at the next level), read from the
// "map" object, which holds the number of targets of every source.
#ifndef KADO_MANY2ONEMAPLITE_H
#define KADO_MANY2ONEMAPLITE_H

#include <cstdint>
#include <limits>

#include "error_kado.h"
#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace Velt {

class Many2OneMapLite {
public:
    Many2OneMapLite();
    ~Many2OneMapLite();
    Many2OneMapLite(Many2OneMapLite const&) = delete;
    Many2OneMapLite& operator=(Many2OneMapLite const&) = delete;

    // Reads "map" (int vector) from the builders of params; false, after an
    // ERROR line, when the object cannot be made or read.
    bool init(Kado::ParamSet const& params);

    // Appends the targets of sources[0 .. count - 1], in order, each range
    // ascending, to out and returns how many it wrote: at most capacity;
    // targets beyond it are dropped.
    int32_t expandlist(uint32_t const* sources, uint32_t* out, int32_t count,
                       uint32_t capacity = std::numeric_limits<uint32_t>::max()) const;

    int32_t get_source_count() const { return nM; }
    int32_t get_target_count() const { return totalM; }
    uint32_t get_largest_count() const { return largestM; }
    // Number of targets of every source.
    uint32_t const* get_counts() const { return countsM.begin(); }
    uint32_t get_first(int32_t source) const { return firstM[size_t(source)]; }

    // Takes "map" from the builders of params into handle and copies its
    // values into values (the map's own: they are checked once and read at
    // every frame).  When the object cannot be made, logs failure_format
    // (with the handle's message for %s) at ERROR; when its size does not
    // match, logs so.  False in both cases.
    static bool ReadMapG(Kado::ParamSet const& params, Kado::ObjectBuilderHandle*& handle,
                         KadoLx::vector<uint32_t>& values, char const* failure_format);

private:
    int32_t nM;
    int32_t totalM;
    uint32_t largestM;
    // The values of the "map" object, copied.
    KadoLx::vector<uint32_t> countsM;
    KadoLx::vector<uint32_t> firstM;
    Kado::ObjectBuilderHandle* pHandleM;
    Kado::ErrorInfo errorInfoM;
};

}  // namespace Velt

#endif
