// Putting a data file's set of new files in the place of the old ones, all
// at once, through a journal of the renames (app/journal.h), and completing
// at the next start a replacement that a run was cut off in.
//
// A set is every rename that puts a new file of the data file in place: the
// temporary data file (only when purging) to the data file's name, then
// each temporary index to its index file's name.
//
// States of a data file's names, and the call that moves them to each:
//   old        the run has not put anything in place
//   journalled replacement_place: the journal, naming the renames with the
//              marks of the new files and of the files they replace, is
//              committed with the directory
//   part       replacement_place: some renames are made (a crash, or a
//              rename that failed); the journal stays
//   new        replacement_place, or replacement_recover at the next start:
//              every rename is made and the journal removed
//   mixed      replacement_recover: a journal whose set can no longer be
//              completed (a file gone or changed since) is removed with the
//              temporary files it names; the names keep what they hold
//
// Invariants:
//   1. A name never goes missing: each rename replaces its old file in one
//      step.
//   2. No rename is made before the journal naming it is on the disk, and
//      the journal is removed only after the last rename, so a run cut off
//      between them leaves a journal that replacement_recover completes.
//   3. The journal is written only once every new file is on the disk (its
//      commit waited for), every file of the work is still what the run saw
//      or made (file_work_changed), and every target can be replaced.
//   4. A journal is followed only when it names nothing but the renames of
//      its data file's set, none twice, and only over files that are still
//      what it marked.
#pragma once

#include <string>
#include <vector>

#include "app/journal.h"

struct FileWork;

// The journal's whole path for data file `file`: TVFIX.A-J for file 1.
std::string replacement_journal_path(int file);

// Every rename that can put new files of `file` in place, in the order they
// are made: the data file first (only when it is rebuilt), then the index
// files. The marks are filled in when the files are finished.
JournalEntries replacement_set(int file, bool with_data);

enum class Placed {
    all,       // every new file has its name
    none,      // none could be put in place: the old files stay, the new ones are deleted
    changed,   // another program changed a file of the set: the same
    part,      // a rename failed after others were made: the journal stays for the next start
};

// Puts a finished set of temporary files (each committed to the disk, or
// being committed) in place. The marks are those of the set's temporary
// files, in its order. When a file of the set was changed by another
// program meanwhile, `changed` names it.
Placed replacement_place(const FileWork& work, JournalEntries& set, const std::vector<FileMark>& marks,
                         const std::vector<bool>& taken, std::string& changed);

// The journal of `file`, left by a run cut off while it put the new files in
// place: when each rename is still to be made or made, the rest are made;
// when the set can no longer be completed (a temporary file gone or changed,
// a target changed by another program since, or a target that is not its
// new file), the journal and the temporary files left go, the files under
// the names stay as they are (old and new ones side by side, maybe), and the
// user is told to run the recovery again; a damaged journal is reported and
// left alone. Each outcome but the journal's absence is told in a notice
// closed by a key of its own.
void replacement_recover(int file);
