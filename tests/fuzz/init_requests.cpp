// The initialisation requests on arbitrary bodies, in-process over a user
// tree with the doubles of the server's later parts and the scripted
// bridge: SM_INIT_RECOGNIZER (as the first or a later recognition client),
// SM_LOAD_LANGUAGE and SM_INIT_DATABASE with any strings, lock overrides,
// navigator flags and log levels.  Nothing crashes; no file or directory
// appears or goes outside the run directory and the users' records; a
// refused recognizer initialisation leaves no user lock; and once the
// clients are gone no lock is left at all.
//
// Input: byte 0 chooses the request (modulo 4): 0 SM_INIT_RECOGNIZER of a
// first client, 1 the same of a later client (after a first one of u1),
// 2 SM_LOAD_LANGUAGE of a recognition client of u1, 3 SM_INIT_DATABASE.
// Byte 1: bit 0 the navigator flag, bits 1-2 the lock override (0, -1, 1,
// 2), bits 4-7 the log level.  The rest: the user, default user,
// enrollment, task, audio, password and client language, separated by
// newlines (missing ones empty).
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
#include <set>
#include <string>
#include <vector>

#include "fuzz_peers.h"
#include "kadolx_engine_wrapper.h"
#include "logfile.h"
#include "pap_direct.h"
#include "record_tree.h"
#include "session.h"
#include "session_pile.h"
#include "smlayout.h"
#include "smmsg.h"
#include "spchqdpi.h"
#include "stanza.h"
#include "sysvars.h"
#include "wsattach.h"
#include "wsclient.h"
#include "wsi.h"
#include "wsi_dispatch.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

std::string base;

std::set<std::string> entries(const std::string& path)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

bool exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The trees go when the process ends.
void removeBase()
{
    if (!base.empty()) nftw(base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void setUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    char pattern[] = "/tmp/kado-init-fuzz-XXXXXX";
    check(mkdtemp(pattern) != nullptr);
    base = pattern;
    std::atexit(removeBase);
    mkdir((base + "/run").c_str(), 0775);
    mkdir((base + "/db").c_str(), 0775);
    kado_test::RecordTree tree(base + "/db");
    tree.language("En_US", "Info:\n\tCodepage = 1252\n");
    tree.language("De_DE", "Info:\n\tCodepage = 1252\n");
    tree.task("En_US", "t1", "Info:\n\tLanguage = En_US\n");
    tree.task("De_DE", "t2", "Info:\n\tLanguage = De_DE\n");
    tree.user("u1", "User:\n\tName = Ann\nDefaults:\n\tDefault_Enrollid = e1\n");
    tree.enrollment("u1", "e1", "Enroll:\n\tLanguage = En_US\n");
    tree.enrollment("u1", "e2", "Enroll:\n\tLanguage = De_DE\n");
    tree.user("u2", "User:\n\tName = Bob\n");
    tree.enrollment("u2", "e1", "Enroll:\n\tLanguage = En_US\n");
    sysvset(SPCH_USERS, tree.users().c_str());
    sysvset(SPCH_RO, tree.readOnly().c_str());
    check(chdir((base + "/run").c_str()) == 0);
    wsi_parms.run_dir = strdup((base + "/run").c_str());
    LoggerP->level = 0;
    static Session initial;
    sessionState = &initial;
    kadolxEngineWrapper = new KadoLxEngineWrapper();
    Stanza empty;
    static WSI* server = new WSI(empty);
    server->LoadHandlers();
    // The audio sessions open over our audio library.
    sysvset(SPCH_BIN, KADO_AUDIO_LIBRARY_DIR);
    PAP_Direct::Initialize(PAP_Dir, empty);
    wsi_current.mailbox_slot = spch_init_connect(".fuzz-mailbox");
}

using kado_fuzz::Peer;

Peer attach(int32_t appid, int session)
{
    Peer peer = kado_fuzz::AttachPeer(appid, session);
    check(peer.index >= 0);
    return peer;
}

using kado_fuzz::SendFrom;

// The return code of the first reply of `type` the peer received; -1 for
// none.
int replyCode(const Peer& peer, int type)
{
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(peer.remote, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    size_t at = 0;
    while (at + SPCH_MSG_DATA_START <= bytes.size()) {
        _SPCH_MSG header;
        std::memcpy(&header, bytes.data() + at, SPCH_MSG_HEADER_SIZE);
        if (header.length < SPCH_MSG_DATA_START) break;
        if (header.type == type) return header.rc;
        at += static_cast<size_t>(header.length);
    }
    return -1;
}

struct Fields {
    std::string text[7];  // user, default, enrollment, task, audio, password, language
};

Fields split(const uint8_t* data, size_t size)
{
    Fields fields;
    int i = 0;
    for (size_t k = 0; k < size && i < 7; ++k) {
        if (data[k] == '\n') {
            ++i;
            continue;
        }
        if (data[k] != '\0') fields.text[i] += static_cast<char>(data[k]);
    }
    return fields;
}

_SPCH_MSG* initRecognizer(const Fields& f, uint8_t flags)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(8192);
    int used = 0;
    const int offsets[] = {SmInitRecognizer::USER_ID,      SmInitRecognizer::DEFAULT_USERID,
                           SmInitRecognizer::ENROLLID,     SmInitRecognizer::TASK,
                           SmInitRecognizer::AUDIO_SOURCE, SmInitRecognizer::PASSWORD,
                           SmInitRecognizer::LANGUAGE};
    for (int i = 0; i < 7; ++i)
        spch_set_body_int32(message, offsets[i],
                            spch_copy_string(nullptr, message, f.text[i].c_str(), used));
    const int32_t overrides[] = {0, -1, 1, 2};
    spch_set_body_int32(message, SmInitRecognizer::NAVIGATOR_FLAG, flags & 1);
    spch_set_body_int32(message, SmInitRecognizer::OVERRIDE_LOCK, overrides[(flags >> 1) & 3]);
    spch_set_body_int32(message, SmInitRecognizer::LOG_LEVEL, flags >> 4);
    build_spch_msg_hdr(message, nullptr, SM_INIT_RECOGNIZER, SPCH_MSG_DATA_START + used, 1);
    return message;
}

_SPCH_MSG* loadLanguage(const Fields& f)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(8192);
    int used = 0;
    const int offsets[] = {SmLoadLanguage::USER_ID, SmLoadLanguage::ENROLLID, SmLoadLanguage::TASK,
                           SmLoadLanguage::LANGUAGE};
    const int field[] = {0, 2, 3, 6};
    for (int i = 0; i < 4; ++i)
        spch_set_body_int32(message, offsets[i],
                            spch_copy_string(nullptr, message, f.text[field[i]].c_str(), used));
    build_spch_msg_hdr(message, nullptr, SM_LOAD_LANGUAGE, SPCH_MSG_DATA_START + used, 1);
    return message;
}

_SPCH_MSG* initDatabase(const Fields& f, uint8_t flags)
{
    _SPCH_MSG* message = make_spch_msg_with_data_area(8192);
    int used = 0;
    spch_set_body_int32(message, SmInitDatabase::USER_ID,
                        spch_copy_string(nullptr, message, f.text[0].c_str(), used));
    spch_set_body_int32(message, SmInitDatabase::DEFAULT_USERID,
                        spch_copy_string(nullptr, message, f.text[1].c_str(), used));
    spch_set_body_int32(message, SmInitDatabase::NAVIGATOR_FLAG, flags & 1);
    spch_set_body_int32(message, SmInitDatabase::LOG_LEVEL, flags >> 4);
    build_spch_msg_hdr(message, nullptr, SM_INIT_DATABASE, SPCH_MSG_DATA_START + used, 1);
    return message;
}

bool locked(const char* user)
{
    return exists(base + "/db/users/" + user + "/lockuser") ||
           exists(base + "/db/users/" + user + "/locksess");
}

// Only what the engine may make: session directories of the two users
// (numbered) and the lock log in the run directory; the users' records and
// their locks.
void checkTrees()
{
    check(entries(base) == (std::set<std::string>{"db", "run"}));
    check(entries(base + "/db") == (std::set<std::string>{"ro", "users"}));
    check(entries(base + "/db/users") == (std::set<std::string>{"u1", "u2"}));
    std::set<std::string> u1 = entries(base + "/db/users/u1");
    u1.erase("lockuser");
    check(u1 == (std::set<std::string>{"u1.uid", "e1.eid", "e2.eid"}));
    std::set<std::string> u2 = entries(base + "/db/users/u2");
    u2.erase("lockuser");
    check(u2 == (std::set<std::string>{"u2.uid", "e1.eid"}));
    for (const std::string& name : entries(base + "/run")) {
        if (name == "locklog") continue;
        check(name == "u1" || name == "u2");
        for (const std::string& number : entries(base + "/run/" + name))
            check(number.find_first_not_of("0123456789") == std::string::npos);
    }
}

void releaseAll(std::vector<Peer>& peers)
{
    for (int i = 0; i < WSI_MAX_CLIENTS; ++i) {
        WSI_Client& client = wsi_clients.client[i];
        if (!client.in_use) continue;
        Connection* connection = client.connection;
        Drop_Client(i, client.appid, "fuzz");
        deleteConnection(connection);
    }
    for (Peer& peer : peers)
        if (peer.remote >= 0) close(peer.remote);
    peers.clear();
    LoggerP->level = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    setUp();
    int kind = data[0] % 4;
    uint8_t flags = data[1];
    Fields fields = split(data + 2, size - 2);
    std::vector<Peer> peers;
    if (kind == 1 || kind == 2) {
        // A recognition client of u1 first, holding no lock.
        Peer first = attach(0x1a, 1);
        peers.push_back(first);
        Fields u1;
        u1.text[0] = "u1";
        u1.text[2] = "e1";
        u1.text[3] = "t1";
        _SPCH_MSG* init = initRecognizer(u1, 1 << 1);
        SendFrom(first, init);
        spch_free_msg(init);
        check(replyCode(first, SM_INIT_RECOGNIZER_REPLY) == 0);
    }
    Peer peer = kind == 2 ? peers[0] : attach(0x2b, 2);
    if (kind != 2) peers.push_back(peer);
    _SPCH_MSG* message = kind == 2   ? loadLanguage(fields)
                         : kind == 3 ? initDatabase(fields, flags)
                                     : initRecognizer(fields, flags);
    SendFrom(peer, message);
    spch_free_msg(message);
    LoggerP->level = 0;
    if (kind == 0 || kind == 1) {
        int rc = replyCode(peer, SM_INIT_RECOGNIZER_REPLY);
        check(rc >= 0);
        // A refused initialisation holds no lock (the first client of a
        // later one took none).
        if (rc != 0) check(!locked("u1") && !locked("u2"));
    }
    checkTrees();
    releaseAll(peers);
    check(!locked("u1") && !locked("u2"));
    checkTrees();
    return 0;
}
