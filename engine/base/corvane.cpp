// Root class of the server's classes and the routine trace.
#include "corvane.h"

// The engine log and the tracer have no constructors of their own, so they
// are ready (zeroed) before any dynamic initialisation; the first Corvane
// constructor sets them up, wherever that object lives.
Logfile Corvane::Logger;
Tracer Corvane::Trace;
const char* Corvane::current_program = "<unknown>";
const char* Corvane::current_routine = "<unknown>";
int Corvane::logger_initialized = 0;
int Corvane::trace_initialized = 0;

Corvane System;
Tracer& Trace = Corvane::Trace;
Logfile* LoggerP = &Corvane::Logger;

Corvane::Corvane()
{
    Logger.Construct();
    ++logger_initialized;
    if (trace_initialized == 0) Trace.Construct();
    ++trace_initialized;
}

Corvane::~Corvane()
{
    if (trace_initialized-- == 1) Trace.Destruct();
    if (logger_initialized-- >= 1) Logger.Destruct();
}

void Corvane::Log(int) {}

void Corvane::CurrentProgram(const char* name) { current_program = name; }

void Corvane::Sequence(Tracer&, int level, const char* routine, int)
{
    if (Logger.IsOn(LOG_SEQ, level)) {
        Logger.LogAs(LOG_SEQ, "%s %s\n", " --- Sequence --- ", routine ? routine : "");
    }
    current_routine = routine;
}
