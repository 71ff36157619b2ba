// ExpModel: loading the packed model and the class posteriors of a frame.
#include "expmodel_kado.h"

#include <cmath>
#include <limits>

#include "logger_kado.h"
#include "matrix_util_kado.h"
#include "printf_kado.h"

namespace Kado {

// Scores a frame against the Gaussians of one class and turns the scores into posteriors. init()
// unpacks a class map and a coefficient matrix from a shared object, has check_parts() test them,
// and only then sets the sizes that calc_posteriors() relies on. The map says which matrix rows
// belong to a class, so its scores come from one matrix-vector product. calc_posteriors() works in
// member buffers, so calls on the same object must not overlap.
ExpModel::ExpModel() : handleM(nullptr), iDimM(0), iClassCountM(0) {}

ExpModel::ExpModel(ParamSet const& params) : ExpModel()
{
    if (!init(params)) KADO_SET_ERROR(errorInfoM, "ExpModel:: init failed.", errorStepFailedE);
}

ExpModel::~ExpModel() { unload(); }

void ExpModel::unload()
{
    // The views are dropped before the object is released, since they may refer to its memory.
    drop_vector_kado(classMapM);
    coefficientsM.set_external(0, 0, nullptr);
    iDimM = 0;
    iClassCountM = 0;
    extendedM.clear();
    ObjectBuilderReleaseG(handleM);
    handleM = nullptr;
}

bool ExpModel::init(ParamSet const& params)
{
    unload();
    handleM = ObjectBuilderCreateG("expmodel_file", params, "ExpModel", true);
    if (handleM->fail()) {
        KADO_TRACE(*getLogger(), ERROR,
                   SPrintf("Failed to initialize expmodel: %s")
                       << handleM->get_error_info().get_message());
        return false;
    }
    char const* data = handleM->get_data();
    int64_t const size = handleM->get_size();
    int const mapBytes = unpack_memory_kado(classMapM, data, size);
    int const matrixBytes =
        mapBytes < 0 ? -1 : unpack_memory_kado(coefficientsM, data + mapBytes, size - mapBytes);
    // The two parts must fill the data exactly: with 100 bytes and a map of 20, the matrix has to
    // take 80. The sum is formed in 64 bits so that it cannot overflow.
    if (matrixBytes < 0 || int64_t(mapBytes) + matrixBytes != size) {
        unload();
        KADO_SET_ERROR(errorInfoM, "ExpModel(): Unable to unpack expmodel_file data.",
                       errorMissingObjectE);
        return false;
    }
    std::string const fault = check_parts();
    if (!fault.empty()) {
        unload();
        KADO_SET_ERROR(errorInfoM, fault, errorMissingObjectE);
        return false;
    }
    // The object is shared: nothing may write through the views.
    coefficientsM.set_read_only(true);
    iClassCountM = static_cast<int>(classMapM.size()) - 1;
    // A row holds a constant, iDimM linear and iDimM square coefficients, so 5 columns mean
    // dimension 2. check_parts() has refused even counts, zero included, so element 0 of extendedM
    // exists.
    iDimM = static_cast<int>((coefficientsM.y_size() - 1) / 2);
    extendedM.assign(coefficientsM.y_size(), 0.0f);
    extendedM[0] = 1.0f;
    return true;
}

std::string ExpModel::check_parts() const
{
    uint32_t const columns = coefficientsM.y_size();
    if (columns % 2 == 0) {
        return (SPrintf("ExpModel(): expmodel_file data has an even column count (%d).")
                << static_cast<int>(columns))
            .str();
    }
    size_t const entries = classMapM.size();
    // A map of {0, 2, 5} needs 5 rows and gives class 1 the rows 2 to 4. Strict rising means that
    // no class is empty, which lets calc_posteriors() read post[0].
    bool rising = entries > 0 && classMapM[0] >= 0 &&
                  int64_t(classMapM[entries - 1]) == int64_t(coefficientsM.x_size());
    for (size_t c = 1; rising && c < entries; ++c)
        rising = classMapM[c] > classMapM[c - 1];
    if (!rising)
        return "ExpModel(): class map of expmodel_file data does not rise to the row count.";
    // A coefficient that is no finite number makes the posteriors of its
    // class, and any transform estimated from them, no numbers: the frame's
    // values multiply the others, a zero among them giving 0 times infinity.
    // Only the constant may be minus infinity, a Gaussian of no weight that
    // never scores.
    float const* c = coefficientsM.begin_ptr();
    size_t const count = size_t(coefficientsM.x_size()) * columns;
    for (size_t i = 0; i < count; ++i) {
        bool const noWeight = i % columns == 0 && c[i] == -std::numeric_limits<float>::infinity();
        if (!std::isfinite(c[i]) && !noWeight)
            return (SPrintf("ExpModel(): expmodel_file data hold a coefficient that is not a "
                            "finite number (row %d).")
                    << static_cast<int>(i / columns))
                .str();
    }
    return std::string();
}

float ExpModel::calc_posteriors(float const* x, int cls, float*& post, int& n)
{
    // Before a successful init() the class count is 0, so any class is refused here.
    if (cls < 0 || cls >= iClassCountM) {
        post = nullptr;
        n = 0;
        return -std::numeric_limits<float>::infinity();
    }
    float* ext = extendedM.data();
    for (int d = 0; d < iDimM; ++d) {
        ext[1 + d] = x[d];
        ext[1 + iDimM + d] = x[d] * x[d];
    }
    int const first = classMapM[size_t(cls)];
    n = classMapM[size_t(cls) + 1] - first;
    if (posteriorsM.size() < size_t(n)) posteriorsM.resize(size_t(n));
    // The caller gets a pointer into posteriorsM, which the next call overwrites.
    post = posteriorsM.data();
    vec_setval(n, post, 0.0f);
    Matrix<float> const& coefficients = coefficientsM;
    int const columns = static_cast<int>(coefficients.y_size());
    matrix_vec_gen(n, columns, 1.0f, coefficients[uint32_t(first)], ext, 0.0f, post);

    float m = post[0];
    for (int g = 1; g < n; ++g)
        if (post[g] > m) m = post[g];
    double s = 0.0;
    for (int g = 0; g < n; ++g) {
        // Subtracting the maximum keeps exp() from underflowing for all rows at once. Scores -1000
        // and -1001 give 1 and 0.368, hence posteriors 0.731 and 0.269, and a returned log sum of
        // about -999.69.
        double const e = std::exp(double(post[g]) - double(m));
        post[g] = static_cast<float>(e);
        s += e;
    }
    vec_scale(n, static_cast<float>(1.0 / s), post);
    return static_cast<float>(double(m) + std::log(s));
}

}  // namespace Kado
