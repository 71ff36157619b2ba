// Arbitrary bytes as a grammar package read by the bridge
// (get_params_from_old_package), in a block of their exact size: nothing may
// be read outside it, and every pointer entry must lie inside it or in a
// buffer of the VID resolver.  Odd first bytes edit a valid package of each
// kind (graph, stack vocabulary, finite-state grammar) instead.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "grammar_package.h"
#include "kado_log_capture.h"
#include "kadolx_bridge.h"
#include "lxgp.h"
#include "param_set_kado.h"
#include "resolve.h"
#include "shared_file_image.h"

namespace {

std::string bgf()
{
    std::string image, error;
    if (!kado_tools::WriteBinaryGrammar("language EnUs;\n<r> = alpha | beta;\n", true, image,
                                        error))
        std::abort();
    return image;
}

std::string package(const std::vector<kado_tools::PackageMember>& members)
{
    std::string image, error;
    if (!kado_tools::WritePackage(members, image, error)) std::abort();
    return image;
}

std::vector<std::string> bases()
{
    const std::string vid =
        "Vocabulary:\n    Word-Nums = [wn]\n    Baseform-Nums = [bn]\n    Word-Flags = [bn]\n"
        "    Word-Spellings = [sp]\n    Number-Language-Models = 1\n    Language-Models = M\n"
        "M:\n    Language-Model-Type = n\n    LM-nGram-Index = [sp]\n    LM-nGram-Data = [sp]\n"
        "    LM-Class-of-Word = [wn]\n    LM-Class-Size = [cs]\n    LM-Lambdas = [la]\n"
        "Default-Externals:\n    e = [ext]\n";
    const std::string fsg = package({{"bgf", bgf()},
                                     {"fsg", "F"},
                                     {"bof", ""},
                                     {"pbc", ""},
                                     {"fmc", ""},
                                     {"l2w", ""},
                                     {"tlb", ""}});
    return {
        package({{"bgf", bgf()}, {"fsm", "GRAPH"}}),
        package({{"bgf", bgf()},
                 {"vid", vid},
                 {"bof", "OF"},
                 {"pbc", "BC"},
                 {"fmc", ""},
                 {"wn", std::string("\x01\x00\x02\x00", 4)},
                 {"bn", std::string(8, '\0')},
                 {"sp", "a\0b\0"},
                 {"cs", std::string("\x00\x00\xfe\xff", 4)},
                 {"la", std::string(12, '\x01')},
                 {"ext", fsg}}),
        fsg,
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> kBases = bases();
    static const bool kLogger = (kado_test::ensure_master_logger(), true);
    (void)kLogger;
    std::string bytes;
    if (size > 0 && (data[0] & 1)) {
        bytes = kBases[(size > 1 ? data[1] : 0) % kBases.size()];
        for (size_t i = 2; i + 2 < size && !bytes.empty(); i += 3)
            bytes[(size_t(data[i]) << 8 | data[i + 1]) % bytes.size()] = char(data[i + 2]);
    } else {
        bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    // The exact size, so that a read past the end is seen.
    std::unique_ptr<char[]> block(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    SharedFileImage image(static_cast<int>(bytes.size()), block.get());
    Kado::ParamSet params;
    std::unique_ptr<Resolve> vid;
    get_params_from_old_package(&image, params, "/nonexistent/g.pkg", "g", vid);
    std::vector<void*> handles;
    for (Kado::ParamIter it(params); it; ++it)
        if (it.get_name().compare(0, 13, "parse_handle.") == 0)
            handles.push_back(params.find_ptr(it.get_name(), "void*", nullptr));
    for (void* h : handles)
        lxgpClose(h);
    return 0;
}
