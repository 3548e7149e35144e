#include "input/services.h"

#include <array>
#include <cstdint>

#include "input/keyboard.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/dos_system.h"
#include "platform/terminal.h"
#include "platform/tty_input.h"

namespace {

// The timer's input clock: the speaker sounds at this rate divided by the divisor.
constexpr std::uint32_t timer_clock_hz = 1193180;
constexpr double polls_per_second = 10;
constexpr std::uint16_t poll_ms = 100;
constexpr std::uint16_t largest_request = 0xFFFF;

struct Beep {
    std::uint16_t frequency;
    double seconds;
};

constexpr std::array<Beep, 5> beeps = {{
    {897, 0.5},
    {897, 0.5},
    {200, 0.05},
    {3500, 0.025},
    {30, 0.025},
}};

bool handlers_done = false;

// Paragraphs for a size in bytes, or more than a request can name.
std::uint32_t paragraphs_for(std::uint32_t size) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(size) + 15) / 16);
}

}  // namespace

void delay_ms(std::uint16_t ms) {
    // The monotonic clock needs no calibration, so a delay of 0 has nothing to do.
    if (ms == 0) return;
    terminal_present(PresentWhen::delay);
    clock_sleep_ms(ms);
}

void sound_on(std::uint16_t frequency) {
    // Below 19 Hz the divisor would not fit in 16 bits; the timer reads 0 as 65536.
    const std::uint16_t divisor =
        frequency <= 18 ? 0 : static_cast<std::uint16_t>(timer_clock_hz / frequency);
    speaker_on(divisor);
}

void sound_off() { speaker_off(); }

void tone(std::uint16_t frequency, double seconds) {
    delay_ms(0);
    sound_on(frequency);
    double ms = seconds * 1000.0;
    if (!(ms > 0)) ms = 0;
    if (ms > 65535) ms = 65535;
    delay_ms(static_cast<std::uint16_t>(ms));
    sound_off();
}

void beep(int kind) {
    if (kind < 0 || kind >= static_cast<int>(beeps.size())) return;
    const Beep& b = beeps[static_cast<std::size_t>(kind)];
    tone(b.frequency, b.seconds);
}

std::uint8_t wait_key(double seconds) {
    terminal_present(PresentWhen::wait_key);
    double wanted = seconds * polls_per_second;
    if (!(wanted > 0)) wanted = 0;
    if (wanted > 1e9) wanted = 1e9;
    const long passes = static_cast<long>(wanted);
    long made = 0;
    while (true) {
        delay_ms(poll_ms);
        if (keypressed()) break;
        ++made;
        if (made >= passes) break;
    }
    return keypressed() ? getkey() : 0;
}

std::uint32_t dos_largest_block() {
    const ArenaResult r = arena_alloc(largest_request);
    if (r.error == arena_error_none) {
        // The arena can never hold that many paragraphs; should it, the block
        // goes back and the answer is the same as for any other surprise.
        arena_free(r.segment);
        return 0;
    }
    if (r.error != arena_error_no_memory) return 0;
    return static_cast<std::uint32_t>(r.largest) * arena_paragraph;
}

void* dos_alloc(std::uint32_t size) {
    const std::uint32_t paragraphs = paragraphs_for(size);
    // A request DOS cannot even name is refused, never cut to 16 bits.
    if (paragraphs > largest_request) return nullptr;
    const ArenaResult r = arena_alloc(static_cast<std::uint16_t>(paragraphs));
    if (r.error != arena_error_none) return nullptr;
    return arena_address_of(r.segment);
}

void dos_free(void* block) {
    const std::uint16_t segment = arena_segment_of(block);
    if (segment != 0) arena_free(segment);
}

void* dos_alloc_high(std::uint32_t size) {
    const std::uint32_t need = paragraphs_for(size);
    const std::uint32_t free = dos_largest_block() / arena_paragraph;
    if (free < need) return nullptr;
    if (free - need <= 1) return dos_alloc(need * arena_paragraph);
    // The filler takes the low part of the largest free area, less the one
    // paragraph that heads the next block, so the wanted block lands on top.
    void* filler = dos_alloc((free - need - 1) * arena_paragraph);
    if (filler == nullptr) return nullptr;
    void* block = dos_alloc(need * arena_paragraph);
    dos_free(filler);
    return block;
}

void install_dos_handlers() {
    if (handlers_done) return;
    handlers_done = true;
    dos_break_handlers_install();
}
