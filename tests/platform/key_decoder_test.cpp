/*
 * Hands byte strings, as a terminal sends them, to key_decode and checks the one item it reads
 * from the front: its kind, the number of bytes it took, and its key or mouse fields. The tests go
 * through decode(), and tables of whole key sequences also through expect_keys(), which wants one
 * key that uses up the bytes. Where input is cut short, malformed or followed by more, the length
 * is the main thing checked, as it says where the next item begins. No state passes from one call
 * to the next, so cases can be added or reordered freely.
 */
#include "platform/key_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// With complete left false, more bytes may still come, so an unfinished sequence is reported as
// incomplete instead of being forced into a key. The span views the string's own storage and takes
// its size, so a zero byte counts as input.
Decoded decode(const std::string& bytes, bool complete = false, KeyEncoding encoding = KeyEncoding::utf8) {
    return key_decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      encoding, complete);
}

// Makes a failing case readable in the trace: ESC [ A prints as \e[A, and the byte 0xC3 as \xC3.
std::string printable(const std::string& bytes) {
    std::string out;
    // The loop variable must be unsigned: where char is signed, 0xC3 would turn negative and print
    // as a run of F digits.
    for (unsigned char c : bytes) {
        if (c == 0x1B) {
            out += "\\e";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The expected pair follows the BIOS form: a character of 0 or 0xE0 means that the scan code tells
// which key it was.
struct KeyCase {
    std::string bytes;
    std::uint8_t character;
    std::uint8_t scan;
};

// Each case must decode, whole and on its own, to exactly one key.
void expect_keys(const std::vector<KeyCase>& cases, KeyEncoding encoding = KeyEncoding::utf8) {
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(printable(c.bytes));
        const Decoded d = decode(c.bytes, false, encoding);
        // A failed ASSERT leaves only this helper, so the rest of the table is skipped while the
        // calling test goes on.
        ASSERT_EQ(d.kind, DecodedKind::key);
        EXPECT_EQ(d.length, c.bytes.size());
        EXPECT_EQ(d.key.character, c.character);
        EXPECT_EQ(d.key.scan, c.scan);
    }
}

// One key may have several spellings: F1 comes as ESC O P or ESC [ 1 1 ~, and both give 0x3B. The
// numbers have gaps (15 is F5, 17 is F6), and F11 and F12 jump to 0x85 and 0x86 instead of
// following F10's 0x44.
TEST(KeyDecoder, XtermFunctionAndCursorKeys) {
    expect_keys({
        {"\x1bOP", 0, 0x3B},     {"\x1bOQ", 0, 0x3C},     {"\x1bOR", 0, 0x3D},     {"\x1bOS", 0, 0x3E},
        {"\x1b[15~", 0, 0x3F},   {"\x1b[17~", 0, 0x40},   {"\x1b[18~", 0, 0x41},   {"\x1b[19~", 0, 0x42},
        {"\x1b[20~", 0, 0x43},   {"\x1b[21~", 0, 0x44},   {"\x1b[23~", 0, 0x85},   {"\x1b[24~", 0, 0x86},
        {"\x1b[11~", 0, 0x3B},   {"\x1b[12~", 0, 0x3C},   {"\x1b[13~", 0, 0x3D},   {"\x1b[14~", 0, 0x3E},
        {"\x1b[A", 0xE0, 0x48},  {"\x1b[B", 0xE0, 0x50},  {"\x1b[C", 0xE0, 0x4D},  {"\x1b[D", 0xE0, 0x4B},
        {"\x1bOA", 0xE0, 0x48},  {"\x1bOB", 0xE0, 0x50},  {"\x1bOC", 0xE0, 0x4D},  {"\x1bOD", 0xE0, 0x4B},
        {"\x1b[H", 0xE0, 0x47},  {"\x1b[F", 0xE0, 0x4F},  {"\x1bOH", 0xE0, 0x47},  {"\x1bOF", 0xE0, 0x4F},
        {"\x1b[2~", 0xE0, 0x52}, {"\x1b[3~", 0xE0, 0x53}, {"\x1b[5~", 0xE0, 0x49}, {"\x1b[6~", 0xE0, 0x51},
        {"\x1b[7~", 0xE0, 0x47}, {"\x1b[8~", 0xE0, 0x4F}, {"\x1b[Z", 0, 0x0F},
    });
}

// After ESC [ a second bracket does not end the sequence; one more letter belongs to it. Stopping
// at the bracket would leave the A of ESC [ [ A to be read as a typed letter.
TEST(KeyDecoder, LinuxConsoleKeys) {
    expect_keys({
        {"\x1b[[A", 0, 0x3B},    {"\x1b[[B", 0, 0x3C},    {"\x1b[[C", 0, 0x3D},    {"\x1b[[D", 0, 0x3E},
        {"\x1b[[E", 0, 0x3F},    {"\x1b[1~", 0xE0, 0x47}, {"\x1b[4~", 0xE0, 0x4F}, {"\x1b[2~", 0xE0, 0x52},
        {"\x1b[3~", 0xE0, 0x53}, {"\x1b[5~", 0xE0, 0x49}, {"\x1b[6~", 0xE0, 0x51},
        // Shift with F3 to F10 arrives as F13 to F20.
        {"\x1b[25~", 0, 0x56},   {"\x1b[26~", 0, 0x57},   {"\x1b[28~", 0, 0x58},   {"\x1b[29~", 0, 0x59},
        {"\x1b[31~", 0, 0x5A},   {"\x1b[32~", 0, 0x5B},   {"\x1b[33~", 0, 0x5C},   {"\x1b[34~", 0, 0x5D},
    });
}

// The modifier number is 1 plus a bit for each key held: 1 Shift, 2 Alt, 4 Ctrl, so 6 is
// Shift+Ctrl. With several held, Alt wins over Ctrl and Ctrl over Shift: F1 gives 0x68 for 3, 4, 7
// and 8, but 0x5E for 5 and 6. Alt also turns the 0xE0 of a cursor key into 0.
TEST(KeyDecoder, XtermModifiersGiveTheBiosShiftCodes) {
    expect_keys({
        // ;2 Shift, ;3 Alt, ;4 Shift+Alt, ;5 Ctrl, ;6 Shift+Ctrl, ;7 Ctrl+Alt, ;8 all three.
        {"\x1b[1;2P", 0, 0x54},   {"\x1b[1;5P", 0, 0x5E},   {"\x1b[1;3P", 0, 0x68},   {"\x1b[1;4P", 0, 0x68},
        {"\x1b[1;6P", 0, 0x5E},   {"\x1b[1;7P", 0, 0x68},   {"\x1b[1;8P", 0, 0x68},   {"\x1b[21;2~", 0, 0x5D},
        {"\x1b[21;5~", 0, 0x67},  {"\x1b[21;3~", 0, 0x71},  {"\x1b[15;5~", 0, 0x62},  {"\x1b[24;2~", 0, 0x88},
        {"\x1b[23;5~", 0, 0x89},  {"\x1b[24;3~", 0, 0x8C},  {"\x1b[1;2A", 0xE0, 0x48}, {"\x1b[1;5A", 0xE0, 0x8D},
        {"\x1b[1;5B", 0xE0, 0x91}, {"\x1b[1;5C", 0xE0, 0x74}, {"\x1b[1;5D", 0xE0, 0x73}, {"\x1b[1;5H", 0xE0, 0x77},
        {"\x1b[1;5F", 0xE0, 0x75}, {"\x1b[5;5~", 0xE0, 0x84}, {"\x1b[6;5~", 0xE0, 0x76}, {"\x1b[2;5~", 0xE0, 0x92},
        {"\x1b[3;5~", 0xE0, 0x93}, {"\x1b[1;3A", 0, 0x98},    {"\x1b[1;3B", 0, 0xA0},    {"\x1b[1;3D", 0, 0x9B},
        {"\x1b[1;3C", 0, 0x9D},   {"\x1b[1;3H", 0, 0x97},   {"\x1b[1;3F", 0, 0x9F},   {"\x1b[5;3~", 0, 0x99},
        {"\x1b[6;3~", 0, 0xA1},   {"\x1b[2;3~", 0, 0xA2},   {"\x1b[3;3~", 0, 0xA3},   {"\x1bO2P", 0, 0x54},
        {"\x1bO5S", 0, 0x61},
    });
}

// Both line endings give Enter, and both 0x7F and 0x08 give Backspace. Other control codes carry
// the scan code of their key: 0x03 has 0x2E, that of C. The zero byte needs the counted string
// constructor, as a plain literal would end before it.
TEST(KeyDecoder, PlainKeysAndControlCharacters) {
    expect_keys({
        {"\r", 0x0D, 0x1C},  {"\n", 0x0D, 0x1C},  {"\t", 0x09, 0x0F},  {"\x7f", 0x08, 0x0E},
        {"\x08", 0x08, 0x0E}, {"\x03", 0x03, 0x2E}, {"\x01", 0x01, 0x1E}, {"\x1a", 0x1A, 0x2C},
        {std::string(1, '\0'), 0, 0x03}, {"\x1c", 0x1C, 0x2B}, {"\x1d", 0x1D, 0x1B}, {"\x1e", 0x1E, 0x07},
        {"\x1f", 0x1F, 0x0C}, {" ", ' ', 0x39},   {"a", 'a', 0x1E},    {"A", 'A', 0x1E},
        {"y", 'y', 0x15},    {"Y", 'Y', 0x15},    {"n", 'n', 0x31},    {"N", 'N', 0x31},
        {"s", 's', 0x1F},    {"1", '1', 0x02},    {"!", '!', 0x02},    {"0", '0', 0x0B},
        {"=", '=', 0x0D},    {"+", '+', 0x0D},    {"\\", '\\', 0x2B},  {"/", '/', 0x35},
        {"?", '?', 0x35},    {"`", '`', 0x29},    {"~", '~', 0x29},    {"\"", '"', 0x28},
    });
}

TEST(KeyDecoder, EveryPrintableCharacterIsItsOwnKeyWithAScanCode) {
    for (int c = 0x20; c < 0x7F; ++c) {
        SCOPED_TRACE(c);
        const Decoded d = decode(std::string(1, static_cast<char>(c)));
        ASSERT_EQ(d.kind, DecodedKind::key);
        EXPECT_EQ(d.key.character, c);
        // A zero scan code is kept for characters that come from no single key, such as the
        // accented letters in the code page test.
        EXPECT_NE(d.key.scan, 0);
        if (c >= 'a' && c <= 'z') {
            // Both cases of a letter share one physical key: 'a' is 0x61, and 0x61 less 32 is
            // 0x41, 'A'.
            EXPECT_EQ(d.key.scan, decode(std::string(1, static_cast<char>(c - 32))).key.scan);
        }
    }
}

// Alt clears the character; letters keep their scan code, but the digit row moves to codes of its
// own, so 1 gives 0x78 and not 0x02. Space is the exception and stays a plain space. Literals such
// as "\x1b" "a" are split because a hex escape would otherwise swallow the a as a further digit.
TEST(KeyDecoder, AltByEscapePrefix) {
    expect_keys({
        {"\x1bx", 0, 0x2D},  {"\x1bX", 0, 0x2D},  {"\x1b" "a", 0, 0x1E}, {"\x1b" "1", 0, 0x78},
        {"\x1b" "9", 0, 0x80}, {"\x1b" "0", 0, 0x81}, {"\x1b-", 0, 0x82},  {"\x1b=", 0, 0x83},
        {"\x1b!", 0, 0x78},  {"\x1b\x7f", 0, 0x0E}, {"\x1b\r", 0, 0x1C},  {"\x1b\t", 0, 0xA5},
        {"\x1b;", 0, 0x27},  {"\x1b,", 0, 0x33},  {"\x1b ", ' ', 0x39},
    });
}

// The top bit stands for Alt: 0xE1 less 0x80 is 0x61, 'a', hence scan code 0x1E.
TEST(KeyDecoder, AltByMetaBit) {
    expect_keys({{"\xe1", 0, 0x1E}, {"\xf8", 0, 0x2D}, {"\xb1", 0, 0x78}, {"\xff", 0, 0x0E}},
                KeyEncoding::eight_bit);
    // In UTF-8 a byte that cannot start a character is taken the same way.
    expect_keys({{"\xf8", 0, 0x2D}, {"\xb1", 0, 0x78}});
    // A lead byte followed by what cannot continue it: meta-a, then the x.
    const Decoded d = decode("\xe1x");
    ASSERT_EQ(d.kind, DecodedKind::key);
    // Only the lead byte is used up, so the x is still there to be decoded as a key.
    EXPECT_EQ(d.length, 1u);
    EXPECT_EQ(d.key.character, 0);
    EXPECT_EQ(d.key.scan, 0x1E);
}

// These characters have scan code 0. That is what tells alpha, whose code is 0xE0, from a cursor
// key, which has 0xE0 with a nonzero scan code.
TEST(KeyDecoder, Utf8CharactersBecomeCodePage437) {
    expect_keys({
        {"\xc3\xa9", 0x82, 0},       // é
        {"\xc3\xbc", 0x81, 0},       // ü
        {"\xc3\x84", 0x8E, 0},       // Ä
        {"\xc2\xa3", 0x9C, 0},       // £
        {"\xe2\x94\x80", 0xC4, 0},   // box drawing horizontal
        {"\xce\xb1", 0xE0, 0},       // alpha shares its code with the grey-key mark
        {"\xe2\x96\x88", 0xDB, 0},   // full block
    });
    const Decoded euro = decode("\xe2\x82\xac");
    EXPECT_EQ(euro.kind, DecodedKind::ignored);
    // A character with no place in the code page is still consumed whole; otherwise its remaining
    // bytes would be read as Alt keys.
    EXPECT_EQ(euro.length, 3u);
    const Decoded emoji = decode("\xf0\x9f\x98\x80" "a");
    EXPECT_EQ(emoji.kind, DecodedKind::ignored);
    EXPECT_EQ(emoji.length, 4u);
}

TEST(KeyDecoder, InvalidUtf8IsNotReadAsACharacter) {
    // Overlong forms, surrogates and values past U+10FFFF: each lead byte
    // stands alone (as Alt with its low seven bits, or nothing).
    for (const std::string bytes : {"\xc0\x81", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3" "a"}) {
        SCOPED_TRACE(printable(bytes));
        const Decoded d = decode(bytes);
        EXPECT_EQ(d.length, 1u);
        // Either outcome passes, but a key with a nonzero character would mean the bad bytes were
        // read as text. For example 0xED may become Alt-M, since its low seven bits are 0x6D.
        EXPECT_TRUE(d.kind != DecodedKind::key || d.key.character == 0);
    }
}

// Decodes the same bytes twice, first as if more may follow, then as all there is. Two bytes such
// as ESC [ then become an Alt key, while a longer fragment gives up only its ESC: ESC [ 2 yields
// Esc and leaves [2 behind.
TEST(KeyDecoder, UnfinishedInputWaitsUntilComplete) {
    struct Case {
        std::string bytes;
        DecodedKind when_complete;
        std::size_t length;
        std::uint8_t character;
        std::uint8_t scan;
    };
    const std::vector<Case> cases = {
        {"\x1b", DecodedKind::key, 1, 0x1B, 0x01},
        {"\x1b[", DecodedKind::key, 2, 0, 0x1A},          // Alt-[
        {"\x1bO", DecodedKind::key, 2, 0, 0x18},          // Alt-O
        {"\x1b[2", DecodedKind::key, 1, 0x1B, 0x01},      // a broken sequence: its ESC is Esc
        {"\x1b[1;5", DecodedKind::key, 1, 0x1B, 0x01},
        {"\x1b[[", DecodedKind::key, 1, 0x1B, 0x01},
        {"\x1b[M!", DecodedKind::key, 1, 0x1B, 0x01},
        {"\x1b[<0;10", DecodedKind::key, 1, 0x1B, 0x01},
        {"\xc3", DecodedKind::key, 1, 0, 0x2E},           // meta-C
        {"\xe2\x94", DecodedKind::key, 1, 0, 0x30},       // meta-b
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.bytes));
        const Decoded waiting = decode(c.bytes, false);
        EXPECT_EQ(waiting.kind, DecodedKind::incomplete);
        // Length 0 means nothing was consumed, so the bytes must be kept and offered again with
        // what arrives next.
        EXPECT_EQ(waiting.length, 0u);
        const Decoded d = decode(c.bytes, true);
        ASSERT_EQ(d.kind, c.when_complete);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.key.character, c.character);
        EXPECT_EQ(d.key.scan, c.scan);
    }
}

TEST(KeyDecoder, EscapeFollowedByWhatCannotContinueIsEsc) {
    for (const std::string bytes : {"\x1b\x1b", "\x1b\x01", "\x1b\xc3\xa9", "\x1b[\x01", "\x1b[[z", "\x1bO\x01"}) {
        SCOPED_TRACE(printable(bytes));
        // The byte after ESC already rules out a sequence, so the answer must be the same whether
        // or not more input may come.
        for (bool complete : {false, true}) {
            const Decoded d = decode(bytes, complete);
            ASSERT_EQ(d.kind, DecodedKind::key);
            EXPECT_EQ(d.length, 1u);
            EXPECT_EQ(d.key.character, 0x1B);
            EXPECT_EQ(d.key.scan, 0x01);
        }
    }
}

TEST(KeyDecoder, OnlyTheFirstKeyIsTaken) {
    const Decoded f10 = decode("\x1b[21~\x1b[A");
    ASSERT_EQ(f10.kind, DecodedKind::key);
    // F10 takes five bytes, which leaves the cursor key after it untouched.
    EXPECT_EQ(f10.length, 5u);
    EXPECT_EQ(f10.key.scan, 0x44);
    const Decoded y = decode("y\r");
    EXPECT_EQ(y.length, 1u);
    EXPECT_EQ(y.key.character, 'y');
}

// Reports and unknown keys must vanish as a unit; taking just the ESC would let the rest of a
// cursor report, [12;40R, through as typed text.
TEST(KeyDecoder, SequencesThatAreNoKeyAreSkippedWhole) {
    for (const std::string bytes : {"\x1b[?1;2c", "\x1b[12;40R", "\x1b[I", "\x1b[O", "\x1b[99~", "\x1b[G",
                                    "\x1b[E", "\x1bOE", "\x1b[27;5;9~", "\x1b[>0;95;0c"}) {
        SCOPED_TRACE(printable(bytes));
        // The added x proves that skipping stops at the sequence's last byte.
        const Decoded d = decode(bytes + "x");
        EXPECT_EQ(d.kind, DecodedKind::ignored);
        EXPECT_EQ(d.length, bytes.size());
    }
    // A sequence that never ends is dropped rather than waited for forever.
    const Decoded runaway = decode("\x1b[" + std::string(40, '1'));
    EXPECT_EQ(runaway.kind, DecodedKind::ignored);
    // The exact limit is left open: the test asks only that more than the opening ESC [ is
    // dropped.
    EXPECT_GT(runaway.length, 2u);
}

// The letters p to y stand for 0 to 9. Keypad keys have scan codes of their own: + gives 0x4E
// here, against 0x0D on the main keyboard.
TEST(KeyDecoder, NumericKeypadInApplicationMode) {
    expect_keys({{"\x1bOM", 0x0D, 0x1C}, {"\x1bOp", '0', 0x52}, {"\x1bOy", '9', 0x49}, {"\x1bOk", '+', 0x4E},
                 {"\x1bOm", '-', 0x4A}, {"\x1bOj", '*', 0x37}, {"\x1bOn", '.', 0x53}});
}

// Columns and rows count from 1. For a wheel action, button holds the direction instead: 0 for
// report code 64 and 1 for 65.
struct MouseCase {
    std::string bytes;
    MouseAction action;
    std::uint8_t button;
    int column;
    int row;
};

// The older form sends three bytes, each a value plus 32: in "H-", 0x48 gives column 40 and 0x2D
// row 13. Its release code 3 names no button, whereas the form with < writes decimals, ends a
// release in m and keeps the button. Adding 32 to the button code marks motion, so 35 is motion
// with none held.
TEST(KeyDecoder, MouseReportsInBothForms) {
    const std::vector<MouseCase> cases = {
        {"\x1b[M !!", MouseAction::press, mouse_button_left, 1, 1},
        {"\x1b[M\"H-", MouseAction::press, mouse_button_right, 40, 13},
        {"\x1b[M!H-", MouseAction::press, mouse_button_middle, 40, 13},
        {"\x1b[M#H-", MouseAction::release, mouse_button_none, 40, 13},
        {"\x1b[MCI-", MouseAction::motion, mouse_button_none, 41, 13},
        {"\x1b[M@I-", MouseAction::motion, mouse_button_left, 41, 13},
        {"\x1b[M`H-", MouseAction::wheel, 0, 40, 13},
        {"\x1b[<0;40;13M", MouseAction::press, mouse_button_left, 40, 13},
        {"\x1b[<2;1;50M", MouseAction::press, mouse_button_right, 1, 50},
        {"\x1b[<1;80;25M", MouseAction::press, mouse_button_middle, 80, 25},
        {"\x1b[<2;40;13m", MouseAction::release, mouse_button_right, 40, 13},
        {"\x1b[<35;41;12M", MouseAction::motion, mouse_button_none, 41, 12},
        {"\x1b[<32;39;13M", MouseAction::motion, mouse_button_left, 39, 13},
        {"\x1b[<65;10;10M", MouseAction::wheel, 1, 10, 10},
        {"\x1b[<16;200;100M", MouseAction::press, mouse_button_left, 200, 100},   // Ctrl held: ignored
    };
    for (const MouseCase& c : cases) {
        SCOPED_TRACE(printable(c.bytes));
        // The extra z checks that the older form stops after exactly three bytes, as it has no
        // closing character to mark its end.
        const Decoded d = decode(c.bytes + "z");
        ASSERT_EQ(d.kind, DecodedKind::mouse);
        EXPECT_EQ(d.length, c.bytes.size());
        EXPECT_EQ(d.mouse.action, c.action);
        EXPECT_EQ(d.mouse.button, c.button);
        EXPECT_EQ(d.mouse.column, c.column);
        EXPECT_EQ(d.mouse.row, c.row);
    }
    EXPECT_EQ(decode("\x1b[M !").kind, DecodedKind::incomplete);
    EXPECT_EQ(decode("\x1b[<0;40;13").kind, DecodedKind::incomplete);
    // This report is closed but lacks its row, so waiting cannot help and all eight bytes are
    // dropped.
    const Decoded bad = decode("\x1b[<0;40M");
    EXPECT_EQ(bad.kind, DecodedKind::ignored);
    EXPECT_EQ(bad.length, 8u);
}

}  // namespace
