#include "engine/page_pool.h"

#include <cstdint>

#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/page_stack.h"

namespace {

constexpr std::int32_t none = -1;
// An image given back within this many swaps is most likely still in the
// processor's caches (the images of that many swaps, some 15 MB, fit its last
// level), and asking for its lines again only costs time; an older one is
// asked for whole.
constexpr std::uint32_t recent_swaps = 8192;
constexpr int bucket_bits = 13;   // twice as many buckets as images
constexpr std::int32_t bucket_count = std::int32_t{1} << bucket_bits;

}  // namespace

// Declared in engine_thread.h, whose objects hold each thread's entries.
struct PoolEntry {
    IndexFile* owner;         // nullptr: the image is spare
    std::int32_t page;
    IndexPage* image;
    bool changed;             // newer than the file
    std::uint32_t given;      // the swap it was given in
    std::int32_t older;       // the usage list, oldest first
    std::int32_t newer;
    std::int32_t chain;       // the next entry of the same bucket
};

namespace {

static_assert(none == -1, "engine_thread.h starts the usage list's ends at -1");

// One pool per thread, as one page stack (page_stack.h): `t` is the calling
// thread's object, looked up once by each public operation.

std::int32_t bucket_of(const IndexFile* owner, std::int32_t page) {
    const auto mixed = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) ^
                        static_cast<std::uint32_t>(page)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::int32_t>(mixed >> (64 - bucket_bits));
}

std::int32_t entry_find(const EngineThread& t, const IndexFile* owner, std::int32_t page) {
    const PoolEntry* const entries = t.pool_entries;
    std::int32_t at = t.pool_buckets[bucket_of(owner, page)];
    while (at != none && (entries[at].owner != owner || entries[at].page != page)) at = entries[at].chain;
    return at;
}

void entry_hash(EngineThread& t, std::int32_t at) {
    PoolEntry& e = t.pool_entries[at];
    std::int32_t& head = t.pool_buckets[bucket_of(e.owner, e.page)];
    e.chain = head;
    head = at;
}

void entry_unhash(EngineThread& t, std::int32_t at) {
    PoolEntry* const entries = t.pool_entries;
    std::int32_t* link = &t.pool_buckets[bucket_of(entries[at].owner, entries[at].page)];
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

// Stores `image` in entry `at`: held, as the most recently given, or spare,
// as the first to be reused.
void entry_fill(EngineThread& t, std::int32_t at, IndexPage* image, IndexFile* owner, std::int32_t page,
                bool changed) {
    list_unlink(t, at);
    PoolEntry& e = t.pool_entries[at];
    e.image = image;
    e.owner = owner;
    e.page = page;
    e.changed = owner != nullptr && changed;
    e.given = t.pool_swaps;
    if (owner == nullptr) {
        list_put_oldest(t, at);
        return;
    }
    entry_hash(t, at);
    list_put_newest(t, at);
}

}  // namespace

void page_pool_init() {
    EngineThread& t = engine_thread_here();
    if (t.pool_entries != nullptr) return;
    t.pool_entries = new PoolEntry[page_pool_size];
    t.pool_images = new IndexPage[page_pool_size];   // left unwritten until used
    t.pool_buckets = new std::int32_t[bucket_count];
    for (std::int32_t b = 0; b < bucket_count; ++b) t.pool_buckets[b] = none;
    for (std::int32_t at = 0; at < page_pool_size; ++at) {
        t.pool_entries[at] = PoolEntry{nullptr, 0, &t.pool_images[at], false, 0, none, none, none};
        list_put_newest(t, at);
    }
}

void page_pool_end() {
    EngineThread& t = engine_thread_here();
    delete[] t.pool_entries;
    delete[] t.pool_images;
    delete[] t.pool_buckets;
    t.pool_entries = nullptr;
    t.pool_images = nullptr;
    t.pool_buckets = nullptr;
    t.pool_swaps = 0;
    t.pool_oldest = none;
    t.pool_newest = none;
}

PoolTake page_pool_swap(IndexPage* leaving, IndexFile* leaving_owner, std::int32_t leaving_page,
                        bool leaving_changed, const IndexFile* wanted, std::int32_t wanted_page) {
    EngineThread& t = engine_thread_here();
    const std::uint32_t swaps = ++t.pool_swaps;
    std::int32_t at = wanted != nullptr ? entry_find(t, wanted, wanted_page) : none;
    PoolTake take{nullptr, at != none, false};
    bool recent = false;
    if (!take.found) at = t.pool_oldest;
    PoolEntry& e = t.pool_entries[at];
    if (take.found) {
        take.changed = e.changed;
        recent = swaps - e.given < recent_swaps;
    } else if (e.owner != nullptr && e.changed) {
        page_stack_write(e.owner, e.page, *e.image);
    }
    if (e.owner != nullptr) entry_unhash(t, at);
    take.image = e.image;
    entry_fill(t, at, leaving, leaving_owner, leaving_page, leaving_changed);
    if (take.found && !recent) {
        // The image was last used a while ago and is searched at once: its
        // lines are asked for together instead of one search step at a time.
        const char* bytes = reinterpret_cast<const char*>(take.image);
        for (std::size_t at_byte = 0; at_byte < sizeof(IndexPage); at_byte += 64)
            __builtin_prefetch(bytes + at_byte);
    }
    return take;
}

void page_pool_write_back(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_entries == nullptr || owner == nullptr) return;
    for (std::int32_t at = 0; at < page_pool_size && t.fatal == 0; ++at) {
        PoolEntry& e = t.pool_entries[at];
        if (e.owner != owner || !e.changed) continue;
        page_stack_write(e.owner, e.page, *e.image);
        e.changed = false;
    }
}

void page_pool_forget(const IndexFile* owner, std::int32_t page) {
    EngineThread& t = engine_thread_here();
    const std::int32_t at = entry_find(t, owner, page);
    if (at == none) return;
    entry_unhash(t, at);
    entry_fill(t, at, t.pool_entries[at].image, nullptr, 0, false);
}

void page_pool_forget_all(const IndexFile* owner) {
    EngineThread& t = engine_thread_here();
    if (t.pool_entries == nullptr || owner == nullptr) return;
    for (std::int32_t at = 0; at < page_pool_size; ++at) {
        if (t.pool_entries[at].owner != owner) continue;
        entry_unhash(t, at);
        entry_fill(t, at, t.pool_entries[at].image, nullptr, 0, false);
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
    for (std::int32_t at = 0; t.pool_entries != nullptr && at < page_pool_size; ++at)
        if (t.pool_entries[at].owner == owner) ++held;
    return held;
}
