// The life of the engine process: the command line, the configuration and
// system variables, the run directory, the autostart segment that lets
// launchers and clients on the host find the engine, the engine log, the
// order in which the process-wide objects are built and torn down, the
// handlers of allocation failure and caught signals, and the exit
// statuses (0 the loop ended, 1 no mailbox, 255 start-up failures and
// fatal signals, 801 allocation failure).
//
// One engine runs on a run directory: the engine locks the directory for
// its life, and a start that finds it locked ends with status 255 and a
// message on standard error naming the process that holds the lock, before
// it opens or truncates anything.  The autostart segment of the run
// directory's key is replaced only when it records this run directory and
// no engine can be using it (the lock is this engine's, or nothing is
// attached); a segment that records another run directory (two key files
// meeting in one key), belongs to another user or cannot be read is left
// alone: the engine says so on standard error and in its log, with the
// ipcrm that removes a stale one, and takes a new key file (a new inode,
// so a new key) for a segment of its own.
//
// The program's main only calls engine_main; the test programs of the
// server call it too, over the test double of the engine bridge.
#ifndef KADO_ENGINE_ENGINE_MAIN_H
#define KADO_ENGINE_ENGINE_MAIN_H

#include <cstdint>

class WSI;
class DEC;

// "SPCH_CFG=" and the configuration path while the configuration is
// opened; afterwards the run directory (wsi_parms.run_dir, and spch_run
// unless it is named relative to the folder the engine started in: spch_run
// then holds its full name).
const int RUN_BUFF_SIZE = 4106;
extern char run_buff[RUN_BUFF_SIZE];

extern WSI* wsi;
extern DEC* deco;

// The record sent once to the launcher named on the command line.
struct LauncherRecord {
    int32_t port;  // host byte order
    char unused[24];
};
static_assert(sizeof(LauncherRecord) == 28, "the launcher record is 28 bytes");

// Start-up, main loop and shut-down; the process's exit status.
int engine_main(int argc, char** argv);

// Gives the protocol library's annotation chain the grammar-process
// functions, with which it opens a vocabulary that is a compiled grammar
// (step 1 of the start-up).
void Install_Grammar_Functions();

// The new-handler: DRQAE0414E and exit(801).
void OnNomemory();
// Called by the signal catcher with the signal number before it closes
// the log.
void OnSignal(int signal);

class Stanza;

// The start-up's keys of the defaults stanza: backup_engine_logs (-1 when
// absent), append_engine_log (1 only for exactly "true") and engine_log_fmt.
void Read_Log_Defaults(Stanza& configuration);

// The key of the autostart segment of the key file `path`.
int autostart_key(const char* path);
// Detaches and removes the segment, deletes its key file when this engine
// made it and the name still stands for it, and closes it; a second call
// does nothing.
void Remove_Autostart_Seg();
// Publishes the listening port and the run directory in the segment and
// sends the launcher record when a launcher port was given.
void Autostart_Complete();
// 2 to the power n.
int exp_backoff(int n);

// Deletes the engine, error and router log backups older than `days`
// (every one for 0 or less).
void Delete_Backup_Logs(int days);
// Renames "engine.log" and "error.log" with a time stamp.
void Backup_Log_Files();

#endif
