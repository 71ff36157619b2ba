// Writers of pool files and package pools.
#include "baseform_pool_writer.h"

#include <cstdint>
#include <cstring>

namespace kado_tools {

namespace {

// The count is in elements, not bytes: two int32_t offsets take 12 bytes packed and 8 bare. An
// empty list still gets its zero count, or no bytes at all when bare.
template <class T>
std::string Packed(std::vector<T> const& items, bool bare)
{
    std::string out;
    if (!bare) {
        int32_t const count = int32_t(items.size());
        out.append(reinterpret_cast<char const*>(&count), 4);
    }
    if (!items.empty())
        out.append(reinterpret_cast<char const*>(items.data()), items.size() * sizeof(T));
    return out;
}

}  // namespace

std::string PoolFileBytes(std::vector<Pronunciation> const& list, PoolFileOptions const& options)
{
    std::string out;
    if (options.header) {
        out.push_back('\0');
        out += std::to_string(options.version) + "." + options.language;
        out.push_back('\0');
    }
    for (Pronunciation const& p : list) {
        out += p.spelling;
        out.push_back('\0');
        // An empty sounds-like spelling still writes its zero, so each record of such a file has
        // three zero-ended fields.
        if (options.version > 0) {
            out += p.sounds_like;
            out.push_back('\0');
        }
        out.append(p.phones.begin(), p.phones.end());
        out.push_back('\0');
    }
    // With an empty list the last byte would be the header's, or there would be none to remove.
    if (options.cut_last && !list.empty()) out.pop_back();
    return out;
}

// The offset arrays run in parallel, one element per pronunciation. For "a" with phones 5 6, then
// "b" sounding like "bee" with phone 7, the prints-like offsets are 0 2, the sounds-like offsets 0
// 4, the baseforms 2 5 6 1 7 and their offsets 0 3.
std::vector<PackedObject> PackPool(std::vector<Pronunciation> const& list,
                                   PoolPackageOptions const& options)
{
    std::vector<char> spellings;
    std::vector<int32_t> printsLike, soundsLike, offsets;
    std::vector<unsigned char> baseforms;
    for (Pronunciation const& p : list) {
        printsLike.push_back(int32_t(spellings.size()));
        spellings.insert(spellings.end(), p.spelling.begin(), p.spelling.end());
        spellings.push_back('\0');
        if (p.sounds_like.empty()) {
            // Without a spelling of its own the entry points at the printed one, which keeps the
            // arrays the same length.
            soundsLike.push_back(printsLike.back());
        } else {
            soundsLike.push_back(int32_t(spellings.size()));
            spellings.insert(spellings.end(), p.sounds_like.begin(), p.sounds_like.end());
            spellings.push_back('\0');
        }
        offsets.push_back(int32_t(baseforms.size()));
        baseforms.push_back((unsigned char)p.phones.size());
        baseforms.insert(baseforms.end(), p.phones.begin(), p.phones.end());
    }
    bool const bare = options.old_format;
    std::vector<PackedObject> out;
    if (!options.from_package) {
        out.push_back({"Spellings", "vector_char", Packed(spellings, bare)});
        out.push_back({"Prints_like_Offsets", "vector_int", Packed(printsLike, bare)});
        if (options.sounds_like)
            out.push_back({"Sounds_like_Offsets", "vector_int", Packed(soundsLike, bare)});
    }
    out.push_back({"Baseforms", "vector_char", Packed(baseforms, bare)});
    out.push_back({"Offsets", "vector_int", Packed(offsets, bare)});
    return out;
}

void PoolPackage::load(std::vector<Pronunciation> const& list, PoolPackageOptions const& options)
{
    load(PackPool(list, options), options);
}

void PoolPackage::load(std::vector<PackedObject> const& packed, PoolPackageOptions const& options)
{
    // The entries refer to the bytes held in objects, so the member is filled before they are made
    // and must not change while params is in use.
    objects = packed;
    // Starting from an empty set keeps flags such as old_format from an earlier load out of this
    // one.
    params = Kado::ParamSet();
    std::string const prefix = "BsfPool.Standard_Baseforms";
    InsertPackedEntries(params, objects, prefix);
    params.insert(prefix + ".File-Prefix", options.file_prefix);
    params.insert(prefix + ".Alphabet", options.alphabet);
    params.insert(prefix + ".Codepage", options.codepage);
    if (options.old_format) params.insert(prefix + ".old_format", true);
    if (options.from_package) params.insert(prefix + ".from_package", true);
    // The pointer is converted to the interface before it becomes void, since the address of a
    // base can differ from that of the whole object. It points into this package, so a copy of
    // params needs this package to stay alive and in place.
    for (char const* key : {"package.object_builder", "*.package.object_builder"})
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
}

}  // namespace kado_tools
