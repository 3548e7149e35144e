/*
 * Checks how DOS path names are mapped onto a case-sensitive host tree, and how the host's current
 * directory is reported back in DOS form. The fixture builds a small tree in a temporary directory
 * for each test, and the tests compare the mapped string with the exact host spelling. Some tests
 * change the working directory, which the whole process shares, so the fixture saves it first and
 * puts it back afterwards.
 */
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/db_fixture.h"

namespace {

namespace fs = std::filesystem;

// The host path in DOS form: drive C:, backslashes, upper case.
std::string dos_form(const std::string& host) {
    std::string dos = "C:";
    // For example, /tmp/ab becomes C:\TMP\AB. The cast to unsigned char is needed because toupper
    // is undefined for negative char values.
    for (const char c : host) dos += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return dos;
}

class DosPathTest : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path().string();
        fs::create_directories(dir.path() + "/Data/sub");
        std::ofstream(dir.path() + "/Data/sub/addres1.dat") << "x";
        // Two names that differ only in case, so a lookup has to choose. 'I' sorts before 'i' in
        // byte order, which puts MIXED.K1 ahead of Mixed.K1.
        std::ofstream(dir.path() + "/Data/sub/Mixed.K1") << "x";
        std::ofstream(dir.path() + "/Data/sub/MIXED.K1") << "x";
    }
    void TearDown() override { fs::current_path(previous); }
    db_fixture::TempDir dir;
    std::string previous;
};

TEST_F(DosPathTest, ExistingComponentsAreFoundAndNewNamesKept) {
    const std::string base = dos_form(dir.path());
    const std::string host = dir.path();
    struct Case {
        std::string dos;
        std::string expected;
    };
    // Doubled separators collapse to one, a trailing one survives, and a drive other than C: gives
    // an empty string.
    for (const Case& c : {
             Case{base + "\\DATA\\SUB\\ADDRES1.DAT", host + "/Data/sub/addres1.dat"},
             Case{base + "\\data\\SUB\\MIXED.K1", host + "/Data/sub/MIXED.K1"},    // exact first
             Case{base + "\\DATA\\SUB\\mixed.k1", host + "/Data/sub/MIXED.K1"},    // then the first in byte order
             Case{base + "\\DATA\\SUB\\TVFIX.A-A", host + "/Data/sub/TVFIX.A-A"},  // new: as given
             Case{base + "\\NEWDIR\\SUB\\X", host + "/NEWDIR/SUB/X"},
             Case{base + "/DATA/SUB/ADDRES1.DAT", host + "/Data/sub/addres1.dat"},
             Case{base + "\\\\DATA\\SUB\\", host + "/Data/sub/"},
             Case{"c:" + host + "/data", host + "/Data"},
             Case{host + "\\DATA", host + "/Data"},
             Case{"D:\\DATA", ""},
             Case{"", ""},
         }) {
        EXPECT_EQ(dos_path_to_host(c.dos.c_str()), c.expected) << c.dos;
    }
}

TEST_F(DosPathTest, RelativeNamesStartAtTheCurrentDirectory) {
    fs::current_path(dir.path() + "/Data");
    EXPECT_EQ(dos_path_to_host("SUB\\ADDRES1.DAT"), "sub/addres1.dat");
    EXPECT_EQ(dos_path_to_host("C:SUB\\ADDRES1.DAT"), "sub/addres1.dat");
    EXPECT_EQ(dos_path_to_host("..\\DATA\\SUB"), "../Data/sub");
    EXPECT_EQ(dos_path_to_host("C:"), ".");
    EXPECT_EQ(dos_path_to_host("TVIOERR.OR"), "TVIOERR.OR");
}

TEST_F(DosPathTest, LongPathsHaveNoLimit) {
    std::string host = dir.path();
    // The levels alone add 230 characters (10 of 7 and 20 of 8), so the length check below holds
    // wherever the temporary directory lies.
    for (int i = 0; i < 30; ++i) host += "/level" + std::to_string(i);
    fs::create_directories(host);
    std::ofstream(host + "/addres1.dat") << "x";
    const std::string dos = dos_form(host) + "\\ADDRES1.DAT";
    ASSERT_GT(dos.size(), 200u);
    EXPECT_EQ(dos_path_to_host(dos.c_str()), host + "/addres1.dat");
}

TEST_F(DosPathTest, CurrentDirectoryOfDriveC) {
    fs::current_path(dir.path() + "/Data/sub");
    std::string expected = dos_form(dir.path() + "/Data/sub").substr(3);   // no "C:\"
    std::string out = "stale";
    // Drive 0 means the current drive and 3 means C:, so both give the same answer, while 1 and 4
    // are refused.
    EXPECT_TRUE(dos_current_directory(0, out));
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(dos_current_directory(3, out));
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(dos_current_directory(1, out));
    EXPECT_FALSE(dos_current_directory(4, out));
    fs::current_path("/");
    EXPECT_TRUE(dos_current_directory(0, out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(dos_current_drive(), 'C');
}

}  // namespace
