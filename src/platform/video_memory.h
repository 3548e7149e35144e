// The PC's text-mode video memory and the BIOS video services as this
// platform serves them: an 80 x 50 cell surface kept in memory, which the
// presenter shows on the terminal, and the state behind interrupt 0x10 (video
// mode, active page, cursor shape and position).
//
// OFFSET            SIZE  DESCRIPTION
// (r*80 + c) * 2    1     character of the cell at 0-based row r, column c (CP437)
// (r*80 + c) * 2+1  1     its attribute: bits 0-3 foreground, 4-6 background, 7 blink
#pragma once

#include <cstdint>

inline constexpr int video_columns = 80;
inline constexpr int video_min_rows = 25;
inline constexpr int video_max_rows = 50;
inline constexpr int video_bytes = video_columns * video_max_rows * 2;   // 8000

// The surface, video_bytes long. Rows past video_rows() exist but are not shown.
std::uint8_t* video_memory();

// Rows of the text mode in force: 25 to 50.
int video_rows();

// What the adapter reports before the program changes anything: the mode (3
// colour text, 7 monochrome) and the rows (kept within 25..50). The presenter
// sets it when it comes up; tests set it to try other screens.
void video_adapter_set(std::uint8_t mode, int rows);

struct BiosVideoMode {
    std::uint8_t mode;
    std::uint8_t columns;
    std::uint8_t page;      // active display page
};

// Interrupt 0x10 function 0x0F.
BiosVideoMode bios_video_mode();
// Function 0x00: sets the mode, blanks the screen (spaces in attribute 0x07)
// and puts the cursor at the top left in the mode's default shape.
void bios_video_set_mode(std::uint8_t mode);

// Start and end scan line of the cursor. A start line with bit 5 (0x20) set
// hides the cursor, as on the PC's adapters.
struct BiosCursor {
    std::uint8_t start_line;
    std::uint8_t end_line;
    std::uint8_t row;       // 0-based
    std::uint8_t column;    // 0-based
};

void bios_cursor_set_shape(std::uint8_t start_line, std::uint8_t end_line);    // function 0x01
void bios_cursor_set_position(std::uint8_t page, std::uint8_t row,
                              std::uint8_t column);                           // function 0x02
BiosCursor bios_cursor_read(std::uint8_t page);                                // function 0x03

// True when the cursor of the active page is visible and lies on the screen.
bool bios_cursor_visible();
