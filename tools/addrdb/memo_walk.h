// The memo chains of a data file walked as the fix run walks them when it
// copies a record's memo text: from the first memo record, link by link,
// until a link of 0, a link out of the file, a record that is not a memo
// record, or the first record met twice. The walks from every memo record are
// found together in one linear pass, so that a damaged file whose chains
// merge or loop costs no more than a healthy one.
#pragma once

#include <cstdint>
#include <vector>

#include "addrdb/raw_format.h"

namespace addrdb {

// A text by its polynomial hash modulo 2^61 - 1: two texts are taken as
// equal when hash and length agree. Joining two texts joins their hashes.
struct TextHash {
    std::uint64_t hash = 0;
    std::uint64_t power = 1;    // the base raised to the length
    std::uint64_t length = 0;   // bytes

    friend bool operator==(const TextHash& a, const TextHash& b) { return a.hash == b.hash && a.length == b.length; }
};

TextHash text_hash_of(const std::uint8_t* text, std::size_t len);
TextHash text_hash_join(const TextHash& a, const TextHash& b);

// The memo text a memo record carries: bytes 4 .. R-5 up to the first NUL.
TextHash memo_record_text(const RecordFile& rf, std::int64_t n);

struct MemoWalks {
    // By record number: the records of the walk that starts there (0 for a
    // record that is not a memo record) and the memo text they carry, joined.
    std::vector<std::uint32_t> records;
    std::vector<TextHash> text;

    // The walk from a memo field's link; 0 records when the link names no
    // memo record of the file.
    std::uint32_t records_from(std::uint32_t link) const { return link < records.size() ? records[link] : 0; }
    TextHash text_from(std::uint32_t link) const { return records_from(link) != 0 ? text[link] : TextHash{}; }
};

// The link a walk follows from memo record n, or 0 where the walk ends.
std::uint32_t memo_walk_next(const RecordFile& rf, std::int64_t n);

MemoWalks memo_walks_find(const RecordFile& rf);

// Marks in `reached` every memo record on the walk from `link`; records
// already marked end the marking, so marking all walks of a file is linear.
void memo_walk_mark(const RecordFile& rf, std::uint32_t link, std::vector<std::uint8_t>& reached);

}  // namespace addrdb
