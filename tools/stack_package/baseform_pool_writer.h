// Writers of baseform pools for the tests, benchmarks and fuzz seeds of the
// stack decoder's lexicon, both working from a pronunciation list
// (spellings, sounds-like spellings, phone strings):
//   - pool files, with or without a header, of version 0 or 1, optionally
//     with the last record cut short;
//   - package pools: the "BsfPool.Standard_Baseforms." entries
//     ("Spellings", "Prints_like_Offsets", "Sounds_like_Offsets",
//     "Baseforms", "Offsets" and the text keys), packed or as the bare
//     arrays of "old_format".
//
// Not linked into the product.
#ifndef KADO_TOOLS_BASEFORM_POOL_WRITER_H
#define KADO_TOOLS_BASEFORM_POOL_WRITER_H

#include <string>
#include <vector>

#include "package_object_builder_kado.h"
#include "param_set_kado.h"
#include "stack_package.h"

namespace kado_tools {

struct Pronunciation {
    std::string spelling;
    std::string sounds_like;  // empty: none
    std::vector<unsigned char> phones;
};

struct PoolFileOptions {
    bool header = true;
    int version = 0;  // 1: every record carries its sounds-like spelling
    std::string language = "En_USR";
    bool cut_last = false;  // the last record loses its final 0x00
};

// The bytes of a pool file of the pronunciations, in the order given.
std::string PoolFileBytes(std::vector<Pronunciation> const& list, PoolFileOptions const& options);

struct PoolPackageOptions {
    std::string file_prefix = "pool";
    std::string alphabet = "R";
    int codepage = 0;
    bool sounds_like = true;    // write "Sounds_like_Offsets"
    bool old_format = false;    // bare arrays instead of packed vectors
    bool from_package = false;  // only "Baseforms" and "Offsets"
};

// The packed objects of a package pool.
std::vector<PackedObject> PackPool(std::vector<Pronunciation> const& list,
                                   PoolPackageOptions const& options);

// A package pool served the way the engine serves package members: the
// entries over the objects' bytes under "BsfPool.Standard_Baseforms." and
// the package object builder registered for every child view.
struct PoolPackage {
    void load(std::vector<Pronunciation> const& list, PoolPackageOptions const& options = {});
    // Replaces the objects as they are (for hostile packages).
    void load(std::vector<PackedObject> const& packed, PoolPackageOptions const& options);

    std::vector<PackedObject> objects;
    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
};

}  // namespace kado_tools

#endif
