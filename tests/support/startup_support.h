// Helpers for tests of the process-wide start-up state: the command line as
// the program would get it, block addresses private to the test process, and
// checks inside a child process that report through its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Sets the command line to "addrfix" followed by the arguments.
void test_arguments_set(std::vector<std::string> arguments);

// A block address whose segment is this process's id, so that test runs in
// parallel never meet in shared memory.
std::uint32_t test_block_address(std::uint16_t offset);

// In a child: counts and prints failed checks; exit with child_failures().
void child_check(bool ok, const char* what);
int child_failures();

std::string test_file_read(const std::string& path);
