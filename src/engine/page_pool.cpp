#include "engine/page_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/page_stack.h"
#include "platform/file_cache.h"

namespace {

constexpr std::int32_t none = -1;
// The most pages a pool asks room for: a key builder's pool sized for an
// index of many millions of keys still has its line numbers well within
// range.
constexpr std::int32_t capacity_max = std::int32_t{1} << 24;

constexpr std::uint8_t mark_used = 1;      // found or put since the tail last passed
constexpr std::uint8_t mark_changed = 2;   // the copy is newer than the file

constexpr std::uint8_t form_disk = 0;
constexpr std::uint8_t form_short = 1;

constexpr std::size_t line = 64;
constexpr std::size_t lines(std::size_t bytes) { return (bytes + line - 1) / line * line; }

// The head of a copy, at the start of its first line; its form follows.
struct CopyHead {
    IndexFile* owner;       // nullptr: dead (let go, moved, or passed over at the ring's end)
    std::int32_t page;
    std::int32_t chain;     // the next copy of the same bucket, none for the last
    std::uint32_t stamp;    // pool_changes when it last changed
    std::uint16_t lines;    // lines it takes, its head's included
    std::uint16_t bytes;    // bytes of its form
    std::uint8_t marks;
    std::uint8_t form;
};
constexpr std::size_t head_bytes = 32;
static_assert(sizeof(CopyHead) <= head_bytes);

// A copy packed from an image is made with room to grow where it lies, so
// that a page that takes one more key is packed over its copy instead of to
// the head, leaving its old copy dead: room for all its items while the
// ring has yet to reach its size, and after that for a key or a few
// (growth_room), or again for all its items if it outgrew its copy within
// hot_age changes of the pool's copies (where a run of keys grows the
// index).
constexpr std::size_t growth_room = 64;
constexpr std::uint32_t hot_age = 4096;

// The ring grows while its held copies, with the one being put, fill this
// part of it or more (counting the one being put, a ring whose end is near
// its start still grows for copies larger than those it held before).
constexpr std::int32_t grow_quarters = 3;
// Making room for a copy moves at most this many lines for each of its own.
constexpr std::int32_t move_per_line = 32;

std::int32_t lines_for(std::size_t form_bytes) {
    return static_cast<std::int32_t>((head_bytes + form_bytes + line - 1) / line);
}

// Where the host takes free memory back in blocks of a large page and
// more (a virtual machine that reports its free memory), the first write
// of a large page is some six times dearer than that of the same bytes in
// 4 KiB pages, which mostly come from memory freed moments before; in
// 4 KiB pages, a ring read at random over tens of megabytes misses the
// address translation at nearly every copy, which costs the more the
// larger the ring. So the ring's first part, all of it for an index of
// a million or so random keys, stays in the usual pages, and the rest of
// a larger one is in large pages; a ring expected to grow past that part
// is in large pages from as early as that is known (page_pool_expect), as
// its misses over the whole ring cost more than the first writes of its
// first part (bench/README.md has the figures).
constexpr std::size_t pool_small_pages_bytes = std::size_t{48} << 20;

// Keys a page holds, about, when they come in random order: some 70 % of
// its 36 items.
constexpr std::int64_t keys_per_page_random = 25;

// The room for converting copies, after one another in pool_scratch: an
// image and a disk form for writing a copy, and the form of a page being
// put, which a copy written to make room for it must leave alone.
constexpr std::size_t scratch_image = 0;
constexpr std::size_t scratch_disk = lines(sizeof(IndexPage));
constexpr std::size_t scratch_put = scratch_disk + lines(page_size_max);
constexpr std::size_t scratch_bytes = scratch_put + lines(std::max(short_size_max + key_field_size, page_size_max));

// One pool per thread, as one page stack (page_stack.h): `t` is the calling
// thread's object, looked up once by each public operation.

CopyHead& head_of(const EngineThread& t, std::int32_t at) {
    return *reinterpret_cast<CopyHead*>(t.pool_ring + static_cast<std::size_t>(at) * line);
}

std::uint8_t* form_of(const EngineThread& t, std::int32_t at) {
    return t.pool_ring + static_cast<std::size_t>(at) * line + head_bytes;
}

IndexPage& scratch_page(const EngineThread& t) {
    return *reinterpret_cast<IndexPage*>(t.pool_scratch + scratch_image);
}

bool changed_at(const CopyHead& h) { return (h.marks & mark_changed) != 0; }

// Changed within the last page_pool_settled_age changes of the pool's copies.
bool changed_lately(const EngineThread& t, const CopyHead& h) {
    return changed_at(h) && t.pool_changes - h.stamp < page_pool_settled_age;
}

std::int32_t bucket_of(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    const auto mixed = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) ^
                        static_cast<std::uint32_t>(page)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::int32_t>(mixed >> (64 - t.pool_bucket_bits));
}

// A page of the pool's own index is found through the table by page number
// (copy + 1, 0 for none) instead of the buckets: a look at a small dense
// array, often in the processor's caches, and no head to compare. Every
// other page, and one whose number lies past the table, is found through
// the buckets.
bool in_table(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    return owner == t.pool_own_index && t.pool_table != nullptr && page >= 0 && page < t.pool_table_pages;
}

std::int32_t copy_find(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    if (in_table(t, owner, page)) return t.pool_table[page] - 1;
    std::int32_t at = t.pool_buckets[bucket_of(t, owner, page)];
    while (at != none && (head_of(t, at).owner != owner || head_of(t, at).page != page)) at = head_of(t, at).chain;
    return at;
}

void copy_hash(EngineThread& t, std::int32_t at) {
    CopyHead& h = head_of(t, at);
    if (in_table(t, h.owner, h.page)) {
        t.pool_table[h.page] = at + 1;
        return;
    }
    std::int32_t& first = t.pool_buckets[bucket_of(t, h.owner, h.page)];
    h.chain = first;
    first = at;
}

// The place in its bucket that names copy `at`.
std::int32_t* bucket_link(EngineThread& t, std::int32_t at) {
    const CopyHead& h = head_of(t, at);
    std::int32_t* link = &t.pool_buckets[bucket_of(t, h.owner, h.page)];
    while (*link != at) link = &head_of(t, *link).chain;
    return link;
}

// The copy is let go, unwritten: its lines stay in the ring, dead.
void copy_drop(EngineThread& t, std::int32_t at) {
    CopyHead& h = head_of(t, at);
    if (in_table(t, h.owner, h.page)) t.pool_table[h.page] = 0;
    else *bucket_link(t, at) = h.chain;
    h.owner = nullptr;
    h.marks = 0;
    t.pool_live -= h.lines;
}

// Copy `at`, held, moves to line `to`, taking `count` lines there; the two
// places may overlap.
void copy_move(EngineThread& t, std::int32_t at, std::int32_t to, std::int32_t count) {
    CopyHead& h = head_of(t, at);
    if (in_table(t, h.owner, h.page)) t.pool_table[h.page] = to + 1;
    else *bucket_link(t, at) = to;
    t.pool_live += count - h.lines;
    std::memmove(t.pool_ring + static_cast<std::size_t>(to) * line, &h, head_bytes + h.bytes);
    head_of(t, to).lines = static_cast<std::uint16_t>(count);
}

// The copy in the disk form: its own bytes, those bytes and the unused
// items after them as zeros, or its short form unpacked and packed again.
const std::uint8_t* copy_disk(const EngineThread& t, std::int32_t at) {
    const CopyHead& h = head_of(t, at);
    const std::uint8_t key_length = h.owner->key_length;
    const std::size_t size = index_page_size(key_length);
    if (h.form == form_disk && h.bytes == size) return form_of(t, at);
    std::uint8_t* const disk = t.pool_scratch + scratch_disk;
    if (h.form == form_disk) {
        std::memcpy(disk, form_of(t, at), h.bytes);
        std::memset(disk + h.bytes, 0, size - h.bytes);
    } else {
        page_unpack_short(form_of(t, at), key_length, scratch_page(t));
        page_pack(scratch_page(t), key_length, std::span<std::uint8_t>(disk, size));
    }
    return disk;
}

void copy_write(EngineThread& t, std::int32_t at) {
    CopyHead& h = head_of(t, at);
    data_record_store(&h.owner->file, h.page, copy_disk(t, at));
    h.marks = static_cast<std::uint8_t>(h.marks & ~mark_changed);
}

std::int32_t room_of(const CopyHead& h) { return lines_for(h.bytes + growth_room); }

// The ring's state: its copies lie from the tail up to the head, or, when it
// has gone round (wrapped), from the tail up to its end (pool_limit) and on
// from line 0 up to the head. Copies never run past the end.
bool ring_wrapped(const EngineThread& t) { return t.pool_used != 0 && t.pool_head <= t.pool_tail; }

void ring_empty(EngineThread& t) {
    t.pool_limit = 0;
    t.pool_head = 0;
    t.pool_tail = 0;
    t.pool_used = 0;
    t.pool_live = 0;
}

void ring_tail_on(EngineThread& t, std::int32_t count) {
    t.pool_tail += count;
    t.pool_used -= count;
    if (t.pool_tail == t.pool_limit) t.pool_tail = 0;
}

// Makes room at the head by the copy at the tail: a dead one is passed over,
// a held one moved to the head if it is kept (the ring has yet to reach its
// size, or the copy was used since the tail last passed it, which clears its
// mark), else let go, written first if changed. A copy moved takes the lines
// its form needs now, never more than it had: it fits in the room it leaves
// and the room before it, whichever way they overlap. `moved` counts the
// lines moved for one copy put, up to move_max: where the tail meets a long
// run of held copies, one is let go rather than the run moved. False when
// the write failed: the copy is let go unwritten.
bool ring_clean(EngineThread& t, std::int32_t& moved, std::int32_t move_max) {
    const std::int32_t at = t.pool_tail;
    CopyHead& h = head_of(t, at);
    const std::int32_t count = h.lines;
    const bool keep = h.owner != nullptr && moved < move_max &&
                      (t.pool_limit < t.pool_lines || (h.marks & mark_used) != 0);
    if (keep) {
        const std::int32_t to = t.pool_head;
        const std::int32_t room = std::min(room_of(h), count);
        copy_move(t, at, to, room);
        head_of(t, to).marks = static_cast<std::uint8_t>(head_of(t, to).marks & ~mark_used);
        ring_tail_on(t, count);
        t.pool_head += room;
        t.pool_used += room;
        moved += room;
        return true;
    }
    if (h.owner != nullptr) {
        if (changed_at(h)) copy_write(t, at);
        copy_drop(t, at);
    }
    ring_tail_on(t, count);
    return t.fatal == 0;
}

// `count` lines at the head, taken; none when a copy let go to make room
// could not be written.
std::int32_t ring_take(EngineThread& t, std::int32_t count) {
    std::int32_t moved = 0;
    for (;;) {
        if (t.pool_used == 0) t.pool_head = t.pool_tail = 0;
        if (ring_wrapped(t)) {
            if (t.pool_tail - t.pool_head >= count) break;
            if (!ring_clean(t, moved, move_per_line * count)) return none;
            continue;
        }
        if (t.pool_head + count <= t.pool_limit) break;
        if (t.pool_limit < t.pool_lines &&
            (t.pool_used == 0 || t.pool_live + count >= t.pool_limit / 4 * grow_quarters)) {
            t.pool_limit = std::min(t.pool_lines, t.pool_head + count);
            continue;
        }
        // Round to the front: the lines left at the end are passed over.
        if (t.pool_head < t.pool_limit) {
            const std::int32_t rest = t.pool_limit - t.pool_head;
            head_of(t, t.pool_head) = CopyHead{nullptr, 0, none, 0, static_cast<std::uint16_t>(rest), 0, 0, 0};
            t.pool_used += rest;
        }
        t.pool_head = 0;
    }
    const std::int32_t at = t.pool_head;
    t.pool_head += count;
    t.pool_used += count;
    return at;
}

// Which form a page of `owner` packed from an image is kept in: the short
// form for the own index once the ring has reached its size, while its
// pages suit it, else the disk form, which costs less to pack and unpack.
std::uint8_t form_for(const EngineThread& t, const IndexFile* owner) {
    return owner == t.pool_own_index && t.pool_own_short && t.pool_limit == t.pool_lines ? form_short : form_disk;
}

// The room for `size` bytes of `form` as page `page` of `owner`, marked used
// and, if changed, changed: its copy's if they fit there, else at the head,
// with room to grow if `grows` (a page packed from an image). nullptr when
// room could not be made.
std::uint8_t* copy_room(EngineThread& t, IndexFile* owner, std::int32_t page, std::size_t size, std::uint8_t form,
                        bool changed, bool grows) {
    std::int32_t at = copy_find(t, owner, page);
    std::uint8_t marks = mark_used;
    std::uint32_t stamp = 0;
    const std::size_t whole = index_page_size(owner->key_length);
    bool whole_room = t.pool_limit < t.pool_lines;
    if (at != none && head_of(t, at).lines < lines_for(size)) {
        const CopyHead& h = head_of(t, at);
        marks |= static_cast<std::uint8_t>(h.marks & mark_changed);
        stamp = h.stamp;
        whole_room = whole_room || (changed_at(h) && t.pool_changes - h.stamp < hot_age);
        copy_drop(t, at);
        at = none;
    }
    if (at == none) {
        std::size_t room = 0;
        if (grows) room = whole_room && size < whole ? std::max(growth_room, whole - size) : growth_room;
        const std::int32_t count = lines_for(size + room);
        at = ring_take(t, count);
        if (at == none) return nullptr;
        head_of(t, at) = CopyHead{owner, page, none, stamp, static_cast<std::uint16_t>(count), 0, marks, form};
        copy_hash(t, at);
        t.pool_live += count;
    }
    CopyHead& h = head_of(t, at);
    h.marks |= mark_used;
    if (changed) {
        h.marks |= mark_changed;
        h.stamp = ++t.pool_changes;
    }
    h.bytes = static_cast<std::uint16_t>(size);
    h.form = form;
    return form_of(t, at);
}

// Calls visit(at) for every held copy, from the tail to the head; it may
// let the copy go.
template <class Visit>
void ring_visit(EngineThread& t, Visit visit) {
    std::int32_t at = t.pool_tail;
    for (std::int32_t left = t.pool_used; left > 0;) {
        const std::int32_t count = head_of(t, at).lines;
        if (head_of(t, at).owner != nullptr) visit(at);
        left -= count;
        at += count;
        if (at == t.pool_limit) at = 0;
    }
}

// The pool's arrays lie in one block of the host's memory, each starting a
// cache line: the buckets (twice as many as the pages it has room for), the
// room to sort its copies, the room to convert one, and the ring.
struct PoolLayout {
    std::size_t buckets, order, scratch, ring, total;
};

PoolLayout pool_layout(std::int32_t ring_lines, int bits) {
    const auto n = static_cast<std::size_t>(ring_lines);
    PoolLayout l{};
    l.buckets = 0;
    l.order = l.buckets + lines((std::size_t{1} << bits) * sizeof(std::int32_t));
    l.scratch = l.order + lines(n * sizeof(std::int32_t));
    l.ring = l.scratch + scratch_bytes;
    // A key may be read whole past the last copy's end (page_unpack_short).
    l.total = l.ring + n * line + line;
    return l;
}

// Makes the pool's arrays; false, with nothing made, when the host has not
// the memory. The ring is left unwritten until used, so a large pool's
// memory is the host's only as far as it fills.
bool pool_make(EngineThread& t, std::int32_t capacity) {
    int bits = 1;
    while ((std::int32_t{1} << bits) < 2 * capacity) ++bits;
    const std::int32_t ring_lines = capacity * lines_for(t.pool_page_bytes);
    const PoolLayout l = pool_layout(ring_lines, bits);
    auto* const region = static_cast<std::uint8_t*>(::operator new(l.total, std::align_val_t{line}, std::nothrow));
    if (region == nullptr) return false;
    // The ring's first pool_small_pages_bytes stay in the host's usual pages,
    // the rest is asked for in large pages (see pool_small_pages_bytes).
    const std::size_t small_end = l.ring + pool_small_pages_bytes;
    if (l.total > small_end) host_memory_large_pages(region + small_end, l.total - small_end);
    t.pool_region = region;
    t.pool_buckets = reinterpret_cast<std::int32_t*>(region + l.buckets);
    t.pool_order = reinterpret_cast<std::int32_t*>(region + l.order);
    t.pool_scratch = region + l.scratch;
    t.pool_ring = region + l.ring;
    t.pool_held_max = capacity;
    t.pool_bucket_bits = bits;
    t.pool_lines = ring_lines;
    ring_empty(t);
    std::fill_n(t.pool_buckets, std::size_t{1} << bits, none);
    std::memset(t.pool_scratch, 0, scratch_bytes);
    return true;
}

}  // namespace

void page_pool_init() {
    EngineThread& t = engine_thread_here();
    if (t.pool_region != nullptr) return;
    const std::size_t wanted = t.pool_page_bytes != 0 ? t.pool_page_bytes : page_size_max;
    t.pool_page_bytes = static_cast<std::uint32_t>(std::min(wanted, page_size_max));
    t.pool_own_short = true;
    // A larger pool that cannot be had is asked for again at half the size,
    // down to the usual one, whose failure is the thread's std::bad_alloc.
    std::int32_t capacity = std::clamp(t.pool_capacity, page_pool_size, capacity_max);
    while (!pool_make(t, capacity)) {
        if (capacity == page_pool_size) throw std::bad_alloc();
        capacity = std::max(page_pool_size, capacity / 2);
    }
    // The table has a place for every page a file of the format's largest
    // size holds; its memory is zeros until used, taken a host page at a
    // time as the index grows. Without it the buckets serve.
    if (t.pool_own_index != nullptr) {
        const std::size_t pages = (std::size_t{1} << 31) / index_page_size(t.pool_own_index->key_length) + 1;
        t.pool_table = static_cast<std::int32_t*>(std::calloc(pages, sizeof(std::int32_t)));
        t.pool_table_pages = t.pool_table != nullptr ? static_cast<std::int32_t>(pages) : 0;
    }
}

void page_pool_end() {
    EngineThread& t = engine_thread_here();
    ::operator delete(t.pool_region, std::align_val_t{line});
    std::free(t.pool_table);
    t.pool_table = nullptr;
    t.pool_table_pages = 0;
    t.pool_region = nullptr;
    t.pool_buckets = nullptr;
    t.pool_order = nullptr;
    t.pool_scratch = nullptr;
    t.pool_ring = nullptr;
    t.pool_held_max = 0;
    t.pool_bucket_bits = 0;
    t.pool_lines = 0;
    ring_empty(t);
    t.pool_changes = 0;
    t.pool_settled = 0;
}

void page_pool_expect(std::int64_t keys) {
    const EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || keys <= 0) return;
    // As many copies as pages, each with room for all its items, as the
    // ring makes them while it grows.
    const auto copies = static_cast<std::size_t>(keys / keys_per_page_random);
    const std::size_t expected = copies * static_cast<std::size_t>(lines_for(t.pool_page_bytes)) * line;
    const auto reached = static_cast<std::size_t>(t.pool_limit) * line;
    if (expected <= pool_small_pages_bytes || reached >= pool_small_pages_bytes) return;
    host_memory_large_pages(t.pool_ring + reached, static_cast<std::size_t>(t.pool_lines) * line - reached);
}

bool page_pool_fits(const IndexFile* index) {
    return index_page_size(index->key_length) <= engine_thread_here().pool_page_bytes;
}

namespace {

// Lines of a copy asked for before its head tells how many it has.
constexpr std::int32_t ahead = 8;

void copy_prefetch(const EngineThread& t, std::int32_t at) {
    const std::uint8_t* const first = t.pool_ring + static_cast<std::size_t>(at) * line;
    for (std::int32_t i = 0; i < ahead; ++i) __builtin_prefetch(first + i * line);
}

}  // namespace

void page_pool_prefetch(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    const std::int32_t at = copy_find(t, owner, page);
    if (at != none) copy_prefetch(t, at);
}

bool page_pool_read(const IndexFile* owner, std::int32_t page, IndexPage& image) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = copy_find(t, owner, page);
    if (at == none) return false;
    // The copy is read whole at once: its lines are asked for together
    // instead of one after the other, the first few before its head tells
    // how many there are.
    const std::uint8_t* const first = t.pool_ring + static_cast<std::size_t>(at) * line;
    copy_prefetch(t, at);
    CopyHead& h = head_of(t, at);
    for (std::int32_t i = ahead; i < h.lines; ++i) __builtin_prefetch(first + i * line);
    h.marks |= mark_used;
    if (h.form == form_short) {
        page_unpack_short(form_of(t, at), owner->key_length, image);
    } else {
        page_unpack(std::span<const std::uint8_t>(form_of(t, at), h.bytes), owner->key_length, image);
    }
    return true;
}

namespace {

// page_pool_put on the calling thread's pool `t`.
void image_put(EngineThread& t, IndexFile* owner, std::int32_t page, const IndexPage& image, bool changed) {
    const std::uint8_t key_length = owner->key_length;
    if (form_for(t, owner) == form_short) {
        std::uint8_t* const form = t.pool_scratch + scratch_put;
        const std::size_t size = page_pack_short(image, key_length, form);
        std::uint8_t* const room = copy_room(t, owner, page, size, form_short, changed, true);
        if (room != nullptr) std::memcpy(room, form, size);
    } else {
        // The disk form of the items in use: the rest is zeros.
        const std::size_t size = page_disk_in_use(image, key_length);
        std::uint8_t* const room = copy_room(t, owner, page, size, form_disk, changed, true);
        if (room != nullptr) page_pack_in_use(image, key_length, room);
    }
}

// Whether a page in the disk form holds nothing the short form leaves out:
// a count the page can hold, and zeros after each key of the items in use.
bool fits_short(const std::uint8_t* disk, std::uint8_t key_length) {
    if (disk[0] > page_items) return false;
    std::uint8_t after = 0;
    const std::uint8_t* key = disk + 5 + 8;
    for (int i = 0; i < disk[0]; ++i, key += key_length + 9u) {
        int at = 0;
        while (at < key_length && key[at] != 0) ++at;
        for (; at <= key_length; ++at) after |= key[at];
    }
    return after == 0;
}

}  // namespace

void page_pool_put(IndexFile* owner, std::int32_t page, const IndexPage& image, bool changed) {
    image_put(engine_thread_here(), owner, page, image, changed);
}

// A page read from the file is kept whole, every byte as read, unless it is
// to be kept in the short form.
void page_pool_put_disk(IndexFile* owner, std::int32_t page, const std::uint8_t* disk, bool changed) {
    EngineThread& t = engine_thread_here();
    const std::uint8_t key_length = owner->key_length;
    if (owner == t.pool_own_index && t.pool_own_short && !fits_short(disk, key_length)) t.pool_own_short = false;
    if (form_for(t, owner) == form_short) {
        IndexPage& image = scratch_page(t);
        page_unpack(std::span<const std::uint8_t>(disk, index_page_size(key_length)), key_length, image);
        image_put(t, owner, page, image, changed);
    } else {
        const std::size_t size = index_page_size(key_length);
        std::uint8_t* const room = copy_room(t, owner, page, size, form_disk, changed, false);
        if (room != nullptr) std::memcpy(room, disk, size);
    }
}

void page_pool_write_back(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return;
    // In the order of the pages, so that a pool holding much of an index
    // writes its file from front to back, as the block cache writes best.
    std::int32_t* const changed = t.pool_order;
    std::int32_t count = 0;
    ring_visit(t, [&](std::int32_t at) {
        if (changed_at(head_of(t, at)) && head_of(t, at).owner == owner) changed[count++] = at;
    });
    std::sort(changed, changed + count,
              [&](std::int32_t a, std::int32_t b) { return head_of(t, a).page < head_of(t, b).page; });
    for (std::int32_t i = 0; i < count && t.fatal == 0; ++i) copy_write(t, changed[i]);
}

void page_pool_write_settled(IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner != t.pool_own_index || t.pool_table == nullptr) return;
    // The pages from where the last call stopped, up to the first at which
    // more than an eighth of them (and a few) changed lately: a run of pages
    // that the keys seldom reach any more.
    const std::int32_t end = std::min(owner->file.record_count, t.pool_table_pages);
    std::int32_t stop = t.pool_settled;
    std::int32_t lately = 0;
    for (std::int32_t page = t.pool_settled; page < end; ++page) {
        const std::int32_t at = t.pool_table[page] - 1;
        if (at != none && changed_lately(t, head_of(t, at))) {
            ++lately;
            if (lately > (page - t.pool_settled) / 8 + 32) break;
        }
        stop = page + 1;
    }
    // A page that did not change lately is let go once written: the keys
    // have most likely left it for good, and its lines take new copies
    // instead of more of the host's memory. Should a key come back to it,
    // it is read from the file.
    for (std::int32_t page = t.pool_settled; page < stop && t.fatal == 0; ++page) {
        const std::int32_t at = t.pool_table[page] - 1;
        if (at == none) continue;
        const bool lately = changed_lately(t, head_of(t, at));
        if (changed_at(head_of(t, at))) copy_write(t, at);
        if (t.fatal != 0) break;
        if (!lately) copy_drop(t, at);
    }
    t.pool_settled = stop;
}

void page_pool_forget(const IndexFile* owner, std::int32_t page) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = copy_find(t, owner, page);
    if (at != none) copy_drop(t, at);
}

void page_pool_forget_all(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return;
    ring_visit(t, [&](std::int32_t at) {
        if (head_of(t, at).owner == owner) copy_drop(t, at);
    });
}

bool page_pool_holds(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    return t.pool_region != nullptr && owner != nullptr && copy_find(t, owner, page) != none;
}

bool page_pool_changed(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return false;
    const std::int32_t at = copy_find(t, owner, page);
    return at != none && changed_at(head_of(t, at));
}

bool page_pool_short(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return false;
    const std::int32_t at = copy_find(t, owner, page);
    return at != none && head_of(t, at).form == form_short;
}

int page_pool_held(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    int held = 0;
    if (owner == nullptr || t.pool_region == nullptr) return 0;
    ring_visit(t, [&](std::int32_t at) {
        if (head_of(t, at).owner == owner) ++held;
    });
    return held;
}

int page_pool_capacity() { return engine_thread_here().pool_held_max; }

std::size_t page_pool_reached() { return static_cast<std::size_t>(engine_thread_here().pool_limit) * line; }
