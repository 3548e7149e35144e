// addrfix meets a commit whose sync to the disk fails (the file layer's sync
// seam), for every commit of the run in turn. Most of a run's commits are
// brought to the disk on helper threads and waited for together, so the
// failure comes back by the commit's ticket: the report must name the file
// of that very commit. Each run ends in the fatal screen with exit code 0,
// the old files stay byte for byte as they were, and a later run mends all.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "app/fix_run.h"
#include "platform/dos_file.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"
#include "support/startup_support.h"

namespace {

using db_fixture::TempDir;
using fault_run::DbBytes;
using fault_run::output_tail;
using fault_run::ScopedEnv;

constexpr const char* fatal_screen_line = "Database I/O Fatal Error generated at  31\n";
constexpr const char* report_error_line = "Error 31 UnRecognized\r\n";
constexpr const char* file_line = "File: ";

// The file a report names, without its directory.
std::string reported_file(const std::string& report) {
    const std::size_t at = report.find(file_line);
    if (at == std::string::npos) return "";
    const std::size_t end = report.find("\r\n", at);
    const std::string path = report.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    return path.substr(path.find_last_of('\\') + 1);
}

class FailingSync : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(FailingSync, TheReportNamesTheFileWhoseCommitFailedAndTheOldFilesStay) {
    const auto [purge, helpers] = GetParam();
    TempDir original;
    ASSERT_EQ(fault_run::db_generate_mixed(original.path(), 200, 31), "");
    const DbBytes before = fault_run::db_bytes(original.path());
    // Every file the run makes is committed; the data file only when purging.
    std::set<std::string> made = {"TVFIX.A-A", "TVFIX.A-B", "TVFIX.A-J"};
    if (purge) made.insert("TVFIX.A-_");
    const ScopedEnv helper(fix_seam_helper_from, helpers ? "1" : "100000000");
    std::set<std::string> named;
    bool reached_the_end = false;
    for (int n = 1; n <= 12 && !reached_the_end; ++n) {
        SCOPED_TRACE(std::string(dos_seam_sync_fail) + "=" + std::to_string(n));
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), before);
        ProgramResult r;
        {
            const ScopedEnv fail_at(dos_seam_sync_fail, std::to_string(n));
            r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
        }
        ASSERT_FALSE(r.timed_out) << output_tail(r.out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(fault_run::sanitizer_report(r), "");
        EXPECT_EQ(r.status, 0) << output_tail(r.out);
        if (!file_exists(cwd.file(fault_run::report_file))) {
            // Fewer commits than n: a whole run.
            reached_the_end = true;
            EXPECT_EQ(fault_run::check_problems(dir.path()), "");
            EXPECT_EQ(fault_run::diff_lines(original.path(), dir.path()), "");
            continue;
        }
        EXPECT_NE(r.out.find(fatal_screen_line), std::string::npos) << output_tail(r.out);
        const std::string report = test_file_read(cwd.file(fault_run::report_file));
        EXPECT_NE(report.find(report_error_line), std::string::npos) << report;
        const std::string file = reported_file(report);
        EXPECT_EQ(made.count(file), 1u) << "not a file the run commits: " << report;
        named.insert(file);
        EXPECT_EQ(fault_run::db_difference(before, fault_run::db_bytes(dir.path())), "");
        // A run with a sound disk completes from what this one left.
        const ProgramResult again = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
        EXPECT_EQ(again.status, 0) << output_tail(again.out);
        EXPECT_EQ(fault_run::check_problems(dir.path()), "");
        EXPECT_EQ(fault_run::diff_lines(original.path(), dir.path()), "");
        EXPECT_EQ(fault_run::stray_files(dir.path()), std::vector<std::string>{});
    }
    EXPECT_TRUE(reached_the_end);
    // Each commit failing in turn names each file in turn: a failure named
    // by its place among the commits would name one file for another's.
    EXPECT_EQ(named, made);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailingSync, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Purge" : "IndexesOnly") +
                                    (std::get<1>(info.param) ? "Helpers" : "MainThread");
                         });

}  // namespace
