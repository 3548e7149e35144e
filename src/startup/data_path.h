// The data directory given on the command line, and DOS path names made
// absolute and canonical over the drive's current directory. Paths are as
// long as the host allows: nothing here cuts a path.
#pragma once

#include <string>

extern std::string data_directory;      // "C:\..." form; the current directory by default

// Sets the data directory from argument 1 unless that is an option ("-" or
// "/" first); false only when the result is empty.
bool data_path_check();

// Drive letter, colon, backslash and the drive's current directory; drive 0 is
// the current drive, 1 is A. False (the text cut after the backslash) when the
// drive has no current directory.
bool current_directory(std::string& out, int drive);
// Adds the drive and the drive's current directory where the path lacks them.
std::string& path_absolute(std::string& out, const char* path);
// Absolute, with "." and ".." parts resolved, doubled backslashes collapsed,
// '/' read as '\', and ASCII letters upper-cased.
std::string& path_canonical(std::string& out, const char* path);
