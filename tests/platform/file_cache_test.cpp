// The block cache seen through the DOS file services: contents against a
// model under a small cap, pending writes counted in the length and written
// by commit, close and exit, coherence between handles, the cap and the
// share of sequential runs, failed write-backs surfacing, and the large
// pages asked for a block of memory.
#include "platform/file_cache.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/disk_sync.h"
#include "platform/dos_file.h"
#include "support/db_fixture.h"
#include "support/host_mapping.h"

namespace {

using host_mapping::asks_large_pages;

namespace fs = std::filesystem;

constexpr std::size_t small_cap = 256 * cache_block_size;   // 1 MiB

std::string host_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>('A' + rng() % 26);
    return s;
}

class FileCacheTest : public testing::Test {
protected:
    db_fixture::TempDir dir;
    std::vector<std::int16_t> opened;

    std::string name(const std::string& file) const { return dir.file(file.c_str()); }
    std::int16_t create(const std::string& file) {
        const std::int16_t h = dos_file_create(name(file).c_str(), 0);
        if (h >= 0) opened.push_back(h);
        return h;
    }
    std::int16_t open(const std::string& file, std::uint8_t mode) {
        const std::int16_t h = dos_file_open(name(file).c_str(), mode);
        if (h >= 0) opened.push_back(h);
        return h;
    }
    void TearDown() override {
        for (const std::int16_t h : opened)
            if (dos_handle_open(h)) dos_file_close(h);
        cache_cap_set(cache_limit_bytes);
    }
};

// Writes at `at` through the handle, in pieces of at most 65535 bytes.
bool put(std::int16_t h, std::int64_t at, const std::string& bytes) {
    if (dos_file_seek(h, at, DosSeek::start) != at) return false;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t part = std::min<std::size_t>(bytes.size() - done, 0xFFFF);
        if (dos_file_write(h, bytes.data() + done, static_cast<std::uint16_t>(part)) != static_cast<std::int32_t>(part))
            return false;
        done += part;
    }
    return true;
}

std::string get(std::int16_t h, std::int64_t at, std::size_t count) {
    std::string out(count, '\0');
    if (dos_file_seek(h, at, DosSeek::start) != at) return "(seek failed)";
    std::size_t done = 0;
    while (done < count) {
        const std::size_t part = std::min<std::size_t>(count - done, 0xFFFF);
        const std::int32_t got = dos_file_read(h, out.data() + done, static_cast<std::uint16_t>(part));
        if (got < 0) return "(read failed)";
        done += static_cast<std::size_t>(got);
        if (got < static_cast<std::int32_t>(part)) break;
    }
    out.resize(done);
    return out;
}

void model_write(std::string& model, std::int64_t at, const std::string& bytes) {
    const std::size_t end = static_cast<std::size_t>(at) + bytes.size();
    if (model.size() < end) model.resize(end, '\0');
    model.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
}

TEST_F(FileCacheTest, RandomWritesAndReadsMatchAModelUnderPressure) {
    cache_cap_set(small_cap);
    // Two files written in turns, each larger than the cap, with holes,
    // overwrites and pieces across block boundaries; every read is checked
    // against the model while blocks are evicted with their changes.
    const std::array<std::string, 2> files{"R1.DAT", "R2.DAT"};
    std::array<std::int16_t, 2> h{create(files[0]), create(files[1])};
    std::array<std::string, 2> model;
    std::mt19937 rng(1991);
    for (int step = 0; step < 3000; ++step) {
        const int f = static_cast<int>(rng() % 2);
        const std::int64_t at = static_cast<std::int64_t>(rng() % (3 * small_cap));
        if (rng() % 3 == 0) {
            const std::size_t count = 1 + rng() % 9000;
            const std::string want = model[f].size() > static_cast<std::size_t>(at)
                                         ? model[f].substr(static_cast<std::size_t>(at), count)
                                         : std::string();
            ASSERT_EQ(get(h[f], at, count), want) << "step " << step;
        } else {
            const std::string bytes = pattern(1 + rng() % 9000, static_cast<unsigned>(step));
            ASSERT_TRUE(put(h[f], at, bytes)) << "step " << step;
            model_write(model[f], at, bytes);
        }
        ASSERT_EQ(dos_file_length(h[f]), static_cast<std::int64_t>(model[f].size()));
    }
    EXPECT_LE(cache_stats().blocks_touched, small_cap / cache_block_size);
    for (int f = 0; f < 2; ++f) {
        ASSERT_TRUE(dos_file_close(h[f]));
        EXPECT_EQ(host_contents(name(files[f])), model[f]) << files[f];
    }
}

TEST_F(FileCacheTest, BookkeepingHoldsThroughLongChurn) {
    // Scattered small writes over three times the cap: every new block
    // evicts a changed one, so lookup entries are removed again and again,
    // also where their probe runs wrap around the end of the table.
    cache_cap_set(small_cap);
    const std::int16_t h = create("CHURN.DAT");
    const std::int64_t blocks = 3 * static_cast<std::int64_t>(small_cap / cache_block_size);
    std::map<std::int64_t, std::string> model;
    std::mt19937 rng(4);
    for (int step = 0; step < 60000; ++step) {
        const std::int64_t at = static_cast<std::int64_t>(rng() % blocks) * static_cast<std::int64_t>(cache_block_size) +
                                static_cast<std::int64_t>(rng() % (cache_block_size / 8) * 8);
        const std::string bytes = pattern(8, static_cast<unsigned>(step));
        ASSERT_TRUE(put(h, at, bytes));
        model[at] = bytes;
        if (step % 1000 == 0) {
            ASSERT_TRUE(cache_consistent()) << "step " << step;
        }
    }
    ASSERT_TRUE(cache_consistent());
    // Pieces are 8-byte aligned, so the last write at each place is what a
    // read finds there.
    int checked = 0;
    for (const auto& [at, bytes] : model)
        if (checked++ % 7 == 0) {
            ASSERT_EQ(get(h, at, 8), bytes) << at;
        }
    ASSERT_TRUE(cache_consistent());
}

TEST_F(FileCacheTest, PendingWritesCountInTheLengthAndEndAReadShort) {
    const std::int16_t h = create("LEN.DAT");
    ASSERT_TRUE(put(h, 0, "0123456789"));
    ASSERT_TRUE(put(h, 100000, "tail"));
    EXPECT_LT(fs::file_size(name("LEN.DAT")), 100004u);   // still pending
    EXPECT_EQ(dos_file_length(h), 100004);
    EXPECT_EQ(dos_file_seek(h, 0, DosSeek::end), 100004);
    EXPECT_EQ(get(h, 100001, 50), "ail");
    EXPECT_EQ(get(h, 100004, 10), "");
    EXPECT_EQ(get(h, 99998, 3), std::string("\0\0t", 3));   // the hole reads as zeros
    ASSERT_TRUE(dos_file_commit(h));
    EXPECT_EQ(fs::file_size(name("LEN.DAT")), 100004u);
    // A zero-byte write cuts the file; growing it again shows zeros, not the
    // bytes that stood there before.
    ASSERT_EQ(dos_file_seek(h, 5, DosSeek::start), 5);
    ASSERT_EQ(dos_file_write(h, "", 0), 0);
    EXPECT_EQ(dos_file_length(h), 5);
    ASSERT_TRUE(put(h, 8, "X"));
    EXPECT_EQ(get(h, 0, 20), std::string("01234\0\0\0X", 9));
    ASSERT_TRUE(dos_file_close(h));
    EXPECT_EQ(host_contents(name("LEN.DAT")), std::string("01234\0\0\0X", 9));
}

TEST_F(FileCacheTest, CommitAndEveryCloseWriteAllPendingBlocks) {
    const std::int16_t h = create("C.DAT");
    std::string model;
    for (int i = 0; i < 40; ++i) {
        const std::string bytes = pattern(5000, static_cast<unsigned>(i));
        const std::int64_t at = static_cast<std::int64_t>((i * 7919) % 40) * 6000;
        ASSERT_TRUE(put(h, at, bytes));
        model_write(model, at, bytes);
    }
    ASSERT_TRUE(dos_file_commit(h));
    EXPECT_EQ(host_contents(name("C.DAT")), model);
    EXPECT_EQ(cache_stats().blocks_dirty, 0u);

    // Closing a duplicate writes the file, as DOS commits on that close.
    ASSERT_TRUE(put(h, 3, "duplicate"));
    model_write(model, 3, "duplicate");
    const std::int16_t d = dos_file_duplicate(h);
    ASSERT_GE(d, 0);
    ASSERT_TRUE(dos_file_close(d));
    EXPECT_EQ(host_contents(name("C.DAT")), model);

    ASSERT_TRUE(put(h, 250000, "end"));
    model_write(model, 250000, "end");
    ASSERT_TRUE(dos_file_close(h));
    EXPECT_EQ(host_contents(name("C.DAT")), model);
}

TEST_F(FileCacheTest, ALongWriteIsSyncedInTheBackgroundAndCommittedWhole) {
    // More than two batches streamed through the cache: the file is synced
    // behind the writer at least once, and the commit still leaves every
    // byte in place.
    const std::uint64_t syncs_before = disk_syncs_done();
    const std::int16_t h = create("LONG.DAT");
    const std::string chunk = pattern(60000, 7);
    const std::int64_t total = 2 * disk_sync_batch + 3 * cache_limit_bytes / 2;
    std::int64_t at = 0;
    for (; at < total; at += static_cast<std::int64_t>(chunk.size())) ASSERT_TRUE(put(h, at, chunk));
    for (int wait = 0; wait < 500 && disk_syncs_done() == syncs_before; ++wait) usleep(10000);
    EXPECT_GT(disk_syncs_done(), syncs_before);
    ASSERT_TRUE(dos_file_commit(h));
    ASSERT_TRUE(dos_file_close(h));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(name("LONG.DAT"))), at);
    std::ifstream in(name("LONG.DAT"), std::ios::binary);
    std::string piece(chunk.size(), '\0');
    for (std::int64_t pos = 0; pos < at; pos += static_cast<std::int64_t>(chunk.size())) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        ASSERT_EQ(piece, chunk) << "at " << pos;
    }
}

// A data file made in sequence, as a purge makes one: its runs are written by
// the writer, and the file read back at once, at places whose blocks left the
// cache written behind, and on the host after its commit, holds every byte.
TEST_F(FileCacheTest, ASequentialFileIsWrittenBehindAndReadBackWhole) {
    const CacheStats before = cache_stats();
    const std::int16_t h = create("MADE.DAT");
    const std::string bytes = pattern(static_cast<std::size_t>(3 * cache_limit_bytes / 2), 8);
    for (std::size_t at = 0; at < bytes.size(); at += 4000)
        ASSERT_TRUE(put(h, static_cast<std::int64_t>(at), bytes.substr(at, 4000)));
    EXPECT_GT(cache_stats().writes_behind, before.writes_behind);
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        const std::size_t at = rng() % (bytes.size() - 5000);
        ASSERT_EQ(get(h, static_cast<std::int64_t>(at), 5000), bytes.substr(at, 5000)) << at;
    }
    ASSERT_TRUE(dos_file_commit(h));
    EXPECT_TRUE(host_contents(name("MADE.DAT")) == bytes);
    EXPECT_TRUE(cache_consistent());
}

TEST_F(FileCacheTest, AFlushWithASyncSoonWritesThePendingBlocksAndSyncsBehindOnceAPieceIsWritten) {
    // A few blocks: the flush puts them on the host at once, but so few
    // bytes ask for no sync. A piece's worth more, and a background sync
    // follows; with nothing written since, a second call asks for none.
    const std::int16_t h = create("SOON.DAT");
    std::string model;
    for (int i = 0; i < 5; ++i) {
        const std::string bytes = pattern(3000, static_cast<unsigned>(i));
        ASSERT_TRUE(put(h, i * 9000, bytes));
        model_write(model, i * 9000, bytes);
    }
    CacheFile* const file = dos_file_cache(h);
    ASSERT_NE(file, nullptr);
    const std::uint64_t syncs_before = disk_syncs_done();
    EXPECT_EQ(cache_file_flush_sync_soon(file), 0);
    EXPECT_EQ(host_contents(name("SOON.DAT")), model);
    EXPECT_EQ(cache_file_stats(file).blocks_dirty, 0u);
    usleep(50000);
    EXPECT_EQ(disk_syncs_done(), syncs_before) << "a few blocks are not synced on their own";
    const std::string chunk = pattern(60000, 9);
    for (std::int64_t at = 100000; at < 100000 + disk_sync_piece; at += static_cast<std::int64_t>(chunk.size())) {
        ASSERT_TRUE(put(h, at, chunk));
        model_write(model, at, chunk);
    }
    EXPECT_EQ(cache_file_flush_sync_soon(file), 0);
    EXPECT_EQ(host_contents(name("SOON.DAT")), model);
    for (int wait = 0; wait < 500 && disk_syncs_done() == syncs_before; ++wait) usleep(10000);
    EXPECT_EQ(disk_syncs_done(), syncs_before + 1);
    EXPECT_EQ(cache_file_flush_sync_soon(file), 0);
    usleep(50000);
    EXPECT_EQ(disk_syncs_done(), syncs_before + 1) << "nothing new to sync";
    ASSERT_TRUE(dos_file_close(h));
}

TEST_F(FileCacheTest, EveryHandleOfAFileSeesTheSameBytes) {
    const std::int16_t w = create("SH.DAT");
    ASSERT_TRUE(put(w, 0, "written through one handle"));
    const std::int16_t r = open("SH.DAT", dos_open_read);
    ASSERT_GE(r, 0);
    EXPECT_EQ(get(r, 0, 100), "written through one handle");
    const std::int16_t wo = open("SH.DAT", dos_open_write);
    ASSERT_GE(wo, 0);
    ASSERT_TRUE(put(wo, 0, "WRITTEN"));
    EXPECT_EQ(get(r, 0, 7), "WRITTEN");
    EXPECT_EQ(get(w, 0, 7), "WRITTEN");
    // A create under an open file's name makes a new, empty file there; the
    // handles open keep the file they have, whose bytes the cache still
    // holds apart from the new file's.
    const std::int16_t again = create("SH.DAT");
    ASSERT_GE(again, 0);
    EXPECT_EQ(dos_file_length(again), 0);
    EXPECT_EQ(get(again, 0, 10), "");
    EXPECT_EQ(get(r, 0, 7), "WRITTEN");
    ASSERT_TRUE(put(again, 0, "new"));
    EXPECT_EQ(get(w, 0, 10), "WRITTEN th");
    ASSERT_TRUE(dos_file_close(w));
    ASSERT_TRUE(dos_file_close(wo));
    ASSERT_TRUE(dos_file_close(r));
    ASSERT_TRUE(dos_file_close(again));
    EXPECT_EQ(host_contents(name("SH.DAT")), "new");
}

TEST_F(FileCacheTest, AnOpenFileCanBeRenamedOrDeleted) {
    const std::int16_t h = create("OLD.DAT");
    ASSERT_TRUE(put(h, 0, "before"));
    ASSERT_TRUE(dos_file_rename(name("OLD.DAT").c_str(), name("NEW.DAT").c_str()));
    ASSERT_TRUE(put(h, 6, " and after"));
    ASSERT_TRUE(dos_file_close(h));
    EXPECT_EQ(host_contents(name("NEW.DAT")), "before and after");

    const std::int16_t g = create("GONE.DAT");
    ASSERT_TRUE(put(g, 0, pattern(50000, 1)));
    ASSERT_TRUE(dos_file_delete(name("GONE.DAT").c_str()));
    EXPECT_EQ(get(g, 49990, 20), pattern(50000, 1).substr(49990));
    EXPECT_TRUE(dos_file_close(g));
    EXPECT_FALSE(fs::exists(name("GONE.DAT")));
    // A new file of the same name starts empty.
    const std::int16_t n = create("GONE.DAT");
    EXPECT_EQ(dos_file_length(n), 0);
}

TEST_F(FileCacheTest, ManyFilesStayWithinTheCap) {
    cache_cap_set(small_cap);
    constexpr int file_count = 24;
    constexpr std::size_t each = 3 * small_cap / 2;
    std::vector<std::int16_t> h;
    for (int i = 0; i < file_count; ++i) h.push_back(create("M" + std::to_string(i) + ".DAT"));
    // Interleaved record-sized writes, as several data files filling at once.
    constexpr std::size_t record = 1000;
    for (std::size_t at = 0; at < each; at += record)
        for (int i = 0; i < file_count; ++i)
            ASSERT_TRUE(put(h[i], static_cast<std::int64_t>(at), pattern(record, static_cast<unsigned>(at + i))));
    const CacheStats s = cache_stats();
    EXPECT_LE(s.blocks_used, s.blocks_cap);
    EXPECT_LE(s.blocks_touched, small_cap / cache_block_size);
    for (int i = 0; i < file_count; ++i) {
        EXPECT_EQ(get(h[i], 7 * record, record), pattern(record, static_cast<unsigned>(7 * record + i)));
        ASSERT_TRUE(dos_file_close(h[i]));
        EXPECT_EQ(fs::file_size(name("M" + std::to_string(i) + ".DAT")), (each + record - 1) / record * record);
    }
}

TEST_F(FileCacheTest, ASequentialStreamLeavesRandomBlocksCachedAndIsReadAhead) {
    cache_cap_set(small_cap);
    // An "index" of 96 pages of 1049 bytes, written out of order, then a data
    // file eight times the cap streamed through in 160-byte records.
    constexpr std::int64_t page = 1049;
    const std::int16_t index = create("IX.K1");
    for (int i = 0; i < 96; ++i)
        ASSERT_TRUE(put(index, (i * 37 % 96) * page, pattern(static_cast<std::size_t>(page), static_cast<unsigned>(i))));
    ASSERT_TRUE(dos_file_commit(index));
    const std::uint64_t writes_before = cache_stats().host_writes;
    const std::int16_t data = create("BIG.DAT");
    constexpr std::size_t record = 160;
    const std::string one = pattern(record, 7);
    const std::int64_t records = static_cast<std::int64_t>(8 * small_cap / record);
    for (std::int64_t r = 0; r < records; ++r) ASSERT_TRUE(put(data, r * 160, one));
    ASSERT_TRUE(dos_file_commit(data));
    const std::uint64_t writes = cache_stats().host_writes - writes_before;
    const std::uint64_t reads = cache_stats().host_reads;
    for (int i = 0; i < 96; ++i)
        ASSERT_EQ(get(index, (i * 37 % 96) * page, static_cast<std::size_t>(page)),
                  pattern(static_cast<std::size_t>(page), static_cast<unsigned>(i)));
    EXPECT_EQ(cache_stats().host_reads, reads);   // the pages were not pushed out
    EXPECT_LT(writes, 8 * small_cap / cache_block_size / 8);   // written behind in long runs

    ASSERT_TRUE(dos_file_close(data));
    const std::int16_t again = open("BIG.DAT", dos_open_read);
    for (std::int64_t r = 0; r < records; ++r) ASSERT_EQ(get(again, r * 160, record), one) << r;
    EXPECT_LT(cache_stats().host_reads - reads, static_cast<std::uint64_t>(records) * record / (8 * cache_block_size));
    EXPECT_LE(cache_stats().stream_blocks, small_cap / cache_block_size / 4);
}

// The children below lower their file size limit after their writes were
// taken into the cache, so the write-back is what fails.
void limit_file_size(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST_F(FileCacheTest, AFailedWriteBackFailsCloseAndCommit) {
    const std::string file = name("FULL.DAT");
    EXPECT_EXIT(
        {
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            const bool stored = put(h, 0, pattern(20000, 3));
            limit_file_size(8192);
            const bool commit = dos_file_commit(h);
            const std::uint16_t commit_error = dos_error;
            // Nothing written between: the failure is still there to report.
            const bool commit_again = dos_file_commit(h);
            const std::uint16_t commit_again_error = dos_error;
            const std::int32_t later = dos_file_write(h, "x", 1);
            const std::int32_t cut = dos_file_write(h, "", 0);
            char c;
            const std::int32_t read = dos_file_read(h, &c, 1);
            const bool closed = dos_file_close(h);
            std::exit(stored && !commit && commit_error == dos_disk_full && !commit_again &&
                              commit_again_error == dos_disk_full && later == 0 && cut == -1 && read == -1 && !closed &&
                              dos_error == dos_disk_full
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A run that the writer fails to write is the file's failure as a failed
// write-back is: once the disk has room again, the commit still reports the
// bytes lost, and the other files go on.
TEST_F(FileCacheTest, ARunWrittenBehindThatFailsIsTheFilesFailure) {
    // A child of its own: one forked from a process whose writer runs has
    // none, and writes at once.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = name("FULL.DAT");
    const std::string other = name("OTHER.DAT");
    EXPECT_EXIT(
        {
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            const std::int16_t o = dos_file_create(other.c_str(), 0);
            rlimit unlimited{};
            getrlimit(RLIMIT_FSIZE, &unlimited);
            limit_file_size(4 * small_cap);
            // Far past the limit: the runs leaving the cache past it fail.
            const std::string chunk = pattern(4000, 10);
            for (std::int64_t at = 0; at < 16 * static_cast<std::int64_t>(small_cap); at += 4000)
                dos_file_write(h, chunk.data(), 4000);
            const bool behind = cache_stats().writes_behind > 0;
            setrlimit(RLIMIT_FSIZE, &unlimited);
            const bool commit = dos_file_commit(h);
            const std::uint16_t commit_error = dos_error;
            const bool other_fine = dos_file_write(o, "ok", 2) == 2 && dos_file_commit(o);
            const bool closed = dos_file_close(h);
            std::exit(behind && !commit && commit_error == dos_disk_full && other_fine && !closed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(FileCacheTest, AWriteBackFailingUnderAnotherFilesCallSurfacesOnItsOwnFile) {
    const std::string victim = name("V.DAT");
    const std::string other = name("O.DAT");
    EXPECT_EXIT(
        {
            cache_cap_set(small_cap);
            const std::int16_t v = dos_file_create(victim.c_str(), 0);
            bool ok = put(v, 16 * small_cap, pattern(20000, 4));   // past the limit set next
            limit_file_size(small_cap * 8);
            // Another file's scattered writes push the victim's blocks out.
            const std::int16_t o = dos_file_create(other.c_str(), 0);
            constexpr std::int64_t pieces = 4 * small_cap / 4000;
            for (std::int64_t i = 0; ok && i < pieces; ++i) ok = put(o, (i * 7919 % pieces) * 4000, pattern(4000, 5));
            ok = ok && dos_file_close(o);
            ok = ok && dos_file_write(v, "y", 1) == 0;   // a full disk: nothing written
            ok = ok && !dos_file_close(v) && dos_error == dos_disk_full;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FileCacheTest, PendingBlocksReachTheFileWhenTheProgramEnds) {
    const std::string file = name("EXIT.DAT");
    EXPECT_EXIT(
        {
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            put(h, 0, "left open");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(host_contents(file), "left open");
}

}  // namespace

namespace {

// Block numbers have a field of 40 bits in the cache's lookup; a write past
// what they can number is cut short, as at a file size limit, and must not
// land on a block of another file.
TEST_F(FileCacheTest, AWriteBeyondTheLargestFileIsCutShortAndTouchesNoOtherFile) {
    constexpr std::int64_t largest = (std::int64_t{1} << 40) * static_cast<std::int64_t>(cache_block_size);
    const std::int16_t a = create("A.DAT");
    const std::int16_t b = create("B.DAT");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(put(b, 0, "other file"));
    for (const std::int64_t at : {largest, largest + 5 * static_cast<std::int64_t>(cache_block_size)}) {
        ASSERT_EQ(dos_file_seek(a, at, DosSeek::start), at);
        EXPECT_EQ(dos_file_write(a, "Z", 1), 0) << at;
    }
    ASSERT_EQ(dos_file_seek(a, largest - 2, DosSeek::start), largest - 2);
    EXPECT_EQ(dos_file_write(a, "XYZ", 3), 2);
    EXPECT_EQ(get(b, 0, 10), "other file");
    EXPECT_TRUE(cache_consistent());
}

}  // namespace

// ---- Files in parts of their own ----------------------------------------------------

namespace {

// Random pieces written and read against a model, as in the first test.
void churn(std::int16_t h, std::string& model, std::mt19937& rng, int steps, std::int64_t reach) {
    for (int step = 0; step < steps; ++step) {
        const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(reach));
        if (rng() % 3 == 0) {
            const std::size_t count = 1 + rng() % 9000;
            const std::string want = model.size() > static_cast<std::size_t>(at)
                                         ? model.substr(static_cast<std::size_t>(at), count)
                                         : std::string();
            ASSERT_EQ(get(h, at, count), want) << "step " << step;
        } else {
            const std::string bytes = pattern(1 + rng() % 9000, rng());
            ASSERT_TRUE(put(h, at, bytes)) << "step " << step;
            model_write(model, at, bytes);
        }
    }
}

TEST_F(FileCacheTest, AFileApartKeepsEveryInvariantUnderASmallCapAndItsBytesReachTheHost) {
    // One file in a part of its own and one in the shared part, each three
    // times the cap: both parts evict their own blocks, changes and all,
    // and neither takes the other's room.
    cache_cap_set(small_cap);
    const std::int16_t own = create("OWN.K1");
    const std::int16_t shared = create("SHARED.DAT");
    std::string own_model;
    std::string shared_model;
    std::mt19937 rng(77);
    churn(own, own_model, rng, 200, 3 * small_cap);   // changes pending in the shared part
    ASSERT_TRUE(cache_file_set_apart(dos_file_cache(own)));
    ASSERT_TRUE(cache_consistent());
    for (int round = 0; round < 10; ++round) {
        churn(own, own_model, rng, 300, 3 * small_cap);
        churn(shared, shared_model, rng, 300, 3 * small_cap);
        ASSERT_TRUE(cache_consistent()) << "round " << round;
        ASSERT_EQ(dos_file_length(own), static_cast<std::int64_t>(own_model.size()));
    }
    const CacheStats apart = cache_file_stats(dos_file_cache(own));
    const CacheStats main = cache_stats();
    EXPECT_EQ(apart.blocks_cap, small_cap / cache_block_size);
    EXPECT_LE(apart.blocks_touched, apart.blocks_cap);
    EXPECT_LE(main.blocks_touched, main.blocks_cap);
    EXPECT_GT(apart.host_writes, 0u) << "the part wrote out its own changes";
    // Back in the shared part, every change is on the host and none is held.
    ASSERT_EQ(cache_file_set_back(dos_file_cache(own)), 0);
    ASSERT_TRUE(cache_consistent());
    EXPECT_EQ(host_contents(name("OWN.K1")), own_model);
    EXPECT_EQ(get(own, 0, own_model.size()), own_model);
    churn(own, own_model, rng, 200, 3 * small_cap);
    ASSERT_TRUE(dos_file_close(own));
    ASSERT_TRUE(dos_file_close(shared));
    EXPECT_EQ(host_contents(name("OWN.K1")), own_model);
    EXPECT_EQ(host_contents(name("SHARED.DAT")), shared_model);
    EXPECT_TRUE(cache_consistent());
}

TEST_F(FileCacheTest, AFileMovesApartWithItsPendingChangesAndACloseApartWritesThem) {
    const std::int16_t h = create("MOVE.K2");
    const std::string first = pattern(3 * cache_block_size + 100, 1);
    ASSERT_TRUE(put(h, 0, first));
    ASSERT_EQ(cache_stats().blocks_dirty, 4u);
    ASSERT_TRUE(cache_file_set_apart(dos_file_cache(h)));
    // Moved, not written: the shared part holds nothing of it, the host still
    // has nothing, and the part has the same changes.
    EXPECT_EQ(cache_stats().blocks_dirty, 0u);
    EXPECT_EQ(cache_stats().blocks_used, 0u);
    EXPECT_EQ(cache_file_stats(dos_file_cache(h)).blocks_dirty, 4u);
    EXPECT_EQ(fs::file_size(name("MOVE.K2")), 0u);
    EXPECT_EQ(get(h, 0, first.size()), first);
    EXPECT_FALSE(cache_file_set_apart(dos_file_cache(h))) << "a file is in one part";
    ASSERT_TRUE(put(h, 2 * cache_block_size - 3, "across"));
    std::string model = first;
    model_write(model, 2 * cache_block_size - 3, "across");
    ASSERT_TRUE(cache_consistent());
    // Closed while apart: the close writes it and gives the part up.
    ASSERT_TRUE(dos_file_close(h));
    EXPECT_EQ(host_contents(name("MOVE.K2")), model);
    ASSERT_TRUE(cache_consistent());
    const std::int16_t again = open("MOVE.K2", dos_open_read_write);
    ASSERT_TRUE(cache_file_set_apart(dos_file_cache(again))) << "the part was given back";
    EXPECT_EQ(get(again, 0, model.size()), model);
    EXPECT_EQ(cache_file_set_back(dos_file_cache(again)), 0);
    EXPECT_EQ(cache_file_set_back(dos_file_cache(again)), 0) << "already back: nothing to do";
}

TEST_F(FileCacheTest, APartAskedToBeSmallHasThatCapAndOneTooSmallToStreamIsRefused) {
    struct Case {
        std::size_t most_bytes;
        bool made;
        std::size_t cap_blocks;
    };
    // A part must hold a few read-ahead runs (256 blocks) to be worth making.
    for (const Case c : {Case{std::size_t{4} << 20, true, 1024}, Case{std::size_t{1} << 20, true, 256},
                         Case{(std::size_t{1} << 20) - cache_block_size, false, 0}}) {
        SCOPED_TRACE(c.most_bytes);
        const std::int16_t h = create("SMALL.K1");
        const std::string bytes = pattern(600 * cache_block_size, 3);
        ASSERT_TRUE(put(h, 0, bytes));
        ASSERT_EQ(cache_file_set_apart(dos_file_cache(h), c.most_bytes), c.made);
        if (c.made) {
            EXPECT_EQ(cache_file_stats(dos_file_cache(h)).blocks_cap, c.cap_blocks);
            EXPECT_LE(cache_file_stats(dos_file_cache(h)).blocks_used, c.cap_blocks);
        }
        EXPECT_EQ(get(h, 0, bytes.size()), bytes) << "the file's bytes, wherever its blocks are";
        ASSERT_TRUE(dos_file_close(h));
        EXPECT_EQ(host_contents(name("SMALL.K1")), bytes);
        EXPECT_TRUE(cache_consistent());
    }
}

TEST_F(FileCacheTest, PartsApartStayWithinTheirMemoryAndARefusedFileStaysShared) {
    std::vector<std::int16_t> h;
    std::size_t apart_bytes = 0;
    std::size_t first_cap = 0;
    int apart = 0;
    for (int i = 0; i < 6; ++i) {
        h.push_back(create("P" + std::to_string(i) + ".K1"));
        ASSERT_TRUE(put(h.back(), 0, pattern(5000, static_cast<unsigned>(i))));
        if (!cache_file_set_apart(dos_file_cache(h.back()))) continue;
        ++apart;
        const CacheStats s = cache_file_stats(dos_file_cache(h.back()));
        EXPECT_LE(s.blocks_cap * cache_block_size, part_bytes_max);
        if (first_cap == 0) first_cap = s.blocks_cap;
        apart_bytes += s.blocks_cap * cache_block_size;
    }
    EXPECT_GE(apart, 1);
    EXPECT_LE(apart, 4);
    EXPECT_LE(apart_bytes, parts_bytes_max);
    ASSERT_TRUE(cache_consistent());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(get(h[static_cast<std::size_t>(i)], 0, 5000), pattern(5000, static_cast<unsigned>(i)));
        ASSERT_TRUE(dos_file_close(h[static_cast<std::size_t>(i)]));
        EXPECT_EQ(host_contents(name("P" + std::to_string(i) + ".K1")), pattern(5000, static_cast<unsigned>(i)));
    }
    // All given back: the first file apart gets as much room as before.
    const std::int16_t later = create("LATER.K1");
    ASSERT_TRUE(cache_file_set_apart(dos_file_cache(later)));
    EXPECT_EQ(cache_file_stats(dos_file_cache(later)).blocks_cap, first_cap);
}

TEST_F(FileCacheTest, AFailedWriteBackOfAFileApartIsReportedAsEver) {
    const std::string file = name("APART.K1");
    const std::string evicted = name("EVICT.K1");
    EXPECT_EXIT(
        {
            cache_cap_set(small_cap);
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            const std::int16_t e = dos_file_create(evicted.c_str(), 0);
            if (!cache_file_set_apart(dos_file_cache(h)) || !cache_file_set_apart(dos_file_cache(e))) std::exit(2);
            if (!put(h, 0, pattern(20000, 3))) std::exit(3);
            limit_file_size(8192);
            // Written back as it goes back to the shared part: the error is
            // returned and stays the file's.
            if (cache_file_set_back(dos_file_cache(h)) != EFBIG) std::exit(4);
            if (dos_file_commit(h) || dos_error != dos_disk_full) std::exit(5);
            if (dos_file_write(h, "x", 1) != 0 || dos_file_close(h) || dos_error != dos_disk_full) std::exit(6);
            // Written back by an eviction inside the part: met by the calls
            // after it.
            std::int64_t written = 0;
            for (int tries = 0; tries < 4096 && written < 1024 && cache_file_error(dos_file_cache(e)) == 0; ++tries)
                if (put(e, (written * 7919 % 1024) * 4096, pattern(4096, 6))) ++written;
            if (cache_file_error(dos_file_cache(e)) != EFBIG || written < 256) std::exit(7);
            if (dos_file_write(e, "y", 1) != 0 || cache_file_set_back(dos_file_cache(e)) != EFBIG) std::exit(8);
            if (dos_file_close(e) || dos_error != dos_disk_full) std::exit(9);
            std::exit(cache_consistent() ? 0 : 10);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HostMemoryTest, LargePagesAreAskedForTheWholeLargePagesWithinTheBlockOnly) {
    if (!host_mapping::has_large_pages()) GTEST_SKIP() << "the host has no large pages";
    constexpr std::size_t large = std::size_t{2} << 20;
    // Eight large pages' room, and a block within it that starts a host page
    // after the second large page's start and ends a host page before the
    // fifth one's end: the third and the fourth are whole in it.
    void* const room = ::mmap(nullptr, 8 * large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    const auto base = (reinterpret_cast<std::uintptr_t>(room) + large - 1) & ~(large - 1);
    auto* const first = reinterpret_cast<std::uint8_t*>(base);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    host_memory_large_pages(first + large + page, 4 * large - 2 * page);
    EXPECT_FALSE(asks_large_pages(first + large + page));
    EXPECT_FALSE(asks_large_pages(first + 2 * large - 1));
    EXPECT_TRUE(asks_large_pages(first + 2 * large));
    EXPECT_TRUE(asks_large_pages(first + 4 * large - 1));
    EXPECT_FALSE(asks_large_pages(first + 4 * large));
    // A block that holds no whole large page asks for none.
    host_memory_large_pages(first + 6 * large + page, large);
    EXPECT_FALSE(asks_large_pages(first + 6 * large + page));
    EXPECT_FALSE(asks_large_pages(first + 7 * large));
    ::munmap(room, 8 * large);
}

}  // namespace
