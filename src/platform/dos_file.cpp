#include "platform/dos_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_sync.h"
#include "platform/dos_path.h"
#include "platform/file_cache.h"
#include "platform/helper_thread.h"

constinit thread_local std::uint16_t dos_error = 0;

namespace {

// One entry per open file, shared by every handle that refers to it (a
// duplicate shares the position, as DOS's system file table did). The
// position lives here, so a seek costs no system call; the bytes of a regular
// file go through the block cache, so most record accesses cost none either.
struct OpenFile {
    int fd;
    int refs;               // handles referring to this entry; 0 = free
    std::int64_t position;
    bool readable;
    bool writable;
    bool stream;            // not seekable (pipe, terminal): plain read/write
    bool standard;          // the process's own stdin/out/err: never closed on the host
    CacheFile* cache;       // nullptr: the descriptor is used directly
};

// A fault seam that counts calls: it fires at the N-th, and with "N+" at
// every later one too. Helper threads count as well.
struct SeamCounter {
    std::uint64_t at = 0;   // 0: off
    bool after = false;
    std::atomic<std::uint64_t> calls{0};
    bool hit() {
        if (at == 0) return false;
        const std::uint64_t n = ++calls;
        return n == at || (after && n > at);
    }
};

// The fault seams, read from the environment once, at the first call.
struct Seams {
    SeamCounter short_write;
    SeamCounter sync_fail;
    std::uint64_t kill_rename_at = 0;
    bool kill_after_rename = false;
    std::uint64_t renames = 0;
};
Seams seams;

// "N" or "N+" (the N-th and every later call); 0 when unset or not a number.
void seam_count(const char* variable, SeamCounter& counter) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text) return;
    counter.at = n;
    counter.after = *end == '+';
}

void seams_load() {
    seam_count(dos_seam_short_write, seams.short_write);
    seam_count(dos_seam_sync_fail, seams.sync_fail);
    SeamCounter kill;
    seam_count(dos_seam_kill_before_rename, kill);
    if (kill.at == 0) {
        seam_count(dos_seam_kill_after_rename, kill);
        seams.kill_after_rename = kill.at != 0;
    }
    seams.kill_rename_at = kill.at;
}

bool seam_short_write() { return seams.short_write.hit(); }
bool seam_sync_fail() { return seams.sync_fail.hit(); }

void seam_kill_rename(bool after) {
    if (seams.kill_rename_at == 0) return;
    if (!after) ++seams.renames;
    if (seams.renames == seams.kill_rename_at && after == seams.kill_after_rename) std::raise(SIGKILL);
}

constexpr std::int16_t handle_free = -1;
constexpr std::int16_t handle_reserved = -2;   // AUX and PRN
constexpr int standard_handles = 3;
constexpr int first_reserved = 3;
constexpr int last_reserved = 4;

std::array<OpenFile, dos_handle_count> open_files;
std::array<std::int16_t, dos_handle_count> handle_table;
bool table_ready = false;

void table_init() {
    if (table_ready) return;
    table_ready = true;
    handle_table.fill(handle_free);
    for (auto& f : open_files) f = OpenFile{-1, 0, 0, false, false, false, false, nullptr};
    for (int h = 0; h < standard_handles; ++h) {
        open_files[h] = OpenFile{h, 1, 0, h == 0, h != 0, true, true, nullptr};
        handle_table[h] = static_cast<std::int16_t>(h);
    }
    for (int h = first_reserved; h <= last_reserved; ++h) handle_table[h] = handle_reserved;
    seams_load();
    // DOS closes a program's files when it ends, writing their buffers; the
    // helpers that read and write them end first (helper_thread.h).
    std::atexit(cache_flush_all);
    helper_threads_init();
}

bool fail(std::uint16_t code) {
    dos_error = code;
    return false;
}

// A missing last component is "file not found", a missing directory on the
// way "path not found", as DOS tells them apart.
std::uint16_t missing_code(const std::string& host_path) {
    std::string parent = host_path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const auto cut = parent.find_last_of('/');
    if (cut == std::string::npos) return dos_file_not_found;
    parent.resize(cut == 0 ? 1 : cut);
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dos_file_not_found;
    return dos_path_not_found;
}

std::uint16_t code_from_errno(int e, const std::string& host_path) {
    switch (e) {
    case ENOENT: return missing_code(host_path);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return dos_path_not_found;
    case EMFILE:
    case ENFILE: return dos_too_many_files;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ENOTEMPTY:
    case EBUSY:
    case ETXTBSY:
    case ENOSPC:   // a full directory refuses a new entry with "access denied"
    case EDQUOT: return dos_access_denied;
    case EBADF: return dos_invalid_handle;
    case ENOMEM: return dos_not_enough_memory;
    case EXDEV: return dos_not_same_device;
    case EINVAL: return dos_invalid_function;
    default: return dos_general_failure;
    }
}

OpenFile* file_of(std::int16_t handle) {
    table_init();
    if (handle < 0 || handle >= dos_handle_count || handle_table[handle] < 0) {
        dos_error = dos_invalid_handle;
        return nullptr;
    }
    return &open_files[handle_table[handle]];
}

int free_handle() {
    for (int h = 0; h < dos_handle_count; ++h)
        if (handle_table[h] == handle_free) return h;
    return -1;
}

int free_file() {
    for (int i = 0; i < dos_handle_count; ++i)
        if (open_files[i].refs == 0) return i;
    return -1;
}

bool disk_full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

// The DOS code for a failed transfer or write-back.
std::uint16_t io_code(int e) { return disk_full(e) ? dos_disk_full : code_from_errno(e, std::string()); }

// Opens a name for reading without waiting, so that a FIFO or a device under
// it cannot hold the program up, and keeps it only when it is a regular file
// (a link to one serves): its descriptor and size, or -1 with dos_error set
// (dos_access_denied for anything but a regular file).
int regular_open(const char* name, std::int64_t& size) {
    const std::string host = dos_path_to_host(name);
    if (host.empty()) return fail(dos_path_not_found), -1;
    int fd = -1;
    do {
        fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(code_from_errno(errno, host)), -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(dos_access_denied), -1;
    }
    size = st.st_size;
    return fd;
}

// Closing any handle of a writable file writes its pending blocks, as a DOS
// close flushed the file's buffers (closing a duplicate commits). 0 or the
// errno of a write-back that failed, now or before.
int release(std::int16_t handle) {
    OpenFile& f = open_files[handle_table[handle]];
    handle_table[handle] = handle_free;
    int e = 0;
    if (f.cache != nullptr) e = f.writable ? cache_file_flush(f.cache) : cache_file_error(f.cache);
    if (--f.refs > 0) return e;
    if (f.cache != nullptr) {
        const int last = cache_file_detach(f.cache, false);
        if (e == 0) e = last;
        f.cache = nullptr;
    }
    if (!f.standard) ::close(f.fd);
    f.fd = -1;
    return e;
}

// Opens the host file and gives it the lowest free handle.
std::int16_t attach(const char* name, int flags, mode_t mode, bool readable, bool writable,
                    bool read_only_attribute) {
    table_init();
    const std::string host = dos_path_to_host(name);
    if (host.empty()) return fail(dos_path_not_found), -1;
    const int handle = free_handle();
    const int slot = free_file();
    if (handle < 0 || slot < 0) return fail(dos_too_many_files), -1;
    // A file opened for writing only is opened for reading too where the host
    // allows it, so the cache can fill a block a write covers in part.
    const bool write_only = (flags & O_ACCMODE) == O_WRONLY;
    int fd = -1;
    if (write_only) {
        do {
            fd = ::open(host.c_str(), (flags & ~O_ACCMODE) | O_RDWR | O_CLOEXEC | O_NONBLOCK, mode);
        } while (fd < 0 && errno == EINTR);
    }
    const bool fresh = (flags & O_EXCL) != 0;
    // A new file takes the place of whatever stood under the name, which goes
    // as a name only; the open then makes the file or fails, never follows.
    if (fresh) ::unlink(host.c_str());   // what stops it stops the open too
    while (fd < 0) {
        fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
        if (fd < 0 && errno != EINTR) return fail(code_from_errno(errno, host)), -1;
    }
    // Opened without waiting, so that a pipe or socket under a file's name
    // cannot stop the program; such names are refused like directories, and
    // what is kept reads and writes as usual, waiting when it must.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        ::close(fd);
        return fail(dos_access_denied), -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (read_only_attribute) ::fchmod(fd, S_IRUSR | S_IRGRP | S_IROTH);
    const bool stream = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    const bool host_readable = (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY;
    CacheFile* cache = nullptr;
    if (S_ISREG(st.st_mode) && host_readable) cache = cache_file_attach(fd, writable, fresh);
    open_files[slot] = OpenFile{fd, 1, 0, readable, writable, stream, false, cache};
    handle_table[handle] = static_cast<std::int16_t>(slot);
    return static_cast<std::int16_t>(handle);
}

}  // namespace

void dos_files_init() { table_init(); }

std::int16_t dos_file_create(const char* name, std::uint16_t attribute) {
    if (attribute & (dos_attr_volume | dos_attr_directory)) return fail(dos_access_denied), -1;
    const bool read_only = (attribute & dos_attr_read_only) != 0;
    const mode_t mode = read_only ? (S_IRUSR | S_IRGRP | S_IROTH) : 0666;
    return attach(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, true, true, read_only);
}

std::int16_t dos_file_open(const char* name, std::uint8_t mode) {
    switch (mode & 0x07) {
    case dos_open_read: return attach(name, O_RDONLY, 0, true, false, false);
    case dos_open_write: return attach(name, O_WRONLY, 0, false, true, false);
    case dos_open_read_write: return attach(name, O_RDWR, 0, true, true, false);
    default: return fail(dos_invalid_access), -1;
    }
}

bool dos_file_close(std::int16_t handle) {
    if (file_of(handle) == nullptr) return false;
    const int e = release(handle);
    if (e != 0) return fail(io_code(e));
    return true;
}

std::int32_t dos_file_read(std::int16_t handle, void* buffer, std::uint16_t count) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return -1;
    if (!f->readable) return fail(dos_access_denied), -1;
    if (f->cache != nullptr) {
        const std::int64_t got = cache_file_read(f->cache, f->position, buffer, count);
        if (got < 0) return fail(io_code(errno)), -1;
        f->position += got;
        return static_cast<std::int32_t>(got);
    }
    auto* out = static_cast<char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t got = f->stream ? ::read(f->fd, out + done, count - done)
                                      : ::pread(f->fd, out + done, count - done, f->position + done);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (done > 0) break;
            return fail(code_from_errno(errno, std::string())), -1;
        }
        if (got == 0) break;
        done += static_cast<std::int32_t>(got);
        if (f->stream) break;   // a pipe or terminal hands over what it has
    }
    if (!f->stream) f->position += done;
    return done;
}

namespace {

constexpr std::uint16_t dos_read_fault = 30;
// The result of a scan the exit policy stopped (helper_thread.h): nobody
// reads it, the process is ending.
constexpr std::uint16_t scan_stopped = dos_general_failure;

// One file's scan: set up by the caller's thread, run by any thread (it
// touches nothing of the handle table or the cache), finished by the caller.
struct ScanJob {
    int fd = -1;
    bool owned = false;        // the scan opened the descriptor and closes it
    bool ready = false;        // set up: to be run
    bool stream = false;
    std::int64_t from = 0;
    std::int64_t until = -1;   // where the scan stops; -1: at the file's end
    std::int64_t size = -1;    // the host file's size when set up; -1 when it tells none
    DosScanSink each = nullptr;
    void* context = nullptr;
    std::int64_t done = 0;     // bytes handed over
    std::uint16_t error = 0;   // DOS code of a failure
    HelperJob* helper = nullptr;   // the job scanning it; nullptr: the caller's to run
};

// The job's bytes to its sink a piece at a time, read rather than mapped:
// scans run side by side, and mappings of one process wait for one another
// in the host where reads do not.
void scan_run(ScanJob& job) {
    std::vector<std::uint8_t> piece(dos_scan_piece);
    for (;;) {
        if (helper_stop_requested()) {
            job.error = scan_stopped;
            return;
        }
        const std::int64_t at = job.from + job.done;
        const auto want = static_cast<std::size_t>(
            job.until < 0 ? dos_scan_piece : std::clamp<std::int64_t>(job.until - at, 0, dos_scan_piece));
        if (want == 0) return;
        const ssize_t got = job.stream ? ::read(job.fd, piece.data(), want) : ::pread(job.fd, piece.data(), want, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            job.error = code_from_errno(errno, std::string());
            return;
        }
        if (got == 0) {
            // The file ends before the size it had: another process cut it
            // short under the scan.
            const std::int64_t stop = job.until >= 0 ? std::min(job.until, job.size) : job.size;
            if (at < stop) job.error = dos_read_fault;
            return;
        }
        job.each(piece.data(), static_cast<std::size_t>(got), job.context);
        job.done += got;
    }
}

void scan_job_run(void* context) { scan_run(*static_cast<ScanJob*>(context)); }

// Sets up the scan of a handle's file; false (dos_error set) when it cannot be.
bool scan_prepare(std::int16_t handle, DosScanSink each, void* context, ScanJob& job) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return false;
    if (!f->readable) return fail(dos_access_denied);
    if (!f->stream && f->cache != nullptr) {
        const int e = cache_file_flush(f->cache);
        if (e != 0) return fail(io_code(e));
    }
    job.fd = f->fd;
    job.stream = f->stream;
    job.from = f->position;
    struct stat st {};
    if (!f->stream && ::fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode)) job.size = st.st_size;
    job.each = each;
    job.context = context;
    return true;
}

// Sets up the scan of a span of a named file, on a descriptor of the scan's
// own; false (dos_error set) when it cannot be opened or is not a regular
// file.
bool scan_prepare_span(const DosScanSpan& span, DosScanSink each, ScanJob& job) {
    job.fd = regular_open(span.name, job.size);
    if (job.fd < 0) return false;
    job.owned = true;
    job.from = span.from;
    job.until = span.until;
    job.each = each;
    job.context = span.context;
    return true;
}

}  // namespace

// Scans under way: one job per file or span, in the caller's order, and the
// handles whose positions move at the end (none for spans).
struct DosScan {
    std::vector<ScanJob> jobs;
    std::vector<std::int16_t> handles;
};

namespace {

// Every job set up is given a helper, except the first when `first_here`
// (the caller is about to wait and runs that one itself); a job that gets no
// helper is run by the caller at the end.
DosScan* scan_start(std::unique_ptr<DosScan> scan, bool first_here) {
    for (std::size_t i = first_here ? 1 : 0; i < scan->jobs.size(); ++i) {
        ScanJob& job = scan->jobs[i];
        if (job.ready) job.helper = helper_start(scan_job_run, &job);
    }
    return scan.release();
}

}  // namespace

DosScan* dos_scan_begin(const DosScanSpan* spans, std::size_t count, DosScanSink each) {
    table_init();
    auto scan = std::make_unique<DosScan>();
    scan->jobs.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        ScanJob& job = scan->jobs[i];
        job.ready = scan_prepare_span(spans[i], each, job);
        if (!job.ready) job.error = dos_error;
    }
    return scan_start(std::move(scan), false);
}

void dos_scan_end(DosScan* scan, std::int64_t* results, std::uint16_t* errors) {
    const std::unique_ptr<DosScan> owned(scan);
    for (ScanJob& job : scan->jobs)
        if (job.ready && job.helper == nullptr) scan_run(job);
    // A job out of memory is handed to the new handler as it is joined (the
    // program's makes the memory stop there); without one its file fails.
    for (ScanJob& job : scan->jobs)
        if (job.helper != nullptr && !helper_join(job.helper)) job.error = dos_not_enough_memory;
    for (std::size_t i = 0; i < scan->jobs.size(); ++i) {
        ScanJob& job = scan->jobs[i];
        if (job.owned) ::close(job.fd);
        if (i < scan->handles.size() && job.ready) {
            OpenFile* f = file_of(scan->handles[i]);
            if (f != nullptr && !f->stream) f->position = job.from + job.done;
        }
        if (job.error != 0) dos_error = job.error;
        results[i] = job.error != 0 ? -1 : job.done;
        if (errors != nullptr) errors[i] = job.error;
    }
}

std::int64_t dos_file_scan(std::int16_t handle, DosScanSink each, void* context) {
    std::int64_t result = -1;
    dos_files_scan(&handle, 1, each, &context, &result);
    return result;
}

void dos_files_scan(const std::int16_t* handles, std::size_t count, DosScanSink each, void* const* contexts,
                    std::int64_t* results) {
    auto scan = std::make_unique<DosScan>();
    scan->jobs.resize(count);
    scan->handles.assign(handles, handles + count);
    for (std::size_t i = 0; i < count; ++i) {
        ScanJob& job = scan->jobs[i];
        job.ready = scan_prepare(handles[i], each, contexts[i], job);
        if (!job.ready) job.error = dos_error;
    }
    dos_scan_end(scan_start(std::move(scan), true), results, nullptr);
}

std::int32_t dos_file_write(std::int16_t handle, const void* buffer, std::uint16_t count) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return -1;
    if (!f->writable) return fail(dos_access_denied), -1;
    if (count > 0 && seam_short_write()) return 0;
    if (f->cache != nullptr) {
        if (count == 0) {
            // A zero-byte write cannot come back short, so a file whose
            // write-back failed refuses it outright.
            if (cache_file_error(f->cache) != 0) return fail(io_code(cache_file_error(f->cache))), -1;
            const int e = cache_file_resize(f->cache, f->position);
            if (e != 0) return disk_full(e) ? 0 : (fail(io_code(e)), -1);
            return 0;
        }
        const std::int64_t put = cache_file_write(f->cache, f->position, buffer, count);
        if (put < 0) return fail(io_code(errno)), -1;
        f->position += put;
        return static_cast<std::int32_t>(put);
    }
    if (count == 0) {
        if (!f->stream && ::ftruncate(f->fd, f->position) != 0)
            return disk_full(errno) ? 0 : (fail(code_from_errno(errno, std::string())), -1);
        return 0;
    }
    const auto* in = static_cast<const char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t put = f->stream ? ::write(f->fd, in + done, count - done)
                                      : ::pwrite(f->fd, in + done, count - done, f->position + done);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (disk_full(errno) || done > 0) break;   // a short write, as DOS reports a full disk
            return fail(code_from_errno(errno, std::string())), -1;
        }
        if (put == 0) break;
        done += static_cast<std::int32_t>(put);
    }
    if (!f->stream) f->position += done;
    return done;
}

std::int64_t dos_file_seek(std::int16_t handle, std::int64_t offset, DosSeek from) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return -1;
    if (f->stream) return 0;
    std::int64_t base = 0;
    switch (from) {
    case DosSeek::start: base = 0; break;
    case DosSeek::current: base = f->position; break;
    case DosSeek::end: {
        if (f->cache != nullptr) {
            base = cache_file_length(f->cache);
            break;
        }
        struct stat st {};
        if (::fstat(f->fd, &st) != 0) return fail(code_from_errno(errno, std::string())), -1;
        base = st.st_size;
        break;
    }
    default: return fail(dos_invalid_function), -1;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return fail(dos_seek_error), -1;
    f->position = target;
    return target;
}

std::int16_t dos_file_duplicate(std::int16_t handle) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return -1;
    const int copy = free_handle();
    if (copy < 0) return fail(dos_too_many_files), -1;
    handle_table[copy] = handle_table[handle];
    ++f->refs;
    return static_cast<std::int16_t>(copy);
}

bool dos_file_force_duplicate(std::int16_t handle, std::int16_t target) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return false;
    if (target < 0 || target >= dos_handle_count) return fail(dos_invalid_handle);
    if (target == handle) return true;
    if (handle_table[target] >= 0) release(target);
    handle_table[target] = handle_table[handle];
    ++f->refs;
    return true;
}

bool dos_handle_open(std::int16_t handle) {
    table_init();
    return handle >= 0 && handle < dos_handle_count && handle_table[handle] != handle_free;
}

namespace {

enum class Commit { failed, nothing_to_sync, to_sync };

// The first step of a commit: the file's pending blocks written to the host.
Commit commit_write_out(OpenFile* f) {
    if (f == nullptr) return Commit::failed;
    if (f->stream || !f->writable) return Commit::nothing_to_sync;
    if (f->cache != nullptr) {
        const int e = cache_file_flush(f->cache);
        if (e != 0) return fail(io_code(e)), Commit::failed;
    }
    return Commit::to_sync;
}

// errno of a failed sync, 0 when it succeeded (or the host has nothing to
// sync). A sync the seam fails is an error of the disk, and nothing is synced.
int sync_error(int fd, bool seam_failed) {
    if (seam_failed) return EIO;
    if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
    return errno;
}

}  // namespace

bool dos_file_commit(std::int16_t handle) {
    const Commit step = commit_write_out(file_of(handle));
    if (step != Commit::to_sync) return step != Commit::failed;
    const int e = sync_error(file_of(handle)->fd, seam_sync_fail());
    if (e != 0) return fail(code_from_errno(e, std::string()));
    return true;
}

bool dos_file_write_out(std::int16_t handle) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return false;
    if (f->stream || !f->writable || f->cache == nullptr) return true;
    const int e = cache_file_flush_sync_soon(f->cache);
    return e == 0 || fail(io_code(e));
}

namespace {

// A commit begun by dos_file_commit_begin and brought to the disk on a
// helper: its ticket, the duplicate of the file's descriptor the helper syncs
// (its own open file, so the handle may be closed meanwhile), and what the
// sync returned. In static storage, so a begin allocates nothing.
struct BegunCommit {
    DosCommitTicket ticket = 0;
    int fd = -1;
    bool seam_failed = false;
    HelperJob* helper = nullptr;   // nullptr: synced by the caller at once
    int error = 0;                 // errno of a failed sync, 0 when it succeeded
};

// More commits begun before one wait than a run has files are synced at once.
constexpr std::size_t begun_commit_max = 16;
std::array<BegunCommit, begun_commit_max> begun_commits;
std::size_t begun_count = 0;
DosCommitTicket last_ticket = 0;

void commit_run(void* context) {
    auto& c = *static_cast<BegunCommit*>(context);
    c.error = sync_error(c.fd, c.seam_failed);
}

}  // namespace

bool dos_file_commit_begin(std::int16_t handle, DosCommitTicket& ticket) {
    ticket = 0;
    OpenFile* f = file_of(handle);
    const Commit step = commit_write_out(f);
    if (step == Commit::failed) return false;
    if (step == Commit::nothing_to_sync) {
        ticket = ++last_ticket;
        return true;
    }
    const bool seam_failed = seam_sync_fail();
    if (begun_count == begun_commit_max) {
        const int e = sync_error(f->fd, seam_failed);
        if (e != 0) return fail(code_from_errno(e, std::string()));
        ticket = ++last_ticket;
        return true;
    }
    ticket = ++last_ticket;
    BegunCommit& c = begun_commits[begun_count++];
    c = BegunCommit{ticket, ::fcntl(f->fd, F_DUPFD_CLOEXEC, 0), seam_failed};
    if (c.fd >= 0) c.helper = helper_start(commit_run, &c);
    // No descriptor or no thread to spare: synced here, reported at the wait.
    if (c.helper == nullptr) c.error = sync_error(c.fd >= 0 ? c.fd : f->fd, seam_failed);
    return true;
}

bool dos_commits_wait(DosCommitTicket& failed) {
    failed = 0;
    int error = 0;
    for (std::size_t i = 0; i < begun_count; ++i) {
        BegunCommit& c = begun_commits[i];
        if (c.helper != nullptr && !helper_join(c.helper)) c.error = ENOMEM;
        if (c.fd >= 0) ::close(c.fd);
        if (c.error != 0 && failed == 0) {
            failed = c.ticket;
            error = c.error;
        }
    }
    begun_count = 0;
    if (failed != 0) return fail(io_code(error));
    return true;
}

CacheFile* dos_file_cache(std::int16_t handle) {
    const OpenFile* f = file_of(handle);
    return f != nullptr ? f->cache : nullptr;
}

std::int64_t dos_file_length(std::int16_t handle) {
    OpenFile* f = file_of(handle);
    if (f == nullptr) return -1;
    if (f->stream) return 0;
    if (f->cache != nullptr) return cache_file_length(f->cache);
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(code_from_errno(errno, std::string())), -1;
    return st.st_size;
}

namespace {

DosFileIdentity identity_of(const struct stat& st) {
    DosFileIdentity id;
    id.present = true;
    id.regular = S_ISREG(st.st_mode);
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.changed = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}

// The files locked, by where they live, each with its descriptor kept open
// to the end of the process: closing it would drop the lock.
struct HeldLock {
    dev_t device;
    ino_t inode;
    int fd;
};
std::vector<HeldLock> held_locks;

// The lock this process holds on the file, or nullptr.
HeldLock* held_lock_of(const struct stat& st) {
    for (HeldLock& h : held_locks)
        if (h.device == st.st_dev && h.inode == st.st_ino) return &h;
    return nullptr;
}

}  // namespace

bool dos_file_identity(const char* name, DosFileIdentity& identity) {
    identity = DosFileIdentity{};
    const std::string host = dos_path_to_host(name);
    if (host.empty()) return fail(dos_path_not_found);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return fail(code_from_errno(errno, host));
    }
    identity = identity_of(st);
    return true;
}

bool dos_handle_identity(std::int16_t handle, DosFileIdentity& identity) {
    identity = DosFileIdentity{};
    const OpenFile* f = file_of(handle);
    if (f == nullptr) return false;
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return fail(code_from_errno(errno, std::string()));
    identity = identity_of(st);
    return true;
}

bool dos_file_owner_copy(std::int16_t handle, const char* model) {
    const OpenFile* f = file_of(handle);
    if (f == nullptr) return false;
    const std::string host = dos_path_to_host(model);
    if (host.empty()) return fail(dos_path_not_found);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return fail(code_from_errno(errno, host));
    struct stat own {};
    if (::fstat(f->fd, &own) != 0) return fail(code_from_errno(errno, std::string()));
    // The owner first: a change of owner may clear permission bits. Only a
    // privileged process may give a file away; any process may give it one
    // of its own groups.
    if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) && ::fchown(f->fd, st.st_uid, st.st_gid) != 0)
        ::fchown(f->fd, static_cast<uid_t>(-1), st.st_gid);
    if (::fchmod(f->fd, st.st_mode & 0777) != 0) return fail(code_from_errno(errno, std::string()));
    return true;
}

DosLock dos_file_lock(const char* name) {
    const std::string host = dos_path_to_host(name);
    if (host.empty()) return DosLock::unavailable;
    // The lock is taken on the file the name holds, then the name is looked
    // at again: a file put in its place meanwhile (by a run that has since
    // ended) is the one to lock.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return DosLock::unavailable;
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return DosLock::unavailable;
        }
        if (held_lock_of(held) != nullptr) {   // asked again by this process
            ::close(fd);
            return DosLock::taken;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EAGAIN || error == EACCES ? DosLock::busy : DosLock::unavailable;
        }
        struct stat named {};
        if (::stat(host.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            held_locks.push_back(HeldLock{held.st_dev, held.st_ino, fd});
            return DosLock::taken;
        }
        ::close(fd);
    }
    return DosLock::unavailable;
}

bool dos_file_read_regular(const char* name, std::size_t limit, std::string& bytes) {
    bytes.clear();
    std::int64_t size = 0;
    const int fd = regular_open(name, size);
    if (fd < 0) return false;
    bytes.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;   // the end, or bytes that would have to be waited for
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    ::close(fd);
    return true;
}

bool dos_file_delete(const char* name) {
    const std::string host = dos_path_to_host(name);
    if (host.empty()) return fail(dos_path_not_found);
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(dos_access_denied);
    if (::unlink(host.c_str()) != 0) return fail(code_from_errno(errno, host));
    return true;
}

namespace {

// A replaced file at least this large is let go on the helper thread.
constexpr off_t release_soon_size = off_t{1} << 20;

// A descriptor of the regular file `source` (the same one lstat saw) with
// the lock taken on it, or -1 when it cannot be had.
int lock_for_handover(const std::string& source, const struct stat& seen) {
    const int fd = ::open(source.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
        ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool rename_host(const char* old_name, const char* new_name, bool replace) {
    const std::string from = dos_path_to_host(old_name);
    const std::string to = dos_path_to_host(new_name);
    if (from.empty() || to.empty()) return fail(dos_path_not_found);
    struct stat source {};
    if (::lstat(from.c_str(), &source) != 0) return fail(code_from_errno(errno, from));
    struct stat st {};
    if (replace) {
        const bool target = ::lstat(to.c_str(), &st) == 0;
        if (target && S_ISDIR(st.st_mode)) return fail(dos_access_denied);
        // A locked file's lock goes to the file taking its place (it may hold
        // one already), so the name stays locked to the end of the run; a
        // file that cannot be locked leaves the lock where it was.
        HeldLock* held = target ? held_lock_of(st) : nullptr;
        const bool source_locked = held_lock_of(source) != nullptr;
        const int handover =
            held != nullptr && !source_locked && S_ISREG(source.st_mode) ? lock_for_handover(from, source) : -1;
        const bool lock_moves = held != nullptr && (source_locked || handover >= 0);
        // The file replaced is let go on the helper thread (disk_sync.h):
        // through the lock's descriptor when the lock moves, which would
        // otherwise keep it to the end of the process.
        const bool large = target && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= release_soon_size;
        const int replaced = lock_moves || !large ? -1
                                                  : ::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            const int error = errno;
            if (replaced >= 0) ::close(replaced);
            if (handover >= 0) ::close(handover);
            return fail(code_from_errno(error, to));
        }
        if (replaced >= 0) disk_close_soon(replaced);
        if (lock_moves) {
            const int old_lock = held->fd;
            if (handover >= 0) *held = HeldLock{source.st_dev, source.st_ino, handover};
            else held_locks.erase(held_locks.begin() + (held - held_locks.data()));
            if (large) disk_close_soon(old_lock);
            else ::close(old_lock);
        }
        return true;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return fail(code_from_errno(errno, to));
    // A file system without the no-replace rename: look first.
    if (::lstat(to.c_str(), &st) == 0) return fail(dos_access_denied);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(code_from_errno(errno, to));
    return true;
}

}  // namespace

bool dos_file_rename(const char* old_name, const char* new_name) {
    table_init();
    seam_kill_rename(false);
    const bool done = rename_host(old_name, new_name, false);
    seam_kill_rename(true);
    return done;
}

bool dos_file_replace(const char* old_name, const char* new_name) {
    table_init();
    seam_kill_rename(false);
    const bool done = rename_host(old_name, new_name, true);
    seam_kill_rename(true);
    return done;
}

bool dos_dir_commit(const char* directory) {
    const std::string host = dos_path_to_host(directory[0] == '\0' ? "." : directory);
    if (host.empty()) return fail(dos_path_not_found);
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(code_from_errno(errno, host));
    const bool done = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!done) return fail(code_from_errno(error, host));
    return true;
}
