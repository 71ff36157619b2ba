// Environment look-up of the engine server.
#include "getreg.h"

#include <cstdlib>

const char* getreg(const char* name) { return name ? std::getenv(name) : nullptr; }
