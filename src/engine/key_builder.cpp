#include "engine/key_builder.h"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "engine/index_key.h"
#include "engine/page_stack.h"
#include "platform/file_cache.h"
#include "startup/memory.h"

namespace {

// Keys travel in a ring of entries, made known to the helper a batch at a
// time: it sleeps between batches, and each batch costs one wake-up.
constexpr std::uint64_t ring_entries = 32768;
constexpr std::uint64_t batch = 4096;

struct Entry {
    std::int32_t data_ref;
    char key[44];   // longer than any key length (41), so a cut key is whole
};

}  // namespace

struct KeyBuilder {
    IndexFile* index = nullptr;
    std::unique_ptr<Entry[]> ring{new Entry[ring_entries]};
    std::thread thread;
    std::uint64_t written = 0;      // main thread: entries written
    std::mutex lock;                // guards the fields below
    std::condition_variable wake;   // the helper waits here for entries
    std::condition_variable room;   // the main thread waits here for room
    std::uint64_t given = 0;        // entries made known to the helper
    std::uint64_t taken = 0;        // entries the helper is done with
    bool closing = false;           // no more entries will come
    bool cancelled = false;         // stop at once
    bool out_of_memory = false;     // the helper's allocation failed: it has ended
    KeyBuilderEnd end{};            // the helper's account, read after it ended
};

namespace {

// The builders running, for the hooks that stop them all. Main thread only.
constexpr std::size_t builders_max = 4;
std::array<KeyBuilder*, builders_max> running{};

void helper_build(KeyBuilder* b) {
    engine_on_helper = true;
    engine_ok = true;
    engine_error = 0;
    engine_fatal = 0;
    page_stack_init();
    KeyBuilderEnd& end = b->end;
    bool adding = true;
    std::uint64_t at = 0;
    char key[sizeof(Entry::key)];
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
        for (; at != known; ++at) {
            const Entry& e = b->ring[at % ring_entries];
            if (!adding) continue;
            std::memcpy(key, e.key, sizeof key);
            index_key_add(b->index, e.data_ref, key);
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
    if (!b->cancelled) page_stack_flush(b->index);
    end.fatal = engine_fatal;
    if (engine_fatal != 0) end.place = engine_fatal_place();
    page_stack_end();
}

// A failed allocation ends the helper here, whatever it was doing; the main
// thread makes the memory stop at its next look at the builder.
void helper_main(KeyBuilder* b) {
    try {
        helper_build(b);
    } catch (const std::bad_alloc&) {
        page_stack_end();
        const std::lock_guard<std::mutex> hold(b->lock);
        b->out_of_memory = true;
        b->room.notify_one();
    }
}

// False when the helper has run out of memory.
bool publish(KeyBuilder& b) {
    const std::lock_guard<std::mutex> hold(b.lock);
    b.given = b.written;
    b.wake.notify_one();
    return !b.out_of_memory;
}

bool any_running() {
    for (const KeyBuilder* b : running)
        if (b != nullptr) return true;
    return false;
}

// Ends the helper (told to close or to stop) and frees the builder; sets
// out_of_memory when the helper ran out of memory.
KeyBuilderEnd helper_join(KeyBuilder* b, bool& out_of_memory) {
    b->thread.join();
    const KeyBuilderEnd end = b->end;
    out_of_memory = b->out_of_memory;
    for (KeyBuilder*& r : running)
        if (r == b) r = nullptr;
    delete b;
    if (!any_running()) cache_share(false);
    return end;
}

// A program that ends while a helper runs (std::exit from anywhere) stops it
// first, before the block cache writes its files out.
void at_exit_cancel() { key_builders_cancel(); }

}  // namespace

KeyBuilder* key_builder_start(IndexFile* index) {
    static const bool exit_hooked = std::atexit(at_exit_cancel) == 0;
    if (!exit_hooked) return nullptr;
    KeyBuilder** place = nullptr;
    for (KeyBuilder*& r : running)
        if (r == nullptr) place = &r;
    if (place == nullptr) return nullptr;
    engine_fatal_hook = key_builders_cancel;
    auto* b = new KeyBuilder;
    b->index = index;
    cache_share(true);
    try {
        b->thread = std::thread(helper_main, b);
    } catch (...) {
        delete b;
        if (!any_running()) cache_share(false);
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
            memory_stop();
        }
    }
    Entry& e = b->ring[b->written % ring_entries];
    e.data_ref = data_ref;
    const std::size_t length = strnlen(key, sizeof e.key - 1);
    std::memcpy(e.key, key, length);
    e.key[length] = '\0';
    ++b->written;
    if (b->written % batch == 0 && !publish(*b)) memory_stop();
}

KeyBuilderEnd key_builder_finish(KeyBuilder* b) {
    {
        const std::lock_guard<std::mutex> hold(b->lock);
        b->given = b->written;
        b->closing = true;
        b->wake.notify_one();
    }
    bool out_of_memory = false;
    const KeyBuilderEnd end = helper_join(b, out_of_memory);
    if (out_of_memory) memory_stop();
    return end;
}

void key_builder_cancel(KeyBuilder* b) {
    if (b == nullptr) return;
    {
        const std::lock_guard<std::mutex> hold(b->lock);
        b->cancelled = true;
        b->wake.notify_one();
    }
    // The keys are dropped: a helper that ran out of memory has lost nothing
    // more (and the stop may be what cancels it).
    bool out_of_memory = false;
    helper_join(b, out_of_memory);
}

void key_builders_cancel() {
    for (KeyBuilder* b : running) key_builder_cancel(b);
}
