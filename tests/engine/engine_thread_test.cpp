#include "engine/engine_thread.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/page_pool.h"
#include "engine/page_stack.h"
#include "startup/memory.h"
#include "support/engine_support.h"

namespace {

class EngineThreadTest : public engine_test::EngineScratch {};

// An index whose control block is never opened: new pages are numbered at
// the end of its file without a read or a write, so several threads can take
// slots for it at once without sharing any file.
IndexFile unopened_index() {
    IndexFile index{};
    index.key_length = 20;
    index.file.status.first_free = -1;
    index.file.record_count = 1;
    return index;
}

// What one helper saw of its own state after both had set theirs.
struct Seen {
    bool ok = false;
    std::uint16_t error = 0;
    std::uint16_t fatal = 0;
    int own_slots = 0;         // slots whose owner is the helper's index
    int pool_held = 0;         // pages of its index in its pool
    bool here_is_own = false;  // engine_thread_here() is the object it began
};

// Two helpers set their result state and fill their page stacks at the same
// time; each must find only what it put there, and the main thread's state
// must be as it left it.
TEST_F(EngineThreadTest, TwoHelpersAtOnceSeeOnlyTheirOwnResultStateAndPageStack) {
    constexpr int helpers = 2;
    const int pages_made[helpers] = {6, 9};   // 2 and 5 of them leave the slots for the pool
    Seen seen[helpers];
    std::uintptr_t helper_index[helpers] = {};
    engine_ok = true;
    engine_error = 3;
    std::barrier both_set(helpers);
    std::vector<std::thread> threads;
    for (int h = 0; h < helpers; ++h) {
        threads.emplace_back([&, h] {
            EngineThread engine;
            const EngineThreadScope scope(engine, EngineRole::helper);
            page_stack_init();
            IndexFile index = unopened_index();
            helper_index[h] = reinterpret_cast<std::uintptr_t>(&index);
            engine_ok = h == 0;
            engine_error = static_cast<std::uint16_t>(10 + h);
            for (int p = 0; p < pages_made[h]; ++p) {
                std::int32_t page = 0;
                // Changed, so that a page pushed out of the slots is held
                // by the pool.
                page_stack_changed(page_stack_new(&index, page));
            }
            both_set.arrive_and_wait();
            Seen& s = seen[h];
            s.ok = engine_ok;
            s.error = engine_error;
            s.fatal = engine_fatal;
            for (int slot = 1; slot <= page_slot_count; ++slot)
                if (page_stack_slot(slot).owner == &index) ++s.own_slots;
            s.pool_held = page_pool_held(&index);
            s.here_is_own = &engine_thread_here() == &engine;
            both_set.arrive_and_wait();   // neither ends while the other still looks
        });
    }
    for (std::thread& t : threads) t.join();

    for (int h = 0; h < helpers; ++h) {
        SCOPED_TRACE(h);
        EXPECT_EQ(seen[h].ok, h == 0);
        EXPECT_EQ(seen[h].error, 10 + h);
        EXPECT_EQ(seen[h].fatal, 0);
        EXPECT_EQ(seen[h].own_slots, page_slot_count);
        EXPECT_EQ(seen[h].pool_held, pages_made[h] - page_slot_count);
        EXPECT_TRUE(seen[h].here_is_own);
    }
    EXPECT_TRUE(engine_ok);
    EXPECT_EQ(engine_error, 3);
    for (int slot = 1; slot <= page_slot_count; ++slot)
        for (const std::uintptr_t other : helper_index)
            EXPECT_NE(reinterpret_cast<std::uintptr_t>(page_stack_slot(slot).owner), other) << slot;
    engine_error = 0;
}

struct KeptCase {
    const char* what;
    std::uint16_t error;
    std::string file_name;   // "-" for none (nullptr)
    std::int32_t record;
    std::uint16_t fatal;     // kept
    std::string kept_name;
};

// A helper's fatal error is kept, with where it happened, for its owner to
// report: no report file, no screen, no end of the run, and the main thread
// knows nothing of it until it takes the error over.
TEST_F(EngineThreadTest, AHelpersFatalErrorIsKeptAndNotReported) {
    const std::string long_name(5000, 'N');
    const KeptCase cases[] = {
        {"short read", error_short_read, "C:\\DATA\\TVFIX.A-A", 12, error_short_read, "C:\\DATA\\TVFIX.A-A"},
        {"disk full is a short write", dos_disk_full, "ADDRES1.K2", 3, error_short_write, "ADDRES1.K2"},
        {"no file name", 5, "-", 0, 5, ""},
        {"a name longer than the place", error_short_write, long_name, 7, error_short_write,
         long_name.substr(0, sizeof(FatalPlace::file_name) - 1)},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint16_t fatal = 0;
        std::uint16_t fatal_after_second = 0;
        bool went_on = false;
        FatalPlace place{};
        std::thread helper([&] {
            EngineThread engine;
            const EngineThreadScope scope(engine, EngineRole::helper);
            engine_error = c.error;
            check_io(c.file_name == "-" ? nullptr : c.file_name.c_str(), c.record);
            handle_fatal();   // on the main thread this would end the program
            went_on = true;
            fatal = engine_fatal;
            place = engine_fatal_place();
            // The first error stays the one kept.
            engine_error = error_status_alter;
            check_io("OTHER.DAT", 99);
            fatal_after_second = engine_fatal;
            if (std::strcmp(engine_fatal_place().file_name, place.file_name) != 0) fatal_after_second = 0;
        });
        helper.join();
        EXPECT_TRUE(went_on);
        EXPECT_EQ(fatal, c.fatal);
        EXPECT_EQ(fatal_after_second, c.fatal);
        EXPECT_EQ(std::string(place.file_name), c.kept_name);
        EXPECT_EQ(place.record, c.record);
        EXPECT_FALSE(std::filesystem::exists(path("TVIOERR.OR")));
        EXPECT_EQ(engine_fatal, 0);
        EXPECT_EQ(engine_error, 0);
        EXPECT_STREQ(engine_fatal_place().file_name, "");
    }
}

// A helper's page stack and pool come from the host's memory, not from the
// program's heap (the main thread's alone), and go back when it ends, which
// also leaves the thread without an object.
TEST_F(EngineThreadTest, AHelpersPageStackIsTheHostsAndIsGivenBackAtItsEnd) {
    const std::size_t heap_before = memory_in_use();
    std::size_t heap_during = 0;
    bool made = false;
    const EngineThread* after_end = &engine_thread_here();
    EngineThread engine;
    std::thread helper([&] {
        {
            const EngineThreadScope scope(engine, EngineRole::helper);
            page_stack_init();
            heap_during = memory_in_use();
            made = engine.work_buffer != nullptr && engine.slots != nullptr && engine.pool_region != nullptr;
        }
        after_end = engine_thread_current;
    });
    helper.join();
    EXPECT_TRUE(made);
    EXPECT_EQ(heap_during, heap_before);
    EXPECT_EQ(after_end, nullptr);
    EXPECT_EQ(engine.state, EngineThreadState::ended);
    EXPECT_EQ(engine.work_buffer, nullptr);
    EXPECT_EQ(engine.slots, nullptr);
    EXPECT_EQ(engine.slot_images, nullptr);
    EXPECT_EQ(engine.pool_region, nullptr);
    EXPECT_EQ(engine.pool_ring, nullptr);
    EXPECT_EQ(engine.pool_buckets, nullptr);
    EXPECT_NE(&engine_thread_here(), &engine);
}

// An object begun again starts as new: nothing of its last use remains.
TEST_F(EngineThreadTest, BegunAgainAnObjectStartsClear) {
    EngineThread engine;
    std::uint16_t fatal_again = 1;
    bool ok_again = false;
    bool stack_again = true;
    for (int use = 0; use < 2; ++use) {
        std::thread helper([&, use] {
            const EngineThreadScope scope(engine, EngineRole::helper);
            if (use == 1) {
                fatal_again = engine_fatal;
                ok_again = engine_ok;
                stack_again = engine.stack_done;
                return;
            }
            page_stack_init();
            engine_ok = false;
            engine_error = error_short_read;
            check_io("A.K1", 4);
        });
        helper.join();
        if (use == 0) {
            EXPECT_EQ(engine.fatal, error_short_read);   // the owner reads it once the thread has ended
            EXPECT_EQ(engine.fatal_place.record, 4);
        }
    }
    EXPECT_EQ(fatal_again, 0);
    EXPECT_TRUE(ok_again);
    EXPECT_FALSE(stack_again);
}

}  // namespace
