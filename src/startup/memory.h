// Heap allocation that never fails to its caller (the program stops with a
// boxed message instead), the probe that asks without stopping, the fatal
// stop box, and the enlarged file-handle table.
#pragma once

#include <cstddef>

void memory_init();
void* mem_alloc(std::size_t size);            // never nullptr
void mem_free(void* block);                   // nullptr is a fatal error
std::size_t mem_probe(std::size_t size);      // size when it can be had now, less otherwise
[[noreturn]] void fatal_stop(const char* message);

void handle_table_init();
void handle_table_restore();
