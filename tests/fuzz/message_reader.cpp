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

#include "message_stream.h"
#include "smmsg.h"
#include "spchsock.h"

namespace {

using kado_fuzz::MessageBytes;
using kado_fuzz::ReadWhole;
using kado_fuzz::StreamOutcome;

// Reads what is there; true when the reader failed (out.rc set).
bool drain(SpchMessageReader& reader, int socket, StreamOutcome& out)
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
            out.messages.push_back(MessageBytes(message));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 65536) return 0;
    const uint8_t* stream = data + 4;
    size_t length = size - 4;
    StreamOutcome expected = ReadWhole(stream, length);
    SpchMessageReader reader;
    StreamOutcome got = kado_fuzz::ReadInPieces(
        data, stream, length,
        [&reader](int socket, StreamOutcome& out) { return drain(reader, socket, out); });
    if (got.messages != expected.messages) __builtin_trap();
    // Reading stops at a failure only: a refused stream, or its end.
    if (got.rc != expected.rc || got.rc >= 0 || got.rc == SM_RC_ENOMSG) __builtin_trap();
    return 0;
}
