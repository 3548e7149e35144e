/*
 * Generates address databases in temporary directories and judges the files written. The tests
 * compare raw bytes between runs, hand the directory to the database check, or load the records
 * and test names, memo chains and deletions one by one. A helper object makes the database in its
 * constructor and keeps the directory as its member, so a test reads the files while that object
 * is in scope. The expected counts follow from the options by integer arithmetic, while properties
 * that depend on random draws are held to bounds. The last tests look at the random generator
 * itself and at a directory that cannot be made.
 */
#include "addrdb/gen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;
using addrdb::GenNames;
using addrdb::GenOptions;

// The data file and its two index files, all of which must come out the same for the same options.
constexpr const char* db_files[] = {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"};

// The directory is a member, so two objects alive in one test hold two separate databases that can
// be compared side by side.
struct Generated {
    TempDir dir;
    explicit Generated(const GenOptions& opt) {
        std::string error;
        // A failed expectation here does not end the test: the constructor returns as usual, and
        // the generator's own message is in the output before later expectations fail on the
        // absent files.
        EXPECT_TRUE(db_generate(dir.path(), opt, error)) << error;
    }
    std::vector<std::uint8_t> bytes(const char* name) const { return file_read(dir.file(name)); }
};

const char* names_text(GenNames names) { return names == GenNames::unique ? "unique" : "sample"; }

TEST(GenTest, SameOptionsGiveTheSameBytes) {
    // Another database made in between leaves the engine's buffers and the
    // heap in another state: none of it may reach the files.
    for (const GenNames names : {GenNames::sample, GenNames::unique}) {
        SCOPED_TRACE(names_text(names));
        // The options run in the order records, seed, percent deleted, percent with memo, and then
        // the kind of names.
        const GenOptions opt{1500, 42, 30, 40, names};
        Generated a(opt);
        // This database differs in every option, the kind of names included, so whatever it leaves
        // behind is unlike what the first run started with.
        Generated other(GenOptions{900, 7, 60, 90, names == GenNames::sample ? GenNames::unique : GenNames::sample});
        Generated b(opt);
        for (const char* f : db_files) {
            const auto x = a.bytes(f);
            // Two files that both came back empty would compare equal, so the content is required
            // first.
            EXPECT_FALSE(x.empty()) << f;
            EXPECT_EQ(x, b.bytes(f)) << f;
        }
    }
}

TEST(GenTest, OtherOptionsGiveOtherBytes) {
    // The kind of names is left at its default here. The last variant below sets unique names and
    // must differ, so this test also relies on the default not being unique.
    const GenOptions base{800, 42, 30, 40};
    Generated a(base);
    // Each variant changes exactly one option of the base, so an option that the generator ignored
    // would show up as equal data files.
    const GenOptions others[] = {{800, 43, 30, 40},
                                 {800, 42, 31, 40},
                                 {800, 42, 30, 41},
                                 {801, 42, 30, 40},
                                 {800, 42, 30, 40, GenNames::unique}};
    for (const GenOptions& o : others) {
        SCOPED_TRACE(std::to_string(o.records) + " " + std::to_string(o.seed) + " " + std::to_string(o.deleted_pct) +
                     " " + std::to_string(o.memo_pct) + " " + names_text(o.names));
        Generated b(o);
        EXPECT_NE(a.bytes("ADDRES1.DAT"), b.bytes("ADDRES1.DAT"));
    }
}

TEST(GenTest, OutputPassesCheckWithTheRightCounts) {
    // The cases take in the edges: no records at all, a single record, nothing deleted, everything
    // deleted, and memo shares of 0 and 100 percent. Each runs with both kinds of names.
    const GenOptions cases[] = {
        {0, 1, 0, 0},      {1, 1, 0, 100},    {37, 5, 0, 0},     {500, 2, 0, 0},
        {500, 3, 30, 40},  {300, 4, 100, 100}, {2000, 5, 50, 50}, {999, 6, 1, 99},
    };
    for (const GenOptions& c : cases) for (const GenNames names : {GenNames::sample, GenNames::unique}) {
        GenOptions o = c;
        o.names = names;
        SCOPED_TRACE(std::to_string(o.records) + " records, " + std::to_string(o.deleted_pct) + "% deleted, " +
                     std::to_string(o.memo_pct) + "% memo, " + names_text(names) + " names");
        Generated g(o);
        const addrdb::CheckReport rep = addrdb::check_database(g.dir.path());
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
        EXPECT_EQ(rep.result, addrdb::CheckResult::healthy);
        // The division rounds down: 999 records at 1 percent give 999 / 100 = 9 deleted and 990
        // live, and 300 at 100 percent leave none live.
        const std::int64_t deleted = o.records * o.deleted_pct / 100;
        EXPECT_EQ(rep.live, o.records - deleted);
        // How many memo records a share above zero gives depends on the draws, so only the
        // settings that must give none are pinned to a number.
        if (o.memo_pct == 0) {
            EXPECT_EQ(rep.memo, 0);
        }
        // The freed count is checked only where nothing is deleted, because deleting a record
        // frees its memo chain too and the total then exceeds the number of deleted addresses.
        if (o.deleted_pct == 0) {
            EXPECT_EQ(rep.freed, 0);
        }
        if (o.deleted_pct == 100) {
            EXPECT_EQ(rep.memo, 0) << "memo chains go with their records";
        }
    }
}

// A text field of a record as the key builder takes it: up to its NUL, cut
// to the key length.
std::string field_key(const Record& rec, int offset) {
    // Reading stops at the first NUL, so the field must hold one; without it the text would run on
    // into the bytes that follow.
    const std::string text(reinterpret_cast<const char*>(rec.data() + offset));
    // A name shorter than the key length comes back whole. The same length serves for last and
    // first names.
    return text.substr(0, key_length[1][1]);
}

TEST(GenTest, UniqueNamesMakeNearlyEveryKeyDifferent) {
    // With the sample names the keys of a large file pile up on a few hundred
    // values; made-up names spread them nearly one per live record.
    struct Case {
        GenNames names;
        double share_min, share_max;   // distinct keys per live record, each index
    };
    // With 9000 live records the sample names may give at most 450 distinct keys, while the unique
    // names must give at least 8910, in each index.
    const Case cases[] = {
        {GenNames::sample, 0.0, 0.05},
        {GenNames::unique, 0.99, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(names_text(c.names));
        Generated g(GenOptions{10000, 1991, 10, 20, c.names});
        const RawData data = data_load(g.dir.path());
        std::set<std::string> last, first;
        std::size_t live = 0;
        for (const Record& rec : data.records) {
            // Memo and freed records hold no name at these offsets, so they are passed over before
            // any key is taken.
            if (addrdb::le32_get(rec.data()) != record_header_live) continue;
            ++live;
            last.insert(field_key(rec, address_last_offset));
            first.insert(field_key(rec, address_first_offset));
        }
        // 10000 records less 10 percent deleted. The test stops here on another count, which also
        // keeps the divisions below from dividing by zero.
        ASSERT_EQ(live, 9000u);
        const double last_share = double(last.size()) / double(live);
        const double first_share = double(first.size()) / double(live);
        EXPECT_GE(last_share, c.share_min);
        EXPECT_LE(last_share, c.share_max);
        EXPECT_GE(first_share, c.share_min);
        EXPECT_LE(first_share, c.share_max);
        if (c.names == GenNames::unique) {
            EXPECT_EQ(last.count(""), 0u) << "a made-up name is never empty";
            EXPECT_EQ(first.count(""), 0u) << "a made-up name is never empty";
        }
    }
}

TEST(GenTest, UniqueNamesChangeNothingButTheNames) {
    // The same seed gives the same addresses, phones, memo chains and
    // deletions whichever names are drawn, so the two kinds of file differ
    // in their keys alone.
    const GenOptions sample_opt{3000, 11, 10, 20};
    // Copying the options and changing one field ensures that the kind of names is the only
    // difference between the two runs.
    GenOptions unique_opt = sample_opt;
    unique_opt.names = GenNames::unique;
    Generated s(sample_opt), u(unique_opt);
    const RawData a = data_load(s.dir.path()), b = data_load(u.dir.path());
    // The loop below indexes both lists with one counter, so unequal sizes have to end the test
    // here.
    ASSERT_EQ(a.records.size(), b.records.size());
    // An equal head and length of the free chain, together with the equal links compared in the
    // loop, mean that the same records were freed in the same order.
    EXPECT_EQ(a.first_free, b.first_free);
    EXPECT_EQ(a.free_count, b.free_count);
    // The record is taken by value, so the loaded data stays as it was. Both name fields are
    // zeroed over their full size, including the bytes behind the NUL, and the rest can then be
    // compared byte for byte.
    auto outside_names = [](Record r) {
        std::fill_n(r.begin() + address_last_offset, address_last_size, 0);
        std::fill_n(r.begin() + address_first_offset, address_first_size, 0);
        return r;
    };
    std::size_t live = 0, renamed = 0, memo = 0;
    for (std::size_t i = 0; i < a.records.size(); ++i) {
        // Records are numbered from 1 while the list starts at index 0.
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const std::int32_t header = addrdb::le32_get(a.records[i].data());
        // For a freed record the header is its free link, so this comparison is the whole check
        // such a record gets.
        ASSERT_EQ(header, addrdb::le32_get(b.records[i].data()));
        if (header == record_header_memo) {
            ++memo;
            EXPECT_EQ(a.records[i], b.records[i]) << "memo text is not a name";
            continue;
        }
        // A freed record holds its free link and then whatever the engine's
        // work buffer held, which the keys shape: only its link must agree.
        if (header != record_header_live) continue;
        ++live;
        EXPECT_EQ(outside_names(a.records[i]), outside_names(b.records[i]));
        // Counts a record only if both of its names differ. The comparisons yield a bool, which
        // adds 0 or 1.
        renamed += field_key(a.records[i], address_last_offset) != field_key(b.records[i], address_last_offset) &&
                   field_key(a.records[i], address_first_offset) != field_key(b.records[i], address_first_offset);
    }
    // 3000 records less 300 deleted.
    EXPECT_EQ(live, 2700u);
    EXPECT_GT(memo, 0u);
    // A few names may happen to agree, so 99 percent is enough: 2700 * 99 / 100 = 2673 records.
    EXPECT_GE(renamed, live * 99 / 100);

    // Another seed makes up other names.
    GenOptions other_opt = unique_opt;
    other_opt.seed = 12;
    Generated o(other_opt);
    std::set<std::string> names;
    // Records of every kind go into the set. Extra entries can only raise the number of shared
    // names, so they make the limit below stricter, not looser.
    for (const Record& rec : b.records) names.insert(field_key(rec, address_last_offset));
    std::size_t shared = 0;
    for (const Record& rec : data_load(o.dir.path()).records) {
        // The set answers 0 or 1, so each live record of the other file counts at most once, even
        // if its name occurs several times in the first file.
        if (addrdb::le32_get(rec.data()) == record_header_live) shared += names.count(field_key(rec, address_last_offset));
    }
    EXPECT_LT(shared, 30u);
}

TEST(GenTest, MadeUpNamesLookTyped) {
    // Three or four syllables that fit the key, capitalised as written, with
    // the sample names' case variants and trailing blanks.
    Generated g(GenOptions{3000, 21, 0, 0, GenNames::unique});
    const RawData data = data_load(g.dir.path());
    int capitalised = 0, upper = 0, lower = 0, blank = 0, high_bytes = 0;
    for (const Record& rec : data.records) {
        for (const int offset : {address_last_offset, address_first_offset}) {
            const std::string name(reinterpret_cast<const char*>(rec.data() + offset));
            // The lower limit also guards the accesses below: name[0] and name.back() need a name
            // that is not empty.
            ASSERT_GE(name.size(), 6u) << name;
            ASSERT_LE(name.size(), std::size_t(key_length[1][1])) << name;
            const unsigned char c0 = static_cast<unsigned char>(name[0]);
            // Once the first byte is known to be an ASCII letter, c0 <= 'Z' means upper case and
            // c0 >= 'a' lower case in the counters below.
            ASSERT_TRUE((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z')) << name;
            bool has_upper = false, has_lower = false;
            // The first letter is left out, as it alone cannot tell a capitalised name from one in
            // upper case. Bytes from 0x80 on count as neither case.
            for (unsigned char c : name.substr(1)) {
                has_upper = has_upper || (c >= 'A' && c <= 'Z');
                has_lower = has_lower || (c >= 'a' && c <= 'z');
                high_bytes += c >= 0x80;
            }
            capitalised += c0 <= 'Z' && has_lower && !has_upper;
            upper += c0 <= 'Z' && has_upper && !has_lower;
            lower += c0 >= 'a';
            blank += name.back() == ' ';
        }
    }
    // 3000 records with two names each make 6000 names, of which more than 4800 must be
    // capitalised in the plain way.
    EXPECT_GT(capitalised, 2 * 3000 * 80 / 100);
    EXPECT_GT(upper, 0);
    EXPECT_GT(lower, 0);
    EXPECT_GT(blank, 0);
    EXPECT_GT(high_bytes, 0);
}

TEST(GenTest, MemoChainsHoldOneToThreeRecords) {
    // No record is deleted and each one gets a memo, so every record of the file is either live
    // with a chain or part of a chain.
    Generated g(GenOptions{400, 9, 0, 100});
    const auto dat = g.bytes("ADDRES1.DAT");
    // The count includes record 0, the file's header, which is why the loop starts at 1 and a
    // valid link is below n.
    const std::size_t n = dat.size() / address_record_size;
    // Indexed by chain length, 1 to 3; entry 0 stays unused.
    std::vector<int> lengths(4, 0);
    std::int64_t memo_records = 0;
    for (std::size_t r = 1; r < n; ++r) {
        const std::uint8_t* rec = dat.data() + r * address_record_size;
        const std::int32_t header = addrdb::le32_get(rec);
        if (header == record_header_memo) {
            ++memo_records;
            continue;
        }
        ASSERT_EQ(header, 0);
        int len = 0;
        // A link of 0 ends the chain. The limit of 5 stops a chain that loops, and its length then
        // fails the upper bound below.
        for (auto m = std::uint32_t(addrdb::le32_get(rec + address_comments_offset)); m != 0 && len < 5; ++len) {
            // The link must lie inside the file before it is used to compute an address in the
            // buffer.
            ASSERT_LT(m, n);
            m = std::uint32_t(addrdb::le32_get(dat.data() + m * address_record_size + address_memo_link_offset));
        }
        ASSERT_GE(len, 1) << "record " << r;
        ASSERT_LE(len, 3) << "record " << r;
        ++lengths[std::size_t(len)];
    }
    EXPECT_GT(lengths[1], 0);
    EXPECT_GT(lengths[2], 0);
    EXPECT_GT(lengths[3], 0);
    // Each memo record must belong to exactly one chain. A record shared by two chains would make
    // the right side larger, and one that no chain reaches would make the left side larger.
    EXPECT_EQ(memo_records, lengths[1] + 2 * lengths[2] + 3 * lengths[3]);
}

TEST(GenTest, RecordsLookLikeTypedAddresses) {
    Generated g(GenOptions{3000, 21, 0, 0});
    const auto dat = g.bytes("ADDRES1.DAT");
    const std::size_t n = dat.size() / address_record_size;
    // The 3000 addresses and the header record.
    ASSERT_EQ(n, 3001u);
    int empty_last = 0, upper_last = 0, lower_last = 0, high_bytes = 0, empty_first = 0;
    std::set<std::string> surnames;
    for (std::size_t r = 1; r < n; ++r) {
        const std::uint8_t* rec = dat.data() + r * address_record_size;
        for (const FieldLayout& f : address_layout) {
            if (f.type != 'C') continue;
            // A zero in the last byte of each text field also keeps the strings built below within
            // their own fields.
            ASSERT_EQ(rec[f.offset + f.size - 1], 0) << "record " << r << " " << f.name << " is terminated";
        }
        const std::string last(reinterpret_cast<const char*>(rec + address_last_offset));
        const std::string first(reinterpret_cast<const char*>(rec + address_first_offset));
        surnames.insert(last);
        empty_last += last.empty();
        empty_first += first.empty();
        bool has_upper = false, has_lower = false;
        for (unsigned char c : last) {
            has_upper = has_upper || (c >= 'A' && c <= 'Z');
            has_lower = has_lower || (c >= 'a' && c <= 'z');
            high_bytes += c >= 0x80;
        }
        // A name without any letter, such as an empty one, counts neither as upper nor as lower
        // case.
        upper_last += has_upper && !has_lower;
        lower_last += has_lower && !has_upper;
    }
    EXPECT_GT(empty_last, 0);
    EXPECT_GT(empty_first, 0);
    EXPECT_GT(upper_last, 0);
    EXPECT_GT(lower_last, 0);
    EXPECT_GT(high_bytes, 0);
    EXPECT_GT(surnames.size(), 150u) << "names come in several spellings";
}

TEST(GenTest, RandomSequenceIsFixed) {
    // The generator's first outputs for seed 0 are those of splitmix64; gen's
    // bytes depend on nothing else.
    addrdb::GenRandom r(0);
    EXPECT_EQ(r.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(r.next(), 0x6E789E6AA1B965F4ULL);
    addrdb::GenRandom b(7);
    for (int i = 0; i < 1000; ++i) {
        // The bound itself is excluded: below(13) yields 0 to 12, and below(1) can only yield 0.
        EXPECT_LT(b.below(13), 13u);
        const std::uint32_t one = b.below(1);
        EXPECT_EQ(one, 0u);
    }
    int hits = 0;
    for (int i = 0; i < 10000; ++i) hits += b.percent(30);
    // 30 percent of 10000 draws is 3000, with a tenth of that allowed either way. The seed is
    // fixed, so the count is the same on every run.
    EXPECT_NEAR(hits, 3000, 300);
    EXPECT_FALSE(b.percent(0));
    EXPECT_TRUE(b.percent(100));
}

TEST(GenTest, RefusesADirectoryItCannotMake) {
    TempDir dir;
    // A plain file stands where the parent directory would have to be, so no directory can be made
    // beneath it.
    file_write(dir.file("plain"), {1, 2, 3});
    std::string error;
    EXPECT_FALSE(db_generate(dir.file("plain") + "/sub", GenOptions{10, 1, 0, 0}, error));
    EXPECT_NE(error.find("cannot make directory"), std::string::npos) << error;
}

}  // namespace
