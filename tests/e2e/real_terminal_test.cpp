// The whole program in a real terminal (a tmux pane), as a person sees it:
// the recovery screen, F10, the progress display, the end message, a key, and
// the terminal given back as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/db_fixture.h"
#include "support/program_run.h"
#include "support/tmux_pane.h"

namespace {

// Drives addrfix inside an 80 by 25 tmux pane and judges it by the cells on the screen, the bytes
// of the database, the exit status and the terminal modes. The fixture generates a database in one
// temporary directory; the shell started in the pane leaves its notes (pid, status, modes) in
// another, and they are read back as files. The program draws in its own time, so a test waits for
// a text before it takes a snapshot of cells or sends a key. Derived fixtures change the record
// count, which sets how long a run stays busy, or first leave an interrupted replacement behind.
constexpr double wait_seconds = 20;
constexpr double run_seconds = 180;   // the whole run, slow builds included

// Terminal colour numbers as tmux reports them.
constexpr int black = 0, red = 1, blue = 4, cyan = 6, light_grey = 7, bright_yellow = 11,
              bright_cyan = 14, bright_white = 15;

// A file that cannot be opened gives an empty string, the same as an empty file. A last line
// without a newline gains one.
std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::string s, line;
    while (std::getline(in, line)) s += line + "\n";
    return s;
}

const PaneCell& at(const PaneGrid& grid, int column, int row) { return pane_cell_at(grid, column, row); }

// Looks once, without waiting, and line by line: a text broken over two rows is not found.
bool screen_holds(const TmuxPane& pane, const std::string& text) {
    for (const std::string& line : tmux_pane_lines(pane))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

struct RealTerminal : ::testing::Test {
    // Long enough to see the progress while it runs: in an optimized build
    // 150,000 records went by in the 50 ms between two looks at the pane.
    virtual int records() const { return 600000; }

    TmuxPane pane;
    db_fixture::TempDir data_dir;
    db_fixture::TempDir cwd;

    void SetUp() override {
        if (!tmux_available()) GTEST_SKIP() << "tmux cannot be run here";
        addrdb::GenOptions options;
        // SetUp runs on the finished object, so a derived fixture's override counts here; in a
        // constructor the base's number would be used.
        options.records = records();
        options.seed = 11;
        options.deleted_pct = 10;
        options.memo_pct = 10;
        std::string error;
        ASSERT_TRUE(db_fixture::db_generate(data_dir.path(), options, error)) << error;
    }
    // Runs after a skipped or failed SetUp too, so the pane may never have been started.
    void TearDown() override { tmux_pane_stop(pane); }

    // addrfix in the pane, between two records of the terminal's modes; the
    // shell keeps its process number and its exit status.
    void start() {
        // The inner shell writes its own number and then becomes addrfix through exec, so pid
        // names addrfix itself and a signal sent there does not stop at a shell. The single quotes
        // keep $$ from the outer shell, while $? stands outside them and is the outer shell's view
        // of how addrfix ended. The relative names land in cwd because of the cd.
        const std::string command = "cd " + cwd.path() + " && stty -g > modes.before; sh -c 'echo $$ > pid; exec env " +
                                    "TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 " + ADDR_BUILD_DIR + "/addrfix " +
                                    data_dir.path() + "'; echo $? > status; stty -g > modes.after";
        if (!tmux_pane_start(pane, command, 80, 25)) GTEST_SKIP() << "tmux cannot start a server";
    }

    // The database files by their bytes.
    using fault_bytes = std::vector<std::vector<std::uint8_t>>;
    // The order of the names is fixed, so two results compare with == file by file.
    fault_bytes files() const {
        fault_bytes bytes;
        for (const char* name : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"})
            bytes.push_back(db_fixture::file_read(data_dir.file(name)));
        return bytes;
    }

    // Call this after the pane is dead: modes.after is the last thing the shell writes.
    void expect_terminal_given_back() {
        EXPECT_EQ(text_of(cwd.file("modes.after")), text_of(cwd.file("modes.before")))
            << "the terminal modes are given back";
        // Two missing records would both read as empty and pass as equal above.
        EXPECT_FALSE(text_of(cwd.file("modes.before")).empty());
        EXPECT_FALSE(screen_holds(pane, "Fix Module for ADDRESS"));
        EXPECT_FALSE(screen_holds(pane, "File Recovery"));
    }
};

TEST_F(RealTerminal, RecoveryScreenRunAndEndAsAPersonSeesThem) {
    start();
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Esc to Abort or F10 to Continue.", wait_seconds));
    const PaneGrid g = tmux_pane_cells(pane);
    // Window interior (c, r) is screen (c + 1, r + 1).
    EXPECT_EQ(pane_row_text(g, 1, 1, 18), "┌─ File Recovery ─");
    EXPECT_EQ(at(g, 1, 1).fg, bright_yellow);
    EXPECT_EQ(at(g, 1, 1).bg, cyan);
    // pane_row_text takes row, column and width, but at() takes column and row: (g, 2, 5, 11)
    // starts in the very cell that at(g, 5, 2) names.
    EXPECT_EQ(pane_row_text(g, 2, 5, 11), "This module");
    EXPECT_EQ(at(g, 5, 2).fg, bright_white);
    EXPECT_EQ(at(g, 5, 2).bg, cyan);
    EXPECT_EQ(pane_row_text(g, 6, 6, 7), "NOTE :-");
    EXPECT_EQ(at(g, 6, 6).fg, bright_cyan);
    EXPECT_EQ(at(g, 6, 6).bg, red);
    EXPECT_EQ(pane_row_text(g, 12, 23, 14), "┌─────▼──────┬");
    EXPECT_EQ(pane_row_text(g, 13, 23, 14), "►ADDRES1.DAT ◄");
    EXPECT_EQ(at(g, 24, 13).fg, black);
    EXPECT_EQ(at(g, 24, 13).bg, light_grey);
    // The ▼ is the seventh of the 14 cells read from column 23, so it stands in column 29; column
    // 30 is plain frame.
    EXPECT_TRUE(at(g, 29, 12).blink) << "the cursor marks blink";
    EXPECT_EQ(at(g, 29, 12).fg, bright_white);
    EXPECT_EQ(at(g, 29, 12).bg, blue);
    EXPECT_FALSE(at(g, 30, 12).blink);
    EXPECT_EQ(at(g, 30, 12).bg, blue);
    EXPECT_EQ(pane_row_text(g, 14, 3, 16), "Use ↑↓→← to move");
    EXPECT_EQ(pane_row_text(g, 22, 10, 58), "Press 'Y' or 'N' to select:--  Purge Deleted Records (Y/N)");
    // The question fills columns 10 to 67 (58 cells), so the answer stands one blank further on.
    EXPECT_EQ(pane_row_text(g, 22, 69, 1), "Y");
    EXPECT_EQ(at(g, 69, 22).bg, light_grey);
    EXPECT_EQ(pane_row_text(g, 24, 28, 3), "Esc");
    EXPECT_EQ(at(g, 28, 24).bg, red);
    EXPECT_EQ(at(g, 27, 24).bg, cyan);

    tmux_pane_send_keys(pane, "F10");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press any key to abort ...", wait_seconds));
    const PaneGrid busy = tmux_pane_cells(pane);
    EXPECT_EQ(pane_row_text(busy, 1, 1, 24), "┌Fix Module for ADDRESS─");
    EXPECT_EQ(pane_row_text(busy, 2, 2, 14), "Data File    P");
    EXPECT_EQ(pane_row_text(busy, 3, 2, 11), "ADDRES1.DAT");
    const std::string bar = pane_row_text(busy, 3, 25, 55);
    // The snapshot comes a moment after the hint appeared, and a fast run may have put its result
    // where the bar was.
    if (bar.rfind("Copied", 0) != 0) {   // not already finished
        std::string glyphs = bar;
        // Each glyph is several bytes in UTF-8, so its whole length is erased at each find. "█░"
        // shrinks to nothing, while a blank or a stray character stays and fails the check.
        for (const char* glyph : {"█", "░"})
            for (std::size_t at_glyph; (at_glyph = glyphs.find(glyph)) != std::string::npos;)
                glyphs.erase(at_glyph, std::string(glyph).size());
        EXPECT_EQ(glyphs, "") << "the bar holds only its two glyphs: " << bar;
    }

    ASSERT_TRUE(tmux_pane_wait_for(pane, "Process Completed - Press Any Key to Continue", run_seconds));
    const PaneGrid done = tmux_pane_cells(pane);
    // 49 cells from column 32 end in column 80, the right edge. Column 34 below is the P, after
    // the arrow and a blank.
    EXPECT_EQ(pane_row_text(done, 1, 32, 49), "► Process Completed - Press Any Key to Continue ◄");
    EXPECT_EQ(at(done, 34, 1).bg, red);
    EXPECT_EQ(pane_row_text(done, 3, 25, 7), "Copied ");
    EXPECT_FALSE(screen_holds(pane, "Press any key to abort")) << "the hint row is blanked at the end";

    tmux_pane_send_keys(pane, "x");
    ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
    EXPECT_EQ(text_of(cwd.file("status")), "0\n");
    expect_terminal_given_back();
}

// A start-up notice in a real terminal reads the key that closes it, F10 and
// Esc alike: the recovery screen comes next and still asks, and nothing is
// purged by the notice's key.
struct RealTerminalNotice : RealTerminal {
    int records() const override { return 300; }

    // The notice's cause: a run cut off by a kill at a rename (the journal's
    // set then completed, or made incomplete), or a damaged journal.
    void leave(const std::string& kind) {
        // Journal and set files of an earlier pass would otherwise be taken up by this run.
        for (const char* name : {"TVFIX.A-J", "TVFIX.A-_", "TVFIX.A-A", "TVFIX.A-B"})
            std::filesystem::remove(data_dir.file(name));
        ProgramRun run;
        run.program = build_program("addrfix");
        run.args = {data_dir.path()};
        // The xterm sequence for F10, which starts the run without a pane.
        run.input = "\x1b[21~";
        run.directory = cwd.path();
        // Only "completed" is killed after the rename; "damaged" and "incomplete" both start from
        // a kill before it and differ by what is done to the files below.
        run.env = {std::string(kind == "completed" ? "ADDRFIX_KILL_AFTER_RENAME" : "ADDRFIX_KILL_BEFORE_RENAME") +
                   "=1"};
        ASSERT_EQ(program_run(run).signal, SIGKILL);
        if (kind == "damaged") std::filesystem::resize_file(data_dir.file("TVFIX.A-J"), 20);
        if (kind == "incomplete") std::filesystem::remove(data_dir.file("TVFIX.A-B"));
    }
};

TEST_F(RealTerminalNotice, EachNoticeReadsItsOwnKey) {
    const struct {
        const char* kind;
        const char* text;
    } notices[] = {
        {"completed", "Completed an interrupted replacement of ADDRES1.DAT"},
        {"damaged", "Journal TVFIX.A-J is damaged - the files are left as they are"},
        {"incomplete", "ADDRES1.DAT, ADDRES1.K1, ADDRES1.K2 left as they are - run the recovery again"},
    };
    for (const auto& n : notices) {
        for (const char* key : {"F10", "Escape"}) {
            SCOPED_TRACE(std::string(n.kind) + ", " + key);
            // The framework calls SetUp once, but there are six passes (three notices, two keys),
            // and each needs a stopped pane and a newly generated database.
            TearDown();
            SetUp();
            leave(n.kind);
            // A failed ASSERT in leave() returns from leave() alone, so the test has to stop here
            // itself.
            if (HasFatalFailure()) return;
            const fault_bytes before = files();
            start();
            ASSERT_TRUE(tmux_pane_wait_for(pane, n.text, wait_seconds));
            tmux_pane_send_keys(pane, key);
            ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Esc to Abort or F10 to Continue.", wait_seconds));
            EXPECT_FALSE(screen_holds(pane, n.text));
            // The screen waits: no run starts on its own.
            ::usleep(300000);
            EXPECT_FALSE(screen_holds(pane, "Press any key to abort"));
            EXPECT_TRUE(screen_holds(pane, "Purge Deleted Records (Y/N)"));
            // Binding for "damaged" only: for the other kinds the second half is already true, as
            // completing a replacement may change the files.
            EXPECT_TRUE(files() == before || std::string(n.kind) != "damaged") << "a damaged journal changes nothing";
            tmux_pane_send_keys(pane, "Escape");
            ASSERT_TRUE(tmux_pane_wait_dead(pane, wait_seconds));
            EXPECT_EQ(text_of(cwd.file("status")), "1\n");
            expect_terminal_given_back();
        }
    }
}

// Long enough that the run is surely still busy when the signal comes.
struct RealTerminalLongRun : RealTerminal {
    int records() const override { return 600000; }
};

TEST_F(RealTerminalLongRun, TermSignalDuringTheRunLeavesTheOldFilesAndGivesTheTerminalBack) {
    std::vector<std::vector<std::uint8_t>> before;
    for (const char* name : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"})
        before.push_back(db_fixture::file_read(data_dir.file(name)));
    start();
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press Esc to Abort or F10 to Continue.", wait_seconds));
    tmux_pane_send_keys(pane, "F10");
    ASSERT_TRUE(tmux_pane_wait_for(pane, "Press any key to abort ...", wait_seconds));
    // The number was written before addrfix started, so it is there once its screen shows. stol
    // stops at the newline.
    const pid_t pid = static_cast<pid_t>(std::stol(text_of(cwd.file("pid"))));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(tmux_pane_wait_dead(pane, run_seconds));
    // addrfix ends by its own exit here; death by the signal itself would be reported as 128 + 15
    // = 143.
    EXPECT_EQ(text_of(cwd.file("status")), "2\n");
    int i = 0;
    for (const char* name : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"})
        EXPECT_TRUE(db_fixture::file_read(data_dir.file(name)) == before[static_cast<std::size_t>(i++)])
            << name << " changed";
    // rfind with position 0 yields 0 just for names that begin with TVFIX., so any such leftover
    // fails.
    for (const auto& entry : std::filesystem::directory_iterator(data_dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("TVFIX.", 0), 0u) << entry.path();
    expect_terminal_given_back();
}

}  // namespace
