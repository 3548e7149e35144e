// The purge preview of addrdb check against purges worked out record by
// record, on healthy and damaged data files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;
using addrdb::PurgePreview;

constexpr std::size_t R = address_record_size;

// Byte offset of a record in the data file. The header takes the place of record 0, so record 42
// starts at 42 * 160 = 6720 and its memo link is at 6876.
std::size_t rec(std::size_t n) { return n * R; }

// The header record is not part of the list, so only real records are counted. The predicate's
// bool adds 0 or 1.
std::int64_t count_headers(const RawData& d, bool (*pick)(std::int32_t)) {
    std::int64_t n = 0;
    for (const Record& r : d.records) n += pick(addrdb::le32_get(r.data()));
    return n;
}

bool is_live(std::int32_t h) { return h == record_header_live; }
bool is_memo(std::int32_t h) { return h == record_header_memo; }
// A freed record has no mark of its own: its header holds the link to the next free record, so any
// value that is neither live nor memo counts as freed.
bool is_freed(std::int32_t h) { return h != record_header_live && h != record_header_memo; }

PurgePreview preview_of(const std::string& dir) {
    const addrdb::CheckReport rep = addrdb::check_database(dir);
    EXPECT_EQ(rep.previews.size(), 1u);
    // The expectation above does not end the function, so an empty list is answered with a default
    // preview instead of an access outside it.
    return rep.previews.empty() ? PurgePreview{} : rep.previews[0];
}

// The preview must be what the purge worked out from the same file makes:
// its records, its memo records, its size and one key per record.
void expect_preview_matches_purge(const std::string& dir) {
    // The data is read back from the disk, so damage that a test has put into the file reaches the
    // expected purge as well as the preview.
    const RawData old = data_load(dir);
    const RawData purged = purge_expected(old);
    const PurgePreview pv = preview_of(dir);
    // A failure here leaves only this helper; the calling test goes on with its next case.
    ASSERT_TRUE(pv.possible);
    EXPECT_EQ(pv.copied, count_headers(purged, is_live));
    EXPECT_EQ(pv.memo_copied, count_headers(purged, is_memo));
    // The purged count comes from the old file, since freed records are just what the new file no
    // longer has.
    EXPECT_EQ(pv.purged, count_headers(old, is_freed));
    EXPECT_EQ(pv.bytes_after, std::int64_t(data_image(purged).size()));
    EXPECT_EQ(pv.bytes_now, std::int64_t(file_read(dir + "/ADDRES1.DAT").size()));
    // Keys are numbered from 1, so entry 0 is not looked at. No key may be refused here, so this
    // helper suits databases whose indexes accept duplicates.
    for (int key = 1; key <= catalogue_key_max; ++key) {
        EXPECT_EQ(pv.keys[std::size_t(key)], std::int64_t(index_entries(purged, key).size())) << "key " << key;
        EXPECT_EQ(pv.refused[std::size_t(key)], 0);
    }
}

TEST(PurgePreviewTest, SampleDatabaseGivesItsLines) {
    TempDir dir;
    db_write_raw(dir.path(), sample_data(), 1);
    const addrdb::CheckReport rep = addrdb::check_database(dir.path());
    // The sizes follow from the counts: the header and 40 + 3 + 2 records make 46 * 160 = 7360
    // bytes. Without the two freed records 44 * 160 = 7040 remain, 320 fewer.
    const std::vector<std::string> want = {
        "purge preview: ADDRES1.DAT: 40 records copied with 3 memo records",
        "purge preview: ADDRES1.DAT: 2 records purged, 0 memo records of no live record left out",
        "purge preview: ADDRES1.DAT: 320 bytes reclaimed (7360 -> 7040 bytes)",
        "purge preview: ADDRES1.K1: 40 keys after the rebuild",
        "purge preview: ADDRES1.K2: 40 keys after the rebuild",
    };
    EXPECT_EQ(rep.preview_lines, want);
    expect_preview_matches_purge(dir.path());
}

TEST(PurgePreviewTest, GeneratedDatabasesMatchTheirPurge) {
    // Covers an empty database, a single record with a memo, a file with nothing to purge, a mixed
    // one, and one in which every address is deleted.
    const addrdb::GenOptions options[] = {{0, 1, 0, 0}, {1, 2, 0, 100}, {300, 3, 0, 0}, {600, 4, 30, 40}, {500, 5, 100, 50}};
    for (const addrdb::GenOptions& o : options) {
        SCOPED_TRACE("records " + std::to_string(o.records) + " deleted " + std::to_string(o.deleted_pct));
        TempDir dir;
        std::string error;
        ASSERT_TRUE(db_generate(dir.path(), o, error)) << error;
        expect_preview_matches_purge(dir.path());
    }
}

// Damaged memo chains of the sample (record 3: 41 -> 42, record 7: 43,
// freed 44 -> 45): the preview counts what the run would copy.
TEST(PurgePreviewTest, DamagedChainsAreCutAsTheRunCutsThem) {
    // Each case is a list of 32-bit values to write over the sound sample file, followed by the
    // counts the preview must then give.
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::int32_t>> puts;   // offset, value
        std::int64_t copied, memo_copied, purged, orphans;
    };
    // Undamaged, record 3 brings 41 and 42 and record 7 brings 43, which makes 3. With a tail into
    // a loop, record 7 walks 43, 42, 41 while record 3 still walks two, so 5 are copied. With 41
    // linked to freed record 45, only 41 and 43 are copied and 42 is an orphan. For the freed
    // owner, the values at offsets 0 and 4 put record 3 at the head of the free chain and raise
    // its count to 3.
    const Case cases[] = {
        {"healthy", {}, 40, 3, 2, 0},
        {"loop 42 -> 41", {{rec(42) + 156, 41}}, 40, 3, 2, 0},
        {"loop onto itself", {{rec(43) + 156, 43}}, 40, 3, 2, 0},
        {"tail into a loop", {{rec(42) + 156, 41}, {rec(43) + 156, 42}}, 40, 5, 2, 0},
        {"chain into a live record", {{rec(43) + 156, 5}}, 40, 3, 2, 0},
        {"chain into a freed record", {{rec(41) + 156, 45}}, 40, 2, 2, 1},
        {"chain out of the file", {{rec(41) + 156, 46}}, 40, 2, 2, 1},
        {"first link far out", {{rec(3) + 70, -5}}, 40, 1, 2, 2},
        {"first link at record 0", {{rec(3) + 70, 0}}, 40, 1, 2, 2},
        {"two owners share a chain", {{rec(7) + 70, 41}}, 40, 4, 2, 1},
        {"owner freed", {{rec(3), 44}, {0, 3}, {4, 3}}, 39, 1, 3, 2},
        {"memo record freed", {{rec(42), 44}}, 40, 2, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        db_write_raw(dir.path(), sample_data(), 1);
        // The damage is written after the database is complete, straight into the data file, so
        // the index files still describe the undamaged records.
        for (const auto& [offset, value] : c.puts) file_put_i32(dir.file("ADDRES1.DAT"), offset, value);
        const PurgePreview pv = preview_of(dir.path());
        EXPECT_EQ(pv.copied, c.copied);
        EXPECT_EQ(pv.memo_copied, c.memo_copied);
        EXPECT_EQ(pv.purged, c.purged);
        EXPECT_EQ(pv.memo_orphans, c.orphans);
        // The new file holds its header, the live records and a copy of the memo records for each
        // owner: for the healthy case (1 + 40 + 3) * 160 = 7040 bytes.
        EXPECT_EQ(pv.bytes_after, (1 + c.copied + c.memo_copied) * std::int64_t(R));
        // The numbers in the table are written by hand; this compares the same damaged file with
        // the purge worked out from it.
        expect_preview_matches_purge(dir.path());
    }
}

TEST(PurgePreviewTest, LinesForOddFiles) {
    struct Case {
        const char* name;
        RawData data;
        std::size_t resize;   // 0: as written
        std::vector<std::string> dat_lines;
    };
    // Two owners of one three-record chain: the new file outgrows the old.
    RawData shared;
    // Each owner gets its own copy of the chain, so 2 owners and 6 memo records follow the header:
    // 9 * 160 = 1440 bytes, against 6 * 160 = 960 before.
    shared.add(record_memo("one", 2));
    shared.add(record_memo("two", 3));
    shared.add(record_memo("three", 0));
    shared.add(record_person(person_named("Ames", "Al"), 1));
    shared.add(record_person(person_named("Birch", "Bo"), 1));
    RawData single;
    single.add(record_memo("lost", 0));
    single.add(record_person(person_named("Ames", "Al")));
    single.add(record_freed(addrdb::chain_end));
    // The free chain is kept by hand: its head and count have to match the freed record added
    // third.
    single.first_free = 3;
    single.free_count = 1;
    // Seven bytes behind the last full record make no record of their own but count in the present
    // size: 4 * 160 + 7 = 647, and 647 - 320 = 327 reclaimed. A file of 100 bytes has not even a
    // whole header, so it gets a single line and no index lines. Counts of 1 take the singular.
    const Case cases[] = {
        {"empty", RawData{}, 0,
         {"purge preview: ADDRES1.DAT: 0 records copied with 0 memo records",
          "purge preview: ADDRES1.DAT: 0 records purged, 0 memo records of no live record left out",
          "purge preview: ADDRES1.DAT: 0 bytes reclaimed (160 -> 160 bytes)"}},
        {"one of each", single, 0,
         {"purge preview: ADDRES1.DAT: 1 record copied with 0 memo records",
          "purge preview: ADDRES1.DAT: 1 record purged, 1 memo record of no live record left out",
          "purge preview: ADDRES1.DAT: 320 bytes reclaimed (640 -> 320 bytes)"}},
        {"partial last record", single, 4 * R + 7,
         {"purge preview: ADDRES1.DAT: 1 record copied with 0 memo records",
          "purge preview: ADDRES1.DAT: 1 record purged, 1 memo record of no live record left out",
          "purge preview: ADDRES1.DAT: 327 bytes reclaimed (647 -> 320 bytes)"}},
        {"shared chain", shared, 0,
         {"purge preview: ADDRES1.DAT: 2 records copied with 6 memo records",
          "purge preview: ADDRES1.DAT: 0 records purged, 0 memo records of no live record left out",
          "purge preview: ADDRES1.DAT: no bytes reclaimed, 480 bytes more (960 -> 1440 bytes)"}},
        {"shorter than one record", single, 100, {"purge preview: ADDRES1.DAT: none, the data file cannot be opened"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        db_write_raw(dir.path(), c.data);
        if (c.resize != 0) file_resize(dir.file("ADDRES1.DAT"), c.resize);
        const addrdb::CheckReport rep = addrdb::check_database(dir.path());
        std::vector<std::string> want = c.dat_lines;
        // An impossible preview adds no index lines, so the key lines are expected only for a file
        // that could be opened.
        if (rep.previews.at(0).possible) {
            const std::int64_t live = count_headers(c.data, is_live);
            for (const char* k : {"K1", "K2"}) {
                want.push_back(std::string("purge preview: ADDRES1.") + k + ": " + std::to_string(live) +
                               (live == 1 ? " key" : " keys") + " after the rebuild");
            }
        }
        EXPECT_EQ(rep.preview_lines, want);
    }
}

TEST(PurgePreviewTest, AnIndexWithoutDuplicatesCountsTheRefusedKeys) {
    // The catalogue is global, so the change below would reach later tests. The destructor resets
    // it even when an ASSERT leaves the test early.
    struct CatalogueRestore {
        ~CatalogueRestore() { catalogue_reset(); }
    } restore;
    TempDir dir;
    RawData d;
    // Equal once cut to 20 characters: the index refuses the second.
    d.add(record_person(person_named("Same", "A")));
    d.add(record_person(person_named("Same", "B")));
    // The first twenty characters, "Twentycharacterslong", are the same in both names; the
    // differing letter comes after the cut.
    d.add(record_person(person_named("Twentycharacterslong-x", "C")));
    d.add(record_person(person_named("Twentycharacterslong-y", "D")));
    d.add(record_person(person_named("same", "E")));
    d.add(record_freed(addrdb::chain_end));
    d.first_free = 6;
    d.free_count = 1;
    db_write_raw(dir.path(), d);
    // Set only after the files are written, so the database on disk still has its duplicates and
    // the check alone sees the stricter index.
    key_duplicates[1][1] = 0;
    const addrdb::CheckReport rep = addrdb::check_database(dir.path());
    ASSERT_EQ(rep.preview_lines.size(), 5u);
    // Kept are "Same", "Twentycharacterslong" and "same", since case makes a key different. The
    // second "Same" and the second long name are refused.
    EXPECT_EQ(rep.preview_lines[3], "purge preview: ADDRES1.K1: 3 keys after the rebuild, 2 keys refused as duplicates");
    // The setting applies to the first index only, and the first names A to E differ anyway.
    EXPECT_EQ(rep.preview_lines[4], "purge preview: ADDRES1.K2: 5 keys after the rebuild");
}

// Many owners pointing into one long loop of memo records, each at another
// place: every walk goes round the whole loop, yet the preview is found in
// one pass (walking each chain anew would take some 10^10 steps).
TEST(PurgePreviewTest, OwnersOfOneLongLoopCostOnePass) {
    constexpr std::uint32_t memo = 100000, owners = 100000;
    RawData d;
    // The last record links back to record 1, which closes the loop.
    for (std::uint32_t i = 1; i <= memo; ++i) d.add(record_memo("m", i == memo ? 1 : i + 1));
    // The product is taken before the remainder and stays below 700000. As 7 shares no factor with
    // 100000, each owner starts at a different record of the loop.
    for (std::uint32_t i = 0; i < owners; ++i) d.add(record_person(person_named("L", "F"), 1 + i * 7 % memo));
    TempDir dir;
    // Only the data file is written; the preview must be found without any index file.
    file_write(dir.file("ADDRES1.DAT"), data_image(d));
    const auto t0 = std::chrono::steady_clock::now();
    const PurgePreview pv = preview_of(dir.path());
    // The limit is wide so that a slow machine passes, yet far below what walking the loop once
    // per owner would need.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(pv.copied, owners);
    // The count is 10^10, beyond 32 bits, so one factor is widened before the multiplication.
    EXPECT_EQ(pv.memo_copied, std::int64_t(owners) * memo);
    EXPECT_EQ(pv.memo_orphans, 0);
    EXPECT_EQ(pv.bytes_after, (1 + std::int64_t(owners) + std::int64_t(owners) * memo) * std::int64_t(R));
}

}  // namespace
