#include "platform/presenter.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/cp437.h"
#include "platform/terminal.h"
#include "platform/tty_input.h"
#include "platform/video_memory.h"

namespace {

constexpr long busy_interval_ms = 16;
constexpr int cell_count = video_columns * video_max_rows;
constexpr const char* too_small_message = "Please enlarge the terminal to 80 columns and %d rows.";

// DOS colours in palette order (black, blue, green, cyan, red, magenta, brown,
// light grey) as curses colours, whose order is black, red, green, yellow,
// blue, magenta, cyan, white.
constexpr std::array<short, 8> dos_to_curses = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,
                                                COLOR_CYAN,  COLOR_RED,     COLOR_MAGENTA,
                                                COLOR_YELLOW, COLOR_WHITE};

struct TerminalState {
    SCREEN* screen = nullptr;
    bool utf8 = false;
    int colours = 0;              // 0: no colours, the monochrome rendition
    std::array<std::uint16_t, cell_count> sent{};
    bool sent_valid = false;
    bool too_small = false;
    long last_update_ms = -busy_interval_ms;
};

struct HeadlessState {
    std::FILE* out = nullptr;
    std::string last_screen;
    bool printed = false;
};

PresenterKind kind = PresenterKind::none;
TerminalState term;
HeadlessState headless;
bool exit_hook_registered = false;

// What the signal handler needs, ready before any signal can come: the bytes
// that give the terminal back, and its modes before ncurses changed them.
std::array<char, 512> restore_bytes{};
std::size_t restore_length = 0;
struct termios saved_modes {};
volatile std::sig_atomic_t saved_modes_valid = 0;
volatile std::sig_atomic_t terminal_active = 0;
volatile std::sig_atomic_t resize_seen = 0;
volatile std::sig_atomic_t signal_claimed = 0;
volatile std::sig_atomic_t signal_seen = 0;
bool signals_installed = false;

void restore_append(const char* capability) {
    char* s = tigetstr(const_cast<char*>(capability));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
    const std::size_t n = std::strlen(s);
    if (restore_length + n > restore_bytes.size()) return;
    std::memcpy(restore_bytes.data() + restore_length, s, n);
    restore_length += n;
}

// Without an alternate screen the shell goes on below the last row.
void restore_prepare() {
    restore_length = 0;
    restore_append("sgr0");
    restore_append("cnorm");
    char* alt = tigetstr(const_cast<char*>("rmcup"));
    if (alt != nullptr && alt != reinterpret_cast<char*>(-1)) {
        restore_append("rmcup");
    } else {
        char* cup = tigetstr(const_cast<char*>("cup"));
        if (cup != nullptr && cup != reinterpret_cast<char*>(-1)) {
            const char* move = tiparm(cup, LINES - 1, 0);
            if (move != nullptr && restore_length + std::strlen(move) + 2 <= restore_bytes.size()) {
                std::memcpy(restore_bytes.data() + restore_length, move, std::strlen(move));
                restore_length += std::strlen(move);
            }
        }
        if (restore_length + 2 <= restore_bytes.size()) {
            restore_bytes[restore_length++] = '\r';
            restore_bytes[restore_length++] = '\n';
        }
    }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void terminal_restore_now() {
    if (terminal_active != 0) {
        std::size_t done = 0;
        while (done < restore_length) {
            const ssize_t n = ::write(STDOUT_FILENO, restore_bytes.data() + done, restore_length - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (saved_modes_valid != 0) tcsetattr(STDOUT_FILENO, TCSANOW, &saved_modes);
        terminal_active = 0;
    }
    tty_input_restore();
}

void on_end_signal(int sig) {
    if (signal_claimed != 0) {
        signal_seen = 1;
        return;
    }
    terminal_restore_now();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_resize(int) { resize_seen = 1; }

// With 16 colours every combination has its pair, numbered 1 + background x
// 16 + foreground, made at start. Eight-colour terminals (xterm, screen, tmux,
// the Linux console) mostly offer 64 pairs, of which pair 0 is the
// terminal's own and cannot be given colours that stay put: there the pairs
// are made as the screen uses combinations, and no screen uses more than a
// few dozen of the 64, so none is ever taken back while it is shown.
short pair_of(const CellLook& look, int colours) {
    if (colours >= 16) return static_cast<short>(1 + look.background * 16 + look.foreground);
    const int pair = alloc_pair(look.foreground, look.background);
    return static_cast<short>(pair > 0 ? pair : 0);
}

void pairs_init(int colours) {
    if (colours < 16) return;
    for (short bg = 0; bg < 8; ++bg) {
        for (short fg = 0; fg < 16; ++fg) init_pair(static_cast<short>(1 + bg * 16 + fg), fg, bg);
    }
}

// The colours this terminal can show as we use them: 16 when it has bright
// colours and room for 8 x 16 pairs, 8 when it has 8 colours and 64 pairs
// (bright foregrounds then bold), else none.
int colours_usable() {
    if (!has_colors()) return 0;
    if (start_color() == ERR) return 0;
    if (COLORS >= 16 && COLOR_PAIRS > 8 * 16) return 16;
    if (COLORS >= 8 && COLOR_PAIRS >= 8 * 8) return 8;
    return 0;
}

void cell_draw(int row, int column, std::uint8_t ch, std::uint8_t attr) {
    const CellLook look =
        term.colours != 0 ? presenter_colour_look(attr, term.colours) : presenter_mono_look(attr);
    attr_t a = A_NORMAL;
    if (look.bold) a |= A_BOLD;
    if (look.blink) a |= A_BLINK;
    if (look.reverse) a |= A_REVERSE;
    if (look.underline) a |= A_UNDERLINE;
    const short pair = term.colours != 0 ? pair_of(look, term.colours) : 0;
    if (look.invisible) ch = ' ';
    if (term.utf8) {
        const wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(ch)), L'\0'};
        cchar_t cell;
        setcchar(&cell, text, a, pair, nullptr);
        mvadd_wch(row, column, &cell);
        return;
    }
    const Cp437Fallback fb = cp437_fallback(ch);
    chtype glyph = static_cast<chtype>(static_cast<unsigned char>(fb.ascii));
    if (fb.line != 0) {
        const chtype line = NCURSES_ACS(fb.line);
        if (line != 0) glyph = line;
    }
    mvaddch(row, column, glyph | a | COLOR_PAIR(pair));
}

void resize_apply() {
    resize_seen = 0;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        resize_term(ws.ws_row, ws.ws_col);
    }
    term.sent_valid = false;
    clearok(curscr, TRUE);
}

void terminal_update() {
    if (resize_seen != 0) resize_apply();
    const int rows = video_rows();
    if (COLS < video_columns || LINES < rows) {
        if (!term.too_small) {
            term.too_small = true;
            erase();
            char text[96];
            std::snprintf(text, sizeof text, too_small_message, rows);
            attrset(A_NORMAL);
            mvaddnstr(0, 0, text, COLS);
            curs_set(0);
            refresh();
        }
        return;
    }
    if (term.too_small) {
        term.too_small = false;
        term.sent_valid = false;
        erase();
    }
    const std::uint8_t* cells = video_memory();
    for (int i = 0; i < rows * video_columns; ++i) {
        const std::uint8_t ch = cells[i * 2];
        const std::uint8_t attr = cells[i * 2 + 1];
        const auto value = static_cast<std::uint16_t>(ch | attr << 8);
        if (term.sent_valid && term.sent[static_cast<std::size_t>(i)] == value) continue;
        term.sent[static_cast<std::size_t>(i)] = value;
        cell_draw(i / video_columns, i % video_columns, ch, attr);
    }
    term.sent_valid = true;
    if (bios_cursor_visible()) {
        const BiosCursor c = bios_cursor_read(0);
        curs_set(1);
        move(c.row, c.column);
        leaveok(stdscr, FALSE);
    } else {
        curs_set(0);
        leaveok(stdscr, TRUE);
    }
    wnoutrefresh(stdscr);
    doupdate();
}

bool terminal_addressable();   // at the end of this file

bool terminal_start() {
    if (!terminal_addressable()) return false;
    std::setlocale(LC_CTYPE, "");
    term.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    struct termios before {};
    const bool have_modes = tcgetattr(STDOUT_FILENO, &before) == 0;
    // Installed first, so that ncurses keeps its own handler out.
    struct sigaction sa {};
    sa.sa_handler = on_resize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    term.screen = newterm(nullptr, stdout, stdin);
    if (term.screen == nullptr) return false;
    set_term(term.screen);
    if (have_modes) {
        // ncurses put the terminal in cbreak mode; its input belongs to the
        // keyboard stand-in, so only ncurses' output flags are kept.
        struct termios now {};
        if (tcgetattr(STDOUT_FILENO, &now) == 0) {
            struct termios kept = before;
            kept.c_oflag = now.c_oflag;
            tcsetattr(STDOUT_FILENO, TCSANOW, &kept);
            def_prog_mode();
        }
        saved_modes = before;
        saved_modes_valid = 1;
    }
    // Waiting keys must not hold back the screen.
    typeahead(-1);
    leaveok(stdscr, FALSE);
    scrollok(stdscr, FALSE);
    term.colours = colours_usable();
    if (term.colours != 0) pairs_init(term.colours);
    restore_prepare();
    term.sent_valid = false;
    term.too_small = false;
    video_adapter_set(term.colours != 0 ? 3 : 7, LINES);
    terminal_active = 1;
    return true;
}

std::string headless_screen_text() {
    std::string text;
    const std::uint8_t* cells = video_memory();
    char buf[4];
    for (int r = 0; r < video_rows(); ++r) {
        std::string line;
        for (int c = 0; c < video_columns; ++c) {
            const std::uint8_t ch = cells[(r * video_columns + c) * 2];
            const int n = utf8_encode(cp437_to_unicode(ch), buf);
            line.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t end = line.find_last_not_of(' ');
        line.erase(end == std::string::npos ? 0 : end + 1);
        text += line;
        text += '\n';
    }
    return text;
}

void headless_print() {
    std::string screen = headless_screen_text();
    if (headless.printed && screen == headless.last_screen) return;
    std::fputs(presenter_separator, headless.out);
    std::fputc('\n', headless.out);
    std::fputs(screen.c_str(), headless.out);
    std::fflush(headless.out);
    headless.last_screen = std::move(screen);
    headless.printed = true;
}

void exit_hook() { presenter_stop(); }

void started() {
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit(exit_hook);
    }
    terminal_signals_install();
}

}  // namespace

short presenter_curses_colour(int dos_colour) {
    return dos_to_curses[static_cast<std::size_t>(dos_colour & 7)];
}

CellLook presenter_colour_look(std::uint8_t attr, int colours) {
    CellLook look{};
    const int fore = attr & 0x0F;
    look.background = presenter_curses_colour((attr >> 4) & 7);
    look.foreground = presenter_curses_colour(fore & 7);
    if ((fore & 8) != 0) {
        if (colours >= 16) {
            look.foreground = static_cast<short>(look.foreground + 8);
        } else {
            look.bold = true;
        }
    }
    look.blink = (attr & 0x80) != 0;
    return look;
}

CellLook presenter_mono_look(std::uint8_t attr) {
    CellLook look{};
    look.foreground = COLOR_WHITE;
    look.background = COLOR_BLACK;
    const int fore = attr & 0x07;
    const int back = (attr >> 4) & 0x07;
    look.blink = (attr & 0x80) != 0;
    look.bold = (attr & 0x08) != 0;
    if (back == 7) {
        look.reverse = true;
        look.invisible = fore == 7;
    } else if (fore == 0) {
        look.invisible = true;
    } else if (fore == 1 && back == 0) {
        look.underline = true;
    }
    return look;
}

void presenter_start() {
    if (kind != PresenterKind::none) return;
    if (isatty(STDOUT_FILENO) != 0 && terminal_start()) {
        kind = PresenterKind::terminal;
        terminal_update();
    } else {
        headless = HeadlessState{};
        headless.out = stdout;
        video_adapter_set(3, video_min_rows);
        kind = PresenterKind::headless;
    }
    started();
}

void presenter_start_headless(std::FILE* out) {
    if (kind != PresenterKind::none) return;
    headless = HeadlessState{};
    headless.out = out;
    video_adapter_set(3, video_min_rows);
    kind = PresenterKind::headless;
    started();
}

void presenter_stop() {
    if (kind == PresenterKind::terminal) {
        endwin();
        if (saved_modes_valid != 0) tcsetattr(STDOUT_FILENO, TCSANOW, &saved_modes);
        terminal_active = 0;
        delscreen(term.screen);
        term.screen = nullptr;
    } else if (kind == PresenterKind::headless) {
        if (headless.printed) {
            std::fputs(presenter_separator, headless.out);
            std::fputc('\n', headless.out);
        }
        std::fflush(headless.out);
    }
    kind = PresenterKind::none;
}

PresenterKind presenter_kind() { return kind; }

void terminal_present(PresentWhen when) {
    if (kind == PresenterKind::terminal) {
        // Busy work asks on every step: the cheap clock answers, late by a
        // tick at most.
        const long now = static_cast<long>(clock_coarse_ms());
        if (when == PresentWhen::busy && now - term.last_update_ms < busy_interval_ms) return;
        terminal_update();
        term.last_update_ms = now;
    } else if (kind == PresenterKind::headless && when == PresentWhen::wait_key) {
        headless_print();
    }
}

void terminal_signals_install() {
    if (signals_installed) return;
    signals_installed = true;
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void terminal_signal_claim(bool claimed) { signal_claimed = claimed ? 1 : 0; }

bool terminal_signal_pending() { return signal_seen != 0; }

// Last, because its capability macros (lines, columns, ...) would clash with
// the names above.
#include <term.h>

namespace {

// Whether the terminal of standard output can put the cursor on any cell.
// One that cannot (TERM=dumb, a printing terminal) is served as one of an
// unknown type, with the printed screens: curses would take it and send
// blank rows.
bool terminal_addressable() {
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return false;
    const char* move = tigetstr("cup");
    const bool addressable = move != nullptr && move != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    return addressable;
}

}  // namespace
