/*
 * Turns a stored value into the text shown in a window field, guided by its picture. field_show
 * picks one of three routes: blanks for a hidden value, a direct cut of a plain one, or
 * picture_format for the rest. picture_format expands the picture before applying it. Text
 * pictures depend on the shared set picture_letters, so picture_letters_init must run before text
 * fields are shown.
 */
#include "ui/field.h"

#include <cstring>

#include "input/services.h"
#include "screen/window.h"

std::uint8_t field_attr = 0;
Charset picture_letters = {};

namespace {

constexpr const char* bad_picture = "BAD PIC";
constexpr const char* number_error = "ERR";
constexpr char numeric_type = 'N';
constexpr char letter_hidden = 'B';         // hides the value behind blanks
constexpr char letter_zero_blank = 'Z';     // a numeric 0 shows as blanks
constexpr int error_beep = 0;
constexpr int picture_max = text_buffer_size - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return charset_has(picture_letters, static_cast<std::uint8_t>(c)); }

int length_of(const char* text) { return static_cast<int>(std::strlen(text)); }

}  // namespace

// Until this has run no character counts as a letter, and picture_format would copy a text
// picture's own characters instead of the value's.
void picture_letters_init()
{
    charset_of_chars(picture_letters, 'X', 'A', '#', 'U', 'L', 'S', 'Z', 'B', 0);
}

// A digit is always part of a count, never a literal: "3#-4#" becomes "###-####", and "5X3"
// becomes "XXXXX" because the last count has nothing to repeat.
char* picture_expand(char* out, const char* picture)
{
    char work[text_buffer_size];
    int n = 0;
    const char* p = picture;
    while (*p != '\0') {
        if (!is_digit(*p)) {
            if (n < picture_max) work[n++] = *p;
            ++p;
            continue;
        }
        int count = 0;
        for (; is_digit(*p); ++p)
            if (count <= 255) count = count * 10 + (*p - '0');   // past 255 it is bad anyway
        if (count < 1 || count > 255) return text_concat(out, bad_picture, nullptr);
        if (*p == '\0') break;   // a count with nothing to repeat
        for (int i = 0; i < count && n < picture_max; ++i) work[n++] = *p;
        ++p;
    }
    work[n] = '\0';
    return text_trim_right(out, work);
}

int picture_decimals(const char* expanded)
{
    // strchr given a NUL finds the terminator, and the count below would then start past the end
    // of the text.
    if (decimal_separator[0] == '\0') return 0;
    const char* at = std::strchr(expanded, decimal_separator[0]);
    return at == nullptr ? 0 : length_of(at + 1);
}

// Works on the unexpanded picture, so digits pass as counts: "32X" is plain, while the hyphen in
// "3#-4#" makes a text value need formatting.
bool picture_is_plain(char type, const char* picture)
{
    if (type == numeric_type) return std::strchr(picture, letter_zero_blank) == nullptr;
    for (const char* p = picture; *p != '\0'; ++p)
        if (!is_digit(*p) && !is_letter(*p)) return false;
    return true;
}

char* picture_format(char* out, const char* value, char type, int start, int length,
                     const char* picture)
{
    char p[text_buffer_size];
    char text[text_buffer_size];
    picture_expand(p, picture);
    int width = length_of(p);
    if (type == numeric_type) {
        double number = text_to_real(value);
        real_to_text(text, number, width, picture_decimals(p));
        // The number is written back and compared character by character, so a value that differs
        // only in its spacing also gives ERR.
        if (std::strcmp(text, value) != 0) {
            beep(error_beep);
            text_concat(text, number_error, nullptr);
        } else if (std::strchr(p, letter_zero_blank) != nullptr && number == 0.0) {
            text_fill(text, width, ' ');
        }
    } else if (text_is_blank(value)) {
        text_fill(text, width, ' ');
    } else {
        // With "3#-4#", "5551234" gives "555-1234", while "555" gives "555-": the hyphen is copied
        // before the next letter finds the value used up.
        int n = 0;
        for (const char* c = p; *c != '\0'; ++c) {
            if (!is_letter(*c)) {
                text[n++] = *c;
            } else if (*value != '\0') {
                text[n++] = *value++;
            } else {
                break;   // the value has run out
            }
        }
        text[n] = '\0';
    }
    // start counts from 1 and text_sub from 0: start 3, length 2 of "555-1234" gives "5-".
    if (length != 0) return text_sub(out, text, (start < 1 ? 1 : start) - 1, length);
    return text_concat(out, text, nullptr);
}

void field_show(int column, int row, const char* value, char type, const char* picture,
                int start, int length, std::uint8_t attr, Window* window)
{
    if (attr == 0) attr = field_attr;
    else if (attr == 0xFF) attr = 0;   // 0 leaves every cell's attribute as it is

    char text[text_buffer_size];
    // Checked before type or plainness, so B also hides numbers; the blanks cover the whole value,
    // whatever start and length say.
    if (std::strchr(picture, letter_hidden) != nullptr) {
        text_fill(text, length_of(value), ' ');
    } else {
        if (start < 1) start = 1;
        if (picture_is_plain(type, picture)) {
            if (length < 1) length = length_of(value);
            text_sub(text, value, start - 1, length);
        } else {
            picture_format(text, value, type, start, length, picture);
        }
    }
    win_write(text, attr, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row),
              window);
}
