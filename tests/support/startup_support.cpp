/*
 * Sets up a command line for cmdline_set and gives child processes a failure count. The words and
 * their pointers are file-wide, so they stay valid after the call.
 */
#include "support/startup_support.h"

#include <unistd.h>

#include <cstdio>

#include "platform/cmdline.h"

namespace {
std::vector<std::string> words;
std::vector<const char*> argv;
int failures = 0;
}  // namespace

void test_arguments_set(std::vector<std::string> arguments) {
    words = std::move(arguments);
    words.insert(words.begin(), "addrfix");
    // Pointers are collected after the insertion, which moves the strings.
    argv.clear();
    for (const std::string& word : words) argv.push_back(word.c_str());
    cmdline_set(static_cast<int>(argv.size()), argv.data());
}

std::uint32_t test_block_address(std::uint16_t offset) {
    // Process id 70000 keeps its low 16 bits, 0x1170; with offset 0x0010 the address is
    // 0x11700010.
    return (static_cast<std::uint32_t>(getpid() & 0xFFFF) << 16) | offset;
}

void child_check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    ++failures;
}

int child_failures() { return failures; }

std::string test_file_read(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}
