// The key passes of one data file: the record images each pass reads and the
// way each record's keys reach the new indexes, whether or not threads help.
// For a file of some size whose indexes all take equal keys, a key builder
// for each index (engine/key_builder.h) adds its keys on a helper thread of
// its own while the first pass reads the records (and, purging, copies them),
// in the order the passes would, so the new files are the same byte for byte;
// the later passes then add no key and only show their records go by, and as
// the first pass ends the new files are finished (file_work_finish) and
// marked for the journal on helper threads while those passes run. Otherwise
// each pass adds its own key. The run's record step is the same either way.
//
// Helpers are used only when every index takes equal keys, so that no key is
// refused (a record's number is never in an index twice) and no duplicate is
// ever resolved while they run, and only for files of key_helpers_from
// records or more (the test seam fix_seam_helper_from sets another count):
// for a small one the threads are not worth their start, and the run keeps
// one thread and one fixed order of writes.
//
// States, and the call that moves the passes to each:
//   started    key_passes_start: the builders run when they are wanted and
//              could all be started (none runs otherwise)
//   in a pass  key_pass_begin: records are read (key_pass_read) and their
//              keys taken (key_pass_key)
//   between    key_pass_end: after the first pass the builders' work is
//              taken over; when it left no key to add, the new files are
//              finished and their marks are being taken
//   marked     key_passes_marks: the marks are handed over, and with them the
//              wait for the new files' commits (engine_commits_wait)
//   ended      key_passes_end, or the destructor: builders cancelled, marks
//              and commits still under way dropped
//
// Invariants:
//   1. While the builders run, the main thread touches neither the new
//      indexes nor their files (key_builder.h).
//   2. A pass reads no record only when it adds no key (its builder added
//      them all): such a pass changes no record, and the first pass noted
//      which of the records it goes through are live. A pass that adds keys
//      reads each record, since resolving a duplicate rewrites records of
//      the temporary data file it reads.
//   3. Marks are taken only of finished files, and nothing writes those
//      files until the marks are handed over or dropped (file_work.h).
#pragma once

#include <cstdint>
#include <vector>

#include "app/catalogue.h"
#include "app/journal.h"

struct DataFile;
struct FileWork;
struct KeyBuilder;
struct KeyPasses;

inline constexpr std::int32_t key_helpers_from = 20000;

// Ends what still runs; nothing for passes already ended.
void key_passes_end(KeyPasses& passes);

struct KeyPasses {
    FileWork* work = nullptr;
    int key = 0;                    // the pass under way
    DataFile* source = nullptr;     // the file it reads
    std::int32_t bound = 0;         // its last record
    bool helpers = false;           // the builders run (the first pass)
    KeyBuilder* builders[catalogue_key_max + 1] = {};
    // Pass k adds no key of a record up to built_through[k]: its builder
    // added them; with built_whole[k] it adds none at all.
    std::int32_t built_through[catalogue_key_max + 1] = {};
    bool built_whole[catalogue_key_max + 1] = {};
    // While the builders run: by number in the later passes' file (the
    // temporary data file when purging), the records given their keys.
    std::vector<bool> live;
    MarksJob* marks = nullptr;      // the finished files' marks being taken
    bool commits_begun = false;     // the finished files' commits, not yet handed over

    KeyPasses() = default;
    KeyPasses(const KeyPasses&) = delete;
    KeyPasses& operator=(const KeyPasses&) = delete;
    ~KeyPasses() { key_passes_end(*this); }
};

// The passes over the `records` records of a begun work.
void key_passes_start(KeyPasses& passes, FileWork& work, std::int32_t records);

// Pass `key` over records 1 to `bound`: of the data file in the first pass or
// when not purging, else of the temporary data file.
void key_pass_begin(KeyPasses& passes, int key, std::int32_t bound);

// Record r of the pass: true when it is a live record. Its image is then in
// record_buffer, as is that of every record of a pass that adds keys; a pass
// that adds none reads no record (invariant 2).
bool key_pass_read(KeyPasses& passes, std::int32_t r);

// Whether the pass under way only shows its records go by: it reads no
// record and adds no key (its builder added them all).
bool key_pass_shows_only(const KeyPasses& passes);
// Of records first to last of such a pass, the last it finds live (as
// key_pass_read would); 0 when none is.
std::int32_t key_pass_last_live(const KeyPasses& passes, std::int32_t first, std::int32_t last);

// The keys of the record in record_buffer, numbered `reference` in the new
// files. False when the pass's index refused its key, which is then left in
// key_text (a buffer of text_buffer_size) for the caller to show.
bool key_pass_key(KeyPasses& passes, std::int32_t reference, char* key_text);

struct PassEnd {
    // The first pass's index refused a key its builder was given, which an
    // index taking equal keys never does for a new record: the new files
    // cannot be trusted to be whole.
    bool refused = false;
    // Every index was built whole: the later passes add no key, and the new
    // files are finished and being marked.
    bool finished = false;
};
// The end of the pass under way. A fatal error a builder met is the run's,
// reported as if met here.
PassEnd key_pass_end(KeyPasses& passes);

// The marks of the work's new files for the journal, in the order of their
// renames: those taken while the later passes ran, or taken now of the
// files just closed. The caller waits for their commits after this.
void key_passes_marks(KeyPasses& passes, std::vector<FileMark>& marks, std::vector<bool>& taken);
