/*
 * Puts a counting function in as the process's new handler; its results sit in file-wide atomics
 * because a plain function pointer carries no object and the call may come on another thread.
 */
#include "support/new_handler_probe.h"

#include <atomic>
#include <new>

namespace {

std::atomic<int> probe_calls{0};
std::atomic<std::thread::id> probe_thread{};

void probe_handler() {
    ++probe_calls;
    probe_thread = std::this_thread::get_id();
}

}  // namespace

NewHandlerProbe::NewHandlerProbe(bool installed) {
    probe_calls = 0;
    probe_thread = std::thread::id{};
    before_ = std::set_new_handler(installed ? probe_handler : nullptr);
}

NewHandlerProbe::~NewHandlerProbe() { std::set_new_handler(before_); }

int NewHandlerProbe::calls() const { return probe_calls; }

std::thread::id NewHandlerProbe::thread() const { return probe_thread; }
