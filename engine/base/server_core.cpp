// The server core as the select loop and the signal catcher see it.
#include "server_core.h"

const ServerCore* serverCore = nullptr;
