// Root class of the server's classes, the routine trace and the numbered
// error-message formats.
//
// The class holds the one engine log (Corvane::Logger) and the tracer
// (Corvane::Trace) and keeps them set up while any Corvane object lives.
// Every server routine calls Sequence on entry with its name, so that the
// signal catcher can name the routine that was running, and so that the
// engine log shows the flow of routines when the SEQ log type is raised.
#ifndef KADO_ENGINE_CORVANE_H
#define KADO_ENGINE_CORVANE_H

#include "logfile.h"
#include "tracer.h"

class Corvane {
public:
    Corvane();
    virtual ~Corvane();

    // Per-object logging hook; does nothing.
    virtual void Log(int level);

    // Stores the program name (the pointer, not a copy).
    static void CurrentProgram(const char* name);

    // Records routine as the running routine and writes " --- Sequence --- "
    // and the routine name to the engine log when SEQ is at `level` or above
    // (level 0 always writes; 3 and above and negative levels need SEQ at 3).
    // The tracer and the last argument are not consulted.
    static void Sequence(Tracer& tracer, int level, const char* routine, int unused);

    static Logfile Logger;
    static Tracer Trace;
    static const char* current_program;  // "<unknown>" until CurrentProgram
    static const char* current_routine;  // "<unknown>" until Sequence
    static int logger_initialized;       // live objects holding Logger
    static int trace_initialized;        // live objects holding Trace
};

// The process's own Corvane object, for code that has none at hand.
extern Corvane System;
// The tracer that callers pass to Sequence (Corvane::Trace).
extern Tracer& Trace;
// The engine log (Corvane::Logger).
extern Logfile* LoggerP;

#endif
