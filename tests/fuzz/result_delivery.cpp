// Arbitrary results (type, phrase and word counts, boundaries, scores, word
// records with any texts and times, vocabulary names, parse strings) through
// WSI_Direct::Recognize_Event_Reply for a client in result mode 0 or 1.
// Every array is allocated with exactly the entries the input gives it, so
// the sanitizer build sees a read outside the arrays handed over; every
// message the client receives passes the checks of
// tools/spch_msg_decode.py (references inside the message, tables aligned
// and whole, texts ended before the message's end); a refused result sends
// nothing.
//
// Input: byte 0 the type (low 3 bits: 1, 2, 4, 0x10000, 0, 8, -1, 3) and
// the result mode (bit 3), byte 1 the phrase count (minus 1), byte 2 the
// word count (minus 1); bytes 3 to 7 the entries of the words, boundaries,
// scores, vocabulary names and parse strings (255: none); then the
// boundaries (one signed byte each), the scores (two bytes each), the
// vocabulary names and the words (tag byte, score byte, start and end time
// two bytes each, spelling, vocabulary and sounds-like), each text a length
// byte (255: none; else taken modulo 64) and its bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "session.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "wsi.h"
#include "wsi_direct.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const int kAppId = 0x4711;
const char kRequestId[] = "5~4711~0";

struct Scratch {
    int ends[2] = {-1, -1};
    int slot = -1;
    Session session;
};

Scratch& scratch()
{
    static Scratch* made = [] {
        Scratch* s = new Scratch();
        LoggerP->level = 0;
        s->slot = spch_init_connect("result fuzz");
        socketpair(AF_UNIX, SOCK_STREAM, 0, s->ends);
        fcntl(s->ends[1], F_SETFL, O_NONBLOCK);
        get_tconn_ptr(s->slot)->read_socket = s->ends[0];
        s->session.session_dir_number = 5;
        s->session.msec_per_frame = 10.0;
        sessionState = &s->session;
        WSI_Client& client = wsi_clients.client[0];
        client.in_use = 1;
        client.appid = kAppId;
        client.slot = s->slot;
        client.mode = 1;
        client.session_number = 5;
        wsi_current.current_slot = s->slot;
        wsi_current.current_appid = kAppId;
        return s;
    }();
    return *made;
}

// The input, read front to back; zeros once it is used up.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A text of the input kept in `store`, or null.
    const char* text(std::vector<std::unique_ptr<std::string>>& store)
    {
        int length = byte();
        if (length == 255) return nullptr;
        length %= 64;
        std::string* made = new std::string();
        for (int i = 0; i < length && at_ < size_; ++i)
            made->push_back(static_cast<char>(data_[at_++]));
        store.emplace_back(made);
        return made->c_str();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The decoder's checks over one received message.
class Received {
public:
    explicit Received(const std::string& bytes) : bytes_(bytes) {}
    int32_t i32(int at) const
    {
        int32_t value = 0;
        std::memcpy(&value, bytes_.data() + at, 4);
        return value;
    }
    int16_t i16(int at) const
    {
        int16_t value = 0;
        std::memcpy(&value, bytes_.data() + at, 2);
        return value;
    }
    int32_t ref(int at) const
    {
        int32_t value = i32(at);
        check(value >= SPCH_MSG_DATA_START && value < length());
        return value;
    }
    void string(int32_t at) const
    {
        check(at >= SPCH_MSG_DATA_START && at < length());
        check(std::memchr(bytes_.data() + at, '\0', static_cast<size_t>(length() - at)) != nullptr);
    }
    int32_t table(int field, int count, int size) const
    {
        check(count >= 0);
        int32_t at = ref(field);
        check(at % 4 == 0);
        check(static_cast<long long>(at) + static_cast<long long>(count) * size <= length());
        return at;
    }
    void strings(int field, int count) const
    {
        int32_t at = table(field, count, 4);
        for (int i = 0; i < count; ++i)
            string(i32(at + 4 * i));
    }
    void words(int field, int count) const
    {
        int32_t at = table(field, count, static_cast<int>(sizeof(SM_WIRE_WORD)));
        for (int i = 0; i < count; ++i)
            word(at + 24 * i);
    }
    void word(int at) const
    {
        string(i32(at + offsetof(SM_WIRE_WORD, spelling)));
        string(i32(at + offsetof(SM_WIRE_WORD, text)));
    }
    void eventWords(int field, int count) const
    {
        int32_t at = table(field, count, static_cast<int>(sizeof(SM_WIRE_EVENT_WORD)));
        for (int i = 0; i < count; ++i) {
            int32_t word = at + 36 * i;
            string(i32(word + offsetof(SM_WIRE_EVENT_WORD, vocab)));
            string(i32(word + offsetof(SM_WIRE_EVENT_WORD, spelling)));
            string(i32(word + offsetof(SM_WIRE_EVENT_WORD, soundslike)));
        }
    }
    int length() const { return static_cast<int>(bytes_.size()); }

private:
    const std::string& bytes_;
};

void checkMessage(const std::string& bytes, int phrases, int words, bool event)
{
    Received m(bytes);
    int type = m.i32(offsetof(_SPCH_MSG, type));
    if (event) {
        using L = SmRecognizedEvent;
        check(type == L::TYPE);
        check(m.i32(L::PHRASE_COUNT) == phrases && m.i32(L::WORD_COUNT) == words);
        m.table(L::SCORES, phrases, 4);
        m.strings(L::VOCABS, phrases);
        m.table(L::INDICES, phrases + 1, 4);
        m.eventWords(L::WORDS, words);
        return;
    }
    if (type == SM_RECOGNIZED_PHRASE) {
        using L = SmRecognizedPhrase;
        int n = m.i16(L::WORD_COUNT);
        int k = m.i32(L::ALTERNATIVE_COUNT);
        int alternates = m.i32(L::ALT_WORD_COUNT);
        check(k == phrases - 1 && n + alternates == words);
        m.words(L::WORDS, n);
        m.string(m.ref(L::VOCAB));
        m.table(L::END_TIMES, n, 4);
        m.table(L::START_TIMES, n, 4);
        m.strings(L::PRONUNCIATIONS, n);
        m.table(L::ANNOTATIONS, n, 8);
        m.table(L::ALTERNATIVE_SCORES, k, 2);
        m.table(L::ALTERNATIVE_INDICES, k > 0 ? k + 1 : 0, 4);
        m.words(L::ALT_WORDS, alternates);
        m.strings(L::ALTERNATIVE_VOCABS, k);
        m.table(L::ALT_END_TIMES, alternates, 4);
        m.table(L::ALT_START_TIMES, alternates, 4);
    } else if (type == SM_RECOGNIZED_WORD) {
        using L = SmRecognizedWord;
        int alternates = m.i16(L::ALTERNATE_COUNT);
        check(alternates == words - 1);
        m.word(L::WORD);
        m.words(L::ALTERNATES, alternates);
        m.string(m.ref(L::PRONUNCIATION));
    } else {
        using L = SmRecognizedText;
        check(type == L::TYPE);
        int n = m.i16(L::FIRM_COUNT);
        check(n >= 1 && n <= words);
        m.words(L::FIRM_WORDS, n);
        m.table(L::END_TIMES, n, 4);
        m.table(L::START_TIMES, n, 4);
        m.strings(L::PRONUNCIATIONS, n);
    }
}

std::string drain(int fd)
{
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Scratch& s = scratch();
    Input in(data, size);
    static const int kTypes[] = {1, 2, 4, 0x10000, 0, 8, -1, 3};
    int first = in.byte();
    int type = kTypes[first & 7];
    int mode = (first >> 3) & 1;
    int phrases = in.byte() - 1;
    int words = in.byte() - 1;
    int entries[5];
    for (int& e : entries)
        e = in.byte();
    auto count = [](int e) { return e == 255 ? 0 : e; };

    std::vector<std::unique_ptr<std::string>> texts;
    std::unique_ptr<int32_t[]> boundaries(new int32_t[count(entries[1])]);
    for (int i = 0; i < count(entries[1]); ++i)
        boundaries[i] = static_cast<int8_t>(in.byte());
    std::unique_ptr<int32_t[]> scores(new int32_t[count(entries[2])]);
    for (int i = 0; i < count(entries[2]); ++i)
        scores[i] = static_cast<int16_t>(in.byte() | (in.byte() << 8));
    std::unique_ptr<const char*[]> vocabs(new const char*[count(entries[3])]);
    for (int i = 0; i < count(entries[3]); ++i)
        vocabs[i] = in.text(texts);
    std::unique_ptr<const char*[]> parses(new const char*[count(entries[4])]);
    for (int i = 0; i < count(entries[4]); ++i)
        parses[i] = in.text(texts);
    std::unique_ptr<_SM_EVENT_WORD[]> list(new _SM_EVENT_WORD[count(entries[0])]);
    for (int i = 0; i < count(entries[0]); ++i) {
        _SM_EVENT_WORD& word = list[i];
        word = _SM_EVENT_WORD{};
        word.tag = in.byte();
        word.score = static_cast<int16_t>(static_cast<int8_t>(in.byte()));
        word.start_time = static_cast<uint32_t>(in.byte() | (in.byte() << 8));
        word.end_time = static_cast<uint32_t>(in.byte() | (in.byte() << 8));
        word.spelling = in.text(texts);
        word.vocab = in.text(texts);
        word.soundslike = in.text(texts);
    }

    WSI_Result result;
    result.words = entries[0] == 255 ? nullptr : list.get();
    result.word_entries = count(entries[0]);
    result.boundaries = entries[1] == 255 ? nullptr : boundaries.get();
    result.boundary_entries = count(entries[1]);
    result.scores = entries[2] == 255 ? nullptr : scores.get();
    result.score_entries = count(entries[2]);
    result.vocabs = entries[3] == 255 ? nullptr : vocabs.get();
    result.vocab_entries = count(entries[3]);
    result.parses = entries[4] == 255 ? nullptr : parses.get();
    result.parse_entries = count(entries[4]);

    wsi_clients.client[0].result_mode = mode;
    int rc = WSI_Dir.Recognize_Event_Reply(kRequestId, type, phrases, words, 0, result);
    check(rc == 0 || rc == -1);
    // The routing is put back.
    check(wsi_current.current_slot == s.slot && wsi_current.current_appid == kAppId);
    std::string sent = drain(s.ends[1]);
    if (rc != 0) {
        check(sent.empty());
        return 0;
    }
    check(sent.size() >= SPCH_MSG_DATA_START);
    int32_t length = 0;
    std::memcpy(&length, sent.data() + offsetof(_SPCH_MSG, length), 4);
    check(length == static_cast<int32_t>(sent.size()));
    checkMessage(sent, phrases, words, mode == 1);
    return 0;
}
