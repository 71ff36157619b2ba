// Common ground of the user database's record classes.
#include "records.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logfile.h"
#include "nlsfunc.h"
#include "server_text.h"
#include "session_log.h"

namespace {

// Gives the record classes their path building, value copying, number reading and shared messages.
// The three message functions pass a number, a text, the routine and a subject to recordsMessage,
// which adds the log id of the current session and hands it all to the logger. The other helpers
// keep no state and report trouble through their result: false, a cut value or 0.
void recordsMessage(int number, const char* text, const char* routine, const char* what)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     routine, LOG_ARG_TEXT, what, 0);
}

}  // namespace

bool formatPath(char* buffer, size_t size, const char* format, ...)
{
    if (size == 0) return false;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length the whole result needs, without the NUL. Eight characters into
    // a buffer of 8 return 8 and count as cut.
    if (n < 0 || (size_t)n >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

void copyValue(char* buffer, size_t size, const char* value)
{
    if (size == 0) return;
    size_t n = 0;
    if (value != nullptr) {
        while (value[n] != '\0') {
            // A lead byte directly before the NUL counts as a single byte, so the scan cannot step
            // over the terminator.
            size_t width = dbcsleadbyte((unsigned char)value[n]) && value[n + 1] != '\0' ? 2 : 1;
            // One byte stays free for the NUL. With size 4, two bytes copied and a double-byte
            // character next, 2 + 2 reaches 4 and the character is left out whole.
            if (n + width >= size) break;
            n += width;
        }
        std::memcpy(buffer, value, n);
    }
    buffer[n] = '\0';
}

// "-12abc" reads as -12. The result 0 can mean the number zero, no digits or a value out of range,
// and callers cannot tell these apart.
long long decimalValue(const char* text, long long minimum, long long maximum)
{
    if (text == nullptr) return 0;
    while (std::isspace((unsigned char)*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // Beyond this every value is out of any range of the records.
    const long long limit = 1LL << 40;
    long long value = 0;
    for (; std::isdigit((unsigned char)*text); ++text) {
        value = value * 10 + (*text - '0');
        // Checked after every digit, so the next multiplication by ten stays far inside a long
        // long however many digits the text has.
        if (value > limit) return 0;
    }
    if (negative) value = -value;
    return value < minimum || value > maximum ? 0 : value;
}

void fileOpenMessage(const char* routine, const char* file)
{
    recordsMessage(4, kMsgOpen, routine, LoggerP->filename_to_utf8(file ? file : ""));
}

void storageMessage(const char* routine, const char* list)
{
    recordsMessage(1, kMsgStorage, routine, list);
}

void directoryMessage(const char* routine, const char* directory)
{
    recordsMessage(84, kMsgDirectory, routine,
                   LoggerP->filename_to_utf8(directory ? directory : ""));
}

void engineTrace(const char* format, ...)
{
    if (LoggerP->IsOn(LOG_ENG, 1)) {
        va_list args;
        va_start(args, format);
        LoggerP->LogAsVA(LOG_ENG, format, args);
        va_end(args);
    }
    // The flush happens even when the trace is off.
    LoggerP->Flush();
}
