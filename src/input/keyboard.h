// Keyboard and mouse input: every part of the system reads keys through the
// two entries keypressed and getkey, which fold extended keys and mouse
// actions into one-byte key codes. keypressed runs the idle hook.
#pragma once

#include <cstdint>

// Key codes. Extended keys are their scan code OR 0x80, with the
// last-key-extended flag set.
inline constexpr std::uint8_t key_enter = 13;
inline constexpr std::uint8_t key_esc = 27;
inline constexpr std::uint8_t key_f1 = 187;
inline constexpr std::uint8_t key_f10 = 196;
inline constexpr std::uint8_t key_home = 199;
inline constexpr std::uint8_t key_up = 200;
inline constexpr std::uint8_t key_pgup = 201;
inline constexpr std::uint8_t key_left = 203;
inline constexpr std::uint8_t key_right = 205;
inline constexpr std::uint8_t key_end = 207;
inline constexpr std::uint8_t key_down = 208;
inline constexpr std::uint8_t key_pgdn = 209;
inline constexpr std::uint8_t key_ins = 210;
inline constexpr std::uint8_t key_del = 211;

struct KeyboardState {
    bool (*keypressed_entry)();       // the routine all callers use to test for input
    std::uint8_t (*getkey_entry)();   // the routine all callers use to read a key
    void (*idle_hook)();              // run by the built-in keypressed; none = nullptr
    std::uint8_t hook_busy;           // 1 while the idle hook runs
    std::uint8_t activity;            // set whenever keypressed reports input
    std::uint8_t mouse_present;
    std::uint8_t enhanced_keyboard;
    std::uint8_t last_key_extended;   // 1 when the last key from getkey was extended
    std::uint8_t last_mouse_key;
    std::uint8_t init_done;
};

extern KeyboardState kbd;

void kbd_init();
bool keypressed();                    // through kbd.keypressed_entry
std::uint8_t getkey();                // through kbd.getkey_entry
std::uint8_t key_upper(std::uint8_t key);
