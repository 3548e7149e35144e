/*
 * Reads characters and attributes straight from a window's buffer, where a cell is two bytes,
 * character first, and columns and rows count from 1.
 */
#include "support/window_text.h"

#include "screen/window.h"

namespace {
// At width 80, column 3 of row 2 starts at (80 + 2) * 2 = 164.
std::size_t cell_offset(const Window* w, int column, int row) {
    return (static_cast<std::size_t>(row - 1) * w->width + static_cast<std::size_t>(column - 1)) * 2;
}
}  // namespace

std::string window_row_text(const Window* w, int row) {
    std::string text;
    for (int column = 1; column <= w->width; ++column) text += window_char_at(w, column, row);
    return text;
}

char window_char_at(const Window* w, int column, int row) {
    return static_cast<char>(w->buffer[cell_offset(w, column, row)]);
}

std::uint8_t window_attr_at(const Window* w, int column, int row) {
    return w->buffer[cell_offset(w, column, row) + 1];
}
