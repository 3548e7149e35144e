// The engine allocates its buffers once: no record or key operation may take
// memory from the heap. Counted through the global allocation functions, which
// this file replaces for the engine's test program (not under the address
// sanitizer, which brings its own); they also fail on request as an
// exhausted heap would (engine_support.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "support/engine_support.h"

#if !defined(__SANITIZE_ADDRESS__)

namespace {
// Key builders allocate on their own threads (their page stacks, at start).
std::atomic<long> allocations{0};
}

namespace {
// The heap's answer: nullptr when it has nothing, or when made to fail here.
[[gnu::noinline]] void* heap_take(std::size_t size) {
    return engine_test::allocation_fails_here() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void heap_give_back(void* p) { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        if (void* p = heap_take(size)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { heap_give_back(p); }
void operator delete[](void* p) noexcept { heap_give_back(p); }
void operator delete(void* p, std::size_t) noexcept { heap_give_back(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap_give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap_give_back(p); }

namespace {

class EngineAllocationTest : public engine_test::EngineScratch {};

TEST_F(EngineAllocationTest, RecordAndKeyOperationsAllocateNothing) {
    DataFile data{};
    IndexFile index{};
    data_file_create(&data, "A.DAT", 64);
    index_file_create(&index, "A.K1", 20, 1);
    ASSERT_TRUE(engine_ok);
    std::vector<std::uint8_t> image(64, 0);
    char key[42];

    const long before = allocations.load();
    std::int32_t number = 0;
    std::int32_t ref = 0;
    int found = 0;
    for (int i = 0; i < 3000; ++i) {
        data_record_add(&data, number, image.data());
        data_record_read(&data, number, image.data());
        std::snprintf(key, sizeof key, "KEY%07d", (i * 7919) % 3000);
        index_key_add(&index, number, key);
    }
    for (int i = 0; i < 3000; i += 3) {
        std::snprintf(key, sizeof key, "KEY%07d", i);
        index_key_find(&index, ref, key);
        found += engine_ok ? 1 : 0;
        index_key_next(&index, ref, key);
        index_key_prev(&index, ref, key);
        index_key_search(&index, ref, key);
        index_key_delete(&index, ref, key);
        data_record_delete(&data, ref);
    }
    const long during = allocations.load() - before;

    EXPECT_EQ(during, 0);
    EXPECT_EQ(found, 1000);
    index_file_close(&index);
    data_file_close(&data);
}

}  // namespace

#endif
