/*
 * Turns an error code left by a failed step into a thread's one fatal error, then ends the run
 * over it. check_io accepts the first nonzero code, records where it happened and sets the fatal
 * code; handle_fatal acts on that code later. Since the two are separate, a step deep inside an
 * operation can fail and unwind before the screen is touched. Both work on the calling thread's
 * state, whose role decides between a report file with a screen and a note kept for the owner.
 */
#include "engine/engine_error.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/data_file.h"
#include "input/keyboard.h"
#include "platform/console.h"

void (*engine_fatal_hook)() = nullptr;

namespace {

constexpr const char* report_file_name = "TVIOERR.OR";
constexpr const char* fatal_screen_title = "Database I/O Fatal Error generated at  ";
constexpr const char* press_any_key = "Press Any Key to Continue";
constexpr const char* unrecognized = "UnRecognized";

struct ErrorText {
    std::uint16_t number;
    const char* text;
};

// Searched from the top by error_message, so a number needs one entry and the order is free.
constexpr ErrorText error_texts[] = {
    {1, "Invalid DOS function code"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Not enough memory"},
    {12, "Invalid file access code"},
    {15, "Invalid drive number"},
    {16, "Cannot remove current directory"},
    {17, "Cannot rename across drives"},
    {100, "Disk read error"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid numeric format"},
    {200, "Division by zero"},
    {201, "Range check error"},
    {202, "Stack overflow error"},
    {203, "Heap overflow error"},
    {204, "Invalid pointer operation"},
    {1000, "Record size is greater than max record size"},
    {1001, "Record size is too small"},
    {1002, "Key length is greater than max key length"},
    {1003, "Data File created with different record size"},
    {1004, "Index File created with different key or page size"},
    {1005, "Not enough memory for page stack"},
    {2000, "Illegal attempt to alter STATUS record"},
};

constexpr const char* weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The report is short; a file name of any length still fits, since it is
// written on its own.
constexpr std::size_t report_line_size = 160;

// Writes the whole text or returns false. The write call takes a 16-bit count, so a longer text
// goes out in parts: 70000 bytes as 65535 and then 4465. A short write is continued from where it
// stopped.
bool report_put(std::int16_t handle, const char* text) {
    const std::size_t length = std::strlen(text);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t part = length - done > 0xFFFF ? 0xFFFF : length - done;
        const std::int32_t put = dos_file_write(handle, text + done, static_cast<std::uint16_t>(part));
        // Zero counts as a failure too: with no progress the loop would never end.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

// Keeps the text at 24 characters whatever the fields hold, so it fits the 25 bytes. A weekday or
// month out of range falls back to the first name, and the numbers are reduced to their width.
void error_time_text(const std::tm& when, char* out) {
    const int weekday = when.tm_wday >= 0 && when.tm_wday < 7 ? when.tm_wday : 0;
    const int month = when.tm_mon >= 0 && when.tm_mon < 12 ? when.tm_mon : 0;
    // Going through unsigned keeps a negative field from printing a sign: -1 becomes 4294967295
    // and prints as 95.
    const auto two = [](int v) { return static_cast<unsigned>(v) % 100u; };
    const unsigned year = static_cast<unsigned>(when.tm_year + 1900) % 10000u;
    std::snprintf(out, 25, "%s %s %02u %02u:%02u:%02u %04u", weekday_names[weekday], month_names[month],
                  two(when.tm_mday), two(when.tm_hour), two(when.tm_min), two(when.tm_sec), year);
}

const char* error_message(std::uint16_t error) {
    for (const ErrorText& e : error_texts)
        if (e.number == error) return e.text;
    return unrecognized;
}

void write_error_report(const char* file_name, std::int32_t record) {
    // Written through the handle of its creation: the report is a new file
    // of its own, and opening the name again could reach whatever was put
    // under it meanwhile.
    const std::int16_t handle = dos_file_create(report_file_name, create_attribute);
    if (handle < 0) return;

    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    char when[25];
    if (local != nullptr) {
        error_time_text(*local, when);
    } else {
        // No local time could be had: the zeroed fields print as "Sun Jan 00 00:00:00 1900", and
        // the report is still written.
        error_time_text(std::tm{}, when);
    }
    char line[report_line_size];
    std::snprintf(line, sizeof line, "Database I/O Fatal Error generated at %s\r\n\r\n", when);
    // After the first failed write the later ones are skipped, but the handle is closed in either
    // case.
    bool ok = report_put(handle, line);
    std::snprintf(line, sizeof line, "Error %u %s\r\n\r\n", static_cast<unsigned>(engine_error),
                  error_message(engine_error));
    ok = ok && report_put(handle, line);
    if (ok && file_name != nullptr && file_name[0] != '\0') {
        ok = report_put(handle, "File: ") && report_put(handle, file_name);
        std::snprintf(line, sizeof line, "\r\nRecord: %ld\r\n", static_cast<long>(record));
        ok = ok && report_put(handle, line);
    }
    dos_file_close(handle);
}

// Does nothing unless an error is pending and no fatal one is set, so it can be called after any
// step. If error 100 at record 12 is followed by a 101, the thread's fatal error stays 100 and the
// place stays record 12.
void check_io(const char* file_name, std::int32_t record) {
    EngineThread& thread = engine_thread_here();
    if (thread.fatal != 0 || thread.error == 0) return;
    // The file layer writes behind, so a disk found full when buffered
    // records go out shows at a later seek, read, commit or close as DOS's
    // "disk full", a code without a text of its own here. What failed is a
    // write, and it is reported as the short write it would have been.
    if (thread.error == dos_disk_full) thread.error = error_short_write;
    if (thread.role == EngineRole::helper) {
        FatalPlace& place = thread.fatal_place;
        const std::size_t length = file_name == nullptr ? 0 : std::strlen(file_name);
        // A null name is kept as an empty one, and a name too long for the field is cut to leave
        // room for the NUL.
        const std::size_t kept = std::min(length, sizeof place.file_name - 1);
        if (kept > 0) std::memcpy(place.file_name, file_name, kept);
        place.file_name[kept] = '\0';
        place.record = record;
    } else {
        write_error_report(file_name, record);
    }
    // Set for both roles. From here on the test at the top turns later errors away, until
    // engine_clear_error.
    thread.fatal = thread.error;
}

const FatalPlace& engine_fatal_place() { return engine_thread_here().fatal_place; }

// Returns only when there is nothing to show or the thread is a helper; otherwise the run ends
// here, with exit status 0. Callers need no test of their own after it.
void handle_fatal() {
    const EngineThread& thread = engine_thread_here();
    if (thread.fatal == 0 || thread.role == EngineRole::helper) return;
    if (engine_fatal_hook != nullptr) engine_fatal_hook();
    char number[8];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(engine_fatal));
    console_goto(1, 1);
    console_clear_eol();
    console_write(fatal_screen_title);
    console_write(number);
    console_goto(1, 2);
    console_clear_eol();
    console_write(error_message(engine_fatal));
    console_goto(1, 3);
    console_clear_eol();
    console_write(press_any_key);
    getkey();
    std::exit(0);
}

// Leaves engine_ok and a helper's fatal_place as they were; only the two codes are reset, which
// lets check_io accept an error again.
void engine_clear_error() {
    engine_error = 0;
    engine_fatal = 0;
}
