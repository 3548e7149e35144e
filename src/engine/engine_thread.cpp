#include "engine/engine_thread.h"

#include <new>

#include "startup/memory.h"

namespace {

void* host_take(std::size_t size) { return ::operator new(size); }
void host_give_back(void* block) { ::operator delete(block); }

constexpr EngineThread thread_begun(EngineRole role) {
    EngineThread thread{};
    thread.state = EngineThreadState::begun;
    thread.role = role;
    thread.memory = role == EngineRole::main ? EngineMemory{mem_alloc, mem_free}
                                              : EngineMemory{host_take, host_give_back};
    return thread;
}

// The main thread's, begun before anything runs: the engine works on it
// without engine_init or a begin, from static initialisers on.
constinit EngineThread main_thread = thread_begun(EngineRole::main);

}  // namespace

constinit thread_local EngineThread* engine_thread_current = &main_thread;

void engine_thread_begin(EngineThread& thread, EngineRole role) {
    thread = thread_begun(role);
    engine_thread_current = &thread;
}

void engine_thread_end() {
    page_stack_end();
    engine_thread_current->state = EngineThreadState::ended;
    engine_thread_current = nullptr;
}
