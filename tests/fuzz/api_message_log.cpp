// Arbitrary bytes as a received message through the API message log at
// level 3, and as a stored result through the replay of stored results.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "corvane.h"
#include "logfile.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchqlog.h"

namespace {

// A client slot logged at level 3 whose sent messages arrive at `peer`;
// the engine log at API level 3 writes into the null device.
struct Line {
    Line()
    {
        FILE* sink = std::fopen("/dev/null", "w");
        Corvane::Logger.Open("fuzz.log", sink);
        Corvane::Logger.level |= Logfile::StaticLogTypes[LOG_API].mask;
        slot = spch_init_connect("fuzz");
        int ends[2];
        if (slot < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) __builtin_trap();
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        peer = ends[1];
        _SPCH_CONN_INFO* record = get_tconn_ptr(slot);
        record->read_socket = ends[0];
        record->appid = 0x5a5a;
        if (spch_set_api_logging(slot, 0x30, sink) != 0) __builtin_trap();
    }
    std::string received() const
    {
        std::string out;
        char buffer[65536];
        ssize_t n;
        while ((n = read(peer, buffer, sizeof(buffer))) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    int slot = -1;
    int peer = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Line line;
    if (size > (1u << 20)) return 0;

    // A received message: the block holds the bytes (at least 116), the
    // length field is whatever they say.
    size_t block = size < 116 ? 116 : size;
    _SPCH_MSG* message = spch_alloc_msg(static_cast<int>(block));
    if (!message) return 0;
    std::memcpy(message, data, size);
    _SPCH_MSG* out = nullptr;
    if (spch_recv_api_msg(line.slot, &out, message) != 0 || out != message) __builtin_trap();
    spch_free_msg(message);

    // A stored result: copied when its length lies in [116, size].
    int32_t length = 0;
    if (size >= 8) std::memcpy(&length, data + 4, 4);
    int result = spch_recognized_dummy(line.slot, data, static_cast<long long>(size));
    std::string sent = line.received();
    bool valid = size >= 116 && length >= 116 && static_cast<size_t>(length) <= size;
    if (!valid) {
        if (result != SM_RC_EINVAL || !sent.empty()) __builtin_trap();
        return 0;
    }
    if (result != 0 || sent.size() != static_cast<size_t>(length)) __builtin_trap();
    int32_t appid;
    std::memcpy(&appid, sent.data() + 20, 4);
    if (appid != 0x5a5a) __builtin_trap();
    if (std::memcmp(sent.data(), data, 20) != 0 ||
        std::memcmp(sent.data() + 24, data + 24, static_cast<size_t>(length) - 24) != 0)
        __builtin_trap();
    return 0;
}
