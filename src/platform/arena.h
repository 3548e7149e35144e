// Conventional memory: the 640 KiB below the video segment, handed out in
// paragraph blocks as DOS functions 0x48 and 0x49 do, each block preceded by
// one header paragraph, first fit, so the largest free block and placement at
// the top of memory keep their meaning. Blocks are named by their segment.
//
// Header paragraph of a block (at segment - 1), written byte by byte:
//   OFFSET  SIZE  DESCRIPTION
//   0       1     'M' for a block with another after it, 'Z' for the last
//   1       2     owner: 0 = free, otherwise in use
//   3       2     size of the block in paragraphs, the header not counted
//   5       11    unused, 0
#pragma once

#include <cstdint>

inline constexpr std::uint32_t arena_paragraph = 16;
inline constexpr std::uint32_t arena_paragraphs = 0xA000;   // 640 KiB

// DOS error codes of the memory functions.
inline constexpr std::uint16_t arena_error_none = 0;
inline constexpr std::uint16_t arena_error_chain_damaged = 7;
inline constexpr std::uint16_t arena_error_no_memory = 8;
inline constexpr std::uint16_t arena_error_bad_block = 9;

struct ArenaResult {
    std::uint16_t error;       // arena_error_*
    std::uint16_t segment;     // of the new block, when error is none
    std::uint16_t largest;     // with error no_memory: the largest free block, paragraphs
};

ArenaResult arena_alloc(std::uint16_t paragraphs);       // function 0x48
std::uint16_t arena_free(std::uint16_t segment);          // function 0x49; the error code

// The address of segment:0, nullptr outside the arena; and back again, 0 for
// an address that is not the start of a paragraph inside the arena.
void* arena_address_of(std::uint16_t segment);
std::uint16_t arena_segment_of(const void* address);

// Test seam: every block freed, one free block spanning the arena.
void arena_reset();
