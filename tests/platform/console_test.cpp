/*
 * Drives the console in its two modes: with the presenter started it writes character and
 * attribute pairs into video memory and moves the BIOS cursor, and with the presenter stopped it
 * prints plain UTF-8 lines on stderr. The fixture brings up a headless presenter and an 80 by 25
 * screen, which row_text() and attr_at() read back. Console positions count from 1 and BIOS cursor
 * positions from 0, so the expected numbers differ by one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/console.h"
#include "platform/presenter.h"
#include "platform/video_memory.h"

namespace {

// A cell is a character byte and an attribute byte: row 10, column 18 is at (9 * 80 + 17) * 2 =
// 1474. A count that passes column 80 runs on into the next row.
std::string row_text(int row, int column = 1, int count = 80) {
    std::string s;
    for (int c = column; c < column + count; ++c) {
        s.push_back(static_cast<char>(video_memory()[((row - 1) * 80 + c - 1) * 2]));
    }
    return s;
}
std::uint8_t attr_at(int column, int row) { return video_memory()[((row - 1) * 80 + column - 1) * 2 + 1]; }

// With the presenter up (headless, printing nowhere) the console writes into
// the video surface.
struct ConsoleOnScreen : ::testing::Test {
    void SetUp() override {
        presenter_stop();
        // Opened once and kept open, because the presenter is still running on it when a test
        // ends.
        static std::FILE* sink = std::fopen("/dev/null", "w");
        presenter_start_headless(sink);
        video_adapter_set(3, 25);
        console_set_attr(0x07);
        console_clear_screen();
    }
    void TearDown() override { console_set_attr(0x07); }
};

}  // namespace

TEST_F(ConsoleOnScreen, ClearScreenUsesTheConsoleAttribute) {
    video_memory()[0] = 'x';
    console_set_attr(0x1F);
    console_clear_screen();
    EXPECT_EQ(row_text(1, 1, 3), "   ");
    EXPECT_EQ(attr_at(1, 1), 0x1F);
    EXPECT_EQ(attr_at(80, 25), 0x1F);
    EXPECT_EQ(bios_cursor_read(0).row, 0);
    EXPECT_EQ(bios_cursor_read(0).column, 0);
}

TEST_F(ConsoleOnScreen, WritesAtTheCursorAndMovesIt) {
    console_goto(18, 10);
    console_set_attr(0x70);
    console_write("\xDA\xC4\xBF\r\n");
    console_goto(18, 11);
    console_write("abc");
    EXPECT_EQ(row_text(10, 18, 3), "\xDA\xC4\xBF");
    EXPECT_EQ(attr_at(18, 10), 0x70);
    // Column 21 keeps the attribute of the fixture's clear: CR LF writes no cell.
    EXPECT_EQ(attr_at(21, 10), 0x07);
    EXPECT_EQ(row_text(11, 18, 3), "abc");
    EXPECT_EQ(bios_cursor_read(0).row, 10);
    EXPECT_EQ(bios_cursor_read(0).column, 20);
    // CR LF goes to column 1 of the next row.
    console_write("\r\nnext");
    EXPECT_EQ(row_text(12, 1, 4), "next");
}

TEST_F(ConsoleOnScreen, LongLinesWrapAndTheLastRowScrolls) {
    console_goto(79, 24);
    // x and y fill columns 79 and 80 of row 24; z wraps to row 25 without scrolling.
    console_write("xyz");
    EXPECT_EQ(row_text(24, 79, 2), "xy");
    EXPECT_EQ(row_text(25, 1, 1), "z");
    console_goto(1, 1);
    console_write("top");
    console_goto(1, 25);
    console_write("bottom\r\nafter");
    EXPECT_EQ(row_text(1, 1, 3), "   ");          // "top" scrolled away
    EXPECT_EQ(row_text(23, 79, 2), "xy");
    EXPECT_EQ(row_text(24, 1, 6), "bottom");
    // The trailing blank shows that the row scrolled in was empty; left-over text would show the m
    // of "bottom" there.
    EXPECT_EQ(row_text(25, 1, 6), "after ");
}

TEST_F(ConsoleOnScreen, ClearToTheEndOfTheLine) {
    // Filling all 80 columns moves the cursor off the row, hence the goto that follows.
    console_write(std::string(80, '#').c_str());
    console_goto(41, 1);
    console_set_attr(0x4F);
    console_clear_eol();
    EXPECT_EQ(row_text(1), std::string(40, '#') + std::string(40, ' '));
    EXPECT_EQ(attr_at(41, 1), 0x4F);
    EXPECT_EQ(attr_at(40, 1), 0x07);
    EXPECT_EQ(bios_cursor_read(0).column, 40);   // the cursor stays
}

TEST_F(ConsoleOnScreen, PositionsOffTheScreenAreIgnored) {
    console_goto(5, 5);
    // A goto with one bad coordinate changes neither of them.
    console_goto(0, 3);
    console_goto(81, 3);
    console_goto(3, 26);
    EXPECT_EQ(bios_cursor_read(0).row, 4);
    EXPECT_EQ(bios_cursor_read(0).column, 4);
}

TEST(ConsoleBeforeTheScreen, WritesPlainLinesOnStderr) {
    presenter_stop();
    // 160 bytes are the 80 cells of the first row, which must stay untouched in this mode.
    const auto before = std::string(reinterpret_cast<const char*>(video_memory()), 160);
    ::testing::internal::CaptureStderr();
    console_clear_screen();
    console_goto(1, 1);
    console_clear_eol();
    console_write("Database I/O Fatal Error generated at  100");
    // The goto ends the line begun before it. Columns are not padded: the text placed at column 18
    // below starts its line.
    console_goto(1, 2);
    console_write("Disk read error");
    console_goto(1, 3);
    console_write("Press Any Key to Continue");
    console_goto(18, 10);
    console_write("\xDA\xC4\xBF\r\n");
    // LF CR, the reverse of the usual pair, also gives a single line end.
    console_write("Unable To Locate\n\r");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Database I/O Fatal Error generated at  100\n"
              "Disk read error\n"
              "Press Any Key to Continue\n"
              "┌─┐\n"
              "Unable To Locate\n");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(video_memory()), 160), before);
}
