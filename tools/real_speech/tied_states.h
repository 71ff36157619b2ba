// The tied states of the phone set's binary file ("mdef"), as far as the
// acoustic side needs them: for every tied state its transition matrix, its
// position in the phone and whether it belongs to silence or noise.  The
// model shares one codebook and one transition matrix per base phone, so
// the codebook is the matrix's number.
//
// The file is read by the phone set's reader (phonetic.h).
//
// Not linked into the product.
#ifndef KADO_TOOLS_REAL_SPEECH_TIED_STATES_H
#define KADO_TOOLS_REAL_SPEECH_TIED_STATES_H

#include <string>
#include <vector>

#include "real_speech.h"

namespace kado_tools {

// One entry per tied state; false with the reason in error.
bool ReadTiedStates(std::string const& bytes, std::vector<TiedState>& states, std::string& error);

}  // namespace kado_tools

#endif
