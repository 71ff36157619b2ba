// The server core's rows for what lies below it: the operations the select
// loop and the signal catcher hand on (server_core.h), what the decoder and
// the audio side report (server_reports.h), and the autostart segment's
// steps of the main loop and the exit handler (wsconfig.h).  Each is
// installed before main runs, as the start-up installs its side of the
// engine bridge (engine_main.cpp), so that the catcher, built before main,
// reaches the server from the start.
#include "engine_main.h"
#include "focus.h"
#include "pap_direct.h"
#include "server_core.h"
#include "server_reports.h"
#include "wsattach.h"
#include "wsconfig.h"
#include "wsi_direct.h"
#include "wsi_dispatch.h"
#include "wsset.h"

namespace {

const ServerCore loopRow = {
    Dispatch_Workstation_Messages,
    client_gone,
    Force_Mic_Off,
    [] {
        if (PAP_Dir) PAP_Dir->Process_Audio();
    },
    [] {
        if (PAP_Dir) PAP_Dir->Process_Errors();
    },
    inform_clients_of_termination,
};

const ServerReports reportsRow = {
    Switch_Focus,
    [](const char* request_id, int utterance, int code) {
        return WSI_Dir.Decoding_Failed(request_id, utterance, code);
    },
    [] {
        if (PAP_Dir) PAP_Dir->Disable_Alerts();
    },
    [](int state, unsigned time) { return WSI_Dir.Speech_State(state, time); },
    [](short level, unsigned time) { return WSI_Dir.Audio_Level(level, time); },
    [](int state) { return WSI_Dir.Mic_State(state); },
    Force_Mic_Off,
    Exit_Reduced_CPU_Mode,
};

struct InstallServerRows {
    InstallServerRows()
    {
        serverCore = &loopRow;
        serverReports = &reportsRow;
        autostart_publish = Autostart_Complete;
        autostart_remove = Remove_Autostart_Seg;
    }
} installServerRows;

}  // namespace
