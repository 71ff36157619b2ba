// Fixtures of the adaptation code: the "ExpModel" and "FmllrStats" objects
// made from Gaussians and statistics, in their two forms, the "FmllrPrior"
// blob, and frames drawn from a model's Gaussians with a seed, optionally
// under a known affine distortion.
//
// The two forms order a matrix's sizes differently: a packed blob (what the
// object builders hand out) holds int32 rows, int32 columns, then the
// values; an object file (a library file header naming the type, then the
// body) holds columns, then rows, then the values.
//
// A Gaussian with weight w, means mu and variances var becomes the row
//   [log w - 1/2 sum_d (log 2 pi var_d + mu_d^2 / var_d), mu / var, -1 / (2 var)],
// whose dot product with [1, x, x * x] is log w + log N(x; mu, var).
//
// Not linked into the product: the tests, the fuzz targets and the
// benchmarks use it.
#ifndef KADO_TOOLS_ADAPTATION_FIXTURES_H
#define KADO_TOOLS_ADAPTATION_FIXTURES_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kado_tools {

struct ExpGaussian {
    double weight = 1.0;
    std::vector<double> mean;
    std::vector<double> var;
};

// Classes of Gaussians of one dimension; every class holds at least one.
struct ExpModelRecipe {
    int dim = 0;
    std::vector<std::vector<ExpGaussian>> classes;
};

// The coefficient row of a Gaussian (2 * dim + 1 values).
std::vector<float> ExpCoefficients(ExpGaussian const& g);
// log w + log N(x; mean, var) in double precision, for checks.
double ExpLogLikelihood(ExpGaussian const& g, float const* x);

// The packed "ExpModel" blob of the given class map and coefficient rows
// (rows x columns values), as written, without checks.
std::string PackedExpModel(std::vector<int32_t> const& map, int32_t rows, int32_t columns,
                           std::vector<float> const& values);
// The blob and the object file of a recipe.
std::string ExpModelBlob(ExpModelRecipe const& recipe);
std::string ExpModelObjectFile(ExpModelRecipe const& recipe);

// The statistics object: a count, K (d rows of E = d + 1 values) and G (d
// rows of E(E+1)/2 values: the packed upper triangles).
struct FmllrStatsRecipe {
    float count = 0.0f;
    std::vector<std::vector<float>> k;
    std::vector<std::vector<float>> g;
};
// The packed upper triangle of a full n x n row-major matrix.
std::vector<float> PackUpperTriangle(int n, float const* full);
std::string FmllrStatsBlob(FmllrStatsRecipe const& recipe);
std::string FmllrStatsObjectFile(FmllrStatsRecipe const& recipe);

// The prior of the MAP estimator: an int32 basis count, then D, Y and k as
// packed float vectors (d E, basis d E and d E values for a transform of d
// rows of E = d + 1).
struct FmllrPriorRecipe {
    int32_t basis = 1;
    std::vector<float> d;
    std::vector<float> y;
    std::vector<float> k;
};
std::string FmllrPriorBlob(FmllrPriorRecipe const& recipe);

// The affine map x -> A x + b of dim values (A row-major dim x dim).
struct AffineDistortion {
    int dim = 0;
    std::vector<double> a;
    std::vector<double> b;
};
// A = I + values of [-spread, spread), b of [-offset, offset), seeded.
AffineDistortion SeededDistortion(int dim, double spread, double offset, uint32_t seed);

// A model of classes x gaussians Gaussians with seeded means in [-2, 2),
// variances in [0.25, 2.25) and weights normalised per class.
ExpModelRecipe SeededExpModel(int dim, int classes, int gaussians, uint32_t seed);

// Frames drawn from a recipe's Gaussians: a class uniformly, a Gaussian of
// it by weight, then each value from N(mean, var); with a distortion, the
// frame then goes through it (in double precision).  The same seed gives
// the same frames on every machine.
class FrameGenerator {
public:
    FrameGenerator(ExpModelRecipe const& recipe, uint32_t seed);
    // Frames drawn from now on go through the distortion (of the recipe's
    // dimension).
    void set_distortion(AffineDistortion const& distortion);
    // Draws one frame (dim values) into x and returns its class.
    int next(float* x);
    // Draws one frame of the given class.
    void next_of(int cls, float* x);

private:
    double uniform();
    double normal();

    ExpModelRecipe recipeM;
    AffineDistortion distortionM;
    std::mt19937 engineM;
    bool haveSpareM = false;
    double spareM = 0.0;
};

}  // namespace kado_tools

#endif
