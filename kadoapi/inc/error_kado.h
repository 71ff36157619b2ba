// Error records, status values and the library's ways of failing: logged
// errors (SetErrorSubG, CopyErrorSubG), the fatal path (ErrorSubG) and
// logged exceptions (ThrowSubG).
#ifndef KADO_ERROR_KADO_H
#define KADO_ERROR_KADO_H

#include <cstdint>
#include <string>

#include "types_kado.h"

namespace Kado {

// The codes of error records.  A caller that must tell one failure from
// another compares the record's code with these names; the message says the
// rest.  The numbers are fixed: callers outside the library see them.
enum ErrorCode : int32_t {
    errorNoneE = 0,                // no error; set as a code it is stored as errorGenericE
    errorGenericE = -1,            // a failure without a code of its own
    errorSearchStepE = -2,         // a frame step of the Viterbi search failed
    errorBadArgumentE = 1,         // a null pointer, an input not rewound, a size or index the
                                   // call cannot use, a file a feature reader cannot open
    errorNotSupportedE = 2,        // not supported by this frame source, or not before its
                                   // segment is open
    errorMissingObjectE = 3,       // a parameter entry or model object that is missing,
                                   // cannot be read or does not fit
    errorBadSetupE = 4,            // an initialisation refused: the input's dimension, the
                                   // window, the mel filter file
    errorMismatchE = 5,            // inputs or model parts that disagree (sizes, rates)
    errorBadContentE = 6,          // damaged content: a package, a file, a parameter text
    errorNotEnabledE = 7,          // the search has no grammar enabled under the handle
    errorInputViolationE = 8,      // an input that breaks its interface
    errorRepositionE = 9,          // an output that cannot be repositioned
    errorInvalidValueE = 10,       // an invalid parameter value, null pointer or status code
    errorFileAccessE = 11,         // a file that cannot be opened or read
    errorNoMemoryE = 12,           // an allocation failed
    errorStepFailedE = 13,         // a whole step failed: an initialisation, a call-back, a
                                   // frame operation in the wrong state
    errorSeekNotSupportedE = 110,  // the source cannot be repositioned
    errorSeekOutOfRangeE = 111,    // a position outside the source's frames
    errorSeekToStartOnlyE = 112,   // the source goes back to its first frame only
    errorNoGarbageModelE = 113,    // a grammar's garbage model cannot be used
};

// An error code and a message that grows one line per caller: the newest
// context first, the place where the error arose last.  Each line ends in a
// location tag " [[file:line]]" when the file is known and the line is > 0.
class ErrorInfo {
public:
    ErrorInfo() : iCodeM(0) {}

    // Replaces code and message; a code of errorNoneE is stored as
    // errorGenericE.
    void set_error(std::string const& text, int code, std::string const& file, int line);
    // Puts a line in front of the message; the code is unchanged.  On a
    // record without an error this is set_error(text, -1, file, line).
    void add_info(std::string const& text, std::string const& file, int line);

    // Source file of the last location tag, or "<unknown>".
    std::string get_file() const;
    // Line number of the last location tag, or 0.
    int get_line() const;

    int get_code() const { return iCodeM; }
    std::string const& get_message() const { return szMessageM; }
    bool is_error() const { return iCodeM != 0; }
    // Back to code 0 and an empty message.
    void clear()
    {
        iCodeM = 0;
        szMessageM.clear();
    }

    // One message line: the text ("<unknown>" when empty) and the tag.
    static std::string format_line(std::string const& text, std::string const& file, int line);

private:
    int32_t iCodeM;
    std::string szMessageM;
};

// The result of every frame operation.
enum StatusCode : int32_t {
    statusErrE = -2,  // error; the reason is in the object's error record
    statusEofE = -1,  // end of data, or the task is finished
    statusWaitE = 0,  // nothing yet: wait for more input
    statusOkE = 1     // ok
};

// The three status bits of a DataStatus word.
enum DataStatusValue : uint32_t { dataInvalidE = 1, dataOkE = 2, dataSilenceE = 4 };

// The 32-bit flag word that travels with each frame.  Bit 8 marks a frame
// that arrived while a prompt played; higher bits are module marks.
class DataStatus {
public:
    DataStatus() : uWordM(0) {}
    explicit DataStatus(uint32_t word) : uWordM(word) {}

    // Assigning dataInvalidE sets that bit and keeps the others; assigning
    // dataOkE or dataSilenceE clears dataInvalidE and the other of the two.
    DataStatus& operator=(DataStatusValue v);

    // Tests v's bit, whatever the other bits hold.
    bool operator==(DataStatusValue v) const { return (uWordM & v) != 0; }
    bool operator!=(DataStatusValue v) const { return !(*this == v); }

    uint32_t get_word() const { return uWordM; }
    void set_word(uint32_t word) { uWordM = word; }
    explicit operator uint32_t() const { return uWordM; }

private:
    uint32_t uWordM;
};

// Logs text at ERROR through the default logger, then err.set_error(...).
void SetErrorSubG(ErrorInfo& err, std::string const& text, int code, char const* file, int line);
// dst takes src's code and message, then dst.add_info(text, file, line);
// the whole message is logged at DEBUG.
void CopyErrorSubG(ErrorInfo& dst, ErrorInfo const& src, std::string const& text, char const* file,
                   int line);
// Fatal: logs text at ERROR and ends the process with _exit(-1) (status
// 255); no exit handlers, destructors or stream flushes run.
[[noreturn]] void ErrorSubG(std::string const& text, char const* file, int line);
// Ends the process with _exit(status).
[[noreturn]] void ExitG(int status);

// Places for a debugger breakpoint; ThrowSubG calls the second before
// every throw.
void ErrorBreakpointG();
void ExceptionBreakpointG();

// Logs an exception's text at ERROR through the default logger (as a
// character-pointer item of the record); the logging half of ThrowSubG.
void LogExceptionSubG(char const* text, char const* file, int line);

// Logs the exception's message at ERROR and throws a copy of it.  Used with
// std::invalid_argument, std::runtime_error, std::bad_alloc and
// std::logic_error.
template <class E>
[[noreturn]] void ThrowSubG(E exception, char const* file, int line)
{
    LogExceptionSubG(exception.what(), file, line);
    ExceptionBreakpointG();
    throw exception;
}

}  // namespace Kado

// Records an error with its place: logged at ERROR, then set in info.
#define KADO_SET_ERROR(info, text, code) ::Kado::SetErrorSubG((info), (text), (code), KADO_HERE)
// Copies src's error into dst and adds a context line with its place.
#define KADO_COPY_ERROR(dst, src, text) ::Kado::CopyErrorSubG((dst), (src), (text), KADO_HERE)
// Adds a context line with its place to an error record.
#define KADO_ADD_INFO(info, text) (info).add_info((text), KADO_HERE)
// Logs the exception's text with its place and throws it.
#define KADO_THROW(exception) ::Kado::ThrowSubG((exception), KADO_HERE)
// Logs text with its place and ends the process.
#define KADO_FATAL(text) ::Kado::ErrorSubG((text), KADO_HERE)

#endif
