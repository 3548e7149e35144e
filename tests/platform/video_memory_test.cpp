/*
 * Checks the emulated video memory and the BIOS calls for mode, rows and cursor. The state is
 * global, so the fixture goes back to mode 3 with 25 rows after each test.
 */
#include <gtest/gtest.h>

#include "platform/video_memory.h"

namespace {

struct VideoMemoryTest : ::testing::Test {
    void TearDown() override { video_adapter_set(3, 25); }
};

}  // namespace

TEST_F(VideoMemoryTest, SetModeBlanksTheScreenAndHomesTheCursor) {
    video_adapter_set(3, 30);
    std::uint8_t* v = video_memory();
    v[0] = 'x';
    v[1] = 0x4F;
    // The character of the very last cell: setting a mode must blank the whole buffer, not just
    // the visible rows.
    v[video_bytes - 2] = 'y';
    bios_cursor_set_position(0, 10, 20);
    bios_video_set_mode(7);
    EXPECT_EQ(bios_video_mode().mode, 7);
    EXPECT_EQ(bios_video_mode().columns, 80);
    EXPECT_EQ(bios_video_mode().page, 0);
    EXPECT_EQ(v[0], ' ');
    EXPECT_EQ(v[1], 0x07);
    EXPECT_EQ(v[video_bytes - 2], ' ');
    const BiosCursor c = bios_cursor_read(0);
    EXPECT_EQ(c.row, 0);
    EXPECT_EQ(c.column, 0);
    EXPECT_EQ(c.start_line, 11);
    EXPECT_EQ(c.end_line, 12);
    EXPECT_EQ(video_rows(), 30);   // the mode keeps the rows of the screen
    bios_video_set_mode(3);
    EXPECT_EQ(bios_cursor_read(0).start_line, 6);
}

TEST_F(VideoMemoryTest, RowsAreKeptWithin25And50) {
    // Rows asked for, then rows kept: 10 is raised to 25 and 120 lowered to 50.
    const int cases[][2] = {{10, 25}, {25, 25}, {43, 43}, {50, 50}, {120, 50}, {0, 25}};
    for (const auto& c : cases) {
        video_adapter_set(3, c[0]);
        EXPECT_EQ(video_rows(), c[1]) << c[0];
    }
}

TEST_F(VideoMemoryTest, CursorPerPageAndItsVisibility) {
    video_adapter_set(3, 25);
    bios_cursor_set_shape(6, 7);
    bios_cursor_set_position(0, 24, 79);
    bios_cursor_set_position(1, 3, 4);
    EXPECT_EQ(bios_cursor_read(0).row, 24);
    EXPECT_EQ(bios_cursor_read(1).column, 4);
    EXPECT_TRUE(bios_cursor_visible());
    bios_cursor_set_shape(0x26, 7);       // bit 5 hides it
    EXPECT_FALSE(bios_cursor_visible());
    bios_cursor_set_shape(6, 7);
    bios_cursor_set_position(0, 25, 0);   // below the last row
    EXPECT_FALSE(bios_cursor_visible());
    bios_cursor_set_position(0, 0, 80);
    EXPECT_FALSE(bios_cursor_visible());
    bios_cursor_set_position(9, 1, 1);    // no such page: ignored
    // Reading a page that does not exist gives row 0, not the 1 just set.
    EXPECT_EQ(bios_cursor_read(9).row, 0);
}
