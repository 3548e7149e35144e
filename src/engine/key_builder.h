// The key builder: an index built on a helper thread while the main thread
// goes on with other work, so that a run reading its records once makes all
// of their indexes at the same time.
//
// The main thread hands over (data reference, key) pairs in order; the helper
// adds them with index_key_add, in that order, on a page stack and pool of its
// own, so the index file ends up byte for byte as if the main thread had added
// them itself. The helper stops adding at the first key the index refuses and
// at a fatal error; it keeps taking (and dropping) keys after that, so the
// main thread never waits for it, and key_builder_finish tells what was done.
//
// A helper whose allocation fails (std::bad_alloc on its thread) ends at once
// without drawing or exiting, and its builder records it: the main thread's
// next key_builder_give that publishes a batch or waits for room, or its
// key_builder_finish, makes the memory stop there (startup/memory.h), so the
// main thread never waits for a helper that has ended. key_builder_cancel
// drops the failure with the keys.
//
// While the helper runs, the index belongs to it: the main thread touches
// neither the index nor its file until key_builder_finish or
// key_builder_cancel has returned. The file's blocks are in a part of the
// block cache of its own meanwhile (cache_file_set_apart), so neither thread
// ever waits for the other's; when the builder is gone they have been
// written out, and the file is back in the shared part with none held.
//
// The helper is a job of platform/helper_thread.h, started by
// key_builder_start and joined by key_builder_finish or key_builder_cancel on
// the main thread, its owner. A program that ends while one runs (std::exit
// from anywhere) has it cancelled by the exit policy there, before the block
// cache writes the files out.
#pragma once

#include <cstdint>

#include "engine/engine_error.h"
#include "engine/index_file.h"

// A builder and its helper thread.
struct KeyBuilder;

// Starts a helper on an open, empty index. `records`: the records of the
// data file whose keys come, in the order of their numbers (0: not known),
// by which the helper tells how large the index is to grow once its first
// keys have come (page_pool_expect). nullptr when no thread or no part of
// the block cache could be had: nothing has changed then, and the caller
// adds the keys itself.
KeyBuilder* key_builder_start(IndexFile* index, std::int32_t records = 0);

// Hands over one key (a NUL-terminated text; it is cut to the index's key
// length as index_key_add cuts it). Waits only when the helper is many keys
// behind.
void key_builder_give(KeyBuilder* builder, std::int32_t data_ref, const char* key);

struct KeyBuilderEnd {
    std::int64_t added = 0;          // keys added
    std::int32_t last_added = 0;     // data reference of the last key added, 0 for none
    bool refused = false;            // the index refused the key after last_added
    std::uint16_t fatal = 0;         // the helper's fatal error, 0 for none
    FatalPlace place{};              // where it happened
};

// No more keys: the helper adds those handed over, writes the index's
// changed pages out and ends, while the caller goes on. Closing every builder
// before finishing any lets them write their indexes out at the same time.
// No key may be given after it; key_builder_finish still ends the builder.
void key_builder_close(KeyBuilder* builder);

// No more keys (key_builder_close, if not done yet): waits until every key
// handed over is added (or the helper stopped) and the index's changed pages
// are written to its file (as page_stack_flush does; the status record is the
// caller's to write), ends the helper and frees the builder.
KeyBuilderEnd key_builder_finish(KeyBuilder* builder);

// Ends the helper as soon as it is between two keys and frees the builder;
// the index's pages not yet written are lost, so the index is only fit to be
// deleted or made again. Nothing for nullptr.
void key_builder_cancel(KeyBuilder* builder);
// Cancels every builder still running (a fatal error, the program's end).
void key_builders_cancel();
