// Package images arrive from clients and files: the manager must refuse
// every damaged one before any walk and never read outside the image, and
// the objects served from a valid one must unpack within their sizes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsftrans_treenode_kado.h"
#include "object_builder_itf_kado.h"
#include "package_object_builder_kado.h"
#include "packagemngr_kado.h"
#include "vector_kadolx.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

// A bounded unpack either fails or stays within the object.
template <class C>
void Unpack(Kado::ObjectBuilderHandle const* h)
{
    C container;
    int bytes = Kado::unpack_memory_kado(container, h->get_data(), h->get_size());
    Check(bytes == -1 || (bytes >= 4 && bytes <= h->get_size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An aligned copy, as images are kept.
    std::vector<uint32_t> image((size + 3) / 4 + 1, 0);
    if (size) std::memcpy(image.data(), data, size);
    char const* begin = reinterpret_cast<char const*>(image.data());

    Kado::PackageMngr manager(begin, size);
    Check(manager.is_valid() != manager.get_error_info().is_error());
    Kado::PackageIterator found = manager.find("PARS");
    Check(found.get() == nullptr || (found.get() >= begin && found.get() + 8 <= begin + size));
    manager.find("PARS", "INST", "am", "data", "", nullptr, nullptr);
    (void)manager.printTree();
    (void)manager.printChildren();
    (void)manager.printParam("p");

    Kado::ParamSet params;
    try {
        manager.extractParamDump(params, "", "");
        manager.extractParamDump(params, "am", "am");
    } catch (std::invalid_argument const&) {
        // Parameter text that does not parse is refused.
    }
    Kado::ParamSet entries;
    manager.extractParam(entries, "");
    Check(manager.is_valid() || entries.empty());

    Kado::PackageObjectBuilder builder;
    entries.insert("package.object_builder", Kado::kObjectBuilderTypeKado,
                   static_cast<void const*>(static_cast<Kado::ObjectBuilderItf*>(&builder)));
    std::string const suffix = ".length";
    std::vector<std::string> names;
    for (Kado::ParamIter it(entries); !it.at_end(); ++it) {
        std::string const& name = it.get_name();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name.substr(0, name.size() - suffix.size()));
    }
    for (std::string const& name : names) {
        Kado::ObjectBuilderHandle* h =
            Kado::ObjectBuilderCreateG(name, entries, "vector_float", true);
        if (!h->fail()) {
            Check(h->get_data() >= begin && h->get_data() + h->get_size() <= begin + size);
            Unpack<KadoLx::vector<float>>(h);
            Unpack<KadoLx::vector<char>>(h);
            Unpack<KadoLx::vector<short>>(h);
            Unpack<KadoLx::vector<KadoLx::vector<float>>>(h);
            Unpack<KadoLx::vector<Kado::TreeNode>>(h);
            Unpack<Kado::Matrix<float>>(h);
        }
        Check(Kado::ObjectBuilderReleaseG(h));
    }
    return 0;
}
