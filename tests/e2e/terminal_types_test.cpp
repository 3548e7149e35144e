// The recovery screen on the terminal types people have: 8-colour types
// (bright foregrounds bold), a 256-colour type, a monochrome one (bold and
// reverse) and one that cannot move the cursor (the printed screens), each
// in a real terminal (a tmux pane) with that TERM.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/presenter.h"
#include "support/db_fixture.h"
#include "support/tmux_pane.h"

namespace {

constexpr double wait_seconds = 20;
constexpr const char* recovery_prompt = "Press Esc to Abort or F10 to Continue.";

// Terminal colour numbers as tmux reports them; -1 the terminal's default.
constexpr int none = -1, black = 0, red = 1, blue = 4, cyan = 6, light_grey = 7, bright_cyan = 14,
              bright_white = 15;

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

struct Look {
    int fg;
    int bg;
    bool bold;
};

struct TermCase {
    const char* term;
    Look note;        // 0x4B: "NOTE :-", bright cyan on red
    Look text;        // 0x3F: "This module", bright white on cyan
    Look popup;       // 0x1F: the file table's frame, bright white on blue
    Look selected;    // 0x70: the selected file, black on light grey
    bool selected_reverse;
};

void PrintTo(const TermCase& c, std::ostream* os) { *os << c.term; }

constexpr Look eight(int fg, int bg) { return {fg, bg, true}; }
constexpr Look sixteen(int fg, int bg) { return {fg, bg, false}; }
constexpr Look mono_bright = {none, none, true};

const TermCase term_cases[] = {
    {"xterm", eight(cyan, red), eight(light_grey, cyan), eight(light_grey, blue), sixteen(black, light_grey), false},
    {"screen", eight(cyan, red), eight(light_grey, cyan), eight(light_grey, blue), sixteen(black, light_grey), false},
    {"tmux", eight(cyan, red), eight(light_grey, cyan), eight(light_grey, blue), sixteen(black, light_grey), false},
    {"linux", eight(cyan, red), eight(light_grey, cyan), eight(light_grey, blue), sixteen(black, light_grey), false},
    {"xterm-256color", sixteen(bright_cyan, red), sixteen(bright_white, cyan), sixteen(bright_white, blue),
     sixteen(black, light_grey), false},
    {"vt100", mono_bright, mono_bright, mono_bright, sixteen(none, none), true},
};

struct TerminalTypes : ::testing::Test {
    TmuxPane pane;
    db_fixture::TempDir data_dir;
    db_fixture::TempDir cwd;

    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux cannot be run here";
        addrdb::GenOptions options;
        options.records = 300;
        options.seed = 5;
        options.deleted_pct = 10;
        std::string error;
        ASSERT_TRUE(db_fixture::db_generate(data_dir.path(), options, error)) << error;
    }
    void TearDown() override { tmux_pane_stop(pane); }

    void start(const std::string& term) {
        const std::string command = "cd " + cwd.path() + " && env TERM=" + term +
                                    " LANG=C.UTF-8 LC_ALL=C.UTF-8 " + ADDR_BUILD_DIR + "/addrfix " +
                                    data_dir.path() + "; echo $? > status";
        if (!tmux_pane_start(pane, command, 80, 25)) GTEST_SKIP() << "tmux cannot start a server";
    }
    std::string status() { return first_line(cwd.file("status")); }
};

struct ColourTypes : TerminalTypes, ::testing::WithParamInterface<TermCase> {};

void expect_look(const PaneGrid& g, int column, int row, const Look& want, const char* what) {
    const PaneCell& cell = pane_cell_at(g, column, row);
    EXPECT_EQ(cell.fg, want.fg) << what;
    EXPECT_EQ(cell.bg, want.bg) << what;
    EXPECT_EQ(cell.bold, want.bold) << what;
}

TEST_P(ColourTypes, RecoveryScreenShowsTheAttributesAsTheTypeCan) {
    const TermCase& c = GetParam();
    start(c.term);
    ASSERT_TRUE(tmux_pane_wait_for(pane, recovery_prompt, wait_seconds));
    const PaneGrid g = tmux_pane_cells(pane);
    // Window interior (c, r) is screen (c + 1, r + 1).
    ASSERT_EQ(pane_row_text(g, 6, 6, 7), "NOTE :-");
    expect_look(g, 6, 6, c.note, "0x4B");
    ASSERT_EQ(pane_row_text(g, 2, 5, 11), "This module");
    expect_look(g, 5, 2, c.text, "0x3F");
    ASSERT_EQ(pane_row_text(g, 12, 23, 2), "┌─");
    expect_look(g, 23, 12, c.popup, "0x1F");
    ASSERT_EQ(pane_row_text(g, 13, 24, 11), "ADDRES1.DAT");
    expect_look(g, 24, 13, c.selected, "0x70");
    EXPECT_EQ(pane_cell_at(g, 24, 13).reverse, c.selected_reverse);
    // The marks of the cursor column blink (0x9F); the frame beside them not.
    EXPECT_TRUE(pane_cell_at(g, 29, 12).blink);
    EXPECT_FALSE(pane_cell_at(g, 30, 12).blink);

    tmux_pane_send_keys(pane, "Escape");
    ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
    EXPECT_EQ(status(), "1") << "Esc on the recovery screen treats nothing";
}

INSTANTIATE_TEST_SUITE_P(Terms, ColourTypes, ::testing::ValuesIn(term_cases),
                         [](const ::testing::TestParamInfo<TermCase>& info) {
                             std::string name = info.param.term;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// Rows of the pane's history from the first line that starts with `start`.
std::vector<std::string> screen_from(const std::vector<std::string>& lines, const std::string& start) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(start, 0) == 0) return {lines.begin() + static_cast<long>(i), lines.end()};
    return {};
}

TEST_F(TerminalTypes, DumbTerminalGetsEveryScreenPrintedWhole) {
    start("dumb");
    ASSERT_TRUE(tmux_pane_wait_for(pane, recovery_prompt, wait_seconds));
    const PaneGrid g = tmux_pane_cells(pane);
    for (const auto& row : g)
        for (const PaneCell& cell : row) {
            ASSERT_EQ(cell.fg, none);
            ASSERT_EQ(cell.bg, none);
            ASSERT_FALSE(cell.bold || cell.reverse || cell.blink);
        }
    // A separator line, then the 25 rows of the screen, frame and all.
    const std::vector<std::string> first = screen_from(tmux_pane_history(pane), presenter_separator);
    ASSERT_GE(first.size(), 26u);
    EXPECT_EQ(first[1].rfind("┌─ File Recovery ─", 0), 0u) << first[1];
    EXPECT_NE(first[2].find("This module will enable you to purge"), std::string::npos) << first[2];
    EXPECT_NE(first[13].find("►ADDRES1.DAT ◄"), std::string::npos) << first[13];
    EXPECT_NE(first[22].find("Purge Deleted Records (Y/N) Y"), std::string::npos) << first[22];
    EXPECT_NE(first[24].find(recovery_prompt), std::string::npos) << first[24];
    EXPECT_EQ(first[25].rfind("└──", 0), 0u) << first[25];

    tmux_pane_send_keys(pane, "F10");
    ASSERT_TRUE(tmux_pane_history_wait_for(pane, "► Process Completed - Press Any Key to Continue ◄", wait_seconds));
    const std::vector<std::string> done = screen_from(tmux_pane_history(pane), "│Data File    Processed");
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done[1].rfind("│ADDRES1.DAT  ", 0), 0u) << done[1];
    EXPECT_NE(done[1].find("Copied "), std::string::npos) << done[1];
    tmux_pane_send_keys(pane, "x");
    ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
    EXPECT_EQ(status(), "0");
}

}  // namespace
