// The engine log.
#include "logfile.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "nlsfunc.h"
#include "server_text.h"
#include "session_log.h"
#include "shared_file_image.h"
#include "spchmutex.h"
#include "sysvars.h"

// Indexed by log type. Each mask selects the two bits of the level word that hold the type's
// level; the last two entries share a pair, so LAT and RECO are switched together.
const LogType Logfile::StaticLogTypes[LOG_TYPE_COUNT] = {
    {0xc0000000u, "ENG"},    {0x30000000u, "WSI"},  {0x0c000000u, "AUD"},  {0x03000000u, "SIG"},
    {0x00300000u, "CMPNTS"}, {0x00c00000u, "STCK"}, {0x000c0000u, "LM"},   {0x00030000u, "AW"},
    {0x0000c000u, "TRN"},    {0x00003000u, "NBST"}, {0x00000c00u, "CONF"}, {0x00000300u, "SRCH"},
    {0x000000c0u, "VOC"},    {0x00000030u, "API"},  {0x0000000cu, "SEQ"},  {0x00000003u, "LAT"},
    {0x00000003u, "RECO"},
};

TlkObject Logfile::TlkLogObj = nullptr;
int Logfile::tlklog_seq = 1;
// Counts Construct calls not yet matched by Destruct; only the first and the last do the work.
int Logfile::logger_initialized = 0;
// 0 is a file the log opened, 1 the console, 2 a stream that belongs to the caller, 3 closed.
int Logfile::state = 3;
FILE* Logfile::stream = nullptr;
// The error.log held open between Error(1) and Error(0), otherwise null.
FILE* Logfile::ferr = nullptr;
char* Logfile::name = nullptr;

namespace {

const int kFormatBufferSize = 2048;  // formatted text: at most 2047 bytes
// The last byte may be taken at 2043 and grow to a four-byte escape, so one call copies at most
// 2047 bytes before the truncation mark.
const int kAddLimit = 2044;          // bytes one call adds before it stops
const int kLineBufferSize = 4096;
const int kConversionSize = 1000;
const char kTruncated[] = " ... (truncated)\n";

pthread_mutex_t log_lock;
pthread_mutexattr_t log_lock_attributes;
bool lock_ready = false;
bool reporting_lock_failure = false;  // keeps a failing lock from recursing
bool switching_to_console = false;    // a failure while switching does not switch again
char format_buffer[kFormatBufferSize];
char timestamp_buffer[64];

// The log hands its stream to others (the audio library writes into it), who
// keep it while the log moves to another file, to the console, or closes.
// So the first stream the log opens itself stays for the life of the process:
// a later file or the console is moved under it, and closing the log points
// it at /dev/null instead of freeing it.
FILE* kept_stream = nullptr;

// The stream the log writes into after opening `opened`: the kept one, now
// writing into the file `opened` was opened on.
FILE* keep_stream(FILE* opened)
{
    if (!opened || opened == stderr) return opened;
    if (!kept_stream) return kept_stream = opened;
    // Text still buffered belongs to the old file and must reach it before the descriptor changes.
    std::fflush(kept_stream);
    // dup3 sets close-on-exec only when asked, so the setting of the newly opened file is carried
    // over.
    int flags = (fcntl(fileno(opened), F_GETFD) & FD_CLOEXEC) ? O_CLOEXEC : 0;
    // The new file takes over the old descriptor number, so whoever holds the kept FILE pointer
    // writes into the new file. If that fails, the log uses the newly opened stream itself.
    if (dup3(fileno(opened), fileno(kept_stream), flags) < 0) return opened;
    std::fclose(opened);
    // An error left from the previous file must not be taken for one of the new file.
    std::clearerr(kept_stream);
    return kept_stream;
}

// Closes a stream the log opened itself; the result of the close, or of
// the last flush for the kept stream, which goes on writing into nothing.
int close_stream(FILE* file)
{
    if (file != kept_stream) return std::fclose(file);
    int rc = std::fflush(file);
    int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing >= 0) {
        // The descriptor number stays in use, so no file opened later can receive it and catch the
        // writes of those still holding the stream. A failure here is reported only if the flush
        // had none.
        if (dup3(nothing, fileno(file), O_CLOEXEC) < 0 && rc == 0) rc = EOF;
        close(nothing);
    }
    std::clearerr(file);
    return rc;
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// vsnprintf that takes a null format as an empty text.
int format_text(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int format_text(char* out, size_t size, const char* format, va_list args)
{
    if (!format) {
        out[0] = '\0';
        return 0;
    }
    // The result is the length the whole text would need, which is how LogVA learns that the
    // buffer cut it.
    return std::vsnprintf(out, size, format, args);
}

uint32_t level_mask(int level)
{
    switch (level) {
        case 0:
            return 0;
        case 1:
            return LOG_LEVEL_1;
        case 2:
            return LOG_LEVEL_2;
        // Any level outside 0 to 2, negative ones included, counts as level 3.
        default:
            return LOG_LEVEL_3;
    }
}

// Appends the text of a typed argument list (LOG_ARG_* pairs closed by 0)
// formatted by `format` to `out`: each "%" field takes the next pair and
// is written with its flags, width and precision and the conversion that
// suits the value's type.
void format_typed(std::string& out, const char* format, va_list* args)
{
    // Set once a type other than the three known ones is read, normally the closing 0. Nothing may
    // be read from the list after that, so the remaining fields are copied out as they stand.
    bool args_done = false;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        const char* start = p++;
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        while (*p && std::strchr("hlLqjzt", *p))
            ++p;
        // The format ended inside a field, so the unfinished field is written literally and takes
        // no argument.
        if (!*p) {
            out.append(start);
            break;
        }
        char conversion = *p++;
        int type = args_done ? 0 : va_arg(*args, int);
        if (type != LOG_ARG_INT && type != LOG_ARG_DOUBLE && type != LOG_ARG_TEXT) {
            args_done = true;
            out.append(start, static_cast<size_t>(p - start));
            continue;
        }
        // Flags, width and precision of the field, without length modifiers.
        std::string field;
        // Length modifiers are dropped because the value is passed as a plain int, double or text:
        // "%ld" with an int pair is printed with "%d".
        for (const char* q = start; q < p - 1; ++q)
            if (!std::strchr("hlLqjzt", *q)) field += *q;
        char buffer[512];
        if (type == LOG_ARG_INT) {
            int value = va_arg(*args, int);
            // The type in the list wins over the letter in the format: "%5s" with an int pair
            // becomes "%5d", so snprintf is never given a value of the wrong type.
            field += std::strchr("diouxXc", conversion) ? conversion : 'd';
            std::snprintf(buffer, sizeof(buffer), field.c_str(), value);
            out += buffer;
        } else if (type == LOG_ARG_DOUBLE) {
            double value = va_arg(*args, double);
            field += std::strchr("eEfFgGaA", conversion) ? conversion : 'f';
            std::snprintf(buffer, sizeof(buffer), field.c_str(), value);
            out += buffer;
        } else {
            const char* value = va_arg(*args, const char*);
            if (!value) value = "(null)";
            field += 's';
            // Measured first, so that a text of any length is written whole; the numeric branches
            // are limited to the 512-byte buffer.
            int needed = std::snprintf(nullptr, 0, field.c_str(), value);
            if (needed > 0) {
                std::string text(static_cast<size_t>(needed) + 1, '\0');
                std::snprintf(&text[0], text.size(), field.c_str(), value);
                text.resize(static_cast<size_t>(needed));
                out += text;
            }
        }
    }
}

// Skips the first typed pair of an argument list.
void skip_typed_pair(va_list* args)
{
    // The type must be read first, since it decides how the value is fetched from the list.
    int type = va_arg(*args, int);
    if (type == LOG_ARG_INT)
        (void)va_arg(*args, int);
    else if (type == LOG_ARG_DOUBLE)
        (void)va_arg(*args, double);
    else if (type == LOG_ARG_TEXT)
        (void)va_arg(*args, const char*);
}

}  // namespace

void Logfile::Construct()
{
    // Later calls only raise the count, so a second user does not reset the level, the tag or the
    // pending text.
    if (logger_initialized++ > 0) return;
    types = StaticLogTypes;
    for (char*& buffer : utf8_buffers) {
        buffer = static_cast<char*>(std::calloc(kConversionSize, 1));
    }
    utf8_size = kConversionSize;
    utf8_index = 0;
    level = LOG_INITIAL_LEVEL;
    tag = StaticLogTypes[LOG_ENG].tag;
    prefix = nullptr;
    pending = 0;
    format = 0;
    converter_codepage = 0;
    converter = nullptr;
    default_codeset = nullptr;

    int rc = pthread_mutexattr_init(&log_lock_attributes);
    // Recursive because locked methods call each other: LogAsVA locks and calls LogVA, which locks
    // again. A plain mutex would block its own thread there.
    if (rc == 0) rc = pthread_mutexattr_settype(&log_lock_attributes, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = spch_mutex_create(&log_lock, &log_lock_attributes);
    if (rc == 0) {
        lock_ready = true;
    } else {
        // lock_ready stays false, which turns Lock and Unlock into no-ops; logging goes on without
        // mutual exclusion.
        Console();
        Print("Logfile: Unable to create log mutex, rc %d.\n", rc);
        Flush();
    }
}

void Logfile::Destruct()
{
    if (logger_initialized <= 0) return;
    Lock();
    // Other users remain, so only the count goes down.
    if (logger_initialized-- > 1) {
        Unlock();
        return;
    }
    logger_initialized = 0;
    if (TlkLogObj) {
        TlkCloseToolkit();
        TlkLogObj = nullptr;
    }
    Close();
    std::free(name);
    name = nullptr;
    Unlock();
    if (lock_ready) {
        // Cleared before the mutex goes away, so that a later Lock or Unlock does not touch a
        // destroyed mutex.
        lock_ready = false;
        spch_mutex_uncreate(&log_lock);
        pthread_mutexattr_destroy(&log_lock_attributes);
    }
    std::free(prefix);
    prefix = nullptr;
    // The converter may be the default code set itself, which was not created here and must not be
    // freed.
    if (converter && converter != default_codeset) ucv_cs_free(converter);
    converter = nullptr;
    converter_codepage = 0;
    for (char*& buffer : utf8_buffers) {
        std::free(buffer);
        buffer = nullptr;
    }
}

void Logfile::MakeConverter()
{
    default_codeset = ucv_get_def_cs();
    if (converter && converter != default_codeset) ucv_cs_free(converter);
    converter_codepage = vt_get_cp();
    char number[32];
    std::snprintf(number, sizeof(number), "%ld", static_cast<long>(converter_codepage));
    // The code set is asked for by the code page number as text, such as "850" for code page 850;
    // when there is none, the default code set stands in.
    converter = ucv_cs_new(number);
    if (!converter) converter = default_codeset;
}

// Sets up the prefix, code sets, message catalogue path and toolkit, then moves the stream to
// `path`. Returns 0, or -1 with the log switched to the console when the toolkit object or the
// file cannot be had. The unnamed parameters are ignored.
int Logfile::Open(const char* path, const char* mode, const char*, const char* dir, char*,
                  char* new_prefix)
{
    Lock();
    if (!dir) dir = "";
    std::free(prefix);
    prefix = strdup(new_prefix ? new_prefix : "ASR");

    std::string codeset_dir = std::string(dir) + "/codeset/";
    ucv_set_dir(codeset_dir.c_str());

    std::string catalogue = std::string(dir) + "/msg_cat/%L/%N.cat";
    // The catalogue is prepended only when it is not there yet, so that repeated opens do not make
    // the search path grow.
    const char* nlspath = ucv_get_nlspath();
    bool present = false;
    for (const char* found = std::strstr(nlspath, catalogue.c_str()); found;
         found = std::strstr(found + 1, catalogue.c_str())) {
        // A match counts only as a whole entry between colons: "/a/msg_cat/%L/%N.cat" found inside
        // "/b/a/msg_cat/%L/%N.cat" has a letter before it and is passed over.
        char after = found[catalogue.size()];
        if ((found == nlspath || found[-1] == ':') && (after == '\0' || after == ':')) {
            present = true;
            break;
        }
    }
    if (!present) ucv_prepend_nlspath(catalogue.c_str());

    utf8_index = 0;
    // Comes after the code set directory is set, so that the converter is looked up with the new
    // directory.
    MakeConverter();

    std::string properties = std::string(dir) + "/asrengine_log.properties";
    TlkOpenToolkit(properties.c_str());
    TlkLogObj = TlkGetObject("myLog", 0);
    if (!TlkLogObj) {
        Console();
        Print("ERROR: could not initialize logger 'TlkLogObj'\n");
        Flush();
        Unlock();
        return -1;
    }

    // Keeps the decimal point a "." in formatted numbers, whatever locale the process runs in.
    std::setlocale(LC_NUMERIC, "C");

    // The previous stream is closed first; this leaves state at 3 until the new file is known to
    // be open.
    Close();
    // Set by the first open that has a path and kept until Destruct; ErrorSeparator puts it at the
    // head of error.log entries.
    if (!name && path) name = strndup(path, vt_strcspn(path, "."));
    stream = (path && mode) ? keep_stream(fopen_regular_file(path, mode)) : nullptr;
    if (stream) {
        state = 0;
        Unlock();
        return 0;
    }
    Console();
    Print("Logfile: Unable to open logging file [%s]\n", path ? path : "<null>");
    Flush();
    Unlock();
    return -1;
}

// Logs into a stream the caller opened and goes on owning: with state 2, Close flushes it but does
// not close it. A null file moves the log to the console and returns -1.
int Logfile::Open(const char* path, FILE* file)
{
    Lock();
    if (!name && path) name = strndup(path, vt_strcspn(path, "."));
    if (file) {
        if (state == 0) Close();  // the file of the previous Open
        stream = file;
        state = 2;
        Unlock();
        return 0;
    }
    Console();
    Print("Logfile: Unable to open logging file [%s]\n", path ? path : "<null>");
    Print("Logfile: File handle is null!\n");
    Flush();
    Unlock();
    return -1;
}

void Logfile::Lock()
{
    if (!lock_ready) return;
    int rc = spch_mutex_wait(&log_lock);
    // Reporting goes through Error, which may call Lock again; the flag stops a mutex that keeps
    // failing from recursing without end.
    if (rc != 0 && !reporting_lock_failure && IsOn(LOG_ENG, 1)) {
        reporting_lock_failure = true;
        Error("Error: Unable to lock log mutex, rc %d.\n", rc);
        reporting_lock_failure = false;
    }
}

void Logfile::Unlock()
{
    if (!lock_ready) return;
    int rc = spch_mutex_clear(&log_lock);
    if (rc != 0 && !reporting_lock_failure && IsOn(LOG_ENG, 1)) {
        reporting_lock_failure = true;
        Log("Error: Unable to clear log mutex, rc %d.\n", rc);
        reporting_lock_failure = false;
    }
}

bool Logfile::IsOn(int type, int test_level) const
{
    if (type < 0 || type >= LOG_TYPE_COUNT) return false;
    uint32_t mask = StaticLogTypes[type].mask;
    // Both sides are cut down to the bits of one type, so the comparison is between two levels of
    // that type alone. Level 0 has no bits and is therefore on for every valid type.
    return (level_mask(test_level) & mask) <= (level & mask);
}

// Hands one record to the toolkit; callers hold the lock, which guards tag and sequence number.
// With prefix "ASR" and tag "AUD" the record reads "#ASRAUD# ", the session's log id, "[seq=7] "
// and the text.
void Logfile::SendRecord(const char* text)
{
    if (!TlkLogObj) return;
    TlkLogText(TlkLogObj, "#%s%s# %s[seq=%d] %s", LOG_ARG_TEXT, prefix ? prefix : "", LOG_ARG_TEXT,
               tag ? tag : "", LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_INT,
               tlklog_seq, LOG_ARG_TEXT, text, 0);
    ++tlklog_seq;
}

void Logfile::TellStuckRotation()
{
    char name[4097];
    // Message ends by calling this method again, so the recursion runs until the toolkit reports
    // no further failure.
    if (TlkTakeRotationFailure(name, static_cast<int>(sizeof(name))) != 1) return;
    Message(54, kMsgRename, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
            "Logfile", LOG_ARG_TEXT, filename_to_utf8(name), 0);
}

int Logfile::Log(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int added = LogVA(fmt, args);
    va_end(args);
    return added;
}

int Logfile::LogAs(int type, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int added = LogAsVA(type, fmt, args);
    va_end(args);
    return added;
}

int Logfile::LogAsVA(int type, const char* fmt, va_list args)
{
    // An unknown type is logged as ENG instead of being dropped, which also keeps the table index
    // in range.
    if (type < 0 || type >= LOG_TYPE_COUNT) type = LOG_ENG;
    Lock();
    // Set under the same lock as the text, so another thread cannot change the tag in between. The
    // tag is not put back: a later plain Log goes on using it.
    tag = StaticLogTypes[type].tag;
    int added = LogVA(fmt, args);
    Unlock();
    return added;
}

// Collects text in `line` and sends a record to the toolkit at each newline; text without one
// waits for the next call. Nothing here writes to `stream`, which serves Print, Trace, Skip and
// Error. Returns the bytes added, with escapes and truncation mark counted.
int Logfile::LogVA(const char* fmt, va_list args)
{
    Lock();
    // format_buffer is shared by all threads, so it may be filled only while the lock is held.
    int whole = format_text(format_buffer, sizeof(format_buffer), fmt, args);
    // A formatting error adds no text, but the call still goes through the steps below.
    if (whole < 0) whole = 0;
    int formatted = whole < kFormatBufferSize ? whole : kFormatBufferSize - 1;

    // The added bytes, with bytes of 0x80 and above as octal escapes.
    char added[kAddLimit + 4 + sizeof(kTruncated)];
    int count = 0;
    int copied = 0;
    while (copied < formatted && count < kAddLimit) {
        unsigned char byte = static_cast<unsigned char>(format_buffer[copied++]);
        if (byte < 0x80) {
            added[count++] = static_cast<char>(byte);
        } else {
            // Size 5 is the backslash, three digits and the terminator: byte 0xE9 becomes \351.
            // The terminator is overwritten by the next byte.
            std::snprintf(added + count, 5, "\\%03o", byte);
            count += 4;
        }
    }
    // Bytes were dropped when the text did not fit the formatting buffer or
    // the copy stopped before its end; such a line is marked and closed.
    bool cut = whole > formatted || copied < formatted;
    int held = pending < 0 || pending > kLineBufferSize ? 0 : pending;
    // With 1500 bytes held and 600 new ones the sum 2100 exceeds 2048, so the held text goes out
    // as a record of its own and the new text starts an empty line.
    bool overflow = held + count > kFormatBufferSize;

    if (cut || overflow) {
        if (held > 0) {
            line[held] = '\0';
            SendRecord(line);
            held = 0;
        }
        if (cut) {
            // The mark ends in a newline, so the loop below sends the cut text at once and nothing
            // later is joined to it.
            std::memcpy(added + count, kTruncated, sizeof(kTruncated) - 1);
            count += static_cast<int>(sizeof(kTruncated) - 1);
        }
    }
    std::memcpy(line + held, added, static_cast<size_t>(count));
    int total = held + count;

    // Every newline ends a record; the rest stays pending.
    int begin = 0;
    for (int i = 0; i < total; ++i) {
        if (line[i] != '\n') continue;
        line[i] = '\0';
        SendRecord(line + begin);
        begin = i + 1;
    }
    // For "ab\ncd", "ab" is sent, pending becomes 2 and "cd" moves to the front. The two areas can
    // overlap, hence memmove.
    pending = total - begin;
    if (begin > 0 && pending > 0) std::memmove(line, line + begin, static_cast<size_t>(pending));
    // Told once the line buffer is in order: the message is a record too.
    TellStuckRotation();
    Unlock();
    return count;
}

int Logfile::Header(const char* text)
{
    Lock();
    char header[81];
    std::string title = text ? text : "";
    title += ' ';
    // The title and a space are filled up with dashes to 80 columns: "Closing log file." takes 18
    // with its space and gets 62 dashes. A longer title is cut to 80 by the copy below.
    if (title.size() < 80) title.append(80 - title.size(), '-');
    std::snprintf(header, sizeof(header), "%s", title.c_str());
    Log("%s\n", header);
    Unlock();
    return 0;
}

void Logfile::ErrorSeparator(FILE* file)
{
    std::fprintf(file, "\n%s  ===================================  [%s]\n", name ? name : "engine",
                 Timestamp());
}

FILE* Logfile::OpenErrorLog()
{
    const char* run = sysvget(SPCH_RUN);
    std::string path = std::string(run ? run : ".") + "/" + "error.log";
    // Only a regular file: a pipe named as the file would hold the server
    // until something reads it.
    FILE* file = fopen_regular_file(path.c_str(), "a");
    if (!file) {
        std::fprintf(stderr, "ERROR: failed to open error.log in %s\n", run ? run : "");
        // A usable stream comes back in either case, so callers must compare it with stderr before
        // closing it.
        file = stderr;
    }
    return file;
}

// Writes the text to the log stream, if one is open, and to error.log whatever the state. Text
// beyond 2047 bytes is cut.
int Logfile::Error(const char* fmt, ...)
{
    char text[kFormatBufferSize];
    va_list args;
    va_start(args, fmt);
    format_text(text, sizeof(text), fmt, args);
    va_end(args);

    if (state != 3) {
        // While error.log is held open, the header record is left out, so a group of errors does
        // not repeat it for each line.
        if (!ferr) {
            Lock();
            Header("\nERROR!");
            Unlock();
        }
        if (stream) std::fprintf(stream, "%s\n", text);
    }
    if (ferr) {
        std::fprintf(ferr, "%s\n", text);
        // The held file stays open across calls, so each error is flushed to reach the disk even
        // if the process ends before Error(0).
        std::fflush(ferr);
    } else {
        FILE* file = OpenErrorLog();
        ErrorSeparator(file);
        std::fprintf(file, "%s\n", text);
        if (file != stderr) std::fclose(file);
    }
    return 0;
}

// A nonzero `hold` opens error.log once for a group of errors under one separator; 0 ends the
// group. Repeating the nonzero call keeps the file already open.
int Logfile::Error(int hold)
{
    if (hold) {
        if (!ferr) {
            ferr = OpenErrorLog();
            ErrorSeparator(ferr);
        }
    } else {
        if (ferr && ferr != stderr) std::fclose(ferr);
        ferr = nullptr;
    }
    return 0;
}

// Writes one formatted text to the log stream, switching to the console once
// when the stream fails.  An indented line stands on a line of its own.
int Logfile::WriteFormatted(bool indented_line, const char* fmt, va_list args)
{
    Lock();
    if (state == 3 || !stream) {
        Unlock();
        return 0;
    }
    char text[kFormatBufferSize];
    // Formatted once ahead of the writing, because the text may be written twice and an argument
    // list can be read only once.
    format_text(text, sizeof(text), fmt, args);
    auto write = [indented_line, &text]() {
        if (!indented_line) return std::fprintf(stream, "%s", text);
        std::fputs("    ", stream);
        std::fputs(text, stream);
        return std::fputs("\n", stream);
    };
    int rc = write();
    // Console prints and flushes too; without the flag, a console that fails as well would call
    // itself again and again.
    if (rc < 0 && !switching_to_console) {
        Console();
        if (stream) write();
    }
    Unlock();
    // The result is that of the first write, so a caller sees the failure even when the console
    // took the text.
    return rc;
}

int Logfile::Print(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int rc = WriteFormatted(true, fmt, args);
    va_end(args);
    return rc;
}

// Writes the text exactly as formatted, while Print indents it by four spaces and adds the
// newline.
int Logfile::Trace(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int rc = WriteFormatted(false, fmt, args);
    va_end(args);
    return rc;
}

int Logfile::Skip(int count)
{
    // A closed log, or a count of zero or less, writes nothing.
    if (state == 3 || !stream || count <= 0) return 0;
    int rc = 0;
    for (int i = 0; i < count; ++i)
        rc = std::fputc('\n', stream);
    // After a failure the whole count is written again on the console.
    if (rc == EOF && !switching_to_console) {
        Console();
        if (stream)
            for (int i = 0; i < count; ++i)
                std::fputc('\n', stream);
    }
    return 0;
}

int Logfile::Flush()
{
    Lock();
    int rc = 0;
    if (state != 3 && stream) {
        rc = std::fflush(stream);
        // The first result is returned even when the flush on the console succeeds.
        if (rc != 0 && !switching_to_console) {
            Console();
            if (stream) std::fflush(stream);
        }
    }
    Unlock();
    return rc;
}

int Logfile::Console()
{
    Lock();
    // Already on the console, so there is nothing to close and the change is not announced again.
    if (state != 1) {
        switching_to_console = true;
        // Close leaves state at 3, in which Print and Flush do nothing, so state becomes 1 before
        // the messages below.
        Close();
        state = 1;
        stream = keep_stream(std::fopen("/dev/console", "a"));
        switching_to_console = false;
        if (!stream) {
            // stderr does not pass through keep_stream, so it can never become the kept stream
            // that later files are moved under.
            stream = stderr;
            Print("Logfile: Unable to open console ... using stderr\n");
        }
        Print("Logfile: Changed logging to console\n");
        Flush();
    }
    Unlock();
    return 0;
}

int Logfile::Close()
{
    Lock();
    int rc = 0;
    if (state != 3) {
        // Sent while state is still open; the header goes to the toolkit as a record and not into
        // the stream.
        Header("Closing log file.");
        Flush();
        // A caller's stream and stderr are only let go, not closed.
        if (stream && state != 2 && stream != stderr) rc = close_stream(stream);
        stream = nullptr;
        state = 3;
        // Closing the log also ends a group of errors begun with Error(1).
        if (ferr && ferr != stderr) std::fclose(ferr);
        ferr = nullptr;
    }
    Unlock();
    return rc;
}

int Logfile::Set_Log_Level(unsigned set_types, int new_level)
{
    // A level outside 1 to 3 gives an empty pattern, which switches the chosen types off.
    uint32_t pattern = (new_level >= 1 && new_level <= 3) ? level_mask(new_level) : 0;
    Lock();
    // Only the bits named in set_types change: with 0x0c000000 the AUD pair takes the new level
    // and the other types keep theirs.
    level = (set_types & pattern) | (~set_types & level);
    Unlock();
    return 0;
}

// Returns the address of the static, so a holder sees the object change on Open and become null on
// Destruct.
TlkObject* Logfile::getTlkLogObj() { return &TlkLogObj; }

namespace {

// The conversion results of the calling thread: five rotating buffers, so
// that a thread's result is never overwritten by another thread.
char* nextConversionBuffer()
{
    thread_local char buffers[5][kConversionSize];
    thread_local int index = 0;
    // A thread can use up to five results side by side, for instance in one argument list; the
    // sixth call reuses the buffer of the first.
    index = (index + 1) % 5;
    return buffers[index];
}

// The converted text in `buffer` (of kConversionSize bytes) with its
// control bytes escaped; cut where the buffer ends, never inside an escape
// nor inside a character of several bytes.
void escapeConverted(char* buffer)
{
    if (!has_log_controls(buffer)) return;
    // Built apart from the buffer, because the escaped text is longer and the loop below still
    // walks the original.
    std::string escaped = escape_log_controls(buffer);
    // Each control byte became four bytes, every other byte stays one; a
    // character is its first byte and the continuation bytes after it.
    size_t length = 0;
    for (const char* at = buffer; *at;) {
        size_t bytes = 1;
        size_t width = 4;
        if (!is_log_control(static_cast<unsigned char>(*at))) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character. The terminator does not
            // match, so the loop stops at the end of the text.
            while ((static_cast<unsigned char>(at[bytes]) & 0xC0) == 0x80)
                ++bytes;
            width = bytes;
        }
        // At most 999 bytes fit ahead of the terminator: at length 998 a two-byte character would
        // make 1000, so the text ends before it.
        if (length + width > size_t(kConversionSize - 1)) break;
        length += width;
        at += bytes;
    }
    std::memcpy(buffer, escaped.data(), length);
    buffer[length] = '\0';
}

}  // namespace

// Bytes of 0x80 and above are not controls, so UTF-8 characters pass through whole.
bool is_log_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// A null text has no controls and gives false.
bool has_log_controls(const char* text)
{
    for (const char* at = text; at && *at; ++at)
        if (is_log_control(static_cast<unsigned char>(*at))) return true;
    return false;
}

// A newline becomes \012, so that text placed in a log line cannot end the record early in LogVA.
// Null gives an empty string.
std::string escape_log_controls(const char* text)
{
    std::string out;
    for (const char* at = text; at && *at; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (!is_log_control(byte)) {
            out += *at;
            continue;
        }
        char escape[5];
        std::snprintf(escape, sizeof(escape), "\\%03o", byte);
        out += escape;
    }
    return out;
}

// Converts from the current code page; the result lives in the thread's rotating buffers and must
// not be freed. Null or failed input gives an empty text.
const char* Logfile::text_to_utf8(const char* text)
{
    char* buffer = nextConversionBuffer();
    Lock();
    // The code page can change between calls, so the converter is rebuilt when it no longer
    // matches. The lock covers this because all threads share the converter.
    if (!converter || vt_get_cp() != converter_codepage) MakeConverter();
    if (ucv_to_utf8(converter, text ? text : "", -1, buffer, kConversionSize) < 0) buffer[0] = '\0';
    escapeConverted(buffer);
    Unlock();
    return buffer;
}

// File names are converted from the default code set, not from the code page that text_to_utf8
// follows.
const char* Logfile::filename_to_utf8(const char* path)
{
    char* buffer = nextConversionBuffer();
    Lock();
    if (!default_codeset) default_codeset = ucv_get_def_cs();
    if (ucv_to_utf8(default_codeset, path ? path : "", -1, buffer, kConversionSize) < 0)
        buffer[0] = '\0';
    escapeConverted(buffer);
    Unlock();
    return buffer;
}

// The result sits in one shared buffer and holds only until the next call. Microseconds are cut to
// milliseconds, so 42999 prints as .042.
const char* Logfile::Timestamp()
{
    struct timeval now;
    struct tm local;
    if (gettimeofday(&now, nullptr) != 0) return "?TimeNotAvailable?";
    time_t seconds = now.tv_sec;
    if (!localtime_r(&seconds, &local)) return "?TimeNotAvailable?";
    std::snprintf(timestamp_buffer, sizeof(timestamp_buffer), "%s %2d %02d:%02d:%02d.%03d %04d",
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(now.tv_usec / 1000), local.tm_year + 1900);
    return timestamp_buffer;
}

int Logfile::Message(int number, const char* text, ...)
{
    va_list args;
    va_start(args, text);
    int rc = MessageVA(number, text, args);
    va_end(args);
    return rc;
}

// Sends the message to the toolkit and, when ENG is at level 1, also logs it as a line of text.
// Each use reads its own copy of the argument list, since reading a list uses it up.
int Logfile::MessageVA(int number, const char* text, va_list args)
{
    if (!text) return 0;
    // "DRQAE", four digits and the severity letter.
    size_t id_length = 0;
    while (text[id_length] && text[id_length] != ':')
        ++id_length;
    // The letter just before the colon decides: W is a warning, E an error, and anything else is
    // logged as information.
    char severity = id_length > 0 ? text[id_length - 1] : 'I';

    Lock();
    va_list toolkit_args;
    va_copy(toolkit_args, args);
    if (severity == 'W')
        TlkLogWarnVA(TlkLogObj, "asrengine_log", 1, number, text, toolkit_args);
    else if (severity == 'E')
        TlkLogErrorVA(TlkLogObj, "asrengine_log", 1, number, text, toolkit_args);
    else
        TlkLogInfoVA(TlkLogObj, "asrengine_log", 1, number, text, toolkit_args);
    va_end(toolkit_args);

    if (IsOn(LOG_ENG, 1)) {
        // The engine-log form: the identifier, the severity word, the text
        // without its log identifier field, a newline.
        std::string form(text, id_length);
        form += ": ";
        if (severity == 'W')
            form += "Warning: ";
        else if (severity == 'E')
            form += "Error! ";
        const char* rest = text + id_length;
        if (*rest == ':') ++rest;
        while (*rest == ' ')
            ++rest;
        std::string body = rest;
        // The first "%s " is the log identifier, which SendRecord puts into each record itself.
        // Its argument pair is skipped below; dropping one without the other would shift every
        // later field.
        size_t field = body.find("%s ");
        if (field != std::string::npos) body.erase(field, 3);
        form += body;
        form += '\n';

        va_list line_args;
        va_copy(line_args, args);
        skip_typed_pair(&line_args);
        std::string line_text;
        format_typed(line_text, form.c_str(), &line_args);
        va_end(line_args);

        Lock();
        tag = StaticLogTypes[LOG_ENG].tag;
        // Passed as an argument and not as the format, so a percent sign inside a value is not
        // read as a conversion.
        Log("%s", line_text.c_str());
        Unlock();
    }
    TellStuckRotation();
    Unlock();
    return 0;
}
