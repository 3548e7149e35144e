// addrfix: the file recovery program of the ADDRESS database.
#include <cstdio>
#include <cstring>

#include "app/fix_run.h"
#include "platform/cmdline.h"

namespace {

constexpr const char* help_switch = "--help";

constexpr const char* usage_text =
    "Usage: addrfix [DATADIR] [switches]\n"
    "\n"
    "Purges the deleted records of ADDRES1.DAT and rebuilds its index files\n"
    "ADDRES1.K1 and ADDRES1.K2 in the data directory.\n"
    "\n"
    "  DATADIR   the data directory; it must be the first argument. Without it\n"
    "            the current directory is used.\n"
    "  -CS       write to the screen as on a CGA adapter (snow checking)\n"
    "  -LCD      use the monochrome colours (LCD and black-and-white screens)\n"
    "  -K        read keys with the standard keyboard functions, not the\n"
    "            enhanced ones\n"
    "            Switches may start with / in place of -, in any case.\n"
    "  --help    show this text and end, touching neither screen nor files\n"
    "\n"
    "Scripted use: when standard input is not a terminal, keys are read from\n"
    "it (terminal escape sequences, e.g. printf '\\e[21~' for F10), and at its\n"
    "end every key read is Esc. When standard output is not a terminal, each\n"
    "screen the program waits on is printed to it as text:\n"
    "    printf '\\e[21~' | addrfix DATADIR > transcript.txt\n"
    "\n"
    "Exit status:\n"
    "  0  every selected file was completed (also after a fatal error report)\n"
    "  1  no file was treated (Esc on the first screen, a refusal, a file that\n"
    "     cannot be opened or a temporary file that cannot be created)\n"
    "  2  the run was stopped by the user (or by SIGTERM/SIGHUP)\n";

bool help_asked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], help_switch) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    cmdline_set(argc, argv);
    if (help_asked(argc, argv)) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    return fix_run();
}
