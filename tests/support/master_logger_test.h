// A test whose objects make loggers: a quiet master logger is made before
// each test when none exists.
#ifndef KADO_TESTS_MASTER_LOGGER_TEST_H
#define KADO_TESTS_MASTER_LOGGER_TEST_H

#include <gtest/gtest.h>

#include "kado_log_capture.h"

namespace kado_test {

class MasterLoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ensure_master_logger(); }
};

}  // namespace kado_test

#endif
