// Data files: fixed-length records in a plain file, record 0 holding the
// file's status, freed records threaded on a last-in first-out chain and
// reused by later additions. Index files keep their pages on the same layer.
//
// File layout: record n occupies bytes n*R .. n*R+R-1 (R = 20..1024; for an
// index file R is its page size). Positions are computed in 64 bits.
//
// Record 0, the status record (little-endian, signed 32-bit):
//   OFFSET  SIZE  DESCRIPTION
//        0     4  first free: first record of the free chain, -1 when empty
//        4     4  free count: records on the free chain
//        8     4  root page: index files only (0 = empty tree); 0 in data files
//       12     4  record count including record 0, as of the last status write
//                 (0 in a file created and not yet closed)
//       16     4  record size R in the low 16 bits, 0 in the high 16 bits
//       20   R-20 zeros
//
// Every record starts with a 4-byte header: 0 for a record in use, -2 for a
// memo record, else (freed) the next record of the free chain or -1. The
// engine writes headers only when it frees a record; the caller's record
// image carries its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t record_size_min = 20;
inline constexpr std::uint16_t record_size_max = 1024;
inline constexpr std::size_t status_record_size = 20;

// The full path as given: a name is never cut, since a cut name would open
// another file. A longer name fails to open (DOS code 3).
inline constexpr std::size_t file_name_size = 4096;

struct StatusRecord {
    std::int32_t first_free;    // -1 when the chain is empty
    std::int32_t free_count;
    std::int32_t root_page;     // index files only
    std::int32_t record_count;  // as stored; not used on open
    std::int32_t record_size;   // as stored (low 16 bits)
};

struct DataFile {
    std::int16_t handle;        // -1 after a failed create or open
    std::uint16_t record_size;  // R
    std::array<char, file_name_size> name;  // as passed to create or open
    StatusRecord status;        // authoritative while the file is open
    std::int32_t record_count;  // records in the file: record 0 and freed ones included
};

// Engine settings.
extern std::uint8_t allow_size_change;  // 1: a different stored record size is taken over on open
inline constexpr std::uint16_t create_attribute = 0;  // normal file
inline constexpr std::uint8_t open_mode = 2;           // read/write
extern std::int16_t next_high_handle;  // where the next low handle is moved (21 at start)

// The size of a thread's work buffer (status records, free-chain links, pages
// in their disk form): EngineThread::work_buffer, made by page_stack_init.
inline constexpr std::size_t work_buffer_size = 1814;

void engine_init();

void data_file_create(DataFile* file, const char* name, std::uint16_t record_size);
void data_file_open(DataFile* file, const char* name, std::uint16_t record_size);
void data_file_close(DataFile* file);
void data_file_flush(DataFile* file);
// The records written so far start for the disk while the caller goes on
// (dos_file_write_out), so that a later flush of a finished file has little
// left to wait for. Nothing is reported: a failed write stays the file's, and
// its flush reports it.
void data_file_write_out(DataFile* file);
// A flush in two steps, so that the files of a run go to the disk together:
// the status record and the pending writes reach the host at once, the disk
// meanwhile (dos_file_commit_begin), and the file may be closed after it.
// engine_commits_wait waits for every flush begun; one that failed is the
// fatal error of its file.
void data_file_flush_begin(DataFile* file);
void engine_commits_wait();
// Waits for every flush begun and forgets how it went: its files are going.
void engine_commits_drop();
// Closes a file that nothing has changed since its flush: nothing is written
// again, so a finished file that other threads are reading (for its mark in
// a journal) keeps its bytes and its modification time. A change made after
// the flush would be lost.
void data_file_close_flushed(DataFile* file);
void data_file_erase(DataFile* file);
void data_record_add(DataFile* file, std::int32_t& record, const void* image);
void data_record_read(DataFile* file, std::int32_t record, void* buffer);
void data_record_write(DataFile* file, std::int32_t record, const void* image);
void data_record_delete(DataFile* file, std::int32_t record);
std::int32_t data_file_length(DataFile* file);
std::int32_t data_file_used_records(DataFile* file);

// The record layer under the public operations, shared with the index files
// and the page stack. None of them runs handle_fatal; all return at once while
// a fatal error is set.

// Forces a record size into 20..1024.
std::uint16_t record_size_limit(std::uint16_t record_size);
// Clears the block and creates (or opens) the file, moving a low handle up;
// the handle stays -1 when DOS refused (dos_error says why).
void data_file_begin(DataFile* file, const char* name, std::uint16_t record_size, bool create);
// First status of a new file, written as record 0; record count := 1.
void data_status_init(DataFile* file);
// Reads record 0 into the status copy; record count := file length / R. A
// stored record size other than R is taken over with allow_size_change, else
// reported as size_mismatch_error.
void data_status_load(DataFile* file, std::uint16_t size_mismatch_error);
// Writes the status copy as record 0 with the current record count and R.
void data_status_write(DataFile* file);
// Ends with the DOS close; reports a close failure.
void data_file_finish(DataFile* file);
// Status write and close.
void data_file_shut(DataFile* file);
// Commits the file to disk; reports a failure.
void data_file_commit(DataFile* file);
void data_file_commit_begin(DataFile* file);
// Record n from or to a buffer of R bytes; a short transfer is error 100/101.
void data_record_fetch(DataFile* file, std::int32_t record, void* buffer);
void data_record_store(DataFile* file, std::int32_t record, const void* image);
// A number for a new record: the head of the free chain, else the end.
void data_record_allocate(DataFile* file, std::int32_t& record);
// Puts record n on the free chain (its link written from the work buffer).
void data_record_release(DataFile* file, std::int32_t record);

// Little-endian fields at a byte offset.
inline std::int32_t bytes_get_i32(const std::uint8_t* at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) |
                                     static_cast<std::uint32_t>(at[1]) << 8 |
                                     static_cast<std::uint32_t>(at[2]) << 16 |
                                     static_cast<std::uint32_t>(at[3]) << 24);
}
inline void bytes_put_i32(std::uint8_t* at, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at[2] = static_cast<std::uint8_t>(v >> 16);
    at[3] = static_cast<std::uint8_t>(v >> 24);
}
