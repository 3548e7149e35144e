// The keyboard, the mouse and the speaker of the PC, served by the terminal:
// BIOS keyboard functions (interrupt 0x16) over the decoded bytes of standard
// input, a mouse driver (interrupt 0x33) over the terminal's mouse reports,
// and the speaker as the terminal bell. A terminal on standard input is put
// in raw mode (so Ctrl-C is key 3) and given back as it was at exit; other
// standard input is read as a byte stream, after whose end no key waits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Once: raw mode and the exit handler when standard input is a terminal.
// The BIOS and mouse functions below call it themselves when needed.
void tty_input_init();

// Gives the terminal back its modes and ends mouse reporting. Safe to call
// from a signal handler, and more than once.
void tty_input_restore();

// True once the input has ended and every key of it has been read: a byte
// stream at its end, or standard input closed or failing.
bool tty_input_ended();

// Sleeps until input arrives or ms milliseconds pass, whichever comes first.
void tty_input_wait(int ms);

// BIOS keyboard. The standard functions (0x01, 0x00) do not see the keys only
// an enhanced keyboard has (F11, F12, Alt with the cursor block ...) and give
// the cursor block with character 0 in place of 0xE0; the enhanced ones (0x11,
// 0x10) see every key as it is.
bool bios_keyboard_enhanced();                 // functions 0x02 and 0x12 agree
bool bios_key_waiting(bool enhanced);          // 0x11 / 0x01
std::uint16_t bios_key_read(bool enhanced);    // 0x10 / 0x00: scan << 8 | character; waits.
                                               // After the end of input: Esc.

// Mouse driver. Positions are in pixels of an 8 x 8 cell; each cell the
// terminal pointer moves moves the driver's pointer by one cell.
inline constexpr std::uint16_t mouse_driver_left = 1;     // button bits
inline constexpr std::uint16_t mouse_driver_right = 2;
inline constexpr std::uint16_t mouse_driver_middle = 4;

bool mouse_driver_reset();                     // function 0: true when a mouse is there
void mouse_position_set(std::uint16_t x, std::uint16_t y);        // function 4
void mouse_state(std::uint16_t& buttons, std::uint16_t& x, std::uint16_t& y);   // function 3

// Speaker: timer channel 2 with its divisor, and the gate at port 0x61.
void speaker_on(std::uint16_t divisor);
void speaker_off();

struct SpeakerState {
    bool on;
    std::uint16_t divisor;
    unsigned long bells;       // times switched on: each rings the bell on a terminal
};
SpeakerState speaker_state();

// Test seam: the input becomes these chunks of bytes, each arriving at its
// time (milliseconds after this call), then the end; with a mouse when asked.
// Key buffer, decoder and mouse start afresh. Standard input is not touched.
struct TtyChunk {
    std::int64_t at_ms;
    std::string bytes;
};
void tty_input_use_script(std::span<const TtyChunk> chunks, bool mouse);
