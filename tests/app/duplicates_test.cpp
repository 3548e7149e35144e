/*
 * Runs duplicate_resolve on real temporary data and index files in which a key clash has been set
 * up, and checks what is left in them. A script supplies the keys that the user would press, and
 * its read callback captures the window before a key is answered. The fixture points the global
 * fix_state at its own files, so the resolver works on those. Afterwards the tests read back
 * record headers, index entries and counters, which have to agree on the records kept and deleted.
 * The last test opens the smaller duplicate notice by itself.
 */
#include "app/duplicates.h"

#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/catalogue.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "input/keyboard.h"
#include "screen/window.h"
#include "startup/startup.h"
#include "support/key_script.h"
#include "support/db_fixture.h"
#include "support/window_text.h"

namespace {

using Record = std::vector<std::uint8_t>;
using Entry = std::pair<std::string, std::int32_t>;

void text_put(Record& r, int offset, const char* text) {
    // Copies the terminator too, so the text must be shorter than its field.
    std::strcpy(reinterpret_cast<char*>(r.data()) + offset, text);
}

Record person(const char* last, const char* first, const char* add1, std::uint32_t memo = 0) {
    // The header stays zero, and live() later compares it with record_header_live. Fields that are
    // not filled in remain empty texts.
    Record r(address_record_size, 0);
    text_put(r, address_last_offset, last);
    text_put(r, address_first_offset, first);
    text_put(r, address_add1_offset, add1);
    text_put(r, address_add_offset, "Main St");
    text_put(r, address_zip_offset, "3000");
    bytes_put_i32(r.data() + address_comments_offset, static_cast<std::int32_t>(memo));
    return r;
}

Record memo(const char* text, std::uint32_t next) {
    Record r(address_record_size, 0);
    // The header marks the record as a memo. Its text follows the 4-byte header, and the link near
    // the end names the next memo record, with 0 for none.
    bytes_put_i32(r.data(), record_header_memo);
    text_put(r, 4, text);
    bytes_put_i32(r.data() + address_memo_link_offset, static_cast<std::int32_t>(next));
    return r;
}

// A temporary data file and the two temporary indexes of file 1 as the run
// leaves them when a key is refused; key 1 (LAST) forbids duplicates.
class Duplicates : public ::testing::Test {
protected:
    void SetUp() override {
        win_init();
        engine_init();
        menu_edit_init();
        engine_clear_error();
        catalogue_reset();
        catalogue_load();
        // Has to come after catalogue_reset, which puts the duplicates flag back to 1, and before
        // index_file_create, which is given the flag as an argument.
        key_duplicates[1][1] = 0;
        fix_state = FixRunState{};
        fix_state.purge = true;
        fix_state.has_memo = true;
        // fix_state holds pointers to members of this fixture, so they are set again for each test
        // object.
        fix_state.temp_data = &data;
        fix_state.temp_index[1][1] = &index1;
        fix_state.temp_index[1][2] = &index2;
        data_file_create(&data, dos("TVFIX.A-_").c_str(), address_record_size);
        index_file_create(&index1, dos("TVFIX.A-A").c_str(), key_length[1][1], key_duplicates[1][1]);
        index_file_create(&index2, dos("TVFIX.A-B").c_str(), key_length[1][2], key_duplicates[1][2]);
        ASSERT_TRUE(engine_ok);
    }
    void TearDown() override {
        data_file_close(&data);
        index_file_close(&index1);
        index_file_close(&index2);
        // Puts back the duplicates flags that SetUp or a test has cleared, so that later tests
        // find the initial tables.
        catalogue_reset();
    }

    std::string dos(const char* name) const { return "C:" + dir.file(name); }

    std::int32_t add(const Record& r) {
        // The engine returns the record number through n. In a new file the numbers run 1, 2, 3 in
        // the order of the calls, and the tests rely on that.
        std::int32_t n = 0;
        data_record_add(&data, n, r.data());
        return n;
    }
    void index_add(IndexFile& index, const char* key, std::int32_t ref) {
        char buffer[256];
        std::strcpy(buffer, key);
        index_key_add(&index, ref, buffer);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(engine_ok) << key;
    }
    std::vector<Entry> entries(IndexFile& index) {
        std::vector<Entry> all;
        // Starts from the beginning, wherever the resolver left the position.
        index_position_reset(&index);
        char key[256];
        std::int32_t ref = 0;
        // The walk ends when index_key_next clears engine_ok, so the flag is false on return. The
        // entries come in index order.
        for (index_key_next(&index, ref, key); engine_ok; index_key_next(&index, ref, key))
            all.emplace_back(key, ref);
        return all;
    }
    std::int32_t header(std::int32_t n) {
        // Deleted records are read as well; their first four bytes then hold a link of the free
        // chain instead of a record kind.
        Record r(address_record_size);
        data_record_read(&data, n, r.data());
        return bytes_get_i32(r.data());
    }
    bool live(std::int32_t n) { return header(n) == record_header_live; }

    // Pass 1 of a purge: record 2 (memo chain 1) is indexed as SMITH; record
    // 3, also SMITH, was just copied and its key 1 refused.
    void first_pass_clash() {
        // The memo goes in first to become record 1, the number that John's record names as the
        // start of its memo chain.
        add(memo("note of the first", 0));
        add(person("SMITH", "John", "1 High St", 1));
        add(person("SMITH", "Jane", "2 Low St"));
        // Only record 2 gets an entry. Record 3 is in the data file without a key, as it is right
        // after a refusal.
        index_add(index1, "SMITH", 2);
        // Three records in total, one of them a memo, with two records copied and none deleted as
        // a duplicate so far.
        fix_state.counters = RunCounters{3, 1, 2, 0};
        fix_state.new_record = 3;
    }

    // Pass 2, key 2 (FIRST) forbidding duplicates too: records 1 and 2 are
    // both Ann and both in index 1; record 2's key 2 was just refused.
    void second_pass_clash() {
        key_duplicates[1][2] = 0;
        // SetUp created this index with duplicates allowed, so it is closed and created again to
        // forbid them.
        index_file_close(&index2);
        index_file_create(&index2, dos("TVFIX.A-B").c_str(), key_length[1][2], 0);
        add(person("BROWN", "Ann", "1 A St"));
        add(person("GREEN", "Ann", "2 B St"));
        // Index 1 is complete for both records, as after a finished first pass, so dropping either
        // record has to take its key out of there too.
        index_add(index1, "BROWN", 1);
        index_add(index1, "GREEN", 2);
        index_add(index2, "Ann", 1);
        fix_state.counters = RunCounters{2, 0, 2, 0};
        fix_state.new_record = 2;
    }

    db_fixture::TempDir dir;
    DataFile data{};
    IndexFile index1{};
    IndexFile index2{};
};

// One choice of the user and the state it must leave: which of the two records live on, the
// entries of index 1 and the two counters that change.
struct ChoiceCase {
    const char* what;
    std::vector<std::uint8_t> keys;
    bool indexed_kept, new_kept;
    std::vector<Entry> index1_after;
    std::int32_t copied, dup_deleted;
};

TEST_F(Duplicates, EachChoiceKeepsItsRecordsAndDeletesTheOthersWithTheirMemosAndKeys) {
    // Starting from 2 copied and 0 deleted, each dropped record moves one from the first count to
    // the second, so Esc ends with 0 and 2. With F10 both records stay, but index 1 forbids
    // duplicates and still lists only record 2.
    const ChoiceCase cases[] = {
        {"Enter keeps the new record", {key_enter}, false, true, {{"SMITH", 3}}, 1, 1},
        {"Down then Enter keeps the indexed record", {key_down, key_enter}, true, false, {{"SMITH", 2}}, 1, 1},
        {"Up twice returns to the new record", {key_up, key_up, key_enter}, false, true, {{"SMITH", 3}}, 1, 1},
        {"Esc keeps neither", {key_esc}, false, false, {}, 0, 2},
        {"F10 keeps both", {key_f10}, true, true, {{"SMITH", 2}}, 2, 0},
        {"other keys are ignored", {'x', key_pgdn, key_left, key_down, key_enter}, true, false, {{"SMITH", 2}}, 1, 1},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework sets up once per test, so each case closes the files and starts anew by
        // hand. Otherwise it would find the records the case before had deleted.
        TearDown();
        SetUp();
        first_pass_clash();
        KeyScript keys(c.keys);
        duplicate_resolve(1, 1, "SMITH");
        // Together these two checks say that the window took the whole script and asked for
        // nothing more.
        EXPECT_EQ(keys.extra_reads(), 0);
        EXPECT_EQ(keys.reads(), static_cast<int>(c.keys.size()));
        EXPECT_EQ(live(2), c.indexed_kept);
        EXPECT_EQ(live(3), c.new_kept);
        // The memo chain goes with its owner.
        EXPECT_EQ(header(1) == record_header_memo, c.indexed_kept);
        EXPECT_EQ(entries(index1), c.index1_after);
        EXPECT_EQ(fix_state.counters.copied, c.copied);
        EXPECT_EQ(fix_state.counters.dup_deleted, c.dup_deleted);
        // The totals count what was read from the source, so a choice does not change them.
        EXPECT_EQ(fix_state.counters.total, 3);
        EXPECT_EQ(fix_state.counters.memo_seen, 1);
    }
}

TEST_F(Duplicates, DeletedRecordsGoOnTheFreeChainForReuse) {
    first_pass_clash();
    KeyScript keys({key_esc});
    duplicate_resolve(1, 1, "SMITH");
    // Indexed record 2 with memo 1 first, then the new record 3: the chain
    // is last-in first-out.
    EXPECT_EQ(data.status.free_count, 3);
    // The chain starts at the record freed last and runs 3, 2, 1; the header of record 1 holds -1,
    // which ends it. So the memo was freed before its owner.
    EXPECT_EQ(data.status.first_free, 3);
    EXPECT_EQ(header(3), 2);
    EXPECT_EQ(header(2), 1);
    EXPECT_EQ(header(1), -1);
}

TEST_F(Duplicates, ALaterPassRemovesTheDroppedRecordsKeysFromTheEarlierIndexes) {
    second_pass_clash();

    // Down moves from the new record, the first choice, to the indexed one. Record 2 is then
    // dropped, and its key GREEN must leave index 1, though the clash was in index 2.
    KeyScript keys({key_down, key_enter});   // keep the indexed record
    duplicate_resolve(1, 2, "Ann");
    EXPECT_TRUE(live(1));
    EXPECT_FALSE(live(2));
    EXPECT_EQ(entries(index1), (std::vector<Entry>{{"BROWN", 1}}));
    EXPECT_EQ(entries(index2), (std::vector<Entry>{{"Ann", 1}}));
}

TEST_F(Duplicates, KeepingTheNewRecordDropsTheIndexedOneFromEveryIndex) {
    second_pass_clash();

    KeyScript keys({key_enter});
    duplicate_resolve(1, 2, "Ann");
    EXPECT_FALSE(live(1));
    EXPECT_TRUE(live(2));
    // Record 1 loses BROWN in index 1 and Ann in index 2. The freed key Ann then goes in again for
    // record 2, whose refused key was not in the index before.
    EXPECT_EQ(entries(index1), (std::vector<Entry>{{"GREEN", 2}}));
    EXPECT_EQ(entries(index2), (std::vector<Entry>{{"Ann", 2}}));
}

TEST_F(Duplicates, AKeyThatIsNotIndexedChangesNothingAndReadsNoKey) {
    first_pass_clash();
    // Esc is ready in the script, so a window opened in error would read it and delete both
    // records instead of waiting.
    KeyScript keys({key_esc});
    duplicate_resolve(1, 1, "JONES");
    EXPECT_EQ(keys.reads(), 0);
    EXPECT_TRUE(live(2));
    EXPECT_TRUE(live(3));
    EXPECT_EQ(fix_state.counters.copied, 2);
    EXPECT_EQ(fix_state.counters.dup_deleted, 0);
}

TEST_F(Duplicates, ShowsBothRecordsAndPansOverTheFieldsButNeverTheMemo) {
    first_pass_clash();
    std::vector<std::vector<std::string>> screens;
    std::vector<std::uint8_t> record_attrs;
    KeyScript keys({key_left, key_right, key_right, key_down, key_enter});
    // Called at each read, before the key takes effect, so screen n shows the result of the first
    // n keys. Three colours are stored per read, and the first three come from the first screen.
    keys.on_read([&](int) {
        std::vector<std::string> rows;
        for (int row = 1; row <= 4; ++row) rows.push_back(window_row_text(top_window, row));
        screens.push_back(rows);
        record_attrs.push_back(window_attr_at(top_window, 4, 2));
        record_attrs.push_back(window_attr_at(top_window, 78, 3));
        record_attrs.push_back(window_attr_at(top_window, 4, 1));
    });
    duplicate_resolve(1, 1, "SMITH");
    // Left on the first field is not taken, so the second read still sees
    // the first screen.
    ASSERT_EQ(screens.size(), 5u);
    const std::string bar = " \xB3 ";
    // Pads the field part to 75 columns; with the 3 columns of the arrow this makes the 78 of the
    // window row.
    auto line = [](std::string text) {
        text.resize(75, ' ');
        return text;
    };
    const std::string instruction =
        "\x11\xC4\xD9 = Select   Esc = Neither   F10 = Both   \x18\x19 Swap Choice   \x1A\x1B Pan Fields";
    const std::string first_screen[4] = {
        "   Key Value -\"SMITH\"",
        "-->" + line(bar + "2 Low St" + bar + "Main St" + bar + "Jane" + bar + bar + "SMITH" + bar + bar + bar + bar + "3000"),
        "   " + line(bar + "1 High St" + bar + "Main St" + bar + "John" + bar + bar + "SMITH" + bar + bar + bar + bar + "3000"),
        instruction,
    };
    for (int row = 0; row < 4; ++row) {
        std::string expected = first_screen[row];
        expected.resize(78, ' ');
        EXPECT_EQ(screens[0][static_cast<std::size_t>(row)], expected) << "row " << row + 1;
        EXPECT_EQ(screens[1][static_cast<std::size_t>(row)], expected) << "Left is ignored, row " << row + 1;
    }
    // Pan to field 2, then to field 3 (the memo field, not shown).
    EXPECT_EQ(screens[2][1], "-->" + line(bar + "Main St" + bar + "Jane" + bar + bar + "SMITH" + bar + bar + bar + bar + "3000"));
    EXPECT_EQ(screens[3][1], "-->" + line(bar + "Jane" + bar + bar + "SMITH" + bar + bar + bar + bar + "3000"));
    // Down moves the arrow to the indexed record.
    EXPECT_EQ(screens[4][1].substr(0, 3), "   ");
    EXPECT_EQ(screens[4][2].substr(0, 3), "-->");
    EXPECT_EQ(record_attrs[0], 0x4E);
    EXPECT_EQ(record_attrs[1], 0x4E);
    EXPECT_EQ(record_attrs[2], 0x1F) << "the key row keeps the window's colours";
}

// Right on the last field is not taken, as Left is not on the first: one
// step further would pan past every field and blank both record rows.
TEST_F(Duplicates, RightOnTheLastFieldIsIgnored) {
    first_pass_clash();
    const int fields = file_descriptors[1].field_count;
    // With 10 fields, nine Rights lead from the first field to the last. The tenth is the one to
    // be ignored, and Enter then closes the window.
    std::vector<std::uint8_t> script(static_cast<std::size_t>(fields - 1), key_right);
    script.push_back(key_right);
    script.push_back(key_enter);
    std::vector<std::array<std::string, 2>> records;
    KeyScript keys(script);
    keys.on_read([&](int) { records.push_back({window_row_text(top_window, 2), window_row_text(top_window, 3)}); });
    duplicate_resolve(1, 1, "SMITH");
    ASSERT_EQ(records.size(), static_cast<std::size_t>(fields + 1));
    // The screen after nine Rights; the next one, seen when Enter is read, comes after the extra
    // Right.
    const auto& last = records[static_cast<std::size_t>(fields - 1)];
    EXPECT_EQ(records[static_cast<std::size_t>(fields)], last) << "the extra Right changes nothing";
    for (const std::string& row : last) EXPECT_NE(row.find("\xB3"), std::string::npos) << "a field is shown: " << row;
}

TEST_F(Duplicates, TheWindowIsClosedOnEveryWayOut) {
    first_pass_clash();
    Window* before = top_window;
    KeyScript keys({key_f10});
    duplicate_resolve(1, 1, "SMITH");
    // The pointer itself is compared, so the window that was on top before must be on top again.
    EXPECT_EQ(top_window, before);
}

TEST(DuplicateNotice, KeyNumberRightAlignedAndTheKeyCutTo35) {
    // This test does not use the fixture, so it sets up the windows itself.
    win_init();
    const std::string key(41, 'K');
    Window* before = top_window;
    ASSERT_TRUE(duplicate_notice_open(8, 3, 2, key.c_str()));
    Window* notice = top_window;
    EXPECT_EQ(notice->x, 16);
    EXPECT_EQ(notice->y, 8);
    EXPECT_EQ(notice->width, 47);
    EXPECT_EQ(notice->height, 3);
    EXPECT_EQ(notice->attr, 0x4E);
    EXPECT_EQ(notice->shown, 1);
    std::string row1 = "Duplicate key found for index number -  2";
    row1.resize(47, ' ');
    // The 12 characters of the label and 35 of the key fill the 47 columns exactly; the other 6 of
    // the 41 are cut.
    std::string row3 = "Key Value - " + std::string(35, 'K');
    EXPECT_EQ(window_row_text(notice, 1), row1);
    EXPECT_EQ(window_row_text(notice, 2), std::string(47, ' '));
    EXPECT_EQ(window_row_text(notice, 3), row3);
    EXPECT_EQ(window_attr_at(notice, 1, 3), 0x4E);
    win_close(&notice);
    EXPECT_EQ(top_window, before);
}

}  // namespace
