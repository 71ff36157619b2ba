// The routine tracer: one trace level, set by the decoder module.  The
// routine trace itself is governed by the SEQ log type of the engine log.
#ifndef KADO_ENGINE_TRACER_H
#define KADO_ENGINE_TRACER_H

class Tracer {
public:
    // No constructor or destructor of its own: Construct and Destruct do
    // the work, so a static Tracer needs no dynamic initialisation.
    void Construct();              // trace level := 0
    void Destruct();               // nothing
    int Set_Log_Level(int level);  // stores the level; 0

    int level;
};

#endif
