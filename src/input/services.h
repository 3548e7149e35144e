// BIOS and DOS service stand-ins: millisecond delays, the speaker, a bounded
// wait for a key, DOS memory blocks over the conventional-memory arena, and
// the critical-error and Ctrl-Break handlers.
#pragma once

#include <cstdint>

void delay_ms(std::uint16_t ms);
void sound_on(std::uint16_t frequency);
void sound_off();
void tone(std::uint16_t frequency, double seconds);
void beep(int kind);                          // kinds 0 to 4; others do nothing
std::uint8_t wait_key(double seconds);        // the key, or 0 when none came

std::uint32_t dos_largest_block();            // bytes
void* dos_alloc(std::uint32_t size);          // nullptr when DOS cannot supply it
void dos_free(void* block);
void* dos_alloc_high(std::uint32_t size);     // placed at the top of the largest free area

void install_dos_handlers();
