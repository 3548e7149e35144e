#include "input/keyboard.h"

#include <array>

#include "input/services.h"
#include "platform/cmdline.h"
#include "platform/dos_system.h"
#include "platform/terminal.h"
#include "platform/tty_input.h"

KeyboardState kbd = {};

namespace {

// Without the enhanced functions the keyboard is read as a standard one.
constexpr const char* standard_keyboard_switch = "K";

constexpr int centre_column = 40;
constexpr int centre_row = 13;
constexpr std::uint16_t chord_ms = 50;
// How long getkey sleeps between looks at the keypressed entry while
// nothing arrives; the idle hook runs at least this often.
constexpr int idle_slice_ms = 50;
constexpr int release_slice_ms = 10;

// Mouse keys: the low byte is the key code, the high byte the value of the
// last-key-extended flag. Entries 0 to 6 are the button combinations 1 to 7
// (bit 0 left, 1 right, 2 middle), then the four directions.
constexpr std::array<std::uint16_t, 11> mouse_keys = {
    0x000D,   // left: Enter
    0x001B,   // right: Esc
    0x01BB,   // left and right: F1
    0x01BB,   // middle
    0x01BB,   // left and middle
    0x01BB,   // right and middle
    0x01BB,   // all three
    0x01C8,   // moved up: Up
    0x01D0,   // moved down: Down
    0x01CB,   // moved left: Left
    0x01CD,   // moved right: Right
};
constexpr std::size_t mouse_up = 7;
constexpr std::size_t mouse_down = 8;
constexpr std::size_t mouse_left = 9;
constexpr std::size_t mouse_right = 10;
constexpr std::size_t mouse_none = mouse_keys.size();
constexpr std::uint16_t mouse_buttons_mask = 7;

constexpr std::array<std::uint8_t, 256> make_upper_table() {
    std::array<std::uint8_t, 256> table = {};
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i);
    for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
    for (const CasePair& p : cp437_case_pairs) table[p.small] = p.capital;
    return table;
}

// Characters 128 to 255 are taken from the country's case map at start-up.
std::array<std::uint8_t, 256> upper_table = make_upper_table();

// Driver pixels of a cell, and back.
std::uint16_t pixel_of(int cell) { return static_cast<std::uint16_t>(cell * 8 - 5); }
int cell_of(std::uint16_t pixel) { return (pixel + 4) / 8 + 1; }

struct MouseReading {
    std::uint16_t buttons;
    int column;
    int row;
};

MouseReading mouse_read() {
    std::uint16_t buttons, x, y;
    mouse_state(buttons, x, y);
    return MouseReading{static_cast<std::uint16_t>(buttons & mouse_buttons_mask), cell_of(x), cell_of(y)};
}

void mouse_centre() { mouse_position_set(pixel_of(centre_column), pixel_of(centre_row)); }

bool letters_equal(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        const auto ux = x >= 'a' && x <= 'z' ? x - 32 : x, uy = y >= 'a' && y <= 'z' ? y - 32 : y;
        if (ux != uy) return false;
    }
    return *a == 0 && *b == 0;
}

bool standard_keyboard_asked() {
    for (int i = 1; i < cmdline_count(); ++i) {
        const char* word = cmdline_word(i);
        if ((word[0] == '-' || word[0] == '/') && letters_equal(word + 1, standard_keyboard_switch))
            return true;
    }
    return false;
}

// The direction the mouse has moved from the centre. After a sideways key
// sideways movement is looked at first, so a slanting movement keeps going
// the way it went.
std::size_t mouse_direction(const MouseReading& m) {
    const std::size_t horizontal = m.column > centre_column ? mouse_right
                                   : m.column < centre_column ? mouse_left
                                                              : mouse_none;
    const std::size_t vertical = m.row > centre_row ? mouse_down : m.row < centre_row ? mouse_up : mouse_none;
    const std::uint8_t last = kbd.last_mouse_key;
    const bool sideways_first =
        last == static_cast<std::uint8_t>(mouse_keys[mouse_left]) || last == static_cast<std::uint8_t>(mouse_keys[mouse_right]);
    if (sideways_first) return horizontal != mouse_none ? horizontal : vertical;
    return vertical != mouse_none ? vertical : horizontal;
}

// The mouse key getkey returns, or mouse_none when the keyboard has a key
// (or the input has ended with neither).
std::size_t mouse_key_wait() {
    while (true) {
        MouseReading m = mouse_read();
        if (m.buttons != 0) {
            // A second button pressed within the chord time makes a chord.
            delay_ms(chord_ms);
            const MouseReading again = mouse_read();
            if (again.buttons != 0) m = again;
            const std::size_t entry = static_cast<std::size_t>(m.buttons) - 1;
            while (mouse_read().buttons != 0 && !tty_input_ended()) tty_input_wait(release_slice_ms);
            return entry;
        }
        const std::size_t direction = mouse_direction(m);
        if (direction != mouse_none) return direction;
        kbd.mouse_present = 0;
        const bool key = kbd.keypressed_entry();
        kbd.mouse_present = 1;
        if (key || tty_input_ended()) return mouse_none;
        tty_input_wait(idle_slice_ms);
    }
}

bool builtin_keypressed() {
    if (kbd.hook_busy == 0 && kbd.idle_hook != nullptr) {
        kbd.hook_busy = 1;
        kbd.idle_hook();
        kbd.hook_busy = 0;
    }
    terminal_present(PresentWhen::busy);
    bool input = false;
    if (kbd.mouse_present != 0) {
        const MouseReading m = mouse_read();
        input = m.buttons != 0 || m.column != centre_column || m.row != centre_row;
    }
    if (!input) input = bios_key_waiting(kbd.enhanced_keyboard != 0);
    if (input) kbd.activity = 1;
    return input;
}

std::uint8_t builtin_getkey() {
    terminal_present(PresentWhen::wait_key);
    while (!kbd.keypressed_entry()) {
        // Nothing more can come: every wait for a key is answered with Esc.
        if (tty_input_ended()) {
            kbd.last_key_extended = 0;
            return key_esc;
        }
        tty_input_wait(idle_slice_ms);
    }
    kbd.last_key_extended = 0;
    if (kbd.mouse_present != 0) {
        const std::size_t entry = mouse_key_wait();
        if (entry != mouse_none) {
            mouse_centre();
            const std::uint16_t value = mouse_keys[entry];
            kbd.last_key_extended = static_cast<std::uint8_t>(value >> 8);
            kbd.last_mouse_key = static_cast<std::uint8_t>(value & 0xFF);
            return kbd.last_mouse_key;
        }
    }
    const std::uint16_t pair = bios_key_read(kbd.enhanced_keyboard != 0);
    const auto character = static_cast<std::uint8_t>(pair & 0xFF);
    const auto scan = static_cast<std::uint8_t>(pair >> 8);
    // 0xE0 with scan code 0 is the character itself, typed on the keypad.
    if (character == 0 || (character == 0xE0 && scan != 0)) {
        kbd.last_key_extended = 1;
        return static_cast<std::uint8_t>(scan | 0x80);
    }
    return character;
}

}  // namespace

void kbd_init() {
    if (kbd.init_done != 0) return;
    kbd.init_done = 1;
    kbd.getkey_entry = builtin_getkey;
    kbd.keypressed_entry = builtin_keypressed;
    kbd.last_key_extended = 0;
    kbd.hook_busy = 0;
    kbd.idle_hook = nullptr;
    tty_input_init();
    kbd.enhanced_keyboard = bios_keyboard_enhanced() ? 1 : 0;
    if (standard_keyboard_asked()) kbd.enhanced_keyboard = 0;
    kbd.mouse_present = mouse_driver_reset() ? 1 : 0;
    // A terminal reports the pointer in cells, so there is no mickey ratio to set.
    if (kbd.mouse_present != 0) mouse_centre();
    for (std::size_t c = 128; c < upper_table.size(); ++c)
        upper_table[c] = dos_case_map(static_cast<std::uint8_t>(c));
}

bool keypressed() {
    if (kbd.keypressed_entry == nullptr) kbd_init();
    return kbd.keypressed_entry();
}

std::uint8_t getkey() {
    if (kbd.getkey_entry == nullptr) kbd_init();
    return kbd.getkey_entry();
}

std::uint8_t key_upper(std::uint8_t key) {
    if (kbd.last_key_extended != 0) return key;
    return upper_table[key];
}
