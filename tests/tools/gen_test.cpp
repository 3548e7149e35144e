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
using addrdb::GenOptions;

constexpr const char* db_files[] = {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"};

struct Generated {
    TempDir dir;
    explicit Generated(const GenOptions& opt) {
        std::string error;
        EXPECT_TRUE(db_generate(dir.path(), opt, error)) << error;
    }
    std::vector<std::uint8_t> bytes(const char* name) const { return file_read(dir.file(name)); }
};

TEST(GenTest, SameOptionsGiveTheSameBytes) {
    // Another database made in between leaves the engine's buffers and the
    // heap in another state: none of it may reach the files.
    const GenOptions opt{1500, 42, 30, 40};
    Generated a(opt);
    Generated other(GenOptions{900, 7, 60, 90});
    Generated b(opt);
    for (const char* f : db_files) {
        const auto x = a.bytes(f);
        EXPECT_FALSE(x.empty()) << f;
        EXPECT_EQ(x, b.bytes(f)) << f;
    }
}

TEST(GenTest, OtherOptionsGiveOtherBytes) {
    const GenOptions base{800, 42, 30, 40};
    Generated a(base);
    const GenOptions others[] = {{800, 43, 30, 40}, {800, 42, 31, 40}, {800, 42, 30, 41}, {801, 42, 30, 40}};
    for (const GenOptions& o : others) {
        SCOPED_TRACE(std::to_string(o.records) + " " + std::to_string(o.seed) + " " + std::to_string(o.deleted_pct) +
                     " " + std::to_string(o.memo_pct));
        Generated b(o);
        EXPECT_NE(a.bytes("ADDRES1.DAT"), b.bytes("ADDRES1.DAT"));
    }
}

TEST(GenTest, OutputPassesCheckWithTheRightCounts) {
    const GenOptions cases[] = {
        {0, 1, 0, 0},      {1, 1, 0, 100},    {37, 5, 0, 0},     {500, 2, 0, 0},
        {500, 3, 30, 40},  {300, 4, 100, 100}, {2000, 5, 50, 50}, {999, 6, 1, 99},
    };
    for (const GenOptions& o : cases) {
        SCOPED_TRACE(std::to_string(o.records) + " records, " + std::to_string(o.deleted_pct) + "% deleted, " +
                     std::to_string(o.memo_pct) + "% memo");
        Generated g(o);
        const addrdb::CheckReport rep = addrdb::check_database(g.dir.path());
        EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
        EXPECT_EQ(rep.result, addrdb::CheckResult::healthy);
        const std::int64_t deleted = o.records * o.deleted_pct / 100;
        EXPECT_EQ(rep.live, o.records - deleted);
        if (o.memo_pct == 0) {
            EXPECT_EQ(rep.memo, 0);
        }
        if (o.deleted_pct == 0) {
            EXPECT_EQ(rep.freed, 0);
        }
        if (o.deleted_pct == 100) {
            EXPECT_EQ(rep.memo, 0) << "memo chains go with their records";
        }
    }
}

TEST(GenTest, MemoChainsHoldOneToThreeRecords) {
    Generated g(GenOptions{400, 9, 0, 100});
    const auto dat = g.bytes("ADDRES1.DAT");
    const std::size_t n = dat.size() / address_record_size;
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
        for (auto m = std::uint32_t(addrdb::le32_get(rec + address_comments_offset)); m != 0 && len < 5; ++len) {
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
    EXPECT_EQ(memo_records, lengths[1] + 2 * lengths[2] + 3 * lengths[3]);
}

TEST(GenTest, RecordsLookLikeTypedAddresses) {
    Generated g(GenOptions{3000, 21, 0, 0});
    const auto dat = g.bytes("ADDRES1.DAT");
    const std::size_t n = dat.size() / address_record_size;
    ASSERT_EQ(n, 3001u);
    int empty_last = 0, upper_last = 0, lower_last = 0, high_bytes = 0, empty_first = 0;
    std::set<std::string> surnames;
    for (std::size_t r = 1; r < n; ++r) {
        const std::uint8_t* rec = dat.data() + r * address_record_size;
        for (const FieldLayout& f : address_layout) {
            if (f.type != 'C') continue;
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
        EXPECT_LT(b.below(13), 13u);
        const std::uint32_t one = b.below(1);
        EXPECT_EQ(one, 0u);
    }
    int hits = 0;
    for (int i = 0; i < 10000; ++i) hits += b.percent(30);
    EXPECT_NEAR(hits, 3000, 300);
    EXPECT_FALSE(b.percent(0));
    EXPECT_TRUE(b.percent(100));
}

TEST(GenTest, RefusesADirectoryItCannotMake) {
    TempDir dir;
    file_write(dir.file("plain"), {1, 2, 3});
    std::string error;
    EXPECT_FALSE(db_generate(dir.file("plain") + "/sub", GenOptions{10, 1, 0, 0}, error));
    EXPECT_NE(error.find("cannot make directory"), std::string::npos) << error;
}

}  // namespace
