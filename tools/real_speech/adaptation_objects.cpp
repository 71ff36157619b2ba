/*
 * Prepares the two files for feature-space adaptation: a Gaussian model in exponential form and a
 * preconditioner vector computed with it. The recipe's Gaussians are checked, grouped by leaf and
 * written first; the development recordings are then aligned to give a label per frame. The model
 * file is read back to gather statistics over those frames, from which the preconditioner is
 * derived at the identity transform. The steps pass on files and vectors, share one error string
 * and stop at the first failure, so their order matters.
 */
#include "adaptation_objects.h"

#include <cmath>
#include <fstream>
#include <utility>

#include "adapt_fmllr_algo_kado.h"
#include "binary_io_kado.h"
#include "expmodel_kado.h"
#include "file_header_kado.h"
#include "file_object_builder_kado.h"
#include "front_end.h"
#include "param_set_kado.h"
#include "rank_table.h"
#include "speech_set.h"

namespace kado_tools {

namespace {

// An object file in the machine's byte order, written as it goes.
class ObjectFileWriter {
public:
    // A failed open, header or write clears okM for good, and later writes are skipped. Callers
    // can thus write without checks and ask finish() once.
    ObjectFileWriter(std::string const& path, std::string const& type)
        : outM(path, std::ios::binary | std::ios::trunc), littleM(Kado::IsLittleEndian())
    {
        okM = bool(outM) && Kado::write_header(outM, type, 1, littleM, nullptr, nullptr);
    }
    void i32(int32_t v) { okM = okM && Kado::WriteIntG(outM, v, false, littleM); }
    void f32(float v) { okM = okM && Kado::WriteFloatG(outM, v, false, littleM); }
    // Flushes first, since an error such as a full disk may show only when the buffered bytes go
    // out.
    bool finish() { return okM && bool(outM.flush()); }

private:
    std::ofstream outM;
    bool littleM;
    bool okM = false;
};

}  // namespace

// The whole recipe is checked before the writer opens the path, because opening truncates: a bad
// recipe leaves an existing file as it was.
bool WriteExpModelFile(LabelerModelRecipe const& recipe, int32_t leaves, std::string const& path,
                       std::string& error)
{
    int32_t const dim = recipe.dim;
    if (dim <= 0 || leaves <= 0) {
        error = "no dimension or no leaves for the adaptation model";
        return false;
    }
    // The recipe's Gaussians by leaf, each leaf's in the recipe's order.
    std::vector<std::vector<size_t>> by_leaf(static_cast<size_t>(leaves));
    for (size_t i = 0; i < recipe.gaussians.size(); ++i) {
        LabelerGaussian const& g = recipe.gaussians[i];
        if (g.leaf < 0 || g.leaf >= leaves || g.mean.size() != size_t(dim) ||
            g.var.size() != size_t(dim)) {
            error = "Gaussian " + std::to_string(i) + " has a leaf or dimension off the model's";
            return false;
        }
        // Written as a negated comparison so that NaN is refused too; the logarithm of the weight
        // is taken below.
        if (!(g.weight > 0.0)) {
            error = "Gaussian " + std::to_string(i) + " has a weight that is not positive";
            return false;
        }
        for (double v : g.var) {
            // The variance is a divisor and goes into a logarithm below.
            if (!(v > 0.0) || !std::isfinite(v)) {
                error = "Gaussian " + std::to_string(i) + " has a variance that is not positive";
                return false;
            }
        }
        by_leaf[size_t(g.leaf)].push_back(i);
    }
    // The class map: the first row of every class, then the row count.
    std::vector<int32_t> map;
    // Leaves with 2, 3 and 1 Gaussians give the map 0, 2, 5, 6: the rows of leaf k run from entry
    // k up to, but not including, entry k + 1. The closing row count serves the last leaf.
    int32_t rows = 0;
    for (int32_t leaf = 0; leaf < leaves; ++leaf) {
        if (by_leaf[size_t(leaf)].empty()) {
            error = "leaf " + std::to_string(leaf) + " has no Gaussian";
            return false;
        }
        map.push_back(rows);
        rows += int32_t(by_leaf[size_t(leaf)].size());
    }
    map.push_back(rows);

    ObjectFileWriter out(path, "ExpModel");
    out.i32(int32_t(map.size()));
    for (int32_t v : map)
        out.i32(v);
    // Columns, then rows, then the rows: [log w - 1/2 sum (log 2 pi var +
    // mean^2 / var), mean / var, -1 / (2 var)] (expmodel_kado.h).
    out.i32(2 * dim + 1);
    out.i32(rows);
    double const two_pi = 6.283185307179586476925286766559;
    // Walks the leaves in the order used for the map; any other order would put rows under the
    // wrong leaf.
    for (auto const& leaf : by_leaf) {
        for (size_t i : leaf) {
            LabelerGaussian const& g = recipe.gaussians[i];
            // The row's product with (1, x, x^2) is the log of the weighted density. For one
            // dimension with weight 0.5, mean 2 and variance 4 the row is about (-2.805, 0.5,
            // -0.125), and x = 2 gives -2.305. The sum is kept in double and rounded once, on
            // writing.
            double constant = std::log(g.weight);
            for (int32_t d = 0; d < dim; ++d)
                constant -= 0.5 * (std::log(two_pi * g.var[size_t(d)]) +
                                   g.mean[size_t(d)] * g.mean[size_t(d)] / g.var[size_t(d)]);
            out.f32(float(constant));
            for (int32_t d = 0; d < dim; ++d)
                out.f32(float(g.mean[size_t(d)] / g.var[size_t(d)]));
            for (int32_t d = 0; d < dim; ++d)
                out.f32(float(-0.5 / g.var[size_t(d)]));
        }
    }
    if (!out.finish()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Writes the element count, then the values; an empty vector leaves just a count of 0.
bool WriteFloatVectorFile(std::vector<float> const& values, std::string const& path,
                          std::string& error)
{
    ObjectFileWriter out(path, "vector_float");
    out.i32(int32_t(values.size()));
    for (float v : values)
        out.f32(v);
    if (!out.finish()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Loads the model, collects statistics over the labelled frames and asks the statistics object for
// the preconditioner. p is cleared at the start and again on a late failure, so it holds values
// only when the call succeeds.
bool FmllrPreconditioner(std::string const& expmodel_path, int dim,
                         std::vector<LabelledFrames> const& utterances, std::vector<float>& p,
                         PreconditionerReport& report, std::string& error)
{
    p.clear();
    report = PreconditionerReport();
    Kado::FileObjectBuilder files;
    Kado::ParamSet params;
    params.insert("builder_type", "file");
    // The parameter carries a bare void pointer, which loses the type; the inner cast fixes it as
    // the interface's pointer, the type to be cast back to. The builder is declared before the
    // model and so outlives it.
    params.insert("file.object_builder", Kado::kObjectBuilderTypeKado,
                  static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&files)));
    params.insert("expmodel_file", expmodel_path);
    Kado::ExpModel model;
    if (!model.init(params)) {
        error = expmodel_path + ": " + model.get_error_info().get_message();
        return false;
    }
    if (model.get_dim() != dim) {
        error = expmodel_path + ": dimension " + std::to_string(model.get_dim()) + ", not " +
                std::to_string(dim);
        return false;
    }
    Kado::Fmllr<Kado::ExpModel> stats(dim, &model, Kado::ParamSet(), 10);
    Kado::FeatBuffer& buffer = stats.bufferM;
    // Moves the buffered frames into the accumulators gM and kM and adds the returned amount to
    // betaM. It runs whenever the buffer is full and once after the loop, without which the frames
    // of the last, partly filled buffer would be lost.
    auto fold = [&] {
        stats.betaM += buffer.update_stats(stats.gM, stats.kM, &model, stats.thresholdM);
    };
    for (LabelledFrames const& u : utterances) {
        size_t const frames = u.labels.size();
        // Checked before the loop takes pointers into the features: frame f starts at f * dim, so
        // a short vector would be read past its end.
        if (u.features.size() != frames * size_t(dim)) {
            error = "the features do not match the labels";
            return false;
        }
        for (size_t f = 0; f < frames; ++f) {
            int32_t const label = u.labels[f];
            if (label < 0 || label >= model.get_class_count()) {
                error = "label " + std::to_string(label) + " is not a class of the model";
                return false;
            }
            float const* x = u.features.data() + f * size_t(dim);
            // The transform is the identity: the adapted frame is the input.
            buffer.store(x, label, x);
            if (buffer.cur_buf_size == buffer.max_buf_size) fold();
            report.frames += 1.0;
        }
    }
    fold();
    report.occupancy = stats.betaM;
    if (!(stats.betaM > 0.0f)) {
        error = "no statistics for the preconditioner";
        return false;
    }
    // The identity, transposed: A^T = I, then b = 0.
    int const e = dim + 1;
    // dim + 1 rows of dim values, the last row being the offset b. For dim 3 the ones stand at 0,
    // 4 and 8, and 9 to 11 stay zero.
    std::vector<float> wt(size_t(e) * size_t(dim), 0.0f);
    for (int i = 0; i < dim; ++i)
        wt[size_t(i) * size_t(dim) + size_t(i)] = 1.0f;
    p.assign(size_t(dim) * size_t(e), 0.0f);
    if (stats.update_preconditioner(wt.data(), p.data()) != 0) {
        p.clear();
        error = "the preconditioner could not be computed";
        return false;
    }
    for (float v : p) {
        if (!(v > 0.0f) || !std::isfinite(v)) {
            p.clear();
            error = "the preconditioner has a value that is not positive";
            return false;
        }
    }
    return true;
}

// Reads each listed recording, computes its features and aligns them with the chain of its
// reference transcription. A read, feature or transcription error ends the call, with the path put
// before the message; a failed alignment only leaves that recording out and is counted if the
// caller passed a counter.
bool AlignedDevelopmentFrames(RealSpeechModel const& model, std::vector<TiedState> const& states,
                              PhoneSet const& phones, PronunciationDictionary const& dictionary,
                              std::string const& data_dir, std::string const& mel_path,
                              std::vector<LabelledFrames>& out, int* unaligned, std::string& error)
{
    out.clear();
    if (unaligned != nullptr) *unaligned = 0;
    std::vector<Recording> recordings;
    if (!ListRecordings(data_dir, recordings, error)) return false;
    for (Recording const& r : recordings) {
        std::vector<int16_t> samples;
        std::vector<ChainState> chain;
        LabelledFrames u;
        if (!ReadRecording(r.path, samples, error) ||
            !RealSpeechFeatures(model, mel_path, samples, true, u.features, error) ||
            !TranscriptionChain(phones, dictionary, r.reference, chain, error)) {
            error = r.path + ": " + error;
            return false;
        }
        u.labels = AlignChain(model, states, chain, u.features);
        // A complete alignment has one label per frame, so labels times the feature dimension must
        // equal the number of feature values.
        if (u.labels.size() * size_t(kRealFeatures) != u.features.size()) {
            if (unaligned != nullptr) ++*unaligned;
            continue;
        }
        out.push_back(std::move(u));
    }
    return true;
}

bool WriteRealAdaptationObjects(RealSpeechModel const& model, std::vector<TiedState> const& states,
                                LabelerModelRecipe const& recipe,
                                std::string const& acoustic_folder,
                                std::string const& dictionary_path, std::string const& data_dir,
                                std::string const& mel_path, std::string const& out_dir,
                                PreconditionerReport& report, std::string& error)
{
    std::string const expmodel = out_dir + "/" + kRealExpModelFile;
    std::string bytes, text;
    PhoneSet phones;
    PronunciationDictionary dictionary;
    std::vector<LabelledFrames> frames;
    std::vector<float> p;
    int unaligned = 0;
    // The chain stops at the first step that fails, leaving its message in error. The model file
    // has to come first, since the last step loads it from disk, and the phones and dictionary
    // must be read before the alignment uses them. The model gets one class per tied state, so a
    // state without a Gaussian ends the chain at once.
    if (!WriteExpModelFile(recipe, model.tied_states(), expmodel, error) ||
        !ReadModelFile(acoustic_folder + "/mdef", bytes, error) || !phones.read(bytes, error) ||
        !ReadModelFile(dictionary_path, text, error) || !dictionary.read(text, error) ||
        !AlignedDevelopmentFrames(model, states, phones, dictionary, data_dir, mel_path, frames,
                                  &unaligned, error) ||
        !FmllrPreconditioner(expmodel, kRealFeatures, frames, p, report, error))
        return false;
    // Here one unaligned recording is an error, though the alignment step tolerates it. The report
    // is already filled and the model file written by then; only the preconditioner file is
    // withheld.
    if (unaligned != 0) {
        error = std::to_string(unaligned) + " development recordings could not be aligned";
        return false;
    }
    return WriteFloatVectorFile(p, out_dir + "/" + kRealPreconditionerFile, error);
}

}  // namespace kado_tools
