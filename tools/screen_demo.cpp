// screen_demo: a fixed scene of the window system for the terminal tests. It
// comes up the way addrfix does (win_init brings up the presenter, the
// keyboard and the global block), shows a framed window with a shadow, a
// second window over it and the message window, and waits for keys:
//   1st key: the second window closes, the message changes;
//   2nd key: the program ends, and the terminal must be as it was.
#include <cstdint>

#include "input/keyboard.h"
#include "platform/cmdline.h"
#include "screen/frame.h"
#include "screen/video.h"
#include "screen/window.h"

namespace {

constexpr const char* first_title = " Demo ";
constexpr const char* second_title = "\xC4 File Recovery \xC4";
constexpr const char* line_white = "Bright white on blue";
constexpr const char* line_yellow = "\xFF\x02\x4E" "Yellow on red";
constexpr const char* line_glyphs = "Box \xDA\xC4\xBF\xB3\xC0\xD9 arrows \x10\x11 blocks \xDB\xB0\xB1\xB2";
constexpr const char* line_cyan = "Bright white on cyan";
constexpr const char* first_message = "Press Any Key";
constexpr const char* second_message = "Second - Press Any Key";
constexpr const char* bare_text = "Bare screen, light grey";
constexpr const char* shadowed_text = "Under the shadow";

}  // namespace

int main(int argc, char** argv) {
    cmdline_set(argc, argv);
    win_init();
    win_write(bare_text, 0x07, 1, 25, nullptr);
    win_write(shadowed_text, 0x07, 30, 17, nullptr);

    if (!win_open(0, 5, 3, 40, 8, 0x1F, 0x1F, 8, single_line_frame.data(), 1, first_title)) {
        return 1;
    }
    Window* first = top_window;
    win_write(line_white, 0, 2, 1, first);
    win_write(line_yellow, 0, 2, 3, first);
    win_write(line_glyphs, 0, 2, 5, first);
    win_show(1, first);

    if (!win_open(0, 30, 12, 30, 4, 0x3F, 0x3E, 8, single_line_frame.data(), 0, second_title)) {
        return 1;
    }
    Window* second = top_window;
    win_write(line_cyan, 0, 2, 2, second);
    win_show(1, second);
    win_message(nullptr, first_message);
    getkey();

    win_message(nullptr, "");
    win_close(&second);
    win_message(nullptr, second_message);
    getkey();

    win_message(nullptr, "");
    win_close(&first);
    return 0;
}
