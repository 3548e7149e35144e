// Support for the tests of the fix run's pieces: file 1 of a database in a
// scratch directory of its own, opened for a run as the fix run opens it
// (app/file_work.h), with the engine started and the run's state cleared.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/file_work.h"
#include "support/db_fixture.h"

namespace work_test {

// The files of a directory by name.
using Files = std::map<std::string, std::vector<std::uint8_t>>;

class WorkScratch : public ::testing::Test {
protected:
    void TearDown() override;

    // Empties the directory, lets `write` put a database in it, and opens
    // the work of file 1 for a run with or without the purge.
    void open(bool purge, const std::function<void(const std::string& dir)>& write);
    // Closes what a test left open and forgets the run's state.
    void close();

    Files files() const;
    std::string host(const char* name) const { return dir.file(name); }

    db_fixture::TempDir dir;
    Files old_files;   // as open found them
    FileWork work;
};

}  // namespace work_test
