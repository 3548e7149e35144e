// The file-handle table that DOS keeps in the Program Segment Prefix. Here
// the handle count is the process's limit on open file numbers: raising it
// lets that many files be open at once, and every file already open keeps
// its number whatever the count becomes.
#pragma once

#include <cstdint>

std::uint32_t psp_handle_count();
// false when the host refuses the count; the old count then stands.
bool psp_handle_count_set(std::uint32_t count);
