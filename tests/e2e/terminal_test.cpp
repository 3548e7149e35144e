// The screen as it reaches a real terminal: tools/screen_demo runs in a tmux
// pane, and the glyphs and colours tmux received are checked cell by cell.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/tmux_pane.h"

namespace {

constexpr double wait_seconds = 10;

std::string demo_program() { return std::string(ADDR_BUILD_DIR) + "/screen_demo"; }

struct TerminalTest : ::testing::Test {
    TmuxPane pane;
    std::string status_file;
    std::string pid_file;

    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux cannot be run here";
        ASSERT_EQ(access(demo_program().c_str(), X_OK), 0) << demo_program();
        status_file = ::testing::TempDir() + "screen_demo_status_" + std::to_string(getpid());
        pid_file = status_file + ".pid";
        files_remove();
    }
    void TearDown() override {
        tmux_pane_stop(pane);
        files_remove();
    }
    void files_remove() const {
        std::remove(status_file.c_str());
        std::remove(pid_file.c_str());
    }

    // Runs the demo with the terminal type and locale given; the shell around
    // it writes the exit status to status_file.
    void start(const std::string& term, const std::string& locale) {
        // The inner shell leaves its process id, then becomes the demo.
        const std::string command = "sh -c 'echo $$ > " + pid_file + "; exec env TERM=" + term +
                                    " LANG=" + locale + " LC_ALL=" + locale + " " + demo_program() +
                                    "'; echo $? > " + status_file;
        if (!tmux_pane_start(pane, command, 80, 25)) GTEST_SKIP() << "tmux cannot start a server";
    }

    static std::string first_line(const std::string& path) {
        std::ifstream in(path);
        std::string s;
        std::getline(in, s);
        return s;
    }
    std::string exit_status() { return first_line(status_file); }

    // Two keys end the demo; it must leave with status 0.
    void finish() {
        tmux_pane_send_keys(pane, "x");
        tmux_pane_send_keys(pane, "x");
        ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
        EXPECT_EQ(exit_status(), "0");
    }
};

const PaneCell& at(const PaneGrid& grid, int column, int row) {
    return pane_cell_at(grid, column, row);
}

// Terminal colour numbers as tmux reports them.
constexpr int red = 1, blue = 4, cyan = 6, dark_grey = 8, bright_yellow = 11, bright_white = 15;

}  // namespace

TEST_F(TerminalTest, ColourScreenShowsGlyphsColoursAndGivesTheTerminalBack) {
    start("xterm-256color", "C.UTF-8");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Any Key", wait_seconds));
    const PaneGrid g = tmux_pane_cells(pane);

    // The first window: frame and title at 4..45 x 2..11, interior from 5,3.
    EXPECT_EQ(pane_row_text(g, 2, 4, 1), "┌");
    EXPECT_EQ(pane_row_text(g, 2, 21, 6), " Demo ");
    EXPECT_EQ(pane_row_text(g, 2, 45, 1), "┐");
    EXPECT_EQ(pane_row_text(g, 11, 4, 1), "└");
    EXPECT_EQ(at(g, 4, 2).fg, bright_white);
    EXPECT_EQ(at(g, 4, 2).bg, blue);
    EXPECT_EQ(pane_row_text(g, 3, 6, 20), "Bright white on blue");
    EXPECT_EQ(at(g, 6, 3).fg, bright_white);
    EXPECT_EQ(at(g, 6, 3).bg, blue);
    EXPECT_EQ(pane_row_text(g, 5, 6, 13), "Yellow on red");
    EXPECT_EQ(at(g, 6, 5).fg, bright_yellow);
    EXPECT_EQ(at(g, 6, 5).bg, red);
    EXPECT_EQ(at(g, 18, 5).bg, red);
    EXPECT_EQ(pane_row_text(g, 7, 6, 32), "Box ┌─┐│└┘ arrows ►◄ blocks █░▒▓");
    // Its shadow: the column right of the frame, one row down.
    EXPECT_EQ(at(g, 46, 3).fg, dark_grey);
    EXPECT_NE(at(g, 46, 3).bg, blue);
    EXPECT_NE(at(g, 46, 2).fg, dark_grey);

    // The second window over it, cyan with a yellow frame and a title at the start.
    EXPECT_EQ(pane_row_text(g, 11, 29, 17), "┌─ File Recovery ");
    EXPECT_EQ(at(g, 29, 11).fg, bright_yellow);
    EXPECT_EQ(at(g, 29, 11).bg, cyan);
    EXPECT_EQ(pane_row_text(g, 13, 31, 20), "Bright white on cyan");
    EXPECT_EQ(at(g, 31, 13).fg, bright_white);
    EXPECT_EQ(at(g, 31, 13).bg, cyan);
    // Its shadow row below the frame keeps the characters under it readable.
    EXPECT_EQ(pane_row_text(g, 17, 30, 16), "Under the shadow");
    EXPECT_EQ(at(g, 31, 17).fg, dark_grey);

    // The message window in the top-right corner, its arrows blinking.
    EXPECT_EQ(pane_row_text(g, 1, 64, 17), "► Press Any Key ◄");
    EXPECT_EQ(at(g, 66, 1).fg, bright_white);
    EXPECT_EQ(at(g, 66, 1).bg, red);
    EXPECT_FALSE(at(g, 66, 1).blink);
    EXPECT_TRUE(at(g, 64, 1).blink);
    EXPECT_TRUE(at(g, 80, 1).blink);

    EXPECT_EQ(pane_row_text(g, 25, 1, 23), "Bare screen, light grey");
    EXPECT_FALSE(at(g, 1, 25).bold);

    // A key closes the second window: what it covered comes back.
    tmux_pane_send_keys(pane, "x");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Second - Press Any Key", wait_seconds));
    const PaneGrid h = tmux_pane_cells(pane);
    EXPECT_EQ(pane_row_text(h, 11, 4, 42), "└" + [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "─";
        return s;
    }() + "┘");
    EXPECT_EQ(pane_row_text(h, 13, 31, 20), std::string(20, ' '));
    EXPECT_NE(at(h, 31, 13).bg, cyan);
    EXPECT_EQ(pane_row_text(h, 1, 55, 26), "► Second - Press Any Key ◄");
    EXPECT_EQ(pane_row_text(h, 1, 52, 3), "   ");

    // The second key ends it: the pane shows what it showed before the program.
    tmux_pane_send_keys(pane, "x");
    ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
    EXPECT_EQ(exit_status(), "0");
    for (const std::string& line : tmux_pane_lines(pane)) {
        EXPECT_EQ(line.find("Demo"), std::string::npos) << line;
        EXPECT_EQ(line.find("Press Any Key"), std::string::npos) << line;
    }
}

TEST_F(TerminalTest, SmallTerminalGetsAMessageAndRecoversWhenEnlarged) {
    start("xterm-256color", "C.UTF-8");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Any Key", wait_seconds));
    ASSERT_TRUE(tmux_pane_resize(pane, 60, 20));
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Please enlarge the terminal", wait_seconds));
    EXPECT_TRUE(tmux_pane_wait_gone(pane, "Demo", wait_seconds));
    ASSERT_TRUE(tmux_pane_resize(pane, 80, 25));
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Demo", wait_seconds));
    const PaneGrid g = tmux_pane_cells(pane);
    EXPECT_EQ(pane_row_text(g, 1, 64, 17), "► Press Any Key ◄");
    EXPECT_EQ(pane_row_text(g, 13, 31, 20), "Bright white on cyan");
    EXPECT_EQ(at(g, 31, 13).bg, cyan);
    EXPECT_TRUE(tmux_pane_wait_gone(pane, "Please enlarge", wait_seconds));
    finish();
}

TEST_F(TerminalTest, MonochromeTerminalWithoutUtf8DrawsLinesAndStandIns) {
    start("vt100", "C");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Any Key", wait_seconds));
    const PaneGrid g = tmux_pane_cells(pane);
    // The line-drawing set of the terminal draws the frames.
    EXPECT_EQ(pane_row_text(g, 2, 4, 3), "┌──");
    EXPECT_EQ(pane_row_text(g, 11, 29, 4), "┌─ F");
    EXPECT_EQ(pane_row_text(g, 3, 4, 1), "│");
    // Arrows and blocks the set lacks come as ASCII.
    EXPECT_EQ(pane_row_text(g, 1, 64, 3), "> P");
    EXPECT_EQ(pane_row_text(g, 1, 80, 1), "<");
    // No colours: video mode 7, bright white on blue is bright (bold).
    EXPECT_EQ(at(g, 6, 3).fg, -1);
    EXPECT_EQ(at(g, 6, 3).bg, -1);
    EXPECT_TRUE(at(g, 6, 3).bold);
    EXPECT_TRUE(at(g, 64, 1).blink);
    finish();
}

TEST_F(TerminalTest, TermSignalGivesTheTerminalBack) {
    start("xterm-256color", "C.UTF-8");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Any Key", wait_seconds));
    const int pid = std::atoi(first_line(pid_file).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The shell around the demo reports 143 (128 + SIGTERM) when the signal ended it.
    ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
    EXPECT_EQ(exit_status(), "143");
    for (const std::string& line : tmux_pane_lines(pane)) {
        EXPECT_EQ(line.find("Demo"), std::string::npos) << line;
    }
}

TEST(TmuxCapture, ParsesGlyphsAndColours) {
    const PaneGrid g = tmux_capture_parse(
        "a\x1b[97m\x1b[44m\xe2\x94\x8c\x1b[1;5mb\x1b[0mc\n"
        "\x1b[38;5;200;48;5;3mx\x1b[39;49my\x1b[7m\x1b[93mz\x0eqx\x0fq\n");
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(g[0].size(), 4u);
    EXPECT_EQ(g[0][0].fg, -1);
    EXPECT_EQ(g[0][1].ch, U'┌');
    EXPECT_EQ(g[0][1].fg, 15);
    EXPECT_EQ(g[0][1].bg, 4);
    EXPECT_TRUE(g[0][2].bold);
    EXPECT_TRUE(g[0][2].blink);
    EXPECT_EQ(g[0][2].bg, 4);
    EXPECT_EQ(g[0][3].bg, -1);
    EXPECT_FALSE(g[0][3].bold);
    EXPECT_EQ(g[1][0].fg, 200);
    EXPECT_EQ(g[1][0].bg, 3);
    EXPECT_EQ(g[1][1].fg, -1);
    EXPECT_EQ(g[1][1].bg, -1);
    EXPECT_TRUE(g[1][2].reverse);
    EXPECT_EQ(g[1][2].fg, 11);
    EXPECT_EQ(pane_row_text(g, 1, 2, 2), "┌b");
    EXPECT_EQ(pane_row_text(g, 2, 4, 3), "─│q");
}
