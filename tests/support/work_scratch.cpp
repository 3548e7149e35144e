/*
 * Starts the engine and opens the work of file 1 over a freshly written directory, then takes it
 * all down again. open begins with close, so one test can call it repeatedly, and TearDown runs
 * close so that no global state reaches the next test.
 */
#include "support/work_scratch.h"

#include <filesystem>

#include "app/catalogue.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "startup/memory.h"
#include "startup/startup.h"

namespace work_test {

void WorkScratch::TearDown() { close(); }

void WorkScratch::open(bool purge, const std::function<void(const std::string& dir)>& write) {
    close();
    engine_init();
    menu_edit_init();   // the memo marker
    engine_clear_error();
    catalogue_load();
    fix_state.purge = purge;
    fix_state.has_memo = catalogue_has_memo(file_descriptors[1]);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(entry);
    write(dir.path());
    // Taken before the work is opened, so it shows the files as write left them.
    old_files = files();
    file_work_directory_set(fix_data_path("C:" + dir.path()));
    file_work_temp_data_new();
    ASSERT_EQ(file_work_open(work, 1), WorkOpen::opened);
}

void WorkScratch::close() {
    engine_commits_wait();
    if (fix_state.temp_data != nullptr) {
        // The struct can exist without an open file; its memory is freed either way.
        if (fix_state.temp_data->handle > 0) data_file_close(fix_state.temp_data);
        mem_free(fix_state.temp_data);
    }
    for (IndexFile*& index : fix_state.temp_index[1]) {
        if (index == nullptr) continue;
        index_file_close(index);
        mem_free(index);
    }
    if (work.data != nullptr) {
        data_file_close(work.data);
        mem_free(work.data);
    }
    // These structs still hold the pointers just freed; clearing them lets close run twice.
    work = FileWork{};
    fix_state = FixRunState{};
    catalogue_reset();
}

Files WorkScratch::files() const {
    Files all;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        all[entry.path().filename().string()] = db_fixture::file_read(entry.path().string());
    return all;
}

}  // namespace work_test
