/*
 * Checks an index of keys with data references: key order, lookups, walks, flush and close, and
 * damaged files. The first tests compare keys against strcmp without any file; the rest work on an
 * index file in the scratch directory. An exact find, a search for the first entry not less, and
 * steps to the next or previous entry share one position in the index, so the order of calls
 * matters. The calls also write into the caller's key buffer and reference. A miss and the end of
 * a walk both show as engine_ok being false.
 */
#include "engine/index_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_key.h"
#include "engine/page_pool.h"
#include "support/engine_support.h"

namespace {

using engine_test::Entry;

class IndexFileTest : public engine_test::EngineScratch {
protected:
    IndexFile index{};

    // Closes an index that a test left open, before the base class takes down its own part. Tests
    // that close or erase theirs need nothing more here.
    void TearDown() override {
        if (index.file.handle > 0) index_file_close(&index);   // 0: never opened
        EngineScratch::TearDown();
    }
    // The index calls write into this buffer, so the helpers copy literals into it first. A key
    // passed to them must fit in 64 bytes with its NUL, which leaves room for keys longer than the
    // index holds.
    char key[64] = {};
    std::int32_t ref = 0;

    // A failed ASSERT in a helper returns from the helper, not from the test that called it.
    void create(std::uint8_t key_length, std::uint8_t duplicates) {
        index_file_create(&index, "I.K1", key_length, duplicates);
        ASSERT_TRUE(engine_ok);
    }
    void add(const char* k, std::int32_t r) {
        std::strcpy(key, k);
        index_key_add(&index, r, key);
        ASSERT_TRUE(engine_ok) << k;
    }
    bool find(const char* k) {
        std::strcpy(key, k);
        index_key_find(&index, ref, key);
        return engine_ok;
    }
    // On success key and ref hold the entry found, which may be greater than k.
    bool search(const char* k) {
        std::strcpy(key, k);
        index_key_search(&index, ref, key);
        return engine_ok;
    }
    // The reset makes a forward walk begin at the smallest entry and a backward one at the
    // largest. The walk ends at the first call that leaves engine_ok false, so the position is
    // then past the last entry visited.
    std::vector<Entry> walk(bool forward) {
        std::vector<Entry> seen;
        index_position_reset(&index);
        for (;;) {
            forward ? index_key_next(&index, ref, key) : index_key_prev(&index, ref, key);
            if (!engine_ok) return seen;
            seen.push_back(Entry{key, ref});
        }
    }
};

// The order of a key against a held key field, compared eight bytes at a
// time: against the plain byte-by-byte order, whatever follows each NUL.
TEST(IndexKeyOrder, WordsGiveTheOrderOfUnsignedBytes) {
    auto reference = [](const std::string& a, const std::string& b) {
        const int c = std::strcmp(a.c_str(), b.c_str());   // compares as unsigned char
        // Reduces strcmp's result to -1, 0 or 1, the exact values index_entry_compare is held to.
        return (c > 0) - (c < 0);
    };
    const std::string long41(41, 'Q');
    // The lengths 7, 8 and 9 lie around the end of the first word. The keys of 41 bytes differ in
    // the last one, alone in the sixth word (5 * 8 + 1), and the z keys in the first byte of the
    // fourth. Bytes 0x7f, 0x80 and 0xff would change places under a signed comparison.
    const std::vector<std::string> keys = {"", "A", "AB", "ABCDEFG", "ABCDEFGH", "ABCDEFGHI", "ABCDEFGH\x80",
                                           "ABCDEFGH\x7f", "\xff", "\x01", "SMITH", "SMITHSON", "SMITHSONIAN-LONGER-NAME",
                                           long41, long41.substr(0, 40) + "R", long41.substr(0, 40),
                                           std::string(24, 'z') + "a", std::string(24, 'z') + "b"};
    IndexFile unique{};
    // Both loops run over the whole list, so each pair is compared in both directions and each key
    // with itself.
    for (const std::string& a : keys) {
        SearchKey key{};
        index_search_key_set(key, a.c_str());
        for (const std::string& b : keys) {
            for (const char after : {'\0', '#', '\xfe'}) {
                // The held field: the key, its NUL, then anything.
                PageItem item{};
                // The fill comes first and the copy includes the NUL, so the bytes behind it keep
                // the fill. A comparison of whole words that let them count would find equal keys
                // unequal.
                item.key.fill(after);
                std::memcpy(item.key.data(), b.c_str(), b.size() + 1);
                ASSERT_EQ(index_entry_compare(&unique, key, 0, item), reference(a, b))
                    << "\"" << a << "\" against \"" << b << "\", bytes after the NUL " << int(after);
            }
        }
    }
    // Equal keys in a duplicates index are ordered by reference, signed.
    IndexFile duplicates{};
    duplicates.duplicates = 1;
    SearchKey key{};
    index_search_key_set(key, "SAME");
    PageItem item{};
    std::strcpy(item.key.data(), "SAME");
    item.data_ref = 5;
    // Taken as unsigned, -7 would come after 5 and give 1. The last check shows that a unique
    // index ignores the reference: 9 against 5 is still equal.
    EXPECT_EQ(index_entry_compare(&duplicates, key, -7, item), -1);
    EXPECT_EQ(index_entry_compare(&duplicates, key, 5, item), 0);
    EXPECT_EQ(index_entry_compare(&duplicates, key, 9, item), 1);
    EXPECT_EQ(index_entry_compare(&unique, key, 9, item), 0);
}

// Many keys sharing long prefixes, of every length up to 41, from bytes
// that straddle the signed and unsigned orders, each held field filled
// after its NUL with bytes of its own.
TEST(IndexKeyOrder, RandomKeysWithLongCommonPrefixes) {
    // The fixed seed gives the same keys on each run, so a failure at some n can be repeated.
    std::mt19937 random(1991);
    const std::string alphabet = "AB\x7f\x80\xff";
    auto key_of = [&](std::size_t length) {
        std::string k;
        for (std::size_t i = 0; i < length; ++i) k += alphabet[random() % alphabet.size()];
        return k;
    };
    IndexFile unique{};
    for (int n = 0; n < 20000; ++n) {
        const std::string a = key_of(random() % 42);
        // b: a prefix of a, changed or not at one place, and cut or grown.
        std::string b = a.substr(0, random() % (a.size() + 1));
        if (!b.empty() && random() % 2 != 0) b[random() % b.size()] = alphabet[random() % alphabet.size()];
        // b has at most 41 bytes here, so the divisor is at least 1 and the grown key again has at
        // most 41: from 30 bytes it can grow by 0 to 11.
        b += key_of(random() % (42 - b.size()));
        SearchKey key{};
        index_search_key_set(key, a.c_str());
        PageItem item{};
        // Random bytes may include NULs, but the copy below puts the key and its own NUL in front
        // of them.
        for (char& c : item.key) c = static_cast<char>(random());
        std::memcpy(item.key.data(), b.c_str(), b.size() + 1);
        const int c = std::strcmp(a.c_str(), b.c_str());
        ASSERT_EQ(index_entry_compare(&unique, key, 0, item), (c > 0) - (c < 0)) << n;
    }
}

TEST_F(IndexFileTest, PageSizeFollowsTheKeyLength) {
    struct Case {
        std::uint8_t given;
        std::size_t page;
    };
    // The sizes follow 36 * K + 329: K = 10 gives 360 + 329 = 689. Lengths above 41 are cut to 41,
    // so 42 and 255 both give 1476 + 329 = 1805.
    for (const Case c : {Case{1, 365}, Case{10, 689}, Case{20, 1049}, Case{41, 1805}, Case{42, 1805},
                         Case{255, 1805}}) {
        index_file_create(&index, "P.K1", c.given, 0);
        EXPECT_EQ(index.file.record_size, c.page) << int(c.given);
        index_file_close(&index);
        // The reader must be given the cut length as well, since the page layout depends on it. An
        // empty index is its status record alone: count 1, no free page and root 0.
        const auto raw = engine_test::index_read(path("P.K1"), c.given > 41 ? 41 : c.given);
        EXPECT_EQ(raw.bytes.size(), c.page);
        EXPECT_EQ(raw.first_free, -1);
        EXPECT_EQ(raw.stored_size, static_cast<std::int32_t>(c.page));
        EXPECT_EQ(raw.stored_count, 1);
        EXPECT_EQ(raw.root, 0);
    }
}

TEST_F(IndexFileTest, AnEmptyIndexHasNoEntries) {
    create(10, 0);
    EXPECT_FALSE(find("A"));
    EXPECT_FALSE(search("A"));
    index_key_next(&index, ref, key);
    EXPECT_FALSE(engine_ok);
    index_key_prev(&index, ref, key);
    EXPECT_FALSE(engine_ok);
}

TEST_F(IndexFileTest, KeysAreCutInTheCallersBuffer) {
    create(5, 0);
    add("ABCDE", 4);
    // The key is cut to the index's 5 bytes before the lookup, so the longer key hits ABCDE, and
    // the caller sees the cut form.
    EXPECT_TRUE(find("ABCDEFGH"));
    EXPECT_STREQ(key, "ABCDE");
    EXPECT_EQ(ref, 4);
}

TEST_F(IndexFileTest, KeysAreOrderedAsUnsignedBytes) {
    create(10, 0);
    // The entries share reference 1: a unique index requires distinct keys, not distinct
    // references. Signed bytes would put \x80X first instead of last.
    for (const char* k : {"a", "\x80X", "Z", "ABC", "AB"}) add(k, 1);
    std::vector<std::string> order;
    for (const Entry& e : walk(true)) order.push_back(e.key);
    EXPECT_EQ(order, (std::vector<std::string>{"AB", "ABC", "Z", "a", "\x80X"}));
}

TEST_F(IndexFileTest, DuplicatesFindGivesTheSmallestReferenceThenNextTheOther) {
    create(10, 1);
    // The larger reference goes in first, so finding 7 shows order by reference and not by time of
    // adding.
    add("SMITH", 9);
    add("SMITH", 7);
    add("ADAMS", 3);
    EXPECT_TRUE(find("SMITH"));
    EXPECT_EQ(ref, 7);
    index_key_next(&index, ref, key);
    EXPECT_TRUE(engine_ok);
    EXPECT_STREQ(key, "SMITH");
    EXPECT_EQ(ref, 9);
    EXPECT_FALSE(find("JONES"));
}

TEST_F(IndexFileTest, DuplicatesFindAndSearchReachReferencesBelowOne) {
    create(10, 1);
    add("K", 3);
    add("K", -5);
    add("K", 0);
    EXPECT_TRUE(find("K"));
    EXPECT_EQ(ref, -5);
    EXPECT_TRUE(search("K"));
    EXPECT_EQ(ref, -5);
}

TEST_F(IndexFileTest, UniqueFindThatMissesLeavesTheReference) {
    create(10, 0);
    add("K", 1);
    add("P", 2);
    // A value that no entry has, so a reference written by the missed lookup would show.
    ref = 77;
    EXPECT_FALSE(find("M"));
    EXPECT_EQ(ref, 77);
    index_key_next(&index, ref, key);   // the position stands before the next greater key
    EXPECT_STREQ(key, "P");
}

TEST_F(IndexFileTest, SearchFindsTheFirstEntryNotLess) {
    create(10, 0);
    add("K", 1);
    add("P", 2);
    EXPECT_TRUE(search("M"));
    EXPECT_STREQ(key, "P");
    EXPECT_EQ(ref, 2);
    EXPECT_TRUE(search("K"));
    EXPECT_EQ(ref, 1);
    EXPECT_FALSE(search("Q"));
}

TEST_F(IndexFileTest, WalksVisitEveryEntryOnceAndStartAgain) {
    create(8, 1);
    std::vector<Entry> expected;
    for (int i = 0; i < 3000; ++i) {
        char k[16];
        // 7919 and 3000 share no factor, so the remainders run through 0 to 2999 once each in
        // scattered order, and halving them gives 1500 keys twice each. For i = 1 the remainder is
        // 1919 and the key 00959.
        std::snprintf(k, sizeof k, "%05d", (i * 7919) % 3000 / 2);
        add(k, i);
    }
    const std::vector<Entry> forward = walk(true);
    ASSERT_EQ(forward.size(), 3000u);
    // Strictly rising pairs of key and reference, together with the count of 3000, show that no
    // entry is missed or visited twice.
    for (std::size_t i = 1; i < forward.size(); ++i)
        ASSERT_TRUE(forward[i - 1].key < forward[i].key ||
                    (forward[i - 1].key == forward[i].key && forward[i - 1].ref < forward[i].ref));
    std::vector<Entry> backward = walk(false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    // After the end, next starts again at the smallest entry.
    index_key_next(&index, ref, key);
    EXPECT_TRUE(engine_ok);
    EXPECT_EQ(Entry(key, ref), forward.front());
}

TEST_F(IndexFileTest, AReopenedIndexHoldsWhatWasClosed) {
    create(12, 0);
    for (int i = 0; i < 500; ++i) {
        char k[16];
        std::snprintf(k, sizeof k, "N%04d", i);
        add(k, i + 1);
    }
    index_file_close(&index);
    index_file_open(&index, "I.K1", 12, 0);
    ASSERT_TRUE(engine_ok);
    EXPECT_NE(index.root, 0);
    // Key N0321 was added with i = 321 and so has reference 322.
    EXPECT_TRUE(find("N0321"));
    EXPECT_EQ(ref, 322);
    EXPECT_EQ(walk(true).size(), 500u);
    index_file_close(&index);
}

// Closed after its flush, an index keeps what the flush wrote, its time
// included, and leaves no page in the pool; the ordinary close writes the
// status record once more.
TEST_F(IndexFileTest, AnIndexClosedAfterItsFlushIsNotWrittenAgain) {
    const engine_test::CloseWay<IndexFile> closes[] = {{"close after flush", index_file_close_flushed, false},
                                                 {"ordinary close", index_file_close, true}};
    for (const auto& c : closes) {
        SCOPED_TRACE(c.what);
        create(12, 1);
        for (int i = 0; i < 300; ++i) {
            char k[16];
            // 300 entries on 150 keys, so each key comes twice: K012 has references 13 and 163.
            // This needs the index to allow duplicates.
            std::snprintf(k, sizeof k, "K%03d", i % 150);
            add(k, i + 1);
        }
        // The flush is complete once the wait returns; a snapshot taken earlier could miss its
        // last write.
        index_file_flush_begin(&index);
        engine_commits_wait();
        ASSERT_GT(page_pool_held(&index), 0) << "the pool still holds pages, clean";
        const engine_test::HostFile flushed = engine_test::host_file(path("I.K1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        c.close(&index);
        EXPECT_EQ(engine_fatal, 0);
        // The next round uses the same IndexFile object, so pages left under its address could be
        // mistaken for pages of the new file.
        EXPECT_EQ(page_pool_held(&index), 0);
        const engine_test::HostFile closed = engine_test::host_file(path("I.K1"));
        EXPECT_EQ(closed.bytes, flushed.bytes);
        EXPECT_EQ(closed.modified != flushed.modified, c.writes);
        std::vector<Entry> entries;
        EXPECT_EQ(engine_test::index_verify(engine_test::index_read(path("I.K1"), 12), true, entries), "");
        EXPECT_EQ(entries.size(), 300u);
    }
}

TEST_F(IndexFileTest, EraseDeletesTheFile) {
    create(12, 0);
    add("A", 1);
    index_file_erase(&index);
    EXPECT_TRUE(engine_test::file_bytes(path("I.K1")).empty());
}

TEST_F(IndexFileTest, OpenOfAMissingFileIsReturned) {
    index_file_open(&index, "NONE.K1", 12, 0);
    EXPECT_FALSE(engine_ok);
    EXPECT_EQ(engine_error, 2);
    EXPECT_EQ(engine_fatal, 0);
}

TEST_F(IndexFileTest, ADifferentPageSizeIsTakenOverOnlyWhenAllowed) {
    create(12, 0);
    index_file_close(&index);
    // Page of K = 12 is 761 bytes; the same file opened with K = 1 reads 365.
    EXPECT_FATAL(index_file_open(&index, "I.K1", 1, 0), 1004, "Index File created with different key or page size");
    // The refused open ran in a child, so this process still has the index closed and can open it
    // with permission.
    allow_size_change = 1;
    index_file_open(&index, "I.K1", 1, 0);
    EXPECT_TRUE(engine_ok);
    index_file_close(&index);
    EXPECT_EQ(engine_test::le32(engine_test::file_bytes(path("I.K1")), 16), 365);
}

// A damaged file whose root names itself as its own child: lookups and adds
// give up instead of following the circle for ever.
TEST_F(IndexFileTest, ACircularChildLinkIsNotFollowed) {
    create(6, 0);
    // One entry makes page 1 the root.
    add("A", 1);
    index_file_close(&index);
    {
        std::FILE* f = std::fopen(path("I.K1").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const unsigned char one[4] = {1, 0, 0, 0};
        // Pages of K = 6 have 36 * 6 + 329 = 545 bytes, so this is byte 546. The four bytes make
        // page 1 its own leftmost child.
        std::fseek(f, static_cast<long>(engine_test::page_bytes(6)) + 1, SEEK_SET);   // page 1, leftmost child
        std::fwrite(one, 1, 4, f);
        std::fclose(f);
    }
    index_file_open(&index, "I.K1", 6, 0);
    ASSERT_TRUE(engine_ok);
    // "0" sorts before "A", so the lookup goes to the leftmost child and comes back to the same
    // page. The add below takes the same way down.
    EXPECT_FALSE(find("0"));
    index_key_next(&index, ref, key);
    EXPECT_FALSE(engine_ok);
    std::strcpy(key, "0");
    index_key_add(&index, 2, key);
    EXPECT_FALSE(engine_ok);
    // The circle makes the calls fail with engine_ok false and does not end the program.
    EXPECT_EQ(engine_fatal, 0);
}

TEST_F(IndexFileTest, AFailedCreateIsFatal) {
    // A create that fails ends the program here, while the open of a missing index is returned to
    // the caller.
    EXPECT_FATAL(index_file_create(&index, "NODIR\\I.K1", 12, 0), 3, "Path not found");
    EXPECT_NE(engine_test::file_text(path("TVIOERR.OR")).find("File: NODIR\\I.K1\r\nRecord: 0\r\n"),
              std::string::npos);
}

}  // namespace
