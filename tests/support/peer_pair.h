// A socket pair whose one end plays a peer in the fuzz targets of the
// transport: the peer's bytes are written whole at once, into buffers large
// enough for every input.
#ifndef KADO_TESTS_PEER_PAIR_H
#define KADO_TESTS_PEER_PAIR_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace kado_test {

// A stream socket pair: pair[0] writes, pair[1] reads, with 256 KiB of
// room between them.  False when it cannot be made.
inline bool OpenPeerPair(int pair[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int buffer = 1 << 18;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    return true;
}

// Writes every byte; traps when the room between the ends does not hold
// them.
inline void SendWhole(int socket, const uint8_t* data, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(socket, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) __builtin_trap();
        sent += static_cast<size_t>(n);
    }
}

}  // namespace kado_test

#endif
