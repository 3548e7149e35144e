// Death-test cases that must run in a fresh process: the test program
// started again for the case alone (the "threadsafe" death-test style), for
// what a process sets up once (the file layer's fault seams, the order of its
// exit handlers). The folder the cases share is made by the test's own
// process and handed to the fresh ones in an environment variable, since a
// fresh process runs the test body again from its start.
#pragma once

#include <gtest/gtest.h>

#include <string>

class FreshProcessTest : public ::testing::Test {
protected:
    // `variable` names the environment variable, `prefix` the folder.
    FreshProcessTest(const char* variable, const char* prefix) : variable_(variable), prefix_(prefix) {}
    void SetUp() override;
    void TearDown() override;
    std::string name(const char* file) const { return dir + "/" + file; }

    std::string dir;

private:
    const char* variable_;
    const char* prefix_;
};
