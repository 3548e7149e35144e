// Terminal input bytes as the PC keyboard would have given them: each key a
// BIOS pair (character code, scan code), decoded from the escape sequences of
// xterm and of the Linux console, from UTF-8 (back to code page 437) and from
// the ESC prefix or meta bit that Alt sends; and the terminal's mouse reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A key as BIOS keyboard function 0x10 returns it. Character 0 marks a
// function or Alt key, 0xE0 a key of the separate cursor block.
struct BiosKey {
    std::uint8_t character;
    std::uint8_t scan;
};

inline constexpr std::uint8_t bios_grey_key = 0xE0;

enum class MouseAction : std::uint8_t { press, release, motion, wheel };

inline constexpr std::uint8_t mouse_button_left = 0;
inline constexpr std::uint8_t mouse_button_middle = 1;
inline constexpr std::uint8_t mouse_button_right = 2;
inline constexpr std::uint8_t mouse_button_none = 3;   // motion, or a release that names no button

struct MouseReport {
    MouseAction action;
    std::uint8_t button;     // mouse_button_*
    int column;              // 1-based terminal cell
    int row;
};

enum class DecodedKind : std::uint8_t {
    incomplete,   // the bytes begin a sequence that needs more of them
    key,
    mouse,
    ignored,      // a sequence or character with no key of its own
};

struct Decoded {
    DecodedKind kind;
    std::size_t length;      // bytes used; 0 when incomplete
    BiosKey key;
    MouseReport mouse;
};

// What bytes 0x80-0xFF mean: UTF-8 (a byte that cannot be UTF-8 is taken as
// the meta bit), or the meta bit alone, for terminals that send 8-bit Alt.
enum class KeyEncoding : std::uint8_t { utf8, eight_bit };

// Decodes the first key or mouse report from bytes (not empty). complete says
// that no more bytes are coming soon (the ~50 ms have passed, or the input has
// ended): an unfinished sequence is then resolved instead of waited for; a
// lone ESC is the Esc key.
Decoded key_decode(std::span<const std::uint8_t> bytes, KeyEncoding encoding, bool complete);
