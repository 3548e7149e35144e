// addrfix killed with SIGKILL at a random moment of a purge or an index
// rebuild: whatever moment the kill hits, ADDRES1.DAT is there, as it was or
// as the complete purged file, and one more run to the end leaves a healthy
// database that holds every live record of the original.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "addrdb/gen.h"
#include "support/db_fixture.h"
#include "support/fault_run.h"

namespace {

using db_fixture::TempDir;

constexpr int shards = 10;
constexpr int kills_per_shard = 12;

class KillAtRandom : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(KillAtRandom, LeavesTheOldOrTheNewDataFileAndASecondRunMendsAll) {
    const auto [purge, shard] = GetParam();
    const fault_run::KillReference& ref = fault_run::kill_reference(purge);
    ASSERT_EQ(ref.error, "");
    addrdb::GenRandom random(1000u * (purge ? 2 : 1) + static_cast<unsigned>(shard));
    int killed = 0;
    // The length of a whole run as the machine runs it now: at first the
    // reference run's, then that of the last run to the end.
    double run_seconds = ref.seconds;
    for (int k = 0; k < kills_per_shard; ++k) {
        // Up to a little past the run's own length, so that the end of the
        // run, file replacement included, is hit as well as its start.
        const double delay = static_cast<double>(random.below(1'000'000)) / 1e6 * run_seconds * 1.2;
        SCOPED_TRACE("kill after " + std::to_string(delay) + " s");
        TempDir dir, cwd;
        fault_run::db_bytes_write(dir.path(), ref.before);
        const ProgramResult r = fault_run::addrfix_run(dir.path(), cwd.path(), fault_run::run_keys(purge), delay);
        EXPECT_EQ(fault_run::sanitizer_report(r), "");
        if (r.timed_out) {
            ++killed;
        } else {
            EXPECT_EQ(r.status, 0) << "a run that was not killed ends as a whole run does";
        }
        fault_run::expect_old_or_new_then_mended(ref, dir.path(), cwd.path(), purge, &run_seconds);
    }
    // The delays are drawn over the run's length, so most runs are cut
    // (five in six when the load stays even; it need not).
    EXPECT_GE(killed, kills_per_shard / 4);
    RecordProperty("killed", killed);
}

INSTANTIATE_TEST_SUITE_P(Runs, KillAtRandom, ::testing::Combine(::testing::Bool(), ::testing::Range(0, shards)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Purge" : "IndexesOnly") + "Shard" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
