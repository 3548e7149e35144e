/*
 * Puts text straight into the cells of video memory or, while no presenter is active, writes it as
 * UTF-8 to stderr, the path being chosen afresh on each call through on_screen. On screen,
 * console_write reads the cursor once, advances a local copy while it stores characters and sets
 * the cursor at the end. On stderr just a row number and an open-line flag are kept, enough to
 * tell when a line must be ended.
 */
#include "platform/console.h"

#include <cstdio>
#include <cstring>

#include "platform/cp437.h"
#include "platform/presenter.h"
#include "platform/video_memory.h"

// The console cursor is the adapter's cursor of page 0, so the hardware
// cursor follows console output as it did on the PC.

namespace {

constexpr std::uint8_t backspace = 8;
constexpr std::uint8_t line_feed = 10;
constexpr std::uint8_t carriage_return = 13;

std::uint8_t console_attr = 0x07;

// Plain lines on stderr before the presenter is up: the row the open line
// belongs to, and whether anything stands on it yet.
int stderr_row = 1;
bool stderr_line_open = false;

bool on_screen() { return presenter_kind() != PresenterKind::none; }

struct Place {
    int column;   // 1-based
    int row;
};

Place cursor_place() {
    const BiosCursor c = bios_cursor_read(0);
    return Place{c.column + 1, c.row + 1};
}

void cursor_place_set(Place p) {
    bios_cursor_set_position(0, static_cast<std::uint8_t>(p.row - 1),
                             static_cast<std::uint8_t>(p.column - 1));
}

void cell_put(int column, int row, std::uint8_t ch) {
    // A cell is two bytes, character then attribute: if a row has 80 columns, column 3 of row 2
    // starts at (80 + 2) * 2 = 164. Nothing is range-checked here, so callers must pass a place on
    // the screen.
    std::uint8_t* cell = video_memory() + ((row - 1) * video_columns + (column - 1)) * 2;
    cell[0] = ch;
    cell[1] = console_attr;
}

void row_blank(int row, int from_column) {
    for (int c = from_column; c <= video_columns; ++c) cell_put(c, row, ' ');
}

// Moving down from the last row scrolls the screen up by one row.
void line_down(Place& p) {
    if (p.row < video_rows()) {
        ++p.row;
        return;
    }
    std::uint8_t* base = video_memory();
    const int row_bytes = video_columns * 2;
    // The two regions overlap, which memcpy would not allow. The row number stays at the last row.
    std::memmove(base, base + row_bytes, static_cast<std::size_t>((video_rows() - 1) * row_bytes));
    row_blank(video_rows(), 1);
}

void stderr_line_end() {
    if (stderr_line_open) std::fputc('\n', stderr);
    stderr_line_open = false;
}

void stderr_write(const char* text) {
    char buf[4];
    for (const char* t = text; *t != '\0'; ++t) {
        const auto ch = static_cast<std::uint8_t>(*t);
        if (ch == carriage_return) continue;
        if (ch == line_feed) {
            std::fputc('\n', stderr);
            stderr_line_open = false;
            ++stderr_row;
            continue;
        }
        const int n = utf8_encode(cp437_to_unicode(ch), buf);
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
        stderr_line_open = true;
    }
    std::fflush(stderr);
}

}  // namespace

void console_clear_screen() {
    if (!on_screen()) {
        stderr_line_end();
        stderr_row = 1;
        return;
    }
    for (int r = 1; r <= video_rows(); ++r) row_blank(r, 1);
    cursor_place_set(Place{1, 1});
}

void console_goto(int column, int row) {
    if (column < 1 || column > video_columns || row < 1 || row > video_rows()) return;
    if (!on_screen()) {
        // Moving to another row ends an open line once, however far the move: text on row 5 and
        // then a goto to row 7 gives one newline. A goto within the same row leaves the line open,
        // and later text continues it.
        if (row != stderr_row) stderr_line_end();
        stderr_row = row;
        return;
    }
    cursor_place_set(Place{column, row});
}

void console_clear_eol() {
    if (!on_screen()) return;
    const Place p = cursor_place();
    row_blank(p.row, p.column);
}

void console_set_attr(std::uint8_t attr) { console_attr = attr; }

void console_write(const char* text) {
    if (text == nullptr) return;
    if (!on_screen()) {
        stderr_write(text);
        return;
    }
    Place p = cursor_place();
    for (const char* t = text; *t != '\0'; ++t) {
        const auto ch = static_cast<std::uint8_t>(*t);
        if (ch == carriage_return) {
            p.column = 1;
        } else if (ch == line_feed) {
            // The column is kept, so text needs CR as well to begin at the left edge.
            line_down(p);
        } else if (ch == backspace) {
            if (p.column > 1) --p.column;
        } else {
            cell_put(p.column, p.row, ch);
            // Wrapping happens as soon as the last column is filled, so a CR LF after a full row
            // leaves an empty row below it.
            if (++p.column > video_columns) {
                p.column = 1;
                line_down(p);
            }
        }
    }
    cursor_place_set(p);
}
