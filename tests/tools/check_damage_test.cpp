// addrdb check against randomly damaged copies of a generated database: it
// must finish on every one, in a bounded time, and say what it found in a
// consistent way; damage that cannot pass unseen must be reported.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "addrdb/check.h"
#include "app/catalogue.h"
#include "support/db_fixture.h"

namespace {

using namespace db_fixture;
using addrdb::CheckResult;

constexpr const char* db_files[] = {"ADDRES1.DAT", "ADDRES1.K1", "ADDRES1.K2"};
constexpr std::size_t R = address_record_size;
constexpr std::size_t P = addrdb::page_size(20);

struct Base {
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> files;
    Base() {
        std::string error;
        EXPECT_TRUE(db_generate(dir.path(), addrdb::GenOptions{700, 5, 25, 35}, error)) << error;
        for (const char* f : db_files) files.push_back(file_read(dir.file(f)));
    }
};

enum class Kind { bytes, truncate, zero_range, zero_file, link, child, count, cycle, kinds };

const char* kind_name(Kind k) {
    constexpr const char* names[] = {"bytes", "truncate", "zero range", "zero file", "link", "child", "count", "cycle"};
    return names[int(k)];
}

// Applies one damage of the kind to a copy of the files. Returns true when
// the damage is sure to be visible to check.
bool damage(Kind kind, std::mt19937& rng, std::vector<std::vector<std::uint8_t>>& files) {
    auto pick = [&rng](std::size_t n) { return std::size_t(rng() % n); };
    const std::size_t which = pick(3);
    auto& f = files[which];
    const std::size_t unit = which == 0 ? R : P;
    const std::size_t units = f.size() / unit;
    switch (kind) {
    case Kind::bytes:
        for (std::size_t i = 0, n = 1 + pick(16); i < n; ++i) f[pick(f.size())] = std::uint8_t(rng());
        return false;
    case Kind::truncate: {
        const std::size_t size = pick(f.size());
        f.resize(size);
        return true;   // a record or page short, or fewer than the status says
    }
    case Kind::zero_range: {
        const std::size_t at = pick(f.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(f.size() - at, 3 * unit));
        std::fill_n(f.begin() + long(at), n, std::uint8_t(0));
        return false;
    }
    case Kind::zero_file:
        std::fill(f.begin(), f.end(), std::uint8_t(0));
        return true;   // the status record's size is 0
    case Kind::link: {
        // A record header or a memo link to somewhere near or outside the file.
        const std::size_t r = 1 + pick(units - 1);
        const std::size_t offset = which == 0 && rng() % 2 ? (rng() % 2 ? address_comments_offset : address_memo_link_offset) : 0;
        addrdb::le32_put(f.data() + r * unit + offset, std::int32_t(pick(units + 8)) - 2);
        return false;
    }
    case Kind::child: {
        // A child link of an index page to another page, itself or past the end.
        if (which == 0) return damage(Kind::count, rng, files);
        const std::size_t p = 1 + pick(units - 1);
        const std::size_t item = pick(37);
        const std::size_t offset = item == 0 ? 1 : 5 + (item - 1) * 29 + 4;
        addrdb::le32_put(f.data() + p * unit + offset, std::int32_t(pick(units + 3)));
        return false;
    }
    case Kind::count: {
        const std::size_t p = 1 + pick(units - 1);
        f[p * unit] = std::uint8_t(rng());
        return false;
    }
    case Kind::cycle: {
        // The status's first free or root pointing at a page that leads back.
        const std::size_t p = 1 + pick(units - 1);
        addrdb::le32_put(f.data() + (which == 0 ? 0 : 8), std::int32_t(p));
        addrdb::le32_put(f.data() + p * unit + (which == 0 ? 0 : 1), std::int32_t(p));
        return true;   // a chain or tree that comes back to its own start
    }
    case Kind::kinds:
        break;
    }
    return false;
}

TEST(CheckDamageTest, RandomDamageIsReportedAndNeverStallsCheck) {
    Base base;
    ASSERT_EQ(addrdb::check_database(base.dir.path()).result, CheckResult::healthy);
    std::mt19937 rng(20240601);
    TempDir work;
    int damaged = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 320; ++round) {
        const auto kind = Kind(round % int(Kind::kinds));
        auto files = base.files;
        const bool visible = damage(kind, rng, files);
        for (std::size_t i = 0; i < 3; ++i) file_write(work.file(db_files[i]), files[i]);
        const auto t0 = std::chrono::steady_clock::now();
        const addrdb::CheckReport rep = addrdb::check_database(work.path());
        const auto took = std::chrono::steady_clock::now() - t0;
        SCOPED_TRACE("round " + std::to_string(round) + ", " + kind_name(kind));
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_NE(rep.result, CheckResult::unreadable);
        EXPECT_EQ(rep.result == CheckResult::healthy, rep.problems.empty());
        if (visible) {
            EXPECT_EQ(rep.result, CheckResult::damaged);
        }
        bool same = true;
        for (std::size_t i = 0; i < 3; ++i) same = same && files[i] == base.files[i];
        if (same) {
            EXPECT_EQ(rep.result, CheckResult::healthy);
        }
        // Whatever the damage, the preview is what a purge of this data
        // file would make of it.
        ASSERT_EQ(rep.previews.size(), 1u);
        const addrdb::PurgePreview& pv = rep.previews[0];
        EXPECT_EQ(pv.possible, files[0].size() >= R);
        if (pv.possible) {
            const RawData purged = purge_expected(data_load(work.path()));
            EXPECT_EQ(pv.bytes_after, std::int64_t(data_image(purged).size()));
            EXPECT_EQ(pv.keys[1], std::int64_t(index_entries(purged, 1).size()));
        }
        damaged += rep.result == CheckResult::damaged;
        for (const std::string& line : rep.problems) {
            EXPECT_EQ(line.find('\n'), std::string::npos);
            EXPECT_EQ(line.rfind("ADDRES1.", 0), 0u) << line;
        }
    }
    EXPECT_GT(damaged, 200) << "most random damage is seen";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

TEST(CheckDamageTest, EveryFileZeroFilledOrEmpty) {
    Base base;
    TempDir work;
    for (int mode = 0; mode < 2; ++mode) {
        for (std::size_t i = 0; i < 3; ++i) {
            std::vector<std::uint8_t> bytes = mode == 0 ? std::vector<std::uint8_t>(base.files[i].size(), 0)
                                                        : std::vector<std::uint8_t>{};
            file_write(work.file(db_files[i]), bytes);
        }
        const addrdb::CheckReport rep = addrdb::check_database(work.path());
        SCOPED_TRACE(mode == 0 ? "zero-filled" : "empty");
        EXPECT_EQ(rep.result, CheckResult::damaged);
        if (mode == 1) {
            ASSERT_EQ(rep.problems.size(), 3u);
            EXPECT_EQ(rep.problems[0], "ADDRES1.DAT: shorter than one record (0 bytes, record size 160)");
            EXPECT_EQ(rep.problems[1], "ADDRES1.K1: shorter than one page (0 bytes, page size 1049)");
        } else {
            EXPECT_EQ(rep.problems[0], "ADDRES1.DAT: status record size 0, expected 160");
        }
    }
}

}  // namespace
