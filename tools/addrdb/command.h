// The addrdb command line: which command, its directory and options, and the
// short usage for --help and for anything it does not understand.
#pragma once

#include <cstdio>

namespace addrdb {

// Runs one command line (argv[0] is the program); returns the exit status.
int command_run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace addrdb
