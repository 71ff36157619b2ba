// What the decoder and the audio side report to the server core.
#include "server_reports.h"

const ServerReports* serverReports = nullptr;
