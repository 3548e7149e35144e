// The whole program in scripted and headless use: keys on standard input,
// the screens it waited on on standard output, the files checked by their
// bytes and by addrdb.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "app/fix_run.h"
#include "app/journal.h"
#include "platform/dos_file.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"
#include "support/program_run.h"

namespace {

using db_fixture::Person;
using db_fixture::RawData;
using db_fixture::Record;
using db_fixture::TempDir;

// The escape sequence a terminal sends for F10.
const std::string f10 = "\x1b[21~";
// This byte also begins the F10 sequence, so input such as esc + f10 relies on the program telling
// a lone Esc from the start of a sequence.
const std::string esc = "\x1b";
// The order is shared by Snapshot::files and by file_index, so a position in one is valid in the
// others.
const char* const database_files[] = {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"};
constexpr std::size_t record_size = address_record_size;

// ---- Running the program --------------------------------------------------------

ProgramResult addrfix(const std::string& data_dir, const std::string& keys, const std::string& cwd,
                      double seconds = ProgramRun{}.seconds) {
    // The keys are the program's whole input. Once they are used up it meets the end of the input,
    // which on the recovery screen ends it with status 1, as Esc does.
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {data_dir};
    run.input = keys;
    run.directory = cwd;
    run.seconds = seconds;
    return program_run(run);
}

ProgramResult addrdb(std::vector<std::string> args) {
    ProgramRun run;
    run.program = build_program("addrdb");
    run.args = std::move(args);
    return program_run(run);
}

// The screens of a transcript, each a list of its rows.
std::vector<std::vector<std::string>> screens_of(const std::string& transcript) {
    // Splits the transcript at its separator rows, each of which starts a new screen. A last line
    // without a newline still counts, because the end of the text then serves as the line's end.
    const std::string separator(80, '=');
    std::vector<std::vector<std::string>> screens;
    std::size_t at = 0;
    while (at < transcript.size()) {
        std::size_t end = transcript.find('\n', at);
        if (end == std::string::npos) end = transcript.size();
        const std::string line = transcript.substr(at, end - at);
        at = end + 1;
        if (line == separator) {
            screens.emplace_back();
            continue;
        }
        // Lines ahead of the first separator belong to no screen and are dropped.
        if (!screens.empty()) screens.back().push_back(line);
    }
    while (!screens.empty() && screens.back().empty()) screens.pop_back();
    // The loop above removes empty screens at the end, so back() is the last screen that has rows;
    // the result may still be empty, which callers test before using front() or back().
    return screens;
}

bool screen_has(const std::vector<std::string>& screen, const std::string& text) {
    for (const std::string& row : screen)
        if (row.find(text) != std::string::npos) return true;
    return false;
}

// The row of the recovery window that holds `name`, without its frame.
std::string row_with(const std::vector<std::string>& screen, const std::string& name) {
    // The frame's vertical line takes three bytes in UTF-8, so offsets use bar.size() and not 1.
    const std::string bar = "\u2502";
    for (const std::string& row : screen) {
        // The name has to follow the left frame directly; the same name elsewhere in a row does
        // not count.
        if (row.rfind(bar + name, 0) != 0) continue;
        // Takes one bar off each end, which leaves the 78 columns that file_row builds.
        return row.substr(bar.size(), row.size() - 2 * bar.size());
    }
    return "";
}

// Counts glyphs, not bytes: the bar's block characters take three bytes each, so a std::string
// filled with one char could not build them.
std::string repeat(const char* glyph, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += glyph;
    return s;
}
const char* const bar_full = "\u2588";
const char* const bar_empty = "\u2591";

// The file row as the run leaves it: name, record counter (its last digit
// in column 19), then the summary or the bar.
std::string file_row(std::int32_t counter, const std::string& status) {
    // The number ends in column 19. For 6 the name is padded to 18 characters; for 1100000 it is
    // padded to 12, leaving one blank between them. The limit of 7 keeps a longer number from
    // cutting into the 11-character name. Four blanks and a 55-column status complete the 78
    // columns.
    const std::string number = std::to_string(counter);
    std::string row = "ADDRES1.DAT";
    row.resize(19 - std::min<std::size_t>(number.size(), 7), ' ');
    return row + number + "    " + status;
}

// Pads each part to a fixed width and cuts none: 15 + 14 + 26 = 55 columns, the length of the
// progress bar it replaces. "Copied 1045000," fills its 15 exactly, so the next part follows
// without a blank.
std::string summary(int copied, int purged, int deleted) {
    auto part = [](std::string text, std::size_t width) {
        if (text.size() < width) text.resize(width, ' ');
        return text;
    };
    return part("Copied " + std::to_string(copied) + ",", 15) + part("Purged " + std::to_string(purged) + ",", 14) +
           part("Deleted " + std::to_string(deleted) + " duplicates.", 26);
}

// ---- Files ----------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// The three database files by content, in the order of database_files.
struct Snapshot {
    Bytes files[3];
};

Snapshot snapshot(const std::string& dir) {
    Snapshot s;
    for (int i = 0; i < 3; ++i) s.files[i] = db_fixture::file_read(dir + "/" + database_files[i]);
    return s;
}

// Compares through a bool so that a difference prints the two sizes and not the files' bytes.
void expect_unchanged(const Snapshot& before, const std::string& dir) {
    const Snapshot after = snapshot(dir);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(after.files[i] == before.files[i])
            << database_files[i] << " changed: " << before.files[i].size() << " bytes before, "
            << after.files[i].size() << " after";
}

// The journal's name has the same prefix, so an empty result means that the journal is gone as
// well.
std::vector<std::string> temporary_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : dir_list(dir))
        if (name.rfind("TVFIX.", 0) == 0) found.push_back(name);
    return found;
}

std::int32_t le32(const Bytes& bytes, std::size_t at) {
    // Little-endian, put together unsigned and turned signed at the end, so that FE FF FF FF reads
    // as -2. The caller has to make sure that four bytes follow at.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

Record record_at(const Bytes& file, std::size_t n) {
    // Record 0 is the status record, so data record n starts at n times the record size. The file
    // must hold at least n + 1 records.
    return Record(file.begin() + static_cast<std::ptrdiff_t>(n * record_size),
                  file.begin() + static_cast<std::ptrdiff_t>((n + 1) * record_size));
}

// Counts of data records by kind; the status record is in none of them.
struct Census {
    int total = 0, live = 0, memo = 0, freed = 0;
};

Census census(const Bytes& data) {
    Census c;
    // The mixed database is 11 records long with its status record, which gives a total of 10.
    c.total = static_cast<int>(data.size() / record_size) - 1;
    for (int n = 1; n <= c.total; ++n) {
        const std::int32_t header = le32(data, static_cast<std::size_t>(n) * record_size);
        // The first four bytes tell the kind: 0 is a live record, -2 a memo record, and other
        // values are taken as freed, whose header links to the next freed record or holds -1 at
        // the chain's end.
        if (header == 0) ++c.live;
        else if (header == -2) ++c.memo;
        else ++c.freed;
    }
    return c;
}

// The export without its first column, the record number.
std::vector<std::string> export_without_numbers(const std::string& dir) {
    // A purge renumbers the records, so the number column differs before and after while the rest
    // of each line has to stay equal, in the same order.
    const ProgramResult r = addrdb({"export", dir});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < r.out.size()) {
        std::size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        const std::size_t comma = line.find(',');
        // The text from the first comma on is kept; a line without a comma is kept whole.
        lines.push_back(comma == std::string::npos ? line : line.substr(comma));
        at = end + 1;
    }
    return lines;
}

void expect_healthy(const std::string& dir) {
    // Relies on addrdb, a separate program, to judge the data file and its indexes; its output
    // explains a failure.
    const ProgramResult r = addrdb({"check", dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// ---- A small database with every kind of record -------------------------------------

Person person(const char* last, const char* first) {
    // mixed_data and mixed_purged both build their people here, so the expected records can be
    // compared with the program's byte by byte.
    Person p;
    p.last = last;
    p.first = first;
    p.add1 = std::string(first) + " Street 1";
    p.zip = "3000";
    return p;
}

// 1 Ames (memo 5 -> 7), 2 freed, 3 Brook, 4 freed, 5 memo, 6 Cole (memo 8),
// 7 memo, 8 memo, 9 a memo whose owner was freed, 10 Dunn.
RawData mixed_data() {
    // The order of the add calls sets the record numbers, starting at 1, and the memo links and
    // free links below refer to those numbers. Inserting a record means renumbering them, here and
    // in mixed_purged.
    RawData d;
    d.add(db_fixture::record_person(person("Ames", "Ann"), 5));
    d.add(db_fixture::record_freed(4));
    d.add(db_fixture::record_person(person("Brook", "Bob")));
    d.add(db_fixture::record_freed(-1));
    d.add(db_fixture::record_memo("Ames, first part.", 7));
    d.add(db_fixture::record_person(person("Cole", "Cy"), 8));
    d.add(db_fixture::record_memo("Ames, second part.", 0));
    d.add(db_fixture::record_memo("Cole alone.", 0));
    d.add(db_fixture::record_memo("Left behind by a freed owner.", 0));
    d.add(db_fixture::record_person(person("Dunn", "Di")));
    // The free chain starts at record 2, whose header leads to 4, where -1 ends it; these two
    // fields have to agree with the headers.
    d.first_free = 2;
    d.free_count = 2;
    return d;
}

// What the purge must make of it: memo records before their owner, all
// renumbered from 1, nothing freed.
std::vector<Record> mixed_purged() {
    // Links are rewritten along with the numbers. Ames's memos 5 and 7 become 1 and 2, and Ames
    // becomes record 3 pointing at 1; Cole's memo 8 becomes 5, ahead of Cole at 6. The freed
    // records 2 and 4 and the ownerless memo 9 drop out, which leaves 7 of 10.
    return {
        db_fixture::record_memo("Ames, first part.", 2),
        db_fixture::record_memo("Ames, second part.", 0),
        db_fixture::record_person(person("Ames", "Ann"), 1),
        db_fixture::record_person(person("Brook", "Bob")),
        db_fixture::record_memo("Cole alone.", 0),
        db_fixture::record_person(person("Cole", "Cy"), 5),
        db_fixture::record_person(person("Dunn", "Di")),
    };
}

// Keeps the program's current directory apart from the data directory, so a fatal report, which is
// written to the current directory, cannot be confused with a change to the data.
class HeadlessRun : public ::testing::Test {
protected:
    std::string data() const { return data_dir.path(); }
    TempDir data_dir;
    TempDir cwd;
};

// ---- Tests -----------------------------------------------------------------------------

TEST_F(HeadlessRun, HelpPrintsTheUsageAndTouchesNothing) {
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {"--help"};
    run.directory = cwd.path();
    const ProgramResult r = program_run(run);
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"Usage: addrfix [DATADIR]", "-CS", "-LCD", "-K", "printf", "Exit status"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    EXPECT_EQ(r.out.find(std::string(80, '=')), std::string::npos) << "no screen was printed";
    EXPECT_TRUE(dir_list(cwd.path()).empty());
}

TEST_F(HeadlessRun, PurgeKeepsTheLiveRecordsWithTheirMemosInOrder) {
    db_fixture::db_write_raw(data(), mixed_data());
    const ProgramResult r = addrfix(data(), f10, cwd.path());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;

    const Bytes file = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    const std::vector<Record> expected = mixed_purged();
    // Seven records and the status record.
    ASSERT_EQ(file.size(), (expected.size() + 1) * record_size);
    EXPECT_EQ(le32(file, 0), -1) << "no free chain";
    EXPECT_EQ(le32(file, 4), 0);
    // Offset 12 counts the status record as well: 7 + 1 = 8.
    EXPECT_EQ(le32(file, 12), static_cast<std::int32_t>(expected.size() + 1));
    EXPECT_EQ(le32(file, 16), static_cast<std::int32_t>(record_size));
    for (std::size_t n = 1; n <= expected.size(); ++n)
        EXPECT_EQ(record_at(file, n), expected[n - 1]) << "record " << n;
    expect_healthy(data());
    EXPECT_TRUE(temporary_files(data()).empty());

    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    const auto& last = screens.back();
    // total 10, memo 4 (one of them the orphan), copied 4: purged 2.
    EXPECT_EQ(row_with(last, "ADDRES1.DAT"), file_row(6, summary(4, 2, 0)));
    EXPECT_TRUE(screen_has(last, "Process Completed - Press Any Key to Continue"));
    EXPECT_TRUE(screen_has(last, "Fix Module for ADDRESS"));
    EXPECT_TRUE(screen_has(last, "Data File    Processed        Status.........................................."));
}

TEST_F(HeadlessRun, WithoutPurgeOnlyTheIndexesAreRebuilt) {
    const RawData d = mixed_data();
    db_fixture::db_write_raw(data(), d);
    const Bytes before = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    // Damage index 1 so that only a rebuild makes the database healthy.
    db_fixture::file_resize(data_dir.file("ADDRES1.K1"), 1049);
    // Shows that the damage is noticed, so the healthy result after the run has to come from the
    // rebuild.
    ASSERT_NE(addrdb({"check", data()}).status, 0);

    const ProgramResult r = addrfix(data(), "n" + f10, cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db_fixture::file_read(data_dir.file("ADDRES1.DAT")), before);
    expect_healthy(data());
    EXPECT_TRUE(temporary_files(data()).empty());
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    // The counter leaves memo records out: 10 - 4 = 6, the same as with a purge, although the file
    // keeps its 10 records. Without a purge the full bar stays in place of the summary.
    EXPECT_EQ(row_with(screens.back(), "ADDRES1.DAT"), file_row(6, repeat(bar_full, 55)));
}

TEST_F(HeadlessRun, TheDataDirectoryMayBeAHostPathADosPathOrLeftOut) {
    // Builds the DOS spelling of the same directory: a drive letter, and backslashes for slashes.
    // The letters keep their case, so the program has to find the directory on a host whose names
    // are case-sensitive.
    std::string dos_form = "C:" + data();
    for (char& c : dos_form)
        if (c == '/') c = '\\';
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool run_in_data;   // the current directory is the data directory
    };
    const Case cases[] = {
        {"host path", {data()}, false},
        {"DOS path, lower case", {dos_form}, false},
        {"a slash switch first: the current directory", {"/lcd"}, true},
        {"no argument: the current directory", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written again for each case, which brings back the two freed records; finding none
        // afterwards shows that this run reached this directory.
        db_fixture::db_write_raw(data(), mixed_data());
        ProgramRun run;
        run.program = build_program("addrfix");
        run.args = c.args;
        run.input = f10;
        // The cases that name no directory only work when started inside the data directory.
        run.directory = c.run_in_data ? data() : cwd.path();
        const ProgramResult r = program_run(run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(census(db_fixture::file_read(data_dir.file("ADDRES1.DAT"))).freed, 0);
        expect_healthy(data());
    }
}

TEST_F(HeadlessRun, StartedByTheMenuWithItsBlockTheRunGoesThrough) {
    db_fixture::db_write_raw(data(), mixed_data());
    ProgramRun run;
    run.program = build_program("tvmenu");
    // The words after "--" are the program for the menu to start and that program's own arguments.
    run.args = {"--", build_program("addrfix"), data(), "-lcd"};
    run.input = f10;
    run.directory = cwd.path();
    const ProgramResult r = program_run(run);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes file = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    EXPECT_EQ(file.size(), (mixed_purged().size() + 1) * record_size);
    expect_healthy(data());
    EXPECT_NE(r.out.find("Process Completed - Press Any Key to Continue"), std::string::npos);
}

TEST_F(HeadlessRun, EscOnTheRecoveryScreenChangesNothing) {
    db_fixture::db_write_raw(data(), mixed_data());
    const Snapshot before = snapshot(data());
    // The database is written once and the three runs follow each other on it, so each has to
    // leave it untouched. The empty string tests the end of the input, and the last one that an
    // answer of N alone does nothing.
    for (const std::string& keys : {std::string(), esc, "n" + esc}) {
        const ProgramResult r = addrfix(data(), keys, cwd.path());
        EXPECT_EQ(r.status, 1);
        const auto screens = screens_of(r.out);
        ASSERT_FALSE(screens.empty());
        EXPECT_TRUE(screen_has(screens.back(), "Press Esc to Abort or F10 to Continue."));
        expect_unchanged(before, data());
        EXPECT_TRUE(temporary_files(data()).empty());
    }
    EXPECT_TRUE(dir_list(cwd.path()).empty()) << "no report file";
}

// Keys that pass the abort window once per live record of the first pass
// (4 in the mixed database), then stop at the first live record of the
// second pass with `last`.
std::string through_first_pass_then(const std::string& last) {
    // F10 leaves the recovery screen. Each "x" then opens the abort window at a live record and
    // the F10 after it resumes, four times for Ames, Brook, Cole and Dunn. The fifth "x" opens the
    // window in the second pass, where last decides.
    std::string keys = f10;
    for (int i = 0; i < 4; ++i) keys += "x" + f10;
    return keys + "x" + last;
}

TEST_F(HeadlessRun, EscInTheSecondPassLeavesTheOldFilesAndNoTemporaryFile) {
    struct Case {
        const char* what;
        std::string answer;   // typed before F10
        int cells;            // the bar where the second pass stops
    };
    // The bar has 55 cells. When purging, the first live record in the temporary file is Ames at
    // 3, after two memos: 55 * 3 / 7 = 23.6 gives 24. Without a purge it is record 1 of 10: 5.5
    // gives 6.
    const Case cases[] = {
        // At record 3 of the 7 in the temporary file.
        {"purging", "", 24},
        // At record 1 of the 10 in the old file, read again.
        {"not purging", "n", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db_fixture::db_write_raw(data(), mixed_data());
        const Snapshot before = snapshot(data());
        // The first Esc aborts the run and the second answers the closing message.
        const ProgramResult r = addrfix(data(), c.answer + through_first_pass_then(esc + esc), cwd.path());
        EXPECT_EQ(r.status, 2);
        expect_unchanged(before, data());
        EXPECT_TRUE(temporary_files(data()).empty());

        const auto screens = screens_of(r.out);
        std::vector<std::vector<std::string>> warnings;
        for (const auto& s : screens)
            if (screen_has(s, "Press F10 to Continue or ESC to Abort")) warnings.push_back(s);
        // Four warnings from the first pass and one from the second.
        ASSERT_EQ(warnings.size(), 5u);
        EXPECT_TRUE(screen_has(warnings[0], "# WARNING #   Only COMPLETED files have been fixed !!!   # WARNING #"));
        // The fifth warning shows the counter already at its final 6, since the first pass is
        // over, while the bar shows how far the second pass has come.
        EXPECT_EQ(row_with(warnings[4], "ADDRES1.DAT"),
                  file_row(6, repeat(bar_full, c.cells) + repeat(bar_empty, 55 - c.cells)));
        EXPECT_TRUE(screen_has(screens.back(), "*** Closing Files - Please Wait ***"));
    }
}

// The same keys as in the abort test except for the last one, so the difference in outcome comes
// from F10 in the fifth window. The result has to equal that of an uninterrupted purge, which
// shows that a pause neither skips nor repeats a record.
TEST_F(HeadlessRun, F10InTheAbortWindowResumesTheRun) {
    db_fixture::db_write_raw(data(), mixed_data());
    const ProgramResult r = addrfix(data(), through_first_pass_then(f10), cwd.path());
    EXPECT_EQ(r.status, 0);
    const Bytes file = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    const std::vector<Record> expected = mixed_purged();
    ASSERT_EQ(file.size(), (expected.size() + 1) * record_size);
    for (std::size_t n = 1; n <= expected.size(); ++n) EXPECT_EQ(record_at(file, n), expected[n - 1]);
    expect_healthy(data());
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    EXPECT_EQ(row_with(screens.back(), "ADDRES1.DAT"), file_row(6, summary(4, 2, 0)));
}

TEST_F(HeadlessRun, AnEndSignalInTheRunCountsAsEsc) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // A directory of its own for each signal, so that what one run leaves cannot reach the
        // next.
        TempDir dir;
        db_fixture::db_write_raw(dir.path(), mixed_data());
        const Snapshot before = snapshot(dir.path());
        ProgramRun run;
        run.program = build_program("addrfix");
        run.args = {dir.path()};
        run.directory = cwd.path();
        // The "x" brings up the abort window, where the program then waits for the signal.
        run.input = f10 + "x";
        run.signal = sig;
        run.signal_when = "Press F10 to Continue or ESC to Abort";
        // F10 in this window would resume the run, so status 2 shows that the signal was taken as
        // the answer before this key.
        run.input_after_signal = f10;
        run.seconds = 30;
        const ProgramResult r = program_run(run);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2);
        expect_unchanged(before, dir.path());
        EXPECT_TRUE(temporary_files(dir.path()).empty());
    }
}

TEST_F(HeadlessRun, AnEmptyDataFileGivesEmptyFiles) {
    // A database of no records still has its status record, so the data file is one record long.
    db_fixture::db_write_raw(data(), RawData{});
    struct Case {
        std::string keys;
        std::string status;
    };
    // The second case runs on the files the first one left, which are as empty as before. A purge
    // reports zero counts; a rebuild leaves the bar without a full cell, as there is nothing to
    // advance it.
    const Case cases[] = {{f10, summary(0, 0, 0)}, {"n" + f10, repeat(bar_empty, 55)}};
    for (const Case& c : cases) {
        const ProgramResult r = addrfix(data(), c.keys, cwd.path());
        EXPECT_EQ(r.status, 0);
        const auto screens = screens_of(r.out);
        ASSERT_FALSE(screens.empty());
        EXPECT_EQ(row_with(screens.back(), "ADDRES1.DAT"), file_row(0, c.status));
        const Bytes file = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
        ASSERT_EQ(file.size(), record_size);
        EXPECT_EQ(le32(file, 0), -1);
        expect_healthy(data());
    }
}

TEST_F(HeadlessRun, AMissingDataFileGivesTheOpenError) {
    // F10 starts the run and Esc answers the error message. The data directory is empty here, and
    // the listing at the end shows that a failed open does not leave files behind.
    const ProgramResult r = addrfix(data(), f10 + esc, cwd.path());
    EXPECT_EQ(r.status, 1);
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    EXPECT_TRUE(screen_has(screens.back(), "* Check if Any Files Are Missing and That The Disk Is not Full *"));
    EXPECT_TRUE(screen_has(screens.back(), "* ERROR - Cannot Open or Create All"));
    EXPECT_TRUE(dir_list(data()).empty()) << "nothing was created";
}

TEST_F(HeadlessRun, NoFileSelectedGivesTheOpenError) {
    db_fixture::db_write_raw(data(), mixed_data());
    const Snapshot before = snapshot(data());
    // "s" unselects the one listed file, so F10 goes on with none; the result is the same open
    // error as for a missing file.
    const ProgramResult r = addrfix(data(), "s" + f10 + esc, cwd.path());
    EXPECT_EQ(r.status, 1);
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    EXPECT_TRUE(screen_has(screens.back(), "* Check if Any Files Are Missing and That The Disk Is not Full *"));
    expect_unchanged(before, data());
    EXPECT_TRUE(temporary_files(data()).empty());
}

TEST_F(HeadlessRun, ATemporaryNameTakenByADirectoryGivesTheTemporaryFileError) {
    db_fixture::db_write_raw(data(), mixed_data());
    const Snapshot before = snapshot(data());
    // TVFIX.A-_ is the temporary data file, and a directory of that name cannot be opened as a
    // file. This gives a message on the screen and status 1.
    ASSERT_EQ(mkdir(data_dir.file("TVFIX.A-_").c_str(), 0700), 0);
    const ProgramResult r = addrfix(data(), f10 + esc, cwd.path());
    EXPECT_EQ(r.status, 1);
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    EXPECT_TRUE(screen_has(screens.back(), "Cannot Create Temporary File TVFIX.A-_"));
    expect_unchanged(before, data());
}

TEST_F(HeadlessRun, ATemporaryIndexThatCannotBeMadeEndsWithTheFatalReport) {
    db_fixture::db_write_raw(data(), mixed_data());
    const Snapshot before = snapshot(data());
    // TVFIX.A-B is the temporary file for ADDRES1.K2. Failing here takes another way out than the
    // data file's name does: a fatal stop that writes a report to the current directory and ends
    // with status 0.
    ASSERT_EQ(mkdir(data_dir.file("TVFIX.A-B").c_str(), 0700), 0);
    const ProgramResult r = addrfix(data(), f10, cwd.path());
    EXPECT_EQ(r.status, 0) << "a fatal stop ends with 0";
    expect_unchanged(before, data());
    const Bytes bytes = db_fixture::file_read(cwd.file("TVIOERR.OR"));
    const std::string report(bytes.begin(), bytes.end());
    EXPECT_NE(report.find("Error 5 File access denied"), std::string::npos) << report;
    EXPECT_NE(report.find("TVFIX.A-B\r\n"), std::string::npos) << report;
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    EXPECT_TRUE(screen_has(screens.back(), "Database I/O Fatal Error generated at  5"));
}

// ---- Replacing the set of files, and the journal of the renames -----------------------

const char* const journal_name = "TVFIX.A-J";
const std::string rolled_forward_text = "Completed an interrupted replacement of ADDRES1.DAT";
const std::string roll_failed_text = "Cannot complete an interrupted replacement of ADDRES1.DAT";
const std::string damaged_text = "Journal TVFIX.A-J is damaged - the files are left as they are";
const std::string left_as_they_are_text =
    "ADDRES1.DAT, ADDRES1.K1, ADDRES1.K2 left as they are - run the recovery again";

// Every file of a directory by its bytes.
using DirBytes = std::map<std::string, Bytes>;

// Takes in whatever names the directory holds, so comparing two of these also finds files added or
// removed.
DirBytes dir_bytes(const std::string& dir) {
    DirBytes all;
    for (const std::string& name : dir_list(dir)) all[name] = db_fixture::file_read(dir + "/" + name);
    return all;
}

// The journal functions called by the tests take the DOS form with a drive; the slashes can stay
// as they are.
std::string dos_file(const std::string& dir, const char* name) { return "C:" + dir + "/" + name; }

// A run of the mixed database with the keys of a purge or an index rebuild.
struct RunMode {
    const char* what;
    std::string keys;
    // The order counts: the tests use it as the order in which the renames are made.
    std::vector<JournalEntry> set;   // the renames, sizes left 0
};

// A purge replaces three files with the data file first. A rebuild leaves the data file alone and
// replaces just the two indexes.
std::vector<RunMode> run_modes() {
    return {
        {"purging", f10,
         {{"TVFIX.A-_", "ADDRES1.DAT", {}}, {"TVFIX.A-A", "ADDRES1.K1", {}}, {"TVFIX.A-B", "ADDRES1.K2", {}}}},
        {"not purging", "n" + f10, {{"TVFIX.A-A", "ADDRES1.K1", {}}, {"TVFIX.A-B", "ADDRES1.K2", {}}}},
    };
}

// Gives -1 for other names, which lets callers pick the database files out of a listing.
int file_index(const std::string& name) {
    for (int i = 0; i < 3; ++i)
        if (name == database_files[i]) return i;
    return -1;
}

// The mixed database in `dir`, and addrfix run on it with a seam of the file
// layer set to n.
ProgramResult run_with_seam(const std::string& dir, const std::string& keys, const char* seam, int n,
                            const std::string& cwd) {
    db_fixture::db_write_raw(dir, mixed_data());
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {dir};
    run.input = keys;
    run.directory = cwd;
    // The seam is an environment variable given to this one run; n says at which rename or write
    // it acts, counted from 1.
    run.env = {std::string(seam) + "=" + std::to_string(n)};
    return program_run(run);
}

// A purge of the mixed database cut off just before its first rename: the
// journal and every finished temporary file are on the disk.
void cut_before_renames(const std::string& dir, const std::string& cwd) {
    const ProgramResult killed = run_with_seam(dir, f10, dos_seam_kill_before_rename, 1, cwd);
    // These assertions leave this helper but not the test that called it, so a caller that must
    // not go on checks HasFatalFailure itself.
    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_TRUE(file_exists(dir + "/" + journal_name));
}

// Cuts a run before and after each of its renames and checks three things: what the journal
// recorded, which names already hold new files, and that the next start completes the set.
TEST_F(HeadlessRun, KilledAtAnyRenameTheNextStartPutsTheWholeNewSetInPlace) {
    TempDir old_dir;
    db_fixture::db_write_raw(old_dir.path(), mixed_data());
    const Snapshot old_files = snapshot(old_dir.path());
    for (const RunMode& mode : run_modes()) {
        TempDir whole_dir;
        db_fixture::db_write_raw(whole_dir.path(), mixed_data());
        // An uncut run on the same database provides the new files. The comparisons below count on
        // a run giving the same bytes each time.
        ASSERT_EQ(addrfix(whole_dir.path(), mode.keys, cwd.path()).status, 0);
        const Snapshot new_files = snapshot(whole_dir.path());
        const int renames = static_cast<int>(mode.set.size());
        for (const bool after : {false, true}) {
            const char* seam = after ? dos_seam_kill_after_rename : dos_seam_kill_before_rename;
            // One step past the last rename on purpose: the seam then does not fire, the run ends
            // normally, and the number of renames is confirmed.
            for (int n = 1; n <= renames + 1; ++n) {
                SCOPED_TRACE(std::string(mode.what) + ", " + seam + "=" + std::to_string(n));
                TempDir dir;
                const ProgramResult killed = run_with_seam(dir.path(), mode.keys, seam, n, cwd.path());
                ASSERT_FALSE(killed.timed_out);
                if (n > renames) {
                    EXPECT_EQ(killed.signal, 0) << "the run makes exactly " << renames << " renames";
                    EXPECT_EQ(killed.status, 0);
                    expect_unchanged(new_files, dir.path());
                    EXPECT_TRUE(temporary_files(dir.path()).empty());
                    continue;
                }
                ASSERT_EQ(killed.signal, SIGKILL);

                // The journal lists the set in rename order, with the size
                // and hash of each new file, as a whole run leaves it.
                JournalEntries journal;
                ASSERT_EQ(journal_load(dos_file(dir.path(), journal_name).c_str(), journal), JournalLoad::loaded);
                // What each name held then is recorded too: the old file.
                std::vector<JournalEntry> expected = mode.set;
                ASSERT_EQ(journal.size(), expected.size());
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    JournalEntry& e = expected[i];
                    // The whole run's file already carries its final name, while the journal
                    // marked it under its temporary name; equal marks mean equal content.
                    ASSERT_TRUE(journal_file_mark(dos_file(whole_dir.path(), e.target.c_str()).c_str(), e.mark));
                    // An inode cannot be predicted, so the recorded value is copied into the
                    // expectation, and its inode and size are checked separately below.
                    e.replaced = journal[i].replaced;
                    const std::size_t old_size = old_files.files[file_index(e.target)].size();
                    EXPECT_NE(e.replaced.inode, 0u) << e.target;
                    EXPECT_EQ(e.replaced.size, static_cast<std::int64_t>(old_size)) << e.target;
                }
                EXPECT_EQ(journal, expected);

                // Every name holds its old or its new file, the renames made in order.
                const int made = after ? n : n - 1;
                // Cut before rename n, n - 1 renames are made; cut after it, n are. A purge cut
                // before rename 2 has the new data file beside two old indexes.
                for (int i = 0; i < renames; ++i) {
                    const int f = file_index(mode.set[static_cast<std::size_t>(i)].target);
                    const Bytes now = db_fixture::file_read(dir.file(database_files[f]));
                    EXPECT_TRUE(now == (i < made ? new_files : old_files).files[f])
                        << database_files[f] << " should be " << (i < made ? "new" : "old");
                }

                // The next start, left at the recovery screen, completes the set.
                const ProgramResult next = addrfix(dir.path(), esc, cwd.path());
                // The Esc closes the notice, and the recovery screen then meets the end of the
                // input. Status 1 is therefore expected although the set was completed.
                EXPECT_EQ(next.status, 1);
                EXPECT_NE(next.out.find(rolled_forward_text), std::string::npos);
                expect_unchanged(new_files, dir.path());
                EXPECT_TRUE(temporary_files(dir.path()).empty());
                expect_healthy(dir.path());
                EXPECT_EQ(addrdb({"diff", old_dir.path(), dir.path()}).status, 0) << "no live record lost";
                // Stops at the first failing cut, as the cuts after it would run several more
                // programs and likely repeat the same messages.
                if (HasFailure()) return;
            }
        }
    }
}

// Each start-up notice reads the key that closes it, F10 and Esc alike, so the
// recovery screen after it starts afresh: a key meant for the notice never
// starts a purge the user did not ask for on that screen.
TEST_F(HeadlessRun, EveryStartUpNoticeReadsTheKeyThatClosesIt) {
    struct Case {
        const char* what;
        const char* seam;
        std::function<void(const std::string&)> change;
        // A reference to one of the texts above, which live as long as the program; a temporary
        // string bound here would not be kept.
        const std::string& text;
    };
    // Each notice has its own way of arising: a cut after one rename leaves a set that can be
    // completed, a journal cut to 20 bytes cannot be read, and a missing temporary file makes the
    // set impossible to complete.
    const Case cases[] = {
        {"completed", dos_seam_kill_after_rename, [](const std::string&) {}, rolled_forward_text},
        {"damaged", dos_seam_kill_before_rename,
         [](const std::string& d) { db_fixture::file_resize(d + "/" + journal_name, 20); }, damaged_text},
        {"incomplete", dos_seam_kill_before_rename,
         [](const std::string& d) { std::remove((d + "/TVFIX.A-B").c_str()); }, left_as_they_are_text},
    };
    for (const Case& c : cases) {
        for (const std::string& key : {f10, esc}) {
            SCOPED_TRACE(std::string(c.what) + (key == f10 ? ", F10" : ", Esc"));
            TempDir dir;
            ASSERT_EQ(run_with_seam(dir.path(), f10, c.seam, 1, cwd.path()).signal, SIGKILL);
            c.change(dir.path());
            const ProgramResult next = addrfix(dir.path(), key, cwd.path());
            EXPECT_EQ(next.status, 1) << "no run: the recovery screen met the end of the input";
            const auto screens = screens_of(next.out);
            // Exactly the notice and the recovery screen. Had the notice left F10 unread, the
            // recovery screen would have taken it and started a purge, with more screens to show.
            ASSERT_EQ(screens.size(), 2u);
            EXPECT_TRUE(screen_has(screens[0], c.text));
            EXPECT_FALSE(screen_has(screens[0], "Fix Module for ADDRESS")) << "shown before the recovery screen";
            EXPECT_TRUE(screen_has(screens[1], "Purge Deleted Records")) << "the recovery screen asks";
            EXPECT_FALSE(screen_has(screens[1], "Processed"));
        }
    }
    // A key after the notice's goes to the recovery screen.
    TempDir dir;
    ASSERT_EQ(run_with_seam(dir.path(), f10, dos_seam_kill_after_rename, 1, cwd.path()).signal, SIGKILL);
    // Esc closes the notice and F10 starts a purge on the set just completed.
    const ProgramResult next = addrfix(dir.path(), esc + f10, cwd.path());
    EXPECT_EQ(next.status, 0);
    const auto screens = screens_of(next.out);
    ASSERT_GE(screens.size(), 3u);
    EXPECT_TRUE(screen_has(screens.back(), "Process Completed - Press Any Key to Continue"));
    expect_healthy(dir.path());
    TempDir original;
    db_fixture::db_write_raw(original.path(), mixed_data());
    // The data has by then been through a cut purge, its completion and a second purge, and still
    // has to match the original's live records.
    EXPECT_EQ(addrdb({"diff", original.path(), dir.path()}).status, 0);
    EXPECT_TRUE(temporary_files(dir.path()).empty());
}

// A set that can no longer be completed, because a file went or changed after
// the cut, above all an old file written by another program since the
// journal recorded it: nothing is renamed over it, the journal and the
// temporary files left go, and the notice names the files left as they are.
TEST_F(HeadlessRun, AJournalWhoseSetCannotBeCompletedIsRemovedWithItsFilesAndReported) {
    struct Case {
        const char* what;
        const char* seam;                       // where the purge was cut off
        std::function<void(const std::string&)> change;
    };
    // Adds one record's worth of bytes to the old data file, as another program adding a record
    // would, so its size no longer matches the journal.
    const auto append_record = [](const std::string& d) {
        Bytes b = db_fixture::file_read(d + "/ADDRES1.DAT");
        b.resize(b.size() + record_size, 'x');
        db_fixture::file_write(d + "/ADDRES1.DAT", b);
    };
    const Case cases[] = {
        {"a temporary file gone", dos_seam_kill_before_rename,
         [](const std::string& d) { std::remove((d + "/TVFIX.A-B").c_str()); }},
        {"a temporary file of another size", dos_seam_kill_before_rename,
         [](const std::string& d) {
             // One byte more than the journal recorded for the new index.
             Bytes b = db_fixture::file_read(d + "/TVFIX.A-A");
             b.push_back(0);
             db_fixture::file_write(d + "/TVFIX.A-A", b);
         }},
        {"the old data file written since", dos_seam_kill_before_rename, append_record},
        {"an old index put in its place again", dos_seam_kill_before_rename,
         [](const std::string& d) {
             // The same bytes under the same name, but in a new file. Content and size agree with
             // the journal, so the file's recorded identity, such as its inode, has to give it
             // away.
             const Bytes b = db_fixture::file_read(d + "/ADDRES1.K2");
             db_fixture::file_write(d + "/K2.NEW", b);
             ASSERT_EQ(std::rename((d + "/K2.NEW").c_str(), (d + "/ADDRES1.K2").c_str()), 0);
         }},
        {"the data file renamed, then an index's temporary file gone", dos_seam_kill_after_rename,
         [](const std::string& d) { std::remove((d + "/TVFIX.A-B").c_str()); }},
        {"the data file renamed, then changed", dos_seam_kill_after_rename,
         [](const std::string& d) { db_fixture::file_resize(d + "/ADDRES1.DAT", 2 * record_size); }},
        {"the data file renamed, then an old index written", dos_seam_kill_after_rename,
         [](const std::string& d) {
             // Flips one bit of the last byte, so the size stays the same and cannot reveal the
             // change.
             Bytes b = db_fixture::file_read(d + "/ADDRES1.K1");
             b.back() ^= 1;
             db_fixture::file_write(d + "/ADDRES1.K1", b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(run_with_seam(dir.path(), f10, c.seam, 1, cwd.path()).signal, SIGKILL);
        c.change(dir.path());
        DirBytes expected;
        // Taken after the change and limited to the three database names, so the comparison
        // demands two things at once: the database files stay as they are now, even half old and
        // half new, and the journal and temporary files go.
        for (const auto& [name, bytes] : dir_bytes(dir.path()))
            if (file_index(name) >= 0) expected[name] = bytes;
        const ProgramResult next = addrfix(dir.path(), esc, cwd.path());
        EXPECT_EQ(next.status, 1);
        EXPECT_TRUE(dir_bytes(dir.path()) == expected)
            << "the database files stay as they are, the rest goes; the directory holds "
            << testing::PrintToString(dir_list(dir.path()));
        const auto screens = screens_of(next.out);
        ASSERT_FALSE(screens.empty());
        EXPECT_TRUE(screen_has(screens.front(), left_as_they_are_text));
        EXPECT_EQ(next.out.find(rolled_forward_text), std::string::npos);

        // The recovery run again mends the set.
        const ProgramResult again = addrfix(dir.path(), f10, cwd.path());
        // Prints the last 2000 bytes of a long transcript, where the final screen is.
        EXPECT_EQ(again.status, 0) << again.out.substr(again.out.size() > 2000 ? again.out.size() - 2000 : 0);
        expect_healthy(dir.path());
    }
}

// Sets or clears the immutable flag of a directory: no name in it can be
// made, removed or renamed then, even by root. False where the file system
// or the process's rights do not allow it.
bool directory_immutable_set(const std::string& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // Reads the present flags first, so that setting or clearing the one bit leaves the
    // directory's other attributes alone.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The descriptor stays open until the new flags are written, and is closed on success and
        // failure alike.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Clears the flag again however the test ends, before the folder is removed.
struct ImmutableDirectory {
    // Holds the flag for the length of a block. It has to end before the TempDir it refers to, as
    // an immutable directory's contents cannot be removed.
    std::string dir;
    bool set = false;
    explicit ImmutableDirectory(const std::string& d) : dir(d), set(directory_immutable_set(d, true)) {}
    ~ImmutableDirectory() {
        // Clears the flag only if this object managed to set it.
        if (set) directory_immutable_set(dir, false);
    }
    // A copy would clear the flag at its own end, while the first object still counts on it.
    ImmutableDirectory(const ImmutableDirectory&) = delete;
    ImmutableDirectory& operator=(const ImmutableDirectory&) = delete;
};

// Every rename of the set can still be made, but the directory refuses them:
// the start says so, leaves every file (the journal too) as it is, so that
// the next start, once the directory takes renames again, completes the set.
TEST_F(HeadlessRun, AnInterruptedReplacementTheDirectoryRefusesIsReportedAndKept) {
    TempDir dir;
    cut_before_renames(dir.path(), cwd.path());
    const DirBytes cut = dir_bytes(dir.path());
    {
        const ImmutableDirectory frozen(dir.path());
        // The skip leaves the test at once; where the flag cannot be set, nothing after this line
        // is run.
        if (!frozen.set) GTEST_SKIP() << "the file system here has no immutable directories";
        const ProgramResult next = addrfix(dir.path(), esc, cwd.path());
        EXPECT_EQ(next.status, 1);
        const auto screens = screens_of(next.out);
        ASSERT_FALSE(screens.empty());
        EXPECT_TRUE(screen_has(screens.front(), roll_failed_text));
        EXPECT_EQ(next.out.find(rolled_forward_text), std::string::npos);
        // Refused renames are reported differently from a set that cannot be completed: here the
        // journal stays for a later start, there it is removed.
        EXPECT_EQ(next.out.find(left_as_they_are_text), std::string::npos);
    }
    // The flag is off again by now, and the directory still has to hold exactly what the cut left,
    // journal included.
    EXPECT_TRUE(dir_bytes(dir.path()) == cut) << "the directory holds "
                                               << testing::PrintToString(dir_list(dir.path()));

    // The same command as in the block above, with the directory now accepting renames: the kept
    // journal is enough to complete the set.
    const ProgramResult again = addrfix(dir.path(), esc, cwd.path());
    const auto screens = screens_of(again.out);
    ASSERT_FALSE(screens.empty());
    EXPECT_TRUE(screen_has(screens.front(), rolled_forward_text));
    EXPECT_FALSE(file_exists(dir.file(journal_name)));
    EXPECT_TRUE(temporary_files(dir.path()).empty());
    expect_healthy(dir.path());
}

TEST_F(HeadlessRun, AnOldFileOfTheNewFilesSizeIsNotTakenForIt) {
    // An index rebuilt without purging often has the size of the old one:
    // here the old one differs in a byte of its root page. The new index's
    // temporary file gone before the rename, the old index must not pass
    // for the new one.
    TempDir dir;
    ASSERT_EQ(run_with_seam(dir.path(), "n" + f10, dos_seam_kill_before_rename, 1, cwd.path()).signal, SIGKILL);
    Bytes old_k1 = db_fixture::file_read(dir.file("ADDRES1.K1"));
    const Bytes old_k2 = db_fixture::file_read(dir.file("ADDRES1.K2"));
    // Makes sure that the byte changed next lies inside the file.
    ASSERT_GT(old_k1.size(), 1100u);
    // XOR with a value other than zero is certain to change the byte, and it leaves the size
    // alone.
    old_k1[1100] ^= 0x5A;
    db_fixture::file_write(dir.file("ADDRES1.K1"), old_k1);
    const Bytes new_k1 = db_fixture::file_read(dir.file("TVFIX.A-A"));
    // The two conditions the test rests on: the old and new index agree in size and differ in
    // content.
    ASSERT_EQ(old_k1.size(), new_k1.size());
    ASSERT_NE(old_k1, new_k1);
    // The directory now looks as if the first rename had been made: the temporary file is gone and
    // a file of the right size stands under the target name. Going by size alone, a start would
    // accept it and rename the second index too.
    ASSERT_EQ(std::remove(dir.file("TVFIX.A-A").c_str()), 0);
    const ProgramResult next = addrfix(dir.path(), esc, cwd.path());
    EXPECT_EQ(next.out.find(rolled_forward_text), std::string::npos);
    EXPECT_FALSE(file_exists(dir.file(journal_name)));
    EXPECT_EQ(db_fixture::file_read(dir.file("ADDRES1.K1")), old_k1);
    EXPECT_FALSE(file_exists(dir.file("TVFIX.A-B"))) << "the index after it is not renamed either, and goes";
    EXPECT_EQ(db_fixture::file_read(dir.file("ADDRES1.K2")), old_k2);
}

TEST_F(HeadlessRun, ADamagedJournalIsReportedAndLeftAloneWithTheFiles) {
    TempDir model;
    // One cut run provides the model; each case below gets a copy of it with another journal.
    cut_before_renames(model.path(), cwd.path());
    if (HasFatalFailure()) return;
    const Bytes journal = db_fixture::file_read(model.file(journal_name));
    auto cut = [&](std::size_t size) { return Bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(size)); };
    auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
    Bytes size_changed = journal;
    // The searched text is 12 characters long with its two blanks, so this is the first digit of
    // the size behind the name.
    const std::size_t digit = std::string(journal.begin(), journal.end()).find(" ADDRES1.K1 ") + 12;
    // Puts another digit in its place, 9 becoming 1, so the line keeps its form and length and
    // only the value is wrong.
    size_changed[digit] = size_changed[digit] == '9' ? '1' : static_cast<std::uint8_t>(size_changed[digit] + 1);
    Bytes garbage(300);
    // A fixed pattern, so a failure can be repeated.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // These three sets go through the program's own encoder with true marks of existing files, so
    // what remains wrong is a name outside the set, a wrong pairing or a repeated entry.
    JournalEntries foreign = {{"TVFIX.A-_", "ADDRES1.DAT", {}}, {"TVFIX.A-A", "TVATTR.SET", {}}};
    JournalEntries swapped = {{"TVFIX.A-A", "ADDRES1.K2", {}}, {"TVFIX.A-B", "ADDRES1.K1", {}}};
    JournalEntries twice = {{"TVFIX.A-A", "ADDRES1.K1", {}}, {"TVFIX.A-A", "ADDRES1.K1", {}}};
    for (JournalEntries* set : {&foreign, &swapped, &twice})
        for (JournalEntry& e : *set) ASSERT_TRUE(journal_file_mark(dos_file(model.path(), e.temp.c_str()).c_str(), e.mark));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"cut after its header", cut(std::string(journal.begin(), journal.end()).find('\n') + 1)},
        {"cut in half", cut(journal.size() / 2)},
        {"its last byte missing", cut(journal.size() - 1)},
        {"a size changed", size_changed},
        {"garbage", garbage},
        {"a name outside the set", text(journal_encode(foreign))},
        {"index files swapped", text(journal_encode(swapped))},
        {"one rename twice", text(journal_encode(twice))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The copies are new files with other inodes than the journal recorded. The damaged notice
        // is expected all the same, so the journal has to be judged before the files it lists.
        for (const auto& [name, bytes] : dir_bytes(model.path())) db_fixture::file_write(dir.file(name.c_str()), bytes);
        // Replaces the copied journal with the case's own; the listing is taken after this, as the
        // state to be kept.
        db_fixture::file_write(dir.file(journal_name), c.bytes);
        const DirBytes before = dir_bytes(dir.path());
        const ProgramResult next = addrfix(dir.path(), esc, cwd.path());
        EXPECT_EQ(next.status, 1);
        const auto screens = screens_of(next.out);
        ASSERT_FALSE(screens.empty());
        EXPECT_TRUE(screen_has(screens.front(), damaged_text));
        EXPECT_TRUE(dir_bytes(dir.path()) == before) << "journal, temporary and database files untouched";
    }
}

// A directory put in an index's place after the cut: the rename could not
// replace it, and it is not the file the journal recorded either, so nothing
// is renamed; once it is gone the recovery mends all.
TEST_F(HeadlessRun, ADirectoryInATargetsPlaceAfterTheCutStopsEveryRename) {
    TempDir dir, whole;
    cut_before_renames(dir.path(), cwd.path());
    if (HasFatalFailure()) return;
    // The data file comes first in the rename order, so its old content afterwards shows that the
    // last target was looked at before the first rename.
    const Bytes old_data = db_fixture::file_read(dir.file("ADDRES1.DAT"));
    ASSERT_EQ(std::remove(dir.file("ADDRES1.K2").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("ADDRES1.K2").c_str(), 0700), 0);

    const ProgramResult failed = addrfix(dir.path(), esc, cwd.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find(left_as_they_are_text), std::string::npos);
    EXPECT_FALSE(file_exists(dir.file(journal_name)));
    EXPECT_TRUE(temporary_files(dir.path()).empty());
    EXPECT_EQ(db_fixture::file_read(dir.file("ADDRES1.DAT")), old_data) << "not renamed";

    // With the directory gone, ADDRES1.K2 does not exist at all; the purge has to make it again.
    ASSERT_EQ(rmdir(dir.file("ADDRES1.K2").c_str()), 0);
    const ProgramResult next = addrfix(dir.path(), f10, cwd.path());
    EXPECT_EQ(next.status, 0);
    db_fixture::db_write_raw(whole.path(), mixed_data());
    ASSERT_EQ(addrfix(whole.path(), f10, cwd.path()).status, 0);
    // The mended files have to equal, byte for byte, those of a purge that was not disturbed.
    expect_unchanged(snapshot(whole.path()), dir.path());
    EXPECT_TRUE(temporary_files(dir.path()).empty());
}

TEST_F(HeadlessRun, AJournalThatCannotBeWrittenEndsWithTheFatalReportBeforeAnyRename) {
    // The file layer's short-write seam: the n-th write comes back empty, as
    // on a full disk. The journal is the last write of a run, so it is the
    // largest n that still stops the run.
    auto run_failing = [&](int n, const std::string& dir, const std::string& run_dir) {
        return run_with_seam(dir, f10, dos_seam_short_write, n, run_dir);
    };
    // Tries the seam at write n on a new database and tells by the report file whether the run was
    // stopped. The report goes to a current directory made for this try, so an earlier one cannot
    // be mistaken for it.
    auto stops = [&](int n) {
        TempDir dir, run_dir;
        run_failing(n, dir.path(), run_dir.path());
        return file_exists(run_dir.file("TVIOERR.OR"));
    };
    // Halves the range while keeping that a failure at stopping stops the run and one at passing
    // is beyond its last write. When the two are neighbours, stopping is the last write. From 1
    // and 65536 this takes about 16 runs and needs no count of writes written into the test.
    int stopping = 1, passing = 1 << 16;
    ASSERT_TRUE(stops(stopping));
    ASSERT_FALSE(stops(passing));
    while (passing - stopping > 1) {
        const int mid = (stopping + passing) / 2;
        (stops(mid) ? stopping : passing) = mid;
    }

    db_fixture::db_write_raw(data(), mixed_data());
    const Snapshot before = snapshot(data());
    // Repeats the failure that was found, now in the fixture's directories, where its results can
    // be examined.
    const ProgramResult r = run_failing(stopping, data(), cwd.path());
    EXPECT_EQ(r.status, 0) << "a fatal stop ends with 0";
    EXPECT_TRUE(screen_has(screens_of(r.out).back(), "Database I/O Fatal Error generated at  101"));
    const Bytes bytes = db_fixture::file_read(cwd.file("TVIOERR.OR"));
    const std::string report(bytes.begin(), bytes.end());
    EXPECT_NE(report.find("Error 101 Disk write error"), std::string::npos) << report;
    // Confirms that the last write found by the search belongs to the journal.
    EXPECT_NE(report.find("\\TVFIX.A-J\r\n"), std::string::npos) << report;
    expect_unchanged(before, data());
    // An incomplete journal must not stay, as the next start would report it as damaged.
    EXPECT_FALSE(file_exists(data_dir.file(journal_name)));

    // Removes the report and runs again without the seam, to show that the failed run left nothing
    // that hinders a normal purge.
    std::remove(cwd.file("TVIOERR.OR").c_str());
    EXPECT_EQ(addrfix(data(), f10, cwd.path()).status, 0);
    expect_healthy(data());
    EXPECT_TRUE(temporary_files(data()).empty());
}

TEST_F(HeadlessRun, ANameThatCannotBeReplacedKeepsTheOldFilesAndSaysSo) {
    db_fixture::db_write_raw(data(), mixed_data());
    const Bytes old_data = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    const Bytes old_k1 = db_fixture::file_read(data_dir.file("ADDRES1.K1"));
    const std::string blocker = data_dir.file("ADDRES1.K2");
    ASSERT_EQ(std::remove(blocker.c_str()), 0);
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    // A file inside makes the directory non-empty, so a rename cannot replace it. ADDRES1.K2 is
    // the last name of the set, and yet the two names ahead of it must hold their old files at the
    // end.
    db_fixture::file_write(blocker + "/keep", {1, 2, 3});
    const ProgramResult r = addrfix(data(), f10, cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Cannot put the new files in place - the old files are kept: ADDRES1.DAT"),
              std::string::npos);
    EXPECT_EQ(db_fixture::file_read(data_dir.file("ADDRES1.DAT")), old_data);
    EXPECT_EQ(db_fixture::file_read(data_dir.file("ADDRES1.K1")), old_k1);
    // The obstacle itself has to survive, with its content.
    EXPECT_EQ(db_fixture::file_read(blocker + "/keep"), (Bytes{1, 2, 3}));
    EXPECT_TRUE(temporary_files(data()).empty()) << "no journal, no temporary file";
}

// A data directory of more than 200 characters, blanks in its names.
std::string deep_directory(const std::string& base) {
    // Makes one level at a time, since mkdir does not create missing parents, and stops once the
    // path has 210 characters or more. The base directory has to exist already.
    std::string path = base + "/my address data";
    mkdir(path.c_str(), 0700);
    for (int level = 1; path.size() < 210; ++level) {
        path += "/level " + std::to_string(level) + " of the data tree";
        mkdir(path.c_str(), 0700);
    }
    return path;
}

TEST_F(HeadlessRun, ALongDataDirectoryWithBlanksWorksEndToEnd) {
    const std::string deep = deep_directory(data());
    ASSERT_GE(deep.size(), 200u);
    db_fixture::db_write_raw(deep, mixed_data());
    const ProgramResult r = addrfix(deep, f10, cwd.path());
    EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
    // The database had two freed records, so a count of 0 shows that the purge worked on the file
    // at the end of the long path.
    EXPECT_EQ(census(db_fixture::file_read(deep + "/ADDRES1.DAT")).freed, 0);
    expect_healthy(deep);
}

TEST_F(HeadlessRun, TheFatalReportNamesTheWholeLongPath) {
    const std::string deep = deep_directory(data());
    db_fixture::db_write_raw(deep, mixed_data());
    db_fixture::file_resize(deep + "/ADDRES1.DAT", 0);   // shorter than its status record
    const ProgramResult r = addrfix(deep, f10, cwd.path());
    EXPECT_EQ(r.status, 0) << "a fatal stop ends with 0";
    const Bytes bytes = db_fixture::file_read(cwd.file("TVIOERR.OR"));
    const std::string report(bytes.begin(), bytes.end());
    EXPECT_NE(report.find("Error 100 Disk read error"), std::string::npos) << report;
    const std::size_t at = report.find("File: ");
    ASSERT_NE(at, std::string::npos) << report;
    // The name stands between "File: ", which is 6 characters long, and the carriage return that
    // ends its line.
    const std::string name = report.substr(at + 6, report.find('\r', at) - at - 6);
    // The path's full length and the two characters of the drive, so a name cut to a fixed buffer
    // would fail.
    EXPECT_GE(name.size(), deep.size() + 2);
    // The report gives names in upper case with backslashes, blanks kept.
    EXPECT_NE(name.find("MY ADDRESS DATA\\LEVEL 1 OF THE DATA TREE\\"), std::string::npos) << name;
    EXPECT_EQ(name.substr(name.size() - 12), "\\ADDRES1.DAT");
}

// ---- A generated database of a few thousand records --------------------------------------

// Generated by gen: deleted records and memo chains in the given shares.
void generate(const std::string& dir, std::int64_t records, std::uint64_t seed, int deleted_pct, int memo_pct) {
    addrdb::GenOptions options;
    options.records = records;
    options.seed = seed;
    options.deleted_pct = deleted_pct;
    options.memo_pct = memo_pct;
    std::string error;
    // A failure here leaves only this function. In SetUp gtest then skips the test body; a caller
    // inside a test has to check for itself.
    ASSERT_TRUE(db_fixture::db_generate(dir, options, error)) << error;
}

class GeneratedRun : public ::testing::Test {
protected:
    // A fixed seed, with enough deleted records and memo chains for the checks on both to mean
    // something.
    void SetUp() override { generate(data_dir.path(), 3000, 77, 15, 30); }
    TempDir data_dir;
    TempDir cwd;
};

// The number before `label` in the "purge preview" lines of addrdb check.
long preview_number(const std::string& check_output, const std::string& label) {
    // Finds the label and walks back over the digits ahead of it: " records copied" after 2550
    // gives 2550. A missing label gives -1, which the callers' checks for a positive count reject.
    // A label without a number in front would make stol throw.
    const std::size_t at = check_output.find(" " + label);
    if (at == std::string::npos) return -1;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(check_output[start - 1]))) --start;
    return std::stol(check_output.substr(start, at - start));
}

TEST_F(GeneratedRun, PurgeKeepsEveryLiveRecordAndMemoAndFreesNothing) {
    const Census old_census = census(db_fixture::file_read(data_dir.file("ADDRES1.DAT")));
    // Guards against a generated file without freed or memo records, on which the checks below
    // would prove nothing.
    ASSERT_GT(old_census.freed, 0);
    ASSERT_GT(old_census.memo, 0);
    const std::vector<std::string> old_export = export_without_numbers(data_dir.path());
    // The purge replaces the files in place, so a copy is kept for the diff at the end.
    TempDir old_copy;
    for (const char* name : database_files)
        db_fixture::file_write(old_copy.file(name), db_fixture::file_read(data_dir.file(name)));
    // What addrdb, which owes nothing to the engine, expects of a purge.
    const ProgramResult preview = addrdb({"check", data_dir.path()});
    const long copied = preview_number(preview.out, "records copied");
    const long purged = preview_number(preview.out, "records purged");
    ASSERT_GT(copied, 0) << preview.out;
    ASSERT_GT(purged, 0) << preview.out;

    const ProgramResult r = addrfix(data_dir.path(), f10, cwd.path());
    EXPECT_EQ(r.status, 0);
    expect_healthy(data_dir.path());
    // Compares the lines in order, so a purge that kept the records but moved them would fail too.
    EXPECT_EQ(export_without_numbers(data_dir.path()), old_export);

    const Bytes file = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    const Census new_census = census(file);
    EXPECT_EQ(new_census.live, old_census.live);
    // No memo record is lost here, unlike in the mixed database with its ownerless one.
    EXPECT_EQ(new_census.memo, old_census.memo);
    EXPECT_EQ(new_census.freed, 0);
    // Memo records come just before their owner, in chain order.
    std::int32_t first_memo = 0;
    for (int n = 1; n <= new_census.total; ++n) {
        const Record rec = record_at(file, static_cast<std::size_t>(n));
        const std::int32_t header = le32(rec, 0);
        if (header == -2) {
            // Remembers where the run of memo records ahead of the next owner starts; 0 means that
            // none has been seen since the last owner.
            if (first_memo == 0) first_memo = n;
            const std::int32_t next = le32(rec, address_memo_link_offset);
            if (next != 0) {
                // A link leads to the very next record or is 0 at a chain's end, so a chain has no
                // gaps.
                EXPECT_EQ(next, n + 1) << "memo " << n;
            }
            continue;
        }
        // The owner has to point at the first memo of the run just before it, or hold 0 if there
        // was none. With memos at 1 and 2 and the owner at 3, the owner's field is 1.
        EXPECT_EQ(le32(rec, address_comments_offset), first_memo) << "owner " << n;
        first_memo = 0;
    }

    const ProgramResult diff = addrdb({"diff", old_copy.path(), data_dir.path()});
    EXPECT_EQ(diff.status, 0) << diff.out;

    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    // The counter covers live and freed records, hence the total less the memos; the purged count
    // comes from addrdb's preview and not from the program under test.
    EXPECT_EQ(row_with(screens.back(), "ADDRES1.DAT"),
              file_row(old_census.total - old_census.memo,
                       summary(static_cast<int>(copied), static_cast<int>(purged), 0)));
    EXPECT_EQ(copied, old_census.live);
}

TEST_F(GeneratedRun, WithoutPurgeTheDataFileStaysAsItWas) {
    const Bytes before = db_fixture::file_read(data_dir.file("ADDRES1.DAT"));
    const ProgramResult old_export = addrdb({"export", data_dir.path()});
    const ProgramResult r = addrfix(data_dir.path(), "N" + f10, cwd.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(db_fixture::file_read(data_dir.file("ADDRES1.DAT")), before);
    expect_healthy(data_dir.path());
    // The record numbers are compared as well this time, since nothing may be renumbered without a
    // purge.
    EXPECT_EQ(addrdb({"export", data_dir.path()}).out, old_export.out);
    EXPECT_TRUE(temporary_files(data_dir.path()).empty());
}

// The one run past a million records: a few seconds, most of them making
// the 290 MB database.
TEST(MillionRecordRun, CountsOfSevenDigitsAreShownWholeAndTheRowEndsAtTheFrame) {
    TempDir data_dir;
    TempDir cwd;
    // Five per cent of 1,100,000 are deleted, which is 55,000, and 1,045,000 stay. No memos are
    // made, so the counter shows the full total.
    generate(data_dir.path(), 1100000, 13, 5, 0);
    // The whole run, slow builds included: under ThreadSanitizer it takes
    // most of a minute of one core.
    const ProgramResult r = addrfix(data_dir.path(), f10, cwd.path(), 180);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto screens = screens_of(r.out);
    ASSERT_FALSE(screens.empty());
    const std::string bar = "\u2502";
    // Written out with both frame bars, so it also checks file_row and summary at their widest:
    // "Copied" fills its part to the last column and the right bar still stands in its place.
    const std::string row = bar + "ADDRES1.DAT 1100000    Copied 1045000,Purged 55000, Deleted 0 duplicates.     " + bar;
    EXPECT_TRUE(screen_has(screens.back(), row)) << row_with(screens.back(), "ADDRES1.DAT");
    EXPECT_EQ(row_with(screens.back(), "ADDRES1.DAT"), file_row(1100000, summary(1045000, 55000, 0)));
    const ProgramResult check = addrdb({"check", data_dir.path()});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("1045000"), std::string::npos) << check.out;
}

TEST(BusyRun, AnEndSignalDuringTheRecordsStopsTheRunAtTheNextRecord) {
    // Big enough that the run is still busy with its records when the
    // signal comes, 30 ms after F10, however fast the machine: the first
    // pass of 500,000 records takes some 150 ms on a fast one, and far
    // longer under a sanitizer.
    TempDir data_dir;
    TempDir cwd;
    generate(data_dir.path(), 500000, 5, 10, 10);
    if (HasFatalFailure()) return;
    const Snapshot before = snapshot(data_dir.path());
    ProgramRun run;
    run.program = build_program("addrfix");
    run.args = {data_dir.path()};
    run.directory = cwd.path();
    run.signal = SIGTERM;
    run.signal_when = "Press Esc to Abort or F10 to Continue.";
    run.input_after_signal = f10;
    run.input_first = true;
    run.signal_delay_ms = 30;
    run.seconds = 120;
    const ProgramResult r = program_run(run);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.signal, 0) << "the program ended on its own";
    expect_unchanged(before, data_dir.path());
    EXPECT_TRUE(temporary_files(data_dir.path()).empty());
    EXPECT_EQ(r.out.find("Process Completed"), std::string::npos);
}

// ---- The indexes built beside the first pass -------------------------------------

// A run with the indexes built on helper threads during the first pass (as
// for a large file) and one without: the same files and the same screens.
TEST_F(HeadlessRun, IndexesBuiltBesideTheFirstPassChangeNoByteAndNoScreen) {
    TempDir generated;
    // Generated once and copied for each run, so that both runs of a comparison start from the
    // same bytes.
    ASSERT_EQ(addrdb({"gen", generated.path(), "--records", "3000", "--deleted", "10", "--memo", "20"}).status, 0);
    struct Source {
        const char* what;
        std::function<void(const std::string&)> write;
    };
    const Source sources[] = {
        {"the mixed database", [](const std::string& d) { db_fixture::db_write_raw(d, mixed_data()); }},
        {"a generated database", [&](const std::string& d) {
             for (const auto& [name, bytes] : dir_bytes(generated.path())) db_fixture::file_write(d + "/" + name, bytes);
         }},
    };
    for (const Source& source : sources) {
        for (const RunMode& mode : run_modes()) {
            SCOPED_TRACE(std::string(source.what) + ", " + mode.what);
            DirBytes files[2];
            std::string screens[2];
            for (int helper = 0; helper < 2; ++helper) {
                TempDir dir;
                source.write(dir.path());
                // Sets the threshold in this process's environment, which the started program
                // inherits, so the object has to live until the run is over. At 1 the helpers
                // start for these small files; at two thousand million they do not.
                const fault_run::ScopedEnv from(fix_seam_helper_from, helper != 0 ? "1" : "2000000000");
                const ProgramResult r = addrfix(dir.path(), mode.keys, cwd.path());
                ASSERT_EQ(r.status, 0) << r.err;
                files[helper] = dir_bytes(dir.path());
                screens[helper] = r.out;
            }
            EXPECT_TRUE(files[0] == files[1]);
            // Compares the whole transcripts, so even one additional or differently timed screen
            // would show.
            EXPECT_EQ(screens[0], screens[1]);
            EXPECT_EQ(files[1].size(), 3u) << "no temporary file is left";
        }
    }
}

// With the indexes built beside the first pass, the second pass only shows
// its records go by, and lets them by unchecked after a keyboard check that
// found no key. Keys already waiting are still seen at the very records a
// pass reading every record sees them: here the abort window comes up at each
// live record of the first pass and at the first three of the second, F10
// each time, and the run goes on to its end.
TEST_F(HeadlessRun, KeysWaitingInTheSecondPassAreSeenAtTheRecordsTheyWouldBe) {
    std::string resumes;
    for (int i = 0; i < 3; ++i) resumes += "x" + f10;
    for (const RunMode& mode : run_modes()) {
        SCOPED_TRACE(mode.what);
        const std::string answer = mode.keys.substr(0, mode.keys.size() - f10.size());
        DirBytes files[2];
        std::string screens[2];
        for (int helper = 0; helper < 2; ++helper) {
            TempDir dir;
            db_fixture::db_write_raw(dir.path(), mixed_data());
            const fault_run::ScopedEnv from(fix_seam_helper_from, helper != 0 ? "1" : "2000000000");
            const ProgramResult r = addrfix(dir.path(), answer + through_first_pass_then(f10 + resumes), cwd.path());
            ASSERT_EQ(r.status, 0) << r.err;
            files[helper] = dir_bytes(dir.path());
            screens[helper] = r.out;
            int warnings = 0;
            for (const auto& screen : screens_of(r.out))
                if (screen_has(screen, "Press F10 to Continue or ESC to Abort")) ++warnings;
            EXPECT_EQ(warnings, 4 + 4) << "helpers " << helper;
        }
        EXPECT_TRUE(files[0] == files[1]);
        EXPECT_EQ(screens[0], screens[1]);
    }
}

// The new files are marked for the journal while the second pass runs: the
// marks are those of the files as they are put in place.
TEST_F(HeadlessRun, WithTheIndexesBuiltBesideTheFirstPassTheJournalMarksTheFinishedFiles) {
    for (const RunMode& mode : run_modes()) {
        SCOPED_TRACE(mode.what);
        TempDir dir;
        // Two settings act on this run: the inherited threshold that starts the helpers, and the
        // seam that stops it before the first rename, with the temporary files still under their
        // own names.
        const fault_run::ScopedEnv from(fix_seam_helper_from, "1");
        ASSERT_EQ(run_with_seam(dir.path(), mode.keys, dos_seam_kill_before_rename, 1, cwd.path()).signal, SIGKILL);
        JournalEntries entries;
        ASSERT_EQ(journal_load(dos_file(dir.path(), journal_name).c_str(), entries), JournalLoad::loaded);
        ASSERT_EQ(entries.size(), mode.set.size());
        for (const JournalEntry& e : entries) {
            FileMark mark{};
            // Marks the temporary file anew from its finished state. A mark taken while the file
            // was still being written would differ from this one.
            ASSERT_TRUE(journal_file_mark(dos_file(dir.path(), e.temp.c_str()).c_str(), mark)) << e.temp;
            EXPECT_EQ(mark, e.mark) << e.temp;
        }
    }
}

// Stopped while the builders run (first pass) or while the new files are
// marked (second pass).
TEST_F(HeadlessRun, EscWhileTheIndexesAreBuiltOrMarkedLeavesTheOldFiles) {
    for (const RunMode& mode : run_modes()) {
        // The mode's keys without their closing F10, which leaves "" or "n"; the strings below add
        // F10 again.
        const std::string answer = mode.keys.substr(0, mode.keys.size() - f10.size());
        // The abort window at the second live record of the first pass, or at
        // the first of the second; Esc there and Esc to the closing message.
        for (const std::string& keys : {answer + f10 + "x" + f10 + "x" + esc + esc,
                                        answer + through_first_pass_then(esc + esc)}) {
            // Escape bytes would not read well in a message, so the trace names the length of the
            // key string instead.
            SCOPED_TRACE(std::string(mode.what) + ", " + std::to_string(keys.size()) + " keys");
            db_fixture::db_write_raw(data(), mixed_data());
            const Snapshot before = snapshot(data());
            // Brings in the helpers for both key strings, so Esc has to end the run properly with
            // threads at work in either pass.
            const fault_run::ScopedEnv from(fix_seam_helper_from, "1");
            const ProgramResult r = addrfix(data(), keys, cwd.path());
            EXPECT_EQ(r.status, 2);
            expect_unchanged(before, data());
            EXPECT_TRUE(temporary_files(data()).empty());
        }
    }
}

}  // namespace
