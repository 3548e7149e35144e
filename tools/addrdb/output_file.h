// A file that appears whole or not at all: written to a new temporary file in
// its directory (created exclusively, never through a link at its name) and
// renamed to its name only when complete and on the disk; on any failure the
// temporary goes and nothing is left at the name. An existing file at the
// name is refused unless replacing it was asked for.
#pragma once

#include <string>

namespace addrdb {

struct OutputFile {
    std::string path;      // the name the file takes when complete, as given
    std::string target;    // the same name in its directory with every link resolved
    std::string temp;      // the temporary file, "" once renamed or removed
    int fd = -1;           // the temporary, open for writing
    bool replace = false;  // an existing file at path may be replaced
};

// Creates the temporary for `path`. False with the reason in error (an
// existing file at path without `replace`, or no temporary could be made).
bool output_file_create(const std::string& path, bool replace, OutputFile& out, std::string& error);

// Commits the temporary to the disk, checks that the file at its name is still
// the one made, and renames it to the output's name (atomically refusing one
// that appeared meanwhile unless replace). False with the reason in error;
// the temporary is removed then.
bool output_file_commit(OutputFile& out, std::string& error);

// Closes and removes the temporary (nothing at the output's name is touched).
void output_file_discard(OutputFile& out);

}  // namespace addrdb
