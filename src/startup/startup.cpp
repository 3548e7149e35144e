#include "startup/startup.h"

#include "engine/data_file.h"
#include "input/keyboard.h"
#include "platform/dos_file.h"
#include "platform/helper_thread.h"
#include "screen/video.h"
#include "screen/window.h"
#include "startup/attr_file.h"
#include "startup/global_block.h"
#include "startup/memory.h"
#include "ui/text.h"

std::int32_t memo_marker = 0;
void (*startup_trace)(const char* event) = nullptr;

namespace {
bool logon_done = false;
bool menu_definition_done = false;
bool menu_edit_done = false;
}  // namespace

void startup_note(const char* event) {
    if (startup_trace != nullptr) startup_trace(event);
}

// The logon unit is linked for its dialogs, which this program never shows;
// its initialiser still brings up what those dialogs stand on, and so the
// screen, the windows and the attribute file first come up here.
void logon_init() {
    if (logon_done) return;
    logon_done = true;
    global_block_init();
    utilities_init();
    kbd_init();
    attr_module_init();
    win_init();
}

void menu_definition_init() {
    if (menu_definition_done) return;
    menu_definition_done = true;
}

void menu_edit_init() {
    if (menu_edit_done) return;
    menu_edit_done = true;
    memo_marker = memo_record_marker;
    startup_note("memo marker");
}

void startup_run() {
    handle_table_init();
    cursor_init();
    national_formats_init();
    utilities_init();
    memory_init();
    memory_stop_arm();
    global_block_init();
    kbd_init();
    logon_init();
    win_init();
    attr_module_init();
    engine_init();
    // The files' exit handler, then the helper threads' after it: at exit
    // every helper has ended before the block cache writes the files out,
    // and both run before the exit handlers above.
    dos_files_init();
    helper_threads_init();
    menu_definition_init();
    menu_edit_init();
}
