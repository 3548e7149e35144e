/*
 * Gives a fuzzing process its own directory and writes inputs into it. The first call of
 * fuzz_scratch_dir also changes the current directory, so it must come before fuzz_file_write is
 * given relative names.
 */
#include "fuzz_scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

const std::string& fuzz_scratch_dir() {
    static std::string dir;
    if (!dir.empty()) return dir;
    struct stat st {};
    const std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    dir = base + "/addrfix-fuzz-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    if (::chdir(dir.c_str()) != 0) {
        std::perror(dir.c_str());
        std::abort();
    }
    // Gone at a normal end; after a crash it stays, with the files of the input.
    std::atexit([] {
        // With an error code, a failed removal does not throw out of the exit handler.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

void fuzz_file_write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        // write may take fewer bytes than asked, so the loop continues from done.
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0) std::abort();
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
}
