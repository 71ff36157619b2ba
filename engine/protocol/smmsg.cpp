// Protocol messages: allocation, headers, data-area writers and readers.
#include "smmsg.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "session_log.h"
#include "shared_file_image.h"

extern "C" {
int sm_errno = 0;

// Indexed by the source byte, one byte out for one byte in, so a converted text keeps its length.
// Entry 0 is 0, which preserves the terminator; strcpyrl and the room computed by text_size depend
// on both.
const unsigned char cdpgtbl[256] = {
    // 0x00 - 0x7F: the identity, except 0x1A -> 0x1C, 0x1C -> 0x7F, 0x7F -> 0x1A
    0x00,
    0x01,
    0x02,
    0x03,
    0x04,
    0x05,
    0x06,
    0x07,
    0x08,
    0x09,
    0x0A,
    0x0B,
    0x0C,
    0x0D,
    0x0E,
    0x0F,
    0x10,
    0x11,
    0x12,
    0x13,
    0x14,
    0x15,
    0x16,
    0x17,
    0x18,
    0x19,
    0x1C,
    0x1B,
    0x7F,
    0x1D,
    0x1E,
    0x1F,
    0x20,
    0x21,
    0x22,
    0x23,
    0x24,
    0x25,
    0x26,
    0x27,
    0x28,
    0x29,
    0x2A,
    0x2B,
    0x2C,
    0x2D,
    0x2E,
    0x2F,
    0x30,
    0x31,
    0x32,
    0x33,
    0x34,
    0x35,
    0x36,
    0x37,
    0x38,
    0x39,
    0x3A,
    0x3B,
    0x3C,
    0x3D,
    0x3E,
    0x3F,
    0x40,
    0x41,
    0x42,
    0x43,
    0x44,
    0x45,
    0x46,
    0x47,
    0x48,
    0x49,
    0x4A,
    0x4B,
    0x4C,
    0x4D,
    0x4E,
    0x4F,
    0x50,
    0x51,
    0x52,
    0x53,
    0x54,
    0x55,
    0x56,
    0x57,
    0x58,
    0x59,
    0x5A,
    0x5B,
    0x5C,
    0x5D,
    0x5E,
    0x5F,
    0x60,
    0x61,
    0x62,
    0x63,
    0x64,
    0x65,
    0x66,
    0x67,
    0x68,
    0x69,
    0x6A,
    0x6B,
    0x6C,
    0x6D,
    0x6E,
    0x6F,
    0x70,
    0x71,
    0x72,
    0x73,
    0x74,
    0x75,
    0x76,
    0x77,
    0x78,
    0x79,
    0x7A,
    0x7B,
    0x7C,
    0x7D,
    0x7E,
    0x1A,
    // 0x80 - 0xFF
    0xC7,
    0xFC,
    0xE9,
    0xE2,
    0xE4,
    0xE0,
    0xE5,
    0xE7,
    0xEA,
    0xEB,
    0xE8,
    0xEF,
    0xEE,
    0xEC,
    0xC4,
    0xC5,
    0xC9,
    0xE6,
    0xC6,
    0xF4,
    0xF6,
    0xF2,
    0xFB,
    0xF9,
    0xFF,
    0xD6,
    0xDC,
    0xF8,
    0xA3,
    0xD8,
    0xD7,
    0x83,
    0xE1,
    0xED,
    0xF3,
    0xFA,
    0xF1,
    0xD1,
    0xAA,
    0xBA,
    0xBF,
    0xAE,
    0xAC,
    0xBD,
    0xBC,
    0xA1,
    0xAB,
    0xBB,
    0x9B,
    0x9C,
    0x9D,
    0x90,
    0x97,
    0xC1,
    0xC2,
    0xC0,
    0xA9,
    0x87,
    0x80,
    0x9F,
    0x85,
    0xA2,
    0xA5,
    0x93,
    0x94,
    0x99,
    0x98,
    0x96,
    0x91,
    0x9A,
    0xE3,
    0xC3,
    0x84,
    0x82,
    0x89,
    0x88,
    0x86,
    0x81,
    0x8A,
    0xA4,
    0xF0,
    0xAF,
    0xCA,
    0xCB,
    0xC8,
    0x9E,
    0xCD,
    0xCE,
    0xCF,
    0x95,
    0x92,
    0x8D,
    0x8C,
    0xA6,
    0xCC,
    0x8B,
    0xD3,
    0xDF,
    0xD4,
    0xD2,
    0xF5,
    0xD5,
    0xB5,
    0xFE,
    0xDE,
    0xDA,
    0xDB,
    0xD9,
    0xFD,
    0xDD,
    0xD0,
    0xB4,
    0xAD,
    0xB1,
    0x8F,
    0xBE,
    0xB6,
    0xA7,
    0xF7,
    0xB8,
    0xB0,
    0xA8,
    0xB7,
    0xB9,
    0xB3,
    0xB2,
    0x8E,
    0xA0,
};

// While this is null, failed allocations leave no notice.
char* spch_run = nullptr;

}  // extern "C"

namespace {

// Every message block is preceded by a small record of its size, so that
// writers and readers can keep inside it.
struct SideStore;
struct BlockHead {
    // The bytes after this record, i.e. the message with its header but without the BlockHead.
    size_t capacity;
    SideStore* side;  // in-memory forms made by the accessors, or null
};
// Two 8-byte fields make 16, so this holds only with 64-bit sizes and pointers.
static_assert(sizeof(BlockHead) == 16, "the message keeps 16-byte alignment");

// Valid only for messages made by alloc_block: for any other pointer the bytes in front are not a
// BlockHead.
const BlockHead* head_of(const _SPCH_MSG* message)
{
    return reinterpret_cast<const BlockHead*>(reinterpret_cast<const unsigned char*>(message) -
                                              sizeof(BlockHead));
}
BlockHead* head_of(_SPCH_MSG* message)
{
    return reinterpret_cast<BlockHead*>(reinterpret_cast<unsigned char*>(message) -
                                        sizeof(BlockHead));
}

// The side store: chunks of memory carved into items, each found again by
// its key and count.  The first chunk is sized for every table and record
// array of the message (their in-memory forms are at most twice their wire
// size), so that an ordinary message needs one allocation.
struct SideItem {
    SideItem* next;
    // Built by key_of, or INT32_MIN once the item has been dropped.
    int32_t key;
    int32_t count;
    // Lies in the same chunk, right behind the item.
    void* data;
};
struct SideChunk {
    SideChunk* next;
    size_t capacity;
    // Bytes already handed out, always a multiple of 16 and never above the capacity.
    size_t used;
    // Fills the header from 28 meaningful positions up to a multiple of 16; its value is not used.
    size_t reserved;
    // the items follow
};
struct SideStore {
    SideChunk* chunks;
    // Newest first; the items are not tied to the order of the chunks.
    SideItem* items;
};
static_assert(sizeof(SideChunk) % 16 == 0, "side items keep 16-byte alignment");

// 1 to 16 give 16, 17 gives 32, and 0 stays 0.
size_t round16(size_t bytes) { return (bytes + 15) & ~static_cast<size_t>(15); }

// The capacity does not include the chunk's own header. Null when memory is short, as the
// allocation does not throw.
SideChunk* new_chunk(size_t capacity)
{
    unsigned char* block = new (std::nothrow) unsigned char[sizeof(SideChunk) + capacity];
    if (!block) return nullptr;
    SideChunk* chunk = reinterpret_cast<SideChunk*>(block);
    chunk->next = nullptr;
    chunk->capacity = capacity;
    chunk->used = 0;
    chunk->reserved = 0;
    return chunk;
}

// `bytes` zeroed bytes from the chunk, or null when they do not fit.
void* carve(SideChunk* chunk, size_t bytes)
{
    // Rounded before the test, so the next item starts aligned too.
    bytes = round16(bytes);
    // Compared by subtraction, which cannot wrap because used never exceeds the capacity.
    if (!chunk || bytes > chunk->capacity - chunk->used) return nullptr;
    unsigned char* item = reinterpret_cast<unsigned char*>(chunk + 1) + chunk->used;
    chunk->used += bytes;
    // Chunks are not cleared when allocated, so this is what makes new records start with null
    // pointers.
    std::memset(item, 0, bytes);
    return item;
}

// Items are not freed one by one, as they lie inside the chunks. The store goes away with the
// first chunk, so only the local pointers are used once the loop runs.
void free_side_store(SideStore* store)
{
    if (!store) return;
    SideChunk* chunk = store->chunks;  // the store lies in the first chunk
    while (chunk) {
        // Read before the delete, which takes the link with it.
        SideChunk* next = chunk->next;
        delete[] reinterpret_cast<unsigned char*>(chunk);
        chunk = next;
    }
}

// The zeroed block gives a new message a null side store, a reference count of 0 and empty header
// fields. The result points behind the BlockHead, so it has to be released through spch_free_msg.
_SPCH_MSG* alloc_block(size_t bytes)
{
    unsigned char* block = new (std::nothrow) unsigned char[sizeof(BlockHead) + bytes];
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(BlockHead) + bytes);
    reinterpret_cast<BlockHead*>(block)->capacity = bytes;
    return reinterpret_cast<_SPCH_MSG*>(block + sizeof(BlockHead));
}

unsigned char* bytes_of(_SPCH_MSG* message) { return reinterpret_cast<unsigned char*>(message); }
const unsigned char* bytes_of(const _SPCH_MSG* message)
{
    return reinterpret_cast<const unsigned char*>(message);
}

// The notice of a failed allocation in "error.log" of the run directory.
void report_allocation_failure(long long size)
{
    // Without a run directory there is nowhere to write, and the failure is known only from the
    // null result.
    if (!spch_run) return;
    std::string path = std::string(spch_run) + "/error.log";
    // Only a regular file: a pipe named as the file would hold the process.
    FILE* file = fopen_regular_file(path.c_str(), "a");
    if (!file) return;
    char stamp[64];
    struct timeval now;
    struct tm local;
    char text[32];
    time_t seconds = 0;
    // Stays 0 when the clock cannot be read, which selects the placeholder stamp below.
    if (gettimeofday(&now, nullptr) == 0) seconds = now.tv_sec;
    if (seconds != 0 && localtime_r(&seconds, &local) && asctime_r(&local, text)) {
        // asctime_r gives "Www Mmm dd hh:mm:ss yyyy". The pieces taken are 7 characters from 4
        // (month and day), 8 from 11 (the time) and 5 from 19 (blank and year), with the
        // milliseconds put in between as three digits.
        std::snprintf(stamp, sizeof(stamp), "%.7s%.8s.%2.3d%.5s", text + 4, text + 11,
                      static_cast<int>(now.tv_usec / 1000), text + 19);
    } else {
        std::snprintf(stamp, sizeof(stamp), "?TimeNotAvailable?");
    }
    std::fprintf(file, "\ntransport =================================  [%s]\n", stamp);
    std::fprintf(file, "    Could not allocate %lld bytes for api message.\n", size);
    std::fflush(file);
    std::fclose(file);
}

// 5 gives 8, and 8 stays 8. It is the counter that is aligned, not an address.
int align4(int used) { return (used + 3) & ~3; }

// Whether `bytes` more fit the block at data-area counter `used`.
bool fits(const _SPCH_MSG* message, int used, size_t bytes)
{
    // The counter starts at 0 for the first byte after SPCH_MSG_DATA_START, so a negative one
    // would point into the header.
    if (!message || used < 0) return false;
    size_t capacity = head_of(message)->capacity;
    size_t at = static_cast<size_t>(SPCH_MSG_DATA_START) + static_cast<size_t>(used);
    // at <= capacity comes first so that the subtraction cannot wrap. The end is also held below
    // 2^31, because counters and references are 32-bit signed values.
    return at <= capacity && bytes <= capacity - at &&
           at + bytes <= static_cast<size_t>(0x7fffffff);
}

// Makes no check of its own; the writers call fits before they use it.
char* at_counter(_SPCH_MSG* message, int used)
{
    return reinterpret_cast<char*>(message) + SPCH_MSG_DATA_START + used;
}

// References count from the start of the message, so they are never 0 and the writers can return 0
// for "not written".
int32_t reference(int used) { return SPCH_MSG_DATA_START + used; }

// Includes the terminator; an absent text takes 1 byte, as put_text writes it as "". The room
// reserved by the writers is right only while this agrees with what strcpyrl writes.
size_t text_size(const char* text) { return (text ? std::strlen(text) : 0) + 1; }

// Writes a text (an absent one as "") at the counter; the caller checked
// the room.
int32_t put_text(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, const char* text, int& used)
{
    // Taken before the counter moves past the text.
    int32_t ref = reference(used);
    int written = strcpyrl(connection, at_counter(message, used), text ? text : "");
    used += written;
    return ref;
}

void put_int32(_SPCH_MSG* message, int32_t ref, int32_t value)
{
    // memcpy, since the offset need not be aligned for an int32_t.
    std::memcpy(bytes_of(message) + ref, &value, 4);
}

}  // namespace

// Definitions of the functions declared with C linkage in smmsg.h.

_SPCH_MSG* make_spch_msg_with_data_area(int data_size)
{
    // Adds 116 and rounds up to a multiple of 4: 10 bytes of data give 129, cut to 128. The sum is
    // made in 64 bits, so a data size near the int limit is refused below instead of overflowing.
    long long size = (static_cast<long long>(data_size) + 119) & ~3LL;
    if (data_size < 0 || size > 0x7fffffffLL) {
        report_allocation_failure(size);
        return nullptr;
    }
    _SPCH_MSG* message = alloc_block(static_cast<size_t>(size));
    if (!message) report_allocation_failure(size);
    return message;
}

_SPCH_MSG* spch_alloc_msg(int length)
{
    // A block that ends before the data area could not hold the fixed part of a message. Failures
    // here return null without a notice in the log.
    if (length < SPCH_MSG_DATA_START) return nullptr;
    return alloc_block(static_cast<size_t>(length));
}

// Frees at once, whatever the reference count says. Everything handed out by the side-store
// readers, and all texts converted from the message, end here as well.
void spch_free_msg(_SPCH_MSG* message)
{
    if (!message) return;
    // Must come first, because the pointer to the store lies in the block deleted next.
    free_side_store(head_of(message)->side);
    // The allocation began at the BlockHead, so delete[] has to be given that address.
    delete[](bytes_of(message) - sizeof(BlockHead));
}

void* spch_msg_side_find(const _SPCH_MSG* message, int32_t key, int32_t count)
{
    if (!message) return nullptr;
    const SideStore* store = head_of(message)->side;
    // Key and count must both match: the same field read with another count is a separate item.
    for (const SideItem* item = store ? store->items : nullptr; item; item = item->next)
        if (item->key == key && item->count == count) return item->data;
    return nullptr;
}

// Returns zeroed memory that lives as long as the message. It does not look for an existing item,
// so callers ask spch_msg_side_find first.
void* spch_msg_side_add(_SPCH_MSG* message, int32_t key, int32_t count, size_t bytes)
{
    if (!message || bytes > static_cast<size_t>(0x7fffffff)) return nullptr;
    BlockHead* head = head_of(message);
    if (!head->side) {
        // Twice the message plus 1024, held at 1 MiB, and then the room for the store, one item
        // and this request. For a capacity of 1000 and 100 bytes that is 3024 + 16 + 32 + 112 =
        // 3184.
        size_t first = 2 * head->capacity + 1024;
        if (first > (size_t(1) << 20)) first = size_t(1) << 20;
        first += round16(sizeof(SideStore)) + round16(sizeof(SideItem)) + round16(bytes);
        SideChunk* chunk = new_chunk(first);
        if (!chunk) return nullptr;
        // Cannot fail, as the room for the store was added to the chunk just above.
        SideStore* store = static_cast<SideStore*>(carve(chunk, sizeof(SideStore)));
        store->chunks = chunk;
        store->items = nullptr;
        head->side = store;
    }
    SideStore* store = head->side;
    // Item and data are counted together so that both fit one chunk; this is why the two carve
    // calls below are not tested.
    size_t need = round16(sizeof(SideItem)) + round16(bytes);
    SideChunk* chunk = store->chunks;
    // Takes the first chunk with enough room, so later small items can still fill space left in
    // earlier ones.
    while (chunk && need > chunk->capacity - chunk->used)
        chunk = chunk->next;
    if (!chunk) {
        chunk = new_chunk(need > 4096 ? need : 4096);
        if (!chunk) return nullptr;
        // Linked in behind the first chunk, so store->chunks keeps pointing to the chunk that
        // holds the store itself.
        chunk->next = store->chunks->next;
        store->chunks->next = chunk;
    }
    SideItem* item = static_cast<SideItem*>(carve(chunk, sizeof(SideItem)));
    item->key = key;
    item->count = count;
    item->data = carve(chunk, bytes);
    item->next = store->items;
    store->items = item;
    return item->data;
}

// The memory is not given back before the message is freed; the item only gets a key and a count
// that no reader asks for. A conversion that failed is thus not found later as if it were
// complete.
void spch_msg_side_drop(_SPCH_MSG* message, const void* data)
{
    SideStore* store = message ? head_of(message)->side : nullptr;
    for (SideItem* item = store ? store->items : nullptr; item; item = item->next)
        if (item->data == data) {
            item->key = INT32_MIN;
            item->count = -1;
        }
}

size_t spch_msg_capacity(const _SPCH_MSG* message)
{
    return message ? head_of(message)->capacity : 0;
}

// The gate for the readers: the length in the header is used only when it covers the fixed part
// and stays within the allocated block. 0 stands for an unusable message, so callers test for it
// before they compute with offsets.
int spch_msg_valid_length(const _SPCH_MSG* message)
{
    if (!message) return 0;
    int32_t length = message->length;
    if (length < SPCH_MSG_DATA_START) return 0;
    // The length field is part of the message's content and may name more bytes than the block
    // has; the capacity does not depend on that content.
    if (static_cast<size_t>(length) > head_of(message)->capacity) return 0;
    return length;
}

// Leaves rc and link as they are, which is 0 in a newly allocated message. The length is stored
// without a check; spch_msg_valid_length tests it when the message is read.
void build_spch_msg_hdr(_SPCH_MSG* message, const _SPCH_CONN_INFO* connection, int type, int length,
                        int synch)
{
    if (!message) return;
    std::memcpy(message->magic, SPCH_MSG_MAGIC, 4);
    message->length = length;
    message->type = type;
    // Only the first byte is cleared, which is enough for an empty text.
    message->language[0] = '\0';
    message->appid = connection ? connection->appid : 0;
    message->handle = connection ? connection->handle : 0;
    message->synch = static_cast<int16_t>(synch);
}

// Unlike build_spch_msg_hdr this sets rc, link and the language, and leaves the handle alone.
void build_spch_msg_hdr_with_rc(_SPCH_MSG* message, const _SPCH_CONN_INFO* connection, int rc,
                                int type, int length, int synch)
{
    if (!message) return;
    std::memcpy(message->magic, SPCH_MSG_MAGIC, 4);
    message->length = length;
    message->type = type;
    // The language of the current session: the one the client named when
    // it is set, else the session's own; a longer name is cut to 7.
    const char* language = "";
    if (sessionState) {
        if (sessionState->client_language && *sessionState->client_language)
            language = sessionState->client_language;
        else if (sessionState->language)
            language = sessionState->language;
    }
    // strncpy does not terminate a name that is too long. The field is cleared and one byte less
    // is copied, so its last byte stays NUL.
    std::memset(message->language, 0, sizeof(message->language));
    std::strncpy(message->language, language, sizeof(message->language) - 1);
    message->appid = connection ? connection->appid : 0;
    message->rc = static_cast<int16_t>(rc);
    message->synch = static_cast<int16_t>(synch);
    message->link = 0;
}

// Returns the bytes written with the terminator, 3 for "ab". The destination needs that much room,
// as nothing is checked here.
int strcpyrl(const _SPCH_CONN_INFO* connection, char* destination, const char* source)
{
    if (!source) source = "";
    // Without a connection, or with another code page, the bytes are copied unchanged.
    bool convert = connection && connection->codepage == 850;
    int count = 0;
    for (;;) {
        unsigned char byte = static_cast<unsigned char>(source[count]);
        destination[count++] = static_cast<char>(convert ? cdpgtbl[byte] : byte);
        // Tests the source byte, so the end does not depend on the conversion.
        if (byte == 0) return count;
    }
}

int32_t spch_copy_string(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, const char* text,
                         int& used)
{
    // On 0 neither the message nor the counter has changed, so the caller can go on or give up
    // with a consistent message.
    if (!fits(message, used, text_size(text))) return 0;
    return put_text(connection, message, text, used);
}

int32_t spch_copy_name(_SPCH_MSG* message, const char* text, int& used)
{
    // No connection means no code page conversion, so names keep their bytes.
    return spch_copy_string(nullptr, message, text, used);
}

int32_t spch_copy_array_of_strings(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                   const char* const* texts, int& used)
{
    if (count < 0 || (count > 0 && !texts)) return 0;
    // Held in a local until the room is certain, so a refused array leaves the counter where it
    // was.
    int start = align4(used);
    // The table takes 4 bytes for each text. With the counter at 5, "ab" and "c" start at 8: 8
    // bytes of table and 3 + 2 of text end at 21.
    size_t bytes = static_cast<size_t>(count) * 4;
    for (int i = 0; i < count; ++i)
        bytes += text_size(texts[i]);
    if (!fits(message, start, bytes)) return 0;
    used = start;
    int32_t table = reference(used);
    // Steps over the table first; the loop then places each text behind it and enters its
    // reference.
    used += count * 4;
    for (int i = 0; i < count; ++i) {
        int32_t ref = put_text(connection, message, texts[i], used);
        put_int32(message, table + 4 * i, ref);
    }
    return table;
}

int32_t spch_copy_array_of_names(_SPCH_MSG* message, int count, const char* const* texts, int& used)
{
    return spch_copy_array_of_strings(nullptr, message, count, texts, used);
}

namespace {

// Writes count wire records of type Wire as an array from the next aligned
// offset on, then their texts.  measure(i, bytes) adds the room item i's texts
// take (false refuses the whole array); encode(i, used) gives item i's wire
// record, its texts written at used.  0 when the array does not fit.
template <typename Wire, typename Measure, typename Encode>
int32_t copy_array(_SPCH_MSG* message, int count, int& used, Measure measure, Encode encode)
{
    // Works in two passes: the first adds up the room for records and texts, and only if all of it
    // fits does the second write. A refusal therefore leaves no half-written array and an
    // unchanged counter.
    int start = align4(used);
    size_t bytes = static_cast<size_t>(count) * sizeof(Wire);
    for (int i = 0; i < count; ++i)
        if (!measure(i, bytes)) return 0;
    if (!fits(message, start, bytes)) return 0;
    used = start;
    int32_t array = reference(used);
    // Moved past all the records before the first encode call, so the texts follow the array and
    // cannot overwrite it.
    used += count * static_cast<int>(sizeof(Wire));
    for (int i = 0; i < count; ++i) {
        // encode moves the counter on with each text it writes, so the texts lie in the order of
        // the items.
        Wire record = encode(i, used);
        std::memcpy(bytes_of(message) + array + i * sizeof(record), &record, sizeof(record));
    }
    return array;
}

// at(i) gives record i (null refuses the whole array).
template <typename At>
int32_t copy_vocwords(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count, At at,
                      int& used)
{
    if (count < 0) return 0;
    return copy_array<SM_WIRE_VOCWORD>(
        message, count, used,
        [at](int i, size_t& bytes) {
            // A null record is found in the measuring pass, before anything is written, which lets
            // the encoder use at(i) without a test.
            if (!at(i)) return false;
            bytes += text_size(at(i)->spelling);
            return true;
        },
        [connection, message, at](int i, int& cursor) {
            SM_WIRE_VOCWORD record{};
            record.flags = at(i)->flags;
            record.attribute = at(i)->attribute;
            record.zero = 0;
            record.spelling = put_text(connection, message, at(i)->spelling, cursor);
            return record;
        });
}

template <typename At>
int32_t copy_words(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count, At at,
                   bool set_sizes, int& used)
{
    // Negative counts stop here, because copy_array turns the count into a size_t.
    if (count < 0) return 0;
    return copy_array<SM_WIRE_WORD>(
        message, count, used,
        [at](int i, size_t& bytes) {
            if (!at(i)) return false;
            // Has to name the same texts as the two put_text calls in the encoder; a text missing
            // here would be written without reserved room.
            bytes += text_size(at(i)->spelling) + text_size(at(i)->text);
            return true;
        },
        [connection, message, at, set_sizes](int i, int& cursor) {
            const _SM_WORD& word = *at(i);
            SM_WIRE_WORD record{};
            record.tag = word.tag;
            record.value = word.value;
            record.score = word.score;
            record.reserved = word.reserved;
            // With set_sizes the sizes are computed and include the terminator, 4 for "cat";
            // otherwise the sizes in the caller's record are sent as they are.
            record.spelling_size =
                set_sizes ? static_cast<int16_t>(text_size(word.spelling)) : word.spelling_size;
            record.text_size =
                set_sizes ? static_cast<int16_t>(text_size(word.text)) : word.text_size;
            record.spelling = put_text(connection, message, word.spelling, cursor);
            record.text = put_text(connection, message, word.text, cursor);
            return record;
        });
}

}  // namespace

int32_t spch_copy_vocword_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                const _SM_VOCWORD* words, int& used)
{
    // A null array is accepted only together with a count of 0; the result is then still a
    // reference, to an array of no records.
    if (count > 0 && !words) return 0;
    return copy_vocwords(
        connection, message, count, [words](int i) { return words + i; }, used);
}

int32_t spch_copy_vocword_p_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                  const _SM_VOCWORD* const* words, int& used)
{
    // The elements are pointers here; a null one among them refuses the whole array.
    if (count > 0 && !words) return 0;
    return copy_vocwords(
        connection, message, count, [words](int i) { return words[i]; }, used);
}

int32_t spch_copy_word_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                             const _SM_WORD* words, int& used)
{
    if (count > 0 && !words) return 0;
    // The sizes are recomputed from the texts, so those in the caller's records are ignored.
    return copy_words(
        connection, message, count, [words](int i) { return words + i; }, true, used);
}

int32_t spch_copy_word_p_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                               const _SM_WORD* const* words, int& used)
{
    if (count > 0 && !words) return 0;
    // The caller's own sizes go out, unlike in spch_copy_word_array.
    return copy_words(
        connection, message, count, [words](int i) { return words[i]; }, false, used);
}

int32_t spch_copy_event_word_array(const _SPCH_CONN_INFO* connection, _SPCH_MSG* message, int count,
                                   const _SM_EVENT_WORD* words, int& used)
{
    if (count < 0 || (count > 0 && !words)) return 0;
    return copy_array<SM_WIRE_EVENT_WORD>(
        message, count, used,
        [words](int i, size_t& bytes) {
            // The three texts written by the encoder below; the two lists have to stay the same.
            bytes += text_size(words[i].spelling) + text_size(words[i].vocab) +
                     text_size(words[i].soundslike);
            return true;
        },
        [connection, message, words](int i, int& at) {
            const _SM_EVENT_WORD& word = words[i];
            SM_WIRE_EVENT_WORD record{};
            record.tag = word.tag;
            record.value = word.value;
            record.score = word.score;
            record.reserved = word.reserved;
            record.start_time = word.start_time;
            record.end_time = word.end_time;
            // The in-memory field is a pointer, which has no meaning in a message, so position 0,
            // no annotation, is sent.
            record.annotation = 0;
            record.spelling = put_text(connection, message, word.spelling, at);
            record.vocab = put_text(connection, message, word.vocab, at);
            record.soundslike = put_text(connection, message, word.soundslike, at);
            return record;
        });
}

int32_t spch_copy_annot_array(_SPCH_MSG* message, int count, const int32_t* values, int& used)
{
    if (count < 0 || (count > 0 && !values)) return 0;
    // The records carry no texts, so nothing is added to the room for the array itself.
    return copy_array<SM_WIRE_ANNOTATION>(
        message, count, used, [](int, size_t&) { return true; },
        [values](int i, int&) {
            // Kind 2 is what SmExpandAnnotations gives a decimal entry.
            return SM_WIRE_ANNOTATION{2, values[i]};
        });
}

// The bytes start at the counter as it stands, without alignment. A length of 0 writes nothing but
// still gives a reference.
int32_t spch_copy_mem(_SPCH_MSG* message, int length, const void* bytes, int& used)
{
    if (length < 0 || (length > 0 && !bytes)) return 0;
    if (!fits(message, used, static_cast<size_t>(length))) return 0;
    int32_t ref = reference(used);
    if (length > 0) std::memcpy(at_counter(message, used), bytes, static_cast<size_t>(length));
    used += length;
    return ref;
}

namespace {

// For plain values without texts, which can be copied in one piece. The counter is aligned only at
// the start: three 16-bit values from 8 on leave it at 14, and the next array begins at 16.
int32_t copy_array(_SPCH_MSG* message, int count, const void* values, size_t element, int& used)
{
    if (count < 0 || (count > 0 && !values)) return 0;
    int start = align4(used);
    size_t bytes = static_cast<size_t>(count) * element;
    if (!fits(message, start, bytes)) return 0;
    used = start;
    int32_t ref = reference(used);
    if (bytes > 0) std::memcpy(at_counter(message, used), values, bytes);
    used += static_cast<int>(bytes);
    return ref;
}

}  // namespace

int32_t spch_copy_short_array(_SPCH_MSG* message, int count, const int16_t* values, int& used)
{
    return copy_array(message, count, values, sizeof(int16_t), used);
}

int32_t spch_copy_int_array(_SPCH_MSG* message, int count, const int32_t* values, int& used)
{
    return copy_array(message, count, values, sizeof(int32_t), used);
}

int32_t spch_copy_long_array(_SPCH_MSG* message, int count, const int32_t* values, int& used)
{
    // Long values take 32 bits in the message, the same layout as spch_copy_int_array.
    return copy_array(message, count, values, sizeof(int32_t), used);
}

// Readers.

int spch_check_array(const _SPCH_MSG* message, int count, int32_t ref, size_t size)
{
    int length = spch_msg_valid_length(message);
    if (length == 0 || count < 0) return -1;
    // An empty array is accepted whatever its reference is, so callers must not follow the
    // reference when the count is 0.
    if (count == 0) return 0;
    if (ref < SPCH_MSG_DATA_START || ref >= length) return -1;
    size_t room = static_cast<size_t>(length - ref);
    // Dividing the room avoids a product that could overflow: 100 bytes of room hold 4 records of
    // 24 bytes, so a count of 5 is refused.
    if (size != 0 && static_cast<size_t>(count) > room / size) return -1;
    return 0;
}

// Three results: -1 for a bad reference, 0 with a null item for reference 0, and 0 with a pointer
// into the message. Callers that need the item have to test it as well as the return value.
int spch_convert_pointer(const _SPCH_MSG* message, int32_t ref, size_t size, const void** item)
{
    if (item) *item = nullptr;
    int length = spch_msg_valid_length(message);
    if (length == 0) return -1;
    if (ref == 0) return 0;
    if (ref < SPCH_MSG_DATA_START || ref >= length) return -1;
    // Only the size the caller names is checked to lie inside the message, not what may follow it.
    if (size > static_cast<size_t>(length - ref)) return -1;
    if (item) *item = bytes_of(message) + ref;
    return 0;
}

int spch_convert_string(const _SPCH_MSG* message, int32_t ref, const char** text)
{
    if (text) *text = nullptr;
    const void* item = nullptr;
    // Asks for one byte; how far the text reaches is settled by the search for its terminator
    // below.
    if (spch_convert_pointer(message, ref, 1, &item) != 0) return -1;
    if (!item) return 0;
    size_t room = static_cast<size_t>(message->length - ref);
    // Without a NUL before the end of the message, a reader of the text would run past it.
    if (!std::memchr(item, '\0', room)) return -1;
    // The text is not copied: it points into the message and ends with it.
    if (text) *text = static_cast<const char*>(item);
    return 0;
}

namespace {

template <typename Wire>
bool read_record(const _SPCH_MSG* message, int32_t position, Wire* record)
{
    int length = spch_msg_valid_length(message);
    // Positions may lie anywhere behind the header, the body included, whereas references have to
    // reach the data area.
    if (length == 0 || position < SPCH_MSG_HEADER_SIZE || position >= length) return false;
    if (sizeof(Wire) > static_cast<size_t>(length - position)) return false;
    std::memcpy(record, bytes_of(message) + position, sizeof(Wire));
    return true;
}

bool decode_word(const _SPCH_MSG* message, const SM_WIRE_WORD& record, _SM_WORD* word)
{
    // Filled aside and stored only when both texts are valid, so a failure leaves the caller's
    // record untouched.
    _SM_WORD out{};
    out.tag = record.tag;
    out.value = record.value;
    out.score = record.score;
    out.spelling_size = record.spelling_size;
    out.text_size = record.text_size;
    out.reserved = record.reserved;
    if (spch_convert_string(message, record.spelling, &out.spelling) != 0) return false;
    if (spch_convert_string(message, record.text, &out.text) != 0) return false;
    *word = out;
    return true;
}

// Decodes count wire records of type Wire from ref on into out; on a fault
// every entry of out is cleared and -1 returned.
template <typename Wire, typename Out, typename Decode>
int convert_array(const _SPCH_MSG* message, int count, int32_t ref, Out* out, Decode decode)
{
    // Checked for the whole array in advance, so the loop can copy each record without looking at
    // the bounds again.
    if (spch_check_array(message, count, ref, sizeof(Wire)) != 0 || (count > 0 && !out)) return -1;
    for (int i = 0; i < count; ++i) {
        Wire record;
        std::memcpy(&record, bytes_of(message) + ref + i * sizeof(record), sizeof(record));
        if (!decode(record, &out[i])) {
            // Entries before the bad one are cleared too, so no caller works with part of an
            // array.
            for (int j = 0; j < count; ++j)
                out[j] = Out{};
            return -1;
        }
    }
    return 0;
}

}  // namespace

int spch_convert_string_array(const _SPCH_MSG* message, int count, int32_t ref, const char** texts)
{
    // Each wire record is just a reference. A reference of 0 gives a null text, not an error.
    return convert_array<int32_t>(message, count, ref, texts,
                                  [message](int32_t entry, const char** text) {
                                      return spch_convert_string(message, entry, text) == 0;
                                  });
}

int spch_convert_word(const _SPCH_MSG* message, int32_t position, _SM_WORD* word)
{
    if (!word) return -1;
    *word = _SM_WORD{};
    SM_WIRE_WORD record;
    // The position is that of a record inside the message, not of a field that holds a reference;
    // read_record checks that all of it lies there.
    if (!read_record(message, position, &record)) return -1;
    return decode_word(message, record, word) ? 0 : -1;
}

int spch_convert_word_array(const _SPCH_MSG* message, int count, int32_t ref, _SM_WORD* words)
{
    return convert_array<SM_WIRE_WORD>(message, count, ref, words,
                                       [message](const SM_WIRE_WORD& record, _SM_WORD* word) {
                                           return decode_word(message, record, word);
                                       });
}

int spch_convert_vocword_array(const _SPCH_MSG* message, int count, int32_t ref, _SM_VOCWORD* words)
{
    return convert_array<SM_WIRE_VOCWORD>(
        message, count, ref, words, [message](const SM_WIRE_VOCWORD& record, _SM_VOCWORD* word) {
            _SM_VOCWORD out{};
            out.flags = record.flags;
            out.attribute = record.attribute;
            if (spch_convert_string(message, record.spelling, &out.spelling) != 0) return false;
            *word = out;
            return true;
        });
}

int spch_convert_event_word_array(const _SPCH_MSG* message, int count, int32_t ref,
                                  _SM_EVENT_WORD* words)
{
    return convert_array<SM_WIRE_EVENT_WORD>(
        message, count, ref, words,
        [message](const SM_WIRE_EVENT_WORD& record, _SM_EVENT_WORD* word) {
            _SM_EVENT_WORD out{};
            out.tag = record.tag;
            out.value = record.value;
            out.score = record.score;
            out.reserved = record.reserved;
            out.start_time = record.start_time;
            out.end_time = record.end_time;
            // The wire holds a position here, which only SmExpandAnnotations can turn into a text
            // with the help of the loaded chain.
            out.annotation = nullptr;
            if (spch_convert_string(message, record.vocab, &out.vocab) != 0 ||
                spch_convert_string(message, record.spelling, &out.spelling) != 0 ||
                spch_convert_string(message, record.soundslike, &out.soundslike) != 0)
                return false;
            *word = out;
            return true;
        });
}

_SPCH_MSG* SmIncrementRefCount(_SPCH_MSG* message)
{
    if (message) ++message->refcount;
    return message;
}

// Frees only on the step from 1 to 0. A new message starts at 0, so SmIncrementRefCount has to be
// called before the matching decrement can release it.
void SmDecrementRefCount(_SPCH_MSG* message)
{
    if (!message) return;
    if (message->refcount-- == 1) spch_free_msg(message);
}

// The readers of the side store.

namespace {

// Kinds of side-store items; the key is the field offset times 16 plus the
// kind.
enum SideKind {
    // The kinds have to stay below 16, as key_of keeps them in the low four bits.
    SIDE_ONE_STRING = 1,
    SIDE_STRINGS = 2,
    SIDE_WORDS = 3,
    SIDE_VOCWORDS = 4,
    SIDE_EVENT_WORDS = 5,
    SIDE_ANNOTATIONS = 6,
    SIDE_WORD_IN_PLACE = 7
};

// Offset 20 with kind 3 gives 323. The kind keeps different forms made from the same offset apart.
int32_t key_of(int offset, SideKind kind) { return offset * 16 + kind; }

// The `count` records of type Out converted from the reference at body
// offset `field`, kept in the side store.  convert(ref, out) fills them and
// answers 0 or -1.  Count 0 hands out null.
template <typename Out, typename Convert>
int side_records(_SPCH_MSG* message, int field, SideKind kind, long long count, size_t wire_size,
                 Out** out, Convert convert)
{
    *out = nullptr;
    // The counts come as long long so that a caller's sum, such as a count plus one, can be
    // refused here rather than overflow.
    if (count < 0 || count > 0x7fffffff) return SM_RC_EINVAL;
    if (count == 0) return 0;
    int n = static_cast<int>(count);
    int32_t ref = spch_body_int32(message, field);
    // Done before the lookup, so records already converted are handed out only while the field
    // still describes a valid array.
    if (spch_check_array(message, n, ref, wire_size) != 0) return SM_RC_EINVAL;
    int32_t key = key_of(field, kind);
    // Repeated calls give the same records, with any changes made to them since, and pointers
    // handed out earlier stay valid.
    if (void* kept = spch_msg_side_find(message, key, n)) {
        *out = static_cast<Out*>(kept);
        return 0;
    }
    Out* records = static_cast<Out*>(spch_msg_side_add(message, key, n, sizeof(Out) * n));
    if (!records) return SM_RC_ENOMEM;
    if (convert(ref, records) != 0) {
        // Otherwise the next call would find the item and hand out cleared records as a success.
        spch_msg_side_drop(message, records);
        return SM_RC_EINVAL;
    }
    *out = records;
    return 0;
}

// The annotations as received (kind and number from the wire).
void load_annotations(const _SPCH_MSG* message, int32_t ref, int count, _SM_ANNOTATION* out)
{
    // Makes no check itself: side_records has tested that `count` records lie at the reference.
    for (int i = 0; i < count; ++i) {
        SM_WIRE_ANNOTATION wire;
        std::memcpy(&wire, bytes_of(message) + ref + i * static_cast<int>(sizeof(wire)),
                    sizeof(wire));
        out[i].kind = wire.kind;
        out[i].number = wire.value;
        out[i].text = nullptr;
    }
}

}  // namespace

int spch_side_strings(_SPCH_MSG* message, int field, long long count, const char*** out)
{
    // The 4 is the wire size of a reference; in memory each becomes a pointer.
    return side_records(message, field, SIDE_STRINGS, count, 4, out,
                        [message, count](int32_t ref, const char** texts) {
                            return spch_convert_string_array(message, static_cast<int>(count), ref,
                                                             texts);
                        });
}

int spch_side_words(_SPCH_MSG* message, int field, long long count, _SM_WORD** out)
{
    return side_records(message, field, SIDE_WORDS, count, sizeof(SM_WIRE_WORD), out,
                        [message, count](int32_t ref, _SM_WORD* words) {
                            return spch_convert_word_array(message, static_cast<int>(count), ref,
                                                           words);
                        });
}

int spch_side_vocwords(_SPCH_MSG* message, int field, long long count, _SM_VOCWORD** out)
{
    return side_records(message, field, SIDE_VOCWORDS, count, sizeof(SM_WIRE_VOCWORD), out,
                        [message, count](int32_t ref, _SM_VOCWORD* words) {
                            return spch_convert_vocword_array(message, static_cast<int>(count), ref,
                                                              words);
                        });
}

int spch_side_event_words(_SPCH_MSG* message, int field, long long count, _SM_EVENT_WORD** out)
{
    return side_records(message, field, SIDE_EVENT_WORDS, count, sizeof(SM_WIRE_EVENT_WORD), out,
                        [message, count](int32_t ref, _SM_EVENT_WORD* words) {
                            // The annotation fields are null after the conversion and keep
                            // whatever SmExpandAnnotations stores in them later.
                            return spch_convert_event_word_array(message, static_cast<int>(count),
                                                                 ref, words);
                        });
}

// `fresh` loads kept records from the wire again. The expansion overwrites their positions with
// values, so a second expansion needs them restored.
int spch_side_annotations(_SPCH_MSG* message, int field, long long count, bool fresh,
                          _SM_ANNOTATION** out)
{
    int rc = side_records(message, field, SIDE_ANNOTATIONS, count, sizeof(SM_WIRE_ANNOTATION), out,
                          [message, count](int32_t ref, _SM_ANNOTATION* records) {
                              load_annotations(message, ref, static_cast<int>(count), records);
                              return 0;
                          });
    // A null *out means count 0, where the reference was never checked and must not be followed.
    if (rc == 0 && fresh && *out)
        load_annotations(message, spch_body_int32(message, field), static_cast<int>(count), *out);
    return rc;
}

int spch_side_word_in_place(_SPCH_MSG* message, int position, _SM_WORD** out)
{
    *out = nullptr;
    // The position of the record itself serves as the offset in the key; the separate kind keeps
    // it apart from a field at the same offset.
    int32_t key = key_of(position, SIDE_WORD_IN_PLACE);
    if (void* kept = spch_msg_side_find(message, key, 1)) {
        *out = static_cast<_SM_WORD*>(kept);
        return 0;
    }
    _SM_WORD* word = static_cast<_SM_WORD*>(spch_msg_side_add(message, key, 1, sizeof(_SM_WORD)));
    if (!word) return SM_RC_ENOMEM;
    if (spch_convert_word(message, position, word) != 0) {
        // As in side_records, a word that could not be decoded must not be found by the next call.
        spch_msg_side_drop(message, word);
        return SM_RC_EINVAL;
    }
    *out = word;
    return 0;
}

// Hands out a single text as a list of one, kept with the message so that the list outlives the
// call.
int spch_side_one_string(_SPCH_MSG* message, int field, const char*** out)
{
    *out = nullptr;
    int32_t key = key_of(field, SIDE_ONE_STRING);
    if (void* kept = spch_msg_side_find(message, key, 1)) {
        *out = static_cast<const char**>(kept);
        return 0;
    }
    const char* text = nullptr;
    // Converted before the item is made, so a bad reference leaves nothing to drop. A reference of
    // 0 gives a list whose one text is null.
    if (spch_convert_string(message, spch_body_int32(message, field), &text) != 0)
        return SM_RC_EINVAL;
    const char** list =
        static_cast<const char**>(spch_msg_side_add(message, key, 1, sizeof(const char*)));
    if (!list) return SM_RC_ENOMEM;
    list[0] = text;
    *out = list;
    return 0;
}
