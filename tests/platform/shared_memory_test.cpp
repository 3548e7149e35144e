/*
 * Checks memory blocks found by a 32-bit address: the name made from it, bytes shared between
 * mappings, and the cases where mapping or removal finds nothing. Blocks are looked up by name, so
 * the fixture removes those at offsets 1 to 4 after each test and none is met by the next.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/startup_support.h"

namespace {

std::uint32_t private_address(std::uint16_t offset) { return test_block_address(offset); }

class SharedMemory : public ::testing::Test {
protected:
    void TearDown() override {
        // Removing an absent block only returns false. A test using a higher offset must raise
        // this bound.
        for (std::uint16_t offset = 1; offset <= 4; ++offset) shared_block_remove(private_address(offset));
    }
};

TEST_F(SharedMemory, NameShowsSegmentAndOffsetInHex) {
    struct Case {
        std::uint32_t address;
        const char* name;
    };
    // The high 16 bits are the segment, the low 16 the offset, each padded to four upper-case
    // digits.
    const Case cases[] = {
        {0x12340010u, "/TVGV-1234-0010"},
        {0x00000000u, "/TVGV-0000-0000"},
        {0xFFFFFFFFu, "/TVGV-FFFF-FFFF"},
        {0xA0000001u, "/TVGV-A000-0001"},
    };
    for (const Case& c : cases) {
        char name[shared_block_name_size];
        EXPECT_STREQ(shared_block_name(name, c.address), c.name);
    }
}

TEST_F(SharedMemory, TwoMappingsSeeTheSameBytes) {
    const std::uint32_t address = private_address(1);
    std::uint8_t* made = shared_block_create(address, 539);
    ASSERT_NE(made, nullptr);
    for (std::size_t i = 0; i < 539; ++i) EXPECT_EQ(made[i], 0) << i;
    std::uint8_t* seen = shared_block_map(address, 539);
    ASSERT_NE(seen, nullptr);
    made[0] = 'T';
    // 538 is the last of the 539 bytes, so the mappings are compared at both ends.
    made[538] = 'P';
    seen[100] = 0x5A;
    EXPECT_EQ(seen[0], 'T');
    EXPECT_EQ(seen[538], 'P');
    EXPECT_EQ(made[100], 0x5A);
    shared_block_unmap(seen, 539);
    shared_block_unmap(made, 539);
}

TEST_F(SharedMemory, NothingThereWhenAbsentTooSmallOrRemoved) {
    EXPECT_EQ(shared_block_map(private_address(2), 539), nullptr);

    std::uint8_t* small = shared_block_create(private_address(3), 100);
    ASSERT_NE(small, nullptr);
    // Asking for more than the 100 bytes created fails; asking for exactly 100 works.
    EXPECT_EQ(shared_block_map(private_address(3), 539), nullptr);
    std::uint8_t* fits = shared_block_map(private_address(3), 100);
    EXPECT_NE(fits, nullptr);
    shared_block_unmap(fits, 100);
    shared_block_unmap(small, 100);

    ASSERT_NE(shared_block_create(private_address(4), 539), nullptr);
    EXPECT_TRUE(shared_block_remove(private_address(4)));
    EXPECT_EQ(shared_block_map(private_address(4), 539), nullptr);
    EXPECT_FALSE(shared_block_remove(private_address(4)));
    EXPECT_EQ(shared_block_map(private_address(1), 0), nullptr);
}

TEST_F(SharedMemory, CreateReplacesAnObjectOfTheSameName) {
    const std::uint32_t address = private_address(1);
    std::uint8_t* first = shared_block_create(address, 16);
    ASSERT_NE(first, nullptr);
    // This mark would show through if the second create reused the old block instead of starting
    // with zeros.
    first[0] = 0x77;
    std::uint8_t* second = shared_block_create(address, 539);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second[0], 0);
    std::uint8_t* seen = shared_block_map(address, 539);
    ASSERT_NE(seen, nullptr);
    second[1] = 0x42;
    EXPECT_EQ(seen[1], 0x42);
    shared_block_unmap(seen, 539);
    shared_block_unmap(second, 539);
    // The replaced block's mapping is still released with its own size, 16.
    shared_block_unmap(first, 16);
}

}  // namespace
