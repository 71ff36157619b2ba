// The API message log.
#include "spchqlog.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "corvane.h"
#include "logfile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "wsi.h"

extern "C" {
// Of the functions here, only spch_log_rovuv_message takes this mutex, and it does so before the
// log's own lock inside LineLock. Code that needs both has to keep that order, or two threads can
// each wait for the lock the other holds.
pthread_mutex_t SmLogLock = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// The connection's level sits in bits 4 and 5 of api_logging, so it runs from 0 to 3: a setting of
// 0x25 gives 0x20 >> 4 = 2. The other bits have no effect on it.
const int API_LEVEL_MASK = 0x30;
const int API_LEVEL_SHIFT = 4;
// Bytes of a value of item 2 printed in hexadecimal.
const int HEX_VALUE_BYTES = 16;

Logfile& out() { return Corvane::Logger; }

// A null record gives level 0, which callers treat as logging off. They rely on this to return
// before they read the record's other fields.
int connection_level(const _SPCH_CONN_INFO* record)
{
    return record ? (record->api_logging & API_LEVEL_MASK) >> API_LEVEL_SHIFT : 0;
}

// These types are held back until level 3, so that audio traffic and the internal messages do not
// crowd out the rest. Both ends of the internal range are included.
bool noisy(int type)
{
    return type == SM_AUDIO_LEVEL || type == SM_AUDIO_ECHO ||
           (type >= SM_ALERT_MSG && type <= SM_START_ITERATION_MSG);
}

// Whether a message of `type` is logged on a connection at `level`.
bool logged(int level, int type)
{
    // Levels 1 and 2 act alike here; only level 3 adds the noisy types.
    if (level == 0) return false;
    return !noisy(type) || level >= 3;
}

// The name of a type 0 to 220, or its number when it has none.
const char* type_name(int type, char (&number)[16])
{
    // The name table is filled on first use. The result points either into that table or into the
    // caller's buffer, so the buffer has to live as long as the result is used. Sixteen bytes hold
    // the longest int, 11 characters with its sign, and the terminator.
    if (!api_init) spchapi_init();
    if (type >= 0 && type < SM_MESSAGE_TYPES && message_names[type]) return message_names[type];
    std::snprintf(number, sizeof(number), "%d", type);
    return number;
}

// The name of an item of a table, or its number.
const char* item_name(const char* const* table, int size, int item, char (&number)[16])
{
    // Both a missing table and a gap in it fall back to the number, so the caller always has a
    // text to print.
    if (table && item >= 0 && item < size && table[item]) return table[item];
    std::snprintf(number, sizeof(number), "%d", item);
    return number;
}

// Holds the engine log's lock with the API tag for one line.
class LineLock {
public:
    // A line is built from many Log calls, so the lock is held from the first piece to the newline
    // to keep other threads' text out of it. The tag is shared by all users of the logger and is
    // therefore read and replaced only after the lock is taken.
    LineLock()
    {
        out().Lock();
        saved_ = out().tag;
        out().tag = Logfile::StaticLogTypes[LOG_API].tag;
    }
    ~LineLock()
    {
        // The old tag goes back before the lock is released; in the other order another thread
        // could log under the API tag.
        out().tag = saved_;
        out().Unlock();
    }
    // A copy would restore the tag and release the lock a second time.
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;

private:
    const char* saved_ = nullptr;
};

// Checked reads of a message: body fields, and items of the data area that
// resolve inside the message (else empty texts and zero values).
class Fields {
public:
    // Only the pointer is kept, so the message has to outlive this object and every text obtained
    // from it.
    explicit Fields(const _SPCH_MSG* message) : message_(message) {}
    const _SPCH_MSG* message() const { return message_; }

    int32_t i32(int offset) const { return spch_body_int32(message_, offset); }
    uint32_t u32(int offset) const { return static_cast<uint32_t>(i32(offset)); }
    int16_t i16(int offset) const { return spch_body_int16(message_, offset); }

    const char* text(int32_t reference) const
    {
        const char* value = nullptr;
        // Reference 0 means no text. It and a reference that cannot be resolved both become the
        // empty text, so a %s never receives null.
        if (reference == 0 || spch_convert_string(message_, reference, &value) != 0 || !value)
            return "";
        return shown(value);
    }
    // A text of the message as the log shows it: escaped when it holds
    // control bytes (the copy lives as long as these fields).
    const char* shown(const char* value) const
    {
        // A text without control bytes is returned as the same pointer, not a copy. It then lives
        // only as long as the caller's own storage.
        if (!has_log_controls(value)) return value;
        // A deque leaves its existing elements in place when one is added at the end, so pointers
        // handed out earlier stay valid while one Log call collects several escaped texts. A
        // vector could move the strings and break them.
        escaped_.push_back(escape_log_controls(value));
        return escaped_.back().c_str();
    }
    const char* str(int offset) const { return text(i32(offset)); }

    // Element `index` of `size` bytes of the item at `base` (4 or 2 bytes
    // read), 0 when it does not lie inside the message.
    int32_t at32(int32_t base, long long index = 0, int size = 4) const
    {
        // The bytes are copied rather than read through a cast pointer, because an offset taken
        // from a message need not be aligned for an int32_t.
        int32_t value = 0;
        const void* item = element(base, index, size, 4);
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
        // The count arrives as 64 bits and is checked against INT32_MAX before it is narrowed, so
        // a huge count cannot wrap into a small valid one. The answer is all or nothing: an array
        // that runs past the end prints no records, not its first few.
        if (count <= 0 || count > INT32_MAX || reference == 0) return 0;
        if (spch_check_array(message_, static_cast<int>(count), reference,
                             static_cast<size_t>(size)) != 0)
            return 0;
        return static_cast<int>(count);
    }

    // The field at byte `member` of the record at `record` (4 or 2 bytes
    // read), 0 when it does not lie inside the message.
    int32_t field32(int32_t record, size_t member) const
    {
        // An element size of 1 turns the index into a byte offset: member 8 of a record at 200 is
        // read at 200 + 8 * 1 = 208.
        return at32(record, static_cast<long long>(member), 1);
    }
    int16_t field16(int32_t record, size_t member) const
    {
        return at16(record, static_cast<long long>(member), 1);
    }

    // A word record (SM_WIRE_WORD) at `position`.
    struct Word {
        const char* spelling;
        const char* text;
        int32_t tag;
        int32_t value;
        int16_t score;
    };
    // Each member is checked separately, so a bad text reference empties only that text and leaves
    // the numbers readable.
    Word word(int32_t position) const
    {
        return Word{text(field32(position, offsetof(SM_WIRE_WORD, spelling))),
                    text(field32(position, offsetof(SM_WIRE_WORD, text))),
                    field32(position, offsetof(SM_WIRE_WORD, tag)),
                    field32(position, offsetof(SM_WIRE_WORD, value)),
                    field16(position, offsetof(SM_WIRE_WORD, score))};
    }

    // The value bytes of a binary item: at most `length` bytes (and at most
    // `limit`), no further than the message holds.
    std::string value(int32_t reference, int length, int limit) const
    {
        if (length <= 0 || reference == 0) return std::string();
        int valid = spch_msg_valid_length(message_);
        if (reference < SPCH_MSG_DATA_START || reference >= valid) return std::string();
        // The cut goes first to the message's end and then to the limit; a negative limit means
        // none. With a valid length of 150, reference 140, length 20 and limit 16, room is 10 and
        // 10 bytes are returned.
        int room = valid - reference;
        int take = length < room ? length : room;
        if (limit >= 0 && take > limit) take = limit;
        return std::string(reinterpret_cast<const char*>(message_) + reference,
                           static_cast<size_t>(take));
    }

private:
    const void* element(int32_t base, long long index, int size, int bytes) const
    {
        if (base == 0 || index < 0) return nullptr;
        // The position is computed in 64 bits, so a large index cannot wrap round to an offset
        // inside the message. Base 116, index 3 and size 4 give 128; anything above INT32_MAX is
        // refused before the narrowing cast.
        long long position = static_cast<long long>(base) + index * size;
        if (position > INT32_MAX) return nullptr;
        const void* item = nullptr;
        if (spch_convert_pointer(message_, static_cast<int32_t>(position),
                                 static_cast<size_t>(bytes), &item) != 0)
            return nullptr;
        return item;
    }

    const _SPCH_MSG* message_;
    mutable std::deque<std::string> escaped_;
};

// Steps through arrays use the sizes of the wire records, in which texts are 32-bit references,
// not the sizes of the in-memory structures.
const int WORD_SIZE = sizeof(SM_WIRE_WORD);
const int VOCWORD_SIZE = sizeof(SM_WIRE_VOCWORD);
const int EVENT_WORD_SIZE = sizeof(SM_WIRE_EVENT_WORD);
const int REFERENCE_SIZE = sizeof(int32_t);

// The catalogue's entries by type.
struct TypeIndex {
    // Each entry is an index into SM_MESSAGES, or -1 for a type that is not catalogued. An int8_t
    // limits the usable indexes to 127.
    int8_t position[SM_MESSAGE_TYPES];
};
constexpr TypeIndex make_type_index()
{
    TypeIndex index{};
    // Zero is a valid catalogue index, so the empty entries need a marker of their own.
    for (int8_t& position : index.position)
        position = -1;
    for (int k = 0; k < SM_MESSAGE_COUNT; ++k)
        index.position[SM_MESSAGES[k].type] = static_cast<int8_t>(k);
    return index;
}
// Being constexpr, the table is built at compile time, and a catalogue type outside the array's
// range fails the build instead of writing past the array.
constexpr TypeIndex kTypeIndex = make_type_index();

const SmMessage* type_index(int type)
{
    // The range test has to come first, since the type comes straight from a message and indexes
    // the table.
    if (type < 0 || type >= SM_MESSAGE_TYPES || kTypeIndex.position[type] < 0) return nullptr;
    return &SM_MESSAGES[kTypeIndex.position[type]];
}

// One value of a fragment, as printf takes it.
struct Arg {
    // A signed value is stored as its bit pattern in number and cast back to int when it is passed
    // on; kind decides which member is used.
    enum Kind { SIGNED, UNSIGNED, TEXT } kind = SIGNED;
    uint32_t number = 0;
    const char* text = nullptr;
};

// Writes `format` with the first `count` of `args`, each passed as its
// kind.
template <int N = 0, typename... Pass>
void emit(const char* format, const Arg* args, int count, Pass... pass)
{
    // Each recursion step appends one argument with its real C++ type, turning a run-time array
    // into a variadic call. For a text and a signed number with count 2, emit<0> calls emit<1>
    // with the text, then emit<2> with the text and an int, which logs. The stop at 6 ends the
    // template recursion. Every further argument allowed would triple the instantiations of the
    // last step.
    if constexpr (N == 6) {
        out().Log(format, pass...);
    } else {
        if (count == N) {
            // Without arguments the format is printed as plain data, so a percent sign in it comes
            // out as written and is not taken as a conversion.
            if constexpr (N == 0)
                out().Log("%s", format);
            else
                out().Log(format, pass...);
            return;
        }
        const Arg& arg = args[N];
        if (arg.kind == Arg::TEXT)
            emit<N + 1>(format, args, count, pass..., arg.text);
        else if (arg.kind == Arg::UNSIGNED)
            emit<N + 1>(format, args, count, pass..., arg.number);
        else
            emit<N + 1>(format, args, count, pass..., static_cast<int>(arg.number));
    }
}

Arg number(int32_t value) { return Arg{Arg::SIGNED, static_cast<uint32_t>(value), nullptr}; }
Arg unsigned_number(uint32_t value) { return Arg{Arg::UNSIGNED, value, nullptr}; }
Arg text_arg(const char* text) { return Arg{Arg::TEXT, 0, text}; }

// The values of a fragment; in-place texts are copied into `kept`.
class Values {
public:
    // A value whose field is 0 ends the list early. The limit passed must not exceed kMost,
    // because add does not check for room.
    Values(const Fields& f, const SmLogValue* values, int limit)
    {
        for (int k = 0; k < limit && values[k].field != 0; ++k)
            add(f, values[k]);
    }
    void add(const Fields& f, const SmLogValue& value)
    {
        int at = value.field;
        switch (value.show) {
            case SmShow::INT32:
                args_[count_++] = number(f.i32(at));
                break;
            case SmShow::UINT32:
                args_[count_++] = unsigned_number(f.u32(at));
                break;
            case SmShow::INT16:
                args_[count_++] = number(f.i16(at));
                break;
            case SmShow::TEXT:
                args_[count_++] = text_arg(f.str(at));
                break;
            case SmShow::CHAR:
                // Only the low byte is kept, and it is passed as a number for the format to show
                // as a character.
                args_[count_++] = number(static_cast<char>(f.i32(at) & 0xff));
                break;
            case SmShow::HIDDEN:
                // The field is not even read; the log receives a fixed text in its place.
                args_[count_++] = text_arg("********");
                break;
            case SmShow::LOW16:
                // This and the next case split one 32-bit field: 0x00020003 gives state 3 here and
                // change 2 there.
                args_[count_++] = number(static_cast<int>(f.u32(at) & SmFocusState::STATE_MASK));
                break;
            case SmShow::HIGH16:
                args_[count_++] = number(static_cast<int>(f.u32(at) >> SmFocusState::CHANGE_SHIFT));
                break;
            case SmShow::SET_ITEM:
                // Every argument slot has its own number buffer, so two unnamed items in one
                // fragment do not overwrite each other. The count is raised afterwards because the
                // statement uses it twice.
                args_[count_] =
                    text_arg(item_name(set_names, SET_NAMES_COUNT, f.i16(at), numbers_[count_]));
                ++count_;
                break;
            case SmShow::BINARY_ITEM:
                args_[count_] = text_arg(
                    item_name(setbinary_names, SETBINARY_NAMES_COUNT, f.i16(at), numbers_[count_]));
                ++count_;
                break;
            case SmShow::IN_PLACE: {
                // A field of 64 bytes yields at most 63 characters, cut at the first null byte,
                // and a size of 0 or less yields the empty text. Since kept_ is a single string, a
                // fragment can carry one in-place text.
                size_t size = value.size > 0 ? static_cast<size_t>(value.size) : 1;
                kept_.assign(reinterpret_cast<const char*>(f.message()) + at, size - 1);
                kept_.resize(strnlen(kept_.c_str(), size - 1));
                kept_ = escape_log_controls(kept_.c_str());
                args_[count_++] = text_arg(kept_.c_str());
                break;
            }
        }
    }
    void emit_with(const char* format) const { emit(format, args_, count_); }
    const Arg& operator[](int k) const { return args_[k]; }
    int count() const { return count_; }

private:
    static const int kMost = 6;
    // Arguments may point into numbers_ and kept_ of this same object. It therefore has to stay
    // alive and unmoved until they are printed, and a copy would still point into the original.
    Arg args_[kMost];
    char numbers_[kMost][16];
    std::string kept_;
    int count_ = 0;
};

// "<%s>" for each spelling of the _SM_VOCWORD array at the reference in
// `offset`.
void vocword_spellings(const Fields& f, int offset, long long count)
{
    int32_t array = f.i32(offset);
    // Once the whole array is known to lie inside the message, the offsets computed in the loop
    // stay within it as well. An array that does not fit gives 0 and prints nothing.
    int n = f.records(array, count, VOCWORD_SIZE);
    for (int i = 0; i < n; ++i)
        out().Log("<%s>",
                  f.text(f.field32(array + VOCWORD_SIZE * i, offsetof(SM_WIRE_VOCWORD, spelling))));
}

// "<%s>" for each entry of the string table at the reference in `offset`.
void table_entries(const Fields& f, int offset, long long count)
{
    int32_t table = f.i32(offset);
    int n = f.records(table, count, REFERENCE_SIZE);
    for (int i = 0; i < n; ++i)
        out().Log("<%s>", f.entry(table, i));
}

// The value bytes of a binary item: `length` of them at the reference in
// `offset`.
void binary_value(const Fields& f, int offset, int length, int item)
{
    if (item == SM_MNR_VALUE) {
        std::string bytes = f.value(f.i32(offset), length, HEX_VALUE_BYTES);
        out().Log("value: 0x");
        // The loop variable is unsigned so that a byte such as 0xF0 prints as F0; a signed char
        // would be extended to FFFFFFF0.
        for (unsigned char byte : bytes)
            out().Log("%02X", byte);
    } else {
        // The temporary string lives until the end of this statement, which covers the case where
        // shown returns its own pointer. As a C string, the value prints only up to its first null
        // byte.
        out().Log("value: %s ", f.shown(f.value(f.i32(offset), length, -1).c_str()));
    }
}

// The _SM_WORD records at the reference in items[0]: "<%s,%s,%d>", or with
// times and values (and pronunciations when items[3] names them).
void words(const Fields& f, const SmLogField& entry, long long count, bool timed)
{
    int32_t records = f.i32(entry.items[0]);
    int n = f.records(records, count, WORD_SIZE);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(records + WORD_SIZE * i));
        if (!timed) {
            out().Log("<%s,%s,%d>", w.spelling, w.text, w.tag);
            continue;
        }
        // Only the word array decides how many lines are printed. A time outside the message reads
        // as 0 and does not drop the word.
        uint32_t start = static_cast<uint32_t>(f.at32(f.i32(entry.items[1]), i));
        uint32_t end = static_cast<uint32_t>(f.at32(f.i32(entry.items[2]), i));
        if (entry.items[3])
            out().Log("<%s,%s,%d,%u,%u,%d,%d,%s>", w.spelling, w.text, w.tag, start, end, w.value,
                      w.score, f.entry(f.i32(entry.items[3]), i));
        else
            out().Log("<%s,%s,%d,%u,%u,%d,%d>", w.spelling, w.text, w.tag, start, end, w.value,
                      w.score);
    }
}

// The alternative phrases of SM_RECOGNIZED_PHRASE.
void alternatives(const Fields& f, const SmLogField& entry, long long count)
{
    int32_t vocabs = f.i32(entry.items[0]);
    // The vocabulary table alone sets the count; a score or index that lies outside the message
    // prints as 0.
    int k = f.records(vocabs, count, REFERENCE_SIZE);
    for (int j = 0; j < k; ++j)
        out().Log("<vocab: %s score: %hd index: %d>", f.entry(vocabs, j),
                  f.at16(f.i32(entry.items[1]), j), f.at32(f.i32(entry.items[2]), j));
}

// The vocabularies of SM_SET_VOCABS with their percentages.
void percentages(const Fields& f, const SmLogField& entry, long long count)
{
    int32_t vocabs = f.i32(entry.items[0]);
    int n = f.records(vocabs, count, REFERENCE_SIZE);
    for (int i = 0; i < n; ++i)
        out().Log("<%s,%d>", f.entry(vocabs, i), f.at16(f.i32(entry.items[1]), i));
}

// The four arrays of SM_PHONETICS, element by element, as far as all hold.
void frames(const Fields& f, const SmLogField& entry, long long count)
{
    int n = 0;
    for (int k = 0; k < 4; ++k) {
        int fit = f.records(f.i32(entry.items[k]), count, sizeof(int16_t));
        // The first array sets n and the others can only lower it. As records answers either the
        // full count or 0, a single array that does not fit suppresses all the frames.
        n = k == 0 || fit < n ? fit : n;
    }
    for (int i = 0; i < n; ++i)
        out().Log("<%hd,%hd,%hd,%hd>", f.at16(f.i32(entry.items[0]), i),
                  f.at16(f.i32(entry.items[1]), i), f.at16(f.i32(entry.items[2]), i),
                  f.at16(f.i32(entry.items[3]), i));
}

// The phrases of SM_RECOGNIZED_EVENT with their event words.
void event_phrases(const Fields& f, const SmLogField& entry, long long phrases)
{
    using W = SM_WIRE_EVENT_WORD;
    int32_t vocabs = f.i32(entry.items[0]);
    int k = f.records(vocabs, phrases, REFERENCE_SIZE);
    int32_t records = f.i32(entry.items[3]);
    // items[4] names the field with the number of event words, which is separate from the number
    // of phrases. If the word array does not fit, m is 0 and the phrases print without words.
    int m = f.records(records, f.i32(entry.items[4]), EVENT_WORD_SIZE);
    int32_t indices = f.i32(entry.items[2]);
    for (int i = 0; i < k; ++i) {
        out().Log("\n                 ");
        // The index array has one entry more than there are phrases, and phrase i covers the words
        // from its own entry up to the next. Entries 0, 2 and 5 give words 0 and 1 to the first
        // phrase and 2 to 4 to the second.
        int first = f.at32(indices, i);
        int end = f.at32(indices, i + 1LL);
        out().Log("<vocab: %s, score: %d, index: %d, words:", f.entry(vocabs, i),
                  f.at32(f.i32(entry.items[1]), i), first);
        // The bounds come from the message, so they are clamped to the checked records before the
        // loop uses them. The index printed above is still the value as sent.
        if (first < 0) first = 0;
        if (end > m) end = m;
        for (int w = first; w < end; ++w) {
            int32_t at = static_cast<int32_t>(records + EVENT_WORD_SIZE * w);
            out().Log("\n                   <%s,%s,%s,%x,%x,%x,%d,%d,%d>",
                      f.text(f.field32(at, offsetof(W, spelling))),
                      f.text(f.field32(at, offsetof(W, vocab))),
                      f.text(f.field32(at, offsetof(W, soundslike))),
                      static_cast<uint32_t>(f.field32(at, offsetof(W, annotation))),
                      static_cast<uint32_t>(f.field32(at, offsetof(W, tag))),
                      static_cast<uint32_t>(f.field32(at, offsetof(W, value))),
                      f.field16(at, offsetof(W, score)), f.field32(at, offsetof(W, start_time)),
                      f.field32(at, offsetof(W, end_time)));
        }
        out().Log(" > ");
    }
}

// The left, exclude and right groups of a context table; the entries only
// when the whole table lies inside the message.
void context(const Fields& f, const SmLogField& entry)
{
    int32_t counts[3];
    long long total = 0;
    for (int group = 0; group < 3; ++group) {
        counts[group] = f.i32(entry.values[group].field);
        // A negative count adds nothing to the total, though its label still shows it. The sum is
        // 64-bit because three 32-bit counts can exceed an int.
        total += counts[group] < 0 ? 0 : counts[group];
    }
    int32_t table = f.i32(entry.items[0]);
    // An empty table counts as whole, since 0 equals 0. If the table does not fit, the three
    // labels and counts are still printed, without entries.
    bool whole = f.records(table, total, REFERENCE_SIZE) == total;
    // One position runs on through all three groups, because they share a single table. With
    // counts 2, 1 and 3, the left words are entries 0 and 1, the exclude phrase is entry 2 and the
    // right words are 3 to 5.
    long long at = 0;
    const char* labels[] = {"left words: (%d) < ", "exclude phrases: (%d) < ",
                            "right words: (%d) < "};
    for (int group = 0; group < 3; ++group) {
        out().Log(labels[group], counts[group]);
        for (int32_t i = 0; whole && i < counts[group]; ++i)
            out().Log("<%s>", f.entry(table, at++));
        out().Log("%s", entry.close);
    }
}

// A word record in the body with what follows it in its fragment.
void word_in_place(const Fields& f, const SmLogField& entry)
{
    // This is the place of the record within the message itself, not a field holding a reference
    // to it. A spelling reference of 0 marks that no word was given, and then only the closing
    // text is written.
    int32_t word = entry.values[0].field;
    if (f.i32(word + static_cast<int>(offsetof(SM_WIRE_WORD, spelling))) == 0) {
        out().Log("%s", entry.close);
        return;
    }
    // The values after the first follow the word in the format. At most three are taken, which
    // with the spelling, text and tag fills the six arguments emit can pass.
    Values values(f, entry.values + 1, 3);
    Arg args[6] = {text_arg(f.str(word + static_cast<int>(offsetof(SM_WIRE_WORD, spelling)))),
                   text_arg(f.str(word + static_cast<int>(offsetof(SM_WIRE_WORD, text)))),
                   number(f.i32(word + static_cast<int>(offsetof(SM_WIRE_WORD, tag))))};
    for (int k = 0; k < values.count(); ++k)
        args[3 + k] = values[k];
    emit(entry.text, args, 3 + values.count());
}

// One fragment of a body.
void fragment(const Fields& f, const SmLogField& entry)
{
    // A conditional entry prints when at least one bit of its mask is set in the field; a mask of
    // 0 makes it unconditional.
    if (entry.when_mask != 0 && (f.u32(entry.when_field) & entry.when_mask) == 0) return;
    switch (entry.kind) {
        case SmLogKind::SILENT:
            return;
        case SmLogKind::FRAGMENT:
            // The temporary lives until the end of the statement, so the buffers its arguments
            // point to are still valid while they are printed.
            Values(f, entry.values, 4).emit_with(entry.text);
            return;
        case SmLogKind::CONTEXT:
            context(f, entry);
            return;
        case SmLogKind::WORD_IN_PLACE:
            word_in_place(f, entry);
            return;
        case SmLogKind::BINARY_VALUE:
            binary_value(f, entry.values[0].field, f.i16(entry.values[1].field),
                         f.i16(entry.values[2].field));
            return;
        default:
            break;
    }
    // A list: the opening fragment ends with the count.
    Values opening(f, entry.values, 4);
    opening.emit_with(entry.text);
    // Each list entry must have at least one value, and the last one must be the element count,
    // because it drives the loops below.
    const Arg& last = opening[opening.count() - 1];
    // The cast restores the sign, so a negative count stays negative and records turns it into no
    // elements.
    long long count = static_cast<int32_t>(last.number);
    switch (entry.kind) {
        case SmLogKind::VOCWORDS:
            vocword_spellings(f, entry.items[0], count);
            break;
        case SmLogKind::TABLE:
            table_entries(f, entry.items[0], count);
            break;
        case SmLogKind::WORDS:
            words(f, entry, count, false);
            break;
        case SmLogKind::TIMED_WORDS:
            words(f, entry, count, true);
            break;
        case SmLogKind::ALTERNATIVES:
            alternatives(f, entry, count);
            break;
        case SmLogKind::PERCENTAGES:
            percentages(f, entry, count);
            break;
        case SmLogKind::FRAMES:
            frames(f, entry, count);
            break;
        case SmLogKind::EVENT_PHRASES:
            event_phrases(f, entry, count);
            break;
        default:
            break;
    }
    // The closing text is optional for lists.
    if (entry.close) out().Log("%s", entry.close);
}

// The body of a message of `type`, as its layout's LOG lists it.
void body(const Fields& f, int type)
{
    const SmMessage* message = type_index(type);
    // A type without a catalogue entry adds nothing, so its log line consists of the header fields
    // alone.
    if (!message) return;
    for (int k = 0; k < message->log_count; ++k)
        fragment(f, message->log[k]);
}

}  // namespace

extern "C" {

// This is the switch for the whole process; the level of the connection is a second condition
// tested by the callers.
int spch_api_log_on(void) { return Corvane::Logger.IsOn(LOG_API, 1) ? 1 : 0; }

void log_api_message(const _SPCH_CONN_INFO* record, _SPCH_MSG* message, int incoming)
{
    // The process-wide test comes first, so that with logging off a message costs neither a lock
    // nor any formatting.
    if (!message || !spch_api_log_on()) return;
    int type = message->type;
    if (!logged(connection_level(record), type)) return;
    LineLock lock;
    out().Log("%s", incoming ? "--> " : "<-- ");
    if (type > SM_START_ITERATION_MSG) {
        out().Log("%s %d", "undefined api message type", type);
        out().Log("\n");
        return;
    }
    char number[16];
    // The extra zeroed byte terminates the language even when the message fills its whole field.
    char language[SPCH_MSG_LANGUAGE_SIZE + 1] = {};
    std::memcpy(language, message->language, SPCH_MSG_LANGUAGE_SIZE);
    out().Log("%s ", type_name(type, number));
    out().Log("%d ", message->length);
    out().Log("%d ", type);
    out().Log("%s ", escape_log_controls(language).c_str());
    // The return code is printed only for outgoing messages, and not for SM_ROUTER, so the columns
    // differ between the two directions.
    if (!incoming && type != SM_ROUTER) out().Log("rc:%d ", message->rc);
    out().Log("x%X ", static_cast<uint32_t>(message->appid));
    out().Log("%d ", message->synch);
    body(Fields(message), type);
    out().Log("\n");
}

// The connection is not consulted: the API log has to be at level 3 whatever the connection's own
// level is. A sent message gets the "-->" arrow here, whereas log_api_message gives that arrow to
// incoming ones.
void spch_log_rovuv_message(const _SPCH_CONN_INFO*, _SPCH_MSG* message, int sent)
{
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

void log_all_reply(const _SPCH_CONN_INFO* record, int rc, int type, short synch)
{
    // A null record has level 0 and so returns here, before its application id is read below.
    if (!spch_api_log_on() || !logged(connection_level(record), type)) return;
    LineLock lock;
    // There is no message to read from, so the offset where the data area starts is printed in the
    // place of the length, as for a reply without data.
    out().Log("%d ", SPCH_MSG_DATA_START);
    out().Log("%d ", type);
    if (type != SM_ROUTER) out().Log("rc:%d ", rc);
    out().Log("x%X ", static_cast<uint32_t>(record->appid));
    out().Log("%hd ", synch);
    out().Log("\n");
}

// The error number is passed in rather than read from errno here, because the logging calls could
// change errno before it is printed. Any connection level above 0 is enough.
void log_socket_send_error(const _SPCH_CONN_INFO* record, int result, int error)
{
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
