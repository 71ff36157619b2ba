// A connection to a local server from an address of the loopback network
// other than 127.0.0.1, as a peer on another host of the network comes.
#ifndef KADO_TESTS_SOURCED_CONNECTION_H
#define KADO_TESTS_SOURCED_CONNECTION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kado_test {

// A blocking TCP connection to `port` on 127.0.0.1 from the local address
// `source` ("127.0.0.2", ...); -1 when it cannot be made.
inline int ConnectFrom(int port, const char* source)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    struct sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kado_test

#endif
