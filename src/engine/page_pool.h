// The page pool: images, in the held form, of index pages that left the page
// stack's slots lately, so that a page fetched again soon (the root and the
// pages near it are fetched for every key) costs neither a read nor a
// conversion. Every image here equals its page in the file, because the page
// stack writes a changed page back before its slot is reused, so an image can
// be dropped at any time and nothing is lost. Which page a slot holds, and
// when pages are written, stay the page stack's alone.
//
// Invariants:
//   1. The pool holds page_pool_size images, each either spare or holding
//      page `page` of `owner`; no page of an index is held twice.
//   2. A page is held by the pool or by a slot, never by both: the page stack
//      takes a page's image out of the pool whenever it gives the page a slot.
//   3. Images of an index are forgotten when the index is created, opened or
//      closed, so a page read after that comes from the file.
// Images are reused least recently given first, spare ones before any other.
#pragma once

#include <cstdint>

struct IndexFile;
struct IndexPage;

inline constexpr int page_pool_size = 4096;

// Allocates the images, all spare. Called once by page_stack_init.
void page_pool_init();

// Exchanges images with a slot that is being reused. The slot's image goes
// into the pool: `leaving` holds page `leaving_page` of `leaving_owner`, or
// nothing when leaving_owner is nullptr. Returns page `wanted_page` of
// `wanted` when the pool holds it (found set), otherwise a spare image (its
// contents undefined, found clear).
IndexPage* page_pool_swap(IndexPage* leaving, const IndexFile* leaving_owner, std::int32_t leaving_page,
                          const IndexFile* wanted, std::int32_t wanted_page, bool& found);

// Forgets the pool's image of one page, or of every page of an index.
void page_pool_forget(const IndexFile* owner, std::int32_t page);
void page_pool_forget_all(const IndexFile* owner);

// Inspection: whether the pool holds the page, and how many pages of the
// index it holds.
bool page_pool_holds(const IndexFile* owner, std::int32_t page);
int page_pool_held(const IndexFile* owner);
