#include "startup/attr_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "input/keyboard.h"
#include "input/services.h"
#include "platform/console.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
#include "screen/video.h"
#include "screen/window.h"
#include "startup/data_path.h"
#include "startup/global_block.h"
#include "startup/memory.h"
#include "startup/screen_saver.h"
#include "startup/startup.h"
#include "ui/field.h"
#include "ui/message_box.h"
#include "ui/text.h"

std::uint8_t active_attr = 0x70;
std::uint8_t inactive_attr = 0x07;
std::uint8_t edit_attr = 0x0F;
void (*attr_error_report)(int code) = attr_file_error;

namespace {

constexpr const char* settings_file = "TVATTR.SET";
constexpr int line_limit = 80;              // bytes read at a time, the terminator included
// The writer makes four short lines, and a file edited by hand is not much
// longer. Reading stops after this many bytes, so that a name linked to a
// huge or endless file costs neither time nor memory at start-up, nor a key
// for every bad line of it.
constexpr std::size_t settings_bytes_max = 64 * 1024;
constexpr std::size_t key_width = 5;
constexpr std::size_t value_limit = attr_value_size - 1;
constexpr const char* key_texts[] = {"AV=  ", "IV=  ", "EV=  ", "SNOW="};

constexpr std::uint8_t error_screen_attr = 0x0F;
constexpr int error_screen_rows = 8;
constexpr int screen_columns = 80;
constexpr const char* error_banner_open = "****** ";
constexpr const char* error_banner_title = "ERROR in Parameter Setup File";
constexpr const char* error_banner_close = " ******";
constexpr const char* unknown_command = "Unknown Command In Line";
constexpr const char* invalid_parameter = "Invalid Parameter";
constexpr const char* in_line = "In Line";
constexpr const char* label_separator = " : ";
constexpr const char* cannot_create = "Cannot Create File";
constexpr int cursor_start_row = 10;

bool attr_module_done = false;
std::string file_name;        // as given, for the error screen
std::string current_line;
std::string current_value;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

std::string without_spaces(const char* text) {
    std::string out;
    for (const char* p = text; *p != 0; ++p)
        if (*p != ' ') out += *p;
    return out;
}

// The runtime's text-to-long reading, whose long is 32 bits: optional sign,
// leading digits, the rest ignored, a number too large for it clamped.
std::uint8_t low_byte_of_number(const char* value) {
    const std::int32_t number = text_to_long(value);
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(number) & 0xFFu);
}

void store_attr(std::uint8_t& setting, int error_code) {
    setting = low_byte_of_number(current_value.c_str());
    if (setting == 0) attr_error_report(error_code);
}

void command_apply(int command) {
    switch (command) {
    case attr_command_av: store_attr(active_attr, attr_error_av); break;
    case attr_command_iv: store_attr(inactive_attr, attr_error_iv); break;
    case attr_command_ev: store_attr(edit_attr, attr_error_ev); break;
    case attr_command_snow:
        if (current_value[0] == 'Y') snow_flag = 1;
        else if (current_value[0] == 'N') snow_flag = 0;
        else attr_error_report(attr_error_snow);
        break;
    default: break;   // a line without "=": reported, nothing to set
    }
}

void error_row(int row, const std::string& text) {
    win_write(text.c_str(), error_screen_attr, 1, static_cast<std::uint8_t>(row), nullptr);
}

}  // namespace

void attr_module_init() {
    if (attr_module_done) return;
    attr_module_done = true;
    install_dos_handlers();
    utilities_init();
    global_block_init();
    memory_init();
    cursor_init();
    kbd_init();
    national_formats_init();
    win_init();
    startup_note("attribute file");

    console_clear_screen();
    console_goto(1, cursor_start_row);
    screen_saver_arm();
    attr_file_read(settings_file);
    field_attr = active_attr;
    current_directory(data_directory, 0);
    picture_letters_init();
}

void attr_file_read(const char* name) {
    file_name = name;
    std::string bytes;
    if (!dos_file_read_regular(name, settings_bytes_max, bytes)) return;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A piece as a text-mode line read with a limit: up to and with its
        // line feed, at most line_limit - 1 characters.
        char piece[line_limit];
        std::size_t n = 0;
        while (n < line_limit - 1 && at < bytes.size()) {
            piece[n++] = bytes[at++];
            if (piece[n - 1] == '\n') break;
        }
        piece[n] = '\0';
        std::string line = without_spaces(piece);
        // Text mode: a line ends with LF or CR LF, and neither is part of it.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        for (char& c : line) c = ascii_upper(c);
        current_line = line;
        char value[attr_value_size];
        const int command = attr_line_parse(current_line.c_str(), value);
        current_value = value;
        command_apply(command);
    }
}

int attr_line_parse(const char* line, char* value) {
    current_line = line;
    const char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
        value[0] = 0;
        current_value.clear();
        attr_error_report(attr_error_unknown);
        return 0;
    }
    std::size_t n = std::strlen(equals + 1);
    if (n > value_limit) n = value_limit;
    std::memcpy(value, equals + 1, n);
    value[n] = 0;
    current_value = value;

    std::string key(line, static_cast<std::size_t>(equals - line) + 1);
    key.resize(key_width, ' ');
    for (int command = attr_command_av; command <= attr_command_snow; ++command)
        if (key == key_texts[command - 1]) return command;
    attr_error_report(attr_error_unknown);
    return attr_command_av;
}

void attr_file_error(int code) {
    const std::string blank(screen_columns, ' ');
    for (int row = 1; row <= error_screen_rows; ++row) error_row(row, blank);
    error_row(1, std::string(error_banner_open) + error_banner_title + " " + file_name + error_banner_close);
    if (code == attr_error_unknown)
        error_row(2, std::string(unknown_command) + label_separator);
    else
        error_row(2, std::string(invalid_parameter) + label_separator + current_value + ", " + in_line +
                         label_separator);
    error_row(3, current_line);
    getkey();
}

void attr_file_write(const char* name) {
    std::FILE* file = std::fopen(dos_path_to_host(name).c_str(), "w");
    bool written = false;
    if (file != nullptr) {
        written = std::fprintf(file, "AV=%hu\nIV=%hu\nEV=%hu\nSNOW=%c\n", static_cast<unsigned short>(active_attr),
                               static_cast<unsigned short>(inactive_attr), static_cast<unsigned short>(edit_attr),
                               snow_flag != 0 ? 'Y' : 'N') > 0;
        // A file that could not be written whole is as bad as none: say so.
        written = std::fclose(file) == 0 && written;
    }
    if (written) return;
    beep(1);
    const std::string message = std::string(cannot_create) + " " + without_spaces(name);
    message_box("", message.c_str(), 0);
    getkey();
}

const char* attr_current_line() { return current_line.c_str(); }
const char* attr_current_value() { return current_value.c_str(); }
