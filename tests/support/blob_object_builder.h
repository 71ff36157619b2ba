// A test double of the object builders: it serves packed blobs (made with
// pack_memory_kado, or any bytes) by object name and counts the requests.
//
// The builder answers ObjectBuilderCreateG for parameter sets it is put
// into: the entry under the requested name holds the object's id, and the
// id's blob is served when the requested type is the one it was stored
// with.  An absent entry or id gives a failed handle with code 3, like a
// missing object of the real builders.  With share false every handle gets
// its own copy of the bytes.  Unlike ScriptedObjectBuilder, which serves
// an object by the name asked for, it resolves names through the parameter
// set as the real builders do, so that one name asked under different child
// views (the labeler's three "map" objects) gives different objects.
// Header only, so that the fuzz targets can use it too.
#ifndef KADO_TESTS_BLOB_OBJECT_BUILDER_H
#define KADO_TESTS_BLOB_OBJECT_BUILDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "object_builder_itf_kado.h"
#include "param_set_kado.h"
#include "printf_kado.h"
#include "vector_kadolx.h"

namespace kado_test {

// The handle of one request.
class BlobHandle : public Kado::ObjectBuilderHandle {
public:
    char* get_data() const override { return dataM; }
    int get_size() const override { return sizeM; }
    bool fail() const override { return failM; }
    Kado::ParamSet* get_properties() const override { return nullptr; }

    char* dataM = nullptr;
    int sizeM = 0;
    bool failM = true;
    // The private copy of an unshared request.
    std::vector<uint32_t> copyM;
};

class BlobObjectBuilder : public Kado::ObjectBuilderItf {
public:
    BlobObjectBuilder() = default;
    ~BlobObjectBuilder() override;

    // Registers the builder in params under "<builder_type>.object_builder"
    // and, for child views, the same key after "*.".
    void attach(Kado::ParameterSet& params, std::string const& builder_type = "package");

    // Stores the bytes as object id of the given type.
    void put_bytes(std::string const& id, std::string const& type, std::string const& bytes);
    // Stores the packed form of a container.
    template <class C>
    void put(std::string const& id, std::string const& type, C const& container)
    {
        put_bytes(id, type, Pack(container));
    }
    void remove(std::string const& id) { blobsM.erase(id); }
    // Writes bytes over the stored blob of id from byte at on, in place:
    // what a shared handle gives sees the change, as a mapping sees its
    // file rewritten.  Bytes past the blob's end are not written.
    void overwrite(std::string const& id, size_t at, std::string const& bytes);
    // The stored bytes of id (empty when absent).
    std::string bytes(std::string const& id) const;

    // Requests for the name (as asked by the caller, before resolution).
    int requests(std::string const& name) const;
    int requests_shared(std::string const& name) const;
    int total_requests() const;
    // Handles made and not yet released.
    int live_handles() const { return liveM; }
    void reset_counts() { requestsM.clear(), sharedM.clear(); }

    Kado::ObjectBuilderHandle* create(std::string const& name, Kado::ParamSet const& params,
                                      std::string const& type, bool share) override;
    bool release(Kado::ObjectBuilderHandle* handle) override;

    // The packed bytes of a container.
    template <class C>
    static std::string Pack(C const& container)
    {
        std::string bytes(static_cast<size_t>(Kado::size_memory_kado(container)), '\0');
        Kado::pack_memory_kado(container, &bytes[0]);
        return bytes;
    }
    // Short forms for plain values.
    static std::string PackInts(std::vector<int32_t> const& values);
    static std::string PackFloats(std::vector<float> const& values);
    static std::string PackBytes(std::vector<unsigned char> const& values);
    static std::string PackFloatVectors(std::vector<std::vector<float>> const& values);

private:
    struct Blob {
        std::string type;
        // Word storage keeps the bytes aligned for the views.
        std::vector<uint32_t> words;
        size_t size;
    };
    std::map<std::string, Blob> blobsM;
    std::map<std::string, int> requestsM, sharedM;
    int liveM = 0;
};

// ---------------------------------------------------------------------------

inline BlobObjectBuilder::~BlobObjectBuilder() = default;

inline void BlobObjectBuilder::attach(Kado::ParameterSet& params, std::string const& builder_type)
{
    for (std::string const& key :
         {builder_type + ".object_builder", "*." + builder_type + ".object_builder"})
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<Kado::ObjectBuilderItf*>(this));
}

inline void BlobObjectBuilder::put_bytes(std::string const& id, std::string const& type,
                                         std::string const& bytes)
{
    Blob blob;
    blob.type = type;
    blob.size = bytes.size();
    blob.words.assign((bytes.size() + 3) / 4 + 1, 0u);
    if (!bytes.empty()) std::memcpy(blob.words.data(), bytes.data(), bytes.size());
    blobsM[id] = blob;
}

inline void BlobObjectBuilder::overwrite(std::string const& id, size_t at, std::string const& bytes)
{
    auto it = blobsM.find(id);
    if (it == blobsM.end() || at >= it->second.size) return;
    size_t const n = std::min(bytes.size(), it->second.size - at);
    std::memcpy(reinterpret_cast<char*>(it->second.words.data()) + at, bytes.data(), n);
}

inline std::string BlobObjectBuilder::bytes(std::string const& id) const
{
    auto it = blobsM.find(id);
    if (it == blobsM.end()) return std::string();
    return std::string(reinterpret_cast<char const*>(it->second.words.data()), it->second.size);
}

inline int BlobObjectBuilder::requests(std::string const& name) const
{
    auto it = requestsM.find(name);
    return it == requestsM.end() ? 0 : it->second;
}

inline int BlobObjectBuilder::requests_shared(std::string const& name) const
{
    auto it = sharedM.find(name);
    return it == sharedM.end() ? 0 : it->second;
}

inline int BlobObjectBuilder::total_requests() const
{
    int total = 0;
    for (auto const& entry : requestsM)
        total += entry.second;
    return total;
}

inline Kado::ObjectBuilderHandle* BlobObjectBuilder::create(std::string const& name,
                                                            Kado::ParamSet const& params,
                                                            std::string const& type, bool share)
{
    ++requestsM[name];
    if (share) ++sharedM[name];
    BlobHandle* handle = new BlobHandle();
    handle->builderM = this;
    ++liveM;
    std::string const id = params.find_string(name, "");
    auto it = id.empty() ? blobsM.end() : blobsM.find(id);
    if (it == blobsM.end()) {
        handle->errorInfoM.set_error(
            (Kado::SPrintf("Missing entry in param set for %s.") << name).str(), 3, "", 0);
        return handle;
    }
    Blob& blob = it->second;
    if (blob.type != type) {
        handle->errorInfoM.set_error(
            (Kado::SPrintf("Object %s is of type %s, not %s.") << id << blob.type << type).str(), 3,
            "", 0);
        return handle;
    }
    if (share) {
        handle->dataM = reinterpret_cast<char*>(blob.words.data());
    } else {
        handle->copyM = blob.words;
        handle->dataM = reinterpret_cast<char*>(handle->copyM.data());
    }
    handle->sizeM = static_cast<int>(blob.size);
    handle->failM = false;
    return handle;
}

inline bool BlobObjectBuilder::release(Kado::ObjectBuilderHandle* handle)
{
    --liveM;
    delete handle;
    return true;
}

inline std::string BlobObjectBuilder::PackInts(std::vector<int32_t> const& values)
{
    return Pack(KadoLx::vector<int32_t>(values.data(), values.data() + values.size()));
}

inline std::string BlobObjectBuilder::PackFloats(std::vector<float> const& values)
{
    return Pack(KadoLx::vector<float>(values.data(), values.data() + values.size()));
}

inline std::string BlobObjectBuilder::PackBytes(std::vector<unsigned char> const& values)
{
    return Pack(KadoLx::vector<unsigned char>(values.data(), values.data() + values.size()));
}

inline std::string BlobObjectBuilder::PackFloatVectors(
    std::vector<std::vector<float>> const& values)
{
    KadoLx::vector<KadoLx::vector<float>> outer;
    for (auto const& inner : values)
        outer.push_back(KadoLx::vector<float>(inner.data(), inner.data() + inner.size()));
    return Pack(outer);
}

}  // namespace kado_test

#endif
