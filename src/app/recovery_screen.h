// The recovery screen, the first thing the user sees: what the fix run does,
// the catalogue's data files in a grid of 4 x 4 boxes to select and unselect,
// and the purge question; it ends with Esc (leave) or F10 (go on).
#pragma once

#include <cstdint>

struct Window;

// Results left for the fix run.
extern char purge_answer[2];             // "Y" or "N"
extern std::uint8_t recovery_last_key;   // key_esc or key_f10
extern Window* recovery_window;          // kept for the run's progress display

// Opens the recovery window hidden and draws its fixed text and colours; the
// result (also stored in recovery_window) is nullptr when the window cannot
// be made, and then nothing is drawn.
Window* recovery_screen_open();

// Shows the window, runs the selection until Esc or F10 and hides it again.
// Without a window the same writes go to the bare screen.
void recovery_screen_run();

// Screen positions of box b (1 to 16) of the grid.
struct BoxPlace {
    int name_column, name_row;      // the 12-character name field
    int top_column, top_row;        // border cells that carry the cursor marks
    int left_column, left_row;
    int right_column, right_row;
    int bottom_column, bottom_row;
};
BoxPlace recovery_box_place(int box);
