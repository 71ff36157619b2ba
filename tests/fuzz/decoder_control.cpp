// Arbitrary request-id texts and event sequences through the decoding
// control (microphone on and off, next word, event notifications with any
// ids, times, flags and halts, and the client table's operations), then
// the rest of the input as the front-end data of an acoustic id through
// the speaker set-up.  The event queue stays ordered by utterance and time
// and is freed whole when the session closes; the decode state is one of
// its three values; the speaker record's bounded fields stay in bounds and
// the time-outs in their order.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dec.h"
#include "deco_clients.h"
#include "deco_ctl.h"
#include "deco_ses.h"
#include "deco_speaker.h"
#include "kadolx_engine_wrapper.h"
#include "scratch_tree.h"
#include "session.h"
#include "sysvars.h"
#include "wsi.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int32_t int32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return static_cast<int32_t>(v);
    }
    // A text of up to 80 bytes (a request id that may be anything).
    std::string text()
    {
        size_t length = byte() % 81;
        std::string out;
        for (size_t i = 0; i < length && more(); ++i) {
            char c = static_cast<char>(byte());
            out += c ? c : '~';
        }
        return out;
    }
};

const std::string& scratch()
{
    static const std::string made = [] {
        LoggerP->level = 0;
        const char* base = std::getenv("TMPDIR");
        std::string root = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-decoder-" +
                           std::to_string(getpid());
        for (const char* sub : {"", "/langs", "/langs/enu", "/langs/enu/models"})
            mkdir((root + sub).c_str(), 0700);
        kado_test::remove_at_exit(root);
        sysvset(SPCH_RO, root.c_str());
        static KadoLxEngineWrapper bridge;
        kadolxEngineWrapper = &bridge;
        return root;
    }();
    return made;
}

void checkQueue()
{
    const DecoEvent* previous = nullptr;
    for (const DecoEvent* e = deco_parms.event_queue; e; e = e->next) {
        if (previous)
            check(previous->uttno < e->uttno ||
                  (previous->uttno == e->uttno && previous->time <= e->time));
        check(std::memchr(e->request_id, 0, sizeof(e->request_id)) != nullptr);
        previous = e;
    }
}

void events(Reader& in, Session& session)
{
    session.decoder_closed = in.byte() & 1;
    session.msec_per_frame = in.byte() % 3 * 10;
    wsi_status.mic_state = in.byte() & 2;
    int ops = 0;
    while (in.more() && ops++ < 64) {
        uint8_t op = in.byte();
        if (op == 0xff) break;  // the rest is the front-end data
        std::string id = in.text();
        const char* rid = (op & 0x80) ? nullptr : id.c_str();
        int utterance = in.byte() % 8;
        switch (op % 9) {
            case 0:
                DC_Dir->Start_Decoding(id.c_str(), nullptr, nullptr, nullptr, utterance);
                break;
            case 1:
                DC_Dir->Stop_Decoding(rid);
                break;
            case 2:
            case 3: {
                int notify = in.int32();
                int time = static_cast<int16_t>(in.int32());
                int flags = in.int32();
                DC_Dir->Event_Notify(id.c_str(), notify, utterance, time, flags);
                break;
            }
            case 4:
                DC_Dir->Recognize_Word(id.c_str());
                break;
            case 5:
                Clients.Add(DC_Clients::AppId(id.c_str()), in.byte());
                break;
            case 6:
                Clients.Drop(DC_Clients::AppId(id.c_str()));
                break;
            case 7:
                Clients.Enable(DC_Clients::AppId(id.c_str()), static_cast<int8_t>(in.byte()) % 6);
                break;
            case 8:
                Clients.Stop(DC_Clients::AppId(id.c_str()));
                break;
        }
        check(deco_parms.decode_state == 0 || deco_parms.decode_state == 2 ||
              deco_parms.decode_state == 3);
        check(Clients.count >= 0 && Clients.count <= DC_CLIENT_LIMIT);
        checkQueue();
    }
}

void speaker(Reader& in, Session& session)
{
    std::string file = scratch() + "/langs/enu/models/f.aid";
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return;
    std::fwrite(in.data + in.at, 1, in.size - in.at, out);
    std::fclose(out);
    session.aid = strdup("f");
    session.language_alphabet = strdup("enu");
    session.sampling_rate = 16000;
    session.enrollment_mode = 1;
    if (session.loadProtData(1, nullptr) == 0) {
        check(session.DC_Speaker_Initialize(nullptr, 0) == 0);
        const SpeakerRecord& r = *session.speaker_record;
        check(r.max_stack_depth >= 1 && r.max_stack_depth <= 50);
        check(r.fm_max_rank >= 1 && r.fm_max_rank <= 2000);
        check(r.max_stack_depth_speed >= 1 && r.max_stack_depth_accuracy <= 50);
        check(r.envelope_delta >= 25 && r.envelope_delta <= 2560);
        check(r.interword_silence != nullptr);
        check(deco_parms.unambig_cmd_timeout <= deco_parms.command_timeout &&
              deco_parms.command_timeout <= deco_parms.text_timeout);
        int value = 0;
        for (int item : {11, 35, 36, 39, 47, 48, 49, 50, 51})
            DC_Dir->Query(item, &value);
        LoggerP->level = 0;
    }
    session.unloadProtData(0);
    session.unloadProtData(0);
    check(session.loaded_aid == nullptr && session.speaker_record == nullptr);
    std::free(session.aid);
    session.aid = nullptr;
    std::free(session.language_alphabet);
    session.language_alphabet = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scratch();
    Session session;
    sessionState = &session;
    Reader in{data, size};
    events(in, session);
    // Closing frees every queued event of an open session; a closed one
    // keeps its queue, which the next open session's close would free.
    session.decoder_closed = 0;
    DC_Dir->Close_Session();
    check(deco_parms.event_queue == nullptr);
    check(Clients.count == 0);
    speaker(in, session);
    sessionState = nullptr;
    deco_parms.decode_state = 0;
    deco_parms.uttno = 0;
    Clients.threshold = 2;
    Clients.go = 1;
    return 0;
}
