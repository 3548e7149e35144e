// Fuzz target: a data file of outside bytes read as the fix run reads it
// when it purges: the file opened through the engine, every record read,
// each live record copied with its memo chains into a new data file and its
// keys added to two new index files; the stored free chain walked as far as
// it stays in the file. The new files must then be healthy by addrdb's own
// reader, which owes nothing to the engine.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "fuzz_scratch.h"
#include "startup/startup.h"

namespace {

constexpr const char* old_name = "ADDRES1.DAT";
constexpr const char* new_dir = "new";
constexpr int file = 1;

void setup() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    fuzz_scratch_dir();
    ::mkdir(new_dir, 0700);
    engine_init();
    menu_edit_init();   // the memo marker that tells memo records from live ones
    catalogue_load();
    allow_size_change = 1;
}

std::string new_path(const char* name) { return std::string(new_dir) + "/" + name; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setup();
    // A file shorter than its status record ends the run with the fatal
    // report of a short read, an exit that has nothing more to show here.
    if (size < address_record_size) return 0;
    fuzz_file_write(old_name, data, size);

    DataFile old_data{};
    data_file_open(&old_data, old_name, address_record_size);
    if (!engine_ok) std::abort();   // the file was just written
    const std::int32_t total = data_file_length(&old_data) - 1;

    DataFile new_data{};
    IndexFile index[catalogue_key_max + 1]{};
    data_file_create(&new_data, new_path(file_names[file][0]).c_str(), address_record_size);
    for (int key = 1; key <= catalogue_key_max; ++key)
        index_file_create(&index[key], new_path(file_names[file][key]).c_str(), key_length[file][key],
                          key_duplicates[file][key]);
    const FileDescriptor& descriptor = file_descriptors[file];
    const bool has_memo = catalogue_has_memo(descriptor);
    for (std::int32_t r = 1; r <= total; ++r) {
        data_record_read(&old_data, r, record_buffer.data());
        if (catalogue_header(record_buffer) != record_header_live) continue;
        if (has_memo) fix_memo_copy(&old_data, &new_data, descriptor, total);
        std::int32_t number = 0;
        data_record_add(&new_data, number, record_buffer.data());
        for (int key = 1; key <= catalogue_key_max; ++key) {
            char text[64];
            catalogue_key_build(text, file, key);
            index_key_add(&index[key], number, text);
        }
    }
    // The stored free chain, followed while its links name records of the
    // file, at most once round.
    std::int32_t link = old_data.status.first_free;
    for (std::int32_t steps = 0; steps < total && link >= 1 && link <= total; ++steps) {
        data_record_read(&old_data, link, record_buffer.data());
        link = catalogue_header(record_buffer);
    }
    data_file_close(&old_data);
    data_file_close(&new_data);
    for (int key = 1; key <= catalogue_key_max; ++key) index_file_close(&index[key]);
    if (engine_fatal != 0) std::abort();

    const addrdb::CheckReport report = addrdb::check_database(new_dir);
    if (report.result != addrdb::CheckResult::healthy) {
        for (const std::string& line : report.problems) std::fprintf(stderr, "%s\n", line.c_str());
        std::abort();
    }
    return 0;
}
