/*
 * Checks the fix run from its smallest results up to whole runs. The first tests call single
 * helpers (summary line, counter, progress cells, names, path) and compare them with tables of
 * worked values. The memo tests build chains in an old data file, copy them into a temporary one
 * and read the copies back. The last tests write a small database, feed fix_run a key script and
 * then examine the files and windows it leaves. Much of what is tested sits in shared state
 * (engine_ok, the catalogue, record_buffer, top_window), so the fixtures set it up again before
 * each use.
 */
#include "app/fix_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "app/file_row.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "input/keyboard.h"
#include "platform/cmdline.h"
#include "screen/frame.h"
#include "screen/window.h"
#include "app/recovery_screen.h"
#include "support/key_script.h"
#include "support/window_text.h"
#include "startup/startup.h"
#include "support/db_fixture.h"

namespace {

// ---- Summary line ------------------------------------------------------------

struct SummaryCase {
    // In order: records in all, memo records, records copied, duplicates deleted. Purged is not
    // stored but is what remains: 50 - 8 - 30 - 2 gives 10.
    RunCounters counters;
    const char* line;
};

TEST(FixSummaryLine, PartsArePaddedToTheirWidthsAndNeverCut) {
    const SummaryCase cases[] = {
        {{120, 0, 100, 0}, "Copied 100,    Purged 20,    Deleted 0 duplicates.     "},
        {{0, 0, 0, 0}, "Copied 0,      Purged 0,     Deleted 0 duplicates.     "},
        // Memo records are neither copied nor purged; duplicates leave Copied.
        {{50, 8, 30, 2}, "Copied 30,     Purged 10,    Deleted 2 duplicates.     "},
        // Six digits fill the part exactly.
        {{999999, 0, 999999, 0}, "Copied 999999, Purged 0,     Deleted 0 duplicates.     "},
        {{400000, 0, 1, 123456}, "Copied 1,      Purged 276543,Deleted 123456 duplicates."},
        // Longer counts stay whole; the parts give up padding, the last
        // part's first, to stay within the 55 cells of the bar.
        {{1234567, 0, 1234567, 0}, "Copied 1234567,Purged 0,     Deleted 0 duplicates.     "},
        {{1100000, 0, 1045000, 0}, "Copied 1045000,Purged 55000, Deleted 0 duplicates.     "},
        {{2100000, 0, 1045000, 0}, "Copied 1045000,Purged 1055000, Deleted 0 duplicates.   "},
        // The blanks between the parts go last, and then the closing word.
        {{5000000, 1000000, 1000, 1000000}, "Copied 1000, Purged 2999000,Deleted 1000000 duplicates."},
        {{12000000, 0, 10000000, 1000000}, "Copied 10000000, Purged 1000000, Deleted 1000000       "},
        {{2147483647, 0, 1000000000, 147483647}, "Copied 1000000000, Purged 1000000000, Deleted 147483647"},
    };
    for (const SummaryCase& c : cases) {
        char out[256];
        // The buffer starts full of a character that no expected line contains, so a cell left
        // unwritten or a missing end of text shows up in the comparison.
        std::memset(out, '@', sizeof out);
        EXPECT_STREQ(fix_summary_line(out, c.counters), c.line) << c.line;
        // This tests the table, not the function: an expected line mistyped by one blank is caught
        // here as not being 55 cells long.
        EXPECT_EQ(std::strlen(c.line), static_cast<std::size_t>(progress_bar_width)) << c.line;
    }
}

// ---- Record counter --------------------------------------------------------------

// The counter's field on a row of `name` for `value`, written whole on a
// fresh window.
std::string counter_written_whole(const char* name, std::int32_t value) {
    // The reference for the test below. The counter is the first thing counted on a new window, so
    // no digits of an earlier count can be left on the row or be reused.
    Window* w = nullptr;
    if (!win_open(0, 2, 2, 78, 5, 0x3F, 0x3F, 0, single_line_frame.data(), 1, "")) return "no window";
    w = top_window;
    file_row_start(w);
    file_row_file(name);
    file_row_pass();
    file_row_counter(value);
    // The window is 78 cells wide and the last 55 belong to the bar, so the name and counter have
    // the first 23.
    const std::string row = window_row_text(w, 2).substr(0, 23);
    win_close(&w);
    return row;
}

// One count after another changes only some cells; whatever the steps (up
// by one or a few, with carries and one digit more, down, far, negative),
// the row shows what writing the count whole on a fresh row shows.
TEST(FixRecordCounter, EachCountShowsAsIfWrittenWhole) {
    win_init();
    // Neighbours in this list are the steps under test: 9 to 10 adds a digit, 99999 to 100000
    // changes them all, 10000003 to 10000002 goes down by one, 9 to -3 brings in a sign, and
    // 123456789 to 123456790 carries into the second digit from the right.
    const std::vector<std::int32_t> counts = {
        1, 2, 3, 9, 10, 11, 19, 20, 28, 37, 99, 100, 107, 999, 1000, 1001, 99998, 99999, 100000, 100005,
        999991, 999999, 1000000, 1000008, 9999999, 10000003, 10000002, 5, 0, 9, -3, 4, 2147483640, 2147483647,
        123456789, 123456790};
    for (const char* name : {"ADDRES1.DAT", "A.DAT", "AVERYLONGNAME.DAT"}) {
        // The reference rows are all gathered before the window for the stepping is opened.
        // file_row_start names the window and the later file_row calls take none, so a reference
        // written between two steps would turn the row towards a window that is then closed.
        std::vector<std::string> whole;
        for (const std::int32_t count : counts) whole.push_back(counter_written_whole(name, count));
        Window* w = nullptr;
        ASSERT_TRUE(win_open(0, 2, 2, 78, 5, 0x3F, 0x3F, 0, single_line_frame.data(), 1, ""));
        w = top_window;
        file_row_start(w);
        file_row_file(name);
        file_row_pass();
        // The row is not started again between counts, so each one is drawn over what the one
        // before it left.
        for (std::size_t i = 0; i < counts.size(); ++i) {
            file_row_counter(counts[i]);
            EXPECT_EQ(window_row_text(w, 2).substr(0, 23), whole[i]) << name << " " << counts[i];
        }
        win_close(&w);
    }
}

// ---- Progress bar ----------------------------------------------------------------

TEST(FixProgressCells, ShareOfFiftyFiveRoundedHalfUp) {
    struct Case {
        std::int32_t r, bound;
        int cells;
    };
    // Cells are r / bound * 55 rounded to a whole number: 3 of 4 is 41.25 and gives 41, 2 of 3 is
    // 36.67 and gives 37. The bound is above 0 in each case.
    const Case cases[] = {
        {1, 2, 28},     // 27.5 goes up
        {5, 10, 28},
        {1, 3, 18},     // 18.33
        {2, 3, 37},     // 36.67
        {3, 4, 41},     // 41.25
        {1, 55, 1},
        {1, 1000, 0},   // 0.055
        {10, 1000, 1},  // 0.55
        {7, 7, 55},
        {0, 5, 0},
        // Where single and double precision fall on either side of a half:
        // the share is worked out in single precision.
        {3, 22, 8},     // 7.5 in single, 7.4999... in double
        {7, 110, 4},    // 3.5 in single, 3.4999... in double
        {1, 110, 0},    // 0.49999997 in single, 0.5 in double
    };
    for (const Case& c : cases)
        EXPECT_EQ(fix_progress_cells(c.r, c.bound), c.cells) << c.r << "/" << c.bound;
}

// ---- Temporary names -----------------------------------------------------------------

TEST(FixTempName, FileLetterAndDataOrKeyLetter) {
    catalogue_reset();
    // The first number picks the file letter (1 is A, 3 is C). The second picks the last
    // character: 0 is the data file's underscore, 1 and up are the key letters from A.
    fix_temp_name_set(1, 0);
    EXPECT_STREQ(temp_name, "TVFIX.A-_");
    fix_temp_name_set(1, 2);
    EXPECT_STREQ(temp_name, "TVFIX.A-B");
    fix_temp_name_set(3, 1);
    EXPECT_STREQ(temp_name, "TVFIX.C-A");
    // Back to the data file after key names have been set: the underscore must replace the letter,
    // since temp_name is one shared text that each call rewrites.
    fix_temp_name_set(1, 0);
    EXPECT_STREQ(temp_name, "TVFIX.A-_");
    catalogue_reset();
}

// ---- Data path ----------------------------------------------------------------------

TEST(FixDataPath, EndsWithOneBackslashAndKeepsItsBlanks) {
    // A path that already ends in a backslash gets no second one, and a blank at the end stays in
    // front of the one added, because it is part of the directory's name.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\DATA", "C:\\DATA\\"},
        {"C:\\", "C:\\"},
        {"C:\\ADDRESS\\", "C:\\ADDRESS\\"},
        {"C:\\MY DATA\\ADDRESS BOOK", "C:\\MY DATA\\ADDRESS BOOK\\"},
        {"C:\\ LEADING AND TRAILING ", "C:\\ LEADING AND TRAILING \\"},
    };
    for (const auto& [directory, path] : cases) EXPECT_EQ(fix_data_path(directory), path) << directory;
}

// ---- Memo chain copy ------------------------------------------------------------------

constexpr std::uint16_t record_size = address_record_size;
using Record = std::vector<std::uint8_t>;

std::string dos_name(const std::string& host_path) { return "C:" + host_path; }

// A record as an owner of memos. The header bytes stay 0, and the tests below count such a record
// as live. memo_first is the number of its first memo record, 0 for none. The texts are copied
// without a length check, so they must fit their fields.
Record owner_record(const char* last, std::uint32_t memo_first) {
    Record r(record_size, 0);
    std::strcpy(reinterpret_cast<char*>(r.data()) + address_last_offset, last);
    std::strcpy(reinterpret_cast<char*>(r.data()) + address_zip_offset, "12345");
    bytes_put_i32(r.data() + address_comments_offset, static_cast<std::int32_t>(memo_first));
    return r;
}

// The header in the first four bytes marks the record as a memo, the text follows at byte 4 and
// the link holds the next memo's record number, 0 at the end of the chain. The text must end
// before the link's offset, or the link written after it would overwrite its tail.
Record memo_record(const char* text, std::uint32_t next) {
    Record r(record_size, 0);
    bytes_put_i32(r.data(), record_header_memo);
    std::strcpy(reinterpret_cast<char*>(r.data()) + 4, text);
    bytes_put_i32(r.data() + address_memo_link_offset, static_cast<std::int32_t>(next));
    return r;
}

std::string memo_text(const Record& r) { return reinterpret_cast<const char*>(r.data()) + 4; }
std::uint32_t memo_next(const Record& r) {
    return static_cast<std::uint32_t>(bytes_get_i32(r.data() + address_memo_link_offset));
}

class MemoCopy : public ::testing::Test {
protected:
    // Also called by hand between the cases of one test. The directory stays the same then, so
    // creating the files must leave them empty over those of the case before; the lengths checked
    // below depend on it.
    void SetUp() override {
        engine_init();
        menu_edit_init();   // the memo marker
        engine_clear_error();
        catalogue_reset();
        catalogue_load();
        old_name = dos_name(dir.file("OLD.DAT"));
        temp_name_path = dos_name(dir.file("TEMP.DAT"));
        data_file_create(&old_data, old_name.c_str(), record_size);
        ASSERT_TRUE(engine_ok);
        data_file_create(&temp_data, temp_name_path.c_str(), record_size);
        ASSERT_TRUE(engine_ok);
    }
    void TearDown() override {
        data_file_close(&old_data);
        data_file_close(&temp_data);
    }

    // Records are numbered from 1 in the order given, as the file is empty at first. The links in
    // the tests are written with those numbers in mind.
    void old_records(const std::vector<Record>& records) {
        for (const Record& r : records) {
            std::int32_t number = 0;
            data_record_add(&old_data, number, r.data());
        }
    }

    // Copies the chains of `owner` and gives back the owner as left in the
    // record buffer.
    Record copy(const Record& owner) {
        // The owner travels through the shared record_buffer: fix_memo_copy is not handed it but
        // finds it there, and changes its memo field in place.
        std::memcpy(record_buffer.data(), owner.data(), record_size);
        // The length counts record 0 too, so the last record's number is one less: five records
        // give a length of 6 and a last number of 5.
        fix_memo_copy(&old_data, &temp_data, file_descriptors[1], data_file_length(&old_data) - 1);
        // The whole buffer is returned, so comparing it with an owner also shows that no byte
        // outside the memo field has changed.
        return Record(record_buffer.begin(), record_buffer.end());
    }

    Record temp_record(std::int32_t n) {
        Record r(record_size);
        data_record_read(&temp_data, n, r.data());
        return r;
    }

    // Declared first and so destroyed last, after TearDown has closed the two files that lie in
    // it.
    db_fixture::TempDir dir;
    std::string old_name, temp_name_path;
    DataFile old_data{};
    DataFile temp_data{};
};

TEST_F(MemoCopy, ChainIsRenumberedInOrderAndTheOwnerPointsAtItsNewHead) {
    // Old chain 5 -> 2 -> 4, mixed with other records.
    old_records({memo_record("other", 0), memo_record("second", 4), owner_record("X", 0),
                 memo_record("third", 0), memo_record("first", 2)});
    // One record already in the temporary file: the copy numbers from 2.
    std::int32_t existing = 0;
    const Record placeholder = owner_record("EARLIER", 0);
    data_record_add(&temp_data, existing, placeholder.data());

    const Record owner = owner_record("SMITH", 5);
    const Record after = copy(owner);

    EXPECT_EQ(bytes_get_i32(after.data() + address_comments_offset), 2);
    Record expected_owner = owner;
    bytes_put_i32(expected_owner.data() + address_comments_offset, 2);
    EXPECT_EQ(after, expected_owner) << "only the memo field of the owner changes";

    // Record 0, the earlier record and three copies make 5.
    ASSERT_EQ(data_file_length(&temp_data), 5);
    const char* texts[] = {"first", "second", "third"};
    // The old links 2, 4, 0 become the numbers of the copies. A link carried over unchanged would
    // point into the old file's numbering.
    const std::uint32_t links[] = {3, 4, 0};
    for (int i = 0; i < 3; ++i) {
        const Record r = temp_record(2 + i);
        EXPECT_EQ(bytes_get_i32(r.data()), record_header_memo);
        EXPECT_EQ(memo_text(r), texts[i]);
        EXPECT_EQ(memo_next(r), links[i]);
    }
}

// The old file does hold a memo record, but nothing links to it, so it must not be copied. A
// length of 1 is the temporary file with no record added.
TEST_F(MemoCopy, OwnerWithoutMemoAddsNothing) {
    old_records({memo_record("lonely", 0)});
    const Record owner = owner_record("JONES", 0);
    EXPECT_EQ(copy(owner), owner);
    EXPECT_EQ(data_file_length(&temp_data), 1);
}

struct DamagedChain {
    const char* what;
    std::uint32_t first;
    std::vector<std::uint32_t> next_of;      // next link of old records 1..n (all memo records unless live)
    std::vector<bool> live;                  // old records that are live, not memo
    std::vector<std::uint32_t> copied;       // old records copied, in order
};

// A chain ends at link 0, at a number past the last record, at a record that is not a memo, or at
// one already copied for this owner. What was good before that point is kept. With links 2, 99, 0
// from head 1, records 1 and 2 are copied and the second copy's link becomes 0 in place of 99.
TEST_F(MemoCopy, DamagedChainsAreCutWhereTheyLeaveTheFileOrComeBack) {
    const DamagedChain cases[] = {
        {"loop back to the head", 1, {2, 3, 1}, {false, false, false}, {1, 2, 3}},
        {"record linked to itself", 2, {0, 2, 0}, {false, false, false}, {2}},
        {"link past the last record", 1, {2, 99, 0}, {false, false, false}, {1, 2}},
        {"link to a live record", 1, {3, 0, 0}, {false, false, true}, {1}},
        {"head past the last record", 40, {0, 0, 0}, {false, false, false}, {}},
        {"head on a live record", 2, {0, 0, 0}, {false, true, false}, {}},
    };
    for (const DamagedChain& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs empty files, since the copies are expected to number from 1.
        TearDown();
        SetUp();
        std::vector<Record> records;
        for (std::size_t i = 0; i < c.next_of.size(); ++i) {
            const std::string text = "memo " + std::to_string(i + 1);
            records.push_back(c.live[i] ? owner_record(text.c_str(), 0) : memo_record(text.c_str(), c.next_of[i]));
        }
        old_records(records);
        const Record after = copy(owner_record("OWNER", c.first));

        ASSERT_EQ(data_file_length(&temp_data), static_cast<std::int32_t>(c.copied.size()) + 1);
        // If the head itself is bad, the owner's link is cleared to 0, so that it does not keep a
        // number that means nothing in the new file.
        EXPECT_EQ(bytes_get_i32(after.data() + address_comments_offset), c.copied.empty() ? 0 : 1);
        for (std::size_t i = 0; i < c.copied.size(); ++i) {
            const Record r = temp_record(static_cast<std::int32_t>(i + 1));
            EXPECT_EQ(memo_text(r), "memo " + std::to_string(c.copied[i]));
            // Copy i is record i + 1, so its link is i + 2; the last copy has 0 whatever the old
            // record held.
            EXPECT_EQ(memo_next(r), i + 1 < c.copied.size() ? i + 2 : 0u);
        }
    }
}

TEST_F(MemoCopy, ALongChainThatComesBackIsCutAtItsFirstRecordMetAgain) {
    // Records 1 to 100 chained in order, the last linking back to 50: long
    // enough that the records met are kept in a set as well as a list.
    const std::uint32_t n = 100;
    std::vector<Record> records;
    for (std::uint32_t i = 1; i <= n; ++i)
        records.push_back(memo_record(("memo " + std::to_string(i)).c_str(), i < n ? i + 1 : 50));
    old_records(records);

    // From 1: every record once, then the link back to 50 ends the chain.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 1; i <= n; ++i) expected.push_back(i);
    // From 60, with the first chain's records forgotten: 60 to 100, 50 to 59.
    std::vector<std::uint32_t> second;
    for (std::uint32_t i = 60; i <= n; ++i) second.push_back(i);
    for (std::uint32_t i = 50; i < 60; ++i) second.push_back(i);

    // The number the next chain's first copy will get. The first chain fills 1 to 100, the second
    // has 41 + 10 = 51 records and fills 101 to 151, so at ends as 152, which is also the file's
    // length with record 0.
    std::int32_t at = 1;
    // Both chains are copied into the same files without a new SetUp. Records remembered from the
    // first call would cut the second chain at its head, as they were all met there.
    for (const auto& [head, chain] : {std::pair{1u, expected}, std::pair{60u, second}}) {
        SCOPED_TRACE(head);
        const Record after = copy(owner_record("OWNER", head));
        EXPECT_EQ(bytes_get_i32(after.data() + address_comments_offset), at);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const Record r = temp_record(at + static_cast<std::int32_t>(i));
            ASSERT_EQ(memo_text(r), "memo " + std::to_string(chain[i])) << i;
            EXPECT_EQ(memo_next(r), i + 1 < chain.size() ? static_cast<std::uint32_t>(at) + i + 1 : 0u);
        }
        at += static_cast<std::int32_t>(chain.size());
    }
    EXPECT_EQ(data_file_length(&temp_data), at);
}

// The copies do not share records: the first owner gets 1 and 2, the second 3 and 4, with the link
// inside the second copy leading to 4 and not back to 2.
TEST_F(MemoCopy, TwoOwnersOfOneChainEachGetTheirOwnCopy) {
    old_records({memo_record("a", 2), memo_record("b", 0)});
    const Record first = copy(owner_record("ONE", 1));
    const Record second = copy(owner_record("TWO", 1));
    EXPECT_EQ(bytes_get_i32(first.data() + address_comments_offset), 1);
    EXPECT_EQ(bytes_get_i32(second.data() + address_comments_offset), 3);
    ASSERT_EQ(data_file_length(&temp_data), 5);
    EXPECT_EQ(memo_text(temp_record(3)), "a");
    EXPECT_EQ(memo_next(temp_record(3)), 4u);
    EXPECT_EQ(memo_text(temp_record(4)), "b");
}

}  // namespace

// ---- The whole run in this process, key 1 forbidding duplicates -----------------------

namespace {

using Entry = std::pair<std::string, std::int32_t>;

Record person_record(const char* last, const char* first, std::uint32_t memo_first = 0) {
    Record r = owner_record(last, memo_first);
    std::strcpy(reinterpret_cast<char*>(r.data()) + address_first_offset, first);
    return r;
}

// 1 SMITH John (memo 4), 2 JONES Ann, 3 SMITH Jane, 4 memo, 5 freed.
void clash_database(const std::string& dir) {
    // Records 1 and 3 have the same last name, so they clash in key 1, while their first names
    // keep them apart in key 2. The memo and the freed record make the run's counts differ from
    // the number of live records.
    db_fixture::RawData d;
    d.add(person_record("SMITH", "John", 4));
    d.add(person_record("JONES", "Ann"));
    d.add(person_record("SMITH", "Jane"));
    d.add(memo_record("John's note", 0));
    d.add(db_fixture::record_freed(-1));
    d.first_free = 5;
    d.free_count = 1;
    db_fixture::db_write_raw(dir, d);
}

class UniqueKeyRun : public ::testing::Test {
protected:
    void SetUp() override {
        catalogue_reset();
        // This must follow the reset, since it departs from the catalogue's own setting for key 1
        // of file 1. index_entries opens the index with the same value.
        key_duplicates[1][1] = 0;
        clash_database(dir.path());
        word_dir = "C:" + dir.path();
        const char* words[] = {"addrfix", word_dir.c_str()};
        cmdline_set(2, words);
    }
    // The catalogue is shared by the tests of this program, so the changed key setting must not
    // outlive this one.
    void TearDown() override { catalogue_reset(); }

    std::string dos(const char* name) const { return "C:" + dir.file(name); }

    std::vector<Entry> index_entries(const char* name, int key) {
        IndexFile index{};
        index_file_open(&index, dos(name).c_str(), key_length[1][key], key_duplicates[1][key]);
        EXPECT_TRUE(engine_ok) << name;
        std::vector<Entry> all;
        char text[256];
        std::int32_t ref = 0;
        // Reading runs from the first key of the newly opened index until engine_ok turns false,
        // which is how the end is told. A read that failed early would end the loop too and show
        // as missing entries.
        for (index_key_next(&index, ref, text); engine_ok; index_key_next(&index, ref, text))
            all.emplace_back(text, ref);
        index_file_close(&index);
        return all;
    }

    std::vector<std::int32_t> live_records() {
        DataFile data{};
        data_file_open(&data, dos("ADDRES1.DAT").c_str(), address_record_size);
        EXPECT_TRUE(engine_ok);
        std::vector<std::int32_t> live;
        Record r(address_record_size);
        // Record 0 is the file's own status record and is skipped. Memo and freed records carry
        // other headers and are left out.
        for (std::int32_t n = 1; n < data_file_length(&data); ++n) {
            data_record_read(&data, n, r.data());
            if (bytes_get_i32(r.data()) == record_header_live) live.push_back(n);
        }
        data_file_close(&data);
        return live;
    }

    // Called after fix_run has returned; the recovery window can still be read then and shows the
    // row as the run left it.
    std::string file_row() const { return window_row_text(recovery_window, 2); }

    db_fixture::TempDir dir;
    std::string word_dir;
};

struct UniqueCase {
    const char* what;
    std::vector<std::uint8_t> choice_keys;
    std::vector<std::int32_t> live;
    // Entries in key order, each with its record number in the new data file, not the old one.
    std::vector<Entry> k1, k2;
    const char* summary;
};

TEST_F(UniqueKeyRun, TheChoiceDecidesWhatTheNewFilesHold) {
    // The new numbers follow from the copying: John's memo takes record 1, John 2, Ann 3 and Jane
    // 4. Enter leaves Jane, so SMITH is 4; Down and Enter leave John, so SMITH is 2. Purged is 1
    // in every case, the freed record: with F10, 5 records less 1 memo and 3 copied leave 1.
    const UniqueCase cases[] = {
        {"Enter keeps the new record", {key_enter}, {3, 4}, {{"JONES", 3}, {"SMITH", 4}}, {{"Ann", 3}, {"Jane", 4}},
         "Copied 2,      Purged 1,     Deleted 1 duplicates.     "},
        {"Down and Enter keep the one indexed first", {key_down, key_enter}, {2, 3}, {{"JONES", 3}, {"SMITH", 2}},
         {{"Ann", 3}, {"John", 2}}, "Copied 2,      Purged 1,     Deleted 1 duplicates.     "},
        {"Esc keeps neither", {key_esc}, {3}, {{"JONES", 3}}, {{"Ann", 3}},
         "Copied 1,      Purged 1,     Deleted 2 duplicates.     "},
        {"F10 keeps both, the new one without key 1", {key_f10}, {2, 3, 4}, {{"JONES", 3}, {"SMITH", 2}},
         {{"Ann", 3}, {"Jane", 4}, {"John", 2}}, "Copied 3,      Purged 1,     Deleted 0 duplicates.     "},
    };
    for (const UniqueCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The run replaces the data file, so the next case needs the clashing database written
        // again.
        TearDown();
        SetUp();
        // The first F10 starts the run with the purge left as the screen offers it; the choice
        // keys come next, at the notice.
        std::vector<std::uint8_t> keys{key_f10};
        keys.insert(keys.end(), c.choice_keys.begin(), c.choice_keys.end());
        keys.push_back('x');   // "Process Completed - Press Any Key to Continue"
        // Declared before the script, whose callback writes to it by reference, so that it
        // outlives the script.
        std::vector<std::string> notice;
        KeyScript script(keys, KeyScript::Polls::quiet);
        script.on_read([&](int read) {
            // Reads count from 0, so read 1 is the first choice key. At that moment the notice is
            // in the window beneath the top one; later the windows are gone, so its text must be
            // taken here.
            if (read == 1 && top_window != nullptr && top_window->previous != nullptr)
                notice.push_back(window_row_text(top_window->previous, 1));
        });
        EXPECT_EQ(fix_run(), 0);
        // The run must not ask for more keys than the script holds, which would mean a question
        // that the case did not expect.
        EXPECT_EQ(script.extra_reads(), 0);
        ASSERT_EQ(notice.size(), 1u);
        EXPECT_EQ(notice[0].substr(0, 41), "Duplicate key found for index number -  1");
        EXPECT_EQ(live_records(), c.live);
        EXPECT_EQ(index_entries("ADDRES1.K1", 1), c.k1);
        EXPECT_EQ(index_entries("ADDRES1.K2", 2), c.k2);
        EXPECT_EQ(file_row().substr(23, 55), c.summary);
    }
}

// Records keep their numbers without the purge, so Jane stays as record 3 although key 1 refused
// her. She can be found through key 2 alone, and SMITH leads to John, who was indexed first.
TEST_F(UniqueKeyRun, WithoutPurgeTheRefusedKeyIsOnlyShown) {
    // Quiet polls: the notice's box waits its 4 seconds and reads no key.
    KeyScript script({'n', key_f10, 'x'}, KeyScript::Polls::quiet);
    EXPECT_EQ(fix_run(), 0);
    EXPECT_EQ(script.extra_reads(), 0);
    EXPECT_EQ(live_records(), (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(index_entries("ADDRES1.K1", 1), (std::vector<Entry>{{"JONES", 2}, {"SMITH", 1}}));
    EXPECT_EQ(index_entries("ADDRES1.K2", 2), (std::vector<Entry>{{"Ann", 2}, {"Jane", 3}, {"John", 1}}));
}

}  // namespace

namespace {

TEST(FixRunAdmission, ARunThatMustComeFromTheMenuRefusesWithoutABlockFromIt) {
    catalogue_reset();
    db_fixture::TempDir dir;
    clash_database(dir.path());
    // Read before the run, so that the last check can show that a refused run leaves the data file
    // byte for byte as it was.
    const auto before = db_fixture::file_read(dir.file("ADDRES1.DAT"));
    const std::string word_dir = "C:" + dir.path();
    const char* words[] = {"addrfix", word_dir.c_str()};
    cmdline_set(2, words);
    menu_start_required = 1;
    std::string box;
    KeyScript script({'x'});
    // The row is taken while the key is being read, because the box is closed as soon as it has
    // its key.
    script.on_read([&](int) { box = window_row_text(top_window, 1); });
    EXPECT_EQ(fix_run(), 1);
    catalogue_reset();
    EXPECT_EQ(script.reads(), 1) << "the box took its key; no screen came after it";
    // The message has 62 characters, so centring it in 78 cells puts 8 blanks before it; the row
    // is read with its blanks, so the rest is filled up to 78.
    std::string expected = "        *** You Must enter the system via a menu - Program Aborted ***";
    expected.resize(78, ' ');
    EXPECT_EQ(box, expected);
    EXPECT_EQ(db_fixture::file_read(dir.file("ADDRES1.DAT")), before);
}

}  // namespace
