// The baseform transducer over arbitrary model objects: the seven objects
// are carved from the input, each in storage of its exact size, and served
// through the package object builder.  When the transducer accepts them,
// phone strings inside its context bounds are converted and every query is
// asked of every phone, arc and alloarc; every answer must lie inside the
// tables, also after the objects' bytes change under the transducer.
//
// Input: records of a tag byte, a little-endian 16-bit length and that many
// bytes (cut at the end of the input).  Tags 0 to 6 are the objects in the
// order of kObjects, 7 the liaison keys (NUL-separated values of Number,
// L1, Number_of_Acceptors, Acceptors, Generate_Never, Generate_Always_L1,
// Generate_Terms__L1S, Generate_Terms__L1P, Accept_Never), 8 the phones of
// the strings to convert.  An object without a record is missing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bsftrans_kado.h"
#include "package_object_builder_kado.h"
#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace {

struct Object {
    char const* name;
    char const* type;
};

Object const kObjects[] = {
    {"Phone_Spellings", "vector_char"},
    {"Phone_SpellMap", "vector_int"},
    {"Alloarc2Arc", "vector_short"},
    {"Questions", "vector_char"},
    {"Decision_Tree", "vector_bsftrans_treenode"},
    {"Tree_Roots", "vector_int"},
    {"Phone2Arcs", "vector_short"},
};
int const kObjectCount = sizeof(kObjects) / sizeof(kObjects[0]);
int const kLiaisonTag = kObjectCount;
int const kPhonesTag = kObjectCount + 1;
char const* const kLiaisonKeys[] = {"Number",
                                    "L1",
                                    "Number_of_Acceptors",
                                    "Acceptors",
                                    "Generate_Never",
                                    "Generate_Always_L1",
                                    "Generate_Terms__L1S",
                                    "Generate_Terms__L1P",
                                    "Accept_Never"};

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

// The room a conversion of phones needs: one entry per arc-list entry.
size_t Room(Kado::BsfTrans const& t, std::vector<short> const& phones)
{
    size_t room = 0;
    for (short p : phones)
        room += size_t(t.phoneArcStartM[p + 1] - t.phoneArcStartM[p]);
    return room;
}

void Exercise(Kado::BsfTrans& t, std::string const& seed)
{
    int const phones = t.phoneCountM;
    Check(phones > 0 && t.arcCountM >= 0 && t.alloarcCountM >= 0);
    for (int p = 0; p < phones; ++p) {
        char const* name = t.Phone(short(p));
        Check(name != nullptr);
        short const back = t.Phone(name);
        Check(back >= -1 && back < phones);
        Check(t.get_external_name(p) == name);
    }
    Check(t.Phone(short(phones)) == nullptr);
    for (int a = 0; a < t.arcCountM; ++a) {
        short const p = t.PhoneofArc(short(a));
        Check(p >= -1 && p < phones);
    }
    for (int a = 0; a < t.alloarcCountM; ++a) {
        short const arc = t.ArcofAlloarc(short(a));
        Check(arc >= 0 && arc < t.arcCountM);
        short const p = t.PhoneofAlloarc(short(a));
        Check(p >= -1 && p < phones);
    }
    for (int c = 0; c < 4; ++c)
        Check(t.TPhone(Kado::PhoneClass_t(c)) == 0);
    t.MigratibleAlphabet(t.PersonalAlphabet());
    Check(std::strlen(t.LanguageAlphabet()) < 12);

    int left = 0, right = 0;
    Check(t.ContextBounds(left, right) == 0);
    Check(left >= 0 && right >= 0);
    if (left > 64 || right > 64) return;
    // Strings of up to 12 phones from the seed, with their context.
    for (size_t start = 0; start < seed.size() || start == 0; start += 12) {
        std::vector<short> all;
        size_t const n = std::min<size_t>(12, seed.size() - std::min(start, seed.size()));
        for (size_t i = 0; i < size_t(left) + n + size_t(right); ++i) {
            unsigned char const b =
                seed.empty() ? 0 : (unsigned char)seed[(start + i) % seed.size()];
            all.push_back(short(b % phones));
        }
        std::vector<short> converted(all.begin() + left, all.begin() + left + long(n));
        std::vector<short> out(Room(t, converted) + 1, -1);
        int const written = t.Phones2Alloarcs(int(n), all.data() + left, out.data());
        Check(written >= 0 && size_t(written) <= Room(t, converted));
        for (int k = 0; k < written; ++k)
            Check(out[size_t(k)] >= 0 && out[size_t(k)] < t.alloarcCountM);
        if (seed.empty()) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1 << 16)) return 0;
    kado_test::quiet_master_logger();
    std::unique_ptr<char[]> blobs[kObjectCount];
    int lengths[kObjectCount] = {};
    bool present[kObjectCount] = {};
    std::string liaisons;
    std::string seed;
    size_t at = 0;
    while (at + 3 <= size) {
        int const tag = data[at];
        size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        char const* bytes = reinterpret_cast<char const*>(data + at);
        at += length;
        if (tag < kObjectCount) {
            blobs[tag].reset(new char[length + 1]);
            std::memcpy(blobs[tag].get(), bytes, length);
            lengths[tag] = int(length);
            present[tag] = true;
        } else if (tag == kLiaisonTag) {
            liaisons.assign(bytes, length);
        } else if (tag == kPhonesTag) {
            seed.assign(bytes, length);
        }
    }

    Kado::PackageObjectBuilder builder;
    Kado::ParamSet params;
    for (char const* key : {"package.object_builder", "*.package.object_builder"})
        params.insert(key, Kado::kObjectBuilderTypeKado,
                      static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    for (int i = 0; i < kObjectCount; ++i) {
        if (!present[i]) continue;
        std::string const key = std::string("BsfTrans_Files.") + kObjects[i].name;
        params.insert(key + ".data", "void*", static_cast<void const*>(blobs[i].get()));
        params.insert(key + ".length", lengths[i]);
    }
    size_t from = 0;
    for (char const* key : kLiaisonKeys) {
        if (from >= liaisons.size()) break;
        size_t end = liaisons.find('\0', from);
        if (end == std::string::npos) end = liaisons.size();
        params.insert(std::string("BsfTrans_Liaisons.") + key, liaisons.substr(from, end - from));
        from = end + 1;
    }

    Kado::BsfTrans trans;
    if (trans.Initialize(params) != 0) return 0;
    Exercise(trans, seed);
    // The objects' bytes changed after loading, as a mapped package file
    // rewritten under the engine: the transducer answers as before, from
    // what it checked.
    for (int i = 0; i < kObjectCount; ++i)
        if (present[i]) std::memset(blobs[i].get(), 0x7F, size_t(lengths[i]));
    Exercise(trans, seed);
    return 0;
}
