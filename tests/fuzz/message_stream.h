// A byte stream of messages through a socket pair, for the fuzz targets of
// the engine side's message reader: the messages it holds as the
// whole-message read (spch_socket_read) gives them when the stream is
// written at once, and the failure that ends them.
#ifndef KADO_TESTS_FUZZ_MESSAGE_STREAM_H
#define KADO_TESTS_FUZZ_MESSAGE_STREAM_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_pair.h"
#include "smmsg.h"
#include "spchsock.h"

namespace kado_fuzz {

// What a read of the stream gave, in order, and the code that ended it.
struct StreamOutcome {
    std::vector<std::string> messages;
    int rc = 0;
};

inline std::string MessageBytes(const _SPCH_MSG* message)
{
    return std::string(reinterpret_cast<const char*>(message),
                       static_cast<size_t>(message->length));
}

// A peer pair (kado_test::OpenPeerPair) whose reading end does not wait.
inline bool OpenReadPair(int pair[2])
{
    if (!kado_test::OpenPeerPair(pair)) return false;
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    return true;
}

// The stream written at once and read by spch_socket_read.
inline StreamOutcome ReadWhole(const uint8_t* data, size_t size)
{
    StreamOutcome out;
    int pair[2];
    if (!OpenReadPair(pair)) __builtin_trap();
    kado_test::SendWhole(pair[0], data, size);
    shutdown(pair[0], SHUT_WR);
    for (;;) {
        _SPCH_MSG* message = nullptr;
        out.rc = spch_socket_read(pair[1], &message, 0);
        if (out.rc != 0) break;
        out.messages.push_back(MessageBytes(message));
        spch_free_msg(message);
    }
    close(pair[0]);
    close(pair[1]);
    return out;
}

// The stream written in pieces (their lengths the four bytes of `cuts`,
// each plus 1, in turn), `drain(socket, out)` reading what came after each
// piece and once more after the end; drain answers true when the reader
// failed, after which nothing more is written.  The end must be seen at
// once.
template <typename Drain>
StreamOutcome ReadInPieces(const uint8_t* cuts, const uint8_t* data, size_t size, Drain drain)
{
    StreamOutcome out;
    int pair[2];
    if (!OpenReadPair(pair)) __builtin_trap();
    size_t at = 0;
    bool failed = false;
    for (int piece = 0; at < size && !failed; ++piece) {
        size_t length = static_cast<size_t>(cuts[piece % 4]) + 1;
        if (length > size - at) length = size - at;
        kado_test::SendWhole(pair[0], data + at, length);
        at += length;
        failed = drain(pair[1], out);
    }
    if (!failed) {
        shutdown(pair[0], SHUT_WR);
        if (!drain(pair[1], out)) __builtin_trap();
    }
    close(pair[0]);
    close(pair[1]);
    return out;
}

}  // namespace kado_fuzz

#endif
