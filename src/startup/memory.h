// Heap allocation that never fails to its caller (the program stops with a
// boxed message instead), the probe that asks without stopping, the fatal
// stop box, and the enlarged file-handle table.
//
// Once memory_stop_arm has run, every allocation that fails ends in the
// memory stop, whichever thread and whichever call it fails in:
//   - on the main thread (the one that armed it) mem_alloc, and every
//     operator new through the new handler installed here, make the stop at
//     once, from where they fail;
//   - on any other thread the failing operator new throws std::bad_alloc. The
//     helper's entry (platform/helper_thread.h) catches it; the helper neither
//     draws nor exits: it records the failure, takes no more work and ends
//     (or keeps taking and dropping work, so that nobody waiting on it waits
//     for ever), and its owner makes the stop on the main thread at its next
//     wait on or poll of it: the join runs this new handler there
//     (key_builder.h, journal.h, dos_file.h).
// A reserve block taken when it is armed is given back as the stop begins, so
// that the cleanup, the box, the key read and the exit handlers find memory.
// A failure during the stop itself ends the process at once with exit code 0.
#pragma once

#include <cstddef>
#include <string>

void memory_init();
void* mem_alloc(std::size_t size);            // never nullptr
void mem_free(void* block);                   // nullptr is a fatal error
std::size_t mem_probe(std::size_t size);      // size when it can be had now, less otherwise
[[noreturn]] void fatal_stop(const char* message);

// Takes the reserve and installs the new handler (above). Once.
void memory_stop_arm();
// The memory stop: fatal_stop("NOT ENOUGH MEMORY"), on the main thread.
[[noreturn]] void memory_stop();
// Run by fatal_stop once, before the box is drawn: the application removes
// what its stopped work would leave behind (temporary files). The cleanup
// runs on the main thread with the reserve given back; nullptr for none.
void fatal_stop_cleanup_set(void (*cleanup)());
// Whether the calling thread is the one that armed the memory stop.
bool memory_on_main_thread();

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
