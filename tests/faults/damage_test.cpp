// addrfix on damaged databases: cut, zero-filled and randomly damaged data
// files, broken status records, free and memo links out of range or in
// loops, a stored record size of another size, files that cannot be opened.
// Every run ends within its time bound without a crash, and either completes
// with a healthy database or stops with its message or the fatal report,
// the old files as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "addrdb/gen.h"
#include "app/catalogue.h"
#include "app/journal.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"
#include "support/startup_support.h"

namespace {

namespace fs = std::filesystem;
using db_fixture::TempDir;
using fault_run::DbBytes;
using fault_run::output_tail;

// Bounds one run of the program, not a whole test: it goes to addrfix_run with each case, and a
// run that reaches it fails as timed out.
constexpr double case_bound_seconds = 30;
constexpr std::size_t record_size = address_record_size;
constexpr const char* open_error_text = "* Check if Any Files Are Missing and That The Disk Is not Full *";

// `any` has two uses. As an expectation it lets a case end in whichever of the other three ways it
// likes; as the result found in expect_outcome it means that the end matched none of them, and the
// case fails.
enum class Outcome {
    completes,   // new files in place, the database healthy
    fatal,       // the fatal report for `error`, old files unchanged
    refused,     // the open error message, old files unchanged
    any,         // one of the three
};

// An `error` of 0 leaves the number in a fatal report unchecked. The two kinds of run have an
// Expectation each, since the same damage may end them differently.
struct Expectation {
    Outcome outcome;
    int error = 0;   // for fatal
};

// One row of the table: `damage` gets the directory of a freshly written sample database and
// spoils it in place before the program starts.
struct DamageCase {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    Expectation purge;
    Expectation rebuild;   // purge answer N
};

std::string dat(const std::string& dir) { return dir + "/ADDRES1.DAT"; }
// Byte offset of a place in the data file. The status record is record 0, so record n starts at n
// whole records. A file resized to at_record(20, 70) keeps records 0 to 19 whole and the first 70
// bytes of record 20.
std::size_t at_record(std::int32_t n, int offset = 0) { return std::size_t(n) * record_size + std::size_t(offset); }

// The sample database: records 1..40 live, memo chains 3 -> 41 -> 42 and
// 7 -> 43, freed records 44 -> 45.
void sample_write(const std::string& dir) { db_fixture::db_write_raw(dir, db_fixture::sample_data()); }

// Runs the case and checks its end; the files before the run are `before`.
void expect_outcome(const std::string& dir, const std::string& cwd, bool purge, const Expectation& want,
                    const std::function<void()>& mend = {}) {
    // Taken after the damage, so "unchanged" below means still damaged in just the same way, not
    // put back to the clean sample.
    const DbBytes before = fault_run::db_bytes(dir);
    // A completed run replaces files in `dir`, so the damaged state is kept in a second directory,
    // where diff_lines can still read it for the comparison of live records.
    TempDir original;
    fault_run::db_bytes_write(original.path(), before);
    // A run refused at the start shows its message box until a key: give it one.
    const std::string keys = fault_run::run_keys(purge) + (want.outcome == Outcome::refused ? "x" : "");
    const ProgramResult r = fault_run::addrfix_run(dir, cwd, keys, case_bound_seconds);
    // Comes before the first ASSERT, because a failing ASSERT returns from this function at once
    // and would leave the file locked.
    if (mend) mend();
    ASSERT_FALSE(r.timed_out) << "no end within " << case_bound_seconds << " s: " << output_tail(r.out);
    ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal << "\n" << output_tail(r.err);
    EXPECT_EQ(fault_run::sanitizer_report(r), "");
    const std::string report_path = cwd + "/" + fault_run::report_file;
    const bool reported = file_exists(report_path);
    // Exit status 1 alone is not enough: the open error must also be on the screen, so a run that
    // stops for another reason is not counted as refused.
    const bool refused = !reported && r.status == 1 && r.out.find(open_error_text) != std::string::npos;
    // A run that ends in the fatal report exits with status 0 too, so only the absence of the
    // report file tells a completed run from a fatal one.
    const bool completed = !reported && r.status == 0;
    const DbBytes after = fault_run::db_bytes(dir);

    Outcome got = reported ? Outcome::fatal : refused ? Outcome::refused : completed ? Outcome::completes : Outcome::any;
    ASSERT_NE(got, Outcome::any) << "status " << r.status << ", no report and no open error: " << output_tail(r.out);
    // Even when any outcome is allowed, the switch below still runs on the outcome found, so a
    // random case gets the full checks of the way it ended.
    if (want.outcome != Outcome::any) {
        ASSERT_EQ(int(got), int(want.outcome)) << output_tail(r.out);
    }

    switch (got) {
    case Outcome::fatal: {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fault_run::db_difference(before, after), "") << "a stopped run leaves the old files";
        const std::string report = test_file_read(report_path);
        // rfind with position 0 can match only at the start of the text, so this is a prefix test.
        EXPECT_EQ(report.rfind("Database I/O Fatal Error generated at ", 0), 0u) << report;
        if (want.error != 0) {
            // The space after the number ends it: a search for "Error 5 " does not match "Error 52
            // ".
            EXPECT_NE(report.find("Error " + std::to_string(want.error) + " "), std::string::npos) << report;
            EXPECT_NE(r.out.find("Database I/O Fatal Error generated at  " + std::to_string(want.error)),
                      std::string::npos)
                << output_tail(r.out);
        }
        EXPECT_NE(r.out.find("Press Any Key to Continue"), std::string::npos);
        break;
    }
    case Outcome::refused:
        EXPECT_EQ(fault_run::db_difference(before, after), "") << "a refused run leaves the old files";
        break;
    case Outcome::completes:
        if (purge) {
            // A purge writes the data file anew, so its bytes may differ from the old ones; what
            // must hold is that the database is healthy and the live records equal those of the
            // damaged copy.
            EXPECT_EQ(fault_run::check_problems(dir), "");
            EXPECT_EQ(fault_run::diff_lines(original.path(), dir), "") << "every live record is kept";
        } else {
            // The data file keeps its records (only its status record is
            // written anew); the indexes are rebuilt whole.
            EXPECT_EQ(fault_run::check_problems_of(dir, "ADDRES1.K1"), "");
            EXPECT_EQ(fault_run::check_problems_of(dir, "ADDRES1.K2"), "");
            // Entry 0 is the data file. This check and the size check must stop the function on
            // failure: std::equal below takes its length from the old bytes alone and would read
            // past the end of a shorter new file.
            ASSERT_TRUE(after.present[0]);
            ASSERT_EQ(after.bytes[0].size(), before.bytes[0].size());
            // The min keeps the start of the range inside a file shorter than one record; both
            // ranges are then empty and compare equal.
            EXPECT_TRUE(std::equal(before.bytes[0].begin() + std::ptrdiff_t(std::min(record_size, before.bytes[0].size())),
                                   before.bytes[0].end(),
                                   after.bytes[0].begin() + std::ptrdiff_t(std::min(record_size, after.bytes[0].size()))))
                << "records after the status record are untouched";
        }
        EXPECT_EQ(fault_run::stray_files(dir), std::vector<std::string>{});
        break;
    case Outcome::any: break;
    }
}

// The replacement journal of ADDRES1.DAT, as a run cut off while it put
// its new files in place would leave it.
std::string journal_file(const std::string& dir) { return dir + "/TVFIX.A-J"; }

// Writes the bytes as they are, zeros included, since the length comes from the string's iterators
// and not from a terminator. No encoding or checking happens here, so a case can plant a malformed
// journal.
void journal_put(const std::string& dir, const std::string& bytes) {
    db_fixture::file_write(journal_file(dir), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The mark of a file of the directory, as the journal records it.
FileMark mark_of(const std::string& path) {
    // The mark starts zeroed so that a failed call still returns a defined value. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    FileMark mark{};
    EXPECT_TRUE(journal_file_mark(("C:" + path).c_str(), mark)) << path;
    return mark;
}

// Entries of temporary name, final name and mark, one for the data file and one for each index.
// The marks are made up, not taken from files, and the cases that use this set write only the
// journal, not the temporary files it names.
JournalEntries full_set() {
    return {{"TVFIX.A-_", "ADDRES1.DAT", {4000, 0x0123456789ABCDEF}},
            {"TVFIX.A-A", "ADDRES1.K1", {2098, 1}},
            {"TVFIX.A-B", "ADDRES1.K2", {2098, 2}}};
}

// Builds the table that EachDamageEndsInItsOutcome walks. Each row gives a name, the damage, then
// the outcome for a purge and for a rebuild of the indexes only. The rows are independent, as each
// one starts from a new sample.
std::vector<DamageCase> damage_cases() {
    using db_fixture::file_put_i32;
    using db_fixture::file_resize;
    const Expectation completes{Outcome::completes};
    // Expected when the data file cannot give one whole status record: a file of record_size - 1
    // bytes ends here, while one of exactly record_size bytes completes with no records.
    const Expectation short_read{Outcome::fatal, 100};
    return {
        {"empty data file", [](const std::string& d) { file_resize(dat(d), 0); }, short_read, short_read},
        {"one byte", [](const std::string& d) { file_resize(dat(d), 1); }, short_read, short_read},
        {"one byte short of a record", [](const std::string& d) { file_resize(dat(d), record_size - 1); },
         short_read, short_read},
        {"only the status record", [](const std::string& d) { file_resize(dat(d), record_size); }, completes,
         completes},
        {"cut inside record 20", [](const std::string& d) { file_resize(dat(d), at_record(20, 70)); }, completes,
         completes},
        {"cut inside the memo chain", [](const std::string& d) { file_resize(dat(d), at_record(42, 10)); }, completes,
         completes},
        {"all zeros",
         [](const std::string& d) {
             // The sample's records end at 45, so with the status record this is the sample's full
             // length, all of it zero.
             db_fixture::file_write(dat(d), std::vector<std::uint8_t>(at_record(46), 0));
         },
         completes, completes},
        {"zeros over records 10 to 30",
         [](const std::string& d) {
             // The end is the start of record 31 and is not written, so record 30 is zeroed whole
             // and record 31 stays intact. The range lies inside the live records 1 to 40.
             for (std::size_t at = at_record(10); at < at_record(31); ++at) db_fixture::file_put_byte(dat(d), at, 0);
         },
         completes, completes},
        {"zeros over the status record",
         [](const std::string& d) {
             // Only the status record is lost; the records behind it stay, and a completed run
             // must still keep the live ones although the counts and the first free link are gone.
             for (std::size_t at = 0; at < record_size; ++at) db_fixture::file_put_byte(dat(d), at, 0);
         },
         completes, completes},
        {"first free far out of the file", [](const std::string& d) { file_put_i32(dat(d), 0, 1'000'000'000); },
         completes, completes},
        {"first free negative", [](const std::string& d) { file_put_i32(dat(d), 0, -77); }, completes, completes},
        {"first free the status record", [](const std::string& d) { file_put_i32(dat(d), 0, 0); }, completes,
         completes},
        {"free count and record count absurd",
         [](const std::string& d) {
             // One value below zero and one at the top of the signed 32-bit range, so neither
             // count can serve as a loop bound or a size.
             file_put_i32(dat(d), 4, -5);
             file_put_i32(dat(d), 12, 0x7FFFFFFF);
         },
         completes, completes},
        {"record size of another size", [](const std::string& d) { file_put_i32(dat(d), 16, 150); }, completes,
         completes},
        {"record size zero", [](const std::string& d) { file_put_i32(dat(d), 16, 0); }, completes, completes},
        {"record size in the high half too", [](const std::string& d) { file_put_i32(dat(d), 16, 0x00A000A0); },
         completes, completes},
        {"free link out of range", [](const std::string& d) { file_put_i32(dat(d), at_record(44), 99999); },
         completes, completes},
        {"free chain in a loop", [](const std::string& d) { file_put_i32(dat(d), at_record(45), 44); }, completes,
         completes},
        {"memo link out of range",
         [](const std::string& d) { file_put_i32(dat(d), at_record(3, address_comments_offset), 5'000'000); },
         completes, completes},
        {"memo link negative",
         [](const std::string& d) { file_put_i32(dat(d), at_record(7, address_comments_offset), -1); }, completes,
         completes},
        {"memo link to the status record",
         [](const std::string& d) { file_put_i32(dat(d), at_record(7, address_comments_offset), 0x7FFFFFFF); },
         completes, completes},
        {"memo chain in a loop",
         [](const std::string& d) { file_put_i32(dat(d), at_record(42, address_memo_link_offset), 41); }, completes,
         completes},
        {"memo chain loops on itself",
         [](const std::string& d) { file_put_i32(dat(d), at_record(43, address_memo_link_offset), 43); }, completes,
         completes},
        {"memo chain into a live record",
         [](const std::string& d) { file_put_i32(dat(d), at_record(41, address_memo_link_offset), 5); }, completes,
         completes},
        {"memo chain past the end",
         [](const std::string& d) { file_put_i32(dat(d), at_record(41, address_memo_link_offset), 46); }, completes,
         completes},
        {"two owners share a chain",
         [](const std::string& d) { file_put_i32(dat(d), at_record(9, address_comments_offset), 41); }, completes,
         completes},
        {"index files cut to nothing",
         [](const std::string& d) {
             // One index is empty and the other holds a fragment of 3 bytes. Both must come out
             // healthy, so the run cannot depend on what the old indexes held.
             file_resize(d + "/ADDRES1.K1", 0);
             file_resize(d + "/ADDRES1.K2", 3);
         },
         completes, completes},
        {"index files missing",
         [](const std::string& d) {
             fs::remove(d + "/ADDRES1.K1");
             fs::remove(d + "/ADDRES1.K2");
         },
         completes, completes},
        {"random bytes in the journal",
         [](const std::string& d) {
             // The fixed seed gives the same 300 bytes on each run, so a failure can be repeated.
             addrdb::GenRandom random(8);
             std::string bytes;
             for (int i = 0; i < 300; ++i) bytes += char(random.below(256));
             journal_put(d, bytes);
         },
         completes, completes},
        {"a journal cut short", [](const std::string& d) { journal_put(d, journal_encode(full_set()).substr(0, 60)); },
         completes, completes},
        {"a journal far too long", [](const std::string& d) { journal_put(d, std::string(1 << 20, 'A')); }, completes,
         completes},
        {"a journal of the set whose temporary files are gone",
         [](const std::string& d) { journal_put(d, journal_encode(full_set())); }, completes, completes},
        {"a journal that would put an index file in the data file's place",
         [](const std::string& d) {
             // The mark is taken from the real ADDRES1.K1, so the entry agrees with the file on
             // disk and only its pair of names is wrong. Were the journal followed, index bytes
             // would replace the data file and the comparison of records would fail.
             journal_put(d, journal_encode({{"ADDRES1.K1", "ADDRES1.DAT", mark_of(d + "/ADDRES1.K1")}}));
         },
         completes, completes},
        {"a journal naming a file outside the directory",
         [](const std::string& d) {
             // Written out by hand instead of through journal_encode, with a source name that
             // climbs out of the directory by "..\".
             journal_put(d, "ADDRFIX JOURNAL 1\r\n..\\X.DAT ADDRES1.DAT 160 0000000000000000\r\nEND 1 "
                            "0000000000000000\r\n");
         },
         completes, completes},
        // The journal cannot be written: the run stops before any rename.
        {"a directory in place of the journal", [](const std::string& d) { fs::create_directory(journal_file(d)); },
         {Outcome::fatal, 5}, {Outcome::fatal, 5}},
        // The file layer refuses a pipe as it refuses a directory: no open
        // or read waits on it.
        {"a pipe in place of the data file",
         [](const std::string& d) {
             // The data file has to go first, since mkfifo fails on a name that exists.
             fs::remove(dat(d));
             ASSERT_EQ(::mkfifo(dat(d).c_str(), 0644), 0);
         },
         {Outcome::refused}, {Outcome::refused}},
        {"a directory in place of the data file",
         [](const std::string& d) {
             fs::remove(dat(d));
             fs::create_directory(dat(d));
         },
         {Outcome::refused}, {Outcome::refused}},
    };
}

// The parameter is the purge answer: true for a purge, false for a rebuild of the indexes only.
class DamagedInput : public ::testing::TestWithParam<bool> {};

TEST_P(DamagedInput, EachDamageEndsInItsOutcome) {
    const bool purge = GetParam();
    for (const DamageCase& c : damage_cases()) {
        SCOPED_TRACE(c.what);
        // New directories for each row, so neither damage nor a report file left in the working
        // directory reaches the next one. A failed ASSERT inside expect_outcome returns only from
        // there, and the loop goes on.
        TempDir dir, cwd;
        sample_write(dir.path());
        c.damage(dir.path());
        expect_outcome(dir.path(), cwd.path(), purge, purge ? c.purge : c.rebuild);
    }
}

// Bytes of a generated database damaged at random: a run of random bytes,
// of zeros, or of 0xFF, over records, links and the status record alike.
TEST_P(DamagedInput, RandomDamageNeverCrashesHangsOrLosesTheOldFiles) {
    const bool purge = GetParam();
    TempDir pristine;
    ASSERT_EQ(fault_run::db_generate_mixed(pristine.path(), 300, 11), "");
    const DbBytes clean = fault_run::db_bytes(pristine.path());
    // The two kinds of run get different seeds and so meet different damage. All choices come from
    // this one generator in order, so an added or removed draw changes every later case.
    addrdb::GenRandom random(purge ? 501 : 502);
    constexpr int cases = 40;
    for (int k = 0; k < cases; ++k) {
        DbBytes damaged = clean;
        std::vector<std::uint8_t>& bytes = damaged.bytes[0];
        std::string what = "case " + std::to_string(k) + ":";
        const int spots = 1 + int(random.below(6));
        for (int s = 0; s < spots; ++s) {
            // Half of the damage lands on the places that steer the reader:
            // the status record, record headers and memo links.
            std::size_t at = random.below(std::uint32_t(bytes.size()));
            // Picks the target: 0 is one of the first 20 bytes of the file, 1 one of the first
            // four bytes of a record, 2 one of the four bytes of a comments link, and 3 leaves the
            // offset as drawn. Dividing by record_size and multiplying again rounds the offset
            // down to the start of its record.
            const std::uint32_t place = random.below(4);
            if (place == 0) at = random.below(20);
            if (place == 1) at = at / record_size * record_size + random.below(4);
            if (place == 2) at = at / record_size * record_size + address_comments_offset + random.below(4);
            // Steering fields get 1 to 4 bytes of damage, other places up to 400. The min stops
            // the run at the end of the file: 20 bytes before the end, a draw of 400 becomes 20.
            const std::size_t length = std::min<std::size_t>(1 + random.below(place == 3 ? 400 : 4), bytes.size() - at);
            const std::uint32_t fill = random.below(3);
            for (std::size_t i = at; i < at + length; ++i)
                bytes[i] = fill == 0 ? std::uint8_t(random.below(256)) : fill == 1 ? 0 : 0xFF;
            // Records the spot as length@offset/fill for the failure trace: " 4@16/2" means four
            // bytes of 0xFF from offset 16, where fill 0 is random and 1 is zero.
            what += " " + std::to_string(length) + "@" + std::to_string(at) + "/" + std::to_string(fill);
        }
        // About one case in five is also cut. The new length is below the old one and may be 0, so
        // spots noted earlier in the label may no longer be in the file.
        if (random.below(5) == 0) {
            bytes.resize(random.below(std::uint32_t(bytes.size())));
            what += " cut to " + std::to_string(bytes.size());
        }
        SCOPED_TRACE(what);
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), damaged);
        expect_outcome(dir.path(), cwd.path(), purge, {Outcome::any});
    }
}

// A data file that cannot be opened for reading and writing is passed over
// as a missing one is. Root opens any file whatever its permission bits, so
// there the file is made immutable, which stops root too.
TEST_P(DamagedInput, ADataFileThatCannotBeOpenedGivesTheOpenError) {
    const bool purge = GetParam();
    struct Case {
        const char* what;
        mode_t mode;
    };
    // Each mode leaves out one half of the access needed: 0200 allows writing only, 0400 reading
    // only.
    for (const Case& c : {Case{"no read permission", 0200}, Case{"no write permission", 0400}}) {
        SCOPED_TRACE(c.what);
        TempDir dir, cwd;
        sample_write(dir.path());
        const std::string path = dat(dir.path());
        // Undoes the lock. It holds `path` by reference, which works because both live in the same
        // pass of the loop.
        std::function<void()> mend = [&] { ::chmod(path.c_str(), 0644); };
        if (::geteuid() == 0) {
            const std::string set = "chattr +i '" + path + "' 2>/dev/null";
            // A failed chattr has set nothing, so there is nothing to undo before the skip, which
            // ends the whole test and not just this case.
            if (std::system(set.c_str()) != 0)
                GTEST_SKIP() << "running as root, where permission bits do not stop an open, and this file system "
                                "cannot make a file immutable (chattr +i)";
            // Replaces the chmod version, as the immutable flag also stops a change of mode. It
            // must run before `dir` is destroyed, because an immutable file cannot be deleted.
            mend = [path] {
                const std::string clear = "chattr -i '" + path + "'";
                if (std::system(clear.c_str()) != 0) ADD_FAILURE() << "cannot clear the immutable flag";
            };
        } else {
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        expect_outcome(dir.path(), cwd.path(), purge, {Outcome::refused}, mend);
        // expect_outcome has already called this; a second call changes nothing, as both commands
        // set a state and do not toggle it.
        mend();
    }
}

// Runs every DamagedInput test twice and names the runs by their parameter, so a failure reads as
// Runs/DamagedInput.EachDamageEndsInItsOutcome/Purge and not as a bare number.
INSTANTIATE_TEST_SUITE_P(Runs, DamagedInput, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Purge" : "IndexesOnly"); });

}  // namespace
