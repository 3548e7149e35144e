#include "startup/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "input/keyboard.h"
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

std::FILE* trace_file = nullptr;

// Each event with what had come up by then: keyboard, cursor, separators,
// windows.
void trace_with_state(const char* event) {
    std::fprintf(trace_file, "%s kbd=%d cursor=%d separators=%d windows=%d\n", event, kbd.init_done,
                 (hidden_cursor.start_line & 0x30) != 0 ? 1 : 0, decimal_separator[0] != 0 ? 1 : 0,
                 background_buffer != nullptr ? 1 : 0);
    std::fflush(trace_file);
}

// The start-up is process-wide and runs once, so each case runs in a fresh
// process: the test program started again for that case alone. The
// directory is handed to it in the environment.
constexpr const char* dir_variable = "ADDR_STARTUP_TEST_DIR";

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved = fs::current_path();
        if (const char* given = std::getenv(dir_variable)) {
            dir = given;
        } else {
            dir = fs::path(::testing::TempDir()) / ("startup_" + std::to_string(getpid()));
            fs::remove_all(dir);
            fs::create_directories(dir);
            setenv(dir_variable, dir.c_str(), 1);
        }
        trace_path = (dir / "trace.txt").string();
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        unsetenv(dir_variable);
        fs::current_path(saved);
        fs::remove_all(dir);
    }
    fs::path saved, dir;
    std::string trace_path;
};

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
                std::fprintf(trace_file, "after: table=%d block=%d\n", handle_table_in_use() ? 1 : 0,
                             global_block != nullptr ? 1 : 0);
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
    EXPECT_EQ(trace.find("memo marker"), 0u);
    EXPECT_EQ(trace.find("memo marker", 1), std::string::npos);
    EXPECT_NE(trace.find("attribute file"), std::string::npos);
}

}  // namespace
