// The engine's result state and its fatal-error path. Operations return no
// status: engine_ok tells whether the last one achieved its purpose, and an
// I/O failure is never handed back: check_io logs it in TVIOERR.OR and
// handle_fatal, run after every public operation, shows it and ends the run.
//
// TVIOERR.OR (current directory, CR LF lines, the first error of the run):
//   Database I/O Fatal Error generated at Mon Jan 07 09:05:30 1991
//   (empty line)
//   Error 100 Disk read error
//   (empty line)
//   File: C:\DATA\ADDRES1.DAT          only when a file name is known
//   Record: 12
#pragma once

#include <cstdint>
#include <ctime>

#include "engine/engine_thread.h"
#include "platform/dos_file.h"  // dos_error, the DOS code of the last failed call

// The result state is the calling thread's (engine_thread.h): a helper thread
// building an index of its own (key_builder.h) runs operations beside the
// main thread's. Each name stands for a field of the calling thread's
// object, as errno does, so it is read and assigned as a variable.
#define engine_ok (engine_thread_here().ok)         // outcome of the last operation
#define engine_error (engine_thread_here().error)   // error of the step in progress: 0, a DOS code or one below
#define engine_fatal (engine_thread_here().fatal)   // 0, or the error that was reported

// On a helper thread (EngineRole::helper) the fatal error stays the thread's
// own: check_io writes no report but keeps where it happened
// (engine_fatal_place), handle_fatal neither shows nor ends anything, and the
// main thread reports the error when it takes the helper's work over.
const FatalPlace& engine_fatal_place();

// Run by handle_fatal on the main thread before the fatal screen, so that no
// helper thread is left working while the program ends; nullptr for none.
extern void (*engine_fatal_hook)();

inline constexpr std::uint16_t error_short_read = 100;
inline constexpr std::uint16_t error_short_write = 101;
inline constexpr std::uint16_t error_record_too_large = 1000;
inline constexpr std::uint16_t error_record_too_small = 1001;
inline constexpr std::uint16_t error_key_too_long = 1002;
inline constexpr std::uint16_t error_data_size_mismatch = 1003;
inline constexpr std::uint16_t error_index_size_mismatch = 1004;
inline constexpr std::uint16_t error_page_stack_memory = 1005;
inline constexpr std::uint16_t error_status_alter = 2000;

// When no error has been reported yet and engine_error is set: writes the
// report for it and makes it the fatal error. Later errors change nothing.
void check_io(const char* file_name, std::int32_t record);

// The text for an error number; "UnRecognized" for a number without one.
const char* error_message(std::uint16_t error);

// Writes TVIOERR.OR for engine_error; a report file that cannot be made is
// passed over in silence. An empty file name leaves out the file lines.
void write_error_report(const char* file_name, std::int32_t record);

// With a fatal error set: the three-line screen, one key, std::exit(0).
void handle_fatal();

void engine_clear_error();

// The 24-character time of the report, "Mon Jan 07 09:05:30 1991", into out
// (25 bytes with the NUL); English names whatever the locale.
void error_time_text(const std::tm& when, char* out);
