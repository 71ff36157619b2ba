// The logger the stack decoder's units write to.
#pragma once

#include "logger_kado.h"

namespace Kado {

inline Logger& Log() { return *getLogger(); }

}  // namespace Kado
