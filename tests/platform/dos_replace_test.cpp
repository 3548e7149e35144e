/*
 * Exercises the DOS file layer against real files: replacing a file under its name, committing
 * data to disk, and opening things that are not regular files. Each replace or commit test works
 * in its own temporary directory and checks the result through plain host streams, not through the
 * layer under test. Commits come in two steps: a begin call per handle hands out a ticket, and one
 * later wait covers them together. Failures are read from the shared dos_error, so it has to be
 * checked before another call can change it.
 */
#include "platform/dos_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so compare against non-empty bytes to
// prove that a file exists.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DosFileReplace, TakesTheNameOfAnExistingFileInOneStep) {
    db_fixture::TempDir dir;
    put(dir.file("TVFIX.A-_"), "new");
    put(dir.file("ADDRES1.DAT"), "old");
    ASSERT_TRUE(dos_file_replace(dir.file("TVFIX.A-_").c_str(), dir.file("ADDRES1.DAT").c_str()));
    EXPECT_EQ(contents(dir.file("ADDRES1.DAT")), "new");
    EXPECT_FALSE(fs::exists(dir.file("TVFIX.A-_")));
}

// Descriptors of this process still open on a file whose name is gone.
int open_deleted_files() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        // Linux appends this 10-character suffix to the link target of a descriptor whose file was
        // unlinked. A descriptor that closes between the listing and the readlink gives an error
        // and is skipped.
        if (!error && target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0) ++count;
    }
    return count;
}

TEST(DosFileReplace, ALargeReplacedFileIsLetGoSoonAfter) {
    // Its blocks are freed by a helper thread: the rename has not waited for
    // that, and no descriptor of it stays behind.
    db_fixture::TempDir dir;
    // The baseline is taken first, so deleted files that the process already held open do not
    // count against the replace.
    const int deleted_before = open_deleted_files();
    put(dir.file("TVFIX.A-_"), "new");
    put(dir.file("ADDRES1.DAT"), std::string(3u << 20, 'o'));
    ASSERT_TRUE(dos_file_replace(dir.file("TVFIX.A-_").c_str(), dir.file("ADDRES1.DAT").c_str()));
    EXPECT_EQ(contents(dir.file("ADDRES1.DAT")), "new");
    // Polls for at most 300 rounds of 10 ms, about 3 seconds, since the release happens on another
    // thread. The check after the loop decides the result.
    for (int wait = 0; wait < 300 && open_deleted_files() > deleted_before; ++wait) usleep(10000);
    EXPECT_EQ(open_deleted_files(), deleted_before);
}

TEST(DosFileCommit, CommitsBegunTogetherAreAllThereAfterTheWait) {
    db_fixture::TempDir dir;
    // More of them than are synced on helper threads at once.
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("F" + std::to_string(i) + ".DAT");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::int16_t h = dos_file_create(dir.file(names[i].c_str()).c_str(), 0);
        ASSERT_GE(h, 0);
        // Sizes run from 40000 to 59000 bytes, so each still fits the 16-bit length of
        // dos_file_write. With this formula, an index above 25 would exceed 65535.
        const std::string bytes(40000 + 1000 * i, static_cast<char>('a' + i % 26));
        ASSERT_EQ(dos_file_write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size())),
                  static_cast<std::int32_t>(bytes.size()));
        DosCommitTicket ticket = 0;
        ASSERT_TRUE(dos_file_commit_begin(h, ticket));
        EXPECT_NE(ticket, 0u);
        // The written bytes are with the host at once; the handle may go.
        EXPECT_EQ(contents(dir.file(names[i].c_str())), bytes);
        ASSERT_TRUE(dos_file_close(h));
    }
    // Starts at a non-zero value so that the check below proves the wait resets it to 0, meaning
    // that no commit failed.
    DosCommitTicket failed = 7;
    EXPECT_TRUE(dos_commits_wait(failed));
    EXPECT_EQ(failed, 0u);
    // Nothing is left to wait for.
    EXPECT_TRUE(dos_commits_wait(failed));
}

TEST(DosFileCommit, AWriteThatFailsWhenACommitBeginsFailsAtOnce) {
    db_fixture::TempDir dir;
    const std::string file = dir.file("FULL.DAT");
    // The body runs in a child process, so the lowered file size limit and the ignored signal do
    // not reach other tests. The 30000-byte write is accepted before the limit drops to 8192, so
    // the failure surfaces only when the commit begins. SIGXFSZ must be ignored, or its default
    // action would kill the child instead of letting the host write fail. A failed begin leaves
    // ticket at 0 and gives the wait nothing to report. The exit code carries all the checks back
    // to the parent.
    EXPECT_EXIT(
        {
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            const std::string bytes(30000, 'x');
            const bool stored = dos_file_write(h, bytes.data(), 30000) == 30000;
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 8192;
            setrlimit(RLIMIT_FSIZE, &limit);
            DosCommitTicket ticket = 9;
            const bool begun = dos_file_commit_begin(h, ticket);
            const std::uint16_t error = dos_error;
            DosCommitTicket failed = 9;
            const bool waited = dos_commits_wait(failed);
            std::exit(stored && !begun && ticket == 0 && error == dos_disk_full && waited && failed == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DosFileReplace, FindsTheTargetWhateverItsCase) {
    db_fixture::TempDir dir;
    put(dir.file("new.tmp"), "new");
    put(dir.file("addres1.dat"), "old");
    ASSERT_TRUE(dos_file_replace(dir.file("NEW.TMP").c_str(), dir.file("ADDRES1.DAT").c_str()));
    // The old name is replaced, not joined by a second file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // A single entry proves both that the source name is gone and that the target kept its
    // lower-case spelling.
    EXPECT_EQ(names, std::vector<std::string>{"addres1.dat"});
    EXPECT_EQ(contents(dir.file("addres1.dat")), "new");
}

TEST(DosFileReplace, WithoutATargetItIsARename) {
    db_fixture::TempDir dir;
    put(dir.file("A"), "a");
    ASSERT_TRUE(dos_file_replace(dir.file("A").c_str(), dir.file("B").c_str()));
    EXPECT_EQ(contents(dir.file("B")), "a");
}

TEST(DosFileReplace, RefusesAMissingSourceAndADirectoryTarget) {
    db_fixture::TempDir dir;
    put(dir.file("OLD"), "old");
    // The source is missing while the target exists, so the old contents must survive the refused
    // call.
    EXPECT_FALSE(dos_file_replace(dir.file("MISSING").c_str(), dir.file("OLD").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);
    EXPECT_EQ(contents(dir.file("OLD")), "old");

    fs::create_directory(dir.file("SUB"));
    // A file may not take the name of a directory, and the source must still be there afterwards.
    EXPECT_FALSE(dos_file_replace(dir.file("OLD").c_str(), dir.file("SUB").c_str()));
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_EQ(contents(dir.file("OLD")), "old");
}

TEST(DosDirCommit, CommitsAnExistingDirectoryAndRefusesAMissingOne) {
    db_fixture::TempDir dir;
    EXPECT_TRUE(dos_dir_commit(dir.path().c_str()));
    EXPECT_FALSE(dos_dir_commit(dir.file("NOT-THERE").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);
}

TEST(DosFileOpen, APipeOrSocketUnderAFileNameIsRefusedAtOnce) {
    db_fixture::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("PIPE").c_str(), 0600), 0);
    // Nobody writes to the pipe: an open that waited for a writer would hang.
    EXPECT_LT(dos_file_open(dir.file("PIPE").c_str(), dos_open_read_write), 0);
    EXPECT_EQ(dos_error, dos_access_denied);
    // Opening a pipe for reading only is the case that normally blocks until a writer appears.
    EXPECT_LT(dos_file_open(dir.file("PIPE").c_str(), dos_open_read), 0);

    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = dir.file("SOCK");
    // sun_path is a fixed-size array. The strict comparison leaves room for the terminating zero
    // that the copy below includes.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // Binding creates the socket's entry in the directory, which gives the open below a name to
    // find.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_LT(dos_file_open(sock_path.c_str(), dos_open_read_write), 0);
    ::close(sock);
}

TEST(DosFileOpen, ADeviceStillReadsAndWritesAsItWaits) {
    const std::int16_t h = dos_file_open("/dev/zero", dos_open_read_write);
    ASSERT_GE(h, 0);
    char buffer[64];
    // Filled with a non-zero byte first, so a zero in the last position shows that the read really
    // reached the end of the buffer.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(dos_file_read(h, buffer, sizeof buffer), 64);
    EXPECT_EQ(buffer[63], 0);
    EXPECT_TRUE(dos_file_close(h));
}

}  // namespace
