/*
 * Hands one shared folder from a test's own process to the death-test processes that run the same
 * test body again.
 */
#include "support/fresh_process.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

void FreshProcessTest::SetUp() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process inherits the variable and returns here, before remove_all could wipe what
    // its parent put in the folder.
    if (const char* given = std::getenv(variable_)) {
        dir = given;
        return;
    }
    dir = (fs::path(::testing::TempDir()) / (prefix_ + std::to_string(getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    setenv(variable_, dir.c_str(), 1);
}

void FreshProcessTest::TearDown() {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Only the process that made the folder removes it.
    if (std::getenv(variable_) != nullptr && dir.find(std::to_string(getpid())) != std::string::npos) {
        unsetenv(variable_);
        fs::remove_all(dir);
    }
}
