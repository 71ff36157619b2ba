// Arbitrary bytes as a message through every accessor, under every message
// type: both iterators to their end and the phrase annotations (expanded
// against a loaded version-2 area).  Everything handed out must lie inside
// the message block or the side store's converted records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "annotation_file.h"
#include "smannot.h"
#include "smlayout.h"
#include "smmsg.h"
#include "smmsgcnv.h"

namespace {

// The input is copied into a message block and read_everything runs all the accessors on it, first
// under the type the bytes carry and then under each entry of TYPES. read_everything stores the
// block in current, and the *_inside helpers measure each pointer they are given against that
// block. A static Chain publishes one connection with a loaded vocabulary "v" for the annotation
// calls. A failed check prints its name and aborts.
void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "accessor fault: %s\n", what);
        std::abort();
    }
}

// Set at the start of read_everything and left dangling once the block is freed, so the helpers
// below may be called only from within read_everything.
const _SPCH_MSG* current = nullptr;

// A text handed out must start inside the message and end before its
// length (the session text of type 215 ends inside the body).
void text_inside(const char* text)
{
    if (!text) return;
    const char* start = reinterpret_cast<const char*>(current);
    const char* limit = start + spch_msg_capacity(current);
    check(text >= start && text < limit, "text outside the block");
    // Only the bytes up to the limit are searched, so a text without a NUL is reported and not
    // read beyond the block.
    check(std::memchr(text, '\0', static_cast<size_t>(limit - text)) != nullptr,
          "text without its NUL");
}

// The complete set of codes an accessor may return here; any other value aborts. An accessor that
// gains a new code needs it added to this list.
void result(int rc) { check(rc == 0 || rc == 203 || rc == -5 || rc == -12 || rc == 64, "result"); }

void texts_inside(int count, const char** texts)
{
    // Only the strings are held to the block, not the pointer array itself, since converted arrays
    // may live in the side store. A count of zero or less checks nothing.
    if (!texts) return;
    for (int i = 0; i < count; ++i)
        text_inside(texts[i]);
}

void words_inside(int count, const _SM_WORD* words)
{
    if (!words) return;
    for (int i = 0; i < count; ++i) {
        text_inside(words[i].spelling);
        text_inside(words[i].text);
    }
}

void numbers_inside(int count, const void* numbers, size_t size)
{
    // Non-positive counts leave here, before the cast to size_t below could turn a negative count
    // into a huge one. Ten 2-byte numbers must have their 20 bytes end at or before the block's
    // capacity.
    if (!numbers || count <= 0) return;
    const unsigned char* start = reinterpret_cast<const unsigned char*>(current);
    const unsigned char* first = static_cast<const unsigned char*>(numbers);
    check(first >= start &&
              first + static_cast<size_t>(count) * size <= start + spch_msg_capacity(current),
          "table outside the block");
}

// The constructor stores the address of its own member in client_connections, so the object must
// stay in place and outlive every message read.
struct Chain {
    sm_connection connection{};
    Chain()
    {
        // The area begins with a NUL and has more inside, so its length is passed explicitly; a
        // plain C string conversion would give an empty text. sizeof counts 20 bytes, the
        // literal's own closing NUL included.
        static const char area[] = "\0&12.\0&\"q\".\0&t.\0&.\0";
        kado_test::load_annotation_bytes(
            &connection.annotations, "v",
            kado_test::annotation_file("02 GB   ", std::string(area, sizeof(area))));
        client_connections = &connection;
        nclient_connections = 1;
    }
};

void read_everything(_SPCH_MSG* m)
{
    current = m;
    int i = 0, j = 0, count = 0;
    short s = 0;
    const char* t = nullptr;
    const char** list = nullptr;
    const uint32_t* u = nullptr;
    const uint32_t* u2 = nullptr;
    const int16_t* h[4] = {};
    const int32_t* l = nullptr;
    const void* v = nullptr;
    const unsigned char* b = nullptr;
    _SM_WORD* w = nullptr;
    _SM_VOCWORD* vw = nullptr;
    _SM_EVENT_WORD* ew = nullptr;
    _SM_ANNOTATION* a = nullptr;

    // These accessors share one signature and hand out a plain number, so only their return code
    // is checked; the value in i is overwritten by the next call.
    int (*const ints[])(_SPCH_MSG*, int*) = {SmGetMsgLength,
                                             SmGetMsgAppid,
                                             SmGetMsgType,
                                             SmGetConnectionHandle,
                                             SmGetRc,
                                             SmGetStatus,
                                             SmGetServices,
                                             SmGetSocket,
                                             SmGetConnectionId,
                                             SmGetWindowEnable,
                                             SmGetNavFlag,
                                             SmGetLogLevel,
                                             SmGetLockOverride,
                                             SmGetResultMode,
                                             SmGetCodepage,
                                             SmGetNumberUtterances,
                                             SmGetExpectedRecordingSpace,
                                             SmGetExpectedTrainingSpace,
                                             SmGetFreeSpace,
                                             SmGetRequiredTrainingSpace,
                                             SmGetOptions,
                                             SmGetEventOptions,
                                             SmGetFlags,
                                             SmGetPhraseState,
                                             SmGetEventId,
                                             SmGetDataLen,
                                             SmGetNumLeftContext,
                                             SmGetNumExcludeContext,
                                             SmGetNumRightContext,
                                             SmGetUtteranceNumber,
                                             SmGetEngineState,
                                             SmGetMicState,
                                             SmGetSeverity,
                                             SmGetFocusState,
                                             SmGetFocusChangeReason,
                                             SmGetNumberPhrases};
    for (auto accessor : ints)
        result(accessor(m, &i));
    int (*const strings[])(_SPCH_MSG*, const char**) = {
        SmGetMsgLanguage, SmGetHost,           SmGetApplication,   SmGetApiVersion,
        SmGetSpchRun,     SmGetUserId,         SmGetDefaultUserid, SmGetEnrollId,
        SmGetTask,        SmGetClientLanguage, SmGetAudioSource,   SmGetPassword,
        SmGetDirectory,   SmGetScript,         SmGetEnrollPath,    SmGetSessionId,
        SmGetService,     SmGetAcousticId,     SmGetPoolName,      SmGetVocabName,
        SmGetGrammarPath, SmGetNamedEntity,    SmGetSLM,           SmGetParamString,
        SmGetRcName,      SmGetRcDescription};
    for (auto accessor : strings) {
        // Cleared each time so that a pointer left by the previous accessor is not mistaken for
        // this one's.
        t = nullptr;
        int rc = accessor(m, &t);
        result(rc);
        // The texts of these three accessors are not held to the block; only their codes are
        // checked.
        if (rc == 0 && accessor != SmGetService && accessor != SmGetRcName &&
            accessor != SmGetRcDescription)
            text_inside(t);
    }
    int (*const lists[])(_SPCH_MSG*, int*, const char***) = {
        SmGetUserIds, SmGetEnrollIds,    SmGetTasks,     SmGetLanguages,
        SmGetScripts, SmGetDescriptions, SmGetVocabList, SmGetPronunciations};
    for (auto accessor : lists) {
        int rc = accessor(m, &count, &list);
        result(rc);
        if (rc == 0) texts_inside(count, list);
    }
    result(SmGetMsgSynch(m, &s));
    result(SmGetMapState(m, &s));
    result(SmGetAudioLevel(m, &s));
    result(SmGetPhraseScore(m, &s));
    result(SmGetTaskFlags(m, &count, &l));
    if (SmGetTimes(m, &count, &u) == 0) numbers_inside(count, u, 4);
    result(SmGetItemValue(m, &i, &j));
    if (SmGetBinaryItemValue(m, &i, &count, &b) == 0) numbers_inside(count, b, 1);
    // The last value is written as unsigned and cast because it does not fit in an int.
    for (int options : {0, 0x20000000, static_cast<int>(0x80000000u)})
        result(SmGetData(m, options, &v));
    if (SmGetVocWords(m, &count, &vw) == 0 && vw)
        for (int k = 0; k < count; ++k)
            text_inside(vw[k].spelling);
    if (SmGetPercentages(m, &count, &h[0]) == 0) numbers_inside(count, h[0], 2);
    if (SmGetContext(m, &list) == 0 && list) {
        // SmGetContext returns no count, so the length of its list is the sum of three body
        // fields: 2 left, 1 excluded and 3 right make 6 texts. Widening the first operand makes
        // the whole sum 64-bit, as arbitrary 32-bit fields could overflow an int.
        int64_t n = int64_t(spch_body_int32(m, SmNewContext::LEFT_WORDS)) +
                    spch_body_int32(m, SmNewContext::EXCLUDE_PHRASES) +
                    spch_body_int32(m, SmNewContext::RIGHT_WORDS);
        texts_inside(static_cast<int>(n), list);
    }
    result(SmGetPhraseIndices(m, &l));
    if (SmGetEventWords(m, &count, &ew) == 0 && ew)
        for (int k = 0; k < count; ++k) {
            text_inside(ew[k].vocab);
            text_inside(ew[k].spelling);
            text_inside(ew[k].soundslike);
        }
    int (*const word_lists[])(_SPCH_MSG*, int*, _SM_WORD**) = {SmGetFirmWords, SmGetInfirmWords,
                                                               SmGetAlternates};
    for (auto accessor : word_lists)
        if (accessor(m, &count, &w) == 0) words_inside(count, w);
    if (SmGetWordTimes(m, &count, &u, &u2) == 0) {
        numbers_inside(count, u, 4);
        numbers_inside(count, u2, 4);
    }
    // One count covers all four arrays, and each must fit in the block with that many 2-byte
    // entries.
    if (SmGetPhonetics(m, &count, &h[0], &h[1], &h[2], &h[3]) == 0)
        for (const int16_t* array : h)
            numbers_inside(count, array, 2);
    if (SmGetAudio(m, &count, &h[0]) == 0) numbers_inside(count, h[0], 2);
    result(SmGetAnnotations(m, &count, &a));
    // Any nonzero code is folded into 64, which result() accepts, so the call is exercised here
    // without judging its code.
    result(SmExpandAnnotations(m) == 0 ? 0 : 64);

    // The walk ends at a nonzero code or a null vocab; the step limit ends it even if the iterator
    // never does.
    for (int step = 0; step < 1 << 16; ++step) {
        const char* vocab = nullptr;
        int n = 0;
        int rc = SmGetNextPhraseAlt(m, &vocab, &s, &n, &w, &u, &u2, &a);
        result(rc);
        if (rc != 0 || !vocab) break;
        text_inside(vocab);
        words_inside(n, w);
        numbers_inside(n, u, 4);
        numbers_inside(n, u2, 4);
    }
    for (int step = 0; step < 1 << 16; ++step) {
        const char *vocab = nullptr, *second = nullptr, *third = nullptr;
        int n = 0;
        int rc = SmGetNextEventPhrase(m, &i, &vocab, &second, &third, &n, &ew);
        result(rc);
        // Here vocab serves as the end marker, while the other two texts are held to the block.
        if (rc != 0 || !vocab) break;
        text_inside(second);
        text_inside(third);
    }
    // The header code is arbitrary input, so it is compared with the field itself and not with the
    // set in result().
    check(SmReturnRc(m) == m->rc, "header code");
}

const int TYPES[] = {0,   1,   2,   3,   4,   9,   10,  11,  12,  13,  18,  19,  28,  32,
                     33,  34,  35,  36,  41,  42,  43,  44,  45,  53,  54,  59,  60,  61,
                     62,  65,  70,  71,  80,  84,  85,  86,  87,  88,  93,  94,  95,  96,
                     97,  105, 106, 107, 112, 113, 114, 115, 117, 118, 119, 120, 121, 126,
                     133, 141, 143, 144, 145, 146, 147, 150, 151, 152, 153, 154, 155, 156,
                     175, 178, 179, 180, 181, 204, 205, 212, 213, 214, 215, 220};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for the whole process, as client_connections keeps
    // pointing into it.
    static Chain chain;
    if (size > 65536) return 0;
    // A 10-byte input still gets a 116-byte block, of which only the first 10 bytes are
    // overwritten.
    size_t block_size = size < 116 ? 116 : size;
    // The message's own type first, then every type of the catalogue over
    // the same bytes.
    int own = -1;
    for (int k = -1; k < static_cast<int>(sizeof(TYPES) / sizeof(TYPES[0])); ++k) {
        // The pass with k = -1 has already covered this type: if the bytes carry type 12, the
        // entry 12 is skipped later.
        if (k >= 0 && TYPES[k] == own) continue;
        // A fresh copy for each pass keeps whatever the accessors changed in one block from
        // reaching the next type.
        _SPCH_MSG* block = spch_alloc_msg(static_cast<int>(block_size));
        if (!block) return 0;
        if (size) std::memcpy(block, data, size);
        // Must follow the copy, which overwrites the header. Zero matches the appid of Chain's
        // value-initialised connection, so the annotation calls can reach its vocabulary whatever
        // the input holds.
        block->appid = 0;
        if (k < 0)
            own = block->type;
        else
            block->type = TYPES[k];
        read_everything(block);
        spch_free_msg(block);
    }
    return 0;
}
