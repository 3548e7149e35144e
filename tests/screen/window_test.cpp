/*
 * Drives the window stack and compares three copies of each cell: the window's own buffer, the
 * video surface, and background_buffer, which holds what lies under the top window. Windows form a
 * list from first_window to top_window through next and previous; opening adds a hidden window at
 * the top, and showing, hiding, writing or closing then updates the copies concerned. Positions
 * are 1-based column and row, and a cell is a character byte followed by an attribute byte. The
 * last test leaves the fixture aside and uses a child process, because it checks what remains
 * after the exit handlers have run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/presenter.h"
#include "platform/video_memory.h"
#include "screen/frame.h"
#include "screen/video.h"
#include "screen/window.h"
#include "screen_fixture.h"

namespace {

const std::uint8_t* single = single_line_frame.data();
// Eight zero bytes stand for a window without a border, so its outer rectangle equals its text
// area. The overlap test depends on this: columns 10..14 and 15..19 must not touch.
constexpr std::uint8_t no_frame[8] = {0, 0, 0, 0, 0, 0, 0, 0};

// Opens a window and returns it (the handle comes from the top window).
Window* open_window(std::int16_t x, std::int16_t y, std::uint8_t width, std::uint8_t height,
                    std::uint8_t attr = 0x1F, std::uint8_t shadow = 0,
                    const std::uint8_t* frame = no_frame, const char* title = "") {
    // The same attribute goes into both colour parameters. The first one fills the blank buffer,
    // as the test that passes 0x4E and 0x4F separately shows.
    if (!win_open(0, x, y, width, height, attr, attr, shadow, frame, 1, title)) return nullptr;
    // win_open reports only success, so the handle has to be taken from top_window at once, before
    // another open replaces it.
    return top_window;
}

// Follows the next links from the bottom window, so hidden windows count as well. An empty list
// gives 0.
int window_count() {
    int n = 0;
    for (Window* w = first_window; w != nullptr; w = w->next) ++n;
    return n;
}

using WindowTest = ScreenTest;

}  // namespace

// ---- Opening -------------------------------------------------------------------

TEST_F(WindowTest, OpenRefusesImpossibleSizesAndLeavesTheList) {
    // One window is open beforehand so that a refused open that still touched first_window,
    // top_window or the links would be noticed.
    Window* a = open_window(1, 1, 10, 3);
    ASSERT_NE(a, nullptr);
    struct Case {
        std::uint8_t width;
        std::uint8_t height;
    };
    // The limits are 80 columns and 25 rows: 81 and 26 are one too many, and a zero on either side
    // is refused too. The 80 by 25 open at the end shows that the bounds themselves are accepted.
    const Case cases[] = {{81, 3}, {0, 3}, {10, 0}, {10, 26}, {255, 255}};
    for (const Case& c : cases) {
        EXPECT_FALSE(win_open(0, 1, 1, c.width, c.height, 0x1F, 0x1F, 0, single, 1, ""));
        EXPECT_EQ(top_window, a);
        EXPECT_EQ(first_window, a);
        EXPECT_EQ(window_count(), 1);
    }
    EXPECT_TRUE(win_open(0, 1, 1, 80, 25, 0x1F, 0x1F, 0, single, 1, ""));
}

TEST_F(WindowTest, ImpossiblePositionsBecomeColumnOrRowOne) {
    struct Case {
        std::int16_t x, y;
        std::uint8_t width, height;
        std::int16_t want_x, want_y;
    };
    // A position is kept while at least one column and one row stay on the screen. With width 10,
    // x = -8 covers -8..1 and survives, while -9 ends at column 0 and becomes 1. With height 3, y
    // = -1 ends at row 1 and survives, while -2 becomes 1. On the far side 80 and 25 are the last
    // values kept. Each axis is corrected by itself, so {90, 5} becomes {1, 5}.
    const Case cases[] = {
        {90, 5, 10, 3, 1, 5},   {81, 5, 10, 3, 1, 5},  {80, 5, 10, 3, 80, 5},
        {-9, 5, 10, 3, 1, 5},   {-8, 5, 10, 3, -8, 5}, {5, 26, 10, 3, 5, 1},
        {5, -2, 10, 3, 5, 1},   {5, -1, 10, 3, 5, -1}, {5, 25, 10, 3, 5, 25},
    };
    for (const Case& c : cases) {
        Window* w = open_window(c.x, c.y, c.width, c.height);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->x, c.want_x) << c.x;
        EXPECT_EQ(w->y, c.want_y) << c.y;
        EXPECT_EQ(w->view_x, w->x);
        EXPECT_EQ(w->view_y, w->y);
        // Closing in each round keeps the list from growing, so one case cannot influence the
        // next.
        win_close(&w);
    }
}

TEST_F(WindowTest, NewWindowIsHiddenOnTopWithABlankAlignedBuffer) {
    // The shape (0x36, 7) and the position (9, 9) differ from the window's own numbers on purpose.
    // A new window takes the shape from hidden_cursor but places the cursor at its own first cell,
    // row 4 and column 7.
    hidden_cursor = CursorRecord{0x36, 7, 9, 9};
    // Ten characters more than a title holds; win_open cuts it to 40 instead of refusing the
    // window.
    const std::string long_title(50, 'T');
    ASSERT_TRUE(win_open(0, 7, 4, 12, 3, 0x4E, 0x4F, 8, single, 4, long_title.c_str()));
    Window* w = top_window;
    EXPECT_EQ(w->shown, 0);
    EXPECT_EQ(w->buffer_size, 12 * 3 * 2);
    // The buffer begins on a 16-byte boundary inside block, so it can lie up to 16 bytes after the
    // start of the allocation. The two pointers are therefore not interchangeable.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w->buffer) % 16, 0u);
    EXPECT_GE(w->buffer, static_cast<std::uint8_t*>(w->block));
    EXPECT_LE(w->buffer, static_cast<std::uint8_t*>(w->block) + 16);
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(w->buffer[i * 2], ' ');
        EXPECT_EQ(w->buffer[i * 2 + 1], 0x4E);
    }
    EXPECT_EQ(std::strlen(w->title), 40u);
    EXPECT_EQ(w->title_pos, 4);
    EXPECT_EQ(w->frame[7], 0xDA);
    EXPECT_EQ(w->cursor.start_line, 0x36);
    EXPECT_EQ(w->cursor.end_line, 7);
    EXPECT_EQ(w->cursor.row, 4);
    EXPECT_EQ(w->cursor.column, 7);
    // Nothing reached the screen.
    EXPECT_EQ(screen_text(7, 4, 12), std::string(12, ' '));
    EXPECT_EQ(attr_at(video_surface(), 7, 4), 0x0F);
}

TEST_F(WindowTest, OpeningOverAShownTopDrawsItIntoTheBackground) {
    Window* a = open_window(3, 3, 6, 2, 0x2F);
    // Attribute 0 selects the window's own attribute, which is why the background shows 0x2F for
    // this text further down.
    win_write("lower", 0, 1, 1, a);
    win_show(1, a);
    // A shown top window is on the screen but not in the background, which must stay free of it so
    // that hiding can restore the cells beneath.
    EXPECT_EQ(ch_at(background_buffer, 3, 3), ' ');
    Window* b = open_window(30, 10, 5, 2);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->previous, a);
    // Opening b is enough to turn a into a lower window and merge it into the background, even
    // though b has not been shown yet.
    EXPECT_EQ(ch_at(background_buffer, 3, 3), 'l');
    EXPECT_EQ(attr_at(background_buffer, 3, 3), 0x2F);
}

// ---- Writing -------------------------------------------------------------------

TEST_F(WindowTest, WritesOutsideTheWindowAreIgnoredAndLongOnesWrap) {
    Window* w = open_window(2, 2, 78, 4);
    // Column 79 is one past the width of 78 and row 5 is one past the height of 4. A start outside
    // the window drops the whole text, so the buffer must still be blank.
    win_write("X", 0x70, 79, 1, w);
    win_write("X", 0x70, 1, 5, w);
    for (int i = 0; i < 78 * 4; ++i) ASSERT_EQ(w->buffer[i * 2], ' ');
    // Columns 75 to 78 take "0123", and "456789" continues in columns 1 to 6 of row 2. Column 7
    // stays blank, which shows that the write stops with the text.
    win_write("0123456789", 0, 75, 1, w);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w->buffer) + 0, 0), "");
    EXPECT_EQ(ch_at(w->buffer, 75, 1, 78), '0');
    EXPECT_EQ(ch_at(w->buffer, 78, 1, 78), '3');
    EXPECT_EQ(ch_at(w->buffer, 1, 2, 78), '4');
    EXPECT_EQ(ch_at(w->buffer, 6, 2, 78), '9');
    EXPECT_EQ(ch_at(w->buffer, 7, 2, 78), ' ');
    EXPECT_EQ(attr_at(w->buffer, 6, 2, 78), 0x1F);
    // Past the end of the buffer nothing more is written.
    win_write("abcdefgh", 0x70, 75, 4, w);
    // Only "abcd" fits into columns 75 to 78 of the last row. The wrap would lead to row 5, which
    // does not exist, so the remaining four letters are dropped and 'd' is the last cell of the
    // buffer.
    EXPECT_EQ(ch_at(w->buffer, 78, 4, 78), 'd');
}

TEST_F(WindowTest, HiddenWindowWritesOnlyItsBuffer) {
    Window* w = open_window(10, 5, 20, 3);
    const auto before = snapshot(video_surface());
    win_write("quiet", 0x4E, 2, 2, w);
    // The arguments are count, attribute, column and row. Three cells from column 1 end at column
    // 3, the cell checked below.
    win_fill_attr(3, 0x70, 1, 1, w);
    EXPECT_EQ(snapshot(video_surface()), before);
    EXPECT_EQ(ch_at(w->buffer, 2, 2, 20), 'q');
    EXPECT_EQ(attr_at(w->buffer, 3, 1, 20), 0x70);
}

TEST_F(WindowTest, TopWindowWritesBufferAndScreenTranslated) {
    Window* w = open_window(10, 5, 20, 3);
    win_show(1, w);
    // The table is switched after win_show, so cells drawn earlier keep their untranslated colour
    // on the screen. Only later writes pass through mono_table, and the buffer keeps the attribute
    // as it was given.
    attr_table = &mono_table;
    win_write("top", 0x1E, 2, 2, w);
    EXPECT_EQ(attr_at(w->buffer, 2, 2, 20), 0x1E);
    // Window cell 2,2 lands on screen cell 11,6, because both origins count from 1: 10 + 2 - 1 and
    // 5 + 2 - 1.
    EXPECT_EQ(screen_text(11, 6, 3), "top");
    EXPECT_EQ(attr_at(video_surface(), 11, 6), 0x0F);
    EXPECT_EQ(ch_at(background_buffer, 11, 6), ' ');
    win_fill_attr(2, 0x71, 1, 1, w);
    EXPECT_EQ(attr_at(w->buffer, 1, 1, 20), 0x71);
    EXPECT_EQ(attr_at(video_surface(), 10, 5), 0x70);
    EXPECT_EQ(attr_at(video_surface(), 11, 5), 0x70);
    // The fill covered two cells, screen columns 10 and 11. Column 12 still has the 0x1F drawn
    // before the table was switched.
    EXPECT_EQ(attr_at(video_surface(), 12, 5), 0x1F);
}

TEST_F(WindowTest, LowerWindowWritesAlsoIntoTheBackground) {
    Window* low = open_window(10, 5, 20, 3);
    win_show(1, low);
    Window* top = open_window(50, 15, 10, 3);
    win_show(1, top);
    // Text for a window below the top has to reach the background as well as the screen. If it did
    // not, hiding the window above could bring back the old contents.
    win_write("below", 0x4E, 1, 3, low);
    EXPECT_EQ(screen_text(10, 7, 5), "below");
    EXPECT_EQ(ch_at(background_buffer, 10, 7), 'b');
    EXPECT_EQ(attr_at(background_buffer, 14, 7), 0x4E);
    win_fill_attr(5, 0x70, 1, 3, low);
    EXPECT_EQ(attr_at(background_buffer, 14, 7), 0x70);
    EXPECT_EQ(attr_at(video_surface(), 14, 7), 0x70);
}

TEST_F(WindowTest, NoWindowWritesOnTheBareScreen) {
    attr_table = &mono_table;
    // With a null window the coordinates belong to the screen itself, and the attribute is still
    // translated: 0x1F arrives as 0x0F.
    win_write("bare", 0x1F, 77, 3, nullptr);
    EXPECT_EQ(screen_text(77, 3, 4), "bare");
    EXPECT_EQ(attr_at(video_surface(), 77, 3), 0x0F);
    // Columns 79 and 80 take "wr", and "ap" goes on at the start of row 4.
    win_write("wrap", 0x07, 79, 3, nullptr);
    EXPECT_EQ(screen_text(1, 4, 2), "ap");
    win_fill_attr(3, 0x71, 1, 10, nullptr);
    EXPECT_EQ(attr_at(video_surface(), 3, 10), 0x70);
    EXPECT_EQ(attr_at(video_surface(), 4, 10), 0x0F);
}

TEST_F(WindowTest, ClearFillsTheBufferAndRedrawsAShownWindow) {
    Window* w = open_window(5, 5, 8, 2, 0x3F);
    // The window is still hidden here, so the text waits in the buffer until win_show copies it to
    // the screen.
    win_write("gone", 0x4E, 1, 1, w);
    win_show(1, w);
    EXPECT_EQ(screen_text(5, 5, 4), "gone");
    // Clearing also resets the colour: the 0x4E left by the text gives way to the window's own
    // 0x3F, in the buffer and on the screen.
    win_clear(w);
    EXPECT_EQ(screen_text(5, 5, 4), "    ");
    EXPECT_EQ(attr_at(video_surface(), 5, 5), 0x3F);
    EXPECT_EQ(attr_at(w->buffer, 1, 1, 8), 0x3F);
}

// ---- Showing, hiding and closing -------------------------------------------------

TEST_F(WindowTest, HidingTheTopBringsBackExactlyWhatWasUnder) {
    // On a patterned desktop, a cell restored from the wrong place can show up in the snapshot
    // comparison, where a blank one would hide it.
    desktop_pattern();
    const auto before = snapshot(video_surface());
    Window* w = open_window(30, 10, 20, 5, 0x1F, 8, single, "Title");
    win_write("hello", 0, 1, 1, w);
    win_show(1, w);
    EXPECT_NE(snapshot(video_surface()), before);
    // The text area is 30..49 by 10..14. The frame widens it to 29..50 by 9..15, and the shadow
    // adds one column on the right and one row below, so its corner is 51,16.
    EXPECT_EQ(attr_at(video_surface(), 51, 16), 0x08);   // shadow corner
    win_show(0, w);
    EXPECT_EQ(snapshot(video_surface()), before);
    // Showing twice or hiding twice changes nothing.
    win_show(0, w);
    EXPECT_EQ(snapshot(video_surface()), before);
    win_show(1, w);
    const auto shown = snapshot(video_surface());
    win_show(1, w);
    EXPECT_EQ(snapshot(video_surface()), shown);
}

TEST_F(WindowTest, HidingTheTopSetsTheHiddenCursorShape) {
    Window* w = open_window(30, 10, 20, 5);
    w->cursor = CursorRecord{6, 7, 11, 31};
    win_show(1, w);
    // The window's cursor record counts from 1 and the BIOS from 0, so row 11 and column 31 are
    // read back as 10 and 30.
    EXPECT_EQ(bios_cursor_read(0).start_line, 6);
    EXPECT_EQ(bios_cursor_read(0).row, 10);
    EXPECT_EQ(bios_cursor_read(0).column, 30);
    win_show(0, w);
    // With no window left on the screen, the cursor shape must come from hidden_cursor again
    // instead of staying at the closed window's 6.
    EXPECT_EQ(bios_cursor_read(0).start_line, hidden_cursor.start_line);
}

TEST_F(WindowTest, HidingALowerWindowLeavesTheTopIntact) {
    Window* low = open_window(10, 5, 30, 10, 0x2F, 8, single, "low");
    // This row lands on screen row 9 (5 + 5 - 1), the same as row 2 of the top window (8 + 2 - 1).
    // The two texts therefore compete for columns 20 to 39, where only the upper one may be
    // visible.
    win_write("LLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", 0, 1, 5, low);
    win_show(1, low);
    Window* top = open_window(20, 8, 30, 6, 0x1F, 8, single, "top");
    win_write("TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", 0, 1, 2, top);
    win_show(1, top);
    const auto with_both = snapshot(video_surface());
    win_show(0, low);
    const auto after = snapshot(video_surface());
    // Inside the top window's bounding rectangle nothing changed; the rest
    // of the lower window's area is the blank desktop again.
    const ScreenRect to = win_outer_rect(*top);
    const ScreenRect lb = win_bounding_rect(*low);
    for (int r = 1; r <= 25; ++r) {
        for (int c = 1; c <= 80; ++c) {
            // Offset of the character byte, with the attribute byte right after it. Cell 80,25
            // gives (24 * 80 + 79) * 2 = 3998.
            const std::size_t i = static_cast<std::size_t>(((r - 1) * 80 + c - 1) * 2);
            const bool in_top = c >= to.left && c <= to.right && r >= to.top && r <= to.bottom;
            // Shadow cells keep the colour and show what now lies under them.
            const bool in_shadow = (c == to.right + 1 && r > to.top && r <= to.bottom + 1) ||
                                   (r == to.bottom + 1 && c > to.left && c <= to.right + 1);
            const bool in_low = c >= lb.left && c <= lb.right && r >= lb.top && r <= lb.bottom;
            // The areas overlap, so the order of these branches matters: the top window wins over
            // its shadow, and the shadow over the area the lower window has left. Cells in none of
            // them are not compared.
            if (in_top) {
                ASSERT_EQ(after[i], with_both[i]) << c << "," << r;
                ASSERT_EQ(after[i + 1], with_both[i + 1]) << c << "," << r;
            } else if (in_shadow) {
                ASSERT_EQ(after[i], ' ') << c << "," << r;
                ASSERT_EQ(after[i + 1], 0x08) << c << "," << r;
            } else if (in_low) {
                ASSERT_EQ(after[i], ' ') << c << "," << r;
                ASSERT_EQ(after[i + 1], 0x0F) << c << "," << r;
            }
        }
    }
    EXPECT_EQ(screen_text(21, 9, 5), "TTTTT");
    // The hidden window must also leave the background, or hiding the top later would make it
    // reappear.
    EXPECT_EQ(ch_at(background_buffer, 10, 9), ' ');
    EXPECT_EQ(attr_at(background_buffer, 10, 9), 0x0F);
}

TEST_F(WindowTest, ShowingALowerWindowKeepsTheTopAboveIt) {
    Window* low = open_window(10, 5, 30, 10, 0x2F);
    Window* top = open_window(20, 8, 10, 3, 0x1F);
    win_write("top", 0, 1, 1, top);
    win_show(1, top);
    // The place in the list decides which window covers which, not the order of showing. The lower
    // window is shown last here, yet its cells at 20,8 reach only the background.
    win_show(1, low);
    EXPECT_EQ(screen_text(20, 8, 3), "top");
    EXPECT_EQ(attr_at(video_surface(), 20, 8), 0x1F);
    EXPECT_EQ(attr_at(video_surface(), 10, 5), 0x2F);
    EXPECT_EQ(attr_at(background_buffer, 10, 5), 0x2F);
    EXPECT_EQ(attr_at(background_buffer, 20, 8), 0x2F);
}

TEST_F(WindowTest, ClosingTheTopMakesTheOneBelowTheTop) {
    Window* a = open_window(2, 2, 10, 3, 0x2F);
    win_show(1, a);
    Window* b = open_window(5, 3, 10, 3, 0x3F);
    win_show(1, b);
    // win_close sets to null only the pointer it is given, so the copy in b keeps its old value
    // and is not used again.
    Window* handle = b;
    win_close(&handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(top_window, a);
    EXPECT_EQ(first_window, a);
    EXPECT_EQ(a->next, nullptr);
    // a is no longer part of the background, and is whole on the screen.
    EXPECT_EQ(attr_at(background_buffer, 2, 2), background_attr);
    // Window a covers 2..11 by 2..4 and b covered 5..14 by 3..5. Cell 11,4 was in both and must
    // show a again, while 14,5 belonged to b alone and returns to the desktop colour.
    EXPECT_EQ(attr_at(video_surface(), 11, 4), 0x2F);
    EXPECT_EQ(attr_at(video_surface(), 14, 5), 0x0F);
    win_close(&a);
    EXPECT_EQ(first_window, nullptr);
    EXPECT_EQ(top_window, nullptr);
    EXPECT_EQ(attr_at(video_surface(), 2, 2), 0x0F);
}

TEST_F(WindowTest, ClosingTheFirstOfSeveralKeepsTheOthersLinkedAndDrawn) {
    Window* a = open_window(2, 2, 10, 3, 0x2F);
    win_write("a", 0, 1, 1, a);
    win_show(1, a);
    Window* b = open_window(20, 2, 10, 3, 0x3F);
    win_write("b", 0, 1, 1, b);
    win_show(1, b);
    Window* c = open_window(40, 2, 10, 3, 0x4F);
    win_write("c", 0, 1, 1, c);
    win_show(1, c);
    // Removing the first entry must move first_window to b and clear b's back link, without
    // redrawing anything over the windows that remain.
    Window* handle = a;
    win_close(&handle);
    EXPECT_EQ(first_window, b);
    EXPECT_EQ(b->previous, nullptr);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(top_window, c);
    EXPECT_EQ(ch_at(video_surface(), 2, 2), ' ');
    EXPECT_EQ(attr_at(video_surface(), 2, 2), 0x0F);
    EXPECT_EQ(ch_at(video_surface(), 20, 2), 'b');
    EXPECT_EQ(ch_at(video_surface(), 40, 2), 'c');
    EXPECT_EQ(ch_at(background_buffer, 20, 2), 'b');
    // Closing the middle one keeps the ends linked.
    Window* d = open_window(60, 2, 10, 3, 0x5F);
    win_show(1, d);
    // The list is now b, c, d, so closing c has to join b and d in both directions.
    handle = c;
    win_close(&handle);
    EXPECT_EQ(b->next, d);
    EXPECT_EQ(d->previous, b);
    EXPECT_EQ(top_window, d);
    EXPECT_EQ(window_count(), 2);
}

TEST_F(WindowTest, CloseWithNoWindowDoesNothing) {
    // win_close takes the address of a handle, so two kinds of null are tried: a handle that is
    // null and no handle at all.
    Window* none = nullptr;
    win_close(&none);
    win_close(nullptr);
    win_show(1, nullptr);
    win_refresh(nullptr);
    win_clear(nullptr);
    EXPECT_EQ(first_window, nullptr);
}

TEST_F(WindowTest, WithTheSwitchOffUncoveredCellsAreBlanked) {
    desktop_pattern();
    Window* w = open_window(30, 10, 20, 5, 0x1F, 8, single, "");
    win_show(1, w);
    // With this off, hiding no longer copies from background_buffer but writes spaces in 0x0F. The
    // background still has the pattern, which is why it serves below as the reference for
    // untouched characters.
    restore_from_background = 0;
    win_show(0, w);
    // The result is 29..51 by 9..16, of which column 51 and row 16 are shadow. The shadow strips
    // start one cell in, so 51,9 and 29,16 belong to neither strip.
    const ScreenRect b = win_bounding_rect(*w);
    for (int r = b.top; r <= b.bottom; ++r) {
        for (int c = b.left; c <= b.right; ++c) {
            const bool shadow_only = c == b.right || r == b.bottom;
            // The two corners of the bounding rectangle that no strip covers.
            if ((c == b.right && r == b.top) || (c == b.left && r == b.bottom)) continue;
            if (!shadow_only) {
                ASSERT_EQ(ch_at(video_surface(), c, r), ' ') << c << "," << r;
            }
            ASSERT_EQ(attr_at(video_surface(), c, r), 0x0F) << c << "," << r;
        }
    }
    // The shadow strips keep their characters; only the colour is reset.
    EXPECT_EQ(ch_at(video_surface(), b.right, b.top + 2), ch_at(background_buffer, b.right, b.top + 2));
    // Just outside, the desktop stays.
    EXPECT_EQ(ch_at(video_surface(), b.left - 1, b.top), ch_at(background_buffer, b.left - 1, b.top));
}

TEST_F(WindowTest, LowerWindowRefreshRebuildsTheBackground) {
    Window* low = open_window(5, 5, 10, 3, 0x2F);
    win_show(1, low);
    Window* top = open_window(8, 6, 10, 3, 0x1F);
    win_show(1, top);
    // Changing the lower buffer directly and refreshing it shows the change
    // where it is not covered, and the top stays above.
    low->buffer[0] = 'Z';
    // Row 2, column 6 of the buffer, at byte (1 * 10 + 5) * 2 = 30, is screen cell 10,6. The top
    // window covers it, so the 'Y' may reach the background but not the screen.
    low->buffer[(1 * 10 + 5) * 2] = 'Y';
    win_refresh(low);
    EXPECT_EQ(ch_at(video_surface(), 5, 5), 'Z');
    EXPECT_EQ(ch_at(background_buffer, 10, 6), 'Y');
    EXPECT_EQ(ch_at(video_surface(), 10, 6), ' ');
    EXPECT_EQ(attr_at(video_surface(), 10, 6), 0x1F);
}

TEST_F(WindowTest, RebuildDrawsShownLowerWindowsOnly) {
    Window* a = open_window(2, 2, 5, 2, 0x2F);
    win_show(1, a);
    // Left unshown on purpose: it sits in the list between two shown windows, and the rebuild has
    // to pass over it without stopping.
    Window* hidden = open_window(10, 2, 5, 2, 0x3F);
    Window* b = open_window(20, 2, 5, 2, 0x4F);
    win_show(1, b);
    Window* top = open_window(30, 2, 5, 2, 0x5F);
    win_show(1, top);
    (void)hidden;
    win_rebuild_background();
    EXPECT_EQ(attr_at(background_buffer, 2, 2), 0x2F);
    EXPECT_EQ(attr_at(background_buffer, 10, 2), 0x0F);
    EXPECT_EQ(attr_at(background_buffer, 20, 2), 0x4F);
    // The top window is shown but left out, since the background is what appears when it goes
    // away.
    EXPECT_EQ(attr_at(background_buffer, 30, 2), 0x0F);
    // The background has 50 rows, twice what the screen shows, and this is its very last cell.
    EXPECT_EQ(attr_at(background_buffer, 80, 50), 0x0F);
}

// ---- Drawing at the screen edges ---------------------------------------------------

TEST_F(WindowTest, DrawClipsAtEveryScreenEdge) {
    struct Case {
        std::int16_t x, y;
        std::uint8_t width, height;
    };
    const Case cases[] = {
        {-3, 4, 8, 3},    // left
        {76, 4, 8, 3},    // right
        {10, -1, 6, 4},   // top
        {10, 23, 6, 5},   // bottom
        {-2, -2, 10, 5},  // top left
        {75, 22, 10, 6},  // bottom right
        {1, 1, 80, 25},   // the whole screen
    };
    for (const Case& c : cases) {
        // Repeats the fixture's set-up by hand so that each case starts on a blank desktop.
        // Otherwise letters from the previous window could be taken for a clipping error.
        SetUp();
        Window* w = open_window(c.x, c.y, c.width, c.height, 0x1F);
        ASSERT_NE(w, nullptr);
        for (int r = 0; r < c.height; ++r) {
            for (int col = 0; col < c.width; ++col) {
                // The letter depends on row and column, so a shift in either direction changes it:
                // row 1, column 2 holds 'a' + 9 = 'j'.
                w->buffer[(r * c.width + col) * 2] = static_cast<std::uint8_t>('a' + (r * 7 + col) % 26);
            }
        }
        // The window was never shown; win_draw paints the buffer onto the given surface
        // regardless.
        win_draw(video_surface(), w);
        for (int r = 1; r <= 25; ++r) {
            for (int col = 1; col <= 80; ++col) {
                // Converts the screen cell into a zero-based cell of the window. For x = -3 screen
                // column 1 gives 4, so the first four window columns are the ones cut off.
                const int br = r - c.y;
                const int bc = col - c.x;
                const bool inside = br >= 0 && br < c.height && bc >= 0 && bc < c.width;
                const std::uint8_t want =
                    inside ? static_cast<std::uint8_t>('a' + (br * 7 + bc) % 26) : ' ';
                ASSERT_EQ(ch_at(video_surface(), col, r), want)
                    << "window " << c.x << "," << c.y << " cell " << col << "," << r;
                ASSERT_EQ(attr_at(video_surface(), col, r), inside ? 0x1F : 0x0F);
            }
        }
        // Rows below the screen's 25 stay untouched.
        ASSERT_EQ(ch_at(video_surface(), 1, 26), ' ');
        win_close(&w);
    }
}

// The fields are changed directly between the calls, because win_overlap works out the rectangles
// from their current values. A shadow adds one column and one row at the far side, a frame one
// cell on every side, and sharing a single column or row already counts as overlap.
TEST_F(WindowTest, OverlapCountsFrameShadowAndInclusiveEdges) {
    Window* a = open_window(10, 10, 5, 3, 0x1F, 0, no_frame);   // 10..14 x 10..12
    Window* b = open_window(15, 10, 5, 3, 0x1F, 0, no_frame);   // 15..19
    EXPECT_FALSE(win_overlap(a, b));
    b->shadow_attr = 0;
    a->shadow_attr = 8;                                          // a reaches column 15
    EXPECT_TRUE(win_overlap(a, b));
    EXPECT_TRUE(win_overlap(b, a));
    a->shadow_attr = 0;
    b->frame = single_line_frame;                                // b reaches column 14
    EXPECT_TRUE(win_overlap(a, b));
    Window* c = open_window(10, 14, 5, 3, 0x1F, 0, no_frame);   // rows 14..16
    EXPECT_FALSE(win_overlap(a, c));
    c->frame = single_line_frame;                                // row 13
    // The framed c now begins at row 13 but a ends at row 12, so they are neighbours without a
    // common cell. The shadow set next closes that gap.
    EXPECT_FALSE(win_overlap(a, c));
    a->shadow_attr = 8;                                          // a reaches row 13
    EXPECT_TRUE(win_overlap(a, c));
    EXPECT_FALSE(win_overlap(a, nullptr));
}

TEST_F(WindowTest, DesktopRecordCoversTheScreenOverTheBackground) {
    EXPECT_EQ(desktop.x, 1);
    EXPECT_EQ(desktop.y, 1);
    EXPECT_EQ(desktop.width, 80);
    // The record is taller than a window may be, and its 80 * 50 cells of two bytes make the 8000
    // bytes checked below. Its buffer is background_buffer itself, not a copy.
    EXPECT_EQ(desktop.height, 50);
    EXPECT_EQ(desktop.attr, 0x0F);
    EXPECT_EQ(desktop.frame[0], 0);
    EXPECT_EQ(desktop.shadow_attr, 0);
    EXPECT_EQ(desktop.shown, 1);
    EXPECT_EQ(desktop.buffer, background_buffer);
    EXPECT_EQ(desktop.buffer_size, 8000);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(background_buffer) % 16, 0u);
}

namespace {

// Brings the window system up in a fresh process, changes the mode and the
// text attribute, and exits; the first exit handler (run last) reports what
// the screen restore left.
[[noreturn]] void restore_child() {
    // Exit handlers run in reverse order of registration. Registering this one before win_init
    // makes it run after those that start-up adds, when their restoring is finished.
    std::atexit([] {
        const bool ok = bios_video_mode().mode == 3 && background_buffer == nullptr &&
                        presenter_kind() == PresenterKind::none;
        std::fprintf(stderr, ok ? "restored\n" : "not restored\n");
    });
    static std::FILE* sink = std::fopen("/dev/null", "w");
    presenter_start_headless(sink);
    win_init();
    // win_init set the console attribute 0x0F.
    console_clear_screen();
    // _Exit skips the exit handlers and ends with code 3, so a wrong attribute fails the parent's
    // check on both the code and the message.
    if (video_memory()[1] != 0x0F) std::_Exit(3);
    // Leaves mode 3, so that finding it again in the handler proves that it was put back.
    bios_video_set_mode(7);
    std::exit(0);
}

}  // namespace

TEST(WindowSystem, ExitPutsBackTheModeAndFreesTheBackground) {
    // This style starts the test program anew for the child, so no earlier test's window state is
    // carried into restore_child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The caret matters: without it the pattern would also match "not restored".
    EXPECT_EXIT(restore_child(), ::testing::ExitedWithCode(0), "^restored");
}
