// Arbitrary sequences of reads of an audio library (answer code, byte count,
// flags and the first packet bytes, from the fault library) through the
// audio controller's service passes and error handling, with and without
// packet headers.  Nothing is read outside a buffer (the fault library
// fills at most the buffer; the scripted bridge reads every packet it is
// handed, so the sanitizer build sees a count beyond the read), and a
// recording is stopped at most once before the final stop.
//
// Input: byte 0 chooses the packet size and the byte order; then reads of
// six bytes and a payload: the code (0 unless the byte is 250 or more), the
// byte count (16 bits, signed), the flags (16 bits), the payload length and
// the payload.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dec.h"
#include "kadolx_engine_wrapper.h"
#include "pap_direct.h"
#include "scratch_tree.h"
#include "session.h"
#include "spchqdpi.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Scratch {
    std::string script;
    int slot = -1;
    int ends[2] = {-1, -1};
};

Scratch& scratch()
{
    static Scratch made = [] {
        Scratch s;
        LoggerP->level = 0;
        sysvset(SPCH_BIN, KADO_AUDIO_LIBRARY_DIR);
        sysvset(SPCH_PCMFMT, "");
        unsetenv("KADO_AUDIO_FAULT_LOG");
        unsetenv("KADO_BRIDGE_LOG");
        // The bridge writes every packet it is handed, so that a count
        // beyond the read shows.
        setenv("KADO_BRIDGE_PCM", "/dev/null", 1);
        const char* base = std::getenv("TMPDIR");
        s.script = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-audio-reads-" +
                   std::to_string(getpid());
        kado_test::remove_at_exit(s.script);
        static KadoLxEngineWrapper bridge;
        kadolxEngineWrapper = &bridge;
        // The client that receives the error reports.
        s.slot = spch_init_connect("audio fuzz");
        socketpair(AF_UNIX, SOCK_STREAM, 0, s.ends);
        fcntl(s.ends[1], F_SETFL, O_NONBLOCK);
        get_tconn_ptr(s.slot)->read_socket = s.ends[0];
        return s;
    }();
    return made;
}

void drain(int fd)
{
    char buffer[65536];
    while (read(fd, buffer, sizeof(buffer)) > 0) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Scratch& s = scratch();
    const int packets[] = {160, 320, 2, 4000};
    int packet = packets[data[0] & 3];
    int order = (data[0] >> 2) % 3;
    std::string lines;
    size_t at = 1;
    int reads = 0;
    while (size - at >= 6 && reads < 64) {
        int code = data[at] >= 250 ? data[at] - 240 : 0;
        int bytes = static_cast<int16_t>(data[at + 1] | data[at + 2] << 8);
        int flags = data[at + 3] | data[at + 4] << 8;
        size_t payload = data[at + 5];
        at += 6;
        if (payload > size - at) payload = size - at;
        char head[64];
        std::snprintf(head, sizeof(head), "%d %d %d ", code, bytes, flags);
        lines += head;
        for (size_t i = 0; i < payload; ++i) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", data[at + i]);
            lines += two;
        }
        lines += "\n";
        at += payload;
        ++reads;
    }
    FILE* file = std::fopen(s.script.c_str(), "w");
    if (!file) return 0;
    std::fputs(lines.c_str(), file);
    std::fclose(file);

    char audio[512];
    std::snprintf(audio, sizeof(audio), "pcm;audfault.so;;packet=%d,byte_order=%d,script=%s",
                  packet, order, s.script.c_str());
    Session session;
    session.audio = audio;
    sessionState = &session;
    PAP_Direct controller;
    PAP_Dir = &controller;
    wsi_current.current_slot = s.slot;
    wsi_clients.client[0].in_use = 1;
    wsi_clients.client[0].mode = 1;
    double factor = 0;
    if (controller.Open_Session("1~a1~0", &factor) == 0) {
        PapState& state = pap_state(controller);
        unsigned start = 0;
        if (controller.Start_Processing("1~a1~0", nullptr, nullptr, nullptr, 0, 1, &start) == 0) {
            wsi_status.mic_state = 2;
            for (int pass = 0; pass < reads + 2; ++pass) {
                controller.Process_Audio();
                controller.Process_Errors();
                check(state.stops <= 1);
            }
        }
        controller.Stop_Processing();
    }
    controller.Close_Session();
    drain(s.ends[1]);
    PAP_Dir = nullptr;
    sessionState = nullptr;
    session.audio = nullptr;
    wsi_status.mic_state = 0;
    wsi_clients.client[0] = WSI_Client();
    wsi_parms.audio_fd = -1;
    deco_parms.decode_state = 0;
    return 0;
}
