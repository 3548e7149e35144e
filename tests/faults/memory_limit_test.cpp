// addrfix under a limit on its address space (`ulimit -v`), on a database
// whose indexes are built on helper threads: wherever the memory runs out
// (the main thread, a key builder's page pool, a library's string), the run
// ends in the "NOT ENOUGH MEMORY" stop box with exit code 0, or completes
// when the limit happens not to be reached; never by a signal. The old files
// stay as they were, no temporary file is left, and the database is healthy
// with every live record afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fix_run.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"

namespace {

using db_fixture::TempDir;
using fault_run::DbBytes;
using fault_run::output_tail;

constexpr const char* stop_box_text = "NOT ENOUGH MEMORY Press Any Key to Continue";
constexpr const char* completed_text = "Process Completed - Press Any Key to Continue";
constexpr const char* journal_name = "TVFIX.A-J";

// Large enough for the helpers' page pools and the block cache to matter;
// the seam starts the helpers for it.
constexpr std::int64_t records = 30000;

struct LimitCase {
    unsigned long long kib;   // the address space, as `ulimit -v` gives it
    bool purge;
};

// From below what the program needs to start to above what a whole run
// takes. Between them the memory runs out at different places: the main
// thread before or during the run, one or both key builders, or, where the
// block cache or a helper thread cannot be had at all, nowhere (the run then
// does without them).
const LimitCase limit_cases[] = {
    {10000, true},  {25000, true},  {40000, true},  {45000, true},  {50000, true},  {90000, true},
    {100000, true}, {400000, true}, {10000, false}, {40000, false}, {90000, false}, {400000, false},
};

ProgramResult limited_run(const std::string& dir, const std::string& cwd, bool purge, unsigned long long kib) {
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {dir};
    run.input = fault_run::run_keys(purge);
    run.directory = cwd;
    run.env = {std::string(fix_seam_helper_from) + "=1"};
    run.address_space_bytes = kib * 1024;
    run.seconds = 120;
    return program_run(run);
}

TEST(MemoryLimit, EveryCaseEndsInTheStopBoxOrCompletesAndLosesNothing) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any of these limits";
#endif
    TempDir original_dir;
    ASSERT_EQ(fault_run::db_generate_mixed(original_dir.path(), records, 12), "");
    const std::string original = original_dir.path();
    const DbBytes before = fault_run::db_bytes(original);
    ASSERT_TRUE(before.present[0]);
    int stopped = 0;
    int completed = 0;
    for (const LimitCase& c : limit_cases) {
        SCOPED_TRACE("ulimit -v " + std::to_string(c.kib) + (c.purge ? ", purge" : ", indexes only"));
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), before);
        const ProgramResult r = limited_run(dir.path(), cwd.path(), c.purge, c.kib);
        ASSERT_FALSE(r.timed_out) << output_tail(r.out);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.status, 0) << r.err << output_tail(r.out);
        const bool boxed = r.out.find(stop_box_text) != std::string::npos;
        if (boxed) {
            ++stopped;
            // Stopped before its journal was whole: the old files as they
            // were. Once it is, the next start completes the replacement.
            if (file_exists(dir.file(journal_name))) {
                const ProgramResult next = fault_run::addrfix_run(dir.path(), cwd.path(), "");
                EXPECT_EQ(next.status, 1) << output_tail(next.out);
            } else {
                EXPECT_EQ(fault_run::db_difference(before, fault_run::db_bytes(dir.path())), "");
            }
        } else {
            ++completed;
            EXPECT_NE(r.out.find(completed_text), std::string::npos) << output_tail(r.out);
        }
        EXPECT_EQ(fault_run::stray_files(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(fault_run::check_problems(dir.path()), "");
        EXPECT_EQ(fault_run::diff_lines(original, dir.path()), "");
        EXPECT_FALSE(file_exists(cwd.file(fault_run::report_file))) << "no I/O error was met";
    }
    // The table reaches both ends: some limits are met, the largest is not.
    EXPECT_GE(stopped, 1);
    EXPECT_GE(completed, 1);
    RecordProperty("stopped", stopped);
}

}  // namespace
