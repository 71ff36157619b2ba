// The engine log: the one diagnostic channel of the server.
//
// Trace lines are assembled into whole lines and sent one record per line
// to the logging toolkit as "#<prefix><tag># <log id>[seq=<n>] <line>".
// Operator messages ("DRQAE" numbers) go to the toolkit as catalogue records
// and are mirrored as engine-log lines (Message).  The log also keeps two
// plain files in the run directory: "engine.log" (its own notices, the texts
// of severe errors, and whatever is written into `stream`) and "error.log"
// (severe errors under time-stamped separators).
//
// Sixteen log types share one 32-bit level word, two bits (level 0 to 3)
// each.  A caller tests the level before it formats anything:
//
//     if (LoggerP->IsOn(LOG_VOC, 2)) {
//         LoggerP->Lock();
//         LoggerP->tag = LoggerP->types[LOG_VOC].tag;
//         LoggerP->Log("...%s\n", text);
//         LoggerP->Unlock();
//     }
//
// One recursive lock serialises all writing.
#ifndef KADO_ENGINE_LOGFILE_H
#define KADO_ENGINE_LOGFILE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include <pthread.h>

#include "tlk.h"
#include "ucv.h"

struct LogType {
    uint32_t mask;
    const char* tag;
};

// Indexes of the log types in Logfile::StaticLogTypes.
enum LogTypeIndex {
    LOG_ENG = 0,
    LOG_WSI = 1,
    LOG_AUD = 2,
    LOG_SIG = 3,
    LOG_CMPNTS = 4,
    LOG_STCK = 5,
    LOG_LM = 6,
    LOG_AW = 7,
    LOG_TRN = 8,
    LOG_NBST = 9,
    LOG_CONF = 10,
    LOG_SRCH = 11,
    LOG_VOC = 12,
    LOG_API = 13,
    LOG_SEQ = 14,
    LOG_LAT = 15,
    LOG_RECO = 16,
    LOG_TYPE_COUNT = 17
};

// Masks of the levels: M(1), M(2), M(3).
const uint32_t LOG_LEVEL_1 = 0x55555555u;
const uint32_t LOG_LEVEL_2 = 0xaaaaaaaau;
const uint32_t LOG_LEVEL_3 = 0xffffffffu;

// The level word at set-up: ENG and API at level 1.
const uint32_t LOG_INITIAL_LEVEL = 0x40000010u;

// Typed argument codes of the toolkit's argument lists (and of Message).
const int LOG_ARG_INT = 502;
const int LOG_ARG_DOUBLE = 505;
const int LOG_ARG_TEXT = 507;

// Whether a byte would act in the log rather than show: below 0x20 or 0x7f.
// A newline ends the engine log's record there, and what follows would read
// as a record of its own.
bool is_log_control(unsigned char byte);
bool has_log_controls(const char* text);
// The text with its control bytes as a backslash and three octal digits
// (a newline as "\012"), the form in which the log writes bytes of 0x80 and
// above; every other byte as it is.  For a text that another chose (a
// client's name, version or directory) before it goes into a trace line.
std::string escape_log_controls(const char* text);

class Logfile {
public:
    // No constructor or destructor of its own: Construct and Destruct do the
    // work, so the static Corvane::Logger needs no dynamic initialisation.

    // Reference-counted set-up and tear-down.
    void Construct();
    void Destruct();

    // Opens the toolkit (properties file "asrengine_log.properties" in
    // `dir`) and the log file `path` with `mode`; the prefix defaults to
    // "ASR".  The third and fifth arguments are not used.  0 or -1.
    int Open(const char* path, const char* mode, const char* unused_dir, const char* dir,
             char* unused_name, char* prefix);
    // Output to a stream handed in by the caller.  0 or -1.
    int Open(const char* path, FILE* file);

    void Lock();
    void Unlock();

    // printf-style; adds the text to the line buffer and sends every
    // completed line as one toolkit record.  Returns the bytes added.
    int Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int LogVA(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Log under the lock with the tag of log type `type` (LOG_ENG ...).  The
    // caller has tested the level.
    int LogAs(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int LogAsVA(int type, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

    // One line of 80 characters: the title, a blank and dashes.
    int Header(const char* text);

    // A severe error: banner and text in the log file, text in "error.log".
    int Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Holds "error.log" open (hold != 0) or closes it (hold == 0).
    int Error(int hold);

    int Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int Skip(int count);
    int Flush();
    int Console();
    int Close();

    // Sets the types of the mask `types` to `level` (1 to 3; anything else
    // turns them off).
    int Set_Log_Level(unsigned types, int level);

    // True when log type `type` is at `level` or above.  Level 0 always
    // passes; levels above 3 and negative levels test level 3.
    bool IsOn(int type, int level) const;

    // Address of the toolkit's log object.
    TlkObject* getTlkLogObj();

    // Texts converted to UTF-8 for toolkit records, under the lock, in five
    // rotating buffers of 1000 bytes of the calling thread: a result stays
    // valid for five conversions of that thread.  A control byte of the text
    // comes out as a backslash and three octal digits (see
    // escape_log_controls), so that a name or file name cannot end a record.
    const char* text_to_utf8(const char* text);
    const char* filename_to_utf8(const char* path);

    // "Mar  4 09:05:03.007 2009", or "?TimeNotAvailable?".
    static const char* Timestamp();

    // Operator message.  `text` is the message's default text
    // ("DRQAE0004W: %s %s: Failed to open file '%s'."), `number` its
    // catalogue number; the arguments are the toolkit's typed pairs
    // (LOG_ARG_TEXT and a text, LOG_ARG_INT and an int, LOG_ARG_DOUBLE and a
    // double), the first the session log identifier, the second (in most
    // messages) the reporting routine, closed by 0.  Under the lock: one
    // toolkit record by the severity letter (W, E or I after the four
    // digits), then, when ENG is at level 1, the engine-log form
    // "DRQAE0004W: Warning: <routine>: Failed to open file '<file>'.\n"
    // ("Error! " for E, nothing for I).  Returns 0.
    int Message(int number, const char* text, ...);
    int MessageVA(int number, const char* text, va_list args);

    // Members, in this order.
    int format;                // engine_log_fmt of the defaults; not used here
    char* prefix;              // program prefix of every record
    int pending;               // bytes of an unfinished line in `line`
    char line[4096];           // pending text
    const LogType* types;      // StaticLogTypes
    uint32_t level;            // the level word
    const char* tag;           // tag written into the records
    char* utf8_buffers[5];     // kept for the layout; results are per thread
    int utf8_size;             // 1000
    int utf8_index;            // buffer last used
    int converter_codepage;    // code page of `converter`
    ucv_cs_t converter;        // process code page to UTF-8
    ucv_cs_t default_codeset;  // the code set of the system's locale

    static const LogType StaticLogTypes[LOG_TYPE_COUNT];
    static TlkObject TlkLogObj;     // 0 when none
    static int tlklog_seq;          // number of the next text record (from 1)
    static int logger_initialized;  // Construct calls minus Destruct calls
    static int state;               // 0 file, 1 console, 2 caller's stream, 3 closed
    static FILE* stream;            // output of states 0 to 2
    static FILE* ferr;              // "error.log" while held by Error(1)
    static char* name;              // log file name up to its first "."

private:
    int WriteFormatted(bool indented_line, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    void SendRecord(const char* text);
    // Says once (DRQAE0097W) that the toolkit's file could not be moved
    // aside and grows past its bound.
    void TellStuckRotation();
    void ErrorSeparator(FILE* file);
    FILE* OpenErrorLog();
    void MakeConverter();
};

#endif
