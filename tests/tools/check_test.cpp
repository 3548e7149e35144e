/*
 * Runs the database check over a small known database, harmed in one chosen way at a time, and
 * compares the problem lines it gives word for word. Most tests write a sample into a scratch
 * directory, patch bytes at offsets worked out from the record and page layout, and then call
 * check_database. The damage tables go through expect_damage, which builds a new sample for each
 * row, so rows never affect one another. Other tests build index trees by hand where a patched
 * byte would not be enough. The last ones cover the printed command output, its status and the
 * promise that checking changes nothing on disk.
 */
#include "addrdb/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;
using addrdb::CheckReport;
using addrdb::CheckResult;

constexpr std::size_t R = address_record_size;
// The 20 is the key length. A page is a count byte, a 4-byte leftmost child and room for 36 items
// of 29 bytes: 5 + 36 * 29 = 1049.
constexpr std::size_t P = addrdb::page_size(20);   // 1049

// Record 0 is the status record, so data records count from 1 and rec(n) needs no adjustment. The
// same holds for pages and page 0 of an index.
std::size_t rec(std::size_t n) { return n * R; }
std::size_t page(std::size_t p) { return p * P; }
// Items count from 1. Each has a 4-byte record number, a 4-byte child page to its right and a
// 21-byte key field, so item(1, 2) is 1049 + 5 + 29 = 1083.
std::size_t item(std::size_t p, std::size_t i) { return page(p) + 5 + (i - 1) * 29; }

// The sample database on disk: 40 people, memo chains 3: 41 -> 42 and
// 7: 43, freed 44 -> 45; each index has leaves 1 (20 items) and 2 (19),
// root 3 and free page 4.
struct SampleDb {
    TempDir dir;
    RawData data = sample_data();
    // The K1 entries in key order, worked out before any damage, so expected lines can name what
    // an entry held. It must stay declared after data, because members are initialised in
    // declaration order.
    std::vector<IndexEntry> k1 = index_entries(data, 1);

    SampleDb() { db_write_raw(dir.path(), data, 1); }
    std::string dat() const { return dir.file("ADDRES1.DAT"); }
    std::string k1_path() const { return dir.file("ADDRES1.K1"); }
    std::string k2_path() const { return dir.file("ADDRES1.K2"); }
};

// One row of a damage table. apply harms a sample already on disk; lines is called afterwards with
// the same sample, so it can use the keys and record numbers kept in memory.
struct Damage {
    const char* name;
    std::function<void(SampleDb&)> apply;
    // The lines the damage must give, in order; computed from the sample
    // where they name keys.
    std::function<std::vector<std::string>(const SampleDb&)> lines;
    // When set, every further line must contain one of these texts (the
    // entries a lost subtree takes with it).
    std::vector<std::string> consequences = {};
};

// For rows whose lines are fixed text. The list is captured by value, so it outlives the call that
// made it.
std::function<std::vector<std::string>(const SampleDb&)> just(std::vector<std::string> lines) {
    return [lines](const SampleDb&) { return lines; };
}

// Only adds the quotes and escapes nothing, so it suits plain keys; the row with odd bytes writes
// its escapes out by hand.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// The wanted lines must come first and in order. What follows them depends on consequences: when
// it is empty, no further line may appear; when it is set, at least one must, and each has to
// contain one of its texts.
void expect_damage(const Damage& d) {
    SCOPED_TRACE(d.name);
    SampleDb db;
    d.apply(db);
    const CheckReport rep = addrdb::check_database(db.dir.path());
    const std::vector<std::string> want = d.lines(db);
    // Guards the indexing below. A failure leaves only this helper, so the remaining rows of the
    // table still run.
    ASSERT_GE(rep.problems.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rep.problems[i], want[i]) << "line " << i;
    if (d.consequences.empty()) {
        EXPECT_EQ(rep.problems.size(), want.size());
    } else {
        EXPECT_GT(rep.problems.size(), want.size());
    }
    for (std::size_t i = want.size(); i < rep.problems.size(); ++i) {
        bool allowed = false;
        for (const std::string& c : d.consequences) allowed = allowed || rep.problems[i].find(c) != std::string::npos;
        EXPECT_TRUE(allowed) << "unexpected line: " << rep.problems[i];
    }
    EXPECT_EQ(rep.result, CheckResult::damaged);
    // The count in the summary covers the consequences too, so it is built from the report's own
    // size, with the singular for exactly one.
    EXPECT_EQ(rep.summary, "damaged: " + std::to_string(rep.problems.size()) +
                               (rep.problems.size() == 1 ? " problem" : " problems"));
}

TEST(CheckTest, SampleDatabaseIsHealthy) {
    SampleDb db;
    const CheckReport rep = addrdb::check_database(db.dir.path());
    // The front of the list is read only when the expectation fails, which is when the list has an
    // element.
    EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
    EXPECT_EQ(rep.result, CheckResult::healthy);
    // 40 + 3 + 2 = 45 records, which with the status record make the 46 that the damage rows count
    // on.
    EXPECT_EQ(rep.summary, "healthy: 40 live records, 3 memo records, 2 free records");
}

TEST(CheckTest, EmptyDatabaseIsHealthy) {
    TempDir dir;
    db_write_raw(dir.path(), RawData{});
    const CheckReport rep = addrdb::check_database(dir.path());
    EXPECT_TRUE(rep.problems.empty());
    // No records at all is a lawful state, and the summary still states all three counts.
    EXPECT_EQ(rep.summary, "healthy: 0 live records, 0 memo records, 0 free records");
}

TEST(CheckTest, DeepTreeIsHealthy) {
    // 2000 keys: three levels, so inner pages below the root are walked too.
    TempDir dir;
    RawData d;
    for (int i = 0; i < 2000; ++i) {
        // 7919 shares no factor with 2000, so the product modulo 2000 takes each value from 0 to
        // 1999 once: the last names are all different but are added out of key order.
        d.add(record_person(person_named("Name" + std::to_string(i * 7919 % 2000), "F" + std::to_string(i % 50))));
    }
    db_write_raw(dir.path(), d, 2);
    // Proves the third level. A root has at most 37 children, so two levels give 38 pages and 36 +
    // 37 * 36 = 1368 keys at the most, too few for 2000.
    ASSERT_GT(file_read(dir.file("ADDRES1.K1")).size(), 60 * P);
    const CheckReport rep = addrdb::check_database(dir.path());
    EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
}

TEST(CheckTest, DataFileDamage) {
    // In the status record the first free record is at byte 0, the free count at 4, the record
    // count at 12 and the record size at 16. A live record has its memo link at byte 70, a memo
    // record at 156. Headers are 0 for live, -2 for memo, and for a freed record the next free one
    // or -1 at the end. Links are printed unsigned, so -5 shows as 4294967291.
    const Damage cases[] = {
        {"record size", [](SampleDb& db) { file_put_i32(db.dat(), 16, 150); },
         just({"ADDRES1.DAT: status record size 150, expected 160"})},
        {"record count", [](SampleDb& db) { file_put_i32(db.dat(), 12, 45); },
         just({"ADDRES1.DAT: status record count 45, file holds 46 records"})},
        {"partial last record", [](SampleDb& db) { file_resize(db.dat(), 46 * R + 10); },
         just({"ADDRES1.DAT: length 7370 is not a whole number of 160-byte records"})},
        {"shorter than record 0", [](SampleDb& db) { file_resize(db.dat(), 100); },
         just({"ADDRES1.DAT: shorter than one record (100 bytes, record size 160)"})},
        {"first free out of range", [](SampleDb& db) { file_put_i32(db.dat(), 0, 46); },
         just({"ADDRES1.DAT: free chain: first free 46 out of range 1..45"})},
        {"first free is record 0", [](SampleDb& db) { file_put_i32(db.dat(), 0, 0); },
         just({"ADDRES1.DAT: free chain: first free 0 out of range 1..45"})},
        {"free link out of range", [](SampleDb& db) { file_put_i32(db.dat(), rec(44), 99); },
         just({"ADDRES1.DAT: free chain: record 44 links to 99, out of range 1..45"})},
        {"free chain cycle", [](SampleDb& db) { file_put_i32(db.dat(), rec(45), 44); },
         just({"ADDRES1.DAT: free chain: loops back to record 44"})},
        {"free count", [](SampleDb& db) { file_put_i32(db.dat(), 4, 3); },
         just({"ADDRES1.DAT: free chain holds 2 records, status free count 3"})},
        {"freed record off the chain",
         [](SampleDb& db) {
             // The chain now starts at 45, and the count is lowered to match. With the count left
             // at 2, a second line about it would appear and the row would fail.
             file_put_i32(db.dat(), 0, 45);
             file_put_i32(db.dat(), 4, 1);
         },
         just({"ADDRES1.DAT: record 44 is freed (header 45) but not on the free chain"})},
        {"memo link out of range", [](SampleDb& db) { file_put_i32(db.dat(), rec(42) + 156, 77); },
         just({"ADDRES1.DAT: record 3 COMMENTS: memo link 77 out of range 1..45"})},
        {"memo link far out of range", [](SampleDb& db) { file_put_i32(db.dat(), rec(3) + 70, -5); },
         just({"ADDRES1.DAT: record 3 COMMENTS: memo link 4294967291 out of range 1..45"})},
        {"memo chain into a live record", [](SampleDb& db) { file_put_i32(db.dat(), rec(7) + 70, 5); },
         just({"ADDRES1.DAT: record 7 COMMENTS: memo record 5 has header 0, expected -2"})},
        {"memo chain into a freed record", [](SampleDb& db) { file_put_i32(db.dat(), rec(41) + 156, 45); },
         just({"ADDRES1.DAT: record 3 COMMENTS: memo record 45 has header -1, expected -2"})},
        {"memo chain cycle", [](SampleDb& db) { file_put_i32(db.dat(), rec(42) + 156, 41); },
         just({"ADDRES1.DAT: record 3 COMMENTS: memo chain loops back to record 41"})},
        {"memo record in two chains", [](SampleDb& db) { file_put_i32(db.dat(), rec(7) + 70, 42); },
         just({"ADDRES1.DAT: record 7 COMMENTS: memo record 42 is also in the chain of record 3"})},
    };
    for (const Damage& d : cases) expect_damage(d);
}

TEST(CheckTest, IndexFileDamage) {
    // When part of the tree cannot be reached, the records its entries stood for are reported
    // missing as well. Rows that cut off a subtree allow those lines without listing them.
    const std::vector<std::string> lost = {" is missing"};
    // The root page number is at status byte 8. Page 3 is the root, with child 1 at page(3) + 1
    // and child 2 at item(3, 1) + 4; a leftmost child of 0 marks a leaf. A free page keeps its
    // link in its first four bytes, so tree page 2, put on the chain, reads as a link to 19: its
    // count byte 19 followed by zero bytes of its child field.
    const Damage cases[] = {
        {"page size", [](SampleDb& db) { file_put_i32(db.k1_path(), 16, 1000); },
         just({"ADDRES1.K1: status page size 1000, expected 1049"})},
        {"record count", [](SampleDb& db) { file_put_i32(db.k1_path(), 12, 9); },
         just({"ADDRES1.K1: status record count 9, file holds 5 pages"})},
        {"shorter than one page", [](SampleDb& db) { file_resize(db.k2_path(), 1000); },
         just({"ADDRES1.K2: shorter than one page (1000 bytes, page size 1049)"})},
        {"free page link out of range", [](SampleDb& db) { file_put_i32(db.k1_path(), page(4), 99); },
         just({"ADDRES1.K1: free chain: page 4 links to 99, out of range 1..4"})},
        {"free page chain cycle", [](SampleDb& db) { file_put_i32(db.k1_path(), page(4), 4); },
         just({"ADDRES1.K1: free chain: loops back to page 4"})},
        {"free page count", [](SampleDb& db) { file_put_i32(db.k1_path(), 4, 2); },
         just({"ADDRES1.K1: free chain holds 1 page, status free count 2"})},
        {"page neither in the tree nor free",
         [](SampleDb& db) {
             // -1 is an empty chain, and the count goes to 0 with it, so the only thing left to
             // report is page 4 itself.
             file_put_i32(db.k1_path(), 0, -1);
             file_put_i32(db.k1_path(), 4, 0);
         },
         just({"ADDRES1.K1: page 4 is neither in the tree nor on the free chain"})},
        {"tree page on the free chain", [](SampleDb& db) { file_put_i32(db.k1_path(), page(4), 2); },
         just({"ADDRES1.K1: free chain: page 2 links to 19, out of range 1..4",
               "ADDRES1.K1: page 2 is in the tree and on the free chain"})},
        {"root out of range", [](SampleDb& db) { file_put_i32(db.k1_path(), 8, 9); },
         just({"ADDRES1.K1: root page 9 out of range 1..4"}), lost},
        {"child out of range", [](SampleDb& db) { file_put_i32(db.k1_path(), item(3, 1) + 4, 99); },
         just({"ADDRES1.K1: page 3 item 1: child page 99 out of range 1..4"}), lost},
        {"leftmost child out of range", [](SampleDb& db) { file_put_i32(db.k1_path(), page(3) + 1, 77); },
         just({"ADDRES1.K1: page 3 leftmost child 77 out of range 1..4"}), lost},
        {"child of a leaf", [](SampleDb& db) { file_put_i32(db.k1_path(), page(3) + 1, 0); },
         just({"ADDRES1.K1: leaf page 3 item 1 has child page 2"}), lost},
        {"page reached twice", [](SampleDb& db) { file_put_i32(db.k1_path(), item(3, 1) + 4, 1); },
         just({"ADDRES1.K1: page 1 is reached twice in the tree"}), lost},
        {"items out of order",
         [](SampleDb& db) {
             // Swaps items 5 and 6 whole, record number and key together, so every entry still
             // agrees with the data file. Item 6 is now smaller than the one before it, while item
             // 7 is still larger than item 6, which gives a single line.
             auto bytes = file_read(db.k1_path());
             std::swap_ranges(bytes.begin() + long(item(1, 5)), bytes.begin() + long(item(1, 6)),
                              bytes.begin() + long(item(1, 6)));
             file_write(db.k1_path(), bytes);
         },
         just({"ADDRES1.K1: page 1 item 6 is out of order"})},
        {"key not terminated",
         [](SampleDb& db) {
             // Fills all 21 bytes of the key field, which starts 8 bytes into the item, so no
             // terminating zero remains. The changed key also breaks the order and the match with
             // its record, hence the three allowed consequences.
             for (std::size_t i = 0; i < 21; ++i) file_put_byte(db.k1_path(), item(1, 3) + 8 + i, 'Z');
         },
         just({"ADDRES1.K1: page 1 item 3: key not terminated"}), {" is out of order", " whose key is ", lost[0]}},
    };
    for (const Damage& d : cases) expect_damage(d);
}

TEST(CheckTest, IndexAgainstDataDamage) {
    // Entry 2 of K1 is item 2 of page 1.
    const Damage cases[] = {
        {"entry out of range", [](SampleDb& db) { file_put_i32(db.k1_path(), item(1, 2), 99); },
         [](const SampleDb& db) {
             // Comes from the undamaged sample, so e.ref is the record the entry pointed at before
             // 99 was written over it.
             const IndexEntry& e = db.k1[1];
             return std::vector<std::string>{
                 "ADDRES1.K1: entry " + q(e.key) + " points at record 99, out of range 1..45",
                 "ADDRES1.K1: record " + std::to_string(e.ref) + " (key " + q(e.key) + ") is missing"};
         }},
        {"entry at a freed record", [](SampleDb& db) { file_put_i32(db.k1_path(), item(1, 2), 44); },
         [](const SampleDb& db) {
             const IndexEntry& e = db.k1[1];
             return std::vector<std::string>{
                 "ADDRES1.K1: entry " + q(e.key) + " points at record 44, which is not live (header 45)",
                 "ADDRES1.K1: record " + std::to_string(e.ref) + " (key " + q(e.key) + ") is missing"};
         }},
        {"entry at a memo record", [](SampleDb& db) { file_put_i32(db.k1_path(), item(1, 2), 41); },
         [](const SampleDb& db) {
             const IndexEntry& e = db.k1[1];
             return std::vector<std::string>{
                 "ADDRES1.K1: entry " + q(e.key) + " points at record 41, which is not live (header -2)",
                 "ADDRES1.K1: record " + std::to_string(e.ref) + " (key " + q(e.key) + ") is missing"};
         }},
        {"key changed in the data file",
         [](SampleDb& db) { file_put_byte(db.dat(), rec(1) + address_last_offset + 4, 'a'); },
         just({"ADDRES1.K1: entry \"Miller\" points at record 1, whose key is \"Millar\"",
               "ADDRES1.K1: record 1 (key \"Millar\") is missing"})},
        {"key shown with its odd bytes",
         [](SampleDb& db) {
             // Holds a byte above ASCII, a quote and a backslash. The report must show the first
             // as \x81 and put a backslash before the other two.
             const std::string odd = "M\x81ll\"\\";
             // Goes one step past the text, so the seventh write is the terminating zero.
             for (std::size_t i = 0; i <= odd.size(); ++i) {
                 file_put_byte(db.dat(), rec(1) + address_last_offset + i, i < odd.size() ? odd[i] : 0);
             }
         },
         just({"ADDRES1.K1: entry \"Miller\" points at record 1, whose key is \"M\\x81ll\\\"\\\\\"",
               "ADDRES1.K1: record 1 (key \"M\\x81ll\\\"\\\\\") is missing"})},
        {"live record without keys",
         [](SampleDb& db) {
             // Rewrites the whole database with record 1 live but left out of the indexes, so each
             // index reports it under its own key.
             db.data.unindexed = {1};
             db_write_raw(db.dir.path(), db.data, 1);
         },
         just({"ADDRES1.K1: record 1 (key \"Miller\") is missing", "ADDRES1.K2: record 1 (key \"Anna\") is missing"})},
        {"freed record still indexed",
         [](SampleDb& db) {
             // Record 40 joins the free chain in the data file only.
             file_put_i32(db.dat(), rec(40), 44);
             // Record 40 becomes the head of 40 -> 44 -> 45 and the count becomes 3. The free
             // chain is therefore in order, and the two index entries are all there is to report.
             file_put_i32(db.dat(), 0, 40);
             file_put_i32(db.dat(), 4, 3);
         },
         just({"ADDRES1.K1: entry \"Kent\" points at record 40, which is not live (header 44)",
               "ADDRES1.K2: entry \"Ned\" points at record 40, which is not live (header 44)"})},
    };
    for (const Damage& d : cases) expect_damage(d);
}

TEST(CheckTest, EqualKeysFollowTheDuplicatesFlag) {
    TempDir dir;
    RawData d;
    // The first names differ, so only K1 holds equal keys.
    for (int i = 0; i < 3; ++i) d.add(record_person(person_named("Same", "F" + std::to_string(i))));
    db_write_raw(dir.path(), d);
    const std::string k1 = dir.file("ADDRES1.K1");
    EXPECT_TRUE(addrdb::check_database(dir.path()).problems.empty()) << "duplicates index, ordered by record";

    // Equal keys out of record order in a duplicates index.
    auto bytes = file_read(k1);
    // The record numbers now run 2, 1, 3. Item 2 breaks the order, but item 3 follows record 1
    // correctly, so one line is expected.
    std::swap_ranges(bytes.begin() + long(item(1, 1)), bytes.begin() + long(item(1, 2)),
                     bytes.begin() + long(item(1, 2)));
    file_write(k1, bytes);
    CheckReport rep = addrdb::check_database(dir.path());
    ASSERT_EQ(rep.problems.size(), 1u);
    EXPECT_EQ(rep.problems[0], "ADDRES1.K1: page 1 item 2 is out of order");

    // Declared unique, the same index may not hold the key twice, and an
    // index holding it once leaves the other records without their key.
    struct CatalogueRestore {
        // A destructor does this so that the catalogue is restored even when a failed ASSERT
        // leaves the test early; otherwise later tests would see the changed flag.
        ~CatalogueRestore() { catalogue_reset(); }
    } restore;
    // Must be set before the database is written and checked again. Record order no longer excuses
    // an equal key, so both items after the first are reported.
    key_duplicates[1][1] = 0;
    db_write_raw(dir.path(), d);
    rep = addrdb::check_database(dir.path());
    ASSERT_EQ(rep.problems.size(), 2u);
    EXPECT_EQ(rep.problems[0], "ADDRES1.K1: page 1 item 2 is out of order");
    EXPECT_EQ(rep.problems[1], "ADDRES1.K1: page 1 item 3 is out of order");
    RawIndex once;
    // One leaf whose single item is "Same" for record 2, which leaves records 1 and 3 without an
    // entry.
    once.pages.push_back(addrdb::page_encode(20, 0, {{2, 0, "Same"}}));
    once.root = 1;
    index_write(k1, once);
    rep = addrdb::check_database(dir.path());
    ASSERT_EQ(rep.problems.size(), 2u);
    EXPECT_EQ(rep.problems[0], "ADDRES1.K1: record 1 (key \"Same\") is missing");
    EXPECT_EQ(rep.problems[1], "ADDRES1.K1: record 3 (key \"Same\") is missing");
}

TEST(CheckTest, PageCountOutOfBounds) {
    // Leaves of 17 and 22 items: the tree is whole but the first leaf holds
    // one item too few.
    SampleDb db;
    const auto& e = db.k1;
    std::vector<addrdb::ItemImage> left, right;
    for (std::size_t i = 0; i < 17; ++i) left.push_back({e[i].ref, 0, e[i].key});
    // Starts at 18 because entry 17 is the separator in the root. 17 + 1 + 22 = 40, so no entry is
    // lost and the short leaf is the only problem.
    for (std::size_t i = 18; i < e.size(); ++i) right.push_back({e[i].ref, 0, e[i].key});
    RawIndex ix;
    ix.pages.push_back(addrdb::page_encode(20, 0, left));
    ix.pages.push_back(addrdb::page_encode(20, 0, right));
    // Pages are numbered from 1 in the order they are pushed: this root is page 3, with leaf 1 on
    // its left and leaf 2 to the right of its item.
    ix.pages.push_back(addrdb::page_encode(20, 1, {{e[17].ref, 2, e[17].key}}));
    ix.root = 3;
    index_write(db.k1_path(), ix);
    const CheckReport rep = addrdb::check_database(db.dir.path());
    ASSERT_EQ(rep.problems.size(), 1u);
    EXPECT_EQ(rep.problems[0], "ADDRES1.K1: page 1 holds 17 items, expected 18..36");

    // A root may hold a single item but not none.
    ix.pages[2][0] = 0;
    index_write(db.k1_path(), ix);
    const CheckReport empty_root = addrdb::check_database(db.dir.path());
    ASSERT_FALSE(empty_root.problems.empty());
    // Only the first line is compared; what else follows from an emptied root is left open.
    EXPECT_EQ(empty_root.problems[0], "ADDRES1.K1: page 3 holds 0 items, expected 1..36");
}

TEST(CheckTest, LeavesAtTwoDepths) {
    // Root -> (inner page of 18 items over 19 leaves of 18) and a leaf of 18
    // right of the root: every count is lawful, one leaf sits a level higher.
    TempDir dir;
    RawData d;
    // 19 leaves of 18 items, the 18 separators between them, the root's one item and the last leaf
    // of 18: 342 + 18 + 1 + 18 = 379.
    constexpr int n = 19 * 18 + 18 + 1 + 18;
    // Starting at 1000 keeps every number four digits long, so the keys sort in the order the
    // records are added.
    for (int i = 0; i < n; ++i) d.add(record_person(person_named("K" + std::to_string(1000 + i), "F")));
    db_write_raw(dir.path(), d);
    const std::vector<IndexEntry> e = index_entries(d, 1);
    RawIndex ix;
    // The next entry to place. Walking the sorted entries once, leaf and separator in turn, is
    // what keeps the hand-made tree in key order.
    std::size_t at = 0;
    std::vector<addrdb::ItemImage> inner_items;
    for (int leaf = 0; leaf < 19; ++leaf) {
        std::vector<addrdb::ItemImage> items;
        for (int i = 0; i < 18; ++i, ++at) items.push_back({e[at].ref, 0, e[at].key});
        ix.pages.push_back(addrdb::page_encode(20, 0, items));
        // 19 leaves have 18 gaps between them, so the last leaf gets no separator here; the entry
        // after it goes into the root.
        if (leaf < 18) {
            // The separator after this leaf; its right child is the next leaf.
            inner_items.push_back({e[at].ref, std::int32_t(ix.pages.size() + 1), e[at].key});
            // The separator lives in the inner page, so the next leaf must begin one entry later.
            ++at;
        }
    }
    // Leaf 1 is the leftmost child and the 18 items lead to leaves 2 to 19.
    ix.pages.push_back(addrdb::page_encode(20, 1, inner_items));   // page 20
    const IndexEntry sep = e[at++];
    std::vector<addrdb::ItemImage> tail;
    for (int i = 0; i < 18; ++i, ++at) tail.push_back({e[at].ref, 0, e[at].key});
    // 360 entries lie under the inner page, 1 in the root and 18 in the last leaf. With all 379
    // placed, no line about a missing key can join the one expected.
    ASSERT_EQ(at, e.size());
    ix.pages.push_back(addrdb::page_encode(20, 0, tail));                         // page 21
    ix.pages.push_back(addrdb::page_encode(20, 20, {{sep.ref, 21, sep.key}}));    // page 22
    ix.root = 22;
    index_write(dir.file("ADDRES1.K1"), ix);
    const CheckReport rep = addrdb::check_database(dir.path());
    ASSERT_EQ(rep.problems.size(), 1u);
    // The root counts as depth 1, so leaves under the inner page are at depth 3, and page 21,
    // directly under the root, is at depth 2.
    EXPECT_EQ(rep.problems[0], "ADDRES1.K1: leaf page 21 at depth 2, first leaf at depth 3");
}

TEST(CheckTest, MissingAndUnreadableFiles) {
    struct Case {
        const char* name;
        const char* file;
        bool as_directory;
        const char* line;
    };
    const Case cases[] = {
        {"data file missing", "ADDRES1.DAT", false, "ADDRES1.DAT: missing"},
        {"index missing", "ADDRES1.K2", false, "ADDRES1.K2: missing"},
        {"directory in place of the index", "ADDRES1.K1", true, "ADDRES1.K1: cannot be read (Is a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleDb db;
        std::remove(db.dir.file(c.file).c_str());
        // Something with the right name exists but cannot be read as a file, which must be told
        // apart from a missing one.
        if (c.as_directory) std::filesystem::create_directory(db.dir.file(c.file));
        const CheckReport rep = addrdb::check_database(db.dir.path());
        // An unreadable file gives one line and no more: with an index gone, its 40 records are
        // not each reported as missing a key.
        ASSERT_EQ(rep.problems.size(), 1u);
        EXPECT_EQ(rep.problems[0], c.line);
        EXPECT_EQ(rep.result, CheckResult::unreadable);
        EXPECT_EQ(rep.summary, "unreadable: 1 file missing or unreadable, 1 problem in all");
    }
    TempDir empty;
    const CheckReport none = addrdb::check_database(empty.path());
    EXPECT_EQ(none.problems.size(), 3u);
    EXPECT_EQ(none.files_unreadable, 3);
}

// On a file system that tells upper case from lower, opening the upper-case names directly would
// fail after these renames.
TEST(CheckTest, FileNamesAreFoundWhateverTheirCase) {
    SampleDb db;
    std::filesystem::rename(db.dat(), db.dir.file("addres1.dat"));
    std::filesystem::rename(db.k2_path(), db.dir.file("Addres1.K2"));
    const CheckReport rep = addrdb::check_database(db.dir.path());
    EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
}

TEST(CheckTest, CommandPrintsLinesAndSummaryAndGivesTheStatus) {
    struct Case {
        const char* name;
        std::function<void(SampleDb&)> apply;
        int status;
        std::string output;
    };
    // The problems first, then the preview, then the summary.
    const std::string preview =
        "purge preview: ADDRES1.DAT: 40 records copied with 3 memo records\n"
        "purge preview: ADDRES1.DAT: 2 records purged, 0 memo records of no live record left out\n"
        "purge preview: ADDRES1.DAT: 320 bytes reclaimed (7360 -> 7040 bytes)\n"
        "purge preview: ADDRES1.K1: 40 keys after the rebuild\n"
        "purge preview: ADDRES1.K2: 40 keys after the rebuild\n";
    // The status is 0 for healthy, 1 for damaged and 2 when a file is missing or unreadable.
    // Purging drops the 2 free records, 2 * 160 = 320 bytes, from 46 * 160 = 7360. The preview
    // stays the same without K1, but there is none without the data file.
    const Case cases[] = {
        {"healthy", [](SampleDb&) {}, 0, preview + "healthy: 40 live records, 3 memo records, 2 free records\n"},
        {"damaged", [](SampleDb& db) { file_put_i32(db.dat(), 4, 3); }, 1,
         "ADDRES1.DAT: free chain holds 2 records, status free count 3\n" + preview + "damaged: 1 problem\n"},
        {"missing", [](SampleDb& db) { std::remove(db.k1_path().c_str()); }, 2,
         "ADDRES1.K1: missing\n" + preview + "unreadable: 1 file missing or unreadable, 1 problem in all\n"},
        {"data file missing", [](SampleDb& db) { std::remove(db.dat().c_str()); }, 2,
         "ADDRES1.DAT: missing\npurge preview: ADDRES1.DAT: none, the data file cannot be opened\n"
         "unreadable: 1 file missing or unreadable, 1 problem in all\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleDb db;
        c.apply(db);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(addrdb::check_command(db.dir.path(), out), c.status);
        // The stream was just written, and it has to be repositioned before it can be read.
        std::rewind(out);
        std::string text;
        // ch is an int so that EOF stays distinct from every byte value.
        for (int ch; (ch = std::fgetc(out)) != EOF;) text += char(ch);
        std::fclose(out);
        EXPECT_EQ(text, c.output);
    }
}

// Everything check could change in a directory: the names in it, and each
// file's bytes and modification time, and the directory's own.
struct DirSnapshot {
    std::vector<std::string> names;
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::filesystem::file_time_type> times;
    std::filesystem::file_time_type dir_time;

    explicit DirSnapshot(const std::string& dir) : dir_time(std::filesystem::last_write_time(dir)) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so without sorting two snapshots of the same
        // state could differ.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const std::string path = dir + "/" + n;
            bytes.push_back(file_read(path));
            times.push_back(std::filesystem::last_write_time(path));
        }
    }
    // Compares member by member; bytes and times match up because both follow the sorted names.
    bool operator==(const DirSnapshot&) const = default;
};

TEST(CheckTest, CheckAndItsPreviewLeaveTheDirectoryUntouched) {
    const std::function<void(SampleDb&)> states[] = {
        [](SampleDb&) {},
        [](SampleDb& db) { file_put_i32(db.k1_path(), page(4), 4); },            // a problem to report
        [](SampleDb& db) { file_put_i32(db.dat(), rec(42) + 156, 41); },         // a memo loop to cut
        [](SampleDb& db) { file_resize(db.dat(), 46 * R + 10); },                // a partial record
    };
    for (std::size_t i = 0; i < std::size(states); ++i) {
        SCOPED_TRACE("state " + std::to_string(i));
        SampleDb db;
        states[i](db);
        // Old times, so that a rewrite within the clock's grain would show.
        const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
        for (const char* f : {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"}) std::filesystem::last_write_time(db.dir.file(f), past);
        // The directory's own time is set back too, because creating a file in it and removing it
        // again would move that time and leave no other trace.
        std::filesystem::last_write_time(db.dir.path(), past);
        const DirSnapshot before(db.dir.path());
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        // The status is not looked at, since some of these states are damaged on purpose.
        addrdb::check_command(db.dir.path(), out);
        std::fclose(out);
        const DirSnapshot after(db.dir.path());
        // Compared separately so that a failure shows which names differ; the full comparison only
        // says that something does.
        EXPECT_EQ(after.names, before.names);
        EXPECT_TRUE(after == before);
    }
}

}  // namespace
