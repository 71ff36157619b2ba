// The engine bridge's audio operations (getSampleRate, Mic_On, load_pcm,
// Mic_Off, Query_Param) and the start of a new utterance
// (Set_NewUtterance), which the bridge object does not build
// yet: for the programs that link the bridge object (its tests, fuzz
// targets and the benchmarks), whose audio controller runs without an
// engine behind it.  The programs over the scripted bridge take these from
// support/bridge_double.cpp instead.
#include "kadolx_engine_wrapper.h"

int KadoLxEngineWrapper::getSampleRate() { return -1; }

bool KadoLxEngineWrapper::Mic_On() { return true; }

bool KadoLxEngineWrapper::load_pcm(const void*, int, int) { return true; }

void KadoLxEngineWrapper::Mic_Off() {}

bool KadoLxEngineWrapper::Query_Param(const char*, void*&, int*) { return false; }

int KadoLxEngineWrapper::Set_NewUtterance(const char*) { return 1; }
