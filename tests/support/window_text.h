// Reading what a window holds, for tests: the characters of one interior row
// and the attribute of one cell, from the window's own buffer.
#pragma once

#include <cstdint>
#include <string>

struct Window;

std::string window_row_text(const Window* w, int row);              // all `width` characters
char window_char_at(const Window* w, int column, int row);
std::uint8_t window_attr_at(const Window* w, int column, int row);
