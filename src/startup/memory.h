// Heap allocation that never fails to its caller (the program stops with a
// boxed message instead), the probe that asks without stopping, the fatal
// stop box, and the enlarged file-handle table.
#pragma once

#include <cstddef>
#include <string>

void memory_init();
void* mem_alloc(std::size_t size);            // never nullptr
void mem_free(void* block);                   // nullptr is a fatal error
std::size_t mem_probe(std::size_t size);      // size when it can be had now, less otherwise
[[noreturn]] void fatal_stop(const char* message);

// Bytes the heap may hand out at once; unlimited unless set. The heap's
// limit stands in for the end of conventional memory, so that exhaustion can
// be brought about on purpose.
void memory_limit_set(std::size_t bytes);
std::size_t memory_in_use();

// The stop box: three rows from column `left` of rows 10 to 12. A text of
// more than 75 characters would run past column 80, so it is cut there.
inline constexpr int fatal_box_top_row = 10;
struct FatalBox {
    std::size_t text_length;      // s: message, a space, "Press Any Key to Continue"
    int left;                     // (80 - s) div 2
    std::string rows[3];          // top rule, text row, bottom rule (without CR LF)
};
FatalBox fatal_stop_box(const char* message);

inline constexpr unsigned extended_handle_count = 255;
void handle_table_init();
void handle_table_restore();
bool handle_table_in_use();                   // true from init to restore, unless on DOS 2
