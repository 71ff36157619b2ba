// The recognition library's master logger as the start-up configures it.
// The server layer sees no type of the library: the operation is declared
// here and defined by the bridge layer (bridge/logger_setup.cpp); the
// server's test programs define it in the test double of the bridge.
#ifndef KADO_ENGINE_LOGGER_SETUP_H
#define KADO_ENGINE_LOGGER_SETUP_H

// The library's log file, in the working directory (the run directory).
inline constexpr char kLibraryLogFile[] = "kado.log";

// Obtains the library's common logger once (with an empty parameter set
// when none exists yet), releases it and obtains it again from the set
//   Logger.Default.DebugLevel    = ERROR
//   Logger.Default.Overwrite     = 1
//   Logger.Default.FileName      = kado.log   (in the working directory)
//   Logger.Default.TlkToolkitDir = toolkit_dir (the SPCH_BIN directory)
// so that the library's records go to the same logging toolkit as the
// engine log.  A null toolkit_dir counts as empty.
void configure_master_logger(const char* toolkit_dir);

#endif
