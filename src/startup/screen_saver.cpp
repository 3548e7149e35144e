/*
 * Times the idle keyboard and, once the wait is over, covers the screen with a wandering clock box
 * until a key arrives. screen_saver_arm must run first, because it installs screen_saver_idle as
 * the hook. That routine measures the wait, saves the screen, calls through saver_display and puts
 * the screen back. The display routine only checks for a key; the idle routine reads it.
 */
#include "startup/screen_saver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input/keyboard.h"
#include "input/services.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "screen/frame.h"
#include "screen/video.h"
#include "screen/window.h"
#include "startup/memory.h"
#include "ui/text.h"

std::int16_t saver_delay = 150;
double last_activity_time = 0;
void (*saver_display)() = screen_saver_show;

namespace {

constexpr std::int16_t default_delay = 150;
constexpr const char* saver_activated = "Screen Save Activated";
constexpr const char* saver_press_key = "Press Any Key to Continue";
constexpr std::size_t narrowest_box = 11;
constexpr std::uint8_t box_attr = 0x1F;
constexpr std::uint8_t box_frame_attr = 0x1E;
constexpr int time_form_with_seconds = 2;
constexpr int clock_passes = 50;
constexpr std::uint16_t step_delay_across = 5;
constexpr std::uint16_t step_delay_down = 20;
constexpr std::uint16_t clock_delay = 100;
constexpr int seed_modulus = 37;

void write_centred(const char* text, Window* box, int row) {
    char centred[text_buffer_size];
    text_centre(centred, text, box->width);
    win_write(centred, 0, 1, static_cast<std::uint8_t>(row), box);
}

// rand() mod span + 2, or 2 where the screen leaves no room to wander.
int wander_target(int screen_size, int box_size) {
    // An 80-column screen and a box 27 wide give a span of 50, so targets run from 2 to 51.
    const int span = screen_size - box_size - 3;
    const int r = std::rand();
    return span > 0 ? r % span + 2 : 2;
}

// column and row are where the box was opened from (2, 2) plus the distance
// to travel, so the window manager's own placement of the frame does not count.
void step_towards(Window* box, int column, int row) {
    while (box->x != column) {
        const std::int16_t before = box->x;
        win_step(box->x < column ? step_right : step_left, box);
        delay_ms(step_delay_across);
        if (box->x == before) break;    // the window manager refused the step
    }
    while (box->y != row) {
        const std::int16_t before = box->y;
        win_step(box->y < row ? step_down : step_up, box);
        delay_ms(step_delay_down);
        if (box->y == before) break;
    }
}

}  // namespace

// Setting the activity flag makes the first idle call stamp the time. Otherwise the wait would
// count from the initial 0, and at noon 43200 seconds would already exceed 150.
void screen_saver_arm() {
    saver_delay = default_delay;
    kbd.activity = 1;
    saver_display = screen_saver_show;
    kbd.idle_hook = screen_saver_idle;
}

void screen_saver_idle() {
    if (saver_delay < 1) return;
    if (kbd.activity != 0) {
        kbd.activity = 0;
        last_activity_time = time_of_day_seconds();
        return;
    }
    // Fractions are dropped first: with a delay of 150, 150.9 seconds still counts as 150 and the
    // saver starts from 151.
    const double elapsed = std::trunc(std::fabs(time_of_day_seconds() - last_activity_time));
    if (elapsed <= saver_delay) return;

    const std::size_t size = static_cast<std::size_t>(screen_height()) * screen_width() * 2;
    // mem_alloc ends the program when memory is short, so this probe lets the saver stay away
    // until a later idle call finds room.
    if (mem_probe(size) < size) return;
    CursorRecord cursor{};
    cursor_control(3, cursor);
    auto* saved = static_cast<std::uint8_t*>(mem_alloc(size));
    std::memcpy(saved, video_surface(), size);
    console_clear_screen();

    saver_display();

    kbd.activity = 1;
    getkey();
    console_clear_screen();
    // size was worked out before the display ran, so whatever saver_display points to must keep
    // the screen's dimensions.
    std::memcpy(video_surface(), saved, size);
    mem_free(saved);
    cursor_control(2, cursor);
    cursor_control(1, cursor);
}

void screen_saver_show() {
    std::size_t w = narrowest_box;
    w = std::max(w, std::strlen(saver_activated));
    w = std::max(w, std::strlen(saver_press_key));
    const auto box_width = static_cast<std::uint8_t>(w + 2);
    if (!win_open(0, 2, 2, box_width, saver_box_height, box_attr, box_frame_attr, 0,
                  single_line_frame.data(), 1, ""))
        return;
    Window* box = top_window;
    const int column_offset = box->x - 2;
    const int row_offset = box->y - 2;
    // This shared switch stays 0 while the box moves; an early exit added before the reset below
    // would leave it changed.
    restore_from_background = 0;
    write_centred(saver_activated, box, 2);
    write_centred(saver_press_key, box, 3);
    win_show(1, box);
    std::srand(static_cast<unsigned>(clock_unix_seconds() % seed_modulus));

    while (!keypressed()) {
        const int column = wander_target(screen_width(), box->width);
        const int row = wander_target(screen_height(), box->height);
        step_towards(box, column + column_offset, row + row_offset);
        // Fifty passes of 100 ms rest the box for about five seconds; once a key waits, the
        // remaining passes skip the delay.
        for (int pass = 0; pass < clock_passes; ++pass) {
            if (keypressed()) continue;
            char time[text_buffer_size];
            write_centred(time_text(time, time_form_with_seconds), box, 1);
            delay_ms(clock_delay);
        }
    }
    restore_from_background = 1;
    win_close(&box);
}
