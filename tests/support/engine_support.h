// Support for the engine's tests: a fixture that runs each test in a scratch
// directory of its own (TVIOERR.OR lands there) with the engine started and
// its result state clear, and an index file read straight from its bytes
// (independently of the engine's own page code) with the B-tree checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace engine_test {

class EngineScratch : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const char* name) const { return dir_.file(name); }

    db_fixture::TempDir dir_;
    std::string previous_dir_;
};

// A fatal engine error ends the program: the statement runs in a child with
// standard input at its end (the key wait then gets Esc), which must exit
// with code 0 after showing the three lines of the fatal screen (on stderr,
// where the console writes while no terminal is up) for that error.
void input_at_end();
::testing::Matcher<const std::string&> fatal_screen(unsigned error, const char* message);
// Output holding the pieces in this order.
::testing::Matcher<const std::string&> text_in_order(std::vector<std::string> pieces);
#define EXPECT_FATAL(statement, error, message) \
    EXPECT_EXIT(                                \
        {                                       \
            engine_test::input_at_end();        \
            statement;                          \
        },                                      \
        ::testing::ExitedWithCode(0),           \
        engine_test::fatal_screen(error, message))

// The engine test program replaces the allocation functions
// (engine_alloc_test.cpp; not under the address sanitizer, which brings its
// own). While allocations_fail_off_this_thread is on, every allocation made
// on another thread than the one that turned it on fails as on an exhausted
// heap: the new handler is asked first, as the library's operator new does.
void allocations_fail_off_this_thread(bool on);
bool allocation_fails_here();
// Whether allocations_fail_off_this_thread takes effect in this build.
bool allocation_failures_possible();

std::vector<std::uint8_t> file_bytes(const std::string& path);

// A file as the host holds it, whatever the DOS file layer still buffers for
// it: its bytes and its modification time (nanoseconds), which any write
// moves on, even one of the bytes already there.
struct HostFile {
    std::vector<std::uint8_t> bytes;
    std::int64_t modified = 0;
    bool operator==(const HostFile&) const = default;
};
HostFile host_file(const std::string& path);

// A way of closing a file after its flush, and whether it writes again.
template <typename Block>
struct CloseWay {
    const char* what;
    void (*close)(Block*);
    bool writes;
};
std::string file_text(const std::string& path);
std::int32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t offset);

struct RawItem {
    std::int32_t ref;
    std::int32_t right;
    std::string key;
};

struct RawPage {
    int count;
    std::int32_t leftmost;
    std::vector<RawItem> items;   // the first count items
};

struct RawIndexFile {
    int key_length;
    std::int32_t first_free;
    std::int32_t free_count;
    std::int32_t root;
    std::int32_t stored_count;
    std::int32_t stored_size;
    std::int32_t pages;   // file length / page size, record 0 included
    std::vector<std::uint8_t> bytes;
};

std::size_t page_bytes(int key_length);
RawIndexFile index_read(const std::string& path, int key_length);
RawPage page_read(const RawIndexFile& index, std::int32_t page);

struct Entry {
    std::string key;
    std::int32_t ref;
    bool operator==(const Entry&) const = default;
};

// Walks the tree and the free chain: page fill (18..36, the root 1..36),
// leaves at one depth, entries strictly increasing in entry order, every page
// of the file in the tree or on the free chain exactly once, the free count
// matching the chain. Returns "" when all holds, else what failed; entries
// receives the entries in order.
std::string index_verify(const RawIndexFile& index, bool duplicates, std::vector<Entry>& entries);

}  // namespace engine_test
