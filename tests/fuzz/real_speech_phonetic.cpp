// The phonetic readers over arbitrary bytes: the first byte chooses the
// phone definition reader ('m') or the pronunciation dictionary reader
// (anything else); the rest is the file.  What a reader accepts must be
// consistent, and so must the stack decoder's transducer made of an
// accepted phone definition (of a few base phones: the making is quadratic
// in the phones).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "phonetic.h"
#include "transducer.h"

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
        if (phones.base_count() <= 12) {
            kado_tools::RealTransducer transducer;
            if (!kado_tools::BuildRealTransducer(phones, transducer, error)) {
                if (error.empty()) abort();
                return 0;
            }
            size_t const tied = size_t(phones.tied_state_count());
            if (transducer.phones.size() != size_t(phones.base_count()) + 2 ||
                transducer.arc_of_state.size() != tied ||
                transducer.objects.alloarc_to_arc.size() != tied ||
                transducer.objects.roots.size() != size_t(transducer.arcs))
                abort();
            for (int32_t arc : transducer.arc_of_state)
                if (arc < 0 || arc >= transducer.arcs) abort();
            std::vector<Kado::TreeNode> const& nodes = transducer.objects.nodes;
            for (size_t n = 1; n < nodes.size(); ++n)
                if (nodes[n].iNoM == 0 &&
                    (nodes[n].iPositionM < 0 || size_t(nodes[n].iPositionM) >= tied))
                    abort();
        }
    } else {
        kado_tools::PronunciationDictionary dictionary;
        if (!dictionary.read(bytes, error)) {
            if (error.empty() || dictionary.size() != 0) abort();
            return 0;
        }
    }
    return 0;
}
