#include "platform/disk_sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/dos_file.h"
#include "platform/helper_thread.h"
#include "support/fresh_process.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool open_here(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor of a scratch file that the syncer may close.
int scratch(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// Waits (a while at most) for the syncer to close fd.
bool closed_soon(int fd) {
    for (int i = 0; i < 2000 && open_here(fd); ++i) ::usleep(1000);
    return !open_here(fd);
}

TEST(DiskSync, AForkedChildClosesAtOnceAndLeavesItsParentsSyncerAlone) {
    char dir[] = "/tmp/disk_sync_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/F";
    const int first = scratch(file);
    ASSERT_GE(first, 0);
    disk_close_soon(first);   // the parent's syncer, started if it was not
    ASSERT_TRUE(closed_soon(first));
    const std::size_t held = helper_jobs_held();
    ASSERT_GE(held, 1u);
    EXPECT_EXIT(
        {
            const int fd = scratch(file);
            disk_close_soon(fd);
            // The child has no syncer: the close is made at once, and the
            // exit policy finds nothing of the parent's to end.
            std::exit(fd >= 0 && !open_here(fd) && helper_jobs_held() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The parent's syncer still takes jobs.
    const int later = scratch(file);
    disk_close_soon(later);
    EXPECT_TRUE(closed_soon(later));
    EXPECT_EQ(helper_jobs_held(), held);
    ::unlink(file.c_str());
    ::rmdir(dir);
}

// The exit policy's order is the case's own in a fresh process.
class DiskSyncExit : public FreshProcessTest {
protected:
    DiskSyncExit() : FreshProcessTest("ADDR_DISK_SYNC_TEST_DIR", "disk_sync_exit_") {}
};

std::string notes_path;
std::string file_path;

// Runs after the exit policy: the syncer has ended, and a close handed over
// now is made at once.
void after_the_policy() {
    const int fd = scratch(file_path);
    disk_close_soon(fd);
    const bool closed = !open_here(fd);   // before the notes take its number
    std::FILE* f = std::fopen(notes_path.c_str(), "w");
    std::fprintf(f, "held %zu, closed at once %d\n", helper_jobs_held(), closed ? 1 : 0);
    std::fclose(f);
}

TEST_F(DiskSyncExit, TheSyncerEndsAtTheExitAndLaterJobsAreDoneAtOnce) {
    EXPECT_EXIT(
        {
            notes_path = name("notes.txt");
            file_path = name("F");
            std::atexit(after_the_policy);
            dos_files_init();
            const int fd = scratch(file_path);
            disk_close_soon(fd);
            if (!closed_soon(fd) || helper_jobs_held() != 1) std::_Exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(name("notes.txt")), "held 0, closed at once 1\n");
}

}  // namespace
