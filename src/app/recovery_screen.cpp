/*
 * Sets up and runs the screen on which the user picks data files and answers the purge question
 * before the fix run. recovery_screen_open makes the window and fills it from tables of texts,
 * grid lines and colours; recovery_screen_run must follow it, since it adds only the names, the
 * answer and the cursor. Two numberings run side by side: a file number counts the whole
 * catalogue, a box number only the listed files. The choices are left in file_selected,
 * purge_answer and recovery_last_key.
 */
#include "app/recovery_screen.h"

#include <array>
#include <cstring>

#include "app/catalogue.h"
#include "input/keyboard.h"
#include "screen/frame.h"
#include "screen/window.h"
#include "ui/field.h"
#include "ui/text.h"

char purge_answer[2] = "Y";
std::uint8_t recovery_last_key = 0;
Window* recovery_window = nullptr;

namespace {

constexpr int window_column = 2;
constexpr int window_row = 2;
constexpr int window_width = 78;
constexpr int window_height = 23;
constexpr std::uint8_t window_attr = 0x3F;
constexpr std::uint8_t window_frame_attr = 0x3E;
constexpr std::uint8_t window_shadow_attr = 8;
constexpr const char window_title[] = "\xC4 File Recovery \xC4";

constexpr std::uint8_t note_attr = 0x4B;
constexpr std::uint8_t grid_attr = 0x1F;
constexpr std::uint8_t selected_attr = 0x70;
constexpr std::uint8_t unselected_attr = 0x1F;
constexpr std::uint8_t cursor_attr = 0x9F;

struct PlacedText {
    int row;
    int column;
    const char* text;
};

constexpr std::array<PlacedText, 15> screen_texts{{
    {1, 4, "This module will enable you to purge all deleted records, and/or rebuild"},
    {2, 4, "any  damaged  index  files.   You  may  restrict the recovery process to"},
    {3, 4, "specific files if desired."},
    {5, 5, "NOTE :- Be sure to have at least  one  backup of your data BEFORE you"},
    {6, 13, "continue with this process.  You may have to restore the data"},
    {7, 13, "files  if  this process fails.  If you do not have any recent"},
    {8, 13, "backups of your data files, press ESC and make some now."},
    {11, 4, "Selected Files"},
    {13, 2, "Use \x18\x19\x1A\x1B to move"},
    {14, 2, "between Files."},
    {15, 2, "Press S to Select &"},
    {16, 2, "Unselect Files."},
    {18, 2, "Selected/UnSelected"},
    {21, 9, "Press 'Y' or 'N' to select:--  Purge Deleted Records (Y/N)"},
    {23, 21, "Press Esc to Abort or F10 to Continue."},
}};

// The grid: columns 22 to 74, a vertical line every 13 columns, rows 11 to 19.
constexpr int grid_left = 22;
constexpr int grid_right = 74;
constexpr int grid_top = 11;
constexpr int grid_bottom = 19;
// One border column plus the 12 characters of a name, which puts the vertical lines at 22, 35, 48,
// 61 and 74, the last being grid_right.
constexpr int grid_step = 13;
constexpr int grid_columns = 4;
constexpr int box_count = 16;
constexpr int name_width = 12;

// Line characters of one grid row: left end, crossing, right end, filler.
struct GridLine {
    char left, cross, right, fill;
};
constexpr GridLine grid_top_line{'\xDA', '\xC2', '\xBF', '\xC4'};
constexpr GridLine grid_box_line{'\xB3', '\xB3', '\xB3', ' '};
constexpr GridLine grid_separator_line{'\xC3', '\xC5', '\xB4', '\xC4'};
constexpr GridLine grid_bottom_line{'\xC0', '\xC1', '\xD9', '\xC4'};

// Rows at an odd distance from row 11 (12, 14, 16, 18) hold names; 13, 15 and 17 are separators. A
// row outside the grid gives nullptr.
const GridLine* grid_line_of(int row) {
    if (row == grid_top) return &grid_top_line;
    if (row == grid_bottom) return &grid_bottom_line;
    if (row < grid_top || row > grid_bottom) return nullptr;
    return (row - grid_top) % 2 == 1 ? &grid_box_line : &grid_separator_line;
}

// Row `row` of the fixed text, 78 characters: the texts placed on it and the
// grid's part of it.
void screen_row_build(char* out, int row) {
    // out needs room for 79 characters, the row and its terminator.
    std::memset(out, ' ', window_width);
    out[window_width] = '\0';
    for (const PlacedText& placed : screen_texts) {
        if (placed.row != row) continue;
        const std::size_t length = std::strlen(placed.text);
        // Columns count from 1, so a text for column 4 starts at out[3]. Nothing clips the copy: a
        // new text must end by column 78.
        std::memcpy(out + placed.column - 1, placed.text, length);
    }
    const GridLine* line = grid_line_of(row);
    if (line == nullptr) return;
    // The grid is laid over the texts, fillers included, so a text on rows 11 to 19 has to end
    // before column 22.
    for (int column = grid_left; column <= grid_right; ++column) {
        char c = line->fill;
        // Both ends are also multiples of grid_step away from grid_left (0 and 52), so they must
        // be tested before the crossings.
        if (column == grid_left) c = line->left;
        else if (column == grid_right) c = line->right;
        else if ((column - grid_left) % grid_step == 0) c = line->cross;
        out[column - 1] = c;
    }
}

struct AttrSpan {
    int row_from, row_to, column, count;
    std::uint8_t attr;
};

// The single words are found by counting in screen_texts: "Esc" is 6 characters into the text at
// column 21, hence 27, and "F10" is 22 in, hence 43. Moving a text means moving its span too.
constexpr std::array<AttrSpan, 6> screen_colours{{
    {5, 8, 5, 69, note_attr},                                           // the NOTE paragraph
    {grid_top, grid_bottom, grid_left, grid_right - grid_left + 1, grid_attr},
    {18, 18, 2, 8, selected_attr},                                      // "Selected"
    {18, 18, 11, 10, unselected_attr},                                  // "UnSelected"
    {23, 23, 27, 3, note_attr},                                         // "Esc"
    {23, 23, 43, 3, note_attr},                                         // "F10"
}};

void write_at(const char* text, std::uint8_t attr, int column, int row) {
    win_write(text, attr, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row), recovery_window);
}

void write_char(char c, std::uint8_t attr, int column, int row) {
    const char text[2] = {c, '\0'};
    write_at(text, attr, column, row);
}

void answer_show() {
    // The question fills columns 9 to 66 of row 21, so the answer stands one blank after it.
    field_show(68, 21, purge_answer, 'C', "U", 0, 0, 0, recovery_window);
}

// File and box are passed separately because an unlisted file has no box: the file gives the name,
// the box its position.
void name_show(int file, int box, std::uint8_t attr) {
    char name[text_buffer_size];
    text_pad(name, file_names[file][0], name_width, 1);
    const BoxPlace place = recovery_box_place(box);
    write_at(name, attr, place.name_column, place.name_row);
}

// The marks around box b: the cursor, or the plain border that erases it.
void box_marks(int box, bool cursor) {
    const BoxPlace place = recovery_box_place(box);
    const std::uint8_t attr = cursor ? cursor_attr : grid_attr;
    // The plain characters are those the grid was drawn with. No mark lies on a crossing (column
    // 28 is 6 past the line at 22), so the two line characters are enough to restore it.
    write_char(cursor ? '\x1F' : '\xC4', attr, place.top_column, place.top_row);
    write_char(cursor ? '\x10' : '\xB3', attr, place.left_column, place.left_row);
    write_char(cursor ? '\x11' : '\xB3', attr, place.right_column, place.right_row);
    write_char(cursor ? '\x1E' : '\xC4', attr, place.bottom_column, place.bottom_row);
}

// Arrows are judged by the file number p alone. Unlisted files are not looked at here;
// recovery_screen_run takes back a move that finds too few listed ones.
bool key_accepted(std::uint8_t key, int p) {
    const int files = catalogue_file_count;
    switch (key) {
        case key_esc:
        case key_f10:
        case 'N':
        case 'S':
        case 'Y':
            return true;
        case key_right: return p < box_count && p < files;
        case key_left: return p > 1;
        case key_up: return p > grid_columns;
        // There must be a file four places on: with 12 files, p = 8 passes (11 < 12) and p = 9 is
        // refused.
        case key_down: return p < box_count - 3 && p + 3 < files;
        default: return false;
    }
}

}  // namespace

// Box 6 is the second box of the second row: c = 13 and r = 2, so its name starts at column 36,
// row 14, between the borders at columns 35 and 48.
BoxPlace recovery_box_place(int box) {
    const int c = ((box - 1) % grid_columns) * grid_step;
    const int r = ((box - 1) / grid_columns) * 2;
    return BoxPlace{23 + c, 12 + r, 28 + c, 11 + r, 22 + c, 12 + r, 35 + c, 12 + r, 28 + c, 13 + r};
}

Window* recovery_screen_open() {
    // Cleared first, so that a failed open does not leave the window of an earlier call behind.
    recovery_window = nullptr;
    if (!win_open(0, window_column, window_row, window_width, window_height, window_attr,
                  window_frame_attr, window_shadow_attr, single_line_frame.data(), 0, window_title))
        return nullptr;
    recovery_window = top_window;
    char row_text[window_width + 1];
    for (int row = 1; row <= window_height; ++row) {
        screen_row_build(row_text, row);
        write_at(row_text, 0, 1, row);
    }
    // Colours go on after the texts, since writing a row afterwards would also write its attribute
    // over them.
    for (const AttrSpan& span : screen_colours)
        for (int row = span.row_from; row <= span.row_to; ++row)
            win_fill_attr(static_cast<std::uint8_t>(span.count), span.attr, static_cast<std::uint8_t>(span.column),
                          static_cast<std::uint8_t>(row), recovery_window);
    return recovery_window;
}

void recovery_screen_run() {
    const int files = catalogue_file_count;
    win_show(1, recovery_window);
    // Each run starts again from "Y", whatever was answered before.
    std::strcpy(purge_answer, "Y");
    answer_show();
    int box = 0;
    for (int file = 1; file <= files; ++file)
        if (file_listed[file]) name_show(file, ++box, selected_attr);

    // p is the file under the cursor and b the box it is shown in; they drift apart as soon as an
    // unlisted file is passed, so every move has to keep both in step.
    int p = 1;
    int b = 1;
    std::uint8_t key = 0;
    do {
        box_marks(b, true);
        const int kept_p = p;
        const int kept_b = b;
        // Only up and down count their steps. Starting at 4 lets the other keys pass the test
        // after the switch.
        int moves = 4;
        do key = key_upper(getkey());
        while (!key_accepted(key, p));

        switch (key) {
            case 'Y':
            case 'N':
                // Only the first character changes; the terminator behind it stays.
                purge_answer[0] = static_cast<char>(key);
                answer_show();
                break;
            case 'S':
                file_selected[p] = file_selected[p] ? 0 : 1;
                name_show(p, b, file_selected[p] ? selected_attr : unselected_attr);
                break;
            case key_right:
                box_marks(b, false);
                // Unlisted files are stepped over without counting a box: from file 1, with file 2
                // unlisted and file 3 listed, p becomes 3 and b becomes 2.
                do {
                    ++p;
                    if (file_listed[p]) ++b;
                } while (!file_listed[p] && p < files);
                break;
            case key_left:
                box_marks(b, false);
                do {
                    --p;
                    if (file_listed[p]) --b;
                } while (!file_listed[p] && p > 1);
                break;
            case key_down:
                box_marks(b, false);
                moves = 0;
                // One row down is four listed files on, not four file numbers. The walk also ends
                // at the last file, perhaps with fewer than 4 counted.
                do {
                    ++p;
                    if (file_listed[p]) {
                        ++b;
                        ++moves;
                    }
                } while (moves != 4 && p < files);
                break;
            case key_up:
                box_marks(b, false);
                moves = 0;
                do {
                    --p;
                    if (file_listed[p]) {
                        --b;
                        ++moves;
                    }
                } while (moves != 4 && p > 1);
                break;
            default:
                break;
        }
        // A walk that ended on an unlisted file, or short of a full row, is undone here, and the
        // next pass draws the cursor back in its old box.
        if (!(moves == 4 && p >= 1 && p <= files && file_listed[p])) {
            p = kept_p;
            b = kept_b;
        }
    } while (key != key_esc && key != key_f10);
    recovery_last_key = key;
    // The window is hidden but not closed, so recovery_window remains usable.
    win_show(0, recovery_window);
}
