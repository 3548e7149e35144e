// The work of a run on one data file: the data file as the run opened it, the
// new files made to take its name and its indexes' names (the temporary
// indexes, made when the run opens the data file, and when purging the
// temporary data file, made when the file's turn comes), and what stood
// under those names when the run began with them. One close ends the work,
// keeping the new files for their renames or deleting them.
//
// States, and the call that moves a work to each:
//   opened     file_work_open: the data file is open, the temporary indexes
//              are made
//   begun      file_work_begin: the file's turn; the temporary data file is
//              made (purging), the files under the names are seen
//   finished   file_work_finish: the new files' pages and status records are
//              written and their commits begun (engine_commits_wait waits)
//   closed     file_work_close: every file of the work is closed; kept, the
//              new files stay for their renames (finished first when they
//              were not); discarded, they are deleted
// A work closed before it was begun (the run stopped before its turn) only
// loses its temporary indexes; its data file stays open until the program
// ends, as the run found it.
//
// Invariants:
//   1. Nothing writes a finished work's new files: its close only closes
//      them, so the marks taken of them while the run goes on are the marks
//      of the files put in place.
//   2. The data file's status record is written at the close only when the
//      file is still as the run saw it: written over another program's
//      changes it would undo some (a record it added or freed would go from
//      the file's count or chain).
//   3. A closed work holds no engine block: its temporary indexes' blocks
//      are freed and their places in fix_state emptied, which the memory
//      stop's cleanup reads; the temporary data file's block is the run's
//      and serves the next work.
#pragma once

#include <string>
#include <vector>

#include "app/catalogue.h"
#include "platform/dos_file.h"

struct DataFile;

struct FileWork {
    int file = 0;
    DataFile* data = nullptr;   // the data file as the run opened it; nullptr once closed
    bool begun = false;
    bool finished = false;
    // By key (0 the data file): what the names the new files take held when
    // the work began (the data file as the work's own close left it), and
    // the temporary files the work made.
    DosFileIdentity seen[catalogue_key_max + 1] = {};
    DosFileIdentity made[catalogue_key_max + 1] = {};
    // Another program changed the data file before the work closed it.
    bool data_changed = false;
};

// The run's data path (a DOS path ending with a backslash) and a file in it.
void file_work_directory_set(const std::string& data_path);
const std::string& file_work_directory();
std::string file_work_path(const std::string& name);

// Sets the temporary name in place: the file letter and '_' (key 0) or the
// key letter.
void fix_temp_name_set(int file, int key);
// A name of data file `file` made from the temporary name template, with
// `last` in place of the key letter.
std::string file_temp_name(int file, char last);
// The last letter of the temporary name: '_' for the data file (key 0), else
// the key's letter.
char file_temp_letter(int key);

// The keys of the new files of data file `file`, in the order of their
// renames: 0, the data file, first when `with_data`, then each key the file
// has.
std::vector<int> file_new_keys(int file, bool with_data);

// The identity of what stands under a name now (nothing: not present).
DosFileIdentity file_identity(const std::string& name);

enum class WorkOpen {
    no_data,      // the data file does not open: the file is left out of the run
    opened,
    index_failed, // a temporary index could not be made
};
// Opens data file `file` and makes its temporary indexes.
WorkOpen file_work_open(FileWork& work, int file);

// The block of the temporary data files, one for the run: made once the
// data files are open, reused by each work.
void file_work_temp_data_new();

// The file's turn. False when the temporary data file cannot be made
// (temp_name names it): the work stays opened.
bool file_work_begin(FileWork& work);

// Writes the new files' changed pages and final status records and begins
// their commits; nothing writes them after this. Nothing for a finished work.
void file_work_finish(FileWork& work);

// Kept, the new files are finished (unless they are) and closed without a
// write, as the flush left them; discarded, they are closed and deleted.
// The data file is closed either way once the work has begun.
enum class WorkClose { keep, discard };
void file_work_close(FileWork& work, WorkClose how);

// The whole paths of the work's new files in the order of their renames:
// the temporary data file first (purging), then the temporary indexes.
std::vector<std::string> file_work_new_paths(const FileWork& work);

// The name of the first file of the work that is no longer what the run saw
// (the data file the keys were read from, the files to be replaced) or made
// (the temporary files), or "" when each still is.
std::string file_work_changed(const FileWork& work);
