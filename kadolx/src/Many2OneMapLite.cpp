// Many2OneMapLite: child ranges of one prototype level.
#include "Many2OneMapLite.h"

#include "printf_kado.h"

namespace Velt {

Many2OneMapLite::Many2OneMapLite() : nM(0), totalM(0), largestM(0), pHandleM(nullptr) {}

Many2OneMapLite::~Many2OneMapLite() { Kado::ObjectBuilderReleaseG(pHandleM); }

// The old object is released first, so handle must be null or come from an earlier read. A failed
// object stays in handle until the next read or the owner's destructor releases it.
bool Many2OneMapLite::ReadMapG(Kado::ParamSet const& params, Kado::ObjectBuilderHandle*& handle,
                               KadoLx::vector<uint32_t>& values, char const* failure_format)
{
    Kado::ObjectBuilderReleaseG(handle);
    handle = Kado::ObjectBuilderCreateG("map", params, "vector_int", true);
    if (handle->fail()) {
        std::string const text = Kado::SPrintf(failure_format)
                                 << handle->get_error_info().get_message();
        Kado::LogExceptionSubG(text.c_str(), KADO_HERE);
        return false;
    }
    int64_t const size = handle->get_size();
    KadoLx::vector<uint32_t> view;
    if (Kado::unpack_memory_kado(view, handle->get_data(), size) != size) {
        Kado::drop_vector_kado(values);
        Kado::LogExceptionSubG("Size mismatch when reading map", KADO_HERE);
        return false;
    }
    // The values are checked once and then used as indices at every frame:
    // the map keeps its own copy, so that a package file changed under its
    // mapping after the check cannot move them.
    Kado::drop_vector_kado(values);
    if (values.insert(values.end(), view.begin(), view.end()) != 0) {
        Kado::drop_vector_kado(values);
        Kado::LogExceptionSubG("Unable to allocate memory for map", KADO_HERE);
        return false;
    }
    return true;
}

bool Many2OneMapLite::init(Kado::ParamSet const& params)
{
    // Zeroed before the read, so that each failure return below leaves the sizes at 0.
    nM = totalM = 0;
    largestM = 0;
    Kado::drop_vector_kado(firstM);
    if (!ReadMapG(params, pHandleM, countsM, "Failed initialization of map: %s")) return false;
    uint64_t total = 0;
    uint32_t largest = 0;
    if (firstM.resize(countsM.size(), 0u) != 0) {
        Kado::LogExceptionSubG("Unable to allocate memory for map", KADO_HERE);
        return false;
    }
    uint32_t* first = firstM.begin();
    // Running sum: counts 3, 0, 2 give first children 0, 3, 3, with totalM 5 and largestM 3. A
    // source with count 0 has an empty range and shares its start with the next source.
    for (size_t i = 0; i < countsM.size(); ++i) {
        first[i] = static_cast<uint32_t>(total);
        total += countsM[i];
        if (countsM[i] > largest) largest = countsM[i];
        // Tested after each addition, so the next cast of total to 32 bits loses nothing; the
        // 64-bit sum itself cannot wrap before the test.
        if (total > uint64_t(std::numeric_limits<int32_t>::max())) {
            Kado::LogExceptionSubG("Map counts sum beyond the int range", KADO_HERE);
            Kado::drop_vector_kado(countsM);
            return false;
        }
    }
    nM = static_cast<int32_t>(countsM.size());
    totalM = static_cast<int32_t>(total);
    largestM = largest;
    return true;
}

// Writes the child ids of the listed sources one range after another and returns how many were
// written. Each source must be below nM, as it indexes the tables directly. With first children 0,
// 3, 3 and counts 3, 0, 2, the sources 2, 0 and a capacity of 4 give 3, 4, 0, 1.
int32_t Many2OneMapLite::expandlist(uint32_t const* sources, uint32_t* out, int32_t count,
                                    uint32_t capacity) const
{
    uint32_t written = 0;
    for (int32_t j = 0; j < count; ++j) {
        uint32_t const s = sources[j];
        uint32_t const from = firstM[s];
        uint32_t n = countsM[s];
        // written stays at or below capacity, so the difference cannot wrap; a range that does not
        // fit is cut short.
        if (n > capacity - written) n = capacity - written;
        for (uint32_t t = 0; t < n; ++t)
            out[written++] = from + t;
        if (written == capacity) break;
    }
    return static_cast<int32_t>(written);
}

}  // namespace Velt
