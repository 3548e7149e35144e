// The engine's state of one thread: its result state, its fatal error, its
// work buffer, page stack and page pool, and the working state of the add or
// delete in progress. Engine code reaches the calling thread's object through
// one thread-local pointer (engine_thread_here), so a helper thread running
// index operations beside the main thread (key_builder.h) works on state of
// its own with the very same code, and what differs between the two is data
// set when the object is begun: who reports a fatal error, and where the
// page stack's memory comes from.
//
// States of an object and the calls that move it:
//   not begun  -> begun    engine_thread_begin(thread, role), on the thread
//                          that is to use it; role main or helper
//   begun      -> ended    engine_thread_end, on that same thread, which gives
//                          its page stack and pool back through its allocator
//   ended      -> begun    engine_thread_begin again (a fresh object, as new)
// The main thread's object (the process-wide one) is begun as main before
// the program runs: the main thread needs no begin, and nothing ends it.
//
// Roles, kept as data:
//   main    check_io writes TVIOERR.OR and handle_fatal shows the fatal
//           screen and ends the run; the page stack's memory comes from the
//           program's heap (mem_alloc/mem_free of startup/memory.h).
//   helper  a fatal error stays the object's own: check_io keeps where it
//           happened (fatal_place), handle_fatal does nothing, and the owner
//           takes the error over; the page stack's memory comes from the
//           host's (operator new/delete), since the program's heap is the
//           main thread's alone and a failure there must reach the helper's
//           entry as std::bad_alloc.
// The page pool's images (page_pool.h) always come from the host's memory.
//
// Invariants:
//   1. Only the thread that began an object touches it while it is begun;
//      its owner reads it only after that thread has ended (joined).
//   2. The pointer of every thread starts at the main thread's object, so a
//      thread other than the main one begins an object of its own before
//      any engine call, and uses no engine call after engine_thread_end.
//   3. An object is begun on at most one thread at a time, and outlives the
//      time it is begun (engine_thread_end is reached also when an exception
//      leaves the helper's work: EngineThreadScope).
//   4. The page stack and pool of an object are made by page_stack_init on
//      its thread and given back by engine_thread_end, through the allocator
//      it was begun with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/index_file.h"
#include "engine/page_stack.h"

enum class EngineRole : std::uint8_t { main, helper };
enum class EngineThreadState : std::uint8_t { not_begun, begun, ended };

// Where a fatal error of a helper happened, for its owner to report.
struct FatalPlace {
    char file_name[4096];
    std::int32_t record;
};

// The allocator of the page stack's blocks (work buffer, slots, images).
struct EngineMemory {
    void* (*take)(std::size_t size);
    void (*give_back)(void* block);
};

struct EngineThread {
    EngineThreadState state = EngineThreadState::not_begun;
    EngineRole role = EngineRole::main;
    EngineMemory memory{};

    // Result state (engine_error.h): engine_ok, engine_error and engine_fatal
    // stand for these of the calling thread.
    bool ok = true;                // outcome of the last operation
    std::uint16_t error = 0;       // error of the step in progress
    std::uint16_t fatal = 0;       // 0, or the error that was reported (or kept)

    // The work buffer (data_file.h) and the page stack (page_stack.h).
    std::uint8_t* work_buffer = nullptr;
    bool stack_done = false;               // page_stack_init has run
    PageSlot* slots = nullptr;
    std::array<std::uint8_t, page_slot_count> usage_order{1, 2, 3, 4};
    IndexPage* slot_images = nullptr;      // the slots' first images (they move to the recent images and back)
    RecentImage* recent = nullptr;         // the recent images (page_stack.cpp), nullptr if none could be had
    IndexPage* recent_images = nullptr;    // their first images

    // The page pool (page_pool.h); copies are the numbers of their first
    // lines in the ring, -1 for none.
    // pool_capacity and pool_page_bytes, set before the pool is made, ask for
    // room for more pages than page_pool_size (0: that many) and for pages of
    // at most that size (0: the largest); the pool made has room for
    // pool_held_max such pages, and for more of them in the short form.
    // pool_own_index, set with them, is the index the thread works on, whose
    // pages the pool finds by number and, once it is full, keeps in the
    // short form (page_pool.h).
    std::int32_t pool_capacity = 0;
    std::uint32_t pool_page_bytes = 0;
    const IndexFile* pool_own_index = nullptr;
    bool pool_own_short = true;            // cleared when a page of it read from its file is not for the short form
    std::int32_t* pool_table = nullptr;    // copy + 1 of each page of pool_own_index, 0 for none
    std::int32_t pool_table_pages = 0;
    std::int32_t pool_held_max = 0;
    int pool_bucket_bits = 0;
    std::uint8_t* pool_region = nullptr;   // the block all the arrays below lie in
    std::int32_t* pool_buckets = nullptr;
    std::int32_t* pool_order = nullptr;    // room to sort the copies by page
    std::uint8_t* pool_scratch = nullptr;  // room to convert a copy (an image, a disk form, a short form)
    std::uint8_t* pool_ring = nullptr;     // the copies: pool_lines lines of 64 bytes
    std::int32_t pool_lines = 0;
    std::int32_t pool_limit = 0;           // the ring's end so far, up to pool_lines
    std::int32_t pool_head = 0;            // where the next copy goes
    std::int32_t pool_tail = 0;            // the oldest copy
    std::int32_t pool_used = 0;            // lines from the tail round to the head
    std::int32_t pool_live = 0;            // lines of the copies held
    std::uint32_t pool_changes = 0;        // changed copies put so far
    std::int32_t pool_settled = 0;         // page_pool_write_settled has gone up to this page

    // The working state of one add or delete (index_key.h).
    IndexFile* op_index = nullptr;
    SearchKey op_search{};                 // the operation's key, made ready for comparing
    std::int32_t op_ref = 0;
    std::int32_t* op_ref_out = nullptr;
    PageItem pending{};                    // the item carried up while pages split
    bool pass_up = false;
    bool underflow = false;
    std::int32_t victim_page = 0;          // the page of the entry being replaced by its predecessor
    int victim_position = 0;

    // A helper's: where `fatal` happened. Last, as it is large and seldom
    // read, so the fields above share a few cache lines.
    FatalPlace fatal_place{};
};

// The calling thread's object; the main thread's unless the thread began one.
extern constinit thread_local EngineThread* engine_thread_current;
inline EngineThread& engine_thread_here() { return *engine_thread_current; }

// Makes `thread` (not begun or ended) the calling thread's, begun in `role`
// with its result state clear and no page stack yet. Allocates nothing.
void engine_thread_begin(EngineThread& thread, EngineRole role);
// Gives the calling thread's page stack and pool back, ends its object and
// clears the thread's pointer.
void engine_thread_end();

// Begins an object for a scope and ends it however the scope is left.
class EngineThreadScope {
public:
    EngineThreadScope(EngineThread& thread, EngineRole role) { engine_thread_begin(thread, role); }
    ~EngineThreadScope() { engine_thread_end(); }
    EngineThreadScope(const EngineThreadScope&) = delete;
    EngineThreadScope& operator=(const EngineThreadScope&) = delete;
};
