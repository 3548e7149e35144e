// The program's command-line words as the old system saw them: word 0 is the
// program path, the others are the arguments. The program entry stores them
// once; every module that scans switches reads them from here.
#pragma once

void cmdline_set(int argc, const char* const* argv);
int cmdline_count();                // the program path included
const char* cmdline_word(int i);    // "" for a word that does not exist
