#include "engine/page_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/index_file.h"
#include "engine/page_stack.h"

namespace {

// The pool only compares owners by address: these control blocks are never
// opened. A test starts with its own image in hand, as a slot does; at the
// end it takes that image back out of the pool (it dies with the test) and
// forgets its owners' pages.
class PagePoolTest : public ::testing::Test {
protected:
    void SetUp() override { page_pool_init(); }
    void TearDown() override {
        for (int i = 0; hand != &own && i <= page_pool_size; ++i) give(&b, -1 - i);
        EXPECT_EQ(hand, &own);
        page_pool_forget_all(&a);
        page_pool_forget_all(&b);
    }
    // Gives page `page` of `owner` to the pool in the image in hand, as a
    // slot that is reused for a new page does; hand then holds the image
    // handed back.
    void give(IndexFile* owner, std::int32_t page) {
        const PoolTake take = page_pool_swap(hand, owner, page, false, nullptr, 0);
        hand = take.image;
        EXPECT_FALSE(take.found);
    }
    // Takes the page out and gives it back, as a slot that fetches it and is
    // later reused does.
    void use(IndexFile* owner, std::int32_t page) {
        const PoolTake take = page_pool_swap(hand, nullptr, 0, false, owner, page);
        hand = take.image;
        ASSERT_TRUE(take.found);
        give(owner, page);
    }
    IndexFile a{};
    IndexFile b{};
    IndexPage own{};
    IndexPage* hand = &own;
};

TEST_F(PagePoolTest, AHeldPageComesBackAsTheVerySameImage) {
    own.count = 7;
    own.items[6].data_ref = 4711;
    IndexPage* const given = hand;
    give(&a, 12);
    EXPECT_NE(hand, given);
    EXPECT_TRUE(page_pool_holds(&a, 12));
    const PoolTake back = page_pool_swap(hand, nullptr, 0, false, &a, 12);
    hand = back.image;
    ASSERT_TRUE(back.found);
    EXPECT_FALSE(back.changed);
    EXPECT_EQ(back.image, given);
    EXPECT_EQ(back.image->items[6].data_ref, 4711);
    // Taken out, the page is no longer held.
    EXPECT_FALSE(page_pool_holds(&a, 12));
    EXPECT_EQ(page_pool_held(&a), 0);
}

TEST_F(PagePoolTest, AMissHandsBackAnotherImageAndTakesTheLeavingPage) {
    give(&a, 1);
    IndexPage* const leaving = hand;
    const PoolTake got = page_pool_swap(leaving, &a, 2, true, &a, 3);
    hand = got.image;
    EXPECT_FALSE(got.found);
    EXPECT_NE(got.image, leaving);
    EXPECT_TRUE(page_pool_holds(&a, 1));
    EXPECT_TRUE(page_pool_holds(&a, 2));
    EXPECT_FALSE(page_pool_holds(&a, 3));
    // The changed mark stays with the page, and comes back out with it.
    EXPECT_FALSE(page_pool_changed(&a, 1));
    EXPECT_TRUE(page_pool_changed(&a, 2));
    const PoolTake back = page_pool_swap(hand, nullptr, 0, false, &a, 2);
    hand = back.image;
    EXPECT_TRUE(back.found);
    EXPECT_TRUE(back.changed);
    EXPECT_EQ(back.image, leaving);
}

TEST_F(PagePoolTest, PagesAreToldApartByOwnerAndNumber) {
    give(&a, 1);
    give(&a, 2);
    give(&b, 1);
    EXPECT_TRUE(page_pool_holds(&a, 1));
    EXPECT_TRUE(page_pool_holds(&a, 2));
    EXPECT_TRUE(page_pool_holds(&b, 1));
    EXPECT_FALSE(page_pool_holds(&b, 2));
    EXPECT_FALSE(page_pool_holds(&a, 3));
    EXPECT_FALSE(page_pool_holds(nullptr, 1));
    EXPECT_EQ(page_pool_held(&a), 2);
    EXPECT_EQ(page_pool_held(&b), 1);
}

TEST_F(PagePoolTest, ForgettingDropsOnePageOrEveryPageOfAnIndex) {
    for (std::int32_t p = 1; p <= 5; ++p) give(&a, p);
    give(&b, 3);
    page_pool_forget(&a, 3);
    EXPECT_FALSE(page_pool_holds(&a, 3));
    EXPECT_TRUE(page_pool_holds(&a, 4));
    page_pool_forget(&a, 99);   // not held: nothing happens
    EXPECT_EQ(page_pool_held(&a), 4);
    page_pool_forget_all(&a);
    EXPECT_EQ(page_pool_held(&a), 0);
    EXPECT_TRUE(page_pool_holds(&b, 3));
}

TEST_F(PagePoolTest, TheLeastRecentlyGivenImageIsReusedAndSpareOnesFirst) {
    // A full pool of a's pages 0 .. size-1, given in that order.
    for (std::int32_t p = 0; p < page_pool_size; ++p) give(&a, p);
    EXPECT_EQ(page_pool_held(&a), page_pool_size);
    // Page 0, used again, is the newest now: the next two gifts push out
    // pages 1 and 2.
    use(&a, 0);
    give(&b, 1);
    give(&b, 2);
    EXPECT_TRUE(page_pool_holds(&a, 0));
    EXPECT_FALSE(page_pool_holds(&a, 1));
    EXPECT_FALSE(page_pool_holds(&a, 2));
    EXPECT_TRUE(page_pool_holds(&a, 3));
    // A forgotten image is spare and is reused before any held one.
    page_pool_forget(&a, 100);
    give(&b, 3);
    EXPECT_TRUE(page_pool_holds(&a, 3));
    EXPECT_EQ(page_pool_held(&a), page_pool_size - 3);
    EXPECT_EQ(page_pool_held(&b), 3);
}

TEST_F(PagePoolTest, NoImageIsEverHandedOutTwice) {
    // Pages come and go in a muddle; afterwards the pool's images and the
    // one in hand must still be page_pool_size + 1 different ones.
    for (std::int32_t p = 0; p < 3 * page_pool_size; ++p) {
        const std::int32_t page = (p * 37) % 5000;
        if (page_pool_holds(&a, page)) use(&a, page);
        else give(&a, page);
        if (p % 3 == 0) page_pool_forget(&a, (p * 7) % 5000);
    }
    std::vector<IndexPage*> seen;
    for (int i = 0; i <= page_pool_size; ++i) {
        seen.push_back(hand);
        give(&b, i);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

}  // namespace
