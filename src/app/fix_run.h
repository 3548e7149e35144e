// The fix run, the program's main operation: brings the system up, lets the
// user choose files on the recovery screen, then rebuilds each selected data
// file and its indexes through temporary files that replace the old ones, all
// of a file's set at once through a journal of the renames (app/journal.h).
// Its pieces have modules of their own: the files of each data file's work
// (file_work.h), the key passes (key_passes.h), the memo chain copy
// (memo_copy.h), the file row of the run screen (file_row.h) and putting the
// new files in place (replacement.h).
#pragma once

#include <cstdint>
#include <string>

#include "app/catalogue.h"
#include "app/file_row.h"
#include "app/file_work.h"
#include "app/memo_copy.h"

struct DataFile;
struct IndexFile;

// What the run shares with the duplicate resolution while a file is treated.
struct FixRunState {
    RunCounters counters;
    std::int32_t old_record;   // record being read from the old data file
    std::int32_t new_record;   // its number in the temporary data file (or the pass counter)
    bool purge;                // the purge answer was Y
    bool has_memo;             // the file has a memo field: chains are copied and deleted
    DataFile* temp_data;       // the temporary data file, reused for every file
    // Temporary index files by file and key number (1-based).
    IndexFile* temp_index[catalogue_file_count + 1][catalogue_key_max + 1];
};

extern FixRunState fix_state;

// The title of the run's error boxes.
inline constexpr const char* fix_error_title = "ERROR";

// Test seam: the fewest records of a data file whose indexes are built on
// helper threads during the first key pass (default 20000).
inline constexpr const char* fix_seam_helper_from = "ADDRFIX_KEY_HELPER_FROM";

// Runs the whole program after the command line is stored; the result is the
// exit status: 0 every selected file completed, 1 nothing treated, 2 stopped
// by the user during the run.
int fix_run();

// The run's data path made from the data directory: the directory as it is,
// blanks included (names here may contain them), ending with a backslash.
std::string fix_data_path(const std::string& directory);
