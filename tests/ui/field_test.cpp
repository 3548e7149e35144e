/*
 * Tests how a picture shapes a value and how the shaped text lands on the screen. One fixture
 * builds the global picture letters and the decimal separator, and its tests call the picture
 * functions on plain buffers. A second fixture derives from it and adds an in-memory screen with a
 * known background, so a test can tell which cells were written and in which attribute. Both put
 * the globals they change back to empty or zero afterwards, since they are shared with other
 * tests.
 */
#include "ui/field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "screen/video.h"
#include "platform/tty_input.h"
#include "platform/video_memory.h"
#include "screen/frame.h"
#include "screen/window.h"
#include "ui/screen_probe.h"
#include "ui/text.h"

namespace {

using screen_probe::Screen;

// The picture letters as the attribute-file module builds them, and a point
// or comma as the decimal separator for the numeric cases.
class PictureTest : public ::testing::Test {
protected:
    // The letters have to be built before any picture is expanded or used, as the picture
    // functions look them up in the global set.
    void SetUp() override
    {
        picture_letters_init();
        set_decimal('.');
    }
    void TearDown() override { decimal_separator[0] = '\0'; }
    // The separator is a global string of one character, so the terminator is written along with
    // it.
    static void set_decimal(char c)
    {
        decimal_separator[0] = c;
        decimal_separator[1] = '\0';
    }
    char out[text_buffer_size];
};

// All 256 byte values are tried, so a letter too many in the set fails as well as a missing one.
TEST_F(PictureTest, LettersAreTheEightTextLetters)
{
    const std::string letters = "XA#ULSZB";
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(charset_has(picture_letters, static_cast<std::uint8_t>(c)),
                  c != 0 && letters.find(static_cast<char>(c)) != std::string::npos)
            << c;
}

TEST_F(PictureTest, ExpandTable)
{
    struct Case { const char* picture; std::string want; };
    // A count applies to the one character after it, be it a letter, a star or a blank, and may
    // run from 1 to 255. The count of many digits must be refused rather than wrap round to a
    // small number. Blanks are removed only at the end: "X3 X" keeps its three.
    const Case cases[] = {
        {"32X", std::string(32, 'X')},
        {"2X", "XX"},
        {"40*4", std::string(40, '*')},
        {"0X", "BAD PIC"},
        {"256X", "BAD PIC"},
        {"XX-XXX", "XX-XXX"},
        {"3#.2#", "###.##"},
        {"255U", std::string(255, 'U')},
        {"1X", "X"},
        {"2X3 ", "XX"},              // the blanks at the end are removed
        {"X3 X", "X   X"},
        {"12", ""},                  // nothing after the count
        {"2X99999999999X", "BAD PIC"},
        {"007A", "AAAAAAA"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(picture_expand(out, c.picture), c.want) << '"' << c.picture << '"';
}

TEST_F(PictureTest, ExpandMayWriteOverThePicture)
{
    // Source and target are the same buffer, and the result is longer than the picture, six
    // characters against five.
    std::strcpy(out, "2A-3#");
    EXPECT_STREQ(picture_expand(out, out), "AA-###");
}

TEST_F(PictureTest, PlainTable)
{
    struct Case { char type; const char* picture; bool plain; };
    // For type C one foreign character, such as the dash or a lower-case x, is enough to make a
    // picture not plain. For type N a dash is accepted, but Z is not, because it changes how zero
    // is shown.
    const Case cases[] = {
        {'C', "U", true},       {'C', "32X", true},    {'C', "12X", true},
        {'C', "XX-XXX", false}, {'C', "2#/2#", false}, {'C', "B", true},
        {'C', "", true},        {'C', "x", false},     {'N', "5#.2#", true},
        {'N', "5Z", false},     {'N', "##-##", true},  {'C', "3Z", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(picture_is_plain(c.type, c.picture), c.plain) << c.type << " " << c.picture;
}

TEST_F(PictureTest, DecimalsFollowTheFirstSeparator)
{
    EXPECT_EQ(picture_decimals("###.##"), 2);
    // Everything behind the first separator counts, a second separator included: "#.###" is five
    // characters.
    EXPECT_EQ(picture_decimals("#.#.###"), 5);
    EXPECT_EQ(picture_decimals("#####"), 0);
    EXPECT_EQ(picture_decimals("##."), 0);
    set_decimal(',');
    // With the comma as separator a point is an ordinary character, so no decimals are found.
    EXPECT_EQ(picture_decimals("###.##"), 0);
    EXPECT_EQ(picture_decimals("##,###"), 3);
}

TEST_F(PictureTest, FormatTextTable)
{
    struct Case {
        const char* value; const char* picture; int start; int length; const char* want;
    };
    // The start counts from 1 and the length cuts the shaped text, not the value: "12-345" from 4
    // for 3 gives "345". A length of 0 takes the rest, and one that is too long is cut at the end.
    // Output stops when the value runs out, but a blank value fills the whole picture with blanks,
    // its dashes and slashes included.
    const Case cases[] = {
        {"12345", "XX-XXX", 1, 0, "12-345"},
        {"12345", "XX-XXX", 4, 3, "345"},
        {"12", "XX-XXX", 1, 0, "12-"},
        {"123456789", "XX-XXX", 1, 0, "12-345"},
        {"", "XX-XXX", 1, 0, "      "},
        {"   ", "2X/2X", 1, 0, "     "},
        {"0105", "2#/2#", 1, 0, "01/05"},
        {"0105", "2#/2#", 2, 2, "1/"},
        {"0105", "2#/2#", 5, 9, "5"},
        // BAD PIC is then used as a picture: its B and A take characters
        {"AB", "0X", 1, 0, "ABD PIC"},
        {"Q", "256X", 1, 0, "Q"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(picture_format(out, c.value, 'C', c.start, c.length, c.picture), c.want)
            << c.value << " through " << c.picture;
}

TEST_F(PictureTest, FormatNumericTable)
{
    struct Case { const char* value; const char* picture; const char* want; };
    // The value must already have the width and the decimals of the picture. "Z2#.2#" expands to
    // "Z##.##", six wide, so " 1.50" with five characters is refused. A zero value under a Z
    // becomes blanks of the same width, however many decimals it has.
    const Case cases[] = {
        {"  1.50", "3#.2#", "  1.50"},
        {"  0.00", "Z2#.2#", "      "},
        {"  1.50", "Z2#.2#", "  1.50"},
        {" 1.50", "Z2#.2#", "ERR"},        // leading blanks are part of the layout
        {"1.50", "Z2#.2#", "ERR"},
        {"  1.5", "Z2#.2#", "ERR"},
        {"  0.000", "Z2#.3#", "       "},
        {"  0.00", "3#.2#Z", "ERR"},       // the Z after the point counts as a decimal
        {"    42", "6Z", "    42"},
        {"     0", "6Z", "      "},
        {"    42", "6#", "    42"},
    };
    for (const Case& c : cases) {
        // The bell counter keeps running across cases, so it is read before the call and only the
        // difference is compared.
        unsigned long bells = speaker_state().bells;
        EXPECT_STREQ(picture_format(out, c.value, 'N', 1, 0, c.picture), c.want)
            << '"' << c.value << "\" through " << c.picture;
        // The error beep sounds exactly when the value is refused.
        EXPECT_EQ(speaker_state().bells - bells, std::strcmp(c.want, "ERR") == 0 ? 1u : 0u)
            << '"' << c.value << "\" through " << c.picture;
    }
}

TEST_F(PictureTest, FormatNumericWithCommaSeparator)
{
    set_decimal(',');
    EXPECT_STREQ(picture_format(out, "  1,50", 'N', 1, 0, "Z2#,2#"), "  1,50");
    // A point is not a separator here, so the same number that passes with the point set is now
    // refused.
    EXPECT_STREQ(picture_format(out, "  1.50", 'N', 1, 0, "Z2#,2#"), "ERR");
    EXPECT_STREQ(picture_format(out, "  0,00", 'N', 1, 0, "Z2#,2#"), "      ");
}

// field_show on the in-memory screen, in the attribute the attribute file
// would have set.
class FieldShowTest : public PictureTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because showing a field formats it through the global
        // letters and separator.
        PictureTest::SetUp();
        video_adapter_set(3, 25);
        win_init();
        // This is the attribute a field gets when the call passes 0 for its own.
        field_attr = 0x70;
        // A known background: dots in 0x1E on row 21.
        win_write("\xFF\x01\x50.", 0x1E, 1, 21, nullptr);
    }
    void TearDown() override
    {
        PictureTest::TearDown();
        field_attr = 0;
    }
};

TEST_F(FieldShowTest, PurgeAnswerInTheFieldAttribute)
{
    // Null for the window means the whole screen, and a start and length of 0 show the full text.
    field_show(68, 21, "Y", 'C', "U", 0, 0, 0, nullptr);
    EXPECT_EQ(Screen::now().ch(68, 21), 'Y');
    EXPECT_EQ(Screen::now().attr(68, 21), 0x70);
    // The neighbours on both sides must keep their background, so a field writes just as many
    // cells as its text has.
    EXPECT_EQ(Screen::now().ch(69, 21), '.');
    EXPECT_EQ(Screen::now().attr(69, 21), 0x1E);
    EXPECT_EQ(Screen::now().attr(67, 21), 0x1E);
}

TEST_F(FieldShowTest, TextsOnTheScreen)
{
    struct Case {
        const char* value; char type; const char* picture; int start; int length;
        const char* shown;   // what lands from column 10 on, before the dots resume
    };
    // A start of 0 or below counts as the first character, so -4 with length 2 gives "AB". A
    // refused number puts "ERR" on the screen in place of the value.
    const Case cases[] = {
        {"ABC", 'C', "3X", 0, 0, "ABC"},
        {"ABC", 'C', "B", 0, 0, "   "},
        {"ABC", 'C', "3XB", 2, 1, "   "},        // B hides whatever the cut
        {"ABCDEF", 'C', "6X", 3, 2, "CD"},
        {"ABCDEF", 'C', "6X", 3, 0, "CDEF"},
        {"ABCDEF", 'C', "6X", -4, 2, "AB"},
        {"12345", 'C', "XX-XXX", 0, 0, "12-345"},
        {"12345", 'C', "XX-XXX", 4, 3, "345"},
        {" 42", 'N', "3#", 0, 0, " 42"},
        {"  0", 'N', "3Z", 0, 0, "   "},
        {"7", 'N', "3Z", 0, 0, "ERR"},
    };
    for (const Case& c : cases) {
        // The dots are drawn anew for each case, as the text of the case before would still stand
        // in the row.
        win_write("\xFF\x01\x50.", 0x1E, 1, 21, nullptr);
        field_show(10, 21, c.value, c.type, c.picture, c.start, c.length, 0, nullptr);
        // Nine dots lead up to column 10, then comes the text, and dots fill the row to 80
        // columns. A text that is too long or too short therefore fails too.
        std::string want = std::string(9, '.') + c.shown;
        want += std::string(80 - want.size(), '.');
        EXPECT_EQ(Screen::now().row_text(21), want) << c.value << " through " << c.picture;
        for (int col = 10; col < 10 + static_cast<int>(std::strlen(c.shown)); ++col)
            EXPECT_EQ(Screen::now().attr(col, 21), 0x70) << c.value << " column " << col;
    }
}

TEST_F(FieldShowTest, AttributeChoices)
{
    field_show(5, 21, "AB", 'C', "2X", 0, 0, 0xFF, nullptr);    // keeps the cells' colour
    EXPECT_EQ(Screen::now().ch(5, 21), 'A');
    EXPECT_EQ(Screen::now().attr(5, 21), 0x1E);
    EXPECT_EQ(Screen::now().attr(6, 21), 0x1E);
    // Any other attribute that is not 0 is used as given and takes precedence over the global one.
    field_show(5, 21, "CD", 'C', "2X", 0, 0, 0x4F, nullptr);
    EXPECT_EQ(Screen::now().row_text(21, 5, 7), "CD.");
    EXPECT_EQ(Screen::now().attr(5, 21), 0x4F);
    EXPECT_EQ(Screen::now().attr(7, 21), 0x1E);
}

TEST_F(FieldShowTest, InsideAWindow)
{
    // The window must be open before the global top window is taken as the new one.
    ASSERT_TRUE(win_open(0, 11, 5, 20, 3, 0x3F, 0x3E, 0, single_line_frame.data(), 1, ""));
    Window* w = top_window;
    win_show(1, w);
    field_show(4, 2, "N", 'C', "U", 0, 0, 0, w);
    // Field positions count from 1 inside the window, whose corner is at column 11 and row 5: 11 +
    // 4 - 1 = 14 and 5 + 2 - 1 = 6.
    EXPECT_EQ(Screen::now().ch(14, 6), 'N');
    EXPECT_EQ(Screen::now().attr(14, 6), 0x70);
    // The window's buffer is updated together with the screen. It holds two bytes per cell in rows
    // of 20, so column 4 of row 2 is at (20 + 3) * 2 = 46.
    EXPECT_EQ(w->buffer[((2 - 1) * 20 + (4 - 1)) * 2], 'N');
    EXPECT_EQ(Screen::now().attr(15, 6), 0x3F);
    // Closing takes the address of the pointer and clears it, so the caller is not left with a
    // pointer to a closed window.
    win_close(&w);
    EXPECT_EQ(w, nullptr);
}

}  // namespace
