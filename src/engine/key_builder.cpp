#include "engine/key_builder.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/index_key.h"
#include "engine/page_stack.h"
#include "platform/file_cache.h"

namespace {

// Keys travel in a ring of entries, made known to the helper a batch at a
// time: it sleeps between batches, and each batch costs one wake-up.
constexpr std::uint64_t ring_entries = 32768;
constexpr std::uint64_t batch = 4096;

struct Entry {
    std::int32_t data_ref;
    char key[44];   // longer than any key length (41), so a cut key is whole
};

struct Builder {
    IndexFile* index = nullptr;
    std::unique_ptr<Entry[]> ring;
    std::thread thread;
    std::uint64_t written = 0;      // main thread: entries written
    std::mutex lock;                // guards the fields below
    std::condition_variable wake;   // the helper waits here for entries
    std::condition_variable room;   // the main thread waits here for room
    std::uint64_t given = 0;        // entries made known to the helper
    std::uint64_t taken = 0;        // entries the helper is done with
    bool closing = false;           // no more entries will come
    bool cancelled = false;         // stop at once
    KeyBuilderEnd end{};            // the helper's account, read after it ended
};

Builder builder;

void helper_main(Builder* b) {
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

void publish(Builder& b) {
    const std::lock_guard<std::mutex> hold(b.lock);
    b.given = b.written;
    b.wake.notify_one();
}

void helper_join(Builder& b) {
    b.thread.join();
    key_builder_active = false;
    b.ring.reset();
    cache_share(false);
}

// A program that ends while the helper runs (std::exit from anywhere) stops
// it first, before the block cache writes its files out.
void at_exit_cancel() { key_builder_cancel(); }

}  // namespace

bool key_builder_active = false;

bool key_builder_start(IndexFile* index) {
    Builder& b = builder;
    if (key_builder_active) return false;
    static const bool exit_hooked = std::atexit(at_exit_cancel) == 0;
    if (!exit_hooked) return false;
    engine_fatal_hook = key_builder_cancel;
    b.index = index;
    b.ring.reset(new Entry[ring_entries]);
    b.written = 0;
    b.given = 0;
    b.taken = 0;
    b.closing = false;
    b.cancelled = false;
    b.end = KeyBuilderEnd{};
    cache_share(true);
    try {
        b.thread = std::thread(helper_main, &b);
    } catch (...) {
        cache_share(false);
        b.ring.reset();
        return false;
    }
    key_builder_active = true;
    return true;
}

void key_builder_give(std::int32_t data_ref, const char* key) {
    Builder& b = builder;
    if (!key_builder_active) return;
    if (b.written % batch == 0 && b.written + batch > ring_entries) {
        // The next batch's entries are written again: the helper must be
        // done with them.
        std::unique_lock<std::mutex> hold(b.lock);
        b.room.wait(hold, [&] { return b.written + batch - b.taken <= ring_entries; });
    }
    Entry& e = b.ring[b.written % ring_entries];
    e.data_ref = data_ref;
    const std::size_t length = strnlen(key, sizeof e.key - 1);
    std::memcpy(e.key, key, length);
    e.key[length] = '\0';
    ++b.written;
    if (b.written % batch == 0) publish(b);
}

KeyBuilderEnd key_builder_finish() {
    Builder& b = builder;
    if (!key_builder_active) return KeyBuilderEnd{};
    {
        const std::lock_guard<std::mutex> hold(b.lock);
        b.given = b.written;
        b.closing = true;
        b.wake.notify_one();
    }
    helper_join(b);
    return b.end;
}

void key_builder_cancel() {
    Builder& b = builder;
    if (!key_builder_active) return;
    {
        const std::lock_guard<std::mutex> hold(b.lock);
        b.cancelled = true;
        b.wake.notify_one();
    }
    helper_join(b);
}
