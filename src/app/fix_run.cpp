#include "app/fix_run.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/duplicates.h"
#include "app/file_work.h"
#include "app/key_passes.h"
#include "app/journal.h"
#include "app/recovery_screen.h"
#include "app/replacement.h"
#include "engine/data_file.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "engine/key_builder.h"
#include "engine/engine_error.h"
#include "input/keyboard.h"
#include "input/services.h"
#include "platform/console.h"
#include "platform/dos_file.h"
#include "platform/terminal.h"
#include "screen/frame.h"
#include "screen/window.h"
#include "startup/data_path.h"
#include "startup/global_block.h"
#include "startup/memory.h"
#include "startup/screen_saver.h"
#include "startup/startup.h"
#include "ui/message_box.h"
#include "ui/text.h"

FixRunState fix_state = {};

namespace {

constexpr double box_seconds = 4;
constexpr const char* menu_refusal_text = "*** You Must enter the system via a menu - Program Aborted ***";
constexpr const char* path_refusal_text = "*** You have supplied an invalid path - Program Aborted ***";
constexpr const char* initializing_text = "*** Initializing, Please Wait ... ***";
constexpr const char* open_error_title = "* ERROR - Cannot Open or Create All Files Needed By The System *";
constexpr const char* open_error_text = "* Check if Any Files Are Missing and That The Disk Is not Full *";
constexpr const char* run_title_prefix = "Fix Module for ";
constexpr const char* run_heading_text =
    "Data File    Processed        Status..........................................";
constexpr const char* abort_hint_text = "Press any key to abort ...";
constexpr const char* temp_error_text = "Cannot Create Temporary File";
constexpr const char* abort_choice_text = "Press F10 to Continue or ESC to Abort";
constexpr const char* abort_warning_text =
    "# WARNING #   Only COMPLETED files have been fixed !!!   # WARNING #";
constexpr const char* closing_text = "*** Closing Files - Please Wait ***";
constexpr const char* completed_text = "Process Completed - Press Any Key to Continue";

constexpr int screen_width = 80;
constexpr int run_width = 78;             // the recovery window's interior
constexpr int hint_row = 23;
constexpr std::uint8_t popup_attr = 0x1F;
constexpr std::uint8_t warning_attr = 0x4E;
constexpr std::uint8_t shadow_attr = 8;
constexpr int initializing_row = 12;
constexpr int notice_row = 8;
constexpr int abort_row = 5;
constexpr const char* replace_refused_text = "Cannot put the new files in place - the old files are kept: ";
constexpr const char* replace_part_text = "Not all new files are in place - the next start completes ";
constexpr const char* in_use_text = " is in use by another program";
constexpr const char* changed_text = " was changed by another program during the run - old files kept";

enum class Outcome { completed, nothing_treated, aborted };

// How the treatment of one data file ended.
enum class FileEnd {
    completed,      // the new files are in place
    not_replaced,   // treated, but the old files stay: the run goes on
    run_stopped,    // the temporary data file could not be made: the run ends
    aborted,        // the user stopped the run
};

int exit_status(Outcome outcome) {
    switch (outcome) {
        case Outcome::completed: return 0;
        case Outcome::nothing_treated: return 1;
        case Outcome::aborted: return 2;
    }
    return 1;
}

// State of one run beyond what the duplicate resolution shares.
struct Run {
    FileWork work[catalogue_file_count + 1];             // by file: its data file and new files
    Window* window = nullptr;
    std::int16_t saved_saver_delay = 0;
    bool signalled = false;
};

Run run;

void screen_clear() { console_clear_screen(); }

void refuse(const char* title, const char* text) {
    beep(1);
    message_box(title, text, box_seconds);
    screen_clear();
}

void run_end_hidden() {
    win_show(0, run.window);
    screen_clear();
}

// ---- Initialisation -----------------------------------------------------------

// Opens every selected data file and creates the temporary index files of its
// keys; a data file that cannot be opened is deselected.
bool files_open() {
    bool ok = true;
    bool opened_any = false;
    catalogue_load();
    for (int file = 1; file <= catalogue_file_count && ok; ++file) {
        if (!file_selected[file]) continue;
        const WorkOpen opened = file_work_open(run.work[file], file);
        if (opened == WorkOpen::no_data) {
            file_selected[file] = 0;
            continue;
        }
        opened_any = true;
        ok = opened == WorkOpen::opened;
    }
    return ok && opened_any;
}

bool initialise() {
    Window* popup = nullptr;
    const int width = static_cast<int>(std::strlen(initializing_text));
    if (win_open(0, (screen_width - width) / 2, initializing_row, width, 1, popup_attr, popup_attr, shadow_attr,
                 single_line_frame.data(), 1, "")) {
        popup = top_window;
        win_show(1, popup);
        win_write(initializing_text, 0, 1, 1, popup);
    }
    const bool ok = files_open();
    win_close(&popup);
    if (!ok) refuse(open_error_title, open_error_text);
    return ok;
}

void run_window_prepare() {
    run.saved_saver_delay = saver_delay;
    saver_delay = 0;
    char title[text_buffer_size];
    text_concat(title, run_title_prefix, catalogue_app_name, nullptr);
    if (run.window != nullptr) {
        text_sub(title, title, 0, window_title_size - 1);
        std::memcpy(run.window->title, title, std::strlen(title) + 1);
    }
    win_clear(run.window);
    file_row_start(run.window);
    win_show(1, run.window);
    win_write(run_heading_text, 0, 1, 1, run.window);
}

// ---- Abort window ---------------------------------------------------------------

// What the keyboard check of a record step found.
enum class Asked {
    nothing,   // no key
    went_on,   // a key and F10 in the abort window, or no check made
    stop,      // Esc there (or the process was told to end)
};

// The keyboard check of a record step: a key opens the abort window.
Asked abort_asked() {
    if (terminal_signal_pending()) {
        run.signalled = true;
        return Asked::stop;
    }
    if (!keypressed()) return Asked::nothing;
    beep(2);
    const std::uint8_t first = getkey();
    const int width = static_cast<int>(std::strlen(abort_warning_text));
    if (!win_open(0, (screen_width - width) / 2, abort_row, width, 3, warning_attr, warning_attr,
                  shadow_attr, single_line_frame.data(), 1, ""))
        return first == key_esc ? Asked::stop : Asked::went_on;
    Window* popup = top_window;
    win_show(1, popup);
    char line[text_buffer_size];
    win_write(text_centre(line, abort_choice_text, width), warning_attr, 1, 1, popup);
    win_write(text_centre(line, abort_warning_text, width), warning_attr, 1, 3, popup);
    std::uint8_t key = 0;
    do key = getkey();
    while (key != key_esc && key != key_f10 && !terminal_signal_pending());
    win_close(&popup);
    // A signal while the window waited counts as Esc, whatever key came.
    if (terminal_signal_pending()) run.signalled = true;
    return run.signalled || key != key_f10 ? Asked::stop : Asked::went_on;
}

// ---- One file ---------------------------------------------------------------------

void refused_key(int file, int key, const char* key_text) {
    beep(1);
    if (!duplicate_notice_open(notice_row, 3, key, key_text)) return;
    Window* notice = top_window;
    CursorRecord home{};
    home.row = 1;
    home.column = 1;
    cursor_control(2, home);
    if (fix_state.purge) duplicate_resolve(file, key, key_text);
    else message_box("", duplicate_continue_text, box_seconds);
    win_close(&notice);
}

// One record of key pass `key`: what its keyboard check found, went_on for
// a record without one (not live, or not added to the new data file).
Asked record_step(KeyPasses& passes, std::int32_t r, const FileDescriptor& descriptor) {
    const int key = passes.key;
    file_row_bar(r, passes.bound);
    fix_state.old_record = r;
    fix_state.new_record = r;
    if (!key_pass_read(passes, r)) {
        if (key == 1 && catalogue_header(record_buffer) == memo_marker) ++fix_state.counters.memo_seen;
        return Asked::went_on;
    }
    if (fix_state.purge && key == 1) {
        if (fix_state.has_memo)
            fix_memo_copy(passes.work->data, fix_state.temp_data, descriptor, fix_state.counters.total);
        ++fix_state.counters.copied;
        data_record_add(fix_state.temp_data, fix_state.new_record, record_buffer.data());
        if (!engine_ok) {   // counted, but without a key and not in the new file
            file_row_counter(r);
            return Asked::went_on;
        }
    }
    const std::int32_t reference = fix_state.purge ? fix_state.new_record : fix_state.old_record;
    char key_text[text_buffer_size];
    if (!key_pass_key(passes, reference, key_text)) refused_key(passes.work->file, key, key_text);
    const Asked asked = abort_asked();
    if (asked == Asked::stop) return asked;
    file_row_counter(r);
    return asked;
}

// Records that only go by on the screen (key_pass_shows_only), after a
// record step at r whose keyboard check found no key: the next ones, up to
// a stride of them, go by at once, the screen left as their steps would
// leave it, as if each of their checks had found no key either. Returns the
// last record gone by. Stepped one by one, with a write to the screen and
// a look at the keyboard each, the 900,000 records of a second pass took
// a tenth of a second. A key already waiting is still seen at the very
// record it would be, since only a check that found none lets records by;
// one typed in the microseconds they take is seen at the next check.
constexpr std::int32_t shown_stride = 1024;
std::int32_t records_go_by(const KeyPasses& passes, std::int32_t r, std::int32_t bound) {
    const std::int32_t last = bound - r <= shown_stride ? bound : r + shown_stride;
    if (last == r) return r;
    const std::int32_t live = key_pass_last_live(passes, r + 1, last);
    file_row_bar(last, passes.bound);
    fix_state.old_record = last;
    fix_state.new_record = last;
    if (live != 0) file_row_counter(live);
    return last;
}

// Closes the data file and the finished new files, which go to the disk
// together, and puts them in place; false when they could not all be, and
// the user is told which way.
bool file_complete(KeyPasses& passes) {
    FileWork& work = *passes.work;
    const int file = work.file;
    file_work_close(work, WorkClose::keep);
    if (fix_state.purge) file_row_summary(fix_state.counters);
    std::vector<FileMark> marks;
    std::vector<bool> taken;
    key_passes_marks(passes, marks, taken);
    JournalEntries set = replacement_set(file, fix_state.purge);
    std::string changed;
    const Placed placed = replacement_place(work, set, marks, taken, changed);
    if (placed == Placed::all) return true;
    beep(1);
    const std::string text = placed == Placed::changed ? changed + changed_text
                             : (placed == Placed::none ? replace_refused_text : replace_part_text) +
                                   std::string(file_names[file][0]);
    message_box(fix_error_title, text.c_str(), box_seconds);
    return false;
}

// The new files of `file` are not put in place: they go, and the old files
// stay, as the user is told.
FileEnd file_set_aside(int file) {
    file_work_close(run.work[file], WorkClose::discard);
    beep(1);
    const std::string text = replace_refused_text + std::string(file_names[file][0]);
    message_box(fix_error_title, text.c_str(), box_seconds);
    return FileEnd::not_replaced;
}

void run_abort(KeyPasses& passes) {
    const int file = passes.work->file;
    key_passes_end(passes);
    for (int later = file; later <= catalogue_file_count; ++later)
        if (file_selected[later]) file_work_close(run.work[later], WorkClose::discard);
    terminal_signal_claim(false);
    if (!run.signalled) message_box("", closing_text, box_seconds);
    run_end_hidden();
}

// Treats data file `file`.
FileEnd file_treat(int file) {
    const FileDescriptor& descriptor = file_descriptors[file];
    if (file == 1) fix_state.has_memo = catalogue_has_memo(descriptor);
    char line[text_buffer_size];
    win_write(text_centre(line, abort_hint_text, run_width), 0, 1, hint_row, run.window);
    file_row_file(file_names[file][0]);
    if (!file_work_begin(run.work[file])) {
        char text[text_buffer_size];
        text_concat(text, temp_error_text, " ", temp_name, nullptr);
        refuse(fix_error_title, text);
        run_end_hidden();
        return FileEnd::run_stopped;
    }
    fix_state.old_record = 0;
    fix_state.new_record = 0;
    fix_state.counters = RunCounters{};
    fix_state.counters.total = data_file_length(run.work[file].data) - 1;
    std::int32_t bound = fix_state.counters.total;
    KeyPasses passes;
    key_passes_start(passes, run.work[file], fix_state.counters.total);

    for (int key = 1; key <= catalogue_key_max; ++key) {
        if (!catalogue_key_exists(file, key)) continue;
        if (fix_state.purge && key > 1) bound = data_file_length(fix_state.temp_data) - 1;
        file_row_pass();
        key_pass_begin(passes, key, bound);
        const bool shown_only = key_pass_shows_only(passes);
        for (std::int32_t r = 1; r <= bound; ++r) {
            const Asked asked = record_step(passes, r, descriptor);
            if (asked == Asked::stop) {
                run_abort(passes);
                return FileEnd::aborted;
            }
            if (shown_only && asked == Asked::nothing) r = records_go_by(passes, r, bound);
        }
        file_row_counter(fix_state.counters.total - fix_state.counters.memo_seen);
        if (key_pass_end(passes).refused) return file_set_aside(file);
    }
    return file_complete(passes) ? FileEnd::completed : FileEnd::not_replaced;
}

void run_end() {
    terminal_signal_claim(false);
    char blanks[text_buffer_size];
    win_write(text_fill(blanks, run_width, ' '), 0, 1, hint_row, run.window);
    beep(2);
    win_message(nullptr, completed_text);
    saver_delay = run.saved_saver_delay;
    getkey();
    win_message(nullptr, "");
    run_end_hidden();
}

// ---- Memory stop ------------------------------------------------------------------

// Run by the memory stop (and any other fatal_stop) before its box: the key
// builders end, and the temporary files this run made are deleted, so that
// only the old files stay. Not those of a file whose journal is whole: its
// renames may have begun, and the next start completes them. The engine is
// not asked to close anything (it would write pages first); a deleted file's
// open descriptors only keep its bytes until the process ends.
void run_stop_cleanup() {
    key_builders_cancel();
    const bool files_made = fix_state.temp_data != nullptr;
    for (int file = 1; file <= catalogue_file_count; ++file) {
        JournalEntries entries;
        if (journal_load(replacement_journal_path(file).c_str(), entries) == JournalLoad::loaded) continue;
        const bool selected = files_made && file_selected[file] != 0;
        const auto temp_delete = [&](int key) {
            dos_file_delete(file_work_path(file_temp_name(file, file_temp_letter(key))).c_str());
        };
        if (selected && fix_state.purge) temp_delete(0);
        for (int key = 1; key <= catalogue_key_max; ++key)
            if (catalogue_key_exists(file, key) && (selected || fix_state.temp_index[file][key] != nullptr))
                temp_delete(key);
    }
}

Outcome run_all() {
    startup_run();
    fatal_stop_cleanup_set(run_stop_cleanup);
    screen_clear();
    run = Run{};
    allow_size_change = 1;

    if (menu_start_required != 0 && block_found == 0) {
        refuse(fix_error_title, menu_refusal_text);
        return Outcome::nothing_treated;
    }
    if (!data_path_check()) {
        refuse(fix_error_title, path_refusal_text);
        return Outcome::nothing_treated;
    }
    file_work_directory_set(fix_data_path(data_directory));
    // One run at a time: a second one, or the application itself where it
    // locks its file, would write the same files through handles of its own.
    for (int file = 1; file <= catalogue_file_count; ++file) {
        if (dos_file_lock(file_work_path(file_names[file][0]).c_str()) != DosLock::busy) continue;
        refuse(fix_error_title, (file_names[file][0] + std::string(in_use_text)).c_str());
        return Outcome::nothing_treated;
    }
    for (int file = 1; file <= catalogue_file_count; ++file) replacement_recover(file);
    run.window = recovery_screen_open();

    recovery_screen_run();
    if (recovery_last_key == key_esc) {
        run_end_hidden();
        return Outcome::nothing_treated;
    }
    fix_state.purge = purge_answer[0] == 'Y';
    if (!initialise()) return Outcome::nothing_treated;

    run_window_prepare();
    file_work_temp_data_new();
    terminal_signal_claim(true);
    bool completed_all = true;
    for (int file = 1; file <= catalogue_file_count; ++file) {
        if (!file_selected[file]) continue;
        const FileEnd end = file_treat(file);
        if (end == FileEnd::aborted) return Outcome::aborted;
        if (end == FileEnd::run_stopped) return Outcome::nothing_treated;
        completed_all = completed_all && end == FileEnd::completed;
    }
    run_end();
    return completed_all ? Outcome::completed : Outcome::nothing_treated;
}

}  // namespace

int fix_run() { return exit_status(run_all()); }

std::string fix_data_path(const std::string& directory) {
    std::string path = directory;
    if (path.empty() || path.back() != '\\') path += '\\';
    return path;
}
