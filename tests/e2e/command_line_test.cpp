// The command lines of both programs as a user types them: --help and
// --version answer on standard output and end, and a mistyped option or
// command is named on standard error; none of them shows a screen or
// touches a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/program_run.h"

namespace {

constexpr const char* data_dir_word = "DATA";   // stands for the database's directory

struct CommandLineCase {
    const char* program;
    std::vector<std::string> args;
    int status;
    // Compared as a prefix too; an empty one likewise demands that the stream stays empty.
    std::string out_start;   // what standard output starts with
    std::string err_start;   // what standard error starts with ("" : it stays empty)
};

const std::string version = "1.0.0";

// Position matters in some cases: a data directory or a switch ahead of --version or --help does
// not keep it from answering, while a wrong option ahead of --help wins and gives status 2.
const std::vector<CommandLineCase> command_line_cases = {
    {"addrfix", {"--version"}, 0, "addrfix " + version + "\n", ""},
    {"addrfix", {data_dir_word, "--version"}, 0, "addrfix " + version + "\n", ""},
    {"addrfix", {"--help"}, 0, "Usage: addrfix [DATADIR] [switches]\n", ""},
    {"addrfix", {data_dir_word, "-K", "--help"}, 0, "Usage: addrfix [DATADIR] [switches]\n", ""},
    {"addrfix", {"--hlep"}, 2, "", "addrfix: unknown option '--hlep' (see addrfix --help)\n"},
    {"addrfix", {data_dir_word, "--purge"}, 2, "", "addrfix: unknown option '--purge' (see addrfix --help)\n"},
    {"addrfix", {"--"}, 2, "", "addrfix: unknown option '--' (see addrfix --help)\n"},
    {"addrfix", {"--version=2"}, 2, "", "addrfix: unknown option '--version=2' (see addrfix --help)\n"},
    {"addrfix", {"--hlep", "--help"}, 2, "", "addrfix: unknown option '--hlep' (see addrfix --help)\n"},
    {"addrdb", {"--version"}, 0, "addrdb " + version + "\n", ""},
    {"addrdb", {"--help"}, 0, "usage: addrdb gen DIR --records N", ""},
    {"addrdb", {"chekc", data_dir_word}, 2, "", "addrdb: unknown command 'chekc'\nusage: addrdb gen DIR"},
    {"addrdb", {"gen", data_dir_word, "--records", "ten"}, 2, "",
     "addrdb gen: bad option '--records' 'ten'\nusage: addrdb gen DIR"},
    {"addrdb", {"gen", data_dir_word, "--record", "10"}, 2, "",
     "addrdb gen: bad option '--record' '10'\nusage: addrdb gen DIR"},
    {"addrdb", {"check", data_dir_word, "-v"}, 2, "", "addrdb check: bad option '-v'\nusage: addrdb gen DIR"},
};

// Runs each case against one small database that really exists, so a program that went on to work
// instead of stopping at its arguments would have files to change. The database is made once and
// compared after each case, which makes the first case that touches it the one that fails.
TEST(CommandLine, EachCaseAnswersOrNamesTheWrongWordAndTouchesNothing) {
    db_fixture::TempDir data_dir;
    addrdb::GenOptions options;
    options.records = 50;
    options.seed = 2;
    std::string error;
    ASSERT_TRUE(db_fixture::db_generate(data_dir.path(), options, error)) << error;
    std::vector<std::vector<std::uint8_t>> before;
    for (const char* name : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"})
        before.push_back(db_fixture::file_read(data_dir.file(name)));

    for (const CommandLineCase& c : command_line_cases) {
        db_fixture::TempDir cwd;
        ProgramRun run;
        run.program = build_program(c.program);
        // The directory's path is known only at run time, so the placeholder word is swapped here;
        // the trace text below keeps the word.
        for (const std::string& arg : c.args) run.args.push_back(arg == data_dir_word ? data_dir.path() : arg);
        // A new empty directory per case, so that a report or other file written there shows up in
        // the listing.
        run.directory = cwd.path();
        run.input = "\x1b[21~";   // F10, were a screen to come up after all
        run.seconds = 20;
        const ProgramResult r = program_run(run);
        std::string shown = c.program;
        for (const std::string& arg : c.args) shown += " " + arg;
        SCOPED_TRACE(shown);
        EXPECT_EQ(r.status, c.status) << r.err;
        // substr takes what there is, so output shorter than the expected start fails as a
        // mismatch.
        EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << r.out;
        if (c.out_start.empty()) {
            EXPECT_EQ(r.out, "");
        }
        if (c.err_start.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
        }
        // Among the expected outputs only the version lines start with "addr"; the help texts
        // start with "Usage" or "usage". The version is therefore compared whole, so nothing may
        // follow it.
        if (c.out_start.rfind("addr", 0) == 0) {
            EXPECT_EQ(r.out, c.out_start) << "one line only";
        }
        // A row of 80 equals signs precedes each screen in the printed transcript.
        EXPECT_EQ(r.out.find(std::string(80, '=')), std::string::npos) << "no screen was printed";
        EXPECT_TRUE(dir_list(cwd.path()).empty()) << "nothing made in the current directory";
        int i = 0;
        // The names come in the order used to fill before, since i is the only link between them.
        for (const char* name : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"})
            EXPECT_TRUE(db_fixture::file_read(data_dir.file(name)) == before[static_cast<std::size_t>(i++)]) << name;
        // Three files exactly: neither a temporary file nor a journal was added beside the
        // database.
        EXPECT_EQ(dir_list(data_dir.path()).size(), 3u);
    }
}

}  // namespace
