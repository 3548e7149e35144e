#include "ui/message_box.h"

#include <cstring>

#include "input/keyboard.h"
#include "input/services.h"
#include "platform/console.h"
#include "platform/terminal.h"
#include "platform/tty_input.h"
#include "screen/frame.h"
#include "screen/video.h"
#include "screen/window.h"
#include "ui/text.h"

namespace {

constexpr std::int16_t box_column = 2;
constexpr std::uint8_t box_width = 78;
constexpr std::uint8_t box_attr = 0x4F;          // bright white on red, frame alike
constexpr std::uint8_t box_shadow_attr = 8;
constexpr std::uint8_t title_centred = 1;
constexpr int fallback_row = 25;
// Below this many seconds the box has no time limit.
constexpr double shortest_wait = 0.01;
// Between two looks at the keyboard while the box waits without a limit.
constexpr int poll_ms = 10;

// The message centred in the box's width; a longer one is cut there, since a
// text written into a window is not clipped on the screen.
char* box_line(char* out, const char* message)
{
    text_sub(out, message, 0, box_width);
    return text_centre(out, out, box_width);
}

enum class BoxKey { consumed, left, read };

void box_run(const char* title, const char* message, double seconds, BoxKey key)
{
    CursorRecord cursor{};
    cursor_control(3, cursor);
    // Near the bottom of the screen the box goes to the top instead.
    int r = cursor.row > screen_height() - 5 ? 1 : cursor.row;

    char title_text[text_buffer_size] = "";
    if (title[0] != '\0') text_concat(title_text, " ", title, " ", nullptr);

    char line[text_buffer_size];
    box_line(line, message);

    if (!win_open(0, box_column, static_cast<std::int16_t>(r + 2), box_width, 1, box_attr,
                  box_attr, box_shadow_attr, single_line_frame.data(), title_centred,
                  title_text)) {
        console_goto(box_column, fallback_row);
        console_write(line);
        if (key == BoxKey::read) getkey();
        return;
    }
    Window* box = top_window;
    box->shown = 1;
    win_refresh(box);
    win_write(line, box_attr, 1, 1, box);

    if (key == BoxKey::consumed) {
        wait_key(seconds);
    } else if (key == BoxKey::read) {
        getkey();
    } else {
        // The key is left for the caller to read. Once the input has ended
        // nothing can come, and the caller's getkey answers Esc.
        terminal_present(PresentWhen::wait_key);
        while (!keypressed() && !tty_input_ended()) tty_input_wait(poll_ms);
    }
    win_close(&box);
}

}  // namespace

void message_box(const char* title, const char* message, double seconds)
{
    box_run(title, message, seconds, seconds > shortest_wait ? BoxKey::consumed : BoxKey::left);
}

void message_box_key(const char* title, const char* message) { box_run(title, message, 0, BoxKey::read); }
