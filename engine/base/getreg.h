// Environment look-up of the engine server.
#ifndef KADO_ENGINE_GETREG_H
#define KADO_ENGINE_GETREG_H

// The value of the environment variable name, or null.
const char* getreg(const char* name);

#endif
