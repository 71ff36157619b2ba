// The acoustic model and the rank labeler read model objects from packages:
// every object is carved from the input, then the acoustic model is built
// and the labeler initialised and re-configured.  Nothing may read or write
// outside the objects or the work areas, whatever the objects hold.
//
// Input: records of a tag byte, a little-endian 16-bit length and that many
// bytes (cut at the end of the input).  Tags 0 to 13 are the labeler's
// objects in the order of Objects below, 14 "transition_model", 15
// "cpmapp", 16 four parameter bytes (enable_spdet, level1_cutoff,
// level2_cutoff, rank_cutoff).  An object without a record is missing.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "acmodel_velt_kado.h"
#include "blob_object_builder.h"
#include "param_set_kado.h"
#include "rlabelbq_kado.h"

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
        Check(stay && move);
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

void RunLabeler(Kado::ParamSet const& params)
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
    Kado::ParamSet larger;
    larger.insert("level1_cutoff", labeler.get_level1_cutoff() + 64);
    larger.insert("rank_cutoff", labeler.get_list_length() + 1);
    Check(labeler.set_params(larger));
    Check(labeler.get_rank_cutoff() <= labeler.get_list_length());
    Check(labeler.get_level3_candidates(3)[labeler.get_stride() - 1] ==
          uint32_t(labeler.get_stride() - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kado_test::BlobObjectBuilder builder;
    Kado::ParamSet params;
    builder.attach(params);
    size_t at = 0;
    while (at + 3 <= size) {
        int const tag = data[at] % (kObjectCount + 1);
        size_t length = size_t(data[at + 1]) | (size_t(data[at + 2]) << 8);
        at += 3;
        if (length > size - at) length = size - at;
        std::string const bytes(reinterpret_cast<char const*>(data + at), length);
        at += length;
        if (tag == kObjectCount) {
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
    RunLabeler(params);
    Check(builder.live_handles() == 0);
    return 0;
}
