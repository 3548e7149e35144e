// `addrdb check DIR`: verifies a database of the catalogue (ADDRES1.DAT and its
// index files) from the raw bytes and lists every problem found, one plain
// line each, then what a purge would do to the database (the preview), then
// a summary line. It reads each file once, read-only, and does linear work
// (plus a sort) per file, so damaged input of any shape ends in a bounded time.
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

// What the fix run would make of a data file in purge mode: the live records
// copied with the memo records their chains reach (a chain cut where the run
// cuts it), the freed records left behind, and one key per copied record in
// each rebuilt index. A memo record no live record's chain reaches is
// neither copied nor counted as purged.
struct PurgePreview {
    int file = 0;                      // catalogue data file number
    bool possible = false;             // the data file can be opened
    std::int64_t copied = 0;           // live records
    std::int64_t memo_copied = 0;      // memo records copied with them (a shared one once per chain)
    std::int64_t purged = 0;           // records neither live nor memo records
    std::int64_t memo_orphans = 0;     // memo records of no live record
    std::int64_t bytes_now = 0;        // the data file as it is
    std::int64_t bytes_after = 0;      // the new data file
    // Per key (1-based; 0 where the key does not exist): keys the rebuilt
    // index holds, and in an index without duplicates the keys refused as
    // duplicates, each of which the run asks about.
    std::vector<std::int64_t> keys;
    std::vector<std::int64_t> refused;
};

struct CheckReport {
    std::vector<std::string> problems;   // in the order found
    CheckResult result = CheckResult::healthy;
    std::int64_t live = 0;               // records of the data file by header
    std::int64_t memo = 0;
    std::int64_t freed = 0;
    int files_unreadable = 0;
    std::vector<PurgePreview> previews;        // one per data file
    std::vector<std::string> preview_lines;    // "purge preview: ..." lines
    std::string summary;
};

CheckReport check_database(const std::string& dir);

// Prints the problems, the preview lines and the summary to `out`; returns
// the exit status.
int check_command(const std::string& dir, std::FILE* out);

}  // namespace addrdb
