#include "input/keyboard.h"

namespace {

// First cut: no input source yet, so the program behaves as at the end of
// its input: nothing is ever waiting and every read answers Esc.
bool builtin_keypressed() { return false; }

std::uint8_t builtin_getkey() {
    kbd.last_key_extended = 0;
    return key_esc;
}

}  // namespace

KeyboardState kbd = {};

void kbd_init() {
    if (kbd.init_done) return;
    kbd.init_done = 1;
    kbd.keypressed_entry = builtin_keypressed;
    kbd.getkey_entry = builtin_getkey;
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
    if (key >= 'a' && key <= 'z') return static_cast<std::uint8_t>(key - 0x20);
    return key;
}
