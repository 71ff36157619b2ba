// Protocol messages: allocation, headers, data-area writers and readers,
// the code-page conversion and the reference count.
#include "smmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session_log.h"
#include "test_util.h"

namespace {

// Lets a test hold a message in a unique_ptr, so a failed ASSERT, which returns from the test at
// once, still frees it. unique_ptr skips the deleter for a null pointer, so a failed allocation
// needs no special case.
struct MessageDeleter {
    void operator()(_SPCH_MSG* message) const { spch_free_msg(message); }
};
using MessagePtr = std::unique_ptr<_SPCH_MSG, MessageDeleter>;

// The result owns the message and is null when the allocation fails. data_size counts only the
// bytes after the 116-byte front part, before rounding.
MessagePtr make(int data_size) { return MessagePtr(make_spch_msg_with_data_area(data_size)); }

// Offsets in these tests count bytes from the start of the message, the same way the references
// returned by the writers do, so a reference can be added to this pointer directly.
const unsigned char* bytes(const _SPCH_MSG* message)
{
    return reinterpret_cast<const unsigned char*>(message);
}
unsigned char* bytes(_SPCH_MSG* message) { return reinterpret_cast<unsigned char*>(message); }

// Reads a 4-byte value at an offset from the message start, not from the data area. Copying with
// memcpy avoids any demand on alignment or on the type stored there.
int32_t int_at(const _SPCH_MSG* message, int offset)
{
    int32_t value;
    std::memcpy(&value, bytes(message) + offset, 4);
    return value;
}

// Fields not set here are zero from the value initialisation. The default page 1252 leaves texts
// unconverted; a test that wants conversion passes 850. The appid 0x1234 shows up as 4660 in the
// decoder's decimal output.
_SPCH_CONN_INFO connection(int codepage = 1252)
{
    _SPCH_CONN_INFO info{};
    info.codepage = codepage;
    info.appid = 0x1234;
    info.handle = 77;
    return info;
}

// The capacity is 116 bytes plus the requested size rounded up to a multiple of four. A request
// for 5 becomes 8, which gives 124; a request for 0 adds nothing and leaves 116.
TEST(MessageAllocationTest, DataAreaIsRoundedUpToFourBytesAndZeroed)
{
    struct Case {
        int data_size;
        size_t bytes;
    };
    for (const Case& c : {Case{0, 116}, Case{1, 120}, Case{4, 120}, Case{5, 124}, Case{12, 128}}) {
        MessagePtr message = make(c.data_size);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(spch_msg_capacity(message.get()), c.bytes) << c.data_size;
        for (size_t i = 0; i < c.bytes; ++i)
            ASSERT_EQ(bytes(message.get())[i], 0) << i;
    }
}

// A size of -200 more than cancels the 116 fixed bytes, 116 - 200 = -84, so no message can be
// made. The caller gets null and the notice goes to error.log in the directory that spch_run
// names.
TEST(MessageAllocationTest, FailureIsNotedInTheRunDirectory)
{
    kado_test::TempDir dir;
    std::string run = dir.path();
    // spch_run points into the buffer of run, so the string must stay alive and unchanged until
    // the pointer is cleared again below.
    spch_run = &run[0];
    EXPECT_EQ(make_spch_msg_with_data_area(-200), nullptr);
    spch_run = nullptr;
    std::string notice = kado_test::read_file(dir.file("error.log"));
    // The first 47 characters run from the leading newline up to and including the opening
    // bracket. What stands between the brackets is left out of the comparison, and the search
    // below picks up again at the closing one.
    EXPECT_EQ(notice.substr(0, 47), "\ntransport =================================  [");
    EXPECT_NE(notice.find("]\n    Could not allocate "), std::string::npos) << notice;
    EXPECT_NE(notice.find(" bytes for api message.\n"), std::string::npos) << notice;
}

// A pipe that nothing reads named as the notice's file: the notice is
// dropped instead of waiting for a reader.
TEST(MessageAllocationTest, APipeNamedAsTheNoticesFileHoldsNothingUp)
{
    kado_test::TempDir dir;
    std::string run = dir.path();
    std::string pipe = dir.file("error.log");
    // Opening a pipe for writing normally blocks until some process opens it for reading, which is
    // what would hang a writer that treats error.log as a plain file.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::promise<_SPCH_MSG*> result;
    std::future<_SPCH_MSG*> made = result.get_future();
    spch_run = &run[0];
    // The allocation runs on its own thread so that a blocked open stalls only that thread, and
    // the test can give up waiting. The lambda refers to result, which therefore has to outlive
    // the thread; the join below sees to that.
    std::thread making([&result] { result.set_value(make_spch_msg_with_data_area(-200)); });
    // The outcome is stored instead of asserted here, because leaving the test now would destroy a
    // thread that is still joinable and end the whole program. The reader opened next is
    // non-blocking, so it cannot get stuck itself.
    bool in_time = made.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A reader lets a stuck open go on before the test fails.
    int reader = in_time ? -1 : open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    // The thread has to be finished before spch_run is cleared and before the reader is closed.
    // Closing the reader first could leave the writer with a pipe without readers, and a write to
    // such a pipe raises SIGPIPE.
    making.join();
    if (reader >= 0) close(reader);
    spch_run = nullptr;
    EXPECT_TRUE(in_time) << "waited on the pipe";
    EXPECT_EQ(made.get(), nullptr);
}

// The length and the synch flag come from the arguments, appid and handle from the connection. The
// block starts zeroed, so the zeros expected here hold whether the builder writes those fields or
// leaves them alone; the reply test below fills the block first to tell the two apart.
TEST(MessageHeaderTest, InternalHeaderCarriesTheConnectionsIds)
{
    MessagePtr message = make(0);
    _SPCH_CONN_INFO info = connection();
    build_spch_msg_hdr(message.get(), &info, SM_EVENT_SYNCH_MSG, 116, 1);
    EXPECT_EQ(std::string(message->magic, 4), "Lx80");
    EXPECT_EQ(message->length, 116);
    EXPECT_EQ(message->type, 215);
    EXPECT_EQ(message->language[0], '\0');
    EXPECT_EQ(message->appid, 0x1234);
    EXPECT_EQ(message->handle, 77);
    EXPECT_EQ(message->synch, 1);
    EXPECT_EQ(message->refcount, 0);
    EXPECT_EQ(message->rc, 0);
    EXPECT_EQ(message->link, 0);
}

// The client's language wins if it is present and not empty, then the session's own language, and
// without either or without a session the field is an empty string. A long name is cut to seven
// characters plus the NUL, so "Language_Long" becomes "Languag".
TEST(MessageHeaderTest, ReplyHeaderTakesTheSessionLanguage)
{
    char client[] = "De_DE";
    char own[] = "En_US";
    char empty[] = "";
    char longer[] = "Language_Long";
    struct Case {
        bool session;
        char* client_language;
        char* language;
        const char* expected;
    };
    const Case cases[] = {
        {false, nullptr, nullptr, ""}, {true, nullptr, nullptr, ""},
        {true, client, own, "De_DE"},  {true, empty, own, "En_US"},
        {true, nullptr, own, "En_US"}, {true, longer, nullptr, "Languag"},
    };
    // sessionState is shared by the whole program, so the old value is kept and put back after the
    // loop; otherwise it would point at a session that has gone out of scope.
    SessionLog* saved = sessionState;
    for (const Case& c : cases) {
        SessionLog session;
        session.client_language = c.client_language;
        session.language = c.language;
        sessionState = c.session ? &session : nullptr;
        MessagePtr message = make(0);
        // The pattern makes every unwritten field visible: link must turn from 0x55555555 to 0,
        // which proves that the builder writes it, while handle must still hold the pattern.
        std::memset(message.get(), 0x55, 116);
        _SPCH_CONN_INFO info = connection();
        build_spch_msg_hdr_with_rc(message.get(), &info, 81, SM_SET_REPLY, 116, 1);
        EXPECT_STREQ(message->language, c.expected);
        EXPECT_EQ(message->rc, 81);
        EXPECT_EQ(message->type, 53);
        EXPECT_EQ(message->appid, 0x1234);
        EXPECT_EQ(message->synch, 1);
        EXPECT_EQ(message->link, 0);
        // The handle is not written.
        EXPECT_EQ(message->handle, 0x55555555);
    }
    sessionState = saved;
}

// The writers advance used, which counts data-area bytes, and return the item's offset from the
// message start. "ab" with its NUL fills 116 to 118, so used is 3. The array is moved up to the
// next multiple of four, 120, and its 8 bytes bring used to 12.
TEST(DataAreaWriterTest, TextThenArrayIsAlignedAsTheLayoutSays)
{
    MessagePtr message = make(12);
    int used = 0;
    EXPECT_EQ(spch_copy_string(nullptr, message.get(), "ab", used), 116);
    EXPECT_EQ(used, 3);
    const int32_t values[] = {-7, 9};
    EXPECT_EQ(spch_copy_int_array(message.get(), 2, values, used), 120);
    EXPECT_EQ(used, 12);
    // Offset 119 is the padding byte between the text and the array; it keeps the zero from the
    // allocation.
    EXPECT_EQ(bytes(message.get())[119], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes(message.get())) + 116), "ab");
    EXPECT_EQ(int_at(message.get(), 120), -7);
    EXPECT_EQ(int_at(message.get(), 124), 9);
}

// A "long" array is laid out as 4-byte values, whatever the host's long.
TEST(DataAreaWriterTest, LongArrayTakesFourBytesAValue)
{
    MessagePtr message = make(12);
    int used = 0;
    const int32_t values[] = {1, -2, 2147483647};
    EXPECT_EQ(spch_copy_long_array(message.get(), 3, values, used), 116);
    EXPECT_EQ(used, 12);
    EXPECT_EQ(int_at(message.get(), 116), 1);
    EXPECT_EQ(int_at(message.get(), 120), -2);
    EXPECT_EQ(int_at(message.get(), 124), 2147483647);
}

// A null text is stored as a single NUL, so its reference is still a valid one. The table of zero
// entries takes no bytes of its own but still aligns used from 1 to 4, and the empty name then
// takes one byte at 120.
TEST(DataAreaWriterTest, AbsentTextsAndEmptyTables)
{
    MessagePtr message = make(16);
    int used = 0;
    EXPECT_EQ(spch_copy_string(nullptr, message.get(), nullptr, used), 116);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(bytes(message.get())[116], 0);
    EXPECT_EQ(spch_copy_array_of_strings(nullptr, message.get(), 0, nullptr, used), 120);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(spch_copy_name(message.get(), "", used), 120);
    EXPECT_EQ(used, 5);
}

// Conversion needs both the string writer and page 850. Then 0x82 becomes 0xE9 and 0x1A becomes
// 0x1C while 'A' stays as it is. The name writer takes no connection and copies the bytes
// unchanged, even in the row that sets 850.
TEST(DataAreaWriterTest, CodePage850IsConvertedOnlyWhereTheWriterConverts)
{
    const char text[] = {'\x82', '\x1a', 'A', '\0'};
    struct Case {
        int codepage;
        bool name;
        std::string expected;
    };
    const Case cases[] = {
        {850, false, "\xE9\x1C\x41"},
        {1252, false, "\x82\x1A\x41"},
        {437, false, "\x82\x1A\x41"},
        {850, true, "\x82\x1A\x41"},
    };
    for (const Case& c : cases) {
        // Four bytes hold the three characters and the NUL exactly, so a conversion that made the
        // text longer would not fit.
        MessagePtr message = make(4);
        _SPCH_CONN_INFO info = connection(c.codepage);
        int used = 0;
        int32_t ref = c.name ? spch_copy_name(message.get(), text, used)
                             : spch_copy_string(&info, message.get(), text, used);
        EXPECT_EQ(ref, 116);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes(message.get())) + ref),
                  c.expected)
            << c.codepage;
    }
}

// 256 distinct values in a table of 256 bytes mean that no two input characters end up as the same
// output character. The single entries checked afterwards pin the direction of the mapping, which
// the count alone would not.
TEST(DataAreaWriterTest, ConversionTableIsAPermutation)
{
    std::set<int> seen(cdpgtbl, cdpgtbl + 256);
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(cdpgtbl[0], 0);
    EXPECT_EQ(cdpgtbl[0x1C], 0x7F);
    EXPECT_EQ(cdpgtbl[0x7F], 0x1A);
    EXPECT_EQ(cdpgtbl[0x9F], 0x83);
    EXPECT_EQ(cdpgtbl[0xFF], 0xA0);
    _SPCH_CONN_INFO info = connection(850);
    char out[8];
    // The result counts the bytes written with the NUL: two characters and the terminator make 3.
    EXPECT_EQ(strcpyrl(&info, out, "\x81x"), 3);
    EXPECT_STREQ(out, "\xFCx");
}

TEST(DataAreaWriterTest, ConversionTableMatchesTheCodec)
{
    // The 850-to-1252 conversion of strings on the wire, against Python's
    // codecs.
    kado_test::TempDir dir;
    std::string file = dir.file("850to1252");
    // The length is given explicitly because the first table entry is 0; building the string from
    // a plain C string would stop there and write an empty file.
    kado_test::write_file(file, std::string(reinterpret_cast<const char*>(cdpgtbl), 256));
    EXPECT_EQ(kado_test::run_python("tools/codepage_tables.py", {"850to1252", file}), 0);
}

// The array writer replaces the caller's sizes with text length plus NUL: 6 for "hello" and 1 for
// the null text. The pointer-array writer keeps the 40 and 41 it was given. The places of the
// texts are the same either way.
TEST(DataAreaWriterTest, WordSizesAreRecomputedOrKept)
{
    _SM_WORD word{};
    word.tag = 5;
    word.value = 6;
    word.score = -3;
    word.spelling = "hello";
    word.spelling_size = 40;
    word.text = nullptr;
    word.text_size = 41;
    const _SM_WORD* pointers[] = {&word};
    for (bool recompute : {true, false}) {
        MessagePtr message = make(64);
        // Starting at 1 forces alignment, so the 24-byte record begins at 116 + 4 = 120. The
        // spelling follows at 144 and takes 6 bytes, the text follows at 150 and takes 1, and used
        // ends at 35.
        int used = 1;
        int32_t ref = recompute ? spch_copy_word_array(nullptr, message.get(), 1, &word, used)
                                : spch_copy_word_p_array(nullptr, message.get(), 1, pointers, used);
        ASSERT_EQ(ref, 120);
        EXPECT_EQ(used, 4 + 24 + 6 + 1);
        SM_WIRE_WORD wire;
        std::memcpy(&wire, bytes(message.get()) + ref, sizeof(wire));
        EXPECT_EQ(wire.spelling_size, recompute ? 6 : 40);
        EXPECT_EQ(wire.text_size, recompute ? 1 : 41);
        EXPECT_EQ(wire.spelling, 144);
        EXPECT_EQ(wire.text, 150);
    }
}

// A refused item returns 0 and leaves used as it was. Zero cannot be mistaken for a place, since
// the data area starts at 116. "12345678" is refused here because its NUL makes it nine bytes.
TEST(DataAreaWriterTest, ItemsThatDoNotFitAreNotWritten)
{
    MessagePtr message = make(8);  // 124 bytes
    int used = 0;
    EXPECT_EQ(spch_copy_string(nullptr, message.get(), "12345678", used), 0);
    EXPECT_EQ(used, 0);
    const int32_t values[3] = {1, 2, 3};
    used = 1;
    EXPECT_EQ(spch_copy_int_array(message.get(), 2, values, used), 0);  // needs 4 + 8
    EXPECT_EQ(used, 1);
    const char* texts[] = {"a", "b"};
    used = 0;
    // The table takes 2 * 4 bytes and the two texts 2 bytes each, 12 in all. The table alone would
    // fit, so the texts have to be counted too.
    EXPECT_EQ(spch_copy_array_of_strings(nullptr, message.get(), 2, texts, used), 0);
    EXPECT_EQ(spch_copy_int_array(message.get(), -1, values, used), 0);
    EXPECT_EQ(spch_copy_mem(message.get(), 9, "123456789", used), 0);
    // Eight raw bytes fill the area exactly, as no NUL is added. The reference 116 also shows that
    // the refusals just above did not move used.
    EXPECT_EQ(spch_copy_mem(message.get(), 8, "12345678", used), 116);
    EXPECT_EQ(used, 8);
    // Neither the refused nor the accepted writes may touch anything in front of the data area.
    for (int i = 0; i < 116; ++i)
        ASSERT_EQ(bytes(message.get())[i], 0);
}

// A signed 16-bit count would turn 40000 into -25536. The last value is read back from 116 + 39998
// to show that the copy reached the end of the array.
TEST(DataAreaWriterTest, ShortArraysBeyondSixteenBitByteCounts)
{
    // 20000 values are 40000 bytes: the byte count must not wrap.
    std::vector<int16_t> values(20000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int16_t>(i);
    MessagePtr message = make(40000);
    int used = 0;
    EXPECT_EQ(spch_copy_short_array(message.get(), 20000, values.data(), used), 116);
    EXPECT_EQ(used, 40000);
    int16_t last;
    std::memcpy(&last, bytes(message.get()) + 116 + 2 * 19999, 2);
    EXPECT_EQ(last, 19999);
}

// A message with one item of every kind, built as the engine's builders do.
struct Sample {
    MessagePtr message;
    // Bytes of the data area taken so far; the writers share it, so each item starts where the one
    // before ended, after any alignment.
    int used = 0;
};

// Each writer returns a reference, which is stored as a 4-byte body field at offsets 40 to 72. The
// reader and decoder tests look for the items at these same offsets, so a change here has to be
// carried into both.
Sample build_sample()
{
    Sample s;
    s.message = make(1024);
    _SPCH_CONN_INFO info = connection();
    _SPCH_MSG* m = s.message.get();
    spch_set_body_int32(m, 40, spch_copy_string(&info, m, "hello", s.used));
    const char* names[] = {"one", "", "three"};
    spch_set_body_int32(m, 44, spch_copy_array_of_names(m, 3, names, s.used));
    const int32_t ints[] = {1, -2, 300000};
    spch_set_body_int32(m, 48, spch_copy_int_array(m, 3, ints, s.used));
    const int16_t shorts[] = {-1, 2};
    spch_set_body_int32(m, 52, spch_copy_short_array(m, 2, shorts, s.used));
    _SM_WORD words[2] = {};
    // The sizes are passed as 0 here and as 7 for the one-letter text in the next record. The
    // array writer works them out again, giving 3 and 6 here, and 1 and 2 for the next.
    words[0] = _SM_WORD{1, 2, 3, 0, "w\xe9", 0, 0, "vocab"};
    words[1] = _SM_WORD{4, 5, -6, 0, nullptr, 0, 7, "t"};
    spch_set_body_int32(m, 56, spch_copy_word_array(&info, m, 2, words, s.used));
    _SM_VOCWORD vocwords[1] = {{0x8001, 9, "spell"}};
    spch_set_body_int32(m, 60, spch_copy_vocword_array(&info, m, 1, vocwords, s.used));
    _SM_EVENT_WORD events[1] = {};
    // The text "ignored" is given as the annotation, but the reader returns null for that field
    // and the decoder shows 0.
    events[0] = _SM_EVENT_WORD{10, 11, 12, 0, 100, 200, "v", "s", "ignored", "sl"};
    spch_set_body_int32(m, 64, spch_copy_event_word_array(&info, m, 1, events, s.used));
    const int32_t annotations[] = {3, 8};
    spch_set_body_int32(m, 68, spch_copy_annot_array(m, 2, annotations, s.used));
    spch_set_body_int32(m, 72, spch_copy_mem(m, 3, "\x01\x02\xff", s.used));
    // The header comes last because its length depends on the final value of used.
    build_spch_msg_hdr(m, &info, 106, SPCH_MSG_DATA_START + s.used, 0);
    return s;
}

// The readers return 0 on success and hand back pointers into the message or records filled from
// it, so s has to outlive everything checked here.
TEST(DataAreaReaderTest, EveryItemResolvesAgainstTheMessage)
{
    Sample s = build_sample();
    const _SPCH_MSG* m = s.message.get();
    const char* text = nullptr;
    ASSERT_EQ(spch_convert_string(m, spch_body_int32(m, 40), &text), 0);
    EXPECT_STREQ(text, "hello");

    const char* names[3];
    ASSERT_EQ(spch_convert_string_array(m, 3, spch_body_int32(m, 44), names), 0);
    EXPECT_STREQ(names[0], "one");
    EXPECT_STREQ(names[1], "");
    EXPECT_STREQ(names[2], "three");

    const void* item = nullptr;
    // The caller states how many bytes it is going to read, here three 4-byte values, so the whole
    // range can be checked against the message and not just its start.
    ASSERT_EQ(spch_convert_pointer(m, spch_body_int32(m, 48), 12, &item), 0);
    int32_t ints[3];
    std::memcpy(ints, item, 12);
    EXPECT_EQ(ints[2], 300000);

    _SM_WORD words[2];
    ASSERT_EQ(spch_convert_word_array(m, 2, spch_body_int32(m, 56), words), 0);
    EXPECT_STREQ(words[0].spelling, "w\xe9");
    EXPECT_STREQ(words[0].text, "vocab");
    EXPECT_EQ(words[0].spelling_size, 3);
    EXPECT_EQ(words[1].score, -6);
    // The spelling was null when written. It comes back as an empty string of size 1, so absent
    // and empty can no longer be told apart.
    EXPECT_STREQ(words[1].spelling, "");
    EXPECT_EQ(words[1].spelling_size, 1);

    _SM_VOCWORD vocwords[1];
    ASSERT_EQ(spch_convert_vocword_array(m, 1, spch_body_int32(m, 60), vocwords), 0);
    EXPECT_EQ(vocwords[0].flags, 0x8001);
    EXPECT_EQ(vocwords[0].attribute, 9);
    EXPECT_STREQ(vocwords[0].spelling, "spell");

    _SM_EVENT_WORD events[1];
    ASSERT_EQ(spch_convert_event_word_array(m, 1, spch_body_int32(m, 64), events), 0);
    EXPECT_EQ(events[0].start_time, 100u);
    EXPECT_EQ(events[0].end_time, 200u);
    EXPECT_STREQ(events[0].vocab, "v");
    EXPECT_STREQ(events[0].spelling, "s");
    EXPECT_STREQ(events[0].soundslike, "sl");
    EXPECT_EQ(events[0].annotation, nullptr);

    // Resolving again gives the same addresses; the message is unchanged.
    std::string before(reinterpret_cast<const char*>(m), static_cast<size_t>(m->length));
    _SM_WORD again[2];
    ASSERT_EQ(spch_convert_word_array(m, 2, spch_body_int32(m, 56), again), 0);
    // These compare addresses, not characters: a reader that stored resolved pointers back into
    // the message would give a different result the second time.
    EXPECT_EQ(again[0].spelling, words[0].spelling);
    EXPECT_EQ(again[1].text, words[1].text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m), static_cast<size_t>(m->length)),
              before);
}

// The length is 116 + 16 = 132, so valid text references run from 116 to 131, and a text must also
// end with a NUL before 132. Reference 0 stands for no text: it succeeds and gives null.
TEST(DataAreaReaderTest, ReferencesOutsideTheMessageAreRefused)
{
    MessagePtr message = make(16);
    _SPCH_MSG* m = message.get();
    build_spch_msg_hdr(m, nullptr, 1, 132, 0);
    // Exactly 16 bytes are copied, which leaves out the literal's own NUL. "abc" ends at 119, so a
    // reference to 119 is an empty text, while the text from 120 runs to the end unterminated and
    // is refused.
    std::memcpy(bytes(m) + 116, "abc\0defghijklmno", 16);  // the last text has no NUL
    // A non-null start value makes the first case prove that the reader really sets the pointer to
    // null.
    const char* text = reinterpret_cast<const char*>(1);
    struct Case {
        int32_t ref;
        int rc;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, nullptr},    {116, 0, "abc"},    {119, 0, ""},
        {120, -1, nullptr}, {115, -1, nullptr}, {40, -1, nullptr},
        {132, -1, nullptr}, {-5, -1, nullptr},  {0x7fffffff, -1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spch_convert_string(m, c.ref, &text), c.rc) << c.ref;
        if (c.expected)
            EXPECT_STREQ(text, c.expected) << c.ref;
        else
            EXPECT_EQ(text, nullptr) << c.ref;
    }

    const void* item = nullptr;
    // Offset 128 plus 4 ends exactly at 132 and is accepted; one byte more is refused and the
    // pointer is reset to null.
    EXPECT_EQ(spch_convert_pointer(m, 128, 4, &item), 0);
    EXPECT_EQ(spch_convert_pointer(m, 128, 5, &item), -1);
    EXPECT_EQ(item, nullptr);

    // Counts: negative, too many for the rest of the message, overflowing.
    const char* texts[4];
    EXPECT_EQ(spch_convert_string_array(m, -1, 116, texts), -1);
    EXPECT_EQ(spch_check_array(m, 5, 116, 4), -1);
    EXPECT_EQ(spch_check_array(m, 4, 116, 4), 0);
    // In 32 bits, 0x40000001 * 4 wraps around to 4, which would seem to fit. The check has to work
    // without that overflow.
    EXPECT_EQ(spch_check_array(m, 0x40000001, 116, 4), -1);
    // With no elements there is nothing to point at, so a zero reference is accepted.
    EXPECT_EQ(spch_check_array(m, 0, 0, 4), 0);
    _SM_WORD word;
    EXPECT_EQ(spch_convert_word(m, 39, &word), -1);
    // A word record takes 24 bytes on the wire, so one at 112 would end at 136, beyond 132.
    EXPECT_EQ(spch_convert_word(m, 112, &word), -1);  // runs past the length

    // A table whose entries point outside the message.
    int32_t table[2] = {116, 4000};
    std::memcpy(bytes(m) + 120, table, 8);
    // The first entry is valid on its own, yet one bad entry fails the whole call and the output
    // does not keep the good one.
    EXPECT_EQ(spch_convert_string_array(m, 2, 120, texts), -1);
    EXPECT_EQ(texts[0], nullptr);

    // A length field that is below the body or beyond the block.
    for (int32_t length : {0, 115, 133, 1 << 30}) {
        // The block holds 132 bytes, so 115 and 133 are each one step outside the accepted range.
        // With such a length even reference 116, which resolved before, is refused.
        m->length = length;
        EXPECT_EQ(spch_convert_string(m, 116, &text), -1) << length;
        EXPECT_EQ(spch_msg_valid_length(m), 0) << length;
    }
}

// What the accessors keep beside a message (converted records, expanded
// texts) outgrows the room first set aside for it: every item keeps its own
// bytes, an item larger than a fresh chunk included, and is found again by
// its key until the message goes.
TEST(SideStoreTest, ItemsBeyondTheFirstChunkKeepTheirBytes)
{
    MessagePtr message(make_spch_msg_with_data_area(0));
    struct Item {
        int32_t key;
        size_t bytes;
        unsigned char* data;
    };
    // Keeps each address as it was handed out, so the second loop can check the items after the
    // store has grown to its full size.
    std::vector<Item> items;
    for (int32_t key = 1; key <= 64; ++key) {
        // 200 bytes each, with one item of 10000 bytes among them.
        size_t bytes = key == 40 ? 10000 : 200;
        auto* data = static_cast<unsigned char*>(spch_msg_side_add(message.get(), key, 1, bytes));
        ASSERT_NE(data, nullptr) << key;
        // Keys 1 to 64 each fit in a byte, so every item gets its own fill value and an overlap
        // between two items would show up as a foreign byte.
        std::memset(data, key, bytes);
        items.push_back(Item{key, bytes, data});
    }
    for (const Item& item : items) {
        // The same address has to come back: growing the store must not move items whose pointers
        // are already in use.
        EXPECT_EQ(spch_msg_side_find(message.get(), item.key, 1), item.data) << item.key;
        std::string expected(item.bytes, static_cast<char>(item.key));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.data), item.bytes), expected)
            << item.key;
    }
    EXPECT_EQ(spch_msg_side_find(message.get(), 65, 1), nullptr);
}

TEST(ReferenceCountTest, LastReleaseFreesTheMessage)
{
    // Held as a plain pointer because the last release frees the message; an owning pointer would
    // free it a second time.
    _SPCH_MSG* message = make_spch_msg_with_data_area(0);
    EXPECT_EQ(SmIncrementRefCount(message), message);
    SmIncrementRefCount(message);
    SmDecrementRefCount(message);
    // Two increments and one decrement leave 1, so the message is still alive and may be read
    // here. After the next decrement it may not be touched.
    EXPECT_EQ(message->refcount, 1);
    SmDecrementRefCount(message);  // released; the sanitizer build sees any leak
    // Both functions accept null, and the increment passes it through as its result.
    EXPECT_EQ(SmIncrementRefCount(nullptr), nullptr);
    SmDecrementRefCount(nullptr);

    MessagePtr kept = make(0);
    // A new message has count 0, so this release takes it to -1. Only a count that arrives at
    // exactly 0 frees the message, which is why kept still owns it and can be read afterwards.
    SmDecrementRefCount(kept.get());
    EXPECT_EQ(kept->refcount, -1);
}

// The bytes of a built message, read by an independent decoder.
std::string run_decoder(const std::string& file, const std::string& items)
{
    // The script receives the file name first and then one argument for each space-separated item.
    std::vector<std::string> args{file};
    std::istringstream words(items);
    for (std::string word; words >> word;)
        args.push_back(word);
    std::string out;
    // Only a negative result counts as not having run. Whatever the script prints about a message
    // it refuses is still returned, and the last test relies on that.
    if (kado_test::run_python("tools/spch_msg_decode.py", args, out, true) < 0)
        return "the decoder could not be run";
    return out;
}

TEST(MessageBytesTest, IndependentDecoderReadsTheBuiltMessage)
{
    Sample s = build_sample();
    kado_test::TempDir dir;
    std::string file = dir.file("message.bin");
    // Writes only the bytes covered by the length field, not the whole 1024-byte data area, so the
    // decoder sees the message as its header describes it.
    kado_test::write_file(file, std::string(reinterpret_cast<const char*>(s.message.get()),
                                            static_cast<size_t>(s.message->length)));
    // Each item names a kind, the body offset that holds its reference and, for arrays, the number
    // of elements. The decoder is told these counts because they are passed separately from the
    // references.
    std::string out = run_decoder(
        file,
        "string:40 strings:44:3 ints:48:3 shorts:52:2 words:56:2 vocwords:60:1 eventwords:64:1 "
        "annots:68:2 bytes:72:3");
    // Some values differ in form from build_sample: appid 4660 is 0x1234, flags 32769 is 0x8001,
    // and the byte 0xE9 is printed as an escape. Each annotation is stored as a pair whose first
    // value is 2, so 3 and 8 appear as "2 3" and "2 8".
    std::string expected = std::string("magic=Lx80\n") +
                           "length=" + std::to_string(s.message->length) + "\n" +
                           "type=106\nlanguage=\nappid=4660\nhandle=77\nrefcount=0\nrc=0\n"
                           "synch=0\nlink=0\n"
                           "string:40=hello\n"
                           "strings:44[0]=one\nstrings:44[1]=\nstrings:44[2]=three\n"
                           "ints:48=1 -2 300000\n"
                           "shorts:52=-1 2\n"
                           "words:56[0].tag=1\nwords:56[0].value=2\nwords:56[0].score=3\n"
                           "words:56[0].spelling_size=3\nwords:56[0].spelling=w\\xE9\n"
                           "words:56[0].text_size=6\nwords:56[0].text=vocab\n"
                           "words:56[1].tag=4\nwords:56[1].value=5\nwords:56[1].score=-6\n"
                           "words:56[1].spelling_size=1\nwords:56[1].spelling=\n"
                           "words:56[1].text_size=2\nwords:56[1].text=t\n"
                           "vocwords:60[0].flags=32769\nvocwords:60[0].attribute=9\n"
                           "vocwords:60[0].zero=0\nvocwords:60[0].spelling=spell\n"
                           "eventwords:64[0].tag=10\neventwords:64[0].value=11\n"
                           "eventwords:64[0].score=12\neventwords:64[0].start=100\n"
                           "eventwords:64[0].end=200\neventwords:64[0].vocab=v\n"
                           "eventwords:64[0].spelling=s\neventwords:64[0].annotation=0\n"
                           "eventwords:64[0].soundslike=sl\n"
                           "annots:68[0]=2 3\nannots:68[1]=2 8\n"
                           "bytes:72=0102FF\n";
    EXPECT_EQ(out, expected);
}

// Repeats the layout of text at 116, padding at 119 and array at 120, this time seen through the
// decoder, and adds a reply header. With no connection, appid and handle are 0.
TEST(MessageBytesTest, DecoderAgreesOnTheLayoutOfTextThenArray)
{
    MessagePtr message = make(12);
    int used = 0;
    spch_set_body_int32(message.get(), 40, spch_copy_string(nullptr, message.get(), "ab", used));
    const int32_t values[] = {3, 4};
    spch_set_body_int32(message.get(), 44, spch_copy_int_array(message.get(), 2, values, used));
    char lang[] = "En_US";
    SessionLog session;
    session.language = lang;
    SessionLog* saved = sessionState;
    sessionState = &session;
    build_spch_msg_hdr_with_rc(message.get(), nullptr, -4, 54, 116 + used, 1);
    // The session is a local object, so the shared pointer is put back as soon as the header has
    // taken the language from it.
    sessionState = saved;
    kado_test::TempDir dir;
    std::string file = dir.file("m.bin");
    // 128 is the message length, 116 + 12 bytes used, and also the full capacity of this block.
    kado_test::write_file(file, std::string(reinterpret_cast<const char*>(message.get()), 128));
    EXPECT_EQ(run_decoder(file, "string:40 ints:44:2"),
              "magic=Lx80\nlength=128\ntype=54\nlanguage=En_US\nappid=0\nhandle=0\nrefcount=0\n"
              "rc=-4\nsynch=1\nlink=0\nstring:40=ab\nints:44=3 4\n");
    // The decoder refuses what the readers refuse.
    spch_set_body_int32(message.get(), 40, 128);
    kado_test::write_file(file, std::string(reinterpret_cast<const char*>(message.get()), 128));
    EXPECT_EQ(run_decoder(file, "string:40").substr(0, 6), "error=");
}

}  // namespace
