#include "platform/disk_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/helper_thread.h"

namespace {

constexpr std::size_t sync_waiting_max = 4;   // syncs asked for and not yet begun
// Jobs waiting at most: nothing is allocated under the lock, so a memory stop
// never comes while the main thread holds it (the stop's exit handlers close
// files, which may hand jobs over). A close that finds no room is made at once.
constexpr std::size_t jobs_max = 64;

// Made once and never destroyed: the exit policy ends the syncer while the
// exit handlers run, and a forked child keeps its parent's copy untouched.
struct Syncer {
    std::mutex lock;
    std::condition_variable work;
    struct Job {
        int fd;      // a descriptor of the helper's own
        bool sync;   // synced before it is closed
    };
    std::array<Job, jobs_max> ring{};   // waiting jobs: ring[first .. first + waiting - 1]
    std::size_t first = 0;
    std::size_t waiting = 0;
    HelperJob* helper = nullptr;   // the syncer's job, once started
    bool stopping = false;         // the exit policy has asked it to end
    std::atomic<pid_t> process{0};   // the process the syncer runs in, 0 before
    std::atomic<std::uint64_t> done{0};
};

Syncer& syncer() {
    static Syncer* const s = new Syncer;
    return *s;
}

// The syncer: a long-lived job that nobody joins; it takes jobs until the
// exit policy asks it to stop, and then ends after the job in hand. Jobs
// still waiting then are left to the process's end, which closes their
// descriptors.
void syncer_run(void* argument) {
    Syncer& s = *static_cast<Syncer*>(argument);
    for (;;) {
        Syncer::Job job{};
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.work.wait(hold, [&] { return s.waiting != 0 || s.stopping; });
            if (s.stopping) return;
            job = s.ring[s.first];
            s.first = (s.first + 1) % jobs_max;
            --s.waiting;
        }
        if (job.sync) ::fdatasync(job.fd);
        ::close(job.fd);
        if (job.sync) s.done.fetch_add(1, std::memory_order_relaxed);
    }
}

void syncer_wake(void* argument) {
    Syncer& s = *static_cast<Syncer*>(argument);
    const std::lock_guard<std::mutex> hold(s.lock);
    s.stopping = true;
    s.work.notify_one();
}

// Under the lock: whether the syncer takes jobs, started if need be.
bool syncer_start(Syncer& s) {
    if (s.helper != nullptr) return !s.stopping;
    s.helper = helper_start(syncer_run, &s, syncer_wake);
    if (s.helper == nullptr) return false;
    s.process = ::getpid();
    return true;
}

// A forked child has no syncer, and the lock may have been held when it was
// made: it touches neither (helper_thread.h).
bool syncer_elsewhere(const Syncer& s) {
    const pid_t process = s.process.load();
    return process != 0 && process != ::getpid();
}

// Hands a job to the syncer; without one taking jobs, its descriptor is closed.
void job_give(Syncer& s, const Syncer::Job& job) {
    std::unique_lock<std::mutex> hold(s.lock);
    if (s.waiting == jobs_max || !syncer_start(s)) {
        hold.unlock();
        ::close(job.fd);
        return;
    }
    s.ring[(s.first + s.waiting) % jobs_max] = job;
    ++s.waiting;
    s.work.notify_one();
}

}  // namespace

void disk_sync_soon(int fd) {
    Syncer& s = syncer();
    // A forked child leaves its syncing to its commits.
    if (syncer_elsewhere(s)) return;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.waiting >= sync_waiting_max) return;
    }
    // A descriptor of the helper's own, not a duplicate: a failed write-back
    // is reported once per open file, and the commit must see it too.
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (own < 0) return;
    job_give(s, Syncer::Job{own, true});
}

void disk_close_soon(int fd) {
    Syncer& s = syncer();
    if (syncer_elsewhere(s)) {
        ::close(fd);
        return;
    }
    job_give(s, Syncer::Job{fd, false});
}

std::uint64_t disk_syncs_done() { return syncer().done.load(std::memory_order_relaxed); }
