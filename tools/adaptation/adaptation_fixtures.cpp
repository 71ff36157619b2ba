// Fixtures of the adaptation code: model and statistics objects, frames.
#include "adaptation_fixtures.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "binary_io_kado.h"
#include "file_header_kado.h"

namespace kado_tools {

namespace {

// Turns recipes of Gaussians and statistics into bytes along two paths: BlobBytes appends raw
// memory for packed blobs, FileBytes passes each value through the library's writers after a typed
// header. Both forms of a model start from Flatten, so they share one class map and one set of
// coefficient rows. FrameGenerator draws frames from a recipe, advancing an engine and a spare
// normal value it keeps between calls, so the order of calls decides which frames come out.
double const kTwoPi = 6.283185307179586476925286766559;

// Machine-order bytes of a blob.
class BlobBytes {
public:
    BlobBytes& i32(int32_t v) { return raw(&v, 4); }
    BlobBytes& f32(float v) { return raw(&v, 4); }
    BlobBytes& floats(std::vector<float> const& v)
    {
        // Writes no count: callers put the sizes in front, one for a vector and two for a matrix.
        for (float x : v)
            f32(x);
        return *this;
    }
    std::string const& str() const { return bytesM; }

private:
    BlobBytes& raw(void const* p, size_t n)
    {
        bytesM.append(static_cast<char const*>(p), n);
        return *this;
    }
    std::string bytesM;
};

// An object file's body in the machine's order, after its header.
class FileBytes {
public:
    explicit FileBytes(std::string const& type)
    {
        // The same IsLittleEndian() goes to the header and to each value after it, so these calls
        // must change together.
        if (!Kado::write_header(osM, type, 1, Kado::IsLittleEndian(), nullptr, nullptr))
            throw std::runtime_error("cannot write the header of " + type);
    }
    FileBytes& i32(int32_t v)
    {
        Kado::WriteIntG(osM, v, true, Kado::IsLittleEndian());
        return *this;
    }
    FileBytes& f32(float v)
    {
        Kado::WriteFloatG(osM, v, true, Kado::IsLittleEndian());
        return *this;
    }
    // Columns first, then rows.
    FileBytes& matrix(std::vector<std::vector<float>> const& rows, size_t columns)
    {
        // Each row must hold `columns` values; the sizes are written as given, without a
        // comparison.
        i32(int32_t(columns)).i32(int32_t(rows.size()));
        for (auto const& row : rows)
            for (float v : row)
                f32(v);
        return *this;
    }
    std::string str() const { return osM.str(); }

private:
    std::ostringstream osM;
};

// Class c owns rows map[c] up to, not including, map[c + 1], so map has one entry more than there
// are classes. Classes of 4, 2 and 16 Gaussians give {0, 4, 6, 22}.
struct FlatModel {
    std::vector<int32_t> map;
    std::vector<std::vector<float>> rows;
};

FlatModel Flatten(ExpModelRecipe const& recipe)
{
    FlatModel flat;
    flat.map.push_back(0);
    for (auto const& cls : recipe.classes) {
        if (cls.empty()) throw std::invalid_argument("a class without Gaussians");
        for (ExpGaussian const& g : cls) {
            // Both writers state 2 * dim + 1 columns without looking at the rows, so a Gaussian of
            // another size must stop here.
            if (int(g.mean.size()) != recipe.dim || int(g.var.size()) != recipe.dim)
                throw std::invalid_argument("a Gaussian of another dimension");
            flat.rows.push_back(ExpCoefficients(g));
        }
        flat.map.push_back(int32_t(flat.rows.size()));
    }
    return flat;
}

}  // namespace

// Expands the square in the log density, so the terms without x gather in the constant. Weight and
// variances must be above zero. With weight 1, mean 2 and variance 1 the row is about [-2.919, 2,
// -0.5]; x = 2 gives -2.919 + 4 - 2 = -0.919, the log density at the mean.
std::vector<float> ExpCoefficients(ExpGaussian const& g)
{
    size_t const dim = g.mean.size();
    std::vector<float> row(2 * dim + 1);
    double constant = std::log(g.weight);
    for (size_t d = 0; d < dim; ++d) {
        constant -= 0.5 * (std::log(kTwoPi * g.var[d]) + g.mean[d] * g.mean[d] / g.var[d]);
        row[1 + d] = float(g.mean[d] / g.var[d]);
        row[1 + dim + d] = float(-1.0 / (2.0 * g.var[d]));
    }
    row[0] = float(constant);
    return row;
}

// Works from the squared difference, not from the row of ExpCoefficients, so it can expose an
// error in that expansion or in its rounding to float.
double ExpLogLikelihood(ExpGaussian const& g, float const* x)
{
    double sum = std::log(g.weight);
    for (size_t d = 0; d < g.mean.size(); ++d) {
        double const diff = double(x[d]) - g.mean[d];
        sum -= 0.5 * (std::log(kTwoPi * g.var[d]) + diff * diff / g.var[d]);
    }
    return sum;
}

std::string PackedExpModel(std::vector<int32_t> const& map, int32_t rows, int32_t columns,
                           std::vector<float> const& values)
{
    BlobBytes b;
    b.i32(int32_t(map.size()));
    for (int32_t v : map)
        b.i32(v);
    b.i32(rows).i32(columns).floats(values);
    return b.str();
}

std::string ExpModelBlob(ExpModelRecipe const& recipe)
{
    FlatModel const flat = Flatten(recipe);
    std::vector<float> values;
    for (auto const& row : flat.rows)
        values.insert(values.end(), row.begin(), row.end());
    return PackedExpModel(flat.map, int32_t(flat.rows.size()), 2 * recipe.dim + 1, values);
}

std::string ExpModelObjectFile(ExpModelRecipe const& recipe)
{
    FlatModel const flat = Flatten(recipe);
    FileBytes f("ExpModel");
    f.i32(int32_t(flat.map.size()));
    for (int32_t v : flat.map)
        f.i32(v);
    f.matrix(flat.rows, size_t(2 * recipe.dim + 1));
    return f.str();
}

std::vector<float> PackUpperTriangle(int n, float const* full)
{
    std::vector<float> packed;
    // Row i gives its n - i values from the diagonal on: for n = 3 the indices 0, 1, 2, 4, 5, 8.
    for (int i = 0; i < n; ++i)
        packed.insert(packed.end(), full + size_t(i) * n + i, full + size_t(i + 1) * n);
    return packed;
}

std::string FmllrStatsBlob(FmllrStatsRecipe const& recipe)
{
    BlobBytes b;
    b.f32(recipe.count);
    for (auto const* part : {&recipe.k, &recipe.g}) {
        // The first row speaks for all, so rows must be equally long; without rows the column
        // count is 0, as front() needs an element.
        b.i32(int32_t(part->size())).i32(part->empty() ? 0 : int32_t(part->front().size()));
        for (auto const& row : *part)
            b.floats(row);
    }
    return b.str();
}

std::string FmllrStatsObjectFile(FmllrStatsRecipe const& recipe)
{
    FileBytes f("FmllrStats");
    f.f32(recipe.count);
    for (auto const* part : {&recipe.k, &recipe.g})
        f.matrix(*part, part->empty() ? 0 : part->front().size());
    return f.str();
}

std::string FmllrPriorBlob(FmllrPriorRecipe const& recipe)
{
    BlobBytes b;
    b.i32(recipe.basis);
    for (auto const* part : {&recipe.d, &recipe.y, &recipe.k})
        b.i32(int32_t(part->size())).floats(*part);
    return b.str();
}

AffineDistortion SeededDistortion(int dim, double spread, double offset, uint32_t seed)
{
    std::mt19937 engine(seed);
    // Maps the engine's 32-bit value to [-half, half): 0 gives -half, 2^31 gives 0. Plain
    // arithmetic is used because the standard leaves the results of its distributions to each
    // library.
    auto symmetric = [&engine](double half) {
        return half * (2.0 * double(engine()) / 4294967296.0 - 1.0);
    };
    AffineDistortion distortion;
    distortion.dim = dim;
    // A is drawn row by row before b; another order would change the distortion of each seed.
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c)
            distortion.a.push_back((r == c ? 1.0 : 0.0) + symmetric(spread));
    for (int r = 0; r < dim; ++r)
        distortion.b.push_back(symmetric(offset));
    return distortion;
}

ExpModelRecipe SeededExpModel(int dim, int classes, int gaussians, uint32_t seed)
{
    std::mt19937 engine(seed);
    auto uniform = [&engine] { return double(engine()) / 4294967296.0; };
    ExpModelRecipe recipe;
    recipe.dim = dim;
    recipe.classes.resize(size_t(classes));
    for (auto& cls : recipe.classes) {
        double total = 0.0;
        cls.resize(size_t(gaussians));
        for (ExpGaussian& g : cls) {
            // The 0.1 keeps the weight above zero, so its logarithm stays finite.
            g.weight = 0.1 + uniform();
            total += g.weight;
            for (int d = 0; d < dim; ++d) {
                g.mean.push_back(4.0 * uniform() - 2.0);
                g.var.push_back(0.25 + 2.0 * uniform());
            }
        }
        // Needs a second pass, since the total is known only after the class's last Gaussian.
        for (ExpGaussian& g : cls)
            g.weight /= total;
    }
    return recipe;
}

FrameGenerator::FrameGenerator(ExpModelRecipe const& recipe, uint32_t seed)
    : recipeM(recipe), engineM(seed)
{}

void FrameGenerator::set_distortion(AffineDistortion const& distortion)
{
    // Checked before the assignment, so a refused distortion leaves the former one in force.
    if (distortion.dim != recipeM.dim ||
        distortion.a.size() != size_t(distortion.dim) * size_t(distortion.dim) ||
        distortion.b.size() != size_t(distortion.dim))
        throw std::invalid_argument("a distortion of another dimension");
    distortionM = distortion;
}

// The added 0.5 keeps the result strictly between 0 and 1, as normal() takes its logarithm.
double FrameGenerator::uniform() { return (double(engineM()) + 0.5) / 4294967296.0; }

// Box-Muller over the engine, whose output the standard fixes.
double FrameGenerator::normal()
{
    if (haveSpareM) {
        haveSpareM = false;
        return spareM;
    }
    // Two uniform draws make two normal values; the sine one waits for the next call, even across
    // frames. Separate statements fix which draw is the radius and which the angle.
    double const r = std::sqrt(-2.0 * std::log(uniform()));
    double const a = kTwoPi * uniform();
    spareM = r * std::sin(a);
    haveSpareM = true;
    return r * std::cos(a);
}

int FrameGenerator::next(float* x)
{
    // Needs at least one class. This takes an engine value that a direct call of next_of does not,
    // so the two give different sequences.
    int const cls = int(engineM() % uint32_t(recipeM.classes.size()));
    next_of(cls, x);
    return cls;
}

void FrameGenerator::next_of(int cls, float* x)
{
    auto const& gaussians = recipeM.classes[size_t(cls)];
    double total = 0.0;
    for (ExpGaussian const& g : gaussians)
        total += g.weight;
    double pick = uniform() * total;
    size_t chosen = 0;
    // Weights 0.2, 0.3, 0.5 and a pick of 0.4: 0.2 is taken off, the remaining 0.2 is below 0.3,
    // so the second is chosen. The bound on chosen keeps rounding from running past the last.
    while (chosen + 1 < gaussians.size() && pick >= gaussians[chosen].weight)
        pick -= gaussians[chosen++].weight;
    ExpGaussian const& g = gaussians[chosen];
    size_t const dim = size_t(recipeM.dim);
    std::vector<double> drawn(dim);
    for (size_t d = 0; d < dim; ++d)
        drawn[d] = g.mean[d] + std::sqrt(g.var[d]) * normal();
    if (distortionM.dim > 0) {
        // Starts from b and sums apart from drawn, because each row needs all the unmoved values.
        std::vector<double> moved(distortionM.b);
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c)
                moved[r] += distortionM.a[r * dim + c] * drawn[c];
        drawn.swap(moved);
    }
    for (size_t d = 0; d < dim; ++d)
        x[d] = float(drawn[d]);
}

}  // namespace kado_tools
