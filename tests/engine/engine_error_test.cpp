/*
 * Checks how an engine error becomes fatal, how it is reported and how it ends the program. An
 * operation leaves its number in engine_error; check_io turns a non-zero number into engine_fatal
 * and writes the report TVIOERR.OR; handle_fatal then shows the screen and ends the run. The first
 * fatal error wins until engine_clear_error resets both numbers. Tests of the report call check_io
 * directly in this process, while those that reach the end of the program run it in a child.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/data_file.h"
#include "support/engine_support.h"
#include "support/key_script.h"

namespace {

using engine_test::file_text;

// Numbers without an entry get a common text instead of a null pointer. The cases cover 0, gaps
// such as 7 and 1006, and 65535, the largest value the type can hold.
TEST(ErrorMessage, TableAndUnknownNumbers) {
    struct Case {
        std::uint16_t number;
        const char* text;
    };
    for (const Case c : {Case{1, "Invalid DOS function code"}, Case{2, "File not found"}, Case{3, "Path not found"},
                         Case{5, "File access denied"}, Case{17, "Cannot rename across drives"},
                         Case{100, "Disk read error"}, Case{101, "Disk write error"},
                         Case{204, "Invalid pointer operation"},
                         Case{1002, "Key length is greater than max key length"},
                         Case{1003, "Data File created with different record size"},
                         Case{1004, "Index File created with different key or page size"},
                         Case{2000, "Illegal attempt to alter STATUS record"}, Case{0, "UnRecognized"},
                         Case{7, "UnRecognized"}, Case{31, "UnRecognized"}, Case{1006, "UnRecognized"},
                         Case{65535, "UnRecognized"}}) {
        EXPECT_STREQ(error_message(c.number), c.text) << c.number;
    }
}

TEST(ErrorTimeText, TwentyFourCharactersInEnglish) {
    std::tm when{};
    // The fields of std::tm count years from 1900 and months and weekdays from 0, with Sunday as
    // 0. So 91, 0 and 1 must come out as 1991, Jan and Mon.
    when.tm_year = 91;
    when.tm_mon = 0;
    when.tm_mday = 7;
    when.tm_wday = 1;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 30;
    // Twenty-four characters and the terminating zero. Day and hour are padded to two digits,
    // which keeps the length the same for every date tried here.
    char text[25];
    error_time_text(when, text);
    EXPECT_STREQ(text, "Mon Jan 07 09:05:30 1991");
    when = std::tm{};
    when.tm_year = 126;
    when.tm_mon = 11;
    when.tm_mday = 31;
    when.tm_wday = 4;
    when.tm_hour = 23;
    when.tm_min = 59;
    when.tm_sec = 59;
    error_time_text(when, text);
    EXPECT_STREQ(text, "Thu Dec 31 23:59:59 2026");
}

class ErrorReportTest : public engine_test::EngineScratch {
protected:
    void TearDown() override {
        // The error numbers outlive the fixture object, so a fatal error left standing would carry
        // over into the next test of this process.
        engine_clear_error();
        EngineScratch::TearDown();
    }
};

// The report's first line: the title and a time such as "Mon Jan 07
// 09:05:30 1991", then an empty line.
bool report_opening_valid(const std::string& text) {
    const std::string title = "Database I/O Fatal Error generated at ";
    // The 28 is the 24 characters of the time and the 4 of the two line ends. Checking the length
    // here keeps the substr and the indexing below inside the text.
    if (text.compare(0, title.size(), title) != 0 || text.size() < title.size() + 28) return false;
    const std::string when = text.substr(title.size(), 24);
    const std::string weekdays = "SunMonTueWedThuFriSat";
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto in_list = [](const std::string& list, const std::string& name) {
        const auto at = list.find(name);
        // The lists are names of three letters run together, so only a match at a multiple of 3 is
        // a name. "unM" is found at 1 in the weekdays and is refused.
        return at != std::string::npos && at % 3 == 0;
    };
    // A 9 stands for a digit, while spaces and colons stand for themselves. The letters w and m
    // are not checked in the loop; in_list judges those places afterwards.
    const std::string shape = "www mmm 99 99:99:99 9999";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9' && !std::isdigit(static_cast<unsigned char>(when[i]))) return false;
        if ((shape[i] == ' ' || shape[i] == ':') && when[i] != shape[i]) return false;
    }
    return in_list(weekdays, when.substr(0, 3)) && in_list(months, when.substr(4, 3)) &&
           text.compare(title.size() + 24, 4, "\r\n\r\n") == 0;
}

// Title, time and the two line ends: 38 + 24 + 4 = 66 characters. The time differs from run to
// run, so tests check the opening by its shape and compare exactly only from here on.
constexpr std::size_t report_opening_size = 38 + 24 + 4;
const std::string short_read_report_rest = "Error 100 Disk read error\r\n\r\nFile: ADDRES1.DAT\r\nRecord: 12\r\n";

TEST_F(ErrorReportTest, FirstErrorIsLoggedAndLaterOnesChangeNothing) {
    engine_error = 100;
    check_io("ADDRES1.DAT", 12);
    EXPECT_EQ(engine_fatal, 100);
    const std::string first = file_text(path("TVIOERR.OR"));
    EXPECT_TRUE(report_opening_valid(first)) << first;
    EXPECT_EQ(first.substr(report_opening_size), short_read_report_rest);

    // The second error has another number, file and record, so any trace of it in engine_fatal or
    // in the report would show.
    engine_error = 101;
    check_io("ADDRES1.K1", 3);
    EXPECT_EQ(engine_fatal, 100);
    EXPECT_EQ(file_text(path("TVIOERR.OR")), first);

    engine_clear_error();
    EXPECT_EQ(engine_error, 0);
    EXPECT_EQ(engine_fatal, 0);
}

TEST_F(ErrorReportTest, NoErrorMeansNoReport) {
    engine_error = 0;
    check_io("ADDRES1.DAT", 1);
    EXPECT_EQ(engine_fatal, 0);
    EXPECT_FALSE(std::filesystem::exists(path("TVIOERR.OR")));
}

TEST_F(ErrorReportTest, WithoutAFileNameTheFileLinesAreLeftOut) {
    // The old text is longer than the new report, so the exact comparison below fails if the file
    // is overwritten from its start without being cut off first.
    std::ofstream(path("TVIOERR.OR")) << std::string(500, 'x');   // an older, longer report
    engine_error = 7;
    check_io("", 0);
    const std::string text = file_text(path("TVIOERR.OR"));
    EXPECT_TRUE(report_opening_valid(text)) << text;
    EXPECT_EQ(text.substr(report_opening_size), "Error 7 UnRecognized\r\n\r\n");
}

TEST_F(ErrorReportTest, AReportThatCannotBeWrittenStillMakesTheErrorFatal) {
    // A directory under the report's name makes it impossible to create the file. The error must
    // still become fatal, or the engine would carry on after it.
    std::filesystem::create_directory(path("TVIOERR.OR"));
    engine_error = 5;
    check_io("X.DAT", 0);
    EXPECT_EQ(engine_fatal, 5);
    EXPECT_TRUE(std::filesystem::is_directory(path("TVIOERR.OR")));
}

// An error that was never checked is not fatal: the run goes on.
TEST_F(ErrorReportTest, HandleFatalReturnsWhileNothingWasReported) {
    engine_error = 100;
    handle_fatal();
    EXPECT_EQ(engine_fatal, 0);
    EXPECT_FALSE(std::filesystem::exists(path("TVIOERR.OR")));
}

TEST_F(ErrorReportTest, FatalScreenShowsTheNumberAndItsTextThenEnds) {
    engine_error = 7;
    // handle_fatal acts only on an error that check_io has made fatal, so this call has to come
    // first. The child started below inherits that state.
    check_io("", 0);
    EXPECT_FATAL(handle_fatal(), 7, "UnRecognized");
}

TEST_F(ErrorReportTest, FatalScreenWaitsForOneKeyBeforeTheEnd) {
    engine_error = 1003;
    check_io("", 0);
    EXPECT_EXIT(
        {
            engine_test::input_at_end();
            KeyScript keys({'x'});
            keys.on_read([](int) { std::fputs("\n[key read]\n", stderr); });
            handle_fatal();
        },
        testing::ExitedWithCode(0),
        engine_test::text_in_order({"Database I/O Fatal Error generated at  1003",
                                    "Data File created with different record size", "Press Any Key to Continue",
                                    "[key read]"}));
}

// A short read of record 12 of a data file, end to end: the report, the screen
// and the exit.
TEST_F(ErrorReportTest, ShortReadOfADataRecordEndToEnd) {
    DataFile file{};
    data_file_create(&file, "ADDRES1.DAT", 64);
    std::vector<std::uint8_t> image(64, 0);
    std::int32_t n = 0;
    // Eleven adds fill records 1 to 11, which makes 12 the first record past the end and fits the
    // record number in short_read_report_rest.
    for (int i = 0; i < 11; ++i) data_record_add(&file, n, image.data());
    EXPECT_FATAL(data_record_read(&file, 12, image.data()), 100, "Disk read error");
    const std::string report = file_text(path("TVIOERR.OR"));
    EXPECT_TRUE(report_opening_valid(report)) << report;
    EXPECT_EQ(report.substr(report_opening_size), short_read_report_rest);
    data_file_close(&file);
}

// Once an error is fatal, the operations of the engine touch no file.
TEST_F(ErrorReportTest, AfterAFatalErrorNoFileIsTouched) {
    DataFile file{};
    data_file_create(&file, "KEEP.DAT", 32);
    std::vector<std::uint8_t> image(32, 0x5A);
    std::int32_t n = 0;
    data_record_add(&file, n, image.data());
    data_file_flush(&file);
    const auto before = engine_test::file_bytes(path("KEEP.DAT"));
    // The error is made fatal inside the child, so engine_fatal in the parent is untouched and the
    // close at the end still works normally. The refused write carries bytes of 1 against the 0x5A
    // on disk, so it could not go unnoticed.
    EXPECT_FATAL(
        {
            engine_error = 101;
            check_io("KEEP.DAT", 1);
            data_record_write(&file, 1, std::vector<std::uint8_t>(32, 1).data());
        },
        101, "Disk write error");
    EXPECT_EQ(engine_test::file_bytes(path("KEEP.DAT")), before);
    data_file_close(&file);
}

}  // namespace
