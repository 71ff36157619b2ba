/*
 * Logging toolkit.
 *
 * The toolkit is opened with a properties file; an object obtained from it
 * receives records.  Every record is a format and a typed argument list:
 * pairs of a type code and a value, closed by a 0 code.
 *
 *   TLK_TYPE_INT    (502)  int
 *   TLK_TYPE_DOUBLE (505)  double
 *   TLK_TYPE_TEXT   (507)  const char*   (null prints as "(null)")
 *
 * The "%" fields of the format are filled from the pairs in order; a field
 * is formatted with the flags, width and precision it gives and with the
 * conversion that suits the value's type.  Each record is appended as one
 * line (its control bytes but the tab, line breaks among them, written as
 * a backslash and three octal digits) to the file named by the "file" key
 * of the properties file ("key = value" lines, "#" comments; a relative
 * name is taken from the properties file's directory).  With "max_size"
 * (bytes, up to 2^40; 0 or absent: no bound) the file is moved aside once
 * a record has taken it to that size or beyond: it becomes FILE.1, an
 * earlier FILE.1 becomes FILE.2 and so on up to "backups" earlier files (0
 * to 99, 1 when absent; with 0 the file is started anew), and the oldest
 * beyond that count is removed.
 * Together the files then hold at most (backups + 1) x (max_size + one
 * record) bytes.  Only a regular file is written, and opening it never
 * waits (a pipe at the name is not opened).  An output file that cannot be
 * opened, or started anew, is tried again with the next record.  A file
 * that cannot be moved (another kind of file, a directory that is not
 * empty, at one of the names) stops the move there: no file is moved onto
 * it, the output file continues beyond its bound, and the toolkit says so
 * once (TlkTakeRotationFailure) until a later move succeeds.  Message
 * records (error, warning, information) carry a component, a set and a
 * catalogue number in front of their text.
 *
 * The argument-list forms (...VA) take the same typed pairs as a va_list.
 */
#ifndef KADO_PLATFORM_TLK_H
#define KADO_PLATFORM_TLK_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* TlkObject;

enum TlkTypeCode {
    TLK_TYPE_END = 0,
    TLK_TYPE_INT = 502,
    TLK_TYPE_DOUBLE = 505,
    TLK_TYPE_TEXT = 507
};

/* Reads the properties file; 0 on success, -1 when it cannot be read. */
int TlkOpenToolkit(const char* properties_file);

/* The log object of the open toolkit; null when no toolkit is open. */
TlkObject TlkGetObject(const char* name, int flags);

int TlkLogText(TlkObject object, const char* format, ...);
int TlkLogTextVA(TlkObject object, const char* format, va_list args);

int TlkLogError(TlkObject object, const char* component, int set, int number, const char* format,
                ...);
int TlkLogWarn(TlkObject object, const char* component, int set, int number, const char* format,
               ...);
int TlkLogInfo(TlkObject object, const char* component, int set, int number, const char* format,
               ...);
int TlkLogErrorVA(TlkObject object, const char* component, int set, int number, const char* format,
                  va_list args);
int TlkLogWarnVA(TlkObject object, const char* component, int set, int number, const char* format,
                 va_list args);
int TlkLogInfoVA(TlkObject object, const char* component, int set, int number, const char* format,
                 va_list args);

/* 1 once after the output file could not be moved aside, until a move
 * succeeds again: name receives the file that would not move (cut to size
 * bytes with its NUL); 0 otherwise. */
int TlkTakeRotationFailure(char* name, int size);

/* The output file's path, as the properties file named it (cut to size
 * bytes with its NUL); 0, or -1 when there is no output file. */
int TlkOutputFile(char* path, int size);

/* Closes the output file; objects obtained before become invalid. */
void TlkCloseToolkit(void);

#ifdef __cplusplus
}
#endif

#endif
