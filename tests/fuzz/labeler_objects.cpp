// The acoustic model and the rank labeler read model objects from packages:
// every object is carved from the input, then the acoustic model is built,
// the labeler initialised, made to label four frames and re-configured, and
// a rank observation model built over the same objects labels the frames
// again.  Nothing may read or write outside the objects or the work areas,
// whatever the objects and the frames hold, and every list holds leaf ids
// of the model, also after the maps' values change under the labeler.
//
// Input: records of a tag byte, a little-endian 16-bit length and that many
// bytes (cut at the end of the input).  Tags 0 to 13 are the labeler's
// objects in the order of Objects below, 14 "transition_model", 15
// "cpmapp", 16 four parameter bytes (enable_spdet, level1_cutoff,
// level2_cutoff, rank_cutoff), 17 the frames (floats, repeated to fill four
// frames of the model's dimension), 18 "rank_prob_file".  An object without
// a record is missing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <cstring>
#include <vector>

#include "acmodel_velt_kado.h"
#include "blob_object_builder.h"
#include "obsmodel_rlabelbq_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"
#include "rlabelbq_kado.h"
#include "scripted_frame_source.h"

namespace {

struct Object {
    char const* key;
    char const* type;
};

Object const kObjects[] = {
    {"cnfg", "vector_int"},
    {"a", "vector_float"},
    {"b", "vector_float"},
    {"c", "vector_float"},
    {"l1.inx", "vector_unsigned_char"},
    {"l2.inx", "vector_unsigned_char"},
    {"l3.inx", "vector_unsigned_char"},
    {"l1.pr", "vector_float"},
    {"l2.pr", "vector_float"},
    {"l3.pr", "vector_float"},
    {"l1.map", "vector_int"},
    {"l2.map", "vector_int"},
    {"l3.map", "vector_int"},
    {"prot2class", "vector_unsigned_char"},
    {"transition_model", "vector_vector_float"},
    {"cpmapp", "vector_int"},
};
int const kObjectCount = sizeof(kObjects) / sizeof(kObjects[0]);
int const kParamsTag = kObjectCount;
int const kFramesTag = kObjectCount + 1;
int const kRankProbTag = kObjectCount + 2;

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

void RunAcousticModel(Kado::ParamSet const& params)
{
    try {
        Kado::AcModelVelt model(params);
        if (model.get_error_info().get_code() != 0) return;
        Kado::TransModelItf<float>* tm = model.get_trans_model();
        int const distributions = tm->get_distr_count();
        float const* stay = tm->get_elem_log_probs(0);
        float const* move = tm->get_elem_log_probs(1);
        // An empty id map has empty rows.
        Check((stay && move) || model.get_id_count() == 0);
        for (int id = 0; id < model.get_id_count(); ++id) {
            int const root = model.get_id_root(id);
            Check(root >= 0 && root < distributions);
            Check(tm->get_elem_count(root) == 2);
            (void)(stay[id] + move[id]);
        }
        Kado::ParamSet weight;
        weight.insert("ac_weight", 0.5);
        Check(model.set_params(weight));
    } catch (std::invalid_argument const&) {
        // A missing "cpmapp".
    }
}

// Four frames of dim values from the frame bytes, repeated (zeros when
// there are none).
std::vector<float> Frames(std::string const& bytes, int32_t dim)
{
    std::vector<float> values(bytes.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    std::vector<float> frames(size_t(4) * size_t(dim), 0.0f);
    for (size_t i = 0; i < frames.size() && !values.empty(); ++i)
        frames[i] = values[i % values.size()];
    return frames;
}

// Every entry a leaf id of the model, or an end mark after the active
// leaves when all of them are listed.
void CheckList(short const* ids, int32_t length, long leaves, bool end_marks)
{
    for (int32_t i = 0; i < length; ++i)
        Check((ids[i] >= 0 && ids[i] < leaves) || (end_marks && ids[i] == -1));
}

void RunObsModel(Kado::ParamSet const& params, std::vector<float> const& frames, int32_t dim)
{
    std::vector<kado_test::ScriptedFrame> script;
    for (int k = 0; k < 4; ++k) {
        std::vector<float> row(frames.begin() + k * dim, frames.begin() + (k + 1) * dim);
        // The second frame is silence.
        script.push_back({row, k == 1 ? uint32_t(Kado::dataSilenceE) : uint32_t(Kado::dataOkE)});
    }
    kado_test::ScriptedFrameSource input(dim, script, Kado::statusEofE);
    Kado::ObsModelRLabeBQ model(params, &input);
    if (model.get_error_info().get_code() != 0) return;
    Kado::ObsModelLogProbItf* view = model.get_likelihood_itf();
    Kado::FrontEndItf<short>* ranks = model.get_rank_itf();
    Check(view && ranks);
    Check(model.open_segment(Kado::ParamSet()));
    int const ids = model.get_id_count();
    Check(ids >= model.get_labeler().get_num_leaves());
    std::vector<short> list(size_t(std::max(ranks->get_dim(), 1)));
    for (int f = 0; f < 4; ++f) {
        Check(model.prep_frame(true, nullptr) == Kado::statusOkE);
        Check(view->prep_frame(true, nullptr) == Kado::statusOkE);
        for (int id = -1; id <= ids; ++id) {
            (void)model.get_log_prob(id);
            (void)view->get_log_prob(id);
        }
        Check(ranks->read_frame(list.data(), true, nullptr) == Kado::statusOkE);
        model.advance_frame();
        view->advance_frame();
    }
    Check(model.prep_frame(true, nullptr) == Kado::statusEofE);
    Check(model.get_frame_count() == 4);
}

void RunLabeler(Kado::ParamSet const& params, std::string const& frame_bytes,
                kado_test::BlobObjectBuilder& builder)
{
    Kado::RLabelBQ labeler;
    if (!labeler.init(params)) return;
    long const leaves = labeler.get_num_leaves();
    Check(leaves >= 1 && leaves <= Kado::RLabelBQ::cLeafLimitM);
    int32_t const stride = labeler.get_stride();
    Check(stride >= 4);
    // The candidate rows reach their full length.
    Check(labeler.get_level2_candidates(3)[stride - 1] == uint32_t(stride - 1));
    Check(labeler.get_level3_candidates(3)[stride - 1] == uint32_t(stride - 1));

    int32_t const length = labeler.get_list_length();
    int32_t const dim = labeler.get_dim();
    std::vector<float> const frames = Frames(frame_bytes, dim);
    std::vector<short> ids(size_t(4) * size_t(length), short(-7));
    std::vector<float> scores(size_t(4) * size_t(length));
    int32_t const spdet_size = labeler.get_enable_spdet() == 1 ? labeler.get_spdet_size() : 0;
    std::vector<float> spdet(size_t(4) * size_t(spdet_size) + 1);
    short* r[4];
    float* s[4];
    float* p[4];
    for (int k = 0; k < 4; ++k) {
        r[k] = ids.data() + k * length;
        s[k] = scores.data() + k * length;
        p[k] = spdet.data() + k * spdet_size;
    }
    Check(labeler.compute(frames.data(), r, s, spdet_size > 0 ? p : nullptr) == 1);
    for (int k = 0; k < 4; ++k)
        CheckList(r[k], length, leaves, labeler.get_rank_cutoff() == 0);
    RunObsModel(params, frames, dim);

    // The maps' values changed after the labeler checked them, as a mapped
    // package file rewritten under the engine: the labeler keeps to what it
    // checked.
    for (char const* key : {"l1.map", "l2.map", "l3.map"}) {
        size_t const bytes = builder.bytes(key).size();
        if (bytes > 4) builder.overwrite(key, 4, std::string(bytes - 4, '\x7f'));
    }

    Kado::ParamSet larger;
    larger.insert("level1_cutoff", labeler.get_level1_cutoff() + 64);
    larger.insert("rank_cutoff", labeler.get_list_length() + 1);
    Check(labeler.set_params(larger));
    Check(labeler.get_rank_cutoff() <= labeler.get_list_length());
    Check(labeler.get_level3_candidates(3)[labeler.get_stride() - 1] ==
          uint32_t(labeler.get_stride() - 1));
    // Labelling after the re-configuration, with the grown work areas.
    Check(labeler.compute(frames.data(), r, s, spdet_size > 0 ? p : nullptr) == 1);
    for (int k = 0; k < 4; ++k)
        CheckList(r[k], length, leaves, labeler.get_rank_cutoff() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::quiet_master_logger();
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    std::string frames;
    size_t at = 0;
    while (at + 3 <= size) {
        int const tag = data[at] % (kRankProbTag + 1);
        size_t length = size_t(data[at + 1]) | (size_t(data[at + 2]) << 8);
        at += 3;
        if (length > size - at) length = size - at;
        std::string const bytes(reinterpret_cast<char const*>(data + at), length);
        at += length;
        if (tag == kFramesTag) {
            frames = bytes;
            continue;
        }
        if (tag == kRankProbTag) {
            params.insert("rank_prob_file", "rank_prob_file");
            builder.put_bytes("rank_prob_file", "vector_float", bytes);
            continue;
        }
        if (tag == kParamsTag) {
            char const* const keys[] = {"enable_spdet", "level1_cutoff", "level2_cutoff",
                                        "rank_cutoff"};
            for (size_t i = 0; i < bytes.size() && i < 4; ++i)
                params.insert(keys[i], static_cast<int>(static_cast<unsigned char>(bytes[i])));
            continue;
        }
        params.insert(kObjects[tag].key, kObjects[tag].key);
        builder.put_bytes(kObjects[tag].key, kObjects[tag].type, bytes);
    }
    RunAcousticModel(params);
    RunLabeler(params, frames, builder);
    Check(builder.live_handles() == 0);
    return 0;
}
