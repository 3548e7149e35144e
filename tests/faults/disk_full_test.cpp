// addrfix meets a write that fails as on a full disk: through the file
// layer's short-write seam at every Nth write of a sweep, and on a small
// tmpfs that really fills up. The old files stay byte for byte as they were,
// TVIOERR.OR holds the first error, the program ends with exit code 0 after
// its fatal screen, and a later run on a disk with room mends everything.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "addrdb/gen.h"
#include "app/fix_run.h"
#include "platform/dos_file.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"
#include "support/startup_support.h"
#include "support/tmux_pane.h"

namespace {

using db_fixture::TempDir;
using fault_run::DbBytes;
using fault_run::output_tail;
using fault_run::ScopedEnv;

constexpr const char* report_head = "Database I/O Fatal Error generated at ";
constexpr const char* fatal_screen_head = "Database I/O Fatal Error generated at  ";
constexpr int short_write_error = 101;
constexpr const char* short_write_line = "Error 101 Disk write error\r\n";

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

DbBytes small_database(TempDir& dir) {
    EXPECT_EQ(fault_run::db_generate_mixed(dir.path(), 200, 23), "");
    return fault_run::db_bytes(dir.path());
}

// How a run that met a failing write must end: the fatal screen and report
// of a disk write error, wherever the full disk was met (the file layer
// writes behind, so on a real disk often only at a later call).
// `report_written`: the report itself could be written (the failure was a
// single write, or the report is on another disk).
void expect_write_error_end(const ProgramResult& r, const DbBytes& before, const std::string& dir,
                            const std::string& cwd, bool report_written) {
    ASSERT_FALSE(r.timed_out) << output_tail(r.out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(fault_run::sanitizer_report(r), "");
    EXPECT_EQ(r.status, 0) << "a fatal stop ends with exit code 0";
    EXPECT_EQ(fault_run::db_difference(before, fault_run::db_bytes(dir)), "");
    ASSERT_NE(r.out.find(fatal_screen_head + std::to_string(short_write_error) + "\n"), std::string::npos)
        << "the fatal screen of a write error: " << output_tail(r.out);
    EXPECT_NE(r.out.find("Disk write error"), std::string::npos);
    const std::string report = test_file_read(cwd + "/" + fault_run::report_file);
    if (report_written || !report.empty()) {
        EXPECT_EQ(report.rfind(report_head, 0), 0u) << report;
        EXPECT_EQ(count_of(report, report_head), 1u) << "one report, of the first error: " << report;
        EXPECT_NE(report.find(short_write_line), std::string::npos) << report;
        EXPECT_NE(report.find("File: "), std::string::npos) << report;
    }
}

// After a failed run, a run with room to write completes and keeps every
// live record; nothing the failed run left is in its way.
void expect_mended_by_a_whole_run(const std::string& original, const std::string& dir, const std::string& cwd,
                                  bool purge) {
    const ProgramResult again = fault_run::addrfix_run(dir, cwd, fault_run::run_keys(purge));
    ASSERT_FALSE(again.timed_out);
    EXPECT_EQ(again.status, 0) << output_tail(again.out);
    EXPECT_EQ(fault_run::check_problems(dir), "");
    EXPECT_EQ(fault_run::diff_lines(original, dir), "");
    EXPECT_EQ(fault_run::stray_files(dir), std::vector<std::string>{});
}

class FailingWrite : public ::testing::TestWithParam<bool> {};

// The Nth write fails, N swept from the first write of the run to past its
// last, write by write at the start (a rebuild of this database makes some 25
// writes) and then in growing steps.
TEST_P(FailingWrite, AtEveryPointOfTheRunTheOldFilesStayAndTheFirstErrorIsReported) {
    const bool purge = GetParam();
    TempDir original;
    const DbBytes before = small_database(original);
    int failed_runs = 0;
    bool reached_the_end = false;
    for (std::uint64_t n = 1; n < 100000 && !reached_the_end; n = n < 32 ? n + 1 : n + n / 4) {
        SCOPED_TRACE(std::string(dos_seam_short_write) + "=" + std::to_string(n));
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), before);
        ProgramResult r;
        {
            const ScopedEnv fail_at(dos_seam_short_write, std::to_string(n));
            r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
        }
        if (!file_exists(cwd.file(fault_run::report_file)) && r.status == 0) {
            // Fewer writes than n: a whole run.
            reached_the_end = true;
            EXPECT_EQ(fault_run::check_problems(dir.path()), "");
            EXPECT_EQ(fault_run::diff_lines(original.path(), dir.path()), "");
            continue;
        }
        ++failed_runs;
        expect_write_error_end(r, before, dir.path(), cwd.path(), true);
        if (n % 4 == 1) expect_mended_by_a_whole_run(original.path(), dir.path(), cwd.path(), purge);
    }
    EXPECT_TRUE(reached_the_end);
    EXPECT_GE(failed_runs, 20) << "the sweep must cover the run";
    RecordProperty("failed_runs", failed_runs);
}

// From the Nth write on, every write fails, as a disk that stays full: the
// report file cannot be written either, yet the screen tells the error.
TEST_P(FailingWrite, ADiskThatStaysFullStillEndsWithTheFatalScreen) {
    const bool purge = GetParam();
    TempDir original;
    const DbBytes before = small_database(original);
    // All within the run's writes (an index rebuild of this database makes
    // some 25 writes, a purge more than twice as many).
    for (int n : {1, 2, 3, 12, 20}) {
        SCOPED_TRACE(std::string(dos_seam_short_write) + "=" + std::to_string(n) + "+");
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), before);
        ProgramResult r;
        {
            const ScopedEnv fail_from(dos_seam_short_write, std::to_string(n) + "+");
            r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
        }
        expect_write_error_end(r, before, dir.path(), cwd.path(), false);
        expect_mended_by_a_whole_run(original.path(), dir.path(), cwd.path(), purge);
    }
}

// With the indexes built on helper threads during the first pass, the
// failing write is met by any of the threads, as they happen to run: the
// run ends the same way. (All the writes named fall within either run.)
TEST_P(FailingWrite, WithTheIndexesBuiltBesideTheFirstPassTheEndIsTheSame) {
    const bool purge = GetParam();
    TempDir original;
    const DbBytes before = small_database(original);
    const ScopedEnv helper(fix_seam_helper_from, "1");
    for (const std::string fail : {"1", "5", "9", "14", "20", "6+", "15+"}) {
        SCOPED_TRACE(std::string(dos_seam_short_write) + "=" + fail);
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), before);
        ProgramResult r;
        {
            const ScopedEnv fail_at(dos_seam_short_write, fail);
            r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
        }
        expect_write_error_end(r, before, dir.path(), cwd.path(), fail.back() != '+');
        expect_mended_by_a_whole_run(original.path(), dir.path(), cwd.path(), purge);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FailingWrite, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Purge" : "IndexesOnly"); });

// ---- A real full disk ---------------------------------------------------------------

// A tmpfs of a given size mounted on a fresh directory, unmounted when the
// object goes.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
        else error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_ && ::umount2(dir_.path().c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount failed";
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Makes the file system read-only; false when it cannot.
    bool read_only() { return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

constexpr std::size_t page = 4096;

std::size_t pages_of(const DbBytes& db) {
    std::size_t pages = 0;
    for (const auto& bytes : db.bytes) pages += (bytes.size() + page - 1) / page;
    return pages;
}

TEST_P(FailingWrite, OnATmpfsThatFillsUpTheOldFilesStay) {
    const bool purge = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir original;
    const DbBytes before = small_database(original);
    const std::size_t old_pages = pages_of(before);
    // From room for the old files and a page more up to room for old and
    // new files together: the run fails at every point of the temporary
    // files' growth, then completes.
    int reported = 0;
    int kept = 0;
    bool completed = false;
    for (std::size_t extra = 1; extra <= old_pages + 4 && !completed; ++extra) {
        SCOPED_TRACE("tmpfs of " + std::to_string(old_pages + extra) + " pages");
        SmallDisk disk((old_pages + extra) * page);
        if (!disk.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << disk.error();
        TempDir cwd;   // the report goes to another disk
        fault_run::db_bytes_write(disk.path(), before);
        const ProgramResult r = fault_run::addrfix_run(disk.path(), cwd.path(), fault_run::run_keys(purge));
        if (file_exists(cwd.file(fault_run::report_file))) {
            ++reported;
            expect_write_error_end(r, before, disk.path(), cwd.path(), true);
        } else if (r.status == 0) {
            completed = true;
            EXPECT_EQ(fault_run::check_problems(disk.path()), "");
            EXPECT_EQ(fault_run::diff_lines(original.path(), disk.path()), "");
        } else {
            // The new files were made but could not take the old names: the
            // run says so and keeps the old files, with nothing left beside.
            ++kept;
            EXPECT_EQ(r.status, 1) << output_tail(r.out);
            EXPECT_EQ(fault_run::db_difference(before, fault_run::db_bytes(disk.path())), "");
            EXPECT_EQ(fault_run::stray_files(disk.path()), std::vector<std::string>{});
        }
    }
    EXPECT_TRUE(completed) << "with room for both the run completes";
    EXPECT_GE(reported, 1) << "a temporary file that cannot grow stops the run with the fatal report";
    RecordProperty("reported", reported);
    RecordProperty("kept", kept);
}

// A data directory on a read-only disk: the data file cannot be opened for
// writing, so the run stops with the open error before anything is made.
TEST_P(FailingWrite, OnAReadOnlyDiskTheRunStopsWithTheOpenError) {
    const bool purge = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir original;
    const DbBytes before = small_database(original);
    SmallDisk disk(4 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << disk.error();
    fault_run::db_bytes_write(disk.path(), before);
    ASSERT_TRUE(disk.read_only());
    TempDir cwd;
    const ProgramResult r = fault_run::addrfix_run(disk.path(), cwd.path(), fault_run::run_keys(purge) + "x");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("* Check if Any Files Are Missing and That The Disk Is not Full *"), std::string::npos)
        << output_tail(r.out);
    EXPECT_EQ(fault_run::db_difference(before, fault_run::db_bytes(disk.path())), "");
    EXPECT_EQ(fault_run::stray_files(disk.path()), std::vector<std::string>{});
}

// A failing write while the current directory, where the report goes, is
// read-only: the report cannot be made, yet the fatal screen appears and the
// program ends with exit code 0.
TEST_P(FailingWrite, WithoutRoomForTheReportTheFatalScreenStillAppears) {
    const bool purge = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir original, dir;
    const DbBytes before = small_database(original);
    fault_run::db_bytes_write(dir.path(), before);
    SmallDisk cwd(1024 * 1024);
    if (!cwd.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here: " << cwd.error();
    ASSERT_TRUE(cwd.read_only());
    ProgramResult r;
    {
        const ScopedEnv fail_at(dos_seam_short_write, "7");
        r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge));
    }
    expect_write_error_end(r, before, dir.path(), cwd.path(), false);
    EXPECT_FALSE(file_exists(cwd.path() + "/" + fault_run::report_file));
    expect_mended_by_a_whole_run(original.path(), dir.path(), original.path(), purge);
}

// The same stop in a real terminal: after the fatal screen and its key the
// terminal is given back as it was, and the exit status is 0.
TEST(FailingWriteInATerminal, TheTerminalIsGivenBack) {
    if (!tmux_available()) GTEST_SKIP() << "tmux cannot be run here";
    TempDir data, cwd;
    const DbBytes before = small_database(data);
    TmuxPane pane;
    const std::string command = "cd " + cwd.path() + " && stty -g > modes.before; env " +
                                std::string(dos_seam_short_write) + "=30 TERM=xterm-256color LANG=C.UTF-8 " +
                                "LC_ALL=C.UTF-8 " + ADDR_BUILD_DIR + "/addrfix " + data.path() +
                                "; echo $? > status; stty -g > modes.after";
    if (!tmux_pane_start(pane, command, 80, 25)) GTEST_SKIP() << "tmux cannot start a server";
    const bool shown = tmux_pane_wait_for(pane, "Purge Deleted Records", 60);
    if (shown) tmux_pane_send_keys(pane, "F10");
    const bool fatal = shown && tmux_pane_wait_for(pane, "Press Any Key to Continue", 120);
    const bool screen_ok = fatal && tmux_pane_wait_for(pane, "Disk write error", 5);
    if (fatal) tmux_pane_send_keys(pane, "x");
    const bool ended = fatal && tmux_pane_wait_dead(pane, 60);
    tmux_pane_stop(pane);
    ASSERT_TRUE(shown) << "the recovery screen";
    ASSERT_TRUE(fatal) << "the fatal screen";
    EXPECT_TRUE(screen_ok);
    ASSERT_TRUE(ended);
    EXPECT_EQ(test_file_read(cwd.file("status")), "0\n");
    const std::string modes = test_file_read(cwd.file("modes.before"));
    EXPECT_FALSE(modes.empty());
    EXPECT_EQ(test_file_read(cwd.file("modes.after")), modes) << "the terminal modes are given back";
    EXPECT_EQ(fault_run::db_difference(before, fault_run::db_bytes(data.path())), "");
    EXPECT_NE(test_file_read(cwd.file(fault_run::report_file)).find(short_write_line), std::string::npos);
}

}  // namespace
