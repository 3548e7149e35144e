// Code page 437, the PC's character set, against Unicode: the glyph of every
// byte (0x00-0x1F and 0x7F are the PC's symbols, not controls), the way back
// for typed characters, and stand-ins for terminals that cannot show UTF-8.
#pragma once

#include <cstdint>
#include <string>

// The glyph shown for byte c. 0x00 shows as a blank, like on the PC.
char32_t cp437_to_unicode(std::uint8_t c);

// The byte for a Unicode character, or -1 when code page 437 has none. The
// control characters U+0000-U+001F and U+007F give their own byte (a typed
// Ctrl-C is 3, Enter 13); the PC symbols of those bytes give them too.
int cp437_from_unicode(char32_t u);

// How a byte is shown on a terminal without UTF-8: the letter of the VT100
// alternate character set that draws it (lines, corners, blocks, arrows), or
// 0 when that set has none; and a plain ASCII stand-in, always printable.
struct Cp437Fallback {
    char line;
    char ascii;
};
Cp437Fallback cp437_fallback(std::uint8_t c);

// UTF-8 of a Unicode character into out (at least 4 bytes); returns the count.
int utf8_encode(char32_t u, char* out);

// A CP437 text, up to its NUL, as UTF-8.
std::string cp437_text_to_utf8(const char* text);
