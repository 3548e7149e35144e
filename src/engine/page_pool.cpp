#include "engine/page_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/page_stack.h"
#include "platform/file_cache.h"

namespace {

constexpr std::int32_t none = -1;
// The most entries a pool asks for: a key builder's pool sized for an index
// of many millions of keys still has its entry numbers well within range.
constexpr std::int32_t capacity_max = std::int32_t{1} << 24;

// The marks of an entry, one byte each, kept apart from the entries so that
// the clock's hand sweeps them without reading the entries themselves.
constexpr std::uint8_t mark_used = 1;      // found or put since the hand last passed
constexpr std::uint8_t mark_changed = 2;   // the copy is newer than the file

constexpr std::size_t line = 64;
constexpr std::size_t lines(std::size_t bytes) { return (bytes + line - 1) / line * line; }

}  // namespace

// The head of an entry's block, its copy right after it, so that the line
// that tells whether an entry holds the page wanted is the first line of the
// copy wanted: finding a page and reading it cost one wait for memory, not
// two. Declared in engine_thread.h.
struct PoolEntry {
    IndexFile* owner;         // nullptr: the entry is spare
    std::int32_t page;
    std::int32_t chain;       // held: the next entry of the same bucket; spare: the next spare one
};

namespace {

static_assert(none == -1, "engine_thread.h starts the spare list's head at -1");

// One pool per thread, as one page stack (page_stack.h): `t` is the calling
// thread's object, looked up once by each public operation.
//
// Entries 0 .. pool_made - 1 have been used; the others have never been
// touched (their memory is not yet the host's) and are taken in order when
// no entry is spare.

PoolEntry& entry(const EngineThread& t, std::int32_t at) {
    return *reinterpret_cast<PoolEntry*>(t.pool_blocks + static_cast<std::size_t>(at) * t.pool_block_bytes);
}

std::uint8_t* bytes_of(const EngineThread& t, std::int32_t at) {
    return t.pool_blocks + static_cast<std::size_t>(at) * t.pool_block_bytes + sizeof(PoolEntry);
}

bool changed_at(const EngineThread& t, std::int32_t at) { return (t.pool_marks[at] & mark_changed) != 0; }

// Changed within the last page_pool_settled_age changes of the pool's copies.
bool changed_lately(const EngineThread& t, std::int32_t at) {
    return changed_at(t, at) && t.pool_changes - t.pool_stamps[at] < page_pool_settled_age;
}

std::int32_t bucket_of(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    const auto mixed = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) ^
                        static_cast<std::uint32_t>(page)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::int32_t>(mixed >> (64 - t.pool_bucket_bits));
}

// A page of the pool's own index, the one its thread was made for, is found
// through the table by page number (entry + 1, 0 for none) instead of the
// buckets: a look at a small dense array, often in the processor's caches,
// and no entry's head to compare. Every other page, and one whose number
// lies past the table, is found through the buckets.
bool in_table(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    return owner == t.pool_own_index && t.pool_table != nullptr && page >= 0 && page < t.pool_table_pages;
}

std::int32_t entry_find(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    if (in_table(t, owner, page)) return t.pool_table[page] - 1;
    std::int32_t at = t.pool_buckets[bucket_of(t, owner, page)];
    while (at != none && (entry(t, at).owner != owner || entry(t, at).page != page)) at = entry(t, at).chain;
    return at;
}

void entry_hash(EngineThread& t, std::int32_t at) {
    PoolEntry& e = entry(t, at);
    if (in_table(t, e.owner, e.page)) {
        t.pool_table[e.page] = at + 1;
        return;
    }
    std::int32_t& head = t.pool_buckets[bucket_of(t, e.owner, e.page)];
    e.chain = head;
    head = at;
}

void entry_unhash(EngineThread& t, std::int32_t at) {
    PoolEntry& e = entry(t, at);
    if (in_table(t, e.owner, e.page)) {
        t.pool_table[e.page] = 0;
    } else {
        std::int32_t* link = &t.pool_buckets[bucket_of(t, e.owner, e.page)];
        while (*link != at) link = &entry(t, *link).chain;
        *link = e.chain;
    }
    e.owner = nullptr;
}

void entry_spare(EngineThread& t, std::int32_t at) {
    entry_unhash(t, at);
    t.pool_marks[at] = 0;
    entry(t, at).chain = t.pool_spare;
    t.pool_spare = at;
}

// The entry to reuse: a spare one, else one never used, else the first the
// clock's hand meets that was not used since it last passed, clearing the
// marks it passes. As every pass clears them, the hand stops within two
// rounds.
std::int32_t entry_victim(EngineThread& t) {
    if (t.pool_spare != none) {
        const std::int32_t at = t.pool_spare;
        t.pool_spare = entry(t, at).chain;
        return at;
    }
    if (t.pool_made < t.pool_held_max) {
        const std::int32_t at = t.pool_made++;
        entry(t, at) = PoolEntry{nullptr, 0, none};
        return at;
    }
    for (;;) {
        const std::int32_t at = t.pool_hand;
        t.pool_hand = at + 1 == t.pool_held_max ? 0 : at + 1;
        if ((t.pool_marks[at] & mark_used) == 0) return at;
        t.pool_marks[at] = static_cast<std::uint8_t>(t.pool_marks[at] & ~mark_used);
    }
}

// The entry to hold page `page` of `owner`, marked used: the one holding it,
// else a reused one (entry_victim), whose changed copy is written first.
// none when that write failed.
std::int32_t entry_for(EngineThread& t, IndexFile* owner, std::int32_t page) {
    std::int32_t at = entry_find(t, owner, page);
    if (at == none) {
        at = entry_victim(t);
        PoolEntry& e = entry(t, at);
        if (e.owner != nullptr) {
            if (changed_at(t, at)) data_record_store(&e.owner->file, e.page, bytes_of(t, at));
            if (t.fatal != 0) {
                entry_spare(t, at);
                return none;
            }
            entry_unhash(t, at);
        }
        e.owner = owner;
        e.page = page;
        t.pool_marks[at] = 0;
        entry_hash(t, at);
    }
    t.pool_marks[at] |= mark_used;
    return at;
}

// The pool's arrays lie in one block of the host's memory, each starting a
// cache line: the buckets (twice as many as entries), the room to sort the
// entries, the marks, the stamps and the entries' blocks.
struct PoolLayout {
    std::size_t buckets, order, marks, stamps, blocks, total;
};

PoolLayout pool_layout(std::int32_t capacity, int bits, std::size_t block_bytes) {
    const auto n = static_cast<std::size_t>(capacity);
    PoolLayout l{};
    l.buckets = 0;
    l.order = l.buckets + lines((std::size_t{1} << bits) * sizeof(std::int32_t));
    l.marks = l.order + lines(n * sizeof(std::int32_t));
    l.stamps = l.marks + lines(n);
    l.blocks = l.stamps + lines(n * sizeof(std::uint32_t));
    l.total = l.blocks + n * block_bytes;
    return l;
}

// Makes the pool's arrays; false, with nothing made, when the host has not
// the memory. The blocks are left unwritten until used, so a large pool's
// memory is the host's only as far as it fills.
bool pool_make(EngineThread& t, std::int32_t capacity) {
    int bits = 1;
    while ((std::int32_t{1} << bits) < 2 * capacity) ++bits;
    const PoolLayout l = pool_layout(capacity, bits, t.pool_block_bytes);
    auto* const region = static_cast<std::uint8_t*>(::operator new(l.total, std::align_val_t{line}, std::nothrow));
    if (region == nullptr) return false;
    host_memory_large_pages(region, l.total);
    t.pool_region = region;
    t.pool_buckets = reinterpret_cast<std::int32_t*>(region + l.buckets);
    t.pool_order = reinterpret_cast<std::int32_t*>(region + l.order);
    t.pool_marks = region + l.marks;
    t.pool_stamps = reinterpret_cast<std::uint32_t*>(region + l.stamps);
    t.pool_blocks = region + l.blocks;
    t.pool_held_max = capacity;
    t.pool_bucket_bits = bits;
    std::fill_n(t.pool_buckets, std::size_t{1} << bits, none);
    std::fill_n(t.pool_marks, static_cast<std::size_t>(capacity), std::uint8_t{0});
    t.pool_made = 0;
    t.pool_spare = none;
    t.pool_hand = 0;
    return true;
}

}  // namespace

void page_pool_init() {
    EngineThread& t = engine_thread_here();
    if (t.pool_region != nullptr) return;
    // Room for the thread's pages, whole words each, after an entry's head.
    const std::size_t wanted = t.pool_page_bytes != 0 ? t.pool_page_bytes : page_size_max;
    t.pool_page_bytes = static_cast<std::uint32_t>((std::min(wanted, page_size_max) + 7) / 8 * 8);
    t.pool_block_bytes = static_cast<std::uint32_t>(lines(sizeof(PoolEntry) + t.pool_page_bytes));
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
    t.pool_marks = nullptr;
    t.pool_stamps = nullptr;
    t.pool_changes = 0;
    t.pool_settled = 0;
    t.pool_blocks = nullptr;
    t.pool_held_max = 0;
    t.pool_bucket_bits = 0;
    t.pool_made = 0;
    t.pool_spare = none;
    t.pool_hand = 0;
}

bool page_pool_fits(const IndexFile* index) {
    return index_page_size(index->key_length) <= engine_thread_here().pool_page_bytes;
}

const std::uint8_t* page_pool_find(const IndexFile* owner, std::int32_t page) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_find(t, owner, page);
    if (at == none) return nullptr;
    t.pool_marks[at] |= mark_used;
    // The copy is read whole at once: its lines are asked for together
    // instead of one after the other.
    const std::uint8_t* const bytes = bytes_of(t, at);
    const std::size_t size = index_page_size(owner->key_length);
    for (std::size_t at_byte = line; at_byte < size + sizeof(PoolEntry); at_byte += line)
        __builtin_prefetch(bytes - sizeof(PoolEntry) + at_byte);
    return bytes;
}

namespace {

// The room for page `page` of `owner`'s copy, marked used and, if changed,
// changed; nullptr when making room failed (entry_for).
std::uint8_t* copy_room(IndexFile* owner, std::int32_t page, bool changed) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_for(t, owner, page);
    if (at == none) return nullptr;
    if (changed) {
        t.pool_marks[at] |= mark_changed;
        t.pool_stamps[at] = ++t.pool_changes;
    }
    return bytes_of(t, at);
}

}  // namespace

void page_pool_put(IndexFile* owner, std::int32_t page, const IndexPage& image, bool changed) {
    std::uint8_t* const room = copy_room(owner, page, changed);
    if (room != nullptr)
        page_pack(image, owner->key_length, std::span<std::uint8_t>(room, index_page_size(owner->key_length)));
}

void page_pool_put_disk(IndexFile* owner, std::int32_t page, const std::uint8_t* disk, bool changed) {
    std::uint8_t* const room = copy_room(owner, page, changed);
    if (room != nullptr) std::memcpy(room, disk, index_page_size(owner->key_length));
}

void page_pool_write_back(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return;
    // In the order of the pages, so that a pool holding much of an index
    // writes its file from front to back, as the block cache writes best.
    std::int32_t* const changed = t.pool_order;
    std::int32_t count = 0;
    for (std::int32_t at = 0; at < t.pool_made; ++at)
        if (changed_at(t, at) && entry(t, at).owner == owner) changed[count++] = at;
    std::sort(changed, changed + count,
              [&](std::int32_t a, std::int32_t b) { return entry(t, a).page < entry(t, b).page; });
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t at = changed[i];
        if (t.fatal != 0) return;
        data_record_store(&entry(t, at).owner->file, entry(t, at).page, bytes_of(t, at));
        t.pool_marks[at] = static_cast<std::uint8_t>(t.pool_marks[at] & ~mark_changed);
    }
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
        if (at != none && changed_lately(t, at)) {
            ++lately;
            if (lately > (page - t.pool_settled) / 8 + 32) break;
        }
        stop = page + 1;
    }
    // A page that did not change lately is let go once written: the keys
    // have most likely left it for good, and its entry takes a new page
    // instead of more of the host's memory. Should a key come back to it,
    // it is read from the file.
    for (std::int32_t page = t.pool_settled; page < stop && t.fatal == 0; ++page) {
        const std::int32_t at = t.pool_table[page] - 1;
        if (at == none) continue;
        if (changed_at(t, at)) data_record_store(&owner->file, page, bytes_of(t, at));
        if (t.fatal != 0) break;
        if (!changed_lately(t, at)) entry_spare(t, at);
        else t.pool_marks[at] = static_cast<std::uint8_t>(t.pool_marks[at] & ~mark_changed);
    }
    t.pool_settled = stop;
}

void page_pool_forget(const IndexFile* owner, std::int32_t page) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_find(t, owner, page);
    if (at != none) entry_spare(t, at);
}

void page_pool_forget_all(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return;
    for (std::int32_t at = 0; at < t.pool_made; ++at)
        if (entry(t, at).owner == owner) entry_spare(t, at);
}

bool page_pool_holds(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    return t.pool_region != nullptr && owner != nullptr && entry_find(t, owner, page) != none;
}

bool page_pool_changed(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    if (t.pool_region == nullptr || owner == nullptr) return false;
    const std::int32_t at = entry_find(t, owner, page);
    return at != none && changed_at(t, at);
}

int page_pool_held(const IndexFile* owner) {
    const EngineThread& t = engine_thread_here();
    int held = 0;
    if (owner == nullptr || t.pool_region == nullptr) return 0;
    for (std::int32_t at = 0; at < t.pool_made; ++at)
        if (entry(t, at).owner == owner) ++held;
    return held;
}

int page_pool_capacity() { return engine_thread_here().pool_held_max; }
