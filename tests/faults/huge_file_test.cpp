// addrdb given a data file far larger than memory (a sparse file, as a
// damaged file system can show one): check, diff and export take each file
// into memory whole, so they must say that the file cannot be read, with
// exit status 2, instead of ending in an allocation failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/db_fixture.h"
#include "support/fault_run.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using db_fixture::TempDir;

constexpr std::uintmax_t huge_size = std::uintmax_t(4) << 40;   // 4 TiB

std::string text_of(const char* path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

TEST(HugeDataFile, AddrdbSaysItCannotBeRead) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer ends a program at an allocation the memory cannot hold, before the "
                    "library can report it";
#endif
    if (text_of("/proc/sys/vm/overcommit_memory") == "1")
        GTEST_SKIP() << "memory is overcommitted without limit here, so no allocation fails at once";
    TempDir original, dir;
    ASSERT_EQ(fault_run::db_generate_mixed(original.path(), 20, 3), "");
    ASSERT_EQ(fault_run::db_generate_mixed(dir.path(), 20, 3), "");
    std::error_code ec;
    fs::resize_file(dir.file("ADDRES1.DAT"), huge_size, ec);
    if (ec) GTEST_SKIP() << "this file system cannot hold a sparse file of 4 TiB: " << ec.message();
    const std::vector<std::vector<std::string>> commands = {
        {"check", dir.path()},
        {"diff", original.path(), dir.path()},
        {"export", dir.path()},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0]);
        ProgramRun run;
        run.program = build_program("addrdb");
        run.args = args;
        run.seconds = 60;
        const ProgramResult r = program_run(run);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("ADDRES1.DAT: cannot be read (Cannot allocate memory)"), std::string::npos)
            << r.out << r.err;
    }
}

}  // namespace
