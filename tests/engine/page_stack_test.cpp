#include "engine/page_stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "engine/page_pool.h"
#include "support/engine_support.h"

namespace {

using engine_test::file_bytes;

// A page with `count` items of varied keys, all fields filled.
IndexPage page_sample(std::uint8_t key_length, int count, unsigned seed) {
    std::mt19937 rng(seed);
    IndexPage page{};
    page.count = static_cast<std::uint8_t>(count);
    page.leftmost_child = static_cast<std::int32_t>(rng());
    for (int i = 0; i < count; ++i) {
        PageItem& item = page.items[i];
        item.data_ref = static_cast<std::int32_t>(rng());
        item.right_child = static_cast<std::int32_t>(rng());
        const int length = key_length == 0 ? 0 : static_cast<int>(rng() % key_length) + 1;
        for (int j = 0; j < length; ++j) item.key[j] = static_cast<char>(1 + rng() % 255);
        item.key[length] = '\0';
    }
    return page;
}

TEST(PagePacking, DiskLayoutAndRoundTripForEveryKeyLength) {
    for (int k = 0; k <= 41; ++k) {
        SCOPED_TRACE(k);
        const auto key_length = static_cast<std::uint8_t>(k);
        const std::size_t size = index_page_size(key_length);
        EXPECT_EQ(size, 36u * (k + 9u) + 5u);
        const IndexPage page = page_sample(key_length, 36, static_cast<unsigned>(k));
        std::vector<std::uint8_t> disk(size, 0xCC);
        page_pack(page, key_length, disk);
        EXPECT_EQ(disk[0], 36);
        EXPECT_EQ(engine_test::le32(disk, 1), page.leftmost_child);
        for (int i = 0; i < 36; ++i) {
            const std::size_t at = 5 + static_cast<std::size_t>(i) * (k + 9u);
            ASSERT_EQ(engine_test::le32(disk, at), page.items[i].data_ref) << i;
            ASSERT_EQ(engine_test::le32(disk, at + 4), page.items[i].right_child) << i;
            // The whole key field as held, its zeros after the NUL included.
            ASSERT_EQ(std::memcmp(&disk[at + 8], page.items[i].key.data(), k + 1u), 0) << i;
        }
        IndexPage back{};
        for (PageItem& item : back.items) item.key.fill('#');
        page_unpack(disk, key_length, back);
        ASSERT_EQ(back.count, page.count);
        EXPECT_EQ(back.leftmost_child, page.leftmost_child);
        for (int i = 0; i < 36; ++i) {
            EXPECT_EQ(back.items[i].data_ref, page.items[i].data_ref);
            EXPECT_EQ(back.items[i].right_child, page.items[i].right_child);
            EXPECT_EQ(std::memcmp(back.items[i].key.data(), page.items[i].key.data(), k + 1u), 0) << i;
        }
    }
}

TEST(PagePacking, UnusedItemsAreZerosAndOnlyUsedItemsAreRead) {
    const std::uint8_t k = 20;
    const std::size_t item_size = k + 9u;
    for (const int count : {0, 1, 17, 35}) {
        SCOPED_TRACE(count);
        const IndexPage page = page_sample(k, count, 99);
        std::vector<std::uint8_t> disk(index_page_size(k), 0xCC);
        page_pack(page, k, disk);
        for (std::size_t at = 5 + count * item_size; at < disk.size(); ++at) ASSERT_EQ(disk[at], 0) << at;
        // Items past the count keep what the slot held before.
        IndexPage back{};
        back.items[count].data_ref = 12345;
        back.items[count].key.fill('#');
        page_unpack(disk, k, back);
        EXPECT_EQ(back.count, count);
        EXPECT_EQ(back.items[count].data_ref, 12345);
        EXPECT_EQ(back.items[count].key[0], '#');
    }
}

// The short form keeps what the disk form of a page the engine made holds:
// packed, unpacked and packed again in the disk form, every byte is the
// same. Keys of every length from empty to K, so that their ends fall on
// every byte of a word; leaves (no children) and pages with children.
TEST(PagePacking, TheShortFormGivesBackEveryByteOfTheDiskForm) {
    for (int k = 0; k <= 41; ++k) {
        const auto key_length = static_cast<std::uint8_t>(k);
        for (const int count : {0, 1, 17, 36}) {
            for (const bool leaf : {true, false}) {
                SCOPED_TRACE(::testing::Message() << "K " << k << ", " << count << " items, leaf " << leaf);
                IndexPage page = page_sample(key_length, count, static_cast<unsigned>(k * 100 + count));
                std::size_t key_bytes = 0;
                for (int i = 0; i < count; ++i) {
                    PageItem& item = page.items[i];
                    const int length = (i * 7 + k) % (k + 1);
                    item.key.fill('\0');
                    for (int j = 0; j < length; ++j) item.key[j] = static_cast<char>('A' + (i + j) % 26);
                    key_bytes += static_cast<std::size_t>(length);
                    if (leaf) item.right_child = 0;
                }
                if (leaf) page.leftmost_child = 0;
                std::vector<std::uint8_t> form(short_size_max + key_field_size + 64, 0xCC);
                const std::size_t size = page_pack_short(page, key_length, form.data());
                EXPECT_EQ(size, 6 + count * ((leaf ? 4u : 8u) + 1u) + key_bytes);
                IndexPage back{};
                for (PageItem& item : back.items) {
                    item.key.fill('#');
                    item.right_child = 77;
                }
                page_unpack_short(form.data(), key_length, back);
                ASSERT_EQ(back.count, count);
                EXPECT_EQ(back.leftmost_child, page.leftmost_child);
                for (int i = 0; i < count; ++i) {
                    EXPECT_EQ(back.items[i].data_ref, page.items[i].data_ref) << i;
                    EXPECT_EQ(back.items[i].right_child, page.items[i].right_child) << i;
                    EXPECT_EQ(std::memcmp(back.items[i].key.data(), page.items[i].key.data(), k + 1u), 0) << i;
                }
                std::vector<std::uint8_t> want(index_page_size(key_length));
                std::vector<std::uint8_t> got(index_page_size(key_length));
                page_pack(page, key_length, want);
                page_pack(back, key_length, got);
                EXPECT_EQ(got, want);
                // The disk form of the items in use is page_pack's start.
                std::vector<std::uint8_t> in_use(index_page_size(key_length), 0xCC);
                ASSERT_EQ(page_pack_in_use(page, key_length, in_use.data()), page_disk_in_use(page, key_length));
                EXPECT_TRUE(std::equal(want.begin(), want.begin() + page_disk_in_use(page, key_length), in_use.begin()));
            }
        }
    }
}

// A page with no leftmost child whose items have right children all the
// same keeps them.
TEST(PagePacking, TheShortFormKeepsTheRightChildrenOfAPageWithoutALeftmostOne) {
    IndexPage page = page_sample(20, 5, 7);
    page.leftmost_child = 0;
    page.items[3].right_child = 4711;
    std::vector<std::uint8_t> form(short_size_max + key_field_size + 64);
    page_pack_short(page, 20, form.data());
    IndexPage back{};
    page_unpack_short(form.data(), 20, back);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back.items[i].right_child, page.items[i].right_child) << i;
}

TEST(PagePacking, DamagedPagesStayInsideTheirItems) {
    const std::uint8_t k = 10;
    std::vector<std::uint8_t> disk(index_page_size(k), 'A');   // no NUL anywhere
    disk[0] = 200;
    IndexPage page{};
    page_unpack(disk, k, page);
    EXPECT_EQ(page.count, 36);
    EXPECT_EQ(std::strlen(page.items[35].key.data()), 10u);
}

class PageStackTest : public engine_test::EngineScratch {
protected:
    // An index with at least `pages` pages on disk, closed.
    void index_make(const char* name, std::uint8_t key_length, int keys) {
        IndexFile index{};
        index_file_create(&index, name, key_length, 0);
        for (int i = 0; i < keys; ++i) {
            char key[42];
            std::snprintf(key, sizeof key, "%06d", i);
            index_key_add(&index, i + 1, key);
        }
        index_file_close(&index);
    }
    int slot_holding(const IndexFile* index, std::int32_t page) {
        for (int s = 1; s <= page_slot_count; ++s)
            if (page_stack_slot(s).owner == index && page_stack_slot(s).page_number == page) return s;
        return 0;
    }
};

TEST_F(PageStackTest, TheLeastRecentlyUsedSlotIsReused) {
    index_make("L.K1", 6, 200);
    IndexFile index{};
    index_file_open(&index, "L.K1", 6, 0);
    ASSERT_TRUE(engine_ok);
    ASSERT_GE(index.file.record_count, 6);
    for (std::int32_t p = 1; p <= 4; ++p) ASSERT_NE(page_stack_get(&index, p), nullptr);
    ASSERT_NE(page_stack_get(&index, 1), nullptr);   // A again
    const int slot_b = slot_holding(&index, 2);
    ASSERT_NE(slot_b, 0);
    EXPECT_EQ(page_stack_order()[0], slot_b);
    ASSERT_NE(page_stack_get(&index, 5), nullptr);   // E
    EXPECT_EQ(slot_holding(&index, 2), 0);
    EXPECT_EQ(slot_holding(&index, 5), slot_b);
    EXPECT_NE(slot_holding(&index, 1), 0);
    EXPECT_EQ(page_stack_order()[3], slot_b);
    index_file_close(&index);
    for (int s = 1; s <= page_slot_count; ++s) EXPECT_EQ(page_stack_slot(s).owner, nullptr);
}

// The whole usage order after each of many gets, hits and misses at every
// place of the order, against a list kept beside it: the slot a page is
// found in, or the least recently used one it goes to, moves to the end, and
// the others keep their order.
TEST_F(PageStackTest, EveryGetMovesItsSlotToTheEndAndKeepsTheOthersInOrder) {
    index_make("O.K1", 6, 300);
    IndexFile index{};
    index_file_open(&index, "O.K1", 6, 0);
    ASSERT_GE(index.file.record_count, 7);
    const auto start = page_stack_order();
    std::vector<int> expected(start.begin(), start.end());
    std::vector<int> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{1, 2, 3, 4})) << "each slot once, as every get before left it";
    std::mt19937 rng(11);
    for (int step = 0; step < 2000; ++step) {
        const auto page = static_cast<std::int32_t>(1 + rng() % 6);
        const int lru = expected.front();
        const int held = slot_holding(&index, page);
        ASSERT_NE(page_stack_get(&index, page), nullptr);
        const int slot = held != 0 ? held : lru;
        ASSERT_EQ(slot_holding(&index, page), slot) << step;
        expected.erase(std::find(expected.begin(), expected.end(), slot));
        expected.push_back(slot);
        const auto order = page_stack_order();
        ASSERT_EQ(std::vector<int>(order.begin(), order.end()), expected) << step;
    }
    index_file_close(&index);
}

TEST_F(PageStackTest, AChangedPageGoesBackToItsOwnFileWithItsOwnKeyLength) {
    index_make("X.K1", 10, 100);
    index_make("Y.K1", 30, 200);
    IndexFile x{};
    IndexFile y{};
    index_file_open(&x, "X.K1", 10, 0);
    index_file_open(&y, "Y.K1", 30, 0);
    const auto x_before = file_bytes(path("X.K1"));
    const auto y_before = file_bytes(path("Y.K1"));
    PageSlot* slot = page_stack_get(&x, 1);
    ASSERT_NE(slot, nullptr);
    std::strcpy(slot->page->items[0].key.data(), "CHANGED");
    slot->page->items[0].data_ref = 4242;
    page_stack_changed(slot);
    for (std::int32_t p = 1; p <= 4; ++p) ASSERT_NE(page_stack_get(&y, p), nullptr);
    // Out of its slot, the page waits in the pool, changed, until the pool
    // lets it go or its index is flushed.
    EXPECT_EQ(slot_holding(&x, 1), 0);
    EXPECT_TRUE(page_pool_changed(&x, 1));
    EXPECT_EQ(file_bytes(path("X.K1")), x_before);
    index_file_flush(&x);
    EXPECT_FALSE(page_pool_changed(&x, 1));
    const auto raw = engine_test::index_read(path("X.K1"), 10);
    EXPECT_EQ(raw.bytes.size() % 689, 0u);
    const engine_test::RawPage page = engine_test::page_read(raw, 1);
    EXPECT_EQ(page.items[0].key, "CHANGED");
    EXPECT_EQ(page.items[0].ref, 4242);
    EXPECT_EQ(file_bytes(path("Y.K1")), y_before);
    // The rewrite happened in place: bytes 1 * 689 + 5.. are item 1.
    EXPECT_EQ(raw.bytes[689 + 5 + 8], 'C');
    index_file_close(&y);
    index_file_close(&x);
}

TEST_F(PageStackTest, APageFetchedAgainGetsItsRecentImageBackUnlessAnotherTookItsPlace) {
    index_make("I.K1", 6, 12000);
    IndexFile index{};
    index_file_open(&index, "I.K1", 6, 0);
    ASSERT_GT(index.file.record_count, recent_image_count + 10);
    PageSlot* slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    const IndexPage* const image = slot->page;
    slot->page->items[0].data_ref += 7;
    const std::int32_t changed_ref = slot->page->items[0].data_ref;
    page_stack_changed(slot);
    for (std::int32_t p = 2; p <= 5; ++p) ASSERT_NE(page_stack_get(&index, p), nullptr);
    ASSERT_EQ(slot_holding(&index, 1), 0);
    // Page 1's image came back, with the change (also packed into the pool).
    slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->page, image);
    EXPECT_EQ(slot->page->items[0].data_ref, changed_ref);
    EXPECT_EQ(slot->changed, 0) << "a recent image is clean: the change is the pool's now";
    EXPECT_TRUE(page_pool_changed(&index, 1));
    // Page 1 + recent_image_count has the same place: once it left a slot
    // after page 1 did, page 1 is unpacked from the pool again, still with
    // the change, into another image.
    for (std::int32_t p = 6; p <= 9; ++p) ASSERT_NE(page_stack_get(&index, p), nullptr);
    ASSERT_NE(page_stack_get(&index, 1 + recent_image_count), nullptr);
    for (std::int32_t p = 10; p <= 13; ++p) ASSERT_NE(page_stack_get(&index, p), nullptr);
    slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->page->items[0].data_ref, changed_ref);
    index_file_close(&index);
    // Closed and opened again, nothing of it is left: the file is read.
    index_file_open(&index, "I.K1", 6, 0);
    slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->page->items[0].data_ref, changed_ref);
    index_file_close(&index);
}

TEST_F(PageStackTest, AChangedPageIsWrittenWhenThePoolLetsItGo) {
    // Twice as many pages as the pool holds pass through the slots after
    // page 1 was changed: the pool lets page 1 go and writes it then.
    // Pages of K = 41 read from the file each take as much of the pool as
    // the largest pages: it holds page_pool_size of them.
    const int pages = 2 * page_pool_size + 2 * page_slot_count + 10;
    index_make("P.K1", 41, pages * 18 + 100);
    IndexFile index{};
    index_file_open(&index, "P.K1", 41, 0);
    ASSERT_GT(index.file.record_count, pages);
    PageSlot* slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    const std::int32_t ref_before = slot->page->items[0].data_ref;
    slot->page->items[0].data_ref = ref_before + 1000000;
    page_stack_changed(slot);
    const auto at = static_cast<std::size_t>(index_page_size(41)) + 5;   // page 1, item 1
    // Every page read is held by the pool, and page 1 is put there again,
    // changed, when page 5 takes its slot: until the pool is full nothing
    // is let go; after that, as many more pages again push out every page
    // not used since, page 1 among them.
    const std::int32_t last_held = page_pool_size;
    for (std::int32_t p = 2; p <= last_held; ++p) ASSERT_NE(page_stack_get(&index, p), nullptr);
    EXPECT_TRUE(page_pool_changed(&index, 1));
    EXPECT_EQ(engine_test::le32(file_bytes(path("P.K1")), at), ref_before);
    for (std::int32_t p = last_held + 1; p <= pages; ++p)
        ASSERT_NE(page_stack_get(&index, p), nullptr);
    EXPECT_FALSE(page_pool_holds(&index, 1));
    EXPECT_EQ(engine_test::le32(file_bytes(path("P.K1")), at), ref_before + 1000000);
    // Fetched again, it is read from the file, with the change.
    slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->page->items[0].data_ref, ref_before + 1000000);
    EXPECT_EQ(slot->changed, 0);
    index_file_close(&index);
}

TEST_F(PageStackTest, AClosedIndexLeavesNoSlotAndIsReadAgainFromDisk) {
    index_make("R.K1", 41, 200);
    IndexFile index{};
    index_file_open(&index, "R.K1", 41, 0);
    // Pages 1 .. 6: the first two leave the slots for the pool.
    for (std::int32_t p = 1; p <= 6; ++p) ASSERT_NE(page_stack_get(&index, p), nullptr);
    EXPECT_TRUE(page_pool_holds(&index, 1));
    index_file_close(&index);
    EXPECT_EQ(slot_holding(&index, 1), 0);
    EXPECT_EQ(page_pool_held(&index), 0);
    // K = 41: the disk form is the held form, 1805 bytes a page.
    ASSERT_EQ(file_bytes(path("R.K1")).size() % 1805, 0u);
    {
        std::FILE* f = std::fopen(path("R.K1").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 1805 + 5 + 8, SEEK_SET);
        std::fputc('Z', f);
        std::fclose(f);
    }
    index_file_open(&index, "R.K1", 41, 0);
    const PageSlot* slot = page_stack_get(&index, 1);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->page->items[0].key[0], 'Z');
    index_file_close(&index);
}

TEST_F(PageStackTest, FreeingAPageWritesTheStatusAtOnce) {
    IndexFile index{};
    index_file_create(&index, "F.K1", 5, 0);
    char key[42];
    for (int i = 0; i < 37; ++i) {
        std::snprintf(key, sizeof key, "%03d", i);
        index_key_add(&index, i + 1, key);
    }
    index_file_flush(&index);
    std::int32_t ref = 0;
    std::strcpy(key, "000");
    index_key_delete(&index, ref, key);   // merge: two pages freed
    const auto raw = engine_test::index_read(path("F.K1"), 5);
    EXPECT_EQ(raw.free_count, 2);
    EXPECT_NE(raw.first_free, -1);
    EXPECT_EQ(raw.root, index.root);
    // The next new page comes off the free chain.
    std::int32_t page = 0;
    ASSERT_NE(page_stack_new(&index, page), nullptr);
    EXPECT_EQ(page, raw.first_free);
    index_file_close(&index);
}

TEST_F(PageStackTest, AFreshIndexInAUsedBlockDoesNotInheritItsPages) {
    IndexFile index{};
    index_file_create(&index, "OLD.K1", 5, 0);
    char key[42] = "AAA";
    index_key_add(&index, 1, key);   // a changed page in a slot
    index_file_create(&index, "NEW.K1", 5, 0);   // without a close: the old page is dropped
    index_file_close(&index);
    EXPECT_EQ(file_bytes(path("NEW.K1")).size(), index_page_size(5));
}

}  // namespace
