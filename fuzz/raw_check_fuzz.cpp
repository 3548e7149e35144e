// Fuzz target: addrdb's raw reader and check on a database of outside bytes.
// The input is cut into the data file and the two index files (the first
// four bytes give the index files' lengths); check and diff must end, in
// linear time, whatever the bytes, check must not call healthy what it has
// problems with, and diff must never find a database different from itself
// (one it cannot read at all it may call unreadable).
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "addrdb/check.h"
#include "addrdb/diff.h"
#include "app/catalogue.h"
#include "fuzz_scratch.h"

namespace {

constexpr const char* db_dir = "db";
constexpr int file = 1;

std::size_t length_at(const std::uint8_t* p) { return std::size_t(p[0]) | std::size_t(p[1]) << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzz_scratch_dir();
        ::mkdir(db_dir, 0700);
        return true;
    }();
    (void)ready;
    if (size < 4) return 0;
    std::size_t lengths[3];
    std::size_t left = size - 4;
    lengths[1] = length_at(data) % (left + 1);
    left -= lengths[1];
    lengths[2] = length_at(data + 2) % (left + 1);
    left -= lengths[2];
    lengths[0] = left;
    const std::uint8_t* at = data + 4;
    for (int part : {0, 1, 2}) {
        fuzz_file_write(std::string(db_dir) + "/" + file_names[file][part], at, lengths[part]);
        at += lengths[part];
    }
    const addrdb::CheckReport report = addrdb::check_database(db_dir);
    if (report.result == addrdb::CheckResult::healthy && !report.problems.empty()) std::abort();
    const addrdb::DiffReport diff = addrdb::diff_databases(db_dir, db_dir);
    if (diff.result == addrdb::DiffResult::differs) std::abort();
    return 0;
}
