#include "engine/key_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "engine/page_pool.h"
#include "platform/dos_file.h"
#include "platform/file_cache.h"
#include "startup/memory.h"
#include "support/engine_support.h"

namespace {

struct Key {
    std::int32_t ref;
    std::string text;
};

// Names drawn from a short list, as people's names repeat: long runs of equal
// keys, each run growing at its end, and enough keys for a tree of several
// levels and many batches of the builder's ring.
std::vector<Key> name_keys(int count, unsigned seed) {
    static const char* const names[] = {"Smith", "JOHNSON", "Williams", "brown", "Jones ", "Garcia",
                                        "Miller", "Davis", "Rodriguez-Martinez-Long", "", "Wilson", "Anderson"};
    std::mt19937 random(seed);
    std::vector<Key> keys;
    for (int i = 1; i <= count; ++i)
        keys.push_back(Key{i, names[random() % (sizeof names / sizeof names[0])]});
    return keys;
}

class KeyBuilderTest : public engine_test::EngineScratch {
protected:
    IndexFile direct{};
    IndexFile built{};
    IndexFile first{};
    IndexFile second{};

    void TearDown() override {
        key_builders_cancel();
        for (IndexFile* index : {&direct, &built, &first, &second})
            if (index->file.handle > 0) index_file_close(index);
        cache_cap_set(cache_limit_bytes);
        EngineScratch::TearDown();
    }

    // Builds FIRST.K2 and SECOND.K2 from the keys on two helpers while the
    // main thread builds DIRECT.K2 from them, key for key.
    // Creates FIRST.K2 and SECOND.K2 and starts a builder on each; with
    // `beside`, the main thread adds each key to it too as it hands it over.
    void builders_give(const std::vector<Key>& keys, KeyBuilder*& a, KeyBuilder*& b, IndexFile* beside) {
        index_file_create(&first, "FIRST.K2", 20, 1);
        index_file_create(&second, "SECOND.K2", 20, 1);
        a = key_builder_start(&first);
        b = key_builder_start(&second);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (const Key& k : keys) {
            key_builder_give(a, k.ref, k.text.c_str());
            key_builder_give(b, k.ref, k.text.c_str());
            if (beside != nullptr) add(*beside, k);
        }
    }

    void build_beside_the_main_thread(const std::vector<Key>& keys) {
        index_file_create(&direct, "DIRECT.K2", 20, 1);
        KeyBuilder* a = nullptr;
        KeyBuilder* b = nullptr;
        builders_give(keys, a, b, &direct);
        if (HasFatalFailure()) return;
        EXPECT_EQ(key_builder_finish(a).added, static_cast<std::int64_t>(keys.size()));
        EXPECT_EQ(key_builder_finish(b).added, static_cast<std::int64_t>(keys.size()));
        EXPECT_TRUE(cache_consistent());
    }

    void expect_built_as_direct() {
        for (IndexFile* index : {&direct, &first, &second}) index_file_close(index);
        ASSERT_EQ(engine_fatal, 0);
        const auto expected = engine_test::file_bytes(path("DIRECT.K2"));
        EXPECT_TRUE(engine_test::file_bytes(path("FIRST.K2")) == expected);
        EXPECT_TRUE(engine_test::file_bytes(path("SECOND.K2")) == expected);
    }

    static void add(IndexFile& index, const Key& k) {
        char buffer[64] = {};
        std::strncpy(buffer, k.text.c_str(), sizeof buffer - 1);
        index_key_add(&index, k.ref, buffer);
    }
};

TEST_F(KeyBuilderTest, TheBuiltIndexIsTheSameFileAsOneBuiltByTheMainThread) {
    const std::vector<Key> keys = name_keys(30000, 7);
    index_file_create(&direct, "DIRECT.K2", 20, 1);
    index_file_create(&built, "BUILT.K2", 20, 1);
    ASSERT_TRUE(engine_ok);
    for (const Key& k : keys) add(direct, k);

    KeyBuilder* builder = key_builder_start(&built);
    ASSERT_NE(builder, nullptr);
    for (const Key& k : keys) key_builder_give(builder, k.ref, k.text.c_str());
    const KeyBuilderEnd end = key_builder_finish(builder);
    EXPECT_EQ(end.added, static_cast<std::int64_t>(keys.size()));
    EXPECT_EQ(end.last_added, keys.back().ref);
    EXPECT_FALSE(end.refused);
    EXPECT_EQ(end.fatal, 0);

    index_file_close(&direct);
    index_file_close(&built);
    ASSERT_EQ(engine_fatal, 0);
    const auto a = engine_test::file_bytes(path("DIRECT.K2"));
    const auto b = engine_test::file_bytes(path("BUILT.K2"));
    ASSERT_GT(a.size(), 30000u);
    EXPECT_TRUE(a == b) << "sizes " << a.size() << " and " << b.size();
}

TEST_F(KeyBuilderTest, TwoBuildersAtOnceWhileTheMainThreadWritesMakeTheSameFiles) {
    // As in a run: each helper builds an index of its own, and the main
    // thread meanwhile builds a third through the same block cache.
    build_beside_the_main_thread(name_keys(20000, 11));
    expect_built_as_direct();
}

TEST_F(KeyBuilderTest, ClosedBuildersWriteTheirIndexesOutBeforeAnyIsFinished) {
    // Closed, each helper adds what it was given and writes its index to the
    // host by itself, beside the other, before the main thread waits for
    // either: the host files reach their whole size with no finish called.
    const std::vector<Key> keys = name_keys(20000, 13);
    index_file_create(&direct, "DIRECT.K2", 20, 1);
    for (const Key& k : keys) add(direct, k);
    index_file_close(&direct);
    ASSERT_EQ(engine_fatal, 0);
    const auto expected = engine_test::file_bytes(path("DIRECT.K2"));
    ASSERT_GT(expected.size(), 20000u);

    KeyBuilder* a = nullptr;
    KeyBuilder* b = nullptr;
    builders_give(keys, a, b, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    key_builder_close(a);
    key_builder_close(b);
    const auto host_size = [&](const char* name) { return std::filesystem::file_size(path(name)); };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((host_size("FIRST.K2") < expected.size() || host_size("SECOND.K2") < expected.size()) &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(host_size("FIRST.K2"), expected.size());
    EXPECT_EQ(host_size("SECOND.K2"), expected.size());

    EXPECT_EQ(key_builder_finish(a).added, static_cast<std::int64_t>(keys.size()));
    EXPECT_EQ(key_builder_finish(b).added, static_cast<std::int64_t>(keys.size()));
    index_file_close(&first);
    index_file_close(&second);
    ASSERT_EQ(engine_fatal, 0);
    EXPECT_TRUE(engine_test::file_bytes(path("FIRST.K2")) == expected);
    EXPECT_TRUE(engine_test::file_bytes(path("SECOND.K2")) == expected);
}

TEST_F(KeyBuilderTest, UnderASmallCapEachHelperWritesItsOwnIndexOutAndTheFilesAreTheSame) {
    // Indexes larger than a page pool holds and some six times the cap:
    // each helper's part of the block cache evicts and reads back its own
    // pages while the main thread does the same in the shared part, all at
    // once.
    cache_cap_set(256 * cache_block_size);
    build_beside_the_main_thread(name_keys(200000, 13));
    // Back in the shared part: its figures are the shared part's.
    const CacheStats shared = cache_stats();
    for (const IndexFile* index : {&first, &second}) {
        const CacheFile* cached = dos_file_cache(index->file.handle);
        ASSERT_NE(cached, nullptr);
        const CacheStats s = cache_file_stats(cached);
        EXPECT_EQ(s.blocks_used, shared.blocks_used);
        EXPECT_EQ(s.host_reads, shared.host_reads);
        EXPECT_EQ(s.host_writes, shared.host_writes);
    }
    expect_built_as_direct();
    EXPECT_GT(engine_test::file_bytes(path("DIRECT.K2")).size(), page_pool_size * index_page_size(20));
}

TEST_F(KeyBuilderTest, ItStopsAtTheFirstRefusedKeyAndTheMainThreadCanGoOnFromThere) {
    // A unique index: the second "Smith" is refused; what follows is left to
    // the main thread, which then sees the same refusal itself.
    const std::vector<Key> keys = {{1, "Adams"}, {2, "Smith"}, {3, "Brown"}, {4, "Smith"}, {5, "Young"}};
    index_file_create(&built, "BUILT.K1", 20, 0);
    KeyBuilder* builder = key_builder_start(&built);
    ASSERT_NE(builder, nullptr);
    for (const Key& k : keys) key_builder_give(builder, k.ref, k.text.c_str());
    const KeyBuilderEnd end = key_builder_finish(builder);
    EXPECT_EQ(end.added, 3);
    EXPECT_EQ(end.last_added, 3);
    EXPECT_TRUE(end.refused);
    EXPECT_EQ(end.fatal, 0);

    add(built, keys[3]);
    EXPECT_FALSE(engine_ok);
    add(built, keys[4]);
    EXPECT_TRUE(engine_ok);
    std::int32_t ref = 0;
    char key[64] = "Smith";
    index_key_find(&built, ref, key);
    EXPECT_TRUE(engine_ok);
    EXPECT_EQ(ref, 2);
    std::strcpy(key, "Young");
    index_key_find(&built, ref, key);
    EXPECT_TRUE(engine_ok);
    EXPECT_EQ(ref, 5);
}

TEST_F(KeyBuilderTest, AKeyLongerThanAnyKeyLengthIsCutAsTheMainThreadCutsIt) {
    const std::string long_key(60, 'x');
    index_file_create(&direct, "DIRECT.K1", 41, 1);
    index_file_create(&built, "BUILT.K1", 41, 1);
    add(direct, Key{9, long_key});
    KeyBuilder* builder = key_builder_start(&built);
    ASSERT_NE(builder, nullptr);
    key_builder_give(builder, 9, long_key.c_str());
    EXPECT_EQ(key_builder_finish(builder).added, 1);
    index_file_close(&direct);
    index_file_close(&built);
    EXPECT_TRUE(engine_test::file_bytes(path("DIRECT.K1")) == engine_test::file_bytes(path("BUILT.K1")));
}

TEST_F(KeyBuilderTest, CancellingEndsTheHelperAndTheCacheIsTheMainThreadsAlone) {
    const std::vector<Key> keys = name_keys(20000, 3);
    index_file_create(&built, "BUILT.K2", 20, 1);
    KeyBuilder* builder = key_builder_start(&built);
    ASSERT_NE(builder, nullptr);
    for (const Key& k : keys) key_builder_give(builder, k.ref, k.text.c_str());
    key_builder_cancel(builder);
    key_builder_cancel(nullptr);   // nothing: nothing happens
    EXPECT_TRUE(cache_consistent());
    // The index is only fit to be deleted now.
    index_file_erase(&built);
    EXPECT_EQ(engine_fatal, 0);
    EXPECT_EQ(std::fopen(path("BUILT.K2").c_str(), "rb"), nullptr);
    // A second builder starts afresh.
    index_file_create(&built, "AGAIN.K2", 20, 1);
    builder = key_builder_start(&built);
    ASSERT_NE(builder, nullptr);
    key_builder_give(builder, 1, "Smith");
    const KeyBuilderEnd end = key_builder_finish(builder);
    EXPECT_EQ(end.added, 1);
    EXPECT_EQ(end.last_added, 1);
}

TEST_F(KeyBuilderTest, NothingHandedOverIsNothingAdded) {
    index_file_create(&built, "BUILT.K2", 20, 1);
    KeyBuilder* builder = key_builder_start(&built);
    ASSERT_NE(builder, nullptr);
    const KeyBuilderEnd end = key_builder_finish(builder);
    EXPECT_EQ(end.added, 0);
    EXPECT_EQ(end.last_added, 0);
    EXPECT_FALSE(end.refused);
    EXPECT_EQ(built.root, 0);
}

TEST_F(KeyBuilderTest, AProgramEndingWhileAHelperBuildsEndsCleanlyWithItsFilesWritten) {
    // The exit comes with the helper many keys behind; it is stopped and
    // joined before the block cache writes out the file the main thread
    // wrote meanwhile, whose bytes are still all in the cache.
    const std::vector<Key> keys = name_keys(200000, 17);
    std::string bytes(30000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 300);
    index_file_create(&built, "BUILT.K2", 20, 1);
    ASSERT_TRUE(engine_ok);
    EXPECT_EXIT(
        {
            engine_test::input_at_end();
            const std::int16_t h = dos_file_create(path("PLAIN.DAT").c_str(), 0);
            if (h < 0 || dos_file_write(h, bytes.data(), static_cast<std::uint16_t>(bytes.size())) != 30000)
                std::_Exit(3);
            KeyBuilder* b = key_builder_start(&built);
            if (b == nullptr) std::_Exit(4);
            for (const Key& k : keys) key_builder_give(b, k.ref, k.text.c_str());
            if (std::filesystem::file_size(path("PLAIN.DAT")) != 0) std::_Exit(5);   // written out already
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto written = engine_test::file_bytes(path("PLAIN.DAT"));
    EXPECT_TRUE(std::string(written.begin(), written.end()) == bytes) << written.size() << " bytes";
}

// ---- A helper out of memory -------------------------------------------------

void cleanup_telling_its_thread() {
    std::fputs(memory_on_main_thread() ? "cleanup on the main thread\n" : "cleanup on a helper thread\n", stderr);
}

// Every allocation of the helper fails. The helper neither draws nor exits;
// the main thread, giving keys or finishing, makes the memory stop, whose
// cleanup runs on it before the box. With more keys than the ring holds the
// main thread would wait for room: a helper that has ended does not hold it.
class KeyBuilderOutOfMemory : public KeyBuilderTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeyBuilderOutOfMemory, TheMainThreadMakesTheMemoryStop) {
    if (!engine_test::allocation_failures_possible())
        GTEST_SKIP() << "the address sanitizer's allocator cannot be made to fail";
    const std::vector<Key> keys = name_keys(GetParam(), 5);
    index_file_create(&built, "BUILT.K2", 20, 1);
    ASSERT_TRUE(engine_ok);
    EXPECT_EXIT(
        {
            engine_test::input_at_end();
            memory_stop_arm();
            fatal_stop_cleanup_set(cleanup_telling_its_thread);
            engine_test::allocations_fail_off_this_thread(true);
            KeyBuilder* b = key_builder_start(&built);
            if (b == nullptr) std::_Exit(3);
            for (const Key& k : keys) {
                char buffer[64] = {};
                std::strncpy(buffer, k.text.c_str(), sizeof buffer - 1);
                key_builder_give(b, k.ref, buffer);
            }
            key_builder_finish(b);
            std::_Exit(4);   // the helper's failure was lost
        },
        ::testing::ExitedWithCode(0), "cleanup on the main thread\n.*NOT ENOUGH MEMORY Press Any Key to Continue");
}

INSTANTIATE_TEST_SUITE_P(KeysGiven, KeyBuilderOutOfMemory, ::testing::Values(0, 5000, 100000));

}  // namespace
