// DOS path names on the host: the one drive C: is the host's root, `\` and `/`
// both separate, and each existing component is found whatever its case (an
// exact match first), while a name that does not exist yet is used as given.
// Relative names are relative to the host's current directory.
#pragma once

#include <string>

// The host path for a DOS path; "" for a drive other than C: (the caller then
// reports dos_path_not_found). There is no length limit.
std::string dos_path_to_host(const char* dos_path);

char dos_current_drive();  // 'C'

// Drive 0 is the current drive, 1 A:, 2 B:, 3 C:. out is the current directory
// without drive and leading separator, upper-cased (ASCII letters only), with
// backslashes: "HOME\\ME\\DATA", or "" at the root. false for any drive but C.
bool dos_current_directory(int drive, std::string& out);
