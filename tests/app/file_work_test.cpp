#include "app/file_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/catalogue.h"
#include "app/fix_run.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "engine/index_file.h"
#include "engine/index_key.h"
#include "startup/memory.h"
#include "startup/startup.h"
#include "support/db_fixture.h"
#include "support/work_scratch.h"

namespace {

using work_test::Files;

void sample_write(const std::string& dir) { db_fixture::db_write_raw(dir, db_fixture::sample_data(), 1); }

// The sample database's file 1, opened for a run with or without the purge.
class FileWorkTest : public work_test::WorkScratch, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { open(GetParam(), sample_write); }

    // What a key pass leaves in the new files: two records (purging) and a
    // key of each in every index.
    void work_some() {
        for (std::int32_t r = 1; r <= 2; ++r) {
            std::int32_t reference = r;
            if (fix_state.purge) {
                const db_fixture::Record record = db_fixture::record_person(db_fixture::person_named("Kay", "Lee"));
                data_record_add(fix_state.temp_data, reference, record.data());
            }
            for (int key = 1; key <= catalogue_key_max; ++key) {
                char text[64] = "KEY";
                index_key_add(fix_state.temp_index[1][key], reference, text);
            }
        }
        ASSERT_TRUE(engine_ok);
    }
};

TEST_P(FileWorkTest, AKeptWorkLeavesTheOldFilesAndTheNewOnesWhole) {
    ASSERT_TRUE(file_work_begin(work));
    work_some();
    file_work_close(work, WorkClose::keep);
    engine_commits_wait();
    EXPECT_EQ(work.data, nullptr);
    EXPECT_EQ(fix_state.temp_index[1][1], nullptr);
    EXPECT_EQ(fix_state.temp_index[1][2], nullptr);
    Files now = files();
    for (const auto& [name, bytes] : old_files) EXPECT_EQ(now[name], bytes) << name;
    ASSERT_EQ(now.count("TVFIX.A-_"), fix_state.purge ? 1u : 0u);
    if (fix_state.purge) {
        // The status record counts the two records: written at the close.
        ASSERT_EQ(now["TVFIX.A-_"].size(), 3u * address_record_size);
        EXPECT_EQ(bytes_get_i32(now["TVFIX.A-_"].data() + 12), 3);
    }
    for (const char* name : {"TVFIX.A-A", "TVFIX.A-B"}) {
        IndexFile index{};
        index_file_open(&index, ("C:" + host(name)).c_str(), 20, 1);
        ASSERT_TRUE(engine_ok) << name;
        std::int32_t reference = 0;
        char text[64] = "KEY";
        index_key_find(&index, reference, text);
        EXPECT_TRUE(engine_ok) << name;
        EXPECT_EQ(reference, 1) << name;
        index_file_close(&index);
    }
    EXPECT_EQ(file_work_changed(work), "");
}

TEST_P(FileWorkTest, ADiscardedWorkLeavesOnlyTheOldFiles) {
    ASSERT_TRUE(file_work_begin(work));
    work_some();
    file_work_close(work, WorkClose::discard);
    EXPECT_EQ(work.data, nullptr);
    EXPECT_EQ(fix_state.temp_index[1][1], nullptr);
    EXPECT_EQ(fix_state.temp_index[1][2], nullptr);
    EXPECT_EQ(files(), old_files);
}

// The run stopped before the file's turn: its temporary indexes go, its data
// file stays open as the run found it.
TEST_P(FileWorkTest, AWorkNotBegunLosesOnlyItsIndexes) {
    file_work_close(work, WorkClose::discard);
    EXPECT_EQ(fix_state.temp_index[1][1], nullptr);
    EXPECT_EQ(fix_state.temp_index[1][2], nullptr);
    EXPECT_EQ(files(), old_files);
    ASSERT_NE(work.data, nullptr);
    EXPECT_GE(work.data->handle, 0);
}

INSTANTIATE_TEST_SUITE_P(Purge, FileWorkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Purge" : "Rebuild"; });

// Another program puts a copy of a file in its place: a file of its own,
// whose bytes are those of the one it replaced.
void replace_by_copy(const db_fixture::TempDir& dir, const char* name) {
    const std::string copy = dir.file("COPY");
    db_fixture::file_write(copy, db_fixture::file_read(dir.file(name)));
    std::filesystem::rename(copy, dir.file(name));
}

// What another program may do to the files of a work while the run has them.
struct Change {
    const char* what;
    void (*make)(const db_fixture::TempDir& dir);
    const char* named;   // what file_work_changed names
};

class FileWorkChange : public FileWorkTest {};

TEST_P(FileWorkChange, AFileNoLongerAsTheRunSawOrMadeItIsNamed) {
    const Change changes[] = {
        {"nothing", [](const db_fixture::TempDir&) {}, ""},
        // Its free count: the close must not write its status record over it.
        {"the data file written",
         [](const db_fixture::TempDir& d) { db_fixture::file_put_i32(d.file("ADDRES1.DAT"), 4, 7); }, "ADDRES1.DAT"},
        {"an index file replaced", [](const db_fixture::TempDir& d) { replace_by_copy(d, "ADDRES1.K2"); },
         "ADDRES1.K2"},
        {"a new index replaced", [](const db_fixture::TempDir& d) { replace_by_copy(d, "TVFIX.A-B"); }, "TVFIX.A-B"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        if (&c != changes) SetUp();   // the first runs on the work SetUp opened
        ASSERT_TRUE(file_work_begin(work));
        work_some();
        // Long enough for the host's clock to show a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::strcmp(c.named, "TVFIX.A-B") != 0) c.make(dir);
        const std::vector<std::uint8_t> data_now = db_fixture::file_read(host("ADDRES1.DAT"));
        file_work_close(work, WorkClose::keep);
        engine_commits_wait();
        if (std::strcmp(c.named, "TVFIX.A-B") == 0) c.make(dir);
        EXPECT_EQ(file_work_changed(work), c.named);
        EXPECT_EQ(db_fixture::file_read(host("ADDRES1.DAT")), data_now)
            << "the data file's status record is written only over the file as the run saw it";
    }
}

INSTANTIATE_TEST_SUITE_P(Purge, FileWorkChange, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Purge" : "Rebuild"; });

}  // namespace
