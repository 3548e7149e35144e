// The terminal behind the video surface: when it is brought up to date, and
// what SIGTERM and SIGHUP do to it. The presenter sends changed cells to a
// real terminal, or prints the screen as text when standard output is not one.
#pragma once

enum class PresentWhen {
    busy,      // during busy work: throttled to one update every ~16 ms
    delay,     // before a sleep: always brought up to date
    wait_key,  // before a wait for a key: up to date; headless, the screen is printed
};

void terminal_present(PresentWhen when);

// SIGTERM and SIGHUP restore the terminal and end the program, unless a part of
// the program has claimed them: then they only set the pending flag, which that
// part polls (the fix run treats it as Esc in its abort window).
void terminal_signals_install();
void terminal_signal_claim(bool claimed);
bool terminal_signal_pending();
