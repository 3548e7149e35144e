// The page pool: copies of index pages that passed through the page stack's
// slots lately, so that a page fetched again soon (the root and the pages
// near it are fetched for every key, the page a run of equal keys grows in
// for every key of the run) costs no read, and a changed page is written
// once when it leaves the pool instead of every time it leaves a slot. Which
// page a slot holds stays the page stack's alone; the pool is a write-back
// cache between the slots and the file, as the block cache is one between
// the file and the host.
//
// A copy takes as many lines of 64 bytes as its form needs. A page put from
// a slot is kept in the disk form without its unused items (a page read
// from the file, whole), which costs no more to pack and unpack than the
// disk form itself. Once the pool has grown to its size, the pages of the
// thread's own index (a key builder's, engine_thread.h's pool_own_index)
// put from then on are kept in the short form instead (page_stack.h): only
// the items in use and each key up to its end, some 420 bytes for a leaf of
// 25 names where the disk form takes 1049, so that the same memory holds
// nearly twice the pages for some more work on each. That form is used as
// long as the index's pages hold zeros after each key, as the engine writes
// them; should a page read from its file hold anything else there, the
// index's pages are kept in the disk form from then on, so that the file
// gets back every byte it had.
//
// Invariants:
//   1. The copies lie one after the other in a ring of lines, from the
//      oldest (the tail) to the newest (the head); a copy is held (page
//      `page` of `owner`) or dead, and no page of an index is held twice.
//   2. A held copy is clean (equal to its page in the file) or changed; a
//      changed copy is written to the file before it is let go and when its
//      index is flushed or closed.
//   3. A page in a slot may also be held here; the slot's image is then the
//      same page or newer (the slot's changed mark says which), and is put
//      here when the slot lets it go changed.
//   4. Copies of an index are forgotten, changed or not, when the index is
//      created or opened, after it is closed, and when a page is freed or
//      allocated anew, so a page read after that comes from the file.
// A page put again goes where its copy is if it fits there, else to the
// head, its old copy dead. Room at the head is made at the tail: a dead copy
// is passed over, a held one moved to the head if the pool has yet to reach
// its size or the copy was found or put since it last came by, and let go
// otherwise, nearly the least recently used one. The ring's memory becomes
// the host's as the head first reaches it, and the ring grows while its
// copies, with the one being put, fill three quarters of it, else it goes
// round: an index whose keys come at a few places keeps little more than
// those.
// Changed copies are written in the order of their pages, so a pool that
// holds a whole index writes its file once, front to back. The own index's
// pages are found by number in a table, every other page through buckets.
#pragma once

#include <cstddef>
#include <cstdint>

struct IndexFile;
struct IndexPage;

inline constexpr int page_pool_size = 4096;

// Allocates the pool, empty, from the host's memory on every thread: room
// for page_pool_size pages of the thread's pool_page_bytes (0: the largest
// page), or for its pool_capacity (engine_thread.h) if larger and the host
// has the memory, else for as many of those as it has. Its memory is
// touched first when used: the first pool_small_pages_bytes of its ring in
// the host's usual pages, the rest in large pages where the host has them
// (page_pool.cpp tells why; page_pool_expect changes that). Called once by
// page_stack_init; the pool is its thread's, as the page stack is.
void page_pool_init();
// Gives the pool's memory back, its copies unwritten (page_stack_end).
void page_pool_end();

// The thread's own index is expected to take about `keys` keys in all: if
// they would take the ring past its first part, the ring is asked for in
// large pages from where it has reached so far (a key builder tells it
// once the first of its keys show how many the rest will be).
void page_pool_expect(std::int64_t keys);

// Whether the pool has room for the pages of this index.
bool page_pool_fits(const IndexFile* index);

// Unpacks the copy of page `page` of `owner` into `image`, marked used;
// false when it is not held.
bool page_pool_read(const IndexFile* owner, std::int32_t page, IndexPage& image);

// Asks the host's caches for the first lines of the copy of page `page` of
// `owner`, if held, for a page_pool_read to come; nothing else changes.
void page_pool_prefetch(const IndexFile* owner, std::int32_t page);

// Holds page `page` of `owner`, marked used: packed from a slot's image, or
// from its disk form as read from the file. changed: newer than the file (a
// copy already held stays changed). A copy let go to make room is written
// first if changed, so once a fatal error is set nothing more is held.
void page_pool_put(IndexFile* owner, std::int32_t page, const IndexPage& image, bool changed);
void page_pool_put_disk(IndexFile* owner, std::int32_t page, const std::uint8_t* disk, bool changed);

// Writes the index's changed copies, in page order; they stay held, clean.
void page_pool_write_back(const IndexFile* owner);

// Writes the changed copies of the thread's own index (pool_own_index) in a
// run of pages that its keys seldom reach any more: from where the last
// call stopped, page by page, up to the first page at which more than an
// eighth of the pages passed (and a few) changed within the last
// page_pool_settled_age changes. A page of the run that did not change
// within them is let go; the others stay held, clean. A run that grows its
// index calls it now and then, so that most of the file is written, in
// order and synced in the background (disk_sync.h), before the end instead
// of all of it then, and so that an index whose keys come at a few places
// keeps only those in memory. A page changed again is written again, and
// one let go is read from the file when asked for; the file's last bytes
// are those of page_pool_write_back.
inline constexpr std::uint32_t page_pool_settled_age = 65536;
void page_pool_write_settled(IndexFile* owner);

// Forgets the pool's copy of one page, or of every page of an index, without
// writing it.
void page_pool_forget(const IndexFile* owner, std::int32_t page);
void page_pool_forget_all(const IndexFile* owner);

// Inspection: whether the pool holds the page (and whether changed, and in
// the short form), how many pages of the index it holds, how many pages of
// pool_page_bytes it has room for (0 before it is made), and how many bytes
// of its memory it has reached so far.
bool page_pool_holds(const IndexFile* owner, std::int32_t page);
bool page_pool_changed(const IndexFile* owner, std::int32_t page);
bool page_pool_short(const IndexFile* owner, std::int32_t page);
int page_pool_held(const IndexFile* owner);
int page_pool_capacity();
std::size_t page_pool_reached();
