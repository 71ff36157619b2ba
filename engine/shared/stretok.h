// Re-entrant tokenizers with optional quoting.
//
// Tokens are separated by runs of delimiter characters (never an empty
// token).  A token that begins with one of the quote characters and whose
// closing quote is followed by the end of the text or a delimiter is the
// text between the quotes, delimiters included, with each doubled quote
// made single.  Any other token runs to the next delimiter.  Both functions
// go through the code-page string functions, so a delimiter or quote byte
// inside a double-byte character is not taken for one.
#ifndef KADO_ENGINE_STRETOK_H
#define KADO_ENGINE_STRETOK_H

// Next token of the text at *cursor, cut out in place (the delimiter after
// it is overwritten; a quoted token is moved over its doubled quotes and
// ends with a NUL in place of its closing quote); *cursor moves past it, or
// becomes null at the end.  Null when no token is left.  quotes may be null.
char* stretok(char** cursor, const char* delims, const char* quotes);

// Number of tokens that repeated stretok calls would return for text,
// without changing it; 0 for a null text.
int stretokn(const char* text, const char* delims, const char* quotes);

#endif
