// Test doubles of the operations of the server's later parts that the
// server core calls (the audio module, the decoder facade, recognition
// termination, reduced CPU mode, the session clean-up, the shared word
// buffer).  Each counts its calls; none is reached before a recognizer
// was initialised, so the server's tests expect most counts to stay 0.
#ifndef KADO_TESTS_SERVER_SEAMS_H
#define KADO_TESTS_SERVER_SEAMS_H

#include <map>
#include <string>

namespace kado_test {

// Calls by name ("Terminate_Recognizer", "DC_Direct::Close_Session(appid)",
// ...), since the last reset.
std::map<std::string, int>& seam_calls();
int seam_count(const std::string& name);

}  // namespace kado_test

#endif
