#include "app/key_passes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "app/file_work.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_key.h"
#include "engine/key_builder.h"
#include "ui/text.h"

namespace {

// Only leading digits count: "500" and "500x" give 500, while "x" or "-5" falls back to
// key_helpers_from. Larger numbers are capped at INT32_MAX before the narrowing cast.
std::int32_t helpers_from_records() {
    const char* text = std::getenv(fix_seam_helper_from);
    if (text == nullptr || *text == '\0') return key_helpers_from;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && n >= 0 ? static_cast<std::int32_t>(std::min<long>(n, INT32_MAX)) : key_helpers_from;
}

// One existing index whose key_duplicates entry is 0 rules out builders for the whole file,
// whatever its size.
bool helpers_wanted(int file, std::int32_t records) {
    if (records < helpers_from_records()) return false;
    for (int key = 1; key <= catalogue_key_max; ++key)
        if (catalogue_key_exists(file, key) && key_duplicates[file][key] == 0) return false;
    return true;
}

// Empty slots are passed on as well, so key_builder_cancel has to accept nullptr. Clearing each
// slot makes a second call harmless.
void helpers_cancel(KeyPasses& passes) {
    for (KeyBuilder*& b : passes.builders) {
        key_builder_cancel(b);
        b = nullptr;
    }
    passes.helpers = false;
}

// All of the file's indexes get a builder, or none does; the file's records
// let each builder reckon from its first keys how large its index grows.
void helpers_start(KeyPasses& passes, std::int32_t records) {
    const int file = passes.work->file;
    passes.helpers = true;
    for (int key = 1; key <= catalogue_key_max; ++key) {
        if (!catalogue_key_exists(file, key)) continue;
        passes.builders[key] = key_builder_start(fix_state.temp_index[file][key], records);
        if (passes.builders[key] == nullptr) {
            helpers_cancel(passes);
            return;
        }
    }
}

// The record's keys, one to each builder.
void helpers_give(KeyPasses& passes, std::int32_t reference) {
    char key_text[text_buffer_size];
    for (int key = 1; key <= catalogue_key_max; ++key) {
        if (passes.builders[key] == nullptr) continue;
        catalogue_key_build(key_text, passes.work->file, key);
        key_builder_give(passes.builders[key], reference, key_text);
    }
}

// The indexes are the main thread's again. Each later pass adds the keys its
// builder did not (none, unless a builder stopped).
PassEnd helpers_take_over(KeyPasses& passes) {
    // Slot 0 and the slots of keys without an index are never assigned, yet the loops below read
    // them, so a fresh KeyBuilderEnd must mean no error and no refusal.
    KeyBuilderEnd ends[catalogue_key_max + 1];
    // Every builder is told first, so that they write their indexes out at once.
    for (KeyBuilder* builder : passes.builders)
        if (builder != nullptr) key_builder_close(builder);
    // Every builder is finished and its slot cleared before an error is reported, so handle_fatal
    // never runs with a builder still held here.
    for (int key = 1; key <= catalogue_key_max; ++key) {
        if (passes.builders[key] == nullptr) continue;
        ends[key] = key_builder_finish(passes.builders[key]);
        passes.builders[key] = nullptr;
    }
    passes.helpers = false;
    for (const KeyBuilderEnd& end : ends) {
        if (end.fatal == 0) continue;
        engine_error = end.fatal;
        check_io(end.place.file_name, end.place.record);
        handle_fatal();
    }
    const int file = passes.work->file;
    for (int key = 1; key <= catalogue_key_max; ++key) {
        passes.built_through[key] = ends[key].last_added;
        passes.built_whole[key] = catalogue_key_exists(file, key) && !ends[key].refused;
    }
    PassEnd end;
    // Only key 1's refusal is reported, as this ends pass 1; a refusal in a later index just
    // clears finished, leaving that key's pass to add what is lacking.
    end.refused = ends[1].refused;
    end.finished = !end.refused;
    for (int key = 2; key <= catalogue_key_max; ++key)
        if (catalogue_key_exists(file, key) && !passes.built_whole[key]) end.finished = false;
    return end;
}

}  // namespace

void key_passes_start(KeyPasses& passes, FileWork& work, std::int32_t records) {
    key_passes_end(passes);
    passes.work = &work;
    passes.key = 0;
    for (std::int32_t& through : passes.built_through) through = 0;
    for (bool& whole : passes.built_whole) whole = false;
    passes.live.clear();
    if (helpers_wanted(work.file, records)) {
        passes.live.assign(static_cast<std::size_t>(records) + 1, false);
        helpers_start(passes, records);
    }
}

void key_pass_begin(KeyPasses& passes, int key, std::int32_t bound) {
    passes.key = key;
    passes.source = fix_state.purge && key > 1 ? fix_state.temp_data : passes.work->data;
    passes.bound = bound;
}

bool key_pass_read(KeyPasses& passes, std::int32_t r) {
    if (passes.built_whole[passes.key]) return static_cast<std::size_t>(r) < passes.live.size() && passes.live[r];
    data_record_read(passes.source, r, record_buffer.data());
    return catalogue_header(record_buffer) == record_header_live;
}

bool key_pass_shows_only(const KeyPasses& passes) { return passes.built_whole[passes.key]; }

std::int32_t key_pass_last_live(const KeyPasses& passes, std::int32_t first, std::int32_t last) {
    const auto known = static_cast<std::int64_t>(passes.live.size()) - 1;
    for (std::int64_t r = std::min<std::int64_t>(last, known); r >= first; --r)
        if (passes.live[static_cast<std::size_t>(r)]) return static_cast<std::int32_t>(r);
    return 0;
}

bool key_pass_key(KeyPasses& passes, std::int32_t reference, char* key_text) {
    if (passes.helpers) {
        // The record the later passes find under this number is live.
        const auto at = static_cast<std::size_t>(reference);
        if (at >= passes.live.size()) passes.live.resize(at + 1, false);
        passes.live[at] = true;
        helpers_give(passes, reference);
        return true;
    }
    if (reference <= passes.built_through[passes.key]) return true;
    const int file = passes.work->file;
    catalogue_key_build(key_text, file, passes.key);
    index_key_add(fix_state.temp_index[file][passes.key], reference, key_text);
    return engine_ok;
}

PassEnd key_pass_end(KeyPasses& passes) {
    // A purge's new data file is whole after the first pass: it starts for
    // the disk while the builders finish, ahead of the commit.
    if (fix_state.purge && passes.key == 1) data_file_write_out(fix_state.temp_data);
    if (!passes.helpers) return {};
    const PassEnd end = helpers_take_over(passes);
    if (end.finished) {
        // The later passes write nothing: the new files are finished now,
        // start for the disk, and are marked while those passes run.
        file_work_finish(*passes.work);
        passes.commits_begun = true;
        passes.marks = journal_marks_begin(file_work_new_paths(*passes.work));
    }
    return end;
}

void key_passes_marks(KeyPasses& passes, std::vector<FileMark>& marks, std::vector<bool>& taken) {
    if (passes.marks != nullptr) journal_marks_end(passes.marks, marks, taken);
    else journal_files_mark(file_work_new_paths(*passes.work), marks, taken);
    passes.marks = nullptr;
    passes.commits_begun = false;
}

// The marks are waited for even though they are thrown away, because journal_marks_end is what
// ends their job; only then are the commits dropped.
void key_passes_end(KeyPasses& passes) {
    helpers_cancel(passes);
    if (passes.marks != nullptr) {
        std::vector<FileMark> marks;
        std::vector<bool> taken;
        journal_marks_end(passes.marks, marks, taken);
        passes.marks = nullptr;
    }
    if (passes.commits_begun) engine_commits_drop();
    passes.commits_begun = false;
}
