// Support for the fault tests: the database of a directory taken as bytes,
// addrfix run on it with the keys of a purge or an index rebuild, and the
// verdicts that every fault case ends with (addrdb check and diff in process,
// sanitizer reports in a child's error output).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/program_run.h"

namespace fault_run {

inline constexpr std::array<const char*, 3> database_files = {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"};
inline constexpr const char* report_file = "TVIOERR.OR";

// The keys of a whole run: F10 with the default purge answer Y, or N first.
// Nothing follows them, so the closing "Press Any Key" gets the Esc of the
// input's end.
std::string run_keys(bool purge);

// A database made by addrdb gen with a fifth of its records deleted and a
// third carrying memo chains; "" when made, else why not.
std::string db_generate_mixed(const std::string& dir, std::int64_t records, std::uint64_t seed);

// The three files of a database by their bytes; a missing file (or anything
// that is not a plain file) is empty and marked absent.
struct DbBytes {
    std::array<std::vector<std::uint8_t>, 3> bytes;
    std::array<bool, 3> present{};
    bool operator==(const DbBytes&) const = default;
};
DbBytes db_bytes(const std::string& dir);
void db_bytes_write(const std::string& dir, const DbBytes& db);
// What differs between two snapshots, "" when nothing does.
std::string db_difference(const DbBytes& before, const DbBytes& after);

inline constexpr const char* journal_file = "TVFIX.A-J";
inline constexpr const char* notice_key = "\r";

// addrfix on data_dir, started in cwd (where TVIOERR.OR and TVATTR.SET are),
// with `keys` on standard input, killed after `seconds`. When a journal is
// left in data_dir, notice_key goes first, for the notice it brings.
ProgramResult addrfix_run(const std::string& data_dir, const std::string& cwd, const std::string& keys,
                          double seconds = 60);

// Sets an environment variable (a fault seam of the file layer) for the
// children started while it lives; the value it had before (one the whole
// test run was given, say) comes back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_value_ = false;
    std::string previous_;
};

// The last part of a program's output, for failure messages.
std::string output_tail(const std::string& text);

// What a child reported of the sanitizers, or "" when it reported nothing.
std::string sanitizer_report(const ProgramResult& r);

// addrdb check in process: "" when the database is healthy, else its problems.
std::string check_problems(const std::string& dir);
// addrdb check's problems of one file only ("ADDRES1.K1").
std::string check_problems_of(const std::string& dir, const std::string& file);
// addrdb diff in process: "" when new_dir holds every live record of old_dir.
std::string diff_lines(const std::string& old_dir, const std::string& new_dir);

// Names in dir other than the database's three files.
std::vector<std::string> stray_files(const std::string& dir);

// ---- Kills in the middle of a run ----------------------------------------------

// A generated database of some hundred records (freed records and memo
// chains among them) and what one whole run in a mode makes of it.
struct KillReference {
    db_fixture::TempDir original;
    DbBytes before;
    DbBytes after;
    double seconds = 0;   // wall time of the whole run
    std::string error;    // why it could not be made; "" when it was
};
// Made once per mode and process.
const KillReference& kill_reference(bool purge);

inline constexpr double run_bound_seconds = 60;

// After a kill: ADDRES1.DAT is the original or the complete new file, and a
// whole run then leaves a healthy database with every live record of the
// original and nothing else in the directory (gtest failures otherwise).
// The wall time of that whole run goes to *seconds when given.
void expect_old_or_new_then_mended(const KillReference& ref, const std::string& dir, const std::string& cwd,
                                   bool purge, double* seconds = nullptr);

}  // namespace fault_run
