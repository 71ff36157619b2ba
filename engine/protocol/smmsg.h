// Protocol messages: allocation, header builders, the writers that append
// items to the data area, the readers that resolve data-area references,
// the code-page conversion of strings and the reference count.
//
// Building a message: size the data area (every string with its NUL, every
// table and array, and up to 3 bytes of alignment before each of them),
// make_spch_msg_with_data_area, a header builder with the length 116 + the
// data size used, the body values at their offsets (the layouts of
// smlayout.h), and the items through the writers; the fill counter `used`
// starts at 0 and is shared by all writers of one message.
//
// Reading a message: every reference is an offset from the start of the
// message and is resolved on each access; a reference that does not lie
// inside [116, length), a table or record array that does not fit, or a
// string that does not end before the length, is refused.  Messages are
// never rewritten by the readers.
#ifndef KADO_ENGINE_SMMSG_H
#define KADO_ENGINE_SMMSG_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "spchacom.h"

extern "C" {

// Byte conversion from code page 850 to code page 1252.
extern const unsigned char cdpgtbl[256];

// The result of the last accessor call (smmsgcnv.h): kept here, below the
// accessors and the annotation expansion, which both set it.
extern int sm_errno;

// The run directory; "error.log" there receives allocation failures.
extern char* spch_run;

// A zeroed message whose data area holds `data_size` bytes: 116 + data_size
// rounded up to a multiple of 4.  Null (and a notice in "error.log") when
// the memory cannot be had or the size is negative or too large.
_SPCH_MSG* make_spch_msg_with_data_area(int data_size);
// A zeroed block of `length` bytes (at least 116) for a message read from
// a peer; null when it cannot be had.
_SPCH_MSG* spch_alloc_msg(int length);
// Releases a message of make_spch_msg_with_data_area or spch_alloc_msg.
void spch_free_msg(_SPCH_MSG* message);
// Bytes of the block that holds the message.
size_t spch_msg_capacity(const _SPCH_MSG* message);

// The side store of a message: memory that belongs to the message block and
// is released with it by spch_free_msg.  The accessors keep there the
// in-memory forms (addresses instead of offsets) of the tables and records
// they hand out, made once per message.  An item is found again by its key
// and count; spch_msg_side_add returns a zeroed item of `bytes` bytes, or
// null when no memory is left.
void* spch_msg_side_find(const _SPCH_MSG* message, int32_t key, int32_t count);
void* spch_msg_side_add(_SPCH_MSG* message, int32_t key, int32_t count, size_t bytes);
// Takes back an item whose filling failed: it is found no more.
void spch_msg_side_drop(_SPCH_MSG* message, const void* data);
// The part of the block that readers may use: the length field when it is
// at least 116 and fits the block, else 0.
int spch_msg_valid_length(const _SPCH_MSG* message);

// Header of internal messages and of the attach reply: magic, length,
// type, empty language, the connection's application id and handle, synch.
void build_spch_msg_hdr(_SPCH_MSG* message, const _SPCH_CONN_INFO* connection, int type, int length,
                        int synch);
// Header of replies and notifications: magic, length, type, the current
// session's language, the connection's application id, return code, synch;
// the handle stays 0.
void build_spch_msg_hdr_with_rc(_SPCH_MSG* message, const _SPCH_CONN_INFO* connection, int rc,
                                int type, int length, int synch);

// Copies source and its NUL to destination, through cdpgtbl when the
// connection's code page is 850; returns the bytes written with the NUL.
int strcpyrl(const _SPCH_CONN_INFO* connection, char* destination, const char* source);

// Writers: each appends at the fill counter `used` (bytes of the data
// area in use), advances it and returns the item's reference.  Tables,
// arrays and record arrays start at a multiple of 4.  A writer whose item
// would not fit the block writes nothing and returns 0.
int32_t spch_copy_string(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, const char* text,
                         int& used);
int32_t spch_copy_name(_SPCH_MSG* message, const char* text, int& used);
int32_t spch_copy_array_of_strings(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                   const char* const* texts, int& used);
int32_t spch_copy_array_of_names(_SPCH_MSG* message, int count, const char* const* texts,
                                 int& used);
int32_t spch_copy_vocword_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                const _SM_VOCWORD* words, int& used);
int32_t spch_copy_vocword_p_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                  const _SM_VOCWORD* const* words, int& used);
// Sets the size fields from the texts.
int32_t spch_copy_word_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                             const _SM_WORD* words, int& used);
// Keeps the size fields as the caller set them.
int32_t spch_copy_word_p_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                               const _SM_WORD* const* words, int& used);
int32_t spch_copy_event_word_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                   const _SM_EVENT_WORD* words, int& used);
// `count` annotations of kind 2 with the given values.
int32_t spch_copy_annot_array(_SPCH_MSG* message, int count, const int32_t* values, int& used);
int32_t spch_copy_mem(_SPCH_MSG* message, int length, const void* bytes, int& used);
int32_t spch_copy_short_array(_SPCH_MSG* message, int count, const int16_t* values, int& used);
int32_t spch_copy_int_array(_SPCH_MSG* message, int count, const int32_t* values, int& used);
int32_t spch_copy_long_array(_SPCH_MSG* message, int count, const int32_t* values, int& used);

// Readers.  Each answers 0, or -1 when a reference, a count or a string is
// refused (the outputs are then null or zero).  A reference of 0 stands for
// an absent item: it resolves to null and is not refused.

// The address of `size` bytes at `reference`.
int spch_convert_pointer(const _SPCH_MSG* message, int32_t reference, size_t size,
                         const void** item);
// The string at `reference`; it must end before the message's length.
int spch_convert_string(const _SPCH_MSG* message, int32_t reference, const char** text);
// The `count` strings of the table at `reference`.
int spch_convert_string_array(const _SPCH_MSG* message, int count, int32_t reference,
                              const char** texts);
// The word record at byte `position` of the message (in the body at 40, or
// in the data area).
int spch_convert_word(const _SPCH_MSG* message, int32_t position, _SM_WORD* word);
// The `count` records of the array at `reference`.
int spch_convert_word_array(const _SPCH_MSG* message, int count, int32_t reference,
                            _SM_WORD* words);
int spch_convert_vocword_array(const _SPCH_MSG* message, int count, int32_t reference,
                               _SM_VOCWORD* words);
int spch_convert_event_word_array(const _SPCH_MSG* message, int count, int32_t reference,
                                  _SM_EVENT_WORD* words);
// Whether `count` items of `size` bytes fit at `reference`: 0 or -1.  Lets a
// caller check a count before it sizes the output of a reader.
int spch_check_array(const _SPCH_MSG* message, int count, int32_t reference, size_t size);

// Reference count: the increment returns the message; the decrement
// releases it when the count drops from 1 to 0 (a count of 0 becomes -1
// and the message stays).  Both ignore null.
_SPCH_MSG* SmIncrementRefCount(_SPCH_MSG* message);
void SmDecrementRefCount(_SPCH_MSG* message);
}

// Body fields at fixed offsets (40 to 115), read and written unaligned-safe.
inline int32_t spch_body_int32(const _SPCH_MSG* message, int offset)
{
    int32_t value = 0;
    if (offset >= SPCH_MSG_HEADER_SIZE && offset + 4 <= SPCH_MSG_DATA_START)
        std::memcpy(&value, reinterpret_cast<const char*>(message) + offset, 4);
    return value;
}
inline int16_t spch_body_int16(const _SPCH_MSG* message, int offset)
{
    int16_t value = 0;
    if (offset >= SPCH_MSG_HEADER_SIZE && offset + 2 <= SPCH_MSG_DATA_START)
        std::memcpy(&value, reinterpret_cast<const char*>(message) + offset, 2);
    return value;
}
inline void spch_set_body_int32(_SPCH_MSG* message, int offset, int32_t value)
{
    if (offset >= SPCH_MSG_HEADER_SIZE && offset + 4 <= SPCH_MSG_DATA_START)
        std::memcpy(reinterpret_cast<char*>(message) + offset, &value, 4);
}
inline void spch_set_body_int16(_SPCH_MSG* message, int offset, int16_t value)
{
    if (offset >= SPCH_MSG_HEADER_SIZE && offset + 2 <= SPCH_MSG_DATA_START)
        std::memcpy(reinterpret_cast<char*>(message) + offset, &value, 2);
}

// The readers of the side store.  Each hands out the in-memory form of the
// item whose reference stands in the body field at `field` (a table of
// `count` strings, `count` records, the annotations as received), made
// once per message and kept in the side store under the field, the kind of
// item and the count, so that every reader of the field hands out the same
// memory: the accessors (smmsgcnv.h) and the annotation expansion
// (smannot.h) share it.  0; -5 (SM_RC_EINVAL) for a count or reference
// that does not fit the message; -12 (SM_RC_ENOMEM) without memory.  A
// count of 0 hands out null.
int spch_side_strings(_SPCH_MSG* message, int field, long long count, const char*** texts);
int spch_side_words(_SPCH_MSG* message, int field, long long count, _SM_WORD** words);
int spch_side_vocwords(_SPCH_MSG* message, int field, long long count, _SM_VOCWORD** words);
int spch_side_event_words(_SPCH_MSG* message, int field, long long count, _SM_EVENT_WORD** words);
// Kind and number as received; with `fresh` the kept records are loaded
// again from the message.
int spch_side_annotations(_SPCH_MSG* message, int field, long long count, bool fresh,
                          _SM_ANNOTATION** annotations);
// The word record that lies in the body at `position`.
int spch_side_word_in_place(_SPCH_MSG* message, int position, _SM_WORD** word);
// A list of one: the string referenced at `field` as a table of one entry.
int spch_side_one_string(_SPCH_MSG* message, int field, const char*** list);

// A table of `count` numbers referenced at body offset `field`, handed out
// in place; it must lie inside the message on its natural alignment.  0,
// or -5 (SM_RC_EINVAL); a count of 0 hands out null.
template <typename T>
int spch_numbers_at(const _SPCH_MSG* message, int field, long long count, const T** out)
{
    *out = nullptr;
    if (count < 0 || count > 0x7fffffff) return SM_RC_EINVAL;
    if (count == 0) return 0;
    int32_t ref = spch_body_int32(message, field);
    if (spch_check_array(message, static_cast<int>(count), ref, sizeof(T)) != 0)
        return SM_RC_EINVAL;
    if (ref % static_cast<int32_t>(sizeof(T)) != 0) return SM_RC_EINVAL;
    *out = reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(message) + ref);
    return 0;
}

#endif
