#include "engine/page_pool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/page_stack.h"

namespace {

constexpr std::int32_t none = -1;
// The most images a pool asks for: a key builder's pool sized for an index
// of many millions of keys still has its entry numbers well within range.
constexpr std::int32_t capacity_max = std::int32_t{1} << 24;

}  // namespace

// Declared in engine_thread.h, whose objects hold each thread's entries.
struct PoolEntry {
    IndexFile* owner;         // nullptr: the entry is spare
    std::int32_t page;
    bool changed;             // newer than the file
    std::int32_t older;       // the usage list, oldest first
    std::int32_t newer;
    std::int32_t chain;       // the next entry of the same bucket
};

namespace {

static_assert(none == -1, "engine_thread.h starts the usage list's ends at -1");

// One pool per thread, as one page stack (page_stack.h): `t` is the calling
// thread's object, looked up once by each public operation.

std::int32_t bucket_of(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    const auto mixed = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) ^
                        static_cast<std::uint32_t>(page)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::int32_t>(mixed >> (64 - t.pool_bucket_bits));
}

std::int32_t entry_find(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    const PoolEntry* const entries = t.pool_entries;
    std::int32_t at = t.pool_buckets[bucket_of(t, owner, page)];
    while (at != none && (entries[at].owner != owner || entries[at].page != page)) at = entries[at].chain;
    return at;
}

void entry_hash(EngineThread& t, std::int32_t at) {
    PoolEntry& e = t.pool_entries[at];
    std::int32_t& head = t.pool_buckets[bucket_of(t, e.owner, e.page)];
    e.chain = head;
    head = at;
}

void entry_unhash(EngineThread& t, std::int32_t at) {
    PoolEntry* const entries = t.pool_entries;
    std::int32_t* link = &t.pool_buckets[bucket_of(t, entries[at].owner, entries[at].page)];
    while (*link != at) link = &entries[*link].chain;
    *link = entries[at].chain;
    entries[at].owner = nullptr;
}

void list_unlink(EngineThread& t, std::int32_t at) {
    PoolEntry* const entries = t.pool_entries;
    PoolEntry& e = entries[at];
    (e.older == none ? t.pool_oldest : entries[e.older].newer) = e.newer;
    (e.newer == none ? t.pool_newest : entries[e.newer].older) = e.older;
}

void list_put_newest(EngineThread& t, std::int32_t at) {
    PoolEntry* const entries = t.pool_entries;
    entries[at].older = t.pool_newest;
    entries[at].newer = none;
    (t.pool_newest == none ? t.pool_oldest : entries[t.pool_newest].newer) = at;
    t.pool_newest = at;
}

void list_put_oldest(EngineThread& t, std::int32_t at) {
    PoolEntry* const entries = t.pool_entries;
    entries[at].newer = t.pool_oldest;
    entries[at].older = none;
    (t.pool_oldest == none ? t.pool_newest : entries[t.pool_oldest].older) = at;
    t.pool_oldest = at;
}

std::uint8_t* bytes_of(const EngineThread& t, std::int32_t at) {
    return t.pool_images + static_cast<std::size_t>(at) * t.pool_page_bytes;
}

// The entry to hold page `page` of `owner`, the most recently used: the one
// holding it, else the oldest (spare ones come first), whose changed copy is
// written first. none when that write failed.
std::int32_t entry_for(EngineThread& t, IndexFile* owner, std::int32_t page) {
    std::int32_t at = entry_find(t, owner, page);
    if (at == none) {
        at = t.pool_oldest;
        PoolEntry& e = t.pool_entries[at];
        if (e.owner != nullptr) {
            if (e.changed) data_record_store(&e.owner->file, e.page, bytes_of(t, at));
            entry_unhash(t, at);
            e.changed = false;
            if (t.fatal != 0) return none;
        }
        e.owner = owner;
        e.page = page;
        e.changed = false;
        entry_hash(t, at);
    }
    list_unlink(t, at);
    list_put_newest(t, at);
    return at;
}

void entry_spare(EngineThread& t, std::int32_t at) {
    entry_unhash(t, at);
    t.pool_entries[at].changed = false;
    list_unlink(t, at);
    list_put_oldest(t, at);
}

// The pool's arrays for `capacity` entries and twice as many buckets lie in
// one block of the host's memory, each starting a cache line.
std::size_t words(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

struct PoolLayout {
    std::size_t entries, buckets, order, images, total;
};

PoolLayout pool_layout(std::int32_t capacity, int bits, std::uint32_t page_bytes) {
    const auto n = static_cast<std::size_t>(capacity);
    PoolLayout l{};
    l.entries = 0;
    l.buckets = l.entries + words(n * sizeof(PoolEntry));
    l.order = l.buckets + words((std::size_t{1} << bits) * sizeof(std::int32_t));
    l.images = l.order + words(n * sizeof(std::int32_t));
    l.total = l.images + words(n * page_bytes);
    return l;
}

// Makes the pool's arrays; false, with nothing made, when the host has not
// the memory. The copies are left unwritten until used, so a large pool's
// memory is the host's only as far as it fills.
bool pool_make(EngineThread& t, std::int32_t capacity) {
    int bits = 1;
    while ((std::int32_t{1} << bits) < 2 * capacity) ++bits;
    const PoolLayout l = pool_layout(capacity, bits, t.pool_page_bytes);
    auto* const region = static_cast<std::uint8_t*>(::operator new(l.total, std::align_val_t{64}, std::nothrow));
    if (region == nullptr) return false;
    t.pool_entries = reinterpret_cast<PoolEntry*>(region + l.entries);
    t.pool_buckets = reinterpret_cast<std::int32_t*>(region + l.buckets);
    t.pool_order = reinterpret_cast<std::int32_t*>(region + l.order);
    t.pool_images = region + l.images;
    t.pool_held_max = capacity;
    t.pool_bucket_bits = bits;
    std::fill_n(t.pool_buckets, std::size_t{1} << bits, none);
    for (std::int32_t at = 0; at < capacity; ++at) {
        new (&t.pool_entries[at]) PoolEntry{nullptr, 0, false, none, none, none};
        list_put_newest(t, at);
    }
    return true;
}

}  // namespace

void page_pool_init() {
    EngineThread& t = engine_thread_here();
    if (t.pool_entries != nullptr) return;
    // Room for the thread's pages, whole words each.
    const std::size_t wanted = t.pool_page_bytes != 0 ? t.pool_page_bytes : page_size_max;
    t.pool_page_bytes = static_cast<std::uint32_t>((std::min(wanted, page_size_max) + 7) / 8 * 8);
    // A larger pool that cannot be had is asked for again at half the size,
    // down to the usual one, whose failure is the thread's std::bad_alloc.
    std::int32_t capacity = std::clamp(t.pool_capacity, page_pool_size, capacity_max);
    while (!pool_make(t, capacity)) {
        if (capacity == page_pool_size) throw std::bad_alloc();
        capacity = std::max(page_pool_size, capacity / 2);
    }
}

void page_pool_end() {
    EngineThread& t = engine_thread_here();
    ::operator delete(t.pool_entries, std::align_val_t{64});
    t.pool_entries = nullptr;
    t.pool_images = nullptr;
    t.pool_buckets = nullptr;
    t.pool_order = nullptr;
    t.pool_held_max = 0;
    t.pool_bucket_bits = 0;
    t.pool_oldest = none;
    t.pool_newest = none;
}

bool page_pool_fits(const IndexFile* index) {
    return index_page_size(index->key_length) <= engine_thread_here().pool_page_bytes;
}

const std::uint8_t* page_pool_find(const IndexFile* owner, std::int32_t page) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_find(t, owner, page);
    if (at == none) return nullptr;
    list_unlink(t, at);
    list_put_newest(t, at);
    // The copy is read whole at once: its lines are asked for together
    // instead of one after the other.
    const std::uint8_t* const bytes = bytes_of(t, at);
    const std::size_t size = index_page_size(owner->key_length);
    for (std::size_t at_byte = 0; at_byte < size; at_byte += 64) __builtin_prefetch(bytes + at_byte);
    return bytes;
}

void page_pool_put(IndexFile* owner, std::int32_t page, const IndexPage& image, bool changed) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_for(t, owner, page);
    if (at == none) return;
    const std::size_t size = index_page_size(owner->key_length);
    page_pack(image, owner->key_length, std::span<std::uint8_t>(bytes_of(t, at), size));
    t.pool_entries[at].changed |= changed;
}

void page_pool_put_disk(IndexFile* owner, std::int32_t page, const std::uint8_t* disk, bool changed) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_for(t, owner, page);
    if (at == none) return;
    std::memcpy(bytes_of(t, at), disk, index_page_size(owner->key_length));
    t.pool_entries[at].changed |= changed;
}

void page_pool_write_back(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_entries == nullptr || owner == nullptr) return;
    // In the order of the pages, so that a pool holding much of an index
    // writes its file from front to back, as the block cache writes best.
    std::int32_t* const changed = t.pool_order;
    std::int32_t count = 0;
    for (std::int32_t at = 0; at < t.pool_held_max; ++at)
        if (t.pool_entries[at].owner == owner && t.pool_entries[at].changed) changed[count++] = at;
    std::sort(changed, changed + count, [&](std::int32_t a, std::int32_t b) {
        return t.pool_entries[a].page < t.pool_entries[b].page;
    });
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t at = changed[i];
        if (t.fatal != 0) return;
        PoolEntry& e = t.pool_entries[at];
        data_record_store(&e.owner->file, e.page, bytes_of(t, at));
        e.changed = false;
    }
}

void page_pool_forget(const IndexFile* owner, std::int32_t page) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_find(t, owner, page);
    if (at != none) entry_spare(t, at);
}

void page_pool_forget_all(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_entries == nullptr || owner == nullptr) return;
    for (std::int32_t at = 0; at < t.pool_held_max; ++at) {
        if (t.pool_entries[at].owner == owner) entry_spare(t, at);
    }
}

bool page_pool_holds(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    return t.pool_entries != nullptr && owner != nullptr && entry_find(t, owner, page) != none;
}

bool page_pool_changed(const IndexFile* owner, std::int32_t page) {
    const EngineThread& t = engine_thread_here();
    if (t.pool_entries == nullptr || owner == nullptr) return false;
    const std::int32_t at = entry_find(t, owner, page);
    return at != none && t.pool_entries[at].changed;
}

int page_pool_held(const IndexFile* owner) {
    const EngineThread& t = engine_thread_here();
    int held = 0;
    if (owner == nullptr) return 0;
    for (std::int32_t at = 0; t.pool_entries != nullptr && at < t.pool_held_max; ++at)
        if (t.pool_entries[at].owner == owner) ++held;
    return held;
}

int page_pool_capacity() { return engine_thread_here().pool_held_max; }
