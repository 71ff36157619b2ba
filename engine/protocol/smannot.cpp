// Annotation chain: loading and removing vocabularies' annotation areas.
#include "smannot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nlsfunc.h"
#include "shared_file_image.h"
#include "smlayout.h"
#include "smmsg.h"

extern "C" {
// Head of the connection list. The walks in chain_of and has_connection stop at a null link or
// after nclient_connections steps, whichever comes first, so both variables have to be kept in
// step.
sm_connection* client_connections = nullptr;
int nclient_connections = 0;
}

namespace {

// The initial value of SmAnnotationPause. Zero and negative pauses return at once, and usleep
// counts microseconds, hence the factor 1000.
void sleep_milliseconds(int milliseconds)
{
    if (milliseconds > 0) usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

// Both stay null until SmSetGrammarFunctions is called; read_mapped and release_contents test them
// before each use.
SmGrammarOpen grammar_open = nullptr;
SmGrammarClose grammar_close = nullptr;

// Option word with which the chain opens compiled grammars.
const int GRAMMAR_OPTIONS = 0x90004;
// Pauses fall only between attempts, so ten failing attempts wait nine times.
const int MAX_ATTEMPTS = 10;
// 8 bytes of mark, 4 of D, 4 of S and 8 unused ones.
const int HEADER_SIZE = 24;

// Only FAILED makes SmAddVocabToChain try again. NOTHING ends the loop as a success without an
// entry.
enum Outcome { ADDED, NOTHING, FAILED };

struct Attempt {
    Outcome outcome = FAILED;
    int rc = SM_RC_SERVER_FILE_READ_ERROR;
};

Attempt failed(int rc) { return Attempt{FAILED, rc}; }
Attempt nothing() { return Attempt{NOTHING, 0}; }
Attempt added() { return Attempt{ADDED, 0}; }

// The first entry with exactly this name, or null. A null name matches nothing, and entries
// without a name are passed over.
_annot_struct* find_entry(_annot_struct* chain, const char* name)
{
    if (!name) return nullptr;
    for (_annot_struct* entry = chain; entry; entry = entry->next)
        if (entry->name && std::strcmp(entry->name, name) == 0) return entry;
    return nullptr;
}

// The version of a mark, or 0.
int version_of(const char* mark)
{
    // The trailing blanks belong to the marks: all 8 bytes are compared, so the mark in the file
    // needs no terminator. The index plus 2 is the version, e.g. index 1 gives version 3.
    static const char* const marks[] = {"02 GB   ", "03 GB   ", "04 GB   "};
    for (int i = 0; i < 3; ++i)
        if (std::memcmp(mark, marks[i], 8) == 0) return i + 2;
    return 0;
}

// The annotation header at H, checked against a file of `size` bytes: the
// area lies inside the file.
struct Header {
    int version = 0;
    int64_t area_offset = 0;  // from the start of the file
    int32_t area_size = 0;
};

// `bytes` holds the header itself and `at` is its offset in the file. With at 100, D 24 and a file
// of 174 bytes the area starts at 124, so S may be at most 50; 51 is refused.
bool parse_header(const char* bytes, int64_t at, int64_t size, Header* header)
{
    header->version = version_of(bytes);
    if (!header->version) return false;
    // Copied out with memcpy because the header may lie at any offset of a mapped file, aligned or
    // not.
    int32_t d, s;
    std::memcpy(&d, bytes + 8, 4);
    std::memcpy(&s, bytes + 12, 4);
    // An accepted area has at least one byte, which lets the callers look at its last byte without
    // a further test.
    if (d < 0 || s < 1) return false;
    // Summed in 64 bits: two large 32-bit offsets would overflow an int32_t.
    int64_t area = at + d;
    // The first test keeps size - area from going negative in the second.
    if (area > size || s > size - area) return false;
    header->area_offset = area;
    header->area_size = s;
    return true;
}

// An owned block with the name and, after its terminator, `area_size`
// bytes; the area is set in the entry.
bool make_name_block(_annot_struct* entry, const char* name, int32_t area_size)
{
    size_t name_size = std::strlen(name) + 1;
    // One allocation for both parts, so freeing entry->name releases the area too. The area bytes
    // are not initialised; the caller fills them.
    char* block = static_cast<char*>(std::malloc(name_size + static_cast<size_t>(area_size)));
    if (!block) return false;
    std::memcpy(block, name, name_size);
    entry->name = block;
    // With area_size 0 the area stays null: a grammar entry keeps it so, while a mapped version 3
    // or 4 entry then gets a pointer into its mapping.
    entry->area = area_size > 0 ? block + name_size : nullptr;
    return true;
}

// A writable pointer to the area behind the name's terminator. It is meaningful only when
// make_name_block was given a size above 0; for mapped areas the bytes there do not exist.
char* owned_area(_annot_struct* entry)
{
    return entry->name ? entry->name + std::strlen(entry->name) + 1 : nullptr;
}

// Frees what the entry holds but not the entry itself. Each pointer is set to null afterwards, so
// a second call does nothing and the next load attempt starts from an empty entry. Size and
// version are left as they are.
void release_contents(_annot_struct* entry)
{
    std::free(entry->name);
    entry->name = nullptr;
    entry->area = nullptr;
    delete entry->image;
    entry->image = nullptr;
    if (entry->grammar && grammar_close) grammar_close(entry->grammar);
    entry->grammar = nullptr;
}

// Mode 0: the annotation data read from the file.
Attempt read_from_file(_annot_struct* entry, const char* name, const char* path)
{
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return failed(SM_RC_SERVER_FILE_OPEN_ERROR);
    // Closes the descriptor on every return below, the early ones included.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0) return failed(SM_RC_SERVER_FILE_READ_ERROR);
    int64_t size = info.st_size;
    char start[8];
    // H and the flag come in one read; a file shorter than 8 bytes fails here.
    if (pread(fd, start, 8, 0) != 8) return failed(SM_RC_SERVER_FILE_READ_ERROR);
    int32_t h, flag;
    std::memcpy(&h, start, 4);
    std::memcpy(&flag, start + 4, 4);
    // No annotations is a valid state of the file, so it ends the attempts instead of causing
    // another one.
    if (flag == 0) return nothing();
    char bytes[HEADER_SIZE];
    // The sign is tested first because H is used as a file offset; a header cut off by the end of
    // the file gives a short read and fails as well.
    if (h < 0 || pread(fd, bytes, HEADER_SIZE, h) != HEADER_SIZE)
        return failed(SM_RC_SERVER_FILE_READ_ERROR);
    Header header;
    if (!parse_header(bytes, h, size, &header)) return failed(SM_RC_SERVER_FILE_READ_ERROR);
    if (!make_name_block(entry, name, header.area_size)) return failed(SM_RC_SERVER_MALLOC_ERROR);
    char* area = owned_area(entry);
    // The last byte has to be a NUL: to_marker_form and the readers of expanded texts run to a
    // terminator, and this one stops them inside the area.
    if (pread(fd, area, static_cast<size_t>(header.area_size), header.area_offset) !=
            header.area_size ||
        area[header.area_size - 1] != '\0') {
        release_contents(entry);
        return failed(SM_RC_SERVER_FILE_READ_ERROR);
    }
    entry->size = header.area_size;
    entry->version = header.version;
    return added();
}

// The other modes: the file mapped, held as a grammar when it is one.
Attempt read_mapped(_annot_struct* entry, const char* name, const char* path, short mode)
{
    // Stored in the entry at once, so that release_contents in the caller's loop removes the
    // mapping after any failure below.
    entry->image = new SharedFileImage(path, 0, 0);
    const SharedFileImage& image = *entry->image;
    // The two leading int32 values need 8 bytes, so a length of 7 or less cannot be read.
    if (image.message || !image.data || image.length <= 7)
        return failed(SM_RC_SERVER_FILE_OPEN_ERROR);
    // Starts as 1, the answer for "not a compiled grammar", so without an installed open function
    // the file is examined for annotations.
    int opened = 1;
    void* grammar = nullptr;
    if (grammar_open) opened = grammar_open(image.data, image.length, GRAMMAR_OPTIONS, &grammar);
    if (opened == 0) {
        entry->grammar = grammar;
        if (!make_name_block(entry, name, 0)) return failed(SM_RC_SERVER_MALLOC_ERROR);
        // Size 1 leaves no valid position, since positions start at 1 and must be below the size.
        // The expansion therefore never touches the null area of a grammar entry.
        entry->size = 1;
        entry->version = 0;
        return added();
    }
    if (opened != 1) return failed(SM_RC_SERVER_FILE_OPEN_ERROR);
    if (mode == 2) return nothing();

    int64_t size = image.length;
    int32_t h, flag;
    std::memcpy(&h, image.data, 4);
    std::memcpy(&flag, image.data + 4, 4);
    if (flag == 0) return nothing();
    // A header offset equal to the file's length means that nothing follows the rest of the file,
    // which counts as no annotations rather than as bad data.
    if (h == size) return nothing();
    // Widened before the addition, as H near the top of the 32-bit range would overflow. After
    // this test the 24 header bytes can be read from the mapping.
    if (h < 0 || static_cast<int64_t>(h) + HEADER_SIZE > size)
        return failed(SM_RC_SERVER_FILE_READ_ERROR);
    Header header;
    // The order matters: the offset and size used to find the last byte are set only when
    // parse_header succeeds.
    if (!parse_header(image.data + h, h, size, &header) ||
        image.data[header.area_offset + header.area_size - 1] != '\0')
        return failed(SM_RC_SERVER_FILE_READ_ERROR);
    entry->size = header.area_size;
    entry->version = header.version;
    if (header.version == 2) {
        // Turned into marker form below: the mapping is read-only, so the
        // area is copied first.
        if (!make_name_block(entry, name, header.area_size))
            return failed(SM_RC_SERVER_MALLOC_ERROR);
        std::memcpy(owned_area(entry), image.data + header.area_offset,
                    static_cast<size_t>(header.area_size));
        // The mapping is dropped only after the copy; from here on the entry depends on its own
        // block alone.
        delete entry->image;
        entry->image = nullptr;
        return added();
    }
    if (!make_name_block(entry, name, 0)) return failed(SM_RC_SERVER_MALLOC_ERROR);
    // The area stays in the mapping, so entry->image has to live as long as the entry.
    entry->area = image.data + header.area_offset;
    return added();
}

// An empty text is not a number, nor is one with a sign: "-5" is stored as a text by
// to_marker_form.
bool all_digits(const char* text, size_t length)
{
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Turns a version-2 area ("&value." entries) into marker form in place;
// false when an entry does not end with a full stop.
bool to_marker_form(char* area, int32_t size)
{
    // Byte 0 is no entry. Each marker replaces the '&' of its entry, so positions received from
    // outside stay valid. For "&12." at 1 the length is 4: the '&' becomes 2, the full stop a NUL,
    // and the next search starts at 1 + 4 + 1 = 6.
    int32_t at = 1;
    while (at < size) {
        // When no further '&' is found the conversion ends, still as a success.
        char* amp = vt_strchr(area + at, '&');
        if (!amp) break;
        size_t length = std::strlen(amp);  // the area ends with a NUL
        if (length < 2 || amp[length - 1] != '.') return false;
        char* value = amp + 1;
        // Without the '&' and the full stop; "&." gives 0 and so the marker for no value.
        size_t value_length = length - 2;
        amp[length - 1] = '\0';
        if (value_length == 0) {
            *amp = 1;
        } else if (value_length >= 2 && value[0] == '"' && value[value_length - 1] == '"') {
            *amp = 4;
            // The quotes are dropped by moving the text down one byte, with overlapping ranges,
            // hence memmove. For &"yes". the value has 5 characters: 3 are moved to amp + 1 and
            // the terminator goes to amp[4].
            std::memmove(amp + 1, value + 1, value_length - 2);
            amp[value_length - 1] = '\0';
        } else {
            *amp = all_digits(value, value_length) ? 2 : 4;
        }
        // Uses the length measured before the terminators were written, so the shortened entry
        // does not shift the search.
        at = static_cast<int32_t>(amp - area) + static_cast<int32_t>(length) + 1;
    }
    return true;
}

// Walks the links rather than the entries, so the head needs no special case. The entry is only
// taken out; releasing it is left to the caller.
void unlink_entry(_annot_struct** chain, _annot_struct* entry)
{
    for (_annot_struct** link = chain; *link; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            return;
        }
}

}  // namespace

extern "C" {

void (*SmAnnotationPause)(int milliseconds) = sleep_milliseconds;

// Set these before vocabularies are loaded: a grammar is closed with the function installed at the
// time of its release, not with the one that was there when it was opened.
void SmSetGrammarFunctions(SmGrammarOpen open, SmGrammarClose close)
{
    grammar_open = open;
    grammar_close = close;
}

int SmAddVocabToChain(_annot_struct** chain, const char* name, const char* path, short mode)
{
    if (!chain || !name) return SM_RC_SERVER_FILE_OPEN_ERROR;
    // A name already in the chain is a success before the path is even looked at, so a changed
    // file is not read again until the entry has been removed.
    if (find_entry(*chain, name)) return 0;
    struct stat info;
    if (!path || stat(path, &info) != 0 || S_ISDIR(info.st_mode))
        return SM_RC_SERVER_FILE_OPEN_ERROR;
    // Comes after the test of the path, so a missing file is reported for these modes too.
    if (mode == 3 || mode == 4) return 0;

    // A local seed for rand_r, which keeps the pauses from disturbing the state of rand().
    unsigned int seed = static_cast<unsigned int>(10 * std::clock());
    // calloc makes every pointer null, which release_contents relies on when the first attempt
    // fails early.
    _annot_struct* entry = static_cast<_annot_struct*>(std::calloc(1, sizeof(_annot_struct)));
    if (!entry) return SM_RC_SERVER_MALLOC_ERROR;

    Attempt attempt;
    for (int tries = 0; tries < MAX_ATTEMPTS; ++tries) {
        attempt =
            mode == 0 ? read_from_file(entry, name, path) : read_mapped(entry, name, path, mode);
        if (attempt.outcome != FAILED) break;
        release_contents(entry);
        // With a RAND_MAX of 2147483647 the division gives 0 to 3000 milliseconds. There is no
        // pause after the last attempt.
        if (tries + 1 < MAX_ATTEMPTS) SmAnnotationPause(rand_r(&seed) / 715827);
    }
    // For NOTHING the rc is 0: the caller sees success although no entry was added.
    if (attempt.outcome != ADDED) {
        release_contents(entry);
        std::free(entry);
        return attempt.rc;
    }
    entry->next = *chain;
    *chain = entry;
    // Both loaders keep a version 2 area in the name block, so owned_area points to writable
    // memory here. The entry is already linked, so a failure has to unlink it before it is freed.
    if (entry->version == 2 && !to_marker_form(owned_area(entry), entry->size)) {
        unlink_entry(chain, entry);
        release_contents(entry);
        std::free(entry);
        return SM_RC_SERVER_FILE_READ_ERROR;
    }
    return 0;
}

int SmRemoveVocabFromChain(_annot_struct** chain, const char* name)
{
    if (!chain) return 0;
    _annot_struct* entry = find_entry(*chain, name);
    if (!entry) return 0;
    // Taken out of the chain before it is released, so the chain never leads to freed memory.
    // Texts expanded from this entry end with it.
    unlink_entry(chain, entry);
    release_contents(entry);
    std::free(entry);
    return 0;
}

int SmDefaultLogger(const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format ? format : "", arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s\n", text);
    sm_errno = 0;
    return 0;
}

}  // extern "C"

// Expansion.

namespace {

// Null both for an unknown application and for one whose chain is empty; has_connection tells the
// two apart.
_annot_struct* chain_of(int appid)
{
    sm_connection* connection = client_connections;
    for (int i = 0; connection && i < nclient_connections; ++i, connection = connection->next)
        if (connection->appid == appid) return connection->annotations;
    return nullptr;
}

bool has_connection(int appid)
{
    sm_connection* connection = client_connections;
    for (int i = 0; connection && i < nclient_connections; ++i, connection = connection->next)
        if (connection->appid == appid) return true;
    return false;
}

// The chain entry for `name`: `current` while the names match, else found
// from the head.
_annot_struct* entry_for(_annot_struct* chain, _annot_struct* current, const char* name)
{
    // Saves the walk from the head when neighbouring words share a vocabulary. A null name falls
    // through to find_entry, which answers null.
    if (current && name && std::strcmp(current->name, name) == 0) return current;
    return find_entry(chain, name);
}

void set_none(_SM_ANNOTATION* annotation)
{
    annotation->kind = 1;
    annotation->number = 0;
    annotation->text = nullptr;
}

// The decimal number of an entry as the 32-bit value of an annotation: one
// past its range is held at the bound it passed (as a 32-bit long reads
// it), not taken modulo 2^32 for another number.
int32_t decimal_value(const char* text)
{
    // "4294967297" becomes 2147483647, not 1. A text beyond the range of long long is already held
    // at its bound by strtoll and then cut down here.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Whether position p (1 to size - 1) starts an entry.
bool starts_entry(const _annot_struct* entry, int32_t p) { return entry->area[p - 1] == '\0'; }

}  // namespace

// The annotations are input and output at once: `number` arrives as a position and may leave as a
// value. Records already expanded must be loaded again before another call, or their values would
// be taken for positions.
int SmExpandAnnotations(int appid, const char* vocab, int count, _SM_WORD* words,
                        _SM_ANNOTATION* annotations)
{
    if (!has_connection(appid)) return SM_RC_SERVER_FILE_READ_ERROR;
    if (count <= 0 || !annotations) return 0;
    _annot_struct* chain = chain_of(appid);
    // An unknown vocabulary is no error: all records are set to no annotation.
    if (!find_entry(chain, vocab)) {
        for (int i = 0; i < count; ++i)
            set_none(&annotations[i]);
        return 0;
    }
    _annot_struct* entry = nullptr;
    for (int i = 0; i < count; ++i) {
        _SM_ANNOTATION& annotation = annotations[i];
        // The word's text field is used as the name of its vocabulary. Without words no entry is
        // found, and the record is set to no annotation.
        entry = entry_for(chain, entry, words ? words[i].text : nullptr);
        if (!entry) {
            set_none(&annotation);
            continue;
        }
        int32_t p = annotation.number;
        int32_t size = entry->size;
        if (p < 0 || p == 0) {
            set_none(&annotation);
        } else if (p >= size) {
            // A position at or past the end leaves the record as it came, except with size 1, the
            // size that grammar entries have.
            if (size == 1) set_none(&annotation);
        } else {
            // Returns in the middle of the loop, so the records before this one stay expanded.
            if (!starts_entry(entry, p)) return SM_RC_SERVER_FILE_READ_ERROR;
            const char* at = entry->area + p;
            if (*at == 1 || (*at == '\0' && entry->version != 4)) {
                // No value; an empty entry has no marker either, and no text
                // after it inside the area.
                set_none(&annotation);
            } else if (entry->version == 4) {
                // Version 4 has no marker, so the text starts at the position itself and may be
                // empty.
                annotation.kind = 4;
                annotation.text = at;
            } else if (*at == 4) {
                annotation.kind = 4;
                annotation.text = at + 1;
            } else if (*at == 2) {
                annotation.kind = 2;
                annotation.number = decimal_value(at + 1);
                annotation.text = nullptr;
            } else {
                annotation.kind = 8;
                annotation.text = at + 1;
            }
        }
    }
    return 0;
}

int SmExpandAnnotations(_SPCH_MSG* message)
{
    // The parts of the event, read as its accessors hand them out (the same
    // records, and sm_errno as they leave it).
    int rc = !message                               ? SM_RC_REPLY_NULL
             : message->type != SM_RECOGNIZED_EVENT ? SM_RC_SM_EINVAL_MSG_TYPE
                                                    : 0;
    using L = SmRecognizedEvent;
    // The counts are read only from a message that passed the checks above; a null message never
    // reaches the body readers.
    int phrases = rc == 0 ? spch_body_int32(message, L::PHRASE_COUNT) : 0;
    int count = rc == 0 ? spch_body_int32(message, L::WORD_COUNT) : 0;
    const char** names = nullptr;
    _SM_EVENT_WORD* words = nullptr;
    const int32_t* index = nullptr;
    if (rc == 0) rc = spch_side_strings(message, L::VOCABS, phrases, &names);
    if (rc == 0) rc = spch_side_event_words(message, L::WORDS, count, &words);
    // There is one index more than there are phrases: indices 0, 2, 5 give phrase 0 the words 0
    // and 1, and phrase 1 the words 2 to 4. The sum is made in 64 bits, and a negative phrase
    // count is refused before it.
    if (rc == 0)
        rc = phrases < 0 ? SM_RC_EINVAL
                         : spch_numbers_at(message, L::INDICES, phrases + 1LL, &index);
    // The precise reason stays in sm_errno, while the return value is the same 64 for each of
    // them.
    sm_errno = rc;
    if (rc != 0) return SM_RC_SERVER_FILE_READ_ERROR;
    int appid = message->appid;
    if (!has_connection(appid)) return SM_RC_SERVER_FILE_READ_ERROR;
    _annot_struct* chain = chain_of(appid);
    // The positions as received, in the wire records.
    int32_t records = spch_body_int32(message, SmRecognizedEvent::WORDS);
    const unsigned char* base = reinterpret_cast<const unsigned char*>(message);
    for (int phrase = 0; phrase < phrases; ++phrase) {
        int32_t first = index[phrase], next = index[phrase + 1];
        // Keeps k inside the `count` records that spch_side_event_words has checked, both in the
        // converted array and on the wire.
        if (first < 0 || next < first || next > count) return SM_RC_SERVER_FILE_READ_ERROR;
        _annot_struct* phrase_entry = find_entry(chain, names[phrase]);
        _annot_struct* entry = nullptr;
        for (int32_t k = first; k < next; ++k) {
            _SM_EVENT_WORD& word = words[k];
            // The records are kept in the message's side store between calls, so an earlier result
            // is cleared before the word can be skipped.
            word.annotation = nullptr;
            if (phrase_entry && phrase_entry->grammar) continue;
            entry = entry_for(chain, entry, word.vocab);
            int32_t p;
            // The converted record has a pointer where the wire record has the position, so the
            // position is fetched from the wire bytes, by memcpy as they may be unaligned.
            std::memcpy(&p,
                        base + records + k * sizeof(SM_WIRE_EVENT_WORD) +
                            offsetof(SM_WIRE_EVENT_WORD, annotation),
                        sizeof(p));
            if (!entry || p < 1 || p >= entry->size) continue;
            if (entry->version == 4) {
                word.annotation = entry->area + p;
                continue;
            }
            if (!starts_entry(entry, p)) return SM_RC_SERVER_FILE_READ_ERROR;
            // Skips the marker. A decimal entry is handed out as its digits here, not as a number
            // as in the other overload.
            if (entry->area[p] != 1 && entry->area[p] != '\0')
                word.annotation = entry->area + p + 1;
        }
    }
    return 0;
}
