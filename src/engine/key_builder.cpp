#include "engine/key_builder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/index_key.h"
#include "engine/page_pool.h"
#include "engine/page_stack.h"
#include "platform/dos_file.h"
#include "platform/file_cache.h"
#include "platform/helper_thread.h"
#include "startup/memory.h"

namespace {

// Keys travel in a ring of entries, made known to the helper a batch at a
// time: it sleeps between batches, and each batch costs one wake-up.
constexpr std::uint64_t ring_entries = 32768;
constexpr std::uint64_t batch = 4096;

// A builder's page pool holds up to this much of its index, or a
// thirty-second of the machine's memory if less: some 100,000 pages at
// K = 20 in the disk form, and once full some 160,000 in the short form
// (page_pool.h), the index of about four million random keys, so that keys
// find their pages in it instead of having them written out and read back
// for nearly every key. Its memory is taken as the index grows, and with
// keys that grow the index at a few places only, it keeps little more than
// those (page_pool_write_settled). The index's part of the block cache then
// only has to hold what the pool writes out, in page order as it goes and
// at the end, or one page at a time past the pool's cap, and is kept small:
// a 4 KiB block read for one page of a random key holds three more that are
// seldom asked for again, so past the cap the same memory keeps nearly four
// times the pages in the pool. Two builders with all the rest stay below
// 256 MiB.
constexpr std::size_t pool_bytes_max = std::size_t{102} << 20;
constexpr std::size_t part_bytes = std::size_t{2} << 20;

std::int32_t pool_pages(std::size_t page_bytes) {
    return static_cast<std::int32_t>(std::min(pool_bytes_max, host_memory_share(32)) / page_bytes);
}

// Keys added between two writes of the pages the keys have left behind
// (page_pool_write_settled): with keys that grow the index at a few places,
// most of the file is then written and synced while the run goes on, and
// the end has only the last pages left to write and wait for.
constexpr std::uint64_t settle_keys = 65536;

// A key as the main thread hands it over: cut to the index's key length
// and made ready for comparing (index_search_key_make), so the helper's
// work for each key starts at the search.
struct Entry {
    std::int32_t data_ref;
    SearchKey key;
};

}  // namespace

// The fields each thread writes for every key are kept off the lines the
// other thread reads for every key: the main thread's count of entries
// written, the lock and what it guards, and the helper's account each on
// lines of their own, apart from the fields both only read (and from
// whatever the heap puts beside the builder).
constexpr std::size_t line_size = 64;

struct alignas(line_size) KeyBuilder {
    IndexFile* index = nullptr;
    std::uint8_t key_length = 0;    // the index's, for the main thread: the helper writes *index for every key
    CacheFile* cached = nullptr;    // the index's file in the block cache, nullptr if uncached
    std::int32_t records = 0;       // of the data file the keys come from, 0 if not known
    std::unique_ptr<Entry[]> ring{new Entry[ring_entries]};
    HelperJob* helper = nullptr;    // the thread adding the keys
    alignas(line_size) std::uint64_t written = 0;   // main thread: entries written
    alignas(line_size) std::mutex lock;             // guards the fields below
    std::condition_variable wake;   // the helper waits here for entries
    std::condition_variable room;   // the main thread waits here for room
    std::uint64_t given = 0;        // entries made known to the helper
    std::uint64_t taken = 0;        // entries the helper is done with
    bool closing = false;           // no more entries will come
    bool cancelled = false;         // stop at once
    bool out_of_memory = false;     // the helper's allocation failed: it has ended
    alignas(line_size) KeyBuilderEnd end{};   // the helper's account, read after it ended
};

namespace {

// The builders running, for the hooks that stop them all. Main thread only.
constexpr std::size_t builders_max = 4;
std::array<KeyBuilder*, builders_max> running{};

// The keys the whole data file gives, about, from those added so far: the
// rest of its records give as many for each record as the records up to
// the last key's. 0 when not known.
std::int64_t keys_expected(const KeyBuilder& b) {
    if (b.records <= 0 || b.end.last_added <= 0) return 0;
    return b.end.added * b.records / b.end.last_added;
}

void helper_build(KeyBuilder* b) {
    // The helper's engine state, given back however this is left (a failed
    // allocation leaves it as std::bad_alloc, caught by helper_main).
    EngineThread engine;
    const EngineThreadScope engine_scope(engine, EngineRole::helper);
    engine.pool_page_bytes = static_cast<std::uint32_t>(index_page_size(b->index->key_length));
    engine.pool_capacity = pool_pages(engine.pool_page_bytes);
    engine.pool_own_index = b->index;
    page_stack_init();
    KeyBuilderEnd& end = b->end;
    bool adding = true;
    std::uint64_t at = 0;
    for (;;) {
        std::uint64_t known = 0;
        {
            std::unique_lock<std::mutex> hold(b->lock);
            b->taken = at;
            b->room.notify_one();
            b->wake.wait(hold, [&] { return b->given != at || b->closing || b->cancelled; });
            if (b->cancelled || (b->closing && b->given == at)) break;
            known = b->given;
        }
        if (adding && at / settle_keys != known / settle_keys) {
            // The first time, the keys so far tell how large the index grows.
            if (at < settle_keys) page_pool_expect(keys_expected(*b));
            page_pool_write_settled(b->index);
            if (b->cached != nullptr) cache_file_flush_sync_soon(b->cached);
        }
        for (; at != known; ++at) {
            const Entry& e = b->ring[at % ring_entries];
            if (!adding) continue;
            index_key_add_ready(b->index, e.data_ref, e.key);
            if (engine_fatal != 0) {
                adding = false;
            } else if (!engine_ok) {
                end.refused = true;
                adding = false;
            } else {
                ++end.added;
                end.last_added = e.data_ref;
            }
        }
    }
    if (!b->cancelled) {
        page_stack_flush(b->index);
        // The index's part of the cache is written out here, beside the other
        // builders doing the same, not later one after the other on the main
        // thread; a failed write stays the file's, as any write-back's.
        if (b->cached != nullptr) cache_file_flush(b->cached);
    }
    end.fatal = engine_fatal;
    if (engine_fatal != 0) end.place = engine_fatal_place();
}

// A failed allocation ends the helper here, whatever it was doing; the main
// thread makes the memory stop at its next look at the builder, when the
// failure passed on to the helper module is handed over by the join.
void helper_main(void* context) {
    auto* b = static_cast<KeyBuilder*>(context);
    try {
        helper_build(b);
    } catch (const std::bad_alloc&) {
        const std::lock_guard<std::mutex> hold(b->lock);
        b->out_of_memory = true;
        b->room.notify_one();
        throw;
    }
}

// A stop asked for by the helper module (the exit policy) is a cancel: the
// helper sleeps between batches, and must see it.
void helper_wake(void* context) {
    auto* b = static_cast<KeyBuilder*>(context);
    const std::lock_guard<std::mutex> hold(b->lock);
    b->cancelled = true;
    b->wake.notify_one();
}

// False when the helper has run out of memory.
bool publish(KeyBuilder& b) {
    const std::lock_guard<std::mutex> hold(b.lock);
    b.given = b.written;
    b.wake.notify_one();
    return !b.out_of_memory;
}

// Ends the helper (told to close or to stop) and frees the builder. Unless
// cancelled, a helper that ran out of memory makes the memory stop: its join
// hands the failure to the new handler (the program's makes the stop there),
// and without one the stop is made here. The builder leaves the running ones
// first, so that the stop's cleanup does not end it a second time.
KeyBuilderEnd builder_end(KeyBuilder* b, bool cancel) {
    for (KeyBuilder*& r : running)
        if (r == b) r = nullptr;
    bool whole = true;
    if (cancel) helper_cancel(b->helper);
    else whole = helper_join(b->helper);
    // The file's blocks are written out as it goes back; a failure stays the
    // file's, met by the main thread's next call on it.
    if (b->cached != nullptr) cache_file_set_back(b->cached);
    if (!whole) memory_stop();
    const KeyBuilderEnd end = b->end;
    delete b;
    return end;
}

// The helper ran out of memory and has ended.
[[noreturn]] void builder_out_of_memory(KeyBuilder* b) {
    builder_end(b, false);
    memory_stop();
}

}  // namespace

KeyBuilder* key_builder_start(IndexFile* index, std::int32_t records) {
    KeyBuilder** place = nullptr;
    for (KeyBuilder*& r : running)
        if (r == nullptr) place = &r;
    if (place == nullptr) return nullptr;
    engine_fatal_hook = key_builders_cancel;
    auto* b = new KeyBuilder;
    // A file the cache holds is the helper's alone from here, in a part of
    // its own; one used without the cache shares nothing with the main
    // thread's files.
    CacheFile* cached = dos_file_cache(index->file.handle);
    if (cached != nullptr && !cache_file_set_apart(cached, part_bytes)) {
        delete b;
        return nullptr;
    }
    b->index = index;
    b->key_length = index->key_length;
    b->cached = cached;
    b->records = records;
    b->helper = helper_start(helper_main, b, helper_wake);
    if (b->helper == nullptr) {
        delete b;
        if (cached != nullptr) cache_file_set_back(cached);
        return nullptr;
    }
    *place = b;
    return b;
}

void key_builder_give(KeyBuilder* b, std::int32_t data_ref, const char* key) {
    if (b->written % batch == 0 && b->written + batch > ring_entries) {
        // The next batch's entries are written again: the helper must be
        // done with them.
        std::unique_lock<std::mutex> hold(b->lock);
        b->room.wait(hold, [&] { return b->out_of_memory || b->written + batch - b->taken <= ring_entries; });
        if (b->out_of_memory) {
            hold.unlock();
            builder_out_of_memory(b);
        }
    }
    Entry& e = b->ring[b->written % ring_entries];
    e.data_ref = data_ref;
    // Cut to the key length as index_key_add cuts it (index_key_cut).
    index_search_key_make(e.key, key, strnlen(key, b->key_length));
    ++b->written;
    if (b->written % batch == 0 && !publish(*b)) builder_out_of_memory(b);
}

void key_builder_close(KeyBuilder* b) {
    const std::lock_guard<std::mutex> hold(b->lock);
    b->given = b->written;
    b->closing = true;
    b->wake.notify_one();
}

KeyBuilderEnd key_builder_finish(KeyBuilder* b) {
    key_builder_close(b);
    return builder_end(b, false);
}

void key_builder_cancel(KeyBuilder* b) {
    if (b == nullptr) return;
    // The keys are dropped: a helper that ran out of memory has lost nothing
    // more (and the stop may be what cancels it). The cancel itself is the
    // stop the helper module asks for (helper_wake).
    builder_end(b, true);
}

void key_builders_cancel() {
    for (KeyBuilder* b : running) key_builder_cancel(b);
}
