#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/cp437.h"

TEST(Cp437, GlyphsOfTheBoxAndSymbolRanges) {
    struct Case {
        int byte;
        char32_t glyph;
    };
    const Case cases[] = {
        {0x00, U' '},  {0x01, U'☺'}, {0x03, U'♥'}, {0x10, U'►'}, {0x11, U'◄'}, {0x1E, U'▲'},
        {0x1F, U'▼'},  {0x41, U'A'}, {0x7E, U'~'}, {0x7F, U'⌂'}, {0x80, U'Ç'}, {0x9C, U'£'},
        {0xB0, U'░'},  {0xB3, U'│'}, {0xBA, U'║'}, {0xBF, U'┐'}, {0xC0, U'└'}, {0xC4, U'─'},
        {0xC9, U'╔'},  {0xCD, U'═'}, {0xD9, U'┘'}, {0xDA, U'┌'}, {0xDB, U'█'}, {0xE1, U'ß'},
        {0xE3, U'π'},  {0xF8, U'°'}, {0xFE, U'■'}, {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp437_to_unicode(static_cast<std::uint8_t>(c.byte)), c.glyph) << std::hex << c.byte;
    }
}

TEST(Cp437, EveryByteHasItsOwnGlyphAndComesBack) {
    std::set<char32_t> seen;
    // Starts at 1 because byte 0 is shown as a space, the glyph of 0x20, and would count as a
    // duplicate.
    for (int b = 1; b < 256; ++b) {
        const char32_t u = cp437_to_unicode(static_cast<std::uint8_t>(b));
        EXPECT_TRUE(seen.insert(u).second) << "glyph of " << b << " used twice";
        EXPECT_EQ(cp437_from_unicode(u), b) << b;
    }
}

TEST(Cp437, TypedCharactersMapBack) {
    struct Case {
        char32_t typed;
        int byte;
    };
    // Typed control characters keep their own number instead of being looked up as glyphs. β lands
    // on 0xE1, whose glyph is ß, so more characters map to bytes than bytes map to. -1 means the
    // code page has no such character.
    const Case cases[] = {
        {U'\0', 0},     {U'\x03', 3},   {U'\r', 13},  {U'\x1B', 27}, {U'\x7F', 0x7F},
        {U' ', 0x20},   {U'é', 0x82},   {U'Ü', 0x9A}, {U'½', 0xAB},  {U'β', 0xE1},
        {U'μ', 0xE6},   {U'Ω', 0xEA},   {U'€', -1},   {U'中', -1},   {U'\U0001F600', -1},
        {U'ł', -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp437_from_unicode(c.typed), c.byte) << static_cast<unsigned>(c.typed);
    }
}

TEST(Cp437, Utf8EncodingOfEachLength) {
    struct Case {
        char32_t u;
        std::string bytes;
    };
    const Case cases[] = {
        {U'A', "A"},
        {U'é', "\xC3\xA9"},
        {U'─', "\xE2\x94\x80"},
        {U'\U0001F600', "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        // Four bytes are the longest sequence. The encoder's return value gives the length, so no
        // terminator is relied on.
        char out[4] = {};
        const int n = utf8_encode(c.u, out);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.bytes);
    }
    // The space after \xC4 also ends the escape; an A right behind it would be read as another hex
    // digit.
    EXPECT_EQ(cp437_text_to_utf8("\xDA\xC4 A\x10"), "┌─ A►");
    EXPECT_EQ(cp437_text_to_utf8(""), "");
    EXPECT_EQ(cp437_text_to_utf8(nullptr), "");
}

TEST(Cp437, FallbackDrawsLinesWithTheAlternateSet) {
    struct Case {
        int byte;
        char line;
        char ascii;
    };
    const Case cases[] = {
        {0xC4, 'q', '-'}, {0xCD, 'q', '='}, {0xB3, 'x', '|'}, {0xBA, 'x', '|'},
        {0xDA, 'l', '+'}, {0xBF, 'k', '+'}, {0xC0, 'm', '+'}, {0xD9, 'j', '+'},
        {0xC9, 'l', '+'}, {0xBC, 'j', '+'}, {0xC3, 't', '+'}, {0xB4, 'u', '+'},
        {0xC1, 'v', '+'}, {0xC2, 'w', '+'}, {0xC5, 'n', '+'}, {0xDB, '0', '#'},
        {0xB0, 'h', '#'}, {0xB1, 'a', '#'}, {0x10, '+', '>'}, {0x11, ',', '<'},
        {0x18, '-', '^'}, {0x19, '.', 'v'}, {0xF8, 'f', 'o'}, {0x41, 0, 'A'},
        {0x82, 0, 'e'},   {0x00, 0, ' '},   {0xFF, 0, ' '},
    };
    for (const Case& c : cases) {
        const Cp437Fallback f = cp437_fallback(static_cast<std::uint8_t>(c.byte));
        EXPECT_EQ(f.line, c.line) << std::hex << c.byte;
        EXPECT_EQ(f.ascii, c.ascii) << std::hex << c.byte;
    }
}

TEST(Cp437, FallbackIsPrintableAsciiForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const Cp437Fallback f = cp437_fallback(static_cast<std::uint8_t>(b));
        EXPECT_GE(f.ascii, 0x20) << b;
        EXPECT_LE(f.ascii, 0x7E) << b;
        // 0x7F is left out: its glyph is ⌂, so it cannot stand for itself.
        if (b >= 0x20 && b < 0x7F) {
            EXPECT_EQ(f.ascii, b);
        }
    }
}

TEST(Cp437, AsciiStandInsAgreeWithTheLineDrawn) {
    for (int b = 0x80; b < 256; ++b) {
        const Cp437Fallback f = cp437_fallback(static_cast<std::uint8_t>(b));
        switch (f.line) {
            case 'q': EXPECT_TRUE(f.ascii == '-' || f.ascii == '=') << b; break;
            case 'x': EXPECT_EQ(f.ascii, '|') << b; break;
            case 'l': case 'k': case 'm': case 'j':
            case 't': case 'u': case 'v': case 'w': case 'n': EXPECT_EQ(f.ascii, '+') << b; break;
            case 'h': case 'a': case '0': EXPECT_EQ(f.ascii, '#') << b; break;
            default: break;
        }
    }
}
