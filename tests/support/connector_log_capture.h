// The log capture of the connector tests: a LogCapture that hears DEBUG and
// above unless told otherwise.
#ifndef KADO_TESTS_CONNECTOR_LOG_CAPTURE_H
#define KADO_TESTS_CONNECTOR_LOG_CAPTURE_H

#include <string>

#include "kado_log_capture.h"

namespace kado_test {

class ConnectorLogCapture : public LogCapture {
public:
    explicit ConnectorLogCapture(std::string const& level = "DEBUG") : LogCapture(level) {}
};

}  // namespace kado_test

#endif
