/*
 * Checks the order in which the start-up brings its parts up and in which the exit takes them down
 * again. Each case does its work in a child process, because that order can be seen once per
 * process and part of it only after exit is called. The child leaves its findings in files in a
 * directory shared with the parent, and the parent compares them once the child has ended. Checks
 * made inside the child reach the parent through the exit status alone.
 */
#include "startup/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "input/keyboard.h"
#include "platform/dos_file.h"
#include "platform/helper_thread.h"
#include "screen/video.h"
#include "screen/window.h"
#include "startup/attr_file.h"
#include "startup/data_path.h"
#include "startup/global_block.h"
#include "startup/memory.h"
#include "startup/screen_saver.h"
#include "support/startup_support.h"
#include "ui/field.h"
#include "ui/text.h"

namespace {

namespace fs = std::filesystem;

// Global because the trace hook and the exit handler are plain functions that get no context of
// their own.
std::FILE* trace_file = nullptr;

// Each event with what had come up by then: keyboard, cursor, separators,
// windows.
void trace_with_state(const char* event) {
    // The cursor counts as up once either bit of 0x30 is set in the start line of the hidden
    // shape, the separators once the first one is no longer NUL.
    std::fprintf(trace_file, "%s kbd=%d cursor=%d separators=%d windows=%d\n", event, kbd.init_done,
                 (hidden_cursor.start_line & 0x30) != 0 ? 1 : 0, decimal_separator[0] != 0 ? 1 : 0,
                 background_buffer != nullptr ? 1 : 0);
    // Each line is flushed at once, since a child that ends through _Exit does not write out its
    // stdio buffers.
    std::fflush(trace_file);
}

// The start-up is process-wide and runs once, so each case runs in a fresh
// process: the test program started again for that case alone. The
// directory is handed to it in the environment.
constexpr const char* dir_variable = "ADDR_STARTUP_TEST_DIR";

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child starts from the program's beginning and runs SetUp and the test
        // body again up to the EXPECT_EXIT statement.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved = fs::current_path();
        // Set in the child, which has to use the parent's directory; a name made from its own
        // process number would be a different one.
        if (const char* given = std::getenv(dir_variable)) {
            dir = given;
        } else {
            dir = fs::path(::testing::TempDir()) / ("startup_" + std::to_string(getpid()));
            // An earlier process with the same number may have left files behind.
            fs::remove_all(dir);
            fs::create_directories(dir);
            setenv(dir_variable, dir.c_str(), 1);
        }
        trace_path = (dir / "trace.txt").string();
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        // Without this the next test would take the branch for the child and use a directory that
        // has been removed.
        unsetenv(dir_variable);
        // The working directory is left before it is deleted.
        fs::current_path(saved);
        fs::remove_all(dir);
    }
    fs::path saved, dir;
    std::string trace_path;
};

// Exit handlers run in the reverse order of their registration, so the trace shows the releases as
// a mirror of the start-up. AV=112 in the attribute file has to arrive in both field_attr and
// active_attr.
TEST_F(StartUp, FirstTimeWorkAndExitHandlersRunInTheirOrder) {
    test_arguments_set({"-CS"});
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            std::FILE* f = std::fopen("TVATTR.SET", "w");
            std::fputs("AV=112\n", f);
            std::fclose(f);
            trace_file = std::fopen(trace_path.c_str(), "w");
            startup_trace = trace_with_state;
            // Registered first, so it runs after every handler of the start-up.
            std::atexit([] {
                // By now the block and the handle table must be gone, so both values are expected
                // to be 0.
                std::fprintf(trace_file, "after: table=%d block=%d\n", handle_table_in_use() ? 1 : 0,
                             global_block != nullptr ? 1 : 0);
                // The release handlers still write to this file, so it can be closed only here, in
                // the last handler to run.
                std::fclose(trace_file);
            });
            startup_run();
            startup_run();
            child_check(memo_marker == -2, "memo marker");
            child_check(field_attr == 112, "field attribute from TVATTR.SET");
            child_check(active_attr == 112, "active attribute");
            child_check(saver_delay == 150, "saver delay");
            child_check(kbd.idle_hook == screen_saver_idle, "idle hook");
            child_check(charset_has(picture_letters, 'X') && charset_has(picture_letters, 'B') &&
                            !charset_has(picture_letters, 'C'),
                        "picture letters");
            std::string here;
            current_directory(here, 0);
            child_check(data_directory == here, "data directory");
            child_check(block_found == 0 && block_self_allocated == 1, "block made");
            child_check(handle_table_in_use(), "handle table");
            std::exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
    // Every start-up line is there once although startup_run was called twice. The handle table
    // came up first and is given back last.
    EXPECT_EQ(test_file_read(trace_path),
              "handle table kbd=0 cursor=0 separators=0 windows=0\n"
              "global block kbd=1 cursor=1 separators=1 windows=0\n"
              "attribute file kbd=1 cursor=1 separators=1 windows=1\n"
              "memo marker kbd=1 cursor=1 separators=1 windows=1\n"
              // The screen restore, registered last, has run and let the
              // window system go before the block is released.
              "global block release kbd=1 cursor=1 separators=1 windows=0\n"
              "handle table restore kbd=1 cursor=1 separators=1 windows=0\n"
              "after: table=0 block=0\n");
}

// What a helper saw when the exit policy stopped it: the size on the host of
// a file the main thread had written, still held by the block cache.
struct ExitWatch {
    std::string file;
    std::string notes;
    std::atomic<bool> begun{false};
    // Atomic because the helper writes it while the main thread may read; -1 stands until a size
    // has been taken.
    std::atomic<long> size_at_stop{-1};
};
ExitWatch exit_watch;

// Answers -1 for a file that cannot be measured, which keeps a missing file apart from an empty
// one of size 0.
long host_size(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<long>(size);
}

void watch_until_stopped(void*) {
    // The main thread waits for this before it exits, so the helper is really running when the
    // stop request comes.
    exit_watch.begun = true;
    while (!helper_stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken between the stop request and the helper's end, the moment at which the file must not
    // have been written out yet.
    exit_watch.size_at_stop = host_size(exit_watch.file);
}

TEST_F(StartUp, AtTheExitTheHelpersEndBeforeTheFilesAreWrittenOut) {
    // Parent and child arrive at the same two paths, since the child takes dir from the
    // environment.
    const std::string file = (dir / "HELD.DAT").string();
    const std::string notes = (dir / "notes.txt").string();
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            exit_watch.file = file;
            exit_watch.notes = notes;
            std::atexit([] {
                // Registered before startup_run, so it runs after the start-up's own handlers and
                // finds the file in its final state.
                std::FILE* f = std::fopen(exit_watch.notes.c_str(), "w");
                std::fprintf(f, "%ld %ld\n", exit_watch.size_at_stop.load(), host_size(exit_watch.file));
                std::fclose(f);
            });
            startup_run();
            // A job started before the first file is opened: the start-up
            // list has put the policy's hook after the files' handler.
            HelperJob* job = helper_start(watch_until_stopped, nullptr);
            child_check(job != nullptr, "job started");
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            child_check(h >= 0 && dos_file_write(h, "held bytes", 10) == 10, "file written");
            while (!exit_watch.begun) std::this_thread::yield();
            child_check(host_size(file) == 0, "bytes held by the cache");
            std::exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
    // The size was 0 when the helper stopped and 10, the length of "held bytes", at the end. Had
    // the files been written out first, the first number would be 10.
    EXPECT_EQ(test_file_read(notes), "0 10\n");
}

// The value 5 put into memo_marker would be lost if the second menu_edit_init did its work again.
// The child ends through _Exit, so no exit handler adds lines to the trace.
TEST_F(StartUp, LibraryUnitInitialisersRunOnce) {
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            trace_file = std::fopen(trace_path.c_str(), "w");
            startup_trace = trace_with_state;
            menu_edit_init();
            memo_marker = 5;
            menu_edit_init();
            child_check(memo_marker == 5, "second call does nothing");
            menu_definition_init();
            menu_definition_init();
            logon_init();
            child_check(background_buffer != nullptr, "logon brings up the windows");
            child_check(kbd.idle_hook == screen_saver_idle, "and the attribute module");
            std::_Exit(child_failures());
        },
        ::testing::ExitedWithCode(0), "");
    const std::string trace = test_file_read(trace_path);
    // Position 0 means the marker was the first event; the search from position 1 shows that no
    // later initialiser caused it again.
    EXPECT_EQ(trace.find("memo marker"), 0u);
    EXPECT_EQ(trace.find("memo marker", 1), std::string::npos);
    EXPECT_NE(trace.find("attribute file"), std::string::npos);
}

}  // namespace
