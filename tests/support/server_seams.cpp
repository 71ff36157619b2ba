// The call counts of the doubles of the server's later parts
// (support/decoder_seams.cpp and the like).  The audio module is the real
// controller (engine/audio/pap_direct), driven by the tests through the audio
// libraries of tests/support.
#include "server_seams.h"

namespace kado_test {

std::map<std::string, int>& seam_calls()
{
    static std::map<std::string, int> calls;
    return calls;
}

int seam_count(const std::string& name)
{
    auto found = seam_calls().find(name);
    return found == seam_calls().end() ? 0 : found->second;
}

}  // namespace kado_test
