// The engine configuration of the server object (the services, defaults
// and exits stanzas) and the connect exit it names, the check of the run
// directory, the exit handler that tells the clients the engine is gone,
// the engine-initiated microphone stop and the check on the training
// child.
#ifndef KADO_ENGINE_WSCONFIG_H
#define KADO_ENGINE_WSCONFIG_H

#include "stanza.h"

// Fills the configuration fields of wsi_parms and connect_cmd; never ends
// the process.
void Process_Config_File(Stanza& configuration);
// 0 when the run directory (the working directory) can be read, written
// and searched; -1 after DRQAE0301E otherwise.
int Check_Constraints();
// Engine-log trace of the system variables and services.
void Log_State();
// After every select pass (arm 1) and at each attach (arm 0).  0.
int Check_On_Children(int arm);

// Turns the microphone off as a microphone-off request would.
void Force_Mic_Off(int);
// The exit routine: tells every attached client that the engine
// terminates, releases the held locks, closes the listening socket and
// ends the internal connection.
void inform_clients_of_termination();

// The connect exit of the exits stanza; null for none.
extern char* connect_cmd;
// Starts the connect exit with the number of clients and of recognition
// clients, without a shell and without waiting; the child is reaped.
void Run_Connect_Exit();

// The autostart segment's steps that the main loop and the exit handler
// take, the start-up's (engine_main.h: Autostart_Complete,
// Remove_Autostart_Seg), installed before main runs (server_sides.cpp);
// null: nothing to do.
extern void (*autostart_publish)();
extern void (*autostart_remove)();

#endif
