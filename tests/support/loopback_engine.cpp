// The loopback harness (loopback_server.h) as an engine in a process of its
// own, which clients attach to through the client side of the protocol, as
// they attach to the engine server.
//
// Usage: loopback_engine [--refuse | --wrong-reply]
//                        [--silent | --engine-error CODE | --drop |
//                         --drop-after-mic-on]
//                        [--dump FILE]
//
// Prints the port it listens on, on a line of its own, and serves until its
// standard input ends.  The attach is answered as the harness answers it,
// or refused with the accept code 'N' (--refuse), or answered by
// SM_SET_REPLY instead of SM_ROUTER, with 'Y' where the accept code lies
// (--wrong-reply).  With --silent an attached client's requests are never
// answered (an engine that stopped answering; a detach still ends the
// client).  With --engine-error every request is answered by a reply of
// its own type with code 0 and an empty body, SM_SET is followed by the
// microphone's state (off), and SM_MIC_ON by SM_REPORT_ENGINE_ERROR with
// CODE (an engine reporting an error during an utterance).  With --drop an
// attached client's first request is not answered: the engine closes the
// connection (an engine that ends while a client waits).  With
// --drop-after-mic-on requests are answered as with --engine-error, but
// SM_MIC_ON, once answered, is followed by the close of the connection
// instead of an error (an engine that ends during an utterance).  Otherwise
// requests are answered as the harness answers them, except:
//   SM_EVENT_NOTIFY with value v: v / 100 SM_UTTERANCE_COMPLETED
//     notifications, the harness's reply, then v % 100 more; their utterance numbers
//     count from 1 over the process;
//   SM_MIC_OFF: the client is dropped without a reply (the engine closes
//     the connection).
// --dump appends every message dispatched (SM_CLIENT and the requests), as
// it came, to FILE.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loopback_server.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"

namespace {

using kado_test::LoopbackServer;

FILE* dump = nullptr;
int utterances = 0;

void record(const _SPCH_MSG* message)
{
    if (!dump) return;
    std::fwrite(message, 1, static_cast<size_t>(message->length), dump);
    std::fflush(dump);
}

// Answers SM_CLIENT on a slot of its own, which is then given up.
void answerAttach(int socket, bool refuse)
{
    int slot = spch_create_client(wsi_current.mailbox_slot);
    if (slot >= 0) {
        get_tconn_ptr(slot)->read_socket = socket;
        if (refuse)
            spch_client_reply(slot, 'N', "OVR Silvanto", 0);
        else
            spch_set_reply(slot, 0, 'Y', 0, 1);
        get_tconn_ptr(slot)->read_socket = -1;
        spch_remove_client(slot);
    }
    spch_socket_close(socket);
}

bool notifyAround(_SPCH_MSG* request)
{
    int32_t value = spch_body_int32(request, SmSet::VALUE);
    int slot = wsi_current.current_slot;
    for (int i = 0; i < value / 100; ++i)
        spch_utterance_completed(slot, 0, ++utterances);
    spch_set_reply(slot, 0, static_cast<short>(request->type), value, request->synch);
    for (int i = 0; i < value % 100; ++i)
        spch_utterance_completed(slot, 0, ++utterances);
    return true;
}

bool inputEnded()
{
    struct pollfd entry = {0, POLLIN, 0};
    if (poll(&entry, 1, 0) != 1) return false;
    char buffer[64];
    return read(0, buffer, sizeof(buffer)) <= 0;
}

}  // namespace

// Answers a request with a reply of its type (code 0, empty body) and, for
// SM_SET and SM_MIC_ON, what an engine sends after them.
bool answerAsEngine(_SPCH_MSG* request, int engine_error)
{
    int slot = wsi_current.current_slot;
    if (request->type == SM_CLIENT_DETACH) return false;
    if (spch_refusal_reply(slot, request->type, 0, request->synch) != 0) return false;
    if (request->type == SM_SET) spch_notify_mic_state(slot, 0, 1, 0);
    if (request->type == SM_MIC_ON && engine_error != 0)
        spch_report_engine_error(slot, engine_error, 1, 1);
    return true;
}

int main(int argc, char** argv)
{
    bool refuse = false;
    bool wrong_reply = false;
    bool silent = false;
    bool drop = false;
    bool drop_after_mic_on = false;
    int engine_error = 0;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--refuse") {
            refuse = true;
        } else if (option == "--wrong-reply") {
            wrong_reply = true;
        } else if (option == "--silent") {
            silent = true;
        } else if (option == "--drop") {
            drop = true;
        } else if (option == "--drop-after-mic-on") {
            drop_after_mic_on = true;
        } else if (option == "--engine-error" && i + 1 < argc) {
            engine_error = std::atoi(argv[++i]);
        } else if (option == "--dump" && i + 1 < argc) {
            dump = std::fopen(argv[++i], "ab");
            if (!dump) return 2;
        } else {
            std::fprintf(stderr, "loopback_engine: unknown option %s\n", argv[i]);
            return 2;
        }
    }

    LoopbackServer server;
    if (!server.ok()) return 1;
    kado_test::server_calls().record = false;
    server.on_attach = [refuse, wrong_reply](_SPCH_MSG* request, int socket) {
        record(request);
        if (!refuse && !wrong_reply) return false;
        answerAttach(socket, refuse);
        return true;
    };
    server.on_request = [silent, drop, drop_after_mic_on, engine_error](_SPCH_MSG* request,
                                                                        int client) {
        record(request);
        if (silent) return request->type != SM_CLIENT_DETACH;
        if (drop) {
            kado_test::client_gone(client);
            return true;
        }
        if (drop_after_mic_on) {
            if (!answerAsEngine(request, 0)) return false;
            if (request->type == SM_MIC_ON) kado_test::client_gone(client);
            return true;
        }
        if (engine_error != 0) return answerAsEngine(request, engine_error);
        if (request->type == SM_EVENT_NOTIFY) return notifyAround(request);
        if (request->type == SM_MIC_OFF) {
            kado_test::client_gone(client);
            return true;
        }
        return false;
    };
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) dup2(quiet, 1);

    // With the microphone on and no audio descriptor a pass lasts at most
    // the audio poll, so the end of the input is seen.
    server.mic_on(false, false);
    while (!inputEnded())
        server.Pass();
    if (dump) std::fclose(dump);
    return 0;
}
