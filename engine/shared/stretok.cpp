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
        // Only a token that is quoted whole is changed: its doubled quotes
        // are made single and the closing quote ends it.  The text after it
        // stays as it is, so that later tokens are the ones stretokn counts.
        char* closing = const_cast<char*>(closingQuote(s, delims));
        if (closing) {
            char q = *s;
            char* r = s + 1;
            char* w = s + 1;
            while (r < closing) {
                if (dbcsleadbyte((unsigned char)*r) && r + 1 < closing) {
                    *w++ = *r++;
                    *w++ = *r++;
                } else if (*r == q) {
                    *w++ = q;  // the first of a doubled pair
                    r += 2;
                } else {
                    *w++ = *r++;
                }
            }
            *w = '\0';
            *cursor = closing + 1;
            return s + 1;
        }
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
