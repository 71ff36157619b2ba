// Arbitrary bytes from an engine into an attached connection (a socket
// pair) while the application waits for the reply of a synchronous
// request: the wait ends with a reply, -2 or the local message of the lost
// connection; every message handed out lies inside its block; the
// connection's messages are released once when it ends (the sanitizers
// see a leak or a second release).
//
// Input: the bytes the engine writes, after which it closes its end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "peer_pair.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchclient.h"
#include "spchqdpi.h"

namespace {

const int32_t kAppid = 0x4242;

// A handed-out message lies inside its block and is read whole, but for
// its reference count, which the receiving thread may change meanwhile.
void check(const _SPCH_MSG* message)
{
    if (!message) __builtin_trap();
    int length = spch_msg_valid_length(message);
    if (length < SPCH_MSG_DATA_START || length != message->length) __builtin_trap();
    unsigned sum = 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(message);
    const int count_at = static_cast<int>(offsetof(_SPCH_MSG, refcount));
    for (int i = 0; i < length; ++i)
        if (i < count_at || i >= count_at + 4) sum += bytes[i];
    if (sum == 0xffffffffu) __builtin_trap();  // keeps the read
}

bool lostConnection(const _SPCH_MSG* message)
{
    return message->type == SM_REPORT_ENGINE_ERROR && message->synch == 0 &&
           message->appid == kAppid && message->rc < 0 &&
           spch_body_int32(message, SmReportEngineError::SEVERITY) == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    user_timeout = 0;
    // The engine writes on pair[0]; the connection reads pair[1].
    int pair[2];
    if (!kado_test::OpenPeerPair(pair)) __builtin_trap();
    sm_connection connection{};
    connection.id = 1;
    connection.appid = kAppid;
    if (spch_client_open(&connection, pair[1]) != 0) __builtin_trap();
    int slot = connection.slot;
    _SPCH_CONN_INFO* record = get_tconn_ptr(slot);

    _SPCH_MSG* request = make_spch_msg_with_data_area(0);
    build_spch_msg_hdr(request, record, SM_QUERY, SPCH_MSG_DATA_START, 1);
    if (spch_put_msg(record, request, -1) != 0) __builtin_trap();
    kado_test::SendWhole(pair[0], data, size);
    close(pair[0]);

    // The engine's end is closed: the wait ends at the latest with the
    // connection's loss.
    _SPCH_MSG* reply = nullptr;
    int rc = check_synch_reply(0, record, &reply, 10);
    if (rc == 0) {
        check(reply);
        if (reply->synch != 1 && !lostConnection(reply)) __builtin_trap();
    } else if (rc != SM_RC_ENOMSG || reply) {
        __builtin_trap();
    }

    // Every other message, in the order it came, up to the loss.
    for (;;) {
        _SPCH_MSG* message = nullptr;
        rc = spch_get_async_msg(slot, &message, 10000);
        if (rc != 0) __builtin_trap();
        check(message);
        if (message->synch == 1) __builtin_trap();
        bool lost = lostConnection(message) && message->length == SPCH_MSG_DATA_START;
        SmDecrementRefCount(message);
        if (lost && __atomic_load_n(&record->write_socket, __ATOMIC_ACQUIRE) == -1) break;
    }
    if (spch_term_connect(slot, 0) != 0) __builtin_trap();
    return 0;
}
