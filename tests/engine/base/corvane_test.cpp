// The root class, the tracer and the error-message formats.
#include "corvane.h"

#include <gtest/gtest.h>

#include "errmsg.h"

namespace {

TEST(CorvaneTest, ObjectsHoldReferencesOnTheLogAndTheTracer)
{
    // The process's own object holds the log from before main.
    ASSERT_GE(Corvane::logger_initialized, 1);
    int log_references = Logfile::logger_initialized;
    int objects = Corvane::logger_initialized;
    Trace.Set_Log_Level(5);
    {
        Corvane second;
        EXPECT_EQ(Corvane::logger_initialized, objects + 1);
        EXPECT_EQ(Corvane::trace_initialized, objects + 1);
        EXPECT_EQ(Logfile::logger_initialized, log_references + 1);
        // The tracer is set up only by the first object.
        EXPECT_EQ(Trace.level, 5);
    }
    EXPECT_EQ(Corvane::logger_initialized, objects);
    EXPECT_EQ(Logfile::logger_initialized, log_references);
    // The log stays set up for the objects that remain.
    EXPECT_NE(Corvane::Logger.utf8_buffers[0], nullptr);
    EXPECT_EQ(&Trace, &Corvane::Trace);
    EXPECT_EQ(LoggerP, &Corvane::Logger);
}

TEST(CorvaneTest, CurrentProgramKeepsTheCallersText)
{
    static const char program[] = "/opt/asr/bin/asrengine";
    Corvane::CurrentProgram(program);
    EXPECT_EQ(Corvane::current_program, program);
}

TEST(ErrmsgTest, NumbersGiveTheirFormats)
{
    EXPECT_STREQ(errmsg(RE_SEVERE), "SPCH001 Severe error in %s (%d)");
    EXPECT_STREQ(errmsg(RE_OPEN), "SPCH101 Failed to open file '%s'");
    EXPECT_STREQ(errmsg(RE_INVALID_VALUE), "SPCH104 Invalid value '%s' for tag '%s' in file '%s'");
    EXPECT_STREQ(errmsg(RE_OBSOLETE), "SPCH300 Obsolete enrollment file '%s'");
    EXPECT_EQ(errmsg(static_cast<re_errors>(10)), nullptr);
    EXPECT_EQ(errmsg(static_cast<re_errors>(-1)), nullptr);
}

}  // namespace
