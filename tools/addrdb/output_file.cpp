#include "addrdb/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace addrdb {

namespace {

constexpr int temp_attempts = 16;
constexpr const char* temp_infix = ".tmp";
constexpr const char* exists_text = ": exists";
constexpr const char* no_name_text = ": not a file name";
constexpr const char* no_temp_text = "cannot create a temporary file in ";
constexpr const char* sync_text = "cannot write ";
constexpr const char* swapped_text = ": the temporary file was replaced while it was written";
constexpr const char* rename_text = "cannot rename the temporary file to ";

std::string errno_text(int e) { return std::string(" (") + std::strerror(e) + ")"; }

// The directory part of a path ("." when none) and its last component.
void path_split(const std::string& path, std::string& dir, std::string& base) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
}

// A name no one can guess, so another user of a shared directory cannot put
// something there first; O_EXCL | O_NOFOLLOW refuses whatever stands there
// anyway, a link included.
std::string temp_name(const std::string& dir, const std::string& base, std::random_device& random) {
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    return (dir == "/" ? "" : dir) + "/." + base + temp_infix + suffix;
}

void dir_sync(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);   // the rename is done: a directory that cannot be synced leaves it to the kernel
    close(fd);
}

// The temporary renamed to the output's name; without `replace` a file that
// appeared at the name since the check is refused in the same step.
bool temp_rename(const OutputFile& out) {
    if (out.replace) return rename(out.temp.c_str(), out.target.c_str()) == 0;
    if (renameat2(AT_FDCWD, out.temp.c_str(), AT_FDCWD, out.target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link refuses an
    // existing name just as well.
    if (link(out.temp.c_str(), out.target.c_str()) != 0) return false;
    unlink(out.temp.c_str());
    return true;
}

}  // namespace

bool output_file_create(const std::string& path, bool replace, OutputFile& out, std::string& error) {
    out = OutputFile{path, "", "", -1, replace};
    std::string dir;
    std::string base;
    path_split(path, dir, base);
    if (base.empty() || base == "." || base == "..") {
        error = path + no_name_text;
        return false;
    }
    // The directory with its links resolved, so that whoever writes the
    // temporary may refuse a link at its own name without refusing a linked
    // directory on the way, and the rename stays within that one directory.
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        error = no_temp_text + dir + errno_text(errno);
        return false;
    }
    dir = resolved;
    out.target = (dir == "/" ? "" : dir) + "/" + base;
    struct stat st;
    if (!replace && lstat(path.c_str(), &st) == 0) {
        error = path + exists_text;
        return false;
    }
    std::random_device random;
    int e = 0;
    for (int attempt = 0; attempt < temp_attempts; ++attempt) {
        const std::string temp = temp_name(dir, base, random);
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            out.temp = temp;
            out.fd = fd;
            return true;
        }
        e = errno;
        if (e != EEXIST) break;
    }
    error = no_temp_text + dir + errno_text(e);
    return false;
}

bool output_file_commit(OutputFile& out, std::string& error) {
    if (fsync(out.fd) != 0) {
        error = sync_text + out.path + errno_text(errno);
        output_file_discard(out);
        return false;
    }
    struct stat made;
    struct stat named;
    if (fstat(out.fd, &made) != 0 || lstat(out.temp.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        made.st_dev != named.st_dev || made.st_ino != named.st_ino) {
        error = out.path + swapped_text;
        // Whatever stands at the temporary's name now is not ours to remove.
        close(out.fd);
        out.fd = -1;
        out.temp.clear();
        return false;
    }
    const int closed = close(out.fd);
    out.fd = -1;
    if (closed != 0) {
        error = sync_text + out.path + errno_text(errno);
        output_file_discard(out);
        return false;
    }
    if (!temp_rename(out)) {
        error = rename_text + out.path + errno_text(errno);
        output_file_discard(out);
        return false;
    }
    std::string dir;
    std::string base;
    path_split(out.target, dir, base);
    dir_sync(dir);
    out.temp.clear();
    return true;
}

void output_file_discard(OutputFile& out) {
    if (out.fd >= 0) close(out.fd);
    out.fd = -1;
    if (!out.temp.empty()) unlink(out.temp.c_str());
    out.temp.clear();
}

}  // namespace addrdb
