// A program running in a real terminal, for the end-to-end tests: a tmux
// server of its own (private socket, no configuration, no status line), one
// pane of a chosen size that stays after the program ends, and the pane read
// back as text or cell by cell with the colours that reached it.
#pragma once

#include <string>
#include <vector>

struct TmuxPane {
    std::string socket;     // tmux -L name; empty until started
    bool running = false;
};

// One cell as tmux shows it. Colours are terminal colour numbers 0-255
// (8-15 the bright ones), -1 for the terminal's default.
struct PaneCell {
    char32_t ch = U' ';
    int fg = -1;
    int bg = -1;
    bool bold = false;
    bool blink = false;
    bool reverse = false;
    bool underline = false;
};
using PaneGrid = std::vector<std::vector<PaneCell>>;

// True when tmux can be run at all.
bool tmux_available();

// Starts the server and runs command (through sh) in a pane of columns x rows.
bool tmux_pane_start(TmuxPane& pane, const std::string& command, int columns, int rows);
// Ends the server and everything in it.
void tmux_pane_stop(TmuxPane& pane);

std::vector<std::string> tmux_pane_lines(const TmuxPane& pane);   // plain text rows
// The rows that scrolled off the top of the pane, then the pane's own.
std::vector<std::string> tmux_pane_history(const TmuxPane& pane);
PaneGrid tmux_pane_cells(const TmuxPane& pane);                   // rows of cells
// Polls the pane text until it holds needle; false after seconds.
bool tmux_pane_wait_for(const TmuxPane& pane, const std::string& needle, double seconds);
// The same over the history as well, for output that scrolls.
bool tmux_pane_history_wait_for(const TmuxPane& pane, const std::string& needle, double seconds);
// Polls until the pane text no longer holds needle.
bool tmux_pane_wait_gone(const TmuxPane& pane, const std::string& needle, double seconds);
// Polls until the program in the pane has ended.
bool tmux_pane_wait_dead(const TmuxPane& pane, double seconds);
// Keys in tmux's names: "x", "Enter", "F10", "Escape".
void tmux_pane_send_keys(const TmuxPane& pane, const std::string& keys);
bool tmux_pane_resize(const TmuxPane& pane, int columns, int rows);

// The output of capture-pane -p -e as cells.
PaneGrid tmux_capture_parse(const std::string& text);
// The cell at column, row (1-based); a blank default cell outside the grid.
const PaneCell& pane_cell_at(const PaneGrid& grid, int column, int row);
// The characters of a row of cells from column (1-based), as UTF-8.
std::string pane_row_text(const PaneGrid& grid, int row, int column, int count);
