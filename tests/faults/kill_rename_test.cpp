// addrfix killed at the moments that matter most: just before and just after
// each rename of the file replacement (the file layer's kill seam). The data
// file must be there, old or new, and one more run mends the rest.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <tuple>

#include "platform/dos_file.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"

namespace {

using db_fixture::TempDir;

using fault_run::ScopedEnv;

class KillAtRename : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(KillAtRename, BeforeOrAfterAnyRenameLeavesTheOldOrTheNewDataFile) {
    const auto [purge, after] = GetParam();
    const fault_run::KillReference& ref = fault_run::kill_reference(purge);
    ASSERT_EQ(ref.error, "");
    const char* seam = after ? dos_seam_kill_after_rename : dos_seam_kill_before_rename;
    constexpr int renames_max = 20;
    int n = 1;
    for (; n <= renames_max; ++n) {
        SCOPED_TRACE(std::string(seam) + "=" + std::to_string(n));
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), ref.before);
        ProgramResult r;
        {
            const ScopedEnv kill_at(seam, std::to_string(n));
            r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge),
                                       fault_run::run_bound_seconds);
        }
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(fault_run::sanitizer_report(r), "");
        const bool killed = r.signal == SIGKILL;
        if (!killed) {
            EXPECT_EQ(r.status, 0);
        }
        fault_run::expect_old_or_new_then_mended(ref, dir.path(), cwd.path(), purge);
        if (!killed) break;   // the run makes fewer renames than n
    }
    // The data file (when purging) and both index files are renamed at
    // least once each.
    EXPECT_GT(n, purge ? 3 : 2);
    EXPECT_LE(n, renames_max) << "the run never ended without a kill";
    RecordProperty("renames", n - 1);
}

// Killed at a rename, and the next run killed again at its first rename
// (the completion of the journal the first left, or its own replacement):
// the data file is still there, and a third run mends everything.
TEST_P(KillAtRename, AKillDuringTheCompletionOfACutRunLosesNothing) {
    const auto [purge, after] = GetParam();
    const fault_run::KillReference& ref = fault_run::kill_reference(purge);
    ASSERT_EQ(ref.error, "");
    const char* seam = after ? dos_seam_kill_after_rename : dos_seam_kill_before_rename;
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(std::string(seam) + "=" + std::to_string(n) + ", then 1");
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), ref.before);
        for (int kill_at : {n, 1}) {
            const ScopedEnv kill(seam, std::to_string(kill_at));
            const ProgramResult r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge),
                                                           fault_run::run_bound_seconds);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(fault_run::sanitizer_report(r), "");
        }
        fault_run::expect_old_or_new_then_mended(ref, dir.path(), cwd.path(), purge);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, KillAtRename, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Purge" : "IndexesOnly") +
                                    (std::get<1>(info.param) ? "After" : "Before");
                         });

}  // namespace
