/*
 * Checks how a settings file is turned into active_attr, inactive_attr, edit_attr and snow_flag,
 * and how the writer turns them back into text. The reader works line by line: it splits a line
 * into command and value, stores the result, and passes complaints to the attr_error_report hook.
 * The fixture points that hook at a recorder and answers key requests itself, so no test waits for
 * a person; TearDown puts both back. Settings, hook and keyboard entries are globals, so each test
 * relies on SetUp to begin from the defaults.
 */
#include "startup/attr_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "input/keyboard.h"
#include "screen/video.h"
#include "support/startup_support.h"

namespace {

namespace fs = std::filesystem;

// One complaint with the line and value as the parser held them. The defaulted comparison lets
// whole lists of reports be compared at once.
struct Report {
    int code;
    std::string line;
    std::string value;
    bool operator==(const Report&) const = default;
};
std::vector<Report> reports;
// Copies the parser's current line and value into strings right away, because they describe only
// the line being handled at this moment.
void record_report(int code) { reports.push_back({code, attr_current_line(), attr_current_value()}); }

int keys_read = 0;
// Answers Esc at once and counts the call, so a test can tell how often the code stopped for a
// key.
std::uint8_t counted_getkey() {
    ++keys_read;
    return key_esc;
}

// Each test works in a fresh current directory with the defaults in force.
class AttrFile : public ::testing::Test {
protected:
    void SetUp() override {
        saved = fs::current_path();
        // The process number in the name keeps test programs running at the same time out of each
        // other's directory.
        dir = fs::path(::testing::TempDir()) / ("attr_file_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        active_attr = 0x70;
        inactive_attr = 0x07;
        edit_attr = 0x0F;
        snow_flag = 0;
        reports.clear();
        attr_error_report = record_report;
        // Runs before the entry is saved and replaced, so that initialisation cannot undo the
        // counting version installed below.
        kbd_init();
        saved_getkey = kbd.getkey_entry;
        kbd.getkey_entry = counted_getkey;
        keys_read = 0;
    }
    void TearDown() override {
        attr_error_report = attr_file_error;
        kbd.getkey_entry = saved_getkey;
        // The test directory is left before it is deleted, so the process does not stay in a
        // directory that no longer exists.
        fs::current_path(saved);
        fs::remove_all(dir);
    }
    void write(const std::string& name, const std::string& content) {
        // Binary mode writes the bytes exactly as given, which the cases with carriage returns
        // need. A failed ASSERT here leaves only this helper, not the calling test.
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }

    fs::path saved, dir;
    std::uint8_t (*saved_getkey)() = nullptr;
};

struct Settings {
    int av, iv, ev, snow;
};
constexpr Settings defaults = {0x70, 0x07, 0x0F, 0};

// Errors do not stop a value from being stored. A number whose low byte is 0 is reported yet still
// sets the attribute to 0, and an unknown command with an "=" is reported as code 0 and then
// treated as AV, so "FOO=1" sets active_attr to 1. A bad SNOW value leaves the flag as it was.
TEST_F(AttrFile, LinesSetTheSettingsOrReportWhatIsWrong) {
    struct Case {
        std::string content;
        Settings settings;
        std::vector<Report> reports;
    };
    // Spaces and carriage returns are dropped and letters become capitals before parsing, so "A V
    // = 1 2" means AV=12. A tab is kept, which makes a line with only a tab an unknown command,
    // while empty lines pass silently. Numbers keep their low byte: 300 gives 300 - 256 = 44 and
    // -1 gives 255. Clamping comes first, so 3000000000 turns into 2147483647 and then 255.
    const std::vector<Case> cases = {
        {"av = 112\n", {112, 7, 15, 0}, {}},
        {"AV=300\n", {44, 7, 15, 0}, {}},
        {"AV=1\nIV=2\nEV=3\nSNOW=Y\n", {1, 2, 3, 1}, {}},
        {"SNOW=YES\n", {0x70, 7, 15, 1}, {}},
        {"snow=no\n", {0x70, 7, 15, 0}, {}},
        {"SNOW=\n", {0x70, 7, 15, 0}, {{6, "SNOW=", ""}}},
        {"SNOW=MAYBE\n", {0x70, 7, 15, 0}, {{6, "SNOW=MAYBE", "MAYBE"}}},
        {"FOO=1\n", {1, 7, 15, 0}, {{0, "FOO=1", "1"}}},
        {"AVX=5\n", {5, 7, 15, 0}, {{0, "AVX=5", "5"}}},
        {"SNOWY=8\n", {8, 7, 15, 0}, {{0, "SNOWY=8", "8"}}},
        {"AV=0\n", {0, 7, 15, 0}, {{3, "AV=0", "0"}}},
        {"IV=256\n", {0x70, 0, 15, 0}, {{2, "IV=256", "256"}}},
        {"EV=abc\n", {0x70, 7, 0, 0}, {{4, "EV=ABC", "ABC"}}},
        {"IV=-1\nEV=15xyz\nAV=+7\n", {7, 255, 15, 0}, {}},
        {"AV=00000000012\n", {1, 7, 15, 0}, {}},     // only ten characters of the value count
        // A number too large for the 32-bit long is clamped to its largest.
        {"AV=3000000000\n", {255, 7, 15, 0}, {}},
        {"EV=4294967296\n", {0x70, 7, 255, 0}, {}},
        {"IV=2147483648\n", {0x70, 255, 15, 0}, {}},
        {"AV=1\nAV=2\n", {2, 7, 15, 0}, {}},
        {"AV=9", {9, 7, 15, 0}, {}},
        {"\n   \n\r\n\t\n", {0x70, 7, 15, 0}, {{0, "\t", ""}}},
        {"AV=112\r\nSNOW=Y\r\n\r\n", {112, 7, 15, 1}, {}},
        {"NOEQUALS\nIV=3\n", {0x70, 3, 15, 0}, {{0, "NOEQUALS", ""}}},
        {"A V = 1 2\n", {12, 7, 15, 0}, {}},
    };
    for (const Case& c : cases) {
        // The cases share one test, so the defaults are set again by hand; SetUp ran only once,
        // before the loop.
        active_attr = 0x70, inactive_attr = 7, edit_attr = 15, snow_flag = 0;
        reports.clear();
        write("TVATTR.SET", c.content);
        attr_file_read("TVATTR.SET");
        const Settings got = {active_attr, inactive_attr, edit_attr, snow_flag};
        EXPECT_EQ(got.av, c.settings.av) << c.content;
        EXPECT_EQ(got.iv, c.settings.iv) << c.content;
        EXPECT_EQ(got.ev, c.settings.ev) << c.content;
        EXPECT_EQ(got.snow, c.settings.snow) << c.content;
        EXPECT_EQ(reports, c.reports) << c.content;
    }
}

TEST_F(AttrFile, LongLinesAreReadInPiecesOf79Characters) {
    // 79 characters and the line feed: one line.
    write("TVATTR.SET", "AV=" + std::string(73, ' ') + "113\n");
    // The line is 3 + 73 + 3 = 79 characters, the longest that stays whole.
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(active_attr, 113);
    EXPECT_TRUE(reports.empty());

    // 80 characters: the 80th starts a line of its own.
    write("TVATTR.SET", "AV=" + std::string(74, ' ') + "114\n");
    attr_file_read("TVATTR.SET");
    // The first piece ends after "11", so the attribute becomes 11 and not 114. The "4" left over
    // has no "=" and is reported as an unknown command.
    EXPECT_EQ(active_attr, 11);
    EXPECT_EQ(reports, (std::vector<Report>{{0, "4", ""}}));

    // Each piece of a long line is a command of its own.
    reports.clear();
    // Four characters and 75 spaces make exactly 79, so each setting starts a new piece although
    // the file has only one line feed.
    write("TVATTR.SET", "IV=5" + std::string(75, ' ') + "EV=9" + std::string(75, ' ') + "SNOW=Y\n");
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(inactive_attr, 5);
    EXPECT_EQ(edit_attr, 9);
    EXPECT_EQ(snow_flag, 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(AttrFile, MissingFileChangesNothingAndTheNameIsFoundInAnyCase) {
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(active_attr, defaults.av);
    EXPECT_TRUE(reports.empty());
    // The file is written in small letters and asked for in capitals, so the reader has to find it
    // without regard to case.
    write("tvattr.set", "AV=33\n");
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(active_attr, 33);
}

TEST_F(AttrFile, ParseSplitsKeyAndValue) {
    struct Case {
        const char* line;
        int command;
        const char* value;
        bool reported;
    };
    // The commands AV, IV, EV and SNOW are numbered 1 to 4. An unknown key before an "=" is
    // reported but still returns 1, and a line without "=" returns 0 with an empty value. The
    // first "=" divides the line, so "AV==3" has the value "=3". An empty value, as in "IV=", is
    // no error at this stage.
    const Case cases[] = {
        {"AV=12", 1, "12", false},       {"IV=", 2, "", false},
        {"EV=1234567890123", 3, "1234567890", false},
        {"SNOW=Y", 4, "Y", false},       {"SNOWY=Y", 1, "Y", true},
        {"A=1", 1, "1", true},           {"=5", 1, "5", true},
        {"AV==3", 1, "=3", false},       {"NOEQ", 0, "", true},
        {"AVAVAV=1", 1, "1", true},      {"", 0, "", true},
    };
    for (const Case& c : cases) {
        reports.clear();
        // Starts with other text so that a parser that left the value alone, instead of emptying
        // it, would be caught.
        char value[attr_value_size] = "junk";
        EXPECT_EQ(attr_line_parse(c.line, value), c.command) << c.line;
        EXPECT_STREQ(value, c.value) << c.line;
        EXPECT_EQ(reports.size(), c.reported ? 1u : 0u) << c.line;
        if (c.reported) {
            EXPECT_EQ(reports[0].code, 0);
        }
    }
}

TEST_F(AttrFile, WriterProducesTheFourLinesThatReadBack) {
    active_attr = 112, inactive_attr = 7, edit_attr = 255, snow_flag = 1;
    attr_file_write("OUT.SET");
    EXPECT_EQ(test_file_read("OUT.SET"), "AV=112\nIV=7\nEV=255\nSNOW=Y\n");
    snow_flag = 0;
    attr_file_write("OUT.SET");
    EXPECT_EQ(test_file_read("OUT.SET"), "AV=112\nIV=7\nEV=255\nSNOW=N\n");

    active_attr = 1, inactive_attr = 2, edit_attr = 3, snow_flag = 1;
    attr_file_write("OUT.SET");
    // Overwrites the settings with values that differ from those in the file, so that the checks
    // below can only succeed if the reader restored each one.
    active_attr = inactive_attr = edit_attr = 0x55, snow_flag = 0;
    attr_file_read("OUT.SET");
    EXPECT_EQ(active_attr, 1);
    EXPECT_EQ(inactive_attr, 2);
    EXPECT_EQ(edit_attr, 3);
    EXPECT_EQ(snow_flag, 1);
    // Neither writing nor reading asked for a key, so no error message interrupted the round trip.
    EXPECT_EQ(keys_read, 0);
}

std::string screen_row(int row, int columns) {
    std::string text;
    const std::uint8_t* surface = video_surface();
    // Character bytes are at even offsets and attributes at odd ones. Rows count from 1, while c
    // starts at 0 for column 1.
    for (int c = 0; c < columns; ++c) text += static_cast<char>(surface[((row - 1) * 80 + c) * 2]);
    return text;
}

int screen_attr(int column, int row) { return video_surface()[((row - 1) * 80 + column - 1) * 2 + 1]; }

// Kept outside the test because the lambda that fills it captures nothing.
std::string screen_seen;   // the screen while the message box waited
TEST_F(AttrFile, WriterReportsAFileItCannotCreate) {
    // The message box waits until a key waits; the writer then reads it.
    const auto saved_keypressed = kbd.keypressed_entry;
    // Each poll takes a new picture of the 25 rows, so the last one shows the box as it stood when
    // the wait ended. Returning true ends the wait, and the key itself then comes from
    // counted_getkey.
    kbd.keypressed_entry = [] {
        screen_seen.clear();
        for (int row = 1; row <= 25; ++row) screen_seen += screen_row(row, 80);
        return true;
    };
    // Without a window the message goes to the console: stderr while the
    // terminal is not up.
    ::testing::internal::CaptureStderr();
    attr_file_write("NO SUCH DIR\\OUT.SET");
    // The message may appear on the console or in a box on the screen, so both texts are searched
    // together.
    const std::string said = ::testing::internal::GetCapturedStderr() + screen_seen;
    // TearDown restores only the getkey entry, so this one has to be put back here.
    kbd.keypressed_entry = saved_keypressed;
    EXPECT_FALSE(fs::exists("NO SUCH DIR"));
    EXPECT_EQ(keys_read, 1);
    // The spaces of the given name are missing in the message: "NO SUCH DIR" comes out as
    // NOSUCHDIR.
    EXPECT_NE(said.find("Cannot Create File NOSUCHDIR\\OUT.SET"), std::string::npos) << said;
}

TEST_F(AttrFile, ErrorScreenShowsFileLineAndValueAndWaitsForAKey) {
    // Puts the real error screen in place of the recorder for this test.
    attr_error_report = attr_file_error;
    std::uint8_t* surface = video_surface();
    // Marks ten rows, characters and attributes alike. The error screen clears eight of them, and
    // row 9 must still show the marks.
    for (int i = 0; i < 80 * 10 * 2; ++i) surface[i] = 'x';
    write("TVATTR.SET", "iv = 0\n");
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(keys_read, 1);
    const std::string banner = "****** ERROR in Parameter Setup File TVATTR.SET ******";
    EXPECT_EQ(screen_row(1, 80), banner + std::string(80 - banner.size(), ' '));
    const std::string second = "Invalid Parameter : 0, In Line : ";
    EXPECT_EQ(screen_row(2, 80), second + std::string(80 - second.size(), ' '));
    EXPECT_EQ(screen_row(3, 80), "IV=0" + std::string(76, ' '));
    for (int row = 4; row <= 8; ++row) EXPECT_EQ(screen_row(row, 80), std::string(80, ' ')) << row;
    EXPECT_EQ(screen_row(9, 3), "xxx");
    for (int row = 1; row <= 8; ++row)
        for (int column = 1; column <= 80; ++column) ASSERT_EQ(screen_attr(column, row), 0x0F);

    write("TVATTR.SET", "COLOUR=1\n");
    attr_file_read("TVATTR.SET");
    // The count runs on from the first error, so 2 means one more key for this one.
    EXPECT_EQ(keys_read, 2);
    EXPECT_EQ(screen_row(2, 26), "Unknown Command In Line : ");
    EXPECT_EQ(screen_row(3, 9), "COLOUR=1 ");
    EXPECT_EQ(active_attr, 1);
}

TEST_F(AttrFile, RandomAndOversizedFilesNeverCrash) {
    // A fixed seed gives the same files on every run, so a failure can be repeated.
    std::mt19937 random(99);
    // Letters of the real commands, separators, digits and two odd bytes make nearly valid lines
    // likely. Even rounds draw from this set and odd rounds use arbitrary bytes.
    const std::string alphabet = "AVIESNOWY= \n\r0123456789-+\x01\xFF";
    for (int round = 0; round < 60; ++round) {
        std::string content;
        const int length = static_cast<int>(random() % 3000);
        for (int i = 0; i < length; ++i)
            content += round % 2 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
        write("TVATTR.SET", content);
        attr_file_read("TVATTR.SET");
        for (const Report& r : reports) {
            // Whatever the file contains, a line is at most 79 characters and a value at most 10.
            ASSERT_LE(r.line.size(), 79u);
            ASSERT_LE(r.value.size(), 10u);
        }
        reports.clear();
    }
    active_attr = defaults.av;
    write("TVATTR.SET", std::string(1 << 20, 'A') + "\nAV=77\n" + std::string(1 << 20, '='));
    attr_file_read("TVATTR.SET");
    // Only the first 64 KiB are read: 830 pieces of A's, each reported as a
    // line without "=", and neither the AV line nor the "===" pieces after it.
    EXPECT_EQ(active_attr, defaults.av);
    EXPECT_EQ(reports.size(), 830u);
    // 65536 = 829 * 79 + 45, so the 830th and last piece is 45 letters long.
    EXPECT_EQ(reports.back(), (Report{0, std::string(65536 % 79, 'A'), ""}));
}

TEST_F(AttrFile, ReadingStopsAfterSixtyFourKibibytes) {
    constexpr std::size_t bound = 64 * 1024;
    const std::string av = "AV=77\n";
    // The filler is shortened by the six bytes of the AV line, so that its line feed is byte
    // 65536, the last one read. Empty lines are not reported, which keeps the reports empty.
    write("TVATTR.SET", std::string(bound - av.size(), '\n') + av);
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(active_attr, 77) << "the line that ends at the bound is read";
    write("TVATTR.SET", std::string(bound, '\n') + av);
    attr_file_read("TVATTR.SET");
    EXPECT_EQ(active_attr, 77) << "the line after the bound is not";
    EXPECT_TRUE(reports.empty());
}

// A name that is no plain file (nor a link to one) holds no settings and is
// not waited on: a FIFO without a writer, an endless device.
TEST_F(AttrFile, AFifoOrALinkToADeviceIsPassedOverAtOnce) {
    struct Case {
        const char* what;
        std::function<void()> make;
        int av;   // what the read leaves in active_attr
    };
    const Case cases[] = {
        {"FIFO", [] { ASSERT_EQ(::mkfifo("TVATTR.SET", 0600), 0); }, defaults.av},
        {"link to /dev/zero", [] { fs::create_symlink("/dev/zero", "TVATTR.SET"); }, defaults.av},
        {"directory", [] { fs::create_directory("TVATTR.SET"); }, defaults.av},
        {"link to a plain file",
         [this] {
             write("PLAIN.SET", "AV=33\n");
             fs::create_symlink("PLAIN.SET", "TVATTR.SET");
         },
         33},
    };
    for (const Case& c : cases) {
        // Removes a link itself and not what it points to.
        fs::remove_all("TVATTR.SET");
        active_attr = defaults.av;
        c.make();
        // Reading in another thread lets this one notice a reader that is stuck, where a direct
        // call would hang the whole test.
        auto read = std::async(std::launch::async, [] { attr_file_read("TVATTR.SET"); });
        const bool done = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!done) {
            // Lets a reader waiting for the FIFO's writer go, so the test ends.
            const int writer = ::open("TVATTR.SET", O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // The other thread must be finished before active_attr and the reports are looked at,
        // since it writes both.
        read.wait();
        EXPECT_TRUE(done) << c.what << ": start-up waited";
        EXPECT_EQ(active_attr, c.av) << c.what;
        EXPECT_TRUE(reports.empty()) << c.what;
    }
}

}  // namespace
