#include "engine/page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
#include "support/host_mapping.h"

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

std::vector<std::uint8_t> packed(const IndexPage& page, std::uint8_t k = key_length) {
    std::vector<std::uint8_t> disk(index_page_size(k));
    page_pack(page, k, disk);
    return disk;
}

// The pool's copy of a page, unpacked and packed again; empty when not held.
std::vector<std::uint8_t> held(const IndexFile* index, std::int32_t page) {
    IndexPage image{};
    if (!page_pool_read(index, page, image)) return {};
    return packed(image, index->key_length);
}

// A full page, each key as long as K = 41 allows: in the disk form it takes
// a copy as large as any.
IndexPage page_full(std::int32_t mark) {
    IndexPage page{};
    page.count = page_items;
    for (int i = 0; i < page_items; ++i) {
        page.items[i].data_ref = mark;
        std::snprintf(page.items[i].key.data(), 42, "%041d", mark * 100 + i);
    }
    return page;
}

// Runs `work` on a thread of its own whose pool is made for the pages of
// `own`, as a key builder's is (engine_thread.h's pool_own_index), and
// returns what it found wrong: `check(ok, what)` notes `what` unless ok.
using Check = std::function<void(bool, const std::string&)>;
std::vector<std::string> on_own_pool(IndexFile* own, const std::function<void(EngineThread&, const Check&)>& work) {
    std::vector<std::string> failures;
    std::thread helper([&] {
        EngineThread engine;
        const EngineThreadScope scope(engine, EngineRole::helper);
        engine.pool_page_bytes = static_cast<std::uint32_t>(index_page_size(own->key_length));
        engine.pool_own_index = own;
        page_stack_init();
        work(engine, [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
        });
    });
    helper.join();
    return failures;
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
        const std::vector<std::uint8_t> empty(index_page_size(index->key_length));
        for (int i = 0; i < count; ++i) {
            std::int32_t page = 0;
            data_record_allocate(&index->file, page);
            data_record_store(&index->file, page, empty.data());
        }
        ASSERT_EQ(engine_fatal, 0);
    }
    // Page `page` of the index as it is in its file now.
    std::vector<std::uint8_t> on_disk(IndexFile* index, std::int32_t page) {
        std::vector<std::uint8_t> disk(index_page_size(index->key_length));
        data_record_fetch(&index->file, page, disk.data());
        return disk;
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
    EXPECT_TRUE(held(&a, 14).empty());
    EXPECT_EQ(page_pool_held(&a), 2);
}

// A page read from the file is kept as read: written back, the file has
// every byte again, also after the keys' ends, in unused items and a count
// no page can hold.
TEST_F(PagePoolTest, APageReadFromTheFileIsWrittenBackByteForByte) {
    pages_make(&a, 2);
    std::vector<std::uint8_t> disk = packed(page_marked(5));
    for (std::size_t at = 0; at < disk.size(); ++at)
        if (disk[at] == 0) disk[at] = static_cast<std::uint8_t>(at % 251 + 1);
    for (const std::uint8_t count : {std::uint8_t{1}, std::uint8_t{200}}) {
        disk[0] = count;
        page_pool_put_disk(&a, 1, disk.data(), true);
        page_pool_write_back(&a);
        EXPECT_EQ(on_disk(&a, 1), disk) << int{count};
    }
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

// Pages of K = 41 read from the file take copies as large as any: the pool
// holds page_pool_size of them. A full pool makes room at the tail of its
// ring, where the oldest copies are: those not used since the tail last
// passed go, a changed one written as it goes, while one used lately is
// kept, moved to the head. Dead copies (forgotten ones) take no room.
TEST_F(PagePoolTest, AFullPoolLetsItsOldestCopiesGoAndKeepsThoseUsedLately) {
    // From an empty ring: the lines dead copies of earlier work take would
    // leave room for fewer copies.
    page_pool_end();
    page_pool_init();
    IndexFile c{};
    index_file_create(&c, "C.K1", 41, 0);
    const std::int32_t pages = 3 * page_pool_size;
    pages_make(&c, pages);
    std::vector<std::uint8_t> disk = packed(page_full(0), 41);
    auto put = [&](std::int32_t page) {
        bytes_put_i32(&disk[5], page);
        page_pool_put_disk(&c, page, disk.data(), page % 2 == 1);
    };
    for (std::int32_t page = 1; page <= page_pool_size; ++page) put(page);
    EXPECT_EQ(page_pool_held(&c), page_pool_size);
    EXPECT_EQ(page_pool_capacity(), page_pool_size);
    // Page 10 is read again and again; the others are not.
    std::int32_t gone = 0;
    for (std::int32_t page = page_pool_size + 1; page <= pages; ++page) {
        put(page);
        IndexPage image{};
        ASSERT_TRUE(page_pool_read(&c, 10, image)) << "page " << page;
        while (gone + 1 < page && (gone + 1 == 10 || !page_pool_holds(&c, gone + 1))) ++gone;
    }
    EXPECT_EQ(page_pool_held(&c), page_pool_size) << "every copy let go made room for one";
    EXPECT_GT(gone, page_pool_size) << "the first pages went, oldest first";
    for (std::int32_t page = 1; page < gone; page += 97) {
        if (page == 10) continue;
        SCOPED_TRACE(page);
        EXPECT_FALSE(page_pool_holds(&c, page));
        bytes_put_i32(&disk[5], page);
        if (page % 2 == 1) EXPECT_EQ(on_disk(&c, page), disk) << "a changed copy is written as it goes";
        else EXPECT_EQ(on_disk(&c, page), std::vector<std::uint8_t>(disk.size())) << "a clean one is not";
    }
    EXPECT_TRUE(page_pool_holds(&c, 10));
    EXPECT_TRUE(page_pool_holds(&c, pages));
    // Dead copies are passed over: a pool whose pages are all forgotten
    // holds as many again before it lets one go, in the memory it has.
    page_pool_forget_all(&c);
    for (std::int32_t page = 1; page <= page_pool_size; ++page) put(page);
    EXPECT_EQ(page_pool_held(&c), page_pool_size);
    EXPECT_EQ(page_pool_reached(), static_cast<std::size_t>(page_pool_size) * 29 * 64);
    page_pool_forget_all(&c);
    index_file_close(&c);
}

// A pool whose pages are let go reuses its memory: it grows only while the
// copies it holds fill most of what it has reached.
TEST_F(PagePoolTest, APoolWhosePagesAreLetGoGoesRoundInTheMemoryItHas) {
    for (std::int32_t page = 1; page <= 200; ++page) page_pool_put(&a, page, page_marked(page), false);
    const std::size_t reached = page_pool_reached();
    EXPECT_GT(reached, 0u);
    for (int round = 0; round < 20; ++round) {
        for (std::int32_t page = 1; page <= 200; ++page) page_pool_forget(&a, page);
        for (std::int32_t page = 1; page <= 200; ++page)
            page_pool_put(&a, page, page_marked(round * 1000 + page), false);
    }
    EXPECT_LE(page_pool_reached(), 2 * reached);
    EXPECT_EQ(page_pool_held(&a), 200);
    EXPECT_EQ(held(&a, 123), packed(page_marked(19123)));
}

// A ring that had reached only a few small copies when they were all let go
// (the pages of an index of short keys, closed) still grows for the larger
// copies of the next index: it holds as many as it has room for, not one at
// a time. Four copies of K = 8 pages take 44 lines, where one of a K = 41
// page (29 lines) is less than three quarters and two do not fit. Its own
// thread's pool, so that it starts empty.
TEST(PagePoolGrowth, ARingLeftSmallGrowsForLargerCopies) {
    int held = 0;
    std::thread helper([&] {
        EngineThread engine;
        const EngineThreadScope scope(engine, EngineRole::helper);
        page_stack_init();
        IndexFile small{};
        small.key_length = 8;
        IndexFile large{};
        large.key_length = 41;
        const std::vector<std::uint8_t> small_disk(index_page_size(small.key_length));
        for (std::int32_t page = 1; page <= 4; ++page) page_pool_put_disk(&small, page, small_disk.data(), false);
        page_pool_forget_all(&small);
        const std::vector<std::uint8_t> large_disk(index_page_size(large.key_length));
        for (std::int32_t page = 1; page <= 100; ++page) page_pool_put_disk(&large, page, large_disk.data(), false);
        held = page_pool_held(&large);
    });
    helper.join();
    EXPECT_EQ(held, 100);
}

// Once the pool has its size, a copy packed from an image has room for a
// key or a few more: a page put again that has outgrown it moves to the
// head, keeping its changed mark, and the copy left behind is dead.
TEST_F(PagePoolTest, APageThatOutgrowsItsCopyMovesAndStaysChanged) {
    IndexFile c{};
    index_file_create(&c, "C.K1", 41, 0);
    const std::vector<std::uint8_t> disk = packed(page_full(0), 41);
    for (std::int32_t page = 1; page <= page_pool_size; ++page) page_pool_put_disk(&c, page, disk.data(), false);
    ASSERT_EQ(page_pool_reached(), static_cast<std::size_t>(page_pool_size) * 29 * 64) << "the pool at its size";
    pages_make(&a, 2);
    page_pool_put(&a, 1, page_marked(1), true);
    IndexPage larger = page_marked(2);
    larger.count = page_items;
    page_pool_put(&a, 1, larger, false);
    EXPECT_TRUE(page_pool_changed(&a, 1));
    EXPECT_EQ(held(&a, 1), packed(larger));
    EXPECT_EQ(page_pool_held(&a), 1);
    page_pool_write_back(&a);
    EXPECT_EQ(on_disk(&a, 1), packed(larger));
    page_pool_forget_all(&c);
    index_file_close(&c);
}

TEST_F(PagePoolTest, AFailedWriteOfALeavingPageHoldsNothingNew) {
    // The file's handle is closed behind the engine's back, so the write of
    // the page pushed out fails: the page being put must not be held as if
    // all were well.
    // The pool is filled with changed copies until one goes.
    pages_make(&a, 16 * page_pool_size);
    std::int32_t put = 0;
    while (put < 16 * page_pool_size && page_pool_held(&a) == put) {
        for (int i = 0; i < 256; ++i) {
            ++put;
            page_pool_put(&a, put, page_marked(put), true);
        }
    }
    ASSERT_LT(page_pool_held(&a), put) << "the pool is full";
    const std::vector<std::uint8_t> disk = packed(page_full(0));
    EXPECT_EXIT(
        {
            engine_test::input_at_end();
            dos_file_close(a.file.handle);
            page_pool_put_disk(&b, 1, disk.data(), false);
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
    const std::vector<std::string> failures = on_own_pool(&a, [&](EngineThread& engine, const Check& check) {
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
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(cache_file_set_back(cached), 0);
    for (std::int32_t page = 1; page <= 400; ++page) {
        const std::int32_t mark = page == 10 ? 10010 : page >= 200 && page < 400 ? 1000 + page : page;
        EXPECT_EQ(on_disk(&a, page), packed(page_marked(mark))) << "page " << page;
    }
}

// A page of key length 8 with `count` keys of different lengths.
IndexPage page_keys(std::int32_t mark, int count) {
    IndexPage page{};
    page.count = static_cast<std::uint8_t>(count);
    for (int i = 0; i < count; ++i) {
        page.items[i].data_ref = mark * 100 + i;
        std::snprintf(page.items[i].key.data(), 9, "%.*d", 1 + (mark + i) % 8, mark + i);
    }
    return page;
}

// The own index's pages go into the short form once the pool has reached its
// size, and come back the same: found, and in the file once written. A
// page read from the file with anything after a key's end puts the pool
// back to the disk form for that index, so that it keeps every byte.
TEST_F(PagePoolTest, TheOwnIndexsPagesAreKeptShortOnceThePoolIsFullAndAlwaysComeBackTheSame) {
    const std::int32_t pages = 2 * page_pool_size;
    pages_make(&a, pages + 1);
    const std::vector<std::string> failures = on_own_pool(&a, [&](EngineThread& engine, const Check& check) {
        std::int32_t first_short = 0;
        for (std::int32_t page = 1; page <= pages; ++page) {
            page_pool_put(&a, page, page_keys(page, 1 + page % page_items), true);
            if (first_short == 0 && page_pool_short(&a, page)) first_short = page;
        }
        check(first_short > page_pool_size / 2, "the disk form while the pool has room");
        check(page_pool_reached() == static_cast<std::size_t>(page_pool_size) * 11 * 64, "the pool at its size");
        check(page_pool_held(&a) > page_pool_size, "more pages held than in the disk form");
        for (std::int32_t page = first_short; page <= pages; page += 31) {
            const std::string what = "page " + std::to_string(page);
            check(page_pool_short(&a, page) || !page_pool_holds(&a, page), what + " short");
            if (page_pool_holds(&a, page)) check(held(&a, page) == packed(page_keys(page, 1 + page % page_items)), what + " found");
        }
        // A page with a byte after a key's end, read from the file.
        std::vector<std::uint8_t> odd = packed(page_keys(7, 3));
        odd[5 + 17 + 8 + 3] = 'x';   // after the end of the second key, "8"
        page_pool_put_disk(&a, pages + 1, odd.data(), true);
        page_pool_put(&a, 1, page_keys(1, 5), true);
        check(!page_pool_short(&a, pages + 1) && !page_pool_short(&a, 1), "the disk form once a page does not suit");
        page_pool_write_back(&a);
        check(engine.fatal == 0, "no write failed");
        page_pool_forget_all(&a);
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    for (std::int32_t page = 1; page <= pages; ++page)
        ASSERT_EQ(on_disk(&a, page), packed(page_keys(page, page == 1 ? 5 : 1 + page % page_items))) << page;
    std::vector<std::uint8_t> odd = packed(page_keys(7, 3));
    odd[5 + 17 + 8 + 3] = 'x';
    EXPECT_EQ(on_disk(&a, pages + 1), odd);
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

// A key builder's pool keeps the first part of its ring in the host's usual
// pages, where the first writes cost least, unless it is told to expect keys
// that would take the ring past that part: then the ring is in large pages
// from where it has reached. Past the part, large pages either way.
TEST(PagePoolCapacity, TheRingIsInLargePagesFromWhereItIsOnlyWhenItIsExpectedToGrowLarge) {
    if (!host_mapping::has_large_pages()) GTEST_SKIP() << "the host has no large pages";
    constexpr std::size_t mib = std::size_t{1} << 20;
    constexpr std::uint8_t k = 20;
    struct Case {
        std::int64_t expected_keys;
        bool large_at_start;
    };
    // A million random keys take some 44 MiB of copies, two million twice
    // that; 0 is a builder that does not know.
    const Case cases[] = {{0, false}, {1'000'000, false}, {2'000'000, true}};
    for (const Case& c : cases) {
        bool at_start = false;
        bool past_part = false;
        std::thread helper([&] {
            EngineThread engine;
            const EngineThreadScope scope(engine, EngineRole::helper);
            IndexFile own{};
            own.key_length = k;
            engine.pool_page_bytes = static_cast<std::uint32_t>(index_page_size(k));
            engine.pool_capacity = static_cast<std::int32_t>(56 * mib / (index_page_size(k) + 64));
            engine.pool_own_index = &own;
            page_stack_init();
            page_pool_expect(c.expected_keys);
            at_start = host_mapping::asks_large_pages(engine.pool_ring + 4 * mib);
            past_part = host_mapping::asks_large_pages(engine.pool_ring + 52 * mib);
        });
        helper.join();
        EXPECT_EQ(at_start, c.large_at_start) << c.expected_keys << " keys expected";
        EXPECT_TRUE(past_part) << c.expected_keys << " keys expected";
    }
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
        for (const Page& p : pages)
            check(held(p.owner, p.page) == packed(page_marked(p.mark)),
                  "page " + std::to_string(p.page) + " of mark " + std::to_string(p.mark));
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
