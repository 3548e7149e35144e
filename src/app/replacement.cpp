#include "app/replacement.h"

#include <algorithm>

#include "app/catalogue.h"
#include "app/file_work.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "input/services.h"
#include "platform/dos_file.h"
#include "ui/message_box.h"

namespace {

// The journal of a data file is named from the temporary name template with
// this letter in place of the key letter: TVFIX.A-J for file 1.
constexpr char journal_letter = 'J';
static_assert(64 + catalogue_key_max < journal_letter, "the journal's letter is no key letter");
constexpr const char* rolled_forward_text = "Completed an interrupted replacement of ";
constexpr const char* roll_failed_text = "Cannot complete an interrupted replacement of ";
constexpr const char* journal_damaged_text = " is damaged - the files are left as they are";
constexpr const char* journal_text = "Journal ";
constexpr const char* left_as_they_are_text = " left as they are - run the recovery again";

bool dir_commit() { return dos_dir_commit(file_work_directory().c_str()); }

void journal_remove(const std::string& journal) {
    dos_file_delete(journal.c_str());
    dir_commit();
}

// Each rename replaces the old file in one step, so a name is never missing;
// the directory is committed after the last. False at the first that fails.
bool renames_make(const JournalEntries& renames) {
    for (const JournalEntry& e : renames)
        if (!dos_file_replace(file_work_path(e.temp).c_str(), file_work_path(e.target).c_str())) return false;
    return dir_commit();
}

// A name that a rename can replace: a file that opens, or no file at all.
// Anything else (a directory above all) would stop the renames halfway.
bool target_replaceable(const std::string& target) {
    const std::int16_t handle = dos_file_open(target.c_str(), dos_open_read);
    if (handle < 0) return dos_error == dos_file_not_found;
    dos_file_close(handle);
    return true;
}

void temps_delete(const JournalEntries& set) {
    for (const JournalEntry& e : set) dos_file_delete(file_work_path(e.temp).c_str());
}

// Writes the journal and commits the directory with it. A failure is a
// write error of the run like any other (a full disk above all): it gets the
// engine's report and fatal stop, before anything is renamed.
void journal_commit(const std::string& journal, const JournalEntries& set) {
    engine_error = journal_write(journal.c_str(), set);
    if (engine_error == 0 && !dir_commit()) {
        engine_error = dos_error;
        dos_file_delete(journal.c_str());
    }
    check_io(journal.c_str(), 0);
    handle_fatal();
}

// Every entry is one of the renames of the file's set, none twice: a journal
// names nothing else for this program to rename.
bool set_known(int file, const JournalEntries& entries) {
    JournalEntries known = replacement_set(file, true);
    for (const JournalEntry& e : entries) {
        auto same = [&](const JournalEntry& k) { return k.temp == e.temp && k.target == e.target; };
        const auto at = std::find_if(known.begin(), known.end(), same);
        if (at == known.end()) return false;
        known.erase(at);
    }
    return true;
}

// A start-up notice, closed by a key of its own, so that the recovery screen
// after it starts afresh and asks its questions whatever key closed it.
void notice(const char* title, const std::string& text) {
    if (title[0] != '\0') beep(1);
    message_box_key(title, text.c_str());
}

// The names a journal's renames were to replace: "ADDRES1.DAT, ADDRES1.K1".
std::string targets_text(const JournalEntries& entries) {
    std::string text;
    for (const JournalEntry& e : entries) text += (text.empty() ? "" : ", ") + e.target;
    return text;
}

}  // namespace

std::string replacement_journal_path(int file) { return file_work_path(file_temp_name(file, journal_letter)); }

JournalEntries replacement_set(int file, bool with_data) {
    JournalEntries set;
    for (const int key : file_new_keys(file, with_data))
        set.push_back(JournalEntry{file_temp_name(file, file_temp_letter(key)), file_names[file][key], {}});
    return set;
}

Placed replacement_place(const FileWork& work, JournalEntries& set, const std::vector<FileMark>& marks,
                         const std::vector<bool>& taken, std::string& changed) {
    const int file = work.file;
    if (set.empty()) {
        engine_commits_wait();
        return Placed::all;
    }
    const std::string journal = replacement_journal_path(file);
    changed = file_work_changed(work);
    if (!changed.empty()) {
        engine_commits_drop();
        temps_delete(set);
        return Placed::changed;
    }
    bool ready = true;
    for (std::size_t i = 0; i < set.size(); ++i) {
        set[i].mark = marks[i];
        set[i].replaced = journal_target_mark(file_identity(file_work_path(set[i].target)));
        ready = ready && taken[i] && target_replaceable(file_work_path(set[i].target));
    }
    // The new files went to the disk while they were hashed; the journal may
    // name them only once they are there.
    engine_commits_wait();
    if (!ready) {
        temps_delete(set);
        return Placed::none;
    }
    journal_commit(journal, set);
    if (!renames_make(set)) return Placed::part;
    journal_remove(journal);
    return Placed::all;
}

void replacement_recover(int file) {
    const std::string journal = replacement_journal_path(file);
    const std::string data_name(file_names[file][0]);
    JournalEntries entries;
    const JournalLoad load = journal_load(journal.c_str(), entries);
    if (load == JournalLoad::absent) return;
    if (load == JournalLoad::damaged || !set_known(file, entries)) {
        notice(fix_error_title, journal_text + file_temp_name(file, journal_letter) + journal_damaged_text);
        return;
    }
    JournalEntries pending;
    if (!journal_pending(file_work_directory(), entries, pending)) {
        temps_delete(entries);
        journal_remove(journal);
        notice(fix_error_title, targets_text(entries) + left_as_they_are_text);
        return;
    }
    if (!renames_make(pending)) {
        notice(fix_error_title, roll_failed_text + data_name);
        return;
    }
    journal_remove(journal);
    notice("", rolled_forward_text + data_name);
}

