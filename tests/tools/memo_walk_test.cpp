/*
 * Checks the memo chain walks and the text hashes built along them. A simple walk that follows one
 * link at a time and remembers the records it has met serves as the reference. Data is put
 * together in memory, turned into a file image and read through a record file, so no test touches
 * the disk. Hand-made chains with known loops cover the marking of reached records, and random
 * files cover the counts and texts for every starting link.
 */
#include "addrdb/memo_walk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;
using addrdb::MemoWalks;
using addrdb::RecordFile;
using addrdb::TextHash;

TextHash hash_of(const std::string& s) {
    return addrdb::text_hash_of(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The walk from `link` followed step by step, keeping the records met: the
// records it holds and the memo text it carries.
struct NaiveWalk {
    std::uint32_t records = 0;
    std::string text;
};

NaiveWalk naive_walk(const RawData& d, std::uint32_t link) {
    NaiveWalk w;
    // One entry more than there are records, so that record numbers, which start at 1, can be used
    // as indexes directly.
    std::vector<bool> met(d.records.size() + 1, false);
    // The order of the conditions matters: the range is tested first, since met and the record
    // list may only be read for a link inside the file. Link 0, a record met before and a record
    // of another kind each end the walk.
    while (link >= 1 && link <= d.records.size() && !met[link] &&
           addrdb::le32_get(d.records[link - 1].data()) == record_header_memo) {
        met[link] = true;
        ++w.records;
        const auto& r = d.records[link - 1];
        // The text begins behind the header and ends at its NUL or, in a full record, just before
        // the link.
        for (std::size_t i = address_header_size; i < address_memo_link_offset && r[i] != 0; ++i) w.text += char(r[i]);
        link = std::uint32_t(addrdb::le32_get(r.data() + address_memo_link_offset));
    }
    return w;
}

TEST(MemoWalkTest, TextHashesJoinAsTextsDo) {
    // Includes the empty text, bytes above 0x7F and a text of 152 characters, which is as much as
    // one memo record holds. Every pair is joined in both orders.
    const std::string parts[] = {"", "a", "Second memo line.", "\x81\xFE\x01 odd bytes", std::string(152, 'x')};
    for (const std::string& a : parts) {
        for (const std::string& b : parts) {
            SCOPED_TRACE(a + "|" + b);
            EXPECT_EQ(addrdb::text_hash_join(hash_of(a), hash_of(b)), hash_of(a + b));
            // The power is compared on its own as well, because a joined hash has to be usable as
            // a part of the next join.
            EXPECT_EQ(addrdb::text_hash_join(hash_of(a), hash_of(b)).power, hash_of(a + b).power);
        }
    }
    // Order, a trailing blank and a single low byte must each change the hash.
    EXPECT_FALSE(hash_of("ab") == hash_of("ba"));
    EXPECT_FALSE(hash_of("a") == hash_of("a "));
    EXPECT_FALSE(hash_of("") == hash_of(std::string(1, '\x01')));
}

TEST(MemoWalkTest, MemoTextStopsAtItsNulOrBeforeTheLink) {
    RawData d;
    d.add(record_memo("short text", 0));
    // The record is filled without any NUL, and then the header and the link are written over it.
    // That leaves 160 - 4 - 4 = 152 characters of text, which must end where the link begins.
    Record full(address_record_size, 'y');
    addrdb::le32_put(full.data(), record_header_memo);
    addrdb::le32_put(full.data() + address_memo_link_offset, 0x41414141);   // link bytes are no text
    d.add(full);
    const auto image = data_image(d);
    const RecordFile rf{image, address_record_size};
    EXPECT_EQ(addrdb::memo_record_text(rf, 1), hash_of("short text"));
    EXPECT_EQ(addrdb::memo_record_text(rf, 2), hash_of(std::string(152, 'y')));
}

// Random files of memo records, live records and freed ones whose links go
// anywhere: onward, back into loops, into records that are no memo records
// and out of the file. Every walk must be what the step-by-step walk gives.
TEST(MemoWalkTest, EveryWalkMatchesTheStepByStepWalk) {
    // The seed is fixed and the standard defines this engine's output, so a failing round can be
    // repeated by its number.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint32_t n = 1 + rng() % 120;
        RawData d;
        for (std::uint32_t i = 1; i <= n; ++i) {
            const std::uint32_t kind = rng() % 10;
            std::uint32_t link = 0;
            const std::uint32_t roll = rng() % 8;
            // A roll of 2 gives 0, 0xFFFFFFFF or 0xFFFFFFFE. Rolls 3 and 4 link to this record or
            // an earlier one, and 5 to 7 to any record in the file.
            if (roll == 0) link = 0;
            else if (roll == 1) link = n + 1 + rng() % 5;            // out of the file
            else if (roll == 2) link = std::uint32_t(-int(rng() % 3));  // far out
            else if (roll < 5) link = 1 + rng() % i;                  // back: loops
            else link = 1 + rng() % n;
            // Seven in ten records are memo records, two are live and one is freed, so chains grow
            // long enough to loop but also run into records that end them.
            if (kind < 7) {
                d.add(record_memo("m" + std::to_string(i) + std::string(rng() % 4, '.'), link));
            } else if (kind < 9) {
                d.add(record_person(person_named("L" + std::to_string(i), "F"), link));
            } else {
                d.add(record_freed(std::int32_t(link)));
            }
        }
        const auto image = data_image(d);
        const RecordFile rf{image, address_record_size};
        const MemoWalks w = addrdb::memo_walks_find(rf);
        // Starts at 0 and goes past the last record, so links that must give an empty walk are
        // asked for too.
        for (std::uint32_t link = 0; link <= n + 3; ++link) {
            const NaiveWalk want = naive_walk(d, link);
            EXPECT_EQ(w.records_from(link), want.records) << "from " << link;
            EXPECT_EQ(w.text_from(link), hash_of(want.text)) << "from " << link;
        }
    }
}

TEST(MemoWalkTest, MarkingReachesEachWalkOnce) {
    // 1 -> 2 -> 3 -> 2 (a loop), 4 -> 3, 5 alone; 6 is live.
    RawData d;
    d.add(record_memo("a", 2));
    d.add(record_memo("b", 3));
    d.add(record_memo("c", 2));
    d.add(record_memo("d", 3));
    d.add(record_memo("e", 0));
    d.add(record_person(person_named("L", "F"), 1));
    const auto image = data_image(d);
    const RecordFile rf{image, address_record_size};
    // Indexed by record number; entry 0 belongs to no record.
    std::vector<std::uint8_t> reached(7, 0);
    // The walk goes 4, 3, 2 and stops when 2 links back to 3. Record 1 points into the loop but
    // nothing points to it, so it stays unmarked.
    addrdb::memo_walk_mark(rf, 4, reached);
    EXPECT_EQ(reached, (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 0, 0}));
    // Only record 1 is new here, as its chain goes on into records already marked.
    addrdb::memo_walk_mark(rf, 1, reached);
    addrdb::memo_walk_mark(rf, 6, reached);   // a live record starts no walk
    // Link 99 is outside the file and also beyond the seven entries of the vector, so nothing may
    // be written for it.
    addrdb::memo_walk_mark(rf, 99, reached);
    EXPECT_EQ(reached, (std::vector<std::uint8_t>{0, 1, 1, 1, 1, 0, 0}));
    // A walk counts each record once: from 1 it meets 1, 2, 3, from 4 it meets 4, 3, 2, and from 3
    // only 3 and 2. The texts join in that order, hence "cb" and "dcb".
    const MemoWalks w = addrdb::memo_walks_find(rf);
    EXPECT_EQ(w.records_from(1), 3u);
    EXPECT_EQ(w.records_from(4), 3u);
    EXPECT_EQ(w.records_from(3), 2u);
    EXPECT_EQ(w.text_from(3), hash_of("cb"));
    EXPECT_EQ(w.text_from(4), hash_of("dcb"));
    EXPECT_EQ(w.records_from(6), 0u);
}

}  // namespace
