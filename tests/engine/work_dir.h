// Runs a test's code in a directory of its own, and goes back when it
// goes: for what writes into the working directory (the server's
// temporary baseform pool is saved there).
#ifndef KADO_TESTS_ENGINE_WORK_DIR_H
#define KADO_TESTS_ENGINE_WORK_DIR_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

class WorkIn {
public:
    explicit WorkIn(std::string const& dir)
    {
        char here[4096];
        if (getcwd(here, sizeof here)) back_ = here;
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~WorkIn()
    {
        if (!back_.empty()) {
            EXPECT_EQ(chdir(back_.c_str()), 0);
        }
    }
    WorkIn(WorkIn const&) = delete;
    WorkIn& operator=(WorkIn const&) = delete;

private:
    std::string back_;
};

#endif
