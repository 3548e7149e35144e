#include "platform/helper_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos_file.h"
#include "support/fresh_process.h"
#include "support/new_handler_probe.h"

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A job that waits until the test opens its gate (or it is asked to stop,
// through its wake function), then notes what it saw.
struct Gated {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool woken = false;
    bool ran = false;
    std::thread::id ran_on{};
};

void gated_run(void* context) {
    auto& g = *static_cast<Gated*>(context);
    std::unique_lock<std::mutex> hold(g.lock);
    g.ran = true;
    g.ran_on = std::this_thread::get_id();
    g.changed.wait(hold, [&] { return g.open || g.woken; });
}

void gated_wake(void* context) {
    auto& g = *static_cast<Gated*>(context);
    const std::lock_guard<std::mutex> hold(g.lock);
    g.woken = true;
    g.changed.notify_all();
}

void gate_open(Gated& g) {
    const std::lock_guard<std::mutex> hold(g.lock);
    g.open = true;
    g.changed.notify_all();
}

TEST(HelperThread, JobsRunOnThreadsOfTheirOwnUpToTheLimitAndAreJoined) {
    // A job of the platform's own (the syncer) may hold a place already.
    const std::size_t held_before = helper_jobs_held();
    ASSERT_LT(held_before + 3, helper_jobs_max);
    std::vector<Gated> gates(helper_jobs_max - held_before);
    std::vector<HelperJob*> jobs;
    for (Gated& g : gates) {
        HelperJob* job = helper_start(gated_run, &g, gated_wake);
        ASSERT_NE(job, nullptr) << "job " << jobs.size();
        jobs.push_back(job);
    }
    EXPECT_EQ(helper_jobs_held(), helper_jobs_max);
    // Every place is taken: nothing starts, and nothing is left behind.
    Gated extra;
    EXPECT_EQ(helper_start(gated_run, &extra, gated_wake), nullptr);
    EXPECT_EQ(helper_jobs_held(), helper_jobs_max);
    // A place given back serves again.
    gate_open(gates[0]);
    EXPECT_TRUE(helper_join(jobs[0]));
    jobs[0] = helper_start(gated_run, &extra, gated_wake);
    ASSERT_NE(jobs[0], nullptr);
    gate_open(extra);
    for (Gated& g : gates) gate_open(g);
    for (HelperJob* job : jobs) EXPECT_TRUE(helper_join(job));
    EXPECT_EQ(helper_jobs_held(), held_before);
    for (const Gated* g : {static_cast<const Gated*>(&gates[1]), static_cast<const Gated*>(&gates.back()),
                           static_cast<const Gated*>(&extra)}) {
        EXPECT_TRUE(g->ran);
        EXPECT_FALSE(g->woken) << "a job that was not asked to stop was woken";
        EXPECT_NE(g->ran_on, std::this_thread::get_id());
    }
    EXPECT_NE(gates[1].ran_on, gates[2].ran_on);
}

// ---- Stop requests ----------------------------------------------------------

struct Polling {
    std::atomic<bool> begun{false};
    std::atomic<long> rounds{0};
    bool saw_stop = false;
};

void polling_run(void* context) {
    auto& p = *static_cast<Polling*>(context);
    p.begun = true;
    while (!helper_stop_requested()) ++p.rounds;
    p.saw_stop = true;
}

TEST(HelperThread, ALongJobPollsTheStopRequestAndASleepingOneIsWoken) {
    Polling polling;
    HelperJob* poller = helper_start(polling_run, &polling);
    Gated sleeping;
    HelperJob* sleeper = helper_start(gated_run, &sleeping, gated_wake);
    ASSERT_NE(poller, nullptr);
    ASSERT_NE(sleeper, nullptr);
    while (!polling.begun) std::this_thread::yield();
    // Not asked yet: it keeps going.
    const long before = polling.rounds;
    while (polling.rounds == before) std::this_thread::yield();
    EXPECT_FALSE(polling.saw_stop);
    helper_stop(poller);
    EXPECT_TRUE(helper_join(poller));
    EXPECT_TRUE(polling.saw_stop);
    helper_cancel(sleeper);
    EXPECT_TRUE(sleeping.woken);
    EXPECT_FALSE(sleeping.open);
    helper_cancel(nullptr);
}

TEST(HelperThread, OffAHelperNoStopIsEverRequested) {
    // A job's function run by its owner (a scan the caller makes itself)
    // goes to its end.
    Polling polling;
    HelperJob* job = helper_start(polling_run, &polling);
    ASSERT_NE(job, nullptr);
    helper_stop(job);
    EXPECT_FALSE(helper_stop_requested());
    EXPECT_TRUE(helper_join(job));
    EXPECT_FALSE(helper_stop_requested());
}

// ---- A helper out of memory -------------------------------------------------

void throws_bad_alloc(void*) { throw std::bad_alloc(); }
void does_nothing(void*) {}

TEST(HelperThread, AFailedAllocationIsHandedToTheNewHandlerOnTheJoiningThread) {
    struct Case {
        const char* what;
        HelperRun run;
        bool handler;
        bool cancel;
        bool joined_whole;   // helper_join's result
        int calls;
    };
    const Case cases[] = {
        {"out of memory, joined", throws_bad_alloc, true, false, false, 1},
        {"out of memory, no handler", throws_bad_alloc, false, false, false, 0},
        {"out of memory, cancelled", throws_bad_alloc, true, true, true, 0},
        {"ended well", does_nothing, true, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NewHandlerProbe probe(c.handler);
        HelperJob* job = helper_start(c.run, nullptr);
        ASSERT_NE(job, nullptr);
        // The helper has ended long before the join, which still hands its
        // failure over; the helper itself hands it to nobody.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(probe.calls(), 0) << "the handler ran on the helper";
        bool whole = true;
        if (c.cancel) {
            helper_cancel(job);
        } else {
            whole = helper_join(job);
        }
        EXPECT_EQ(whole, c.joined_whole);
        EXPECT_EQ(probe.calls(), c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(probe.thread(), std::this_thread::get_id());
        }
    }
}

// ---- Signals ----------------------------------------------------------------

struct MaskSeen {
    sigset_t mask;
};

void mask_note(void* context) { pthread_sigmask(SIG_BLOCK, nullptr, &static_cast<MaskSeen*>(context)->mask); }

TEST(HelperThread, AHelperTakesOnlyTheFaultsOfItsOwnWork) {
    sigset_t owner_before;
    pthread_sigmask(SIG_BLOCK, nullptr, &owner_before);
    MaskSeen seen{};
    HelperJob* job = helper_start(mask_note, &seen);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(helper_join(job));
    for (const int blocked : {SIGTERM, SIGHUP, SIGINT, SIGWINCH, SIGCHLD, SIGALRM})
        EXPECT_EQ(sigismember(&seen.mask, blocked), 1) << "signal " << blocked;
    for (const int open : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) EXPECT_EQ(sigismember(&seen.mask, open), 0) << open;
    sigset_t owner_after;
    pthread_sigmask(SIG_BLOCK, nullptr, &owner_after);
    for (int s = 1; s < NSIG; ++s) EXPECT_EQ(sigismember(&owner_after, s), sigismember(&owner_before, s)) << s;
}

// ---- A forked child ---------------------------------------------------------

TEST(HelperThread, AForkedChildHasNoHelpersButMayStartItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer ends a child of a threaded process that starts a thread";
#endif
    Gated parents;
    HelperJob* job = helper_start(gated_run, &parents, gated_wake);
    ASSERT_NE(job, nullptr);
    {
        const std::unique_lock<std::mutex> hold(parents.lock);   // held across the fork
        EXPECT_EXIT(
            {
                int failures = 0;
                if (helper_jobs_held() != 0) failures |= 1;   // the parent's are not counted
                // Neither stopped (its context's lock is held) nor waited for.
                helper_stop(job);
                if (!helper_join(job)) failures |= 2;
                Polling own;
                HelperJob* mine = helper_start(polling_run, &own);
                if (mine == nullptr || helper_jobs_held() != 1) failures |= 4;
                helper_stop(mine);
                if (!helper_join(mine) || !own.saw_stop) failures |= 8;
                // The exit policy leaves the parent's job alone too.
                std::exit(failures);
            },
            testing::ExitedWithCode(0), "");
    }
    EXPECT_FALSE(parents.woken);
    gate_open(parents);
    EXPECT_TRUE(helper_join(job));
}

// ---- The exit policy --------------------------------------------------------

// Each case runs in a fresh process, where the order of the exit handlers is
// the case's own.
class HelperExit : public FreshProcessTest {
protected:
    HelperExit() : FreshProcessTest("ADDR_HELPER_EXIT_TEST_DIR", "helper_exit_") {}
};

// What the job and the last exit handler saw, written where the parent looks.
struct ExitProbe {
    std::string data;           // the DOS file written before the exit
    std::string notes;          // where the notes go
    std::atomic<bool> begun{false};
    long size_at_stop = -1;     // the data file's size on the host when the stop came
};
ExitProbe probe;

long host_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void probe_run(void*) {
    probe.begun = true;
    while (!helper_stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe.size_at_stop = host_size(probe.data);
}

// Registered before the policy's hook, so it runs after it and after the
// block cache's handler.
void probe_after_exit() {
    std::FILE* f = std::fopen(probe.notes.c_str(), "w");
    std::fprintf(f, "at stop %ld, at the end %ld, a start %s, held %zu\n", probe.size_at_stop,
                 host_size(probe.data), helper_start(does_nothing, nullptr) == nullptr ? "refused" : "made",
                 helper_jobs_held());
    std::fclose(f);
}

TEST_F(HelperExit, AProgramEndingWhileAJobRunsStopsItBeforeTheFilesAreWrittenOut) {
    // Files first (as every program whose helpers work on files), or a job
    // first, before any file: the policy's hook is registered again after the
    // files' handler.
    for (const bool job_first : {false, true}) {
        SCOPED_TRACE(job_first ? "a job before the first file" : "files first");
        const std::string data = name(job_first ? "LATE.DAT" : "EARLY.DAT");
        const std::string notes = name(job_first ? "late.txt" : "early.txt");
        const std::string bytes(20000, job_first ? 'j' : 'f');
        EXPECT_EXIT(
            {
                probe.data = data;
                probe.notes = notes;
                std::atexit(probe_after_exit);
                HelperJob* job = nullptr;
                if (job_first) job = helper_start(probe_run, nullptr);
                dos_files_init();
                const std::int16_t h = dos_file_create(data.c_str(), 0);
                if (h < 0 || dos_file_write(h, bytes.data(), 20000) != 20000) std::_Exit(3);
                if (!job_first) job = helper_start(probe_run, nullptr);
                if (job == nullptr) std::_Exit(4);
                while (!probe.begun) std::this_thread::yield();
                // The block cache holds the bytes until the program ends.
                if (host_size(data) != 0) std::_Exit(5);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(contents(notes), "at stop 0, at the end 20000, a start refused, held 0\n");
        EXPECT_EQ(contents(data), bytes);
    }
}

}  // namespace
