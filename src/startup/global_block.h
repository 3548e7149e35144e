// The global block shared with the menu system: found through the block
// address argument "TVGV" + eight characters on the command line, or made
// here with its defaults when no menu handed one over.
//
// OFFSET  SIZE  DESCRIPTION
//      0     9  block name "TALVORIN", NUL-terminated or length-prefixed (8 + the characters)
//      9     4  size of the whole block, 32-bit little-endian (539 in a block made here)
//     13   526  data area:
//     13     9    operator name, up to 8 characters
//     22     9    system name, up to 8 characters
//     31     1    access level (unsigned byte)
//     32    41    licensee name, up to 40 characters
//     73    80    reserved text, up to 79 characters
//    153   385    the menu system's own; never read or written here
//    538     1    string format: 'C' NUL-terminated texts, 'P' length-prefixed texts
//
// A block address is a real-mode far address: segment in the high 16 bits,
// offset in the low 16 bits. On the command line it is the four bytes offset
// low, offset high, segment low, segment high, each byte as two characters
// '0' + nibble, low nibble first: segment 1234h offset 0010h is TVGV01004321.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t block_name_offset = 0;
inline constexpr std::size_t block_name_size = 9;
inline constexpr std::size_t block_size_offset = 9;
inline constexpr std::size_t block_header_size = 13;   // the data area starts here
inline constexpr std::uint16_t block_data_size = 526;
inline constexpr std::size_t block_total_size = block_header_size + block_data_size;  // 539

// Offsets within the data area.
inline constexpr std::size_t operator_name_offset = 0;
inline constexpr std::size_t operator_name_size = 9;
inline constexpr std::size_t system_name_offset = 9;
inline constexpr std::size_t system_name_size = 9;
inline constexpr std::size_t access_level_offset = 18;
inline constexpr std::size_t licensee_name_offset = 19;
inline constexpr std::size_t licensee_name_size = 41;
inline constexpr std::size_t reserved_text_offset = 60;
inline constexpr std::size_t reserved_text_size = 80;
inline constexpr std::size_t string_format_offset = 525;

inline constexpr char global_block_name[] = "TALVORIN";

// Start-up state of this module.
extern std::uint32_t block_address;           // far address of the block; 0 = none
extern std::uint8_t* global_block;            // this process's view of its 539 bytes
extern std::uint8_t* block_data_area;         // global_block + 13
extern std::uint8_t block_self_allocated;     // 1 when this program made the block
extern std::uint8_t block_found;              // 1 when the block came from the command line
extern char program_name[9];                  // file name of the program, no directory or extension

void global_block_init();                     // once; ends the process when no block can be had
bool global_block_attach(const char* name, std::uint16_t data_size, std::uint32_t& address,
                         std::uint8_t*& block, std::uint8_t& self_allocated);
void global_block_release();                  // exit handler: frees only a block made here

// Decodes the eight characters after "TVGV"; only the low four bits of each
// character count, and characters missing from a short text count as '0'.
std::uint32_t block_address_decode(const char* text);
char* block_address_encode(char* out, std::uint32_t address);   // out: 9 bytes

// Converts one length-prefixed field of `capacity` bytes in place to a
// NUL-terminated text; a length that does not fit empties it.
std::size_t pstring_to_cstring(std::uint8_t* field, std::size_t capacity);

// The file-name part of a program path without directory and extension, cut
// to 8 characters.
char* program_name_from_path(char* out, const char* path);   // out: 9 bytes
