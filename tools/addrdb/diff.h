// `addrdb diff OLD NEW`: whether the database in NEW still holds every live
// record of the one in OLD, as a purge must leave it. Records are compared by
// content (the text fields and the memo text behind each memo field, memo
// chains followed as the fix run follows them), never by number, since a
// purge renumbers records and memo chains alike.
//
// Matching, in OLD record order: a live record of OLD takes an unmatched live
// record of NEW of the same content (so equal records count as a multiset).
// Of the OLD records left over, one whose LAST and FIRST texts equal those of
// a NEW record still unmatched is "changed" (paired in record order, the
// differing fields named); the others are "missing". NEW records left over
// are counted as more in NEW, which is no failure. Matching hashes each
// record and sorts, so a million records take seconds, not hours.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace addrdb {

enum class DiffResult {
    same = 0,         // exit status 0: NEW holds every live record of OLD
    differs = 1,      // exit status 1: records missing or changed
    unreadable = 2,   // exit status 2: a data file is missing or cannot be read
};

struct DiffReport {
    std::vector<std::string> lines;   // one per missing or changed record, or per unreadable file
    DiffResult result = DiffResult::same;
    std::int64_t old_live = 0;
    std::int64_t missing = 0;
    std::int64_t changed = 0;
    std::int64_t more_in_new = 0;     // live records of NEW that match none of OLD
    std::string summary;
};

DiffReport diff_databases(const std::string& old_dir, const std::string& new_dir);

// Prints the lines and the summary to `out`; returns the exit status.
int diff_command(const std::string& old_dir, const std::string& new_dir, std::FILE* out);

}  // namespace addrdb
