// `addrdb check DIR`: verifies a database of the catalogue (ADDRES1.DAT and its
// index files) from the raw bytes and lists every problem found, one plain
// line each. It reads each file once, read-only, and does linear work (plus a
// sort) per file, so damaged input of any shape ends in a bounded time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace addrdb {

enum class CheckResult {
    healthy = 0,     // exit status 0
    damaged = 1,     // exit status 1: problems found
    unreadable = 2,  // exit status 2: a file is missing or cannot be read
};

struct CheckReport {
    std::vector<std::string> problems;   // in the order found
    CheckResult result = CheckResult::healthy;
    std::int64_t live = 0;               // records of the data file by header
    std::int64_t memo = 0;
    std::int64_t freed = 0;
    int files_unreadable = 0;
    std::string summary;
};

CheckReport check_database(const std::string& dir);

// Prints the problems and the summary to `out`; returns the exit status.
int check_command(const std::string& dir, std::FILE* out);

}  // namespace addrdb
