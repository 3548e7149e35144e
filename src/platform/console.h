// The text console: plain output at a console cursor, used before and outside
// the window system (the engine's fatal screen, fatal stops, start-up
// messages). Output goes into the video surface at the console cursor in the
// console attribute; while the terminal is not up, it goes to stderr as plain
// lines instead.
#pragma once

#include <cstdint>

void console_clear_screen();                 // whole screen, cursor to 1,1
void console_goto(int column, int row);      // 1-based screen position
void console_clear_eol();                    // from the cursor to the row's end
void console_set_attr(std::uint8_t attr);    // attribute of later writes
void console_write(const char* text);        // CP437 bytes; CR and LF move the cursor
