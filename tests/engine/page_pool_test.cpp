#include "engine/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_error.h"
#include "engine/engine_thread.h"
#include "engine/index_file.h"
#include "engine/page_stack.h"
#include "platform/dos_file.h"
#include "platform/file_cache.h"
#include "support/engine_support.h"

namespace {

using engine_test::file_bytes;

constexpr std::uint8_t key_length = 8;
constexpr std::size_t page_bytes = index_page_size(key_length);

// A page whose first item carries `mark` as its data reference and key.
IndexPage page_marked(std::int32_t mark) {
    IndexPage page{};
    page.count = 1;
    page.items[0].data_ref = mark;
    std::snprintf(page.items[0].key.data(), page.items[0].key.size(), "K%06d", mark % 1000000);
    return page;
}

std::vector<std::uint8_t> packed(const IndexPage& page) {
    std::vector<std::uint8_t> disk(page_bytes);
    page_pack(page, key_length, disk);
    return disk;
}

// Two indexes created empty in a scratch folder, with room for `pages`
// pages each; the pool is the main thread's.
class PagePoolTest : public engine_test::EngineScratch {
protected:
    void SetUp() override {
        EngineScratch::SetUp();
        index_file_create(&a, "A.K1", key_length, 0);
        index_file_create(&b, "B.K1", key_length, 0);
        ASSERT_TRUE(engine_ok);
    }
    void TearDown() override {
        page_pool_forget_all(&a);
        page_pool_forget_all(&b);
        index_file_close(&a);
        index_file_close(&b);
        EngineScratch::TearDown();
    }
    // Pages 1 .. count of the index, empty, in its file.
    void pages_make(IndexFile* index, int count) {
        const std::vector<std::uint8_t> empty(page_bytes);
        for (int i = 0; i < count; ++i) {
            std::int32_t page = 0;
            data_record_allocate(&index->file, page);
            data_record_store(&index->file, page, empty.data());
        }
        ASSERT_EQ(engine_fatal, 0);
    }
    // Page `page` of the index as it is in its file now.
    std::vector<std::uint8_t> on_disk(IndexFile* index, std::int32_t page) {
        std::vector<std::uint8_t> disk(page_bytes);
        data_record_fetch(&index->file, page, disk.data());
        return disk;
    }
    std::vector<std::uint8_t> held(const IndexFile* index, std::int32_t page) {
        const std::uint8_t* bytes = page_pool_find(index, page);
        return bytes == nullptr ? std::vector<std::uint8_t>{}
                                : std::vector<std::uint8_t>(bytes, bytes + page_bytes);
    }
    IndexFile a{};
    IndexFile b{};
};

TEST_F(PagePoolTest, APutPageIsFoundInItsDiskForm) {
    const IndexPage page = page_marked(4711);
    page_pool_put(&a, 12, page, false);
    EXPECT_TRUE(page_pool_holds(&a, 12));
    EXPECT_FALSE(page_pool_changed(&a, 12));
    EXPECT_EQ(held(&a, 12), packed(page));
    // Bytes put in the disk form come back as they were.
    const std::vector<std::uint8_t> disk = packed(page_marked(99));
    page_pool_put_disk(&a, 13, disk.data(), true);
    EXPECT_EQ(held(&a, 13), disk);
    EXPECT_TRUE(page_pool_changed(&a, 13));
    EXPECT_EQ(page_pool_find(&a, 14), nullptr);
    EXPECT_EQ(page_pool_held(&a), 2);
}

TEST_F(PagePoolTest, PagesAreToldApartByOwnerAndNumber) {
    page_pool_put(&a, 1, page_marked(1), false);
    page_pool_put(&a, 2, page_marked(2), false);
    page_pool_put(&b, 1, page_marked(3), false);
    EXPECT_EQ(held(&a, 1), packed(page_marked(1)));
    EXPECT_EQ(held(&a, 2), packed(page_marked(2)));
    EXPECT_EQ(held(&b, 1), packed(page_marked(3)));
    EXPECT_FALSE(page_pool_holds(&b, 2));
    EXPECT_FALSE(page_pool_holds(nullptr, 1));
    EXPECT_EQ(page_pool_held(&a), 2);
    EXPECT_EQ(page_pool_held(&b), 1);
}

TEST_F(PagePoolTest, APageStaysChangedUntilItIsWrittenAndAPutAgainReplacesTheCopy) {
    pages_make(&a, 3);
    const std::vector<std::uint8_t> before = on_disk(&a, 2);
    page_pool_put(&a, 2, page_marked(20), true);
    // A clean put of the same page keeps the changed mark: the file is
    // still older than the copy.
    page_pool_put(&a, 2, page_marked(21), false);
    EXPECT_TRUE(page_pool_changed(&a, 2));
    EXPECT_EQ(held(&a, 2), packed(page_marked(21)));
    EXPECT_EQ(on_disk(&a, 2), before);
    page_pool_write_back(&a);
    EXPECT_FALSE(page_pool_changed(&a, 2));
    EXPECT_TRUE(page_pool_holds(&a, 2)) << "written back, the copy stays held";
    EXPECT_EQ(on_disk(&a, 2), packed(page_marked(21)));
}

TEST_F(PagePoolTest, WritingBackOneIndexLeavesTheOthersChanged) {
    pages_make(&a, 2);
    pages_make(&b, 2);
    page_pool_put(&a, 1, page_marked(1), true);
    page_pool_put(&b, 1, page_marked(2), true);
    page_pool_write_back(&a);
    EXPECT_FALSE(page_pool_changed(&a, 1));
    EXPECT_TRUE(page_pool_changed(&b, 1));
    EXPECT_NE(on_disk(&b, 1), packed(page_marked(2)));
}

TEST_F(PagePoolTest, ForgettingDropsOnePageOrEveryPageOfAnIndexUnwritten) {
    pages_make(&a, 5);
    const std::vector<std::uint8_t> before = on_disk(&a, 3);
    for (std::int32_t p = 1; p <= 5; ++p) page_pool_put(&a, p, page_marked(p), true);
    page_pool_put(&b, 3, page_marked(33), false);
    page_pool_forget(&a, 3);
    EXPECT_FALSE(page_pool_holds(&a, 3));
    EXPECT_TRUE(page_pool_holds(&a, 4));
    page_pool_forget(&a, 99);   // not held: nothing happens
    EXPECT_EQ(page_pool_held(&a), 4);
    page_pool_write_back(&a);
    EXPECT_EQ(on_disk(&a, 3), before) << "a forgotten change is never written";
    page_pool_forget_all(&a);
    EXPECT_EQ(page_pool_held(&a), 0);
    EXPECT_TRUE(page_pool_holds(&b, 3));
}

TEST_F(PagePoolTest, EntriesAreReusedInClockOrderSpareOnesFirstAndAChangedOneIsWritten) {
    // A full pool: a's pages 1 .. size, put in that order, all changed.
    pages_make(&a, page_pool_size + 3);
    for (std::int32_t p = 1; p <= page_pool_size; ++p) page_pool_put(&a, p, page_marked(p), true);
    EXPECT_EQ(page_pool_held(&a), page_pool_size);
    EXPECT_EQ(page_pool_capacity(), page_pool_size);
    // Every entry was used since the hand last passed: it goes round once,
    // clearing the marks, and reuses the first entry, page 1's, which is
    // written as it goes.
    page_pool_put(&b, 1, page_marked(-1), false);
    EXPECT_FALSE(page_pool_holds(&a, 1));
    EXPECT_EQ(on_disk(&a, 1), packed(page_marked(1)));
    // Page 2, found again, is passed over: page 3 is the next to go.
    ASSERT_NE(page_pool_find(&a, 2), nullptr);
    page_pool_put(&b, 2, page_marked(-2), false);
    EXPECT_TRUE(page_pool_holds(&a, 2));
    EXPECT_FALSE(page_pool_holds(&a, 3));
    EXPECT_EQ(on_disk(&a, 3), packed(page_marked(3)));
    EXPECT_NE(on_disk(&a, 4), packed(page_marked(4))) << "page 4 is still only held";
    // A forgotten entry is spare and is reused before any held one.
    page_pool_forget(&a, 100);
    page_pool_put(&b, 3, page_marked(-3), false);
    EXPECT_TRUE(page_pool_holds(&a, 4));
    EXPECT_EQ(page_pool_held(&a), page_pool_size - 3);
    EXPECT_EQ(page_pool_held(&b), 3);
    // A page put again is marked used too, and kept while the hand goes on.
    page_pool_put(&a, 4, page_marked(44), true);
    page_pool_put(&b, 4, page_marked(-4), false);
    EXPECT_TRUE(page_pool_holds(&a, 4));
    EXPECT_FALSE(page_pool_holds(&a, 5));
}

TEST_F(PagePoolTest, AFailedWriteOfALeavingPageHoldsNothingNew) {
    // The file's handle is closed behind the engine's back, so the write of
    // the page pushed out fails: the page being put must not be held as if
    // all were well.
    pages_make(&a, page_pool_size + 1);
    for (std::int32_t p = 1; p <= page_pool_size; ++p) page_pool_put(&a, p, page_marked(p), p == 1);
    EXPECT_EXIT(
        {
            engine_test::input_at_end();
            dos_file_close(a.file.handle);
            page_pool_put(&b, 1, page_marked(5), false);
            std::exit(page_pool_holds(&b, 1) ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread that asks for more entries, for pages of one key length only.
// A builder's pool writes the pages its keys have left behind before the
// end: from where it last stopped, every changed page up to where pages
// changed lately grow many. Those that did not change lately are let go,
// the others stay, clean; the rest, and a page changed again, are left to
// the write-back, which leaves the newest bytes.
TEST_F(PagePoolTest, SettledPagesAreWrittenInOrderUpToWherePagesChangeLately) {
    pages_make(&a, 400);
    CacheFile* const cached = dos_file_cache(a.file.handle);
    ASSERT_NE(cached, nullptr);
    ASSERT_TRUE(cache_file_set_apart(cached, std::size_t{1} << 20));
    std::vector<std::string> failures;
    std::thread helper([&] {
        EngineThread engine;
        const EngineThreadScope scope(engine, EngineRole::helper);
        engine.pool_page_bytes = static_cast<std::uint32_t>(page_bytes);
        engine.pool_own_index = &a;
        page_stack_init();
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
        };
        // Pages 1 .. 399 changed; then so many changes of page 400 that
        // they are old, and pages 200 .. 399 changed again, lately.
        for (std::int32_t page = 1; page < 400; ++page) page_pool_put(&a, page, page_marked(page), true);
        for (std::uint32_t i = 0; i < page_pool_settled_age; ++i) page_pool_put(&a, 400, page_marked(400), true);
        for (std::int32_t page = 200; page < 400; ++page) page_pool_put(&a, page, page_marked(1000 + page), true);
        page_pool_write_settled(&a);
        page_pool_write_settled(&b);   // not the pool's own index: nothing
        // Among 200 pages changed lately, the first few pass with the
        // pages before them: the 66th is one more than an eighth and 32.
        const std::int32_t stop = 265;
        const std::vector<std::uint8_t> empty(page_bytes);
        for (std::int32_t page = 1; page <= 400; ++page) {
            const bool written = page < stop;
            const std::int32_t mark = page >= 200 && page < 400 ? 1000 + page : page;
            const std::string what = "page " + std::to_string(page);
            const bool lately = page >= 200;
            check(page_pool_holds(&a, page) == (lately || !written), what + " held");
            check(page_pool_changed(&a, page) == !written, what + " changed mark");
            check(on_disk(&a, page) == (written ? packed(page_marked(mark)) : empty), what + " in the file");
        }
        // A page below the stop changed again stays to be written.
        page_pool_put(&a, 10, page_marked(10010), true);
        check(page_pool_changed(&a, 10), "a page changed after it was written");
        page_pool_write_back(&a);
        check(engine.fatal == 0, "no write failed");
        page_pool_forget_all(&a);
    });
    helper.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(cache_file_set_back(cached), 0);
    for (std::int32_t page = 1; page <= 400; ++page) {
        const std::int32_t mark = page == 10 ? 10010 : page >= 200 && page < 400 ? 1000 + page : page;
        EXPECT_EQ(on_disk(&a, page), packed(page_marked(mark))) << "page " << page;
    }
}

TEST(PagePoolCapacity, AThreadMayAskForMoreEntriesForPagesOfOneSize) {
    struct Seen {
        int capacity = 0;
        bool fits_own = false;
        bool fits_longer = false;
        bool fits_shorter = false;
    } seen;
    std::thread helper([&] {
        EngineThread engine;
        const EngineThreadScope scope(engine, EngineRole::helper);
        engine.pool_capacity = 3 * page_pool_size;
        engine.pool_page_bytes = static_cast<std::uint32_t>(index_page_size(20));
        page_stack_init();
        IndexFile own{};
        own.key_length = 20;
        IndexFile longer{};
        longer.key_length = 21;
        IndexFile shorter{};
        shorter.key_length = 1;
        seen = Seen{page_pool_capacity(), page_pool_fits(&own), page_pool_fits(&longer), page_pool_fits(&shorter)};
    });
    helper.join();
    EXPECT_EQ(seen.capacity, 3 * page_pool_size);
    EXPECT_TRUE(seen.fits_own);
    EXPECT_FALSE(seen.fits_longer) << "K = 21 pages are 36 bytes longer";
    EXPECT_TRUE(seen.fits_shorter);
    // The main thread's pool is the usual one, for pages of every size.
    page_stack_init();
    IndexFile longest{};
    longest.key_length = 41;
    EXPECT_EQ(page_pool_capacity(), page_pool_size);
    EXPECT_TRUE(page_pool_fits(&longest));
}

// A thread made for one index finds that index's pages by their numbers;
// any other owner's pages, and numbers past the table, go through the
// buckets. Whichever way, a page is held, found, put again and forgotten
// alike, and never taken for another.
TEST(PagePoolOwnIndex, PagesOfTheOwnIndexAndOfOthersAreKeptApartAndAlike) {
    std::vector<std::string> failures;
    std::thread helper([&] {
        EngineThread engine;
        const EngineThreadScope scope(engine, EngineRole::helper);
        IndexFile own{};
        own.key_length = key_length;
        IndexFile other{};
        other.key_length = key_length;
        engine.pool_own_index = &own;
        page_stack_init();
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
        };
        check(engine.pool_table != nullptr, "a table is made for the own index");
        const std::int32_t past = std::numeric_limits<std::int32_t>::max();
        struct Page {
            IndexFile* owner;
            std::int32_t page;
            std::int32_t mark;
        };
        const Page pages[] = {{&own, 1, 11}, {&own, 2, 12}, {&other, 1, 21}, {&other, 2, 22}, {&own, past, 31},
                              {&own, 0, 41}};
        for (const Page& p : pages) page_pool_put(p.owner, p.page, page_marked(p.mark), false);
        for (const Page& p : pages) {
            const std::uint8_t* bytes = page_pool_find(p.owner, p.page);
            check(bytes != nullptr && std::vector<std::uint8_t>(bytes, bytes + page_bytes) == packed(page_marked(p.mark)),
                  "page " + std::to_string(p.page) + " of mark " + std::to_string(p.mark));
        }
        check(page_pool_held(&own) == 4 && page_pool_held(&other) == 2, "held counts");
        page_pool_put(&own, 2, page_marked(13), true);
        check(page_pool_changed(&own, 2) && !page_pool_changed(&other, 2), "the changed mark is the page's own");
        page_pool_forget(&own, 1);
        page_pool_forget(&own, past);
        check(!page_pool_holds(&own, 1) && page_pool_holds(&other, 1), "forgetting one page of the own index");
        check(!page_pool_holds(&own, past) && page_pool_holds(&own, 2), "forgetting a page past the table");
        page_pool_forget_all(&own);
        check(page_pool_held(&own) == 0 && page_pool_held(&other) == 2, "forgetting every page of the own index");
        page_pool_forget_all(&other);
    });
    helper.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
