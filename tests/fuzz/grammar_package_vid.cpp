// Arbitrary VID text and language-model tables inside a valid stack
// vocabulary package, read by the bridge (get_params_from_old_package): the
// input is split at its first two NUL bytes into the VID text, the class
// table and the class-size table; the package is read from a block of its
// exact size, and nothing may be read outside it or written into it.
#include <cstdint>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool kLogger = (kado_test::ensure_master_logger(), true);
    (void)kLogger;
    static const std::string kBgf = [] {
        std::string image, error;
        if (!kado_tools::WriteBinaryGrammar("language EnUs;\n<r> = a | b;\n", true, image, error))
            std::abort();
        return image;
    }();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        size_t end = k < 2 ? input.find('\0', at) : std::string::npos;
        if (end == std::string::npos) end = input.size();
        if (at <= input.size()) parts[k] = input.substr(at, end - at);
        at = end + 1;
    }
    std::string package, error;
    if (!kado_tools::WritePackage({{"bgf", kBgf},
                                   {"vid", parts[0]},
                                   {"bof", ""},
                                   {"pbc", ""},
                                   {"fmc", ""},
                                   {"cw", parts[1]},
                                   {"cs", parts[2]},
                                   {"t", std::string(24, '\x01')}},
                                  package, error))
        return 0;
    std::unique_ptr<char[]> block(new char[package.size()]);
    std::memcpy(block.get(), package.data(), package.size());
    SharedFileImage image(static_cast<int>(package.size()), block.get());
    Kado::ParamSet params;
    std::unique_ptr<Resolve> vid;
    get_params_from_old_package(&image, params, "/nonexistent/v.pkg", "v", vid);
    if (std::memcmp(block.get(), package.data(), package.size()) != 0) std::abort();
    std::vector<void*> handles;
    for (Kado::ParamIter it(params); it; ++it)
        if (it.get_name().compare(0, 13, "parse_handle.") == 0)
            handles.push_back(params.find_ptr(it.get_name(), "void*", nullptr));
    for (void* h : handles)
        lxgpClose(h);
    return 0;
}
