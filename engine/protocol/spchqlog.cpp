// The API message log.
#include "spchqlog.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "corvane.h"
#include "logfile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "wsi.h"

extern "C" {
pthread_mutex_t SmLogLock = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

const int API_LEVEL_MASK = 0x30;
const int API_LEVEL_SHIFT = 4;
// Bytes of a value of item 2 printed in hexadecimal.
const int HEX_VALUE_BYTES = 16;

Logfile& out() { return Corvane::Logger; }

int connection_level(const _SPCH_CONN_INFO* record)
{
    return record ? (record->api_logging & API_LEVEL_MASK) >> API_LEVEL_SHIFT : 0;
}

bool noisy(int type)
{
    return type == SM_AUDIO_LEVEL || type == SM_AUDIO_ECHO ||
           (type >= SM_ALERT_MSG && type <= SM_START_ITERATION_MSG);
}

// Whether a message of `type` is logged on a connection at `level`.
bool logged(int level, int type)
{
    if (level == 0) return false;
    return !noisy(type) || level >= 3;
}

// The name of a type 0 to 220, or its number when it has none.
const char* type_name(int type, char (&number)[16])
{
    if (!api_init) spchapi_init();
    if (type >= 0 && type < SM_MESSAGE_TYPES && message_names[type]) return message_names[type];
    std::snprintf(number, sizeof(number), "%d", type);
    return number;
}

// The name of an item of a table, or its number.
const char* item_name(const char* const* table, int size, int item, char (&number)[16])
{
    if (table && item >= 0 && item < size && table[item]) return table[item];
    std::snprintf(number, sizeof(number), "%d", item);
    return number;
}

// Holds the engine log's lock with the API tag for one line.
class LineLock {
public:
    LineLock()
    {
        out().Lock();
        saved_ = out().tag;
        out().tag = Logfile::StaticLogTypes[LOG_API].tag;
    }
    ~LineLock()
    {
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
    explicit Fields(const _SPCH_MSG* message) : message_(message) {}
    const _SPCH_MSG* message() const { return message_; }

    int32_t i32(int offset) const { return spch_body_int32(message_, offset); }
    uint32_t u32(int offset) const { return static_cast<uint32_t>(i32(offset)); }
    int16_t i16(int offset) const { return spch_body_int16(message_, offset); }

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

const int WORD_SIZE = sizeof(SM_WIRE_WORD);
const int VOCWORD_SIZE = sizeof(SM_WIRE_VOCWORD);
const int EVENT_WORD_SIZE = sizeof(SM_WIRE_EVENT_WORD);
const int REFERENCE_SIZE = sizeof(int32_t);

// "<%s>" for each spelling of the _SM_VOCWORD array at the reference in
// `offset`.
void vocword_spellings(const Fields& f, int offset, long long count)
{
    int32_t array = f.i32(offset);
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

// The value of a message of the layout of SM_SET_BINARY.
void binary_value(const Fields& f, int item)
{
    using L = SmSetBinary;
    int length = f.i16(L::LENGTH);
    if (item == 2) {
        std::string bytes = f.value(f.i32(L::VALUE), length, HEX_VALUE_BYTES);
        out().Log("value: 0x");
        for (unsigned char byte : bytes)
            out().Log("%02X", byte);
    } else {
        out().Log("value: %s ", f.value(f.i32(L::VALUE), length, -1).c_str());
    }
}

void initialisation_fields(const Fields& f, int type)
{
    if (type == SM_INIT_RECOGNIZER) {
        using L = SmInitRecognizer;
        out().Log("connection_id: %d ", f.i32(L::CONNECTION_ID));
        out().Log("win_sys_enable: %d ", f.i32(L::WIN_SYS_ENABLE));
        out().Log("navigator_flag: %d ", f.i32(L::NAVIGATOR_FLAG));
        out().Log("log_level: 0x%x ", f.u32(L::LOG_LEVEL));
        out().Log("user_id: <%s> ", f.str(L::USER_ID));
        out().Log("default userid: <%s> ", f.str(L::DEFAULT_USERID));
        out().Log("enrollid: <%s> ", f.str(L::ENROLLID));
        out().Log("task: <%s> ", f.str(L::TASK));
        out().Log("audio_source: <%s> ", f.str(L::AUDIO_SOURCE));
        out().Log("password: <%s> ", "********");
        out().Log("language: <%s> ", f.str(L::LANGUAGE));
        out().Log("override_lock: %d ", f.i32(L::OVERRIDE_LOCK));
    } else if (type == SM_INIT_ENROLLMENT) {
        using L = SmInitEnrollment;
        out().Log("connection_id: %d ", f.i32(L::CONNECTION_ID));
        out().Log("win_sys_enable: %d ", f.i32(L::WIN_SYS_ENABLE));
        out().Log("navigator_flag: %d ", f.i32(L::NAVIGATOR_FLAG));
        out().Log("log_level: 0x%x ", f.u32(L::LOG_LEVEL));
        out().Log("user_id: <%s> ", f.str(L::USER_ID));
        out().Log("default userid: <%s> ", f.str(L::DEFAULT_USERID));
        out().Log("enrollid: <%s> ", f.str(L::ENROLLID));
        out().Log("scriptname: <%s> ", f.str(L::SCRIPTNAME));
        out().Log("description: <%s> ", f.str(L::DESCRIPTION));
        out().Log("directory: <%s> ", f.str(L::DIRECTORY));
        out().Log("audio_source: <%s> ", f.str(L::AUDIO_SOURCE));
        out().Log("password: <%s> ", "********");
        out().Log("language: <%s> ", f.str(L::LANGUAGE));
    } else {
        using L = SmInitDatabase;
        out().Log("connection_id: %d ", f.i32(L::CONNECTION_ID));
        out().Log("win_sys_enable: %d ", f.i32(L::WIN_SYS_ENABLE));
        out().Log("navigator_flag: %d ", f.i32(L::NAVIGATOR_FLAG));
        out().Log("log_level: 0x%x ", f.u32(L::LOG_LEVEL));
        out().Log("user_id: <%s> ", f.str(L::USER_ID));
        out().Log("default userid: <%s> ", f.str(L::DEFAULT_USERID));
    }
}

void recognized_text(const Fields& f)
{
    using L = SmRecognizedText;
    int firm = f.i16(L::FIRM_COUNT);
    out().Log("flags: x%X fw: (%d) < ", f.u32(L::FLAGS), firm);
    int32_t words = f.i32(L::FIRM_WORDS);
    int n = f.records(words, firm, WORD_SIZE);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + WORD_SIZE * i));
        out().Log("<%s,%s,%d,%u,%u,%d,%d,%s>", w.spelling, w.text, w.tag,
                  static_cast<uint32_t>(f.at32(f.i32(L::START_TIMES), i)),
                  static_cast<uint32_t>(f.at32(f.i32(L::END_TIMES), i)), w.value, w.score,
                  f.entry(f.i32(L::PRONUNCIATIONS), i));
    }
    out().Log(" > ");
    int infirm = f.i16(L::INFIRM_COUNT);
    out().Log("iw: (%d) < ", infirm);
    words = f.i32(L::INFIRM_WORDS);
    n = f.records(words, infirm, WORD_SIZE);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + WORD_SIZE * i));
        out().Log("<%s,%s,%d>", w.spelling, w.text, w.tag);
    }
    out().Log(" > ");
}

// The alternates of SM_RECOGNIZED_WORD.
void alternates(const Fields& f)
{
    using L = SmRecognizedWord;
    int count = f.i16(L::ALTERNATE_COUNT);
    out().Log("alternates: (%d) < ", count);
    int32_t words = f.i32(L::ALTERNATES);
    int n = f.records(words, count, WORD_SIZE);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + WORD_SIZE * i));
        out().Log("<%s,%s,%d>", w.spelling, w.text, w.tag);
    }
    out().Log(" > ");
}

void recognized_phrase(const Fields& f)
{
    using L = SmRecognizedPhrase;
    int count = f.i16(L::WORD_COUNT);
    out().Log("vocab: <%s>  words: (%d) < ", f.str(L::VOCAB), count);
    int32_t words = f.i32(L::WORDS);
    int n = f.records(words, count, WORD_SIZE);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + WORD_SIZE * i));
        out().Log("<%s,%s,%d,%u,%u,%d,%d,%s>", w.spelling, w.text, w.tag,
                  static_cast<uint32_t>(f.at32(f.i32(L::START_TIMES), i)),
                  static_cast<uint32_t>(f.at32(f.i32(L::END_TIMES), i)), w.value, w.score,
                  f.entry(f.i32(L::PRONUNCIATIONS), i));
    }
    out().Log(" > ");
    out().Log("flags: x%X score: (%hd) ", f.u32(L::FLAGS), f.i16(L::SCORE));
    int phrases = f.i32(L::ALTERNATIVE_COUNT);
    out().Log("alternatives: (%d) < ", phrases);
    int k = f.records(f.i32(L::ALTERNATIVE_VOCABS), phrases, REFERENCE_SIZE);
    for (int j = 0; j < k; ++j)
        out().Log("<vocab: %s score: %hd index: %d>", f.entry(f.i32(L::ALTERNATIVE_VOCABS), j),
                  f.at16(f.i32(L::ALTERNATIVE_SCORES), j),
                  f.at32(f.i32(L::ALTERNATIVE_INDICES), j));
    out().Log(" > ");
    int alternative_words = f.i32(L::ALT_WORD_COUNT);
    out().Log("alt words: (%d) < ", alternative_words);
    words = f.i32(L::ALT_WORDS);
    n = f.records(words, alternative_words, WORD_SIZE);
    for (int i = 0; i < n; ++i) {
        Fields::Word w = f.word(static_cast<int32_t>(words + WORD_SIZE * i));
        out().Log("<%s,%s,%d,%u,%u,%d,%d>", w.spelling, w.text, w.tag,
                  static_cast<uint32_t>(f.at32(f.i32(L::ALT_START_TIMES), i)),
                  static_cast<uint32_t>(f.at32(f.i32(L::ALT_END_TIMES), i)), w.value, w.score);
    }
    out().Log(" > ");
}

void recognized_event(const Fields& f)
{
    using L = SmRecognizedEvent;
    using W = SM_WIRE_EVENT_WORD;
    int phrases = f.i32(L::PHRASE_COUNT);
    out().Log("flags: x%X phrases: (%d)", f.u32(L::FLAGS), phrases);
    int k = f.records(f.i32(L::VOCABS), phrases, REFERENCE_SIZE);
    int32_t words = f.i32(L::WORDS);
    int m = f.records(words, f.i32(L::WORD_COUNT), EVENT_WORD_SIZE);
    int32_t indices = f.i32(L::INDICES);
    for (int i = 0; i < k; ++i) {
        out().Log("\n                 ");
        int first = f.at32(indices, i);
        int end = f.at32(indices, i + 1LL);
        out().Log("<vocab: %s, score: %d, index: %d, words:", f.entry(f.i32(L::VOCABS), i),
                  f.at32(f.i32(L::SCORES), i), first);
        if (first < 0) first = 0;
        if (end > m) end = m;
        for (int w = first; w < end; ++w) {
            int32_t at = static_cast<int32_t>(words + EVENT_WORD_SIZE * w);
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

void body(const Fields& f, int type)
{
    char number[16];
    switch (type) {
        case SM_ROUTER: {
            using L = SmRouter;
            out().Log("code: %c ", static_cast<char>(f.i32(L::ACCEPT) & 0xff));
            out().Log("host: <%s> ", f.str(L::HOST));
            out().Log("app: <%s> ", f.str(L::APP));
            break;
        }
        case SM_SERVER: {
            using L = SmServer;
            out().Log("services: %d ", f.i32(L::SERVICES));
            out().Log("host: <%s> ", f.str(L::HOST));
            out().Log("app: <%s> ", f.str(L::APP));
            out().Log("api: <%s> ", f.str(L::API));
            break;
        }
        case SM_CLIENT: {
            using L = SmClient;
            out().Log("services: %d ", f.i32(L::SERVICES));
            out().Log("host: <%s> ", f.str(L::HOST));
            out().Log("app: <%s> ", f.str(L::APP));
            out().Log("api: <%s> ", f.str(L::API));
            out().Log("spch_run: <%s> ", f.str(L::SPCH_RUN));
            break;
        }
        case SM_SET:
        case SM_SET_REPLY: {
            using L = SmSet;
            out().Log("item: %s (%d) ",
                      item_name(set_names, SET_NAMES_COUNT, f.i16(L::ITEM), number),
                      f.i16(L::ITEM));
            out().Log("value: 0x%x ", f.u32(L::VALUE));
            break;
        }
        case SM_QUERY:
        case SM_QUERY_BINARY:
            static_assert(SmQuery::ITEM == SmQueryBinary::ITEM, "one item field");
            out().Log("item: %d ", f.i16(SmQuery::ITEM));
            break;
        case SM_QUERY_REPLY:
            out().Log("item: %d ", f.i16(SmQueryReply::ITEM));
            out().Log("value: 0x%x ", f.u32(SmQueryReply::VALUE));
            break;
        case SM_INIT_RECOGNIZER:
        case SM_INIT_ENROLLMENT:
        case SM_INIT_DATABASE:
            initialisation_fields(f, type);
            break;
        case SM_DEFINE_VOCABULARY: {
            using L = SmDefineVocabulary;
            uint32_t options = f.u32(L::OPTS);
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("opts: x%X ", options);
            if (options & L::OPTS_FILE) out().Log("file: <%s> ", f.str(L::DATA));
            if (options & L::OPTS_VOCWORDS) {
                out().Log("nwords: (%d) < ", f.i32(L::NWORDS));
                vocword_spellings(f, L::DATA, f.i32(L::NWORDS));
                out().Log(" > ");
            }
            out().Log("aid: <%s> ", f.str(L::AID));
            out().Log("pool: <%s> ", f.str(L::POOL));
            break;
        }
        case SM_NEW_CONTEXT: {
            using L = SmNewContext;
            int32_t left = f.i32(L::LEFT_WORDS), exclude = f.i32(L::EXCLUDE_PHRASES),
                    right = f.i32(L::RIGHT_WORDS);
            int32_t table = f.i32(L::CONTEXT);
            long long total = static_cast<long long>(left < 0 ? 0 : left) +
                              (exclude < 0 ? 0 : exclude) + (right < 0 ? 0 : right);
            bool whole = f.records(table, total, REFERENCE_SIZE) == total;
            long long at = 0;
            out().Log("vocab: (%s) < ", f.str(L::VOCAB));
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
        case SM_EVENT_NOTIFY_REPLY: {
            using L = SmEventNotify;
            out().Log("event_id: %d ", f.i32(L::EVENT_ID));
            out().Log("time: %u ", f.u32(L::TIME));
            out().Log("flags: 0x%X ", f.u32(L::FLAGS));
            break;
        }
        case SM_DEFINE_VOCAB:
        case SM_DEFINE_VOCAB_REPLY: {
            using L = SmDefineVocab;
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("words: (%d) < ", f.i16(L::WORD_COUNT));
            vocword_spellings(f, L::WORDS, f.i16(L::WORD_COUNT));
            out().Log(" > ");
            break;
        }
        case SM_ENABLE_VOCAB:
        case SM_DISABLE_VOCAB:
        case SM_UNDEFINE_VOCAB:
        case SM_ENABLE_VOCAB_REPLY:
        case SM_DISABLE_VOCAB_REPLY:
        case SM_UNDEFINE_VOCAB_REPLY:
            out().Log("vocab: <%s> ", f.str(SmEnableVocab::VOCAB));
            break;
        case SM_TERMINATE_RECOGNIZER:
        case SM_TERMINATE_ENROLLMENT:
        case SM_TERMINATE_DATABASE:
            out().Log("options: x%X ", f.u32(SmTerminateRecognizer::OPTIONS));
            break;
        case SM_INIT_RECOGNIZER_REPLY: {
            using L = SmInitRecognizerReply;
            out().Log("sessid: <%s> ", f.str(L::SESSID));
            out().Log("language: <%s> ", f.str(L::LANGUAGE));
            out().Log("user_id: <%s> ", f.str(L::USER_ID));
            out().Log("enrollid: <%s> ", f.str(L::ENROLLID));
            out().Log("task: <%s> ", f.str(L::TASK));
            out().Log("override_lock: %d ", f.i32(L::OVERRIDE_LOCK));
            out().Log("codepage: %d ", f.i32(L::CODEPAGE));
            out().Log("task flags: x%X ", f.u32(L::TASK_FLAGS));
            break;
        }
        case SM_DEFINE_VOCABULARY_REPLY: {
            using L = SmDefineVocabularyReply;
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("opts: x%X ", f.u32(L::OPTS));
            out().Log("path: <%s> ", f.str(L::PATH));
            out().Log("words: (%d) < ", f.i16(L::WORD_COUNT));
            vocword_spellings(f, L::WORDS, f.i16(L::WORD_COUNT));
            out().Log(" > ");
            break;
        }
        case SM_MIC_ON_REPLY:
        case SM_UTTERANCE_COMPLETED:
        case SM_SET_UTTERANCE_NUMBER:
            static_assert(SmMicOnReply::UTTNO == SmSetUtteranceNumber::UTTNO, "one uttno field");
            out().Log("uttno: %d ", f.i32(SmMicOnReply::UTTNO));
            break;
        case SM_QUERY_VOCABS_REPLY:
        case SM_QUERY_ENABLED_VOCABS_REPLY: {
            using L = SmQueryVocabsReply;
            out().Log("vocabs: (%d) < ", f.i16(L::VOCAB_COUNT));
            table_entries(f, L::VOCABS, f.i16(L::VOCAB_COUNT));
            out().Log("> ");
            break;
        }
        case SM_SET_VOCABS_REPLY: {
            using L = SmSetVocabsReply;
            out().Log("vocabs: (%d) < ", f.i16(L::VOCAB_COUNT));
            table_entries(f, L::VOCABS, f.i16(L::VOCAB_COUNT));
            out().Log(" > ");
            break;
        }
        case SM_INIT_ENROLLMENT_REPLY: {
            using L = SmInitEnrollmentReply;
            out().Log("sessid: <%s> ", f.str(L::SESSID));
            out().Log("language: <%s> ", f.str(L::LANGUAGE));
            out().Log("directory: <%s> ", f.str(L::DIRECTORY));
            out().Log("nutterances: %d ", f.i32(L::NUTTERANCES));
            out().Log("expected recording space: %d ", f.i32(L::EXPECTED_RECORDING_SPACE));
            out().Log("expected training space: %d ", f.i32(L::EXPECTED_TRAINING_SPACE));
            out().Log("free space: %d ", f.i32(L::FREE_SPACE));
            out().Log("codepage: %d ", f.i32(L::CODEPAGE));
            break;
        }
        case SM_TERMINATE_ENROLLMENT_REPLY: {
            using L = SmTerminateEnrollmentReply;
            out().Log("required training space: %d ", f.i32(L::REQUIRED_TRAINING_SPACE));
            out().Log("free space: %d ", f.i32(L::FREE_SPACE));
            break;
        }
        case SM_INIT_DATABASE_REPLY:
            out().Log("user_id: <%s> ", f.str(SmInitDatabaseReply::USER_ID));
            break;
        case SM_RECOGNIZED_TEXT:
            recognized_text(f);
            break;
        case SM_RECOGNIZED_WORD: {
            using L = SmRecognizedWord;
            if (f.i32(L::WORD_SPELLING) == 0)
                out().Log("word: < NULL > ");
            else
                out().Log("word: <%s,%s,%d,%u,%u,%s> ", f.str(L::WORD_SPELLING),
                          f.str(L::WORD_TEXT), f.i32(L::WORD + offsetof(SM_WIRE_WORD, tag)),
                          f.u32(L::START_TIME), f.u32(L::END_TIME), f.str(L::PRONUNCIATION));
            alternates(f);
            break;
        }
        case SM_EVENT_SYNCH:
            out().Log("event_id: %d ", f.i32(SmEventSynch::EVENT_ID));
            out().Log("options: x%X ", f.u32(SmEventSynch::OPTIONS));
            break;
        case SM_REPORT_ENGINE_ERROR:
            out().Log("mic_state: %d ", f.i32(SmReportEngineError::MIC_STATE));
            out().Log("severity: %d ", f.i32(SmReportEngineError::SEVERITY));
            break;
        case SM_FOCUS_GRANTED:
            out().Log("mic_state: %d ", f.i32(SmFocusGranted::MIC_STATE));
            break;
        case SM_AUDIO_LEVEL:
            out().Log("volume: %d time: %u", f.i16(SmAudioLevel::VOLUME),
                      f.u32(SmAudioLevel::TIME));
            break;
        case SM_COMMAND_WORD: {
            using L = SmCommandWord;
            if (f.i32(L::WORD_SPELLING) == 0)
                out().Log("word: < NULL >");
            else
                out().Log("word: <%s,%s,%d,%u,%u> ", f.str(L::WORD_SPELLING), f.str(L::WORD_TEXT),
                          f.i32(L::WORD + offsetof(SM_WIRE_WORD, tag)), f.u32(L::START_TIME),
                          f.u32(L::END_TIME));
            out().Log("application_name: <%s> ", f.str(L::APPLICATION_NAME));
            break;
        }
        case SM_MIC_STATE:
            out().Log("mic_state: %d, time: %u", f.i32(SmMicState::MIC_STATE),
                      f.u32(SmMicState::TIME));
            break;
        case SM_FOCUS_STATE: {
            using L = SmFocusState;
            out().Log("state: %d ", static_cast<int>(f.u32(L::STATE) & L::STATE_MASK));
            out().Log("change: %d ", static_cast<int>(f.u32(L::STATE) >> L::CHANGE_SHIFT));
            out().Log("application_name: <%s> ", f.str(L::APPLICATION_NAME));
            break;
        }
        case SM_ENGINE_STATE:
            out().Log("engine_state: %d time: %u", f.i32(SmEngineState::ENGINE_STATE),
                      f.u32(SmEngineState::TIME));
            break;
        case SM_DEFINE_GRAMMAR: {
            using L = SmDefineGrammar;
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("grammar: <%s> ", f.str(L::GRAMMAR));
            out().Log("options: x%X ", f.u32(L::OPTIONS));
            break;
        }
        case SM_SET_DIRECTORY:
            out().Log("file_class: %d ", f.i32(SmSetDirectory::FILE_CLASS));
            out().Log("directory name: <%s> ", f.str(SmSetDirectory::DIRECTORY));
            break;
        case SM_SET_VOCABS: {
            using L = SmSetVocabs;
            int count = f.i16(L::VOCAB_COUNT);
            out().Log("words: (%d) < ", count);
            int n = f.records(f.i32(L::VOCABS), count, REFERENCE_SIZE);
            for (int i = 0; i < n; ++i)
                out().Log("<%s,%d>", f.entry(f.i32(L::VOCABS), i),
                          f.at16(f.i32(L::PERCENTAGES), i));
            out().Log(" > ");
            break;
        }
        case SM_BIND_VOCAB:
        case SM_BIND_VOCAB_REPLY: {
            using L = SmBindVocab;
            out().Log("flags: 0x%x ", f.u32(L::FLAGS));
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("entity: <%s> ", f.str(L::ENTITY));
            out().Log("slm: <%s> ", f.str(L::SLM));
            break;
        }
        case SM_DEFINE_GRAMMAR_REPLY: {
            using L = SmDefineGrammarReply;
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("path:  <%s> ", f.str(L::PATH));
            out().Log("vocabs: (%d) < ", f.i16(L::WORD_COUNT));
            vocword_spellings(f, L::WORDS, f.i16(L::WORD_COUNT));
            out().Log(" > ");
            break;
        }
        case SM_SET_VOCAB_PARAMS:
        case SM_SET_VOCAB_PARAMS_REPLY: {
            using L = SmSetVocabParams;
            out().Log("flags: 0x%x ", f.u32(L::FLAGS));
            out().Log("vocab: <%s> ", f.str(L::VOCAB));
            out().Log("params: <%s> ", f.str(L::PARAMS));
            break;
        }
        case SM_LOAD_LANGUAGE: {
            using L = SmLoadLanguage;
            out().Log("user_id: <%s> ", f.str(L::USER_ID));
            out().Log("enrollid: <%s> ", f.str(L::ENROLLID));
            out().Log("task: <%s> ", f.str(L::TASK));
            out().Log("language: <%s> ", f.str(L::LANGUAGE));
            break;
        }
        case SM_LOAD_LANGUAGE_REPLY: {
            using L = SmLoadLanguageReply;
            out().Log("user_id: <%s> ", f.str(L::USER_ID));
            out().Log("enrollid: <%s> ", f.str(L::ENROLLID));
            out().Log("task: <%s> ", f.str(L::TASK));
            out().Log("codepage: %d ", f.i32(L::CODEPAGE));
            break;
        }
        case SM_RECOGNIZED_PHRASE:
            recognized_phrase(f);
            break;
        case SM_SET_BINARY:
        case SM_SET_BINARY_REPLY: {
            using L = SmSetBinary;
            out().Log("item: %s (%d) ",
                      item_name(setbinary_names, SETBINARY_NAMES_COUNT, f.i16(L::ITEM), number),
                      f.i16(L::ITEM));
            out().Log("length: %d ", f.i16(L::LENGTH));
            binary_value(f, f.i16(L::ITEM));
            break;
        }
        case SM_QUERY_BINARY_REPLY: {
            using L = SmQueryBinaryReply;
            out().Log("item: %d ", f.i16(L::ITEM));
            out().Log("length: %d ", f.i16(L::LENGTH));
            binary_value(f, f.i16(L::ITEM));
            break;
        }
        case SM_AUDIO_ECHO:
            out().Log("samples: %d", f.i32(SmAudioEcho::SAMPLE_COUNT));
            break;
        case SM_PHONETICS: {
            using L = SmPhonetics;
            int frames = f.i32(L::FRAME_COUNT);
            out().Log("frames: %d < ", frames);
            int n = 0;
            for (int offset : {L::FIRST, L::SECOND, L::THIRD, L::FOURTH}) {
                int fit = f.records(f.i32(offset), frames, sizeof(int16_t));
                n = offset == L::FIRST || fit < n ? fit : n;
            }
            for (int i = 0; i < n; ++i)
                out().Log("<%hd,%hd,%hd,%hd>", f.at16(f.i32(L::FIRST), i),
                          f.at16(f.i32(L::SECOND), i), f.at16(f.i32(L::THIRD), i),
                          f.at16(f.i32(L::FOURTH), i));
            out().Log(" > ");
            break;
        }
        case SM_RECOGNIZED_EVENT:
            recognized_event(f);
            break;
        case SM_ALERT_MSG: {
            using L = SmAlertMsg;
            out().Log("uttno: %d labels written: %d flags: X%x", f.i32(L::UTTNO),
                      f.i32(L::LABELS_WRITTEN), f.u32(L::FLAGS));
            break;
        }
        case SM_EVENT_SYNCH_MSG: {
            using L = SmEventSynchMsg;
            char request[L::REQUEST_ID_SIZE];
            std::memcpy(request, reinterpret_cast<const char*>(f.message()) + L::REQUEST_ID,
                        L::REQUEST_ID_SIZE - 1);
            request[L::REQUEST_ID_SIZE - 1] = '\0';
            out().Log("session_id: %s event_id: %d rc: %d flags: X%x", request, f.i32(L::EVENT_ID),
                      f.i32(L::RC), f.u32(L::OPTIONS));
            break;
        }
        case SM_START_ITERATION_MSG:
            out().Log("time: %d", f.i32(SmStartIterationMsg::TIME));
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" {

int spch_api_log_on(void) { return Corvane::Logger.IsOn(LOG_API, 1) ? 1 : 0; }

void log_api_message(const _SPCH_CONN_INFO* record, _SPCH_MSG* message, int incoming)
{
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
    char language[SPCH_MSG_LANGUAGE_SIZE + 1] = {};
    std::memcpy(language, message->language, SPCH_MSG_LANGUAGE_SIZE);
    out().Log("%s ", type_name(type, number));
    out().Log("%d ", message->length);
    out().Log("%d ", type);
    out().Log("%s ", language);
    if (!incoming && type != SM_ROUTER) out().Log("rc:%d ", message->rc);
    out().Log("x%X ", static_cast<uint32_t>(message->appid));
    out().Log("%d ", message->synch);
    body(Fields(message), type);
    out().Log("\n");
}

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
    if (!spch_api_log_on() || !logged(connection_level(record), type)) return;
    LineLock lock;
    out().Log("%d ", SPCH_MSG_DATA_START);
    out().Log("%d ", type);
    if (type != SM_ROUTER) out().Log("rc:%d ", rc);
    out().Log("x%X ", static_cast<uint32_t>(record->appid));
    out().Log("%hd ", synch);
    out().Log("\n");
}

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
