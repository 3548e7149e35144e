/*
 * Checks how windows are drawn, moved and taken away on the text screen: frames with titles,
 * shadows, steps of one cell and the one-line message window. A test opens a window, shows it and
 * reads characters and attributes back from the video surface, or from the background buffer that
 * holds what lies beneath the top window. Screen positions count from 1, and a window's position
 * and size are those of its interior, so a frame lies one cell outside them. The window list,
 * attribute table and restore switch are globals, which is why tests that go through several
 * windows call SetUp() again in between.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "screen/frame.h"
#include "screen/video.h"
#include "screen/window.h"
#include "screen_fixture.h"

namespace {

// A frame is eight characters, clockwise from the top edge: top, top right corner, right, bottom
// right, bottom, bottom left, left, top left.
const std::uint8_t* single = single_line_frame.data();
// Zeros mean that the window has no frame, so its outer rectangle is the interior itself.
constexpr std::uint8_t no_frame[8] = {0, 0, 0, 0, 0, 0, 0, 0};
// Every frame character its own, to see which one lands where.
constexpr std::uint8_t marked_frame[8] = {'t', '1', 'r', '2', 'b', '3', 'l', '4'};

// Opens a window that stays hidden until win_show. win_open only tells whether it succeeded, so
// the new window is taken from top_window, where opening has put it; nullptr means that it was
// refused.
Window* open_window(std::int16_t x, std::int16_t y, std::uint8_t width, std::uint8_t height,
                    std::uint8_t shadow, const std::uint8_t* frame, std::uint8_t title_pos = 1,
                    const char* title = "", std::uint8_t attr = 0x1F,
                    std::uint8_t frame_attr = 0x1E) {
    if (!win_open(0, x, y, width, height, attr, frame_attr, shadow, frame, title_pos, title)) {
        return nullptr;
    }
    return top_window;
}

using FrameTest = ScreenTest;

}  // namespace

// ---- Frames and titles -----------------------------------------------------------

TEST_F(FrameTest, FrameSurroundsTheInteriorInItsAttribute) {
    // The interior is columns 10 to 15 and rows 5 to 7, which puts the frame on columns 9 and 16
    // and rows 4 and 8.
    Window* w = open_window(10, 5, 6, 3, 0, marked_frame);
    win_show(1, w);
    EXPECT_EQ(screen_text(9, 4, 8), "4tttttt1");
    EXPECT_EQ(screen_text(9, 8, 8), "3bbbbbb2");
    EXPECT_EQ(screen_column(9, 4, 5), "4lll3");
    EXPECT_EQ(screen_column(16, 4, 5), "1rrr2");
    EXPECT_EQ(attr_at(video_surface(), 9, 4), 0x1E);
    EXPECT_EQ(attr_at(video_surface(), 16, 8), 0x1E);
    EXPECT_EQ(attr_at(video_surface(), 10, 5), 0x1F);
    EXPECT_EQ(attr_at(video_surface(), 8, 4), 0x0F);
}

TEST_F(FrameTest, FrameAttributeIsTranslatedOnTheScreen) {
    // Windows keep their own attributes and the table changes them as they are drawn: here 0x71
    // becomes 0x70 and 0x4E becomes 0x0F.
    attr_table = &mono_table;
    Window* w = open_window(10, 5, 6, 3, 0, single, 1, "", 0x4E, 0x71);
    win_show(1, w);
    EXPECT_EQ(attr_at(video_surface(), 9, 4), 0x70);
    EXPECT_EQ(attr_at(video_surface(), 10, 5), 0x0F);
}

TEST_F(FrameTest, TitleTakesItsPlaceInAllTwelvePositions) {
    // Outer rectangle 10 wide and 7 high: the interior is 8 x 5 at 11,6.
    struct Case {
        std::uint8_t pos;
        int index;   // where the title starts in its line
    };
    // An end title stops just before the corner: 10 - 1 - 2 = 7 in the ten-character lines, 7 - 1
    // - 2 = 4 in the seven-character columns.
    const Case cases[] = {
        {0, 1}, {1, 3}, {2, 7},    // top: start, centred ((10-2+1)/2-1), end
        {3, 1}, {4, 3}, {5, 7},    // bottom
        {6, 1}, {7, 2}, {8, 4},    // left, downwards: centred ((7-2+1)/2-1)
        {9, 1}, {10, 2}, {11, 4},  // right
    };
    for (const Case& c : cases) {
        SetUp();
        Window* w = open_window(11, 6, 8, 5, 0, marked_frame, c.pos, "AB");
        win_show(1, w);
        // Positions come in threes, one group for each side: 7 / 3 = 2 is the left edge, and the
        // remainder 1 means centred.
        const int side = c.pos / 3;
        std::string line;
        if (side == 0) line = screen_text(10, 5, 10);
        if (side == 1) line = screen_text(10, 11, 10);
        if (side == 2) line = screen_column(10, 5, 7);
        if (side == 3) line = screen_column(19, 5, 7);
        std::string want = side == 0   ? "4tttttttt1"
                           : side == 1 ? "3bbbbbbbb2"
                           : side == 2 ? "4lllll3"
                                       : "1rrrrr2";
        want.replace(static_cast<std::size_t>(c.index), 2, "AB");
        EXPECT_EQ(line, want) << "title position " << int(c.pos);
        // The other three lines carry no title.
        if (side != 0) {
            EXPECT_EQ(screen_text(10, 5, 10), "4tttttttt1") << int(c.pos);
        }
        if (side != 3) {
            EXPECT_EQ(screen_column(19, 5, 7), "1rrrrr2") << int(c.pos);
        }
    }
}

TEST_F(FrameTest, LongTitleIsCutToTheLineLessTwo) {
    struct Case {
        std::uint8_t pos;
        const char* want;
    };
    // Twelve characters are cut to 10 - 2 = 8. Centred, they start at (10 - 8 + 1) / 2 - 1 = 0; at
    // the start or the end of the line they start at 1, and both corners survive.
    const Case cases[] = {
        {1, "ABCDEFGHt1"},   // centred: the cut title starts over the corner
        {0, "4ABCDEFGH1"},
        {2, "4ABCDEFGH1"},
    };
    for (const Case& c : cases) {
        SetUp();
        Window* w = open_window(11, 6, 8, 5, 0, marked_frame, c.pos, "ABCDEFGHIJKL");
        win_show(1, w);
        EXPECT_EQ(screen_text(10, 5, 10), c.want) << int(c.pos);
    }
}

TEST_F(FrameTest, TitleAndEdgeExamplesOfTheSingleLineFrame) {
    Window* w = open_window(11, 6, 8, 5, 0, single, 1, "AB");
    win_show(1, w);
    EXPECT_EQ(screen_text(10, 5, 10), "\xDA\xC4\xC4" "AB" "\xC4\xC4\xC4\xC4\xBF");
}

TEST_F(FrameTest, ShortestLinesTakeOneTitleCharacter) {
    // A 1 x 1 interior has outer lines of 3 characters: one title character
    // fits, centred at index 0, over the corner.
    Window* w = open_window(11, 6, 1, 1, 0, marked_frame, 1, "XYZ");
    win_show(1, w);
    EXPECT_EQ(screen_text(10, 5, 3), "Xt1");
    // Down the left edge it is written first, so the top line covers it.
    SetUp();
    w = open_window(11, 6, 1, 1, 0, marked_frame, 7, "XYZ");
    win_show(1, w);
    EXPECT_EQ(screen_column(10, 5, 3), "4l3");
    SetUp();
    // An end title of one character starts at 3 - 1 - 1 = 1, between the corners, so the top line
    // does not cover it.
    w = open_window(11, 6, 1, 1, 0, marked_frame, 8, "XYZ");
    win_show(1, w);
    EXPECT_EQ(screen_column(10, 5, 3), "4X3");
}

TEST_F(FrameTest, FrameClippedAtTheLeftAndTopShowsTheRest) {
    // Outer rectangle starting at column 0: no left column, the top line from
    // its second character.
    Window* w = open_window(1, 5, 6, 3, 0, marked_frame, 0, "");
    win_show(1, w);
    EXPECT_EQ(screen_text(1, 4, 8), "tttttt1 ");
    EXPECT_EQ(screen_text(1, 8, 7), "bbbbbb2");
    EXPECT_EQ(screen_column(7, 4, 5), "1rrr2");
    EXPECT_EQ(ch_at(video_surface(), 1, 5), ' ');   // interior, no left edge
    SetUp();
    // Outer rectangle starting at row 0: the side columns from their second character.
    w = open_window(10, 1, 6, 3, 0, marked_frame, 0, "");
    win_show(1, w);
    EXPECT_EQ(screen_column(9, 1, 4), "lll3");
    EXPECT_EQ(screen_column(16, 1, 4), "rrr2");
    // The interior takes rows 1 to 3, so the bottom line still has its place on row 4.
    EXPECT_EQ(screen_text(9, 4, 8), "3bbbbbb2");
}

TEST_F(FrameTest, FrameClippedAtTheRightAndBottomIsCut) {
    Window* w = open_window(76, 23, 5, 3, 0, marked_frame, 0, "");
    ASSERT_NE(w, nullptr);
    win_show(1, w);
    // Outer rectangle 75..81 x 22..26: no right column, no bottom line.
    EXPECT_EQ(screen_text(75, 22, 6), "4ttttt");
    EXPECT_EQ(screen_column(75, 22, 4), "4lll");
    EXPECT_EQ(ch_at(video_surface(), 75, 26), ' ');   // below the screen: untouched
    // Column 81 of row 22 has the same address as column 1 of row 23, so a right corner that was
    // not clipped would turn up here.
    EXPECT_EQ(ch_at(video_surface(), 1, 23), ' ');    // no wrap onto the next row
    EXPECT_EQ(ch_at(video_surface(), 1, 26), ' ');
}

TEST_F(FrameTest, WindowWithoutFrameDrawsNone) {
    // The title is given to show that it goes with the frame: without one, neither is drawn.
    Window* w = open_window(10, 5, 6, 3, 0, no_frame, 1, "title");
    win_show(1, w);
    EXPECT_EQ(screen_text(9, 4, 8), std::string(8, ' '));
    EXPECT_EQ(attr_at(video_surface(), 9, 4), 0x0F);
    EXPECT_EQ(attr_at(video_surface(), 10, 5), 0x1F);
}

// ---- Shadows -------------------------------------------------------------------

TEST_F(FrameTest, ShadowOfTheResolutionWindowGeometry) {
    desktop_pattern();
    // The outer rectangle is columns 1 to 80 and rows 19 to 24. Its shadow would take column 81,
    // which is off the screen, and row 25 from column 2 on.
    Window* w = open_window(2, 20, 78, 4, 8, single, 1, "");
    win_show(1, w);
    EXPECT_EQ(ch_at(video_surface(), 1, 19), 0xDA);
    EXPECT_EQ(ch_at(video_surface(), 80, 19), 0xBF);
    EXPECT_EQ(ch_at(video_surface(), 1, 24), 0xC0);
    EXPECT_EQ(ch_at(video_surface(), 80, 24), 0xD9);
    // Row 25, columns 2 to 80, keeps its characters in the shadow colour.
    EXPECT_NE(attr_at(video_surface(), 1, 25), 0x08);
    for (int c = 2; c <= 80; ++c) {
        ASSERT_EQ(attr_at(video_surface(), c, 25), 0x08) << c;
        // A shadow changes only the colour; the character beneath stays readable.
        ASSERT_EQ(ch_at(video_surface(), c, 25), ch_at(background_buffer, c, 25)) << c;
    }
    // Column 81 lies off the screen: nothing wraps to column 1 of the next rows.
    EXPECT_EQ(attr_at(video_surface(), 1, 25), attr_at(background_buffer, 1, 25));
    EXPECT_EQ(attr_at(video_surface(), 1, 26), attr_at(background_buffer, 1, 26));
}

TEST_F(FrameTest, ShadowStripsSitOneCellRightAndDown) {
    Window* w = open_window(10, 5, 6, 3, 8, single, 1, "");
    win_show(1, w);
    // Outer 9..16 x 4..8; vertical strip column 17 rows 5..9, horizontal row 9 columns 10..17.
    EXPECT_EQ(attr_at(video_surface(), 17, 4), 0x0F);
    for (int r = 5; r <= 9; ++r) EXPECT_EQ(attr_at(video_surface(), 17, r), 0x08) << r;
    EXPECT_EQ(attr_at(video_surface(), 9, 9), 0x0F);
    for (int c = 10; c <= 17; ++c) EXPECT_EQ(attr_at(video_surface(), c, 9), 0x08) << c;
    EXPECT_EQ(attr_at(video_surface(), 18, 9), 0x0F);
    EXPECT_EQ(attr_at(video_surface(), 17, 10), 0x0F);
}

TEST_F(FrameTest, ShadowAttributeIsTranslated) {
    attr_table = &mono_table;
    // With no frame the outer rectangle is columns 10 to 15, so the vertical strip is column 16,
    // from row 6 on.
    Window* w = open_window(10, 5, 6, 3, 0x11, no_frame, 1, "");
    win_show(1, w);
    EXPECT_EQ(attr_at(video_surface(), 16, 6), 0x08);
    // Painting into the background buffer must go through the same table as painting on the
    // screen.
    shadow_paint(shadow_add, w, background_buffer);
    EXPECT_EQ(attr_at(background_buffer, 16, 6), 0x08);
}

TEST_F(FrameTest, ShadowOffTheScreenIsNotDrawn) {
    // A frameless window on the last row and column: both strips are off.
    Window* w = open_window(71, 23, 10, 3, 8, no_frame, 1, "");
    win_show(1, w);
    const auto shown = snapshot(video_surface());
    for (int r = 1; r <= 25; ++r) {
        for (int c = 1; c <= 80; ++c) {
            const bool inside = c >= 71 && r >= 23;
            ASSERT_EQ(attr_at(video_surface(), c, r), inside ? 0x1F : 0x0F) << c << "," << r;
        }
    }
    // Row 26 is the first one past the screen, where the horizontal strip would land if it were
    // not clipped.
    EXPECT_EQ(attr_at(video_surface(), 1, 26), 0x0F);
    // A window moved past the left edge has its vertical strip on the screen
    // only when that column is.
    SetUp();
    // The interior covers columns -5 to 2 and rows 5 to 6. The vertical strip is column 3; the
    // horizontal one on row 7 runs from -4 to 3, of which 1 to 3 can be seen.
    w = open_window(-5, 5, 8, 2, 8, no_frame, 1, "");
    win_show(1, w);
    EXPECT_EQ(attr_at(video_surface(), 3, 6), 0x08);
    EXPECT_EQ(attr_at(video_surface(), 1, 7), 0x08);
    EXPECT_EQ(attr_at(video_surface(), 3, 7), 0x08);
    EXPECT_EQ(attr_at(video_surface(), 4, 7), 0x0F);
    (void)shown;
}

TEST_F(FrameTest, ShadowRemovalRestoresFromTheBackgroundOrResetsTheColour) {
    desktop_pattern();
    Window* w = open_window(10, 5, 6, 3, 8, single, 1, "");
    win_show(1, w);
    // With the switch on, as it is here, removal takes the cells from the background buffer.
    shadow_paint(shadow_remove, w, video_surface());
    for (int r = 5; r <= 9; ++r) {
        EXPECT_EQ(attr_at(video_surface(), 17, r), attr_at(background_buffer, 17, r));
    }
    shadow_paint(shadow_add, w, video_surface());
    // With the switch off the shadow's cells get the plain 0x0F instead of their former colour,
    // and their characters are left alone.
    restore_from_background = 0;
    shadow_paint(shadow_remove, w, video_surface());
    for (int c = 10; c <= 17; ++c) {
        EXPECT_EQ(attr_at(video_surface(), c, 9), 0x0F);
        EXPECT_EQ(ch_at(video_surface(), c, 9), ch_at(background_buffer, c, 9));
    }
}

// ---- Moving -------------------------------------------------------------------------

TEST_F(FrameTest, StepRefusesMovesThatLeaveNothingOnTheScreen) {
    struct Case {
        std::int16_t x, y;
        std::uint8_t width, height;
        std::uint8_t direction;
        bool moves;
    };
    const Case cases[] = {
        {10, -1, 5, 3, step_up, false},    // last interior row is row 1
        {10, 0, 5, 3, step_up, true},      // last row 2
        {10, 25, 5, 1, step_down, false},  // first row is the last screen row
        {10, 24, 5, 2, step_down, true},
        {-2, 5, 4, 3, step_left, false},   // last column is column 1
        {-1, 5, 4, 3, step_left, true},
        {80, 5, 4, 3, step_right, false},  // first column is the last one
        {79, 5, 4, 3, step_right, true},
        {10, 5, 4, 3, 4, false},           // no such direction
    };
    for (const Case& c : cases) {
        // Each case needs an empty window list and a clean screen, or windows of earlier cases
        // would lie beneath this one.
        SetUp();
        Window* w = open_window(c.x, c.y, c.width, c.height, 0, no_frame);
        ASSERT_NE(w, nullptr);
        win_show(1, w);
        const std::int16_t x = w->x, y = w->y;
        win_step(c.direction, w);
        const bool moved = w->x != x || w->y != y;
        EXPECT_EQ(moved, c.moves) << c.x << "," << c.y << " dir " << int(c.direction);
    }
}

TEST_F(FrameTest, HiddenWindowDoesNotMove) {
    Window* w = open_window(10, 5, 6, 3, 0, single);
    win_step(step_right, w);
    EXPECT_EQ(w->x, 10);
    // A null window must simply be ignored.
    win_step(step_right, nullptr);
}

TEST_F(FrameTest, StepMovesPositionViewAndCursorTogether) {
    Window* w = open_window(10, 5, 6, 3, 8, single);
    // The cursor is kept in screen coordinates, not relative to the window, so each step has to
    // shift it as well: one down and two right take it from 6,12 to 7,14.
    w->cursor.row = 6;
    w->cursor.column = 12;
    win_show(1, w);
    win_step(step_down, w);
    win_step(step_right, w);
    win_step(step_right, w);
    EXPECT_EQ(w->x, 12);
    EXPECT_EQ(w->view_x, 12);
    EXPECT_EQ(w->y, 6);
    EXPECT_EQ(w->view_y, 6);
    EXPECT_EQ(w->cursor.row, 7);
    EXPECT_EQ(w->cursor.column, 14);
    win_step(step_up, w);
    win_step(step_left, w);
    EXPECT_EQ(w->x, 11);
    EXPECT_EQ(w->y, 5);
    EXPECT_EQ(w->cursor.row, 6);
    EXPECT_EQ(w->cursor.column, 13);
}

TEST_F(FrameTest, TopWindowMovedLeftRestoresItsFormerRightColumn) {
    desktop_pattern();
    // The untouched desktop, for comparison: after the window is moved and hidden, the screen must
    // match it byte for byte.
    const auto desk = snapshot(video_surface());
    Window* w = open_window(20, 5, 10, 4, 8, single, 1, "move");
    win_show(1, w);
    win_step(step_left, w);
    // Former right frame column 30 and the shadow column 31 are desktop again
    // where the moved window does not cover them now.
    for (int r = 4; r <= 9; ++r) {
        // The 30 counts from 0, so this is column 31, the old shadow column. Column 30 cannot be
        // compared, as the moved window's shadow now lies on it.
        const std::size_t i = static_cast<std::size_t>(((r - 1) * 80 + 30) * 2);
        EXPECT_EQ(video_surface()[i], desk[i]) << r;
        EXPECT_EQ(video_surface()[i + 1], desk[i + 1]) << r;
    }
    // The new right frame column is 29, the shadow column 30.
    EXPECT_EQ(ch_at(video_surface(), 29, 4), 0xBF);
    EXPECT_EQ(attr_at(video_surface(), 30, 6), 0x08);
    // Moving back and hiding leaves the desktop exactly as it was.
    win_step(step_right, w);
    win_show(0, w);
    EXPECT_EQ(snapshot(video_surface()), desk);
}

TEST_F(FrameTest, TopWindowWalkingRoundLeavesNoTrace) {
    desktop_pattern();
    const auto desk = snapshot(video_surface());
    Window* w = open_window(20, 5, 10, 4, 8, single, 1, "walk");
    win_show(1, w);
    // The steps add up to one right and one down, from 20,5 to 21,6. The path doubles back on
    // itself, so a cell wrongly saved or restored by one step is likely to be uncovered by a later
    // one.
    const std::uint8_t path[] = {step_right, step_right, step_down, step_down, step_left,
                                 step_up,    step_left,  step_up,   step_down, step_right};
    for (std::uint8_t d : path) win_step(d, w);
    EXPECT_EQ(w->x, 21);
    EXPECT_EQ(w->y, 6);
    // Hiding shows whether the desktop survived the walk; comparing this with a fresh drawing
    // shows whether the window did.
    const auto moved = snapshot(video_surface());
    win_show(0, w);
    EXPECT_EQ(snapshot(video_surface()), desk);
    // Drawn afresh at its new place, it looks as it did after the walk.
    win_show(1, w);
    EXPECT_EQ(snapshot(video_surface()), moved);
}

TEST_F(FrameTest, WithTheSwitchOffAMoveBlanksTheUncoveredLine) {
    desktop_pattern();
    // There is no shadow, so a step uncovers just one line of the old frame.
    Window* w = open_window(20, 5, 10, 4, 0, single, 1, "");
    win_show(1, w);
    restore_from_background = 0;
    win_step(step_down, w);
    // The former top frame row 4 is blank now.
    EXPECT_EQ(screen_text(19, 4, 12), std::string(12, ' '));
    EXPECT_EQ(attr_at(video_surface(), 19, 4), 0x0F);
    EXPECT_EQ(attr_at(video_surface(), 30, 4), 0x0F);
    win_step(step_right, w);
    // After the step down the frame covers rows 5 to 10; the step right uncovers its old left
    // column, 19, on those six rows.
    EXPECT_EQ(screen_column(19, 5, 6), std::string(6, ' '));
}

TEST_F(FrameTest, LowerWindowMovesBelowTheTop) {
    Window* low = open_window(10, 5, 10, 4, 0, single, 1, "", 0x2F, 0x2E);
    win_show(1, low);
    Window* top = open_window(14, 6, 10, 3, 0, single, 1, "", 0x1F, 0x1E);
    // Text written while the window is still hidden is kept and appears once it is shown.
    win_write("TOP", 0, 1, 1, top);
    win_show(1, top);
    // Stepping the lower window must neither raise it nor draw it over the top one where they
    // overlap.
    win_step(step_right, low);
    EXPECT_EQ(low->x, 11);
    EXPECT_EQ(top_window, top);
    EXPECT_EQ(screen_text(14, 6, 3), "TOP");
    EXPECT_EQ(ch_at(video_surface(), 10, 4), 0xDA);        // low's new top-left corner
    // The lower window is also part of what lies beneath the top one, so it has to be redrawn in
    // the background buffer too, or moving the top window would bring back the old picture.
    EXPECT_EQ(attr_at(background_buffer, 10, 4), 0x2E);
    EXPECT_EQ(attr_at(video_surface(), 9, 4), 0x0F);       // former corner: desktop
}

// ---- The message window ------------------------------------------------------------

TEST_F(FrameTest, MessageWindowSitsInTheTopRightCorner) {
    win_message(nullptr, "Done");
    ASSERT_NE(message_window, nullptr);
    EXPECT_EQ(message_window, top_window);
    // The text gets an arrow and a blank on either side: 4 + 4 = 8 columns, and 80 - 8 + 1 = 73.
    // Arrows and blanks have 0xCF, the text's 0x4F with the blink bit set.
    EXPECT_EQ(message_window->x, 73);
    EXPECT_EQ(message_window->y, 1);
    EXPECT_EQ(message_window->width, 8);
    EXPECT_EQ(message_window->height, 1);
    EXPECT_EQ(message_window->shadow_attr, 0);
    EXPECT_EQ(message_window->shown, 1);
    EXPECT_EQ(screen_text(73, 1, 8), "\x10 Done \x11");
    EXPECT_EQ(attr_at(video_surface(), 73, 1), 0xCF);
    EXPECT_EQ(attr_at(video_surface(), 74, 1), 0xCF);
    EXPECT_EQ(attr_at(video_surface(), 75, 1), 0x4F);
    EXPECT_EQ(attr_at(video_surface(), 78, 1), 0x4F);
    EXPECT_EQ(attr_at(video_surface(), 79, 1), 0xCF);
    EXPECT_EQ(attr_at(video_surface(), 80, 1), 0xCF);
    EXPECT_EQ(attr_at(video_surface(), 72, 1), 0x0F);
    EXPECT_EQ(attr_at(video_surface(), 73, 2), 0x0F);   // no frame, no shadow
    // An empty message closes the window and gives its cells back.
    win_message(nullptr, "");
    EXPECT_EQ(message_window, nullptr);
    EXPECT_EQ(top_window, nullptr);
    EXPECT_EQ(screen_text(73, 1, 8), std::string(8, ' '));
    EXPECT_EQ(attr_at(video_surface(), 80, 1), 0x0F);
}

TEST_F(FrameTest, NewMessageReplacesTheOldOne) {
    Window* below = open_window(10, 10, 20, 3, 0, single);
    win_show(1, below);
    win_message(nullptr, "Process Completed - Press Any Key to Continue");
    win_message(nullptr, "Two");
    int count = 0;
    for (Window* w = first_window; w != nullptr; w = w->next) ++count;
    // The window below and one message: the second message has closed the first, not covered it.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(message_window->x, 74);
    EXPECT_EQ(screen_text(74, 1, 7), "\x10 Two \x11");
    // The first message is 45 + 4 = 49 wide and began at column 32. Columns 30 to 73, left of the
    // new one, must be blank again.
    EXPECT_EQ(screen_text(30, 1, 44), std::string(44, ' '));
    win_message(nullptr, "");
    EXPECT_EQ(top_window, below);
}

TEST_F(FrameTest, MessageIsCutTo76Characters) {
    const std::string text(100, 'm');
    win_message(nullptr, text.c_str());
    ASSERT_NE(message_window, nullptr);
    // 76 + 4 = 80 fills the row exactly, with the text in columns 3 to 78.
    EXPECT_EQ(message_window->width, 80);
    EXPECT_EQ(message_window->x, 1);
    EXPECT_EQ(screen_text(3, 1, 76), std::string(76, 'm'));
    EXPECT_EQ(ch_at(video_surface(), 80, 1), 0x11);
}

TEST_F(FrameTest, MessageWindowClosedThroughAnotherHandleIsForgotten) {
    win_message(nullptr, "once");
    Window* handle = top_window;
    // Closing through a copy of the pointer must clear message_window too, or the next message
    // would try to replace a window that is already closed.
    win_close(&handle);
    EXPECT_EQ(message_window, nullptr);
    win_message(nullptr, "again");
    EXPECT_EQ(screen_text(72, 1, 9), "\x10 again \x11");
}
