// What DOS tells about itself: its version (function 0x30) and the country
// information (function 0x38) with its case-map routine for characters 128
// to 255, served from the host's locale and the code page 437 case pairs.
#pragma once

#include <cstdint>

struct DosVersion {
    std::uint8_t major;
    std::uint8_t minor;
};

DosVersion dos_version();          // 5.0 unless a test made it otherwise
int dos_version_major();

// Test seam: the version DOS reports from now on; 0.0 gives the real one back.
void dos_version_set_for_test(std::uint8_t major, std::uint8_t minor);

struct CountryInfo {
    char decimal_separator;        // first character of the locale's decimal point
    char time_separator;
};

CountryInfo dos_country_info();    // for the locale the environment names
CountryInfo dos_country_info_for(const char* locale_name);   // "" as the environment

// Code page 437 characters above 127 with a capital in the country case map.
// Accented small letters without a capital of their own map to the plain
// capital letter.
struct CasePair {
    std::uint8_t small;
    std::uint8_t capital;
};

inline constexpr CasePair cp437_case_pairs[] = {
    {0x81, 0x9A}, {0x82, 0x90}, {0x83, 0x41}, {0x84, 0x8E}, {0x85, 0x41}, {0x86, 0x8F},
    {0x87, 0x80}, {0x88, 0x45}, {0x89, 0x45}, {0x8A, 0x45}, {0x8B, 0x49}, {0x8C, 0x49},
    {0x8D, 0x49}, {0x91, 0x92}, {0x93, 0x4F}, {0x94, 0x99}, {0x95, 0x4F}, {0x96, 0x55},
    {0x97, 0x55}, {0x98, 0x59}, {0xA0, 0x41}, {0xA1, 0x49}, {0xA2, 0x4F}, {0xA3, 0x55},
    {0xA4, 0xA5},
};

// The country case map: the capital of a character 128..255 of code page 437,
// the character itself where it has none (and for every code below 128).
std::uint8_t dos_case_map(std::uint8_t c);

// The critical-error and Ctrl-Break handlers: errors already come back to the
// caller as error codes, and Ctrl-C reaches the program as key 3 while the
// terminal is raw, so the interrupt and quit signals are ignored: they never
// end the program.
void dos_break_handlers_install();
