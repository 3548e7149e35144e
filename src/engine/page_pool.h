// The page pool: copies, in the disk form, of index pages that passed
// through the page stack's slots lately, so that a page fetched again soon
// (the root and the pages near it are fetched for every key, the page a run
// of equal keys grows in for every key of the run) costs no read, and a
// changed page is written once when it leaves the pool instead of every time
// it leaves a slot. Which page a slot holds stays the page stack's alone;
// the pool is a write-back cache between the slots and the file, as the
// block cache is one between the file and the host. It keeps the disk form,
// K + 9 bytes an item, so that it holds nearly twice the pages of the slots'
// form in the same memory, and writes a page without converting it.
//
// Invariants:
//   1. The pool holds a fixed number of entries (page_pool_size, or more for
//      a thread that asked for them), each spare or holding page `page` of
//      `owner`; no page of an index is held twice.
//   2. A held copy is clean (equal to its page in the file) or changed; a
//      changed copy is written to the file before its entry is reused and
//      when its index is flushed or closed.
//   3. A page in a slot may also be held here; the slot's image is then the
//      same page or newer (the slot's changed mark says which), and is put
//      here when the slot lets it go changed.
//   4. Copies of an index are forgotten, changed or not, when the index is
//      created or opened, after it is closed, and when a page is freed or
//      allocated anew, so a page read after that comes from the file.
// Entries are reused spare ones first, then in clock order: a hand goes
// round the entries, and the first one it meets that was not found or put
// since it last passed is reused, nearly the least recently used one, while
// a use only sets a mark in the entry it reads anyway.
// Changed copies are written in the order of their pages, so a pool that
// holds a whole index writes its file once, front to back. A thread made for
// one index (a key builder, engine_thread.h's pool_own_index) finds that
// index's pages by number in a table, every other page through buckets.
#pragma once

#include <cstddef>
#include <cstdint>

struct IndexFile;
struct IndexPage;

inline constexpr int page_pool_size = 4096;

// Allocates the entries, all spare, from the host's memory on every thread:
// page_pool_size of them, or the thread's pool_capacity (engine_thread.h) if
// larger and the host has the memory, else as many of those as it has; each
// has room for the thread's pool_page_bytes (0: the largest page). A copy's
// memory is touched first when the entry is used, in large pages where the
// host has them (host_memory_large_pages). Called once by
// page_stack_init; the pool is its thread's, as the page stack is.
void page_pool_init();
// Gives the pool's memory back, its copies unwritten (page_stack_end).
void page_pool_end();

// Whether the pool has room for the pages of this index.
bool page_pool_fits(const IndexFile* index);

// The copy of page `page` of `owner` (index_page_size bytes, disk form),
// marked used, or nullptr when not held.
const std::uint8_t* page_pool_find(const IndexFile* owner, std::int32_t page);

// Holds page `page` of `owner`, marked used: packed from a
// slot's image, or copied from its disk form. changed: newer than the file
// (a copy already held stays changed). An entry reused for it writes its
// changed copy first, so once a fatal error is set nothing is held.
void page_pool_put(IndexFile* owner, std::int32_t page, const IndexPage& image, bool changed);
void page_pool_put_disk(IndexFile* owner, std::int32_t page, const std::uint8_t* disk, bool changed);

// Writes the index's changed copies, in page order; they stay held, clean.
void page_pool_write_back(const IndexFile* owner);

// Writes the changed copies of the thread's own index (pool_own_index) in a
// run of pages that its keys seldom reach any more: from where the last
// call stopped, page by page, up to the first page at which more than an
// eighth of the pages passed (and a few) changed within the last
// page_pool_settled_age changes. A page of the run that did not change
// within them is let go, its entry spare; the others stay held, clean. A
// run that grows its index calls it now and then, so that most of the file
// is written, in order and synced in the background (disk_sync.h), before
// the end instead of all of it then, and so that an index whose keys come
// at a few places keeps only those in memory. A page changed again is
// written again, and one let go is read from the file when asked for; the
// file's last bytes are those of page_pool_write_back.
inline constexpr std::uint32_t page_pool_settled_age = 65536;
void page_pool_write_settled(IndexFile* owner);

// Forgets the pool's copy of one page, or of every page of an index, without
// writing it.
void page_pool_forget(const IndexFile* owner, std::int32_t page);
void page_pool_forget_all(const IndexFile* owner);

// Inspection: whether the pool holds the page (and whether changed), how
// many pages of the index it holds, and how many it can hold (0 before it
// is made).
bool page_pool_holds(const IndexFile* owner, std::int32_t page);
bool page_pool_changed(const IndexFile* owner, std::int32_t page);
int page_pool_held(const IndexFile* owner);
int page_pool_capacity();
