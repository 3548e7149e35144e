#include "platform/key_decoder.h"

#include <array>

#include "platform/cp437.h"

namespace {

constexpr std::uint8_t esc = 0x1B;
constexpr std::uint8_t del = 0x7F;

constexpr std::uint8_t scan_esc = 0x01;
constexpr std::uint8_t scan_ctrl_2 = 0x03;
constexpr std::uint8_t scan_backspace = 0x0E;
constexpr std::uint8_t scan_tab = 0x0F;
constexpr std::uint8_t scan_enter = 0x1C;
constexpr std::uint8_t scan_space = 0x39;
constexpr std::uint8_t scan_alt_tab = 0xA5;
// Alt with a key of the digit row gives 0x78 (Alt-1) onwards, not the key's scan.
constexpr std::uint8_t alt_digit_row_offset = 0x76;
constexpr std::uint8_t scan_digit_row_first = 0x02;
constexpr std::uint8_t scan_digit_row_last = 0x0D;

// A sequence is given up once it runs this long without its final byte.
constexpr std::size_t sequence_limit = 32;

// The main block of a US keyboard, row by row: what each key types without
// and with Shift, and the scan code of the row's first key.
struct KeyRow {
    const char* plain;
    const char* shifted;
    std::uint8_t first_scan;
};

constexpr std::array<KeyRow, 4> key_rows = {{
    {"1234567890-=", "!@#$%^&*()_+", 0x02},
    {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
    {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2B},
}};

constexpr std::array<std::uint8_t, 128> make_printable_scans() {
    std::array<std::uint8_t, 128> scans = {};
    for (const KeyRow& row : key_rows) {
        for (int i = 0; row.plain[i] != 0; ++i) {
            const auto scan = static_cast<std::uint8_t>(row.first_scan + i);
            scans[static_cast<std::uint8_t>(row.plain[i])] = scan;
            scans[static_cast<std::uint8_t>(row.shifted[i])] = scan;
        }
    }
    scans[' '] = scan_space;
    return scans;
}

// The scan code of the key that types each printable ASCII character.
constexpr std::array<std::uint8_t, 128> printable_scans = make_printable_scans();

BiosKey ascii_key(std::uint8_t b) {
    switch (b) {
        case 0x00: return {0, scan_ctrl_2};
        case 0x08:
        case del: return {0x08, scan_backspace};
        case 0x09: return {0x09, scan_tab};
        // A terminal sends CR for Enter; a script's lines end in LF.
        case 0x0A:
        case 0x0D: return {0x0D, scan_enter};
        case esc: return {esc, scan_esc};
        case 0x1C: return {0x1C, 0x2B};
        case 0x1D: return {0x1D, 0x1B};
        case 0x1E: return {0x1E, 0x07};
        case 0x1F: return {0x1F, 0x0C};
        default: break;
    }
    if (b < 0x20) return {b, printable_scans['a' + b - 1]};   // Ctrl and a letter
    return {b, printable_scans[b]};
}

// The BIOS pair of Alt held with the key that sends b; false for a byte no
// key gives with Alt.
bool alt_key(std::uint8_t b, BiosKey& out) {
    switch (b) {
        case 0x08:
        case del: out = {0, scan_backspace}; return true;
        case 0x09: out = {0, scan_alt_tab}; return true;
        case 0x0A:
        case 0x0D: out = {0, scan_enter}; return true;
        case ' ': out = {' ', scan_space}; return true;
        default: break;
    }
    if (b <= 0x20 || b >= del) return false;
    const std::uint8_t scan = printable_scans[b];
    if (scan >= scan_digit_row_first && scan <= scan_digit_row_last)
        out = {0, static_cast<std::uint8_t>(scan + alt_digit_row_offset)};
    else
        out = {0, scan};
    return true;
}

// Keys that terminals send as escape sequences, with their BIOS pairs alone
// and with Shift, Ctrl and Alt.
enum class Named : std::uint8_t {
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    home, up, pgup, left, right, end, down, pgdn, ins, del,
};

struct NamedCodes {
    BiosKey plain;
    BiosKey shift;
    BiosKey ctrl;
    BiosKey alt;
};

constexpr NamedCodes function_key(std::uint8_t i) {
    return {{0, static_cast<std::uint8_t>(0x3B + i)}, {0, static_cast<std::uint8_t>(0x54 + i)},
            {0, static_cast<std::uint8_t>(0x5E + i)}, {0, static_cast<std::uint8_t>(0x68 + i)}};
}

constexpr NamedCodes cursor_key(std::uint8_t scan, std::uint8_t ctrl, std::uint8_t alt) {
    return {{bios_grey_key, scan}, {bios_grey_key, scan}, {bios_grey_key, ctrl}, {0, alt}};
}

constexpr std::array<NamedCodes, 22> named_codes = {{
    function_key(0), function_key(1), function_key(2), function_key(3), function_key(4),
    function_key(5), function_key(6), function_key(7), function_key(8), function_key(9),
    {{0, 0x85}, {0, 0x87}, {0, 0x89}, {0, 0x8B}},
    {{0, 0x86}, {0, 0x88}, {0, 0x8A}, {0, 0x8C}},
    cursor_key(0x47, 0x77, 0x97),   // Home
    cursor_key(0x48, 0x8D, 0x98),   // Up
    cursor_key(0x49, 0x84, 0x99),   // PgUp
    cursor_key(0x4B, 0x73, 0x9B),   // Left
    cursor_key(0x4D, 0x74, 0x9D),   // Right
    cursor_key(0x4F, 0x75, 0x9F),   // End
    cursor_key(0x50, 0x91, 0xA0),   // Down
    cursor_key(0x51, 0x76, 0xA1),   // PgDn
    cursor_key(0x52, 0x92, 0xA2),   // Ins
    cursor_key(0x53, 0x93, 0xA3),   // Del
}};

// xterm's modifier parameter is 1 plus a bit set: 1 Shift, 2 Alt, 4 Ctrl
// (8 Meta, taken as Alt). The BIOS knows one shift state per key and lets Alt
// win over Ctrl and Ctrl over Shift.
BiosKey named_key(Named key, int modifier) {
    const NamedCodes& codes = named_codes[static_cast<std::size_t>(key)];
    const int bits = modifier > 1 ? modifier - 1 : 0;
    if ((bits & (2 | 8)) != 0) return codes.alt;
    if ((bits & 4) != 0) return codes.ctrl;
    if ((bits & 1) != 0) return codes.shift;
    return codes.plain;
}

// The number of CSI n ~ (xterm, VT220 and the Linux console); the Linux
// console sends F13 onwards (25 ~ to 34 ~) for Shift with F3 to F10.
struct TildeKey {
    int number;
    Named key;
    bool shifted;
};

constexpr std::array<TildeKey, 28> tilde_keys = {{
    {1, Named::home, false},  {2, Named::ins, false},   {3, Named::del, false},
    {4, Named::end, false},   {5, Named::pgup, false},  {6, Named::pgdn, false},
    {7, Named::home, false},  {8, Named::end, false},   {11, Named::f1, false},
    {12, Named::f2, false},   {13, Named::f3, false},   {14, Named::f4, false},
    {15, Named::f5, false},   {17, Named::f6, false},   {18, Named::f7, false},
    {19, Named::f8, false},   {20, Named::f9, false},   {21, Named::f10, false},
    {23, Named::f11, false},  {24, Named::f12, false},  {25, Named::f3, true},
    {26, Named::f4, true},    {28, Named::f5, true},    {29, Named::f6, true},
    {31, Named::f7, true},    {32, Named::f8, true},    {33, Named::f9, true},
    {34, Named::f10, true},
}};

// Final letters of CSI and SS3 sequences that name a key.
bool letter_key(std::uint8_t final, Named& key) {
    switch (final) {
        case 'A': key = Named::up; return true;
        case 'B': key = Named::down; return true;
        case 'C': key = Named::right; return true;
        case 'D': key = Named::left; return true;
        case 'H': key = Named::home; return true;
        case 'F': key = Named::end; return true;
        case 'P': key = Named::f1; return true;
        case 'Q': key = Named::f2; return true;
        case 'R': key = Named::f3; return true;
        case 'S': key = Named::f4; return true;
        default: return false;
    }
}

// The numeric keypad in application mode (SS3 and a letter).
struct KeypadKey {
    std::uint8_t final;
    BiosKey key;
};

constexpr std::array<KeypadKey, 18> keypad_keys = {{
    {'M', {0x0D, scan_enter}}, {'j', {'*', 0x37}}, {'k', {'+', 0x4E}}, {'l', {',', 0x33}},
    {'m', {'-', 0x4A}},        {'n', {'.', 0x53}}, {'o', {'/', 0x35}}, {'p', {'0', 0x52}},
    {'q', {'1', 0x4F}},        {'r', {'2', 0x50}}, {'s', {'3', 0x51}}, {'t', {'4', 0x4B}},
    {'u', {'5', 0x4C}},        {'v', {'6', 0x4D}}, {'w', {'7', 0x47}}, {'x', {'8', 0x48}},
    {'y', {'9', 0x49}},        {'X', {'=', 0x0D}},
}};

Decoded make_key(BiosKey key, std::size_t length) {
    return Decoded{DecodedKind::key, length, key, {}};
}

Decoded make_ignored(std::size_t length) { return Decoded{DecodedKind::ignored, length, {}, {}}; }

constexpr Decoded incomplete = {DecodedKind::incomplete, 0, {}, {}};
// The bytes after ESC do not form a sequence: the ESC stands alone.
constexpr Decoded not_a_sequence = {DecodedKind::ignored, 0, {}, {}};

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

// Up to four numeric parameters separated by ';' from bytes [from, to);
// missing ones are 0. False when other bytes than digits and ';' occur.
struct Params {
    std::array<int, 4> value;
    int count;
};

bool params_read(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, Params& p) {
    p = Params{{0, 0, 0, 0}, from < to ? 1 : 0};
    for (std::size_t i = from; i < to; ++i) {
        const std::uint8_t b = bytes[i];
        if (b == ';') {
            if (p.count == static_cast<int>(p.value.size())) return false;
            ++p.count;
        } else if (is_digit(b)) {
            int& v = p.value[static_cast<std::size_t>(p.count - 1)];
            if (v < 100000) v = v * 10 + (b - '0');
        } else {
            return false;
        }
    }
    return true;
}

MouseReport mouse_report(int code, int column, int row, bool release) {
    const auto button = static_cast<std::uint8_t>(code & 3);
    if ((code & 64) != 0) return {MouseAction::wheel, button, column, row};
    if ((code & 32) != 0) return {MouseAction::motion, button, column, row};
    if (release) return {MouseAction::release, button, column, row};
    // The classic report gives button 3 for a release and does not say which.
    if (button == mouse_button_none) return {MouseAction::release, mouse_button_none, column, row};
    return {MouseAction::press, button, column, row};
}

Decoded make_mouse(const MouseReport& report, std::size_t length) {
    return Decoded{DecodedKind::mouse, length, {}, report};
}

// ESC [ M b x y: three bytes, each the value plus 32.
Decoded decode_x10_mouse(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t length = 6;
    if (bytes.size() < length) return incomplete;
    return make_mouse(mouse_report(bytes[3] - 32, bytes[4] - 32, bytes[5] - 32, false), length);
}

// ESC [ < b ; x ; y M (press, motion) or m (release).
Decoded decode_sgr_mouse(std::span<const std::uint8_t> bytes) {
    std::size_t i = 3;
    while (i < bytes.size() && (is_digit(bytes[i]) || bytes[i] == ';')) {
        if (i >= sequence_limit) return make_ignored(i);
        ++i;
    }
    if (i == bytes.size()) return incomplete;
    const std::uint8_t final = bytes[i];
    Params p;
    if ((final != 'M' && final != 'm') || !params_read(bytes, 3, i, p) || p.count != 3)
        return final >= 0x40 && final <= 0x7E ? make_ignored(i + 1) : not_a_sequence;
    return make_mouse(mouse_report(p.value[0], p.value[1], p.value[2], final == 'm'), i + 1);
}

Decoded decode_csi(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3) return incomplete;
    const std::uint8_t first = bytes[2];
    if (first == '[') {   // Linux console F1 to F5: ESC [ [ A .. E
        if (bytes.size() < 4) return incomplete;
        const std::uint8_t f = bytes[3];
        if (f < 'A' || f > 'E') return not_a_sequence;
        return make_key(named_key(static_cast<Named>(f - 'A'), 1), 4);
    }
    if (first == 'M') return decode_x10_mouse(bytes);
    if (first == '<') return decode_sgr_mouse(bytes);

    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
    const std::size_t params_end = i;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
    if (i == bytes.size()) return i >= sequence_limit ? make_ignored(i) : incomplete;
    const std::uint8_t final = bytes[i];
    if (final < 0x40 || final > 0x7E) return not_a_sequence;
    const std::size_t length = i + 1;
    Params p;
    // Private parameters and intermediates belong to replies and modes, not keys.
    if (params_end != i || !params_read(bytes, 2, params_end, p)) return make_ignored(length);
    const int modifier = p.count >= 2 ? p.value[1] : 1;

    if (final == '~') {
        for (const TildeKey& t : tilde_keys)
            if (t.number == p.value[0])
                return make_key(named_key(t.key, t.shifted ? 2 : modifier), length);
        return make_ignored(length);
    }
    if (final == 'Z') return make_key({0, scan_tab}, length);   // Shift-Tab
    Named key;
    // A letter key has no first parameter or 1 (ESC [ 1 ; 5 A); others, such
    // as a cursor position report ESC [ 12 ; 40 R, are no key.
    if (letter_key(final, key) && p.value[0] <= 1) return make_key(named_key(key, modifier), length);
    return make_ignored(length);
}

// ESC O and a letter, with the modifier as digits between them in old xterms.
Decoded decode_ss3(std::span<const std::uint8_t> bytes) {
    std::size_t i = 2;
    int modifier = 0;
    while (i < bytes.size() && is_digit(bytes[i]) && i < 4) modifier = modifier * 10 + (bytes[i++] - '0');
    if (i == bytes.size()) return incomplete;
    const std::uint8_t final = bytes[i];
    Named key;
    if (letter_key(final, key)) return make_key(named_key(key, modifier), i + 1);
    for (const KeypadKey& k : keypad_keys)
        if (k.final == final) return make_key(k.key, i + 1);
    if (final >= 0x40 && final <= 0x7E) return make_ignored(i + 1);
    return not_a_sequence;
}

// A byte with the meta bit: Alt and the key of its lower seven bits.
Decoded decode_meta(std::uint8_t b) {
    BiosKey key;
    if (alt_key(static_cast<std::uint8_t>(b & 0x7F), key)) return make_key(key, 1);
    return make_ignored(1);
}

Decoded decode_escape(std::span<const std::uint8_t> bytes, bool complete) {
    const Decoded lone_esc = make_key(ascii_key(esc), 1);
    if (bytes.size() == 1) return complete ? lone_esc : incomplete;
    const std::uint8_t second = bytes[1];
    if (second == '[' || second == 'O') {
        const Decoded d = second == '[' ? decode_csi(bytes) : decode_ss3(bytes);
        if (d.kind == DecodedKind::incomplete) {
            if (!complete) return incomplete;
            // Alt-[ or Alt-O typed alone look like the start of a sequence.
            BiosKey key;
            if (bytes.size() == 2 && alt_key(second, key)) return make_key(key, 2);
            return lone_esc;
        }
        if (d.length == 0) return lone_esc;
        return d;
    }
    BiosKey key;
    if (second != esc && alt_key(second, key)) return make_key(key, 2);
    return lone_esc;
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

Decoded decode_utf8(std::span<const std::uint8_t> bytes, bool complete) {
    const std::uint8_t lead = bytes[0];
    std::size_t length;
    char32_t u;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        u = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        u = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        u = lead & 0x07;
    } else {
        return decode_meta(lead);
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i == bytes.size()) return complete ? decode_meta(lead) : incomplete;
        const std::uint8_t b = bytes[i];
        if (!is_continuation(b)) return decode_meta(lead);
        // The second byte rules out overlong forms, surrogates and values past U+10FFFF.
        if (i == 1 && ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b >= 0xA0) ||
                       (lead == 0xF0 && b < 0x90) || (lead == 0xF4 && b >= 0x90)))
            return decode_meta(lead);
        u = (u << 6) | (b & 0x3F);
    }
    const int c = cp437_from_unicode(u);
    if (c <= 0 || c > 0xFF) return make_ignored(length);
    // A character typed this way comes with scan code 0, as from Alt and the keypad.
    return make_key({static_cast<std::uint8_t>(c), 0}, length);
}

}  // namespace

Decoded key_decode(std::span<const std::uint8_t> bytes, KeyEncoding encoding, bool complete) {
    if (bytes.empty()) return incomplete;
    const std::uint8_t b = bytes[0];
    if (b == esc) return decode_escape(bytes, complete);
    if (b < 0x80) return make_key(ascii_key(b), 1);
    if (encoding == KeyEncoding::eight_bit) return decode_meta(b);
    return decode_utf8(bytes, complete);
}
