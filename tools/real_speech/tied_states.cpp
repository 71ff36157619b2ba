#include "tied_states.h"

#include "phonetic.h"

namespace kado_tools {

bool ReadTiedStates(std::string const& bytes, std::vector<TiedState>& states, std::string& error)
{
    states.clear();
    PhoneSet phones;
    std::vector<TiedStatePlace> places;
    if (!phones.read(bytes, error) || !TiedStatePlaces(phones, places, error)) return false;
    // The model shares one codebook and one transition matrix per base
    // phone: the codebook is the matrix's number, and so is the base phone.
    for (TiedStatePlace const& place : places) {
        TiedState t;
        t.codebook = t.matrix = place.tmat;
        t.position = place.state;
        // Silence and the fillers ("+NAME+") are not speech.
        t.silence =
            t.matrix == phones.silence() ||
            (t.matrix < phones.base_count() && phones.base_name(t.matrix).compare(0, 1, "+") == 0);
        states.push_back(t);
    }
    return true;
}

}  // namespace kado_tools
