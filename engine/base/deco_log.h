// Engine-log helpers of the decoder's and the baseforms' units: a line of
// one log type when that type is at the level asked, and a header line.
#ifndef KADO_ENGINE_DECO_LOG_H
#define KADO_ENGINE_DECO_LOG_H

#include "logfile.h"

// Logs under the tag of `type` when it is at `level` or above.
void deco_log(int type, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Logs the header line `title` under the tag of `type` at `level`.
void deco_header(int type, int level, const char* title);

#endif
