// The block cache under the DOS file services: aligned blocks of every open
// regular file, shared by all of them under one fixed cap of memory, written
// back lazily (on eviction, commit and close). Sequential runs are read ahead
// and written behind in large transfers and live in a small share of the cache
// of their own, so a big data file streaming through does not push out the
// pages of an index being built. Every DOS open of the same host file shares
// one CacheFile, so duplicates and second opens see the same bytes.
//
// Invariants:
//   1. A cached block holds the file's current bytes over its whole span;
//      bytes past the logical end are zeros.
//   2. The host file is never longer than the logical length, and a block
//      whose start lies at or past the host file's end is never read.
//   3. A changed (dirty) block is written before its memory is reused; a
//      failed write leaves the file's error set, and every later call on the
//      file fails with it, so no success is reported for lost data.
#pragma once

#include <cstddef>
#include <cstdint>

struct CacheFile;

// Attaches one open host file descriptor (regular file, opened readable) to
// the cache; nullptr when it cannot be cached (the caller then uses the
// descriptor directly). truncated: the open cut the file to zero length, so
// what the cache held for it is void.
CacheFile* cache_file_attach(int fd, bool writable, bool truncated);

// Gives up one user. With flush, the file's changed blocks are written first.
// The last user's detach forgets the file's blocks and closes the cache's own
// descriptor. 0, or the errno of a failed write-back (also one met earlier).
int cache_file_detach(CacheFile* file, bool flush);

// Logical length: the host file's with every pending write counted.
std::int64_t cache_file_length(const CacheFile* file);

// Bytes moved, or -1 with errno set. A read stops at the logical end. A write
// that meets a full disk in a write-back returns fewer bytes (0).
std::int64_t cache_file_read(CacheFile* file, std::int64_t offset, void* out, std::size_t count);
std::int64_t cache_file_write(CacheFile* file, std::int64_t offset, const void* in, std::size_t count);

// Writes every changed block of the file; 0 or errno.
int cache_file_flush(CacheFile* file);

// Sets the length (shorter or longer) on the host at once; 0 or errno.
int cache_file_resize(CacheFile* file, std::int64_t length);

// The errno of a write-back of this file that failed, 0 if none.
int cache_file_error(const CacheFile* file);

// The host descriptor the cache uses for the file (commit syncs it).
int cache_file_descriptor(const CacheFile* file);

// Writes every changed block of every file (the process is ending).
void cache_flush_all();

// Blocks of the host's page size: an index page that misses costs one small
// read, while sequential runs are still moved in transfers of many blocks.
inline constexpr std::size_t cache_block_size = 4096;
// The one cap for all files together: the index being built for a million
// records (about 40 to 50 MB) mostly stays in, and the whole program stays
// near 55 MB resident however large the files grow.
inline constexpr std::size_t cache_limit_bytes = std::size_t{48} << 20;

// Figures for tests and measurements.
struct CacheStats {
    std::size_t blocks_cap;       // blocks the cap allows
    std::size_t blocks_used;      // blocks holding file data now
    std::size_t blocks_touched;   // blocks of memory ever used (the cache's resident size)
    std::size_t blocks_dirty;
    std::size_t stream_blocks;    // blocks of sequential runs
    std::uint64_t host_reads;     // read system calls made
    std::uint64_t host_writes;    // write system calls made
};
CacheStats cache_stats();

// Whether the bookkeeping agrees with itself: every block holding data is
// found by its lookup entry and no other entry exists, the use lists and the
// changed counts add up. For tests.
bool cache_consistent();

// While a helper thread reads and writes a file of its own beside the main
// thread (an index built on its own, key_builder.h), every call takes the
// cache's lock: cache_share(true) before the helper starts, false after it
// has ended. Alone, the main thread takes none.
void cache_share(bool shared);

// Test seam: lowers (or restores, up to cache_limit_bytes) the cap, so tests
// can put the cache under pressure with little data. The cache starts over
// empty: every block is written back and given up, its memory handed back.
void cache_cap_set(std::size_t bytes);
