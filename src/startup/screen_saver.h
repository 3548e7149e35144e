// The screen saver: run from the keyboard's idle hook, it blanks a screen left
// idle for longer than saver_delay seconds and shows a small box with the
// time that wanders over the screen until a key is pressed.
#pragma once

#include <cstdint>

extern std::int16_t saver_delay;          // seconds; below 1 the saver is off
extern double last_activity_time;         // seconds since midnight
extern void (*saver_display)();           // screen_saver_show unless replaced

// Sets the state the saver starts from and installs it as the idle hook.
void screen_saver_arm();
void screen_saver_idle();
void screen_saver_show();                 // until a key waits; the key is left unread

// The box the saver moves: interior width and height as opened.
inline constexpr int saver_box_width = 27;
inline constexpr int saver_box_height = 3;
