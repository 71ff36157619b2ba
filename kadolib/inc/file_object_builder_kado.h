// The file object builder: loads model objects from the files that the
// caller's parameters name, packs each into one blob (vector_kadolx.h) and
// hands out handles on it.  Objects asked for with sharing are cached by
// file name and type name and counted: every shared holder of the same file
// and type sees the same bytes, read once.
//
// The object's name is the parameter key; its value is the file name, used
// as it stands (a relative name resolves against the current directory).
//
// Types: "vector_" and "matrix_" with an element name ("float", "double",
// "char", "signed_char", "unsigned_char", "short", "unsigned_short", "int",
// "unsigned_int", "long", "unsigned_long"; the longs are 32-bit),
// "vector_vector_float" and "vector_bsftrans_treenode" (typed object files);
// "FmllrPrior", "FmllrStats" and "ExpModel" (object files with a body of
// their own, packed part after part); "ArcGraph" and "binaryblob" (the
// file's bytes as they are).
//
// A file that ends inside a count, or inside values read number by number,
// throws "Stream read failed" out of create; nothing is cached then.
#ifndef KADO_FILE_OBJECT_BUILDER_KADO_H
#define KADO_FILE_OBJECT_BUILDER_KADO_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "object_builder_itf_kado.h"
#include "param_set_kado.h"

namespace Kado {

// A handle on one loaded object.
class FileObjectHandle : public ObjectBuilderHandle {
public:
    FileObjectHandle();
    // Frees only the handle's own strings: blob and properties go with
    // release.
    ~FileObjectHandle() override;

    char* get_data() const override { return pchDataM; }
    int get_size() const override { return iSizeM; }
    bool fail() const override { return !fValidM; }
    // An empty set for every file object (the header's parameters are not
    // kept); null on a failed handle.
    ParamSet* get_properties() const override { return ppsPropertiesM; }

    char* pchDataM;            // the blob (one array); null until loaded
    int iSizeM;                // bytes at pchDataM
    bool fValidM;              // the object is loaded
    ParamSet* ppsPropertiesM;  // owned
    // 0 on a failed handle, 1 after a load, plus one per shared request
    // that found the handle in the cache.
    int iRefCountM;
    std::string szFileM;  // the cache key, set once the load succeeded
    std::string szTypeM;
};

class FileObjectBuilder : public ObjectBuilderItf {
public:
    FileObjectBuilder();
    // Forgets the cache; handles still held stay with their holders.
    ~FileObjectBuilder() override;

    // A handle on the object of the given type in the file that params name
    // under name.  A missing or empty entry: a failed handle, code 3.  A
    // failed load: a failed handle with the reason.  A type not listed
    // above: null, logged at ERROR.
    ObjectBuilderHandle* create(std::string const& name, ParamSet const& params,
                                std::string const& type, bool share) override;
    // Ends one holder's hold; the last one frees the blob, drops the cache
    // entry that names this handle and deletes the handle.  True.
    bool release(ObjectBuilderHandle* handle) override;

    // The loader of the typed object files: C is the container read
    // (KadoLx::vector or Matrix of a scalar, KadoLx::vector of float vectors
    // or of TreeNode).  params is not used.
    template <class C>
    FileObjectHandle* create_object(std::string const& file, ParamSet const& params);
    // int32 count, then three float vector bodies D, Y, k.
    FileObjectHandle* create_fmllrprior(std::string const& file, ParamSet const& params);
    // float32 scalar, then two float matrix bodies k_stats, g_stats.
    FileObjectHandle* create_fmllrstats(std::string const& file, ParamSet const& params);
    // A vector body of 4-byte map entries, then a float matrix body.
    FileObjectHandle* create_expmodel(std::string const& file, ParamSet const& params);
    // The whole file, no header; at most 2^31 - 1 bytes.
    FileObjectHandle* create_binaryblob(std::string const& file, ParamSet const& params);

    // Number of cached handles.
    size_t cache_size() const { return mapCacheM.size(); }

private:
    typedef std::pair<std::string, std::string> Key;  // file name, type name
    std::map<Key, FileObjectHandle*> mapCacheM;
};

}  // namespace Kado

#endif
