// The ARPA reader of the n-gram store tools over arbitrary text, and, for a
// model it accepts, the conversion into both store layouts.  A refusal must
// name its line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "arpa_lm.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<char const*>(data), size));
    kado_tools::ArpaModel model;
    std::string error;
    if (!kado_tools::ReadArpa(in, model, error)) {
        Check(error.compare(0, 5, "line ") == 0);
        return 0;
    }
    for (int version : {3, 5}) {
        kado_tools::NgramPackageImage image;
        if (!kado_tools::ConvertArpa(model, version, image, error)) continue;
        Check(image.classes.size() == image.vocabulary.size());
        Check(image.lambdas.size() % 12 == 0 && !image.lambdas.empty());
        Check(image.store.index.size() == 16 + 8 * image.classes.size());
    }
    return 0;
}
