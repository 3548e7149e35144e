/*
 * Keeps copies of the command-line words in one static vector; pointers handed out last until the
 * next cmdline_set.
 */
#include "platform/cmdline.h"

#include <string>
#include <vector>

namespace {
std::vector<std::string> words;
}

void cmdline_set(int argc, const char* const* argv) {
    words.assign(argv, argv + argc);
}

int cmdline_count() { return static_cast<int>(words.size()); }

const char* cmdline_word(int i) {
    if (i < 0 || i >= cmdline_count()) return "";
    return words[static_cast<std::size_t>(i)].c_str();
}
