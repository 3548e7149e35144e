/*
 * Edits NUL-terminated texts in buffers owned by the caller, converts numbers to and from text,
 * and builds character sets and clock texts on the same helpers. Lengths pass through cut() in the
 * copying routines, so a result ends at 255 characters plus the terminator. Numbers are converted
 * with a point, which is swapped for decimal_separator on the way out and back on the way in. The
 * two separators are shared state that national_formats_init fills from the country information,
 * so it has to run before times and reals are formatted in the national style.
 */
#include "ui/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "input/keyboard.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/console.h"
#include "platform/dos_system.h"

// One character and its terminator, so that time_format can join it like any other text.
char decimal_separator[2] = "";
char time_separator[2] = "";

namespace {

// Every result stays within the caller's 256-byte buffer.
constexpr int text_max = text_buffer_size - 1;

// Clamps a length to 0..255. Callers then index out[n] for the terminator, which stays inside a
// 256-byte buffer even for n = 255.
int cut(int n) { return n < 0 ? 0 : (n > text_max ? text_max : n); }

int text_length(const char* text) { return static_cast<int>(std::strlen(text)); }

// Copies text to out (they may overlap), cut to the buffer.
char* text_copy(char* out, const char* text)
{
    // The length is taken before the move, because an overlapping move may overwrite the
    // terminator of text.
    int n = cut(text_length(text));
    std::memmove(out, text, static_cast<std::size_t>(n));
    out[n] = '\0';
    return out;
}

// The decimal separator when it is one other than the point the number
// conversions use; 0 otherwise.
char foreign_separator()
{
    char c = decimal_separator[0];
    return (c != '\0' && c != '.') ? c : '\0';
}

}  // namespace

// ---- Texts --------------------------------------------------------------------

char* text_concat_list(char* out, std::initializer_list<const char*> texts)
{
    // The result is built apart from out, since out may be one of the texts still to be read, as
    // in text_concat(t, t, time_am, nullptr).
    char work[text_buffer_size];
    int n = 0;
    for (const char* text : texts) {
        if (text == nullptr) break;
        // Characters past the 255th are dropped silently; later texts then add nothing.
        for (; *text != '\0' && n < text_max; ++text) work[n++] = *text;
    }
    work[n] = '\0';
    // Only the used bytes and the terminator are written, so out may be a shorter buffer if the
    // joined length is known to fit.
    std::memcpy(out, work, static_cast<std::size_t>(n) + 1);
    return out;
}

char* text_sub(char* out, const char* text, int start, int count)
{
    int len = text_length(text);
    if (start < 0) start = 0;   // a negative start would read before the text
    if (start >= len || count <= 0) {
        out[0] = '\0';
        return out;
    }
    // Compared with the remaining length rather than by adding start and count, which could
    // overflow for a very large count.
    if (count > len - start) count = len - start;
    count = cut(count);
    std::memmove(out, text + start, static_cast<std::size_t>(count));
    out[count] = '\0';
    return out;
}

char* text_delete(char* text, int start, int count)
{
    int len = text_length(text);
    if (start < 0) start = 0;
    if (count <= 0 || start >= len) return text;
    // Reaching the end needs no move, only a new terminator. As in text_sub, the subtraction
    // avoids an overflow of start + count.
    if (count >= len - start) {
        text[start] = '\0';
    } else {
        // The extra byte carries the terminator along. Deleting 2 characters at 1 from "abcdef"
        // moves "def" and its terminator down to 1, giving "adef".
        std::memmove(text + start, text + start + count,
                     static_cast<std::size_t>(len - start - count) + 1);
    }
    return text;
}

char* text_insert(const char* inserted, char* text, int position)
{
    // Copied first: the inserted text may lie inside text.
    char piece[text_buffer_size];
    text_copy(piece, inserted);
    int ins = text_length(piece);
    if (ins == 0) return text;
    int len = cut(text_length(text));
    if (position < 0) position = 0;
    if (position > len) position = len;
    // When room is short, the inserted text loses its end and the existing text is kept: with len
    // 250 and ins 10, only 5 characters go in.
    if (ins > text_max - len) ins = text_max - len;   // the result stays in the buffer
    // The tail has to move up before the piece is written over its old place. "XY" put into "abcd"
    // at 1 moves "bcd" from 1 to 3, giving "aXYbcd".
    std::memmove(text + position + ins, text + position, static_cast<std::size_t>(len - position));
    std::memcpy(text + position, piece, static_cast<std::size_t>(ins));
    text[len + ins] = '\0';
    return text;
}

char* text_append_char(char* text, char c)
{
    // A text that already has 255 characters is returned unchanged and c is dropped.
    int len = text_length(text);
    if (len < text_max) {
        text[len] = c;
        text[len + 1] = '\0';
    }
    return text;
}

char* char_to_text(char* out, char c)
{
    out[0] = c;
    out[1] = '\0';
    return out;
}

char* text_remove_spaces(char* out, const char* text)
{
    // The write index n never passes the read position, which is why the work can be done in
    // place. Tabs and other blanks are kept.
    int n = 0;
    for (; *text != '\0'; ++text)
        if (*text != ' ' && n < text_max) out[n++] = *text;
    out[n] = '\0';
    return out;
}

char* text_trim_right(char* out, const char* text)
{
    // Cut first, then trimmed, so the blanks dropped from an overlong text are those before the
    // 255th character.
    int len = cut(text_length(text));
    while (len > 0 && text[len - 1] == ' ') --len;
    std::memmove(out, text, static_cast<std::size_t>(len));
    out[len] = '\0';
    return out;
}

char* text_pad(char* out, const char* text, int width, int mode)
{
    int len = text_length(text);
    width = cut(width);
    // The number of blanks to add. Zero or less means that the text already fills the width.
    int d = width - len;
    if (d <= 0) return text_copy(out, text);
    if (mode == 0) {
        // The text moves before the blanks are written; in place, the fill would otherwise destroy
        // its start. "abc" in width 5 has d = 2 and becomes two blanks and "abc".
        std::memmove(out + d, text, static_cast<std::size_t>(len));
        std::memset(out, ' ', static_cast<std::size_t>(d));
    } else {
        std::memmove(out, text, static_cast<std::size_t>(len));
        std::memset(out + len, ' ', static_cast<std::size_t>(d));
    }
    out[width] = '\0';
    return out;
}

char* text_centre(char* out, const char* text, int width)
{
    int len = text_length(text);
    width = cut(width);
    if (len >= width) return text_copy(out, text);
    int d = width - len;
    // Integer division leaves the odd blank to the left side: "abc" in width 6 has d = 3, so right
    // = 1 and left = 2.
    int right = d / 2;
    int left = d - right;
    // Moved before both fills, for the same reason as in text_pad: out may be the text itself.
    std::memmove(out + left, text, static_cast<std::size_t>(len));
    std::memset(out, ' ', static_cast<std::size_t>(left));
    std::memset(out + left + len, ' ', static_cast<std::size_t>(right));
    out[width] = '\0';
    return out;
}

bool text_is_blank(const char* text)
{
    for (; *text != '\0'; ++text)
        if (*text != ' ') return false;
    return true;
}

char* text_fill(char* out, int n, char c)
{
    n = cut(n);
    std::memset(out, static_cast<unsigned char>(c), static_cast<std::size_t>(n));
    out[n] = '\0';
    return out;
}

void clear_line(int row)
{
    // The clear starts at the cursor, so the cursor has to be at column 1 first.
    console_goto(1, row);
    console_clear_eol();
}

std::int32_t long_max(std::int32_t a, std::int32_t b) { return a > b ? a : b; }

// ---- Numbers --------------------------------------------------------------------

namespace {

// Right-justifies digits (length n) in width, cut to width, into out.
char* justify(char* out, const char* digits, int n, int width)
{
    // With the width cut, pad + keep equals width in either case. "42" in width 5 gives pad 3 and
    // keep 2; "1234" in width 3 gives pad 0 and keep 3, which leaves "123".
    width = cut(width);
    if (n > text_max) n = text_max;
    int pad = width > n ? width - n : 0;
    int keep = width - pad;
    std::memset(out, ' ', static_cast<std::size_t>(pad));
    std::memcpy(out + pad, digits, static_cast<std::size_t>(keep));
    out[width] = '\0';
    return out;
}

}  // namespace

char* long_to_text(char* out, std::int32_t value, int width)
{
    // The longest value, -2147483648, takes 11 characters, so this conversion cannot run out of
    // room.
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    return justify(out, digits, static_cast<int>(result.ptr - digits), width);
}

char* real_to_text(char* out, double value, int width, int decimals)
{
    // Room for the largest double in fixed notation with the most decimals a
    // 255-character result can show.
    char digits[320 + text_buffer_size];
    if (decimals < 0) decimals = 0;
    if (decimals > text_max) decimals = text_max;
    auto result = std::to_chars(digits, digits + sizeof digits, value,
                                std::chars_format::fixed, decimals);
    // A failed conversion counts as no digits, and justify then returns blanks in the full width.
    int n = result.ec == std::errc() ? static_cast<int>(result.ptr - digits) : 0;
    // Replaced before justify, while the digits are still apart from the padding.
    if (char sep = foreign_separator(); sep != '\0') {
        for (int i = 0; i < n; ++i)
            if (digits[i] == '.') digits[i] = sep;
    }
    return justify(out, digits, n, width);
}

double text_to_real(const char* text)
{
    char work[text_buffer_size];
    text_remove_spaces(work, text);
    if (char sep = foreign_separator(); sep != '\0') {
        // Only the first separator is turned into a point. With a comma as separator, "1 234,5"
        // becomes "1234,5" and then "1234.5".
        if (char* at = std::strchr(work, sep); at != nullptr) *at = '.';
    }
    // from_chars reads the same forms as the runtime's conversion, but
    // independently of the locale and without a leading plus sign.
    const char* first = work;
    // from_chars does not accept a plus sign, so "+5" would otherwise read as no number.
    if (*first == '+') ++first;
    double value = 0.0;
    auto result = std::from_chars(first, work + std::strlen(work), value);
    if (result.ec == std::errc::invalid_argument) return 0.0;
    return value;   // out of range leaves value as it was found: 0
}

std::int32_t text_to_long(const char* text)
{
    auto is_blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (is_blank(*text)) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // Accumulated as a negative number so that the smallest long fits;
    // overflow stops at the limits as a 32-bit runtime does.
    constexpr std::int64_t lowest = -2147483648LL;
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 - (*text - '0');
        // Clamped after each digit, so the 64-bit value cannot overflow however many digits
        // follow.
        if (value < lowest) value = lowest;
    }
    // The positive range is one shorter than the negative one: "2147483648" is held as -2147483648
    // and returned as 2147483647.
    if (!negative) value = value < -2147483647LL ? 2147483647LL : -value;
    return static_cast<std::int32_t>(value);
}

double real_to_whole(double x)
{
    // The usual case, a value that fits a 64-bit integer, without the library
    // calls: the progress bar asks for one on every record.
    if (x >= 0.0 && x < 9.0e18) {
        // The upper bound above keeps the cast within 64 bits, where a larger double would be
        // undefined. For 2.5 whole is 2 and the rest 0.5, giving 3.
        const auto whole = static_cast<double>(static_cast<std::int64_t>(x));
        return x - whole >= 0.5 ? whole + 1.0 : whole;
    }
    // A negative x has a fraction of zero or below, so it takes the floor branch: -1.2 has
    // fraction -0.2 and gives -2. Large positive values also come here.
    double fraction = x - std::trunc(x);
    return fraction >= 0.5 ? std::ceil(x) : std::floor(x);
}

// ---- Character sets ----------------------------------------------------------------

void charset_of_list(Charset& set, std::initializer_list<int> chars)
{
    // The earlier contents are dropped, and a 0 in the list ends it, so character 0 can only be
    // put in with charset_add.
    set.bits.fill(0);
    for (int c : chars) {
        if (c == 0) break;
        charset_add(set, static_cast<std::uint8_t>(c));
    }
}

void charset_of_text(Charset& set, const char* text)
{
    set.bits.fill(0);
    // The cast matters for CP437 characters above 0x7F, which a signed char would turn into
    // negative numbers.
    for (; *text != '\0'; ++text) charset_add(set, static_cast<std::uint8_t>(*text));
}

void charset_add(Charset& set, std::uint8_t c)
{
    // Character 65 sets bit 1 of byte 8, since 65 = 8 * 8 + 1. A byte c gives an index of at most
    // 31, so no range check is needed.
    set.bits[c >> 3] = static_cast<std::uint8_t>(set.bits[c >> 3] | (1u << (c & 7)));
}

bool charset_has(const Charset& set, std::uint8_t c) { return (set.bits[c >> 3] >> (c & 7)) & 1u; }

void charset_union(Charset& out, const Charset& a, const Charset& b)
{
    // Each byte is read before it is written, so out may be a or b.
    for (std::size_t i = 0; i < out.bits.size(); ++i)
        out.bits[i] = static_cast<std::uint8_t>(a.bits[i] | b.bits[i]);
}

// ---- Time of day and command line -------------------------------------------------

namespace {

constexpr const char* time_am = " am";
constexpr const char* time_pm = " pm";

char* two_digits(char* at, int value)
{
    // Only the last two decimal digits are written, without a terminator; the returned pointer is
    // where the next pair goes.
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
}

}  // namespace

char* time_digits(char* out)
{
    // The clock is read once, so that the four pairs belong to the same moment. out needs 9 bytes.
    ClockLocal now = clock_local_now();
    char* at = two_digits(out, now.hours);
    at = two_digits(at, now.minutes);
    at = two_digits(at, now.seconds);
    at = two_digits(at, now.hundredths);
    *at = '\0';
    return out;
}

char* time_format(char* out, const char* digits)
{
    // Two digits and a terminator each, which is the most that text_sub writes for a count of 2.
    char hh[3], mm[3], ss[3], cc[3];
    text_sub(hh, digits, 0, 2);
    text_sub(mm, digits, 2, 2);
    text_sub(ss, digits, 4, 2);
    if (text_length(digits) > 6)
        return text_concat(out, hh, time_separator, mm, time_separator, ss, decimal_separator,
                           text_sub(cc, digits, 6, 2), nullptr);
    return text_concat(out, hh, time_separator, mm, time_separator, ss, nullptr);
}

char* time_text(char* out, int form)
{
    char digits[text_buffer_size];
    char t[text_buffer_size];
    char hour[text_buffer_size];
    // time_digits fills digits with eight characters and text_sub cuts them to six in place, so
    // time_format leaves out the hundredths.
    time_format(t, text_sub(digits, time_digits(digits), 0, 6));
    std::int32_t h = text_to_long(text_sub(hour, digits, 0, 2));
    // Writes the hour again with a leading blank for a leading zero, "09" becoming " 9". Exactly
    // two bytes are copied, so that the terminator of hour does not cut t.
    std::memcpy(t, long_to_text(hour, h, 2), 2);
    // Drops the seconds before the suffix is added: "13:05:09" becomes "13:05".
    if (form == 1) t[5] = '\0';
    if (form == 1 || form == 2) {
        if (h < 12) {
            text_concat(t, t, time_am, nullptr);
        } else {
            text_concat(t, t, time_pm, nullptr);
            // Noon stays 12 and is pm; 13 becomes " 1", so form 2 turns 13:05:09 into " 1:05:09
            // pm".
            if (h > 12) std::memcpy(t, long_to_text(hour, h - 12, 2), 2);
        }
    }
    // Forms 0 and 1 are 8 characters long with one-character separators; form 2 is longer because
    // of its suffix and must not be cut here.
    if (form != 2) t[8] = '\0';
    return text_copy(out, t);
}

double time_of_day_seconds()
{
    ClockLocal now = clock_local_now();
    // 13:05:09.50 gives 46800 + 300 + 9 + 0.5 = 47109.5. The count starts again at midnight, so a
    // difference across it comes out negative.
    return now.hours * 3600.0 + now.minutes * 60.0 + now.seconds + now.hundredths / 100.0;
}

int arg_count() { return cmdline_count(); }

const char* arg_value(int i) { return cmdline_word(i); }

void utilities_init()
{
    static bool done = false;
    if (done) return;
    // Set before the call, so a nested or later call returns at once.
    done = true;
    kbd_init();
}

void national_formats_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    // The keyboard is set up here too, so this initialiser does not depend on utilities_init
    // having run.
    kbd_init();
    CountryInfo country = dos_country_info();
    decimal_separator[0] = country.decimal_separator;
    decimal_separator[1] = '\0';
    time_separator[0] = country.time_separator;
    time_separator[1] = '\0';
}
