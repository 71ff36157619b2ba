// The API message log.
#include "spchqlog.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "corvane.h"
#include "logfile.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "wsi.h"

extern "C" {
// Turns protocol messages into single readable lines of the engine's log, under its API tag. The
// usual entry points ask whether API logging is on and whether the connection's level admits the
// type, then hold LineLock from the first piece of the line to its newline. Header values are
// printed directly; the rest goes through a Fields reader, with body choosing the layout by
// message type. References into the data area are resolved with checks, so one that does not
// resolve gives an empty text, a zero or an empty list. SmLogLock is taken here by the ROVUV
// logger alone, before the logger's own lock.
pthread_mutex_t SmLogLock = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// The log level occupies two bits of api_logging, so it ranges from 0 to 3 and the other bits do
// not affect it. With api_logging at 0x25, the mask leaves 0x20 and the shift gives level 2.
const int API_LEVEL_MASK = 0x30;
const int API_LEVEL_SHIFT = 4;
// Bytes of a value of item 2 printed in hexadecimal.
const int HEX_VALUE_BYTES = 16;

Logfile& out() { return Corvane::Logger; }

// A null record counts as level 0, which switches logging off. log_all_reply and
// log_socket_send_error depend on this: it is their only null check before they read fields of the
// record.
int connection_level(const _SPCH_CONN_INFO* record)
{
    return record ? (record->api_logging & API_LEVEL_MASK) >> API_LEVEL_SHIFT : 0;
}

// Picks the types that logged holds back until level 3. The second test is a numeric range, so it
// depends on the numbering of the message types: a new type numbered between its two ends would be
// held back too.
bool noisy(int type)
{
    return type == SM_AUDIO_LEVEL || type == SM_AUDIO_ECHO ||
           (type >= SM_ALERT_MSG && type <= SM_START_ITERATION_MSG);
}

// Whether a message of `type` is logged on a connection at `level`.
bool logged(int level, int type)
{
    if (level == 0) return false;
    // Levels 1 and 2 therefore log the same types; level 3 adds the noisy ones.
    return !noisy(type) || level >= 3;
}

// The name of a type 0 to 220, or its number when it has none.
const char* type_name(int type, char (&number)[16])
{
    // The name table is empty until spchapi_init has run, so the first lookup fills it on demand.
    if (!api_init) spchapi_init();
    if (type >= 0 && type < SM_MESSAGE_TYPES && message_names[type]) return message_names[type];
    // The result may point into the caller's buffer, which must outlive the use of the name.
    // Sixteen bytes hold the longest int, "-2147483648", with its terminator.
    std::snprintf(number, sizeof(number), "%d", type);
    return number;
}

// The name of an item of a table, or its number.
const char* item_name(const char* const* table, int size, int item, char (&number)[16])
{
    // A null table, an item outside the table and a gap in it all fall back to the number, so the
    // caller can pass an item straight from a message without checking it.
    if (table && item >= 0 && item < size && table[item]) return table[item];
    std::snprintf(number, sizeof(number), "%d", item);
    return number;
}

// Holds the engine log's lock with the API tag for one line.
class LineLock {
public:
    LineLock()
    {
        // The lock comes before the tag is read and replaced, because the tag belongs to the
        // shared logger: swapped without the lock, it could end up on another thread's line or be
        // saved in its temporary state.
        out().Lock();
        saved_ = out().tag;
        out().tag = Logfile::StaticLogTypes[LOG_API].tag;
    }
    ~LineLock()
    {
        // Restores the tag while the lock is still held, so the next holder finds the tag that was
        // there before this line.
        out().tag = saved_;
        out().Unlock();
    }
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

private:
    const char* saved_ = nullptr;
};

// Checked reads of a message: body fields, and items of the data area that
// resolve inside the message (else empty texts and zero values).
class Fields {
public:
    // Keeps only the pointer and copies nothing, so the message must outlive the reader and any
    // text pointer obtained from it.
    explicit Fields(const _SPCH_MSG* message) : message_(message) {}
    const _SPCH_MSG* message() const { return message_; }

    int32_t i32(int offset) const { return spch_body_int32(message_, offset); }
    uint32_t u32(int offset) const { return static_cast<uint32_t>(i32(offset)); }
    int16_t i16(int offset) const { return spch_body_int16(message_, offset); }

    // Never returns null, so the result can go straight to a %s. A reference of 0, one that fails
    // to convert and one that converts to null all give the empty text, and the log does not tell
    // them apart.
    const char* text(int32_t reference) const
    {
        const char* value = nullptr;
        if (reference == 0 || spch_convert_string(message_, reference, &value) != 0 || !value)
            return "";
        return value;
    }
    const char* str(int offset) const { return text(i32(offset)); }

    // Element `index` of `size` bytes of the item at `base` (4 or 2 bytes
    // read), 0 when it does not lie inside the message.
    int32_t at32(int32_t base, long long index = 0, int size = 4) const
    {
        int32_t value = 0;
        const void* item = element(base, index, size, 4);
        // Copying the bytes avoids any demand on the alignment of the item inside the message.
        if (item) std::memcpy(&value, item, 4);
        return value;
    }
    int16_t at16(int32_t base, long long index = 0, int size = 2) const
    {
        int16_t value = 0;
        const void* item = element(base, index, size, 2);
        if (item) std::memcpy(&value, item, 2);
        return value;
    }
    // Entry `index` of the string table at `table`.
    const char* entry(int32_t table, long long index) const { return text(at32(table, index)); }

    // The number of records of `size` bytes at `reference` to print: the
    // count when they all lie inside the message, else none.
    int records(int32_t reference, long long count, int size) const
    {
        // The upper bound has to be tested before the count is narrowed to int for
        // spch_check_array.
        if (count <= 0 || count > INT32_MAX || reference == 0) return 0;
        if (spch_check_array(message_, static_cast<int>(count), reference,
                             static_cast<size_t>(size)) != 0)
            return 0;
        return static_cast<int>(count);
    }

    // A word record (24 bytes) at `position`.
    struct Word {
        const char* spelling;
        const char* text;
        int32_t tag;
        int32_t value;
        int16_t score;
    };
    Word word(int32_t position) const
    {
        // The stride of 1 turns the second argument into a byte offset within the record: tag at
        // 0, value at 4, a 16-bit score at 8, and references to the spelling at 12 and the text at
        // 20.
        return Word{text(at32(position, 12, 1)), text(at32(position, 20, 1)), at32(position),
                    at32(position, 4, 1), at16(position, 8, 1)};
    }

    // The value bytes of a binary item: at most `length` bytes (and at most
    // `limit`), no further than the message holds.
    std::string value(int32_t reference, int length, int limit) const
    {
        if (length <= 0 || reference == 0) return std::string();
        int valid = spch_msg_valid_length(message_);
        if (reference < SPCH_MSG_DATA_START || reference >= valid) return std::string();
        // The stated length is cut to what the message still holds. With 1000 valid bytes and a
        // value at 990, a length of 16 gives 10 bytes, and a limit of 4 would then reduce that to
        // 4.
        int room = valid - reference;
        int take = length < room ? length : room;
        if (limit >= 0 && take > limit) take = limit;
        return std::string(reinterpret_cast<const char*>(message_) + reference,
                           static_cast<size_t>(take));
    }

private:
    // The common check behind at32 and at16. Null stands for a base of 0, a negative index or a
    // place where `bytes` bytes do not fit, and the two readers turn it into the value 0.
    const void* element(int32_t base, long long index, int size, int bytes) const
    {
        if (base == 0 || index < 0) return nullptr;
        // Computed in 64 bits so that a large index cannot wrap round to a plausible position;
        // whatever exceeds the 32-bit range is refused before the cast below.
        long long position = static_cast<long long>(base) + index * size;
        if (position > INT32_MAX) return nullptr;
        const void* item = nullptr;
        if (spch_convert_pointer(message_, static_cast<int32_t>(position),
                                 static_cast<size_t>(bytes), &item) != 0)
            return nullptr;
        return item;
    }

    const _SPCH_MSG* message_;
};

// "<%s>" for each spelling of the _SM_VOCWORD array at the reference in
// `offset`.
void vocword_spellings(const Fields& f, int offset, long long count)
{
    int32_t array = f.i32(offset);
    int n = f.records(array, count, 12);
    for (int i = 0; i < n; ++i)
        out().Log("<%s>", f.text(f.at32(array, 12LL * i + 8, 1)));
}

// "<%s>" for each entry of the string table at the reference in `offset`.
void table_entries(const Fields& f, int offset, long long count)
{
    int32_t table = f.i32(offset);
    int n = f.records(table, count, 4);
    for (int i = 0; i < n; ++i)
        out().Log("<%s>", f.entry(table, i));
}

// Expects the length at 42 and the value's reference at 44, the layout shared by the binary set
// messages and the binary query reply. Callers print the stated length first, so a hexadecimal
// value cut to 16 bytes can be recognised as shortened.
void binary_value(const Fields& f, int item)
{
    int length = f.i16(42);
    if (item == 2) {
        std::string bytes = f.value(f.i32(44), length, HEX_VALUE_BYTES);
        out().Log("value: 0x");
        // The unsigned type matters: a signed 0x9F would be widened to a negative int and printed
        // as FFFFFF9F instead of 9F.
        for (unsigned char byte : bytes)
            out().Log("%02X", byte);
    } else {
        // Printed as text, so the output stops at the first zero byte of the value even when the
        // length is larger.
        out().Log("value: %s ", f.value(f.i32(44), length, -1).c_str());
    }
}

// The three initialisation messages carry similar fields at different offsets, so a line must not
// be copied from one branch to another without its offset: connection_id is at 68, 76 or 48. The
// last branch serves SM_INIT_DATABASE, the only other type body sends here.
void initialisation_fields(const Fields& f, int type)
{
    if (type == SM_INIT_RECOGNIZER) {
        out().Log("connection_id: %d ", f.i32(68));
        out().Log("win_sys_enable: %d ", f.i32(72));
        out().Log("navigator_flag: %d ", f.i32(76));
        out().Log("log_level: 0x%x ", f.u32(88));
        out().Log("user_id: <%s> ", f.str(40));
        out().Log("default userid: <%s> ", f.str(44));
        out().Log("enrollid: <%s> ", f.str(48));
        out().Log("task: <%s> ", f.str(52));
        out().Log("audio_source: <%s> ", f.str(56));
        // A fixed mask, not a field of the message: the password is never read, so it does not
        // reach the log. Keep this when fields are added; the enrollment branch does the same.
        out().Log("password: <%s> ", "********");
        out().Log("language: <%s> ", f.str(64));
        out().Log("override_lock: %d ", f.i32(80));
    } else if (type == SM_INIT_ENROLLMENT) {
        out().Log("connection_id: %d ", f.i32(76));
        out().Log("win_sys_enable: %d ", f.i32(80));
        out().Log("navigator_flag: %d ", f.i32(84));
        out().Log("log_level: 0x%x ", f.u32(88));
        out().Log("user_id: <%s> ", f.str(40));
        out().Log("default userid: <%s> ", f.str(44));
        out().Log("enrollid: <%s> ", f.str(48));
        out().Log("scriptname: <%s> ", f.str(52));
        out().Log("description: <%s> ", f.str(56));
        out().Log("directory: <%s> ", f.str(60));
        out().Log("audio_source: <%s> ", f.str(64));
        out().Log("password: <%s> ", "********");
        out().Log("language: <%s> ", f.str(72));
    } else {
        out().Log("connection_id: %d ", f.i32(48));
        out().Log("win_sys_enable: %d ", f.i32(52));
        out().Log("navigator_flag: %d ", f.i32(56));
        out().Log("log_level: 0x%x ", f.u32(60));
        out().Log("user_id: <%s> ", f.str(40));
        out().Log("default userid: <%s> ", f.str(44));
    }
}

// Prints two lists of 24-byte word records, the first counted at 40 and the second at 42. Only the
// first has companion arrays, at 52, 56 and 60, which are indexed in step with its words.
void recognized_text(const Fields& f)
{
    int firm = f.i16(40);
    out().Log("flags: x%X fw: (%d) < ", f.u32(64), firm);
    int32_t words = f.i32(44);
    int n = f.records(words, firm, 24);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + 24 * i));
        // Only the word array was checked as a whole. The companion arrays are checked element by
        // element, so an absent one, with reference 0, prints zeros or empty texts beside the
        // words and does not suppress them.
        out().Log("<%s,%s,%d,%u,%u,%d,%d,%s>", w.spelling, w.text, w.tag,
                  static_cast<uint32_t>(f.at32(f.i32(56), i)),
                  static_cast<uint32_t>(f.at32(f.i32(52), i)), w.value, w.score,
                  f.entry(f.i32(60), i));
    }
    out().Log(" > ");
    int infirm = f.i16(42);
    out().Log("iw: (%d) < ", infirm);
    words = f.i32(48);
    n = f.records(words, infirm, 24);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + 24 * i));
        out().Log("<%s,%s,%d>", w.spelling, w.text, w.tag);
    }
    out().Log(" > ");
}

// The alternates (_SM_WORD array at 68, count at 64) of SM_RECOGNIZED_WORD.
void alternates(const Fields& f)
{
    int count = f.i16(64);
    out().Log("alternates: (%d) < ", count);
    int32_t words = f.i32(68);
    int n = f.records(words, count, 24);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + 24 * i));
        out().Log("<%s,%s,%d>", w.spelling, w.text, w.tag);
    }
    out().Log(" > ");
}

// Prints the recognised words, then the alternative phrases, then the words of those alternatives
// as one flat list. The index printed with each phrase comes from the array at 88; it is not used
// here to group the words that follow.
void recognized_phrase(const Fields& f)
{
    int count = f.i16(40);
    out().Log("vocab: <%s>  words: (%d) < ", f.str(52), count);
    int32_t words = f.i32(44);
    int n = f.records(words, count, 24);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + 24 * i));
        out().Log("<%s,%s,%d,%u,%u,%d,%d,%s>", w.spelling, w.text, w.tag,
                  static_cast<uint32_t>(f.at32(f.i32(60), i)),
                  static_cast<uint32_t>(f.at32(f.i32(56), i)), w.value, w.score,
                  f.entry(f.i32(64), i));
    }
    out().Log(" > ");
    out().Log("flags: x%X score: (%hd) ", f.u32(48), f.i16(42));
    int phrases = f.i32(76);
    out().Log("alternatives: (%d) < ", phrases);
    // The table of vocabulary names at 96 decides how many phrases are printed. The scores at 84
    // and the indices at 88 are read with their own checks and show 0 where they do not resolve.
    int k = f.records(f.i32(96), phrases, 4);
    for (int j = 0; j < k; ++j)
        out().Log("<vocab: %s score: %hd index: %d>", f.entry(f.i32(96), j), f.at16(f.i32(84), j),
                  f.at32(f.i32(88), j));
    out().Log(" > ");
    int alternative_words = f.i32(72);
    out().Log("alt words: (%d) < ", alternative_words);
    words = f.i32(92);
    n = f.records(words, alternative_words, 24);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + 24 * i));
        out().Log("<%s,%s,%d,%u,%u,%d,%d>", w.spelling, w.text, w.tag,
                  static_cast<uint32_t>(f.at32(f.i32(104), i)),
                  static_cast<uint32_t>(f.at32(f.i32(100), i)), w.value, w.score);
    }
    out().Log(" > ");
}

// Prints each phrase with its words nested below it. The phrases share one array of 36-byte word
// records, and the index array at 72 tells where the words of each phrase begin.
void recognized_event(const Fields& f)
{
    int phrases = f.i32(48);
    out().Log("flags: x%X phrases: (%d)", f.u32(44), phrases);
    int k = f.records(f.i32(60), phrases, 4);
    int32_t words = f.i32(76);
    int m = f.records(words, f.i32(52), 36);
    int32_t indices = f.i32(72);
    for (int i = 0; i < k; ++i) {
        out().Log("\n                 ");
        int first = f.at32(indices, i);
        // A phrase ends where the next one begins, so the index array needs one entry more than
        // there are phrases. Indices 0, 3, 5 give words 0 to 2 to the first phrase and words 3 and
        // 4 to the second. A missing last entry reads as 0 and leaves that phrase without words.
        int end = f.at32(indices, i + 1LL);
        out().Log("<vocab: %s, score: %d, index: %d, words:", f.entry(f.i32(60), i),
                  f.at32(f.i32(56), i), first);
        // The index has already been printed as it stands in the message; only the loop bounds are
        // clamped to the m records known to lie inside it. When the word array does not fit, m is
        // 0 and no word is read.
        if (first < 0) first = 0;
        if (end > m) end = m;
        for (int w = first; w < end; ++w) {
            int32_t at = static_cast<int32_t>(words + 36 * w);
            out().Log("\n                   <%s,%s,%s,%x,%x,%x,%d,%d,%d>",
                      f.text(f.at32(at, 24, 1)), f.text(f.at32(at, 20, 1)),
                      f.text(f.at32(at, 32, 1)), static_cast<uint32_t>(f.at32(at, 28, 1)),
                      static_cast<uint32_t>(f.at32(at)), static_cast<uint32_t>(f.at32(at, 4, 1)),
                      f.at16(at, 8, 1), f.at32(at, 12, 1), f.at32(at, 16, 1));
        }
        out().Log(" > ");
    }
}

// Prints the fields that follow the common header; the caller holds the line lock and writes the
// newline. Offsets count from the start of the message, so the first field is at 40. A type
// without a case adds nothing, and its line ends after the header.
void body(const Fields& f, int type)
{
    char number[16];
    switch (type) {
        case SM_ROUTER:
            // Only the low byte is printed, as a character: 0x41 appears as A.
            out().Log("code: %c ", static_cast<char>(f.i32(40) & 0xff));
            out().Log("host: <%s> ", f.str(44));
            out().Log("app: <%s> ", f.str(48));
            break;
        case SM_SERVER:
            out().Log("services: %d ", f.i32(40));
            out().Log("host: <%s> ", f.str(44));
            out().Log("app: <%s> ", f.str(48));
            out().Log("api: <%s> ", f.str(52));
            break;
        case SM_CLIENT:
            out().Log("services: %d ", f.i32(40));
            out().Log("host: <%s> ", f.str(48));
            out().Log("app: <%s> ", f.str(52));
            out().Log("api: <%s> ", f.str(56));
            out().Log("spch_run: <%s> ", f.str(60));
            break;
        case SM_SET:
        case SM_SET_REPLY:
            out().Log("item: %s (%d) ", item_name(set_names, SET_NAMES_COUNT, f.i16(40), number),
                      f.i16(40));
            out().Log("value: 0x%x ", f.u32(44));
            break;
        case SM_QUERY:
        case SM_QUERY_BINARY:
            out().Log("item: %d ", f.i16(40));
            break;
        case SM_QUERY_REPLY:
            out().Log("item: %d ", f.i16(40));
            out().Log("value: 0x%x ", f.u32(44));
            break;
        case SM_INIT_RECOGNIZER:
        case SM_INIT_ENROLLMENT:
        case SM_INIT_DATABASE:
            initialisation_fields(f, type);
            break;
        case SM_DEFINE_VOCABULARY: {
            uint32_t options = f.u32(52);
            out().Log("vocab: <%s> ", f.str(40));
            out().Log("opts: x%X ", options);
            // The option bits decide how the field at 44 is read: as the reference to a file name
            // under the top bit, or as the reference to a word array, counted at 48, under
            // 0x20000000. With neither bit set the field is not printed.
            if (options & 0x80000000u) out().Log("file: <%s> ", f.str(44));
            if (options & 0x20000000u) {
                out().Log("nwords: (%d) < ", f.i32(48));
                vocword_spellings(f, 44, f.i32(48));
                out().Log(" > ");
            }
            out().Log("aid: <%s> ", f.str(56));
            out().Log("pool: <%s> ", f.str(60));
            break;
        }
        case SM_NEW_CONTEXT: {
            int32_t left = f.i32(44), exclude = f.i32(48), right = f.i32(52);
            int32_t table = f.i32(56);
            // The three groups lie one after another in a single table. Negative counts add
            // nothing to the total, and the sum is made in 64 bits because three large 32-bit
            // counts could overflow an int.
            long long total = static_cast<long long>(left < 0 ? 0 : left) +
                              (exclude < 0 ? 0 : exclude) + (right < 0 ? 0 : right);
            // Either the whole table fits or no word is printed. A total of 0 also passes, since
            // records answers 0, and the loops then have nothing to do.
            bool whole = f.records(table, total, 4) == total;
            // Runs on across the groups and is not reset between them. Counts of 2, 1 and 2 give
            // entries 0 and 1 to the left words, entry 2 to the excluded phrases and entries 3 and
            // 4 to the right words. The order of labels and counts must therefore follow the order
            // of the table.
            long long at = 0;
            out().Log("vocab: (%s) < ", f.str(40));
            const char* labels[] = {"left words: (%d) < ", "exclude phrases: (%d) < ",
                                    "right words: (%d) < "};
            int32_t counts[] = {left, exclude, right};
            for (int group = 0; group < 3; ++group) {
                out().Log(labels[group], counts[group]);
                for (int32_t i = 0; whole && i < counts[group]; ++i)
                    out().Log("<%s>", f.entry(table, at++));
                out().Log(" > ");
            }
            break;
        }
        case SM_EVENT_NOTIFY:
        case SM_EVENT_NOTIFY_REPLY:
            out().Log("event_id: %d ", f.i32(40));
            out().Log("time: %u ", f.u32(44));
            out().Log("flags: 0x%X ", f.u32(48));
            break;
        case SM_DEFINE_VOCAB:
        case SM_DEFINE_VOCAB_REPLY:
            out().Log("vocab: <%s> ", f.str(40));
            out().Log("words: (%d) < ", f.i16(44));
            vocword_spellings(f, 48, f.i16(44));
            out().Log(" > ");
            break;
        case SM_ENABLE_VOCAB:
        case SM_DISABLE_VOCAB:
        case SM_UNDEFINE_VOCAB:
        case SM_ENABLE_VOCAB_REPLY:
        case SM_DISABLE_VOCAB_REPLY:
        case SM_UNDEFINE_VOCAB_REPLY:
            out().Log("vocab: <%s> ", f.str(40));
            break;
        case SM_TERMINATE_RECOGNIZER:
        case SM_TERMINATE_ENROLLMENT:
        case SM_TERMINATE_DATABASE:
            out().Log("options: x%X ", f.u32(40));
            break;
        case SM_INIT_RECOGNIZER_REPLY:
            out().Log("sessid: <%s> ", f.str(40));
            out().Log("language: <%s> ", f.str(44));
            out().Log("user_id: <%s> ", f.str(48));
            out().Log("enrollid: <%s> ", f.str(52));
            out().Log("task: <%s> ", f.str(56));
            out().Log("override_lock: %d ", f.i32(60));
            out().Log("codepage: %d ", f.i32(64));
            out().Log("task flags: x%X ", f.u32(68));
            break;
        case SM_DEFINE_VOCABULARY_REPLY:
            out().Log("vocab: <%s> ", f.str(40));
            out().Log("opts: x%X ", f.u32(48));
            out().Log("path: <%s> ", f.str(44));
            out().Log("words: (%d) < ", f.i16(52));
            vocword_spellings(f, 56, f.i16(52));
            out().Log(" > ");
            break;
        case SM_MIC_ON_REPLY:
        case SM_UTTERANCE_COMPLETED:
        case SM_SET_UTTERANCE_NUMBER:
            out().Log("uttno: %d ", f.i32(40));
            break;
        case SM_QUERY_VOCABS_REPLY:
        case SM_QUERY_ENABLED_VOCABS_REPLY:
            out().Log("vocabs: (%d) < ", f.i16(40));
            table_entries(f, 44, f.i16(40));
            out().Log("> ");
            break;
        case SM_SET_VOCABS_REPLY:
            out().Log("vocabs: (%d) < ", f.i16(40));
            table_entries(f, 44, f.i16(40));
            out().Log(" > ");
            break;
        case SM_INIT_ENROLLMENT_REPLY:
            out().Log("sessid: <%s> ", f.str(40));
            out().Log("language: <%s> ", f.str(44));
            out().Log("directory: <%s> ", f.str(60));
            out().Log("nutterances: %d ", f.i32(64));
            out().Log("expected recording space: %d ", f.i32(68));
            out().Log("expected training space: %d ", f.i32(72));
            out().Log("free space: %d ", f.i32(76));
            out().Log("codepage: %d ", f.i32(80));
            break;
        case SM_TERMINATE_ENROLLMENT_REPLY:
            out().Log("required training space: %d ", f.i32(40));
            out().Log("free space: %d ", f.i32(44));
            break;
        case SM_INIT_DATABASE_REPLY:
            out().Log("user_id: <%s> ", f.str(40));
            break;
        case SM_RECOGNIZED_TEXT:
            recognized_text(f);
            break;
        case SM_RECOGNIZED_WORD:
            // Tests the reference itself, because str would show an absent word and an empty one
            // alike.
            if (f.i32(52) == 0)
                out().Log("word: < NULL > ");
            else
                out().Log("word: <%s,%s,%d,%u,%u,%s> ", f.str(52), f.str(60), f.i32(40), f.u32(76),
                          f.u32(72), f.str(80));
            alternates(f);
            break;
        case SM_EVENT_SYNCH:
            out().Log("event_id: %d ", f.i32(40));
            out().Log("options: x%X ", f.u32(44));
            break;
        case SM_REPORT_ENGINE_ERROR:
            out().Log("mic_state: %d ", f.i32(40));
            out().Log("severity: %d ", f.i32(44));
            break;
        case SM_FOCUS_GRANTED:
            out().Log("mic_state: %d ", f.i32(40));
            break;
        case SM_AUDIO_LEVEL:
            out().Log("volume: %d time: %u", f.i16(40), f.u32(44));
            break;
        case SM_COMMAND_WORD:
            if (f.i32(52) == 0)
                out().Log("word: < NULL >");
            else
                out().Log("word: <%s,%s,%d,%u,%u> ", f.str(52), f.str(60), f.i32(40), f.u32(68),
                          f.u32(72));
            out().Log("application_name: <%s> ", f.str(64));
            break;
        case SM_MIC_STATE:
            out().Log("mic_state: %d, time: %u", f.i32(40), f.u32(44));
            break;
        case SM_FOCUS_STATE:
            // One 32-bit field carries two values: 0x00020001 prints state 1 and change 2. Reading
            // it unsigned keeps the shift from spreading a sign bit into the change.
            out().Log("state: %d ", static_cast<int>(f.u32(40) & 0xffff));
            out().Log("change: %d ", static_cast<int>(f.u32(40) >> 16));
            out().Log("application_name: <%s> ", f.str(44));
            break;
        case SM_ENGINE_STATE:
            out().Log("engine_state: %d time: %u", f.i32(40), f.u32(44));
            break;
        case SM_DEFINE_GRAMMAR:
            out().Log("vocab: <%s> ", f.str(40));
            out().Log("grammar: <%s> ", f.str(44));
            out().Log("options: x%X ", f.u32(48));
            break;
        case SM_SET_DIRECTORY:
            out().Log("file_class: %d ", f.i32(40));
            out().Log("directory name: <%s> ", f.str(44));
            break;
        case SM_SET_VOCABS: {
            int count = f.i16(40);
            out().Log("words: (%d) < ", count);
            int n = f.records(f.i32(44), count, 4);
            for (int i = 0; i < n; ++i)
                out().Log("<%s,%d>", f.entry(f.i32(44), i), f.at16(f.i32(48), i));
            out().Log(" > ");
            break;
        }
        case SM_BIND_VOCAB:
        case SM_BIND_VOCAB_REPLY:
            out().Log("flags: 0x%x ", f.u32(40));
            out().Log("vocab: <%s> ", f.str(44));
            out().Log("entity: <%s> ", f.str(48));
            out().Log("slm: <%s> ", f.str(52));
            break;
        case SM_DEFINE_GRAMMAR_REPLY:
            out().Log("vocab: <%s> ", f.str(40));
            out().Log("path:  <%s> ", f.str(44));
            out().Log("vocabs: (%d) < ", f.i16(48));
            vocword_spellings(f, 52, f.i16(48));
            out().Log(" > ");
            break;
        case SM_SET_VOCAB_PARAMS:
        case SM_SET_VOCAB_PARAMS_REPLY:
            out().Log("flags: 0x%x ", f.u32(40));
            out().Log("vocab: <%s> ", f.str(44));
            out().Log("params: <%s> ", f.str(48));
            break;
        case SM_LOAD_LANGUAGE:
            out().Log("user_id: <%s> ", f.str(40));
            out().Log("enrollid: <%s> ", f.str(44));
            out().Log("task: <%s> ", f.str(48));
            out().Log("language: <%s> ", f.str(52));
            break;
        case SM_LOAD_LANGUAGE_REPLY:
            out().Log("user_id: <%s> ", f.str(40));
            out().Log("enrollid: <%s> ", f.str(44));
            out().Log("task: <%s> ", f.str(48));
            out().Log("codepage: %d ", f.i32(52));
            break;
        case SM_RECOGNIZED_PHRASE:
            recognized_phrase(f);
            break;
        case SM_SET_BINARY:
        case SM_SET_BINARY_REPLY:
            out().Log("item: %s (%d) ",
                      item_name(setbinary_names, SETBINARY_NAMES_COUNT, f.i16(40), number),
                      f.i16(40));
            out().Log("length: %d ", f.i16(42));
            binary_value(f, f.i16(40));
            break;
        case SM_QUERY_BINARY_REPLY:
            out().Log("item: %d ", f.i16(40));
            out().Log("length: %d ", f.i16(42));
            binary_value(f, f.i16(40));
            break;
        case SM_AUDIO_ECHO:
            out().Log("samples: %d", f.i32(40));
            break;
        case SM_PHONETICS: {
            int frames = f.i32(40);
            out().Log("frames: %d < ", frames);
            int n = 0;
            for (int offset : {44, 48, 52, 56}) {
                int fit = f.records(f.i32(offset), frames, 2);
                // Keeps the smallest of the four results; the first array sets the starting value.
                // As records answers the full count or 0, a single array that does not fit empties
                // the whole list: with 200 frames the loop runs 200 times or not at all.
                n = offset == 44 || fit < n ? fit : n;
            }
            for (int i = 0; i < n; ++i)
                out().Log("<%hd,%hd,%hd,%hd>", f.at16(f.i32(44), i), f.at16(f.i32(48), i),
                          f.at16(f.i32(52), i), f.at16(f.i32(56), i));
            out().Log(" > ");
            break;
        }
        case SM_RECOGNIZED_EVENT:
            recognized_event(f);
            break;
        case SM_ALERT_MSG:
            out().Log("uttno: %d labels written: %d flags: X%x", f.i32(40), f.i32(44), f.u32(48));
            break;
        case SM_EVENT_SYNCH_MSG: {
            char request[64];
            std::memcpy(request, reinterpret_cast<const char*>(f.message()) + 40, 63);
            // Ends the text even when its first 63 bytes contain no zero. This field is text
            // stored in the message itself, not a reference like most other texts here.
            request[63] = '\0';
            out().Log("session_id: %s event_id: %d rc: %d flags: X%x", request, f.i32(108),
                      f.i32(104), f.u32(112));
            break;
        }
        case SM_START_ITERATION_MSG:
            out().Log("time: %d", f.i32(40));
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" {

int spch_api_log_on(void) { return Corvane::Logger.IsOn(LOG_API, 1) ? 1 : 0; }

// Builds the line from many Log calls, so the lock must last until the newline or pieces of other
// lines could fall in between. The checks come before the lock, so a message that is not logged
// costs no locking.
void log_api_message(const _SPCH_CONN_INFO* record, _SPCH_MSG* message, int incoming)
{
    if (!message || !spch_api_log_on()) return;
    int type = message->type;
    if (!logged(connection_level(record), type)) return;
    LineLock lock;
    out().Log("%s", incoming ? "--> " : "<-- ");
    // Later type numbers have no known layout, so neither the header nor the body is printed for
    // them. The early return still releases the lock and restores the tag through LineLock.
    if (type > SM_START_ITERATION_MSG) {
        out().Log("%s %d", "undefined api message type", type);
        out().Log("\n");
        return;
    }
    char number[16];
    // One byte longer than the field and zeroed, so the copy is terminated even when the language
    // fills its field completely.
    char language[SPCH_MSG_LANGUAGE_SIZE + 1] = {};
    std::memcpy(language, message->language, SPCH_MSG_LANGUAGE_SIZE);
    out().Log("%s ", type_name(type, number));
    out().Log("%d ", message->length);
    out().Log("%d ", type);
    out().Log("%s ", language);
    // The return code is shown only for outgoing messages, and never for SM_ROUTER.
    if (!incoming && type != SM_ROUTER) out().Log("rc:%d ", message->rc);
    out().Log("x%X ", static_cast<uint32_t>(message->appid));
    out().Log("%d ", message->synch);
    body(Fields(message), type);
    out().Log("\n");
}

// Works without the connection's level: the record is ignored, and the line depends on API logging
// being on at level 3 for the whole log. The arrows follow another convention than in
// log_api_message: here "-->" marks a sent message, there an incoming one.
void spch_log_rovuv_message(const _SPCH_CONN_INFO*, _SPCH_MSG* message, int sent)
{
    // Taken before the logger's lock inside LineLock, which is released first at the end of the
    // inner block. Code that needs both locks must keep this order, or two threads could block
    // each other.
    pthread_mutex_lock(&SmLogLock);
    if (message && Corvane::Logger.IsOn(LOG_API, 3)) {
        const char* prefix = sent ? "ROVUV: --> " : "ROVUV: <-- ";
        int type = message->type;
        LineLock lock;
        if (type > SM_START_ITERATION_MSG || type < 0) {
            char text[48];
            std::snprintf(text, sizeof(text), "%s: %d ", "Undefined message type", type);
            out().Log("%s %s\n", prefix, text);
        } else if (type != SM_AUDIO_LEVEL &&
                   !(type >= SM_ALERT_MSG && type <= SM_START_ITERATION_MSG)) {
            char rc[24] = "";
            if (!sent && type != SM_ROUTER) std::snprintf(rc, sizeof(rc), "rc:%d ", message->rc);
            char number[16];
            std::string name = std::string(type_name(type, number)) + " ";
            out().Log("%s %s %d %d %s x%X %d %s\n", prefix, name.c_str(), message->length, type, rc,
                      static_cast<uint32_t>(message->appid), message->synch, "");
        }
    }
    pthread_mutex_unlock(&SmLogLock);
}

// Logs a reply from its separate values, with no message at hand; the length column is therefore
// the constant start of the data area. The line has neither arrow nor type name.
void log_all_reply(const _SPCH_CONN_INFO* record, int rc, int type, short synch)
{
    // Also protects the read of record->appid below: a null record has level 0, and logged refuses
    // every type at that level.
    if (!spch_api_log_on() || !logged(connection_level(record), type)) return;
    LineLock lock;
    out().Log("%d ", SPCH_MSG_DATA_START);
    out().Log("%d ", type);
    if (type != SM_ROUTER) out().Log("rc:%d ", rc);
    out().Log("x%X ", static_cast<uint32_t>(record->appid));
    out().Log("%hd ", synch);
    out().Log("\n");
}

// Takes the error number as an argument instead of reading errno, which the locking and logging
// calls made before it is printed could change.
void log_socket_send_error(const _SPCH_CONN_INFO* record, int result, int error)
{
    // No message type is involved, so any level from 1 up is enough. A null record has level 0 and
    // returns here, before its fields are read.
    if (!spch_api_log_on() || connection_level(record) == 0) return;
    LineLock lock;
    out().Log("Unix Domain Stream Socket write error. ");
    out().Log("File handle is: %d ", record->notify_read_socket);
    out().Log("rc is: %d ", result);
    out().Log("errno is: %d ", error);
    out().Log("tp->current_app_id: x%X", static_cast<uint32_t>(record->appid));
    out().Log("\n");
}

}  // extern "C"
