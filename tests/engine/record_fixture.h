// A fixture for the tests of the user database's records: the engine log
// capturing (log_fixture.h) and a record tree of the test's own
// (record_tree.h) installed as the users root (SPCH_USERS) and the
// read-only data tree (SPCH_RO).
#ifndef KADO_TESTS_ENGINE_RECORD_FIXTURE_H
#define KADO_TESTS_ENGINE_RECORD_FIXTURE_H

#include <string>

#include "log_fixture.h"
#include "record_tree.h"
#include "sysvars.h"
#include "test_util.h"

class RecordTest : public EngineLogTest {
protected:
    void SetUp() override
    {
        EngineLogTest::SetUp();
        sysvset(SPCH_USERS, tree_.users().c_str());
        sysvset(SPCH_RO, tree_.readOnly().c_str());
    }
    void TearDown() override
    {
        sysvend();
        EngineLogTest::TearDown();
    }

    // The routines named by the DRQAE0004W messages captured since the
    // last capture, with the files they name, as "routine file".
    static std::vector<std::string> openFailures()
    {
        std::vector<std::string> out;
        for (const tlk::Record& record : capture().messages)
            if (record.number == 4 && record.args.size() >= 3)
                out.push_back(record.args[1].text + " " + record.args[2].text);
        return out;
    }

    kado_test::TempDir files_;
    kado_test::RecordTree tree_{files_.path()};
};

#endif
