// Arbitrary bytes through the message reader of the socket layer and the
// data-area readers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "smmsg.h"
#include "spchsock.h"

namespace {

// The bytes a reference may resolve into: [message, message + limit).
const char* gBegin = nullptr;
const char* gEnd = nullptr;

void check_inside(const void* pointer, size_t bytes)
{
    const char* p = static_cast<const char*>(pointer);
    if (!p) return;
    if (p < gBegin || p > gEnd || bytes > static_cast<size_t>(gEnd - p)) __builtin_trap();
}

void check_text(const char* text)
{
    if (!text) return;
    check_inside(text, 1);
    check_inside(text, std::strlen(text) + 1);
}

// Resolves every body word as each kind of reference, with the next word as
// its count.
void read_all(const _SPCH_MSG* message, size_t limit)
{
    gBegin = reinterpret_cast<const char*>(message);
    gEnd = gBegin + limit;
    for (int offset = SPCH_MSG_HEADER_SIZE; offset + 4 <= SPCH_MSG_DATA_START; offset += 4) {
        int32_t ref = spch_body_int32(message, offset);
        int32_t count =
            offset + 8 <= SPCH_MSG_DATA_START ? spch_body_int32(message, offset + 4) : 1;
        if (count < 0 || count > 64) count &= 63;
        const char* text = nullptr;
        if (spch_convert_string(message, ref, &text) == 0) check_text(text);
        const void* item = nullptr;
        if (spch_convert_pointer(message, ref, 16, &item) == 0) check_inside(item, 16);

        std::vector<const char*> texts(static_cast<size_t>(count) + 1);
        if (spch_convert_string_array(message, count, ref, texts.data()) == 0)
            for (int i = 0; i < count; ++i)
                check_text(texts[i]);
        std::vector<_SM_WORD> words(static_cast<size_t>(count) + 1);
        if (spch_convert_word_array(message, count, ref, words.data()) == 0)
            for (int i = 0; i < count; ++i)
                check_text(words[i].spelling);
        std::vector<_SM_VOCWORD> vocwords(static_cast<size_t>(count) + 1);
        spch_convert_vocword_array(message, count, ref, vocwords.data());
        std::vector<_SM_EVENT_WORD> events(static_cast<size_t>(count) + 1);
        if (spch_convert_event_word_array(message, count, ref, events.data()) == 0)
            for (int i = 0; i < count; ++i)
                check_text(events[i].soundslike);
        _SM_WORD word;
        if (spch_convert_word(message, ref, &word) == 0) check_text(word.text);
    }
    _SM_WORD inline_word;
    spch_convert_word(message, SPCH_MSG_HEADER_SIZE, &inline_word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;

    // The bytes as they stand in a block, whatever their length field says.
    size_t block_size = size < 116 ? 116 : size;
    _SPCH_MSG* block = spch_alloc_msg(static_cast<int>(block_size));
    if (block) {
        if (size) std::memcpy(block, data, size);
        // A reference must resolve inside what the length field says, and
        // never past the block whatever that says.
        size_t limit = block->length >= 116 && static_cast<size_t>(block->length) < block_size
                           ? static_cast<size_t>(block->length)
                           : block_size;
        read_all(block, limit);
        spch_free_msg(block);
    }

    // The bytes as a stream from a peer that then closes its end.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    int buffer = 1 << 18;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[0], SHUT_WR);
    for (int i = 0; i < 64; ++i) {
        _SPCH_MSG* message = nullptr;
        if (spch_socket_read(pair[1], &message, 0) != 0) break;
        read_all(message, static_cast<size_t>(message->length));
        spch_free_msg(message);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
