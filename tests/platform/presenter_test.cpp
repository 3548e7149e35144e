/*
 * Checks how text cells reach the terminal: attribute bytes turned into curses colours and
 * renditions, the headless print of the screen as text, termination signals, and the separator
 * written at exit. The headless tests put cells straight into video memory, ask for a present and
 * compare the whole output file with the expected lines. The running presenter and the signal
 * claim belong to the process, so tests that set them also put them back, and tests that end the
 * program do so in a child process.
 */
#include <gtest/gtest.h>

#include <curses.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/presenter.h"
#include "platform/terminal.h"
#include "platform/video_memory.h"

namespace {

// ---- Colours ---------------------------------------------------------------------

TEST(PresenterColours, DosPaletteOrderBecomesTheTerminals) {
    // DOS has blue in bit 0 and red in bit 2, curses the other way round: DOS 1 is COLOR_BLUE (4),
    // and DOS 4 is COLOR_RED (1).
    const short want[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                           COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    for (int dos = 0; dos < 8; ++dos) EXPECT_EQ(presenter_curses_colour(dos), want[dos]) << dos;
    // The intensity bit is left out here: 9 - 8 = 1, blue.
    EXPECT_EQ(presenter_curses_colour(9), COLOR_BLUE);
}

TEST(PresenterColours, AttributesOnSixteenAndEightColourTerminals) {
    struct Case {
        // Held as int so that a failure prints a number; a uint8_t would stream as a character.
        int attr;
        int colours;
        short fg, bg;
        bool bold, blink;
    };
    // Bits 0 to 3 are the foreground, 4 to 6 the background and 7 blink. 0x4E is bright yellow on
    // red: with 16 colours the foreground is yellow + 8, with 8 it stays plain yellow and bold
    // stands in for the brightness.
    const Case cases[] = {
        {0x1F, 16, COLOR_WHITE + 8, COLOR_BLUE, false, false},
        {0x1F, 8, COLOR_WHITE, COLOR_BLUE, true, false},
        {0x4E, 16, COLOR_YELLOW + 8, COLOR_RED, false, false},
        {0x4E, 8, COLOR_YELLOW, COLOR_RED, true, false},
        {0x3E, 16, COLOR_YELLOW + 8, COLOR_CYAN, false, false},
        {0x70, 16, COLOR_BLACK, COLOR_WHITE, false, false},
        {0x08, 16, COLOR_BLACK + 8, COLOR_BLACK, false, false},
        {0x08, 8, COLOR_BLACK, COLOR_BLACK, true, false},
        {0x06, 16, COLOR_YELLOW, COLOR_BLACK, false, false},
        {0xCF, 16, COLOR_WHITE + 8, COLOR_RED, false, true},
        {0xCF, 8, COLOR_WHITE, COLOR_RED, true, true},
        {0x25, 256, COLOR_MAGENTA, COLOR_GREEN, false, false},
    };
    for (const Case& c : cases) {
        const CellLook look = presenter_colour_look(static_cast<std::uint8_t>(c.attr), c.colours);
        EXPECT_EQ(look.foreground, c.fg) << std::hex << c.attr << " " << std::dec << c.colours;
        EXPECT_EQ(look.background, c.bg) << std::hex << c.attr;
        EXPECT_EQ(look.bold, c.bold) << std::hex << c.attr << " " << std::dec << c.colours;
        EXPECT_EQ(look.blink, c.blink) << std::hex << c.attr;
        EXPECT_FALSE(look.reverse);
        EXPECT_FALSE(look.invisible);
    }
}

TEST(PresenterColours, MonochromeRenditions) {
    struct Case {
        int attr;
        bool bold, blink, reverse, underline, invisible;
    };
    // Foreground 1 underlines, 0x70 reverses, and a foreground equal to the background hides the
    // text. Bit 3 adds bold and bit 7 blink: 0x88 is 0x00 with both, so it is invisible, bold and
    // blinking.
    const Case cases[] = {
        {0x07, false, false, false, false, false}, {0x0F, true, false, false, false, false},
        {0x70, false, false, true, false, false},  {0x01, false, false, false, true, false},
        {0x09, true, false, false, true, false},   {0x00, false, false, false, false, true},
        {0x08, true, false, false, false, true},   {0x88, true, true, false, false, true},
        {0x87, false, true, false, false, false},  {0x77, false, false, true, false, true},
        {0xF0, false, true, true, false, false},
    };
    for (const Case& c : cases) {
        const CellLook look = presenter_mono_look(static_cast<std::uint8_t>(c.attr));
        EXPECT_EQ(look.bold, c.bold) << std::hex << c.attr;
        EXPECT_EQ(look.blink, c.blink) << std::hex << c.attr;
        EXPECT_EQ(look.reverse, c.reverse) << std::hex << c.attr;
        EXPECT_EQ(look.underline, c.underline) << std::hex << c.attr;
        EXPECT_EQ(look.invisible, c.invisible) << std::hex << c.attr;
    }
}

// ---- Headless print ------------------------------------------------------------------

void put(int column, int row, const char* text, std::uint8_t attr = 0x1F) {
    for (int i = 0; text[i] != '\0'; ++i) {
        std::uint8_t* cell = video_memory() + ((row - 1) * 80 + column - 1 + i) * 2;
        cell[0] = static_cast<std::uint8_t>(text[i]);
        cell[1] = attr;
    }
}

void blank_screen() {
    for (int i = 0; i < video_bytes; i += 2) {
        video_memory()[i] = ' ';
        video_memory()[i + 1] = 0x07;
    }
}

// Reading on until fread returns 0 leaves the stream at its end, which the C library requires
// before the presenter may write to the same update stream again.
std::string file_text(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

struct HeadlessPrint : ::testing::Test {
    std::FILE* out = nullptr;
    void SetUp() override {
        // A start is ignored while a presenter runs, so one left over would keep the output away
        // from this test's file.
        presenter_stop();
        out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        blank_screen();
        presenter_start_headless(out);
    }
    void TearDown() override {
        // Stopping may still write the closing separator, so the file has to be open until then.
        presenter_stop();
        std::fclose(out);
    }
};

// Blank rows print as bare newlines: after row 3 come 22 of them, for rows 4 to 25.
std::string expected_screen(const std::string& row1, const std::string& row3) {
    std::string s = std::string(presenter_separator) + "\n" + row1 + "\n\n" + row3 + "\n";
    for (int r = 4; r <= 25; ++r) s += "\n";
    return s;
}

TEST_F(HeadlessPrint, EachWaitPrintsTheScreenAsUtf8Lines) {
    EXPECT_EQ(presenter_kind(), PresenterKind::headless);
    EXPECT_EQ(video_rows(), 25);
    // The bytes are code page 437 box characters and arrows; the three blanks at the end must not
    // reach the print.
    put(1, 1, "\xDA\xC4 File Recovery \xC4\xBF   ");
    put(5, 3, "\x10 Done \x11");
    // This is row 3, column 61, beyond the text, so it is trimmed with the other trailing blanks.
    video_memory()[(2 * 80 + 60) * 2] = 0;   // a NUL cell shows as a blank
    terminal_present(PresentWhen::wait_key);
    EXPECT_EQ(file_text(out), expected_screen("┌─ File Recovery ─┐", "    ► Done ◄"));
}

TEST_F(HeadlessPrint, OnlyWaitsForKeysPrintAndRepeatsAreSkipped) {
    put(1, 1, "one");
    terminal_present(PresentWhen::busy);
    terminal_present(PresentWhen::delay);
    EXPECT_EQ(file_text(out), "");
    terminal_present(PresentWhen::wait_key);
    terminal_present(PresentWhen::wait_key);
    const std::string once = expected_screen("one", "");
    EXPECT_EQ(file_text(out), once);
    // A change of colour alone prints nothing new: the print is text.
    put(1, 1, "one", 0x4F);
    terminal_present(PresentWhen::wait_key);
    EXPECT_EQ(file_text(out), once);
    put(1, 1, "two");
    terminal_present(PresentWhen::wait_key);
    EXPECT_EQ(file_text(out), once + expected_screen("two", ""));
    // Something was printed, so stopping closes the output with one more separator.
    presenter_stop();
    EXPECT_EQ(file_text(out), once + expected_screen("two", "") + presenter_separator + "\n");
    EXPECT_EQ(presenter_kind(), PresenterKind::none);
}

TEST_F(HeadlessPrint, NothingPrintedLeavesNoSeparatorAtStop) {
    presenter_stop();
    EXPECT_EQ(file_text(out), "");
}

TEST_F(HeadlessPrint, SecondStartDoesNothing) {
    std::FILE* other = std::tmpfile();
    // Neither a second headless start nor a curses start may take over from the presenter that the
    // fixture started.
    presenter_start_headless(other);
    presenter_start();
    put(1, 1, "here");
    terminal_present(PresentWhen::wait_key);
    EXPECT_EQ(file_text(other), "");
    EXPECT_NE(file_text(out).find("here"), std::string::npos);
    std::fclose(other);
}

// ---- Signals -----------------------------------------------------------------------

TEST(PresenterSignals, ClaimedTermSignalOnlySetsThePendingFlag) {
    terminal_signals_install();
    // Without the claim the raise below would end the whole test program.
    terminal_signal_claim(true);
    std::raise(SIGTERM);
    std::raise(SIGHUP);
    EXPECT_TRUE(terminal_signal_pending());
    terminal_signal_claim(false);
}

TEST(PresenterSignals, UnclaimedSignalsEndTheProgramByThatSignal) {
    // This style runs the test binary afresh for the child instead of going on from a fork. If the
    // signal fails to kill it, _Exit(0) ends it normally and the expectation fails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                terminal_signals_install();
                terminal_signal_claim(false);
                std::raise(sig);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(sig), "");
    }
}

}  // namespace

namespace {

// Parent and re-run child share only the file system, so both must arrive at the same path.
std::string exit_print_path() { return ::testing::TempDir() + "presenter_exit_print.txt"; }

// Leaves the presenter running on purpose: the closing separator has to come from what happens
// during std::exit.
[[noreturn]] void print_and_exit() {
    std::FILE* out = std::fopen(exit_print_path().c_str(), "w");
    presenter_start_headless(out);
    blank_screen();
    put(1, 1, "last screen");
    terminal_present(PresentWhen::wait_key);
    std::exit(0);
}

}  // namespace

TEST(PresenterExit, ClosingSeparatorIsWrittenAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A file from an earlier run could otherwise pass for the child's output.
    std::remove(exit_print_path().c_str());
    EXPECT_EXIT(print_and_exit(), ::testing::ExitedWithCode(0), "");
    std::FILE* in = std::fopen(exit_print_path().c_str(), "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(file_text(in), expected_screen("last screen", "") + presenter_separator + "\n");
    std::fclose(in);
}
