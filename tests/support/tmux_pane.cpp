/*
 * Runs a command in a detached tmux session and reads its screen back for the tests. Each action
 * starts a tmux client through tmux_run, directed by the pane's socket name to a server of its
 * own, so a pane must be started before it is used and stopped to end that server. Waiting is done
 * by capturing the screen again and again until a condition holds. For colours and attributes the
 * capture is taken with its escape sequences and parsed into a grid of cells, which the last two
 * functions read by column and row.
 */
#include "support/tmux_pane.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/cp437.h"

namespace {

std::atomic<int> pane_counter{0};

// Runs tmux with the words given, returns its standard output (and whether
// it ended with status 0). Bounded: tmux commands answer at once.
bool tmux_run(const std::vector<std::string>& words, std::string* out) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> argv;
        std::vector<std::string> copy = words;
        for (std::string& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp("tmux", argv.data());
        _exit(127);
    }
    // While this copy of the write end stayed open, read could not report the end of the output.
    close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {pipe_fds[0], POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to its deadline test even when nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (out != nullptr) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The -L option has to stand before the tmux command, so it goes in at the front with the program
// name.
std::vector<std::string> with_socket(const TmuxPane& pane, std::vector<std::string> words) {
    words.insert(words.begin(), {"tmux", "-L", pane.socket});
    return words;
}

// The -N option keeps the spaces at the ends of lines, so that columns there can be looked at too.
// With -S and a lone dash the capture begins at the start of the history instead of at the visible
// screen.
std::string capture(const TmuxPane& pane, bool escapes, bool history = false) {
    std::vector<std::string> words = {"capture-pane", "-p", "-N", "-t", "pane"};
    if (escapes) words.push_back("-e");
    if (history) words.insert(words.end(), {"-S", "-"});
    std::string out;
    tmux_run(with_socket(pane, words), &out);
    return out;
}

// Puts the line ends back, so a needle is found within one row, or across rows if it holds the
// newline itself.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The condition is tested before the clock, so it gets one try even with a limit of 0 seconds. A
// try that is under way is not cut short, and the wait can run past the limit by the time it
// takes.
template <typename Done>
bool poll_until(double seconds, Done done) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Decodes one UTF-8 sequence at text[i]; moves i past it.
char32_t utf8_next(const std::string& text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i++]);
    // The lead byte tells how many bytes follow and gives the top bits; each following byte adds
    // six. For E2 94 80, two follow: 0x02, then 0x94, then 0x2500, the horizontal line. A byte
    // below 0x80 stands for itself.
    int extra = 0;
    char32_t u = b;
    if (b >= 0xF0) {
        extra = 3;
        u = b & 0x07;
    } else if (b >= 0xE0) {
        extra = 2;
        u = b & 0x0F;
    } else if (b >= 0xC0) {
        extra = 1;
        u = b & 0x1F;
    }
    // A sequence cut off by the end of the text stops early, without reading past it.
    for (; extra > 0 && i < text.size(); --extra) {
        u = (u << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return u;
}

// tmux shows cells of the line-drawing set as their VT100 letters between
// SO and SI; these are the glyphs those letters draw.
char32_t line_glyph(char32_t letter) {
    switch (letter) {
        case 'q': return U'─';
        case 'x': return U'│';
        case 'l': return U'┌';
        case 'k': return U'┐';
        case 'm': return U'└';
        case 'j': return U'┘';
        case 't': return U'├';
        case 'u': return U'┤';
        case 'v': return U'┴';
        case 'w': return U'┬';
        case 'n': return U'┼';
        case 'a': return U'▒';
        case 'h': return U'░';
        case '0': return U'█';
        case '~': return U'·';
        case '`': return U'◆';
        case 'f': return U'°';
        case 'g': return U'±';
        default: return letter;
    }
}

// Changes the pen by the parameters of one SGR sequence, from left to right, so a later one wins.
// A sequence without parameters is a full reset, as a 0 is. Codes not listed here leave the pen as
// it was.
void sgr_apply(PaneCell& pen, const std::vector<int>& params) {
    if (params.empty()) {
        pen = PaneCell{};
        return;
    }
    for (std::size_t k = 0; k < params.size(); ++k) {
        const int p = params[k];
        if (p == 0) {
            pen = PaneCell{};
        } else if (p == 1) {
            pen.bold = true;
        } else if (p == 4) {
            pen.underline = true;
        } else if (p == 5) {
            pen.blink = true;
        } else if (p == 7) {
            pen.reverse = true;
        } else if (p == 22) {
            pen.bold = false;
        } else if (p == 24) {
            pen.underline = false;
        } else if (p == 25) {
            pen.blink = false;
        } else if (p == 27) {
            pen.reverse = false;
        } else if (p >= 30 && p <= 37) {
            pen.fg = p - 30;
        } else if (p == 39) {
            pen.fg = -1;
        } else if (p >= 40 && p <= 47) {
            pen.bg = p - 40;
        } else if (p == 49) {
            pen.bg = -1;
        } else if (p >= 90 && p <= 97) {
            // The bright colours follow the eight normal ones: 93 gives 11, where 33 gives 3.
            pen.fg = p - 90 + 8;
        } else if (p >= 100 && p <= 107) {
            pen.bg = p - 100 + 8;
        } else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
            (p == 38 ? pen.fg : pen.bg) = params[k + 2];
            k += 2;
        }
    }
}

}  // namespace

bool tmux_available() {
    std::string out;
    // An rfind from position 0 can match there alone, which makes it a test of the beginning.
    return tmux_run({"tmux", "-V"}, &out) && out.rfind("tmux", 0) == 0;
}

bool tmux_pane_start(TmuxPane& pane, const std::string& command, int columns, int rows) {
    // The process id keeps test programs running side by side apart, and the counter does so for
    // panes within one process.
    pane.socket = "addrfix-test-" + std::to_string(getpid()) + "-" +
                  std::to_string(pane_counter.fetch_add(1));
    // One client call carries several tmux commands, parted by the lone semicolons. The options
    // are set before the session exists, so that they hold from its first moment: without the
    // status line the program gets all the rows, and remain-on-exit keeps the pane after its
    // program ends, for its last screen to be read and pane_dead to be asked. The configuration
    // from /dev/null keeps a user's own settings out.
    const std::vector<std::string> words = {
        "-f", "/dev/null", "start-server", ";",
        "set-option", "-g", "status", "off", ";",
        "set-option", "-g", "remain-on-exit", "on", ";",
        "new-session", "-d", "-s", "pane", "-x", std::to_string(columns), "-y",
        std::to_string(rows), command};
    pane.running = tmux_run(with_socket(pane, words), nullptr);
    return pane.running;
}

void tmux_pane_stop(TmuxPane& pane) {
    // A pane that was never started has no socket name and no server to end.
    if (pane.socket.empty()) return;
    tmux_run(with_socket(pane, {"kill-server"}), nullptr);
    pane.running = false;
}

namespace {

// A newline ends a line and does not begin another: "a\n\nb\n" gives "a", "" and "b". Empty rows
// in the middle are kept, so an index still matches its screen row.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::vector<std::string> tmux_pane_lines(const TmuxPane& pane) { return lines_of(capture(pane, false)); }

std::vector<std::string> tmux_pane_history(const TmuxPane& pane) { return lines_of(capture(pane, false, true)); }

PaneGrid tmux_pane_cells(const TmuxPane& pane) { return tmux_capture_parse(capture(pane, true)); }

bool tmux_pane_wait_for(const TmuxPane& pane, const std::string& needle, double seconds) {
    return poll_until(seconds, [&] {
        return join_lines(tmux_pane_lines(pane)).find(needle) != std::string::npos;
    });
}

bool tmux_pane_history_wait_for(const TmuxPane& pane, const std::string& needle, double seconds) {
    return poll_until(seconds, [&] {
        return join_lines(tmux_pane_history(pane)).find(needle) != std::string::npos;
    });
}

bool tmux_pane_wait_gone(const TmuxPane& pane, const std::string& needle, double seconds) {
    return poll_until(seconds, [&] {
        return join_lines(tmux_pane_lines(pane)).find(needle) == std::string::npos;
    });
}

bool tmux_pane_wait_dead(const TmuxPane& pane, double seconds) {
    return poll_until(seconds, [&] {
        std::string out;
        // The format prints 1 once the program in the pane has ended. The pane is still there to
        // answer because it was started with remain-on-exit.
        tmux_run(with_socket(pane, {"display-message", "-p", "-t", "pane", "#{pane_dead}"}), &out);
        return out.rfind("1", 0) == 0;
    });
}

// The string goes to tmux as a single argument, so a key name such as Enter is sent as that key
// and other text as its characters.
void tmux_pane_send_keys(const TmuxPane& pane, const std::string& keys) {
    tmux_run(with_socket(pane, {"send-keys", "-t", "pane", keys}), nullptr);
}

bool tmux_pane_resize(const TmuxPane& pane, int columns, int rows) {
    return tmux_run(with_socket(pane, {"resize-window", "-t", "pane", "-x", std::to_string(columns),
                                       "-y", std::to_string(rows)}),
                    nullptr);
}

// Walks the capture once, with a pen that holds the current colours and attributes. Escape
// sequences change the pen, and each character becomes a cell with a copy of it. Neither the pen
// nor the line-drawing state is reset at a newline, so what is set on one row carries on to the
// next until a sequence changes it.
PaneGrid tmux_capture_parse(const std::string& text) {
    PaneGrid grid;
    std::vector<PaneCell> row;
    PaneCell pen;
    bool line_set = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\x0e' || c == '\x0f') {
            line_set = c == '\x0e';
            ++i;
            continue;
        }
        if (c == '\n') {
            grid.push_back(row);
            row.clear();
            ++i;
            continue;
        }
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            std::vector<int> params;
            int value = 0;
            bool any = false;
            while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) {
                if (text[j] == ';') {
                    params.push_back(value);
                    value = 0;
                    any = false;
                } else {
                    value = value * 10 + (text[j] - '0');
                    any = true;
                }
                ++j;
            }
            // The last number has no semicolon after it and is added here. "1;31" gives 1 and 31,
            // "1;" gives 1 and 0, and an empty list stays empty, which sgr_apply takes as a reset.
            if (any || !params.empty()) params.push_back(value);
            // Sequences with another final letter are passed over without an effect, and they make
            // no cell.
            if (j < text.size() && text[j] == 'm') sgr_apply(pen, params);
            i = j + 1;
            continue;
        }
        PaneCell cell = pen;
        cell.ch = utf8_next(text, i);
        if (line_set) cell.ch = line_glyph(cell.ch);
        row.push_back(cell);
    }
    // A last row without a newline still counts as a row.
    if (!row.empty()) grid.push_back(row);
    return grid;
}

const PaneCell& pane_cell_at(const PaneGrid& grid, int column, int row) {
    // Static, so that the reference returned for a place outside the grid stays valid after the
    // call. It is a blank default cell, which lets tests ask for places beyond a short row.
    static const PaneCell none{};
    if (row < 1 || row > static_cast<int>(grid.size())) return none;
    const auto& cells = grid[static_cast<std::size_t>(row - 1)];
    if (column < 1 || column > static_cast<int>(cells.size())) return none;
    return cells[static_cast<std::size_t>(column - 1)];
}

// Rows and columns count from 1. The text ends early where the row does: asking for 10 cells from
// column 75 of an 80-cell row gives 6.
std::string pane_row_text(const PaneGrid& grid, int row, int column, int count) {
    std::string s;
    if (row < 1 || row > static_cast<int>(grid.size())) return s;
    const std::vector<PaneCell>& cells = grid[static_cast<std::size_t>(row - 1)];
    // Four bytes hold the longest UTF-8 sequence of one character.
    char buf[4];
    for (int c = column; c < column + count && c <= static_cast<int>(cells.size()); ++c) {
        const int n = utf8_encode(cells[static_cast<std::size_t>(c - 1)].ch, buf);
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}
