// The memo chain copy of a purge: the memo records a live record's memo
// fields lead to are copied, chain by chain, into the temporary data file
// before the record itself, with their links renumbered.
//
// A memo chain in a data file:
//   the owner's memo field (4 bytes, a record number, 0 for none) names the
//   first memo record; each memo record (header -2) ends with the 4-byte
//   number of the next one, 0 at the last.
// In the temporary data file a chain's records are numbered in chain order
// from the first record free at the copy, so memo records come before their
// owner.
//
// States of one chain's copy (each record of it in turn):
//   met        the link names a memo record of the old file not met before
//              in this chain: a number is reserved for it in the new file
//              (a placeholder record added)
//   written    its image, with the next record's new number as its link, is
//              written over the placeholder
//   cut        the chain ends: a link of 0, or one that names no record of
//              the old file, a record that is not a memo record, or a record
//              already met (a loop)
//
// Invariants:
//   1. Every record added to the new file is written whole before the copy
//      returns: no placeholder stays one.
//   2. A chain is copied at most once around: the records met are kept for
//      the chain being copied and forgotten after it, so what the copy keeps
//      grows with the longest chain, never with the file.
//   3. The owner's image in record_buffer is as it came, but for its memo
//      fields, which name the new first memo records (0 for an empty chain).
#pragma once

#include <cstdint>

#include "app/catalogue.h"

struct DataFile;

// Copies the memo chains of the record in record_buffer from the old data
// file into the temporary data file, renumbering their links; the record's
// memo fields then point at the new chains. A chain is cut at a link that
// names no record of the old file, a record that is not a memo record, or a
// record already met in the chain, so a damaged chain can neither loop nor
// bring foreign records along.
void fix_memo_copy(DataFile* old_data, DataFile* temp_data, const FileDescriptor& file,
                   std::int32_t old_total);
