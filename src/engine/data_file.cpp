/*
 * Keeps files of fixed-size records, with record 0 as a status record that heads a chain of free
 * records. The record count and chain head are worked on in the DataFile in memory and reach the
 * disk only when the status is written, at a flush or close. The inner steps pass errors to
 * check_io and do nothing once engine_fatal is set, so they can be run one after another. The
 * outer calls built on them set engine_ok where they have a result to give and end in
 * handle_fatal. Commits may be begun for several files and waited for together later.
 */
#include "engine/data_file.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/page_stack.h"
#include "input/keyboard.h"
#include "platform/dos_file.h"
#include "startup/memory.h"

std::uint8_t allow_size_change = 0;
std::int16_t next_high_handle = 21;

namespace {

bool engine_done = false;

// Handles 1 to 19 are moved above the standard range, so that the files the
// engine keeps open do not use up the numbers every other part of the program
// gets from DOS. A number already in use is passed over: force-duplicating
// onto it would close another open file.
constexpr std::int16_t low_handle_last = 19;

// Returns the handle to use from now on. One outside 1 to 19, a failed open's negative value
// included, comes back as it is, and so does a low one that cannot be duplicated, since the low
// handle still works. After a move the low handle is closed and next_high_handle steps past the
// number taken.
std::int16_t handle_place(std::int16_t handle) {
    if (handle < 1 || handle > low_handle_last) return handle;
    while (next_high_handle < dos_handle_count && dos_handle_open(next_high_handle)) ++next_high_handle;
    if (!dos_file_force_duplicate(handle, next_high_handle)) return handle;
    dos_file_close(handle);
    return next_high_handle++;
}

// The status copy to and from the first 20 bytes of the work buffer.
void status_encode(const StatusRecord& status, std::uint8_t* out) {
    bytes_put_i32(out + 0, status.first_free);
    bytes_put_i32(out + 4, status.free_count);
    bytes_put_i32(out + 8, status.root_page);
    bytes_put_i32(out + 12, status.record_count);
    // Only the low 16 bits of the size are stored; data_status_load compares the same 16 bits.
    bytes_put_i32(out + 16, status.record_size & 0xFFFF);
}

void status_decode(const std::uint8_t* in, StatusRecord& status) {
    status.first_free = bytes_get_i32(in + 0);
    status.free_count = bytes_get_i32(in + 4);
    status.root_page = bytes_get_i32(in + 8);
    status.record_count = bytes_get_i32(in + 12);
    status.record_size = bytes_get_i32(in + 16);
}

// Positions are 64-bit: record n of a large file lies beyond 2 GiB, where a
// 32-bit product would wrap onto another record.
bool record_seek(DataFile* file, std::int32_t record) {
    // Record 0 is at the start of the file, so record 3 of 100-byte records lies at 300. Record
    // 30000000 lies at 3000000000, past the 32-bit limit of 2147483647.
    const std::int64_t position = static_cast<std::int64_t>(record) * file->record_size;
    engine_error = 0;
    // A failed seek is tried once more before it counts, and the error reported is that of the
    // second try.
    if (dos_file_seek(file->handle, position, DosSeek::start) < 0 &&
        dos_file_seek(file->handle, position, DosSeek::start) < 0)
        engine_error = dos_error;
    check_io(file->name.data(), record);
    return engine_fatal == 0;
}

void status_alter_refuse(DataFile* file) {
    engine_error = error_status_alter;
    check_io(file->name.data(), 0);
}

}  // namespace

void engine_init() {
    // A later call returns here, so it cannot clear an error state already set.
    if (engine_done) return;
    engine_done = true;
    memory_init();
    kbd_init();
    engine_ok = true;
    engine_error = 0;
    engine_fatal = 0;
    page_stack_init();
}

std::uint16_t record_size_limit(std::uint16_t record_size) {
    if (record_size > record_size_max) return record_size_max;
    if (record_size < record_size_min) return record_size_min;
    return record_size;
}

void data_file_begin(DataFile* file, const char* name, std::uint16_t record_size, bool create) {
    *file = DataFile{};
    file->handle = -1;
    file->record_size = record_size;
    const std::size_t length = std::strlen(name);
    // The name must leave room for its terminating zero. One that is too long looks to the callers
    // like a failed open: the handle stays -1 and dos_error holds the reason.
    if (length >= file_name_size) {
        dos_error = dos_path_not_found;
        return;
    }
    std::memcpy(file->name.data(), name, length + 1);
    const std::int16_t handle = create ? dos_file_create(name, create_attribute) : dos_file_open(name, open_mode);
    if (handle >= 0) file->handle = handle_place(handle);
}

void data_status_init(DataFile* file) {
    if (engine_fatal != 0) return;
    std::uint8_t* const work_buffer = engine_thread_here().work_buffer;
    std::memset(work_buffer, 0, file->record_size);
    // -1 marks an empty free chain; 0 cannot, being the number of the status record.
    file->status.first_free = -1;
    file->status.record_size = file->record_size;
    status_encode(file->status, work_buffer);
    data_record_store(file, 0, work_buffer);
    // The status record counts, so the first record added gets number 1.
    file->record_count = 1;
}

void data_status_load(DataFile* file, std::uint16_t size_mismatch_error) {
    if (engine_fatal != 0) return;
    // The length first: a file too short for its status record gives the
    // short read of record 0 without a read, so that a pipe or device under
    // the file's name (of length 0) is not read, and waited on, forever.
    const std::int64_t length = dos_file_length(file->handle);
    engine_error = length < 0 ? dos_error : length < file->record_size ? error_short_read : 0;
    check_io(file->name.data(), 0);
    if (engine_fatal != 0) return;
    std::uint8_t* const work_buffer = engine_thread_here().work_buffer;
    data_record_fetch(file, 0, work_buffer);
    if (engine_fatal != 0) return;
    status_decode(work_buffer, file->status);
    // The count comes from the length, not from the status record: 1050 bytes of 100-byte records
    // give 10, record 0 included, and the 50 bytes left over are not counted.
    const std::int64_t records = length / file->record_size;
    file->record_count = records > std::numeric_limits<std::int32_t>::max()
                             ? std::numeric_limits<std::int32_t>::max()
                             : static_cast<std::int32_t>(records);
    if ((file->status.record_size & 0xFFFF) == file->record_size) return;
    // With allow_size_change set, the caller's size replaces the stored one, and the count above
    // was already taken with it. Otherwise the mismatch is reported under the error number the
    // caller chose.
    if (allow_size_change != 0) {
        file->status.record_size = file->record_size;
    } else {
        engine_error = size_mismatch_error;
        check_io(file->name.data(), 0);
    }
}

void data_status_write(DataFile* file) {
    if (engine_fatal != 0) return;
    std::uint8_t* const work_buffer = engine_thread_here().work_buffer;
    std::memset(work_buffer, 0, file->record_size);
    file->status.record_count = file->record_count;
    file->status.record_size = file->record_size;
    status_encode(file->status, work_buffer);
    data_record_store(file, 0, work_buffer);
}

void data_file_finish(DataFile* file) {
    if (engine_fatal != 0) return;
    engine_error = dos_file_close(file->handle) ? 0 : dos_error;
    // A closed block must not reach a handle number DOS may hand out again.
    file->handle = -1;
    check_io(file->name.data(), 0);
}

void data_file_shut(DataFile* file) {
    // The status must go first, as it is written through the handle that the finish closes.
    data_status_write(file);
    data_file_finish(file);
}

void data_file_commit(DataFile* file) {
    if (engine_fatal != 0) return;
    engine_error = dos_file_commit(file->handle) ? 0 : dos_error;
    check_io(file->name.data(), 0);
}

namespace {

// The commits begun and not yet waited for, each by its ticket beside the
// name of its file, so that the one that failed is named by its own ticket.
struct BegunCommit {
    DosCommitTicket ticket;
    std::string name;
};
// The names are copies, so a DataFile may be closed or reused before its commit is waited for.
std::vector<BegunCommit> begun_commits;

}  // namespace

void data_file_commit_begin(DataFile* file) {
    if (engine_fatal != 0) return;
    DosCommitTicket ticket = 0;
    engine_error = dos_file_commit_begin(file->handle, ticket) ? 0 : dos_error;
    if (engine_error == 0) begun_commits.push_back(BegunCommit{ticket, file->name.data()});
    check_io(file->name.data(), 0);
}

void engine_commits_wait() {
    DosCommitTicket failed = 0;
    // The wait is made even after a fatal error, so that no commit is left under way; its failure
    // is then not reported over the earlier one.
    const bool done = dos_commits_wait(failed);
    if (engine_fatal == 0 && !done) {
        for (const BegunCommit& c : begun_commits) {
            if (c.ticket != failed) continue;
            engine_error = dos_error;
            check_io(c.name.c_str(), 0);
            break;
        }
    }
    begun_commits.clear();
    handle_fatal();
}

// Drops the results, not the work: it still waits for the commits, but reports no failure and
// leaves dos_error as it was.
void engine_commits_drop() {
    DosCommitTicket failed = 0;
    const std::uint16_t kept = dos_error;
    dos_commits_wait(failed);
    dos_error = kept;
    begun_commits.clear();
}

void data_record_fetch(DataFile* file, std::int32_t record, void* buffer) {
    if (engine_fatal != 0 || !record_seek(file, record)) return;
    const std::int32_t got = dos_file_read(file->handle, buffer, file->record_size);
    // Fewer bytes than a whole record is an error too: 40 bytes of a 100-byte record give
    // error_short_read.
    engine_error = got < 0 ? dos_error : got < file->record_size ? error_short_read : 0;
    check_io(file->name.data(), record);
}

void data_record_store(DataFile* file, std::int32_t record, const void* image) {
    if (engine_fatal != 0 || !record_seek(file, record)) return;
    const std::int32_t put = dos_file_write(file->handle, image, file->record_size);
    engine_error = put < 0 ? dos_error : put < file->record_size ? error_short_write : 0;
    check_io(file->name.data(), record);
}

// Takes the head of the free chain, or else the number after the last record; the file itself
// grows only when that record is stored. Taking from the chain overwrites the work buffer, so an
// image for data_record_add must not lie there.
void data_record_allocate(DataFile* file, std::int32_t& record) {
    if (engine_fatal != 0) return;
    if (file->status.first_free == -1) {
        record = file->record_count++;
        return;
    }
    // A damaged chain leading to record 0 would hand out the status record.
    if (file->status.first_free == 0) {
        status_alter_refuse(file);
        return;
    }
    record = file->status.first_free;
    std::uint8_t* const work_buffer = engine_thread_here().work_buffer;
    data_record_fetch(file, record, work_buffer);
    if (engine_fatal != 0) return;
    // The first four bytes of a free record hold the number of the next free one, -1 at the last.
    file->status.first_free = bytes_get_i32(work_buffer);
    --file->status.free_count;
}

// Puts the record at the head of the chain, so the last one released is the first used again. With
// 7 at the head, releasing 4 writes 7 into record 4 and makes 4 the head; the next allocation
// returns 4 and puts 7 back.
void data_record_release(DataFile* file, std::int32_t record) {
    if (engine_fatal != 0) return;
    std::uint8_t* const work_buffer = engine_thread_here().work_buffer;
    bytes_put_i32(work_buffer, file->status.first_free);
    data_record_store(file, record, work_buffer);
    if (engine_fatal != 0) return;
    // The head changes only after the link is stored, so a failed write leaves the chain as it
    // was.
    file->status.first_free = record;
    ++file->status.free_count;
}

void data_file_create(DataFile* file, const char* name, std::uint16_t record_size) {
    if (engine_fatal == 0) {
        data_file_begin(file, name, record_size_limit(record_size), true);
        engine_ok = file->handle >= 0;
        if (!engine_ok) {
            // A file that cannot be created is no fatal error: the caller learns of it from
            // engine_ok.
            engine_error = 0;
        } else {
            data_status_init(file);
            engine_ok = engine_fatal == 0;
        }
    }
    handle_fatal();
}

void data_file_open(DataFile* file, const char* name, std::uint16_t record_size) {
    if (engine_fatal == 0) {
        data_file_begin(file, name, record_size_limit(record_size), false);
        engine_ok = file->handle >= 0;
        if (!engine_ok) {
            // The cause is left in engine_error without a call of check_io, so the caller can
            // decide what a file that does not open means.
            engine_error = dos_error;
        } else {
            data_status_load(file, error_data_size_mismatch);
        }
    }
    handle_fatal();
}

void data_file_close(DataFile* file) {
    data_file_shut(file);
    handle_fatal();
}

void data_file_flush(DataFile* file) {
    data_status_write(file);
    data_file_commit(file);
    handle_fatal();
}

void data_file_write_out(DataFile* file) {
    if (engine_fatal != 0) return;
    // A failure here leaves no trace, as the result is not looked at and dos_error is put back.
    const std::uint16_t kept = dos_error;
    dos_file_write_out(file->handle);
    dos_error = kept;
}

void data_file_flush_begin(DataFile* file) {
    // The status is written before the commit begins, so that the commit covers it.
    data_status_write(file);
    data_file_commit_begin(file);
    handle_fatal();
}

// Closes without writing the status, so the file must have been flushed after its last change; a
// record added since would be missing from the stored count and chain.
void data_file_close_flushed(DataFile* file) {
    data_file_finish(file);
    handle_fatal();
}

void data_file_erase(DataFile* file) {
    data_file_shut(file);
    // After a fatal error in the shut the file is not deleted.
    if (engine_fatal == 0) dos_file_delete(file->name.data());
    handle_fatal();
}

void data_record_add(DataFile* file, std::int32_t& record, const void* image) {
    if (engine_fatal == 0) {
        data_record_allocate(file, record);
        data_record_store(file, record, image);
        engine_ok = engine_fatal == 0;
    }
    handle_fatal();
}

void data_record_read(DataFile* file, std::int32_t record, void* buffer) {
    data_record_fetch(file, record, buffer);
    engine_ok = engine_fatal == 0;
    handle_fatal();
}

void data_record_write(DataFile* file, std::int32_t record, const void* image) {
    // Record 0 is refused, since an image written there would destroy the chain head and counts.
    if (record == 0) {
        status_alter_refuse(file);
    } else {
        data_record_store(file, record, image);
    }
    engine_ok = engine_fatal == 0;
    handle_fatal();
}

void data_record_delete(DataFile* file, std::int32_t record) {
    if (record == 0) {
        status_alter_refuse(file);
    } else {
        data_record_release(file, record);
    }
    engine_ok = engine_fatal == 0;
    handle_fatal();
}

std::int32_t data_file_length(DataFile* file) {
    handle_fatal();
    // Record 0 is counted, so this is also the number the next record gets when no free one is
    // left.
    return file->record_count;
}

std::int32_t data_file_used_records(DataFile* file) {
    handle_fatal();
    // The 1 is the status record: 11 records with 3 free leave 7 in use.
    return file->record_count - file->status.free_count - 1;
}
