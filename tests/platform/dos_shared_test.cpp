// The file services that keep the program safe beside other programs and
// users: creation that never follows or truncates what stood under a name,
// a file's identity, the owner and mode a new file takes over, and the lock
// of a whole file.
#include "platform/dos_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/db_fixture.h"

namespace {

namespace fs = std::filesystem;
using db_fixture::TempDir;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool is_regular(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whatever stands under the name of a file being created goes as a name,
// and the file made is a new plain file: a link is not followed, a second
// name of another file does not cut that file short.
TEST(DosFileCreate, MakesANewPlainFileWhateverStoodUnderTheName) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant;
    };
    const Case cases[] = {
        {"nothing", [](const TempDir&) {}},
        {"an older file", [](const TempDir& d) { put(d.file("NEW"), "older and longer"); }},
        {"a link to a file elsewhere",
         [](const TempDir& d) { ASSERT_EQ(::symlink(d.file("VICTIM").c_str(), d.file("NEW").c_str()), 0); }},
        {"a link to a file not there yet",
         [](const TempDir& d) { ASSERT_EQ(::symlink(d.file("ABSENT").c_str(), d.file("NEW").c_str()), 0); }},
        {"a second name of another file",
         [](const TempDir& d) { ASSERT_EQ(::link(d.file("VICTIM").c_str(), d.file("NEW").c_str()), 0); }},
        {"a pipe", [](const TempDir& d) { ASSERT_EQ(::mkfifo(d.file("NEW").c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        put(dir.file("VICTIM"), "the victim's bytes");
        c.plant(dir);
        const std::int16_t h = dos_file_create(dir.file("NEW").c_str(), 0);
        ASSERT_GE(h, 0);
        EXPECT_EQ(dos_file_length(h), 0);
        ASSERT_EQ(dos_file_write(h, "mine", 4), 4);
        ASSERT_TRUE(dos_file_close(h));
        EXPECT_TRUE(is_regular(dir.file("NEW")));
        EXPECT_EQ(contents(dir.file("NEW")), "mine");
        EXPECT_EQ(contents(dir.file("VICTIM")), "the victim's bytes");
        EXPECT_FALSE(fs::exists(dir.file("ABSENT")));
    }
}

TEST(DosFileCreate, ADirectoryUnderTheNameIsRefusedAndKept) {
    TempDir dir;
    fs::create_directory(dir.file("NEW"));
    put(dir.file("NEW") + "/INSIDE", "kept");
    EXPECT_LT(dos_file_create(dir.file("NEW").c_str(), 0), 0);
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_EQ(contents(dir.file("NEW") + "/INSIDE"), "kept");
}

TEST(DosFileIdentity, TellsAFileFromItselfWrittenAndFromAnotherOfItsName) {
    TempDir dir;
    const std::string name = dir.file("F");
    DosFileIdentity none;
    ASSERT_TRUE(dos_file_identity(name.c_str(), none));
    EXPECT_FALSE(none.present);

    put(name, "first");
    DosFileIdentity first;
    ASSERT_TRUE(dos_file_identity(name.c_str(), first));
    EXPECT_TRUE(first.present);
    EXPECT_TRUE(first.regular);
    EXPECT_EQ(first.size, 5);
    DosFileIdentity again;
    ASSERT_TRUE(dos_file_identity(name.c_str(), again));
    EXPECT_EQ(again, first) << "looking changes nothing";

    const std::int16_t h = dos_file_open(name.c_str(), dos_open_read);
    ASSERT_GE(h, 0);
    DosFileIdentity held;
    ASSERT_TRUE(dos_handle_identity(h, held));
    EXPECT_EQ(held, first);
    ASSERT_TRUE(dos_file_close(h));

    put(name, "fir5t");   // the same size, written
    DosFileIdentity written;
    ASSERT_TRUE(dos_file_identity(name.c_str(), written));
    EXPECT_EQ(written.inode, first.inode);
    EXPECT_NE(written, first);

    put(dir.file("G"), "fir5t");
    fs::rename(dir.file("G"), name);
    DosFileIdentity other;
    ASSERT_TRUE(dos_file_identity(name.c_str(), other));
    EXPECT_NE(other.inode, first.inode);

    fs::remove(name);
    ASSERT_EQ(::symlink(dir.file("G").c_str(), name.c_str()), 0);
    DosFileIdentity link;
    ASSERT_TRUE(dos_file_identity(name.c_str(), link));
    EXPECT_TRUE(link.present);
    EXPECT_FALSE(link.regular) << "the link itself, not followed";
}

// A new file takes over the owner, group and permission bits of the file
// whose name it is to take, whatever the creating process's umask gave it.
TEST(DosFileOwnerCopy, TheNewFileHasTheModelsOwnerAndMode) {
    const bool privileged = ::geteuid() == 0;
    struct Case {
        mode_t mode;
        uid_t owner;   // given only where the process may
        gid_t group;
    };
    const Case cases[] = {{0600, 1234, 1234}, {0640, 4321, 99}, {0604, 0, 0}, {0666, 0, 0}};
    const mode_t old_mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string model = dir.file("MODEL");
        put(model, "old");
        ASSERT_EQ(::chmod(model.c_str(), c.mode), 0);
        if (privileged) {
            ASSERT_EQ(::chown(model.c_str(), c.owner, c.group), 0);
        }
        const std::int16_t h = dos_file_create(dir.file("NEW").c_str(), 0);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(dos_file_owner_copy(h, model.c_str()));
        ASSERT_TRUE(dos_file_close(h));
        struct stat m {}, n {};
        ASSERT_EQ(::stat(model.c_str(), &m), 0);
        ASSERT_EQ(::stat(dir.file("NEW").c_str(), &n), 0);
        EXPECT_EQ(n.st_mode & 07777, c.mode);
        if (privileged) {
            EXPECT_EQ(n.st_uid, m.st_uid);
            EXPECT_EQ(n.st_gid, m.st_gid);
        }
    }
    ::umask(old_mask);
    const std::int16_t h = dos_file_create(TempDir().file("X").c_str(), 0);
    if (h >= 0) {
        EXPECT_FALSE(dos_file_owner_copy(h, "/no/such/model"));
        dos_file_close(h);
    }
}

// The lock of a file as another process sees it: 0 it could take the lock,
// 1 the lock was busy, 2 it could not try. The child asks the host itself:
// what it inherits of this process's tables would answer for this process.
int lock_in_child(const std::string& name) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(name.c_str(), O_RDWR);
        if (fd < 0) ::_exit(2);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ::_exit(::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DosFileLock, HeldToTheEndOfTheProcessAndSeenThroughAnyPath) {
    TempDir dir;
    const std::string name = dir.file("ADDRES1.DAT");
    put(name, "data");
    EXPECT_EQ(lock_in_child(name), 0) << "free before";
    EXPECT_EQ(dos_file_lock(dir.file("MISSING").c_str()), DosLock::unavailable);
    ASSERT_EQ(dos_file_lock(name.c_str()), DosLock::taken);
    EXPECT_EQ(dos_file_lock(name.c_str()), DosLock::taken) << "asked again by its holder";
    EXPECT_EQ(lock_in_child(name), 1);
    // The same file reached through a link to its directory and a link to it.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("ALIAS").c_str()), 0);
    ASSERT_EQ(::symlink(name.c_str(), dir.file("LINK").c_str()), 0);
    EXPECT_EQ(lock_in_child(dir.file("ALIAS") + "/ADDRES1.DAT"), 1);
    EXPECT_EQ(lock_in_child(dir.file("LINK")), 1);
    // Closing every handle of the file keeps the lock.
    const std::int16_t h = dos_file_open(name.c_str(), dos_open_read);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(dos_file_close(h));
    EXPECT_EQ(lock_in_child(name), 1);
    // Another file renamed to the name is free; a locked one keeps its lock.
    put(dir.file("OTHER"), "other");
    fs::rename(dir.file("OTHER"), name);
    EXPECT_EQ(lock_in_child(name), 0);
    put(dir.file("NEXT"), "next");
    ASSERT_EQ(dos_file_lock(dir.file("NEXT").c_str()), DosLock::taken);
    fs::rename(dir.file("NEXT"), name);
    EXPECT_EQ(lock_in_child(name), 1);
}

// A file put in the locked file's place by dos_file_replace takes the lock
// over, or keeps its own: the name stays locked, and the file replaced is
// free (a second link to it shows that), large or small.
TEST(DosFileLock, AReplacementTakesTheLockOver) {
    for (const std::size_t size : {std::size_t{4}, std::size_t{3} << 20}) {
        TempDir dir;
        const std::string name = dir.file("ADDRES1.DAT");
        put(name, std::string(size, 'o'));
        ASSERT_EQ(::link(name.c_str(), dir.file("OLD").c_str()), 0);
        ASSERT_EQ(dos_file_lock(name.c_str()), DosLock::taken);
        put(dir.file("NEW"), "new");
        if (size > 4) {
            ASSERT_EQ(dos_file_lock(dir.file("NEW").c_str()), DosLock::taken) << "locked before";
        }
        ASSERT_TRUE(dos_file_replace(dir.file("NEW").c_str(), name.c_str()));
        EXPECT_EQ(lock_in_child(name), 1) << size;
        EXPECT_EQ(lock_in_child(dir.file("OLD")), 0) << size;
        EXPECT_EQ(dos_file_lock(name.c_str()), DosLock::taken) << "held by this process";
        // A replace that fails leaves the lock where it was.
        EXPECT_FALSE(dos_file_replace(dir.file("MISSING").c_str(), name.c_str()));
        EXPECT_EQ(lock_in_child(name), 1) << size;
    }
}

TEST(DosFileLock, AKilledHolderLeavesNoLock) {
    TempDir dir;
    const std::string name = dir.file("ADDRES1.DAT");
    put(name, "data");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const char taken = dos_file_lock(name.c_str()) == DosLock::taken ? 'y' : 'n';
        if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'y');
    EXPECT_EQ(lock_in_child(name), 1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(lock_in_child(name), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
