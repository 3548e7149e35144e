/*
 * Checks the paragraph arena through its public calls, comparing segments, error codes and the
 * header bytes kept in the paragraph before a block. The fixture resets the arena around each
 * test, so the tests can name exact segments and sizes. alloc() and largest() wrap arena_alloc for
 * its two outcomes, a grant and a refusal; the tests build patterns of used and free blocks with
 * them and then look at what is left.
 */
#include "platform/arena.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class Arena : public ::testing::Test {
protected:
    void SetUp() override { arena_reset(); }
    void TearDown() override { arena_reset(); }
};

// The one free block of an empty arena spends a paragraph on its own header.
constexpr std::uint16_t all_free = arena_paragraphs - 1;

// A refusal is recorded but does not stop the test, so the segment returned then is whatever the
// refused call gave.
std::uint16_t alloc(std::uint16_t paragraphs) {
    const ArenaResult r = arena_alloc(paragraphs);
    EXPECT_EQ(r.error, arena_error_none) << paragraphs;
    return r.segment;
}

// Asks for more than the arena can hold: the refusal carries the largest free size and leaves the
// blocks as they were.
std::uint16_t largest() {
    const ArenaResult r = arena_alloc(0xFFFF);
    EXPECT_EQ(r.error, arena_error_no_memory);
    return r.largest;
}

TEST_F(Arena, BlocksFollowEachOtherWithOneHeaderParagraph) {
    EXPECT_EQ(largest(), all_free);
    const std::uint16_t a = alloc(10);
    const std::uint16_t b = alloc(1);
    const std::uint16_t c = alloc(0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, a + 10 + 1);
    EXPECT_EQ(c, b + 1 + 1);
    // 10, 1 and 0 paragraphs with a header each take 11 + 2 + 1 = 14.
    EXPECT_EQ(largest(), all_free - (11 + 2 + 1));
}

TEST_F(Arena, HeadersAreWrittenInThePlaceDosKeepsThem) {
    const std::uint16_t a = alloc(0x123);
    const auto* header = static_cast<const std::uint8_t*>(arena_address_of(static_cast<std::uint16_t>(a - 1)));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header[0], 'M');
    EXPECT_NE(header[1] | header[2], 0);   // owned
    EXPECT_EQ(header[3], 0x23);
    EXPECT_EQ(header[4], 0x01);
    // The free rest has its header in the first paragraph after the block.
    const auto* rest = static_cast<const std::uint8_t*>(arena_address_of(static_cast<std::uint16_t>(a + 0x123)));
    EXPECT_EQ(rest[0], 'Z');
    EXPECT_EQ(rest[1] | rest[2], 0);       // free
    EXPECT_EQ(rest[3] | rest[4] << 8, all_free - 0x123 - 1);
}

TEST_F(Arena, FirstFitAndFreedNeighboursJoin) {
    const std::uint16_t a = alloc(100);
    const std::uint16_t b = alloc(50);
    const std::uint16_t c = alloc(100);
    // d keeps c from joining the free rest when c is freed.
    const std::uint16_t d = alloc(10);
    EXPECT_EQ(arena_free(a), arena_error_none);
    EXPECT_EQ(arena_free(c), arena_error_none);
    // The first hole that fits is taken, even when a later one fits better.
    EXPECT_EQ(alloc(100), a);
    EXPECT_EQ(arena_free(a), arena_error_none);
    // a and b freed side by side make one hole of 100 + 1 + 50.
    EXPECT_EQ(arena_free(b), arena_error_none);
    EXPECT_EQ(alloc(151), a);
    // Freeing these 151 paragraphs joins them to c's hole again: 151 + 1 + 100 = 252.
    EXPECT_EQ(arena_free(a), arena_error_none);
    // Now a, b and c are one hole; c's right neighbour d still holds.
    EXPECT_EQ(alloc(252), a);
    EXPECT_EQ(arena_free(a), arena_error_none);
    EXPECT_EQ(arena_free(d), arena_error_none);
    EXPECT_EQ(largest(), all_free);
}

TEST_F(Arena, RefusalsReportTheLargestFreeBlock) {
    const std::uint16_t a = alloc(1000);
    // This block keeps the freed 1000 paragraphs apart from the larger free rest.
    alloc(1);
    arena_free(a);
    const ArenaResult r = arena_alloc(all_free);
    EXPECT_EQ(r.error, arena_error_no_memory);
    EXPECT_EQ(r.largest, all_free - 1000 - 1 - 2);
}

TEST_F(Arena, OnlyTheStartOfAUsedBlockCanBeFreed) {
    const std::uint16_t a = alloc(20);
    EXPECT_EQ(arena_free(static_cast<std::uint16_t>(a + 1)), arena_error_bad_block);
    EXPECT_EQ(arena_free(0), arena_error_bad_block);
    EXPECT_EQ(arena_free(0x9FFF), arena_error_bad_block);
    EXPECT_EQ(arena_free(a), arena_error_none);
    EXPECT_EQ(arena_free(a), arena_error_bad_block);   // twice
    EXPECT_EQ(largest(), all_free);
}

TEST_F(Arena, DamagedChainIsReported) {
    const std::uint16_t a = alloc(20);
    auto* header = static_cast<std::uint8_t*>(arena_address_of(static_cast<std::uint16_t>(a - 1)));
    header[0] = 'X';
    EXPECT_EQ(arena_alloc(1).error, arena_error_chain_damaged);
    EXPECT_EQ(arena_free(a), arena_error_chain_damaged);
    // The signature is put right so that only the size is wrong in the next check.
    header[0] = 'M';
    header[3] = 0xFF;   // a size that runs past the end of memory
    header[4] = 0xFF;
    EXPECT_EQ(arena_alloc(1).error, arena_error_chain_damaged);
}

TEST_F(Arena, SegmentsAndAddressesConvertBothWays) {
    const std::uint16_t a = alloc(3);
    void* address = arena_address_of(a);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(arena_segment_of(address), a);
    EXPECT_EQ(static_cast<std::uint8_t*>(arena_address_of(static_cast<std::uint16_t>(a + 1))) -
                  static_cast<std::uint8_t*>(address),
              16);
    // An address inside a paragraph has no segment; 0 can say so because the first block starts at
    // 1.
    EXPECT_EQ(arena_segment_of(static_cast<std::uint8_t*>(address) + 1), 0);
    EXPECT_EQ(arena_address_of(0xA000), nullptr);
    int elsewhere = 0;
    EXPECT_EQ(arena_segment_of(&elsewhere), 0);
}

}  // namespace
