#include "platform/tty_input.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/key_decoder.h"

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;

// Esc alone is told from the start of a sequence by the silence after it.
constexpr std::int64_t escape_wait_ms = 50;
// How often the raw mode is checked while waiting: the screen library sets
// terminal modes of its own when it starts (it turns signals back on).
constexpr std::int64_t mode_check_ms = 250;
constexpr int read_slice_ms = 50;

// Button presses and releases, every motion, in the SGR form where the
// terminal has it (classic reports otherwise).
constexpr char mouse_on_sequence[] = "\x1b[?1000h\x1b[?1003h\x1b[?1006h";
constexpr char mouse_off_sequence[] = "\x1b[?1006l\x1b[?1003l\x1b[?1000l";
constexpr char bell[] = "\a";
constexpr const char* null_device = "/dev/null";

constexpr int cell_pixels = 8;
constexpr int pointer_max_x = 80 * cell_pixels - 1;
constexpr int pointer_max_y = 50 * cell_pixels - 1;
constexpr std::uint16_t driver_centre_x = 320;
constexpr std::uint16_t driver_centre_y = 100;

constexpr BiosKey esc_key = {0x1B, 0x01};

enum class Source : std::uint8_t { none, terminal, stream, script };

Source source = Source::none;
KeyEncoding encoding = KeyEncoding::utf8;

struct termios saved_modes;
volatile std::sig_atomic_t raw_active = 0;
volatile std::sig_atomic_t mouse_reporting = 0;
bool restore_registered = false;
std::int64_t last_mode_check = 0;

std::array<std::uint8_t, 256> pending;
std::size_t pending_length = 0;
std::int64_t pending_since = -1;   // when the bytes waiting began to wait, -1 for none
bool input_ended = false;
std::int64_t last_pump = -1;

std::array<BiosKey, 16> key_buffer;
std::size_t key_head = 0;
std::size_t key_count = 0;

bool mouse_there = false;
std::uint16_t mouse_buttons = 0;
int pointer_x = driver_centre_x;
int pointer_y = driver_centre_y;
int last_column = 0;   // where the terminal last reported the pointer; 0 before that
int last_row = 0;

std::vector<TtyChunk> script;
std::size_t script_next = 0;
std::size_t script_offset = 0;
std::int64_t script_start = 0;

SpeakerState speaker = {false, 0, 0};
int bell_fd = -2;   // -2 before the first bell: not yet asked whether stdout is a terminal

void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void modes_make_raw(struct termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

// Puts the raw input modes back on top of whatever output modes are set now.
void modes_reassert() {
    if (raw_active == 0) return;
    struct termios now;
    if (tcgetattr(input_fd, &now) != 0) return;
    struct termios wanted = now;
    modes_make_raw(wanted);
    if (std::memcmp(&wanted, &now, sizeof now) != 0) tcsetattr(input_fd, TCSANOW, &wanted);
}

KeyEncoding encoding_of_locale() {
    locale_t asked = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (asked == static_cast<locale_t>(0)) return KeyEncoding::utf8;
    const char* codeset = nl_langinfo_l(CODESET, asked);
    const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    freelocale(asked);
    return utf8 ? KeyEncoding::utf8 : KeyEncoding::eight_bit;
}

void state_reset() {
    pending_length = 0;
    pending_since = -1;
    input_ended = false;
    last_pump = -1;
    key_head = 0;
    key_count = 0;
    mouse_there = false;
    mouse_buttons = 0;
    pointer_x = driver_centre_x;
    pointer_y = driver_centre_y;
    last_column = 0;
    last_row = 0;
}

void key_push(BiosKey key) {
    key_buffer[(key_head + key_count) % key_buffer.size()] = key;
    ++key_count;
}

BiosKey key_pop() {
    const BiosKey key = key_buffer[key_head];
    key_head = (key_head + 1) % key_buffer.size();
    --key_count;
    return key;
}

std::uint16_t button_bit(std::uint8_t button) {
    switch (button) {
        case mouse_button_left: return mouse_driver_left;
        case mouse_button_right: return mouse_driver_right;
        case mouse_button_middle: return mouse_driver_middle;
        default: return 0;
    }
}

void mouse_apply(const MouseReport& report) {
    if (!mouse_there) return;
    // The driver's pointer follows the terminal pointer's movement, not its
    // place, so that it can be put back to the centre after every mouse key.
    if (last_column > 0) {
        pointer_x = std::clamp(pointer_x + (report.column - last_column) * cell_pixels, 0, pointer_max_x);
        pointer_y = std::clamp(pointer_y + (report.row - last_row) * cell_pixels, 0, pointer_max_y);
    }
    last_column = report.column;
    last_row = report.row;
    const std::uint16_t bit = button_bit(report.button);
    switch (report.action) {
        case MouseAction::press: mouse_buttons |= bit; break;
        case MouseAction::release:
            mouse_buttons = bit == 0 ? 0 : static_cast<std::uint16_t>(mouse_buttons & ~bit);
            break;
        case MouseAction::motion:
            // A motion report tells which button is down; none means none is.
            mouse_buttons = bit == 0 ? 0 : static_cast<std::uint16_t>(mouse_buttons | bit);
            break;
        case MouseAction::wheel: break;
    }
}

// Moves whatever has arrived into the pending bytes, as far as they have room.
void input_collect(std::int64_t now) {
    if (input_ended || pending_length == pending.size()) return;
    if (source == Source::script) {
        while (script_next < script.size() && script[script_next].at_ms <= now - script_start &&
               pending_length < pending.size()) {
            const std::string& bytes = script[script_next].bytes;
            const std::size_t n = std::min(bytes.size() - script_offset, pending.size() - pending_length);
            std::memcpy(pending.data() + pending_length, bytes.data() + script_offset, n);
            pending_length += n;
            script_offset += n;
            if (script_offset == bytes.size()) {
                ++script_next;
                script_offset = 0;
            }
        }
        if (script_next == script.size()) input_ended = true;
        return;
    }
    struct pollfd p = {input_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return;
    const ssize_t n = read(input_fd, pending.data() + pending_length, pending.size() - pending_length);
    if (n > 0) {
        pending_length += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        input_ended = true;
    }
}

void pending_decode(std::int64_t now) {
    while (pending_length > 0 && key_count < key_buffer.size()) {
        const bool complete = input_ended || (pending_since >= 0 && now - pending_since >= escape_wait_ms);
        const Decoded d = key_decode(std::span<const std::uint8_t>(pending.data(), pending_length), encoding, complete);
        if (d.kind == DecodedKind::incomplete) {
            if (pending_since < 0) pending_since = now;
            return;
        }
        std::memmove(pending.data(), pending.data() + d.length, pending_length - d.length);
        pending_length -= d.length;
        pending_since = -1;
        if (d.kind == DecodedKind::key) key_push(d.key);
        if (d.kind == DecodedKind::mouse) mouse_apply(d.mouse);
    }
}

// Reads and decodes new input; without force at most once a tick of the
// coarse clock, so that polling for keys in a busy loop costs neither a
// system call nor a precise clock reading most of the time.
void input_pump(bool force) {
    tty_input_init();
    const std::int64_t tick = clock_coarse_ms();
    if (!force && tick == last_pump) return;
    last_pump = tick;
    const std::int64_t now = clock_ms();
    if (source == Source::terminal && now - last_mode_check >= mode_check_ms) {
        last_mode_check = now;
        modes_reassert();
    }
    if (key_count < key_buffer.size()) input_collect(now);
    pending_decode(now);
}

// Keys the standard BIOS functions pass over: the enhanced keyboard's own.
bool enhanced_only(BiosKey key) {
    if (key.character != 0 && key.character != bios_grey_key) return false;
    if (key.scan > 0x84) return true;   // F11, F12, Ctrl and Alt with the cursor block ...
    if (key.character != 0) return false;
    switch (key.scan) {   // Alt with Esc, Backspace, Enter and the punctuation keys
        case 0x01: case 0x0E: case 0x1A: case 0x1B: case 0x1C: case 0x27:
        case 0x28: case 0x29: case 0x2B: case 0x33: case 0x34: case 0x35: return true;
        default: return false;
    }
}

}  // namespace

void tty_input_init() {
    if (source != Source::none) return;
    // With standard input closed, the next file the program opens would
    // become handle 0 and be read as keys: the handle is kept taken instead.
    if (fcntl(input_fd, F_GETFD) == -1 && errno == EBADF) {
        const int null_fd = open(null_device, O_RDONLY);
        if (null_fd > input_fd) {
            dup2(null_fd, input_fd);
            close(null_fd);
        }
    }
    if (isatty(input_fd) == 0) {
        source = Source::stream;
        encoding = KeyEncoding::utf8;
        return;
    }
    source = Source::terminal;
    encoding = encoding_of_locale();
    if (tcgetattr(input_fd, &saved_modes) != 0) return;
    struct termios raw = saved_modes;
    modes_make_raw(raw);
    if (tcsetattr(input_fd, TCSANOW, &raw) != 0) return;
    raw_active = 1;
    last_mode_check = clock_ms();
    if (!restore_registered) {
        restore_registered = true;
        std::atexit(tty_input_restore);
    }
}

void tty_input_restore() {
    if (mouse_reporting != 0) {
        mouse_reporting = 0;
        write_all(output_fd, mouse_off_sequence, sizeof mouse_off_sequence - 1);
    }
    if (raw_active != 0) {
        raw_active = 0;
        tcsetattr(input_fd, TCSANOW, &saved_modes);
    }
}

bool tty_input_ended() {
    input_pump(false);
    return input_ended && pending_length == 0 && key_count == 0;
}

void tty_input_wait(int ms) {
    input_pump(true);
    if (key_count > 0 || ms <= 0) return;
    if (input_ended && pending_length == 0) return;
    const std::int64_t now = clock_ms();
    std::int64_t wait = ms;
    // Bytes that wait for the rest of a sequence are decided when their time is up.
    if (pending_since >= 0) wait = std::max<std::int64_t>(1, std::min(wait, pending_since + escape_wait_ms - now));
    if (source == Source::script) {
        if (script_next < script.size())
            wait = std::max<std::int64_t>(0, std::min(wait, script[script_next].at_ms - (now - script_start)));
        clock_sleep_ms(wait);
    } else if (key_count < key_buffer.size()) {
        modes_reassert();
        struct pollfd p = {input_fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(wait));
    } else {
        clock_sleep_ms(wait);
    }
    input_pump(true);
}

bool bios_keyboard_enhanced() { return true; }

bool bios_key_waiting(bool enhanced) {
    for (int pass = 0; pass < 2; ++pass) {
        if (!enhanced)
            while (key_count > 0 && enhanced_only(key_buffer[key_head])) key_pop();
        if (key_count > 0) return true;
        if (pass == 0) input_pump(false);
    }
    return false;
}

std::uint16_t bios_key_read(bool enhanced) {
    while (!bios_key_waiting(enhanced)) {
        if (tty_input_ended()) return static_cast<std::uint16_t>(esc_key.scan << 8 | esc_key.character);
        tty_input_wait(read_slice_ms);
    }
    BiosKey key = key_pop();
    if (!enhanced && key.character == bios_grey_key && key.scan != 0) key.character = 0;
    return static_cast<std::uint16_t>(key.scan << 8 | key.character);
}

bool mouse_driver_reset() {
    tty_input_init();
    if (source == Source::terminal && isatty(output_fd) != 0) {
        mouse_there = true;
        if (mouse_reporting == 0) {
            write_all(output_fd, mouse_on_sequence, sizeof mouse_on_sequence - 1);
            mouse_reporting = 1;
            if (!restore_registered) {
                restore_registered = true;
                std::atexit(tty_input_restore);
            }
        }
    }
    if (!mouse_there) return false;
    mouse_buttons = 0;
    pointer_x = driver_centre_x;
    pointer_y = driver_centre_y;
    return true;
}

void mouse_position_set(std::uint16_t x, std::uint16_t y) {
    pointer_x = std::min<int>(x, pointer_max_x);
    pointer_y = std::min<int>(y, pointer_max_y);
}

void mouse_state(std::uint16_t& buttons, std::uint16_t& x, std::uint16_t& y) {
    input_pump(false);
    buttons = mouse_there ? mouse_buttons : 0;
    x = static_cast<std::uint16_t>(pointer_x);
    y = static_cast<std::uint16_t>(pointer_y);
}

void speaker_on(std::uint16_t divisor) {
    speaker.on = true;
    speaker.divisor = divisor;
    ++speaker.bells;
    if (bell_fd == -2) bell_fd = isatty(output_fd) != 0 ? output_fd : -1;
    if (bell_fd >= 0) write_all(bell_fd, bell, sizeof bell - 1);
}

void speaker_off() { speaker.on = false; }

SpeakerState speaker_state() { return speaker; }

void tty_input_use_script(std::span<const TtyChunk> chunks, bool mouse) {
    tty_input_restore();
    source = Source::script;
    encoding = KeyEncoding::utf8;
    state_reset();
    script.assign(chunks.begin(), chunks.end());
    script_next = 0;
    script_offset = 0;
    script_start = clock_ms();
    mouse_there = mouse;
}
