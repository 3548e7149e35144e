// The file catalogue of the application "ADDRESS": its data files and their
// record layout, the index files of each data file, how each key is made from
// a record and whether it allows duplicates. Nothing about the database's
// structure is read from disk; everything the run knows comes from here.
//
// Record layout of ADDRES1.DAT (160 bytes, little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  record header: 0 live, -2 memo record, else a free chain link
//        4    33  ADD1     'C' "32X"
//       37    33  ADD      'C' "32X"
//       70     4  COMMENTS 'M' "40*4"  first memo record of the chain, 0 = none
//       74    21  FIRST    'C' "20X"
//       95    13  HPHONE   'C' "12X"
//      108    21  LAST     'C' "20X"
//      129     3  MIDDLE   'C' "2X"
//      132     3  STATE    'C' "2X"
//      135    13  WPHONE   'C' "12X"
//      148    12  ZIP      'C' "11X"
//
// A memo record is a record of the same file whose header is -2; its last four
// bytes (offset 156) hold the next memo record of the chain, 0 in the last one,
// and the bytes from 4 to 155 carry the memo text.
//
// All tables are 1-based: slot 0 of every file-, key- and field-indexed array
// is unused. The key and flag tables are plain globals initialised from the
// generated values, so a caller (a test) may change them; catalogue_reset puts
// the generated values back.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr const char* catalogue_app_name = "ADDRESS";

inline constexpr int catalogue_file_count = 1;   // data files
inline constexpr int catalogue_key_max = 2;      // keys per data file
inline constexpr int catalogue_field_max = 10;   // fields per data file

// ---- Record layout of ADDRES1.DAT -------------------------------------------

inline constexpr std::uint16_t address_record_size = 160;
inline constexpr std::uint16_t address_field_count = 10;

inline constexpr int address_header_offset = 0;
inline constexpr int address_header_size = 4;
inline constexpr int address_add1_offset = 4;
inline constexpr int address_add1_size = 33;
inline constexpr int address_add_offset = 37;
inline constexpr int address_add_size = 33;
inline constexpr int address_comments_offset = 70;
inline constexpr int address_comments_size = 4;
inline constexpr int address_first_offset = 74;
inline constexpr int address_first_size = 21;
inline constexpr int address_hphone_offset = 95;
inline constexpr int address_hphone_size = 13;
inline constexpr int address_last_offset = 108;
inline constexpr int address_last_size = 21;
inline constexpr int address_middle_offset = 129;
inline constexpr int address_middle_size = 3;
inline constexpr int address_state_offset = 132;
inline constexpr int address_state_size = 3;
inline constexpr int address_wphone_offset = 135;
inline constexpr int address_wphone_size = 13;
inline constexpr int address_zip_offset = 148;
inline constexpr int address_zip_size = 12;
inline constexpr int address_memo_link_offset = 156;   // in a memo record

// Field numbers (1-based, catalogue order).
inline constexpr int address_field_add1 = 1;
inline constexpr int address_field_add = 2;
inline constexpr int address_field_comments = 3;
inline constexpr int address_field_first = 4;
inline constexpr int address_field_hphone = 5;
inline constexpr int address_field_last = 6;
inline constexpr int address_field_middle = 7;
inline constexpr int address_field_state = 8;
inline constexpr int address_field_wphone = 9;
inline constexpr int address_field_zip = 10;

// Record headers.
inline constexpr std::int32_t record_header_live = 0;
inline constexpr std::int32_t record_header_memo = -2;   // the memo marker

// The generated description of one field, the source the loader builds from.
struct FieldLayout {
    char type;                 // 'C' text with terminating zero, 'M' memo link
    const char* picture;
    std::uint16_t offset;      // byte offset inside the record
    std::uint16_t size;        // bytes the field occupies
    const char* name;
};

inline constexpr std::array<FieldLayout, address_field_count> address_layout{{
    {'C', "32X", address_add1_offset, address_add1_size, "ADD1"},
    {'C', "32X", address_add_offset, address_add_size, "ADD"},
    {'M', "40*4", address_comments_offset, address_comments_size, "COMMENTS"},
    {'C', "20X", address_first_offset, address_first_size, "FIRST"},
    {'C', "12X", address_hphone_offset, address_hphone_size, "HPHONE"},
    {'C', "20X", address_last_offset, address_last_size, "LAST"},
    {'C', "2X", address_middle_offset, address_middle_size, "MIDDLE"},
    {'C', "2X", address_state_offset, address_state_size, "STATE"},
    {'C', "12X", address_wphone_offset, address_wphone_size, "WPHONE"},
    {'C', "11X", address_zip_offset, address_zip_size, "ZIP"},
}};

// ---- Data file table ----------------------------------------------------------

// file_names[file][0] is the data file, file_names[file][key] the index file
// of that key.
extern const std::array<std::array<const char*, catalogue_key_max + 1>, catalogue_file_count + 1>
    file_names;

// ---- Key table and per-file flags (mutable, 1-based) -----------------------------

using KeyTable = std::array<std::array<std::uint8_t, catalogue_key_max + 1>, catalogue_file_count + 1>;
using FileFlags = std::array<std::uint8_t, catalogue_file_count + 1>;

extern KeyTable key_length;       // 0 = the key does not exist
extern KeyTable key_duplicates;   // 1 = duplicates allowed
inline bool catalogue_key_exists(int file, int key) { return key_length[file][key] != 0; }
extern FileFlags file_listed;     // shown in the recovery screen's grid
extern FileFlags file_selected;   // takes part in the run
extern std::uint8_t menu_start_required;

// The temporary name, changed in place by the run: index 6 takes the file
// letter, index 8 '_' (data file) or the key letter (index file).
inline constexpr const char* temp_name_template = "TVFIX._-_";
inline constexpr int temp_name_length = 9;
extern char temp_name[temp_name_length + 1];

// Puts the generated key table, flags, setting and temporary name back.
void catalogue_reset();

// ---- File descriptors, built by the loader -------------------------------------

struct FieldDescriptor {
    char type;                 // 'C' or 'M'
    std::uint8_t reserved;     // 0
    const char* picture;
    std::uint8_t* location;    // the field's bytes inside record_buffer
    std::uint16_t offset;      // the same place as an offset inside a record
    std::uint16_t size;
    const char* name;
};

struct FileDescriptor {
    std::uint16_t record_size;
    std::uint16_t field_count;
    std::array<FieldDescriptor, catalogue_field_max + 1> fields;   // 1-based
};

// The run's record buffer: every record read or written by the run lands here,
// and the key builder and memo access work on it.
inline constexpr std::size_t record_buffer_size = address_record_size;
extern std::array<std::uint8_t, record_buffer_size> record_buffer;

extern std::array<FileDescriptor, catalogue_file_count + 1> file_descriptors;
extern std::array<std::uint16_t, catalogue_file_count + 1> record_sizes;

// Builds every file descriptor and the record-size table; running it again
// rebuilds the same values.
void catalogue_load();

// ---- Operations on records --------------------------------------------------------

// Key `key` of file `file` made from the record in record_buffer, copied as
// stored (no case change, trimming or padding): key 1 is LAST, key 2 FIRST,
// anything else the empty text. out_key must hold 256 bytes; cutting to the
// key length is left to the index.
void catalogue_key_build(char* out_key, int file, int key);

// The same for a record held elsewhere (of the file's record size).
void catalogue_key_build_from(char* out_key, int file, int key, std::span<const std::uint8_t> record);

// True when one of the file's fields is a memo field.
bool catalogue_has_memo(const FileDescriptor& file);

// The first memo record of a memo field of the record in record_buffer, and
// its update (unsigned 32-bit record numbers; 0 = no memo text).
std::uint32_t catalogue_memo_first(const FieldDescriptor& field);
void catalogue_memo_first_set(const FieldDescriptor& field, std::uint32_t first);

// The next-link of a memo record (its last four bytes) in a record image.
std::uint32_t catalogue_memo_next(std::span<const std::uint8_t> record);
void catalogue_memo_next_set(std::span<std::uint8_t> record, std::uint32_t next);

// The record header (bytes 0-3) of a record image.
std::int32_t catalogue_header(std::span<const std::uint8_t> record);
void catalogue_header_set(std::span<std::uint8_t> record, std::int32_t header);
