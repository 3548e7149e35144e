#include "ui/message_box.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "input/keyboard.h"
#include "platform/tty_input.h"
#include "platform/video_memory.h"
#include "screen/video.h"
#include "screen/window.h"
#include "ui/screen_probe.h"

namespace {

using screen_probe::Screen;

constexpr char corner_tl = '\xDA', corner_tr = '\xBF', corner_bl = '\xC0', corner_br = '\xD9';
constexpr const char* desktop_row = "\xFF\x01\x50+";   // 80 plus signs
constexpr char edge_h = '\xC4', edge_v = '\xB3';

class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        video_adapter_set(3, 25);
        win_init();
        // A desktop with something on every row, on the screen and in the
        // background buffer the window system restores from.
        for (std::uint8_t r = 1; r <= 25; ++r) {
            win_write(desktop_row, 0x17, 1, r, nullptr);
            vid_write_text(1, r, 0x17, direction_along, 80, screen_byte_limit, background_buffer,
                           desktop_row);
        }
        screen_probe::cursor_to(1, 10);
    }

    // Runs the box while a key is typed at key_at_ms (none when negative),
    // and gives what the screen showed at the first look at the keyboard.
    Screen run(const char* title, const char* message, double seconds, int key_at_ms = 0)
    {
        std::vector<TtyChunk> chunks;
        if (key_at_ms >= 0) chunks.push_back({key_at_ms, "k"});
        screen_probe::ScriptedKeys keys(chunks);
        auto start = std::chrono::steady_clock::now();
        message_box(title, message, seconds);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        key_left = keypressed() ? getkey() : 0;
        EXPECT_TRUE(keys.looked);
        return keys.first_look;
    }
    double elapsed = 0;
    std::uint8_t key_left = 0;   // what the caller could still read after the box
};

TEST_F(MessageBoxTest, RowFollowsTheCursorUnlessNearTheBottom)
{
    struct Case { int cursor_row; int interior_row; };
    const Case cases[] = {{21, 3}, {20, 22}, {25, 3}, {1, 3}, {10, 12}};
    for (const Case& c : cases) {
        screen_probe::cursor_to(5, c.cursor_row);
        Screen shown = run("", "Cannot Open File", 4);
        EXPECT_EQ(shown.row_of("Cannot Open File"), c.interior_row)
            << "cursor row " << c.cursor_row;
        EXPECT_EQ(shown.ch(1, c.interior_row - 1), corner_tl);
        EXPECT_EQ(shown.ch(80, c.interior_row + 1), corner_br);
    }
}

TEST_F(MessageBoxTest, GeometryAndColours)
{
    screen_probe::cursor_to(1, 10);   // interior row 12, frame rows 11 and 13, shadow row 14
    Screen shown = run("", "Disk Full", 4);

    EXPECT_EQ(shown.row_text(11), corner_tl + std::string(78, edge_h) + corner_tr);
    // Nine characters in 78 columns: the odd blank goes to the left.
    EXPECT_EQ(shown.row_text(12),
              edge_v + std::string(35, ' ') + "Disk Full" + std::string(34, ' ') + edge_v);
    EXPECT_EQ(shown.row_text(13), corner_bl + std::string(78, edge_h) + corner_br);
    for (int c = 1; c <= 80; ++c)
        for (int r = 11; r <= 13; ++r) EXPECT_EQ(shown.attr(c, r), 0x4F) << c << "," << r;
    // The shadow: one row below, moved one column right; the column right of
    // the box is off the screen. Characters under it stay.
    EXPECT_EQ(shown.attr(1, 14), 0x17);
    for (int c = 2; c <= 80; ++c) {
        EXPECT_EQ(shown.attr(c, 14), 0x08) << c;
        EXPECT_EQ(shown.ch(c, 14), '+') << c;
    }
    EXPECT_EQ(shown.row_text(10), std::string(80, '+'));
    EXPECT_EQ(shown.attr(40, 10), 0x17);
}

TEST_F(MessageBoxTest, TitleIsCentredWithABlankOnEachSide)
{
    Screen shown = run("ERROR", "Record Too Long", 4);
    // 80-character top line, 7-character title: it starts at index 36.
    EXPECT_EQ(shown.row_text(11),
              corner_tl + std::string(35, edge_h) + " ERROR " + std::string(36, edge_h) +
                  corner_tr);
}

TEST_F(MessageBoxTest, LongMessageStaysInsideTheBox)
{
    std::string message(100, 'M');
    Screen shown = run("", message.c_str(), 4);
    EXPECT_EQ(shown.row_text(12), edge_v + std::string(78, 'M') + edge_v);
    EXPECT_EQ(shown.row_text(13), corner_bl + std::string(78, edge_h) + corner_br);
}

TEST_F(MessageBoxTest, KeyEndsTheTimedBoxAndIsConsumed)
{
    Screen before = Screen::now();
    Screen shown = run("", "Process Stopped", 4, 150);
    EXPECT_GE(elapsed, 0.14);
    EXPECT_LT(elapsed, 1.0);
    EXPECT_EQ(key_left, 0);
    EXPECT_EQ(shown.row_of("Process Stopped"), 12);
    EXPECT_EQ(Screen::now(), before);   // the caller's screen is back
    EXPECT_EQ(top_window, nullptr);
}

TEST_F(MessageBoxTest, TimedBoxEndsAfterItsSeconds)
{
    Screen before = Screen::now();
    Screen shown = run("", "Files Not Found", 4, -1);
    EXPECT_GE(elapsed, 3.9);
    EXPECT_LT(elapsed, 6.0);
    EXPECT_EQ(shown.row_of("Files Not Found"), 12);
    EXPECT_EQ(Screen::now(), before);
}

TEST_F(MessageBoxTest, UntimedBoxWaitsForAKeyAndLeavesIt)
{
    Screen before = Screen::now();
    for (double seconds : {0.0, 0.01}) {
        screen_probe::cursor_to(1, 10);   // the last box left the cursor on its own row
        Screen shown = run("", "Cannot Create File TVATTR.SET", seconds, 300);
        EXPECT_GE(elapsed, 0.29) << seconds;
        EXPECT_LT(elapsed, 2.0) << seconds;
        EXPECT_EQ(key_left, 'k') << seconds;
        EXPECT_EQ(shown.row_of("Cannot Create File TVATTR.SET"), 12) << seconds;
        EXPECT_EQ(Screen::now(), before) << seconds;
    }
}

TEST_F(MessageBoxTest, UntimedBoxEndsWithTheInput)
{
    Screen before = Screen::now();
    Screen shown = run("", "Cannot Create File TVATTR.SET", 0, -1);
    EXPECT_LT(elapsed, 1.0);
    EXPECT_EQ(key_left, 0);
    EXPECT_EQ(getkey(), 27);   // what the caller then reads
    EXPECT_EQ(shown.row_of("Cannot Create File TVATTR.SET"), 12);
    EXPECT_EQ(Screen::now(), before);
}

}  // namespace
