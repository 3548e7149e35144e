/*
 * Checks the ways the program stops when memory runs out, the counted heap that leads to such a
 * stop, and the raising of the open-file count at startup. fatal_stop_box works out the box as
 * text and position, and fatal_stop shows it, waits for a key and ends with exit code 0. Both
 * mem_alloc and, once armed, a failed operator new on the main thread end there. These paths end
 * the process or change its limits, so they run in child processes and are judged by exit code and
 * by what reaches stderr.
 */
#include "startup/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "input/keyboard.h"
#include "platform/dos_system.h"
#include "platform/video_memory.h"
#include "platform/psp.h"
#include "screen/video.h"
#include "screen/window.h"
#include "support/startup_support.h"

namespace {

// ---- The stop box ------------------------------------------------------------

TEST(FatalStopBox, GeometryFollowsTheTextLength) {
    struct Case {
        const char* message;
        std::size_t s;
        int left;
    };
    // The fixed text " Press Any Key to Continue" has 26 characters, so the 17 of NOT ENOUGH
    // MEMORY make 43. The left column is half of what 80 leaves, rounded down: (80 - 43) / 2 = 18.
    // Each row is 4 wider than the text, for two borders and two blanks.
    const Case cases[] = {
        {"NOT ENOUGH MEMORY", 43, 18},
        {"Invalid pointer operation", 51, 14},
        {"", 26, 27},
        {"X", 27, 26},
    };
    for (const Case& c : cases) {
        const FatalBox box = fatal_stop_box(c.message);
        EXPECT_EQ(box.text_length, c.s) << c.message;
        EXPECT_EQ(box.left, c.left) << c.message;
        const std::string text = std::string(c.message) + " Press Any Key to Continue";
        EXPECT_EQ(box.rows[1], "\xB3 " + text + " \xB3");
        EXPECT_EQ(box.rows[0], "\xDA\xC4" + std::string(c.s, '\xC4') + "\xC4\xBF");
        EXPECT_EQ(box.rows[2], "\xC0\xC4" + std::string(c.s, '\xC4') + "\xC4\xD9");
        for (const std::string& row : box.rows) EXPECT_EQ(row.size(), c.s + 4);
    }
}

TEST(FatalStopBox, ALongMessageIsCutToFitTheScreen) {
    // The text is held to 75 characters, 49 of them for the message. That gives a row of 79 from
    // column 2, ending exactly at column 80. The cut comes off the message's end, and 48 and 49
    // mark the border: 74 is still free, 75 is the limit.
    for (const std::size_t length : {49u, 50u, 51u, 200u}) {
        const FatalBox box = fatal_stop_box(std::string(length, 'M').c_str());
        EXPECT_EQ(box.text_length, 75u);
        EXPECT_GE(box.left, 2);
        EXPECT_LE(box.left - 1 + static_cast<int>(box.rows[1].size()), 80) << length;
        EXPECT_EQ(box.rows[1].substr(2, 5), "MMMMM");
    }
    EXPECT_EQ(fatal_stop_box(std::string(49, 'M').c_str()).text_length, 75u);
    EXPECT_EQ(fatal_stop_box(std::string(48, 'M').c_str()).text_length, 74u);
}

TEST(FatalStop, ShowsTheBoxAndEndsWithExitCodeZero) {
    // The pattern is matched against the child's stderr, so with no screen set up the stop must
    // put its text there.
    EXPECT_EXIT(fatal_stop("SOMETHING WENT WRONG"), ::testing::ExitedWithCode(0),
                "SOMETHING WENT WRONG Press Any Key to Continue");
}

// With the screen up the box is drawn into the video surface; the key read
// checks it there while the box stands.
std::uint8_t box_checking_getkey() {
    // The surface holds two bytes per cell, character then attribute, in rows of 80, and the
    // lambdas count columns and rows from 1. Cell (18, 10) is therefore at (9 * 80 + 17) * 2 =
    // 1474.
    const std::uint8_t* surface = video_surface();
    auto cell = [&](int column, int row) { return surface[((row - 1) * 80 + column - 1) * 2]; };
    auto attr = [&](int column, int row) { return surface[((row - 1) * 80 + column - 1) * 2 + 1]; };
    const std::string text = "NOT ENOUGH MEMORY Press Any Key to Continue";
    bool ok = cell(18, 10) == 0xDA && cell(64, 10) == 0xBF && cell(18, 12) == 0xC0 && cell(64, 12) == 0xD9 &&
              cell(18, 11) == 0xB3 && cell(64, 11) == 0xB3 && cell(19, 11) == ' ' && cell(63, 11) == ' ';
    for (int column = 19; column <= 63; ++column) ok = ok && cell(column, 10) == 0xC4 && cell(column, 12) == 0xC4;
    // The 43 characters fill columns 20 to 62; 19 and 63 are the blanks between text and border.
    for (std::size_t i = 0; i < text.size(); ++i) ok = ok && cell(20 + static_cast<int>(i), 11) == text[i];
    for (int row = 10; row <= 12; ++row) {
        for (int column = 18; column <= 64; ++column) ok = ok && attr(column, row) == 0x70;
        // The cells just outside, in columns 17 and 65, must still be blank, so a box drawn too
        // wide is noticed.
        ok = ok && cell(17, row) == ' ' && cell(65, row) == ' ';
    }
    // Ends the child from within the key read, while the box is still up; one wrong cell makes the
    // status 1.
    std::_Exit(ok ? 0 : 1);
}

TEST(FatalStop, BoxStandsOnRowsTenToTwelveFromColumn18) {
    // Unlike the test above, this one sets up the adapter and the window before the stop. The key
    // hook is replaced only in the child.
    EXPECT_EXIT(
        {
            video_adapter_set(3, 25);
            win_init();
            kbd.getkey_entry = box_checking_getkey;
            fatal_stop("NOT ENOUGH MEMORY");
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Heap ----------------------------------------------------------------------

class Heap : public ::testing::Test {
protected:
    // The limit is global; lifting it keeps one test's small limit from starving the next.
    void TearDown() override { memory_limit_set(SIZE_MAX); }
};

TEST_F(Heap, AllocationsAreUsableAndAccounted) {
    const std::size_t before = memory_in_use();
    std::vector<void*> blocks;
    // The sizes lie around the 16-byte step, and a request for 0 bytes must also give a real block
    // that can be freed.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 65535u}) {
        auto* block = static_cast<unsigned char*>(mem_alloc(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>(i);
        blocks.push_back(block);
    }
    EXPECT_GT(memory_in_use(), before);
    for (void* block : blocks) mem_free(block);
    EXPECT_EQ(memory_in_use(), before);
}

TEST_F(Heap, ProbeReportsWhatCanBeHadAndKeepsNothing) {
    // The limit is set relative to what is already in use, so exactly 10000 bytes are left
    // whatever ran before.
    memory_limit_set(memory_in_use() + 10000);
    const std::size_t before = memory_in_use();
    EXPECT_EQ(mem_probe(10000), 10000u);
    EXPECT_EQ(mem_probe(4000), 4000u);
    EXPECT_EQ(memory_in_use(), before);
    // One byte too many is answered with a smaller amount, neither a failure nor 0, and without a
    // stop.
    const std::size_t got = mem_probe(10001);
    EXPECT_LT(got, 10001u);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(memory_in_use(), before);

    // With 8000 of the 10000 taken, 2000 can still be had and 2001 cannot, so the limit counts the
    // bytes asked for and no overhead on top.
    void* block = mem_alloc(8000);
    EXPECT_EQ(mem_probe(2000), 2000u);
    EXPECT_LT(mem_probe(2001), 2001u);
    mem_free(block);
    EXPECT_EQ(mem_probe(10000), 10000u);
    EXPECT_EQ(memory_in_use(), before);
}

TEST_F(Heap, ExhaustionStopsWithNotEnoughMemory) {
    // 50 and 51 make 101, one more than the limit allows, so the second request must stop the
    // program. Exit code 7 would show that it was served.
    EXPECT_EXIT(
        {
            memory_limit_set(memory_in_use() + 100);
            mem_alloc(50);    // dropped by its caller, yet no leak is reported at the stop
            mem_alloc(51);
            std::exit(7);
        },
        ::testing::ExitedWithCode(0), "NOT ENOUGH MEMORY Press Any Key to Continue");
}

TEST_F(Heap, FreeingNothingIsAFatalError) {
    // Unlike the C library's free, which ignores a null pointer, this one treats it as an error
    // and stops.
    EXPECT_EXIT(mem_free(nullptr), ::testing::ExitedWithCode(0), "Invalid pointer operation Press Any Key");
}

// ---- Any failed allocation ---------------------------------------------------------

// Once armed, a failed operator new on the main thread is the memory stop,
// its cleanup first; on another thread it throws for the thread to hand on.
// Each case runs in a child, as the stop ends it (not under the address
// sanitizer, which ends the program at an allocation it cannot serve).
#if !defined(__SANITIZE_ADDRESS__)

constexpr std::size_t impossible_size = std::size_t{1} << 60;

void cleanup_telling() { std::fputs(memory_on_main_thread() ? "cleanup, main\n" : "cleanup, helper\n", stderr); }

TEST(MemoryStop, AFailedOperatorNewOnTheMainThreadIsTheStopAfterTheCleanup) {
    // Codes 3 and 4 can appear only if operator new returned, so 0 means that the stop took over.
    // The pattern also fixes the order, with the cleanup's line before the message. The volatile
    // pointer keeps the compiler from dropping an allocation whose result is hardly used.
    EXPECT_EXIT(
        {
            memory_stop_arm();
            fatal_stop_cleanup_set(cleanup_telling);
            void* volatile block = ::operator new(impossible_size);
            std::_Exit(block != nullptr ? 3 : 4);
        },
        ::testing::ExitedWithCode(0), "cleanup, main\n.*NOT ENOUGH MEMORY Press Any Key to Continue");
}

TEST(MemoryStop, OnAnotherThreadTheFailureIsThrownToThatThread) {
    // The pattern is anchored at both ends, so any line from the cleanup or the stop would fail
    // the test: the helper's failure must cause neither.
    EXPECT_EXIT(
        {
            memory_stop_arm();
            fatal_stop_cleanup_set(cleanup_telling);
            bool thrown = false;
            std::thread helper([&] {
                try {
                    void* volatile block = ::operator new(impossible_size);
                    (void)block;
                } catch (const std::bad_alloc&) {
                    // The exception has to be caught inside the thread, as one that leaves a
                    // thread's function ends the program. The join before the flag is read makes
                    // this write visible to the main thread.
                    thrown = true;
                }
            });
            helper.join();
            std::fputs(thrown ? "thrown to the helper\n" : "not thrown\n", stderr);
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(5), "^thrown to the helper\n$");
}

// The address space is used up to the last page: without the reserve given
// back, the cleanup's own allocation would find nothing.
void cleanup_allocating() {
    // 512 * 1024 is the 524288 that the test looks for in the output.
    std::vector<char> room(512 * 1024, 'x');
    std::fprintf(stderr, "cleanup had %zu bytes\n", room.size());
}

TEST(MemoryStop, TheReserveIsGivenBackBeforeTheCleanupRuns) {
    // The limit on address space is set to the present size plus 8 MiB, and blocks of 64 KiB then
    // use up that room until one fails. What remains is too little for the cleanup's 512 KiB, so
    // its line can appear only if the reserve was freed first. Codes 6 and 7 tell a failed
    // preparation from a failed test.
    EXPECT_EXIT(
        {
            memory_stop_arm();
            fatal_stop_cleanup_set(cleanup_allocating);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            long pages = 0;
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                // The first number in statm is the total size in pages; 0 marks a failed read and
                // ends the child with code 6.
                if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            if (pages == 0) std::_Exit(6);
            limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (8u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(7);
            for (;;) {
                // The blocks are kept on purpose, since freeing them would hand the room back and
                // the loop would not end.
                char* volatile block = new char[64 * 1024];
                block[0] = 1;
            }
        },
        ::testing::ExitedWithCode(0), "cleanup had 524288 bytes\n.*NOT ENOUGH MEMORY Press Any Key to Continue");
}

#endif

// ---- Handle table --------------------------------------------------------------

// Each case changes the process's open-file limit, so it runs in a child.
void check(bool ok, const char* what) { child_check(ok, what); }

// Asking for the descriptor's flags fails on a closed number and changes nothing on an open one.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(HandleTable, RaisesTheCountKeepsOpenFilesAndPutsItBack) {
    // With a count of 20 the 200 opens could not succeed, so they prove that the raised count is
    // real. They are closed before the restore, which leaves only the low-numbered file to survive
    // it. The second init comes before a single restore: had it noted the raised count as the one
    // to go back to, the final check for 20 would fail.
    EXPECT_EXIT(
        {
            check(psp_handle_count_set(20), "standard count");
            const int before = open("/dev/null", O_RDONLY);
            check(before >= 0 && before < 20, "file opened before");
            handle_table_init();
            check(handle_table_in_use(), "in use");
            check(psp_handle_count() >= 255, "count raised");
            check(is_open(before), "earlier file keeps its number");
            std::vector<int> many;
            for (int i = 0; i < 200; ++i) many.push_back(open("/dev/null", O_RDONLY));
            check(many.back() >= 20, "files above the standard range");
            for (int fd : many) check(fd >= 0, "open under the raised count");
            for (int fd : many) close(fd);
            handle_table_init();      // once: nothing changes
            handle_table_restore();
            check(!handle_table_in_use(), "restored");
            check(psp_handle_count() == 20, "count put back");
            check(is_open(before), "still open after restore");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HandleTable, CountAlreadyLargeIsLeftAsItIs) {
    // 1000 is already above the 255 wanted, so init has nothing to raise, and restore must not
    // drop the count to the standard 20.
    EXPECT_EXIT(
        {
            check(psp_handle_count_set(1000), "large count");
            handle_table_init();
            check(psp_handle_count() == 1000, "not lowered");
            handle_table_restore();
            check(psp_handle_count() == 1000, "same after restore");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
}

// The code given to std::exit does not come out, because the handler ends the process itself with
// 0 or 1. A result of 0 therefore means that the restore had already run as an exit handler.
TEST(HandleTable, ExitPutsTheCountBack) {
    // Exit handlers run in reverse order: one registered before the table
    // runs after its restore and sees what the restore left.
    EXPECT_EXIT(
        {
            psp_handle_count_set(20);
            std::atexit([] { std::_Exit(psp_handle_count() == 20 ? 0 : 1); });
            handle_table_init();
            std::exit(psp_handle_count() >= 255 ? 5 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HandleTable, OnDos2ItSaysSoAndGoesOnWithTheStandardTable) {
    // The failure is not fatal: the notice goes to stderr, one key is read, and init returns with
    // the count still at 20. The version is changed only in the child.
    EXPECT_EXIT(
        {
            dos_version_set_for_test(2, 0);
            psp_handle_count_set(20);
            kbd_init();
            static int keys = 0;
            kbd.getkey_entry = [] {
                // The counter is static so that the lambda can use it without a capture, which
                // lets it convert to a plain function pointer.
                ++keys;
                return key_esc;
            };
            handle_table_init();
            check(keys == 1, "one key read");
            check(!handle_table_in_use(), "not in use");
            check(psp_handle_count() == 20, "count unchanged");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "Unable to Extend File Handle Count\\.  Press Any Key");
}

}  // namespace
