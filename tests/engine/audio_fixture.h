// A fixture for the audio controller's tests: the decoder's fixture (engine
// log, records, session, scripted bridge) with an executable directory that
// holds our audio library and the fault libraries, an audio root, a client
// line that receives what the controller sends, and the controller itself
// as PAP_Dir.
#ifndef KADO_TESTS_ENGINE_AUDIO_FIXTURE_H
#define KADO_TESTS_ENGINE_AUDIO_FIXTURE_H

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_files.h"
#include "build_tree.h"
#include "decoder_fixture.h"
#include "notify.h"
#include "pap_direct.h"
#include "reply_fixture.h"
#include "smmsg.h"
#include "sysvars.h"

class AudioTest : public DecoderTest {
protected:
    void SetUp() override
    {
        DecoderTest::SetUp();
        bin_ = files_.file("bin");
        root_ = files_.file("audio");
        mkdir(bin_.c_str(), 0755);
        mkdir(root_.c_str(), 0755);
        for (const char* name :
             {"audlinux.so", "audfault.so", "audfault_nostop.so", "audfault_min.so"})
            kado_test::write_file(
                bin_ + "/" + name,
                kado_test::read_file(kado_test::binary_path("audio_library/") + name));
        saved_bin_ = text(sysvget(SPCH_BIN));
        saved_format_ = text(sysvget(SPCH_PCMFMT));
        sysvset(SPCH_BIN, bin_.c_str());
        sysvset(SPCH_PCMFMT, "");
        fault_log_ = files_.file("fault.log");
        pcm_log_ = files_.file("pcm.raw");
        setenv("KADO_AUDIO_FAULT_LOG", fault_log_.c_str(), 1);
        setenv("KADO_BRIDGE_PCM", pcm_log_.c_str(), 1);
        setenv("KADO_AUDIO_ROOT", root_.c_str(), 1);
        wsi_parms.audio_fd = -1;
        wsi_parms.services = 0x203;
        wsi_parms.speech_state = 1;
        wsi_parms.speech_start_pending = 1;
        wsi_parms.last_speech_event = 14;
        wsi_current.current_slot = line_.slot;
        PAP_Dir = &audio_;
    }
    void TearDown() override
    {
        audio_.Close_Session();
        audio_.state.reset();
        PAP_Dir = nullptr;
        for (WSI_Client& client : wsi_clients.client)
            client = WSI_Client();
        Remove_Client_From_Notify(kAppId);
        wsi_notify = WSI_Notify();
        wsi_parms.services = 0x203;
        wsi_parms.audio_fd = -1;
        wsi_parms.speech_state = 1;
        wsi_parms.speech_start_pending = 1;
        wsi_parms.last_speech_event = 14;
        wsi_current.current_slot = 0;
        wsi_current.mic_owner_appid = wsi_current.mic_owner_number = 0;
        unsetenv("KADO_AUDIO_FAULT_LOG");
        unsetenv("KADO_BRIDGE_PCM");
        unsetenv("KADO_AUDIO_ROOT");
        sysvset(SPCH_BIN, saved_bin_.c_str());
        sysvset(SPCH_PCMFMT, saved_format_.c_str());
        DecoderTest::TearDown();
    }

    static std::string text(const char* value) { return value ? value : ""; }

    // A new current session with this audio string.
    void setAudio(const std::string& audio)
    {
        session_.reset(new Session());
        sessionState = session_.get();
        defineSession(audio.c_str());
    }
    // Opens the audio session over the audio string, with a new bridge of
    // the script.
    int open(const std::string& audio, const std::string& script = "")
    {
        setAudio(audio);
        unsetenv("KADO_BRIDGE_SCRIPT");
        kadolxEngineWrapper = nullptr;
        bridge_.reset();
        useBridge(script);
        double factor = 0;
        return audio_.Open_Session("1~a1~0", &factor);
    }
    // A script file for the fault library.
    std::string script(const std::string& lines)
    {
        std::string path = files_.file("reads." + std::to_string(++scripts_));
        kado_test::write_file(path, lines);
        return path;
    }
    // A client that recognises: Force_Mic_Off acts only for one.
    void microphoneOn()
    {
        wsi_clients.client[0].in_use = 1;
        wsi_clients.client[0].mode = 1;
        wsi_clients.client[0].connection = nullptr;  // not one an earlier client left
        wsi_status.mic_state = 2;
    }
    int start(const char* save = nullptr, int utterance = 1)
    {
        unsigned start_time = 7;
        return audio_.Start_Processing("1~a1~0", save, nullptr, nullptr, 0, utterance, &start_time);
    }
    std::vector<std::string> faultCalls() const { return lines(kado_test::read_file(fault_log_)); }
    static std::vector<std::string> lines(const std::string& all)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    int count(const std::vector<std::string>& calls, const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& call : calls)
            if (call.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    // The bytes handed to load_pcm, per call.
    std::vector<int> loads() const
    {
        std::vector<int> out;
        for (const std::string& call : bridgeCalls())
            if (call.compare(0, 9, "load_pcm ") == 0) out.push_back(std::atoi(call.c_str() + 9));
        return out;
    }
    // The messages the client line received: type, rc and the message.
    struct Sent {
        int type;
        int rc;
        std::string bytes;
        int32_t body(int offset) const
        {
            return spch_body_int32(reinterpret_cast<const _SPCH_MSG*>(bytes.data()), offset);
        }
    };
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        std::string all = line_.received();
        size_t at = 0;
        while (all.size() - at >= sizeof(_SPCH_MSG)) {
            // Copied out: a message of a length not a multiple of 4 leaves
            // the next one unaligned in the stream.
            _SPCH_MSG message;
            std::memcpy(&message, all.data() + at, sizeof(message));
            size_t length = static_cast<size_t>(message.length);
            if (length < sizeof(_SPCH_MSG) || length > all.size() - at) break;
            out.push_back({message.type, message.rc, all.substr(at, length)});
            at += length;
        }
        return out;
    }
    // Joins the client line to a notification group (12 audio level, 14
    // microphone state, 16 engine state).
    void listen(short item) { ASSERT_EQ(Register_Notification(kAppId, line_.slot, item, 1), 0); }

    static const int kAppId = 0x4711;
    PAP_Direct audio_;
    reply_test::ClientLine line_;
    std::string bin_, root_, fault_log_, pcm_log_, saved_bin_, saved_format_;
    int scripts_ = 0;
};

#endif
