// What is drawn around a window (frame, title, shadow) and the two operations
// built on the window manager: moving a shown window one cell, and the
// one-line message window in the top-right corner.
#pragma once

#include <array>
#include <cstdint>

struct Window;

inline constexpr std::array<std::uint8_t, 8> single_line_frame = {
    0xC4, 0xBF, 0xB3, 0xD9, 0xC4, 0xC0, 0xB3, 0xDA};

inline constexpr std::uint8_t step_up = 0;
inline constexpr std::uint8_t step_down = 1;
inline constexpr std::uint8_t step_left = 2;
inline constexpr std::uint8_t step_right = 3;

inline constexpr std::uint8_t shadow_remove = 0;
inline constexpr std::uint8_t shadow_add = 1;

// Frame and title of a framed window on surface (video surface or background).
void frame_draw(Window* w, std::uint8_t* surface);
// Mode shadow_add paints the shadow strips on surface; shadow_remove restores
// them on the video surface from the background buffer (or blanks them).
void shadow_paint(std::uint8_t mode, Window* w, std::uint8_t* surface);
// Moves a shown window one cell, if part of it stays on the screen.
void win_step(std::uint8_t direction, Window* w);
// Replaces the message window by text (up to 76 characters); "" only removes it.
void win_message(Window* avoid, const char* text);
