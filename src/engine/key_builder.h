// The key builder: one index built on a helper thread while the main thread
// goes on with other work, so that a run that makes two indexes from the same
// records makes the second while it makes the first.
//
// The main thread hands over (data reference, key) pairs in order; the helper
// adds them with index_key_add, in that order, on a page stack and pool of its
// own, so the index file ends up byte for byte as if the main thread had added
// them itself. The helper stops adding at the first key the index refuses and
// at a fatal error; it keeps taking (and dropping) keys after that, so the
// main thread never waits for it, and key_builder_finish tells what was done.
//
// While the helper runs, the index belongs to it: the main thread touches
// neither the index nor its file until key_builder_finish or
// key_builder_cancel has returned. The block cache is shared under its lock
// meanwhile (cache_share).
#pragma once

#include <cstdint>

#include "engine/engine_error.h"
#include "engine/index_file.h"

// Starts the helper on an open, empty index. False when no thread could be
// made: nothing has changed then, and the caller adds the keys itself.
bool key_builder_start(IndexFile* index);
// Asked for every record of a pass, so it is only a flag.
extern bool key_builder_active;
inline bool key_builder_running() { return key_builder_active; }

// Hands over one key (a NUL-terminated text; it is cut to the index's key
// length as index_key_add cuts it). Waits only when the helper is many keys
// behind.
void key_builder_give(std::int32_t data_ref, const char* key);

struct KeyBuilderEnd {
    std::int64_t added = 0;          // keys added
    std::int32_t last_added = 0;     // data reference of the last key added, 0 for none
    bool refused = false;            // the index refused the key after last_added
    std::uint16_t fatal = 0;         // the helper's fatal error, 0 for none
    FatalPlace place{};              // where it happened
};

// No more keys: waits until every key handed over is added (or the helper
// stopped), writes the index's changed pages to its file (as page_stack_flush
// does; the status record is the caller's to write) and ends the helper.
KeyBuilderEnd key_builder_finish();

// Ends the helper as soon as it is between two keys; the index's pages not yet
// written are lost, so the index is only fit to be deleted or made again.
// Nothing when no helper runs.
void key_builder_cancel();
