// The labeler-model generator: hierarchy, band codebooks, model objects and
// their package image.
#include "labeler_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>

#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "param_set_kado.h"
#include "vector_kadolx.h"

namespace kado_tools {

namespace {

double const kPi = 3.14159265358979323846;

// Rounds up to a multiple of four for non-negative n: 5 gives 8 / 4 * 4 = 8, while 4 gives 7 / 4 *
// 4 = 4 and stays as it is.
int32_t RoundUp4(int32_t n) { return (n + 3) / 4 * 4; }

// Uniform in [0, 1) and standard normal values from one seeded generator.
class Draw {
public:
    explicit Draw(uint64_t seed) : genM(seed) {}
    // The shift keeps the top 53 bits, as many as a double holds exactly, and the factor is 2^-53,
    // so the largest result is 1 - 2^-53 and never rounds up to 1.
    double uniform() { return double(genM() >> 11) * (1.0 / 9007199254740992.0); }
    // The Box-Muller transform with only its cosine half. Each value uses up at least two uniform
    // draws, so adding or reordering calls changes every later value from the same seed.
    double normal()
    {
        // A draw of exactly 0 would make the logarithm infinite, so it is drawn again.
        double u = uniform();
        while (u <= 0.0)
            u = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * uniform());
    }

private:
    std::mt19937_64 genM;
};

// Splits items (positions into points, each a vector of D values) into k
// groups of nearly equal size: each split sorts the items along the
// dimension of the widest spread and cuts them in proportion to the groups
// on either side.
void Bisect(std::vector<std::vector<double>> const& points, std::vector<int32_t> items, int32_t k,
            std::vector<std::vector<int32_t>>& groups)
{
    // A single item cannot be split further, so asking for more groups than items would yield
    // fewer than k. Callers keep k between 1 and the item count and then get exactly k non-empty
    // groups. The early return also keeps items[0] below from being read on an empty list.
    if (k <= 1 || items.size() <= 1) {
        groups.push_back(items);
        return;
    }
    size_t const dims = points[size_t(items[0])].size();
    size_t widest = 0;
    // Starting below zero lets dimension 0 win even when all points coincide and every spread is
    // 0.
    double spread = -1.0;
    for (size_t d = 0; d < dims; ++d) {
        double lo = std::numeric_limits<double>::max(), hi = -lo;
        for (int32_t i : items) {
            lo = std::min(lo, points[size_t(i)][d]);
            hi = std::max(hi, points[size_t(i)][d]);
        }
        if (hi - lo > spread) {
            spread = hi - lo;
            widest = d;
        }
    }
    // The stable sort leaves equal coordinates in their incoming order, so the same input always
    // gives the same groups.
    std::stable_sort(items.begin(), items.end(), [&](int32_t x, int32_t y) {
        return points[size_t(x)][widest] < points[size_t(y)][widest];
    });
    int32_t const left = k / 2;
    // The cut is proportional to the groups on each side. With 10 items and k = 3, left is 1 and
    // cut is 10 * 1 / 3 = 3. The other 7 items go to 2 groups, which are cut again at 7 / 2 = 3,
    // so the sizes are 3, 3 and 4.
    size_t cut = size_t(int64_t(items.size()) * left / k);
    cut = std::max<size_t>(cut, size_t(left));
    cut = std::min(cut, items.size() - size_t(k - left));
    // The left half is finished before the right, so groups are appended in sorted order and after
    // whatever the caller already had in the list. BuildLabelerModel counts on this when it
    // appends the clusters of one top group after another.
    Bisect(points, std::vector<int32_t>(items.begin(), items.begin() + long(cut)), left, groups);
    Bisect(points, std::vector<int32_t>(items.begin() + long(cut), items.end()), k - left, groups);
}

// Shares of total among groups of the given sizes, in proportion, each
// between 1 and its size.
std::vector<int32_t> Shares(std::vector<size_t> const& sizes, int32_t total)
{
    // Needs non-empty groups, as both the proportion and the ratio below divide by values that
    // come from the sizes. The first pass rounds down and clamps, and the two loops after it then
    // repair the sum.
    size_t all = 0;
    for (size_t s : sizes)
        all += s;
    std::vector<int32_t> share(sizes.size());
    int32_t sum = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        share[i] = std::max<int32_t>(1, int32_t(int64_t(total) * int64_t(sizes[i]) / int64_t(all)));
        share[i] = std::min<int32_t>(share[i], int32_t(sizes[i]));
        sum += share[i];
    }
    // Hands out what rounding down left over, one at a time, to the group with the most items per
    // share that still has room. For sizes 5 and 3 and a total of 4, the first pass gives 2 and 1.
    // The ratios are 2.5 and 3, so the second group gets the last one and the result is 2 and 2.
    while (sum < total) {
        size_t best = sizes.size();
        double room = 0.0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            double const r = double(sizes[i]) / share[i];
            if (int32_t(sizes[i]) > share[i] && r > room) {
                room = r;
                best = i;
            }
        }
        // Every group already has as many shares as items, so the sum stays below total.
        if (best == sizes.size()) break;
        ++share[best];
        ++sum;
    }
    // Raising small groups to 1 can overshoot the total. Sizes 1, 1 and 6 with a total of 4 start
    // as 1, 1 and 3, a sum of 5, and the largest share drops to 2.
    while (sum > total) {
        size_t best = 0;
        for (size_t i = 1; i < sizes.size(); ++i)
            if (share[i] > share[best]) best = i;
        // With all shares at 1 nothing more can be taken, which happens when total is smaller than
        // the number of groups.
        if (share[best] <= 1) break;
        --share[best];
        --sum;
    }
    return share;
}

// The mean of the means of the items.
std::vector<double> Centre(std::vector<LabelerGaussian> const& g, std::vector<int32_t> const& items)
{
    // The items must not be empty. Weights play no part here, unlike in NearestAtoms.
    std::vector<double> centre(g[size_t(items[0])].mean.size(), 0.0);
    for (int32_t i : items)
        for (size_t d = 0; d < centre.size(); ++d)
            centre[d] += g[size_t(i)].mean[d];
    for (double& v : centre)
        v /= double(items.size());
    return centre;
}

// The item whose mean lies closest to the items' centre.
int32_t Representative(std::vector<LabelerGaussian> const& g, std::vector<int32_t> const& items)
{
    // Returns an index into g, not a position in items. The strict comparison keeps the earlier
    // item on a tie.
    std::vector<double> const centre = Centre(g, items);
    int32_t best = items[0];
    double nearest = std::numeric_limits<double>::max();
    for (int32_t i : items) {
        double dist = 0.0;
        for (size_t d = 0; d < centre.size(); ++d) {
            double const e = g[size_t(i)].mean[d] - centre[d];
            dist += e * e;
        }
        if (dist < nearest) {
            nearest = dist;
            best = i;
        }
    }
    return best;
}

// The atom of every band nearest (Kullback-Leibler divergence of the
// Gaussian from the atom) to the moment-matched Gaussian of the items,
// each counted with its weight, into inx[0 .. bands - 1].
void NearestAtoms(std::vector<LabelerGaussian> const& g, std::vector<int32_t> const& items,
                  int32_t dim, int32_t bands, std::vector<std::vector<double>> const& atom_mean,
                  std::vector<std::vector<double>> const& atom_var, unsigned char* inx)
{
    // Gathers the weighted first and second moments of the items. The weights must sum to more
    // than zero, since both moments are divided by that total.
    std::vector<double> mean(size_t(dim), 0.0), square(size_t(dim), 0.0);
    double total = 0.0;
    for (int32_t i : items) {
        LabelerGaussian const& x = g[size_t(i)];
        total += x.weight;
        for (size_t d = 0; d < size_t(dim); ++d) {
            mean[d] += x.weight * x.mean[d];
            square[d] += x.weight * (x.var[d] + x.mean[d] * x.mean[d]);
        }
    }
    std::vector<double> var(static_cast<size_t>(dim));
    for (size_t d = 0; d < size_t(dim); ++d) {
        mean[d] /= total;
        // The variance covers the spread between the items as well as their own variances. Two
        // equally weighted items with means 0 and 2 and variances 1 have mean 1 and second moment
        // (1 + 5) / 2 = 3, so the variance is 2. The floor keeps rounding from producing zero or a
        // negative value.
        var[d] = std::max(square[d] / total - mean[d] * mean[d], 1e-6);
    }
    size_t const atoms = atom_mean[0].size();
    for (int32_t band = 0; band < bands; ++band) {
        int32_t first = 0, count = 0;
        BandDims(dim, bands, band, first, count);
        double nearest = std::numeric_limits<double>::max();
        for (size_t j = 0; j < atoms; ++j) {
            double dist = 0.0;
            for (int32_t d = first; d < first + count; ++d) {
                double const v = atom_var[size_t(d)][j],
                             e = mean[size_t(d)] - atom_mean[size_t(d)][j];
                // Twice the divergence without the terms that do not depend on the atom, which
                // leaves the nearest atom unchanged.
                dist += std::log(v) + (var[size_t(d)] + e * e) / v;
            }
            if (dist < nearest) {
                nearest = dist;
                // One byte is enough because BuildLabelerModel limits the atoms to 256. Equal
                // distances keep the lower index.
                inx[band] = (unsigned char)(j);
            }
        }
    }
}

// The codebook of one band (dimensions first .. first + count - 1) by
// k-means over the distinct band-restricted Gaussians, weighted by how
// often they occur: the distance of a Gaussian to an atom is their
// Kullback-Leibler divergence, an atom the moment-matched Gaussian of its
// members.  Fills the atoms' means and variances and every Gaussian's atom.
void FitDivergenceCodebook(std::vector<LabelerGaussian> const& g, int32_t first, int32_t count,
                           int32_t atoms, int32_t iterations, bool by_weight,
                           std::vector<std::vector<double>>& atom_mean,
                           std::vector<std::vector<double>>& atom_var, std::vector<int32_t>& assign)
{
    // Works in three stages: equal band slices are merged into n distinct Gaussians, the atoms are
    // seeded and refined on those, and the result is spread back over all of g. Merging makes the
    // cost of an iteration depend on n rather than on g.size().
    size_t const width = size_t(count);
    // The distinct Gaussians: means then variances, and their counts.
    std::unordered_map<std::string, int32_t> index;
    std::vector<double> mean(g.size() * width), var(g.size() * width);
    std::vector<double> weight(g.size(), 0.0);
    int32_t n = 0;
    std::vector<int32_t> unique_of(g.size());
    // The key is the raw bytes of the band's means followed by its variances, so two Gaussians
    // merge only when these doubles are identical bit for bit. The buffer is reused, as the map
    // stores its own copy.
    std::string key(2 * width * sizeof(double), '\0');
    for (size_t p = 0; p < g.size(); ++p) {
        for (size_t e = 0; e < width; ++e) {
            std::memcpy(&key[e * sizeof(double)], &g[p].mean[size_t(first) + e], sizeof(double));
            std::memcpy(&key[(width + e) * sizeof(double)], &g[p].var[size_t(first) + e],
                        sizeof(double));
        }
        // The insertion does nothing when the key is already there. Either way the returned entry
        // holds the number of the distinct Gaussian, and only a new one takes the number n.
        auto const found = index.emplace(key, n);
        if (found.second) {
            for (size_t e = 0; e < width; ++e) {
                mean[size_t(n) * width + e] = g[p].mean[size_t(first) + e];
                var[size_t(n) * width + e] = g[p].var[size_t(first) + e];
            }
            ++n;
        }
        unique_of[p] = found.first->second;
        // With by_weight the mixture weights are added up instead of the number of occurrences,
        // which pulls the atoms towards heavy Gaussians.
        weight[size_t(found.first->second)] += by_weight ? g[p].weight : 1.0;
    }
    std::vector<double> cmean(size_t(atoms) * width), cvar(size_t(atoms) * width);
    for (int32_t j = 0; j < atoms; ++j) {
        // With enough atoms, atom j starts as distinct Gaussian j and surplus atoms repeat the
        // last one. Otherwise the seeds are spread evenly: n = 10 and 4 atoms take Gaussians 0, 2,
        // 5 and 7.
        int32_t const u = n <= atoms ? std::min(j, n - 1) : int32_t(int64_t(j) * n / atoms);
        for (size_t e = 0; e < width; ++e) {
            cmean[size_t(j) * width + e] = mean[size_t(u) * width + e];
            cvar[size_t(j) * width + e] = var[size_t(u) * width + e];
        }
    }
    std::vector<int32_t> owner(size_t(n), 0);
    std::vector<double> log_cvar(cvar.size());
    // Weights, weighted means and second moments of the atoms' members.
    std::vector<double> sw(static_cast<size_t>(atoms)), sm(cmean.size()), ss(cmean.size());
    // Runs one more assignment than updates, so that the owners belong to the final atoms. Zero
    // iterations still assign every Gaussian to a seed.
    for (int32_t it = 0; it <= iterations; ++it) {
        // The logarithms are taken once per pass here instead of once for every pair of Gaussian
        // and atom below.
        for (size_t i = 0; i < cvar.size(); ++i)
            log_cvar[i] = std::log(cvar[i]);
        // KL(p || q) = 0.5 sum (ln vq - ln vp + (vp + (mp - mq)^2) / vq - 1);
        // the terms of p alone do not change the nearest atom.
        for (int32_t u = 0; u < n; ++u) {
            double nearest = std::numeric_limits<double>::max();
            for (int32_t j = 0; j < atoms; ++j) {
                double dist = 0.0;
                for (size_t e = 0; e < width; ++e) {
                    size_t const c = size_t(j) * width + e;
                    double const d = mean[size_t(u) * width + e] - cmean[c];
                    dist += log_cvar[c] + (var[size_t(u) * width + e] + d * d) / cvar[c];
                }
                if (dist < nearest) {
                    nearest = dist;
                    owner[size_t(u)] = j;
                }
            }
        }
        // When every distinct Gaussian has an atom of its own, one assignment is enough and the
        // atoms stay exact copies.
        if (it == iterations || n <= atoms) break;
        std::fill(sw.begin(), sw.end(), 0.0);
        std::fill(sm.begin(), sm.end(), 0.0);
        std::fill(ss.begin(), ss.end(), 0.0);
        for (int32_t u = 0; u < n; ++u) {
            size_t const j = size_t(owner[size_t(u)]);
            sw[j] += weight[size_t(u)];
            for (size_t e = 0; e < width; ++e) {
                double const m = mean[size_t(u) * width + e];
                sm[j * width + e] += weight[size_t(u)] * m;
                ss[j * width + e] += weight[size_t(u)] * (var[size_t(u) * width + e] + m * m);
            }
        }
        for (int32_t j = 0; j < atoms; ++j) {
            // An atom without members keeps its mean and variance, since there is no weight to
            // divide by. It can still win members in a later pass.
            if (sw[size_t(j)] <= 0.0) continue;
            for (size_t e = 0; e < width; ++e) {
                size_t const c = size_t(j) * width + e;
                double const m = sm[c] / sw[size_t(j)];
                cmean[c] = m;
                // cvar[c] on the right is still the previous variance. The floor is therefore
                // relative to the atom's own scale, and it keeps the variance positive for the
                // logarithm and the division in the next pass.
                cvar[c] = std::max(ss[c] / sw[size_t(j)] - m * m, 1e-6 * cvar[c]);
            }
        }
    }
    for (int32_t j = 0; j < atoms; ++j)
        for (size_t e = 0; e < width; ++e) {
            // The outer index is the dimension within the whole vector, so each band fills its own
            // rows of the shared tables.
            atom_mean[size_t(first) + e][size_t(j)] = cmean[size_t(j) * width + e];
            atom_var[size_t(first) + e][size_t(j)] = cvar[size_t(j) * width + e];
        }
    assign.resize(g.size());
    // Merged Gaussians get the atom of the distinct one that stands for them.
    for (size_t p = 0; p < g.size(); ++p)
        assign[p] = owner[size_t(unique_of[p])];
}

// The buffer is sized by the library's own measure first, and then the packing writes straight
// into it.
template <class T>
std::string Pack(KadoLx::vector<T> const& v)
{
    std::string bytes(size_t(Kado::size_memory_kado(v)), '\0');
    Kado::pack_memory_kado(v, &bytes[0]);
    return bytes;
}

// Pack takes the library's vector type, so the values are copied into one first.
template <class T>
std::string PackVector(std::vector<T> const& values)
{
    return Pack(KadoLx::vector<T>(values.data(), values.data() + values.size()));
}

}  // namespace

// Two layouts are accepted: bands of equal width 1 to 3, or one dimension in band 0 and two in
// every other band. D = 6 with B = 3 gives widths 2, 2, 2. D = 5 with B = 3 gives band 0 dimension
// 0, band 1 dimensions 1 and 2, and band 2 dimensions 3 and 4. When it returns false, first and
// count are left untouched.
bool BandDims(int32_t dim, int32_t bands, int32_t band, int32_t& first, int32_t& count)
{
    if (dim < 1 || bands < 1 || band < 0 || band >= bands) return false;
    int32_t const w = dim / bands, r = dim % bands;
    if (r == 0 && w >= 1 && w <= 3) {
        first = w * band;
        count = w;
        return true;
    }
    if (dim != 2 * bands - 1) return false;
    first = band == 0 ? 0 : 2 * band - 1;
    count = band == 0 ? 1 : 2;
    return true;
}

// Checks the recipe, sorts the Gaussians into a three-level hierarchy, fits one codebook per band
// and derives from it the score tables, index bytes, priors and configuration. Later steps rely on
// the level-3 order set early on, so the steps cannot be swapped freely. The rank table is checked
// only after the levels are filled, so a model may be used only when the result is true.
bool BuildLabelerModel(LabelerModelRecipe const& recipe, LabelerModel& model, std::string& error)
{
    model = LabelerModel();
    int32_t first = 0, count = 0;
    if (!BandDims(recipe.dim, recipe.bands, 0, first, count)) {
        error = "no band layout for D " + std::to_string(recipe.dim) + " and B " +
                std::to_string(recipe.bands);
        return false;
    }
    // Atom indices are stored in single bytes, which limits a band to 256 atoms.
    if (recipe.atoms < 1 || recipe.atoms > 256) {
        error = "atoms per band must lie in 1 .. 256";
        return false;
    }
    if (recipe.gaussians.empty()) {
        error = "no Gaussians";
        return false;
    }
    // The recipe may ask for more leaves than its Gaussians use, and the loop below raises the
    // count to the highest leaf plus one.
    int32_t leaves = std::max(recipe.num_leaves, 0);
    for (size_t i = 0; i < recipe.gaussians.size(); ++i) {
        LabelerGaussian const& g = recipe.gaussians[i];
        // The vector sizes are tested first, and the loop below stops as soon as ok is false, so
        // it does not index a short vector. Weights and variances must be positive because their
        // logarithms are taken later, and the class must fit the byte it is stored in.
        bool ok = g.mean.size() == size_t(recipe.dim) && g.var.size() == size_t(recipe.dim) &&
                  g.weight > 0.0 && std::isfinite(g.weight) && g.leaf >= 0 && g.leaf < 32768 &&
                  g.cls >= 0 && g.cls < 256 && g.gender >= 0 && g.gender <= 2;
        for (int32_t d = 0; ok && d < recipe.dim; ++d)
            ok = std::isfinite(g.mean[size_t(d)]) && g.var[size_t(d)] > 0.0 &&
                 std::isfinite(g.var[size_t(d)]);
        if (!ok) {
            error = "Gaussian " + std::to_string(i) + " is not usable";
            return false;
        }
        leaves = std::max(leaves, g.leaf + 1);
    }
    // Each Gaussian's leaf has already passed the 32768 limit, so only the recipe's num_leaves can
    // trigger this.
    if (leaves > 32768) {
        error = "more leaves than 16-bit ranks hold";
        return false;
    }
    // Compared with the final leaf count, so this check has to follow the loop over the Gaussians.
    if (!recipe.transitions.empty() && recipe.transitions.size() != size_t(leaves)) {
        error = "transitions must give one (p_self, p_next) per leaf";
        return false;
    }

    // Level 3: the Gaussians, repeated up to a multiple of four.
    std::vector<LabelerGaussian> g = recipe.gaussians;
    // The last Gaussian is repeated with its weight, leaf and class, so 10 Gaussians become 12.
    // The copies count like any others in the clusters and their summed weights.
    while (g.size() % 4 != 0)
        g.push_back(g.back());
    int32_t const n3 = int32_t(g.size());
    // Both counts are rounded up to a multiple of four and then capped by the level below, so n1
    // <= n2 <= n3 holds. Ten Gaussians with n2 = 5 and n1 = 20 give n3 = 12, n2 = 8 and n1 = 8.
    // Bisect and Shares need this order to deliver exactly the requested number of non-empty
    // groups.
    int32_t const n2 = std::min(RoundUp4(std::max(recipe.n2, 1)), n3);
    int32_t const n1 = std::min(RoundUp4(std::max(recipe.n1, 1)), n2);

    // The hierarchy: n1 groups of Gaussians, each split into its share of
    // the n2 level-2 clusters.
    std::vector<std::vector<double>> means;
    for (LabelerGaussian const& x : g)
        means.push_back(x.mean);
    std::vector<int32_t> all(static_cast<size_t>(n3));
    std::iota(all.begin(), all.end(), 0);
    std::vector<std::vector<int32_t>> top;
    Bisect(means, all, n1, top);
    std::vector<size_t> sizes;
    for (auto const& group : top)
        sizes.push_back(group.size());
    // Each share lies between 1 and its group's size, so the Bisect call below yields exactly that
    // many clusters. The shares sum to n2, because n2 lies between the number of groups and the
    // number of Gaussians.
    std::vector<int32_t> const shares = Shares(sizes, n2);
    std::vector<std::vector<int32_t>> clusters;
    for (size_t i = 0; i < top.size(); ++i) {
        size_t const before = clusters.size();
        Bisect(means, top[i], shares[i], clusters);
        // Clusters of one top group lie next to each other, so a count per group is enough to find
        // the children.
        model.l1_map.push_back(int32_t(clusters.size() - before));
    }
    std::vector<int32_t> order;
    for (auto const& cluster : clusters) {
        model.l2_map.push_back(int32_t(cluster.size()));
        // Joining the clusters end to end makes every cluster a consecutive run in level 3, which
        // the sizes in l2_map then describe completely.
        order.insert(order.end(), cluster.begin(), cluster.end());
    }
    // order names every Gaussian once: they move into level-3 order.
    std::vector<std::vector<double>>().swap(means);
    model.level3.reserve(order.size());
    for (int32_t i : order)
        model.level3.push_back(std::move(g[size_t(i)]));
    std::vector<LabelerGaussian>().swap(g);
    // Refers to model.level3 itself, so that vector must not be resized from here on.
    std::vector<LabelerGaussian> const& l3 = model.level3;
    int32_t const real_n1 = int32_t(model.l1_map.size());
    int32_t const real_n2 = int32_t(model.l2_map.size());

    int32_t const dim = recipe.dim, bands = recipe.bands, atoms = recipe.atoms;
    // Band parameters of every atom: means and variances per dimension,
    // indexed [d][atom].
    std::vector<std::vector<double>> atom_mean(static_cast<size_t>(dim),
                                               std::vector<double>(static_cast<size_t>(atoms)));
    std::vector<std::vector<double>> atom_var(static_cast<size_t>(dim),
                                              std::vector<double>(static_cast<size_t>(atoms), 1.0));
    model.l3_inx.assign(size_t(n3) * size_t(bands), 0);
    // With no more Gaussians than atoms each Gaussian gets an atom of its own, and no codebook
    // fitting is needed.
    model.exact = n3 <= atoms;
    for (int32_t band = 0; band < bands; ++band) {
        BandDims(dim, bands, band, first, count);
        if (model.exact) {
            for (int32_t j = 0; j < atoms; ++j) {
                // Surplus atoms repeat the last Gaussian: with n3 = 4 and 16 atoms, atoms 4 to 15
                // are copies of Gaussian 3.
                LabelerGaussian const& x = l3[size_t(std::min(j, n3 - 1))];
                for (int32_t d = first; d < first + count; ++d) {
                    atom_mean[size_t(d)][size_t(j)] = x.mean[size_t(d)];
                    atom_var[size_t(d)][size_t(j)] = x.var[size_t(d)];
                }
            }
            for (int32_t p = 0; p < n3; ++p)
                model.l3_inx[size_t(p) * size_t(bands) + size_t(band)] = (unsigned char)(p);
            continue;
        }
        if (recipe.codebook_fit != LabelerModelRecipe::CodebookFit::kMeanLogVariance) {
            std::vector<int32_t> assign;
            FitDivergenceCodebook(
                l3, first, count, atoms, recipe.codebook_iterations,
                recipe.codebook_fit == LabelerModelRecipe::CodebookFit::kKullbackLeiblerByWeight,
                atom_mean, atom_var, assign);
            for (int32_t p = 0; p < n3; ++p)
                model.l3_inx[size_t(p) * size_t(bands) + size_t(band)] =
                    (unsigned char)(assign[size_t(p)]);
            continue;
        }
        // k-means over (mean, ln var) of the band's dimensions.
        size_t const width = size_t(2 * count);
        // Even coordinates are means and odd ones log variances: e = 3 is the log variance of the
        // band's second dimension.
        auto point = [&](int32_t p, size_t e) {
            LabelerGaussian const& x = l3[size_t(p)];
            size_t const d = size_t(first) + e / 2;
            return e % 2 == 0 ? x.mean[d] : std::log(x.var[d]);
        };
        std::vector<double> centroid(size_t(atoms) * width);
        for (int32_t j = 0; j < atoms; ++j) {
            // Evenly spaced seeds. This branch has more Gaussians than atoms, so no Gaussian is
            // taken twice: n3 = 1000 with 256 atoms starts at 0, 3 and 7.
            int32_t const p = int32_t(int64_t(j) * n3 / atoms);
            for (size_t e = 0; e < width; ++e)
                centroid[size_t(j) * width + e] = point(p, e);
        }
        std::vector<int32_t> assign(size_t(n3), 0);
        for (int32_t it = 0; it <= recipe.codebook_iterations; ++it) {
            for (int32_t p = 0; p < n3; ++p) {
                double nearest = std::numeric_limits<double>::max();
                for (int32_t j = 0; j < atoms; ++j) {
                    double dist = 0.0;
                    for (size_t e = 0; e < width; ++e) {
                        double const v = point(p, e) - centroid[size_t(j) * width + e];
                        dist += v * v;
                    }
                    if (dist < nearest) {
                        nearest = dist;
                        assign[size_t(p)] = j;
                    }
                }
            }
            // Leaving before the update keeps the assignment in step with the final centroids, as
            // in FitDivergenceCodebook.
            if (it == recipe.codebook_iterations) break;
            std::vector<double> sum(centroid.size(), 0.0);
            std::vector<int32_t> members(size_t(atoms), 0);
            for (int32_t p = 0; p < n3; ++p) {
                ++members[size_t(assign[size_t(p)])];
                for (size_t e = 0; e < width; ++e)
                    sum[size_t(assign[size_t(p)]) * width + e] += point(p, e);
            }
            // A centroid without members stays where it was, which also avoids a division by zero.
            for (int32_t j = 0; j < atoms; ++j)
                if (members[size_t(j)] > 0)
                    for (size_t e = 0; e < width; ++e)
                        centroid[size_t(j) * width + e] =
                            sum[size_t(j) * width + e] / members[size_t(j)];
        }
        for (int32_t j = 0; j < atoms; ++j)
            for (int32_t d = first; d < first + count; ++d) {
                size_t const e = size_t(2 * (d - first));
                atom_mean[size_t(d)][size_t(j)] = centroid[size_t(j) * width + e];
                // Averaging logarithms makes this the geometric mean of the members' variances: 1
                // and 4 give 2. The result is positive without a floor.
                atom_var[size_t(d)][size_t(j)] = std::exp(centroid[size_t(j) * width + e + 1]);
            }
        for (int32_t p = 0; p < n3; ++p)
            model.l3_inx[size_t(p) * size_t(bands) + size_t(band)] =
                (unsigned char)(assign[size_t(p)]);
    }

    // With these tables, a plus the sum of b * x * (x + c) over a band's dimensions equals twice
    // the log density of x under the atom. For mean 2 and variance 4, b is -0.25 and c is -4. At x
    // = 3 the product is 0.75, and together with -mu * mu / var = -1 it gives -0.25, which is -(3
    // - 2)^2 / 4. Table a is laid out by band and then atom, b and c by dimension and then atom.
    model.a.assign(size_t(bands) * size_t(atoms), 0.0f);
    model.b.assign(size_t(dim) * size_t(atoms), 0.0f);
    model.c.assign(size_t(dim) * size_t(atoms), 0.0f);
    for (int32_t band = 0; band < bands; ++band) {
        BandDims(dim, bands, band, first, count);
        for (int32_t j = 0; j < atoms; ++j) {
            double constant = 0.0;
            for (int32_t d = first; d < first + count; ++d) {
                double const mu = atom_mean[size_t(d)][size_t(j)];
                double const var = atom_var[size_t(d)][size_t(j)];
                constant -= mu * mu / var + std::log(2.0 * kPi * var);
                model.b[size_t(d) * size_t(atoms) + size_t(j)] = float(-1.0 / var);
                model.c[size_t(d) * size_t(atoms) + size_t(j)] = float(-2.0 * mu);
            }
            model.a[size_t(band) * size_t(atoms) + size_t(j)] = float(constant);
        }
    }

    for (LabelerGaussian const& x : l3) {
        // Doubled to match the scale of the a, b and c tables, which hold twice the log density.
        model.l3_pr.push_back(float(2.0 * std::log(x.weight)));
        model.l3_map.push_back(x.leaf);
        model.prot2class.push_back((unsigned char)(x.cls));
        model.gender.push_back(x.gender);
    }

    // Levels 2 and 1: the index bytes of the representative child or of the
    // cluster's moment-matched Gaussian, the prior of the children's summed
    // weight.
    auto prototype = [&](std::vector<int32_t> const& items, std::vector<unsigned char>& inx,
                         std::vector<float>& pr) {
        double weight = 0.0;
        for (int32_t i : items)
            weight += l3[size_t(i)].weight;
        // Weights are added before the logarithm is taken: children of 0.3 and 0.2 give 2 ln 0.5,
        // about -1.386.
        pr.push_back(float(2.0 * std::log(weight)));
        if (recipe.upper_levels == LabelerModelRecipe::UpperLevels::kMomentMatched) {
            // The new row is made before its address is taken, since growing the vector can move
            // its storage.
            inx.resize(inx.size() + size_t(bands));
            NearestAtoms(l3, items, dim, bands, atom_mean, atom_var,
                         &inx[inx.size() - size_t(bands)]);
            return;
        }
        // Copies the representative's level-3 row. The target is the level-1 or level-2 vector, so
        // the insertion cannot disturb the source range.
        int32_t const rep = Representative(l3, items);
        inx.insert(inx.end(), model.l3_inx.begin() + long(rep) * bands,
                   model.l3_inx.begin() + long(rep + 1) * bands);
    };
    std::vector<std::vector<int32_t>> level2_items;
    int32_t next = 0;
    for (int32_t size : model.l2_map) {
        std::vector<int32_t> items(static_cast<size_t>(size));
        // Clusters are consecutive runs in level 3, so sizes 3 and 2 stand for items 0 to 2 and 3
        // to 4.
        std::iota(items.begin(), items.end(), next);
        next += size;
        prototype(items, model.l2_inx, model.l2_pr);
        level2_items.push_back(items);
    }
    // Runs on across all level-1 groups and is not reset for each one, as l1_map holds only counts
    // of children.
    int32_t cluster = 0;
    for (int32_t children : model.l1_map) {
        std::vector<int32_t> items;
        for (int32_t k = 0; k < children; ++k, ++cluster)
            items.insert(items.end(), level2_items[size_t(cluster)].begin(),
                         level2_items[size_t(cluster)].end());
        // Level 1 is computed from all level-3 Gaussians beneath it, not from the level-2
        // prototypes, so the level-2 approximation does not carry over.
        prototype(items, model.l1_inx, model.l1_pr);
    }

    // Entries not assigned below stay 0.
    model.cnfg.assign(25, 0);
    int32_t* cnfg = model.cnfg.data();
    cnfg[0] = cnfg[6] = cnfg[9] = real_n1;
    cnfg[2] = cnfg[7] = cnfg[10] = real_n2;
    cnfg[4] = cnfg[8] = cnfg[11] = n3;
    cnfg[1] = cnfg[3] = cnfg[5] = bands;
    cnfg[12] = cnfg[13] = leaves;
    cnfg[14] = recipe.rank_cutoff;
    cnfg[18] = bands;
    cnfg[19] = dim;
    cnfg[20] = atoms;
    // A cutoff that is not positive in the recipe falls back to a quarter of the level-2 clusters,
    // but at least 4: 64 clusters give 16, and 8 give 4. The level-2 cutoff does the same with an
    // eighth of the Gaussians.
    cnfg[21] = recipe.level1_cutoff > 0 ? recipe.level1_cutoff : std::max(4, real_n2 / 4);
    cnfg[23] = recipe.level2_cutoff > 0 ? recipe.level2_cutoff : std::max(4, n3 / 8);

    if (!recipe.rank_prob.empty()) {
        // The recipe's own table, as the observation model checks it.
        bool ok = recipe.rank_prob.size() == size_t(leaves) + 1 && recipe.rank_prob[0] == 0.0f;
        for (size_t r = 1; ok && r < recipe.rank_prob.size(); ++r)
            ok = recipe.rank_prob[r] > 0.0f && std::isfinite(recipe.rank_prob[r]);
        if (!ok) {
            error = "the rank probabilities must be 0.0 and then one positive value per leaf";
            return false;
        }
        model.rank_prob = recipe.rank_prob;
    } else {
        // Rank probabilities 1/r, normalised.
        double harmonic = 0.0;
        for (int32_t r = 1; r <= leaves; ++r)
            harmonic += 1.0 / r;
        model.rank_prob.push_back(0.0f);
        for (int32_t r = 1; r <= leaves; ++r)
            model.rank_prob.push_back(float(1.0 / r / harmonic));
    }

    // Both tables get one entry per leaf, and cpmapp numbers its entries from 1. Without
    // transitions both stay empty, and ModelObjects then omits the two objects.
    if (!recipe.transitions.empty()) {
        for (int32_t leaf = 0; leaf < leaves; ++leaf) {
            auto const& t = recipe.transitions[size_t(leaf)];
            model.transition_model.push_back({float(t.first), float(t.second)});
            model.cpmapp.push_back(leaf + 1);
        }
    }
    error.clear();
    return true;
}

// Deals Gaussians out to the leaves in turn, so 10 Gaussians on 4 leaves give leaves 0 and 1 three
// each and the others two. The weight is drawn first and then mean and variance for each
// dimension; changing that order changes the output for a given seed.
std::vector<LabelerGaussian> DrawGaussians(uint64_t seed, int32_t count, int32_t leaves,
                                           int32_t dim)
{
    Draw draw(seed);
    std::vector<LabelerGaussian> out(size_t(std::max(count, 0)));
    std::vector<double> leaf_weight(size_t(std::max(leaves, 1)), 0.0);
    for (int32_t i = 0; i < count; ++i) {
        LabelerGaussian& g = out[size_t(i)];
        g.leaf = i % std::max(leaves, 1);
        g.weight = 0.2 + draw.uniform();
        leaf_weight[size_t(g.leaf)] += g.weight;
        for (int32_t d = 0; d < dim; ++d) {
            g.mean.push_back(-3.0 + 6.0 * draw.uniform());
            g.var.push_back(0.3 + 1.2 * draw.uniform());
        }
        g.cls = g.leaf == 0 ? 0 : 1;
        g.gender = i % 3;
    }
    // Makes the weights of each leaf sum to 1, which is possible only once all of them have been
    // drawn.
    for (LabelerGaussian& g : out)
        g.weight /= leaf_weight[size_t(g.leaf)];
    return out;
}

// Draws each frame from the whole mixture and appends its values, so the result holds frames times
// the dimension in floats.
std::vector<float> DrawFrames(std::vector<LabelerGaussian> const& gaussians, uint64_t seed,
                              int32_t frames)
{
    Draw draw(seed);
    std::vector<float> out;
    if (gaussians.empty()) return out;
    double total = 0.0;
    for (LabelerGaussian const& g : gaussians)
        total += g.weight;
    for (int32_t f = 0; f < frames; ++f) {
        // Walks through the weights until the remainder falls inside one. With weights 0.5, 0.5
        // and 1, a pick of 1.2 leaves 0.7, then 0.2, and selects the third. The bound on i gives
        // the last Gaussian whatever remains after rounding.
        double pick = draw.uniform() * total;
        size_t i = 0;
        while (i + 1 < gaussians.size() && pick >= gaussians[i].weight) {
            pick -= gaussians[i].weight;
            ++i;
        }
        LabelerGaussian const& g = gaussians[i];
        for (size_t d = 0; d < g.mean.size(); ++d)
            out.push_back(float(g.mean[d] + std::sqrt(g.var[d]) * draw.normal()));
    }
    return out;
}

// Appends to gaussians without clearing it, and on an error the Gaussians of earlier lines remain
// there. Only the shape of a line is checked here; BuildLabelerModel checks the value ranges.
bool ReadGaussians(std::istream& in, std::vector<LabelerGaussian>& gaussians, std::string& error)
{
    std::string line;
    int number = 0;
    size_t dim = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in an error message matches the
        // text.
        ++number;
        size_t const start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        std::istringstream fields(line);
        LabelerGaussian g;
        std::vector<double> values;
        double v = 0.0;
        if (!(fields >> g.leaf >> g.weight >> g.cls >> g.gender)) {
            error = "line " + std::to_string(number) + ": leaf, weight, class and gender expected";
            return false;
        }
        while (fields >> v)
            values.push_back(v);
        // Reading stops at the end of the line or at text that is not a number, and only the first
        // case sets eof. The first data line fixes D, and later lines must have the same number of
        // values.
        if (!fields.eof() || values.empty() || values.size() % 2 != 0 ||
            (dim != 0 && values.size() != 2 * dim)) {
            error = "line " + std::to_string(number) + ": D means and D variances expected";
            return false;
        }
        dim = values.size() / 2;
        // The first half holds the means and the second the variances, so six values mean D = 3.
        g.mean.assign(values.begin(), values.begin() + long(dim));
        g.var.assign(values.begin() + long(dim), values.end());
        gaussians.push_back(g);
    }
    return true;
}

namespace {

struct Object {
    // Points to a string literal, so it stays valid after the object itself is gone.
    char const* name;
    std::string bytes;
};

// The one place that sets the names and order of the objects. LabelerObjectNames and
// AddLabelerModel both go through it, so the listed names match the packaged ones.
std::vector<Object> ModelObjects(LabelerModel const& model)
{
    std::vector<Object> objects = {
        {"cnfg", PackVector(model.cnfg)},
        {"a", PackVector(model.a)},
        {"b", PackVector(model.b)},
        {"c", PackVector(model.c)},
        {"l1.inx", PackVector(model.l1_inx)},
        {"l2.inx", PackVector(model.l2_inx)},
        {"l3.inx", PackVector(model.l3_inx)},
        {"l1.pr", PackVector(model.l1_pr)},
        {"l2.pr", PackVector(model.l2_pr)},
        {"l3.pr", PackVector(model.l3_pr)},
        {"l1.map", PackVector(model.l1_map)},
        {"l2.map", PackVector(model.l2_map)},
        {"l3.map", PackVector(model.l3_map)},
        {"prot2class", PackVector(model.prot2class)},
        {"rank_prob_file", PackVector(model.rank_prob)},
    };
    if (!model.transition_model.empty()) {
        // These values are packed as a vector of vectors, so each inner pair is converted to the
        // library's type first.
        KadoLx::vector<KadoLx::vector<float>> outer;
        for (auto const& inner : model.transition_model)
            outer.push_back(KadoLx::vector<float>(inner.data(), inner.data() + inner.size()));
        objects.push_back({"transition_model", Pack(outer)});
        objects.push_back({"cpmapp", PackVector(model.cpmapp)});
    }
    return objects;
}

}  // namespace

std::vector<std::string> LabelerObjectNames(LabelerModel const& model)
{
    // Packs the whole model just to read the names, so the cost grows with the model. The names
    // carry no prefix.
    std::vector<std::string> names;
    for (Object const& object : ModelObjects(model))
        names.push_back(object.name);
    return names;
}

std::string PackedFloatVector(std::vector<float> const& values) { return PackVector(values); }

void AddLabelerModel(Kado::PackageBuilder& package, LabelerModel const& model,
                     std::string const& prefix)
{
    for (Object const& object : ModelObjects(model)) {
        // A prefix of "x" turns "cnfg" into "x.cnfg", and an empty prefix adds no dot.
        std::string const name = prefix.empty() ? object.name : prefix + "." + object.name;
        package.copyComponent("LIST", object.bytes.data(), int(object.bytes.size()), name.c_str());
    }
}

std::vector<uint32_t> LabelerPackageImage(LabelerModel const& model, std::string const& prefix)
{
    Kado::PackageBuilder package;
    AddLabelerModel(package, model, prefix);
    // The image is held in 32-bit words while the package counts bytes, so package.size() has to
    // be a multiple of four for the words to cover the whole dump.
    std::vector<uint32_t> image(size_t(package.size()) / 4);
    package.dump(image.data(), package.size());
    return image;
}

void PublishLabelerPackage(std::vector<uint32_t> const& image, Kado::PackageObjectBuilder& builder,
                           Kado::ParamSet& params)
{
    // The manager is given the size in bytes, hence the factor of four.
    Kado::PackageMngr manager(image.data(), image.size() * 4);
    manager.extractParam(params, "");
    // The builder is registered by address under both keys, so it must outlive any use of these
    // entries. The cast to the interface comes first because a void pointer carries no type, and
    // the base class may lie at a different address than the builder object.
    for (char const* key : {"package.object_builder", "*.package.object_builder"})
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
}

// Writes the number of values and then the values, each as four bytes with the highest first. The
// values 1 and -2 become 00 00 00 02, 00 00 00 01, FF FF FF FE.
std::string VeltIntFile(std::vector<int32_t> const& values)
{
    std::string bytes;
    auto put = [&bytes](int32_t v) {
        // The conversion to unsigned gives negative values a defined bit pattern for the shifts.
        uint32_t const u = uint32_t(v);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(char((u >> shift) & 0xFF));
    };
    put(int32_t(values.size()));
    for (int32_t v : values)
        put(v);
    return bytes;
}

// Four lists share one block of ranks and one of scores, with r[k] and s[k] pointing at the start
// of list k. For a length of 10, list 2 starts at element 20. The pointers lead into this object's
// own vectors, so those must not be resized afterwards.
RankBlock::RankBlock(int list_length)
    : ranks(size_t(4 * list_length)), scores(size_t(4 * list_length))
{
    for (int k = 0; k < 4; ++k) {
        r[k] = ranks.data() + k * list_length;
        s[k] = scores.data() + k * list_length;
    }
}

}  // namespace kado_tools
