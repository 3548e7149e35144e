// The page pool: images, in the held form, of index pages that left the page
// stack's slots lately, so that a page fetched again soon (the root and the
// pages near it are fetched for every key, the page a run of equal keys grows
// in for every key of the run) costs neither a read nor a conversion, and a
// changed page is packed and written once when it leaves the pool instead of
// every time it leaves a slot. Which page a slot holds stays the page stack's
// alone; the pool is a write-back cache between the slots and the file, as
// the block cache is one between the file and the host.
//
// Invariants:
//   1. The pool holds page_pool_size images, each spare or holding page
//      `page` of `owner`; no page of an index is held twice.
//   2. A page is held by the pool or by a slot, never by both: the page stack
//      takes a page's image out of the pool whenever it gives the page a slot,
//      and the image's changed mark goes with it.
//   3. A held image is clean (equal to its page in the file) or changed; a
//      changed image is written to the file before its entry is reused and
//      when its index is flushed or closed.
//   4. Images of an index are forgotten, changed or not, when the index is
//      created or opened, and after it is closed, so a page read after that
//      comes from the file.
// Entries are reused least recently given first, spare ones before any other.
#pragma once

#include <cstdint>

struct IndexFile;
struct IndexPage;

inline constexpr int page_pool_size = 4096;

// Allocates the images, all spare, from the host's memory on every thread.
// Called once by page_stack_init; the pool is its thread's (engine_thread.h),
// as the page stack is.
void page_pool_init();
// Gives the pool's memory back, its images unwritten (page_stack_end).
void page_pool_end();

// What a slot takes back from the pool.
struct PoolTake {
    IndexPage* image;   // the wanted page's image, or a spare one (contents undefined)
    bool found;         // image holds the wanted page
    bool changed;       // and is newer than the file
};

// Exchanges images with a slot that is being reused. The slot's image goes
// into the pool: `leaving` holds page `leaving_page` of `leaving_owner`
// (changed when newer than the file), or nothing when leaving_owner is
// nullptr. The pool hands back page `wanted_page` of `wanted` when it holds
// it, else a spare image; an entry reused for this writes its changed image
// first, so once a fatal error is set the handed-back image is not to be used.
PoolTake page_pool_swap(IndexPage* leaving, IndexFile* leaving_owner, std::int32_t leaving_page,
                        bool leaving_changed, const IndexFile* wanted, std::int32_t wanted_page);

// Writes the index's changed images; they stay held, clean.
void page_pool_write_back(const IndexFile* owner);

// Forgets the pool's image of one page, or of every page of an index, without
// writing it.
void page_pool_forget(const IndexFile* owner, std::int32_t page);
void page_pool_forget_all(const IndexFile* owner);

// Inspection: whether the pool holds the page (and whether changed), and how
// many pages of the index it holds.
bool page_pool_holds(const IndexFile* owner, std::int32_t page);
bool page_pool_changed(const IndexFile* owner, std::int32_t page);
int page_pool_held(const IndexFile* owner);
