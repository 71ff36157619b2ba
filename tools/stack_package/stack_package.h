// The writer of the baseform transducer's seven model objects, for the
// tests, benchmarks and converters of the stack decoder's packages.
//
// Input: a phone inventory, the arcs of each phone and one decision tree per
// arc, whose questions are phone sets at positions relative to the phone
// being converted.  Output: the objects "Phone_Spellings", "Phone_SpellMap",
// "Alloarc2Arc", "Questions", "Decision_Tree", "Tree_Roots" and
// "Phone2Arcs" as typed tables (which tests may change before packing), as
// packed blobs (package members, or ".data"/".length" entries over the
// blobs), or as object files with the library header in either byte order.
//
// Numbering: the alloarcs are the leaves, arc after arc, each tree's in
// depth-first order with the yes branch first; the nodes follow the header
// in the same order; the questions are the distinct phone sets in the order
// the trees first ask them.
//
// Not linked into the product.
#ifndef KADO_TOOLS_STACK_PACKAGE_H
#define KADO_TOOLS_STACK_PACKAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bsftrans_treenode_kado.h"
#include "package_object_builder_kado.h"
#include "param_set_kado.h"

namespace Kado {
class PackageBuilder;
}  // namespace Kado

namespace kado_tools {

// A decision tree: a leaf, or a question with its two subtrees.
struct TransducerTree {
    bool leaf = true;
    // The position asked about, relative to the converted phone (negative:
    // left context), and the phones that answer yes.
    int position = 0;
    std::vector<std::string> phones;
    std::shared_ptr<TransducerTree const> yes, no;
};

TransducerTree Leaf();
TransducerTree Ask(int position, std::vector<std::string> phones, TransducerTree yes,
                   TransducerTree no);

// One group of a phone's arc list: an arc repeated length times (the
// alloarcs it gives the phone), or arc -1, a slot without arc.
struct ArcRun {
    int arc = -1;
    int length = 1;
};

struct TransducerRecipe {
    // Names in phone-number order.
    std::vector<std::string> phones;
    // Per phone up to three groups; missing groups become slots without arc.
    std::vector<std::vector<ArcRun>> arcs;
    // Per arc its tree; an arc whose entry is absent (or beyond the list)
    // has none.
    std::vector<std::shared_ptr<TransducerTree const>> trees;
    // Write "Phone_SpellMap" (the phones' sort order).
    bool spell_map = true;
};

// The seven objects as tables.
struct TransducerObjects {
    std::string spellings;           // "Phone_Spellings": names, each with its NUL
    std::vector<int32_t> spell_map;  // "Phone_SpellMap"; empty: not written
    std::vector<int16_t> alloarc_to_arc;
    std::vector<unsigned char> questions;  // question after question, a byte a phone
    std::vector<Kado::TreeNode> nodes;     // the header first
    std::vector<int32_t> roots;            // 0: no tree
    std::vector<int16_t> phone_to_arcs;
};

// Builds the objects; false with the reason in error (an unknown phone in a
// question, an arc out of range, more than three groups, ...).
bool BuildTransducer(TransducerRecipe const& recipe, TransducerObjects& objects,
                     std::string& error);

// One packed object: its name, object type and bytes as the object
// builders hand them out.
struct PackedObject {
    std::string name;
    std::string type;
    std::string bytes;
};

std::vector<PackedObject> PackTransducer(TransducerObjects const& objects);

// The rank data's model objects, both of object type "vector_float" (an
// int32 count and the floats): "rank_prob_file" (element 0 unused, element
// r the probability of rank r) and "tail_file" ((arcs + 1) squared linear
// factors, row p + 1 and column c + 1 for the top arcs p of the previous
// frame and c of this one; row 0 without a previous frame).
PackedObject RankProbObject(std::vector<float> const& probabilities);
PackedObject TailObject(std::vector<float> const& factors);
// The packed bytes of a "vector_float" object.
std::string VectorFloatBytes(std::vector<float> const& values);

// Adds the packed objects to a package, each under prefix, a dot and its
// name (its name alone with an empty prefix).
void AddTransducer(Kado::PackageBuilder& package, std::vector<PackedObject> const& packed,
                   std::string const& prefix);

// The entries a package gives its members, made directly over the packed
// bytes: prefix.name.data ("void*" pointer) and prefix.name.length.  The
// objects must outlive the entries' use.
void InsertPackedEntries(Kado::ParameterSet& params, std::vector<PackedObject> const& packed,
                         std::string const& prefix);

// The object file of a packed object: the library header naming its type in
// the given byte order, then the int32 count and the elements in that order.
std::string ObjectFileBytes(PackedObject const& object, bool little);

// Writes every object as dir/<name>.obj and enters the path under prefix, a
// dot and its name.  False with the reason in error.
bool WriteTransducerFiles(std::vector<PackedObject> const& packed, std::string const& dir,
                          bool little, Kado::ParameterSet& params, std::string const& prefix,
                          std::string& error);

// Packed objects served the way the engine serves a package: a package
// image of them, read by the package manager into parameter entries, and
// the package object builder registered for every child view.
struct TransducerPackage {
    // Builds the image of the objects under prefix and fills params anew.
    void load(std::vector<PackedObject> const& packed,
              std::string const& prefix = "BsfTrans_Files");

    std::vector<uint32_t> image;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
};

}  // namespace kado_tools

#endif
