// The block cache under the DOS file services: aligned blocks of every open
// regular file, held in memory under a fixed cap, written back lazily (on
// eviction, commit and close). Sequential runs are read ahead and written
// behind in large transfers and live in a small share of each part, so a big
// data file streaming through does not push out the pages of an index being
// built. Every DOS open of the same host file shares one
// CacheFile, so duplicates and second opens see the same bytes.
//
// Parts: the cache is made of parts, each with its own blocks, use lists,
// lookup table and cap, and each file's blocks are all in one of them.
//   - The shared part (cap cache_limit_bytes) holds every file at first. It
//     belongs to the main thread.
//   - A part of its own is made for a file that one helper thread reads and
//     writes beside the main thread (an index built by key_builder.h), by
//     cache_file_set_apart, which moves the file's blocks into it, changes
//     and all. From then on the file belongs to that thread alone, until
//     cache_file_set_back (after the thread has ended) writes its changes,
//     gives the part up and leaves the file in the shared part, with none
//     of its blocks held. No part is ever touched by two threads at once, so
//     no call takes a lock on a part.
// The runs of a file written in sequence in the shared part (a data file
// being made) are copied as they leave it and written to the host by a
// helper, the writer (file_cache.cpp), beside the main thread; every other
// use of the file's descriptor waits until they are, and a run that failed
// is the file's failure as any write-back's (invariant 3).
// A part's cap grows with the machine's memory up to part_bytes_max, and all
// parts of their own together stay within parts_bytes_max: past its cap an
// index is written out and read back, slower, but the memory does not grow.
//
// Invariants, in every part:
//   1. A cached block holds the file's current bytes over its whole span;
//      bytes past the logical end are zeros.
//   2. The host file is never longer than the logical length, and a block
//      whose start lies at or past the host file's end is never read.
//   3. A changed (dirty) block is written before its memory is reused; a
//      failed write leaves the file's error set, and every later call on the
//      file fails with it, so no success is reported for lost data.
//   4. A file's blocks are all in the part the file is in; a part holds no
//      more blocks than its cap.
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
// The same, then has the host file synced in the background (disk_sync.h)
// if at least disk_sync_piece bytes were written since its last sync: for a
// file written in pieces during a long run, whose commit at the end then
// finds little left. Fewer bytes wait for the next piece or the commit, so
// that a run writing a little now and then does not sync for each.
inline constexpr std::int64_t disk_sync_piece = std::int64_t{2} << 20;
int cache_file_flush_sync_soon(CacheFile* file);

// Sets the length (shorter or longer) on the host at once; 0 or errno.
int cache_file_resize(CacheFile* file, std::int64_t length);

// The errno of a write-back of this file that failed, 0 if none.
int cache_file_error(CacheFile* file);

// The host descriptor the cache uses for the file (commit syncs it).
int cache_file_descriptor(CacheFile* file);

// Writes every changed block of every file (the process is ending).
void cache_flush_all();

// Blocks of the host's page size: an index page that misses costs one small
// read, while sequential runs are still moved in transfers of many blocks.
inline constexpr std::size_t cache_block_size = 4096;
// The shared part's cap: the index being built for a million records (about
// 40 to 50 MB) mostly stays in, and the whole program stays near 55 MB
// resident however large the files grow.
inline constexpr std::size_t cache_limit_bytes = std::size_t{48} << 20;
// A part of its own holds at most this much, or a sixty-fourth of the
// machine's memory if less, or what the caller asks for if less again (a key
// builder asks for 2 MiB: its page pool holds the index's pages).
inline constexpr std::size_t part_bytes_max = std::size_t{64} << 20;
// All parts of their own together, so that with the shared part, the page
// pools and the rest the program stays below 256 MiB resident at any size.
inline constexpr std::size_t parts_bytes_max = std::size_t{128} << 20;

// Figures of one part, for tests and measurements.
struct CacheStats {
    std::size_t blocks_cap;       // blocks the cap allows
    std::size_t blocks_used;      // blocks holding file data now
    std::size_t blocks_touched;   // blocks of memory ever used (the part's resident size)
    std::size_t blocks_dirty;
    std::size_t stream_blocks;    // blocks of sequential runs
    std::uint64_t host_reads;     // read system calls made
    std::uint64_t host_writes;    // write system calls made, those written behind included
    std::uint64_t writes_behind;  // runs handed to the writer (file_cache.cpp)
};
// The shared part's.
CacheStats cache_stats();
// Those of the part a file is in.
CacheStats cache_file_stats(const CacheFile* file);

// Whether the bookkeeping agrees with itself, in every part: every block
// holding data is found by its lookup entry and no other entry exists, each
// block is in the part of its file, the use lists and the changed counts add
// up. For tests, while no other thread uses the cache.
bool cache_consistent();

// Moves the file into a part of its own (see Parts above), before another
// thread is given it; the caller, on the main thread, touches neither the
// file nor any handle of it until cache_file_set_back. False, with nothing
// changed, when no part can be had (all taken, their memory all given, or no
// memory from the host): the file then stays shared, and the caller does not
// hand it over.
// The part holds at most most_bytes (and at most what its cap allows).
bool cache_file_set_apart(CacheFile* file, std::size_t most_bytes = part_bytes_max);

// Writes the changed blocks of a file in a part of its own, gives the part up
// and leaves the file in the shared part; on the main thread, once the thread
// it was given to no longer touches it. 0, or the errno of a failed
// write-back (also one met earlier), which stays the file's as ever. For a
// file in the shared part, only the error.
int cache_file_set_back(CacheFile* file);

// One `parts`-th of the machine's physical memory, the measure the parts'
// caps and a key builder's page pool are held to; SIZE_MAX when the host
// does not tell.
std::size_t host_memory_share(unsigned parts);

// Asks the host to back the whole large pages (2 MiB) within a block of
// memory with large pages once they are touched: for memory read and
// written at random all over, such as a large key builder's page pool, that
// is one fault to fill each instead of hundreds, and far fewer misses of
// the address translation. But where the host takes free memory back in
// blocks that large, their first writes cost some six times those of 4 KiB
// pages (page_pool.cpp). A hint only: nothing changes where the host does
// not take it.
void host_memory_large_pages(void* memory, std::size_t bytes);

// Test seam: lowers (or restores, up to cache_limit_bytes) the cap of every
// part, and of the parts made later, so tests can put the cache under
// pressure with little data. The parts start over empty: every block is
// written back and given up, its memory handed back.
void cache_cap_set(std::size_t bytes);
