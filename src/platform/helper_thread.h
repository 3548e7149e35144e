// Helper threads: the one place that starts, joins and stops them. A job is
// a function and its context, run on a thread of its own while its owner goes
// on; the key builders, the file scans, the commits begun and the syncer are
// such jobs, and no other code makes a thread.
//
// States of a job, each transition with the call that makes it:
//   running   helper_start has made its thread; the function runs on it
//   ended     the function has returned on the helper, or thrown
//             std::bad_alloc there: the helper catches that and records it
//   joined    helper_join or helper_cancel has waited for the end on the
//             owner's thread and given the job's place back (or the exit
//             policy has waited for it, below)
// A job that has been asked to stop (helper_stop) is still running until its
// function returns: a long job polls helper_stop_requested between pieces of
// work, and one that sleeps on a condition of its own is woken by the wake
// function it was started with, which helper_stop calls.
//
// Who owns which thread: the thread that starts a job owns it and is the only
// one to join or cancel it, exactly once; until then the job's context
// belongs to the job as far as the two have agreed (a job and its owner share
// nothing but through their own locks). A job that nobody joins (the syncer)
// lives until the exit policy ends it.
//
// Out of memory: the failure recorded on the helper becomes the owner's when
// it joins: helper_join runs the new handler on the owner's thread, as for a
// failed allocation of its own (the program's makes the memory stop there,
// startup/memory.h). helper_cancel drops it with the job's work.
//
// Exit policy: at exit (std::exit from anywhere, the fatal stops included)
// every job still running is asked to stop, woken and joined, its failure
// dropped, before the block cache writes the files out; from then on no job
// starts (helper_start returns nullptr and the caller does the work itself).
// The hook that does this is registered by helper_threads_init, which the
// start-up list runs right after the DOS file layer's initialiser
// (startup_run): atexit runs the handlers last registered first, so the
// helpers end before the block cache's handler writes the files out. A
// program that never runs the start-up list gets the same order: the DOS file
// layer's initialiser calls helper_threads_init right after registering its
// handler, and a job started before any of that registers the hook at once
// on first use (helper_threads_init then registers it once more, after).
//
// A forked child has no helpers: the jobs its parent started run only in the
// parent. In the child they pass for ended without a failure (a join or
// cancel returns at once, the exit policy leaves them), and the child may
// start jobs of its own.
//
// A helper takes none of the process's asynchronous signals (they go to the
// main thread): only the faults of its own work (SIGBUS, SIGSEGV, SIGFPE,
// SIGILL) come to it.
#pragma once

#include <cstddef>

struct HelperJob;

using HelperRun = void (*)(void* context);
// Called on the thread that asks a job to stop, with the job's context, so
// that a job sleeping on a condition of its own sees the request.
using HelperWake = void (*)(void* context);

// Jobs running at once at most; a start beyond them returns nullptr.
inline constexpr std::size_t helper_jobs_max = 64;

// Registers the exit hook after every exit handler registered before it
// (above); once.
void helper_threads_init();

// Runs run(context) on a thread of its own. nullptr when no thread can be had
// (none left, the process is ending, or the host refuses one): nothing has
// started then.
HelperJob* helper_start(HelperRun run, void* context, HelperWake wake = nullptr);

// Asks the job to stop and calls its wake function; returns at once.
void helper_stop(HelperJob* job);
// On a helper: whether its job has been asked to stop. False on any other
// thread, so that a job's function may also be run by its owner.
bool helper_stop_requested();

// Waits for the job to end and gives its place back. True when it ended
// without a failure; when it ran out of memory, the new handler runs here
// first (the program's does not return), and without one, or when it returns,
// the result is false.
bool helper_join(HelperJob* job);
// Asks the job to stop, waits for it and gives its place back; a failure it
// met is dropped. Nothing for nullptr.
void helper_cancel(HelperJob* job);

// The cores this process may run on now (its affinity), at least 1: how many
// jobs a piece of work is worth splitting into.
std::size_t helper_cores();

// Jobs of this process started and not yet joined (for tests).
std::size_t helper_jobs_held();
