// A fixture for the decoder control's tests: the engine log captured, a
// record tree (record_fixture.h), a current Session over it, the scripted
// bridge writing its call log into the test's directory, and the decoder's
// process-wide records (deco_parms, Clients, the vocabulary list double)
// put back to their start state around each test.
#ifndef KADO_TESTS_ENGINE_DECODER_FIXTURE_H
#define KADO_TESTS_ENGINE_DECODER_FIXTURE_H

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dec.h"
#include "deco_clients.h"
#include "deco_ctl.h"
#include "deco_ses.h"
#include "decoder_seams.h"
#include "kadolx_engine_wrapper.h"
#include "record_fixture.h"
#include "server_seams.h"
#include "session.h"
#include "wsi.h"

inline void reset_decoder_records()
{
    while (DecoEvent* event = deco_parms.event_queue) {
        deco_parms.event_queue = event->next;
        delete event;
    }
    uint32_t trace = deco_parms.trace_flags;
    deco_parms = DecoParms();
    deco_parms.trace_flags = trace;
    Clients.DropAll();
    Clients.go = 1;
    Clients.threshold = 2;
    Clients.cursor = -1;
    Clients.last_unknown = 0;
    Clients.registered_client = 0;
    Clients.registered_value = 0;
    kado_test::reset_decoder_seams();
}

class DecoderTest : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        bridge_log_ = files_.file("bridge.log");
        setenv("KADO_BRIDGE_LOG", bridge_log_.c_str(), 1);
        unsetenv("KADO_BRIDGE_SCRIPT");
        reset_decoder_records();
        kado_test::seam_calls().clear();
        session_.reset(new Session());
        sessionState = session_.get();
    }
    void TearDown() override
    {
        reset_decoder_records();
        sessionState = nullptr;
        session_.reset();
        kadolxEngineWrapper = nullptr;
        bridge_.reset();
        wsi_status.mic_state = 0;
        wsi_parms.time_offset = 0;
        unsetenv("KADO_BRIDGE_LOG");
        unsetenv("KADO_BRIDGE_SCRIPT");
        RecordTest::TearDown();
    }

    // The scripted bridge, built after the script (one setting a line).
    void useBridge(const std::string& script = "")
    {
        if (!script.empty()) {
            std::string path = files_.file("bridge.script");
            kado_test::write_file(path, script);
            setenv("KADO_BRIDGE_SCRIPT", path.c_str(), 1);
        }
        bridge_.reset(new KadoLxEngineWrapper());
        kadolxEngineWrapper = bridge_.get();
    }
    // The bridge's calls since it was built, one a line, without its
    // construction.
    std::vector<std::string> bridgeCalls() const
    {
        std::vector<std::string> out;
        std::string all = kado_test::read_file(bridge_log_);
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            if (line != "construct") out.push_back(line);
            start = end + 1;
        }
        return out;
    }
    // The session of user u1, enrollment e1 and task t1 of language enu.
    void defineSession(const char* audio = "pcm")
    {
        tree_.language("enu", "Info:\n\tDescription = US English\n");
        session_->Define_Session(0, "enu", "u1", "e1", "t1", nullptr, "enu",
                                 tree_.userDir("u1").c_str(), tree_.tasksDir("enu").c_str(),
                                 files_.path().c_str(), audio);
    }
    // Opens a decoder session for `request_id` over a task and enrollment
    // that exist; the bridge accepts.
    void openSession(const char* request_id = "1~a1~0")
    {
        defineSession();
        tree_.task("enu", "t1", "Info:\n\tLanguage = enu\n");
        tree_.enrollment("u1", "e1", "Enroll:\n\tSample_Rate = 8000\n");
        if (!bridge_) useBridge();
        ASSERT_EQ(DC_Dir->Initialize(request_id, 0, 0), 0);
    }
    static void raise(int type, int level)
    {
        LoggerP->Set_Log_Level(Logfile::StaticLogTypes[type].mask, level);
    }

    std::unique_ptr<Session> session_;
    std::unique_ptr<KadoLxEngineWrapper> bridge_;
    std::string bridge_log_;
};

#endif
