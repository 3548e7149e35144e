/*
 * Checks the routines that draw text and copy cells on a character screen, along with the
 * attribute tables, the start-up choices and the cursor calls. The drawing tests work mainly on a
 * private surface filled with one known cell, so a write that lands too far or too early shows up
 * as a changed neighbour. The globals attr_table, snow_flag and video_segment steer the copies,
 * and the fixture puts them back after each drawing test. Start-up and cursor initialisation take
 * effect once per process, so those cases run in child processes that report through their exit
 * status, or through what they print.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/presenter.h"
#include "platform/video_memory.h"
#include "screen/video.h"

namespace {

// A private surface of 80 x 50 cells, every cell ('.', 0x1E) to begin with.
struct Surface {
    // 80 x 50 cells of two bytes each, character first and attribute second, make 8000 bytes. The
    // vector is public so that a test can lengthen it or plant single bytes.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(8000);
    Surface() {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            bytes[i] = '.';
            bytes[i + 1] = 0x1E;
        }
    }
    std::uint8_t* data() { return bytes.data(); }
    // Columns and rows count from 1, so (1, 1) is byte 0 and (5, 2) at width 80 is byte 168.
    // Nothing checks the range here; pass a smaller width to read the same bytes as a narrower
    // window buffer.
    std::uint8_t ch(int column, int row, int width = 80) const {
        return bytes[static_cast<std::size_t>(((row - 1) * width + column - 1) * 2)];
    }
    std::uint8_t attr(int column, int row, int width = 80) const {
        return bytes[static_cast<std::size_t>(((row - 1) * width + column - 1) * 2 + 1)];
    }
    // Reads cells in memory order, so a count that passes the last column carries on at the start
    // of the next row.
    std::string text(int column, int row, int count, int width = 80) const {
        std::string s;
        for (int i = 0; i < count; ++i) s.push_back(static_cast<char>(ch(column + i, row, width)));
        return s;
    }
};

// The routines under test read these globals, so a test may change them freely: the values set
// here are what the next test starts from, even after a failed expectation.
struct VideoFixture : ::testing::Test {
    void TearDown() override {
        attr_table = &identity_table;
        snow_flag = 0;
        video_segment = colour_segment;
    }
};

// Takes ints so that values such as 0xFF can be listed beside character literals without a
// narrowing error. Listing the bytes singly also avoids a hex escape in a literal swallowing the
// letters after it.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

// ---- Attribute tables -----------------------------------------------------

TEST(MonoTable, MapsColoursToWhatAMonochromeScreenCanShow) {
    struct Case {
        int attr;
        int expected;
    };
    // Equal halves give 0x08, as with 0x11 and 0x66, but 0x00 and 0x77 map to themselves. The
    // entries from 0x80 up carry the high bit through: 0xC4 is 0x44 with that bit, and 0x88 is
    // 0x08 with it.
    const Case cases[] = {
        {0x1F, 0x0F}, {0x71, 0x70}, {0x77, 0x77}, {0x11, 0x08}, {0x00, 0x00}, {0x80, 0x88},
        {0x07, 0x07}, {0x01, 0x07}, {0x08, 0x0F}, {0x0F, 0x0F}, {0x10, 0x70}, {0x60, 0x70},
        {0x66, 0x08}, {0x61, 0x07}, {0x17, 0x07}, {0x4E, 0x0F}, {0x3F, 0x0F}, {0x70, 0x70},
        {0x7F, 0x70}, {0x9F, 0x8F}, {0xC4, 0x88}, {0xCF, 0x8F}, {0xF7, 0xF7}, {0x81, 0x87},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mono_table[static_cast<std::size_t>(c.attr)], c.expected) << std::hex << c.attr;
    }
}

TEST(MonoTable, KeepsTheBlinkBitOfEveryAttribute) {
    for (int a = 0; a < 0x80; ++a) {
        const int plain = mono_table[static_cast<std::size_t>(a)];
        const int blinking = mono_table[static_cast<std::size_t>(a | 0x80)];
        // Zero is the one exception to the rule below: 0x00 stays 0x00, yet 0x80 becomes 0x88 and
        // not 0x80.
        if (a == 0) {
            EXPECT_EQ(blinking, 0x88);
        } else {
            EXPECT_EQ(blinking, plain | 0x80) << std::hex << a;
        }
    }
}

TEST(IdentityTable, LeavesEveryAttribute) {
    for (int a = 0; a < 256; ++a) EXPECT_EQ(identity_table[static_cast<std::size_t>(a)], a);
}

// ---- Start-up choices --------------------------------------------------------

TEST(VideoSetup, ModeChoosesSegmentAndTable) {
    struct Case {
        std::uint8_t mode;
        std::uint16_t segment;
        const AttrTable* table;
    };
    // Mode 7 alone takes the monochrome segment. Modes 0 and 2 stay on the colour segment but
    // still get the monochrome table, so segment and table have to be checked separately.
    const Case cases[] = {
        {7, mono_segment, &mono_table},       {0, colour_segment, &mono_table},
        {2, colour_segment, &mono_table},     {3, colour_segment, &identity_table},
        {1, colour_segment, &identity_table},
    };
    for (const Case& c : cases) {
        // A count of 0 goes with a null argument list, so the choice must not look at the list
        // when the count is 0.
        const VideoSetup s = video_setup_choose(c.mode, 0, nullptr);
        EXPECT_EQ(s.segment, c.segment) << int(c.mode);
        EXPECT_EQ(s.table, c.table) << int(c.mode);
        EXPECT_EQ(s.snow, 0);
        EXPECT_EQ(s.lcd, 0);
    }
}

TEST(VideoSetup, SwitchesNeedTheirLeadAndMatchInAnyCase) {
    struct Case {
        const char* arg;
        int lcd;
        int snow;
    };
    // One lead character, / or -, is required and the whole remainder must match: "-LC" is too
    // short, "-LCDX" too long, and in "--cs" the second dash counts as part of the name. The last
    // two entries have no name left to compare.
    const Case cases[] = {
        {"/lcd", 1, 0}, {"-LCD", 1, 0}, {"-Lcd", 1, 0}, {"lcd", 0, 0},  {"-LCDX", 0, 0},
        {"-LC", 0, 0},  {"-cs", 0, 1},  {"/CS", 0, 1}, {"cs", 0, 0}, {"--cs", 0, 0},
        {"-", 0, 0},    {"", 0, 0},
    };
    for (const Case& c : cases) {
        // The switch comes second, so the search has to go on past an argument that is no switch.
        const char* args[] = {"DATA", c.arg};
        // Mode 3 picks the identity table by itself, so a monochrome table here can only come from
        // the LCD switch.
        const VideoSetup s = video_setup_choose(3, 2, args);
        EXPECT_EQ(s.lcd, c.lcd) << c.arg;
        EXPECT_EQ(s.snow, c.snow) << c.arg;
        EXPECT_EQ(s.table, c.lcd ? &mono_table : &identity_table) << c.arg;
    }
}

TEST(VideoSetup, LcdSelectsTheMonochromeTableInEveryMode) {
    // A switch in the first slot counts too: this list holds arguments only, without a program
    // name in front.
    const char* args[] = {"/LCD", "-CS"};
    for (std::uint8_t mode : {0, 2, 3, 7}) {
        const VideoSetup s = video_setup_choose(mode, 2, args);
        EXPECT_EQ(s.table, &mono_table);
        EXPECT_EQ(s.snow, 1);
        EXPECT_EQ(s.segment, mode == 7 ? mono_segment : colour_segment);
    }
}

namespace {

// One start-up run: the adapter's mode and rows and the single argument go in, and the table,
// segment and snow flag are what must come out.
struct StartupCase {
    std::uint8_t mode;
    int rows;
    const char* arg;
    const AttrTable* table;
    std::uint16_t segment;
    int snow;
};

// Runs the start-up and ends the process: status 0 when it chose as expected.
[[noreturn]] void startup_child(const StartupCase& c) {
    // Unlike the list given to video_setup_choose, this one starts with the program name, so the
    // count is 2 for one switch.
    const char* argv[] = {"addrfix", c.arg};
    cmdline_set(2, argv);
    static std::FILE* sink = std::fopen("/dev/null", "w");
    presenter_start_headless(sink);
    // The adapter must report its mode and rows before video_startup runs, since the choice is
    // made from them.
    video_adapter_set(c.mode, c.rows);
    snow_flag = 1;   // cleared by the start-up unless -CS is given
    video_startup();
    const bool ok = attr_table == c.table && video_segment == c.segment && snow_flag == c.snow &&
                    start_mode == c.mode && screen_width() == 80 && screen_height() == c.rows &&
                    normal_attr == 0x07;
    // std::_Exit skips exit handlers and static destructors, so the status the parent sees is
    // decided by ok alone.
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

// The start-up runs once per run, so each case runs in a fresh process: the
// adapter reports a mode and rows, the command line carries a switch.
TEST(VideoStartup, AppliesTheModeAndTheSwitchesOfTheCommandLine) {
    // The threadsafe style starts the test program again for each child instead of only forking,
    // so the child does not inherit globals changed by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second case shows /lcd overriding the table of mode 3 while the segment stays colour.
    // The last one has no lead character, so its monochrome table comes from mode 2 and the snow
    // flag is cleared.
    const StartupCase cases[] = {
        {3, 25, "DATA", &identity_table, colour_segment, 0},
        {3, 43, "/lcd", &mono_table, colour_segment, 0},
        {7, 50, "-Cs", &mono_table, mono_segment, 1},
        {2, 25, "cs", &mono_table, colour_segment, 0},
    };
    for (const StartupCase& c : cases) {
        EXPECT_EXIT(startup_child(c), ::testing::ExitedWithCode(0), "") << int(c.mode) << " " << c.arg;
    }
}

// ---- Texts -------------------------------------------------------------------

TEST_F(VideoFixture, AttributeZeroChangesOnlyTheCharacters) {
    Surface s;
    // The arguments are column, row, attribute, direction, width in cells, limit in bytes, surface
    // and text. Attribute 0 means leave the colour alone, so the cells keep 0x1E.
    vid_write_text(5, 2, 0, direction_along, 80, 8000, s.data(), "AB");
    EXPECT_EQ(s.text(4, 2, 4), ".AB.");
    EXPECT_EQ(s.attr(5, 2), 0x1E);
    EXPECT_EQ(s.attr(6, 2), 0x1E);
}

TEST_F(VideoFixture, EscapesRepeatAndChangeTheAttribute) {
    Surface s;
    // 0xFF 0x01 is followed by a count and a character. Here X takes column 1, five dashes take
    // columns 2 to 6 and Y takes column 7, so column 8 must be untouched.
    const std::string repeat = bytes({0x58, 0xFF, 0x01, 5, 0x2D, 0x59});
    vid_write_text(1, 1, 0x07, direction_along, 80, 8000, s.data(), repeat.c_str());
    EXPECT_EQ(s.text(1, 1, 8), "X-----Y.");
    EXPECT_EQ(s.attr(7, 1), 0x07);
    EXPECT_EQ(s.attr(8, 1), 0x1E);

    // 0xFF 0x02 is followed by a new attribute that holds for the rest of the text. The escape
    // takes up no cell, so b comes directly after a.
    const std::string colour = bytes({'a', 0xFF, 0x02, 0x4F, 'b', 'c'});
    vid_write_text(1, 3, 0x07, direction_along, 80, 8000, s.data(), colour.c_str());
    EXPECT_EQ(s.text(1, 3, 4), "abc.");
    EXPECT_EQ(s.attr(1, 3), 0x07);
    EXPECT_EQ(s.attr(2, 3), 0x4F);
    EXPECT_EQ(s.attr(3, 3), 0x4F);
}

TEST_F(VideoFixture, EscapeOfAnyOtherByteWritesThatByte) {
    Surface s;
    const std::string text = bytes({0xFF, 0xFF, 'x', 0xFF, 0x41, 'y', 'z'});
    vid_write_text(1, 1, 0x07, direction_along, 80, 8000, s.data(), text.c_str());
    // The x ends the hex escape because it is no hex digit; a letter from a to f in its place
    // would be read as part of the number.
    EXPECT_EQ(s.text(1, 1, 6), "\xFFxAyz.");
}

TEST_F(VideoFixture, AttributeEscapeMayBeFollowedByAnotherEscape) {
    Surface s;
    // The colour change must be in force before the repeat is expanded: three stars and the k make
    // four cells, all in 0x4F.
    const std::string text = bytes({0xFF, 0x02, 0x4F, 0xFF, 0x01, 3, '*', 'k'});
    vid_write_text(1, 1, 0x07, direction_along, 80, 8000, s.data(), text.c_str());
    EXPECT_EQ(s.text(1, 1, 5), "***k.");
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(s.attr(c, 1), 0x4F);
}

TEST_F(VideoFixture, ShortEscapeAtTheEndStopsBeforeIt) {
    // An escape counts only if at least three bytes follow the 0xFF. The last case has two, so q
    // and r are both dropped, whereas 0xFF 0x41 followed by y and z in the earlier test writes all
    // three letters.
    const std::string cases[] = {
        bytes({'a', 'b', 0xFF}),
        bytes({'a', 'b', 0xFF, 0x01}),
        bytes({'a', 'b', 0xFF, 0x01, 4}),
        bytes({'a', 'b', 0xFF, 'q', 'r'}),
    };
    for (const std::string& text : cases) {
        Surface s;
        vid_write_text(1, 1, 0x07, direction_along, 80, 8000, s.data(), text.c_str());
        EXPECT_EQ(s.text(1, 1, 4), "ab..") << text.size();
    }
}

TEST_F(VideoFixture, LongTextContinuesOnTheNextRowAndStopsAtTheLimit) {
    const std::string hundred(100, 'z');
    Surface s;
    // Cells are filled in memory order: 80 of the 100 characters complete row 1 and the other 20
    // open row 2.
    vid_write_text(1, 1, 0x07, direction_along, 80, 8000, s.data(), hundred.c_str());
    EXPECT_EQ(s.text(1, 1, 80), std::string(80, 'z'));
    EXPECT_EQ(s.text(1, 2, 21), std::string(20, 'z') + ".");

    Surface last;
    // The extra 200 bytes belong to the vector, so an overrun would be caught by the loop below
    // instead of striking foreign memory. Row 50 starts at byte 7840, which leaves room for
    // exactly 80 cells.
    last.bytes.resize(8000 + 200, '#');   // bytes past the surface must stay
    vid_write_text(1, 50, 0x07, direction_along, 80, 8000, last.data(), hundred.c_str());
    EXPECT_EQ(last.text(1, 50, 80), std::string(80, 'z'));
    for (std::size_t i = 8000; i < last.bytes.size(); ++i) ASSERT_EQ(last.bytes[i], '#');
}

TEST_F(VideoFixture, DownTheColumnStepsOneRow) {
    Surface s;
    // Each step adds a whole row of 160 bytes. The letter d would fall at byte 8004, past the
    // limit, so only a, b and c are written.
    vid_write_text(3, 48, 0x70, direction_down, 80, 8000, s.data(), "abcdef");
    EXPECT_EQ(s.ch(3, 48), 'a');
    EXPECT_EQ(s.ch(3, 49), 'b');
    EXPECT_EQ(s.ch(3, 50), 'c');
    EXPECT_EQ(s.attr(3, 50), 0x70);
    EXPECT_EQ(s.ch(4, 48), '.');
}

TEST_F(VideoFixture, StartAtOrPastTheLimitWritesNothing) {
    struct Case {
        std::uint8_t column;
        std::uint8_t row;
        std::uint16_t limit;
    };
    // For column 0 the offset is (0 * 80 - 1) * 2 = -2, which as an unsigned 16-bit value is 65534
    // and so lies beyond 8000.
    const Case cases[] = {
        {1, 2, 160},    // exactly at the limit
        {1, 26, 4000},  // past a 25-row surface
        {0, 1, 8000},   // column 0 lies before the surface: wraps past any limit
        {5, 0, 8000},   // row 0 likewise
    };
    for (const Case& c : cases) {
        Surface s;
        const Surface before;
        vid_write_text(c.column, c.row, 0x07, direction_along, 80, c.limit, s.data(), "text");
        vid_fill_attr(c.column, c.row, 0x4F, direction_along, 80, c.limit, s.data(), 4);
        // Both calls start from the same place, and comparing the whole surface shows that neither
        // left a byte anywhere.
        EXPECT_EQ(s.bytes, before.bytes) << int(c.column) << "," << int(c.row);
    }
}

TEST_F(VideoFixture, NarrowSurfaceUsesItsOwnWidth) {
    Surface s;
    // A 10 x 3 window buffer: 60 bytes.
    vid_write_text(8, 1, 0x1F, direction_along, 10, 60, s.data(), "12345");
    EXPECT_EQ(s.text(8, 1, 3, 10), "123");
    EXPECT_EQ(s.text(1, 2, 3, 10), "45.");
    // X and Y go to bytes 56 and 58; Z would go to byte 60, which is the limit and must keep its
    // old value.
    vid_write_text(9, 3, 0x1F, direction_along, 10, 60, s.data(), "XYZ");
    EXPECT_EQ(s.text(9, 3, 2, 10), "XY");
    EXPECT_EQ(s.bytes[60], '.');
}

// ---- Attribute fills and cell fills -------------------------------------------

TEST_F(VideoFixture, FillAttrKeepsCharactersAndCounts) {
    Surface s;
    // Three cells finish row 1 and the remaining two run on into row 2.
    vid_fill_attr(78, 1, 0x4E, direction_along, 80, 8000, s.data(), 5);
    for (int c = 78; c <= 80; ++c) EXPECT_EQ(s.attr(c, 1), 0x4E);
    EXPECT_EQ(s.attr(1, 2), 0x4E);
    EXPECT_EQ(s.attr(2, 2), 0x4E);
    EXPECT_EQ(s.attr(3, 2), 0x1E);
    EXPECT_EQ(s.ch(79, 1), '.');

    vid_fill_attr(1, 5, 0x4E, direction_down, 80, 8000, s.data(), 3);
    EXPECT_EQ(s.attr(1, 7), 0x4E);
    EXPECT_EQ(s.attr(1, 8), 0x1E);

    // Attribute 0 means no change here as it does for text, and a count of 0 must not wrap round
    // into a long fill.
    const Surface before = s;
    vid_fill_attr(1, 10, 0, direction_along, 80, 8000, s.data(), 20);
    vid_fill_attr(1, 10, 0x70, direction_along, 80, 8000, s.data(), 0);
    EXPECT_EQ(s.bytes, before.bytes);
}

TEST_F(VideoFixture, FillAttrStopsAtTheLimit) {
    Surface s;
    // Row 2 starts at byte 160, so the limit of 200 leaves 40 bytes, or 20 cells, whatever the
    // count says.
    vid_fill_attr(1, 2, 0x4E, direction_along, 80, 200, s.data(), 255);
    EXPECT_EQ(s.attr(20, 2), 0x4E);
    EXPECT_EQ(s.attr(21, 2), 0x1E);
}

TEST_F(VideoFixture, FillCellsWritesWholeCellsEvenZero) {
    Surface s;
    // Here zero is an ordinary value: unlike the text and attribute routines, the cell fill writes
    // both bytes as given.
    vid_fill_cells(3, 0, 0, s.data());
    EXPECT_EQ(s.ch(1, 1), 0);
    EXPECT_EQ(s.attr(3, 1), 0);
    EXPECT_EQ(s.ch(4, 1), '.');
    vid_fill_cells(0, 'x', 0x11, s.data() + 20);
    EXPECT_EQ(s.ch(11, 1), '.');
}

// ---- Copies --------------------------------------------------------------------

namespace {

// Source cells numbered from 'a' with attribute 0x1F (0x11 every fourth cell).
std::vector<std::uint8_t> numbered_cells(int count) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        v[static_cast<std::size_t>(i) * 2] = static_cast<std::uint8_t>('a' + i % 26);
        // The odd attribute falls on the cell that a three-wide copy with a skip of 1 passes over.
        v[static_cast<std::size_t>(i) * 2 + 1] = i % 4 == 3 ? 0x11 : 0x1F;
    }
    return v;
}

}  // namespace

TEST_F(VideoFixture, CopyRectPassesOverSkipAndTranslates) {
    Surface s;
    const auto source = numbered_cells(12);   // 3 rows of 4, of which 3 are copied
    attr_table = &mono_table;
    // Three cells are copied and one skipped per row, so the rows start at source cells 0, 4 and
    // 8: abc, efg, ijk. The table turns 0x1F into 0x0F on the way.
    vid_copy_rect(10, 5, 3, 3, 1, s.data(), source.data());
    EXPECT_EQ(s.text(9, 5, 5), ".abc.");
    EXPECT_EQ(s.text(10, 6, 3), "efg");
    EXPECT_EQ(s.text(10, 7, 4), "ijk.");
    EXPECT_EQ(s.attr(10, 5), 0x0F);
    EXPECT_EQ(s.attr(12, 6), 0x0F);
    EXPECT_EQ(s.ch(10, 8), '.');
    const Surface before = s;
    vid_copy_rect(10, 5, 0, 3, 0, s.data(), source.data());
    vid_copy_rect(10, 5, 3, 0, 0, s.data(), source.data());
    EXPECT_EQ(s.bytes, before.bytes);
}

TEST_F(VideoFixture, CopyLineAlongAndDownUsesTheSamePlaceInBoth) {
    Surface from;
    vid_write_text(1, 1, 0x11, direction_along, 80, 8000, from.data(), std::string(80, 'w').c_str());
    vid_write_text(5, 2, 0x11, direction_down, 80, 8000, from.data(), "pqrs");
    // Set after the source is painted. The copy must translate exactly once: 0x11 becomes 0x08,
    // and a second pass would turn that into 0x0F.
    attr_table = &mono_table;
    Surface to;
    vid_copy_line(3, 1, 4, direction_along, to.data(), from.data());
    EXPECT_EQ(to.text(2, 1, 6), ".wwww.");
    EXPECT_EQ(to.attr(3, 1), 0x08);
    vid_copy_line(5, 2, 3, direction_down, to.data(), from.data());
    EXPECT_EQ(to.ch(5, 2), 'p');
    EXPECT_EQ(to.ch(5, 4), 'r');
    EXPECT_EQ(to.ch(5, 5), '.');
    EXPECT_EQ(to.attr(5, 3), 0x08);
}

TEST_F(VideoFixture, SnowPathCopiesGoOutUntranslated) {
    attr_table = &mono_table;
    // For the rectangle copy, the untranslated path needs all three: this flag, the colour segment
    // and the video surface as target. The steps below take away the target first and then the
    // segment.
    snow_flag = 1;
    video_segment = colour_segment;
    const auto source = numbered_cells(4);
    std::uint8_t* screen = video_surface();
    vid_copy_rect(1, 30, 4, 1, 0, screen, source.data());
    EXPECT_EQ(screen[(29 * 80) * 2 + 1], 0x1F);
    // Into a buffer that is not the colour screen the copy still translates.
    Surface buffer;
    vid_copy_rect(1, 1, 4, 1, 0, buffer.data(), source.data());
    EXPECT_EQ(buffer.attr(1, 1), 0x0F);
    // On the monochrome segment the rectangle copy takes the normal path.
    video_segment = mono_segment;
    vid_copy_rect(1, 31, 4, 1, 0, screen, source.data());
    EXPECT_EQ(screen[(30 * 80) * 2 + 1], 0x0F);
    // The line copy takes the snow path whenever the flag is set.
    Surface to;
    vid_copy_line(1, 1, 4, direction_along, to.data(), buffer.data());
    EXPECT_EQ(to.attr(1, 1), 0x0F);
    Surface from;
    // 0x0F maps to itself, so the copy above looks the same on either path. A raw 0x11, which the
    // table would turn into 0x08, tells them apart.
    from.bytes[1] = 0x11;
    vid_copy_line(1, 1, 1, direction_along, to.data(), from.data());
    EXPECT_EQ(to.attr(1, 1), 0x11);
}

TEST_F(VideoFixture, SnowPathDownAColumnKeepsWhereTheSourceHasZero) {
    snow_flag = 1;
    Surface from;
    // Character and attribute are judged separately. Row 1 keeps the target's M but takes
    // attribute 0x1E; row 2 takes the dot but keeps 0x70.
    from.bytes[(0 * 80 + 4) * 2] = 0;       // row 1: character 0, attribute 0x1E
    from.bytes[(1 * 80 + 4) * 2 + 1] = 0;   // row 2: '.', attribute 0
    Surface to;
    vid_write_text(5, 1, 0x70, direction_down, 80, 8000, to.data(), "MN");
    vid_copy_line(5, 1, 2, direction_down, to.data(), from.data());
    EXPECT_EQ(to.ch(5, 1), 'M');
    EXPECT_EQ(to.attr(5, 1), 0x1E);
    EXPECT_EQ(to.ch(5, 2), '.');
    EXPECT_EQ(to.attr(5, 2), 0x70);
    // Along the row the cells go whole.
    vid_copy_line(5, 1, 1, direction_along, to.data(), from.data());
    EXPECT_EQ(to.ch(5, 1), 0);
}

// ---- Cursor and geometry ----------------------------------------------------------

TEST(Cursor, ControlSetsMovesAndReadsThroughTheBios) {
    // The record counts row and column from 1 while the BIOS counts from 0, so 12 and 40 arrive as
    // 11 and 39, and operation 3 adds the 1 back.
    CursorRecord set{3, 9, 12, 40};
    cursor_control(1, set);
    cursor_control(2, set);
    const BiosCursor bios = bios_cursor_read(0);
    EXPECT_EQ(bios.start_line, 3);
    EXPECT_EQ(bios.end_line, 9);
    EXPECT_EQ(bios.row, 11);
    EXPECT_EQ(bios.column, 39);
    CursorRecord read{};
    cursor_control(3, read);
    EXPECT_EQ(read.start_line, 3);
    EXPECT_EQ(read.end_line, 9);
    EXPECT_EQ(read.row, 12);
    EXPECT_EQ(read.column, 40);
    CursorRecord other{1, 2, 3, 4};
    // Operations outside 1 to 3 must change neither the adapter's cursor nor the record passed in.
    cursor_control(4, other);
    cursor_control(0, other);
    const BiosCursor after = bios_cursor_read(0);
    EXPECT_EQ(after.start_line, 3);
    EXPECT_EQ(after.row, 11);
    EXPECT_EQ(other.start_line, 1);
}

// cursor_init works once per run, so it is tried in a fresh process.
TEST(Cursor, InitKeepsTheStartShapeAndMakesTheHiddenOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // BIOS row 4 and column 9 become 5 and 10 in the record. The hidden cursor differs only in its
    // start line, 6 with 0x30 added. The second cursor_init follows a shape change and must not
    // replace the values first kept.
    EXPECT_EXIT(
        {
            bios_cursor_set_shape(6, 7);
            bios_cursor_set_position(0, 4, 9);
            cursor_init();
            const CursorRecord first = start_cursor;
            bios_cursor_set_shape(1, 2);
            cursor_init();
            const bool ok = first.start_line == 6 && first.end_line == 7 && first.row == 5 &&
                            first.column == 10 && hidden_cursor.start_line == 0x36 &&
                            hidden_cursor.end_line == 7 && hidden_cursor.row == 5 &&
                            hidden_cursor.column == 10 && start_cursor.start_line == 6;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Cursor, StartShapeComesBackAtExit) {
    // This child has to leave through std::exit, because std::_Exit would skip the handlers being
    // tested.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's first exit handler runs last, after cursor_init's, and
    // prints the shape left on the adapter.
    EXPECT_EXIT(
        {
            std::atexit([] {
                const BiosCursor c = bios_cursor_read(0);
                // EXPECT_EXIT matches its pattern against the child's standard error, so the shape
                // has to be printed there.
                std::fprintf(stderr, "shape %d %d\n", c.start_line, c.end_line);
            });
            bios_cursor_set_shape(11, 12);
            cursor_init();
            bios_cursor_set_shape(0x20, 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "shape 11 12");
}

TEST(TextInfo, ReportsModeGeometryAndTheAttributeUnderTheCursor) {
    video_adapter_set(7, 43);
    // The cell is addressed with the same zero-based row 2 and column 5 as the cursor position set
    // next; the added 1 selects the attribute byte.
    video_memory()[(2 * 80 + 5) * 2 + 1] = 0x70;
    bios_cursor_set_position(0, 2, 5);
    std::uint8_t mode = 0, width = 0, height = 0, normal = 0;
    text_info(mode, width, height, normal);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(width, 80);
    EXPECT_EQ(height, 43);
    EXPECT_EQ(normal, 0x70);
    // Changing the adapter between the calls shows that text_info reads it afresh each time.
    video_adapter_set(3, 25);
    text_info(mode, width, height, normal);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(height, 25);
}
