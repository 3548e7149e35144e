// The page stack: four page slots shared by every open index file of a thread, reused in
// least-recently-used order, each page written back only when it changed and
// only after its slot is reused or its index is closed or flushed. Pages are
// held in one form with room for the longest key whatever the index's key
// length K, and converted from and to the disk form on every read and write.
//
// A page on disk, P = 36 * (K + 9) + 5 bytes, little-endian:
//   OFFSET        SIZE  DESCRIPTION
//        0           1  count: items in use, 0..36
//        1           4  leftmost child: page of the entries below item 1, 0 in a leaf
//   5 + i*(K+9)   K+9   item i (i = 0..35); only the first count items mean anything
// An item:
//        0           4  data reference (signed)
//        4           4  right child: page of the entries between this item and the next
//        8         K+1  the key and its NUL; bytes after the NUL are undefined
//
// Invariants:
//   1. A slot is free (no owner) or holds page `page_number` of `owner`.
//   2. No two slots hold the same page of the same index.
//   3. A changed slot is written back before it is freed by a flush; when it
//      is reused, its page is packed into the page pool, changed, and the
//      pool writes it when it lets it go or when the index is flushed or
//      closed (or, for an index whose pages the pool has no room for, it is
//      written at once).
//   4. A closed or flushed index owns no slot.
//   5. The usage order always lists each slot number 1..4 once, least recently
//      used first; get and new move their slot to the end, nothing else moves it.
//
// A slot pointer handed out stays valid across the next three gets or news
// (each moves it at most one place towards the head of the usage order), so
// an operation may hold three pages at once; the image it points to moves
// with the page, so a slot's `page` is read anew after every get or new.
//
// Below the slots, the page pool (page_pool.h) keeps copies of pages, in the
// disk form or a shorter one: every page read from the file, and every
// changed page that leaves a slot. A page fetched again soon is unpacked
// from its copy instead of being read again, and a changed page is written
// once, when it leaves the pool, instead of every time it leaves a slot.
// The image of a page that left a slot also stays for a while among the
// recent images (placed by page number, recent_image_count of them), and a
// page fetched again before another took its place gets its image back
// without unpacking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct IndexFile;

inline constexpr int page_items = 36;       // 2N for order N = 18
inline constexpr int key_field_size = 42;   // the longest key, 41, and its NUL
inline constexpr int page_slot_count = 4;
inline constexpr std::size_t page_size_max = 36 * (41 + 9) + 5;  // 1805

struct PageItem {
    std::int32_t data_ref;
    std::int32_t right_child;
    std::array<char, key_field_size> key;  // NUL-terminated
    // The key's length as the short form last gave it (page_unpack_short):
    // a hint, which page_pack_short checks against the key and, where it no
    // longer fits, measures again. It lies in what would be padding.
    std::uint8_t key_size;
};

struct IndexPage {
    std::uint8_t count;
    std::int32_t leftmost_child;
    std::array<PageItem, page_items> items;  // items[0] is item 1
};

// A recent image (page_stack.cpp): the image of page `page` of `owner` as
// it last left a slot, clean; no page when owner is nullptr.
struct RecentImage {
    IndexFile* owner;
    std::int32_t page;
    IndexPage* image;
};
// Room for the pages a hundred or so runs of equal keys grow in, with their
// parents, when a page's place is shared with others: some 0.9 MiB a thread.
inline constexpr std::int32_t recent_image_count = 512;

struct PageSlot {
    IndexPage* page;           // the image; exchanged with the pool on reuse
    IndexFile* owner;          // nullptr when the slot is free
    std::int32_t page_number;
    std::uint8_t changed;
};

// Disk size of a page for key length K.
inline constexpr std::size_t index_page_size(std::uint8_t key_length) {
    return static_cast<std::size_t>(page_items) * (key_length + 9u) + 5u;
}

// Allocates the work buffer and the slots, all free; usage order 1, 2, 3, 4.
// Each thread that runs index operations has a page stack and pool of its
// own (engine_thread.h), made by its first call.
void page_stack_init();
// Gives the calling thread's page stack and pool back (their pages are lost:
// flush first); run by engine_thread_end. The main thread's lasts the run.
void page_stack_end();

// The slot holding page n of the index, read from the file if needed.
// nullptr once a fatal error is set.
PageSlot* page_stack_get(IndexFile* index, std::int32_t page);
// A slot for a newly allocated page, its number stored in page. The image is
// not cleared. nullptr once a fatal error is set.
PageSlot* page_stack_new(IndexFile* index, std::int32_t& page);
void page_stack_changed(PageSlot* slot);
// Puts the slot's page on its index's free chain, writes the index's status
// record at once and frees the slot.
void page_stack_free(PageSlot* slot);
// Writes back the index's changed pages (in slots and in the pool), frees its
// slots and brings its status copy's root up to date.
void page_stack_flush(IndexFile* index);

// Packs an image and writes it as page `page` of the index's file.
void page_stack_write(IndexFile* owner, std::int32_t page, const IndexPage& image);

// Frees the index's slots without writing them and forgets the pool's images
// of its pages: a control block that is created, opened or closed must not
// keep pages of the file it held.
void page_stack_discard(IndexFile* index);

// Conversion between the held form and the disk form of key length K. A count
// above 36 read from a damaged file is taken as 36, and every key is ended at
// K, so a damaged page can never reach outside its items. Key fields are
// copied whole, K + 1 bytes, both ways: the engine keeps the bytes after each
// held key's NUL zero, so the pages it writes hold zeros there, and unused
// items are written as zeros.
void page_pack(const IndexPage& page, std::uint8_t key_length, std::span<std::uint8_t> disk);
void page_unpack(std::span<const std::uint8_t> disk, std::uint8_t key_length, IndexPage& page);
// The disk form without its unused items: page_pack's first bytes, up to the
// end of the last item in use, their number given by page_disk_in_use.
std::size_t page_disk_in_use(const IndexPage& page, std::uint8_t key_length);
std::size_t page_pack_in_use(const IndexPage& page, std::uint8_t key_length, std::uint8_t* disk);

// The short form, the page pool's for the pages of an index whose key fields
// hold zeros after each key (page_pool.h): only the items in use, each key
// only up to its NUL, and no right children in a leaf, the numbers in the
// host's byte order. About 420 bytes for a K = 20 leaf of 25 keys of 11
// letters, against 1049 in the disk form.
//   OFFSET  SIZE  DESCRIPTION
//        0     1  count n, 0..36
//        1     1  1: a leaf, whose items carry no right child (all 0); else 0
//        2     4  leftmost child
//        6   4 n  the items' data references
//            4 n  their right children (not in a leaf)
//              n  the lengths of their keys
//                 their keys, one after the other, each without its NUL
// Unpacked, a key field holds the key and zeros up to K, as page_unpack
// leaves it from a page the engine wrote; past K, up to 40 bytes, it may
// hold zeros, which no comparison reads (a key ends at its NUL).
inline constexpr std::size_t short_size_max = 6 + page_items * (4 + 4 + 1 + 41);
// Packs into `out`, which has room for short_size_max + key_field_size bytes
// (each key is copied whole, and the next item written over what follows
// it); returns the bytes of the form.
// page_unpack_short reads whole words of each key, up to 40 bytes past the
// form's end.
std::size_t page_pack_short(const IndexPage& page, std::uint8_t key_length, std::uint8_t* out);
void page_unpack_short(const std::uint8_t* in, std::uint8_t key_length, IndexPage& page);

// Inspection: slot 1..4, and the usage order (slot numbers, least recent first).
const PageSlot& page_stack_slot(int number);
std::array<std::uint8_t, page_slot_count> page_stack_order();
