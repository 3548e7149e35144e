#include "app/fix_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "startup/startup.h"
#include "support/db_fixture.h"

namespace {

// ---- Summary line ------------------------------------------------------------

struct SummaryCase {
    RunCounters counters;
    const char* line;
};

TEST(FixSummaryLine, PartsArePaddedToTheirWidthsAndNeverCut) {
    const SummaryCase cases[] = {
        {{120, 0, 100, 0}, "Copied 100,    Purged 20,    Deleted 0 duplicates.     "},
        {{0, 0, 0, 0}, "Copied 0,      Purged 0,     Deleted 0 duplicates.     "},
        // Memo records are neither copied nor purged; duplicates leave Copied.
        {{50, 8, 30, 2}, "Copied 30,     Purged 10,    Deleted 2 duplicates.     "},
        // Six digits fill the part exactly; a seventh digit is lost by the
        // 6-character counter form, not by the part width.
        {{999999, 0, 999999, 0}, "Copied 999999, Purged 0,     Deleted 0 duplicates.     "},
        {{1234567, 0, 1234567, 0}, "Copied 123456, Purged 0,     Deleted 0 duplicates.     "},
        {{400000, 0, 1, 123456}, "Copied 1,      Purged 276543,Deleted 123456 duplicates."},
    };
    for (const SummaryCase& c : cases) {
        char out[256];
        std::memset(out, '@', sizeof out);
        EXPECT_STREQ(fix_summary_line(out, c.counters), c.line) << c.line;
    }
}

// ---- Progress bar ----------------------------------------------------------------

TEST(FixProgressCells, ShareOfFiftyFiveRoundedHalfUp) {
    struct Case {
        std::int32_t r, bound;
        int cells;
    };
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
    };
    for (const Case& c : cases)
        EXPECT_EQ(fix_progress_cells(c.r, c.bound), c.cells) << c.r << "/" << c.bound;
}

// ---- Temporary names -----------------------------------------------------------------

TEST(FixTempName, FileLetterAndDataOrKeyLetter) {
    catalogue_reset();
    fix_temp_name_set(1, 0);
    EXPECT_STREQ(temp_name, "TVFIX.A-_");
    fix_temp_name_set(1, 2);
    EXPECT_STREQ(temp_name, "TVFIX.A-B");
    fix_temp_name_set(3, 1);
    EXPECT_STREQ(temp_name, "TVFIX.C-A");
    fix_temp_name_set(1, 0);
    EXPECT_STREQ(temp_name, "TVFIX.A-_");
    catalogue_reset();
}

// ---- Memo chain copy ------------------------------------------------------------------

constexpr std::uint16_t record_size = address_record_size;
using Record = std::vector<std::uint8_t>;

std::string dos_name(const std::string& host_path) { return "C:" + host_path; }

Record owner_record(const char* last, std::uint32_t memo_first) {
    Record r(record_size, 0);
    std::strcpy(reinterpret_cast<char*>(r.data()) + address_last_offset, last);
    std::strcpy(reinterpret_cast<char*>(r.data()) + address_zip_offset, "12345");
    bytes_put_i32(r.data() + address_comments_offset, static_cast<std::int32_t>(memo_first));
    return r;
}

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

    void old_records(const std::vector<Record>& records) {
        for (const Record& r : records) {
            std::int32_t number = 0;
            data_record_add(&old_data, number, r.data());
        }
    }

    // Copies the chains of `owner` and gives back the owner as left in the
    // record buffer.
    Record copy(const Record& owner) {
        std::memcpy(record_buffer.data(), owner.data(), record_size);
        fix_memo_copy(&old_data, &temp_data, file_descriptors[1], data_file_length(&old_data) - 1);
        return Record(record_buffer.begin(), record_buffer.end());
    }

    Record temp_record(std::int32_t n) {
        Record r(record_size);
        data_record_read(&temp_data, n, r.data());
        return r;
    }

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

    ASSERT_EQ(data_file_length(&temp_data), 5);
    const char* texts[] = {"first", "second", "third"};
    const std::uint32_t links[] = {3, 4, 0};
    for (int i = 0; i < 3; ++i) {
        const Record r = temp_record(2 + i);
        EXPECT_EQ(bytes_get_i32(r.data()), record_header_memo);
        EXPECT_EQ(memo_text(r), texts[i]);
        EXPECT_EQ(memo_next(r), links[i]);
    }
}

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
        EXPECT_EQ(bytes_get_i32(after.data() + address_comments_offset), c.copied.empty() ? 0 : 1);
        for (std::size_t i = 0; i < c.copied.size(); ++i) {
            const Record r = temp_record(static_cast<std::int32_t>(i + 1));
            EXPECT_EQ(memo_text(r), "memo " + std::to_string(c.copied[i]));
            EXPECT_EQ(memo_next(r), i + 1 < c.copied.size() ? i + 2 : 0u);
        }
    }
}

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
