// The phonetic readers over arbitrary bytes: the first byte chooses the
// phone definition reader ('m') or the pronunciation dictionary reader
// (anything else); the rest is the file.  What a reader accepts must be
// consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "phonetic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 20) return 0;
    std::string const bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    std::string error;
    if (data[0] == 'm') {
        kado_tools::PhoneSet phones;
        if (!phones.read(bytes, error)) {
            if (error.empty() || phones.phone_count() != 0) abort();
            return 0;
        }
        for (int32_t id = 0; id < phones.phone_count(); ++id) {
            kado_tools::PhoneDefinition const& p = phones.phone(id);
            if (p.base < 0 || p.base >= phones.base_count()) abort();
            if (p.tmat < 0 || p.tmat >= phones.tmat_count()) abort();
            for (int32_t s : phones.tied_states(id))
                if (s < 0 || s >= phones.tied_state_count()) abort();
            if (p.left >= 0 && phones.triphone(p.base, p.left, p.right, p.position) != id) abort();
        }
        std::vector<kado_tools::TiedStatePlace> places;
        if (kado_tools::TiedStatePlaces(phones, places, error))
            for (kado_tools::TiedStatePlace const& place : places)
                if (place.tmat < 0 || place.state < 0 || place.state >= phones.states_per_phone())
                    abort();
    } else {
        kado_tools::PronunciationDictionary dictionary;
        if (!dictionary.read(bytes, error)) {
            if (error.empty() || dictionary.size() != 0) abort();
            return 0;
        }
    }
    return 0;
}
