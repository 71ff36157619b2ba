// The set and query requests on arbitrary input, in-process with the
// doubles of the server's later parts: SM_SET, SM_QUERY, SM_SET_BINARY,
// SM_QUERY_BINARY and SM_SET_DIRECTORY messages of any item, length and
// data, from a recognition client or from one attached only.  Nothing is
// read outside a message (the sanitizer build checks that), the sender gets
// exactly one reply of the request's reply type with one of the handlers'
// codes, nobody else hears anything, and no file or directory is made
// outside the run directory.
//
// Input: byte 0, bits 0 to 2: the type (modulo 5, in the order above); bit
// 3: the sender is a recognition client.  The rest is the message from its
// body on (at least the fixed body).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_peers.h"
#include "logfile.h"
#include "session.h"
#include "session_pile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "spchsock.h"
#include "stanza.h"
#include "tracer.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Kind {
    int type;
    int reply;
};
const Kind kKinds[] = {{SM_SET, SM_SET_REPLY},
                       {SM_QUERY, SM_QUERY_REPLY},
                       {SM_SET_BINARY, SM_SET_BINARY_REPLY},
                       {SM_QUERY_BINARY, SM_QUERY_BINARY_REPLY},
                       {SM_SET_DIRECTORY, SM_SET_DIRECTORY_REPLY}};

// The directory that holds the run directory "run" and nothing else.
std::string& base()
{
    static std::string made;
    return made;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The run directory goes when the process ends.
void removeBase()
{
    if (!base().empty()) nftw(base().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

WSI* server()
{
    static WSI* made = [] {
        char folder[] = "/tmp/kado-set-query-XXXXXX";
        check(mkdtemp(folder) != nullptr);
        base() = folder;
        std::atexit(removeBase);
        static std::string run = base() + "/run";
        check(mkdir(run.c_str(), 0775) == 0 && chdir(run.c_str()) == 0);
        WSI* object = kado_fuzz::NewServer();
        wsi_parms.run_dir = run.c_str();
        wsi_current.mailbox_slot = spch_init_connect(".fuzz-mailbox");
        return object;
    }();
    return made;
}

using kado_fuzz::Peer;

Peer attach(int32_t appid, int session, int mode)
{
    Peer peer = kado_fuzz::AttachPeer(appid, session);
    check(peer.index >= 0);
    wsi_clients.client[peer.index].mode = mode;
    return peer;
}

bool handlersCode(int rc)
{
    switch (rc) {
        case 0:
        case 1:
        case 3:
        case 62:
        case 90:
        case 97:
        case 110:
        case 111:
        case 175:  // registration codes passed through
        case 176:
            return true;
        default:
            return false;
    }
}

// The number of entries of a directory but "." and "..".
int entries(const std::string& path)
{
    DIR* folder = opendir(path.c_str());
    if (!folder) return -1;
    int n = 0;
    while (struct dirent* entry = readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++n;
    closedir(folder);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    server();
    const Kind& kind = kKinds[(data[0] & 7) % 5];
    const bool recognition = (data[0] & 8) != 0;
    ++data;
    --size;
    Peer a = attach(0x1a, 1, recognition ? 1 : 0);
    Peer b = attach(0x2b, 2, 1);

    const size_t fixed = SPCH_MSG_DATA_START - SPCH_MSG_HEADER_SIZE;
    size_t body = size < fixed ? fixed : size;
    _SPCH_MSG* message = make_spch_msg_with_data_area(static_cast<int>(body - fixed));
    check(message != nullptr);
    std::memcpy(reinterpret_cast<char*>(message) + SPCH_MSG_HEADER_SIZE, data, size);
    build_spch_msg_hdr(message, nullptr, kind.type, static_cast<int>(SPCH_MSG_HEADER_SIZE + body),
                       1);
    kado_fuzz::SendFrom(a, message);
    spch_free_msg(message);

    // One reply of the reply type with a handler's code; notifications of
    // the registration items may follow it.
    int replies = 0;
    for (;;) {
        _SPCH_MSG* got = nullptr;
        if (spch_socket_read(a.remote, &got, 0) != 0 || !got) break;
        if (replies == 0) check(got->type == kind.reply);
        if (got->type == kind.reply) {
            ++replies;
            check(handlersCode(got->rc));
        }
        spch_free_msg(got);
    }
    check(replies == 1);
    char byte;
    check(recv(b.remote, &byte, 1, MSG_DONTWAIT) <= 0);
    check(entries(base()) == 1);

    // Settings that would slow the following inputs down.
    LoggerP->level = 0;
    Corvane::Trace.Set_Log_Level(0);
    kado_fuzz::ReleaseAll(a);
    kado_fuzz::ReleaseAll(b);
    return 0;
}
