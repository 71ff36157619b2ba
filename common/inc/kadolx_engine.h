// The recognition engine as its client sees it: the engine interface, its
// callbacks, the run and stop options and the API parameter names.
#ifndef KADO_KADOLX_ENGINE_H
#define KADO_KADOLX_ENGINE_H

#include "asr_engine_kado.h"

#endif
