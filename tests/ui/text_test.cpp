/*
 * These tests feed small tables of inputs to the text, number, character-set and time functions
 * and compare the results with literal expectations. Results go into a Buffer whose marker bytes
 * expose a missing terminator or a stray write, and many cases repeat the call with the output
 * buffer also serving as input. The decimal and time separators and the clock are global state, so
 * tests that need particular values hold a Separators or FixedClock object whose destructor undoes
 * the setting. Tests without a Separators object count on both separator texts being empty.
 */
#include "ui/text.h"

#include <gtest/gtest.h>

#include "input/keyboard.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/dos_system.h"

#include <cstring>
#include <string>

namespace {

// A caller's 256-byte buffer, filled with a marker so that a result that is
// not terminated, or that runs past what it should write, shows up.
struct Buffer {
    // Public, so that a test can look past the terminator and can compare a returned pointer with
    // the buffer's own address.
    char bytes[text_buffer_size];
    Buffer() { std::memset(bytes, '@', sizeof bytes); }
    // The marker fill runs first, so the bytes behind the copied text and its NUL still hold '@'.
    // The copy has no length check: text may have at most 255 characters.
    explicit Buffer(const char* text) : Buffer() { std::strcpy(bytes, text); }
    operator char*() { return bytes; }
    std::string str() const { return bytes; }
};

// Sets the national separators for one test and puts back the empty texts
// that hold until national_formats_init runs.
struct Separators {
    // A '\0' argument gives an empty separator text, which is how the initialiser test starts from
    // the unset state.
    Separators(char decimal, char time)
    {
        decimal_separator[0] = decimal;
        decimal_separator[1] = '\0';
        time_separator[0] = time;
        time_separator[1] = '\0';
    }
    ~Separators()
    {
        decimal_separator[0] = '\0';
        time_separator[0] = '\0';
    }
};

// An empty text adds nothing and does not end the list; a null does. So "AB", "", "C", "DEF" gives
// "ABCDEF", while "never" behind a null is not used. A null in first place still writes an empty,
// terminated result.
TEST(TextConcat, JoinsUpToTheNullText)
{
    Buffer out;
    EXPECT_STREQ(text_concat(out, "AB", "", "C", "DEF", nullptr), "ABCDEF");
    EXPECT_STREQ(text_concat(out, "AB", nullptr, "never", nullptr), "AB");
    EXPECT_STREQ(text_concat(out, nullptr), "");
}

TEST(TextConcat, OutMayBeOneOfTheTexts)
{
    Buffer b("path");
    EXPECT_EQ(text_concat(b, b, "\\", nullptr), b.bytes);
    EXPECT_EQ(b.str(), "path\\");
    // The buffer is the output and two of the inputs. Writing "C:" straight into it would destroy
    // "path\" before it is read, so the result has to be put together elsewhere first.
    EXPECT_STREQ(text_concat(b, "C:", b, b, nullptr), "C:path\\path\\");
}

TEST(TextConcat, ResultStaysWithinTheBuffer)
{
    std::string long_text(200, 'x');
    Buffer out;
    // 400 characters are asked for; 255 and the terminator fit.
    text_concat(out, long_text.c_str(), long_text.c_str(), nullptr);
    EXPECT_EQ(out.str(), std::string(255, 'x'));
}

TEST(TextSub, Table)
{
    struct Case { const char* text; int start; int count; const char* want; };
    // start counts from 0. A count that runs past the end is cut, so 4 with count 10 gives "EF",
    // and a start at or behind the terminator gives an empty text instead of reading on.
    const Case cases[] = {
        {"ABCDEF", 0, 3, "ABC"},  {"ABCDEF", 4, 10, "EF"}, {"ABCDEF", 6, 1, ""},
        {"ABCDEF", 9, 2, ""},     {"ABCDEF", 2, 0, ""},    {"ABCDEF", 5, 1, "F"},
        {"", 0, 4, ""},           {"ABCDEF", 0, 6, "ABCDEF"},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(text_sub(out, c.text, c.start, c.count), c.want)
            << c.text << " from " << c.start << " count " << c.count;
    }
}

TEST(TextSub, OutMayBeTheText)
{
    Buffer b("ABCDEF");
    EXPECT_STREQ(text_sub(b, b, 2, 3), "CDE");
}

TEST(TextDelete, Table)
{
    struct Case { const char* text; int start; int count; const char* want; };
    // Start 6 is the terminator of "ABCDEF", so nothing is removed there; start 4 with count 10
    // removes just the two characters that exist.
    const Case cases[] = {
        {"ABCDEF", 1, 2, "ADEF"}, {"ABCDEF", 1, 0, "ABCDEF"}, {"ABCDEF", 6, 2, "ABCDEF"},
        {"ABCDEF", 4, 10, "ABCD"}, {"ABCDEF", 0, 6, ""},      {"ABCDEF", 5, 1, "ABCDE"},
        {"ABCDEF", 0, 1, "BCDEF"},
    };
    for (const Case& c : cases) {
        Buffer b(c.text);
        EXPECT_EQ(text_delete(b, c.start, c.count), b.bytes);
        EXPECT_EQ(b.str(), c.want) << c.text << " at " << c.start << " count " << c.count;
    }
}

TEST(TextInsert, Table)
{
    struct Case { const char* inserted; const char* text; int position; const char* want; };
    // A position behind the end means append: 7 in "ABC" gives the same result as 3.
    const Case cases[] = {
        {"XY", "ABC", 1, "AXYBC"}, {"XY", "ABC", 3, "ABCXY"}, {"XY", "ABC", 7, "ABCXY"},
        {"XY", "ABC", 0, "XYABC"}, {"", "ABC", 1, "ABC"},     {"XY", "", 0, "XY"},
    };
    for (const Case& c : cases) {
        Buffer b(c.text);
        EXPECT_EQ(text_insert(c.inserted, b, c.position), b.bytes);
        EXPECT_EQ(b.str(), c.want) << c.inserted << " into " << c.text << " at " << c.position;
    }
}

TEST(TextInsert, InsertedTextMayBeTheTextItself)
{
    Buffer b("AB");
    // The result is "A" + "AB" + "B". The inserted text has to be read before the tail is moved,
    // because both lie in the same bytes.
    text_insert(b, b, 1);
    EXPECT_EQ(b.str(), "AABB");
}

TEST(TextInsert, ResultStaysWithinTheBuffer)
{
    Buffer b(std::string(250, 'a').c_str());
    text_insert("0123456789", b, 0);
    // 10 + 250 characters are 5 too many. The existing text is kept whole and the inserted text
    // loses its end, so 255 - 250 = 5 digits remain.
    EXPECT_EQ(b.str(), "01234" + std::string(250, 'a'));
}

TEST(TextChars, AppendAndSingleCharacter)
{
    Buffer b("AB");
    EXPECT_STREQ(text_append_char(b, '\\'), "AB\\");
    EXPECT_STREQ(text_append_char(b, static_cast<char>(0xB3)), "AB\\\xB3");

    // With 255 characters there is room for the terminator alone, so a further append leaves the
    // text as it was.
    Buffer full(std::string(255, 'z').c_str());
    text_append_char(full, 'q');
    EXPECT_EQ(full.str(), std::string(255, 'z'));

    Buffer out;
    EXPECT_STREQ(char_to_text(out, 'Y'), "Y");
    EXPECT_EQ(out.bytes[2], '@');   // one character and a NUL, nothing more
}

TEST(TextSpaces, RemoveAndTrim)
{
    struct Case { const char* text; const char* removed; const char* trimmed; };
    // Removing takes out blanks everywhere, inside the text too; trimming takes them from the
    // right end and keeps leading ones.
    const Case cases[] = {
        {" C:\\MY DATA \\ ", "C:\\MYDATA\\", " C:\\MY DATA \\"},
        {"   ", "", ""},
        {"", "", ""},
        {"AB  ", "AB", "AB"},
        {"  AB", "AB", "  AB"},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(text_remove_spaces(out, c.text), c.removed) << '"' << c.text << '"';
        EXPECT_STREQ(text_trim_right(out, c.text), c.trimmed) << '"' << c.text << '"';
        Buffer same(c.text);
        EXPECT_STREQ(text_remove_spaces(same, same), c.removed);
    }
}

TEST(TextPad, Table)
{
    struct Case { const char* text; int width; int mode; const char* want; };
    // Mode 0 puts the blanks in front; 1 puts them behind, and so does the otherwise unused mode
    // 7. The width is a minimum: a longer text is not cut, so "AB" in width 1 stays "AB".
    const Case cases[] = {
        {"AB", 5, 0, "   AB"}, {"AB", 5, 1, "AB   "}, {"AB", 1, 0, "AB"}, {"AB", 1, 1, "AB"},
        {"AB", 2, 0, "AB"},    {"AB", 5, 7, "AB   "}, {"", 3, 0, "   "}, {"ABC", 0, 1, "ABC"},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(text_pad(out, c.text, c.width, c.mode), c.want)
            << c.text << " width " << c.width << " mode " << c.mode;
        // In place with mode 0 the text moves right over itself, so it must not be overwritten
        // before it has been copied.
        Buffer same(c.text);
        EXPECT_STREQ(text_pad(same, same, c.width, c.mode), c.want) << "in place";
    }
}

TEST(TextCentre, Table)
{
    struct Case { const char* text; int width; const char* want; };
    // The odd blank goes to the left: "AB" in 5 leaves three blanks, two before and one behind. A
    // text wider than the field comes back whole.
    const Case cases[] = {
        {"AB", 5, "  AB "}, {"AB", 6, "  AB  "}, {"ABC", 4, " ABC"}, {"AB", 2, "AB"},
        {"ABCD", 2, "ABCD"}, {"", 3, "   "},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(text_centre(out, c.text, c.width), c.want) << c.text << " in " << c.width;
        Buffer same(c.text);
        EXPECT_STREQ(text_centre(same, same, c.width), c.want) << "in place";
    }
}

TEST(TextMisc, BlankFillAndLongMax)
{
    EXPECT_TRUE(text_is_blank(""));
    EXPECT_TRUE(text_is_blank("    "));
    EXPECT_FALSE(text_is_blank("  x "));
    // Blank means spaces alone; a tab counts as content.
    EXPECT_FALSE(text_is_blank("\t"));

    Buffer out;
    EXPECT_STREQ(text_fill(out, 4, '*'), "****");
    EXPECT_STREQ(text_fill(out, 0, '*'), "");
    EXPECT_STREQ(text_fill(out, 3, static_cast<char>(0xC4)), "\xC4\xC4\xC4");

    EXPECT_EQ(long_max(3, -7), 3);
    EXPECT_EQ(long_max(-7, 3), 3);
    // The two ends of the 32-bit range: comparing by subtraction would overflow here. The minimum
    // is written as a difference because 2147483648 does not fit an int literal.
    EXPECT_EQ(long_max(-2147483647 - 1, 2147483647), 2147483647);
}

TEST(LongToText, Table)
{
    struct Case { std::int32_t value; int width; const char* want; };
    // The width is exact, unlike in text_pad: short numbers get leading blanks, long ones lose
    // characters on the right. So 123456 in 3 gives "123", -123 in 2 gives "-1", and width 0 gives
    // an empty text.
    const Case cases[] = {
        {7, 3, "  7"},      {123456, 3, "123"},  {-5, 3, " -5"},  {0, 1, "0"},
        {42, 0, ""},        {-123, 2, "-1"},     {2147483647, 12, "  2147483647"},
        {-2147483647 - 1, 11, "-2147483648"},    {9, 2, " 9"},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(long_to_text(out, c.value, c.width), c.want) << c.value << " in " << c.width;
    }
}

TEST(RealToText, Table)
{
    struct Case { double value; int width; int decimals; const char* want; };
    // Digits are rounded to the decimals first, then the text is cut or padded to the width: 1.5
    // becomes "1.50" and in width 2 "1.". -2.25 is exact in binary, and this tie with one decimal
    // goes to the even digit, giving -2.2.
    const Case cases[] = {
        {1.5, 6, 2, "  1.50"},  {1.5, 2, 2, "1."},    {-2.25, 6, 1, "  -2.2"},
        {0.0, 4, 0, "   0"},    {12.346, 5, 2, "12.35"}, {3.0, 1, 0, "3"},
        {1234.5, 3, 1, "123"},  {-0.75, 0, 2, ""},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(real_to_text(out, c.value, c.width, c.decimals), c.want)
            << c.value << " in " << c.width << "." << c.decimals;
    }
}

TEST(RealToText, HugeValueStaysWithinTheBuffer)
{
    Buffer out;
    // The whole number would need 301 digits, a point and 20 decimals, 322 characters, more than
    // the buffer holds. The leading '1' shows that the left part is kept.
    real_to_text(out, 1e300, 255, 20);
    EXPECT_EQ(std::strlen(out), 255u);
    EXPECT_EQ(out.bytes[0], '1');
}

TEST(RealToText, CommaSeparator)
{
    Separators comma(',', ':');
    Buffer out;
    EXPECT_STREQ(real_to_text(out, 1.5, 6, 2), "  1,50");
    EXPECT_STREQ(real_to_text(out, -10.0, 6, 1), " -10,0");
}

TEST(TextToReal, Table)
{
    struct Case { const char* text; double want; };
    // Blanks may stand before and after the sign, and reading stops at the first character that
    // does not belong to a number. With no separator set, a comma is such a character, so "1,50"
    // is 1.
    const Case cases[] = {
        {" 1.50", 1.5},  {"  - 2.5 ", -2.5}, {"+3", 3.0},  {"", 0.0},   {"abc", 0.0},
        {"12abc", 12.0}, {".5", 0.5},        {"1e3", 1000.0}, {"-", 0.0}, {"1,50", 1.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(text_to_real(c.text), c.want) << c.text;
}

TEST(TextToReal, CommaSeparator)
{
    Separators comma(',', '.');
    EXPECT_DOUBLE_EQ(text_to_real(" 1,50"), 1.5);
    EXPECT_DOUBLE_EQ(text_to_real("1,5,7"), 1.5);   // only the first comma is the point
    EXPECT_DOUBLE_EQ(text_to_real("2.25"), 2.25);    // the point itself is still read
}

TEST(TextToLong, Table)
{
    struct Case { const char* text; std::int32_t want; };
    // The sign must touch its digits here, so "- 5" is 0, where text_to_real accepts the gap.
    // Values outside 32 bits stop at the nearest limit instead of wrapping.
    const Case cases[] = {
        {"42", 42},           {"   -17xyz", -17},       {"+8", 8},   {"", 0},
        {"abc", 0},           {"\t 9 9", 9},            {"- 5", 0},  {"0012", 12},
        {"2147483647", 2147483647}, {"99999999999", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"-99999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(text_to_long(c.text), c.want) << c.text;
}

TEST(RealToWhole, Table)
{
    struct Case { double x; double want; };
    // Positive halves go up, and negative fractions go to the next lower whole number: -1.2 gives
    // -2. For 0.49999999999999994, adding 0.5 in double arithmetic already rounds to 1, so a plain
    // add and truncate would answer 1. The values near 1e19 lie outside the signed 64-bit range,
    // so they cannot pass through such an integer.
    const Case cases[] = {
        {0.5, 1.0},  {-0.5, -1.0}, {2.5, 3.0},  {2.49, 2.0}, {-1.5, -2.0},
        {-1.2, -2.0}, {7.0, 7.0},  {-7.0, -7.0}, {0.0, 0.0}, {1e15 + 0.5, 1e15 + 1},
        {0.49999999999999994, 0.0}, {36.999, 37.0}, {1e19 + 4096, 1e19 + 4096}, {-1e19, -1e19},
    };
    for (const Case& c : cases) EXPECT_EQ(real_to_whole(c.x), c.want) << c.x;
}

TEST(Charset, BitLayout)
{
    Charset set;
    // Filled with a pattern first, so a byte that the function fails to clear shows up.
    set.bits.fill(0xAA);
    charset_of_chars(set, 'A', 0);
    for (std::size_t i = 0; i < set.bits.size(); ++i)
        EXPECT_EQ(set.bits[i], i == 8 ? 0x02 : 0x00) << "byte " << i;   // 'A' = 65 = 8 * 8 + 1
    // Character c sits in byte c / 8 at bit c % 8, so 255 is bit 7 of byte 31 and 0 is bit 0 of
    // byte 0.
    charset_add(set, 0xFF);
    EXPECT_EQ(set.bits[31], 0x80);
    charset_add(set, 0);
    EXPECT_EQ(set.bits[0], 0x01);
}

TEST(Charset, BuildTestAndUnion)
{
    Charset letters;
    // 'U' stands behind the 0 and so must be absent from the set.
    charset_of_chars(letters, 'X', 'A', '#', 0, 'U');   // the list ends at the first 0
    Charset text;
    text.bits.fill(0xFF);
    charset_of_text(text, "ab\xB3");
    Charset both;
    charset_union(both, letters, text);
    // All 256 codes are tried, so a wrong extra member is caught as well as a lost one. 0xB3 also
    // checks that a character above 127 is not taken as negative.
    for (int c = 0; c < 256; ++c) {
        bool in_letters = c == 'X' || c == 'A' || c == '#';
        bool in_text = c == 'a' || c == 'b' || c == 0xB3;
        auto u = static_cast<std::uint8_t>(c);
        EXPECT_EQ(charset_has(letters, u), in_letters) << c;
        EXPECT_EQ(charset_has(text, u), in_text) << c;
        EXPECT_EQ(charset_has(both, u), in_letters || in_text) << c;
    }
}

TEST(TimeFormat, Table)
{
    Separators sep('.', ':');
    struct Case { const char* digits; const char* want; };
    // The time separator follows each of the first two digit pairs even when nothing comes after
    // it, so "0000" ends in a colon. The decimal separator appears just when hundredths are given.
    const Case cases[] = {
        {"130509", "13:05:09"}, {"13050942", "13:05:09.42"}, {"0000", "00:00:"},
    };
    for (const Case& c : cases) {
        Buffer out;
        EXPECT_STREQ(time_format(out, c.digits), c.want) << c.digits;
    }
    // In place the text grows from 8 to 11 characters, so later digits must be read before
    // separators are written over them.
    Buffer same("23595999");
    EXPECT_STREQ(time_format(same, same), "23:59:59.99");
}

TEST(TimeFormat, CommaDecimalSeparator)
{
    Separators sep(',', '.');
    Buffer out;
    EXPECT_STREQ(time_format(out, "07080912"), "07.08.09,12");
}

// The wall clock stands still at the given time of day for one test.
struct FixedClock {
    FixedClock(int hours, int minutes, int seconds, int hundredths)
    {
        clock_fix(ClockLocal{2026, 6, 15, 0, hours, minutes, seconds, hundredths});
    }
    ~FixedClock() { clock_release(); }
};

TEST(TimeDigits, EightZeroPaddedDigits)
{
    struct Case { int h, m, s, cc; const char* want; double seconds; };
    const Case cases[] = {
        {1, 0, 0, 50, "01000050", 3600.5},
        {13, 5, 9, 7, "13050907", 13 * 3600 + 5 * 60 + 9.07},
        {0, 0, 0, 0, "00000000", 0.0},
        {23, 59, 59, 99, "23595999", 86399.99},
    };
    for (const Case& c : cases) {
        FixedClock clock(c.h, c.m, c.s, c.cc);
        Buffer out;
        EXPECT_STREQ(time_digits(out), c.want);
        // The hundredths have no exact binary form, so the seconds are compared with gtest's
        // few-units tolerance.
        EXPECT_DOUBLE_EQ(time_of_day_seconds(), c.seconds) << c.want;
    }
}

TEST(TimeText, FormsAtFixedTimes)
{
    Separators sep('.', ':');
    struct Case { int h, m, s; int form; const char* want; };
    // Form 0 is the 24-hour time with seconds, 1 the 12-hour time without them, 2 the 12-hour time
    // with them. The hour is padded with a blank. Midnight stays hour 0 with "am" and noon is 12
    // with "pm"; subtracting 12 starts at 13.
    const Case cases[] = {
        {13, 5, 9, 2, " 1:05:09 pm"}, {13, 5, 9, 1, " 1:05 pm"},   {13, 5, 9, 0, "13:05:09"},
        {9, 5, 9, 0, " 9:05:09"},     {9, 5, 9, 1, " 9:05 am"},    {9, 5, 9, 2, " 9:05:09 am"},
        {0, 0, 0, 0, " 0:00:00"},     {0, 0, 0, 1, " 0:00 am"},    {0, 7, 0, 2, " 0:07:00 am"},
        {12, 30, 0, 0, "12:30:00"},   {12, 30, 0, 1, "12:30 pm"},  {12, 30, 0, 2, "12:30:00 pm"},
        {23, 59, 58, 2, "11:59:58 pm"}, {11, 59, 58, 1, "11:59 am"}, {22, 1, 2, 0, "22:01:02"},
    };
    for (const Case& c : cases) {
        FixedClock clock(c.h, c.m, c.s, 42);
        Buffer out;
        EXPECT_STREQ(time_text(out, c.form), c.want)
            << c.h << ":" << c.m << ":" << c.s << " form " << c.form;
    }
}

TEST(TimeText, OtherTimeSeparator)
{
    Separators sep(',', '.');
    FixedClock clock(21, 4, 33, 0);
    Buffer out;
    EXPECT_STREQ(time_text(out, 2), " 9.04.33 pm");
    EXPECT_STREQ(time_text(out, 0), "21.04.33");
}

TEST(Initialisers, SeparatorsComeFromTheCountryInformation)
{
    // Starts from empty texts, and its destructor clears what national_formats_init loads below,
    // so the tests that expect unset separators do not depend on the order of running.
    Separators empty('\0', '\0');
    EXPECT_STREQ(decimal_separator, "");
    EXPECT_STREQ(time_separator, "");
    utilities_init();
    EXPECT_EQ(kbd.init_done, 1);
    national_formats_init();
    // Compared with what the country information reports rather than with set characters, so the
    // test holds for different countries.
    CountryInfo country = dos_country_info();
    EXPECT_EQ(decimal_separator[0], country.decimal_separator);
    EXPECT_EQ(decimal_separator[1], '\0');
    EXPECT_EQ(time_separator[0], country.time_separator);
    EXPECT_EQ(time_separator[1], '\0');
    EXPECT_NE(time_separator[0], '\0');
}

TEST(Arguments, AreTheCommandLineWords)
{
    const char* const argv[] = {"ADDRFIX", "C:\\DATA", "/K"};
    cmdline_set(3, argv);
    EXPECT_EQ(arg_count(), 3);
    EXPECT_STREQ(arg_value(0), "ADDRFIX");
    EXPECT_STREQ(arg_value(1), "C:\\DATA");
    EXPECT_STREQ(arg_value(2), "/K");
    // An index equal to the count gives an empty text, not a null.
    EXPECT_STREQ(arg_value(3), "");
    // Empties the word list again so that it does not carry over to later tests.
    cmdline_set(0, nullptr);
}

}  // namespace
