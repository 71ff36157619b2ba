// The numbered error-message formats of the server.
#ifndef KADO_ENGINE_ERRMSG_H
#define KADO_ENGINE_ERRMSG_H

// Numbers of the error-message formats returned by errmsg.  Of a fixed
// underlying type: a caller may pass any number, and one outside the table
// is a valid value to refuse.
enum re_errors : int {
    RE_SEVERE = 0,
    RE_MEMORY = 1,
    RE_WRITE = 2,
    RE_OPEN = 3,
    RE_BAD_DATA = 4,
    RE_MISSING_TAG = 5,
    RE_INVALID_VALUE = 6,
    RE_LIMIT = 7,
    RE_DUPLICATE = 8,
    RE_OBSOLETE = 9
};

// The format text of an error-message number; null for a number outside
// the table.
const char* errmsg(re_errors number);

#endif
