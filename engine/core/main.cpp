// asrengine: the speech-recognition engine server.  The start-up, the main
// loop and the shut-down are engine_main's; this program links them with
// the engine bridge and the recognition library.
//
//   asrengine [RUN_DIR [CONFIG]] [SPCH_PORT=[n]] [SPCH_AUTOSTART_PORT=n]
#include "engine_main.h"

int main(int argc, char** argv) { return engine_main(argc, argv); }
