// The routine tracer.
#include "tracer.h"

void Tracer::Construct() { level = 0; }

void Tracer::Destruct() {}

// Any int is taken as is; the old level isn't returned.
int Tracer::Set_Log_Level(int new_level)
{
    level = new_level;
    return 0;
}
