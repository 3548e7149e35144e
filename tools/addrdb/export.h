// `addrdb export DIR`: the live records of ADDRES1.DAT as CSV (RFC 4180: CR LF
// line ends, a field quoted when it holds a comma, a double quote, CR or LF,
// quotes doubled), texts converted from code page 437 to UTF-8. One header
// row, then per live record its number, the text fields in catalogue order
// and the memo text of its chain. Read-only, from the raw bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace addrdb {

// A field of a CSV row, quoted as RFC 4180 asks.
std::string csv_field(std::string_view text);

// CP437 bytes up to the first NUL (or the end) as UTF-8. TAB, LF and CR stay
// line controls; every other byte becomes its glyph.
std::string cp437_bytes_to_utf8(std::span<const std::uint8_t> bytes);

// Writes the CSV to `out`. Returns the exit status: 0 done, 2 when the data
// file is missing, unreadable or holds no status record (message in error).
int export_database(const std::string& dir, std::FILE* out, std::string& error);

}  // namespace addrdb
