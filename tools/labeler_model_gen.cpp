// labeler_model_gen: makes a rank-labeler model from diagonal Gaussians and
// writes its objects as a package image, with the gender map beside it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "labeler_model.h"

namespace {

// Turns a command line into a LabelerModelRecipe, has the library build the model from it, and
// stores the result on disk. Options are parsed completely first, because the feature dimension
// and the transition table depend on the Gaussians, which are drawn or read afterwards. Library
// failures come back as false with a text in error, while argument errors travel as exceptions to
// one handler; both end in exit status 1.
char const kUsage[] =
    "usage: labeler_model_gen [options] (--gaussians FILE | --draw SEED COUNT LEAVES DIM)\n"
    "                         --bands B --out PACKAGE\n"
    "\n"
    "Makes the objects of a rank-labeler model (\"cnfg\", \"a\", \"b\", \"c\", the index,\n"
    "prior and map objects, \"prot2class\", \"rank_prob_file\") and writes them as a\n"
    "package image to PACKAGE.\n"
    "\n"
    "  --gaussians FILE   one Gaussian a line: LEAF WEIGHT CLASS GENDER, then D means\n"
    "                     and D variances; '#' starts a comment line\n"
    "  --draw SEED COUNT LEAVES DIM\n"
    "                     COUNT Gaussians of DIM dimensions over LEAVES leaves,\n"
    "                     drawn from SEED\n"
    "  --bands B          bands of the feature dimensions\n"
    "  --atoms A          atoms per band, 1 .. 256 (default 256); with at most A\n"
    "                     Gaussians the model is exact\n"
    "  --n1 N, --n2 N     prototypes of levels 1 and 2 (default 8 and 40)\n"
    "  --leaves N         number of leaves (default: largest leaf id + 1)\n"
    "  --rank-cutoff N, --level1-cutoff N, --level2-cutoff N\n"
    "                     defaults written into \"cnfg\"\n"
    "  --self P           also \"transition_model\" and \"cpmapp\": one distribution\n"
    "                     (P, 1 - P) per leaf\n"
    "  --prefix NAME      object names under NAME and a dot\n"
    "  --bqmapg FILE      writes the gender map (a Velt int array file)\n"
    "  --out PACKAGE      the package image\n";

// Returns the exit status, so that main can report and leave in one statement.
int Fail(std::string const& text)
{
    std::cerr << "labeler_model_gen: " << text << "\n";
    return 1;
}

// A failed open needs no test of its own: it puts the stream in a failed state, write then does
// nothing, and the result is false. An existing file is replaced.
bool WriteFile(std::string const& path, void const* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<char const*>(data), std::streamsize(size));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv)
{
    kado_tools::LabelerModelRecipe recipe;
    std::string gaussians, out, bqmapg, prefix;
    bool drawn = false;
    uint64_t seed = 0;
    int32_t count = 0, leaves = 0, dim = 0;
    // Negative stands for "not given", since 0 is an accepted probability.
    double self = -1.0;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string const arg = argv[i];
            // Looks ahead without moving i, so each branch must step over what it used. With
            // --draw at i = 1 the values are argv[2] to argv[5]; i += 4 gives 5 and the loop's own
            // increment reaches the next option at 6.
            auto value = [&](int ahead) -> std::string {
                if (i + ahead >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[i + ahead];
            };
            auto integer = [&](int ahead) { return int32_t(std::stol(value(ahead))); };
            if (arg == "--gaussians") {
                // The comma operator finishes the read before i moves; the other single-value
                // options rely on the same order.
                gaussians = value(1), ++i;
            } else if (arg == "--draw") {
                seed = std::stoull(value(1));
                count = integer(2), leaves = integer(3), dim = integer(4);
                drawn = true;
                i += 4;
            } else if (arg == "--bands") {
                recipe.bands = integer(1), ++i;
            } else if (arg == "--atoms") {
                recipe.atoms = integer(1), ++i;
            } else if (arg == "--n1") {
                recipe.n1 = integer(1), ++i;
            } else if (arg == "--n2") {
                recipe.n2 = integer(1), ++i;
            } else if (arg == "--leaves") {
                recipe.num_leaves = integer(1), ++i;
            } else if (arg == "--rank-cutoff") {
                recipe.rank_cutoff = integer(1), ++i;
            } else if (arg == "--level1-cutoff") {
                recipe.level1_cutoff = integer(1), ++i;
            } else if (arg == "--level2-cutoff") {
                recipe.level2_cutoff = integer(1), ++i;
            } else if (arg == "--self") {
                self = std::stod(value(1)), ++i;
            } else if (arg == "--prefix") {
                prefix = value(1), ++i;
            } else if (arg == "--bqmapg") {
                bqmapg = value(1), ++i;
            } else if (arg == "--out") {
                out = value(1), ++i;
            } else if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else {
                std::cerr << kUsage;
                return Fail("unknown option " + arg);
            }
        }
    } catch (std::exception const& e) {
        // Catches the missing-value exception from above as well as those std::stol, std::stoull
        // and std::stod throw for text that is no number or is out of range.
        std::cerr << kUsage;
        return Fail(std::string("bad arguments: ") + e.what());
    }
    // The comparison holds when both sources are named (true == true) or neither is (false ==
    // false), so exactly one must be chosen. Leaving out --bands fails here too, as its default is
    // 0.
    if (out.empty() || recipe.bands < 1 || drawn == !gaussians.empty()) {
        std::cerr << kUsage;
        return 1;
    }
    std::string error;
    if (drawn) {
        if (count < 1 || leaves < 1 || dim < 1) return Fail("--draw needs positive sizes");
        recipe.gaussians = kado_tools::DrawGaussians(seed, count, leaves, dim);
    } else {
        std::ifstream in(gaussians);
        if (!in) return Fail("cannot read " + gaussians);
        if (!kado_tools::ReadGaussians(in, recipe.gaussians, error)) return Fail(error);
    }
    if (recipe.gaussians.empty()) return Fail("no Gaussians");
    // Neither source sets the dimension in the recipe, so it comes from the first Gaussian; the
    // emptiness test above must stay ahead of this access.
    recipe.dim = int32_t(recipe.gaussians[0].mean.size());
    if (self >= 0.0) {
        // Excluding 1 keeps the second probability, 1 - P, above zero.
        if (self >= 1.0) return Fail("--self must lie in [0, 1)");
        int32_t n = recipe.num_leaves;
        // The table needs a pair for each leaf, including ids without a Gaussian. Ids 0, 1 and 4
        // give n = 5, while --leaves 8 keeps it at 8.
        for (auto const& g : recipe.gaussians)
            n = std::max(n, g.leaf + 1);
        recipe.transitions.assign(size_t(n), {self, 1.0 - self});
    }
    kado_tools::LabelerModel model;
    if (!kado_tools::BuildLabelerModel(recipe, model, error)) return Fail(error);
    std::vector<uint32_t> const image = kado_tools::LabelerPackageImage(model, prefix);
    // The image is counted in 32-bit words, the file in bytes.
    if (!WriteFile(out, image.data(), image.size() * 4)) return Fail("cannot write " + out);
    if (!bqmapg.empty()) {
        // Taken from the built model, not the recipe, because building reorders and may repeat
        // Gaussians and the map must follow the level-3 order. The package is already on disk if
        // this write fails.
        std::string const bytes = kado_tools::VeltIntFile(model.gender);
        if (!WriteFile(bqmapg, bytes.data(), bytes.size())) return Fail("cannot write " + bqmapg);
    }
    // These are the built sizes, which can differ from the requested ones because prototype counts
    // are made multiples of four.
    std::printf("N1 %d N2 %d N3 %d leaves %d D %d B %d A %d %s\n", model.n1(), model.n2(),
                model.n3(), model.num_leaves(), model.dim(), model.bands(), model.atoms(),
                model.exact ? "exact" : "quantised");
    return 0;
}
