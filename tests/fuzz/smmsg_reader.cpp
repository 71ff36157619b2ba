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

// Resolves every body word as each kind of reference, with the next word as
// its count.
void read_all(const _SPCH_MSG* message)
{
    for (int offset = SPCH_MSG_HEADER_SIZE; offset + 4 <= SPCH_MSG_DATA_START; offset += 4) {
        int32_t ref = spch_body_int32(message, offset);
        int32_t count =
            offset + 8 <= SPCH_MSG_DATA_START ? spch_body_int32(message, offset + 4) : 1;
        if (count < 0 || count > 64) count &= 63;
        const char* text = nullptr;
        if (spch_convert_string(message, ref, &text) == 0 && text) (void)std::strlen(text);
        const void* item = nullptr;
        spch_convert_pointer(message, ref, 16, &item);

        std::vector<const char*> texts(static_cast<size_t>(count) + 1);
        if (spch_convert_string_array(message, count, ref, texts.data()) == 0)
            for (int i = 0; i < count; ++i)
                if (texts[i]) (void)std::strlen(texts[i]);
        std::vector<_SM_WORD> words(static_cast<size_t>(count) + 1);
        if (spch_convert_word_array(message, count, ref, words.data()) == 0)
            for (int i = 0; i < count; ++i)
                if (words[i].spelling) (void)std::strlen(words[i].spelling);
        std::vector<_SM_VOCWORD> vocwords(static_cast<size_t>(count) + 1);
        spch_convert_vocword_array(message, count, ref, vocwords.data());
        std::vector<_SM_EVENT_WORD> events(static_cast<size_t>(count) + 1);
        if (spch_convert_event_word_array(message, count, ref, events.data()) == 0)
            for (int i = 0; i < count; ++i)
                if (events[i].soundslike) (void)std::strlen(events[i].soundslike);
        _SM_WORD word;
        if (spch_convert_word(message, ref, &word) == 0 && word.text) (void)std::strlen(word.text);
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
        read_all(block);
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
        read_all(message);
        spch_free_msg(message);
    }
    close(pair[0]);
    close(pair[1]);
    return 0;
}
