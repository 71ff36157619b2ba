/*
 * Code-set conversion and message-catalogue search path.
 *
 * Code sets are named by a decimal code page ("1252", "850", "932", "936",
 * "949", "950", ...) or by a converter name; texts are converted to UTF-8.
 */
#ifndef KADO_PLATFORM_UCV_H
#define KADO_PLATFORM_UCV_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ucv_codeset* ucv_cs_t;

/* Directory of the code-set tables; 0 on success. */
int ucv_set_dir(const char* dir);
const char* ucv_get_dir(void);

/* Puts an entry at the front of the message-catalogue search path. */
int ucv_prepend_nlspath(const char* entry);
/* The search path: entries separated by ":"; never null. */
const char* ucv_get_nlspath(void);

/* The code set of the process's locale (from LC_ALL, LC_CTYPE or LANG;
   UTF-8 when they name none).  It is never freed. */
ucv_cs_t ucv_get_def_cs(void);

/* A converter from the named code set to UTF-8; null for an unknown name. */
ucv_cs_t ucv_cs_new(const char* name);
/* Releases a converter; null and the default code set are ignored. */
void ucv_cs_free(ucv_cs_t cs);

/* Converts length bytes of text (a NUL-terminated text when length is -1)
   to UTF-8 into out, which always ends with a NUL when out_size > 0; the
   result is cut at a whole character when it does not fit.  Bytes that do
   not convert become "?", so the result is UTF-8 of the Unicode range
   (up to U+10FFFF) whatever the input holds.  Returns the bytes written
   without the NUL, or -1 for a bad argument. */
int ucv_to_utf8(ucv_cs_t cs, const char* text, int length, char* out, int out_size);

#ifdef __cplusplus
}
#endif

#endif
