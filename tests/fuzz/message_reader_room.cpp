// Arbitrary byte streams through the engine side's incremental message
// reader under a room limit, against the whole-message read of the same
// stream: each message that needs more room than the reader may have is
// either given room or passed over, as the input decides; a message given
// room comes out byte for byte, a message passed over comes out as its
// first 116 bytes only once all of it has come, and the next message is
// read in step; the reader never takes room past its limit for a message
// that asked for more, and a failure is the same failure.
//
// Input: four bytes of piece lengths (each plus 1, used in turn), a byte of
// the room limit (its value times 1 KiB), a byte of choices (bit i for the
// i-th message that asks for room, in turn: 1 passes it over, 0 gives it
// the room it asked for), then the stream.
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
namespace reader_room {

// What a read of the stream gave, in order: whole messages, or the first
// 116 bytes of a message passed over (marked by a leading "-").
class RoomRead {
public:
    RoomRead(size_t limit, uint8_t choices) : limit_(limit), choices_(choices) { room(limit_); }

    // Reads what is there; true when the reader failed (out.rc set).
    bool drain(int socket, StreamOutcome& out)
    {
        for (;;) {
            size_t before = reader_.Capacity();
            _SPCH_MSG* message = nullptr;
            int rc = reader_.Read(socket, &message);
            // Room past the limit only when it was given.
            if (reader_.Capacity() > before && reader_.Capacity() > given_) __builtin_trap();
            if (rc == 0) {
                out.messages.push_back(MessageBytes(message));
                spch_free_msg(message);
                room(limit_);
                continue;
            }
            if (message) __builtin_trap();
            if (rc == SPCH_READ_WANTS_ROOM) {
                if (reader_.Wanted() <= limit_ || reader_.Refusing()) __builtin_trap();
                if (choices_ & 1) {
                    if (!reader_.Refuse() || reader_.Capacity() != 0) __builtin_trap();
                } else {
                    room(reader_.Wanted());
                }
                choices_ >>= 1;
                continue;
            }
            if (rc == SPCH_READ_REFUSED) {
                out.messages.push_back("-" +
                                       std::string(reader_.RefusedHead(), SPCH_MSG_DATA_START));
                room(limit_);
                continue;
            }
            if (rc == SM_RC_ENOMSG) return false;
            if (reader_.Started()) __builtin_trap();  // a failure leaves nothing held
            out.rc = rc;
            return true;
        }
    }

private:
    void room(size_t bytes)
    {
        given_ = bytes;
        reader_.SetRoomLimit(bytes);
    }

    SpchMessageReader reader_;
    size_t limit_;
    size_t given_ = 0;
    uint8_t choices_;
};

}  // namespace reader_room
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace reader_room;
    if (size < 6 || size > 256 * 1024) return 0;
    size_t limit = static_cast<size_t>(data[4]) * 1024;
    const uint8_t* stream = data + 6;
    size_t length = size - 6;
    StreamOutcome expected = ReadWhole(stream, length);
    RoomRead read(limit, data[5]);
    StreamOutcome got = kado_fuzz::ReadInPieces(
        data, stream, length,
        [&read](int socket, StreamOutcome& out) { return read.drain(socket, out); });
    // The same messages in the same order; one passed over shows its first
    // bytes only.
    if (got.messages.size() != expected.messages.size()) __builtin_trap();
    for (size_t i = 0; i < got.messages.size(); ++i) {
        const std::string& message = got.messages[i];
        if (!message.empty() && message[0] == '-') {
            if (message.compare(1, std::string::npos, expected.messages[i], 0,
                                SPCH_MSG_DATA_START) != 0)
                __builtin_trap();
        } else if (message != expected.messages[i]) {
            __builtin_trap();
        }
    }
    if (got.rc != expected.rc || got.rc >= 0 || got.rc == SM_RC_ENOMSG) __builtin_trap();
    return 0;
}
