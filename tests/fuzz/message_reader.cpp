// Arbitrary byte streams, cut at arbitrary points, through the engine
// side's incremental message reader, against the whole-message read of the
// same stream written at once: the same messages, byte for byte, and the
// same failure at the end; the reader's room never beyond what the bytes
// that came call for.
//
// Input: four bytes of piece lengths (each plus 1, used in turn), then the
// stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peer_pair.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

struct Outcome {
    std::vector<std::string> messages;
    int rc = 0;
};

std::string bytes_of(const _SPCH_MSG* message)
{
    return std::string(reinterpret_cast<const char*>(message),
                       static_cast<size_t>(message->length));
}

bool open_pair(int pair[2])
{
    if (!kado_test::OpenPeerPair(pair)) return false;
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    return true;
}

// The stream written at once and read by spch_socket_read.
Outcome whole(const uint8_t* data, size_t size)
{
    Outcome out;
    int pair[2];
    if (!open_pair(pair)) __builtin_trap();
    kado_test::SendWhole(pair[0], data, size);
    shutdown(pair[0], SHUT_WR);
    for (;;) {
        _SPCH_MSG* message = nullptr;
        out.rc = spch_socket_read(pair[1], &message, 0);
        if (out.rc != 0) break;
        out.messages.push_back(bytes_of(message));
        spch_free_msg(message);
    }
    close(pair[0]);
    close(pair[1]);
    return out;
}

// Reads what is there; true when the reader failed (out.rc set).
bool drain(SpchMessageReader& reader, int socket, Outcome& out)
{
    for (;;) {
        _SPCH_MSG* message = nullptr;
        int rc = reader.Read(socket, &message);
        // Room grows with what came: at most as much again as is held, at
        // least 64 KiB, never past the largest message.
        if (reader.Capacity() > 64 * 1024 + 2 * reader.Held() ||
            reader.Capacity() > static_cast<size_t>(SPCH_MSG_MAX_LENGTH))
            __builtin_trap();
        if (rc == 0) {
            out.messages.push_back(bytes_of(message));
            spch_free_msg(message);
            continue;
        }
        if (message) __builtin_trap();
        if (rc == SM_RC_ENOMSG) return false;
        if (reader.Started()) __builtin_trap();  // a failure leaves nothing held
        out.rc = rc;
        return true;
    }
}

// The stream written in pieces, each read as it comes.
Outcome in_pieces(const uint8_t* cuts, const uint8_t* data, size_t size)
{
    Outcome out;
    int pair[2];
    if (!open_pair(pair)) __builtin_trap();
    SpchMessageReader reader;
    size_t at = 0;
    bool failed = false;
    for (int piece = 0; at < size && !failed; ++piece) {
        size_t length = static_cast<size_t>(cuts[piece % 4]) + 1;
        if (length > size - at) length = size - at;
        kado_test::SendWhole(pair[0], data + at, length);
        at += length;
        failed = drain(reader, pair[1], out);
    }
    if (!failed) {
        shutdown(pair[0], SHUT_WR);
        if (!drain(reader, pair[1], out)) __builtin_trap();  // the end is seen at once
    }
    close(pair[0]);
    close(pair[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 65536) return 0;
    const uint8_t* stream = data + 4;
    size_t length = size - 4;
    Outcome expected = whole(stream, length);
    Outcome got = in_pieces(data, stream, length);
    if (got.messages != expected.messages) __builtin_trap();
    // Reading stops at a failure only: a refused stream, or its end.
    if (got.rc != expected.rc || got.rc >= 0 || got.rc == SM_RC_ENOMSG) __builtin_trap();
    return 0;
}
