// A fixture that opens the engine log into a fresh run directory with the
// toolkit capturing, and puts the log back into a known state afterwards.
#ifndef KADO_TESTS_ENGINE_LOG_FIXTURE_H
#define KADO_TESTS_ENGINE_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "session_log.h"
#include "sysvars.h"
#include "test_util.h"
#include "tlk_capture.h"

class EngineLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kado_test::write_file(dir_.file("asrengine_log.properties"), "file = toolkit.out\n");
        sysvset(SPCH_RUN, dir_.path().c_str());
        vt_set_cp(1252);
        Logfile& log = Corvane::Logger;
        log.Close();
        log.pending = 0;
        log.level = LOG_INITIAL_LEVEL;
        log.tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        Logfile::tlklog_seq = 1;
        std::string engine_log = dir_.file("engine.log");
        char prefix[] = "ASR";
        ASSERT_EQ(log.Open(engine_log.c_str(), "w", "", dir_.path().c_str(), nullptr, prefix), 0);
        saved_session_ = sessionState;
        sessionState = nullptr;
        globalLogId[0] = '\0';
        tlk::start_capture();
    }

    void TearDown() override
    {
        tlk::stop_capture();
        Logfile& log = Corvane::Logger;
        log.Close();
        log.pending = 0;
        log.level = LOG_INITIAL_LEVEL;
        log.tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        TlkCloseToolkit();
        Logfile::TlkLogObj = nullptr;
        std::free(Logfile::name);
        Logfile::name = nullptr;
        sessionState = saved_session_;
        globalLogId[0] = '\0';
    }

    // The texts of the text records captured so far (and forgets them).
    static std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const tlk::Record& record : tlk::captured(true))
            if (record.kind == "text") out.push_back(record.text);
        return out;
    }

    // What the log received since the last call: the operator messages and
    // the text records.
    struct Captured {
        std::vector<tlk::Record> messages;
        std::vector<std::string> lines;

        // Whether some text record holds part.
        bool has_line(const std::string& part) const
        {
            for (const std::string& line : lines)
                if (line.find(part) != std::string::npos) return true;
            return false;
        }
        // The catalogue numbers of the messages, in order.
        std::vector<int> numbers() const
        {
            std::vector<int> out;
            for (const tlk::Record& record : messages)
                out.push_back(record.number);
            return out;
        }
    };
    static Captured capture()
    {
        Captured out;
        for (tlk::Record& record : tlk::captured(true)) {
            if (record.kind == "text")
                out.lines.push_back(record.text);
            else
                out.messages.push_back(record);
        }
        return out;
    }

    // Runs `traces`, which traces a client's text holding "\nFORGED ...":
    // the log holds the text as `escaped`, and no record of its making.
    static void expectTracedEscaped(const std::function<void()>& traces, const std::string& escaped)
    {
        capture();
        traces();
        Captured seen = capture();
        EXPECT_TRUE(seen.has_line(escaped)) << escaped;
        EXPECT_FALSE(seen.has_line("] FORGED"));
    }

    kado_test::TempDir dir_;
    SessionLog* saved_session_ = nullptr;
};

#endif
