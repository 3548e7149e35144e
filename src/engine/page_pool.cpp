#include "engine/page_pool.h"

#include <cstdint>
#include <memory>

#include "engine/engine_error.h"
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

// One pool per thread, as one page stack (page_stack.h).
thread_local std::unique_ptr<PoolEntry[]> entries;
thread_local std::unique_ptr<IndexPage[]> images;
thread_local std::unique_ptr<std::int32_t[]> buckets;
thread_local std::uint32_t swaps = 0;   // swaps so far
thread_local std::int32_t oldest = none;
thread_local std::int32_t newest = none;

std::int32_t bucket_of(const IndexFile* owner, std::int32_t page) {
    const auto mixed = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner)) ^
                        static_cast<std::uint32_t>(page)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::int32_t>(mixed >> (64 - bucket_bits));
}

std::int32_t entry_find(const IndexFile* owner, std::int32_t page) {
    std::int32_t at = buckets[bucket_of(owner, page)];
    while (at != none && (entries[at].owner != owner || entries[at].page != page)) at = entries[at].chain;
    return at;
}

void entry_hash(std::int32_t at) {
    std::int32_t& head = buckets[bucket_of(entries[at].owner, entries[at].page)];
    entries[at].chain = head;
    head = at;
}

void entry_unhash(std::int32_t at) {
    std::int32_t* link = &buckets[bucket_of(entries[at].owner, entries[at].page)];
    while (*link != at) link = &entries[*link].chain;
    *link = entries[at].chain;
    entries[at].owner = nullptr;
}

void list_unlink(std::int32_t at) {
    PoolEntry& e = entries[at];
    (e.older == none ? oldest : entries[e.older].newer) = e.newer;
    (e.newer == none ? newest : entries[e.newer].older) = e.older;
}

void list_put_newest(std::int32_t at) {
    entries[at].older = newest;
    entries[at].newer = none;
    (newest == none ? oldest : entries[newest].newer) = at;
    newest = at;
}

void list_put_oldest(std::int32_t at) {
    entries[at].newer = oldest;
    entries[at].older = none;
    (oldest == none ? newest : entries[oldest].older) = at;
    oldest = at;
}

// Stores `image` in entry `at`: held, as the most recently given, or spare,
// as the first to be reused.
void entry_fill(std::int32_t at, IndexPage* image, IndexFile* owner, std::int32_t page, bool changed) {
    list_unlink(at);
    entries[at].image = image;
    entries[at].owner = owner;
    entries[at].page = page;
    entries[at].changed = owner != nullptr && changed;
    entries[at].given = swaps;
    if (owner == nullptr) {
        list_put_oldest(at);
        return;
    }
    entry_hash(at);
    list_put_newest(at);
}

}  // namespace

void page_pool_init() {
    if (entries != nullptr) return;
    entries = std::make_unique<PoolEntry[]>(page_pool_size);
    images.reset(new IndexPage[page_pool_size]);   // left unwritten until used
    buckets = std::make_unique<std::int32_t[]>(bucket_count);
    for (std::int32_t b = 0; b < bucket_count; ++b) buckets[b] = none;
    for (std::int32_t at = 0; at < page_pool_size; ++at) {
        entries[at] = PoolEntry{nullptr, 0, &images[at], false, 0, none, none, none};
        list_put_newest(at);
    }
}

void page_pool_end() {
    entries.reset();
    images.reset();
    buckets.reset();
    swaps = 0;
    oldest = none;
    newest = none;
}

PoolTake page_pool_swap(IndexPage* leaving, IndexFile* leaving_owner, std::int32_t leaving_page,
                        bool leaving_changed, const IndexFile* wanted, std::int32_t wanted_page) {
    ++swaps;
    std::int32_t at = wanted != nullptr ? entry_find(wanted, wanted_page) : none;
    PoolTake take{nullptr, at != none, false};
    bool recent = false;
    if (!take.found) at = oldest;
    PoolEntry& e = entries[at];
    if (take.found) {
        take.changed = e.changed;
        recent = swaps - e.given < recent_swaps;
    } else if (e.owner != nullptr && e.changed) {
        page_stack_write(e.owner, e.page, *e.image);
    }
    if (e.owner != nullptr) entry_unhash(at);
    take.image = e.image;
    entry_fill(at, leaving, leaving_owner, leaving_page, leaving_changed);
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
    if (entries == nullptr || owner == nullptr) return;
    for (std::int32_t at = 0; at < page_pool_size && engine_fatal == 0; ++at) {
        PoolEntry& e = entries[at];
        if (e.owner != owner || !e.changed) continue;
        page_stack_write(e.owner, e.page, *e.image);
        e.changed = false;
    }
}

void page_pool_forget(const IndexFile* owner, std::int32_t page) {
    const std::int32_t at = entry_find(owner, page);
    if (at == none) return;
    entry_unhash(at);
    entry_fill(at, entries[at].image, nullptr, 0, false);
}

void page_pool_forget_all(const IndexFile* owner) {
    if (entries == nullptr || owner == nullptr) return;
    for (std::int32_t at = 0; at < page_pool_size; ++at) {
        if (entries[at].owner != owner) continue;
        entry_unhash(at);
        entry_fill(at, entries[at].image, nullptr, 0, false);
    }
}

bool page_pool_holds(const IndexFile* owner, std::int32_t page) {
    return entries != nullptr && owner != nullptr && entry_find(owner, page) != none;
}

bool page_pool_changed(const IndexFile* owner, std::int32_t page) {
    if (entries == nullptr || owner == nullptr) return false;
    const std::int32_t at = entry_find(owner, page);
    return at != none && entries[at].changed;
}

int page_pool_held(const IndexFile* owner) {
    int held = 0;
    if (owner == nullptr) return 0;
    for (std::int32_t at = 0; entries != nullptr && at < page_pool_size; ++at)
        if (entries[at].owner == owner) ++held;
    return held;
}
