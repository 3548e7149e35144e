// Runs one of the built programs (addrfix, addrdb) as a child process, the way
// a script does: given bytes on standard input, standard output and error
// captured, in a chosen working directory, bounded in time.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;        // exit status; -1 when the program did not exit normally
    int signal = 0;         // the signal that ended it, 0 if none
    bool timed_out = false; // killed after the time limit
    std::string out;        // standard output
    std::string err;        // standard error
};

struct ProgramRun {
    std::string program;              // path of the executable
    std::vector<std::string> args;    // arguments after the program name
    std::string input;                // bytes fed to standard input, then closed
    std::string directory;            // working directory; "" keeps the current one
    std::vector<std::string> env;     // NAME=VALUE added to the environment
    double seconds = 60;              // time limit
    // When not 0: the child's address space is limited to this many bytes
    // (RLIMIT_AS, as `ulimit -v` sets it) before the program starts.
    unsigned long long address_space_bytes = 0;
    // When set: standard input stays open after `input`; once `signal_when`
    // appears on standard output the signal is sent, and a moment later
    // `input_after_signal` is written and standard input closed.
    // With input_first, `input_after_signal` is written at once and the
    // signal follows signal_delay_ms later.
    int signal = 0;
    std::string signal_when;
    // With signal 0: called (in place of sending a signal) once signal_when
    // appears, while the program waits on that screen; then
    // input_after_signal is written as above.
    std::function<void()> on_seen;
    std::string input_after_signal;
    bool input_first = false;
    int signal_delay_ms = 300;
};

ProgramResult program_run(const ProgramRun& run);

// A program of the build tree (ADDR_BUILD_DIR).
std::string build_program(const char* name);

// Whole-file and directory helpers.
bool file_exists(const std::string& path);
std::vector<std::string> dir_list(const std::string& path);   // sorted names, no . and ..
