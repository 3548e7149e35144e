// addrfix: the file recovery program of the ADDRESS database.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/fix_run.h"
#include "platform/cmdline.h"

namespace {

constexpr const char* help_switch = "--help";
constexpr const char* version_switch = "--version";
constexpr const char* version_text = "addrfix " ADDR_VERSION "\n";
constexpr const char* unknown_option_text = "addrfix: unknown option '%s' (see addrfix --help)\n";
constexpr int exit_unknown_option = 2;

constexpr const char* usage_text =
    "Usage: addrfix [DATADIR] [switches]\n"
    "\n"
    "Purges the deleted records of ADDRES1.DAT and rebuilds its index files\n"
    "ADDRES1.K1 and ADDRES1.K2 in the data directory.\n"
    "\n"
    "  DATADIR   the data directory; it must be the first argument. Without it\n"
    "            the current directory is used. Host paths (/home/me/data) and\n"
    "            DOS paths of drive C: (C:\\DATA, the host's root) both serve.\n"
    "  -CS       write to the screen as on a CGA adapter (snow checking)\n"
    "  -LCD      use the monochrome colours (LCD and black-and-white screens)\n"
    "  -K        read keys with the standard keyboard functions, not the\n"
    "            enhanced ones\n"
    "  --help    show this text and end, touching neither screen nor files\n"
    "Switches may start with / in place of -, their letters in any case.\n"
    "\n"
    "Scripted use: when standard input is not a terminal, keys are read from\n"
    "it (terminal escape sequences, e.g. printf '\\e[21~' for F10), and at its\n"
    "end every key read is Esc. When standard output is not a terminal, each\n"
    "screen the program waits on is printed to it as text:\n"
    "    printf '\\e[21~' | addrfix DATADIR > transcript.txt\n"
    "A key that waits while the files are treated offers to stop the run, so\n"
    "give no keys after F10 (no newline either) unless you mean to answer the\n"
    "offer: F10 goes on, Esc stops.\n"
    "\n"
    "Exit status:\n"
    "  0  every selected file was completed (also after a fatal error report)\n"
    "  1  no file was treated (Esc on the first screen, a refusal, another run\n"
    "     of the same directory, a file that cannot be opened or a temporary\n"
    "     file that cannot be created), or the new files could not take the\n"
    "     place of the old ones, which then stay (also when another program\n"
    "     changed a file of the database during the run)\n"
    "  2  the run was stopped by the user (or by SIGTERM/SIGHUP), or an\n"
    "     argument starting with -- is none of --help and --version\n"
    "\n"
    "One run at a time: a run locks ADDRES1.DAT until it ends. The new files\n"
    "keep the old files' owner, group and permission bits.\n"
    "\n"
    "Terminals: colour types (8, 16 or 256 colours; bright colours are bold\n"
    "where there are only 8) get the colour screens, others the monochrome\n"
    "ones; a type that cannot move the cursor (TERM=dumb) gets each screen\n"
    "printed as text, as when standard output is not a terminal.\n";

// The switches a "/" may start, as DOS programs wrote them.
constexpr const char* slash_switches[] = {"CS", "LCD", "K"};

bool same_letters(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

bool is_slash_switch(const char* word) {
    if (word[0] != '/') return false;
    for (const char* name : slash_switches)
        if (same_letters(word + 1, name)) return true;
    return false;
}

// On this platform a data directory is naturally written "/home/me/data",
// which the command line of old would take for a switch and pass over, so
// that the run went to the current directory instead. A first argument that
// starts with "/" and is none of the switches is therefore a directory of
// drive C: (the host's root).
std::vector<std::string> words_of(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    if (argc > 1 && argv[1][0] == '/' && !is_slash_switch(argv[1])) words[1] = "C:" + words[1];
    return words;
}

// The first argument that starts with "--" decides: --help and --version
// answer and end; any other is a mistyped option, not a directory to work on.
enum class LongOption { none, help, version, unknown };

LongOption long_option(int argc, char** argv, const char*& word) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) != 0) continue;
        word = argv[i];
        if (std::strcmp(argv[i], help_switch) == 0) return LongOption::help;
        if (std::strcmp(argv[i], version_switch) == 0) return LongOption::version;
        return LongOption::unknown;
    }
    return LongOption::none;
}

}  // namespace

int main(int argc, char** argv) {
    const char* option = nullptr;
    switch (long_option(argc, argv, option)) {
    case LongOption::help: std::fputs(usage_text, stdout); return 0;
    case LongOption::version: std::fputs(version_text, stdout); return 0;
    case LongOption::unknown: std::fprintf(stderr, unknown_option_text, option); return exit_unknown_option;
    case LongOption::none: break;
    }
    const std::vector<std::string> words = words_of(argc, argv);
    std::vector<const char*> word_texts;
    for (const std::string& word : words) word_texts.push_back(word.c_str());
    cmdline_set(argc, word_texts.data());
    return fix_run();
}
