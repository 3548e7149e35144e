// The replacement journal of a data file: the renames that put a finished set
// of temporary files in the place of a data file and its indexes, written and
// committed before the first of them, so that a run cut off between them can
// be completed at the next start and the files never stay mixed.
//
// The journal is a short text file of lines ending in CR LF:
//   LINE        CONTENT
//   1           "ADDRFIX JOURNAL 3"        header with the format version
//   2 .. n+1    TEMP TARGET SIZE HASH      one rename each, in the order they
//               INODE TSIZE MTIME CTIME    are made: the temporary file's name,
//                                          the name it takes, its size in bytes
//                                          and the hash of its bytes; then what
//                                          the target name held when the
//                                          journal was written: its inode
//                                          number (0: nothing), size, and
//                                          modification and status change
//                                          times in nanoseconds (signed);
//                                          names are 1 to 12 characters
//                                          without their directory
//   n+2         "END" n HASH               the number of renames and the hash
//                                          of every byte before "END"
// and nothing after the last CR LF. Single blanks separate the fields;
// numbers are decimal without leading zeros (a time may carry a minus
// sign); a hash is written in 16
// upper-case hexadecimal digits: the END line's is the 64-bit FNV-1a hash of
// the bytes. A file's is taken in pieces of journal_mark_piece bytes (the
// last one shorter): each piece's hash takes the same steps from the start
// over its little-endian 64-bit words (the bytes of a last partial word one
// by one), and the file's takes them over its pieces' hashes as 64-bit
// numbers (an empty file has the start value), so that threads can share a
// large file. A file that is not exactly of this form (cut short by a crash
// while it was written, or changed since) is damaged.
//
// Version 2 differs only in the header ("ADDRFIX JOURNAL 2") and in a file's
// hash, the steps over all its words in one run. A journal of it, left by a
// run cut off before this version, is still completed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dos_file.h"
#include "platform/helper_thread.h"

inline constexpr const char* journal_header = "ADDRFIX JOURNAL 3";
inline constexpr const char* journal_header_words = "ADDRFIX JOURNAL 2";
inline constexpr std::int64_t journal_mark_piece = std::int64_t{1} << 20;
inline constexpr std::size_t journal_name_max = 12;
// More than any set of renames can take; a longer file is damaged.
inline constexpr std::int64_t journal_size_max = 4096;

// What a file was when it was finished: a file under another name is told
// from it by its bytes, not only by its size, since an old index file often
// has the size of the new one.
struct FileMark {
    std::int64_t size;
    std::uint64_t hash;
    bool operator==(const FileMark&) const = default;
};

// How a file's hash is taken: in pieces (version 3), or over its words in
// one run (version 2).
enum class MarkForm : std::uint8_t { pieces, words };

// What stood under a rename's target when the journal was written: a start
// completes a rename only over that very file, never over one that another
// program wrote or put there since. The device is not kept, as a disk may
// be numbered otherwise after the restart the journal is there for.
struct TargetMark {
    std::uint64_t inode;     // 0: no file under the name
    std::int64_t size;
    std::int64_t modified;   // nanoseconds
    std::int64_t changed;
    bool operator==(const TargetMark&) const = default;
};
TargetMark journal_target_mark(const DosFileIdentity& identity);

struct JournalEntry {
    std::string temp;      // the finished temporary file
    std::string target;    // the name it takes
    FileMark mark;         // of the temporary file
    TargetMark replaced = {};   // of the file under the target's name
    MarkForm form = MarkForm::pieces;   // of `mark`; one for every entry of a journal
    bool operator==(const JournalEntry&) const = default;
};

using JournalEntries = std::vector<JournalEntry>;

// The journal's bytes for at least one entry, of the version of the first
// entry's mark form.
std::string journal_encode(const JournalEntries& entries);
// False when text is not one whole journal of at least one entry.
bool journal_decode(const std::string& text, JournalEntries& entries);

// Creates the journal `name` (a whole DOS path) and commits it to the disk.
// The result is 0, or the error that stopped it, numbered as the engine's
// (a DOS code, or error_short_write for a write cut short; a full disk met
// at the commit is DOS's disk-full code, which the engine's report turns into
// the write error); then no journal is left under the name.
std::uint16_t journal_write(const char* name, const JournalEntries& entries);

enum class JournalLoad {
    absent,    // no file of that name
    damaged,   // there, but unreadable or not a whole journal
    loaded,
};
JournalLoad journal_load(const char* name, JournalEntries& entries);

// The size and hash of a file's bytes; false when it cannot be opened or read
// (dos_error says why).
bool journal_file_mark(const char* name, FileMark& mark, MarkForm form = MarkForm::pieces);
// The marks of several files at once, each read on a thread of its own:
// taken[i] tells whether names[i]'s mark could be taken.
void journal_files_mark(const std::vector<std::string>& names, std::vector<FileMark>& marks,
                        std::vector<bool>& taken, MarkForm form = MarkForm::pieces);

// The same marks taken on helper threads while the program goes on, for
// files that are finished (every write on the host already) and that nothing
// writes until the marks are ended: an asynchronous scan of the named files
// (dos_scan_begin), read straight from the host, their bytes shared out in
// spans of whole pieces among about `threads` helpers (the files' sizes are
// read at the begin; a file's last span runs to its end as it is when it is
// read). journal_marks_end waits for the marks (taking itself those no
// thread could be had for), gives them as journal_files_mark does and ends
// the job. A thread whose allocation fails only records it:
// journal_marks_end, on the main thread, makes the memory stop
// (startup/memory.h). The job is never nullptr.
struct MarksJob;
MarksJob* journal_marks_begin(const std::vector<std::string>& names, std::size_t threads = helper_cores());
void journal_marks_end(MarksJob* job, std::vector<FileMark>& marks, std::vector<bool>& taken);

// Where one rename stands, the files looked up in `directory` (a DOS path
// ending with a backslash).
enum class JournalState {
    pending,   // the temporary file is there as it was finished, a plain file,
               // and the target holds what it held when the journal was written
    done,      // the temporary file is gone and the target is that file
    missing,   // anything else: a file gone, or changed or put there since
};
JournalState journal_entry_state(const std::string& directory, const JournalEntry& entry);

// The renames of a journal still to be made, in order; false when the set
// can no longer be completed: an entry is missing, or one is done after one
// still pending, which the renames in their order cannot have left.
bool journal_pending(const std::string& directory, const JournalEntries& entries, JournalEntries& pending);
