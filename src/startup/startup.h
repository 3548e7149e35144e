// The fixed start-up list that prepares the process before the fix run, the
// initialisers of the library units that take part only in it, and the memo
// marker with which the fix run tells memo records from live ones.
#pragma once

#include <cstdint>

inline constexpr std::int32_t memo_record_marker = -2;
extern std::int32_t memo_marker;        // memo_record_marker once the menu-editing unit is up

// Every initialiser below does its work once; later calls return at once.
void startup_run();                     // the whole list, in its order
void logon_init();
void menu_definition_init();
void menu_edit_init();

// When set, the modules of this subsystem report their first-time work and
// each exit handler they run by name, in the order it happens; the start-up
// tests record it there.
extern void (*startup_trace)(const char* event);
void startup_note(const char* event);
