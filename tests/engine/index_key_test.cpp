/*
 * Checks adding and deleting keys in the index tree, both by the answers the engine gives and by
 * the pages it leaves in the file. Helpers hand the engine a private copy of each key, then flush
 * the index and read the file back with a separate reader, which verifies the tree and lists its
 * entries in order. The fixed cases build trees of known shape to force a split, a borrow or a
 * merge at a chosen place. The last test runs long random mixes of operations against an ordered
 * set and keeps a cursor in step with the engine's position.
 */
#include "engine/index_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "support/engine_support.h"

namespace {

using engine_test::Entry;
using engine_test::RawIndexFile;
using engine_test::RawPage;

// Four digits with leading zeros make text order agree with number order up to 9999, and the five
// characters fit a key length of 5 without being cut.
std::string key_number(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "K%04d", n);
    return text;
}

class IndexKeyTest : public engine_test::EngineScratch {
protected:
    IndexFile index{};

    void TearDown() override {
        if (index.file.handle > 0) index_file_close(&index);   // 0: never opened
        EngineScratch::TearDown();
    }

    // Uses one file name for each index, so a test that makes several must close the current one
    // before it calls this again.
    void open_new(std::uint8_t key_length, std::uint8_t duplicates) {
        index_file_create(&index, "T.K1", key_length, duplicates);
        ASSERT_TRUE(engine_ok);
    }

    // Works on a copy because the engine cuts the key in place. The buffer starts as zeros and
    // strncpy stops one byte short of its end, so a NUL is left whatever the length of key.
    bool add(const std::string& key, std::int32_t ref) {
        char buffer[64] = {};
        std::strncpy(buffer, key.c_str(), sizeof buffer - 1);
        index_key_add(&index, ref, buffer);
        return engine_ok;
    }

    // The reference goes both ways: it selects the entry in a duplicates index, and on success it
    // receives the stored reference. A miss leaves it as it was.
    bool remove(const std::string& key, std::int32_t& ref) {
        char buffer[64] = {};
        std::strncpy(buffer, key.c_str(), sizeof buffer - 1);
        index_key_delete(&index, ref, buffer);
        return engine_ok;
    }

    RawIndexFile on_disk() {
        // Changed pages may still be in the pool, so they are flushed first; otherwise the reader
        // would see an older tree.
        index_file_flush(&index);
        return engine_test::index_read(path("T.K1"), index.key_length);
    }

    // An empty problem text means that the tree passed the check. EXPECT is used since ASSERT
    // cannot stand in a function that returns a value.
    std::vector<Entry> verified_entries() {
        std::vector<Entry> entries;
        const std::string problem = engine_test::index_verify(on_disk(), index.duplicates != 0, entries);
        EXPECT_EQ(problem, "");
        return entries;
    }

    static std::vector<std::string> keys_of(const RawPage& page) {
        std::vector<std::string> keys;
        for (const auto& item : page.items) keys.push_back(item.key);
        return keys;
    }
};

TEST_F(IndexKeyTest, ThirtySixKeysFillOnePageAndTheNextSplitsIt) {
    open_new(5, 0);
    for (int i = 1; i <= 36; ++i) ASSERT_TRUE(add(key_number(i), i));
    RawIndexFile raw = on_disk();
    // One page for the file's own status and one for the root, which is still a leaf.
    ASSERT_EQ(raw.pages, 2);
    EXPECT_EQ(engine_test::page_read(raw, raw.root).count, 36);

    // Of the 37 entries the middle one, number 19, moves up into a new root, leaving 18 on either
    // side.
    ASSERT_TRUE(add(key_number(37), 37));
    raw = on_disk();
    const RawPage root = engine_test::page_read(raw, raw.root);
    ASSERT_EQ(root.count, 1);
    EXPECT_EQ(root.items[0].key, key_number(19));
    EXPECT_EQ(root.items[0].ref, 19);
    const RawPage left = engine_test::page_read(raw, root.leftmost);
    const RawPage right = engine_test::page_read(raw, root.items[0].right);
    ASSERT_EQ(left.count, 18);
    ASSERT_EQ(right.count, 18);
    EXPECT_EQ(left.items.front().key, key_number(1));
    EXPECT_EQ(left.items.back().key, key_number(18));
    EXPECT_EQ(right.items.front().key, key_number(20));
    EXPECT_EQ(right.items.back().key, key_number(37));
    EXPECT_EQ(verified_entries().size(), 37u);
}

// The 37th entry lands before, at and after the middle of the full page.
TEST_F(IndexKeyTest, SplitKeepsOrderWhereverTheNewEntryFalls) {
    for (const int below : {0, 1, 10, 17, 18, 19, 25, 35, 36}) {
        SCOPED_TRACE(below);
        open_new(6, 0);
        std::vector<std::string> all;
        for (int i = 0; i < 36; ++i) {
            // The page holds the even numbers 2 to 72, which leaves an odd gap below, between and
            // above them.
            all.push_back(key_number(2 * i + 2));
            ASSERT_TRUE(add(all.back(), i + 1));
        }
        // An odd number with exactly below keys under it. For below = 18 it is 37, which becomes
        // the middle entry itself; for 17 it is 35, the last of the left leaf; for 19 it is 39,
        // the first of the right leaf.
        const std::string fresh = key_number(2 * below + 1);
        ASSERT_TRUE(add(fresh, 100));
        all.push_back(fresh);
        std::sort(all.begin(), all.end());
        const RawIndexFile raw = on_disk();
        const RawPage root = engine_test::page_read(raw, raw.root);
        ASSERT_EQ(root.count, 1);
        // Index 18 is the 19th of 37 entries in order, whether it is the fresh key or one that was
        // there before.
        EXPECT_EQ(root.items[0].key, all[18]);
        EXPECT_EQ(keys_of(engine_test::page_read(raw, root.leftmost)),
                  std::vector<std::string>(all.begin(), all.begin() + 18));
        EXPECT_EQ(keys_of(engine_test::page_read(raw, root.items[0].right)),
                  std::vector<std::string>(all.begin() + 19, all.end()));
        index_file_close(&index);
    }
}

TEST_F(IndexKeyTest, UniqueIndexRefusesAnEqualKey) {
    open_new(10, 0);
    ASSERT_TRUE(add("SMITH", 1));
    const auto before = on_disk().bytes;
    EXPECT_FALSE(add("SMITH", 2));
    EXPECT_TRUE(add("SMITHSONIAN", 3));    // stored cut to 10 characters: "SMITHSONIA"
    EXPECT_FALSE(add("SMITHSONIA", 4));
    // The accepted key fits on the existing page and the refused ones take no space, so the file
    // keeps its length.
    EXPECT_EQ(on_disk().bytes.size(), before.size());
    // The same key with the same reference is refused as well; an add does not count as done
    // because the entry is already there.
    EXPECT_FALSE(add("SMITH", 1));
    const std::vector<Entry> entries = verified_entries();
    EXPECT_EQ(entries, (std::vector<Entry>{{"SMITH", 1}, {"SMITHSONIA", 3}}));
}

TEST_F(IndexKeyTest, DuplicatesIndexKeepsEqualKeysApartByReference) {
    open_new(10, 1);
    EXPECT_TRUE(add("SMITH", 9));
    EXPECT_TRUE(add("SMITH", 7));
    // Refused because key and reference both match; either one may repeat on its own.
    EXPECT_FALSE(add("SMITH", 9));
    EXPECT_EQ(verified_entries(), (std::vector<Entry>{{"SMITH", 7}, {"SMITH", 9}}));
}

TEST_F(IndexKeyTest, AddCutsTheCallersKey) {
    open_new(5, 0);
    // Room for 41 characters, the longest key, and the NUL.
    char buffer[42] = "ABCDEFGH";
    index_key_add(&index, 1, buffer);
    EXPECT_TRUE(engine_ok);
    EXPECT_STREQ(buffer, "ABCDE");
    EXPECT_EQ(verified_entries(), (std::vector<Entry>{{"ABCDE", 1}}));
}

TEST_F(IndexKeyTest, UniqueDeleteIgnoresTheReferenceAndHandsBackTheStoredOne) {
    open_new(10, 0);
    ASSERT_TRUE(add("JONES", 12));
    ASSERT_TRUE(add("SMITH", 40));
    // A reference that no entry has, to show that the delete goes by the key alone and then
    // replaces it with 40.
    std::int32_t ref = 999;
    EXPECT_TRUE(remove("SMITH", ref));
    EXPECT_EQ(ref, 40);
    ref = 5;
    EXPECT_FALSE(remove("SMITH", ref));
    EXPECT_EQ(ref, 5);
    EXPECT_EQ(verified_entries(), (std::vector<Entry>{{"JONES", 12}}));
}

TEST_F(IndexKeyTest, DuplicatesDeleteNeedsTheReference) {
    open_new(10, 1);
    ASSERT_TRUE(add("SMITH", 7));
    ASSERT_TRUE(add("SMITH", 9));
    // Lies between the two stored references, so the search ends next to entries with the right
    // key and must still fail.
    std::int32_t ref = 8;
    EXPECT_FALSE(remove("SMITH", ref));
    EXPECT_EQ(ref, 8);
    ref = 9;
    EXPECT_TRUE(remove("SMITH", ref));
    EXPECT_EQ(ref, 9);
    EXPECT_EQ(verified_entries(), (std::vector<Entry>{{"SMITH", 7}}));
}

// Two leaves under one root: keys 1..18 | 19 | 20..37, plus extra keys added
// to the right leaf.
class TwoLeavesTest : public IndexKeyTest {
protected:
    // Keys 10, 20 to 370 split into 10 to 180, the root entry 190 and 200 to 370. The steps of ten
    // leave room for extras: 375 and up fall in the right leaf, 11 and up in the left. A leaf must
    // keep 18 items, so one without extras underflows at the first delete.
    void build(int extra_right, int extra_left = 0) {
        open_new(5, 0);
        for (int i = 1; i <= 37; ++i) ASSERT_TRUE(add(key_number(i * 10), i));
        for (int i = 0; i < extra_right; ++i) ASSERT_TRUE(add(key_number(375 + i), 100 + i));
        for (int i = 0; i < extra_left; ++i) ASSERT_TRUE(add(key_number(11 + i), 200 + i));
    }
    RawPage root() {
        const RawIndexFile raw = on_disk();
        return engine_test::page_read(raw, raw.root);
    }
    // Flushes and reads the file again for each call, so the count belongs to the tree as it is
    // now; a page number taken before a later change may no longer fit.
    int count_of(std::int32_t page) { return engine_test::page_read(on_disk(), page).count; }
};

TEST_F(TwoLeavesTest, UnderflowBorrowsFromARightNeighbourWithItemsToSpare) {
    build(3);   // right leaf 21 items
    std::int32_t ref = 0;
    ASSERT_TRUE(remove(key_number(10), ref));   // left leaf 17
    const RawPage r = root();
    ASSERT_EQ(r.count, 1);
    // k = (21 - 17) / 2 = 2: the separator and one more item move left.
    EXPECT_EQ(count_of(r.leftmost), 19);
    EXPECT_EQ(count_of(r.items[0].right), 19);
    // Keys 190 and 200 went to the left leaf, and 210, the next in the right leaf, became the
    // separator.
    EXPECT_EQ(r.items[0].key, key_number(210));
    EXPECT_EQ(verified_entries().size(), 39u);
}

TEST_F(TwoLeavesTest, UnderflowMergesWithARightNeighbourOfEighteen) {
    build(0);
    const std::int32_t pages_before = on_disk().pages;
    std::int32_t ref = 0;
    // Leaves 17 items beside a neighbour of 18 that has none to spare. Together with the separator
    // they make 17 + 1 + 18 = 36, exactly a full page.
    ASSERT_TRUE(remove(key_number(50), ref));
    const RawIndexFile raw = on_disk();
    EXPECT_EQ(raw.pages, pages_before);   // the file does not shrink
    EXPECT_EQ(raw.free_count, 2);         // the right leaf and the old root
    const RawPage r = engine_test::page_read(raw, raw.root);
    EXPECT_EQ(r.count, 36);
    // The merged page is both root and leaf, so it has no child.
    EXPECT_EQ(r.leftmost, 0);
    EXPECT_EQ(verified_entries().size(), 36u);
}

TEST_F(TwoLeavesTest, LastChildBorrowsFromItsLeftNeighbour) {
    build(0, 3);   // left leaf 21 items
    std::int32_t ref = 0;
    // The right leaf is the last child and has no right neighbour, so the repair has to turn to
    // the left one.
    ASSERT_TRUE(remove(key_number(370), ref));   // right leaf 17
    const RawPage r = root();
    // mb = 22, k = (22 - 18) / 2 = 2: the old separator and key 180 move
    // right, key 170 (item 20 of the 10, 11, 12, 13, 20, ... leaf) goes up.
    EXPECT_EQ(count_of(r.leftmost), 19);
    EXPECT_EQ(count_of(r.items[0].right), 19);
    EXPECT_EQ(r.items[0].key, key_number(170));
    EXPECT_EQ(verified_entries().size(), 39u);
}

TEST_F(TwoLeavesTest, LastChildMergesIntoItsLeftNeighbour) {
    build(0);
    std::int32_t ref = 0;
    // Here 18 + 1 + 17 = 36 items gather in the left leaf; the right leaf and the emptied root go
    // to the free chain.
    ASSERT_TRUE(remove(key_number(370), ref));
    const RawIndexFile raw = on_disk();
    const RawPage r = engine_test::page_read(raw, raw.root);
    EXPECT_EQ(r.count, 36);
    EXPECT_EQ(r.leftmost, 0);
    EXPECT_EQ(raw.free_count, 2);
    EXPECT_EQ(verified_entries().size(), 36u);
}

TEST_F(TwoLeavesTest, AnInnerEntryIsReplacedByItsPredecessor) {
    build(2);
    std::int32_t ref = 0;
    // Key 190 is in the root and not in a leaf. Moving 180 up leaves the left leaf with 17, and
    // the right leaf has 20, so k = (20 - 17) / 2 = 1: 180 goes down again and 200 becomes the
    // separator.
    ASSERT_TRUE(remove(key_number(190), ref));
    EXPECT_EQ(ref, 19);
    const RawPage r = root();
    // The predecessor, key 180, takes its place; the left leaf of 17 borrows.
    const std::vector<Entry> entries = verified_entries();
    EXPECT_EQ(entries.size(), 38u);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.key == key_number(190); }), 0);
    EXPECT_EQ(r.count, 1);
    EXPECT_GT(r.items[0].key, key_number(180));
}

TEST_F(IndexKeyTest, AnInnerEntryWithoutUnderflowTakesThePredecessorsPlace) {
    open_new(5, 0);
    for (int i = 1; i <= 37; ++i) ASSERT_TRUE(add(key_number(i * 10), i));
    // The extra item is what prevents the underflow: after 180 has moved up, the leaf still holds
    // 18.
    ASSERT_TRUE(add(key_number(15), 50));   // left leaf 19
    std::int32_t ref = 0;
    ASSERT_TRUE(remove(key_number(190), ref));
    const RawIndexFile raw = on_disk();
    const RawPage r = engine_test::page_read(raw, raw.root);
    EXPECT_EQ(r.items[0].key, key_number(180));
    EXPECT_EQ(r.items[0].ref, 18);
    EXPECT_EQ(engine_test::page_read(raw, r.leftmost).count, 18);
}

TEST_F(IndexKeyTest, DeletingEverythingEmptiesTheTreeAndLaterAddsReuseItsPages) {
    open_new(8, 1);
    // Only 97 different keys for 800 entries, so each occurs eight or nine times and the runs of
    // equal keys are told apart by reference.
    for (int i = 1; i <= 800; ++i) ASSERT_TRUE(add(key_number(i % 97), i));
    const std::int32_t pages = on_disk().pages;
    for (int i = 1; i <= 800; ++i) {
        // Set afresh for each delete, since a duplicates index needs the exact reference to find
        // the entry.
        std::int32_t ref = i;
        ASSERT_TRUE(remove(key_number(i % 97), ref)) << i;
    }
    RawIndexFile raw = on_disk();
    EXPECT_EQ(raw.root, 0);
    EXPECT_EQ(raw.pages, pages);
    // All pages but the first, which holds the file's status, are on the free chain.
    EXPECT_EQ(raw.free_count, pages - 1);
    EXPECT_EQ(verified_entries().size(), 0u);
    for (int i = 1; i <= 800; ++i) ASSERT_TRUE(add(key_number(i % 97), i));
    raw = on_disk();
    EXPECT_EQ(raw.pages, pages);   // every page came off the free chain
    EXPECT_EQ(verified_entries().size(), 800u);
}

// Every byte of a page in the tree is written: zeros after each key's NUL
// and in the unused items, whatever the callers' buffers held past their keys
// and however long the keys were that went through the same items before.
TEST_F(IndexKeyTest, PagesOnDiskHoldZerosAfterEveryKeyAndInUnusedItems) {
    constexpr std::uint8_t k = 16;
    open_new(k, 1);
    std::mt19937 rng(5);
    std::vector<std::string> added;
    for (int i = 0; i < 400; ++i) {
        // Lengths run 16, 15 down to 1 and then 16 again, so a short key often follows a longer
        // one through the same item.
        std::string key(static_cast<std::size_t>(k - i % k), ' ');   // ever shorter, then long again
        for (char& c : key) c = static_cast<char>('A' + rng() % 3);
        char buffer[42];
        // Fills the buffer with a letter that the keys do not use; if the engine copied past the
        // NUL, the file would show a byte other than zero.
        std::memset(buffer, 'Z', sizeof buffer);
        std::memcpy(buffer, key.c_str(), key.size() + 1);
        index_key_add(&index, i + 1, buffer);
        ASSERT_TRUE(engine_ok) << i;
        added.push_back(key);
    }
    // Deletes 134 of the 400 entries, for i = 0, 3 up to 399, so that items also shift and merge
    // before the pages are inspected.
    for (int i = 0; i < 400; i += 3) {
        std::int32_t ref = i + 1;
        ASSERT_TRUE(remove(added[static_cast<std::size_t>(i)], ref)) << i;
    }
    EXPECT_EQ(verified_entries().size(), 400u - 134u);
    const RawIndexFile raw = on_disk();
    const std::size_t page_size = engine_test::page_bytes(k);
    // Eight bytes for the child link and the reference, then the key field of k + 1 with its NUL:
    // 25 bytes for k = 16.
    const std::size_t item_size = k + 9u;
    // Visits pages by following links down from the root, so pages on the free chain are left out
    // of the check.
    std::vector<std::int32_t> to_visit{raw.root};
    int visited = 0;
    while (!to_visit.empty()) {
        const std::int32_t page = to_visit.back();
        to_visit.pop_back();
        ++visited;
        const RawPage p = engine_test::page_read(raw, page);
        if (p.leftmost != 0) to_visit.push_back(p.leftmost);
        for (const auto& item : p.items)
            if (item.right != 0) to_visit.push_back(item.right);
        const std::uint8_t* base = &raw.bytes[static_cast<std::size_t>(page) * page_size];
        for (int i = 0; i < 36; ++i) {
            const std::uint8_t* at = base + 5 + item_size * static_cast<std::size_t>(i);
            // In a used item the check starts at the NUL: a key of 3 characters has zeros from
            // byte 11 to byte 24. In an unused item it starts at byte 0.
            const std::size_t from = i < p.count ? 8 + p.items[static_cast<std::size_t>(i)].key.size() : 0;
            for (std::size_t b = from; b < item_size; ++b)
                ASSERT_EQ(at[b], 0) << "page " << page << " item " << i + 1 << " byte " << b;
        }
    }
    // Guards against a pass that means little because the walk reached hardly any pages.
    EXPECT_GT(visited, 10);
}

TEST_F(IndexKeyTest, AddAndDeleteClearThePosition) {
    open_new(5, 0);
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(add(key_number(i), i));
    char key[42] = "K0030";
    std::int32_t ref = 0;
    index_key_find(&index, ref, key);
    ASSERT_TRUE(engine_ok);
    ASSERT_TRUE(add(key_number(99), 99));
    index_key_next(&index, ref, key);
    // Without a position next starts at the smallest entry; had the position survived the add,
    // this would be K0031.
    EXPECT_STREQ(key, "K0001");
    // Moves on to K0002, so that there is a position for the delete to clear. The reference it
    // leaves in ref does not matter to the delete, as the index is unique.
    index_key_next(&index, ref, key);
    ASSERT_TRUE(remove(key_number(40), ref));
    index_key_next(&index, ref, key);
    EXPECT_STREQ(key, "K0001");
    EXPECT_FALSE(add(key_number(2), 7));   // a refused add clears it too
    index_key_next(&index, ref, key);
    EXPECT_STREQ(key, "K0001");
}

// A random mix of every key operation against an ordered model, with the tree
// read back from the file and checked at intervals.
struct ModelCase {
    std::uint8_t key_length;
    std::uint8_t duplicates;
    int alphabet;       // letters the keys are drawn from
    int operations;
    // Fixed for each case, so a failing run can be repeated with the same operations.
    unsigned seed;
};

class IndexModelTest : public IndexKeyTest, public testing::WithParamInterface<ModelCase> {};

using Model = std::set<std::pair<std::string, std::int32_t>>;

// Each round draws one operation, runs it on the index and on the set, and compares results. The
// set of pairs can serve as the model because its order is the engine's: std::string compares
// chars as unsigned bytes, and equal keys go by signed reference.
TEST_P(IndexModelTest, AgreesWithAnOrderedModel) {
    const ModelCase c = GetParam();
    open_new(c.key_length, c.duplicates);
    std::mt19937 rng(c.seed);
    Model model;
    const auto draw_key = [&] {
        // Draws up to three characters too many and cuts them off below, which makes full-length
        // keys common. With K = 5 the length is 1 to 8, and half of these end as 5.
        const int length = 1 + static_cast<int>(rng() % (c.key_length + 3u));
        std::string key;
        for (int i = 0; i < length; ++i) {
            const unsigned pick = rng() % static_cast<unsigned>(c.alphabet);
            // One letter lies above 0x7f, so an order based on signed chars would disagree with
            // the model.
            key += pick == 0 ? '\xE9' : static_cast<char>('A' + pick);
        }
        return key.substr(0, c.key_length);
    };
    // Goes through the set by key alone, because in a unique index the reference given has no say
    // in what matches.
    const auto unique_hit = [&](const std::string& key) {
        return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
    };
    // The model's cursor for next and prev; end() means no position.
    Model::iterator cursor = model.end();
    // In the first half 45 in 100 operations add and 15 delete, so the tree grows; afterwards 20
    // add and 50 delete, so it shrinks through borrows and merges.
    const int grow_until = c.operations / 2;
    for (int op = 0; op < c.operations; ++op) {
        const unsigned roll = rng() % 100;
        const bool growing = op < grow_until;
        char key[64];
        // Runs from -100 to 4899, so negative references are stored and ordered too.
        std::int32_t ref = static_cast<std::int32_t>(rng() % 5000) - 100;
        if (roll < (growing ? 45u : 20u)) {
            const std::string k = draw_key();
            std::strcpy(key, k.c_str());
            index_key_add(&index, ref, key);
            const bool exists = c.duplicates ? model.count({k, ref}) != 0 : unique_hit(k) != model.end();
            ASSERT_EQ(engine_ok, !exists) << "add " << k << "/" << ref << " at " << op;
            if (!exists) model.insert({k, ref});
            // Done for a refused add as well, since that also clears the engine's position.
            cursor = model.end();
        } else if (roll < (growing ? 60u : 70u)) {
            // Mostly an entry that is there.
            std::string k = draw_key();
            if (!model.empty() && rng() % 4 != 0) {
                auto it = model.begin();
                // Picks among the first 64 entries, as set iterators move one step at a time and a
                // longer way would slow the run.
                std::advance(it, static_cast<long>(rng() % std::min<std::size_t>(model.size(), 64)));
                // Half the time picks among the last 64 instead. The + 1 keeps it off end(): a
                // draw of 0 gives the last entry.
                if (rng() % 2) it = std::prev(model.end(), static_cast<long>(rng() % std::min<std::size_t>(model.size(), 64)) + 1);
                k = it->first;
                ref = it->second;
            }
            std::strcpy(key, k.c_str());
            // The delete may overwrite ref, so the value asked for is kept for the lookup in the
            // model and for the check after a miss.
            const std::int32_t asked = ref;
            index_key_delete(&index, ref, key);
            const auto hit = c.duplicates ? model.find({k, asked}) : unique_hit(k);
            ASSERT_EQ(engine_ok, hit != model.end()) << "delete " << k << "/" << asked << " at " << op;
            if (hit != model.end()) {
                EXPECT_EQ(ref, hit->second);
                model.erase(hit);
            } else {
                EXPECT_EQ(ref, asked);
            }
            cursor = model.end();
        } else if (roll < 75) {
            const std::string k = draw_key();
            std::strcpy(key, k.c_str());
            std::int32_t got = -7777;
            index_key_find(&index, got, key);
            // The lowest possible reference makes lower_bound stop at the first entry of the key,
            // the one that find must return.
            const auto first = model.lower_bound({k, INT32_MIN});
            const bool present = first != model.end() && first->first == k;
            ASSERT_EQ(engine_ok, present) << "find " << k << " at " << op;
            if (present) {
                EXPECT_EQ(got, first->second);
                cursor = first;
            } else {
                cursor = model.end();   // the position is only defined on success here
                index_position_reset(&index);
            }
        } else if (roll < 80) {
            const std::string k = draw_key();
            std::strcpy(key, k.c_str());
            std::int32_t got = 0;
            index_key_search(&index, got, key);
            const auto first = model.lower_bound({k, INT32_MIN});
            ASSERT_EQ(engine_ok, first != model.end()) << "search " << k << " at " << op;
            if (first != model.end()) {
                EXPECT_EQ(std::string(key), first->first);
                EXPECT_EQ(got, first->second);
            }
            // When nothing is found, first is end(), so a failed search is expected to leave no
            // position and the following next to begin at the smallest entry.
            cursor = first;
        } else {
            const bool forward = roll < 92;
            std::int32_t got = 0;
            key[0] = '\0';
            if (forward) {
                index_key_next(&index, got, key);
                // Stepping past the last entry gives end(), so the engine must fail there once and
                // start again at the next call.
                cursor = cursor == model.end() ? model.begin() : std::next(cursor);
            } else {
                index_key_prev(&index, got, key);
                if (cursor == model.end()) {
                    cursor = model.empty() ? model.end() : std::prev(model.end());
                } else {
                    // Going back from the first entry means no position, after which prev begins
                    // at the largest.
                    cursor = cursor == model.begin() ? model.end() : std::prev(cursor);
                }
            }
            ASSERT_EQ(engine_ok, cursor != model.end()) << (forward ? "next" : "prev") << " at " << op;
            if (cursor != model.end()) {
                EXPECT_EQ(std::string(key), cursor->first) << op;
                EXPECT_EQ(got, cursor->second) << op;
            }
        }
        // Reading the whole file is slow, so it is done after each 5000 operations and after the
        // last one.
        if (op % 5000 == 4999 || op == c.operations - 1) {
            const std::vector<Entry> entries = verified_entries();
            ASSERT_EQ(entries.size(), model.size()) << "at " << op;
            auto it = model.begin();
            for (const Entry& e : entries) {
                ASSERT_EQ(e.key, it->first);
                ASSERT_EQ(e.ref, it->second);
                ++it;
            }
            // Cursor and engine position are cleared together, so both sides go on from the same
            // state after the check.
            cursor = model.end();
            index_position_reset(&index);
        }
    }
    index_file_close(&index);
    index_file_open(&index, "T.K1", c.key_length, c.duplicates);
    ASSERT_TRUE(engine_ok);
    std::size_t walked = 0;
    char key[64];
    std::int32_t ref = 0;
    // The loop's first call starts at the smallest entry because the index has just been opened,
    // and the failure after the last entry ends the count.
    for (index_key_next(&index, ref, key); engine_ok; index_key_next(&index, ref, key)) ++walked;
    EXPECT_EQ(walked, model.size());
    index_file_close(&index);
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, IndexModelTest,
                         testing::Values(ModelCase{5, 0, 8, 100000, 1}, ModelCase{20, 1, 4, 100000, 2},
                                         ModelCase{41, 0, 26, 60000, 3}, ModelCase{1, 1, 3, 60000, 4},
                                         ModelCase{12, 1, 12, 60000, 5}),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                             // Gives names such as UniqueK5 and DuplicatesK20. Names in a suite
                             // must differ, so a further case needs another key length or another
                             // duplicates setting.
                             return std::string(info.param.duplicates ? "Duplicates" : "Unique") + "K" +
                                    std::to_string(info.param.key_length);
                         });

}  // namespace
