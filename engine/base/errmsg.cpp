// The numbered error-message formats.
#include "errmsg.h"

namespace {

// Position follows re_errors, not the printed number: RE_OPEN is 3 and finds the SPCH101 text.
const char* const errmsgs[] = {
    "SPCH001 Severe error in %s (%d)",
    "SPCH002 Memory exhausted",
    "SPCH003 Error writing %s ... %s",
    "SPCH101 Failed to open file '%s'",
    "SPCH102 Bad data in file '%s'",
    "SPCH103 Missing tag '%s' in file '%s'",
    "SPCH104 Invalid value '%s' for tag '%s' in file '%s'",
    "SPCH105 Exceeded limit of %d %s",
    "SPCH201 Duplicate use of %s name '%s'",
    "SPCH300 Obsolete enrollment file '%s'",
};

}  // namespace

const char* errmsg(re_errors number)
{
    int index = static_cast<int>(number);
    // The index is compared as a signed int, so a negative number is refused too; the highest
    // accepted index is 9.
    if (index < 0 || index >= static_cast<int>(sizeof(errmsgs) / sizeof(errmsgs[0])))
        return nullptr;
    return errmsgs[index];
}
