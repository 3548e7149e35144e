// The row of a data file on the run screen: the file's name, its record
// counter, its progress bar and, after a purge, the summary line in the
// bar's place. The counter and the bar change record by record, so only the
// cells that change are written.
//
// A file row, by column of the recovery window's interior:
//   COLUMNS   CONTENT
//   1 ..      the data file's name
//   14 .. 19  the record counter, right-aligned; a count of more than six
//             digits grows to the left into the blanks after the name (one
//             blank kept), then to the right up to column 22
//   24 .. 78  the progress bar, 55 cells of '░' filled with '█' as a pass
//             goes on; after a purge, the summary line
// File rows follow the heading on row 1, one row a file in the order treated.
//
// States, and the call that moves the row to each:
//   fresh      file_row_start: the run window is cleared; no counter cell
//              written is known to be on the screen
//   named      file_row_file: the next row holds the file's name
//   in a pass  file_row_pass: the bar's background is drawn; the counter and
//              the bar follow the records (file_row_counter, file_row_bar)
//   summed     file_row_summary: the summary line covers the bar
//
// Invariants:
//   1. The counter's cells last written are known for one row and one pass:
//      each pass writes its first count whole.
//   2. Within a pass the bar's cells never go down as the record goes up,
//      so it is written again only at the record where its next cell comes.
#pragma once

#include <cstdint>

struct Window;

// Counters of the file being treated, reset when a file starts.
struct RunCounters {
    std::int32_t total;        // records of the data file, record 0 not counted
    std::int32_t memo_seen;    // memo records met in the first key pass
    std::int32_t copied;       // live records copied, less those deleted as duplicates
    std::int32_t dup_deleted;  // records deleted while resolving duplicates
};

inline constexpr int progress_bar_width = 55;

// The rows are those of `window`, which the run has cleared.
void file_row_start(Window* window);

// The next row is the file's, named `name`.
void file_row_file(const char* name);

// A pass begins: the bar is empty again.
void file_row_pass();

// The record counter shows `value`.
void file_row_counter(std::int32_t value);

// The bar after record r of a pass of `bound` records.
void file_row_bar(std::int32_t r, std::int32_t bound);

// The summary line of a purged file over the bar.
void file_row_summary(const RunCounters& counters);

// Cells of the progress bar after record r of bound: r / bound * 55 in single
// precision, halves rounded up.
int fix_progress_cells(std::int32_t r, std::int32_t bound);

// The summary line of a purged file, e.g. "Copied 100,    Purged 20,    Deleted 0 duplicates.     ".
char* fix_summary_line(char* out, const RunCounters& counters);
