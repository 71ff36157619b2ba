// Tokenizers over the code-page string functions.
#include "stretok.h"

#include <cstring>

#include "nlsfunc.h"

namespace {

bool isDelimiter(const char* delims, char c)
{
    return c != '\0' && vt_strchr(delims, (unsigned char)c);
}

// The end of the token at s when it is a quoted one whose closing quote q
// is followed by the end or a delimiter (doubled quotes skipped): the
// closing quote.  Else null.
const char* closingQuote(const char* s, const char* delims)
{
    char q = *s;
    const char* p = s + 1;
    for (;;) {
        const char* found = vt_strchr(p, (unsigned char)q);
        if (!found) return nullptr;
        if (found[1] == q) {
            p = found + 2;
            continue;
        }
        return found[1] == '\0' || isDelimiter(delims, found[1]) ? found : nullptr;
    }
}

}  // namespace

char* stretok(char** cursor, const char* delims, const char* quotes)
{
    if (!cursor || !*cursor) return nullptr;
    if (!delims) delims = "";
    char* s = *cursor + vt_strspn(*cursor, delims);
    if (*s == '\0') {
        *cursor = nullptr;
        return nullptr;
    }
    if (quotes && vt_strchr(quotes, (unsigned char)*s)) {
        char q = *s;
        char* p = s + 1;
        char* closing = nullptr;
        for (;;) {
            char* found = vt_strchr(p, (unsigned char)q);
            if (!found) break;
            *found = '\0';
            if (found[1] == q) {
                // A doubled quote: one stays in the text.
                std::memmove(found, found + 1, std::strlen(found + 1) + 1);
                p = found + 1;
                continue;
            }
            closing = found;
            break;
        }
        *cursor = closing ? closing + 1 : nullptr;
        if (closing && (closing[1] == '\0' || isDelimiter(delims, closing[1]))) return s + 1;
        if (closing) *closing = q;
    }
    char* end = vt_strpbrk(s, delims);
    if (end) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    return s;
}

int stretokn(const char* text, const char* delims, const char* quotes)
{
    if (!text) return 0;
    if (!delims) delims = "";
    int count = 0;
    const char* p = text;
    for (;;) {
        p += vt_strspn(p, delims);
        if (*p == '\0') return count;
        ++count;
        const char* closing = nullptr;
        if (quotes && vt_strchr(quotes, (unsigned char)*p)) closing = closingQuote(p, delims);
        if (closing) {
            p = closing + 1;
            continue;
        }
        const char* end = vt_strpbrk(p, delims);
        if (!end) return count;
        p = end + 1;
    }
}
