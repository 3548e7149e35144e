// DOS file services (create, open, close, read, write, seek, duplicate,
// commit, delete, rename) over the host's files. Handles are DOS-style small
// numbers kept in a table of this module; a failed call returns -1 (or false)
// and leaves the DOS error code in dos_error, as the carry flag and AX did.
// Regular files go through a block cache (platform/file_cache.h), as DOS kept
// its disk buffers: writes reach the host when blocks are evicted, at commit
// and at close, and at the latest when the program ends normally.
//
// Threads: the handle table belongs to the main thread, which opens and
// closes the files; a key builder's helper reads and writes the one file
// handed to it (engine/key_builder.h) through the block cache, shared under
// its lock meanwhile. Two kinds of this module's own work run on helper
// threads (platform/helper_thread.h) while the main thread goes on, each
// begun and ended by it:
//   scans     dos_scan_begin .. dos_scan_end (and dos_files_scan, both at
//             once): each file's or span's bytes handed to its sink on a
//             helper, which touches neither the handle table nor the cache
//   commits   dos_file_commit_begin .. dos_commits_wait: each file's sync to
//             the disk on a helper, of a descriptor of its own
// The exit policy ends both before the block cache's exit handler writes the
// files out; the block cache's own syncer is platform/disk_sync.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// DOS error code of the last call that failed; a successful call leaves it.
extern constinit thread_local std::uint16_t dos_error;   // each thread has its own

inline constexpr std::uint16_t dos_invalid_function = 1;
inline constexpr std::uint16_t dos_file_not_found = 2;
inline constexpr std::uint16_t dos_path_not_found = 3;
inline constexpr std::uint16_t dos_too_many_files = 4;
inline constexpr std::uint16_t dos_access_denied = 5;
inline constexpr std::uint16_t dos_invalid_handle = 6;
inline constexpr std::uint16_t dos_not_enough_memory = 8;
inline constexpr std::uint16_t dos_invalid_access = 12;
inline constexpr std::uint16_t dos_invalid_drive = 15;
inline constexpr std::uint16_t dos_not_same_device = 17;
inline constexpr std::uint16_t dos_seek_error = 25;
inline constexpr std::uint16_t dos_general_failure = 31;
// A buffered write that could not reach the disk because it is full, met
// when the buffer was written back (at a later read, commit or close).
inline constexpr std::uint16_t dos_disk_full = 39;

// Open modes: the access code in bits 0-2; the sharing bits are accepted and
// have no effect (one process, one user).
inline constexpr std::uint8_t dos_open_read = 0;
inline constexpr std::uint8_t dos_open_write = 1;
inline constexpr std::uint8_t dos_open_read_write = 2;

// Attributes for create: read-only makes the host file read-only (the handle
// returned is still read/write, as on DOS); hidden, system and archive have no
// host meaning; volume label and directory are refused.
inline constexpr std::uint16_t dos_attr_read_only = 0x01;
inline constexpr std::uint16_t dos_attr_hidden = 0x02;
inline constexpr std::uint16_t dos_attr_system = 0x04;
inline constexpr std::uint16_t dos_attr_volume = 0x08;
inline constexpr std::uint16_t dos_attr_directory = 0x10;
inline constexpr std::uint16_t dos_attr_archive = 0x20;

// Size of the handle table: handle numbers run from 0 to 254. Handles 0 to 2
// are the standard input, output and error of the process; 3 and 4 (the AUX
// and PRN devices) are reserved, so the first file opened gets handle 5.
inline constexpr int dos_handle_count = 255;

enum class DosSeek : std::uint8_t { start = 0, current = 1, end = 2 };

// The module's initialiser: the handle table, the fault seams, and the exit
// handler with which the block cache writes the files out when the program
// ends, followed by the helper threads' exit hook (helper_thread.h). The
// first call that uses the table runs it; the start-up list runs it at its
// place.
void dos_files_init();

// Creates the file, open for reading and writing. The file is always a new
// regular file: whatever stood under the name (a file, a link, a device) is
// removed as a name first, never followed, so a link planted there cannot
// make the program write elsewhere and a second name of another file cannot
// make it cut that file short. A name that cannot be made so (a directory,
// or another process quicker to put something there) is refused.
std::int16_t dos_file_create(const char* name, std::uint16_t attribute);
std::int16_t dos_file_open(const char* name, std::uint8_t mode);
bool dos_file_close(std::int16_t handle);

// Bytes moved, or -1. A read returns fewer bytes only at the end of the file;
// a write returns fewer bytes when the disk is full. A write of 0 bytes sets
// the file's length to the current position, as on DOS. Once a write-back of
// a file has failed, every later read, write, commit and close of it fails
// (a write on a full disk writes nothing), so no lost data passes unnoticed.
std::int32_t dos_file_read(std::int16_t handle, void* buffer, std::uint16_t count);
// Hands the file's bytes from the handle's position to its end to `each`, in
// large pieces straight from the host: for reading a whole file quickly (its
// hash at the end of a run), past the block cache, which would only hold
// every byte once more. The file's pending writes are written first; the
// position ends after the bytes handed over. Bytes handed over, or -1 (a
// file that ends before the size it had when the scan began, cut short by
// another process while it is read, is a read fault).
using DosScanSink = void (*)(const std::uint8_t* bytes, std::size_t count, void* context);
// Bytes read at a time, one piece for the sink; a piece is shorter only at
// the end of what is scanned (for a regular file).
inline constexpr std::int64_t dos_scan_piece = std::int64_t{1} << 20;
std::int64_t dos_file_scan(std::int16_t handle, DosScanSink each, void* context);
// Scans several files at once, each on a helper thread of its own (the first
// on the calling thread): results[i] is what dos_file_scan would return for
// handles[i], with contexts[i] handed to `each`, which must therefore touch
// nothing shared. dos_error is left as the last failing file's. A scanning
// thread whose allocation fails hands the failure back as it is joined: the
// new handler runs on the calling thread as for a failure of its own (the
// program's makes the memory stop there); without one that file's scan fails
// with dos_not_enough_memory.
void dos_files_scan(const std::int16_t* handles, std::size_t count, DosScanSink each, void* const* contexts,
                    std::int64_t* results);
// The same scans of spans of named files while the caller goes on:
// dos_scan_begin opens the file of each span (a DOS path) for reading on a
// descriptor of the scan's own, never through the block cache, so the files
// must be finished (every write on the host) and nothing may write them until
// the end. Each span is read on a helper of its own, or by dos_scan_end when
// no helper could be had: the bytes from `from` up to `until` (-1: to the
// file's end, as it is when the span is read), fewer when the file ends
// before. dos_scan_end waits for every span and gives results[i] (bytes
// handed over, or -1) and, where errors is not nullptr, errors[i] (the DOS
// code of the failure, 0 for none), as dos_files_scan: a file that cannot be
// opened, is not a regular file (dos_access_denied) or is cut short under the
// scan (a read fault) fails, and an allocation that fails on a helper is the
// caller's at the end. The scan is freed by dos_scan_end.
struct DosScanSpan {
    const char* name;
    std::int64_t from;
    std::int64_t until;
    void* context;
};
struct DosScan;
DosScan* dos_scan_begin(const DosScanSpan* spans, std::size_t count, DosScanSink each);
void dos_scan_end(DosScan* scan, std::int64_t* results, std::uint16_t* errors);
std::int32_t dos_file_write(std::int16_t handle, const void* buffer, std::uint16_t count);

// New position from the start of the file, or -1; positions are 64-bit and a
// position before the start of the file is refused (dos_seek_error).
std::int64_t dos_file_seek(std::int16_t handle, std::int64_t offset, DosSeek from);

// A duplicate shares the file and its position with the original.
std::int16_t dos_file_duplicate(std::int16_t handle);
// Makes target refer to handle's file, closing what target had open.
bool dos_file_force_duplicate(std::int16_t handle, std::int16_t target);

// Whether a handle number refers to an open file (or a reserved device).
bool dos_handle_open(std::int16_t handle);

// Writes the file's pending blocks and brings its data to the disk.
bool dos_file_commit(std::int16_t handle);
// A commit in two steps, so that several files go to the disk at once while
// the caller goes on: begin writes the file's pending blocks to the host (a
// failure is returned at once, as by dos_file_commit) and has a helper thread
// bring them to the disk; the handle may be closed after it. Every begin that
// succeeds gives the commit a ticket, also when the file has nothing to sync
// (a read-only handle, a device) or was synced at once, so that a caller
// keeping its own note per commit can never lose count; a failed begin gives
// none (0). dos_commits_wait waits for every commit begun since the last wait:
// false, with dos_error set, when one failed, and `failed` is then its ticket
// (the first begun of those that failed), else 0. Tickets are never 0 and
// never given twice in a process.
using DosCommitTicket = std::uint64_t;
bool dos_file_commit_begin(std::int16_t handle, DosCommitTicket& ticket);
bool dos_commits_wait(DosCommitTicket& failed);

// Writes the file's pending blocks to the host and, if enough was written
// since its last background sync (cache_file_flush_sync_soon), asks for
// another (disk_sync.h): a file that is finished well before its commit
// starts for the disk while the caller goes on, and the commit finds little
// left to wait for. false (dos_error set) when a write failed; the failure
// stays the file's, and its commit reports it again.
bool dos_file_write_out(std::int16_t handle);

// Length in bytes, or -1; the position is not moved.
std::int64_t dos_file_length(std::int16_t handle);

// The block cache's entry for a handle's file, nullptr for a file used
// without the cache (or a handle not open): what is handed to another thread
// with the file (cache_file_set_apart, file_cache.h).
struct CacheFile;
CacheFile* dos_file_cache(std::int16_t handle);

// What tells a file apart from another one put under its name, and from
// itself written since: where it lives, its size and its times (in
// nanoseconds). Taken of the name itself, a link not followed.
struct DosFileIdentity {
    bool present = false;        // something stands under the name
    bool regular = false;        // and it is a plain file, not a link or a device
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;    // status change: a rename or a new owner shows here too
    bool operator==(const DosFileIdentity&) const = default;
};
// False, with dos_error, when the name cannot be looked at; nothing under
// it is not a failure (present false).
bool dos_file_identity(const char* name, DosFileIdentity& identity);
// The identity of an open file (the host's view: writes still buffered here
// do not show in its size).
bool dos_handle_identity(std::int16_t handle, DosFileIdentity& identity);

// Gives the open file the owner, group and permission bits of the file
// `model`, so that a new file taking the model's name is the application's
// as the old one was. The owner and group are set only where the process
// may set them; false when the model cannot be looked at or the bits not set.
bool dos_file_owner_copy(std::int16_t handle, const char* model);

// An exclusive lock on a whole file, held until the process ends and
// dropped by the host when it dies however it dies, so no lock is ever left
// to clean up. It belongs to the file, not to its name: the same file reached
// through another path or a link is the same lock, and a new file renamed to
// a locked file's name keeps its own lock, if it was given one. Only a file
// put in a locked file's place by dos_file_replace takes the lock over, so
// that the name stays locked: the file replaced is let go, lock and all.
enum class DosLock : std::uint8_t {
    taken,         // the lock is held from now on
    busy,          // another program holds a lock on the file
    unavailable,   // the file cannot be opened for it (missing, no access)
};
DosLock dos_file_lock(const char* name);

// Reads at most `limit` bytes of a small settings file into `bytes`, for a
// reader that must never wait: the name is opened without blocking and the
// opened file refused unless it is a regular one (a link to one serves), so a
// FIFO or a device at that name cannot hold the program up. False, with
// dos_error set, when the file cannot be opened or is not a regular file; a
// file whose bytes do not come at once (as some /proc files) reads as empty.
bool dos_file_read_regular(const char* name, std::size_t limit, std::string& bytes);

bool dos_file_delete(const char* name);
// Fails with dos_access_denied when new_name exists already.
bool dos_file_rename(const char* old_name, const char* new_name);
// Puts old_name in the place of new_name in one step: an existing file of
// that name is replaced and never missing, even if the process stops halfway.
// A directory of that name is not replaced (dos_access_denied).
bool dos_file_replace(const char* old_name, const char* new_name);
// Brings the directory's entries (names made, renamed or removed) to the disk;
// an empty name is the current directory.
bool dos_dir_commit(const char* directory);

// Test seams for the fault and kill tests, which drive the whole program.
// They are read from the environment once, at the first call of this module,
// and cost nothing when unset.
//   ADDRFIX_SHORT_WRITE=N   the N-th call of dos_file_write with a count
//                           above 0 writes nothing and returns 0 (a full
//                           disk); "N+": that call and every later one.
//   ADDRFIX_SYNC_FAIL=N     the N-th commit with something to sync (by
//                           dos_file_commit or begun) fails as the disk's
//                           I/O error would, at its end; "N+" as above.
//   ADDRFIX_KILL_BEFORE_RENAME=N, ADDRFIX_KILL_AFTER_RENAME=N
//                           the process stops with SIGKILL at the N-th call
//                           of dos_file_rename or dos_file_replace, before or after the rename
//                           itself (pending buffers are lost, as in a crash).
inline constexpr const char* dos_seam_short_write = "ADDRFIX_SHORT_WRITE";
inline constexpr const char* dos_seam_sync_fail = "ADDRFIX_SYNC_FAIL";
inline constexpr const char* dos_seam_kill_before_rename = "ADDRFIX_KILL_BEFORE_RENAME";
inline constexpr const char* dos_seam_kill_after_rename = "ADDRFIX_KILL_AFTER_RENAME";
