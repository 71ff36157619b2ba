// The labeler-model generator: makes the model objects of the rank labeler
// from a set of diagonal Gaussians, each the level-3 prototype of one leaf.
//
// A Gaussian with weight w, means mu and variances var becomes a level-3
// prototype with prior 2 ln w; its atom in band b has
//   b_d = -1 / var_d and c_d = -2 mu_d for d in dims(b),
//   a_b = -sum over dims(b) of (mu_d^2 / var_d + ln(2 pi var_d)),
// so that the labeler's score 0.5 (prior + sum of atoms) is
// ln w + ln N(x; mu, var).  With N3 <= A every Gaussian is its own atom in
// every band and the model is exact; a larger set gets a codebook of A atoms
// per band, made by a deterministic k-means over the bands' means and log
// variances.  Levels 1 and 2 come from a balanced recursive bisection of the
// means; their prototypes use the atoms and the index bytes of the child
// closest to the cluster's mean, with prior 2 ln (sum of the child
// weights).  The Gaussians are reordered so that every prototype's children
// are contiguous.
//
// Packages hand out every object padded to four bytes, and the labeler
// wants the exact sizes: the prototype counts are therefore made multiples
// of four, N3 by repeating Gaussians (a repeated Gaussian changes no leaf
// score), N1 and N2 by rounding up.
//
// Not linked into the product: the generator tool, the tests and the
// benchmarks use it.
#ifndef KADO_TOOLS_LABELER_MODEL_H
#define KADO_TOOLS_LABELER_MODEL_H

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace Kado {
class PackageBuilder;
class PackageObjectBuilder;
class ParamSet;
}  // namespace Kado

namespace kado_tools {

struct LabelerGaussian {
    int32_t leaf = 0;
    double weight = 1.0;
    std::vector<double> mean;
    std::vector<double> var;
    // Speech/silence class ("prot2class") and gender (0, 1 or 2: any).
    int32_t cls = 0;
    int32_t gender = 2;
};

struct LabelerModelRecipe {
    int32_t dim = 0;
    int32_t bands = 0;
    // Atoms per band, 1 .. 256.
    int32_t atoms = 256;
    // Wanted prototypes of levels 1 and 2 (made multiples of four and at
    // most the count of the level below).
    int32_t n1 = 8;
    int32_t n2 = 40;
    // Leaves: at least one more than the largest leaf id of the Gaussians
    // (0: exactly that).
    int32_t num_leaves = 0;
    // Defaults written into "cnfg" (0 for the cut-offs: chosen by the
    // generator; rank_cutoff 0 reports every active leaf).
    int32_t rank_cutoff = 0;
    int32_t level1_cutoff = 0;
    int32_t level2_cutoff = 0;
    // Lloyd iterations of the band codebooks.
    int32_t codebook_iterations = 8;
    // kKullbackLeiblerByWeight: as kKullbackLeibler, each Gaussian
    // counting with its weight instead of once.
    enum class CodebookFit { kMeanLogVariance, kKullbackLeibler, kKullbackLeiblerByWeight };
    CodebookFit codebook_fit = CodebookFit::kMeanLogVariance;
    // The prototypes of levels 1 and 2: kRepresentative takes the atoms of
    // the child whose mean lies closest to the cluster's centre;
    // kMomentMatched the atom of each band nearest (Kullback-Leibler) to the
    // moment-matched Gaussian of the cluster's children, weighted by their
    // weights.  Either way the prior is 2 ln (sum of the child weights).
    enum class UpperLevels { kRepresentative, kMomentMatched };
    UpperLevels upper_levels = UpperLevels::kRepresentative;
    std::vector<LabelerGaussian> gaussians;
    // (p_self, p_next) of every leaf; when given, "transition_model" and
    // "cpmapp" are made (one distribution per leaf).
    std::vector<std::pair<double, double>> transitions;
    // The rank probabilities ("rank_prob_file": 0.0, then one positive
    // value per leaf); when empty, 1/r normalised.
    std::vector<float> rank_prob;
};

struct LabelerModel {
    std::vector<int32_t> cnfg;
    std::vector<float> a, b, c;
    std::vector<unsigned char> l1_inx, l2_inx, l3_inx;
    std::vector<float> l1_pr, l2_pr, l3_pr;
    std::vector<int32_t> l1_map, l2_map, l3_map;
    std::vector<unsigned char> prot2class;
    // 0.0, then num_leaves positive decreasing rank probabilities.
    std::vector<float> rank_prob;
    // The gender of every level-3 prototype ("bqmapg").
    std::vector<int32_t> gender;
    std::vector<std::vector<float>> transition_model;
    std::vector<int32_t> cpmapp;
    // The Gaussians in level-3 order (with the repeated ones).
    std::vector<LabelerGaussian> level3;
    bool exact = false;

    int32_t n1() const { return cnfg[0]; }
    int32_t n2() const { return cnfg[2]; }
    int32_t n3() const { return cnfg[4]; }
    int32_t num_leaves() const { return cnfg[13]; }
    int32_t bands() const { return cnfg[18]; }
    int32_t dim() const { return cnfg[19]; }
    int32_t atoms() const { return cnfg[20]; }
};

// The dimensions of band b in the labeler's band layouts: first and count;
// false when D and B fit no layout.
bool BandDims(int32_t dim, int32_t bands, int32_t band, int32_t& first, int32_t& count);

// Builds the objects; false with the reason in error.
bool BuildLabelerModel(LabelerModelRecipe const& recipe, LabelerModel& model, std::string& error);

// count Gaussians over leaves leaves (Gaussian i belongs to leaf i mod
// leaves), drawn from seed: means in [-3, 3], variances in [0.3, 1.5],
// weights normalised per leaf, class 0 for leaf 0 and 1 for the others,
// gender i mod 3.
std::vector<LabelerGaussian> DrawGaussians(uint64_t seed, int32_t count, int32_t leaves,
                                           int32_t dim);

// Frames drawn from the Gaussians (a Gaussian chosen by weight, over all
// leaves alike), frame-major.
std::vector<float> DrawFrames(std::vector<LabelerGaussian> const& gaussians, uint64_t seed,
                              int32_t frames);

// Reads Gaussians from text: one per line, "leaf weight class gender" and
// then D means and D variances; blank lines and lines starting with '#' are
// skipped.  false with the line in error.
bool ReadGaussians(std::istream& in, std::vector<LabelerGaussian>& gaussians, std::string& error);

// Adds every object of the model to the package, each under its name
// ("cnfg", "a", ..., "l1.map", "prot2class", "rank_prob_file", and with
// transitions "transition_model" and "cpmapp"), after prefix and a dot when
// prefix is not empty.  The bytes are copied into the builder.
void AddLabelerModel(Kado::PackageBuilder& package, LabelerModel const& model,
                     std::string const& prefix);

// The names AddLabelerModel gives the model's objects (without prefix).
std::vector<std::string> LabelerObjectNames(LabelerModel const& model);

// A float vector packed as the object builders hand it out ("vector_float").
std::string PackedFloatVector(std::vector<float> const& values);

// The whole package image of the model's objects, 4-byte words.
std::vector<uint32_t> LabelerPackageImage(LabelerModel const& model, std::string const& prefix);

// The labeler's parameters as the engine serves a package image: the
// package manager's entries of image in params, and builder handing out its
// objects.  image and builder must outlive the use of params.
void PublishLabelerPackage(std::vector<uint32_t> const& image, Kado::PackageObjectBuilder& builder,
                           Kado::ParamSet& params);

// The gender map as a Velt array file: a big-endian int32 count, then the
// big-endian values.
std::string VeltIntFile(std::vector<int32_t> const& values);

// The output of Kado::RLabelBQ::compute for a block of four frames: per
// frame the leaves by rank and their scores, list_length of each.
struct RankBlock {
    explicit RankBlock(int list_length);
    RankBlock(RankBlock const&) = delete;
    RankBlock& operator=(RankBlock const&) = delete;

    std::vector<short> ranks;
    std::vector<float> scores;
    // Frame k's lists, as compute takes them.
    short* r[4];
    float* s[4];
};

}  // namespace kado_tools

#endif
