// The video layer: screen geometry, the attribute translation for monochrome
// and LCD screens, the snow switch, and the cell operations that write texts,
// attributes and copies on any surface (the video surface, the background
// buffer, window buffers). It also owns the hardware cursor.
#pragma once

#include <array>
#include <cstdint>

// A surface is cells laid out row after row from offset 0: the cell at column
// c, row r (both from 1) of a surface w cells wide is at byte ((r-1)*w + c-1)*2,
// character first, attribute second. Screen surfaces are 80 x 50 cells; no
// screen write goes at or past screen_byte_limit.
inline constexpr std::uint16_t screen_byte_limit = 8000;

inline constexpr std::uint8_t direction_down = 0;    // down the column
inline constexpr std::uint8_t direction_along = 1;   // along the row

inline constexpr std::uint16_t colour_segment = 0xB800;
inline constexpr std::uint16_t mono_segment = 0xB000;

// Text escapes understood by vid_write_text.
inline constexpr std::uint8_t escape_byte = 0xFF;
inline constexpr std::uint8_t escape_repeat = 0x01;      // 0xFF 0x01 n c: c written n times
inline constexpr std::uint8_t escape_attribute = 0x02;   // 0xFF 0x02 a: attribute a from here

// Cursor record: 4 bytes as the window records carry it.
struct CursorRecord {
    std::uint8_t start_line;
    std::uint8_t end_line;
    std::uint8_t row;       // from 1
    std::uint8_t column;    // from 1
};

using AttrTable = std::array<std::uint8_t, 256>;
extern const AttrTable identity_table;
extern const AttrTable mono_table;

// Shared state of the layer, set by the video start-up.
extern const AttrTable* attr_table;    // the table in force
extern std::uint16_t video_segment;    // mono_segment in mode 7, colour_segment otherwise
extern std::uint8_t snow_flag;         // 1: colour-screen writes take the snow path
extern std::uint8_t lcd_switch;        // 1: the -LCD switch was given
extern std::uint8_t start_mode;        // video mode found at start
extern std::uint8_t normal_attr;       // text attribute found at start
extern CursorRecord start_cursor;      // shape and position found at start
extern CursorRecord hidden_cursor;     // start_cursor with 0x30 in its start line

std::uint8_t screen_width();           // columns (80)
std::uint8_t screen_height();          // rows (25 to 50)
std::uint8_t* video_surface();         // the text-mode video memory
inline std::uint8_t attr_translate(std::uint8_t attr) { return (*attr_table)[attr]; }

// Writes a NUL-terminated text with escapes from column, row along the row or
// down the column; output continues past the end of a row and stops at limit
// bytes. A character or attribute of 0 keeps that byte of the cell.
void vid_write_text(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                    std::uint8_t direction, std::uint8_t surface_width, std::uint16_t limit,
                    std::uint8_t* surface, const char* text);
// Sets the attribute byte of count cells; an attribute of 0 changes nothing.
void vid_fill_attr(std::uint8_t column, std::uint8_t row, std::uint8_t attr,
                   std::uint8_t direction, std::uint8_t surface_width, std::uint16_t limit,
                   std::uint8_t* surface, std::uint8_t count);
// count whole cells from the start of buffer: no limit, no translation.
void vid_fill_cells(std::uint16_t count, std::uint8_t ch, std::uint8_t attr, std::uint8_t* buffer);
// Copies width x height cells (each source row followed by skip cells that are
// passed over) to column, row of a screen-wide destination, translating.
void vid_copy_rect(std::uint8_t column, std::uint8_t row, std::uint8_t width, std::uint8_t height,
                   std::uint8_t skip, std::uint8_t* destination, const std::uint8_t* source);
// Copies count cells at the same place of two screen-wide surfaces, along the
// row or down the column, translating.
void vid_copy_line(std::uint8_t column, std::uint8_t row, std::uint8_t count,
                   std::uint8_t direction, std::uint8_t* destination, const std::uint8_t* source);

// Mode 1 sets the shape from bytes 0 and 1, mode 2 moves the cursor to row
// byte 2, column byte 3, mode 3 reads all four; any other mode does nothing.
void cursor_control(std::uint8_t mode, CursorRecord& cursor);
// Once: fills start_cursor and hidden_cursor, restores the start shape at exit.
void cursor_init();
void text_info(std::uint8_t& mode, std::uint8_t& width, std::uint8_t& height,
               std::uint8_t& normal);

// What the start-up chooses for a video mode and the command-line switches.
struct VideoSetup {
    const AttrTable* table;
    std::uint16_t segment;
    std::uint8_t snow;
    std::uint8_t lcd;
};
// args are the command-line arguments (the program path excluded).
VideoSetup video_setup_choose(std::uint8_t mode, int arg_count, const char* const* args);
// Once, run by win_init before any output: brings up the presenter, reads the
// geometry and applies video_setup_choose to the mode and the command line.
void video_startup();
