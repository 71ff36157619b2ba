// Time-stamp files: one line per event, for timing studies.
//
// A Stamper writes a plain-text file named by Use_File.  A time-zero line
// ("%12u %8s   %s\n": the caller's number, the label and "time zero") marks
// the start of a study, an event line ("%12lu %8s   " followed by the
// caller's printf-style text) the clock ticks of the process-time call at
// the event and a label, and a continuation the caller's text alone; the
// caller supplies the newlines of events and continuations.
//
// The ticks count from a base the process takes at its first stamp, in 64
// bits, so they do not wrap however long the process runs.
//
// The file is opened (for writing, emptied) by the first operation that
// needs it, and again by a later one whenever it is not open: a failed open
// is retried on the next call.  After a failed write or flush the file is
// opened again without being emptied: the stamps before the failure stay,
// and the line the failure cut is cut off.  A failed open writes "Stamper:
// Unable to open stamping file [name]" to standard error; a failed open,
// write, flush or close leaves the stamper failed until the next open.
#ifndef KADO_ENGINE_STAMPER_H
#define KADO_ENGINE_STAMPER_H

#include <sys/times.h>

#include <cstdarg>
#include <cstdio>

#include "corvane.h"

class Stamper : public Corvane {
public:
    enum State { NOT_OPENED = 0, OPEN = 1, FAILED = 2, CLOSED = 3 };

    Stamper() = default;
    // Closes an open file.
    ~Stamper() override;
    Stamper(const Stamper&) = delete;
    Stamper& operator=(const Stamper&) = delete;

    // Keeps a copy of the file name (null forgets it).  0.
    int Use_File(const char* name);
    // 0 when the file is open (opening it when it is not), -1 without a
    // name or when it cannot be opened.
    int Open();
    // Writes the time-zero line; 0, or -1 when the file cannot be opened.
    int Time_Zero(const char* label, unsigned number);
    // Writes an event line; the characters of the text part, -1 when the
    // file cannot be opened, a negative result when the line cannot be
    // written.
    int Event(const char* label, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Writes the text; the characters written, -1 when the file is not
    // open, a negative result when the text cannot be written.
    int Continue(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // 0 when not open, else the result of flushing the file.
    int Flush();
    // 0 when not open, else the result of closing the file.
    int Close();

    State state() const { return state_; }

private:
    // The result of a write: a negative one marks the stamper failed.
    int written(int result);
    // Writes the caller's text (none for a null format) to the open file.
    int text(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    char* name_ = nullptr;
    FILE* file_ = nullptr;
    struct tms times_ = {};
    State state_ = NOT_OPENED;
    // Set by a failed write or flush: the file is opened again without
    // being emptied, until an open of it succeeds or another is named.
    bool keep_ = false;
};

#endif
