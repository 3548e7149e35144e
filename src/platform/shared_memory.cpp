/*
 * Turns a far address into a POSIX object name and maps that object shared, so processes using the
 * same address see each other's writes. Opening an existing object and creating a new one both end
 * in the same mapping helper. Unmapping drops only this process's view; the name stays until it is
 * removed.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char* name_form = "/TVGV-%04X-%04X";

std::uint8_t* map_descriptor(int fd, std::size_t size) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A mapping outlives its descriptor, so this closes it whether or not mmap succeeded.
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(view);
}

}  // namespace

char* shared_block_name(char* out, std::uint32_t address) {
    // Six characters, four digits, a dash and four digits make 15, so the terminating NUL exactly
    // fills the buffer.
    std::snprintf(out, shared_block_name_size, name_form,
                  static_cast<unsigned>(address >> 16), static_cast<unsigned>(address & 0xFFFFu));
    return out;
}

std::uint8_t* shared_block_map(std::uint32_t address, std::size_t size) {
    if (size == 0) return nullptr;
    char name[shared_block_name_size];
    const int fd = shm_open(shared_block_name(name, address), O_RDWR, 0);
    if (fd < 0) return nullptr;
    // Mapping past the end of the object would fault on first touch, so an
    // object too small to hold the block counts as nothing there.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) < size) {
        close(fd);
        return nullptr;
    }
    return map_descriptor(fd, size);
}

void shared_block_unmap(std::uint8_t* block, std::size_t size) {
    if (block != nullptr && size != 0) munmap(block, size);
}

std::uint8_t* shared_block_create(std::uint32_t address, std::size_t size) {
    if (size == 0) return nullptr;
    char name[shared_block_name_size];
    shared_block_name(name, address);
    // Frees only the name, so O_EXCL can succeed; processes that mapped the old object keep its
    // memory.
    shm_unlink(name);
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return nullptr;
    // A new object has length zero; growing it supplies the zero bytes.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        shm_unlink(name);
        return nullptr;
    }
    return map_descriptor(fd, size);
}

bool shared_block_remove(std::uint32_t address) {
    char name[shared_block_name_size];
    return shm_unlink(shared_block_name(name, address)) == 0;
}
