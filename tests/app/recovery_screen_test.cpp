/*
 * Drives the recovery screen in-process: opens its window on a reset catalogue, feeds it scripted
 * keys, then compares characters, attributes and globals with literal expectations. The fixture
 * sets up the window module first, then the attributes and the catalogue, and opens the window
 * last. Tests share purge_answer, file_selected, recovery_last_key and the window itself, so SetUp
 * and TearDown both reset the catalogue. A KeyScript has to exist before recovery_screen_run is
 * called, since the run reads from it until F10 or Esc. The layout tests look at the window as
 * opened, the key tests at what a run leaves in it.
 */
#include "app/recovery_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/catalogue.h"
#include "input/keyboard.h"
#include "screen/window.h"
#include "startup/attr_file.h"
#include "support/key_script.h"
#include "support/window_text.h"
#include "ui/field.h"

namespace {

// Must equal the window's own width, because rows are compared whole, trailing blanks included.
constexpr int width = 78;

// A window row: blanks with the given texts at their 1-based columns.
std::string row_of(std::vector<std::pair<int, std::string>> parts) {
    std::string row(width, ' ');
    // A text reaching past column 78 makes the row longer instead of being cut, so a misplaced
    // expectation fails the comparison.
    for (const auto& [column, text] : parts) row.replace(static_cast<std::size_t>(column - 1), text.size(), text);
    return row;
}

// These are code page 437 line-drawing bytes. Four boxes of 12 and five borders make 53 columns,
// so a grid starting at column 22 ends at column 74.
const std::string rule(12, '\xC4');
const std::string gap(12, ' ');
const std::string grid_top = "\xDA" + rule + "\xC2" + rule + "\xC2" + rule + "\xC2" + rule + "\xBF";
const std::string grid_box = "\xB3" + gap + "\xB3" + gap + "\xB3" + gap + "\xB3" + gap + "\xB3";
const std::string grid_separator = "\xC3" + rule + "\xC5" + rule + "\xC5" + rule + "\xC5" + rule + "\xB4";
const std::string grid_bottom = "\xC0" + rule + "\xC1" + rule + "\xC1" + rule + "\xC1" + rule + "\xD9";

class RecoveryScreen : public ::testing::Test {
protected:
    void SetUp() override {
        win_init();
        attr_module_init();   // the picture letters and the field attribute
        catalogue_reset();
        window = recovery_screen_open();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use window
        // without checking it.
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        win_close(&recovery_window);
        catalogue_reset();
    }
    Window* window = nullptr;
};

TEST_F(RecoveryScreen, OpensHiddenWithItsFrameColoursAndTitle) {
    EXPECT_EQ(window, top_window);
    EXPECT_EQ(window, recovery_window);
    EXPECT_EQ(window->shown, 0);
    EXPECT_EQ(window->x, 2);
    EXPECT_EQ(window->y, 2);
    EXPECT_EQ(window->width, 78);
    EXPECT_EQ(window->height, 23);
    EXPECT_EQ(window->attr, 0x3F);
    EXPECT_EQ(window->frame_attr, 0x3E);
    EXPECT_EQ(window->shadow_attr, 8);
    EXPECT_EQ(window->title_pos, 0);
    EXPECT_STREQ(window->title, "\xC4 File Recovery \xC4");
    // The eight frame bytes run clockwise from the top edge: top, top right corner, right side,
    // and so on to the top left corner.
    const std::uint8_t frame[8] = {0xC4, 0xBF, 0xB3, 0xD9, 0xC4, 0xC0, 0xB3, 0xDA};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(window->frame[static_cast<std::size_t>(i)], frame[i]) << i;
}

TEST_F(RecoveryScreen, DrawsTheFixedTextAndTheGrid) {
    // One entry per window row; an empty entry demands a row of 78 blanks.
    const std::vector<std::pair<int, std::string>> rows[23] = {
        {{4, "This module will enable you to purge all deleted records, and/or rebuild"}},
        {{4, "any  damaged  index  files.   You  may  restrict the recovery process to"}},
        {{4, "specific files if desired."}},
        {},
        {{5, "NOTE :- Be sure to have at least  one  backup of your data BEFORE you"}},
        {{13, "continue with this process.  You may have to restore the data"}},
        {{13, "files  if  this process fails.  If you do not have any recent"}},
        {{13, "backups of your data files, press ESC and make some now."}},
        {},
        {},
        {{4, "Selected Files"}, {22, grid_top}},
        {{22, grid_box}},
        {{2, "Use \x18\x19\x1A\x1B to move"}, {22, grid_separator}},
        {{2, "between Files."}, {22, grid_box}},
        {{2, "Press S to Select &"}, {22, grid_separator}},
        {{2, "Unselect Files."}, {22, grid_box}},
        {{22, grid_separator}},
        {{2, "Selected/UnSelected"}, {22, grid_box}},
        {{22, grid_bottom}},
        {},
        {{9, "Press 'Y' or 'N' to select:--  Purge Deleted Records (Y/N)"}},
        {},
        {{21, "Press Esc to Abort or F10 to Continue."}},
    };
    for (int row = 1; row <= 23; ++row)
        EXPECT_EQ(window_row_text(window, row), row_of(rows[row - 1])) << "row " << row;
}

TEST_F(RecoveryScreen, ColoursTheNoteTheGridTheLegendAndTheKeys) {
    struct Cell {
        int column, row;
        std::uint8_t attr;
    };
    // Many cells sit on both sides of a colour's edge, such as columns 4 and 5 of row 5, so a
    // block one cell too wide or too narrow fails.
    const Cell cells[] = {
        {1, 1, 0x3F},  {4, 5, 0x3F},  {5, 5, 0x4B},   {73, 8, 0x4B},  {74, 8, 0x3F},  {40, 9, 0x3F},
        {21, 11, 0x3F}, {22, 11, 0x1F}, {74, 19, 0x1F}, {75, 15, 0x3F}, {50, 20, 0x3F},
        {2, 18, 0x70},  {9, 18, 0x70},  {10, 18, 0x3F}, {11, 18, 0x1F}, {20, 18, 0x1F}, {21, 18, 0x3F},
        {26, 23, 0x3F}, {27, 23, 0x4B}, {29, 23, 0x4B}, {30, 23, 0x3F}, {42, 23, 0x3F},
        {43, 23, 0x4B}, {45, 23, 0x4B}, {46, 23, 0x3F},
    };
    for (const Cell& c : cells)
        EXPECT_EQ(window_attr_at(window, c.column, c.row), c.attr) << c.column << "," << c.row;
}

TEST(RecoveryBoxPlace, BoxesStepThirteenColumnsAndTwoRows) {
    // Boxes are numbered from 1, four to a row. Box 6 is the second box of the second row: column
    // 23 + 13 = 36, row 12 + 2 = 14. Neighbours share a border, so right_column is left_column +
    // 13.
    const BoxPlace first = recovery_box_place(1);
    EXPECT_EQ(first.name_column, 23);
    EXPECT_EQ(first.name_row, 12);
    EXPECT_EQ(first.top_column, 28);
    EXPECT_EQ(first.top_row, 11);
    EXPECT_EQ(first.left_column, 22);
    EXPECT_EQ(first.right_column, 35);
    EXPECT_EQ(first.bottom_row, 13);
    const BoxPlace last = recovery_box_place(16);
    EXPECT_EQ(last.name_column, 23 + 39);
    EXPECT_EQ(last.name_row, 18);
    EXPECT_EQ(last.top_row, 17);
    EXPECT_EQ(last.right_column, 74);
    EXPECT_EQ(last.bottom_row, 19);
    const BoxPlace sixth = recovery_box_place(6);
    EXPECT_EQ(sixth.name_column, 36);
    EXPECT_EQ(sixth.name_row, 14);
}

struct RunCase {
    const char* what;
    std::vector<std::uint8_t> keys;
    std::uint8_t last_key;
    const char* answer;
    std::uint8_t selected;
};

TEST_F(RecoveryScreen, KeysSetTheAnswerTheSelectionAndTheLastKey) {
    // A script has to end in F10 or Esc, the keys that end the run; the letters before them work
    // in either case.
    const RunCase cases[] = {
        {"F10 straight away", {key_f10}, key_f10, "Y", 1},
        {"Esc straight away", {key_esc}, key_esc, "Y", 1},
        {"lower-case n", {'n', key_f10}, key_f10, "N", 1},
        {"N then y", {'N', 'y', key_f10}, key_f10, "Y", 1},
        {"S unselects", {'S', key_f10}, key_f10, "Y", 0},
        {"s twice selects again", {'s', 'S', key_esc}, key_esc, "Y", 1},
        {"other letters are ignored", {'x', 'Q', 'n', '1', key_enter, key_f10}, key_f10, "N", 1},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a fresh selection, the unselected box left by the case before "s twice" would
        // turn its two toggles into selected, then unselected.
        catalogue_reset();
        KeyScript keys(c.keys);
        recovery_screen_run();
        EXPECT_EQ(keys.extra_reads(), 0);
        // With no extra reads and a count equal to the script's length, the run is shown to stop
        // exactly at its last key.
        EXPECT_EQ(keys.reads(), static_cast<int>(c.keys.size()));
        EXPECT_EQ(recovery_last_key, c.last_key);
        EXPECT_STREQ(purge_answer, c.answer);
        EXPECT_EQ(file_selected[1], c.selected);
        EXPECT_EQ(window->shown, 0) << "hidden at the end";
        // The question fills columns 9 to 66 of row 21, so the answer stands after one blank, in
        // column 68.
        EXPECT_EQ(window_char_at(window, 68, 21), c.answer[0]);
        EXPECT_EQ(window_attr_at(window, 68, 21), field_attr);
        // Offset 22 is column 23, the start of box 1's name; the 11 characters are padded to the
        // box's 12.
        EXPECT_EQ(window_row_text(window, 12).substr(22, 12), "ADDRES1.DAT ");
        EXPECT_EQ(window_attr_at(window, 23, 12), c.selected ? 0x70 : 0x1F);
    }
}

TEST_F(RecoveryScreen, TheAnswerStartsAsYEachTime) {
    {
        // The block ends the first script before the second one is made.
        KeyScript keys({'N', key_f10});
        recovery_screen_run();
    }
    KeyScript keys({key_f10});
    recovery_screen_run();
    EXPECT_STREQ(purge_answer, "Y");
}

TEST_F(RecoveryScreen, WithOneFileEveryArrowIsIgnoredAndTheCursorStaysOnBoxOne) {
    // Were an arrow taken, it would erase the marks of box 1 and the answer
    // key after it would land elsewhere; the marks must still be there.
    std::vector<std::string> marks_seen;
    KeyScript keys({key_right, key_down, key_left, key_up, 'N', key_f10});
    // The callback samples the four marks at each read, so the first sample shows them drawn
    // before any key was taken.
    keys.on_read([&](int) {
        std::string marks;
        marks += window_char_at(window, 28, 11);
        marks += window_char_at(window, 22, 12);
        marks += window_char_at(window, 35, 12);
        marks += window_char_at(window, 28, 13);
        marks_seen.push_back(marks);
    });
    recovery_screen_run();
    EXPECT_EQ(keys.reads(), 6);
    ASSERT_EQ(marks_seen.size(), 6u);
    // In code page 437 these are arrows pointing into the box, listed as top, left, right and
    // bottom.
    for (const std::string& marks : marks_seen) EXPECT_EQ(marks, "\x1F\x10\x11\x1E");
    for (auto [column, row] : {std::pair{28, 11}, {22, 12}, {35, 12}, {28, 13}})
        EXPECT_EQ(window_attr_at(window, column, row), 0x9F);
    // The next box keeps its plain border.
    EXPECT_EQ(window_char_at(window, 41, 11), '\xC4');
    // Column 41 is 28 + 13, where box 2 would carry its top mark if the cursor had moved right.
    EXPECT_EQ(window_attr_at(window, 41, 11), 0x1F);
    EXPECT_STREQ(purge_answer, "N");
}

TEST_F(RecoveryScreen, AFileThatIsNotListedGetsNoBox) {
    // Cleared after the window was opened: the names are put in the boxes by the run, not by the
    // opening.
    file_listed[1] = 0;
    KeyScript keys({key_f10});
    recovery_screen_run();
    EXPECT_EQ(window_row_text(window, 12).substr(22, 12), gap);
    EXPECT_EQ(recovery_last_key, key_f10);
}

}  // namespace
