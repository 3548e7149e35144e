// `addrdb export DIR [--format csv|jsonl|sqlite] [--output FILE] [--force]`:
// the live records of ADDRES1.DAT for other tools, read-only from the raw
// bytes, texts converted from code page 437 to UTF-8. Every format carries
// the same rows: per live record, in record order, its number (RECORD), the
// text fields in catalogue order and the memo text of its chain, under the
// catalogue's field names.
//
//   csv     RFC 4180: CR LF line ends, a header row, a field quoted when it
//           holds a comma, a double quote, CR or LF, quotes doubled
//   jsonl   one JSON object per record and line (LF), the columns as members
//           in order, RECORD a number, every other value a string
//   sqlite  an SQLite database: one table named after the data file, RECORD
//           its INTEGER PRIMARY KEY, the other columns TEXT, an index per
//           index file on its key's field, all made in one transaction
//
// A file output is made through an OutputFile (addrdb/output_file.h), so it
// takes its name only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace addrdb {

enum class ExportFormat { csv, jsonl, sqlite };

struct ExportOptions {
    ExportFormat format = ExportFormat::csv;
    std::string output;   // the output file; "" for the stream (csv and jsonl only)
    bool force = false;   // an existing output file may be replaced
};

// Exit statuses of the export.
inline constexpr int export_done = 0;
inline constexpr int export_not_written = 1;   // the output was refused or could not be written
inline constexpr int export_unreadable = 2;    // the data file is missing, unreadable or too short

// A field of a CSV row, quoted as RFC 4180 asks.
std::string csv_field(std::string_view text);

// A JSON string of UTF-8 text: quote and backslash escaped, every control
// character below 0x20 as \u00XX.
std::string json_string(std::string_view text);

// CP437 bytes up to the first NUL (or the end) as UTF-8. TAB, LF and CR stay
// line controls; every other byte becomes its glyph.
std::string cp437_bytes_to_utf8(std::span<const std::uint8_t> bytes);

// Writes the CSV to `out`; the exit status, with a message in error.
int export_database(const std::string& dir, std::FILE* out, std::string& error);

// Runs an export as asked: to options.output when given, else to `out`.
// Returns the exit status, with a message in error.
int export_run(const std::string& dir, const ExportOptions& options, std::FILE* out, std::string& error);

}  // namespace addrdb
