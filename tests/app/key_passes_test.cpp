#include "app/key_passes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/catalogue.h"
#include "app/file_work.h"
#include "app/fix_run.h"
#include "app/journal.h"
#include "engine/data_file.h"
#include "engine/engine_error.h"
#include "startup/startup.h"
#include "support/db_fixture.h"
#include "support/engine_support.h"
#include "support/fault_run.h"
#include "support/work_scratch.h"

namespace {

using db_fixture::RawData;
using work_test::Files;

// What the passes of a file came to: what the run counts and shows, and how
// its first pass ended.
struct Outcome {
    std::int32_t copied = 0;
    std::int32_t memo_seen = 0;
    std::vector<std::pair<int, std::string>> refused;   // key number and key text
    std::vector<std::int32_t> later_live;   // the live records the later passes met
    PassEnd first;
    bool shows_as(const Outcome& o) const {
        return copied == o.copied && memo_seen == o.memo_seen && refused == o.refused &&
               later_live == o.later_live && first.refused == o.first.refused;
    }
};

// A point of the passes: record `record` of pass `pass` (0: none).
struct Stop {
    int pass = 0;
    std::int32_t record = 0;
};

// The run's record loop without its screen: every record read, the live
// ones copied (purging) and given their keys, a refused key only counted.
// Stops before the record `stop` names; `after_first` runs between the first
// pass and the second.
Outcome passes_run(KeyPasses& passes, FileWork& work, Stop stop = {},
                   const std::function<void()>& after_first = [] {}) {
    Outcome outcome;
    const std::int32_t total = data_file_length(work.data) - 1;
    key_passes_start(passes, work, total);
    std::int32_t bound = total;
    for (int key = 1; key <= catalogue_key_max; ++key) {
        if (!catalogue_key_exists(1, key)) continue;
        if (fix_state.purge && key > 1) bound = data_file_length(fix_state.temp_data) - 1;
        key_pass_begin(passes, key, bound);
        for (std::int32_t r = 1; r <= bound; ++r) {
            if (key == stop.pass && r == stop.record) return outcome;
            if (!key_pass_read(passes, r)) {
                if (key == 1 && catalogue_header(record_buffer) == memo_marker) ++outcome.memo_seen;
                continue;
            }
            if (key > 1) outcome.later_live.push_back(r);
            std::int32_t reference = r;
            if (fix_state.purge && key == 1) {
                if (fix_state.has_memo) fix_memo_copy(work.data, fix_state.temp_data, file_descriptors[1], total);
                ++outcome.copied;
                data_record_add(fix_state.temp_data, reference, record_buffer.data());
            }
            char key_text[256];
            if (!key_pass_key(passes, reference, key_text)) outcome.refused.emplace_back(key, key_text);
        }
        const PassEnd end = key_pass_end(passes);
        if (key == 1) {
            outcome.first = end;
            after_first();
        }
        if (end.refused) break;
    }
    return outcome;
}

// A seam value that starts the helpers for any file, or for none.
const char* helpers_seam(bool on) { return on ? "1" : "2000000000"; }

struct Database {
    const char* what;
    std::function<void(const std::string& dir)> write;
    bool keys_unique = false;   // key 1 forbids duplicates
};

RawData equal_keys_data() {
    RawData d;
    for (int i = 0; i < 300; ++i)
        d.add(db_fixture::record_person(db_fixture::person_named("SAME", i % 3 != 0 ? "Ann" : "Bo")));
    d.add(db_fixture::record_freed(addrdb::chain_end));
    d.first_free = 301;
    d.free_count = 1;
    return d;
}

RawData clash_data() {
    RawData d;
    d.add(db_fixture::record_person(db_fixture::person_named("SMITH", "John")));
    d.add(db_fixture::record_person(db_fixture::person_named("JONES", "Ann")));
    d.add(db_fixture::record_person(db_fixture::person_named("SMITH", "Jane")));
    return d;
}

// Writes the database `data` makes.
std::function<void(const std::string&)> raw(RawData (*data)()) {
    return [data](const std::string& d) { db_fixture::db_write_raw(d, data(), 1); };
}

RawData empty_data() { return RawData{}; }

std::vector<Database> databases() {
    return {
        {"the sample database", raw(db_fixture::sample_data)},
        {"a file of only its status record", raw(empty_data)},
        {"one key for every record", raw(equal_keys_data)},
        {"a generated database",
         [](const std::string& d) { ASSERT_EQ(fault_run::db_generate_mixed(d, 3000, 11), ""); }},
        {"a clash in a key that forbids duplicates", raw(clash_data), true},
    };
}

class KeyPassesTest : public work_test::WorkScratch {
protected:
    void open_database(const Database& database, bool purge) {
        open(purge, [&](const std::string& d) {
            database.write(d);
            if (database.keys_unique) key_duplicates[1][1] = 0;
        });
        ASSERT_TRUE(file_work_begin(work));
    }

    // Closes the passes' work as the run completes a file; the marks for the
    // journal are checked against the files as they are left.
    void complete(KeyPasses& passes) {
        file_work_close(work, WorkClose::keep);
        std::vector<FileMark> marks;
        std::vector<bool> taken;
        key_passes_marks(passes, marks, taken);
        engine_commits_wait();
        const std::vector<std::string> paths = file_work_new_paths(work);
        ASSERT_EQ(marks.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            FileMark now{};
            ASSERT_TRUE(taken[i]) << paths[i];
            ASSERT_TRUE(journal_file_mark(paths[i].c_str(), now)) << paths[i];
            EXPECT_EQ(marks[i], now) << paths[i];
        }
    }
};

// The helpers change neither a byte of the new files nor what the passes
// count and refuse; they run only where every index takes equal keys.
TEST_F(KeyPassesTest, WithAndWithoutHelpersThePassesComeToTheSameFiles) {
    for (const Database& database : databases()) {
        for (const bool purge : {true, false}) {
            SCOPED_TRACE(std::string(database.what) + (purge ? ", purging" : ", rebuilding"));
            Outcome outcomes[2];
            Files made[2];
            std::int32_t records = 0;
            for (const bool helpers : {false, true}) {
                const fault_run::ScopedEnv seam(fix_seam_helper_from, helpers_seam(helpers));
                open_database(database, purge);
                if (HasFatalFailure()) return;
                records = data_file_length(work.data) - 1;
                KeyPasses passes;
                outcomes[helpers] = passes_run(passes, work);
                EXPECT_EQ(passes.helpers, false) << "the builders end with the first pass";
                complete(passes);
                made[helpers] = files();
            }
            EXPECT_TRUE(outcomes[0].shows_as(outcomes[1]));
            EXPECT_TRUE(made[0] == made[1]);
            EXPECT_EQ(made[1].size(), purge ? 6u : 5u);
            EXPECT_FALSE(outcomes[0].first.finished);
            EXPECT_EQ(outcomes[1].first.finished, !database.keys_unique && records > 0);
            EXPECT_EQ(outcomes[1].refused.size(), database.keys_unique ? 1u : 0u);
            if (database.keys_unique) {
                EXPECT_EQ(outcomes[1].refused[0], (std::pair<int, std::string>{1, "SMITH"}));
            }
        }
    }
}

// The early finish writes the new files whole: from then on nothing writes
// them, neither the later passes nor the close, so their marks, taken while
// the second pass runs, are of the bytes put in place.
TEST_F(KeyPassesTest, FilesFinishedAfterTheFirstPassAreNotWrittenAgain) {
    const fault_run::ScopedEnv seam(fix_seam_helper_from, helpers_seam(true));
    for (const bool purge : {true, false}) {
        SCOPED_TRACE(purge ? "purging" : "rebuilding");
        open_database(databases()[3], purge);
        if (HasFatalFailure()) return;
        const auto new_files = [&] {
            std::vector<engine_test::HostFile> all;
            for (const std::string& path : file_work_new_paths(work))
                all.push_back(engine_test::host_file(host(path.substr(path.rfind('\\') + 1).c_str())));
            return all;
        };
        std::vector<engine_test::HostFile> finished;
        KeyPasses passes;
        const Outcome outcome = passes_run(passes, work, {}, [&] {
            finished = new_files();
            // Long enough for the host's clock to show a later write.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        });
        ASSERT_TRUE(outcome.first.finished);
        complete(passes);
        const std::vector<engine_test::HostFile> closed = new_files();
        ASSERT_EQ(closed.size(), purge ? 3u : 2u);
        ASSERT_EQ(finished.size(), closed.size());
        for (std::size_t i = 0; i < closed.size(); ++i) {
            EXPECT_TRUE(closed[i] == finished[i]) << i;
            // The status record was written at the finish: its record count.
            ASSERT_GE(finished[i].bytes.size(), 20u);
            EXPECT_NE(bytes_get_i32(finished[i].bytes.data() + 12), 0) << i;
        }
    }
}

// Stopped anywhere, with the builders running, or with the new files
// finished and their marks being taken: the passes end, the work is
// discarded, and only the old files are left as they were.
TEST_F(KeyPassesTest, StoppedInEitherPassOnlyTheOldFilesStay) {
    const Database generated = databases()[3];
    for (const bool helpers : {false, true}) {
        for (const bool purge : {true, false}) {
            for (const Stop stop : {Stop{1, 1500}, Stop{2, 1}, Stop{2, 1000}}) {
                SCOPED_TRACE(std::string(helpers ? "helpers" : "no helpers") + (purge ? ", purging" : ", rebuilding") +
                             ", pass " + std::to_string(stop.pass) + " record " + std::to_string(stop.record));
                const fault_run::ScopedEnv seam(fix_seam_helper_from, helpers_seam(helpers));
                open_database(generated, purge);
                if (HasFatalFailure()) return;
                KeyPasses passes;
                const Outcome outcome = passes_run(passes, work, stop);
                EXPECT_EQ(passes.helpers, helpers && stop.pass == 1);
                EXPECT_EQ(passes.commits_begun, helpers && stop.pass == 2);
                EXPECT_EQ(outcome.first.finished, helpers && stop.pass == 2);
                key_passes_end(passes);
                EXPECT_FALSE(passes.helpers);
                EXPECT_EQ(passes.marks, nullptr);
                EXPECT_FALSE(passes.commits_begun);
                file_work_close(work, WorkClose::discard);
                EXPECT_EQ(files(), old_files);
                EXPECT_EQ(fix_state.temp_index[1][1], nullptr);
                EXPECT_EQ(fix_state.temp_index[1][2], nullptr);
            }
        }
    }
}

}  // namespace
