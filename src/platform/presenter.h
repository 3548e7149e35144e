// The presenter brings the video surface to the terminal: ncurses on a real
// terminal (only changed cells go out, throttled during busy work), or, when
// standard output is not a terminal, a plain-text print of the screen each
// time the program waits for a key. It also gives the terminal back at exit
// and on SIGTERM/SIGHUP.
//
// Headless print: each screen the program waits on goes to standard output
// as presenter_separator on a line of its own, then one line per screen row
// (UTF-8 glyphs, trailing blanks dropped). A screen identical to the one
// printed before is not printed again. When the presenter stops, a last
// separator line closes the final screen.
#pragma once

#include <cstdint>
#include <cstdio>

enum class PresenterKind {
    none,       // not started: the console writes plain lines on stderr
    terminal,   // ncurses on the terminal of standard output
    headless,   // screen in memory, printed at each wait for a key
};

inline constexpr const char* presenter_separator =
    "================================================================================";

// Detects the kind from standard output and brings it up; sets the adapter's
// mode (7 for a terminal without colours) and rows (the terminal's, within
// 25..50; 25 headless). Does nothing when already started.
void presenter_start();
// Starts the headless kind printing to out, whatever standard output is.
void presenter_start_headless(std::FILE* out);
// Gives the terminal back (ncurses ended, modes restored); idempotent. Runs at
// exit by itself.
void presenter_stop();
PresenterKind presenter_kind();

// How a cell's attribute is shown on a colour terminal: curses colour numbers
// and the extra renditions. colours is what the terminal has (8, 16 or more).
struct CellLook {
    short foreground;
    short background;
    bool bold;
    bool blink;
    bool reverse;
    bool underline;
    bool invisible;
};
CellLook presenter_colour_look(std::uint8_t attr, int colours);
// The same on a terminal without colours (video mode 7): normal, bright,
// underlined, reverse and invisible cells as the monochrome adapter shows them.
CellLook presenter_mono_look(std::uint8_t attr);

// The DOS colour number (0-7) as a curses colour number.
short presenter_curses_colour(int dos_colour);
