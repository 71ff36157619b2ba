// Message accessors, return codes and the message catalogue.
#include "smmsgcnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "../protocol_fixture.h"
#include "smlayout.h"
#include "spchqdpi.h"

namespace {
namespace smmsgcnv_test {

using protocol_test::Builder;
using protocol_test::encode;
using protocol_test::MessagePtr;
using protocol_test::word;

// Stands in a readable marker for a null pointer, because building a std::string from null is
// undefined. A missing value then shows up as "(null)" in a failed comparison instead of crashing
// the test.
std::string text(const char* value) { return value ? value : "(null)"; }

// Catalogue.

TEST(MessageCatalogueTest, NamesByTypeNumber)
{
    // The catalogue is read only after spchapi_init has run, and api_init must read 1 from then
    // on. Keep the call first when adding checks here.
    spchapi_init();
    EXPECT_EQ(api_init, 1);
    // Type numbers without a message of their own hold a null pointer, not a text. Code that
    // prints message_names[type] has to test for null first.
    EXPECT_EQ(message_names[7], nullptr);
    EXPECT_STREQ(message_names[213], "SM_ALERT_MSG");
    EXPECT_STREQ(message_names[0], "SM_ROUTER");
    EXPECT_STREQ(message_names[220], "SM_START_ITERATION_MSG");
    EXPECT_EQ(message_names[124], nullptr);
    int named = 0;
    // The comparison yields true or false, which adds 1 or 0, so the sum counts the filled slots.
    // 82 of the 221 slots are named; the highest index is 220, the slot checked above as
    // SM_START_ITERATION_MSG.
    for (const char* name : message_names)
        named += name != nullptr;
    EXPECT_EQ(named, 82);
    EXPECT_EQ(sizeof(message_names) / sizeof(message_names[0]), 221u);
}

TEST(MessageCatalogueTest, TypeClassOfInitialisationAndTerminationReplies)
{
    // Pairs the type stored in the header with the type SmGetMsgType reports. The two differ for
    // some replies, so message->type and the accessor can't be swapped for one another.
    struct Case {
        int type;
        int reported;
    };
    // Types 94, 59, 96 and 167 are folded into 124, and 97, 93, 95 and 168 into 125. The last four
    // rows show that other types pass through unchanged, for example 42 stays 42. Number 124 has
    // no name in the catalogue, as the test above checks.
    for (const Case& c :
         {Case{94, 124}, Case{59, 124}, Case{96, 124}, Case{167, 124}, Case{97, 125}, Case{93, 125},
          Case{95, 125}, Case{168, 125}, Case{9, 9}, Case{42, 42}, Case{11, 11}, Case{175, 175}}) {
        MessagePtr message = Builder(c.type).done();
        // Starts at -1, which no row expects, so an accessor that returned 0 without writing its
        // output would still fail.
        int type = -1;
        EXPECT_EQ(SmGetMsgType(message.get(), &type), 0);
        EXPECT_EQ(type, c.reported) << c.type;
    }
}

TEST(MessageCatalogueTest, RequestWithoutBodyIsTheHeaderAndFixedBody)
{
    // SM_MIC_ON carries no fields. Setting appid and synch must not lengthen the message, because
    // they have their places in the fixed part.
    MessagePtr message = encode(R"({"type": "SM_MIC_ON", "appid": 3, "synch": 1})");
    ASSERT_NE(message, nullptr);
    int length = 0;
    EXPECT_EQ(SmGetMsgLength(message.get(), &length), 0);
    // 116 bytes is the smallest message: header plus fixed body, with nothing behind it. The
    // refusal tests further down rely on the same number, since a reference to variable data below
    // 116 is turned down.
    EXPECT_EQ(length, 116);
    EXPECT_EQ(message->type, SM_MIC_ON);
}

// Return codes.

TEST(ReturnCodeTest, Names)
{
    // A code without a name comes back as its own decimal text, negative sign included, so the
    // caller gets something printable either way: -11 gives "SM_RC_EBADHANDLES" while -28 gives
    // "-28".
    struct Case {
        int code;
        const char* name;
    };
    for (const Case& c :
         {Case{0, "SM_RC_OK"}, Case{-11, "SM_RC_EBADHANDLES"}, Case{67, "67"}, Case{-28, "-28"},
          Case{300, "300"}, Case{1000, "SM_RC_NOT_YET"}, Case{-27, "SM_RC_ATTACH_MUTEX_SEM_FAILED"},
          Case{216, "SM_RC_ALREADY_CONNECTED"}, Case{171, "171"}, Case{249, "249"},
          Case{-1, "SM_RC_EAPIVERSION"}})
        EXPECT_STREQ(SmReturnRcName(c.code), c.name) << c.code;
}

TEST(ReturnCodeTest, Descriptions)
{
    struct Case {
        int code;
        const char* description;
    };
    // Descriptions and names are looked up independently. Code 67 has a description here although
    // SmReturnRcName only answers "67" for it. Codes such as 9, 250 and -28 fall back to "Unknown
    // error.".
    for (const Case& c :
         {Case{67, "The recognition engine has terminated."}, Case{9, "Unknown error."},
          Case{251, ""}, Case{-29, ""}, Case{250, "Unknown error."}, Case{-28, "Unknown error."},
          Case{1000, "This feature is not yet implemented."}, Case{-5, "Invalid parameter."},
          Case{52, "Unable to construct baseform.  Record this utterance again."},
          Case{175, "Application is not in specified group"}})
        EXPECT_STREQ(SmReturnRcDescription(c.code), c.description) << c.code;
}

TEST(ReturnCodeTest, UnnamedCodesShareOneBuffer)
{
    // This text must be checked before the next lookup, since that lookup overwrites it.
    const char* first = SmReturnRcName(67);
    EXPECT_STREQ(first, "67");
    const char* second = SmReturnRcName(-30);
    // Compares the pointers, not the texts. After the second call the first pointer reads "-30"
    // too, so a caller who wants to keep the text of an unnamed code has to copy it before asking
    // for another one.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "-30");
}

TEST(ReturnCodeTest, LookupsOfTheHeaderCode)
{
    MessagePtr message = Builder(SM_MIC_ON_REPLY).done();
    // The lookups take their code from the rc field of the header. With -8 stored there they must
    // agree with what the code tables hold for -8.
    message->rc = -8;
    const char* name = nullptr;
    const char* description = nullptr;
    EXPECT_EQ(SmGetRcName(message.get(), &name), 0);
    EXPECT_STREQ(name, "SM_RC_EUNKMSG");
    EXPECT_EQ(SmGetRcDescription(message.get(), &description), 0);
    EXPECT_STREQ(description, "Received unknown message.");
    // Both lookups succeeded, so the error variable must read 0 at this point; the failing call
    // below then has to set it.
    EXPECT_EQ(sm_errno, 0);
    // Preset to a non-null text so that the null expected below can only come from the accessor
    // clearing its output.
    name = "x";
    EXPECT_EQ(SmGetRcName(nullptr, &name), 204);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(sm_errno, 204);
}

// Accessors on a null message.

TEST(AccessorTest, NullMessageAnswers204Everywhere)
{
    // One set of output variables serves all the calls below. Their contents are not examined
    // here, only the return codes and sm_errno, which is why a call may pass the same variable for
    // two outputs.
    int i = 0;
    short s = 0;
    const char* t = nullptr;
    const char** list = nullptr;
    const uint32_t* u = nullptr;
    const int16_t* h = nullptr;
    const int32_t* l = nullptr;
    const void* v = nullptr;
    const unsigned char* b = nullptr;
    _SM_WORD* w = nullptr;
    _SM_VOCWORD* vw = nullptr;
    _SM_EVENT_WORD* ew = nullptr;
    _SM_ANNOTATION* a = nullptr;
    // A typed null pointer, kept in a variable so that each lambda below passes the same null
    // message.
    _SPCH_MSG* m = nullptr;
    // The accessors have many different signatures. Wrapping each call in a lambda gives them one
    // common type, so a single loop can check them. The lambdas hold references to the locals
    // above, so those must stay declared before the vector and outlive it. A new accessor joins
    // the check by adding one row.
    const std::vector<std::function<int()>> calls = {
        [&] { return SmGetMsgLength(m, &i); },
        [&] { return SmGetMsgAppid(m, &i); },
        [&] { return SmGetMsgSynch(m, &s); },
        [&] { return SmGetMsgLanguage(m, &t); },
        [&] { return SmGetMsgType(m, &i); },
        [&] { return SmGetConnectionHandle(m, &i); },
        [&] { return SmGetRc(m, &i); },
        [&] { return SmGetStatus(m, &i); },
        [&] { return SmGetServices(m, &i); },
        [&] { return SmGetSocket(m, &i); },
        [&] { return SmGetHost(m, &t); },
        [&] { return SmGetApplication(m, &t); },
        [&] { return SmGetApiVersion(m, &t); },
        [&] { return SmGetSpchRun(m, &t); },
        [&] { return SmGetConnectionId(m, &i); },
        [&] { return SmGetWindowEnable(m, &i); },
        [&] { return SmGetNavFlag(m, &i); },
        [&] { return SmGetLogLevel(m, &i); },
        [&] { return SmGetLockOverride(m, &i); },
        [&] { return SmGetResultMode(m, &i); },
        [&] { return SmGetUserId(m, &t); },
        [&] { return SmGetUserIds(m, &i, &list); },
        [&] { return SmGetDefaultUserid(m, &t); },
        [&] { return SmGetEnrollId(m, &t); },
        [&] { return SmGetEnrollIds(m, &i, &list); },
        [&] { return SmGetTask(m, &t); },
        [&] { return SmGetTasks(m, &i, &list); },
        [&] { return SmGetClientLanguage(m, &t); },
        [&] { return SmGetLanguages(m, &i, &list); },
        [&] { return SmGetAudioSource(m, &t); },
        [&] { return SmGetPassword(m, &t); },
        [&] { return SmGetDirectory(m, &t); },
        [&] { return SmGetScripts(m, &i, &list); },
        [&] { return SmGetDescriptions(m, &i, &list); },
        [&] { return SmGetScript(m, &t); },
        [&] { return SmGetEnrollPath(m, &t); },
        [&] { return SmGetSessionId(m, &t); },
        [&] { return SmGetCodepage(m, &i); },
        [&] { return SmGetTaskFlags(m, &i, &l); },
        [&] { return SmGetNumberUtterances(m, &i); },
        [&] { return SmGetExpectedRecordingSpace(m, &i); },
        [&] { return SmGetExpectedTrainingSpace(m, &i); },
        [&] { return SmGetFreeSpace(m, &i); },
        [&] { return SmGetRequiredTrainingSpace(m, &i); },
        [&] { return SmGetService(m, &t); },
        [&] { return SmGetOptions(m, &i); },
        [&] { return SmGetEventOptions(m, &i); },
        [&] { return SmGetFlags(m, &i); },
        [&] { return SmGetPhraseState(m, &i); },
        [&] { return SmGetEventId(m, &i); },
        [&] { return SmGetTimes(m, &i, &u); },
        [&] { return SmGetItemValue(m, &i, &i); },
        [&] { return SmGetBinaryItemValue(m, &i, &i, &b); },
        [&] { return SmGetDataLen(m, &i); },
        [&] { return SmGetData(m, 0, &v); },
        [&] { return SmGetAcousticId(m, &t); },
        [&] { return SmGetPoolName(m, &t); },
        [&] { return SmGetVocabName(m, &t); },
        [&] { return SmGetGrammarPath(m, &t); },
        [&] { return SmGetVocWords(m, &i, &vw); },
        [&] { return SmGetMapState(m, &s); },
        [&] { return SmGetVocabList(m, &i, &list); },
        [&] { return SmGetPercentages(m, &i, &h); },
        [&] { return SmGetNamedEntity(m, &t); },
        [&] { return SmGetSLM(m, &t); },
        [&] { return SmGetParamString(m, &t); },
        [&] { return SmGetNumLeftContext(m, &i); },
        [&] { return SmGetNumExcludeContext(m, &i); },
        [&] { return SmGetNumRightContext(m, &i); },
        [&] { return SmGetContext(m, &list); },
        [&] { return SmGetUtteranceNumber(m, &i); },
        [&] { return SmGetEngineState(m, &i); },
        [&] { return SmGetMicState(m, &i); },
        [&] { return SmGetSeverity(m, &i); },
        [&] { return SmGetFocusState(m, &i); },
        [&] { return SmGetFocusChangeReason(m, &i); },
        [&] { return SmGetAudioLevel(m, &s); },
        [&] { return SmGetPhraseScore(m, &s); },
        [&] { return SmGetNumberPhrases(m, &i); },
        [&] { return SmGetPhraseIndices(m, &l); },
        [&] { return SmGetEventWords(m, &i, &ew); },
        [&] { return SmGetFirmWords(m, &i, &w); },
        [&] { return SmGetInfirmWords(m, &i, &w); },
        [&] { return SmGetAlternates(m, &i, &w); },
        [&] { return SmGetWordTimes(m, &i, &u, &u); },
        [&] { return SmGetPronunciations(m, &i, &list); },
        [&] { return SmGetPhonetics(m, &i, &h, &h, &h, &h); },
        [&] { return SmGetAudio(m, &i, &h); },
        [&] { return SmGetAnnotations(m, &i, &a); },
        [&] { return SmGetNextPhraseAlt(m, &t, &s, &i, &w, &u, &u, &a); },
        [&] { return SmGetNextEventPhrase(m, &i, &t, &t, &t, &i, &ew); },
        [&] { return SmGetRcName(m, &t); },
        [&] { return SmGetRcDescription(m, &t); },
    };
    for (size_t k = 0; k < calls.size(); ++k) {
        // Reset before each call, as otherwise the 204 left by the previous accessor would hide
        // one that forgets to set sm_errno. The number printed on failure is the position in the
        // list, counted from zero.
        sm_errno = 0;
        EXPECT_EQ(calls[k](), 204) << "call " << k;
        EXPECT_EQ(sm_errno, 204) << "call " << k;
    }
    // SmReturnRc differs from the accessors: it hands the code back as its result and has no
    // output pointer. For a null message it returns 204 but leaves sm_errno alone, so the 17
    // planted here must survive.
    sm_errno = 17;
    EXPECT_EQ(SmReturnRc(nullptr), 204);
    EXPECT_EQ(sm_errno, 17);
}

// Requests, one fixture per type, written by the independent encoder.

struct RequestCase {
    // The request as the encoder takes it: header values such as appid, synch, handle and language
    // stand beside the type, and the values of the body stand under "fields".
    const char* json;
    // Runs on the encoded message. An ASSERT inside it leaves only this function and not the test
    // around it, so the remaining cases still run.
    std::function<void(_SPCH_MSG*)> check;
};

// Folds the return code and the output into one string, so a single comparison covers both. A
// success gives the text, and a failure gives for example "rc 203" for a wrong type or "rc -5" for
// a refused field.
std::string str_of(int (*accessor)(_SPCH_MSG*, const char**), _SPCH_MSG* m)
{
    const char* value = nullptr;
    int rc = accessor(m, &value);
    return rc == 0 ? text(value) : "rc " + std::to_string(rc);
}

// Folds the return code and the output into one number. A failure with code 203 becomes -100000 -
// 203 = -100203, far from the values used in the fixtures. The start value -12345 comes out when
// an accessor reports success without writing anything.
int int_of(int (*accessor)(_SPCH_MSG*, int*), _SPCH_MSG* m)
{
    int value = -12345;
    int rc = accessor(m, &value);
    return rc == 0 ? value : -100000 - rc;
}

// Renders a list as its count and first entry, such as "1:user59". It suits accessors that present
// a single stored string as a list: a wrong count shows in the number and a missing list as
// "(null)".
std::string list_of_one(int (*accessor)(_SPCH_MSG*, int*, const char***), _SPCH_MSG* m)
{
    int count = -1;
    const char** list = nullptr;
    int rc = accessor(m, &count, &list);
    if (rc != 0) return "rc " + std::to_string(rc);
    return std::to_string(count) + ":" + text(list ? list[0] : nullptr);
}

// The table is a function-local static, built on the first call and kept until the program ends.
// The reference handed out therefore stays valid, and index k means the same case on each call,
// which the test below depends on when it matches messages to cases.
const std::vector<RequestCase>& request_cases()
{
    static const std::vector<RequestCase> cases = {
        {R"({"type": "SM_CLIENT", "handle": 99, "fields": {"services": 5, "socket": 12,
             "host": "h1", "app": "ap", "api": "10.0", "spch_run": "/run"}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(int_of(SmGetServices, m), 5);
             EXPECT_EQ(int_of(SmGetSocket, m), 12);
             EXPECT_EQ(str_of(SmGetHost, m), "h1");
             EXPECT_EQ(str_of(SmGetApplication, m), "ap");
             EXPECT_EQ(str_of(SmGetApiVersion, m), "10.0");
             EXPECT_EQ(str_of(SmGetSpchRun, m), "/run");
             // The request was encoded with handle 99, yet the accessor answers 0 for SM_CLIENT.
             // Other types, such as SM_MIC_OFF below with 44, give back the handle of the header.
             EXPECT_EQ(int_of(SmGetConnectionHandle, m), 0);
         }},
        {R"({"type": "SM_SET", "fields": {"item": -3, "value": 77}})",
         [](_SPCH_MSG* m) {
             int item = 0, value = 0;
             EXPECT_EQ(SmGetItemValue(m, &item, &value), 0);
             EXPECT_EQ(item, -3);
             EXPECT_EQ(value, 77);
         }},
        {R"({"type": "SM_QUERY", "fields": {"item": 12}})",
         [](_SPCH_MSG* m) {
             // The value starts at 5 because SM_QUERY carries only an item. The accessor must
             // still succeed and write 0, not leave the caller's old number in place.
             int item = 0, value = 5;
             EXPECT_EQ(SmGetItemValue(m, &item, &value), 0);
             EXPECT_EQ(item, 12);
             EXPECT_EQ(value, 0);
         }},
        {R"({"type": "SM_INIT_RECOGNIZER", "fields": {"user_id": "u9", "default_userid": "du",
             "enrollid": "e9", "task": "t9", "audio_source": "mic", "password": "pw",
             "language": "En_US", "connection_id": 31, "win_sys_enable": 1, "navigator_flag": 2,
             "override_lock": 3, "result_mode": 4, "log_level": 85}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetUserId, m), "u9");
             EXPECT_EQ(str_of(SmGetDefaultUserid, m), "du");
             EXPECT_EQ(str_of(SmGetEnrollId, m), "e9");
             EXPECT_EQ(str_of(SmGetTask, m), "t9");
             EXPECT_EQ(str_of(SmGetAudioSource, m), "mic");
             EXPECT_EQ(str_of(SmGetPassword, m), "pw");
             // This language is a field of the request body, read by SmGetClientLanguage. The
             // language in the header is a different value with its own accessor,
             // SmGetMsgLanguage.
             EXPECT_EQ(str_of(SmGetClientLanguage, m), "En_US");
             EXPECT_EQ(int_of(SmGetConnectionId, m), 31);
             EXPECT_EQ(int_of(SmGetWindowEnable, m), 1);
             EXPECT_EQ(int_of(SmGetNavFlag, m), 2);
             EXPECT_EQ(int_of(SmGetLockOverride, m), 3);
             EXPECT_EQ(int_of(SmGetResultMode, m), 4);
             EXPECT_EQ(int_of(SmGetLogLevel, m), 85);
         }},
        {R"({"type": "SM_DEFINE_VOCABULARY", "fields": {"vocab": "v", "data": "/tmp/words.txt",
             "nwords": 14, "opts": -2147483648, "aid": "ac", "pool": "po"}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetVocabName, m), "v");
             // SmGetDataLen answers the nwords field of this request. Here the data is a text, and
             // 14 is the number of characters in "/tmp/words.txt".
             EXPECT_EQ(int_of(SmGetDataLen, m), 14);
             // The JSON number -2147483648 is the signed 32-bit reading of 0x80000000, the top bit
             // alone. The cast brings the unsigned constant to the same int.
             EXPECT_EQ(int_of(SmGetOptions, m), static_cast<int>(0x80000000u));
             EXPECT_EQ(str_of(SmGetAcousticId, m), "ac");
             EXPECT_EQ(str_of(SmGetPoolName, m), "po");
             const void* data = nullptr;
             // The second argument tells SmGetData what form the data has, and it matches the opts
             // the request was built with. With the top bit the data comes back as a plain
             // character string, here a path.
             EXPECT_EQ(SmGetData(m, static_cast<int>(0x80000000u), &data), 0);
             EXPECT_STREQ(static_cast<const char*>(data), "/tmp/words.txt");
         }},
        {R"({"type": "SM_DEFINE_VOCABULARY", "fields": {"vocab": "w",
             "data": [[1, 2, "alpha"], [3, 4, "beta"]], "nwords": 2, "opts": 536870912}})",
         [](_SPCH_MSG* m) {
             const void* data = nullptr;
             // 0x20000000 is 536870912, the opts value in the JSON. With this bit the same
             // accessor hands out an array of _SM_VOCWORD records instead of a string, so a caller
             // must look at the options before casting the untyped pointer.
             EXPECT_EQ(SmGetData(m, 0x20000000, &data), 0);
             const _SM_VOCWORD* words = static_cast<const _SM_VOCWORD*>(data);
             ASSERT_NE(words, nullptr);
             // A record in the JSON is written as flags, attribute, spelling. [1, 2, "alpha"]
             // therefore gives flags 1 and attribute 2.
             EXPECT_EQ(words[0].flags, 1);
             EXPECT_EQ(words[0].attribute, 2);
             EXPECT_STREQ(words[0].spelling, "alpha");
             EXPECT_EQ(words[1].flags, 3);
             EXPECT_STREQ(words[1].spelling, "beta");
         }},
        {R"({"type": "SM_MIC_ON"})",
         [](_SPCH_MSG* m) {
             // SM_MIC_ON has no user id. The preset text proves that the accessor clears its
             // output as well as answering 203.
             const char* user = "x";
             EXPECT_EQ(SmGetUserId(m, &user), 203);
             EXPECT_EQ(user, nullptr);
             EXPECT_EQ(sm_errno, 203);
         }},
        {R"({"type": "SM_MIC_OFF", "appid": 8, "synch": 1, "handle": 44})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(int_of(SmGetMsgAppid, m), 8);
             short synch = 0;
             EXPECT_EQ(SmGetMsgSynch(m, &synch), 0);
             EXPECT_EQ(synch, 1);
             EXPECT_EQ(int_of(SmGetConnectionHandle, m), 44);
         }},
        {R"({"type": "SM_RECOGNIZE_NEXT_WORD", "language": "De_DE"})",
         [](_SPCH_MSG* m) {
             // Here the language stands beside the type and not under "fields", so it belongs to
             // the header and is read with SmGetMsgLanguage.
             const char* language = nullptr;
             EXPECT_EQ(SmGetMsgLanguage(m, &language), 0);
             EXPECT_STREQ(language, "De_DE");
         }},
        {R"({"type": "SM_NEW_CONTEXT", "fields": {"vocab": "ctx", "left": 2, "exclude": 1,
             "right": 3, "context": ["l1", "l2", "x1", "r1", "r2", "r3"]}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetVocabName, m), "ctx");
             EXPECT_EQ(int_of(SmGetNumLeftContext, m), 2);
             EXPECT_EQ(int_of(SmGetNumExcludeContext, m), 1);
             EXPECT_EQ(int_of(SmGetNumRightContext, m), 3);
             // The context is one flat list in the order left, excluded, right. SmGetContext gives
             // no count, so the caller adds up the three numbers: 2 + 1 + 3 = 6 entries, with the
             // left words at 0 and 1, the excluded word at 2 and the right words at 3 to 5.
             const char** context = nullptr;
             EXPECT_EQ(SmGetContext(m, &context), 0);
             ASSERT_NE(context, nullptr);
             EXPECT_STREQ(context[0], "l1");
             EXPECT_STREQ(context[2], "x1");
             EXPECT_STREQ(context[5], "r3");
         }},
        {R"({"type": "SM_EVENT_NOTIFY", "fields": {"event_id": 6, "time": 4000000000, "flags": 9}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(int_of(SmGetEventId, m), 6);
             EXPECT_EQ(int_of(SmGetFlags, m), 9);
             // For this type the flags and the phrase state are two views of the same stored
             // number, so both accessors answer 9.
             EXPECT_EQ(int_of(SmGetPhraseState, m), 9);
             int count = 0;
             const uint32_t* times = nullptr;
             // The request holds a single time, which the accessor presents as a list of one. The
             // value 4000000000 is above 2147483647, the largest signed 32-bit number, so it shows
             // that times are handled as unsigned.
             EXPECT_EQ(SmGetTimes(m, &count, &times), 0);
             EXPECT_EQ(count, 1);
             ASSERT_NE(times, nullptr);
             EXPECT_EQ(times[0], 4000000000u);
         }},
        {R"({"type": "SM_DEFINE_VOCAB", "fields": {"vocab": "dv", "words": 2,
             "records": [[7, 0, "one"], [8, 1, "two"]]}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetVocabName, m), "dv");
             int count = 0;
             _SM_VOCWORD* words = nullptr;
             // Unlike SmGetData, this accessor hands out typed records together with their count,
             // so no options are needed to know the form.
             EXPECT_EQ(SmGetVocWords(m, &count, &words), 0);
             EXPECT_EQ(count, 2);
             ASSERT_NE(words, nullptr);
             EXPECT_STREQ(words[1].spelling, "two");
             EXPECT_EQ(words[1].flags, 8);
             EXPECT_EQ(words[1].attribute, 1);
         }},
        {R"({"type": "SM_ENABLE_VOCAB", "fields": {"vocab": "en"}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(str_of(SmGetVocabName, m), "en"); }},
        {R"({"type": "SM_DISABLE_VOCAB", "fields": {"vocab": "dis"}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(str_of(SmGetVocabName, m), "dis"); }},
        {R"({"type": "SM_UNDEFINE_VOCAB", "fields": {"vocab": "und"}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(str_of(SmGetVocabName, m), "und"); }},
        {R"({"type": "SM_QUERY_VOCABS"})",
         [](_SPCH_MSG* m) {
             // The request for the list has no list itself; the reply carries it. The preset 5
             // shows that the count is set to 0 along with the 203.
             int count = 5;
             const char** list = nullptr;
             EXPECT_EQ(SmGetVocabList(m, &count, &list), 203);
             EXPECT_EQ(count, 0);
         }},
        {R"({"type": "SM_QUERY_ENABLED_VOCABS"})", [](_SPCH_MSG* m) { EXPECT_EQ(m->length, 116); }},
        {R"({"type": "SM_TERMINATE_RECOGNIZER", "fields": {"options": 4}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(int_of(SmGetOptions, m), 4); }},
        {R"({"type": "SM_INIT_ENROLLMENT", "fields": {"user_id": "u2", "default_userid": "d2",
             "enrollid": "e2", "scriptname": "s2", "description": "desc", "directory": "/d",
             "audio_source": "a2", "password": "p2", "language": "Fr_FR", "connection_id": 41,
             "win_sys_enable": 42, "navigator_flag": 43, "log_level": 44}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetUserId, m), "u2");
             EXPECT_EQ(str_of(SmGetDefaultUserid, m), "d2");
             EXPECT_EQ(str_of(SmGetEnrollId, m), "e2");
             // The request stores one script name and one description, while the accessors speak
             // of lists. Each string is therefore handed out as a list with a count of 1.
             EXPECT_EQ(list_of_one(SmGetScripts, m), "1:s2");
             EXPECT_EQ(list_of_one(SmGetDescriptions, m), "1:desc");
             EXPECT_EQ(str_of(SmGetDirectory, m), "/d");
             EXPECT_EQ(str_of(SmGetAudioSource, m), "a2");
             EXPECT_EQ(str_of(SmGetPassword, m), "p2");
             EXPECT_EQ(str_of(SmGetClientLanguage, m), "Fr_FR");
             EXPECT_EQ(int_of(SmGetConnectionId, m), 41);
             EXPECT_EQ(int_of(SmGetWindowEnable, m), 42);
             EXPECT_EQ(int_of(SmGetNavFlag, m), 43);
             EXPECT_EQ(int_of(SmGetLogLevel, m), 44);
         }},
        {R"({"type": "SM_TERMINATE_ENROLLMENT", "fields": {"options": 2}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(int_of(SmGetOptions, m), 2); }},
        {R"({"type": "SM_INIT_DATABASE", "fields": {"user_id": "u3", "default_userid": "d3",
             "connection_id": 51, "win_sys_enable": 52, "navigator_flag": 53, "log_level": 54}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetUserId, m), "u3");
             EXPECT_EQ(str_of(SmGetDefaultUserid, m), "d3");
             EXPECT_EQ(int_of(SmGetConnectionId, m), 51);
             EXPECT_EQ(int_of(SmGetWindowEnable, m), 52);
             EXPECT_EQ(int_of(SmGetNavFlag, m), 53);
             EXPECT_EQ(int_of(SmGetLogLevel, m), 54);
         }},
        {R"({"type": "SM_TERMINATE_DATABASE", "fields": {"options": 1}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(int_of(SmGetOptions, m), 1); }},
        {R"({"type": "SM_CLIENT_DETACH", "synch": 1})",
         [](_SPCH_MSG* m) { EXPECT_EQ(int_of(SmGetMsgType, m), 126); }},
        {R"({"type": "SM_SET_UTTERANCE_NUMBER", "fields": {"uttno": 321}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(int_of(SmGetUtteranceNumber, m), 321); }},
        {R"({"type": "SM_DEFINE_GRAMMAR", "fields": {"vocab": "g", "grammar": "/g.pkg", "options": 8}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetVocabName, m), "g");
             EXPECT_EQ(str_of(SmGetGrammarPath, m), "/g.pkg");
             EXPECT_EQ(int_of(SmGetOptions, m), 8);
         }},
        {R"({"type": "SM_SET_DIRECTORY", "fields": {"file_class": 3, "directory": "/data"}})",
         [](_SPCH_MSG* m) { EXPECT_EQ(str_of(SmGetDirectory, m), "/data"); }},
        {R"({"type": "SM_SET_VOCABS", "fields": {"words": 3, "names": ["a", "bb", "ccc"],
             "percentages": [10, 20, 70]}})",
         [](_SPCH_MSG* m) {
             int count = 0;
             const char** names = nullptr;
             // The field "words" of this request gives the number of names, and the percentages
             // run parallel to them: entry 2 is "ccc" with 70.
             EXPECT_EQ(SmGetVocabList(m, &count, &names), 0);
             EXPECT_EQ(count, 3);
             ASSERT_NE(names, nullptr);
             EXPECT_STREQ(names[2], "ccc");
             const int16_t* percentages = nullptr;
             EXPECT_EQ(SmGetPercentages(m, &count, &percentages), 0);
             ASSERT_NE(percentages, nullptr);
             EXPECT_EQ(percentages[0], 10);
             EXPECT_EQ(percentages[2], 70);
         }},
        {R"({"type": "SM_BIND_VOCAB", "fields": {"flags": 5, "vocab": "bv", "entity": "ne",
             "slm": "lm"}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(int_of(SmGetFlags, m), 5);
             EXPECT_EQ(str_of(SmGetVocabName, m), "bv");
             EXPECT_EQ(str_of(SmGetNamedEntity, m), "ne");
             EXPECT_EQ(str_of(SmGetSLM, m), "lm");
         }},
        {R"({"type": "SM_SET_VOCAB_PARAMS", "fields": {"flags": 6, "vocab": "pv",
             "params": "a=1"}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(int_of(SmGetFlags, m), 6);
             EXPECT_EQ(str_of(SmGetVocabName, m), "pv");
             EXPECT_EQ(str_of(SmGetParamString, m), "a=1");
         }},
        {R"({"type": "SM_LOAD_LANGUAGE", "fields": {"user_id": "u4", "enrollid": "e4",
             "task": "t4", "language": "It_IT"}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(str_of(SmGetUserId, m), "u4");
             EXPECT_EQ(str_of(SmGetEnrollId, m), "e4");
             EXPECT_EQ(str_of(SmGetTask, m), "t4");
             EXPECT_EQ(str_of(SmGetClientLanguage, m), "It_IT");
         }},
        {R"({"type": "SM_SET_BINARY", "fields": {"item": 13, "length": 3, "value": "xyz"}})",
         [](_SPCH_MSG* m) {
             EXPECT_EQ(int_of(SmGetDataLen, m), 3);
             const void* data = nullptr;
             EXPECT_EQ(SmGetData(m, 0, &data), 0);
             ASSERT_NE(data, nullptr);
             // The bytes are compared with an explicit length of 3, the number SmGetDataLen
             // reports. Binary data need not end in NUL, so the length has to travel with the
             // pointer.
             EXPECT_EQ(std::string(static_cast<const char*>(data), 3), "xyz");
             int item = 0, value = 1;
             // The payload is not an integer, so SmGetItemValue still delivers the item but writes
             // 0 over the preset value of 1.
             EXPECT_EQ(SmGetItemValue(m, &item, &value), 0);
             EXPECT_EQ(item, 13);
             EXPECT_EQ(value, 0);
         }},
        {R"({"type": "SM_QUERY_BINARY", "fields": {"item": 11}})",
         [](_SPCH_MSG* m) {
             int item = 0, value = 1;
             EXPECT_EQ(SmGetItemValue(m, &item, &value), 0);
             EXPECT_EQ(item, 11);
         }},
    };
    return cases;
}

TEST(AccessorTest, EveryRequestTypeReadsItsFields)
{
    // Collects the types actually decoded, so that the check at the end can tell when a type has
    // lost its fixture. There are 32 fixtures for 31 types, because SM_DEFINE_VOCABULARY appears
    // once with a text and once with records.
    std::vector<int> seen;
    std::vector<std::string> jsons;
    for (const RequestCase& c : request_cases())
        jsons.push_back(c.json);
    // The requests are encoded in one go, and the messages come back in the order of the texts.
    // Message k is later matched with case k purely by its position.
    std::vector<MessagePtr> messages = protocol_test::encode_many(jsons);
    // Stops the test on a different count, since the loop below uses one index for both tables.
    ASSERT_EQ(messages.size(), jsons.size());
    for (size_t k = 0; k < messages.size(); ++k) {
        const RequestCase& c = request_cases()[k];
        MessagePtr& message = messages[k];
        ASSERT_NE(message, nullptr) << c.json;
        // Adds the JSON of the current case to any failure reported inside its check function,
        // which on its own does not say which message it was reading.
        SCOPED_TRACE(c.json);
        seen.push_back(message->type);
        c.check(message.get());
    }
    // Every request type of the catalogue has its fixture.
    for (int type : {2,  3,  4,  9,  10, 11,  12,  13,  18,  19,  28,  32,  33,  34,  35, 36,
                     41, 42, 43, 44, 45, 126, 133, 143, 144, 145, 146, 153, 155, 178, 180})
        EXPECT_NE(std::find(seen.begin(), seen.end(), type), seen.end()) << type;
}

TEST(AccessorTest, WrongTypeClearsOutputsAndAnswers203)
{
    MessagePtr message = Builder(SM_MIC_ON).done();
    // Preset to a non-zero number, since the accessor must overwrite it with 0 when the type has
    // no such field.
    int number = 9;
    EXPECT_EQ(SmGetServices(message.get(), &number), 203);
    EXPECT_EQ(number, 0);
    // A pointer that is certainly not null but is never followed. It exists only so that the
    // clearing to null can be seen.
    const char** list = reinterpret_cast<const char**>(&number);
    int count = 4;
    EXPECT_EQ(SmGetUserIds(message.get(), &count, &list), 203);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(sm_errno, 203);
}

// Replies and notifications.

TEST(AccessorTest, UserIdOfAnInitialisationReplyIsAt48)
{
    // Built with the Builder and named field offsets. The reply holds one text for each field,
    // which the singular and plural accessors below both read.
    MessagePtr reply = Builder(SM_INIT_RECOGNIZER_REPLY)
                           .string(SmInitRecognizerReply::SESSID, "sess")
                           .string(SmInitRecognizerReply::LANGUAGE, "En_US")
                           .string(SmInitRecognizerReply::USER_ID, "user59")
                           .string(SmInitRecognizerReply::ENROLLID, "enr59")
                           .string(SmInitRecognizerReply::TASK, "task59")
                           .i32(SmInitRecognizerReply::CODEPAGE, 850)
                           .i32(SmInitRecognizerReply::TASK_FLAGS, 0x77)
                           .done();
    EXPECT_EQ(str_of(SmGetUserId, reply.get()), "user59");
    EXPECT_EQ(str_of(SmGetSessionId, reply.get()), "sess");
    // The plural accessors turn the single stored string into a list with a count of 1, so callers
    // can treat one user and many users alike.
    EXPECT_EQ(list_of_one(SmGetUserIds, reply.get()), "1:user59");
    EXPECT_EQ(list_of_one(SmGetEnrollIds, reply.get()), "1:enr59");
    EXPECT_EQ(list_of_one(SmGetTasks, reply.get()), "1:task59");
    EXPECT_EQ(list_of_one(SmGetLanguages, reply.get()), "1:En_US");
    // No service text is put into the message above, yet the accessor answers "recognize" for this
    // reply type.
    EXPECT_EQ(str_of(SmGetService, reply.get()), "recognize");
    // SmGetFlags and SmGetTaskFlags read the same stored number here, once as a plain int and once
    // as a list of one.
    EXPECT_EQ(int_of(SmGetFlags, reply.get()), 0x77);
    int count = 0;
    const int32_t* flags = nullptr;
    EXPECT_EQ(SmGetTaskFlags(reply.get(), &count, &flags), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(flags[0], 0x77);
    // A list of one is made once: the second call hands out the same list.
    const char** first = nullptr;
    const char** second = nullptr;
    SmGetUserIds(reply.get(), &count, &first);
    SmGetUserIds(reply.get(), &count, &second);
    EXPECT_EQ(first, second);
}

TEST(AccessorTest, CodepageHandsOut1252For850)
{
    // Separates the number stored in the message from the number handed to the caller, because the
    // accessor translates one of them.
    struct Case {
        int type;
        int offset;
        int stored;
        int handed;
    };
    // Only 850 is changed, to 1252; 437 and 932 pass through as stored. The rows cover three reply
    // types, as each keeps its code page at its own offset.
    for (const Case& c :
         {Case{SM_INIT_RECOGNIZER_REPLY, SmInitRecognizerReply::CODEPAGE, 850, 1252},
          Case{SM_INIT_RECOGNIZER_REPLY, SmInitRecognizerReply::CODEPAGE, 437, 437},
          Case{SM_INIT_ENROLLMENT_REPLY, SmInitEnrollmentReply::CODEPAGE, 850, 1252},
          Case{SM_LOAD_LANGUAGE_REPLY, SmLoadLanguageReply::CODEPAGE, 932, 932}}) {
        MessagePtr reply = Builder(c.type).i32(c.offset, c.stored).done();
        EXPECT_EQ(int_of(SmGetCodepage, reply.get()), c.handed) << c.type << " " << c.stored;
    }
}

TEST(AccessorTest, ConnectionHandleByType)
{
    // For SM_CLIENT the accessor answers 0 even though the request was encoded with handle 1234.
    MessagePtr client = encode(R"({"type": "SM_CLIENT", "handle": 1234})");
    EXPECT_EQ(int_of(SmGetConnectionHandle, client.get()), 0);
    MessagePtr router = Builder(SM_ROUTER).i32(SmRouter::HANDLE, 5150).done();
    // The router message carries its handle in the body. The header gets a different number, so
    // the 5150 expected below proves which of the two is read.
    router->handle = 1;
    EXPECT_EQ(int_of(SmGetConnectionHandle, router.get()), 5150);
    MessagePtr other = Builder(SM_MIC_ON_REPLY).done();
    // For a type without such a rule the handle of the header counts.
    other->handle = 61;
    EXPECT_EQ(int_of(SmGetConnectionHandle, other.get()), 61);
    // The status of a router message is the first byte of its body, handed out as a number, so 'Y'
    // comes back as its character code. The reply below has no status, and int_of folds its 203
    // into -100203.
    router->body[0] = 'Y';
    EXPECT_EQ(int_of(SmGetStatus, router.get()), 'Y');
    EXPECT_EQ(int_of(SmGetStatus, other.get()), -100000 - 203);
}

TEST(AccessorTest, FocusStateAndChangeReason)
{
    // One 32-bit field holds two numbers: the state in the low 16 bits and the reason for the
    // change in the high 16 bits. (5 << 16) | 3 is 327683, which splits into state 3 and reason 5.
    MessagePtr changed = Builder(SM_FOCUS_STATE)
                             .i32(SmFocusState::STATE, (5 << 16) | 3)
                             .string(SmFocusState::APPLICATION_NAME, "app")
                             .done();
    EXPECT_EQ(int_of(SmGetFocusState, changed.get()), 3);
    EXPECT_EQ(int_of(SmGetFocusChangeReason, changed.get()), 5);
    EXPECT_EQ(str_of(SmGetApplication, changed.get()), "app");
    // The high half holds 5 again, but the state is now 2. The reason is given out for state 3 and
    // refused here, so the accessor must look at the state before it uses the high half.
    MessagePtr plain = Builder(SM_FOCUS_STATE).i32(SmFocusState::STATE, (5 << 16) | 2).done();
    int reason = 42;
    EXPECT_EQ(SmGetFocusChangeReason(plain.get(), &reason), 203);
    // An exception to the usual clearing: this refusal leaves the caller's number as it was.
    // Callers have to go by the return code, not by the output.
    EXPECT_EQ(reason, 42);
    EXPECT_EQ(sm_errno, 203);
}

TEST(AccessorTest, RcOfTheEventSynchMessageIsInTheBody)
{
    MessagePtr message = Builder(SM_EVENT_SYNCH_MSG)
                             .i32(SmEventSynchMsg::RC, -7)
                             .i32(SmEventSynchMsg::EVENT_ID, 12)
                             .i32(SmEventSynchMsg::OPTIONS, 3)
                             .done();
    // Copies ten bytes, the nine characters of "session-1" and the closing NUL. The text lies at
    // the very start of the body, which is why no offset is needed.
    std::memcpy(message->body, "session-1", 10);
    // The header gets a different code from the body. SmGetRc must then answer -7 from the body,
    // while SmReturnRc still answers 99 from the header, so the two are not interchangeable for
    // this type.
    message->rc = 99;
    EXPECT_EQ(int_of(SmGetRc, message.get()), -7);
    EXPECT_EQ(int_of(SmGetEventId, message.get()), 12);
    EXPECT_EQ(int_of(SmGetOptions, message.get()), 3);
    EXPECT_EQ(str_of(SmGetSessionId, message.get()), "session-1");
    EXPECT_EQ(SmReturnRc(message.get()), 99);
    // A session text that runs into the return code is refused.
    std::memset(message->body, 'x', SmEventSynchMsg::REQUEST_ID_SIZE);
    EXPECT_EQ(str_of(SmGetSessionId, message.get()), "rc -5");
}

TEST(AccessorTest, VocabListTwiceHandsOutTheSameAddresses)
{
    // The count and the table of strings are separate fields, and the Builder does not derive one
    // from the other here. They have to be kept in step by hand.
    MessagePtr reply = Builder(SM_QUERY_VOCABS_REPLY)
                           .i16(SmQueryVocabsReply::VOCAB_COUNT, 2)
                           .strings(SmQueryVocabsReply::VOCABS, {"one", "two"})
                           .done();
    int count = 0;
    const char** first = nullptr;
    const char** second = nullptr;
    ASSERT_EQ(SmGetVocabList(reply.get(), &count, &first), 0);
    ASSERT_EQ(count, 2);
    // Copies the whole message, message length included, between the two calls. The later
    // comparison then shows any byte the second call might change.
    std::string bytes_before(reinterpret_cast<const char*>(reply.get()),
                             static_cast<size_t>(reply->length));
    ASSERT_EQ(SmGetVocabList(reply.get(), &count, &second), 0);
    EXPECT_EQ(first, second);
    // Not only the table but also the strings it points to keep their addresses, so pointers taken
    // from an earlier call remain usable after a later one.
    EXPECT_EQ(first[0], second[0]);
    EXPECT_STREQ(second[1], "two");
    // The message itself is never rewritten.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(reply.get()), static_cast<size_t>(reply->length)),
        bytes_before);
}

// The word carried in the body of SM_RECOGNIZED_WORD and SM_COMMAND_WORD:
// asked for again, the same record, and the message is never rewritten.
TEST(AccessorTest, WordInTheBodyTwiceHandsOutTheSameRecord)
{
    // Both types use the layout of SmRecognizedWord, so one body of checks serves them both.
    for (int type : {SM_RECOGNIZED_WORD, SM_COMMAND_WORD}) {
        SCOPED_TRACE(type);
        const int at = SmRecognizedWord::WORD;
        // The word is stored as a record inside the body, so each member is addressed as the start
        // of the record plus its offset in SM_WIRE_WORD. The sizes count the closing NUL: "hi" has
        // size 3 and "g" has size 2.
        MessagePtr message = Builder(type)
                                 .i32(at + offsetof(SM_WIRE_WORD, tag), 4)
                                 .i32(at + offsetof(SM_WIRE_WORD, value), 16)
                                 .i16(at + offsetof(SM_WIRE_WORD, score), -2)
                                 .i16(at + offsetof(SM_WIRE_WORD, spelling_size), 3)
                                 .string(SmRecognizedWord::WORD_SPELLING, "hi")
                                 .i16(at + offsetof(SM_WIRE_WORD, text_size), 2)
                                 .string(SmRecognizedWord::WORD_TEXT, "g")
                                 .done();
        // Taken before the first call, so that building the record for the caller is covered by
        // the comparison too, not just the repeated call.
        std::string bytes_before(reinterpret_cast<const char*>(message.get()),
                                 static_cast<size_t>(message->length));
        int count = 0;
        _SM_WORD* first = nullptr;
        _SM_WORD* second = nullptr;
        // A message with one word is presented through the same accessor as a whole phrase, as a
        // list with a count of 1.
        ASSERT_EQ(SmGetFirmWords(message.get(), &count, &first), 0);
        ASSERT_EQ(count, 1);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->spelling, "hi");
        EXPECT_STREQ(first->text, "g");
        EXPECT_EQ(first->tag, 4);
        EXPECT_EQ(first->value, 16);
        EXPECT_EQ(first->score, -2);
        // Reset so that the 1 expected below must have been written by the second call.
        count = 0;
        ASSERT_EQ(SmGetFirmWords(message.get(), &count, &second), 0);
        EXPECT_EQ(count, 1);
        // The same address means the record is made once and kept. A caller holding the first
        // pointer is not left with a stale one by asking again.
        EXPECT_EQ(second, first);
        EXPECT_STREQ(second->spelling, "hi");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.get()),
                              static_cast<size_t>(message->length)),
                  bytes_before);
    }
}

// Builds a phrase of two words with two alternatives, shared by the tests on iteration, on plain
// fields and on spoiled messages. Its tables depend on each other: a change to the number of words
// or alternatives must be carried through counts, scores, indices, vocabularies, times and
// annotations.
MessagePtr phrase_with_alternatives()
{
    // The 7 << 16 given with the first word is 458752; SmGetUtteranceNumber reads the 7 back from
    // the high 16 bits. The second word needs none.
    std::vector<_SM_WORD> words = {word("hello", "v", 7 << 16), word("world", "v")};
    // The words of all alternatives lie in one flat list. The indices {0, 2, 3} cut it up:
    // alternative 0 has words 0 and 1, "yellow" and "word", and alternative 1 has word 2, "held".
    // Two alternatives need three indices, the last being the total number of words.
    std::vector<_SM_WORD> alt = {word("yellow", "v"), word("word", "v"), word("held", "w")};
    return Builder(SM_RECOGNIZED_PHRASE)
        .i16(SmRecognizedPhrase::WORD_COUNT, 2)
        .i16(SmRecognizedPhrase::SCORE, -30)
        .words(SmRecognizedPhrase::WORDS, words)
        .i32(SmRecognizedPhrase::FLAGS, 0x11)
        .string(SmRecognizedPhrase::VOCAB, "v")
        .ints(SmRecognizedPhrase::END_TIMES, {20, 40})
        .ints(SmRecognizedPhrase::START_TIMES, {10, 21})
        .strings(SmRecognizedPhrase::PRONUNCIATIONS, {"h", "w"})
        .annotations(SmRecognizedPhrase::ANNOTATIONS, {0, 0})
        .i32(SmRecognizedPhrase::ALT_WORD_COUNT, 3)
        .i32(SmRecognizedPhrase::ALTERNATIVE_COUNT, 2)
        .shorts(SmRecognizedPhrase::ALTERNATIVE_SCORES, {-40, -50})
        .ints(SmRecognizedPhrase::ALTERNATIVE_INDICES, {0, 2, 3})
        .words(SmRecognizedPhrase::ALT_WORDS, alt)
        .strings(SmRecognizedPhrase::ALTERNATIVE_VOCABS, {"v", "w"})
        .ints(SmRecognizedPhrase::ALT_END_TIMES, {101, 102, 103})
        .ints(SmRecognizedPhrase::ALT_START_TIMES, {91, 92, 93})
        .annotations(SmRecognizedPhrase::ALT_ANNOTATIONS, {0, 0, 0})
        .done();
}

TEST(AccessorTest, NextPhraseAltWalksTheAlternatives)
{
    MessagePtr phrase = phrase_with_alternatives();
    const char* vocab = nullptr;
    short score = 0;
    int count = 0;
    _SM_WORD* words = nullptr;
    const uint32_t* start = nullptr;
    const uint32_t* end = nullptr;
    _SM_ANNOTATION* annotations = nullptr;
    // Each call writes over the same variables. No position is passed in, because the message
    // itself remembers how far the walk has come.
    auto next = [&] {
        return SmGetNextPhraseAlt(phrase.get(), &vocab, &score, &count, &words, &start, &end,
                                  &annotations);
    };
    ASSERT_EQ(next(), 0);
    EXPECT_STREQ(vocab, "v");
    EXPECT_EQ(score, -40);
    // The count is the difference of two neighbouring indices, 2 - 0 for the first alternative.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(words[0].spelling, "yellow");
    EXPECT_STREQ(words[1].spelling, "word");
    EXPECT_EQ(start[0], 91u);
    EXPECT_EQ(end[1], 102u);
    ASSERT_NE(annotations, nullptr);
    // The second step covers the index range from 2 to 3, so there is one word. The pointers
    // handed out already start at that word, so position 0 below means entry 2 of the stored
    // tables, with times 93 and 103.
    ASSERT_EQ(next(), 0);
    EXPECT_STREQ(vocab, "w");
    EXPECT_EQ(score, -50);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(words[0].spelling, "held");
    EXPECT_EQ(start[0], 93u);
    EXPECT_EQ(end[0], 103u);
    // The end of the walk is not an error: the call returns 0 again and clears the outputs. A loop
    // over the alternatives must stop on the count of 0 or the null pointers, since the return
    // code alone would let it run forever.
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(vocab, nullptr);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(start, nullptr);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(annotations, nullptr);
    EXPECT_EQ(sm_errno, 0);
    // The cursor lives in the message.
    EXPECT_EQ(protocol_test::get32(phrase.get(), SmRecognizedPhrase::ALTERNATIVE_CURSOR), 2);
}

TEST(AccessorTest, PhraseFieldsAndTimes)
{
    MessagePtr phrase = phrase_with_alternatives();
    // This number is not a field set by the Builder under its own name; it comes from the 7 << 16
    // given with the first word of the phrase.
    EXPECT_EQ(int_of(SmGetUtteranceNumber, phrase.get()), 7);
    EXPECT_EQ(str_of(SmGetVocabName, phrase.get()), "v");
    short score = 0;
    EXPECT_EQ(SmGetPhraseScore(phrase.get(), &score), 0);
    // The score of the phrase itself, not one of the scores -40 and -50 of its alternatives.
    EXPECT_EQ(score, -30);
    int count = 0;
    _SM_WORD* words = nullptr;
    EXPECT_EQ(SmGetFirmWords(phrase.get(), &count, &words), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(words[1].spelling, "world");
    EXPECT_STREQ(words[1].text, "v");
    const uint32_t* start = nullptr;
    const uint32_t* end = nullptr;
    // Start and end times are two arrays that run parallel to the words: word 1, "world", runs
    // from 21 to 40.
    EXPECT_EQ(SmGetWordTimes(phrase.get(), &count, &start, &end), 0);
    EXPECT_EQ(start[1], 21u);
    EXPECT_EQ(end[1], 40u);
    const char** texts = nullptr;
    EXPECT_EQ(SmGetPronunciations(phrase.get(), &count, &texts), 0);
    EXPECT_STREQ(texts[1], "w");
}

TEST(AccessorTest, NextEventPhraseWalksThePhrases)
{
    // The empty braces set the members not named below to zero, so the words differ only where the
    // test means them to.
    _SM_EVENT_WORD a{};
    a.spelling = "open";
    a.vocab = "cmd";
    a.soundslike = "";
    // Copied from the first word, so only the spelling needs changing and the vocabulary stays
    // "cmd".
    _SM_EVENT_WORD b = a;
    b.spelling = "file";
    _SM_EVENT_WORD c = a;
    c.spelling = "close";
    // Three words are shared out over two phrases by the indices {0, 2, 3}: phrase 0 gets "open"
    // and "file", phrase 1 gets "close". Scores, vocabularies, texts and parses have one entry per
    // phrase, while the word count covers both phrases together.
    MessagePtr event = Builder(SM_RECOGNIZED_EVENT)
                           .i32(SmRecognizedEvent::FLAGS, 1)
                           .i32(SmRecognizedEvent::PHRASE_COUNT, 2)
                           .i32(SmRecognizedEvent::WORD_COUNT, 3)
                           .ints(SmRecognizedEvent::SCORES, {-5, -6})
                           .strings(SmRecognizedEvent::VOCABS, {"cmd", "cmd2"})
                           .strings(SmRecognizedEvent::TEXTS, {"s1", "s2"})
                           .strings(SmRecognizedEvent::PARSES, {"t1", "t2"})
                           .ints(SmRecognizedEvent::INDICES, {0, 2, 3})
                           .event_words(SmRecognizedEvent::WORDS, {a, b, c})
                           .done();
    // The message has a vocabulary for each phrase, and the plain accessor answers with that of
    // the first one.
    EXPECT_EQ(str_of(SmGetVocabName, event.get()), "cmd");
    int score = 0, count = 0;
    const char *vocab = nullptr, *second = nullptr, *third = nullptr;
    _SM_EVENT_WORD* words = nullptr;
    // As with the alternatives of a phrase, repeated calls with the same arguments move forward by
    // one phrase each time.
    auto next = [&] {
        return SmGetNextEventPhrase(event.get(), &score, &vocab, &second, &third, &count, &words);
    };
    ASSERT_EQ(next(), 0);
    EXPECT_EQ(score, -5);
    EXPECT_STREQ(vocab, "cmd");
    EXPECT_STREQ(second, "s1");
    EXPECT_STREQ(third, "t1");
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(words[1].spelling, "file");
    ASSERT_EQ(next(), 0);
    EXPECT_STREQ(third, "t2");
    // Indices 2 and 3 leave one word, and the pointer starts at it, so position 0 is "close".
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(words[0].spelling, "close");
    // The end is again reported as success with a count of 0 and null pointers for the vocabulary
    // and the words.
    EXPECT_EQ(next(), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vocab, nullptr);
    EXPECT_EQ(words, nullptr);
    // The second and third texts are left as they were.
    EXPECT_STREQ(third, "t2");
}

// Hostile messages: every field is checked before use.

TEST(AccessorTest, RefusedFieldsAnswerMinus5AndClearTheOutputs)
{
    using protocol_test::put32;
    // One way of damaging a message. The JSON gives a well-formed request, spoil then changes a
    // single place in it, and read calls the accessor that must notice the damage.
    struct Case {
        const char* what;
        const char* json;
        // Works on the finished message, so it can store values that break the rules the encoder
        // keeps.
        std::function<void(_SPCH_MSG*)> spoil;
        // Returns the code of the accessor and reports through cleared whether the outputs were
        // reset, so accessors with different outputs fit into one table.
        std::function<int(_SPCH_MSG*, bool* cleared)> read;
    };
    auto read_user = [](_SPCH_MSG* m, bool* cleared) {
        // Starts as a non-null text, so that null afterwards proves the clearing.
        const char* user = "junk";
        int rc = SmGetUserId(m, &user);
        *cleared = user == nullptr;
        return rc;
    };
    auto read_list = [](_SPCH_MSG* m, bool* cleared) {
        int count = 7;
        // The address of the count serves as a pointer that is not null. It is never followed,
        // only compared with null after the call.
        const char** names = reinterpret_cast<const char**>(&count);
        int rc = SmGetVocabList(m, &count, &names);
        *cleared = count == 0 && names == nullptr;
        return rc;
    };
    auto read_vocwords = [](_SPCH_MSG* m, bool* cleared) {
        int count = 7;
        // The same device as in read_list: a pointer that is not null to begin with and is only
        // compared.
        _SM_VOCWORD* words = reinterpret_cast<_SM_VOCWORD*>(&count);
        int rc = SmGetVocWords(m, &count, &words);
        *cleared = count == 0 && words == nullptr;
        return rc;
    };
    const char* recognizer = R"({"type": "SM_INIT_RECOGNIZER", "fields": {"user_id": "someone"}})";
    const char* vocabs =
        R"({"type": "SM_SET_VOCABS", "fields": {"words": 2, "names": ["a", "b"]}})";
    const char* define = R"({"type": "SM_DEFINE_VOCAB", "fields": {"words": 2,
                            "records": [[1, 0, "x"], [2, 0, "y"]]}})";
    // References must lie from 116 up to, but not including, the message length, so 100, the
    // length itself and -4 are refused. Overwriting the last byte removes the closing NUL of the
    // string. Counts of 1000, -1 and 50 do not fit tables of two entries. The remaining rows
    // damage one level deeper: the table is in place, but its first entry is 20, below 116, or the
    // text of its first record points to 1048576, beyond the end.
    const std::vector<Case> cases = {
        {"reference below 116", recognizer,
         [](_SPCH_MSG* m) { put32(m, SmInitRecognizer::USER_ID, 100); }, read_user},
        {"reference at the length", recognizer,
         [](_SPCH_MSG* m) { put32(m, SmInitRecognizer::USER_ID, m->length); }, read_user},
        {"negative reference", recognizer,
         [](_SPCH_MSG* m) { put32(m, SmInitRecognizer::USER_ID, -4); }, read_user},
        {"string without NUL", recognizer,
         [](_SPCH_MSG* m) { protocol_test::bytes(m)[m->length - 1] = 'x'; }, read_user},
        {"string array count past the length", vocabs,
         [](_SPCH_MSG* m) { spch_set_body_int16(m, SmSetVocabs::VOCAB_COUNT, 1000); }, read_list},
        {"negative count", vocabs,
         [](_SPCH_MSG* m) { spch_set_body_int16(m, SmSetVocabs::VOCAB_COUNT, -1); }, read_list},
        {"table entry outside", vocabs,
         [](_SPCH_MSG* m) { put32(m, protocol_test::get32(m, SmSetVocabs::VOCABS), 20); },
         read_list},
        {"overrunning record array", define,
         [](_SPCH_MSG* m) { spch_set_body_int16(m, SmDefineVocab::WORD_COUNT, 50); },
         read_vocwords},
        {"record text outside", define,
         [](_SPCH_MSG* m) { put32(m, protocol_test::get32(m, SmDefineVocab::WORDS) + 8, 1 << 20); },
         read_vocwords},
    };
    std::vector<std::string> jsons;
    for (const Case& c : cases)
        jsons.push_back(c.json);
    // Encoded in one batch; message k belongs to case k by position, which the size check below
    // guards.
    std::vector<MessagePtr> messages = protocol_test::encode_many(jsons);
    ASSERT_EQ(messages.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        MessagePtr& message = messages[k];
        ASSERT_NE(message, nullptr) << c.what;
        // The damage comes before the first read, so the accessor has no earlier good result to
        // fall back on.
        c.spoil(message.get());
        // Starts as false, so the check below holds only if the reader has seen the outputs reset.
        bool cleared = false;
        EXPECT_EQ(c.read(message.get(), &cleared), SM_RC_EINVAL) << c.what;
        EXPECT_EQ(sm_errno, SM_RC_EINVAL) << c.what;
        EXPECT_TRUE(cleared) << c.what;
        // A refused field is refused again: nothing was kept of it.
        EXPECT_EQ(c.read(message.get(), &cleared), SM_RC_EINVAL) << c.what;
    }
}

TEST(AccessorTest, HostileIteratorsStopWithMinus5)
{
    // Each row names a field of the phrase and the 32-bit value stored there before the walk
    // begins.
    struct Case {
        const char* what;
        int offset;
        int32_t value;
    };
    using L = SmRecognizedPhrase;
    // The walk trusts neither its stored position nor the counts. A position of -1, a count of -2
    // and a count of 40 against tables made for two alternatives must each stop the first step.
    // The value 0 in the index row is not used, as the branch below handles that row on its own.
    for (const Case& c : {Case{"negative cursor", L::ALTERNATIVE_CURSOR, -1},
                          Case{"index past the words", L::ALTERNATIVE_INDICES, 0},
                          Case{"negative alternative count", L::ALTERNATIVE_COUNT, -2},
                          Case{"alternative count past the tables", L::ALTERNATIVE_COUNT, 40}}) {
        // A fresh phrase for each row, since both the damage and the position of the walk stay in
        // the message.
        MessagePtr phrase = phrase_with_alternatives();
        // The field holds only a reference to the index table, so the damage goes into the table
        // itself. Four bytes on lies the second entry, which turns {0, 2, 3} into {0, 99, 3}. The
        // first alternative would then reach to word 99 of a list of three.
        if (c.offset == L::ALTERNATIVE_INDICES)
            protocol_test::put32(
                phrase.get(), protocol_test::get32(phrase.get(), L::ALTERNATIVE_INDICES) + 4, 99);
        else
            protocol_test::put32(phrase.get(), c.offset, c.value);
        // Vocabulary and count start with values other than null and 0, so the checks below can
        // see that a refused step clears them, just as the regular end of the walk does. The
        // return code is what tells the two apart.
        const char* vocab = "junk";
        int count = 5;
        short score = 0;
        _SM_WORD* words = nullptr;
        const uint32_t *start = nullptr, *end = nullptr;
        _SM_ANNOTATION* annotations = nullptr;
        EXPECT_EQ(SmGetNextPhraseAlt(phrase.get(), &vocab, &score, &count, &words, &start, &end,
                                     &annotations),
                  SM_RC_EINVAL)
            << c.what;
        EXPECT_EQ(vocab, nullptr) << c.what;
        EXPECT_EQ(count, 0) << c.what;
    }
}

}  // namespace smmsgcnv_test
}  // namespace
