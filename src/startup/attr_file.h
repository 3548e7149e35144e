// The colour attributes and the snow switch that the menu system and the
// programs it starts share through the text file TVATTR.SET, with the error
// screen for bad lines; its initialiser also arms the screen saver and sets
// the default data directory.
//
// The file: lines of KEY=VALUE, spaces ignored, letters of any case, read in
// pieces of at most 79 characters. AV, IV and EV take a decimal number (low 8
// bits), SNOW takes Y or N; a later line overrides an earlier one.
#pragma once

#include <cstdint>

extern std::uint8_t active_attr;     // AV; field values are shown in it
extern std::uint8_t inactive_attr;   // IV
extern std::uint8_t edit_attr;       // EV

inline constexpr int attr_command_av = 1;
inline constexpr int attr_command_iv = 2;
inline constexpr int attr_command_ev = 3;
inline constexpr int attr_command_snow = 4;
inline constexpr int attr_value_size = 11;      // 10 characters and the NUL

// Error codes: 0 an unknown command, above 0 an invalid value.
inline constexpr int attr_error_unknown = 0;
inline constexpr int attr_error_iv = 2;
inline constexpr int attr_error_av = 3;
inline constexpr int attr_error_ev = 4;
inline constexpr int attr_error_snow = 6;

void attr_module_init();
// Reads the settings; a file that cannot be opened changes nothing.
void attr_file_read(const char* name);
// line: upper case, no blanks. Writes the value (up to 10 characters) and
// returns the command 1..4; 0 for a line without "=". An unknown key is
// reported and then counts as AV.
int attr_line_parse(const char* line, char* value);
// Shows the error screen for the line being read, waits for a key, returns.
void attr_file_error(int code);
// Writes the four lines; reports "Cannot Create File" when it cannot.
void attr_file_write(const char* name);

// Where bad lines are reported; attr_file_error unless a test records them.
extern void (*attr_error_report)(int code);
// The line and value being read, as the error screen shows them.
const char* attr_current_line();
const char* attr_current_value();
