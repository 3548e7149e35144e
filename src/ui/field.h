// Field values on the screen: a value laid out through its picture and
// written at a window position in the field attribute. A picture is a text in
// which "32X" stands for 32 X's; its letters X A # U L S Z B each take one
// character of the value, every other character is copied as it stands.
#pragma once

#include <cstdint>

#include "ui/text.h"

struct Window;

// Attribute of field values when the caller passes 0; the attribute-file
// module sets it from the active attribute.
extern std::uint8_t field_attr;

// The text picture letters; empty until picture_letters_init has run.
extern Charset picture_letters;
// Builds the set of text picture letters: X, A, #, U, L, S, Z and B.
void picture_letters_init();

// Writes value at column, row of window (nullptr: the screen), laid out by
// type ('N' numeric, any other letter text) and picture, from start (1-based,
// 0 = 1) for length characters (0 = to the end). Attribute 0 stands for
// field_attr, 0xFF keeps the cells' attributes. B in the picture hides the
// value behind blanks.
void field_show(int column, int row, const char* value, char type, const char* picture,
                int start, int length, std::uint8_t attr, Window* window);

// The picture with its repeat counts expanded and trailing blanks removed, or
// "BAD PIC" for a count below 1 or above 255.
char* picture_expand(char* out, const char* picture);
// value laid out through the expanded picture, then cut to start/length. A
// number that the picture cannot show as it was given gives "ERR" and the
// error beep.
char* picture_format(char* out, const char* value, char type, int start, int length,
                     const char* picture);
// True when the value can be shown without formatting.
bool picture_is_plain(char type, const char* picture);
// Characters after the first decimal separator of an expanded picture.
int picture_decimals(const char* expanded);
