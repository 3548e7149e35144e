// Small operations on NUL-terminated CP437 texts, numbers, character sets and
// the time of day, used by every part of the system. Operations write into a
// buffer of 256 bytes that the caller supplies and return it; none allocates.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

// Working buffers hold this many bytes; a result stays within one less.
inline constexpr int text_buffer_size = 256;

// ---- Texts ------------------------------------------------------------------

// Joins the texts in a work buffer, then copies it to out, so out may also be
// one of the texts. The list ends at the first null text:
//   text_concat(out, a, b, nullptr)
char* text_concat_list(char* out, std::initializer_list<const char*> texts);
template <typename... Texts>
char* text_concat(char* out, Texts... texts)
{
    return text_concat_list(out, {static_cast<const char*>(texts)...});
}

// count characters from start (0-based); a start at or past the end gives an
// empty text; out may be the text itself.
char* text_sub(char* out, const char* text, int start, int count);
// Removes count characters from start (or to the end); count 0 or a start at
// or past the end changes nothing.
char* text_delete(char* text, int start, int count);
// Inserts at position (0-based); a position at or past the end appends.
char* text_insert(const char* inserted, char* text, int position);
char* text_append_char(char* text, char c);
char* char_to_text(char* out, char c);
// Every space dropped; out may be the text itself.
char* text_remove_spaces(char* out, const char* text);
char* text_trim_right(char* out, const char* text);
// Mode 0 right-justifies in width, any other mode left-justifies; a text of
// width characters or more is copied unchanged (never cut). out may be text.
char* text_pad(char* out, const char* text, int width, int mode);
// Centred in width, the odd blank on the left; a text of width characters or
// more is copied unchanged. out may be the text itself.
char* text_centre(char* out, const char* text, int width);
bool text_is_blank(const char* text);   // empty or spaces only
char* text_fill(char* out, int n, char c);
// Cursor to column 1 of that screen row, then clear to the row's end.
void clear_line(int row);
std::int32_t long_max(std::int32_t a, std::int32_t b);   // equal values give b

// ---- Numbers ------------------------------------------------------------------

// Decimal, right-justified in width with leading spaces, then cut to width
// characters (a longer number loses its right-hand digits).
char* long_to_text(char* out, std::int32_t value, int width);
// Fixed point with decimals places, right-justified in width and cut to
// width; the point is written as the decimal separator.
char* real_to_text(char* out, double value, int width, int decimals);
// Spaces removed, the decimal separator read as the point; no number gives 0.
double text_to_real(const char* text);
// Leading blanks, optional sign, digits; the rest is ignored.
std::int32_t text_to_long(const char* text);
// Positive halves go up (2.5 gives 3); a negative value with a fraction goes
// down (-1.2 gives -2).
double real_to_whole(double x);

// ---- Character sets -----------------------------------------------------------

// 256 bits: character c is bit (c mod 8) of byte (c div 8).
struct Charset {
    std::array<std::uint8_t, 32> bits;
};

// Clears the set, then adds each character of the list, which ends at the
// first 0: charset_of_chars(set, 'X', 'A', 0)
void charset_of_list(Charset& set, std::initializer_list<int> chars);
template <typename... Chars>
void charset_of_chars(Charset& set, Chars... chars)
{
    charset_of_list(set, {static_cast<int>(static_cast<std::uint8_t>(chars))...});
}
void charset_of_text(Charset& set, const char* text);
void charset_add(Charset& set, std::uint8_t c);
bool charset_has(const Charset& set, std::uint8_t c);
void charset_union(Charset& out, const Charset& a, const Charset& b);

// ---- Time of day and command line ---------------------------------------------

// The system time as eight digits HHMMSSCC (hundredths last).
char* time_digits(char* out);
// HH:MM:SS from six digits, followed by the decimal separator and the
// hundredths when digits has more than six characters.
char* time_format(char* out, const char* digits);
// Form 0: 24-hour time with seconds (" 9:05:09"); form 1: 12-hour time with
// minutes (" 1:05 pm"); form 2: 12-hour time with seconds (" 1:05:09 pm").
char* time_text(char* out, int form);
double time_of_day_seconds();

int arg_count();                 // the program path included
const char* arg_value(int i);    // word i; 0 is the program path

// National settings, one character each; empty texts until
// national_formats_init has run.
extern char decimal_separator[2];
extern char time_separator[2];

void utilities_init();           // module initialiser: only runs kbd_init
void national_formats_init();    // takes both separators from the country information
