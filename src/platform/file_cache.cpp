#include "platform/file_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "platform/disk_sync.h"
#include "platform/helper_thread.h"

namespace {

constexpr std::int64_t block_bytes = static_cast<std::int64_t>(cache_block_size);
constexpr std::int32_t reserved_blocks = static_cast<std::int32_t>(cache_limit_bytes / cache_block_size);
// Sequential runs may hold at most this many blocks of a part; above half of
// it they give way to other blocks when the part is full.
constexpr std::int32_t stream_quota = 1024;
// Blocks read in one call when a sequential read misses, and the longest run
// of neighbouring changed blocks written in one call.
constexpr int read_ahead_blocks = 64;
constexpr int write_run_blocks = 256;
// The smallest cap of a part: room for a few read-ahead runs.
constexpr std::int32_t part_blocks_min = 4 * read_ahead_blocks;
// An access within this distance of where a run last ended continues it; a
// run is sequential from its third access on.
constexpr std::int64_t stream_reach = 2 * block_bytes;
constexpr std::uint32_t stream_hits_needed = 2;
constexpr int stream_trackers = 2;
constexpr int file_slots = 256;
constexpr std::int32_t none = -1;

struct Tracker {
    std::int64_t next = -1;   // where the run's last access ended
    std::uint32_t hits = 0;
    std::uint64_t used = 0;
};

struct CachePart;

}  // namespace

struct CacheFile {
    int fd = -1;              // the cache's own duplicate of a user's descriptor
    bool writable = false;
    int users = 0;
    dev_t device = 0;
    ino_t inode = 0;
    CachePart* part = nullptr;      // the part holding the file's blocks
    std::int64_t length = 0;        // logical length
    std::int64_t host_length = 0;   // what the host file holds
    std::int64_t size_limit = 0;    // the process's file size limit when opened
    std::int32_t cached = 0;        // blocks of this file in the cache
    std::int32_t dirty = 0;
    int error = 0;
    std::int64_t unsynced = 0;      // bytes written since the last background sync
    std::int32_t hint = none;       // the block used last
    std::int64_t hint_number = 0;   // and its number in the file
    std::array<Tracker, stream_trackers> trackers{};
};

namespace {

struct Block {
    std::int32_t file = none;   // index into files; none when the block is free
    std::int64_t number = 0;
    std::int32_t prev = none;   // neighbours in its use list, least recent first
    std::int32_t next = none;
    bool dirty = false;
    bool stream = false;
};

// A lookup entry is one word: the file, the block number and the block that
// holds it, so a probe reads one entry and not the block it names, and the
// table takes little room in the processor's caches.
//   bits 56..63  file slot     bits 16..55  block number     bits 0..15  block
using Entry = std::uint64_t;
constexpr Entry entry_empty = ~Entry{0};
constexpr int entry_block_bits = 16;
constexpr int entry_file_shift = 56;
constexpr std::int32_t part_blocks_max = (1 << entry_block_bits) - 2;
static_assert(reserved_blocks <= part_blocks_max, "a block must fit its field of an entry");
static_assert(file_slots <= 1 << (64 - entry_file_shift), "a file slot must fit its field of an entry");
// Beyond this a block number would not fit its field; no host file system
// holds a file this large, so a write there is cut short as at its limit.
constexpr std::int64_t file_bytes_max = (std::int64_t{1} << (entry_file_shift - entry_block_bits)) * block_bytes;

struct UseList {
    std::int32_t head = none;   // least recently used
    std::int32_t tail = none;
    std::int32_t count = 0;
};

// One part of the cache: blocks, use lists and lookup table. Its memory is
// one mapping, the blocks' bytes first and the bookkeeping after them, made
// whole when the part is made: nothing on the way of a read or write
// allocates, and a part that cannot be had is refused without a memory stop.
struct CachePart {
    std::uint8_t* memory = nullptr;   // the mapping; blocks_max blocks of bytes first
    std::size_t mapped = 0;
    std::int32_t blocks_max = 0;      // blocks the mapping has room for
    Block* blocks = nullptr;
    // Per block: used again since it last reached its list's end. Apart from
    // the blocks, since every hit sets it.
    std::uint8_t* used_again = nullptr;
    std::int32_t* free_blocks = nullptr;
    std::int32_t free_count = 0;
    // Room for one file's changed blocks while they are written.
    std::int32_t* dirty_order = nullptr;
    Entry* table = nullptr;   // open addressing: mask + 1 entries, for the cap
    std::size_t mask = 0;
    std::int32_t touched = 0;   // blocks of memory ever used since the start
    std::int32_t cap = 0;
    std::int32_t used = 0;
    std::int32_t dirty = 0;
    UseList main_list;
    UseList stream_list;
    std::uint64_t clock = 0;
    std::uint64_t host_reads = 0;
    std::uint64_t host_writes = 0;
    std::uint64_t writes_behind = 0;
};

// Parts of their own at once, at most: one per index built beside the main
// thread (key_builder.h allows four).
constexpr int parts_apart_max = 4;

struct Cache {
    CachePart shared;
    std::array<CachePart, parts_apart_max> apart{};   // a part is free while its memory is nullptr
    std::array<CacheFile, file_slots> files{};
    std::size_t cap_bytes = SIZE_MAX;   // the test seam's cap (cache_cap_set), if lowered
    bool ready = false;
};

Cache cache;

std::size_t table_size_for(std::int32_t blocks) {
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(blocks) * 2) size <<= 1;
    return size;
}

std::size_t rounded(std::size_t bytes) { return (bytes + 63) & ~std::size_t{63}; }

void table_clear(CachePart& p) {
    p.mask = table_size_for(p.cap) - 1;
    std::fill(p.table, p.table + p.mask + 1, entry_empty);
}

// Maps a part with room for `blocks` blocks, all free; false when the host
// gives no memory for it.
bool part_make(CachePart& p, std::int32_t blocks) {
    const std::size_t data = static_cast<std::size_t>(blocks) * cache_block_size;
    const std::size_t block_room = rounded(static_cast<std::size_t>(blocks) * sizeof(Block));
    const std::size_t used_room = rounded(static_cast<std::size_t>(blocks));
    const std::size_t list_room = rounded(static_cast<std::size_t>(blocks) * sizeof(std::int32_t));
    const std::size_t table_room = table_size_for(blocks);
    const std::size_t total = data + block_room + used_room + 2 * list_room + table_room * sizeof(Entry);
    void* region = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    p = CachePart{};
    p.memory = static_cast<std::uint8_t*>(region);
    p.mapped = total;
    p.blocks_max = blocks;
    std::uint8_t* at = p.memory + data;
    p.blocks = reinterpret_cast<Block*>(at);
    at += block_room;
    p.used_again = at;
    at += used_room;
    p.free_blocks = reinterpret_cast<std::int32_t*>(at);
    at += list_room;
    p.dirty_order = reinterpret_cast<std::int32_t*>(at);
    at += list_room;
    p.table = reinterpret_cast<Entry*>(at);
    p.cap = blocks;
    table_clear(p);
    return true;
}

void part_unmap(CachePart& p) {
    ::munmap(p.memory, p.mapped);
    p = CachePart{};
}

bool cache_ready() {
    if (cache.ready) return true;
    if (!part_make(cache.shared, reserved_blocks)) return false;
    cache.ready = true;
    return true;
}

std::int32_t file_index(const CacheFile* file) { return static_cast<std::int32_t>(file - cache.files.data()); }

std::uint8_t* block_data(const CachePart& p, std::int32_t b) {
    return p.memory + static_cast<std::size_t>(b) * cache_block_size;
}

std::int64_t block_start(const Block& b) { return b.number * block_bytes; }

// Record and page copies go to the C library's memcpy. Seeing that the size
// is at most a block, the compiler would inline `rep movsq` instead, which
// takes a quarter longer for these copies of about a kilobyte. (clang knows
// no noipa; not inlining is all it needs.)
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noipa]]
#endif
void bytes_copy(void* to, const void* from, std::size_t count) { std::memcpy(to, from, count); }

// --- lookup ------------------------------------------------------------------

// Block numbers stay below 2^40: files are held below file_bytes_max.
std::uint64_t key_of(std::int32_t file, std::int64_t number) {
    return static_cast<std::uint64_t>(file) << entry_file_shift | static_cast<std::uint64_t>(number) << entry_block_bits;
}

std::uint64_t key_in(Entry e) { return e & ~((Entry{1} << entry_block_bits) - 1); }

std::int32_t block_in(Entry e) { return static_cast<std::int32_t>(e & ((Entry{1} << entry_block_bits) - 1)); }

std::size_t slot_of(const CachePart& p, std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & p.mask;
}

std::int32_t lookup(const CachePart& p, std::int32_t file, std::int64_t number) {
    const std::uint64_t key = key_of(file, number);
    for (std::size_t s = slot_of(p, key);; s = (s + 1) & p.mask) {
        const Entry e = p.table[s];
        if (e == entry_empty) return none;
        if (key_in(e) == key) return block_in(e);
    }
}

void table_insert(CachePart& p, std::int32_t b) {
    const std::uint64_t key = key_of(p.blocks[b].file, p.blocks[b].number);
    std::size_t s = slot_of(p, key);
    while (p.table[s] != entry_empty) s = (s + 1) & p.mask;
    p.table[s] = key | static_cast<Entry>(b);
}

// Linear probing: entries after the removed one move back where their probe
// sequence allows, so no lookup ever stops early at the hole.
void table_remove(CachePart& p, std::int32_t b) {
    const std::uint64_t key = key_of(p.blocks[b].file, p.blocks[b].number);
    std::size_t s = slot_of(p, key);
    while (p.table[s] != (key | static_cast<Entry>(b))) s = (s + 1) & p.mask;
    std::size_t hole = s;
    for (std::size_t i = (hole + 1) & p.mask; p.table[i] != entry_empty; i = (i + 1) & p.mask) {
        const std::size_t home = slot_of(p, key_in(p.table[i]));
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        p.table[hole] = p.table[i];
        hole = i;
    }
    p.table[hole] = entry_empty;
}

// --- use lists ----------------------------------------------------------------

UseList& list_of(CachePart& p, const Block& b) { return b.stream ? p.stream_list : p.main_list; }

void list_unlink(CachePart& p, std::int32_t b) {
    Block& blk = p.blocks[b];
    UseList& list = list_of(p, blk);
    if (blk.prev != none) p.blocks[blk.prev].next = blk.next;
    else list.head = blk.next;
    if (blk.next != none) p.blocks[blk.next].prev = blk.prev;
    else list.tail = blk.prev;
    blk.prev = blk.next = none;
    --list.count;
}

void list_append(CachePart& p, std::int32_t b) {
    Block& blk = p.blocks[b];
    UseList& list = list_of(p, blk);
    blk.prev = list.tail;
    blk.next = none;
    if (list.tail != none) p.blocks[list.tail].next = b;
    else list.head = b;
    list.tail = b;
    ++list.count;
}

// A use only marks the block; it moves to the recent end when eviction
// meets it (second chance), which keeps the order close to least recently
// used without relinking the list at every access.
void block_touch(CachePart& p, std::int32_t b) { p.used_again[static_cast<std::size_t>(b)] = 1; }

void dirty_set(CachePart& p, std::int32_t b) {
    Block& blk = p.blocks[b];
    if (blk.dirty) return;
    blk.dirty = true;
    ++p.dirty;
    ++cache.files[blk.file].dirty;
}

void dirty_clear(CachePart& p, std::int32_t b) {
    Block& blk = p.blocks[b];
    if (!blk.dirty) return;
    blk.dirty = false;
    --p.dirty;
    --cache.files[blk.file].dirty;
}

// Forgets a block's contents (written back or not) and frees its memory.
void block_drop(CachePart& p, std::int32_t b) {
    Block& blk = p.blocks[b];
    dirty_clear(p, b);
    table_remove(p, b);
    list_unlink(p, b);
    CacheFile& f = cache.files[blk.file];
    --f.cached;
    if (f.hint == b) f.hint = none;
    blk.file = none;
    --p.used;
    p.free_blocks[p.free_count++] = b;
}

// Writes iov (from position, which it advances) whole; 0 or errno. Each
// system call made is counted in `calls`.
int write_whole(int fd, std::span<iovec> iov, std::int64_t& position, std::uint64_t& calls) {
    std::size_t first = 0;
    while (first < iov.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ++calls;
        const ssize_t put = ::pwritev(fd, &iov[first], n, position);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (put == 0) return ENOSPC;
        position += put;
        std::size_t left = static_cast<std::size_t>(put);
        while (left > 0 && first < iov.size()) {
            if (left >= iov[first].iov_len) {
                left -= iov[first].iov_len;
                ++first;
            } else {
                iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return 0;
}

// --- writing behind on a helper ------------------------------------------------
//
// Runs of a file written in sequence in the shared part (a data file being
// made) are written by a helper as they leave the cache: the host's work of
// taking a megabyte in (finding or making the pages that hold it, copying it,
// reserving its place on the disk), which on a machine whose host takes its
// spare memory back costs more than the run itself, is then done beside the
// main thread. A run's bytes are copied into one of a few buffers of the
// writer's, so its blocks are free at once.
//
// Order: every other use of a file's descriptor by the cache (a read, a
// write made at once, a resize, a flush and the sync that follows it, a
// close) first waits until the runs of that file handed over are written
// (behind_wait), so the host sees the file's writes in the order they were
// made. A run that failed becomes the file's error there, or at the next read
// or write of the file, as a write-back's does: that call and every later
// one fail with it, and a flush or close reports it.
//
// The writer is one helper job (helper_thread.h), started with the first run
// and never joined: at exit the exit policy asks it to stop, and it writes
// the runs it holds before it ends, ahead of the cache's last flush; from
// then on runs are written at once. A forked child has no writer: it writes
// at once and waits for nothing its parent handed over.

constexpr std::size_t behind_runs = 4;
constexpr std::size_t behind_run_bytes = write_run_blocks * cache_block_size;

// Made once and never destroyed, as the syncer (disk_sync.cpp).
struct Writer {
    std::mutex lock;
    std::condition_variable work;   // the writer waits here for runs
    std::condition_variable done;   // the main thread waits here for runs written
    struct Run {
        int fd;
        std::int32_t file;   // index into cache.files
        std::int64_t position;
        std::size_t bytes;
        bool sync;           // a background sync of the file after it (disk_sync.h)
    };
    // Waiting: runs[first .. first + waiting - 1]; the first is being written.
    std::array<Run, behind_runs> runs{};
    std::size_t first = 0;
    std::size_t waiting = 0;
    std::uint8_t* memory = nullptr;   // the runs' buffers, behind_run_bytes each; main thread
    std::array<std::atomic<int>, file_slots> pending{};   // runs of a file not yet written
    std::array<std::atomic<int>, file_slots> failed{};    // errno of a file's failed run, 0 if none
    HelperJob* helper = nullptr;
    bool stopping = false;    // the exit policy has asked it to end
    bool refused = false;     // no thread could be had: runs are written at once
    std::atomic<pid_t> process{0};   // the process the writer runs in, 0 before
};

Writer& writer() {
    static Writer* const w = new Writer;
    return *w;
}

// The writer: takes runs until asked to stop, and ends once none is left.
void writer_run(void* context) {
    Writer& w = *static_cast<Writer*>(context);
    for (;;) {
        Writer::Run run{};
        const std::uint8_t* bytes = nullptr;
        {
            std::unique_lock<std::mutex> hold(w.lock);
            w.work.wait(hold, [&] { return w.waiting != 0 || w.stopping; });
            if (w.waiting == 0) return;
            run = w.runs[w.first];
            bytes = w.memory + w.first * behind_run_bytes;
        }
        iovec piece{const_cast<std::uint8_t*>(bytes), run.bytes};
        std::int64_t position = run.position;
        std::uint64_t calls = 0;   // counted where the run was handed over
        const int e = write_whole(run.fd, std::span<iovec>(&piece, 1), position, calls);
        if (e == 0 && run.sync) disk_sync_soon(run.fd);
        const std::lock_guard<std::mutex> hold(w.lock);
        int none_yet = 0;
        if (e != 0) w.failed[static_cast<std::size_t>(run.file)].compare_exchange_strong(none_yet, e);
        w.pending[static_cast<std::size_t>(run.file)].fetch_sub(1, std::memory_order_release);
        w.first = (w.first + 1) % behind_runs;
        --w.waiting;
        w.done.notify_all();
    }
}

void writer_wake(void* context) {
    Writer& w = *static_cast<Writer*>(context);
    const std::lock_guard<std::mutex> hold(w.lock);
    w.stopping = true;
    w.work.notify_one();
    w.done.notify_all();
}

// Under the lock: whether the writer takes runs, started if need be.
bool writer_start(Writer& w) {
    if (w.helper != nullptr) return !w.stopping;
    if (w.refused) return false;
    w.helper = helper_start(writer_run, &w, writer_wake);
    if (w.helper == nullptr) {
        w.refused = true;
        return false;
    }
    w.process = ::getpid();
    return true;
}

// A forked child has no writer, and the lock may have been held when it was
// made: it touches neither.
bool writer_elsewhere(const Writer& w) {
    const pid_t process = w.process.load();
    return process != 0 && process != ::getpid();
}

// A failed run of the file becomes its error, if it has none yet.
void behind_merge(CacheFile& f) {
    std::atomic<int>& failed = writer().failed[static_cast<std::size_t>(file_index(&f))];
    if (failed.load(std::memory_order_relaxed) == 0) return;
    const int e = failed.exchange(0);
    if (f.error == 0) f.error = e;
}

// Waits until the file's runs handed over are written.
void behind_wait(CacheFile& f) {
    Writer& w = writer();
    std::atomic<int>& pending = w.pending[static_cast<std::size_t>(file_index(&f))];
    if (pending.load(std::memory_order_acquire) != 0 && !writer_elsewhere(w)) {
        std::unique_lock<std::mutex> hold(w.lock);
        w.done.wait(hold, [&] { return pending.load(std::memory_order_relaxed) == 0; });
    }
    behind_merge(f);
}

// Hands the run of `bytes` bytes at `position` over; false when the writer
// takes none, and the caller writes it.
bool behind_give(CacheFile& f, std::span<const iovec> iov, std::int64_t position, std::size_t bytes, bool sync) {
    Writer& w = writer();
    if (writer_elsewhere(w)) return false;
    if (w.memory == nullptr) {
        w.memory = static_cast<std::uint8_t*>(::operator new(behind_runs * behind_run_bytes, std::nothrow));
        if (w.memory == nullptr) return false;
    }
    std::unique_lock<std::mutex> hold(w.lock);
    if (!writer_start(w)) return false;
    w.done.wait(hold, [&] { return w.waiting < behind_runs || w.stopping; });
    if (w.stopping) return false;
    const std::size_t slot = (w.first + w.waiting) % behind_runs;
    std::uint8_t* const to = w.memory + slot * behind_run_bytes;
    std::size_t at = 0;
    for (const iovec& piece : iov) {
        std::memcpy(to + at, piece.iov_base, piece.iov_len);
        at += piece.iov_len;
    }
    const std::int32_t file = file_index(&f);
    w.runs[slot] = Writer::Run{f.fd, file, position, bytes, sync};
    w.pending[static_cast<std::size_t>(file)].fetch_add(1, std::memory_order_relaxed);
    ++w.waiting;
    w.work.notify_one();
    return true;
}

// --- host transfers --------------------------------------------------------------

// Asks for a background sync of the file (disk_sync.h) once at least
// `bytes` were written since the last one.
void sync_soon_after(CacheFile& f, std::int64_t bytes) {
    if (f.unsynced < bytes) return;
    f.unsynced = 0;
    disk_sync_soon(f.fd);
}

// Writes iov (from position) whole; 0 or errno. A file written behind during
// a long run is synced in the background now and then, so its commit at the
// end has little left to wait for.
int host_write(CachePart& p, CacheFile& f, std::span<iovec> iov, std::int64_t position) {
    behind_wait(f);
    const std::int64_t start = position;
    const int error = write_whole(f.fd, iov, position, p.host_writes);
    if (error != 0) return error;
    f.unsynced += position - start;
    sync_soon_after(f, disk_sync_batch);
    return 0;
}

// Valid bytes of a block: up to the logical end.
std::size_t block_span(const CacheFile& f, std::int64_t number) {
    const std::int64_t rest = f.length - number * block_bytes;
    if (rest <= 0) return 0;
    return static_cast<std::size_t>(std::min(rest, block_bytes));
}

// Hands the run over to the writer; false when it takes none. A background
// sync follows the run that completes a batch, as host_write asks for one.
bool write_behind(CachePart& p, CacheFile& f, std::span<const iovec> iov, std::int64_t position) {
    std::size_t bytes = 0;
    for (const iovec& piece : iov) bytes += piece.iov_len;
    const bool sync = f.unsynced + static_cast<std::int64_t>(bytes) >= disk_sync_batch;
    if (!behind_give(f, iov, position, bytes, sync)) return false;
    ++p.host_writes;
    ++p.writes_behind;
    f.unsynced = sync ? 0 : f.unsynced + static_cast<std::int64_t>(bytes);
    return true;
}

// Writes a run of changed blocks of a file, neighbours in the file, in one
// transfer, or with `behind` hands it to the writer. A failure sets the
// file's error; the blocks count as written either way (the error stands for
// them).
int run_write(CachePart& p, CacheFile& f, std::span<const std::int32_t> run, bool behind = false) {
    if (run.empty()) return 0;
    std::array<iovec, write_run_blocks> iov;
    std::size_t pieces = 0;
    std::int64_t end = 0;
    for (const std::int32_t b : run) {
        const std::size_t span = block_span(f, p.blocks[b].number);
        if (span == 0) break;
        iov[pieces++] = iovec{block_data(p, b), span};
        end = block_start(p.blocks[b]) + static_cast<std::int64_t>(span);
    }
    int e = 0;
    const std::span<iovec> data(iov.data(), pieces);
    const std::int64_t position = block_start(p.blocks[run.front()]);
    if (pieces > 0 && !(behind && write_behind(p, f, data, position))) e = host_write(p, f, data, position);
    for (const std::int32_t b : run) dirty_clear(p, b);
    if (e != 0) {
        if (f.error == 0) f.error = e;
        return e;
    }
    f.host_length = std::max(f.host_length, end);
    return 0;
}

// Writes a changed block together with its changed neighbours: a run of a
// file written in sequence in the shared part is written behind.
int block_write_back(CachePart& p, std::int32_t b) {
    const Block& blk = p.blocks[b];
    CacheFile& f = cache.files[blk.file];
    const std::int32_t file = blk.file;
    std::int64_t low = blk.number;
    std::int64_t high = blk.number;
    while (high - low + 1 < write_run_blocks && low > 0) {
        const std::int32_t n = lookup(p, file, low - 1);
        if (n == none || !p.blocks[n].dirty) break;
        --low;
    }
    while (high - low + 1 < write_run_blocks) {
        const std::int32_t n = lookup(p, file, high + 1);
        if (n == none || !p.blocks[n].dirty) break;
        ++high;
    }
    std::array<std::int32_t, write_run_blocks> run;
    std::size_t count = 0;
    for (std::int64_t n = low; n <= high; ++n) run[count++] = n == blk.number ? b : lookup(p, file, n);
    const bool behind = &p == &cache.shared && blk.stream;
    return run_write(p, f, std::span<const std::int32_t>(run.data(), count), behind);
}

// --- taking blocks ---------------------------------------------------------------

// Frees the least recently used block of a list, its changes written first.
void list_evict(CachePart& p, UseList& list) {
    std::int32_t b = list.head;
    while (p.used_again[static_cast<std::size_t>(b)] != 0) {
        p.used_again[static_cast<std::size_t>(b)] = 0;
        list_unlink(p, b);
        list_append(p, b);
        b = list.head;
    }
    if (p.blocks[b].dirty) block_write_back(p, b);
    block_drop(p, b);
}

std::int32_t stream_limit(const CachePart& p) { return std::min(stream_quota, p.cap / 4); }

// A free block for a new entry of the given kind; pending: blocks of a run
// already taken for a read that are not in their list yet.
std::int32_t block_take(CachePart& p, bool stream, std::int32_t pending = 0) {
    if (stream && p.stream_list.count > 0 && p.stream_list.count + pending >= stream_limit(p)) {
        list_evict(p, p.stream_list);
    } else if (p.used >= p.cap) {
        const bool from_streams = p.main_list.count == 0 ||
                                  (!stream && p.stream_list.count > stream_limit(p) / 2);
        list_evict(p, from_streams ? p.stream_list : p.main_list);
    }
    std::int32_t b;
    if (p.free_count > 0) {
        b = p.free_blocks[--p.free_count];
    } else {
        b = p.touched++;
        new (&p.blocks[b]) Block{};
    }
    ++p.used;
    return b;
}

void block_place(CachePart& p, std::int32_t b, CacheFile& f, std::int64_t number, bool stream) {
    Block& blk = p.blocks[b];
    blk.file = file_index(&f);
    blk.number = number;
    blk.dirty = false;
    blk.stream = stream;
    p.used_again[static_cast<std::size_t>(b)] = 0;
    table_insert(p, b);
    list_append(p, b);
    ++f.cached;
}

// Reads count new blocks from number on into fresh memory; the bytes past
// the host file's end are zeros. 0 or errno (nothing is kept then).
int blocks_load(CachePart& p, CacheFile& f, std::int64_t number, int count, bool stream, std::int32_t& first) {
    behind_wait(f);
    std::array<std::int32_t, read_ahead_blocks> taken{};
    std::array<iovec, read_ahead_blocks> iov{};
    for (int i = 0; i < count; ++i) {
        taken[i] = block_take(p, stream, i);
        iov[i] = iovec{block_data(p, taken[i]), cache_block_size};
    }
    const std::size_t want = static_cast<std::size_t>(count) * cache_block_size;
    std::size_t got = 0;
    int e = 0;
    while (got < want) {
        const int at = static_cast<int>(got / cache_block_size);
        iovec part[read_ahead_blocks];
        const int n = count - at;
        std::copy(iov.begin() + at, iov.begin() + count, part);
        const std::size_t into = got % cache_block_size;
        part[0].iov_base = static_cast<std::uint8_t*>(part[0].iov_base) + into;
        part[0].iov_len -= into;
        ++p.host_reads;
        const ssize_t r = ::preadv(f.fd, part, n, number * block_bytes + static_cast<std::int64_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            e = errno;
            break;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (e != 0) {
        for (int i = 0; i < count; ++i) {
            p.free_blocks[p.free_count++] = taken[i];
            --p.used;
        }
        return e;
    }
    for (int i = 0; i < count; ++i) {
        const std::size_t from = std::min(want, std::max(got, static_cast<std::size_t>(i) * cache_block_size));
        const std::size_t block_end = static_cast<std::size_t>(i + 1) * cache_block_size;
        if (from < block_end)
            std::memset(block_data(p, taken[i]) + (from - static_cast<std::size_t>(i) * cache_block_size), 0,
                        block_end - from);
        block_place(p, taken[i], f, number + i, stream);
    }
    first = taken[0];
    return 0;
}

// The block `number` of a file, loaded when load is set and it lies on the
// host file, zero-filled otherwise; none with errno on a failed read.
std::int32_t block_get(CacheFile& f, std::int64_t number, bool stream, bool load) {
    CachePart& p = *f.part;
    const std::int32_t file = file_index(&f);
    if (f.hint != none && f.hint_number == number) {
        block_touch(p, f.hint);
        return f.hint;
    }
    std::int32_t b = lookup(p, file, number);
    if (b != none) {
        block_touch(p, b);
        f.hint = b;
        f.hint_number = number;
        return b;
    }
    if (load && number * block_bytes < f.host_length) {
        int count = 1;
        if (stream) {
            const int most = std::min(read_ahead_blocks, static_cast<int>(stream_limit(p) / 4));
            while (count < most && (number + count) * block_bytes < f.host_length &&
                   lookup(p, file, number + count) == none)
                ++count;
        }
        const int e = blocks_load(p, f, number, count, stream, b);
        if (e != 0) {
            errno = e;
            return none;
        }
    } else {
        b = block_take(p, stream);
        std::memset(block_data(p, b), 0, cache_block_size);
        block_place(p, b, f, number, stream);
    }
    f.hint = b;
    f.hint_number = number;
    return b;
}

// Whether an access continues one of the file's recent runs.
bool stream_access(CacheFile& f, std::int64_t offset, std::size_t count) {
    const std::int64_t end = offset + static_cast<std::int64_t>(count);
    const std::uint64_t now = ++f.part->clock;
    Tracker* oldest = &f.trackers[0];
    for (Tracker& t : f.trackers) {
        if (t.next >= 0 && offset >= t.next - stream_reach && offset <= t.next + stream_reach) {
            ++t.hits;
            t.next = std::max(t.next, end);
            t.used = now;
            return t.hits >= stream_hits_needed;
        }
        if (t.used < oldest->used) oldest = &t;
    }
    *oldest = Tracker{end, 0, now};
    return false;
}

// The file's changed blocks in file order, in its part's dirty_order.
std::span<const std::int32_t> dirty_blocks_of(const CacheFile& f) {
    const CachePart& p = *f.part;
    std::size_t count = 0;
    if (f.dirty == 0) return {};
    const std::int32_t file = file_index(&f);
    for (std::int32_t b = 0; b < p.touched; ++b)
        if (p.blocks[b].file == file && p.blocks[b].dirty) p.dirty_order[count++] = b;
    const std::span<std::int32_t> out(p.dirty_order, count);
    std::sort(out.begin(), out.end(),
              [&p](std::int32_t a, std::int32_t b) { return p.blocks[a].number < p.blocks[b].number; });
    return out;
}

int flush_file(CacheFile& f) {
    behind_wait(f);
    CachePart& p = *f.part;
    const std::span<const std::int32_t> dirty = dirty_blocks_of(f);
    std::size_t from = 0;   // the run being gathered: dirty[from .. i - 1]
    int first_error = 0;
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        const std::int32_t b = dirty[i];
        if (i > from && (p.blocks[b].number != p.blocks[dirty[i - 1]].number + 1 ||
                         i - from >= static_cast<std::size_t>(write_run_blocks))) {
            const int e = run_write(p, f, dirty.subspan(from, i - from));
            if (first_error == 0) first_error = e;
            from = i;
        }
    }
    const int e = run_write(p, f, dirty.subspan(from));
    if (first_error == 0) first_error = e;
    return first_error != 0 ? first_error : f.error;
}

void drop_file_blocks(CacheFile& f, std::int64_t from_block) {
    if (f.cached == 0) return;
    CachePart& p = *f.part;
    const std::int32_t file = file_index(&f);
    for (std::int32_t b = 0; b < p.touched; ++b)
        if (p.blocks[b].file == file && p.blocks[b].number >= from_block) block_drop(p, b);
}

// The error a call reports for a file whose write-back failed.
bool file_failed(const CacheFile& f) {
    if (f.error == 0) return false;
    errno = f.error;
    return true;
}

bool disk_full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

// --- parts of their own -------------------------------------------------------------

// A new part's cap: a sixty-fourth of the machine's memory, within
// part_bytes_max and the caller's most, and within what the parts already
// made leave of parts_bytes_max.
std::int32_t part_cap_blocks(std::size_t most_bytes) {
    std::size_t bytes = std::min({most_bytes, part_bytes_max, host_memory_share(64), cache.cap_bytes});
    std::size_t taken = 0;
    for (const CachePart& p : cache.apart)
        taken += static_cast<std::size_t>(p.blocks_max) * cache_block_size;
    bytes = std::min(bytes, parts_bytes_max - std::min(parts_bytes_max, taken));
    return static_cast<std::int32_t>(std::min<std::size_t>(bytes / cache_block_size, part_blocks_max));
}

// Moves the file's blocks from the part it is in to `to`, changes and all.
void blocks_move(CacheFile& f, CachePart& to) {
    CachePart& from = *f.part;
    f.hint = none;
    for (std::int32_t b = 0; b < from.touched; ++b) {
        const Block& blk = from.blocks[b];
        if (blk.file != file_index(&f)) continue;
        // The target holds only this file: making room there writes back
        // none but its own changes.
        const std::int32_t n = block_take(to, blk.stream);
        std::memcpy(block_data(to, n), block_data(from, b), cache_block_size);
        const bool changed = blk.dirty;
        const std::int64_t number = blk.number;
        const bool stream = blk.stream;
        block_drop(from, b);
        block_place(to, n, f, number, stream);
        if (changed) dirty_set(to, n);
    }
    f.part = &to;
}

}  // namespace

std::size_t host_memory_share(unsigned parts) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return SIZE_MAX;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / parts;
}

void host_memory_large_pages(void* memory, std::size_t bytes) {
    constexpr std::uintptr_t large = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(memory) + large - 1) & ~(large - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(memory) + bytes) & ~(large - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

CacheFile* cache_file_attach(int fd, bool writable, bool truncated) {
    if (!cache_ready()) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > file_bytes_max) return nullptr;
    CacheFile* free_slot = nullptr;
    for (CacheFile& f : cache.files) {
        if (f.users > 0 && f.device == st.st_dev && f.inode == st.st_ino) {
            if (writable && !f.writable) {
                const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (copy < 0) return nullptr;
                behind_wait(f);
                ::close(f.fd);
                f.fd = copy;
                f.writable = true;
            }
            if (truncated) {
                drop_file_blocks(f, 0);
                f.length = f.host_length = 0;
                f.error = 0;
            }
            ++f.users;
            return &f;
        }
        if (f.users == 0 && free_slot == nullptr) free_slot = &f;
    }
    if (free_slot == nullptr) return nullptr;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    CacheFile& f = *free_slot;
    f = CacheFile{};
    f.fd = copy;
    f.writable = writable;
    f.users = 1;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.part = &cache.shared;
    f.length = f.host_length = st.st_size;
    // A write past the file size limit would fail only when written back;
    // knowing the limit, it is cut short at once, as the host would cut it.
    rlimit limit{};
    f.size_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? std::min(static_cast<std::int64_t>(limit.rlim_cur), file_bytes_max)
                       : file_bytes_max;
    return &f;
}

int cache_file_detach(CacheFile* file, bool flush) {
    CacheFile& f = *file;
    int e = flush ? flush_file(f) : f.error;
    if (--f.users > 0) return e;
    const int back = cache_file_set_back(&f);
    if (e == 0) e = back;
    if (e == 0) e = flush_file(f);
    behind_wait(f);   // a run handed over may be written still (after a failure, nothing was flushed)
    drop_file_blocks(f, 0);
    ::close(f.fd);
    f = CacheFile{};
    return e;
}

std::int64_t cache_file_length(const CacheFile* file) { return file->length; }

int cache_file_error(CacheFile* file) {
    behind_wait(*file);
    return file->error;
}

int cache_file_descriptor(CacheFile* file) {
    behind_wait(*file);
    return file->fd;
}

std::int64_t cache_file_read(CacheFile* file, std::int64_t offset, void* out, std::size_t count) {
    CacheFile& f = *file;
    behind_merge(f);
    if (file_failed(f)) return -1;
    if (offset >= f.length || count == 0) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count),
                                                                          f.length - offset));
    const bool stream = stream_access(f, offset, n);
    const CachePart& p = *f.part;
    auto* to = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const std::int64_t number = at / block_bytes;
        const std::size_t within = static_cast<std::size_t>(at % block_bytes);
        const std::size_t part = std::min(cache_block_size - within, n - done);
        const std::int32_t b = block_get(f, number, stream, true);
        if (b == none) return done > 0 ? static_cast<std::int64_t>(done) : -1;
        bytes_copy(to + done, block_data(p, b) + within, part);
        done += part;
    }
    if (file_failed(f)) return -1;
    return static_cast<std::int64_t>(n);
}

std::int64_t cache_file_write(CacheFile* file, std::int64_t offset, const void* in, std::size_t count) {
    CacheFile& f = *file;
    behind_merge(f);
    if (f.error != 0) {
        if (disk_full(f.error)) return 0;
        errno = f.error;
        return -1;
    }
    if (offset >= f.size_limit) return 0;
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), f.size_limit - offset));
    const bool stream = stream_access(f, offset, count);
    CachePart& p = *f.part;
    const auto* from = static_cast<const std::uint8_t*>(in);
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const std::int64_t number = at / block_bytes;
        const std::int64_t start = number * block_bytes;
        const std::size_t within = static_cast<std::size_t>(at - start);
        const std::size_t part = std::min(cache_block_size - within, count - done);
        // The host's bytes are needed unless this write covers all of them.
        const std::int64_t on_host = f.host_length - start;
        const bool load = on_host > 0 && !(within == 0 && static_cast<std::int64_t>(part) >= on_host);
        const std::int32_t b = block_get(f, number, stream, load);
        if (b == none) return done > 0 ? static_cast<std::int64_t>(done) : -1;
        bytes_copy(block_data(p, b) + within, from + done, part);
        dirty_set(p, b);
        done += part;
        f.length = std::max(f.length, at + static_cast<std::int64_t>(part));
    }
    if (f.error != 0) {
        if (disk_full(f.error)) return 0;
        errno = f.error;
        return -1;
    }
    return static_cast<std::int64_t>(count);
}

int cache_file_flush(CacheFile* file) { return flush_file(*file); }

int cache_file_flush_sync_soon(CacheFile* file) {
    const int error = flush_file(*file);
    if (error == 0) sync_soon_after(*file, disk_sync_piece);
    return error;
}

int cache_file_resize(CacheFile* file, std::int64_t length) {
    CacheFile& f = *file;
    behind_wait(f);
    if (f.error != 0) return f.error;
    if (length > f.size_limit) return EFBIG;
    if (::ftruncate(f.fd, length) != 0) return errno;
    const std::int64_t keep = (length + block_bytes - 1) / block_bytes;
    drop_file_blocks(f, keep);
    if (length % block_bytes != 0) {
        const CachePart& p = *f.part;
        const std::int32_t b = lookup(p, file_index(&f), length / block_bytes);
        if (b != none) {
            const std::size_t cut = static_cast<std::size_t>(length % block_bytes);
            std::memset(block_data(p, b) + cut, 0, cache_block_size - cut);
        }
    }
    f.length = f.host_length = length;
    return 0;
}

bool cache_file_set_apart(CacheFile* file, std::size_t most_bytes) {
    CacheFile& f = *file;
    if (f.part != &cache.shared) return false;
    behind_wait(f);
    CachePart* slot = nullptr;
    for (CachePart& p : cache.apart)
        if (p.memory == nullptr) slot = &p;
    const std::int32_t blocks = part_cap_blocks(most_bytes);
    if (slot == nullptr || blocks < part_blocks_min || !part_make(*slot, blocks)) return false;
    blocks_move(f, *slot);
    return true;
}

int cache_file_set_back(CacheFile* file) {
    CacheFile& f = *file;
    if (f.part == &cache.shared || f.part == nullptr) return f.error;
    const int e = flush_file(f);
    drop_file_blocks(f, 0);
    part_unmap(*f.part);
    f.part = &cache.shared;
    return e;
}

void cache_flush_all() {
    if (!cache.ready) return;
    for (CacheFile& f : cache.files)
        if (f.users > 0 && f.dirty > 0) flush_file(f);
}

namespace {

CacheStats part_stats(const CachePart& p) {
    CacheStats s{};
    s.blocks_cap = static_cast<std::size_t>(p.cap);
    s.blocks_used = static_cast<std::size_t>(p.used);
    s.blocks_touched = static_cast<std::size_t>(p.touched);
    s.blocks_dirty = static_cast<std::size_t>(p.dirty);
    s.stream_blocks = static_cast<std::size_t>(p.stream_list.count);
    s.host_reads = p.host_reads;
    s.host_writes = p.host_writes;
    s.writes_behind = p.writes_behind;
    return s;
}

bool list_whole(const CachePart& p, const UseList& list, bool stream) {
    std::int32_t count = 0;
    std::int32_t prev = none;
    for (std::int32_t b = list.head; b != none; b = p.blocks[b].next) {
        if (p.blocks[b].prev != prev || p.blocks[b].stream != stream || p.blocks[b].file == none || ++count > p.used)
            return false;
        prev = b;
    }
    return prev == list.tail && count == list.count;
}

// Counts the part's blocks and changed blocks per file into the tallies.
bool part_consistent(const CachePart& p, std::array<std::int32_t, file_slots>& per_file,
                     std::array<std::int32_t, file_slots>& dirty_per_file) {
    std::int32_t in_use = 0;
    std::int32_t dirty = 0;
    for (std::int32_t b = 0; b < p.touched; ++b) {
        const Block& blk = p.blocks[b];
        if (blk.file == none) continue;
        const auto file = static_cast<std::size_t>(blk.file);
        ++in_use;
        ++per_file[file];
        if (blk.dirty) {
            ++dirty;
            ++dirty_per_file[file];
        }
        if (cache.files[file].part != &p || lookup(p, blk.file, blk.number) != b) return false;
    }
    std::int32_t entries = 0;
    for (std::size_t s = 0; s <= p.mask; ++s) entries += p.table[s] != entry_empty ? 1 : 0;
    return entries == in_use && in_use == p.used && dirty == p.dirty && p.used <= p.cap &&
           p.used + p.free_count == p.touched && p.touched <= p.blocks_max &&
           list_whole(p, p.main_list, false) && list_whole(p, p.stream_list, true);
}

}  // namespace

CacheStats cache_stats() { return part_stats(cache.shared); }

CacheStats cache_file_stats(const CacheFile* file) { return part_stats(*file->part); }

bool cache_consistent() {
    if (!cache.ready) return true;
    std::array<std::int32_t, file_slots> per_file{};
    std::array<std::int32_t, file_slots> dirty_per_file{};
    if (!part_consistent(cache.shared, per_file, dirty_per_file)) return false;
    std::size_t apart_bytes = 0;
    for (const CachePart& p : cache.apart) {
        if (p.memory == nullptr) continue;
        if (!part_consistent(p, per_file, dirty_per_file)) return false;
        apart_bytes += static_cast<std::size_t>(p.blocks_max) * cache_block_size;
    }
    for (std::size_t f = 0; f < cache.files.size(); ++f) {
        const CacheFile& file = cache.files[f];
        if (per_file[f] != file.cached || dirty_per_file[f] != file.dirty) return false;
        if (file.users > 0 && file.part == nullptr) return false;
    }
    return apart_bytes <= parts_bytes_max;
}

void cache_cap_set(std::size_t bytes) {
    if (!cache_ready()) return;
    cache.cap_bytes =
        bytes >= cache_limit_bytes ? SIZE_MAX : std::max<std::size_t>(bytes, part_blocks_min * cache_block_size);
    for (CacheFile& f : cache.files) {
        if (f.users == 0) continue;
        flush_file(f);
        drop_file_blocks(f, 0);
    }
    const auto restart = [](CachePart& p) {
        const std::size_t blocks = cache.cap_bytes / cache_block_size;
        p.cap = static_cast<std::int32_t>(std::min(static_cast<std::size_t>(p.blocks_max), blocks));
        // The lookup table is sized to the cap, as at the start.
        table_clear(p);
        // Memory is handed back, so touched blocks count from here on.
        ::madvise(p.memory, static_cast<std::size_t>(p.blocks_max) * cache_block_size, MADV_DONTNEED);
        p.free_count = 0;
        p.touched = 0;
    };
    restart(cache.shared);
    for (CachePart& p : cache.apart)
        if (p.memory != nullptr) restart(p);
}
