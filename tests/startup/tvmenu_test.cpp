// The global block handed over from the menu to the real program, through the
// menu stand-in tvmenu, in scripted use (no input: every wait answers Esc).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;

// Each case works in a directory of its own, named after the process, which is the working
// directory of the menu and also the argument given to the program it starts.
class MenuHandover : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / ("tvmenu_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds one command line in which "--" parts the menu's options from the program:
    // {"--no-block"} and {"D"} become tvmenu --no-block -- addrfix D. The vectors are taken by
    // value, so moving their strings leaves the caller's alone.
    ProgramResult menu(std::vector<std::string> options, std::vector<std::string> program_args) {
        ProgramRun run;
        run.program = build_program("tvmenu");
        run.args = std::move(options);
        run.args.push_back("--");
        run.args.push_back(build_program("addrfix"));
        for (std::string& a : program_args) run.args.push_back(std::move(a));
        run.directory = dir.string();
        // A program that hangs comes back with timed_out set, which the tests check before
        // anything else.
        run.seconds = 30;
        return program_run(run);
    }
    // Runs from the heading to the end of the output, so an exact comparison also fails on extra
    // text after the block. Without a heading the result is empty and matches no expected text.
    static std::string block_part(const ProgramResult& r) {
        const std::size_t at = r.out.find("---- global block ----");
        return at == std::string::npos ? "" : r.out.substr(at);
    }

    fs::path dir;
};

// The operator name of 8 characters comes through whole, while the system name of 9 comes back
// empty and not cut to fit.
TEST_F(MenuHandover, LengthPrefixedBlockIsConvertedByTheProgram) {
    const ProgramResult r = menu({"--form", "P", "--operator", "OPERATOR", "--system", "TOOLONGXX", "--licensee",
                                  "Menu Licensee", "--reserved", "kept text", "--access", "9"},
                                 {dir.string()});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);   // Esc on the recovery screen: nothing treated
    EXPECT_EQ(block_part(r),
              "---- global block ----\n"
              "name: NUL-terminated\n"
              "size: 539\n"
              "operator_name: \"OPERATOR\"\n"
              "system_name: \"\"\n"
              "access_level: 9\n"
              "licensee_name: \"Menu Licensee\"\n"
              "reserved_text: \"kept text\"\n"
              "string_format: C\n");
}

TEST_F(MenuHandover, NulTerminatedBlockIsLeftAsItIs) {
    char address[16];
    // The low 16 bits of the process number form the segment, so runs side by side normally use
    // different addresses: process 70000 gives 1170:0020. That is 9 characters and a NUL, well
    // inside the 16.
    std::snprintf(address, sizeof address, "%04X:0020", static_cast<unsigned>(getpid() & 0xFFFF));
    const ProgramResult r = menu({"--prefixed-name", "--operator", "ME", "--address", address}, {dir.string()});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    // Here the name keeps its length-prefixed form, whereas the case above ends with a
    // NUL-terminated one.
    EXPECT_NE(block_part(r).find("name: length-prefixed\n"), std::string::npos) << r.out;
    EXPECT_NE(block_part(r).find("operator_name: \"ME\"\n"), std::string::npos);
    EXPECT_NE(block_part(r).find("string_format: C\n"), std::string::npos);
}

TEST_F(MenuHandover, AddressWithNothingThereAndHostileArgumentsAreHarmless) {
    const ProgramResult none = menu({"--no-block"}, {dir.string()});
    ASSERT_FALSE(none.timed_out);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.signal, 0);

    // A bare prefix, bytes outside ASCII, a very long run of digits and a well-formed text with no
    // block behind it.
    const std::vector<std::string> hostiles = {"TVGV", "TVGV\xFF\xFE", "TVGV" + std::string(3000, '9'), "TVGV01004321"};
    for (const std::string& hostile : hostiles) {
        ProgramRun run;
        run.program = build_program("addrfix");
        // The program is started directly, without the menu, and gets the text in two argument
        // positions. It must still end by itself with status 1, as it does with no block.
        run.args = {dir.string(), hostile, hostile};
        run.directory = dir.string();
        run.seconds = 30;
        const ProgramResult r = program_run(run);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("Unable To Locate"), std::string::npos);
    }
}

TEST_F(MenuHandover, BadOptionsGiveTheUsage) {
    ProgramRun run;
    run.program = build_program("tvmenu");
    // The command true would exit with 0, so status 64 shows that tvmenu refused the options and
    // did not run it.
    run.args = {"--form", "Q", "--", "true"};
    const ProgramResult r = program_run(run);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage: tvmenu"), std::string::npos);
}

}  // namespace
