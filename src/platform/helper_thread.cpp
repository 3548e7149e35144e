#include "platform/helper_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

enum class Slot : unsigned char {
    free,
    running,   // started, not yet joined
    exited,    // joined by the exit policy; the owner's join only gives it back
};

}  // namespace

struct HelperJob {
    HelperRun run = nullptr;
    HelperWake wake = nullptr;
    void* context = nullptr;
    pthread_t thread{};
    pid_t process = 0;                // the process that started it
    Slot slot = Slot::free;           // guarded by the table's lock
    std::atomic<bool> stop{false};
    bool out_of_memory = false;       // written by the helper before it ends
};

namespace {

enum class Hook : unsigned char {
    none,
    first_use,    // registered by a start, before any call of helper_threads_init
    registered,   // registered by helper_threads_init
};

// The jobs in static storage: a start allocates nothing, so it neither fails
// for memory on a helper (the syncer is started from whichever thread writes)
// nor leaves a record behind that the exit policy would have to free.
struct Table {
    std::mutex lock;
    std::array<HelperJob, helper_jobs_max> jobs;
    bool exiting = false;   // the exit policy has begun: no job starts
    Hook hook = Hook::none;
};

void fork_prepare();
void fork_after();

Table& table() {
    // Made once and never destroyed: a job may outlive static destruction's
    // turn for this file (a forked child's inherited jobs, say). A child of
    // fork finds the lock free: it is held across the fork.
    static Table* const t = [] {
        auto* made = new Table;
        pthread_atfork(fork_prepare, fork_after, fork_after);
        return made;
    }();
    return *t;
}

void fork_prepare() { table().lock.lock(); }
void fork_after() { table().lock.unlock(); }

constinit thread_local HelperJob* current_job = nullptr;

bool started_here(const HelperJob* job) { return job->process == ::getpid(); }

void* helper_main(void* argument) {
    auto* job = static_cast<HelperJob*>(argument);
    current_job = job;
    try {
        job->run(job->context);
    } catch (const std::bad_alloc&) {
        job->out_of_memory = true;
    }
    return nullptr;
}

// The exit policy (helper_thread.h): every job of this process still running
// is asked to stop and joined; the owners' later joins find them done.
void at_exit() {
    Table& t = table();
    std::array<HelperJob*, helper_jobs_max> ending{};
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> hold(t.lock);
        t.exiting = true;
        for (HelperJob& job : t.jobs)
            if (job.slot == Slot::running && started_here(&job)) ending[count++] = &job;
    }
    // Every job is asked first, so that they end together.
    for (std::size_t i = 0; i < count; ++i) helper_stop(ending[i]);
    for (std::size_t i = 0; i < count; ++i) {
        pthread_join(ending[i]->thread, nullptr);
        const std::lock_guard<std::mutex> hold(t.lock);
        ending[i]->slot = Slot::exited;
    }
}

// Waits for the job and gives its place back; whether it ran out of memory
// (never for one joined at exit or started by another process).
bool job_end(HelperJob* job) {
    Table& t = table();
    Slot slot = Slot::free;
    {
        const std::lock_guard<std::mutex> hold(t.lock);
        slot = job->slot;
    }
    const bool joined_here = slot == Slot::running && started_here(job);
    if (joined_here) pthread_join(job->thread, nullptr);
    const bool out_of_memory = joined_here && job->out_of_memory;
    const std::lock_guard<std::mutex> hold(t.lock);
    job->slot = Slot::free;
    return out_of_memory;
}

}  // namespace

void helper_threads_init() {
    Table& t = table();
    const std::lock_guard<std::mutex> hold(t.lock);
    if (t.hook == Hook::registered) return;
    if (std::atexit(at_exit) == 0) t.hook = Hook::registered;
}

HelperJob* helper_start(HelperRun run, void* context, HelperWake wake) {
    Table& t = table();
    HelperJob* job = nullptr;
    {
        const std::lock_guard<std::mutex> hold(t.lock);
        if (t.hook == Hook::none && std::atexit(at_exit) == 0) t.hook = Hook::first_use;
        if (t.exiting || t.hook == Hook::none) return nullptr;
        for (HelperJob& j : t.jobs) {
            if (j.slot != Slot::free) continue;
            job = &j;
            break;
        }
        if (job == nullptr) return nullptr;
        job->slot = Slot::running;
        job->run = run;
        job->wake = wake;
        job->context = context;
        job->process = ::getpid();
        job->stop.store(false, std::memory_order_relaxed);
        job->out_of_memory = false;
    }
    // The thread is born with the asynchronous signals blocked; the faults
    // of its own work stay open.
    sigset_t blocked;
    sigset_t before;
    sigfillset(&blocked);
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_SETMASK, &blocked, &before);
    const bool made = pthread_create(&job->thread, nullptr, helper_main, job) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made) return job;
    const std::lock_guard<std::mutex> hold(t.lock);
    job->slot = Slot::free;
    return nullptr;
}

void helper_stop(HelperJob* job) {
    // The parent's job is not there to ask, and its context may be held
    // locked by a thread that did not come across the fork.
    if (!started_here(job)) return;
    job->stop.store(true, std::memory_order_release);
    if (job->wake != nullptr) job->wake(job->context);
}

bool helper_stop_requested() { return current_job != nullptr && current_job->stop.load(std::memory_order_acquire); }

bool helper_join(HelperJob* job) {
    if (!job_end(job)) return true;
    if (const std::new_handler handler = std::get_new_handler(); handler != nullptr) handler();
    return false;
}

void helper_cancel(HelperJob* job) {
    if (job == nullptr) return;
    helper_stop(job);
    job_end(job);
}

std::size_t helper_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::max<std::size_t>(1, static_cast<std::size_t>(CPU_COUNT(&cores)));
}

std::size_t helper_jobs_held() {
    Table& t = table();
    const std::lock_guard<std::mutex> hold(t.lock);
    std::size_t count = 0;
    for (const HelperJob& job : t.jobs)
        if (job.slot == Slot::running && started_here(&job)) ++count;
    return count;
}
