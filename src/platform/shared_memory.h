// Conventional memory shared between processes: the global block that the
// menu system hands over by its real-mode address. On this platform the
// address names a POSIX shared-memory object, "/TVGV-SSSS-OOOO" with the
// segment and the offset as four upper-case hexadecimal digits each
// (segment 1234h offset 0010h: "/TVGV-1234-0010"); the object's bytes are the
// bytes at that address.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t shared_block_name_size = 16;   // with the NUL

// The object name for a far address (segment high 16 bits, offset low 16 bits).
char* shared_block_name(char* out, std::uint32_t address);

// Maps `size` bytes at the address for reading and writing; nullptr when
// nothing is there: no such object, or one smaller than `size`.
std::uint8_t* shared_block_map(std::uint32_t address, std::size_t size);
void shared_block_unmap(std::uint8_t* block, std::size_t size);

// Used by the stand-in for the menu system: makes the object (replacing one
// of the same name), `size` zero bytes, and maps it; nullptr on failure.
std::uint8_t* shared_block_create(std::uint32_t address, std::size_t size);
bool shared_block_remove(std::uint32_t address);
