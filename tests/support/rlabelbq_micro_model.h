// A micro model of the rank labeler whose scores can be worked out by hand:
// D 2, B 1 (two dimensions in the one band), A 4, N1 2, N2 4, N3 8 and 5
// leaves.  Atom j is the Gaussian -0.5 |x - m_j|^2 with m_j = (j, -j), and
// every prior is 0, so a prototype scores half the atom its index byte
// names.  Every field may be changed before install.  Header only, so
// that the fuzz targets can use it too.
#ifndef KADO_TESTS_RLABELBQ_MICRO_MODEL_H
#define KADO_TESTS_RLABELBQ_MICRO_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "blob_object_builder.h"
#include "param_set_kado.h"

namespace kado_test {

struct RLabelBQMicroModel {
    RLabelBQMicroModel();

    // Puts every object into the builder and names it in params under the
    // key the labeler asks for ("cnfg", "a", ..., "l1.map", ...); the
    // builder is attached to params.  prot2class is put too.
    void install(BlobObjectBuilder& builder, Kado::ParameterSet& params) const;

    // The configuration slots the labeler reads.
    void set_sizes(int n1, int n2, int n3, int leaves);

    std::vector<int32_t> cnfg;
    std::vector<float> a, b, c;
    std::vector<unsigned char> l1_inx, l2_inx, l3_inx;
    std::vector<float> l1_pr, l2_pr, l3_pr;
    std::vector<int32_t> l1_map, l2_map, l3_map;
    std::vector<unsigned char> prot2class;
};

// ---------------------------------------------------------------------------

inline RLabelBQMicroModel::RLabelBQMicroModel()
    : cnfg(25, 0),
      l1_inx{0, 2},
      l2_inx{0, 1, 2, 3},
      l3_inx{0, 0, 1, 1, 2, 2, 3, 3},
      l1_pr(2, 0.0f),
      l2_pr(4, 0.0f),
      l3_pr(8, 0.0f),
      l1_map{2, 2},
      l2_map{2, 2, 2, 2},
      l3_map{0, 1, 2, 3, 4, 0, 1, 2},
      prot2class{0, 0, 1, 1, 0, 1, 0, 1}
{
    int const atoms = 4;
    for (int j = 0; j < atoms; ++j) {
        float const mean[2] = {float(j), -float(j)};
        a.push_back(-0.5f * (mean[0] * mean[0] + mean[1] * mean[1]));
    }
    b.assign(2 * atoms, -0.5f);
    c.resize(2 * atoms);
    for (int d = 0; d < 2; ++d)
        for (int j = 0; j < atoms; ++j)
            c[size_t(d * atoms + j)] = -2.0f * (d == 0 ? float(j) : -float(j));
    set_sizes(2, 4, 8, 5);
    cnfg[1] = cnfg[3] = cnfg[5] = 1;
    cnfg[14] = 3;  // rank_cutoff
    cnfg[18] = 1;  // B
    cnfg[19] = 2;  // D
    cnfg[20] = 4;  // A
    cnfg[21] = 4;  // level1_cutoff
    cnfg[23] = 4;  // level2_cutoff
}

inline void RLabelBQMicroModel::set_sizes(int n1, int n2, int n3, int leaves)
{
    cnfg[0] = cnfg[6] = cnfg[9] = n1;
    cnfg[2] = cnfg[7] = cnfg[10] = n2;
    cnfg[4] = cnfg[8] = cnfg[11] = n3;
    cnfg[12] = cnfg[13] = leaves;
}

inline void RLabelBQMicroModel::install(BlobObjectBuilder& builder,
                                        Kado::ParameterSet& params) const
{
    builder.attach(params);
    struct Object {
        char const* key;
        char const* type;
        std::string bytes;
    } const objects[] = {
        {"cnfg", "vector_int", BlobObjectBuilder::PackInts(cnfg)},
        {"a", "vector_float", BlobObjectBuilder::PackFloats(a)},
        {"b", "vector_float", BlobObjectBuilder::PackFloats(b)},
        {"c", "vector_float", BlobObjectBuilder::PackFloats(c)},
        {"l1.inx", "vector_unsigned_char", BlobObjectBuilder::PackBytes(l1_inx)},
        {"l2.inx", "vector_unsigned_char", BlobObjectBuilder::PackBytes(l2_inx)},
        {"l3.inx", "vector_unsigned_char", BlobObjectBuilder::PackBytes(l3_inx)},
        {"l1.pr", "vector_float", BlobObjectBuilder::PackFloats(l1_pr)},
        {"l2.pr", "vector_float", BlobObjectBuilder::PackFloats(l2_pr)},
        {"l3.pr", "vector_float", BlobObjectBuilder::PackFloats(l3_pr)},
        {"l1.map", "vector_int", BlobObjectBuilder::PackInts(l1_map)},
        {"l2.map", "vector_int", BlobObjectBuilder::PackInts(l2_map)},
        {"l3.map", "vector_int", BlobObjectBuilder::PackInts(l3_map)},
        {"prot2class", "vector_unsigned_char", BlobObjectBuilder::PackBytes(prot2class)},
    };
    for (Object const& object : objects) {
        params.insert(object.key, object.key);
        builder.put_bytes(object.key, object.type, object.bytes);
    }
}

}  // namespace kado_test

#endif
