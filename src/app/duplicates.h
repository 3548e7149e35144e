// Duplicate key resolution: when a unique index refuses a key during a purge,
// the user sees the record indexed under it beside the new one and keeps one,
// both or neither; a record not kept goes with its memo chains and keys.
#pragma once

#include <string>

// The last line of the duplicate notices.
inline constexpr const char* duplicate_continue_text = "Press Any Key to Continue";

// Shows the two records of the temporary data file that share key `key` of
// temporary index `key_number` of data file `file` (the new one is
// fix_state.new_record) and carries out the user's choice.
void duplicate_resolve(int file, int key_number, const char* key);

// Opens the red duplicate notice at the given screen row, 47 wide and 3 high,
// with "Duplicate key found for index number -" and the key number on its row
// 1 and "Key Value -" with the first 35 characters of the key on `key_row`.
// The window is shown and becomes the top window; false when it cannot be made.
bool duplicate_notice_open(int row, int key_row, int key_number, const char* key);

// The field line of the record in record_buffer: from field `pan` on, each
// field that is not a memo field as " | value", cut and padded to 75.
std::string duplicate_field_line(int file, int pan);
