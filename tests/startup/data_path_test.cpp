/*
 * Checks how DOS paths are completed, resolved and taken from the command line, using a real host
 * directory as the current directory of drive C:. The fixture makes the tree and works out its DOS
 * spelling, and the tables build their expected paths on that spelling, so the cases hold wherever
 * the temporary directory lies. path_absolute only puts the missing drive and directory in front,
 * while path_canonical also resolves dots and raises letters. data_path_check turns the first
 * argument into data_directory, a global that is set anew before each case.
 */
#include "startup/data_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "support/startup_support.h"

namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return text;
}

// The DOS form of a host directory: C: is the host root.
std::string dos_form(const fs::path& host) {
    // relative_path() drops the leading slash, so /tmp/a gives C:\TMP\A, while the host root has
    // no parts and needs its backslash added afterwards.
    std::string text = "C:";
    for (const auto& part : host.relative_path()) text += "\\" + part.string();
    if (text == "C:") text += "\\";
    return upper(text);
}

// Runs each test with the host's current directory in a fresh tree
// <tmp>/tree/app/data, as the drive's current directory.
class DataPath : public ::testing::Test {
protected:
    void SetUp() override {
        saved = fs::current_path();
        root = fs::path(::testing::TempDir()) / ("data_path_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "app" / "data");
        // Links can be resolved only once the tree exists. It has to be done because the system
        // reports the current directory with links resolved, and the expected strings would differ
        // otherwise.
        root = fs::canonical(root);
        fs::current_path(root / "app");
        app = dos_form(root / "app");
        parent = dos_form(root);
    }
    void TearDown() override {
        // Step out of the tree before deleting it, so the next test does not start in a directory
        // that is gone.
        fs::current_path(saved);
        fs::remove_all(root);
        cmdline_set(0, nullptr);
    }
    void set_arguments(std::vector<std::string> arguments) { test_arguments_set(std::move(arguments)); }

    fs::path saved, root;
    std::string app, parent;
};

TEST_F(DataPath, CurrentDirectoryOfTheDrives) {
    std::string out;
    EXPECT_TRUE(current_directory(out, 0));
    EXPECT_EQ(out, app);
    EXPECT_TRUE(current_directory(out, 3));
    EXPECT_EQ(out, app);
    // Number 0 is the current drive and 3 is C:. For the other numbers the call fails but still
    // writes a root: 4 gives the one of D: and 1 the one of A:.
    EXPECT_FALSE(current_directory(out, 4));
    EXPECT_EQ(out, "D:\\");
    EXPECT_FALSE(current_directory(out, 1));
    EXPECT_EQ(out, "A:\\");
    EXPECT_FALSE(current_directory(out, 99));
    EXPECT_EQ(out.substr(1), ":\\");

    fs::current_path("/");
    EXPECT_TRUE(current_directory(out, 0));
    EXPECT_EQ(out, "C:\\");
}

TEST_F(DataPath, AbsoluteAddsDriveAndCurrentDirectory) {
    struct Case {
        std::string path, expected;
    };
    // An empty path still gets the joining backslash, and a D without a colon is a name, not a
    // drive.
    const std::vector<Case> cases = {
        {"DATA", app + "\\DATA"},
        {"C:DATA", app + "\\DATA"},
        {"\\DATA", "C:\\DATA"},
        {"C:\\X\\Y", "C:\\X\\Y"},
        {"", app + "\\"},
        {"D", app + "\\D"},
        {"D:", "D:\\"},
        {"D:X", "D:\\X"},
        {"data", app + "\\data"},   // no case change here
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(path_absolute(out, c.path.c_str()), c.expected) << c.path;
    }
}

TEST_F(DataPath, CanonicalResolvesDotsAndDoubledBackslashes) {
    struct Case {
        std::string path, expected;
    };
    // One dot stays, two go up one level and three go up two, so from app the path ...\Z lands
    // next to the tree's root. Climbing stops at the root of the drive. An empty path gives the
    // directory without the closing backslash that path_absolute leaves.
    const std::vector<Case> cases = {
        {"..\\DATA", parent + "\\DATA"},
        {"data\\\\x", app + "\\DATA\\X"},
        {"C:\\..\\..", "C:\\"},
        {"C:\\..\\..\\..\\X", "C:\\X"},
        {"D:", "D:\\"},
        {".\\", app + "\\"},
        {".", app + "\\"},
        {"...\\Z", dos_form(root.parent_path()) + "\\Z"},
        {"data\\..\\data\\.\\", app + "\\DATA\\"},
        {"C:\\A\\B\\..\\C", "C:\\A\\C"},
        {"C:\\A\\..x\\B", "C:\\B"},          // a part starting with dots is never copied
        {"C:\\A.B\\C..", "C:\\A.B\\C.."},     // dots inside a name are kept
        {"c:\\x\\y", "C:\\X\\Y"},
        {"data/sub", app + "\\DATA\\SUB"},    // '/' separates as '\' does
        {"", app},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(path_canonical(out, c.path.c_str()), c.expected) << c.path;
    }
}

TEST_F(DataPath, CanonicalAtTheRootNeverGoesAbove) {
    fs::current_path("/");
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {"..\\DATA", "C:\\DATA"}, {"DATA", "C:\\DATA"}, {".\\", "C:\\"}, {"..", "C:\\"}, {"", "C:\\"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(path_canonical(out, c.path.c_str()), c.expected) << c.path;
    }
}

TEST_F(DataPath, CanonicalKeepsBlanksLongNamesAndOtherBytes) {
    const std::string long_name(200, 'd');
    const std::string utf8 = "caf\xC3\xA9";
    std::string out;
    EXPECT_EQ(path_canonical(out, "my data\\two  blanks "), app + "\\MY DATA\\TWO  BLANKS ");
    EXPECT_EQ(path_canonical(out, long_name.c_str()), app + "\\" + upper(long_name));
    EXPECT_EQ(path_canonical(out, utf8.c_str()), app + "\\CAF\xC3\xA9");
    std::string deep;
    // Forty levels make 310 characters (10 parts of 7 and 30 of 8), and none of them may be cut
    // off.
    for (int i = 0; i < 40; ++i) deep += "level" + std::to_string(i) + "\\";
    EXPECT_EQ(path_canonical(out, deep.c_str()), app + "\\" + upper(deep));
}

TEST_F(DataPath, CheckTakesArgumentOneUnlessItIsAnOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;   // "" = the data directory stays as it was
    };
    // Only the first argument counts: with "-" in front, DATA in second place is not looked at. A
    // word in the form of a block address, such as TVGV01004321, is taken as a directory name like
    // any other.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"-CS"}, ""},
        {{"/k"}, ""},
        {{"-", "DATA"}, ""},
        {{"data"}, app + "\\DATA"},
        {{"..\\data", "-CS"}, parent + "\\DATA"},
        {{"my data dir"}, app + "\\MY DATA DIR"},
        {{"C:\\X\\..\\Y"}, "C:\\Y"},
        {{""}, app},
        {{"TVGV01004321"}, app + "\\TVGV01004321"},
        {{std::string(200, 'q')}, app + "\\" + std::string(200, 'Q')},
    };
    for (const Case& c : cases) {
        set_arguments(c.arguments);
        // A known value shows whether the call wrote at all; a result left from the case before
        // could pass for a new one.
        data_directory = "C:\\BEFORE";
        EXPECT_TRUE(data_path_check());
        EXPECT_EQ(data_directory, c.expected.empty() ? "C:\\BEFORE" : c.expected)
            << (c.arguments.empty() ? "(none)" : c.arguments[0]);
    }
}

}  // namespace
