// Sounds-like conversion files and spellings through the pronunciation
// service: the input is a 2-byte little-endian table length, the bytes of a
// conversion file, one byte of flags, then the spelling.  A conversion must
// consist of replacement texts only (never longer than the spelling times
// the table), and a sounds-like part must be a short tail of the spelling.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bsi_direct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > 1 << 20) return 0;
    size_t tableLength = (size_t)data[0] | (size_t)data[1] << 8;
    if (tableLength > size - 3) tableLength = size - 3;
    const uint8_t* table = data + 2;
    const int quiet = data[2 + tableLength] & 1;
    const std::string spelling(reinterpret_cast<const char*>(data + 3 + tableLength),
                               size - 3 - tableLength);
    const char* text = spelling.c_str();  // up to its first NUL

    BSI_Direct service;
    const int read = service.slsRead(table, tableLength);
    if (read != 0 && service.HasConversionTable()) abort();

    if (service.slsConvert(text, quiet) == 0) {
        const size_t bound = std::strlen(text) * (tableLength + 1);
        if (std::strlen(service.ConvertedText()) > bound) abort();
        if (!service.HasConversionTable() && *text && *text != '/') abort();
    }

    const char* part = service.extractSoundslike(text);
    if (part != text) {
        const size_t n = std::strlen(part);
        if (n == 0 || n > (size_t)BSI_Direct::kSoundsLikeLimit || std::strchr(part, '_')) abort();
    }

    std::string given, converted;
    if (service.Make_Soundslike(text, given, converted, quiet) == 0 &&
        !service.HasConversionTable() && converted != text)
        abort();
    if (given.size() > (size_t)BSI_Direct::kSoundsLikeLimit) abort();
    return 0;
}
