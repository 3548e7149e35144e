#include "platform/file_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <atomic>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/disk_sync.h"

namespace {

constexpr std::int64_t block_bytes = static_cast<std::int64_t>(cache_block_size);
constexpr std::int32_t reserved_blocks = static_cast<std::int32_t>(cache_limit_bytes / cache_block_size);
// Sequential runs may hold at most this many blocks; above half of it they
// give way to other blocks when the cache is full.
constexpr std::int32_t stream_quota = 1024;
// Blocks read in one call when a sequential read misses, and the longest run
// of neighbouring changed blocks written in one call.
constexpr int read_ahead_blocks = 64;
constexpr int write_run_blocks = 256;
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

}  // namespace

struct CacheFile {
    int fd = -1;              // the cache's own duplicate of a user's descriptor
    bool writable = false;
    int users = 0;
    dev_t device = 0;
    ino_t inode = 0;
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
static_assert(reserved_blocks < (1 << entry_block_bits) - 1, "a block must fit its field of an entry");
static_assert(file_slots <= 1 << (64 - entry_file_shift), "a file slot must fit its field of an entry");
// Beyond this a block number would not fit its field; no host file system
// holds a file this large, so a write there is cut short as at its limit.
constexpr std::int64_t file_bytes_max = (std::int64_t{1} << (entry_file_shift - entry_block_bits)) * block_bytes;

struct UseList {
    std::int32_t head = none;   // least recently used
    std::int32_t tail = none;
    std::int32_t count = 0;
};

struct Cache {
    std::uint8_t* memory = nullptr;
    std::vector<Block> blocks;
    // Per block: used again since it last reached its list's end. Apart from
    // the blocks, since every hit sets it.
    std::vector<std::uint8_t> used_again;
    std::vector<std::int32_t> free_blocks;
    // Room for one file's changed blocks while they are written, kept from
    // the start: nothing done under the share lock allocates, so a memory
    // stop never comes while this thread holds it (a helper would wait on it
    // for ever).
    std::vector<std::int32_t> dirty_order;
    std::int32_t touched = 0;
    std::int32_t cap = reserved_blocks;
    std::int32_t used = 0;
    std::int32_t dirty = 0;
    UseList main_list;
    UseList stream_list;
    std::vector<Entry> table;   // open addressing
    std::size_t mask = 0;
    std::uint64_t clock = 0;
    std::uint64_t host_reads = 0;
    std::uint64_t host_writes = 0;
    std::array<CacheFile, file_slots> files{};
    bool ready = false;
};

Cache cache;

bool cache_ready() {
    if (cache.ready) return true;
    void* region = ::mmap(nullptr, cache_limit_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    cache.memory = static_cast<std::uint8_t*>(region);
    cache.blocks.assign(static_cast<std::size_t>(reserved_blocks), Block{});
    cache.used_again.assign(static_cast<std::size_t>(reserved_blocks), 0);
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(reserved_blocks) * 2) size <<= 1;
    cache.table.assign(size, entry_empty);
    cache.mask = size - 1;
    cache.free_blocks.reserve(static_cast<std::size_t>(reserved_blocks));
    cache.dirty_order.reserve(static_cast<std::size_t>(reserved_blocks));
    cache.ready = true;
    return true;
}

std::int32_t file_index(const CacheFile* file) { return static_cast<std::int32_t>(file - cache.files.data()); }

std::uint8_t* block_data(std::int32_t b) { return cache.memory + static_cast<std::size_t>(b) * cache_block_size; }

std::int64_t block_start(const Block& b) { return b.number * block_bytes; }

// Record and page copies go to the C library's memcpy. Seeing that the size
// is at most a block, the compiler would inline `rep movsq` instead, which
// takes a quarter longer for these copies of about a kilobyte.
[[gnu::noipa]] void bytes_copy(void* to, const void* from, std::size_t count) { std::memcpy(to, from, count); }

// --- lookup ------------------------------------------------------------------

// Block numbers stay below 2^40: files are held below file_bytes_max.
std::uint64_t key_of(std::int32_t file, std::int64_t number) {
    return static_cast<std::uint64_t>(file) << entry_file_shift | static_cast<std::uint64_t>(number) << entry_block_bits;
}

std::uint64_t key_in(Entry e) { return e & ~((Entry{1} << entry_block_bits) - 1); }

std::int32_t block_in(Entry e) { return static_cast<std::int32_t>(e & ((Entry{1} << entry_block_bits) - 1)); }

std::size_t slot_of(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & cache.mask;
}

std::int32_t lookup(std::int32_t file, std::int64_t number) {
    const std::uint64_t key = key_of(file, number);
    for (std::size_t s = slot_of(key);; s = (s + 1) & cache.mask) {
        const Entry e = cache.table[s];
        if (e == entry_empty) return none;
        if (key_in(e) == key) return block_in(e);
    }
}

void table_insert(std::int32_t b) {
    const std::uint64_t key = key_of(cache.blocks[b].file, cache.blocks[b].number);
    std::size_t s = slot_of(key);
    while (cache.table[s] != entry_empty) s = (s + 1) & cache.mask;
    cache.table[s] = key | static_cast<Entry>(b);
}

// Linear probing: entries after the removed one move back where their probe
// sequence allows, so no lookup ever stops early at the hole.
void table_remove(std::int32_t b) {
    const std::uint64_t key = key_of(cache.blocks[b].file, cache.blocks[b].number);
    std::size_t s = slot_of(key);
    while (cache.table[s] != (key | static_cast<Entry>(b))) s = (s + 1) & cache.mask;
    std::size_t hole = s;
    for (std::size_t i = (hole + 1) & cache.mask; cache.table[i] != entry_empty; i = (i + 1) & cache.mask) {
        const std::size_t home = slot_of(key_in(cache.table[i]));
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (stays) continue;
        cache.table[hole] = cache.table[i];
        hole = i;
    }
    cache.table[hole] = entry_empty;
}

// --- use lists ----------------------------------------------------------------

UseList& list_of(const Block& b) { return b.stream ? cache.stream_list : cache.main_list; }

void list_unlink(std::int32_t b) {
    Block& blk = cache.blocks[b];
    UseList& list = list_of(blk);
    if (blk.prev != none) cache.blocks[blk.prev].next = blk.next;
    else list.head = blk.next;
    if (blk.next != none) cache.blocks[blk.next].prev = blk.prev;
    else list.tail = blk.prev;
    blk.prev = blk.next = none;
    --list.count;
}

void list_append(std::int32_t b) {
    Block& blk = cache.blocks[b];
    UseList& list = list_of(blk);
    blk.prev = list.tail;
    blk.next = none;
    if (list.tail != none) cache.blocks[list.tail].next = b;
    else list.head = b;
    list.tail = b;
    ++list.count;
}

// A use only marks the block; it moves to the recent end when eviction
// meets it (second chance), which keeps the order close to least recently
// used without relinking the list at every access.
void block_touch(std::int32_t b) { cache.used_again[static_cast<std::size_t>(b)] = 1; }

void dirty_set(std::int32_t b) {
    Block& blk = cache.blocks[b];
    if (blk.dirty) return;
    blk.dirty = true;
    ++cache.dirty;
    ++cache.files[blk.file].dirty;
}

void dirty_clear(std::int32_t b) {
    Block& blk = cache.blocks[b];
    if (!blk.dirty) return;
    blk.dirty = false;
    --cache.dirty;
    --cache.files[blk.file].dirty;
}

// Forgets a block's contents (written back or not) and frees its memory.
void block_drop(std::int32_t b) {
    Block& blk = cache.blocks[b];
    dirty_clear(b);
    table_remove(b);
    list_unlink(b);
    CacheFile& f = cache.files[blk.file];
    --f.cached;
    if (f.hint == b) f.hint = none;
    blk.file = none;
    --cache.used;
    cache.free_blocks.push_back(b);
}

// --- host transfers --------------------------------------------------------------

// Writes iov (from position, which it advances) whole; 0 or errno.
int host_write_whole(int fd, std::span<iovec> iov, std::int64_t& position) {
    std::size_t first = 0;
    while (first < iov.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ++cache.host_writes;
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

// Writes iov (from position) whole; 0 or errno. A file written behind during
// a long run is synced in the background now and then (disk_sync.h), so its
// commit at the end has little left to wait for.
int host_write(CacheFile& f, std::span<iovec> iov, std::int64_t position) {
    const std::int64_t start = position;
    const int error = host_write_whole(f.fd, iov, position);
    if (error != 0) return error;
    f.unsynced += position - start;
    if (f.unsynced >= disk_sync_batch) {
        f.unsynced = 0;
        disk_sync_soon(f.fd);
    }
    return 0;
}

// Valid bytes of a block: up to the logical end.
std::size_t block_span(const CacheFile& f, std::int64_t number) {
    const std::int64_t rest = f.length - number * block_bytes;
    if (rest <= 0) return 0;
    return static_cast<std::size_t>(std::min(rest, block_bytes));
}

// Writes a run of changed blocks of a file, neighbours in the file, in one
// transfer. A failure sets the file's error; the blocks count as written
// either way (the error stands for them).
int run_write(CacheFile& f, std::span<const std::int32_t> run) {
    if (run.empty()) return 0;
    std::array<iovec, write_run_blocks> iov;
    std::size_t pieces = 0;
    std::int64_t end = 0;
    for (const std::int32_t b : run) {
        const std::size_t span = block_span(f, cache.blocks[b].number);
        if (span == 0) break;
        iov[pieces++] = iovec{block_data(b), span};
        end = block_start(cache.blocks[b]) + static_cast<std::int64_t>(span);
    }
    int e = 0;
    if (pieces > 0) e = host_write(f, std::span<iovec>(iov.data(), pieces), block_start(cache.blocks[run.front()]));
    for (const std::int32_t b : run) dirty_clear(b);
    if (e != 0) {
        if (f.error == 0) f.error = e;
        return e;
    }
    f.host_length = std::max(f.host_length, end);
    return 0;
}

// Writes a changed block together with its changed neighbours.
int block_write_back(std::int32_t b) {
    const Block& blk = cache.blocks[b];
    CacheFile& f = cache.files[blk.file];
    const std::int32_t file = blk.file;
    std::int64_t low = blk.number;
    std::int64_t high = blk.number;
    while (high - low + 1 < write_run_blocks && low > 0) {
        const std::int32_t n = lookup(file, low - 1);
        if (n == none || !cache.blocks[n].dirty) break;
        --low;
    }
    while (high - low + 1 < write_run_blocks) {
        const std::int32_t n = lookup(file, high + 1);
        if (n == none || !cache.blocks[n].dirty) break;
        ++high;
    }
    std::array<std::int32_t, write_run_blocks> run;
    std::size_t count = 0;
    for (std::int64_t n = low; n <= high; ++n) run[count++] = n == blk.number ? b : lookup(file, n);
    return run_write(f, std::span<const std::int32_t>(run.data(), count));
}

// --- taking blocks ---------------------------------------------------------------

// Frees the least recently used block of a list, its changes written first.
void list_evict(UseList& list) {
    std::int32_t b = list.head;
    while (cache.used_again[static_cast<std::size_t>(b)] != 0) {
        cache.used_again[static_cast<std::size_t>(b)] = 0;
        list_unlink(b);
        list_append(b);
        b = list.head;
    }
    if (cache.blocks[b].dirty) block_write_back(b);
    block_drop(b);
}

std::int32_t stream_limit() { return std::min(stream_quota, cache.cap / 4); }

// A free block for a new entry of the given kind; pending: blocks of a run
// already taken for a read that are not in their list yet.
std::int32_t block_take(bool stream, std::int32_t pending = 0) {
    if (stream && cache.stream_list.count > 0 && cache.stream_list.count + pending >= stream_limit()) {
        list_evict(cache.stream_list);
    } else if (cache.used >= cache.cap) {
        const bool from_streams = cache.main_list.count == 0 ||
                                  (!stream && cache.stream_list.count > stream_limit() / 2);
        list_evict(from_streams ? cache.stream_list : cache.main_list);
    }
    std::int32_t b;
    if (!cache.free_blocks.empty()) {
        b = cache.free_blocks.back();
        cache.free_blocks.pop_back();
    } else {
        b = cache.touched++;
    }
    ++cache.used;
    return b;
}

void block_place(std::int32_t b, CacheFile& f, std::int64_t number, bool stream) {
    Block& blk = cache.blocks[b];
    blk.file = file_index(&f);
    blk.number = number;
    blk.dirty = false;
    blk.stream = stream;
    cache.used_again[static_cast<std::size_t>(b)] = 0;
    table_insert(b);
    list_append(b);
    ++f.cached;
}

// Reads count new blocks from number on into fresh memory; the bytes past
// the host file's end are zeros. 0 or errno (nothing is kept then).
int blocks_load(CacheFile& f, std::int64_t number, int count, bool stream, std::int32_t& first) {
    std::array<std::int32_t, read_ahead_blocks> taken{};
    std::array<iovec, read_ahead_blocks> iov{};
    for (int i = 0; i < count; ++i) {
        taken[i] = block_take(stream, i);
        iov[i] = iovec{block_data(taken[i]), cache_block_size};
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
        ++cache.host_reads;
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
            cache.free_blocks.push_back(taken[i]);
            --cache.used;
        }
        return e;
    }
    for (int i = 0; i < count; ++i) {
        const std::size_t from = std::min(want, std::max(got, static_cast<std::size_t>(i) * cache_block_size));
        const std::size_t block_end = static_cast<std::size_t>(i + 1) * cache_block_size;
        if (from < block_end)
            std::memset(block_data(taken[i]) + (from - static_cast<std::size_t>(i) * cache_block_size), 0,
                        block_end - from);
        block_place(taken[i], f, number + i, stream);
    }
    first = taken[0];
    return 0;
}

// The block `number` of a file, loaded when load is set and it lies on the
// host file, zero-filled otherwise; none with errno on a failed read.
std::int32_t block_get(CacheFile& f, std::int64_t number, bool stream, bool load) {
    const std::int32_t file = file_index(&f);
    if (f.hint != none && f.hint_number == number) {
        block_touch(f.hint);
        return f.hint;
    }
    std::int32_t b = lookup(file, number);
    if (b != none) {
        block_touch(b);
        f.hint = b;
        f.hint_number = number;
        return b;
    }
    if (load && number * block_bytes < f.host_length) {
        int count = 1;
        if (stream) {
            const int most = std::min(read_ahead_blocks, static_cast<int>(stream_limit() / 4));
            while (count < most && (number + count) * block_bytes < f.host_length &&
                   lookup(file, number + count) == none)
                ++count;
        }
        const int e = blocks_load(f, number, count, stream, b);
        if (e != 0) {
            errno = e;
            return none;
        }
    } else {
        b = block_take(stream);
        std::memset(block_data(b), 0, cache_block_size);
        block_place(b, f, number, stream);
    }
    f.hint = b;
    f.hint_number = number;
    return b;
}

// Whether an access continues one of the file's recent runs.
bool stream_access(CacheFile& f, std::int64_t offset, std::size_t count) {
    const std::int64_t end = offset + static_cast<std::int64_t>(count);
    ++cache.clock;
    Tracker* oldest = &f.trackers[0];
    for (Tracker& t : f.trackers) {
        if (t.next >= 0 && offset >= t.next - stream_reach && offset <= t.next + stream_reach) {
            ++t.hits;
            t.next = std::max(t.next, end);
            t.used = cache.clock;
            return t.hits >= stream_hits_needed;
        }
        if (t.used < oldest->used) oldest = &t;
    }
    *oldest = Tracker{end, 0, cache.clock};
    return false;
}

// The file's changed blocks in file order, in cache.dirty_order.
std::span<const std::int32_t> dirty_blocks_of(const CacheFile& f) {
    std::vector<std::int32_t>& out = cache.dirty_order;
    out.clear();
    if (f.dirty == 0) return out;
    const std::int32_t file = file_index(&f);
    for (std::int32_t b = 0; b < cache.touched; ++b)
        if (cache.blocks[b].file == file && cache.blocks[b].dirty) out.push_back(b);
    std::sort(out.begin(), out.end(),
              [](std::int32_t a, std::int32_t b) { return cache.blocks[a].number < cache.blocks[b].number; });
    return out;
}

int flush_file(CacheFile& f) {
    const std::span<const std::int32_t> dirty = dirty_blocks_of(f);
    std::size_t from = 0;   // the run being gathered: dirty[from .. i - 1]
    int first_error = 0;
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        const std::int32_t b = dirty[i];
        if (i > from && (cache.blocks[b].number != cache.blocks[dirty[i - 1]].number + 1 ||
                         i - from >= static_cast<std::size_t>(write_run_blocks))) {
            const int e = run_write(f, dirty.subspan(from, i - from));
            if (first_error == 0) first_error = e;
            from = i;
        }
    }
    const int e = run_write(f, dirty.subspan(from));
    if (first_error == 0) first_error = e;
    return first_error != 0 ? first_error : f.error;
}

void drop_file_blocks(CacheFile& f, std::int64_t from_block) {
    if (f.cached == 0) return;
    const std::int32_t file = file_index(&f);
    for (std::int32_t b = 0; b < cache.touched; ++b)
        if (cache.blocks[b].file == file && cache.blocks[b].number >= from_block) block_drop(b);
}

// The error a call reports for a file whose write-back failed.
bool file_failed(const CacheFile& f) {
    if (f.error == 0) return false;
    errno = f.error;
    return true;
}

bool disk_full(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

// The lock of cache_share, a spin lock: the helper takes it seldom and
// briefly (for the pages its page pool misses or lets go), and a thread put
// to sleep and woken by the kernel would cost the main thread far more than
// the wait. `shared` changes only while the main thread is alone, so reading
// it needs no lock.
bool shared = false;
std::atomic<bool> share_lock{false};
constexpr int spins_before_yield = 2000;

// Tells the processor that this is a spin-wait, where it has an instruction
// for it: on x86 the loop then leaves without a pipeline flush and spares the
// core's other thread; elsewhere the equivalent, or a plain spin. A run of a
// million records takes the lock some two million times and finds it held
// about a hundred thousand times. Measured on x86 against this: a plain spin
// was as fast at the median with a longer tail, and std::atomic's wait and
// notify (which sleeps in the kernel) cost the run about a seventh of its time.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

struct ShareGuard {
    bool held = shared;
    ShareGuard() {
        if (!held) return;
        // A holder writing a run of blocks out keeps the lock for a while:
        // after a short spin the waiter gives its processor away between looks.
        for (int spins = 0; share_lock.exchange(true, std::memory_order_acquire);) {
            while (share_lock.load(std::memory_order_relaxed)) {
                if (++spins < spins_before_yield) spin_pause();
                else std::this_thread::yield();
            }
        }
    }
    ~ShareGuard() {
        if (held) share_lock.store(false, std::memory_order_release);
    }
    ShareGuard(const ShareGuard&) = delete;
    ShareGuard& operator=(const ShareGuard&) = delete;
};

}  // namespace

CacheFile* cache_file_attach(int fd, bool writable, bool truncated) {
    const ShareGuard guard;
    if (!cache_ready()) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > file_bytes_max) return nullptr;
    CacheFile* free_slot = nullptr;
    for (CacheFile& f : cache.files) {
        if (f.users > 0 && f.device == st.st_dev && f.inode == st.st_ino) {
            if (writable && !f.writable) {
                const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (copy < 0) return nullptr;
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
    const ShareGuard guard;
    CacheFile& f = *file;
    int e = flush ? flush_file(f) : f.error;
    if (--f.users > 0) return e;
    if (e == 0) e = flush_file(f);
    drop_file_blocks(f, 0);
    ::close(f.fd);
    f = CacheFile{};
    return e;
}

std::int64_t cache_file_length(const CacheFile* file) {
    const ShareGuard guard;
    return file->length;
}

int cache_file_error(const CacheFile* file) {
    const ShareGuard guard;
    return file->error;
}

int cache_file_descriptor(const CacheFile* file) {
    const ShareGuard guard;
    return file->fd;
}

std::int64_t cache_file_read(CacheFile* file, std::int64_t offset, void* out, std::size_t count) {
    const ShareGuard guard;
    CacheFile& f = *file;
    if (file_failed(f)) return -1;
    if (offset >= f.length || count == 0) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count),
                                                                          f.length - offset));
    const bool stream = stream_access(f, offset, n);
    auto* to = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        const std::int64_t number = at / block_bytes;
        const std::size_t within = static_cast<std::size_t>(at % block_bytes);
        const std::size_t part = std::min(cache_block_size - within, n - done);
        const std::int32_t b = block_get(f, number, stream, true);
        if (b == none) return done > 0 ? static_cast<std::int64_t>(done) : -1;
        bytes_copy(to + done, block_data(b) + within, part);
        done += part;
    }
    if (file_failed(f)) return -1;
    return static_cast<std::int64_t>(n);
}

std::int64_t cache_file_write(CacheFile* file, std::int64_t offset, const void* in, std::size_t count) {
    const ShareGuard guard;
    CacheFile& f = *file;
    if (f.error != 0) {
        if (disk_full(f.error)) return 0;
        errno = f.error;
        return -1;
    }
    if (offset >= f.size_limit) return 0;
    count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), f.size_limit - offset));
    const bool stream = stream_access(f, offset, count);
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
        bytes_copy(block_data(b) + within, from + done, part);
        dirty_set(b);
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

int cache_file_flush(CacheFile* file) {
    const ShareGuard guard;
    return flush_file(*file);
}

int cache_file_resize(CacheFile* file, std::int64_t length) {
    const ShareGuard guard;
    CacheFile& f = *file;
    if (f.error != 0) return f.error;
    if (length > f.size_limit) return EFBIG;
    if (::ftruncate(f.fd, length) != 0) return errno;
    const std::int64_t keep = (length + block_bytes - 1) / block_bytes;
    drop_file_blocks(f, keep);
    if (length % block_bytes != 0) {
        const std::int32_t b = lookup(file_index(&f), length / block_bytes);
        if (b != none) {
            const std::size_t cut = static_cast<std::size_t>(length % block_bytes);
            std::memset(block_data(b) + cut, 0, cache_block_size - cut);
        }
    }
    f.length = f.host_length = length;
    return 0;
}

void cache_flush_all() {
    const ShareGuard guard;
    if (!cache.ready) return;
    for (CacheFile& f : cache.files)
        if (f.users > 0 && f.dirty > 0) flush_file(f);
}

CacheStats cache_stats() {
    const ShareGuard guard;
    CacheStats s{};
    s.blocks_cap = static_cast<std::size_t>(cache.cap);
    s.blocks_used = static_cast<std::size_t>(cache.used);
    s.blocks_touched = static_cast<std::size_t>(cache.touched);
    s.blocks_dirty = static_cast<std::size_t>(cache.dirty);
    s.stream_blocks = static_cast<std::size_t>(cache.stream_list.count);
    s.host_reads = cache.host_reads;
    s.host_writes = cache.host_writes;
    return s;
}

bool cache_consistent() {
    const ShareGuard guard;
    if (!cache.ready) return true;
    std::int32_t in_use = 0;
    std::int32_t dirty = 0;
    std::array<std::int32_t, file_slots> per_file{};
    for (std::int32_t b = 0; b < cache.touched; ++b) {
        const Block& blk = cache.blocks[b];
        if (blk.file == none) continue;
        ++in_use;
        ++per_file[static_cast<std::size_t>(blk.file)];
        if (blk.dirty) ++dirty;
        if (lookup(blk.file, blk.number) != b) return false;
    }
    std::int32_t entries = 0;
    for (const Entry e : cache.table) entries += e != entry_empty ? 1 : 0;
    for (std::size_t f = 0; f < cache.files.size(); ++f)
        if (per_file[f] != cache.files[f].cached) return false;
    return entries == in_use && in_use == cache.used && dirty == cache.dirty &&
           cache.main_list.count + cache.stream_list.count == in_use;
}

void cache_cap_set(std::size_t bytes) {
    const ShareGuard guard;
    if (!cache_ready()) return;
    const std::size_t blocks = std::clamp<std::size_t>(bytes / cache_block_size, 4 * read_ahead_blocks,
                                                       static_cast<std::size_t>(reserved_blocks));
    cache.cap = static_cast<std::int32_t>(blocks);
    for (CacheFile& f : cache.files) {
        if (f.users == 0) continue;
        flush_file(f);
        drop_file_blocks(f, 0);
    }
    // The lookup table is sized to the cap, as at the start.
    std::size_t size = 1;
    while (size < blocks * 2) size <<= 1;
    cache.table.assign(size, entry_empty);
    cache.mask = size - 1;
    // Memory is handed back, so touched blocks count from here on.
    ::madvise(cache.memory, cache_limit_bytes, MADV_DONTNEED);
    cache.free_blocks.clear();
    cache.touched = 0;
}

void cache_share(bool on) { shared = on; }
