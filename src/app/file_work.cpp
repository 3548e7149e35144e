#include "app/file_work.h"

#include <new>

#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "startup/memory.h"

namespace {

std::string data_path;

// A cleared control block from the heap. The blocks hold whole host paths,
// so they are larger than the old system's 95 and 233 bytes.
template <typename Block>
Block* block_new() {
    return new (mem_alloc(sizeof(Block))) Block{};
}

// The letter of the temporary names in place of the first '_'.
char file_letter(int file) { return static_cast<char>(64 + file); }

// Still the same file, neither written nor replaced since it was seen.
bool unchanged(const DosFileIdentity& seen, const std::string& name) { return file_identity(name) == seen; }

// A temporary file is still the one the run made: the same plain file under
// its name (it is written by the run, so only where it lives is compared).
bool still_made(const DosFileIdentity& made, const std::string& name) {
    const DosFileIdentity now = file_identity(name);
    return now.regular && made.regular && now.device == made.device && now.inode == made.inode;
}

// A temporary file just created: where it lives is kept, and it gets the
// owner, group and permission bits of the file whose name it is to take (a
// new index file, those of the data file), so that the application still
// owns its files and no one else may read them who could not before.
void temp_made(FileWork& work, int key, std::int16_t handle) {
    dos_handle_identity(handle, work.made[key]);
    if (!dos_file_owner_copy(handle, file_work_path(file_names[work.file][key]).c_str()))
        dos_file_owner_copy(handle, file_work_path(file_names[work.file][0]).c_str());
}

// What the names the file's new files take hold, seen once its temporary
// files are made (making one may remove a second name of an old file, which
// counts as a change of that file) and before its first record is read.
void targets_see(FileWork& work) {
    for (const int key : file_new_keys(work.file, true))
        work.seen[key] = file_identity(file_work_path(file_names[work.file][key]));
}

// Closes the data file. The close writes its status record back, which is
// right for the file as the run read it, but over another program's changes
// would undo some: a data file changed meanwhile is closed without the
// write, and the change remembered for file_work_changed.
void data_close(FileWork& work) {
    const std::string name = file_work_path(file_names[work.file][0]);
    work.data_changed = !unchanged(work.seen[0], name);
    if (work.data_changed) {
        data_file_finish(work.data);
        handle_fatal();
    } else {
        data_file_close(work.data);
    }
    mem_free(work.data);
    work.data = nullptr;
    work.seen[0] = file_identity(name);
}

}  // namespace

void file_work_directory_set(const std::string& path) { data_path = path; }
const std::string& file_work_directory() { return data_path; }
std::string file_work_path(const std::string& name) { return data_path + name; }

void fix_temp_name_set(int file, int key) {
    temp_name[6] = file_letter(file);
    temp_name[8] = file_temp_letter(key);
}

std::string file_temp_name(int file, char last) {
    std::string name(temp_name_template);
    name[6] = file_letter(file);
    name[8] = last;
    return name;
}

char file_temp_letter(int key) { return key == 0 ? '_' : static_cast<char>(64 + key); }

std::vector<int> file_new_keys(int file, bool with_data) {
    std::vector<int> keys;
    for (int key = with_data ? 0 : 1; key <= catalogue_key_max; ++key)
        if (key == 0 || catalogue_key_exists(file, key)) keys.push_back(key);
    return keys;
}

DosFileIdentity file_identity(const std::string& name) {
    DosFileIdentity identity;
    if (!dos_file_identity(name.c_str(), identity)) identity = DosFileIdentity{};
    return identity;
}

WorkOpen file_work_open(FileWork& work, int file) {
    work = FileWork{};
    work.file = file;
    fix_temp_name_set(file, 0);
    work.data = block_new<DataFile>();
    data_file_open(work.data, file_work_path(file_names[file][0]).c_str(), record_sizes[file]);
    if (!engine_ok) return WorkOpen::no_data;
    for (int key = 1; key <= catalogue_key_max; ++key) {
        if (!catalogue_key_exists(file, key)) continue;
        fix_temp_name_set(file, key);
        IndexFile*& index = fix_state.temp_index[file][key];
        index = block_new<IndexFile>();
        index_file_create(index, file_work_path(temp_name).c_str(), key_length[file][key], key_duplicates[file][key]);
        if (!engine_ok) return WorkOpen::index_failed;
        temp_made(work, key, index->file.handle);
    }
    return WorkOpen::opened;
}

void file_work_temp_data_new() { fix_state.temp_data = block_new<DataFile>(); }

bool file_work_begin(FileWork& work) {
    if (fix_state.purge) {
        fix_temp_name_set(work.file, 0);
        const std::string name = file_work_path(temp_name);
        data_file_create(fix_state.temp_data, name.c_str(), record_sizes[work.file]);
        if (!engine_ok) return false;
        temp_made(work, 0, fix_state.temp_data->handle);
        // The new data file is locked before it takes the old one's name, so
        // a second run finds the lock under the name whichever file it holds.
        dos_file_lock(name.c_str());
    }
    work.begun = true;
    targets_see(work);
    return true;
}

void file_work_finish(FileWork& work) {
    if (work.finished) return;
    work.finished = true;
    if (fix_state.purge) data_file_flush_begin(fix_state.temp_data);
    for (int key = 1; key <= catalogue_key_max; ++key)
        if (catalogue_key_exists(work.file, key)) index_file_flush_begin(fix_state.temp_index[work.file][key]);
}

void file_work_close(FileWork& work, WorkClose how) {
    const bool keep = how == WorkClose::keep;
    if (work.begun) {
        data_close(work);
        if (keep) file_work_finish(work);
        if (fix_state.purge)
            keep ? data_file_close_flushed(fix_state.temp_data) : data_file_erase(fix_state.temp_data);
    }
    for (int key = 1; key <= catalogue_key_max; ++key) {
        IndexFile*& index = fix_state.temp_index[work.file][key];
        if (!catalogue_key_exists(work.file, key) || index == nullptr) continue;
        keep ? index_file_close_flushed(index) : index_file_erase(index);
        mem_free(index);
        index = nullptr;
    }
}

std::vector<std::string> file_work_new_paths(const FileWork& work) {
    std::vector<std::string> paths;
    for (const int key : file_new_keys(work.file, fix_state.purge))
        paths.push_back(file_work_path(file_temp_name(work.file, file_temp_letter(key))));
    return paths;
}

std::string file_work_changed(const FileWork& work) {
    const int file = work.file;
    for (const int key : file_new_keys(file, true)) {
        const char* target = file_names[file][key];
        if ((key == 0 && work.data_changed) || !unchanged(work.seen[key], file_work_path(target))) return target;
    }
    for (const int key : file_new_keys(file, fix_state.purge)) {
        const std::string temp = file_temp_name(file, file_temp_letter(key));
        if (!still_made(work.made[key], file_work_path(temp))) return temp;
    }
    return "";
}
