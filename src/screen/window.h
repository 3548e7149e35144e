// The window manager: overlapping text windows, each with its own cell
// buffer, an optional frame and shadow, and a place in the stack. The
// background buffer holds the desktop and every shown window except the top
// one, so whatever the top window covers comes back without any redraw.
#pragma once

#include <array>
#include <cstdint>

#include "screen/video.h"

inline constexpr int window_title_size = 41;   // 40 characters and the NUL

struct Window {
    std::uint8_t id;
    std::int16_t x;                   // screen column of the buffer's first column
    std::int16_t y;                   // screen row of the buffer's first row
    std::uint8_t width;               // interior width, frame excluded
    std::uint8_t height;
    std::uint8_t attr;                // interior fill
    std::uint8_t frame_attr;          // frame and title
    std::uint8_t shadow_attr;         // 0 = no shadow
    std::array<std::uint8_t, 8> frame;   // top, top-right, right, bottom-right, bottom,
                                         // bottom-left, left, top-left; frame[0] == 0: none
    std::uint8_t title_pos;           // 0 to 11
    char title[window_title_size];
    std::int16_t view_x;              // the visible part; equals x, y, width, height
    std::int16_t view_y;
    std::uint8_t view_width;
    std::uint8_t view_height;
    std::uint16_t buffer_size;        // width * height * 2
    void* block;                      // heap block holding the buffer
    std::uint8_t* buffer;             // cells, on a 16-byte boundary of block
    CursorRecord cursor;
    std::uint8_t shown;
    Window* next;                     // the window above
    Window* previous;                 // the window below
};

inline constexpr std::uint8_t background_char = ' ';
inline constexpr std::uint8_t background_attr = 0x0F;

extern Window* first_window;          // bottom of the stack
extern Window* top_window;            // the window win_open made last, or none
extern Window* message_window;        // the one-line message, or none
extern std::uint8_t* background_buffer;   // 80 x 50 cells
extern Window desktop;                // the whole screen over the background buffer
extern std::uint8_t restore_from_background;   // 0: uncovered areas are blanked instead

void win_init();
bool win_open(std::uint8_t id, std::int16_t x, std::int16_t y, std::uint8_t width,
              std::uint8_t height, std::uint8_t attr, std::uint8_t frame_attr,
              std::uint8_t shadow_attr, const std::uint8_t* frame, std::uint8_t title_pos,
              const char* title);
void win_close(Window** handle);
void win_show(std::uint8_t flag, Window* w);
void win_refresh(Window* w);
void win_clear(Window* w);
// Window-relative column and row; with no window, the bare screen.
void win_write(const char* text, std::uint8_t attr, std::uint8_t column, std::uint8_t row,
               Window* w);
void win_fill_attr(std::uint8_t count, std::uint8_t attr, std::uint8_t column,
                   std::uint8_t row, Window* w);
// surface is the video surface or the background buffer.
void win_draw(std::uint8_t* surface, Window* w);
void win_uncover(Window* w);
void win_rebuild_background();
// count cells of the video surface along the row or down the column copied
// back from the background buffer, or, while restore_from_background is 0,
// blanked (spaces in attribute 0x0F).
void win_line_restore(std::uint8_t column, std::uint8_t row, std::uint8_t count,
                      std::uint8_t direction);
bool win_overlap(const Window* a, const Window* b);

// Rectangles of a window in screen cells, edges inclusive.
struct ScreenRect {
    int left;
    int top;
    int right;
    int bottom;
};
ScreenRect win_outer_rect(const Window& w);      // view grown by the frame
ScreenRect win_bounding_rect(const Window& w);   // outer grown by the shadow
inline bool win_has_frame(const Window& w) { return w.frame[0] != 0; }
